// End to end through the abstraction layer: quor_softadapter serving the
// fixture's board, the Linux kernel in the peer namespace on the wire and in
// the dut namespace behind the TAP.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/wait.h>
#include <dirent.h>

#include <algorithm>
#include <array>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "client.h"
#include "kop_io.h"
#include "kop.h"
#include "kop_ifaddrs.h"
#include "softadapter.h"

using namespace qel::testnet;
using satest::Client;
using satest::RxMsg;

namespace {

const uint8_t kBoardMac[6] = {0x02, 0x51, 0x53, 0x00, 0x00, 0x01};

struct Net {
  NetFixture net;
  SoftAdapter sa;
  explicit Net(AdapterOptions o = {}) : sa(net, std::move(o)) {}
};

// A UDP socket bound in the peer namespace.
int peer_udp(NetFixture &net, uint16_t port, int rcvbuf = 8 << 20) {
  int fd = net.socket_in(Role::peer, AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return fd;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf);
  struct sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, net.peer_ip(), &sa.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) return -errno;
  return fd;
}

std::vector<uint8_t> seq_payload(uint32_t seq, size_t len) {
  std::vector<uint8_t> p(len < 8 ? 8 : len);
  memcpy(p.data(), &seq, 4);
  for (size_t i = 4; i < p.size(); i++) p[i] = static_cast<uint8_t>(seq * 7 + i);
  return p;
}

// Sends `n` datagrams from the peer's kernel to DUT_IP:port.
bool peer_send(NetFixture &net, uint16_t port, uint32_t first, uint32_t n, size_t len,
               int pace_every = 0) {
  int fd = net.socket_in(Role::peer, AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  struct sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, net.dut_ip(), &to.sin_addr);
  for (uint32_t i = 0; i < n; i++) {
    auto p = seq_payload(first + i, len);
    while (sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0) {
      if (errno != ENOBUFS && errno != EAGAIN) {
        close(fd);
        return false;
      }
      std::this_thread::yield();
    }
    if (pace_every && i % pace_every == 0) std::this_thread::yield();
  }
  close(fd);
  return true;
}

std::map<std::string, uint64_t> snmp_udp(NetFixture &net, Role r) {
  std::map<std::string, uint64_t> out;
  auto text = net.in_thread(r, [] {
    // /proc/net is the thread group leader's namespace, not this thread's.
    std::ifstream f("/proc/thread-self/net/snmp");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  });
  if (!text) return out;
  std::istringstream in(*text);
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind("Udp:", 0) != 0) continue;
    std::istringstream a(names), b(values);
    std::string n, v;
    a >> n;
    b >> v;
    while (a >> n && b >> v) out[n] = std::stoull(v);
  }
  return out;
}

// A number a program prints in a namespace (sysfs there is the namespace's).
uint64_t read_number(NetFixture &net, Role r, const std::string &path) {
  Process p = net.start(r, {"cat", path});
  if (!p.wait(Millis(10000)).ok()) return ~uint64_t{0};
  return std::stoull("0" + p.out());
}

}  // namespace

