// Hand-run benchmark of ordinary programs under qelrun -b 0 (root): in dut
// of the test network, over the software adapter and the same wire,
//   1. sockperf pp against sockperf sr on the peer, under the launcher and
//      without it, beside qel_rally (the datagram library's own round trip)
//      against udp_rally -s;
//   2. sockperf tp under the launcher and without it, the rate counted at
//      the peer (messages its sockperf sr received);
//   3. instructions per interposed sendto and recvfrom beyond the datagram
//      library's own (qel_send, qel__do_send_connect, qel_recvfrom), counted
//      by callgrind inside a burst loop of preload_probe.
// Prints results and ratios; asserts nothing.
//
//   preload_bench [seconds] [--spin]
//     seconds  length of each sockperf run (default 5)
//     --spin   the software adapter polls without napping

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "netfixture.h"
#include "preload_net.h"
#include "softadapter.h"

using qel::testnet::Millis;
using qel::testnet::NetFixture;
using qel::testnet::Outcome;
using qel::testnet::Process;
using qel::testnet::Role;
using preloadtest::build_path;
using preloadtest::decimal_after;
using preloadtest::number_after;
using preloadtest::under_qelrun;
using preloadtest::wait_udp_bound;

namespace {

const Millis kRun(600000);

// Output of a finished program, or empty with a message on failure.
std::string run_out(NetFixture& net, Role where, const std::vector<std::string>& argv) {
  Process p = net.start(where, argv);
  Outcome o = p.wait(kRun);
  if (!o.ok()) {
    fprintf(stderr, "%s\n%s%s\n", o.message.c_str(), p.out().c_str(), p.err().c_str());
    return {};
  }
  return p.out();
}

// Half round trip (sockperf's latency) under the launcher and without it.
void ping_pong(NetFixture& net, int seconds, double* qelrun_us, double* kernel_us) {
  Process srv = net.start(Role::peer, {"sockperf", "sr", "-i", net.peer_ip(), "-p", "11111"});
  if (!wait_udp_bound(net, Role::peer, 11111)) return;
  std::vector<std::string> pp = {"sockperf", "pp", "-i", net.peer_ip(), "-p", "11111", "-m", "14",
                                 "-t", std::to_string(seconds)};
  *qelrun_us = decimal_after(run_out(net, Role::dut, under_qelrun(pp)), R"(Latency is ([0-9.]+) usec)");
  *kernel_us = decimal_after(run_out(net, Role::dut, pp), R"(Latency is ([0-9.]+) usec)");
  srv.stop();
}

// The datagram library's own half round trip for 14-byte datagrams.
double rally(NetFixture& net, int iterations) {
  Process srv = net.start(Role::peer, {build_path("libqel/tests/udp_rally"), "-s", "-l", net.peer_ip(), "-p",
                                       "3333", "-S", "14", "-E", "14", "-i", std::to_string(iterations)});
  if (!wait_udp_bound(net, Role::peer, 3333)) return -1;
  std::string out = run_out(net, Role::dut,
                            {build_path("libqel/tests/qel_rally"), "-l", net.dut_ip(), "-h", net.peer_ip(), "-p",
                             "3333", "-S", "14", "-E", "14", "-i", std::to_string(iterations)});
  srv.stop();
  return decimal_after(out, R"(([0-9.]+) per HRT)");
}

// Messages per second that reached sockperf sr on the peer.
double throughput(NetFixture& net, int seconds, bool launcher, int port) {
  Process srv = net.start(Role::peer, {"sockperf", "sr", "-i", net.peer_ip(), "-p", std::to_string(port)});
  if (!wait_udp_bound(net, Role::peer, port)) return -1;
  std::vector<std::string> tp = {"sockperf", "tp", "-i", net.peer_ip(), "-p", std::to_string(port), "-m", "14",
                                 "-t", std::to_string(seconds)};
  std::string out = run_out(net, Role::dut, launcher ? under_qelrun(tp) : tp);
  // Let the server read what is queued before it reports.
  qel::testnet::wait_until([&] { return preloadtest::udp_queue(net, Role::peer, port) == 0; }, Millis(20000));
  srv.signal(SIGINT);
  srv.wait(kRun);
  long long received = number_after(srv.out(), R"(Total (\d+) messages received)");
  long long sent = number_after(out, R"(Total of (\d+) messages sent)");
  printf("    %-8s sent %lld, received by the peer %lld\n", launcher ? "qelrun" : "kernel", sent, received);
  return received < 0 ? -1 : static_cast<double>(received) / seconds;
}

// Inclusive instruction counts per function and object from callgrind.
struct Costs {
  std::map<std::string, long long> ir;  // "function@object-basename"
  long long of(const std::string& fn, const std::string& object) const {
    auto it = ir.find(fn + "@" + object);
    return it == ir.end() ? 0 : it->second;
  }
};

Costs annotate(const std::string& file) {
  Costs c;
  FILE* p = popen(("callgrind_annotate --inclusive=yes --threshold=100 " + file).c_str(), "r");
  if (p == nullptr) return c;
  char line[4096];
  std::regex row(R"(^\s*([0-9,]+)\s+\([^)]*\)\s+\S*:(\S+)\s+\[(.*)\])");
  while (fgets(line, sizeof line, p) != nullptr) {
    std::cmatch m;
    if (!std::regex_search(line, m, row)) continue;
    std::string n = m[1].str();
    n.erase(std::remove(n.begin(), n.end(), ','), n.end());
    std::string object = m[3].str();
    object = object.substr(object.rfind('/') + 1);
    c.ir[m[2].str() + "@" + object] += std::stoll(n);
  }
  pclose(p);
  return c;
}

void instructions(NetFixture& net, int rounds, int burst) {
  preloadtest::PeerEcho echo(net, 7100, 7101);
  std::string out_file = net.dir() + "/callgrind.out";
  std::string out = run_out(
      net, Role::dut,
      under_qelrun({"valgrind", "--tool=callgrind", "--collect-atstart=no", "--toggle-collect=measure_burst",
                    "--callgrind-out-file=" + out_file, build_path("test/preload/preload_probe"), "burst",
                    net.peer_ip(), "7100", std::to_string(rounds), std::to_string(burst)}));
  long long sends = number_after(out, R"(sendto (\d+))");
  long long receives = number_after(out, R"(recvfrom (\d+))");
  if (sends <= 0 || receives <= 0) {
    printf("  callgrind run failed\n");
    return;
  }
  Costs c = annotate(out_file);
  const std::string preload = "libqel_preload.so", lib = "libqel.so.4.0";
  long long send_own = c.of("qel_send", lib) + c.of("qel__do_send_connect", lib);
  long long send_all = c.of("sendto", preload);
  long long recv_own = c.of("qel_recvfrom", lib);
  long long recv_all = c.of("recvfrom", preload);
  printf("  instructions per call (callgrind, %lld sends, %lld receives):\n", sends, receives);
  printf("    %-10s %12s %12s %14s\n", "call", "all", "library", "interposition");
  printf("    %-10s %12.1f %12.1f %14.1f   (target < 150)\n", "sendto", double(send_all) / sends,
         double(send_own) / sends, double(send_all - send_own) / sends);
  printf("    %-10s %12.1f %12.1f %14.1f   (target < 150)\n", "recvfrom", double(recv_all) / receives,
         double(recv_own) / receives, double(recv_all - recv_own) / receives);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 && argv[1][0] != '-' ? atoi(argv[1]) : 5;
  qel::testnet::AdapterOptions opts;
  for (int i = 1; i < argc; i++)
    if (strcmp(argv[i], "--spin") == 0) opts.args.push_back("--poll=spin");
  if (getenv("QEL_BINARY_DIR") == nullptr) {
    fprintf(stderr, "preload_bench: set QEL_BINARY_DIR to the build directory\n");
    return 2;
  }
  NetFixture net;
  if (!net.ok()) {
    fprintf(stderr, "network: %s\n", net.error().c_str());
    return 1;
  }
  qel::testnet::SoftAdapter adapter(net, opts);
  if (!adapter.ok()) {
    fprintf(stderr, "adapter: %s\n", adapter.error().c_str());
    return 1;
  }
  net.set_env("QEL_BANNER", "0");

  double pp_qelrun = -1, pp_kernel = -1;
  ping_pong(net, seconds, &pp_qelrun, &pp_kernel);
  double own = rally(net, 20000);
  printf("sockperf pp, 14 bytes, half round trip (us):\n");
  printf("  %-28s %10.3f\n  %-28s %10.3f\n  %-28s %10.3f\n", "under qelrun -b 0", pp_qelrun, "kernel", pp_kernel,
         "qel_rally (datagram library)", own);
  if (pp_qelrun > 0 && own > 0 && pp_kernel > 0) {
    printf("  qelrun / qel_rally  %6.2f   (target <= 1.10)\n", pp_qelrun / own);
    printf("  qelrun / kernel     %6.2f   (target < 1)\n", pp_qelrun / pp_kernel);
  }

  printf("sockperf tp, 14 bytes, %d s:\n", seconds);
  double tp_qelrun = throughput(net, seconds, true, 11112);
  double tp_kernel = throughput(net, seconds, false, 11113);
  printf("  %-28s %12.0f msg/s\n  %-28s %12.0f msg/s\n", "under qelrun -b 0 (at peer)", tp_qelrun,
         "kernel (at peer)", tp_kernel);
  if (tp_qelrun > 0 && tp_kernel > 0) printf("  qelrun / kernel     %6.2f   (target >= 1.5)\n", tp_qelrun / tp_kernel);

  instructions(net, 20, 32);
  return 0;
}
