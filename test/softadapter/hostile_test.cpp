// The software adapter against a local user with a node of its own and
// nothing more: each right refused with its errno (and granted to root and
// the raw group), decided from the credentials of the connect (a set-user-id
// program executed later changes nothing); port filters against every kind
// of kernel socket and other users' endpoints; frames such a user may not
// send dropped and counted while its own stack's traffic passes; per-user
// limits; the board memory handed out cannot be shrunk.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "kop_io.h"
#include "softadapter.h"

using namespace qel::testnet;
using namespace std::chrono_literals;
using satest::Client;
using satest::raw_connect;

namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
constexpr gid_t kUsers = 100;  // the raw group of these tests ("users")
const uint8_t kBoardMac[6] = {0x02, 0x51, 0x53, 0x00, 0x00, 0x01};
const uint8_t kOtherMac[6] = {0x02, 0x00, 0x00, 0x00, 0x66, 0x66};

struct Net {
  NetFixture net;
  SoftAdapter sa;
  explicit Net(std::vector<std::string> args = {}) : sa(net, AdapterOptions{.args = with_groups(std::move(args))}) {}
  static std::vector<std::string> with_groups(std::vector<std::string> a) {
    a.insert(a.end(), {"--group", "nogroup", "--raw-group", "users"});
    return a;
  }
};

// Who runs a row: nobody; nobody with the raw group as a supplementary
// group; root.
enum Who { kPlain, kMember, kRoot };
const char *const kWhoName[] = {"nobody", "raw-group member", "root"};

// Runs fn in a forked child as `who` (inside the dut namespace when asked);
// fn's result is the child's exit status, -1 when the child did not exit.
int as_user(NetFixture &net, Who who, bool in_dut, const std::function<int()> &fn) {
  pid_t pid = fork();
  if (pid == 0) {
    if (in_dut && !join_netns(net.ns(Role::dut)).empty()) _exit(90);
    if (who != kRoot) {
      gid_t groups[1] = {kUsers};
      if (setgroups(who == kMember ? 1 : 0, groups) != 0 || setgid(kNogroup) != 0 || setuid(kNobody) != 0)
        _exit(91);
    }
    _exit(fn());
  }
  int st = 0;
  if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
  return WEXITSTATUS(st);
}

int cfg_access(Client &c, uint32_t request, uint16_t offset, uint16_t width, uint32_t val = 0) {
  quor_pci_cfg_t r{0, offset, width, val};
  int rc = c.ioctl(request, &r, sizeof r);
  return rc;
}

// ---- frames ----

uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

uint32_t sum16(const uint8_t *p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
  return sum;
}

void put16(uint8_t *p, uint16_t v) { p[0] = static_cast<uint8_t>(v >> 8), p[1] = static_cast<uint8_t>(v); }
void put32(uint8_t *p, uint32_t v) { put16(p, static_cast<uint16_t>(v >> 16)), put16(p + 2, static_cast<uint16_t>(v)); }

// An IPv4 frame from `src_mac`; `l4` is the transport bytes as they go
// (ports first for UDP and TCP), `frag` the flags and offset field.
std::vector<uint8_t> ip_frame(const uint8_t *src_mac, uint32_t src, uint32_t dst, uint8_t proto,
                              std::vector<uint8_t> l4, uint16_t frag = 0x4000, uint16_t id = 1) {
  std::vector<uint8_t> f(34 + l4.size());
  memcpy(f.data(), kOtherMac, 6);
  memcpy(f.data() + 6, src_mac, 6);
  put16(&f[12], 0x0800);
  uint8_t *ip = &f[14];
  ip[0] = 0x45;
  put16(ip + 2, static_cast<uint16_t>(20 + l4.size()));
  put16(ip + 4, id);
  put16(ip + 6, frag);
  ip[8] = 64;
  ip[9] = proto;
  put32(ip + 12, src);
  put32(ip + 16, dst);
  put16(ip + 10, fold(sum16(ip, 20)));
  memcpy(ip + 20, l4.data(), l4.size());
  if (f.size() < 60) f.resize(60, 0);
  return f;
}

