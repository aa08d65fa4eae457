// The stack's sysctl tree: nodes and int, long, quad, string, procedure and
// opaque leaves, handlers with the kernel's contract, lookup by name and
// number, and the meta-oids ("sysctl.name", "sysctl.next", ...) that a
// sysctl(8)-style tool walks.
//
// Static oids are declared with the SYSCTL_* macros and registered at
// start-up: every file lists its oids in a SYSCTL_SET, and the set is a row
// of the registration table (kern/kern_sysinit_table.cpp); nothing relies
// on static-initialisation order.
#pragma once

#include "bsd/sys/queue.h"
#include "bsd/sys/kdefs.h"

namespace bsd {

constexpr int CTL_MAXNAME = 24;
constexpr u_int CTLTYPE = 0xf;
constexpr u_int CTLTYPE_NODE = 1;
constexpr u_int CTLTYPE_INT = 2;
constexpr u_int CTLTYPE_STRING = 3;
constexpr u_int CTLTYPE_QUAD = 4;
constexpr u_int CTLTYPE_OPAQUE = 5;
constexpr u_int CTLTYPE_STRUCT = 5;
constexpr u_int CTLTYPE_UINT = 6;
constexpr u_int CTLTYPE_LONG = 7;
constexpr u_int CTLTYPE_ULONG = 8;

constexpr u_int CTLFLAG_RD = 0x80000000;
constexpr u_int CTLFLAG_WR = 0x40000000;
constexpr u_int CTLFLAG_RW = CTLFLAG_RD | CTLFLAG_WR;
constexpr u_int CTLFLAG_ANYBODY = 0x10000000;
constexpr u_int CTLFLAG_SECURE = 0x08000000;
constexpr u_int CTLFLAG_PRISON = 0x04000000;
constexpr u_int CTLFLAG_DYN = 0x02000000;
constexpr u_int CTLFLAG_SKIP = 0x01000000;
constexpr u_int CTLMASK_SECURE = 0x00F00000;
constexpr u_int CTLFLAG_TUN = 0x00080000;
constexpr u_int CTLFLAG_MPSAFE = 0x00040000;
constexpr u_int CTLFLAG_VNET = 0x00020000;
constexpr u_int CTLFLAG_RDTUN = CTLFLAG_RD | CTLFLAG_TUN;

constexpr int OID_AUTO = -1;
constexpr int CTL_AUTO_START = 0x100;

// Top-level numbers.
constexpr int CTL_UNSPEC = 0;  // the meta-oids live under 0 ("sysctl")
constexpr int CTL_KERN = 1;
constexpr int CTL_VM = 2;
constexpr int CTL_VFS = 3;
constexpr int CTL_NET = 4;
constexpr int CTL_DEBUG = 5;
constexpr int CTL_HW = 6;
constexpr int CTL_MACHDEP = 7;
constexpr int CTL_USER = 8;
constexpr int CTL_P1003_1B = 9;
constexpr int KERN_IPC = 30;

struct sysctl_req;
struct sysctl_oid;

#define SYSCTL_HANDLER_ARGS \
  ::bsd::sysctl_oid *oidp, void *arg1, intptr_t arg2, ::bsd::sysctl_req *req
typedef int sysctl_handler_t(sysctl_oid *oidp, void *arg1, intptr_t arg2, sysctl_req *req);

// One request. The handler reports the old value with SYSCTL_OUT and reads
// the new one with SYSCTL_IN; oldidx/newidx count the bytes moved.
struct sysctl_req {
  struct thread *td;
  int lock;
  void *oldptr;
  size_t oldlen;
  size_t oldidx;
  int (*oldfunc)(sysctl_req *, const void *, size_t);
  const void *newptr;
  size_t newlen;
  size_t newidx;
  int (*newfunc)(sysctl_req *, void *, size_t);
  size_t validlen;
  int flags;
};

SLIST_HEAD(sysctl_oid_list, sysctl_oid);

struct sysctl_oid {
  sysctl_oid_list *oid_parent;
  SLIST_ENTRY(sysctl_oid) oid_link;
  int oid_number;
  u_int oid_kind;
  void *oid_arg1;
  intptr_t oid_arg2;
  const char *oid_name;
  sysctl_handler_t *oid_handler;
  const char *oid_fmt;
  int oid_refcnt;
  const char *oid_descr;
};

#define SYSCTL_IN(r, p, l) ((r)->newfunc)((r), (p), (l))
#define SYSCTL_OUT(r, p, l) ((r)->oldfunc)((r), (p), (l))

int sysctl_handle_int(SYSCTL_HANDLER_ARGS);
int sysctl_handle_long(SYSCTL_HANDLER_ARGS);
int sysctl_handle_quad(SYSCTL_HANDLER_ARGS);
#define sysctl_handle_64 sysctl_handle_quad
int sysctl_handle_string(SYSCTL_HANDLER_ARGS);
int sysctl_handle_opaque(SYSCTL_HANDLER_ARGS);
int sysctl_msec_to_ticks(SYSCTL_HANDLER_ARGS);

// The root of the tree and the standard top-level nodes.
extern sysctl_oid_list sysctl__children;
#define SYSCTL_CHILDREN(oid_ptr) (reinterpret_cast<::bsd::sysctl_oid_list *>((oid_ptr)->oid_arg1))
#define SYSCTL_STATIC_CHILDREN(oid_name) (&::bsd::sysctl_##oid_name##_children)
#define SYSCTL_DECL(name) extern ::bsd::sysctl_oid_list sysctl_##name##_children

// Static declarations. Use inside namespace bsd; the object of oid
// parent.name is sysctl__<parent>_<name>, as in the kernel.
#define SYSCTL_OID(parent, nbr, name, kind, a1, a2, handler, fmt, descr)        \
  ::bsd::sysctl_oid sysctl__##parent##_##name = {                              \
      &sysctl_##parent##_children, {nullptr}, (nbr), (kind),                   \
      (void *)(a1), (intptr_t)(a2), #name, (handler), (fmt), 0, (descr)}
#define SYSCTL_NODE(parent, nbr, name, access, handler, descr)                  \
  ::bsd::sysctl_oid_list sysctl_##parent##_##name##_children = {nullptr};       \
  SYSCTL_OID(parent, nbr, name, ::bsd::CTLTYPE_NODE | (access),                 \
             &sysctl_##parent##_##name##_children, 0, handler, "N", descr)
#define SYSCTL_INT(parent, nbr, name, access, ptr, val, descr)                  \
  SYSCTL_OID(parent, nbr, name, ::bsd::CTLTYPE_INT | ::bsd::CTLFLAG_MPSAFE | (access), \
             ptr, val, ::bsd::sysctl_handle_int, "I", descr)
#define SYSCTL_UINT(parent, nbr, name, access, ptr, val, descr)                 \
  SYSCTL_OID(parent, nbr, name, ::bsd::CTLTYPE_UINT | ::bsd::CTLFLAG_MPSAFE | (access), \
             ptr, val, ::bsd::sysctl_handle_int, "IU", descr)
#define SYSCTL_LONG(parent, nbr, name, access, ptr, val, descr)                 \
  SYSCTL_OID(parent, nbr, name, ::bsd::CTLTYPE_LONG | ::bsd::CTLFLAG_MPSAFE | (access), \
             ptr, val, ::bsd::sysctl_handle_long, "L", descr)
#define SYSCTL_ULONG(parent, nbr, name, access, ptr, val, descr)                \
  SYSCTL_OID(parent, nbr, name, ::bsd::CTLTYPE_ULONG | ::bsd::CTLFLAG_MPSAFE | (access), \
             ptr, val, ::bsd::sysctl_handle_long, "LU", descr)
#define SYSCTL_QUAD(parent, nbr, name, access, ptr, val, descr)                 \
  SYSCTL_OID(parent, nbr, name, ::bsd::CTLTYPE_QUAD | ::bsd::CTLFLAG_MPSAFE | (access), \
             ptr, val, ::bsd::sysctl_handle_quad, "Q", descr)
#define SYSCTL_STRING(parent, nbr, name, access, arg, len, descr)               \
  SYSCTL_OID(parent, nbr, name, ::bsd::CTLTYPE_STRING | (access),               \
             arg, len, ::bsd::sysctl_handle_string, "A", descr)
#define SYSCTL_OPAQUE(parent, nbr, name, access, ptr, len, fmt, descr)          \
  SYSCTL_OID(parent, nbr, name, ::bsd::CTLTYPE_OPAQUE | (access),               \
             ptr, len, ::bsd::sysctl_handle_opaque, fmt, descr)
#define SYSCTL_STRUCT(parent, nbr, name, access, ptr, type, descr)              \
  SYSCTL_OID(parent, nbr, name, ::bsd::CTLTYPE_OPAQUE | (access),               \
             ptr, sizeof(type), ::bsd::sysctl_handle_opaque, "S," #type, descr)
#define SYSCTL_PROC(parent, nbr, name, access, ptr, arg, handler, fmt, descr)   \
  SYSCTL_OID(parent, nbr, name, (access), ptr, arg, handler, fmt, descr)

// A file's static oids, registered together: SYSCTL_SET(kern_mbuf_sysctls,
// &sysctl___kern_ipc_maxsockbuf, ...). The set's name goes into the
// registration table.
struct sysctl_set {
  sysctl_oid *const *oids;
  size_t count;
};
#define SYSCTL_SET(setname, ...)                                                \
  static ::bsd::sysctl_oid *const setname##_oids_[] = {__VA_ARGS__};            \
  extern const ::bsd::sysctl_set setname;                                       \
  const ::bsd::sysctl_set setname = {setname##_oids_, sizeof(setname##_oids_) / sizeof(setname##_oids_[0])}
#define SYSCTL_SET_DECL(setname) extern const ::bsd::sysctl_set setname

extern const sysctl_set *const sysctl_sets[];
extern const size_t sysctl_sets_count;
void sysctl_register_all(const void *unused);
void sysctl_register_set(const sysctl_set *set);

void sysctl_register_oid(sysctl_oid *oidp);
void sysctl_unregister_oid(sysctl_oid *oidp);

// Dynamic oids (allocated, CTLFLAG_DYN), optionally kept in a context that
// removes them together.
struct sysctl_ctx_entry {
  sysctl_oid *entry;
  TAILQ_ENTRY(sysctl_ctx_entry) link;
};
TAILQ_HEAD(sysctl_ctx_list, sysctl_ctx_entry);
int sysctl_ctx_init(sysctl_ctx_list *clist);
int sysctl_ctx_free(sysctl_ctx_list *clist);
sysctl_oid *sysctl_add_oid(sysctl_ctx_list *clist, sysctl_oid_list *parent, int nbr,
                           const char *name, int kind, void *arg1, intptr_t arg2,
                           sysctl_handler_t *handler, const char *fmt, const char *descr);
int sysctl_remove_oid(sysctl_oid *oidp, int del, int recurse);
#define SYSCTL_ADD_NODE(ctx, parent, nbr, name, access, handler, descr) \
  ::bsd::sysctl_add_oid(ctx, parent, nbr, name, ::bsd::CTLTYPE_NODE | (access), nullptr, 0, handler, "N", descr)
#define SYSCTL_ADD_INT(ctx, parent, nbr, name, access, ptr, val, descr) \
  ::bsd::sysctl_add_oid(ctx, parent, nbr, name, ::bsd::CTLTYPE_INT | ::bsd::CTLFLAG_MPSAFE | (access), ptr, val, ::bsd::sysctl_handle_int, "I", descr)
#define SYSCTL_ADD_LONG(ctx, parent, nbr, name, access, ptr, descr) \
  ::bsd::sysctl_add_oid(ctx, parent, nbr, name, ::bsd::CTLTYPE_LONG | ::bsd::CTLFLAG_MPSAFE | (access), ptr, 0, ::bsd::sysctl_handle_long, "L", descr)
#define SYSCTL_ADD_STRING(ctx, parent, nbr, name, access, arg, len, descr) \
  ::bsd::sysctl_add_oid(ctx, parent, nbr, name, ::bsd::CTLTYPE_STRING | (access), arg, len, ::bsd::sysctl_handle_string, "A", descr)
#define SYSCTL_ADD_PROC(ctx, parent, nbr, name, access, ptr, arg, handler, fmt, descr) \
  ::bsd::sysctl_add_oid(ctx, parent, nbr, name, (access), ptr, arg, handler, fmt, descr)

// Lookups and requests.
int name2oid(const char *name, int *oid, int *len, sysctl_oid **oidpp);
int sysctl_find_oid(const int *name, u_int namelen, sysctl_oid **noid, int *nindx, sysctl_req *req);
int kernel_sysctl(struct thread *td, const int *name, u_int namelen, void *old, size_t *oldlenp,
                  const void *newp, size_t newlen, size_t *retval, int flags);
int kernel_sysctlbyname(struct thread *td, const char *name, void *old, size_t *oldlenp,
                        const void *newp, size_t newlen, size_t *retval, int flags);
// The userland calls of the in-process tools: -1 and errno on failure.
int sysctl(const int *name, u_int namelen, void *old, size_t *oldlenp, const void *newp, size_t newlen);
int sysctlbyname(const char *name, void *old, size_t *oldlenp, const void *newp, size_t newlen);
// Looks a dotted name up with the meta-oid, as a sysctl(8)-style tool does.
int sysctlnametomib(const char *name, int *mibp, size_t *sizep);

// Applies one "name=value" setting (configuration-file syntax); 0 or errno.
int kernel_sysctl_set_keyval(const char *string);
// Applies a configuration file line by line; -1 when it cannot be opened.
int os_sysctl_from_file(const char *path);
const char *fbasename(const char *path);

// Standard nodes.
SYSCTL_DECL(_sysctl);
SYSCTL_DECL(_kern);
SYSCTL_DECL(_kern_ipc);
SYSCTL_DECL(_vm);
SYSCTL_DECL(_vfs);
SYSCTL_DECL(_net);
SYSCTL_DECL(_debug);
SYSCTL_DECL(_hw);
SYSCTL_DECL(_machdep);
SYSCTL_DECL(_user);

}  // namespace bsd
