// Interfaces, addresses and routes, the loopback interface and protocol
// dispatch, VLAN tagging on output, the Linux interface ioctls and the
// statistics the sysctl tree exports.

#include <set>
#include <thread>

#include "bsd/kern/linux_compat.h"
#include "bsd/net/if_clone.h"
#include "bsd/net/if_types.h"
#include "bsd/net/netisr.h"
#include "bsd/net/route.h"
#include "bsd/netinet/icmp_var.h"
#include "bsd/netinet/if_ether.h"
#include "bsd/netinet/in_pcb.h"
#include "bsd/netinet/in_var.h"
#include "bsd/netinet/ip_var.h"
#include "bsd/netinet/udp_var.h"
#include "bsd/sys/mbuf.h"
#include "bsd/sys/domain.h"
#include "bsd/sys/proc.h"
#include "bsd/sys/sockio.h"
#include "bsd/sys/sysctl.h"
#include "pkt.h"

namespace {

using namespace pkt;

// Pushes datagrams out through sockets, feeds frames in on the in-memory link, and compares what
// the stack puts on the link, in its counters and in its queues. Routes are changed with add_route
// and del_route and observed through next_hop, which reads the ARP request a send provokes; named
// and linux_ioctl build and issue requests in Linux's record layout. Frames stay on the link until
// taken or cleared, so the order of inject, take and clear matters. Counters and netisr queues are
// global, so several checks compare against a snapshot, and tests that fill a queue finish with
// flush_netisr.
class IfTest : public StackTest {};

// ---- addresses and routes ------------------------------------------------------------------------

// The gateway (or, for a direct route, the destination) a datagram to dst
// goes through: the target of the ARP request it causes.
uint32_t next_hop(Link *link, uint32_t dst) {
  step_seconds(1);  // a neighbour is asked for at most once a second
  Sock s;
  // The hop must still be unresolved here: the stack then puts an ARP request on the link instead
  // of the datagram. For a neighbour already learned, the frame taken below would be the datagram
  // itself and the has_arp check would fail.
  int error = s.sendto({1}, dst, 9);
  if (error) return 0;
  Frame f = parse(link->take());
  link->clear();
  EXPECT_TRUE(f.has_arp);
  return f.arp_tpa;
}

// Returns the errno of rtrequest, 0 on success. An all-ones mask stands for a host route, which is
// expressed by RTF_HOST and a null netmask rather than by a 32-bit mask; any other mask, including
// 0 for the default route, is passed along.
int add_route(uint32_t dst, uint32_t mask, uint32_t gw, int flags = bsd::RTF_GATEWAY | bsd::RTF_STATIC) {
  bsd::sockaddr_in d = sa_in(dst, 0), g = sa_in(gw, 0), m = sa_in(mask, 0);
  if (mask == 0xffffffff) flags |= bsd::RTF_HOST;
  return bsd::rtrequest(bsd::RTM_ADD, reinterpret_cast<bsd::sockaddr *>(&d), reinterpret_cast<bsd::sockaddr *>(&g),
                        mask == 0xffffffff ? nullptr : reinterpret_cast<bsd::sockaddr *>(&m), flags, nullptr);
}

// Needs no gateway, because destination and mask identify the route. The all-ones mask becomes a
// null netmask just as in add_route, so the same pair of arguments names the same route in both
// helpers.
int del_route(uint32_t dst, uint32_t mask) {
  bsd::sockaddr_in d = sa_in(dst, 0), m = sa_in(mask, 0);
  return bsd::rtrequest(bsd::RTM_DELETE, reinterpret_cast<bsd::sockaddr *>(&d), nullptr,
                        mask == 0xffffffff ? nullptr : reinterpret_cast<bsd::sockaddr *>(&m), 0, nullptr);
}

TEST_F(IfTest, LongestPrefixWins) {
  ASSERT_EQ(add_route(0, 0, ip4("198.18.0.254")), 0);
  ASSERT_EQ(add_route(ip4("10.0.0.0"), ip4("255.0.0.0"), ip4("198.18.0.2")), 0);
  ASSERT_EQ(add_route(ip4("10.1.0.0"), ip4("255.255.0.0"), ip4("198.18.0.3")), 0);
  ASSERT_EQ(add_route(ip4("10.1.2.3"), 0xffffffff, ip4("198.18.0.4")), 0);
  // The gateway differs from the existing route's, yet destination and mask are the same, and that
  // alone makes it a duplicate.
  EXPECT_EQ(add_route(ip4("10.1.0.0"), ip4("255.255.0.0"), ip4("198.18.0.5")), EEXIST);
  EXPECT_EQ(add_route(ip4("10.9.0.0"), ip4("255.255.0.0"), ip4("203.0.113.1")), ENETUNREACH)
      << "a gateway that is not on a connected network";
  struct Case {
    const char *dst;
    const char *hop;
  } cases[] = {{"10.1.2.3", "198.18.0.4"},  {"10.1.2.4", "198.18.0.3"}, {"10.200.0.1", "198.18.0.2"},
               {"192.0.2.1", "198.18.0.254"}, {"198.18.0.77", "198.18.0.77"}};
  // The last case lies on the link's own network, so no gateway is involved and the ARP target is
  // the destination itself.
  for (const Case &c : cases) EXPECT_EQ(ip4s(next_hop(link, ip4(c.dst))), c.hop) << c.dst;
  ASSERT_EQ(del_route(ip4("10.1.0.0"), ip4("255.255.0.0")), 0);
  // Without the 10.1/16 route the same destination falls back to the next shorter match, 10/8.
  EXPECT_EQ(ip4s(next_hop(link, ip4("10.1.2.4"))), "198.18.0.2");
  EXPECT_EQ(del_route(ip4("10.1.0.0"), ip4("255.255.0.0")), ESRCH);
  ASSERT_EQ(del_route(0, 0), 0);
  Sock s;
  EXPECT_EQ(s.sendto({1}, ip4("192.0.2.1"), 9), ENETUNREACH);
  // The rest go with the interface.
}

// Follows one extra address through its life: added, it is accepted as a destination, brings a
// connected /24 route and can be a source; deleted, it loses all of these. The socket s is bound
// to the wildcard address, so it needs no rebinding for the alias.
TEST_F(IfTest, AliasAddressesComeAndGoWithTheirRoutes) {
  Sock s;
  ASSERT_EQ(s.bind(0, 7777), 0);
  uint32_t alias = ip4("198.18.1.1");
  ASSERT_EQ(link->add_addr(alias, kMask24), 0);
  // Drops whatever adding the address may have put on the link, so that the frames taken later
  // belong to the sends below.
  link->clear();
  Ip to_alias;
  to_alias.src = ip4("198.18.1.2");
  to_alias.dst = alias;
  link->inject(udp_frame(5000, 7777, {1}, to_alias));
  EXPECT_EQ(s.recv().data, Bytes{1});
  EXPECT_EQ(ip4s(next_hop(link, ip4("198.18.1.9"))), "198.18.1.9");
  // A socket bound to the alias sends from it.
  Sock b;
  ASSERT_EQ(b.bind(alias, 0), 0);
  // The ARP reply (operation 2) goes in before the send, so that the next frame on the link is the
  // datagram and not a request for the neighbour's address.
  link->inject(eth({kDutMac, kPeerMac, bsd::ETHERTYPE_ARP}, arp(2, kPeerMac, ip4("198.18.1.2"), kDutMac, alias)));
  ASSERT_EQ(b.sendto({2}, ip4("198.18.1.2"), 9), 0);
  EXPECT_FRAME(link->take(), ip_src(alias), ip_dst(ip4("198.18.1.2")));

  bsd::ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", link->ifp()->if_xname);
  *reinterpret_cast<bsd::sockaddr_in *>(&ifr.ifr_addr) = sa_in(alias, 0);
  ASSERT_EQ(bsd::soo_ioctl(s.so(), bsd::SIOCDIFADDR, &ifr, nullptr, curthread), 0);
  // The connected route went with the address, and this test has no default route that could take
  // over.
  EXPECT_EQ(s.sendto({1}, ip4("198.18.1.9"), 9), ENETUNREACH);
  // Another destination first: the last accepted one is remembered.
  link->inject(udp_frame(5000, 7777, {2}));
  EXPECT_EQ(s.recv().data, Bytes{2});
  auto before = bsd::V_ipstat;
  link->inject(udp_frame(5000, 7777, {3}, to_alias));
  // The frame is unchanged from the one accepted earlier, but its destination is now someone
  // else's, so it is counted as not forwardable and never reaches s.
  EXPECT_EQ(bsd::V_ipstat.ips_cantforward, before.ips_cantforward + 1);
  EXPECT_EQ(bsd::soo_ioctl(s.so(), bsd::SIOCDIFADDR, &ifr, nullptr, curthread), EADDRNOTAVAIL);
}

TEST_F(IfTest, AddressQueriesThroughTheSocket) {
  Sock s;
  struct Case {
    u_long cmd;
    const char *want;
  } cases[] = {{bsd::SIOCGIFADDR, "198.18.0.1"}, {bsd::SIOCGIFNETMASK, "255.255.255.0"},
               {bsd::SIOCGIFBRDADDR, "198.18.0.255"}};
  for (const Case &c : cases) {
    // A fresh zeroed record for each request keeps one answer from passing as the next one's.
    bsd::ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", link->ifp()->if_xname);
    ASSERT_EQ(bsd::soo_ioctl(s.so(), c.cmd, &ifr, nullptr, curthread), 0) << c.want;
    EXPECT_EQ(ifr.ifr_addr.sa_family, bsd::AF_INET);
    EXPECT_EQ(ip4s(reinterpret_cast<bsd::sockaddr_in *>(&ifr.ifr_addr)->sin_addr.s_addr), c.want);
  }
  bsd::ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "nosuch0");
  EXPECT_EQ(bsd::soo_ioctl(s.so(), bsd::SIOCGIFADDR, &ifr, nullptr, curthread), ENXIO);
}