// Claiming: a held endpoint answers EBUSY; the holder's death by SIGKILL
// frees it (and its filters) for the next claimant.
TEST(SoftAdapterE2E, ClaimBusyAndReleaseOnKill) {
  Net n;
  ASSERT_TRUE(n.sa.ok()) << n.sa.error();
  int go[2], ready[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Client c;
    char ok = c.open() == 0 && c.claim_exact(3) == 0 && c.enable_and_map() == 0 &&
                      c.add_filter(satest::ip_of(n.net.dut_ip()), 7000, 1) == 0
                  ? 'y'
                  : 'n';
    (void)!write(ready[1], &ok, 1);
    char x;
    (void)!read(go[0], &x, 1);  // until killed
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');

  Client a;
  ASSERT_EQ(a.open(), 0);
  EXPECT_EQ(a.claim_exact(3), EBUSY);
  // A soft attach to another process's endpoint is refused as well.
  Client s;
  ASSERT_EQ(s.open(), 0);
  EXPECT_EQ(s.claim_exact(3, QUOR_ES_QEL_SOFT), EBUSY);

  ASSERT_EQ(kill(child, SIGKILL), 0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  bool freed = wait_until([&] { return a.claim_exact(3) == 0; }, Millis(5000));
  ASSERT_TRUE(freed) << "endpoint 3 still held after its holder died";
  // Its filter went with it: a fresh endpoint starts with none.
  ASSERT_EQ(a.enable_and_map(), 0);
  EXPECT_EQ(a.add_filter(satest::ip_of(n.net.dut_ip()), 7000, 1, QUOR_RX_FILTER_UDP, false, true),
            ENOENT);
  // The same process may attach a soft endpoint to what it holds.
  EXPECT_EQ(s.claim_exact(3, QUOR_ES_QEL_SOFT), 0);
  close(go[1]);
}

// Every region at its offset with its length; read-only ones refuse a
// writable mapping and fault on a write; the clock window is consistent.
TEST(SoftAdapterE2E, MappingsLayout) {
  Net n;
  ASSERT_TRUE(n.sa.ok()) << n.sa.error();
  Client c;
  ASSERT_EQ(c.start(1 << 16), 0);
  const vq_get_copyblock_t &cb = c.copyblock();
  EXPECT_EQ(cb.recvq.len, 1u << 16);
  EXPECT_EQ(cb.eventq.len, 0u);
  EXPECT_EQ(cb.user_mmapped_sram.len, sizeof(nrq_endpt_ummap_t));
  EXPECT_GE(cb.user_mmapped_zreq.len, 15u * NRQ_UREQ_DOORBELL_STRIDE);
  EXPECT_GE(cb.kernel_window.len, sizeof(vq_kernel_window_t));
  EXPECT_GE(cb.flow_window.len, sizeof(quor_endpt_flow_t));
  uint32_t max_ep = 0;
  ASSERT_EQ(c.ioctl(QUOR_GET_MAX_ENDPOINTS, &max_ep, 4), 0);
  EXPECT_GE(cb.send_compcnt.len, max_ep * 2);
  const vq_copyblock_region_t *r = &cb.sendq;
  for (int i = 0; i < 8; i++) {
    for (int j = 0; j < i; j++) {
      if (r[i].len == 0 || r[j].len == 0) continue;
      EXPECT_TRUE(r[i].offset >= r[j].offset + r[j].len || r[j].offset >= r[i].offset + r[i].len)
          << "regions " << i << " and " << j << " overlap";
    }
  }

  // Fresh regions start zeroed; the receive queue has no batch.
  EXPECT_FALSE(c.reader.batch_waiting());
  const volatile uint16_t *cc = static_cast<const volatile uint16_t *>(c.region(7));
  EXPECT_EQ(cc[c.epid()], 0);

  // Clock window: fixed tick parameters, seqnum even, time near realtime.
  volatile vq_kernel_window_t *w = c.kwindow();
  EXPECT_EQ(w->clksync.seqnum % 2, 0u);
  EXPECT_NE(w->clksync.nticks.ticks_mask, 0u);
  EXPECT_NE(w->clksync.nticks.nt_denominator, 0u);
  quor_get_nic_ticks_t t{};
  ASSERT_EQ(c.ioctl(QUOR_GET_NIC_TICKS, &t, sizeof t), 0);
  const volatile quor_clksync_seq_t &s = w->clksync;
  uint64_t nn = ((t.nic_ticks - s.nticks.ticks) & s.nticks.ticks_mask) * s.nticks.nt_numerator /
                    s.nticks.nt_denominator + s.nticks.nsecs;
  int64_t d = static_cast<int64_t>(nn - s.clkp.nsecs_base);
  uint64_t host = nn + static_cast<uint64_t>(s.clkp.hostnic_drift_nsecs) +
                  static_cast<uint64_t>((d * s.clkp.multiplier) >> 30);
  EXPECT_LT(std::llabs(static_cast<long long>(host - t.host_nsecs)), 5'000'000LL)
      << "converted adapter time is off realtime";

  // Read-only regions: no writable mapping, and a write faults.
  EXPECT_EQ(kop_mmap(nullptr, cb.kernel_window.len, c.handle(), cb.kernel_window.offset, 0),
            MAP_FAILED);
  EXPECT_EQ(kop_mmap(nullptr, cb.send_compcnt.len, c.handle(), cb.send_compcnt.offset, 0),
            MAP_FAILED);
  for (int region : {5, 7}) {
    pid_t p = fork();
    if (p == 0) {
      signal(SIGSEGV, SIG_DFL);  // not a sanitizer's report: the plain fault
      *static_cast<volatile uint8_t *>(c.region(region)) = 1;
      _exit(0);
    }
    int st = 0;
    waitpid(p, &st, 0);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGSEGV) << "region " << region;
  }
  // An offset inside no region is refused.
  EXPECT_EQ(kop_mmap(nullptr, 4096, c.handle(), 0x7f000000ull, 0), MAP_FAILED);
}

// 100,000 requests posted back to back: every one taken, completed and sent,
// in order; the peer's kernel received each once, and what it did not
// receive its own drop counters account for.
TEST(SoftAdapterE2E, DoorbellFlood) {
  Net n;
  ASSERT_TRUE(n.sa.ok()) << n.sa.error();
  constexpr uint32_t kCount = 100000;
  constexpr uint16_t kPort = 9100;
  // The peer's socket can hold the whole flood: its reader is one thread
  // among the sender, the adapter and the kernel's softirqs, and on two
  // processors it falls far behind until the sender is done.
  int rx = peer_udp(n.net, kPort, 256 << 20);
  ASSERT_GE(rx, 0);
  Client c;
  ASSERT_EQ(c.start(), 0);

  // Frames the peer has not received nor dropped yet are still on their
  // way (a loaded machine may hold them in a softirq backlog for a while):
  // the reader goes on until every frame is accounted for, or a generous
  // deadline passes.
  std::atomic<bool> done{false};
  std::atomic<uint64_t> accounted_drops{0};
  std::vector<uint32_t> got;
  const std::string veth_drops = "/sys/class/net/wire0/statistics/tx_dropped";
  auto before = snmp_udp(n.net, Role::peer);
  uint64_t veth_before = read_number(n.net, Role::wire, veth_drops);
  auto peer_drops = [&] {
    auto now = snmp_udp(n.net, Role::peer);
    return (now["InErrors"] - before["InErrors"]) +
           (read_number(n.net, Role::wire, veth_drops) - veth_before);
  };
  std::thread reader([&] {
    uint8_t buf[2048];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      struct pollfd p = {rx, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) {
        if (done && got.size() + (accounted_drops = peer_drops()) >= kCount) break;
        continue;
      }
      ssize_t r;
      while ((r = recv(rx, buf, sizeof buf, MSG_DONTWAIT)) >= 4) {
        uint32_t seq;
        memcpy(&seq, buf, 4);
        got.push_back(seq);
      }
    }
    accounted_drops = peer_drops();
  });
  uint32_t src = satest::ip_of(n.net.dut_ip()), dst = satest::ip_of(n.net.peer_ip());
  for (uint32_t i = 0; i < kCount; i++) {
    // Mixed sizes and both rings: small by PIO, larger by DMA.
    size_t len = 8 + (i % 7) * 150;
    auto f = satest::udp_frame(n.net.peer_mac().data(), kBoardMac, src, dst, 5000, kPort,
                               seq_payload(i, len));
    ASSERT_EQ(c.send(f.data(), static_cast<uint32_t>(f.size()), 42, len > 600), 0) << "at " << i;
  }
  ASSERT_EQ(c.drain(), 0);
  done = true;
  reader.join();
  close(rx);

  kop_soft_stats_t st = c.stats();
  EXPECT_EQ(st.ep_doorbells, kCount);
  EXPECT_EQ(st.ep_completions, kCount);
  EXPECT_EQ(st.ep_sent, kCount);
  EXPECT_EQ(st.ep_invalid, 0u);
  // Each frame once; the order at the peer is the kernel's to keep or not
  // (frames of a sender that changed processors may cross the veth in the
  // other order), the adapter's order is its completions'.
  std::set<uint32_t> uniq(got.begin(), got.end());
  EXPECT_EQ(uniq.size(), got.size()) << "a frame arrived twice";
  // InErrors includes the receive-buffer drops; the veth counts frames its
  // peer's backlog refused as the sender's transmit drops.
  uint64_t dropped = accounted_drops;
  EXPECT_EQ(st.wire_tx_lost, 0u) << "frames the wire socket never took";
  EXPECT_EQ(got.size() + dropped, kCount)
      << "received " << got.size() << ", peer drops " << dropped;
  EXPECT_GT(got.size(), kCount / 2);
}

