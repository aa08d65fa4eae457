// Hand-run benchmark: round trip of a small datagram through the library to
// a kernel UDP echo in the peer namespace, beside the same round trip
// through a kernel UDP socket in the dut namespace over the same software
// adapter and wire; then PIO and DMA stream rates; then, with both sides
// polling, the library's half round trip beside kernel-to-kernel over a
// plain veth pair (target: within 1 us); then the aggregate round-trip rate
// of 4 processes per processor spinning in the library beside the same
// number of kernel-socket processes (target: at least the kernel's). Needs
// root.
//
// Everything runs twice, in a child on all of our processors and in one on
// two of them (as under `taskset -c 0,1`: the daemon, the peer and the
// programs share them), and the figures are printed side by side.
//
//   qel_rtt_bench [iterations] [--spin]
#include <algorithm>
#include <atomic>
#include <thread>

#include "../e2e_common.h"
#include "on_cpus.h"
#include "qel__libtypes.h"

using namespace qeltest;

namespace {

struct Result {
  uint64_t p50, p99;
  double rate;
};

uint64_t pct(std::vector<uint64_t> &v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// In a dut child: the library initialised, an endpoint with a channel on a
// port of its choice, and a send handle to `to`. 0 or the failing errno.
int library_connect(AdapterNet &an, uint32_t dut_ip, sockaddr_in to, qel_device_t *d,
                    qel_send_t *h) {
  an.apply_env();
  qel_channel_t ch;
  if (int rc = qel_init(QEL_API_VERSION))
    return rc;
  if (int rc = open_bound(dut_ip, d, &ch, 0))
    return rc;
  return qel_send_connect(ch, &to, 0, 0, h);
}

// Round trips of a 32-byte datagram through the library, spinning in its
// receive; the first 100 warm up. 0 or the failing call's errno.
int library_pingpong(qel_device_t d, qel_send_t h, int iters, std::vector<uint64_t> &rtt) {
  char msg[32] = "ping", in[2048];
  for (int i = 0; i < iters + 100; i++) {
    uint64_t t0 = now_ns();
    if (int rc = qel_send(h, msg, sizeof msg, 0))
      return rc;
    qel_recv_info info{};
    if (int rc = qel_recvfrom(d, QEL_RECV_DEFAULT, in, sizeof in, &info))
      return rc;
    if (i >= 100)
      rtt.push_back(now_ns() - t0);
  }
  return 0;
}

// A peer echo that polls its socket without sleeping.
class PollingEcho {
 public:
  PollingEcho(NetFixture &net, Role where, uint16_t port, const char *ip = nullptr) {
    fd_ = *net.in_thread(where, [&] {
      int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      if (ip)
        a.sin_addr.s_addr = inet_addr(ip);
      return bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 ? s : -1;
    });
    thread_ = std::thread([this] {
      char buf[2048];
      while (!stop_) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
        if (n >= 0)
          sendto(fd_, buf, size_t(n), 0, reinterpret_cast<sockaddr *>(&from), fl);
      }
    });
  }
  ~PollingEcho() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Half round trip p50 (ns) of a polling kernel UDP client in `where` to
// `to`, `iters` times.
uint64_t kernel_polling_half_rtt(NetFixture &net, Role where, const char *local,
                                 sockaddr_in to, int iters) {
  std::vector<uint64_t> rtt;
  net.in_thread(where, [&] {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(local);
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)
      return 1;
    char msg[32] = "ping", in[2048];
    for (int i = 0; i < iters + 100; i++) {
      uint64_t t0 = now_ns();
      send(s, msg, sizeof msg, 0);
      while (recv(s, in, sizeof in, 0) < 0) {
      }
      if (i >= 100)
        rtt.push_back(now_ns() - t0);
    }
    close(s);
    return 0;
  });
  return pct(rtt, 0.5) / 2;
}

// Every figure of one run.
struct Figures {
  Result l, pio, dma, k;
  uint64_t lib_half, veth_half;
  double lib_rate, kern_rate;
  int procs, cpus;
};

Figures run_all(int iters, bool spin) {
  Figures f{};
  f.cpus = qel::testnet::cpus_allowed();
  // Room for a process per endpoint in the spinning-processes run.
  std::vector<std::string> args = {"--endpoints", "64"};
  if (spin)
    args.push_back("--poll=spin");
  AdapterNet an(1, args);
  if (!an.ok()) {
    fprintf(stderr, "network: %s\n", an.error().c_str());
    exit(1);
  }
  NetFixture &net = an.net();
  const uint32_t dut_ip = inet_addr(net.dut_ip()), peer_ip = inet_addr(net.peer_ip());
  PeerEcho echo(net, 9000);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(9000);
  peer.sin_addr.s_addr = peer_ip;

  Pipe results;
  auto lib = net.run_in(
      Role::dut,
      [&] {
        qel_device_t d;
        qel_send_t h;
        CHILD_RC(library_connect(an, dut_ip, peer, &d, &h), 0);
        std::vector<uint64_t> rtt;
        CHILD_RC(library_pingpong(d, h, iters, rtt), 0);
        Result r{pct(rtt, 0.5), pct(rtt, 0.99), 0};
        results.put(&r, sizeof r);
        // Streams: PIO-sized and DMA-sized datagrams until all complete.
        for (size_t len : {size_t(64), size_t(1024)}) {
          const int n = 200000;
          std::vector<char> b(len);
          uint16_t start = ntohs(*d->qep_pioreq.compl_done);
          uint64_t t0 = now_ns();
          for (int i = 0; i < n; i++)
            CHILD_RC(qel_send(h, b.data(), len, 0), 0);
          while (uint16_t(ntohs(*d->qep_pioreq.compl_done) - start) != uint16_t(n))
            sched_yield();
          Result s{len, len <= d->qep_dmasend_threshold ? 13u : 14u,
                   double(n) * 1e9 / double(now_ns() - t0)};
          results.put(&s, sizeof s);
        }
        CHILD_RC(qel_close(d), 0);
        return 0;
      },
      Millis(600000), "library round trip");
  auto kern = net.run_in(
      Role::dut,
      [&] {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = dut_ip;
        CHILD_CHECK(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0);
        CHILD_CHECK(connect(s, reinterpret_cast<sockaddr *>(&peer), sizeof peer) == 0);
        char msg[32] = "ping", in[2048];
        std::vector<uint64_t> rtt;
        for (int i = 0; i < iters + 100; i++) {
          uint64_t t0 = now_ns();
          CHILD_CHECK(send(s, msg, sizeof msg, 0) == sizeof msg);
          CHILD_CHECK(recv(s, in, sizeof in, 0) > 0);
          if (i >= 100)
            rtt.push_back(now_ns() - t0);
        }
        Result r{pct(rtt, 0.5), pct(rtt, 0.99), 0};
        results.put(&r, sizeof r);
        return 0;
      },
      Millis(600000), "kernel round trip");
  echo.stop();
  if (!lib.ok() || !kern.ok()) {
    fprintf(stderr, "%s\n%s\n", lib.message.c_str(), kern.message.c_str());
    exit(1);
  }
  if (!results.get(&f.l, sizeof f.l) || !results.get(&f.pio, sizeof f.pio) ||
      !results.get(&f.dma, sizeof f.dma) || !results.get(&f.k, sizeof f.k))
    exit(1);

  // Both sides polling: the library against a polling peer, beside two
  // polling kernel sockets over a plain veth pair (a network of its own,
  // without the adapter).
  uint64_t &lib_half = f.lib_half;
  {
    PollingEcho pecho(net, Role::peer, 9001);
    sockaddr_in to = peer;
    to.sin_port = htons(9001);
    auto o = net.run_in(
        Role::dut,
        [&] {
          qel_device_t d;
          qel_send_t h;
          CHILD_RC(library_connect(an, dut_ip, to, &d, &h), 0);
          std::vector<uint64_t> rtt;
          CHILD_RC(library_pingpong(d, h, iters, rtt), 0);
          uint64_t half = pct(rtt, 0.5) / 2;
          results.put(&half, sizeof half);
          return 0;
        },
        Millis(600000), "library, both polling");
    if (!o.ok() || !results.get(&lib_half, sizeof lib_half))
      fprintf(stderr, "%s\n", o.message.c_str());
  }
  uint64_t &veth_half = f.veth_half;
  {
    NetFixture plain;
    if (plain.ok() &&
        plain.run(Role::wire, {"ip", "addr", "add", "198.18.0.9/24", "dev", "wire0"}, Millis(5000)).ok()) {
      PollingEcho pecho(plain, Role::peer, 9002);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(9002);
      to.sin_addr.s_addr = inet_addr(plain.peer_ip());
      veth_half = kernel_polling_half_rtt(plain, Role::wire, "198.18.0.9", to, iters);
    }
  }

  // Spinning processes: 4 per processor, each its own endpoint and channel
  // (the library spins in its receive), beside as many kernel-socket
  // processes (blocking), all against echo threads of the peer. The peer
  // plays another machine: its echo threads run at real-time priority, so
  // that the local spinners do not hold up the far end of every round trip.
  int nproc = f.cpus, procs = 4 * nproc;
  const int kSeconds = 3;
  auto aggregate = [&](bool library) {
    std::vector<std::unique_ptr<PeerEcho>> echoes;
    for (int i = 0; i < 4; i++)
      echoes.push_back(std::make_unique<PeerEcho>(net, uint16_t(9100 + i), true));
    std::vector<qel::testnet::Process> kids;
    std::atomic<uint64_t> total{0};
    std::vector<std::thread> waiters;
    for (int p = 0; p < procs; p++) {
      waiters.emplace_back([&, p] {
        sockaddr_in to = peer;
        to.sin_port = htons(uint16_t(9100 + p % 4));
        Pipe count;
        auto o = net.run_in(
            Role::dut,
            [&] {
              uint64_t n = 0, until = now_ns() + uint64_t(kSeconds) * 1000000000ull;
              char msg[32] = "ping", in[2048];
              if (library) {
                qel_device_t d;
                qel_send_t h;
                CHILD_RC(library_connect(an, dut_ip, to, &d, &h), 0);
                for (; now_ns() < until; n++) {
                  CHILD_RC(qel_send(h, msg, sizeof msg, 0), 0);
                  qel_recv_info info{};
                  CHILD_RC(qel_recvfrom(d, QEL_RECV_DEFAULT, in, sizeof in, &info), 0);
                }
              } else {
                int s = socket(AF_INET, SOCK_DGRAM, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = dut_ip;
                CHILD_CHECK(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0);
                CHILD_CHECK(connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0);
                for (; now_ns() < until; n++) {
                  CHILD_CHECK(send(s, msg, sizeof msg, 0) == sizeof msg);
                  CHILD_CHECK(recv(s, in, sizeof in, 0) > 0);
                }
              }
              count.put(&n, sizeof n);
              return 0;
            },
            Millis(120000), "spinning process");
        uint64_t n = 0;
        if (o.ok() && count.get(&n, sizeof n))
          total += n;
      });
    }
    for (auto &t : waiters)
      t.join();
    return double(total) / kSeconds;
  };
  f.procs = procs;
  f.lib_rate = aggregate(true);
  f.kern_rate = aggregate(false);
  return f;
}

}  // namespace

int main(int argc, char **argv) {
  int iters = argc > 1 && argv[1][0] != '-' ? atoi(argv[1]) : 20000;
  bool spin = false;
  for (int i = 1; i < argc; i++)
    spin = spin || strcmp(argv[i], "--spin") == 0;
  Figures fg[2] = {};
  cpu_set_t two;
  std::string two_label = qel::testnet::first_cpus(2, &two);
  bool ok[2] = {
      qel::testnet::run_on_cpus(nullptr, [&] { return run_all(iters, spin); }, &fg[0]),
      qel::testnet::run_on_cpus(&two, [&] { return run_all(iters, spin); }, &fg[1])};
  if (!ok[0] && !ok[1])
    return 1;
  char head[2][48];
  snprintf(head[0], sizeof head[0], "%d processors", fg[0].cpus);
  snprintf(head[1], sizeof head[1], "2 processors (%s)", two_label.c_str());
  printf("%d iterations, software adapter%s\n", iters, spin ? ", spinning" : ", adaptive polling");
  printf("%-44s | %-24s | %-24s\n", "", head[0], head[1]);
  auto row = [&](const char *name, auto value, const char *fmt) {
    printf("%-44s |", name);
    for (int i = 0; i < 2; i++) {
      if (!ok[i]) {
        printf(" %-24s |", "failed");
        continue;
      }
      char v[40];
      snprintf(v, sizeof v, fmt, value(fg[i]));
      printf(" %24s |", v);
    }
    printf("\n");
  };
  row("round trip p50, library (us)", [](const Figures &f) { return f.l.p50 / 1e3; }, "%.1f");
  row("round trip p50, kernel UDP (us)", [](const Figures &f) { return f.k.p50 / 1e3; }, "%.1f");
  row("  ratio library/kernel, p50", [](const Figures &f) { return double(f.l.p50) / double(f.k.p50); }, "%.2f");
  row("round trip p99, library (us)", [](const Figures &f) { return f.l.p99 / 1e3; }, "%.1f");
  row("round trip p99, kernel UDP (us)", [](const Figures &f) { return f.k.p99 / 1e3; }, "%.1f");
  row("  ratio library/kernel, p99", [](const Figures &f) { return double(f.l.p99) / double(f.k.p99); }, "%.2f");
  row("stream of 64-byte datagrams (PIO), /s", [](const Figures &f) { return f.pio.rate; }, "%.0f");
  row("stream of 1024-byte datagrams (DMA), /s", [](const Figures &f) { return f.dma.rate; }, "%.0f");
  row("half round trip, both polling: library (us)", [](const Figures &f) { return f.lib_half / 1e3; }, "%.2f");
  row("  kernel over a plain veth (us)", [](const Figures &f) { return f.veth_half / 1e3; }, "%.2f");
  row("  difference (target: within 1 us)",
      [](const Figures &f) { return (double(f.lib_half) - double(f.veth_half)) / 1e3; }, "%.2f");
  row("aggregate round trips/s, 4 procs/processor: library", [](const Figures &f) { return f.lib_rate; }, "%.0f");
  row("  kernel UDP", [](const Figures &f) { return f.kern_rate; }, "%.0f");
  row("  ratio (target: >= 1)",
      [](const Figures &f) { return f.kern_rate > 0 ? f.lib_rate / f.kern_rate : 0.0; }, "%.2f");
  return 0;
}
