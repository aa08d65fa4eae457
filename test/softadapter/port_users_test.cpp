// Who holds a port in the kernel, asked one port at a time and in batches:
// the port filter's check of other users' sockets. Sockets of every kind
// that takes IPv4 traffic (and two that take none) in a namespace of the
// test's own; each batch's answers must equal the single questions', across
// the batch's split into several dumps and with both protocols mixed.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "guard.h"
#include "netfixture.h"

using namespace qel::testnet;
using softadapter::kernel_port_users;
using softadapter::kernel_port_users_many;
using softadapter::kHeldByOther;
using softadapter::kHeldByUser;
using softadapter::PortQuery;

namespace {

constexpr uint32_t kLo = 0x7f000001;

struct Sock {
  int family, type;
  const char *addr;  // nullptr: the wildcard
  uint16_t port;
  bool v6only = false;
};

int open_sock(NetFixture &net, const Sock &s) {
  int fd = net.socket_in(Role::dut, s.family, s.type, 0);
  if (fd < 0) return -1;
  int one = 1;
  if (s.v6only) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (s.family == AF_INET) {
    auto *a = reinterpret_cast<sockaddr_in *>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(s.port);
    if (s.addr != nullptr) inet_pton(AF_INET, s.addr, &a->sin_addr);
    len = sizeof *a;
  } else {
    auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(s.port);
    if (s.addr != nullptr) inet_pton(AF_INET6, s.addr, &a->sin6_addr);
    len = sizeof *a;
  }
  if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 || (s.type == SOCK_STREAM && listen(fd, 4) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TEST(KernelPortUsers, BatchesAnswerAsSingleQuestions) {
  NetFixture net;
  ASSERT_TRUE(net.ok()) << net.error();
  const Sock socks[] = {
      {AF_INET, SOCK_STREAM, "127.0.0.1", 9500},          // listener on an address
      {AF_INET, SOCK_DGRAM, nullptr, 9501},               // UDP on the wildcard
      {AF_INET6, SOCK_STREAM, nullptr, 9502},             // dual-stack listener
      {AF_INET6, SOCK_STREAM, nullptr, 9503, true},       // IPv6 only: takes no IPv4
      {AF_INET6, SOCK_DGRAM, "::ffff:127.0.0.1", 9504},   // v4-mapped UDP
      {AF_INET6, SOCK_DGRAM, nullptr, 9505, true},        // UDP, IPv6 only
      {AF_INET, SOCK_STREAM, "127.0.0.1", 9506},          // the listener of the pair below
  };
  std::vector<int> fds;
  for (const Sock &s : socks) {
    fds.push_back(open_sock(net, s));
    ASSERT_GE(fds.back(), 0) << "socket on " << s.port;
  }
  // An established pair, client on 9507; the listener closes, the accepted
  // end stays on 9506.
  int c = open_sock(net, {AF_INET, SOCK_DGRAM, nullptr, 0});
  close(c);
  c = net.socket_in(Role::dut, AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{AF_INET, htons(9507), {htonl(INADDR_ANY)}, {}};
  sockaddr_in to{AF_INET, htons(9506), {htonl(kLo)}, {}};
  ASSERT_EQ(bind(c, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&to), sizeof to), 0) << "lo in the namespace";
  int acc = accept(fds.back(), nullptr, nullptr);
  ASSERT_GE(acc, 0);
  close(fds.back());
  fds.back() = acc;
  fds.push_back(c);

  int diag = net.socket_in(Role::dut, AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  ASSERT_GE(diag, 0);
  uint32_t seq = 0;
  struct Want {
    uint8_t proto;
    uint32_t ip;
    uint16_t port;
    bool held;
  };
  const Want wants[] = {
      {6, kLo, 9500, true},        {6, 0, 9500, true},     {6, kLo + 1, 9500, false}, {17, kLo, 9500, false},
      {17, kLo, 9501, true},       {17, 0x0a000001, 9501, true}, {6, 0, 9501, false},
      {6, kLo, 9502, true},        {6, kLo, 9503, false},  {17, kLo, 9504, true},     {17, kLo + 1, 9504, false},
      {17, 0, 9505, false},        {6, kLo, 9506, true},   {6, kLo, 9507, true},      {6, kLo, 9508, false},
  };
  // Asked alone, as root and as another user.
  for (const Want &w : wants)
    for (uid_t uid : {0u, 65534u}) {
      int r = kernel_port_users(diag, &seq, w.proto, w.ip, w.port, uid);
      int want = w.held ? (uid == 0 ? kHeldByUser : kHeldByOther) : 0;
      EXPECT_EQ(r, want) << "proto " << int(w.proto) << " port " << w.port << " uid " << uid;
    }
  // Asked in one batch of 600, the table twice (both users) among 570
  // ports nobody holds: more ports than one dump takes, both protocols.
  std::vector<PortQuery> q;
  std::vector<int> want;
  for (int i = 0; i < 600; i++) {
    if (i % 20 == 0 && i / 20 < 30) {
      const Want &w = wants[(i / 20) % std::size(wants)];
      uid_t uid = i / 20 < 15 ? 0 : 65534;
      q.push_back({w.proto, w.ip, w.port, uid});
      want.push_back(w.held ? (uid == 0 ? kHeldByUser : kHeldByOther) : 0);
    } else {
      q.push_back({static_cast<uint8_t>(i % 2 ? 6 : 17), kLo, static_cast<uint16_t>(20000 + i), 0});
      want.push_back(0);
    }
  }
  std::vector<int> out(q.size(), -1);
  kernel_port_users_many(diag, &seq, q.data(), q.size(), out.data());
  for (size_t i = 0; i < q.size(); i++)
    EXPECT_EQ(out[i], want[i]) << "batch entry " << i << ": proto " << int(q[i].proto) << " port " << q[i].port;
  close(diag);
  for (int fd : fds) close(fd);
}
