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
#endif

#endif
