// UDP over the in-memory link: datagrams both ways through the socket
// layer, checksums, port unreachable, malformed datagrams, receive-side
// socket behaviour (truncation, full buffers, blocking, control messages).

#include <sys/time.h>

#include <atomic>
#include <thread>

#include "bsd/net/route.h"
#include "bsd/netinet/hstk_hooks.h"
#include "bsd/netinet/icmp_var.h"
#include "bsd/netinet/in_pcb.h"
#include "bsd/netinet/ip_var.h"
#include "bsd/netinet/udp_var.h"
#include "pkt.h"

namespace {

using namespace pkt;

class UdpTest : public StackTest {};

TEST_F(UdpTest, ReceivesADatagramWithItsSource) {
  Sock s;
  ASSERT_EQ(s.bind(0, 7777), 0);
  auto before = bsd::V_udpstat;
  Bytes data = pattern(100);
  link->inject(udp_frame(5000, 7777, data));
  Msg m = s.recv();
  ASSERT_EQ(m.error, 0);
  EXPECT_EQ(m.data, data);
  EXPECT_EQ(m.from.sin_addr.s_addr, kPeer);
  EXPECT_EQ(__builtin_bswap16(m.from.sin_port), 5000);
  EXPECT_EQ(bsd::V_udpstat.udps_ipackets, before.udps_ipackets + 1);
  EXPECT_EQ(s.recv().error, EWOULDBLOCK);
  EXPECT_EQ(link->pending(), 0u);
}

TEST_F(UdpTest, SendsAWellFormedDatagram) {
  learn_peer();
  Sock s;
  Bytes data = pattern(333, 3);
  ASSERT_EQ(s.sendto(data, kPeer, 9), 0);
  Bytes f = link->take();
  uint16_t sport = __builtin_bswap16(s.local().sin_port);
  EXPECT_NE(sport, 0);
  EXPECT_FRAME(f, eth_dst(kPeerMac), eth_src(kDutMac), eth_type(bsd::ETHERTYPE_IP), ip_src(kDut), ip_dst(kPeer),
               ip_proto(17), ip_ttl(64), ip_hl(5), ip_len(20 + 8 + 333), ip_frag(0, false), ip_sum_ok(),
               udp_ports(sport, 9), udp_sum_ok(), udp_payload(data));
  // The reply to that port reaches the socket.
  link->inject(udp_frame(9, sport, {1, 2, 3}));
  EXPECT_EQ(s.recv().data, (Bytes{1, 2, 3}));
}

TEST_F(UdpTest, ChecksumsAreVerifiedUnlessAbsent) {
  Sock s;
  ASSERT_EQ(s.bind(0, 7777), 0);
  struct Case {
    Sum sum;
    bool delivered;
  } cases[] = {{Sum::Good, true}, {Sum::Zero, true}, {Sum::Bad, false}};
  for (const Case &c : cases) {
    auto before = bsd::V_udpstat;
    pkt::Udp uh;
    uh.sum = c.sum;
    link->inject(udp_frame(5000, 7777, pattern(41), {}, uh));
    Msg m = s.recv();
    EXPECT_EQ(m.error, c.delivered ? 0 : EWOULDBLOCK) << static_cast<int>(c.sum);
    EXPECT_EQ(bsd::V_udpstat.udps_badsum, before.udps_badsum + (c.sum == Sum::Bad));
    EXPECT_EQ(bsd::V_udpstat.udps_nosum, before.udps_nosum + (c.sum == Sum::Zero));
  }
}

TEST_F(UdpTest, ClosedPortAnswersPortUnreachableQuotingTheDatagram) {
  learn_peer();
  auto before = bsd::V_udpstat;
  auto icmp_before = bsd::V_icmpstat;
  Bytes frame = udp_frame(5000, 4444, pattern(64));
  link->inject(frame);
  Bytes f = link->take();
  // The quote: the offending IP header and the first 8 bytes behind it.
  Bytes quote(frame.begin() + 14, frame.begin() + 14 + 20 + 8);
  EXPECT_FRAME(f, eth_dst(kPeerMac), ip_src(kDut), ip_dst(kPeer), ip_proto(1), ip_sum_ok(),
               icmp_type(bsd::ICMP_UNREACH, bsd::ICMP_UNREACH_PORT), icmp_sum_ok(), icmp_quotes(quote));
  EXPECT_EQ(bsd::V_udpstat.udps_noport, before.udps_noport + 1);
  EXPECT_EQ(bsd::V_icmpstat.icps_outhist[bsd::ICMP_UNREACH], icmp_before.icps_outhist[bsd::ICMP_UNREACH] + 1);

  // Broadcast and multicast datagrams to a closed port get no answer.
  Ip bcast;
  bcast.dst = ip4("198.18.0.255");
  link->inject(udp_frame(5000, 4444, pattern(8), bcast));
  Ip all;
  all.dst = 0xffffffff;
  link->inject(udp_frame(5000, 4444, pattern(8), all));
  EXPECT_EQ(link->pending(), 0u);
  EXPECT_EQ(bsd::V_udpstat.udps_noportbcast, before.udps_noportbcast + 2);
}

// Lengths that lie or headers that are cut: dropped and counted, never
// read past the end of the frame.
TEST_F(UdpTest, MalformedDatagramsAreDroppedAndCounted) {
  Sock s;
  ASSERT_EQ(s.bind(0, 7777), 0);
  learn_peer();
  struct Case {
    const char *name;
    Bytes frame;
    u_long bsd::udpstat::*counter;
  };
  Bytes data = pattern(40);
  pkt::Udp longer;
  longer.len = 8 + 41;  // one byte more than the IP payload
  pkt::Udp tiny;
  tiny.len = 7;
  Ip cut_ip;
  cut_ip.len = 20 + 6;  // the UDP header does not fit
  Case cases[] = {
      {"udp length beyond the packet", udp_frame(5000, 7777, data, {}, longer), &bsd::udpstat::udps_badlen},
      {"udp length below its header", udp_frame(5000, 7777, data, {}, tiny), &bsd::udpstat::udps_badlen},
      {"ip payload shorter than a udp header", eth({}, ip(cut_ip, udp({}, kPeer, kDut, {}))),
       &bsd::udpstat::udps_hdrops},
  };
  for (const Case &c : cases) {
    auto before = bsd::V_udpstat;
    link->inject(c.frame);
    EXPECT_EQ(s.recv().error, EWOULDBLOCK) << c.name;
    EXPECT_EQ(bsd::V_udpstat.*c.counter, before.*c.counter + 1) << c.name;
    EXPECT_EQ(link->pending(), 0u) << c.name;
  }
  // A UDP length shorter than the IP payload: the datagram is what the
  // UDP length says (the trailing bytes are padding).
  pkt::Udp shorter;
  shorter.len = 8 + 30;
  shorter.dport = 7777;
  // The checksum covers only the 30 bytes the length claims.
  Bytes dgram = udp(shorter, kPeer, kDut, Bytes(data.begin(), data.begin() + 30));
  dgram.insert(dgram.end(), data.begin() + 30, data.end());
  link->inject(eth({}, ip({}, dgram)));
  Msg m = s.recv();
  ASSERT_EQ(m.error, 0);
  EXPECT_EQ(m.data, Bytes(data.begin(), data.begin() + 30));
}

TEST_F(UdpTest, HeadersSplitOverMbufsAreReadWhole) {
  Sock s;
  ASSERT_EQ(s.bind(0, 7777), 0);
  Bytes data = pattern(300);
  // Splits inside the Ethernet, the IP and the UDP headers.
  for (std::vector<int> pieces : {std::vector<int>{6, 10, 3}, {14, 19, 5}, {36, 2, 100}, {1, 1, 1, 1, 1}}) {
    link->inject(udp_frame(5000, 7777, data), pieces);
    Msg m = s.recv();
    ASSERT_EQ(m.error, 0) << pieces[0];
    EXPECT_EQ(m.data, data);
  }
}

TEST_F(UdpTest, ShortReceiveBufferTruncatesTheDatagram) {
  Sock s;
  ASSERT_EQ(s.bind(0, 7777), 0);
  Bytes data = pattern(500);
  link->inject(udp_frame(5000, 7777, data));
  link->inject(udp_frame(5000, 7777, {9}));
  Msg m = s.recv(100);
  ASSERT_EQ(m.error, 0);
  EXPECT_EQ(m.data, Bytes(data.begin(), data.begin() + 100));
  EXPECT_TRUE(m.flags & bsd::MSG_TRUNC);
  // The rest of the datagram is gone; the next one is whole.
  m = s.recv(100);
  EXPECT_EQ(m.data, Bytes{9});
  EXPECT_FALSE(m.flags & bsd::MSG_TRUNC);
}

TEST_F(UdpTest, PeekLeavesTheDatagram) {
  Sock s;
  ASSERT_EQ(s.bind(0, 7777), 0);
  link->inject(udp_frame(5000, 7777, {1, 2, 3, 4}));
  Msg m = s.recv(2, bsd::MSG_DONTWAIT | bsd::MSG_PEEK);
  EXPECT_EQ(m.data, (Bytes{1, 2}));
  m = s.recv();
  EXPECT_EQ(m.data, (Bytes{1, 2, 3, 4}));
}

TEST_F(UdpTest, FullReceiveBufferDropsAndCounts) {
  Sock s;
  ASSERT_EQ(s.bind(0, 7777), 0);
  ASSERT_EQ(s.setopt_int(bsd::SOL_SOCKET, bsd::SO_RCVBUF, 4096), 0);
  auto before = bsd::V_udpstat;
  int sent = 0;
  while (bsd::V_udpstat.udps_fullsock == before.udps_fullsock && sent < 100) {
    link->inject(udp_frame(5000, 7777, pattern(1000, static_cast<uint8_t>(sent))));
    sent++;
  }
  ASSERT_EQ(bsd::V_udpstat.udps_fullsock, before.udps_fullsock + 1);
  // What was queued comes out whole and in order.
  for (int i = 0; i < sent - 1; i++) EXPECT_EQ(s.recv().data, pattern(1000, static_cast<uint8_t>(i)));
  EXPECT_EQ(s.recv().error, EWOULDBLOCK);
}

TEST_F(UdpTest, BlockingReceiveIsWokenByAFrame) {
  Sock s;
  ASSERT_EQ(s.bind(0, 7777), 0);
  Msg got;
  std::thread reader([&] { got = s.recv(2048, 0); });
  // The reader is asleep once it has marked the buffer as waited on.
  while (true) {
    SOCKBUF_LOCK(&s.so()->so_rcv);
    bool waiting = s.so()->so_rcv.sb_flags & bsd::SB_WAIT;
    SOCKBUF_UNLOCK(&s.so()->so_rcv);
    if (waiting) break;
    std::this_thread::yield();
  }
  link->inject(udp_frame(5000, 7777, {7, 7, 7}));
  reader.join();
  EXPECT_EQ(got.error, 0);
  EXPECT_EQ(got.data, (Bytes{7, 7, 7}));
}

TEST_F(UdpTest, ConnectedSocketTakesOnlyItsPeer) {
  learn_peer();
  Sock s;
  ASSERT_EQ(s.bind(0, 7777), 0);
  ASSERT_EQ(s.connect(kPeer, 9), 0);
  EXPECT_EQ(s.sendto({1}, kPeer, 9), EISCONN);
  ASSERT_EQ(s.send({1}), 0);
  EXPECT_FRAME(link->take(), udp_ports(7777, 9));
  link->inject(udp_frame(10, 7777, {2}));  // another port of the peer
  link->clear();                           // (its port unreachable)
  link->inject(udp_frame(9, 7777, {3}));
  Msg m = s.recv();
  EXPECT_EQ(m.data, Bytes{3});
  EXPECT_EQ(s.recv().error, EWOULDBLOCK);
}

TEST_F(UdpTest, SendErrors) {
  learn_peer();
  Sock s;
  struct Case {
    const char *name;
    uint32_t dst;
    size_t size;
    int error;
  } cases[] = {
      {"larger than net.inet.udp.maxdgram", kPeer, 9217, EMSGSIZE},
      {"broadcast without SO_BROADCAST", ip4("198.18.0.255"), 10, EACCES},
      {"no route", ip4("203.0.113.9"), 10, ENETUNREACH},
  };
  for (const Case &c : cases) EXPECT_EQ(s.sendto(pattern(c.size), c.dst, 9), c.error) << c.name;
  EXPECT_EQ(link->pending(), 0u);
  Sock unconnected;
  EXPECT_EQ(unconnected.send({1}), EDESTADDRREQ);
  ASSERT_EQ(s.setopt_int(bsd::SOL_SOCKET, bsd::SO_BROADCAST, 1), 0);
  ASSERT_EQ(s.sendto({1}, ip4("198.18.0.255"), 9), 0);
  EXPECT_FRAME(link->take(), eth_dst(kBroadcast), ip_dst(ip4("198.18.0.255")));
}

int change_route(int req, uint32_t dst, uint32_t mask, uint32_t gw) {
  bsd::sockaddr_in d = sa_in(dst, 0), g = sa_in(gw, 0), m = sa_in(mask, 0);
  int flags = bsd::RTF_GATEWAY | bsd::RTF_STATIC | (mask == 0xffffffff ? bsd::RTF_HOST : 0);
  return bsd::rtrequest(req, reinterpret_cast<bsd::sockaddr *>(&d), reinterpret_cast<bsd::sockaddr *>(&g),
                        mask == 0xffffffff ? nullptr : reinterpret_cast<bsd::sockaddr *>(&m), flags, nullptr);
}

// A wildcard-bound sender repeating one destination: every datagram goes
// where the tables say at the time it is sent, and a socket connected
// since to the same peer from the same port still refuses it.
TEST_F(UdpTest, RepeatedSendsFollowTableChanges) {
  const uint32_t far = ip4("10.1.2.3"), other = ip4("198.18.0.3");
  const Mac other_mac{{0x02, 0, 0, 0, 0, 0x03}};
  learn_peer();
  learn_peer(other, other_mac);
  ASSERT_EQ(change_route(bsd::RTM_ADD, ip4("10.0.0.0"), ip4("255.0.0.0"), kPeer), 0);
  Sock s;
  ASSERT_EQ(s.setopt_int(bsd::SOL_SOCKET, bsd::SO_REUSEADDR, 1), 0);
  ASSERT_EQ(s.bind(0, 7777), 0);
  struct Step {
    const char *name;
    int req;  // route change before the send, 0 for none
    uint32_t mask, gw;
    Mac via;
  } steps[] = {
      {"the /8 route", 0, 0, 0, kPeerMac},
      {"again", 0, 0, 0, kPeerMac},
      {"a host route added", bsd::RTM_ADD, 0xffffffff, other, other_mac},
      {"again", 0, 0, 0, other_mac},
      {"the host route gone", bsd::RTM_DELETE, 0xffffffff, other, kPeerMac},
  };
  for (const Step &st : steps) {
    if (st.req) {
      ASSERT_EQ(change_route(st.req, far, st.mask, st.gw), 0) << st.name;
    }
    ASSERT_EQ(s.sendto({1, 2}, far, 9), 0) << st.name;
    EXPECT_FRAME(link->take(), eth_dst(st.via), ip_src(kDut), ip_dst(far), udp_ports(7777, 9)) << st.name;
  }
  Sock c;
  ASSERT_EQ(c.setopt_int(bsd::SOL_SOCKET, bsd::SO_REUSEADDR, 1), 0);
  ASSERT_EQ(c.bind(kDut, 7777), 0);
  ASSERT_EQ(c.connect(far, 9), 0);
  EXPECT_EQ(s.sendto({1}, far, 9), EADDRINUSE);
  EXPECT_EQ(s.sendto({1}, far, 10), 0);
  EXPECT_FRAME(link->take(), eth_dst(kPeerMac), udp_ports(7777, 10));
  c.close();
  s.close();
  EXPECT_EQ(change_route(bsd::RTM_DELETE, ip4("10.0.0.0"), ip4("255.0.0.0"), kPeer), 0);
  EXPECT_EQ(link->pending(), 0u);
}

TEST_F(UdpTest, BindRules) {
  Sock a, b, c;
  ASSERT_EQ(a.bind(kDut, 8000), 0);
  EXPECT_EQ(b.bind(kDut, 8000), EADDRINUSE);
  EXPECT_EQ(b.bind(0, 8000), EADDRINUSE);
  EXPECT_EQ(c.bind(ip4("198.18.0.77"), 8001), EADDRNOTAVAIL);
  // Both with SO_REUSEPORT share a port.
  Sock d, e;
  ASSERT_EQ(d.setopt_int(bsd::SOL_SOCKET, bsd::SO_REUSEPORT, 1), 0);
  ASSERT_EQ(e.setopt_int(bsd::SOL_SOCKET, bsd::SO_REUSEPORT, 1), 0);
  EXPECT_EQ(d.bind(0, 8002), 0);
  EXPECT_EQ(e.bind(0, 8002), 0);
  // A port chosen by the stack is in the automatic range.
  Sock f;
  ASSERT_EQ(f.bind(0, 0), 0);
  EXPECT_GE(__builtin_bswap16(f.local().sin_port), 10000);
}

TEST_F(UdpTest, FamiliesWithoutAStackAreRefused) {
  for (int family : {bsd::AF_INET6, bsd::AF_INET6_HOST}) {
    Sock s(bsd::SOCK_DGRAM, 0, family);
    EXPECT_EQ(s.create_error(), EAFNOSUPPORT) << family;
  }
  Sock raw(bsd::SOCK_DGRAM, 6);
  EXPECT_EQ(raw.create_error(), EPROTONOSUPPORT);
}

// ---- control messages -------------------------------------------------------------------------------

static int64_t now_us() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

TEST_F(UdpTest, ReceiveTimestampsInControlMessages) {
  Sock s;
  ASSERT_EQ(s.bind(0, 7777), 0);
  struct Case {
    std::vector<int> options;  // set in this order
    int want_type;             // 29 timeval, 35 timespec
  } cases[] = {{{bsd::SO_TIMESTAMP}, bsd::SCM_TIMESTAMP},
               {{bsd::SO_TIMESTAMPNS}, bsd::SCM_TIMESTAMPNS},
               {{bsd::SO_TIMESTAMP, bsd::SO_TIMESTAMPNS}, bsd::SCM_TIMESTAMPNS},
               {{bsd::SO_TIMESTAMPNS, bsd::SO_TIMESTAMP}, bsd::SCM_TIMESTAMP}};
  for (const Case &c : cases) {
    for (int o : c.options) ASSERT_EQ(s.setopt_int(bsd::SOL_SOCKET, o, 1), 0);
    int64_t t0 = now_us();
    link->inject(udp_frame(5000, 7777, {1}));
    int64_t t1 = now_us();
    Msg m = s.recv();
    ASSERT_EQ(m.error, 0);
    auto list = cmsgs(m.control);
    // The two kinds exclude each other: the last one set is the one.
    ASSERT_EQ(list.size(), 1u) << c.want_type;
    EXPECT_EQ(list[0].level, bsd::SOL_SOCKET);
    EXPECT_EQ(list[0].type, c.want_type);
    ASSERT_EQ(list[0].data.size(), 16u);
    int64_t sec, frac;
    std::memcpy(&sec, list[0].data.data(), 8);
    std::memcpy(&frac, list[0].data.data() + 8, 8);
    int64_t us = sec * 1000000 + (c.want_type == bsd::SCM_TIMESTAMP ? frac : frac / 1000);
    EXPECT_GE(us, t0 - 1);
    EXPECT_LE(us, t1 + 1);
    ASSERT_EQ(s.setopt_int(bsd::SOL_SOCKET, bsd::SO_TIMESTAMP, 0), 0);
    ASSERT_EQ(s.setopt_int(bsd::SOL_SOCKET, bsd::SO_TIMESTAMPNS, 0), 0);
  }
  link->inject(udp_frame(5000, 7777, {1}));
  EXPECT_TRUE(s.recv().control.empty());
}

TEST_F(UdpTest, DestinationAddressAndTtlInControlMessages) {
  Sock s;
  ASSERT_EQ(s.bind(0, 7777), 0);
  ASSERT_EQ(s.setopt_int(bsd::IPPROTO_IP, bsd::IP_RECVDSTADDR, 1), 0);
  ASSERT_EQ(s.setopt_int(bsd::IPPROTO_IP, bsd::IP_RECVTTL, 1), 0);
  Ip bcast;
  bcast.dst = ip4("198.18.0.255");
  bcast.ttl = 17;
  link->inject(udp_frame(5000, 7777, {1}, bcast));
  Msg m = s.recv();
  ASSERT_EQ(m.error, 0);
  auto list = cmsgs(m.control);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].level, bsd::IPPROTO_IP);
  EXPECT_EQ(list[0].type, bsd::IP_RECVDSTADDR);
  ASSERT_EQ(list[0].data.size(), 4u);
  uint32_t dst;
  std::memcpy(&dst, list[0].data.data(), 4);
  EXPECT_EQ(ip4s(dst), "198.18.0.255");
  EXPECT_EQ(list[1].type, bsd::IP_RECVTTL);
  ASSERT_EQ(list[1].data.size(), 1u);
  EXPECT_EQ(list[1].data[0], 17);
}

