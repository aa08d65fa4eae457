// In-process tests of the software adapter's pure pieces: the receive ring
// writer against a reader that follows the library's reading rules, the send
// request and message decoders (tables and random input), filters,
// impairments and the clock.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/mman.h>

#include <cstring>
#include <deque>
#include <random>
#include <thread>

#include "client.h"
#include "clock.h"
#include "endpoint.h"
#include "doorbell.h"
#include "filters.h"
#include "impair.h"
#include "requests.h"
#include "rx_ring.h"

using namespace softadapter;

namespace {

const uint8_t kMac[6] = {0x02, 0x51, 0x53, 0, 0, 1};
const uint8_t kPeer[6] = {0x02, 0, 0xc6, 0x12, 0, 2};

struct RingMemory {
  alignas(64) uint8_t ring[1 << 16] = {};
  quor_endpt_flow_t flow{};
  nrq_endpt_ummap_t sram{};
};

}  // namespace

// Batches written in every size and alignment, read the way the library
// reads them, with the reader sometimes stalling: frames arrive intact and
// in order, a batch is refused exactly when it does not fit, and nothing
// unconsumed is ever overwritten.
TEST(RxRingTest, WriterAndReaderAgreeAcrossWraps) {
  auto mem = std::make_unique<RingMemory>();
  RxRing w;
  w.reset(mem->ring, sizeof mem->ring, &mem->flow.rx_flow);
  satest::RingReader r;
  r.init(mem->ring, sizeof mem->ring, &mem->flow, &mem->sram);
  std::mt19937 rng(7);
  std::deque<std::vector<uint8_t>> expect;
  uint32_t seq = 0;
  uint64_t refused = 0, read = 0;
  for (int step = 0; step < 20000; step++) {
    if (rng() % 3 != 0) {
      int n = 1 + static_cast<int>(rng() % 5);
      std::vector<std::vector<uint8_t>> frames(static_cast<size_t>(n));
      RxFrame rf[5];
      for (int i = 0; i < n; i++) {
        uint32_t len = 14 + rng() % 1505;
        frames[static_cast<size_t>(i)].resize(len);
        for (uint32_t k = 0; k < len; k++) frames[static_cast<size_t>(i)][k] = static_cast<uint8_t>(seq * 31 + k);
        memcpy(frames[static_cast<size_t>(i)].data(), &seq, 4);
        seq++;
        rf[i] = RxFrame{frames[static_cast<size_t>(i)].data(), len, static_cast<uint16_t>(len)};
      }
      ASSERT_TRUE(w.update_consumed());
      bool fits = RxRing::batch_bytes(rf, n) <= w.free_bytes();
      bool wrote = w.write_batch(rf, n, 1000 + static_cast<uint64_t>(step));
      ASSERT_EQ(wrote, fits);
      if (wrote)
        for (auto &f : frames) expect.push_back(f);
      else
        refused++;
    } else {
      int batches = static_cast<int>(rng() % 4);
      for (int b = 0; b < batches; b++) {
        std::vector<satest::RxMsg> got;
        std::string why;
        int k = r.take_batch(got, &why);
        ASSERT_GE(k, 0) << why;
        if (k == 0) {
          ASSERT_TRUE(expect.empty());
          break;
        }
        for (const auto &m : got) {
          ASSERT_FALSE(expect.empty());
          const auto &want = expect.front();
          ASSERT_EQ(m.length, want.size());
          ASSERT_EQ(m.tag, static_cast<uint16_t>(want.size()));
          ASSERT_EQ(0, memcmp(m.frame.data(), want.data(), want.size()));
          expect.pop_front();
          read++;
        }
      }
    }
  }
  EXPECT_GT(refused, 0u);
  EXPECT_GT(read * 700, 30u * sizeof mem->ring) << "too few wraps";
}

// A flow window claiming more batches than were written is ignored.
TEST(RxRingTest, ImpossibleFlowCountIsIgnored) {
  auto mem = std::make_unique<RingMemory>();
  RxRing w;
  w.reset(mem->ring, sizeof mem->ring, &mem->flow.rx_flow);
  uint8_t f[60] = {};
  RxFrame rf{f, 60, 1};
  ASSERT_TRUE(w.write_batch(&rf, 1, 1));
  uint32_t before = w.free_bytes();
  mem->flow.rx_flow.flow_desc = 5;
  EXPECT_FALSE(w.update_consumed());
  EXPECT_EQ(w.free_bytes(), before);
  EXPECT_TRUE(w.has_unconsumed());
  mem->flow.rx_flow.flow_desc = 1;
  EXPECT_TRUE(w.update_consumed());
  EXPECT_FALSE(w.has_unconsumed());
  EXPECT_EQ(w.free_bytes(), sizeof mem->ring);
}

