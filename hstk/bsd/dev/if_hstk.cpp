// The interface driver: discovery of the host interfaces that belong to
// adapters, one stack interface per adapter interface (VLAN interfaces of a
// port share its device record), the interface operations, and the lookups
// the socket hooks and the interposition library use.
//
// Place in the call chain: unet_init -> hstk_shim_init_step ->
// hstk_shim_init (start-up thread); the monitor thread clones new adapter
// links (if_hstk_host.cpp). The stack's protocol code reaches the rest of
// the driver through the hooks installed here (netinet/hstk_hooks.h).
//
// The device list and the cloning have no lock of their own: only the
// start-up thread (before the monitor runs) and the monitor thread touch
// them. A device's ifps slots are read by receiving threads, so an
// interface is published there only once it is attached.
#include <cstdlib>
#include <cstring>
#include <new>

#include "bsd/dev/if_hstk_priv.h"
#include "bsd/dev/if_hstk_route.h"
#include "bsd/net/if_types.h"
#include "bsd/net/route.h"
#include "bsd/netinet/hstk_hooks.h"
#include "bsd/netinet/if_ether.h"
#include "bsd/netinet/in_var.h"
#include "bsd/sys/malloc.h"
#include "bsd/sys/mbuf.h"
#include "bsd/sys/sockio.h"
#include "bsd/sys/systm.h"
#include "os_host/os_monitor.h"

