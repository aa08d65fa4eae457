// Hand-run benchmark (root): the cost of one epoll_wait over many idle UDP
// sockets and one with a datagram waiting, in dut of the test network,
// under qelrun -b 0 and without it, side by side. Each accelerated socket
// holds an adapter endpoint of its own, so the launched run is limited to
// what the software adapter offers (256 endpoints per board); the kernel
// runs are also made with 1,000 sockets. Prints results; asserts nothing.
//
//   QEL_BINARY_DIR=<build> wait_bench [iterations]

#include <stdio.h>
#include <stdlib.h>

#include <memory>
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
using preloadtest::number_after;

namespace {

// ns per wait, or -1; `accelerated` gets the number carried by the adapter.
long long run(NetFixture& net, bool launched, int sockets, const std::string& iters, long long* accelerated) {
  std::vector<std::string> argv = {build_path("test/preload/epoll_idle"), std::to_string(sockets), net.peer_ip(),
                                   "7300", iters};
  Process p = net.start(Role::dut, launched ? preloadtest::under_qelrun(argv) : argv);
  Outcome o = p.wait(Millis(600000));
  if (!o.ok()) {
    fprintf(stderr, "%s\n%s%s\n", o.message.c_str(), p.out().c_str(), p.err().c_str());
    return -1;
  }
  *accelerated = number_after(p.out(), R"(accelerated (\d+))");
  return number_after(p.out(), R"(ns_per_wait (\d+))");
}

}  // namespace

int main(int argc, char** argv) {
  std::string iters = argc > 1 ? argv[1] : "20000";
  NetFixture net;
  if (!net.ok()) {
    fprintf(stderr, "%s\n", net.error().c_str());
    return 1;
  }
  qel::testnet::AdapterOptions opts;
  opts.args = {"--endpoints", "256"};
  qel::testnet::SoftAdapter adapter(net, opts);
  if (!adapter.ok()) {
    fprintf(stderr, "%s\n", adapter.error().c_str());
    return 1;
  }
  net.set_env("QEL_BANNER", "0");
  preloadtest::PeerEcho echo(net, 7300, 7301);
  printf("%-8s %14s %14s %14s %8s\n", "sockets", "qelrun ns", "(accelerated)", "kernel ns", "ratio");
  for (int n : {10, 100, 240, 1000}) {
    long long acc = 0, kacc = 0;
    long long q = n <= 240 ? run(net, true, n, iters, &acc) : -1;
    long long k = run(net, false, n, iters, &kacc);
    if (q > 0 && k > 0)
      printf("%-8d %14lld %14lld %14lld %8.2f\n", n + 1, q, acc, k, static_cast<double>(q) / static_cast<double>(k));
    else
      printf("%-8d %14s %14s %14lld %8s\n", n + 1, "-", "-", k, "-");
  }
  return 0;
}
