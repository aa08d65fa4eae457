/*
 * ip_epoll.cpp - interposed epoll_create, epoll_create1, epoll_ctl,
 * epoll_wait, epoll_pwait and epoll_pwait2, and the clean-up of the sets
 * when a socket or an epoll descriptor is closed.
 *
 * Place in the call chain: the application -> epoll interposer -> the set's
 * emulation record -> the transports' poll for accelerated sockets, the
 * real epoll descriptor for everything the kernel can watch -> one array of
 * events for the caller.
 *
 * Kernel registrations carry as user data the kind of registration and the
 * watched descriptor + 1 (never 0); wake-up descriptors of blocking mode
 * carry 0. The caller's user data is only in the entries. A watched
 * descriptor is registered in full when the kernel serves it; an
 * accelerated datagram socket registers its kernel twin for readability.
 * A listener handed to its kernel socket at a fork with connections the
 * stack completed is registered in full and marked kept: readable for them
 * until they are accepted, which no kernel registration reports.
 *
 * Lock order: ep_block_lock, then eplock, then a record's
 * sk_epoll_list_lock. A busy pass holds eplock and lets epoll_ctl and
 * clean-up in between passes; kernel waits that may sleep never hold it.
 * An emulation record is reference counted: the epoll table holds one
 * reference, each call in progress another, so that closing the epoll
 * descriptor never frees it under a concurrent call.
 *
 * Errors: those of the real epoll calls, EBADF (the set was closed during
 * a wait), EEXIST, ENOENT, EINVAL (op), ENOMEM, EINTR (a proxied signal
 * ended a busy wait).
 */
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "ip_epoll.h"
#include "ip_intercept.h"
#include "shim_if/hstk_shim_context.h"

