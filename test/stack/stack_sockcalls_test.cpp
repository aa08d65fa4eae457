// The socket-call layer over the in-memory link: host addresses, option
// numbers and message headers in, the stack's behaviour out; the host
// flags that share bits with the stack's own; the waits of connect and
// accept and the partial-progress rule, through a small test protocol.
//
// Host structures are spelled out here (the host's socket headers would
// clash with the stack's names), with the host's numbers.

#include <sys/time.h>

#include <atomic>
#include <thread>

#include "bsd/kern/kern_sleepq.h"
#include "bsd/kern/sockcalls.h"
#include "bsd/netinet/hstk_hooks.h"
#include "bsd/netinet/in_pcb.h"
#include "bsd/sys/domain.h"
#include "bsd/sys/mbuf.h"
#include "bsd/sys/poll.h"
#include "bsd/sys/proc.h"
#include "bsd/sys/protosw.h"
#include "pkt.h"
#include "shim_if/hstk_shim_context.h"
#include "shim_if/sk_poll_state.h"

namespace {

using namespace pkt;

// ---- the host's side ----

namespace host {
// These are the host's values, not the stack's. Tests pass them where the layer expects host
// numbers, and use the bsd:: names where they look directly at stack fields.
constexpr int AF_INET = 2, AF_INET6 = 10;
constexpr int SOL_IP = 0, SOL_SOCKET = 1;
constexpr int SO_REUSEADDR = 2, SO_PRIORITY = 12, SO_REUSEPORT = 15, SO_RCVTIMEO = 20, SO_SNDTIMEO = 21,
              SO_BINDTODEVICE = 25, SO_TIMESTAMPNS = 35;
constexpr int IP_TOS = 1, IP_PKTINFO = 8, IP_MTU_DISCOVER = 10, IP_ADD_SOURCE_MEMBERSHIP = 39;
constexpr int MSG_TRUNC = 0x20, MSG_CTRUNC = 0x8, MSG_WAITALL = 0x100, MSG_NOSIGNAL = 0x4000,
              MSG_WAITFORONE = 0x10000, MSG_DONTWAIT = 0x40;
constexpr int F_GETFD = 1, F_SETFD = 2, F_GETFL = 3, F_SETFL = 4, O_NONBLOCK = 0x800;

using sockaddr_in = pkt::HostSin;
// The family takes the first 16 bits and there is no length byte, unlike the stack's own
// addresses. The size is 2 + 2 + 4 + 16 + 4 = 28, the length the IPv6 cases pass in.
struct sockaddr_in6 {
  uint16_t family;
  uint16_t port;
  uint32_t flow;
  uint8_t addr[16];
  uint32_t scope;
};
static_assert(sizeof(sockaddr_in6) == 28);
}  // namespace host

host::sockaddr_in hsin(uint32_t addr, uint16_t port) { return host_sin(addr, port); }
::sockaddr *sa(void *p) { return static_cast<::sockaddr *>(p); }

// A stack datagram socket through the layer.
struct Handle {
  void *so = nullptr;
  explicit Handle(int type = bsd::SOCK_DGRAM, int domain = host::AF_INET) {
    // EXPECT rather than ASSERT, because the ASSERT macros return from the function and a
    // constructor cannot return their value. On failure so may stay null, and the destructor
    // allows for that.
    EXPECT_EQ(bsd_socket_create(domain, type, 0, &so), 0);
  }
  ~Handle() {
    if (so) bsd_socket_close(so);
  }
  // The layer hands out the stack's own socket as an opaque pointer, so the cast lets a test read
  // fields such as so_options and so_state or play the protocol's part.
  bsd::socket *bso() const { return static_cast<bsd::socket *>(so); }
  int bind(uint32_t addr, uint16_t port) {
    host::sockaddr_in s = hsin(addr, port);
    return bsd_socket_bind(so, sa(&s), sizeof s);
  }
  int setint(int level, int name, int v) { return bsd_socket_setsockopt(so, level, name, reinterpret_cast<char *>(&v), sizeof v); }
};

class SockcallTest : public StackTest {};

// ---- addresses ----

TEST_F(SockcallTest, HostAddressesConverted) {
  host::sockaddr_in in = hsin(ip4("198.18.0.2"), 4242);
  host::sockaddr_in6 mapped{host::AF_INET6, __builtin_bswap16(4242), 7, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff,
                                                                        198, 18, 0, 2}, 9};
  host::sockaddr_in6 plain6 = mapped;
  // Clearing one 0xff byte breaks the ::ffff prefix, so the address is ordinary IPv6 and must come
  // through at its full 28 bytes.
  plain6.addr[10] = 0;
  struct Case {
    const char *name;
    const void *in;
    int len;
    // When error is not zero, the loop stops before the last two fields, so their zeros are
    // fillers and not expectations.
    int error;
    int olen;
    int family;
  } cases[] = {
      {"IPv4", &in, 16, 0, 16, bsd::AF_INET},
      {"IPv4-mapped IPv6 becomes IPv4", &mapped, 28, 0, 16, bsd::AF_INET},
      {"other IPv6 keeps its family byte", &plain6, 28, 0, 28, host::AF_INET6},
      {"IPv4 with the whole buffer", &in, 128, 0, 128, bsd::AF_INET},
      {"negative length", &in, -1, EINVAL, 0, 0},
      {"beyond the 128-byte buffer", &in, 129, EINVAL, 0, 0},
  };
  for (const Case &c : cases) {
    bsd::sockaddr_storage out;
    // The fill makes bytes that the conversion leaves alone visible. The sin_zero check below
    // depends on it, above all for the mapped address, whose result is built in a different
    // layout.
    std::memset(&out, 0xee, sizeof out);
    int olen = 0;
    // Larger than any length in the table, so the cases of 128 and 129 bytes name memory that
    // exists, and the bytes after the address are zeros.
    char big[256] = {};
    // The copy size follows the source object: taking 28 bytes from the 16-byte IPv4 structure
    // would read past its end.
    std::memcpy(big, c.in, c.in == &in ? sizeof in : sizeof mapped);
    ASSERT_EQ(convert_from_sockaddr_os(reinterpret_cast<::sockaddr_storage *>(&out), &olen, sa(big), c.len), c.error)
        << c.name;
    if (c.error) continue;
    EXPECT_EQ(olen, c.olen) << c.name;
    EXPECT_EQ(out.ss_len, c.olen) << c.name;
    EXPECT_EQ(out.ss_family, c.family) << c.name;
    if (c.family == bsd::AF_INET) {
      auto *sin = reinterpret_cast<bsd::sockaddr_in *>(&out);
      EXPECT_EQ(sin->sin_port, __builtin_bswap16(4242)) << c.name;
      EXPECT_EQ(sin->sin_addr.s_addr, ip4("198.18.0.2")) << c.name;
      EXPECT_EQ(Bytes(sin->sin_zero, sin->sin_zero + 8), Bytes(8)) << c.name;
    }
  }
  // And back: the family becomes 16 bits again.
  bsd::sockaddr_in s = sa_in(ip4("198.18.0.2"), 4242);
  host::sockaddr_in back{};
  // The stack starts an address with a length byte and a family byte, here 16 and 2. Left
  // unconverted, a little-endian host would read them as the family 0x0210, so the whole 16-bit
  // field has to be rewritten.
  convert_to_sockaddr_os(sa(&back), sa(&s), sizeof s);
  EXPECT_EQ(back.family, host::AF_INET);
  EXPECT_EQ(back.port, __builtin_bswap16(4242));
  EXPECT_EQ(back.addr, ip4("198.18.0.2"));
}

