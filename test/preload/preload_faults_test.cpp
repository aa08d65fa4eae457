// What real datagram programs rely on, each run in dut twice: on plain Linux
// and under qelrun -b 0 (the same results, the socket carried by the
// adapter in the second run), against echoes on the peer. Beside the table:
// the library's diagnostics stay off standard output, the launcher names a
// refused adapter node, and Debian programs (socat's fork mode, kdig)
// behave under the launcher as without it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adapter_test.h"
#include "forged_sources.h"
#include "netfixture.h"
#include "preload_net.h"
#include "softadapter.h"

using qel::testnet::Millis;
using qel::testnet::NetFixture;
using qel::testnet::Outcome;
using qel::testnet::Process;
using qel::testnet::Role;
using preloadtest::build_path;
using preloadtest::PeerEcho;
using preloadtest::qelrun;
using preloadtest::under_qelrun;
using preloadtest::udp_queue;

namespace {

const Millis kRun(120000);
constexpr int kEcho = 7100;
constexpr int kService = 53;  // below 1024: sends there leave through the kernel

std::string faults() { return build_path("test/preload/preload_faults"); }

bool have(const char* program) {
  std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
  return system(cmd.c_str()) == 0;
}

// Whether the interposition library exports `name`.
bool library_exports(const std::string& name) {
  std::string cmd = "nm -D --defined-only " + build_path("lib/libqel_preload.so") + " | grep -qw " + name;
  return system(cmd.c_str()) == 0;
}

class PreloadFaults : public preloadtest::AdapterTest {
 protected:
  void SetUp() override {
    AdapterTest::SetUp();
    if (HasFatalFailure()) return;
    net.set_env("HSTK_AGENT_CONNECT", "0");
  }

