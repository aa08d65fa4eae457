// The stack against a Linux kernel peer over the packet-socket test
// interface, on a plain veth the test builds: UDP both ways at every size
// up to 8 KiB (fragmented both ways, checked and reassembled by the peer's
// kernel), ARP both ways, ICMP echo, a multicast membership the peer's
// kernel records from the stack's IGMP report, receive timestamps, threads
// sending at once, and stack_echo as a program of its own (also on host
// interfaces of high indexes).
//
// The stack runs in this process, started on a thread that joined the
// dut namespace (its packet socket and threads stay there); the tests
// drive it through the socket-call layer. The dut kernel is kept off the
// dut's address, so whatever answers for it is the stack.

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bsd/kern/sockcalls.h"
#include "bsd/kern/unet_api.h"
#include "bsd/netstat/netstat_source.h"
#include "netfixture.h"
#include "sin_of.h"

using namespace qel::testnet;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 7 + seed);
  return b;
}

void set_timeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// A UDP socket of the stack, through the socket-call layer, receiving with
// a time-out so that no test can hang.
class StackUdp {
 public:
  explicit StackUdp(uint16_t port) {
    EXPECT_EQ(bsd_socket_create(AF_INET, SOCK_DGRAM, 0, &so_), 0);
    sockaddr_in s = sin_of("0.0.0.0", port);
    EXPECT_EQ(bsd_socket_bind(so_, reinterpret_cast<sockaddr *>(&s), sizeof s), 0);
    timeval tv{5, 0};
    EXPECT_EQ(bsd_socket_setsockopt(so_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char *>(&tv), sizeof tv), 0);
  }
  ~StackUdp() { bsd_socket_close(so_); }
  void *so() const { return so_; }

  ssize_t sendto(const Bytes &data, const char *addr, uint16_t port) {
    sockaddr_in to = sin_of(addr, port);
    sockaddr_storage ss;
    int len = 0;
    EXPECT_EQ(convert_from_sockaddr_os(&ss, &len, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    return bsd_socket_sendto(so_, reinterpret_cast<char *>(const_cast<uint8_t *>(data.data())), data.size(), 0,
                             reinterpret_cast<sockaddr *>(&ss), len);
  }
  // One datagram (empty with *error set when none came).
  Bytes recv(sockaddr_in *from = nullptr, ssize_t *error = nullptr) {
    Bytes b(65536);
    sockaddr_in f{};
    int flen = sizeof f;
    ssize_t n = bsd_udp_socket_recvfrom(so_, reinterpret_cast<char *>(b.data()), b.size(), 0,
                                        reinterpret_cast<sockaddr *>(&f), &flen);
    if (error) *error = n < 0 ? n : 0;
    b.resize(n < 0 ? 0 : static_cast<size_t>(n));
    if (from) *from = f;
    return b;
  }

 private:
  void *so_ = nullptr;
};

// A kernel UDP socket in a namespace of the fixture.
class KernelUdp {
 public:
  KernelUdp(NetFixture &net, Role where, const char *addr, uint16_t port) {
    fd_ = net.socket_in(where, AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0);
    sockaddr_in s = sin_of(addr, port);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&s), sizeof s), 0) << strerror(errno);
    set_timeout(fd_, 5);
  }
  ~KernelUdp() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }
  ssize_t sendto(const Bytes &data, const char *addr, uint16_t port) {
    sockaddr_in to = sin_of(addr, port);
    return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
  }
  Bytes recv(sockaddr_in *from = nullptr) {
    Bytes b(65536);
    socklen_t flen = sizeof(sockaddr_in);
    sockaddr_in f{};
    ssize_t n = recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&f), &flen);
    b.resize(n < 0 ? 0 : static_cast<size_t>(n));
    if (from) *from = f;
    return b;
  }

 private:
  int fd_ = -1;
};

