// ARP: resolution of the next hop's link-level address for IPv4 output,
// requests and replies, learning from the network, and the expiry of
// learnt entries.
//
// An interface carried by an adapter (IFF_DRV_HSTK) does not speak ARP:
// the interface driver asks the host, and the entry so filled follows the
// host's neighbour table (arp_host_update, from the host monitor) and never
// expires by itself. A send never waits for the host: its packet is held
// (one per neighbour, the newest) while the host resolves, and leaves when
// the host's table has the neighbour; a neighbour the host could not
// resolve is held down for arpt_down seconds. Entries the administrator
// set stay as set. Every other Ethernet interface runs ARP itself: one
// packet waits per unresolved neighbour while requests go out, up to
// arp_maxtries, then the neighbour is held down for arpt_down seconds;
// replies and requests aimed at the host fill entries that live
// arpt_keep seconds.
//
// Entry references: the table holds one; an armed timer holds one, and a
// timer that fired holds it until its handler ends; a route caching the
// entry holds one. Locks: the interface's afdata lock before an entry's.
//
// Callers: ether_output (arpresolve), ether_demux (the ARP netisr),
// address configuration (arp_ifinit). Below: the IPv4 link-layer table
// (netinet/in.cpp), the interface's if_output.

#include <cstring>

#include "bsd/net/ethernet.h"
#include "bsd/net/if_llatbl.h"
#include "bsd/net/netisr.h"
#include "bsd/net/route.h"
#include "bsd/netinet/hstk_hooks.h"
#include "bsd/netinet/if_ether.h"
#include "bsd/netinet/in_var.h"
#include "bsd/sys/kernel.h"
#include "bsd/sys/mbuf.h"
#include "bsd/sys/sysctl.h"
#include "bsd/sys/systm.h"

