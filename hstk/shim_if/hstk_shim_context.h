/*
 * hstk_shim_context.h - per-thread busy-wait record and signal marks.
 *
 * A thread waiting for an accelerated socket spins in the library or the
 * stack instead of sleeping in the kernel, so a caught signal would not end
 * its wait. The interposition library's signal proxies mark the thread that
 * took the signal while it was busy waiting; every busy wait follows this
 * protocol:
 *
 *     hstk_shim_context_t *ctx = nullptr;
 *     hstk_shim_enter(&ctx);
 *     for (;;) {
 *         if (hstk_shim_marked(ctx)) { err = EINTR; break; }
 *         ... poll ...
 *     }
 *     int e = hstk_shim_exit(ctx);     // on every way out; EINTR when marked
 *
 * Waits nest: a wait of the interposition library (epoll_wait, poll, a
 * receive) polls its sockets through the stack's own busy waits. `inpoll`
 * counts the waits the thread is in, so that the thread stays marked-ready
 * between the inner waits; only the outermost exit consumes the marks, and an
 * inner one reports them without consuming, so the outer wait still ends.
 *
 * The record belongs to its thread: only the thread itself and its own signal
 * handlers touch it. `sys_signalled` counts the marks of all threads, so the
 * per-iteration test costs one shared load while no signal is pending.
 *
 * In blocking mode a wait sleeps in the kernel, where Linux restarts a
 * socket call after a handler set with SA_RESTART (unless the socket has a
 * time-out for it). Such marks are counted apart, and a wait the kernel
 * would restart (a receive, send, accept or connect without a time-out)
 * resumes instead of ending when every mark of its thread is one
 * (hstk_shim_resume). A busy wait, and poll, select and epoll_wait, end.
 */
#ifndef HSTK_SHIM_IF_HSTK_SHIM_CONTEXT_H
#define HSTK_SHIM_IF_HSTK_SHIM_CONTEXT_H

#include <pthread.h>
#include <signal.h>
#include <stdint.h>

#include <atomic>

