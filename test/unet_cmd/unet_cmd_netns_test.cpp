// unet_ask against stack_echo running over the software adapter, with a
// Linux peer driving UDP and TCP through it: the connection table beside
// the peer's own view of each connection (ss), the routes mirrored from the
// dut host as `ip route` changes them, counters that move with the traffic,
// the interface and ARP tables, net.inet.tcp.sendspace set through the
// server and taken by the next connection the stack opens, and the command
// table's own commands. One stack_echo serves the whole suite; each test
// uses ports of its own and measures counters as differences.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bsd/unet_cmd/unet_sock_path.h"
#include "softadapter.h"
#include "tcp_host.h"
#include "tool_run.h"
#include "unix_sock.h"

namespace {

using namespace tcptest;
using toolrun::lines;
using toolrun::matches_line;
using toolrun::rows;
using toolrun::words;

constexpr uint16_t kUdpEcho = 7, kTcpEcho = 7, kTcpSink = 9, kDial = 5;
const std::string kDut = "198.18.0.1", kPeerAddr = "198.18.0.2";

struct Answer {
  int status = -1;
  std::string out;
};

class UnetAskNetns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    net_ = new NetFixture;
    if (!net_->ok()) {
      setup_error_ = net_->error();
      return;
    }
    sa_ = new SoftAdapter(*net_);
    if (!sa_->ok()) {
      setup_error_ = sa_->error();
      return;
    }
    // An empty UNET_IF (this process may have one) means the adapters.
    echo_ = new Process(net_->start(Role::dut,
                                    {STACK_ECHO_PATH, "--udp-echo", std::to_string(kUdpEcho), "--tcp-echo",
                                     std::to_string(kTcpEcho), "--tcp-sink", std::to_string(kTcpSink),
                                     "--tcp-dial", std::to_string(kDial)},
                                    {"UNET_IF=", "HSTK_AGENT_CONNECT=0"}, "stack_echo"));
    if (!echo_->started()) {
      setup_error_ = "stack_echo did not start: " + echo_->what();
    } else if (!wait_until([] { return echo_->out() == "ready\n" || !echo_->running(); }, 30s) ||
               echo_->out() != "ready\n") {
      setup_error_ = "stack_echo not ready: " + echo_->out() + echo_->err();
    } else if (!wait_until([] { return ask({"frobnicate"}).status == 0; }, 30s)) {
      // The monitor thread opens the command socket once it runs, which
      // may be a little after the program's start returned.
      setup_error_ = "stack_echo's command socket never answered";
    }
  }
  static void TearDownTestSuite() {
    if (echo_ && echo_->started()) {
      echo_->signal(SIGTERM);
      Outcome o = echo_->wait(20s);
      EXPECT_TRUE(o.ok()) << o.message << "\n" << echo_->err();
      EXPECT_EQ(echo_->err(), "");
    }
    delete echo_;
    delete sa_;
    delete net_;
    echo_ = nullptr;
    sa_ = nullptr;
    net_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(setup_error_.empty()) << setup_error_; }

  // unet_ask -p <stack_echo> words..., run in dut as its administrator would.
  static Answer ask(const std::vector<std::string> &words) {
    std::vector<std::string> argv{UNET_ASK, "-p", std::to_string(echo_->pid())};
    argv.insert(argv.end(), words.begin(), words.end());
    Process p = net_->start(Role::dut, argv, {}, "unet_ask");
    Outcome o = p.wait(30s);
    EXPECT_EQ(o.kind, Outcome::Kind::exited) << o.message;
    return Answer{o.kind == Outcome::Kind::exited ? o.code : -1, p.out() + p.err()};
  }
  // Runs a program in a namespace; its output, or "" when it failed.
  static std::string output_of(Role where, const std::vector<std::string> &argv) {
    Process p = net_->start(where, argv, {}, "cmd");
    Outcome o = p.wait(30s);
    EXPECT_TRUE(o.ok()) << o.message << "\n" << p.err();
    return o.ok() ? p.out() : std::string();
  }

  // The stack's state of the TCP connection between the dut's port and
  // the peer's, "" when netstat lists none.
  static std::string stack_state(uint16_t dut_port, uint16_t peer_port) {
    auto r = rows(ask({"netstat", "-an", "-p", "tcp"}).out, kPeerAddr + "." + std::to_string(peer_port), 4);
    for (const auto &w : r)
      if (w.size() == 6 && w[3] == kDut + "." + std::to_string(dut_port)) return w[5];
    return "";
  }
  // The peer kernel's state of the same connection, as ss names it.
  static std::string peer_state(uint16_t peer_port, uint16_t dut_port) {
    std::string local = kPeerAddr + ":" + std::to_string(peer_port), remote = kDut + ":" + std::to_string(dut_port);
    for (const std::string &l : lines(output_of(Role::peer, {"ss", "-tanH", "state", "all"}))) {
      auto w = words(l);
      if (w.size() >= 5 && w[3] == local && w[4] == remote) return w[0];
    }
    return "";
  }

  // A UDP socket of the peer bound to port, with a receive time-out.
  static int peer_udp(uint16_t port) {
    int fd = net_->socket_in(Role::peer, AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    sockaddr_in me = sin_of(kPeerAddr.c_str(), port);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&me), sizeof me), 0) << strerror(errno);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }
  static bool send_to_dut(int fd, const std::string &data, uint16_t port) {
    sockaddr_in to = sin_of(kDut.c_str(), port);
    return sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
           static_cast<ssize_t>(data.size());
  }

  // Asks stack_echo to open a connection to the peer's port; the peer's
  // end of it, accepted from a listener of its own.
  static std::unique_ptr<Peer> dialled(uint16_t peer_port) {
    Peer listener(*net_);
    EXPECT_EQ(listener.listen(kPeerAddr.c_str(), peer_port), 0);
    int u = peer_udp(0);
    EXPECT_TRUE(send_to_dut(u, std::to_string(peer_port), kDial));
    close(u);
    timeval tv{10, 0};
    setsockopt(listener.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return std::make_unique<Peer>(accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  }

  static NetFixture *net_;
  static SoftAdapter *sa_;
  static Process *echo_;
  static std::string setup_error_;
};

NetFixture *UnetAskNetns::net_ = nullptr;
SoftAdapter *UnetAskNetns::sa_ = nullptr;
Process *UnetAskNetns::echo_ = nullptr;
std::string UnetAskNetns::setup_error_;

uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  return ntohs(a.sin_port);
}
uint16_t remote_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getpeername(fd, reinterpret_cast<sockaddr *>(&a), &len);
  return ntohs(a.sin_port);
}