namespace {

struct SendCase {
  const char *what;
  uint8_t type;
  uint8_t hdr_len;
  uint32_t off;
  uint32_t len;
  SendVerdict want;
  uint32_t frame;  // expected frame length when ok
  bool tagged = false;  // an 802.1Q tag in the header
};

}  // namespace

TEST(DoorbellTest, DecodeTable) {
  static uint8_t pio[8192], dma[1 << 16];
  for (size_t i = 0; i < sizeof pio; i++) pio[i] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < sizeof dma; i++) dma[i] = static_cast<uint8_t>(i * 3);
  SendRings rings{pio, sizeof pio, dma, sizeof dma};
  const SendCase cases[] = {
      {"minimal, padded", NRQ_UREQ_QEL_PIO, 42, 0, 0, SendVerdict::ok, 60},
      {"pio", NRQ_UREQ_QEL_PIO, 42, 8, 100, SendVerdict::ok, 142},
      {"dma, tagged", NRQ_UREQ_QEL_DMA, 46, 4096, 1472, SendVerdict::ok, 1518, true},
      {"payload ends at ring end", NRQ_UREQ_QEL_PIO, 14, 8192 - 100, 100, SendVerdict::ok, 114},
      {"payload past ring end", NRQ_UREQ_QEL_PIO, 14, 8192 - 99, 100, SendVerdict::bad_payload, 0},
      {"offset past ring", NRQ_UREQ_QEL_PIO, 14, 9000, 0, SendVerdict::bad_payload, 0},
      {"offset wraps", NRQ_UREQ_QEL_DMA, 14, 0xffffff00, 0x200, SendVerdict::bad_payload, 0},
      {"header 56", NRQ_UREQ_QEL_PIO, 56, 0, 4, SendVerdict::ok, 60},
      {"header 57", NRQ_UREQ_QEL_PIO, 57, 0, 4, SendVerdict::bad_header, 0},
      // The wire refuses an untagged frame above MTU + 14: so must we.
      {"untagged mtu + 14", NRQ_UREQ_QEL_DMA, 42, 0, 1472, SendVerdict::ok, 1514},
      {"untagged mtu + 15", NRQ_UREQ_QEL_DMA, 42, 0, 1473, SendVerdict::bad_length, 0},
      {"untagged mtu + 18", NRQ_UREQ_QEL_DMA, 42, 0, 1476, SendVerdict::bad_length, 0},
      {"tagged mtu + 18", NRQ_UREQ_QEL_DMA, 46, 0, 1472, SendVerdict::ok, 1518, true},
      {"tagged mtu + 19", NRQ_UREQ_QEL_DMA, 46, 0, 1473, SendVerdict::bad_length, 0, true},
      {"type in the payload, mtu + 14", NRQ_UREQ_QEL_DMA, 12, 0x100, 1502, SendVerdict::ok, 1514},
      {"type in the payload, mtu + 18", NRQ_UREQ_QEL_DMA, 12, 0x100, 1506, SendVerdict::bad_length, 0},
      {"shorter than ethernet", NRQ_UREQ_QEL_PIO, 10, 0, 0, SendVerdict::bad_length, 0},
      {"type 0", 0, 42, 0, 0, SendVerdict::bad_type, 0},
      {"type 15", 15, 42, 0, 0, SendVerdict::bad_type, 0},
  };
  for (const SendCase &k : cases) {
    nrq_ureq_t r{};
    r.qel.qel_data_offset = htonl(k.off);
    r.qel.qel_data_length = htons(static_cast<uint16_t>(k.len));
    for (int i = 0; i < 56; i++) r.qel.qel_header[i] = static_cast<uint8_t>(0xa0 + i);
    if (k.tagged) r.qel.qel_header[12] = 0x81, r.qel.qel_header[13] = 0x00;
    r.qel.header_length = k.hdr_len;
    r.qel.type = k.type;
    uint8_t out[1600];
    memset(out, 0xee, sizeof out);
    uint32_t len = 0;
    EXPECT_EQ(decode_send(r.bytes, rings, 1500, out, &len), k.want) << k.what;
    if (k.want != SendVerdict::ok) continue;
    EXPECT_EQ(len, k.frame) << k.what;
    EXPECT_EQ(0, memcmp(out, r.qel.qel_header, k.hdr_len)) << k.what;
    const uint8_t *ring = k.type == NRQ_UREQ_QEL_PIO ? pio : dma;
    EXPECT_EQ(0, memcmp(out + k.hdr_len, ring + k.off, k.len)) << k.what;
    for (uint32_t i = k.hdr_len + k.len; i < len; i++) EXPECT_EQ(out[i], 0) << k.what << " pad";
  }
}

