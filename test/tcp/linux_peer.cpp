/*
 * Gives a test raw Ethernet frames on one end of a virtual link and ordinary Linux TCP sockets on
 * the other, so the kernel can act as the stack's peer. Net's constructor builds the namespaces
 * and binds a packet socket to the wire; send_frame and wait_frames then carry traffic by hand,
 * and tcp_socket opens descriptors inside the peer namespace. The free functions work on those
 * descriptors and turn errno into return values, so callers need no host socket headers.
 */
#include "linux_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "netfixture.h"
#include "sin_of.h"

namespace linuxpeer {

using qel::testnet::NetFixture;
using qel::testnet::Role;
using qel::testnet::sin_of;

const char *const kPeerIp = NetFixture::kPeerIp;
const char *const kDutIp = NetFixture::kDutIp;

struct Net::Impl {
  NetFixture net;
};

Net::Net() : impl_(std::make_unique<Impl>()) {
  if (!impl_->net.ok()) {
    error_ = impl_->net.error();
    return;
  }
  std::string why;
  // The lookup runs inside the wire namespace because interface indexes belong to a namespace;
  // if_nametoindex gives 0 when the name is unknown.
  auto index = impl_->net.in_thread(Role::wire, [] { return if_nametoindex("wire0"); }, &why);
  if (!index || *index == 0) {
    error_ = "no wire0 in the wire namespace " + why;
    return;
  }
  packet_fd_ = impl_->net.socket_in(Role::wire, AF_PACKET, SOCK_RAW | SOCK_NONBLOCK, htons(ETH_P_ALL));
  if (packet_fd_ < 0) {
    error_ = "packet socket: " + std::string(strerror(-packet_fd_));
    return;
  }
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  sll.sll_ifindex = static_cast<int>(*index);
  // Binding ties the socket to this one interface, which also lets send_frame call send without an
  // address.
  if (bind(packet_fd_, reinterpret_cast<sockaddr *>(&sll), sizeof sll) != 0)
    error_ = "binding the packet socket: " + std::string(strerror(errno));
}

Net::~Net() {
  if (packet_fd_ >= 0) close(packet_fd_);
}

int Net::send_frame(const Bytes &frame) {
  // The wire carries at least the Ethernet minimum.
  Bytes f = frame;
  // 60 bytes is the minimum without the checksum: a bare ACK of 14 + 20 + 20 = 54 bytes gains six
  // zeros, which the IP total length excludes.
  if (f.size() < 60) f.resize(60, 0);
  ssize_t n = send(packet_fd_, f.data(), f.size(), 0);
  return n < 0 ? -errno : 0;
}

void Net::wait_frames(int ms, std::vector<Bytes> *out) {
  pollfd pfd{packet_fd_, POLLIN, 0};
  if (poll(&pfd, 1, ms) <= 0) return;
  // Drains the queue until the non-blocking read fails, normally with EAGAIN. An outgoing copy can
  // also wake the poll, so nothing may be appended even before ms has passed.
  for (;;) {
    Bytes buf(65536);
    sockaddr_ll from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(packet_fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &fl);
    if (n < 0) return;
    if (from.sll_pkttype == PACKET_OUTGOING) continue;  // our own, seen leaving
    buf.resize(static_cast<size_t>(n));
    out->push_back(std::move(buf));
  }
}

int Net::tcp_socket() {
  int fd = impl_->net.socket_in(Role::peer, AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return fd;
  // The host's default may be another algorithm: the tests pin one.
  static const char kCc[] = "cubic";
  if (setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, kCc, sizeof kCc - 1) != 0) {
    int e = errno;
    close(fd);
    return -e;
  }
  return fd;
}

namespace {

// Must wrap the system call directly, so that errno is still that call's own.
int result(int r) { return r < 0 ? -errno : r; }

}  // namespace

int listen_on(int fd, uint16_t port) {
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = sin_of(kPeerIp, port);
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return -errno;
  return result(listen(fd, 16));
}

// On a non-blocking socket a handshake under way shows as -EINPROGRESS; its outcome is read later
// with pending_error.
int connect_to_dut(int fd, uint16_t port) {
  sockaddr_in a = sin_of(kDutIp, port);
  return result(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a));
}

// Linux does not pass the listener's non-blocking flag on to accepted sockets, so it is asked for
// here.
int accept_one(int fd) { return result(accept4(fd, nullptr, nullptr, SOCK_NONBLOCK)); }

long send_some(int fd, const uint8_t *data, size_t len) {
  // With MSG_NOSIGNAL a closed connection gives -EPIPE instead of a SIGPIPE that would end the
  // test process.
  ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
  return n < 0 ? -errno : n;
}

long recv_some(int fd, uint8_t *buf, size_t len) {
  ssize_t n = recv(fd, buf, len, 0);
  return n < 0 ? -errno : n;
}

int shut_wr(int fd) { return result(shutdown(fd, SHUT_WR)); }

int pending_error(int fd) {
  int e = 0;
  socklen_t l = sizeof e;
  // Reading SO_ERROR also clears it, so a second call gives 0 unless a new error has come.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &l) != 0) return errno;
  return e;
}

int abort_close(int fd) {
  linger lg{1, 0};
  if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0) return -errno;
  return result(close(fd));
}

int close_fd(int fd) { return result(close(fd)); }

Info info(int fd) {
  tcp_info ti{};
  socklen_t l = sizeof ti;
  Info r;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &l) != 0) return r;
  r.ok = true;
  r.sack = ti.tcpi_options & TCPI_OPT_SACK;
  r.timestamps = ti.tcpi_options & TCPI_OPT_TIMESTAMPS;
  r.wscale = ti.tcpi_options & TCPI_OPT_WSCALE;
  r.snd_wscale = ti.tcpi_snd_wscale;
  r.rcv_wscale = ti.tcpi_rcv_wscale;
  r.snd_mss = ti.tcpi_snd_mss;
  r.total_retrans = ti.tcpi_total_retrans;
  r.state = ti.tcpi_state;
  return r;
}

int set_opt(int fd, Opt which, int v) {
  int level = SOL_SOCKET, name = SO_RCVBUF;
  switch (which) {
    case RCVBUF:
      break;
    case SNDBUF:
      name = SO_SNDBUF;
      break;
    case NODELAY:
      level = IPPROTO_TCP;
      name = TCP_NODELAY;
      break;
  }
  return result(setsockopt(fd, level, name, &v, sizeof v));
}

}  // namespace linuxpeer