namespace hstk {

struct hstk_shim_context {
    int inpoll;          /* waits the thread is in (enter minus exit) */
    unsigned signalled;  /* marks taken while busy waiting, not yet consumed */
};
using hstk_shim_context_t = hstk_shim_context;
static_assert(sizeof(hstk_shim_context) == 8);

/* Marks set and not yet consumed, summed over all threads. */
extern std::atomic<unsigned> sys_signalled;

/* Key of the calling thread's record. Valid once hstk_shim_key_init has run. */
extern pthread_key_t shim_ptkey;

/* Creates `shim_ptkey` once per process; its destructor frees a thread's
 * record when the thread ends. 0, or the pthread_key_create error. */
int hstk_shim_key_init();

/* The key's destructor. */
void shim_ctxt_distructor(void *ctx);

/* The calling thread's record; with do_allocate non-zero a missing one is
 * allocated zeroed (none when memory is exhausted). Without do_allocate it
 * only looks, which is safe in a signal handler. */
hstk_shim_context_t *get_shim_ctxt(int do_allocate);

/* The calling thread's record once it exists (every busy wait and every
 * proxied signal asks, so it is found without a key lookup). Initial-exec:
 * the libraries that carry this code are loaded with the program, and
 * reading it is async-signal-safe. The key still owns the record. */
extern __thread hstk_shim_context_t *hstk_shim_tl_ctx __attribute__((tls_model("initial-exec")));

/* Of the calling thread's marks, those a restarting handler left (blocking
 * mode): written by the thread and its own handlers only. */
extern __thread unsigned hstk_shim_tl_restartable __attribute__((tls_model("initial-exec")));

/* The out-of-line halves of enter (first busy wait of the thread) and exit
 * (a mark is pending somewhere in the process). */
void hstk_shim_enter_slow(hstk_shim_context_t **ctx);
int hstk_shim_exit_consume(hstk_shim_context_t *ctx);

/* Start of a busy wait: *ctx becomes the thread's record when it is none;
 * `inpoll` goes up by one. *ctx stays none only when no record could be
 * allocated, and the wait then cannot be interrupted. */
inline void hstk_shim_enter(hstk_shim_context_t **ctx)
{
    if (*ctx == nullptr) {
        *ctx = hstk_shim_tl_ctx;
        if (*ctx == nullptr) {
            hstk_shim_enter_slow(ctx);
            return;
        }
    }
    volatile int &depth = *static_cast<volatile int *>(&(*ctx)->inpoll);
    depth = depth + 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

/* End of a busy wait (ctx none: the thread's record): `inpoll` goes down by
 * one. EINTR when the thread was marked, else 0; the outermost wait's exit
 * consumes every mark, an inner one leaves them to it. */
inline int hstk_shim_exit(hstk_shim_context_t *ctx)
{
    if (ctx == nullptr)
        ctx = hstk_shim_tl_ctx;
    if (ctx == nullptr)
        return 0;
    volatile int &depth = *static_cast<volatile int *>(&ctx->inpoll);
    int left = depth - 1;
    depth = left > 0 ? left : 0;
    /* From here on (outermost) no handler of this thread adds a mark. */
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (sys_signalled.load(std::memory_order_relaxed) == 0)
        return 0;
    if (left > 0)
        return *static_cast<const volatile unsigned *>(&ctx->signalled) > 0 ? EINTR : 0;
    return hstk_shim_exit_consume(ctx);
}

/* Per-iteration test: true when the thread of ctx was marked. Reads the
 * process-wide count first and the record only when that is not 0. */
inline bool hstk_shim_marked(const hstk_shim_context_t *ctx)
{
    if (sys_signalled.load(std::memory_order_relaxed) == 0 || ctx == nullptr)
        return false;
    std::atomic_signal_fence(std::memory_order_acquire);
    return *static_cast<const volatile unsigned *>(&ctx->signalled) > 0;
}

/* Called by a signal proxy after the application's handler: marks the
 * calling thread when it is inside a busy wait; `restartable` when the
 * handler was set with SA_RESTART and the wait may sleep in the kernel
 * (blocking mode). Async-signal-safe. */
void signal_busy_thread(bool restartable = false);

/* In a wait that the kernel would restart, found marked: true when every
 * mark of the thread is restartable; they are consumed and the wait goes
 * on. False (nothing consumed) otherwise: the wait ends with EINTR. */
bool hstk_shim_resume(hstk_shim_context_t *ctx);

/* The word the calling thread sleeps on inside a busy wait (a socket wait
 * of blocking mode, os_word_sleep), else none: signal_busy_thread moves it
 * and wakes the sleep, so that a mark taken between the wait's last look
 * and the sleep ends the sleep at once. */
extern __thread volatile uint32_t *hstk_shim_sleep_word __attribute__((tls_model("initial-exec")));

/*
 * A kernel sleep inside a busy wait (blocking mode). A signal handled
 * between the wait's last look at its mark and the start of the sleep would
 * not end the sleep; begin() holds the catchable signals off over that gap
 * and hands the thread's own mask to the sleeping call (ppoll,
 * epoll_pwait), which puts it in place for the sleep alone: a signal taken
 * in the gap is delivered as the sleep starts and ends it with EINTR.
 */
class hstk_shim_sleep {
public:
    hstk_shim_sleep() = default;
    ~hstk_shim_sleep() { end(); }
    hstk_shim_sleep(const hstk_shim_sleep &) = delete;
    hstk_shim_sleep &operator=(const hstk_shim_sleep &) = delete;
    /* EINTR when the thread is marked already (nothing held off), else 0. */
    int begin(const hstk_shim_context_t *ctx);
    /* The mask to sleep with; none when begin() could not hold signals off
     * (the sleep then keeps the thread's mask). */
    const sigset_t *mask() const { return held_ ? &old_ : nullptr; }
    void end();

private:
    bool held_ = false;
    sigset_t old_;
};

}  // namespace hstk

#endif