// ---- the interface driver's hooks ------------------------------------------------------------------------

struct HookState {
  int bind_result = 0;
  int binds = 0;
  int releases = 0;
};
static HookState hook_state;

class UdpHooks : public UdpTest {
 protected:
  void SetUp() override {
    UdpTest::SetUp();
    hook_state = {};
    static const bsd::hstk_hooks hooks = {
        [](bsd::inpcb *) {
          hook_state.binds++;
          return hook_state.bind_result;
        },
        nullptr, nullptr, nullptr, nullptr, nullptr,
        [](bsd::inpcb *) { hook_state.releases++; },
        nullptr, nullptr, nullptr, nullptr};
    bsd::hstk_set_hooks(&hooks);
  }
  void TearDown() override {
    bsd::hstk_set_hooks(nullptr);
    UdpTest::TearDown();
  }
};

TEST_F(UdpHooks, RefusedBindKeepsTheStackBinding) {
  hook_state.bind_result = EHOSTUNREACH;
  {
    Sock s;
    EXPECT_EQ(s.bind(0, 7777), EHOSTUNREACH);
    EXPECT_EQ(hook_state.binds, 1);
    // Bound all the same: the port is taken and datagrams arrive.
    Sock other;
    EXPECT_EQ(other.bind(0, 7777), EADDRINUSE);
    link->inject(udp_frame(5000, 7777, {5}));
    EXPECT_EQ(s.recv().data, Bytes{5});
  }
  // Closing gave the bound block back to the driver; the other never
  // reached the hash lists.
  EXPECT_EQ(hook_state.releases, 1);
}

