// ARP over Ethernet: the message, the statistics, and resolution of the
// next hop's MAC for IPv4 output.
//
// Interfaces carried by an adapter (IFF_DRV_HSTK) ask the interface driver
// for the MAC (the host resolves every neighbour; entries so learnt are
// static and never expire); every other interface speaks ARP itself:
// requests with retries, replies, learning, expiry.
#pragma once

#include "bsd/net/ethernet.h"
#include "bsd/netinet/in.h"

namespace bsd {

struct ifnet;
struct ifaddr;
struct mbuf;
struct rtentry;
struct llentry;
struct route;

struct __attribute__((packed)) arphdr {
  u_short ar_hrd;
  u_short ar_pro;
  u_char ar_hln;
  u_char ar_pln;
  u_short ar_op;
};
constexpr u_short ARPHRD_ETHER = 1;
constexpr u_short ARPOP_REQUEST = 1;
constexpr u_short ARPOP_REPLY = 2;
constexpr u_short ARPOP_REVREQUEST = 3;
constexpr u_short ARPOP_REVREPLY = 4;

struct __attribute__((packed)) ether_arp {
  arphdr ea_hdr;
  u_char arp_sha[ETHER_ADDR_LEN];
  u_char arp_spa[4];
  u_char arp_tha[ETHER_ADDR_LEN];
  u_char arp_tpa[4];
};
static_assert(sizeof(ether_arp) == 28, "ether_arp layout");

struct arpstat {
  u_long txrequests;
  u_long txreplies;
  u_long rxrequests;
  u_long rxreplies;
  u_long received;
  u_long arp_spares[4];
  u_long dropped;
  u_long timeouts;
  u_long dupips;
};
extern arpstat V_arpstat;
#define ARPSTAT_INC(name) __atomic_add_fetch(&::bsd::V_arpstat.name, 1, __ATOMIC_RELAXED)

extern int V_arpt_keep;     // seconds a learnt entry lives
extern int V_arpt_down;     // seconds an unanswered entry is held down
extern int V_arp_maxtries;
extern int V_useloopback;
extern int V_arp_proxyall;

// Resolves dst for m on ifp into desten. 0 with the MAC (and *lle, the
// entry, when asked), EWOULDBLOCK when m was kept until a reply comes, or
// an error (m freed).
int arpresolve(ifnet *ifp, rtentry *rt, mbuf *m, sockaddr *dst, u_char *desten, llentry **lle);
void arprequest(ifnet *ifp, const in_addr *sip, const in_addr *tip, const u_char *enaddr);
void arp_ifinit(ifnet *ifp, ifaddr *ifa);
void arp_ifinit2(ifnet *ifp, ifaddr *ifa, const u_char *enaddr);
void arp_init();
void arpintr(mbuf *m);
// The host's neighbour table changed for dst on ifp (an interface whose
// neighbours the host resolves): mac is its address now, or null when the
// host has none (failed is then true when resolution failed). Static
// entries stay as they are; a packet waiting for dst leaves at once.
void arp_host_update(ifnet *ifp, in_addr dst, const u_char *mac, bool failed);

// Seconds between looks at the host's table for a neighbour still being
// resolved, and the looks before it counts as down (V_arpt_down).
constexpr int kArpHostLookSeconds = 1;
constexpr int kArpHostLooks = 3;

}  // namespace bsd