// Counters of a namespace's kernel (/proc/net/snmp), "Udp.InCsumErrors".
std::map<std::string, long> snmp(NetFixture &net, Role where) {
  auto text = net.in_thread(where, [] {
    std::ifstream f("/proc/thread-self/net/snmp");
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  });
  std::map<std::string, long> out;
  if (!text) return out;
  std::istringstream in(*text);
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    std::istringstream n(names), v(values);
    std::string proto, name, dummy;
    n >> proto;
    v >> dummy;
    proto.pop_back();  // the colon
    long value;
    while (n >> name && v >> value) out[proto + "." + name] = value;
  }
  return out;
}

// Runs a program in a namespace; its standard output, or nullopt when it
// failed (the reason in *why).
std::optional<std::string> run_out(NetFixture &net, Role where, const std::vector<std::string> &argv,
                                   std::string *why = nullptr) {
  Process p = net.start(where, argv);
  Outcome o = p.wait(20s);
  if (!o.ok()) {
    if (o.kind == Outcome::Kind::timed_out) p.stop(Millis(0));
    if (why) *why = o.message + ": " + p.err();
    return std::nullopt;
  }
  return p.out();
}

// Dropped frames of interfaces in a namespace, received and sent, summed
// (/proc/net/dev); -1 when an interface is not listed.
long link_drops(NetFixture &net, Role where, const std::vector<std::string> &ifnames) {
  auto text = net.in_thread(where, [] {
    std::ifstream f("/proc/thread-self/net/dev");
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  });
  if (!text) return -1;
  long sum = 0;
  for (const std::string &name : ifnames) {
    size_t at = text->find(" " + name + ":");
    if (at == std::string::npos) return -1;
    std::istringstream line(text->substr(at + name.size() + 2, text->find('\n', at) - at));
    long v[12] = {};
    for (long &x : v) line >> x;
    sum += v[3] + v[11];
  }
  return sum;
}

// The stack's own count of frames sim0 did not send (its output errors,
// queue drops included); -1 without sim0.
long stack_send_errors() {
  std::vector<bsd::ns::ns_if> ifs;
  const auto &source = bsd::ns::ns_stack_source();
  if (!source.interfaces || !source.interfaces(&ifs)) return -1;
  for (const auto &i : ifs)
    if (i.name == "sim0") return static_cast<long>(i.oerrors);
  return -1;
}

std::string mac_of(NetFixture &net, Role where, const char *ifname) {
  auto mac = net.in_thread(where, [&] {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname);
    std::string out;
    if (ioctl(fd, SIOCGIFHWADDR, &ifr) == 0) {
      char text[18];
      auto *b = reinterpret_cast<unsigned char *>(ifr.ifr_hwaddr.sa_data);
      snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
      out = text;
    }
    close(fd);
    return out;
  });
  return mac ? *mac : std::string();
}

// ---- the stack in this process, on the suite's network ----

class PeerTest : public ::testing::Test {
 protected:
  static NetFixture *net;
  static std::string setup_error;

  static void SetUpTestSuite() {
    net = new NetFixture(NetOptions{.plain = true});
    if (!net->ok()) {
      setup_error = net->error();
      return;
    }
    // The peer talks through a bridge with multicast snooping, so that its
    // kernel records the memberships it hears reported.
    const std::string peer = net->ns(Role::peer);
    for (std::vector<std::string> step : std::vector<std::vector<std::string>>{
             {"link", "add", "br0", "type", "bridge", "mcast_snooping", "1", "stp_state", "0", "forward_delay", "0"},
             {"addr", "del", std::string(net->peer_ip()) + "/24", "dev", "peer0"},
             {"link", "set", "peer0", "master", "br0"},
             {"addr", "add", std::string(net->peer_ip()) + "/24", "dev", "br0"},
             {"link", "set", "br0", "up"}}) {
      step.insert(step.begin(), {"ip", "-n", peer});
      Outcome o = net->run(Role::dut, step, 10s);
      if (!o.ok()) {
        setup_error = o.message;
        return;
      }
    }
    setenv("UNET_IF", net->dut_ifname(), 1);
    setenv("HSTK_AGENT_CONNECT", "0", 1);  // no agent: TCP's blocks stay private, silently
    std::string why;
    auto started = net->in_thread(Role::dut, [] {
      unet_init();
      return 0;
    }, &why);
    if (!started) setup_error = "cannot start the stack in dut: " + why;
  }