// Frames from the peer's kernel wrap a 64 KiB ring many times without a byte
// corrupted; then, with the reader stalled, the ring fills and every further
// frame is counted as dropped, never written over unconsumed batches.
TEST(SoftAdapterE2E, ReceiveFloodWrapsAndCountsDrops) {
  Net n;
  ASSERT_TRUE(n.sa.ok()) << n.sa.error();
  constexpr uint16_t kPort = 9200;
  constexpr uint32_t kCount = 20000;
  Client c;
  ASSERT_EQ(c.start(1 << 16), 0);
  ASSERT_EQ(c.add_filter(satest::ip_of(n.net.dut_ip()), kPort, 77), 0);

  // One datagram first, so that the peer has resolved us before the flood.
  ASSERT_TRUE(peer_send(n.net, kPort, 0xffffffff, 1, 200));
  std::vector<RxMsg> msgs;
  std::string why;
  ASSERT_TRUE(wait_until([&] { return c.reader.take_batch(msgs, &why) > 0; }, Millis(5000)));
  msgs.clear();
  kop_soft_stats_t s_start = c.stats();

  // Sent in bursts of half the ring, each once the last is read or counted
  // dropped: the reader (a thread among the machine's others) may lag
  // behind any flood, and the ring must still wrap many times.
  std::atomic<uint64_t> taken{0};
  std::thread sender([&] {
    constexpr uint32_t kBurst = 128;
    for (uint32_t sent = 0; sent < kCount; sent += kBurst) {
      if (!peer_send(n.net, kPort, sent, std::min(kBurst, kCount - sent), 200, 64)) {
        ADD_FAILURE() << "peer send failed";
        return;
      }
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (taken.load() < sent + std::min(kBurst, kCount - sent) &&
             std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    }
  });
  uint64_t received = 0, last_ticks = 0;
  int64_t last_seq = -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  kop_soft_stats_t st{};
  for (;;) {
    msgs.clear();
    int r = c.reader.take_batch(msgs, &why);
    ASSERT_GE(r, 0) << why;
    for (const RxMsg &m : msgs) {
      // length = the frame as received, no check sequence
      ASSERT_EQ(m.length, 14 + 20 + 8 + 200);
      ASSERT_EQ(m.tag, 77);
      ASSERT_GE(m.ticks, last_ticks);
      last_ticks = m.ticks;
      uint32_t seq;
      memcpy(&seq, m.frame.data() + 42, 4);
      ASSERT_GT(static_cast<int64_t>(seq), last_seq) << "out of order";
      ASSERT_LT(seq, kCount);
      last_seq = seq;
      auto want = seq_payload(seq, 200);
      ASSERT_EQ(0, memcmp(m.frame.data() + 42, want.data(), 200)) << "datagram " << seq;
      received++;
    }
    if (r > 0) continue;
    st = c.stats();
    uint64_t accounted = received + (st.ep_rx_dropped - s_start.ep_rx_dropped) +
                         (st.wire_rx_missed - s_start.wire_rx_missed);
    taken = accounted;
    if (accounted >= kCount ||
        std::chrono::steady_clock::now() > deadline)
      break;
    std::this_thread::yield();
  }
  sender.join();
  uint64_t dropped = st.ep_rx_dropped - s_start.ep_rx_dropped;
  uint64_t missed = st.wire_rx_missed - s_start.wire_rx_missed;
  EXPECT_EQ(received + dropped + missed, kCount)
      << "received " << received << ", dropped " << dropped << ", missed " << missed;
  EXPECT_GT(received * 256, 20u * (1u << 16)) << "the ring wrapped too few times";

  // Stall: fill the ring, then keep sending.
  kop_soft_stats_t s0 = c.stats();
  std::thread stall([&] { EXPECT_TRUE(peer_send(n.net, kPort, 1000000, 2000, 200, 16)); });
  stall.join();
  ASSERT_TRUE(wait_until([&] {
    kop_soft_stats_t s = c.stats();
    return s.ep_rx_frames + s.ep_rx_dropped - s0.ep_rx_frames - s0.ep_rx_dropped == 2000;
  }, Millis(10000)));
  kop_soft_stats_t s1 = c.stats();
  uint64_t kept = s1.ep_rx_frames - s0.ep_rx_frames;
  EXPECT_GT(s1.ep_rx_dropped - s0.ep_rx_dropped, 0u);
  EXPECT_LT(kept * 256, 1u << 16) << "more frames kept than the ring holds";
  // What was kept is intact and in order.
  msgs.clear();
  while (c.reader.take_batch(msgs, &why) > 0) {
  }
  ASSERT_TRUE(why.empty()) << why;
  ASSERT_EQ(msgs.size(), kept);
  // (A batch that does not fit is dropped whole; a smaller one after it may
  // still fit, so what was kept need not be consecutive.)
  uint32_t prev = 0;
  for (size_t i = 0; i < msgs.size(); i++) {
    uint32_t seq;
    memcpy(&seq, msgs[i].frame.data() + 42, 4);
    EXPECT_GE(seq, 1000000u);
    EXPECT_GT(seq, prev);
    prev = seq;
    auto want = seq_payload(seq, 200);
    EXPECT_EQ(0, memcmp(msgs[i].frame.data() + 42, want.data(), 200)) << i;
  }
}

// Readiness of the endpoint handle: readable while a batch waits, not after
// it was consumed (a blocked poll neither spins nor misses a batch).
TEST(SoftAdapterE2E, EndpointReadiness) {
  Net n;
  ASSERT_TRUE(n.sa.ok()) << n.sa.error();
  constexpr uint16_t kPort = 9300;
  Client c;
  ASSERT_EQ(c.start(), 0);
  ASSERT_EQ(c.add_filter(satest::ip_of(n.net.dut_ip()), kPort, 5), 0);
  for (uint32_t round = 0; round < 50; round++) {
    struct pollfd p = {c.handle(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 0), 0) << "readable with an empty ring, round " << round;
    std::thread t([&] { peer_send(n.net, kPort, round, 1, 32); });
    ASSERT_EQ(poll(&p, 1, 5000), 1) << "no wake-up for a batch, round " << round;
    t.join();
    std::vector<RxMsg> m;
    std::string why;
    ASSERT_EQ(c.reader.take_batch(m, &why), 1) << why;
    ASSERT_TRUE(wait_until([&] { return poll(&p, 1, 0) == 0; }, Millis(2000)))
        << "readiness stuck after consumption";
  }
}

// Soft endpoints: two threads polling one soft handle both wake on a post,
// and on a frame matching a filter that carries the soft handle as its tag.
// Many rounds, with the post racing the threads' way into poll: no wake-up
// may be lost.
TEST(SoftAdapterE2E, SoftEndpointWakesEveryWaiter) {
  Net n;
  ASSERT_TRUE(n.sa.ok()) << n.sa.error();
  constexpr uint16_t kPort = 9400;
  Client c;
  ASSERT_EQ(c.start(), 0);
  Client soft;
  ASSERT_EQ(soft.open(), 0);
  ASSERT_EQ(soft.claim_exact(c.epid(), QUOR_ES_QEL_SOFT), 0);
  uint32_t self = static_cast<uint32_t>(soft.handle());
  ASSERT_EQ(soft.ioctl(QUOR_ATTACH_SOFT_ENDPOINT, &self, 4), 0);
  ASSERT_EQ(c.add_filter(satest::ip_of(n.net.dut_ip()), kPort, static_cast<uint16_t>(self)), 0);
  // Posting needs a soft handle.
  EXPECT_EQ(c.ioctl(QUOR_POST_SOFT_DATA, nullptr, 0), EINVAL);

  for (int round = 0; round < 40; round++) {
    bool by_frame = round % 2 == 1;
    std::atomic<int> entering{0}, woke{0};
    auto waiter = [&] {
      struct pollfd p = {soft.handle(), POLLIN, 0};
      entering++;
      if (poll(&p, 1, 10000) == 1) woke++;
    };
    std::thread a(waiter), b(waiter);
    // Wake while the waiters are on their way into poll, or already in it.
    while (entering < (round % 4 < 2 ? 1 : 2)) std::this_thread::yield();
    if (by_frame)
      ASSERT_TRUE(peer_send(n.net, kPort, static_cast<uint32_t>(round), 1, 16));
    else
      ASSERT_EQ(soft.ioctl(QUOR_POST_SOFT_DATA, nullptr, 0), 0);
    a.join();
    b.join();
    ASSERT_EQ(woke.load(), 2) << (by_frame ? "frame" : "post") << " lost a wake-up in round "
                              << round;
    std::vector<RxMsg> m;
    std::string why;
    while (c.reader.take_batch(m, &why) > 0) {
    }
    // Readiness clears once the wake-up is old.
    struct pollfd p = {soft.handle(), POLLIN, 0};
    ASSERT_TRUE(wait_until([&] { return poll(&p, 1, 0) == 0; }, Millis(3000)))
        << "soft readiness never clears";
  }
}

// The ARP trigger makes the kernel resolve the peer on the TAP.
TEST(SoftAdapterE2E, ArpTriggerFillsNeighbourTable) {
  Net n;
  ASSERT_TRUE(n.sa.ok()) << n.sa.error();
  Client c;
  ASSERT_EQ(c.open(), 0);
  uint32_t ip;
  inet_pton(AF_INET, n.net.peer_ip(), &ip);
  ASSERT_EQ(c.ioctl(QUOR_ARP_TRIGGER, &ip, sizeof ip), 0);
  std::string out;
  bool resolved = wait_until(
      [&] {
        Process p = n.net.start(Role::dut, {"ip", "neigh", "show", n.net.peer_ip(), "dev",
                                            SoftAdapter::tap(0)});
        p.wait(Millis(5000));
        out = p.out();
        return out.find("02:00:c6:12:00:02") != std::string::npos;
      },
      Millis(10000));
  EXPECT_TRUE(resolved) << out;
}

namespace {

// Whether every thread of process `pid` has stopped (SIGSTOP taken).
bool all_threads_stopped(pid_t pid) {
  std::string task = "/proc/" + std::to_string(pid) + "/task";
  DIR *d = opendir(task.c_str());
  if (d == nullptr) return false;
  bool all = true;
  while (struct dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(task + "/" + e->d_name + "/stat");
    std::string line;
    std::getline(f, line);
    size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size() || (line[close + 2] != 'T' && line[close + 2] != 't'))
      all = false;
  }
  closedir(d);
  return all;
}

}  // namespace