namespace hstk {

namespace {

constexpr uint8_t kRegNone = 0;
constexpr uint8_t kRegFull = 1;
constexpr uint8_t kRegTwin = 2;
constexpr uint32_t kKeepOnDisarm = EPOLLONESHOT | EPOLLET;
constexpr uint32_t kTwinEpoll = EPOLLIN | EPOLLRDNORM | EPOLLERR;
constexpr int64_t kKernelSliceNs = 200000000;
/* blocking_wait: the set changed so that only busy passes serve it. */
constexpr int kBackToPasses = -2;

uint64_t reg_data(uint8_t kind, int fd) { return (static_cast<uint64_t>(kind) << 32) | static_cast<uint32_t>(fd + 1); }
uint8_t reg_kind(uint64_t data) { return static_cast<uint8_t>(data >> 32); }
int reg_fd(uint64_t data) { return static_cast<int>(static_cast<uint32_t>(data)) - 1; }

/* Guards taking a reference from the epoll table against its clearing. */
pthread_mutex_t ep_table_lock = PTHREAD_MUTEX_INITIALIZER;

ip_epoll *ep_acquire(int epfd)
{
    if (ip_epoll_lookup(epfd) == nullptr)
        return nullptr;
    pthread_mutex_lock(&ep_table_lock);
    ip_epoll *ep = ip_epoll_lookup(epfd);
    if (ep != nullptr)
        ep->users.fetch_add(1, std::memory_order_relaxed);
    pthread_mutex_unlock(&ep_table_lock);
    return ep;
}

void ep_release(ip_epoll *ep)
{
    if (ep == nullptr || ep->users.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    free(ep->entries);
    free(ep->soft);
    pthread_mutex_destroy(&ep->eplock);
    pthread_mutex_destroy(&ep->ep_block_lock);
    ep->~ip_epoll();
    free(ep);
}

class ep_hold {
public:
    explicit ep_hold(int epfd) : ep_(ep_acquire(epfd)) {}
    ~ep_hold() { ep_release(ep_); }
    ep_hold(const ep_hold &) = delete;
    ep_hold &operator=(const ep_hold &) = delete;
    ip_epoll *get() const { return ep_; }

private:
    ip_epoll *ep_;
};

/* The entry lock outside epoll_wait: waiters tell a busy wait to let go. */
void lock_entries(ip_epoll *ep, bool trace)
{
    if (pthread_mutex_trylock(&ep->eplock) == 0)
        return;
    if (trace)
        HSTK_LOG_FN(_HSTK_INFO, "epoll_ctl", "waiting for eplock");
    ep->waiters.fetch_add(1, std::memory_order_relaxed);
    pthread_mutex_lock(&ep->eplock);
    ep->waiters.fetch_sub(1, std::memory_order_relaxed);
}

int find_entry(const ip_epoll *ep, int fd)
{
    for (unsigned i = 0; i < ep->nfds_entries; i++)
        if (ep->entries[i].ee_fd == fd)
            return static_cast<int>(i);
    return -1;
}

int find_entry_sk(const ip_epoll *ep, const ip_sock_common *sk)
{
    for (unsigned i = 0; i < ep->nfds_entries; i++)
        if (ep->entries[i].sk == sk)
            return static_cast<int>(i);
    return -1;
}

int kctl(ip_epoll *ep, int op, int fd, uint32_t events, uint64_t data)
{
    struct epoll_event ev;
    ev.events = events;
    ev.data.u64 = data;
    return origsocket.epoll_ctl(ep->epfd, op, fd, &ev);
}

/* Wake-up descriptors, counted per set: registered once. */
int soft_get(ip_epoll *ep, int fd)
{
    for (int i = 0; i < ep->num_soft; i++)
        if (ep->soft[i].fd == fd)
            return i;
    return -1;
}

bool soft_add(ip_epoll *ep, int fd)
{
    int i = soft_get(ep, fd);
    if (i >= 0) {
        ep->soft[i].refs++;
        return true;
    }
    if (ep->num_soft == ep->alloc_soft) {
        int cap = ep->alloc_soft + 16;
        auto *n = static_cast<ip_epoll_wake *>(realloc(ep->soft, sizeof(ip_epoll_wake) * static_cast<size_t>(cap)));
        if (n == nullptr)
            return false;
        ep->soft = n;
        ep->alloc_soft = cap;
    }
    if (kctl(ep, EPOLL_CTL_ADD, fd, EPOLLIN, 0) != 0 && errno != EEXIST)
        return false;
    ep->soft[ep->num_soft++] = {fd, 1};
    ep->n_kreg++;
    return true;
}

void soft_drop(ip_epoll *ep, int fd)
{
    int i = soft_get(ep, fd);
    if (i < 0 || --ep->soft[i].refs > 0)
        return;
    kctl(ep, EPOLL_CTL_DEL, fd, 0, 0);
    ep->soft[i] = ep->soft[--ep->num_soft];
    ep->n_kreg--;
}

/* Keeps the twin's registration in step with the entry: registered while
 * the entry wants readability, re-armed with it. */
int twin_sync(ip_epoll *ep, ip_epoll_entry *e)
{
    bool want = e->tpoll && sk_has_twin(e->sk) && (e->ee_ev.events & (EPOLLIN | EPOLLRDNORM));
    uint32_t ev = EPOLLIN | (e->ee_ev.events & EPOLLONESHOT);
    if (want && e->kreg == kRegNone) {
        if (kctl(ep, EPOLL_CTL_ADD, e->ee_fd, ev, reg_data(kRegTwin, e->ee_fd)) != 0)
            return -1;
        e->kreg = kRegTwin;
        ep->n_kreg++;
    } else if (want && e->kreg == kRegTwin) {
        kctl(ep, EPOLL_CTL_MOD, e->ee_fd, ev, reg_data(kRegTwin, e->ee_fd));
    } else if (!want && e->kreg == kRegTwin) {
        kctl(ep, EPOLL_CTL_DEL, e->ee_fd, 0, 0);
        e->kreg = kRegNone;
        ep->n_kreg--;
    }
    return 0;
}

void membership_add(ip_sock_common *sk, struct epoll_membership *m, int epfd)
{
    m->em_epfd = epfd;
    pthread_mutex_lock(&sk->sk_epoll_list_lock);
    LIST_INSERT_HEAD(&sk->sk_epoll_list, m, em_link);
    sk->sk_epoll_member_cnt++;
    pthread_mutex_unlock(&sk->sk_epoll_list_lock);
}

void membership_remove(ip_sock_common *sk, int epfd)
{
    struct epoll_membership *found = nullptr;
    pthread_mutex_lock(&sk->sk_epoll_list_lock);
    struct epoll_membership *m;
    LIST_FOREACH(m, &sk->sk_epoll_list, em_link) {
        if (m->em_epfd == epfd) {
            found = m;
            break;
        }
    }
    if (found != nullptr) {
        LIST_REMOVE(found, em_link);
        sk->sk_epoll_member_cnt--;
    }
    pthread_mutex_unlock(&sk->sk_epoll_list_lock);
    free(found);
}

/* Takes entry i out of the set (the last one moves into its place) and
 * hands back its record's reference. The kernel registrations of its
 * descriptor are the caller's business. */
ip_sock_common *entry_remove(ip_epoll *ep, unsigned i)
{
    ip_epoll_entry *e = &ep->entries[i];
    ip_sock_common *sk = e->sk;
    if (e->tpoll) {
        ep->n_tpoll--;
        if (e->nwake == 0)
            ep->n_nowake--;
    }
    if (e->kreg != kRegNone)
        ep->n_kreg--;
    if (e->kept)
        ep->n_kept--;
    for (unsigned w = 0; w < e->nwake; w++)
        soft_drop(ep, e->wake[w]);
    ep->entries[i] = ep->entries[--ep->nfds_entries];
    return sk;
}

/* Drops an entry's wake-up descriptors: they belong to a transport state
 * that is going. Until it gets new ones (never, for a demoted socket) the
 * entry is served by busy passes. */
void entry_drop_wake(ip_epoll *ep, ip_epoll_entry *e)
{
    if (e->nwake == 0)
        return;
    for (unsigned w = 0; w < e->nwake; w++)
        soft_drop(ep, e->wake[w]);
    e->nwake = 0;
    if (e->tpoll)
        ep->n_nowake++;
}

/* Marks a kernel-served entry whose listener was handed over at a fork
 * with connections the stack completed: the kernel does not know them. */
void entry_keep(ip_epoll *ep, ip_epoll_entry *e)
{
    if (e->kept || e->tpoll || !sk_may_keep(e->sk) || !tcp_listener_holds_handed_over(e->sk))
        return;
    e->kept = true;
    ep->n_kept++;
}

void entry_unkeep(ip_epoll *ep, ip_epoll_entry *e)
{
    e->kept = false;
    ep->n_kept--;
}

/* An entry whose socket was demoted since it was added: from now on the
 * kernel watches its descriptor in full. */
void entry_to_kernel(ip_epoll *ep, ip_epoll_entry *e)
{
    if (!e->tpoll)
        return;
    entry_drop_wake(ep, e);
    uint32_t ev = e->ee_ev.events;
    uint64_t data = reg_data(kRegFull, e->ee_fd);
    if (e->kreg == kRegTwin)
        kctl(ep, EPOLL_CTL_MOD, e->ee_fd, ev, data);
    else if (e->kreg == kRegNone && kctl(ep, EPOLL_CTL_ADD, e->ee_fd, ev, data) == 0)
        ep->n_kreg++;
    e->kreg = kRegFull;
    e->tpoll = false;
    ep->n_tpoll--;
    ep->n_nowake--;
    entry_keep(ep, e);
}

/* Reports an entry's readiness at events[*found], or merges it into the
 * event this pass already reported for it. */
void report(ip_epoll *ep, ip_epoll_entry *e, uint32_t bits, struct epoll_event *events, int *found)
{
    if (e->rep_pass == ep->pass_seq) {
        events[e->rep_slot].events |= bits;
        return;
    }
    e->rep_pass = ep->pass_seq;
    e->rep_slot = *found;
    events[*found].events = bits;
    events[*found].data = e->ee_ev.data;
    (*found)++;
    if (e->ee_ev.events & EPOLLONESHOT)
        e->ee_ev.events &= kKeepOnDisarm;
}

/* Turns the kernel's answers at events[from, from + n) into the caller's
 * events, in place; the number kept. */
int take_kernel(ip_epoll *ep, struct epoll_event *events, int from, int n, int maxevents, bool *wake)
{
    int found = from;
    for (int j = from; j < from + n && found < maxevents; j++) {
        uint64_t data = events[j].data.u64;
        uint32_t kev = events[j].events;
        if (data == 0) {
            *wake = true;
            continue;
        }
        int i = find_entry(ep, reg_fd(data));
        if (i < 0)
            continue;
        ip_epoll_entry *e = &ep->entries[i];
        uint32_t armed = e->ee_ev.events;
        uint32_t bits;
        if (reg_kind(data) == kRegTwin && e->tpoll) {
            bits = kev & kTwinEpoll & (armed | EPOLLERR);
            if ((armed & 0xffff) == 0)
                bits = 0;
        } else {
            /* A stack socket no longer only bound or listening: the
             * transport speaks for it. */
            if (e->tpoll && !sk_kernel_backed(e->sk))
                continue;
            bits = kev;
        }
        /* Slots below j are read already: writing at found <= j is safe. */
        if (bits != 0)
            report(ep, e, bits, events, &found);
    }
    return found - from;
}

/* One test of every accelerated entry; the events found, or -1 with errno
 * when a transport failed before anything was found. */
int transport_pass(ip_epoll *ep, struct epoll_event *events, int maxevents, int found)
{
    sk_poll_state st = {0, 0};
    unsigned n = ep->nfds_entries;
    for (unsigned i = 0; i < n && found < maxevents; i++) {
        ip_epoll_entry *e = &ep->entries[i];
        /* A large set is walked through memory that is mostly out of the
         * cache: the records of entries a few ahead (the socket's, then its
         * transport's) are fetched meanwhile. */
        if (i + 4 < n)
            __builtin_prefetch(ep->entries[i + 4].sk);
        if (i + 2 < n && ep->entries[i + 2].tpoll)
            __builtin_prefetch(ep->entries[i + 2].sk->ip_transport);
        if (!e->tpoll)
            continue;
        if (!sk_is_accel(e->sk)) {
            entry_to_kernel(ep, e);
            continue;
        }
        short want = static_cast<short>(e->ee_ev.events & 0xffff);
        if (want == 0 || e->sk->fops->poll == nullptr)
            continue;
        struct pollfd pfd = {e->ee_fd, want, 0};
        if (e->sk->fops->poll(&st, e->sk, &pfd) < 0) {
            /* What one-shot entries already gave up is still delivered. */
            if (found != 0)
                return found;
            return -1;
        }
        if ((pfd.revents & POLLOUT) && sk_state(e->sk) == SK_SEMICONNECTED)
            sk_set_state(e->sk, SK_CONNECTED);
        if (pfd.revents != 0)
            report(ep, e, static_cast<uint16_t>(pfd.revents), events, &found);
    }
    return found;
}

/* The kept entries: readable while their listener holds connections (an
 * edge-triggered one is told once, as nothing is added to them); the
 * events found. */
int kept_pass(ip_epoll *ep, struct epoll_event *events, int maxevents, int found)
{
    for (unsigned i = 0; i < ep->nfds_entries && found < maxevents; i++) {
        ip_epoll_entry *e = &ep->entries[i];
        if (!e->kept)
            continue;
        if (!tcp_listener_holds_handed_over(e->sk)) {
            entry_unkeep(ep, e);
            continue;
        }
        uint32_t bits = e->ee_ev.events & (EPOLLIN | EPOLLRDNORM);
        if (bits == 0)
            continue;
        if (e->ee_ev.events & EPOLLET)
            entry_unkeep(ep, e);
        report(ep, e, bits, events, &found);
    }
    return found;
}

using epoll_pwait_t = int (*)(int, struct epoll_event *, int, int, const sigset_t *);
using epoll_pwait2_t = int (*)(int, struct epoll_event *, int, const struct timespec *, const sigset_t *);
using epoll_create1_t = int (*)(int);

std::atomic<void *> pwait_fn, pwait2_fn, create1_fn;

template <class Fn>
Fn real_call(std::atomic<void *> &slot, const char *name)
{
    void *fn = slot.load(std::memory_order_acquire);
    if (fn == nullptr) {
        fn = hstk_real_function(name);
        slot.store(fn, std::memory_order_release);
    }
    return reinterpret_cast<Fn>(fn);
}

int real_epoll_pwait(int epfd, struct epoll_event *ev, int max, int timeout, const sigset_t *mask)
{
    return real_call<epoll_pwait_t>(pwait_fn, "epoll_pwait")(epfd, ev, max, timeout, mask);
}

/* A kernel wait on the set up to the deadline; entered and left with
 * eplock held, which it lets go while the kernel sleeps. Inside a busy
 * wait (ctx given; the caller's mask is the thread's) a signal taken before
 * the sleep ends it. */
int kernel_wait(ip_epoll *ep, struct epoll_event *events, int maxevents, timeo_t deadline, const sigset_t *mask,
                const hstk_shim_context_t *ctx = nullptr)
{
    pthread_mutex_unlock(&ep->eplock);
    hstk_shim_sleep gap;
    int r;
    if (ctx != nullptr && gap.begin(ctx) != 0) {
        errno = EINTR;
        r = -1;
    } else {
        r = real_epoll_pwait(ep->epfd, events, maxevents, ticks_to_ms_left(deadline),
                             ctx != nullptr ? gap.mask() : mask);
    }
    int err = errno;
    gap.end();
    pthread_mutex_lock(&ep->eplock);
    errno = err;
    return r;
}

/* The busy part of a wait: the busy-wait marking and the caller's mask. */
class busy_scope {
public:
    explicit busy_scope(const sigset_t *mask) : mask_(mask) {}
    ~busy_scope() { leave(); }
    busy_scope(const busy_scope &) = delete;
    busy_scope &operator=(const busy_scope &) = delete;
    void enter()
    {
        if (on_)
            return;
        hstk_shim_enter(&ctx_);
        on_ = true;
        if (mask_ != nullptr)
            masked_ = origsocket.pthread_sigmask(SIG_SETMASK, mask_, &old_) == 0;
    }
    void leave()
    {
        if (!on_)
            return;
        if (masked_)
            origsocket.pthread_sigmask(SIG_SETMASK, &old_, nullptr);
        masked_ = false;
        on_ = false;
        hstk_shim_exit(ctx_);
    }
    bool marked() const { return hstk_shim_marked(ctx_); }
    const hstk_shim_context_t *ctx() const { return ctx_; }

private:
    const sigset_t *mask_;
    hstk_shim_context_t *ctx_ = nullptr;
    bool on_ = false;
    bool masked_ = false;
    sigset_t old_;
};

/* Blocking mode: sleeps in the kernel on the set, whose wake-up
 * descriptors stand for the accelerated entries; entered and left with
 * eplock held, inside the busy-wait marking (ctx) and the caller's mask. */
int blocking_wait(ip_epoll *ep, struct epoll_event *events, int maxevents, timeo_t deadline,
                  const hstk_shim_context_t *ctx)
{
    pthread_mutex_unlock(&ep->eplock);
    pthread_mutex_lock(&ep->ep_block_lock);
    pthread_mutex_lock(&ep->eplock);
    int result;
    for (;;) {
        /* In slices, for a socket without wake-up descriptors that another
         * thread may add meanwhile. */
        timeo_t slice = mono_now_ns() + kKernelSliceNs;
        if (deadline >= 0 && deadline < slice)
            slice = deadline;
        int r = kernel_wait(ep, events, maxevents, slice, nullptr, ctx);
        if (r < 0) {
            result = -1;
            break;
        }
        if (ep->closed.load(std::memory_order_acquire)) {
            errno = EBADF;
            result = -1;
            break;
        }
        ep->pass_seq++;
        bool wake = false;
        int n = take_kernel(ep, events, 0, r, maxevents, &wake);
        n = transport_pass(ep, events, maxevents, n);
        if (n < 0) {
            result = -1;
            break;
        }
        if (n != 0 || ticks_is_timedout(deadline)) {
            result = n;
            break;
        }
        if (ep->n_nowake != 0 || ep->n_tpoll == 0 || ep->n_kept != 0) {
            result = kBackToPasses;
            break;
        }
    }
    int err = errno;
    pthread_mutex_unlock(&ep->ep_block_lock);
    errno = err;
    return result;
}

int ep_wait(ip_epoll *ep, struct epoll_event *events, int maxevents, timeo_t deadline, const sigset_t *mask)
{
    busy_scope busy(mask);
    pthread_mutex_lock(&ep->eplock);
    int result;
    for (;;) {
        if (ep->closed.load(std::memory_order_acquire)) {
            errno = EBADF;
            result = -1;
            break;
        }
        if (ep->n_kept != 0) {
            /* Kept connections are there now: the answer is due, with
             * what the transports and the kernel have beside. */
            ep->pass_seq++;
            int found = kept_pass(ep, events, maxevents, 0);
            if (found != 0) {
                if (ep->n_tpoll != 0)
                    found = transport_pass(ep, events, maxevents, found);
                if (found < maxevents && ep->n_kreg != 0) {
                    int r = origsocket.epoll_wait(ep->epfd, events + found, maxevents - found, 0);
                    bool wake = false;
                    if (r > 0)
                        found += take_kernel(ep, events, found, r, maxevents, &wake);
                }
                result = found;
                break;
            }
        }
        if (ep->n_tpoll == 0) {
            busy.leave();
            /* In slices: another thread may add an accelerated socket,
             * which only the busy passes can see. */
            timeo_t slice = mono_now_ns() + kKernelSliceNs;
            if (deadline >= 0 && deadline < slice)
                slice = deadline;
            int r = kernel_wait(ep, events, maxevents, slice, mask);
            if (r < 0) {
                result = -1;
                break;
            }
            ep->pass_seq++;
            bool wake = false;
            int n = take_kernel(ep, events, 0, r, maxevents, &wake);
            if (n != 0 || ticks_is_timedout(deadline)) {
                result = n;
                break;
            }
            continue;
        }
        busy.enter();
        if (ep->waiters.load(std::memory_order_relaxed) != 0) {
            HSTK_LOG_FN(_HSTK_INFO, "epoll_wait", "waiters is %d\n",
                        static_cast<int>(ep->waiters.load(std::memory_order_relaxed)));
            pthread_mutex_unlock(&ep->eplock);
            sched_yield();
            pthread_mutex_lock(&ep->eplock);
            continue;
        }
        if (busy.marked()) {
            errno = EINTR;
            result = -1;
            break;
        }
        ep->pass_seq++;
        int found = transport_pass(ep, events, maxevents, 0);
        if (found < 0) {
            result = -1;
            break;
        }
        int64_t now = mono_now_ns();
        bool due = ticks_is_timedout_at(deadline, now);
        if (found < maxevents && ep->n_kreg != 0 &&
            (now - ep->last_kcheck >= kKernelCheckNs || (due && found == 0))) {
            ep->last_kcheck = now;
            int r = origsocket.epoll_wait(ep->epfd, events + found, maxevents - found, 0);
            if (r < 0 && found == 0) {
                result = -1;
                break;
            }
            bool wake = false;
            if (r > 0)
                found += take_kernel(ep, events, found, r, maxevents, &wake);
        }
        if (found != 0 || due) {
            result = found;
            break;
        }
        if (emul_blocking() && ep->n_nowake == 0) {
            result = blocking_wait(ep, events, maxevents, deadline, busy.ctx());
            if (result == kBackToPasses)
                continue;
            break;
        }
    }
    int err = errno;
    pthread_mutex_unlock(&ep->eplock);
    busy.leave();
    errno = err;
    return result;
}

/* EPOLL_CTL_ADD of a descriptor not yet in the set; takes over the
 * record's reference on success. */
int ctl_add(ip_epoll *ep, ip_sock_common *sk, int fd, const struct epoll_event *event)
{
    auto *m = static_cast<struct epoll_membership *>(calloc(1, sizeof(struct epoll_membership)));
    if (sk != nullptr && m == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    if (ep->nfds_entries == ep->nfds_alloc) {
        unsigned cap = ep->nfds_alloc + 64;
        auto *n = static_cast<ip_epoll_entry *>(realloc(ep->entries, sizeof(ip_epoll_entry) * cap));
        if (n == nullptr) {
            free(m);
            errno = ENOMEM;
            return -1;
        }
        ep->entries = n;
        ep->nfds_alloc = cap;
    }
    ip_epoll_entry *e = &ep->entries[ep->nfds_entries];
    memset(e, 0, sizeof(*e));
    e->ee_fd = fd;
    e->ee_ev.events = event->events;
    e->ee_ev.data = event->data;
    e->sk = sk;
    e->tpoll = sk_is_accel(sk);
    if (sk_kernel_backed(sk)) {
        if (kctl(ep, EPOLL_CTL_ADD, fd, event->events, reg_data(kRegFull, fd)) != 0) {
            free(m);
            return -1;
        }
        e->kreg = kRegFull;
        ep->n_kreg++;
    }
    ep->nfds_entries++;
    if (e->tpoll) {
        ep->n_tpoll++;
        if (twin_sync(ep, e) != 0) {
            int err = errno;
            entry_remove(ep, ep->nfds_entries - 1);
            free(m);
            errno = err;
            return -1;
        }
        if (emul_blocking() && sk->fops->get_poll_fds != nullptr) {
            int wake[32];
            int nwake = 32;
            sk->fops->get_poll_fds(sk, wake, &nwake);
            for (int w = 0; w < nwake && e->nwake < 4; w++) {
                if (wake[w] < 0)
                    continue;
                if (!soft_add(ep, wake[w])) {
                    int err = errno != 0 ? errno : ENOMEM;
                    if (e->kreg != kRegNone)
                        kctl(ep, EPOLL_CTL_DEL, fd, 0, 0);
                    entry_remove(ep, ep->nfds_entries - 1);
                    free(m);
                    errno = err;
                    return -1;
                }
                e->wake[e->nwake++] = wake[w];
            }
        }
        if (e->nwake == 0)
            ep->n_nowake++;
    }
    entry_keep(ep, e);
    if (sk != nullptr)
        membership_add(sk, m, ep->epfd);
    else
        free(m);
    return 0;
}

int ctl(ip_epoll *ep, int op, int fd, struct epoll_event *event)
{
    if (op != EPOLL_CTL_ADD && op != EPOLL_CTL_DEL && op != EPOLL_CTL_MOD) {
        errno = EINVAL;
        return -1;
    }
    if (op != EPOLL_CTL_DEL && event == nullptr) {
        errno = EFAULT;
        return -1;
    }
    if (fd == ep->epfd) {
        errno = EINVAL;
        return -1;
    }
    /* As the kernel: an exclusive wake-up is asked for at ADD only, with
     * readiness bits of its own kind. */
    constexpr uint32_t kExclusiveOk = EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP | EPOLLWAKEUP | EPOLLET | EPOLLEXCLUSIVE;
    if (op != EPOLL_CTL_DEL && (event->events & EPOLLEXCLUSIVE) &&
        (op == EPOLL_CTL_MOD || (event->events & ~kExclusiveOk) != 0)) {
        errno = EINVAL;
        return -1;
    }
    /* Descriptors the kernel does not know answer as the kernel does. */
    if (origsocket.fcntl(fd, F_GETFD) == -1)
        return -1;
    ip_sock_common *sk = nullptr;
    int key = fd;
    if (ip_fd_tracked(fd)) {
        /* As a call: the transport state asked below stays meanwhile. */
        sk = sk_fd_acquire_call(fd);
        if (sk == nullptr) {
            sk = sk_create_unaccel(fd);
            if (sk == nullptr) {
                errno = ENOMEM;
                return -1;
            }
            sk->sk_refcount.fetch_add(kSkRef | kSkCall, std::memory_order_relaxed);
        }
        key = sk->sockfd;
    }
    lock_entries(ep, true);
    int i = find_entry(ep, key);
    ip_sock_common *stale = nullptr;
    if (i >= 0 && sk != nullptr && ep->entries[i].sk != sk) {
        /* The number now names another socket or file (dup2 over it, a
         * close that bypassed the library): the old entry is gone with the
         * old file, as the kernel's registration is. */
        if (ep->entries[i].kreg != kRegNone)
            kctl(ep, EPOLL_CTL_DEL, key, 0, 0);
        stale = entry_remove(ep, static_cast<unsigned>(i));
        if (stale != nullptr)
            membership_remove(stale, ep->epfd);
        i = -1;
    }
    int r = 0;
    ip_sock_common *drop = sk;
    if (op == EPOLL_CTL_ADD) {
        if (i >= 0 && ep->entries[i].sk == nullptr && kctl(ep, EPOLL_CTL_ADD, key, event->events, reg_data(kRegFull, key)) == 0) {
            /* An untracked descriptor closed and opened again behind the set. */
            ep->entries[i].ee_ev.events = event->events;
            ep->entries[i].ee_ev.data = event->data;
        } else if (i >= 0) {
            errno = EEXIST;
            r = -1;
        } else {
            r = ctl_add(ep, sk, key, event);
            if (r == 0)
                drop = nullptr;
        }
    } else if (i < 0) {
        errno = ENOENT;
        r = -1;
    } else if (op == EPOLL_CTL_DEL) {
        ip_epoll_entry *e = &ep->entries[i];
        bool kfail = e->kreg != kRegNone && kctl(ep, EPOLL_CTL_DEL, key, 0, 0) != 0;
        if (kfail && e->kreg == kRegFull) {
            r = -1;
        } else {
            ip_sock_common *was = entry_remove(ep, static_cast<unsigned>(i));
            if (was != nullptr) {
                membership_remove(was, ep->epfd);
                /* The set's reference; the call's own is dropped below. */
                sk_fd_release(was);
            }
        }
    } else if (ep->entries[i].ee_ev.events & EPOLLEXCLUSIVE) {
        errno = EINVAL;
        r = -1;
    } else {
        ip_epoll_entry *e = &ep->entries[i];
        if (e->kreg == kRegFull && kctl(ep, EPOLL_CTL_MOD, key, event->events, reg_data(kRegFull, key)) != 0) {
            r = -1;
        } else {
            e->ee_ev.events = event->events;
            e->ee_ev.data = event->data;
            r = twin_sync(ep, e);
            /* As the kernel: a modification tells readiness anew. */
            entry_keep(ep, e);
        }
    }
    int n = static_cast<int>(ep->nfds_entries);
    int err = errno;
    pthread_mutex_unlock(&ep->eplock);
    /* The call ends; its reference goes too unless the set took it over. */
    if (sk != nullptr) {
        if (drop != nullptr)
            sk_fd_release_call(sk);
        else
            sk_call_end(sk);
    }
    sk_fd_release(stale);
    errno = err;
    HSTK_LOG_FN(_HSTK_FUNC_OUT, "epoll_ctl", "ret %d sk=%p (errno %d) (n=%d)", r, static_cast<void *>(sk),
                trace_errno(r), n);
    return r;
}

/* A new emulation record at epfd (a stale one there is dropped). */
int ep_attach(int epfd, int size)
{
    if (epfd < 0)
        return epfd;
    ip_fd_block *block = ip_fd_room(epfd);
    void *mem = calloc(1, sizeof(ip_epoll));
    unsigned cap = static_cast<unsigned>(size) < 64 ? 64u : static_cast<unsigned>(size);
    auto *entries = static_cast<ip_epoll_entry *>(calloc(cap, sizeof(ip_epoll_entry)));
    if (block == nullptr || mem == nullptr || entries == nullptr) {
        free(mem);
        free(entries);
        origsocket.close(epfd);
        errno = ENOMEM;
        return -1;
    }
    auto *ep = new (mem) ip_epoll{};
    ep->epfd = epfd;
    ep->owner = getpid();
    pthread_mutex_init(&ep->eplock, nullptr);
    pthread_mutex_init(&ep->ep_block_lock, nullptr);
    ep->users.store(1, std::memory_order_relaxed);
    ep->entries = entries;
    ep->nfds_alloc = cap;
    if (ip_epoll_lookup(epfd) != nullptr)
        epoll_destroy(epfd);
    pthread_mutex_lock(&ep_table_lock);
    block->epoll[ip_fd_index(epfd)].store(ep, std::memory_order_release);
    pthread_mutex_unlock(&ep_table_lock);
    return epfd;
}

}  // namespace

void epoll_fd_close(ip_sock_common *sk)
{
    pthread_mutex_lock(&sk->sk_epoll_list_lock);
    struct epoll_membership *list = LIST_FIRST(&sk->sk_epoll_list);
    LIST_INIT(&sk->sk_epoll_list);
    sk->sk_epoll_member_cnt = 0;
    pthread_mutex_unlock(&sk->sk_epoll_list_lock);
    while (list != nullptr) {
        struct epoll_membership *next = LIST_NEXT(list, em_link);
        ip_sock_common *was = nullptr;
        if (ip_epoll *ep = ep_acquire(list->em_epfd)) {
            /* A set made before a fork is one kernel set with the parent's:
             * the child's close leaves the parent's registration alone, as
             * on Linux, and its copy of a lock a thread of the parent held
             * at the fork is only tried. */
            bool inherited = ep->owner != getpid();
            bool locked = inherited ? pthread_mutex_trylock(&ep->eplock) == 0 : (lock_entries(ep, false), true);
            int i = locked ? find_entry_sk(ep, sk) : -1;
            if (i >= 0) {
                /* A duplicate may keep the kernel socket open: its
                 * registration goes now, not when the socket ends. */
                if (ep->entries[i].kreg != kRegNone && !inherited)
                    kctl(ep, EPOLL_CTL_DEL, ep->entries[i].ee_fd, 0, 0);
                was = entry_remove(ep, static_cast<unsigned>(i));
            }
            if (locked)
                pthread_mutex_unlock(&ep->eplock);
            ep_release(ep);
        }
        sk_fd_release(was);
        free(list);
        list = next;
    }
}

void epoll_destroy(int epfd)
{
    ip_fd_block *block = ip_fd_block_of(epfd);
    if (block == nullptr)
        return;
    pthread_mutex_lock(&ep_table_lock);
    ip_epoll *ep = block->epoll[ip_fd_index(epfd)].exchange(nullptr, std::memory_order_acq_rel);
    pthread_mutex_unlock(&ep_table_lock);
    if (ep == nullptr)
        return;
    ep->closed.store(true, std::memory_order_release);
    lock_entries(ep, false);
    while (ep->nfds_entries != 0) {
        ip_sock_common *was = entry_remove(ep, ep->nfds_entries - 1);
        if (was != nullptr) {
            membership_remove(was, epfd);
            sk_fd_release(was);
        }
    }
    pthread_mutex_unlock(&ep->eplock);
    ep_release(ep);
}

namespace {

/* fn(set, entry) for the socket's entry in each epoll set it belongs to,
 * under that set's entry lock. */
template <class Fn>
void for_each_entry(ip_sock_common *sk, Fn fn)
{
    int epfds[16];
    int n = 0;
    pthread_mutex_lock(&sk->sk_epoll_list_lock);
    struct epoll_membership *m;
    LIST_FOREACH(m, &sk->sk_epoll_list, em_link) {
        if (n < 16)
            epfds[n++] = m->em_epfd;
    }
    pthread_mutex_unlock(&sk->sk_epoll_list_lock);
    for (int k = 0; k < n; k++) {
        ip_epoll *ep = ep_acquire(epfds[k]);
        if (ep == nullptr)
            continue;
        lock_entries(ep, false);
        int i = find_entry_sk(ep, sk);
        if (i >= 0)
            fn(ep, &ep->entries[i]);
        pthread_mutex_unlock(&ep->eplock);
        ep_release(ep);
    }
}

}  // namespace

void epoll_transport_gone(ip_sock_common *sk)
{
    /* A pass tests its entries under eplock: once it is ours, no pass is
     * inside the old state, and later ones see the record as it is. */
    for_each_entry(sk, [sk](ip_epoll *ep, ip_epoll_entry *e) {
        if (!sk_is_accel(sk))
            entry_to_kernel(ep, e);
        else
            entry_drop_wake(ep, e);
    });
}

void epoll_add_native(ip_sock_common *sk)
{
    for_each_entry(sk, [](ip_epoll *ep, ip_epoll_entry *e) {
        uint32_t ev = e->ee_ev.events;
        int r;
        if (e->kreg == kRegTwin)
            r = kctl(ep, EPOLL_CTL_MOD, e->ee_fd, ev, reg_data(kRegFull, e->ee_fd));
        else
            r = kctl(ep, EPOLL_CTL_ADD, e->ee_fd, ev, reg_data(kRegFull, e->ee_fd));
        if (r == 0 && e->kreg == kRegNone)
            ep->n_kreg++;
        if (r == 0 || errno == EEXIST)
            e->kreg = kRegFull;
    });
}

}  // namespace hstk

using namespace hstk;

IP_EXPORT int epoll_create(int size) noexcept
{
    ip_tramp_need(IP_TRAMP_LEVEL_TRAMPOLINE);
    HSTK_LOG(_HSTK_FUNC_IN, "size %d", size);
    int r = origsocket.epoll_create(size);
    if (r >= 0)
        r = ep_attach(r, size);
    HSTK_LOG(_HSTK_FUNC_OUT, "ret %d (errno %d)", r, trace_errno(r));
    return r;
}

/* The flags (close-on-exec) are the kernel's to apply. */
IP_EXPORT int epoll_create1(int flags) noexcept
{
    ip_tramp_need(IP_TRAMP_LEVEL_TRAMPOLINE);
    HSTK_LOG_FN(_HSTK_FUNC_IN, "epoll_create", "size %d", 32);
    int r = real_call<epoll_create1_t>(create1_fn, "epoll_create1")(flags);
    if (r >= 0)
        r = ep_attach(r, 32);
    HSTK_LOG_FN(_HSTK_FUNC_OUT, "epoll_create", "ret %d (errno %d)", r, trace_errno(r));
    return r;
}

IP_EXPORT int epoll_ctl(int epfd, int op, int fd, struct epoll_event *event) noexcept
{
    ip_tramp_need(IP_TRAMP_LEVEL_TRAMPOLINE);
    HSTK_LOG(_HSTK_FUNC_IN, "epfd %d op %d fd %d event %p (events=%#x, data=%llx)", epfd, op, fd,
             static_cast<void *>(event), event != nullptr ? event->events : 0u,
             event != nullptr ? static_cast<unsigned long long>(event->data.u64) : 0ull);
    ep_hold h(epfd);
    if (h.get() != nullptr)
        return ctl(h.get(), op, fd, event);
    int r = origsocket.epoll_ctl(epfd, op, fd, event);
    HSTK_LOG(_HSTK_FUNC_OUT, "ret %d sk=%p (errno %d) (n=%d)", r, nullptr, trace_errno(r), 0);
    return r;
}

namespace {

int wait_entry(int epfd, struct epoll_event *events, int maxevents, timeo_t deadline, const sigset_t *mask,
               bool *passed)
{
    ep_hold h(epfd);
    *passed = h.get() == nullptr || events == nullptr || maxevents <= 0;
    if (*passed)
        return 0;
    return ep_wait(h.get(), events, maxevents, deadline, mask);
}

}  // namespace

IP_EXPORT int epoll_wait(int epfd, struct epoll_event *events, int maxevents, int timeout)
{
    ip_tramp_need(IP_TRAMP_LEVEL_TRAMPOLINE);
    HSTK_LOG(_HSTK_FUNC_IN, "epfd %d events %p maxevents %d timeout %d", epfd, static_cast<void *>(events), maxevents,
             timeout);
    bool passed;
    int r = wait_entry(epfd, events, maxevents, ticks_timeout_init(timeout), nullptr, &passed);
    if (passed)
        r = origsocket.epoll_wait(epfd, events, maxevents, timeout);
    HSTK_LOG(_HSTK_FUNC_OUT, "ret %d sk=%p (errno %d)", r, nullptr, trace_errno(r));
    return r;
}

IP_EXPORT int epoll_pwait(int epfd, struct epoll_event *events, int maxevents, int timeout, const sigset_t *mask)
{
    ip_tramp_need(IP_TRAMP_LEVEL_TRAMPOLINE);
    bool passed;
    int r = wait_entry(epfd, events, maxevents, ticks_timeout_init(timeout), mask, &passed);
    if (passed)
        r = real_epoll_pwait(epfd, events, maxevents, timeout, mask);
    return r;
}

IP_EXPORT int epoll_pwait2(int epfd, struct epoll_event *events, int maxevents, const struct timespec *ts,
                           const sigset_t *mask)
{
    ip_tramp_need(IP_TRAMP_LEVEL_TRAMPOLINE);
    timeo_t deadline;
    bool passed = true;
    int r = 0;
    if (timeo_from_timespec(ts, &deadline))
        r = wait_entry(epfd, events, maxevents, deadline, mask, &passed);
    if (passed)
        r = real_call<epoll_pwait2_t>(pwait2_fn, "epoll_pwait2")(epfd, events, maxevents, ts, mask);
    return r;
}
