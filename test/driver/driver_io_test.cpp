// Frames through the interface driver over the fake adapters, and the
// socket waits: what a sent frame looks like on the endpoint (checksums,
// headers handed inline, VLAN tags, fragments, IP options, ICMP), which
// frames never leave, errors a send reports, what a received frame becomes
// (VLAN demultiplexing, drops, timestamps, the progress bound, delivery in
// ring order, a stalled delivery taken over, ports left to application
// threads), and waits that time out, wake on data, end on a signal, and
// sleep in blocking mode.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "bsd/netinet/hstk_hooks.h"
#include "bsd/netinet/if_ether.h"
#include "bsd/netinet/in_var.h"
#include "bsd/sys/kernel.h"
#include "bsd/sys/mbuf.h"
#include "drv_support.h"
#include "shim_if/hstk_shim_context.h"

using namespace drv;
using namespace pkt;
using bsd::htons;

namespace {

const uint32_t kPeerA = ip4("198.18.0.2");
const uint32_t kPeerV = ip4("198.18.100.2");

// A UDP frame from a peer to dst:dport, VLAN-tagged when vlan >= 0.
Bytes udp_to(uint32_t src, uint32_t dst, uint16_t dport, const Bytes &data, int vlan = -1) {
  Eth e;
  e.vlan_tci = vlan;
  Ip i;
  i.src = src;
  i.dst = dst;
  Udp u;
  u.sport = 5000;
  u.dport = dport;
  return eth(e, ip(i, udp(u, src, dst, data)));
}

std::vector<fake::Sent> sent(int board) {
  fake::Endpoint *ep = fake::adapter().open_ep(board);
  if (!ep) return {};
  std::lock_guard<std::mutex> g(fake::adapter().mu);
  return ep->sent;
}

size_t ring_size(int board) {
  fake::Endpoint *ep = fake::adapter().open_ep(board);
  std::lock_guard<std::mutex> g(fake::adapter().mu);
  return ep->ring.size();
}

// The UDP checksum of a datagram put back together from its fragments
// verifies.
::testing::AssertionResult reassembled_udp_ok(const std::vector<fake::Sent> &frags) {
  Bytes dgram;
  uint32_t src = 0, dst = 0;
  for (const fake::Sent &s : frags) {
    Frame f = parse(s.frame);
    if (!f.has_ip) return ::testing::AssertionFailure() << "not IPv4";
    size_t off = (bsd::ntohs(f.iph.ip_off) & 0x1fff) * 8u;
    if (dgram.size() < off + f.ip_payload.size()) dgram.resize(off + f.ip_payload.size());
    std::copy(f.ip_payload.begin(), f.ip_payload.end(), dgram.begin() + static_cast<long>(off));
    src = f.iph.ip_src.s_addr;
    dst = f.iph.ip_dst.s_addr;
  }
  Bytes pseudo(12 + dgram.size());
  std::memcpy(&pseudo[0], &src, 4);
  std::memcpy(&pseudo[4], &dst, 4);
  pseudo[9] = 17;
  pseudo[10] = static_cast<uint8_t>(dgram.size() >> 8);
  pseudo[11] = static_cast<uint8_t>(dgram.size());
  std::memcpy(&pseudo[12], dgram.data(), dgram.size());
  uint16_t c = cksum(pseudo.data(), pseudo.size());
  if (c != 0) return ::testing::AssertionFailure() << "UDP checksum off by " << c;
  return ::testing::AssertionSuccess();
}

// A thread blocked in a receive on s, whose result is kept.
struct Receiver {
  explicit Receiver(Sock &s) : th([this, &s] {
    msg = s.recv(65536, 0);
    done = true;
  }) {}
  ~Receiver() {
    if (th.joinable()) th.join();
  }
  bool wait_done(int seconds) {
    return wait_until([this] { return done.load(); }, seconds);
  }
  static bool wait_until(const std::function<bool()> &pred, int seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::yield();
    }
    return true;
  }
  // True once the receiving thread sleeps in the kernel (blocking mode).
  bool wait_blocked(Sock &s, int seconds = 10) {
    bsd::inpcb_if &inf = inp_of(s)->inp_if;
    return wait_until([&] { return __atomic_load_n(&inf.inpif_blockers, __ATOMIC_ACQUIRE) == 1; }, seconds);
  }
  Msg msg;
  std::atomic<bool> done{false};
  std::thread th;
};

