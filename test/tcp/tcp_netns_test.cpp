// The stack's TCP against a Linux kernel peer over the packet-socket test
// interface, on a plain veth the test builds.
//
// Two ways of running the stack: in this process (started on a thread that
// joined the dut namespace, driven through the socket-call layer, its
// counters in reach), and as stack_echo, a program of its own serving TCP
// echo and sink, which takes a gibibyte both ways at once. The peer's
// sockets are pinned to cubic. The dut kernel is kept off the dut's
// address, so whatever answers for it is the stack.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bsd/kern/sockcalls.h"
#include "bsd/kern/unet_api.h"
#include "netfixture.h"
#include "sha256.h"
#include "stack_counts.h"

using namespace qel::testnet;
using namespace std::chrono_literals;

namespace tcptest {
namespace {

using Bytes = std::vector<uint8_t>;

// A stream's bytes by offset, so that a long one is made piece by piece.
void fill(uint8_t *p, size_t n, uint64_t off, uint8_t seed) {
  for (size_t i = 0; i < n; i++) {
    uint64_t x = off + i;
    p[i] = static_cast<uint8_t>(x * 7 + (x >> 12) + seed);
  }
}

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  fill(b.data(), n, 0, seed);
  return b;
}

sockaddr_in sin_of(const char *addr, uint16_t port) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = htons(port);
  inet_pton(AF_INET, addr, &s.sin_addr);
  return s;
}