std::vector<uint8_t> ports(uint16_t sport, uint16_t dport, size_t len) {
  std::vector<uint8_t> l4(len, 0x42);
  put16(&l4[0], sport);
  put16(&l4[2], dport);
  return l4;
}

std::vector<uint8_t> arp_frame(const uint8_t *src_mac, uint32_t sender_ip, uint32_t target_ip) {
  std::vector<uint8_t> f(60, 0);
  memset(f.data(), 0xff, 6);
  memcpy(f.data() + 6, src_mac, 6);
  put16(&f[12], 0x0806);
  uint8_t *a = &f[14];
  put16(a, 1);
  put16(a + 2, 0x0800);
  a[4] = 6, a[5] = 4;
  put16(a + 6, 1);
  memcpy(a + 8, src_mac, 6);
  put32(a + 14, sender_ip);
  put32(a + 24, target_ip);
  return f;
}

std::vector<uint8_t> ether_frame(uint16_t type) {
  std::vector<uint8_t> f(60, 0x11);
  memcpy(f.data(), kOtherMac, 6);
  memcpy(f.data() + 6, kBoardMac, 6);
  put16(&f[12], type);
  return f;
}

// ---- raw protocol, for what the layer keeps to itself ----

// Sends one request on a control connection and takes the reply and the
// descriptor it brings (-1 for none). Returns the reply's errno, or -1.
int raw_request(int ctl, uint32_t request, const void *rec, uint32_t size, int *fd_out) {
  int sp[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sp) != 0) return -1;
  kop_soft_msg_t h{KOP_SOFT_MAGIC, request, 0, size};
  std::vector<uint8_t> msg(sizeof h + size);
  memcpy(msg.data(), &h, sizeof h);
  if (size) memcpy(msg.data() + sizeof h, rec, size);
  ssize_t sent = satest::send_with_fds(ctl, msg.data(), msg.size(), &sp[1], 1);
  close(sp[1]);
  if (sent < 0) {
    close(sp[0]);
    return -1;
  }
  uint8_t buf[512];
  union {
    struct cmsghdr align;
    char b[CMSG_SPACE(sizeof(int) * 4)];
  } rb{};
  struct iovec riov = {buf, sizeof buf};
  struct msghdr r{};
  r.msg_iov = &riov;
  r.msg_iovlen = 1;
  r.msg_control = rb.b;
  r.msg_controllen = sizeof rb.b;
  ssize_t got = recvmsg(sp[0], &r, MSG_CMSG_CLOEXEC);
  close(sp[0]);
  if (got < static_cast<ssize_t>(sizeof h)) return -1;
  *fd_out = -1;
  for (struct cmsghdr *x = CMSG_FIRSTHDR(&r); x; x = CMSG_NXTHDR(&r, x)) {
    int fd;
    memcpy(&fd, CMSG_DATA(x), sizeof fd);
    if (*fd_out < 0)
      *fd_out = fd;
    else
      close(fd);
  }
  kop_soft_msg_t rh;
  memcpy(&rh, buf, sizeof rh);
  return rh.err;
}

}  // namespace

