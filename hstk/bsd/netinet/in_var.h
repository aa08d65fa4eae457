// IPv4 interface addresses and multicast memberships.
//
// Locks: in_ifaddr_lock (IN_IFADDR_*) guards the list of IPv4 addresses
// in_ifaddrhead and the address hash; the interface's address lock guards
// its own address list and its multicast list; in_multi_mtx
// (IN_MULTI_LOCK) serialises membership changes and IGMP state.
#pragma once

#include "bsd/net/if_var.h"
#include "bsd/netinet/in.h"

namespace bsd {

struct in_ifaddr {
  ifaddr ia_ifa;
  u_long ia_net;           // host order
  u_long ia_netmask;       // host order
  u_long ia_subnet;
  u_long ia_subnetmask;
  in_addr ia_netbroadcast;
  LIST_ENTRY(in_ifaddr) ia_hash;
  TAILQ_ENTRY(in_ifaddr) ia_link;
  sockaddr_in ia_addr;
  sockaddr_in ia_dstaddr;  // broadcast address (or the peer's)
  sockaddr_in ia_sockmask;
};
#define ia_ifp ia_ifa.ifa_ifp
#define ia_flags ia_ifa.ifa_flags
#define ia_broadaddr ia_dstaddr

inline in_ifaddr *ifatoia(ifaddr *ifa) { return reinterpret_cast<in_ifaddr *>(ifa); }
inline in_addr_t IA_SIN_ADDR(const in_ifaddr *ia) { return ia->ia_addr.sin_addr.s_addr; }

TAILQ_HEAD(in_ifaddrhead, in_ifaddr);
LIST_HEAD(in_ifaddrhashhead, in_ifaddr);

extern in_ifaddrhead V_in_ifaddrhead;
extern in_ifaddrhashhead *V_in_ifaddrhashtbl;
extern u_long V_in_ifaddrhmask;
extern rwlock in_ifaddr_lock;
constexpr int INADDR_NHASH_LOG2 = 9;
constexpr int INADDR_NHASH = 1 << INADDR_NHASH_LOG2;
// FNV-1 hash of the address (network order).
uint32_t INADDR_HASHVAL(in_addr_t x);
inline in_ifaddrhashhead *INADDR_HASH(in_addr_t x) {
  return &V_in_ifaddrhashtbl[INADDR_HASHVAL(x) & V_in_ifaddrhmask];
}
#define IN_IFADDR_RLOCK() ::bsd::rw_rlock(&::bsd::in_ifaddr_lock)
#define IN_IFADDR_RUNLOCK() ::bsd::rw_runlock(&::bsd::in_ifaddr_lock)
#define IN_IFADDR_WLOCK() ::bsd::rw_wlock(&::bsd::in_ifaddr_lock)
#define IN_IFADDR_WUNLOCK() ::bsd::rw_wunlock(&::bsd::in_ifaddr_lock)

// The interface holding addr (network order) in the address hash, or null.
ifnet *INADDR_TO_IFP(in_addr_t addr);

// Per-interface IPv4 data (if_afdata[AF_INET]).
struct lltable;
struct igmp_ifinfo;
struct in_multi;
struct in_ifinfo {
  lltable *ii_llt;
  igmp_ifinfo *ii_igmp;
  in_multi *ii_allhosts;   // the all-hosts membership of the interface
};
inline in_ifinfo *IN_IFINFO(ifnet *ifp) { return static_cast<in_ifinfo *>(ifp->if_afdata[AF_INET]); }
inline lltable *LLTABLE(ifnet *ifp) { return IN_IFINFO(ifp)->ii_llt; }

// The IPv4 form of an interface alias request (SIOCAIFADDR).
struct in_aliasreq {
  char ifra_name[IFNAMSIZ];
  sockaddr_in ifra_addr;
  union {
    sockaddr_in ifra_broadaddr;
    sockaddr_in ifra_dstaddr;
  };
  sockaddr_in ifra_mask;
};
static_assert(sizeof(in_aliasreq) == 64, "in_aliasreq layout");

// ---- multicast ---------------------------------------------------------------------------------

// A source list in host order, sorted, without duplicates.
struct in_srclist {
  in_addr_t *sl_addr;
  u_int sl_count;
  u_int sl_cap;
};

// One membership of one socket: its filter mode and sources.
struct in_mfilter {
  uint8_t imf_fmode;   // MCAST_INCLUDE or MCAST_EXCLUDE
  in_srclist imf_srcs;
};

// One source of a membership: how many of the sockets that joined the
// group there exclude it and how many include it.
struct ip_msource {
  in_addr_t ims_haddr;  // host order
  u_int ims_ex;
  u_int ims_in;
};

// The host's membership of a group on an interface, shared by the sockets
// that joined it there. Its filter state (what IGMPv3 reports) is merged
// from theirs: EXCLUDE when any socket excludes, with the sources every
// excluding socket excludes and no socket includes; otherwise INCLUDE of
// every source some socket includes (INCLUDE of nothing once no socket
// is left).
struct in_multi {
  LIST_ENTRY(in_multi) inm_link;
  in_addr inm_addr;
  ifnet *inm_ifp;
  ifmultiaddr *inm_ifma;
  u_int inm_timer;        // report timer (fast-timeout ticks)
  u_int inm_state;        // IGMP_*_MEMBER
  void *inm_rti;
  u_int inm_refcount;     // sockets' memberships, plus one while IGMP reports a change
  igmp_ifinfo *inm_igi;
  u_int inm_nexclude;     // sockets in EXCLUDE mode
  u_int inm_ninclude;     // sockets in INCLUDE mode
  ip_msource *inm_srcs;   // per-source counts, sorted by address
  u_int inm_nsrc;
  u_int inm_srccap;
  // The state reported before the current change (what a state-change
  // report compares against), as mode and sorted host-order sources.
  uint8_t inm_rfmode;
  in_srclist inm_rsrcs;
  uint16_t inm_sctimer;   // state-change retransmission timer
  uint16_t inm_scrv;      // retransmissions left
  bool inm_igmpref;       // IGMP holds a reference for a change in progress
};

// The merged filter of a membership: its mode and the sources it lists.
uint8_t inm_fmode(const in_multi *inm);
int inm_current_sources(const in_multi *inm, in_srclist *out);
// Adds (+1) or removes (-1) one socket's filter from a membership's counts.
int inm_apply(in_multi *inm, uint8_t fmode, const in_srclist *srcs, int sign);

extern mtx in_multi_mtx;
extern mtx_args in_multi_mtx_args;
#define IN_MULTI_LOCK() mtx_lock(&::bsd::in_multi_mtx)
#define IN_MULTI_UNLOCK() mtx_unlock(&::bsd::in_multi_mtx)
#define IN_MULTI_LOCK_ASSERT() ((void)0)

// The interface's membership of group (network order), or null.
in_multi *inm_lookup(ifnet *ifp, in_addr group);
in_multi *inm_lookup_locked(ifnet *ifp, in_addr group);
void inm_acquire_locked(in_multi *inm);
void inm_release_locked(in_multi *inm);

int in_joingroup(ifnet *ifp, const in_addr *gina, in_mfilter *imf, in_multi **pinm);
int in_joingroup_locked(ifnet *ifp, const in_addr *gina, in_mfilter *imf, in_multi **pinm);
int in_leavegroup(in_multi *inm, in_mfilter *imf);
int in_leavegroup_locked(in_multi *inm, in_mfilter *imf);

int in_srclist_add(in_srclist *sl, in_addr_t haddr);
bool in_srclist_del(in_srclist *sl, in_addr_t haddr);
bool in_srclist_has(const in_srclist *sl, in_addr_t haddr);
void in_srclist_clear(in_srclist *sl);
int in_srclist_copy(in_srclist *to, const in_srclist *from);

// ---- address requests and helpers (netinet/in.cpp) ---------------------------------------------

int in_control(socket *so, u_long cmd, caddr_t data, ifnet *ifp, thread *td);
bool in_localaddr(in_addr in);
int in_localip(in_addr in);
int in_canforward(in_addr in);
int in_broadcast(in_addr in, ifnet *ifp);
void in_ifdetach(ifnet *ifp);
void *in_domifattach(ifnet *ifp);
void in_domifdetach(ifnet *ifp, void *aux);
void in_ifscrub(ifnet *ifp, in_ifaddr *ia);
void in_ifaddr_init(const void *unused);
extern int V_useloopback;
int in_mask2len(const in_addr *mask);
void in_len2mask(in_addr *mask, int len);

}  // namespace bsd
