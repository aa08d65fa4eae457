// Reader/writer locks and read-mostly locks (the latter are operated as
// reader/writer locks): host reader-writer locks with the writer in the lock
// word, recursive for the writer. Shared holds are not counted.
#pragma once

#include "bsd/sys/lock.h"
#include "os_host/os_linux.h"

namespace bsd {

struct rwlock {
  struct lock_object lock_object;
  volatile uintptr_t rw_lock;  // writer (os_thread_self), RW_UNLOCKED or RW_DESTROYED
  os_rwlock_area os_rwlock;
};
struct rmlock : rwlock {};
struct rm_priotracker { int unused; };

constexpr uintptr_t RW_UNLOCKED = 1;
constexpr uintptr_t RW_DESTROYED = 6;

constexpr int RW_DUPOK = 0x01;
constexpr int RW_NOPROFILE = 0x02;
constexpr int RW_NOWITNESS = 0x04;
constexpr int RW_QUIET = 0x08;
constexpr int RW_RECURSE = 0x10;

void rw_init_flags(rwlock *rw, const char *name, int opts);
inline void rw_init(rwlock *rw, const char *name) { rw_init_flags(rw, name, 0); }
void rw_destroy(rwlock *rw);
void rw_wlock(rwlock *rw);
void rw_wunlock(rwlock *rw);
int rw_try_wlock(rwlock *rw);
void rw_rlock(rwlock *rw);
void rw_runlock(rwlock *rw);
int rw_try_rlock(rwlock *rw);
int rw_try_upgrade(rwlock *rw);
void rw_downgrade(rwlock *rw);
int rw_wowned(const rwlock *rw);

struct rw_args {
  rwlock *ra_rw;
  const char *ra_desc;
};
void rw_sysinit(const void *arg);  // arg: rw_args

#define rw_assert(rw, what) ((void)0)
#define rw_unlock(rw) do { if (::bsd::rw_wowned(rw)) ::bsd::rw_wunlock(rw); else ::bsd::rw_runlock(rw); } while (0)

void rm_init(rmlock *rm, const char *name);
void rm_init_flags(rmlock *rm, const char *name, int opts);
void rm_destroy(rmlock *rm);
void rm_wlock(rmlock *rm);
void rm_wunlock(rmlock *rm);
void rm_rlock(rmlock *rm, rm_priotracker *tracker);
void rm_runlock(rmlock *rm, rm_priotracker *tracker);

}  // namespace bsd
