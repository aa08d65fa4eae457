// IPv4 interface addresses: the address requests of in_control, the
// interface routes they install (the prefix through the interface, the
// address itself through lo0), the address list and hash, address tests
// (local, broadcast), the per-interface IPv4 data, and the IPv4
// link-layer table (ARP entries).
//
// Callers: socket ioctls (through pru_control), the interface driver
// (SIOCSIFADDR, SIOCAIFADDR, SIOCDIFADDR), the protocols. Below: the
// routing table, the interface layer, IGMP (all-hosts membership).

#include <cstdio>
#include <cstring>

#include "bsd/net/if_llatbl.h"
#include "bsd/net/route.h"
#include "bsd/netinet/if_ether.h"
#include "bsd/netinet/igmp_var.h"
#include "bsd/netinet/in_pcb.h"
#include "bsd/netinet/in_var.h"
#include "bsd/netinet/ip_var.h"
#include "bsd/netinet/udp_var.h"
#include "bsd/sys/kernel.h"
#include "bsd/sys/malloc.h"
#include "bsd/sys/mbuf.h"
#include "bsd/sys/socketvar.h"
#include "bsd/sys/sockio.h"
#include "bsd/sys/systm.h"

namespace bsd {

MALLOC_DECLARE(M_IFADDR);
MALLOC_DEFINE(M_INADDR, "in_ifaddr", "IPv4 interface data");
MALLOC_DECLARE(M_LLTABLE);

// Holds an address from the moment in_control creates it, before it has a value. The hash below
// takes it only once in_ifinit has given it an AF_INET address, so a zero sin_family means "on the
// list, not in the hash".
in_ifaddrhead V_in_ifaddrhead = TAILQ_HEAD_INITIALIZER(V_in_ifaddrhead);
in_ifaddrhashhead *V_in_ifaddrhashtbl;
u_long V_in_ifaddrhmask;
// Guards both the list and the hash. Code that needs an address after unlocking takes a reference
// with ifa_ref while the lock is still held.
rwlock in_ifaddr_lock;
// Nonzero makes in_ifinit route each non-loopback address to itself through lo0.
int V_useloopback = 1;

uint32_t INADDR_HASHVAL(in_addr_t x) {
  // FNV-1, 32 bits, over the address's four bytes.
  uint32_t hval = 0x811c9dc5;
  // The address is in network byte order, so p[0] is the first octet and the hash is the same on
  // either endianness.
  const auto *p = reinterpret_cast<const uint8_t *>(&x);
  for (int i = 0; i < 4; i++) {
    hval *= 0x01000193;
    hval ^= p[i];
  }
  return hval;
}

// Has to run before the first lookup: until then the table pointer is null and the lock is not set
// up. hashinit also stores the mask that goes with the table size.
void in_ifaddr_init(const void *) {
  rw_init(&in_ifaddr_lock, "in_ifaddr_lock");
  V_in_ifaddrhashtbl = static_cast<in_ifaddrhashhead *>(hashinit(INADDR_NHASH, M_INADDR, &V_in_ifaddrhmask));
}

char *inet_ntoa_r(in_addr ina, char *buf) {
  auto *ucp = reinterpret_cast<const uint8_t *>(&ina);
  snprintf(buf, INET_ADDRSTRLEN, "%u.%u.%u.%u", ucp[0], ucp[1], ucp[2], ucp[3]);
  return buf;
}

// Takes the address in network byte order and returns null when no interface has it. The interface
// comes back without a reference taken here.
ifnet *INADDR_TO_IFP(in_addr_t addr) {
  ifnet *ifp = nullptr;
  IN_IFADDR_RLOCK();
  in_ifaddr *ia;
  LIST_FOREACH(ia, INADDR_HASH(addr), ia_hash) {
    if (ia->ia_addr.sin_addr.s_addr == addr) {
      ifp = ia->ia_ifp;
      break;
    }
  }
  IN_IFADDR_RUNLOCK();
  return ifp;
}

// ---- address tests --------------------------------------------------------------------------

// An address on a directly attached subnet.
bool in_localaddr(in_addr in) {
  u_long i = ntohl(in.s_addr);
  bool found = false;
  IN_IFADDR_RLOCK();
  in_ifaddr *ia;
  TAILQ_FOREACH(ia, &V_in_ifaddrhead, ia_link) {
    if ((i & ia->ia_subnetmask) == ia->ia_subnet) {
      found = true;
      break;
    }
  }
  IN_IFADDR_RUNLOCK();
  return found;
}

// An address of this host.
int in_localip(in_addr in) {
  // Compares whole addresses through the hash, so a neighbour on the same subnet does not match,
  // unlike in in_localaddr.
  int found = 0;
  IN_IFADDR_RLOCK();
  in_ifaddr *ia;
  LIST_FOREACH(ia, INADDR_HASH(in.s_addr), ia_hash) {
    if (ia->ia_addr.sin_addr.s_addr == in.s_addr) {
      found = 1;
      break;
    }
  }
  IN_IFADDR_RUNLOCK();
  return found;
}

int in_canforward(in_addr in) {
  u_long i = ntohl(in.s_addr);
  if (IN_EXPERIMENTAL(i) || IN_MULTICAST(i) || IN_LINKLOCAL(i)) return 0;
  if (IN_CLASSA(i)) {
    u_long net = i & IN_CLASSA_NET;
    if (net == 0 || net == (static_cast<u_long>(IN_LOOPBACKNET) << IN_CLASSA_NSHIFT)) return 0;
  }
  return 1;
}

// A broadcast address of ifp: the limited broadcast, or a subnet or net
// broadcast (all ones or, in the old style, all zeros) of one of its
// addresses.
int in_broadcast(in_addr in, ifnet *ifp) {
  u_long t;
  // These two match even with a null ifp or on an interface without IFF_BROADCAST, so the test
  // must stay ahead of the next one.
  if (in.s_addr == INADDR_BROADCAST || in.s_addr == INADDR_ANY) return 1;
  if (!ifp || !(ifp->if_flags & IFF_BROADCAST)) return 0;
  t = ntohl(in.s_addr);
  int found = 0;
  IF_ADDR_LOCK(ifp);
  ifaddr *ifa;
  TAILQ_FOREACH(ifa, &ifp->if_addrhead, ifa_link) {
    if (ifa->ifa_addr->sa_family != AF_INET) continue;
    in_ifaddr *ia = ifatoia(ifa);
    if (ia->ia_broadaddr.sin_addr.s_addr == in.s_addr || ia->ia_netbroadcast.s_addr == in.s_addr ||
        // Old-style (all zeros) broadcasts, except on a /31 or /32.
        (ia->ia_subnetmask != 0xfffffffe && ia->ia_subnetmask != 0xffffffff &&
         (t == ia->ia_subnet || t == ia->ia_net))) {
      found = 1;
      break;
    }
  }
  IF_ADDR_UNLOCK(ifp);
  return found;
}

int in_mask2len(const in_addr *mask) {
  uint32_t m = ntohl(mask->s_addr);
  int n = 0;
  while (n < 32 && (m & 0x80000000u)) {
    n++;
    m <<= 1;
  }
  return n;
}

// Lengths are clamped to 0..32. Zero is handled apart because shifting a 32-bit value by 32 is
// undefined. A length of 24 shifts by 8 and gives 0xffffff00.
void in_len2mask(in_addr *mask, int len) {
  mask->s_addr = len <= 0 ? 0 : htonl(0xffffffffu << (32 - (len > 32 ? 32 : len)));
}

// ---- interface routes -------------------------------------------------------------------------

static inline int rtinitflags(const in_ifaddr *ia) {
  // Decides between a host route to ia_dstaddr and a prefix route. in_addprefix and in_scrubprefix
  // use the same test on listed addresses, so both derive the same destination for a given
  // address.
  return (ia->ia_ifp->if_flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) && ia->ia_dstaddr.sin_family == AF_INET
             ? RTF_HOST
             : 0;
}

// Adds a host route for ia whose gateway is an otherwise empty link-level address naming lo0 by
// type and index. Returns ENETUNREACH when there is no loopback interface, which in_ifinit turns
// into success.
int ifa_add_loopback_route(ifaddr *ifa, sockaddr *ia) {
  if (!V_loif) return ENETUNREACH;
  sockaddr_dl null_sdl{};
  null_sdl.sdl_len = sizeof(null_sdl);
  null_sdl.sdl_family = AF_LINK;
  null_sdl.sdl_type = V_loif->if_type;
  null_sdl.sdl_index = V_loif->if_index;
  rt_addrinfo info{};
  info.rti_ifp = V_loif;
  info.rti_ifa = ifa;
  info.rti_flags = ifa->ifa_flags | RTF_HOST | RTF_STATIC;
  info.rti_info[RTAX_DST] = ia;
  info.rti_info[RTAX_GATEWAY] = reinterpret_cast<sockaddr *>(&null_sdl);
  rtentry *rt = nullptr;
  int error = rtrequest1_fib(RTM_ADD, &info, &rt, 0);
  // The request hands the new entry back through rt; it is not needed here, so that reference is
  // released and the table keeps its own.
  if (error == 0 && rt) RTFREE(rt);
  return error;
}

// The route is named by its destination alone; neither the interface nor the gateway is passed
// along.
int ifa_del_loopback_route(ifaddr *ifa, sockaddr *ia) {
  (void)ifa;
  rt_addrinfo info{};
  info.rti_flags = RTF_HOST | RTF_STATIC;
  info.rti_info[RTAX_DST] = ia;
  return rtrequest1_fib(RTM_DELETE, &info, nullptr, 0);
}

// A prefix route exists once per prefix: a second address with the same
// prefix and mask adds none.
static int in_addprefix(in_ifaddr *target, int flags) {
  in_addr prefix, mask;
  // A host route is identified by its destination only. The zero mask is a filler that keeps
  // ordinary prefixes from matching in the loop below.
  if (flags & RTF_HOST) {
    prefix = target->ia_dstaddr.sin_addr;
    mask.s_addr = 0;
  } else {
    prefix = target->ia_addr.sin_addr;
    mask = target->ia_sockmask.sin_addr;
    prefix.s_addr &= mask.s_addr;
  }
  IN_IFADDR_RLOCK();
  in_ifaddr *ia;
  TAILQ_FOREACH(ia, &V_in_ifaddrhead, ia_link) {
    in_addr p, m;
    if (rtinitflags(ia)) {
      p = ia->ia_dstaddr.sin_addr;
      if (prefix.s_addr != p.s_addr) continue;
    } else {
      p = ia->ia_addr.sin_addr;
      m = ia->ia_sockmask.sin_addr;
      p.s_addr &= m.s_addr;
      if (prefix.s_addr != p.s_addr || mask.s_addr != m.s_addr) continue;
    }
    if (ia->ia_flags & IFA_ROUTE) {
      IN_IFADDR_RUNLOCK();
      return 0;
    }
  }
  IN_IFADDR_RUNLOCK();
  // Runs after the lock is dropped. IFA_ROUTE is set only on success, so it marks the one address
  // that owns the route.
  int error = rtinit(&target->ia_ifa, RTM_ADD, flags);
  if (!error) target->ia_flags |= IFA_ROUTE;
  return error;
}

// Removes the address's routes; a prefix route passes to another address
// with the same prefix when there is one.
static void in_scrubprefix(in_ifaddr *target) {
  // IFA_RTSELF is set by in_ifinit and cleared here, so a second scrub of the same address does
  // nothing.
  if (target->ia_flags & IFA_RTSELF) {
    if (target->ia_addr.sin_addr.s_addr != INADDR_ANY && !(target->ia_ifp->if_flags & IFF_LOOPBACK))
      (void)ifa_del_loopback_route(&target->ia_ifa, reinterpret_cast<sockaddr *>(&target->ia_addr));
    target->ia_flags &= ~IFA_RTSELF;
  }
  if (!(target->ia_flags & IFA_ROUTE)) return;
  in_addr prefix, mask;
  if (rtinitflags(target)) {
    prefix = target->ia_dstaddr.sin_addr;
    mask.s_addr = 0;
  } else {
    prefix = target->ia_addr.sin_addr;
    mask = target->ia_sockmask.sin_addr;
    prefix.s_addr &= mask.s_addr;
  }
  // The heir is an address with the same destination and mask, without the route so far, on an
  // interface that is up. If none qualifies, the prefix is left without a route.
  in_ifaddr *heir = nullptr;
  IN_IFADDR_RLOCK();
  in_ifaddr *ia;
  TAILQ_FOREACH(ia, &V_in_ifaddrhead, ia_link) {
    if (ia == target || (ia->ia_flags & IFA_ROUTE)) continue;
    in_addr p;
    if (rtinitflags(ia)) {
      p = ia->ia_dstaddr.sin_addr;
    } else {
      p = ia->ia_addr.sin_addr;
      p.s_addr &= ia->ia_sockmask.sin_addr.s_addr;
      if (ia->ia_sockmask.sin_addr.s_addr != mask.s_addr) continue;
    }
    if (prefix.s_addr != p.s_addr) continue;
    if (!(ia->ia_ifp->if_flags & IFF_UP)) continue;
    heir = ia;
    // Keeps the heir alive once the list lock is released; dropped after its route has been added.
    ifa_ref(&heir->ia_ifa);
    break;
  }
  IN_IFADDR_RUNLOCK();
  // The delete comes before the add because both routes have the same destination, and the old one
  // would stand in the way of the heir's.
  rtinit(&target->ia_ifa, RTM_DELETE, rtinitflags(target));
  target->ia_flags &= ~IFA_ROUTE;
  if (heir) {
    if (rtinit(&heir->ia_ifa, RTM_ADD, rtinitflags(heir) | RTF_UP) == 0) heir->ia_flags |= IFA_ROUTE;
    ifa_free(&heir->ia_ifa);
  }
}

void in_ifscrub(ifnet *, in_ifaddr *ia) { in_scrubprefix(ia); }

// Removes every route that still uses the address.
static int ifadown_walker(rtentry *rt, void *arg) {
  // in_ifadown already holds the table lock during the walk; RTF_RNH_LOCKED tells the routing code
  // not to take it again. Returning 0 keeps the walk going.
  if (rt->rt_ifa == static_cast<ifaddr *>(arg))
    rtrequest_fib(RTM_DELETE, rt_key(rt), rt->rt_gateway, rt_mask(rt), rt->rt_flags | RTF_RNH_LOCKED, nullptr,
                  rt->rt_fibnum);
  return 0;
}

// Catches routes in_scrubprefix does not know about, such as ones added by hand that use this
// address as their source. Only table 0 is walked.
static void in_ifadown(ifaddr *ifa) {
  radix_node_head *rnh = rt_tables_get_rnh(0, AF_INET);
  RADIX_NODE_HEAD_LOCK(rnh);
  rnh->rnh_walktree(rnh, ifadown_walker, ifa);
  RADIX_NODE_HEAD_UNLOCK(rnh);
  ifa->ifa_flags &= ~IFA_ROUTE;
}

// Sets ia's address to sin: the hash, the interface's own check, the
// masks (classful unless one was given), the broadcast addresses and the
// routes.
static int in_ifinit(ifnet *ifp, in_ifaddr *ia, sockaddr_in *sin, int scrub) {
  u_long i = ntohl(sin->sin_addr.s_addr);
  // A copy, needed to restore the address if the driver refuses the new one.
  sockaddr_in oldaddr = ia->ia_addr;
  int flags = RTF_UP, error = 0;
  IN_IFADDR_WLOCK();
  // A new record is zeroed and on no chain yet, so its family must be checked before LIST_REMOVE.
  // Removal and insertion share one write lock, so readers never find the record in a bucket that
  // does not fit its address.
  if (oldaddr.sin_family == AF_INET) LIST_REMOVE(ia, ia_hash);
  ia->ia_addr = *sin;
  if (ia->ia_addr.sin_family == AF_INET) LIST_INSERT_HEAD(INADDR_HASH(ia->ia_addr.sin_addr.s_addr), ia, ia_hash);
  IN_IFADDR_WUNLOCK();
  if (ifp->if_ioctl) {
    error = ifp->if_ioctl(ifp, SIOCSIFADDR, reinterpret_cast<caddr_t>(ia));
    // Puts the old address and its chain back. For a new record the old family is 0, so it ends up
    // unhashed, which the removal path of in_control checks for.
    if (error) {
      IN_IFADDR_WLOCK();
      if (ia->ia_addr.sin_family == AF_INET) LIST_REMOVE(ia, ia_hash);
      ia->ia_addr = oldaddr;
      if (ia->ia_addr.sin_family == AF_INET) LIST_INSERT_HEAD(INADDR_HASH(ia->ia_addr.sin_addr.s_addr), ia, ia_hash);
      IN_IFADDR_WUNLOCK();
      return error;
    }
  }
  if (scrub) {
    // ifa_addr points at the stack copy just for this call and must point back to ia_addr before
    // the function returns, or it would dangle.
    ia->ia_ifa.ifa_addr = reinterpret_cast<sockaddr *>(&oldaddr);
    in_ifscrub(ifp, ia);
    ia->ia_ifa.ifa_addr = reinterpret_cast<sockaddr *>(&ia->ia_addr);
  }
  if (IN_CLASSA(static_cast<uint32_t>(i)))
    ia->ia_netmask = IN_CLASSA_NET;
  else if (IN_CLASSB(static_cast<uint32_t>(i)))
    ia->ia_netmask = IN_CLASSB_NET;
  else
    ia->ia_netmask = IN_CLASSC_NET;
  if (ia->ia_subnetmask == 0) {
    ia->ia_subnetmask = ia->ia_netmask;
    ia->ia_sockmask.sin_addr.s_addr = htonl(static_cast<uint32_t>(ia->ia_subnetmask));
  } else {
    ia->ia_netmask &= ia->ia_subnetmask;
  }
  ia->ia_net = i & ia->ia_netmask;
  ia->ia_subnet = i & ia->ia_subnetmask;
  ia->ia_sockmask.sin_len = sizeof(sockaddr_in);
  ia->ia_sockmask.sin_family = AF_INET;
  ia->ia_ifa.ifa_metric = static_cast<int>(ifp->if_metric);
  if (ifp->if_flags & IFF_BROADCAST) {
    ia->ia_broadaddr.sin_addr.s_addr = htonl(static_cast<uint32_t>(ia->ia_subnet | ~ia->ia_subnetmask));
    ia->ia_netbroadcast.s_addr = htonl(static_cast<uint32_t>(ia->ia_net | ~ia->ia_netmask));
  } else if (ifp->if_flags & IFF_LOOPBACK) {
    // A loopback address is its own destination, which makes its route a host route to itself.
    ia->ia_dstaddr = ia->ia_addr;
    flags |= RTF_HOST;
  } else if (ifp->if_flags & IFF_POINTOPOINT) {
    // Without a peer address there is no destination to route to; the address stands without a
    // route and this counts as success.
    if (ia->ia_dstaddr.sin_family != AF_INET) return 0;
    flags |= RTF_HOST;
  }
  // A /32 on a broadcast interface (an alias beside its network's
  // address) has no network of its own: the route to the address itself
  // below is all it needs, and a prefix route would take its place.
  bool host_alias = (ifp->if_flags & IFF_BROADCAST) && ia->ia_subnetmask == 0xffffffffUL;
  if (!host_alias && (error = in_addprefix(ia, flags)) != 0) return error;
  if (ia->ia_addr.sin_addr.s_addr == INADDR_ANY) return 0;
  // With the same address at both ends, the host route just added already has this destination, so
  // a second one through lo0 would collide with it.
  if ((ifp->if_flags & IFF_POINTOPOINT) && ia->ia_dstaddr.sin_addr.s_addr == ia->ia_addr.sin_addr.s_addr) return 0;
  // The route to the address itself goes through lo0.
  if (V_useloopback && !(ifp->if_flags & IFF_LOOPBACK)) {
    route ia_ro{};
    std::memcpy(&ia_ro.ro_dst, &ia->ia_addr, sizeof(ia->ia_addr));
    rtalloc_ign_fib(&ia_ro, 0, 0);
    // A lookup can also match a prefix or default route. Only a host route over lo0 shows that the
    // self route exists.
    if (ia_ro.ro_rt && ia_ro.ro_rt->rt_ifp == V_loif && (ia_ro.ro_rt->rt_flags & RTF_HOST)) {
      error = 0;  // another address put it there already
    } else {
      error = ifa_add_loopback_route(&ia->ia_ifa, reinterpret_cast<sockaddr *>(&ia->ia_addr));
    }
    // Records that in_scrubprefix has a self route to remove, also when another address installed
    // it.
    if (error == 0) ia->ia_flags |= IFA_RTSELF;
    RO_RTFREE(&ia_ro);
    // No loopback interface: the address still works, without the route.
    if (error == ENETUNREACH && !V_loif) error = 0;
  }
  return error;
}

// ---- address requests ------------------------------------------------------------------------------

// The first IPv4 address of ifp (referenced), or null.
static in_ifaddr *first_inaddr(ifnet *ifp) {
  in_ifaddr *ia = nullptr;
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
  return ia;
}

// Handles one address request in two passes: the first switch finds or creates the address, the
// second carries the request out. A `goto out` keeps the address; a `break` from the second switch
// removes it. ia holds one reference throughout, released at out. data is read as ifreq or
// in_aliasreq, depending on cmd.
int in_control(socket *so, u_long cmd, caddr_t data, ifnet *ifp, thread *td) {
  (void)so;
  (void)td;
  auto *ifr = reinterpret_cast<ifreq *>(data);
  in_ifaddr *ia = nullptr, *iap;
  ifaddr *ifa;
  in_addr allhosts_addr;
  in_ifinfo *ii;
  in_multi *allhosts_inm;
  auto *ifra = reinterpret_cast<in_aliasreq *>(data);
  int error = 0, hostIsNew, iaIsNew = 0, maskIsNew;
  bool iaIsFirst = false;
  allhosts_addr.s_addr = htonl(INADDR_ALLHOSTS_GROUP);

  // The address named in the request on this interface, else its first.
  if (ifp) {
    in_addr dst = reinterpret_cast<sockaddr_in *>(&ifr->ifr_addr)->sin_addr;
    IN_IFADDR_RLOCK();
    LIST_FOREACH(iap, INADDR_HASH(dst.s_addr), ia_hash) {
      if (iap->ia_ifp == ifp && iap->ia_addr.sin_addr.s_addr == dst.s_addr) {
        ia = iap;
        break;
      }
    }
    if (ia) ifa_ref(&ia->ia_ifa);
    IN_IFADDR_RUNLOCK();
    if (!ia) ia = first_inaddr(ifp);
    // Remembered before an address is created below; it decides later whether the interface has to
    // join all-hosts.
    if (!ia) iaIsFirst = true;
  }

  switch (cmd) {
    case SIOCAIFADDR:
    case SIOCDIFADDR:
      if (!ifp) {
        error = EADDRNOTAVAIL;
        goto out;
      }
      if (ifra->ifra_addr.sin_family == AF_INET) {
        // Alias requests mean exactly the named address, so the fallback to the interface's first
        // one is discarded here with its reference. If the address is not found, ia stays null and
        // SIOCAIFADDR creates it.
        in_ifaddr *oia = ia;
        ia = nullptr;
        IN_IFADDR_RLOCK();
        TAILQ_FOREACH(iap, &V_in_ifaddrhead, ia_link) {
          if (iap->ia_ifp == ifp && iap->ia_addr.sin_addr.s_addr == ifra->ifra_addr.sin_addr.s_addr) {
            ia = iap;
            break;
          }
        }
        if (ia) ifa_ref(&ia->ia_ifa);
        IN_IFADDR_RUNLOCK();
        if (oia) ifa_free(&oia->ia_ifa);
        if ((ifp->if_flags & IFF_POINTOPOINT) && cmd == SIOCAIFADDR &&
            ifra->ifra_dstaddr.sin_addr.s_addr == INADDR_ANY) {
          error = EDESTADDRREQ;
          goto out;
        }
      }
      // Ensures that a delete falls through with an address in hand, so it cannot create one
      // below.
      if (cmd == SIOCDIFADDR && !ia) {
        error = EADDRNOTAVAIL;
        goto out;
      }
      [[fallthrough]];
    case SIOCSIFADDR:
    case SIOCSIFNETMASK:
    case SIOCSIFDSTADDR:
      if (!ifp) {
        error = EADDRNOTAVAIL;
        goto out;
      }
      if (!ia) {
        // The zeroed memory matters: sin_family 0 marks the address as not yet set or hashed, and
        // a zero subnet mask lets in_ifinit choose the class mask.
        ia = static_cast<in_ifaddr *>(kern_malloc(sizeof(*ia), M_IFADDR, M_NOWAIT | M_ZERO));
        if (!ia) {
          error = ENOBUFS;
          goto out;
        }
        ifa = &ia->ia_ifa;
        ifa_init(ifa);
        ifa->ifa_addr = reinterpret_cast<sockaddr *>(&ia->ia_addr);
        ifa->ifa_dstaddr = reinterpret_cast<sockaddr *>(&ia->ia_dstaddr);
        ifa->ifa_netmask = reinterpret_cast<sockaddr *>(&ia->ia_sockmask);
        // Covers length, family, port and address, 1 + 1 + 2 + 4 bytes; in_ifinit sets the full
        // size.
        ia->ia_sockmask.sin_len = 8;
        ia->ia_sockmask.sin_family = AF_INET;
        if (ifp->if_flags & IFF_BROADCAST) {
          ia->ia_broadaddr.sin_len = sizeof(ia->ia_addr);
          ia->ia_broadaddr.sin_family = AF_INET;
        }
        ia->ia_ifp = ifp;
        // Each list owns a reference, apart from the one ia carries to out. The removal code at
        // the end drops them one by one.
        ifa_ref(ifa);  // the interface's list
        IF_ADDR_LOCK(ifp);
        TAILQ_INSERT_TAIL(&ifp->if_addrhead, ifa, ifa_link);
        IF_ADDR_UNLOCK(ifp);
        ifa_ref(ifa);  // the IPv4 list
        IN_IFADDR_WLOCK();
        TAILQ_INSERT_TAIL(&V_in_ifaddrhead, ia, ia_link);
        IN_IFADDR_WUNLOCK();
        iaIsNew = 1;
      }
      break;
    case SIOCSIFBRDADDR:
    case SIOCGIFADDR:
    case SIOCGIFNETMASK:
    case SIOCGIFDSTADDR:
    case SIOCGIFBRDADDR:
      // ia is null whenever ifp is, so this also protects the uses of ifp in these cases below.
      if (!ia) {
        error = EADDRNOTAVAIL;
        goto out;
      }
      break;
    default:
      break;
  }

  switch (cmd) {
    case SIOCGIFADDR:
      *reinterpret_cast<sockaddr_in *>(&ifr->ifr_addr) = ia->ia_addr;
      goto out;
    case SIOCGIFBRDADDR:
      if (!(ifp->if_flags & IFF_BROADCAST)) {
        error = EINVAL;
        goto out;
      }
      *reinterpret_cast<sockaddr_in *>(&ifr->ifr_dstaddr) = ia->ia_broadaddr;
      goto out;
    case SIOCGIFDSTADDR:
      if (!(ifp->if_flags & IFF_POINTOPOINT)) {
        error = EINVAL;
        goto out;
      }
      *reinterpret_cast<sockaddr_in *>(&ifr->ifr_dstaddr) = ia->ia_dstaddr;
      goto out;
    case SIOCGIFNETMASK:
      *reinterpret_cast<sockaddr_in *>(&ifr->ifr_addr) = ia->ia_sockmask;
      goto out;
    case SIOCSIFDSTADDR: {
      if (!(ifp->if_flags & IFF_POINTOPOINT)) {
        error = EINVAL;
        goto out;
      }
      // Kept for two uses: to undo the change if the driver refuses it, and to name the old
      // destination when its route is deleted.
      sockaddr_in oldaddr = ia->ia_dstaddr;
      ia->ia_dstaddr = *reinterpret_cast<sockaddr_in *>(&ifr->ifr_dstaddr);
      if (ifp->if_ioctl) {
        error = ifp->if_ioctl(ifp, SIOCSIFDSTADDR, reinterpret_cast<caddr_t>(ia));
        if (error) {
          ia->ia_dstaddr = oldaddr;
          goto out;
        }
      }
      if (ia->ia_flags & IFA_ROUTE) {
        // The delete must see the old peer and the add the new one, so ifa_dstaddr points at the
        // copy in between. An address without IFA_ROUTE has nothing to move.
        ia->ia_ifa.ifa_dstaddr = reinterpret_cast<sockaddr *>(&oldaddr);
        rtinit(&ia->ia_ifa, RTM_DELETE, RTF_HOST);
        ia->ia_ifa.ifa_dstaddr = reinterpret_cast<sockaddr *>(&ia->ia_dstaddr);
        rtinit(&ia->ia_ifa, RTM_ADD, RTF_HOST | RTF_UP);
      }
      goto out;
    }
    case SIOCSIFBRDADDR:
      if (!(ifp->if_flags & IFF_BROADCAST)) {
        error = EINVAL;
        goto out;
      }
      ia->ia_broadaddr = *reinterpret_cast<sockaddr_in *>(&ifr->ifr_broadaddr);
      goto out;
    case SIOCSIFADDR:
      error = in_ifinit(ifp, ia, reinterpret_cast<sockaddr_in *>(&ifr->ifr_addr), 1);
      // A refused address that was created for this request is taken off again by the removal
      // code; one that existed before stays.
      if (error != 0 && iaIsNew) break;
      if (error == 0) {
        ii = IN_IFINFO(ifp);
        // Joins all-hosts with the first IPv4 address only. ii_allhosts keeps the membership, so
        // the group is not joined twice and can be left with the last address.
        if (iaIsFirst && (ifp->if_flags & IFF_MULTICAST) && !ii->ii_allhosts) {
          allhosts_inm = nullptr;
          if (in_joingroup(ifp, &allhosts_addr, nullptr, &allhosts_inm) == 0) ii->ii_allhosts = allhosts_inm;
        }
      }
      error = 0;
      goto out;
    case SIOCSIFNETMASK:
      // Only stores the mask; routes and broadcast addresses are not recomputed here. A later
      // in_ifinit uses it, unless it is 0, which stands for "none given".
      ia->ia_sockmask.sin_addr = reinterpret_cast<sockaddr_in *>(&ifr->ifr_addr)->sin_addr;
      ia->ia_subnetmask = ntohl(ia->ia_sockmask.sin_addr.s_addr);
      goto out;
    case SIOCAIFADDR:
      maskIsNew = 0;
      hostIsNew = 1;
      error = 0;
      if (ia->ia_addr.sin_family == AF_INET) {
        // A zero length means "keep the current address", so just the mask, peer or broadcast
        // address changes.
        if (ifra->ifra_addr.sin_len == 0) {
          ifra->ifra_addr = ia->ia_addr;
          hostIsNew = 0;
        } else if (ifra->ifra_addr.sin_addr.s_addr == ia->ia_addr.sin_addr.s_addr) {
          hostIsNew = 0;
        }
      }
      if (ifra->ifra_mask.sin_len) {
        // The routes must go while the old mask is still in place, since in_scrubprefix computes
        // the prefix from it. The same holds for the old peer below; a second scrub finds the
        // flags cleared and does nothing.
        in_ifscrub(ifp, ia);
        ia->ia_sockmask = ifra->ifra_mask;
        ia->ia_sockmask.sin_family = AF_INET;
        ia->ia_subnetmask = ntohl(ia->ia_sockmask.sin_addr.s_addr);
        maskIsNew = 1;
      }
      if ((ifp->if_flags & IFF_POINTOPOINT) && ifra->ifra_dstaddr.sin_family == AF_INET) {
        in_ifscrub(ifp, ia);
        ia->ia_dstaddr = ifra->ifra_dstaddr;
        maskIsNew = 1;
      }
      // Passes scrub as 0: a changed mask or peer has been scrubbed above, and a new host address
      // means a record just created, which has no routes yet.
      if (ifra->ifra_addr.sin_family == AF_INET && (hostIsNew || maskIsNew))
        error = in_ifinit(ifp, ia, &ifra->ifra_addr, 0);
      if (error != 0 && iaIsNew) break;
      // Comes after in_ifinit, which would otherwise overwrite the given broadcast address with
      // the computed one.
      if ((ifp->if_flags & IFF_BROADCAST) && ifra->ifra_broadaddr.sin_family == AF_INET)
        ia->ia_broadaddr = ifra->ifra_broadaddr;
      if (error == 0) {
        ii = IN_IFINFO(ifp);
        if (iaIsFirst && (ifp->if_flags & IFF_MULTICAST) && !ii->ii_allhosts) {
          allhosts_inm = nullptr;
          if (in_joingroup(ifp, &allhosts_addr, nullptr, &allhosts_inm) == 0) ii->ii_allhosts = allhosts_inm;
        }
      }
      goto out;
    case SIOCDIFADDR:
      // The order counts: the scrub first hands the prefix route to another address if it can,
      // then in_ifadown deletes whatever routes still use this one.
      in_ifscrub(ifp, ia);
      in_ifadown(&ia->ia_ifa);
      // The address's ARP entry and its subnet's entries go with it.
      {
        sockaddr_in addr = make_sin(ia->ia_addr.sin_addr.s_addr);
        sockaddr_in mask = make_sin(htonl(0xffffffff));
        lltable_prefix_free(AF_INET, reinterpret_cast<sockaddr *>(&addr), reinterpret_cast<sockaddr *>(&mask));
      }
      error = 0;
      break;
    default:
      if (!ifp || !ifp->if_ioctl) {
        error = EOPNOTSUPP;
        goto out;
      }
      error = ifp->if_ioctl(ifp, cmd, data);
      goto out;
  }

  // Only the paths that remove the address come here.
  IF_ADDR_LOCK(ifp);
  TAILQ_REMOVE(&ifp->if_addrhead, &ia->ia_ifa, ifa_link);
  IF_ADDR_UNLOCK(ifp);
  ifa_free(&ia->ia_ifa);  // the interface's list
  IN_IFADDR_WLOCK();
  TAILQ_REMOVE(&V_in_ifaddrhead, ia, ia_link);
  // The family tells whether in_ifinit ever hashed the address. A new one whose setup was refused
  // by the driver is not in the hash and must not be removed from it.
  if (ia->ia_addr.sin_family == AF_INET) {
    LIST_REMOVE(ia, ia_hash);
    IN_IFADDR_WUNLOCK();
    // The last address of the interface: it leaves all-hosts, silently.
    in_ifaddr *if_ia = first_inaddr(ifp);
    if (!if_ia) {
      ii = IN_IFINFO(ifp);
      IN_MULTI_LOCK();
      in_multi *inm = ii->ii_allhosts;
      // Cleared so that the next first address joins again.
      ii->ii_allhosts = nullptr;
      if (inm) (void)in_leavegroup_locked(inm, nullptr);
      IN_MULTI_UNLOCK();
      // Must wait until the in_multi lock is released; leaving a group may have queued packets
      // under it.
      igmp_flush_pending();
    } else {
      ifa_free(&if_ia->ia_ifa);
    }
  } else {
    IN_IFADDR_WUNLOCK();
  }
  ifa_free(&ia->ia_ifa);  // the IPv4 list
out:
  // Drops the reference from the lookup or the creation. After a removal this may be the last one.
  if (ia) ifa_free(&ia->ia_ifa);
  return error;
}

// ---- per-interface data --------------------------------------------------------------------------

static lltable *in_lltattach(ifnet *ifp);

void *in_domifattach(ifnet *ifp) {
  // M_WAITOK sleeps until memory is available, so the result is not checked. The returned block
  // comes back to in_domifdetach as aux.
  auto *ii = static_cast<in_ifinfo *>(kern_malloc(sizeof(in_ifinfo), M_INADDR, M_WAITOK | M_ZERO));
  ii->ii_llt = in_lltattach(ifp);
  ii->ii_igmp = igmp_domifattach(ifp);
  return ii;
}

void in_domifdetach(ifnet *ifp, void *aux) {
  auto *ii = static_cast<in_ifinfo *>(aux);
  igmp_domifdetach(ifp);
  lltable_free(ii->ii_llt);
  kern_free(ii, M_INADDR);
}

// The interface leaves: its sockets forget it, its memberships and its
// IPv4 addresses go.
void in_ifdetach(ifnet *ifp) {
  in_pcbpurgeif0(&V_udbinfo, ifp);
  igmp_ifdetach(ifp);
  for (;;) {
    in_ifaddr *ia = first_inaddr(ifp);
    if (!ia) break;
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, ifp->if_xname, IFNAMSIZ);
    std::memcpy(&ifr.ifr_addr, &ia->ia_addr, sizeof(ia->ia_addr));
    // Released before the delete, as in_control looks the address up again and takes its own
    // reference.
    ifa_free(&ia->ia_ifa);
    // Each successful delete shortens the list, which ends the loop; stopping on an error avoids
    // retrying the same address forever.
    if (in_control(nullptr, SIOCDIFADDR, reinterpret_cast<caddr_t>(&ifr), ifp, nullptr) != 0) break;
  }
}

