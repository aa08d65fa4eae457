// Kernel locks on host primitives: mutexes are spin words; sx, rw and rm
// locks are host reader-writer locks whose exclusive owner sits in the lock
// word with a recursion count in lo_data. Also the lock-class table used by
// _sleep and the critical section.
//
// Called from everywhere in the stack; below: os_host/os_linux.

#include "bsd/sys/mutex.h"
#include "bsd/sys/rwlock.h"
#include "bsd/sys/sx.h"
#include "bsd/sys/systm.h"

namespace bsd {

// Puts the kernel's lock calls on host spin and reader-writer locks. Mutex calls go straight to
// the spin word, while sx and rw share x_lock, x_trylock and x_unlock, which let the exclusive
// owner take a lock again; rm calls forward to rw. The class entries serve code that knows a lock
// only by its lock_object: the unlock entry returns the mode it released, which the lock entry
// accepts to take the lock back. The assertion entries check nothing.
static void no_assert(const lock_object *, int) {}

lock_class lock_class_mtx_sleep = {"sleep _mutex", 0x9, assert_mtx, nullptr, lock_mtx, nullptr, unlock_mtx};
lock_class lock_class_sx = {"sx", 0x1d, assert_sx, nullptr, lock_sx, nullptr, unlock_sx};
lock_class lock_class_rw = {"rw", 0x19, assert_rw, nullptr, lock_rw, nullptr, unlock_rw};
// lock_init stores a class's index in this table in the lock's flags, sx for example as 1 <<
// LO_CLASSSHIFT, so the order of the entries is part of what an initialized lock holds.
lock_class *lock_classes[LOCK_CLASS_MAX + 1] = {&lock_class_mtx_sleep, &lock_class_sx, &lock_class_rw};

void assert_mtx(const lock_object *l, int what) { no_assert(l, what); }
void assert_sx(const lock_object *l, int what) { no_assert(l, what); }
void assert_rw(const lock_object *l, int what) { no_assert(l, what); }

void lock_init(lock_object *lock, lock_class *cls, const char *name, const char *, int flags) {
  u_int i;
  for (i = 0; i < LOCK_CLASS_MAX; i++)
    if (lock_classes[i] == cls) break;
  KASSERT(i < LOCK_CLASS_MAX, ("lock_init: unknown lock class %p", static_cast<void *>(cls)));
  lock->lo_name = name;
  lock->lo_flags = (static_cast<u_int>(flags) & ~LO_CLASSMASK) | (i << LO_CLASSSHIFT) | LO_INITIALIZED;
  lock->lo_data = 0;
  lock->lo_witness = nullptr;
}

void lock_destroy(lock_object *lock) { lock->lo_flags &= ~LO_INITIALIZED; }

static inline uintptr_t owner_of(const volatile uintptr_t *word) {
  return __atomic_load_n(word, __ATOMIC_RELAXED);
}
static inline void set_owner(volatile uintptr_t *word, uintptr_t v) {
  __atomic_store_n(word, v, __ATOMIC_RELAXED);
}

// ---- mutexes ---------------------------------------------------------------------------

void mtx_init(mtx *m, const char *name, const char *, int opts) {
  lock_init(&m->lock_object, &lock_class_mtx_sleep, name, nullptr, opts & 0xffff);
  m->mtx_lock = MTX_UNOWNED;
  os_spin_init(&m->os_mutex.spin);
}

void mtx_destroy(mtx *m) { lock_destroy(&m->lock_object); }
// The spin word alone is the lock: these calls record no owner in mtx_lock and no count in
// lo_data.
void mtx_lock_spin_flags(mtx *m, int, const char *, int) { os_spin_lock(&m->os_mutex.spin); }
void mtx_unlock_spin_flags(mtx *m, int, const char *, int) { os_spin_release(&m->os_mutex.spin); }
int mtx_trylock_flags(mtx *m, int, const char *, int) { return os_spin_trylock(&m->os_mutex.spin); }

void mtx_sysinit(const void *arg) {
  auto *a = static_cast<const mtx_args *>(arg);
  mtx_init(a->ma_mtx, a->ma_desc, nullptr, a->ma_opts);
}

void lock_mtx(lock_object *lock, int) { mtx_lock(reinterpret_cast<mtx *>(lock)); }
int unlock_mtx(lock_object *lock) {
  mtx_unlock(reinterpret_cast<mtx *>(lock));
  return 0;
}

// ---- exclusive ownership shared by sx and rw ------------------------------------------------
// The owner word is read by other threads only to compare it with their
// own identity, which it can equal only when they wrote it themselves.
// Take and release are inline in their entry points: every send and
// receive takes a connection lock.

static inline __attribute__((always_inline)) void x_lock(lock_object *lo, volatile uintptr_t *owner,
                                                         os_rwlock_area *l) {
  uintptr_t self = os_thread_self();
  // Only a thread that is not yet the owner waits for the host lock. Two nested takes bring
  // lo_data to 1, then 2; the matching releases bring it to 1, then 0, and only the last frees the
  // lock. Shared holds are not recorded in the owner word, so a shared holder goes to the host
  // lock here like any other thread.
  if (owner_of(owner) != self) {
    os_rwlock_wlock(l);
    KASSERT(lo->lo_data == 0, ("%s: recursion count %u on a free lock", lo->lo_name, lo->lo_data));
    set_owner(owner, self);
  }
  lo->lo_data++;
}

static int x_trylock(lock_object *lo, volatile uintptr_t *owner, os_rwlock_area *l) {
  uintptr_t self = os_thread_self();
  if (owner_of(owner) != self) {
    // The host call returns 0 on success, the reverse of this function. A try by the owner
    // succeeds at once and needs its own release.
    if (os_rwlock_try_wlock(l) != 0) return 0;
    set_owner(owner, self);
  }
  lo->lo_data++;
  return 1;
}

static inline __attribute__((always_inline)) void x_unlock(lock_object *lo, volatile uintptr_t *owner,
                                                           os_rwlock_area *l) {
  KASSERT(owner_of(owner) == os_thread_self() && lo->lo_data > 0,
          ("%s: exclusive release by a thread that does not hold it", lo->lo_name));
  if (--lo->lo_data == 0) {
    // The owner is cleared while the lock is still held; after the host release this store could
    // wipe out the next owner's identity. It serves rw locks too, so unlock_rw relies on
    // SX_UNLOCKED being equal to RW_UNLOCKED.
    set_owner(owner, SX_UNLOCKED);
    os_rwlock_unlock(l);
  }
}

// ---- sx ------------------------------------------------------------------------------------

void sx_init_flags(sx *s, const char *desc, int opts) {
  lock_init(&s->lock_object, &lock_class_sx, desc, nullptr, opts & 0xffff);
  s->sx_lock = SX_UNLOCKED;
  os_rwlock_init(&s->os_rwlock);
}

void sx_destroy(sx *s) {
  s->sx_lock = SX_DESTROYED;
  lock_destroy(&s->lock_object);
}

void sx_xlock(sx *s) { x_lock(&s->lock_object, &s->sx_lock, &s->os_rwlock); }
void sx_xunlock(sx *s) { x_unlock(&s->lock_object, &s->sx_lock, &s->os_rwlock); }
int sx_try_xlock(sx *s) { return x_trylock(&s->lock_object, &s->sx_lock, &s->os_rwlock); }
void sx_slock(sx *s) { os_rwlock_rlock(&s->os_rwlock); }
// For shared holds only: the owner word and count are not touched, so an exclusive hold must end
// through sx_xunlock.
void sx_sunlock(sx *s) { os_rwlock_unlock(&s->os_rwlock); }
int sx_xlocked(const sx *s) { return owner_of(&s->sx_lock) == os_thread_self(); }

void sx_sysinit(const void *arg) {
  auto *a = static_cast<const sx_args *>(arg);
  sx_init_flags(a->sa_sx, a->sa_desc, 0);
}

void lock_sx(lock_object *lock, int how) {
  auto *s = reinterpret_cast<sx *>(lock);
  if (how)
    sx_xlock(s);
  else
    sx_slock(s);
}

// Returns 1 for an exclusive hold and 0 for a shared one, the value lock_sx takes as how to
// restore the same mode. An exclusive release drops one level: at lo_data 2 the lock stays held.
int unlock_sx(lock_object *lock) {
  auto *s = reinterpret_cast<sx *>(lock);
  if (sx_xlocked(s)) {
    sx_xunlock(s);
    return 1;
  }
  sx_sunlock(s);
  return 0;
}

// ---- rw ------------------------------------------------------------------------------------

void rw_init_flags(rwlock *rw, const char *name, int opts) {
  lock_init(&rw->lock_object, &lock_class_rw, name, nullptr, opts & 0xffff);
  rw->rw_lock = RW_UNLOCKED;
  os_rwlock_init(&rw->os_rwlock);
}

void rw_destroy(rwlock *rw) {
  rw->rw_lock = RW_DESTROYED;
  lock_destroy(&rw->lock_object);
  os_rwlock_destroy(&rw->os_rwlock);
}

void rw_wlock(rwlock *rw) { x_lock(&rw->lock_object, &rw->rw_lock, &rw->os_rwlock); }
void rw_wunlock(rwlock *rw) { x_unlock(&rw->lock_object, &rw->rw_lock, &rw->os_rwlock); }
int rw_try_wlock(rwlock *rw) { return x_trylock(&rw->lock_object, &rw->rw_lock, &rw->os_rwlock); }
void rw_rlock(rwlock *rw) { os_rwlock_rlock(&rw->os_rwlock); }
int rw_try_rlock(rwlock *rw) { return os_rwlock_try_rlock(&rw->os_rwlock) == 0; }
int rw_wowned(const rwlock *rw) { return owner_of(&rw->rw_lock) == os_thread_self(); }

// A downgraded lock is still held exclusively: its shared release ends the
// whole hold.
void rw_runlock(rwlock *rw) {
  // Both fields are reset before the host release because the next exclusive holder writes them,
  // and x_lock asserts that it finds a count of 0. For a plain shared holder the word is not its
  // own identity, and only the host lock is released.
  if (rw_wowned(rw)) {
    rw->lock_object.lo_data = 0;
    set_owner(&rw->rw_lock, RW_UNLOCKED);
  }
  os_rwlock_unlock(&rw->os_rwlock);
}

void rw_downgrade(rwlock *rw) {
  // The hold is not converted: other readers stay out until it is released, and rw_wowned stays
  // true, which is how rw_runlock recognizes it.
  KASSERT(rw_wowned(rw), ("rw_downgrade: %s not held exclusively", rw->lock_object.lo_name));
}

int rw_try_upgrade(rwlock *rw) {
  os_rwlock_unlock(&rw->os_rwlock);
  if (os_rwlock_try_wlock(&rw->os_rwlock) == 0) {
    // The host lock was taken without x_trylock, so the owner and a first count of 1 are recorded
    // here for x_unlock to find.
    set_owner(&rw->rw_lock, os_thread_self());
    rw->lock_object.lo_data = 1;
    return 1;
  }
  os_rwlock_rlock(&rw->os_rwlock);
  return 0;
}

void rw_sysinit(const void *arg) {
  auto *a = static_cast<const rw_args *>(arg);
  rw_init_flags(a->ra_rw, a->ra_desc, 0);
}

void lock_rw(lock_object *lock, int how) {
  auto *rw = reinterpret_cast<rwlock *>(lock);
  if (how)
    rw_wlock(rw);
  else
    rw_rlock(rw);
}

int unlock_rw(lock_object *lock) {
  auto *rw = reinterpret_cast<rwlock *>(lock);
  // While the caller holds the lock shared no thread can own it exclusively, so an unowned word
  // means a shared hold and any other value the caller's exclusive one. A downgraded lock
  // therefore counts as exclusive and returns 1.
  if (owner_of(&rw->rw_lock) == RW_UNLOCKED) {
    rw_runlock(rw);
    return 0;
  }
  rw_wunlock(rw);
  return 1;
}

// ---- rm: operated as rw --------------------------------------------------------------------------

void rm_init(rmlock *rm, const char *name) { rw_init_flags(rm, name, 0); }
void rm_init_flags(rmlock *rm, const char *name, int opts) { rw_init_flags(rm, name, opts); }
void rm_destroy(rmlock *rm) { rw_destroy(rm); }
void rm_wlock(rmlock *rm) { rw_wlock(rm); }
void rm_wunlock(rmlock *rm) { rw_wunlock(rm); }
// The tracker is neither filled here nor read at release. Readers hold the host lock itself, so
// rm_wlock waits until running readers have finished.
void rm_rlock(rmlock *rm, rm_priotracker *) { rw_rlock(rm); }
void rm_runlock(rmlock *rm, rm_priotracker *) { rw_runlock(rm); }

// ---- critical sections ----------------------------------------------------------------------------

void critical_enter() { os_critical_enter(); }
void critical_exit() { os_critical_exit(); }

}  // namespace bsd
