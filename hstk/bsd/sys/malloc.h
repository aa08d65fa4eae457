// Kernel malloc over the host allocator. The malloc type is a label with
// counters; a waiting allocation never returns null (out of memory there
// ends the process through panic).
#pragma once

#include "bsd/sys/kdefs.h"

namespace bsd {

constexpr int M_NOWAIT = 0x0001;
constexpr int M_WAITOK = 0x0002;
constexpr int M_ZERO = 0x0100;
constexpr int M_NOVM = 0x0200;
constexpr int M_USE_RESERVE = 0x0400;

constexpr uint32_t M_MAGIC = 877983977;

struct malloc_type {
  malloc_type *ks_next;
  u_long ks_magic;
  const char *ks_shortdesc;
  // Outstanding allocations and totals, for leak checks in tests.
  volatile long ks_inuse;
  volatile u_long ks_calls;
};

#define MALLOC_DEFINE(type, shortdesc, longdesc) \
  ::bsd::malloc_type type[1] = {{nullptr, ::bsd::M_MAGIC, shortdesc, 0, 0}}
#define MALLOC_DECLARE(type) extern ::bsd::malloc_type type[1]

MALLOC_DECLARE(M_TEMP);
MALLOC_DECLARE(M_DEVBUF);
MALLOC_DECLARE(M_IOV);
MALLOC_DECLARE(M_CRED);

void *kern_malloc(size_t size, malloc_type *type, int flags);
void kern_free(void *addr, malloc_type *type);
void *kern_realloc(void *addr, size_t size, malloc_type *type, int flags);
inline void *malloc(size_t size, malloc_type *type, int flags) { return kern_malloc(size, type, flags); }
inline void free(void *addr, malloc_type *type) { kern_free(addr, type); }
inline void *realloc(void *addr, size_t size, malloc_type *type, int flags) {
  return kern_realloc(addr, size, type, flags);
}
void malloc_init(const void *type);
void malloc_uninit(const void *type);

// Hash tables of list heads: the largest power of two not above elements.
void *hashinit(int elements, malloc_type *type, u_long *hashmask);
void *hashinit_flags(int elements, malloc_type *type, u_long *hashmask, int flags);
void hashdestroy(void *vhashtbl, malloc_type *type, u_long hashmask);
constexpr int HASH_NOWAIT = 0x00000001;
constexpr int HASH_WAITOK = 0x00000002;

}  // namespace bsd