// ---- loopback and protocol dispatch --------------------------------------------------------------

TEST_F(IfTest, DatagramsToOurselvesAreQueuedNeverDelivered) {
  Sock s;
  ASSERT_EQ(s.bind(0, 7777), 0);
  bsd::ifnet *lo = bsd::ifunit("lo0");
  ASSERT_NE(lo, nullptr);
  EXPECT_TRUE(lo->if_flags & bsd::IFF_LOOPBACK);
  // The queue may already hold packets, so only its growth is checked.
  u_int queued = bsd::nws0.nws_work[bsd::NETISR_IP].nw_len;
  ASSERT_EQ(s.sendto({1}, kDut, 7777), 0);
  // The datagram went to the IP queue rather than the link. As nothing takes packets off that
  // queue, the socket bound to the very port it was sent to finds nothing to read.
  EXPECT_EQ(bsd::nws0.nws_work[bsd::NETISR_IP].nw_len, queued + 1);
  EXPECT_EQ(link->pending(), 0u);
  EXPECT_EQ(s.recv().error, EWOULDBLOCK);
}

// What the protocol handler saw. The handler is a lambda without captures, so it reports through
// these file-level variables instead of the test's locals.
struct Dispatched {
  int calls = 0;
  bool same_thread = false;
};
static Dispatched dispatched;
static std::thread::id test_thread;

