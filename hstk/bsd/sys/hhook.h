// Helper hooks: named hook points (a type and an id) that a subsystem
// registers and runs, and the functions helpers hang on them. A point
// without functions costs its caller a read of its count and a branch
// (HHOOKS_RUN_IF, or a check of hhook_head_has_hooks of its own).
//
// Callers: subsystems with hook points (TCP: tcp_init registers, its input
// and output run them) and the helper framework (kern_khelp), which adds
// and removes its helpers' functions. Below: object-specific data (a
// helper's data of the object the point runs for), kernel malloc.
//
// Locks: the list of points (sx) is held shared for lookups and
// exclusively for registration; each point's lock is held shared while
// its functions run and exclusively while they change. A function must
// not add or remove functions of the point that runs it.
#pragma once

#include "bsd/sys/kdefs.h"
#include "bsd/sys/malloc.h"
#include "bsd/sys/queue.h"
#include "bsd/sys/rwlock.h"
#include "bsd/sys/sx.h"

namespace bsd {

struct helper;
struct osd;

MALLOC_DECLARE(M_HHOOK);  // the points and their functions

// Hook types.
constexpr int32_t HHOOK_TYPE_TCP = 1;

// Flags of registration and of adding a function.
constexpr uint32_t HHOOK_WAITOK = 0x01;
constexpr uint32_t HHOOK_NOWAIT = 0x02;
constexpr uint32_t HHOOK_HEADISINVNET = 0x04;  // a point of the network stack instance

// udata: the function's own; ctx_data: the point's; hdata: the helper's
// data of the object (null for a helper without data).
typedef int (*hhook_func_t)(int32_t hhook_type, int32_t hhook_id, void *udata, void *ctx_data, void *hdata,
                            osd *hosd);

// A function and the point it belongs on, as a helper declares it.
struct hookinfo {
  hhook_func_t hook_func;
  helper *hook_helper;
  void *hook_udata;
  int32_t hook_id;
  int32_t hook_type;
};

struct hhook {
  hhook_func_t hhk_func;
  helper *hhk_helper;
  void *hhk_udata;
  TAILQ_ENTRY(hhook) hhk_next;
};

struct hhook_head {
  TAILQ_HEAD(hhook_list, hhook) hhh_hooks;  // in the order added
  rmlock hhh_lock;
  uintptr_t hhh_vid;                // the stack instance (one here: 0)
  int32_t hhh_id;
  int32_t hhh_nhooks;               // read without the lock by the points
  int32_t hhh_type;
  uint32_t hhh_flags;
  volatile uint32_t hhh_refcount;   // 1 for the registration, 1 per lookup held
  LIST_ENTRY(hhook_head) hhh_next;
  LIST_ENTRY(hhook_head) hhh_vnext;
};

// 0, EEXIST (the type and id are registered) or ENOMEM. *hhh (when not
// null) receives the point, held by its registration.
int hhook_head_register(int32_t hhook_type, int32_t hhook_id, hhook_head **hhh, uint32_t flags);
// 0, ENOENT (null) or EBUSY (a lookup still holds it). Functions still on
// it are dropped.
int hhook_head_deregister(hhook_head *hhh);
int hhook_head_deregister_lookup(int32_t hhook_type, int32_t hhook_id);

// Runs the point's functions in order, each with its helper's data of the
// object hosd (a helper that keeps data and has none there is skipped).
void hhook_run_hooks(hhook_head *hhh, void *ctx_data, osd *hosd);

inline bool hhook_head_has_hooks(const hhook_head *hhh) {
  return __atomic_load_n(&hhh->hhh_nhooks, __ATOMIC_RELAXED) > 0;
}
#define HHOOKS_RUN_IF(hhh, ctx_data, hosd)                                                       \
  do {                                                                                           \
    if ((hhh) != nullptr && __builtin_expect(::bsd::hhook_head_has_hooks(hhh), 0))               \
      ::bsd::hhook_run_hooks((hhh), (ctx_data), (hosd));                                         \
  } while (0)
#define HHOOKS_RUN_LOOKUP_IF(hhook_type, hhook_id, ctx_data, hosd)                               \
  do {                                                                                           \
    ::bsd::hhook_head *_hhh = ::bsd::hhook_head_get((hhook_type), (hhook_id));                   \
    if (_hhh) {                                                                                  \
      HHOOKS_RUN_IF(_hhh, (ctx_data), (hosd));                                                   \
      ::bsd::hhook_head_release(_hhh);                                                           \
    }                                                                                            \
  } while (0)

// For the helper framework: 0, EEXIST (this function with this udata is
// on the point already), ENOMEM (HHOOK_NOWAIT), ENOENT (no such point:
// the _lookup forms).
int hhook_add_hook(hhook_head *hhh, hookinfo *hki, uint32_t flags);
int hhook_add_hook_lookup(hookinfo *hki, uint32_t flags);
// 0, or ENOENT (the function or the point is not there).
int hhook_remove_hook(hhook_head *hhh, hookinfo *hki);
int hhook_remove_hook_lookup(hookinfo *hki);

// The point of a type and id, held until hhook_head_release; or null.
hhook_head *hhook_head_get(int32_t hhook_type, int32_t hhook_id);
void hhook_head_release(hhook_head *hhh);
// HHOOK_HEADISINVNET for a point of the stack instance, else 0 (also for
// an unknown point).
uint32_t hhook_head_is_virtualised(hhook_head *hhh);
uint32_t hhook_head_is_virtualised_lookup(int32_t hhook_type, int32_t hhook_id);

// Start-up: the list lock (locks stage), the stack instance's list of
// points (before the domains register theirs).
extern sx_args hhook_head_list_lock_args;
void hhook_vnet_init(const void *);

}  // namespace bsd
