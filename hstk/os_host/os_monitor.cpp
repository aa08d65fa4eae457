// Host network monitor on libnl (see os_monitor.h).
//
// Place in the call chain: unet_init -> os_monitor_init (start-up thread);
// the interface driver -> os_register_cbs (start-up thread); the monitor
// thread -> poll -> os_netlink_process_events -> libnl cache manager ->
// handle_*_change -> the driver's callbacks. os_get_vlan_tag runs on any
// thread, also inside a callback: it never touches the manager's sockets,
// whose reads belong to the monitor thread alone.
//
// This is a conversion layer: it alone sees libnl and the host's netlink
// numbers and hands the stack plain records.
#include "os_host/os_monitor.h"
#include "os_host/os_monitor_poll.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <netlink/cache.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/link/vlan.h>
#include <netlink/route/neighbour.h>
#include <linux/neighbour.h>
#include <netlink/route/route.h>
#include <netlink/socket.h>

#include "bsd/kern/unet_api.h"
#include "bsd/unet_cmd/unet_server.h"
#include "shim_if/hstk_socket_functions.h"
#include "os_host/os_linux.h"

#ifndef SOL_NETLINK
#define SOL_NETLINK 270
#endif

namespace bsd {

nl_sock *os_netlink_socket;
nl_cache_mngr *os_netlink_manager;

namespace {

constexpr uint32_t kPortBase = 0x3fffff;
constexpr uint32_t kPortStep = 0x400000;
constexpr int kPortAttempts = 1025;
constexpr int kNetlinkNoEnobufs = 5;

nl_cache *link_cache;  // the manager's shared link cache, for names and flags
// A plain array: the libraries that carry the stack have no global
// constructors or destructors (the monitor thread may still read it while
// the process ends).
char host_root[4096];

// Interface names as the records carry them: at most 15 characters, cut at
// the first ':'.
void copy_ifname(char (&dst)[OS_IFNAMSIZ], const char *src) {
  size_t n = 0;
  while (src != nullptr && n < OS_IFNAMSIZ - 1 && src[n] != '\0' && src[n] != ':') {
    dst[n] = src[n];
    n++;
  }
  memset(dst + n, 0, OS_IFNAMSIZ - n);
}

nl_cache *shared_link_cache() {
  return link_cache != nullptr ? link_cache : nl_cache_mngt_require("route/link");
}

void ifindex_name(int ifindex, char (&name)[OS_IFNAMSIZ]) {
  char buf[IFNAMSIZ] = "";
  nl_cache *links = shared_link_cache();
  if (links != nullptr) rtnl_link_i2name(links, ifindex, buf, sizeof(buf));
  copy_ifname(name, buf);
}

bool link_is_up(int ifindex) {
  nl_cache *links = shared_link_cache();
  if (links == nullptr) return false;
  rtnl_link *link = rtnl_link_get(links, ifindex);
  if (link == nullptr) return false;
  bool up = (rtnl_link_get_flags(link) & IFF_UP) != 0;
  rtnl_link_put(link);
  return up;
}

bool change_type(int action, int *type) {
  switch (action) {
    case NL_ACT_NEW: *type = OS_CHANGE_ADD; return true;
    case NL_ACT_CHANGE: *type = OS_CHANGE_MODIFY; return true;
    case NL_ACT_DEL: *type = OS_CHANGE_DELETE; return true;
    default: return false;
  }
}

void process_route(rtnl_route *route, int type, os_change_func_t cb) {
  nl_addr *dst = rtnl_route_get_dst(route);
  rtnl_nexthop *nh = rtnl_route_get_nnexthops(route) > 0 ? rtnl_route_nexthop_n(route, 0) : nullptr;
  int ifindex = nh != nullptr ? rtnl_route_nh_get_ifindex(nh) : -1;
  if (dst == nullptr || ifindex < 0) {
    fprintf(stderr, "Route information incomplete, skipping.\n");
    return;
  }
  unsigned len = nl_addr_get_len(dst);
  if (len > 16) {
    fprintf(stderr, "Route dest addr longer than supported.\n");
    return;
  }
  os_route rec{};
  rec.family = rtnl_route_get_family(route);
  memcpy(rec.dst, nl_addr_get_binary_addr(dst), len);
  rec.masklen = static_cast<int>(nl_addr_get_prefixlen(dst));
  if (len > 0 && static_cast<unsigned>(rec.masklen) == len * 8) rec.flags |= OS_ROUTE_HOST;
  // The next hop decides whether the route leads beyond the link: a route
  // of global scope without a gateway still ends on the link.
  if (nl_addr *gw = rtnl_route_nh_get_gateway(nh); gw != nullptr) {
    unsigned gwlen = nl_addr_get_len(gw);
    if (gwlen <= sizeof(rec.gw)) memcpy(rec.gw, nl_addr_get_binary_addr(gw), gwlen);
    for (unsigned i = 0; i < gwlen && i < sizeof(rec.gw); i++)
      if (rec.gw[i] != 0) rec.flags |= OS_ROUTE_GATEWAY;
  }
  ifindex_name(ifindex, rec.if_name);
  if (link_is_up(ifindex)) rec.flags |= OS_ROUTE_UP;
  if (rtnl_route_get_protocol(route) == RTPROT_REDIRECT) rec.flags |= OS_ROUTE_REDIRECT;
  cb(type, &rec);
}

bool ipv4_unicast(rtnl_route *route) {
  return rtnl_route_get_type(route) == RTN_UNICAST && rtnl_route_get_family(route) == AF_INET;
}

void handle_link_change(nl_cache *, nl_object *obj, int action, void *data) {
  int type;
  auto cb = reinterpret_cast<os_change_func_t>(data);
  if (cb == nullptr || !change_type(action, &type)) return;
  os_link rec{};
  copy_ifname(rec.if_name, rtnl_link_get_name(reinterpret_cast<rtnl_link *>(obj)));
  cb(type, &rec);
}

void handle_addr_change(nl_cache *, nl_object *obj, int action, void *data) {
  int type;
  auto cb = reinterpret_cast<os_change_func_t>(data);
  auto *addr = reinterpret_cast<rtnl_addr *>(obj);
  if (cb == nullptr || !change_type(action, &type) || rtnl_addr_get_family(addr) != AF_INET) return;
  nl_addr *local = rtnl_addr_get_local(addr);
  if (local == nullptr) return;
  unsigned len = nl_addr_get_len(local);
  if (len > 16) {
    fprintf(stderr, "Address longer than supported\n");
    return;
  }
  os_address rec{};
  rec.family = AF_INET;
  ifindex_name(rtnl_addr_get_ifindex(addr), rec.if_name);
  memcpy(rec.if_addr, nl_addr_get_binary_addr(local), len);
  rec.masklen = rtnl_addr_get_prefixlen(addr);
  nl_addr *bcast = rtnl_addr_get_broadcast(addr);
  if (bcast != nullptr && nl_addr_get_len(bcast) > 0 && nl_addr_get_len(bcast) <= 16) {
    memcpy(rec.if_bcast_addr, nl_addr_get_binary_addr(bcast), nl_addr_get_len(bcast));
  } else {
    // Every host bit of the local address set.
    for (unsigned i = 0; i < len; i++) {
      int bits = rec.masklen - static_cast<int>(i) * 8;
      uint8_t mask = bits >= 8 ? 0xff : bits <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - bits));
      rec.if_bcast_addr[i] = static_cast<uint8_t>(rec.if_addr[i] | ~mask);
    }
  }
  cb(type, &rec);
}

