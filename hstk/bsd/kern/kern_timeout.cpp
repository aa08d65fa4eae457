// Callout wheel and the progress thread that drives it.
//
// One global wheel of callwheelsize buckets guarded by callout_mtx. The
// progress thread advances ticks 100 times a second, runs due callouts
// (without callout_mtx) and spends the rest of each step in the interface
// driver's receive progress or, with no driver, asleep. The clock follows
// the host's monotonic clock, not the count of steps: a step that ran
// late (a loaded machine, a long handler) is followed by every tick that
// came due meanwhile, each with its callouts, so that timers keep their
// length whatever the load.
//
// The callout being run is cc_curr. A callout with a lock is taken off the
// wheel first and its lock taken afterwards; a stop or re-arm made under
// that lock in between sets cc_cancel and the run is skipped. Once the
// wheel holds the lock it sets cc_cancel itself: from then on the run can
// only be waited for (callout_drain), not cancelled.
//
// Callers: TCP timers and every other kernel timer; the start-up hook
// start_softclock. Below: os_create_thread, os_set_affinity, os_usleep,
// os_monotonic_us.

#include "bsd/sys/callout.h"
#include "bsd/sys/kernel.h"
#include "bsd/sys/systm.h"
#include "ldshim/ip_trace.h"
#include "os_host/os_stdio.h"

