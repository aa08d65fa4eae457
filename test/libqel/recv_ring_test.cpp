// The receive ring on an in-memory endpoint: the test writes batches into
// the ring in the adapter's format (a frame's length counts its bytes, no
// check sequence) and reads them back through the library's receive calls,
// including batches and frames that no adapter should ever write.
#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "mem_endpoint.h"

namespace {

using qeltest::MemEndpoint;

// Tests the receive path, the reuse of tags, library start-up and the adapter clock without
// hardware. In the ring tests udp_frame builds the bytes, batch or raw_header puts them at the
// write position pos, and recv reads them back through qel_recvfrom. Writer and reader share only
// the ring, so pos must move exactly as far as the library will, and a test must read batches
// before the writer comes round to them again. The constant below is the number of check sequence
// bytes added to a frame's length.
constexpr uint32_t kFcs = 0;

// A UDP frame; `vhl` above 0x45 adds that many option words (NOPs),
// `total` overrides the IPv4 total length.
std::vector<uint8_t> udp_frame(const std::string &payload, uint32_t dst_ip,
                               uint16_t dport, int udp_len = -1,
                               uint8_t vhl = 0x45, size_t pad_to = 60,
                               int total = -1) {
  // A header length below the legal 20 bytes still gets 20 bytes of room: 0x44 claims 16, yet the
  // frame is laid out with 20. 0x47 gives 28 bytes and 0x4f the maximum of 60.
  size_t ihl = (vhl & 0x0f) * 4u < 20 ? 20 : (vhl & 0x0f) * 4u;
  std::vector<uint8_t> f(14 + ihl + 8);
  uint8_t *e = f.data();
  // The length is given explicitly because the string holds zero bytes. The destination is the MAC
  // of MemEndpoint, and the last two bytes are the IPv4 type.
  memcpy(e, "\x02\x51\x53\x00\x00\x01\x02\x00\x00\x00\x00\x02\x08\x00", 14);
  uint8_t *ip = e + 14;
  ip[0] = vhl;
  memset(ip + 20, 1, ihl - 20);
  // dst_ip is already in network order, while the ports and lengths are passed in host order and
  // swapped here. A negative override means the true length, so "hello" gives a total of 33 and a
  // UDP length of 13.
  uint16_t tot = htons(uint16_t(total >= 0 ? total : int(ihl + 8 + payload.size())));
  memcpy(ip + 2, &tot, 2);
  ip[8] = 64;
  ip[9] = 17;
  uint32_t src = inet_addr("198.18.0.2");
  memcpy(ip + 12, &src, 4);
  memcpy(ip + 16, &dst_ip, 4);
  uint8_t *udp = ip + ihl;
  uint16_t sp = htons(5555), dp = htons(dport);
  uint16_t ul = htons(uint16_t(udp_len < 0 ? 8 + payload.size() : udp_len));
  memcpy(udp, &sp, 2);
  memcpy(udp + 2, &dp, 2);
  memcpy(udp + 4, &ul, 2);
  // The insert may move the buffer, so e, ip and udp must not be used from here on.
  f.insert(f.end(), payload.begin(), payload.end());
  // Zeros fill a short frame up to 60 bytes, the Ethernet minimum without its check sequence. With
  // pad_to 0 the frame ends right after its payload, which the tests for lengths past the frame
  // need.
  if (f.size() < pad_to)
    f.resize(pad_to, 0);
  return f;
}

struct Pkt {
  std::vector<uint8_t> frame;
  uint16_t tag;
  // Changes only the length written in the batch header and the room reserved for the frame; the
  // frame's bytes are still copied in full.
  int length = -1;  // override of the length field
};

// googletest builds a new fixture for each test, so the ring, the counters and pos start fresh
// every time. The ring is only 4096 bytes, which brings its end within reach of a few dozen small
// batches.
class RecvRing : public ::testing::Test {
 protected:
  MemEndpoint ep{4096};
  uint32_t pos = 0;  // adapter's write position
  qel__channel ch{};
  qel__tag_entry *entry = nullptr;
  const uint32_t local = inet_addr("198.18.0.1");

  void SetUp() override {
    qel__api_version = 4;
    ch.ch_qep = ep.qep;
    ch.ch_mif = &ep.mif;
    ch.ch_ucontext = &ch;
    ASSERT_EQ(0, qel__get_tag_entry(ep.qep, local, htons(7000), 0, &entry));
    entry->tage_channel = &ch;
  }