void handle_route_change(nl_cache *, nl_object *obj, int action, void *data) {
  int type;
  auto cb = reinterpret_cast<os_change_func_t>(data);
  auto *route = reinterpret_cast<rtnl_route *>(obj);
  if (cb == nullptr || !change_type(action, &type) || !ipv4_unicast(route)) return;
  process_route(route, type, cb);
}

void handle_neigh_change(nl_cache *, nl_object *obj, int action, void *data) {
  int type;
  auto cb = reinterpret_cast<os_change_func_t>(data);
  auto *n = reinterpret_cast<rtnl_neigh *>(obj);
  if (cb == nullptr || !change_type(action, &type) || rtnl_neigh_get_family(n) != AF_INET) return;
  nl_addr *dst = rtnl_neigh_get_dst(n);
  if (dst == nullptr || nl_addr_get_len(dst) != 4) return;
  os_neigh rec{};
  rec.family = AF_INET;
  ifindex_name(rtnl_neigh_get_ifindex(n), rec.if_name);
  memcpy(rec.dst, nl_addr_get_binary_addr(dst), 4);
  int state = rtnl_neigh_get_state(n);
  nl_addr *ll = rtnl_neigh_get_lladdr(n);
  constexpr int kUsable = NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT | NUD_NOARP;
  if (state >= 0 && (state & kUsable) && ll != nullptr && nl_addr_get_len(ll) == 6) {
    memcpy(rec.lladdr, nl_addr_get_binary_addr(ll), 6);
    rec.state |= OS_NEIGH_RESOLVED;
  }
  if (state >= 0 && (state & NUD_FAILED)) rec.state |= OS_NEIGH_FAILED;
  if (state >= 0 && (state & NUD_PERMANENT)) rec.state |= OS_NEIGH_PERMANENT;
  cb(type, &rec);
}