TEST_F(UnetAskNetns, ConnectionTableShowsWhatThePeerSees) {
  // Every service's socket, listening or bound.
  std::string table = ask({"netstat", "-an"}).out;
  for (std::vector<std::string> row : std::vector<std::vector<std::string>>{
           {"tcp4", "0", "0", "*.7", "*.*", "LISTEN"},
           {"tcp4", "0", "0", "*.9", "*.*", "LISTEN"},
           {"udp4", "0", "0", "*.7", "*.*"},
           {"udp4", "0", "0", "*.5", "*.*"}}) {
    auto r = rows(table, row[3], 3);
    EXPECT_NE(std::find(r.begin(), r.end(), row), r.end()) << row[0] << " " << row[3] << "\n" << table;
  }

  // One connection of each kind, each with data across it: both ends
  // see it established, with the same ports.
  auto echo = std::make_unique<Peer>(*net_);
  ASSERT_EQ(echo->connect(kDut.c_str(), kTcpEcho), 0);
  ASSERT_TRUE(echo->send_all(pattern(1000, 1)));
  ASSERT_EQ(echo->recv_n(1000), pattern(1000, 1));
  auto sink = std::make_unique<Peer>(*net_);
  ASSERT_EQ(sink->connect(kDut.c_str(), kTcpSink), 0);
  ASSERT_TRUE(sink->send_all(pattern(1000, 2)));
  auto out = dialled(4100);
  ASSERT_GE(out->fd(), 0);
  ASSERT_TRUE(out->send_all(pattern(10, 3)));
  ASSERT_EQ(out->recv_n(10), pattern(10, 3));
  struct Conn {
    const char *what;
    Peer *peer;
  } conns[] = {{"echo, opened by the peer", echo.get()},
               {"sink, opened by the peer", sink.get()},
               {"echo, opened by the stack", out.get()}};
  // (The stack may take the handshake's last ACK after the peer's
  // connect has returned.)
  for (const Conn &c : conns) {
    uint16_t mine = local_port(c.peer->fd()), theirs = remote_port(c.peer->fd());
    std::string st;
    EXPECT_TRUE(wait_until([&] { return (st = stack_state(theirs, mine)) == "ESTABLISHED"; }, 20s))
        << c.what << ": " << st;
    EXPECT_EQ(peer_state(mine, theirs), "ESTAB") << c.what;
  }

  // The peer ends its half while the echo cannot send what it owes (the
  // peer's receive window is full and so is the stack's send buffer):
  // the stack holds CLOSE_WAIT, the peer FIN_WAIT_2, until the peer reads.
  Peer slow(*net_);
  int small = 4096;
  ASSERT_EQ(setsockopt(slow.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  ASSERT_EQ(slow.connect(kDut.c_str(), kTcpEcho), 0);
  uint16_t mine = local_port(slow.fd());
  // More than the stack's send buffer and the peer's window hold, less
  // than the stack's receive buffer: the FIN arrives behind the data.
  Bytes owed = pattern(64000, 4);
  ASSERT_TRUE(slow.send_all(owed)) << strerror(errno) << "\n"
                                   << echo_->err() << ask({"netstat", "-an"}).out
                                   << output_of(Role::peer, {"ss", "-tani"});
  ASSERT_EQ(shutdown(slow.fd(), SHUT_WR), 0);
  std::string st, pt;
  EXPECT_TRUE(wait_until(
      [&] {
        st = stack_state(kTcpEcho, mine);
        pt = peer_state(mine, kTcpEcho);
        return st == "CLOSE_WAIT" && pt == "FIN-WAIT-2";
      },
      20s))
      << "stack " << st << ", peer " << pt;
  // Once the peer reads, the echo finishes and closes: the stack's side
  // goes (through LAST_ACK), the peer waits in TIME_WAIT.
  EXPECT_EQ(slow.recv_n(owed.size()), owed);
  EXPECT_TRUE(slow.at_end());
  EXPECT_TRUE(wait_until(
      [&] {
        st = stack_state(kTcpEcho, mine);
        pt = peer_state(mine, kTcpEcho);
        return st.empty() && pt == "TIME-WAIT";
      },
      20s))
      << "stack " << st << ", peer " << pt;

  // The peer closes first on the others too: their rows go.
  for (const Conn &c : conns) ASSERT_EQ(shutdown(c.peer->fd(), SHUT_WR), 0);
  for (const Conn &c : conns) EXPECT_TRUE(c.peer->at_end()) << c.what;
  for (const Conn &c : conns) {
    uint16_t p = local_port(c.peer->fd()), d = remote_port(c.peer->fd());
    EXPECT_TRUE(wait_until([&] { return stack_state(d, p).empty(); }, 20s)) << c.what << ": " << stack_state(d, p);
  }
}

// A route of netstat -rn: Destination, Flags and Netif (the gateway
// checked where there is one).
std::vector<std::string> route_row(const std::string &table, const std::string &dst) {
  auto r = rows(table, dst);
  return r.size() == 1 ? r[0] : std::vector<std::string>{};
}

TEST_F(UnetAskNetns, RoutesMirrorTheHostAndFollowIpRoute) {
  // The dut host's connected route is there from the start.
  auto connected = route_row(ask({"netstat", "-rn"}).out, "198.18.0/24");
  ASSERT_EQ(connected.size(), 6u) << ask({"netstat", "-rn"}).out;
  EXPECT_EQ(connected[2], "U");
  EXPECT_EQ(connected[5], "qsa0");

  struct Case {
    std::vector<std::string> route;  // for `ip route add` / `del`
    std::string dst;                 // netstat's Destination
    std::string flags;
  } cases[] = {
      {{"198.19.7.0/24", "via", kPeerAddr}, "198.19.7/24", "UG"},
      {{"198.19.9.9", "via", kPeerAddr}, "198.19.9.9", "UGH"},
      {{"default", "via", kPeerAddr}, "default", "UG"},
  };
  auto ip_route = [&](const char *op, const std::vector<std::string> &route) {
    std::vector<std::string> argv{"ip", "route", op};
    argv.insert(argv.end(), route.begin(), route.end());
    return output_of(Role::dut, argv);
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.dst);
    EXPECT_TRUE(route_row(ask({"netstat", "-rn"}).out, c.dst).empty());
    ip_route("add", c.route);
    std::vector<std::string> want{c.dst, kPeerAddr, c.flags, "0", "0", "qsa0"}, got;
    EXPECT_TRUE(wait_until([&] { return (got = route_row(ask({"netstat", "-rn"}).out, c.dst)) == want; }, 10s))
        << testing::PrintToString(got);
    // hstk_routes: the wide form, with the interface's MTU.
    EXPECT_EQ(route_row(ask({"hstk_routes"}).out, c.dst),
              (std::vector<std::string>{c.dst, kPeerAddr, c.flags, "0", "0", "1500", "qsa0"}));
  }
  for (const Case &c : cases) {
    ip_route("del", c.route);
    EXPECT_TRUE(wait_until([&] { return route_row(ask({"netstat", "-rn"}).out, c.dst).empty(); }, 10s)) << c.dst;
  }
}

// Command clients that connect and say nothing: the monitor thread, which
// serves them, still follows the host's routes at once.
TEST_F(UnetAskNetns, SilentCommandClientsDoNotHoldTheHostMirror) {
  std::string path = bsd::unet_sock_in(bsd::unet_sock_dir_make(getuid()), echo_->pid());
  std::vector<int> silent;
  for (int i = 0; i < 12; i++) {
    int fd = unettest::unix_dial(path);
    ASSERT_GE(fd, 0) << strerror(errno);
    silent.push_back(fd);
  }
  const std::vector<std::string> route{"198.19.11.0/24", "via", kPeerAddr};
  auto ip_route = [&](const char *op) {
    std::vector<std::string> argv{"ip", "route", op};
    argv.insert(argv.end(), route.begin(), route.end());
    return output_of(Role::dut, argv);
  };
  auto t0 = std::chrono::steady_clock::now();
  ip_route("add");
  EXPECT_TRUE(wait_until([&] { return !route_row(ask({"netstat", "-rn"}).out, "198.19.11/24").empty(); }, 20s));
  auto took = std::chrono::steady_clock::now() - t0;
  // Served one after another, each silent client would hold it a second.
  EXPECT_LT(took, 6s);
  for (int fd : silent) close(fd);
  ip_route("del");
  EXPECT_TRUE(wait_until([&] { return route_row(ask({"netstat", "-rn"}).out, "198.19.11/24").empty(); }, 10s));
}

// A counter of `netstat -s -p proto` (see toolrun::matches_line).
unsigned long counter(const std::string &text, const std::string &pattern) {
  for (const std::string &l : lines(text)) {
    unsigned long n = 0;
    if (matches_line(pattern.c_str(), l.c_str(), &n)) return n;
  }
  return ~0ul;
}

// qsa0's link row of netstat -i.
std::vector<std::string> link_row(const std::string &table) {
  auto r = rows(table, "<Link#2>", 2);
  return r.size() == 1 ? r[0] : std::vector<std::string>{};
}

TEST_F(UnetAskNetns, CountersInterfacesAndArpFollowTheTraffic) {
  struct Line {
    const char *proto, *pattern;
    unsigned long by;  // for each echoed datagram
    bool exact;
  } want[] = {
      {"udp", "\t# datagram(s) received", 1, true},
      {"udp", "\t# delivered", 1, true},
      {"udp", "\t# datagram(s) output", 1, true},
      {"ip", "\t# total packet(s) received", 1, false},
      {"ip", "\t# packet(s) for this host", 1, false},
      {"ip", "\t# packet(s) sent from this host", 1, false},
  };
  auto read = [&] {
    std::vector<unsigned long> v;
    for (const Line &w : want) v.push_back(counter(ask({"netstat", "-s", "-p", w.proto}).out, w.pattern));
    return v;
  };
  std::vector<unsigned long> before = read();
  auto link_before = link_row(ask({"netstat", "-i"}).out);
  ASSERT_EQ(link_before.size(), 10u);

  const unsigned kDatagrams = 25;
  int fd = peer_udp(7200);
  for (unsigned i = 0; i < kDatagrams; i++) {
    std::string d = "datagram " + std::to_string(i);
    ASSERT_TRUE(send_to_dut(fd, d, kUdpEcho));
    char buf[64];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    ASSERT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), d);
  }
  close(fd);

  std::vector<unsigned long> after = read();
  for (size_t i = 0; i < std::size(want); i++) {
    SCOPED_TRACE(std::string(want[i].proto) + ": " + want[i].pattern);
    ASSERT_NE(before[i], ~0ul);
    ASSERT_NE(after[i], ~0ul);
    if (want[i].exact)
      EXPECT_EQ(after[i] - before[i], want[i].by * kDatagrams);
    else
      EXPECT_GE(after[i] - before[i], want[i].by * kDatagrams);
  }

  // netstat -i: the adapter's interface with the host's MTU and MAC, its
  // packets counted both ways.
  std::string mac = output_of(Role::dut, {"cat", "/sys/class/net/qsa0/address"});
  mac = mac.substr(0, mac.find('\n'));
  std::string table = ask({"netstat", "-i"}).out;
  auto link_after = link_row(table);
  ASSERT_EQ(link_after.size(), 10u) << table;
  EXPECT_EQ(link_after[0], "qsa0");
  EXPECT_EQ(link_after[1], "1500");
  EXPECT_EQ(link_after[3], mac);
  EXPECT_GE(std::stoul(link_after[4]) - std::stoul(link_before[4]), kDatagrams) << "Ipkts";
  EXPECT_GE(std::stoul(link_after[7]) - std::stoul(link_before[7]), kDatagrams) << "Opkts";
  auto addr = rows(table, "198.18.0.1", 3);
  ASSERT_EQ(addr.size(), 1u) << table;
  EXPECT_EQ(addr[0][0], "qsa0");
  EXPECT_EQ(addr[0][2], "198.18.0");

  // The peer's entry, with its MAC, as the host resolved it for the stack.
  std::string peer_line = "? (198.18.0.2) at 02:00:c6:12:00:02 on qsa0 permanent [ethernet]\n";
  Answer arp = ask({"arp", "-an"});
  EXPECT_EQ(arp.status, 0);
  EXPECT_NE(arp.out.find(peer_line), std::string::npos) << arp.out;
  EXPECT_EQ(ask({"arp", "-n", "198.18.0.2"}).out, peer_line);
}