// The same seed gives the same impairments; another seed, others.
TEST(SoftAdapterE2E, ImpairmentsReproducibleBySeed) {
  Net n;
  ASSERT_TRUE(n.sa.ok()) << n.sa.error();
  constexpr uint16_t kPort = 9500;
  constexpr uint32_t kCount = 400;
  // What the adapter puts on the wire, in its order: a capture of wire0's
  // outgoing frames (the peer's kernel may reorder frames of a sender that
  // changed processors; the capture sees them in the sender's context).
  int rx = n.net.socket_in(Role::wire, AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
  ASSERT_GE(rx, 0);
  {
    struct sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_ALL);
    ll.sll_ifindex = static_cast<int>(*n.net.in_thread(Role::wire, [] { return if_nametoindex("wire0"); }));
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr *>(&ll), sizeof ll), 0);
    int big = 8 << 20;
    setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  }
  // The datagrams' port is open at the peer: it answers nothing (a port
  // unreachable would bring an ARP exchange through the adapter, whose
  // frames take their own draws from the impairment's generator). The dut
  // kernel knows the peer's address for good, so it sends no ARP either.
  int sink = peer_udp(n.net, kPort);
  ASSERT_GE(sink, 0);
  const auto &pm = n.net.peer_mac();
  char mac[18];
  snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", pm[0], pm[1], pm[2], pm[3], pm[4], pm[5]);
  Outcome neigh = n.net.run(Role::dut,
                            {"ip", "neigh", "replace", n.net.peer_ip(), "lladdr", mac, "dev", SoftAdapter::tap(0),
                             "nud", "permanent"},
                            Millis(10000));
  ASSERT_TRUE(neigh.ok()) << neigh.message;
  int tx = n.net.socket_in(Role::dut, AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(tx, 0);
  struct sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  inet_pton(AF_INET, n.net.peer_ip(), &to.sin_addr);
  Client c;
  ASSERT_EQ(c.start(), 0);
  pid_t daemon = n.sa.process().pid();
  // A frame held back for reordering leaves behind the next frame, or alone
  // after a while when none comes: which one depends on how the frames
  // reach the adapter in time. So the dut's kernel queues them all on the
  // TAP while the adapter stands still, and the adapter finds each next
  // frame waiting.
  auto run = [&](uint64_t seed) {
    std::vector<uint32_t> seen;
    kop_soft_impair_t p{};
    p.direction = KOP_SOFT_DIR_TO_WIRE;
    p.drop_ppm = 300000;
    p.dup_ppm = 100000;
    p.reorder_ppm = 100000;
    p.seed = seed;
    EXPECT_EQ(c.ioctl(KOP_SOFT_REQ_IMPAIR, &p, sizeof p), 0);
    kop_soft_stats_t s0 = c.stats();
    EXPECT_EQ(kill(daemon, SIGSTOP), 0);
    bool stopped = wait_until([&] { return all_threads_stopped(daemon); }, Millis(10000));
    for (uint32_t i = 0; stopped && i < kCount; i++) {
      auto d = seq_payload(i, 8);
      EXPECT_EQ(sendto(tx, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
                static_cast<ssize_t>(d.size()));
    }
    EXPECT_EQ(kill(daemon, SIGCONT), 0);
    EXPECT_TRUE(stopped) << "the adapter did not stop";
    if (!stopped) return seen;
    // Every frame taken from the TAP, and the count of what leaves on the
    // wire known from the adapter's own decisions.
    kop_soft_stats_t s1{};
    EXPECT_TRUE(wait_until(
        [&] {
          s1 = c.stats();
          return s1.kernel_rx - s0.kernel_rx >= kCount;
        },
        Millis(20000)))
        << "frames taken from the TAP: " << s1.kernel_rx - s0.kernel_rx;
    EXPECT_EQ(s1.kernel_rx - s0.kernel_rx, kCount) << "frames besides ours through the TAP";
    size_t expected = kCount - (s1.impair_dropped - s0.impair_dropped) + (s1.impair_duplicated - s0.impair_duplicated);
    uint8_t buf[128];
    struct pollfd pf = {rx, POLLIN, 0};
    while (seen.size() < expected && poll(&pf, 1, 20000) == 1) {
      struct sockaddr_ll from{};
      socklen_t fl = sizeof from;
      ssize_t r = recvfrom(rx, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
      // Our frames: outgoing UDP to kPort.
      if (r >= 46 && from.sll_pkttype == PACKET_OUTGOING && buf[23] == 17 &&
          buf[36] == (kPort >> 8) && buf[37] == (kPort & 0xff)) {
        uint32_t s;
        memcpy(&s, buf + 42, 4);
        seen.push_back(s);
      }
    }
    EXPECT_EQ(seen.size(), expected) << "frames on the wire, of those the adapter let through";
    p = kop_soft_impair_t{};  // off again
    EXPECT_EQ(c.ioctl(KOP_SOFT_REQ_IMPAIR, &p, sizeof p), 0);
    return seen;
  };
  auto a = run(42), b = run(42), d = run(43);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, d);
  EXPECT_LT(a.size(), kCount);  // some dropped
  std::set<uint32_t> uniq(a.begin(), a.end());
  EXPECT_LT(uniq.size(), a.size());  // some duplicated
  EXPECT_FALSE(std::is_sorted(a.begin(), a.end()));  // some reordered
  close(tx);
  close(rx);
  close(sink);
}

// Garbage on the control socket and in the doorbells is counted and
// ignored; invalid requests still complete, in order; nobody else suffers.
TEST(SoftAdapterE2E, GarbageIsCountedNotFatal) {
  Net n;
  ASSERT_TRUE(n.sa.ok()) << n.sa.error();
  Client c;
  ASSERT_EQ(c.start(), 0);
  // Unknown request, short records, requests before their time.
  EXPECT_EQ(c.ioctl(0x12345678, nullptr, 0), ENOTTY);
  uint8_t small[2] = {};
  EXPECT_EQ(c.ioctl(QUOR_GET_COPYBLOCK, small, sizeof small), EFAULT);
  uint32_t big = 1u << 30;
  quor_rx_filter_t bad{};
  bad.tcp = 9;
  EXPECT_EQ(c.ioctl(QUOR_RX_FILTER, &bad, sizeof bad), EINVAL);
  quor_qel_params p{0, 4096, 7, 0};  // no such filter mode
  EXPECT_EQ(c.ioctl(QUOR_SET_QEL_PARAMS, &p, sizeof p), EINVAL);
  // Sizes (before enable) are rounded and clamped, as a driver's are: the
  // granted size is read back.
  Client fresh;
  ASSERT_EQ(fresh.open() == 0 ? fresh.claim() : -1, 0);
  for (auto [asked, granted] : {std::pair{big, 64u << 20}, std::pair{1u, 64u << 10},
                                std::pair{100000u, 131072u}}) {
    p = quor_qel_params{0, asked, 0, 0};
    EXPECT_EQ(fresh.ioctl(QUOR_SET_QEL_PARAMS, &p, sizeof p), 0) << asked;
    EXPECT_EQ(fresh.ioctl(QUOR_GET_QEL_PARAMS, &p, sizeof p), 0);
    EXPECT_EQ(p.recvq_size, granted) << asked;
  }
  EXPECT_EQ(c.ioctl(QUOR_SET_RAW, nullptr, 0), 0);  // root: the raw endpoint of the board-access tools
  // Raw bytes on a connection of our own: no magic, no reply channel.
  int raw = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  struct sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  strncpy(sa.sun_path, n.sa.node(0).c_str(), sizeof sa.sun_path - 1);
  ASSERT_EQ(connect(raw, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  for (int i = 0; i < 50; i++) {
    uint8_t junk[100];
    for (auto &j : junk) j = static_cast<uint8_t>(rand());
    send(raw, junk, static_cast<size_t>(1 + i), 0);
  }
  close(raw);
  // Invalid doorbell requests: bad type, header too long, payload outside
  // the ring, frame too long. Each completes.
  uint8_t req[64];
  uint16_t before = c.reap();
  std::vector<std::array<uint8_t, 64>> bads;
  auto mk = [&](uint32_t off, uint16_t len, uint8_t hl, uint8_t type) {
    std::array<uint8_t, 64> r{};
    uint32_t beo = htonl(off);
    uint16_t bel = htons(len);
    memcpy(r.data(), &beo, 4);
    memcpy(r.data() + 4, &bel, 2);
    r[62] = hl;
    r[63] = type;
    bads.push_back(r);
  };
  mk(0, 10, 57, NRQ_UREQ_QEL_PIO);
  mk(8190, 10, 42, NRQ_UREQ_QEL_PIO);
  mk(0, 5000, 42, NRQ_UREQ_QEL_PIO);
  mk(0xffffffff, 0xffff, 42, NRQ_UREQ_QEL_DMA);
  mk(0, 10, 42, 7);
  for (auto &r : bads) {
    memcpy(req, r.data(), 64);
    ASSERT_EQ(c.post_raw(req), 0);
  }
  ASSERT_EQ(c.drain(), 0);
  EXPECT_EQ(static_cast<uint16_t>(c.reap() - before), bads.size());
  EXPECT_EQ(c.stats().ep_invalid, bads.size());
  // Garbage in the flow window is survived too.
  c.flow()->rx_flow.flow_desc = 0xdeadbeef;
  // The daemon still serves everyone.
  Client other;
  ASSERT_EQ(other.start(), 0);
  EXPECT_TRUE(n.sa.process().running());
  Outcome o = n.sa.stop();
  EXPECT_TRUE(o.ok()) << o.message << n.sa.process().err();
}

// Stopped in the middle of a send flood (the wire's sender thread busy, the
// transmit ring full), the daemon still ends cleanly: status 0, TAP gone.
TEST(SoftAdapterE2E, StopDuringSendFlood) {
  Net n;
  ASSERT_TRUE(n.sa.ok()) << n.sa.error();
  Client c;
  ASSERT_EQ(c.start(), 0);
  // For a MAC nobody owns: the peer's kernel drops them at once.
  const uint8_t nobody[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
  auto f = satest::udp_frame(nobody, kBoardMac, satest::ip_of(n.net.dut_ip()),
                             satest::ip_of(n.net.peer_ip()), 5000, 9600, std::vector<uint8_t>(18, 0));
  std::atomic<uint64_t> posted{0};
  std::atomic<int> why{0};
  std::thread flood([&] {
    int rc;
    while ((rc = c.send(f.data(), static_cast<uint32_t>(f.size()))) == 0) posted++;
    why = rc;
  });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (posted < 20000 && why == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  EXPECT_GE(posted.load(), 20000u) << "the flood did not get going (" << why << ")";
  Outcome o = n.sa.stop();
  flood.join();
  EXPECT_TRUE(o.ok()) << o.message << n.sa.process().err();
  EXPECT_NE(why.load(), 0);  // the client saw the daemon go
  EXPECT_FALSE(n.net.run(Role::dut, {"ip", "link", "show", SoftAdapter::tap(0)}, Millis(5000)).ok())
      << "the TAP outlived the daemon";
}

// Bad command lines, a missing namespace and a taken TAP name end the
// daemon with status 1 and a message.
TEST(SoftAdapterE2E, DaemonStartErrors) {
  NetFixture net;
  ASSERT_TRUE(net.ok()) << net.error();
  std::string dev = net.dir();
  std::string wire = "wire=" + net.ns(Role::wire) + ",wire-if=wire0";
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"--bogus"}, "unknown option"},
      {{"--board", "dut=" + net.ns(Role::dut)}, "needs"},
      {{"--board", "dut=no_such_ns_" + std::to_string(getpid()) + "," + wire}, "namespace"},
      {{"--board", "dut=" + net.ns(Role::dut) + ",wire=" + net.ns(Role::wire) + ",wire-if=nope"},
       "wire interface"},
      {{"--board", "dut=" + net.ns(Role::dut) + "," + wire + ",tap=lo"}, "taken"},
      {{"--board", "dut=" + net.ns(Role::dut) + "," + wire + ",mac=01:00:00:00:00:01"}, "bad"},
      {{"--board", "dut=" + net.ns(Role::dut) + "," + wire, "--endpoints", "8", "--root-endpoints", "9"},
       "--root-endpoints is more than --endpoints"},
  };
  for (const Case &k : cases) {
    std::vector<std::string> argv = {SoftAdapter::binary(), "--dev-dir", dev};
    argv.insert(argv.end(), k.args.begin(), k.args.end());
    Process p = net.start(Role::wire, argv);
    Outcome o = p.wait(Millis(10000));
    EXPECT_TRUE(o.exited_with(1)) << k.says << ": " << o.message;
    EXPECT_NE(p.err().find(k.says), std::string::npos) << p.err();
  }
}

// Requests from many threads and a forked child on one handle: every reply
// reaches its own caller.
TEST(SoftAdapterE2E, ConcurrentRequestsOnOneHandle) {
  Net n;
  ASSERT_TRUE(n.sa.ok()) << n.sa.error();
  Client c;
  ASSERT_EQ(c.open(), 0);
  ASSERT_EQ(c.claim(), 0);
  auto hammer = [&](int id, int rounds) {
    for (int i = 0; i < rounds; i++) {
      kop_soft_stats_t s{};
      s.endpoint = (id + i) % 8;
      if (c.ioctl(KOP_SOFT_REQ_STATS, &s, sizeof s) != 0 || s.endpoint != (id + i) % 8) return false;
      quor_get_nic_id_t nid{};
      if (c.ioctl(QUOR_GET_NIC_ID, &nid, sizeof nid) != 0 || nid.nic_id != 0x025153000001ull)
        return false;
    }
    return true;
  };
  pid_t child = fork();
  if (child == 0) _exit(hammer(100, 2000) ? 0 : 1);
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 6; t++) ts.emplace_back([&, t] { bad += hammer(t, 1000) ? 0 : 1; });
  for (auto &t : ts) t.join();
  int st = 0;
  waitpid(child, &st, 0);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

// An idle daemon sleeps: with an endpoint claimed and enabled, and nothing
// to do, it uses next to no processor time.
TEST(SoftAdapterE2E, IdleDaemonSleeps) {
  Net n;
  ASSERT_TRUE(n.sa.ok()) << n.sa.error();
  Client c;
  ASSERT_EQ(c.start(), 0);
  auto cpu_ticks = [&] {
    std::ifstream f("/proc/" + std::to_string(n.sa.process().pid()) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::istringstream in(s.substr(s.rfind(')') + 2));
    std::string field;
    uint64_t utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; i++) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    return utime + stime;
  };
  uint64_t before = cpu_ticks();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the measured window
  uint64_t used = cpu_ticks() - before;
  EXPECT_LE(used, 10u) << "an idle daemon used " << used << " clock ticks in 2 s";
}

// The layer's view of the boards: two boards of one daemon, each found by
// its TAP's MAC in its own dut namespace, with its address and link state.
TEST(SoftAdapterE2E, TwoBoardsThroughTheLayer) {
  NetFixture net({.boards = 2});
  SoftAdapter sa(net);
  ASSERT_TRUE(sa.ok()) << sa.error();
  kop_handle_t h;
  ASSERT_EQ(kop_open_any_board(&h, 1), 0);
  uint32_t count = 0;
  EXPECT_EQ(kop_ioctl(h, QUOR_GET_BOARD_COUNT, &count, sizeof count), 0);
  EXPECT_EQ(count, 2u);
  kop_close(h);
  for (int b = 0; b < 2; b++) {
    Outcome o = net.run_in(
        b == 0 ? Role::dut : Role::dut2,
        [&]() -> int {
          kop_ifaddrs *list = nullptr;
          int n = 0;
          if (kop_getifaddrs(&list, 1, &n) != 0 || n != 1) return 10 + n;
          int rc = 0;
          if (std::string(list->kop_ifa_name) != SoftAdapter::tap(b)) rc = 2;
          if (list->kop_ifa_boardnum != static_cast<uint32_t>(b)) rc = 3;
          if (ntohl(list->kop_ifa_ipaddr) != satest::ip_of(b == 0 ? net.dut_ip() : net.dut2_ip()))
            rc = 4;
          if (list->kop_ifa_macaddr[5] != b + 1 || (list->kop_ifa_link_state & 1) != 1) rc = 5;
          kop_freeifaddrs(list);
          return rc;
        },
        Millis(10000), "kop_getifaddrs");
    EXPECT_TRUE(o.ok()) << "board " << b << ": " << o.message;
  }
  // An endpoint of board 1 reaches board 0's kernel over the shared segment.
  Client c;
  ASSERT_EQ(c.open(1), 0);
  ASSERT_EQ(c.claim(), 0);
  ASSERT_EQ(c.enable_and_map(), 0);
  int rx = net.socket_in(Role::dut, AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in sa_in{};
  sa_in.sin_family = AF_INET;
  sa_in.sin_port = htons(9600);
  inet_pton(AF_INET, net.dut_ip(), &sa_in.sin_addr);
  ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr *>(&sa_in), sizeof sa_in), 0);
  const uint8_t board0[6] = {0x02, 0x51, 0x53, 0, 0, 1}, board1[6] = {0x02, 0x51, 0x53, 0, 0, 2};
  auto f = satest::udp_frame(board0, board1, satest::ip_of(net.dut2_ip()),
                             satest::ip_of(net.dut_ip()), 5000, 9600, seq_payload(7, 16));
  ASSERT_EQ(c.send(f.data(), static_cast<uint32_t>(f.size())), 0);
  struct pollfd p = {rx, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1) << "board 0's kernel got nothing";
  uint8_t buf[64];
  EXPECT_EQ(recv(rx, buf, sizeof buf, 0), 16);
  close(rx);
}

// The tools' board option: a number, a MAC (or its suffix, any case) or an
// interface name find the product and unit; a board beyond the count does
// not.
TEST(SoftAdapterE2E, BoardOptionFindsProductAndUnit) {
  NetFixture net({.boards = 2});
  SoftAdapter sa(net);
  ASSERT_TRUE(sa.ok()) << sa.error();
  struct Case {
    const char *board;
    Role where;  // interface names are looked up in this namespace
    int rc, unit;
  };
  const Case cases[] = {
      {"", Role::dut, 0, 0},
      {"0", Role::dut, 0, 0},
      {"1", Role::dut, 0, 1},
      {"2", Role::dut, EINVAL, -1},
      {"1x", Role::dut, EINVAL, -1},
      {"02:51:53:00:00:02", Role::dut, 0, 1},
      {"00:00:01", Role::dut, 0, 0},
      {"00:00:0A", Role::dut, EINVAL, -1},
      {"qsa0", Role::dut, 0, 0},
      {"qsa1", Role::dut2, 0, 1},
  };
  for (const Case &k : cases) {
    auto got = net.in_thread(k.where, [&] {
      uint8_t product = 0xff;
      int unit = -1;
      int rc = kop_translate_to_product(k.board, &product, &unit);
      return std::tuple{rc, int(product), unit};
    });
    ASSERT_TRUE(got) << k.board;
    auto [rc, product, unit] = *got;
    EXPECT_EQ(rc, k.rc) << "board '" << k.board << "'";
    if (k.rc != 0) continue;
    EXPECT_EQ(product, 1) << k.board;
    EXPECT_EQ(unit, k.unit) << k.board;
  }
}

// Open errors keep their meaning: no node ENOENT, a node without a daemon
// ENODEV, a refused node EACCES; a handle whose daemon went away answers
// ENODEV, its doorbell too, within a bounded wait.
TEST(SoftAdapterE2E, OpenErrorsAndDaemonGone) {
  Net n;
  ASSERT_TRUE(n.sa.ok()) << n.sa.error();
  kop_handle_t h;
  EXPECT_EQ(kop_open(5, -1, &h, 1), ENOENT);
  // Refused: a process without rights to the node (mode 0660, root's).
  pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    kop_handle_t x;
    _exit(kop_open(0, -1, &x, 1) == EACCES ? 0 : 1);
  }
  int st = 0;
  waitpid(child, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "unprivileged open not refused";

  Client c;
  ASSERT_EQ(c.start(), 0);
  // A request the daemon cannot take once it is stopped.
  ASSERT_TRUE(n.sa.process().signal(SIGSTOP));
  auto f = satest::udp_frame(n.net.peer_mac().data(), kBoardMac, 1, 2, 3, 4, seq_payload(0, 8));
  ASSERT_EQ(c.send(f.data(), static_cast<uint32_t>(f.size())), 0);
  ASSERT_TRUE(n.sa.process().signal(SIGKILL));
  n.sa.process().wait(Millis(5000));
  quor_get_nic_id_t id{};
  EXPECT_EQ(c.ioctl(QUOR_GET_NIC_ID, &id, sizeof id), ENODEV);
  // The doorbell ring takes what it has room for; then the sender's wait
  // for room (a request, or the ring's entry) ends with ENODEV.
  auto t0 = std::chrono::steady_clock::now();
  int rc = 0, sends = 0;
  while (rc == 0 && sends < 64) {
    rc = c.send(f.data(), static_cast<uint32_t>(f.size()));
    sends++;
  }
  EXPECT_EQ(rc, ENODEV) << "after " << sends << " sends";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(11));
  // The node the dead daemon left behind.
  EXPECT_EQ(kop_open(0, -1, &h, 1), ENODEV);
  EXPECT_EQ(kop_open_any_board(&h, 1), ENODEV);
}

