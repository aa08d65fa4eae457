// Allocation zones over the host allocator: items come from it and go back
// at once. A zone with UMA_ZONE_AGENT keeps its items in a region shared
// with the connection-teardown agent; the agent protocol plugs in through
// uma_agent_ops (see below) and without it such a zone is an ordinary one.
#pragma once

#include "bsd/sys/kdefs.h"

namespace bsd {

typedef int (*uma_ctor)(void *mem, int size, void *arg, int flags);
typedef void (*uma_dtor)(void *mem, int size, void *arg);
typedef int (*uma_init)(void *mem, int size, int flags);
typedef void (*uma_fini)(void *mem, int size);

struct qela_shmem;  // agent region descriptor, defined by the agent protocol

struct uma_zone {
  const char *uz_name;
  uint32_t uz_size;       // item size in bytes
  uma_ctor uz_ctor;
  uma_dtor uz_dtor;
  uma_init uz_init;
  uma_fini uz_fini;
  uint32_t uz_flags;
  int uz_agent_fd;        // connected agent socket of an agent-shared zone, else -1
  qela_shmem *uz_shmem;   // its region descriptor, owned by the agent protocol
  // Statistics, kept atomically.
  volatile uint64_t uz_allocs;
  volatile uint64_t uz_frees;
  volatile uint64_t uz_fails;
  uma_zone *uz_link;      // all zones, newest first: they live for the process
};
typedef uma_zone *uma_zone_t;

constexpr uint32_t UMA_ZONE_NOFREE = 0x0020;
constexpr uint32_t UMA_ZONE_MTXCLASS = 0x0040;
constexpr uint32_t UMA_ZONE_VM = 0x0080;
constexpr uint32_t UMA_ZONE_HASH = 0x0100;
constexpr uint32_t UMA_ZONE_SECONDARY = 0x0200;
constexpr uint32_t UMA_ZONE_REFCNT = 0x0400;   // 4-byte counter after each item
constexpr uint32_t UMA_ZONE_MAXBUCKET = 0x0800;
constexpr uint32_t UMA_ZONE_CACHESPREAD = 0x1000;
constexpr uint32_t UMA_ZONE_VTOSLAB = 0x2000;
constexpr uint32_t UMA_ZONE_AGENT = 0x4000;    // items in the agent-shared region
constexpr uint32_t UMA_ZONE_ZINIT = 0x0002;

constexpr int UMA_ALIGN_PTR = sizeof(void *) - 1;
constexpr int UMA_ALIGN_LONG = sizeof(long) - 1;
constexpr int UMA_ALIGN_INT = sizeof(int) - 1;
constexpr int UMA_ALIGN_CACHE = 0;

uma_zone_t uma_zcreate(const char *name, size_t size, uma_ctor ctor, uma_dtor dtor,
                       uma_init uminit, uma_fini fini, int align, uint32_t flags);
uma_zone_t uma_zsecond_create(const char *name, uma_ctor ctor, uma_dtor dtor,
                              uma_init zinit, uma_fini zfini, uma_zone_t master);
void *uma_zalloc_arg(uma_zone_t zone, void *arg, int flags);
void uma_zfree_arg(uma_zone_t zone, void *item, void *arg);
inline void *uma_zalloc(uma_zone_t zone, int flags) { return uma_zalloc_arg(zone, nullptr, flags); }
inline void uma_zfree(uma_zone_t zone, void *item) { uma_zfree_arg(zone, item, nullptr); }
int uma_zinit(uma_zone_t zone, void *item, void *arg, int flags);
uint32_t *uma_find_refcnt(uma_zone_t zone, void *item);
int uma_zone_set_max(uma_zone_t zone, int nitems);
void zone_drain(uma_zone_t zone);
int uma_zone_exhausted_nolock(uma_zone_t zone);
#define uma_zone_exhausted(z) ::bsd::uma_zone_exhausted_nolock(z)
void uma_zdestroy(uma_zone_t zone);  // does nothing: zones live for the process
// The newest zone; the others follow through uz_link (leak checks walk it).
uma_zone_t uma_zone_list();

// The agent-shared variant. The agent protocol client installs these
// operations (a row of the registration table, before the zones that ask
// for UMA_ZONE_AGENT are created). attach runs inside uma_zcreate once the
// zone record exists: it connects, creates the region and fills uz_shmem
// and uz_agent_fd, returning 0; on failure it reports (once per process)
// and returns non-zero, and the zone drops UMA_ZONE_AGENT. alloc and free
// take and return entries of the region; calls for one zone are serialised
// by the zone's lock held around them here.
struct uma_agent_ops {
  int (*attach)(uma_zone_t zone);
  void *(*alloc)(uma_zone_t zone);
  void (*free)(uma_zone_t zone, void *item);
};
void uma_set_agent_ops(const uma_agent_ops *ops);

}  // namespace bsd
