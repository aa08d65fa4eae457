// The TCP channel programs (libqeltcp) over the software adapter: two
// systems under test (dut, dut2) and a Linux peer on one bridge. A program
// pair runs between dut and dut2; a single program in dut runs against
// tcp_rally or a Linux socket on the peer.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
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
using qeltest::lines_of;
using qeltest::matching;
using qeltest::program;

namespace {

const Millis kRun(120000);

class QeltcpPrograms : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_net = new NetFixture({.boards = 2});
    if (shared_net->ok()) shared_adapter = new qel::testnet::SoftAdapter(*shared_net);
  }
  static void TearDownTestSuite() {
    delete shared_adapter;
    delete shared_net;
    shared_adapter = nullptr;
    shared_net = nullptr;
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    ASSERT_TRUE(shared_net->ok()) << shared_net->error();
    ASSERT_TRUE(shared_adapter && shared_adapter->ok()) << shared_adapter->error();
    // Adapter UDP sends take the next hop's MAC from the kernel's table.
    for (auto [from, to] : {std::pair{Role::dut, net().dut2_ip()}, std::pair{Role::dut2, net().dut_ip()},
                            std::pair{Role::dut, net().peer_ip()}}) {
      Outcome o = net().run(from, {"ping", "-c", "1", "-W", "5", to}, Millis(10000));
      ASSERT_TRUE(o.ok()) << o.message;
    }
  }

  NetFixture& net() { return *shared_net; }

  // A program of libqel/tests with its stack on the adapters and no agent.
  Process start(Role where, std::vector<std::string> argv, std::vector<std::string> env = {}) {
    if (argv[0].find('/') == std::string::npos && argv[0] != "setpriv") argv[0] = program(argv[0].c_str());
    env.insert(env.begin(), {"UNET_IF=", "HSTK_AGENT_CONNECT=0"});
    return net().start(where, argv, env);
  }

  static bool wait_line(Process& p, const std::string& text, Millis limit = Millis(30000)) {
    qel::testnet::wait_until([&] { return p.out().find(text) != std::string::npos || !p.running(); }, limit);
    return p.out().find(text) != std::string::npos;
  }

  // The kernel's TCP counters in a namespace.
  std::map<std::string, long> kernel_tcp(Role where) {
    auto m = net().in_thread(where, [] {
      std::map<std::string, long> out;
      std::ifstream in("/proc/thread-self/net/snmp");
      std::string names, values;
      while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("Tcp:", 0) != 0) continue;
        std::istringstream a(names.substr(4)), b(values.substr(4));
        std::string n;
        long v;
        while (a >> n && b >> v) out[n] = v;
      }
      return out;
    });
    return m ? *m : std::map<std::string, long>{};
  }
  // What shows the kernel taking part in a connection: opens, established
  // connections, and any segment it sent other than a reset. (A segment the
  // peer sends after the stack has closed, such as its answer to the
  // stack's final reset, may still reach the kernel, which resets it.)
  static std::vector<long> moving(std::map<std::string, long> m) {
    return {m["ActiveOpens"], m["PassiveOpens"], m["CurrEstab"], m["OutSegs"] - m["OutRsts"]};
  }

  // A TCP socket of the peer connected to the dut's port (retried while the
  // program is still on its way to its listen), -1 on failure.
  int peer_connect(int port) {
    for (int attempt = 0; attempt < 100; attempt++) {
      int fd = net().socket_in(Role::peer, AF_INET, SOCK_STREAM, 0);
      if (fd < 0) return -1;
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<uint16_t>(port));
      inet_aton(net().dut_ip(), &to.sin_addr);
      if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return fd;
      close(fd);
      usleep(100000);
    }
    return -1;
  }

  // Reads until the peer closes (or resets) or `limit` ms pass.
  static std::string read_all(int fd, int limit) {
    std::string got;
    char buf[4096];
    pollfd pfd = {fd, POLLIN, 0};
    while (poll(&pfd, 1, limit) == 1) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

  static NetFixture* shared_net;
  static qel::testnet::SoftAdapter* shared_adapter;
};

NetFixture* QeltcpPrograms::shared_net = nullptr;
qel::testnet::SoftAdapter* QeltcpPrograms::shared_adapter = nullptr;

