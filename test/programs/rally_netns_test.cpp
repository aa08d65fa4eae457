// tcp_rally and udp_rally with plain kernel sockets between two hosts of the
// test network: the server on the Linux peer, the client in dut, whose
// interface is the software adapter's.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "child_run.h"
#include "netfixture.h"
#include "softadapter.h"

using qel::testnet::Millis;
using qel::testnet::NetFixture;
using qel::testnet::Outcome;
using qel::testnet::Process;
using qel::testnet::Role;
using qeltest::captured_numbers;
using qeltest::doubling;
using qeltest::has_line;
using qeltest::matching;
using qeltest::program;

namespace {

// A client's run, which a busy machine slows many times over.
const Millis kRun(180000);
// A server's own time-out only ends a run the test gave up on: the test's
// waits bound the run, and a server that serves until its time-out is
// given its timer's signal once the client is done.
constexpr const char* kServerLife = "900";

constexpr const char* kClientIp = NetFixture::kDutIp;
constexpr Role kClientRole = Role::dut;

class RallyNet : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(net.ok()) << net.error();
    adapter = std::make_unique<qel::testnet::SoftAdapter>(net);
    ASSERT_TRUE(adapter->ok()) << adapter->error();
  }

  // Whether the peer holds a listening TCP (or bound UDP) socket on port.
  bool peer_bound(const char* table, int port) {
    auto found = net.in_thread(Role::peer, [&] {
      std::ifstream in(std::string("/proc/thread-self/net/") + table);
      std::string line;
      char want[16];
      snprintf(want, sizeof want, ":%04X ", port);
      bool listening_only = strcmp(table, "tcp") == 0;
      while (std::getline(in, line)) {
        size_t at = line.find(want);
        if (at == std::string::npos || at > 40) continue;
        if (!listening_only || line.find(" 0A ") != std::string::npos) return true;
      }
      return false;
    });
    return found && *found;
  }

  NetFixture net;
  std::unique_ptr<qel::testnet::SoftAdapter> adapter;
};

TEST_F(RallyNet, TcpRallyOverTcpAndUdp) {
  struct {
    std::vector<std::string> extra;
    const char* table;
    const char* header;
  } cases[] = {{{}, "tcp", "Half Round-Trip latency benchmark [tcp]:"},
               {{"-u"}, "udp", "Half Round-Trip latency benchmark [udp]:"}};
  int port = 4100;
  for (auto& c : cases) {
    std::string p = std::to_string(++port);
    std::vector<std::string> server = {program("tcp_rally"), "-s", "-l", net.peer_ip(), "-p", p,
                                       "-t", kServerLife};
    std::vector<std::string> client = {program("tcp_rally"), "-h", net.peer_ip(), "-l", kClientIp,
                                       "-p", p, "-i", "500", "-w", "50"};
    server.insert(server.end(), c.extra.begin(), c.extra.end());
    client.insert(client.end(), c.extra.begin(), c.extra.end());
    Process srv = net.start(Role::peer, server);
    ASSERT_TRUE(qel::testnet::wait_until([&] { return peer_bound(c.table, port); }, Millis(20000)))
        << "server never bound\n" << srv.err();
    Process cli = net.start(kClientRole, client);
    Outcome co = cli.wait(kRun);
    EXPECT_TRUE(co.ok()) << co.message << "\n" << cli.out() << cli.err();
    EXPECT_TRUE(has_line(cli.out(), c.header)) << cli.out();
    EXPECT_EQ(captured_numbers(cli.out(), qeltest::kRallyStatsLine), doubling(1, 2048)) << cli.out();
    Outcome so = srv.wait(kRun);
    EXPECT_TRUE(so.ok()) << so.message << "\n" << srv.out() << srv.err();
    EXPECT_EQ(matching(srv.out(), std::string(R"(Got connection from 198\.18\.0\.1:\d+)")).size(), 1u)
        << srv.out();
    EXPECT_EQ(matching(srv.out(), R"(Done\. Closing fd \d+)").size(), 1u) << srv.out();
  }
}

TEST_F(RallyNet, UdpRally) {
  Process srv = net.start(Role::peer, {program("udp_rally"), "-s", "-l", net.peer_ip(), "-p", "4200",
                                       "-t", kServerLife});
  ASSERT_TRUE(qel::testnet::wait_until([&] { return has_line(srv.out(), "bound"); }, Millis(20000)))
      << srv.err();
  Process cli = net.start(kClientRole, {program("udp_rally"), "-h", net.peer_ip(), "-l", kClientIp,
                                        "-p", "4200", "-S", "1", "-E", "1024", "-i", "200"});
  Outcome co = cli.wait(kRun);
  EXPECT_TRUE(co.ok()) << co.message << "\n" << cli.out() << cli.err();
  EXPECT_EQ(captured_numbers(cli.out(), qeltest::kUdpRallyLine), doubling(1, 1024)) << cli.out();
  // A time-out is a normal end: status 0, and its line tells it apart. The
  // server still serves now; its timer's signal ends it.
  EXPECT_TRUE(srv.running()) << srv.out() << srv.err();
  srv.signal(SIGALRM);
  Outcome so = srv.wait(kRun);
  EXPECT_TRUE(so.ok()) << so.message;
  EXPECT_EQ(qeltest::lines_of(srv.out()),
            (std::vector<std::string>{"opened", "bound", "Exiting due to timeout"}));
}

}  // namespace