// Every right a node user might reach for, per user: refused with its
// errno, granted to the raw group where it should be and to root.
TEST(SoftAdapterHostile, RightsTable) {
  Net n;
  ASSERT_TRUE(n.sa.ok()) << n.sa.error();
  uint32_t ip = satest::ip_of(n.net.dut_ip());
  struct Row {
    const char *what;
    std::function<int(Client &)> run;
    int want[3];  // nobody, member, root
  };
  const Row rows[] = {
      {"whole-board copy by filter mode",
       [](Client &c) {
         uint32_t mode = 2;
         return c.ioctl(QUOR_SET_FILTER_MODE, &mode, 4);
       },
       {EPERM, 0, 0}},
      {"whole-board copy by parameters",
       [](Client &c) {
         quor_qel_params p{};
         int rc = c.ioctl(QUOR_GET_QEL_PARAMS, &p, sizeof p);
         p.recvq_filter_mode = 2;
         return rc != 0 ? rc : c.ioctl(QUOR_SET_QEL_PARAMS, &p, sizeof p);
       },
       {EPERM, 0, 0}},
      {"all-multicast copy",
       [](Client &c) {
         uint32_t mode = 1;
         return c.ioctl(QUOR_SET_FILTER_MODE, &mode, 4);
       },
       {0, 0, 0}},
      {"raw board memory", [](Client &c) { return c.ioctl(QUOR_SET_RAW, nullptr, 0); }, {EPERM, EPERM, 0}},
      {"configuration header", [](Client &c) { return cfg_access(c, QUOR_PCI_CFG_READ, 0, 4); }, {0, 0, 0}},
      {"configuration header's last word", [](Client &c) { return cfg_access(c, QUOR_PCI_CFG_READ, 60, 4); },
       {0, 0, 0}},
      {"configuration past 64 bytes", [](Client &c) { return cfg_access(c, QUOR_PCI_CFG_READ, 64, 4); },
       {EPERM, EPERM, 0}},
      {"configuration across byte 64", [](Client &c) { return cfg_access(c, QUOR_PCI_CFG_READ, 62, 4); },
       {EPERM, EPERM, 0}},
      {"configuration write", [](Client &c) { return cfg_access(c, QUOR_PCI_CFG_WRITE, 0x3c, 1, 0x0b); },
       {EPERM, EPERM, 0}},
      {"TCP port 22 (privileged, unbound)", [ip](Client &c) { return c.add_filter(ip, 22, 1, QUOR_RX_FILTER_TCP); },
       {EACCES, 0, 0}},
      {"UDP port 53 on every address", [](Client &c) { return c.add_filter(0, 53, 2, QUOR_RX_FILTER_UDP); },
       {EACCES, 0, 0}},
      {"UDP port 1023", [ip](Client &c) { return c.add_filter(ip, 1023, 3, QUOR_RX_FILTER_UDP); }, {EACCES, 0, 0}},
      {"UDP port 1024", [ip](Client &c) { return c.add_filter(ip, 1024, 4, QUOR_RX_FILTER_UDP); }, {0, 0, 0}},
      {"DMA benchmark",
       [](Client &c) {
         vq_dmabench_t r{0, 1, 12, 64, 0};
         int rc = c.ioctl(QUOR_DMABENCH, &r, sizeof r);
         return rc == 0 && r.cycles == 0 ? -1 : rc;
       },
       {0, 0, 0}},
      {"coalescing delay",
       [](Client &c) {
         quor_intr_coal_t r{0, 10};
         return c.ioctl(QUOR_SET_INTR_COAL, &r, sizeof r);
       },
       {EPERM, EPERM, 0}},
  };
  for (Who who : {kPlain, kMember, kRoot}) {
    SCOPED_TRACE(kWhoName[who]);
    int rc = as_user(n.net, who, false, [&] {
      Client c;
      if (c.start() != 0) return 100;
      for (size_t i = 0; i < std::size(rows); i++)
        if (rows[i].run(c) != rows[i].want[who]) return static_cast<int>(i) + 1;
      // Leaves nothing behind for the next user's rows.
      for (uint16_t tag = 1; tag <= 4; tag++) {
        static const uint16_t port[] = {0, 22, 53, 1023, 1024};
        c.add_filter(tag == 2 ? 0 : ip, port[tag], tag, tag == 1 ? QUOR_RX_FILTER_TCP : QUOR_RX_FILTER_UDP, false,
                     true);
      }
      return 0;
    });
    EXPECT_EQ(rc, 0) << (rc > 0 && rc <= static_cast<int>(std::size(rows)) ? rows[rc - 1].what : "start failed");
  }
}

