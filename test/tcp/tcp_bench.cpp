// tcp_bench - the stack's TCP against a Linux peer, beside kernel TCP on
// the same path: bulk throughput into a sink and the round trip of 14 bytes
// through an echo (p50, p99), printed with their ratios, over the software
// adapter (the stack against kernel TCP in the dut namespace, both over the
// same adapter and wire) and over the packet-socket test interface (against
// kernel to kernel over a plain veth). Over the adapter the round trip is
// also split at the adapter's wire end: the dut's side (receiver and
// adapter) apart from the peer's. Over the adapter also small frames
// in: bursts of SYNs with a bad checksum (dropped by either receiver) sent
// from the peer as fast as it can, each followed by a real connection: the
// rate at which the receiver took the burst (frames over the time until the
// connection was answered) and the connection's delay after the burst.
// Run by hand as root:
//   tcp_bench [MiB of bulk, default 512] [round trips, default 20000]
//
// Stack: stack_echo in the dut namespace (--tcp-echo, --tcp-sink), its
// sink's report marking the end of the bulk. Kernel: this program's own
// echo and sink on sockets of the dut namespace. The peer side is the same
// code for all, its congestion control pinned to cubic.

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "netfixture.h"
#include "sin_of.h"
#include "softadapter.h"
#include "syn_burst.h"

using namespace qel::testnet;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint16_t kEcho = 7, kSink = 9, kBurstPort = 13;

[[noreturn]] void fail(const std::string &why) {
  fprintf(stderr, "tcp_bench: %s\n", why.c_str());
  exit(1);
}

constexpr int kBursts[] = {1000, 20000};
constexpr size_t kNBursts = sizeof kBursts / sizeof kBursts[0];

struct Burst {
  double frames_per_s = 0;  // the burst over the time until the connection was answered
  double connect_ms = 0;    // from the burst's last frame to the connection answered
};

struct Result {
  double mb_per_s = 0;
  double p50_us = 0, p99_us = 0;
  double turn_p50_us = 0, turn_p99_us = 0;  // the dut's side of a round trip, seen on the wire
  Burst burst[kNBursts];
};

// Watches the adapter's wire end for the echo's 14-byte segments: the time
// from a request passing there to its echo passing back is the dut's side
// of the round trip (the receiver and the adapter), without the peer's.
class WireWatch {
 public:
  explicit WireWatch(NetFixture &net) {
    fd_ = net.socket_in(Role::wire, AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd_ < 0) fail("packet socket in wire");
    ifreq ifr{};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", net.wire_ifname().c_str());
    if (ioctl(fd_, SIOCGIFINDEX, &ifr) != 0) fail("wire interface index");
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_ALL);
    ll.sll_ifindex = ifr.ifr_ifindex;
    int on = 1, room = 8 << 20;
    if (bind(fd_, reinterpret_cast<sockaddr *>(&ll), sizeof ll) != 0 ||
        setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0)
      fail("wire watch setup");
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
    thread_ = std::thread([this] { run(); });
  }
  // Ends the watch; the dut's side of each round trip, microseconds, sorted.
  std::vector<double> finish() {
    stop_ = true;
    thread_.join();
    close(fd_);
    std::sort(turns_.begin(), turns_.end());
    return turns_;
  }

 private:
  void run() {
    double request = -1;
    uint8_t f[2048];
    char ctl[256];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      iovec iov{f, sizeof f};
      msghdr mh{};
      mh.msg_iov = &iov;
      mh.msg_iovlen = 1;
      mh.msg_control = ctl;
      mh.msg_controllen = sizeof ctl;
      ssize_t n = recvmsg(fd_, &mh, MSG_DONTWAIT);
      if (n < 54 || f[12] != 0x08 || f[13] != 0x00 || f[23] != IPPROTO_TCP) continue;
      int ihl = (f[14] & 0xf) * 4, tot = f[16] << 8 | f[17];
      const uint8_t *tcp = f + 14 + ihl;
      if (14 + ihl + 20 > n) continue;
      int thl = (tcp[12] >> 4) * 4;
      if (tot - ihl - thl != 14) continue;
      double t = -1;
      for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
          timespec ts;
          std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
          t = static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
        }
      if (t < 0) continue;
      uint16_t sport = static_cast<uint16_t>(tcp[0] << 8 | tcp[1]), dport = static_cast<uint16_t>(tcp[2] << 8 | tcp[3]);
      if (dport == kEcho) {
        request = t;
      } else if (sport == kEcho && request >= 0) {
        turns_.push_back(t - request);
        request = -1;
      }
    }
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<double> turns_;
};

Burst burst_in(NetFixture &net, const char *addr, int n) {
  tcptest::SynBurst sb = tcptest::syn_burst(net, addr, kBurstPort, n, 10s);
  if (!sb.error.empty()) fail(std::to_string(n) + " bad SYNs: " + sb.error);
  return {sb.frames_per_s, sb.connect_ms};
}

