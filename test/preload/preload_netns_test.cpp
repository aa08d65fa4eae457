// Ordinary programs under qelrun -b 0 in dut, whose only interface is the
// software adapter's, against a plain Linux peer: sockperf from Debian and
// preload_probe (a C program of ours), with the dut kernel's UDP counters
// and the adapter's own counters showing which path the datagrams took.

#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "adapter_test.h"
#include "client.h"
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
using preloadtest::PeerEcho;
using preloadtest::qelrun;
using preloadtest::rx_dropped;
using preloadtest::udp_counters;
using preloadtest::udp_queue;
using preloadtest::under_qelrun;
using preloadtest::wait_udp_bound;

namespace {

const Millis kRun(120000);

std::string probe() { return build_path("test/preload/preload_probe"); }

class PreloadNet : public preloadtest::AdapterTest {
 protected:
  void SetUp() override {
    AdapterTest::SetUp();
    if (HasFatalFailure()) return;
    Outcome v6 = net.run(Role::dut, {"sysctl", "-qw", "net.ipv6.conf.lo.disable_ipv6=0"}, Millis(10000));
    ASSERT_TRUE(v6.ok()) << v6.message;
  }

  bool wait_bound(Role where, int port) { return wait_udp_bound(net, where, port); }

  // The adapter's board counters.
  kop_soft_stats_t board() {
    satest::Client c;
    EXPECT_EQ(c.open(0), 0);
    return c.stats(-1);
  }

