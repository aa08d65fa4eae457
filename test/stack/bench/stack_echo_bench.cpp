// Hand-run benchmark of the stack over the packet-socket test interface
// (root): 64-byte UDP datagrams echoed one at a time from a Linux peer,
//   1. round trip (p50, p99) through stack_echo on a plain veth, beside the
//      same echo by the dut kernel on a plain veth of its own, with ratios;
//   2. round trip (p50, p99) through stack_echo over the software adapter
//      (the stack on the interface driver), beside the datagram library's
//      own echo over the same adapter, with the stack's ratio to it
//      (target: the stack adds no more than 20%);
//   3. instructions per echoed datagram inside the stack, counted by
//      callgrind in stack_echo from the frame taken off the packet socket
//      (the Ethernet input) to the reply handed to it (the packet send),
//      the waits of the echo thread left out.
// Prints results and ratios; asserts nothing.
//
//   stack_echo_bench [rounds] [callgrind-rounds] [callgrind-file]
// (defaults 20000 and 2000; the callgrind output is kept in callgrind-file
// when one is named, for callgrind_annotate)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "callgrind.h"
#include "netfixture.h"
#include "qel.h"
#include "sin_of.h"
#include "softadapter.h"

using namespace qel::testnet;

namespace {

const Millis kStart(120000);
constexpr uint16_t kPort = 7;
constexpr size_t kSize = 64;

int64_t now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * int64_t{1000000000} + t.tv_nsec;
}

struct Rtt {
  double p50 = -1, p99 = -1;
  int lost = 0;
};

// Echo rounds from the peer to the dut's address: each datagram waits for
// its echo (or a second) before the next goes.
Rtt rounds(NetFixture &net, int n, int warmup) {
  Rtt r;
  int fd = net.socket_in(Role::peer, AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return r;
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to = sin_of(net.dut_ip(), kPort);
  if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
    close(fd);
    return r;
  }
  char out[kSize], in[2048];
  memset(out, 0x5a, sizeof out);
  std::vector<int64_t> samples;
  samples.reserve(static_cast<size_t>(n));
  for (int i = 0; i < warmup + n; i++) {
    int64_t t0 = now_ns();
    if (send(fd, out, sizeof out, 0) != static_cast<ssize_t>(sizeof out)) {
      r.lost++;
      continue;
    }
    ssize_t got = recv(fd, in, sizeof in, 0);
    int64_t t1 = now_ns();
    if (got != static_cast<ssize_t>(sizeof out)) {
      r.lost++;
      continue;
    }
    if (i >= warmup) samples.push_back(t1 - t0);
  }
  close(fd);
  if (samples.empty()) return r;
  std::sort(samples.begin(), samples.end());
  r.p50 = samples[samples.size() / 2] / 1000.0;
  r.p99 = samples[samples.size() * 99 / 100] / 1000.0;
  return r;
}

bool started(Process &p) {
  return wait_until([&] { return p.out().find("ready\n") != std::string::npos || !p.running(); }, kStart) &&
         p.out().find("ready\n") != std::string::npos;
}

Rtt stack_rtt(int n) {
  NetFixture net(NetOptions{.plain = true});
  if (!net.ok()) {
    fprintf(stderr, "network: %s\n", net.error().c_str());
    return {};
  }
  Process echo = net.start(Role::dut, {STACK_ECHO_PATH, "--udp-echo", std::to_string(kPort)},
                           {std::string("UNET_IF=") + net.dut_ifname(), "HSTK_AGENT_CONNECT=0"}, "stack_echo");
  if (!started(echo)) {
    fprintf(stderr, "stack_echo did not start: %s\n", echo.err().c_str());
    return {};
  }
  Rtt r = rounds(net, n, n / 10);
  echo.stop();
  return r;
}

