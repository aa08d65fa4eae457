// The host-change mirror: the host's links, addresses, routes, neighbours
// and active-backup bonds applied to the stack's adapter interfaces and its
// routing table. The host is the authority; the stack learns nothing of
// these by itself.
//
// Place in the call chain: the host monitor's thread -> os_netlink_process_events
// -> hstk_link_change / hstk_addr_change / hstk_route_change /
// hstk_neigh_change, one at a time;
// os_register_cbs replays the host's routes through hstk_route_change at
// discovery. Below: in_control and the routing code (their own locks), and
// for a bond switch both spinlocks of the device.
#include <cstring>

#include "bsd/dev/if_hstk_priv.h"
#include "bsd/net/route.h"
#include "bsd/netinet/if_ether.h"
#include "bsd/netinet/in_var.h"
#include "bsd/sys/systm.h"
#include "os_host/os_bond.h"
#include "os_host/os_monitor.h"

namespace bsd {

namespace {

in_addr_t first4(const uint8_t *bytes) {
  in_addr_t a;
  std::memcpy(&a, bytes, sizeof(a));
  return a;
}

int delete_walker(rtentry *rt, void *) {
  // A failure does not stop the walk.
  (void)rtrequest_fib(RTM_DELETE, rt_key(rt), rt->rt_gateway, rt_mask(rt), rt->rt_flags | RTF_RNH_LOCKED, nullptr,
                      rt->rt_fibnum);
  return 0;
}

}  // namespace

void hstk_delete_routes(ifnet *ifp) {
  if (ifp) {
    rt_flushifroutes(ifp);
    return;
  }
  radix_node_head *rnh = rt_tables_get_rnh(0, AF_INET);
  if (!rnh) return;
  RADIX_NODE_HEAD_LOCK(rnh);
  rnh->rnh_walktree(rnh, delete_walker, nullptr);
  RADIX_NODE_HEAD_UNLOCK(rnh);
}

int hstk_is_failover_bond(const char *name, const os_bond_snapshot *bsnap, int *bindex) {
  for (int i = 0; i < bsnap->num_bonds; i++) {
    const os_bond_data &b = bsnap->bond[i];
    if (std::strncmp(b.bond_name, name, OS_BOND_NAMSIZ) == 0 && b.type == OS_BOND_TYPE_ACTIVE_BACKUP) {
      *bindex = i;
      return 1;
    }
  }
  return 0;
}

void hstk_bonding_change(const char *linkname) {
  ifnet *ifp = hstk_if_lookup_byname(linkname);
  if (!ifp) return;
  os_bond_snapshot *snap = os_get_bond_snapshot();
  if (!snap) return;
  int bi;
  if (hstk_is_failover_bond(linkname, snap, &bi)) {
    dev *d = ifp_dev(ifp);
    int want = snap->bond[bi].active_slave;
    if (want >= 0 && want < d->num_slaves && want != d->active_slave) {
      // No send or receive uses the endpoint while it changes. The slave
      // list itself stays as opened: every slave keeps its own endpoint
      // (and its filters), so a later switch finds them where they were.
      os_spin_lock(&d->send_spinlock.lock);
      os_spin_lock(&d->recv_spinlock.lock);
      __atomic_store_n(&d->hstk, d->bond_slaves[want], __ATOMIC_RELEASE);
      d->active_slave = want;
      d->dev_fd = hstk_qel_handle(d->bond_slaves[want]);
      os_spin_unlock(&d->recv_spinlock.lock);
      os_spin_unlock(&d->send_spinlock.lock);
    }
  }
  os_free_bond_snapshot(snap);
}

int hstk_link_change(int, void *record) {
  const char *name = static_cast<os_link *>(record)->if_name;
  hstk_bonding_change(name);
  hstk_adapter_addr *list = nullptr;
  if (hstk_qel_getifaddrs(&list) != 0) {
    printf("Failed during rescan of QEL capable devices\n");
    return -1;
  }
  hstk_adapter_addr *entry = nullptr;
  for (hstk_adapter_addr *a = list; a; a = a->next) {
    if (std::strncmp(a->name, name, sizeof(a->name)) == 0) {
      entry = a;
      break;
    }
  }
  ifnet *ifp = hstk_if_lookup_byname(name);
  if (entry && !ifp)
    hstk_clone_ifnet(entry);
  else if (!entry && ifp)
    hstk_delete_routes(ifp);
  hstk_qel_freeifaddrs(list);
  return 0;
}

int hstk_addr_change(int change_type, void *record) {
  auto *a = static_cast<os_address *>(record);
  ifnet *ifp = hstk_if_lookup_byname(a->if_name);
  if (!ifp) return 0;
  in_addr_t mask = netmask_from_len(a->masklen);
  in_addr_t addr = first4(a->if_addr);
  in_addr_t bcast = first4(a->if_bcast_addr);
  switch (change_type) {
    case OS_CHANGE_ADD: {
      os_link link{};
      std::memcpy(link.if_name, a->if_name, sizeof(link.if_name));
      int rc = hstk_link_change(OS_CHANGE_ADD, &link);
      if (rc) return rc;
      return add_alias_addr(ifp, addr, mask, bcast);
    }
    case OS_CHANGE_MODIFY:
      return add_alias_addr(ifp, addr, mask, bcast);
    case OS_CHANGE_DELETE:
      return del_addr(ifp, addr);
    default:
      return EINVAL;
  }
}

int hstk_route_change(int change_type, void *record) {
  auto *r = static_cast<os_route *>(record);
  ifnet *ifp = hstk_if_lookup_byname(r->if_name);
  if (!ifp) return 0;  // routes of the host's other interfaces
  int req;
  switch (change_type) {
    case OS_CHANGE_ADD:
    case OS_CHANGE_MODIFY:
      req = RTM_ADD;
      break;
    case OS_CHANGE_DELETE:
      req = RTM_DELETE;
      break;
    default:
      return EINVAL;
  }
  sockaddr_in dst = make_sin(first4(r->dst));
  sockaddr_in gw = make_sin(first4(r->gw));
  sockaddr_in mask = make_sin(netmask_from_len(r->masklen));
  rt_addrinfo info{};
  info.rti_info[RTAX_DST] = sintosa(&dst);
  info.rti_info[RTAX_GATEWAY] = sintosa(&gw);
  info.rti_info[RTAX_NETMASK] = sintosa(&mask);
  info.rti_flags = static_cast<int>(r->flags);
  info.rti_ifp = ifp;
  return rtrequest1_fib(req, &info, nullptr, 0);
}

int hstk_neigh_change(int change_type, void *record) {
  auto *n = static_cast<os_neigh *>(record);
  ifnet *ifp = hstk_if_lookup_byname(n->if_name);
  if (!ifp) return 0;
  in_addr dst{first4(n->dst)};
  bool usable = change_type != OS_CHANGE_DELETE && (n->state & OS_NEIGH_RESOLVED);
  arp_host_update(ifp, dst, usable ? n->lladdr : nullptr, (n->state & OS_NEIGH_FAILED) != 0);
  return 0;
}

}  // namespace bsd
