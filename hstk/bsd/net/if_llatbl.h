// Link-layer tables: per interface and family, the neighbours' link-level
// addresses (for IPv4 the ARP entries). One table per IPv4 interface,
// hashed by address; entries are reference counted and locked one by one.
//
// Locks: the interface's if_afdata_lock guards the table's hash lists
// (IF_AFDATA_*); each entry's lle_lock guards its fields. An entry found
// by lla_lookup is returned locked (read, or write with LLE_EXCLUSIVE).
#pragma once

#include <cstring>

#include "bsd/net/if_var.h"
#include "bsd/netinet/in.h"
#include "bsd/sys/callout.h"

namespace bsd {

struct lltable;
struct llentry;
LIST_HEAD(llentries, llentry);

struct llentry {
  LIST_ENTRY(llentry) lle_next;
  rwlock lle_lock;
  lltable *lle_tbl;
  llentries *lle_head;
  mbuf *la_hold;          // the packet waiting for resolution (one)
  time_t la_expire;       // time_uptime seconds; 0: never
  uint16_t la_flags;      // LLE_*
  uint16_t la_asked;      // requests sent since the last answer
  uint16_t la_preempt;
  uint16_t ln_byhint;
  int16_t ln_state;
  uint16_t ln_router;
  time_t ln_ntick;
  int lle_refcnt;
  union {
    uint64_t mac_aligned;
    uint16_t mac16[3];
    uint8_t mac8[6];
  } ll_addr;
  union {
    callout ln_timer_ch;
    callout la_timer;
  } lle_timer;
  sockaddr_in l3_addr;    // the neighbour's address (IPv4 tables)
};

inline sockaddr *L3_ADDR(llentry *lle) { return reinterpret_cast<sockaddr *>(&lle->l3_addr); }

// The address is written whole, as one 8-byte store, by a holder of the
// entry's write lock; ether_output reads a route's cached entry with one
// load and no lock (lle_addr_word), and sees either address, never a mix.
inline void lle_set_addr(llentry *lle, const void *mac, size_t len) {
  uint64_t w = 0;
  std::memcpy(&w, mac, len < sizeof w ? len : sizeof w);
  __atomic_store_n(&lle->ll_addr.mac_aligned, w, __ATOMIC_RELEASE);
}
inline uint64_t lle_addr_word(const llentry *lle) {
  return __atomic_load_n(&lle->ll_addr.mac_aligned, __ATOMIC_ACQUIRE);
}

#define LLE_WLOCK(lle) ::bsd::rw_wlock(&(lle)->lle_lock)
#define LLE_RLOCK(lle) ::bsd::rw_rlock(&(lle)->lle_lock)
#define LLE_WUNLOCK(lle) ::bsd::rw_wunlock(&(lle)->lle_lock)
#define LLE_RUNLOCK(lle) ::bsd::rw_runlock(&(lle)->lle_lock)
#define LLE_TRY_UPGRADE(lle) ::bsd::rw_try_upgrade(&(lle)->lle_lock)
#define LLE_LOCK_INIT(lle) ::bsd::rw_init_flags(&(lle)->lle_lock, "lle", ::bsd::RW_DUPOK)
#define LLE_LOCK_DESTROY(lle) ::bsd::rw_destroy(&(lle)->lle_lock)
#define LLE_WLOCK_ASSERT(lle) ((void)0)

constexpr int LLTBL_HASHTBL_SIZE = 32;
inline u_int LLATBL_HASH(u_int key, u_int mask) { return (((key >> 8) ^ key) >> 8 ^ key) & mask; }

struct lltable {
  SLIST_ENTRY(lltable) llt_link;
  llentries lle_head[LLTBL_HASHTBL_SIZE];
  int llt_af;
  ifnet *llt_ifp;
  void (*llt_free)(lltable *, llentry *);
  void (*llt_prefix_free)(lltable *, const sockaddr *prefix, const sockaddr *mask);
  llentry *(*llt_lookup)(lltable *, u_int flags, const sockaddr *l3addr);
  int (*llt_rtcheck)(ifnet *, u_int flags, const sockaddr *);
};

constexpr uint16_t LLE_DELETED = 0x0001;   // being removed
constexpr uint16_t LLE_STATIC = 0x0002;    // never expires
constexpr uint16_t LLE_IFADDR = 0x0004;    // an address of this interface
constexpr uint16_t LLE_VALID = 0x0008;     // ll_addr holds the address
constexpr uint16_t LLE_PROXY = 0x0010;
constexpr uint16_t LLE_PUB = 0x0020;       // answered for by proxy
constexpr uint16_t LLE_HOSTED = 0x0040;    // the host resolves it: follows its table, never expires
// lookup flags
constexpr u_int LLE_EXCLUSIVE = 0x2000;    // return the entry write-locked
constexpr u_int LLE_DELETE = 0x4000;       // remove it
constexpr u_int LLE_CREATE = 0x8000;       // create it when missing

// Reference of a locked entry; the last release frees it (lock included).
// A reference may be taken under the read lock (a resolution handing the
// entry to its route), by several threads at once: the count is atomic.
// Releases hold the write lock, so none races the last one's check.
void llentry_free(llentry *lle);
#define LLE_ADDREF(lle) do { __atomic_fetch_add(&(lle)->lle_refcnt, 1, __ATOMIC_RELAXED); } while (0)
#define LLE_REMREF(lle) do { __atomic_fetch_sub(&(lle)->lle_refcnt, 1, __ATOMIC_RELAXED); } while (0)
#define LLE_FREE_LOCKED(lle) do { \
    if (__atomic_load_n(&(lle)->lle_refcnt, __ATOMIC_RELAXED) <= 1) (lle)->lle_tbl->llt_free((lle)->lle_tbl, (lle)); \
    else { LLE_REMREF(lle); LLE_WUNLOCK(lle); } } while (0)
#define LLE_FREE(lle) do { LLE_WLOCK(lle); LLE_FREE_LOCKED(lle); } while (0)

lltable *lltable_init(ifnet *ifp, int af);
void lltable_free(lltable *llt);
void lltable_prefix_free(int af, const sockaddr *prefix, const sockaddr *mask);
// Calls f for every entry of every table of family af, table lock held.
void lltable_foreach(int af, void (*f)(lltable *llt, llentry *lle, void *arg), void *arg);
inline llentry *lla_lookup(lltable *llt, u_int flags, const sockaddr *l3addr) {
  return llt->llt_lookup(llt, flags, l3addr);
}
// Removes ifp's entries that are not the interface's own and have no
// reference beyond the table's.
void lltable_flush(ifnet *ifp);

}  // namespace bsd