// Who gets a frame: a kernel-copy filter shares it with the kernel, a plain
// filter takes it from the kernel, RAW and ALLMULTI modes add copies without
// changing the kernel's share, and a VLAN tag the wire stripped into the
// packet metadata is back in the frame.
TEST(SoftAdapterE2E, FilterModesAndKernelShare) {
  Net n;
  ASSERT_TRUE(n.sa.ok()) << n.sa.error();
  Client c;
  ASSERT_EQ(c.start(), 0);
  uint32_t dut = satest::ip_of(n.net.dut_ip());
  auto kernel_socket = [&](uint16_t port) {
    int fd = n.net.socket_in(Role::dut, AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) return -1;
    return fd;
  };
  auto kernel_got = [](int fd, int ms) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
  };
  auto endpoint_got = [&](uint16_t tag, std::vector<uint8_t> *frame = nullptr) {
    std::vector<RxMsg> m;
    std::string why;
    bool ok = wait_until([&] { return c.reader.take_batch(m, &why) > 0; }, Millis(3000));
    if (!ok || m.size() != 1 || m[0].tag != tag) return false;
    if (frame) *frame = m[0].frame;
    return true;
  };
  ASSERT_TRUE(peer_send(n.net, 9000, 0, 1, 8));  // resolve first
  {
    int k = kernel_socket(9001);
    ASSERT_EQ(c.add_filter(dut, 9001, 11, QUOR_RX_FILTER_UDP, true), 0);
    ASSERT_TRUE(peer_send(n.net, 9001, 1, 1, 8));
    EXPECT_TRUE(endpoint_got(11)) << "kernel-copy filter: endpoint";
    EXPECT_TRUE(kernel_got(k, 3000)) << "kernel-copy filter: kernel";
    close(k);
  }
  {
    int k = kernel_socket(9002);
    ASSERT_EQ(c.add_filter(dut, 9002, 12), 0);
    ASSERT_TRUE(peer_send(n.net, 9002, 2, 1, 8));
    EXPECT_TRUE(endpoint_got(12)) << "plain filter: endpoint";
    EXPECT_FALSE(kernel_got(k, 300)) << "plain filter: the kernel got it too";
    close(k);
  }
  {
    uint32_t mode = 2;  // RAW
    ASSERT_EQ(c.ioctl(QUOR_SET_FILTER_MODE, &mode, 4), 0);
    int k = kernel_socket(9003);
    ASSERT_TRUE(peer_send(n.net, 9003, 3, 1, 8));
    EXPECT_TRUE(endpoint_got(0)) << "raw mode: endpoint";
    EXPECT_TRUE(kernel_got(k, 3000)) << "raw mode: kernel";
    close(k);
  }
  {
    uint32_t mode = 1;  // ALLMULTI
    ASSERT_EQ(c.ioctl(QUOR_SET_FILTER_MODE, &mode, 4), 0);
    int fd = n.net.socket_in(Role::peer, AF_INET, SOCK_DGRAM, 0);
    struct in_addr ifa;
    inet_pton(AF_INET, n.net.peer_ip(), &ifa);
    ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa), 0);
    struct sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9004);
    inet_pton(AF_INET, "239.1.2.3", &to.sin_addr);
    ASSERT_EQ(sendto(fd, "mcast", 5, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 5);
    close(fd);
    std::vector<uint8_t> f;
    ASSERT_TRUE(endpoint_got(0, &f)) << "allmulti: endpoint";
    EXPECT_EQ(f[0], 0x01);  // the group's MAC
    mode = 0;
    ASSERT_EQ(c.ioctl(QUOR_SET_FILTER_MODE, &mode, 4), 0);
  }
  {
    quor_rx_filter_t r{};
    r.ip_addr = dut;
    r.port = 9005;
    r.vlan = 0x200c;  // VLAN 12, priority 1
    r.tag = 13;
    ASSERT_EQ(c.ioctl(QUOR_RX_FILTER, &r, sizeof r), 0);
    int raw = n.net.socket_in(Role::peer, AF_PACKET, SOCK_RAW, 0);
    ASSERT_GE(raw, 0);
    auto frame = satest::udp_frame(kBoardMac, n.net.peer_mac().data(),
                                   satest::ip_of(n.net.peer_ip()), dut, 1, 9005,
                                   seq_payload(5, 8), 0x200c);
    struct sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_ifindex = static_cast<int>(*n.net.in_thread(Role::peer, [&] {
      return if_nametoindex(n.net.peer_ifname());
    }));
    ll.sll_halen = 6;
    memcpy(ll.sll_addr, kBoardMac, 6);
    ASSERT_EQ(sendto(raw, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr *>(&ll), sizeof ll),
              static_cast<ssize_t>(frame.size()));
    close(raw);
    std::vector<uint8_t> f;
    ASSERT_TRUE(endpoint_got(13, &f)) << "vlan filter";
    ASSERT_EQ(f.size(), frame.size());
    EXPECT_EQ(0, memcmp(f.data(), frame.data(), frame.size())) << "tag not back in the frame";
  }
}

// The test network's address has its broadcast, so a broadcast filter takes
// datagrams the peer sends to the subnet's broadcast address.
TEST(SoftAdapterE2E, SubnetBroadcastReachesABroadcastFilter) {
  Net n;
  ASSERT_TRUE(n.sa.ok()) << n.sa.error();
  Client c;
  ASSERT_EQ(c.start(), 0);
  ASSERT_EQ(c.add_filter(0xffffffffu, 9600, 21), 0);
  int fd = n.net.socket_in(Role::peer, AF_INET, SOCK_DGRAM, 0);
  int one = 1;
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one), 0);
  struct sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9600);
  inet_pton(AF_INET, "198.18.0.255", &to.sin_addr);
  ASSERT_EQ(sendto(fd, "subnet", 6, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 6);
  close(fd);
  std::vector<RxMsg> m;
  std::string why;
  ASSERT_TRUE(wait_until([&] { return c.reader.take_batch(m, &why) > 0; }, Millis(5000)))
      << "subnet broadcast not delivered " << why;
  EXPECT_EQ(m[0].tag, 21);
}