void replay_route(nl_object *obj, void *data) {
  auto *route = reinterpret_cast<rtnl_route *>(obj);
  if (ipv4_unicast(route)) process_route(route, OS_CHANGE_ADD, reinterpret_cast<os_change_func_t>(data));
}

int proc_routes(os_change_func_t cb) {
  std::string path = std::string(host_root) + "/proc/net/route";
  FILE *f = fopen(path.c_str(), "re");
  if (f == nullptr) {
    printf("Error opening /proc/net/route\n");
    return -1;
  }
  char line[512];
  if (fgets(line, sizeof(line), f) == nullptr) {  // the header
    fclose(f);
    return 0;
  }
  while (fgets(line, sizeof(line), f) != nullptr) {
    char ifname[17];
    unsigned dst, gw, flags, mask;
    int refcnt, use, metric, mtu, window, irtt;
    if (sscanf(line, "%16s %x %x %x %d %d %d %x %d %d %d\n", ifname, &dst, &gw, &flags, &refcnt, &use, &metric,
               &mask, &mtu, &window, &irtt) != 11) {
      printf("Invalid route. Skipping\n");
      continue;
    }
    os_route rec{};
    rec.family = AF_INET;
    copy_ifname(rec.if_name, ifname);
    // The file holds the addresses as the kernel stores them (network order)
    // printed as host-order numbers: the bytes come back unchanged.
    memcpy(rec.dst, &dst, 4);
    memcpy(rec.gw, &gw, 4);
    uint32_t m = ntohl(mask);
    rec.masklen = m == 0 ? 0 : 32 - __builtin_ctz(m);
    rec.flags = flags;
    cb(OS_CHANGE_ADD, &rec);
  }
  fclose(f);
  return 0;
}

}  // namespace

void os_set_host_root(const char *root) { snprintf(host_root, sizeof(host_root), "%s", root != nullptr ? root : ""); }
const char *os_host_root() { return host_root; }

int os_monitor_init() {
  if (os_netlink_manager != nullptr) return 0;
  nl_sock *sock = nl_socket_alloc();
  if (sock != nullptr) {
    uint32_t base = static_cast<uint32_t>(getpid()) & kPortBase;
    for (int k = 0; k < kPortAttempts; k++) {
      nl_socket_set_local_port(sock, base + static_cast<uint32_t>(k) * kPortStep);
      nl_cache_mngr *mngr = nullptr;
      int err = nl_cache_mngr_alloc(sock, NETLINK_ROUTE, NL_AUTO_PROVIDE, &mngr);
      if (err == 0) {
        os_netlink_socket = sock;
        os_netlink_manager = mngr;
        return 0;
      }
      // libnl reports a taken port (EADDRINUSE) as NLE_EXIST.
      if (err != -NLE_EXIST) break;
    }
    // The manager closed the socket on failure but left it to us to free.
    int saved = errno;
    nl_socket_free(sock);
    errno = saved;
  }
  perror("Failed to setup netlink socket");
  return -1;
}

int os_netlink_get_fd() {
  return os_netlink_manager != nullptr ? nl_cache_mngr_get_fd(os_netlink_manager) : -1;
}

int os_netlink_process_events() {
  if (os_netlink_manager == nullptr) return -1;
  return nl_cache_mngr_data_ready(os_netlink_manager);
}

void os_register_cbs(os_change_func_t link_cb, os_change_func_t addr_cb, os_change_func_t route_cb) {
  nl_cache *routes = nullptr;
  if (os_netlink_manager != nullptr) {
    if (nl_cache_mngr_add(os_netlink_manager, "route/link", handle_link_change,
                          reinterpret_cast<void *>(link_cb), &link_cache) < 0)
      printf("Warning: failed to register link change callback.\n");
    nl_cache *addrs = nullptr;
    if (nl_cache_mngr_add(os_netlink_manager, "route/addr", handle_addr_change,
                          reinterpret_cast<void *>(addr_cb), &addrs) < 0)
      printf("Warning: failed to register addr change callback.\n");
    if (nl_cache_mngr_add(os_netlink_manager, "route/route", handle_route_change,
                          reinterpret_cast<void *>(route_cb), &routes) < 0) {
      printf("Warning: failed to register route change callback.\n");
      routes = nullptr;
    }
  }
  if (route_cb == nullptr) return;
  if (routes != nullptr) {
    nl_cache_foreach(routes, replay_route, reinterpret_cast<void *>(route_cb));
    return;
  }
  fprintf(stderr, "Falling back to /proc/net/route\n");
  proc_routes(route_cb);
}

