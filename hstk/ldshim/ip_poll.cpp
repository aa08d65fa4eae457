/*
 * ip_poll.cpp - interposed poll, ppoll, __ppoll_chk, select and pselect,
 * and the deadlines and signal-mask handling the epoll emulation shares.
 *
 * Place in the call chain: the application -> poll/select interposer ->
 * poll_emulated -> the transports' poll for accelerated sockets, the real
 * poll for everything else -> back to the caller's array or sets.
 *
 * Busy mode (the default): each pass asks every accelerated socket through
 * its transport and, when the array also holds kernel descriptors, the
 * kernel with a zero time-out; descriptors that only back accelerated
 * sockets (their kernel twins) are asked at most every kKernelCheckNs.
 * Blocking mode: after one empty pass the call sleeps in the kernel on the
 * kernel descriptors, the twins and the sockets' wake-up descriptors, and
 * asks the transports again whenever it wakes. An array without any
 * accelerated socket goes to the kernel unchanged. Each accelerated record
 * is held as a call's for the whole call (its transport state stays), and
 * a record demoted meanwhile sends the call back to sort the array anew.
 * A listener handed to its kernel socket at a fork with connections the
 * stack completed is readable for them until they are accepted: the call
 * then answers at once.
 *
 * Errors: EINVAL (select: negative nfds or a bad time-out), EINTR (a
 * proxied signal ended the busy wait), ENOMEM, and those of the real calls
 * and the transports.
 */
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>

#include "ip_epoll.h"
#include "ip_intercept.h"
#include "shim_if/hstk_shim_context.h"

namespace bsd {
extern int hstk_blocking;
}  // namespace bsd

