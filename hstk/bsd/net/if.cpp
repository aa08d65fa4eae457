// Interfaces: allocation, attach and detach, the interface list and index,
// address lookups, multicast membership at the link level, and the
// interface ioctls.
//
// Callers: interface drivers (loopback, Ethernet, the adapter driver, the
// in-memory link of the tests), the protocols (address lookups), socket
// ioctls. Below: the domains' per-interface data (dom_ifattach), routing
// messages (which nothing listens to in the process).

#include <cstdio>
#include <cstring>

#include "bsd/net/if_clone.h"
#include "bsd/net/if_dl.h"
#include "bsd/net/if_types.h"
#include "bsd/net/if_var.h"
#include "bsd/net/route.h"
#include "bsd/netinet/in_var.h"
#include "bsd/sys/domain.h"
#include "bsd/sys/kernel.h"
#include "bsd/sys/malloc.h"
#include "bsd/sys/mbuf.h"
#include "bsd/sys/socketvar.h"
#include "bsd/sys/sockio.h"
#include "bsd/sys/sysctl.h"
#include "bsd/sys/systm.h"

namespace bsd {

// Keeps the stack's interfaces and the paths into them. A driver calls if_alloc, which reserves an
// index, then if_initname, then if_attach, which makes the interface visible; if_detach undoes the
// attach and if_free gives up the creator's reference, the memory going with the last one. V_ifnet
// and the index table share the IFNET lock, while an interface's address and multicast lists are
// under its own address lock, taken inside the IFNET lock when both are needed. Outgoing packets
// pass through if_handoff into if_snd, from which a driver draws them with IFQ_DRV_DEQUEUE.
// Requests enter at ifioctl and go to the cloners, the generic handler, the protocol or the
// driver.
MALLOC_DEFINE(M_IFNET, "ifnet", "interface internals");
MALLOC_DEFINE(M_IFADDR, "ifaddr", "interface address");
MALLOC_DEFINE(M_IFMADDR, "ether_multi", "link-level multicast address");

// Kept in attach order, since if_attach inserts at the tail; the lookups below that stop at the
// first match therefore prefer the interface attached earliest.
ifnethead V_ifnet = TAILQ_HEAD_INITIALIZER(V_ifnet);
// Highest occupied slot of the index table, not a count: with slots 1 and 3 taken it reads 3.
int V_if_index;
ifnet *V_loif;
rwlock ifnet_rwlock;
sx ifnet_sxlock;
rw_args ifnet_rwlock_args = {&ifnet_rwlock, "ifnet_rw"};
sx_args ifnet_sxlock_args = {&ifnet_sxlock, "ifnet_sx"};

// Index table: slot 0 unused; slots of allocated interfaces hold them, or
// IFNET_HOLD while the interface is allocated but not attached.
static ifnet **ifindex_table;
// Slots allocated in ifindex_table, slot 0 included; 0 until the first if_alloc.
static int if_indexlim;
static ifnet *const IFNET_HOLD = reinterpret_cast<ifnet *>(uintptr_t{1});

// ---- the index -------------------------------------------------------------------------------

ifnet *ifnet_byindex_locked(u_short idx) {
  // This test also covers the time before the table exists: V_if_index is then 0, so any index is
  // refused before ifindex_table is read. The caller holds the IFNET lock, because growing the
  // table frees the old array.
  if (idx == 0 || idx > V_if_index) return nullptr;
  ifnet *ifp = ifindex_table[idx];
  return ifp == IFNET_HOLD ? nullptr : ifp;
}

// Takes no reference, so the result is good only while something else keeps the interface alive;
// ifnet_byindex_ref is for callers that hold on to it.
ifnet *ifnet_byindex(u_short idx) {
  IFNET_RLOCK_NOSLEEP();
  ifnet *ifp = ifnet_byindex_locked(idx);
  IFNET_RUNLOCK_NOSLEEP();
  return ifp;
}

// The reference is taken before the lock is dropped, and an interface already marked by if_free
// counts as absent. The caller returns the reference with if_rele.
ifnet *ifnet_byindex_ref(u_short idx) {
  IFNET_RLOCK_NOSLEEP();
  ifnet *ifp = ifnet_byindex_locked(idx);
  if (!ifp || (ifp->if_flags & IFF_DYING)) {
    IFNET_RUNLOCK_NOSLEEP();
    return nullptr;
  }
  if_ref(ifp);
  IFNET_RUNLOCK_NOSLEEP();
  return ifp;
}

// IFNET_WLOCK held.
static u_short ifindex_alloc_locked() {
  // The lowest empty slot is reused, so an index freed by one interface can soon belong to
  // another. If there is no gap the loop ends at V_if_index + 1.
  int idx;
  for (idx = 1; idx <= V_if_index; idx++)
    if (!ifindex_table[idx]) break;
  // The table starts at 8 slots and doubles. As slot 0 is unused, indexes 1 to 7 fit at first;
  // index 8 meets the limit and grows the table to 16. M_ZERO leaves the new slots empty.
  if (idx >= if_indexlim) {
    int n = if_indexlim ? if_indexlim * 2 : 8;
    auto *e = static_cast<ifnet **>(kern_malloc(sizeof(ifnet *) * static_cast<size_t>(n), M_IFNET, M_WAITOK | M_ZERO));
    if (ifindex_table) {
      std::memcpy(e, ifindex_table, sizeof(ifnet *) * static_cast<size_t>(if_indexlim));
      kern_free(ifindex_table, M_IFNET);
    }
    ifindex_table = e;
    if_indexlim = n;
  }
  if (idx > V_if_index) V_if_index = idx;
  return static_cast<u_short>(idx);
}

// Needs IFNET_WLOCK. V_if_index then drops past every empty slot at the end: with 1 and 3 taken,
// freeing 3 brings it to 1, not 2.
static void ifindex_free_locked(u_short idx) {
  ifindex_table[idx] = nullptr;
  while (V_if_index > 0 && !ifindex_table[V_if_index]) V_if_index--;
}

// ---- allocation -----------------------------------------------------------------------------------

ifnet *if_alloc(u_char type) {
  auto *ifp = static_cast<ifnet *>(kern_malloc(sizeof(ifnet), M_IFNET, M_WAITOK | M_ZERO));
  IFNET_WLOCK();
  ifp->if_index = ifindex_alloc_locked();
  // The mark keeps another if_alloc from choosing this slot, while lookups by index still find
  // nothing until if_attach stores the real pointer.
  ifindex_table[ifp->if_index] = IFNET_HOLD;
  IFNET_WUNLOCK();
  ifp->if_type = type;
  ifp->if_alloctype = type;
  ifp->if_hstkdev_idx = -1;
  ifp->if_dunit = IF_DUNIT_NONE;
  // Ethernet interfaces alone get an arpcom; it belongs to the ifnet and is released with it in
  // if_free_internal.
  if (type == IFT_ETHER) {
    auto *ac = static_cast<arpcom *>(kern_malloc(sizeof(arpcom), M_IFNET, M_WAITOK | M_ZERO));
    ac->ac_ifp = ifp;
    ifp->if_l2com = ac;
  }
  IF_ADDR_LOCK_INIT(ifp);
  rw_init(&ifp->if_afdata_lock, "if_afdata");
  mtx_init(&ifp->if_snd.ifq_mtx, "if send queue", nullptr, MTX_DEF);
  TAILQ_INIT(&ifp->if_addrhead);
  TAILQ_INIT(&ifp->if_multiaddrs);
  // The creator's reference, which if_free gives up.
  ifp->if_refcount = 1;
  return ifp;
}

// Reached through if_rele when the last reference goes. It takes IFNET_WLOCK, so code that may
// drop the last reference must not hold the IFNET lock.
static void if_free_internal(ifnet *ifp) {
  IFNET_WLOCK();
  if (ifindex_table[ifp->if_index] == ifp || ifindex_table[ifp->if_index] == IFNET_HOLD)
    ifindex_free_locked(ifp->if_index);
  IFNET_WUNLOCK();
  if (ifp->if_l2com) kern_free(ifp->if_l2com, M_IFNET);
  mtx_destroy(&ifp->if_addr_mtx);
  rw_destroy(&ifp->if_afdata_lock);
  kern_free(ifp, M_IFNET);
}

void if_ref(ifnet *ifp) { __atomic_add_fetch(&ifp->if_refcount, 1, __ATOMIC_ACQ_REL); }

void if_rele(ifnet *ifp) {
  if (__atomic_sub_fetch(&ifp->if_refcount, 1, __ATOMIC_ACQ_REL) == 0) if_free_internal(ifp);
}

// The mark comes before the release, so that while others still hold references ifunit_ref and
// ifnet_byindex_ref hand out no new ones. Nothing here takes the interface off V_ifnet; an
// attached one has to go through if_detach first.
void if_free(ifnet *ifp) {
  ifp->if_flags |= IFF_DYING;
  if_rele(ifp);
}

void if_free_type(ifnet *ifp, u_char) { if_free(ifp); }

// Name "lo" with unit 0 gives "lo0"; with IF_DUNIT_NONE the name stands alone. if_dname keeps the
// caller's pointer, so the string must outlive the interface. Call it before if_attach, which
// builds the link-level address from if_xname.
void if_initname(ifnet *ifp, const char *name, int unit) {
  ifp->if_dname = name;
  ifp->if_dunit = unit;
  if (unit != IF_DUNIT_NONE)
    snprintf(ifp->if_xname, IFNAMSIZ, "%s%d", name, unit);
  else
    snprintf(ifp->if_xname, IFNAMSIZ, "%s", name);
}

int if_printf(ifnet *ifp, const char *fmt, ...) {
  va_list ap;
  int retval = printf("%s: ", ifp->if_xname);
  va_start(ap, fmt);
  retval += vprintf(fmt, ap);
  va_end(ap);
  return retval;
}

// ---- addresses ------------------------------------------------------------------------------------

void ifa_init(ifaddr *ifa) {
  mtx_init(&ifa->ifa_mtx, "ifaddr", nullptr, MTX_DEF);
  ifa->ifa_refcnt = 1;
}

void ifa_ref(ifaddr *ifa) { __atomic_add_fetch(&ifa->ifa_refcnt, 1, __ATOMIC_ACQ_REL); }

// Drops one reference; the last frees the whole allocation the ifaddr begins, so an ifaddr
// embedded in a larger record must be its first member.
void ifa_free(ifaddr *ifa) {
  if (__atomic_sub_fetch(&ifa->ifa_refcnt, 1, __ATOMIC_ACQ_REL) == 0) {
    mtx_destroy(&ifa->ifa_mtx);
    kern_free(ifa, M_IFADDR);
  }
}

// Clears and fills a full sockaddr_dl, so paddr must have room for one, not just for a plain
// sockaddr. Name and address lengths are left 0 for the caller to set.
sockaddr_dl *link_init_sdl(ifnet *ifp, sockaddr *paddr, u_char iftype) {
  auto *sdl = reinterpret_cast<sockaddr_dl *>(paddr);
  std::memset(sdl, 0, sizeof(*sdl));
  sdl->sdl_len = sizeof(*sdl);
  sdl->sdl_family = AF_LINK;
  sdl->sdl_index = ifp->if_index;
  sdl->sdl_type = iftype;
  return sdl;
}

// The link-level address of an interface: the record and its mask.
struct ifaddr_link {
  // Must stay first: ifa_free passes the ifaddr pointer to kern_free, and that has to be the start
  // of this allocation. The two addresses below are freed along with it.
  ifaddr ifa;
  sockaddr_dl addr;
  sockaddr_dl mask;
};

// Compares all sa_len bytes, not just the address proper, so a differing port or leftover bytes in
// the padding make two addresses of the same host unequal. Callers of the lookups should pass
// cleared structures.
static inline bool sa_equal(const sockaddr *a, const sockaddr *b) {
  return a->sa_len == b->sa_len && std::memcmp(a, b, a->sa_len) == 0;
}

// ---- attach and detach ------------------------------------------------------------------------------

int if_transmit_default(ifnet *ifp, mbuf *m) { return if_handoff(&ifp->if_snd, m, ifp, 0); }

// Takes the whole chain off under the lock and frees it afterwards, so the queue lock is not held
// across m_freem. Packets already moved to the driver's ifq_drv list are not touched.
static void if_qflush_default(ifnet *ifp) {
  mbuf *m, *n;
  IF_LOCK(&ifp->if_snd);
  n = ifp->if_snd.ifq_head;
  ifp->if_snd.ifq_head = ifp->if_snd.ifq_tail = nullptr;
  ifp->if_snd.ifq_len = 0;
  IF_UNLOCK(&ifp->if_snd);
  while ((m = n)) {
    // The link must be read before m_freem, which may release the memory that holds it.
    n = m->m_nextpkt;
    m_freem(m);
  }
}

// The hook may still be null before if_attach has filled it in, hence the fallback.
void if_qflush(ifnet *ifp) {
  if (ifp->if_qflush)
    ifp->if_qflush(ifp);
  else
    if_qflush_default(ifp);
}

// Expects an interface from if_alloc with its name and driver hooks already set. if_transmit and
// if_qflush get the queue-based defaults only where the driver left them null.
void if_attach(ifnet *ifp) {
  if (ifp->if_index == 0 || ifp->if_index > V_if_index) panic("if_attach: bad index %u", ifp->if_index);
  getmicrotime(&ifp->if_lastchange);
  ifp->if_data.ifi_epoch = time_uptime;
  ifp->if_data.ifi_datalen = sizeof(if_data);
  if (!ifp->if_transmit) ifp->if_transmit = if_transmit_default;
  if (!ifp->if_qflush) ifp->if_qflush = if_qflush_default;

  auto *lnk = static_cast<ifaddr_link *>(kern_malloc(sizeof(ifaddr_link), M_IFADDR, M_WAITOK | M_ZERO));
  ifa_init(&lnk->ifa);
  size_t namelen = std::strlen(ifp->if_xname);
  sockaddr_dl *sdl = link_init_sdl(ifp, reinterpret_cast<sockaddr *>(&lnk->addr), ifp->if_type);
  std::memcpy(sdl->sdl_data, ifp->if_xname, namelen);
  sdl->sdl_nlen = static_cast<uint8_t>(namelen);
  lnk->ifa.ifa_ifp = ifp;
  lnk->ifa.ifa_addr = reinterpret_cast<sockaddr *>(sdl);
  sockaddr_dl *mask = &lnk->mask;
  // The mask reaches just to the end of the name: for "eth0" it ends four bytes into sdl_data, and
  // those four bytes are 0xff. The link-layer address, stored behind the name, thus lies outside
  // it.
  mask->sdl_len = static_cast<uint8_t>(offsetof(sockaddr_dl, sdl_data) + namelen);
  std::memset(mask->sdl_data, 0xff, namelen);
  lnk->ifa.ifa_netmask = reinterpret_cast<sockaddr *>(mask);
  ifp->if_addr = &lnk->ifa;
  IF_ADDR_LOCK(ifp);
  TAILQ_INSERT_HEAD(&ifp->if_addrhead, &lnk->ifa, ifa_link);
  IF_ADDR_UNLOCK(ifp);
  ifp->if_broadcastaddr = nullptr;

  // From here other threads can find the interface. Its link-level address is already in place,
  // but the domains' data are filled in afterwards, with if_afdata_initialized raised once they
  // are there.
  IFNET_WLOCK();
  TAILQ_INSERT_TAIL(&V_ifnet, ifp, if_link);
  ifindex_table[ifp->if_index] = ifp;
  IFNET_WUNLOCK();

  // What a domain returns is kept under its family number and handed back to its dom_ifdetach when
  // the interface is detached.
  for (domain *dp = domains; dp; dp = dp->dom_next)
    if (dp->dom_ifattach) ifp->if_afdata[dp->dom_family] = dp->dom_ifattach(ifp);
  ifp->if_afdata_initialized++;
  rt_ifannouncemsg(ifp, 0);
}

// Being on V_ifnet decides whether there is anything to do: an interface never attached, or
// detached already, returns without effect. The ifnet itself stays allocated until if_free and any
// other holders let go.
void if_detach(ifnet *ifp) {
  IFNET_WLOCK();
  bool found = false;
  ifnet *iter;
  TAILQ_FOREACH(iter, &V_ifnet, if_link) {
    if (iter == ifp) {
      TAILQ_REMOVE(&V_ifnet, ifp, if_link);
      found = true;
      break;
    }
  }
  // The index stays reserved while the memory lives, so no new interface can receive it;
  // if_free_internal releases it.
  if (found) ifindex_table[ifp->if_index] = IFNET_HOLD;
  IFNET_WUNLOCK();
  if (!found) return;
  // Has to come before the addresses are removed, since if_down reports PRC_IFDOWN to the
  // protocols for every address still on the list.
  if_down(ifp);
  // Protocol addresses go first (each removes its own routes), then
  // whatever routes remain through the interface.
  for (domain *dp = domains; dp; dp = dp->dom_next)
    if (dp->dom_family == AF_INET) in_ifdetach(ifp);
  rt_flushifroutes(ifp);
  // Link-level multicast addresses left over.
  IF_ADDR_LOCK(ifp);
  ifmultiaddr *ifma;
  // Reference counts are not consulted: whatever remains is freed, protocol and link-level entries
  // alike, so users of these entries must have let go by now.
  while ((ifma = TAILQ_FIRST(&ifp->if_multiaddrs))) {
    TAILQ_REMOVE(&ifp->if_multiaddrs, ifma, ifma_link);
    kern_free(ifma->ifma_addr, M_IFMADDR);
    kern_free(ifma, M_IFMADDR);
  }
  IF_ADDR_UNLOCK(ifp);
  ifp->if_afdata_initialized--;
  for (domain *dp = domains; dp; dp = dp->dom_next)
    if (dp->dom_ifdetach && ifp->if_afdata[dp->dom_family]) {
      dp->dom_ifdetach(ifp, ifp->if_afdata[dp->dom_family]);
      ifp->if_afdata[dp->dom_family] = nullptr;
    }
  // The link-level address, last.
  IF_ADDR_LOCK(ifp);
  ifaddr *ifa;
  // The lock is released around ifa_free, so each round starts again from the head instead of
  // following a saved link. Only the list's reference is dropped; an address held elsewhere lives
  // on.
  while ((ifa = TAILQ_FIRST(&ifp->if_addrhead))) {
    TAILQ_REMOVE(&ifp->if_addrhead, ifa, ifa_link);
    IF_ADDR_UNLOCK(ifp);
    ifa_free(ifa);
    IF_ADDR_LOCK(ifp);
  }
  IF_ADDR_UNLOCK(ifp);
  ifp->if_addr = nullptr;
  if_qflush(ifp);
  rt_ifannouncemsg(ifp, 1);
}

ifnet *ifunit_ref(const char *name) {
  IFNET_RLOCK_NOSLEEP();
  ifnet *ifp;
  TAILQ_FOREACH(ifp, &V_ifnet, if_link) {
    if (std::strncmp(name, ifp->if_xname, IFNAMSIZ) == 0 && !(ifp->if_flags & IFF_DYING)) break;
  }
  // TAILQ_FOREACH leaves ifp null when it runs to the end, so an unknown name returns null.
  if (ifp) if_ref(ifp);
  IFNET_RUNLOCK_NOSLEEP();
  return ifp;
}

// Unlike ifunit_ref, this takes no reference and also finds interfaces marked IFF_DYING.
ifnet *ifunit(const char *name) {
  IFNET_RLOCK_NOSLEEP();
  ifnet *ifp;
  TAILQ_FOREACH(ifp, &V_ifnet, if_link) {
    if (std::strncmp(name, ifp->if_xname, IFNAMSIZ) == 0) break;
  }
  IFNET_RUNLOCK_NOSLEEP();
  return ifp;
}

// ---- address lookups -----------------------------------------------------------------------------------
// Each returns the address with a reference held (ifa_free it).

ifaddr *ifa_ifwithaddr(sockaddr *addr) {
  ifnet *ifp;
  ifaddr *ifa;
  IFNET_RLOCK_NOSLEEP();
  TAILQ_FOREACH(ifp, &V_ifnet, if_link) {
    IF_ADDR_LOCK(ifp);
    TAILQ_FOREACH(ifa, &ifp->if_addrhead, ifa_link) {
      if (ifa->ifa_addr->sa_family != addr->sa_family) continue;
      // On a broadcast interface its broadcast address counts as a match too, and the caller gets
      // the ifaddr that owns it. A length of 0 marks a broadcast address that was not filled in.
      if (sa_equal(addr, ifa->ifa_addr) ||
          ((ifp->if_flags & IFF_BROADCAST) && ifa->ifa_broadaddr && ifa->ifa_broadaddr->sa_len != 0 &&
           sa_equal(ifa->ifa_broadaddr, addr))) {
        ifa_ref(ifa);
        IF_ADDR_UNLOCK(ifp);
        IFNET_RUNLOCK_NOSLEEP();
        return ifa;
      }
    }
    IF_ADDR_UNLOCK(ifp);
  }
  IFNET_RUNLOCK_NOSLEEP();
  return nullptr;
}

// Answers yes or no and returns the reference at once, so the address may be gone by the time the
// caller acts on the answer.
int ifa_ifwithaddr_check(sockaddr *addr) {
  ifaddr *ifa = ifa_ifwithaddr(addr);
  if (!ifa) return 0;
  ifa_free(ifa);
  return 1;
}

ifaddr *ifa_ifwithbroadaddr(sockaddr *addr) {
  ifnet *ifp;
  ifaddr *ifa;
  IFNET_RLOCK_NOSLEEP();
  TAILQ_FOREACH(ifp, &V_ifnet, if_link) {
    IF_ADDR_LOCK(ifp);
    TAILQ_FOREACH(ifa, &ifp->if_addrhead, ifa_link) {
      if (ifa->ifa_addr->sa_family != addr->sa_family) continue;
      if ((ifp->if_flags & IFF_BROADCAST) && ifa->ifa_broadaddr && ifa->ifa_broadaddr->sa_len != 0 &&
          sa_equal(ifa->ifa_broadaddr, addr)) {
        ifa_ref(ifa);
        IF_ADDR_UNLOCK(ifp);
        IFNET_RUNLOCK_NOSLEEP();
        return ifa;
      }
    }
    IF_ADDR_UNLOCK(ifp);
  }
  IFNET_RUNLOCK_NOSLEEP();
  return nullptr;
}

// Looks for the far end of a point-to-point link and returns the local ifaddr that goes with it.
ifaddr *ifa_ifwithdstaddr(sockaddr *addr) {
  ifnet *ifp;
  ifaddr *ifa;
  IFNET_RLOCK_NOSLEEP();
  TAILQ_FOREACH(ifp, &V_ifnet, if_link) {
    if (!(ifp->if_flags & IFF_POINTOPOINT)) continue;
    IF_ADDR_LOCK(ifp);
    TAILQ_FOREACH(ifa, &ifp->if_addrhead, ifa_link) {
      if (ifa->ifa_addr->sa_family != addr->sa_family) continue;
      if (ifa->ifa_dstaddr && sa_equal(addr, ifa->ifa_dstaddr)) {
        ifa_ref(ifa);
        IF_ADDR_UNLOCK(ifp);
        IFNET_RUNLOCK_NOSLEEP();
        return ifa;
      }
    }
    IF_ADDR_UNLOCK(ifp);
  }
  IFNET_RUNLOCK_NOSLEEP();
  return nullptr;
}

// Masked compare of two addresses of one family, the mask's length ruling.
static bool masked_equal(const sockaddr *a, const sockaddr *b, const sockaddr *mask) {
  const auto *cp = reinterpret_cast<const uint8_t *>(a);
  const auto *cp2 = reinterpret_cast<const uint8_t *>(b);
  const auto *cp3 = reinterpret_cast<const uint8_t *>(mask);
  int len = mask->sa_len;
  // Starts at 2 to skip sa_len and sa_family. Bytes beyond the mask's length count as masked out:
  // an IPv4 /24 mask of length 7 tests address bytes 4 to 6 and ignores the host byte at 7. The
  // port, bytes 2 and 3, is ignored because the mask is zero there.
  for (int i = 2; i < len && i < a->sa_len && i < b->sa_len; i++)
    if ((cp[i] ^ cp2[i]) & cp3[i]) return false;
  return true;
}

// Measures how specific a mask is: a /24 gives 24, a /8 gives 8, and one with no bits set gives 0.
static int mask_bits(const sockaddr *mask) {
  int n = 0;
  const auto *cp = reinterpret_cast<const uint8_t *>(mask);
  for (int i = 2; i < mask->sa_len; i++) n += __builtin_popcount(cp[i]);
  return n;
}

// Finds the address whose network contains addr, the longest mask winning across all interfaces.
// With ignore_ptp 0, a point-to-point interface matches only by its exact far end, and such a
// match ends the search at once. A non-zero ignore_ptp does not skip these interfaces but judges
// them by netmask like the others.
ifaddr *ifa_ifwithnet(sockaddr *addr, int ignore_ptp) {
  ifnet *ifp;
  ifaddr *ifa, *ifa_maybe = nullptr;
  // Below 0, so that a mask with no bits set can still win when nothing better matches.
  int best = -1;
  IFNET_RLOCK_NOSLEEP();
  TAILQ_FOREACH(ifp, &V_ifnet, if_link) {
    IF_ADDR_LOCK(ifp);
    TAILQ_FOREACH(ifa, &ifp->if_addrhead, ifa_link) {
      if (ifa->ifa_addr->sa_family != addr->sa_family) continue;
      if ((ifp->if_flags & IFF_POINTOPOINT) && !ignore_ptp) {
        if (ifa->ifa_dstaddr && sa_equal(addr, ifa->ifa_dstaddr)) {
          ifa_ref(ifa);
          IF_ADDR_UNLOCK(ifp);
          IFNET_RUNLOCK_NOSLEEP();
          if (ifa_maybe) ifa_free(ifa_maybe);
          return ifa;
        }
        continue;
      }
      if (!ifa->ifa_netmask || !masked_equal(addr, ifa->ifa_addr, ifa->ifa_netmask)) continue;
      int bits = mask_bits(ifa->ifa_netmask);
      // Strictly greater, so among equal masks the first found stays. A /16 found first is
      // replaced by a later /24, as 24 > 16, and its reference is released.
      if (bits > best) {
        ifa_ref(ifa);
        if (ifa_maybe) ifa_free(ifa_maybe);
        ifa_maybe = ifa;
        best = bits;
      }
    }
    IF_ADDR_UNLOCK(ifp);
  }
  IFNET_RUNLOCK_NOSLEEP();
  return ifa_maybe;
}

// Picks the address of one interface best suited to reach addr: an exact or network match, else
// the first address of the same family. Null means the interface has no address of that family, or
// the family is out of range.
ifaddr *ifaof_ifpforaddr(sockaddr *addr, ifnet *ifp) {
  ifaddr *ifa, *ifa_maybe = nullptr;
  u_int af = addr->sa_family;
  if (af >= AF_MAX) return nullptr;
  IF_ADDR_LOCK(ifp);
  TAILQ_FOREACH(ifa, &ifp->if_addrhead, ifa_link) {
    if (ifa->ifa_addr->sa_family != af) continue;
    // Held without a reference, which is enough because the address lock is kept until the chosen
    // one gets its own after the loop.
    if (!ifa_maybe) ifa_maybe = ifa;
    // Without a mask there is no network to compare, so only an exact match on the local or
    // far-end address counts.
    if (!ifa->ifa_netmask) {
      if (sa_equal(addr, ifa->ifa_addr) || (ifa->ifa_dstaddr && sa_equal(addr, ifa->ifa_dstaddr))) goto done;
      continue;
    }
    if (ifp->if_flags & IFF_POINTOPOINT) {
      if (ifa->ifa_dstaddr && sa_equal(addr, ifa->ifa_dstaddr)) goto done;
    } else if (masked_equal(addr, ifa->ifa_addr, ifa->ifa_netmask)) {
      goto done;
    }
  }
  ifa = ifa_maybe;
done:
  if (ifa) ifa_ref(ifa);
  IF_ADDR_UNLOCK(ifp);
  return ifa;
}

// Chooses the local address a new route will use, trying the narrowest match first: far end or own
// address, then a containing network, then the existing route to the gateway. The result carries a
// reference; null means the gateway cannot be reached directly.
ifaddr *ifa_ifwithroute_fib(int flags, sockaddr *dst, sockaddr *gateway, u_int fibnum) {
  ifaddr *ifa = nullptr;
  bool not_found = false;
  if (!(flags & RTF_GATEWAY)) {
    if (flags & RTF_HOST) ifa = ifa_ifwithdstaddr(dst);
    // On a route without RTF_GATEWAY, the gateway argument names one of our own interface
    // addresses rather than another machine.
    if (!ifa) ifa = ifa_ifwithaddr(gateway);
  } else {
    ifa = ifa_ifwithdstaddr(gateway);
  }
  if (!ifa) ifa = ifa_ifwithnet(gateway, 0);
  if (!ifa) {
    // RTF_RNH_LOCKED is passed on so that a caller already holding the routing table's lock does
    // not take it a second time.
    rtentry *rt = rtalloc1_fib(gateway, 0, flags & RTF_RNH_LOCKED, fibnum);
    if (!rt) return nullptr;
    // A gateway reachable only through the default route is dismissed.
    if (gateway->sa_family == AF_INET && satosin(rt_key(rt))->sin_addr.s_addr == INADDR_ANY) not_found = true;
    if (!not_found && rt->rt_ifa) {
      ifa = rt->rt_ifa;
      // Taken before the route is released below, since until then the route's own reference is
      // what keeps the address alive.
      ifa_ref(ifa);
    }
    RT_REMREF(rt);
    RT_UNLOCK(rt);
    if (not_found || !ifa) return nullptr;
  }
  // The gateway may be of another family than the destination, such as a link-level address for an
  // IPv4 route. An address of dst's family on the same interface is then preferred; without one
  // the first choice stands. Either way one reference remains.
  if (ifa->ifa_addr->sa_family != dst->sa_family) {
    ifaddr *oifa = ifa;
    ifa = ifaof_ifpforaddr(dst, ifa->ifa_ifp);
    if (!ifa)
      ifa = oifa;
    else
      ifa_free(oifa);
  }
  return ifa;
}

ifaddr *ifa_ifwithroute(int flags, sockaddr *dst, sockaddr *gateway) {
  return ifa_ifwithroute_fib(flags, dst, gateway, 0);
}

// ---- state ----------------------------------------------------------------------------------------------

void if_down(ifnet *ifp) {
  // Changes the state and informs the protocols but does not call the driver; in the SIOCSIFFLAGS
  // path, ifhwioctl does that afterwards.
  ifp->if_flags &= ~IFF_UP;
  getmicrotime(&ifp->if_lastchange);
  ifaddr *ifa;
  TAILQ_FOREACH(ifa, &ifp->if_addrhead, ifa_link) pfctlinput(PRC_IFDOWN, ifa->ifa_addr);
  if_qflush(ifp);
  rt_ifmsg(ifp);
}

void if_up(ifnet *ifp) {
  ifp->if_flags |= IFF_UP;
  getmicrotime(&ifp->if_lastchange);
  ifaddr *ifa;
  TAILQ_FOREACH(ifa, &ifp->if_addrhead, ifa_link) pfctlinput(PRC_IFUP, ifa->ifa_addr);
  rt_ifmsg(ifp);
}

void if_link_state_change(ifnet *ifp, int link_state) {
  // A repeated report of the same state sends no routing message.
  if (ifp->if_link_state == link_state) return;
  ifp->if_link_state = static_cast<u_char>(link_state);
  rt_ifmsg(ifp);
}

// A counted flag: only the first switch on and the last switch off change if_flags and reach the
// driver. After two calls to ifpromisc with 1 and one with 0, the count is 1 and IFF_PROMISC stays
// set. Switching off at count 0 is EINVAL.
static int if_setflag(ifnet *ifp, int flag, int pflag, int *refcount, int onswitch) {
  int oldcount = *refcount, oldflags = ifp->if_flags;
  if (onswitch) {
    if ((*refcount)++ > 0) return 0;
    ifp->if_flags |= flag;
  } else {
    if (*refcount <= 0) return EINVAL;
    if (--(*refcount) > 0) return 0;
    ifp->if_flags &= ~flag;
  }
  if (!ifp->if_ioctl) return 0;
  ifreq ifr{};
  // ifreq carries the flags as two 16-bit halves: 0x28843 travels as 0x8843 here and 0x2 in
  // ifr_flagshigh.
  ifr.ifr_flags = static_cast<short>((ifp->if_flags | pflag) & 0xffff);
  ifr.ifr_flagshigh = static_cast<short>((ifp->if_flags | pflag) >> 16);
  int error = ifp->if_ioctl(ifp, SIOCSIFFLAGS, reinterpret_cast<caddr_t>(&ifr));
  // If the driver refuses, both the count and the flags go back, so the caller must not balance a
  // failed call with a switch off.
  if (error) {
    *refcount = oldcount;
    ifp->if_flags = oldflags;
  }
  return error;
}

int ifpromisc(ifnet *ifp, int pswitch) {
  return if_setflag(ifp, IFF_PROMISC, ifp->if_flags & IFF_PPROMISC, &ifp->if_pcount, pswitch);
}

int if_allmulti(ifnet *ifp, int onswitch) { return if_setflag(ifp, IFF_ALLMULTI, 0, &ifp->if_amcount, onswitch); }

int if_setlladdr(ifnet *ifp, const u_char *lladdr, int len) {
  ifaddr *ifa = ifp->if_addr;
  if (!ifa) return EINVAL;
  auto *sdl = reinterpret_cast<sockaddr_dl *>(ifa->ifa_addr);
  // The length has to equal the one already recorded. if_attach leaves sdl_alen at 0, so a real
  // address is refused until the link layer has set its first one.
  if (len != sdl->sdl_alen) return EINVAL;
  std::memcpy(LLADDR(sdl), lladdr, static_cast<size_t>(len));
  if (ifp->if_type == IFT_ETHER) {
    // Tell the interface, so it answers to the new address.
    if (ifp->if_ioctl) {
      ifreq ifr{};
      ifr.ifr_flags = static_cast<short>(ifp->if_flags & 0xffff);
      ifp->if_ioctl(ifp, SIOCSIFFLAGS, reinterpret_cast<caddr_t>(&ifr));
    }
  }
  return 0;
}

// ---- link-level multicast ----------------------------------------------------------------------------------

// IF_ADDR_LOCK held.
static ifmultiaddr *if_findmulti_locked(ifnet *ifp, const sockaddr *sa) {
  ifmultiaddr *ifma;
  TAILQ_FOREACH(ifma, &ifp->if_multiaddrs, ifma_link) {
    if (sa_equal(ifma->ifma_addr, sa)) return ifma;
  }
  return nullptr;
}

// Takes no reference; the entry may vanish after the unlock unless the caller already holds a
// membership.
ifmultiaddr *if_findmulti(ifnet *ifp, sockaddr *sa) {
  IF_ADDR_LOCK(ifp);
  ifmultiaddr *ifma = if_findmulti_locked(ifp, sa);
  IF_ADDR_UNLOCK(ifp);
  return ifma;
}

// Called with the address lock held, hence M_NOWAIT and the null checks. The address is copied, so
// sa stays the caller's, and the entry is not yet on any list.
static ifmultiaddr *if_allocmulti(ifnet *ifp, const sockaddr *sa, const sockaddr *llsa) {
  auto *ifma = static_cast<ifmultiaddr *>(kern_malloc(sizeof(ifmultiaddr), M_IFMADDR, M_NOWAIT | M_ZERO));
  if (!ifma) return nullptr;
  ifma->ifma_addr = static_cast<sockaddr *>(kern_malloc(sa->sa_len, M_IFMADDR, M_NOWAIT));
  if (!ifma->ifma_addr) {
    kern_free(ifma, M_IFMADDR);
    return nullptr;
  }
  std::memcpy(ifma->ifma_addr, sa, sa->sa_len);
  ifma->ifma_ifp = ifp;
  ifma->ifma_refcount = 1;
  (void)llsa;
  return ifma;
}

static void if_freemulti(ifmultiaddr *ifma) {
  kern_free(ifma->ifma_addr, M_IFMADDR);
  kern_free(ifma, M_IFMADDR);
}

// Joins a group. The list can hold two linked entries for it: the protocol address and the
// link-level address it maps to. ETHER_MAP_IP_MULTICAST keeps only the low 23 bits of an IPv4
// group, so two groups may share one link-level entry, whose count is then 2.
int if_addmulti(ifnet *ifp, sockaddr *sa, ifmultiaddr **retifma) {
  // Set by if_resolvemulti when there is a mapping, and owned here: each exit after a successful
  // resolve frees it, since if_allocmulti makes its own copy.
  sockaddr *llsa = nullptr;
  int error = 0;
  if (retifma) *retifma = nullptr;
  IF_ADDR_LOCK(ifp);
  ifmultiaddr *ifma = if_findmulti_locked(ifp, sa);
  if (ifma) {
    ifma->ifma_refcount++;
    if (retifma) *retifma = ifma;
    IF_ADDR_UNLOCK(ifp);
    return 0;
  }
  IF_ADDR_UNLOCK(ifp);
  // The link-level address the protocol address maps to.
  if (ifp->if_resolvemulti) {
    error = ifp->if_resolvemulti(ifp, &llsa, sa);
    if (error) return error;
  }
  IF_ADDR_LOCK(ifp);
  ifma = if_findmulti_locked(ifp, sa);  // someone may have added it meanwhile
  if (ifma) {
    ifma->ifma_refcount++;
    if (retifma) *retifma = ifma;
    IF_ADDR_UNLOCK(ifp);
    if (llsa) kern_free(llsa, M_IFMADDR);
    return 0;
  }
  ifma = if_allocmulti(ifp, sa, llsa);
  if (!ifma) {
    IF_ADDR_UNLOCK(ifp);
    if (llsa) kern_free(llsa, M_IFMADDR);
    return ENOMEM;
  }
  bool new_ll = false;
  if (llsa) {
    ifmultiaddr *ll = if_findmulti_locked(ifp, llsa);
    if (ll) {
      // Counts the protocol entries that map here, not their joins: a repeated join of one group
      // raises only that group's own count and returns earlier.
      ll->ifma_refcount++;
    } else {
      ll = if_allocmulti(ifp, llsa, nullptr);
      if (!ll) {
        // Not on the list yet, so freeing it is the whole undo.
        if_freemulti(ifma);
        IF_ADDR_UNLOCK(ifp);
        kern_free(llsa, M_IFMADDR);
        return ENOMEM;
      }
      TAILQ_INSERT_HEAD(&ifp->if_multiaddrs, ll, ifma_link);
      new_ll = true;
    }
    // Points into the link-level entry instead of copying; the count held on that entry keeps it
    // valid.
    ifma->ifma_lladdr = ll->ifma_addr;
    ifma->ifma_llifma = ll;
  }
  TAILQ_INSERT_HEAD(&ifp->if_multiaddrs, ifma, ifma_link);
  if (retifma) *retifma = ifma;
  IF_ADDR_UNLOCK(ifp);
  if (llsa) kern_free(llsa, M_IFMADDR);
  rt_newmaddrmsg(RTM_NEWADDR, ifma);
  // A new link-level group: the interface reprograms its filter.
  if (new_ll && ifp->if_ioctl) (void)ifp->if_ioctl(ifp, SIOCADDMULTI, nullptr);
  return 0;
}

// IF_ADDR_LOCK held. 1 when the link-level filter changed.
static int if_delmulti_locked(ifnet *ifp, ifmultiaddr *ifma) {
  if (--ifma->ifma_refcount > 0) return 0;
  TAILQ_REMOVE(&ifp->if_multiaddrs, ifma, ifma_link);
  // Must be read before if_freemulti releases ifma. With two groups sharing one link-level entry,
  // removing the first takes its count from 2 to 1 and returns 0; removing the second frees it and
  // returns 1.
  ifmultiaddr *ll = ifma->ifma_llifma;
  if_freemulti(ifma);
  if (ll && --ll->ifma_refcount == 0) {
    TAILQ_REMOVE(&ifp->if_multiaddrs, ll, ifma_link);
    if_freemulti(ll);
    return 1;
  }
  return 0;
}

int if_delmulti(ifnet *ifp, sockaddr *sa) {
  IF_ADDR_LOCK(ifp);
  ifmultiaddr *ifma = if_findmulti_locked(ifp, sa);
  if (!ifma) {
    IF_ADDR_UNLOCK(ifp);
    return ENOENT;
  }
  int lastref = if_delmulti_locked(ifp, ifma);
  IF_ADDR_UNLOCK(ifp);
  // Called after the unlock, so the driver's hook is free to take the address lock and walk the
  // remaining groups.
  if (lastref && ifp->if_ioctl) (void)ifp->if_ioctl(ifp, SIOCDELMULTI, nullptr);
  return 0;
}

void if_delmulti_ifma(ifmultiaddr *ifma) {
  // Fetched first, because ifma may be freed by the call below.
  ifnet *ifp = ifma->ifma_ifp;
  IF_ADDR_LOCK(ifp);
  int lastref = if_delmulti_locked(ifp, ifma);
  IF_ADDR_UNLOCK(ifp);
  if (lastref && ifp->if_ioctl) (void)ifp->if_ioctl(ifp, SIOCDELMULTI, nullptr);
}

// ---- send queues -------------------------------------------------------------------------------------------

void _IF_ENQUEUE(ifaltq *ifq, mbuf *m) {
  // The caller holds the queue lock and has checked for room; no limit is applied here. A stale
  // link would drag foreign packets into the queue.
  m->m_nextpkt = nullptr;
  if (ifq->ifq_tail)
    ifq->ifq_tail->m_nextpkt = m;
  else
    ifq->ifq_head = m;
  ifq->ifq_tail = m;
  ifq->ifq_len++;
}

mbuf *_IF_DEQUEUE(ifaltq *ifq) {
  mbuf *m = ifq->ifq_head;
  if (m) {
    // When the last packet leaves, the tail must be cleared as well, or the next _IF_ENQUEUE would
    // link onto a packet no longer queued.
    if (!(ifq->ifq_head = m->m_nextpkt)) ifq->ifq_tail = nullptr;
    m->m_nextpkt = nullptr;
    ifq->ifq_len--;
  }
  return m;
}

// Queues m and starts the driver. The packet is consumed either way: on a full queue it is freed
// and ENOBUFS returned, so the caller must not touch it afterwards. ifp may be null, which leaves
// out the counters and the start.
int if_handoff(ifaltq *ifq, mbuf *m, ifnet *ifp, int adjust) {
  // Read now, because once the queue is unlocked another thread may already have sent and freed m.
  int mflags = m->m_flags, len = m->m_pkthdr.len;
  IF_LOCK(ifq);
  if (_IF_QFULL(ifq)) {
    _IF_DROP(ifq);
    IF_UNLOCK(ifq);
    m_freem(m);
    if (ifp) ifp->if_oerrors++;
    return ENOBUFS;
  }
  _IF_ENQUEUE(ifq, m);
  IF_UNLOCK(ifq);
  if (ifp) {
    ifp->if_obytes += static_cast<u_long>(len + adjust);
    if (mflags & (M_BCAST | M_MCAST)) ifp->if_omcasts++;
    // While IFF_DRV_OACTIVE is set the driver is not called; the packet stays queued for it to
    // collect later.
    if (!(ifp->if_drv_flags & IFF_DRV_OACTIVE) && ifp->if_start) ifp->if_start(ifp);
  }
  return 0;
}

// Moves packets in batches to a private list so that most calls avoid the queue lock. With
// ifq_drv_maxlen 4 and six packets waiting, the first call returns packet 1, sets aside 2 to 5 and
// leaves 6; the next four calls take no lock. The private list has no lock of its own, so the
// driver must serialise its callers.
mbuf *IFQ_DRV_DEQUEUE(ifaltq *ifq) {
  mbuf *m = ifq->ifq_drv_head;
  if (m) {
    if (!(ifq->ifq_drv_head = m->m_nextpkt)) ifq->ifq_drv_tail = nullptr;
    m->m_nextpkt = nullptr;
    ifq->ifq_drv_len--;
    return m;
  }
  IF_LOCK(ifq);
  m = _IF_DEQUEUE(ifq);
  while (ifq->ifq_drv_len < ifq->ifq_drv_maxlen) {
    mbuf *m0 = _IF_DEQUEUE(ifq);
    if (!m0) break;
    m0->m_nextpkt = nullptr;
    if (!ifq->ifq_drv_tail)
      ifq->ifq_drv_head = m0;
    else
      ifq->ifq_drv_tail->m_nextpkt = m0;
    ifq->ifq_drv_tail = m0;
    ifq->ifq_drv_len++;
  }
  IF_UNLOCK(ifq);
  return m;
}

// Both lengths are read without the lock, so the answer is a snapshot that a concurrent enqueue
// can outdate.
bool IFQ_DRV_IS_EMPTY(ifaltq *ifq) { return ifq->ifq_drv_len == 0 && ifq->ifq_len == 0; }

// ---- ioctls ----------------------------------------------------------------------------------------------------

static int ifhwioctl(u_long cmd, ifnet *ifp, caddr_t data, thread *td) {
  auto *ifr = reinterpret_cast<ifreq *>(data);
  int error = 0;
  (void)td;
  switch (cmd) {
    case SIOCGIFINDEX:
      ifr->ifr_index = static_cast<short>(ifp->if_index);
      break;
    case SIOCGIFFLAGS: {
      // The driver's own flags live in a separate word and are merged in only for reporting.
      int temp_flags = ifp->if_flags | ifp->if_drv_flags;
      ifr->ifr_flags = static_cast<short>(temp_flags & 0xffff);
      ifr->ifr_flagshigh = static_cast<short>(temp_flags >> 16);
      break;
    }
    case SIOCGIFCAP:
      ifr->ifr_reqcap = ifp->if_capabilities;
      ifr->ifr_curcap = ifp->if_capenable;
      break;
    case SIOCGIFMETRIC:
      ifr->ifr_metric = static_cast<int>(ifp->if_metric);
      break;
    case SIOCGIFMTU:
      ifr->ifr_mtu = static_cast<int>(ifp->if_mtu);
      break;
    case SIOCSIFFLAGS: {
      // ifr_flags is a signed short, so the mask is needed: 0x8843 would widen to 0xffff8843 and
      // set all the high bits. With ifr_flagshigh 0x2 the result is 0x28843.
      int new_flags = (ifr->ifr_flags & 0xffff) | (ifr->ifr_flagshigh << 16);
      if ((ifp->if_flags & IFF_UP) && !(new_flags & IFF_UP))
        if_down(ifp);
      else if ((new_flags & IFF_UP) && !(ifp->if_flags & IFF_UP))
        if_up(ifp);
      // IFF_PPROMISC is the lasting request made by ioctl, IFF_PROMISC the mode in force. Dropping
      // the request ends the mode only if no ifpromisc user is still counted in if_pcount.
      if ((new_flags ^ ifp->if_flags) & IFF_PPROMISC) {
        if (new_flags & IFF_PPROMISC)
          ifp->if_flags |= IFF_PROMISC;
        else if (ifp->if_pcount == 0)
          ifp->if_flags &= ~IFF_PROMISC;
      }
      // The bits in IFF_CANTCHANGE keep their present value whatever the caller sent; all others
      // are taken from the request. This comes after the comparisons above, which need the old
      // flags.
      ifp->if_flags = (ifp->if_flags & IFF_CANTCHANGE) | (new_flags & ~IFF_CANTCHANGE);
      if (ifp->if_ioctl) (void)ifp->if_ioctl(ifp, cmd, data);
      getmicrotime(&ifp->if_lastchange);
      break;
    }
    case SIOCSIFCAP:
      // Refuses any capability the interface lacks: with 0x3 supported, a request for 0x5 leaves
      // 0x4 over and fails.
      if (ifr->ifr_reqcap & ~ifp->if_capabilities) return EINVAL;
      if (!ifp->if_ioctl) return EOPNOTSUPP;
      error = ifp->if_ioctl(ifp, cmd, data);
      break;
    case SIOCSIFMETRIC:
      ifp->if_metric = static_cast<u_long>(ifr->ifr_metric);
      getmicrotime(&ifp->if_lastchange);
      break;
    case SIOCSIFMTU: {
      u_long oldmtu = ifp->if_mtu;
      if (ifr->ifr_mtu < 72 || ifr->ifr_mtu > 65535) return EINVAL;
      if (!ifp->if_ioctl) return EOPNOTSUPP;
      error = ifp->if_ioctl(ifp, cmd, data);
      // The driver's handler is what stores the new if_mtu; comparing with the old value keeps a
      // request that changes nothing from sending a message.
      if (error == 0) {
        getmicrotime(&ifp->if_lastchange);
        if (ifp->if_mtu != oldmtu) rt_ifmsg(ifp);
      }
      break;
    }
    case SIOCADDMULTI:
    case SIOCDELMULTI:
      if (!(ifp->if_flags & IFF_MULTICAST)) return EOPNOTSUPP;
      if (cmd == SIOCADDMULTI) {
        ifmultiaddr *ifma;
        error = if_addmulti(ifp, &ifr->ifr_addr, &ifma);
      } else {
        error = if_delmulti(ifp, &ifr->ifr_addr);
      }
      if (error == 0) getmicrotime(&ifp->if_lastchange);
      break;
    case SIOCSIFLLADDR:
      // Here sa_len carries the length of the raw address in sa_data, 6 for Ethernet, not the size
      // of the sockaddr.
      error = if_setlladdr(ifp, reinterpret_cast<u_char *>(ifr->ifr_addr.sa_data), ifr->ifr_addr.sa_len);
      break;
    default:
      // Not a final error: it tells ifioctl to offer the request to the protocol.
      error = ENOIOCTL;
      break;
  }
  return error;
}

// Writes one ifreq per protocol address and sets ifc_len to the bytes used. A short buffer is no
// error: room for two and a half records yields two, so a caller that gets a nearly full buffer
// should retry with a larger one.
int ifconf(u_long, caddr_t data) {
  auto *ifc = reinterpret_cast<struct ifconf *>(data);
  if (ifc->ifc_len < 0) return EINVAL;
  size_t space = static_cast<size_t>(ifc->ifc_len), used = 0;
  char *out = ifc->ifc_buf;
  ifnet *ifp;
  IFNET_RLOCK_NOSLEEP();
  TAILQ_FOREACH(ifp, &V_ifnet, if_link) {
    int addrs = 0;
    IF_ADDR_LOCK(ifp);
    ifaddr *ifa;
    TAILQ_FOREACH(ifa, &ifp->if_addrhead, ifa_link) {
      sockaddr *sa = ifa->ifa_addr;
      if (sa->sa_family == AF_LINK) continue;
      addrs++;
      // The subtraction cannot wrap, since used grows only after a whole record was found to fit.
      if (space - used < sizeof(ifreq)) break;
      ifreq ifr{};
      std::memcpy(ifr.ifr_name, ifp->if_xname, IFNAMSIZ);
      // The record has room for a plain sockaddr; a longer address is cut to that size.
      std::memcpy(&ifr.ifr_addr, sa, sa->sa_len <= sizeof(sockaddr) ? sa->sa_len : sizeof(sockaddr));
      std::memcpy(out + used, &ifr, sizeof ifr);
      used += sizeof ifr;
    }
    IF_ADDR_UNLOCK(ifp);
    // An interface with no protocol address still appears once, by name, with a zeroed address.
    if (addrs == 0 && space - used >= sizeof(ifreq)) {
      ifreq ifr{};
      std::memcpy(ifr.ifr_name, ifp->if_xname, IFNAMSIZ);
      std::memcpy(out + used, &ifr, sizeof ifr);
      used += sizeof ifr;
    }
  }
  IFNET_RUNLOCK_NOSLEEP();
  ifc->ifc_len = static_cast<int>(used);
  return 0;
}

int ifioctl(socket *so, u_long cmd, caddr_t data, thread *td) {
  // These requests are served before the name lookup, as they concern the whole list or the
  // cloners and need no attached interface of that name.
  switch (cmd) {
    case SIOCGIFCONF:
      return ifconf(cmd, data);
    case SIOCIFCREATE:
    case SIOCIFCREATE2: {
      auto *ifr = reinterpret_cast<ifreq *>(data);
      return if_clone_create(ifr->ifr_name, sizeof(ifr->ifr_name), cmd == SIOCIFCREATE2 ? ifr->ifr_data : nullptr);
    }
    case SIOCIFDESTROY:
      return if_clone_destroy(reinterpret_cast<ifreq *>(data)->ifr_name);
    case SIOCIFGCLONERS:
      return if_clone_list(reinterpret_cast<if_clonereq *>(data));
    default:
      break;
  }
  auto *ifr = reinterpret_cast<ifreq *>(data);
  // The reference keeps the interface alive through the handlers below; every return from here on
  // must release it.
  ifnet *ifp = ifunit_ref(ifr->ifr_name);
  if (!ifp) return ENXIO;
  int error = ifhwioctl(cmd, ifp, data, td);
  if (error != ENOIOCTL) {
    if_rele(ifp);
    return error;
  }
  if (!so->so_proto) {
    if_rele(ifp);
    return EOPNOTSUPP;
  }
  // The protocol behind the socket comes next, and the driver is asked only if the protocol
  // answers EOPNOTSUPP.
  error = so->so_proto->pr_usrreqs->pru_control(so, cmd, data, ifp, td);
  if (error == EOPNOTSUPP && ifp->if_ioctl) error = ifp->if_ioctl(ifp, cmd, data);
  if_rele(ifp);
  return error;
}

// ---- sysctls ------------------------------------------------------------------------------------------------------

SYSCTL_NODE(_net, OID_AUTO, link, CTLFLAG_RW, nullptr, "Link layers");
SYSCTL_NODE(_net_link, OID_AUTO, generic, CTLFLAG_RW, nullptr, "Generic link-management");
// Appears as net.link.generic.ifcount, read-only and served straight from V_if_index.
SYSCTL_INT(_net_link_generic, OID_AUTO, ifcount, CTLFLAG_RD, &V_if_index, 0, "Number of configured interfaces");
SYSCTL_SET(if_sysctls, &sysctl___net_link, &sysctl___net_link_generic, &sysctl___net_link_generic_ifcount);

}  // namespace bsd
