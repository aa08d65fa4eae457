// The stack transport with ordinary programs in dut, whose only interface to
// the peer is the software adapter's, against a plain Linux peer: each under
// `qelrun -b 0` and beside the same run without the launcher. The stack's
// own tables (unet_ask netstat) and the dut kernel's TCP counters show which
// path carried the flows.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "adapter_test.h"
#include "netfixture.h"
#include "preload_net.h"
#include "softadapter.h"

using qel::testnet::Millis;
using qel::testnet::NetFixture;
using qel::testnet::Outcome;
using qel::testnet::Process;
using qel::testnet::Role;
using qel::testnet::wait_until;
using preloadtest::build_path;
using preloadtest::number_after;
using preloadtest::PeerEcho;
using preloadtest::qelrun;

namespace {

const Millis kRun(180000);
constexpr int kEchoPort = 7100;

std::string probe() { return build_path("test/preload/stack_transport_probe"); }
std::string unet_ask() { return build_path("hstk/bsd/unet_cmd/unet_ask"); }

// True when the library interposes the waits (poll, select, epoll) that
// programs serving several sockets sit in; until then such programs cannot
// see their accelerated sockets' data.
bool waits_emulated() {
  std::string cmd = "nm -D --defined-only " + build_path("lib/libqel_preload.so");
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return false;
  std::string text;
  char line[512];
  while (fgets(line, sizeof line, p) != nullptr) text += line;
  pclose(p);
  return std::regex_search(text, std::regex(R"( T epoll_wait\n)")) &&
         std::regex_search(text, std::regex(R"( T poll\n)")) && std::regex_search(text, std::regex(R"( T select\n)"));
}

class StackTransport : public preloadtest::AdapterTest {
 protected:
  void SetUp() override {
    AdapterTest::SetUp();
    if (HasFatalFailure()) return;
    // A host route that no adapter carries.
    for (auto cmd : {std::vector<std::string>{"ip", "link", "add", "stp0", "type", "veth", "peer", "name", "stp1"},
                     {"ip", "addr", "add", "198.19.7.1/24", "dev", "stp0"},
                     {"ip", "link", "set", "stp1", "up"},
                     {"ip", "link", "set", "stp0", "up"}}) {
      Outcome o = net.run(Role::dut, cmd, kRun);
      ASSERT_TRUE(o.ok()) << o.message;
    }
  }

  // A kernel TCP echo on the peer.
  Process peer_echo(int port) {
    Process p = net.start(Role::peer, {"socat", "TCP-LISTEN:" + std::to_string(port) + ",reuseaddr,fork", "EXEC:cat"});
    EXPECT_TRUE(wait_listening(Role::peer, port)) << p.err();
    return p;
  }

  bool wait_listening(Role where, int port) { return preloadtest::wait_tcp_listening(net, where, port); }

  bool tcp_listening(Role where, int port) { return preloadtest::tcp_listening(net, where, port); }

  long long tcp_segments(Role where) { return preloadtest::tcp_segments(net, where); }

  Process launch(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    return net.start(Role::dut, preloadtest::under_qelrun(args), env);
  }