// The peer's measures against an echo and a sink at addr. sink_done waits
// for the sink to have read everything (true) or gives up (false).
Result measure(NetFixture &net, const char *addr, size_t bulk, int trips, bool bursts,
               const std::function<bool()> &sink_done) {
  Result r;
  auto peer_socket = [&] {
    int fd = net.socket_in(Role::peer, AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("peer socket");
    static const char kCc[] = "cubic";
    if (setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, kCc, sizeof kCc - 1) != 0) fail("cubic on the peer");
    timeval tv{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
  };
  auto connect_to = [&](int fd, uint16_t port) {
    sockaddr_in s = sin_of(addr, port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&s), sizeof s) != 0)
      fail(std::string("connect to ") + addr + ": " + strerror(errno));
  };

  // Round trips of 14 bytes, after a warm-up.
  int fd = peer_socket();
  connect_to(fd, kEcho);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char msg[14] = "fourteen byte", back[14];
  std::unique_ptr<WireWatch> watch;
  std::vector<double> us;
  us.reserve(static_cast<size_t>(trips));
  for (int i = -1000; i < trips; i++) {
    if (i == 0 && bursts) watch = std::make_unique<WireWatch>(net);
    auto t0 = Clock::now();
    if (send(fd, msg, sizeof msg, MSG_NOSIGNAL) != sizeof msg) fail("echo send");
    for (size_t got = 0; got < sizeof back;) {
      ssize_t n = recv(fd, back + got, sizeof back - got, 0);
      if (n <= 0) fail("echo receive");
      got += static_cast<size_t>(n);
    }
    if (i >= 0) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  close(fd);
  std::sort(us.begin(), us.end());
  r.p50_us = us[us.size() / 2];
  r.p99_us = us[us.size() * 99 / 100];
  if (watch) {
    std::vector<double> turns = watch->finish();
    if (!turns.empty()) {
      r.turn_p50_us = turns[turns.size() / 2];
      r.turn_p99_us = turns[turns.size() * 99 / 100];
    }
  }

  // Bulk into the sink, until the sink has read it all.
  fd = peer_socket();
  connect_to(fd, kSink);
  std::vector<char> buf(1 << 16, 'x');
  auto t0 = Clock::now();
  for (size_t sent = 0; sent < bulk;) {
    ssize_t n = send(fd, buf.data(), std::min(buf.size(), bulk - sent), MSG_NOSIGNAL);
    if (n <= 0) fail("bulk send");
    sent += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  if (!sink_done()) fail("the sink did not report the end of the bulk");
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  close(fd);
  r.mb_per_s = static_cast<double>(bulk) / s / 1e6;
  for (size_t i = 0; bursts && i < kNBursts; i++) r.burst[i] = burst_in(net, addr, kBursts[i]);
  return r;
}

// The kernel's echo and sink in the dut namespace: one connection each.
struct KernelServers {
  std::atomic<size_t> sunk{0};
  std::atomic<bool> sink_ended{false};
  std::thread echo, sink, burst;
  int lb = -1;

  KernelServers(NetFixture &net) {
    auto listener = [&](uint16_t port) {
      int fd = net.socket_in(Role::dut, AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int on = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in s = sin_of(net.dut_ip(), port);
      if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&s), sizeof s) != 0 || listen(fd, 8) != 0)
        fail("kernel listener: " + std::string(strerror(errno)));
      return fd;
    };
    int le = listener(kEcho), ls = listener(kSink);
    lb = listener(kBurstPort);
    burst = std::thread([this] {
      for (int c; (c = accept(lb, nullptr, nullptr)) >= 0;) close(c);
    });
    echo = std::thread([le] {
      int c = accept(le, nullptr, nullptr);
      close(le);
      int one = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      char b[4096];
      ssize_t n;
      while ((n = recv(c, b, sizeof b, 0)) > 0)
        if (send(c, b, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
      close(c);
    });
    sink = std::thread([this, ls] {
      int c = accept(ls, nullptr, nullptr);
      close(ls);
      std::vector<char> b(1 << 16);
      ssize_t n;
      while ((n = recv(c, b.data(), b.size(), 0)) > 0) sunk += static_cast<size_t>(n);
      sink_ended = true;
      close(c);
    });
  }
  ~KernelServers() {
    echo.join();
    sink.join();
    shutdown(lb, SHUT_RDWR);
    burst.join();
    close(lb);
  }
};

// Kernel TCP in dut answering at the dut's address.
Result kernel_run(NetFixture &net, size_t bulk, int trips, bool bursts) {
  KernelServers servers(net);
  return measure(net, net.dut_ip(), bulk, trips, bursts, [&] {
    return wait_until([&] { return servers.sink_ended.load(); }, 60s) && servers.sunk == bulk;
  });
}

// stack_echo in dut, with env added (UNET_IF names the test interface;
// empty, the stack takes the adapters).
Result stack_run(NetFixture &net, const std::string &unet_if, size_t bulk, int trips, bool bursts) {
  Process echo = net.start(Role::dut,
                           {STACK_ECHO_PATH, "--tcp-echo", std::to_string(kEcho), "--tcp-sink",
                            std::to_string(kSink), "--tcp-echo", std::to_string(kBurstPort)},
                           {"UNET_IF=" + unet_if, "HSTK_AGENT_CONNECT=0"}, "stack_echo");
  if (!wait_until([&] { return echo.out().find("ready\n") != std::string::npos || !echo.running(); }, 20s) ||
      echo.out().find("ready\n") == std::string::npos)
    fail("stack_echo not ready: " + echo.out() + echo.err());
  std::string want = "tcp-sink " + std::to_string(kSink) + ": " + std::to_string(bulk) + " bytes";
  Result r = measure(net, net.dut_ip(), bulk, trips, bursts,
                     [&] { return wait_until([&] { return echo.out().find(want) != std::string::npos; }, 60s); });
  echo.signal(SIGTERM);
  echo.wait(10s);
  return r;
}

// A network with the software adapter in place: the dut kernel holds the
// dut's address on the adapter's host interface, so frames no filter of
// the stack takes reach the kernel over the same adapter and wire.
Result over_adapter(bool with_stack, size_t bulk, int trips) {
  NetFixture net;
  if (!net.ok()) fail(net.error());
  SoftAdapter sa(net);
  if (!sa.ok()) fail(sa.error());
  return with_stack ? stack_run(net, "", bulk, trips, true) : kernel_run(net, bulk, trips, true);
}

// A plain network: the dut's address lives on the veth end only. For the
// kernel run the dut kernel is given it (its local route is otherwise
// gone); the stack takes the veth end as its test interface.
Result over_veth(bool with_stack, size_t bulk, int trips) {
  NetFixture net(NetOptions{.plain = true});
  if (!net.ok()) fail(net.error());
  if (with_stack) return stack_run(net, net.dut_ifname(), bulk, trips, false);
  Outcome o = net.run(Role::dut,
                      {"ip", "route", "add", "local", net.dut_ip(), "dev", net.dut_ifname(), "table", "local",
                       "scope", "host", "src", net.dut_ip()},
                      10s);
  if (!o.ok()) fail(o.message);
  return kernel_run(net, bulk, trips, false);
}

void print(const char *title, const Result &stack, const Result &kernel) {
  printf("%s\n", title);
  printf("%-28s %12s %12s %8s\n", "", "stack", "kernel", "ratio");
  printf("%-28s %12.0f %12.0f %8.2f\n", "bulk into a sink, MB/s", stack.mb_per_s, kernel.mb_per_s,
         stack.mb_per_s / kernel.mb_per_s);
  printf("%-28s %12.1f %12.1f %8.2f\n", "14-byte round trip p50, us", stack.p50_us, kernel.p50_us,
         stack.p50_us / kernel.p50_us);
  printf("%-28s %12.1f %12.1f %8.2f\n", "14-byte round trip p99, us", stack.p99_us, kernel.p99_us,
         stack.p99_us / kernel.p99_us);
}

}  // namespace