namespace bsd {

MALLOC_DEFINE(M_HSTK, "hstk", "adapter interface driver");

hstk_adaptlist_head hstk_adaptlist = TAILQ_HEAD_INITIALIZER(hstk_adaptlist);
int use_hstk;
os_mutex_area hstk_devlock;
dev *hstk_devpolls[HSTK_DEVPOLLS];

namespace {

const hstk_hooks if_hstk_hooks = {
    if_hstk_inp_bind,
    if_hstk_inp_connect,
    if_hstk_inp_listen,
    if_hstk_inp_accept,
    if_hstk_inp_mcast_join,
    if_hstk_inp_mcast_leave,
    if_hstk_inp_release,
    if_hstk_inp_get_mcast_if,
    if_hstk_if_lookup,
    if_hstk_arp_resolve,
    if_hstk_progress_inf,
    if_hstk_inp_get_poll_fds,
    if_hstk_progress_all,
};

void hstk_initif(void *) {}
void hstk_qflush(ifnet *) {}

// The stack's interface name: the host's, cut at its first ':' (an alias
// address eth2:1 belongs to eth2).
void stack_name(const char *host, char (&out)[IFNAMSIZ]) {
  snprintf(out, sizeof(out), "%s", host);
  char *colon = std::strchr(out, ':');
  if (colon) *colon = '\0';
}

uint16_t vlan_tag_of(const char *name) {
  uint16_t tag = 0;
  if (os_get_vlan_tag(name, &tag) == 0) return tag;
  return hstk_qel_vlan_tag_by_name(name);
}

dev *new_dev(const hstk_adapter_addr *mif) {
  dev *d = new (std::nothrow) dev{};
  if (!d) panic("if_hstk: no memory");
  std::memcpy(d->mac_addr, mif->mac, sizeof(d->mac_addr));
  d->myip = mif->addr;
  d->dev_fd = -1;
  os_spin_init(&d->send_spinlock.lock);
  os_spin_init(&d->recv_spinlock.lock);
  os_mutex_init(&d->arp_lock, 0);
  TAILQ_INSERT_TAIL(&hstk_adaptlist, d, alist_link);
  return d;
}

ifnet *first_adapter_if() {
  ifnet *ifp, *found = nullptr;
  IFNET_RLOCK_NOSLEEP();
  TAILQ_FOREACH(ifp, &V_ifnet, if_link) {
    if (is_hstk_if(ifp)) {
      found = ifp;
      break;
    }
  }
  IFNET_RUNLOCK_NOSLEEP();
  return found;
}

// sockaddr_in of the host's layout: family (2 bytes, host order), port,
// address.
constexpr size_t kHostSinLen = 16;

}  // namespace

int hstk_get_clsize(int mtu) {
  if (mtu <= MCLBYTES) return MCLBYTES;
  if (mtu <= MJUMPAGESIZE) return MJUMPAGESIZE;
  if (mtu <= MJUM9BYTES) return MJUM9BYTES;
  if (mtu <= MJUM16BYTES) return MJUM16BYTES;
  return -1;
}

uint32_t netmask_from_len(int len) {
  if (len <= 0) return 0;
  if (len >= 32) return 0xffffffffu;
  return htonl(0xffffffffu << (32 - len));
}

dev *lookup_dif(const uint8_t mac[6]) {
  dev *d;
  TAILQ_FOREACH(d, &hstk_adaptlist, alist_link) {
    if (std::memcmp(d->mac_addr, mac, sizeof(d->mac_addr)) == 0) return d;
  }
  return nullptr;
}

// ---- addresses ------------------------------------------------------------------------------------

int add_alias_addr(ifnet *ifp, in_addr_t ipaddr, in_addr_t netmask, in_addr_t broadcast) {
  in_aliasreq ifra{};
  snprintf(ifra.ifra_name, sizeof(ifra.ifra_name), "%s", ifp->if_xname);
  ifra.ifra_addr = make_sin(ipaddr);
  ifra.ifra_broadaddr = make_sin(broadcast);
  ifra.ifra_mask = make_sin(netmask);
  return in_control(nullptr, SIOCAIFADDR, reinterpret_cast<caddr_t>(&ifra), ifp, nullptr);
}

int del_addr(ifnet *ifp, in_addr_t ipaddr) {
  ifreq ifr{};
  snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", ifp->if_xname);
  sockaddr_in sin = make_sin(ipaddr);
  std::memcpy(&ifr.ifr_addr, &sin, sizeof(sin));
  return in_control(nullptr, SIOCDIFADDR, reinterpret_cast<caddr_t>(&ifr), ifp, nullptr);
}

// ---- cloning ----------------------------------------------------------------------------------------

void hstk_clone_ifnet(const hstk_adapter_addr *mif) {
  char name[IFNAMSIZ];
  stack_name(mif->name, name);
  uint16_t tag = vlan_tag_of(mif->name);
  int vid = ntohs(tag) & 0xfff;
  in_addr_t bcast = ~mif->netmask | mif->addr;

  ifnet *ifp = hstk_if_lookup_byname(name);
  if (ifp) {
    add_alias_addr(ifp, mif->addr, mif->netmask, bcast);
    return;
  }

  ifp = if_alloc(IFT_ETHER);
  if (!ifp) panic("if_hstk: no memory");
  dev *d = lookup_dif(mif->mac);
  if (!d) d = new_dev(mif);

  // if_initname keeps the name pointer for the interface's life.
  auto *dname = static_cast<char *>(kern_malloc(IFNAMSIZ, M_DEVBUF, M_WAITOK | M_ZERO));
  if (!dname) panic("if_hstk: no memory");
  std::memcpy(dname, name, sizeof(name));
  if_initname(ifp, dname, IF_DUNIT_NONE);
  ifp->if_softc = d;
  ifp->if_init = hstk_initif;
  ifp->if_ioctl = hstk_ioctl;
  ifp->if_flags = IFF_BROADCAST | IFF_SIMPLEX;
  ifp->if_vlan_tag = tag;

  if (d->ifps[vid]) {
    panic("%s wants vlan %d which is already in use on device with mac %02x:%02x:%02x:%02x:%02x:%02x\n", name, vid,
          d->mac_addr[0], d->mac_addr[1], d->mac_addr[2], d->mac_addr[3], d->mac_addr[4], d->mac_addr[5]);
  }

  ifp->if_transmit = hstk_transmit;
  ifp->if_qflush = hstk_qflush;
  IFQ_SET_MAXLEN(&ifp->if_snd, 10);
  ifp->if_snd.ifq_drv_maxlen = 10;
  IFQ_SET_READY(&ifp->if_snd);
  ifp->if_capabilities = ifp->if_capenable = IFCAP_TXCSUM;
  ifp->if_hwassist = CSUM_TCP | CSUM_UDP;
  ether_ifattach(ifp, d->mac_addr);

  ifp->if_mtu = static_cast<u_long>(os_get_mtu(mif->name));
  int cl = hstk_get_clsize(static_cast<int>(ifp->if_mtu));
  if (cl < 0) panic("interface mtu is too large");
  if (cl > d->mb_alloc_size) d->mb_alloc_size = cl;

  ifp->if_flags |= IFF_UP | IFF_MULTICAST;
  ifp->if_drv_flags |= IFF_DRV_RUNNING | IFF_DRV_HSTK;

  // The entry of the interface's own address (its announcement is not
  // IPv4, and the transmit drops it).
  sockaddr_in own = make_sin(mif->addr);
  ifaddr ifa{};
  ifa.ifa_addr = sintosa(&own);
  arp_ifinit(ifp, &ifa);

  // The host's netmask and broadcast address, not a class-derived mask:
  // subnet broadcasts and local-address checks must agree with the host.
  add_alias_addr(ifp, mif->addr, mif->netmask, bcast);

  // A port already open (a VLAN interface appearing later) has its slot.
  for (int i = 0; i < HSTK_DEVPOLLS; i++)
    if (devpoll_slot(i) == d) ifp->if_hstkdev_idx = i;
  // Receivers may look the interface up from now on.
  __atomic_store_n(&d->ifps[vid], ifp, __ATOMIC_RELEASE);
}

// ---- the interface operations -------------------------------------------------------------------

int hstk_ioctl(ifnet *ifp, u_long cmd, caddr_t data) {
  switch (cmd) {
    case SIOCSIFFLAGS:
    case SIOCSIFADDR:
      return 0;
    case SIOCSIFMTU: {
      auto *ifr = reinterpret_cast<ifreq *>(data);
      int cl = hstk_get_clsize(ifr->ifr_mtu);
      if (cl < 0) return EINVAL;
      ifp->if_mtu = static_cast<u_long>(ifr->ifr_mtu);
      dev *d = ifp_dev(ifp);
      if (cl > d->mb_alloc_size) __atomic_store_n(&d->mb_alloc_size, cl, __ATOMIC_RELEASE);
      return 0;
    }
    default:
      return EINVAL;
  }
}

// ---- discovery ------------------------------------------------------------------------------------

void hstk_shim_init() {
  if (use_hstk) return;
  static bool lock_ready;
  if (!lock_ready) {
    os_mutex_init(&hstk_devlock, 0);
    lock_ready = true;
  }
  // Installed whatever discovery finds: without adapters the hooks carry
  // no socket, which is the answer the callers must get.
  hstk_set_hooks(&if_hstk_hooks);

  hstk_adapter_addr *list = nullptr;
  int rc = hstk_qel_getifaddrs(&list);
  if (rc || !list) {
    printf("Failed to find any QEL-capable devices for TCP acceleration ");
    if (rc)
      printf("(error=%d)\n", rc);
    else
      printf("\n");
    return;
  }
  for (hstk_adapter_addr *a = list; a; a = a->next) hstk_clone_ifnet(a);
  // The host is the authority on routes: the ones setting the addresses
  // made go, and the monitor replays the host's.
  hstk_delete_routes(nullptr);
  hstk_wait_install();
  os_register_cbs(hstk_link_change, hstk_addr_change, hstk_route_change);
  os_register_neigh_cb(hstk_neigh_change);
  hstk_qel_freeifaddrs(list);
  use_hstk = 1;
}

void hstk_shim_init_step() {
  // The packet-socket test interface stands in for the adapters.
  const char *unet_if = std::getenv("UNET_IF");
  if (unet_if && *unet_if) return;
  hstk_shim_init();
}

// ---- lookups --------------------------------------------------------------------------------------------

ifnet *hstk_if_lookup_byname(const char *name) {
  ifnet *ifp, *found = nullptr;
  IFNET_RLOCK_NOSLEEP();
  TAILQ_FOREACH(ifp, &V_ifnet, if_link) {
    if (is_hstk_if(ifp) && std::strncmp(ifp->if_xname, name, IFNAMSIZ) == 0) {
      found = ifp;
      break;
    }
  }
  IFNET_RUNLOCK_NOSLEEP();
  return found;
}

ifnet *if_hstk_if_lookup(uint32_t addr) {
  ifnet *ifp, *found = nullptr;
  IFNET_RLOCK_NOSLEEP();
  TAILQ_FOREACH(ifp, &V_ifnet, if_link) {
    if (!is_hstk_if(ifp)) continue;
    ifaddr *ifa;
    IF_ADDR_LOCK(ifp);
    TAILQ_FOREACH(ifa, &ifp->if_addrhead, ifa_link) {
      if (ifa->ifa_addr->sa_family == AF_INET && satosin(ifa->ifa_addr)->sin_addr.s_addr == addr) {
        found = ifp;
        break;
      }
    }
    IF_ADDR_UNLOCK(ifp);
    if (found) break;
  }
  IFNET_RUNLOCK_NOSLEEP();
  return found;
}

ifnet *if_hstk_inp_get_mcast_if(inpcb *inp) {
  if (inp->inp_laddr.s_addr != INADDR_ANY) return if_hstk_if_lookup(inp->inp_laddr.s_addr);
  return first_adapter_if();
}

}  // namespace bsd

