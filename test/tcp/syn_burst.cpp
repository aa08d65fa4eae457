// Bad-checksum SYN bursts from the peer (see syn_burst.h).

#include "syn_burst.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "sin_of.h"

namespace tcptest {

using namespace qel::testnet;
using Clock = std::chrono::steady_clock;

namespace {

// Adds the carries back in for the ones' complement sum. It loops because one pass can carry
// again: 0x1ffff becomes 0x10000, then 1.
uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

// Sums big-endian 16-bit words; an odd last byte counts as the high half, so 01 02 03 gives 0x0102
// + 0x0300 = 0x0402. A sum can be continued through the last argument only if the earlier part had
// an even length.
uint32_t sum16(const uint8_t *p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
  return sum;
}

void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Ethernet, IPv4 and a bare SYN; the TCP checksum off by a constant.
std::vector<uint8_t> bad_syn(const uint8_t *dmac, const uint8_t *smac, in_addr src, in_addr dst, uint16_t sport,
                             uint16_t dport, uint32_t seq) {
  // 14 bytes of Ethernet, 20 of IPv4 and 20 of TCP; being zero-filled, fields not set below stay
  // 0.
  std::vector<uint8_t> f(54);
  std::memcpy(f.data(), dmac, 6);
  std::memcpy(f.data() + 6, smac, 6);
  put16(f.data() + 12, ETHERTYPE_IP);
  uint8_t *ip = f.data() + 14;
  ip[0] = 0x45;
  put16(ip + 2, 40);
  ip[8] = 64;
  ip[9] = IPPROTO_TCP;
  std::memcpy(ip + 12, &src, 4);
  std::memcpy(ip + 16, &dst, 4);
  // Comes after the other IP fields are set and while the checksum field itself is still 0, as the
  // sum covers both.
  put16(ip + 10, static_cast<uint16_t>(~fold(sum16(ip, 20))));
  uint8_t *tcp = ip + 20;
  put16(tcp, sport);
  put16(tcp + 2, dport);
  for (int b = 0; b < 4; b++) tcp[4 + b] = static_cast<uint8_t>(seq >> (24 - 8 * b));
  tcp[12] = 5 << 4;
  tcp[13] = 0x02;
  put16(tcp + 14, 0xffff);
  uint8_t pseudo[12] = {};
  std::memcpy(pseudo, &src, 4);
  std::memcpy(pseudo + 4, &dst, 4);
  pseudo[9] = IPPROTO_TCP;
  pseudo[11] = 20;
  // The right checksum over pseudo-header and TCP header, then some bits flipped. The result can
  // never match, not even through 0 and 0xffff being equal in ones' complement, as that would take
  // flipping all 16 bits.
  put16(tcp + 16, static_cast<uint16_t>(~fold(sum16(tcp, 20, sum16(pseudo, 12))) ^ 0x5a5a));
  return f;
}

}  // namespace

SynBurst syn_burst(NetFixture &net, const char *addr, uint16_t port, int n, Millis timeout) {
  SynBurst r;
  int pf = net.socket_in(Role::peer, AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  int in = net.socket_in(Role::peer, AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int fd = net.socket_in(Role::peer, AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // Every exit after the sockets are opened goes through here, so each one that opened is closed
  // once; an empty reason means success.
  auto done = [&](const std::string &why) {
    r.error = why;
    for (int s : {pf, in, fd})
      if (s >= 0) close(s);
    return r;
  };
  if (pf < 0 || in < 0 || fd < 0) return done("peer sockets");
  ifreq ifr{};
  snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", net.peer_ifname());
  if (ioctl(in, SIOCGIFINDEX, &ifr) != 0) return done("the peer interface's index");
  arpreq ar{};
  sockaddr_in pa = sin_of(addr, 0);
  std::memcpy(&ar.arp_pa, &pa, sizeof pa);
  snprintf(ar.arp_dev, sizeof ar.arp_dev, "%s", net.peer_ifname());
  // An entry without ATF_COM is still unresolved and has no usable MAC.
  if (ioctl(in, SIOCGARP, &ar) != 0 || !(ar.arp_flags & ATF_COM)) return done("no MAC for the target in the peer's table");
  const uint8_t *dmac = reinterpret_cast<const uint8_t *>(ar.arp_ha.sa_data);
  sockaddr_ll ll{};
  ll.sll_family = AF_PACKET;
  ll.sll_ifindex = ifr.ifr_ifindex;
  ll.sll_halen = ETH_ALEN;
  std::memcpy(ll.sll_addr, dmac, ETH_ALEN);

  in_addr src{}, dst{};
  inet_pton(AF_INET, net.peer_ip(), &src);
  inet_pton(AF_INET, addr, &dst);
  // All frames are built before the clock starts, so the timing covers sending and not checksums.
  std::vector<std::vector<uint8_t>> frames;
  frames.reserve(static_cast<size_t>(n));
  // Source ports run from 20000 to 59999 and then repeat: frame 40000 uses 20000 again, but with
  // another sequence number.
  for (int i = 0; i < n; i++)
    frames.push_back(bad_syn(dmac, net.peer_mac().data(), src, dst, static_cast<uint16_t>(20000 + i % 40000), port,
                             0x10000000u + static_cast<uint32_t>(i) * 7919u));

  sockaddr_in to = sin_of(addr, port);
  auto t0 = Clock::now();
  for (auto &f : frames) {
    // A full queue is retried at once, so the same frame is offered until taken and none is
    // skipped; other errors end the burst.
    while (sendto(pf, f.data(), f.size(), 0, reinterpret_cast<sockaddr *>(&ll), sizeof ll) < 0)
      if (errno != ENOBUFS && errno != EAGAIN) return done(std::string("burst send: ") + strerror(errno));
  }
  auto t1 = Clock::now();
  // The socket is non-blocking, so EINPROGRESS is the normal answer and the poll below sets the
  // time limit.
  if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 && errno != EINPROGRESS)
    return done(std::string("connect: ") + strerror(errno));
  pollfd p{fd, POLLOUT, 0};
  int ready = poll(&p, 1, static_cast<int>(timeout.count()));
  auto t2 = Clock::now();
  int err = 0;
  socklen_t len = sizeof err;
  if (ready != 1) return done("the connection was not answered within " + std::to_string(timeout.count()) + " ms");
  // A refused connection also makes the socket ready, so only SO_ERROR tells success from failure.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
    return done(std::string("connect: ") + strerror(err));
  r.send_s = std::chrono::duration<double>(t1 - t0).count();
  r.connect_ms = std::chrono::duration<double, std::milli>(t2 - t1).count();
  // Counts the wait for the answer too: 1000 frames written in 0.4 s and answered 100 ms later
  // give 2000 a second, not 2500.
  r.frames_per_s = n / std::chrono::duration<double>(t2 - t0).count();
  done("");
  return r;
}

}  // namespace tcptest