  std::string config_file(const std::string& name, const std::string& text) {
    std::string path = net.dir() + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
};

// The probe's modes: under the launcher and, where the kernel answers the
// same, without it.
TEST_F(StackTransport, ProbeCases) {
  Process echo = peer_echo(kEchoPort);
  PeerEcho udp_echo(net, 7200, 997);
  ASSERT_TRUE(udp_echo.ok());
  const std::string peer = net.peer_ip(), dut = net.dut_ip(), port = std::to_string(kEchoPort);
  std::string many = config_file("many.conf", "hstk.udp.many_sock=1\n");
  std::string exclude = config_file("exclude.conf", "hstk.tcp.ports_exclude=1-65535\n");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    bool kernel_too;                        // also run without the launcher, with the same answer
    std::vector<const char*> err_lines{};   // on standard error under the launcher
    std::vector<const char*> out_lines{};   // on standard output under the launcher
    int status = 0;                         // under the launcher
  } cases[] = {
      {{"echo", peer, port, "64"}, {}, true},
      {{"calls", peer, port}, {}, true, {R"(ERR tcp_bsd_setsockopt: optname 2 failed with errno=22 on OS socket)"}},
      {{"copy", peer, port}, {}, true},
      {{"nbconnect", peer, port}, {}, true},
      {{"ipv6", peer, port}, {}, true, {}, {"mapped mode 3"}},
      {{"local", dut},
       {},
       true,
       {R"(WARN tcp_bsd_bind: \*\*DEM_CANT_BIND\*\* fd \d+ was demoted because couldn't bind)",
        R"(WARN tcp_bsd_connect: \*\*DEM_HOST_UNREACH\*\* fd \d+ was demoted because the host is unreachable)"}},
      {{"unreach", "198.19.7.2", "80"},
       {},
       true,
       {R"(WARN tcp_bsd_connect: \*\*DEM_HOST_UNREACH\*\* fd \d+ was demoted because the host is unreachable)"}},
      {{"fork", dut}, {}, true, {R"(WARN fork: pid \d+ - fd \d+ handed to the kernel)"}},
      {{"forkconn", peer, port}, {}, false, {R"(ERR fork: pid \d+ - fork\(\) not supported under TCP)"}, {}, 0xAD},
      {{"udp", peer, "7200"}, {"QEL_USE_BSD_SHIM=1"}, true, {}, {"udp mode 2"}},
      {{"udpoff", "198.19.7.2", "9"}, {"QEL_USE_BSD_SHIM=1"}, true},
      {{"mode", "tcp", "3"}, {}, false},
      {{"mode", "udp", "1"}, {}, false},
      {{"mode", "tcp", "0"}, {"QEL_ENABLE_TCP=0"}, false},
      {{"mode", "udp", "0"}, {"QEL_ENABLE_UDP=0"}, false},
      {{"mode", "tcp", "3"}, {"QEL_ENABLE_UDP=0"}, false},
      {{"mode", "udp", "2"}, {"QEL_USE_BSD_SHIM=1"}, false},
      {{"mode", "udp", "2"}, {"QEL_BLOCKING=1"}, false},
      {{"mode", "udp", "2"}, {"QEL_CONFIGFILE=" + many}, false},
      {{"mode", "tcpbound", "3"}, {"QEL_CONFIGFILE=" + exclude}, false},
      // The port the kernel chose, not the 0 asked for, meets the map.
      {{"mode", "tcpbound", "0"}, {"QEL_CONFIGFILE=" + exclude, "QEL_BIND_EXCLUDE=1"}, false},
      // daemon() forks inside the C library: the same rule as fork.
      {{"daemonconn", peer, port}, {}, false, {R"(ERR fork: pid \d+ - fork\(\) not supported under TCP)"}, {}, 0xAD},
      {{"tcpopts", peer, port}, {}, true},
  };
  for (const Case& c : cases) {
    std::string what = c.args[0] + " " + c.args[1] + (c.env.empty() ? "" : " " + c.env[0]);
    std::vector<std::string> argv = {probe()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process p = launch(argv, c.env);
    Outcome o = p.wait(kRun);
    EXPECT_TRUE(o.exited_with(c.status)) << what << ": " << o.message << "\n" << p.out() << p.err();
    if (c.status == 0) {
      EXPECT_NE(p.out().find("ok\n"), std::string::npos) << what << "\n" << p.out();
    }
    for (const char* line : c.err_lines)
      EXPECT_TRUE(std::regex_search(p.err(), std::regex(line))) << what << ": " << line << "\n" << p.err();
    for (const char* line : c.out_lines)
      EXPECT_NE(p.out().find(line), std::string::npos) << what << ": " << line << "\n" << p.out();
    if (!c.kernel_too) continue;
    Outcome k = net.run(Role::dut, argv, kRun);
    EXPECT_TRUE(k.ok()) << what << " without the launcher: " << k.message;
  }
}

// 8 MiB echoed through the stack: the connection is in the stack's table
// while the dut kernel neither lists it nor counts its segments.
TEST_F(StackTransport, EchoIsTheStacksFlow) {
  Process echo = peer_echo(kEchoPort);
  long long seg0 = tcp_segments(Role::dut);
  Process p = launch({probe(), "echo", net.peer_ip(), std::to_string(kEchoPort), "8", "hold"});
  ASSERT_TRUE(wait_until([&] { return p.out().find("hold\n") != std::string::npos || !p.running(); }, kRun))
      << p.out() << p.err();
  ASSERT_NE(p.out().find("hold\n"), std::string::npos) << p.out() << p.err();
  Process ask_p = net.start(Role::dut, {unet_ask(), "-p", std::to_string(p.pid()), "netstat", "-an"});
  Outcome ao = ask_p.wait(Millis(30000));
  ASSERT_TRUE(ao.ok()) << ao.message << ask_p.err();
  std::regex row(R"(tcp4?\s+\d+\s+\d+\s+198\.18\.0\.1\.\d+\s+198\.18\.0\.2\.7100\s+ESTABLISHED)");
  EXPECT_TRUE(std::regex_search(ask_p.out(), row)) << ask_p.out();
  Process ss = net.start(Role::dut, {"ss", "-tn"});
  ASSERT_TRUE(ss.wait(Millis(30000)).ok());
  EXPECT_EQ(ss.out().find("198.18.0.2:7100"), std::string::npos) << ss.out();
  long long seg1 = tcp_segments(Role::dut);
  // 8 MiB each way is thousands of segments; a handful is the kernel's own.
  EXPECT_LT(seg1 - seg0, 20) << "segments through the dut kernel";
  p.signal(SIGUSR1);
  Outcome o = p.wait(kRun);
  EXPECT_TRUE(o.ok()) << o.message << "\n" << p.out() << p.err();
  EXPECT_NE(p.out().find("ok\n"), std::string::npos) << p.out();
}

// A program that ends with a connection open: the unload hook's teardown
// ends it, so the peer reads the end of stream (no agent runs here).
TEST_F(StackTransport, ConnectionOpenAtExitIsEnded) {
  Process sink = net.start(Role::peer, {"socat", "-u", "TCP-LISTEN:7400,reuseaddr", "STDOUT"});
  ASSERT_TRUE(wait_listening(Role::peer, 7400)) << sink.err();
  Process p = launch({probe(), "exitopen", net.peer_ip(), "7400"});
  Outcome o = p.wait(kRun);
  EXPECT_TRUE(o.ok()) << o.message << "\n" << p.out() << p.err();
  Outcome so = sink.wait(Millis(30000));
  EXPECT_TRUE(so.ok()) << "the peer never saw the end of stream: " << so.message;
  EXPECT_EQ(sink.out(), "bye\n");
}

// socat writes a file to the peer, closes and exits, ten times for 1 MiB and
// for 16 MiB, and the probe three times for 16 MiB (it returns from main as
// soon as its close returns, where socat lingers a little): every byte
// arrives (SHA-256), as without the launcher. The stack's threads end with
// the process, so what its connections still held was lost; the end of the
// process now waits for it.
TEST_F(StackTransport, SocatExitsAfterItsLastByte) {
  for (int mib : {1, 16}) {
    std::string f = net.dir() + "/send" + std::to_string(mib);
    Outcome mk = net.run(Role::dut, {"sh", "-c", "head -c " + std::to_string(mib) + "M /dev/urandom >" + f}, kRun);
    ASSERT_TRUE(mk.ok()) << mk.message;
    Process sum = net.start(Role::dut, {"sh", "-c", "sha256sum <" + f});
    ASSERT_TRUE(sum.wait(kRun).ok());
    std::string want = sum.out().substr(0, 64);
    for (int run = 0; run < (mib == 16 ? 14 : 11); run++) {
      bool launched = run > 0;  // the first without the launcher
      bool by_probe = run > 10;
      SCOPED_TRACE(std::to_string(mib) + " MiB, " + (by_probe ? "probe, " : "socat, ") +
                   (launched ? "launched run " + std::to_string(run) : "kernel"));
      Process sink = net.start(Role::peer, {"sh", "-c", "socat -u TCP4-LISTEN:7410,reuseaddr STDOUT | sha256sum"});
      ASSERT_TRUE(wait_listening(Role::peer, 7410)) << sink.err();
      std::vector<std::string> argv = {"socat", "-u", "FILE:" + f, "TCP:" + std::string(net.peer_ip()) + ":7410"};
      if (by_probe) argv = {probe(), "sendexit", f, net.peer_ip(), "7410"};
      Process p = launched ? launch(argv) : net.start(Role::dut, argv);
      Outcome o = p.wait(kRun);
      EXPECT_TRUE(o.ok()) << o.message << p.err();
      Outcome so = sink.wait(Millis(30000));
      EXPECT_TRUE(so.ok()) << so.message << sink.err();
      EXPECT_EQ(sink.out().substr(0, 64), want);
    }
  }
}

// How long the end of a process takes: the probe prints the monotonic
// clock as main returns; the process is reaped after. Milliseconds.
double exit_ms(Process& p, Millis timeout) {
  Outcome o = p.wait(timeout);
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  EXPECT_TRUE(o.ok()) << o.message << "\n" << p.out() << p.err();
  long long end = number_after(p.out(), R"(end (\d+))");
  if (end < 0) return -1;
  return (static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec) - static_cast<double>(end)) / 1e6;
}

// The end of a process waits for what its connections hold and no longer:
// with nothing queued it takes no longer than without the launcher; towards
// a peer that reads nothing it waits SO_LINGER's time, or QEL_EXIT_LINGER's.
TEST_F(StackTransport, ExitWaitsForQueuedBytesWithinItsBound) {
  Process echo = peer_echo(kEchoPort);
  // Without the launcher, launched, and launched with the wait switched off
  // (QEL_EXIT_LINGER=0): a launched process ends some milliseconds later
  // than a plain one whatever it waits for (its adapter mappings go with
  // it), so the wait's own cost is the difference between the last two.
  std::vector<double> runs[3];
  for (int i = 0; i < 5; i++) {
    for (int w = 0; w < 3; w++) {
      std::vector<std::string> argv = {probe(), "exittime", net.peer_ip(), std::to_string(kEchoPort), "0", "-1"};
      Process p = w == 0 ? net.start(Role::dut, argv) : launch(argv, {w == 2 ? "QEL_EXIT_LINGER=0" : "QEL_BANNER=0"});
      runs[w].push_back(exit_ms(p, kRun));
    }
  }
  for (auto& r : runs) std::sort(r.begin(), r.end());
  double plain = runs[0][2], launched = runs[1][2], no_wait = runs[2][2];
  std::printf("exit with nothing queued (medians): %.2f ms launched, %.2f ms launched without the wait, %.2f ms plain\n",
              launched, no_wait, plain);
  EXPECT_GE(launched, 0);
  EXPECT_LE(launched, std::max(no_wait, plain) + 25) << "the exit waited with nothing queued";

  // A peer that accepts and never reads.
  Process deaf = net.start(Role::peer, {"python3", "-c",
                                        "import socket, time\n"
                                        "s = socket.socket()\n"
                                        "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                                        "s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)\n"
                                        "s.bind(('" + std::string(net.peer_ip()) + "', 7420))\n"
                                        "s.listen(8)\n"
                                        "held = []\n"
                                        "while True:\n"
                                        "    held.append(s.accept())\n"});
  ASSERT_TRUE(wait_listening(Role::peer, 7420)) << deaf.err();
  struct Row {
    const char* what;
    const char* linger;
    const char* exit_linger;
  } rows[] = {{"QEL_EXIT_LINGER=1", "-1", "QEL_EXIT_LINGER=1"}, {"SO_LINGER 1 s", "1", "QEL_EXIT_LINGER=60"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Process p = launch({probe(), "exittime", net.peer_ip(), "7420", "1", r.linger}, {r.exit_linger});
    double ms = exit_ms(p, kRun);
    EXPECT_NE(p.out().find("queued"), std::string::npos) << p.out();
    EXPECT_GE(ms, 900) << "the exit did not wait for the queued bytes";
    EXPECT_LE(ms, 5000) << "the exit waited beyond its bound";
  }
  deaf.stop(Millis(500));
}

// A server under the launcher (spinning, and sleeping in blocking mode): the
// peer's socat sends 16 MiB and checks the echo by SHA-256; the same without
// the launcher.
TEST_F(StackTransport, ServerEchoesThePeer) {
  std::string script =
      "set -e; f=$(mktemp); head -c 16M /dev/urandom >$f; "
      "socat -t 30 -b 65536 - TCP:" + std::string(net.dut_ip()) + ":$1 <$f >$f.back; "
      "a=$(sha256sum <$f); b=$(sha256sum <$f.back); rm -f $f $f.back; [ \"$a\" = \"$b\" ] && echo same";
  struct Run {
    bool launched;
    std::vector<std::string> env;
  } runs[] = {{true, {}}, {true, {"QEL_BLOCKING=1"}}, {false, {}}};
  int port = 7300;
  for (const Run& r : runs) {
    bool launched = r.launched;
    port++;
    std::vector<std::string> argv = {probe(), "serve", std::to_string(port)};
    Process srv = launched ? launch(argv, r.env) : net.start(Role::dut, argv);
    ASSERT_TRUE(wait_listening(Role::dut, port)) << srv.out() << srv.err();
    long long seg0 = tcp_segments(Role::dut);
    Process cli = net.start(Role::peer, {"sh", "-c", script, "sh", std::to_string(port)});
    Outcome co = cli.wait(kRun);
    EXPECT_TRUE(co.ok()) << co.message << cli.err();
    EXPECT_NE(cli.out().find("same"), std::string::npos) << (launched ? "launched" : "kernel") << cli.err();
    Outcome so = srv.wait(kRun);
    EXPECT_TRUE(so.ok()) << so.message << "\n" << srv.out() << srv.err();
    if (launched) {
      EXPECT_LT(tcp_segments(Role::dut) - seg0, 20) << "segments through the dut kernel";
    }
  }
}

// sockperf's TCP ping-pong against a sockperf server on the peer.
TEST_F(StackTransport, SockperfTcpPingPong) {
  Process srv = net.start(Role::peer, {"sockperf", "sr", "--tcp", "-i", net.peer_ip(), "-p", "11121"});
  ASSERT_TRUE(wait_listening(Role::peer, 11121)) << srv.err();
  for (bool launched : {true, false}) {
    std::vector<std::string> argv = {"sockperf", "pp", "--tcp", "-i", net.peer_ip(), "-p", "11121", "-t", "2"};
    long long seg0 = tcp_segments(Role::dut);
    Process cli = launched ? launch(argv) : net.start(Role::dut, argv);
    Outcome co = cli.wait(kRun);
    ASSERT_TRUE(co.ok()) << co.message << "\n" << cli.out() << cli.err();
    long long received = number_after(cli.out(), R"(\[Total Run\].*ReceivedMessages=(\d+))");
    EXPECT_GT(received, 100) << cli.out();
    long long segs = tcp_segments(Role::dut) - seg0;
    if (launched) {
      EXPECT_LT(segs, 20) << "segments through the dut kernel";
    } else {
      EXPECT_GT(segs, received) << "the kernel run's segments";
    }
  }
}

// Programs that wait in poll, select or epoll, each without the launcher
// and then under it (once the library emulates those waits): their flows
// never pass the dut kernel.
// socat as a client in dut: 64 MiB through the peer's echo, by SHA-256.
TEST_F(StackTransport, SocatEchoThroughThePeer) {
  Process echo = peer_echo(kEchoPort);
  std::string script =
      "set -e; f=$(mktemp); head -c 64M /dev/urandom >$f; "
      "socat -t 30 -b 65536 - TCP:" + std::string(net.peer_ip()) + ":" + std::to_string(kEchoPort) +
      " <$f >$f.back; a=$(sha256sum <$f); b=$(sha256sum <$f.back); rm -f $f $f.back; [ \"$a\" = \"$b\" ] && echo same";
  for (bool launched : {false, true}) {
    if (launched && !waits_emulated()) GTEST_SKIP() << "poll, select and epoll are not emulated yet";
    long long seg0 = tcp_segments(Role::dut);
    std::vector<std::string> argv = {"sh", "-c", script};
    Process p = launched ? launch(argv) : net.start(Role::dut, argv);
    Outcome o = p.wait(kRun);
    EXPECT_TRUE(o.ok()) << o.message << p.err();
    EXPECT_NE(p.out().find("same"), std::string::npos) << (launched ? "launched" : "kernel") << p.err();
    if (launched) {
      EXPECT_LT(tcp_segments(Role::dut) - seg0, 20) << "segments through the dut kernel";
    }
  }
}

// redis-server in dut and redis-benchmark on the peer, then redis-server on
// the peer and redis-benchmark in dut.
TEST_F(StackTransport, RedisBothWays) {
  const std::vector<std::string> bench = {"redis-benchmark", "-p", "6390", "-t", "set,get", "-n", "20000", "-q"};
  for (bool launched : {false, true}) {
    if (launched && !waits_emulated()) GTEST_SKIP() << "poll, select and epoll are not emulated yet";
    for (Role server_at : {Role::dut, Role::peer}) {
      std::vector<std::string> srv_argv = {"redis-server", "--port", "6390", "--protected-mode", "no",
                                           "--save", "", "--appendonly", "no", "--dir", net.dir()};
      Process srv = (launched && server_at == Role::dut) ? launch(srv_argv) : net.start(server_at, srv_argv);
      ASSERT_TRUE(wait_listening(server_at, 6390)) << srv.err();
      std::vector<std::string> b = bench;
      b.insert(b.begin() + 1, {"-h", server_at == Role::dut ? net.dut_ip() : net.peer_ip()});
      Role client_at = server_at == Role::dut ? Role::peer : Role::dut;
      long long seg0 = tcp_segments(Role::dut);
      Process cli = (launched && client_at == Role::dut) ? launch(b) : net.start(client_at, b);
      Outcome co = cli.wait(kRun);
      EXPECT_TRUE(co.ok()) << co.message << cli.err();
      std::string where = std::string(launched ? "launched" : "kernel") +
                          (server_at == Role::dut ? ", server in dut" : ", client in dut");
      EXPECT_TRUE(std::regex_search(cli.out(), std::regex(R"(SET: [\d.]+ requests per second)"))) << where << cli.out();
      EXPECT_TRUE(std::regex_search(cli.out(), std::regex(R"(GET: [\d.]+ requests per second)"))) << where << cli.out();
      if (launched) {
        EXPECT_LT(tcp_segments(Role::dut) - seg0, 200) << where << ": segments through the dut kernel";
      }
      srv.stop();
    }
  }
}

// iperf3 over TCP: the client in dut, then the server in dut (-s -4).
TEST_F(StackTransport, Iperf3BothWays) {
  for (bool launched : {false, true}) {
    if (launched && !waits_emulated()) GTEST_SKIP() << "poll, select and epoll are not emulated yet";
    for (Role server_at : {Role::peer, Role::dut}) {
      std::vector<std::string> srv_argv = {"iperf3", "-s", "-4", "-1", "-p", "5202"};
      Process srv = (launched && server_at == Role::dut) ? launch(srv_argv) : net.start(server_at, srv_argv);
      ASSERT_TRUE(wait_listening(server_at, 5202)) << srv.err();
      Role client_at = server_at == Role::dut ? Role::peer : Role::dut;
      std::vector<std::string> cli_argv = {"iperf3", "-c", server_at == Role::dut ? net.dut_ip() : net.peer_ip(),
                                           "-p", "5202", "-t", "2"};
      long long seg0 = tcp_segments(Role::dut);
      Process cli = (launched && client_at == Role::dut) ? launch(cli_argv) : net.start(client_at, cli_argv);
      Outcome co = cli.wait(kRun);
      std::string where = std::string(launched ? "launched" : "kernel") +
                          (server_at == Role::dut ? ", server in dut" : ", client in dut");
      EXPECT_TRUE(co.ok()) << where << ": " << co.message << cli.out() << cli.err();
      EXPECT_TRUE(std::regex_search(cli.out(), std::regex(R"([\d.]+ [KMG]bits/sec\s+receiver)"))) << where << cli.out();
      if (launched) {
        EXPECT_LT(tcp_segments(Role::dut) - seg0, 200) << where << ": segments through the dut kernel";
      }
      Outcome so = srv.wait(kRun);
      EXPECT_TRUE(so.ok()) << where << ": " << so.message << srv.err();
      // iperf3 reads TCP_INFO of its streams and reports a refusal.
      EXPECT_EQ((cli.err() + srv.err()).find("getsockopt"), std::string::npos) << where << cli.err() << srv.err();
    }
  }
}

// UDP on the stack: with -b 1, and in blocking mode (QEL_BLOCKING, whose
// waits sleep in the kernel), sockperf's datagrams never pass the dut kernel.
TEST_F(StackTransport, SockperfUdpOnTheStack) {
  Process srv = net.start(Role::peer, {"sockperf", "sr", "-i", net.peer_ip(), "-p", "11131"});
  ASSERT_TRUE(wait_until([&] { return preloadtest::udp_queue(net, Role::peer, 11131) >= 0; }, Millis(20000)))
      << srv.err();
  // ul: a sending and a receiving thread start on one fresh socket at once;
  // the server answers one message in 100.
  struct Run {
    const char* board;
    const char* mode;
    std::vector<std::string> env;
  } runs[] = {{"1", "pp", {}}, {"0", "pp", {"QEL_BLOCKING=1"}}, {"1", "ul", {}}};
  for (const Run& r : runs) {
    auto udp0 = preloadtest::udp_counters(net, Role::dut);
    Process cli = net.start(Role::dut, {qelrun(), "-b", r.board, "sockperf", r.mode, "-i", net.peer_ip(), "-p",
                                        "11131", "-m", "14", "-t", "2", "--mps", "2000"},
                            r.env);
    Outcome co = cli.wait(kRun);
    ASSERT_TRUE(co.ok()) << co.message << "\n" << cli.out() << cli.err();
    long long received = number_after(cli.out(), R"(\[Total Run\].*ReceivedMessages=(\d+))");
    EXPECT_GT(received, std::string(r.mode) == "ul" ? 10 : 100) << cli.out();
    auto udp1 = preloadtest::udp_counters(net, Role::dut);
    EXPECT_LT(udp1["OutDatagrams"] - udp0["OutDatagrams"], 5) << "-b " << r.board << " " << r.mode;
    EXPECT_LT(udp1["InDatagrams"] - udp0["InDatagrams"], 5) << "-b " << r.board << " " << r.mode;
  }
}

// nginx with Debian's configuration (daemon, master and workers, the [::]
// site, sendfile on): the fork and IPv6 rules leave its listeners to the
// kernel, and a 16 MiB file reaches curl on the peer intact.
TEST_F(StackTransport, NginxDefaultConfiguration) {
  std::string name = "stack_transport_" + std::to_string(getpid()) + ".bin";
  std::string file = "/var/www/html/" + name;
  Outcome made = net.run(Role::dut, {"sh", "-c", "head -c 16M /dev/urandom >" + file}, kRun);
  ASSERT_TRUE(made.ok()) << made.message;
  std::string want;
  {
    Process sum = net.start(Role::dut, {"sha256sum", file});
    ASSERT_TRUE(sum.wait(kRun).ok());
    want = sum.out().substr(0, 64);
  }
  // Debian's nginx.conf with only the pid and error log moved here.
  std::string conf = preloadtest::debian_nginx_conf(net);
  ASSERT_FALSE(conf.empty()) << "copying /etc/nginx/nginx.conf";
  for (bool launched : {true, false}) {
    std::vector<std::string> argv = {"nginx", "-c", conf};
    Process start = launched ? launch(argv) : net.start(Role::dut, argv);
    Outcome so = start.wait(kRun);
    ASSERT_TRUE(so.ok()) << so.message << start.out() << start.err();
    ASSERT_TRUE(wait_listening(Role::dut, 80));
    Process curl = net.start(Role::peer, {"sh", "-c", "curl -sf http://" + std::string(net.dut_ip()) + "/" + name +
                                                         " | sha256sum"});
    Outcome co = curl.wait(kRun);
    EXPECT_TRUE(co.ok()) << co.message << curl.err();
    EXPECT_EQ(curl.out().substr(0, 64), want) << (launched ? "launched" : "kernel");
    if (launched) {
      std::ifstream log(net.dir() + "/error.log");
      // The trace goes where nginx's standard error is at the time.
      std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
      text += start.err();
      EXPECT_TRUE(std::regex_search(text, std::regex(R"(WARN fork: pid \d+ - fd \d+ handed to the kernel)"))) << text;
      EXPECT_TRUE(std::regex_search(text, std::regex(R"(\*\*DEM_QEL_NOTQELREALM\*\*)"))) << text;
    }
    EXPECT_EQ(preloadtest::quit_nginx(net, conf), "");
    EXPECT_TRUE(wait_until([&] { return !tcp_listening(Role::dut, 80); }, Millis(30000)));
  }
  unlink(file.c_str());
}

// Blocking mode: a receive that waits for nothing sleeps in the kernel.
TEST_F(StackTransport, BlockingWaiterSleeps) {
  PeerEcho udp_echo(net, 7201, 996);
  ASSERT_TRUE(udp_echo.ok());
  Process p = launch({probe(), "idle", net.peer_ip(), "7201"}, {"QEL_BLOCKING=1"});
  Outcome o = p.wait(kRun);
  ASSERT_TRUE(o.ok()) << o.message << "\n" << p.out() << p.err();
  std::smatch m;
  std::string out = p.out();
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(idle wait ([\d.]+) s, cpu ([\d.]+) s, mode 2)"))) << out;
  EXPECT_LT(std::stod(m[2].str()), 0.2) << out;
}


// What the host delivers to a stack UDP socket's port (a loopback sender's
// datagrams, an 8000-byte datagram the peer's kernel fragments) reaches the
// application exactly once: busy and blocking mode, and without the launcher.
TEST_F(StackTransport, HostDeliveriesReachUdpSocket) {
  PeerEcho udp_echo(net, 7202, 995);
  ASSERT_TRUE(udp_echo.ok());
  struct Run {
    bool launched;
    std::vector<std::string> env;
  } runs[] = {{true, {"QEL_USE_BSD_SHIM=1"}}, {true, {"QEL_BLOCKING=1"}}, {false, {}}};
  for (const Run& r : runs) {
    std::string what = r.launched ? "qelrun " + r.env[0] : "kernel";
    std::vector<std::string> args = {probe(), "twin", net.peer_ip(), "7202"};
    Process p = r.launched ? launch(args, r.env) : net.start(Role::dut, args);
    std::smatch m;
    std::string out;
    ASSERT_TRUE(wait_until(
        [&] {
          out = p.out();
          return std::regex_search(out, m, std::regex(R"(port (\d+)\n)")) || !p.running();
        },
        Millis(60000)))
        << what << ": no port\n" << p.out() << p.err();
    ASSERT_FALSE(m.empty()) << what << "\n" << out << p.err();
    int port = std::stoi(m[1].str());
    auto sent = net.in_thread(Role::peer, [&] {
      int s = socket(AF_INET, SOCK_DGRAM, 0);
      std::vector<unsigned char> big(8000);
      for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<unsigned char>(i * 7);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, NetFixture::kDutIp, &to.sin_addr);
      ssize_t n = sendto(s, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      close(s);
      return n;
    });
    ASSERT_TRUE(sent && *sent == 8000) << what;
    Outcome o = p.wait(kRun);
    EXPECT_TRUE(o.ok()) << what << ": " << o.message << "\n" << p.out() << p.err();
    EXPECT_NE(p.out().find("ok\n"), std::string::npos) << what << "\n" << p.out();
    if (r.launched) {
      EXPECT_NE(p.out().find("twin mode 2\n"), std::string::npos) << what << "\n" << p.out();
    }
  }
}

// daemon() forks inside the C library, past the fork entry point: new,
// bound and listening sockets go to the kernel all the same, and the
// daemon serves on them (a connection open at daemon() ends the process,
// in ProbeCases).
TEST_F(StackTransport, DaemonHandsSocketsToTheKernel) {
  for (bool launched : {true, false}) {
    std::string what = launched ? "under qelrun" : "on Linux";
    std::string file = net.dir() + (launched ? "/daemon-launched" : "/daemon-kernel");
    std::vector<std::string> args = {probe(), "daemon", net.dut_ip(), file};
    Process p = launched ? launch(args) : net.start(Role::dut, args);
    Outcome o = p.wait(kRun);
    EXPECT_TRUE(o.ok()) << what << ": " << o.message << "\n" << p.out() << p.err();
    if (launched) {
      EXPECT_TRUE(std::regex_search(p.err(), std::regex(R"(WARN fork: pid \d+ - fd \d+ handed to the kernel)")))
          << p.err();
    }
    std::string got;
    EXPECT_TRUE(wait_until(
        [&] {
          std::ifstream in(file);
          got.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
          return in.is_open();
        },
        Millis(60000)))
        << what << ": the daemon wrote nothing";
    EXPECT_EQ(got, "ok\n") << what;
  }
}

}  // namespace