// ---- qeltcp_errors ----

const char kErrorsServer[] = R"(Test will be using Type QEL_TCP, Proto QEL_BSD

----------------------------------
init tests
[OK] Return code returned is 0
[OK] Return code returned is 0
[OK] Return code returned is 0
[OK] Return code returned is 0
[OK] Return code returned is 0
[OK] Return code returned is 0
local channel: 198.18.0.1:PORT
local channel: 198.18.0.1:5000
local channel: 198.18.0.1:PORT

----------------------------------
flag tests
[OK] Return code returned is 1
[OK] Return code returned is 1
[OK] Return code returned is 1
[OK] Return code returned is 0
[OK] Return code returned is 0
[OK] Return code returned is 1
[OK] Return code returned is 0
[OK] Return code returned is 0

----------------------------------
binding tests
[OK] Return code returned is 93
[OK] Return code returned is 0
[OK] Return code returned is 13
[OK] Return code returned is 22
[OK] Return code returned is 98
[OK] Return code returned is 22
[OK] Return code returned is 0
[OK] Return code returned is 0
[OK] Return code returned is 0

----------------------------------
disconnect tests
[OK] Return code returned is 22

----------------------------------
recv tests
[OK] Return code returned is 0
[OK] Return code returned is 0
[OK] Return code returned is 0
[OK] Return code returned is 0
[OK] Return code returned is 0
[OK] Return code returned is 0
[OK] Return code returned is 0
[OK] Return code returned is 0
[OK] Return code returned is 0
[OK] Return code returned is 0
[OK] Return code returned is 0

----------------------------------
options tests
[OK] Return code returned is 0
[OK] Return code returned is 0
[OK] Return code returned is 0
[OK] Return code returned is 0
[OK] Return code returned is 95
[OK] Return code returned is 22
[OK] Return code returned is 22
[OK] Return code returned is 95
[OK] Return code returned is 95

----------------------------------
close tests

----------------------------------
End of the tests)";

const char kErrorsClient[] = R"(Test will be using Type QEL_TCP, Proto QEL_BSD
[OK] Return code returned is 0
[OK] Return code returned is 0

----------------------------------
opening tests

----------------------------------
flag tests

----------------------------------
binding tests

----------------------------------
disconnect tests
[OK] Return code returned is 0
[OK] Return code returned is 0
[OK] Return code returned is 0
[OK] Return code returned is 0
[OK] Return code returned is 0
[OK] Return code returned is 0
[OK] Return code returned is 9
[OK] Return code returned is 0
[OK] Return code returned is 0
[OK] Return code returned is 0
[OK] Return code returned is 106
[OK] Return code returned is 106
[OK] Return code returned is 0
[OK] Return code returned is 0

----------------------------------
recv tests

----------------------------------
close tests

----------------------------------
End of the tests)";

// Ports the kernel chose differ from run to run.
std::string kernel_ports_masked(const std::string& text) {
  std::string out;
  for (const std::string& l : lines_of(text)) {
    std::string line = l;
    if (line.rfind("local channel: 198.18.0.1:", 0) == 0 && line != "local channel: 198.18.0.1:5000")
      line = "local channel: 198.18.0.1:PORT";
    out += line + "\n";
  }
  if (!text.empty() && text.back() != '\n' && !out.empty()) out.pop_back();
  return out;
}

// The verbose lines ("... " and the blank line before a test's title) taken
// out: what a run without -V prints.
std::string without_verbose(const std::string& text) {
  std::vector<std::string> lines = lines_of(text);
  std::string out;
  for (size_t i = 0; i < lines.size(); i++) {
    bool title_gap = lines[i].empty() && i + 1 < lines.size() && lines[i + 1].rfind("... ", 0) == 0;
    if (title_gap || lines[i].rfind("... ", 0) == 0) continue;
    out += lines[i] + "\n";
  }
  if (!text.empty() && text.back() != '\n' && !out.empty()) out.pop_back();
  return out;
}

