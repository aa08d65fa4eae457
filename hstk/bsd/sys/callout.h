// Callouts on one global timing wheel, run by the progress thread.
//
// A callout initialised with a lock (callout_init_mtx, callout_init_rw)
// runs its handler with that lock held, and callout_stop or callout_reset
// called under that lock while the wheel already took the callout but
// still waits for the lock cancels that run: such handlers never race the
// object they serve. callout_drain waits until a running handler has
// returned; it must not be called with the handler's lock held. Handlers
// of callouts without a lock check callout_active() first: callout_stop
// clears it even after the wheel took the callout.
//
// callout_stop returns 1 in every case: callers must not count references
// by its result.
#pragma once

#include "bsd/sys/mutex.h"
#include "bsd/sys/rwlock.h"

namespace bsd {

struct callout {
  struct {
    callout *sle_next;    // next in bucket or free list
    callout **sle_prev;   // address of the previous element's next pointer
  } c_links;
  int c_time;             // wheel counter value at which it is due
  void *c_arg;
  void (*c_func)(void *);
  int c_flags;
  lock_object *c_lock;    // taken around the handler (callout_init_mtx/_rw), or null
};

constexpr int CALLOUT_LOCAL_ALLOC = 0x0001;  // legacy free list (timeout)
constexpr int CALLOUT_PENDING = 0x0002;      // armed, not yet run
constexpr int CALLOUT_ACTIVE = 0x0004;       // has run, not re-armed since
constexpr int CALLOUT_MPSAFE = 0x0008;
constexpr int CALLOUT_RETURNUNLOCKED = 0x0010;  // the handler releases c_lock itself
constexpr int CALLOUT_SHAREDLOCK = 0x0020;      // c_lock is taken shared (rw only)

struct callout_handle {
  struct callout *callout;
};

inline int callout_pending(const callout *c) { return (c->c_flags & CALLOUT_PENDING) != 0; }
// Active while armed or run and not yet consumed.
inline int callout_active(const callout *c) { return (c->c_flags & (CALLOUT_PENDING | CALLOUT_ACTIVE)) != 0; }
inline void callout_deactivate(callout *c) { c->c_flags &= ~CALLOUT_ACTIVE; }

void callout_init(callout *c, int mpsafe);
void callout_init_mtx(callout *c, mtx *m, int flags);
void callout_init_rw(callout *c, rwlock *rw, int flags);
int callout_reset(callout *c, int to_ticks, void (*fn)(void *), void *arg);
int callout_stop(callout *c);
// Disarms c like callout_stop; 1 when it was armed (the run it had is now
// off), 0 otherwise. For callers that keep a reference per armed callout.
int callout_unarm(callout *c);
// Stops c and waits until a run of its handler in progress has returned.
int callout_drain(callout *c);
#define callout_reset_on(c, to, fn, arg, cpu) ::bsd::callout_reset((c), (to), (fn), (arg))

callout_handle timeout(void (*fn)(void *), void *arg, int to_ticks);
void untimeout(void (*fn)(void *), void *arg, callout_handle handle);
void callout_handle_init(callout_handle *h);

// ---- the wheel (kern_timeout.cpp) -------------------------------------------------
extern int ncallout;          // 12304
extern int callwheelsize;     // smallest power of two not below ncallout
extern int callwheelbits;
extern int callwheelmask;
extern int cc_ticks;          // wheel counter
extern int cc_softticks;      // next counter value whose bucket is run
extern mtx callout_mtx;
extern mtx_args callout_mtx_args;

// Called with null to learn the size, then with the block; returns the
// address just past the wheel (or the size when mem is null).
char *kern_timeout_callwheel_alloc(char *mem);
void kern_timeout_callwheel_init();
void callout_tick();
void softclock(void *unused = nullptr);

// ---- the progress thread --------------------------------------------------------------
void start_softclock(const void *unused);
void *softclock_thread(void *unused);
// Brings the clock to elapsed_us microseconds of monotonic time after it
// started: a tick, with callout_tick, for each tick length passed (a late
// step catches up every one), and time_second and time_uptime every hz
// ticks. Returns the microseconds until the next tick is due.
unsigned softclock_catch_up(uint64_t elapsed_us);
// One step of the progress thread: the clock brought up to the monotonic
// time, then the rest of the tick spent in device progress or asleep.
void softclock_step();

extern volatile int hstk_mask_softclock_sync_flag;       // set once the config file is applied
extern uint64_t hstk_thread_softclock_affinity_mask;     // default 0x1
extern int hstk_thread_progress_not_aware;               // default 1
extern volatile int hstk_ref_count;
extern int hstk_verbose;

// Test seam: called on the wheel's thread after it took a callout and
// released callout_mtx, just before the callout's lock is taken and its
// handler runs.
extern void (*callout_window_hook)(callout *c);

// Test seam: called at the end of every progress step (a test makes each
// step slow with it).
extern void (*softclock_step_hook)();

// True while the progress thread runs and receives from the devices in its
// steps (a blocking wait may then leave the receiving to it).
bool hstk_progress_thread_receives();

// Per-step device work of the interface driver. Until a driver registers
// itself a step has no devices to poll and sleeps out its time. The
// function receives for up to us microseconds and paces the step.
typedef void (*hstk_progress_fn)(unsigned us);
void hstk_set_progress_time(hstk_progress_fn fn);

}  // namespace bsd