  void SetUp() override { ASSERT_TRUE(setup_error.empty()) << setup_error; }
};

NetFixture *PeerTest::net = nullptr;
std::string PeerTest::setup_error;

TEST_F(PeerTest, UdpBothWaysAtEverySizeWithFragments) {
  StackUdp stack(7000);
  KernelUdp peer(*net, Role::peer, net->peer_ip(), 7001);
  auto before = snmp(*net, Role::peer);
  const size_t sizes[] = {0, 1, 64, 1472, 1473, 2961, 4000, 8192};
  int fragmented = 0;
  for (size_t n : sizes) {
    SCOPED_TRACE("size " + std::to_string(n));
    Bytes up = pattern(n, 1), down = pattern(n, 2);
    ASSERT_EQ(peer.sendto(up, net->dut_ip(), 7000), static_cast<ssize_t>(n));
    sockaddr_in from{};
    ssize_t error = 0;
    EXPECT_EQ(stack.recv(&from, &error), up) << "error " << error;
    EXPECT_EQ(from.sin_addr.s_addr, sin_of(net->peer_ip(), 0).sin_addr.s_addr);
    EXPECT_EQ(ntohs(from.sin_port), 7001);
    ASSERT_EQ(stack.sendto(down, net->peer_ip(), 7001), static_cast<ssize_t>(n));
    sockaddr_in pfrom{};
    EXPECT_EQ(peer.recv(&pfrom), down);
    EXPECT_EQ(pfrom.sin_addr.s_addr, sin_of(net->dut_ip(), 0).sin_addr.s_addr);
    EXPECT_EQ(ntohs(pfrom.sin_port), 7000);
    if (n > 1472) fragmented++;
  }
  // The peer's kernel checked every checksum and put the stack's
  // fragments together.
  auto after = snmp(*net, Role::peer);
  EXPECT_EQ(after["Udp.InDatagrams"] - before["Udp.InDatagrams"], static_cast<long>(std::size(sizes)));
  EXPECT_EQ(after["Udp.InCsumErrors"] - before["Udp.InCsumErrors"], 0);
  EXPECT_EQ(after["Udp.InErrors"] - before["Udp.InErrors"], 0);
  EXPECT_EQ(after["Ip.ReasmOKs"] - before["Ip.ReasmOKs"], fragmented);
  EXPECT_EQ(after["Ip.InHdrErrors"] - before["Ip.InHdrErrors"], 0);
}

TEST_F(PeerTest, ArpBothWays) {
  // The peer asks for the dut's address: only the stack can answer.
  ASSERT_TRUE(run_out(*net, Role::peer, {"ip", "neigh", "flush", "dev", "br0"}));
  StackUdp stack(7002);
  KernelUdp peer(*net, Role::peer, net->peer_ip(), 7003);
  ASSERT_EQ(peer.sendto({1}, net->dut_ip(), 7002), 1);
  EXPECT_EQ(stack.recv(), Bytes{1});
  auto neigh = run_out(*net, Role::peer, {"ip", "neigh", "show", net->dut_ip()});
  ASSERT_TRUE(neigh);
  EXPECT_NE(neigh->find("lladdr " + mac_of(*net, Role::dut, net->dut_ifname())), std::string::npos) << *neigh;

  // The stack asks for an address it has never heard of.
  const char *fresh = "198.18.0.20";
  ASSERT_TRUE(run_out(*net, Role::peer, {"ip", "addr", "add", std::string(fresh) + "/24", "dev", "br0"}));
  KernelUdp other(*net, Role::peer, fresh, 7004);
  ASSERT_EQ(stack.sendto({2}, fresh, 7004), 1);
  EXPECT_EQ(other.recv(), Bytes{2});
  ASSERT_TRUE(run_out(*net, Role::peer, {"ip", "addr", "del", std::string(fresh) + "/24", "dev", "br0"}));
}

