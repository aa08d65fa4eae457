// tcpchan_bench - libqeltcp's TCP channels against a Linux peer, beside
// kernel TCP of the dut namespace over the same software adapter and wire:
// the half round trip of 14 and 1024 bytes through an echo (p50, p99) and
// bulk into a sink, printed side by side with their ratios. Run by hand as
// root:
//   tcpchan_bench [round trips, default 20000] [MiB of bulk, default 256]
//                 [callgrind rounds, default 2000; 0 for none] [callgrind file]
// (the callgrind output is kept in the file when one is named, for
// callgrind_annotate)
//
// The peer's echo and sink are kernel sockets of this program in the peer
// namespace; the dut side runs in a child in dut: through qel_ext_send and
// qel_ext_recv on stack channels (receives that wait inside the stack, then
// non-blocking receives in a loop), and through kernel sockets. Last,
// tcpchan_hold runs under callgrind against the same echo, for the
// instructions of one 64-byte qel_ext_send and one qel_ext_recv that finds
// its bytes waiting.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "callgrind.h"
#include "netfixture.h"
#include "qel_ext.h"
#include "sin_of.h"
#include "softadapter.h"

using namespace qel::testnet;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint16_t kEcho = 5007, kSink = 5009;
constexpr size_t kSizes[] = {14, 1024};

[[noreturn]] void fail(const std::string &why) {
  fprintf(stderr, "tcpchan_bench: %s\n", why.c_str());
  exit(1);
}

// One side's way of moving bytes: send all, receive exactly n.
struct Io {
  std::function<bool(const void *, size_t)> send_all;
  std::function<bool(void *, size_t)> recv_n;
};

struct Result {
  double p50_us[2] = {}, p99_us[2] = {};
  double mb_per_s = 0;
};

Result measure(const Io &echo, const Io &sink, int trips, size_t bulk) {
  Result r;
  std::vector<uint8_t> buf(1 << 16, 0x5a);
  for (size_t k = 0; k < 2; k++) {
    std::vector<double> us;
    us.reserve(trips);
    for (int i = 0; i < trips; i++) {
      auto t0 = Clock::now();
      if (!echo.send_all(buf.data(), kSizes[k]) || !echo.recv_n(buf.data(), kSizes[k])) fail("echo broke");
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / 2);
    }
    std::sort(us.begin(), us.end());
    r.p50_us[k] = us[us.size() / 2];
    r.p99_us[k] = us[us.size() * 99 / 100];
  }
  auto t0 = Clock::now();
  for (size_t done = 0; done < bulk; done += buf.size())
    if (!sink.send_all(buf.data(), buf.size())) fail("sink broke");
  uint8_t ack;
  if (!sink.recv_n(&ack, 1)) fail("no word from the sink");
  r.mb_per_s = bulk / 1e6 / std::chrono::duration<double>(Clock::now() - t0).count();
  return r;
}

Io kernel_io(int fd) {
  return {[fd](const void *p, size_t n) {
            for (size_t off = 0; off < n;) {
              ssize_t k = send(fd, static_cast<const char *>(p) + off, n - off, MSG_NOSIGNAL);
              if (k <= 0) return false;
              off += static_cast<size_t>(k);
            }
            return true;
          },
          [fd](void *p, size_t n) {
            for (size_t off = 0; off < n;) {
              ssize_t k = recv(fd, static_cast<char *>(p) + off, n - off, 0);
              if (k <= 0) return false;
              off += static_cast<size_t>(k);
            }
            return true;
          }};
}

// spin: non-blocking receives in a loop (each one a progress pass) instead
// of a receive that waits inside the stack.
Io channel_io(qel_channel_t ch, bool spin) {
  return {[ch](const void *p, size_t n) {
            int sent = 0;
            return qel_ext_send(ch, const_cast<void *>(p), n, 0, &sent) == 0 && static_cast<size_t>(sent) == n;
          },
          [ch, spin](void *p, size_t n) {
            for (size_t off = 0; off < n;) {
              qel_recv_info info{};
              int rc = qel_ext_recv(ch, spin ? QEL_RECV_NONBLOCK : QEL_RECV_DEFAULT, static_cast<char *>(p) + off,
                                    n - off, &info);
              if (rc == EAGAIN && spin) continue;
              if (rc != 0 || info.msg_len == 0) return false;
              off += info.msg_len;
            }
            return true;
          }};
}

