// Host OS layer on Linux: POSIX threads, clocks, signals and the few host
// interface queries the stack needs. The only file under the stack that
// includes Linux system headers besides the host network monitor.

#include "os_host/os_linux.h"

#include "shim_if/hstk_shim_context.h"
#include "os_host/os_real.h"
#include "shim_if/hstk_socket_functions.h"

#include <dlfcn.h>
#include <errno.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <initializer_list>
#include <new>

namespace bsd {

// Wraps pthreads, futexes, clocks, signal masks and socket ioctls behind plain functions whose
// lock arguments are opaque byte areas. Each init call builds a host object inside its area, and
// the other calls on that area cast the bytes back, so init must come first. Reader-writer locks
// and word sleeps use the futex call directly, while mutexes and conditions rest on pthreads.
// Timed condition waits count in ticks of hz and uptime is derived from ticks, both defined
// elsewhere in the stack. Shared state here is small: one critical-section mutex and one saved
// signal mask.
extern volatile int ticks;
extern int hz;

static_assert(sizeof(pthread_mutex_t) <= sizeof(os_mutex_area), "mutex area");
// The condition and its mutex lie back to back in one area, so their sizes add up: with glibc on
// x86-64 that is 48 + 40 = 88 bytes, exactly the area's size. Enlarging either needs a larger
// area.
static_assert(sizeof(pthread_cond_t) + sizeof(pthread_mutex_t) <= sizeof(os_cond_area), "cond area");

namespace {

pthread_mutex_t *as_mutex(os_mutex_area *m) { return reinterpret_cast<pthread_mutex_t *>(m->b); }
pthread_cond_t *cond_of(os_cond_area *c) { return reinterpret_cast<pthread_cond_t *>(c->b); }
// The mutex starts right after the condition. os_cond_init constructs it at this same offset, so
// the two must change together.
pthread_mutex_t *cond_mutex_of(os_cond_area *c) {
  return reinterpret_cast<pthread_mutex_t *>(c->b + sizeof(pthread_cond_t));
}

pthread_mutex_t critical_mutex = PTHREAD_MUTEX_INITIALIZER;
sigset_t save_set;

// Absolute real-time deadline timo ticks of the stack clock from now.
struct timespec deadline_after(int timo) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // Avoids a division by zero while hz is not yet set; 100 ticks a second is assumed then.
  int rate = hz > 0 ? hz : 100;
  ts.tv_sec += timo / rate;
  ts.tv_nsec += static_cast<long>(timo % rate) * (1000000000L / rate);
  // A timespec with 1000000000 ns or more is rejected with EINVAL by the timed wait, so the excess
  // is carried into the seconds.
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += ts.tv_nsec / 1000000000L;
    ts.tv_nsec %= 1000000000L;
  }
  return ts;
}

int thread_sigmask(int how, const sigset_t *set, sigset_t *old) {
  // The table's entry is empty until the interposition library fills it; until then the ordinary
  // symbol is called.
  if (hstk::origsocket.pthread_sigmask) return hstk::origsocket.pthread_sigmask(how, set, old);
  return pthread_sigmask(how, set, old);
}

}  // namespace

// ---- locks --------------------------------------------------------------------------

int os_mutex_init(os_mutex_area *m, int recurse) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  if (recurse) pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  // Placement new starts the object's lifetime in the raw bytes without allocating, so the area
  // must stay at its address while the lock is in use. Without recurse the default mutex type
  // applies.
  int rc = pthread_mutex_init(new (m->b) pthread_mutex_t, &attr);
  pthread_mutexattr_destroy(&attr);
  return rc;
}
int os_mutex_lock(os_mutex_area *m) { return pthread_mutex_lock(as_mutex(m)); }
int os_mutex_unlock(os_mutex_area *m) { return pthread_mutex_unlock(as_mutex(m)); }
int os_mutex_trylock(os_mutex_area *m) { return pthread_mutex_trylock(as_mutex(m)); }
int os_mutex_destroy(os_mutex_area *m) { return pthread_mutex_destroy(as_mutex(m)); }

