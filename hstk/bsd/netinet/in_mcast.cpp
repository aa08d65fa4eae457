// IPv4 multicast: the sockets' memberships and source filters (the IP
// multicast socket options), the host's memberships per interface
// (in_multi) with their merged filters, and the delivery decision for a
// datagram (imo_multi_filter).
//
// The interface driver is told of each join (before anything changes; its
// refusal ends the join) and of each leave (once the membership is found),
// so the adapters receive the group.
//
// Locks: the socket's block lock, then in_multi_mtx (IN_MULTI_LOCK), then
// an interface's address lock. IGMP packets built under IN_MULTI_LOCK go
// out after it is released (igmp_flush_pending).
//
// Callers: ip_ctloutput, in_control (all-hosts), UDP input. Below: IGMP,
// the interface layer's link-level memberships.

#include <cstring>

#include "bsd/net/route.h"
#include "bsd/netinet/hstk_hooks.h"
#include "bsd/netinet/igmp_var.h"
#include "bsd/netinet/in_pcb.h"
#include "bsd/netinet/in_var.h"
#include "bsd/netinet/ip_var.h"
#include "bsd/sys/malloc.h"
#include "bsd/sys/mbuf.h"
#include "bsd/sys/socketvar.h"
#include "bsd/sys/sysctl.h"
#include "bsd/sys/systm.h"