// ---- the IPv4 link-layer table ----------------------------------------------------------------------

static llentry *in_lltable_new(const sockaddr *l3addr, u_int flags) {
  auto *lle = static_cast<llentry *>(kern_malloc(sizeof(llentry), M_LLTABLE, M_NOWAIT | M_ZERO));
  if (!lle) return nullptr;
  callout_init(&lle->lle_timer.la_timer, CALLOUT_MPSAFE);
  std::memcpy(&lle->l3_addr, l3addr, sizeof(sockaddr_in));
  // LLE_CREATE belongs to the request, not to the entry; the other flags, such as LLE_IFADDR, stay
  // with it.
  lle->la_flags = static_cast<uint16_t>(flags & ~LLE_CREATE);
  lle->la_expire = time_uptime;  // mark expired
  lle->lle_refcnt = 1;           // the table's
  LLE_LOCK_INIT(lle);
  return lle;
}

// Last reference gone: the entry is off its table already.
static void in_lltable_free(lltable *, llentry *lle) {
  // The entry arrives write-locked and has to be unlocked before its lock is destroyed.
  LLE_WUNLOCK(lle);
  LLE_LOCK_DESTROY(lle);
  kern_free(lle, M_LLTABLE);
}

// Unlinks and drops the table's reference of an entry (table and entry
// locked, the caller keeps a reference of its own).
static void lle_unlink(llentry *lle) {
  LIST_REMOVE(lle, lle_next);
  lle->la_flags |= LLE_DELETED;
  if (lle->la_hold) {
    m_freem(lle->la_hold);
    lle->la_hold = nullptr;
  }
  LLE_REMREF(lle);
}

