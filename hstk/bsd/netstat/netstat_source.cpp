// The stack's data source for netstat and arp: copies of the interface
// list, the routing table, the control-block lists, the ARP tables and the
// protocol counters, each taken under the locks that guard it, so the
// utilities print from records no other thread can free under them. ARP
// changes go through the link-layer table as the stack's own callers do.
//
// Caller: the utilities through ns_current_source(); installed at start-up
// (ns_stack_source_init, the last protocol step) once every table exists.
// Below: the stack's lists and their locks, taken in the stack's order
// (interface list, then an interface's address or afdata lock, then an
// entry; pcb list, then a block, then its socket buffers).

#include "bsd/netstat/netstat_source.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "bsd/net/if_dl.h"
#include "bsd/net/if_llatbl.h"
#include "bsd/net/if_types.h"
#include "bsd/net/route.h"
#include "bsd/netinet/icmp_var.h"
#include "bsd/netinet/if_ether.h"
#include "bsd/netinet/igmp_var.h"
#include "bsd/netinet/in_pcb.h"
#include "bsd/netinet/in_var.h"
#include "bsd/netinet/ip_var.h"
#include "bsd/netinet/tcp_syncache.h"
#include "bsd/netinet/tcp_var.h"
#include "bsd/netinet/tcpip.h"
#include "bsd/netinet/udp_var.h"
#include "bsd/netstat/netstat_zones.h"
#include "bsd/sys/kernel.h"
#include "bsd/sys/socketvar.h"