// The client connects as nobody, forks, and the connecting process then
// becomes a set-user-id root program (waiting at its password prompt): the
// child's raw requests are still nobody's.
TEST(SoftAdapterHostile, SetUidExecLaterChangesNothing) {
  Net n;
  ASSERT_TRUE(n.sa.ok()) << n.sa.error();
  int verdict[2];
  ASSERT_EQ(pipe2(verdict, O_CLOEXEC), 0);
  pid_t connector = fork();
  if (connector == 0) {
    close(verdict[0]);
    if (setgroups(0, nullptr) != 0 || setgid(kNogroup) != 0 || setuid(kNobody) != 0) _exit(91);
    Client c;
    if (c.start() != 0) _exit(92);
    pid_t self = getpid();
    if (fork() == 0) {
      // Until the connecting process runs as root (bounded).
      bool root = wait_until(
          [&] {
            std::ifstream st("/proc/" + std::to_string(self) + "/status");
            std::string line;
            while (std::getline(st, line))
              if (line.rfind("Uid:", 0) == 0) {
                unsigned r = 1, e = 1;
                sscanf(line.c_str(), "Uid: %u %u", &r, &e);
                return e == 0;
              }
            return false;
          },
          10s);
      uint32_t mode = 2;
      int a = root ? c.ioctl(QUOR_SET_FILTER_MODE, &mode, 4) : -1;
      quor_qel_params p{};
      c.ioctl(QUOR_GET_QEL_PARAMS, &p, sizeof p);
      p.recvq_filter_mode = 2;
      int b = root ? c.ioctl(QUOR_SET_QEL_PARAMS, &p, sizeof p) : -1;
      int raw = root ? c.ioctl(QUOR_SET_RAW, nullptr, 0) : -1;
      char out[3] = {static_cast<char>(a), static_cast<char>(b), static_cast<char>(raw)};
      (void)!write(verdict[1], out, 3);
      _exit(0);
    }
    // stdin: a pipe nobody writes to, so su waits at its prompt.
    int in[2];
    if (pipe(in) != 0) _exit(93);
    dup2(in[0], 0);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl("/usr/bin/su", "su", "root", "-c", "true", static_cast<char *>(nullptr));
    _exit(94);
  }
  close(verdict[1]);
  char got[3] = {1, 1, 1};
  ssize_t r = read(verdict[0], got, 3);
  close(verdict[0]);
  kill(connector, SIGKILL);
  waitpid(connector, nullptr, 0);
  ASSERT_EQ(r, 3) << "the child never asked (the connecting process did not become root?)";
  EXPECT_EQ(got[0], EPERM) << "filter mode RAW";
  EXPECT_EQ(got[1], EPERM) << "parameters with RAW";
  EXPECT_EQ(got[2], EPERM) << "raw board memory";
}

