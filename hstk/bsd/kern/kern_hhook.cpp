// Helper hook points: their registry, their functions, and running them
// (see sys/hhook.h for the model and the locks).
//
// Callers: subsystems with hook points, the helper framework. Below:
// object-specific data, kernel malloc, the locks.

#include "bsd/sys/hhook.h"

#include "bsd/sys/malloc.h"
#include "bsd/sys/module_khelp.h"
#include "bsd/sys/osd.h"
#include "bsd/sys/systm.h"

namespace bsd {

MALLOC_DEFINE(M_HHOOK, "hhook", "helper hook points");

namespace {

sx hhook_head_list_lock;
LIST_HEAD(hhook_heads, hhook_head) hhook_head_list;
// The points of the stack instance (there is one).
LIST_HEAD(hhook_vheads, hhook_head) hhook_vhead_list;
bool hhook_vnet_ready;

// The point of type and id, or null. List lock held.
hhook_head *find_locked(int32_t hhook_type, int32_t hhook_id) {
  hhook_head *hhh;
  LIST_FOREACH(hhh, &hhook_head_list, hhh_next) {
    if (hhh->hhh_type == hhook_type && hhh->hhh_id == hhook_id) return hhh;
  }
  return nullptr;
}

// Deregisters hhh unless more than `held` references are taken on it
// (the registration's own and the caller's lookup, if any).
int deregister(hhook_head *hhh, uint32_t held) {
  if (!hhh) return ENOENT;
  sx_xlock(&hhook_head_list_lock);
  if (hhh->hhh_refcount > held) {
    sx_xunlock(&hhook_head_list_lock);
    return EBUSY;
  }
  LIST_REMOVE(hhh, hhh_next);
  if (hhh->hhh_flags & HHOOK_HEADISINVNET) LIST_REMOVE(hhh, hhh_vnext);
  sx_xunlock(&hhook_head_list_lock);
  // No lookup can reach it now; runs through a pointer kept by its
  // subsystem end with that subsystem.
  rm_wlock(&hhh->hhh_lock);
  hhook *hhk, *next;
  TAILQ_FOREACH_SAFE(hhk, &hhh->hhh_hooks, hhk_next, next) kern_free(hhk, M_HHOOK);
  rm_wunlock(&hhh->hhh_lock);
  rm_destroy(&hhh->hhh_lock);
  kern_free(hhh, M_HHOOK);
  return 0;
}

}  // namespace

sx_args hhook_head_list_lock_args = {&hhook_head_list_lock, "hhook_head list lock"};

void hhook_vnet_init(const void *) {
  LIST_INIT(&hhook_vhead_list);
  hhook_vnet_ready = true;
}

int hhook_head_register(int32_t hhook_type, int32_t hhook_id, hhook_head **hhh, uint32_t flags) {
  auto *head = static_cast<hhook_head *>(
      kern_malloc(sizeof(hhook_head), M_HHOOK, ((flags & HHOOK_NOWAIT) ? M_NOWAIT : M_WAITOK) | M_ZERO));
  if (!head) return ENOMEM;
  TAILQ_INIT(&head->hhh_hooks);
  rm_init(&head->hhh_lock, "hhook_head rm lock");
  head->hhh_type = hhook_type;
  head->hhh_id = hhook_id;
  head->hhh_flags = flags;
  head->hhh_refcount = 1;

  sx_xlock(&hhook_head_list_lock);
  if (find_locked(hhook_type, hhook_id)) {
    sx_xunlock(&hhook_head_list_lock);
    rm_destroy(&head->hhh_lock);
    kern_free(head, M_HHOOK);
    return EEXIST;
  }
  LIST_INSERT_HEAD(&hhook_head_list, head, hhh_next);
  if (flags & HHOOK_HEADISINVNET) {
    // Start-up order: the instance's list exists before the domains
    // register their points.
    KASSERT(hhook_vnet_ready, ("hhook_head_register: point %d/%d before hhook_vnet_init", hhook_type, hhook_id));
    LIST_INSERT_HEAD(&hhook_vhead_list, head, hhh_vnext);
  }
  sx_xunlock(&hhook_head_list_lock);
  if (hhh) *hhh = head;
  return 0;
}

int hhook_head_deregister(hhook_head *hhh) { return deregister(hhh, 1); }

int hhook_head_deregister_lookup(int32_t hhook_type, int32_t hhook_id) {
  hhook_head *hhh = hhook_head_get(hhook_type, hhook_id);
  int error = deregister(hhh, 2);
  if (error == EBUSY) hhook_head_release(hhh);
  return error;
}

hhook_head *hhook_head_get(int32_t hhook_type, int32_t hhook_id) {
  sx_slock(&hhook_head_list_lock);
  hhook_head *hhh = find_locked(hhook_type, hhook_id);
  if (hhh) __atomic_add_fetch(&hhh->hhh_refcount, 1, __ATOMIC_RELAXED);
  sx_sunlock(&hhook_head_list_lock);
  return hhh;
}

void hhook_head_release(hhook_head *hhh) {
  uint32_t left = __atomic_sub_fetch(&hhh->hhh_refcount, 1, __ATOMIC_RELEASE);
  KASSERT(left > 0, ("hhook_head_release: point %d/%d released by its registration", hhh->hhh_type, hhh->hhh_id));
}

uint32_t hhook_head_is_virtualised(hhook_head *hhh) { return hhh ? (hhh->hhh_flags & HHOOK_HEADISINVNET) : 0; }

uint32_t hhook_head_is_virtualised_lookup(int32_t hhook_type, int32_t hhook_id) {
  hhook_head *hhh = hhook_head_get(hhook_type, hhook_id);
  uint32_t v = hhook_head_is_virtualised(hhh);
  if (hhh) hhook_head_release(hhh);
  return v;
}

int hhook_add_hook(hhook_head *hhh, hookinfo *hki, uint32_t flags) {
  KASSERT(hhh && hki && hki->hook_func, ("hhook_add_hook: no point or no function"));
  auto *hhk = static_cast<hhook *>(
      kern_malloc(sizeof(hhook), M_HHOOK, ((flags & HHOOK_NOWAIT) ? M_NOWAIT : M_WAITOK) | M_ZERO));
  if (!hhk) return ENOMEM;
  hhk->hhk_func = hki->hook_func;
  hhk->hhk_helper = hki->hook_helper;
  hhk->hhk_udata = hki->hook_udata;
  rm_wlock(&hhh->hhh_lock);
  hhook *cur;
  TAILQ_FOREACH(cur, &hhh->hhh_hooks, hhk_next) {
    if (cur->hhk_func == hki->hook_func && cur->hhk_udata == hki->hook_udata) {
      rm_wunlock(&hhh->hhh_lock);
      kern_free(hhk, M_HHOOK);
      return EEXIST;
    }
  }
  TAILQ_INSERT_TAIL(&hhh->hhh_hooks, hhk, hhk_next);
  __atomic_store_n(&hhh->hhh_nhooks, hhh->hhh_nhooks + 1, __ATOMIC_RELAXED);
  rm_wunlock(&hhh->hhh_lock);
  return 0;
}

int hhook_add_hook_lookup(hookinfo *hki, uint32_t flags) {
  hhook_head *hhh = hhook_head_get(hki->hook_type, hki->hook_id);
  if (!hhh) return ENOENT;
  int error = hhook_add_hook(hhh, hki, flags);
  hhook_head_release(hhh);
  return error;
}

int hhook_remove_hook(hhook_head *hhh, hookinfo *hki) {
  KASSERT(hhh && hki, ("hhook_remove_hook: no point"));
  rm_wlock(&hhh->hhh_lock);
  hhook *cur;
  TAILQ_FOREACH(cur, &hhh->hhh_hooks, hhk_next) {
    if (cur->hhk_func == hki->hook_func && cur->hhk_udata == hki->hook_udata) break;
  }
  if (cur) {
    TAILQ_REMOVE(&hhh->hhh_hooks, cur, hhk_next);
    __atomic_store_n(&hhh->hhh_nhooks, hhh->hhh_nhooks - 1, __ATOMIC_RELAXED);
  }
  rm_wunlock(&hhh->hhh_lock);
  if (!cur) return ENOENT;
  kern_free(cur, M_HHOOK);
  return 0;
}

int hhook_remove_hook_lookup(hookinfo *hki) {
  hhook_head *hhh = hhook_head_get(hki->hook_type, hki->hook_id);
  if (!hhh) return ENOENT;
  int error = hhook_remove_hook(hhh, hki);
  hhook_head_release(hhh);
  return error;
}

void hhook_run_hooks(hhook_head *hhh, void *ctx_data, osd *hosd) {
  rm_priotracker tracker;
  rm_rlock(&hhh->hhh_lock, &tracker);
  hhook *hhk;
  TAILQ_FOREACH(hhk, &hhh->hhh_hooks, hhk_next) {
    void *hdata = nullptr;
    helper *h = hhk->hhk_helper;
    if (h && (h->h_flags & HELPER_NEEDS_OSD)) {
      // An object created before the helper came has no data of it; a
      // point run for no object has none at all.
      hdata = hosd ? osd_get(OSD_KHELP, hosd, static_cast<u_int>(h->h_id)) : nullptr;
      if (!hdata) continue;
    }
    hhk->hhk_func(hhh->hhh_type, hhh->hhh_id, hhk->hhk_udata, ctx_data, hdata, hosd);
  }
  rm_runlock(&hhh->hhh_lock, &tracker);
}

}  // namespace bsd
