// netstat -m's data from the stack's own mbuf zones and free lists: what
// each zone has handed out and not taken back, less what waits on the free
// lists (the "cache" of FreeBSD's report), with the tunable limits.
//
// Caller: netstat_main when the data source brings no memory figures of
// its own. The counters are read atomically and each free list under its
// spin lock, so the figures never come from an entry being freed.

#include "bsd/netstat/netstat_zones.h"

#include "bsd/sys/mbuf.h"
#include "bsd/vm/uma.h"

namespace bsd::ns {

namespace {

uint64_t outstanding(uma_zone_t z) {
  if (!z) return 0;
  uint64_t a = __atomic_load_n(&z->uz_allocs, __ATOMIC_RELAXED);
  uint64_t f = __atomic_load_n(&z->uz_frees, __ATOMIC_RELAXED);
  return a > f ? a - f : 0;
}

ns_zone zone_figures(uma_zone_t z, uint64_t cached, int limit) {
  ns_zone r;
  if (!z) return r;
  uint64_t out = outstanding(z);
  r.free = cached < out ? cached : out;
  r.count = out - r.free;
  r.limit = limit > 0 ? static_cast<uint64_t>(limit) : 0;
  r.failures = __atomic_load_n(&z->uz_fails, __ATOMIC_RELAXED);
  r.size = z->uz_size;
  return r;
}

uint64_t list_count(os_spinlock_t *lock, const int *count) {
  os_spin_lock(lock);
  int n = *count;
  os_spin_unlock(lock);
  return n > 0 ? static_cast<uint64_t>(n) : 0;
}

}  // namespace

bool ns_stack_mbufs(ns_mbufs *out) {
  out->mbuf = zone_figures(zone_mbuf, list_count(&mcache_mbuf_lock, &mcache_mbuf_count), 0);
  out->packet = zone_figures(zone_pack, list_count(&mcache_pack_lock, &mcache_pack_count), 0);
  // A cached packet keeps its cluster: those count as clusters in use by
  // the packet zone, as in FreeBSD's figures.
  out->cluster = zone_figures(zone_clust, 0, nmbclusters);
  out->jumbop = zone_figures(zone_jumbop, 0, nmbjumbop);
  out->jumbo9 = zone_figures(zone_jumbo9, 0, nmbjumbo9);
  out->jumbo16 = zone_figures(zone_jumbo16, 0, nmbjumbo16);
  out->sf_allocfail = mbstat.sf_allocfail;
  out->sf_allocwait = mbstat.sf_allocwait;
  out->sf_iocnt = mbstat.sf_iocnt;
  out->m_drain = mbstat.m_drain;
  return zone_mbuf != nullptr;
}

}  // namespace bsd::ns