  // argv in dut, under qelrun -b 0 when `launched`.
  Process start(bool launched, std::vector<std::string> argv, const std::vector<std::string>& env = {}) {
    return net.start(Role::dut, launched ? under_qelrun(argv) : argv, env);
  }
};

TEST_F(PreloadFaults, ProgramsSeeWhatTheySeeOnLinux) {
  PeerEcho echo(net, kEcho, 997);
  PeerEcho service(net, kService, 998);
  ASSERT_TRUE(echo.ok() && service.ok());
  const std::string peer = net.peer_ip(), port = std::to_string(kEcho);
  struct Row {
    const char* what;
    std::vector<std::string> args;
  } rows[] = {
      {"sendmmsg, named and connected", {"sendmmsg", peer, port}},
      {"the reply to a send through the kernel, a local sender",
       {"kreply", peer, port, std::to_string(kService), net.dut_ip()}},
      // Fragmented both ways: sent longer than the MTU, echoed the same.
      {"datagrams longer than the MTU", {"big", peer, port, "1473", "8000", "8192", "65507"}},
      {"a fresh socket's first receive and send in two threads", {"autobind", peer, port}},
      {"a peeked datagram and a socket shared across fork", {"fork", peer, port}},
      {"close-on-exec of dup3 and accept4", {"cloexec", net.dut_ip()}},
      {"sendmmsg and recvmmsg through syscall(), connected", {"syscall-mmsg", peer, port}},
      {"an IPv6 socket's replies through the kernel, local sender, fragmented datagram",
       {"v6twin", peer, port, std::to_string(kService), net.dut_ip()}},
  };
  for (const Row& r : rows) {
    for (bool launched : {false, true}) {
      std::vector<std::string> argv = {faults()};
      argv.insert(argv.end(), r.args.begin(), r.args.end());
      Process p = start(launched, argv);
      Outcome o = p.wait(kRun);
      std::string where = launched ? " under qelrun" : " on Linux";
      EXPECT_TRUE(o.ok()) << r.what << where << ": " << o.message << "\n" << p.out() << p.err();
      // Standard output holds the program's lines only.
      // ("ok" of the cloexec row comes from the program it exec'd.)
      std::string want = std::string("mode ") + (launched ? "1" : "0") + "\nok\n";
      EXPECT_EQ(p.out(), want) << r.what << where << "\n" << p.err();
    }
  }
}

// UDP on the stack under the launcher (-b 1, and QEL_BLOCKING, which forces
// it): a datagram up to the stack's limit (net.inet.udp.maxdgram, 9,216
// bytes) leaves through the stack, a longer one through the socket's kernel
// twin, as Linux sends it, up to 65,507 bytes; every echo comes back, those
// of more than 16 fragments (23,673 bytes and up) too. The limit stays the
// stack's setting: raised in its configuration file, the stack sends longer
// datagrams itself, up to its other limit, nine times the MTU (13,472 bytes
// of data), which its interface's send queue sets.
TEST_F(PreloadFaults, LargeDatagramsOnTheStackAsOnLinux) {
  PeerEcho echo(net, kEcho, 997);
  ASSERT_TRUE(echo.ok());
  const std::string conf = net.dir() + "/maxdgram.conf";
  {
    std::ofstream f(conf);
    f << "net.inet.udp.maxdgram=65535\n";
  }
  const std::vector<std::string> sizes = {"1473", "9216", "9217", "23672", "23673", "65507", "!65508"};
  struct Row {
    const char* what;
    std::vector<std::string> launch;
    std::vector<std::string> env;
    std::string kernel_above;
    std::string mode;
  } rows[] = {
      {"on Linux", {}, {}, "0", "0"},
      {"under qelrun -b 1", {qelrun(), "-b", "1"}, {}, "9216", "2"},
      {"under qelrun with QEL_BLOCKING", {qelrun(), "-b", "0"}, {"QEL_BLOCKING=1"}, "9216", "2"},
      {"under qelrun -b 1, maxdgram 65535", {qelrun(), "-b", "1"}, {"QEL_CONFIGFILE=" + conf}, "13471", "2"},
  };
  for (const Row& r : rows) {
    std::vector<std::string> argv = r.launch;
    argv.insert(argv.end(), {faults(), "big", net.peer_ip(), std::to_string(kEcho), "kernel-above=" + r.kernel_above});
    argv.insert(argv.end(), sizes.begin(), sizes.end());
    Process p = net.start(Role::dut, argv, r.env);
    Outcome o = p.wait(kRun);
    EXPECT_TRUE(o.ok()) << r.what << ": " << o.message << "\n" << p.out() << p.err();
    EXPECT_EQ(p.out(), "mode " + r.mode + "\nok\n") << r.what << "\n" << p.err();
  }
}

// The library's diagnostics go to standard error: a program's standard
// output, captured by a shell, holds only its own lines.
TEST_F(PreloadFaults, DiagnosticsStayOffStandardOutput) {
  PeerEcho echo(net, kEcho, 997);
  ASSERT_TRUE(echo.ok());
  // Without an agent the stack reports it once per process.
  std::string script = "x=$(env -u HSTK_AGENT_CONNECT " + qelrun() + " -b 0 " + faults() + " sendmmsg " +
                       net.peer_ip() + " " + std::to_string(kEcho) + "); printf '[%s]' \"$x\"";
  Process p = net.start(Role::dut, {"sh", "-c", script});
  Outcome o = p.wait(kRun);
  EXPECT_TRUE(o.ok()) << o.message << "\n" << p.out() << p.err();
  EXPECT_EQ(p.out(), "[mode 1\nok]");
  EXPECT_NE(p.err().find("Unable to connect to QEL Agent"), std::string::npos) << p.err();

  // A wildcard bind without an address to stand for it ends the process.
  Process f = net.start(Role::dut, {"env", "-u", "QEL_IP_ADDRESS", "LD_PRELOAD=" + build_path("lib/libqel_preload.so"),
                                    faults(), "kreply", net.peer_ip(), std::to_string(kEcho), "53", net.dut_ip()});
  Outcome fo = f.wait(kRun);
  EXPECT_TRUE(fo.exited_with(255)) << fo.message << "\n" << f.out() << f.err();
  EXPECT_EQ(f.out(), "");
  EXPECT_NE(f.err().find("Fatal: Using INADDR_ANY requires env QEL_IP_ADDRESS"), std::string::npos) << f.err();
}

// A user who may not open the adapter's nodes learns which node and why.
TEST_F(PreloadFaults, QelrunNamesARefusedNode) {
  // The first node the library tries.
  Process ls = net.start(Role::dut, {"sh", "-c",
                                     "d=${QUOR_DEV_DIR:-/dev}; for n in $d/quorBp0 $d/quorB0; do "
                                     "[ -e $n ] && { echo $n; break; }; done"});
  ASSERT_TRUE(ls.wait(Millis(10000)).ok());
  std::string node = ls.out();
  if (!node.empty() && node.back() == '\n') node.pop_back();
  ASSERT_FALSE(node.empty()) << "no adapter node";
  Process p = net.start(Role::dut, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", qelrun(),
                                    "-b", "0", "/bin/true"});
  Outcome o = p.wait(kRun);
  EXPECT_TRUE(o.exited_with(1)) << o.message << "\n" << p.out() << p.err();
  EXPECT_EQ(p.out(),
            "QEL init error: (13): You can only accelerate on QEL enabled HW. Is QEL loaded and ifconfig'ed up?\n"
            "Cannot open " + node + ": Permission denied (errno 13)\n")
      << p.err();
}

