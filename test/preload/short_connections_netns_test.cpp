// Many short connections under `qelrun -b 0`: every stack connection holds
// an adapter receive filter until its TIME_WAIT ends, and the adapter's
// table is finite. A client that connects and closes faster than its
// TIME_WAITs end fills it; the connections beyond are made by the kernel,
// as Linux makes them, and accepted connections (which share their
// listener's filter) stay on the stack. The dut kernel's counters and the
// stack's own table (unet_ask netstat) show each path's share.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "adapter_test.h"
#include "netfixture.h"
#include "preload_net.h"

using qel::testnet::Millis;
using qel::testnet::NetFixture;
using qel::testnet::Outcome;
using qel::testnet::Process;
using qel::testnet::Role;
using qel::testnet::wait_until;
using preloadtest::unet_ask;

namespace {

// Generous: 10,000 cycles take some seconds on an idle machine, and the
// suite runs on busy ones.
const Millis kRun(400000);

std::string probe() { return preloadtest::build_path("test/preload/stack_transport_probe"); }

// A TCP echo on the peer's kernel serving one connection at a time (the
// client opens them one after another), each to its end.
class SerialEcho {
 public:
  SerialEcho(NetFixture& net, int port) {
    fd_ = net.socket_in(Role::peer, AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return;
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, NetFixture::kPeerIp, &a.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 128) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~SerialEcho() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  SerialEcho(const SerialEcho&) = delete;
  SerialEcho& operator=(const SerialEcho&) = delete;
  bool ok() const { return fd_ >= 0; }
  long served() const { return served_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      char buf[4096];
      for (;;) {
        pollfd q = {c, POLLIN, 0};
        // A client that stops half-way is the test's failure to report,
        // not a reason to hold the others.
        if (poll(&q, 1, 10000) <= 0) break;
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0 || write(c, buf, static_cast<size_t>(n)) != n) break;
      }
      close(c);
      served_++;
    }
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<long> served_{0};
  std::thread thread_;
};

// `n` connections from the peer's kernel to dut:port, one after another,
// a message each way; how many completed.
long peer_clients(NetFixture& net, int port, long n) {
  auto done = net.in_thread(Role::peer, [&] {
    long ok = 0;
    for (long i = 0; i < n; i++) {
      int s = socket(AF_INET, SOCK_STREAM, 0);
      timeval limit = {10, 0};
      setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, NetFixture::kDutIp, &a.sin_addr);
      char back[2];
      bool good = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && write(s, "k\n", 2) == 2 &&
                  recv(s, back, 2, MSG_WAITALL) == 2 && std::memcmp(back, "k\n", 2) == 0;
      close(s);
      if (!good) break;
      ok++;
    }
    return ok;
  });
  return done ? *done : -1;
}

class ShortConnections : public preloadtest::AdapterTest {};