namespace bsd {

// ---- the clock -----------------------------------------------------------------------

volatile int ticks = 1;
int hz = 100;
int tick = 1000000 / 100;
volatile int64_t time_second = 1;
volatile int64_t time_uptime = 1;

// ---- progress-thread controls ------------------------------------------------------------

volatile int hstk_mask_softclock_sync_flag = 0;
uint64_t hstk_thread_softclock_affinity_mask = 0x1;
int hstk_thread_progress_not_aware = 1;
volatile int hstk_ref_count = 0;
int hstk_verbose = 0;
static hstk_progress_fn progress_time = nullptr;

void hstk_set_progress_time(hstk_progress_fn fn) { progress_time = fn; }

// ---- the wheel -----------------------------------------------------------------------------

struct callout_tailq {
  callout *tqh_first;
  callout **tqh_last;
};

int ncallout = 12304;
int callwheelsize;
int callwheelbits;
int callwheelmask;
int cc_ticks;
int cc_softticks;
mtx callout_mtx;
mtx_args callout_mtx_args = {&callout_mtx, "callout", MTX_SPIN};

static uint64_t ticks_run;         // ticks the clock advanced since it started
static callout *callout_table;     // the legacy callouts of timeout()
static callout_tailq *callwheel;   // bucket heads
static callout *callfree;          // legacy free list
static callout *nextsoftcheck;     // next entry the running scan looks at
static callout *cc_curr;           // the callout whose handler is being run
static int cc_cancel;              // its run is cancelled / can no longer be
static int cc_waiting;             // a drain waits for cc_curr to finish
void (*callout_window_hook)(callout *c) = nullptr;

static inline void bucket_append(callout_tailq *b, callout *c) {
  c->c_links.sle_next = nullptr;
  c->c_links.sle_prev = b->tqh_last;
  *b->tqh_last = c;
  b->tqh_last = &c->c_links.sle_next;
}

static inline void bucket_remove(callout_tailq *b, callout *c) {
  if (c->c_links.sle_next)
    c->c_links.sle_next->c_links.sle_prev = c->c_links.sle_prev;
  else
    b->tqh_last = c->c_links.sle_prev;
  *c->c_links.sle_prev = c->c_links.sle_next;
}

static inline void free_push(callout *c) {
  c->c_links.sle_next = callfree;
  c->c_links.sle_prev = nullptr;
  callfree = c;
}

char *kern_timeout_callwheel_alloc(char *mem) {
  for (callwheelsize = 1, callwheelbits = 0; callwheelsize < ncallout; callwheelsize <<= 1) callwheelbits++;
  callwheelmask = callwheelsize - 1;
  size_t table = sizeof(callout) * static_cast<size_t>(ncallout);
  size_t wheel = sizeof(callout_tailq) * static_cast<size_t>(callwheelsize);
  if (!mem) return reinterpret_cast<char *>(table + wheel);
  callout_table = reinterpret_cast<callout *>(mem);
  callwheel = reinterpret_cast<callout_tailq *>(mem + table);
  return mem + table + wheel;
}

void kern_timeout_callwheel_init() {
  callfree = nullptr;
  for (int i = 0; i < callwheelsize; i++) {
    callwheel[i].tqh_first = nullptr;
    callwheel[i].tqh_last = &callwheel[i].tqh_first;
  }
  for (int i = 0; i < ncallout; i++) {
    callout *c = &callout_table[i];
    callout_init(c, 0);
    c->c_flags = CALLOUT_LOCAL_ALLOC;
    free_push(c);
  }
  cc_ticks = 0;
  cc_softticks = 0;
  ticks_run = 0;
  nextsoftcheck = nullptr;
  cc_curr = nullptr;
  cc_cancel = 0;
  cc_waiting = 0;
}

void callout_init(callout *c, int) { *c = callout{}; }

void callout_init_mtx(callout *c, mtx *m, int flags) {
  callout_init(c, 0);
  c->c_lock = &m->lock_object;
  c->c_flags = flags & CALLOUT_RETURNUNLOCKED;
}

void callout_init_rw(callout *c, rwlock *rw, int flags) {
  callout_init(c, 0);
  c->c_lock = &rw->lock_object;
  c->c_flags = flags & (CALLOUT_RETURNUNLOCKED | CALLOUT_SHAREDLOCK);
}

// callout_mtx held. A stop or re-arm of the callout the wheel has taken
// but not yet started (it waits for the lock the caller holds) cancels
// that run.
static inline void cancel_current(callout *c) {
  if (c == cc_curr && c->c_lock && !cc_cancel) cc_cancel = 1;
}

void callout_handle_init(callout_handle *h) { h->callout = nullptr; }

// callout_mtx held.
static void reset_locked(callout *c, int to_ticks, void (*fn)(void *), void *arg) {
  cancel_current(c);
  if (c->c_flags & CALLOUT_PENDING) {
    if (nextsoftcheck == c) nextsoftcheck = c->c_links.sle_next;
    bucket_remove(&callwheel[c->c_time & callwheelmask], c);
  }
  c->c_func = fn;
  c->c_arg = arg;
  c->c_flags = (c->c_flags & ~(CALLOUT_PENDING | CALLOUT_ACTIVE)) | CALLOUT_PENDING;
  c->c_time = ticks + (to_ticks > 0 ? to_ticks : 1);
  bucket_append(&callwheel[c->c_time & callwheelmask], c);
}

// callout_mtx held. A callout that has fired is no longer active either,
// so a handler that has not yet looked at it returns without acting.
static void stop_locked(callout *c) {
  cancel_current(c);
  if (!(c->c_flags & CALLOUT_PENDING)) {
    c->c_flags &= ~CALLOUT_ACTIVE;
    return;
  }
  c->c_flags &= ~(CALLOUT_PENDING | CALLOUT_ACTIVE);
  if (nextsoftcheck == c) nextsoftcheck = c->c_links.sle_next;
  bucket_remove(&callwheel[c->c_time & callwheelmask], c);
  c->c_func = nullptr;
  if (c->c_flags & CALLOUT_LOCAL_ALLOC) free_push(c);
}

int callout_reset(callout *c, int to_ticks, void (*fn)(void *), void *arg) {
  mtx_lock_spin(&callout_mtx);
  reset_locked(c, to_ticks, fn, arg);
  mtx_unlock_spin(&callout_mtx);
  return 1;
}

int callout_stop(callout *c) {
  mtx_lock_spin(&callout_mtx);
  stop_locked(c);
  mtx_unlock_spin(&callout_mtx);
  return 1;
}

int callout_unarm(callout *c) {
  mtx_lock_spin(&callout_mtx);
  int was = (c->c_flags & CALLOUT_PENDING) ? 1 : 0;
  stop_locked(c);
  mtx_unlock_spin(&callout_mtx);
  return was;
}

int callout_drain(callout *c) {
  mtx_lock_spin(&callout_mtx);
  // Not through stop_locked: the caller does not hold the callout's lock,
  // so a run waiting for it must be let through and waited for.
  if (c->c_flags & CALLOUT_PENDING) {
    if (nextsoftcheck == c) nextsoftcheck = c->c_links.sle_next;
    bucket_remove(&callwheel[c->c_time & callwheelmask], c);
    c->c_func = nullptr;
    if (c->c_flags & CALLOUT_LOCAL_ALLOC) free_push(c);
  }
  c->c_flags &= ~(CALLOUT_PENDING | CALLOUT_ACTIVE);
  while (cc_curr == c) {
    cc_waiting = 1;
    _sleep(&cc_waiting, &callout_mtx.lock_object, 0, "codrain", 0, nullptr);
  }
  mtx_unlock_spin(&callout_mtx);
  return 1;
}

callout_handle timeout(void (*fn)(void *), void *arg, int to_ticks) {
  mtx_lock_spin(&callout_mtx);
  callout *c = callfree;
  if (!c) {
    mtx_unlock_spin(&callout_mtx);
    panic("timeout table full");
  }
  callfree = c->c_links.sle_next;
  reset_locked(c, to_ticks, fn, arg);
  mtx_unlock_spin(&callout_mtx);
  return callout_handle{c};
}

void untimeout(void (*fn)(void *), void *arg, callout_handle handle) {
  if (!handle.callout) return;
  mtx_lock_spin(&callout_mtx);
  if (handle.callout->c_func == fn && handle.callout->c_arg == arg) stop_locked(handle.callout);
  mtx_unlock_spin(&callout_mtx);
}

void callout_tick() {
  cc_ticks++;
  // Empty buckets are passed without the lock: only softclock, on this
  // same thread, takes entries out, and arming only appends.
  while (cc_softticks - cc_ticks <= 0) {
    callout_tailq *b = &callwheel[cc_softticks & callwheelmask];
    if (__atomic_load_n(&b->tqh_first, __ATOMIC_ACQUIRE) != nullptr) {
      softclock();
      return;
    }
    cc_softticks++;
  }
}

// Runs one handler, under the callout's lock when it has one. The
// callout itself may be gone once the handler returns: only the values
// taken before are used.
static void run_handler(void (*fn)(void *), void *arg, lock_object *lk, int flags) {
  if (!lk) {
    fn(arg);
    return;
  }
  lock_class *cls = LOCK_CLASS(lk);
  cls->lc_lock(lk, (flags & CALLOUT_SHAREDLOCK) ? 0 : 1);
  // cc_cancel is set only under callout_mtx by a thread that holds lk, so
  // now that the wheel holds lk it can be read and set without callout_mtx.
  if (cc_cancel) {
    cls->lc_unlock(lk);
    return;
  }
  cc_cancel = 1;
  fn(arg);
  if (!(flags & CALLOUT_RETURNUNLOCKED)) cls->lc_unlock(lk);
}

void softclock(void *) {
  mtx_lock_spin(&callout_mtx);
  while (cc_softticks != cc_ticks + 1) {
    int now = cc_softticks++;
    callout_tailq *b = &callwheel[now & callwheelmask];
    callout *c = b->tqh_first;
    while (c) {
      if (c->c_time != now) {
        c = c->c_links.sle_next;
        continue;
      }
      nextsoftcheck = c->c_links.sle_next;
      bucket_remove(b, c);
      void (*fn)(void *) = c->c_func;
      void *arg = c->c_arg;
      lock_object *lk = c->c_lock;
      int flags = c->c_flags;
      c->c_func = nullptr;
      if (c->c_flags & CALLOUT_LOCAL_ALLOC) {
        c->c_flags = CALLOUT_LOCAL_ALLOC;
        free_push(c);
      } else {
        c->c_flags = (c->c_flags & ~(CALLOUT_PENDING | CALLOUT_ACTIVE)) | CALLOUT_ACTIVE;
      }
      cc_curr = c;
      cc_cancel = 0;
      mtx_unlock_spin(&callout_mtx);
      if (callout_window_hook) callout_window_hook(c);
      run_handler(fn, arg, lk, flags);
      mtx_lock_spin(&callout_mtx);
      cc_curr = nullptr;
      if (cc_waiting) {
        // The drainer sleeps on callout_mtx: it noted the queue's count
        // while holding it, so waking after the release loses nothing.
        cc_waiting = 0;
        mtx_unlock_spin(&callout_mtx);
        wakeup(&cc_waiting);
        mtx_lock_spin(&callout_mtx);
      }
      c = nextsoftcheck;
    }
  }
  nextsoftcheck = nullptr;
  mtx_unlock_spin(&callout_mtx);
}

// ---- the progress thread ------------------------------------------------------------------------

static void verbose_line(const char *text) {
  if (hstk_verbose) {
    printf("[HSTK|%s] %s\n", "progression engine", text);
    os_flush_stdout();
  }
}

void (*softclock_step_hook)() = nullptr;
static uint64_t clock_origin_us;  // the monotonic reading the clock started at

unsigned softclock_catch_up(uint64_t elapsed_us) {
  const uint64_t len = static_cast<uint64_t>(tick);
  for (uint64_t due = elapsed_us / len; ticks_run < due;) {
    ticks = ticks + 1;
    callout_tick();
    if (++ticks_run % static_cast<uint64_t>(hz) == 0) {
      time_second = time_second + 1;
      time_uptime = time_uptime + 1;
    }
  }
  uint64_t next = (ticks_run + 1) * len;
  return next > elapsed_us ? static_cast<unsigned>(next - elapsed_us) : 0;
}

static volatile int progress_thread_running;

static bool steps_poll_devices() {
  return hstk_thread_progress_not_aware == 1 || __atomic_load_n(&hstk_ref_count, __ATOMIC_RELAXED) == 0;
}

bool hstk_progress_thread_receives() {
  return __atomic_load_n(&progress_thread_running, __ATOMIC_ACQUIRE) && progress_time && steps_poll_devices();
}

void softclock_step() {
  uint64_t start = os_monotonic_us();
  unsigned left = softclock_catch_up(start - clock_origin_us);
  // Less what the callouts took.
  uint64_t spent = os_monotonic_us() - start;
  left = spent < left ? left - static_cast<unsigned>(spent) : 0;
  bool poll_devices = steps_poll_devices();
  if (poll_devices && progress_time)
    progress_time(left);
  else
    os_usleep(left);
  if (void (*hook)() = __atomic_load_n(&softclock_step_hook, __ATOMIC_ACQUIRE)) hook();
}

namespace {
// The softclock thread's settings, read by start_softclock.
os_affinity_env softclock_affinity_env;
bool no_progress_thread;
}  // namespace

void *softclock_thread(void *) {
  LogDebug_hstk_threadid = os_thread_id();  // its trace lines show thread id 0
  // Released once the configuration file has set the affinity mask.
  while (__atomic_load_n(&hstk_mask_softclock_sync_flag, __ATOMIC_ACQUIRE) == 0) {}
  os_set_affinity(&softclock_affinity_env, &hstk_thread_softclock_affinity_mask);
  if (no_progress_thread) {
    verbose_line("progress thread not spawned");
    return nullptr;
  }
  verbose_line("progress thread spawned");
  verbose_line(hstk_thread_progress_not_aware ? "using progress and timeout functions"
                                              : "using only timeout functions");
  clock_origin_us = os_monotonic_us();
  __atomic_store_n(&progress_thread_running, 1, __ATOMIC_RELEASE);
  for (;;) softclock_step();
  return nullptr;
}

void start_softclock(const void *) {
  // Read here, before the thread exists: the application may be changing
  // its environment while the thread runs (see os_affinity_read).
  os_affinity_read(&softclock_affinity_env, "QEL_SOFTCLOCK_CPU_AFFINITY");
  no_progress_thread = getenv("QEL_NO_PROGRESS_THREAD") != nullptr;
  os_create_thread(softclock_thread, nullptr);
}

}  // namespace bsd
