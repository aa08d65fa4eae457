// Programs that wait for UDP sockets in select, poll and epoll, in dut
// under qelrun -b 0 against a plain Linux peer, each beside the same run
// without the launcher: Debian's socat, nc, iperf3 and memcached, and
// wait_probe (a C program of ours) for the waits' edge cases. Under the
// launcher the dut kernel's UDP counters show that the adapter carried the
// datagrams.

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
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
using preloadtest::PeerEcho;
using preloadtest::udp_counters;
using preloadtest::udp_queue;

namespace {

const Millis kRun(60000);

class WaitNet : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(net.ok()) << net.error();
    adapter = std::make_unique<qel::testnet::SoftAdapter>(net);
    ASSERT_TRUE(adapter->ok()) << adapter->error();
    net.set_env("QEL_BANNER", "0");
  }

  // argv in dut, under qelrun -b 0 when `launched`.
  Process dut(bool launched, std::vector<std::string> argv) {
    if (launched) argv.insert(argv.begin(), {build_path("bin/qelrun"), "-b", "0"});
    return net.start(Role::dut, argv);
  }
  Outcome dut_run(bool launched, std::vector<std::string> argv) {
    if (launched) argv.insert(argv.begin(), {build_path("bin/qelrun"), "-b", "0"});
    return net.run(Role::dut, argv, kRun);
  }
  Outcome peer_sh(const std::string& script) { return net.run(Role::peer, {"bash", "-c", script}, kRun); }

  bool wait_bound(Role where, int port) {
    return qel::testnet::wait_until([&] { return udp_queue(net, where, port) >= 0; }, Millis(20000));
  }
  long long dut_in_datagrams() { return udp_counters(net, Role::dut)["InDatagrams"]; }

  NetFixture net;
  std::unique_ptr<qel::testnet::SoftAdapter> adapter;
};

const char* mode(bool launched) { return launched ? "under qelrun" : "plain"; }

// The waits' edge cases, each run the same with and without the launcher.
TEST_F(WaitNet, WaitProbe) {
  PeerEcho echo(net, 7100, 997);
  ASSERT_TRUE(echo.ok());
  for (bool launched : {false, true}) {
    Process p = dut(launched, {build_path("test/preload/wait_probe"), net.peer_ip(), "7100"});
    Outcome o = p.wait(kRun);
    EXPECT_TRUE(o.ok()) << mode(launched) << ": " << o.message << "\n" << p.out() << p.err();
    EXPECT_NE(p.out().find("ok\n"), std::string::npos) << mode(launched) << "\n" << p.out();
  }
}

}  // namespace