void os_register_neigh_cb(os_change_func_t neigh_cb) {
  nl_cache *neighs = nullptr;
  if (os_netlink_manager != nullptr &&
      nl_cache_mngr_add(os_netlink_manager, "route/neigh", handle_neigh_change,
                        reinterpret_cast<void *>(neigh_cb), &neighs) < 0)
    printf("Warning: failed to register neighbour change callback.\n");
}

int os_get_vlan_tag(const char *ifname, uint16_t *tag) {
  if (os_netlink_socket == nullptr) return -1;
  // A socket of its own: inside a change callback the manager is in the
  // middle of reading its event socket, and a dump answered there would be
  // taken for events (and events for the dump).
  nl_sock *sock = nl_socket_alloc();
  if (sock == nullptr) return -1;
  int id = -1;
  nl_cache *cache = nullptr;
  if (nl_connect(sock, NETLINK_ROUTE) == 0 && nl_cache_alloc_name("route/link", &cache) == 0) {
    if (nl_cache_refill(sock, cache) == 0) {
      if (rtnl_link *link = rtnl_link_get_by_name(cache, ifname); link != nullptr) {
        if (rtnl_link_is_vlan(link)) id = rtnl_link_vlan_get_id(link);
        rtnl_link_put(link);
      }
    }
    nl_cache_free(cache);
  }
  nl_socket_free(sock);
  if (id < 0 || id > 4095) return -1;
  *tag = htons(static_cast<uint16_t>(id | 0xe000));
  return 0;
}

// ---- the monitor thread ------------------------------------------------------

namespace {

void netlink_ready() { os_netlink_process_events(); }

int real_poll(pollfd *fds, nfds_t n, int timeout) {
  if (hstk::origsocket.poll != nullptr) return hstk::origsocket.poll(fds, n, timeout);
  return poll(fds, n, timeout);
}

}  // namespace

void os_monitor_poll_round(os_poll_entry *entries, int *count) {
  pollfd fds[OS_MONITOR_MAX_POLL];
  int n = *count;
  for (int i = 0; i < n; i++) fds[i] = pollfd{entries[i].fd, POLLIN | POLLPRI, 0};
  if (real_poll(fds, static_cast<nfds_t>(n), -1) < 0) {
    fprintf(stderr, "%s: poll failure: %d\n", "os_monitor_thread", errno);
    return;
  }
  // Walk the round's results; a failed entry leaves the set for good, the
  // last entry taking its place (and its result too).
  for (int i = 0; i < n;) {
    short rev = fds[i].revents;
    if (rev & (POLLERR | POLLHUP | POLLNVAL)) {
      fprintf(stderr,
              "%s: poll error on %s socket. revent %08x\nNo further polling will be done on that socket.\n",
              "os_monitor_thread", entries[i].name, static_cast<unsigned>(rev));
      entries[i] = entries[n - 1];
      fds[i] = fds[n - 1];
      n--;
      continue;
    }
    if (rev & (POLLIN | POLLPRI)) entries[i].handler();
    i++;
  }
  *count = n;
}

void os_monitor_init_step() { os_monitor_init(); }

namespace {
os_affinity_env monitor_affinity_env;  // read before the thread starts (see os_affinity_read)
}  // namespace

void os_monitor_thread_step() {
  os_affinity_read(&monitor_affinity_env, "QEL_MONITOR_CPU_AFFINITY");
  os_create_thread(os_monitor_thread, nullptr);
}

void *os_monitor_thread(void *) {
  while (__atomic_load_n(&hstk_mask_monitor_sync_flag, __ATOMIC_ACQUIRE) == 0) {
  }
  os_set_affinity(&monitor_affinity_env, &hstk_thread_monitor_affinity_mask);

  os_poll_entry entries[OS_MONITOR_MAX_POLL];
  int count = 0;
  if (unet_server_setup_socket() == 0 && unet_server_get_fd() >= 0)
    entries[count++] = os_poll_entry{unet_server_get_fd(), unet_server_recv, "Unet"};
  int nlfd = os_netlink_get_fd();
  if (nlfd >= 0) {
    entries[count++] = os_poll_entry{nlfd, netlink_ready, "Netlink"};
    int on = 1;
    setsockopt(nlfd, SOL_NETLINK, kNetlinkNoEnobufs, &on, sizeof(on));  // a refusal is harmless
  }
  for (;;) os_monitor_poll_round(entries, &count);
  return nullptr;
}

}  // namespace bsd
