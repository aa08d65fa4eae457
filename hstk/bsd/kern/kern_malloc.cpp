// Kernel malloc over the host allocator, and hash tables of list heads.
//
// A waiting allocation (no M_NOWAIT) never returns null: callers that wait
// do not check, so running out of memory there ends the process.

#include <cstring>

#include "bsd/sys/malloc.h"
#include "bsd/sys/systm.h"
#include "os_host/os_linux.h"

namespace bsd {

// Hands out and takes back memory through the host's os_ calls, keeping use counts in the
// malloc_type the caller names, and builds tables of empty list heads on top. The counts are
// relaxed atomics, so threads can share a type without a lock. Pass kern_free the same type as the
// allocation, or the in-use counts drift apart.
MALLOC_DEFINE(M_TEMP, "temp", "misc temporary data buffers");
MALLOC_DEFINE(M_DEVBUF, "devbuf", "device driver memory");
MALLOC_DEFINE(M_IOV, "iov", "large iov's");
MALLOC_DEFINE(M_CRED, "cred", "credentials");

static inline void count_alloc(malloc_type *type) {
  if (!type) return;
  __atomic_add_fetch(&type->ks_inuse, 1, __ATOMIC_RELAXED);
  __atomic_add_fetch(&type->ks_calls, 1, __ATOMIC_RELAXED);
}

void *kern_malloc(size_t size, malloc_type *type, int flags) {
  // A zero size becomes one byte, so a null result can only mean failure.
  void *p = (flags & M_ZERO) ? os_calloc(1, size ? size : 1) : os_malloc(size ? size : 1);
  if (!p) {
    if (!(flags & M_NOWAIT)) panic("kern_malloc: out of memory allocating %zu bytes (%s)", size,
                                   type ? type->ks_shortdesc : "?");
    return nullptr;
  }
  count_alloc(type);
  return p;
}

void kern_free(void *addr, malloc_type *type) {
  if (!addr) return;
  if (type) __atomic_sub_fetch(&type->ks_inuse, 1, __ATOMIC_RELAXED);
  os_free(addr);
}

void *kern_realloc(void *addr, size_t size, malloc_type *type, int flags) {
  void *p = os_realloc(addr, size ? size : 1);
  if (!p) {
    if (!(flags & M_NOWAIT)) panic("kern_realloc: out of memory allocating %zu bytes", size);
    return nullptr;
  }
  // Resizing a live block leaves it counted once; only a null addr, which makes this a fresh
  // allocation, adds to the counts.
  if (!addr) count_alloc(type);
  return p;
}

void malloc_init(const void *) {}
void malloc_uninit(const void *) {}

struct generic_list_head {
  void *lh_first;
};

void *hashinit_flags(int elements, malloc_type *type, u_long *hashmask, int flags) {
  if (elements <= 0) panic("hashinit: bad elements");
  long hashsize;
  // Finds the largest power of two not above elements: for 100 the loop stops at 128, the shift
  // gives 64 buckets and the mask is 63.
  for (hashsize = 1; hashsize <= elements; hashsize <<= 1) {}
  hashsize >>= 1;
  int mflags = (flags & HASH_NOWAIT) ? M_NOWAIT : M_WAITOK;
  // M_ZERO matters here: a null lh_first is what marks a bucket as empty.
  auto *tbl = static_cast<generic_list_head *>(
      kern_malloc(static_cast<size_t>(hashsize) * sizeof(generic_list_head), type, mflags | M_ZERO));
  if (!tbl) return nullptr;
  *hashmask = static_cast<u_long>(hashsize - 1);
  return tbl;
}

void *hashinit(int elements, malloc_type *type, u_long *hashmask) {
  return hashinit_flags(elements, type, hashmask, HASH_WAITOK);
}

void hashdestroy(void *vhashtbl, malloc_type *type, u_long hashmask) {
  auto *tbl = static_cast<generic_list_head *>(vhashtbl);
  // The mask is also the last index, hence the inclusive bound; it must be the value hashinit
  // stored.
  for (u_long i = 0; i <= hashmask; i++)
    if (tbl[i].lh_first) panic("hashdestroy: hash not empty");
  kern_free(vhashtbl, type);
}

}  // namespace bsd