// Borrows the NETISR_EPAIR slot to compare the two ways in: netisr_dispatch runs the handler
// before it returns, netisr_queue only stores the packet.
TEST_F(IfTest, ProtocolDispatchAndQueues) {
  constexpr u_int kProto = bsd::NETISR_EPAIR;
  // Statics keep their values between runs in one process, so the counts start afresh here.
  dispatched = {};
  test_thread = std::this_thread::get_id();
  // The handler owns the packet it is given and must free it. It compares thread ids to show that
  // dispatch is a plain call, with no worker thread in between.
  bsd::netisr_handler nh{"test", [](bsd::mbuf *m) {
                           dispatched.calls++;
                           dispatched.same_thread = std::this_thread::get_id() == test_thread;
                           bsd::m_freem(m);
                         },
                         nullptr, nullptr, nullptr, kProto, 20000, bsd::NETISR_POLICY_SOURCE};
  ::testing::internal::CaptureStdout();
  // The requested 20000 exceeds the system maximum of 10240, so registration still succeeds but
  // lowers the limit and prints a message, which the capture around it picks up.
  bsd::netisr_register(&nh);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("netisr_register: test requested queue limit 20000 capped to net.isr.maxqlimit 10240"),
            std::string::npos)
      << out;
  EXPECT_EQ(bsd::nws0.nws_work[kProto].nw_qlimit, 10240u);
  bsd::netisr_dispatch(kProto, bsd::m_gethdr(bsd::M_WAIT, bsd::MT_DATA));
  EXPECT_EQ(dispatched.calls, 1);
  EXPECT_TRUE(dispatched.same_thread);

  nh.nh_qlimit = 0;  // the default, 256
  // Registering again on the same slot applies the new limit, as the 256 accepted packets and the
  // refusal of the next one show.
  bsd::netisr_register(&nh);
  for (int i = 0; i < 256; i++) ASSERT_EQ(bsd::netisr_queue(kProto, bsd::m_gethdr(bsd::M_WAIT, bsd::MT_DATA)), 0);
  // Packet 257 finds the queue full: it is refused and counted as a drop, and the length stays at
  // 256.
  EXPECT_EQ(bsd::netisr_queue(kProto, bsd::m_gethdr(bsd::M_WAIT, bsd::MT_DATA)), ENOBUFS);
  EXPECT_EQ(bsd::nws0.nws_work[kProto].nw_qdrops, 1u);
  EXPECT_EQ(bsd::nws0.nws_work[kProto].nw_len, 256u);
  EXPECT_EQ(dispatched.calls, 1) << "queued packets are never handled";
  // The handler is removed before the queue is flushed, and the flush keeps 256 stale packets out
  // of later tests.
  bsd::netisr_unregister(&nh);
  flush_netisr();
}

