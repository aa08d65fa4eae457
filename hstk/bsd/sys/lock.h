// Lock objects and the lock-class table through which _sleep gives up and
// retakes the lock that protects a wait.
#pragma once

#include "bsd/sys/kdefs.h"

namespace bsd {

struct lock_object {
  const char *lo_name;
  u_int lo_flags;     // bits 24-27: class index; LO_INITIALIZED
  u_int lo_data;      // recursion count of the exclusive owner
  void *lo_witness;   // unused
};

constexpr u_int LO_CLASSSHIFT = 24;
constexpr u_int LO_CLASSMASK = 0x0f000000;
constexpr u_int LO_INITIALIZED = 0x00010000;
constexpr u_int LO_RECURSABLE = 0x00080000;
constexpr u_int LO_SLEEPABLE = 0x00100000;
constexpr u_int LO_UPGRADABLE = 0x00200000;
constexpr u_int LO_DUPOK = 0x00400000;
constexpr u_int LO_QUIET = 0x00040000;

constexpr u_int LOCK_CLASS_MAX = 15;  // lookups use the first 15 of 16 slots

struct lock_class {
  const char *lc_name;
  u_int lc_flags;
  void (*lc_assert)(const lock_object *lock, int what);
  void (*lc_ddb_show)(const lock_object *lock);
  void (*lc_lock)(lock_object *lock, int how);
  int (*lc_owner)(const lock_object *lock, struct thread **owner);
  int (*lc_unlock)(lock_object *lock);
};

extern lock_class lock_class_mtx_sleep;
extern lock_class lock_class_sx;
extern lock_class lock_class_rw;
extern lock_class *lock_classes[LOCK_CLASS_MAX + 1];

inline lock_class *LOCK_CLASS(const lock_object *lock) {
  return lock_classes[(lock->lo_flags & LO_CLASSMASK) >> LO_CLASSSHIFT];
}

void lock_init(lock_object *lock, lock_class *cls, const char *name, const char *type, int flags);
void lock_destroy(lock_object *lock);

// Lock-class operations (used by _sleep).
void lock_mtx(lock_object *lock, int how);
int unlock_mtx(lock_object *lock);
void lock_sx(lock_object *lock, int how);
int unlock_sx(lock_object *lock);
void lock_rw(lock_object *lock, int how);
int unlock_rw(lock_object *lock);
void assert_mtx(const lock_object *lock, int what);
void assert_sx(const lock_object *lock, int what);
void assert_rw(const lock_object *lock, int what);

}  // namespace bsd
