// The helper framework: the list of helpers, their hook functions on the
// hook points, their data on the objects of their classes, and helpers as
// modules.
//
// A helper's data is counted per object holding it (h_refcount): it
// cannot be deregistered while any object does. During start-up a helper
// may register before its hook points exist; khelp_init and
// khelp_vnet_init, the last start-up hooks, put its functions on them.
// After start-up a helper whose points do not exist is refused.
//
// Callers: TCP (control block creation and discard), helpers, the module
// loader. Below: the hook points (kern_hhook), object-specific data
// (kern_osd), the helpers' zones.
//
// Locks: the helper list's lock (rw) is held shared to walk the list and
// exclusively to change it; it is taken before the hook points' locks
// and the object-specific data's, and never held while functions are
// removed from a point (a function running there may look helpers up).

#include <cstring>

#include "bsd/sys/hhook.h"
#include "bsd/sys/khelp.h"
#include "bsd/sys/module_khelp.h"
#include "bsd/sys/osd.h"
#include "bsd/sys/systm.h"

namespace bsd {

namespace {

rwlock khelp_list_lock;
TAILQ_HEAD(helper_head, helper) helpers = TAILQ_HEAD_INITIALIZER(helpers);
bool khelp_started;  // start-up is over: hook points must exist

helper *find_locked(const char *name) {
  helper *h;
  TAILQ_FOREACH(h, &helpers, h_next) {
    if (std::strncmp(h->h_name, name, HELPER_NAME_MAXLEN) == 0) return h;
  }
  return nullptr;
}

// The helper's functions off their points (a point gone took them along).
void remove_hooks(helper *h, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) hhook_remove_hook_lookup(&h->h_hooks[i]);
}

// Releases h's data of the object, if it holds any. List lock held.
void remove_osd(helper *h, osd *hosd) {
  if (!(h->h_flags & HELPER_NEEDS_OSD)) return;
  void *hdata = osd_get(OSD_KHELP, hosd, static_cast<u_int>(h->h_id));
  if (!hdata) return;
  uma_zfree(h->h_zone, hdata);
  osd_del(OSD_KHELP, hosd, static_cast<u_int>(h->h_id));
  uint32_t left = __atomic_sub_fetch(&h->h_refcount, 1, __ATOMIC_RELAXED);
  KASSERT(left != UINT32_MAX, ("khelp: helper \"%s\" released more data than it gave", h->h_name));
}

// The helpers' functions onto the points registered after them: those of
// the stack instance (vnet) or the others.
void join_hooks(bool vnet) {
  rw_rlock(&khelp_list_lock);
  helper *h;
  TAILQ_FOREACH(h, &helpers, h_next) {
    for (uint32_t i = 0; i < h->h_nhooks; i++) {
      hookinfo *hki = &h->h_hooks[i];
      hhook_head *hhh = hhook_head_get(hki->hook_type, hki->hook_id);
      if (!hhh) {
        if (vnet) printf("khelp: helper \"%s\": hook type %d id %d does not exist\n", h->h_name, hki->hook_type,
                         hki->hook_id);
        continue;
      }
      // A function already there (the point existed at registration) is
      // in place: adding it again changes nothing.
      if ((hhook_head_is_virtualised(hhh) != 0) == vnet) (void)hhook_add_hook(hhh, hki, HHOOK_WAITOK);
      hhook_head_release(hhh);
    }
  }
  rw_runlock(&khelp_list_lock);
}

}  // namespace

rw_args khelp_list_lock_args = {&khelp_list_lock, "helper list lock"};

void khelp_init(const void *) { join_hooks(false); }

void khelp_vnet_init(const void *) {
  join_hooks(true);
  __atomic_store_n(&khelp_started, true, __ATOMIC_RELEASE);
}

int khelp_register_helper(helper *h) {
  KASSERT(h != nullptr, ("khelp_register_helper: no helper"));
  rw_rlock(&khelp_list_lock);
  bool taken = find_locked(h->h_name) != nullptr;
  rw_runlock(&khelp_list_lock);
  if (taken) return EEXIST;

  h->h_refcount = 0;
  h->h_id = osd_register(OSD_KHELP, nullptr, nullptr);
  // Functions go on only once the slot exists: they look their data up.
  int error = 0;
  uint32_t i;
  for (i = 0; i < h->h_nhooks; i++) {
    h->h_hooks[i].hook_helper = h;
    error = hhook_add_hook_lookup(&h->h_hooks[i], HHOOK_WAITOK);
    if (error == ENOENT && !__atomic_load_n(&khelp_started, __ATOMIC_ACQUIRE)) error = 0;  // joined at the end of start-up
    if (error) {
      printf("khelp: helper \"%s\" cannot hook type %d id %d: error %d\n", h->h_name, h->h_hooks[i].hook_type,
             h->h_hooks[i].hook_id, error);
      break;
    }
  }
  if (error) {
    remove_hooks(h, i);
    osd_deregister(OSD_KHELP, static_cast<u_int>(h->h_id));
    return error;
  }
  rw_wlock(&khelp_list_lock);
  TAILQ_INSERT_TAIL(&helpers, h, h_next);
  rw_wunlock(&khelp_list_lock);
  return 0;
}

