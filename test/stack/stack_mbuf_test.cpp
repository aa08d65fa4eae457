// mbuf chains and Internet checksums, checked against a flat copy of the
// same bytes: chains of many shapes (small mbufs, clusters of each size,
// odd split points) go through each operation, and what the chain holds
// afterwards must equal what the operation does to the flat bytes. The
// fixture's end-of-test check makes every case also a leak check.

#include <random>

#include "bsd/netinet/in_cksum.h"
#include "bsd/netinet/ip.h"
#include "bsd/sys/mbuf.h"
#include "bsd/sys/uio.h"
#include "pkt.h"

namespace {

using namespace pkt;

class MbufTest : public StackTest {};

// A packet chain holding data in pieces of the given sizes; the last size
// repeats. Large pieces get clusters of the size asked for.
bsd::mbuf *chain(const Bytes &data, std::vector<int> pieces, int cluster = bsd::MCLBYTES) {
  bsd::mbuf *top = nullptr, *last = nullptr;
  size_t off = 0, i = 0;
  // The test on top makes even empty data yield one mbuf, of length zero, so the header write
  // after the loop has a target.
  while (off < data.size() || !top) {
    // Past the end of the list the index stays on the last entry: {7, 13, 100} gives pieces of 7,
    // 13, 100, 100 and so on.
    int want = pieces[std::min(i, pieces.size() - 1)];
    i++;
    bsd::mbuf *m;
    int room;
    bool first = !top;
    // The packet header takes part of the first mbuf's own storage, so the first piece outgrows a
    // small mbuf sooner than later ones do.
    if (want > (first ? bsd::MHLEN : bsd::MLEN)) {
      m = bsd::m_getjcl(bsd::M_WAIT, bsd::MT_DATA, first ? bsd::M_PKTHDR : 0, cluster);
      room = cluster;
    } else {
      m = first ? bsd::m_gethdr(bsd::M_WAIT, bsd::MT_DATA) : bsd::m_get(bsd::M_WAIT, bsd::MT_DATA);
      room = first ? bsd::MHLEN : bsd::MLEN;
    }
    // A piece is cut to the storage it landed in as well as to the data left. With 2048-byte
    // clusters, a request for 10000 over 6000 bytes gives pieces of 2048, 2048 and 1904.
    int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(std::min(want, room)), data.size() - off));
    std::memcpy(mtod(m, char *), data.data() + off, static_cast<size_t>(n));
    m->m_len = n;
    off += static_cast<size_t>(n);
    if (first)
      top = m;
    else
      last->m_next = m;
    last = m;
  }
  // Only the first mbuf carries a packet header, and its length covers the whole chain, not just
  // its own piece.
  top->m_pkthdr.len = static_cast<int>(data.size());
  return top;
}

// Follows m_next and ignores the header length, so a wrong m_pkthdr.len doesn't show here; that is
// left to consistent(). Zero-length mbufs add nothing.
Bytes flat(const bsd::mbuf *m) {
  Bytes out;
  for (; m; m = m->m_next) out.insert(out.end(), mtod(m, const uint8_t *), mtod(m, const uint8_t *) + m->m_len);
  return out;
}

// The chain's own bookkeeping: the header length is the sum of the
// lengths, and every mbuf stays inside its storage.
::testing::AssertionResult consistent(const bsd::mbuf *m) {
  int sum = 0;
  for (const bsd::mbuf *n = m; n; n = n->m_next) {
    if (n->m_len < 0) return ::testing::AssertionFailure() << "negative length";
    // Both spaces are worked out from m_data and m_len against the mbuf's buffer, so a negative
    // one means the data starts before or ends after it.
    if (bsd::M_TRAILINGSPACE(n) < 0 || bsd::M_LEADINGSPACE(n) < 0)
      return ::testing::AssertionFailure() << "data outside the storage";
    sum += n->m_len;
  }
  // A chain without a packet header has no total to compare, so for it only the storage checks
  // count.
  if ((m->m_flags & bsd::M_PKTHDR) && m->m_pkthdr.len != sum)
    return ::testing::AssertionFailure() << "header length " << m->m_pkthdr.len << ", chain " << sum;
  return ::testing::AssertionSuccess();
}

