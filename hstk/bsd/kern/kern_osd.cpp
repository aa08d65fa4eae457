// Object-specific data: slot registration per type and the per-object
// value arrays (see sys/osd.h for the model and the locks).
//
// Callers: the helper framework. Below: kernel malloc, the locks.

#include <cstring>

#include "bsd/sys/lock.h"
#include "bsd/sys/malloc.h"
#include "bsd/sys/mutex.h"
#include "bsd/sys/osd.h"
#include "bsd/sys/rwlock.h"
#include "bsd/sys/sx.h"
#include "bsd/sys/systm.h"

namespace bsd {

MALLOC_DEFINE(M_OSD, "osd", "object-specific data");

namespace {

struct osd_type {
  sx module_lock;
  rmlock object_lock;
  mtx list_lock;
  LIST_HEAD(osd_list, osd) objects;
  u_int nslots;                      // slots registered or freed below the highest
  osd_destructor_t *destructors;     // null: the slot is free
};

osd_type types[OSD_LAST + 1];
bool ready;

// A slot in use needs a destructor: null marks a free one.
void default_destructor(void *) {}

osd_type &type_of(u_int type) {
  KASSERT(ready, ("osd: used before osd_init"));
  KASSERT(type >= OSD_FIRST && type <= OSD_LAST, ("osd: invalid type %u", type));
  return types[type];
}

void check_slot(const osd_type &t, u_int slot) {
  KASSERT(slot > 0 && slot <= t.nslots && t.destructors[slot - 1] != nullptr, ("osd: slot %u not registered", slot));
}

// Clears slot on hosd, then trims the array to its highest value left;
// an object left without values leaves the list. Object lock held (either
// way); list_locked: the caller holds the list lock.
void del_locked(osd_type &t, osd *hosd, u_int slot, bool list_locked) {
  if (slot > hosd->osd_nslots) return;
  if (void *value = hosd->osd_slots[slot - 1]) {
    t.destructors[slot - 1](value);
    hosd->osd_slots[slot - 1] = nullptr;
  }
  if (slot != hosd->osd_nslots) return;
  u_int last = slot - 1;
  while (last > 0 && hosd->osd_slots[last - 1] == nullptr) last--;
  if (last == 0) {
    if (!list_locked) mtx_lock(&t.list_lock);
    LIST_REMOVE(hosd, osd_next);
    if (!list_locked) mtx_unlock(&t.list_lock);
    kern_free(hosd->osd_slots, M_OSD);
    hosd->osd_slots = nullptr;
    hosd->osd_nslots = 0;
    return;
  }
  // A failed shrink keeps the larger array: only the count matters.
  if (void *smaller = kern_realloc(hosd->osd_slots, sizeof(void *) * last, M_OSD, M_NOWAIT))
    hosd->osd_slots = static_cast<void **>(smaller);
  hosd->osd_nslots = last;
}

}  // namespace

void osd_init(const void *) {
  for (u_int i = OSD_FIRST; i <= OSD_LAST; i++) {
    sx_init(&types[i].module_lock, "osd module");
    rm_init(&types[i].object_lock, "osd object");
    mtx_init(&types[i].list_lock, "osd list", nullptr, MTX_DEF);
    LIST_INIT(&types[i].objects);
  }
  ready = true;
}

int osd_register(u_int type, osd_destructor_t destructor, osd_method_t *methods) {
  osd_type &t = type_of(type);
  KASSERT(methods == nullptr, ("osd_register: type %u has no methods", type));
  if (!destructor) destructor = default_destructor;
  sx_xlock(&t.module_lock);
  u_int i = 0;
  while (i < t.nslots && t.destructors[i] != nullptr) i++;
  if (i == t.nslots) {
    auto *grown =
        static_cast<osd_destructor_t *>(kern_malloc(sizeof(osd_destructor_t) * (t.nslots + 1), M_OSD, M_WAITOK));
    // Readers look destructors up under the object lock.
    rm_wlock(&t.object_lock);
    if (t.nslots) std::memcpy(grown, t.destructors, sizeof(osd_destructor_t) * t.nslots);
    kern_free(t.destructors, M_OSD);
    t.destructors = grown;
    t.nslots++;
    t.destructors[i] = destructor;
    rm_wunlock(&t.object_lock);
  } else {
    t.destructors[i] = destructor;
  }
  sx_xunlock(&t.module_lock);
  return static_cast<int>(i + 1);
}

void osd_deregister(u_int type, u_int slot) {
  osd_type &t = type_of(type);
  sx_xlock(&t.module_lock);
  rm_wlock(&t.object_lock);
  check_slot(t, slot);
  mtx_lock(&t.list_lock);
  osd *o, *next;
  LIST_FOREACH_SAFE(o, &t.objects, osd_next, next) del_locked(t, o, slot, true);
  mtx_unlock(&t.list_lock);
  t.destructors[slot - 1] = nullptr;
  // Free slots at the top go; those below wait for reuse.
  while (t.nslots > 0 && t.destructors[t.nslots - 1] == nullptr) t.nslots--;
  if (t.nslots == 0) {
    kern_free(t.destructors, M_OSD);
    t.destructors = nullptr;
  }
  rm_wunlock(&t.object_lock);
  sx_xunlock(&t.module_lock);
}

int osd_set(u_int type, osd *hosd, u_int slot, void *value) {
  osd_type &t = type_of(type);
  rm_priotracker tracker;
  rm_rlock(&t.object_lock, &tracker);
  check_slot(t, slot);
  if (slot > hosd->osd_nslots) {
    if (!value) {
      rm_runlock(&t.object_lock, &tracker);
      return 0;
    }
    auto *grown = static_cast<void **>(kern_realloc(hosd->osd_slots, sizeof(void *) * slot, M_OSD, M_NOWAIT));
    if (!grown) {
      rm_runlock(&t.object_lock, &tracker);
      return ENOMEM;
    }
    std::memset(grown + hosd->osd_nslots, 0, sizeof(void *) * (slot - hosd->osd_nslots));
    if (hosd->osd_nslots == 0) {
      mtx_lock(&t.list_lock);
      LIST_INSERT_HEAD(&t.objects, hosd, osd_next);
      mtx_unlock(&t.list_lock);
    }
    hosd->osd_slots = grown;
    hosd->osd_nslots = slot;
  }
  hosd->osd_slots[slot - 1] = value;
  rm_runlock(&t.object_lock, &tracker);
  return 0;
}

void *osd_get(u_int type, osd *hosd, u_int slot) {
  osd_type &t = type_of(type);
  rm_priotracker tracker;
  rm_rlock(&t.object_lock, &tracker);
  check_slot(t, slot);
  void *value = slot <= hosd->osd_nslots ? hosd->osd_slots[slot - 1] : nullptr;
  rm_runlock(&t.object_lock, &tracker);
  return value;
}

void osd_del(u_int type, osd *hosd, u_int slot) {
  osd_type &t = type_of(type);
  rm_priotracker tracker;
  rm_rlock(&t.object_lock, &tracker);
  check_slot(t, slot);
  del_locked(t, hosd, slot, false);
  rm_runlock(&t.object_lock, &tracker);
}

void osd_exit(u_int type, osd *hosd) {
  osd_type &t = type_of(type);
  if (hosd->osd_nslots == 0) return;
  rm_priotracker tracker;
  rm_rlock(&t.object_lock, &tracker);
  // Each deletion of the top slot trims the array below the next value.
  while (hosd->osd_nslots) del_locked(t, hosd, hosd->osd_nslots, false);
  rm_runlock(&t.object_lock, &tracker);
}

}  // namespace bsd