TEST_F(UdpHooks, ImplicitBindRefusedFailsTheSendWithEagain) {
  learn_peer();
  hook_state.bind_result = EHOSTUNREACH;
  Sock s;
  EXPECT_EQ(s.sendto({1}, kPeer, 9), EAGAIN);
  EXPECT_EQ(link->pending(), 0u);
  EXPECT_EQ(s.local().sin_port, 0) << "the chosen port is given back";
  hook_state.bind_result = 0;
  EXPECT_EQ(s.sendto({1}, kPeer, 9), 0);
  EXPECT_EQ(link->pending(), 1u);
}

// A driver that refuses every socket (as it does those on interfaces no
// adapter carries) is not asked about sockets on the test interface.
struct Refusals {
  int binds = 0, connects = 0, joins = 0;
};
static Refusals refusals;

class TestInterfaceHooks : public UdpTest {
 protected:
  void SetUp() override {
    UdpTest::SetUp();
    refusals = {};
    static const bsd::hstk_hooks hooks = {
        [](bsd::inpcb *) {
          refusals.binds++;
          return EHOSTUNREACH;
        },
        [](bsd::inpcb *, bsd::sockaddr *) {
          refusals.connects++;
          return EHOSTUNREACH;
        },
        nullptr, nullptr,
        [](bsd::inpcb *, bsd::ifnet *, bsd::sockaddr *) {
          refusals.joins++;
          return EHOSTUNREACH;
        },
        nullptr, nullptr,
        [](bsd::inpcb *) -> bsd::ifnet * { return nullptr; },
        [](uint32_t) -> bsd::ifnet * { return nullptr; },
        nullptr, nullptr};
    bsd::hstk_set_hooks(&hooks);
    link->ifp()->if_drv_flags |= bsd::IFF_DRV_SIM;
  }
  void TearDown() override {
    link->ifp()->if_drv_flags &= ~bsd::IFF_DRV_SIM;
    bsd::hstk_set_hooks(nullptr);
    UdpTest::TearDown();
  }
};

