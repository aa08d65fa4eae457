// The sysctl tree: registration, lookup by number and by name, requests
// with the kernel handler contract, the standard leaf handlers and the
// meta-oids under "sysctl" that a sysctl(8)-style tool walks.
//
// Callers: every layer that declares oids (through the registration
// table), the configuration file, the command server and the in-process
// tools. The tree lock is a host reader-writer lock: requests hold it
// shared, registration exclusive.

#include <cstring>

#include "bsd/sys/malloc.h"
#include "bsd/sys/proc.h"
#include "bsd/sys/sysctl.h"
#include "bsd/sys/systm.h"

namespace bsd {

MALLOC_DEFINE(M_SYSCTLOID, "sysctloid", "sysctl dynamic oids");
MALLOC_DEFINE(M_SYSCTL, "sysctl", "sysctl internal magic");

static os_rwlock_area tree_lock;
static int tree_lock_ready;  // set by the first registration (start-up, single thread)

// Runs ahead of every take of the tree lock in this file, so a caller need not know whether
// anything was registered before. The flag is a plain int: the first call has to come while the
// process still has one thread.
static void tree_lock_init() {
  if (!tree_lock_ready) {
    os_rwlock_init(&tree_lock);
    tree_lock_ready = 1;
  }
}

// ---- the root and the standard top-level nodes --------------------------------------------

sysctl_oid_list sysctl__children = {nullptr};

// The null handler makes these plain nodes: lookups descend through them to their children, and a
// request for the node itself ends in EISDIR. CTL_UNSPEC is 0, the first number of the {0, 3}
// request that translates names.
SYSCTL_NODE(, CTL_UNSPEC, sysctl, CTLFLAG_RW, nullptr, "Sysctl internal magic");
SYSCTL_NODE(, CTL_KERN, kern, CTLFLAG_RW, nullptr, "High kernel, proc, limits &c");
SYSCTL_NODE(, CTL_VM, vm, CTLFLAG_RW, nullptr, "Virtual memory");
SYSCTL_NODE(, CTL_VFS, vfs, CTLFLAG_RW, nullptr, "File system");
SYSCTL_NODE(, CTL_NET, net, CTLFLAG_RW, nullptr, "Network, (see socket.h)");
SYSCTL_NODE(, CTL_DEBUG, debug, CTLFLAG_RW, nullptr, "Debugging");
SYSCTL_NODE(, CTL_HW, hw, CTLFLAG_RW, nullptr, "hardware");
SYSCTL_NODE(, CTL_MACHDEP, machdep, CTLFLAG_RW, nullptr, "machine dependent");
SYSCTL_NODE(, CTL_USER, user, CTLFLAG_RW, nullptr, "user-level");
SYSCTL_NODE(_kern, KERN_IPC, ipc, CTLFLAG_RW, nullptr, "IPC");

// ---- registration ----------------------------------------------------------------------------------

static void register_locked(sysctl_oid *oidp) {
  sysctl_oid_list *parent = oidp->oid_parent;
  sysctl_oid *p;
  // A name already present: a second plain node only adds a reference,
  // anything else is refused (the caller sees oid_refcnt != 1).
  SLIST_FOREACH(p, parent, oid_link) {
    if (std::strcmp(p->oid_name, oidp->oid_name) == 0) {
      if ((p->oid_kind & CTLTYPE) == CTLTYPE_NODE && (oidp->oid_kind & CTLTYPE) == CTLTYPE_NODE &&
          p->oid_handler == nullptr && oidp->oid_handler == nullptr) {
        // The count rises on the node already linked. The new one stays out of the tree with its
        // own oid_refcnt untouched.
        p->oid_refcnt++;
        return;
      }
      printf("can't re-use a leaf (%s)!\n", p->oid_name);
      return;
    }
  }
  // Automatic numbers come from one counter shared by all parents; the exclusive tree lock keeps
  // two registrations from drawing the same one.
  if (oidp->oid_number == OID_AUTO) {
    static int newoid = CTL_AUTO_START;
    oidp->oid_number = newoid++;
    if (newoid == 0x7fffffff) panic("out of oids");
  }
  // Keep each list sorted by number: the walk of "sysctl.next" relies on it.
  sysctl_oid *q = nullptr;
  // q ends as the last oid whose number is not above the new one. Inserting 3 into 1, 3, 5 stops
  // at 5 with q on the old 3, so the newcomer goes behind it and a lookup by number still finds
  // the old one first.
  SLIST_FOREACH(p, parent, oid_link) {
    if (oidp->oid_number < p->oid_number) break;
    q = p;
  }
  if (q)
    SLIST_INSERT_AFTER(q, oidp, oid_link);
  else
    SLIST_INSERT_HEAD(parent, oidp, oid_link);
  // Set only once the oid is linked: sysctl_add_oid reads a count other than 1 as a refusal.
  oidp->oid_refcnt = 1;
}

void sysctl_register_oid(sysctl_oid *oidp) {
  tree_lock_init();
  os_rwlock_wlock(&tree_lock);
  register_locked(oidp);
  os_rwlock_unlock(&tree_lock);
}

// Only unlinks; the memory stays with the caller. An oid that is not in its parent's list, such as
// one refused at registration, is left alone, because the search compares addresses, not names.
void sysctl_unregister_oid(sysctl_oid *oidp) {
  tree_lock_init();
  os_rwlock_wlock(&tree_lock);
  sysctl_oid *p;
  SLIST_FOREACH(p, oidp->oid_parent, oid_link) {
    if (p == oidp) {
      SLIST_REMOVE(oidp->oid_parent, oidp, sysctl_oid, oid_link);
      break;
    }
  }
  os_rwlock_unlock(&tree_lock);
}

SYSCTL_SET(kern_sysctl_sysctls, &sysctl___sysctl, &sysctl___kern, &sysctl___vm, &sysctl___vfs, &sysctl___net,
           &sysctl___debug, &sysctl___hw, &sysctl___machdep, &sysctl___user, &sysctl___kern_ipc);

void sysctl_register_set(const sysctl_set *set) {
  for (size_t i = 0; i < set->count; i++) sysctl_register_oid(set->oids[i]);
}

// A child may be registered before its parent node: register_locked touches just the list that
// oid_parent points to, not the node that owns it.
void sysctl_register_all(const void *) {
  for (size_t i = 0; i < sysctl_sets_count; i++) sysctl_register_set(sysctl_sets[i]);
}

// ---- dynamic oids and contexts ------------------------------------------------------------------------

int sysctl_ctx_init(sysctl_ctx_list *clist) {
  if (!clist) return EINVAL;
  TAILQ_INIT(clist);
  return 0;
}

int sysctl_ctx_free(sysctl_ctx_list *clist) {
  if (!clist) return EINVAL;
  // Newest first, so that children go before their parents.
  while (!TAILQ_EMPTY(clist)) {
    sysctl_ctx_entry *last = nullptr, *e;
    // sysctl_add_oid appends at the tail, so the full walk leaves the latest addition in last.
    TAILQ_FOREACH(e, clist, link) last = e;
    TAILQ_REMOVE(clist, last, link);
    // The oid is freed along with its removal, but recurse is 0: a node that still has children is
    // kept rather than torn down with them.
    sysctl_remove_oid(last->entry, 1, 0);
    kern_free(last, M_SYSCTLOID);
  }
  return 0;
}

// Builds an oid on the heap and registers it; returns null when parent is null or the name is
// refused. The name is copied, while fmt and descr are kept as pointers and must outlive the oid.
// For a node, arg1 and arg2 are ignored.
sysctl_oid *sysctl_add_oid(sysctl_ctx_list *clist, sysctl_oid_list *parent, int nbr, const char *name, int kind,
                           void *arg1, intptr_t arg2, sysctl_handler_t *handler, const char *fmt,
                           const char *descr) {
  if (!parent) return nullptr;
  size_t len = std::strlen(name) + 1;
  // One block holds the oid and, right behind it, its name, so a single free releases both.
  // Zeroing matters too: oid_refcnt must start at 0 for the check after registration to notice a
  // refusal.
  auto *oidp = static_cast<sysctl_oid *>(kern_malloc(sizeof(sysctl_oid) + len, M_SYSCTLOID, M_WAITOK | M_ZERO));
  char *copy = reinterpret_cast<char *>(oidp + 1);
  std::memcpy(copy, name, len);
  oidp->oid_parent = parent;
  oidp->oid_number = nbr;
  // CTLFLAG_DYN marks the oid as heap memory; sysctl_remove_oid refuses any oid without it.
  oidp->oid_kind = CTLFLAG_DYN | static_cast<u_int>(kind);
  oidp->oid_name = copy;
  oidp->oid_handler = handler;
  oidp->oid_fmt = fmt;
  oidp->oid_descr = descr;
  if ((oidp->oid_kind & CTLTYPE) == CTLTYPE_NODE) {
    // The zeroed head is an empty child list. It belongs to the node and is freed together with
    // it.
    auto *children = static_cast<sysctl_oid_list *>(kern_malloc(sizeof(sysctl_oid_list), M_SYSCTLOID, M_WAITOK | M_ZERO));
    oidp->oid_arg1 = children;
  } else {
    oidp->oid_arg1 = arg1;
    oidp->oid_arg2 = arg2;
  }
  sysctl_register_oid(oidp);
  if (oidp->oid_refcnt != 1) {  // the name was taken
    if ((oidp->oid_kind & CTLTYPE) == CTLTYPE_NODE) kern_free(oidp->oid_arg1, M_SYSCTLOID);
    kern_free(oidp, M_SYSCTLOID);
    return nullptr;
  }
  if (clist) {
    auto *e = static_cast<sysctl_ctx_entry *>(kern_malloc(sizeof(sysctl_ctx_entry), M_SYSCTLOID, M_WAITOK));
    e->entry = oidp;
    TAILQ_INSERT_TAIL(clist, e, link);
  }
  return oidp;
}

// Unlinks a dynamic oid and, with del set, frees it; with del 0 the memory stays with the caller.
// A node with children gives ENOTEMPTY unless recurse is set. A static oid gives EINVAL.
int sysctl_remove_oid(sysctl_oid *oidp, int del, int recurse) {
  if (!oidp || !(oidp->oid_kind & CTLFLAG_DYN)) return EINVAL;
  if ((oidp->oid_kind & CTLTYPE) == CTLTYPE_NODE) {
    auto *children = SYSCTL_CHILDREN(oidp);
    if (!SLIST_EMPTY(children)) {
      if (!recurse) return ENOTEMPTY;
      // Each successful call unlinks the first child, so the loop ends. A child that cannot be
      // removed, such as a static one, stops it with an error; the children removed before it stay
      // removed and this node stays linked.
      while (!SLIST_EMPTY(children)) {
        int error = sysctl_remove_oid(SLIST_FIRST(children), del, recurse);
        if (error) return error;
      }
    }
  }
  // Unlinking takes the tree lock exclusively, so it waits for running requests to finish and
  // later ones cannot find the oid. Only then may its memory go.
  sysctl_unregister_oid(oidp);
  if (del) {
    if ((oidp->oid_kind & CTLTYPE) == CTLTYPE_NODE) kern_free(oidp->oid_arg1, M_SYSCTLOID);
    kern_free(oidp, M_SYSCTLOID);
  }
  return 0;
}

// ---- leaf handlers ----------------------------------------------------------------------------------------

int sysctl_handle_int(SYSCTL_HANDLER_ARGS) {
  (void)oidp;
  int tmpout;
  int error;
  // With no variable behind the oid, arg2 itself is the value: a constant that can be read, while
  // a write gets EPERM below.
  if (arg1) {
    tmpout = *static_cast<int *>(arg1);
  } else {
    tmpout = static_cast<int>(arg2);
  }
  // The old value goes out before the new one comes in. If the old buffer is too short, the ENOMEM
  // returned here also means that the new value is not stored.
  error = SYSCTL_OUT(req, &tmpout, sizeof(int));
  if (error || !req->newptr) return error;
  if (!arg1) return EPERM;
  // The kernel copy routine wants at least sizeof(int) bytes: 3 bytes give EINVAL and leave the
  // variable as it was, 8 bytes store the first 4.
  return SYSCTL_IN(req, arg1, sizeof(int));
}

int sysctl_handle_long(SYSCTL_HANDLER_ARGS) {
  (void)oidp;
  (void)arg2;
  // Unlike the int handler, this one has no constant form: arg2 is ignored and a variable is
  // required.
  if (!arg1) return EINVAL;
  long tmpout = *static_cast<long *>(arg1);
  int error = SYSCTL_OUT(req, &tmpout, sizeof(long));
  if (error || !req->newptr) return error;
  return SYSCTL_IN(req, arg1, sizeof(long));
}

int sysctl_handle_quad(SYSCTL_HANDLER_ARGS) {
  (void)oidp;
  (void)arg2;
  if (!arg1) return EINVAL;
  int64_t tmpout = *static_cast<int64_t *>(arg1);
  int error = SYSCTL_OUT(req, &tmpout, sizeof(int64_t));
  if (error || !req->newptr) return error;
  return SYSCTL_IN(req, arg1, sizeof(int64_t));
}

// arg2 is the size of the buffer at arg1; the old value goes out with its NUL.
int sysctl_handle_string(SYSCTL_HANDLER_ARGS) {
  (void)oidp;
  char *s = static_cast<char *>(arg1);
  int error = SYSCTL_OUT(req, s, std::strlen(s) + 1);
  if (error || !req->newptr) return error;
  // The new string's length is what the request still holds, with no NUL expected. It must stay
  // below arg2 to leave room for one: with arg2 of 16, 15 bytes fit and the NUL lands in s[15],
  // while 16 bytes give EINVAL.
  size_t n = req->newlen - req->newidx;
  if (n >= static_cast<size_t>(arg2)) return EINVAL;
  error = SYSCTL_IN(req, s, n);
  s[n] = '\0';
  return error;
}

// Copies arg2 raw bytes each way. A shorter new value is refused with EINVAL, so the object is not
// partly overwritten.
int sysctl_handle_opaque(SYSCTL_HANDLER_ARGS) {
  (void)oidp;
  int error = SYSCTL_OUT(req, arg1, static_cast<size_t>(arg2));
  if (error || !req->newptr) return error;
  return SYSCTL_IN(req, arg1, static_cast<size_t>(arg2));
}

// The variable holds ticks, the reader and writer see milliseconds. With hz at 100, 25 ticks read
// as 250; writing 255 stores 255 * 100 / 1000 = 25 ticks, which reads back as 250.
int sysctl_msec_to_ticks(SYSCTL_HANDLER_ARGS) {
  (void)oidp;
  (void)arg2;
  extern int hz;
  int *tt = static_cast<int *>(arg1);
  long long tmp = static_cast<long long>(*tt) * 1000 / hz;
  int s = static_cast<int>(tmp);
  // The int handler works on the local copy, so *tt changes only after the converted value has
  // passed the range check.
  int error = sysctl_handle_int(oidp, &s, 0, req);
  if (error || !req->newptr) return error;
  tmp = static_cast<long long>(s) * hz / 1000;
  // The product was formed in 64 bits, so the overflow shows here: at hz 2000, 2000000000 ms would
  // be 4000000000 ticks, which gives ERANGE.
  if (tmp > 0x7fffffff || tmp < -0x7fffffff) return ERANGE;
  *tt = static_cast<int>(tmp);
  return 0;
}

// ---- lookups ------------------------------------------------------------------------------------------------

// Tree lock held.
int sysctl_find_oid(const int *name, u_int namelen, sysctl_oid **noid, int *nindx, sysctl_req *) {
  sysctl_oid_list *lsp = &sysctl__children;
  u_int indx = 0;
  while (lsp && indx < CTL_MAXNAME) {
    sysctl_oid *oid;
    SLIST_FOREACH(oid, lsp, oid_link) {
      if (oid->oid_number == name[indx]) break;
    }
    if (!oid) return ENOENT;
    indx++;
    if ((oid->oid_kind & CTLTYPE) == CTLTYPE_NODE) {
      // A node with a handler ends the lookup early, whatever numbers are left. For {0, 1, 1, 30}
      // it stops at {0, 1} with *nindx 2, and the handler gets {1, 30} as its own arguments.
      if (oid->oid_handler != nullptr || indx == namelen) {
        *noid = oid;
        if (nindx) *nindx = static_cast<int>(indx);
        return 0;
      }
      lsp = SYSCTL_CHILDREN(oid);
    } else if (indx == namelen) {
      *noid = oid;
      if (nindx) *nindx = static_cast<int>(indx);
      return 0;
    } else {
      // A leaf was reached with numbers still to go.
      return ENOTDIR;
    }
  }
  return ENOENT;
}

// Tree lock held. name is a dotted name; fills oid[] and *len.
static int name2oid_locked(const char *name, int *oid, int *len, sysctl_oid **oidpp) {
  sysctl_oid_list *lsp = &sysctl__children;
  *len = 0;
  if (!*name) return ENOENT;
  const char *p = name;
  while (*len < CTL_MAXNAME) {
    const char *dot = std::strchr(p, '.');
    size_t n = dot ? static_cast<size_t>(dot - p) : std::strlen(p);
    sysctl_oid *o;
    SLIST_FOREACH(o, lsp, oid_link) {
      // Comparing the length as well keeps a prefix from matching: "ker" does not find "kern".
      if (std::strlen(o->oid_name) == n && std::strncmp(o->oid_name, p, n) == 0) break;
    }
    if (!o) return ENOENT;
    oid[(*len)++] = o->oid_number;
    if (!dot) {
      if (oidpp) *oidpp = o;
      return 0;
    }
    if ((o->oid_kind & CTLTYPE) != CTLTYPE_NODE) return ENOENT;
    // The rest of the name is dropped here, not translated: "sysctl.name.kern" yields just {0, 1}.
    if (o->oid_handler) {
      if (oidpp) *oidpp = o;
      return 0;
    }
    lsp = SYSCTL_CHILDREN(o);
    p = dot + 1;
  }
  return ENOENT;
}

// For callers that do not hold the tree lock. oid needs room for CTL_MAXNAME numbers. The lock is
// released on return, so an oid obtained through oidpp stays valid only until someone removes it.
int name2oid(const char *name, int *oid, int *len, sysctl_oid **oidpp) {
  tree_lock_init();
  os_rwlock_rlock(&tree_lock);
  int error = name2oid_locked(name, oid, len, oidpp);
  os_rwlock_unlock(&tree_lock);
  return error;
}

// ---- the meta-oids ----------------------------------------------------------------------------------------------

// sysctl.name.<oid>: the dotted name; unknown components as numbers.
static int sysctl_sysctl_name(SYSCTL_HANDLER_ARGS) {
  (void)oidp;
  // sysctl_root passes the numbers that follow this node's own, and their count; the walk starts
  // again at the root with them.
  const int *name = static_cast<const int *>(arg1);
  u_int namelen = static_cast<u_int>(arg2);
  sysctl_oid_list *lsp = &sysctl__children;
  int error = 0;
  char buf[16];
  while (namelen) {
    sysctl_oid *oid = nullptr;
    if (lsp) {
      SLIST_FOREACH(oid, lsp, oid_link) {
        if (oid->oid_number == *name) break;
      }
    }
    // oldidx is 0 only before the first component, so the dot goes between components. It advances
    // without an old buffer too, which keeps a size-only request correct.
    if (req->oldidx) error = SYSCTL_OUT(req, ".", 1);
    if (!error) {
      if (oid) {
        error = SYSCTL_OUT(req, oid->oid_name, std::strlen(oid->oid_name));
      } else {
        // The longest int, -2147483648, takes 11 characters and a NUL, so it fits into buf.
        int n = snprintf(buf, sizeof(buf), "%d", *name);
        error = SYSCTL_OUT(req, buf, static_cast<size_t>(n));
      }
    }
    if (error) return error;
    namelen--;
    name++;
    // Below a leaf, a handler node or an unknown number there is no list to search, so the
    // remaining components come out as plain numbers.
    if (oid && (oid->oid_kind & CTLTYPE) == CTLTYPE_NODE && !oid->oid_handler)
      lsp = SYSCTL_CHILDREN(oid);
    else
      lsp = nullptr;
  }
  return SYSCTL_OUT(req, "", 1);
}

// Depth-first search for the first leaf strictly after name[0..namelen)
// (namelen 0: the first leaf). Leaves are non-nodes and nodes with a
// handler; oids marked SKIP are passed over.
static bool next_leaf(sysctl_oid_list *lsp, const int *name, u_int namelen, int *next, u_int *len, u_int depth) {
  sysctl_oid *oid;
  SLIST_FOREACH(oid, lsp, oid_link) {
    if (depth >= CTL_MAXNAME) return false;
    // Overwritten for each candidate at this depth; the entries count only once a leaf is found
    // and *len is set.
    next[depth] = oid->oid_number;
    bool leaf = (oid->oid_kind & CTLTYPE) != CTLTYPE_NODE || oid->oid_handler != nullptr;
    if (namelen > 0) {
      // The lists are sorted, so smaller numbers lie before the given name.
      if (oid->oid_number < name[0]) continue;
      if (oid->oid_number == name[0]) {
        if (leaf) continue;
        // With leaves 1.2.5, 1.2.9 and 1.4, the name {1, 2, 5} descends twice, passes 5 and
        // returns {1, 2, 9}. From {1, 2, 9} the inner level finds nothing, and the loop one level
        // up goes on to {1, 4}.
        if (next_leaf(SYSCTL_CHILDREN(oid), name + 1, namelen - 1, next, len, depth + 1)) return true;
        continue;
      }
      namelen = 0;  // past the given name: everything from here on comes after it
    }
    // Oids on the given path have been dealt with above, so a walk that starts inside a skipped
    // node still goes on within it.
    if (oid->oid_kind & CTLFLAG_SKIP) continue;
    if (leaf) {
      *len = depth + 1;
      return true;
    }
    if (next_leaf(SYSCTL_CHILDREN(oid), nullptr, 0, next, len, depth + 1)) return true;
  }
  return false;
}

static int sysctl_sysctl_next(SYSCTL_HANDLER_ARGS) {
  (void)oidp;
  int next[CTL_MAXNAME];
  u_int len = 0;
  // ENOENT tells a walking tool that it has passed the last leaf. To go on, it feeds each result
  // back in as the next name.
  if (!next_leaf(&sysctl__children, static_cast<const int *>(arg1), static_cast<u_int>(arg2), next, &len, 0))
    return ENOENT;
  return SYSCTL_OUT(req, next, len * sizeof(int));
}

static int sysctl_sysctl_name2oid(SYSCTL_HANDLER_ARGS) {
  (void)oidp;
  (void)arg1;
  (void)arg2;
  // The name arrives as the new value and the numbers leave as the old value of the same request.
  if (!req->newlen) return ENOENT;
  if (req->newlen >= 1024) return ENAMETOOLONG;
  char *p = static_cast<char *>(kern_malloc(req->newlen + 1, M_SYSCTL, M_WAITOK));
  int error = SYSCTL_IN(req, p, req->newlen);
  if (error) {
    kern_free(p, M_SYSCTL);
    return error;
  }
  p[req->newlen] = '\0';
  int oid[CTL_MAXNAME];
  int len = 0;
  // The request already holds the tree lock shared, so the locked variant is called directly
  // instead of name2oid, which would take it again.
  error = name2oid_locked(p, oid, &len, nullptr);
  kern_free(p, M_SYSCTL);
  if (error) return error;
  return SYSCTL_OUT(req, oid, static_cast<size_t>(len) * sizeof(int));
}

static int sysctl_sysctl_oidfmt(SYSCTL_HANDLER_ARGS) {
  (void)oidp;
  sysctl_oid *oid;
  int error = sysctl_find_oid(static_cast<const int *>(arg1), static_cast<u_int>(arg2), &oid, nullptr, req);
  if (error) return error;
  if (!oid->oid_fmt) return ENOENT;
  // The reply is the kind word followed directly by the format string with its NUL; a reader must
  // skip sizeof(oid_kind) bytes to reach the format.
  error = SYSCTL_OUT(req, &oid->oid_kind, sizeof(oid->oid_kind));
  if (error) return error;
  return SYSCTL_OUT(req, oid->oid_fmt, std::strlen(oid->oid_fmt) + 1);
}

static int sysctl_sysctl_oiddescr(SYSCTL_HANDLER_ARGS) {
  (void)oidp;
  sysctl_oid *oid;
  int error = sysctl_find_oid(static_cast<const int *>(arg1), static_cast<u_int>(arg2), &oid, nullptr, req);
  if (error) return error;
  // An oid without a description gives ENOENT, the same error as an unknown number.
  if (!oid->oid_descr) return ENOENT;
  return SYSCTL_OUT(req, oid->oid_descr, std::strlen(oid->oid_descr) + 1);
}

SYSCTL_NODE(_sysctl, 1, name, CTLFLAG_RD, sysctl_sysctl_name, "");
SYSCTL_NODE(_sysctl, 2, next, CTLFLAG_RD, sysctl_sysctl_next, "");
// Must be writable, since the name comes in as a new value and sysctl_root refuses one with EPERM
// where CTLFLAG_WR is missing. The number 3 is written out in kernel_sysctlbyname and
// sysctlnametomib and has to match.
SYSCTL_PROC(_sysctl, 3, name2oid, CTLFLAG_RW | CTLFLAG_ANYBODY | CTLFLAG_MPSAFE, nullptr, 0,
            sysctl_sysctl_name2oid, "I", "");
SYSCTL_NODE(_sysctl, 4, oidfmt, CTLFLAG_RD, sysctl_sysctl_oidfmt, "");
SYSCTL_NODE(_sysctl, 5, oiddescr, CTLFLAG_RD, sysctl_sysctl_oiddescr, "");

SYSCTL_SET(kern_sysctl_meta_sysctls, &sysctl___sysctl_name, &sysctl___sysctl_next, &sysctl___sysctl_name2oid,
           &sysctl___sysctl_oidfmt, &sysctl___sysctl_oiddescr);

// ---- requests ---------------------------------------------------------------------------------------------

static int sysctl_old_kernel(sysctl_req *req, const void *p, size_t l) {
  size_t i = 0;
  if (req->oldptr) {
    i = l;
    // Tested before the subtraction below, which is unsigned and would wrap once oldidx has passed
    // oldlen.
    if (req->oldlen <= req->oldidx)
      i = 0;
    else if (i > req->oldlen - req->oldidx)
      i = req->oldlen - req->oldidx;
    if (i > 0) std::memcpy(static_cast<char *>(req->oldptr) + req->oldidx, p, i);
  }
  // Advances by the full length even when only part fitted, so oldidx ends as the size needed.
  // With oldlen 10, oldidx 8 and 4 bytes to send, 2 are copied, oldidx becomes 12 and the result
  // is ENOMEM. Without a buffer nothing is copied and the result is 0.
  req->oldidx += l;
  if (req->oldptr && i != l) return ENOMEM;
  return 0;
}

static int sysctl_new_kernel(sysctl_req *req, void *p, size_t l) {
  if (!req->newptr) return 0;
  // newidx moves only after this check, so the unsigned difference does not wrap.
  if (req->newlen - req->newidx < l) return EINVAL;
  std::memcpy(p, static_cast<const char *>(req->newptr) + req->newidx, l);
  req->newidx += l;
  return 0;
}

// Tree lock held shared.
static int sysctl_root(const int *name, u_int namelen, sysctl_req *req) {
  sysctl_oid *oid;
  int indx;
  int error = sysctl_find_oid(name, namelen, &oid, &indx, req);
  if (error) return error;
  // A plain node has children but no value of its own.
  if ((oid->oid_kind & CTLTYPE) == CTLTYPE_NODE && oid->oid_handler == nullptr) return EISDIR;
  if (req->newptr && !(oid->oid_kind & CTLFLAG_WR)) return EPERM;
  if (!oid->oid_handler) return EINVAL;
  // A handler node receives the numbers left after its own and their count in place of arg1 and
  // arg2: for {0, 1, 1}, indx is 2 and the handler gets {1} and 1.
  if ((oid->oid_kind & CTLTYPE) == CTLTYPE_NODE)
    return oid->oid_handler(oid, const_cast<int *>(name) + indx, static_cast<intptr_t>(namelen) - indx, req);
  return oid->oid_handler(oid, oid->oid_arg1, oid->oid_arg2, req);
}

// Returns 0 or an errno value. *oldlenp is only read, as the size of old; the resulting size goes
// to *retval. A null old with a null newp just asks for the size.
int kernel_sysctl(thread *td, const int *name, u_int namelen, void *old, size_t *oldlenp, const void *newp,
                  size_t newlen, size_t *retval, int flags) {
  if (namelen > CTL_MAXNAME || namelen < 2) return EINVAL;
  sysctl_req req{};
  req.td = td ? td : curthread;
  req.flags = flags;
  if (oldlenp) req.oldlen = *oldlenp;
  req.validlen = req.oldlen;
  if (old) req.oldptr = old;
  if (newp) {
    req.newptr = newp;
    req.newlen = newlen;
  }
  req.oldfunc = sysctl_old_kernel;
  req.newfunc = sysctl_new_kernel;
  req.lock = 0;
  tree_lock_init();
  os_rwlock_rlock(&tree_lock);
  // The handler runs with the tree lock held shared, so it must not register or remove oids: that
  // needs the lock exclusively and would wait for itself.
  int error = sysctl_root(name, namelen, &req);
  os_rwlock_unlock(&tree_lock);
  // A short buffer is still an answer, so ENOMEM goes on to report a size; other errors leave
  // *retval untouched.
  if (error && error != ENOMEM) return error;
  if (retval) {
    // With a buffer the size is capped at what it can hold: a 4-byte value read into 2 bytes gives
    // 2 and ENOMEM. Without one the full size is reported.
    if (req.oldptr && req.oldidx > req.validlen)
      *retval = req.validlen;
    else
      *retval = req.oldidx;
  }
  return error;
}

int kernel_sysctlbyname(thread *td, const char *name, void *old, size_t *oldlenp, const void *newp, size_t newlen,
                        size_t *retval, int flags) {
  int oid[CTL_MAXNAME + 2];
  int plen = 0;
  int mib[2] = {0, 3};
  size_t oidlen = sizeof(oid);
  // oidlen serves as both the size of oid and the result; that works because kernel_sysctl reads
  // the first before it writes the second.
  int error = kernel_sysctl(td, mib, 2, oid, &oidlen, name, std::strlen(name), &oidlen, flags);
  if (error) return error;
  plen = static_cast<int>(oidlen / sizeof(int));
  // A second request, with the tree lock released in between, so an oid removed meanwhile gives
  // ENOENT here. A name of one component, such as "kern", translates to one number and is refused
  // with EINVAL.
  return kernel_sysctl(td, oid, static_cast<u_int>(plen), old, oldlenp, newp, newlen, retval, flags);
}

// The user-style form of kernel_sysctl: errors become -1 with errno set, and on success *oldlenp
// changes from the buffer's size to the size of the result.
int sysctl(const int *name, u_int namelen, void *old, size_t *oldlenp, const void *newp, size_t newlen) {
  size_t retval = 0;
  int error = kernel_sysctl(nullptr, name, namelen, old, oldlenp, newp, newlen, &retval, 0);
  if (error) {
    os_set_errno(error);
    return -1;
  }
  if (oldlenp) *oldlenp = retval;
  return 0;
}

int sysctlbyname(const char *name, void *old, size_t *oldlenp, const void *newp, size_t newlen) {
  size_t retval = 0;
  int error = kernel_sysctlbyname(nullptr, name, old, oldlenp, newp, newlen, &retval, 0);
  if (error) {
    os_set_errno(error);
    return -1;
  }
  if (oldlenp) *oldlenp = retval;
  return 0;
}

int sysctlnametomib(const char *name, int *mibp, size_t *sizep) {
  int oid[2] = {0, 3};
  // *sizep counts ints, while sysctl counts bytes: room for 24 numbers is passed as 96 bytes, and
  // a name of three components comes back as 12 bytes, so 3.
  size_t len = *sizep * sizeof(int);
  int error = sysctl(oid, 2, mibp, &len, name, std::strlen(name));
  *sizep = len / sizeof(int);
  return error;
}

}  // namespace bsd