// The route domain is there, with no routing sockets; its messages queue
// for a reader that never comes.
TEST_F(IfTest, RoutingMessagesQueueAndAreNeverDelivered) {
  ASSERT_NE(bsd::pffinddomain(bsd::PF_ROUTE), nullptr);
  // The domain is found, so creating the socket fails for lack of a protocol, not for an unknown
  // address family.
  Sock rts(bsd::SOCK_RAW, 0, bsd::PF_ROUTE);
  EXPECT_EQ(rts.create_error(), EPROTONOSUPPORT);
  // A reference, not a copy, so the later checks read the queue's current state.
  bsd::netisr_work &w = bsd::nws0.nws_work[bsd::NETISR_ROUTE];
  ASSERT_EQ(w.nw_qlimit, 256u);
  // The queue must start empty, or the loop below would hit the limit before its 256th packet.
  ASSERT_EQ(w.nw_len, 0u);
  uint64_t drops = w.nw_qdrops;
  for (int i = 0; i < 256; i++)
    ASSERT_EQ(bsd::netisr_queue(bsd::NETISR_ROUTE, bsd::m_gethdr(bsd::M_WAIT, bsd::MT_DATA)), 0) << i;
  EXPECT_EQ(bsd::netisr_queue(bsd::NETISR_ROUTE, bsd::m_gethdr(bsd::M_WAIT, bsd::MT_DATA)), ENOBUFS);
  EXPECT_EQ(w.nw_qdrops, drops + 1);
  EXPECT_EQ(w.nw_len, 256u) << "nothing was taken off the queue";
  flush_netisr();
}

// Creates and destroys a unit by name. The name sits in a writable array because if_clone_create
// takes it as a mutable buffer.
TEST_F(IfTest, LoopbackInterfacesAreCloned) {
  char name[] = "lo5";
  ASSERT_EQ(bsd::if_clone_create(name, sizeof name, nullptr), 0);
  bsd::ifnet *ifp = bsd::ifunit("lo5");
  ASSERT_NE(ifp, nullptr);
  EXPECT_EQ(ifp->if_type, bsd::IFT_LOOP);
  EXPECT_EQ(bsd::if_clone_create(name, sizeof name, nullptr), EEXIST);
  ASSERT_EQ(bsd::if_clone_destroy("lo5"), 0);
  EXPECT_EQ(bsd::ifunit("lo5"), nullptr);
  EXPECT_EQ(bsd::if_clone_destroy("lo5"), ENXIO);
  char bad[] = "nosuch3";
  // No cloner is registered for this prefix, which gives EINVAL, whereas destroying an interface
  // that does not exist gives ENXIO.
  EXPECT_EQ(bsd::if_clone_create(bad, sizeof bad, nullptr), EINVAL);
}

// ---- the Ethernet layer's output -----------------------------------------------------------------------

TEST_F(IfTest, VlanInterfaceTagsEveryFrame) {
  // The tag is stored in network byte order: priority 7 and VLAN 100 make 0xe064, stored on a
  // little-endian host as 0x64e0.
  link->ifp()->if_vlan_tag = __builtin_bswap16(static_cast<uint16_t>(7 << 13 | 100));
  Sock s;
  ASSERT_EQ(s.sendto({1}, kPeer, 9), 0);
  EXPECT_FRAME(link->take(), vlan_tci(7 << 13 | 100), eth_type(bsd::ETHERTYPE_ARP), arp_op(1));
  // The reply releases the datagram held back during address resolution. It has to carry the tag
  // just as the ARP request did, although it took a different path to the link.
  link->inject(eth({kDutMac, kPeerMac, bsd::ETHERTYPE_ARP}, arp(2, kPeerMac, kPeer, kDutMac, kDut)));
  EXPECT_FRAME(link->take(), vlan_tci(7 << 13 | 100), eth_dst(kPeerMac), eth_type(bsd::ETHERTYPE_IP), ip_dst(kPeer),
               udp_payload({1}));
}

