// Link-layer tables: the list of tables and the operations common to all
// families. The IPv4 table's own operations (lookup, creation, prefix
// removal) live in netinet/in.cpp.
//
// Locks: lltsx guards the list of tables; a table's hash lists are guarded
// by its interface's if_afdata_lock.

#include "bsd/net/if_llatbl.h"
#include "bsd/sys/malloc.h"
#include "bsd/sys/mbuf.h"
#include "bsd/sys/systm.h"

namespace bsd {

MALLOC_DEFINE(M_LLTABLE, "lltable", "link level address tables");

static SLIST_HEAD(, lltable) lltables = SLIST_HEAD_INITIALIZER(lltables);
static rwlock lltable_rwlock;
static bool lltable_lock_ready;

static void lltables_lock_init() {
  if (!__atomic_load_n(&lltable_lock_ready, __ATOMIC_ACQUIRE)) {
    rw_init(&lltable_rwlock, "lltable");
    __atomic_store_n(&lltable_lock_ready, true, __ATOMIC_RELEASE);
  }
}

// The entry's lock is held (write); the table's lock too. The last
// reference frees the entry with a packet it still held.
void llentry_free(llentry *lle) {
  LIST_REMOVE(lle, lle_next);
  if (lle->la_hold) {
    m_freem(lle->la_hold);
    lle->la_hold = nullptr;
  }
  lle->la_flags |= LLE_DELETED;
  LLE_FREE_LOCKED(lle);
}

lltable *lltable_init(ifnet *ifp, int af) {
  lltables_lock_init();
  auto *llt = static_cast<lltable *>(kern_malloc(sizeof(lltable), M_LLTABLE, M_WAITOK | M_ZERO));
  llt->llt_af = af;
  llt->llt_ifp = ifp;
  for (int i = 0; i < LLTBL_HASHTBL_SIZE; i++) LIST_INIT(&llt->lle_head[i]);
  rw_wlock(&lltable_rwlock);
  SLIST_INSERT_HEAD(&lltables, llt, llt_link);
  rw_wunlock(&lltable_rwlock);
  return llt;
}

void lltable_free(lltable *llt) {
  rw_wlock(&lltable_rwlock);
  SLIST_REMOVE(&lltables, llt, lltable, llt_link);
  rw_wunlock(&lltable_rwlock);
  IF_AFDATA_LOCK(llt->llt_ifp);
  for (int i = 0; i < LLTBL_HASHTBL_SIZE; i++) {
    llentry *lle, *next;
    LIST_FOREACH_SAFE(lle, &llt->lle_head[i], lle_next, next) {
      LLE_WLOCK(lle);
      // A pending timer holds a reference of its own.
      if (callout_pending(&lle->lle_timer.la_timer)) {
        callout_stop(&lle->lle_timer.la_timer);
        LLE_REMREF(lle);
      }
      llentry_free(lle);
    }
  }
  IF_AFDATA_UNLOCK(llt->llt_ifp);
  kern_free(llt, M_LLTABLE);
}

void lltable_prefix_free(int af, const sockaddr *prefix, const sockaddr *mask) {
  lltables_lock_init();
  rw_rlock(&lltable_rwlock);
  lltable *llt;
  SLIST_FOREACH(llt, &lltables, llt_link) {
    if (llt->llt_af != af) continue;
    llt->llt_prefix_free(llt, prefix, mask);
  }
  rw_runlock(&lltable_rwlock);
}

void lltable_foreach(int af, void (*f)(lltable *, llentry *, void *), void *arg) {
  lltables_lock_init();
  rw_rlock(&lltable_rwlock);
  lltable *llt;
  SLIST_FOREACH(llt, &lltables, llt_link) {
    if (llt->llt_af != af) continue;
    IF_AFDATA_RLOCK(llt->llt_ifp);
    for (int i = 0; i < LLTBL_HASHTBL_SIZE; i++) {
      llentry *lle;
      LIST_FOREACH(lle, &llt->lle_head[i], lle_next) f(llt, lle, arg);
    }
    IF_AFDATA_RUNLOCK(llt->llt_ifp);
  }
  rw_runlock(&lltable_rwlock);
}

void lltable_flush(ifnet *ifp) {
  lltables_lock_init();
  rw_rlock(&lltable_rwlock);
  lltable *llt;
  SLIST_FOREACH(llt, &lltables, llt_link) {
    if (llt->llt_ifp != ifp) continue;
    IF_AFDATA_LOCK(ifp);
    for (int i = 0; i < LLTBL_HASHTBL_SIZE; i++) {
      llentry *lle, *next;
      LIST_FOREACH_SAFE(lle, &llt->lle_head[i], lle_next, next) {
        if (lle->la_flags & LLE_IFADDR) continue;
        LLE_WLOCK(lle);
        if (callout_pending(&lle->lle_timer.la_timer)) {
          callout_stop(&lle->lle_timer.la_timer);
          LLE_REMREF(lle);
        }
        llentry_free(lle);
      }
    }
    IF_AFDATA_UNLOCK(ifp);
  }
  rw_runlock(&lltable_rwlock);
}

}  // namespace bsd
