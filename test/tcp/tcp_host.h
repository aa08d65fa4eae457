// Host-side helpers of the TCP tests against a Linux peer in namespaces:
// streams made by offset, the peer's kernel sockets, stack sockets through
// the socket-call layer, and stack_echo as a program of its own. Host
// headers only (with the socket-call layer's, which is meant for them).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bsd/kern/sockcalls.h"
#include "bsd/kern/unet_api.h"
#include "netfixture.h"
#include "sin_of.h"
#include "stack_counts.h"

namespace tcptest {

using namespace qel::testnet;
using namespace std::chrono_literals;

using Bytes = std::vector<uint8_t>;

// Starts the stack of this process in dut, on the interface of `net` (a
// plain network of the suite's): empty, or what went wrong.
inline std::string start_stack_in_dut(NetFixture &net) {
  if (!net.ok()) return net.error();
  setenv("UNET_IF", net.dut_ifname(), 1);
  std::string why;
  if (!net.in_thread(Role::dut, [] {
        unet_init();
        return 0;
      }, &why))
    return "cannot start the stack in dut: " + why;
  return {};
}

// The fixture of a suite whose stack runs in this process, in dut of a
// plain network of the suite's own: SetUpTestSuite calls start_suite()
// first, and every test begins by asserting that the start went well.
class StackInDutSuite : public ::testing::Test {
 protected:
  static inline NetFixture *net = nullptr;
  static inline std::string setup_error;

  // True when the stack runs; else setup_error says why.
  static bool start_suite() {
    net = new NetFixture(NetOptions{.plain = true});
    setup_error = start_stack_in_dut(*net);
    return setup_error.empty();
  }
  void SetUp() override { ASSERT_TRUE(setup_error.empty()) << setup_error; }
};

// A stream's bytes by offset, so that a long one is made piece by piece.
inline void fill(uint8_t *p, size_t n, uint64_t off, uint8_t seed) {
  for (size_t i = 0; i < n; i++) {
    uint64_t x = off + i;
    p[i] = static_cast<uint8_t>(x * 7 + (x >> 12) + seed);
  }
}

inline Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  fill(b.data(), n, 0, seed);
  return b;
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

// n short connections between the stack and the peer, opened and closed
// first by either side in turn, with 100 bytes each way: the stack opens to
// peer_listener (on the peer's port_up), the peer to stack_listener (on the
// stack's port_down). Stops at the first failure.
inline void short_connections(NetFixture &net, Peer &peer_listener, uint16_t port_up, StackTcp &stack_listener,
                              uint16_t port_down, int n) {
  for (int i = 0; i < n; i++) {
    bool stack_opens = i % 2, stack_closes = (i / 2) % 2;
    std::unique_ptr<StackTcp> s;
    std::unique_ptr<Peer> p;
    if (stack_opens) {
      s = std::make_unique<StackTcp>();
      ASSERT_EQ(s->connect(net.peer_ip(), port_up), 0) << "connection " << i;
      p = std::make_unique<Peer>(accept4(peer_listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    } else {
      p = std::make_unique<Peer>(net);
      ASSERT_EQ(p->connect(net.dut_ip(), port_down), 0) << "connection " << i;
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
}

// Both ways at once, more than the buffers hold: the peer sends `up` from a
// thread of its own while this one sends `down` and then reads; each side
// must get the other's bytes whole.
inline void expect_exchange_both_ways(StackTcp &stack, Peer &peer, const Bytes &up, const Bytes &down) {
  bool peer_sent = false;
  Bytes at_peer;
  std::thread peer_side([&] {
    std::thread reader([&] { at_peer = peer.recv_n(down.size()); });
    peer_sent = peer.send_all(up);
    reader.join();
  });
  EXPECT_TRUE(stack.send_all(down));
  Bytes at_stack = stack.recv_n(up.size());
  peer_side.join();
  EXPECT_TRUE(peer_sent);
  EXPECT_TRUE(at_stack == up) << at_stack.size() << " of " << up.size() << " bytes at the stack";
  EXPECT_TRUE(at_peer == down) << at_peer.size() << " of " << down.size() << " bytes at the peer";
}

// Every zone's and malloc type's items back where `before` counted them
// (given time for deferred releases).
inline void expect_allocations_back(const std::vector<std::pair<std::string, int64_t>> &before) {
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

// stack_echo serving TCP echo on kEchoPort and a TCP sink on kSinkPort in
// the dut namespace, with env added to its environment (UNET_IF for the
// test interface, nothing for the adapters).
constexpr uint16_t kEchoPort = 7, kSinkPort = 9;

inline Process start_echo(NetFixture &net, std::vector<std::string> env, std::string *error) {
  env.push_back("HSTK_AGENT_CONNECT=0");  // no agent: TCP's blocks stay private, silently
  Process echo = net.start(Role::dut,
                           {STACK_ECHO_PATH, "--tcp-echo", std::to_string(kEchoPort), "--tcp-sink",
                            std::to_string(kSinkPort)},
                           env, "stack_echo");
  if (!echo.started()) {
    *error = "stack_echo did not start: " + echo.what();
  } else if (!wait_until([&] { return echo.out().find("ready\n") != std::string::npos || !echo.running(); },
                         30s) ||
             echo.out() != "ready\n") {
    *error = "stack_echo not ready: " + echo.out() + echo.err();
  }
  return echo;
}

// The sink's report number k (from 0), once printed.
inline std::string sink_report(Process &echo, size_t k) {
  std::vector<std::string> lines;
  wait_until(
      [&] {
        lines.clear();
        std::string out = echo.out();
        for (size_t at = out.find("tcp-sink "); at != std::string::npos; at = out.find("tcp-sink ", at + 1)) {
          size_t end = out.find('\n', at);
          if (end != std::string::npos) lines.push_back(out.substr(at, end - at));
        }
        return lines.size() > k;
      },
      60s);
  return lines.size() > k ? lines[k] : std::string("no report");
}

}  // namespace tcptest
