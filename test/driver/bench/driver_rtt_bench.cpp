// Hand-run benchmark: the round trip of a 32-byte UDP datagram from a
// polling kernel client in the peer namespace to an echo in dut over the
// software adapter, served (a) by the datagram library itself (a channel,
// spinning in its receive) and (b) by stack_echo, the stack over the
// interface driver (a stack socket, spinning in the driver's socket wait).
// Prints p50 and p99 of each and the stack's ratio to the library's
// (target: the stack adds no more than 20%). Needs root.
//
//   driver_rtt_bench [iterations]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <vector>

#include "netfixture.h"
#include "qel.h"
#include "softadapter.h"

using namespace qel::testnet;

namespace {

constexpr uint16_t kPort = 7100;

uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

uint64_t pct(std::vector<uint64_t> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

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

// Runs serve in a child in dut until the measurement is done.
struct Server {
  Server(NetFixture &net, std::function<int(int)> serve) {
    int p[2];
    if (pipe(p) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(p[0]);
      std::string why = join_netns(net.ns(Role::dut));
      if (!why.empty()) _exit(2);
      int rc = serve(p[1]);
      std::fprintf(stderr, "echo server ended: %d\n", rc);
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

std::vector<uint64_t> pingpong(NetFixture &net, int iters) {
  std::vector<uint64_t> rtt;
  net.in_thread(Role::peer, [&] {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    inet_pton(AF_INET, net.dut_ip(), &to.sin_addr);
    if (connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) return 1;
    char msg[32] = "ping", in[2048];
    for (int i = 0; i < iters + 200; i++) {
      uint64_t t0 = now_ns();
      send(s, msg, sizeof msg, 0);
      uint64_t give_up = t0 + 2000000000ull;
      while (recv(s, in, sizeof in, 0) < 0 && now_ns() < give_up) {
      }
      if (i >= 200) rtt.push_back(now_ns() - t0);
    }
    close(s);
    return 0;
  });
  return rtt;
}

void report(const char *what, const std::vector<uint64_t> &rtt) {
  std::printf("%-40s p50 %8.1f us   p99 %8.1f us\n", what, double(pct(rtt, 0.5)) / 1000, double(pct(rtt, 0.99)) / 1000);
}

}  // namespace

int main(int argc, char **argv) {
  int iters = argc > 1 ? std::atoi(argv[1]) : 20000;
  NetFixture net;
  if (!net.ok()) {
    std::fprintf(stderr, "%s\n", net.error().c_str());
    return 1;
  }
  SoftAdapter sa(net);
  if (!sa.ok()) {
    std::fprintf(stderr, "%s\n", sa.error().c_str());
    return 1;
  }
  std::vector<uint64_t> lib, stack;
  {
    Server s(net, [&](int fd) { return library_echo(net.dut_ip(), fd); });
    if (!s.ready) return 1;
    lib = pingpong(net, iters);
  }
  {
    Process echo = net.start(Role::dut, {STACK_ECHO_PATH, "--udp-echo", std::to_string(kPort)},
                             {"HSTK_AGENT_CONNECT=0"});
    if (!wait_until([&] { return echo.out().find("ready\n") != std::string::npos || !echo.running(); },
                    Millis(30000)) ||
        !echo.running()) {
      std::fprintf(stderr, "stack_echo did not start: %s\n", echo.err().c_str());
      return 1;
    }
    stack = pingpong(net, iters);
    echo.stop();
  }
  std::printf("UDP round trip, 32 bytes, %d iterations, peer kernel client polling:\n", iters);
  report("echo by the datagram library", lib);
  report("stack_echo over the driver", stack);
  double r50 = double(pct(stack, 0.5)) / double(std::max<uint64_t>(1, pct(lib, 0.5)));
  double r99 = double(pct(stack, 0.99)) / double(std::max<uint64_t>(1, pct(lib, 0.99)));
  std::printf("stack / library: p50 %.2f  p99 %.2f  (target: p50 at most 1.20)\n", r50, r99);
  return 0;
}
