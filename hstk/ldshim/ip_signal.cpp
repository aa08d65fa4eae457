/*
 * ip_signal.cpp - signal proxies: signal, sigaction and pthread_sigmask.
 *
 * Place in the call chain: the application's signal/sigaction -> here ->
 * the real call with a proxy in place of the application's handler; the
 * kernel -> proxy -> the application's handler -> signal_busy_thread, which
 * marks the thread when it took the signal inside a busy wait, so that the
 * wait ends with EINTR (hstk_shim_context.h).
 *
 * A thread waiting for an accelerated socket spins instead of sleeping in
 * the kernel, so a caught signal would not end its wait; the proxy closes
 * that gap. Every caught signal ends a busy wait with EINTR, SA_RESTART or
 * not. In blocking mode, where the waits sleep in the kernel, a handler the
 * kernel's disposition marks SA_RESTART lets the waits that Linux restarts
 * go on (hstk_shim_context.h).
 *
 * The saved handlers are read by the proxies in signal context without a
 * lock. Each is one atomic pointer; a disposition change installs the new
 * handler before the kernel sees the proxy and clears a handler only after
 * the kernel no longer calls the proxy for it, and a proxy never calls a
 * handler it finds cleared. The application is told its own handlers, never
 * the proxies, and a proxy handed back in (a disposition saved through some
 * other door) keeps the handler behind it, so a proxy never calls itself.
 */
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>

#include "ip_epoll.h"
#include "ip_intercept.h"
#include "shim_if/hstk_shim_context.h"

