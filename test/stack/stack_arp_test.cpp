// ARP on an interface that is not an adapter (the stack's own requests,
// replies, retries and expiry), the adapter path through the interface
// driver's resolution hook, and the link-layer entry a route caches.

#include "bsd/net/if_llatbl.h"
#include "bsd/net/route.h"
#include "bsd/netinet/hstk_hooks.h"
#include "bsd/netinet/if_ether.h"
#include "bsd/netinet/ip_var.h"
#include "bsd/sys/kernel.h"
#include "bsd/sys/mbuf.h"
#include "pkt.h"

namespace {

using namespace pkt;

class ArpTest : public StackTest {
 protected:
  // The broadcast request the stack sends for target.
  static void expect_request(const Bytes &f, uint32_t target) {
    EXPECT_FRAME(f, eth_dst(kBroadcast), eth_src(kDutMac), eth_type(bsd::ETHERTYPE_ARP), arp_op(1),
                 arp_sender(kDutMac, kDut), arp_target(Mac{}, target));
  }
  void reply_from_peer(const Mac &mac = kPeerMac) {
    link->inject(eth({kDutMac, mac, bsd::ETHERTYPE_ARP}, arp(2, mac, kPeer, kDutMac, kDut)));
  }
};

TEST_F(ArpTest, NewAddressIsAnnounced) {
  ASSERT_EQ(link->add_addr(ip4("198.18.5.1"), kMask24), 0);
  EXPECT_FRAME(link->take(), eth_dst(kBroadcast), arp_op(1), arp_sender(kDutMac, ip4("198.18.5.1")),
               arp_target(Mac{}, ip4("198.18.5.1")));
}

TEST_F(ArpTest, RequestReplyThenTheHeldDatagramGoes) {
  Sock s;
  auto before = bsd::V_arpstat;
  ASSERT_EQ(s.sendto({1}, kPeer, 9), 0);
  expect_request(link->take(), kPeer);
  EXPECT_EQ(link->pending(), 0u);
  reply_from_peer();
  EXPECT_FRAME(link->take(), eth_dst(kPeerMac), ip_dst(kPeer), udp_payload({1}));
  // Known now: the next one goes at once, with no request.
  ASSERT_EQ(s.sendto({2}, kPeer, 9), 0);
  EXPECT_FRAME(link->take(), eth_dst(kPeerMac), udp_payload({2}));
  EXPECT_EQ(link->pending(), 0u);
  EXPECT_EQ(bsd::V_arpstat.txrequests, before.txrequests + 1);
  EXPECT_EQ(bsd::V_arpstat.rxreplies, before.rxreplies + 1);
}

TEST_F(ArpTest, OnlyTheNewestDatagramWaitsAndRequestsGoOnceASecond) {
  Sock s;
  auto before = bsd::V_arpstat;
  for (uint8_t i = 1; i <= 3; i++) ASSERT_EQ(s.sendto({i}, kPeer, 9), 0);
  expect_request(link->take(), kPeer);
  EXPECT_EQ(link->pending(), 0u) << "one request for three datagrams in the same second";
  step_seconds(1);
  ASSERT_EQ(s.sendto({4}, kPeer, 9), 0);
  expect_request(link->take(), kPeer);
  reply_from_peer();
  EXPECT_FRAME(link->take(), udp_payload({4}));
  EXPECT_EQ(link->pending(), 0u);
  EXPECT_EQ(bsd::V_arpstat.dropped, before.dropped + 3);
}

TEST_F(ArpTest, UnansweredNeighbourIsHeldDownThenAskedAgain) {
  Sock s;
  auto before = bsd::V_arpstat;
  // Five tries, one a second, each answered 0 (the datagram waits).
  for (int i = 0; i < 5; i++) {
    ASSERT_EQ(s.sendto({1}, kPeer, 9), 0) << i;
    expect_request(link->take(), kPeer);
    step_seconds(1);
  }
  // Then the neighbour is down.
  EXPECT_EQ(s.sendto({1}, kPeer, 9), EHOSTDOWN);
  link->clear();
  // Twenty seconds without asking: the entry goes, with what waited.
  step_seconds(21);
  EXPECT_EQ(bsd::V_arpstat.timeouts, before.timeouts + 1);
  EXPECT_EQ(s.sendto({2}, kPeer, 9), 0);
  expect_request(link->take(), kPeer);
  reply_from_peer();
  EXPECT_FRAME(link->take(), udp_payload({2}));
}

TEST_F(ArpTest, LearntEntryIsAskedForAheadOfItsEndThenExpires) {
  learn_peer();
  Sock s;
  int keep = bsd::V_arpt_keep;
  ASSERT_EQ(keep, 1200);
  step_seconds(keep - 3);
  // Close to its end: a request refreshes it early, and the datagram
  // goes at once all the same.
  ASSERT_EQ(s.sendto({1}, kPeer, 9), 0);
  expect_request(link->take(), kPeer);
  EXPECT_FRAME(link->take(), eth_dst(kPeerMac), udp_payload({1}));
  step_seconds(4);
  // Unanswered, the entry has expired: the next datagram waits again.
  ASSERT_EQ(s.sendto({2}, kPeer, 9), 0);
  expect_request(link->take(), kPeer);
  EXPECT_EQ(link->pending(), 0u);
  // A reply that comes now renews it for another full lifetime.
  reply_from_peer();
  EXPECT_FRAME(link->take(), udp_payload({2}));
  step_seconds(keep - 10);
  ASSERT_EQ(s.sendto({3}, kPeer, 9), 0);
  EXPECT_FRAME(link->take(), eth_dst(kPeerMac), udp_payload({3}));
  EXPECT_EQ(link->pending(), 0u);
}

TEST_F(ArpTest, RequestsForOthersAreNotAnsweredNorLearnt) {
  const Mac other{{2, 0, 0, 0, 0, 9}};
  uint32_t other_ip = ip4("198.18.0.9");
  link->inject(eth({kBroadcast, other, bsd::ETHERTYPE_ARP}, arp(1, other, other_ip, Mac{}, ip4("198.18.0.77"))));
  EXPECT_EQ(link->pending(), 0u);
  Sock s;
  ASSERT_EQ(s.sendto({1}, other_ip, 9), 0);
  expect_request(link->take(), other_ip);
}

TEST_F(ArpTest, NeighbourThatMovesIsFollowed) {
  learn_peer();
  const Mac moved{{2, 0, 0, 0, 0, 0x22}};
  reply_from_peer(moved);
  Sock s;
  ASSERT_EQ(s.sendto({1}, kPeer, 9), 0);
  EXPECT_FRAME(link->take(), eth_dst(moved));
}

TEST_F(ArpTest, SomeoneUsingOurAddressIsCountedAndAnswered) {
  const Mac intruder{{2, 0, 0, 0, 0, 0x66}};
  auto before = bsd::V_arpstat;
  link->inject(eth({kBroadcast, intruder, bsd::ETHERTYPE_ARP}, arp(1, intruder, kDut, Mac{}, kDut)));
  EXPECT_EQ(bsd::V_arpstat.dupips, before.dupips + 1);
  EXPECT_FRAME(link->take(), eth_dst(intruder), arp_op(2), arp_sender(kDutMac, kDut));
}

TEST_F(ArpTest, MalformedMessagesAreDropped) {
  Bytes good = arp(1, kPeerMac, kPeer, Mac{}, kDut);
  Bytes bad_hrd = good;
  bad_hrd[1] = 6;
  Bytes bad_hln = good;
  bad_hln[4] = 8;
  Bytes bad_pln = good;
  bad_pln[5] = 16;
  Bytes long_lengths = good;
  long_lengths[4] = 200;  // claims 400 bytes of addresses
  Bytes from_broadcast = arp(1, kBroadcast, kPeer, Mac{}, kDut);
  Bytes from_us = arp(1, kDutMac, kPeer, Mac{}, kDut);
  struct Case {
    const char *name;
    Bytes msg;
  } cases[] = {
      {"shorter than the fixed header", Bytes(good.begin(), good.begin() + 6)},
      {"addresses cut off", Bytes(good.begin(), good.begin() + 20)},
      {"unknown hardware type", bad_hrd},
      {"hardware length not Ethernet's", bad_hln},
      {"protocol length not IPv4's", bad_pln},
      {"lengths beyond the frame", long_lengths},
      {"sender claims the broadcast address", from_broadcast},
      {"our own request coming back", from_us},
  };
  for (const Case &c : cases) {
    for (std::vector<int> pieces : {std::vector<int>{}, std::vector<int>{16, 4}}) {
      link->inject(eth({kBroadcast, kPeerMac, bsd::ETHERTYPE_ARP}, c.msg), pieces);
      EXPECT_EQ(link->pending(), 0u) << c.name;
    }
  }
  // Nothing was learnt from any of them.
  Sock s;
  ASSERT_EQ(s.sendto({1}, kPeer, 9), 0);
  expect_request(link->take(), kPeer);
}

TEST_F(ArpTest, OtherEthernetTypesAreDroppedAndCounted) {
  u_long before = link->ifp()->if_noproto;
  link->inject(eth({kDutMac, kPeerMac, bsd::ETHERTYPE_IPV6}, pattern(60)));
  // A tagged frame: this stack has no VLAN interface to take it.
  link->inject(eth({kDutMac, kPeerMac, bsd::ETHERTYPE_IP, 100}, ip({}, udp({}, kPeer, kDut, {1}))));
  EXPECT_EQ(link->ifp()->if_noproto, before + 2);
  link->inject(Bytes(10, 0));  // a runt
  EXPECT_EQ(link->pending(), 0u);
}

// ---- the route's cached entry -----------------------------------------------------------------

// An IPv4 packet as ip_output takes it (lengths in host order).
bsd::mbuf *ip_packet(uint32_t dst) {
  bsd::mbuf *m = bsd::m_gethdr(bsd::M_WAIT, bsd::MT_DATA);
  Ip h;
  h.src = kDut;
  h.dst = dst;
  Bytes b = ip(h, udp({}, kDut, dst, {1, 2, 3}));
  std::memcpy(mtod(m, char *), b.data(), b.size());
  m->m_len = m->m_pkthdr.len = static_cast<int>(b.size());
  auto *hdr = mtod(m, bsd::ip *);
  hdr->ip_len = static_cast<uint16_t>(b.size());
  hdr->ip_off = 0;
  return m;
}

TEST_F(ArpTest, RouteKeepsItsEntryAliveUntilReleased) {
  learn_peer();
  bsd::route ro{};
  auto *dst = reinterpret_cast<bsd::sockaddr_in *>(&ro.ro_dst);
  *dst = sa_in(kPeer, 0);
  ASSERT_EQ(bsd::ip_output(ip_packet(kPeer), nullptr, &ro, 0, nullptr, nullptr), 0);
  EXPECT_FRAME(link->take(), eth_dst(kPeerMac));
  ASSERT_NE(ro.ro_lle, nullptr) << "the route caches the entry";
  // The entry expires and leaves the table while the route holds it.
  step_seconds(bsd::V_arpt_keep + 1);
  link->clear();
  EXPECT_TRUE(ro.ro_lle->la_flags & bsd::LLE_DELETED);
  // The next packet sees the entry is gone and asks again.
  ASSERT_EQ(bsd::ip_output(ip_packet(kPeer), nullptr, &ro, 0, nullptr, nullptr), 0);
  expect_request(link->take(), kPeer);
  reply_from_peer();
  EXPECT_FRAME(link->take(), eth_dst(kPeerMac));
  bsd::ro_release(&ro);
  EXPECT_EQ(ro.ro_lle, nullptr);
  EXPECT_EQ(ro.ro_rt, nullptr);
}

// The route reads its cached entry's address without the entry's lock: a
// neighbour that moves, twice, is still followed frame by frame.
TEST_F(ArpTest, RouteWithItsEntryCachedFollowsANeighbourThatMoves) {
  learn_peer();
  bsd::route ro{};
  *reinterpret_cast<bsd::sockaddr_in *>(&ro.ro_dst) = sa_in(kPeer, 0);
  ASSERT_EQ(bsd::ip_output(ip_packet(kPeer), nullptr, &ro, 0, nullptr, nullptr), 0);
  EXPECT_FRAME(link->take(), eth_dst(kPeerMac));
  bsd::llentry *cached = ro.ro_lle;
  ASSERT_NE(cached, nullptr);
  for (const Mac &moved : {Mac{{2, 0, 0, 0, 0, 0x22}}, Mac{{2, 0, 0, 0, 0, 0x33}}}) {
    reply_from_peer(moved);
    link->clear();
    ASSERT_EQ(bsd::ip_output(ip_packet(kPeer), nullptr, &ro, 0, nullptr, nullptr), 0);
    EXPECT_FRAME(link->take(), eth_dst(moved));
    EXPECT_EQ(ro.ro_lle, cached) << "sent through the cached entry, not a new look-up";
  }
  bsd::ro_release(&ro);
}

// ---- the adapter path ----------------------------------------------------------------------------------

struct Resolver {
  int calls = 0;
  int error = 0;
  Mac mac = kPeerMac;
};
static Resolver resolver;

class ArpAdapterTest : public ArpTest {
 protected:
  void SetUp() override {
    ArpTest::SetUp();
    resolver = {};
    static const bsd::hstk_hooks hooks = {
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
        [](bsd::ifnet *, bsd::mbuf *, bsd::sockaddr *, char *mac) {
          resolver.calls++;
          if (resolver.error) return resolver.error;
          std::memcpy(mac, resolver.mac.b, 6);
          return 0;
        },
        nullptr};
    bsd::hstk_set_hooks(&hooks);
    link->ifp()->if_drv_flags |= bsd::IFF_DRV_HSTK;
  }
  void TearDown() override {
    bsd::hstk_set_hooks(nullptr);
    ArpTest::TearDown();
  }
};

// The host's table changed for the peer (null: it has no address for it).
static void host_says(bsd::ifnet *ifp, const Mac *mac, bool failed = false) {
  bsd::arp_host_update(ifp, bsd::in_addr{kPeer}, mac ? mac->b : nullptr, failed);
}

TEST_F(ArpAdapterTest, HostAnswersOnceAndTheEntryNeverExpires) {
  Sock s;
  ASSERT_EQ(s.sendto({1}, kPeer, 9), 0);
  EXPECT_FRAME(link->take(), eth_dst(kPeerMac), udp_payload({1}));
  step_seconds(bsd::V_arpt_keep * 2);
  ASSERT_EQ(s.sendto({2}, kPeer, 9), 0);
  EXPECT_FRAME(link->take(), eth_dst(kPeerMac), udp_payload({2}));
  EXPECT_EQ(resolver.calls, 1);
  EXPECT_EQ(link->pending(), 0u) << "no ARP request on an adapter";
}

TEST_F(ArpAdapterTest, UnresolvedNeighbourFailsTheSendAtOnce) {
  resolver.error = ENETUNREACH;
  Sock s;
  EXPECT_EQ(s.sendto({1}, kPeer, 9), ENETUNREACH);
  EXPECT_EQ(link->pending(), 0u);
  resolver.error = 0;
  ASSERT_EQ(s.sendto({2}, kPeer, 9), 0);
  EXPECT_FRAME(link->take(), udp_payload({2}));
}


// The host is still resolving: the send returns at once, the newest
// datagram waits, and it leaves the moment the host's table has the peer.
TEST_F(ArpAdapterTest, APendingNeighbourHoldsTheNewestDatagramUntilTheHostAnswers) {
  resolver.error = EWOULDBLOCK;
  Sock s;
  auto before = bsd::V_arpstat;
  EXPECT_EQ(s.sendto({1}, kPeer, 9), 0);
  EXPECT_EQ(s.sendto({2}, kPeer, 9), 0);
  EXPECT_EQ(link->pending(), 0u);
  EXPECT_EQ(resolver.calls, 1) << "asked once while pending";
  EXPECT_EQ(bsd::V_arpstat.dropped, before.dropped + 1);
  host_says(link->ifp(), &kPeerMac);
  EXPECT_FRAME(link->take(), eth_dst(kPeerMac), udp_payload({2}));
  ASSERT_EQ(s.sendto({3}, kPeer, 9), 0);
  EXPECT_FRAME(link->take(), eth_dst(kPeerMac), udp_payload({3}));
  EXPECT_EQ(resolver.calls, 1);
}

// Unanswered: the host is looked at once a second; after three looks the
// neighbour is down (sends fail at once, nothing is asked) for arpt_down,
// then asked again. The host's answer ends the wait at any point.
TEST_F(ArpAdapterTest, AnUnansweredNeighbourIsDownForAWhile) {
  resolver.error = EWOULDBLOCK;
  Sock s;
  ASSERT_EQ(s.sendto({1}, kPeer, 9), 0);
  step_ticks(bsd::kArpHostLookSeconds * bsd::hz + 1);
  EXPECT_EQ(resolver.calls, 2);
  step_ticks(bsd::kArpHostLookSeconds * bsd::hz + 1);
  EXPECT_EQ(resolver.calls, 3);
  EXPECT_EQ(s.sendto({2}, kPeer, 9), EHOSTDOWN);
  EXPECT_EQ(resolver.calls, 3);
  EXPECT_EQ(link->pending(), 0u) << "the held datagram was dropped";
  step_seconds(bsd::V_arpt_down + 1);
  resolver.error = 0;
  ASSERT_EQ(s.sendto({3}, kPeer, 9), 0);
  EXPECT_FRAME(link->take(), eth_dst(kPeerMac), udp_payload({3}));
  EXPECT_EQ(resolver.calls, 4);
}

// The host's table is followed: a new MAC at once, a removed entry asked
// for again; an entry the administrator set stays as set.
TEST_F(ArpAdapterTest, HostChangesAreFollowedAndStaticEntriesKept) {
  Sock s;
  ASSERT_EQ(s.sendto({1}, kPeer, 9), 0);
  EXPECT_FRAME(link->take(), eth_dst(kPeerMac));
  const Mac moved{{0x02, 0, 0, 0, 0, 0x99}};
  host_says(link->ifp(), &moved);
  ASSERT_EQ(s.sendto({2}, kPeer, 9), 0);
  EXPECT_FRAME(link->take(), eth_dst(moved), udp_payload({2}));
  host_says(link->ifp(), nullptr);
  ASSERT_EQ(s.sendto({3}, kPeer, 9), 0);
  EXPECT_FRAME(link->take(), eth_dst(kPeerMac), udp_payload({3}));
  EXPECT_EQ(resolver.calls, 2);

  const Mac admin{{0x02, 0, 0, 0, 0, 0x55}};
  bsd::sockaddr_in sin = sa_in(kPeer, 0);
  IF_AFDATA_LOCK(link->ifp());
  bsd::llentry *la = bsd::lla_lookup(LLTABLE(link->ifp()), bsd::LLE_EXCLUSIVE, reinterpret_cast<bsd::sockaddr *>(&sin));
  IF_AFDATA_UNLOCK(link->ifp());
  ASSERT_NE(la, nullptr);
  bsd::lle_set_addr(la, admin.b, 6);
  la->la_flags |= bsd::LLE_VALID | bsd::LLE_STATIC;
  LLE_WUNLOCK(la);
  host_says(link->ifp(), &moved);
  host_says(link->ifp(), nullptr, true);
  ASSERT_EQ(s.sendto({4}, kPeer, 9), 0);
  EXPECT_FRAME(link->take(), eth_dst(admin), udp_payload({4}));
}

}  // namespace
