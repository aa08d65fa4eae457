// Raw IP sockets over the in-memory link, driven through the socket-call
// layer: an ICMP echo of our own, delivery by protocol, output with the
// caller's IP header, destinations too short to be one, control messages
// given back on every send, and the receive timestamps of the adapter's
// frames.

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include "bsd/kern/sockcalls.h"
#include "bsd/netinet/ip_var.h"
#include "bsd/sys/mbuf.h"
#include "bsd/vm/uma.h"
#include "pkt.h"

namespace {

using namespace pkt;

constexpr int kHostIpHdrincl = 3, kHostSoTimestamp = 29, kHostSoTimestampNs = 35;
constexpr int kHostAfInet = 2, kHostSockRaw = 3;
constexpr uint32_t kLoopback = 0x0100007f;  // 127.0.0.1, network order

// A raw socket of the stack through the layer, with host addresses.
struct Raw {
  void *so = nullptr;
  explicit Raw(int proto) { EXPECT_EQ(bsd_socket_create(bsd::AF_INET, bsd::SOCK_RAW, proto, &so), 0); }
  ~Raw() {
    if (so) bsd_socket_close(so);
  }
  int setint(int level, int name, int v) {
    return bsd_socket_setsockopt(so, level, name, reinterpret_cast<char *>(&v), sizeof v);
  }
  ssize_t sendto(const Bytes &data, uint32_t addr) {
    HostSin to = host_sin(addr, 0);
    bsd::os_iovec iov{const_cast<uint8_t *>(data.data()), data.size()};
    bsd::os_msghdr m{&to, sizeof to, &iov, 1, nullptr, 0, 0};
    return bsd_socket_sendmsg(so, &m, 0);
  }
  struct Got {
    ssize_t n = 0;
    Bytes data;
    HostSin from{};
    std::vector<Cmsg> control;
  };
  Got recv() {
    Got g;
    g.data.resize(2048);
    alignas(8) uint8_t ctl[128];
    bsd::os_iovec iov{g.data.data(), g.data.size()};
    bsd::os_msghdr m{&g.from, sizeof g.from, &iov, 1, ctl, sizeof ctl, 0};
    g.n = bsd_socket_recvmsg(so, &m, bsd::MSG_DONTWAIT);
    g.data.resize(g.n > 0 ? static_cast<size_t>(g.n) : 0);
    if (g.n >= 0) g.control = cmsgs(Bytes(ctl, ctl + m.os_msg_controllen));
    return g;
  }
};

// The IP header a raw socket receives, as input left it.
struct RawHeader {
  uint8_t proto;
  uint32_t src;
  uint16_t len;  // host order, without the header
};
RawHeader header_of(const Bytes &d) {
  bsd::ip h{};
  std::memcpy(&h, d.data(), sizeof h);
  return {h.ip_p, h.ip_src.s_addr, h.ip_len};
}

class RawTest : public StackTest {
 protected:
  void SetUp() override {
    StackTest::SetUp();
    learn_peer();
  }
};

TEST_F(RawTest, EchoOfOurOwnAndDeliveryByProtocol) {
  Raw echo(bsd::IPPROTO_ICMP), udp(bsd::IPPROTO_UDP);
  auto all = std::make_unique<Raw>(0);
  const Bytes body = pattern(24, 3);
  const uint32_t idseq = __builtin_bswap32(0x12340001);
  ASSERT_EQ(echo.sendto(icmp(bsd::ICMP_ECHO, 0, idseq, body), kPeer), 8 + 24);
  EXPECT_FRAME(link->take(), eth_dst(kPeerMac), ip_src(kDut), ip_dst(kPeer), ip_proto(1), ip_ttl(64), ip_len(20 + 32),
               ip_sum_ok(), icmp_type(bsd::ICMP_ECHO, 0), icmp_sum_ok(), icmp_rest(idseq), icmp_body(body));

  // The reply goes to every raw socket of ICMP, and of protocol 0.
  link->inject(icmp_frame(bsd::ICMP_ECHOREPLY, 0, idseq, body));
  for (Raw *r : {&echo, all.get()}) {
    Raw::Got g = r->recv();
    ASSERT_EQ(g.n, 20 + 8 + 24);
    EXPECT_EQ(g.from.family, bsd::AF_INET);
    EXPECT_EQ(g.from.addr, kPeer);
    RawHeader h = header_of(g.data);
    EXPECT_EQ(h.proto, 1);
    EXPECT_EQ(h.src, kPeer);
    EXPECT_EQ(h.len, 8 + 24) << "ip_len as input left it";
    EXPECT_EQ(g.data[20], bsd::ICMP_ECHOREPLY);
    EXPECT_EQ(Bytes(g.data.begin() + 28, g.data.end()), body);
    EXPECT_TRUE(g.control.empty());
  }
  EXPECT_EQ(udp.recv().n, -EAGAIN) << "another protocol's raw socket";

  // A request is answered by the stack itself, and reaches no raw socket.
  link->inject(icmp_frame(bsd::ICMP_ECHO, 0, idseq, body));
  EXPECT_FRAME(link->take(), ip_dst(kPeer), icmp_type(bsd::ICMP_ECHOREPLY, 0), icmp_body(body));
  EXPECT_EQ(echo.recv().n, -EAGAIN);

  // A protocol without a handler: its raw socket takes it, and no
  // "protocol unreachable" is sent; without one, it is.
  auto p253 = std::make_unique<Raw>(253);
  Ip iph;
  iph.proto = 253;
  link->inject(eth({}, ip(iph, pattern(12))));
  EXPECT_EQ(p253->recv().n, 32);
  EXPECT_EQ(all->recv().n, 32);
  EXPECT_EQ(link->pending(), 0u);
  p253.reset();
  all.reset();
  link->inject(eth({}, ip(iph, pattern(12))));
  EXPECT_FRAME(link->take(), ip_dst(kPeer), icmp_type(bsd::ICMP_UNREACH, bsd::ICMP_UNREACH_PROTOCOL));
}

// With IP_HDRINCL the caller's header goes out as given (ip_len and ip_off
// in host order); an id of 0 is filled in; a header the packet does not
// hold is refused.
TEST_F(RawTest, HeaderIncludedOutput) {
  Raw r(bsd::IPPROTO_RAW);
  ASSERT_EQ(r.setint(bsd::IPPROTO_IP, kHostIpHdrincl, 1), 0);
  int on = 0, len = sizeof on;
  ASSERT_EQ(bsd_socket_getsockopt(r.so, bsd::IPPROTO_IP, kHostIpHdrincl, reinterpret_cast<char *>(&on), &len), 0);
  EXPECT_NE(on, 0);

  auto header = [](int hl, int total, uint16_t id) {
    bsd::ip h{};
    h.ip_v = 4;
    h.ip_hl = static_cast<uint8_t>(hl);
    h.ip_tos = 0x10;
    h.ip_len = static_cast<uint16_t>(total);
    h.ip_off = bsd::IP_DF;
    h.ip_id = id;
    h.ip_ttl = 9;
    h.ip_p = 253;
    h.ip_src.s_addr = kDut;
    h.ip_dst.s_addr = kPeer;
    Bytes b(sizeof h);
    std::memcpy(b.data(), &h, sizeof h);
    return b;
  };
  Bytes pkt = header(5, 30, 0);
  Bytes data = pattern(10, 7);
  pkt.insert(pkt.end(), data.begin(), data.end());
  ASSERT_EQ(r.sendto(pkt, kPeer), 30);
  Bytes f = link->take();
  EXPECT_FRAME(f, ip_src(kDut), ip_dst(kPeer), ip_proto(253), ip_ttl(9), ip_tos(0x10), ip_len(30), ip_df(true),
               ip_sum_ok());
  Frame p = parse(f);
  EXPECT_NE(p.iph.ip_id, 0) << "an id of 0 is filled in";
  EXPECT_EQ(p.ip_payload, data);

  struct Case {
    const char *what;
    Bytes packet;
  } refused[] = {
      {"shorter than a header", Bytes(10, 0x45)},
      {"header length below 20", header(4, 20, 1)},
      {"header length beyond the packet", header(15, 20, 1)},
      {"total length beyond the packet", header(5, 40, 1)},
      {"total length below the header", header(5, 12, 1)},
  };
  for (const Case &c : refused) EXPECT_EQ(r.sendto(c.packet, kPeer), -EINVAL) << c.what;
  EXPECT_EQ(link->pending(), 0u);

  // Without it, the stack builds the header for the socket's protocol.
  ASSERT_EQ(r.setint(bsd::IPPROTO_IP, kHostIpHdrincl, 0), 0);
  Raw q(253);
  ASSERT_EQ(q.sendto(data, kPeer), 10);
  EXPECT_FRAME(link->take(), ip_src(kDut), ip_dst(kPeer), ip_proto(253), ip_ttl(64), ip_len(30), ip_hl(5),
               ip_sum_ok());
}

// A destination shorter than a sockaddr_in is refused, as Linux refuses
// it, and nothing is sent.
TEST_F(RawTest, ADestinationShorterThanAnAddressIsRefused) {
  Raw r(253);
  // The host's answer, where this process may open a raw socket (by
  // system call: the host's socket headers clash with the stack's).
  int host = static_cast<int>(syscall(SYS_socket, kHostAfInet, kHostSockRaw, 253));
  const Bytes data = pattern(10);
  struct Case {
    uint32_t len;
    ssize_t want;
  } cases[] = {{8, -EINVAL}, {15, -EINVAL}, {16, 10}};
  for (const Case &c : cases) {
    HostSin to = host_sin(kPeer, 0);
    bsd::os_iovec iov{const_cast<uint8_t *>(data.data()), data.size()};
    bsd::os_msghdr m{&to, c.len, &iov, 1, nullptr, 0, 0};
    EXPECT_EQ(bsd_socket_sendmsg(r.so, &m, 0), c.want) << "address length " << c.len;
    EXPECT_EQ(link->pending(), c.want > 0 ? 1u : 0u) << "address length " << c.len;
    link->clear();
    if (host >= 0 && c.want < 0) {
      HostSin lo = host_sin(kLoopback, 0);
      EXPECT_EQ(syscall(SYS_sendto, host, data.data(), data.size(), 0, &lo, c.len), -1);
      EXPECT_EQ(errno, -c.want) << "the host, address length " << c.len;
    }
  }
  if (host >= 0) close(host);
}

// mbufs (with packets) and clusters held by the stack: what the zones gave
// out, less their free caches.
std::pair<int64_t, int64_t> mbufs_out() {
  int64_t packs = static_cast<int64_t>(bsd::zone_pack->uz_allocs - bsd::zone_pack->uz_frees);
  int64_t mbufs = static_cast<int64_t>(bsd::zone_mbuf->uz_allocs - bsd::zone_mbuf->uz_frees) -
                  bsd::mcache_mbuf_count + packs - bsd::mcache_pack_count;
  int64_t clusters = static_cast<int64_t>(bsd::zone_clust->uz_allocs - bsd::zone_clust->uz_frees) - packs;
  return {mbufs, clusters};
}

// Control messages of a send are not used, and go back whatever becomes
// of the send.
TEST_F(RawTest, ControlMessagesOfASendAreFreedWhateverItsOutcome) {
  const Bytes small(24, 0x11), big(bsd::MLEN + 40, 0x22);  // an mbuf, an mbuf with a cluster
  bsd::sockaddr_in full = sa_in(kPeer, 0), shorter = full;
  shorter.sin_len = 8;
  struct Case {
    const char *what;
    bool connected;
    const bsd::sockaddr_in *to;
    const Bytes *control;
    int want;
  } cases[] = {
      {"sent", false, &full, &small, 0},
      {"sent, control in a cluster", false, &full, &big, 0},
      {"sent on a connected socket", true, nullptr, &small, 0},
      {"destination shorter than an address", false, &shorter, &small, EINVAL},
      {"destination given to a connected socket", true, &full, &big, EISCONN},
      {"no destination", false, nullptr, &small, EDESTADDRREQ},
  };
  for (const Case &c : cases) {
    Sock r(bsd::SOCK_RAW, 253);
    ASSERT_EQ(r.create_error(), 0);
    if (c.connected) {
      ASSERT_EQ(r.connect(kPeer, 0), 0);
    }
    auto before = mbufs_out();
    int error = r.sendto(pattern(10), reinterpret_cast<const bsd::sockaddr *>(c.to), 0, *c.control);
    EXPECT_EQ(error, c.want) << c.what;
    EXPECT_EQ(link->pending(), c.want ? 0u : 1u) << c.what;
    link->clear();
    auto after = mbufs_out();
    EXPECT_EQ(after.first, before.first) << c.what << ": mbufs held";
    EXPECT_EQ(after.second, before.second) << c.what << ": clusters held";
  }
}

// The adapter's receive time of a frame, or the host's time for a frame
// without one, in the control message of the option set last.
TEST_F(RawTest, ReceiveTimestamps) {
  Raw r(bsd::IPPROTO_ICMP);
  struct Case {
    int option;        // 0: none
    bool stamped;      // the frame carries the adapter's time
    uint64_t ns;       // that time
    int type;          // the message expected (0: none)
    int64_t sec, sub;  // its value; -1: the host's time now
  } cases[] = {
      {kHostSoTimestampNs, true, 1500000123, bsd::SCM_TIMESTAMPNS, 1, 500000123},
      {kHostSoTimestamp, true, 1500000123, bsd::SCM_TIMESTAMP, 1, 500000},
      {kHostSoTimestampNs, true, 0, bsd::SCM_TIMESTAMPNS, 0, 0},
      {kHostSoTimestamp, true, 0, bsd::SCM_TIMESTAMP, 0, 0},
      {kHostSoTimestampNs, false, 0, bsd::SCM_TIMESTAMPNS, -1, -1},
      {kHostSoTimestamp, false, 0, bsd::SCM_TIMESTAMP, -1, -1},
      {0, true, 1500000123, 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "option " << c.option << " stamped " << c.stamped << " ns " << c.ns);
    for (int o : {kHostSoTimestamp, kHostSoTimestampNs}) ASSERT_EQ(r.setint(bsd::SOL_SOCKET, o, 0), 0);
    if (c.option) {
      ASSERT_EQ(r.setint(bsd::SOL_SOCKET, c.option, 1), 0);
    }
    Bytes reply = icmp_frame(bsd::ICMP_ECHOREPLY, 0, 1, pattern(8));
    timespec t0, t1;
    clock_gettime(CLOCK_REALTIME, &t0);
    if (c.stamped)
      link->inject_stamped(reply, c.ns);
    else
      link->inject(reply);
    clock_gettime(CLOCK_REALTIME, &t1);
    Raw::Got g = r.recv();
    ASSERT_EQ(g.n, 20 + 16);
    if (!c.type) {
      EXPECT_TRUE(g.control.empty());
      continue;
    }
    ASSERT_EQ(g.control.size(), 1u);
    EXPECT_EQ(g.control[0].level, bsd::SOL_SOCKET);
    EXPECT_EQ(g.control[0].type, c.type);
    ASSERT_EQ(g.control[0].data.size(), 16u);
    int64_t v[2];
    std::memcpy(v, g.control[0].data.data(), sizeof v);
    if (c.sec >= 0) {
      EXPECT_EQ(v[0], c.sec);
      EXPECT_EQ(v[1], c.sub);
      continue;
    }
    int64_t got_ns = v[0] * 1000000000 + (c.type == bsd::SCM_TIMESTAMP ? v[1] * 1000 : v[1]);
    // The stack's clock reads the host's in microseconds, rounded down.
    EXPECT_GE(got_ns, t0.tv_sec * int64_t{1000000000} + t0.tv_nsec - 1000000);
    EXPECT_LE(got_ns, t1.tv_sec * int64_t{1000000000} + t1.tv_nsec);
  }
}

}  // namespace
