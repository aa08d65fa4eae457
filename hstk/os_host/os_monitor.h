// Host network monitor: the stack's view of the host's links, IPv4 addresses
// and IPv4 routes, kept current through a netlink route socket managed by
// libnl. Each host change becomes a plain record handed to the callbacks the
// interface driver registers; all callbacks run on the monitor thread, one at
// a time, and the record is valid only during the call.
//
// Without netlink the host's routes are replayed once from "/proc/net/route"
// and links and addresses are not followed.
//
// This header carries no host networking definitions: families and flags are
// plain numbers.
#pragma once

#include <cstdint>

struct nl_sock;
struct nl_cache_mngr;

namespace bsd {

enum os_change_type {
  OS_CHANGE_ADD = 0,
  OS_CHANGE_MODIFY = 1,
  OS_CHANGE_DELETE = 2,
};

// record: an os_link, os_address or os_route, by the callback it was given to.
typedef int (*os_change_func_t)(int change_type, void *record);

// Interface names in all records are cut at 15 characters and at the first
// ':' (an alias becomes its interface).
constexpr int OS_IFNAMSIZ = 16;
constexpr uint32_t OS_AF_INET = 2;

struct os_link {
  char if_name[OS_IFNAMSIZ];
};

// IPv4: only the first 4 bytes of each address are meaningful.
struct os_address {
  uint32_t family;
  char if_name[OS_IFNAMSIZ];
  uint8_t if_addr[16];
  uint8_t if_bcast_addr[16];
  int masklen;
};
static_assert(sizeof(os_address) == 56);

// Addresses in network order.
struct os_route {
  uint32_t family;
  char if_name[OS_IFNAMSIZ];
  uint8_t dst[16];
  int masklen;
  uint8_t gw[16];
  uint32_t flags;  // OS_ROUTE_*
};
static_assert(sizeof(os_route) == 60);

constexpr uint32_t OS_ROUTE_UP = 0x1;        // the route's interface is up
constexpr uint32_t OS_ROUTE_GATEWAY = 0x2;   // leads beyond the link
constexpr uint32_t OS_ROUTE_HOST = 0x4;      // host route
constexpr uint32_t OS_ROUTE_REDIRECT = 0x10; // created by a redirect

// A neighbour of the host's table (IPv4), address in network order.
struct os_neigh {
  uint32_t family;
  char if_name[OS_IFNAMSIZ];
  uint8_t dst[16];
  uint8_t lladdr[6];  // valid with OS_NEIGH_RESOLVED
  uint16_t pad;
  uint32_t state;     // OS_NEIGH_*
};
static_assert(sizeof(os_neigh) == 48);

constexpr uint32_t OS_NEIGH_RESOLVED = 0x1;   // usable link-layer address
constexpr uint32_t OS_NEIGH_FAILED = 0x2;     // the host gave up resolving it
constexpr uint32_t OS_NEIGH_PERMANENT = 0x4;  // set by the host's administrator

// The monitor's socket and its cache manager; none until os_monitor_init
// succeeds.
extern nl_sock *os_netlink_socket;
extern nl_cache_mngr *os_netlink_manager;

// Creates the socket and the cache manager once per process. 0, or -1 after
// printing the system error with "Failed to setup netlink socket".
int os_monitor_init();
// The cache manager's descriptor, or -1 without a manager.
int os_netlink_get_fd();
// Reads and applies pending netlink data, running the change callbacks;
// libnl's result (messages processed, or a negative libnl error).
int os_netlink_process_events();
// Registers the three callbacks (any may be none) and replays the host's
// IPv4 unicast routes to route_cb as OS_CHANGE_ADD, from netlink or, without
// it, from "/proc/net/route". Called once, by the interface driver at start.
void os_register_cbs(os_change_func_t link_cb, os_change_func_t addr_cb, os_change_func_t route_cb);
// Registers the neighbour callback: every later change of the host's IPv4
// neighbour table reaches it as an os_neigh (no replay). Called once, after
// os_register_cbs, before the monitor thread serves events.
void os_register_neigh_cb(os_change_func_t neigh_cb);
// Body of the monitor thread: waits for its release, binds itself to its
// CPUs and serves the netlink socket and the command socket for ever.
void *os_monitor_thread(void *arg);
// The 802.1Q tag-control word of a host VLAN interface in network order
// (priority 7): 0 and the tag, or -1 for a name that is no VLAN, and without
// the monitor's socket. Safe inside a change callback: the lookup has a
// socket of its own.
int os_get_vlan_tag(const char *ifname, uint16_t *tag);

// unet_init's host steps (rows of the registration table): the monitor's
// socket before the interfaces, its thread last.
void os_monitor_init_step();
void os_monitor_thread_step();

// Where the host's files are read: "" (the default) for the host itself, or
// a directory holding a tree of the same shape (sys/class/net/...,
// proc/net/bonding/..., proc/net/route) for tests. Set before use.
void os_set_host_root(const char *root);
const char *os_host_root();

}  // namespace bsd
