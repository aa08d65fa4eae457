// Services with nothing to do in a process (see sys/kern_nop.h).

#include <cstring>

#include "bsd/sys/kern_nop.h"
#include "bsd/sys/systm.h"

namespace bsd {

// Supplies fixed answers for jails, signals, event notification and software interrupts, none of
// which exist in this process. Most functions ignore their arguments and touch no state. The
// exceptions are taskqueue_enqueue, which does its work on the spot, kvm_read, which copies
// memory, and the swi calls, which panic.
int prison_check_af(ucred *, int) { return 0; }
int prison_check_ip4(ucred *, in_addr *) { return 0; }
int prison_check_ip6(ucred *, in6_addr *) { return 0; }
int prison_flag(ucred *, unsigned) { return 0; }
// Reports success without writing an address, so the caller's in_addr keeps its value.
int prison_get_ip4(ucred *, in_addr *) { return 0; }
int prison_get_ip6(ucred *, in6_addr *) { return 0; }
int prison_if(ucred *, void *) { return 0; }
int prison_local_ip4(ucred *, in_addr *) { return 0; }
int prison_remote_ip4(ucred *, in_addr *) { return 0; }
int prison_local_ip6(ucred *, in6_addr *, int) { return 0; }
int prison_remote_ip6(ucred *, in6_addr *) { return 0; }
// Here 1 means equal: all callers count as being in the same prison.
int prison_equal_ip4(prison *, prison *) { return 1; }
int prison_equal_ip6(prison *, prison *) { return 1; }
int prison_saddrsel_ip4(ucred *, in_addr *) { return 1; }
int prison_saddrsel_ip6(ucred *, in6_addr *) { return 1; }
int jailed(ucred *) { return 0; }
int jailed_without_vnet(ucred *) { return 0; }

int fsetown(pid_t, sigio **) { return 0; }
pid_t fgetown(sigio **) { return 0; }
void funsetown(sigio **) {}
void pgsigio(sigio **, int, int) {}

void knlist_init_mtx(knlist *, mtx *) {}
void knlist_add(knlist *, struct knote *, int) {}
void knlist_remove(knlist *, struct knote *, int) {}
void knlist_destroy(knlist *) {}
int knlist_empty(knlist *) { return 1; }
void knote(knlist *, long, int) {}
void knote_fdclose(thread *, int) {}
void selrecord(thread *, selinfo *) {}
void selwakeup(selinfo *) {}
void selwakeuppri(selinfo *, int) {}
void devctl_notify(const char *, const char *, const char *, const char *) {}
void random_harvest(void *, u_int, u_int, u_int, int) {}

// Null is enough, because taskqueue_enqueue never looks at its queue.
taskqueue *taskqueue_swi = nullptr;
taskqueue *taskqueue_thread = nullptr;

// Runs the task at once on the caller's thread, before returning. Locks the caller holds are still
// held inside ta_func, and nothing is left queued for taskqueue_drain.
int taskqueue_enqueue(taskqueue *, task *t) {
  t->ta_func(t->ta_context, t->ta_pending);
  return 0;
}
void taskqueue_drain(taskqueue *, task *) {}

int swi_add(intr_event **, const char *, void (*)(void *), void *, int, int, void **) { panic("swi_add called"); }
void swi_sched(void *, int) { panic("swi_sched called"); }

// The address lies in this same process, so a copy does it; the result is always n, never a short
// count.
long kvm_read(kvm_t *, unsigned long addr, void *buf, size_t n) {
  std::memcpy(buf, reinterpret_cast<const void *>(addr), n);
  return static_cast<long>(n);
}

}  // namespace bsd