static void in_lltable_prefix_free(lltable *llt, const sockaddr *prefix, const sockaddr *mask) {
  in_addr_t pfx = satocsin(prefix)->sin_addr.s_addr, msk = satocsin(mask)->sin_addr.s_addr;
  IF_AFDATA_LOCK(llt->llt_ifp);
  for (int i = 0; i < LLTBL_HASHTBL_SIZE; i++) {
    llentry *lle, *next;
    // The safe variant reads the next pointer first, because the entry may be freed in the loop
    // body.
    LIST_FOREACH_SAFE(lle, &llt->lle_head[i], lle_next, next) {
      if ((lle->l3_addr.sin_addr.s_addr & msk) != (pfx & msk)) continue;
      LLE_WLOCK(lle);
      // Our own reference keeps the entry alive while the table's is dropped. With a timer pending
      // the count goes from 2 to 3, then to 2 for the stopped timer and 1 for the table, and
      // LLE_FREE_LOCKED releases the last.
      LLE_ADDREF(lle);
      if (callout_unarm(&lle->lle_timer.la_timer)) LLE_REMREF(lle);
      lle_unlink(lle);
      LLE_FREE_LOCKED(lle);
    }
  }
  IF_AFDATA_UNLOCK(llt->llt_ifp);
}

// Only addresses reachable directly through the interface get entries.
static int in_lltable_rtcheck(ifnet *ifp, u_int, const sockaddr *l3addr) {
  // The route comes back locked and referenced, hence RTFREE_LOCKED. An address without a route,
  // behind a gateway or on another interface gives EINVAL.
  rtentry *rt = rtalloc1(const_cast<sockaddr *>(l3addr), 0, 0);
  if (!rt) return EINVAL;
  int error = 0;
  if ((rt->rt_flags & RTF_GATEWAY) || rt->rt_ifp != ifp) error = EINVAL;
  RTFREE_LOCKED(rt);
  return error;
}