// The same echo by the dut kernel: the plain veth with the address's local
// route given back.
Rtt kernel_rtt(int n) {
  NetFixture net(NetOptions{.plain = true});
  if (!net.ok()) {
    fprintf(stderr, "network: %s\n", net.error().c_str());
    return {};
  }
  if (!net.run(Role::dut, {"ip", "route", "add", "local", net.dut_ip(), "dev", net.dut_ifname(), "table", "local"},
               Millis(10000))
           .ok())
    return {};
  int fd = net.socket_in(Role::dut, AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in me = sin_of(net.dut_ip(), kPort);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&me), sizeof me) != 0) return {};
  timeval tv{0, 100000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::atomic<bool> stop{false};
  std::thread server([&] {
    char buf[2048];
    while (!stop) {
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t got = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &flen);
      if (got >= 0) sendto(fd, buf, static_cast<size_t>(got), 0, reinterpret_cast<sockaddr *>(&from), flen);
    }
  });
  Rtt r = rounds(net, n, n / 10);
  stop = true;
  server.join();
  close(fd);
  return r;
}

// The datagram library's own echo on one channel, spinning in its receive:
// the baseline the stack over the interface driver is held to.
int library_echo(const char *ip, int ready_fd) {
  if (int rc = qel_init(QEL_API_VERSION)) return rc;
  in_addr a{};
  inet_pton(AF_INET, ip, &a);
  qel_device_t d;
  qel_channel_t ch;
  if (int rc = qel_open(&a, 0, &d)) return rc;
  if (int rc = qel_bind(d, 0, kPort, nullptr, &ch)) return rc;
  char one = 1, buf[2048];
  if (write(ready_fd, &one, 1) != 1) return EIO;
  for (;;) {
    qel_recv_info info{};
    if (int rc = qel_recvfrom(d, QEL_RECV_DEFAULT, buf, sizeof buf, &info)) return rc;
    if (int rc = qel_sendto(ch, &info.sin_from, buf, info.msg_len, 0)) return rc;
  }
}

// Runs serve in a forked child in dut until the measurement is done.
struct Server {
  Server(NetFixture &net, std::function<int(int)> serve) {
    int p[2];
    if (pipe(p) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(p[0]);
      if (!join_netns(net.ns(Role::dut)).empty()) _exit(2);
      int rc = serve(p[1]);
      fprintf(stderr, "library echo ended: %d\n", rc);
      _exit(1);
    }
    close(p[1]);
    char c;
    ready = read(p[0], &c, 1) == 1;
    close(p[0]);
  }
  ~Server() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  pid_t pid = -1;
  bool ready = false;
};

struct AdapterRtt {
  Rtt stack, library;
};

// Both echoes over one software adapter, one after the other, from the same
// peer client.
AdapterRtt adapter_rtt(int n) {
  AdapterRtt r;
  NetFixture net;
  if (!net.ok()) {
    fprintf(stderr, "network: %s\n", net.error().c_str());
    return r;
  }
  SoftAdapter sa(net);
  if (!sa.ok()) {
    fprintf(stderr, "software adapter: %s\n", sa.error().c_str());
    return r;
  }
  {
    Server lib(net, [&](int fd) { return library_echo(net.dut_ip(), fd); });
    if (!lib.ready) {
      fprintf(stderr, "the library's echo did not start\n");
      return r;
    }
    r.library = rounds(net, n, n / 10);
  }
  Process echo = net.start(Role::dut, {STACK_ECHO_PATH, "--udp-echo", std::to_string(kPort)},
                           {"HSTK_AGENT_CONNECT=0"}, "stack_echo");
  if (!started(echo)) {
    fprintf(stderr, "stack_echo over the adapter did not start: %s\n", echo.err().c_str());
    return r;
  }
  r.stack = rounds(net, n, n / 10);
  echo.stop();
  return r;
}