// Port filters of nobody against root's kernel sockets of every kind, ports
// below the unprivileged start, and root's endpoints (whose stack holds no
// kernel socket); multicast groups are shared.
TEST(SoftAdapterHostile, PortFiltersAgainstEveryKindOfHolder) {
  Net n;
  ASSERT_TRUE(n.sa.ok()) << n.sa.error();
  const char *dut = n.net.dut_ip();
  uint32_t ip = satest::ip_of(dut);
  std::vector<int> fds;
  auto v4 = [&](int type, const char *addr, uint16_t port) {
    int fd = n.net.socket_in(Role::dut, AF_INET, type, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (addr) inet_pton(AF_INET, addr, &sa.sin_addr);
    bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
              (type != SOCK_STREAM || listen(fd, 4) == 0);
    fds.push_back(fd);
    return ok;
  };
  auto v6 = [&](int type, const std::string &addr, uint16_t port, int v6only) {
    int fd = n.net.socket_in(Role::dut, AF_INET6, type, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    inet_pton(AF_INET6, addr.c_str(), &sa.sin6_addr);
    bool ok = fd >= 0 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) == 0 &&
              bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
              (type != SOCK_STREAM || listen(fd, 4) == 0);
    fds.push_back(fd);
    return ok;
  };
  ASSERT_TRUE(v4(SOCK_DGRAM, nullptr, 9600));
  ASSERT_TRUE(v4(SOCK_DGRAM, dut, 9601));
  ASSERT_TRUE(v4(SOCK_STREAM, nullptr, 9602));
  ASSERT_TRUE(v6(SOCK_DGRAM, "::", 9603, 0));
  ASSERT_TRUE(v6(SOCK_STREAM, "::", 9604, 0));
  ASSERT_TRUE(v6(SOCK_DGRAM, std::string("::ffff:") + dut, 9605, 0));
  ASSERT_TRUE(v6(SOCK_DGRAM, "::", 9606, 1));
  ASSERT_TRUE(v6(SOCK_STREAM, "::", 9607, 1));
  // root's endpoint, as a stack holds ports: filters only.
  Client root;
  ASSERT_EQ(root.start(), 0);
  ASSERT_EQ(root.add_filter(ip, 9620, 1), 0);
  ASSERT_EQ(root.add_filter(0, 9621, 2, QUOR_RX_FILTER_TCP), 0);
  ASSERT_EQ(root.add_filter(satest::ip_of("239.1.2.3"), 9622, 3), 0);
  const uint32_t group = satest::ip_of("239.1.2.3");
  struct Row {
    const char *what;
    uint32_t ip;
    uint16_t port;
    uint8_t kind;
    int want;
  } rows[] = {
      {"v4 wildcard UDP", ip, 9600, QUOR_RX_FILTER_UDP, EADDRINUSE},
      {"v4 specific UDP", ip, 9601, QUOR_RX_FILTER_UDP, EADDRINUSE},
      {"v4 specific UDP, filter on every address", 0, 9601, QUOR_RX_FILTER_UDP, EADDRINUSE},
      {"v4 wildcard TCP listener", ip, 9602, QUOR_RX_FILTER_TCP, EADDRINUSE},
      {"v6 dual-stack wildcard UDP", ip, 9603, QUOR_RX_FILTER_UDP, EADDRINUSE},
      {"v6 dual-stack wildcard TCP listener", ip, 9604, QUOR_RX_FILTER_TCP, EADDRINUSE},
      {"v4-mapped UDP", ip, 9605, QUOR_RX_FILTER_UDP, EADDRINUSE},
      {"v6-only wildcard UDP", ip, 9606, QUOR_RX_FILTER_UDP, 0},
      {"v6-only wildcard TCP", ip, 9607, QUOR_RX_FILTER_TCP, 0},
      {"other protocol than the socket's", ip, 9600, QUOR_RX_FILTER_TCP, 0},
      {"below 1024, unbound", ip, 80, QUOR_RX_FILTER_TCP, EACCES},
      {"root endpoint's port", ip, 9620, QUOR_RX_FILTER_UDP, EADDRINUSE},
      {"root endpoint's port, filter on every address", 0, 9620, QUOR_RX_FILTER_UDP, EADDRINUSE},
      {"root endpoint's wildcard TCP port", ip, 9621, QUOR_RX_FILTER_TCP, EADDRINUSE},
      {"root endpoint's multicast group (shared)", group, 9622, QUOR_RX_FILTER_UDP, 0},
      {"root's v4 wildcard socket, multicast group (shared)", group, 9600, QUOR_RX_FILTER_UDP, 0},
      {"nobody holds it", ip, 9630, QUOR_RX_FILTER_UDP, 0},
  };
  int rc = as_user(n.net, kPlain, true, [&] {
    Client c;
    if (c.start() != 0) return 100;
    for (size_t i = 0; i < std::size(rows); i++)
      if (c.add_filter(rows[i].ip, rows[i].port, static_cast<uint16_t>(10 + i), rows[i].kind) != rows[i].want)
        return static_cast<int>(i) + 1;
    return 0;
  });
  EXPECT_EQ(rc, 0) << (rc > 0 && rc <= static_cast<int>(std::size(rows)) ? rows[rc - 1].what : "start failed");
  // The other way round: nobody's endpoint holds a port, root may not take it.
  int hold[2];
  ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  pid_t holder = fork();
  if (holder == 0) {
    close(hold[1]);
    if (setgroups(0, nullptr) != 0 || setgid(kNogroup) != 0 || setuid(kNobody) != 0) _exit(91);
    Client c;
    char ok = c.start() == 0 && c.add_filter(ip, 9640, 1) == 0 ? 1 : 0;
    (void)!write(ready[1], &ok, 1);
    char x;
    (void)!read(hold[0], &x, 1);
    _exit(0);
  }
  close(hold[0]);
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 1);
  EXPECT_EQ(root.add_filter(ip, 9640, 5), EADDRINUSE);
  EXPECT_EQ(root.add_filter(0, 9640, 6), EADDRINUSE);
  close(hold[1]);
  waitpid(holder, nullptr, 0);
  // Gone with its holder: the port is free again.
  EXPECT_TRUE(wait_until([&] { return root.add_filter(ip, 9640, 7) == 0; }, 5s));
  for (int fd : fds)
    if (fd >= 0) close(fd);
  close(ready[0]);
}

