// Socket hooks, device opening and the filter table: a stack socket is
// carried by the adapters only when, for every local address it receives
// on, an adapter receive filter steers the matching frames to an endpoint
// the stack opened. Filters are keyed on the local side only (protocol,
// VLAN tag, local address and port), so connections accepted from one
// listener share its filter.
//
// Place in the call chain: the protocol code (udp_bind, tcp_connect,
// tcp_usr_listen, syncache_socket, inp_join_group, inp_leave_group,
// in_pcbdrop / in_pcbremlists) -> netinet/hstk_hooks.cpp -> the if_hstk_*
// hooks here, with the control block locked by the caller. Below: the
// datagram library's endpoint and filter calls under hstk_devlock.
//
// A control block's interface and filter lists change without its block
// lock from the hooks, which the block's own lock serialises; every change
// a progress pass, a wake-up or a poll-descriptor walk could race with
// (a new interface, a filter linked or unlinked, the release) is made
// under inpif_block_lock, and entries are freed only after being unlinked
// there.
#include <cstring>

#include "bsd/dev/if_hstk_priv.h"
#include "bsd/net/route.h"
#include "bsd/netinet/in_var.h"
#include "bsd/sys/malloc.h"
#include "bsd/sys/systm.h"
#include "os_host/os_bond.h"