int main(int argc, char **argv) {
  size_t bulk = (argc > 1 ? strtoul(argv[1], nullptr, 10) : 512) << 20;
  int trips = argc > 2 ? atoi(argv[2]) : 20000;
  if (bulk == 0 || trips < 100) fail("usage: tcp_bench [MiB of bulk] [round trips, at least 100]");
  signal(SIGPIPE, SIG_IGN);

  Result adapter_kernel = over_adapter(false, bulk, trips);
  Result adapter_stack = over_adapter(true, bulk, trips);
  Result veth_kernel = over_veth(false, bulk, trips);
  Result veth_stack = over_veth(true, bulk, trips);
  print("the stack over the software adapter against kernel TCP in dut over the same adapter and wire",
        adapter_stack, adapter_kernel);
  printf("%-28s %12.1f %12.1f %8.2f\n", "  its dut side p50, us", adapter_stack.turn_p50_us,
         adapter_kernel.turn_p50_us, adapter_stack.turn_p50_us / adapter_kernel.turn_p50_us);
  printf("%-28s %12.1f %12.1f %8.2f\n", "  its dut side p99, us", adapter_stack.turn_p99_us,
         adapter_kernel.turn_p99_us, adapter_stack.turn_p99_us / adapter_kernel.turn_p99_us);
  for (size_t i = 0; i < kNBursts; i++) {
    const Burst &st = adapter_stack.burst[i], &k = adapter_kernel.burst[i];
    char what[64];
    snprintf(what, sizeof what, "%d bad SYNs in, frames/s", kBursts[i]);
    printf("%-28s %12.0f %12.0f %8.2f\n", what, st.frames_per_s, k.frames_per_s, st.frames_per_s / k.frames_per_s);
    printf("%-28s %12.2f %12.2f %8.2f\n", "  then a connection, ms", st.connect_ms, k.connect_ms,
           st.connect_ms / k.connect_ms);
  }
  printf("\n");
  print("the stack over the packet-socket test interface against kernel to kernel over a plain veth",
        veth_stack, veth_kernel);
  return 0;
}