TEST_F(IfTest, OutputIgnoresTheInterfaceStateAndRefusesOtherFamilies) {
  // With the peer already resolved, the send below produces the datagram itself and not an ARP
  // request.
  learn_peer();
  bsd::if_down(link->ifp());
  Sock s;
  ASSERT_EQ(s.sendto({1}, kPeer, 9), 0);
  EXPECT_FRAME(link->take(), eth_dst(kPeerMac));
  bsd::if_up(link->ifp());
  bsd::sockaddr six{};
  // Only length and family are filled in, which is enough because the family alone decides the
  // refusal.
  six.sa_len = sizeof six;
  six.sa_family = bsd::AF_INET6;
  ::testing::internal::CaptureStdout();
  // Called directly on the interface, since an IPv4 socket could not bring an AF_INET6 destination
  // this far. The value of AF_INET6 here is 28, hence af28 in the message.
  int error = link->ifp()->if_output(link->ifp(), bsd::m_gethdr(bsd::M_WAIT, bsd::MT_DATA), &six, nullptr);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(error, EAFNOSUPPORT);
  EXPECT_EQ(out, std::string(link->ifp()->if_xname) + ": can't handle af28\n");
  EXPECT_EQ(link->pending(), 0u);
}

// ---- Linux interface ioctls ------------------------------------------------------------------------------

struct LinuxIfreq {
  // Linux's 64-bit layout: 16 bytes of name and a 24-byte union. The tests declare it themselves
  // because the BSD ifreq differs, for example in its address, which starts with a length byte and
  // an 8-bit family.
  char name[16];
  union {
    struct {
      uint16_t family;
      // For IPv4 the first two bytes are the port and the next four the address, which is why the
      // tests copy from data + 2.
      uint8_t data[14];
    } addr;
    short flags;
    int ivalue;
    // Widens the union to 24 bytes, so that records in an interface list lie 40 bytes apart.
    uint8_t pad[24];
  } u;
};
static_assert(sizeof(LinuxIfreq) == 40);

struct LinuxIfconf {
  // On input the size of the buffer, on output the bytes filled in, or the bytes needed when buf
  // is null.
  int len;
  // Puts the pointer at offset 8, where a 64-bit caller has it.
  int pad;
  char *buf;
};

int linux_ioctl(Sock &s, u_long cmd, LinuxIfreq *ifr) { return bsd::linux_ioctl_socket(s.so(), cmd, ifr); }

// Builds a request for an interface name. The name field is cleared after the fill, so the bytes
// behind its terminator are zero and whole records can be compared.
LinuxIfreq named(const char *name) {
  LinuxIfreq r;
  std::memset(&r, 0xa5, sizeof r);  // what the request does not write stays visible
  std::memset(r.name, 0, sizeof r.name);
  std::snprintf(r.name, sizeof r.name, "%s", name);
  return r;
}