// Shapes are cut further by chain(): {1} is one mbuf for each byte, {3000, 1} is a full cluster
// followed by single bytes, and {1, 2047, 5} puts a boundary at offset 2048 that no buffer size
// forces.
const std::vector<std::vector<int>> kShapes = {{10000}, {1}, {7, 13, 100}, {160, 216}, {3000, 1}, {1, 2047, 5}};

TEST_F(MbufTest, ClusterSizes) {
  for (int size : {bsd::MCLBYTES, bsd::MJUMPAGESIZE, bsd::MJUM9BYTES, bsd::MJUM16BYTES}) {
    bsd::mbuf *m = bsd::m_getjcl(bsd::M_WAIT, bsd::MT_DATA, bsd::M_PKTHDR, size);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->m_flags & bsd::M_EXT);
    EXPECT_EQ(static_cast<int>(m->m_ext.ext_size), size);
    // Trailing space equal to the whole cluster shows that a new mbuf starts with length zero and
    // its data pointer at the front of the cluster.
    EXPECT_EQ(bsd::M_TRAILINGSPACE(m), size);
    EXPECT_TRUE(bsd::M_WRITABLE(m));
    bsd::m_freem(m);
  }
  bsd::mbuf *c = bsd::m_getcl(bsd::M_WAIT, bsd::MT_DATA, bsd::M_PKTHDR);
  EXPECT_EQ(static_cast<int>(c->m_ext.ext_size), bsd::MCLBYTES);
  bsd::m_freem(c);
}

TEST_F(MbufTest, GetM2HoldsTheLengthAsked) {
  for (int len : {1, 160, 161, 2048, 10000, 65536}) {
    bsd::mbuf *m = bsd::m_getm2(nullptr, len, bsd::M_WAIT, bsd::MT_DATA, bsd::M_PKTHDR);
    int room = 0;
    // The mbufs are still empty, so their trailing space adds up to the room of the whole chain.
    // It may exceed the request, since storage comes in whole buffers.
    for (bsd::mbuf *n = m; n; n = n->m_next) room += bsd::M_TRAILINGSPACE(n);
    EXPECT_GE(room, len) << len;
    EXPECT_TRUE(m->m_flags & bsd::M_PKTHDR);
    bsd::m_freem(m);
  }
}

TEST_F(MbufTest, CopyDataAndCopyBack) {
  Bytes data = pattern(6000);
  for (const auto &shape : kShapes) {
    bsd::mbuf *m = chain(data, shape);
    ASSERT_TRUE(consistent(m));
    // Each range stays inside the 6000 bytes, as the flat copy is sliced with the same numbers.
    // {2047, 2} straddles the edge of a full 2048-byte cluster, and {5999, 1} reads the very last
    // byte.
    for (auto [off, len] : std::vector<std::pair<int, int>>{{0, 6000}, {1, 1}, {159, 300}, {5999, 1}, {2047, 2}}) {
      Bytes out(static_cast<size_t>(len));
      bsd::m_copydata(m, off, len, reinterpret_cast<caddr_t>(out.data()));
      EXPECT_EQ(out, Bytes(data.begin() + off, data.begin() + off + len)) << off;
    }
    // Writing over the middle and past the end (the chain grows).
    Bytes patch = pattern(700, 99);
    // From 5500, the first 500 bytes overwrite old data and the other 200 extend the chain, giving
    // 6200 in all. The header length must grow with it, which consistent() checks.
    bsd::m_copyback(m, 5500, 700, reinterpret_cast<const char *>(patch.data()));
    Bytes want = data;
    want.resize(6200);
    std::copy(patch.begin(), patch.end(), want.begin() + 5500);
    EXPECT_EQ(flat(m), want);
    EXPECT_TRUE(consistent(m));
    bsd::m_freem(m);
  }
}