TEST_F(TestInterfaceHooks, SocketsOnItPassOthersAreRefused) {
  Link other;
  ASSERT_EQ(other.add_addr(ip4("198.18.1.1"), kMask24), 0);
  Sock on, off, wild;
  EXPECT_EQ(on.bind(kDut, 7777), 0);
  EXPECT_EQ(refusals.binds, 0);
  EXPECT_EQ(off.bind(ip4("198.18.1.1"), 7777), EHOSTUNREACH);
  EXPECT_EQ(wild.bind(0, 7778), EHOSTUNREACH) << "the wildcard is the driver's to decide";
  EXPECT_EQ(refusals.binds, 2);

  // Connections are judged by the interface their route takes.
  bsd::sockaddr_in via_test = sa_in(kPeer, 9), via_other = sa_in(ip4("198.18.1.2"), 9);
  bsd::inpcb *inp = sotoinpcb(on.so());
  EXPECT_EQ(bsd::hstk_inp_connect(inp, reinterpret_cast<bsd::sockaddr *>(&via_test)), 0);
  EXPECT_EQ(bsd::hstk_inp_connect(inp, reinterpret_cast<bsd::sockaddr *>(&via_other)), EHOSTUNREACH);
  EXPECT_EQ(refusals.connects, 1);

  // Groups join on it without the driver, and it sends them by default.
  bsd::ip_mreq m{};
  m.imr_multiaddr.s_addr = ip4("239.1.2.3");
  ASSERT_EQ(on.setopt(bsd::IPPROTO_IP, bsd::IP_ADD_MEMBERSHIP, &m, sizeof m), 0);
  EXPECT_EQ(refusals.joins, 0);
  bsd::in_addr ifaddr{kDut};
  EXPECT_EQ(on.setopt(bsd::IPPROTO_IP, bsd::IP_MULTICAST_IF, &ifaddr, sizeof ifaddr), 0);
  ifaddr.s_addr = ip4("198.18.1.1");
  EXPECT_EQ(on.setopt(bsd::IPPROTO_IP, bsd::IP_MULTICAST_IF, &ifaddr, sizeof ifaddr), EADDRNOTAVAIL);
  EXPECT_EQ(bsd::hstk_inp_get_mcast_if(inp), link->ifp());
  on.close();
  link->clear();
}

