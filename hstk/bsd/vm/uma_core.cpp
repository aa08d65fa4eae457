// Allocation zones over the host allocator: every item comes from it and
// goes back at once; constructors, destructors, initialisers and
// finalisers run as the zone interface promises. Agent-shared zones take
// their items from the region of the agent protocol, through the
// operations that protocol installs.
//
// Callers: the mbuf allocator and the protocol layers. Below: os_malloc.

#include <cstring>

#include "bsd/sys/systm.h"
#include "bsd/vm/uma.h"
#include "os_host/os_linux.h"

namespace bsd {

// Keeps a linked list of zone records and hands out items by one of two paths, chosen by each
// zone's UMA_ZONE_AGENT flag. Ordinary items pass through init and ctor on allocation, dtor and
// fini on free; agent items go straight to the installed operations and skip all four callbacks.
// Those operations must be installed before an agent zone is created, as the path is settled then.
// Counters are relaxed atomics because no zone lock exists.
static const uma_agent_ops *agent_ops = nullptr;
static uma_zone *all_zones;
static os_spinlock_t all_zones_lock;

void uma_set_agent_ops(const uma_agent_ops *ops) { agent_ops = ops; }

uma_zone_t uma_zone_list() {
  os_spin_lock(&all_zones_lock);
  uma_zone *z = all_zones;
  os_spin_unlock(&all_zones_lock);
  return z;
}

uma_zone_t uma_zcreate(const char *name, size_t size, uma_ctor ctor, uma_dtor dtor, uma_init uminit, uma_fini fini,
                       int, uint32_t flags) {
  auto *zone = static_cast<uma_zone *>(os_calloc(1, sizeof(uma_zone)));
  if (!zone) return nullptr;
  zone->uz_name = name;
  zone->uz_size = static_cast<uint32_t>(size);
  zone->uz_ctor = ctor;
  zone->uz_dtor = dtor;
  zone->uz_init = uminit;
  zone->uz_fini = fini;
  // The zeroed record would otherwise hold 0, which is a valid descriptor.
  zone->uz_agent_fd = -1;
  if (flags & UMA_ZONE_AGENT) {
    // Without operations, or when attach fails, the flag is dropped and the zone serves ordinary
    // host memory from then on.
    if (!agent_ops || agent_ops->attach(zone) != 0) flags &= ~UMA_ZONE_AGENT;
  }
  zone->uz_flags = flags;
  os_spin_lock(&all_zones_lock);
  zone->uz_link = all_zones;
  all_zones = zone;
  os_spin_unlock(&all_zones_lock);
  return zone;
}

uma_zone_t uma_zsecond_create(const char *name, uma_ctor ctor, uma_dtor dtor, uma_init zinit, uma_fini zfini,
                              uma_zone_t master) {
  return uma_zcreate(name, master->uz_size, ctor, dtor, zinit, zfini, 0, 0);
}

void *uma_zalloc_arg(uma_zone_t zone, void *arg, int flags) {
  constexpr int NOWAIT = 0x1, ZERO = 0x100;
  if (zone->uz_flags & UMA_ZONE_AGENT) {
    // The region's own lock guards its free-entry stack.
    void *item = agent_ops->alloc(zone);
    if (!item) {
      __atomic_add_fetch(&zone->uz_fails, 1, __ATOMIC_RELAXED);
      return nullptr;
    }
    if (flags & ZERO) std::memset(item, 0, zone->uz_size);
    __atomic_add_fetch(&zone->uz_allocs, 1, __ATOMIC_RELAXED);
    return item;
  }

  // The reference count sits behind the item: with uz_size 256, 260 bytes are taken and the count
  // is at offset 256.
  size_t bytes = zone->uz_size + ((zone->uz_flags & UMA_ZONE_REFCNT) ? sizeof(uint32_t) : 0);
  void *item;
  // Without NOWAIT the caller sleeps and retries until memory arrives, so it must be able to
  // block.
  while ((item = os_malloc(bytes)) == nullptr) {
    if (flags & NOWAIT) {
      __atomic_add_fetch(&zone->uz_fails, 1, __ATOMIC_RELAXED);
      return nullptr;
    }
    os_usleep(5);
  }
  if (flags & ZERO) std::memset(item, 0, bytes);
  if (zone->uz_init && zone->uz_init(item, static_cast<int>(zone->uz_size), flags) != 0) {
    os_free(item);
    __atomic_add_fetch(&zone->uz_fails, 1, __ATOMIC_RELAXED);
    return nullptr;
  }
  if (zone->uz_ctor && zone->uz_ctor(item, static_cast<int>(zone->uz_size), arg, flags) != 0) {
    // A failed constructor undoes only the initialiser; the destructor is not run on an item that
    // was never constructed.
    if (zone->uz_fini) zone->uz_fini(item, static_cast<int>(zone->uz_size));
    os_free(item);
    __atomic_add_fetch(&zone->uz_fails, 1, __ATOMIC_RELAXED);
    return nullptr;
  }
  __atomic_add_fetch(&zone->uz_allocs, 1, __ATOMIC_RELAXED);
  return item;
}

void uma_zfree_arg(uma_zone_t zone, void *item, void *arg) {
  if (!item) return;
  __atomic_add_fetch(&zone->uz_frees, 1, __ATOMIC_RELAXED);
  if (zone->uz_flags & UMA_ZONE_AGENT) {
    agent_ops->free(zone, item);
    return;
  }
  if (zone->uz_dtor) zone->uz_dtor(item, static_cast<int>(zone->uz_size), arg);
  if (zone->uz_fini) zone->uz_fini(item, static_cast<int>(zone->uz_size));
  os_free(item);
}

int uma_zinit(uma_zone_t zone, void *item, void *arg, int flags) {
  if (!zone->uz_ctor) return 0;
  return zone->uz_ctor(item, static_cast<int>(zone->uz_size), arg, flags);
}

uint32_t *uma_find_refcnt(uma_zone_t zone, void *item) {
  // Valid only for items of a UMA_ZONE_REFCNT zone on the host path; others have no room reserved
  // there.
  return reinterpret_cast<uint32_t *>(static_cast<char *>(item) + zone->uz_size);
}

// The limit is accepted but not enforced, which is why uma_zone_exhausted_nolock reports 0.
int uma_zone_set_max(uma_zone_t, int nitems) { return nitems; }
void zone_drain(uma_zone_t) {}
int uma_zone_exhausted_nolock(uma_zone_t) { return 0; }
void uma_zdestroy(uma_zone_t) {}

}  // namespace bsd
