// mbuf basics: the mbuf zones, their callbacks, the two free lists of
// recently released mbufs, allocation and release with external-storage
// reference counts, and kern.ipc.maxsockbuf.
//
// Callers: every send and receive path. Below: the zones (vm/uma_core).

#include <cstring>

#include "bsd/sys/kernel.h"
#include "bsd/sys/malloc.h"
#include "bsd/sys/mbuf.h"
#include "bsd/sys/sysctl.h"
#include "bsd/sys/systm.h"

namespace bsd {

// Builds mbufs, with or without external storage, and takes them back. Allocation tries a
// spinlocked free list first, one for plain mbufs and one for mbuf-and-cluster packets, then falls
// back to the UMA zone, whose constructor sets the header fields. Release goes through m_free,
// which sends external storage to mb_free_ext, where the reference count decides whether the
// storage goes too. Zones and list locks are shared by all callers, so mbuf_init has to run before
// the first allocation.
struct mbstat mbstat;
int nmbclusters;
int nmbjumbop;
int nmbjumbo9;
int nmbjumbo16;
int max_linkhdr = 16;
int max_protohdr = 40 + 20;
// Repeats max_linkhdr plus max_protohdr, 16 + 60 = 76, as literals, and max_datalen subtracts the
// same sum; a change to one has to be made in all of them.
int max_hdr = 16 + 40 + 20;
int max_datalen = MHLEN - (16 + 40 + 20);

uma_zone_t zone_mbuf;
uma_zone_t zone_clust;
uma_zone_t zone_pack;
uma_zone_t zone_jumbop;
uma_zone_t zone_jumbo9;
uma_zone_t zone_jumbo16;
uma_zone_t zone_ext_refcnt;

mbuf *mcache_mbuf_head;
int mcache_mbuf_count;
os_spinlock_t mcache_mbuf_lock;
mbuf *mcache_pack_head;
int mcache_pack_count;
os_spinlock_t mcache_pack_lock;

// ---- tunables and sysctls ------------------------------------------------------------------

void tunable_mbinit(const void *) {
  nmbclusters = 1024 + 64 * 256;  // the kernel's default for a small machine
  // Read before the divisions so that the jumbo limits follow an override. With the default of
  // 17408 they come to 8704, 4352 and 2176.
  getenv_int("kern.ipc.nmbclusters", &nmbclusters);
  nmbjumbop = nmbclusters / 2;
  nmbjumbo9 = nmbjumbop / 2;
  nmbjumbo16 = nmbjumbo9 / 2;
}

u_long sb_max = SB_MAX;
// The part of sb_max left for data when each cluster is charged together with its mbuf. If MSIZE
// were 256 and MCLBYTES 2048, a limit of 2304000 would give 2048000. The wide cast keeps the
// product from overflowing a 32-bit u_long.
u_long sb_max_adj = static_cast<u_long>(static_cast<u_quad_t>(SB_MAX) * MCLBYTES / (MSIZE + MCLBYTES));

static int sysctl_handle_sb_max(SYSCTL_HANDLER_ARGS) {
  (void)arg1;
  // The new value lands in a copy, so a rejected write leaves sb_max as it was.
  u_long tmp_sb_max = sb_max;
  int error = sysctl_handle_long(oidp, &tmp_sb_max, arg2, req);
  if (error || !req->newptr) return error;
  // At this minimum the adjusted limit works out to exactly MCLBYTES, room for one full cluster.
  if (tmp_sb_max < static_cast<u_long>(MSIZE + MCLBYTES)) return EINVAL;
  sb_max = tmp_sb_max;
  // Same formula as the initial value of sb_max_adj; the two must stay in step.
  sb_max_adj = static_cast<u_long>(static_cast<u_quad_t>(sb_max) * MCLBYTES / (MSIZE + MCLBYTES));
  return 0;
}

SYSCTL_OID(_kern_ipc, OID_AUTO, maxsockbuf, CTLTYPE_ULONG | CTLFLAG_RW, &sb_max, 0, sysctl_handle_sb_max, "LU",
           "Maximum socket buffer size");
SYSCTL_INT(_kern_ipc, OID_AUTO, nmbclusters, CTLFLAG_RD, &nmbclusters, 0, "Maximum number of mbuf clusters allowed");
SYSCTL_STRUCT(_kern_ipc, OID_AUTO, mbstat, CTLFLAG_RD, &mbstat, mbstat, "Mbuf general information and statistics");

SYSCTL_SET(kern_mbuf_sysctls, &sysctl___kern_ipc_maxsockbuf, &sysctl___kern_ipc_nmbclusters,
           &sysctl___kern_ipc_mbstat);

// ---- zone callbacks --------------------------------------------------------------------------

static void init_pkthdr(mbuf *m) {
  m->m_pkthdr.rcvif = nullptr;
  m->m_pkthdr.header = nullptr;
  m->m_pkthdr.len = 0;
  m->m_pkthdr.flowid = 0;
  m->m_pkthdr.csum_flags = 0;
  m->m_pkthdr.csum_data = 0;
  m->m_pkthdr.tso_segsz = 0;
  m->m_pkthdr.ether_vtag = 0;
  // Empties the list without freeing anything, so tags of an earlier use must already have been
  // deleted by the release path.
  SLIST_INIT(&m->m_pkthdr.tags);
  m->m_pkthdr.timestamp = 0;
}

int m_pkthdr_init(mbuf *m, int) {
  init_pkthdr(m);
  return 0;
}

// With t null the whole chain goes; otherwise t and the tags after it, while those before it stay.
void m_tag_delete_chain(mbuf *m, m_tag *t) {
  m_tag *p = t ? t : SLIST_FIRST(&m->m_pkthdr.tags);
  while (p) {
    // The successor is read first because m_tag_free may release p.
    m_tag *q = SLIST_NEXT(p, m_tag_link);
    SLIST_REMOVE(&m->m_pkthdr.tags, p, m_tag, m_tag_link);
    if (p->m_tag_free) p->m_tag_free(p);
    p = q;
  }
}

// arg must point to an mb_args; it is read without a null check. The result is always 0, which
// lets alloc_plain ignore it.
int mb_ctor_mbuf(void *mem, int, void *arg, int) {
  auto *m = static_cast<mbuf *>(mem);
  auto *args = static_cast<mb_args *>(arg);
  m->m_next = nullptr;
  m->m_nextpkt = nullptr;
  m->m_len = 0;
  m->m_flags = args->flags;
  m->m_type = args->type;
  if (args->flags & M_PKTHDR) {
    // With a packet header the data area starts later and is shorter, so m_data depends on the
    // flag.
    m->m_data = m->m_pktdat;
    init_pkthdr(m);
  } else {
    m->m_data = m->m_dat;
  }
  return 0;
}

// Runs only for mbufs given back to the zone. Those kept on a free list bypass it, which is why
// m_free and mb_free_ext delete the tags themselves.
void mb_dtor_mbuf(void *mem, int, void *) {
  auto *m = static_cast<mbuf *>(mem);
  if ((m->m_flags & M_PKTHDR) && !SLIST_EMPTY(&m->m_pkthdr.tags)) m_tag_delete_chain(m, nullptr);
}

// Maps a cluster size to the type that mb_free_ext later uses to pick the zone. The size constants
// must differ from one another, or the switch would not compile.
static int ext_type_of(int size) {
  switch (size) {
    case MCLBYTES: return EXT_CLUSTER;
    case MJUMPAGESIZE: return EXT_JUMBOP;
    case MJUM9BYTES: return EXT_JUMBO9;
    case MJUM16BYTES: return EXT_JUMBO16;
    default: panic("unknown cluster size %d", size);
  }
}

uma_zone_t m_getzone(int size) {
  switch (size) {
    case MSIZE: return zone_mbuf;
    case MCLBYTES: return zone_clust;
    case MJUMPAGESIZE: return zone_jumbop;
    case MJUM9BYTES: return zone_jumbo9;
    case MJUM16BYTES: return zone_jumbo16;
    default: panic("m_getzone: invalid cluster size %d", size);
  }
}

// arg: the mbuf that gets the cluster, or null for a bare cluster.
int mb_ctor_clust(void *mem, int size, void *arg, int) {
  // The count lives with the zone, not in the cluster, so size must select the very zone that mem
  // came from.
  uint32_t *refcnt = uma_find_refcnt(m_getzone(size), mem);
  *refcnt = 1;
  auto *m = static_cast<mbuf *>(arg);
  if (m) {
    m->m_ext.ext_buf = static_cast<caddr_t>(mem);
    m->m_data = m->m_ext.ext_buf;
    // Added to the flags already there, so M_PKTHDR from the mbuf's own constructor survives.
    m->m_flags |= M_EXT;
    m->m_ext.ext_free = nullptr;
    m->m_ext.ext_arg1 = nullptr;
    m->m_ext.ext_arg2 = nullptr;
    m->m_ext.ext_size = static_cast<u_int>(size);
    m->m_ext.ext_type = ext_type_of(size);
    m->m_ext.ref_cnt = refcnt;
  }
  return 0;
}

void mb_dtor_clust(void *, int, void *) {}

// A packet item is an mbuf with a cluster attached for its whole life.
int mb_zinit_pack(void *mem, int, int how) {
  auto *m = static_cast<mbuf *>(mem);
  // Cleared so that the check below can tell whether mb_ctor_clust really attached a cluster.
  m->m_ext.ext_buf = nullptr;
  void *cl = uma_zalloc_arg(zone_clust, m, how);
  if (!cl || !m->m_ext.ext_buf) return ENOMEM;
  // Must follow the allocation, since mb_ctor_clust has just stored EXT_CLUSTER. With that type
  // left in place, mb_free_ext would split the pair.
  m->m_ext.ext_type = EXT_PACKET;
  return 0;
}

void mb_zfini_pack(void *mem, int) {
  auto *m = static_cast<mbuf *>(mem);
  uma_zfree_arg(zone_clust, m->m_ext.ext_buf, nullptr);
}

int mb_ctor_pack(void *mem, int, void *arg, int) {
  auto *m = static_cast<mbuf *>(mem);
  auto *args = static_cast<mb_args *>(arg);
  m->m_next = nullptr;
  m->m_nextpkt = nullptr;
  // The last user may have moved m_data; the other m_ext fields are kept from mb_zinit_pack, so a
  // packet must come back with them intact.
  m->m_data = m->m_ext.ext_buf;
  m->m_len = 0;
  m->m_flags = args->flags | M_EXT;
  m->m_type = args->type;
  if (args->flags & M_PKTHDR) init_pkthdr(m);
  return 0;
}

void mb_dtor_pack(void *mem, int, void *) {
  auto *m = static_cast<mbuf *>(mem);
  if ((m->m_flags & M_PKTHDR) && !SLIST_EMPTY(&m->m_pkthdr.tags)) m_tag_delete_chain(m, nullptr);
}

void mbuf_init(const void *) {
  // The alignment argument is a mask: MSIZE - 1 places each mbuf on a multiple of its own size.
  zone_mbuf = uma_zcreate("mbuf", MSIZE, mb_ctor_mbuf, mb_dtor_mbuf, nullptr, nullptr, MSIZE - 1,
                          UMA_ZONE_MAXBUCKET);
  // UMA_ZONE_REFCNT provides the per-item counts that mb_ctor_clust looks up with uma_find_refcnt.
  zone_clust = uma_zcreate("mbuf_cluster", MCLBYTES, mb_ctor_clust, mb_dtor_clust, nullptr, nullptr,
                           UMA_ALIGN_PTR, UMA_ZONE_REFCNT);
  // Takes its items from zone_mbuf, so that zone has to exist first; mb_zinit_pack then adds a
  // cluster from zone_clust.
  zone_pack = uma_zsecond_create("mbuf_packet", mb_ctor_pack, mb_dtor_pack, mb_zinit_pack, mb_zfini_pack,
                                 zone_mbuf);
  zone_jumbop = uma_zcreate("mbuf_jumbo_page", MJUMPAGESIZE, mb_ctor_clust, mb_dtor_clust, nullptr, nullptr,
                            UMA_ALIGN_PTR, UMA_ZONE_REFCNT);
  zone_jumbo9 = uma_zcreate("mbuf_jumbo_9k", MJUM9BYTES, mb_ctor_clust, mb_dtor_clust, nullptr, nullptr,
                            UMA_ALIGN_PTR, UMA_ZONE_REFCNT);
  zone_jumbo16 = uma_zcreate("mbuf_jumbo_16k", MJUM16BYTES, mb_ctor_clust, mb_dtor_clust, nullptr, nullptr,
                             UMA_ALIGN_PTR, UMA_ZONE_REFCNT);
  zone_ext_refcnt = uma_zcreate("mbuf_ext_refcnt", sizeof(u_int), nullptr, nullptr, nullptr, nullptr,
                                UMA_ALIGN_INT, UMA_ZONE_ZINIT);
  mbstat = {};
  mbstat.m_msize = MSIZE;
  mbstat.m_mclbytes = MCLBYTES;
  mbstat.m_minclsize = MINCLSIZE;
  mbstat.m_mlen = MLEN;
  mbstat.m_mhlen = MHLEN;
  mbstat.m_numtypes = MT_NTYPES;
  os_spin_init(&mcache_mbuf_lock);
  os_spin_init(&mcache_pack_lock);
}

// ---- the free lists ------------------------------------------------------------------------------

static mbuf *cache_pop(mbuf **head, int *count, os_spinlock_t *lock) {
  os_spin_lock(lock);
  mbuf *m = *head;
  if (m) {
    *head = m->m_nextpkt;
    (*count)--;
  }
  os_spin_unlock(lock);
  // Safe to do after unlocking, as m is off the list and belongs to this caller. The link must not
  // leak out as a packet chain.
  if (m) m->m_nextpkt = nullptr;
  return m;
}

static bool cache_push(mbuf *m, mbuf **head, int *count, os_spinlock_t *lock) {
  os_spin_lock(lock);
  // The inequality is enough as a bound because the count rises by one at a time under the lock.
  bool kept = *count != MCACHE_MAX;
  if (kept) {
    m->m_nextpkt = *head;
    *head = m;
    (*count)++;
  }
  os_spin_unlock(lock);
  return kept;
}

static mbuf *alloc_cached(uma_zone_t zone, mbuf **head, int *count, os_spinlock_t *lock, int how, short type,
                          int flags) {
  mb_args args{flags, type};
  mbuf *m = cache_pop(head, count, lock);
  if (m) {
    // Goes through the zone with the same args a fresh item would get, since a listed packet still
    // carries its last user's flags, type and length.
    uma_zinit(zone, m, &args, how);
    return m;
  }
  return static_cast<mbuf *>(uma_zalloc_arg(zone, &args, how));
}

// A plain mbuf (no external storage) goes back to its list or its zone.
static void release_plain(mbuf *m) {
  // An M_NOFREE mbuf is neither cached nor freed here; its memory stays with whoever set the flag.
  if (m->m_flags & M_NOFREE) return;
  if (!cache_push(m, &mcache_mbuf_head, &mcache_mbuf_count, &mcache_mbuf_lock)) uma_zfree(zone_mbuf, m);
}

// A plain mbuf from its list, built by zone_mbuf's own constructor called
// directly (inline, not through the zone), else from the zone.
static mbuf *alloc_plain(int how, short type, int flags) {
  mb_args args{flags, type};
  mbuf *m = cache_pop(&mcache_mbuf_head, &mcache_mbuf_count, &mcache_mbuf_lock);
  if (m) {
    mb_ctor_mbuf(m, MSIZE, &args, how);
    return m;
  }
  return static_cast<mbuf *>(uma_zalloc_arg(zone_mbuf, &args, how));
}

mbuf *m_get(int how, short type) { return alloc_plain(how, type, 0); }

mbuf *m_gethdr(int how, short type) { return alloc_plain(how, type, M_PKTHDR); }

mbuf *m_getclr(int how, short type) {
  mbuf *m = m_get(how, type);
  // MLEN is the whole data area, because m_get never asks for a packet header.
  if (m) std::memset(m->m_data, 0, MLEN);
  return m;
}

mbuf *m_getcl(int how, short type, int flags) {
  return alloc_cached(zone_pack, &mcache_pack_head, &mcache_pack_count, &mcache_pack_lock, how, type, flags);
}

mbuf *m_getjcl(int how, short type, int flags, int size) {
  // The standard size is served by ready-made packets; other sizes need a separate mbuf and
  // cluster.
  if (size == MCLBYTES) return m_getcl(how, type, flags);
  mbuf *m = alloc_plain(how, type, flags);
  if (!m) return nullptr;
  // Passing m makes mb_ctor_clust attach the cluster to it. On failure the mbuf is given back, so
  // the caller gets both or nothing.
  if (!uma_zalloc_arg(m_getzone(size), m, how)) {
    release_plain(m);
    return nullptr;
  }
  return m;
}

void m_clget(mbuf *m, int how) {
  if (m->m_flags & M_EXT) printf("m_clget: %p mbuf already has a cluster\n", static_cast<void *>(m));
  m->m_ext.ext_buf = nullptr;
  uma_zalloc_arg(zone_clust, m, how);
}

// With m null the cluster comes back bare, and the returned pointer is the only handle on it.
void *m_cljget(mbuf *m, int how, int size) {
  if (m) m->m_ext.ext_buf = nullptr;
  return uma_zalloc_arg(m_getzone(size), m, how);
}

void m_extadd(mbuf *mb, caddr_t buf, u_int size, void (*freef)(void *, void *), void *arg1, void *arg2, int flags,
              int type) {
  // For EXT_EXTREF the caller supplies ref_cnt beforehand. Otherwise the count is allocated
  // without waiting, and on failure M_EXT stays unset, the caller's only sign that buf was not
  // attached.
  if (type != EXT_EXTREF) mb->m_ext.ref_cnt = static_cast<u_int *>(uma_zalloc(zone_ext_refcnt, M_NOWAIT));
  if (mb->m_ext.ref_cnt) {
    *mb->m_ext.ref_cnt = 1;
    mb->m_flags |= (M_EXT | flags);
    mb->m_ext.ext_buf = buf;
    mb->m_data = mb->m_ext.ext_buf;
    mb->m_ext.ext_size = size;
    mb->m_ext.ext_free = freef;
    mb->m_ext.ext_arg1 = arg1;
    mb->m_ext.ext_arg2 = arg2;
    mb->m_ext.ext_type = type;
  }
}

// Drops one reference to m's external storage; the last one releases the
// storage. m itself is released too.
void mb_free_ext(mbuf *m) {
  volatile u_int *ref = m->m_ext.ref_cnt;
  // A count of 1 means no one else holds the storage, so the atomic operation is skipped and the
  // count stays 1. From 2 it drops to 1 and the storage lives on.
  bool last = *ref == 1 || __atomic_sub_fetch(ref, 1, __ATOMIC_ACQ_REL) == 0;
  if (last) {
    switch (m->m_ext.ext_type) {
      case EXT_PACKET:
        // The packet keeps its cluster: it goes back whole.
        if (*ref == 0) *ref = 1;
        if ((m->m_flags & M_PKTHDR) && !SLIST_EMPTY(&m->m_pkthdr.tags)) m_tag_delete_chain(m, nullptr);
        if (!cache_push(m, &mcache_pack_head, &mcache_pack_count, &mcache_pack_lock)) uma_zfree(zone_pack, m);
        // Returns before m_ext is cleared below, because mb_ctor_pack relies on it at the next
        // allocation.
        return;
      case EXT_CLUSTER:
        uma_zfree(zone_clust, m->m_ext.ext_buf);
        break;
      case EXT_JUMBOP:
        uma_zfree(zone_jumbop, m->m_ext.ext_buf);
        break;
      case EXT_JUMBO9:
        uma_zfree(zone_jumbo9, m->m_ext.ext_buf);
        break;
      case EXT_JUMBO16:
        uma_zfree(zone_jumbo16, m->m_ext.ext_buf);
        break;
      case EXT_SFBUF:
      case EXT_NET_DRV:
      case EXT_MOD_TYPE:
      case EXT_DISPOSABLE:
        *ref = 0;
        // The count came from m_extadd and goes back to its zone; an EXT_EXTREF count belongs to
        // the caller and is left alone.
        uma_zfree(zone_ext_refcnt, const_cast<u_int *>(ref));
        [[fallthrough]];
      case EXT_EXTREF:
        if (m->m_ext.ext_free) m->m_ext.ext_free(m->m_ext.ext_arg1, m->m_ext.ext_arg2);
        break;
      default:
        panic("mb_free_ext: unknown ext_type %d", m->m_ext.ext_type);
    }
  }
  // Reached also when others still hold the storage: this mbuf forgets it and goes back as a plain
  // one.
  m->m_ext = {};
  m->m_flags &= ~M_EXT;
  if ((m->m_flags & M_PKTHDR) && !SLIST_EMPTY(&m->m_pkthdr.tags)) m_tag_delete_chain(m, nullptr);
  release_plain(m);
}

mbuf *m_free(mbuf *m) {
  // Read before the release, after which another thread may already own m.
  mbuf *n = m->m_next;
  if (m->m_flags & M_EXT) {
    mb_free_ext(m);
  } else {
    if ((m->m_flags & M_PKTHDR) && !SLIST_EMPTY(&m->m_pkthdr.tags)) m_tag_delete_chain(m, nullptr);
    release_plain(m);
  }
  return n;
}

// Follows m_next only, so further packets linked by m_nextpkt are not freed. Null is accepted
// here, unlike in m_free.
void m_freem(mbuf *m) {
  while (m) m = m_free(m);
}

}  // namespace bsd
