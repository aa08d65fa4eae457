// The software adapter against a local user with a node of its own and
// nothing more: each right refused with its errno (and granted to root and
// the raw group), decided from the credentials of the connect (a set-user-id
// program executed later changes nothing); port filters against every kind
// of kernel socket and other users' endpoints; frames such a user may not
// send (from ports it does not hold, ICMP about flows that are not its own)
// dropped and counted while its own stack's traffic passes, and what the
// peer's sockets make of them; per-user limits and root's endpoints; the
// board memory handed out cannot be shrunk. And against a host on the wire
// crafting fragments: another user's kernel socket, a forged first
// fragment and floods of unfinished datagrams get none of a user's
// datagrams, each row beside what the owner receives.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "kop_io.h"
#include "softadapter.h"
#include "users.h"

using namespace qel::testnet;
using namespace std::chrono_literals;
using satest::Client;
using satest::raw_connect;
using satest::RxMsg;
using satest::as_user;
using satest::kMember;
using satest::kNobody;
using satest::kNogroup;
using satest::kPlain;
using satest::kRoot;
using satest::kWhoName;
using satest::Net;
using satest::raw_request;
using satest::UserProcess;
using satest::Who;

namespace {

const uint8_t kBoardMac[6] = {0x02, 0x51, 0x53, 0x00, 0x00, 0x01};
const uint8_t kOtherMac[6] = {0x02, 0x00, 0x00, 0x00, 0x66, 0x66};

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

uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put16(uint8_t *p, uint16_t v) { p[0] = static_cast<uint8_t>(v >> 8), p[1] = static_cast<uint8_t>(v); }
void put32(uint8_t *p, uint32_t v) { put16(p, static_cast<uint16_t>(v >> 16)), put16(p + 2, static_cast<uint16_t>(v)); }

// An IPv4 frame from `src_mac` to `dst_mac`; `l4` is the transport bytes
// as they go (ports first for UDP and TCP), `frag` the flags and offset
// field.
std::vector<uint8_t> ip_frame(const uint8_t *src_mac, uint32_t src, uint32_t dst, uint8_t proto,
                              std::vector<uint8_t> l4, uint16_t frag = 0x4000, uint16_t id = 1,
                              const uint8_t *dst_mac = kOtherMac) {
  std::vector<uint8_t> f(34 + l4.size());
  memcpy(f.data(), dst_mac, 6);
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

// An ICMP message: type, code, the word after the checksum, and what it
// quotes; checksummed.
std::vector<uint8_t> icmp(uint8_t type, uint8_t code, uint32_t rest = 0, const std::vector<uint8_t> &quote = {}) {
  std::vector<uint8_t> m(8 + quote.size(), 0);
  m[0] = type, m[1] = code;
  put32(&m[4], rest);
  std::copy(quote.begin(), quote.end(), m.begin() + 8);
  put16(&m[2], fold(sum16(m.data(), m.size())));
  return m;
}

// What an ICMP error quotes of a datagram: its IPv4 header and the first
// 8 bytes after it (the ports, for UDP and TCP).
std::vector<uint8_t> quoted(uint32_t src, uint32_t dst, uint8_t proto, uint16_t sport, uint16_t dport,
                            uint16_t frag = 0x4000) {
  auto f = ip_frame(kOtherMac, src, dst, proto, ports(sport, dport, 8), frag);
  return std::vector<uint8_t>(f.begin() + 14, f.begin() + 42);
}

// A UDP datagram of `payload` bytes of `fill` from src:sport to the board's
// dst:dport (no checksum), cut into IPv4 fragments of at most 1480 bytes,
// first to last, as the peer's kernel cuts it.
std::vector<std::vector<uint8_t>> fragments(const uint8_t *src_mac, uint32_t src, uint32_t dst, uint16_t sport,
                                            uint16_t dport, size_t payload, uint8_t fill, uint16_t id) {
  std::vector<uint8_t> d(8 + payload, fill);
  put16(&d[0], sport);
  put16(&d[2], dport);
  put16(&d[4], static_cast<uint16_t>(d.size()));
  put16(&d[6], 0);
  std::vector<std::vector<uint8_t>> out;
  for (size_t off = 0; off < d.size(); off += 1480) {
    size_t n = std::min<size_t>(1480, d.size() - off);
    auto frag = static_cast<uint16_t>(off / 8 | (off + n < d.size() ? 0x2000 : 0));
    out.push_back(ip_frame(src_mac, src, dst, 17, std::vector<uint8_t>(d.begin() + off, d.begin() + off + n), frag,
                           id, kBoardMac));
  }
  return out;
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

// ---- the wire ----

// The peer's side of the wire: frames written here reach the board as from
// a host on the wire, with any source address.
class PeerWire {
 public:
  explicit PeerWire(NetFixture &net) : mac_(net.peer_mac()) {
    fd_ = net.socket_in(Role::peer, AF_PACKET, SOCK_RAW, 0);
    ifindex_ = static_cast<int>(*net.in_thread(Role::peer, [&] { return if_nametoindex(net.peer_ifname()); }));
  }
  ~PeerWire() {
    if (fd_ >= 0) close(fd_);
  }
  PeerWire(const PeerWire &) = delete;
  PeerWire &operator=(const PeerWire &) = delete;
  bool ok() const { return fd_ >= 0 && ifindex_ > 0; }
  const uint8_t *mac() const { return mac_.data(); }
  bool send(const std::vector<uint8_t> &f) {
    struct sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_ifindex = ifindex_;
    ll.sll_halen = 6;
    memcpy(ll.sll_addr, kBoardMac, 6);
    return sendto(fd_, f.data(), f.size(), 0, reinterpret_cast<sockaddr *>(&ll), sizeof ll) ==
           static_cast<ssize_t>(f.size());
  }

 private:
  std::array<uint8_t, 6> mac_;
  int fd_ = -1, ifindex_ = 0;
};

// An unfragmented UDP datagram from the peer that ends a test's frames:
// read up to it, an endpoint's ring (or a kernel socket) holds whatever
// the frames before it brought.
std::vector<uint8_t> marker(const uint8_t *peer_mac, uint32_t peer, uint32_t dut, uint16_t dport) {
  return satest::udp_frame(kBoardMac, peer_mac, peer, dut, 5999, dport, {'m', 'a', 'r', 'k'});
}

// Reads a client's ring up to the marker: a letter per frame before it,
// the fill byte of each fragment (its last byte), '?' for anything else;
// nullopt when no marker came within 10 s.
std::optional<std::string> until_marker(Client &c) {
  std::string got;
  bool done = false, bad = false;
  std::vector<RxMsg> batch;
  std::string why;
  wait_until(
      [&] {
        batch.clear();
        if (c.reader.take_batch(batch, &why) < 0) bad = true;
        for (const RxMsg &m : batch) {
          if (done) break;
          const auto &f = m.frame;
          bool ipv4 = f.size() >= 34 && f[12] == 0x08 && f[13] == 0x00;
          if (ipv4 && f[23] == 17 && (get16(&f[20]) & 0x3fff) == 0 && f.size() >= 46 && memcmp(&f[42], "mark", 4) == 0)
            done = true;
          else
            got.push_back(ipv4 && (get16(&f[20]) & 0x3fff) != 0 ? static_cast<char>(f.back()) : '?');
        }
        return done || bad;
      },
      10s);
  if (!done) return std::nullopt;
  return got;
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
// dropped and counted (each request still completes). A port it filters
// only on another address or on a group is not its own to send from; an
// ICMP error passes only about a flow it holds.
TEST(SoftAdapterHostile, ForgedFramesDroppedOwnFramesPass) {
  Net n;
  ASSERT_TRUE(n.sa.ok()) << n.sa.error();
  uint32_t ip = satest::ip_of(n.net.dut_ip()), peer = satest::ip_of(n.net.peer_ip());
  uint32_t other = satest::ip_of("198.18.0.99");
  const uint32_t foreign = satest::ip_of("9.9.9.9"), group = satest::ip_of("239.9.9.9");
  struct Row {
    const char *what;
    std::vector<uint8_t> frame;
    bool pass;
  };
  std::vector<uint8_t> echo(16, 0);
  echo[0] = 8;
  std::vector<uint8_t> igmp = {0x16, 0, 0, 0, 239, 1, 2, 3};
  std::vector<uint8_t> pay(20, 0);
  auto about = [&](uint8_t type, uint8_t code, uint32_t dst, uint8_t proto, uint16_t port, uint16_t frag = 0x4000) {
    return ip_frame(kBoardMac, ip, peer, 1, icmp(type, code, type == 3 && code == 4 ? 576 : 0,
                                                 quoted(peer, dst, proto, 9, port, frag)));
  };
  std::vector<Row> rows = {
      {"UDP from its port", ip_frame(kBoardMac, ip, peer, 17, ports(9700, 9, 20)), true},
      {"TCP from its port", ip_frame(kBoardMac, ip, peer, 6, ports(9701, 9, 20)), true},
      {"UDP from its port on every address", ip_frame(kBoardMac, ip, peer, 17, ports(9706, 9, 20)), true},
      {"ICMP echo request", ip_frame(kBoardMac, ip, peer, 1, echo), true},
      {"ICMP echo reply", ip_frame(kBoardMac, ip, peer, 1, icmp(0, 0, 0x00010001)), true},
      {"IGMP", ip_frame(kBoardMac, ip, satest::ip_of("224.0.0.22"), 2, igmp), true},
      {"ARP for its address", arp_frame(kBoardMac, ip, peer), true},
      {"first fragment from its port", ip_frame(kBoardMac, ip, peer, 17, ports(9700, 9, 24), 0x2000, 77), true},
      {"its later fragment", ip_frame(kBoardMac, ip, peer, 17, std::vector<uint8_t>(16, 1), 0x0003, 77), true},
      {"first fragment of its echo request", ip_frame(kBoardMac, ip, peer, 1, echo, 0x2000, 80), true},
      {"later fragment of its echo request", ip_frame(kBoardMac, ip, peer, 1, std::vector<uint8_t>(16, 1), 0x0002, 80),
       true},
      {"port unreachable about its flow", about(3, 3, ip, 17, 9700), true},
      {"port unreachable about its flow on every address", about(3, 3, ip, 17, 9706), true},
      {"time exceeded about its TCP flow", about(11, 1, ip, 6, 9701), true},
      {"parameter problem about its flow", about(12, 0, ip, 17, 9700), true},
      {"UDP from a port it does not hold", ip_frame(kBoardMac, ip, peer, 17, ports(9702, 9, 20)), false},
      {"UDP from root's port", ip_frame(kBoardMac, ip, peer, 17, ports(9710, 9, 20)), false},
      {"TCP from a port it holds for UDP only", ip_frame(kBoardMac, ip, peer, 6, ports(9700, 9, 20)), false},
      {"UDP from a port it holds only on another address", ip_frame(kBoardMac, ip, peer, 17, ports(9703, 9, 20)),
       false},
      {"TCP from a port it holds only on another address", ip_frame(kBoardMac, ip, peer, 6, ports(9704, 9, 20)),
       false},
      {"UDP from a port it holds only on a group", ip_frame(kBoardMac, ip, peer, 17, ports(9705, 9, 20)), false},
      {"first fragment from a port it holds only on another address",
       ip_frame(kBoardMac, ip, peer, 17, ports(9703, 9, 24), 0x2000, 79), false},
      {"port unreachable about root's flow", about(3, 3, ip, 17, 9710), false},
      {"port unreachable about a port it holds for UDP only, as TCP", about(3, 3, ip, 6, 9700), false},
      {"port unreachable about its port on another address", about(3, 3, foreign, 17, 9703), false},
      {"port unreachable about its group", about(3, 3, group, 17, 9705), false},
      {"fragmentation needed about its own flow", about(3, 4, ip, 17, 9700), false},
      {"fragmentation needed about root's flow", about(3, 4, ip, 17, 9710), false},
      {"error quoting an ICMP message", about(3, 3, ip, 1, 9700), false},
      {"error quoting a later fragment", about(3, 3, ip, 17, 9700, 0x0010), false},
      {"error with a truncated quote", ip_frame(kBoardMac, ip, peer, 1, icmp(3, 3, 0, std::vector<uint8_t>(10, 0x45))),
       false},
      {"ICMP redirect", ip_frame(kBoardMac, ip, peer, 1, icmp(5, 1, other, quoted(peer, ip, 17, 9, 9700))), false},
      {"ICMP timestamp request", ip_frame(kBoardMac, ip, peer, 1, icmp(13, 0, 0x00010001)), false},
      {"ICMP router solicitation", ip_frame(kBoardMac, ip, peer, 1, icmp(10, 0)), false},
      {"another host's source address", ip_frame(kBoardMac, other, peer, 17, ports(9700, 9, 20)), false},
      {"ICMP from another address", ip_frame(kBoardMac, other, peer, 1, echo), false},
      {"forged source MAC", ip_frame(kOtherMac, ip, peer, 17, ports(9700, 9, 20)), false},
      {"ARP for another address", arp_frame(kBoardMac, other, peer), false},
      {"ARP with a forged sender MAC", arp_frame(kOtherMac, ip, peer), false},
      {"later fragment it never started", ip_frame(kBoardMac, ip, peer, 17, std::vector<uint8_t>(16, 1), 0x0003, 78),
       false},
      {"later ICMP fragment it never started", ip_frame(kBoardMac, ip, peer, 1, std::vector<uint8_t>(16, 1), 0x0003, 81),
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
    if (c.add_filter(ip, 9700, 1) != 0 || c.add_filter(ip, 9701, 2, QUOR_RX_FILTER_TCP) != 0 ||
        c.add_filter(foreign, 9703, 3) != 0 || c.add_filter(foreign, 9704, 4, QUOR_RX_FILTER_TCP) != 0 ||
        c.add_filter(group, 9705, 5) != 0 || c.add_filter(0, 9706, 6) != 0)
      return 101;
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

// What the peer's sockets make of nobody's forgeries, beside the same
// frames from root's endpoint: a datagram from root's port (nobody filters
// that port on a foreign address and on a group), "port unreachable" about
// root's flow, "fragmentation needed" (MTU 576) about nobody's own flow.
// Root's reach the peer (its socket takes the datagram, reports the
// refusal, the path MTU to the board drops); nobody's are dropped and
// counted, and the peer sees nothing of them.
TEST(SoftAdapterHostile, ForgeriesReachNoPeerSocket) {
  Net n;
  ASSERT_TRUE(n.sa.ok()) << n.sa.error();
  uint32_t ip = satest::ip_of(n.net.dut_ip()), peer = satest::ip_of(n.net.peer_ip());
  const uint8_t *peer_mac = n.net.peer_mac().data();
  Client root;
  ASSERT_EQ(root.start(), 0);
  ASSERT_EQ(root.add_filter(ip, 4101, 1), 0);
  // The peer's flows: 5101 with root's 4101, 5102 with nobody's 4103.
  auto peer_socket = [&](uint16_t port, uint16_t to) {
    int fd = n.net.socket_in(Role::peer, AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, n.net.peer_ip(), &a.sin_addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return -1;
    a.sin_port = htons(to);
    inet_pton(AF_INET, n.net.dut_ip(), &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return -1;
    struct timeval tv = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  };
  int s1 = peer_socket(5101, 4101), s2 = peer_socket(5102, 4103);
  ASSERT_GE(s1, 0);
  ASSERT_GE(s2, 0);
  // What the peer saw by the time root's next datagram reached 5101: the
  // first thing 5101 received (a datagram, or an error), and the path MTU
  // towards the board.
  auto peer_view = [&] {
    auto m = satest::udp_frame(peer_mac, kBoardMac, ip, peer, 4101, 5101, {'m', 'a', 'r', 'k'});
    if (root.send(m.data(), static_cast<uint32_t>(m.size())) != 0 || root.drain() != 0) return std::string("no send");
    std::string first;
    char buf[64];
    for (;;) {
      ssize_t r = recv(s1, buf, sizeof buf, 0);
      std::string got = r >= 0 ? std::string(buf, static_cast<size_t>(r)) : std::string(strerrorname_np(errno));
      if (first.empty()) first = got;
      if (got == "mark" || got == "EAGAIN") break;
    }
    int mtu = 0;
    socklen_t len = sizeof mtu;
    getsockopt(s2, IPPROTO_IP, IP_MTU, &mtu, &len);
    return first + ", mtu " + std::to_string(mtu);
  };
  std::vector<uint8_t> forged(8, 'x');
  struct Row {
    const char *what;
    std::vector<uint8_t> frame;
    const char *by_root;  // the peer's view after root sent it
  } rows[] = {
      {"UDP from root's port", satest::udp_frame(peer_mac, kBoardMac, ip, peer, 4101, 5101, forged),
       "xxxxxxxx, mtu 1500"},
      {"port unreachable about root's flow",
       ip_frame(kBoardMac, ip, peer, 1, icmp(3, 3, 0, quoted(peer, ip, 17, 5101, 4101)), 0x4000, 1, peer_mac),
       "ECONNREFUSED, mtu 1500"},
      {"fragmentation needed about nobody's own flow",
       ip_frame(kBoardMac, ip, peer, 1, icmp(3, 4, 576, quoted(peer, ip, 17, 5102, 4103)), 0x4000, 1, peer_mac),
       "mark, mtu 576"},
  };
  Client mine;  // nobody's, in its process
  UserProcess nobody(
      n.net, kPlain, false,
      [&] {
        if (mine.start() != 0) return 1;
        bool ok = mine.add_filter(satest::ip_of("9.9.9.9"), 4101, 1) == 0 &&
                  mine.add_filter(satest::ip_of("239.9.9.9"), 4101, 2) == 0 && mine.add_filter(ip, 4103, 3) == 0;
        return ok ? 0 : 2;
      },
      [&](char q) {
        const Row &r = rows[q - '0'];
        kop_soft_stats_t before = mine.stats();
        if (mine.send(r.frame.data(), static_cast<uint32_t>(r.frame.size()), 14) != 0 || mine.drain() != 0)
          return std::string("no send");
        kop_soft_stats_t after = mine.stats();
        return "sent " + std::to_string(after.ep_sent - before.ep_sent) + ", refused " +
               std::to_string(after.ep_invalid - before.ep_invalid);
      });
  ASSERT_EQ(nobody.status(), 0);
  ASSERT_EQ(peer_view(), "mark, mtu 1500");
  for (size_t i = 0; i < std::size(rows); i++) {
    SCOPED_TRACE(rows[i].what);
    EXPECT_EQ(nobody.ask(static_cast<char>('0' + i)).value_or("no answer"), "sent 0, refused 1");
    EXPECT_EQ(peer_view(), "mark, mtu 1500") << "nobody's forgery reached the peer";
    ASSERT_EQ(root.send(rows[i].frame.data(), static_cast<uint32_t>(rows[i].frame.size())), 0);
    EXPECT_EQ(peer_view(), rows[i].by_root);
  }
  close(s1);
  close(s2);
}

// Fragments of a 3,000-byte datagram from the peer's kernel to a port
// root's endpoint filters: the endpoint takes them whoever else's kernel
// socket holds the port; only when the kernel sockets on it are all root's
// own (the datagram library reserves its ports so) does the kernel take
// them, as before.
TEST(SoftAdapterHostile, FragmentsOfAFilteredPortReachOnlyItsOwner) {
  Net n;
  ASSERT_TRUE(n.sa.ok()) << n.sa.error();
  uint32_t ip = satest::ip_of(n.net.dut_ip());
  constexpr uint16_t kNobodysMarks = 6019;  // a port of nobody's with no filter: the kernel's path
  struct Row {
    const char *what;
    uint16_t port;
    bool nobody_binds, root_binds;
    const char *ring;  // root's endpoint: a letter per fragment
    size_t nobody_gets, root_socket_gets;
  } rows[] = {
      {"nobody's wildcard socket on root's port", 6011, true, false, "fff", 0, 0},
      {"root's own socket (a datagram channel's reservation)", 6012, false, true, "", 0, 3000},
      {"no kernel socket (a stack's port)", 6013, false, false, "fff", 0, 0},
  };
  Client root;
  ASSERT_EQ(root.start(), 0);
  std::vector<int> root_socks;
  for (const Row &r : rows) {
    ASSERT_EQ(root.add_filter(ip, r.port, 1), 0) << r.what;
    if (!r.root_binds) continue;
    root_socks.push_back(n.net.socket_in(Role::dut, AF_INET, SOCK_DGRAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(r.port);
    ASSERT_EQ(bind(root_socks.back(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << r.what;
  }
  // nobody's kernel sockets, bound after root's filters (which reserve
  // nothing in the kernel): it answers with the bytes its socket on a
  // row's port holds once its marker arrived.
  std::vector<int> held;
  UserProcess nobody(
      n.net, kPlain, true,
      [&] {
        for (uint16_t port : {rows[0].port, kNobodysMarks}) {
          int fd = socket(AF_INET, SOCK_DGRAM, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_port = htons(port);
          if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return 1;
          held.push_back(fd);
        }
        return 0;
      },
      [&](char) {
        char buf[4096];
        struct pollfd pf = {held[1], POLLIN, 0};
        if (poll(&pf, 1, 10000) != 1 || recv(held[1], buf, sizeof buf, 0) < 0) return std::string("no marker");
        ssize_t r = recv(held[0], buf, sizeof buf, MSG_DONTWAIT);
        return std::to_string(r < 0 ? 0 : r);
      });
  ASSERT_EQ(nobody.status(), 0);
  int tx = n.net.socket_in(Role::peer, AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(tx, 0);
  // The markers take the datagrams' own path (a first datagram waits for
  // the peer's address resolution; a frame from the side would overtake it).
  auto send_to = [&](uint16_t port, const std::string &d) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(ip);
    return sendto(tx, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
           static_cast<ssize_t>(d.size());
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_TRUE(send_to(r.port, std::string(3000, 'f')));
    ASSERT_TRUE(send_to(r.port, "mark"));
    ASSERT_TRUE(send_to(kNobodysMarks, "mark"));
    EXPECT_EQ(until_marker(root).value_or("no marker"), r.ring);
    if (r.nobody_binds) {
      EXPECT_EQ(nobody.ask('c').value_or("no answer"), std::to_string(r.nobody_gets));
    }
    if (r.root_binds) {
      char buf[4096];
      struct pollfd pf = {root_socks[0], POLLIN, 0};
      ssize_t got = poll(&pf, 1, 10000) == 1 ? recv(root_socks[0], buf, sizeof buf, 0) : -1;
      EXPECT_EQ(got, static_cast<ssize_t>(r.root_socket_gets));
    }
  }
  close(tx);
  for (int fd : root_socks) close(fd);
}

// A host on the wire forges a first fragment with the identification of
// root's datagram (from root's peer, to nobody's port): nobody's ring never
// holds root's data, whichever comes first. Every first fragment goes by
// its own ports; the second of two that disagree is dropped with the rest
// of both datagrams (the first went where it went), as a host drops a
// datagram whose fragments overlap.
TEST(SoftAdapterHostile, AForgedFirstFragmentStealsNoDatagram) {
  Net n;
  ASSERT_TRUE(n.sa.ok()) << n.sa.error();
  uint32_t ip = satest::ip_of(n.net.dut_ip()), peer = satest::ip_of(n.net.peer_ip());
  constexpr uint16_t kRootPort = 6021, kNobodyPort = 6022;
  Client root;
  ASSERT_EQ(root.start(), 0);
  ASSERT_EQ(root.add_filter(ip, kRootPort, 1), 0);
  Client mine;
  UserProcess nobody(
      n.net, kPlain, false, [&] { return mine.start() == 0 && mine.add_filter(ip, kNobodyPort, 1) == 0 ? 0 : 1; },
      [&](char) { return until_marker(mine).value_or("no marker"); });
  ASSERT_EQ(nobody.status(), 0);
  PeerWire wire(n.net);
  ASSERT_TRUE(wire.ok());
  // The order of a row's frames: R0..R2 root's datagram, N its forged
  // first fragment (same identification), n one of another.
  struct Row {
    const char *what;
    const char *order;
    const char *root_gets, *nobody_gets;
  } rows[] = {
      {"root's datagram alone", "R0 R1 R2", "RRR", ""},
      {"its later fragments first", "R2 R1 R0", "RRR", ""},
      {"a forged first fragment before it", "N R0 R1 R2", "", "N"},
      {"a forged first fragment after its first", "R0 N R1 R2", "R", ""},
      {"a forged first fragment after it", "R0 R1 R2 N", "RRR", "N"},
      {"a forged first fragment of another datagram", "n R0 R1 R2", "RRR", "N"},
  };
  uint16_t id = 100;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    id += 2;
    auto mine_frags = fragments(wire.mac(), peer, ip, 5000, kRootPort, 2992, 'R', id);
    auto forged = fragments(wire.mac(), peer, ip, 5000, kNobodyPort, 2992, 'N', id)[0];
    auto other = fragments(wire.mac(), peer, ip, 5000, kNobodyPort, 2992, 'N', static_cast<uint16_t>(id + 1))[0];
    for (const char *p = r.order; *p; p++) {
      const std::vector<uint8_t> *f = *p == 'R'   ? &mine_frags[static_cast<size_t>(p[1] - '0')]
                                      : *p == 'N' ? &forged
                                      : *p == 'n' ? &other
                                                  : nullptr;
      if (f != nullptr) {
        ASSERT_TRUE(wire.send(*f));
      }
    }
    ASSERT_TRUE(wire.send(marker(wire.mac(), peer, ip, kRootPort)));
    ASSERT_TRUE(wire.send(marker(wire.mac(), peer, ip, kNobodyPort)));
    EXPECT_EQ(until_marker(root).value_or("no marker"), r.root_gets);
    EXPECT_EQ(nobody.ask('c').value_or("no answer"), r.nobody_gets);
  }
}

// A host on the wire floods the fragment tables while root's datagram is
// under way: 300 first fragments that never complete (from its own address,
// then from 300 forged ones), 100 stray later fragments while root's wait
// for their first. Root's endpoint, and beside it a kernel socket of root's,
// still receive the whole datagram.
TEST(SoftAdapterHostile, FragmentFloodsBreakNoOnesDatagram) {
  Net n;
  ASSERT_TRUE(n.sa.ok()) << n.sa.error();
  uint32_t ip = satest::ip_of(n.net.dut_ip()), peer = satest::ip_of(n.net.peer_ip());
  constexpr uint16_t kEndpointPort = 6031, kKernelPort = 6032, kFloodPort = 6033;
  Client root;
  ASSERT_EQ(root.start(), 0);
  ASSERT_EQ(root.add_filter(ip, kEndpointPort, 1), 0);
  int ks = n.net.socket_in(Role::dut, AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(ks, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kKernelPort);
  ASSERT_EQ(bind(ks, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  PeerWire wire(n.net);
  ASSERT_TRUE(wire.ok());
  // Waits until the board took every frame sent so far, so that a burst
  // is never lost on its way (the wire's own queues are bounded).
  uint64_t sent = root.stats().wire_rx;
  auto send = [&](const std::vector<uint8_t> &f) {
    sent++;
    return wire.send(f) && (sent % 128 != 0 || wait_until([&] { return root.stats().wire_rx >= sent; }, 10s));
  };
  struct Row {
    const char *what;
    bool firsts;     // unfinished first fragments, else stray later ones
    int count, sources;
  } rows[] = {
      {"300 unfinished first fragments from one host", true, 300, 1},
      {"300 unfinished first fragments from 300 hosts", true, 300, 300},
      {"100 stray later fragments from one host", false, 100, 1},
      {"100 stray later fragments from 100 hosts", false, 100, 100},
  };
  uint16_t id = 1000;
  for (const Row &r : rows) {
    for (uint16_t port : {kEndpointPort, kKernelPort}) {
      SCOPED_TRACE(std::string(r.what) + (port == kKernelPort ? ", to a kernel socket" : ", to an endpoint"));
      auto victim = fragments(wire.mac(), peer, ip, 5000, port, 2992, 'V', ++id);
      std::vector<std::vector<uint8_t>> flood;
      for (int i = 0; i < r.count; i++) {
        uint32_t src = satest::ip_of("198.18.1.0") + static_cast<uint32_t>(i % r.sources);
        auto f = fragments(wire.mac(), src, ip, 5001, kFloodPort, 2992, 'A', static_cast<uint16_t>(20000 + i));
        flood.push_back(r.firsts ? f[0] : f[1]);
      }
      if (r.firsts) {
        ASSERT_TRUE(send(victim[0]));
        for (const auto &f : flood) ASSERT_TRUE(send(f));
        ASSERT_TRUE(send(victim[1]) && send(victim[2]));
      } else {
        ASSERT_TRUE(send(victim[1]) && send(victim[2]));
        for (const auto &f : flood) ASSERT_TRUE(send(f));
        ASSERT_TRUE(send(victim[0]));
      }
      ASSERT_TRUE(send(marker(wire.mac(), peer, ip, port)));
      if (port == kEndpointPort) {
        EXPECT_EQ(until_marker(root).value_or("no marker"), "VVV");
        continue;
      }
      // The kernel: the whole datagram, then the marker.
      char buf[4096];
      ssize_t first = -1;
      struct pollfd pf = {ks, POLLIN, 0};
      while (poll(&pf, 1, 10000) == 1) {
        ssize_t got = recv(ks, buf, sizeof buf, 0);
        if (first < 0) first = got;
        if (got == 4 && memcmp(buf, "mark", 4) == 0) break;
      }
      EXPECT_EQ(first, 2992);
    }
  }
  close(ks);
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

// Users other than root together never take the whole board: an eighth of
// it (at least one endpoint; --root-endpoints sets it) stays root's. Two
// users take all they may (each at most half the board), a third gets
// EDQUOT, and root still gets what was kept for it.
TEST(SoftAdapterHostile, EndpointsKeptForRoot) {
  struct Row {
    const char *what;
    std::vector<std::string> args;
    const char *first, *second, *third, *root;  // claims, and the refusal that ended them
  } rows[] = {
      {"an eighth of the board by default", {"--endpoints", "16"}, "8 EDQUOT", "6 EDQUOT", "0 EDQUOT", "2 EBUSY"},
      {"--root-endpoints 5", {"--endpoints", "16", "--root-endpoints", "5"}, "8 EDQUOT", "3 EDQUOT", "0 EDQUOT",
       "5 EBUSY"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    Net n(r.args);
    ASSERT_TRUE(n.sa.ok()) << n.sa.error();
    // Claims endpoints until refused; they stay held while the process lives.
    std::vector<std::unique_ptr<Client>> held;
    auto claim_all = [&](char) {
      for (;;) {
        auto c = std::make_unique<Client>();
        int rc = c->open();
        if (rc == 0) rc = c->claim();
        if (rc != 0) return std::to_string(held.size()) + " " + strerrorname_np(rc);
        held.push_back(std::move(c));
      }
    };
    UserProcess first(n.net, kPlain, false, [] { return 0; }, claim_all);
    UserProcess second(n.net, kPlain, false, [] { return 0; }, claim_all, 4242);
    UserProcess third(n.net, kPlain, false, [] { return 0; }, claim_all, 4243);
    EXPECT_EQ(first.ask('c').value_or("no answer"), r.first);
    EXPECT_EQ(second.ask('c').value_or("no answer"), r.second);
    EXPECT_EQ(third.ask('c').value_or("no answer"), r.third);
    EXPECT_EQ(claim_all('c'), r.root);
    held.clear();
  }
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