TEST_F(MbufTest, AdjTrimsEitherEnd) {
  Bytes data = pattern(5000);
  for (const auto &shape : kShapes) {
    // A positive count trims the front, a negative one the end: -216 keeps the first 4784 bytes.
    // With 5000 or -5000 nothing is left, yet the head stays allocated and must still be freed.
    for (int req : {0, 1, 160, 4999, 5000, -1, -216, -4999, -5000}) {
      bsd::mbuf *m = chain(data, shape);
      bsd::m_adj(m, req);
      Bytes want = req >= 0 ? Bytes(data.begin() + req, data.end()) : Bytes(data.begin(), data.end() + req);
      EXPECT_EQ(flat(m), want) << req;
      EXPECT_TRUE(consistent(m)) << req;
      bsd::m_freem(m);
    }
  }
}

TEST_F(MbufTest, PullupMakesTheHeadContiguous) {
  Bytes data = pattern(400);
  for (const auto &shape : kShapes) {
    // MHLEN is the longest request that must work, because the gathered bytes have to fit in one
    // mbuf with a packet header.
    for (int len : {1, 20, 60, bsd::MHLEN}) {
      bsd::mbuf *m = chain(data, shape);
      // The head may be replaced by a new mbuf, so the result has to take the place of the old
      // pointer.
      m = bsd::m_pullup(m, len);
      ASSERT_NE(m, nullptr);
      EXPECT_GE(m->m_len, len);
      EXPECT_EQ(flat(m), data);
      EXPECT_TRUE(consistent(m));
      bsd::m_freem(m);
    }
  }
  // More than a chain holds, or than fits one mbuf: the chain is freed.
  EXPECT_EQ(bsd::m_pullup(chain(pattern(30), {10}), 31), nullptr);
  // There is data enough here, so it is the size limit that refuses. Pieces of 10 keep the first
  // mbuf from already holding the length asked for.
  EXPECT_EQ(bsd::m_pullup(chain(pattern(400), {10}), bsd::MHLEN + 1), nullptr);
}

TEST_F(MbufTest, PrependUsesLeadingSpaceOrANewMbuf) {
  Bytes data = pattern(100);
  for (int lead : {0, 16}) {
    bsd::mbuf *m = chain(data, {100});
    if (lead) {
      // chain() puts data at the very front of the storage, leaving no leading space. Sliding the
      // bytes up by 16 opens some; the ranges overlap, hence memmove, and m_data follows only
      // after mtod has given the old position.
      std::memmove(mtod(m, char *) + lead, mtod(m, char *), 100);
      m->m_data += lead;
    }
    bsd::mbuf *before = m;
    // The macro assigns to m, which becomes null on failure.
    M_PREPEND(m, 14, bsd::M_DONTWAIT);
    ASSERT_NE(m, nullptr);
    // With 16 bytes in front the 14 fit and the head stays the same; with none a new mbuf is
    // linked before it.
    EXPECT_EQ(m == before, lead >= 14) << lead;
    std::memset(mtod(m, char *), 0xee, 14);
    Bytes want(14, 0xee);
    want.insert(want.end(), data.begin(), data.end());
    EXPECT_EQ(flat(m), want);
    EXPECT_TRUE(consistent(m));
    bsd::m_freem(m);
  }
}

