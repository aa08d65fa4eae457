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
    uint32_t part = in_fold64(in_sum_buf(mtod(m, const uint8_t *) + skip, mlen));
    if (odd) part = ((part & 0xff) << 8) | (part >> 8);
    sum += part;
    if (mlen & 1) odd = !odd;
    len -= mlen;
    skip = 0;
  }
  if (len > 0) panic("in_cksum_skip: out of data by %d", len);
  return static_cast<u_short>(~in_fold64(sum) & 0xffff);
}

u_short in_cksum_hdr(const ip *ip) {
  // Five words, summed without a loop.
  uint32_t w[5];
  std::memcpy(w, ip, sizeof w);
  uint64_t sum = uint64_t{w[0]} + w[1] + w[2] + w[3] + w[4];
  return static_cast<u_short>(~in_fold64(sum) & 0xffff);
}

u_short in_addword(u_short a, u_short b) {
  uint32_t sum = uint32_t{a} + b;
  return static_cast<u_short>(in_fold64(sum));
}

}  // namespace bsd