TEST_F(IfTest, LinuxNamesAndRequests) {
  Sock s;
  // The first Ethernet interface answers to eth0 as well as its own name.
  for (const char *name : {static_cast<const char *>("eth0"), static_cast<const char *>(link->ifp()->if_xname)}) {
    LinuxIfreq r = named(name);
    ASSERT_EQ(linux_ioctl(s, 0x8927, &r), 0) << name;  // SIOCGIFHWADDR
    // 1 is Linux's ARPHRD_ETHER; the loopback interface below reports 772, ARPHRD_LOOPBACK.
    EXPECT_EQ(r.u.addr.family, 1);
    EXPECT_EQ(std::memcmp(r.u.addr.data, kDutMac.b, 6), 0);
    EXPECT_STREQ(r.name, name) << "the caller's name comes back";
  }
  LinuxIfreq lo = named("lo0");
  ASSERT_EQ(linux_ioctl(s, 0x8927, &lo), 0);
  EXPECT_EQ(lo.u.addr.family, 772);

  LinuxIfreq flags = named("eth0");
  ASSERT_EQ(linux_ioctl(s, 0x8913, &flags), 0);  // SIOCGIFFLAGS
  EXPECT_TRUE(flags.u.flags & 0x1000) << "multicast, Linux's bit";
  // 0x8000 is BSD's multicast bit. It has to be translated to 0x1000 and not handed through beside
  // it.
  EXPECT_FALSE(flags.u.flags & static_cast<short>(0x8000));
  EXPECT_TRUE(flags.u.flags & bsd::IFF_UP);

  LinuxIfreq index = named("eth0");
  ASSERT_EQ(linux_ioctl(s, 0x8933, &index), 0);  // SIOCGIFINDEX
  // Had only two bytes been written, the 0xa5 fill would remain in the upper half and an index of
  // 2 would read as 0xa5a50002.
  EXPECT_EQ(index.u.ivalue, link->ifp()->if_index) << "a whole int, not a short in an int";

  LinuxIfreq addr = named("eth0");
  ASSERT_EQ(linux_ioctl(s, 0x8915, &addr), 0);  // SIOCGIFADDR
  EXPECT_EQ(addr.u.addr.family, 2);
  uint32_t a;
  std::memcpy(&a, addr.u.addr.data + 2, 4);
  EXPECT_EQ(a, kDut);

  LinuxIfreq mtu = named("eth0");
  ASSERT_EQ(linux_ioctl(s, 0x8921, &mtu), 0);  // SIOCGIFMTU
  EXPECT_EQ(mtu.u.ivalue, 1500);

  LinuxIfreq set = named("eth0");
  set.u.addr.family = 2;
  const uint32_t other = bsd::htonl(0xc6120063);
  std::memcpy(set.u.addr.data + 2, &other, 4);
  LinuxIfreq copy = set;
  EXPECT_EQ(linux_ioctl(s, 0x8916, &set), EOPNOTSUPP);  // SIOCSIFADDR: refused, not faked
  // A refused request must leave the caller's record as it was, byte for byte.
  EXPECT_EQ(std::memcmp(&set, &copy, sizeof set), 0);
  LinuxIfreq after = named("eth0");
  ASSERT_EQ(linux_ioctl(s, 0x8915, &after), 0);
  EXPECT_EQ(std::memcmp(&after, &addr, sizeof after), 0);
  EXPECT_EQ(link->ifp()->if_mtu, 1500u);

  struct Refused {
    u_long cmd;
    const char *name;
    // Two kinds of refusal: a request that is not handled gives ENOIOCTL for a good name, and a
    // handled one gives EINVAL for a name that matches nothing, such as eth7 when there is no
    // eighth Ethernet interface.
    int error;
  } refused[] = {{0x8950, "eth0", bsd::ENOIOCTL}, {0x891c, "eth0", bsd::ENOIOCTL},
                 {0x8923, "eth0", bsd::ENOIOCTL}, {0x8924, "eth0", bsd::ENOIOCTL},
                 {0x8927, "eth7", EINVAL},         {0x8927, "nosuch0", EINVAL}};
  for (const Refused &r : refused) {
    LinuxIfreq q = named(r.name);
    EXPECT_EQ(linux_ioctl(s, r.cmd, &q), r.error) << std::hex << r.cmd << " " << r.name;
  }
}

TEST_F(IfTest, LinuxExactNameBeforeEthernetPosition) {
  // A second Ethernet interface whose own name is eth0: that name is its,
  // though the first Ethernet interface is eth0 by position.
  Link other("eth", Mac{{2, 0, 0, 0, 0, 0x77}});
  ASSERT_STREQ(other.ifp()->if_xname, "eth0");
  Sock s;
  LinuxIfreq r = named("eth0");
  ASSERT_EQ(linux_ioctl(s, 0x8927, &r), 0);
  // The last octet of the hardware address tells the two interfaces apart: 0x77 belongs to the
  // second.
  EXPECT_EQ(r.u.addr.data[5], 0x77);
  // By position the second Ethernet interface is eth1.
  LinuxIfreq second = named("eth1");
  ASSERT_EQ(linux_ioctl(s, 0x8927, &second), 0);
  EXPECT_EQ(second.u.addr.data[5], 0x77);
  char lxname[16];
  // The reverse mapping goes by position, so the interface whose own name is eth0 is reported as
  // eth1.
  bsd::linux_ifname(other.ifp(), lxname, sizeof lxname);
  EXPECT_STREQ(lxname, "eth1");
}

