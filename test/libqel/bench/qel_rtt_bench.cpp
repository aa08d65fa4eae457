// Hand-run benchmark: round trip of a small datagram through the library to
// a kernel UDP echo in the peer namespace, beside the same round trip
// through a kernel UDP socket in the dut namespace over the same software
// adapter and wire; then PIO and DMA stream rates. Needs root.
//
//   qel_rtt_bench [iterations] [--spin]
#include <algorithm>
#include <atomic>
#include <thread>

#include "../e2e_common.h"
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

}  // namespace

int main(int argc, char **argv) {
  int iters = argc > 1 && argv[1][0] != '-' ? atoi(argv[1]) : 20000;
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++)
    if (strcmp(argv[i], "--spin") == 0)
      args.push_back("--poll=spin");
  AdapterNet an(1, args);
  if (!an.ok()) {
    fprintf(stderr, "network: %s\n", an.error().c_str());
    return 1;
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
        an.apply_env();
        CHILD_RC(qel_init(QEL_API_VERSION), 0);
        qel_device_t d;
        qel_channel_t ch;
        CHILD_RC(open_bound(dut_ip, &d, &ch, 0), 0);
        qel_send_t h;
        CHILD_RC(qel_send_connect(ch, &peer, 0, 0, &h), 0);
        char msg[32] = "ping", in[2048];
        std::vector<uint64_t> rtt;
        for (int i = 0; i < iters + 100; i++) {
          uint64_t t0 = now_ns();
          CHILD_RC(qel_send(h, msg, sizeof msg, 0), 0);
          qel_recv_info info{};
          CHILD_RC(qel_recvfrom(d, QEL_RECV_DEFAULT, in, sizeof in, &info), 0);
          if (i >= 100)
            rtt.push_back(now_ns() - t0);
        }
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
    return 1;
  }
  Result l, pio, dma, k;
  if (!results.get(&l, sizeof l) || !results.get(&pio, sizeof pio) ||
      !results.get(&dma, sizeof dma) || !results.get(&k, sizeof k))
    return 1;
  printf("round trip of a 32-byte datagram, %d iterations (software adapter%s)\n",
         iters, args.empty() ? ", adaptive polling" : ", spinning");
  printf("  library      p50 %8.1f us   p99 %8.1f us\n", l.p50 / 1e3, l.p99 / 1e3);
  printf("  kernel UDP   p50 %8.1f us   p99 %8.1f us\n", k.p50 / 1e3, k.p99 / 1e3);
  printf("  ratio library/kernel: p50 %.2f  p99 %.2f\n", double(l.p50) / double(k.p50),
         double(l.p99) / double(k.p99));
  for (const Result *s : {&pio, &dma})
    printf("stream of %4llu-byte datagrams (%s): %.0f datagrams/s, %.1f MB/s\n",
           (unsigned long long)s->p50, s->p99 == 13 ? "PIO" : "DMA", s->rate,
           s->rate * double(s->p50) / 1e6);
  return 0;
}
