// Internet checksums (RFC 1071): one's-complement sums over buffers, mbuf
// chains and the pseudo-header.
#pragma once

#include <cstring>

#include "bsd/sys/kdefs.h"

namespace bsd {

struct mbuf;
struct ip;

// Checksum of bytes [skip, len) of the chain, complemented.
u_short in_cksum_skip(mbuf *m, int len, int skip);
inline u_short in_cksum(mbuf *m, int len) { return in_cksum_skip(m, len, 0); }
// Checksum of a 20-byte header without options, complemented.
u_short in_cksum_hdr(const ip *ip);
u_short in_addword(u_short a, u_short b);

// Inline: each segment and frame sent sums its pseudo-header and its
// transport header, a few words each.
inline uint32_t in_fold64(uint64_t sum) {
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
inline uint64_t in_sum_buf(const uint8_t *p, int len) {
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

// Folded sum of three 32-bit words (network order), not complemented.
inline u_short in_pseudo(uint32_t a, uint32_t b, uint32_t c) {
  return static_cast<u_short>(in_fold64(uint64_t{a} + b + c));
}

// Folded sum of a buffer, not complemented.
inline u_int in_cksumdata(const void *buf, int len) {
  return in_fold64(in_sum_buf(static_cast<const uint8_t *>(buf), len));
}

}  // namespace bsd
