// Internet checksums: 16-bit one's-complement sums, accumulated 32 bits at
// a time in a 64-bit word and folded at the end. A chain's mbufs may hold
// odd byte counts: the sum of a buffer that starts at an odd offset of the
// checksummed data is byte-swapped before it is added.

#include <cstring>

#include "bsd/netinet/in_cksum.h"
#include "bsd/netinet/ip.h"
#include "bsd/sys/mbuf.h"
#include "bsd/sys/systm.h"

namespace bsd {

static inline uint32_t fold64(uint64_t sum) {
  sum = (sum & 0xffffffff) + (sum >> 32);
  sum = (sum & 0xffffffff) + (sum >> 32);
  uint32_t s = static_cast<uint32_t>(sum);
  s = (s & 0xffff) + (s >> 16);
  s = (s & 0xffff) + (s >> 16);
  return s;
}

// Sum of a buffer in network byte order, as 16-bit words read in host
// order (the fold is order-independent; the result is swapped once).
// Eight bytes at a time, the carries out of the 64-bit sum counted apart:
// 2^64 is 1 modulo 2^16 - 1, so each counts as 1.
static inline uint64_t sum_buf(const uint8_t *p, int len) {
  uint64_t sum = 0, carries = 0;
  while (len >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    sum += w;
    carries += sum < w;
    p += 8;
    len -= 8;
  }
  sum = (sum & 0xffffffff) + (sum >> 32) + carries;
  while (len >= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    sum += w;
    p += 4;
    len -= 4;
  }
  if (len >= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    sum += w;
    p += 2;
    len -= 2;
  }
  if (len) sum += *p;  // low byte of a little-endian word: the first byte of the pair
  return sum;
}

u_int in_cksumdata(const void *buf, int len) {
  return fold64(sum_buf(static_cast<const uint8_t *>(buf), len));
}

u_short in_cksum_skip(mbuf *m, int len, int skip) {
  uint64_t sum = 0;
  bool odd = false;  // the data so far has an odd length
  len -= skip;
  for (; skip && m; m = m->m_next) {
    if (m->m_len > skip) break;
    skip -= m->m_len;
  }
  for (; m && len > 0; m = m->m_next) {
    int mlen = m->m_len - skip;
    if (mlen <= 0) {
      skip = 0;
      continue;
    }
    if (mlen > len) mlen = len;
    uint32_t part = fold64(sum_buf(mtod(m, const uint8_t *) + skip, mlen));
    if (odd) part = ((part & 0xff) << 8) | (part >> 8);
    sum += part;
    if (mlen & 1) odd = !odd;
    len -= mlen;
    skip = 0;
  }
  if (len > 0) panic("in_cksum_skip: out of data by %d", len);
  return static_cast<u_short>(~fold64(sum) & 0xffff);
}

u_short in_cksum_hdr(const ip *ip) {
  // Five words, summed without a loop.
  uint32_t w[5];
  std::memcpy(w, ip, sizeof w);
  uint64_t sum = uint64_t{w[0]} + w[1] + w[2] + w[3] + w[4];
  return static_cast<u_short>(~fold64(sum) & 0xffff);
}

u_short in_pseudo(uint32_t a, uint32_t b, uint32_t c) {
  uint64_t sum = uint64_t{a} + b + c;
  return static_cast<u_short>(fold64(sum));
}

u_short in_addword(u_short a, u_short b) {
  uint32_t sum = uint32_t{a} + b;
  return static_cast<u_short>(fold64(sum));
}

}  // namespace bsd
