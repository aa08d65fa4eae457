// Helpers of the channel tests: libqeltcp in a child in dut over the
// software adapter, the Linux peer's kernel sockets, and streams through
// the channel calls.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "netfixture.h"
#include "qel_ext.h"
#include "sin_of.h"
#include "softadapter.h"

namespace tcpchan {

using namespace qel::testnet;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

inline Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 7 + (i >> 12) + seed);
  return b;
}

// Counters of /proc/net/snmp ("Tcp" "InSegs", ...) of the calling thread's
// namespace.
inline std::map<std::string, int64_t> snmp(const std::string &proto) {
  std::map<std::string, int64_t> out;
  std::ifstream in("/proc/thread-self/net/snmp");
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind(proto + ":", 0) != 0) continue;
    std::istringstream a(names.substr(proto.size() + 1)), b(values.substr(proto.size() + 1));
    std::string n;
    int64_t v;
    while (a >> n && b >> v) out[n] = v;
  }
  return out;
}

// The dut kernel's TCP counters that move with any segment or connection.
inline std::map<std::string, int64_t> kernel_tcp_activity() {
  auto all = snmp("Tcp");
  return {{"ActiveOpens", all["ActiveOpens"]},
          {"PassiveOpens", all["PassiveOpens"]},
          {"InSegs", all["InSegs"]},
          {"OutSegs", all["OutSegs"]}};
}

// Runs body in a child in dut with libqeltcp initialised and an endpoint
// (with locks) opened on the adapter's address; the child's failures fail
// the test.
inline void in_dut(NetFixture &net, const std::function<void(qel_device_t)> &body,
                   Millis timeout = Millis(180000), const char *what = "libqeltcp in dut") {
  Outcome o = net.run_in(
      Role::dut,
      [&] {
        setenv("HSTK_AGENT_CONNECT", "0", 1);  // no teardown agent in these namespaces
        unsetenv("UNET_IF");
        [&] {
          ASSERT_EQ(qel_init(QEL_API_VERSION), 0);
          in_addr a{};
          inet_pton(AF_INET, net.dut_ip(), &a);
          qel_device_t dev = nullptr;
          ASSERT_EQ(qel_open(&a, QEL_OPEN_THREAD_SAFE, &dev), 0);
          body(dev);
          EXPECT_EQ(qel_close(dev), 0);
        }();
        fflush(stdout);
        return ::testing::Test::HasFailure() ? 1 : 0;
      },
      timeout, what);
  EXPECT_TRUE(o.ok()) << o.message;
}

// A kernel socket of the peer with time-outs, so that no test hangs.
class PeerSock {
 public:
  PeerSock(NetFixture &net, int type) : fd_(net.socket_in(Role::peer, AF_INET, type | SOCK_CLOEXEC, 0)) {
    timeouts();
  }
  explicit PeerSock(int fd) : fd_(fd) { timeouts(); }
  ~PeerSock() { close_now(); }
  PeerSock(const PeerSock &) = delete;
  PeerSock &operator=(const PeerSock &) = delete;
  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

  int bind_to(const char *ip, uint16_t port) {
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in s = sin_of(ip, port);
    return bind(fd_, reinterpret_cast<sockaddr *>(&s), sizeof s) == 0 ? 0 : errno;
  }
  int listen_on(const char *ip, uint16_t port) {
    int rc = bind_to(ip, port);
    return rc ? rc : (::listen(fd_, 64) == 0 ? 0 : errno);
  }
  int connect_to(const char *ip, uint16_t port) {
    sockaddr_in s = sin_of(ip, port);
    return ::connect(fd_, reinterpret_cast<sockaddr *>(&s), sizeof s) == 0 ? 0 : errno;
  }
  int accept_one() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
  bool send_all(const Bytes &b) {
    size_t off = 0;
    while (off < b.size()) {
      ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // Exactly n bytes, fewer when the stream ends or the time-out passes.
  Bytes recv_n(size_t n) {
    Bytes b(n);
    size_t off = 0;
    while (off < n) {
      ssize_t k = ::recv(fd_, b.data() + off, n - off, 0);
      if (k <= 0) break;
      off += static_cast<size_t>(k);
    }
    b.resize(off);
    return b;
  }
  int sendto_(const Bytes &b, const char *ip, uint16_t port) {
    sockaddr_in s = sin_of(ip, port);
    return ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&s), sizeof s) ==
                   static_cast<ssize_t>(b.size())
               ? 0
               : errno;
  }
  // Ends the connection with a reset instead of a FIN.
  void reset() {
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close_now();
  }
  void close_now() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  void timeouts() {
    if (fd_ < 0) return;
    timeval tv{20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  int fd_ = -1;
};

// Exactly n bytes from a stack channel (fewer at the end of the stream or
// on an error).
inline Bytes ext_recv_n(qel_channel_t ch, size_t n) {
  Bytes b(n);
  size_t off = 0;
  while (off < n) {
    qel_recv_info info{};
    if (qel_ext_recv(ch, QEL_RECV_DEFAULT, b.data() + off, n - off, &info) != 0 || info.msg_len == 0) break;
    off += info.msg_len;
  }
  b.resize(off);
  return b;
}

inline sockaddr_in peer_addr(NetFixture &net, uint16_t port) { return sin_of(net.peer_ip(), port); }

}  // namespace tcpchan