TEST_F(MbufTest, SplitAtAnyPoint) {
  Bytes data = pattern(4500);
  for (const auto &shape : kShapes) {
    for (int at : {1, 100, 160, 2047, 2048, 4499}) {
      bsd::mbuf *m = chain(data, shape);
      // m keeps the first bytes up to the split point and the tail becomes a packet of its own, so
      // both header lengths have to be right.
      bsd::mbuf *tail = bsd::m_split(m, at, bsd::M_WAIT);
      ASSERT_NE(tail, nullptr) << at;
      EXPECT_EQ(flat(m), Bytes(data.begin(), data.begin() + at)) << at;
      EXPECT_EQ(flat(tail), Bytes(data.begin() + at, data.end())) << at;
      EXPECT_TRUE(tail->m_flags & bsd::M_PKTHDR);
      EXPECT_TRUE(consistent(m));
      EXPECT_TRUE(consistent(tail));
      // Joined again, the bytes are whole.
      bsd::m_cat(m, tail);
      // m_cat leaves the header length alone, so it still says what the split left there. The tail
      // now belongs to m, and freeing m frees both.
      m->m_pkthdr.len = static_cast<int>(data.size());
      EXPECT_EQ(flat(m), data);
      bsd::m_freem(m);
    }
  }
  // Unlike a failed m_pullup, a refused split leaves the chain whole and still owned by the
  // caller.
  bsd::mbuf *m = chain(data, {100});
  EXPECT_EQ(bsd::m_split(m, 5000, bsd::M_WAIT), nullptr) << "beyond the end";
  EXPECT_EQ(flat(m), data);
  bsd::m_freem(m);
}

TEST_F(MbufTest, CopiesShareClustersAndDupDoesNot) {
  Bytes data = pattern(5000);
  // Pieces of 3000 are cut to the cluster size, so the data sits in clusters of 2048, 2048 and 904
  // bytes.
  bsd::mbuf *m = chain(data, {3000});
  bsd::mbuf *c = bsd::m_copym(m, 0, 4000, bsd::M_WAIT);
  EXPECT_EQ(flat(c), Bytes(data.begin(), data.begin() + 4000));
  EXPECT_EQ(c->m_pkthdr.len, 4000);
  EXPECT_EQ(c->m_ext.ext_buf, m->m_ext.ext_buf) << "the cluster is shared";
  // From an offset: no packet header.
  bsd::mbuf *mid = bsd::m_copym(m, 100, 4000, bsd::M_WAIT);
  EXPECT_EQ(flat(mid), Bytes(data.begin() + 100, data.begin() + 4100));
  EXPECT_FALSE(mid->m_flags & bsd::M_PKTHDR);
  // Offset 100 still lies in the first cluster, so m, c and mid each hold a reference to it. The
  // count drops by one as each copy is freed, and m is writable again only when it is the sole
  // holder.
  EXPECT_EQ(*m->m_ext.ref_cnt, 3u);
  bsd::m_freem(mid);
  EXPECT_EQ(*m->m_ext.ref_cnt, 2u);
  EXPECT_FALSE(bsd::M_WRITABLE(m));
  bsd::mbuf *whole = bsd::m_copypacket(m, bsd::M_WAIT);
  EXPECT_EQ(flat(whole), data);
  bsd::m_freem(whole);
  bsd::m_freem(c);
  EXPECT_EQ(*m->m_ext.ref_cnt, 1u);
  EXPECT_TRUE(bsd::M_WRITABLE(m));
  // A deep copy gets storage of its own, so each of its mbufs is writable while m still exists.
  bsd::mbuf *d = bsd::m_dup(m, bsd::M_WAIT);
  EXPECT_EQ(flat(d), data);
  for (bsd::mbuf *n = d; n; n = n->m_next) EXPECT_TRUE(bsd::M_WRITABLE(n));
  EXPECT_NE(d->m_ext.ext_buf, m->m_ext.ext_buf);
  bsd::m_freem(d);
  bsd::m_freem(m);
}