// Both addresses in the host's layout. Called by the interposition
// library on any thread.
extern "C" int hstk_inp_get_local_ip_via_route(const struct sockaddr *to, struct sockaddr *local_ip) {
  using namespace bsd;
  if (!to || !local_ip) return 0;
  uint8_t raw[kHostSinLen];
  std::memcpy(raw, to, sizeof(raw));
  uint16_t family;
  std::memcpy(&family, raw, sizeof(family));
  if (family != AF_INET) return 0;
  in_addr_t dst;
  std::memcpy(&dst, raw + 4, sizeof(dst));
  sockaddr_in sin = make_sin(dst);
  rtentry *rt = rtalloc1(sintosa(&sin), 0, 0);
  if (!rt) return 0;
  ifnet *ifp = rt->rt_ifp;
  RTFREE_LOCKED(rt);
  if (!is_hstk_if(ifp)) return 0;
  in_addr_t found = INADDR_ANY;
  bool have = false;
  ifaddr *ifa;
  IF_ADDR_LOCK(ifp);
  TAILQ_FOREACH(ifa, &ifp->if_addrhead, ifa_link) {
    if (ifa->ifa_addr->sa_family == AF_INET) {
      found = satosin(ifa->ifa_addr)->sin_addr.s_addr;
      have = true;
      break;
    }
  }
  IF_ADDR_UNLOCK(ifp);
  if (!have) return 0;
  uint8_t out[kHostSinLen] = {};
  family = AF_INET;
  std::memcpy(out, &family, sizeof(family));
  std::memcpy(out + 4, &found, sizeof(found));
  std::memcpy(local_ip, out, sizeof(out));
  return 1;
}