TEST_F(QeltcpPrograms, ErrorsServerAndClientWalkTheWholeSequence) {
  // The port-22 check wants the refusal an unprivileged binder gets: the
  // server runs without CAP_NET_BIND_SERVICE (still root for the adapter).
  // Both sides verbose: the transcript without the detail lines is the
  // plain run's.
  Process srv = start(Role::dut, {"setpriv", "--bounding-set=-net_bind_service", "--inh-caps=-net_bind_service",
                                  program("qeltcp_errors"), "-V", "-s", "-l", net().dut_ip(), "-t", "150"});
  Process cli =
      start(Role::dut2, {"qeltcp_errors", "-V", "-h", net().dut_ip(), "-l", net().dut2_ip(), "-t", "150"});
  Outcome co = cli.wait(Millis(180000));
  Outcome so = srv.wait(Millis(30000));
  EXPECT_TRUE(so.ok()) << so.message << "\n" << srv.out() << srv.err();
  EXPECT_TRUE(co.ok()) << co.message << "\n" << cli.out() << cli.err();
  EXPECT_EQ(kernel_ports_masked(without_verbose(srv.out())), kErrorsServer) << srv.out() << srv.err();
  EXPECT_EQ(without_verbose(cli.out()), kErrorsClient) << cli.out() << cli.err();
  EXPECT_EQ(matching(srv.out() + cli.out(), R"(\[KO\].*)").size(), 0u);
  // Detail lines: the pauses that keep the sides in step, and the ends of
  // the connections of disconnect tests 6 and 7 (the second one of test 6,
  // whose channel is unbound twice, in its own form).
  EXPECT_EQ(matching(cli.out(), R"(\.\.\. sleep\(3\)\))").size(), 12u) << cli.out();
  EXPECT_EQ(matching(srv.out(), R"(\.\.\. sleep\(3\)\))").size(), 2u) << srv.out();
  const std::string from = R"(\.\.\. got disconnected from \d+\.\d+\.\d+\.\d+:\d+ \(rc 0, channel 0x[0-9a-f]+)";
  EXPECT_EQ(matching(srv.out(), from + R"(\))").size(), 2u) << srv.out();
  EXPECT_EQ(matching(srv.out(), from + R"( - QEL-341\))").size(), 1u) << srv.out();
}

// ---- latency and echo against the Linux peer ----

TEST_F(QeltcpPrograms, RallyAgainstTcpRallyServerOnThePeer) {
  struct {
    std::vector<std::string> sizes;
    std::vector<long> measured;
  } cases[] = {{{"-S", "1", "-E", "1024"}, doubling(1, 1024)},
               {{"-S", "100", "-E", "500", "-I", "100"}, {100, 200, 300, 400, 500}}};
  int port = 5200;
  for (auto& c : cases) {
    std::string p = std::to_string(++port);
    Process srv = net().start(Role::peer, {program("tcp_rally"), "-s", "-l", net().peer_ip(), "-p", p, "-E", "1024",
                                           "-t", "60"});
    auto before = kernel_tcp(Role::dut);
    std::vector<std::string> argv = {"qeltcp_rally", "-h", net().peer_ip(), "-l", net().dut_ip(), "-p", p,
                                     "-i", "300", "-w", "30", "-t", "100"};
    argv.insert(argv.end(), c.sizes.begin(), c.sizes.end());
    // tcp_rally may not listen yet: the client is started again then.
    Process cli;
    Outcome co;
    for (int attempt = 0; attempt < 20; attempt++) {
      cli = start(Role::dut, argv);
      co = cli.wait(kRun);
      if (co.ok() || cli.err().find("qel_send_connect") == std::string::npos) break;
      usleep(200000);
    }
    EXPECT_TRUE(co.ok()) << co.message << "\n" << cli.out() << cli.err();
    EXPECT_EQ(captured_numbers(cli.out(), qeltest::kRallyStatsLine), c.measured) << cli.out();
    EXPECT_TRUE(has_line(cli.out(), "Test will be using Type QEL_TCP, Proto QEL_BSD")) << cli.out();
    // The stack carried the connection: the dut kernel saw none of it.
    EXPECT_EQ(moving(kernel_tcp(Role::dut)), moving(before));
    srv.stop();
    EXPECT_EQ(matching(srv.out(), R"(Got connection from 198\.18\.0\.1:\d+)").size(), 1u) << srv.out();
  }
}

