// Kernel services that collapse in a process: one user, no jails, no
// kqueue, no SIGIO, no select records, no software interrupts. Deferred
// work runs at once on the calling thread.
#pragma once

#include "bsd/sys/kdefs.h"
#include "bsd/sys/queue.h"

namespace bsd {

struct mtx;
struct prison;
struct ifnet;
struct in_addr;
struct in6_addr;
struct sigio;
struct knote;

// ---- jails -------------------------------------------------------------------------------
int prison_check_af(ucred *cred, int af);
int prison_check_ip4(ucred *cred, in_addr *ia);
int prison_check_ip6(ucred *cred, in6_addr *ia);
int prison_flag(ucred *cred, unsigned flag);
int prison_get_ip4(ucred *cred, in_addr *ia);
int prison_get_ip6(ucred *cred, in6_addr *ia);
int prison_if(ucred *cred, void *sa);
int prison_local_ip4(ucred *cred, in_addr *ia);
int prison_remote_ip4(ucred *cred, in_addr *ia);
int prison_local_ip6(ucred *cred, in6_addr *ia, int v6only);
int prison_remote_ip6(ucred *cred, in6_addr *ia);
int prison_equal_ip4(prison *a, prison *b);
int prison_equal_ip6(prison *a, prison *b);
int prison_saddrsel_ip4(ucred *cred, in_addr *ia);
int prison_saddrsel_ip6(ucred *cred, in6_addr *ia);
int jailed(ucred *cred);
int jailed_without_vnet(ucred *cred);

// ---- ownership and SIGIO --------------------------------------------------------------------
int fsetown(pid_t pgid, sigio **sigiop);
pid_t fgetown(sigio **sigiop);
void funsetown(sigio **sigiop);
void pgsigio(sigio **sigiop, int sig, int checkctty);

// ---- event notification and selection ----------------------------------------------------------
struct knlist {
  struct knote *kl_first;
  void *kl_lockarg;
};
struct selinfo {
  void *si_tdlist;
  knlist si_note;
  mtx *si_mtx;
};
void knlist_init_mtx(knlist *knl, mtx *lock);
void knlist_add(knlist *knl, struct knote *kn, int islocked);
void knlist_remove(knlist *knl, struct knote *kn, int islocked);
void knlist_destroy(knlist *knl);
int knlist_empty(knlist *knl);
void knote(knlist *list, long hint, int lockflags);
void knote_fdclose(thread *td, int fd);
#define KNOTE_LOCKED(list, hint) ::bsd::knote(list, hint, 1)
#define KNOTE_UNLOCKED(list, hint) ::bsd::knote(list, hint, 0)
void selrecord(thread *selector, selinfo *sip);
void selwakeup(selinfo *sip);
void selwakeuppri(selinfo *sip, int pri);
void devctl_notify(const char *system, const char *subsystem, const char *type, const char *data);
void random_harvest(void *entropy, u_int count, u_int bits, u_int frac, int origin);

// ---- deferred work ---------------------------------------------------------------------------------
typedef void task_fn_t(void *context, int pending);
struct task {
  void *ta_link;
  u_short ta_pending;
  u_short ta_priority;
  task_fn_t *ta_func;
  void *ta_context;
};
struct taskqueue;
extern taskqueue *taskqueue_swi;
extern taskqueue *taskqueue_thread;
#define TASK_INIT(t, prio, fn, ctx) \
  do { (t)->ta_pending = 0; (t)->ta_priority = (prio); (t)->ta_func = (fn); (t)->ta_context = (ctx); } while (0)
int taskqueue_enqueue(taskqueue *queue, task *t);
void taskqueue_drain(taskqueue *queue, task *t);

// Software interrupts are never registered: protocol input is dispatched
// directly. Both end the process.
struct intr_event;
int swi_add(intr_event **eventp, const char *name, void (*handler)(void *), void *arg, int pri,
            int flags, void **cookiep);
void swi_sched(void *cookie, int flags);

// The in-process netstat reads the stack's tables through this.
struct kvm_t;
long kvm_read(kvm_t *kd, unsigned long addr, void *buf, size_t n);

}  // namespace bsd