namespace hstk {

int64_t mono_now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

timeo_t ticks_timeout_init(int timeout_ms)
{
    if (timeout_ms < 0)
        return -1;
    return mono_now_ns() + static_cast<int64_t>(timeout_ms) * 1000000;
}

bool timeo_from_timespec(const struct timespec *ts, timeo_t *out)
{
    if (ts == nullptr) {
        *out = -1;
        return true;
    }
    if (ts->tv_sec < 0 || ts->tv_nsec < 0 || ts->tv_nsec >= 1000000000)
        return false;
    /* Beyond a century it is as good as none. */
    if (ts->tv_sec > 100LL * 365 * 86400) {
        *out = -1;
        return true;
    }
    *out = mono_now_ns() + static_cast<int64_t>(ts->tv_sec) * 1000000000 + ts->tv_nsec;
    return true;
}

bool ticks_is_timedout_at(timeo_t t, int64_t now) { return t >= 0 && now >= t; }
bool ticks_is_timedout(timeo_t t) { return t >= 0 && mono_now_ns() >= t; }

int ticks_to_ms_left(timeo_t t)
{
    if (t < 0)
        return -1;
    int64_t left = t - mono_now_ns();
    if (left <= 0)
        return 0;
    int64_t ms = (left + 999999) / 1000000;
    return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

const struct timespec *timeo_left(timeo_t t, struct timespec *buf)
{
    if (t < 0)
        return nullptr;
    int64_t left = t - mono_now_ns();
    if (left < 0)
        left = 0;
    buf->tv_sec = left / 1000000000;
    buf->tv_nsec = left % 1000000000;
    return buf;
}

bool emul_blocking() { return bsd::hstk_blocking != 0; }

wait_sigmask::wait_sigmask(const sigset_t *mask)
{
    if (mask != nullptr)
        set_ = origsocket.pthread_sigmask(SIG_SETMASK, mask, &old_) == 0;
}

wait_sigmask::~wait_sigmask()
{
    if (set_)
        origsocket.pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

namespace {

/* Real calls outside the table, looked up on first use. */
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

std::atomic<void *> ppoll_fn, pselect_fn, ppoll_chk_fn;

using ppoll_t = int (*)(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *);
using pselect_t = int (*)(int, fd_set *, fd_set *, fd_set *, const struct timespec *, const sigset_t *);

int real_ppoll(struct pollfd *fds, nfds_t nfds, const struct timespec *ts, const sigset_t *mask)
{
    return real_call<ppoll_t>(ppoll_fn, "ppoll")(fds, nfds, ts, mask);
}

/* The kernel's wait on an array, up to the deadline. */
int kernel_wait(struct pollfd *fds, nfds_t nfds, timeo_t deadline, const sigset_t *mask)
{
    for (;;) {
        struct timespec left;
        int r = real_ppoll(fds, nfds, timeo_left(deadline, &left), mask);
        /* The kernel rounds its sleep up; the loop only guards the clock. */
        if (r != 0 || ticks_is_timedout(deadline))
            return r;
    }
}

/* A kernel-list place stands for the caller's entry `owner`: the entry's
 * own descriptor, the kernel twin of its socket, or a wake-up descriptor. */
enum kind : uint8_t { K_PLAIN, K_TWIN, K_WAKE };
struct kplace {
    int owner;
    kind k;
};

/* Per-call memory: small arrays live on the stack. */
class poll_scratch {
public:
    explicit poll_scratch(nfds_t nfds) : n_(nfds)
    {
        /* Per entry: its own descriptor or twin, and a few wake-ups. */
        cap_ = static_cast<size_t>(nfds) * 2 + 8;
        if (nfds <= kSmall) {
            held = held_small_;
            klist = klist_small_;
            kmap = kmap_small_;
            cap_ = sizeof(klist_small_) / sizeof(klist_small_[0]);
        } else {
            held = static_cast<ip_sock_common **>(calloc(nfds, sizeof(*held)));
            klist = static_cast<struct pollfd *>(malloc(cap_ * sizeof(*klist)));
            kmap = static_cast<kplace *>(malloc(cap_ * sizeof(*kmap)));
            heap_ = true;
        }
        if (held != nullptr)
            memset(held, 0, static_cast<size_t>(nfds) * sizeof(*held));
    }
    ~poll_scratch()
    {
        release_all();
        if (heap_) {
            free(held);
            free(klist);
            free(kmap);
        }
    }
    poll_scratch(const poll_scratch &) = delete;
    poll_scratch &operator=(const poll_scratch &) = delete;

    bool ok() const { return held != nullptr && klist != nullptr && kmap != nullptr; }
    void release_all()
    {
        if (held == nullptr)
            return;
        for (nfds_t i = 0; i < n_; i++) {
            sk_fd_release_call(held[i]);
            held[i] = nullptr;
        }
    }
    /* Adds a kernel-list place; grows the heap arrays for wake-ups. */
    bool add(int fd, short events, int owner, kind k)
    {
        if (nk >= cap_) {
            size_t cap = cap_ * 2;
            if (!heap_) {
                auto *kl = static_cast<struct pollfd *>(malloc(cap * sizeof(*klist)));
                auto *km = static_cast<kplace *>(malloc(cap * sizeof(*kmap)));
                if (kl == nullptr || km == nullptr) {
                    free(kl);
                    free(km);
                    return false;
                }
                memcpy(kl, klist, nk * sizeof(*klist));
                memcpy(km, kmap, nk * sizeof(*kmap));
                auto *h = static_cast<ip_sock_common **>(malloc(n_ * sizeof(*held)));
                if (h == nullptr) {
                    free(kl);
                    free(km);
                    return false;
                }
                memcpy(h, held, n_ * sizeof(*held));
                held = h;
                klist = kl;
                kmap = km;
                heap_ = true;
            } else {
                auto *kl = static_cast<struct pollfd *>(realloc(klist, cap * sizeof(*klist)));
                if (kl == nullptr)
                    return false;
                klist = kl;
                auto *km = static_cast<kplace *>(realloc(kmap, cap * sizeof(*kmap)));
                if (km == nullptr)
                    return false;
                kmap = km;
            }
            cap_ = cap;
        }
        klist[nk] = {fd, events, 0};
        kmap[nk] = {owner, k};
        nk++;
        return true;
    }

    ip_sock_common **held = nullptr;
    struct pollfd *klist = nullptr;
    kplace *kmap = nullptr;
    size_t nk = 0;

private:
    static constexpr nfds_t kSmall = 16;
    nfds_t n_;
    size_t cap_;
    bool heap_ = false;
    ip_sock_common *held_small_[kSmall];
    struct pollfd klist_small_[kSmall * 2 + 8];
    kplace kmap_small_[kSmall * 2 + 8];
};

/* ORs a kernel answer into the caller's entry it stands for. */
void merge_kernel(struct pollfd *fds, const poll_scratch &s, bool *wake)
{
    for (size_t j = 0; j < s.nk; j++) {
        short rev = s.klist[j].revents;
        if (rev == 0)
            continue;
        struct pollfd &e = fds[s.kmap[j].owner];
        switch (s.kmap[j].k) {
        case K_PLAIN:
            e.revents |= rev;
            break;
        case K_TWIN:
            e.revents |= static_cast<short>(rev & kTwinEvents & (e.events | POLLERR));
            break;
        case K_WAKE:
            *wake = true;
            break;
        }
    }
}

int count_ready(const struct pollfd *fds, nfds_t nfds)
{
    int n = 0;
    for (nfds_t i = 0; i < nfds; i++)
        n += fds[i].revents != 0;
    return n;
}

/* Asks every held accelerated socket; 0, -1 with errno, or 1 when one of
 * them is no longer accelerated (the array must be sorted out again). */
int transport_pass(struct pollfd *fds, nfds_t nfds, poll_scratch &s)
{
    sk_poll_state st = {0, 0};
    for (nfds_t i = 0; i < nfds; i++) {
        ip_sock_common *sk = s.held[i];
        if (sk == nullptr)
            continue;
        if (!sk_is_accel(sk))
            return 1;
        struct pollfd pfd = {fds[i].fd, fds[i].events, 0};
        if (sk->fops->poll != nullptr) {
            if (sk->fops->poll(&st, sk, &pfd) < 0)
                return -1;
            if (pfd.revents != 0)
                HSTK_LOG_FN(_HSTK_INFO, "poll", "ret=%d errno=%d on fd=%d, sk=%p, revents=%x", 0, 0, fds[i].fd,
                            static_cast<void *>(sk), pfd.revents);
        }
        if ((pfd.revents & POLLOUT) && sk_state(sk) == SK_SEMICONNECTED)
            sk_set_state(sk, SK_CONNECTED);
        fds[i].revents |= pfd.revents;
    }
    return 0;
}

enum sort_result { SORT_OK, SORT_NO_ACCEL, SORT_FAIL };

/* Takes the records of the array and builds the kernel list: descriptors
 * the kernel serves, twins of accelerated datagram sockets, the kernel
 * side of listening sockets, and (blocking) wake-up descriptors. */
sort_result sort_out(struct pollfd *fds, nfds_t nfds, poll_scratch &s, bool with_wake, int *n_acc, int *n_plain,
                     bool *all_wake)
{
    s.release_all();
    s.nk = 0;
    *n_acc = 0;
    *n_plain = 0;
    *all_wake = true;
    for (nfds_t i = 0; i < nfds; i++) {
        fds[i].revents = 0;
        int fd = fds[i].fd;
        if (fd < 0)
            continue;
        int owner = static_cast<int>(i);
        ip_sock_common *sk = ip_fd_tracked(fd) ? sk_fd_acquire_call(fd) : nullptr;
        if (!sk_is_accel(sk)) {
            sk_fd_release_call(sk);
            if (!s.add(fd, fds[i].events, owner, K_PLAIN))
                return SORT_FAIL;
            (*n_plain)++;
            continue;
        }
        s.held[i] = sk;
        (*n_acc)++;
        if (sk_kernel_backed(sk)) {
            if (!s.add(sk->sockfd, fds[i].events, owner, K_PLAIN))
                return SORT_FAIL;
            (*n_plain)++;
        } else if (sk_has_twin(sk) && (fds[i].events & (POLLIN | POLLRDNORM))) {
            if (!s.add(sk->sockfd, POLLIN, owner, K_TWIN))
                return SORT_FAIL;
        }
        if (!with_wake)
            continue;
        int wake[32];
        int nwake = 32;
        if (sk->fops->get_poll_fds != nullptr)
            sk->fops->get_poll_fds(sk, wake, &nwake);
        else
            nwake = 0;
        int added = 0;
        for (int w = 0; w < nwake; w++) {
            if (wake[w] < 0)
                continue;
            if (!s.add(wake[w], POLLIN, owner, K_WAKE))
                return SORT_FAIL;
            added++;
        }
        if (added == 0)
            *all_wake = false;
    }
    return *n_acc != 0 ? SORT_OK : SORT_NO_ACCEL;
}

/* Blocking mode, after an empty pass: sleeps in the kernel on everything
 * that can wake the call (the caller's mask is the thread's meanwhile). 1
 * back to the caller's sort (a socket demoted). */
int blocking_poll(struct pollfd *fds, nfds_t nfds, poll_scratch &s, timeo_t deadline, hstk_shim_context_t *ctx,
                  int *result)
{
    for (;;) {
        for (size_t j = 0; j < s.nk; j++)
            s.klist[j].revents = 0;
        struct timespec left;
        hstk_shim_sleep gap;
        if (gap.begin(ctx) != 0) {
            errno = EINTR;
            *result = -1;
            return 0;
        }
        int r = real_ppoll(s.klist, static_cast<nfds_t>(s.nk), timeo_left(deadline, &left), gap.mask());
        gap.end();
        if (r < 0) {
            *result = -1;
            return 0;
        }
        for (nfds_t i = 0; i < nfds; i++)
            fds[i].revents = 0;
        bool wake = false;
        merge_kernel(fds, s, &wake);
        int t = transport_pass(fds, nfds, s);
        if (t != 0) {
            *result = -1;
            return t;
        }
        int n = count_ready(fds, nfds);
        if (n != 0 || ticks_is_timedout(deadline)) {
            *result = n;
            return 0;
        }
    }
}

}  // namespace

int kernel_sleep(struct pollfd *fds, nfds_t nfds, int timeout_ms, const hstk_shim_context_t *ctx)
{
    hstk_shim_sleep gap;
    if (gap.begin(ctx) != 0) {
        errno = EINTR;
        return -1;
    }
    struct timespec ts = {timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
    return real_ppoll(fds, nfds, timeout_ms < 0 ? nullptr : &ts, gap.mask());
}

bool sk_may_keep(const ip_sock_common *sk)
{
    return sk != nullptr && !sk_is_accel(sk) && sk->ip_transport != nullptr;
}

bool poll_any_accel(const struct pollfd *fds, nfds_t nfds)
{
    for (nfds_t i = 0; i < nfds; i++) {
        int fd = fds[i].fd;
        if (!ip_fd_tracked(fd))
            continue;
        ip_sock_common *sk = sk_fd_lookup(fd);
        if (sk_is_accel(sk) || sk_may_keep(sk))
            return true;
    }
    return false;
}

namespace {

/* A listener handed to its kernel socket at a fork while the stack still
 * holds connections it completed: readable for them until they are
 * accepted (the kernel socket does not know them, and none is added). */
bool kept_readable(const struct pollfd &p)
{
    if (!ip_fd_tracked(p.fd) || (p.events & (POLLIN | POLLRDNORM)) == 0 || !sk_may_keep(sk_fd_lookup(p.fd)))
        return false;
    sk_hold h(p.fd);
    return h.get() != nullptr && tcp_listener_holds_handed_over(h.get());
}

/* Adds the kept listeners' readability to an answer; the entries it made
 * ready. */
int add_kept(struct pollfd *fds, nfds_t nfds)
{
    int added = 0;
    for (nfds_t i = 0; i < nfds; i++) {
        if (!kept_readable(fds[i]))
            continue;
        added += fds[i].revents == 0;
        fds[i].revents |= static_cast<short>(fds[i].events & (POLLIN | POLLRDNORM));
    }
    return added;
}

/* poll_wait: a record was demoted during the wait (the array is sorted
 * anew, and a listener handed over may now hold connections). */
constexpr int kResort = -2;

int poll_wait(struct pollfd *fds, nfds_t nfds, timeo_t deadline, const sigset_t *mask);

}  // namespace

/* A kept listener makes the answer due at once; when another thread took
 * its connections meanwhile and nothing else is ready, the wait goes on. */
int poll_emulated(struct pollfd *fds, nfds_t nfds, timeo_t deadline, const sigset_t *mask)
{
    for (;;) {
        bool kept = false;
        for (nfds_t i = 0; i < nfds && !kept; i++)
            kept = kept_readable(fds[i]);
        int r = poll_wait(fds, nfds, kept ? mono_now_ns() : deadline, mask);
        if (r == kResort)
            continue;
        if (r < 0 || !kept)
            return r;
        r += add_kept(fds, nfds);
        if (r != 0 || ticks_is_timedout(deadline))
            return r;
    }
}

namespace {

int poll_wait(struct pollfd *fds, nfds_t nfds, timeo_t deadline, const sigset_t *mask)
{
    poll_scratch s(nfds);
    if (!s.ok()) {
        errno = ENOMEM;
        return -1;
    }
    bool blocking = emul_blocking();
    int n_acc, n_plain;
    bool all_wake;
    sort_result so = sort_out(fds, nfds, s, blocking, &n_acc, &n_plain, &all_wake);
    if (so == SORT_FAIL) {
        errno = ENOMEM;
        return -1;
    }
    if (so == SORT_NO_ACCEL) {
        s.release_all();
        return kernel_wait(fds, nfds, deadline, mask);
    }
    hstk_shim_context_t *ctx = nullptr;
    int result = 0;
    bool again = false;
    bool sleep = false;
    int err = 0;
    hstk_shim_enter(&ctx);
    {
        wait_sigmask sm(mask);
        int64_t last_k = 0;
        for (unsigned pass = 0;; pass++) {
            if (hstk_shim_marked(ctx)) {
                err = EINTR;
                result = -1;
                break;
            }
            for (nfds_t i = 0; i < nfds; i++)
                fds[i].revents = 0;
            int t = transport_pass(fds, nfds, s);
            if (t != 0) {
                again = t == 1;
                err = errno;
                result = -1;
                break;
            }
            int64_t now = mono_now_ns();
            if (s.nk != 0 && (n_plain != 0 || pass == 0 || now - last_k >= kKernelCheckNs)) {
                last_k = now;
                for (size_t j = 0; j < s.nk; j++)
                    s.klist[j].revents = 0;
                int r = origsocket.poll(s.klist, static_cast<nfds_t>(s.nk), 0);
                if (r < 0) {
                    err = errno;
                    result = -1;
                    break;
                }
                bool wake = false;
                if (r > 0)
                    merge_kernel(fds, s, &wake);
            }
            int n = count_ready(fds, nfds);
            if (n != 0) {
                result = n;
                break;
            }
            if (ticks_is_timedout_at(deadline, now)) {
                result = 0;
                break;
            }
            if (blocking && all_wake) {
                sleep = true;
                break;
            }
        }
        /* Still inside the wait: a signal before the sleep ends it. */
        if (sleep && !ticks_is_timedout(deadline)) {
            int t = blocking_poll(fds, nfds, s, deadline, ctx, &result);
            again = t == 1;
            err = errno;
        }
    }
    /* Marks are consumed; a pass that found something still reports it. */
    hstk_shim_exit(ctx);
    if (again)
        return kResort;
    if (result == -1)
        errno = err;
    return result;
}

}  // namespace

}  // namespace hstk

using namespace hstk;

namespace {

int poll_entry(struct pollfd *fds, nfds_t nfds, int timeout)
{
    ip_tramp_need(IP_TRAMP_LEVEL_TRAMPOLINE);
    HSTK_LOG_FN(_HSTK_FUNC_IN, "poll", "pollfd %p nfds %d timeout %d errno=%d", static_cast<void *>(fds),
                static_cast<int>(nfds), timeout, errno);
    int r;
    if (!poll_any_accel(fds, nfds))
        r = origsocket.poll(fds, nfds, timeout);
    else
        r = poll_emulated(fds, nfds, ticks_timeout_init(timeout), nullptr);
    HSTK_LOG_FN(_HSTK_FUNC_OUT, "poll", "ret %d nfds=%d (retk=%d/%d errno %d)", r, static_cast<int>(nfds), 0, 0,
                trace_errno(r));
    return r;
}

int ppoll_entry(struct pollfd *fds, nfds_t nfds, const struct timespec *ts, const sigset_t *mask)
{
    ip_tramp_need(IP_TRAMP_LEVEL_TRAMPOLINE);
    timeo_t deadline;
    if (!poll_any_accel(fds, nfds) || !timeo_from_timespec(ts, &deadline))
        return real_ppoll(fds, nfds, ts, mask);
    return poll_emulated(fds, nfds, deadline, mask);
}

/* fd_set bits by hand: the sets may be larger than FD_SETSIZE. */
constexpr int kBitsPerWord = 8 * sizeof(unsigned long);
bool bit_isset(int fd, const fd_set *set)
{
    return set != nullptr &&
           ((reinterpret_cast<const unsigned long *>(set)[fd / kBitsPerWord] >> (fd % kBitsPerWord)) & 1u) != 0;
}
void bit_clr(int fd, fd_set *set)
{
    reinterpret_cast<unsigned long *>(set)[fd / kBitsPerWord] &= ~(1ul << (fd % kBitsPerWord));
}

/* select's sets as a poll array; the exception set asks for urgent data. */
int select_emulated(int nfds, fd_set *rd, fd_set *wr, fd_set *ex, timeo_t deadline, const sigset_t *mask)
{
    constexpr short kIn = POLLIN | POLLRDNORM | POLLHUP | POLLERR;
    constexpr short kOut = POLLOUT | POLLWRNORM | POLLERR;
    int count = 0;
    for (int fd = 0; fd < nfds; fd++)
        if (bit_isset(fd, rd) || bit_isset(fd, wr) || bit_isset(fd, ex))
            count++;
    struct pollfd small[64];
    struct pollfd *pfd = count <= 64 ? small : static_cast<struct pollfd *>(malloc(sizeof(*pfd) * count));
    if (pfd == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    int n = 0;
    for (int fd = 0; fd < nfds; fd++) {
        short ev = 0;
        if (bit_isset(fd, rd))
            ev |= POLLIN;
        if (bit_isset(fd, wr))
            ev |= POLLOUT;
        if (bit_isset(fd, ex))
            ev |= POLLPRI;
        if (ev != 0)
            pfd[n++] = {fd, ev, 0};
    }
    int r = poll_emulated(pfd, static_cast<nfds_t>(n), deadline, mask);
    if (r > 0) {
        for (int i = 0; i < n; i++)
            if (pfd[i].revents & POLLNVAL) {
                errno = EBADF;
                r = -1;
            }
    }
    if (r >= 0) {
        int bits = 0;
        for (int i = 0; i < n; i++) {
            int fd = pfd[i].fd;
            short want = pfd[i].events, got = pfd[i].revents;
            if (want & POLLIN) {
                bool on = (got & kIn) != 0;
                if (on)
                    bits++;
                else
                    bit_clr(fd, rd);
            }
            if (want & POLLOUT) {
                bool on = (got & kOut) != 0;
                if (on)
                    bits++;
                else
                    bit_clr(fd, wr);
            }
            if (want & POLLPRI) {
                bool on = (got & POLLPRI) != 0;
                if (on)
                    bits++;
                else
                    bit_clr(fd, ex);
            }
        }
        r = bits;
    }
    if (pfd != small)
        free(pfd);
    return r;
}

bool sets_any_accel(int nfds, fd_set *rd, fd_set *wr, fd_set *ex)
{
    int end = ip_fd_end.load(std::memory_order_acquire);
    int top = nfds < end ? nfds : end;
    for (int fd = 0; fd < top; fd++) {
        if (!bit_isset(fd, rd) && !bit_isset(fd, wr) && !bit_isset(fd, ex))
            continue;
        ip_sock_common *sk = sk_fd_lookup(fd);
        if (sk_is_accel(sk) || sk_may_keep(sk))
            return true;
    }
    return false;
}

}  // namespace

IP_EXPORT int poll(struct pollfd *fds, nfds_t nfds, int timeout)
{
    return poll_entry(fds, nfds, timeout);
}

IP_EXPORT int ppoll(struct pollfd *fds, nfds_t nfds, const struct timespec *ts, const sigset_t *mask)
{
    return ppoll_entry(fds, nfds, ts, mask);
}

/* The fortified forms keep the C library's own check of the array's size. */
IP_EXPORT int __ppoll_chk(struct pollfd *fds, nfds_t nfds, const struct timespec *ts, const sigset_t *mask,
                          size_t fdslen)
{
    if (fdslen / sizeof(*fds) < nfds) {
        using fn_t = int (*)(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *, size_t);
        return real_call<fn_t>(ppoll_chk_fn, "__ppoll_chk")(fds, nfds, ts, mask, fdslen);
    }
    return ppoll_entry(fds, nfds, ts, mask);
}

namespace hstk {

int poll_chk_emulated(struct pollfd *fds, nfds_t nfds, int timeout, size_t fdslen)
{
    if (fdslen / sizeof(*fds) < nfds)
        return real_poll_chk(fds, nfds, timeout, fdslen);
    return poll_entry(fds, nfds, timeout);
}

}  // namespace hstk

IP_EXPORT int select(int nfds, fd_set *rd, fd_set *wr, fd_set *ex, struct timeval *tv)
{
    ip_tramp_need(IP_TRAMP_LEVEL_TRAMPOLINE);
    if (nfds < 0) {
        errno = EINVAL;
        return -1;
    }
    if (!sets_any_accel(nfds, rd, wr, ex))
        return origsocket.select(nfds, rd, wr, ex, tv);
    timeo_t deadline = -1;
    if (tv != nullptr) {
        if (tv->tv_sec < 0 || tv->tv_usec < 0) {
            errno = EINVAL;
            return -1;
        }
        struct timespec ts = {tv->tv_sec + tv->tv_usec / 1000000, (tv->tv_usec % 1000000) * 1000};
        timeo_from_timespec(&ts, &deadline);
    }
    int r = select_emulated(nfds, rd, wr, ex, deadline, nullptr);
    if (tv != nullptr && r >= 0) {
        /* As the kernel does: the time that was left. */
        int64_t left = deadline < 0 ? 0 : deadline - mono_now_ns();
        if (left < 0)
            left = 0;
        tv->tv_sec = left / 1000000000;
        tv->tv_usec = (left % 1000000000) / 1000;
    }
    return r;
}

IP_EXPORT int pselect(int nfds, fd_set *rd, fd_set *wr, fd_set *ex, const struct timespec *ts, const sigset_t *mask)
{
    ip_tramp_need(IP_TRAMP_LEVEL_TRAMPOLINE);
    if (nfds < 0) {
        errno = EINVAL;
        return -1;
    }
    timeo_t deadline;
    if (!sets_any_accel(nfds, rd, wr, ex) || !timeo_from_timespec(ts, &deadline))
        return real_call<pselect_t>(pselect_fn, "pselect")(nfds, rd, wr, ex, ts, mask);
    return select_emulated(nfds, rd, wr, ex, deadline, mask);
}
