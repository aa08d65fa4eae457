// Internet checksums (RFC 1071): one's-complement sums over buffers, mbuf
// chains and the pseudo-header.
#pragma once

#include "bsd/sys/kdefs.h"

namespace bsd {

struct mbuf;
struct ip;

// Checksum of bytes [skip, len) of the chain, complemented.
u_short in_cksum_skip(mbuf *m, int len, int skip);
inline u_short in_cksum(mbuf *m, int len) { return in_cksum_skip(m, len, 0); }
// Checksum of a 20-byte header without options, complemented.
u_short in_cksum_hdr(const ip *ip);
// Folded sum of three 32-bit words (network order), not complemented.
u_short in_pseudo(uint32_t a, uint32_t b, uint32_t c);
u_short in_addword(u_short a, u_short b);
// Folded sum of a buffer, not complemented.
u_int in_cksumdata(const void *buf, int len);

}  // namespace bsd