// 10,000 connect-and-close cycles to a Linux echo, every one made: the
// stack carries them until the adapter's filter table is full of TIME_WAIT
// connections, the kernel the rest (the dut kernel counts exactly those
// active opens), none of them from a port the stack still holds (the
// stack's TIME_WAITs all stay). A listener opened before the table filled
// still takes its connections on the stack afterwards, with no kernel open.
TEST_F(ShortConnections, FullFilterTableFallsBackToTheKernel) {
  constexpr int kEchoPort = 7500, kListenPort = 7501;
  constexpr long kCycles = 10000, kAccepts = 300;
  SerialEcho echo(net, kEchoPort);
  ASSERT_TRUE(echo.ok());
  auto tcp0 = preloadtest::snmp_counters(net, Role::dut, "Tcp");
  ASSERT_FALSE(tcp0.empty());
  // TIME_WAIT lasts 20 minutes here, so the table fills however slowly a
  // busy machine runs the cycles.
  std::string conf = net.dir() + "/long_msl.conf";
  std::ofstream(conf) << "net.inet.tcp.msl=600000\n";
  Process p = net.start(Role::dut,
                        preloadtest::under_qelrun({probe(), "cycles", net.peer_ip(), std::to_string(kEchoPort),
                                                   std::to_string(kCycles), std::to_string(kListenPort),
                                                   std::to_string(kAccepts)}),
                        {"QEL_CONFIGFILE=" + conf});
  ASSERT_TRUE(wait_until([&] { return p.out().find("accepting\n") != std::string::npos || !p.running(); }, kRun))
      << "the cycles never ended\n" << p.out() << p.err();
  std::string out = p.out();
  ASSERT_NE(out.find("accepting\n"), std::string::npos) << out << p.err();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(cycles (\d+) stack (\d+) kernel (\d+))"))) << out;
  long stack = std::stol(m[2].str()), kernel = std::stol(m[3].str());
  EXPECT_EQ(out.find("FAIL"), std::string::npos) << out << p.err();
  EXPECT_EQ(stack + kernel, kCycles) << out;
  // The adapter holds 4,096 filters per endpoint (the listener has one).
  EXPECT_GE(stack, 4000) << out;
  EXPECT_GT(kernel, 0) << "the table never filled\n" << out;
  auto tcp1 = preloadtest::snmp_counters(net, Role::dut, "Tcp");
  EXPECT_EQ(tcp1["ActiveOpens"] - tcp0["ActiveOpens"], kernel) << "the dut kernel's active opens";
  // The trace names each one's reason: the full table, never a port the
  // stack still held (the kernel would have made that connection from a
  // port whose frames the adapter steers to the stack).
  std::string err = p.err();
  auto lines_with = [&](const std::string& what) {
    long n = 0;
    for (size_t at = err.find(what); at != std::string::npos; at = err.find(what, at + 1)) n++;
    return n;
  };
  EXPECT_EQ(lines_with("**DEM_QEL_CANTCONN**"), kernel);
  EXPECT_EQ(lines_with("**DEM_HOST_UNREACH**"), 0);

  EXPECT_EQ(peer_clients(net, kListenPort, kAccepts), kAccepts);
  ASSERT_TRUE(wait_until([&] { return p.out().find("hold\n") != std::string::npos || !p.running(); }, kRun))
      << p.out() << p.err();
  out = p.out();
  EXPECT_TRUE(std::regex_search(out, std::regex("accepted " + std::to_string(kAccepts) + " stack " +
                                                std::to_string(kAccepts) + "\n")))
      << out;
  auto tcp2 = preloadtest::snmp_counters(net, Role::dut, "Tcp");
  EXPECT_EQ(tcp2["PassiveOpens"] - tcp1["PassiveOpens"], 0) << "accepted through the dut kernel";

  // The stack's table: its share of the cycles waits in TIME_WAIT, the
  // kernel's is not there.
  Process ask = net.start(Role::dut, {unet_ask(), "-p", std::to_string(p.pid()), "netstat", "-an"});
  Outcome ao = ask.wait(Millis(60000));
  ASSERT_TRUE(ao.ok()) << ao.message << ask.err();
  std::string table = ask.out();
  std::regex row(R"(tcp4?\s+\d+\s+\d+\s+198\.18\.0\.1\.\d+\s+198\.18\.0\.2\.7500\s+(\S+))");
  long waiting = 0;
  std::string others;
  for (auto it = std::sregex_iterator(table.begin(), table.end(), row); it != std::sregex_iterator(); ++it) {
    if ((*it)[1] == "TIME_WAIT")
      waiting++;
    else
      others += it->str() + "\n";
  }
  EXPECT_EQ(waiting, stack) << "not in TIME_WAIT:\n" << others;
  std::printf("cycles: %ld on the stack, %ld on the kernel; %ld accepted on the stack\n", stack, kernel, kAccepts);

  p.signal(SIGUSR1);
  Outcome o = p.wait(kRun);
  EXPECT_TRUE(o.ok()) << o.message << "\n" << p.out() << p.err();
  EXPECT_TRUE(wait_until([&] { return echo.served() == kCycles; }, Millis(30000)))
      << echo.served() << " of " << kCycles << " connections served to their end";
}

}  // namespace