  uint8_t *ring() { return ep.qep->qep_map.map_recvq; }
  // Copies byte by byte with the offset taken modulo the ring size, so callers may pass offsets
  // that run past the end.
  void put(uint32_t off, const void *src, size_t n) {
    for (size_t i = 0; i < n; i++)
      ring()[(off + i) % ep.ring_size] = static_cast<const uint8_t *>(src)[i];
  }

  // Writes a batch at the adapter position as the adapter does.
  void batch(const std::vector<Pkt> &pkts, uint64_t ticks = 0) {
    // Each frame takes its length plus 12 bytes, rounded up to 16, after a 32-byte header; the sum
    // is rounded up to whole 64-byte cells. One 60-byte frame takes 80 bytes, so 112 in all and a
    // batch of 128.
    uint32_t slot = 32, blen;
    for (auto &p : pkts)
      slot += ((p.length >= 0 ? p.length : p.frame.size() + kFcs) + 27) & ~15u;
    blen = (slot + 63) & ~63u;
    // Clears old contents as well as the 0xff free marks at the end of each cell, so that the
    // cells no longer look free.
    for (uint32_t i = 0; i < blen; i++)
      ring()[(pos + i) % ep.ring_size] = 0;
    uint8_t hdr[32] = {};
    uint32_t hi = htonl(uint32_t(ticks >> 32)), lo = htonl(uint32_t(ticks));
    memcpy(hdr, &hi, 4);
    memcpy(hdr + 4, &lo, 4);
    uint32_t s = pos + 32;
    // Length and tag pairs start at byte 8 and the batch length sits at byte 28, so a batch has
    // room for at most five frames. Each frame's bytes begin 8 bytes into its slot.
    for (size_t i = 0; i < pkts.size(); i++) {
      uint16_t len = uint16_t(pkts[i].length >= 0 ? pkts[i].length
                                                  : pkts[i].frame.size() + kFcs);
      uint16_t l = htons(len), t = htons(pkts[i].tag);
      memcpy(hdr + 8 + 4 * i, &l, 2);
      memcpy(hdr + 10 + 4 * i, &t, 2);
      put(s + 8, pkts[i].frame.data(), pkts[i].frame.size());
      s += (len + 27) & ~15u;
    }
    uint16_t bl = htons(uint16_t(blen));
    memcpy(hdr + 28, &bl, 2);
    hdr[31] = 32;
    // The frame count at byte 30 is what announces the batch, so it is left out here and stored
    // last, once everything it covers is in place.
    put(pos, hdr, 30);
    put(pos + 31, hdr + 31, 1);
    ring()[(pos + 30) % ep.ring_size] = uint8_t(pkts.size());
    pos = (pos + blen) % ep.ring_size;
  }

  // Raw batch header written verbatim (garbage tests).
  void raw_header(uint8_t cnt, uint16_t blen, uint8_t first = 32,
                  uint16_t len0 = 64) {
    uint8_t hdr[32] = {};
    uint16_t l = htons(len0), bl = htons(blen);
    memcpy(hdr + 8, &l, 2);
    memcpy(hdr + 28, &bl, 2);
    hdr[30] = cnt;
    hdr[31] = first;
    put(pos, hdr, 32);
    // Removes the free mark, so the cell looks written. The position then moves on by one cell
    // whatever blen claims, because the tests expect the library to skip just that cell and find
    // the next batch there.
    ring()[(pos + 63) % ep.ring_size] = 0;
    pos = (pos + 64) % ep.ring_size;
  }

  int recv(std::string *out, qel_recv_info *info,
           qel_recvmode mode = QEL_RECV_NONBLOCK, size_t cap = 2048) {
    std::vector<char> buf(cap);
    int rc = qel_recvfrom(ep.qep, mode, buf.data(), cap, info);
    // msg_len is the full datagram length and may exceed the buffer, so the copy is cut at cap. On
    // an error out keeps its old value.
    if (rc == 0)
      out->assign(buf.data(), std::min<size_t>(cap, info->msg_len));
    return rc;
  }