// The peer's echo and sink: one connection each at a time, served on
// threads of their own until the program ends.
void serve_peer(NetFixture &net, uint16_t port, bool echo, size_t bulk) {
  int l = net.socket_in(Role::peer, AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = sin_of(net.peer_ip(), port);
  if (l < 0 || bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(l, 8) != 0)
    fail("peer listener on " + std::to_string(port));
  std::thread([l, echo, bulk] {
    for (;;) {
      int c = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      int nodelay = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
      std::thread([c, echo, bulk] {
        std::vector<char> b(1 << 16);
        size_t got = 0;
        for (;;) {
          ssize_t n = recv(c, b.data(), b.size(), 0);
          if (n <= 0) break;
          if (echo && send(c, b.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
          got += static_cast<size_t>(n);
          if (!echo && got % bulk == 0 && send(c, "k", 1, MSG_NOSIGNAL) != 1) break;
        }
        close(c);
      }).detach();
    }
  }).detach();
}

void instructions(NetFixture &net, int rounds, const char *keep) {
  std::string file = keep ? keep : net.dir() + "/callgrind.out";
  Process p = net.start(Role::dut,
                        {"valgrind", "--tool=callgrind", "--collect-atstart=no", "--toggle-collect=qel_ext_send",
                         "--toggle-collect=qel_ext_recv", "--callgrind-out-file=" + file, TCPCHAN_HOLD_PATH,
                         net.peer_ip(), std::to_string(kEcho), "1", std::to_string(rounds)},
                        {"UNET_IF=", "HSTK_AGENT_CONNECT=0"}, "callgrind");
  Outcome o = p.wait(Millis(1200000));
  auto ir = callgrind_inclusive(file);
  if (!o.ok() || ir["qel_ext_send"] == 0) {
    printf("callgrind run failed: %s %s\n", o.message.c_str(), p.err().c_str());
    return;
  }
  printf("instructions per call (callgrind, %d rounds of 64 bytes through the echo):\n", rounds);
  printf("  %-44s %8.0f\n", "qel_ext_send", static_cast<double>(ir["qel_ext_send"]) / rounds);
  printf("  %-44s %8.0f\n", "qel_ext_recv (bytes waiting)", static_cast<double>(ir["qel_ext_recv"]) / rounds);
}

}  // namespace

int main(int argc, char **argv) {
  int trips = argc > 1 ? atoi(argv[1]) : 20000;
  size_t bulk = (argc > 2 ? strtoull(argv[2], nullptr, 0) : 256) << 20;
  bulk -= bulk % (1 << 16);
  int cg_rounds = argc > 3 ? atoi(argv[3]) : 2000;
  const char *keep = argc > 4 ? argv[4] : nullptr;
  NetFixture net;
  if (!net.ok()) fail(net.error());
  SoftAdapter sa(net);
  if (!sa.ok()) fail(sa.error());
  serve_peer(net, kEcho, true, bulk);
  serve_peer(net, kSink, false, bulk);
  int pipefd[2];
  if (pipe(pipefd) != 0) fail("pipe");
  Outcome o = net.run_in(
      Role::dut,
      [&] {
        setenv("HSTK_AGENT_CONNECT", "0", 1);
        unsetenv("UNET_IF");
        Result res[3];
        in_addr me{};
        inet_pton(AF_INET, net.dut_ip(), &me);
        qel_device_t dev = nullptr;
        if (qel_init(QEL_API_VERSION) || qel_open(&me, 0, &dev)) fail("qel_open");
        qel_channel_t ch[2];
        for (int i = 0; i < 2; i++) {
          qel_send_t h;
          sockaddr_in to = sin_of(net.peer_ip(), i ? kSink : kEcho);
          if (qel_bind(dev, QEL_BIND_STACK | QEL_BIND_TCP, 0, nullptr, &ch[i]) ||
              qel_send_connect(ch[i], &to, 0, 0, &h))
            fail("stack connect");
        }
        res[0] = measure(channel_io(ch[0], false), channel_io(ch[1], false), trips, bulk);
        res[2] = measure(channel_io(ch[0], true), channel_io(ch[1], true), trips, bulk);
        int fd[2];
        for (int i = 0; i < 2; i++) {
          fd[i] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          int on = 1;
          setsockopt(fd[i], IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          sockaddr_in to = sin_of(net.peer_ip(), i ? kSink : kEcho);
          if (connect(fd[i], reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) fail("kernel connect");
        }
        res[1] = measure(kernel_io(fd[0]), kernel_io(fd[1]), trips, bulk);
        return write(pipefd[1], res, sizeof res) == sizeof res ? 0 : 1;
      },
      Millis(1800000), "the dut side");
  Result res[3];
  if (!o.ok() || read(pipefd[0], res, sizeof res) != sizeof res) fail(o.message);
  const char *names[2] = {"waiting receive", "spinning receive"};
  for (int v = 0; v < 2; v++) {
    const Result &c = res[v ? 2 : 0], &k = res[1];
    printf("libqeltcp (%s) against kernel TCP in dut, same adapter and wire\n", names[v]);
    printf("%-28s %12s %12s %8s\n", "", "libqeltcp", "kernel TCP", "ratio");
    for (size_t i = 0; i < 2; i++) {
      printf("half round trip %4zu B p50  %9.2f us %9.2f us %8.2f\n", kSizes[i], c.p50_us[i], k.p50_us[i],
             c.p50_us[i] / k.p50_us[i]);
      printf("half round trip %4zu B p99  %9.2f us %9.2f us %8.2f\n", kSizes[i], c.p99_us[i], k.p99_us[i],
             c.p99_us[i] / k.p99_us[i]);
    }
    printf("bulk %4zu MiB               %7.1f MB/s %7.1f MB/s %8.2f\n\n", bulk >> 20, c.mb_per_s, k.mb_per_s,
           c.mb_per_s / k.mb_per_s);
  }
  fflush(stdout);
  if (cg_rounds > 0) instructions(net, cg_rounds, keep);
  return 0;
}