TEST_F(QeltcpPrograms, SimpleRallyBothWaysAgainstTheLinuxPeer) {
  // Client in dut against an echo of the peer's kernel.
  Process echo = net().start(Role::peer, {"python3", "-c",
                                          "import socket\n"
                                          "l=socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                                          "l.bind(('', 5210)); l.listen(1); print('listening', flush=True)\n"
                                          "c,_=l.accept()\n"
                                          "while True:\n"
                                          "  d=c.recv(65536)\n"
                                          "  if not d: break\n"
                                          "  c.sendall(d)\n"});
  ASSERT_TRUE(wait_line(echo, "listening")) << echo.err();
  auto before = kernel_tcp(Role::dut);
  Process cli = start(Role::dut, {"qeltcp_simple_rally", "-h", net().peer_ip(), "-l", net().dut_ip(), "-p", "5210",
                                  "-S", "1", "-E", "1024", "-i", "300", "-w", "30", "-t", "100"});
  Outcome co = cli.wait(kRun);
  EXPECT_TRUE(co.ok()) << co.message << "\n" << cli.out() << cli.err();
  // Sizes below -E only.
  EXPECT_EQ(captured_numbers(cli.out(), R"(elapsed = \d+ us, \d+\.\d\d per HRT, size (\d+))"), doubling(1, 512))
      << cli.out();
  EXPECT_TRUE(has_line(cli.out(), "Warming up with 30 iterations")) << cli.out();
  EXPECT_EQ(moving(kernel_tcp(Role::dut)), moving(before));
  EXPECT_TRUE(echo.wait(Millis(20000)).ok()) << echo.err();

  // Server in dut: echoes what a tcp_rally client sends, ends with the stream.
  Process srv = start(Role::dut, {"qeltcp_simple_rally", "-s", "-l", net().dut_ip(), "-p", "5211", "-t", "100"});
  ASSERT_TRUE(wait_line(srv, "Setting up to accept()")) << srv.out() << srv.err();
  Outcome o;
  Process tr;
  for (int attempt = 0; attempt < 20; attempt++) {
    tr = net().start(Role::peer, {program("tcp_rally"), "-h", net().dut_ip(), "-l", net().peer_ip(), "-p", "5211",
                                  "-E", "1024", "-i", "300", "-w", "30"});
    o = tr.wait(kRun);
    if (o.ok() || tr.err().find("connect") == std::string::npos) break;
    usleep(200000);
  }
  EXPECT_TRUE(o.ok()) << o.message << "\n" << tr.out() << tr.err();
  EXPECT_EQ(captured_numbers(tr.out(), qeltest::kRallyStatsLine), doubling(1, 1024)) << tr.out();
  Outcome so = srv.wait(Millis(30000));
  EXPECT_TRUE(so.ok()) << so.message << srv.err();
  EXPECT_TRUE(has_line(srv.out(), "End of the test")) << srv.out();
  EXPECT_EQ(matching(srv.out(), R"(Got TCP connection from 198\.18\.0\.2:\d+)").size(), 1u) << srv.out();
}

TEST_F(QeltcpPrograms, EchoServerReturnsExactlyWhatALinuxClientSent) {
  int port = 5220;
  for (size_t size : {1u, 87u, 128u}) {
    std::string p = std::to_string(++port);
    auto before = kernel_tcp(Role::dut);
    Process srv = start(Role::dut, {"qeltcp_echo", "-s", "-l", net().dut_ip(), "-p", p, "-t", "60"});
    ASSERT_TRUE(wait_line(srv, "going to call qel_ext_poll")) << srv.out() << srv.err();
    int fd = peer_connect(std::stoi(p));
    ASSERT_GE(fd, 0) << "no connection to qeltcp_echo on " << p;
    std::string sent;
    for (size_t i = 0; i < size; i++) sent += static_cast<char>('a' + i % 26);
    ASSERT_EQ(send(fd, sent.data(), sent.size(), 0), static_cast<ssize_t>(size));
    EXPECT_EQ(read_all(fd, 10000), sent) << "size " << size;
    close(fd);
    Outcome so = srv.wait(Millis(30000));
    EXPECT_TRUE(so.ok()) << so.message << "\n" << srv.out() << srv.err();
    EXPECT_EQ(srv.out().rfind("\n----------------------------------\nqeltcp_echo test, using addr " +
                                  std::string(net().dut_ip()) + " port " + p + "\ngoing to call qel_ext_poll\n",
                              0),
              0u)
        << srv.out();
    for (const std::string& line : {std::string("connection accepted"), "got " + std::to_string(size) + " bytes",
                                    std::string("data echoed"), std::string("disconnected")})
      EXPECT_TRUE(has_line(srv.out(), line)) << line << "\n" << srv.out();
    EXPECT_EQ(moving(kernel_tcp(Role::dut)), moving(before));
  }
}