TEST_F(MbufTest, AppendLengthAndApply) {
  Bytes data = pattern(100);
  bsd::mbuf *m = chain(data, {100});
  Bytes more = pattern(3000, 4);
  ASSERT_EQ(bsd::m_append(m, 3000, reinterpret_cast<const char *>(more.data())), 1);
  Bytes want = data;
  want.insert(want.end(), more.begin(), more.end());
  EXPECT_EQ(flat(m), want);
  EXPECT_EQ(bsd::m_length(m, nullptr), 3100u);
  EXPECT_TRUE(consistent(m));
  uint64_t sum = 0;
  // The callback runs once for each contiguous piece and its zero return lets the walk go on.
  // Starting at 50, the 3000 bytes are the last 50 of the original data and the first 2950
  // appended.
  ASSERT_EQ(bsd::m_apply(m, 50, 3000,
                         [](void *arg, void *p, u_int len) {
                           for (u_int i = 0; i < len; i++) *static_cast<uint64_t *>(arg) += static_cast<uint8_t *>(p)[i];
                           return 0;
                         },
                         &sum),
            0);
  uint64_t want_sum = 0;
  for (size_t i = 50; i < 3050; i++) want_sum += want[i];
  EXPECT_EQ(sum, want_sum);
  bsd::m_freem(m);
}

TEST_F(MbufTest, UioToMbufGathersEveryVector) {
  Bytes a = pattern(10), b = pattern(3000, 1), c = pattern(1, 2);
  bsd::iovec iov[3] = {{a.data(), a.size()}, {b.data(), b.size()}, {c.data(), c.size()}};
  // The residual count must match the vectors: 10 + 3000 + 1 = 3011.
  bsd::uio uio{iov, 3, 0, 3011, bsd::UIO_USERSPACE, bsd::UIO_WRITE, nullptr};
  // A length of 0 sets no limit, so everything the uio still holds is taken; 8 is the space to
  // leave before the data.
  bsd::mbuf *m = bsd::m_uiotombuf(&uio, bsd::M_WAIT, 0, 8, bsd::M_PKTHDR);
  ASSERT_NE(m, nullptr);
  Bytes want = a;
  want.insert(want.end(), b.begin(), b.end());
  want.insert(want.end(), c.begin(), c.end());
  EXPECT_EQ(flat(m), want);
  EXPECT_EQ(uio.uio_resid, 0);
  EXPECT_GE(bsd::M_LEADINGSPACE(m), 8) << "the room asked for in front";
  EXPECT_TRUE(consistent(m));
  bsd::m_freem(m);
}

TEST_F(MbufTest, DevgetLeavesItsOffsetInFront) {
  Bytes frame = pattern(1000);
  bsd::mbuf *m = bsd::m_devget(reinterpret_cast<char *>(frame.data()), 1000, bsd::ETHER_ALIGN, nullptr, nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(flat(m), frame);
  // An offset of 2 puts the data two bytes past a multiple of four, so that what follows a 14-byte
  // Ethernet header is aligned to four.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(m->m_data) % 4, 2u);
  bsd::m_freem(m);
  // An offset that doesn't fit in the first mbuf is refused before anything is handed back, so
  // there is nothing to free.
  EXPECT_EQ(bsd::m_devget(reinterpret_cast<char *>(frame.data()), 10, bsd::MHLEN + 1, nullptr, nullptr), nullptr);
}

TEST_F(MbufTest, TagsTravelWithTheHeaderAndAreFreedWithIt) {
  bsd::mbuf *m = chain(pattern(10), {10});
  bsd::m_tag *t = bsd::m_tag_get(7, 12, bsd::M_WAIT);
  // A tag's payload lies directly behind its header, so t + 1 is the first of the 12 bytes and
  // index 11 the last.
  std::memset(t + 1, 0x5c, 12);
  bsd::m_tag_prepend(m, t);
  bsd::m_tag_prepend(m, bsd::m_tag_get(8, 4, bsd::M_WAIT));
  EXPECT_EQ(bsd::m_tag_find(m, 7, nullptr), t);
  EXPECT_EQ(bsd::m_tag_find(m, 9, nullptr), nullptr);
  bsd::mbuf *to = bsd::m_gethdr(bsd::M_WAIT, bsd::MT_DATA);
  // The copy allocates new tags for the target, payload included, while m keeps its own.
  ASSERT_EQ(bsd::m_tag_copy_chain(to, m, bsd::M_WAIT), 1);
  bsd::m_tag *copy = bsd::m_tag_find(to, 7, nullptr);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, t);
  EXPECT_EQ(reinterpret_cast<uint8_t *>(copy + 1)[11], 0x5c);
  bsd::mbuf *moved = bsd::m_gethdr(bsd::M_WAIT, bsd::MT_DATA);
  // Moving hands over the same tag objects and leaves m with none, so t is freed once, together
  // with moved.
  bsd::m_move_pkthdr(moved, m);
  EXPECT_EQ(bsd::m_tag_find(moved, 7, nullptr), t);
  EXPECT_EQ(bsd::m_tag_first(m), nullptr);
  bsd::m_tag_delete(moved, bsd::m_tag_find(moved, 8, nullptr));
  bsd::m_freem(m);
  bsd::m_freem(moved);
  bsd::m_freem(to);
}

