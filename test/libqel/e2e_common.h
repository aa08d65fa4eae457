// e2e_common.h - the datagram library against a Linux host over the
// software adapter: the network, the adapter daemon, and small helpers for
// both ends.
//
// The library runs in a child process that joined the dut namespace (so the
// kernel's routes, ARP table and /proc/net it reads are dut's); the test
// process plays the peer through sockets made inside the peer namespace.
// Child and test talk through a pipe made before the fork.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "netfixture.h"
#include "qel.h"
#include "softadapter.h"

namespace qeltest {

using qel::testnet::Millis;
using qel::testnet::NetFixture;
using qel::testnet::Role;

// A failed check in a child: says where and ends the child with status 1.
#define CHILD_CHECK(cond)                                                  \
  do {                                                                     \
    if (!(cond)) {                                                         \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__,    \
              #cond);                                                      \
      return 1;                                                            \
    }                                                                      \
  } while (0)
#define CHILD_RC(expr, want)                                               \
  do {                                                                     \
    int rc_ = (expr);                                                      \
    if (rc_ != (want)) {                                                   \
      fprintf(stderr, "%s:%d: %s returned %d (%s), expected %d\n",         \
              __FILE__, __LINE__, #expr, rc_, strerror(rc_ < 0 ? -rc_ : rc_), \
              (want));                                                     \
      return 1;                                                            \
    }                                                                      \
  } while (0)

inline uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// Counters of /proc/net/snmp ("Udp" "InDatagrams", ...) of the calling
// thread's network namespace.
inline std::map<std::string, int64_t> snmp(const std::string &proto) {
  std::map<std::string, int64_t> out;
  std::ifstream in("/proc/thread-self/net/snmp");
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind(proto + ":", 0) != 0)
      continue;
    std::istringstream a(names.substr(proto.size() + 1)),
        b(values.substr(proto.size() + 1));
    std::string n;
    int64_t v;
    while (a >> n && b >> v)
      out[n] = v;
  }
  return out;
}

// A pipe between the test and its dut child.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() {
    if (pipe2(fd, O_CLOEXEC) != 0)
      fd[0] = fd[1] = -1;
  }
  ~Pipe() {
    for (int f : fd)
      if (f >= 0)
        close(f);
  }
  bool put(const void *p, size_t n) { return write(fd[1], p, n) == ssize_t(n); }
  // Reads exactly n bytes within `ms`.
  bool get(void *p, size_t n, int ms = 10000) {
    size_t got = 0;
    while (got < n) {
      pollfd pfd = {fd[0], POLLIN, 0};
      if (poll(&pfd, 1, ms) <= 0)
        return false;
      ssize_t r = read(fd[0], static_cast<char *>(p) + got, n - got);
      if (r <= 0)
        return false;
      got += size_t(r);
    }
    return true;
  }
};

// Waits for a datagram on a peer socket within `ms`; -1 on time-out.
inline ssize_t recv_within(int s, void *buf, size_t len, int ms,
                           sockaddr_in *from = nullptr) {
  pollfd pfd = {s, POLLIN, 0};
  if (poll(&pfd, 1, ms) <= 0)
    return -1;
  socklen_t fl = sizeof(sockaddr_in);
  return recvfrom(s, buf, len, 0, reinterpret_cast<sockaddr *>(from),
                  from ? &fl : nullptr);
}

// Reference Internet checksum over bytes in network order.
inline uint16_t inet_csum(const uint8_t *p, size_t n, uint32_t s = 0) {
  for (size_t i = 0; i + 1 < n; i += 2)
    s += (uint32_t(p[i]) << 8) | p[i + 1];
  if (n & 1)
    s += uint32_t(p[n - 1]) << 8;
  while (s >> 16)
    s = (s & 0xffff) + (s >> 16);
  return uint16_t(s);
}

// True when the UDP checksum of an IPv4/UDP packet (no options) verifies.
inline bool udp_csum_ok(const uint8_t *ip, size_t n) {
  if (n < 28)
    return false;
  size_t ulen = size_t(ip[24] << 8 | ip[25]);
  if (ulen < 8 || 20 + ulen > n)
    return false;
  uint32_t s = 0;
  for (int i = 12; i < 20; i += 2)
    s += uint32_t(ip[i] << 8 | ip[i + 1]);
  s += 17 + uint32_t(ulen);
  return inet_csum(ip + 20, ulen, s) == 0xffff;
}

// The network with the software adapter running for it.
class AdapterNet {
 public:
  explicit AdapterNet(int boards = 1, std::vector<std::string> daemon_args = {});
  ~AdapterNet();
  bool ok() const { return error_.empty(); }
  const std::string &error() const { return error_; }
  NetFixture &net() { return *net_; }
  // Environment a dut program needs to reach the adapter.
  std::vector<std::string> dut_env() const;
  // Applies dut_env() to the calling (child) process.
  void apply_env() const;
  std::string dev_dir() const { return dev_dir_; }
  qel::testnet::SoftAdapter &adapter() { return *sa_; }

 private:
  std::unique_ptr<NetFixture> net_;
  std::unique_ptr<qel::testnet::SoftAdapter> sa_;
  std::string dev_dir_;
  std::string error_;
};

// A UDP socket in the peer namespace on `port` of every address, with a
// receive buffer of `rcvbuf` bytes if not 0. -1 on failure.
inline int peer_udp_socket(NetFixture &net, uint16_t port, int rcvbuf = 0) {
  auto fd = net.in_thread(Role::peer, [&] {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (rcvbuf)
      setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      close(s);
      return -1;
    }
    return s;
  });
  return fd ? *fd : -1;
}

// In a dut child: an endpoint on `ip` (network order) and a channel bound to
// `port` on it. 0 or the first errno.
inline int open_bound(uint32_t ip, qel_device_t *d, qel_channel_t *ch,
                      uint16_t port, unsigned flags = 0) {
  in_addr a{ip};
  int rc = qel_open(&a, flags, d);
  return rc != 0 ? rc : qel_bind(*d, 0, port, nullptr, ch);
}

// The peer's echo server: sends every datagram to `port` back to its sender
// until stopped.
class PeerEcho {
 public:
  // `realtime`: the echo thread runs at real-time priority, for a peer that
  // stands for another machine whose processors the local clients do not
  // share.
  PeerEcho(NetFixture &net, uint16_t port, bool realtime = false)
      : fd_(peer_udp_socket(net, port)) {
    thread_ = std::thread([this, realtime] {
      if (realtime) {
        sched_param sp{};
        sp.sched_priority = 1;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
      }
      char buf[2048];
      while (!stop_) {
        sockaddr_in from{};
        ssize_t n = recv_within(fd_, buf, sizeof buf, 100, &from);
        if (n >= 0)
          sendto(fd_, buf, size_t(n), 0, reinterpret_cast<sockaddr *>(&from),
                 sizeof from);
      }
    });
  }
  ~PeerEcho() { stop(); }
  PeerEcho(const PeerEcho &) = delete;
  PeerEcho &operator=(const PeerEcho &) = delete;
  void stop() {
    if (!thread_.joinable())
      return;
    stop_ = true;
    thread_.join();
    close(fd_);
  }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace qeltest