TEST_F(QeltcpPrograms, EchoClientAgainstALinuxEcho) {
  Process echo = net().start(Role::peer, {"python3", "-c",
                                          "import socket\n"
                                          "l=socket.socket(); l.bind(('', 5230)); l.listen(1)\n"
                                          "print('listening', flush=True)\n"
                                          "c,_=l.accept(); d=c.recv(1000); c.sendall(d)\n"
                                          "print(len(d), flush=True); c.recv(10)\n"});
  ASSERT_TRUE(wait_line(echo, "listening")) << echo.err();
  Process cli = start(Role::dut, {"qeltcp_echo", "-h", net().peer_ip(), "-l", net().dut_ip(), "-p", "5230",
                                  "-t", "60"});
  Outcome co = cli.wait(kRun);
  EXPECT_TRUE(co.ok()) << co.message << "\n" << cli.out() << cli.err();
  EXPECT_TRUE(has_line(cli.out(), "send 87 bytes")) << cli.out();
  EXPECT_NE(cli.out().find("End of test"), std::string::npos) << cli.out();
  EXPECT_TRUE(echo.wait(Millis(20000)).ok()) << echo.err();
  EXPECT_EQ(lines_of(echo.out()), (std::vector<std::string>{"listening", "87"}));
}

// ---- threads ----

// Each connection's disconnect waits for the acknowledgement of its message,
// which the server's stack delays (100 ms): with four client threads, 480
// connections take about 12 s of such waits, and a busy machine adds to
// the set-ups. The server ends once it has seen every connection end,
// whether received, reset before its accept or during it.
TEST_F(QeltcpPrograms, ErrorsThreadStormsHundredsOfShortConnections) {
  auto t0 = std::chrono::steady_clock::now();
  auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
  Process srv = start(Role::dut, {"qeltcp_errors_thread", "-s", "-l", net().dut_ip(), "-t", "150"});
  // 4 threads x 120 connections, local ports past one hundred apart.
  Process cli = start(Role::dut2, {"qeltcp_errors_thread", "-h", net().dut_ip(), "-l", net().dut2_ip(), "-n", "4",
                                   "-i", "120", "-t", "150"});
  Outcome co = cli.wait(Millis(180000));
  double client_s = seconds();
  Outcome so = srv.wait(Millis(60000));
  printf("client %.1f s, server %.1f s\n", client_s, seconds());
  EXPECT_TRUE(co.ok()) << co.message << "\n" << cli.out() << cli.err();
  EXPECT_TRUE(so.ok()) << so.message << "\n" << srv.out() << srv.err();
  EXPECT_EQ(matching(cli.out(), "Dealt 120 sends").size(), 4u) << cli.out();
  EXPECT_TRUE(has_line(srv.out(), "... got the value of max accept() to do 480")) << srv.out();
  // Every connection is either received to its end or was reset before its
  // accept (the client's disconnect resets it once its data is acknowledged).
  auto msgs = captured_numbers(srv.out(), R"(recv thread ends activity (\d+) / 480 )");
  auto resets = captured_numbers(srv.out(), R"((\d+) connections were reset before their accept)");
  ASSERT_EQ(msgs.size(), 1u) << srv.out();
  EXPECT_EQ(msgs[0] + (resets.empty() ? 0 : resets[0]), 480) << srv.out();
  EXPECT_NE(srv.out().find("End of the tests"), std::string::npos) << srv.out();

  // 512 connections would not fit the server's count: refused up front.
  Process refused = start(Role::dut2, {"qeltcp_errors_thread", "-h", net().dut_ip(), "-l", net().dut2_ip(), "-n",
                                       "2", "-i", "256"});
  EXPECT_TRUE(refused.wait(Millis(30000)).exited_with(1));
  EXPECT_NE(refused.out().find("ERROR: application calibrated for less than 512 connections"), std::string::npos);
}