// Reader-writer locks on a futex word: an uncontended take or release is
// one atomic instruction (the host's rwlock spent some sixty instructions a
// pair on every connection lock). Readers are preferred, as with the host's
// default, so a thread may take a shared hold twice while a writer waits;
// taking the lock again while holding it exclusively fails with EDEADLK, as
// the host's does, instead of hanging.
namespace {

struct FutexRwlock {
  // The top bit marks an exclusive hold and the rest counts readers: 0 is free, 3 is three
  // readers, 0x80000000 is one writer. Readers are added only while the bit is clear, and a writer
  // enters only from 0, so the two never mix.
  static constexpr uint32_t kWriter = 0x80000000u;  // else: the number of readers
  uint32_t state;
  // Lets an unlock skip the wake system call when nobody waits.
  uint32_t waiters;  // threads asleep or about to sleep on state
  uintptr_t writer;  // os_thread_self of the exclusive holder, 0 when none
};
static_assert(sizeof(FutexRwlock) <= sizeof(os_rwlock_area), "rwlock area");

FutexRwlock *as_rwlock(os_rwlock_area *l) { return reinterpret_cast<FutexRwlock *>(l->b); }

// Sleeps while the word still reads seen. Counted in waiters first, so a
// release that changes the word after this count is read wakes it, and one
// before makes the kernel's compare fail.
void rw_wait(FutexRwlock *rw, uint32_t seen) {
  __atomic_fetch_add(&rw->waiters, 1, __ATOMIC_SEQ_CST);
  // The result is ignored on purpose: a wake, a signal and a failed compare all lead back to the
  // caller's loop, which reads the state again.
  syscall(SYS_futex, &rw->state, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
  __atomic_fetch_sub(&rw->waiters, 1, __ATOMIC_SEQ_CST);
}

// Relaxed order is enough: only the calling thread ever stores its own identity here, and it
// clears it before releasing, so it cannot mistake another's hold for its own.
bool rw_held_by_me(const FutexRwlock *rw) {
  return __atomic_load_n(&rw->writer, __ATOMIC_RELAXED) == os_thread_self();
}

}  // namespace

int os_rwlock_init(os_rwlock_area *l) {
  new (l->b) FutexRwlock{0, 0, 0};
  return 0;
}

int os_rwlock_rlock(os_rwlock_area *l) {
  FutexRwlock *rw = as_rwlock(l);
  uint32_t s = __atomic_load_n(&rw->state, __ATOMIC_RELAXED);
  for (;;) {
    if (!(s & FutexRwlock::kWriter)) {
      // A failed exchange, spurious ones included, puts the current value into s, so the loop
      // tests the writer bit again without another load. Acquire order makes the previous holder's
      // writes visible.
      if (__atomic_compare_exchange_n(&rw->state, &s, s + 1, true, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return 0;
      continue;
    }
    if (rw_held_by_me(rw)) return EDEADLK;
    // Readers sleep only on a word with the writer bit set; a waiting writer leaves no trace in
    // state and does not hold them back.
    rw_wait(rw, s);
    s = __atomic_load_n(&rw->state, __ATOMIC_RELAXED);
  }
}

int os_rwlock_wlock(os_rwlock_area *l) {
  FutexRwlock *rw = as_rwlock(l);
  uint32_t s = 0;
  while (!__atomic_compare_exchange_n(&rw->state, &s, FutexRwlock::kWriter, true, __ATOMIC_ACQUIRE,
                                      __ATOMIC_RELAXED)) {
    // The weak exchange may fail although the word was 0, leaving s at 0; that case just retries.
    // Otherwise s holds the reader count or the writer bit seen, which is the value to sleep on.
    if (s != 0) {
      if ((s & FutexRwlock::kWriter) && rw_held_by_me(rw)) return EDEADLK;
      rw_wait(rw, s);
    }
    // The exchange overwrote s with what it found; it must expect 0 again, or the next round could
    // take the lock over existing readers.
    s = 0;
  }
  // Stored after the take, so for a moment the bit is set with writer still 0. Other threads then
  // just wait, and the owner itself cannot be asking at that point.
  __atomic_store_n(&rw->writer, os_thread_self(), __ATOMIC_RELAXED);
  return 0;
}

int os_rwlock_try_rlock(os_rwlock_area *l) {
  FutexRwlock *rw = as_rwlock(l);
  uint32_t s = __atomic_load_n(&rw->state, __ATOMIC_RELAXED);
  while (!(s & FutexRwlock::kWriter))
    if (__atomic_compare_exchange_n(&rw->state, &s, s + 1, true, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return 0;
  // Reached only with the writer bit set. A reader arriving beside other readers never gets EBUSY,
  // however often the exchange fails.
  return rw_held_by_me(rw) ? EDEADLK : EBUSY;
}

int os_rwlock_try_wlock(os_rwlock_area *l) {
  FutexRwlock *rw = as_rwlock(l);
  uint32_t s = 0;
  while (!__atomic_compare_exchange_n(&rw->state, &s, FutexRwlock::kWriter, true, __ATOMIC_ACQUIRE,
                                      __ATOMIC_RELAXED))
    if (s != 0) return (s & FutexRwlock::kWriter) && rw_held_by_me(rw) ? EDEADLK : EBUSY;
  __atomic_store_n(&rw->writer, os_thread_self(), __ATOMIC_RELAXED);
  return 0;
}

int os_rwlock_unlock(os_rwlock_area *l) {
  FutexRwlock *rw = as_rwlock(l);
  // The bit tells which kind of hold is being released, since a caller holding the lock shared can
  // never see it set. The caller must hold the lock: nothing checks it.
  if (__atomic_load_n(&rw->state, __ATOMIC_RELAXED) & FutexRwlock::kWriter) {
    // Cleared first: a thread that sees the writer bit must never find its
    // own identity left over from an earlier hold.
    __atomic_store_n(&rw->writer, 0, __ATOMIC_RELAXED);
    // The sequentially consistent release and the later load of waiters pair with the increment in
    // rw_wait: either this thread sees the waiter, or the waiter's futex compare sees the new
    // word. Weaker order could lose the wake-up.
    __atomic_exchange_n(&rw->state, 0, __ATOMIC_SEQ_CST);
  } else if (__atomic_sub_fetch(&rw->state, 1, __ATOMIC_SEQ_CST) != 0) {
    // Readers remain, so no sleeper could proceed: going from 3 to 2 wakes nobody, and a writer
    // that slept on 3 stays asleep until the count reaches 0.
    return 0;
  }
  // All sleepers are woken because the count does not tell readers from writers; they compete for
  // the word again.
  if (__atomic_load_n(&rw->waiters, __ATOMIC_SEQ_CST) != 0)
    syscall(SYS_futex, &rw->state, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
  return 0;
}

int os_rwlock_destroy(os_rwlock_area *) { return 0; }

// Nothing to set up: the mutex is statically initialised, so the section can be entered before
// this call. It is not recursive, so a thread must not enter twice.
void os_critical_init() {}
void os_critical_enter() { pthread_mutex_lock(&critical_mutex); }
void os_critical_exit() { pthread_mutex_unlock(&critical_mutex); }

int os_cond_init(os_cond_area *c) {
  int rc = pthread_cond_init(new (c->b) pthread_cond_t, nullptr);
  if (rc == 0) rc = pthread_mutex_init(new (c->b + sizeof(pthread_cond_t)) pthread_mutex_t, nullptr);
  return rc;
}

// Returns 0 for any wake-up, spurious ones included, so the caller has to test its own condition
// again.
int os_cond_wait(os_cond_area *c, int timo) {
  pthread_mutex_t *mu = cond_mutex_of(c);
  int rc = 0;
  pthread_mutex_lock(mu);
  if (timo == 0) {
    pthread_cond_wait(cond_of(c), mu);
  } else {
    struct timespec ts = deadline_after(timo);
    rc = pthread_cond_timedwait(cond_of(c), mu, &ts) == ETIMEDOUT ? ETIMEDOUT : 0;
  }
  pthread_mutex_unlock(mu);
  return rc;
}

int os_cond_wait_seq(os_cond_area *c, int timo, const volatile uint32_t *seq, uint32_t seen) {
  pthread_mutex_t *mu = cond_mutex_of(c);
  int rc = 0;
  struct timespec ts;
  // Computed once, before the loop, so that spurious wake-ups do not stretch the total wait.
  if (timo != 0) ts = deadline_after(timo);
  pthread_mutex_lock(mu);
  // Tested with the mutex held, under which os_cond_bump_seq also changes the word. The change
  // therefore comes either before this test, which then ends the wait, or after the thread has
  // blocked, when the signal reaches it.
  while (__atomic_load_n(seq, __ATOMIC_ACQUIRE) == seen) {
    if (timo == 0) {
      pthread_cond_wait(cond_of(c), mu);
    } else if (pthread_cond_timedwait(cond_of(c), mu, &ts) == ETIMEDOUT) {
      // The word may have moved while the timed-out thread was getting the mutex back; that counts
      // as a wake-up and returns 0.
      if (__atomic_load_n(seq, __ATOMIC_ACQUIRE) == seen) rc = ETIMEDOUT;
      break;
    }
  }
  pthread_mutex_unlock(mu);
  return rc;
}

void os_cond_bump_seq(os_cond_area *c, volatile uint32_t *seq, bool all) {
  pthread_mutex_t *mu = cond_mutex_of(c);
  pthread_mutex_lock(mu);
  __atomic_add_fetch(seq, 1, __ATOMIC_RELEASE);
  if (all)
    pthread_cond_broadcast(cond_of(c));
  else
    pthread_cond_signal(cond_of(c));
  pthread_mutex_unlock(mu);
}

// Neither takes the mutex nor moves a sequence word, so it reaches only threads already blocked on
// the condition.
int os_cond_wakeup_one(os_cond_area *c) { return pthread_cond_signal(cond_of(c)); }
int os_cond_wakeup_all(os_cond_area *c) { return pthread_cond_broadcast(cond_of(c)); }

// ---- threads and CPUs --------------------------------------------------------------------

int os_create_thread(os_thread_fn fn, void *arg) {
  pthread_t t;
  int rc = pthread_create(&t, nullptr, fn, arg);
  if (rc != 0) {
    // pthread_create returns its error instead of setting errno, which perror reads.
    errno = rc;
    perror("pthread_create");
    return rc;
  }
  // Detached, so its resources are freed when it ends and nobody can join it; the caller gets no
  // handle.
  pthread_detach(t);
  return 0;
}

int os_thread_id() { return static_cast<int>(syscall(SYS_gettid)); }
void os_yield() { sched_yield(); }

// Held longer than a few microseconds: the holder is most likely off its
// processor. A release is a plain store that wakes nobody, so the sleep is
// short, and ends at once when the word changed before it began.
void os_spin_lock_contended(os_spinlock_t *l) {
  constexpr unsigned kPauses = 200;
  constexpr long kNapNs = 20000;
  // The count is kept across lost races: after 200 pauses in all, every further wait on a held
  // lock is a nap of at most 20 microseconds.
  for (unsigned spins = 0;;) {
    uint32_t v;
    while ((v = __atomic_load_n(l, __ATOMIC_RELAXED)) & 1u) {
      if (spins < kPauses) {
        __builtin_ia32_pause();
        spins++;
      } else {
        struct timespec ts = {0, kNapNs};
        syscall(SYS_futex, l, FUTEX_WAIT_PRIVATE, v, &ts, nullptr, 0);
      }
    }
    // Reads alone saw the bit clear; another thread may take it first, and then the wait starts
    // over.
    if (!test_and_set_bit(0, l)) return;
  }
}
int os_ncpus_online() { return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)); }

int os_max_descriptors() {
  struct rlimit rl;
  // A hard limit that is unlimited, too large for an int or unreadable is reported as INT_MAX.
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_max == RLIM_INFINITY || rl.rlim_max > INT_MAX) return INT_MAX;
  return static_cast<int>(rl.rlim_max);
}

uint64_t os_get_affinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // A result of 0 means the query failed or the thread may run only on CPUs numbered 64 and up.
  if (pthread_getaffinity_np(pthread_self(), sizeof(set), &set) != 0) return 0;
  uint64_t mask = 0;
  for (int cpu = 0; cpu < 64; cpu++)
    if (CPU_ISSET(cpu, &set)) mask |= uint64_t{1} << cpu;
  return mask;
}

void os_affinity_read(os_affinity_env *e, const char *envname) {
  *e = os_affinity_env{};
  // Only the pointer is kept, so the name must outlive the record; the value is copied.
  e->envname = envname;
  const char *value = getenv(envname);
  if (value == nullptr) return;
  size_t n = strlen(value);
  e->present = true;
  // Room is needed for the terminator: 31 characters fit, 32 do not. An overlong value stays
  // marked present, so that os_set_affinity warns about it instead of treating it as unset.
  e->fits = n < sizeof(e->value);
  if (e->fits) memcpy(e->value, value, n + 1);
}

int os_set_affinity(const os_affinity_env *e, uint64_t *mask) {
  long nprocs = sysconf(_SC_NPROCESSORS_ONLN);
  if (nprocs <= 0) {
    fprintf(stderr, "Can't determine number of CPUs online\n");
    return errno;
  }
  const char *envname = e != nullptr && e->envname != nullptr ? e->envname : "(null)";
  uint64_t bits = 0;
  bool from_env = false;
  if (e != nullptr && e->present) {
    char *end = nullptr;
    errno = 0;
    unsigned long long v = e->fits ? strtoull(e->value, &end, 16) : 0;
    // The whole string must parse: "f0" gives 0xf0, while "f0,1" stops at the comma and falls back
    // to *mask. errno was cleared above so that an overflow in strtoull shows up here.
    if (e->fits && errno == 0 && *end == '\0') {
      bits = v;
      from_env = true;
    } else {
      fprintf(stderr, "Warning, %s: invalid input, falling back to %ld cpu affinity mask\n", envname,
              static_cast<long>(*mask));
    }
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  if (!from_env) bits = *mask;
  // The 64-bit mask repeats for higher CPUs: with 0x5 on a host with 100 CPUs, CPUs 0, 2, 64 and
  // 66 are chosen. The rule that zero means every CPU applies only to *mask, not to a zero given
  // by the variable.
  for (long cpu = 0; cpu < nprocs && cpu < CPU_SETSIZE; cpu++)
    if ((!from_env && bits == 0) || (bits >> (cpu % 64)) & 1) CPU_SET(cpu, &set);
  int rc = pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
  if (rc != 0) fprintf(stderr, "Invalid %s value, setaffinity returned %d\n", envname, rc);
  return rc;
}

int os_unset_affinity() {
  long nprocs = sysconf(_SC_NPROCESSORS_ONLN);
  if (nprocs <= 0) {
    fprintf(stderr, "Can't determine number of CPUs online\n");
    return errno;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  // 1024 is the number of CPUs a glibc cpu_set_t can hold.
  for (long cpu = 0; cpu < nprocs && cpu < 1024; cpu++) CPU_SET(cpu, &set);
  int rc = pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
  if (rc != 0) fprintf(stderr, "pthread_setaffinity_np returns %d\n", rc);
  return rc;
}

// ---- clocks and sleeping ---------------------------------------------------------------------

void os_get_time(struct timespec *ts) { clock_gettime(CLOCK_REALTIME, ts); }

void os_get_uptime(struct timespec *ts) {
  // ticks is volatile and advances meanwhile; one read keeps seconds and nanoseconds from the same
  // instant. With hz 100, 250 ticks give 2 s and 500000000 ns.
  int t = ticks;
  ts->tv_sec = t / hz;
  ts->tv_nsec = static_cast<long>(t % hz) * (1000000000L / hz);
}

uint64_t os_monotonic_us() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void os_usleep(unsigned us) {
  struct timespec ts = {static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
  // An interrupted nanosleep writes the time left into ts, so the retry sleeps only the remainder.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
}

void os_word_sleep(volatile uint32_t *word, uint32_t seen, long timeout_us) {
  // Published before the mark is tested. A signal taken earlier leaves a mark that the test sees;
  // one taken later finds the word here and moves it, so the futex compare fails. In the opposite
  // order a signal between the two steps would be slept through.
  hstk::hstk_shim_sleep_word = word;
  // Keeps the compiler from reordering the store and the test; a handler running on this same
  // thread needs no processor barrier.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (!hstk::hstk_shim_marked(hstk::hstk_shim_tl_ctx)) {
    struct timespec ts = {timeout_us / 1000000, (timeout_us % 1000000) * 1000};
    // For a negative timeout ts is meaningless and a null pointer is passed instead, which waits
    // without limit.
    syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, seen, timeout_us < 0 ? nullptr : &ts, nullptr, 0);
  }
  std::atomic_signal_fence(std::memory_order_seq_cst);
  hstk::hstk_shim_sleep_word = nullptr;
}

void os_word_kick(volatile uint32_t *word) {
  syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

bool os_sigtimed_wait(unsigned us) {
  sigset_t all;
  sigfillset(&all);
  struct timespec ts = {static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
  // Takes one pending signal off the queue without running its handler, which works dependably
  // only for signals the thread has blocked. A timeout and an error both give false.
  return sigtimedwait(&all, nullptr, &ts) > 0;
}

bool os_sigpending() {
  sigset_t set;
  sigemptyset(&set);
  // Reports signals raised but held back by blocking, for the thread or the whole process, and
  // leaves them pending.
  sigpending(&set);
  return !sigisemptyset(&set);
}

// ---- signals ------------------------------------------------------------------------------------

void os_thread_blocksignals() {
  sigset_t set;
  sigfillset(&set);
  // Fault signals stay deliverable because a fault raised by the thread's own instruction while
  // blocked has undefined results; SIGINT stays open too.
  for (int s : {SIGSEGV, SIGFPE, SIGILL, SIGINT, SIGBUS}) sigdelset(&set, s);
  thread_sigmask(SIG_BLOCK, &set, &save_set);
}

// Replaces the whole mask instead of unblocking a set, so signals that were blocked before
// os_thread_blocksignals stay blocked. That call must have come first.
void os_thread_unblocksignals() { thread_sigmask(SIG_SETMASK, &save_set, nullptr); }

int os_handle_sys_signalled(void *ctx) {
  auto *rec = static_cast<hstk::hstk_shim_context *>(ctx);
  if (!rec) rec = hstk::get_shim_ctxt(0);
  return hstk::hstk_shim_marked(rec) ? EINTR : 0;
}

static void print_sigset(const char *msg, const sigset_t *set, const char *none, const char *some) {
  bool any = false;
  // Compared with 1 because sigismember returns -1 for a number it rejects, which would otherwise
  // count as a member.
  for (int s = 1; s < NSIG; s++) any |= sigismember(set, s) == 1;
  if (!any) {
    printf("%s: %s\n", msg, none);
    return;
  }
  printf("%s: %s: ", msg, some);
  for (int s = 1; s < NSIG; s++)
    if (sigismember(set, s) == 1) printf("%d ", s);
  printf("\n");
}

void os_print_sig_pending(const char *msg) {
  sigset_t set;
  sigemptyset(&set);
  sigpending(&set);
  print_sigset(msg, &set, "no signals pending", "signals pending");
}

void os_print_sig_blocked(const char *msg) {
  sigset_t set;
  sigemptyset(&set);
  // With a null set the first argument is ignored and the mask is only read.
  thread_sigmask(SIG_BLOCK, nullptr, &set);
  print_sigset(msg, &set, "no thread signals blocked", "thread signals blocked");
}

// ---- host interfaces --------------------------------------------------------------------------------

int os_get_addrs(const char *ifname, unsigned char mac[6], void *sin) {
  int fd = os_real_socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  struct ifreq ifr;
  memset(&ifr, 0, sizeof(ifr));
  snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", ifname);
  int rc = -1;
  if (os_real_ioctl(fd, SIOCGIFHWADDR, &ifr) == 0) {
    // Copied before the next ioctl, whose answer overwrites the same union inside ifr. When the
    // interface has no IPv4 address the result is -1, with mac already filled and sin untouched.
    memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
    if (os_real_ioctl(fd, SIOCGIFADDR, &ifr) == 0) {
      struct sockaddr_in out;
      memset(&out, 0, sizeof(out));
      out.sin_family = AF_INET;
      out.sin_addr = reinterpret_cast<struct sockaddr_in *>(&ifr.ifr_addr)->sin_addr;
      memcpy(sin, &out, sizeof(out));
      rc = 0;
    }
  }
  os_real_close(fd);
  return rc;
}

int os_get_mtu(const char *ifname) {
  // The next definitions after this library: the interposers are bypassed.
  using socket_fn = int (*)(int, int, int);
  using ioctl_fn = int (*)(int, unsigned long, ...);
  using close_fn = int (*)(int);
  auto real_socket = reinterpret_cast<socket_fn>(dlsym(RTLD_NEXT, "socket"));
  auto real_ioctl = reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, "ioctl"));
  auto real_close = reinterpret_cast<close_fn>(dlsym(RTLD_NEXT, "close"));
  // Every failure, from a missing symbol to an unknown interface, yields 1500, the usual Ethernet
  // MTU, so callers cannot tell it from a real answer.
  if (!real_socket || !real_ioctl || !real_close) return 1500;
  int fd = real_socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return 1500;
  struct ifreq ifr;
  memset(&ifr, 0, sizeof(ifr));
  snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", ifname);
  int mtu = real_ioctl(fd, SIOCGIFMTU, &ifr) == 0 ? ifr.ifr_mtu : 1500;
  real_close(fd);
  return mtu;
}

// ---- memory, control messages and the rest -------------------------------------------------------------

void *os_malloc(size_t size) { return ::malloc(size); }
void *os_calloc(size_t n, size_t size) { return ::calloc(n, size); }
void os_free(void *p) { ::free(p); }
void *os_realloc(void *p, size_t size) { return ::realloc(p, size); }

size_t os_cmsg_space(size_t size) { return CMSG_SPACE(size); }

size_t os_fill_cmsghdr(void *dest, const void *data, size_t size, int type, int level) {
  auto *cm = static_cast<struct cmsghdr *>(dest);
  // The header records the length without trailing padding, while the return value includes it so
  // that the caller can step to the next message: for 4 bytes of data on a 64-bit host, 20 against
  // 24. dest must have room for the padded size.
  cm->cmsg_len = CMSG_LEN(size);
  cm->cmsg_level = level;
  cm->cmsg_type = type;
  // Here data is just an IPv4 address, placed in the structure's ipi_addr with interface index 0;
  // size must still be that of the whole in_pktinfo, as it sets the lengths.
  if (type == IP_PKTINFO) {
    auto *pi = reinterpret_cast<struct in_pktinfo *>(CMSG_DATA(cm));
    pi->ipi_ifindex = 0;
    memcpy(&pi->ipi_addr, data, sizeof(pi->ipi_addr));
  } else if (data) {
    memcpy(CMSG_DATA(cm), data, size);
  }
  return CMSG_SPACE(size);
}

void os_vsyslog(int level, const char *fmt, va_list ap) { vsyslog(level, fmt, ap); }

size_t os_random(void *buf, size_t len) {
  auto *p = static_cast<unsigned char *>(buf);
  size_t got = 0;
  while (got < len) {
    // getrandom may deliver fewer bytes than asked for, so each round continues behind those
    // already received; an interruption by a signal is simply retried.
    ssize_t n = getrandom(p + got, len - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(n);
  }
  return len;
}

void os_set_errno(int e) { errno = e; }
int os_get_errno() { return errno; }
int os_get_herrno() { return h_errno; }
void os_exit(int code) { exit(code); }
int os_close(int fd) { return close(fd); }
void os_init() {}

}  // namespace bsd
