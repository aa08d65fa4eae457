// The send engine on an in-memory endpoint: each posted request is read back
// from the doorbell region and the frame it describes is rebuilt from the
// request's headers and the ring bytes it names, then checked against an
// independent checksum computation.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "mem_endpoint.h"

namespace {

using qeltest::MemEndpoint;

// Reference one's-complement sum over bytes in network order.
uint32_t ref_sum(const uint8_t *p, size_t n, uint32_t s = 0) {
  // The sum is left unfolded so that calls can be chained through s. Pieces before the last must
  // have even length, or the next piece would start in the middle of a word.
  for (size_t i = 0; i + 1 < n; i += 2)
    s += (uint32_t(p[i]) << 8) | p[i + 1];
  // An odd last byte counts as the high half of a word padded with zero: a lone 0x03 adds 0x0300.
  if (n & 1)
    s += uint32_t(p[n - 1]) << 8;
  return s;
}
uint16_t ref_fold(uint32_t s) {
  // One pass may carry again, hence the loop: 0xffffffff gives 0x1fffe, then 0xffff.
  while (s >> 16)
    s = (s & 0xffff) + (s >> 16);
  return uint16_t(s);
}

// Holds copies, so a later send that reuses the slot or the ring bytes can't change a frame under
// examination.
struct Frame {
  std::vector<uint8_t> hdr;
  std::vector<uint8_t> payload;
  uint8_t type;
};

class SendEngine : public ::testing::Test {
 protected:
  MemEndpoint ep{65536, 65536, 256};
  qel__hdrinfo tmpl{};
  const uint8_t dst_mac[6] = {0x02, 0, 0, 0, 0, 2};

  void SetUp() override {
    ASSERT_EQ(0, qel__send_setup(ep.qep, 8));
    // The destination port goes in before the source port: the UDP header starts with 40000
    // (0x9c40), as the all-ones test relies on.
    qel__hdr_build(&tmpl, 64, QEL_IPPROTO_UDP, ep.mif.kop_ifa_macaddr, dst_mac,
                   inet_addr("198.18.0.2"), inet_addr("198.18.0.1"),
                   htons(9000), htons(40000), 0);
  }

  int send(const uint8_t *buf, size_t len, int flags = 0) {
    int off;
    uint32_t csum;
    // Sends share one template, so its lengths must be redone for each payload before the headers
    // are posted. This also yields the partial checksum and the offset of its field, which the
    // send call takes.
    qel__hdr_complete_udp(&tmpl, uint32_t(len), &off, &csum);
    return qel__raw_send_locked(ep.qep, tmpl.hdr_eth, tmpl.hdr_len, csum, off,
                                buf, int(len), flags);
  }

  // The request last written to the slot of `type`, and its frame.
  Frame last(uint8_t type) {
    // A slot is 256 bytes: ring offset in bytes 0-3, payload length in 4-5, headers from 6, header
    // length in 62, type in 63. Headers can thus fill at most 56 bytes.
    const uint8_t *r = ep.qep->qep_map.map_zreq + type * 256;
    Frame f;
    f.type = r[63];
    f.hdr.assign(r + 6, r + 6 + r[62]);
    uint32_t off = qel_load_be32(r);
    uint16_t len = qel_load_be16(r + 4);
    // The offset is relative to the ring of the request's own type, so reading the other ring
    // would give unrelated bytes.
    const uint8_t *ring = type == NRQ_UREQ_QEL_PIO ? ep.qep->qep_map.map_sram
                                                   : ep.qep->qep_map.map_sendq;
    f.payload.assign(ring + off, ring + off + len);
    return f;
  }

