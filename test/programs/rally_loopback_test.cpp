// tcp_rally and udp_rally as delivered programs, client against server over
// the loopback interface: their output lines, exit statuses, the time-out,
// and the refusal of options that would loop forever or leave the buffers.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_run.h"

using qeltest::Background;
using qeltest::ChildResult;
using qeltest::EnvChange;
using qeltest::captured_numbers;
using qeltest::doubling;
using qeltest::has_line;
using qeltest::kRallyStatsLine;
using qeltest::kUdpRallyLine;
using qeltest::matching;
using qeltest::program;

namespace {

// Each test starts the built programs as child processes, all with the environment from env(), and
// judges them by captured text and exit status. The paired tcp_rally tests take a number from
// free_port() and hand it to run_pair(), which starts the server, polls the kernel's socket table
// through wait_port(), runs the client to its end and then collects the server. The order matters:
// a client started before the server has bound would have nobody to talk to. RallySolo cases run
// one process with no partner. The udp_rally test handles its server by hand, because that server
// goes on serving after the client has left.
constexpr int kRunTimeout = 60;

std::vector<EnvChange> env() {
  // The "tcp client needs a remote" case depends on this entry: an address in SOCK_REMOTE would
  // stand in for the absent -h, and the expected error would not appear.
  return {{"SOCK_REMOTE", "", true},
          {"SOCK_LOCAL", "", true},
          {"SOCK_ITERATIONS", "", true},
          // Skip the second-long clock calibration in every run.
          {"KOP_CYCLES_PER_SECOND", "2000000000"}};
}

// A port nobody on this host holds right now, for TCP and UDP alike.
int free_port() {
  // The zeroed sin asks the kernel for an ephemeral TCP port; getsockname() writes the chosen
  // number back into sin, and the UDP bind then tries that same number. The TCP socket stays open
  // meanwhile, so the number cannot change hands between the two checks. Both are closed before
  // returning, so the port is handed over unreserved.
  for (;;) {
    int t = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    bind(t, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin);
    getsockname(t, reinterpret_cast<struct sockaddr*>(&sin), &len);
    int port = ntohs(sin.sin_port);
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    bool udp_free = bind(u, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin) == 0;
    close(u);
    close(t);
    // A failed TCP bind leaves port at 0, which the lower bound rejects, so that round is retried
    // just like one where UDP finds the number taken.
    if (udp_free && port >= 1024) return port;
  }
}

// Whether /proc/net/<table> lists a socket on the port (in LISTEN state for
// TCP).
bool port_bound(const char* table, int port) {
  // A table that cannot be opened yields no lines and so counts as not bound.
  std::ifstream in(std::string("/proc/net/") + table);
  std::string line;
  char want[16];
  // The kernel prints ports as four upper-case hex digits, so port 4101 is searched for as ":1005
  // ". The colon and the trailing space pin both ends, so the digits cannot match inside a longer
  // field.
  snprintf(want, sizeof want, ":%04X ", port);
  while (std::getline(in, line)) {
    size_t at = line.find(want);
    if (at == std::string::npos || at > 40) continue;  // local address column only
    // UDP has no listening state, so for any table but "tcp" a matching row is enough.
    if (strcmp(table, "tcp") != 0) return true;
    std::istringstream fields(line);
    std::string sl, local, remote, state;
    fields >> sl >> local >> remote >> state;
    // 0A is the kernel's code for LISTEN. Without this test a leftover connection on the same
    // port, for instance one in TIME_WAIT, would pass for a ready server.
    if (state == "0A") return true;
  }
  return false;
}

// Returns true once the port shows up, and false when the owner has exited or the time is used up.
// The table is read before the deadline is tested, so even a timeout of 0 gets one look.
bool wait_port(const char* table, int port, int timeout_s, Background& owner) {
  struct timespec end;
  // The monotonic clock keeps the deadline right when the wall clock is set during the wait.
  clock_gettime(CLOCK_MONOTONIC, &end);
  end.tv_sec += timeout_s;
  for (;;) {
    if (port_bound(table, port)) return true;
    // A server that died at start-up, say on a bad option, ends the wait at once instead of using
    // up the whole timeout.
    if (owner.exited()) return false;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec > end.tv_sec || (now.tv_sec == end.tv_sec && now.tv_nsec > end.tv_nsec))
      return false;
    // 5 * 1000 * 1000 ns is 5 ms between looks.
    struct timespec pause = {0, 5 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

// When the server does not bind, run_pair() returns before running a client, so client then holds
// no result of a run.
struct Pair {
  ChildResult server;
  ChildResult client;
};

// Starts the server, waits until its socket is bound, runs the client.
Pair run_pair(const char* prog, std::vector<std::string> server_args,
              std::vector<std::string> client_args, const char* table, int port) {
  std::vector<std::string> s = {program(prog)};
  s.insert(s.end(), server_args.begin(), server_args.end());
  Background server(s, env());
  Pair p;
  if (!wait_port(table, port, 20, server)) {
    p.server = server.finish(0);
    // ADD_FAILURE() records the failure without returning, which lets it be used in a function
    // that returns a value. The calling test carries on with the incomplete Pair, so its own
    // checks may fail as well.
    ADD_FAILURE() << prog << " server never bound port " << port << "\n" << p.server.err;
    return p;
  }
  std::vector<std::string> c = {program(prog)};
  c.insert(c.end(), client_args.begin(), client_args.end());
  p.client = qeltest::run_program(c, env(), kRunTimeout);
  // The server is collected only after the client has ended and gets a fresh kRunTimeout, so the
  // two waits together can last about twice that. This suits a server that ends by itself after
  // one client.
  p.server = server.finish(kRunTimeout);
  return p;
}

// ---- tcp_rally ---------------------------------------------------------------

struct TcpCase {
  const char* name;
  // The exception is "-X", which the test body passes to the client alone.
  std::vector<std::string> extra;  // given to both sides
  const char* header;
  // First and last message size expected in the statistics, both included: 64 and 256 stand for
  // lines for 64, 128 and 256.
  int from, to;
};

class TcpRally : public ::testing::TestWithParam<TcpCase> {};

TEST_P(TcpRally, ClientPrintsOneStatisticsLinePerSize) {
  const TcpCase& c = GetParam();
  int port = free_port();
  std::string p = std::to_string(port);
  // With -u the server's socket is listed in /proc/net/udp, so the wait in run_pair() has to look
  // there.
  bool udp = std::find(c.extra.begin(), c.extra.end(), "-u") != c.extra.end();
  std::vector<std::string> server = {"-s", "-l", "127.0.0.1", "-p", p, "-t", "60"};
  std::vector<std::string> client = {"-h", "127.0.0.1", "-l", "127.0.0.2", "-p", p,
                                     "-i", "200",       "-w", "20"};
  for (const auto& e : c.extra) {
    if (e == "-X") {
      client.push_back(e);
      continue;
    }
    server.push_back(e);
    client.push_back(e);
  }
  Pair r = run_pair("tcp_rally", server, client, udp ? "udp" : "tcp", port);
  ASSERT_FALSE(r.client.timed_out) << r.client.out << r.client.err;
  EXPECT_EQ(r.client.status, 0) << r.client.out << r.client.err;
  EXPECT_TRUE(has_line(r.client.out, "Bound")) << r.client.out;
  EXPECT_TRUE(has_line(r.client.out, "Connected")) << r.client.out;
  EXPECT_TRUE(has_line(r.client.out, c.header)) << r.client.out;
  // The whole list is compared in order, so a missing, repeated or additional size fails the test.
  EXPECT_EQ(captured_numbers(r.client.out, kRallyStatsLine), doubling(c.from, c.to))
      << r.client.out;

  ASSERT_FALSE(r.server.timed_out) << r.server.out;
  EXPECT_EQ(r.server.status, 0) << r.server.out << r.server.err;
  // Exactly one such line is required in the UDP modes too, where there is no accept to count.
  EXPECT_EQ(matching(r.server.out, R"(Got connection from 127\.0\.0\.2:\d+)").size(), 1u)
      << r.server.out;
  EXPECT_EQ(matching(r.server.out, R"(Done\. Closing fd \d+)").size(), 1u) << r.server.out;
}

// Googletest finds this by argument-dependent lookup, so it must stay in the namespace of TcpCase.
// It makes a failing parameter show its name instead of its raw bytes.
void PrintTo(const TcpCase& c, std::ostream* os) { *os << c.name; }

// No name generator is given, so googletest numbers the cases from 0 in this order; inserting one
// in the middle renumbers those after it, which matters to test filters.
INSTANTIATE_TEST_SUITE_P(
    Modes, TcpRally,
    ::testing::Values(
        TcpCase{"default sizes", {}, "Half Round-Trip latency benchmark [tcp]:", 1, 2048},
        TcpCase{"udp", {"-u", "-E", "256"}, "Half Round-Trip latency benchmark [udp]:", 1, 256},
        TcpCase{"select", {"-G", "1", "-S", "64", "-E", "256"},
                "Half Round-Trip latency benchmark [tcp]:[select]:", 64, 256},
        TcpCase{"poll", {"-G", "2", "-S", "64", "-E", "256"},
                "Half Round-Trip latency benchmark [tcp]:[poll]:", 64, 256},
        TcpCase{"nonblocking", {"-G", "3", "-S", "64", "-E", "256"},
                "Half Round-Trip latency benchmark [tcp]:[nonblocking]:", 64, 256},
        TcpCase{"send cost", {"-X", "-S", "8", "-E", "8"}, "Time spent in send() [tcp]:", 8, 8},
        // Buffers smaller than the 12-byte descriptor answer on both sides.
        TcpCase{"end size below a descriptor", {"-E", "8"},
                "Half Round-Trip latency benchmark [tcp]:", 1, 8},
        TcpCase{"udp end size below a descriptor", {"-u", "-E", "4"},
                "Half Round-Trip latency benchmark [udp]:", 1, 4}));

// With -i 1 and no warm-up there is a single sample, so the mean, minimum, median, 99th percentile
// and maximum must print as the same text, and the deviation as 0.00.
TEST(TcpRallyStats, OneSampleStandsForEveryStatistic) {
  int port = free_port();
  std::string p = std::to_string(port);
  Pair r = run_pair("tcp_rally", {"-s", "-l", "127.0.0.1", "-p", p, "-t", "60"},
                    {"-h", "127.0.0.1", "-l", "127.0.0.2", "-p", p, "-i", "1", "-w", "0", "-S",
                     "16", "-E", "16"},
                    "tcp", port);
  EXPECT_EQ(r.client.status, 0) << r.client.err;
  auto lines = matching(r.client.out, kRallyStatsLine);
  ASSERT_EQ(lines.size(), 1u) << r.client.out;
  std::smatch m;
  std::regex re(R"(  Size 16:	 ([\d.]+) us	 \(min=([\d.]+) median=([\d.]+), 99%=([\d.]+) max=([\d.]+), std_dev=0\.00\))");
  // This has to be an ASSERT: after a failed match the groups are all empty and compare equal, so
  // the loop below would pass without checking anything.
  ASSERT_TRUE(std::regex_match(lines[0], m, re)) << lines[0];
  for (int i = 2; i <= 5; i++) EXPECT_EQ(m[i], m[1]) << lines[0];
  EXPECT_EQ(r.server.status, 0);
}

// Size 64 is the one size both sides allow, so it completes and is printed. The client's next
// step, 128, exceeds the server's end size of 64, hence the expected list of just 64.
TEST(TcpRallyStats, ServerWithSmallerEndSizeAborts) {
  int port = free_port();
  std::string p = std::to_string(port);
  Pair r = run_pair("tcp_rally", {"-s", "-l", "127.0.0.1", "-p", p, "-E", "64", "-t", "60"},
                    {"-h", "127.0.0.1", "-l", "127.0.0.2", "-p", p, "-i", "10", "-w", "0", "-S",
                     "64", "-E", "256"},
                    "tcp", port);
  EXPECT_FALSE(r.client.timed_out);
  EXPECT_FALSE(r.server.timed_out);
  EXPECT_EQ(r.server.status, 1);
  EXPECT_TRUE(has_line(r.server.out, "Client is using different -E option, aborting")) << r.server.out;
  // The client is only required to fail; its exact status is left open, unlike the server's.
  EXPECT_NE(r.client.status, 0);
  EXPECT_EQ(captured_numbers(r.client.out, kRallyStatsLine), std::vector<long>{64});
}

// ---- single runs: refusals, time-out, usage ---------------------------------------

struct SoloCase {
  const char* name;
  std::vector<std::string> argv;  // program name first
  int status;
  std::vector<std::string> out_lines;
  // Each entry is searched for as a substring of the error output, so it may span several lines or
  // stop in the middle of one.
  std::vector<std::string> err_text;
};

class RallySolo : public ::testing::TestWithParam<SoloCase> {};

TEST_P(RallySolo, Run) {
  const SoloCase& c = GetParam();
  // The parameter is const and shared, so the program path and the port are filled in on a copy.
  std::vector<std::string> argv = c.argv;
  argv[0] = program(argv[0].c_str());
  // The case table holds the placeholder because a port has to be picked when the test runs. Only
  // an argument that is exactly "PORT" is replaced.
  for (auto& a : argv)
    if (a == "PORT") a = std::to_string(free_port());
  ChildResult r = qeltest::run_program(argv, env(), 30);
  ASSERT_FALSE(r.timed_out) << c.name;
  EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out << r.err;
  // An empty list checks nothing, so a case that expects only error text says nothing about
  // standard output.
  for (const auto& l : c.out_lines) EXPECT_TRUE(has_line(r.out, l)) << c.name << ": " << l << "\n" << r.out;
  for (const auto& t : c.err_text)
    EXPECT_NE(r.err.find(t), std::string::npos) << c.name << ": " << t << "\n" << r.err;
}

void PrintTo(const SoloCase& c, std::ostream* os) { *os << c.name; }

// Complete client command lines without a port. The cases append one bad option to them, so the
// refusal can be put down to that option; no server is running for them.
const std::vector<std::string> kTcpClient = {"tcp_rally", "-h", "127.0.0.1", "-l", "127.0.0.2"};
const std::vector<std::string> kUdpClient = {"udp_rally", "-h", "127.0.0.1", "-l", "127.0.0.2"};

// Both vectors are taken by value, so the shared base lists stay unchanged from case to case.
std::vector<std::string> with(std::vector<std::string> base, std::vector<std::string> more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

// Two failure statuses are kept apart: 255 for bad option values and usage output, 1 for modes
// refused as unsupported or unavailable. Limits are probed just outside the range, such as 9001
// against 9000. -G 3 and -X each work alone in the TcpRally cases; only their combination is
// refused here.
INSTANTIATE_TEST_SUITE_P(
    Programs, RallySolo,
    ::testing::Values(
        SoloCase{"tcp server time-out", {"tcp_rally", "-s", "-l", "127.0.0.1", "-p", "PORT", "-t", "1"},
                 0, {"Exiting due to timeout"}, {}},
        SoloCase{"udp server time-out", {"udp_rally", "-s", "-l", "127.0.0.1", "-p", "PORT", "-t", "1"},
                 0, {"opened", "bound", "Exiting due to timeout"}, {}},
        SoloCase{"tcp zero iterations", with(kTcpClient, {"-i", "0"}), 255, {},
                 {"Error: Iterations 0 is invalid (1 or more).\n", "Usage: "}},
        SoloCase{"tcp zero start size", with(kTcpClient, {"-S", "0"}), 255, {},
                 {"Error: Start size 0 is invalid (1 or more).\n"}},
        SoloCase{"tcp negative warm-up", with(kTcpClient, {"-w", "-5"}), 255, {},
                 {"Error: Warmup count -5 is invalid (0 or more).\n"}},
        SoloCase{"udp zero iterations", with(kUdpClient, {"-i", "0"}), 255, {},
                 {"Error: Iterations 0 is invalid (1 or more).\n"}},
        SoloCase{"udp zero start size", with(kUdpClient, {"-S", "0"}), 255, {},
                 {"Error: Start size 0 is invalid (1 or more).\n"}},
        SoloCase{"udp end size beyond its buffers", with(kUdpClient, {"-E", "9001"}), 255, {},
                 {"Error: End size 9001 is invalid (1 to 9000).\n"}},
        SoloCase{"tcp overlap mode 4", with(kTcpClient, {"-G", "4"}), 1, {},
                 {"Overlap mode 4 unsupported\n"}},
        SoloCase{"tcp nonblocking send cost", with(kTcpClient, {"-G", "3", "-X"}), 1, {},
                 {"send() cost statistics unavailable for nonblocking sockets\n"}},
        SoloCase{"tcp client needs a remote", {"tcp_rally", "-l", "127.0.0.2"}, 255, {},
                 {"Error: Must specify remote address or set SOCK_REMOTE.\n"}},
        SoloCase{"udp takes no -u", with(kUdpClient, {"-u"}), 255, {}, {"invalid option -- u\n"}},
        SoloCase{"tcp usage", {"tcp_rally", "-?"}, 255, {},
                 {"Description:\n\ttcp_rally\n\tSimple point-to-point pingpong latency test over TCP.",
                  "\t-f, --fork \n\t\tFork the process after accept.\n",
                  "\t-G, --overlap <overlap_mode>\n\t\tSelect overlap mode.\n\t\t0 - Blocking [default]\n",
                  "\t-h, --remote <remote_address>\n\t\tSpecify remote address.\n\t\tDefault: SOCK_REMOTE\n"}},
        SoloCase{"udp usage", {"udp_rally", "--help"}, 255, {},
                 {"Description:\n\tudp_rally\n\tSimple point-to-point pingpong latency test over UDP.",
                  "\t-E, --endsize <size>\n\t\tSet size of packet in bytes to send/receive (max).\n\t\tDefault: 2048\n"}}));

// ---- udp_rally ----------------------------------------------------------------------

TEST(UdpRally, ClientPrintsWholeRoundTripsPerSize) {
  int port = free_port();
  std::string p = std::to_string(port);
  // The server's time-out only ends a run the test gave up on: once the
  // client is done the server, still serving, gets its timer's signal.
  std::vector<std::string> s = {program("udp_rally"), "-s", "-l", "127.0.0.1", "-p", p, "-t", "900"};
  Background server(s, env());
  // Waiting for the server's own line replaces the port polling of run_pair(). A datagram sent
  // before the bind would be lost.
  ASSERT_TRUE(server.wait_for_output("bound\n", 20));
  ChildResult client = qeltest::run_program(
      {program("udp_rally"), "-h", "127.0.0.1", "-l", "127.0.0.2", "-p", p, "-i", "300"}, env(),
      kRunTimeout);
  ASSERT_FALSE(client.timed_out);
  EXPECT_EQ(client.status, 0) << client.err;
  EXPECT_TRUE(has_line(client.out, "Opened"));
  EXPECT_TRUE(has_line(client.out, "Bound"));
  // No -S or -E is passed, so this also pins the program's default range of 1 to 2048.
  EXPECT_EQ(captured_numbers(client.out, kUdpRallyLine), doubling(1, 2048)) << client.out;

  // The server serves until its time-out, which ends it with status 0.
  EXPECT_TRUE(server.signal(SIGALRM)) << "the server ended before its time-out";
  ChildResult srv = server.finish(kRunTimeout);
  EXPECT_FALSE(srv.timed_out);
  EXPECT_EQ(srv.status, 0);
  // The complete output is compared, so the server must print nothing about the client it served,
  // and the signal must lead to the same closing line as the real one-second time-out in
  // RallySolo.
  EXPECT_EQ(qeltest::lines_of(srv.out),
            (std::vector<std::string>{"opened", "bound", "Exiting due to timeout"}));
}

}  // namespace
