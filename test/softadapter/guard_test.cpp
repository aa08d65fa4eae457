// The software adapter against clients that misbehave or overreach: it runs
// out of descriptors and recovers, closes every descriptor a message brings,
// keeps other users' kernel ports and the board's whole traffic out of
// reach, and drops from the wire what an adapter would (frames longer than
// the MTU allows, bad checksums).

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "client.h"
#include "kop_io.h"
#include "softadapter.h"

using namespace qel::testnet;
using satest::Client;
using satest::raw_connect;
using satest::RxMsg;

namespace {

const uint8_t kBoardMac[6] = {0x02, 0x51, 0x53, 0x00, 0x00, 0x01};
constexpr uid_t kNobody = 65534;

struct Net {
  NetFixture net;
  SoftAdapter sa;
  explicit Net(AdapterOptions o = {}) : sa(net, std::move(o)) {}
};

// Runs fn in a forked child as user nobody (group nogroup, no capabilities),
// optionally after joining the dut namespace as root; fn's result is the
// child's exit status.
int as_nobody(NetFixture &net, bool in_dut, const std::function<int()> &fn) {
  pid_t pid = fork();
  if (pid == 0) {
    if (in_dut && !join_netns(net.ns(Role::dut)).empty()) _exit(90);
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(91);
    _exit(fn());
  }
  int st = 0;
  if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
  return WEXITSTATUS(st);
}

// A UDP or TCP socket bound in dut to DUT_IP (or the wildcard) and `port`.
int bound_socket(NetFixture &net, int type, const char *ip, uint16_t port, bool in_caller = false) {
  int fd = in_caller ? socket(AF_INET, type, 0) : net.socket_in(Role::dut, AF_INET, type, 0);
  if (fd < 0) return -1;
  struct sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (ip != nullptr) inet_pton(AF_INET, ip, &sa.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  if (type == SOCK_STREAM && listen(fd, 4) != 0) return -1;
  return fd;
}

}  // namespace

// Out of descriptors, the daemon refuses the extra client and goes on: the
// clients it holds are still served, and once they leave a new one is
// served too; SIGTERM still stops it.
TEST(SoftAdapterGuard, RecoversFromDescriptorExhaustion) {
  Net n;
  ASSERT_TRUE(n.sa.ok()) << n.sa.error();
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 4; i++) {
    held.push_back(std::make_unique<Client>());
    ASSERT_EQ(held.back()->start(), 0);
  }
  // No descriptor number left for the next connection (the limit is the
  // lowest free number): accept itself fails.
  pid_t pid = n.sa.process().pid();
  std::set<int> used;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (auto &e : std::filesystem::directory_iterator(dir))
    used.insert(std::stoi(e.path().filename().string()));
  rlim_t lowest_free = 0;
  while (used.count(static_cast<int>(lowest_free))) lowest_free++;
  struct rlimit lim = {lowest_free, lowest_free};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &lim, nullptr), 0);
  for (int i = 0; i < 3; i++) {
    Client c;
    EXPECT_NE(c.open(), 0) << "connection " << i << " accepted without a descriptor";
  }
  held.clear();
  bool served = wait_until(
      [&] {
        Client c;
        return c.start() == 0;
      },
      Millis(10000));
  EXPECT_TRUE(served) << "nobody served after the clients left";
  Outcome o = n.sa.stop();
  EXPECT_TRUE(o.ok()) << o.message;
}