void instructions(int n, const char *keep) {
  NetFixture net(NetOptions{.plain = true});
  if (!net.ok()) {
    fprintf(stderr, "network: %s\n", net.error().c_str());
    return;
  }
  std::string file = keep ? keep : net.dir() + "/callgrind.out";
  // Counted only inside the three steps of an echo.
  Process echo = net.start(Role::dut,
                           {"valgrind", "--tool=callgrind", "--collect-atstart=no",
                            "--toggle-collect=bsd::ether_input*", "--toggle-collect=bsd_udp_socket_recvfrom",
                            "--toggle-collect=bsd_socket_sendto", "--callgrind-out-file=" + file, STACK_ECHO_PATH,
                            "--udp-echo", std::to_string(kPort)},
                           {std::string("UNET_IF=") + net.dut_ifname(), "HSTK_AGENT_CONNECT=0"}, "callgrind");
  if (!started(echo)) {
    fprintf(stderr, "stack_echo under callgrind did not start: %s\n", echo.err().c_str());
    return;
  }
  Rtt r = rounds(net, n, 0);
  echo.stop(Millis(60000));
  auto ir = callgrind_inclusive(file);
  long long in = ir["bsd::ether_input"], read = ir["bsd_udp_socket_recvfrom"], reply = ir["bsd_socket_sendto"];
  long long wait = ir["bsd::os_cond_wait_seq"], handoff = ir["bsd::packet_send"];
  int echoed = n - r.lost;
  if (echoed <= 0 || in == 0) {
    printf("  callgrind run failed (%d echoed)\n", echoed);
    return;
  }
  auto per = [&](long long v) { return static_cast<double>(v) / echoed; };
  printf("instructions per echoed %zu-byte datagram inside the stack (callgrind, %d datagrams):\n", kSize, echoed);
  printf("  %-44s %8.0f\n", "frame in to the socket buffer", per(in));
  printf("  %-44s %8.0f\n", "read through the socket-call layer (no wait)", per(read - wait));
  printf("  %-44s %8.0f\n", "reply down to the packet send (not its own)", per(reply - handoff));
  printf("  %-44s %8.0f\n", "total", per(in + read - wait + reply - handoff));
}

}  // namespace

int main(int argc, char **argv) {
  int n = argc > 1 ? atoi(argv[1]) : 20000;
  int cg = argc > 2 ? atoi(argv[2]) : 2000;
  const char *keep = argc > 3 ? argv[3] : nullptr;
  if (n <= 0 || cg <= 0) {
    fprintf(stderr, "usage: stack_echo_bench [rounds] [callgrind-rounds] [callgrind-file]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  Rtt s = stack_rtt(n);
  Rtt k = kernel_rtt(n);
  printf("UDP echo round trip of %zu-byte datagrams from a Linux peer, %d rounds each:\n", kSize, n);
  printf("  %-36s %9s %9s %6s\n", "", "p50 us", "p99 us", "lost");
  printf("  %-36s %9.1f %9.1f %6d\n", "stack_echo over the test interface", s.p50, s.p99, s.lost);
  printf("  %-36s %9.1f %9.1f %6d\n", "kernel UDP over a plain veth", k.p50, k.p99, k.lost);
  if (s.p50 > 0 && k.p50 > 0)
    printf("  %-36s %9.2f %9.2f\n", "ratio stack / kernel", s.p50 / k.p50, s.p99 / k.p99);
  AdapterRtt a = adapter_rtt(n);
  printf("  %-36s %9.1f %9.1f %6d\n", "stack_echo over the software adapter", a.stack.p50, a.stack.p99, a.stack.lost);
  printf("  %-36s %9.1f %9.1f %6d\n", "library echo over the same adapter", a.library.p50, a.library.p99,
         a.library.lost);
  if (a.stack.p50 > 0 && a.library.p50 > 0)
    printf("  %-36s %9.2f %9.2f   (target: p50 at most 1.20)\n", "ratio stack / library", a.stack.p50 / a.library.p50,
           a.stack.p99 / a.library.p99);
  instructions(cg, keep);
  return 0;
}