  uint16_t tag() const { return entry->tage_nrq_tag; }
};

TEST_F(RecvRing, DeliversDatagramWithAddressesAndGivesCellsBack) {
  batch({{udp_frame("hello", local, 7000), tag()}});
  std::string got;
  qel_recv_info info{};
  ASSERT_EQ(0, recv(&got, &info));
  EXPECT_EQ("hello", got);
  EXPECT_EQ(&ch, info.chan);
  EXPECT_EQ(&ch, info.chan_context);
  EXPECT_EQ(inet_addr("198.18.0.2"), info.sin_from.sin_addr.s_addr);
  EXPECT_EQ(htons(5555), info.sin_from.sin_port);
  EXPECT_EQ(local, info.sin_to.sin_addr.s_addr);
  EXPECT_EQ(htons(7000), info.sin_to.sin_port);
  // The batch covered two cells from offset 0. Once it is read, its count is zero and the first
  // cell carries the free mark again.
  EXPECT_EQ(0, ring()[30]);
  EXPECT_EQ(0xff, ring()[63]);
  EXPECT_EQ(1u, ep.qep->qep_flow->rx_flow.flow_desc);
  EXPECT_EQ(EAGAIN, recv(&got, &info));
}

// Every case pairs one bad frame with the counter it must raise. A good frame always follows,
// which shows that the reader carries on past the bad one.
TEST_F(RecvRing, BadFramesAreDroppedCountedAndNeverDelivered) {
  struct Case {
    const char *name;
    Pkt pkt;
    uint64_t qel__epstats::*counter;
  };
  // Several cases differ from a good frame by a single limit. "ab" with a UDP length of 26 ends at
  // 14 + 20 + 26 = 60, exactly the padded frame's end, so only the total length of 30 can expose
  // it. A total length of 32 leaves 12 bytes after the IP header, too few for a UDP length of 16.
  std::vector<Case> cases = {
      {"udp length below 8", {udp_frame("abcdef", local, 7000, 7), tag()},
       &qel__epstats::dropped_badlength},
      {"udp length past the frame",
       {udp_frame("abcdef", local, 7000, 8 + 6 + 20, 0x45, 0), tag()},
       &qel__epstats::dropped_badlength},
      {"udp length one past the frame",
       {udp_frame("abcdef", local, 7000, 8 + 7, 0x45, 0), tag()},
       &qel__epstats::dropped_badlength},
      {"udp length past the total length, padding after it",
       {udp_frame("ab", local, 7000, 26, 0x45, 60), tag()},
       &qel__epstats::dropped_badlength},
      {"udp length past a total length of 32",
       {udp_frame("abcdefgh", local, 7000, 16, 0x45, 60, 32), tag()},
       &qel__epstats::dropped_badlength},
      {"total length below the header",
       {udp_frame("abcdef", local, 7000, -1, 0x45, 60, 20), tag()},
       &qel__epstats::dropped_badlength},
      {"total length past the frame",
       {udp_frame("abcdef", local, 7000, -1, 0x45, 0, 60), tag()},
       &qel__epstats::dropped_badlength},
      {"header length below 20",
       {udp_frame("abcdef", local, 7000, -1, 0x44), tag()},
       &qel__epstats::dropped_badproto},
      {"not version 4", {udp_frame("abcdef", local, 7000, -1, 0x65), tag()},
       &qel__epstats::dropped_badproto},
      {"truncated frame", {udp_frame("", local, 7000, -1, 0x45, 0), tag(), 30},
       &qel__epstats::dropped_runts},
      {"tag beyond every chunk", {udp_frame("x", local, 7000), 3000},
       &qel__epstats::dropped_nosock},
      {"free tag", {udp_frame("x", local, 7000), uint16_t(tag() + 1)},
       &qel__epstats::dropped_nosock},
      {"wrong port", {udp_frame("x", local, 7001), tag()},
       &qel__epstats::dropped_badfilter},
      {"wrong address", {udp_frame("x", inet_addr("198.18.0.9"), 7000), tag()},
       &qel__epstats::dropped_badfilter},
  };
  // Ahead of a good frame in its batch, and alone in a batch of its own (a
  // round trip's, which takes a shorter path).
  for (bool alone : {false, true}) {
    for (auto &c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(alone ? "alone" : "ahead of a good one");
      // Cases share counters and the fixture, so only the increase counts, not the absolute value.
      uint64_t before = ep.qep->qep_stats.*c.counter;
      if (alone) {
        // Both batches are in the ring before the first read, so a single receive has to drop the
        // whole first batch and go on to the second.
        batch({c.pkt});
        batch({{udp_frame("good", local, 7000), tag()}});
      } else {
        batch({c.pkt, {udp_frame("good", local, 7000), tag()}});
      }
      std::string got;
      qel_recv_info info{};
      ASSERT_EQ(0, recv(&got, &info));
      EXPECT_EQ("good", got);
      EXPECT_EQ(before + 1, ep.qep->qep_stats.*c.counter);
      EXPECT_EQ(EAGAIN, recv(&got, &info));
    }
  }
}

// What the lengths allow and no more: padding after a short datagram, a UDP
// length shorter than its packet, IPv4 options before the UDP header (up to
// the longest header), through a VLAN tag too.
TEST_F(RecvRing, DatagramIsWhatItsLengthsSay) {
  struct Case {
    const char *name;
    std::vector<uint8_t> frame;
    std::string want;
  };
  // The VLAN tag goes between the MAC addresses and the IPv4 type, which moves everything behind
  // it by 4 bytes. With 0x47 there are also 8 bytes of options, so the UDP header starts at 14 + 4
  // + 28 = 46.
  auto tagged = udp_frame("tagged", local, 7000, -1, 0x47);
  uint8_t tag_bytes[4] = {0x81, 0x00, 0x00, 0x0c};
  tagged.insert(tagged.begin() + 12, tag_bytes, tag_bytes + 4);
  const Case cases[] = {
      {"padded", udp_frame("ab", local, 7000, -1, 0x45, 60), "ab"},
      {"udp length inside the packet",
       udp_frame("abcdefgh", local, 7000, 12, 0x45, 60), "abcd"},
      {"one option word", udp_frame("opt", local, 7000, -1, 0x46), "opt"},
      {"longest header", udp_frame("long", local, 7000, -1, 0x4f, 0), "long"},
      {"options behind a tag", tagged, "tagged"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    batch({{c.frame, tag()}});
    std::string got;
    qel_recv_info info{};
    ASSERT_EQ(0, recv(&got, &info));
    EXPECT_EQ(c.want, got);
    EXPECT_EQ(c.want.size(), info.msg_len);
    EXPECT_EQ(htons(7000), info.sin_to.sin_port);
  }
}

TEST_F(RecvRing, GarbageBatchHeadersAreSkippedWithoutReadingOutsideTheRing) {
  struct Garbage {
    uint8_t cnt;
    uint16_t blen;
    uint8_t first;
    uint16_t len0;
  };
  // A length of 20 takes 32 bytes and just fits behind the header of a 64-byte batch, so in the
  // cases that use it another field is at fault: too many frames, a batch length that is zero, not
  // a multiple of 64 or larger than the ring, or a first offset of 0. The other two fail on the
  // frame length; 64 already needs 80 bytes.
  for (Garbage g : {Garbage{6, 64, 32, 20}, Garbage{255, 64, 32, 20},
                    Garbage{1, 0, 32, 20}, Garbage{1, 100, 32, 20},
                    Garbage{1, 8192, 32, 20}, Garbage{1, 64, 32, 60000},
                    Garbage{1, 64, 0, 20}, Garbage{5, 64, 32, 64}}) {
    SCOPED_TRACE(testing::Message() << int(g.cnt) << " " << g.blen);
    uint64_t before = ep.qep->qep_stats.dropped_oo_events;
    raw_header(g.cnt, g.blen, g.first, g.len0);
    batch({{udp_frame("after", local, 7000), tag()}});
    std::string got;
    qel_recv_info info{};
    ASSERT_EQ(0, recv(&got, &info));
    EXPECT_EQ("after", got);
    EXPECT_EQ(before + 1, ep.qep->qep_stats.dropped_oo_events);
  }
}

TEST_F(RecvRing, DatagramWrappingAtTheRingEndIsCopiedWhole) {
  // The repeating alphabet makes a misplaced or swapped piece show up in the comparison.
  std::string payload(300, 'x');
  for (size_t i = 0; i < payload.size(); i++)
    payload[i] = char('a' + i % 26);
  // Advance to the last 256 bytes of the ring with filler batches.
  while (pos != ep.ring_size - 256) {
    // Each filler takes 128 bytes, so 30 of them reach 3840. Reading each one at once keeps the
    // ring from filling.
    batch({{udp_frame("f", local, 7000), tag()}});
    std::string got;
    qel_recv_info info{};
    ASSERT_EQ(0, recv(&got, &info));
  }
  // The 342-byte frame starts at 3840 + 40 = 3880 and its payload at 3922, so 174 payload bytes
  // lie before the ring's end and 126 at its start.
  batch({{udp_frame(payload, local, 7000), tag()}});
  std::string got;
  qel_recv_info info{};
  ASSERT_EQ(0, recv(&got, &info));
  EXPECT_EQ(payload, got);
}

TEST_F(RecvRing, ShortBufferAndPeekModes) {
  batch({{udp_frame("0123456789", local, 7000), tag()}});
  std::string got;
  qel_recv_info info{};
  // Peeking must not consume: the same datagram answers three peeks in a row and is still there
  // for the real receive.
  ASSERT_EQ(0, recv(&got, &info, QEL_RECV_PEEK));
  EXPECT_EQ(10u, info.msg_len);
  ASSERT_EQ(0, recv(&got, &info, QEL_RECV_PEEK));
  ASSERT_EQ(0, recv(&got, &info, QEL_RECV_PEEK_MSG));
  EXPECT_EQ("0123456789", got);
  // A receive into 4 bytes succeeds and still reports the full 10. The other six bytes are gone,
  // as the EAGAIN after it shows.
  ASSERT_EQ(0, recv(&got, &info, QEL_RECV_NONBLOCK, 4));
  EXPECT_EQ("0123", got);
  EXPECT_EQ(10u, info.msg_len);
  EXPECT_EQ(EAGAIN, recv(&got, &info));
}

TEST_F(RecvRing, RawModeHandsOutWholeFramesOfAnyType) {
  ep.qep->qep_recvq_filter_mode = QEL_RECV_FILTER_RAW;
  // 42 bytes of filler with the ARP type at offset 12; in raw mode neither the type nor the tag
  // decides delivery, and no channel is reported.
  std::vector<uint8_t> arp(42, 0xab);
  arp[12] = 0x08;
  arp[13] = 0x06;
  batch({{arp, 0}, {udp_frame("u", local, 7000), 0}});
  std::vector<char> buf(2048);
  qel_recv_info info{};
  ASSERT_EQ(0, qel_recvfrom(ep.qep, QEL_RECV_NONBLOCK, buf.data(), buf.size(), &info));
  EXPECT_EQ(nullptr, info.chan);
  ASSERT_GE(info.msg_len, 42u);
  EXPECT_EQ(0, memcmp(buf.data(), arp.data(), 42));
  ASSERT_EQ(0, qel_recvfrom(ep.qep, QEL_RECV_NONBLOCK, buf.data(), buf.size(), &info));
  EXPECT_EQ(htons(7000), info.sin_to.sin_port);
  // The buffer starts at the Ethernet header rather than the payload, so byte 12 is the first byte
  // of the type.
  EXPECT_EQ(0x08, uint8_t(buf[12]));
}

TEST_F(RecvRing, BatchTimeIsSpreadOverItsFramesWithoutGoingBack) {
  // The endpoint's own copy of the tick parameters is all zero from calloc, so the conversion
  // reads these live ones. With a ratio of 1 and a base of 1000000, 5000 ticks become 1005000 ns.
  auto *kw = reinterpret_cast<vq_kernel_window_t *>(ep.qep->qep_map.map_kwindow);
  kw->clksync.nticks.nt_numerator = 1;
  kw->clksync.nticks.nt_denominator = 1;
  kw->clksync.nticks.nsecs = 1000000;
  ep.qep->qep_timestamping_enabled = 1;
  batch({{udp_frame("a", local, 7000), tag()},
         {udp_frame("bb", local, 7000), tag()},
         {udp_frame("ccc", local, 7000), tag()}},
        5000);
  std::vector<uint64_t> ts;
  std::string got;
  qel_recv_info info{};
  while (recv(&got, &info) == 0)
    ts.push_back(info.timestamp);
  ASSERT_EQ(3u, ts.size());
  EXPECT_EQ(1005000u - 4, ts[2]);
  EXPECT_LE(ts[0], ts[1]);
  EXPECT_LE(ts[1], ts[2]);
  // 10 ticks convert to about 1000010 ns, well before the last frame's 1004996, so the earlier
  // time is held at the value already reported.
  batch({{udp_frame("d", local, 7000), tag()}}, 10);  // batch time earlier
  ASSERT_EQ(0, recv(&got, &info));
  EXPECT_EQ(ts[2], info.timestamp);
}

// A released tag is not handed out while frames for it wait; those frames
// are dropped, and only then does the tag serve a new channel, which gets
// the new frames and none of the old.
TEST_F(RecvRing, ReleasedTagIsReusedOnlyAfterItsWaitingFramesAreDropped) {
  batch({{udp_frame("old1", local, 7000), tag()}});
  batch({{udp_frame("old2", local, 7000), tag()}});
  // Saved now, because the entry is about to be released and the test later checks that this same
  // number comes back.
  uint16_t old_tag = tag();
  // With no channel on the entry, the two waiting frames count as having no socket.
  entry->tage_channel = nullptr;
  qel__delay_put_tag_entry(ep.qep, entry);
  qel__tag_entry *meanwhile = nullptr;
  ASSERT_EQ(0, qel__get_tag_entry(ep.qep, local, htons(7001), 0, &meanwhile));
  EXPECT_NE(old_tag, meanwhile->tage_nrq_tag) << "reused while its frames wait";
  std::string got;
  qel_recv_info info{};
  EXPECT_EQ(EAGAIN, recv(&got, &info));
  EXPECT_EQ(2u, ep.qep->qep_stats.dropped_nosock);
  // The release waits for as many delivered frames as were waiting (the
  // count moves with delivered frames): traffic of another channel.
  qel__channel other{};
  other.ch_qep = ep.qep;
  other.ch_mif = &ep.mif;
  meanwhile->tage_channel = &other;
  // Two frames were waiting at the release, so three delivered ones are more than enough to let
  // the tag go.
  for (int i = 0; i < 3; i++) {
    batch({{udp_frame("other", local, 7001), meanwhile->tage_nrq_tag}});
    ASSERT_EQ(0, recv(&got, &info));
    ASSERT_EQ(&other, info.chan);
  }
  qel__tag_entry *reused = nullptr;
  ASSERT_EQ(0, qel__get_tag_entry(ep.qep, local, htons(7000), 0, &reused));
  ASSERT_EQ(old_tag, reused->tage_nrq_tag) << "the released tag was not reused";
  qel__channel ch2{};
  ch2.ch_qep = ep.qep;
  ch2.ch_mif = &ep.mif;
  ch2.ch_ucontext = &ch2;
  reused->tage_channel = &ch2;
  batch({{udp_frame("new", local, 7000), old_tag}});
  ASSERT_EQ(0, recv(&got, &info));
  EXPECT_EQ("new", got);
  EXPECT_EQ(&ch2, info.chan);
}

TEST_F(RecvRing, SignalDuringABlockingReceiveEndsItWithEintr) {
  // The endpoint descriptor: a pipe that never becomes readable.
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  ep.qep->qep_handle = fds[0];
  struct sigaction sa {}, old {};
  // An empty handler is needed: by default SIGUSR1 would end the process, and an ignored signal
  // would not interrupt poll.
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // poll is never restarted anyway; say so
  ASSERT_EQ(0, sigaction(SIGUSR1, &sa, &old));
  std::atomic<int> rc{-1};
  std::atomic<bool> done{false};
  // rc is stored before done, so once the main thread sees done the result is there to read.
  std::thread t([&] {
    std::string got;
    qel_recv_info info{};
    rc = recv(&got, &info, QEL_RECV_BLOCK);
    done = true;
  });
  // A signal that lands before the thread sleeps in poll interrupts nothing,
  // so keep signalling until the receive returns.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    pthread_kill(t.native_handle(), SIGUSR1);
    // poll skips a negative descriptor, so this is just a 20 ms pause between signals. The thread
    // is not joined until after the loop, which keeps its handle valid for pthread_kill.
    pollfd none{-1, 0, 0};
    poll(&none, 1, 20);
  }
  // Taken before the shutdown below, which would also make the receive return and so hide a
  // failure.
  bool ended = done;
  if (!ended)  // unblock the receiver so that the test fails, not hangs
    qel_shutdown(ep.qep, 0);
  t.join();
  sigaction(SIGUSR1, &old, nullptr);
  close(fds[0]);
  close(fds[1]);
  // The handle is reset and the thread joined before the first assertion that can leave the test;
  // destroying a joinable std::thread would terminate the program.
  ep.qep->qep_handle = -1;
  ASSERT_TRUE(ended) << "blocking receive did not end after signals";
  EXPECT_EQ(EINTR, rc.load());
  // An interrupted receive must also give up its hold on the endpoint.
  EXPECT_EQ(0u, ep.qep->qep_inuse);
}

TEST(LibraryInit, LaterCallsCheckTheVersionAndOnlySwitchLinesOn) {
  qel__api_version = 4;  // initialised already
  __qel_verbose = __qel_debug = 0;
  // Being set is enough for the verbose flag, even with an empty value.
  setenv("QEL_IP_VERBOSE", "", 1);
  setenv("QEL_DEBUG", "1", 1);
  EXPECT_EQ(0, qel_init(4));
  EXPECT_EQ(1, __qel_verbose);
  EXPECT_EQ(1, __qel_debug);
  unsetenv("QEL_IP_VERBOSE");
  unsetenv("QEL_DEBUG");
  testing::internal::CaptureStdout();
  EXPECT_EQ(EINVAL, qel_init(3));
  EXPECT_EQ("QEL API Version mismatch\n", testing::internal::GetCapturedStdout());
  EXPECT_EQ(1, __qel_verbose) << "an unset variable switches nothing off";
  EXPECT_EQ(1, __qel_debug);
  // These flags are global to the process, so they are cleared for the tests that follow.
  __qel_verbose = __qel_debug = 0;
}

TEST(LibraryInit, BannerIsSilencedByAnyNonEmptyValueThatReadsAsZero) {
  qel__init_ext = 1;
  struct Case {
    const char *value;  // nullptr: unset
    bool printed;
  };
  // Unset and empty both count as no choice and print. Otherwise the value is read as a number and
  // zero silences the banner, which includes "off" because it has no digits.
  for (Case c : {Case{nullptr, true}, Case{"", true}, Case{"1", true},
                 Case{"0", false}, Case{"0x0", false}, Case{"off", false}}) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value)
      setenv("QEL_BANNER", c.value, 1);
    else
      unsetenv("QEL_BANNER");
    // A fresh flag for each case lets the banner print again; the second call with the same flag
    // must add no line.
    int done = 0;
    testing::internal::CaptureStderr();
    qel__banner(&done);
    qel__banner(&done);  // once per flag
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.printed ? 1 : 0, std::count(err.begin(), err.end(), '\n'));
    if (c.printed) {
      EXPECT_NE(std::string::npos, err.find("QEL"));
    }
  }
  unsetenv("QEL_BANNER");
  qel__init_ext = 0;
}