TEST_F(UnetAskNetns, SendspaceSizesTheNextConnectionTheStackOpens) {
  // -x: S-HIWA is the 11th word of a connection's row.
  auto s_hiwat = [](uint16_t peer_port) {
    auto r = rows(ask({"netstat", "-anx", "-p", "tcp"}).out, kPeerAddr + "." + std::to_string(peer_port), 4);
    return r.size() == 1 && r[0].size() > 10 ? std::stoul(r[0][10]) : 0ul;
  };
  const unsigned long kSpace = 100000;
  auto old_out = dialled(4200);
  ASSERT_GE(old_out->fd(), 0);
  auto old_in = std::make_unique<Peer>(*net_);
  ASSERT_EQ(old_in->connect(kDut.c_str(), kTcpEcho), 0);
  unsigned long was_out = s_hiwat(4200), was_in = s_hiwat(local_port(old_in->fd()));
  ASSERT_GT(was_out, 0u);
  ASSERT_LT(was_out, kSpace);

  Answer set = ask({"sysctl", "net.inet.tcp.sendspace=" + std::to_string(kSpace)});
  ASSERT_EQ(set.status, 0) << set.out;
  std::string old_value = words(set.out).at(1);
  EXPECT_EQ(set.out, "net.inet.tcp.sendspace: " + old_value + " -> " + std::to_string(kSpace) + "\n");

  auto new_out = dialled(4201);
  ASSERT_GE(new_out->fd(), 0);
  auto new_in = std::make_unique<Peer>(*net_);
  ASSERT_EQ(new_in->connect(kDut.c_str(), kTcpEcho), 0);
  // Rounded up to whole segments once the MSS is known (1460 at most here).
  unsigned long got = s_hiwat(4201);
  EXPECT_GE(got, kSpace);
  EXPECT_LT(got, kSpace + 1460);
  // The connections made before keep theirs; one accepted now takes its
  // listener's, which was sized when the listener opened.
  EXPECT_EQ(s_hiwat(4200), was_out);
  EXPECT_EQ(s_hiwat(local_port(old_in->fd())), was_in);
  EXPECT_EQ(s_hiwat(local_port(new_in->fd())), was_in);

  EXPECT_EQ(ask({"sysctl", "net.inet.tcp.sendspace=" + old_value}).status, 0);
  for (auto *p : {old_out.get(), old_in.get(), new_out.get(), new_in.get()}) {
    ASSERT_EQ(shutdown(p->fd(), SHUT_WR), 0);
    EXPECT_TRUE(p->at_end());
  }
}