// socat's fork mode: the listener peeks at a client's first datagram and
// forks a handler that connects to the client; every client is answered.
TEST_F(PreloadFaults, SocatForkModeAnswersEveryClient) {
  if (!have("socat")) GTEST_SKIP() << "socat is not installed";
  for (bool launched : {false, true}) {
    // socat waits in poll: on an accelerated socket only the emulated one sees its datagrams.
    if (launched && !library_exports("poll")) continue;
    Process srv = start(launched, {"socat", "UDP4-LISTEN:7200,fork,reuseaddr", "EXEC:cat"});
    ASSERT_TRUE(qel::testnet::wait_until([&] { return udp_queue(net, Role::dut, 7200) >= 0; }, Millis(20000)))
        << srv.err();
    for (int client = 0; client < 3; client++) {
      std::string text = "client-" + std::to_string(client);
      Process c = net.start(Role::peer, {"sh", "-c", "printf '" + text + "' | socat -t 2 - UDP4:" +
                                                         net.dut_ip() + ":7200"});
      Outcome co = c.wait(Millis(30000));
      EXPECT_TRUE(co.ok()) << co.message << c.err();
      EXPECT_EQ(c.out(), text) << (launched ? "under qelrun" : "on Linux") << "\n" << srv.err();
    }
    srv.stop();
  }
}

}  // namespace