namespace bsd {

arpstat V_arpstat;
int V_arpt_keep = 20 * 60;
int V_arpt_down = 20;
int V_arp_maxtries = 5;
int V_arp_proxyall = 0;
static int log_arp_wrong_iface = 1;
static int log_arp_movements = 1;
static int log_arp_permanent_modify = 1;

static void in_arpinput(mbuf *m);

static const netisr_handler arp_nh = {"arp", arpintr, nullptr, nullptr, nullptr, NETISR_ARP, 0, NETISR_POLICY_SOURCE};

void arp_init() { netisr_register(&arp_nh); }

static inline u_char *ar_sha(arphdr *ap) { return reinterpret_cast<u_char *>(ap + 1); }
static inline u_char *ar_spa(arphdr *ap) { return ar_sha(ap) + ap->ar_hln; }
static inline u_char *ar_tha(arphdr *ap) { return ar_spa(ap) + ap->ar_pln; }
static inline u_char *ar_tpa(arphdr *ap) { return ar_tha(ap) + ap->ar_hln; }
static inline int arphdr_len2(int hln, int pln) { return static_cast<int>(sizeof(arphdr)) + 2 * hln + 2 * pln; }

// ---- timers -----------------------------------------------------------------------------------

static void arptimer(void *arg);
static bool host_pending(const llentry *la);
static void host_look(llentry *la);

// Entry write-locked. The timer holds one reference while armed.
static void arm_timer(llentry *la, int seconds) {
  if (!callout_unarm(&la->lle_timer.la_timer)) LLE_ADDREF(la);
  callout_reset(&la->lle_timer.la_timer, hz * seconds, arptimer, la);
}

// Entry's time is up: it leaves its table, unless it was renewed or armed
// again meanwhile. Drops the timer's reference.
static void arptimer(void *arg) {
  auto *lle = static_cast<llentry *>(arg);
  LLE_WLOCK(lle);
  if (lle->la_flags & LLE_DELETED) {
    LLE_FREE_LOCKED(lle);
    return;
  }
  ifnet *ifp = lle->lle_tbl->llt_ifp;
  if (host_pending(lle)) {
    host_look(lle);  // drops the timer's reference
    return;
  }
  LLE_WUNLOCK(lle);
  IF_AFDATA_LOCK(ifp);
  LLE_WLOCK(lle);
  if (!(lle->la_flags & (LLE_DELETED | LLE_STATIC | LLE_HOSTED)) && !callout_pending(&lle->lle_timer.la_timer) &&
      time_uptime >= lle->la_expire) {
    if (lle->la_hold) ARPSTAT_INC(dropped);
    ARPSTAT_INC(timeouts);
    LIST_REMOVE(lle, lle_next);
    lle->la_flags |= LLE_DELETED;
    if (lle->la_hold) {
      m_freem(lle->la_hold);
      lle->la_hold = nullptr;
    }
    LLE_REMREF(lle);  // the table's
  }
  LLE_FREE_LOCKED(lle);  // the timer's
  IF_AFDATA_UNLOCK(ifp);
}

// ---- neighbours the host resolves --------------------------------------------------------------

// Asked of the host, not answered yet (la_asked counts the looks).
static bool host_pending(const llentry *la) {
  return hstk_arp_by_driver(la->lle_tbl->llt_ifp) && !(la->la_flags & (LLE_VALID | LLE_STATIC)) &&
         la->la_asked > 0 && la->la_asked < kArpHostLooks;
}

// Entry write-locked and valid now: its held packet, if any, leaves.
// Unlocks the entry.
static void host_release_hold(llentry *la) {
  mbuf *hold = la->la_hold;
  la->la_hold = nullptr;
  sockaddr sa;
  std::memcpy(&sa, L3_ADDR(la), sizeof(sa));
  ifnet *ifp = la->lle_tbl->llt_ifp;
  LLE_WUNLOCK(la);
  if (hold) ifp->if_output(ifp, hold, &sa, nullptr);
}

// Entry write-locked: the host did not resolve it; its packet is dropped
// and further sends fail at once until arpt_down passed (the timer then
// removes the entry) or the host's table has it.
static void host_down(llentry *la) {
  if (la->la_hold) {
    m_freem(la->la_hold);
    la->la_hold = nullptr;
    ARPSTAT_INC(dropped);
  }
  la->la_asked = static_cast<uint16_t>(kArpHostLooks);
  la->la_expire = time_uptime + V_arpt_down;
  arm_timer(la, V_arpt_down);
}

// Entry write-locked and valid: copies the MAC in.
static void host_fill(llentry *la, const u_char *mac) {
  lle_set_addr(la, mac, ETHER_ADDR_LEN);
  la->la_flags |= LLE_VALID | LLE_HOSTED;
  la->la_asked = 0;
  la->la_expire = 0;
}

// The timer's look at the host's table for a pending entry (write-locked,
// the timer's reference held; both are given up here). The entry is
// unlocked while the driver asks the host.
static void host_look(llentry *la) {
  ifnet *ifp = la->lle_tbl->llt_ifp;
  sockaddr_in dst = la->l3_addr;
  LLE_WUNLOCK(la);
  char mac[ETHER_ADDR_LEN];
  int error = hstk_arp_resolve(ifp, nullptr, sintosa(&dst), mac);
  LLE_WLOCK(la);
  if ((la->la_flags & LLE_DELETED) || !host_pending(la)) {
    LLE_FREE_LOCKED(la);  // answered meanwhile, or removed
    return;
  }
  if (error == 0) {
    host_fill(la, reinterpret_cast<u_char *>(mac));
    host_release_hold(la);  // the timer's reference keeps the entry meanwhile
    LLE_FREE(la);
    return;
  }
  if (++la->la_asked >= kArpHostLooks)
    host_down(la);
  else
    arm_timer(la, kArpHostLookSeconds);
  LLE_FREE_LOCKED(la);
}

void arp_host_update(ifnet *ifp, in_addr dst, const u_char *mac, bool failed) {
  sockaddr_in sin = make_sin(dst.s_addr);
  IF_AFDATA_LOCK(ifp);
  llentry *la = lla_lookup(LLTABLE(ifp), LLE_EXCLUSIVE, sintosa(&sin));
  IF_AFDATA_UNLOCK(ifp);
  if (!la) return;  // a neighbour the stack never asked for
  if (la->la_flags & LLE_STATIC) {
    LLE_WUNLOCK(la);
    return;
  }
  if (mac) {
    host_fill(la, mac);
    if (callout_unarm(&la->lle_timer.la_timer)) LLE_REMREF(la);  // no look or hold-down left
    host_release_hold(la);
    return;
  }
  if (la->la_flags & LLE_VALID) {
    // Gone from the host's table: asked again at the next send.
    la->la_flags &= static_cast<uint16_t>(~(LLE_VALID | LLE_HOSTED));
    la->la_asked = 0;
  } else if (failed && host_pending(la)) {
    host_down(la);
  }
  LLE_WUNLOCK(la);
}

// ---- requests -----------------------------------------------------------------------------------

void arprequest(ifnet *ifp, const in_addr *sip, const in_addr *tip, const u_char *enaddr) {
  in_addr src;
  if (!sip) {
    // The source: an address of ifp on the target's network, else any.
    sockaddr_in tsin = make_sin(tip->s_addr);
    ifaddr *ifa = ifaof_ifpforaddr(sintosa(&tsin), ifp);
    if (!ifa) return;
    src = satosin(ifa->ifa_addr)->sin_addr;
    ifa_free(ifa);
    sip = &src;
  }
  mbuf *m = m_gethdr(M_DONTWAIT, MT_DATA);
  if (!m) return;
  int len = arphdr_len2(ifp->if_addrlen, static_cast<int>(sizeof(in_addr)));
  m->m_len = len;
  m->m_pkthdr.len = len;
  MH_ALIGN(m, len);
  auto *ah = mtod(m, arphdr *);
  std::memset(ah, 0, static_cast<size_t>(len));
  ah->ar_pro = htons(ETHERTYPE_IP);
  ah->ar_hln = ifp->if_addrlen;
  ah->ar_pln = sizeof(in_addr);
  ah->ar_op = htons(ARPOP_REQUEST);
  std::memcpy(ar_sha(ah), enaddr, ah->ar_hln);
  std::memcpy(ar_spa(ah), sip, ah->ar_pln);
  std::memcpy(ar_tpa(ah), tip, ah->ar_pln);
  sockaddr sa{};
  sa.sa_family = AF_ARP;
  sa.sa_len = 2;
  m->m_flags |= M_BCAST;
  ifp->if_output(ifp, m, &sa, nullptr);
  ARPSTAT_INC(txrequests);
}

// ---- resolution ---------------------------------------------------------------------------------------

int arpresolve(ifnet *ifp, rtentry *rt0, mbuf *m, sockaddr *dst, u_char *desten, llentry **lle) {
  llentry *la = nullptr;
  u_int flags = 0;
  int error, renew;
  if (lle) *lle = nullptr;
  if (m) {
    if (m->m_flags & M_BCAST) {
      std::memcpy(desten, ifp->if_broadcastaddr, ifp->if_addrlen);
      return 0;
    }
    if (m->m_flags & M_MCAST) {
      ETHER_MAP_IP_MULTICAST(satosin(dst)->sin_addr.s_addr, desten);
      return 0;
    }
  }
  bool by_driver = hstk_arp_by_driver(ifp);
retry:
  IF_AFDATA_RLOCK(ifp);
  la = lla_lookup(LLTABLE(ifp), flags, dst);
  IF_AFDATA_RUNLOCK(ifp);
  if (!la && !(flags & LLE_EXCLUSIVE) && !(ifp->if_flags & (IFF_NOARP | IFF_STATICARP))) {
    flags |= LLE_CREATE | LLE_EXCLUSIVE;
    IF_AFDATA_LOCK(ifp);
    la = lla_lookup(LLTABLE(ifp), flags, dst);
    IF_AFDATA_UNLOCK(ifp);
  }
  if (!la) {
    if (flags & LLE_CREATE) {
      char buf[INET_ADDRSTRLEN];
      log(7, "arpresolve: can't allocate llinfo for %s\n", inet_ntoa_r(satosin(dst)->sin_addr, buf));
    }
    m_freem(m);
    return EINVAL;
  }
  if (!(la->la_flags & LLE_VALID) && by_driver) {
    // The host knows the neighbours of an adapter. It is asked once; while
    // it resolves, the newest packet waits and nothing is asked again.
    if (!(flags & LLE_EXCLUSIVE)) {
      flags |= LLE_EXCLUSIVE;
      LLE_RUNLOCK(la);
      goto retry;
    }
    if (la->la_flags & LLE_STATIC) goto static_empty;
    if (la->la_asked >= kArpHostLooks && la->la_expire > time_uptime) {
      m_freem(m);
      error = (rt0 && (rt0->rt_flags & RTF_GATEWAY)) ? EHOSTUNREACH : EHOSTDOWN;
      goto done;
    }
    if (!host_pending(la)) {
      char mac[ETHER_ADDR_LEN];
      error = hstk_arp_resolve(ifp, m, dst, mac);
      if (error == 0) {
        host_fill(la, reinterpret_cast<u_char *>(mac));
      } else if (error != EWOULDBLOCK) {
        LLE_WUNLOCK(la);
        m_freem(m);
        return error;
      } else {
        la->la_asked = 1;
        arm_timer(la, kArpHostLookSeconds);
      }
    }
    if (!(la->la_flags & LLE_VALID)) {
      if (m) {
        if (la->la_hold) {
          m_freem(la->la_hold);
          ARPSTAT_INC(dropped);
        }
        la->la_hold = m;
      }
      LLE_WUNLOCK(la);
      return EWOULDBLOCK;
    }
  }
  if ((la->la_flags & LLE_VALID) &&
      ((la->la_flags & (LLE_STATIC | LLE_HOSTED)) || la->la_expire > time_uptime)) {
    std::memcpy(desten, &la->ll_addr, ifp->if_addrlen);
    // An entry close to its end is asked for again ahead of time.
    if (!(la->la_flags & (LLE_STATIC | LLE_HOSTED)) && time_uptime + la->la_preempt > la->la_expire) {
      in_addr tip = satosin(dst)->sin_addr;
      arprequest(ifp, nullptr, &tip, IF_LLADDR(ifp));
      la->la_preempt--;
    }
    if (lle) {
      LLE_ADDREF(la);
      *lle = la;
    }
    error = 0;
    goto done;
  }
  if (la->la_flags & LLE_STATIC) {
  static_empty:
    char buf[INET_ADDRSTRLEN];
    log(7, "arpresolve: ouch, empty static llinfo for %s\n", inet_ntoa_r(satosin(dst)->sin_addr, buf));
    m_freem(m);
    error = EINVAL;
    goto done;
  }
  renew = la->la_asked == 0 || la->la_expire != time_uptime;
  if ((renew || m) && !(flags & LLE_EXCLUSIVE)) {
    flags |= LLE_EXCLUSIVE;
    LLE_RUNLOCK(la);
    goto retry;
  }
  // The newest packet waits for the answer in place of an older one.
  if (m) {
    if (la->la_hold) {
      m_freem(la->la_hold);
      ARPSTAT_INC(dropped);
    }
    la->la_hold = m;
  }
  if (la->la_asked < V_arp_maxtries)
    error = EWOULDBLOCK;
  else
    error = (rt0 && (rt0->rt_flags & RTF_GATEWAY)) ? EHOSTUNREACH : EHOSTDOWN;
  if (renew) {
    // At most one request a second: a packet in the same second as the
    // last request only replaces the held one.
    la->la_expire = time_uptime;
    arm_timer(la, V_arpt_down);
    la->la_asked++;
    LLE_WUNLOCK(la);
    in_addr tip = satosin(dst)->sin_addr;
    arprequest(ifp, nullptr, &tip, IF_LLADDR(ifp));
    return error;
  }
done:
  if (flags & LLE_EXCLUSIVE)
    LLE_WUNLOCK(la);
  else
    LLE_RUNLOCK(la);
  return error;
}

// ---- input ---------------------------------------------------------------------------------------------

void arpintr(mbuf *m) {
  if (m->m_len < static_cast<int>(sizeof(arphdr)) && !(m = m_pullup(m, sizeof(arphdr)))) {
    log(5, "arp: runt packet -- m_pullup failed\n");
    return;
  }
  auto *ar = mtod(m, arphdr *);
  if (ntohs(ar->ar_hrd) != ARPHRD_ETHER) {
    log(5, "arp: unknown hardware address format (0x%2x)\n", ntohs(ar->ar_hrd));
    m_freem(m);
    return;
  }
  int need = arphdr_len2(ar->ar_hln, ar->ar_pln);
  if (m->m_pkthdr.len < need || (m->m_len < need && !(m = m_pullup(m, need)))) {
    if (m) m_freem(m);
    log(5, "arp: runt packet\n");
    return;
  }
  ar = mtod(m, arphdr *);
  ARPSTAT_INC(received);
  switch (ntohs(ar->ar_pro)) {
    case ETHERTYPE_IP:
      in_arpinput(m);
      return;
    default:
      m_freem(m);
      return;
  }
}

static void in_arpinput(mbuf *m) {
  auto *ah = mtod(m, arphdr *);
  ifnet *ifp = m->m_pkthdr.rcvif;
  llentry *la = nullptr;
  in_ifaddr *ia = nullptr;
  in_addr isaddr, itaddr, myaddr;
  mbuf *hold;
  u_char *enaddr = nullptr;
  int op, flags;
  sockaddr sa;
  char buf[INET_ADDRSTRLEN];

  if (!ifp || ah->ar_pln != sizeof(in_addr) || ah->ar_hln != ifp->if_addrlen) {
    m_freem(m);
    return;
  }
  op = ntohs(ah->ar_op);
  std::memcpy(&isaddr, ar_spa(ah), sizeof isaddr);
  std::memcpy(&itaddr, ar_tpa(ah), sizeof itaddr);
  if (op == ARPOP_REPLY) ARPSTAT_INC(rxreplies);

  // Our address on the receiving interface that the packet names, else
  // the interface's first as a stand-in.
  IN_IFADDR_RLOCK();
  LIST_FOREACH(ia, INADDR_HASH(itaddr.s_addr), ia_hash) {
    if (ia->ia_ifp == ifp && itaddr.s_addr == ia->ia_addr.sin_addr.s_addr) {
      ifa_ref(&ia->ia_ifa);
      break;
    }
  }
  if (!ia) {
    LIST_FOREACH(ia, INADDR_HASH(isaddr.s_addr), ia_hash) {
      if (ia->ia_ifp == ifp && isaddr.s_addr == ia->ia_addr.sin_addr.s_addr) {
        ifa_ref(&ia->ia_ifa);
        break;
      }
    }
  }
  IN_IFADDR_RUNLOCK();
  if (!ia) {
    IF_ADDR_LOCK(ifp);
    ifaddr *ifa;
    TAILQ_FOREACH(ifa, &ifp->if_addrhead, ifa_link) {
      if (ifa->ifa_addr->sa_family == AF_INET) {
        ia = ifatoia(ifa);
        ifa_ref(ifa);
        break;
      }
    }
    IF_ADDR_UNLOCK(ifp);
  }
  if (!ia) goto drop;
  enaddr = IF_LLADDR(ifp);
  myaddr = ia->ia_addr.sin_addr;
  ifa_free(&ia->ia_ifa);
  if (!std::memcmp(ar_sha(ah), enaddr, ifp->if_addrlen)) goto drop;  // our own
  if (!std::memcmp(ar_sha(ah), ifp->if_broadcastaddr, ifp->if_addrlen)) {
    log(3, "arp: link address is broadcast for IP address %s!\n", inet_ntoa_r(isaddr, buf));
    goto drop;
  }
  if (isaddr.s_addr == myaddr.s_addr && myaddr.s_addr != 0) {
    log(3, "arp: %s is using my IP address %s on %s!\n", ether_sprintf(ar_sha(ah)), inet_ntoa_r(isaddr, buf),
        ifp->if_xname);
    itaddr = myaddr;
    ARPSTAT_INC(dupips);
    goto reply;
  }
  if (ifp->if_flags & IFF_STATICARP) goto reply;

  {
    sockaddr_in sin = make_sin(isaddr.s_addr);
    // A sender aimed at us gets an entry; others only refresh theirs.
    flags = (itaddr.s_addr == myaddr.s_addr) ? LLE_CREATE : 0;
    flags |= LLE_EXCLUSIVE;
    IF_AFDATA_LOCK(ifp);
    la = lla_lookup(LLTABLE(ifp), static_cast<u_int>(flags), sintosa(&sin));
    IF_AFDATA_UNLOCK(ifp);
  }
  if (la) {
    if ((la->la_flags & LLE_VALID) && std::memcmp(ar_sha(ah), &la->ll_addr, ifp->if_addrlen)) {
      if (la->la_flags & LLE_STATIC) {
        LLE_WUNLOCK(la);
        if (log_arp_permanent_modify)
          log(3, "arp: %s attempts to modify permanent entry for %s on %s\n", ether_sprintf(ar_sha(ah)),
              inet_ntoa_r(isaddr, buf), ifp->if_xname);
        goto reply;
      }
      if (log_arp_movements) log(6, "arp: %s moved on %s\n", inet_ntoa_r(isaddr, buf), ifp->if_xname);
    }
    (void)log_arp_wrong_iface;
    lle_set_addr(la, ar_sha(ah), ifp->if_addrlen);
    la->la_flags |= LLE_VALID;
    if (!(la->la_flags & LLE_STATIC)) {
      la->la_expire = time_uptime + V_arpt_keep;
      arm_timer(la, V_arpt_keep);
    }
    la->la_asked = 0;
    la->la_preempt = static_cast<uint16_t>(V_arp_maxtries);
    hold = la->la_hold;
    la->la_hold = nullptr;
    std::memcpy(&sa, L3_ADDR(la), sizeof(sa));
    LLE_WUNLOCK(la);
    if (hold) ifp->if_output(ifp, hold, &sa, nullptr);
  }
reply:
  if (op != ARPOP_REQUEST) goto drop;
  ARPSTAT_INC(rxrequests);
  if (itaddr.s_addr != myaddr.s_addr) goto drop;  // no proxy ARP here
  std::memcpy(ar_tha(ah), ar_sha(ah), ah->ar_hln);
  std::memcpy(ar_sha(ah), enaddr, ah->ar_hln);
  std::memcpy(ar_tpa(ah), ar_spa(ah), ah->ar_pln);
  std::memcpy(ar_spa(ah), &itaddr, ah->ar_pln);
  ah->ar_op = htons(ARPOP_REPLY);
  ah->ar_pro = htons(ETHERTYPE_IP);
  m->m_len = arphdr_len2(ah->ar_hln, ah->ar_pln);
  m->m_pkthdr.len = m->m_len;
  m->m_pkthdr.rcvif = nullptr;
  m->m_flags &= ~(M_BCAST | M_MCAST);
  std::memset(&sa, 0, sizeof sa);
  sa.sa_family = AF_ARP;
  sa.sa_len = 2;
  ifp->if_output(ifp, m, &sa, nullptr);
  ARPSTAT_INC(txreplies);
  return;
drop:
  m_freem(m);
}

// ---- interface addresses --------------------------------------------------------------------------------

void arp_ifinit(ifnet *ifp, ifaddr *ifa) {
  in_addr addr = satosin(ifa->ifa_addr)->sin_addr;
  // The announcement of the new address (gratuitous request).
  if (ntohl(addr.s_addr) != INADDR_ANY) arprequest(ifp, &addr, &addr, IF_LLADDR(ifp));
  // The interface's own address has a static entry.
  IF_AFDATA_LOCK(ifp);
  llentry *lle = lla_lookup(LLTABLE(ifp), LLE_CREATE | LLE_IFADDR | LLE_EXCLUSIVE, ifa->ifa_addr);
  IF_AFDATA_UNLOCK(ifp);
  if (!lle) {
    char buf[INET_ADDRSTRLEN];
    log(3, "arp_ifinit: cannot create arp entry for interface address %s\n", inet_ntoa_r(addr, buf));
  } else {
    LLE_WUNLOCK(lle);
  }
  ifa->ifa_rtrequest = nullptr;
}

void arp_ifinit2(ifnet *ifp, ifaddr *ifa, const u_char *enaddr) {
  in_addr addr = satosin(ifa->ifa_addr)->sin_addr;
  if (ntohl(addr.s_addr) != INADDR_ANY) arprequest(ifp, &addr, &addr, enaddr);
  ifa->ifa_rtrequest = nullptr;
}

SYSCTL_DECL(_net_link);
SYSCTL_NODE(_net_link, 18, ether, CTLFLAG_RW, nullptr, "Ethernet");
SYSCTL_NODE(_net_link_ether, PF_INET, inet, CTLFLAG_RW, nullptr, "");
SYSCTL_NODE(_net_link_ether, 1, arp, CTLFLAG_RW, nullptr, "Address Resolution Protocol");
SYSCTL_INT(_net_link_ether_inet, OID_AUTO, max_age, CTLFLAG_RW, &V_arpt_keep, 0, "ARP entry lifetime in seconds");
SYSCTL_INT(_net_link_ether_inet, OID_AUTO, maxtries, CTLFLAG_RW, &V_arp_maxtries, 0, "ARP resolution attempts before returning error");
SYSCTL_INT(_net_link_ether_inet, OID_AUTO, proxyall, CTLFLAG_RW, &V_arp_proxyall, 0, "Enable proxy ARP for all suitable requests");
SYSCTL_INT(_net_link_ether_inet, OID_AUTO, log_arp_wrong_iface, CTLFLAG_RW, &log_arp_wrong_iface, 0, "log arp packets arriving on the wrong interface");
SYSCTL_INT(_net_link_ether_inet, OID_AUTO, log_arp_movements, CTLFLAG_RW, &log_arp_movements, 0, "log arp replies from MACs different than the one in the cache");
SYSCTL_INT(_net_link_ether_inet, OID_AUTO, log_arp_permanent_modify, CTLFLAG_RW, &log_arp_permanent_modify, 0, "log arp replies from MACs different than the one in the permanent arp entry");
SYSCTL_STRUCT(_net_link_ether_arp, OID_AUTO, stats, CTLFLAG_RW, &V_arpstat, arpstat, "ARP statistics (struct arpstat, net/if_arp.h)");
SYSCTL_SET(if_ether_sysctls, &sysctl___net_link_ether, &sysctl___net_link_ether_inet, &sysctl___net_link_ether_arp,
           &sysctl___net_link_ether_inet_max_age, &sysctl___net_link_ether_inet_maxtries,
           &sysctl___net_link_ether_inet_proxyall, &sysctl___net_link_ether_inet_log_arp_wrong_iface,
           &sysctl___net_link_ether_inet_log_arp_movements, &sysctl___net_link_ether_inet_log_arp_permanent_modify,
           &sysctl___net_link_ether_arp_stats);

}  // namespace bsd