// Numbers masked: counters and some settings move on their own between two
// commands.
std::string masked(std::string s) {
  for (char &c : s)
    if (c >= '0' && c <= '9') c = '#';
  return s;
}

TEST_F(UnetAskNetns, CommandTableAnswers) {
  struct Same {
    std::vector<std::string> command, as;
  } same[] = {
      {{"hstk_routes"}, {"netstat", "-rnW", "-f", "inet"}},
      {{"hstk_stats"}, {"netstat", "-s"}},
      {{"hstk_config"}, {"sysctl", "-a"}},
  };
  for (const Same &c : same) {
    Answer a = ask(c.command), b = ask(c.as);
    EXPECT_EQ(a.status, 0) << c.command[0];
    EXPECT_EQ(masked(a.out), masked(b.out)) << c.command[0];
  }
  // Each answer is the stack's: its protocols, its settings.
  std::string stats = ask({"hstk_stats"}).out;
  for (const char *p : {"tcp:", "udp:", "ip:", "icmp:", "igmp:", "arp:"}) EXPECT_EQ(rows(stats, p).size(), 1u) << p;
  std::string config = ask({"hstk_config"}).out;
  EXPECT_EQ(rows(config, "net.inet.tcp.sendspace:").size(), 1u) << config;

  // Any other word: the list of commands, status 0, the process goes on.
  for (std::vector<std::string> words : std::vector<std::vector<std::string>>{
           {"frobnicate"}, {"netstat2", "-an"}, {"HSTK_ROUTES"}, {"hstk_routes2"}}) {
    Answer a = ask(words);
    EXPECT_EQ(a.status, 0) << words[0];
    EXPECT_EQ(a.out, "unknown command\nKnown commands are:\n  hstk_routes, hstk_stats, hstk_config\n") << words[0];
  }
  EXPECT_TRUE(echo_->running());
}

}  // namespace