// An echo that answers forged sources (absent hosts, 50 a second, from a
// raw socket on the peer) beside a real peer, on Linux and under the
// launcher: each reply to an absent host leaves without waiting for its
// neighbour (through the socket's kernel twin under the launcher) and the
// socket stays on the adapter; no real echo is lost, and a new real peer's
// first datagram is answered. Prints the real peer's round trips.
TEST_F(PreloadFaults, ForgedSourcesLeaveTheEchoOnTheAdapter) {
  constexpr int kPort = 7300;
  sockaddr_in echo_at{};
  echo_at.sin_family = AF_INET;
  echo_at.sin_port = htons(kPort);
  echo_at.sin_addr.s_addr = inet_addr(net.dut_ip());
  for (bool launched : {false, true}) {
    const std::string where = launched ? "under qelrun" : "on Linux";
    Process echo = start(launched, {faults(), "echo", net.dut_ip(), std::to_string(kPort)});
    ASSERT_TRUE(preloadtest::wait_udp_bound(net, Role::dut, kPort)) << where << "\n" << echo.err();
    qel::testnet::ForgedRun run;
    std::atomic<bool> gone{false};
    auto before = preloadtest::udp_counters(net, Role::dut);
    std::thread peer([&] { run = qel::testnet::run_forged_sources(net, echo_at, gone); });
    Outcome o = echo.wait(kRun);
    gone = true;
    peer.join();
    long long kernel_sent = preloadtest::udp_counters(net, Role::dut)["OutDatagrams"] - before["OutDatagrams"];
    ASSERT_TRUE(run.error.empty()) << run.error;
    EXPECT_TRUE(o.ok()) << where << ": " << o.message << "\n" << echo.out() << echo.err();
    EXPECT_EQ(run.quiet.size() + run.forged_phase.size(), 300u) << where;
    EXPECT_EQ(qel::testnet::lost(run.quiet), 0) << where;
    EXPECT_EQ(qel::testnet::lost(run.forged_phase), 0) << "real echoes lost among forged sources " << where;
    EXPECT_TRUE(run.newcomer_answered) << "a new peer's first datagram went unanswered " << where;
    ASSERT_GT(run.forged, 50u);
    // One reply to an absent host used to wait about 20 ms for its
    // neighbour and then move the socket to the kernel.
    const std::string out = echo.out();
    EXPECT_NE(out.find(std::string("mode ") + (launched ? "1" : "0") + "\nok\n"), std::string::npos)
        << where << "\n" << out << echo.err();
    long long slow = preloadtest::number_after(out, R"(slow (\d+))");
    EXPECT_GE(slow, 0) << out;
    EXPECT_LT(slow * 10, static_cast<long long>(run.forged)) << where << ": " << out;
    // Replies to absent hosts leave through the kernel, the real peer's (300,
    // once its neighbour is known) through the adapter.
    if (launched) {
      EXPECT_LT(kernel_sent, static_cast<long long>(run.forged) + 100) << "sent by dut's kernel";
    }
    printf("%s: real peer's echo: %s; %lld sent by dut's kernel; echo's %s", where.c_str(),
           qel::testnet::figures(run).c_str(), kernel_sent, out.substr(0, out.find('\n') + 1).c_str());
  }
}

// What the host delivers to a socket's port (a local sender's datagrams,
// replies to sends through the kernel, echoes fragmented on the way back)
// reaches every receive call (read, readv, recvmmsg beside recvfrom) on
// both transports (the stack's: mode 2), for AF_INET6 sockets too; and a
// datagram for one of the host's own addresses is delivered.
TEST_F(PreloadFaults, EveryReceiveCallTakesHostDeliveries) {
  PeerEcho echo(net, kEcho, 997);
  PeerEcho service(net, kService, 998);
  ASSERT_TRUE(echo.ok() && service.ok());
  const std::string peer = net.peer_ip(), port = std::to_string(kEcho), svc = std::to_string(kService);
  const std::vector<std::vector<std::string>> modes = {
      {"twinreads", peer, port, net.dut_ip()},
      {"kreply", peer, port, svc, net.dut_ip()},
      {"v6twin", peer, port, svc, net.dut_ip()},
  };
  struct Run {
    bool launched;
    std::vector<std::string> env;
    const char* mode;
  } runs[] = {{false, {}, "0"}, {true, {}, "1"}, {true, {"QEL_USE_BSD_SHIM=1"}, "2"},
              {true, {"QEL_BLOCKING=1"}, "2"}};
  for (const auto& m : modes) {
    for (const Run& r : runs) {
      std::vector<std::string> argv = {faults()};
      argv.insert(argv.end(), m.begin(), m.end());
      Process p = start(r.launched, argv, r.env);
      Outcome o = p.wait(kRun);
      std::string where = m[0] + (r.launched ? " under qelrun " + (r.env.empty() ? std::string() : r.env[0])
                                             : std::string(" on Linux"));
      EXPECT_TRUE(o.ok()) << where << ": " << o.message << "\n" << p.out() << p.err();
      EXPECT_EQ(p.out(), std::string("mode ") + r.mode + "\nok\n") << where << "\n" << p.err();
    }
  }
}

