// The IPv4 routing table and the BSD route API over it.
//
// The table is a longest-prefix match: per prefix length (0 to 32) a hash
// of masked destinations, and a bit mask of the lengths in use, so a
// lookup tries only the lengths that have routes, longest first. Entries
// are reference counted: the table itself holds none, an entry taken off
// the table (RTF_UP cleared) is freed by its last holder.
//
// Callers: in_control (interface routes), the interface driver (host
// routes, purges), ip_output and stream_ip_output (lookups), the
// in-process netstat (rnh_walktree). Below: the interface layer's address
// lookups.

#include <cstring>

#include "bsd/net/if_dl.h"
#include "bsd/net/if_llatbl.h"
#include "bsd/net/route.h"
#include "bsd/sys/malloc.h"
#include "bsd/sys/sysctl.h"
#include "bsd/sys/systm.h"
#include "bsd/vm/uma.h"

namespace bsd {

// Keeps the one IPv4 route table, rt_inet_head, which vnet_route_init must build before a route
// can be added or found. Changes go through rtrequest1_fib under the table's write lock: rtinit,
// rtrequest_fib and the interface flush all end there. Lookups go through rtalloc1_fib under the
// read lock and yield a locked, referenced entry, which the functions working on a struct route
// unlock and keep as a cached pointer. Where both locks are held, the table's is taken before the
// entry's.
MALLOC_DEFINE(M_RTABLE, "routetbl", "routing tables");

// One table: the boot tunable net.fibs is read and brought back to it.
constexpr u_int RT_MAXFIBS = 1;
u_int rt_numfibs = RT_MAXFIBS;
// Interface routes go into every table (there is only one).
int rt_add_addr_allfibs = 1;
// Counts entries that are off the table but not yet freed: RTM_DELETE adds one and rtfree takes it
// back when the last reference goes.
int rttrash;
u_int rt_generation;
struct rtstat V_rtstat;
static radix_node_head *rt_inet_head;
static uma_zone_t rtzone;

// ---- the table --------------------------------------------------------------------------------

static inline uint32_t plen_mask(int plen) { return plen == 0 ? 0 : 0xffffffffu << (32 - plen); }

// Gives the address in host byte order, so that plen_mask can cut it with plain shifts. A key must
// go back through htonl before it is stored in a sockaddr.
static inline uint32_t key_of(const sockaddr *sa) { return ntohl(satocsin(sa)->sin_addr.s_addr); }

// The mask in the return works because bucket counts are powers of two: rnh_grow starts at 16 and
// doubles. A /24 key ends in eight zero bits and so does its product, which is why the low eight
// bits are shifted away. The length must already have buckets.
static inline u_int bucket_of(radix_node_head *rnh, int plen, uint32_t key) {
  uint32_t h = key * 2654435761u;
  return (h >> 8) & (rnh->rnh_nbuckets[plen] - 1);
}

// Contiguous masks only; -1 for any other.
static int mask_to_plen(const sockaddr *mask) {
  if (!mask) return 32;
  uint32_t m = mask->sa_len >= offsetof(sockaddr_in, sin_addr) + 4 ? key_of(mask) : 0;
  if (mask->sa_len < offsetof(sockaddr_in, sin_addr) + 4) {
    // A short mask keeps only its leading bytes (the rest are zero).
    const auto *b = reinterpret_cast<const uint8_t *>(mask);
    uint32_t v = 0;
    // Bytes at or beyond sa_len are never read and count as zero. With the address at offset 4, a
    // mask of sa_len 7 holding 255.255.255 becomes 0xffffff00, so /24; one of sa_len 0 becomes 0,
    // the default route's mask.
    for (int i = 0; i < 4; i++) {
      size_t off = offsetof(sockaddr_in, sin_addr) + static_cast<size_t>(i);
      v = (v << 8) | (off < mask->sa_len ? b[off] : 0);
    }
    m = v;
  }
  int plen = __builtin_popcount(m);
  return plen_mask(plen) == m ? plen : -1;
}

static void rnh_grow(radix_node_head *rnh, int plen) {
  u_int n = rnh->rnh_nbuckets[plen] ? rnh->rnh_nbuckets[plen] * 2 : 16;
  auto *nb = static_cast<rtentry **>(kern_malloc(sizeof(rtentry *) * n, M_RTABLE, M_WAITOK | M_ZERO));
  // The old array and its size are saved before the head is switched over, because bucket_of takes
  // the bucket count from the head and must see the new one while the entries are moved.
  rtentry **ob = rnh->rnh_buckets[plen];
  u_int on = rnh->rnh_nbuckets[plen];
  rnh->rnh_buckets[plen] = nb;
  rnh->rnh_nbuckets[plen] = n;
  for (u_int i = 0; i < on; i++) {
    rtentry *rt = ob[i];
    while (rt) {
      // Read before the entry is linked into its new chain, which overwrites rt_hashnext.
      rtentry *next = rt->rt_hashnext;
      u_int b = bucket_of(rnh, plen, key_of(rt_key(rt)));
      rt->rt_hashnext = nb[b];
      nb[b] = rt;
      rt = next;
    }
  }
  if (ob) kern_free(ob, M_RTABLE);
}

static rtentry *rnh_find(radix_node_head *rnh, int plen, uint32_t key) {
  // A length that never had a route has no bucket array, and bucket_of would mask with 0 - 1; the
  // count check keeps both from being used.
  if (!rnh->rnh_count[plen]) return nullptr;
  for (rtentry *rt = rnh->rnh_buckets[plen][bucket_of(rnh, plen, key)]; rt; rt = rt->rt_hashnext)
    if (key_of(rt_key(rt)) == key) return rt;
  return nullptr;
}

static rtentry *inet_matchaddr(radix_node_head *rnh, const sockaddr *dst) {
  uint32_t addr = key_of(dst);
  uint64_t lengths = rnh->rnh_lengths;
  while (lengths) {
    int plen = 63 - __builtin_clzll(lengths);
    lengths &= ~(uint64_t{1} << plen);
    rtentry *rt = rnh_find(rnh, plen, addr & plen_mask(plen));
    if (rt) return rt;
  }
  return nullptr;
}

// Exact match on prefix and length, with no fallback to a shorter prefix. A mask that is not
// contiguous finds nothing.
static rtentry *inet_lookup(radix_node_head *rnh, const sockaddr *dst, const sockaddr *mask) {
  int plen = mask_to_plen(mask);
  if (plen < 0) return nullptr;
  return rnh_find(rnh, plen, key_of(dst) & plen_mask(plen));
}

// The callback may delete the entry it is given (the walk holds the
// table's write lock for that, RTF_RNH_LOCKED).
static int inet_walktree(radix_node_head *rnh, walktree_f_t *f, void *arg) {
  for (int plen = 32; plen >= 0; plen--) {
    if (!rnh->rnh_count[plen]) continue;
    for (u_int b = 0; b < rnh->rnh_nbuckets[plen]; b++) {
      rtentry *rt = rnh->rnh_buckets[plen][b];
      while (rt) {
        // Fetched before the callback, which may free rt. Only the entry passed in may be deleted:
        // removing its successor would leave next pointing at freed memory, and adding routes
        // could rehash the chains under the walk.
        rtentry *next = rt->rt_hashnext;
        int error = f(rt, arg);
        if (error) return error;
        rt = next;
      }
    }
  }
  return 0;
}

static void rnh_insert(radix_node_head *rnh, rtentry *rt) {
  int plen = rt->rt_plen;
  // Allows two entries per bucket on average. The first insert sees 1 > 0 and allocates 16
  // buckets; the 33rd sees 33 > 32 and doubles them to 32. Growing has to come before bucket_of,
  // since it changes the bucket an entry belongs in.
  if (rnh->rnh_count[plen] + 1 > rnh->rnh_nbuckets[plen] * 2) rnh_grow(rnh, plen);
  u_int b = bucket_of(rnh, plen, key_of(rt_key(rt)));
  rt->rt_hashnext = rnh->rnh_buckets[plen][b];
  rnh->rnh_buckets[plen][b] = rt;
  rnh->rnh_count[plen]++;
  rnh->rnh_lengths |= uint64_t{1} << plen;
  rnh->rnh_total++;
}

static void rnh_remove(radix_node_head *rnh, rtentry *rt) {
  int plen = rt->rt_plen;
  // pp points at the link that leads to the entry, so the first entry of a chain is unlinked the
  // same way as a later one. The key and rt_plen must be unchanged since the insert, or the wrong
  // chain is searched and the panic below is reached.
  rtentry **pp = &rnh->rnh_buckets[plen][bucket_of(rnh, plen, key_of(rt_key(rt)))];
  for (; *pp; pp = &(*pp)->rt_hashnext) {
    if (*pp == rt) {
      *pp = rt->rt_hashnext;
      rt->rt_hashnext = nullptr;
      // The length's bit goes with its last route, so inet_matchaddr stops trying that length. The
      // bucket array stays for later inserts.
      if (--rnh->rnh_count[plen] == 0) rnh->rnh_lengths &= ~(uint64_t{1} << plen);
      rnh->rnh_total--;
      return;
    }
  }
  panic("rnh_remove: entry not in the table");
}

radix_node_head *rt_tables_get_rnh(int fib, int af) {
  // Null for another table number or address family, and also until vnet_route_init has run, so
  // callers must check the result.
  if (fib != 0 || af != AF_INET) return nullptr;
  return rt_inet_head;
}

void route_init(const void *) {
  // Both limits are 1 here, so a tunable of 0 and one of 5 both end up as 1.
  if (rt_numfibs > RT_MAXFIBS) rt_numfibs = RT_MAXFIBS;
  if (rt_numfibs == 0) rt_numfibs = 1;
}

void vnet_route_init(const void *) {
  rtzone = uma_zcreate("rtentry", sizeof(rtentry), nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
  // The zeroed head is a valid empty table: no length bit is set, and the bucket arrays are
  // allocated on the first insert of each length. The pointer is published last, once the
  // operations and the lock are in place.
  auto *rnh = static_cast<radix_node_head *>(kern_malloc(sizeof(radix_node_head), M_RTABLE, M_WAITOK | M_ZERO));
  rnh->rnh_matchaddr = inet_matchaddr;
  rnh->rnh_lookup = inet_lookup;
  rnh->rnh_walktree = inet_walktree;
  rw_init_flags(&rnh->rnh_lock, "radix node head", 0);
  rt_inet_head = rnh;
}

// ---- entries -------------------------------------------------------------------------------------

void rtfree(rtentry *rt) {
  // Must be entered with rt locked and with the caller owning a reference; the lock is gone on
  // return. An entry still on the table survives a count of zero, because the table can hand it
  // out again.
  RT_REMREF(rt);
  if (rt->rt_refcnt > 0 || (rt->rt_flags & RTF_UP)) {
    RT_UNLOCK(rt);
    return;
  }
  if (rt->rt_refcnt < 0) panic("rtfree: rt_refcnt %d", rt->rt_refcnt);
  // Off the table and unreferenced: it goes.
  rttrash--;
  // Gives back the address reference that RTM_ADD stored in the entry.
  if (rt->rt_ifa) ifa_free(rt->rt_ifa);
  RT_UNLOCK(rt);
  RT_LOCK_DESTROY(rt);
  uma_zfree(rtzone, rt);
}

int rt_setgate(rtentry *rt, sockaddr *dst, sockaddr *gate) {
  (void)dst;
  // The gateway is copied into the entry, so the caller's sockaddr may live on the stack, as
  // rtinit's does. One that is missing or larger than the store is refused before the entry is
  // touched.
  if (!gate || gate->sa_len > sizeof(rt->rt_gwstore)) return ENOBUFS;
  std::memset(&rt->rt_gwstore, 0, sizeof(rt->rt_gwstore));
  std::memcpy(&rt->rt_gwstore, gate, gate->sa_len);
  rt->rt_gateway = reinterpret_cast<sockaddr *>(&rt->rt_gwstore);
  return 0;
}

void rt_maskedcopy(const sockaddr *src, sockaddr *dst, const sockaddr *netmask) {
  const auto *cp1 = reinterpret_cast<const u_char *>(src);
  auto *cp2 = reinterpret_cast<u_char *>(dst);
  const u_char *cp3 = reinterpret_cast<const u_char *>(netmask);
  u_char *cplim = cp2 + *cp3;
  u_char *cplim2 = cp2 + *cp1;
  *cp2++ = *cp1++;
  *cp2++ = *cp1++;
  // Length and family are copied unmasked, so the mask's own two header bytes are skipped.
  cp3 += 2;
  if (cplim > cplim2) cplim = cplim2;
  while (cp2 < cplim) *cp2++ = *cp1++ & *cp3++;
  if (cp2 < cplim2) std::memset(cp2, 0, static_cast<size_t>(cplim2 - cp2));
}

rtentry *rtalloc1_fib(sockaddr *dst, int report, u_long ignflags, u_int fibnum) {
  radix_node_head *rnh = rt_tables_get_rnh(static_cast<int>(fibnum), dst->sa_family);
  // The caller already holds the table lock, as a walk callback does, and it must not be taken
  // again. No other bit of ignflags is looked at.
  bool locked = ignflags & RTF_RNH_LOCKED;
  if (!rnh) {
    V_rtstat.rts_unreach++;
    return nullptr;
  }
  if (!locked) RADIX_NODE_HEAD_RLOCK(rnh);
  rtentry *rt = rnh->rnh_matchaddr(rnh, dst);
  if (rt) {
    // The reference is taken while the table lock is still held. A delete needs the write lock, so
    // the entry cannot be removed and freed between being found and being referenced.
    RT_LOCK(rt);
    RT_ADDREF(rt);
  }
  if (!locked) RADIX_NODE_HEAD_RUNLOCK(rnh);
  if (!rt) {
    V_rtstat.rts_unreach++;
    if (report) {
      rt_addrinfo info{};
      info.rti_info[RTAX_DST] = dst;
      rt_missmsg(RTM_MISS, &info, 0, 0);
    }
  }
  return rt;
}

rtentry *rtalloc1(sockaddr *dst, int report, u_long ignflags) { return rtalloc1_fib(dst, report, ignflags, 0); }
rtentry *in_rtalloc1(sockaddr *dst, int report, u_long ignflags, u_int fibnum) {
  return rtalloc1_fib(dst, report, ignflags, fibnum);
}

void rtalloc_ign_fib(route *ro, u_long ignore, u_int fibnum) {
  if (ro->ro_rt) {
    // A cached route is kept while it is on the table and has an interface, even if a longer
    // prefix has been added since. A deleted one has lost RTF_UP, so its reference is dropped and
    // the lookup is made again.
    if (ro->ro_rt->rt_ifp && (ro->ro_rt->rt_flags & RTF_UP)) return;
    RTFREE(ro->ro_rt);
  }
  ro->ro_rt = rtalloc1_fib(&ro->ro_dst, 1, ignore, fibnum);
  // Only the lock is released; the reference stays with ro until ro_release or the next refresh.
  if (ro->ro_rt) RT_UNLOCK(ro->ro_rt);
}

void rtalloc_ign(route *ro, u_long ignore) { rtalloc_ign_fib(ro, ignore, 0); }
void rtalloc(route *ro) { rtalloc_ign_fib(ro, 0, 0); }
void in_rtalloc_ign(route *ro, u_long ignflags, u_int fibnum) { rtalloc_ign_fib(ro, ignflags, fibnum); }

void ro_release(route *ro) {
  if (ro->ro_rt) {
    RT_LOCK(ro->ro_rt);
    RTFREE_LOCKED(ro->ro_rt);
  }
  if (ro->ro_lle) {
    LLE_FREE(ro->ro_lle);
    ro->ro_lle = nullptr;
  }
}

// ---- requests ------------------------------------------------------------------------------------

int rtrequest1_fib(int req, rt_addrinfo *info, rtentry **ret_nrt, u_int fibnum) {
  int error = 0;
  sockaddr *dst = info->rti_info[RTAX_DST];
  sockaddr *gateway = info->rti_info[RTAX_GATEWAY];
  sockaddr *netmask = info->rti_info[RTAX_NETMASK];
  int flags = info->rti_flags;
  // key_of reads four address bytes, so a shorter destination is turned away before anything else
  // looks at it.
  if (!dst || dst->sa_family != AF_INET || dst->sa_len < offsetof(sockaddr_in, sin_addr) + 4) return EAFNOSUPPORT;
  radix_node_head *rnh = rt_tables_get_rnh(static_cast<int>(fibnum), dst->sa_family);
  if (!rnh) return EAFNOSUPPORT;
  bool needlock = !(flags & RTF_RNH_LOCKED);
  // The bit describes this call and not the route, so it must not reach the rt_flags stored below.
  flags &= ~RTF_RNH_LOCKED;
  if (needlock) RADIX_NODE_HEAD_LOCK(rnh);
  // A host request ignores any mask given, and the missing mask then yields length 32.
  if (flags & RTF_HOST) netmask = nullptr;
  int plen = mask_to_plen(netmask);
  if (plen < 0) {
    error = EINVAL;  // only contiguous masks
    goto bad;
  }
  switch (req) {
    case RTM_DELETE: {
      rtentry *rt = rnh_find(rnh, plen, key_of(dst) & plen_mask(plen));
      if (!rt) {
        error = ESRCH;
        goto bad;
      }
      // A gateway given must be the route's.
      if (gateway && rt->rt_gateway && gateway->sa_family == rt->rt_gateway->sa_family &&
          gateway->sa_family == AF_INET && satosin(gateway)->sin_addr.s_addr != satosin(rt->rt_gateway)->sin_addr.s_addr) {
        error = ESRCH;
        goto bad;
      }
      rnh_remove(rnh, rt);
      RT_LOCK(rt);
      // The table held no reference, so this one keeps the entry alive through the callback. It
      // then passes to the caller in ret_nrt, or is dropped at once, which frees the entry if
      // nobody else holds it.
      RT_ADDREF(rt);
      rt->rt_flags &= ~RTF_UP;
      // Runs with the entry locked and already off the table; on RTM_ADD the same hook is called
      // with the entry unlocked.
      if (rt->rt_ifa && rt->rt_ifa->ifa_rtrequest) rt->rt_ifa->ifa_rtrequest(RTM_DELETE, rt, info);
      rttrash++;
      if (ret_nrt) {
        *ret_nrt = rt;
        RT_UNLOCK(rt);
      } else {
        RTFREE_LOCKED(rt);
      }
      break;
    }
    case RTM_RESOLVE:
      error = EINVAL;
      goto bad;
    case RTM_ADD: {
      if ((flags & RTF_GATEWAY) && !gateway) {
        error = EINVAL;
        goto bad;
      }
      if (!gateway) {
        error = EINVAL;
        goto bad;
      }
      ifaddr *ifa = info->rti_ifa;
      if (ifa) {
        // From here on one reference to ifa is owned. Each failure below gives it back, and
        // success moves it into rt_ifa.
        ifa_ref(ifa);
      } else if (info->rti_ifp) {
        // The caller named the interface (a route the host reports): its
        // address for the gateway, else its first IPv4 address.
        ifa = ifaof_ifpforaddr(gateway, info->rti_ifp);
        if (!ifa) {
          error = ENETUNREACH;
          goto bad;
        }
      } else {
        // The flag passes on that the table lock is held, so that a route lookup made on the way
        // does not take it a second time.
        ifa = ifa_ifwithroute_fib(flags | RTF_RNH_LOCKED, dst, gateway, fibnum);
        if (!ifa) {
          error = ENETUNREACH;
          goto bad;
        }
      }
      if (rnh_find(rnh, plen, key_of(dst) & plen_mask(plen))) {
        ifa_free(ifa);
        error = EEXIST;
        goto bad;
      }
      auto *rt = static_cast<rtentry *>(uma_zalloc(rtzone, M_NOWAIT | M_ZERO));
      if (!rt) {
        ifa_free(ifa);
        error = ENOBUFS;
        goto bad;
      }
      rt->rt_flags = RTF_UP | flags;
      rt->rt_fibnum = fibnum;
      RT_LOCK_INIT(rt);
      if ((error = rt_setgate(rt, dst, gateway)) != 0) {
        RT_LOCK_DESTROY(rt);
        ifa_free(ifa);
        uma_zfree(rtzone, rt);
        goto bad;
      }
      // Stored already masked, because rnh_find compares it with a masked key. Key and rt_plen
      // must both be set before rnh_insert, which picks the bucket from them.
      rt->rt_dst = make_sin(htonl(key_of(dst) & plen_mask(plen)));
      rt->rt_netmask = make_sin(htonl(plen_mask(plen)));
      rt->rt_plen = plen;
      // A /32 given by mask becomes a host route too, so rt_mask returns null for it and a later
      // delete still arrives at length 32.
      if (plen == 32) rt->rt_flags |= RTF_HOST;
      rt->rt_ifa = ifa;
      rt->rt_ifp = info->rti_ifp ? info->rti_ifp : ifa->ifa_ifp;
      rt->rt_head = rnh;
      rnh_insert(rnh, rt);
      if (ifa->ifa_rtrequest) ifa->ifa_rtrequest(req, rt, info);
      if (ret_nrt) {
        RT_LOCK(rt);
        RT_ADDREF(rt);
        *ret_nrt = rt;
        RT_UNLOCK(rt);
      }
      break;
    }
    case RTM_GET: {
      // With a mask or RTF_HOST the exact route is wanted; without either, the best match for the
      // address.
      rtentry *rt = netmask || (flags & RTF_HOST) ? rnh_find(rnh, plen, key_of(dst) & plen_mask(plen))
                                                   : rnh->rnh_matchaddr(rnh, dst);
      if (!rt) {
        error = ESRCH;
        goto bad;
      }
      if (ret_nrt) {
        RT_LOCK(rt);
        RT_ADDREF(rt);
        *ret_nrt = rt;
        RT_UNLOCK(rt);
      }
      break;
    }
    default:
      error = EOPNOTSUPP;
  }
bad:
  // The label is reached on success as well, and only a completed change counts. The release order
  // pairs with the acquire load in rt_generation_now.
  if (!error && (req == RTM_ADD || req == RTM_DELETE)) __atomic_add_fetch(&rt_generation, 1, __ATOMIC_RELEASE);
  if (needlock) RADIX_NODE_HEAD_UNLOCK(rnh);
  return error;
}

int rtrequest_fib(int req, sockaddr *dst, sockaddr *gateway, sockaddr *netmask, int flags, rtentry **ret_nrt,
                  u_int fibnum) {
  // rti_ifa and rti_ifp stay null, so an add made this way finds its interface address from the
  // destination and gateway.
  rt_addrinfo info{};
  info.rti_flags = flags;
  info.rti_info[RTAX_DST] = dst;
  info.rti_info[RTAX_GATEWAY] = gateway;
  info.rti_info[RTAX_NETMASK] = netmask;
  return rtrequest1_fib(req, &info, ret_nrt, fibnum);
}

int rtrequest(int req, sockaddr *dst, sockaddr *gateway, sockaddr *netmask, int flags, rtentry **ret_nrt) {
  return rtrequest_fib(req, dst, gateway, netmask, flags, ret_nrt, 0);
}

// The route of an interface address: its prefix (or, RTF_HOST, its peer)
// through the interface, with the interface's link-level address as the
// gateway ("link#n").
int rtinit(ifaddr *ifa, int cmd, int flags) {
  sockaddr *dst = (flags & RTF_HOST) ? ifa->ifa_dstaddr : ifa->ifa_addr;
  sockaddr *netmask = (flags & RTF_HOST) ? nullptr : ifa->ifa_netmask;
  if (!dst) return EINVAL;
  sockaddr_dl null_sdl{};
  null_sdl.sdl_len = sizeof(null_sdl);
  null_sdl.sdl_family = AF_LINK;
  null_sdl.sdl_type = ifa->ifa_ifp->if_type;
  null_sdl.sdl_index = ifa->ifa_ifp->if_index;
  rt_addrinfo info{};
  info.rti_ifa = ifa;
  // The address's flags become route flags, except IFA_RTSELF, which is masked out.
  info.rti_flags = flags | (ifa->ifa_flags & ~IFA_RTSELF);
  info.rti_info[RTAX_DST] = dst;
  info.rti_info[RTAX_GATEWAY] = reinterpret_cast<sockaddr *>(&null_sdl);
  info.rti_info[RTAX_NETMASK] = netmask;
  if (cmd == RTM_DELETE) {
    // Only the route this address installed goes.
    radix_node_head *rnh = rt_tables_get_rnh(0, dst->sa_family);
    if (!rnh) return EAFNOSUPPORT;
    RADIX_NODE_HEAD_RLOCK(rnh);
    rtentry *rt = rnh->rnh_lookup(rnh, dst, netmask);
    // Two addresses may share a prefix, but only one of them installed the route. Deleting for the
    // other gives EADDRINUSE and leaves the route in place.
    bool mine = rt && rt->rt_ifa == ifa;
    RADIX_NODE_HEAD_RUNLOCK(rnh);
    if (!mine) return rt ? EADDRINUSE : ESRCH;
  }
  rtentry *rt = nullptr;
  int error = rtrequest1_fib(cmd, &info, &rt, 0);
  // The entry comes back unlocked with a reference. After a delete that may be the last one, and
  // RTFREE then frees the entry.
  if (error == 0 && rt) {
    rt_newaddrmsg(cmd, ifa, error, rt);
    RTFREE(rt);
  }
  return error;
}

static int flush_walker(rtentry *rt, void *arg) {
  auto *ifp = static_cast<ifnet *>(arg);
  if (rt->rt_ifp == ifp) {
    // The route's own key, gateway and mask are passed, so the request finds this very entry. With
    // no ret_nrt the delete drops its own reference, and rt may be gone afterwards.
    rtrequest_fib(RTM_DELETE, rt_key(rt), rt->rt_gateway, rt_mask(rt), rt->rt_flags | RTF_RNH_LOCKED, nullptr,
                  rt->rt_fibnum);
  }
  return 0;
}

void rt_flushifroutes(ifnet *ifp) {
  radix_node_head *rnh = rt_tables_get_rnh(0, AF_INET);
  if (!rnh) return;
  // Held for writing across the whole walk, since flush_walker deletes with RTF_RNH_LOCKED and
  // takes no lock itself.
  RADIX_NODE_HEAD_LOCK(rnh);
  rnh->rnh_walktree(rnh, flush_walker, ifp);
  RADIX_NODE_HEAD_UNLOCK(rnh);
}

// ---- routing-socket messages: no listener in the process --------------------------------------------

void rt_missmsg(int, rt_addrinfo *, int, int) {}
// rtinit calls this after each successful change without testing for a listener, so the empty body
// has to stay callable.
void rt_newaddrmsg(int, ifaddr *, int, rtentry *) {}
void rt_ifmsg(ifnet *) {}
void rt_ifannouncemsg(ifnet *, int) {}
void rt_newmaddrmsg(int, ifmultiaddr *) {}

SYSCTL_NODE(_net, PF_ROUTE, route, CTLFLAG_RD, nullptr, "Routing table");
SYSCTL_STRUCT(_net_route, OID_AUTO, rtstat, CTLFLAG_RD, &V_rtstat, rtstat, "routing statistics");
// Shows the value after route_init has limited it, not the one set at boot.
SYSCTL_UINT(_net, OID_AUTO, fibs, CTLFLAG_RD, &rt_numfibs, 0, "Number of available FIBs");
SYSCTL_INT(_net, OID_AUTO, add_addr_allfibs, CTLFLAG_RW, &rt_add_addr_allfibs, 0, "");
SYSCTL_SET(route_sysctls, &sysctl___net_route, &sysctl___net_route_rtstat, &sysctl___net_fibs,
           &sysctl___net_add_addr_allfibs);

}  // namespace bsd
