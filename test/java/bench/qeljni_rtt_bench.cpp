// Hand-run benchmark: round trip of a 32-byte datagram to a kernel UDP echo
// in the peer namespace, from Java through the binding (received directly
// and through a selector's queue) beside the same round trip from C through
// libqel, over the same software adapter and wire. Needs root.
//
//   qeljni_rtt_bench [iterations]
#include <algorithm>

#include "e2e_common.h"

using namespace qeltest;

namespace {

constexpr uint16_t kEchoPort = 9100;

struct Percentiles {
  double p50 = 0, p99 = 0;
};

// The line "<path> p50 <ns> p99 <ns>" of the Java program's output.
Percentiles parse(const std::string &out, const std::string &path) {
  Percentiles p;
  size_t at = out.find(path + " p50 ");
  if (at != std::string::npos)
    sscanf(out.c_str() + at + path.size(), " p50 %lf p99 %lf", &p.p50, &p.p99);
  return p;
}

}  // namespace

int main(int argc, char **argv) {
  int iters = argc > 1 ? atoi(argv[1]) : 20000;
  AdapterNet an;
  if (!an.ok()) {
    fprintf(stderr, "network: %s\n", an.error().c_str());
    return 1;
  }
  NetFixture &net = an.net();
  PeerEcho echo(net, kEchoPort);

  Pipe results;
  auto c_run = net.run_in(
      Role::dut,
      [&] {
        an.apply_env();
        CHILD_RC(qel_init(QEL_API_VERSION), 0);
        qel_device_t d;
        qel_channel_t ch;
        // With endpoint locks, as the binding opens its endpoints.
        CHILD_RC(open_bound(inet_addr(net.dut_ip()), &d, &ch, 0,
                            QEL_OPEN_THREAD_SAFE),
                 0);
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(kEchoPort);
        peer.sin_addr.s_addr = inet_addr(net.peer_ip());
        qel_send_t h;
        CHILD_RC(qel_send_connect(ch, &peer, 0, 0, &h), 0);
        char msg[32] = "ping", in[2048];
        std::vector<uint64_t> rtt;
        for (int i = -2000; i < iters; i++) {
          uint64_t t0 = now_ns();
          CHILD_RC(qel_send(h, msg, sizeof msg, 0), 0);
          qel_recv_info info{};
          CHILD_RC(qel_recvfrom(d, QEL_RECV_DEFAULT, in, sizeof in, &info), 0);
          if (i >= 0)
            rtt.push_back(now_ns() - t0);
        }
        std::sort(rtt.begin(), rtt.end());
        Percentiles p{double(rtt[rtt.size() / 2]),
                      double(rtt[size_t(double(rtt.size()) * 0.99)])};
        results.put(&p, sizeof p);
        CHILD_RC(qel_close(d), 0);
        return 0;
      },
      Millis(600000), "C round trip");
  Percentiles c;
  if (!c_run.ok() || !results.get(&c, sizeof c)) {
    fprintf(stderr, "%s\n", c_run.message.c_str());
    return 1;
  }

  std::vector<std::string> env = an.dut_env();
  qel::testnet::Process jp = net.start(
      Role::dut,
      {QELJNI_JAVA, "-Djava.library.path=" QELJNI_LIBDIR, "-cp",
       QELJNI_CLASSPATH, "qeljnitest.RttBench", net.dut_ip(), net.peer_ip(),
       std::to_string(kEchoPort), std::to_string(iters)},
      env, "java");
  qel::testnet::Outcome jo = jp.wait(Millis(600000));
  echo.stop();
  if (!jo.ok()) {
    fprintf(stderr, "%s\n%s%s", jo.message.c_str(), jp.out().c_str(),
            jp.err().c_str());
    return 1;
  }
  Percentiles direct = parse(jp.out(), "direct"),
              queued = parse(jp.out(), "queued");
  printf("round trip of a 32-byte datagram, %d iterations (software adapter)\n",
         iters);
  printf("  C, libqel              p50 %8.1f us   p99 %8.1f us\n", c.p50 / 1e3,
         c.p99 / 1e3);
  for (auto [name, p] : {std::pair{"Java, direct receive ", direct},
                         std::pair{"Java, selector, queue", queued}})
    printf("  %s  p50 %8.1f us   p99 %8.1f us   ratio to C: p50 %.2f  p99 %.2f\n",
           name, p.p50 / 1e3, p.p99 / 1e3, p.p50 / c.p50, p.p99 / c.p99);
  return 0;
}