TEST_F(SockcallTest, AddressLengthsRefused) {
  Handle h;
  host::sockaddr_in s = hsin(0, 7777);
  EXPECT_EQ(bsd_socket_bind(h.so, sa(&s), -1), EINVAL);
  // The limit is the 128 bytes of the address buffer, so 129 is the first length that is too long.
  // A length of 8 passes this limit and is refused further down.
  EXPECT_EQ(bsd_socket_bind(h.so, sa(&s), 129), EINVAL);
  EXPECT_EQ(bsd_socket_connect(h.so, sa(&s), 4096), EINVAL);
  EXPECT_EQ(bsd_socket_bind(h.so, sa(&s), 8), EINVAL) << "the stack's own length check";
  // Succeeds on the same socket, which shows that the refused calls before it left the socket
  // unbound.
  ASSERT_EQ(bsd_socket_bind(h.so, sa(&s), sizeof s), 0);
  int len = -1;
  EXPECT_EQ(bsd_socket_getsockname(h.so, sa(&s), &len), EINVAL);
  char buf[4];
  host::sockaddr_in from{};
  int fromlen = -4;
  // A datagram is waiting before the call, so the error can only come from the negative address
  // length and not from an empty queue.
  link->inject(udp_frame(5000, 7777, {1}));
  // Receive calls return a byte count, so their errors are negative. Bind, connect and the option
  // calls return the positive error number itself.
  EXPECT_EQ(bsd_udp_socket_recvfrom(h.so, buf, sizeof buf, 0x40, sa(&from), &fromlen), -EINVAL);
}

TEST_F(SockcallTest, MappedDestinationReachesThePeerAsIpv4) {
  learn_peer();
  Handle h;
  ASSERT_EQ(h.bind(0, 7777), 0);
  host::sockaddr_in6 to{host::AF_INET6, __builtin_bswap16(9), 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 0};
  // kPeer is already in network byte order, so its four bytes can be copied straight behind the
  // ::ffff prefix.
  std::memcpy(to.addr + 12, &kPeer, 4);
  ASSERT_EQ(bsd_socket_connect(h.so, sa(&to), sizeof to), 0);
  char data[] = "hi";
  ASSERT_EQ(bsd_socket_send(h.so, data, 2, 0, 0), 2);
  EXPECT_FRAME(link->take(), ip_dst(kPeer), udp_ports(7777, 9),
               udp_payload({'h', 'i'}));
  host::sockaddr_in peer{};
  // Eight bytes hold the family, port and address (2 + 2 + 4), so the checks below remain valid
  // although the 16-byte structure is cut in half.
  int len = 8;
  ASSERT_EQ(bsd_socket_getpeername(h.so, sa(&peer), &len), 0);
  EXPECT_EQ(len, 8) << "cut to the caller's buffer";
  EXPECT_EQ(peer.family, host::AF_INET);
  EXPECT_EQ(peer.addr, kPeer);
  Handle unconnected;
  len = sizeof peer;
  EXPECT_EQ(bsd_socket_getpeername(unconnected.so, sa(&peer), &len), ENOTCONN);
}

// ---- options ----

TEST_F(SockcallTest, OptionNumbersMapped) {
  Handle h;
  // Both host reuse options set the stack's SO_REUSEPORT.
  for (int name : {host::SO_REUSEADDR, host::SO_REUSEPORT}) {
    // Each option is set and cleared before the next one is tried. Otherwise the bit left by the
    // first would hide a second option that does nothing.
    ASSERT_EQ(h.setint(host::SOL_SOCKET, name, 1), 0);
    EXPECT_TRUE(h.bso()->so_options & bsd::SO_REUSEPORT) << name;
    ASSERT_EQ(h.setint(host::SOL_SOCKET, name, 0), 0);
    EXPECT_FALSE(h.bso()->so_options & bsd::SO_REUSEPORT) << name;
  }
  // Neither option can be set, but the errors differ by level. Reading IP_MTU_DISCOVER does
  // succeed, as the next test shows.
  EXPECT_EQ(h.setint(host::SOL_SOCKET, host::SO_PRIORITY, 1), EINVAL);
  EXPECT_EQ(h.setint(host::SOL_IP, host::IP_MTU_DISCOVER, 1), ENOPROTOOPT);
  EXPECT_EQ(bsd_socket_setsockopt(h.so, host::SOL_SOCKET, host::SO_REUSEADDR, nullptr, 4), EFAULT);
  EXPECT_EQ(h.setint(host::SOL_IP, host::IP_TOS, 0x28), 0);
  // len goes in as the room available and comes back as the size written. The value and the length
  // are therefore both checked.
  int tos = 0, len = sizeof tos;
  ASSERT_EQ(bsd_socket_getsockopt(h.so, host::SOL_IP, host::IP_TOS, reinterpret_cast<char *>(&tos), &len), 0);
  EXPECT_EQ(tos, 0x28);
  EXPECT_EQ(len, 4);
  len = -1;
  EXPECT_EQ(bsd_socket_getsockopt(h.so, host::SOL_IP, host::IP_TOS, reinterpret_cast<char *>(&tos), &len), EINVAL);
  // Timestamps: the host's nanosecond option is the stack's.
  ASSERT_EQ(h.setint(host::SOL_SOCKET, host::SO_TIMESTAMPNS, 1), 0);
  EXPECT_TRUE(h.bso()->so_options & bsd::SO_TIMESTAMPNS);
}