// Descriptors that come with an empty message (or with garbage) are closed:
// the pipe whose write ends were passed sees its end.
TEST(SoftAdapterGuard, ClosesDescriptorsOfEmptyMessages) {
  Net n;
  ASSERT_TRUE(n.sa.ok()) << n.sa.error();
  int fd = raw_connect(n.sa.node(0));
  ASSERT_GE(fd, 0);
  for (size_t payload : {size_t{0}, size_t{3}}) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    int fds[8];
    for (int &x : fds) x = p[1];
    char junk[3] = {1, 2, 3};
    ASSERT_EQ(satest::send_with_fds(fd, junk, payload, fds, 8), static_cast<ssize_t>(payload));
    close(p[1]);
    struct pollfd pf = {p[0], POLLIN, 0};
    ASSERT_EQ(poll(&pf, 1, 10000), 1) << payload << "-byte message: descriptors kept";
    EXPECT_TRUE(pf.revents & POLLHUP);
    close(p[0]);
  }
  // The connection survived its garbage.
  struct pollfd pf = {fd, POLLIN, 0};
  EXPECT_EQ(poll(&pf, 1, 0), 0);
  close(fd);
  Client c;
  quor_get_version_t v{};
  EXPECT_EQ(c.open() == 0 ? c.ioctl(QUOR_GET_VERSION, &v, sizeof v) : -1, 0);
}

// A port filter on a port another user's kernel socket holds (on the
// address or the wildcard, UDP or TCP) is refused; the user's own sockets,
// ports nobody holds (the stack's) and the keyframe filter are not. The
// whole board's raw copy needs CAP_NET_RAW; all-multicast does not.
TEST(SoftAdapterGuard, OtherUsersPortsAndRawModeStayOutOfReach) {
  Net n({.args = {"--group", "nogroup"}});
  ASSERT_TRUE(n.sa.ok()) << n.sa.error();
  const char *dut = n.net.dut_ip();
  int udp_addr = bound_socket(n.net, SOCK_DGRAM, dut, 9400);
  int udp_any = bound_socket(n.net, SOCK_DGRAM, nullptr, 9401);
  int tcp_listen = bound_socket(n.net, SOCK_STREAM, dut, 9402);
  ASSERT_TRUE(udp_addr >= 0 && udp_any >= 0 && tcp_listen >= 0);
  uint32_t ip = satest::ip_of(dut);
  int rc = as_nobody(n.net, true, [&] {
    // nobody's own socket on 9403.
    if (bound_socket(n.net, SOCK_DGRAM, nullptr, 9403, true) < 0) return 10;
    Client c;
    if (c.start() != 0) return 11;
    struct Case {
      uint32_t ip;
      uint16_t port;
      uint8_t kind;
      int want;
    };
    const Case cases[] = {
        {ip, 9400, QUOR_RX_FILTER_UDP, EADDRINUSE},   // root's, on the address
        {ip, 9401, QUOR_RX_FILTER_UDP, EADDRINUSE},   // root's, on the wildcard
        {0, 9400, QUOR_RX_FILTER_UDP, EADDRINUSE},    // a filter for any address
        {0xffffffff, 9401, QUOR_RX_FILTER_UDP, EADDRINUSE},
        {ip, 9402, QUOR_RX_FILTER_TCP, EADDRINUSE},   // root's listener
        {ip, 9402, QUOR_RX_FILTER_UDP, 0},            // another protocol
        {ip, 9403, QUOR_RX_FILTER_UDP, 0},            // nobody's own
        {ip, 9404, QUOR_RX_FILTER_UDP, 0},            // held by no kernel socket
        {ip, 9404, QUOR_RX_FILTER_TCP, 0},
        {ip, 0, QUOR_RX_FILTER_PROTO253, 0},          // keyframes
    };
    int i = 0;
    for (const Case &k : cases) {
      if (c.add_filter(k.ip, k.port, static_cast<uint16_t>(20 + i), k.kind) != k.want) return 20 + i;
      i++;
    }
    uint32_t mode = 2;
    if (c.ioctl(QUOR_SET_FILTER_MODE, &mode, 4) != EPERM) return 40;
    quor_qel_params p{};
    if (c.ioctl(QUOR_GET_QEL_PARAMS, &p, sizeof p) != 0) return 41;
    p.recvq_filter_mode = 2;
    if (c.ioctl(QUOR_SET_QEL_PARAMS, &p, sizeof p) != EPERM) return 42;
    mode = 1;
    if (c.ioctl(QUOR_SET_FILTER_MODE, &mode, 4) != 0) return 43;
    return 0;
  });
  EXPECT_EQ(rc, 0) << "case failed (exit status = case code)";
  // Root keeps raw mode; its own ports are its own.
  Client r;
  ASSERT_EQ(r.start(), 0);
  EXPECT_EQ(r.add_filter(ip, 9400, 1), 0);
  uint32_t mode = 2;
  EXPECT_EQ(r.ioctl(QUOR_SET_FILTER_MODE, &mode, 4), 0);
  close(udp_addr);
  close(udp_any);
  close(tcp_listen);
}

