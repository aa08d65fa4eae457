// The routing table behind the BSD route API: one IPv4 table (fib 0), a
// longest-prefix match over up to 33 prefix lengths, each a hash of masked
// destinations. The table head keeps the BSD radix-head operations so that
// callers (and the in-process netstat) walk and look it up the BSD way.
//
// Locks: the head's rnh_lock (a reader-writer lock) guards the table; each
// entry's rt_mtx guards its reference count and fields. rtalloc1_fib
// returns an entry locked and referenced (RT_UNLOCK it, RTFREE it later).
#pragma once

#include "bsd/net/if_var.h"
#include "bsd/netinet/in.h"

namespace bsd {

struct rt_metrics_lite {
  u_long rmx_mtu;      // 0: the interface's
  u_long rmx_expire;   // time_uptime seconds, 0: never
  u_long rmx_pksent;
};

struct radix_node_head;

struct rtentry {
  sockaddr_in rt_dst;        // key
  sockaddr_in rt_netmask;    // mask (host routes keep an all-ones mask)
  int rt_plen;               // prefix length
  rtentry *rt_hashnext;      // chain in the prefix-length bucket
  sockaddr *rt_gateway;      // points into rt_gwstore
  union {
    sockaddr_in sin;
    sockaddr_dl sdl;
    sockaddr_storage ss;
  } rt_gwstore;
  int rt_flags;
  int rt_refcnt;
  ifnet *rt_ifp;
  ifaddr *rt_ifa;
  rt_metrics_lite rt_rmx;
  u_int rt_fibnum;
  mtx rt_mtx;
  radix_node_head *rt_head;
};

inline sockaddr *rt_key(rtentry *rt) { return reinterpret_cast<sockaddr *>(&rt->rt_dst); }
inline sockaddr *rt_mask(rtentry *rt) {
  return (rt->rt_flags & 0x4 /* RTF_HOST */) ? nullptr : reinterpret_cast<sockaddr *>(&rt->rt_netmask);
}

struct route {
  rtentry *ro_rt;
  struct llentry *ro_lle;
  sockaddr ro_dst;
};

constexpr int RTF_UP = 0x1;
constexpr int RTF_GATEWAY = 0x2;
constexpr int RTF_HOST = 0x4;
constexpr int RTF_REJECT = 0x8;
constexpr int RTF_DYNAMIC = 0x10;
constexpr int RTF_MODIFIED = 0x20;
constexpr int RTF_DONE = 0x40;
constexpr int RTF_XRESOLVE = 0x200;
constexpr int RTF_LLINFO = 0x400;
constexpr int RTF_LLDATA = 0x400;
constexpr int RTF_STATIC = 0x800;
constexpr int RTF_BLACKHOLE = 0x1000;
constexpr int RTF_PROTO2 = 0x4000;
constexpr int RTF_PROTO1 = 0x8000;
constexpr int RTF_PROTO3 = 0x40000;
constexpr int RTF_PINNED = 0x100000;
constexpr int RTF_LOCAL = 0x200000;
constexpr int RTF_BROADCAST = 0x400000;
constexpr int RTF_MULTICAST = 0x800000;
constexpr int RTF_RNH_LOCKED = 0x40000000;
constexpr int RTF_FMASK = RTF_PROTO1 | RTF_PROTO2 | RTF_PROTO3 | RTF_BLACKHOLE | RTF_REJECT | RTF_STATIC;

constexpr int RTM_ADD = 0x1;
constexpr int RTM_DELETE = 0x2;
constexpr int RTM_CHANGE = 0x3;
constexpr int RTM_GET = 0x4;
constexpr int RTM_LOSING = 0x5;
constexpr int RTM_REDIRECT = 0x6;
constexpr int RTM_MISS = 0x7;
constexpr int RTM_RESOLVE = 0xb;
constexpr int RTM_NEWADDR = 0xc;
constexpr int RTM_DELADDR = 0xd;
constexpr int RTM_IFINFO = 0xe;

constexpr int RTAX_DST = 0;
constexpr int RTAX_GATEWAY = 1;
constexpr int RTAX_NETMASK = 2;
constexpr int RTAX_GENMASK = 3;
constexpr int RTAX_IFP = 4;
constexpr int RTAX_IFA = 5;
constexpr int RTAX_AUTHOR = 6;
constexpr int RTAX_BRD = 7;
constexpr int RTAX_MAX = 8;

struct rt_addrinfo {
  int rti_addrs;
  sockaddr *rti_info[RTAX_MAX];
  int rti_flags;
  ifaddr *rti_ifa;
  ifnet *rti_ifp;
};

typedef int walktree_f_t(rtentry *rt, void *arg);

struct radix_node_head {
  rtentry *(*rnh_matchaddr)(radix_node_head *head, const sockaddr *dst);
  rtentry *(*rnh_lookup)(radix_node_head *head, const sockaddr *dst, const sockaddr *mask);
  int (*rnh_walktree)(radix_node_head *head, walktree_f_t *f, void *arg);
  rwlock rnh_lock;
  // The table: per prefix length a hash of masked destinations.
  rtentry **rnh_buckets[33];
  u_int rnh_nbuckets[33];
  u_int rnh_count[33];
  uint64_t rnh_lengths;   // bit n set when a route of prefix length n exists
  u_int rnh_total;
};

#define RADIX_NODE_HEAD_LOCK(rnh) ::bsd::rw_wlock(&(rnh)->rnh_lock)
#define RADIX_NODE_HEAD_UNLOCK(rnh) ::bsd::rw_wunlock(&(rnh)->rnh_lock)
#define RADIX_NODE_HEAD_RLOCK(rnh) ::bsd::rw_rlock(&(rnh)->rnh_lock)
#define RADIX_NODE_HEAD_RUNLOCK(rnh) ::bsd::rw_runlock(&(rnh)->rnh_lock)
#define RADIX_NODE_HEAD_LOCK_ASSERT(rnh) ((void)0)

#define RT_LOCK_INIT(_rt) ::bsd::mtx_init(&(_rt)->rt_mtx, "rtentry", nullptr, ::bsd::MTX_DEF | ::bsd::MTX_DUPOK)
#define RT_LOCK(_rt) mtx_lock(&(_rt)->rt_mtx)
#define RT_UNLOCK(_rt) mtx_unlock(&(_rt)->rt_mtx)
#define RT_LOCK_DESTROY(_rt) ::bsd::mtx_destroy(&(_rt)->rt_mtx)
#define RT_LOCK_ASSERT(_rt) ((void)0)
#define RT_ADDREF(_rt) do { (_rt)->rt_refcnt++; } while (0)
#define RT_REMREF(_rt) do { (_rt)->rt_refcnt--; } while (0)
// Drops a reference; the entry is locked (the lock goes with it).
#define RTFREE_LOCKED(_rt) do { \
    if ((_rt)->rt_refcnt <= 1) ::bsd::rtfree(_rt); \
    else { RT_REMREF(_rt); RT_UNLOCK(_rt); } \
    (_rt) = nullptr; } while (0)