// Calls io(offset, count) until len bytes have moved or a call moves
// none (the end of the stream, an error, a time-out); the bytes moved.
template <class Io>
size_t move_all(size_t len, Io io) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = io(done, len - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

// A kernel TCP socket of the peer, blocking with time-outs so that no test
// hangs, its congestion control pinned to cubic.
class Peer {
 public:
  explicit Peer(NetFixture &net, int timeout_s = 10)
      : Peer(net.socket_in(Role::peer, AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), timeout_s) {
    static const char kCc[] = "cubic";
    EXPECT_EQ(setsockopt(fd_, IPPROTO_TCP, TCP_CONGESTION, kCc, sizeof kCc - 1), 0) << strerror(errno);
  }
  // A connection a listener of the peer accepted (it has the listener's
  // congestion control).
  explicit Peer(int fd, int timeout_s = 10) : fd_(fd) {
    EXPECT_GE(fd_, 0);
    timeval tv{timeout_s, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  ~Peer() {
    if (fd_ >= 0) close(fd_);
  }
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;
  int fd() const { return fd_; }

  int connect(const char *addr, uint16_t port) {
    sockaddr_in s = sin_of(addr, port);
    return ::connect(fd_, reinterpret_cast<sockaddr *>(&s), sizeof s) == 0 ? 0 : errno;
  }
  int listen(const char *addr, uint16_t port) {
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in s = sin_of(addr, port);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&s), sizeof s) != 0) return errno;
    return ::listen(fd_, 128) == 0 ? 0 : errno;
  }
  bool send_all(const Bytes &b) {
    return move_all(b.size(), [&](size_t off, size_t n) {
             return ::send(fd_, b.data() + off, n, MSG_NOSIGNAL);
           }) == b.size();
  }
  // Exactly n bytes (fewer when the stream ends or the time-out passes).
  Bytes recv_n(size_t n) {
    Bytes b(n);
    b.resize(move_all(n, [&](size_t off, size_t k) { return ::recv(fd_, b.data() + off, k, 0); }));
    return b;
  }
  // True when the next read finds the end of the stream.
  bool at_end() {
    uint8_t c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
};

// ---- the stack in this process ----------------------------------------------------------------------

// A TCP socket of the stack, through the socket-call layer.
class StackTcp {
 public:
  StackTcp() { EXPECT_EQ(bsd_socket_create(AF_INET, SOCK_STREAM, 0, &so_), 0); }
  explicit StackTcp(void *so) : so_(so) {}
  ~StackTcp() {
    if (so_) bsd_socket_close(so_);
  }
  StackTcp(const StackTcp &) = delete;
  StackTcp &operator=(const StackTcp &) = delete;
  void *so() const { return so_; }

  int set_timeouts(int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    int e = bsd_socket_setsockopt(so_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char *>(&tv), sizeof tv);
    return e ? e : bsd_socket_setsockopt(so_, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<char *>(&tv), sizeof tv);
  }
  int connect(const char *addr, uint16_t port) {
    sockaddr_in s = sin_of(addr, port);
    return bsd_socket_connect(so_, reinterpret_cast<sockaddr *>(&s), sizeof s);
  }
  int listen(uint16_t port) {
    sockaddr_in s = sin_of("0.0.0.0", port);
    int e = bsd_socket_bind(so_, reinterpret_cast<sockaddr *>(&s), sizeof s);
    return e ? e : bsd_socket_listen(so_, 128);
  }
  // The next connection, or null with *error set.
  void *accept(int *error) {
    void *c = nullptr;
    *error = bsd_socket_accept(so_, nullptr, nullptr, &c);
    return c;
  }
  ssize_t send(const Bytes &b) {
    return bsd_socket_send(so_, reinterpret_cast<char *>(const_cast<uint8_t *>(b.data())), b.size(), 0, 1);
  }
  bool send_all(const Bytes &b) {
    char *p = reinterpret_cast<char *>(const_cast<uint8_t *>(b.data()));
    return move_all(b.size(), [&](size_t off, size_t n) { return bsd_socket_send(so_, p + off, n, 0, 1); }) ==
           b.size();
  }
  Bytes recv_n(size_t n) {
    Bytes b(n);
    char *p = reinterpret_cast<char *>(b.data());
    b.resize(move_all(
        n, [&](size_t off, size_t k) { return bsd_tcp_socket_recvfrom(so_, p + off, k, 0, nullptr, nullptr); }));
    return b;
  }
  ssize_t recv_some(size_t n) {
    Bytes b(n);
    return bsd_tcp_socket_recvfrom(so_, reinterpret_cast<char *>(b.data()), n, 0, nullptr, nullptr);
  }

 private:
  void *so_ = nullptr;
};

class StackTcpTest : public ::testing::Test {
 protected:
  static NetFixture *net;
  static std::string setup_error;

  static void SetUpTestSuite() {
    net = new NetFixture(NetOptions{.plain = true});
    if (!net->ok()) {
      setup_error = net->error();
      return;
    }
    setenv("UNET_IF", net->dut_ifname(), 1);
    std::string why;
    auto started = net->in_thread(Role::dut, [] {
      unet_init();
      return 0;
    }, &why);
    if (!started) setup_error = "cannot start the stack in dut: " + why;
    // TIME_WAIT cut short for the whole suite: its records expire in the
    // order they were made only while all last equally long.
    stack_set_msl_ms(100);
  }
  void SetUp() override { ASSERT_TRUE(setup_error.empty()) << setup_error; }

  static uint16_t next_port() {
    static uint16_t port = 3000;  // below the stack's ephemeral range
    return port++;
  }
};

NetFixture *StackTcpTest::net = nullptr;
std::string StackTcpTest::setup_error;

TEST_F(StackTcpTest, BothOpensCarryDataBothWaysThroughTheSocketCalls) {
  for (bool stack_opens : {true, false}) {
    SCOPED_TRACE(stack_opens ? "the stack opens" : "the peer opens");
    uint16_t port = next_port();
    Peer listener(*net);
    StackTcp stack_listener;
    std::unique_ptr<Peer> peer;
    std::unique_ptr<StackTcp> stack;
    if (stack_opens) {
      ASSERT_EQ(listener.listen(net->peer_ip(), port), 0);
      stack = std::make_unique<StackTcp>();
      ASSERT_EQ(stack->connect(net->peer_ip(), port), 0) << "a blocking connect waits for the handshake";
      peer = std::make_unique<Peer>(accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
      ASSERT_GE(peer->fd(), 0);
    } else {
      ASSERT_EQ(stack_listener.listen(port), 0);
      peer = std::make_unique<Peer>(*net);
      ASSERT_EQ(peer->connect(net->dut_ip(), port), 0);
      int error = 0;
      stack = std::make_unique<StackTcp>(stack_listener.accept(&error));
      ASSERT_EQ(error, 0);
    }
    ASSERT_EQ(stack->set_timeouts(10000), 0);
    sockaddr_in name{};
    int len = sizeof name;
    ASSERT_EQ(bsd_socket_getpeername(stack->so(), reinterpret_cast<sockaddr *>(&name), &len), 0);
    EXPECT_EQ(name.sin_family, AF_INET);
    EXPECT_EQ(name.sin_addr.s_addr, sin_of(net->peer_ip(), 0).sin_addr.s_addr);

    // Both ways at once, more than the buffers hold: the peer sends from
    // a thread of its own while this one sends and then reads.
    Bytes up = pattern(3 << 20, 1), down = pattern(2 << 20, 2);
    bool peer_sent = false;
    Bytes at_peer;
    std::thread peer_side([&] {
      std::thread reader([&] { at_peer = peer->recv_n(down.size()); });
      peer_sent = peer->send_all(up);
      reader.join();
    });
    EXPECT_TRUE(stack->send_all(down));
    Bytes at_stack = stack->recv_n(up.size());
    peer_side.join();
    EXPECT_TRUE(peer_sent);
    EXPECT_TRUE(at_stack == up) << at_stack.size() << " of " << up.size() << " bytes at the stack";
    EXPECT_TRUE(at_peer == down) << at_peer.size() << " of " << down.size() << " bytes at the peer";
    // The stack closes: the peer reads the end of the stream.
    stack.reset();
    EXPECT_TRUE(peer->at_end());
  }
}

TEST_F(StackTcpTest, TcpOptionsArriveWithTheHostsNumbers) {
  StackTcp s;
  int v = 1;
  auto set = [&](int name, int value) {
    v = value;
    return bsd_socket_setsockopt(s.so(), IPPROTO_TCP, name, reinterpret_cast<char *>(&v), sizeof v);
  };
  EXPECT_EQ(set(TCP_NODELAY, 1), 0);
  EXPECT_EQ(set(TCP_CORK, 1), 0);
  for (int name : {TCP_KEEPIDLE, TCP_KEEPINTVL, TCP_KEEPCNT, TCP_INFO}) EXPECT_EQ(set(name, 1), ENOPROTOOPT) << name;
  char cc[] = "htcp";
  EXPECT_EQ(bsd_socket_setsockopt(s.so(), IPPROTO_TCP, TCP_CONGESTION, cc, sizeof cc - 1), 0);
  char got[16] = {};
  int len = sizeof got;
  EXPECT_EQ(bsd_socket_getsockopt(s.so(), IPPROTO_TCP, TCP_CONGESTION, got, &len), 0);
  EXPECT_STREQ(got, "htcp");
}

// A send the time-out ends after queuing part of the data answers with
// the part: sending it again would duplicate bytes in the stream.
TEST_F(StackTcpTest, ASendEndedByItsTimeOutReportsWhatItQueued) {
  uint16_t port = next_port();
  Peer listener(*net);
  ASSERT_EQ(listener.listen(net->peer_ip(), port), 0);
  StackTcp s;
  ASSERT_EQ(s.connect(net->peer_ip(), port), 0);
  Peer peer(accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(peer.fd(), 0);
  ASSERT_EQ(s.set_timeouts(300), 0);
  // The peer reads nothing: more than both buffers and the window hold.
  Bytes data = pattern(16 << 20, 3);
  ssize_t n = s.send(data);
  ASSERT_GT(n, 0);
  ASSERT_LT(n, static_cast<ssize_t>(data.size()));
  // Nothing more fits: now the time-out is the answer.
  Bytes more = pattern(1 << 20, 4);
  EXPECT_EQ(s.send(more), -EAGAIN);
  // What the first call reported is exactly what the peer gets.
  ASSERT_EQ(bsd_socket_shutdown(s.so(), SHUT_WR), 0);
  Bytes want(data.begin(), data.begin() + n);
  EXPECT_TRUE(peer.recv_n(want.size()) == want);
  EXPECT_TRUE(peer.at_end());
}

// Connections one after another, opened by either side in turn and closed
// first by either side in turn, each with a request and its echo: then
// every control block, TIME_WAIT record, mbuf and zone item is back where
// it started.
TEST_F(StackTcpTest, ThousandsOfShortConnectionsLeaveNothingBehind) {
  // From nothing: the earlier tests' connections are gone.
  ASSERT_TRUE(wait_until([] { return stack_tcp_connections() == 0; }, 10s)) << stack_tcp_states();
  uint16_t port_up = next_port(), port_down = next_port();
  Peer peer_listener(*net);
  ASSERT_EQ(peer_listener.listen(net->peer_ip(), port_up), 0);
  StackTcp stack_listener;
  ASSERT_EQ(stack_listener.listen(port_down), 0);
  int conns_at_start = stack_tcp_connections();
  auto before = stack_allocations();
  const int kConnections = 2000;
  for (int i = 0; i < kConnections; i++) {
    bool stack_opens = i % 2, stack_closes = (i / 2) % 2;
    std::unique_ptr<StackTcp> s;
    std::unique_ptr<Peer> p;
    if (stack_opens) {
      s = std::make_unique<StackTcp>();
      ASSERT_EQ(s->connect(net->peer_ip(), port_up), 0) << "connection " << i;
      p = std::make_unique<Peer>(accept4(peer_listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    } else {
      p = std::make_unique<Peer>(*net);
      ASSERT_EQ(p->connect(net->dut_ip(), port_down), 0) << "connection " << i;
      int error = 0;
      s = std::make_unique<StackTcp>(stack_listener.accept(&error));
      ASSERT_EQ(error, 0) << "connection " << i;
    }
    ASSERT_EQ(s->set_timeouts(5000), 0);
    Bytes req = pattern(100, static_cast<uint8_t>(i));
    ASSERT_TRUE(p->send_all(req)) << "connection " << i;
    ASSERT_EQ(s->recv_n(req.size()), req) << "connection " << i;
    ASSERT_TRUE(s->send_all(req)) << "connection " << i;
    ASSERT_EQ(p->recv_n(req.size()), req) << "connection " << i;
    if (stack_closes) {
      s.reset();
      ASSERT_TRUE(p->at_end()) << "connection " << i;
    } else {
      p.reset();
      ASSERT_EQ(s->recv_some(1), 0) << "connection " << i << ": the end of the stream";
    }
  }
  // Every connection goes, TIME_WAIT included.
  EXPECT_TRUE(wait_until([&] { return stack_tcp_connections() == conns_at_start; }, 20s))
      << stack_tcp_connections() - conns_at_start << " connections left: " << stack_tcp_states();
  std::map<std::string, int64_t> start(before.begin(), before.end());
  std::vector<std::pair<std::string, int64_t>> now;
  bool back = wait_until(
      [&] {
        now = stack_allocations();
        for (auto &[name, n] : now)
          if (n != start[name]) return false;
        return true;
      },
      20s);
  EXPECT_TRUE(back);
  for (auto &[name, n] : now) EXPECT_EQ(n, start[name]) << name;
}

// ---- stack_echo -----------------------------------------------------------------------------------------------

class StackEchoTcp : public ::testing::Test {
 protected:
  static constexpr uint16_t kEcho = 7, kSink = 9;
  static NetFixture *net;
  static Process *echo;
  static std::string setup_error;

  static void SetUpTestSuite() {
    net = new NetFixture(NetOptions{.plain = true});
    if (!net->ok()) {
      setup_error = net->error();
      return;
    }
    echo = new Process(net->start(Role::dut,
                                  {STACK_ECHO_PATH, "--tcp-echo", std::to_string(kEcho), "--tcp-sink",
                                   std::to_string(kSink)},
                                  {std::string("UNET_IF=") + net->dut_ifname()}, "stack_echo"));
    if (!echo->started()) {
      setup_error = "stack_echo did not start: " + echo->what();
      return;
    }
    if (!wait_until([] { return echo->out().find("ready\n") != std::string::npos || !echo->running(); }, 20s) ||
        echo->out() != "ready\n")
      setup_error = "stack_echo not ready: " + echo->out() + echo->err();
  }
  static void TearDownTestSuite() {
    delete echo;
    echo = nullptr;
    delete net;
    net = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(setup_error.empty()) << setup_error; }

  // The sink's report number k (from 0), once printed.
  static std::string sink_report(size_t k) {
    std::vector<std::string> lines;
    wait_until(
        [&] {
          lines.clear();
          std::string out = echo->out();
          for (size_t at = out.find("tcp-sink "); at != std::string::npos; at = out.find("tcp-sink ", at + 1)) {
            size_t end = out.find('\n', at);
            if (end != std::string::npos) lines.push_back(out.substr(at, end - at));
          }
          return lines.size() > k;
        },
        30s);
    return lines.size() > k ? lines[k] : std::string("no report");
  }
};

NetFixture *StackEchoTcp::net = nullptr;
Process *StackEchoTcp::echo = nullptr;
std::string StackEchoTcp::setup_error;

TEST_F(StackEchoTcp, EchoesEveryByteAndTheSinkReportsCountAndDigest) {
  for (size_t n : {size_t{1}, size_t{1448}, size_t{1449}, size_t{65536}, size_t{1} << 20}) {
    SCOPED_TRACE(std::to_string(n) + " bytes");
    Peer p(*net);
    ASSERT_EQ(p.connect(net->dut_ip(), kEcho), 0);
    Bytes data = pattern(n, static_cast<uint8_t>(n));
    // Sent from a thread of its own: the echo comes back while it goes.
    bool sent = false;
    std::thread sender([&] { sent = p.send_all(data); });
    EXPECT_TRUE(p.recv_n(n) == data);
    sender.join();
    EXPECT_TRUE(sent);
    ASSERT_EQ(shutdown(p.fd(), SHUT_WR), 0);
    EXPECT_TRUE(p.at_end()) << "the echo closes after the peer";
  }
  size_t reports = 0;
  for (size_t n : {size_t{0}, size_t{1}, size_t{100000}, size_t{3} << 20}) {
    SCOPED_TRACE(std::to_string(n) + " bytes into the sink");
    Peer p(*net);
    ASSERT_EQ(p.connect(net->dut_ip(), kSink), 0);
    Bytes data = pattern(n, 5);
    ASSERT_TRUE(p.send_all(data));
    ASSERT_EQ(shutdown(p.fd(), SHUT_WR), 0);
    Sha256 sum;
    sum.update(data.data(), data.size());
    EXPECT_EQ(sink_report(reports++),
              "tcp-sink " + std::to_string(kSink) + ": " + std::to_string(n) + " bytes sha256 " + sum.hex());
    EXPECT_TRUE(p.at_end());
  }
}

// A gibibyte to the echo while its echo comes back: both directions of
// one connection at full speed at once, checked by SHA-256 at the peer.
TEST_F(StackEchoTcp, AGibibyteBothWaysAtOnce) {
  const uint64_t kTotal = uint64_t{1} << 30;
  Peer p(*net, 30);
  ASSERT_EQ(p.connect(net->dut_ip(), kEcho), 0);
  Sha256 sent_sum, got_sum;
  std::atomic<bool> send_ok{true};
  auto t0 = std::chrono::steady_clock::now();
  std::thread sender([&] {
    std::vector<uint8_t> buf(1 << 16);
    for (uint64_t off = 0; off < kTotal && send_ok; off += buf.size()) {
      fill(buf.data(), buf.size(), off, 9);
      sent_sum.update(buf.data(), buf.size());
      for (size_t done = 0; done < buf.size();) {
        ssize_t n = ::send(p.fd(), buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
          send_ok = false;
          return;
        }
        done += static_cast<size_t>(n);
      }
    }
    shutdown(p.fd(), SHUT_WR);
  });
  uint64_t got = 0;
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    ssize_t n = ::recv(p.fd(), buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got_sum.update(buf.data(), static_cast<size_t>(n));
    got += static_cast<uint64_t>(n);
  }
  sender.join();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_TRUE(send_ok);
  EXPECT_EQ(got, kTotal) << "the echo ended early";
  EXPECT_EQ(got_sum.hex(), sent_sum.hex());
  std::printf("a gibibyte each way in %.1f s (%.0f MB/s each way)\n", s, kTotal / s / 1e6);
}

TEST_F(StackEchoTcp, StopsOnSigtermWithConnectionsOpen) {
  Peer idle(*net), busy(*net);
  ASSERT_EQ(idle.connect(net->dut_ip(), kEcho), 0);
  ASSERT_EQ(busy.connect(net->dut_ip(), kSink), 0);
  ASSERT_TRUE(busy.send_all(pattern(10000, 6)));
  Bytes one = pattern(1, 7);
  ASSERT_TRUE(idle.send_all(one));
  ASSERT_EQ(idle.recv_n(1), one) << "both served before the stop";
  ASSERT_TRUE(echo->signal(SIGTERM));
  Outcome o = echo->wait(20s);
  EXPECT_TRUE(o.ok()) << o.message << "\n" << echo->err();
  EXPECT_EQ(echo->err(), "");
}

}  // namespace
}  // namespace tcptest
