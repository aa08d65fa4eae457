// Kernel mutexes: every one is a spin lock word, whatever its options. No
// owner is kept (mtx_lock stays 4, "unowned"), so mutexes are not recursive:
// a thread that takes a mutex it holds spins for ever.
#pragma once

#include "bsd/sys/lock.h"
#include "os_host/os_linux.h"

namespace bsd {

struct mtx {
  struct lock_object lock_object;
  volatile uintptr_t mtx_lock;
  union {
    os_spinlock_t spin;
    unsigned char area[40];
  } os_mutex;
};

constexpr uintptr_t MTX_UNOWNED = 4;

// Options (recorded, not acted upon).
constexpr int MTX_DEF = 0x0;
constexpr int MTX_SPIN = 0x1;
constexpr int MTX_RECURSE = 0x4;
constexpr int MTX_NOWITNESS = 0x8;
constexpr int MTX_NOPROFILE = 0x20;
constexpr int MTX_QUIET = 0x40;
constexpr int MTX_DUPOK = 0x80;

void mtx_init(mtx *m, const char *name, const char *type, int opts);
void mtx_destroy(mtx *m);
void mtx_lock_spin_flags(mtx *m, int opts, const char *file = nullptr, int line = 0);
void mtx_unlock_spin_flags(mtx *m, int opts, const char *file = nullptr, int line = 0);
int mtx_trylock_flags(mtx *m, int opts, const char *file = nullptr, int line = 0);

struct mtx_args {
  mtx *ma_mtx;
  const char *ma_desc;
  int ma_opts;
};
void mtx_sysinit(const void *arg);  // arg: mtx_args

#define mtx_lock(m) ::bsd::os_spin_lock(&(m)->os_mutex.spin)
#define mtx_unlock(m) ::bsd::os_spin_release(&(m)->os_mutex.spin)
#define mtx_lock_spin(m) mtx_lock(m)
#define mtx_unlock_spin(m) mtx_unlock(m)
#define mtx_lock_flags(m, opts) mtx_lock(m)
#define mtx_unlock_flags(m, opts) mtx_unlock(m)
#define mtx_trylock(m) ::bsd::mtx_trylock_flags((m), 0)
#define mtx_initialized(m) (((m)->lock_object.lo_flags & ::bsd::LO_INITIALIZED) != 0)
#define mtx_name(m) ((m)->lock_object.lo_name)
// Mutexes keep no owner: ownership assertions cannot be checked.
#define mtx_assert(m, what) ((void)0)
#define mtx_owned(m) 1
#define mtx_recursed(m) 0

constexpr int MA_OWNED = 0x01;
constexpr int MA_NOTOWNED = 0x02;
constexpr int MA_RECURSED = 0x04;
constexpr int MA_NOTRECURSED = 0x08;

}  // namespace bsd