namespace hstk {

namespace {

constexpr int kSignalSlots = 1024;
using action_fn = void (*)(int, siginfo_t *, void *);

struct saved_handlers {
    std::atomic<sighandler_t> sa_handler_p;
    std::atomic<action_fn> sa_sigaction_p;
};
saved_handlers sighandlers[kSignalSlots];
pthread_mutex_t sys_sig_lock = PTHREAD_MUTEX_INITIALIZER;

/* Between the two handler shapes; the kernel calls either with the signal
 * number first. */
template <class To, class From>
To fn_cast(From f)
{
    return reinterpret_cast<To>(reinterpret_cast<void (*)()>(f));
}

bool valid_signal(int signum) { return signum >= 1 && signum <= SIGRTMAX && signum < kSignalSlots; }

/* Whether the disposition in place restarts calls, in blocking mode. The
 * kernel's record is asked: the C library's signal() and siginterrupt()
 * write the flag without passing here. */
bool restarts(int signum)
{
    struct sigaction cur;
    return emul_blocking() && origsocket.sigaction(signum, nullptr, &cur) == 0 && (cur.sa_flags & SA_RESTART) != 0;
}

/* Takes sys_sig_lock with every signal of the thread blocked, so that a
 * handler that changes a disposition itself cannot run into the lock. */
class sig_locked {
public:
    sig_locked()
    {
        sigset_t all;
        sigfillset(&all);
        origsocket.pthread_sigmask(SIG_BLOCK, &all, &old_);
        pthread_mutex_lock(&sys_sig_lock);
    }
    ~sig_locked()
    {
        pthread_mutex_unlock(&sys_sig_lock);
        origsocket.pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    sig_locked(const sig_locked &) = delete;
    sig_locked &operator=(const sig_locked &) = delete;

private:
    sigset_t old_;
};

}  // namespace

void sa_handler_proxy(int signum)
{
    int e = errno;
    HSTK_LOG(_HSTK_FUNC_IN, "(sig=%d, handler=%p)", signum,
             reinterpret_cast<void *>(sighandlers[signum].sa_handler_p.load(std::memory_order_relaxed)));
    errno = e;
    sighandler_t h = sighandlers[signum].sa_handler_p.load(std::memory_order_acquire);
    if (h != nullptr) {
        h(signum);
    } else if (action_fn a = sighandlers[signum].sa_sigaction_p.load(std::memory_order_acquire)) {
        /* Handed back in without SA_SIGINFO: the saved three-argument
         * handler still gets the signal number. */
        siginfo_t info;
        memset(&info, 0, sizeof(info));
        info.si_signo = signum;
        a(signum, &info, nullptr);
    }
    signal_busy_thread(restarts(signum));
    e = errno;
    HSTK_LOG(_HSTK_FUNC_OUT, "(sig=%d, signalled=%d)", signum, static_cast<int>(sys_signalled.load()));
    errno = e;
}

void sa_sigaction_proxy(int signum, siginfo_t *info, void *context)
{
    int e = errno;
    HSTK_LOG(_HSTK_FUNC_IN, "(sig=%d, handler=%p)", signum,
             reinterpret_cast<void *>(sighandlers[signum].sa_sigaction_p.load(std::memory_order_relaxed)));
    errno = e;
    action_fn a = sighandlers[signum].sa_sigaction_p.load(std::memory_order_acquire);
    if (a != nullptr)
        a(signum, info, context);
    else if (sighandler_t h = sighandlers[signum].sa_handler_p.load(std::memory_order_acquire))
        h(signum);
    signal_busy_thread(restarts(signum));
    e = errno;
    HSTK_LOG(_HSTK_FUNC_OUT, "(sig=%d, signalled=%d)", signum, static_cast<int>(sys_signalled.load()));
    errno = e;
}

namespace {

bool is_proxy(sighandler_t h)
{
    return h == sa_handler_proxy || h == fn_cast<sighandler_t>(sa_sigaction_proxy);
}

/* What the application set, in place of a proxy the kernel reports. */
void report_saved(struct sigaction *old, sighandler_t h, action_fn a)
{
    if (old == nullptr || !is_proxy(old->sa_handler))
        return;
    if (old->sa_flags & SA_SIGINFO)
        old->sa_sigaction = a != nullptr ? a : fn_cast<action_fn>(h);
    else
        old->sa_handler = h != nullptr ? h : fn_cast<sighandler_t>(a);
}

}  // namespace

}  // namespace hstk

using namespace hstk;

IP_EXPORT sighandler_t signal(int signum, sighandler_t handler) noexcept
{
    ip_tramp_need(IP_TRAMP_LEVEL_TRAMPOLINE);
    HSTK_LOG(_HSTK_FUNC_IN, "(sig=%d, handler=%p)", signum, reinterpret_cast<void *>(handler));
    if (!valid_signal(signum)) {
        errno = EINVAL;
        return SIG_ERR;
    }
    sighandler_t r;
    {
        sig_locked lock;
        saved_handlers &s = sighandlers[signum];
        sighandler_t prev_h = s.sa_handler_p.load(std::memory_order_relaxed);
        action_fn prev_a = s.sa_sigaction_p.load(std::memory_order_relaxed);
        if (handler == SIG_DFL || handler == SIG_IGN) {
            r = origsocket.signal(signum, handler);
            if (r != SIG_ERR) {
                s.sa_handler_p.store(nullptr, std::memory_order_release);
                s.sa_sigaction_p.store(nullptr, std::memory_order_release);
            }
        } else if (is_proxy(handler)) {
            r = origsocket.signal(signum, handler);
        } else {
            s.sa_handler_p.store(handler, std::memory_order_release);
            r = origsocket.signal(signum, sa_handler_proxy);
            if (r == SIG_ERR)
                s.sa_handler_p.store(prev_h, std::memory_order_release);
            else
                s.sa_sigaction_p.store(nullptr, std::memory_order_release);
        }
        if (is_proxy(r))
            r = prev_h != nullptr ? prev_h : fn_cast<sighandler_t>(prev_a);
    }
    HSTK_LOG(_HSTK_FUNC_OUT, "(sig=%d, handler=%p) ret %p", signum, reinterpret_cast<void *>(handler),
             reinterpret_cast<void *>(r));
    return r;
}

IP_EXPORT int sigaction(int signum, const struct sigaction *act, struct sigaction *oldact) noexcept
{
    ip_tramp_need(IP_TRAMP_LEVEL_TRAMPOLINE);
    sig_locked lock;
    if (act == nullptr) {
        int r = origsocket.sigaction(signum, nullptr, oldact);
        if (r == 0 && valid_signal(signum))
            report_saved(oldact, sighandlers[signum].sa_handler_p.load(std::memory_order_relaxed),
                         sighandlers[signum].sa_sigaction_p.load(std::memory_order_relaxed));
        return r;
    }
    if (!valid_signal(signum)) {
        errno = EINVAL;
        return -1;
    }
    saved_handlers &s = sighandlers[signum];
    sighandler_t prev_h = s.sa_handler_p.load(std::memory_order_relaxed);
    action_fn prev_a = s.sa_sigaction_p.load(std::memory_order_relaxed);
    int r;
    if (act->sa_handler == SIG_DFL || act->sa_handler == SIG_IGN) {
        r = origsocket.sigaction(signum, act, oldact);
        if (r == 0) {
            s.sa_handler_p.store(nullptr, std::memory_order_release);
            s.sa_sigaction_p.store(nullptr, std::memory_order_release);
        }
    } else if (is_proxy(act->sa_handler)) {
        r = origsocket.sigaction(signum, act, oldact);
    } else {
        struct sigaction copy = *act;
        bool info = (act->sa_flags & SA_SIGINFO) != 0;
        if (info) {
            s.sa_sigaction_p.store(act->sa_sigaction, std::memory_order_release);
            copy.sa_sigaction = sa_sigaction_proxy;
        } else {
            s.sa_handler_p.store(act->sa_handler, std::memory_order_release);
            copy.sa_handler = sa_handler_proxy;
        }
        r = origsocket.sigaction(signum, &copy, oldact);
        int e = errno;
        if (r != 0) {
            s.sa_handler_p.store(prev_h, std::memory_order_release);
            s.sa_sigaction_p.store(prev_a, std::memory_order_release);
        } else if (info) {
            s.sa_handler_p.store(nullptr, std::memory_order_release);
        } else {
            s.sa_sigaction_p.store(nullptr, std::memory_order_release);
        }
        errno = e;
    }
    if (r == 0)
        report_saved(oldact, prev_h, prev_a);
    return r;
}

IP_EXPORT int pthread_sigmask(int how, const sigset_t *set, sigset_t *oldset) noexcept
{
    ip_tramp_need(IP_TRAMP_LEVEL_TRAMPOLINE);
    HSTK_LOG(_HSTK_FUNC_IN, "how=%d, nset=%p, oset=%p)", how, static_cast<const void *>(set),
             static_cast<void *>(oldset));
    int r = origsocket.pthread_sigmask(how, set, oldset);
    HSTK_LOG(_HSTK_FUNC_OUT, "how=%d, nset=%p, oset=%p) ret %d (errno %d)", how, static_cast<const void *>(set),
             static_cast<void *>(oldset), r, r != 0 ? r : 0);
    return r;
}
