// Shared/exclusive locks: host reader-writer locks with the exclusive owner
// in the lock word, so the exclusive owner may take the lock again.
#pragma once

#include "bsd/sys/lock.h"
#include "os_host/os_linux.h"

namespace bsd {

struct sx {
  struct lock_object lock_object;
  volatile uintptr_t sx_lock;  // owner (os_thread_self), SX_UNLOCKED or SX_DESTROYED
  os_rwlock_area os_rwlock;
};

constexpr uintptr_t SX_UNLOCKED = 1;
constexpr uintptr_t SX_DESTROYED = 6;

constexpr int SX_DUPOK = 0x01;
constexpr int SX_NOWITNESS = 0x04;
constexpr int SX_RECURSE = 0x10;
constexpr int SX_QUIET = 0x08;

void sx_init_flags(sx *s, const char *desc, int opts);
inline void sx_init(sx *s, const char *desc) { sx_init_flags(s, desc, 0); }
void sx_destroy(sx *s);
void sx_xlock(sx *s);
void sx_xunlock(sx *s);
int sx_try_xlock(sx *s);
void sx_slock(sx *s);
void sx_sunlock(sx *s);
int sx_xlocked(const sx *s);

struct sx_args {
  sx *sa_sx;
  const char *sa_desc;
};
void sx_sysinit(const void *arg);  // arg: sx_args

#define sx_assert(s, what) ((void)0)
#define sx_xlock_sig(s) (::bsd::sx_xlock(s), 0)
#define sx_slock_sig(s) (::bsd::sx_slock(s), 0)
#define sx_unlock(s) do { if (::bsd::sx_xlocked(s)) ::bsd::sx_xunlock(s); else ::bsd::sx_sunlock(s); } while (0)

}  // namespace bsd