TEST_F(PeerTest, IcmpEchoIsAnsweredAlsoFragmented) {
  std::string why;
  EXPECT_TRUE(run_out(*net, Role::peer, {"ping", "-c", "3", "-i", "0.2", "-W", "5", net->dut_ip()}, &why)) << why;
  EXPECT_TRUE(run_out(*net, Role::peer, {"ping", "-c", "1", "-s", "4000", "-W", "5", net->dut_ip()}, &why)) << why;
}

TEST_F(PeerTest, MulticastMembershipReportedAndCarried) {
  const char *group = "239.7.7.7";
  StackUdp stack(7005);
  ip_mreq m{};
  inet_pton(AF_INET, group, &m.imr_multiaddr);
  ASSERT_EQ(bsd_socket_setsockopt(stack.so(), IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<char *>(&m), sizeof m),
            0);
  // The peer's kernel heard the report: its bridge records the group on
  // the port towards the dut.
  bool recorded = wait_until(
      [&] {
        auto mdb = run_out(*net, Role::peer, {"bridge", "mdb", "show"});
        return mdb && mdb->find(group) != std::string::npos && mdb->find("port peer0") != std::string::npos;
      },
      10s);
  EXPECT_TRUE(recorded) << "no membership of " << group << " on peer0: "
                        << run_out(*net, Role::peer, {"bridge", "mdb", "show"}).value_or("?");

  // Datagrams to the group, both ways.
  KernelUdp peer(*net, Role::peer, "0.0.0.0", 7005);
  ip_mreq pm{};
  pm.imr_multiaddr = m.imr_multiaddr;
  inet_pton(AF_INET, net->peer_ip(), &pm.imr_interface);
  ASSERT_EQ(setsockopt(peer.fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &pm, sizeof pm), 0);
  int loop = 0;
  setsockopt(peer.fd(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
  setsockopt(peer.fd(), IPPROTO_IP, IP_MULTICAST_IF, &pm.imr_interface, sizeof pm.imr_interface);
  ASSERT_EQ(peer.sendto({3, 3}, group, 7005), 2);
  EXPECT_EQ(stack.recv(), (Bytes{3, 3}));
  ASSERT_EQ(stack.sendto({4, 4, 4}, group, 7005), 3);
  EXPECT_EQ(peer.recv(), (Bytes{4, 4, 4}));
  EXPECT_EQ(bsd_socket_setsockopt(stack.so(), IPPROTO_IP, IP_DROP_MEMBERSHIP, reinterpret_cast<char *>(&m), sizeof m),
            0);
}

TEST_F(PeerTest, ReceiveTimestampsInControlMessages) {
  StackUdp stack(7006);
  KernelUdp peer(*net, Role::peer, net->peer_ip(), 7007);
  for (int option : {SO_TIMESTAMPNS, SO_TIMESTAMP}) {
    SCOPED_TRACE(option == SO_TIMESTAMPNS ? "SO_TIMESTAMPNS" : "SO_TIMESTAMP");
    int on = 1;
    ASSERT_EQ(bsd_socket_setsockopt(stack.so(), SOL_SOCKET, option, reinterpret_cast<char *>(&on), sizeof on), 0);
    timespec before, after;
    clock_gettime(CLOCK_REALTIME, &before);
    ASSERT_EQ(peer.sendto({5}, net->dut_ip(), 7006), 1);
    char data[8];
    alignas(8) char ctl[64];
    bsd::os_iovec iov{data, sizeof data};
    bsd::os_msghdr msg{nullptr, 0, &iov, 1, ctl, sizeof ctl, 0};
    ASSERT_EQ(bsd_socket_recvmsg(stack.so(), &msg, 0), 1);
    clock_gettime(CLOCK_REALTIME, &after);
    ASSERT_EQ(msg.os_msg_controllen, CMSG_SPACE(16));
    auto *cm = reinterpret_cast<cmsghdr *>(ctl);
    EXPECT_EQ(cm->cmsg_level, SOL_SOCKET);
    EXPECT_EQ(cm->cmsg_type, option == SO_TIMESTAMPNS ? SCM_TIMESTAMPNS : SCM_TIMESTAMP);
    EXPECT_EQ(cm->cmsg_len, CMSG_LEN(16));
    int64_t at[2];
    std::memcpy(at, CMSG_DATA(cm), sizeof at);
    int64_t ns = at[0] * 1000000000 + (option == SO_TIMESTAMPNS ? at[1] : at[1] * 1000);
    auto to_ns = [](const timespec &t) { return t.tv_sec * int64_t{1000000000} + t.tv_nsec; };
    // Taken between the send and the read (a microsecond reading may lie
    // up to a microsecond before the send).
    EXPECT_GE(ns, to_ns(before) - 1000);
    EXPECT_LE(ns, to_ns(after));
  }
}

// A frame longer than a receive cluster is dropped whole: here a valid
// datagram padded to 3000 bytes, which a cut frame would still deliver.
TEST_F(PeerTest, OversizeFramesAreDroppedWhole) {
  for (auto [where, dev] : {std::pair{Role::dut, net->dut_ifname()}, std::pair{Role::peer, "peer0"}})
    ASSERT_TRUE(run_out(*net, where, {"ip", "link", "set", dev, "mtu", "9000"}));
  StackUdp stack(7008);
  int raw = net->socket_in(Role::peer, AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  ASSERT_GE(raw, 0);
  auto index = net->in_thread(Role::peer, [] { return if_nametoindex("peer0"); });
  ASSERT_TRUE(index && *index);
  std::string mac = mac_of(*net, Role::dut, net->dut_ifname());
  Bytes f(3000, 0);
  sscanf(mac.c_str(), "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]);
  f[6] = 0x02;  // any unicast source
  f[12] = 0x08;
  uint8_t *ip = &f[14];
  ip[0] = 0x45;
  ip[3] = 20 + 8 + 1;  // total length 29
  ip[8] = 64;
  ip[9] = IPPROTO_UDP;
  inet_pton(AF_INET, net->peer_ip(), ip + 12);
  inet_pton(AF_INET, net->dut_ip(), ip + 16);
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += (ip[i] << 8) | ip[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  ip[10] = static_cast<uint8_t>(~sum >> 8);
  ip[11] = static_cast<uint8_t>(~sum);
  uint8_t *udp = ip + 20;
  udp[0] = 0x1b;  // port 7000, no checksum
  udp[1] = 0x58;
  udp[2] = 7008 >> 8;
  udp[3] = 7008 & 0xff;
  udp[5] = 9;
  udp[8] = 0xee;
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_ifindex = static_cast<int>(*index);
  to.sll_halen = 6;
  EXPECT_EQ(::sendto(raw, f.data(), f.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 3000)
      << strerror(errno);
  close(raw);
  // The next datagram the stack takes is the one sent after it.
  KernelUdp peer(*net, Role::peer, net->peer_ip(), 7009);
  ASSERT_EQ(peer.sendto({6}, net->dut_ip(), 7008), 1);
  EXPECT_EQ(stack.recv(), Bytes{6});
  for (auto [where, dev] : {std::pair{Role::dut, net->dut_ifname()}, std::pair{Role::peer, "peer0"}})
    run_out(*net, where, {"ip", "link", "set", dev, "mtu", "1500"});
}

// What the dut host itself sends on the interface is not the stack's
// input: here a broadcast to the stack's port.
TEST_F(PeerTest, HostsOwnFramesAreNotInput) {
  StackUdp stack(7010);
  KernelUdp host(*net, Role::dut, "0.0.0.0", 7011);
  int on = 1;
  ASSERT_EQ(setsockopt(host.fd(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on), 0);
  ASSERT_EQ(host.sendto({7}, "198.18.0.255", 7010), 1);
  KernelUdp peer(*net, Role::peer, net->peer_ip(), 7012);
  ASSERT_EQ(peer.sendto({8}, net->dut_ip(), 7010), 1);
  EXPECT_EQ(stack.recv(), Bytes{8});
}

// The layer's connect waits for the handshake and its calls carry a TCP
// exchange with the peer's kernel (the stream fast paths aside).
TEST_F(PeerTest, TcpConnectSendAndReceiveThroughTheLayer) {
  int listener = net->socket_in(Role::peer, AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in at = sin_of(net->peer_ip(), 7020);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  void *so = nullptr;
  ASSERT_EQ(bsd_socket_create(AF_INET, SOCK_STREAM, 0, &so), 0);
  timeval tv{5, 0};
  ASSERT_EQ(bsd_socket_setsockopt(so, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char *>(&tv), sizeof tv), 0);
  ASSERT_EQ(bsd_socket_connect(so, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
  int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(peer, 0);
  set_timeout(peer, 5);
  char hello[] = "hello";
  ASSERT_EQ(bsd_socket_send(so, hello, 5, 0, 1), 5);
  char buf[16] = {};
  ASSERT_EQ(recv(peer, buf, 5, MSG_WAITALL), 5) << strerror(errno);
  EXPECT_STREQ(buf, "hello");
  ASSERT_EQ(send(peer, "world", 5, 0), 5);
  EXPECT_EQ(bsd_tcp_socket_recvfrom(so, buf, 5, MSG_WAITALL, nullptr, nullptr), 5);
  EXPECT_EQ(std::string(buf, 5), "world");
  sockaddr_in name{};
  int len = sizeof name;
  ASSERT_EQ(bsd_socket_getpeername(so, reinterpret_cast<sockaddr *>(&name), &len), 0);
  EXPECT_EQ(name.sin_port, at.sin_port);
  EXPECT_EQ(bsd_socket_close(so), 0);
  EXPECT_EQ(recv(peer, buf, sizeof buf, 0), 0) << "the stack's FIN";
  close(peer);
  close(listener);
}

// Threads of one process sending at once through the stack: every datagram
// the stack took goes out once and intact, whichever thread's send puts its
// frames on the wire. The peer's socket has room for all of them; whatever
// still goes missing must show in a drop counter on the way.
TEST_F(PeerTest, ConcurrentSendersPutEveryDatagramOnTheWireOnceAndIntact) {
  constexpr int kThreads = 6, kEach = 2500;
  constexpr uint16_t kPeerPort = 7030, kFirstPort = 7031;
  // From the smallest frame to datagrams of two and three fragments.
  const size_t sizes[] = {12, 64, 333, 1000, 1472, 1473, 2961};
  auto datagram = [&](uint32_t t, uint32_t seq) {
    Bytes b(sizes[(seq + t) % std::size(sizes)]);
    for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>(i * 13 + t * 31 + seq);
    std::memcpy(&b[0], &t, 4);
    std::memcpy(&b[4], &seq, 4);
    return b;
  };

  KernelUdp peer(*net, Role::peer, net->peer_ip(), kPeerPort);
  int room = 256 << 20;
  ASSERT_EQ(setsockopt(peer.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room), 0) << strerror(errno);
  std::vector<std::unique_ptr<StackUdp>> socks;
  for (int t = 0; t < kThreads; t++) socks.push_back(std::make_unique<StackUdp>(kFirstPort + t));
  // The peer's address resolved before the race, so that no datagram waits
  // on ARP.
  ASSERT_EQ(socks[0]->sendto({9}, net->peer_ip(), kPeerPort), 1);
  ASSERT_EQ(peer.recv(), Bytes{9});

  // Fragments of one datagram may reach the peer far apart when threads
  // interleave: its kernel must not take them for stale ones.
  ASSERT_TRUE(run_out(*net, Role::peer, {"sysctl", "-qw", "net.ipv4.ipfrag_max_dist=0"}));

  auto peer_before = snmp(*net, Role::peer);
  long links_before = link_drops(*net, Role::dut, {net->dut_ifname()}) + link_drops(*net, Role::peer, {"peer0", "br0"});
  long stack_before = stack_send_errors();
  ASSERT_GE(stack_before, 0) << "no sim0 in the stack's interfaces";

  std::atomic<bool> sent_all{false};
  std::atomic<long> accepted{0};
  std::vector<std::vector<uint8_t>> seen(kThreads, std::vector<uint8_t>(kEach));
  long received = 0, corrupt = 0;
  std::string first_corrupt;
  std::thread receiver([&] {
    timeval tv{0, 200000};
    setsockopt(peer.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Bytes buf(65536);
    auto progress = std::chrono::steady_clock::now();
    for (;;) {
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = recvfrom(peer.fd(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &flen);
      if (n < 0) {
        // Everything sent is on the wire once the senders are back: wait
        // a bounded while for the rest to be read.
        if (sent_all && (received >= accepted || std::chrono::steady_clock::now() - progress > 3s)) return;
        continue;
      }
      progress = std::chrono::steady_clock::now();
      received++;
      uint32_t t = 0, seq = 0;
      if (n >= 8) {
        std::memcpy(&t, &buf[0], 4);
        std::memcpy(&seq, &buf[4], 4);
      }
      if (n < 8 || t >= kThreads || seq >= kEach || ntohs(from.sin_port) != kFirstPort + t ||
          Bytes(buf.begin(), buf.begin() + n) != datagram(t, seq)) {
        if (!corrupt++) first_corrupt = "length " + std::to_string(n) + " thread " + std::to_string(t) + " seq " +
                                        std::to_string(seq) + " port " + std::to_string(ntohs(from.sin_port));
        continue;
      }
      seen[t][seq]++;
    }
  });

  std::vector<std::string> refusals(kThreads);
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; t++) {
    senders.emplace_back([&, t] {
      for (uint32_t seq = 0; seq < kEach; seq++) {
        Bytes d = datagram(t, seq);
        // A refused datagram never went out whole (a refused fragment ends
        // its datagram), so sending it again cannot make a duplicate.
        auto until = std::chrono::steady_clock::now() + 5s;
        ssize_t n;
        while ((n = socks[t]->sendto(d, net->peer_ip(), kPeerPort)) == -ENOBUFS &&
               std::chrono::steady_clock::now() < until)
          std::this_thread::yield();
        if (n != static_cast<ssize_t>(d.size())) {
          refusals[t] = "seq " + std::to_string(seq) + ": " + std::to_string(n);
          return;
        }
        accepted++;
      }
    });
  }
  for (auto &s : senders) s.join();
  sent_all = true;
  receiver.join();
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(refusals[t], "") << "thread " << t << " stopped at";

  long missing = 0, duplicated = 0;
  std::string first_missing;
  for (int t = 0; t < kThreads; t++)
    for (int seq = 0; seq < kEach; seq++) {
      if (seen[t][seq] > 1) duplicated++;
      if (seen[t][seq] == 0 && !refusals[t].empty()) continue;  // never sent
      if (seen[t][seq] == 0 && !missing++) first_missing = std::to_string(t) + "/" + std::to_string(seq);
    }
  auto peer_after = snmp(*net, Role::peer);
  auto delta = [&](const char *name) { return peer_after[name] - peer_before[name]; };
  long links = link_drops(*net, Role::dut, {net->dut_ifname()}) + link_drops(*net, Role::peer, {"peer0", "br0"}) -
               links_before;
  long counted = delta("Udp.InErrors") + delta("Ip.ReasmFails") + links +
                 stack_send_errors() - stack_before;
  EXPECT_EQ(corrupt, 0) << "first: " << first_corrupt;
  EXPECT_EQ(duplicated, 0);
  EXPECT_LE(missing, counted) << "first missing (thread/seq) " << first_missing << "; accepted " << accepted
                              << ", received " << received;
  EXPECT_EQ(delta("Udp.RcvbufErrors"), 0);
  EXPECT_EQ(delta("Udp.InCsumErrors"), 0);
  EXPECT_EQ(delta("Ip.InHdrErrors"), 0);
  run_out(*net, Role::peer, {"sysctl", "-qw", "net.ipv4.ipfrag_max_dist=64"});
}

// ---- stack_echo, a program of its own on a network of its own ----

class StackEchoTest : public ::testing::Test {
 protected:
  // stack_echo serving UDP echo on port 7 over the dut's host interface,
  // once it has said "ready" (and nothing else).
  static Process start_echo(NetFixture &net) {
    Process echo = net.start(Role::dut, {STACK_ECHO_PATH, "--udp-echo", "7"},
                             {std::string("UNET_IF=") + net.dut_ifname(), "HSTK_AGENT_CONNECT=0"}, "stack_echo");
    if (echo.started())
      wait_until([&] { return echo.out().find("ready\n") != std::string::npos || !echo.running(); }, 20s);
    return echo;
  }
};

TEST_F(StackEchoTest, EchoesExactlyAndStopsOnSigterm) {
  NetFixture net(NetOptions{.plain = true});
  ASSERT_TRUE(net.ok()) << net.error();
  Process echo = start_echo(net);
  ASSERT_TRUE(echo.started()) << echo.what();
  ASSERT_EQ(echo.out(), "ready\n") << echo.err();

  KernelUdp peer(net, Role::peer, net.peer_ip(), 7100);
  for (size_t n : {size_t{0}, size_t{1}, size_t{100}, size_t{1472}, size_t{1473}, size_t{5000}, size_t{8192}}) {
    Bytes data = pattern(n, static_cast<uint8_t>(n));
    ASSERT_EQ(peer.sendto(data, net.dut_ip(), 7), static_cast<ssize_t>(n));
    sockaddr_in from{};
    EXPECT_EQ(peer.recv(&from), data) << "size " << n;
    EXPECT_EQ(ntohs(from.sin_port), 7);
  }
  ASSERT_TRUE(echo.signal(SIGTERM));
  Outcome o = echo.wait(10s);
  EXPECT_TRUE(o.ok()) << o.message << "\n" << echo.err();
  EXPECT_EQ(echo.err(), "");
}

// The host interface's index and the packet socket's descriptor are kept
// apart: an index past what a byte or a signed byte holds still names the
// interface the frames go to and come from.
TEST_F(StackEchoTest, HighInterfaceIndexesCarryTheEcho) {
  for (int index : {128, 300}) {
    SCOPED_TRACE("index " + std::to_string(index));
    NetFixture net(NetOptions{.plain = true, .dut_ifindex = index});
    ASSERT_TRUE(net.ok()) << net.error();
    EXPECT_EQ(net.in_thread(Role::dut, [&] { return if_nametoindex(net.dut_ifname()); }),
              std::optional<unsigned>(index));
    Process echo = start_echo(net);
    ASSERT_TRUE(echo.started()) << echo.what();
    ASSERT_EQ(echo.out(), "ready\n") << echo.err();
    KernelUdp peer(net, Role::peer, net.peer_ip(), 7100);
    for (size_t n : {size_t{1}, size_t{1472}, size_t{4000}}) {
      Bytes data = pattern(n, static_cast<uint8_t>(index));
      ASSERT_EQ(peer.sendto(data, net.dut_ip(), 7), static_cast<ssize_t>(n));
      EXPECT_EQ(peer.recv(), data) << "size " << n << "\n" << echo.out() << echo.err();
    }
    ASSERT_TRUE(echo.signal(SIGTERM));
    Outcome o = echo.wait(10s);
    EXPECT_TRUE(o.ok()) << o.message << "\n" << echo.err();
    EXPECT_EQ(echo.err(), "");
  }
}

TEST_F(StackEchoTest, UsageErrors) {
  NetFixture net(NetOptions{.plain = true});
  ASSERT_TRUE(net.ok()) << net.error();
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {}, {"--udp-echo"}, {"--udp-echo", "0"}, {"--udp-echo", "70000"}, {"--tcp-nothing", "7"}}) {
    args.insert(args.begin(), STACK_ECHO_PATH);
    EXPECT_TRUE(net.run(Role::dut, args, 10s).exited_with(2)) << args.size();
  }
}

TEST_F(StackEchoTest, NoSuchInterfaceEndsTheStart) {
  NetFixture net(NetOptions{.plain = true});
  ASSERT_TRUE(net.ok()) << net.error();
  Process p =
      net.start(Role::dut, {STACK_ECHO_PATH, "--udp-echo", "7"}, {"UNET_IF=nosuch0", "HSTK_AGENT_CONNECT=0"});
  Outcome o = p.wait(20s);
  EXPECT_TRUE(o.exited_with(255)) << o.message;
  EXPECT_NE(p.out().find("panic: could not initialize packet socket"), std::string::npos) << p.out() << p.err();
}

}  // namespace