namespace bsd::ns {

namespace {

// Counters are bumped without locks (relaxed atomics or plain stores);
// each is read once, whole.
template <typename T>
T load(const T &v) {
  return __atomic_load_n(&v, __ATOMIC_RELAXED);
}

// A run of counters whose layout matches the stack's record word for word
// (checked where it is used).
template <typename W>
void load_words(W *dst, const W *src, size_t n) {
  for (size_t i = 0; i < n; i++) dst[i] = load(src[i]);
}

#define NS_SAME_OFFSET(ns_t, k_t, field, base) \
  static_assert(offsetof(ns_t, field) - offsetof(ns_t, base) == offsetof(k_t, field) - offsetof(k_t, base))

// ---- control blocks ------------------------------------------------------------------------------

void copy_sockbuf(sockbuf *sb, ns_sockbuf *out) {
  SOCKBUF_LOCK(sb);
  out->cc = sb->sb_cc;
  out->hiwat = sb->sb_hiwat;
  out->lowat = static_cast<uint32_t>(sb->sb_lowat);
  out->mbcnt = sb->sb_mbcnt;
  out->mbmax = sb->sb_mbmax;
  out->mcnt = sb->sb_mcnt;
  out->ccnt = sb->sb_ccnt;
  SOCKBUF_UNLOCK(sb);
}

// One block, locked by the caller: addresses, ports, TCP's state and the
// socket's buffers and listen queues. False for a block not to be shown: a
// datagram block whose socket has gone (it is about to be freed). TCP
// blocks outlive their sockets (TIME_WAIT, closing) and are shown with
// empty queues, as FreeBSD shows them.
bool copy_inpcb(inpcb *inp, int proto, ns_pcb *out) {
  socket *so = inp->inp_socket;
  bool tcp = proto == IPPROTO_TCP;
  if (!so && !tcp) return false;
  out->proto = proto;
  out->vflag = (inp->inp_vflag & INP_IPV4 ? NS_INP_IPV4 : 0) | (inp->inp_vflag & INP_IPV6 ? NS_INP_IPV6 : 0);
  out->anonport = inp->inp_flags & INP_ANONPORT;
  // -A shows TCP's own control block (or TIME_WAIT record), else the inpcb.
  out->pcb_addr = reinterpret_cast<uintptr_t>(tcp ? inp->inp_ppcb : inp);
  out->laddr = inp->inp_laddr.s_addr;
  out->faddr = inp->inp_faddr.s_addr;
  out->lport = inp->inp_lport;
  out->fport = inp->inp_fport;
  if (tcp) {
    if (inp->inp_flags & INP_TIMEWAIT)
      out->tcp_state = TCPS_TIME_WAIT;
    else
      out->tcp_state = inp->inp_ppcb ? intotcpcb(inp)->t_state : TCPS_CLOSED;
  }
  if (!so) return true;
  copy_sockbuf(&so->so_rcv, &out->rcv);
  copy_sockbuf(&so->so_snd, &out->snd);
  if (so->so_options & SO_ACCEPTCONN) {
    ACCEPT_LOCK();
    out->qlen = so->so_qlen;
    out->incqlen = so->so_incqlen;
    out->qlimit = so->so_qlimit;
    ACCEPT_UNLOCK();
  }
  return true;
}

// Every block of a list, the list's lock held throughout so that no block
// leaves it (and no socket is freed) while it is copied.
void copy_pcblist(inpcbinfo *info, int proto, std::vector<ns_pcb> *out) {
  if (!info->ipi_listhead) return;  // the protocol has not started
  INP_INFO_RLOCK(info);
  inpcb *inp;
  LIST_FOREACH(inp, info->ipi_listhead, inp_list) {
    ns_pcb p;
    INP_RLOCK(inp);
    bool shown = copy_inpcb(inp, proto, &p);
    INP_RUNLOCK(inp);
    if (shown) out->push_back(p);
  }
  INP_INFO_RUNLOCK(info);
}

// A half-open connection of the SYN cache: a row in SYN_RCVD, with no
// socket and no control block behind it yet.
void copy_syncache_entry(const in_conninfo *inc, void *arg) {
  ns_pcb p;
  p.proto = IPPROTO_TCP;
  p.laddr = inc->inc_laddr.s_addr;
  p.faddr = inc->inc_faddr.s_addr;
  p.lport = inc->inc_lport;
  p.fport = inc->inc_fport;
  p.tcp_state = TCPS_SYN_RECEIVED;
  static_cast<std::vector<ns_pcb> *>(arg)->push_back(p);
}

bool pcbs(int proto, std::vector<ns_pcb> *out) {
  switch (proto) {
    case IPPROTO_TCP:
      copy_pcblist(&V_tcbinfo, proto, out);
      syncache_foreach(copy_syncache_entry, out);
      return true;
    case IPPROTO_UDP:
      copy_pcblist(&V_udbinfo, proto, out);
      return true;
    default:
      return false;  // no raw sockets in this stack
  }
}

// ---- routes ---------------------------------------------------------------------------------------------

int copy_route(rtentry *rt, void *arg) {
  auto *out = static_cast<std::vector<ns_route> *>(arg);
  ns_route r;
  RT_LOCK(rt);
  r.dst = rt->rt_dst.sin_addr.s_addr;
  r.has_mask = !(rt->rt_flags & RTF_HOST);
  r.mask = rt->rt_netmask.sin_addr.s_addr;
  const sockaddr *gw = rt->rt_gateway;
  if (gw && gw->sa_family == AF_LINK) {
    const auto *sdl = reinterpret_cast<const sockaddr_dl *>(gw);
    r.gw_is_link = true;
    r.gw_index = sdl->sdl_index;
    if (sdl->sdl_alen == sizeof(r.gw_mac)) {
      r.gw_alen = sdl->sdl_alen;
      std::memcpy(r.gw_mac, CLLADDR(sdl), sizeof(r.gw_mac));
    }
  } else if (gw && gw->sa_family == AF_INET) {
    r.gw = satocsin(gw)->sin_addr.s_addr;
  }
  r.flags = static_cast<uint32_t>(rt->rt_flags);
  r.refcnt = rt->rt_refcnt;
  r.use = load(rt->rt_rmx.rmx_pksent);
  // An entry without its own MTU uses its interface's, and shows it.
  r.mtu = rt->rt_rmx.rmx_mtu ? rt->rt_rmx.rmx_mtu : (rt->rt_ifp ? rt->rt_ifp->if_mtu : 0);
  if (rt->rt_ifp) r.ifname = rt->rt_ifp->if_xname;
  if (rt->rt_rmx.rmx_expire) {
    long left = static_cast<long>(rt->rt_rmx.rmx_expire) - static_cast<long>(time_uptime);
    r.expire = left > 0 ? left : 0;
  }
  RT_UNLOCK(rt);
  out->push_back(std::move(r));
  return 0;
}

bool routes(std::vector<ns_route> *out) {
  radix_node_head *rnh = rt_tables_get_rnh(0, AF_INET);
  if (!rnh) return false;
  // The table's read lock for the whole walk: the listing is one state of
  // the table, and no entry leaves it (or is freed) meanwhile.
  RADIX_NODE_HEAD_RLOCK(rnh);
  rnh->rnh_walktree(rnh, copy_route, out);
  RADIX_NODE_HEAD_RUNLOCK(rnh);
  return true;
}

bool rtstat(ns_rtstat *out) {
  out->badredirect = static_cast<unsigned long>(load(V_rtstat.rts_badredirect));
  out->dynamic = static_cast<unsigned long>(load(V_rtstat.rts_dynamic));
  out->newgateway = static_cast<unsigned long>(load(V_rtstat.rts_newgateway));
  out->unreach = static_cast<unsigned long>(load(V_rtstat.rts_unreach));
  out->wildcard = static_cast<unsigned long>(load(V_rtstat.rts_wildcard));
  out->rttrash = static_cast<unsigned long>(load(rttrash));
  return true;
}

// ---- interfaces -------------------------------------------------------------------------------------------

// The interface's lists under its address lock.
void copy_if_addresses(ifnet *ifp, ns_if *r) {
  IF_ADDR_LOCK(ifp);
  if (ifp->if_addr && ifp->if_addr->ifa_addr->sa_family == AF_LINK) {
    const auto *sdl = reinterpret_cast<const sockaddr_dl *>(ifp->if_addr->ifa_addr);
    r->alen = sdl->sdl_alen <= sizeof(r->lladdr) ? sdl->sdl_alen : 0;
    std::memcpy(r->lladdr, CLLADDR(sdl), static_cast<size_t>(r->alen));
  } else {
    r->alen = 0;
  }
  ifaddr *ifa;
  TAILQ_FOREACH(ifa, &ifp->if_addrhead, ifa_link) {
    if (ifa->ifa_addr->sa_family != AF_INET) continue;
    in_ifaddr *ia = ifatoia(ifa);
    ns_ifaddr a;
    a.addr = ia->ia_addr.sin_addr.s_addr;
    a.subnet = static_cast<uint32_t>(ia->ia_subnet);
    a.subnetmask = static_cast<uint32_t>(ia->ia_subnetmask);
    a.ipackets = load(ifa->if_data.ifi_ipackets);
    a.opackets = load(ifa->if_data.ifi_opackets);
    a.ibytes = load(ifa->if_data.ifi_ibytes);
    a.obytes = load(ifa->if_data.ifi_obytes);
    r->addrs.push_back(a);
  }
  ifmultiaddr *ifma;
  TAILQ_FOREACH(ifma, &ifp->if_multiaddrs, ifma_link) {
    const sockaddr *sa = ifma->ifma_addr;
    if (sa->sa_family == AF_INET) {
      r->inet_groups.push_back(satocsin(sa)->sin_addr.s_addr);
    } else if (sa->sa_family == AF_LINK) {
      const auto *sdl = reinterpret_cast<const sockaddr_dl *>(sa);
      std::array<uint8_t, 6> mac{};
      if (sdl->sdl_alen != mac.size()) continue;
      std::memcpy(mac.data(), CLLADDR(sdl), mac.size());
      r->link_groups.push_back(mac);
    }
  }
  IF_ADDR_UNLOCK(ifp);
}

bool interfaces(std::vector<ns_if> *out) {
  IFNET_RLOCK();
  ifnet *ifp;
  TAILQ_FOREACH(ifp, &V_ifnet, if_link) {
    ns_if r;
    r.name = ifp->if_xname;
    r.up = ifp->if_flags & IFF_UP;
    r.index = ifp->if_index;
    r.mtu = ifp->if_mtu;
    r.ipackets = load(ifp->if_ipackets);
    r.ierrors = load(ifp->if_ierrors);
    r.iqdrops = load(ifp->if_iqdrops);
    r.ibytes = load(ifp->if_ibytes);
    r.opackets = load(ifp->if_opackets);
    r.oerrors = load(ifp->if_oerrors);
    r.obytes = load(ifp->if_obytes);
    r.collisions = load(ifp->if_collisions);
    r.imcasts = load(ifp->if_imcasts);
    r.omcasts = load(ifp->if_omcasts);
    IF_LOCK(&ifp->if_snd);
    r.snd_drops = ifp->if_snd.ifq_drops;
    IF_UNLOCK(&ifp->if_snd);
    copy_if_addresses(ifp, &r);
    out->push_back(std::move(r));
  }
  IFNET_RUNLOCK();
  return true;
}

// ---- ARP -------------------------------------------------------------------------------------------------------

// lltable_foreach holds the table's lock; the entry's own lock guards its
// fields. Entries being removed or still unresolved are not listed.
void copy_lle(lltable *llt, llentry *lle, void *arg) {
  auto *out = static_cast<std::vector<ns_arp> *>(arg);
  ns_arp e;
  LLE_RLOCK(lle);
  bool shown = (lle->la_flags & (LLE_DELETED | LLE_VALID)) == LLE_VALID;
  if (shown) {
    e.addr = lle->l3_addr.sin_addr.s_addr;
    std::memcpy(e.mac, lle->ll_addr.mac8, sizeof(e.mac));
    if (!(lle->la_flags & (LLE_STATIC | LLE_HOSTED))) {
      // Time left; an entry at or past its end shows as expired. One the
      // host resolves never expires (it follows the host's table).
      long left = static_cast<long>(lle->la_expire) - static_cast<long>(time_uptime);
      e.expire = left > 0 ? left : -1;
    }
    e.published = lle->la_flags & LLE_PUB;
  }
  LLE_RUNLOCK(lle);
  if (!shown) return;
  e.ifname = llt->llt_ifp->if_xname;
  e.iftype = llt->llt_ifp->if_type;
  out->push_back(std::move(e));
}

bool arp_table(std::vector<ns_arp> *out) {
  lltable_foreach(AF_INET, copy_lle, out);
  return true;
}

bool has_arp_table(ifnet *ifp) {
  return ifp->if_afdata[AF_INET] && (ifp->if_type == IFT_ETHER || ifp->if_type == IFT_L2VLAN);
}

// Removes the entry of addr from every interface's table (an address the
// interface owns stays: it is the interface's own entry). ENOENT when
// there was nothing to remove.
int arp_delete(uint32_t addr) {
  sockaddr_in sin = make_sin(addr);
  int error = ENOENT;
  IFNET_RLOCK();
  ifnet *ifp;
  TAILQ_FOREACH(ifp, &V_ifnet, if_link) {
    if (!has_arp_table(ifp)) continue;
    IF_AFDATA_LOCK(ifp);
    llentry *lle = lla_lookup(LLTABLE(ifp), 0, sintosa(&sin));
    bool removable = false;
    if (lle) {
      removable = !(lle->la_flags & LLE_IFADDR);
      LLE_RUNLOCK(lle);
    }
    // The table's write lock is still held: the entry found is the one
    // that goes.
    if (removable) {
      lla_lookup(LLTABLE(ifp), LLE_DELETE, sintosa(&sin));
      error = 0;
    }
    IF_AFDATA_UNLOCK(ifp);
  }
  IFNET_RUNLOCK();
  return error;
}

// Sets a static entry (or one that lives entry.expire seconds) on the
// interface through which addr is reached directly.
//   ENETUNREACH  addr is not on a network of an Ethernet interface
//   EOPNOTSUPP   a published (proxy) entry: the stack answers no ARP
//                request for another host, so it would never be published
//   EEXIST       addr is an address of the interface itself
//   ENOMEM       no memory for the entry
int arp_set(const ns_arp &entry) {
  if (entry.published || entry.proxy_only) return EOPNOTSUPP;
  sockaddr_in sin = make_sin(entry.addr);
  rtentry *rt = rtalloc1(sintosa(&sin), 0, 0);
  if (!rt) return ENETUNREACH;
  ifnet *ifp = rt->rt_ifp;
  bool direct = ifp && !(rt->rt_flags & RTF_GATEWAY) && has_arp_table(ifp);
  if (direct) if_ref(ifp);
  RTFREE_LOCKED(rt);
  if (!direct) return ENETUNREACH;

  IF_AFDATA_LOCK(ifp);
  llentry *lle = lla_lookup(LLTABLE(ifp), LLE_CREATE | LLE_EXCLUSIVE, sintosa(&sin));
  IF_AFDATA_UNLOCK(ifp);
  int error = 0;
  mbuf *hold = nullptr;
  if (!lle) {
    error = ENOMEM;
  } else if (lle->la_flags & LLE_IFADDR) {
    LLE_WUNLOCK(lle);
    error = EEXIST;
  } else {
    lle_set_addr(lle, entry.mac, ETHER_ADDR_LEN);
    // The administrator's entry: no longer the host's to change.
    lle->la_flags = static_cast<uint16_t>((lle->la_flags | LLE_VALID) & ~LLE_HOSTED);
    if (entry.expire > 0) {
      lle->la_flags &= static_cast<uint16_t>(~LLE_STATIC);
      lle->la_expire = time_uptime + entry.expire;
    } else {
      // A pending timer finds the entry static and leaves it.
      lle->la_flags |= LLE_STATIC;
    }
    lle->la_asked = 0;
    lle->la_preempt = static_cast<uint16_t>(V_arp_maxtries);
    // A datagram waiting for this neighbour goes now, as on a reply.
    hold = lle->la_hold;
    lle->la_hold = nullptr;
    LLE_WUNLOCK(lle);
  }
  if (hold) ifp->if_output(ifp, hold, sintosa(&sin), nullptr);
  if_rele(ifp);
  return error;
}

// ---- statistics -------------------------------------------------------------------------------------------------

NS_SAME_OFFSET(ns_tcpstat, tcpstat, tcps_sndtotal, tcps_connattempt);
NS_SAME_OFFSET(ns_tcpstat, tcpstat, tcps_rcvtotal, tcps_connattempt);
NS_SAME_OFFSET(ns_tcpstat, tcpstat, tcps_badrst, tcps_connattempt);
NS_SAME_OFFSET(ns_tcpstat, tcpstat, tcps_sc_added, tcps_connattempt);
NS_SAME_OFFSET(ns_tcpstat, tcpstat, tcps_hc_added, tcps_connattempt);
NS_SAME_OFFSET(ns_tcpstat, tcpstat, tcps_finwait2_drops, tcps_connattempt);
NS_SAME_OFFSET(ns_tcpstat, tcpstat, tcps_sack_recovery_episode, tcps_connattempt);
NS_SAME_OFFSET(ns_tcpstat, tcpstat, tcps_ecn_rcwnd, tcps_connattempt);
static_assert(offsetof(ns_tcpstat, tcps_ecn_rcwnd) + sizeof(unsigned long) == sizeof(ns_tcpstat));
bool tcpstat_copy(ns_tcpstat *out) {
  load_words(&out->tcps_connattempt, &V_tcpstat.tcps_connattempt, sizeof(ns_tcpstat) / sizeof(u_long));
  return true;
}

NS_SAME_OFFSET(ns_ipstat, ipstat, ips_badaddr, ips_total);
NS_SAME_OFFSET(ns_ipstat, ipstat, ips_delivered, ips_total);
static_assert(sizeof(ns_ipstat) == sizeof(ipstat));
bool ipstat_copy(ns_ipstat *out) {
  load_words(&out->ips_total, &V_ipstat.ips_total, sizeof(ipstat) / sizeof(u_long));
  return true;
}

NS_SAME_OFFSET(ns_udpstat, udpstat, udps_filtermcast, udps_ipackets);
NS_SAME_OFFSET(ns_udpstat, udpstat, udps_opackets, udps_ipackets);
static_assert(sizeof(ns_udpstat) == sizeof(udpstat));
bool udpstat_copy(ns_udpstat *out) {
  load_words(&out->udps_ipackets, &V_udpstat.udps_ipackets, sizeof(udpstat) / sizeof(u_long));
  return true;
}

static_assert(NS_ICMP_MAXTYPE == ICMP_MAXTYPE);
NS_SAME_OFFSET(ns_icmpstat, icmpstat, icps_inhist, icps_error);
NS_SAME_OFFSET(ns_icmpstat, icmpstat, icps_noroute, icps_error);
bool icmpstat_copy(ns_icmpstat *out) {
  load_words(&out->icps_error, &V_icmpstat.icps_error, sizeof(icmpstat) / sizeof(u_long));
  out->maskrepl = load(V_icmpmaskrepl);
  return true;
}

NS_SAME_OFFSET(ns_igmpstat, igmpstat, igps_snd_reports, igps_rcv_total);
bool igmpstat_copy(ns_igmpstat *out) {
  load_words(&out->igps_rcv_total, &V_igmpstat.igps_rcv_total,
             (offsetof(igmpstat, igps_snd_reports) - offsetof(igmpstat, igps_rcv_total)) / sizeof(uint64_t) + 1);
  return true;
}

bool arpstat_copy(ns_arpstat *out) {
  out->txrequests = load(V_arpstat.txrequests);
  out->txreplies = load(V_arpstat.txreplies);
  out->rxrequests = load(V_arpstat.rxrequests);
  out->rxreplies = load(V_arpstat.rxreplies);
  out->received = load(V_arpstat.received);
  out->dropped = load(V_arpstat.dropped);
  out->timeouts = load(V_arpstat.timeouts);
  out->dupips = load(V_arpstat.dupips);
  return true;
}

const ns_source stack_source = {
    .pcbs = pcbs,
    .routes = routes,
    .rtstat = rtstat,
    .interfaces = interfaces,
    .arp_table = arp_table,
    .mbufs = ns_stack_mbufs,
    .tcpstat = tcpstat_copy,
    .udpstat = udpstat_copy,
    .ipstat = ipstat_copy,
    .icmpstat = icmpstat_copy,
    .igmpstat = igmpstat_copy,
    .arpstat = arpstat_copy,
    .arp_set = arp_set,
    .arp_delete = arp_delete,
};

}  // namespace

const ns_source &ns_stack_source() { return stack_source; }

}  // namespace bsd::ns

namespace bsd {

void ns_stack_source_init(const void *) { ns::ns_set_source(&ns::ns_stack_source()); }

}  // namespace bsd