// nobody's frames: its own addresses, MAC and ports pass; forged ones are
// dropped and counted (each request still completes).
TEST(SoftAdapterHostile, ForgedFramesDroppedOwnFramesPass) {
  Net n;
  ASSERT_TRUE(n.sa.ok()) << n.sa.error();
  uint32_t ip = satest::ip_of(n.net.dut_ip()), peer = satest::ip_of(n.net.peer_ip());
  uint32_t other = satest::ip_of("198.18.0.99");
  struct Row {
    const char *what;
    std::vector<uint8_t> frame;
    bool pass;
  };
  std::vector<uint8_t> icmp(16, 0);
  icmp[0] = 8;
  std::vector<uint8_t> igmp = {0x16, 0, 0, 0, 239, 1, 2, 3};
  std::vector<uint8_t> pay(20, 0);
  std::vector<Row> rows = {
      {"UDP from its port", ip_frame(kBoardMac, ip, peer, 17, ports(9700, 9, 20)), true},
      {"TCP from its port", ip_frame(kBoardMac, ip, peer, 6, ports(9701, 9, 20)), true},
      {"ICMP", ip_frame(kBoardMac, ip, peer, 1, icmp), true},
      {"IGMP", ip_frame(kBoardMac, ip, satest::ip_of("224.0.0.22"), 2, igmp), true},
      {"ARP for its address", arp_frame(kBoardMac, ip, peer), true},
      {"first fragment from its port", ip_frame(kBoardMac, ip, peer, 17, ports(9700, 9, 24), 0x2000, 77), true},
      {"its later fragment", ip_frame(kBoardMac, ip, peer, 17, std::vector<uint8_t>(16, 1), 0x0003, 77), true},
      {"UDP from a port it does not hold", ip_frame(kBoardMac, ip, peer, 17, ports(9702, 9, 20)), false},
      {"UDP from root's port", ip_frame(kBoardMac, ip, peer, 17, ports(9710, 9, 20)), false},
      {"TCP from a port it holds for UDP only", ip_frame(kBoardMac, ip, peer, 6, ports(9700, 9, 20)), false},
      {"another host's source address", ip_frame(kBoardMac, other, peer, 17, ports(9700, 9, 20)), false},
      {"ICMP from another address", ip_frame(kBoardMac, other, peer, 1, icmp), false},
      {"forged source MAC", ip_frame(kOtherMac, ip, peer, 17, ports(9700, 9, 20)), false},
      {"ARP for another address", arp_frame(kBoardMac, other, peer), false},
      {"ARP with a forged sender MAC", arp_frame(kOtherMac, ip, peer), false},
      {"later fragment it never started", ip_frame(kBoardMac, ip, peer, 17, std::vector<uint8_t>(16, 1), 0x0003, 78),
       false},
      {"IPv6", ether_frame(0x86dd), false},
      {"another EtherType", ether_frame(0x88b5), false},
      {"GRE", ip_frame(kBoardMac, ip, peer, 47, std::vector<uint8_t>(20, 0)), false},
      {"VLAN-tagged UDP from its port", satest::udp_frame(kOtherMac, kBoardMac, ip, peer, 9700, 9, pay, 5), true},
      {"VLAN-tagged UDP from another address", satest::udp_frame(kOtherMac, kBoardMac, other, peer, 9700, 9, pay, 5),
       false},
  };
  Client root;
  ASSERT_EQ(root.start(), 0);
  ASSERT_EQ(root.add_filter(ip, 9710, 1), 0);
  int rc = as_user(n.net, kPlain, false, [&] {
    Client c;
    if (c.start() != 0) return 100;
    if (c.add_filter(ip, 9700, 1) != 0 || c.add_filter(ip, 9701, 2, QUOR_RX_FILTER_TCP) != 0) return 101;
    for (size_t i = 0; i < rows.size(); i++) {
      kop_soft_stats_t before = c.stats();
      if (c.send(rows[i].frame.data(), static_cast<uint32_t>(rows[i].frame.size()), 14) != 0 || c.drain() != 0)
        return 102;
      kop_soft_stats_t after = c.stats();
      bool sent = after.ep_sent == before.ep_sent + 1 && after.ep_invalid == before.ep_invalid;
      bool dropped = after.ep_sent == before.ep_sent && after.ep_invalid == before.ep_invalid + 1;
      if (rows[i].pass ? !sent : !dropped) return static_cast<int>(i) + 1;
    }
    return 0;
  });
  EXPECT_EQ(rc, 0) << (rc > 0 && rc <= static_cast<int>(rows.size()) ? rows[rc - 1].what : "set-up failed");
  // Root (and the raw group) send anything.
  kop_soft_stats_t before = root.stats();
  for (const Row &r : rows) ASSERT_EQ(root.send(r.frame.data(), static_cast<uint32_t>(r.frame.size()), 14), 0);
  ASSERT_EQ(root.drain(), 0);
  EXPECT_EQ(root.stats().ep_sent - before.ep_sent, rows.size());
}

