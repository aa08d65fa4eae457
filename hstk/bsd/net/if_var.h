// The stack's interfaces: struct ifnet with its address and multicast
// lists, the interface list and index, and the operations on them.
//
// Locks: ifnet_rwlock guards the interface list and the index table
// (IFNET_RLOCK / IFNET_WLOCK); each interface's if_addr_mtx guards its
// address list if_addrhead and its multicast list if_multiaddrs
// (IF_ADDR_LOCK); if_afdata_lock guards the per-family data (the ARP
// table lives there). Order: list lock, then an interface's address lock.
//
// Fields added for the adapters: if_vlan_tag (802.1Q tag control word in
// network order, 0 when untagged; Ethernet output inserts it),
// if_hstkdev_idx (poll slot of the interface's device, -1 when none), and
// the driver flag IFF_DRV_HSTK marking an interface carried by an adapter.
#pragma once

#include "bsd/net/ethernet.h"
#include "bsd/net/if.h"
#include "bsd/sys/kern_nop.h"
#include "bsd/sys/mutex.h"
#include "bsd/sys/queue.h"
#include "bsd/sys/rwlock.h"
#include "bsd/sys/sx.h"

namespace bsd {

struct mbuf;
struct socket;
struct thread;
struct route;
struct rtentry;
struct rt_addrinfo;
struct ifaddr;
struct ifmultiaddr;
struct if_clone;
struct sockaddr_dl;

TAILQ_HEAD(ifnethead, ifnet);
TAILQ_HEAD(ifaddrhead, ifaddr);
TAILQ_HEAD(ifmultihead, ifmultiaddr);

// Send queue of an interface (with the driver's own queue beside it).
struct ifaltq {
  mbuf *ifq_head;
  mbuf *ifq_tail;
  int ifq_len;
  int ifq_maxlen;
  int ifq_drops;
  mtx ifq_mtx;
  mbuf *ifq_drv_head;
  mbuf *ifq_drv_tail;
  int ifq_drv_len;
  int ifq_drv_maxlen;
  int altq_flags;
};
constexpr int ALTQF_READY = 0x01;
constexpr int IFQ_MAXLEN = 50;

struct ifnet {
  void *if_softc;
  void *if_l2com;            // arpcom of an Ethernet interface
  void *if_vnet;
  TAILQ_ENTRY(ifnet) if_link;
  char if_xname[IFNAMSIZ];
  const char *if_dname;      // driver name
  int if_dunit;              // unit, or IF_DUNIT_NONE
  u_int if_refcount;
  ifaddrhead if_addrhead;    // addresses; the link-level one first
  knlist if_klist;
  int if_pcount;             // promiscuous listeners
  void *if_carp;
  void *if_bpf;
  u_short if_index;
  short if_timer;
  void *if_vlantrunk;
  uint16_t if_vlan_tag;      // 802.1Q tag control word, network order; 0 untagged
  int if_hstkdev_idx;        // device poll slot, -1 when none
  int if_flags;
  int if_capabilities;
  int if_capenable;
  void *if_linkmib;
  size_t if_linkmiblen;
  ::bsd::if_data if_data;
  ifmultihead if_multiaddrs;
  int if_amcount;            // all-multicast requests
  int (*if_output)(ifnet *, mbuf *, sockaddr *, route *);
  void (*if_input)(ifnet *, mbuf *);
  void (*if_start)(ifnet *);
  int (*if_ioctl)(ifnet *, u_long, caddr_t);
  void (*if_init)(void *);
  int (*if_resolvemulti)(ifnet *, sockaddr **, sockaddr *);
  void (*if_qflush)(ifnet *);
  int (*if_transmit)(ifnet *, mbuf *);
  void (*if_reassign)(ifnet *, void *, char *);
  void *if_home_vnet;
  ifaddr *if_addr;           // the link-level address
  void *if_llsoftc;
  int if_drv_flags;
  ifaltq if_snd;
  const u_int8_t *if_broadcastaddr;
  void *if_bridge;
  void *if_label;
  void *if_afdata[AF_MAX];
  int if_afdata_initialized;
  rwlock if_afdata_lock;
  task if_linktask;
  mtx if_addr_mtx;
  LIST_ENTRY(ifnet) if_clones;
  void *if_groups;
  void *if_pf_kif;
  void *if_lagg;
  u_char if_alloctype;
};

#define if_mtu if_data.ifi_mtu
#define if_type if_data.ifi_type
#define if_physical if_data.ifi_physical
#define if_addrlen if_data.ifi_addrlen
#define if_hdrlen if_data.ifi_hdrlen
#define if_metric if_data.ifi_metric
#define if_link_state if_data.ifi_link_state
#define if_baudrate if_data.ifi_baudrate
#define if_hwassist if_data.ifi_hwassist
#define if_ipackets if_data.ifi_ipackets
#define if_ierrors if_data.ifi_ierrors
#define if_opackets if_data.ifi_opackets
#define if_oerrors if_data.ifi_oerrors
#define if_collisions if_data.ifi_collisions
#define if_ibytes if_data.ifi_ibytes
#define if_obytes if_data.ifi_obytes
#define if_imcasts if_data.ifi_imcasts
#define if_omcasts if_data.ifi_omcasts
#define if_iqdrops if_data.ifi_iqdrops
#define if_noproto if_data.ifi_noproto
#define if_lastchange if_data.ifi_lastchange

constexpr int IF_DUNIT_NONE = -1;

inline arpcom *IFP2AC(ifnet *ifp) { return static_cast<arpcom *>(ifp->if_l2com); }
inline u_char *IF_LLADDR(ifnet *ifp);

#define IF_ADDR_LOCK_INIT(if) ::bsd::mtx_init(&(if)->if_addr_mtx, "if_addr_mtx", nullptr, ::bsd::MTX_DEF)
#define IF_ADDR_LOCK(if) mtx_lock(&(if)->if_addr_mtx)
#define IF_ADDR_UNLOCK(if) mtx_unlock(&(if)->if_addr_mtx)
#define IF_ADDR_LOCK_ASSERT(if) ((void)0)
#define IF_AFDATA_RLOCK(ifp) ::bsd::rw_rlock(&(ifp)->if_afdata_lock)
#define IF_AFDATA_RUNLOCK(ifp) ::bsd::rw_runlock(&(ifp)->if_afdata_lock)
#define IF_AFDATA_LOCK(ifp) ::bsd::rw_wlock(&(ifp)->if_afdata_lock)
#define IF_AFDATA_UNLOCK(ifp) ::bsd::rw_wunlock(&(ifp)->if_afdata_lock)

extern rwlock ifnet_rwlock;
extern sx ifnet_sxlock;
extern rw_args ifnet_rwlock_args;
extern sx_args ifnet_sxlock_args;
#define IFNET_WLOCK() do { ::bsd::sx_xlock(&::bsd::ifnet_sxlock); ::bsd::rw_wlock(&::bsd::ifnet_rwlock); } while (0)
#define IFNET_WUNLOCK() do { ::bsd::rw_wunlock(&::bsd::ifnet_rwlock); ::bsd::sx_xunlock(&::bsd::ifnet_sxlock); } while (0)
#define IFNET_RLOCK() ::bsd::sx_slock(&::bsd::ifnet_sxlock)
#define IFNET_RUNLOCK() ::bsd::sx_sunlock(&::bsd::ifnet_sxlock)
#define IFNET_RLOCK_NOSLEEP() ::bsd::rw_rlock(&::bsd::ifnet_rwlock)
#define IFNET_RUNLOCK_NOSLEEP() ::bsd::rw_runlock(&::bsd::ifnet_rwlock)

// ---- send queues ---------------------------------------------------------------------------

#define IF_LOCK(ifq) mtx_lock(&(ifq)->ifq_mtx)
#define IF_UNLOCK(ifq) mtx_unlock(&(ifq)->ifq_mtx)
inline bool _IF_QFULL(const ifaltq *ifq) { return ifq->ifq_len >= ifq->ifq_maxlen; }
inline void _IF_DROP(ifaltq *ifq) { ifq->ifq_drops++; }
void _IF_ENQUEUE(ifaltq *ifq, mbuf *m);
mbuf *_IF_DEQUEUE(ifaltq *ifq);
#define IF_ENQUEUE(ifq, m) do { IF_LOCK(ifq); ::bsd::_IF_ENQUEUE(ifq, m); IF_UNLOCK(ifq); } while (0)
#define IF_DEQUEUE(ifq, m) do { IF_LOCK(ifq); (m) = ::bsd::_IF_DEQUEUE(ifq); IF_UNLOCK(ifq); } while (0)
inline void IFQ_SET_MAXLEN(ifaltq *ifq, int len) { ifq->ifq_maxlen = len; }
inline void IFQ_SET_READY(ifaltq *ifq) { ifq->altq_flags |= ALTQF_READY; }
// Queues m on ifp's send queue and starts the interface; ENOBUFS (m freed)
// when the queue is full.
int if_handoff(ifaltq *ifq, mbuf *m, ifnet *ifp, int adjust);
mbuf *IFQ_DRV_DEQUEUE(ifaltq *ifq);
bool IFQ_DRV_IS_EMPTY(ifaltq *ifq);
void if_qflush(ifnet *ifp);
int if_transmit_default(ifnet *ifp, mbuf *m);

// ---- addresses -------------------------------------------------------------------------------

struct ifaddr {
  sockaddr *ifa_addr;
  sockaddr *ifa_dstaddr;   // the other end of a point-to-point link, or the broadcast address
#define ifa_broadaddr ifa_dstaddr
  sockaddr *ifa_netmask;
  ::bsd::if_data if_data;
  ifnet *ifa_ifp;
  TAILQ_ENTRY(ifaddr) ifa_link;
  void (*ifa_rtrequest)(int, rtentry *, rt_addrinfo *);
  u_short ifa_flags;
  u_int ifa_refcnt;
  int ifa_metric;
  int (*ifa_claim_addr)(ifaddr *, sockaddr *);
  mtx ifa_mtx;
};
constexpr u_short IFA_ROUTE = 0x01;   // the prefix route is installed
constexpr u_short IFA_RTSELF = 0x02;  // the route to the address itself is installed

void ifa_init(ifaddr *ifa);
void ifa_ref(ifaddr *ifa);
void ifa_free(ifaddr *ifa);

struct ifmultiaddr {
  TAILQ_ENTRY(ifmultiaddr) ifma_link;
  sockaddr *ifma_addr;
  sockaddr *ifma_lladdr;
  ifnet *ifma_ifp;
  u_int ifma_refcount;
  void *ifma_protospec;     // the protocol's membership (in_multi)
  ifmultiaddr *ifma_llifma;
};

// ---- the interface list --------------------------------------------------------------------------

extern ifnethead V_ifnet;  // every attached interface, in attach order
extern int V_if_index;     // highest index in use
extern ifnet *V_loif;      // the first loopback interface

ifnet *if_alloc(u_char type);
void if_free(ifnet *ifp);
void if_free_type(ifnet *ifp, u_char type);
void if_initname(ifnet *ifp, const char *name, int unit);
void if_attach(ifnet *ifp);
void if_detach(ifnet *ifp);
void if_ref(ifnet *ifp);
void if_rele(ifnet *ifp);
ifnet *ifnet_byindex(u_short idx);
ifnet *ifnet_byindex_locked(u_short idx);
ifnet *ifnet_byindex_ref(u_short idx);
ifnet *ifunit(const char *name);
ifnet *ifunit_ref(const char *name);
int if_printf(ifnet *ifp, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void if_up(ifnet *ifp);
void if_down(ifnet *ifp);
void if_link_state_change(ifnet *ifp, int link_state);
int ifpromisc(ifnet *ifp, int pswitch);
int if_allmulti(ifnet *ifp, int onswitch);
int if_addmulti(ifnet *ifp, sockaddr *sa, ifmultiaddr **retifma);
int if_delmulti(ifnet *ifp, sockaddr *sa);
void if_delmulti_ifma(ifmultiaddr *ifma);
ifmultiaddr *if_findmulti(ifnet *ifp, sockaddr *sa);
int if_setlladdr(ifnet *ifp, const u_char *lladdr, int len);

int ifioctl(socket *so, u_long cmd, caddr_t data, thread *td);
int ifconf(u_long cmd, caddr_t data);

ifaddr *ifa_ifwithaddr(sockaddr *addr);
int ifa_ifwithaddr_check(sockaddr *addr);
ifaddr *ifa_ifwithbroadaddr(sockaddr *addr);
ifaddr *ifa_ifwithdstaddr(sockaddr *addr);
ifaddr *ifa_ifwithnet(sockaddr *addr, int ignore_ptp);
ifaddr *ifa_ifwithroute(int flags, sockaddr *dst, sockaddr *gateway);
ifaddr *ifa_ifwithroute_fib(int flags, sockaddr *dst, sockaddr *gateway, u_int fibnum);
ifaddr *ifaof_ifpforaddr(sockaddr *addr, ifnet *ifp);
int ifa_add_loopback_route(ifaddr *ifa, sockaddr *ia);
int ifa_del_loopback_route(ifaddr *ifa, sockaddr *ia);

inline u_char *IF_LLADDR(ifnet *ifp);

// The link-level address of an interface as a sockaddr_dl.
sockaddr_dl *link_init_sdl(ifnet *ifp, sockaddr *paddr, u_char iftype);

}  // namespace bsd

#include "bsd/net/if_dl.h"

namespace bsd {
inline u_char *IF_LLADDR(ifnet *ifp) {
  return reinterpret_cast<u_char *>(LLADDR(reinterpret_cast<sockaddr_dl *>(ifp->if_addr->ifa_addr)));
}
}  // namespace bsd