namespace bsd {

// Merges the multicast filters of many sockets into one membership per group and interface, and
// tests arriving datagrams against each socket's own filter. An in_multi counts, for each source,
// the sockets that include it and those that exclude it; inm_apply adds or removes one socket's
// whole filter in these counts, and igmp_change_state is called once they are up to date. Changing
// the filter of a joined socket therefore means remove, edit and add back, all under
// IN_MULTI_LOCK, and a failure runs the same steps in reverse. Source lists hold host-order
// addresses in ascending order; group addresses stay in network order.
MALLOC_DEFINE(M_IPMADDR, "in_multi", "IPv4 multicast group");
MALLOC_DEFINE(M_IPMOPTS, "ip_moptions", "IPv4 multicast options");
MALLOC_DEFINE(M_IPMSOURCE, "ip_msource", "IPv4 multicast source filter");

mtx in_multi_mtx;
mtx_args in_multi_mtx_args = {&in_multi_mtx, "in_multi_mtx", MTX_DEF};
// Boot tunables (kern_sysinit_table) and sysctls.
u_long in_mcast_maxgrpsrc = IP_MAX_GROUP_SRC_FILTER;
// Compared with the list of one membership, so a socket with several groups may hold this many
// sources in each.
int in_mcast_maxsocksrc = IP_MAX_SOURCE_FILTER;
// Copied into a socket's options when they are created; a later change does not reach sockets that
// already have them.
int in_mcast_loop = IP_DEFAULT_MULTICAST_LOOP;

// ---- source lists ---------------------------------------------------------------------------

static u_int srclist_pos(const in_srclist *sl, in_addr_t haddr) {
  // Finds the first index whose address is not below haddr, or sl_count when all are lower. In
  // {10, 20, 30}, 20 gives 1 and 25 gives 2, which is also where 25 would be inserted.
  u_int lo = 0, hi = sl->sl_count;
  while (lo < hi) {
    u_int mid = (lo + hi) / 2;
    if (sl->sl_addr[mid] < haddr)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// The position may be sl_count, so the bound is tested before the element is read; this also
// covers an empty list, whose array may be null.
bool in_srclist_has(const in_srclist *sl, in_addr_t haddr) {
  u_int i = srclist_pos(sl, haddr);
  return i < sl->sl_count && sl->sl_addr[i] == haddr;
}

// A source already present counts as success and is not added twice; callers that must refuse
// duplicates ask in_srclist_has first. On ENOMEM the list is unchanged.
int in_srclist_add(in_srclist *sl, in_addr_t haddr) {
  u_int i = srclist_pos(sl, haddr);
  if (i < sl->sl_count && sl->sl_addr[i] == haddr) return 0;
  if (sl->sl_count == sl->sl_cap) {
    u_int ncap = sl->sl_cap ? sl->sl_cap * 2 : 4;
    // The result goes to a local first: when the allocation fails, the list still owns its old
    // array. M_NOWAIT is needed because callers hold IN_MULTI_LOCK.
    auto *n = static_cast<in_addr_t *>(kern_realloc(sl->sl_addr, sizeof(in_addr_t) * ncap, M_IPMSOURCE, M_NOWAIT));
    if (!n) return ENOMEM;
    sl->sl_addr = n;
    sl->sl_cap = ncap;
  }
  std::memmove(&sl->sl_addr[i + 1], &sl->sl_addr[i], sizeof(in_addr_t) * (sl->sl_count - i));
  sl->sl_addr[i] = haddr;
  sl->sl_count++;
  return 0;
}

// The capacity is kept, so putting back a source that was just deleted needs no memory. The undo
// paths below depend on this.
bool in_srclist_del(in_srclist *sl, in_addr_t haddr) {
  u_int i = srclist_pos(sl, haddr);
  if (i >= sl->sl_count || sl->sl_addr[i] != haddr) return false;
  std::memmove(&sl->sl_addr[i], &sl->sl_addr[i + 1], sizeof(in_addr_t) * (sl->sl_count - i - 1));
  sl->sl_count--;
  return true;
}

// Leaves an empty list that can be filled or cleared again.
void in_srclist_clear(in_srclist *sl) {
  if (sl->sl_addr) kern_free(sl->sl_addr, M_IPMSOURCE);
  *sl = in_srclist{};
}

// The copy is completed before the target is cleared, so ENOMEM leaves the target as it was.
int in_srclist_copy(in_srclist *to, const in_srclist *from) {
  in_srclist n{};
  if (from->sl_count) {
    n.sl_addr = static_cast<in_addr_t *>(kern_malloc(sizeof(in_addr_t) * from->sl_count, M_IPMSOURCE, M_NOWAIT));
    if (!n.sl_addr) return ENOMEM;
    std::memcpy(n.sl_addr, from->sl_addr, sizeof(in_addr_t) * from->sl_count);
    n.sl_count = n.sl_cap = from->sl_count;
  }
  in_srclist_clear(to);
  *to = n;
  return 0;
}

// ---- the host's memberships ------------------------------------------------------------------

uint8_t inm_fmode(const in_multi *inm) { return inm->inm_nexclude ? MCAST_EXCLUDE : MCAST_INCLUDE; }

// out must be an initialised list, since its old array is freed first. On ENOMEM it holds only
// part of the sources.
int inm_current_sources(const in_multi *inm, in_srclist *out) {
  in_srclist_clear(out);
  bool ex = inm->inm_nexclude > 0;
  for (u_int i = 0; i < inm->inm_nsrc; i++) {
    const ip_msource &s = inm->inm_srcs[i];
    // With exclusive sockets present, a source is refused only if each of them excludes it and no
    // socket includes it. Two sockets excluding {A, B} and {B, C} give the merged list {B}; a
    // third one including B makes it empty. Without exclusive sockets, the result is the union of
    // the included sources.
    bool listed = ex ? (s.ims_ex == inm->inm_nexclude && s.ims_in == 0) : s.ims_in > 0;
    if (listed && in_srclist_add(out, s.ims_haddr)) return ENOMEM;
  }
  return 0;
}

// The pointer returned is good only until the next insertion or compaction, as both move records
// within the array.
static ip_msource *inm_source(in_multi *inm, in_addr_t haddr, bool create) {
  u_int lo = 0, hi = inm->inm_nsrc;
  while (lo < hi) {
    u_int mid = (lo + hi) / 2;
    if (inm->inm_srcs[mid].ims_haddr < haddr)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo < inm->inm_nsrc && inm->inm_srcs[lo].ims_haddr == haddr) return &inm->inm_srcs[lo];
  // The limit counts distinct sources of the group over all its sockets; a source already recorded
  // is found above and is not subject to it.
  if (!create || inm->inm_nsrc >= in_mcast_maxgrpsrc) return nullptr;
  if (inm->inm_nsrc == inm->inm_srccap) {
    u_int ncap = inm->inm_srccap ? inm->inm_srccap * 2 : 4;
    auto *n = static_cast<ip_msource *>(kern_realloc(inm->inm_srcs, sizeof(ip_msource) * ncap, M_IPMSOURCE, M_NOWAIT));
    if (!n) return nullptr;
    inm->inm_srcs = n;
    inm->inm_srccap = ncap;
  }
  std::memmove(&inm->inm_srcs[lo + 1], &inm->inm_srcs[lo], sizeof(ip_msource) * (inm->inm_nsrc - lo));
  inm->inm_srcs[lo] = ip_msource{haddr, 0, 0};
  inm->inm_nsrc++;
  return &inm->inm_srcs[lo];
}

// Counts with no socket behind them go.
static void inm_compact(in_multi *inm) {
  // Survivors move down in place and keep their order, which the binary search in inm_source
  // needs.
  u_int j = 0;
  for (u_int i = 0; i < inm->inm_nsrc; i++)
    if (inm->inm_srcs[i].ims_ex || inm->inm_srcs[i].ims_in) inm->inm_srcs[j++] = inm->inm_srcs[i];
  inm->inm_nsrc = j;
}

// A source that cannot be added (the group's limit, or no memory) is
// skipped and the rest still counted, so that the caller's -1 undoes
// exactly what this +1 did.
int inm_apply(in_multi *inm, uint8_t fmode, const in_srclist *srcs, int sign) {
  if (fmode == MCAST_UNDEFINED) return 0;
  // The counts are unsigned: a sign of -1 converts to the largest u_int, and adding that wraps to
  // one less, as 3 becomes 2.
  if (fmode == MCAST_EXCLUDE)
    inm->inm_nexclude += static_cast<u_int>(sign);
  else
    inm->inm_ninclude += static_cast<u_int>(sign);
  int error = 0;
  for (u_int i = 0; srcs && i < srcs->sl_count; i++) {
    // Only an addition creates a record. A removal passes over a source that has none.
    ip_msource *s = inm_source(inm, srcs->sl_addr[i], sign > 0);
    if (!s) {
      // Only the first failure is kept. A full table is told from a failed allocation by looking
      // at the count again.
      if (sign > 0 && !error) error = inm->inm_nsrc >= in_mcast_maxgrpsrc ? ENOSPC : ENOMEM;
      continue;
    }
    if (fmode == MCAST_EXCLUDE)
      s->ims_ex += static_cast<u_int>(sign);
    else
      s->ims_in += static_cast<u_int>(sign);
  }
  // Dropping empty records makes room under the group's limit, but the array keeps its capacity,
  // so adding the same filter back needs no memory.
  if (sign < 0) inm_compact(inm);
  return error;
}

// Takes no reference, so the caller must hold IN_MULTI_LOCK for as long as it uses the result, or
// acquire a reference under it. Entries whose ifma_protospec is null have no IPv4 membership
// attached and are passed over.
in_multi *inm_lookup_locked(ifnet *ifp, in_addr group) {
  in_multi *inm = nullptr;
  IF_ADDR_LOCK(ifp);
  ifmultiaddr *ifma;
  TAILQ_FOREACH(ifma, &ifp->if_multiaddrs, ifma_link) {
    if (ifma->ifma_addr->sa_family == AF_INET && ifma->ifma_protospec &&
        satosin(ifma->ifma_addr)->sin_addr.s_addr == group.s_addr) {
      inm = static_cast<in_multi *>(ifma->ifma_protospec);
      break;
    }
  }
  IF_ADDR_UNLOCK(ifp);
  return inm;
}

in_multi *inm_lookup(ifnet *ifp, in_addr group) { return inm_lookup_locked(ifp, group); }

void inm_acquire_locked(in_multi *inm) { inm->inm_refcount++; }

void inm_release_locked(in_multi *inm) {
  if (--inm->inm_refcount > 0) return;
  ifmultiaddr *ifma = inm->inm_ifma;
  // Cleared before the link-level entry is released: should other references keep that entry
  // alive, a later lookup or join must not find the membership freed below.
  ifma->ifma_protospec = nullptr;
  if_delmulti_ifma(ifma);
  in_srclist_clear(&inm->inm_rsrcs);
  if (inm->inm_srcs) kern_free(inm->inm_srcs, M_IPMSOURCE);
  kern_free(inm, M_IPMADDR);
}

// Joins group on ifp for a socket filter imf (null: every source). The
// membership is made when new; the filter is merged and IGMP told.
int in_joingroup_locked(ifnet *ifp, const in_addr *gina, in_mfilter *imf, in_multi **pinm) {
  // Excluding an empty list means every source is accepted.
  in_mfilter any{MCAST_EXCLUDE, {}};
  if (!imf) imf = &any;
  if (!IN_MULTICAST(ntohl(gina->s_addr))) return EINVAL;
  in_multi *inm = inm_lookup_locked(ifp, *gina);
  if (inm) {
    inm_acquire_locked(inm);
  } else {
    sockaddr_in gsin = make_sin(gina->s_addr);
    ifmultiaddr *ifma;
    // On success this holds a reference to the link-level entry. The new membership takes it over,
    // and inm_release_locked gives it back.
    int error = if_addmulti(ifp, sintosa(&gsin), &ifma);
    if (error) return error;
    if (ifma->ifma_protospec) {
      // Left over from a membership whose last reference went meanwhile.
      inm = static_cast<in_multi *>(ifma->ifma_protospec);
      inm_acquire_locked(inm);
      if_delmulti_ifma(ifma);  // the reference if_addmulti just added
    } else {
      inm = static_cast<in_multi *>(kern_malloc(sizeof(in_multi), M_IPMADDR, M_NOWAIT | M_ZERO));
      if (!inm) {
        if_delmulti_ifma(ifma);
        return ENOMEM;
      }
      inm->inm_addr = *gina;
      inm->inm_ifp = ifp;
      inm->inm_ifma = ifma;
      inm->inm_igi = IN_IFINFO(ifp) ? IN_IFINFO(ifp)->ii_igmp : nullptr;
      // This one reference belongs to the join in progress, so the error path below destroys a
      // membership made here but only drops a count on one that existed before.
      inm->inm_refcount = 1;
      inm->inm_state = IGMP_NOT_MEMBER;
      inm->inm_rfmode = MCAST_INCLUDE;  // a new membership reports from "nothing"
      ifma->ifma_protospec = inm;
    }
  }
  // The counts are merged first, so that igmp_change_state sees the new state of the membership.
  int error = inm_apply(inm, imf->imf_fmode, &imf->imf_srcs, +1);
  if (!error) error = igmp_change_state(inm);
  if (error) {
    inm_apply(inm, imf->imf_fmode, &imf->imf_srcs, -1);
    inm_release_locked(inm);
    return error;
  }
  *pinm = inm;
  return 0;
}

// For callers that do not hold IN_MULTI_LOCK. *pinm is written only on success.
int in_joingroup(ifnet *ifp, const in_addr *gina, in_mfilter *imf, in_multi **pinm) {
  IN_MULTI_LOCK();
  int error = in_joingroup_locked(ifp, gina, imf, pinm);
  IN_MULTI_UNLOCK();
  igmp_flush_pending();
  return error;
}

// The socket's filter leaves the membership; IGMP is told, and the
// membership goes with its last reference.
int in_leavegroup_locked(in_multi *inm, in_mfilter *imf) {
  // The filter must be the one counted at the join, or the counts of the other sockets go wrong;
  // null stands for the same filter as in in_joingroup_locked.
  in_mfilter any{MCAST_EXCLUDE, {}};
  if (!imf) imf = &any;
  inm_apply(inm, imf->imf_fmode, &imf->imf_srcs, -1);
  (void)igmp_change_state(inm);
  // May free inm, so nothing may touch it after this call.
  inm_release_locked(inm);
  return 0;
}

int in_leavegroup(in_multi *inm, in_mfilter *imf) {
  IN_MULTI_LOCK();
  int error = in_leavegroup_locked(inm, imf);
  IN_MULTI_UNLOCK();
  igmp_flush_pending();
  return error;
}

// ---- socket options -------------------------------------------------------------------------------

ip_moptions *inp_findmoptions(inpcb *inp) {
  // Options are created on first use. The callers here hold the block's write lock, as this may
  // set inp_moptions.
  if (inp->inp_moptions) return inp->inp_moptions;
  auto *imo = static_cast<ip_moptions *>(kern_malloc(sizeof(ip_moptions), M_IPMOPTS, M_WAITOK | M_ZERO));
  imo->imo_membership =
      static_cast<in_multi **>(kern_malloc(sizeof(in_multi *) * IP_MIN_MEMBERSHIPS, M_IPMOPTS, M_WAITOK | M_ZERO));
  imo->imo_mfilters =
      static_cast<in_mfilter *>(kern_malloc(sizeof(in_mfilter) * IP_MIN_MEMBERSHIPS, M_IPMOPTS, M_WAITOK | M_ZERO));
  imo->imo_multicast_ifp = nullptr;
  imo->imo_multicast_addr.s_addr = INADDR_ANY;
  imo->imo_multicast_vif = static_cast<u_long>(-1);
  imo->imo_multicast_ttl = IP_DEFAULT_MULTICAST_TTL;
  imo->imo_multicast_loop = static_cast<u_char>(in_mcast_loop);
  imo->imo_num_memberships = 0;
  imo->imo_max_memberships = IP_MIN_MEMBERSHIPS;
  inp->inp_moptions = imo;
  return imo;
}

static int imo_grow(ip_moptions *imo) {
  size_t oldmax = imo->imo_max_memberships;
  // Doubles and adds one: 1023 gives 2047, and 2047, no longer below the half of 4095, gives 4095
  // itself.
  size_t newmax = oldmax < IP_MAX_MEMBERSHIPS / 2 ? oldmax * 2 + 1 : IP_MAX_MEMBERSHIPS;
  if (oldmax >= IP_MAX_MEMBERSHIPS) return ETOOMANYREFS;
  auto *nmships = static_cast<in_multi **>(
      kern_realloc(imo->imo_membership, sizeof(in_multi *) * newmax, M_IPMOPTS, M_NOWAIT));
  if (!nmships) return ETOOMANYREFS;
  // Stored at once because the old array may be gone. If the second allocation fails, this array
  // is merely longer than imo_max_memberships says, and the old limit still holds for both.
  imo->imo_membership = nmships;
  auto *nmfilters =
      static_cast<in_mfilter *>(kern_realloc(imo->imo_mfilters, sizeof(in_mfilter) * newmax, M_IPMOPTS, M_NOWAIT));
  if (!nmfilters) return ETOOMANYREFS;
  // The reallocation does not clear the added part, and a filter slot must start with an empty
  // list and no array.
  std::memset(&nmfilters[oldmax], 0, sizeof(in_mfilter) * (newmax - oldmax));
  imo->imo_mfilters = nmfilters;
  imo->imo_max_memberships = static_cast<u_short>(newmax);
  return 0;
}

// Every membership is left (the socket is going).
void inp_freemoptions(ip_moptions *imo) {
  IN_MULTI_LOCK();
  for (u_short idx = 0; idx < imo->imo_num_memberships; idx++) {
    // The leave reads the filter to take it out of the counts, so its source list is freed only
    // afterwards.
    in_leavegroup_locked(imo->imo_membership[idx], &imo->imo_mfilters[idx]);
    in_srclist_clear(&imo->imo_mfilters[idx].imf_srcs);
  }
  IN_MULTI_UNLOCK();
  igmp_flush_pending();
  kern_free(imo->imo_membership, M_IPMOPTS);
  kern_free(imo->imo_mfilters, M_IPMOPTS);
  kern_free(imo, M_IPMOPTS);
}

// The socket's membership of group on ifp (any interface when null).
static int imo_match_group(const ip_moptions *imo, const ifnet *ifp, in_addr_t group) {
  // With a null ifp and the group joined on several interfaces, the first slot in the array wins.
  // The group is in network order.
  for (int i = 0; i < imo->imo_num_memberships; i++) {
    const in_multi *inm = imo->imo_membership[i];
    if (!inm) continue;
    if ((!ifp || inm->inm_ifp == ifp) && inm->inm_addr.s_addr == group) return i;
  }
  return -1;
}

int imo_multi_filter(const ip_moptions *imo, const ifnet *ifp, const sockaddr *group, const sockaddr *src) {
  int gidx = imo_match_group(imo, ifp, satocsin(group)->sin_addr.s_addr);
  if (gidx == -1) return MCAST_NOTGMEMBER;
  const in_mfilter *imf = &imo->imo_mfilters[gidx];
  bool listed = in_srclist_has(&imf->imf_srcs, ntohl(satocsin(src)->sin_addr.s_addr));
  if ((!listed && imf->imf_fmode == MCAST_INCLUDE) || (listed && imf->imf_fmode == MCAST_EXCLUDE))
    return MCAST_NOTSMEMBER;
  return MCAST_PASS;
}

// The interface for a membership whose request names no interface: the
// route's for the group, else the first multicast interface with an
// address.
static ifnet *inp_lookup_mcast_ifp(inpcb *inp, in_addr group, in_addr ina) {
  // An address that belongs to no interface gives null, which the caller turns into EADDRNOTAVAIL.
  if (ina.s_addr != INADDR_ANY) return INADDR_TO_IFP(ina.s_addr);
  route ro{};
  *reinterpret_cast<sockaddr_in *>(&ro.ro_dst) = make_sin(group.s_addr);
  in_rtalloc_ign(&ro, 0, inp ? inp->inp_inc.inc_fibnum : 0);
  ifnet *ifp = nullptr;
  if (ro.ro_rt) {
    ifp = ro.ro_rt->rt_ifp;
    RO_RTFREE(&ro);
    return ifp;
  }
  IN_IFADDR_RLOCK();
  in_ifaddr *ia;
  TAILQ_FOREACH(ia, &V_in_ifaddrhead, ia_link) {
    ifnet *mifp = ia->ia_ifp;
    if (!(mifp->if_flags & IFF_LOOPBACK) && (mifp->if_flags & IFF_MULTICAST)) {
      ifp = mifp;
      break;
    }
  }
  IN_IFADDR_RUNLOCK();
  return ifp;
}

static int inp_join_group(inpcb *inp, sockopt *sopt) {
  // Zeroed because a plain join fills in only the group and the interface; both request forms then
  // share the code below.
  ip_mreq_source mreqs{};
  int error;
  bool source = sopt->sopt_name == IP_ADD_SOURCE_MEMBERSHIP;
  if (!source) {
    ip_mreq mreq;
    error = sooptcopyin(sopt, &mreq, sizeof mreq, sizeof mreq);
    mreqs.imr_multiaddr = mreq.imr_multiaddr;
    mreqs.imr_interface = mreq.imr_interface;
  } else {
    error = sooptcopyin(sopt, &mreqs, sizeof mreqs, sizeof mreqs);
  }
  if (error) return error;
  if (!IN_MULTICAST(ntohl(mreqs.imr_multiaddr.s_addr))) return EINVAL;
  // A source has to be a single host: neither the zero address nor a multicast one will do.
  if (source && (mreqs.imr_sourceaddr.s_addr == INADDR_ANY || IN_MULTICAST(ntohl(mreqs.imr_sourceaddr.s_addr))))
    return EINVAL;
  ifnet *ifp = inp_lookup_mcast_ifp(inp, mreqs.imr_multiaddr, mreqs.imr_interface);
  if (!ifp || !(ifp->if_flags & IFF_MULTICAST)) return EADDRNOTAVAIL;

  INP_WLOCK(inp);
  ip_moptions *imo = inp_findmoptions(inp);
  int idx = imo_match_group(imo, ifp, mreqs.imr_multiaddr.s_addr);
  bool is_new = idx == -1;
  in_mfilter *imf = nullptr;
  in_addr_t hsrc = ntohl(mreqs.imr_sourceaddr.s_addr);
  // A second plain join of the same group on the same interface is refused; only a further source
  // may be added.
  if (!is_new) {
    imf = &imo->imo_mfilters[idx];
    if (source) {
      // A source joins an inclusive membership only, and only once.
      if (imf->imf_fmode == MCAST_EXCLUDE) {
        INP_WUNLOCK(inp);
        return EINVAL;
      }
      if (in_srclist_has(&imf->imf_srcs, hsrc)) {
        INP_WUNLOCK(inp);
        return EADDRNOTAVAIL;
      }
      if (imf->imf_srcs.sl_count >= static_cast<u_int>(in_mcast_maxsocksrc)) {
        INP_WUNLOCK(inp);
        return ENOBUFS;
      }
    } else {
      INP_WUNLOCK(inp);
      return EADDRINUSE;
    }
  }
  // Room is made before the driver is told, so running out of slots leaves nothing to undo.
  if (is_new && imo->imo_num_memberships == imo->imo_max_memberships) {
    error = imo_grow(imo);
    if (error) {
      INP_WUNLOCK(inp);
      return error;
    }
  }
  // The driver first: its refusal changes nothing.
  sockaddr_in gsin = make_sin(mreqs.imr_multiaddr.s_addr);
  error = hstk_inp_mcast_join(inp, ifp, sintosa(&gsin));
  if (error) {
    INP_WUNLOCK(inp);
    return error;
  }
  IN_MULTI_LOCK();
  if (is_new) {
    // The slot lies beyond imo_num_memberships, so imo_match_group cannot see it until the count
    // goes up after a successful join.
    idx = imo->imo_num_memberships;
    imf = &imo->imo_mfilters[idx];
    *imf = in_mfilter{source ? static_cast<uint8_t>(MCAST_INCLUDE) : static_cast<uint8_t>(MCAST_EXCLUDE), {}};
    if (source && in_srclist_add(&imf->imf_srcs, hsrc)) {
      error = ENOMEM;
    } else {
      in_multi *inm = nullptr;
      error = in_joingroup_locked(ifp, &mreqs.imr_multiaddr, imf, &inm);
      if (!error) {
        imo->imo_membership[idx] = inm;
        imo->imo_num_memberships++;
      }
    }
    if (error) in_srclist_clear(&imf->imf_srcs);
  } else {
    in_multi *inm = imo->imo_membership[idx];
    // inm_apply walks the list as it stands, so the old list must leave the counts before it is
    // edited. Adding B to {A} takes A's count down by one and up again, raises B's by one, and
    // leaves inm_ninclude where it was.
    inm_apply(inm, imf->imf_fmode, &imf->imf_srcs, -1);
    error = in_srclist_add(&imf->imf_srcs, hsrc);
    // Runs even when the source was not added: the counts must match the list again before the
    // error path removes it once more.
    int e2 = inm_apply(inm, imf->imf_fmode, &imf->imf_srcs, +1);
    if (!error) error = e2;
    if (!error) error = igmp_change_state(inm);
    if (error) {
      inm_apply(inm, imf->imf_fmode, &imf->imf_srcs, -1);
      // Does nothing when the source never got into the list.
      in_srclist_del(&imf->imf_srcs, hsrc);
      inm_apply(inm, imf->imf_fmode, &imf->imf_srcs, +1);
    }
  }
  IN_MULTI_UNLOCK();
  // Balances the driver's join above, for a new membership and for an added source alike.
  if (error) hstk_inp_mcast_leave(inp, ifp, sintosa(&gsin));
  INP_WUNLOCK(inp);
  igmp_flush_pending();
  return error;
}

static int inp_leave_group(inpcb *inp, sockopt *sopt) {
  ip_mreq_source mreqs{};
  int error;
  bool source = sopt->sopt_name == IP_DROP_SOURCE_MEMBERSHIP;
  if (!source) {
    ip_mreq mreq;
    error = sooptcopyin(sopt, &mreq, sizeof mreq, sizeof mreq);
    mreqs.imr_multiaddr = mreq.imr_multiaddr;
    mreqs.imr_interface = mreq.imr_interface;
  } else {
    error = sooptcopyin(sopt, &mreqs, sizeof mreqs, sizeof mreqs);
  }
  if (error) return error;
  if (!IN_MULTICAST(ntohl(mreqs.imr_multiaddr.s_addr))) return EINVAL;
  // Null means any interface. Unlike a join, a leave does not consult the route but takes the
  // first membership of the group.
  ifnet *ifp = nullptr;
  if (mreqs.imr_interface.s_addr != INADDR_ANY) {
    ifp = INADDR_TO_IFP(mreqs.imr_interface.s_addr);
    if (!ifp) return EADDRNOTAVAIL;
  }
  INP_WLOCK(inp);
  ip_moptions *imo = inp_findmoptions(inp);
  int idx = imo_match_group(imo, ifp, mreqs.imr_multiaddr.s_addr);
  if (idx == -1) {
    INP_WUNLOCK(inp);
    return EADDRNOTAVAIL;
  }
  in_multi *inm = imo->imo_membership[idx];
  in_mfilter *imf = &imo->imo_mfilters[idx];
  in_addr_t hsrc = ntohl(mreqs.imr_sourceaddr.s_addr);
  // A single source can be dropped only from an inclusive membership that lists it; an exclusive
  // one is changed with IP_UNBLOCK_SOURCE.
  if (source && (imf->imf_fmode == MCAST_EXCLUDE || !in_srclist_has(&imf->imf_srcs, hsrc))) {
    INP_WUNLOCK(inp);
    return EADDRNOTAVAIL;
  }
  sockaddr_in gsin = make_sin(mreqs.imr_multiaddr.s_addr);
  // Uses the membership's own interface, because ifp may be null here, and comes before the leave,
  // which may free inm.
  hstk_inp_mcast_leave(inp, inm->inm_ifp, sintosa(&gsin));
  IN_MULTI_LOCK();
  if (!source) {
    in_leavegroup_locked(inm, imf);
    in_srclist_clear(&imf->imf_srcs);
    // Closes the gap in both arrays alike, since a membership and its filter share one index.
    for (int i = idx + 1; i < imo->imo_num_memberships; i++) {
      imo->imo_membership[i - 1] = imo->imo_membership[i];
      imo->imo_mfilters[i - 1] = imo->imo_mfilters[i];
    }
    imo->imo_num_memberships--;
    // After the shift, the last slot still points to the source array that its neighbour now owns.
    // Emptying it keeps one owner for each array.
    imo->imo_mfilters[imo->imo_num_memberships] = in_mfilter{};
  } else {
    // The last source of an inclusive membership leaves it receiving
    // nothing; it stays until the group itself is left.
    inm_apply(inm, imf->imf_fmode, &imf->imf_srcs, -1);
    in_srclist_del(&imf->imf_srcs, hsrc);
    // The list is one shorter than the one just removed, so this needs no memory.
    inm_apply(inm, imf->imf_fmode, &imf->imf_srcs, +1);
    (void)igmp_change_state(inm);
  }
  IN_MULTI_UNLOCK();
  INP_WUNLOCK(inp);
  igmp_flush_pending();
  return 0;
}

// IP_BLOCK_SOURCE and IP_UNBLOCK_SOURCE: the sources an exclusive
// membership refuses.
static int inp_block_unblock_source(inpcb *inp, sockopt *sopt) {
  ip_mreq_source mreqs;
  int error = sooptcopyin(sopt, &mreqs, sizeof mreqs, sizeof mreqs);
  if (error) return error;
  bool block = sopt->sopt_name == IP_BLOCK_SOURCE;
  if (!IN_MULTICAST(ntohl(mreqs.imr_multiaddr.s_addr))) return EINVAL;
  ifnet *ifp = nullptr;
  if (mreqs.imr_interface.s_addr != INADDR_ANY) {
    ifp = INADDR_TO_IFP(mreqs.imr_interface.s_addr);
    if (!ifp) return EADDRNOTAVAIL;
  }
  INP_WLOCK(inp);
  ip_moptions *imo = inp_findmoptions(inp);
  int idx = imo_match_group(imo, ifp, mreqs.imr_multiaddr.s_addr);
  // Here a missing membership and an inclusive one give the same error.
  if (idx == -1 || imo->imo_mfilters[idx].imf_fmode != MCAST_EXCLUDE) {
    INP_WUNLOCK(inp);
    return EINVAL;
  }
  in_mfilter *imf = &imo->imo_mfilters[idx];
  in_addr_t hsrc = ntohl(mreqs.imr_sourceaddr.s_addr);
  bool listed = in_srclist_has(&imf->imf_srcs, hsrc);
  // Refuses to block a source already blocked and to unblock one that is not.
  if (block == listed) {
    INP_WUNLOCK(inp);
    return EADDRNOTAVAIL;
  }
  if (block && imf->imf_srcs.sl_count >= static_cast<u_int>(in_mcast_maxsocksrc)) {
    INP_WUNLOCK(inp);
    return ENOBUFS;
  }
  in_multi *inm = imo->imo_membership[idx];
  IN_MULTI_LOCK();
  inm_apply(inm, imf->imf_fmode, &imf->imf_srcs, -1);
  if (block)
    error = in_srclist_add(&imf->imf_srcs, hsrc);
  else
    in_srclist_del(&imf->imf_srcs, hsrc);
  // Puts the whole list back even when the add failed, so that the undo below starts from matching
  // counts.
  int e2 = inm_apply(inm, imf->imf_fmode, &imf->imf_srcs, +1);
  if (!error) error = e2;
  if (!error) error = igmp_change_state(inm);
  if (error) {
    // Refused: the filter is what it was.
    inm_apply(inm, imf->imf_fmode, &imf->imf_srcs, -1);
    if (block)
      in_srclist_del(&imf->imf_srcs, hsrc);
    else
      in_srclist_add(&imf->imf_srcs, hsrc);
    // An unblocked source went back into the room it had left in the list, so the old filter is
    // complete again when it is counted.
    inm_apply(inm, imf->imf_fmode, &imf->imf_srcs, +1);
  }
  IN_MULTI_UNLOCK();
  INP_WUNLOCK(inp);
  igmp_flush_pending();
  return error;
}

static int inp_set_multicast_if(inpcb *inp, sockopt *sopt) {
  ifnet *ifp = nullptr;
  int error;
  // The option's size selects the form: an index in ip_mreqn, or otherwise a bare address.
  if (sopt->sopt_valsize == sizeof(ip_mreqn)) {
    ip_mreqn mreqn;
    error = sooptcopyin(sopt, &mreqn, sizeof mreqn, sizeof mreqn);
    if (error) return error;
    if (mreqn.imr_ifindex < 0 || V_if_index < mreqn.imr_ifindex) return EINVAL;
    // Index 0, like INADDR_ANY below, leaves ifp null, which clears the socket's choice of
    // interface.
    if (mreqn.imr_ifindex != 0) {
      ifp = ifnet_byindex(static_cast<u_short>(mreqn.imr_ifindex));
      if (!ifp) return EADDRNOTAVAIL;
    }
  } else {
    in_addr addr;
    error = sooptcopyin(sopt, &addr, sizeof addr, sizeof addr);
    if (error) return error;
    if (addr.s_addr != INADDR_ANY) {
      // Only an interface the adapters carry can send the socket's groups.
      ifp = hstk_if_lookup(addr.s_addr);
      if (!ifp) return EADDRNOTAVAIL;
    }
  }
  if (ifp && !(ifp->if_flags & IFF_MULTICAST)) return EOPNOTSUPP;
  INP_WLOCK(inp);
  ip_moptions *imo = inp_findmoptions(inp);
  imo->imo_multicast_ifp = ifp;
  // Cleared so that inp_getmoptions reports the interface's own address.
  imo->imo_multicast_addr.s_addr = INADDR_ANY;
  INP_WUNLOCK(inp);
  return 0;
}

// A one-byte or int option value of 0 to 255.
static int copyin_byteopt(sockopt *sopt, u_char *out) {
  if (sopt->sopt_valsize == sizeof(u_char)) return sooptcopyin(sopt, out, sizeof(u_char), sizeof(u_char));
  // Unsigned, so that a negative int is refused by the range test too: -1 reads as 4294967295.
  u_int v;
  int error = sooptcopyin(sopt, &v, sizeof v, sizeof v);
  if (error) return error;
  if (v > 255) return EINVAL;
  *out = static_cast<u_char>(v);
  return 0;
}

// The handlers copy the option value in before they take the block's lock, so a failed copy
// changes nothing.
int inp_setmoptions(inpcb *inp, sockopt *sopt) {
  int error = 0;
  switch (sopt->sopt_name) {
    case IP_MULTICAST_VIF:
      error = EOPNOTSUPP;  // no multicast routing
      break;
    case IP_MULTICAST_IF:
      error = inp_set_multicast_if(inp, sopt);
      break;
    case IP_MULTICAST_TTL: {
      u_char ttl;
      error = copyin_byteopt(sopt, &ttl);
      if (error) break;
      INP_WLOCK(inp);
      inp_findmoptions(inp)->imo_multicast_ttl = ttl;
      INP_WUNLOCK(inp);
      break;
    }
    case IP_MULTICAST_LOOP: {
      u_char loop;
      error = copyin_byteopt(sopt, &loop);
      if (error) break;
      INP_WLOCK(inp);
      // Any non-zero value is stored as 1, and is read back as 1.
      inp_findmoptions(inp)->imo_multicast_loop = loop ? 1 : 0;
      INP_WUNLOCK(inp);
      break;
    }
    case IP_ADD_MEMBERSHIP:
    case IP_ADD_SOURCE_MEMBERSHIP:
      error = inp_join_group(inp, sopt);
      break;
    case IP_DROP_MEMBERSHIP:
    case IP_DROP_SOURCE_MEMBERSHIP:
      error = inp_leave_group(inp, sopt);
      break;
    case IP_BLOCK_SOURCE:
    case IP_UNBLOCK_SOURCE:
      error = inp_block_unblock_source(inp, sopt);
      break;
    default:
      error = EOPNOTSUPP;
      break;
  }
  return error;
}

// Reads inp_moptions directly: inp_findmoptions could create the options, which a read lock does
// not allow. A socket without options reports the defaults.
int inp_getmoptions(inpcb *inp, sockopt *sopt) {
  INP_RLOCK(inp);
  ip_moptions *imo = inp->inp_moptions;
  int error = 0;
  switch (sopt->sopt_name) {
    case IP_MULTICAST_VIF:
      INP_RUNLOCK(inp);
      return EOPNOTSUPP;
    case IP_MULTICAST_IF: {
      ip_mreqn mreqn{};
      if (imo) {
        ifnet *ifp = imo->imo_multicast_ifp;
        if (imo->imo_multicast_addr.s_addr != INADDR_ANY) {
          mreqn.imr_address = imo->imo_multicast_addr;
        } else if (ifp) {
          mreqn.imr_ifindex = ifp->if_index;
          IF_ADDR_LOCK(ifp);
          ifaddr *ifa;
          // The first IPv4 address of the interface is reported, whichever address was used to
          // select it.
          TAILQ_FOREACH(ifa, &ifp->if_addrhead, ifa_link) {
            if (ifa->ifa_addr->sa_family == AF_INET) {
              mreqn.imr_address = satosin(ifa->ifa_addr)->sin_addr;
              break;
            }
          }
          IF_ADDR_UNLOCK(ifp);
        }
      }
      // The values are in locals by now, so the copy to the caller runs without the lock.
      INP_RUNLOCK(inp);
      if (sopt->sopt_valsize == sizeof(ip_mreqn))
        error = sooptcopyout(sopt, &mreqn, sizeof mreqn);
      else
        error = sooptcopyout(sopt, &mreqn.imr_address, sizeof(in_addr));
      return error;
    }
    case IP_MULTICAST_TTL:
    case IP_MULTICAST_LOOP: {
      u_int v = sopt->sopt_name == IP_MULTICAST_TTL ? (imo ? imo->imo_multicast_ttl : IP_DEFAULT_MULTICAST_TTL)
                                                     : (imo ? imo->imo_multicast_loop : static_cast<u_int>(in_mcast_loop));
      INP_RUNLOCK(inp);
      // Answers in the size asked for, one byte or an int, as copyin_byteopt accepts both.
      if (sopt->sopt_valsize == sizeof(u_char)) {
        u_char c = static_cast<u_char>(v);
        return sooptcopyout(sopt, &c, sizeof c);
      }
      return sooptcopyout(sopt, &v, sizeof v);
    }
    default:
      INP_RUNLOCK(inp);
      return ENOPROTOOPT;
  }
}

SYSCTL_DECL(_net_inet_ip);
SYSCTL_NODE(_net_inet_ip, OID_AUTO, mcast, CTLFLAG_RW, nullptr, "IPv4 multicast");
// A lower limit applies to later additions only; sources already recorded stay.
SYSCTL_ULONG(_net_inet_ip_mcast, OID_AUTO, maxgrpsrc, CTLFLAG_RW, &in_mcast_maxgrpsrc, 0, "Max source filters per group");
SYSCTL_INT(_net_inet_ip_mcast, OID_AUTO, maxsocksrc, CTLFLAG_RW, &in_mcast_maxsocksrc, 0, "Max source filters per socket");
SYSCTL_INT(_net_inet_ip_mcast, OID_AUTO, loop, CTLFLAG_RW, &in_mcast_loop, 0, "Loopback multicast datagrams by default");
// Names each node again: a sysctl declared above belongs to this set only if it is listed here.
SYSCTL_SET(in_mcast_sysctls, &sysctl___net_inet_ip_mcast, &sysctl___net_inet_ip_mcast_maxgrpsrc,
           &sysctl___net_inet_ip_mcast_maxsocksrc, &sysctl___net_inet_ip_mcast_loop);

}  // namespace bsd