TEST_F(QeltcpPrograms, ErrorsThreadMultiEchoesEveryExchangeOnEveryThread) {
  Process srv = start(Role::dut, {"qeltcp_errors_thread_multi", "-s", "-l", net().dut_ip(), "-n", "3", "-t", "150"});
  Process cli = start(Role::dut2, {"qeltcp_errors_thread_multi", "-h", net().dut_ip(), "-l", net().dut2_ip(), "-n",
                                   "6", "-i", "150", "-t", "150"});
  Outcome co = cli.wait(Millis(180000));
  Outcome so = srv.wait(Millis(60000));
  EXPECT_TRUE(co.ok()) << co.message << "\n" << cli.out() << cli.err();
  EXPECT_TRUE(so.ok()) << so.message << "\n" << srv.out() << srv.err();
  EXPECT_EQ(matching(cli.out(), "=== 150 sends, 150 revcs").size(), 6u) << cli.out();
  EXPECT_TRUE(has_line(srv.out(), "... joining all the threads")) << srv.out();
  EXPECT_EQ(matching(srv.out(), R"(___ \[\d\] recv thread ends activity)").size(), 3u) << srv.out();
  EXPECT_NE(srv.out().find("End of the tests"), std::string::npos) << srv.out();
}

// ---- poll, market, bind and open-close ----

TEST_F(QeltcpPrograms, PollServesTcpAndUdpChannelsAtOnce) {
  Process srv = start(Role::dut, {"qeltcp_poll", "-s", "-l", net().dut_ip(), "-t", "25"});
  ASSERT_TRUE(wait_line(srv, "detected 5 usable channels")) << srv.out() << srv.err();
  Process cli = start(Role::dut2, {"qeltcp_poll", "-h", net().dut_ip(), "-l", net().dut2_ip(), "-t", "60"});
  Outcome co = cli.wait(kRun);
  EXPECT_TRUE(co.ok()) << co.message << "\n" << cli.out() << cli.err();
  for (const char* line : {"UDP done, 67 bytes", "UDP done, 77 bytes", "TCP done, 87 bytes"})
    EXPECT_TRUE(has_line(cli.out(), line)) << line << "\n" << cli.out();
  // The stream message leaves the poll set with its channel; the server
  // then waits until its time-out.
  Outcome so = srv.wait(Millis(60000));
  EXPECT_TRUE(so.ok()) << so.message << srv.err();
  const std::string out = srv.out();
  EXPECT_TRUE(has_line(out, "new connection accepted")) << out;
  EXPECT_TRUE(has_line(out, "detected 6 usable channels")) << out;
  EXPECT_TRUE(has_line(out, "QEL_RECV_PEEK reports 87 bytes")) << out;
  EXPECT_TRUE(has_line(out, "Got data, accepted channel is disconnecting...qel_unbind(). done.")) << out;
  auto lens = captured_numbers(out, R"(\.\.\.\. msg buf (?:0x[0-9a-f]+|\(nil\)), len (\d+))");
  std::sort(lens.begin(), lens.end());
  EXPECT_EQ(lens, (std::vector<long>{67, 77, 87})) << out;
  EXPECT_TRUE(has_line(out, "Exiting due to timeout")) << out;

  // A connection that ends without data ends the server.
  srv = start(Role::dut, {"qeltcp_poll", "-s", "-l", net().dut_ip(), "-t", "60"});
  ASSERT_TRUE(wait_line(srv, "detected 5 usable channels")) << srv.out() << srv.err();
  int fd = peer_connect(3333);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(wait_line(srv, "detected 6 usable channels")) << srv.out();
  close(fd);
  so = srv.wait(Millis(30000));
  EXPECT_TRUE(so.ok()) << so.message << srv.err();
  EXPECT_TRUE(has_line(srv.out(), "got eof. Exiting.")) << srv.out();
  EXPECT_NE(srv.out().find("End of the tests"), std::string::npos) << srv.out();
}

// The last processor this process may run on.
int last_cpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  int last = 0;
  for (int c = 0; c < CPU_SETSIZE; c++)
    if (CPU_ISSET(c, &set)) last = c;
  return last;
}