namespace bsd {

namespace {

constexpr int kFrameMax = 65536;  // a frame length is 16 bits

struct if_addr_pair {
  ifnet *ifp;
  in_addr_t addr;
};

// The adapter interfaces' IPv4 addresses in list order, collected under
// the interface-list and address locks so that the slow work done for each
// (opening an endpoint) runs without them. Interfaces are never freed.
if_addr_pair *adapter_addrs(int *n) {
  *n = 0;
  int count = 0;
  ifnet *ifp;
  ifaddr *ifa;
  IFNET_RLOCK_NOSLEEP();
  TAILQ_FOREACH(ifp, &V_ifnet, if_link) {
    if (!is_hstk_if(ifp)) continue;
    IF_ADDR_LOCK(ifp);
    TAILQ_FOREACH(ifa, &ifp->if_addrhead, ifa_link) {
      if (ifa->ifa_addr->sa_family == AF_INET) count++;
    }
    IF_ADDR_UNLOCK(ifp);
  }
  IFNET_RUNLOCK_NOSLEEP();
  if (count == 0) return nullptr;
  auto *pairs = static_cast<if_addr_pair *>(kern_malloc(sizeof(if_addr_pair) * static_cast<size_t>(count), M_HSTK,
                                                        M_WAITOK));
  IFNET_RLOCK_NOSLEEP();
  TAILQ_FOREACH(ifp, &V_ifnet, if_link) {
    if (!is_hstk_if(ifp)) continue;
    IF_ADDR_LOCK(ifp);
    TAILQ_FOREACH(ifa, &ifp->if_addrhead, ifa_link) {
      if (ifa->ifa_addr->sa_family == AF_INET && *n < count)
        pairs[(*n)++] = if_addr_pair{ifp, satosin(ifa->ifa_addr)->sin_addr.s_addr};
    }
    IF_ADDR_UNLOCK(ifp);
  }
  IFNET_RUNLOCK_NOSLEEP();
  return pairs;
}

int list_index(const inpcb_if *inf, const ifnet *ifp) {
  for (u_int i = 0; i < inf->inpif_cnt; i++)
    if (inf->inpif_list[i] == ifp) return static_cast<int>(i);
  return -1;
}

uint32_t mask_bit(const ifnet *ifp) {
  int slot = ifp->if_hstkdev_idx;
  return slot < 0 ? HSTK_MASK_NOSLOT : (1u << slot);
}

void close_eps(hstk_ep_t *eps, int n) {
  for (int i = 0; i < n; i++) hstk_qel_close(eps[i]);
}

// Opens the device's endpoints: one per slave of an active-backup bond
// (by permanent MAC), else one. 0 with *active and the slaves filled, or
// the library's error (nothing left open).
int open_endpoints(dev *d, const ifnet *ifp, hstk_ep_t *active, hstk_ep_t *slaves, int *nslaves, int *active_idx) {
  int flags = hstk_hw_timestamping ? HSTK_QEL_OPEN_HW_TIMESTAMPING : 0;
  *nslaves = 0;
  *active_idx = 0;
  *active = nullptr;
  int rc = 0;
  os_bond_snapshot *snap = os_get_bond_snapshot();
  int bi;
  if (snap && hstk_is_failover_bond(ifp->if_xname, snap, &bi)) {
    const os_bond_data &b = snap->bond[bi];
    int n = b.num_slaves < HSTK_MAX_SLAVES ? b.num_slaves : HSTK_MAX_SLAVES;
    for (int i = 0; i < n; i++) {
      rc = hstk_qel_open_by_perm_mac(b.slave_mac[i], d->myip, flags, &slaves[i]);
      if (rc) {
        close_eps(slaves, i);
        break;
      }
    }
    if (rc == 0 && n > 0) {
      *nslaves = n;
      // The active slave as the bonding driver names it; one it did not
      // list starts the bond on its first slave.
      *active_idx = b.active_slave >= 0 && b.active_slave < n ? b.active_slave : 0;
      *active = slaves[*active_idx];
    } else if (rc == 0) {
      rc = ENODEV;
    }
  } else {
    rc = hstk_qel_open(d->myip, flags, active);
  }
  os_free_bond_snapshot(snap);
  return rc;
}

// Gives every stack interface of the device its poll slot.
void set_slot(dev *d, int slot) {
  for (ifnet *ifp : d->ifps)
    if (ifp) ifp->if_hstkdev_idx = slot;
}

// hstk_devlock held.
int take_poll_slot(dev *d) {
  for (int i = 0; i < HSTK_DEVPOLLS; i++) {
    if (!hstk_devpolls[i]) {
      __atomic_store_n(&hstk_devpolls[i], d, __ATOMIC_RELEASE);
      return i;
    }
  }
  return -1;
}

// The entry's filter on the device's endpoints: the active one, or every
// slave of a bond. hstk_devlock held.
int filter_request(const hstk_filter_entry *fe, bool add) {
  dev *d = ifp_dev(fe->ifp);
  hstk_ep_t one = dev_ep(d);
  hstk_ep_t *eps = d->num_slaves < 2 ? &one : d->bond_slaves;
  int n = d->num_slaves < 2 ? 1 : d->num_slaves;
  for (int i = 0; i < n; i++) {
    int rc = add ? hstk_qel_filter_add(eps[i], fe->ip_proto, fe->vlan_tag, fe->laddr, fe->lport, fe->filter_tag)
                 : hstk_qel_filter_del(eps[i], fe->ip_proto, fe->vlan_tag, fe->laddr, fe->lport, fe->filter_tag);
    if (rc && add) return rc;
  }
  return 0;
}

// Device, entry and filter for one local address of the block.
int filter_on(inpcb *inp, ifnet *ifp, in_addr_t laddr, int proto) {
  int rc = hstk_open_dev(inp, ifp);
  if (rc) return rc;
  hstk_filter_entry fe;
  filter_entry_init(&fe, laddr, inp, ifp, proto);
  return hstk_add_filter(inp, &fe);
}

// The same for every adapter address (a wildcard local address); the first
// error ends the walk, the filters made before it stay. No adapter address:
// nothing to filter, and the socket is carried on none.
int filter_on_all(inpcb *inp, int proto) {
  int n;
  if_addr_pair *pairs = adapter_addrs(&n);
  int rc = 0;
  for (int i = 0; i < n && rc == 0; i++) rc = filter_on(inp, pairs[i].ifp, pairs[i].addr, proto);
  if (pairs) kern_free(pairs, M_HSTK);
  return rc;
}

// A wildcard UDP socket also takes the broadcasts of every adapter
// interface: the limited broadcast's filter, under which the adapter also
// steers the interface's subnet broadcast.
int filter_bcast_all(inpcb *inp) {
  int n;
  if_addr_pair *pairs = adapter_addrs(&n);
  int rc = 0;
  for (int i = 0; i < n && rc == 0; i++) {
    bool seen = false;
    for (int j = 0; j < i && !seen; j++) seen = pairs[j].ifp == pairs[i].ifp;
    if (!seen) rc = filter_on(inp, pairs[i].ifp, INADDR_BROADCAST, HSTK_PROTO_UDP);
  }
  if (pairs) kern_free(pairs, M_HSTK);
  return rc;
}

sockaddr_in group_sin(in_addr_t group) { return make_sin(group); }

}  // namespace

// ---- devices ------------------------------------------------------------------------------------

int hstk_open_dev(inpcb *inp, ifnet *ifp) {
  dev *d = ifp_dev(ifp);
  inpcb_if *inf = &inp->inp_if;
  int idx = list_index(inf, ifp);
  // The block polls at most eight interfaces; a ninth could never be
  // served, so the socket is not carried.
  if (idx < 0 && inf->inpif_cnt >= INPCBIF_MAX) return EHOSTUNREACH;

  if (!dev_ep(d)) {
    hstk_ep_t active, slaves[HSTK_MAX_SLAVES] = {};
    int nslaves, active_idx;
    int rc = open_endpoints(d, ifp, &active, slaves, &nslaves, &active_idx);
    os_mutex_lock(&hstk_devlock);
    if (dev_ep(d)) {
      // Another thread opened the device meanwhile.
      if (rc == 0) {
        if (nslaves)
          close_eps(slaves, nslaves);
        else
          hstk_qel_close(active);
      }
    } else if (rc) {
      os_mutex_unlock(&hstk_devlock);
      return ENETUNREACH;
    } else {
      std::memcpy(d->bond_slaves, slaves, sizeof(d->bond_slaves));
      d->num_slaves = nslaves;
      d->active_slave = active_idx;
      d->dev_fd = hstk_qel_handle(active);
      if (!d->drop_buf) d->drop_buf = static_cast<uint8_t *>(kern_malloc(kFrameMax, M_DEVBUF, M_WAITOK));
      __atomic_store_n(&d->hstk, active, __ATOMIC_RELEASE);
      set_slot(d, take_poll_slot(d));
    }
    os_mutex_unlock(&hstk_devlock);
  }

  if (idx >= 0) {
    inf->inpif_refcnt[idx]++;
  } else {
    os_spin_lock(&inf->inpif_block_lock);
    inf->inpif_list[inf->inpif_cnt] = ifp;
    inf->inpif_refcnt[inf->inpif_cnt] = 1;
    inf->inpif_cnt++;
    inf->inpif_mask |= mask_bit(ifp);
    os_spin_unlock(&inf->inpif_block_lock);
  }
  __atomic_add_fetch(&d->dev_refcount, 1, __ATOMIC_RELAXED);
  return 0;
}

// ---- filter entries -----------------------------------------------------------------------------

void filter_entry_init(hstk_filter_entry *fe, uint32_t laddr, inpcb *inp, ifnet *ifp, int proto) {
  *fe = hstk_filter_entry{};
  fe->ifp = ifp;
  fe->laddr = laddr;
  fe->lport = inp->inp_lport;
  fe->vlan_tag = ifp->if_vlan_tag;
  fe->ip_proto = static_cast<uint8_t>(proto);
  fe->fe_softep = -1;
  if (hstk_blocking) {
    int h;
    if (hstk_qel_open_soft(dev_ep(ifp_dev(ifp)), &h) == 0) {
      fe->fe_softep = h;
      fe->filter_tag = static_cast<uint16_t>(h);
    }
  }
}

void hstk_inpif_add_entry(inpcb_if *inf, hstk_filter_entry *fe) {
  auto *link = static_cast<hstk_filter_ptr *>(kern_malloc(sizeof(hstk_filter_ptr), M_HSTK, M_NOWAIT | M_ZERO));
  if (!link) panic("could not allocate memory for hstk filter");
  link->mfp_fe = fe;
  os_spin_lock(&inf->inpif_block_lock);
  SLIST_INSERT_HEAD(&inf->inpif_filters, link, mfp_link);
  os_spin_unlock(&inf->inpif_block_lock);
  fe->fe_refcount++;
  __atomic_add_fetch(&ifp_dev(fe->ifp)->dev_refcount, 1, __ATOMIC_RELAXED);
}

int hstk_add_filter(inpcb *inp, hstk_filter_entry *fe) {
  if (!use_hstk) return 0;
  dev *d = ifp_dev(fe->ifp);
  os_mutex_lock(&hstk_devlock);
  // A table known to be full is not asked again (each refusal costs the
  // adapter a request and prints a line): the caller falls back at once.
  bool full = d->filter_cap > 0 && d->filters >= d->filter_cap;
  int rc = full ? ENOSPC : filter_request(fe, true);
  if (rc == ENOSPC && !full) d->filter_cap = d->filters;
  if (rc) {
    os_mutex_unlock(&hstk_devlock);
    // The soft endpoint was made for this entry alone.
    if (fe->fe_softep >= 0) os_close(fe->fe_softep);
    return rc;
  }
  auto *copy = static_cast<hstk_filter_entry *>(kern_malloc(sizeof(*fe), M_HSTK, M_NOWAIT));
  if (!copy) panic("could not allocate memory for hstk filter");
  *copy = *fe;
  d->filters++;
  hstk_inpif_add_entry(&inp->inp_if, copy);
  os_mutex_unlock(&hstk_devlock);
  return 0;
}

void hstk_del_filter(hstk_filter_entry *fe) {
  if (!use_hstk || !fe->ifp) return;
  dev *d = ifp_dev(fe->ifp);
  os_mutex_lock(&hstk_devlock);
  if (--fe->fe_refcount == 0) {
    filter_request(fe, false);  // a failure leaves nothing to undo
    d->filters--;
    if (fe->fe_softep >= 0) os_close(fe->fe_softep);
    kern_free(fe, M_HSTK);
  }
  __atomic_sub_fetch(&d->dev_refcount, 1, __ATOMIC_RELAXED);
  os_mutex_unlock(&hstk_devlock);
}

void hstk_inpif_accept_entry(inpcb_if *inf, hstk_filter_entry *fe) {
  auto *link = static_cast<hstk_filter_ptr *>(kern_malloc(sizeof(hstk_filter_ptr), M_HSTK, M_NOWAIT | M_ZERO));
  if (!link) panic("could not allocate memory for hstk filter");
  link->mfp_fe = fe;
  os_spin_lock(&inf->inpif_block_lock);
  inf->inpif_list[0] = fe->ifp;
  inf->inpif_refcnt[0] = 1;
  inf->inpif_cnt = 1;
  inf->inpif_mask = mask_bit(fe->ifp);
  SLIST_INSERT_HEAD(&inf->inpif_filters, link, mfp_link);
  os_spin_unlock(&inf->inpif_block_lock);
  fe->fe_refcount++;
  __atomic_add_fetch(&ifp_dev(fe->ifp)->dev_refcount, 1, __ATOMIC_RELAXED);
}

// ---- the hooks ---------------------------------------------------------------------------------------

int if_hstk_inp_connect(inpcb *inp, sockaddr *nam) {
  if (hstk_port_is_excluded(HSTK_PROTO_TCP, ntohs(inp->inp_fport))) return EHOSTUNREACH;
  sockaddr_in dst = make_sin(satosin(nam)->sin_addr.s_addr);
  rtentry *rt = rtalloc1(sintosa(&dst), 0, 0);
  if (!rt) return EHOSTUNREACH;
  ifnet *ifp = rt->rt_ifp;
  RTFREE_LOCKED(rt);
  if (!is_hstk_if(ifp) || inp->inp_laddr.s_addr != ifp_dev(ifp)->myip) return EHOSTUNREACH;
  return filter_on(inp, ifp, inp->inp_laddr.s_addr, HSTK_PROTO_TCP);
}

int if_hstk_inp_listen(inpcb *inp) {
  if (hstk_port_is_excluded(HSTK_PROTO_TCP, ntohs(inp->inp_lport))) return EHOSTUNREACH;
  in_addr_t laddr = inp->inp_laddr.s_addr;
  if (laddr == INADDR_ANY) return filter_on_all(inp, HSTK_PROTO_TCP);
  ifnet *ifp = if_hstk_if_lookup(laddr);
  if (!ifp) return EHOSTUNREACH;
  return filter_on(inp, ifp, laddr, HSTK_PROTO_TCP);
}

int if_hstk_inp_bind(inpcb *inp) {
  if (hstk_port_is_excluded(HSTK_PROTO_UDP, ntohs(inp->inp_lport))) return EHOSTUNREACH;
  in_addr_t laddr = inp->inp_laddr.s_addr;
  int rc = 0;
  if (IN_MULTICAST(ntohl(laddr))) {
    // A group address: the joins install the filters.
  } else if (laddr != INADDR_ANY) {
    ifnet *ifp = if_hstk_if_lookup(laddr);
    if (!ifp) {
      printf("laddr=%x is not a QEL device\n", laddr);
      return EHOSTUNREACH;
    }
    rc = filter_on(inp, ifp, laddr, HSTK_PROTO_UDP);
  } else {
    rc = filter_on_all(inp, HSTK_PROTO_UDP);
    if (rc == 0) rc = filter_bcast_all(inp);
  }
  if (rc) return rc;
  return hstk_inp_do_delayed_joins(inp);
}

int if_hstk_inp_accept(inpcb *head, inpcb *inp) {
  ifnet *ifp = if_hstk_if_lookup(inp->inp_laddr.s_addr);
  if (!ifp) return EHOSTUNREACH;
  hstk_filter_ptr *link;
  hstk_filter_entry *shared = nullptr;
  os_mutex_lock(&hstk_devlock);
  SLIST_FOREACH(link, &head->inp_if.inpif_filters, mfp_link) {
    if (link->mfp_fe->ifp == ifp) {
      shared = link->mfp_fe;
      break;
    }
  }
  // The listener holds no filter there: its address moved to another
  // port after the listen. The new connection cannot be carried.
  if (shared) hstk_inpif_accept_entry(&inp->inp_if, shared);
  os_mutex_unlock(&hstk_devlock);
  return shared ? 0 : EHOSTUNREACH;
}

int if_hstk_inp_mcast_join(inpcb *inp, ifnet *ifp, sockaddr *group) {
  // The multicast code may choose an interface the adapters do not carry.
  if (!is_hstk_if(ifp)) return EHOSTUNREACH;
  in_addr_t g = satosin(group)->sin_addr.s_addr;
  if (inp->inp_lport) return filter_on(inp, ifp, g, HSTK_PROTO_UDP);
  auto *pj = static_cast<hstk__pending_join *>(kern_malloc(sizeof(hstk__pending_join), M_HSTK, M_NOWAIT | M_ZERO));
  if (!pj) panic("could not allocate memory for hstk delayed join");
  pj->qpj_ifp = ifp;
  pj->qpj_mc_addr = g;
  SLIST_INSERT_HEAD(&inp->inp_if.inpif_pending_joins, pj, qpj_next);
  return 0;
}

void if_hstk_inp_mcast_leave(inpcb *inp, ifnet *ifp, sockaddr *group) {
  in_addr_t g = satosin(group)->sin_addr.s_addr;
  inpcb_if *inf = &inp->inp_if;
  if (inp->inp_lport) {
    hstk_filter_ptr *link, *found = nullptr;
    os_spin_lock(&inf->inpif_block_lock);
    SLIST_FOREACH(link, &inf->inpif_filters, mfp_link) {
      if (link->mfp_fe->laddr == g && link->mfp_fe->ifp == ifp) {
        found = link;
        break;
      }
    }
    if (found) SLIST_REMOVE(&inf->inpif_filters, found, hstk_filter_ptr, mfp_link);
    os_spin_unlock(&inf->inpif_block_lock);
    if (found) {
      hstk_del_filter(found->mfp_fe);
      kern_free(found, M_HSTK);
    }
    return;
  }
  hstk__pending_join *pj;
  SLIST_FOREACH(pj, &inf->inpif_pending_joins, qpj_next) {
    if (pj->qpj_ifp == ifp && pj->qpj_mc_addr == g) {
      SLIST_REMOVE(&inf->inpif_pending_joins, pj, hstk__pending_join, qpj_next);
      kern_free(pj, M_HSTK);
      return;
    }
  }
}

int hstk_inp_do_delayed_joins(inpcb *inp) {
  hstk__pending_join *pj = SLIST_FIRST(&inp->inp_if.inpif_pending_joins);
  SLIST_INIT(&inp->inp_if.inpif_pending_joins);
  int rc = 0;
  while (pj) {
    hstk__pending_join *next = SLIST_NEXT(pj, qpj_next);
    if (rc == 0) {
      sockaddr_in g = group_sin(pj->qpj_mc_addr);
      rc = if_hstk_inp_mcast_join(inp, pj->qpj_ifp, sintosa(&g));
    }
    kern_free(pj, M_HSTK);
    pj = next;
  }
  return rc;
}

void if_hstk_inp_release(inpcb *inp) {
  inpcb_if *inf = &inp->inp_if;
  // Joins kept for a bind that never came go with the block.
  while (hstk__pending_join *pj = SLIST_FIRST(&inf->inpif_pending_joins)) {
    SLIST_REMOVE_HEAD(&inf->inpif_pending_joins, qpj_next);
    kern_free(pj, M_HSTK);
  }
  if (inf->inpif_cnt == 0 && SLIST_EMPTY(&inf->inpif_filters)) return;
  // Detached under the block lock, so that a wake-up or a poll-descriptor
  // walk never reads an entry being freed; dropped after it.
  os_spin_lock(&inf->inpif_block_lock);
  hstk_filter_ptr *link = SLIST_FIRST(&inf->inpif_filters);
  SLIST_INIT(&inf->inpif_filters);
  for (u_int i = 0; i < inf->inpif_cnt; i++) {
    inf->inpif_list[i] = nullptr;
    inf->inpif_refcnt[i] = 0;
  }
  inf->inpif_cnt = 0;
  os_spin_unlock(&inf->inpif_block_lock);
  while (link) {
    hstk_filter_ptr *next = SLIST_NEXT(link, mfp_link);
    hstk_del_filter(link->mfp_fe);
    kern_free(link, M_HSTK);
    link = next;
  }
}

int if_hstk_inp_get_poll_fds(inpcb *inp, int *fds, int cap) {
  inpcb_if *inf = &inp->inp_if;
  int n = 0;
  hstk_filter_ptr *link;
  os_spin_lock(&inf->inpif_block_lock);
  SLIST_FOREACH(link, &inf->inpif_filters, mfp_link) {
    if (n >= cap) break;
    if (link->mfp_fe->fe_softep >= 0) fds[n++] = link->mfp_fe->fe_softep;
  }
  os_spin_unlock(&inf->inpif_block_lock);
  return n;
}

}  // namespace bsd