TEST_F(IfTest, LinuxInterfaceList) {
  Sock s;
  ASSERT_EQ(link->add_addr(ip4("198.18.1.1"), kMask24), 0);
  // Without a buffer: the length for every IPv4 address (lo0 has none).
  LinuxIfconf ifc{0, 0, nullptr};
  ASSERT_EQ(bsd::linux_ioctl_socket(s.so(), 0x8912, &ifc), 0);
  // Two addresses of 40 bytes each.
  EXPECT_EQ(ifc.len, 80);
  // With one: one record per address, and one for an interface without.
  std::vector<LinuxIfreq> recs(8);
  ifc = {static_cast<int>(recs.size() * sizeof(LinuxIfreq)), 0, reinterpret_cast<char *>(recs.data())};
  ASSERT_EQ(bsd::linux_ioctl_socket(s.so(), 0x8912, &ifc), 0);
  ASSERT_EQ(ifc.len % 40, 0);
  // A set makes the comparison independent of the order in which interfaces are listed.
  std::set<std::string> got;
  for (int i = 0; i < ifc.len / 40; i++) {
    uint32_t a;
    std::memcpy(&a, recs[static_cast<size_t>(i)].u.addr.data + 2, 4);
    got.insert(std::string(recs[static_cast<size_t>(i)].name) + " " + ip4s(a));
  }
  std::string me = link->ifp()->if_xname;
  // Three records come back although the length query counted two: lo0, which has no address, is
  // listed with 0.0.0.0.
  EXPECT_EQ(got, (std::set<std::string>{"lo0 0.0.0.0", me + " 198.18.0.1", me + " 198.18.1.1"}));
  // Only whole records fit.
  ifc = {50, 0, reinterpret_cast<char *>(recs.data())};
  ASSERT_EQ(bsd::linux_ioctl_socket(s.so(), 0x8912, &ifc), 0);
  // 50 bytes hold one record of 40; the remaining 10 stay unused and no partial record is
  // reported.
  EXPECT_EQ(ifc.len, 40);
  ifc = {0, 0, reinterpret_cast<char *>(recs.data())};
  // A length of zero is an error when a buffer is given; only a null buffer asks for the length.
  EXPECT_EQ(bsd::linux_ioctl_socket(s.so(), 0x8912, &ifc), EINVAL);
}