// A 3,000-quote day: the orders must come back over stack TCP while the
// provider floods its flows. (A delivery whose thread was preempted once
// held every frame behind it, and the orders stalled for longer than the
// day.) The provider's day is counted in quotes, a few milliseconds of its
// processor: on a busy machine it could end before the scheduler gave the
// cruncher a turn at all. The two share one processor, so that the
// cruncher has its turns while the day runs. The cruncher reads one quote
// a batch: in batches of four, a count that starts odd never meets a
// multiple of ten while quotes keep coming, and no order would leave.
TEST_F(QeltcpPrograms, MinitradeBetweenTwoHostsOverMulticast) {
  const std::string cpu = std::to_string(last_cpu());
  Process prov = start(Role::dut, {"/usr/bin/taskset", "-c", cpu, program("qeltcp_minitrade"), "-s", "-l",
                                   net().dut_ip(), "-p", "7100", "-E", "3000"});
  ASSERT_TRUE(wait_line(prov, "...waiting for partners")) << prov.out() << prov.err();
  Process cr = start(Role::dut2, {"/usr/bin/taskset", "-c", cpu, program("qeltcp_minitrade"), "-h", net().dut_ip(),
                                  "-l", net().dut2_ip(), "-p", "7100"},
                     {"QEL_RECV_MAX_ITER=1"});
  Outcome po = prov.wait(kRun);
  Outcome co = cr.wait(kRun);
  EXPECT_TRUE(po.ok()) << po.message << "\n" << prov.out() << prov.err();
  EXPECT_TRUE(co.ok()) << co.message << "\n" << cr.out() << cr.err();
  auto produced = captured_numbers(prov.out(), R"(Produced (\d+) quotes and received \d+ orders.*)");
  auto received = captured_numbers(prov.out(), R"(Produced \d+ quotes and received (\d+) orders.*)");
  auto got = captured_numbers(cr.out(), R"(Got (\d+) quotes and sent \d+ orders)");
  auto sent = captured_numbers(cr.out(), R"(Got \d+ quotes and sent (\d+) orders)");
  ASSERT_EQ(produced.size(), 1u) << prov.out();
  ASSERT_EQ(got.size(), 1u) << cr.out();
  EXPECT_GE(produced[0], 3000);
  // Quotes crossed on every flow, orders came back over TCP. The provider
  // counts records: a resent segment carrying many orders can end inside
  // one, whose two parts then count twice, so its count is not bounded by
  // the cruncher's.
  EXPECT_GT(got[0], 0);
  EXPECT_LE(got[0], produced[0]);
  EXPECT_GT(sent[0], 0) << cr.out();
  EXPECT_GT(received[0], 0) << prov.out() << "\n" << cr.out();
  EXPECT_TRUE(has_line(cr.out(), "ZZZZ, last call !")) << cr.out();
  for (int k = 1; k <= 3; k++)
    EXPECT_TRUE(has_line(cr.out(), "...joined the mcast flow 224.0.0." + std::to_string(k))) << cr.out();
}

TEST_F(QeltcpPrograms, BindUnbindEndsAtTheStackChannelsMulticastRefusal) {
  Process p = start(Role::dut, {"qeltcp_bind_unbind", "-l", net().dut_ip(), "-p", "7200", "-t", "30"});
  Outcome o = p.wait(Millis(60000));
  EXPECT_TRUE(o.exited_with(1)) << o.message << p.err();
  EXPECT_EQ(p.out(), "Binding to QEL_UDP, QEL_QUOR\nBinding to QEL_UDP, QEL_BSD\n");
  EXPECT_NE(p.err().find("qel_mcast_join: Operation not supported\n"), std::string::npos) << p.err();
}

TEST_F(QeltcpPrograms, OpenCloseTwiceOnOnePort) {
  Process p = start(Role::dut, {"qeltcp_openclose", "-l", net().dut_ip()});
  Outcome o = p.wait(Millis(60000));
  EXPECT_TRUE(o.ok()) << o.message << p.err();
  std::string round = "TCP qel_bind()\nTCP qel_ext_listen()\nTCP qel_ubind()\nTCP qel_close()\n";
  EXPECT_EQ(p.out(), "qel_openclose test\n" + round + round + "End of qel_openclose test\n");
}

}  // namespace