TEST_F(SockcallTest, IgnoredOptionsReadAsZeros) {
  Handle h;
  struct Case {
    // room is the buffer length offered and len the length expected back: an int's 4 bytes, or
    // less if the caller has less. Room for 8 gives 4, and room for 2 gives 2.
    int level, name, room, len;
  } cases[] = {
      {host::SOL_IP, host::IP_MTU_DISCOVER, 8, 4},
      {host::SOL_SOCKET, host::SO_BINDTODEVICE, 16, 4},
      {host::SOL_IP, 63, 2, 2},
  };
  for (const Case &c : cases) {
    uint8_t buf[16];
    // With a pattern other than zero, the test can tell zeros that were written from bytes that
    // were never touched.
    std::memset(buf, 0xaa, sizeof buf);
    int len = c.room;
    ASSERT_EQ(bsd_socket_getsockopt(h.so, c.level, c.name, reinterpret_cast<char *>(buf), &len), 0) << c.name;
    EXPECT_EQ(len, c.len) << c.name;
    EXPECT_EQ(Bytes(buf, buf + c.len), Bytes(static_cast<size_t>(c.len))) << c.name;
    EXPECT_EQ(buf[c.len], 0xaa) << c.name << ": nothing beyond the length";
  }
}

TEST_F(SockcallTest, SourceMembershipInTheHostLayout) {
  const uint32_t group = ip4("239.1.2.3"), source = ip4("198.18.0.50");
  Handle h;
  ASSERT_EQ(h.bind(0, 7777), 0);
  uint32_t req[3] = {group, kDut, source};  // group, interface, source
  ASSERT_EQ(bsd_socket_setsockopt(h.so, host::SOL_IP, host::IP_ADD_SOURCE_MEMBERSHIP, reinterpret_cast<char *>(req),
                                  sizeof req),
            0);
  Mac mac{{0x01, 0x00, 0x5e, 0x01, 0x02, 0x03}};
  auto group_frame = [&](uint32_t src, uint8_t b) {
    Ip iph;
    iph.src = src;
    iph.dst = group;
    return eth({mac, kPeerMac, bsd::ETHERTYPE_IP}, ip(iph, udp({5000, 7777}, src, group, {b})));
  };
  // The datagram of the unwanted source goes first. If the filter failed, the first receive would
  // return 1 instead of 2.
  link->inject(group_frame(kPeer, 1));
  link->inject(group_frame(source, 2));
  char buf[8];
  EXPECT_EQ(bsd_udp_socket_recvfrom(h.so, buf, sizeof buf, 0x40, nullptr, nullptr), 1);
  EXPECT_EQ(buf[0], 2) << "only the joined source's datagram";
  EXPECT_EQ(bsd_udp_socket_recvfrom(h.so, buf, sizeof buf, 0x40, nullptr, nullptr), -EAGAIN);
  link->clear();
}

// ---- fcntl, time-outs, ioctl ----