// ---- checksums ------------------------------------------------------------------------------------------------

TEST_F(MbufTest, ChecksumsOverAnyChainShape) {
  // A fixed seed gives the same chains on each run, so a failing round can be repeated.
  std::mt19937 rng(3);
  for (int round = 0; round < 200; round++) {
    size_t len = rng() % 3000 + 1;
    Bytes data = pattern(len, static_cast<uint8_t>(round));
    std::vector<int> shape;
    // Odd piece lengths split 16-bit words across mbufs, where the sum has to carry a half word
    // over into the next one.
    for (int i = 0; i < 6; i++) shape.push_back(static_cast<int>(rng() % 300) + 1);
    bsd::mbuf *m = chain(data, shape);
    // The skip stays below the length, so at least one byte is summed; a length of 1 always gives
    // a skip of 0.
    int skip = static_cast<int>(rng() % std::min<size_t>(len, 40));
    int n = static_cast<int>(len) - skip;
    // The stack's sums are stored as they go on the wire (network order).
    EXPECT_EQ(__builtin_bswap16(bsd::in_cksum_skip(m, static_cast<int>(len), skip)),
              cksum(data.data() + skip, static_cast<size_t>(n)))
        << len << " skip " << skip;
    EXPECT_EQ(__builtin_bswap16(bsd::in_cksum(m, static_cast<int>(len))), cksum(data.data(), len)) << len;
    bsd::m_freem(m);
  }
}

TEST_F(MbufTest, HeaderAndPseudoHeaderSums) {
  bsd::ip plain;
  Bytes h20 = ip({}, {});
  std::memcpy(&plain, h20.data(), 20);
  EXPECT_EQ(bsd::in_cksum_hdr(&plain), 0) << "a header with its sum sums to zero";
  // The stored sum is left as it was, so changing one field must make the check fail.
  plain.ip_ttl = 5;
  EXPECT_NE(bsd::in_cksum_hdr(&plain), 0);
  // The pseudo-header: the sum of the addresses and protocol-plus-length.
  uint32_t src = kPeer, dst = kDut;
  // Protocol and length go in as one 32-bit number in network order. 17 + 100 = 117 adds the same
  // to the sum as the separate words 17 and 100 in the flat pseudo-header below.
  uint16_t p = bsd::in_pseudo(src, dst, __builtin_bswap32(17 + 100));
  Bytes ps(12);
  std::memcpy(ps.data(), &src, 4);
  std::memcpy(ps.data() + 4, &dst, 4);
  ps[9] = 17;
  ps[11] = 100;
  // cksum returns the complemented sum, while in_pseudo gives the plain folded one to be added to
  // later, so the complement is undone before comparing.
  uint16_t want = static_cast<uint16_t>(~cksum(ps.data(), 12));
  EXPECT_EQ(__builtin_bswap16(p), want);
}

}  // namespace