// Frames from the wire: an untagged frame longer than MTU + 14 (the peer's
// link allows it, the board's MTU does not) and frames with a wrong IPv4
// header or UDP checksum are dropped and counted; their good twins arrive.
TEST(SoftAdapterGuard, WireFramesCheckedAsAnAdapterWould) {
  Net n;
  ASSERT_TRUE(n.sa.ok()) << n.sa.error();
  for (auto [role, ifname] : {std::pair{Role::peer, n.net.peer_ifname()},
                              std::pair{Role::wire, "wire0"}}) {
    Outcome o = n.net.run(role, {"ip", "link", "set", ifname, "mtu", "1600"}, Millis(10000));
    ASSERT_TRUE(o.ok()) << o.message;
  }
  Client c;
  ASSERT_EQ(c.start(), 0);
  uint32_t dut = satest::ip_of(n.net.dut_ip()), peer = satest::ip_of(n.net.peer_ip());
  ASSERT_EQ(c.add_filter(dut, 9500, 7), 0);
  int raw = n.net.socket_in(Role::peer, AF_PACKET, SOCK_RAW, 0);
  ASSERT_GE(raw, 0);
  struct sockaddr_ll ll{};
  ll.sll_family = AF_PACKET;
  ll.sll_ifindex = static_cast<int>(
      *n.net.in_thread(Role::peer, [&] { return if_nametoindex(n.net.peer_ifname()); }));
  ll.sll_halen = 6;
  memcpy(ll.sll_addr, kBoardMac, 6);
  auto frame = [&](size_t payload, uint8_t marker) {
    std::vector<uint8_t> p(payload, marker);
    auto f = satest::udp_frame(kBoardMac, n.net.peer_mac().data(), peer, dut, 1, 9500, p);
    f[40] = f[41] = 0;  // no UDP checksum
    return f;
  };
  auto send = [&](const std::vector<uint8_t> &f) {
    return sendto(raw, f.data(), f.size(), 0, reinterpret_cast<sockaddr *>(&ll), sizeof ll) ==
           static_cast<ssize_t>(f.size());
  };
  kop_soft_stats_t s0 = c.stats();
  ASSERT_TRUE(send(frame(1472, 1)));  // 1514 bytes: the MTU's own
  ASSERT_TRUE(send(frame(1473, 2)));  // 1515: too long untagged
  auto bad_ip = frame(10, 3);
  bad_ip[24] ^= 0x10;  // header checksum
  ASSERT_TRUE(send(bad_ip));
  auto bad_udp = frame(10, 4);
  bad_udp[40] = 0x12, bad_udp[41] = 0x34;  // a checksum that cannot be right
  ASSERT_TRUE(send(bad_udp));
  ASSERT_TRUE(send(frame(10, 5)));
  std::vector<RxMsg> got;
  std::string why;
  ASSERT_TRUE(wait_until(
      [&] {
        c.reader.take_batch(got, &why);
        return got.size() >= 2;
      },
      Millis(5000)))
      << why;
  kop_soft_stats_t s1 = c.stats();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].frame[42], 1);
  EXPECT_EQ(got[1].frame[42], 5);
  EXPECT_EQ(s1.wire_rx_bad - s0.wire_rx_bad, 1u);
  EXPECT_EQ(s1.wire_rx_csum_bad - s0.wire_rx_csum_bad, 2u);
  close(raw);
}