namespace {

// A send ring with nothing readable on either side: a read outside it
// faults at once.
class GuardedRing {
 public:
  explicit GuardedRing(uint32_t len) : len_(len) {
    constexpr size_t kPage = 4096;
    size_t room = (len + kPage - 1) / kPage * kPage;
    map_len_ = room + 2 * kPage;
    void *m = mmap(nullptr, map_len_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return;
    map_ = static_cast<uint8_t *>(m);
    if (mprotect(map_ + kPage, room, PROT_READ | PROT_WRITE) != 0) return;
    // Its end against the upper guard; its start against the lower one too
    // when the length is a whole number of pages.
    data_ = map_ + kPage + room - len;
  }
  ~GuardedRing() {
    if (map_ != nullptr) munmap(map_, map_len_);
  }
  GuardedRing(const GuardedRing &) = delete;
  GuardedRing &operator=(const GuardedRing &) = delete;
  uint8_t *data() const { return data_; }
  uint32_t len() const { return len_; }

 private:
  uint32_t len_;
  size_t map_len_ = 0;
  uint8_t *map_ = nullptr;
  uint8_t *data_ = nullptr;
};

constexpr uint32_t kMtu = 1500;

// A PIO ring and a DMA ring of `dma_len`, each guarded.
struct GuardedRings {
  explicit GuardedRings(uint32_t dma_len) : dma(dma_len) {}
  bool ok() const { return pio.data() != nullptr && dma.data() != nullptr; }
  SendRings rings() const { return SendRings{pio.data(), pio.len(), dma.data(), dma.len()}; }
  GuardedRing pio{8192}, dma;
};

// The send rules on the frame as the request assembles it (header bytes,
// then payload bytes), wherever its Ethernet type falls.
SendVerdict judge(const nrq_ureq_t &r, const uint8_t *ring, uint32_t ring_len, uint32_t mtu,
                  std::vector<uint8_t> *frame) {
  if (r.qel.type != NRQ_UREQ_QEL_PIO && r.qel.type != NRQ_UREQ_QEL_DMA) return SendVerdict::bad_type;
  if (r.qel.header_length > NRQ_UREQ_QEL_HEADER_MAX) return SendVerdict::bad_header;
  uint64_t off = ntohl(r.qel.qel_data_offset), len = ntohs(r.qel.qel_data_length);
  if (off + len > ring_len) return SendVerdict::bad_payload;
  frame->assign(r.qel.qel_header, r.qel.qel_header + r.qel.header_length);
  frame->insert(frame->end(), ring + off, ring + off + len);
  if (frame->size() < 14) return SendVerdict::bad_length;
  bool tagged = (*frame)[12] == 0x81 && (*frame)[13] == 0x00;
  if (frame->size() > mtu + 14 + (tagged ? 4u : 0u)) return SendVerdict::bad_length;
  if (frame->size() < 60) frame->resize(60, 0);
  return SendVerdict::ok;
}

}  // namespace

// Every header length from none to one past the maximum, payloads at the
// rings' edges and at the offsets where the Ethernet type moves between
// header and payload, lengths around each limit, tagged and untagged: the
// verdict and the frame are the rules' on the frame as assembled, and no
// byte outside the ring is read (guard pages).
TEST(DoorbellTest, EveryHeaderLengthAndOffset) {
  GuardedRings guarded(1u << 20);
  ASSERT_TRUE(guarded.ok());
  const GuardedRing &pio = guarded.pio, &dma = guarded.dma;
  SendRings rings = guarded.rings();
  for (const GuardedRing *g : {&pio, &dma})
    for (uint32_t i = 0; i < g->len(); i++) g->data()[i] = static_cast<uint8_t>(i * 7 + 3);
  uint64_t cases = 0, ok = 0, tagged_ok = 0;
  for (uint8_t type : {uint8_t{NRQ_UREQ_QEL_PIO}, uint8_t{NRQ_UREQ_QEL_DMA}}) {
    const GuardedRing &g = type == NRQ_UREQ_QEL_PIO ? pio : dma;
    for (uint32_t h = 0; h <= NRQ_UREQ_QEL_HEADER_MAX + 1; h++) {
      std::vector<uint32_t> lens = {0, 1, 2, 13, 14, 46, 65535};
      for (uint32_t limit : {kMtu + 14, kMtu + 18})
        for (uint32_t l : {limit - 1, limit, limit + 1})
          if (l >= h) lens.push_back(l - h);
      for (uint32_t len : lens) {
        std::vector<uint32_t> offs = {0, 1, 11, 12, 13, 14, g.len(), g.len() + 1, 0xffffffffu};
        if (len <= g.len()) offs.push_back(g.len() - len);      // ends at the ring's end
        if (len < g.len()) offs.push_back(g.len() - len + 1);  // one past it
        for (uint32_t off : offs) {
          for (bool tag : {false, true}) {
            SCOPED_TRACE(testing::Message() << (type == NRQ_UREQ_QEL_PIO ? "PIO" : "DMA") << " header " << h
                                            << " offset " << off << " length " << len << (tag ? " tagged" : ""));
            nrq_ureq_t r{};
            r.qel.qel_data_offset = htonl(off);
            r.qel.qel_data_length = htons(static_cast<uint16_t>(len));
            for (int i = 0; i < NRQ_UREQ_QEL_HEADER_MAX; i++) r.qel.qel_header[i] = static_cast<uint8_t>(0xa0 + i);
            r.qel.header_length = static_cast<uint8_t>(h);
            r.qel.type = type;
            // The type bytes (frame bytes 12 and 13) where they fall; the
            // ring's bytes put back after the case.
            const uint8_t type_bytes[2] = {static_cast<uint8_t>(tag ? 0x81 : 0x08), 0x00};
            std::vector<std::pair<uint32_t, uint8_t>> saved;
            for (uint32_t b = 12; b < 14; b++) {
              if (b < h) {
                r.qel.qel_header[b] = type_bytes[b - 12];
              } else if (uint64_t{off} + (b - h) < g.len()) {
                saved.emplace_back(off + (b - h), g.data()[off + (b - h)]);
                g.data()[off + (b - h)] = type_bytes[b - 12];
              }
            }
            std::vector<uint8_t> want;
            SendVerdict v = judge(r, g.data(), g.len(), kMtu, &want);
            uint8_t out[1600];
            memset(out, 0xee, sizeof out);
            uint32_t out_len = 77;
            SendVerdict got = decode_send(r.bytes, rings, kMtu, out, &out_len);
            for (auto it = saved.rbegin(); it != saved.rend(); ++it) g.data()[it->first] = it->second;
            ASSERT_EQ(got, v);
            cases++;
            if (v != SendVerdict::ok) {
              ASSERT_EQ(out_len, 0u);
              continue;
            }
            ok++;
            if (tag && want.size() > kMtu + 14) tagged_ok++;
            ASSERT_EQ(out_len, want.size());
            ASSERT_EQ(0, memcmp(out, want.data(), want.size()));
          }
        }
      }
    }
  }
  // The table reaches both sides of every limit.
  EXPECT_GT(ok, cases / 10);
  EXPECT_GT(tagged_ok, 100u);
}

// Random requests against guarded rings (random bytes, and boundary values
// of every field): never a read outside the rings, and the verdict and
// frame the rules give.
TEST(DoorbellTest, RandomRequestsStayInBounds) {
  GuardedRings guarded(1u << 16);
  ASSERT_TRUE(guarded.ok());
  const GuardedRing &pio = guarded.pio, &dma = guarded.dma;
  SendRings rings = guarded.rings();
  std::mt19937_64 rng(11);
  for (uint32_t i = 0; i < pio.len(); i++) pio.data()[i] = static_cast<uint8_t>(rng());
  for (uint32_t i = 0; i < dma.len(); i++) dma.data()[i] = static_cast<uint8_t>(rng());
  int ok = 0;
  for (int i = 0; i < 200000; i++) {
    nrq_ureq_t r;
    for (auto &b : r.bytes) b = static_cast<uint8_t>(rng());
    // Bias towards the interesting corners: plausible types, header
    // lengths, offsets near the rings' edges, lengths near the limits.
    if (i % 2) r.qel.type = static_cast<uint8_t>(13 + (rng() & 1));
    if (i % 4 == 1) r.qel.header_length = static_cast<uint8_t>(rng() % 64);
    uint32_t ring_len = r.qel.type == NRQ_UREQ_QEL_PIO ? pio.len() : dma.len();
    if (i % 8 == 1) r.qel.qel_data_offset = htonl(static_cast<uint32_t>(rng() % 16));
    if (i % 8 == 3) r.qel.qel_data_offset = htonl(ring_len - static_cast<uint32_t>(rng() % 1600));
    if (i % 8 == 5 || i % 8 == 1) r.qel.qel_data_length = htons(static_cast<uint16_t>(rng() % 1600));
    if (i % 16 == 7) r.qel.qel_header[12] = 0x81, r.qel.qel_header[13] = 0x00;
    std::vector<uint8_t> want;
    SendVerdict v = judge(r, r.qel.type == NRQ_UREQ_QEL_PIO ? pio.data() : dma.data(), ring_len, kMtu, &want);
    uint8_t out[1518];
    uint32_t len = 0;
    ASSERT_EQ(decode_send(r.bytes, rings, kMtu, out, &len), v) << "request " << i;
    if (v == SendVerdict::ok) {
      ok++;
      ASSERT_EQ(len, want.size());
      ASSERT_EQ(0, memcmp(out, want.data(), len));
    } else {
      ASSERT_EQ(len, 0u);
    }
  }
  EXPECT_GT(ok, 1000);
}

// Request messages: framing and record sizes decide, whatever the bytes.
TEST(RequestDecoderTest, RandomMessages) {
  std::mt19937_64 rng(5);
  const uint32_t known[] = {QUOR_GET_VERSION, QUOR_RX_FILTER, QUOR_SET_ENDPT_TYPE,
                            KOP_SOFT_REQ_MMAP, QUOR_POST_SOFT_DATA, 0x4242};
  for (int i = 0; i < 200000; i++) {
    size_t len = rng() % 300;
    std::vector<uint8_t> m(len);
    for (auto &b : m) b = static_cast<uint8_t>(rng());
    if (len >= sizeof(kop_soft_msg_t) && i % 2) {
      kop_soft_msg_t h{KOP_SOFT_MAGIC, known[rng() % 6], 0,
                       static_cast<uint32_t>(i % 4 ? len - sizeof h : rng())};
      memcpy(m.data(), &h, sizeof h);
    }
    Decoded d{};
    int err = decode_request(m.data(), m.size(), &d);
    if (err == 0) {
      ASSERT_NE(d.spec, nullptr);
      ASSERT_EQ(d.size + sizeof(kop_soft_msg_t), len);
      ASSERT_GE(d.size, d.spec->in);
      ASSERT_GE(d.size, d.spec->out);
      ASSERT_EQ(d.record, m.data() + sizeof(kop_soft_msg_t));
    } else {
      ASSERT_TRUE(err == EPROTO || err == ENOTTY || err == EFAULT) << err;
    }
  }
  EXPECT_EQ(decode_request(nullptr, 0, nullptr), EPROTO);
}

TEST(FilterTest, MatchTable) {
  uint32_t dut = satest::ip_of("198.18.0.1"), peer = satest::ip_of("198.18.0.2");
  uint32_t bcast = satest::ip_of("198.18.0.255"), mcast = satest::ip_of("239.1.2.3");
  const uint8_t bc_mac[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  const uint8_t mc_mac[6] = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};
  const uint8_t other[6] = {0x02, 9, 9, 9, 9, 9};
  FilterTable t;
  quor_rx_filter_t r{};
  auto add = [&](uint32_t ip, uint16_t port, uint16_t tag, uint8_t kind, uint16_t vlan) {
    r = quor_rx_filter_t{};
    r.ip_addr = ip;
    r.port = port;
    r.tag = tag;
    r.tcp = kind;
    r.vlan = vlan;
    Filter f;
    ASSERT_EQ(filter_from_record(r, &f), 0);
    ASSERT_EQ(t.add(f), 0);
  };
  add(dut, 7000, 1, QUOR_RX_FILTER_UDP, 0);
  add(0xffffffff, 7001, 2, QUOR_RX_FILTER_UDP, 0);
  add(dut, 80, 3, QUOR_RX_FILTER_TCP, 0);
  add(dut, 7000, 4, QUOR_RX_FILTER_UDP, 0xe00c);  // VLAN 12, priority bits set
  add(mcast, 7002, 5, QUOR_RX_FILTER_UDP, 0);
  add(dut, 0, 6, QUOR_RX_FILTER_PROTO253, 0);
  struct Case {
    const char *what;
    std::vector<uint8_t> frame;
    int tag;  // -1: no match
  };
  auto udp = [&](const uint8_t *mac, uint32_t ip, uint16_t port, uint16_t vlan = 0) {
    return satest::udp_frame(mac, kPeer, peer, ip, 1, port, {1, 2, 3}, vlan);
  };
  std::vector<Case> cases = {
      {"unicast", udp(kMac, dut, 7000), 1},
      {"wrong port", udp(kMac, dut, 7003), -1},
      {"wrong address", udp(kMac, peer, 7000), -1},
      {"other MAC", udp(other, dut, 7000), -1},
      {"vlan 12", udp(kMac, dut, 7000, 0x000c), 4},
      {"vlan 13", udp(kMac, dut, 7000, 0x000d), -1},
      {"limited broadcast", udp(bc_mac, 0xffffffff, 7001), 2},
      {"subnet broadcast", udp(bc_mac, bcast, 7001), 2},
      {"multicast", udp(mc_mac, mcast, 7002), 5},
  };
  auto tcp = udp(kMac, dut, 80);
  tcp[23] = 6;
  cases.push_back({"tcp", tcp, 3});
  auto p253 = udp(kMac, dut, 12345);
  p253[23] = 253;
  cases.push_back({"protocol 253, any port", p253, 6});
  auto first_frag = udp(kMac, dut, 7000);
  first_frag[20] = 0x20;  // more fragments
  cases.push_back({"first fragment", first_frag, -1});
  auto later_frag = udp(kMac, dut, 7000);
  later_frag[21] = 0x10;
  cases.push_back({"later fragment", later_frag, -1});
  auto arp = udp(bc_mac, dut, 7000);
  arp[12] = 0x08;
  arp[13] = 0x06;
  cases.push_back({"not IPv4", arp, -1});
  auto runt = udp(kMac, dut, 7000);
  runt.resize(36);
  cases.push_back({"truncated", runt, -1});
  for (const Case &k : cases) {
    FrameInfo fi = parse_frame(k.frame.data(), static_cast<uint32_t>(k.frame.size()), kMac);
    const Filter *m = t.match(fi, bcast);
    EXPECT_EQ(m ? m->tag : -1, k.tag) << k.what;
  }
  // Add and remove by key and tag.
  Filter f;
  r = quor_rx_filter_t{};
  r.ip_addr = dut;
  r.port = 7000;
  r.tag = 1;
  ASSERT_EQ(filter_from_record(r, &f), 0);
  EXPECT_EQ(t.add(f), EEXIST);
  EXPECT_EQ(t.remove(f), 0);
  EXPECT_EQ(t.remove(f), ENOENT);
  r.tcp = 3;
  EXPECT_EQ(filter_from_record(r, &f), EINVAL);
}

// Lookups by key: among an endpoint's filters that match (exact address,
// wildcard, broadcast for the subnet's), the one added first wins; the
// board's index names each endpoint with a matching key once, and forgets
// it with its last filter under the key.
TEST(FilterTest, LookupByKeyAndBoardIndex) {
  uint32_t dut = satest::ip_of("198.18.0.1"), peer = satest::ip_of("198.18.0.2");
  uint32_t bcast = satest::ip_of("198.18.0.255");
  auto filter = [](uint32_t ip, uint16_t port, uint16_t tag) {
    return Filter{ip, port, 0, tag, 17, false};
  };
  FilterTable t;
  ASSERT_EQ(t.add(filter(0, 7000, 1)), 0);      // wildcard first
  ASSERT_EQ(t.add(filter(dut, 7000, 2)), 0);    // exact later
  ASSERT_EQ(t.add(filter(dut, 7000, 3)), 0);    // same key, another tag
  ASSERT_EQ(t.add(filter(0xffffffff, 7001, 4)), 0);
  const uint8_t bc_mac[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  auto frame = [&](const uint8_t *mac, uint32_t ip, uint16_t port) {
    auto f = satest::udp_frame(mac, kPeer, peer, ip, 1, port, {1});
    return parse_frame(f.data(), static_cast<uint32_t>(f.size()), kMac);
  };
  EXPECT_EQ(t.match(frame(kMac, dut, 7000), bcast)->tag, 1);
  ASSERT_EQ(t.remove(filter(0, 7000, 1)), 0);
  EXPECT_EQ(t.match(frame(kMac, dut, 7000), bcast)->tag, 2);
  EXPECT_EQ(t.match(frame(bc_mac, bcast, 7001), bcast)->tag, 4);
  EXPECT_EQ(t.match(frame(bc_mac, bcast, 7001), 0), nullptr);
  EXPECT_EQ(t.size(), 3u);

  SteerIndex idx;
  idx.add(filter(dut, 7000, 2), 5);
  idx.add(filter(dut, 7000, 3), 5);
  idx.add(filter(0, 7000, 9), 2);
  idx.add(filter(dut, 7000, 8), 2);
  std::vector<int> c;
  idx.candidates(frame(kMac, dut, 7000), bcast, c);
  EXPECT_EQ(c, (std::vector<int>{2, 5}));
  idx.remove(filter(dut, 7000, 2), 5);
  c.clear();
  idx.candidates(frame(kMac, dut, 7000), bcast, c);
  EXPECT_EQ(c, (std::vector<int>{2, 5}));  // its other filter still there
  idx.remove(filter(dut, 7000, 3), 5);
  idx.remove(filter(0, 7000, 9), 2);
  c.clear();
  idx.candidates(frame(kMac, dut, 7000), bcast, c);
  EXPECT_EQ(c, (std::vector<int>{2}));
  c.clear();
  idx.candidates(frame(kMac, dut, 7002), bcast, c);
  EXPECT_TRUE(c.empty());
}

// What a receive checksum offload passes: good or absent checksums, and
// what it cannot check whole; everything else is bad.
TEST(FilterTest, ChecksumsChecked) {
  uint32_t dut = satest::ip_of("198.18.0.1"), peer = satest::ip_of("198.18.0.2");
  auto udp = [&](std::vector<uint8_t> payload, uint16_t vlan = 0) {
    auto f = satest::udp_frame(kMac, kPeer, peer, dut, 1000, 2000, payload, vlan);
    size_t ip = vlan ? 18 : 14;
    uint32_t ulen = static_cast<uint32_t>(8 + payload.size());
    uint32_t sum = csum_add(0, f.data() + ip + 12, 8);
    sum = csum_add(sum, f.data() + ip + 20, ulen) + 17 + ulen;
    uint16_t c = csum_fold(sum);
    if (c == 0) c = 0xffff;
    f[ip + 26] = static_cast<uint8_t>(c >> 8);
    f[ip + 27] = static_cast<uint8_t>(c);
    return f;
  };
  struct Case {
    const char *what;
    std::vector<uint8_t> frame;
    bool bad;
  };
  std::vector<Case> cases = {
      {"good", udp({1, 2, 3, 4, 5}), false},
      {"good, odd length, tagged", udp({1, 2, 3}, 0x000c), false},
  };
  auto f = udp({1, 2, 3, 4, 5});
  f[14 + 8] ^= 1;  // TTL: the header checksum no longer holds
  cases.push_back({"bad header checksum", f, true});
  f = udp({1, 2, 3, 4, 5});
  f.back() ^= 0x40;
  cases.push_back({"bad UDP checksum", f, true});
  f[14 + 26] = f[14 + 27] = 0;
  cases.push_back({"no UDP checksum", f, false});
  f = udp({1, 2, 3, 4, 5});
  f.back() ^= 0x40;
  f.resize(f.size() + 10, 0xee);  // Ethernet padding past the datagram
  cases.push_back({"bad UDP checksum before padding", f, true});
  f = udp({1, 2, 3, 4, 5});
  f.back() ^= 0x40;
  f[14 + 24] = 0x10;  // UDP length past the packet: left to the library
  cases.push_back({"UDP length past the packet", f, false});
  for (const Case &k : cases) {
    FrameInfo fi = parse_frame(k.frame.data(), static_cast<uint32_t>(k.frame.size()), kMac);
    EXPECT_TRUE(fi.ipv4) << k.what;
    EXPECT_EQ(fi.csum_bad, k.bad) << k.what;
  }
}

TEST(ImpairTest, SameSeedSameDecisions) {
  auto run = [](uint64_t seed) {
    Impairment im;
    kop_soft_impair_t p{};
    p.drop_ppm = 200000;
    p.dup_ppm = 100000;
    p.reorder_ppm = 100000;
    p.delay_us = 100;
    p.jitter_us = 300;
    p.seed = seed;
    im.configure(p);
    std::vector<uint32_t> order;
    std::vector<std::vector<uint8_t>> out;
    uint64_t now = 1'000'000'000;
    for (uint32_t i = 0; i < 5000; i++) {
      uint8_t f[4];
      memcpy(f, &i, 4);
      out.clear();
      im.offer(f, 4, now, out);
      im.take_due(now, out);
      for (auto &x : out) order.push_back(*reinterpret_cast<uint32_t *>(x.data()));
      now += 50'000;
    }
    out.clear();
    im.take_due(now + 1'000'000'000, out);
    for (auto &x : out) order.push_back(*reinterpret_cast<uint32_t *>(x.data()));
    return std::make_pair(order, im.stats);
  };
  auto [a, sa] = run(99);
  auto [b, sb] = run(99);
  auto [c, sc] = run(100);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(a.size(), 5000 - sa.dropped + sa.duplicated);
  EXPECT_NEAR(static_cast<double>(sa.dropped), 1000.0, 150.0);
  EXPECT_FALSE(std::is_sorted(a.begin(), a.end()));
}

TEST(ClockTest, TicksConvertToRealtime) {
  AdapterClock clock;
  uint64_t t = clock.ticks_now();
  int64_t off = static_cast<int64_t>(clock.host_ns(t) - AdapterClock::realtime_ns());
  EXPECT_LT(std::llabs(off), 2'000'000LL);
  vq_kernel_window_t w{};
  clock.publish(&w);
  clock.publish(&w);
  EXPECT_EQ(w.clksync.seqnum, 4u);
  EXPECT_EQ(w.clksync.nticks.nt_numerator, AdapterClock::kNumerator);
  EXPECT_EQ(w.hz, AdapterClock::kHz);
  // The library's formula on the published window gives the same time.
  const quor_clksync_seq_t &s = w.clksync;
  uint64_t n = ((t - s.nticks.ticks) & s.nticks.ticks_mask) * s.nticks.nt_numerator /
                   s.nticks.nt_denominator + s.nticks.nsecs;
  uint64_t host = n + static_cast<uint64_t>(s.clkp.hostnic_drift_nsecs) +
                  static_cast<uint64_t>((static_cast<int64_t>(n - s.clkp.nsecs_base) *
                                         s.clkp.multiplier) >> 30);
  EXPECT_EQ(host, clock.host_ns(t));
}

// Requests of both kinds posted by another thread into the doorbell ring
// (as the doorbell hook does: the page's counter, the entry free, the type
// byte last) are taken in posting order, each completed once, however far
// the poster runs ahead.
TEST(EndpointTest, DoorbellsTakenInPostingOrder) {
  Endpoint ep(0);
  ep.claim(nullptr);
  AdapterClock clock;
  ASSERT_EQ(ep.enable(32, clock, 1500), 0);
  uint8_t *z = ep.region(kZreq).map;
  uint8_t *pio = ep.region(kSram).map;
  constexpr uint32_t kCount = 200000;
  std::thread poster([&] {
    for (uint32_t i = 0; i < kCount; i++) {
      int type = (i * 2654435761u >> 7) % 3 == 0 ? NRQ_UREQ_QEL_DMA : NRQ_UREQ_QEL_PIO;
      uint32_t n = __atomic_fetch_add(reinterpret_cast<uint32_t *>(z + KOP_SOFT_POST_OFFSET), 1u, __ATOMIC_RELAXED);
      volatile uint8_t *slot = z + KOP_SOFT_RING_OFFSET + (n % KOP_SOFT_RING_ENTRIES) * 64;
      while (__atomic_load_n(slot + 63, __ATOMIC_ACQUIRE) != 0) {
      }
      nrq_ureq_t r{};
      r.qel.qel_data_offset = htonl(0);
      r.qel.qel_data_length = 0;
      memcpy(r.qel.qel_header, &i, 4);  // the posting number, in the header
      r.qel.header_length = 14;
      r.qel.type = static_cast<uint8_t>(type);
      for (int b = 0; b < 63; b++) slot[b] = r.bytes[b];
      __atomic_store_n(slot + 63, r.qel.type, __ATOMIC_RELEASE);
    }
  });
  (void)pio;
  uint32_t next = 0;
  int64_t first_bad = -1;
  while (next < kCount) {  // (drains everything even after a failure: the poster waits on us)
    ep.poll_doorbells(1500, [&](const uint8_t *f, uint32_t) {
      uint32_t seq;
      memcpy(&seq, f, 4);
      if (seq != next && first_bad < 0) first_bad = next;
      next++;
      return true;
    });
  }
  poster.join();
  EXPECT_EQ(first_bad, -1) << "request taken out of posting order at position " << first_bad;
  EXPECT_EQ(ep.stats.completions, kCount);
  const volatile uint16_t *cc = reinterpret_cast<const volatile uint16_t *>(ep.region(kCompcnt).map);
  EXPECT_EQ(__builtin_bswap16(cc[0]), static_cast<uint16_t>(kCount));
}