TEST(AdapterClock, TicksConvertThroughTheCopiedWindowAndTheDrift) {
  MemEndpoint ep;
  auto *kw = reinterpret_cast<vq_kernel_window_t *>(ep.qep->qep_map.map_kwindow);
  quor_clksync_nticks_t nt{1000, 0xffffffffffffull, 5000000, 3, 2};
  ep.qep->qep_nticks = nt;
  kw->clksync.clkp.nsecs_base = 5000000;
  kw->clksync.clkp.hostnic_drift_nsecs = -100;
  // The multiplier is a fraction of 2^30. The time is 3000 ns past nsecs_base, so one half adds
  // 1500 on top of the fixed drift of -100, and -(1 << 30) below takes away the full 3000.
  kw->clksync.clkp.multiplier = 1 << 29;  // one half
  // n = (3000 - 1000) * 3 / 2 + 5000000 = 5003000
  EXPECT_EQ(5003000u - 100 + 1500, qel__ticks_to_nsecs(ep.qep, 3000));
  kw->clksync.clkp.multiplier = -(1 << 30);
  EXPECT_EQ(5003000u - 100 - 3000, qel__ticks_to_nsecs(ep.qep, 3000));
  // A zero mask in the copy reads the live parameters instead.
  ep.qep->qep_nticks.ticks_mask = 0;
  // 100 ticks at a ratio of 1 plus 7 give 107. The drift values set above are still in the window,
  // but this path leaves them out.
  kw->clksync.nticks = quor_clksync_nticks_t{0, 0, 7, 1, 1};
  EXPECT_EQ(107u, qel__ticks_to_nsecs(ep.qep, 100));
}

}  // namespace