// The stack as an unprivileged user, every frame of it through the send
// check: UDP echoes and TCP streams come back whole, and none of its
// frames is refused.
TEST(SoftAdapterHostile, StackOfAnUnprivilegedUserStillServes) {
  Net n;
  ASSERT_TRUE(n.sa.ok()) << n.sa.error();
  Process echo = n.net.start(Role::dut,
                             {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--", STACK_ECHO_PATH,
                              "--udp-echo", "9750", "--tcp-echo", "9751", "--tcp-dial", "9752"},
                             {"UNET_IF=", "HSTK_AGENT_CONNECT=0"}, "stack_echo");
  ASSERT_TRUE(echo.started()) << echo.what();
  ASSERT_TRUE(wait_until([&] { return echo.out().find("ready\n") != std::string::npos || !echo.running(); }, 30s));
  ASSERT_EQ(echo.out(), "ready\n") << echo.err();
  int u = n.net.socket_in(Role::peer, AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(u, 0);
  struct timeval tv = {10, 0};
  setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9750);
  inet_pton(AF_INET, n.net.dut_ip(), &to.sin_addr);
  for (size_t len : {size_t{1}, size_t{100}, size_t{1472}}) {
    std::vector<uint8_t> data(len);
    for (size_t i = 0; i < len; i++) data[i] = static_cast<uint8_t>(i * 7 + len);
    ASSERT_EQ(sendto(u, data.data(), len, 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
              static_cast<ssize_t>(len));
    std::vector<uint8_t> back(len + 16);
    ssize_t r = recv(u, back.data(), back.size(), 0);
    ASSERT_EQ(r, static_cast<ssize_t>(len)) << "UDP echo of " << len << " bytes";
    back.resize(len);
    EXPECT_TRUE(back == data) << len;
  }
  close(u);
  int t = n.net.socket_in(Role::peer, AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(t, 0);
  setsockopt(t, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  to.sin_port = htons(9751);
  ASSERT_EQ(connect(t, reinterpret_cast<sockaddr *>(&to), sizeof to), 0) << strerror(errno);
  std::vector<uint8_t> data(200000);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 13);
  std::thread sender([&] {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t w = send(t, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return;
      off += static_cast<size_t>(w);
    }
  });
  std::vector<uint8_t> back;
  uint8_t buf[65536];
  while (back.size() < data.size()) {
    ssize_t r = recv(t, buf, sizeof buf, 0);
    if (r <= 0) break;
    back.insert(back.end(), buf, buf + r);
  }
  sender.join();
  close(t);
  EXPECT_TRUE(back == data) << back.size() << " of " << data.size() << " bytes back";
  // The stack's own active open, from a port it picked.
  int l = n.net.socket_in(Role::peer, AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(l, 0);
  sockaddr_in la{};
  la.sin_family = AF_INET;
  la.sin_port = htons(9753);
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&la), sizeof la), 0);
  ASSERT_EQ(listen(l, 1), 0);
  int ask = n.net.socket_in(Role::peer, AF_INET, SOCK_DGRAM, 0);
  to.sin_port = htons(9752);
  ASSERT_EQ(sendto(ask, "9753", 4, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 4);
  struct pollfd pl = {l, POLLIN, 0};
  ASSERT_EQ(poll(&pl, 1, 10000), 1) << "no connection from the stack";
  int a = accept(l, nullptr, nullptr);
  ASSERT_GE(a, 0);
  setsockopt(a, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_EQ(send(a, "hello", 5, 0), 5);
  char hello[8] = {};
  EXPECT_EQ(recv(a, hello, 5, MSG_WAITALL), 5);
  EXPECT_STREQ(hello, "hello");
  close(a);
  close(l);
  close(ask);
  // None of the stack's frames was refused.
  Client probe;
  ASSERT_EQ(probe.open(), 0);
  uint64_t sent = 0, refused = 0;
  for (int e = 0; e < 32; e++) {
    kop_soft_stats_t s = probe.stats(e);
    sent += s.ep_sent;
    refused += s.ep_invalid;
  }
  EXPECT_GT(sent, 0u);
  EXPECT_EQ(refused, 0u);
  Outcome o = echo.stop();
  EXPECT_TRUE(o.ok()) << o.message << echo.err();
}

// Per-user limits: connections, endpoints and queue memory, each refused
// with EDQUOT past its limit while root and the other users go on.
TEST(SoftAdapterHostile, PerUserLimits) {
  Net n({"--user-conns", "6", "--user-endpoints", "2", "--user-queue-mib", "5"});
  ASSERT_TRUE(n.sa.ok()) << n.sa.error();
  int rc = as_user(n.net, kPlain, false, [&] {
    std::vector<std::unique_ptr<Client>> cs;
    for (int i = 0; i < 6; i++) cs.push_back(std::make_unique<Client>());
    if (cs[0]->start() != 0) return 1;                    // 2 MiB and a bit
    if (cs[1]->open() != 0 || cs[1]->claim() != 0) return 2;
    if (cs[1]->set_recvq_size(4u << 20) != 0) return 3;
    if (cs[1]->enable_and_map() != EDQUOT) return 4;      // 5 MiB more: over
    if (cs[2]->open() != 0 || cs[2]->claim() != EDQUOT) return 5;  // a third endpoint
    for (int i = 3; i < 6; i++)
      if (cs[static_cast<size_t>(i)]->open() != 0) return 6;
    Client seventh;
    if (seventh.open() != EDQUOT) return 7;
    cs[5].reset();  // one connection less: room for one more
    Client again;
    if (!wait_until([&] { return again.open() == 0; }, 5s)) return 8;
    return 0;
  });
  EXPECT_EQ(rc, 0) << "step " << rc;
  // Root is not limited.
  Client r1, r2, r3;
  EXPECT_EQ(r1.start(8u << 20), 0);
  EXPECT_EQ(r2.start(8u << 20), 0);
  EXPECT_EQ(r3.start(), 0);
}

// The board memory a raw holder maps cannot be shrunk or grown under the
// daemon's own mapping.
TEST(SoftAdapterHostile, BoardMemorySealed) {
  Net n;
  ASSERT_TRUE(n.sa.ok()) << n.sa.error();
  int ctl = raw_connect(n.sa.node(0));
  ASSERT_GE(ctl, 0);
  int fd = -1;
  ASSERT_EQ(raw_request(ctl, QUOR_SET_RAW, nullptr, 0, &fd), 0);
  kop_soft_mmap_req_t mr{0x80000000u, 4096, 0, 0};
  ASSERT_EQ(raw_request(ctl, KOP_SOFT_REQ_MMAP, &mr, sizeof mr, &fd), 0);
  ASSERT_GE(fd, 0);
  int seals = fcntl(fd, F_GET_SEALS);
  EXPECT_TRUE(seals & F_SEAL_SHRINK);
  EXPECT_TRUE(seals & F_SEAL_SEAL);
  EXPECT_NE(ftruncate(fd, 4096), 0);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(fcntl(fd, F_ADD_SEALS, 0), -1);
  close(fd);
  // The daemon still answers (its mapping is whole).
  quor_pci_cfg_t r{0, 0, 4, 0};
  int dummy = -1;
  EXPECT_EQ(raw_request(ctl, QUOR_PCI_CFG_READ, &r, sizeof r, &dummy), 0);
  close(ctl);
  EXPECT_TRUE(n.sa.process().running());
}
