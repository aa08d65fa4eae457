// The stack's side of the interface driver's hooks: each call goes to the
// operation the driver installed, or, without a driver, to the default
// that lets every socket through on any interface the stack has.
//
// Sockets on the packet-socket test interface (IFF_DRV_SIM) are the
// stack's own to carry: the driver is not asked about them, since it
// would find no adapter there and refuse them. Sockets bound or routed to
// any other interface that no adapter carries keep the refusal: the
// driver's, or, when the test interface stands in for the driver, the
// default's own.

#include "bsd/netinet/hstk_hooks.h"
#include "bsd/net/if_var.h"
#include "bsd/net/route.h"
#include "bsd/netinet/in_pcb.h"
#include "bsd/netinet/in_var.h"

namespace bsd {

static const hstk_hooks *installed;

void hstk_set_hooks(const hstk_hooks *hooks) { __atomic_store_n(&installed, hooks, __ATOMIC_RELEASE); }

static inline const hstk_hooks *hooks() { return __atomic_load_n(&installed, __ATOMIC_ACQUIRE); }

static inline bool is_test_if(const ifnet *ifp) { return ifp && (ifp->if_drv_flags & IFF_DRV_SIM); }

static ifnet *test_if() {
  ifnet *ifp, *found = nullptr;
  IFNET_RLOCK_NOSLEEP();
  TAILQ_FOREACH(ifp, &V_ifnet, if_link) {
    if (is_test_if(ifp)) {
      found = ifp;
      break;
    }
  }
  IFNET_RUNLOCK_NOSLEEP();
  return found;
}

// The default's answer for a socket off the test interface.
static int default_answer() { return test_if() ? EHOSTUNREACH : 0; }

// A local address that decides where the socket receives: not the
// wildcard, not a group.
static bool specific(in_addr laddr) {
  return laddr.s_addr != INADDR_ANY && !IN_MULTICAST(ntohl(laddr.s_addr));
}

static bool laddr_on_test_if(in_addr laddr) { return specific(laddr) && is_test_if(INADDR_TO_IFP(laddr.s_addr)); }

static bool routed_over_test_if(sockaddr *dst) {
  rtentry *rt = rtalloc1(dst, 0, 0);
  if (!rt) return false;
  bool yes = is_test_if(rt->rt_ifp);
  RTFREE_LOCKED(rt);
  return yes;
}

int hstk_inp_bind(inpcb *inp) {
  if (laddr_on_test_if(inp->inp_laddr)) return 0;
  const hstk_hooks *h = hooks();
  if (h && h->inp_bind) return h->inp_bind(inp);
  return specific(inp->inp_laddr) ? default_answer() : 0;
}

int hstk_inp_connect(inpcb *inp, sockaddr *nam) {
  if (routed_over_test_if(nam)) return 0;
  const hstk_hooks *h = hooks();
  if (h && h->inp_connect) return h->inp_connect(inp, nam);
  return default_answer();
}

int hstk_inp_listen(inpcb *inp) {
  if (laddr_on_test_if(inp->inp_laddr)) return 0;
  const hstk_hooks *h = hooks();
  if (h && h->inp_listen) return h->inp_listen(inp);
  return specific(inp->inp_laddr) ? default_answer() : 0;
}

int hstk_inp_accept(inpcb *head, inpcb *inp) {
  if (laddr_on_test_if(inp->inp_laddr)) return 0;
  const hstk_hooks *h = hooks();
  if (h && h->inp_accept) return h->inp_accept(head, inp);
  return default_answer();
}

int hstk_inp_mcast_join(inpcb *inp, ifnet *ifp, sockaddr *group) {
  if (is_test_if(ifp)) return 0;
  const hstk_hooks *h = hooks();
  if (h && h->inp_mcast_join) return h->inp_mcast_join(inp, ifp, group);
  return default_answer();
}

void hstk_inp_mcast_leave(inpcb *inp, ifnet *ifp, sockaddr *group) {
  const hstk_hooks *h = hooks();
  if (h && h->inp_mcast_leave && !is_test_if(ifp)) h->inp_mcast_leave(inp, ifp, group);
}

void hstk_inp_release(inpcb *inp) {
  const hstk_hooks *h = hooks();
  if (h && h->inp_release) h->inp_release(inp);
}

// Any multicast-capable interface that is not the loopback one: the one
// holding the block's local address, else the first.
static ifnet *default_mcast_if(inpcb *inp) {
  if (inp->inp_laddr.s_addr != INADDR_ANY) {
    ifnet *ifp = hstk_if_lookup(inp->inp_laddr.s_addr);
    if (ifp) return ifp;
  }
  ifnet *ifp, *found = nullptr;
  IFNET_RLOCK_NOSLEEP();
  TAILQ_FOREACH(ifp, &V_ifnet, if_link) {
    if ((ifp->if_flags & IFF_MULTICAST) && !(ifp->if_flags & IFF_LOOPBACK)) {
      found = ifp;
      break;
    }
  }
  IFNET_RUNLOCK_NOSLEEP();
  return found;
}

ifnet *hstk_inp_get_mcast_if(inpcb *inp) {
  const hstk_hooks *h = hooks();
  if (!h || !h->inp_get_mcast_if) return default_mcast_if(inp);
  ifnet *ifp = h->inp_get_mcast_if(inp);
  return ifp ? ifp : test_if();
}

ifnet *hstk_if_lookup(uint32_t addr) {
  const hstk_hooks *h = hooks();
  ifnet *ifp = h && h->if_lookup ? h->if_lookup(addr) : nullptr;
  if (ifp) return ifp;
  ifp = INADDR_TO_IFP(addr);
  if (h && h->if_lookup) return is_test_if(ifp) ? ifp : nullptr;
  return ifp && !(ifp->if_flags & IFF_LOOPBACK) ? ifp : nullptr;
}

bool hstk_arp_by_driver(const ifnet *ifp) {
  const hstk_hooks *h = hooks();
  return h && h->arp_resolve && (ifp->if_drv_flags & IFF_DRV_HSTK);
}

int hstk_arp_resolve(ifnet *ifp, mbuf *m, sockaddr *dst, char *mac) {
  const hstk_hooks *h = hooks();
  return h && h->arp_resolve ? h->arp_resolve(ifp, m, dst, mac) : ENETUNREACH;
}

int hstk_progress_inf(inpcb_if *inf) {
  const hstk_hooks *h = hooks();
  return h && h->progress_inf ? h->progress_inf(inf) : EAGAIN;
}

int hstk_progress_all() {
  const hstk_hooks *h = hooks();
  return h && h->progress_all ? h->progress_all() : EAGAIN;
}

int hstk_inp_get_poll_fds(inpcb *inp, int *fds, int cap) {
  const hstk_hooks *h = hooks();
  return h && h->inp_get_poll_fds ? h->inp_get_poll_fds(inp, fds, cap) : 0;
}

}  // namespace bsd
