/*
 * hstk_shim_context.cpp - per-thread busy-wait records.
 *
 * `signal_busy_thread` runs inside signal handlers: it may only look the
 * record up (pthread_getspecific), bump its counters and wake the thread's
 * own sleep. The fields of a record are written by its own thread and that
 * thread's handlers, so the
 * thread's own accesses only need to be ordered against its handlers
 * (signal fences), never against other threads.
 */
#include "shim_if/hstk_shim_context.h"

#include <errno.h>
#include <linux/futex.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "shim_if/hstk_socket_functions.h"

namespace hstk {

std::atomic<unsigned> sys_signalled{0};
pthread_key_t shim_ptkey;

__thread hstk_shim_context_t *hstk_shim_tl_ctx;
__thread unsigned hstk_shim_tl_restartable;
__thread volatile uint32_t *hstk_shim_sleep_word;

namespace {

pthread_once_t key_once = PTHREAD_ONCE_INIT;
int key_error = 0;
std::atomic<bool> key_ready{false};

void create_key()
{
    key_error = pthread_key_create(&shim_ptkey, shim_ctxt_distructor);
    if (key_error == 0)
        key_ready.store(true, std::memory_order_release);
}

volatile int &inpoll_of(hstk_shim_context_t *ctx) { return *static_cast<volatile int *>(&ctx->inpoll); }
volatile unsigned &signalled_of(hstk_shim_context_t *ctx)
{
    return *static_cast<volatile unsigned *>(&ctx->signalled);
}

}  // namespace

int hstk_shim_key_init()
{
    pthread_once(&key_once, create_key);
    return key_error;
}

void shim_ctxt_distructor(void *ctx)
{
    if (hstk_shim_tl_ctx == ctx)
        hstk_shim_tl_ctx = nullptr;
    free(ctx);
}

hstk_shim_context_t *get_shim_ctxt(int do_allocate)
{
    if (hstk_shim_tl_ctx != nullptr)
        return hstk_shim_tl_ctx;
    if (!key_ready.load(std::memory_order_acquire)) {
        if (!do_allocate || hstk_shim_key_init() != 0)
            return nullptr;
    }
    auto *ctx = static_cast<hstk_shim_context_t *>(pthread_getspecific(shim_ptkey));
    if (ctx != nullptr || !do_allocate)
        return ctx;
    ctx = static_cast<hstk_shim_context_t *>(calloc(1, sizeof(*ctx)));
    if (ctx == nullptr)
        return nullptr;
    if (pthread_setspecific(shim_ptkey, ctx) != 0) {
        free(ctx);
        return nullptr;
    }
    hstk_shim_tl_ctx = ctx;
    return ctx;
}

void hstk_shim_enter_slow(hstk_shim_context_t **ctx)
{
    *ctx = get_shim_ctxt(1);
    if (*ctx == nullptr)
        return;
    inpoll_of(*ctx) = inpoll_of(*ctx) + 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

int hstk_shim_exit_consume(hstk_shim_context_t *ctx)
{
    if (signalled_of(ctx) == 0)
        return 0;
    while (signalled_of(ctx) != 0) {
        sys_signalled.fetch_sub(1, std::memory_order_relaxed);
        signalled_of(ctx) = signalled_of(ctx) - 1;
    }
    hstk_shim_tl_restartable = 0;
    return EINTR;
}

bool hstk_shim_resume(hstk_shim_context_t *ctx)
{
    if (ctx == nullptr)
        ctx = hstk_shim_tl_ctx;
    if (ctx == nullptr)
        return false;
    /* Each read and write is one instruction, whole against the thread's
     * own handlers (the only other writers). */
    unsigned marks = __atomic_load_n(&ctx->signalled, __ATOMIC_RELAXED);
    if (marks == 0 || __atomic_load_n(&hstk_shim_tl_restartable, __ATOMIC_RELAXED) < marks)
        return false;
    __atomic_fetch_sub(&hstk_shim_tl_restartable, marks, __ATOMIC_RELAXED);
    __atomic_fetch_sub(&ctx->signalled, marks, __ATOMIC_RELAXED);
    sys_signalled.fetch_sub(marks, std::memory_order_relaxed);
    return true;
}

namespace {

int thread_mask(int how, const sigset_t *set, sigset_t *old)
{
    if (origsocket.pthread_sigmask != nullptr)
        return origsocket.pthread_sigmask(how, set, old);
    return pthread_sigmask(how, set, old);
}

/* What a sleep's gap holds off: every catchable signal but those a fault
 * raises in the thread itself. */
const sigset_t &held_signals()
{
    static const sigset_t set = [] {
        sigset_t s;
        sigfillset(&s);
        for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS})
            sigdelset(&s, sig);
        return s;
    }();
    return set;
}

}  // namespace

int hstk_shim_sleep::begin(const hstk_shim_context_t *ctx)
{
    end();
    held_ = thread_mask(SIG_BLOCK, &held_signals(), &old_) == 0;
    if (hstk_shim_marked(ctx)) {
        end();
        return EINTR;
    }
    return 0;
}

void hstk_shim_sleep::end()
{
    if (!held_)
        return;
    held_ = false;
    int e = errno;
    thread_mask(SIG_SETMASK, &old_, nullptr);
    errno = e;
}

void signal_busy_thread(bool restartable)
{
    hstk_shim_context_t *ctx = get_shim_ctxt(0);
    if (ctx == nullptr || inpoll_of(ctx) == 0)
        return;
    sys_signalled.fetch_add(1, std::memory_order_relaxed);
    signalled_of(ctx) = signalled_of(ctx) + 1;
    if (restartable)
        hstk_shim_tl_restartable = hstk_shim_tl_restartable + 1;
    if (volatile uint32_t *word = hstk_shim_sleep_word) {
        __atomic_add_fetch(word, 1, __ATOMIC_RELEASE);
        syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
}

}  // namespace hstk
