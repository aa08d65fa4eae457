/*
 * ip_epoll.h - what the epoll emulation and the poll and select emulation
 * share: deadlines, the caller's signal mask during a busy wait, the
 * emulation record of an epoll descriptor.
 *
 * Place in the call chain: the poll, ppoll, select, pselect and epoll_*
 * interposers (ip_poll.cpp, ip_epoll.cpp) -> the transports' poll and
 * get_poll_fds operations for accelerated sockets, the real calls for the
 * rest. A set without any accelerated socket is handed to the kernel as it
 * came, so that its time-out and error answers stay the kernel's own.
 *
 * Deadlines are read on CLOCK_MONOTONIC: a wait never ends before its
 * time-out and does not depend on the stack's progress thread.
 */
#ifndef HSTK_LDSHIM_IP_EPOLL_H
#define HSTK_LDSHIM_IP_EPOLL_H

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <sys/epoll.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>

#include "ip_sock.h"

namespace hstk {

/* A deadline in monotonic nanoseconds; -1 for none. */
using timeo_t = int64_t;

int64_t mono_now_ns();
/* Negative: none; 0: already due; else now + ms. */
timeo_t ticks_timeout_init(int timeout_ms);
/* From a timespec (none: no deadline); false for an invalid one. */
bool timeo_from_timespec(const struct timespec *ts, timeo_t *out);
bool ticks_is_timedout(timeo_t t);
bool ticks_is_timedout_at(timeo_t t, int64_t now);
/* Milliseconds left, rounded up so that a kernel wait never ends early;
 * -1 for no deadline. */
int ticks_to_ms_left(timeo_t t);
/* The time left as a timespec; none (null) for no deadline. */
const struct timespec *timeo_left(timeo_t t, struct timespec *buf);

/* How often a busy wait also asks the kernel about descriptors that only
 * back up accelerated sockets (their kernel twins). */
inline constexpr int64_t kKernelCheckNs = 100000;

/* Blocking mode: waits sleep in the kernel on the sockets' wake-up
 * descriptors instead of spinning. */
bool emul_blocking();

/* Descriptor kinds whose readiness the kernel knows for an accelerated
 * record: a listening socket whose kernel socket listens too, a stack TCP
 * socket that is only bound. */
inline bool sk_kernel_backed(const ip_sock_common *sk)
{
    if (!sk_is_accel(sk))
        return true;
    int st = sk_state(sk);
    return st == SK_LISTEN_NATIVE ||
           (st == SK_BOUND && sk->sk_amode.load(std::memory_order_relaxed) == SK_AMODE_BSDTCP);
}

/* A datagram socket's kernel twin receives what the host delivers to it
 * (replies to sends made through the kernel, fragments, loopback): its
 * readability counts as the socket's. */
inline bool sk_has_twin(const ip_sock_common *sk)
{
    return sk_is_accel(sk) && sk->sk_type == SOCK_DGRAM;
}
inline constexpr short kTwinEvents = POLLIN | POLLRDNORM | POLLERR;

/* The caller's signal mask for the length of a busy wait (ppoll, pselect,
 * epoll_pwait); the old mask comes back at the end. Set after the wait has
 * entered the busy-wait marking, so that a signal the new mask lets through
 * ends the wait with EINTR. */
class wait_sigmask {
public:
    explicit wait_sigmask(const sigset_t *mask);
    ~wait_sigmask();
    wait_sigmask(const wait_sigmask &) = delete;
    wait_sigmask &operator=(const wait_sigmask &) = delete;

private:
    bool set_ = false;
    sigset_t old_;
};

/* The poll emulation's core, also used by select and pselect; fds holds no
 * descriptor of the caller's beyond nfds. */
int poll_emulated(struct pollfd *fds, nfds_t nfds, timeo_t deadline, const sigset_t *mask);
/* The real poll of fds for a busy wait that sleeps (blocking mode): a
 * signal the thread took since its last look at the mark (ctx) ends it
 * with EINTR, also one that comes just before the sleep. */
struct hstk_shim_context;
int kernel_sleep(struct pollfd *fds, nfds_t nfds, int timeout_ms, const hstk_shim_context *ctx);
/* A record served by the kernel that still has a transport state: a
 * listener handed over at a fork may hold connections for its accept (a
 * hint, read without a reference). */
bool sk_may_keep(const ip_sock_common *sk);
/* True when some descriptor in fds has an accelerated record, or one that
 * may hold connections handed over (a hint: the emulation checks again
 * under references). */
bool poll_any_accel(const struct pollfd *fds, nfds_t nfds);
/* __poll_chk: the C library's size check, then poll. */
int poll_chk_emulated(struct pollfd *fds, nfds_t nfds, int timeout, size_t fdslen);

/* Entry of an epoll set: a watched socket or descriptor. */
struct ip_epoll_entry {
    int ee_fd;                 /* the record's sockfd, or the untracked descriptor */
    struct epoll_event ee_ev;  /* the caller's events (disarmed by a one-shot report) and data */
    ip_sock_common *sk;        /* referenced while in the set; none above the table */
    uint8_t kreg;              /* kernel registration of ee_fd: kRegNone, kRegFull, kRegTwin */
    bool tpoll;                /* tested through its transport */
    bool kept;                 /* a listener handed over at a fork, readable for the connections kept */
    uint8_t nwake;             /* wake-up descriptors registered for it (blocking mode) */
    int wake[4];
    uint64_t rep_pass;         /* the pass that reported it, and where */
    int rep_slot;
};

struct ip_epoll_wake {
    int fd;
    int refs;
};

/* Emulation record of an epoll descriptor. */
struct ip_epoll {
    int epfd;
    pthread_mutex_t eplock;        /* the entries and the wake-up counts */
    pthread_mutex_t ep_block_lock; /* the one thread in a blocking wait */
    std::atomic<uint32_t> waiters; /* threads waiting for eplock outside epoll_wait */
    std::atomic<uint32_t> users;   /* the table's reference and one per call in progress */
    std::atomic<bool> closed;
    unsigned nfds_alloc;
    unsigned nfds_entries;
    ip_epoll_entry *entries;
    unsigned n_tpoll;              /* entries tested through a transport */
    unsigned n_nowake;             /* of those, entries without a wake-up descriptor */
    unsigned n_kreg;               /* kernel registrations (entries and wake-ups) */
    unsigned n_kept;               /* entries marked kept */
    ip_epoll_wake *soft;
    int num_soft;
    int alloc_soft;
    uint64_t pass_seq;
    int64_t last_kcheck;           /* monotonic ns of the last zero-time kernel check */
    pid_t owner;                   /* the process that made it (a fork's child shares its kernel set) */
};

/* Registers the kernel descriptor of a socket that has just started
 * listening with every epoll set it belongs to (stack transport's listen). */
void epoll_add_native(ip_sock_common *sk);

}  // namespace hstk

#endif