// Finds, creates or deletes an entry, depending on flags. A found or new entry is returned locked
// and the caller must unlock it; null means not found, refused, or a delete, whether or not it
// removed anything. No table lock is taken here, so the caller has to hold it.
static llentry *in_lltable_lookup(lltable *llt, u_int flags, const sockaddr *l3addr) {
  const sockaddr_in *sin = satocsin(l3addr);
  ifnet *ifp = llt->llt_ifp;
  in_addr_t key = sin->sin_addr.s_addr;
  llentries *lleh = &llt->lle_head[LLATBL_HASH(key, LLTBL_HASHTBL_SIZE - 1)];
  llentry *lle;
  LIST_FOREACH(lle, lleh, lle_next) {
    if (lle->la_flags & LLE_DELETED) continue;
    if (lle->l3_addr.sin_addr.s_addr == key) break;
  }
  if (!lle) {
    if (!(flags & LLE_CREATE)) return nullptr;
    // The interface's own addresses skip the route check: their route goes through lo0, so the
    // check would refuse them.
    if (!(flags & LLE_IFADDR) && in_lltable_rtcheck(ifp, flags, l3addr) != 0) return nullptr;
    lle = in_lltable_new(l3addr, flags);
    if (!lle) {
      log(6, "lla_lookup: new lle malloc failed\n");
      return nullptr;
    }
    // An own address needs no resolution: the entry gets the interface's link-layer address and is
    // valid and static from the start.
    if ((flags & (LLE_CREATE | LLE_IFADDR)) == (LLE_CREATE | LLE_IFADDR)) {
      lle_set_addr(lle, IF_LLADDR(ifp), ifp->if_addrlen);
      lle->la_flags |= LLE_VALID | LLE_STATIC;
    }
    lle->lle_tbl = llt;
    lle->lle_head = lleh;
    LIST_INSERT_HEAD(lleh, lle, lle_next);
  } else if (flags & LLE_DELETE) {
    // An entry for an own address is removed only if the request carries LLE_IFADDR too, so an
    // ordinary delete cannot take it away.
    if (!(lle->la_flags & LLE_IFADDR) || (flags & LLE_IFADDR)) {
      LLE_WLOCK(lle);
      LLE_ADDREF(lle);
      if (callout_unarm(&lle->lle_timer.la_timer)) LLE_REMREF(lle);
      lle_unlink(lle);
      LLE_FREE_LOCKED(lle);
    }
    return nullptr;
  }
  // LLE_EXCLUSIVE asks for the write lock, which a caller needs to change the entry; otherwise
  // readers share it.
  if (flags & LLE_EXCLUSIVE)
    LLE_WLOCK(lle);
  else
    LLE_RLOCK(lle);
  return lle;
}

static lltable *in_lltattach(ifnet *ifp) {
  lltable *llt = lltable_init(ifp, AF_INET);
  llt->llt_free = in_lltable_free;
  llt->llt_prefix_free = in_lltable_prefix_free;
  llt->llt_lookup = in_lltable_lookup;
  llt->llt_rtcheck = in_lltable_rtcheck;
  return llt;
}

}  // namespace bsd
