/*
 * kop_piocopy.h - copy into adapter memory while checksumming.
 */
#ifndef KOP_PIOCOPY_H
#define KOP_PIOCOPY_H

#include "kop_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* a + b with end-around carry in 32 bits. */
static inline uint32_t do_add_carry32(uint32_t a, uint32_t b) {
  uint32_t s = a + b;
  return s + (s < a);
}

/*
 * Copies len bytes from src to dst (8-byte aligned) with aligned 64-bit
 * stores only, placing the payload at byte (src & 7) of dst's first word and
 * storing that offset in *off, then a store fence. Returns the payload's
 * 16-bit ones'-complement sum (byte pairs as in memory from src, first byte
 * low) as a 32-bit partial sum. Bytes of the first and last word outside the
 * payload are unspecified.
 */
uint32_t kop_piocopy_csum(uint64_t *dst, const uint8_t *src, uint32_t len,
                          uint32_t *off);

#ifdef __cplusplus
}

#include <string.h>

// sum += w with end-around carry.
static inline void kop_csum_add64(uint64_t &sum, uint64_t w) {
  sum += w;
  sum += (sum < w);
}

// The body of kop_piocopy_csum, for callers that want it inline (the send
// path). The destination may be adapter memory: it is written only with aligned
// 64-bit volatile stores (never merged or widened) and fenced at the end.
// Each stored word is summed as it is stored, bytes outside the payload
// being zero, so every 16-bit lane pairs bytes by their address parity; an
// odd start therefore yields the byte-swapped sum, swapped back at the end.
static inline __attribute__((always_inline)) uint32_t
kop_piocopy_csum_inline(uint64_t *dst, const uint8_t *src, uint32_t len, uint32_t *off) {
  volatile uint64_t *d = dst;
  uint32_t o = (uint32_t)((uintptr_t)src & 7);
  *off = o;
  uint64_t sum = 0;
  auto put = [&](uint64_t w) {
    *d++ = w;
    sum += w;
    sum += (sum < w);
  };

  if (len > 0 && o != 0) {
    // The head, without a call: 1, 2 and 4 bytes.
    uint32_t head = 8 - o < len ? 8 - o : len;
    uint64_t w = 0;
    uint8_t *t = reinterpret_cast<uint8_t *>(&w) + o;
    if (head & 1) *t++ = *src++;
    if (head & 2) memcpy(t, src, 2), t += 2, src += 2;
    if (head & 4) memcpy(t, src, 4), src += 4;
    put(w);
    len -= head;
  }
  // Whole words (src is 8-byte aligned here), four at a time, summed with
  // the carry chain of the processor where it has one.
  for (; len >= 32; len -= 32, src += 32) {
    uint64_t a, b, c, e;
    memcpy(&a, src, 8);
    memcpy(&b, src + 8, 8);
    memcpy(&c, src + 16, 8);
    memcpy(&e, src + 24, 8);
    d[0] = a;
    d[1] = b;
    d[2] = c;
    d[3] = e;
    d += 4;
#if defined(__x86_64__)
    __asm__("addq %1, %0\n\tadcq %2, %0\n\tadcq %3, %0\n\tadcq %4, %0\n\tadcq $0, %0"
            : "+r"(sum)
            : "r"(a), "r"(b), "r"(c), "r"(e)
            : "cc");
#else
    kop_csum_add64(sum, a);
    kop_csum_add64(sum, b);
    kop_csum_add64(sum, c);
    kop_csum_add64(sum, e);
#endif
  }
  for (; len >= 8; len -= 8, src += 8) {
    uint64_t w;
    memcpy(&w, src, 8);
    put(w);
  }
  if (len > 0) {
    // The tail, without a call: 4, 2 and 1 bytes.
    uint64_t w = 0;
    uint8_t *t = reinterpret_cast<uint8_t *>(&w);
    if (len & 4) memcpy(t, src, 4), t += 4, src += 4;
    if (len & 2) memcpy(t, src, 2), t += 2, src += 2;
    if (len & 1) *t = *src;
    put(w);
  }
  __asm__ __volatile__("sfence" ::: "memory");

  uint32_t s32 = do_add_carry32((uint32_t)(sum >> 32), (uint32_t)sum);
  if (o & 1) {
    uint32_t s16 = (s32 >> 16) + (s32 & 0xffff);
    s16 = (s16 >> 16) + (s16 & 0xffff);
    s32 = ((s16 & 0xff) << 8) | (s16 >> 8);
  }
  return s32;
}

#endif

#endif