TEST_F(IfTest, LinuxBytesWaiting) {
  Sock s;
  ASSERT_EQ(s.bind(0, 7777), 0);
  // Timestamps add control data to each received datagram, which the byte count must leave out.
  ASSERT_EQ(s.setopt_int(bsd::SOL_SOCKET, bsd::SO_TIMESTAMP, 1), 0);
  int n = -1;
  ASSERT_EQ(bsd::linux_ioctl_socket(s.so(), 0x541b, &n), 0);  // FIONREAD
  EXPECT_EQ(n, 0);
  link->inject(udp_frame(5000, 7777, pattern(123)));
  link->inject(udp_frame(5000, 7777, {}));
  link->inject(udp_frame(5000, 7777, pattern(7)));
  // The bytes the next read returns, as Linux tells them for a datagram
  // socket: the next datagram's, without its source address or
  // timestamps; an empty datagram tells 0 with more behind it.
  ASSERT_EQ(bsd::linux_ioctl_socket(s.so(), 0x541b, &n), 0);
  EXPECT_EQ(n, 123);
  int on = 1;
  // The reads below pass no flags, so this is what makes the last one return EWOULDBLOCK instead
  // of waiting.
  ASSERT_EQ(bsd::linux_ioctl_socket(s.so(), 0x5421, &on), 0);  // FIONBIO
  EXPECT_TRUE(s.so()->so_state & bsd::SS_NBIO);
  EXPECT_EQ(s.recv(2048, 0).data.size(), 123u);
  ASSERT_EQ(bsd::linux_ioctl_socket(s.so(), 0x541b, &n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(s.recv(2048, 0).data.size(), 0u);
  ASSERT_EQ(bsd::linux_ioctl_socket(s.so(), 0x541b, &n), 0);
  EXPECT_EQ(n, 7);
  EXPECT_EQ(s.recv(2048, 0).data.size(), 7u);
  ASSERT_EQ(bsd::linux_ioctl_socket(s.so(), 0x541b, &n), 0);
  // An empty queue also reports 0, just like the empty datagram before; only the read that follows
  // tells them apart.
  EXPECT_EQ(n, 0);
  EXPECT_EQ(s.recv(2048, 0).error, EWOULDBLOCK);
}

// ---- statistics and sysctl nodes ---------------------------------------------------------------------

template <typename T>
T read_struct(const char *name) {
  T v{};
  // The length goes in as the size of the buffer and comes out as the size of the node, so a
  // structure of another size is noticed.
  size_t len = sizeof v;
  EXPECT_EQ(bsd::sysctlbyname(name, &v, &len, nullptr, 0), 0) << name;
  EXPECT_EQ(len, sizeof v) << name;
  return v;
}

TEST_F(IfTest, StatisticsAreExported) {
  Sock s;
  ASSERT_EQ(s.bind(0, 7777), 0);
  // One datagram for the bound port and one for a closed port, so that delivery, no-port and ICMP
  // unreachable counters all have something to show.
  link->inject(udp_frame(5000, 7777, {1}));
  link->inject(udp_frame(5000, 4444, {1}));
  auto ips = read_struct<bsd::ipstat>("net.inet.ip.stats");
  EXPECT_EQ(std::memcmp(&ips, &bsd::V_ipstat, sizeof ips), 0);
  auto udps = read_struct<bsd::udpstat>("net.inet.udp.stats");
  EXPECT_EQ(udps.udps_noport, bsd::V_udpstat.udps_noport);
  EXPECT_GT(udps.udps_ipackets, 0u);
  auto icps = read_struct<bsd::icmpstat>("net.inet.icmp.stats");
  EXPECT_EQ(icps.icps_outhist[bsd::ICMP_UNREACH], bsd::V_icmpstat.icps_outhist[bsd::ICMP_UNREACH]);
  auto arps = read_struct<bsd::arpstat>("net.link.ether.arp.stats");
  EXPECT_EQ(arps.txrequests, bsd::V_arpstat.txrequests);
  // Writing zeroes a statistics structure.
  bsd::ipstat zero{};
  // A null old buffer makes this a pure write.
  ASSERT_EQ(bsd::sysctlbyname("net.inet.ip.stats", nullptr, nullptr, &zero, sizeof zero), 0);
  EXPECT_EQ(bsd::V_ipstat.ips_delivered, 0u);
  for (const char *name : {"net.inet.ip.ttl", "net.inet.ip.forwarding", "net.inet.udp.maxdgram",
                           "net.inet.udp.recvspace", "net.inet.icmp.icmplim", "kern.ipc.maxsockbuf",
                           "kern.ipc.somaxconn", "net.isr.maxqlimit", "net.link.ether.inet.max_age"}) {
    // The nodes differ in width, and a long is large enough for the int ones as well; only the
    // success of the read is checked.
    long v = -1;
    size_t len = sizeof v;
    EXPECT_EQ(bsd::sysctlbyname(name, &v, &len, nullptr, 0), 0) << name;
  }
  int ttl = 0;
  size_t len = sizeof ttl;
  ASSERT_EQ(bsd::sysctlbyname("net.inet.ip.ttl", &ttl, &len, nullptr, 0), 0);
  EXPECT_EQ(ttl, 64);
}

TEST_F(IfTest, UdpControlBlockList) {
  Sock a, b;
  ASSERT_EQ(a.bind(kDut, 7001), 0);
  ASSERT_EQ(b.bind(0, 7002), 0);
  size_t len = 0;
  // The usual two steps: a null buffer asks for the size, then the second call fills the buffer
  // and sets len to what was really written.
  ASSERT_EQ(bsd::sysctlbyname("net.inet.udp.pcblist", nullptr, &len, nullptr, 0), 0);
  std::vector<uint8_t> buf(len);
  ASSERT_EQ(bsd::sysctlbyname("net.inet.udp.pcblist", buf.data(), &len, nullptr, 0), 0);
  // A generation header, a record per block, a closing header.
  bsd::xinpgen head;
  ASSERT_GE(len, 2 * sizeof head);
  std::memcpy(&head, buf.data(), sizeof head);
  EXPECT_EQ(head.xig_len, sizeof head);
  std::set<int> ports;
  size_t off = head.xig_len;
  while (off + sizeof(bsd::xinpcb) <= len) {
    bsd::xinpcb x;
    std::memcpy(&x, buf.data() + off, sizeof x);
    // The closing header does not have the length of a record, so it ends the walk. The check also
    // keeps a zero length from looping forever.
    if (x.xi_len != sizeof x) break;
    // Ports are kept in network byte order.
    ports.insert(__builtin_bswap16(x.xi_inp.inp_lport));
    off += x.xi_len;
  }
  EXPECT_TRUE(ports.count(7001));
  EXPECT_TRUE(ports.count(7002));
}

}  // namespace
