/*
 * ip_intercept.h - what the interposed entry points share.
 *
 * An entry point that takes a descriptor: negative numbers go to the C
 * library as they are; otherwise the record in
 * the slot is acquired for the call, an accelerated record's transport
 * serves it, anything else goes to the C library, and the record is
 * released on every way out.
 */
#ifndef HSTK_LDSHIM_IP_INTERCEPT_H
#define HSTK_LDSHIM_IP_INTERCEPT_H

#include "ip_proto_socket.h"
#include "ip_sock.h"
#include "ip_trace.h"
#include "ip_trampoline.h"
#include "shim_if/hstk_shim_context.h"
#include "shim_if/hstk_socket_functions.h"

/* Interposers are exported under the C library's names. */
#define IP_EXPORT extern "C" __attribute__((visibility("default")))

namespace hstk {

/* The record of a descriptor for the length of one call; its transport
 * state stays while the call lasts (a demotion in another thread waits).
 * A call on an accelerated socket is a busy wait from its start: a signal
 * handled before the call reaches its wait (a connect still sending its
 * SYN) still ends that wait; the mark of one that came to no wait is
 * consumed when the call ends. */
class sk_hold {
public:
    explicit sk_hold(int fd) : sk_(sk_fd_acquire_call(fd)), prev_(sk_own_call)
    {
        if (sk_ != nullptr) {
            sk_own_call = {sk_, prev_.sk == sk_ ? prev_.depth + 1 : 1};
            if (sk_is_accel(sk_))
                hstk_shim_enter(&ctx_);
        }
    }
    ~sk_hold()
    {
        if (sk_ != nullptr) {
            if (ctx_ != nullptr) {
                int e = errno;
                hstk_shim_exit(ctx_);
                errno = e;
            }
            sk_own_call = prev_;
            sk_fd_release_call(sk_);
        }
    }
    sk_hold(const sk_hold &) = delete;
    sk_hold &operator=(const sk_hold &) = delete;
    ip_sock_common *get() const { return sk_; }
    bool accel() const { return sk_is_accel(sk_); }

private:
    ip_sock_common *sk_;
    sk_call_mark prev_;
    hstk_shim_context_t *ctx_ = nullptr;
};

/* The descriptor-call pattern: `accel(record)` for an accelerated record,
 * else `real()`; negative numbers go to `real()` at once. */
template <class Accel, class Real>
inline auto with_record(int fd, Accel accel, Real real) -> decltype(real())
{
    if (!ip_fd_tracked(fd))
        return real();
    sk_hold h(fd);
    return h.accel() ? accel(h.get()) : real();
}

/* errno for a FUNC_OUT line: the call's errno when it failed, else 0. */
inline int trace_errno(long result) { return result == -1 ? errno : 0; }

/* recvmsg as the interposer serves it (recvmmsg loops over it). */
ssize_t ip_recvmsg(int fd, struct msghdr *msg, int flags);

/* Removes a socket from every epoll set it belongs to (close, fclose), and
 * drops the emulation record of an epoll descriptor being closed (ip_epoll.cpp). */
void epoll_fd_close(ip_sock_common *sk);
void epoll_destroy(int epfd);

}  // namespace hstk

#endif