int khelp_deregister_helper(helper *h) {
  KASSERT(h != nullptr, ("khelp_deregister_helper: no helper"));
  rw_wlock(&khelp_list_lock);
  helper *cur;
  TAILQ_FOREACH(cur, &helpers, h_next) {
    if (cur == h) break;
  }
  int error = !cur ? ENOENT : h->h_refcount > 0 ? EBUSY : 0;
  if (!error) TAILQ_REMOVE(&helpers, h, h_next);
  rw_wunlock(&khelp_list_lock);
  if (error) return error;
  // Off the list no object gets its data; off the points nothing runs it.
  remove_hooks(h, h->h_nhooks);
  osd_deregister(OSD_KHELP, static_cast<u_int>(h->h_id));
  return 0;
}

int khelp_init_osd(uint32_t classes, osd *hosd) {
  KASSERT(hosd != nullptr, ("khelp_init_osd: no object data"));
  int error = 0;
  rw_rlock(&khelp_list_lock);
  helper *h;
  TAILQ_FOREACH(h, &helpers, h_next) {
    if (!(h->h_classes & classes) || !(h->h_flags & HELPER_NEEDS_OSD)) continue;
    void *hdata = uma_zalloc(h->h_zone, M_NOWAIT);
    if (!hdata) {
      error = ENOMEM;
      break;
    }
    error = osd_set(OSD_KHELP, hosd, static_cast<u_int>(h->h_id), hdata);
    if (error) {
      uma_zfree(h->h_zone, hdata);
      break;
    }
    __atomic_add_fetch(&h->h_refcount, 1, __ATOMIC_RELAXED);
  }
  if (error) {
    // None of it stays: the object is not created.
    TAILQ_FOREACH(h, &helpers, h_next) {
      if (h->h_classes & classes) remove_osd(h, hosd);
    }
  }
  rw_runlock(&khelp_list_lock);
  return error;
}

int khelp_destroy_osd(osd *hosd) {
  KASSERT(hosd != nullptr, ("khelp_destroy_osd: no object data"));
  // Only khelp_init_osd, under the object's lock, gives an object slots.
  if (hosd->osd_nslots == 0) return 0;
  rw_rlock(&khelp_list_lock);
  helper *h;
  TAILQ_FOREACH(h, &helpers, h_next) remove_osd(h, hosd);
  rw_runlock(&khelp_list_lock);
  return 0;
}

void *khelp_get_osd(osd *hosd, int32_t id) { return osd_get(OSD_KHELP, hosd, static_cast<u_int>(id)); }

int32_t khelp_get_id(const char *hname) {
  rw_rlock(&khelp_list_lock);
  helper *h = find_locked(hname);
  int32_t id = h ? h->h_id : -1;
  rw_runlock(&khelp_list_lock);
  return id;
}

int khelp_add_hhook(hookinfo *hki, uint32_t flags) { return hhook_add_hook_lookup(hki, flags); }

int khelp_remove_hhook(hookinfo *hki) { return hhook_remove_hook_lookup(hki); }

int khelp_modevent(module_t, int event_type, void *data) {
  auto *kmd = static_cast<khelp_modevent_data *>(data);
  helper *h = kmd->helper;
  int error = 0;
  switch (event_type) {
    case MOD_LOAD:
      if (h->h_flags & HELPER_NEEDS_OSD) {
        if (kmd->uma_zsize <= 0) {
          printf("khelp: helper \"%s\" keeps data of no size\n", kmd->name);
          return EINVAL;
        }
        h->h_zone = uma_zcreate(kmd->name, static_cast<size_t>(kmd->uma_zsize), kmd->umactor, kmd->umadtor, nullptr,
                                nullptr, 0, 0);
        if (!h->h_zone) return ENOMEM;
      }
      snprintf(h->h_name, sizeof(h->h_name), "%s", kmd->name);
      h->h_hooks = kmd->hooks;
      h->h_nhooks = static_cast<uint32_t>(kmd->nhooks);
      if (h->mod_init) error = h->mod_init();
      if (error) return error;
      error = khelp_register_helper(h);
      if (error && h->mod_destroy) h->mod_destroy();
      return error;
    case MOD_QUIESCE:
    case MOD_SHUTDOWN:
    case MOD_UNLOAD:
      error = khelp_deregister_helper(h);
      if (error == ENOENT) return 0;  // never registered
      if (error == EBUSY) {
        printf("khelp: helper \"%s\" cannot unload until its refcount drops from %u to 0\n", kmd->name,
               h->h_refcount);
        return error;
      }
      if (h->h_flags & HELPER_NEEDS_OSD) uma_zdestroy(h->h_zone);
      if (h->mod_destroy) h->mod_destroy();
      return 0;
    default:
      return EINVAL;
  }
}

}  // namespace bsd