TEST_F(SockcallTest, FcntlTimeoutAndIoctl) {
  Handle h;
  EXPECT_EQ(bsd_socket_fcntl(h.so, host::F_GETFL, 0), 0);
  EXPECT_EQ(bsd_socket_timeout(h.so, 0), -1) << "no limit";
  // The extra bit 2 is accepted but not kept: reading the flags back gives O_NONBLOCK alone.
  EXPECT_EQ(bsd_socket_fcntl(h.so, host::F_SETFL, host::O_NONBLOCK | 2), 0);
  EXPECT_EQ(bsd_socket_fcntl(h.so, host::F_GETFL, 0), host::O_NONBLOCK);
  EXPECT_EQ(bsd_socket_timeout(h.so, 0), 0) << "non-blocking";
  EXPECT_EQ(bsd_socket_fcntl(h.so, host::F_SETFL, 0), 0);
  EXPECT_EQ(bsd_socket_fcntl(h.so, host::F_GETFL, 0), 0);
  // Setting the descriptor flags is accepted without effect on the checks here, while reading them
  // is refused. The error is negative because fcntl results share the return value with flags.
  EXPECT_EQ(bsd_socket_fcntl(h.so, host::F_SETFD, 1), 0);
  EXPECT_EQ(bsd_socket_fcntl(h.so, host::F_GETFD, 0), -EOPNOTSUPP);

  // Time-outs are kept in ticks of 10 ms with one tick added. 50000 us is 5 ticks, kept as 6, and
  // reads as 60 ms; 20000 us is 2 ticks, kept as 3, and reads as 30 ms.
  timeval snd{0, 50000}, rcv{0, 20000};
  ASSERT_EQ(bsd_socket_setsockopt(h.so, host::SOL_SOCKET, host::SO_SNDTIMEO, reinterpret_cast<char *>(&snd), sizeof snd), 0);
  EXPECT_EQ(bsd_socket_timeout(h.so, 0), 60) << "the send time-out when no receive one is set (6 ticks)";
  ASSERT_EQ(bsd_socket_setsockopt(h.so, host::SOL_SOCKET, host::SO_RCVTIMEO, reinterpret_cast<char *>(&rcv), sizeof rcv), 0);
  EXPECT_EQ(bsd_socket_timeout(h.so, 0), 30);
  // The second argument picks the direction: 0 is receive and 1 is send. With both set, each
  // direction reports its own value and the fallback seen above no longer applies.
  EXPECT_EQ(bsd_socket_timeout(h.so, 1), 60);

  // Starts at -1 so that the zero checked below must have been written by the request. The
  // argument travels as a long that carries the pointer.
  int n = -1;
  EXPECT_EQ(bsd_socket_ioctl(h.so, 0x541b, reinterpret_cast<long>(&n)), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(bsd_socket_ioctl(h.so, 0x8923, reinterpret_cast<long>(&n)), ENOTTY) << "a request the stack leaves";
}

// ---- messages ----

TEST_F(SockcallTest, RecvmsgScatterAddressAndTruncation) {
  Handle h;
  ASSERT_EQ(h.bind(0, 7777), 0);
  link->inject(udp_frame(5000, 7777, pattern(40)));
  // Seven pieces of 5 bytes: more than the layer keeps on its stack.
  uint8_t store[35];
  bsd::os_iovec iov[7];
  for (int i = 0; i < 7; i++) iov[i] = {store + 5 * i, 5};
  host::sockaddr_in from{};
  // The name length of 4 has room for the family and port only. The flags start at -1, so a
  // receive that failed to write them would be noticed.
  bsd::os_msghdr m{&from, 4, iov, 7, nullptr, 0, -1};
  // Seven pieces of 5 bytes take 35 of the 40 sent. The last 5 are lost with the datagram, which
  // MSG_TRUNC reports.
  EXPECT_EQ(bsd_socket_recvmsg(h.so, &m, 0), 35);
  Bytes sent = pattern(40);
  EXPECT_EQ(Bytes(store, store + 35), Bytes(sent.begin(), sent.begin() + 35));
  EXPECT_EQ(m.os_msg_flags, host::MSG_TRUNC);
  EXPECT_EQ(m.os_msg_namelen, 4u) << "cut to the caller's length";
  EXPECT_EQ(from.family, host::AF_INET);
  EXPECT_EQ(from.port, __builtin_bswap16(5000));
  EXPECT_EQ(from.addr, 0u) << "nothing beyond 4 bytes";
  EXPECT_EQ(iov[0].iov_len, 5u) << "the caller's vector is not consumed";

  // A control length of 16 without a buffer is an error. The queue is empty and the socket blocks,
  // so this must be found before the wait or the test would hang.
  bsd::os_msghdr bad{nullptr, 0, iov, 1, nullptr, 16, 0};
  EXPECT_EQ(bsd_socket_recvmsg(h.so, &bad, 0), -EFAULT);
  // The vector really has 7 entries, so the count of 2000 has to be refused before the entries are
  // read.
  bsd::os_msghdr huge{nullptr, 0, iov, 2000, nullptr, 0, 0};
  EXPECT_EQ(bsd_socket_recvmsg(h.so, &huge, 0), -EMSGSIZE);
}

TEST_F(SockcallTest, RecvmsgControlMessages) {
  Handle h;
  // Bound to a definite address rather than to 0, so that the address in the IP_PKTINFO message is
  // known to be kDut.
  ASSERT_EQ(h.bind(kDut, 7777), 0);
  uint8_t data[16];
  bsd::os_iovec iov{data, sizeof data};
  // A control message begins with an 8-byte length, hence the alignment.
  alignas(8) uint8_t ctl[64];
  // Injects one 3-byte datagram and receives it with the given room for control data. ctl is
  // refilled on each call, so what one call wrote cannot pass for the result of the next. A room
  // of 0 also passes a null buffer.
  auto recv = [&](size_t room) {
    std::memset(ctl, 0xaa, sizeof ctl);
    bsd::os_msghdr m{nullptr, 0, &iov, 1, room ? ctl : nullptr, room, 0};
    link->inject(udp_frame(5000, 7777, {1, 2, 3}));
    EXPECT_EQ(bsd_socket_recvmsg(h.so, &m, 0), 3);
    return m;
  };
  bsd::os_msghdr m = recv(sizeof ctl);
  EXPECT_EQ(m.os_msg_controllen, 0u) << "no control data";
  EXPECT_EQ(m.os_msg_flags, 0);

  // Nanosecond timestamps: one message, the time of reception.
  ASSERT_EQ(h.setint(host::SOL_SOCKET, host::SO_TIMESTAMPNS, 1), 0);
  struct timespec before;
  clock_gettime(CLOCK_REALTIME, &before);
  m = recv(sizeof ctl);
  // A 16-byte header plus two 64-bit numbers, seconds and nanoseconds, makes 32.
  ASSERT_EQ(m.os_msg_controllen, 32u);
  auto cm = cmsgs(Bytes(ctl, ctl + 32));
  ASSERT_EQ(cm.size(), 1u);
  EXPECT_EQ(cm[0].level, host::SOL_SOCKET);
  EXPECT_EQ(cm[0].type, 35);
  int64_t ts[2];
  std::memcpy(ts, cm[0].data.data(), sizeof ts);
  // Both times are compared in nanoseconds. The stamp may lie up to 20 ms before the clock reading
  // taken by the test.
  EXPECT_GE(ts[0] * 1000000000 + ts[1] + 20000000, before.tv_sec * int64_t{1000000000} + before.tv_nsec);
  // 24 bytes would hold the header and half of the time. The message is dropped whole, and the
  // length of 0 says nothing was stored.
  m = recv(24);
  EXPECT_EQ(m.os_msg_controllen, 0u) << "a message that does not fit is left out";
  EXPECT_EQ(m.os_msg_flags, host::MSG_CTRUNC);
  ASSERT_EQ(h.setint(host::SOL_SOCKET, host::SO_TIMESTAMPNS, 0), 0);

  // IP_PKTINFO: the local address, or the space it needs.
  ASSERT_EQ(h.setint(host::SOL_IP, host::IP_PKTINFO, 1), 0);
  // Room for the header alone. Unlike the timestamp, this message then reports the space it needs:
  // 16 + 12 = 28, rounded up to a multiple of 8, is 32. The length exceeds the room given, so a
  // caller must look at MSG_CTRUNC before it walks the buffer.
  m = recv(16);
  EXPECT_EQ(m.os_msg_controllen, 32u);
  EXPECT_EQ(m.os_msg_flags, host::MSG_CTRUNC);
  bsd::os_cmsghdr hdr;
  std::memcpy(&hdr, ctl, sizeof hdr);
  EXPECT_EQ(hdr.cmsg_len, 32u);
  EXPECT_EQ(hdr.cmsg_level, host::SOL_IP);
  EXPECT_EQ(hdr.cmsg_type, host::IP_PKTINFO);
  m = recv(32);
  EXPECT_EQ(m.os_msg_controllen, 32u);
  EXPECT_EQ(m.os_msg_flags, 0);
  cm = cmsgs(Bytes(ctl, ctl + 32));
  ASSERT_EQ(cm.size(), 1u);
  uint8_t info[12] = {};  // ifindex 0, the destination left zero, the address
  std::memcpy(info + 8, &kDut, 4);
  EXPECT_EQ(cm[0].data, Bytes(info, info + 12));
  // Even without a control buffer the needed length is reported, so a caller can ask first and
  // allocate afterwards.
  m = recv(0);
  EXPECT_EQ(m.os_msg_controllen, 32u);
  EXPECT_EQ(m.os_msg_flags, host::MSG_CTRUNC);
}

TEST_F(SockcallTest, SendmsgGathersOneDatagram) {
  learn_peer();
  Handle h;
  ASSERT_EQ(h.bind(0, 7777), 0);
  Bytes all = pattern(70);
  bsd::os_iovec iov[7];
  for (int i = 0; i < 7; i++) iov[i] = {all.data() + 10 * i, 10};
  host::sockaddr_in to = hsin(kPeer, 9);
  bsd::os_msghdr m{&to, sizeof to, iov, 7, nullptr, 0, 0};
  // Seven pieces of 10 bytes must leave as a single datagram of 70, not as seven. The frame check
  // compares the payload with the whole pattern.
  ASSERT_EQ(bsd_socket_sendmsg(h.so, &m, 0), 70);
  EXPECT_FRAME(link->take(), ip_dst(kPeer), udp_ports(7777, 9), udp_payload(all), udp_sum_ok());
  // Beyond the 128 bytes an address may take. The call must fail before anything is sent, which
  // the empty link confirms.
  m.os_msg_namelen = 200;
  EXPECT_EQ(bsd_socket_sendmsg(h.so, &m, 0), -EINVAL);
  EXPECT_EQ(link->pending(), 0u);
}

// ---- host flags that share the stack's bits ----

std::atomic<void *> sleeping_on{nullptr};

// Runs call on a thread, waits until it sleeps on chan, then runs wake.
// False when the call returned without sleeping.
template <class Call, class Wake>
bool sleeps_until_woken(void *chan, Call call, Wake wake) {
  // Cleared first, so that a channel recorded by an earlier call cannot count as this one's sleep.
  sleeping_on = nullptr;
  bsd::sleepq_window_hook = [](void *c) { sleeping_on = c; };
  std::atomic<bool> done{false};
  std::thread t([&] {
    call();
    done = true;
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Three things end the loop: the thread reached chan, the call returned, or ten seconds passed.
  // Only the first counts as a sleep, so a call that wrongly returns at once fails the test
  // quickly.
  while (sleeping_on.load() != chan && !done && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  // Removed before the wake, so later sleeps no longer overwrite the channel that is read next.
  bsd::sleepq_window_hook = nullptr;
  bool slept = sleeping_on.load() == chan;
  if (slept) wake();
  // Results that the call stores through its captures may be read only after this join.
  t.join();
  return slept;
}

TEST_F(SockcallTest, HostFlagsNeverMakeABlockingReceiveNonBlocking) {
  for (int flag : {host::MSG_NOSIGNAL, host::MSG_WAITFORONE}) {
    // A new socket for each flag: both rounds bind port 7777, which the previous Handle has given
    // up by then.
    Handle h;
    ASSERT_EQ(h.bind(0, 7777), 0);
    char buf[8];
    ssize_t got = 0;
    bool slept = sleeps_until_woken(
        &h.bso()->so_rcv.sb_wait, [&] { got = bsd_udp_socket_recvfrom(h.so, buf, sizeof buf, flag, nullptr, nullptr); },
        [&] { link->inject(udp_frame(5000, 7777, {9})); });
    EXPECT_TRUE(slept) << std::hex << flag << ": returned " << got << " at once";
    EXPECT_EQ(got, 1) << std::hex << flag;
  }
}

// ---- a connection-oriented test protocol: sends, connects, accepts ----

struct Proto {
  bool keep = true;  // sends stay in the send buffer
  // Starts at -1 so that a recorded 0 means a send came through without flags, and not that no
  // send came.
  int send_flags = -1;
  int accept_error = 0;
  int connect_nbio_progress = 0;
  int detaches = 0;
} proto;

bsd::pr_usrreqs proto_usrreqs = [] {
  bsd::pr_usrreqs u{};
  // Reserves 100 bytes in each direction. The byte counts in the stream tests below are worked out
  // from this size and must change with it.
  u.pru_attach = [](bsd::socket *so, int, bsd::thread *) { return bsd::soreserve(so, 100, 100); };
  u.pru_detach = [](bsd::socket *) { proto.detaches++; };
  u.pru_listen = [](bsd::socket *so, int backlog, bsd::thread *) {
    SOCK_LOCK(so);
    bsd::solisten_proto(so, backlog);
    SOCK_UNLOCK(so);
    return 0;
  };
  u.pru_accept = [](bsd::socket *, bsd::sockaddr **nam) {
    *nam = nullptr;
    return proto.accept_error;
  };
  // Leaves the socket connecting. No peer exists, so the test itself delivers the outcome with
  // soisconnected or soisdisconnected.
  u.pru_connect = [](bsd::socket *so, bsd::sockaddr *, bsd::thread *) {
    bsd::soisconnecting(so);
    return 0;
  };
  u.pru_disconnect = [](bsd::socket *so) {
    bsd::soisdisconnected(so);
    return 0;
  };
  // Takes over both chains. Kept data stays in the send buffer, as nothing acknowledges it, until
  // a test drops it with sbdrop_locked. Without keep it is freed at once and the buffer never
  // fills.
  u.pru_send = [](bsd::socket *so, int flags, bsd::mbuf *m, bsd::sockaddr *, bsd::mbuf *control, bsd::thread *) {
    proto.send_flags = flags;
    bsd::m_freem(control);
    if (proto.keep)
      bsd::sbappendstream(&so->so_snd, m);
    else
      bsd::m_freem(m);
    return 0;
  };
  return u;
}();

bsd::protosw proto_sw[] = {[] {
  bsd::protosw p{};
  p.pr_type = bsd::SOCK_STREAM;
  p.pr_protocol = 1;
  // In the BSD send path PR_IMPLOPCL is what lets MSG_EOF turn into PRUS_EOF. Without it, the
  // check that host flags do not end the sending direction could not fail.
  p.pr_flags = bsd::PR_CONNREQUIRED | bsd::PR_IMPLOPCL;
  p.pr_usrreqs = &proto_usrreqs;
  return p;
}()};

constexpr int kProtoFamily = 30;  // a family of the stack's numbering that nothing else uses
bsd::domain proto_domain = [] {
  bsd::domain d{};
  d.dom_family = kProtoFamily;
  d.dom_name = "sockcall-test";
  d.dom_protosw = proto_sw;
  // One past the last entry, the end of the protocol table.
  d.dom_protoswNPROTOSW = proto_sw + 1;
  return d;
}();

// Once per process: the domain list must not hold it twice.
void add_proto_domain() {
  // Two suites call this from their set-up, so the guard has to outlive both.
  static bool added = false;
  if (added) return;
  added = true;
  bsd::domain_add(&proto_domain);
  bsd::domain_init(&proto_domain);
}

class StreamTest : public SockcallTest {
 protected:
  static void SetUpTestSuite() {
    // A static set-up hides the base one instead of extending it, so it must be called by name,
    // and before the domain is added to the stack.
    SockcallTest::SetUpTestSuite();
    add_proto_domain();
  }
  void SetUp() override {
    SockcallTest::SetUp();
    proto = {};
  }
  // Marks the socket connected without any exchange with a peer. The caller owns the result and
  // its deletion closes the socket.
  static Handle *connected() {
    auto *h = new Handle(bsd::SOCK_STREAM, kProtoFamily);
    bsd::soisconnected(h->bso());
    return h;
  }
};

TEST_F(StreamTest, HostFlagsNeverChangeASend) {
  // MSG_WAITALL must not end the sending direction (the stack's MSG_EOF).
  std::unique_ptr<Handle> h(connected());
  char data[100] = {};
  ASSERT_EQ(bsd_socket_send(h->so, data, 10, host::MSG_WAITALL | host::MSG_NOSIGNAL, 0), 10);
  EXPECT_EQ(proto.send_flags, 0) << "no PRUS_EOF";
  EXPECT_FALSE(h->bso()->so_snd.sb_state & bsd::SBS_CANTSENDMORE);
  // With the buffer full, a blocking send waits whatever host flags it has.
  ASSERT_EQ(bsd_socket_send(h->so, data, 90, 0, 0), 90);
  for (int flag : {host::MSG_NOSIGNAL, host::MSG_WAITFORONE, host::MSG_WAITALL}) {
    ssize_t sent = 0;
    bool slept = sleeps_until_woken(
        &h->bso()->so_snd.sb_wait, [&] { sent = bsd_socket_send(h->so, data, 10, flag, 0); },
        [&] {
          SOCKBUF_LOCK(&h->bso()->so_snd);
          // Frees exactly the 10 bytes the waiting send needs. Once it is done the buffer is full
          // again, ready for the next flag.
          bsd::sbdrop_locked(&h->bso()->so_snd, 10);
          // No unlock follows, because sowwakeup_locked releases the buffer lock itself.
          sowwakeup_locked(h->bso());
        });
    EXPECT_TRUE(slept) << std::hex << flag << ": returned " << std::dec << sent << " at once";
    EXPECT_EQ(sent, 10) << std::hex << flag;
  }
}

TEST_F(StreamTest, ReceiveEndedAfterSomeBytesCountsThem) {
  std::unique_ptr<Handle> h(connected());
  bsd::socket *so = h->bso();
  bsd::mbuf *m = bsd::m_get(bsd::M_WAIT, bsd::MT_DATA);
  std::memcpy(mtod(m, char *), "abcde", 5);
  m->m_len = 5;
  SOCKBUF_LOCK(&so->so_rcv);
  bsd::sbappendstream_locked(&so->so_rcv, m);
  SOCKBUF_UNLOCK(&so->so_rcv);
  timeval tv{0, 10000};
  ASSERT_EQ(bsd_socket_setsockopt(h->so, host::SOL_SOCKET, host::SO_RCVTIMEO, reinterpret_cast<char *>(&tv), sizeof tv), 0);
  // More than the buffer holds: the five are taken before the wait for the
  // rest, which times out; they are the result.
  char buf[150];
  EXPECT_EQ(bsd_tcp_socket_recvfrom(h->so, buf, sizeof buf, host::MSG_WAITALL, nullptr, nullptr), 5);
  EXPECT_EQ(std::string(buf, 5), "abcde");
  EXPECT_EQ(bsd_tcp_socket_recvfrom(h->so, buf, sizeof buf, 0x40, nullptr, nullptr), -EAGAIN);
}

TEST_F(StreamTest, ConnectWaitsAndReports) {
  Handle a(bsd::SOCK_STREAM, kProtoFamily);
  // The contents hardly matter, as the test protocol's connect ignores the address. Only the
  // length has to be acceptable to the layer.
  char addr[16] = {16, 0};
  // Blocking: waits for the outcome, here a refusal.
  bool slept = sleeps_until_woken(
      &a.bso()->so_timeo,
      [&] { EXPECT_EQ(bsd_socket_connect(a.so, sa(addr), sizeof addr), ECONNREFUSED); },
      [&] {
        // The error is stored before the state changes, because the change wakes the connecting
        // thread, which then returns this error.
        a.bso()->so_error = ECONNREFUSED;
        bsd::soisdisconnected(a.bso());
      });
  EXPECT_TRUE(slept);
  EXPECT_FALSE(a.bso()->so_state & bsd::SS_ISCONNECTING);

  // Non-blocking: in progress, and still connecting for the next call.
  Handle b(bsd::SOCK_STREAM, kProtoFamily);
  ASSERT_EQ(bsd_socket_fcntl(b.so, host::F_SETFL, host::O_NONBLOCK), 0);
  EXPECT_EQ(bsd_socket_connect(b.so, sa(addr), sizeof addr), EINPROGRESS);
  EXPECT_TRUE(b.bso()->so_state & bsd::SS_ISCONNECTING);
  EXPECT_EQ(bsd_socket_connect(b.so, sa(addr), sizeof addr), EALREADY);
  bsd::soisconnected(b.bso());
  EXPECT_FALSE(b.bso()->so_state & bsd::SS_ISCONNECTING);
}

// Writable while the free send space is at least half the queued bytes,
// whatever the low-water mark; an error or an ended sending direction is
// always reported.
TEST_F(StreamTest, WritableWhileAThirdOfTheSendBufferIsFree) {
  std::unique_ptr<Handle> h(connected());
  bsd::socket *so = h->bso();
  // With a mark of 1, free space alone would make the socket writable at 32 bytes. The refusal
  // below therefore comes from the rule on queued bytes.
  so->so_snd.sb_lowat = 1;
  // True only if POLLOUT is the sole event reported. It also checks that the count of ready
  // descriptors agrees with revents.
  auto writable = [&] {
    sk_poll_state st{};
    bsd::os_pollfd p{-1, bsd::POLLOUT, 0};
    EXPECT_EQ(bsd_socket_poll(&st, h->so, reinterpret_cast<::pollfd *>(&p)), 0);
    EXPECT_EQ(st.nfds_ready, p.revents ? 1 : 0);
    return p.revents == bsd::POLLOUT;
  };
  char data[100] = {};
  // Half of the 66 queued bytes is 33, and 34 are free, so the socket is writable. Two bytes more
  // make it 34 against 32 free, and it is not.
  ASSERT_EQ(bsd_socket_send(h->so, data, 66, host::MSG_DONTWAIT, 0), 66);
  EXPECT_TRUE(writable()) << "34 free of 100, 66 queued";
  ASSERT_EQ(bsd_socket_send(h->so, data, 2, host::MSG_DONTWAIT, 0), 2);
  EXPECT_FALSE(writable()) << "32 free of 100, 68 queued";
  so->so_error = ECONNRESET;
  EXPECT_TRUE(writable()) << "the error is for the writer to see";
  so->so_error = 0;
  SOCKBUF_LOCK(&so->so_snd);
  bsd::sbdrop_locked(&so->so_snd, 20);
  SOCKBUF_UNLOCK(&so->so_snd);
  EXPECT_TRUE(writable()) << "52 free, 48 queued";
  // Brings the queue back to 68 bytes, which is not writable by space. What makes the next check
  // true is the ended direction alone.
  ASSERT_EQ(bsd_socket_send(h->so, data, 20, host::MSG_DONTWAIT, 0), 20);
  bsd::socantsendmore(so);
  EXPECT_TRUE(writable()) << "the sending direction ended";
}

TEST_F(StreamTest, AcceptQueueThroughTheLayer) {
  Handle head(bsd::SOCK_STREAM, kProtoFamily);
  void *aso = nullptr;
  EXPECT_EQ(bsd_socket_accept(head.so, nullptr, nullptr, &aso), EINVAL) << "not listening";
  ASSERT_EQ(bsd_socket_listen(head.so, 4), 0);
  ASSERT_EQ(bsd_socket_fcntl(head.so, host::F_SETFL, host::O_NONBLOCK), 0);
  int avail = -1;
  ASSERT_EQ(bsd_socket_accept_isavail(head.so, &avail), 0);
  EXPECT_EQ(avail, 0);
  EXPECT_EQ(bsd_socket_accept(head.so, nullptr, nullptr, &aso), EAGAIN);

  // Created as already connected, so it goes straight to the completed queue and accept can take
  // it without waiting.
  bsd::socket *c = bsd::sonewconn(head.bso(), bsd::SS_ISCONNECTED);
  ASSERT_NE(c, nullptr);
  // Set by hand so that the check after accept proves that the flag is cleared, and not merely
  // that it was never there.
  c->so_state |= bsd::SS_NBIO;
  ASSERT_EQ(bsd_socket_accept_isavail(head.so, &avail), 0);
  EXPECT_EQ(avail, 1);
  host::sockaddr_in peer;
  int len = sizeof peer;
  ASSERT_EQ(bsd_socket_accept(head.so, sa(&peer), &len, &aso), 0);
  EXPECT_EQ(aso, c);
  EXPECT_EQ(len, 0) << "the protocol gave no address";
  EXPECT_FALSE(c->so_state & bsd::SS_NBIO) << "accepted sockets start blocking";
  bsd_socket_close(aso);

  // A connection the protocol refuses at accept is closed, not leaked.
  bsd::sonewconn(head.bso(), bsd::SS_ISCONNECTED);
  proto.accept_error = ECONNABORTED;
  int detached = proto.detaches;
  // The previous accept set len to 0. It is restored so that the zero below is the failed call's
  // own doing.
  len = sizeof peer;
  EXPECT_EQ(bsd_socket_accept(head.so, sa(&peer), &len, &aso), ECONNABORTED);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(proto.detaches, detached + 1);
  proto.accept_error = 0;

  // Blocking: waits for a completed connection.
  ASSERT_EQ(bsd_socket_fcntl(head.so, host::F_SETFL, 0), 0);
  // Created without the connected state, so it waits on the incomplete queue and accept sleeps.
  // soisconnected then moves it over and wakes the listener.
  bsd::socket *d = bsd::sonewconn(head.bso(), 0);
  ASSERT_NE(d, nullptr);
  aso = nullptr;
  bool slept = sleeps_until_woken(
      &head.bso()->so_timeo, [&] { EXPECT_EQ(bsd_socket_accept(head.so, nullptr, nullptr, &aso), 0); },
      [&] { bsd::soisconnected(d); });
  EXPECT_TRUE(slept);
  EXPECT_EQ(aso, d);
  if (aso) bsd_socket_close(aso);
}

// ---- progress passes ----

struct Passes {
  int count = 0;
  // What the pass hook returns. EAGAIN means that no frames came, 0 that some did, and any other
  // value is an error that ends the poll.
  int result = EAGAIN;
  bool signal = false;
} passes;

class PollTest : public SockcallTest {
 protected:
  void SetUp() override {
    SockcallTest::SetUp();
    passes = {};
    // The pass hook is the eleventh entry and is placed by position alone, after ten nulls. A
    // member added before it in hstk_hooks would shift it. The table is static because the stack
    // is given its address.
    static const bsd::hstk_hooks hooks = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, [](bsd::inpcb_if *) {
                                           passes.count++;
                                           if (passes.signal) hstk::signal_busy_thread();
                                           return passes.result;
                                         }};
    bsd::hstk_set_hooks(&hooks);
  }
  void TearDown() override {
    // Removed before the base tear-down, so nothing that runs there reaches the counting hook.
    bsd::hstk_set_hooks(nullptr);
    SockcallTest::TearDown();
  }
};

TEST_F(PollTest, OnePassPerDeviceAndSweep) {
  Handle a, b, c;
  for (Handle *h : {&a, &b, &c}) ASSERT_EQ(h->bind(0, 0), 0);
  // One bit for each device. The first two sockets share a device, and the third uses a bit for
  // which the sweep keeps no record.
  sotoinpcb(a.bso())->inp_if.inpif_mask = 0x1;
  sotoinpcb(b.bso())->inp_if.inpif_mask = 0x1;
  sotoinpcb(c.bso())->inp_if.inpif_mask = 0x80000000u;  // a device without a slot
  // One state serves several polls, as in a single sweep over many descriptors. Its ifnet_mask
  // remembers the devices that were already progressed.
  sk_poll_state sweep{};
  bsd::os_pollfd p{-1, bsd::POLLIN, 0};
  EXPECT_EQ(bsd_socket_poll(&sweep, a.so, reinterpret_cast<::pollfd *>(&p)), 0);
  EXPECT_EQ(bsd_socket_poll(&sweep, b.so, reinterpret_cast<::pollfd *>(&p)), 0);
  EXPECT_EQ(passes.count, 1) << "the second socket's device was already progressed";
  EXPECT_EQ(sweep.ifnet_mask, 0x1u);
  EXPECT_EQ(bsd_socket_poll(&sweep, c.so, reinterpret_cast<::pollfd *>(&p)), 0);
  EXPECT_EQ(bsd_socket_poll(&sweep, c.so, reinterpret_cast<::pollfd *>(&p)), 0);
  EXPECT_EQ(passes.count, 3) << "a slotless device is progressed every time";
  EXPECT_EQ(sweep.ifnet_mask, 0x1u);
  EXPECT_EQ(sweep.nfds_ready, 0);

  // Ready sockets need no pass and are counted.
  link->inject(udp_frame(5000, __builtin_bswap16(sotoinpcb(a.bso())->inp_lport), {1}));
  p.events = bsd::POLLIN | bsd::POLLOUT;
  EXPECT_EQ(bsd_socket_poll(&sweep, a.so, reinterpret_cast<::pollfd *>(&p)), 0);
  EXPECT_EQ(p.revents, bsd::POLLIN | bsd::POLLOUT);
  EXPECT_EQ(sweep.nfds_ready, 1);
  EXPECT_EQ(passes.count, 3);

  // A pass that brought frames looks once more; a pass error is the result.
  sk_poll_state next{};
  p.events = bsd::POLLIN;
  passes.result = 0;
  EXPECT_EQ(bsd_socket_poll(&next, b.so, reinterpret_cast<::pollfd *>(&p)), 0);
  // One pass more than before, although it brought frames: the second look only checks the socket
  // again.
  EXPECT_EQ(passes.count, 4);
  next = {};
  passes.result = ENETDOWN;
  EXPECT_EQ(bsd_socket_poll(&next, b.so, reinterpret_cast<::pollfd *>(&p)), ENETDOWN);
}

// A sender that never waits still takes its input: the 102nd blocking
// stream send without flags makes one pass, and every 102nd after it.
class StreamPassTest : public PollTest {
 protected:
  static void SetUpTestSuite() {
    PollTest::SetUpTestSuite();
    add_proto_domain();
  }
};

TEST_F(StreamPassTest, EveryHundredAndSecondPlainSendMakesAPass) {
  Handle h(bsd::SOCK_STREAM, kProtoFamily);
  // Declared after h and so destroyed before it. so_pcb must be cleared at the end of the test, or
  // closing h would use a block that is gone.
  bsd::inpcb inp{};
  h.bso()->so_pcb = &inp;  // the block whose interfaces a pass covers
  bsd::soisconnected(h.bso());
  // PollTest does not reset proto, so it is set here. With the data kept, the 100-byte buffer
  // would be full after 100 sends and the 101st would block before any pass was due.
  proto.keep = false;
  char byte = 1;
  int first = 0;
  // Ends at the second pass, expected on send 204. The bound of 300 keeps a missing pass from
  // looping forever. MSG_NOSIGNAL is given throughout, so it must not count as a flag here.
  for (int i = 1; i <= 300 && passes.count < 2; i++) {
    ASSERT_EQ(bsd_socket_send(h.so, &byte, 1, host::MSG_NOSIGNAL, 1), 1);
    if (passes.count == 1 && !first) first = i;
  }
  EXPECT_EQ(first, 102);
  EXPECT_EQ(passes.count, 2);
  // Flags, or a non-blocking socket, take the other path: no count.
  int before = passes.count;
  // 150 sends are more than the 102 that would bring a pass if this path were counted.
  for (int i = 0; i < 150; i++) ASSERT_EQ(bsd_socket_send(h.so, &byte, 1, host::MSG_DONTWAIT, 1), 1);
  EXPECT_EQ(passes.count, before);
  h.bso()->so_pcb = nullptr;
}

TEST_F(PollTest, SignalDuringThePassEndsWithEintr) {
  hstk::hstk_shim_key_init();
  Handle a;
  ASSERT_EQ(a.bind(0, 0), 0);
  sotoinpcb(a.bso())->inp_if.inpif_mask = 0x1;
  sk_poll_state sweep{};
  bsd::os_pollfd p{-1, bsd::POLLIN, 0};
  passes.result = 0;
  // The hook marks the thread as signalled from inside the pass, so the signal arrives while the
  // poll is at work and not before it.
  passes.signal = true;
  EXPECT_EQ(bsd_socket_poll(&sweep, a.so, reinterpret_cast<::pollfd *>(&p)), EINTR);
  EXPECT_EQ(hstk::sys_signalled.load(), 0u) << "the mark is consumed";
}

}  // namespace