// A DNS responder on the peer (the query sent back with QR set): kdig's
// query to port 53 leaves through the kernel, to 5353 through the adapter,
// and both see their answer.
TEST_F(PreloadFaults, KdigGetsItsAnswers) {
  if (!have("kdig")) GTEST_SKIP() << "kdig is not installed";
  const char* responder =
      "import socket, sys\n"
      "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
      "s.bind((sys.argv[1], int(sys.argv[2])))\n"
      "while True:\n"
      "    d, a = s.recvfrom(65535)\n"
      "    r = bytearray(d)\n"
      "    r[2] |= 0x80\n"
      "    s.sendto(bytes(r), a)\n";
  std::vector<Process> servers;
  for (const char* port : {"53", "5353"}) {
    servers.push_back(net.start(Role::peer, {"python3", "-c", responder, net.peer_ip(), port}));
    ASSERT_TRUE(qel::testnet::wait_until([&] { return udp_queue(net, Role::peer, atoi(port)) >= 0; },
                                         Millis(20000)))
        << servers.back().err();
  }
  for (const char* port : {"53", "5353"}) {
    for (bool launched : {false, true}) {
      // kdig waits in poll, and the answer reaches its port through the
      // adapter (to 53 as well: the query left from that port): only the
      // emulated poll sees it.
      if (launched && !library_exports("poll")) continue;
      Process p = start(launched, {"kdig", std::string("@") + net.peer_ip(), "-p", port, "+timeout=5", "+retry=0",
                                   "example.test", "A"});
      Outcome o = p.wait(kRun);
      std::string where = std::string(port) + (launched ? " under qelrun" : " on Linux");
      EXPECT_TRUE(o.ok()) << where << ": " << o.message << "\n" << p.out() << p.err();
      EXPECT_NE(p.out().find("status: NOERROR"), std::string::npos) << where << "\n" << p.out() << p.err();
    }
  }
}

// Four threads read one socket; one sender on the peer sends 100,000
// numbered datagrams over a wire that does not reorder them, at most 64
// ahead of what the readers report taken (the receive buffer, 8 MiB asked
// for, holds the burst). Every datagram arrives once, and each reader gets
// its datagrams in the order they were sent, whichever thread of the
// process delivered them: on Linux, and on the stack busy and blocking.
TEST_F(PreloadFaults, SeveralReadersGetTheDatagramsInOrder) {
  constexpr int kPort = 7400;
  const std::string count = "100000";
  struct Row {
    const char* what;
    std::vector<std::string> launch;
    std::vector<std::string> env;
    const char* mode;
  } rows[] = {
      {"on Linux", {}, {}, "0"},
      {"under qelrun -b 1", {qelrun(), "-b", "1"}, {}, "2"},
      {"under qelrun, blocking", {qelrun(), "-b", "0"}, {"QEL_BLOCKING=1"}, "2"},
  };
  for (const Row& r : rows) {
    std::vector<std::string> argv = r.launch;
    argv.insert(argv.end(), {faults(), "readers", net.dut_ip(), std::to_string(kPort), count, "4"});
    Process readers = net.start(Role::dut, argv, r.env);
    ASSERT_TRUE(preloadtest::wait_udp_bound(net, Role::dut, kPort)) << r.what << "\n" << readers.err();
    Process sender = net.start(Role::peer, {faults(), "burst", net.dut_ip(), std::to_string(kPort), count, "64"});
    Outcome so = sender.wait(kRun);
    Outcome ro = readers.wait(kRun);
    std::cout << r.what << ": " << readers.out();
    EXPECT_TRUE(so.ok()) << r.what << ": the sender: " << so.message << "\n" << sender.out() << sender.err();
    EXPECT_TRUE(ro.ok()) << r.what << ": " << ro.message << "\n" << readers.out() << readers.err();
    EXPECT_EQ(readers.out(), "received " + count + " duplicates 0 out-of-order 0 latest 0\nmode " + r.mode + "\nok\n")
        << r.what << "\n" << readers.err();
  }
}
