// The congestion-control framework: the list of algorithms, the default
// and its sysctls (net.inet.tcp.cc.algorithm, .available).
//
// Callers: the modules' start-up hooks register; tcp_newtcpcb takes the
// default; TCP_CONGESTION and the sysctl look algorithms up by name.

#include "bsd/netinet/cc/cc.h"

#include <cstring>

#include "bsd/sys/callout.h"
#include "bsd/sys/sysctl.h"
#include "bsd/sys/systm.h"

namespace bsd {

// Keeps the registered algorithms on one list whose order matters, because the head is the
// default. Registration appends, so the first algorithm registered stays the default until
// cc_set_default moves another to the front. The list links the callers' own cc_algo objects, and
// nothing here takes one off for good, so a pointer from cc_find_algo outlives the lock.
// Registration also initializes that lock, which lookups and sysctls take without checking.
cc_head cc_list = TAILQ_HEAD_INITIALIZER(cc_list);
rwlock cc_list_lock;
static bool cc_list_lock_ready;

void cc_init(const void *) {
  if (!cc_list_lock_ready) {
    rw_init(&cc_list_lock, "cc_list");
    cc_list_lock_ready = true;
  }
}

// Caller holds the list lock, in either mode. The comparison stops at TCP_CA_NAME_MAX bytes, the
// size of the name array.
static cc_algo *find_locked(const char *name) {
  cc_algo *a;
  TAILQ_FOREACH(a, &cc_list, entries) {
    if (std::strncmp(a->name, name, TCP_CA_NAME_MAX) == 0) return a;
  }
  return nullptr;
}

int cc_register_algo(cc_algo *add_cc) {
  cc_init(nullptr);
  CC_LIST_WLOCK();
  if (find_locked(add_cc->name)) {
    CC_LIST_WUNLOCK();
    return EEXIST;
  }
  // mod_init runs under the write lock, so it must not call anything that takes the list lock.
  int error = add_cc->mod_init ? add_cc->mod_init() : 0;
  if (error == 0) TAILQ_INSERT_TAIL(&cc_list, add_cc, entries);
  CC_LIST_WUNLOCK();
  return error;
}

void cc_modevent(const void *algo) {
  auto *a = static_cast<cc_algo *>(const_cast<void *>(algo));
  int error = cc_register_algo(a);
  if (error != 0) printf("cc: cannot register %s: error %d\n", a->name, error);
}

cc_algo *cc_find_algo(const char *name) {
  CC_LIST_RLOCK();
  cc_algo *a = find_locked(name);
  CC_LIST_RUNLOCK();
  return a;
}

int cc_set_default(const char *name) {
  CC_LIST_WLOCK();
  cc_algo *a = find_locked(name);
  // With newreno, cubic, htcp listed, choosing htcp gives htcp, newreno, cubic.
  if (a && a != TAILQ_FIRST(&cc_list)) {
    TAILQ_REMOVE(&cc_list, a, entries);
    TAILQ_INSERT_HEAD(&cc_list, a, entries);
  }
  CC_LIST_WUNLOCK();
  return a ? 0 : ESRCH;
}

void cc_announce(int *flag, const char *name) {
  // The exchange lets one concurrent caller through. The flag is set even when not verbose, so
  // enabling verbosity later prints nothing.
  if (__atomic_exchange_n(flag, 1, __ATOMIC_RELAXED) != 0) return;
  if (hstk_verbose) printf("[HSTK|%s] %s\n", "congestion control algorithm", name);
}

// ---- sysctls ------------------------------------------------------------------------------

static int cc_default_algo(SYSCTL_HANDLER_ARGS) {
  (void)arg1;
  (void)arg2;
  char name[TCP_CA_NAME_MAX] = {};
  CC_LIST_RLOCK();
  if (cc_algo *a = CC_DEFAULT()) snprintf(name, sizeof(name), "%s", a->name);
  CC_LIST_RUNLOCK();
  int error = sysctl_handle_string(oidp, name, sizeof(name), req);
  // A plain read ends here; only a request carrying a new value changes the default.
  if (error != 0 || req->newptr == nullptr) return error;
  return cc_set_default(name);
}

static int cc_list_available(SYSCTL_HANDLER_ARGS) {
  (void)arg1;
  (void)arg2;
  char buf[8 * (TCP_CA_NAME_MAX + 2)] = {};
  size_t len = 0;
  CC_LIST_RLOCK();
  cc_algo *a;
  TAILQ_FOREACH(a, &cc_list, entries) {
    int n = snprintf(buf + len, sizeof(buf) - len, "%s%s", len ? ", " : "", a->name);
    // n excludes the terminator, so equality means truncation. "newreno" makes len 7, then ",
    // cubic" makes it 14.
    if (n < 0 || static_cast<size_t>(n) >= sizeof(buf) - len) break;
    len += static_cast<size_t>(n);
  }
  CC_LIST_RUNLOCK();
  return sysctl_handle_string(oidp, buf, 0, req);
}

SYSCTL_DECL(_net_inet_tcp);
SYSCTL_NODE(_net_inet_tcp, OID_AUTO, cc, CTLFLAG_RW, nullptr, "congestion control related settings");
SYSCTL_PROC(_net_inet_tcp_cc, OID_AUTO, algorithm, CTLTYPE_STRING | CTLFLAG_RW, nullptr, 0, cc_default_algo, "A",
            "default congestion control algorithm");
SYSCTL_PROC(_net_inet_tcp_cc, OID_AUTO, available, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0, cc_list_available, "A",
            "list available congestion control algorithms");

SYSCTL_SET(cc_sysctls, &sysctl___net_inet_tcp_cc, &sysctl___net_inet_tcp_cc_algorithm,
           &sysctl___net_inet_tcp_cc_available);

}  // namespace bsd