#define RTFREE(_rt) do { RT_LOCK(_rt); RTFREE_LOCKED(_rt); } while (0)
// Releases a route's entry and its cached link-layer entry.
void ro_release(route *ro);
#define RO_RTFREE(_ro) ::bsd::ro_release(_ro)

extern u_int rt_numfibs;          // boot tunable net.fibs, brought back to the one table
extern int rt_add_addr_allfibs;   // boot tunable net.add_addr_allfibs
extern int rttrash;
// Moves on with every route added or deleted: a source address or route
// cached by a sender under an older value may no longer be the lookup's.
extern u_int rt_generation;
inline u_int rt_generation_now() { return __atomic_load_n(&rt_generation, __ATOMIC_ACQUIRE); }
struct rtstat {
  short rts_badredirect;
  short rts_dynamic;
  short rts_newgateway;
  short rts_unreach;
  short rts_wildcard;
};
extern rtstat V_rtstat;

radix_node_head *rt_tables_get_rnh(int fib, int af);
// Start-up hooks: route_init settles the tunables, vnet_route_init makes
// the table; rts_init registers the routing socket's dispatch (rtsock.cpp).
void route_init(const void *unused);
void vnet_route_init(const void *unused);
void rts_init(const void *unused);
struct domain;
extern domain routedomain;

void rtalloc(route *ro);
void rtalloc_ign(route *ro, u_long ignflags);
void rtalloc_ign_fib(route *ro, u_long ignflags, u_int fibnum);
void in_rtalloc_ign(route *ro, u_long ignflags, u_int fibnum);
rtentry *rtalloc1(sockaddr *dst, int report, u_long ignflags);
rtentry *rtalloc1_fib(sockaddr *dst, int report, u_long ignflags, u_int fibnum);
rtentry *in_rtalloc1(sockaddr *dst, int report, u_long ignflags, u_int fibnum);
// Releases the last reference of a locked entry (frees it once it is off
// the table), or drops one.
void rtfree(rtentry *rt);
int rtrequest(int req, sockaddr *dst, sockaddr *gateway, sockaddr *netmask, int flags, rtentry **ret_nrt);
int rtrequest_fib(int req, sockaddr *dst, sockaddr *gateway, sockaddr *netmask, int flags, rtentry **ret_nrt,
                  u_int fibnum);
int rtrequest1_fib(int req, rt_addrinfo *info, rtentry **ret_nrt, u_int fibnum);
int rtinit(ifaddr *ifa, int cmd, int flags);
int rt_setgate(rtentry *rt, sockaddr *dst, sockaddr *gate);
// Routing-socket messages: nothing listens in the process.
void rt_missmsg(int type, rt_addrinfo *info, int flags, int error);
void rt_newaddrmsg(int cmd, ifaddr *ifa, int error, rtentry *rt);
void rt_ifmsg(ifnet *ifp);
void rt_ifannouncemsg(ifnet *ifp, int what);
void rt_newmaddrmsg(int cmd, ifmultiaddr *ifma);
void rt_maskedcopy(const sockaddr *src, sockaddr *dst, const sockaddr *netmask);
// Removes every route through ifp (the interface leaves).
void rt_flushifroutes(ifnet *ifp);

}  // namespace bsd