// A delivery that stands still, as a preempted thread's does: the
// socket's receive buffer is held, and a thread takes the port's next
// frame and stops in its delivery until release(). `taken`: the frame left
// the ring, leaving `ring_left` there.
struct StalledDelivery {
  StalledDelivery(Sock &s, bsd::dev *d, size_t ring_left) : so(s.so()) {
    SOCKBUF_LOCK(&so->so_rcv);
    th = std::thread([this, d] {
      bsd::hstk_recv_try(d, nullptr);
      done = true;
    });
    taken = Receiver::wait_until([ring_left] { return ring_size(0) == ring_left; }, 10);
  }
  ~StalledDelivery() { release(); }
  void release() {
    if (held) SOCKBUF_UNLOCK(&so->so_rcv);
    held = false;
    if (th.joinable()) th.join();
  }
  bsd::socket *so;
  bool held = true, taken = false;
  std::atomic<bool> done{false};
  std::thread th;
};

int64_t thread_cpu_ns(std::thread &t) {
  clockid_t c;
  pthread_getcpuclockid(t.native_handle(), &c);
  timespec ts;
  clock_gettime(c, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

}  // namespace

// ---- sending --------------------------------------------------------------------------------------------

TEST(DriverSend, DatagramsLeaveWithTheirChecksumCompletedByTheLibrary) {
  run(standard_host(), [] {
    Sock s, v;
    ASSERT_EQ(s.bind(ip4("198.18.0.1"), 6000), 0);
    ASSERT_EQ(v.bind(ip4("198.18.100.1"), 6001), 0);
    ASSERT_EQ(s.sendto(pattern(100), kPeerA, 7000), 0);
    ASSERT_EQ(v.sendto(pattern(101), kPeerV, 7000), 0);
    std::vector<fake::Sent> out = sent(0);
    ASSERT_EQ(out.size(), 2u);
    Mac next{};
    std::memcpy(next.b, fake::adapter().resolve_mac.data(), 6);
    EXPECT_FRAME(out[0].frame, eth_dst(next), vlan_tci(-1), ip_src(ip4("198.18.0.1")), ip_dst(kPeerA),
                 udp_ports(6000, 7000), udp_sum_ok(), udp_payload(pattern(100)));
    EXPECT_EQ(out[0].hdrlen, 42);  // Ethernet, IP, UDP through its checksum
    EXPECT_EQ(out[0].csum_offset, 40);
    EXPECT_FRAME(out[1].frame, vlan_tci(0xE064), ip_src(ip4("198.18.100.1")), udp_sum_ok(),
                 udp_payload(pattern(101)));
    EXPECT_EQ(out[1].hdrlen, 46);
    EXPECT_EQ(out[1].csum_offset, 44);
    // The host was asked once per neighbour.
    EXPECT_EQ(fake::adapter().resolves, 2);
  });
}

TEST(DriverSend, FramesWhoseChecksumIsNotTheLibrarysGoAsTheyStand) {
  run(standard_host(), [] {
    Sock s;
    ASSERT_EQ(s.bind(ip4("198.18.0.1"), 6010), 0);
    // Fragments: the stack summed the datagram before cutting it.
    ASSERT_EQ(s.sendto(pattern(3000), kPeerA, 7000), 0);
    std::vector<fake::Sent> frags = sent(0);
    ASSERT_EQ(frags.size(), 3u);
    for (const fake::Sent &f : frags) {
      EXPECT_LE(f.csum_offset, 0);
      EXPECT_EQ(f.hdrlen, 14);
    }
    EXPECT_TRUE(reassembled_udp_ok(frags));

    // IP options push the checksum past the request's inline headers: the
    // driver finishes it.
    Bytes opts(16, 1);  // NOPs
    opts.back() = 0;    // end of options
    ASSERT_EQ(s.setopt(bsd::IPPROTO_IP, bsd::IP_OPTIONS, opts.data(), opts.size()), 0);
    ASSERT_EQ(s.sendto(pattern(200), kPeerA, 7001), 0);
    fake::Sent o = sent(0).back();
    EXPECT_FRAME(o.frame, ip_hl(9), udp_ports(6010, 7001), udp_sum_ok(), udp_payload(pattern(200)));
    EXPECT_LE(o.csum_offset, 0);

    // ICMP carries the stack's own checksum.
    Ip req;
    req.proto = 1;
    fake::adapter().push(fake::adapter().open_ep(0), eth(Eth{}, ip(req, icmp(8, 0, 0x12340001, pattern(56)))));
    EXPECT_EQ(progress(), 1);
    fake::Sent reply = sent(0).back();
    EXPECT_FRAME(reply.frame, ip_proto(1), icmp_type(0, 0), icmp_sum_ok(), icmp_rest(0x12340001),
                 icmp_body(pattern(56)));
    EXPECT_LE(reply.csum_offset, 0);
    EXPECT_EQ(reply.hdrlen, 14);
  });
}

TEST(DriverSend, OnlyIpv4LeavesAndFailuresAreReported) {
  run(standard_host(), [] {
    Sock s;
    ASSERT_EQ(s.bind(ip4("198.18.0.1"), 6020), 0);
    // The stack's ARP never reaches the adapters: the host resolves.
    bsd::in_addr a{ip4("198.18.0.1")}, t{ip4("198.18.0.99")};
    bsd::arprequest(ifp("qx0"), &a, &t, bsd::IF_LLADDR(ifp("qx0")));
    EXPECT_TRUE(sent(0).empty());

    fake::adapter().send_error = ENOBUFS;
    EXPECT_EQ(s.sendto(pattern(10), kPeerA, 7000), ENOBUFS);
    EXPECT_EQ(ifp("qx0")->if_oerrors, 1u);
    fake::adapter().send_error = 0;
    // A neighbour the host has not resolved: the datagram waits for it
    // and the send returns at once; the host is not asked again meanwhile.
    fake::adapter().resolve_error = EADDRNOTAVAIL;
    int asked = fake::adapter().resolves;
    EXPECT_EQ(s.sendto(pattern(10), ip4("198.18.0.77"), 7000), 0);
    EXPECT_EQ(s.sendto(pattern(11), ip4("198.18.0.77"), 7000), 0);
    EXPECT_EQ(fake::adapter().resolves, asked + 1);
    EXPECT_TRUE(sent(0).empty());
    // No endpoint to ask: the network is unreachable.
    fake::adapter().resolve_error = ENETUNREACH;
    EXPECT_EQ(s.sendto(pattern(10), ip4("198.18.0.78"), 7000), ENETUNREACH);
    fake::adapter().resolve_error = 0;
    EXPECT_EQ(s.sendto(pattern(10), kPeerA, 7000), 0);
    EXPECT_EQ(sent(0).size(), 1u);
  });
}

// ---- receiving ----------------------------------------------------------------------------------------

TEST(DriverReceive, FramesReachTheirSocketWithTheAdaptersTime) {
  run(standard_host(), [] {
    Sock s, v;
    ASSERT_EQ(s.bind(ip4("198.18.0.1"), 6100), 0);
    ASSERT_EQ(v.bind(ip4("198.18.100.1"), 6101), 0);
    ASSERT_EQ(s.setopt_int(bsd::SOL_SOCKET, bsd::SO_TIMESTAMP, 1), 0);
    const uint64_t ts = 1700000000123456789ull;
    EXPECT_EQ(fake::adapter().deliver(0, udp_to(kPeerA, ip4("198.18.0.1"), 6100, {1, 2, 3}), ts), 1);
    EXPECT_EQ(fake::adapter().deliver(0, udp_to(kPeerV, ip4("198.18.100.1"), 6101, {4}, 100)), 1);
    EXPECT_EQ(progress(), 2);
    Msg m = s.recv();
    ASSERT_EQ(m.error, 0);
    EXPECT_EQ(m.data, (Bytes{1, 2, 3}));
    bool stamped = false;
    for (const Cmsg &c : cmsgs(m.control)) {
      if (c.level != bsd::SOL_SOCKET || c.type != bsd::SCM_TIMESTAMP) continue;
      int64_t tv[2];
      ASSERT_EQ(c.data.size(), sizeof tv);
      std::memcpy(tv, c.data.data(), sizeof tv);
      EXPECT_EQ(tv[0], 1700000000);
      EXPECT_EQ(tv[1], 123456);
      stamped = true;
    }
    EXPECT_TRUE(stamped);
    EXPECT_EQ(v.recv().data, Bytes{4});
    // Without the adapter's time (timestamps off) the stack stamps it.
    EXPECT_EQ(fake::adapter().deliver(0, udp_to(kPeerA, ip4("198.18.0.1"), 6100, {5})), 1);
    EXPECT_EQ(progress(), 1);
    m = s.recv();
    for (const Cmsg &c : cmsgs(m.control)) {
      int64_t tv[2];
      std::memcpy(tv, c.data.data(), sizeof tv);
      EXPECT_GT(tv[0], 1600000000);
    }
  });
}

TEST(DriverReceive, FramesTheStackCannotTakeAreDroppedAndCounted) {
  run(standard_host(), [] {
    Sock s;
    ASSERT_EQ(s.bind(ip4("198.18.0.1"), 6110), 0);
    fake::Endpoint *ep = fake::adapter().open_ep(0);
    bsd::dev *d = dev_of("qx0");
    // A VLAN the port has no interface for.
    fake::adapter().push(ep, udp_to(kPeerA, ip4("198.18.0.1"), 6110, {1}, 300));
    // Longer than a receive cluster (2048 bytes at MTU 1500): never
    // copied, only counted.
    fake::adapter().push(ep, udp_to(kPeerA, ip4("198.18.0.1"), 6110, pattern(2100)));
    // A tagged ARP frame reaches the Ethernet layer with its tag.
    fake::adapter().push(
        ep, eth(Eth{kBroadcast, kPeerMac, bsd::ETHERTYPE_ARP, 0x0064}, arp(1, kPeerMac, kPeerV, Mac{}, ip4("198.18.100.1"))));
    fake::adapter().push(ep, udp_to(kPeerA, ip4("198.18.0.1"), 6110, {9}));
    u_long noproto = ifp("qx0.100")->if_noproto;
    EXPECT_EQ(progress(), 4);
    EXPECT_EQ(d->rx_novlan, 1u);
    EXPECT_EQ(d->rx_oversize, 1u);
    EXPECT_EQ(ifp("qx0")->if_ierrors, 1u);
    EXPECT_EQ(ifp("qx0.100")->if_noproto, noproto + 1);
    // Receiving went on behind them.
    EXPECT_EQ(s.recv().data, Bytes{9});
    EXPECT_EQ(s.recv().error, EAGAIN);
  });
}

TEST(DriverReceive, AProgressPassTakesElevenFramesAPortAndCountsTen) {
  run(standard_host(), [] {
    Sock s;
    ASSERT_EQ(s.bind(ip4("198.18.0.1"), 6120), 0);
    ASSERT_EQ(s.setopt_int(bsd::SOL_SOCKET, bsd::SO_RCVBUF, 1 << 20), 0);
    for (int i = 0; i < 20; i++)
      fake::adapter().deliver(0, udp_to(kPeerA, ip4("198.18.0.1"), 6120, {static_cast<uint8_t>(i)}));
    EXPECT_EQ(progress(), 10);
    EXPECT_EQ(ring_size(0), 9u);
    for (int i = 0; i < 11; i++) EXPECT_EQ(s.recv().data, Bytes{static_cast<uint8_t>(i)});
  });
}

// A tick of the progress thread takes a flood whole, eleven frames a pass,
// pass after pass (a tick that took eleven frames and slept lost most of
// a flood nobody else received).
TEST(DriverReceive, AProgressTickTakesWhatKeepsComing) {
  run(standard_host(), [] {
    Sock s;
    ASSERT_EQ(s.bind(ip4("198.18.0.1"), 6125), 0);
    ASSERT_EQ(s.setopt_int(bsd::SOL_SOCKET, bsd::SO_RCVBUF, 1 << 20), 0);
    for (int i = 0; i < 200; i++)
      fake::adapter().deliver(0, udp_to(kPeerA, ip4("198.18.0.1"), 6125, {static_cast<uint8_t>(i)}));
    bsd::hstk_if_progress_time(500000);
    EXPECT_EQ(ring_size(0), 0u);
    for (int i = 0; i < 200; i++) ASSERT_EQ(s.recv().data, Bytes{static_cast<uint8_t>(i)}) << i;
  });
}

// Frames leave in ring order whichever thread takes them: a frame taken
// while another thread still delivers the one before is left to that
// thread, and its taker does not wait. (Delivered by each taker, a segment
// could overtake the one before it, and TCP would see a loss.) A thread
// delivers 64 frames at most in one go; the rest goes with the next call,
// even with the ring empty. The first delivery stands still here for
// longer than the stall bound allows (raised for the test), as it does
// when its thread is preempted.
TEST(DriverReceive, FramesAreDeliveredInRingOrderWhicheverThreadTakesThem) {
  run(standard_host(), [] {
    bsd::hstk_rx_stall_us = 600u * 1000 * 1000;
    Sock s;
    ASSERT_EQ(s.bind(ip4("198.18.0.1"), 6130), 0);
    ASSERT_EQ(s.setopt_int(bsd::SOL_SOCKET, bsd::SO_RCVBUF, 1 << 20), 0);
    bsd::dev *d = dev_of("qx0");
    ASSERT_TRUE(d);
    const int kFrames = 71;
    for (int i = 0; i < kFrames; i++)
      fake::adapter().deliver(0, udp_to(kPeerA, ip4("198.18.0.1"), 6130, {static_cast<uint8_t>(i)}));
    // The first taker stops inside its delivery.
    StalledDelivery first(s, d, kFrames - 1);
    EXPECT_TRUE(first.taken) << "the first frame was not taken";
    std::atomic<bool> others_done{false};
    std::thread others([&] {
      for (int i = 1; i < kFrames; i++) EXPECT_EQ(bsd::hstk_recv_try(d, nullptr), 0) << i;
      others_done = true;
    });
    EXPECT_TRUE(Receiver::wait_until([&] { return others_done.load(); }, 10))
        << "a later taker waited for the first delivery";
    EXPECT_EQ(ring_size(0), 0u);
    EXPECT_FALSE(first.done);
    first.release();
    others.join();
    EXPECT_EQ(bsd::hstk_recv_try(d, nullptr), 0) << "the frames left queued";
    EXPECT_EQ(bsd::hstk_recv_try(d, nullptr), EAGAIN);
    for (int i = 0; i < kFrames; i++) EXPECT_EQ(s.recv().data, Bytes{static_cast<uint8_t>(i)}) << i;
  });
}

// A delivery that stands still (its thread preempted, held here on a
// socket's receive buffer) is taken over once the stall bound passed: the
// next thread that finds frames queued delivers them itself, while the
// stalled one still holds its frame, which it delivers when it moves again.
TEST(DriverReceive, AStalledDeliveryIsTakenOver) {
  run(standard_host(), [] {
    Sock a, b;
    ASSERT_EQ(a.bind(ip4("198.18.0.1"), 6131), 0);
    ASSERT_EQ(b.bind(ip4("198.18.0.1"), 6132), 0);
    ASSERT_EQ(b.setopt_int(bsd::SOL_SOCKET, bsd::SO_RCVBUF, 1 << 20), 0);
    bsd::dev *d = dev_of("qx0");
    ASSERT_TRUE(d);
    const int kLater = 20;
    fake::adapter().deliver(0, udp_to(kPeerA, ip4("198.18.0.1"), 6131, {0xaa}));
    for (int i = 0; i < kLater; i++)
      fake::adapter().deliver(0, udp_to(kPeerA, ip4("198.18.0.1"), 6132, {static_cast<uint8_t>(i)}));
    StalledDelivery stalled(a, d, kLater);
    ASSERT_TRUE(stalled.taken) << "the first frame was not taken";
    // Takers keep coming until the later frames reach their socket.
    std::vector<uint8_t> got;
    EXPECT_TRUE(Receiver::wait_until(
        [&] {
          bsd::hstk_recv_try(d, nullptr);
          for (Msg m = b.recv(); m.error == 0; m = b.recv()) got.insert(got.end(), m.data.begin(), m.data.end());
          return got.size() == kLater;
        },
        10))
        << got.size() << " of " << kLater << " frames behind the stalled delivery arrived";
    EXPECT_FALSE(stalled.done) << "the stalled delivery ended before its socket was released";
    EXPECT_EQ(d->rx_takeovers, 1u);
    for (int i = 0; i < static_cast<int>(got.size()); i++) EXPECT_EQ(got[i], i);
    stalled.release();
    EXPECT_EQ(a.recv().data, Bytes{0xaa});
    EXPECT_EQ(bsd::hstk_recv_try(d, nullptr), EAGAIN);
  });
}

// A delivery taken over keeps its socket's place: the frames behind it for
// the same socket stay queued (none overtakes it, and no taker waits on its
// socket), those for another socket go on; once it moves, its socket gets
// every datagram in ring order.
TEST(DriverReceive, FramesForAStalledDeliverysSocketWaitBehindIt) {
  run(standard_host(), [] {
    Sock a, b;
    ASSERT_EQ(a.bind(ip4("198.18.0.1"), 6134), 0);
    ASSERT_EQ(b.bind(ip4("198.18.0.1"), 6135), 0);
    ASSERT_EQ(a.setopt_int(bsd::SOL_SOCKET, bsd::SO_RCVBUF, 1 << 20), 0);
    ASSERT_EQ(b.setopt_int(bsd::SOL_SOCKET, bsd::SO_RCVBUF, 1 << 20), 0);
    bsd::dev *d = dev_of("qx0");
    ASSERT_TRUE(d);
    const int kEach = 10;
    fake::adapter().deliver(0, udp_to(kPeerA, ip4("198.18.0.1"), 6134, {0}));
    for (int i = 1; i <= kEach; i++) {
      fake::adapter().deliver(0, udp_to(kPeerA, ip4("198.18.0.1"), 6134, {static_cast<uint8_t>(i)}));
      fake::adapter().deliver(0, udp_to(kPeerA, ip4("198.18.0.1"), 6135, {static_cast<uint8_t>(i)}));
    }
    StalledDelivery stalled(a, d, 2 * kEach);
    ASSERT_TRUE(stalled.taken) << "the first frame was not taken";
    std::atomic<bool> stop{false};
    std::thread takers([&] {
      while (!stop) bsd::hstk_recv_try(d, nullptr);
    });
    // The other socket's datagrams, counted where they wait (a receive
    // would make progress itself).
    auto waiting = [&] {
      int n = 0;
      SOCKBUF_LOCK(&b.so()->so_rcv);
      for (bsd::mbuf *m = b.so()->so_rcv.sb_mb; m; m = m->m_nextpkt) n++;
      SOCKBUF_UNLOCK(&b.so()->so_rcv);
      return n;
    };
    EXPECT_TRUE(Receiver::wait_until([&] { return waiting() == kEach; }, 10))
        << waiting() << " of " << kEach << " frames for the other socket arrived";
    int queued = 0;
    bsd::os_spin_lock(&d->recv_spinlock.lock);
    for (bsd::mbuf *m = d->rx_pend_head; m; m = m->m_nextpkt) queued++;
    bsd::os_spin_unlock(&d->recv_spinlock.lock);
    EXPECT_EQ(queued, kEach) << "frames for the stalled delivery's socket left the queue";
    EXPECT_FALSE(stalled.done);
    stalled.release();
    stop = true;
    takers.join();
    while (bsd::hstk_recv_try(d, nullptr) == 0) {
    }
    for (int i = 0; i <= kEach; i++) EXPECT_EQ(a.recv().data, Bytes{static_cast<uint8_t>(i)}) << i;
    for (int i = 1; i <= kEach; i++) EXPECT_EQ(b.recv().data, Bytes{static_cast<uint8_t>(i)}) << i;
  });
}

// The progress thread leaves a port to the application threads that take
// frames from it (it is pinned to its processors and waits longest for
// one when preempted), and takes it again once no application thread came
// for the window (raised, then closed, for the test).
TEST(DriverReceive, TheProgressThreadLeavesAPortAnApplicationThreadServes) {
  run(standard_host(), [] {
    Sock s;
    ASSERT_EQ(s.bind(ip4("198.18.0.1"), 6133), 0);
    bsd::hstk_rx_app_us = 600u * 1000 * 1000;
    fake::adapter().deliver(0, udp_to(kPeerA, ip4("198.18.0.1"), 6133, {1}));
    EXPECT_EQ(progress(), 1);
    fake::adapter().deliver(0, udp_to(kPeerA, ip4("198.18.0.1"), 6133, {2}));
    bsd::hstk_if_progress_time(1000);
    EXPECT_EQ(ring_size(0), 1u) << "the progress tick took a frame an application thread was there for";
    bsd::hstk_rx_app_us = 0;
    bsd::hstk_if_progress_time(1000);
    EXPECT_EQ(ring_size(0), 0u) << "the progress tick left a port nobody served";
    EXPECT_EQ(s.recv().data, Bytes{1});
    EXPECT_EQ(s.recv().data, Bytes{2});
  });
}

// ---- waits ------------------------------------------------------------------------------------------------

// Spinning, and asleep in the kernel in blocking mode (where the sleep must
// end at the deadline: nothing else would wake it).
TEST(DriverWait, ATimedWaitEndsWithEagainOnceTheTicksPassIt) {
  for (bool blocking : {false, true}) {
    SCOPED_TRACE(blocking ? "blocking mode" : "spinning");
    run(standard_host(), [blocking] {
      if (blocking) {
        ASSERT_EQ(sysctl_set("hstk.ip.block=1"), 0);
      }
      Sock s;
      ASSERT_EQ(s.bind(ip4("198.18.0.1"), 6200), 0);
      timeval tv{0, 20000};  // 3 ticks
      ASSERT_EQ(s.setopt(bsd::SOL_SOCKET, bsd::SO_RCVTIMEO, &tv, sizeof tv), 0);
      int start = bsd::ticks;
      std::atomic<bool> done{false};
      // The clock: a tick for every pass of its loop, or one every 10 ms
      // while the waiter sleeps, as the progress thread would.
      std::thread clock([&] {
        while (!done) {
          step_ticks(1);
          if (blocking)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          else
            std::this_thread::yield();
        }
      });
      Msg m = s.recv(100, 0);
      done = true;
      clock.join();
      EXPECT_EQ(m.error, EAGAIN);
      EXPECT_GE(bsd::ticks - start, 3);
    });
  }
}

TEST(DriverWait, TheWaiterReceivesTheFrameThatWakesIt) {
  run(standard_host(), [] {
    Sock s;
    ASSERT_EQ(s.bind(ip4("198.18.0.1"), 6210), 0);
    Receiver r(s);
    // No progress thread and nobody else polls: only the waiter can take it.
    fake::adapter().deliver(0, udp_to(kPeerA, ip4("198.18.0.1"), 6210, {7, 7}));
    ASSERT_TRUE(r.wait_done(10));
    EXPECT_EQ(r.msg.error, 0);
    EXPECT_EQ(r.msg.data, (Bytes{7, 7}));
  });
}

namespace {
void mark_busy_thread(int) { hstk::signal_busy_thread(); }
}  // namespace

TEST(DriverWait, AProxiedSignalEndsTheWaitWithEintr) {
  run(standard_host(), [] {
    struct sigaction sa {};
    sa.sa_handler = mark_busy_thread;
    sigaction(SIGUSR1, &sa, nullptr);
    Sock s;
    ASSERT_EQ(s.bind(ip4("198.18.0.1"), 6220), 0);
    Receiver r(s);
    // A signal marks the thread only while it busy-waits: repeat until one
    // lands there.
    ASSERT_TRUE(Receiver::wait_until(
        [&] {
          if (!r.done) pthread_kill(r.th.native_handle(), SIGUSR1);
          return r.done.load();
        },
        10));
    EXPECT_EQ(r.msg.error, EINTR);
  });
}

TEST(DriverWait, BlockingModeSleepsInTheKernelAndWakesOnAFrame) {
  run(standard_host(), [] {
    ASSERT_EQ(sysctl_set("hstk.ip.block=1"), 0);
    Sock s;
    ASSERT_EQ(s.bind(ip4("198.18.0.1"), 6230), 0);
    Receiver r(s);
    ASSERT_TRUE(r.wait_blocked(s));
    int64_t cpu0 = thread_cpu_ns(r.th);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a span to measure, not a synchronisation
    int64_t cpu = thread_cpu_ns(r.th) - cpu0;
    EXPECT_LT(cpu, 30'000'000) << "the blocked wait used " << cpu / 1000 << " us of CPU in 300 ms";
    fake::adapter().deliver(0, udp_to(kPeerA, ip4("198.18.0.1"), 6230, {3}));
    ASSERT_TRUE(r.wait_done(2));
    EXPECT_EQ(r.msg.data, Bytes{3});
  });
}

TEST(DriverWait, BlockingModeWakeUpsWithoutFramesPostToTheSoftEndpoint) {
  run(standard_host(), [] {
    ASSERT_EQ(sysctl_set("hstk.ip.block=1"), 0);
    Sock s;
    ASSERT_EQ(s.bind(ip4("198.18.0.1"), 6240), 0);
    Receiver r(s);
    ASSERT_TRUE(r.wait_blocked(s));
    // Shutting the receiving side wakes the reader, with no frame at all.
    ASSERT_EQ(bsd::soshutdown(s.so(), bsd::SHUT_RD), 0);
    ASSERT_TRUE(r.wait_done(2));
    EXPECT_EQ(r.msg.error, 0);
    EXPECT_TRUE(r.msg.data.empty());
  });
}

TEST(DriverWait, BlockingModeWithoutSoftEndpointsKeepsTheSpinningWait) {
  run(standard_host(), [] {
    ASSERT_EQ(sysctl_set("hstk.ip.block=1"), 0);
    fake::adapter().soft_error = EMFILE;
    Sock s;
    ASSERT_EQ(s.bind(ip4("198.18.0.1"), 6250), 0);
    EXPECT_EQ(filters(0), (std::vector<fake::Filter>{udp_filter("198.18.0.1", 6250)}));
    Receiver r(s);
    fake::adapter().deliver(0, udp_to(kPeerA, ip4("198.18.0.1"), 6250, {4}));
    ASSERT_TRUE(r.wait_done(10));
    EXPECT_EQ(r.msg.data, Bytes{4});
  });
}

// A pass over a block's interfaces delivers with no driver lock held: the
// frame it brings for that very block wakes it (in blocking mode the
// wake-up takes the block's lock).
TEST(DriverWait, APassDeliveringToItsOwnBlockDoesNotDeadlock) {
  run(
      standard_host(),
      [] {
        ASSERT_EQ(sysctl_set("hstk.ip.block=1"), 0);
        Sock s;
        ASSERT_EQ(s.bind(0, 6260), 0);  // several interfaces: the block's own pass
        Receiver r(s);
        ASSERT_TRUE(r.wait_blocked(s));
        fake::adapter().deliver(0, udp_to(kPeerV, ip4("198.18.100.1"), 6260, {5}, 100));
        ASSERT_TRUE(r.wait_done(5));
        EXPECT_EQ(r.msg.data, Bytes{5});
      },
      20);
}

TEST(DriverWait, TheBlockingProgressTickReceivesFromReadyPorts) {
  run(standard_host(), [] {
    ASSERT_EQ(sysctl_set("hstk.ip.block=1"), 0);
    Sock s;
    ASSERT_EQ(s.bind(ip4("198.18.0.1"), 6270), 0);
    fake::adapter().deliver(0, udp_to(kPeerA, ip4("198.18.0.1"), 6270, {6}));
    bsd::hstk_if_progress_time(10000);
    EXPECT_EQ(ring_size(0), 0u);
    EXPECT_EQ(s.recv().data, Bytes{6});
  });
}