  // A program in dut under qelrun -b 0.
  Process launch(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    return net.start(Role::dut, under_qelrun(args), env);
  }
};

TEST_F(PreloadNet, SockperfPingPongBypassesTheDutKernel) {
  Process srv = net.start(Role::peer, {"sockperf", "sr", "-i", net.peer_ip(), "-p", "11111"});
  ASSERT_TRUE(wait_bound(Role::peer, 11111)) << srv.err();
  auto udp0 = udp_counters(net, Role::dut);
  kop_soft_stats_t b0 = board();
  Process cli = launch({"sockperf", "pp", "-i", net.peer_ip(), "-p", "11111", "-m", "14", "-t", "2"});
  Outcome co = cli.wait(kRun);
  ASSERT_TRUE(co.ok()) << co.message << "\n" << cli.out() << cli.err();
  auto udp1 = udp_counters(net, Role::dut);
  kop_soft_stats_t b1 = board();
  long long received = number_after(cli.out(), R"(\[Total Run\].*ReceivedMessages=(\d+))");
  ASSERT_GT(received, 100) << cli.out();
  EXPECT_NE(cli.out().find("avg-latency="), std::string::npos) << cli.out();
  // Thousands of datagrams each way, none of them through the dut kernel.
  EXPECT_LT(udp1["OutDatagrams"] - udp0["OutDatagrams"], 5);
  EXPECT_LT(udp1["InDatagrams"] - udp0["InDatagrams"], 5);
  EXPECT_GE(static_cast<long long>(b1.wire_tx - b0.wire_tx), received);
  EXPECT_GE(static_cast<long long>(b1.wire_rx - b0.wire_rx), received);
  EXPECT_LT(static_cast<long long>(b1.kernel_rx - b0.kernel_rx), 5) << "frames the dut kernel sent";
}

TEST_F(PreloadNet, SockperfThroughputLosesOnlyWhatThePeerDropped) {
  Process srv = net.start(Role::peer, {"sockperf", "sr", "-i", net.peer_ip(), "-p", "11112"});
  ASSERT_TRUE(wait_bound(Role::peer, 11112)) << srv.err();
  auto udp0 = udp_counters(net, Role::peer);
  long long drop0 = rx_dropped(net, Role::peer, net.peer_ifname());
  Process cli = launch({"sockperf", "tp", "-i", net.peer_ip(), "-p", "11112", "-m", "14", "-t", "2"});
  Outcome co = cli.wait(kRun);
  ASSERT_TRUE(co.ok()) << co.message << "\n" << cli.out() << cli.err();
  long long sent = number_after(cli.out(), R"(Total of (\d+) messages sent)");
  ASSERT_GT(sent, 1000) << cli.out();
  // Every datagram is either in the peer's socket or counted as dropped
  // there; then the server has read what reached it.
  auto accounted = [&] {
    auto u = udp_counters(net, Role::peer);
    return u["InDatagrams"] - udp0["InDatagrams"] + u["InErrors"] - udp0["InErrors"];
  };
  EXPECT_TRUE(qel::testnet::wait_until([&] { return accounted() >= sent; }, Millis(20000)))
      << "sent " << sent << ", at the peer " << accounted();
  EXPECT_TRUE(qel::testnet::wait_until([&] { return udp_queue(net, Role::peer, 11112) == 0; }, Millis(20000)));
  srv.signal(SIGINT);
  Outcome so = srv.wait(kRun);
  EXPECT_TRUE(so.ok()) << so.message << "\n" << srv.err();
  long long received = number_after(srv.out(), R"(Total (\d+) messages received)");
  auto udp1 = udp_counters(net, Role::peer);
  long long dropped = udp1["InErrors"] - udp0["InErrors"] + rx_dropped(net, Role::peer, net.peer_ifname()) - drop0;
  EXPECT_EQ(sent, received + dropped) << "received " << received << ", dropped by the peer " << dropped
                                      << "\n" << srv.out();
}

TEST_F(PreloadNet, SockperfServerUnderQelrunServesThePeer) {
  Process srv = launch({"sockperf", "sr", "-i", net.dut_ip(), "-p", "11113"});
  // The library reserves the port with a kernel socket of its own.
  ASSERT_TRUE(wait_bound(Role::dut, 11113)) << srv.err();
  auto udp0 = udp_counters(net, Role::dut);
  Outcome co = net.run(Role::peer, {"sockperf", "pp", "-i", net.dut_ip(), "-p", "11113", "-m", "14", "-t", "2"},
                       kRun);
  ASSERT_TRUE(co.ok()) << co.message;
  auto udp1 = udp_counters(net, Role::dut);
  EXPECT_LT(udp1["InDatagrams"] - udp0["InDatagrams"], 5);
  srv.stop();
}

// The probe's modes under qelrun -b 0: each prints "ok" when every check
// held (the checks are in preload_probe.c).
TEST_F(PreloadNet, ProbeUnderQelrun) {
  PeerEcho echo(net, 7000, 999);
  ASSERT_TRUE(echo.ok());
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* stderr_line;  // a line the run must write on standard error
    std::vector<const char*> stdout_lines = {};  // lines it must write on standard output
  } cases[] = {
      {{"io", net.peer_ip(), "7000", "999"}, {}, nullptr},
      {{"signal", "signal"}, {}, nullptr},
      {{"signal", "sigaction"}, {}, nullptr},
      // The same run traced to standard output: entry and exit lines of the
      // interposers, the receive that the signal ended among them.
      {{"signal", "sigaction"},
       {"QEL_IP_LOGFILE=-"},
       nullptr,
       {R"(QEL \S+ Logging events ffffffff)", R"(\d+\.\d{6} \[\d+\] >> socket: af 2 type: 2 protocol: 0)",
        R"(<< socket: ret \d+ \(errno 0\) sk=0x[0-9a-f]+, state=1)",
        R"(\] >> recvfrom: fd \d+ msg 0x[0-9a-f]+ len 16 flags 0)", R"(<< recvfrom: ret -1 \(errno 4\) \[TA\])"}},
      {{"signal", "restart"}, {}, nullptr},
      {{"signal", "siginfo"}, {}, nullptr},
      {{"dispositions"}, {}, nullptr},
      {{"fork"}, {}, R"(WARN fork: pid \d+ - #hstk fds in use 1)"},
      {{"exec"}, {}, nullptr},
      {{"unaccel"}, {}, nullptr},
      {{"portrange", "4999", "5000"}, {"QEL_IP_PORTRANGE=5000:6000"}, nullptr},
      {{"portrange", "5001", "0"}, {"QEL_IP_PORTRANGE=5000"}, nullptr},
      // More sockets than the board's 32 endpoints: the rest on the kernel.
      {{"endpoints", net.peer_ip(), "7000", "40"}, {}, nullptr, {R"(accelerated \d+ of 40 UDP sockets)"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {probe()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Process p = launch(args, c.env);
    Outcome o = p.wait(kRun);
    EXPECT_TRUE(o.ok()) << c.args[0] << ": " << o.message << "\n" << p.out() << p.err();
    EXPECT_NE(p.out().find("ok\n"), std::string::npos) << c.args[0] << "\n" << p.out();
    if (c.stderr_line != nullptr) {
      EXPECT_TRUE(std::regex_search(p.err(), std::regex(c.stderr_line))) << c.args[0] << "\n" << p.err();
    }
    for (const char* line : c.stdout_lines)
      EXPECT_TRUE(std::regex_search(p.out(), std::regex(line))) << line << "\n" << p.out();
  }
  EXPECT_EQ(echo.service_datagram(), "svc") << "the service-port datagram never reached the peer";
}

// IP_MULTICAST_IF on a bound, connected group member moves it to another
// adapter address (here a second address of the same adapter port): its
// peer and its group come along.
TEST_F(PreloadNet, MulticastInterfaceMovesAConnectedMember) {
  for (auto cmd : {std::vector<std::string>{"ip", "addr", "add", "198.18.1.1/24", "dev", adapter->tap(0)}}) {
    Outcome o = net.run(Role::dut, cmd, kRun);
    ASSERT_TRUE(o.ok()) << o.message;
  }
  Outcome r = net.run(Role::peer, {"ip", "route", "add", "198.18.1.1/32", "dev", net.peer_ifname()}, kRun);
  ASSERT_TRUE(r.ok()) << r.message;
  PeerEcho echo(net, 7001, 998);
  ASSERT_TRUE(echo.ok());
  Process p = launch({probe(), "mcastif", net.peer_ip(), "7001", "198.18.1.1", "239.1.2.3", "7002"});
  Outcome o = p.wait(kRun);
  EXPECT_TRUE(o.ok()) << o.message << "\n" << p.out() << p.err();
  EXPECT_NE(p.out().find("ok\n"), std::string::npos) << p.out();
}

// What must stay on the kernel behaves the same without the launcher.
TEST_F(PreloadNet, UnacceleratedSocketsAsWithoutTheLibrary) {
  Outcome o = net.run(Role::dut, {probe(), "unaccel"}, kRun);
  EXPECT_TRUE(o.ok()) << o.message;
}

// A fortified receive whose length exceeds its buffer still ends the
// process, as the C library's own check does.
TEST_F(PreloadNet, FortifiedReceiveKeepsItsOverflowCheck) {
  Process p = launch({probe(), "overflow"});
  Outcome o = p.wait(kRun);
  EXPECT_EQ(o.kind, Outcome::Kind::signaled) << o.message << "\n" << p.out();
  EXPECT_EQ(o.code, SIGABRT) << o.message;
  EXPECT_EQ(p.out().find("FAIL"), std::string::npos) << p.out();
}

}  // namespace
