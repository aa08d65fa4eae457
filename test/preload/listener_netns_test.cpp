// Servers with many connections in dut under `qelrun -b 0` (spinning, and
// sleeping with QEL_BLOCKING) beside the same server on the dut kernel,
// against clients on the Linux peer: a listener past 4,096 descriptors with
// one epoll set over all its connections, and a server that gives each
// connection a thread of its own.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapter_test.h"
#include "netfixture.h"
#include "preload_net.h"

using qel::testnet::Millis;
using qel::testnet::Outcome;
using qel::testnet::Process;
using qel::testnet::Role;
using preloadtest::build_path;
using preloadtest::number_after;
using preloadtest::unet_ask;

namespace {

const Millis kRun(300000);

std::string probe() { return build_path("test/preload/listener_probe"); }

struct Mode {
  const char* name;
  bool launched;
  std::vector<std::string> env;
};

const Mode kModes[] = {{"busy", true, {}}, {"blocking", true, {"QEL_BLOCKING=1"}}, {"kernel", false, {}}};

class Listener : public preloadtest::AdapterTest {
 protected:
  // The server in dut with a descriptor limit of `limit`, the soft one
  // `soft` when that is lower.
  Process server(const Mode& m, std::vector<std::string> argv, int limit, int soft = 0) {
    if (m.launched) argv = preloadtest::under_qelrun(argv);
    std::string set = "ulimit -n " + std::to_string(limit);
    if (soft > 0 && soft < limit) set += " && ulimit -Sn " + std::to_string(soft);
    argv.insert(argv.begin(), {"sh", "-c", set + " && exec \"$@\"", "sh"});
    return net.start(Role::dut, argv, m.env);
  }
};

// 10,000 idle connections and an active one among them, each mode: the
// server (descriptor limit 20,000, or a lower one it raises itself) accepts
// every one on the stack, serves the active one, and its epoll set over all
// of them reports each idle connection's byte.
TEST_F(Listener, TenThousandConnectionsOneEpollSet) {
  struct Case {
    const Mode& mode;
    int soft;    // the soft limit the server starts with (the hard one is 20,000)
    bool raise;  // it raises its own to 20,000 after start-up
  } cases[] = {
      {kModes[0], 20000, false}, {kModes[1], 20000, false}, {kModes[0], 1024, true}, {kModes[2], 20000, false}};
  const int n = 10000;
  int port = 7600;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode.name) + (c.raise ? ", limit raised by the program" : ""));
    port++;
    std::vector<std::string> argv = {probe(), "many", std::to_string(port), std::to_string(n)};
    if (c.raise) argv.push_back("raise");
    Process srv = server(c.mode, argv, 20000, c.soft);
    ASSERT_TRUE(preloadtest::wait_tcp_listening(net, Role::dut, port)) << srv.out() << srv.err();
    if (c.mode.launched) {
      // The stack's own socket limit leaves the program its descriptors.
      Process ask =
          net.start(Role::dut, {unet_ask(), "-p", std::to_string(srv.pid()), "sysctl", "kern.ipc.maxsockets"});
      ASSERT_TRUE(ask.wait(kRun).ok()) << ask.out() << ask.err();
      EXPECT_GE(number_after(ask.out(), R"(maxsockets: (\d+))"), 20000) << ask.out();
    }
    Process cli = net.start(Role::peer, {probe(), "manyclient", net.dut_ip(), std::to_string(port), std::to_string(n)});
    Outcome co = cli.wait(kRun);
    EXPECT_TRUE(co.ok()) << co.message << "\n" << cli.out() << cli.err();
    // A server whose client failed may wait for ever.
    Outcome so = co.ok() ? srv.wait(kRun) : srv.stop();
    EXPECT_TRUE(so.ok()) << so.message << "\n" << srv.out() << srv.err();
    EXPECT_EQ(number_after(srv.out(), R"(accepted (\d+))"), n + 1) << srv.out();
    EXPECT_GT(number_after(srv.out(), R"(highest-fd (\d+))"), 4096) << srv.out();
    printf("%s%s: %s%s", c.mode.name, c.raise ? " (raised)" : "", cli.out().c_str(), srv.out().c_str());
  }
}

// The stack out of sockets (kern.ipc.maxsockets at 16): a SYN it could not
// make a connection for is not answered, and the peer's next one is, once
// earlier connections have ended; no handshake is completed only to be
// reset. 30 clients make 60 connections of 200 round trips.
TEST_F(Listener, NoHandshakeWithoutASocket) {
  int port = 7650;
  for (const Mode& m : kModes) {
    if (!m.launched) continue;
    SCOPED_TRACE(m.name);
    port++;
    // A tunable's name is no shell variable's: env hands it over.
    Process srv = server(m, {"env", "kern.ipc.maxsockets=16", probe(), "threads", std::to_string(port), "60"}, 4096);
    ASSERT_TRUE(preloadtest::wait_tcp_listening(net, Role::dut, port)) << srv.out() << srv.err();
    Process cli = net.start(Role::peer, {probe(), "threadclient", net.dut_ip(), std::to_string(port), "30", "60", "200"});
    Outcome co = cli.wait(kRun);
    EXPECT_TRUE(co.ok()) << co.message << "\n" << cli.out() << cli.err();
    Outcome so = co.ok() ? srv.wait(kRun) : srv.stop();
    EXPECT_TRUE(so.ok()) << so.message << "\n" << srv.out() << srv.err();
    printf("%s: %s", m.name, cli.out().c_str());
  }
}

// A thread per connection: 200 concurrent clients make 1,000 connections of
// 50 round trips each. Five runs in each mode; no connection may fail.
TEST_F(Listener, ThreadPerConnection) {
  int port = 7700;
  for (const Mode& m : kModes) {
    int runs = m.launched ? 5 : 1;
    for (int run = 0; run < runs; run++) {
      SCOPED_TRACE(std::string(m.name) + " run " + std::to_string(run + 1));
      port++;
      Process srv = server(m, {probe(), "threads", std::to_string(port), "1000"}, 4096);
      ASSERT_TRUE(preloadtest::wait_tcp_listening(net, Role::dut, port)) << srv.out() << srv.err();
      Process cli = net.start(Role::peer, {"sh", "-c", "ulimit -n 4096 && exec \"$@\"", "sh", probe(), "threadclient",
                                           net.dut_ip(), std::to_string(port), "200", "1000", "50"});
      Outcome co = cli.wait(kRun);
      EXPECT_TRUE(co.ok()) << co.message << "\n" << cli.out() << cli.err();
      Outcome so = co.ok() ? srv.wait(kRun) : srv.stop();
      EXPECT_TRUE(so.ok()) << so.message << "\n" << srv.out() << srv.err();
      EXPECT_EQ(number_after(srv.out(), R"(served (\d+))"), 1000) << srv.out();
      printf("%s run %d: %s", m.name, run + 1, cli.out().c_str());
      if (HasFailure()) return;
    }
  }
}

}  // namespace