// Without a driver (the test interface stands in for it), the stack keeps
// the driver's refusal for sockets off the test interface itself.
TEST_F(UdpTest, WithoutADriverSocketsOffTheTestInterfaceAreRefused) {
  Link other;
  ASSERT_EQ(other.add_addr(ip4("198.18.1.1"), kMask24), 0);
  link->ifp()->if_drv_flags |= bsd::IFF_DRV_SIM;
  Sock on, wild, off;
  EXPECT_EQ(on.bind(kDut, 7777), 0);
  EXPECT_EQ(wild.bind(0, 7778), 0);
  EXPECT_EQ(off.bind(ip4("198.18.1.1"), 7777), EHOSTUNREACH);
  bsd::sockaddr_in via_test = sa_in(kPeer, 9), via_other = sa_in(ip4("198.18.1.2"), 9);
  bsd::inpcb *inp = sotoinpcb(on.so());
  EXPECT_EQ(bsd::hstk_inp_connect(inp, reinterpret_cast<bsd::sockaddr *>(&via_test)), 0);
  EXPECT_EQ(bsd::hstk_inp_connect(inp, reinterpret_cast<bsd::sockaddr *>(&via_other)), EHOSTUNREACH);
  link->ifp()->if_drv_flags &= ~bsd::IFF_DRV_SIM;
  // With no test interface at all, everything passes as before.
  Sock again;
  EXPECT_EQ(again.bind(ip4("198.18.1.1"), 7779), 0);
}

}  // namespace
