// The adapter's loop keeps serving while clients flood it with its longest
// requests: pings from the peer to the dut's kernel (through the wire, the
// daemon and the TAP) are all answered under a flood of DMA benchmarks and
// under a flood of port filters (with a few thousand kernel sockets in the
// namespace to look through), and most are answered while a benchmark is
// in progress. How fast they are against an idle adapter is printed, not
// asserted: on a loaded machine that is the scheduler's figure.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "softadapter.h"

using namespace qel::testnet;
using namespace std::chrono_literals;
using satest::Client;

namespace {

using Clock = std::chrono::steady_clock;

// An ICMP echo: when it left, when its answer came, the round trip in
// microseconds (a lost one counts as 1 s).
struct Ping {
  Clock::time_point sent, answered;
  double us = 1e6;
};

// Echoes from the peer to the dut, one every 2 ms, so that they sample a
// flood's whole course rather than a moment of it: `count` of them, and
// more (up to ten times as many) until `enough` holds.
std::vector<Ping> pings(NetFixture &net, int count, const std::function<bool()> &enough = nullptr) {
  int fd = net.socket_in(Role::peer, AF_INET, SOCK_RAW, IPPROTO_ICMP);
  std::vector<Ping> out;
  // The measuring thread itself must not wait behind the flood's threads
  // for a processor: what is measured is the adapter.
  struct sched_param sp = {};
  sp.sched_priority = 2;
  int old_policy = sched_getscheduler(0);
  struct sched_param old_sp = {};
  sched_getparam(0, &old_sp);
  bool rt = sched_setscheduler(0, SCHED_FIFO, &sp) == 0;
  if (fd < 0) return out;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  inet_pton(AF_INET, net.dut_ip(), &to.sin_addr);
  uint16_t id = static_cast<uint16_t>(getpid());
  for (int seq = 0; seq < count || (enough && !enough() && seq < 10 * count); seq++) {
    uint8_t req[16] = {ICMP_ECHO, 0, 0, 0, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id),
                       static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
    uint32_t sum = 0;
    for (int i = 0; i < 16; i += 2) sum += static_cast<uint32_t>(req[i] << 8 | req[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    req[2] = static_cast<uint8_t>(~sum >> 8);
    req[3] = static_cast<uint8_t>(~sum);
    Ping ping;
    ping.sent = Clock::now();
    auto deadline = ping.sent + 1s;
    auto next = ping.sent + 2ms;
    sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    while (Clock::now() < deadline) {
      struct pollfd p = {fd, POLLIN, 0};
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      if (poll(&p, 1, std::max(left, 1)) <= 0) continue;
      uint8_t buf[256];
      ssize_t r = recv(fd, buf, sizeof buf, 0);
      if (r < 28) continue;
      size_t ihl = (buf[0] & 0x0f) * 4u;
      const uint8_t *icmp = buf + ihl;
      if (static_cast<size_t>(r) < ihl + 8 || icmp[0] != ICMP_ECHOREPLY) continue;
      if ((icmp[4] << 8 | icmp[5]) != id || (icmp[6] << 8 | icmp[7]) != (seq & 0xffff)) continue;
      ping.answered = Clock::now();
      ping.us = std::chrono::duration<double, std::micro>(ping.answered - ping.sent).count();
      break;
    }
    out.push_back(ping);
    while (Clock::now() < next) {
      struct pollfd p = {fd, 0, 0};
      poll(&p, 1, 1);  // pacing only
    }
  }
  close(fd);
  if (rt) sched_setscheduler(0, old_policy, &old_sp);
  return out;
}

std::vector<double> round_trips(const std::vector<Ping> &ps) {
  std::vector<double> us;
  for (const Ping &p : ps) us.push_back(p.us);
  return us;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Runs `flood` on `threads` threads until the pings are done; each thread
// counts itself in `ready` once set up. The pings go on until the flood has
// made `least` requests meanwhile (*during: how many it made).
using Flood = std::function<void(int, std::atomic<bool> &, std::atomic<int> &)>;
std::vector<Ping> pings_under(NetFixture &net, int threads, const Flood &flood, std::atomic<uint64_t> &requests,
                              uint64_t least, uint64_t *during) {
  std::atomic<bool> stop{false};
  std::atomic<int> ready{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; i++) ts.emplace_back([&, i] { flood(i, stop, ready); });
  // Every flooding client is set up (claims and mappings are not the
  // flood) and the flood is on before the measure starts.
  bool on = wait_until([&] { return ready.load() == threads && requests.load() >= static_cast<uint64_t>(threads); }, 60s);
  uint64_t before = requests;
  std::vector<Ping> t = on ? pings(net, 200, [&] { return requests - before >= least; }) : std::vector<Ping>{};
  *during = requests - before;
  stop = true;
  for (auto &th : ts) th.join();
  EXPECT_TRUE(on) << "the flood did not start";
  return t;
}

// Every ping answered within its second while the flood made its requests.
void expect_all_answered(const std::vector<Ping> &idle, const std::vector<Ping> &busy, const char *what,
                         uint64_t requests, uint64_t least) {
  ASSERT_GE(busy.size(), 200u) << what;
  std::vector<double> us = round_trips(busy);
  size_t lost = static_cast<size_t>(std::count(us.begin(), us.end(), 1e6));
  EXPECT_EQ(lost, 0u) << what << ": pings unanswered within a second";
  EXPECT_GE(requests, least) << what << ": the flood hardly ran while " << busy.size() << " pings did";
  printf("%s: median %.0f us (idle %.0f us), slowest %.0f us, %llu requests served meanwhile\n", what, median(us),
         median(round_trips(idle)), *std::max_element(us.begin(), us.end()),
         static_cast<unsigned long long>(requests));
}

}  // namespace

TEST(SoftAdapterLatency, PingsUnderDmaBenchAndPortFilterFloods) {
  NetFixture net;
  ASSERT_TRUE(net.ok()) << net.error();
  SoftAdapter sa(net, AdapterOptions{.args = {"--endpoints", "40"}});
  ASSERT_TRUE(sa.ok()) << sa.error();
  pings(net, 20);  // neighbours resolved, caches warm
  std::vector<Ping> idle = pings(net, 200);
  ASSERT_EQ(idle.size(), 200u);

  // Benchmarks of the largest size, back to back from one client: each
  // holds the adapter's worker for milliseconds, long beside a ping. A
  // loop that waited for them would answer a ping only between two, never
  // within one; so most pings must fall within a benchmark (from its
  // request to its answer, as the client sees them: a late look at the
  // answer only widens that). The client runs before the flood of other
  // programs on the machine, so that it asks again at once.
  std::atomic<uint64_t> benches{0};
  std::vector<std::pair<Clock::time_point, Clock::time_point>> spans;
  uint64_t during = 0;
  std::vector<Ping> under_dma = pings_under(
      net, 1,
      [&](int, std::atomic<bool> &stop, std::atomic<int> &ready) {
        Client c;
        if (c.open() != 0) return;
        struct sched_param sp = {};
        sp.sched_priority = 1;
        sched_setscheduler(0, SCHED_FIFO, &sp);
        ready++;
        while (!stop) {
          vq_dmabench_t r{0, static_cast<uint16_t>(benches & 1), 12, 16384, 0};  // 64 MiB
          auto asked = Clock::now();
          if (c.ioctl(QUOR_DMABENCH, &r, sizeof r) != 0) return;
          spans.emplace_back(asked, Clock::now());
          benches++;
        }
      },
      benches, 2, &during);
  expect_all_answered(idle, under_dma, "DMA benchmark flood", during, 2);
  size_t within = 0;
  for (const Ping &p : under_dma)
    if (p.us < 1e6 && std::any_of(spans.begin(), spans.end(), [&](const auto &s) {
          return s.first <= p.sent && p.answered <= s.second;
        }))
      within++;
  EXPECT_GE(within, under_dma.size() / 2) << "pings answered while a benchmark ran: " << within << " of "
                                          << under_dma.size() << " (" << spans.size() << " benchmarks)";
  std::vector<double> span_us;
  for (const auto &s : spans) span_us.push_back(std::chrono::duration<double, std::micro>(s.second - s.first).count());
  printf("DMA benchmark flood: %zu of %zu pings answered while a benchmark ran (benchmarks of %.0f us, median)\n",
         within, under_dma.size(), median(span_us));

  // Port filters added and removed as fast as 30 clients can, with a few
  // thousand kernel sockets in the namespace.
  struct rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  std::vector<int> socks;
  for (int i = 0; i < 3000 && static_cast<rlim_t>(i) + 200 < rl.rlim_cur; i++) {
    int fd = net.socket_in(Role::dut, AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) break;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(20000 + i));
    bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    socks.push_back(fd);
  }
  uint32_t ip = satest::ip_of(net.dut_ip());
  std::atomic<uint64_t> filters{0};
  std::vector<Ping> under_filters = pings_under(
      net, 30,
      [&](int i, std::atomic<bool> &stop, std::atomic<int> &ready) {
        Client c;
        if (c.start() != 0) return;
        ready++;
        uint16_t port = static_cast<uint16_t>(40000 + i);
        while (!stop) {
          if (c.add_filter(ip, port, 1) != 0 || c.add_filter(ip, port, 1, QUOR_RX_FILTER_UDP, false, true) != 0)
            return;
          filters += 2;
        }
      },
      filters, 300, &during);
  expect_all_answered(idle, under_filters, "port filter flood", during, 300);
  for (int fd : socks) close(fd);
}