  void complete(uint16_t n) {
    auto *c = reinterpret_cast<uint16_t *>(ep.qep->qep_map.map_send_compcnt);
    // The count is cumulative, in network order and 16 bits wide; the cast lets it wrap from 65535
    // to 0.
    c[0] = htons(uint16_t(ntohs(c[0]) + n));
  }
};

void expect_valid_udp(const Frame &f, const std::vector<uint8_t> &want) {
  // 14 Ethernet + 20 IPv4 + 8 UDP bytes. The fixed indexes below depend on this, so a mismatch
  // ends the helper, though not the calling test.
  ASSERT_EQ(f.hdr.size(), 42u);
  EXPECT_EQ(f.payload, want);
  const uint8_t *ip = f.hdr.data() + 14, *udp = ip + 20;
  // The sum includes the stored checksum, so a correct header folds to 0xffff rather than 0.
  EXPECT_EQ(0xffff, ref_fold(ref_sum(ip, 20))) << "IPv4 header checksum";
  EXPECT_EQ(want.size() + 28, size_t(ip[2] << 8 | ip[3]));
  EXPECT_EQ(want.size() + 8, size_t(udp[4] << 8 | udp[5]));
  uint16_t field = uint16_t(udp[6] << 8 | udp[7]);
  EXPECT_NE(0, field) << "a UDP checksum of 0 means none";
  uint32_t s = ref_sum(ip + 12, 8);  // addresses
  // Protocol 17 and the UDP length belong to the pseudo-header. The length is counted again with
  // the UDP header itself, as the checksum requires.
  s += 17 + uint32_t(want.size() + 8);
  s = ref_sum(udp, 8, s);
  s = ref_sum(want.data(), want.size(), s);
  EXPECT_EQ(0xffff, ref_fold(s)) << "UDP checksum over pseudo-header";
}

TEST_F(SendEngine, PayloadSizesAndAlignmentsGiveExactFramesAndChecksums) {
  std::vector<uint8_t> store(2048 + 8);
  for (size_t i = 0; i < store.size(); i++)
    store[i] = uint8_t(i * 7 + 3);
  // 256 and 257 straddle the switch from PIO to DMA, odd lengths exercise the padded last byte,
  // and 1472 + 28 header bytes fills an MTU of 1500.
  for (size_t len : {0, 1, 7, 8, 255, 256, 257, 1000, 1472}) {
    for (size_t align : {0, 1, 3, 7}) {
      SCOPED_TRACE(testing::Message() << "len " << len << " align " << align);
      const uint8_t *buf = store.data() + align;
      ASSERT_EQ(0, send(buf, len));
      uint8_t type = len <= 256 ? NRQ_UREQ_QEL_PIO : NRQ_UREQ_QEL_DMA;
      Frame f = last(type);
      EXPECT_EQ(type, f.type);
      expect_valid_udp(f, std::vector<uint8_t>(buf, buf + len));
      // The 36 sends share 8 request slots, so each is completed, but only after its ring bytes
      // have been checked.
      complete(1);
    }
  }
}

TEST_F(SendEngine, ChecksumThatComputesToZeroGoesOutAsAllOnes) {
  std::vector<uint8_t> p(16, 0x11);
  p[14] = p[15] = 0;
  // Choose the last word so that the whole sum folds to 0xffff.
  const uint8_t *ip = tmpl.hdr_ip;
  // Repeats the pseudo-header and UDP sum with the checksum field and last payload word zero, to
  // find what that word must add.
  uint32_t s = ref_sum(ip + 12, 8) + 17 + uint32_t(p.size() + 8);
  uint8_t udp[8] = {0x9c, 0x40, 0x23, 0x28, 0, uint8_t(p.size() + 8), 0, 0};
  s = ref_sum(udp, 8, s);
  s = ref_sum(p.data(), p.size(), s);
  // If the rest folds to 0x1234, w is 0xedcb: together they make 0xffff, whose complement is the 0
  // that must not be sent.
  uint16_t w = uint16_t(0xffff - ref_fold(s));
  p[14] = uint8_t(w >> 8);
  p[15] = uint8_t(w);
  ASSERT_EQ(0, send(p.data(), p.size()));
  Frame f = last(NRQ_UREQ_QEL_PIO);
  // Bytes 40 and 41 are the UDP checksum field: 14 + 20 + 6.
  EXPECT_EQ(0xff, f.hdr[40]);
  EXPECT_EQ(0xff, f.hdr[41]);
}

TEST_F(SendEngine, AllSlotsInFlightGiveEagainUntilTheAdapterCompletes) {
  uint8_t b[64] = {};
  for (int i = 0; i < 8; i++)
    ASSERT_EQ(0, send(b, sizeof b, QEL_SEND_NONBLOCK));
  EXPECT_EQ(EAGAIN, send(b, sizeof b, QEL_SEND_NONBLOCK));
  complete(1);
  // Nothing else runs after the completion, so this send must itself notice it and free a slot.
  EXPECT_EQ(0, send(b, sizeof b, QEL_SEND_NONBLOCK));
  // The host's reaped count went back into the flow window.
  EXPECT_EQ(1u, ep.qep->qep_flow->tx_flow.flow_desc);
}

TEST_F(SendEngine, RequestsNeverCrossTheRingEndAndTheSkippedTailReturns) {
  std::vector<uint8_t> b(200, 0x5a);
  uint32_t pio = ep.qep->qep_pioreq.pio_sb.sb_length;
  bool wrapped = false;
  uint32_t prev = 0;
  for (int i = 0; i < 200; i++) {
    ASSERT_EQ(0, send(b.data(), b.size(), QEL_SEND_NONBLOCK)) << i;
    const uint8_t *r = ep.qep->qep_map.map_zreq + NRQ_UREQ_QEL_PIO * 256;
    uint32_t off = qel_load_be32(r);
    // A payload may end exactly at the ring's end but not pass it.
    EXPECT_LE(off + b.size(), pio);
    // A lower offset than the last one means that allocation went back to the start of the ring.
    if (off < prev)
      wrapped = true;
    prev = off;
    complete(1);
  }
  EXPECT_TRUE(wrapped);
  qel__sendbuf *sb = &ep.qep->qep_pioreq.pio_sb;
  ASSERT_EQ(0, send(b.data(), b.size()));  // reaps everything before it
  qel__request *only = TAILQ_FIRST(&ep.qep->qep_sreq_inflightq);
  ASSERT_EQ(nullptr, TAILQ_NEXT(only, req_link));
  // With one request in flight, the free space must be the whole ring less that request's size.
  // Tail bytes lost at an earlier wrap would make it smaller.
  EXPECT_EQ(sb->sb_length - only->req_size, sb->sb_avail);
}

TEST_F(SendEngine, OversizedSendsAreRefusedNotTruncated) {
  std::vector<uint8_t> b(70000);
  EXPECT_EQ(EMSGSIZE, send(b.data(), 1473));  // MTU 1500
  EXPECT_EQ(0, send(b.data(), 1472));
  uint8_t hdr[64] = {};
  // 57 header bytes are one more than fit between bytes 6 and 62 of the slot.
  EXPECT_EQ(EMSGSIZE, qel__raw_send_locked(ep.qep, hdr, 57, 0, 0, b.data(), 1, 0));
  // A two-byte checksum at offset 41 would run past the end of a 42-byte header.
  EXPECT_EQ(EINVAL, qel__raw_send_locked(ep.qep, hdr, 42, 0, 41, b.data(), 1, 0));
  EXPECT_EQ(EINVAL, qel__raw_send_locked(ep.qep, hdr, -1, 0, 0, b.data(), 1, 0));
}

// The driver's request count is checked, not trusted: outside 8..64 the
// set-up fails with EPROTO (the application goes on).
TEST(SendSetup, ImpossibleRequestCountIsAnError) {
  // 7 and 65 lie just outside the accepted range; the loop below takes its two ends.
  for (uint32_t n : {0u, 7u, 65u, 1000u}) {
    MemEndpoint ep;
    EXPECT_EQ(EPROTO, qel__send_setup(ep.qep, n)) << n;
  }
  for (uint32_t n : {8u, 64u}) {
    MemEndpoint ep;
    EXPECT_EQ(0, qel__send_setup(ep.qep, n)) << n;
  }
}

// The copy benchmark: refuses what it cannot measure, measures the rest,
// and leaves the PIO ring as it found it.
TEST(PioCopyBenchmark, RefusesThenMeasures) {
  qel__api_version = 4;
  MemEndpoint ep;
  uint32_t ns = 0, mb = 0;
  ep.qep->qep_state = QEP_STATE_ALLOC;  // opened disabled: no send resources
  EXPECT_EQ(EINVAL, qel__piocopy_test(ep.qep, 10, 64, 1, &ns, &mb));
  EXPECT_EQ(-1, qel_device_handle(nullptr));
  ep.qep->qep_state = QEP_STATE_OPEN;
  ASSERT_EQ(0, qel__send_setup(ep.qep, 8));
  EXPECT_EQ(EINVAL, qel__piocopy_test(nullptr, 10, 64, 1, &ns, &mb));
  EXPECT_EQ(EINVAL, qel__piocopy_test(ep.qep, 0, 64, 1, &ns, &mb));
  EXPECT_EQ(EINVAL, qel__piocopy_test(ep.qep, 10, 2049, 1, &ns, &mb));
  // A copy by value, taken after set-up, to compare with the live ring after each run.
  qel__sendbuf before = ep.qep->qep_pioreq.pio_sb;
  for (int csum : {0, 1}) {
    ASSERT_EQ(0, qel__piocopy_test(ep.qep, 2000, 2041, csum, &ns, &mb));  // 2048 after rounding
    EXPECT_GT(mb, 0u) << csum;
    EXPECT_EQ(before.sb_avail, ep.qep->qep_pioreq.pio_sb.sb_avail);
    EXPECT_EQ(before.sb_tail, ep.qep->qep_pioreq.pio_sb.sb_tail);
  }
}

TEST(HeaderTemplate, VlanTagShiftsTheHeadersAndTheChecksumOffset) {
  qel__hdrinfo h{};
  const uint8_t a[6] = {2, 0, 0, 0, 0, 1}, b[6] = {2, 0, 0, 0, 0, 2};
  qel__hdr_build(&h, 0, QEL_IPPROTO_UDP, a, b, inet_addr("198.18.0.2"),
                 inet_addr("198.18.0.1"), htons(1), htons(2), htons(0xe00c));
  // 14 + 4 for the tag + 20 + 8.
  EXPECT_EQ(46, h.hdr_len);
  EXPECT_EQ(0x81, h.hdr_eth[12]);
  // Tag 0xe00c fills bytes 14-15, which moves the EtherType 0x0800 to byte 16.
  EXPECT_EQ(0x0c, h.hdr_eth[15]);
  EXPECT_EQ(0x08, h.hdr_eth[16]);
  int off;
  uint32_t s;
  qel__hdr_complete_udp(&h, 10, &off, &s);
  // The checksum field moves by the tag's 4 bytes, from 40 to 44.
  EXPECT_EQ(44, off);
  EXPECT_EQ(0, uintptr_t(h.ureq) % 64);
}

}  // namespace
