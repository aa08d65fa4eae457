/*
 * ip_intercept_io.cpp - interposed data-transfer calls: send, sendto,
 * sendmsg, sendmmsg, write, writev, recv, recvfrom, recvmsg, recvmmsg, read, readv,
 * the fortified __recv_chk, __recvfrom_chk, __read_chk and __poll_chk.
 *
 * Place in the call chain: the application -> here -> the transport's
 * sendto/sendmsg/recvfrom/recvmsg, or the C library through origsocket.
 *
 * Plain sends and writes become sendto without a destination, and only on
 * connected sockets; reads become recvfrom; vectored calls map onto the
 * single-buffer and message operations. A send that the transport gave up
 * on during the call (the socket was demoted) leaves through the kernel
 * socket. Each entry point makes sure the real-call table exists first: a
 * library's constructor may read or write before this library's has run. The hot path adds to the transport's work one bound test, one
 * reference taken and dropped, and two mask tests for the trace lines.
 */
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "ip_epoll.h"
#include "ip_intercept.h"

namespace hstk {

namespace {

/* send and write on an accelerated record. */
ssize_t connected_send(ip_sock_common *sk, const void *buf, size_t len, int flags)
{
    // The check sits here because the transport gets no destination below, so it needs a peer
    // already set. A socket still connecting also gets ENOTCONN, and nothing is handed to the
    // transport.
    if (sk_state(sk) != SK_CONNECTED) {
        errno = ENOTCONN;
        return -1;
    }
    ssize_t r = sk->fops->sendto(sk, buf, len, flags, nullptr, 0);
    // The state is read again because sendto may have demoted the record while it ran. While the
    // record is still accelerated, r is final, even -1, so a transport error is not retried
    // through the kernel. After a demotion r is dropped and the whole buffer goes to the kernel
    // socket with the same flags.
    if (sk_is_accel(sk))
        return r;
    return origsocket.sendto(sk->sockfd, buf, len, flags, nullptr, 0);
}

}  // namespace

// Common body of recv, recvfrom and, for lengths within the buffer, their two fortified forms. The
// trace lines say "recvfrom" whichever of them was called. Callers without use for the sender's
// address pass null for from and fromlen.
__attribute__((always_inline)) inline ssize_t ip_recvfrom(int fd, void *buf, size_t len, int flags,
                                                          struct sockaddr *from, socklen_t *fromlen)
{
    ip_tramp_need(IP_TRAMP_LEVEL_TRAMPOLINE);
    HSTK_LOG_FN(_HSTK_FUNC_IN, "recvfrom", "fd %d msg %p len %d flags %d", fd, buf, static_cast<int>(len), flags);
    // An untracked number takes no hold and leaves no FUNC_OUT line; its result comes straight
    // from the C library.
    if (!ip_fd_tracked(fd))
        return origsocket.recvfrom(fd, buf, len, flags, from, fromlen);
    // The hold lasts until the function returns, so a demotion in another thread cannot take the
    // transport state away while recvfrom is waiting in it. Its destructor puts errno back after
    // leaving the shim context, so the caller sees the errno of the receive.
    sk_hold h(fd);
    ssize_t r;
    if (h.accel()) {
        // Unlike on the send side, the state is not read again afterwards: what the transport
        // returned is the result of the call, even if the record was demoted meanwhile.
        r = h.get()->fops->recvfrom(h.get(), buf, len, flags, from, fromlen);
        HSTK_LOG_FN(_HSTK_FUNC_OUT, "recvfrom", "ret %d (errno %d) [TA]", static_cast<int>(r), trace_errno(r));
        return r;
    }
    r = origsocket.recvfrom(fd, buf, len, flags, from, fromlen);
    HSTK_LOG_FN(_HSTK_FUNC_OUT, "recvfrom", "ret %d (errno %d)", static_cast<int>(r), trace_errno(r));
    return r;
}

__attribute__((always_inline)) inline ssize_t ip_read(int fd, void *buf, size_t count)
{
    ip_tramp_need(IP_TRAMP_LEVEL_TRAMPOLINE);
    HSTK_LOG_FN(_HSTK_FUNC_IN, "read", "fd %d buf %p count %d ", fd, buf, static_cast<int>(count));
    if (!ip_fd_tracked(fd))
        return origsocket.read(fd, buf, count);
    sk_hold h(fd);
    // On an accelerated record a read is a receive with no flags and no sender address. The record
    // is acquired even when the kernel ends up serving the call, since only the held record tells
    // which side it belongs to.
    ssize_t r = h.accel() ? h.get()->fops->recvfrom(h.get(), buf, count, 0, nullptr, nullptr)
                          : origsocket.read(fd, buf, count);
    HSTK_LOG_FN(_HSTK_FUNC_OUT, "read", "ret %d (errno %d)", static_cast<int>(r), trace_errno(r));
    return r;
}

ssize_t ip_recvmsg(int fd, struct msghdr *msg, int flags)
{
    ip_tramp_need(IP_TRAMP_LEVEL_TRAMPOLINE);
    HSTK_LOG_FN(_HSTK_FUNC_IN, "recvmsg", "fd %d msg %p flags %d", fd, static_cast<void *>(msg), flags);
    if (!ip_fd_tracked(fd))
        return origsocket.recvmsg(fd, msg, flags);
    // Each call takes its own hold, so a caller that loops over this function, as recvmmsg does,
    // has the choice between transport and kernel made anew for each message.
    sk_hold h(fd);
    ssize_t r;
    if (h.accel()) {
        r = h.get()->fops->recvmsg(h.get(), msg, flags);
        HSTK_LOG_FN(_HSTK_FUNC_OUT, "recvmsg", "ret %d (errno %d) [TA]", static_cast<int>(r), trace_errno(r));
        return r;
    }
    r = origsocket.recvmsg(fd, msg, flags);
    HSTK_LOG_FN(_HSTK_FUNC_OUT, "recvmsg", "ret %d (errno %d)", static_cast<int>(r), trace_errno(r));
    return r;
}

}  // namespace hstk

using namespace hstk;

IP_EXPORT ssize_t send(int fd, const void *buf, size_t len, int flags)
{
    ip_tramp_need(IP_TRAMP_LEVEL_TRAMPOLINE);
    HSTK_LOG(_HSTK_FUNC_IN, "fd %d buf %p len %d flags %d", fd, buf, static_cast<int>(len), flags);
    if (!ip_fd_tracked(fd))
        return origsocket.send(fd, buf, len, flags);
    // The hold also covers the kernel send inside connected_send, which still reads sockfd from
    // the record after a demotion.
    sk_hold h(fd);
    ssize_t r;
    if (h.accel()) {
        r = connected_send(h.get(), buf, len, flags);
        // The [TA] mark tells that the record was accelerated when the call began; connected_send
        // may still have finished the send through the kernel.
        HSTK_LOG(_HSTK_FUNC_OUT, "ret %d (errno %d) [TA]", static_cast<int>(r), trace_errno(r));
        return r;
    }
    r = origsocket.send(fd, buf, len, flags);
    HSTK_LOG(_HSTK_FUNC_OUT, "ret %d (errno %d)", static_cast<int>(r), trace_errno(r));
    return r;
}

IP_EXPORT ssize_t write(int fd, const void *buf, size_t count)
{
    ip_tramp_need(IP_TRAMP_LEVEL_TRAMPOLINE);
    HSTK_LOG(_HSTK_FUNC_IN, "fd %d buf %p count %d ", fd, buf, static_cast<int>(count));
    if (!ip_fd_tracked(fd))
        return origsocket.write(fd, buf, count);
    sk_hold h(fd);
    ssize_t r = h.accel() ? connected_send(h.get(), buf, count, 0) : origsocket.write(fd, buf, count);
    HSTK_LOG(_HSTK_FUNC_OUT, "ret %d (errno %d)", static_cast<int>(r), trace_errno(r));
    return r;
}

IP_EXPORT ssize_t sendto(int fd, const void *buf, size_t len, int flags, const struct sockaddr *to,
                         socklen_t tolen)
{
    ip_tramp_need(IP_TRAMP_LEVEL_TRAMPOLINE);
    // The mask is tested outside the macro so that the address is turned into text only when entry
    // tracing is on, and only for a destination that is not null.
    if (LogDebug_mask & _HSTK_FUNC_IN)
        HSTK_LOG(_HSTK_FUNC_IN, "fd: %d %s", fd,
                 to != nullptr ? inadport_decimal(reinterpret_cast<const struct sockaddr_in *>(to)) : "NULL");
    if (!ip_fd_tracked(fd))
        return origsocket.sendto(fd, buf, len, flags, to, tolen);
    sk_hold h(fd);
    ip_sock_common *sk = h.get();
    ssize_t r;
    if (h.accel()) {
        r = sk->fops->sendto(sk, buf, len, flags, to, tolen);
        // Same rule as in connected_send: the transport's result stands only while the record is
        // still accelerated. Otherwise control falls through to the kernel send below, which
        // repeats the call with the same buffer and destination.
        if (sk_is_accel(sk)) {
            HSTK_LOG(_HSTK_FUNC_OUT, "ret %d (errno %d) [TA]", static_cast<int>(r), trace_errno(r));
            return r;
        }
    }
    /* Not accelerated, or demoted during the call: the kernel sends it. */
    r = origsocket.sendto(fd, buf, len, flags, to, tolen);
    HSTK_LOG(_HSTK_FUNC_OUT, "ret %d (errno %d)", static_cast<int>(r), trace_errno(r));
    return r;
}

IP_EXPORT ssize_t sendmsg(int fd, const struct msghdr *msg, int flags)
{
    ip_tramp_need(IP_TRAMP_LEVEL_TRAMPOLINE);
    HSTK_LOG(_HSTK_FUNC_IN, "fd: %d %p flags: %d", fd, static_cast<const void *>(msg), flags);
    if (!ip_fd_tracked(fd))
        return origsocket.sendmsg(fd, msg, flags);
    sk_hold h(fd);
    ip_sock_common *sk = h.get();
    ssize_t r;
    if (h.accel()) {
        socklen_t namelen = msg->msg_namelen;
        // An unconnected socket must name a destination of exactly the size of an IPv4 address
        // structure, or of an IPv6 one if the socket itself is AF_INET6. An AF_INET socket given a
        // sockaddr_in6 length fails with EINVAL, and so does a length of 0. A connected socket
        // skips this test.
        bool name_ok = namelen == sizeof(struct sockaddr_in) ||
                       (sk->af == AF_INET6 && namelen == sizeof(struct sockaddr_in6));
        if (sk_state(sk) == SK_CONNECTED || name_ok) {
            r = sk->fops->sendmsg(sk, msg, flags);
        } else {
            errno = EINVAL;
            r = -1;
        }
        HSTK_LOG(_HSTK_FUNC_OUT, "ret %d (errno %d) [TA]", static_cast<int>(r), trace_errno(r));
        return r;
    }
    r = origsocket.sendmsg(fd, msg, flags);
    HSTK_LOG(_HSTK_FUNC_OUT, "ret %d (errno %d)", static_cast<int>(r), trace_errno(r));
    return r;
}

/*
 * A loop of the sendmsg entry point on an accelerated socket (the kernel
 * socket under it could not send to where the transport sends). The count
 * of messages sent; -1 with the first one's errno when none was.
 */
IP_EXPORT int sendmmsg(int fd, struct mmsghdr *vec, unsigned int vlen, int flags)
{
    ip_tramp_need(IP_TRAMP_LEVEL_TRAMPOLINE);
    bool accel = false;
    // The hold ends with this block, as it only serves to pick the path. Every sendmsg in the loop
    // below takes its own, so a demotion waits for one message at most, and messages after it go
    // out through the kernel.
    if (ip_fd_tracked(fd)) {
        sk_hold h(fd);
        accel = h.accel();
    }
    if (!accel) {
        // Looked up on the first call that needs it and then kept. Threads that arrive together
        // may each do the lookup and store their result; the release store pairs with the acquire
        // load above it.
        static std::atomic<void *> real_fn;
        void *fn = real_fn.load(std::memory_order_acquire);
        if (fn == nullptr) {
            fn = hstk_real_function("sendmmsg");
            real_fn.store(fn, std::memory_order_release);
        }
        return reinterpret_cast<int (*)(int, struct mmsghdr *, unsigned int, int)>(fn)(fd, vec, vlen, flags);
    }
    unsigned n = 0;
    for (; n < vlen; n++) {
        ssize_t r = sendmsg(fd, &vec[n].msg_hdr, flags);
        // An error after the first message is not reported, only the shorter count. With vlen 5
        // and a failure on the third message, n is 2: the call returns 2 and vec[2].msg_len is
        // left as it was. A vlen of 0 returns 0.
        if (r < 0) {
            if (n == 0)
                return -1;
            break;
        }
        vec[n].msg_len = static_cast<unsigned>(r);
    }
    return static_cast<int>(n);
}

IP_EXPORT ssize_t writev(int fd, const struct iovec *iov, int iovcnt)
{
    ip_tramp_need(IP_TRAMP_LEVEL_TRAMPOLINE);
    HSTK_LOG(_HSTK_FUNC_IN, "iov %p iovcnt %d ", static_cast<const void *>(iov), iovcnt);
    if (!ip_fd_tracked(fd))
        return origsocket.writev(fd, iov, iovcnt);
    sk_hold h(fd);
    ip_sock_common *sk = h.get();
    ssize_t r;
    if (!h.accel()) {
        r = origsocket.writev(fd, iov, iovcnt);
    } else if (sk_state(sk) != SK_CONNECTED) {
        // The same rule as for send and write, repeated here because a vector goes through the
        // transport's sendmsg and not through connected_send.
        errno = ENOTCONN;
        r = -1;
    } else {
        // The zeroed header carries no destination and no control data, so the transport has only
        // the vector and the connected peer to go by.
        struct msghdr msg = {};
        msg.msg_iov = const_cast<struct iovec *>(iov);
        // A negative count would turn into a huge size_t, so it is passed on as an empty vector.
        msg.msg_iovlen = iovcnt > 0 ? static_cast<size_t>(iovcnt) : 0;
        r = sk->fops->sendmsg(sk, &msg, 0);
    }
    HSTK_LOG(_HSTK_FUNC_OUT, "ret %d (errno %d)", static_cast<int>(r), trace_errno(r));
    return r;
}

IP_EXPORT ssize_t recv(int fd, void *buf, size_t len, int flags)
{
    return ip_recvfrom(fd, buf, len, flags, nullptr, nullptr);
}

IP_EXPORT ssize_t recvfrom(int fd, void *buf, size_t len, int flags, struct sockaddr *from, socklen_t *fromlen)
{
    return ip_recvfrom(fd, buf, len, flags, from, fromlen);
}

IP_EXPORT ssize_t recvmsg(int fd, struct msghdr *msg, int flags)
{
    return ip_recvmsg(fd, msg, flags);
}

IP_EXPORT int recvmmsg(int fd, struct mmsghdr *vec, unsigned int vlen, int flags, struct timespec *timeout)
{
    ip_tramp_need(IP_TRAMP_LEVEL_TRAMPOLINE);
    bool accel = false;
    if (ip_fd_tracked(fd)) {
        // As in sendmmsg, this hold only picks the path and is dropped before the loop; ip_recvmsg
        // acquires the record again for each message.
        sk_hold h(fd);
        accel = h.accel();
    }
    if (!accel) {
        recvmmsg_fn real = real_recvmmsg();
        // The C library may have no recvmmsg, in which case a call the transport does not serve
        // fails with ENOSYS.
        if (real == nullptr) {
            errno = ENOSYS;
            return -1;
        }
        return real(fd, vec, vlen, flags, timeout);
    }
    struct timeval deadline = {};
    if (timeout != nullptr) {
        gettimeofday(&deadline, nullptr);
        deadline.tv_sec += timeout->tv_sec;
        // Nanoseconds are cut down to whole microseconds, and the sum may pass one second, hence
        // the carry. Starting at 10 s 900000 us with a timeout of 1 s 250000000 ns gives 11 s
        // 1150000 us, which becomes 12 s 150000 us.
        deadline.tv_usec += timeout->tv_nsec / 1000;
        if (deadline.tv_usec > 999999) {
            deadline.tv_sec += deadline.tv_usec / 1000000;
            deadline.tv_usec %= 1000000;
        }
    }
    unsigned n = 0;
    int first_errno = 0;
    for (unsigned i = 0; i < vlen; i++) {
        ssize_t r = ip_recvmsg(fd, &vec[i].msg_hdr, flags);
        if (r < 0) {
            // Only a failure on the first message is reported to the caller. A later one ends the
            // loop with n above 0, so the count is returned and first_errno is not used.
            if (i == 0)
                first_errno = errno;
            break;
        }
        vec[i].msg_len = static_cast<unsigned>(r);
        n++;
        // Only the first message may be waited for; the flag stays set for the rest of the loop,
        // which then takes what is already there.
        if (flags & MSG_WAITFORONE)
            flags |= MSG_DONTWAIT;
        // The deadline is looked at only after a message has arrived. ip_recvmsg is given no time
        // limit, so a receive that is waiting is not cut short by it. A deadline equal to now
        // counts as passed.
        if (timeout != nullptr) {
            struct timeval now;
            gettimeofday(&now, nullptr);
            if (!timercmp(&now, &deadline, <))
                break;
        }
    }
    // A vlen of 0 never enters the loop and returns 0, not an error.
    if (n == 0 && vlen != 0) {
        errno = first_errno;
        return -1;
    }
    return static_cast<int>(n);
}

IP_EXPORT ssize_t read(int fd, void *buf, size_t count)
{
    return ip_read(fd, buf, count);
}

IP_EXPORT ssize_t readv(int fd, const struct iovec *iov, int iovcnt)
{
    ip_tramp_need(IP_TRAMP_LEVEL_TRAMPOLINE);
    HSTK_LOG(_HSTK_FUNC_IN, "iov %p iovcnt %d ", static_cast<const void *>(iov), iovcnt);
    if (!ip_fd_tracked(fd))
        return origsocket.readv(fd, iov, iovcnt);
    sk_hold h(fd);
    ip_sock_common *sk = h.get();
    ssize_t r;
    if (!h.accel()) {
        r = origsocket.readv(fd, iov, iovcnt);
    } else if (iovcnt <= 0) {
        errno = EINVAL;
        r = -1;
    } else if (iovcnt == 1) {
        // A single buffer is filled directly, without the extra copy needed below.
        r = sk->fops->recvfrom(sk, iov[0].iov_base, iov[0].iov_len, 0, nullptr, nullptr);
    } else {
        // The transport's recvfrom fills one buffer, so several are served by one receive of their
        // total size, which is then spread out. One receive per buffer could wait again after data
        // had come, and would take a new datagram for each buffer.
        size_t total = 0;
        for (int i = 0; i < iovcnt; i++)
            total += iov[i].iov_len;
        // malloc(0) may return null, which would be taken for a lack of memory, so at least one
        // byte is requested.
        char *data = static_cast<char *>(malloc(total != 0 ? total : 1));
        if (data == nullptr) {
            errno = ENOMEM;
            r = -1;
        } else {
            r = sk->fops->recvfrom(sk, data, total, 0, nullptr, nullptr);
            size_t at = 0;
            // Buffers are filled in order, and only with what arrived. For r = 10 and lengths 4, 4
            // and 8, the copies are 4, 4 and 2 bytes. With r at 0 or -1 nothing is copied.
            for (int i = 0; r > 0 && i < iovcnt && at < static_cast<size_t>(r); i++) {
                size_t n = iov[i].iov_len < static_cast<size_t>(r) - at ? iov[i].iov_len : static_cast<size_t>(r) - at;
                memcpy(iov[i].iov_base, data + at, n);
                at += n;
            }
            // free may change errno, and the trace line and the caller still need the one from the
            // receive.
            int e = errno;
            free(data);
            errno = e;
        }
    }
    HSTK_LOG(_HSTK_FUNC_OUT, "ret %d (errno %d)", static_cast<int>(r), trace_errno(r));
    return r;
}

/*
 * The fortified entries keep their overflow check: a length above the
 * buffer goes to the C library's own entry, which ends the process the way
 * every fortified call does. Within the buffer they are the plain calls.
 */
extern "C" ssize_t __recv_chk(int fd, void *buf, size_t len, size_t buflen, int flags);
extern "C" ssize_t __recvfrom_chk(int fd, void *buf, size_t len, size_t buflen, int flags, struct sockaddr *from,
                                  socklen_t *fromlen);
extern "C" ssize_t __read_chk(int fd, void *buf, size_t nbytes, size_t buflen);
extern "C" int __poll_chk(struct pollfd *fds, nfds_t nfds, int timeout, size_t fdslen);

namespace {

// Returns the C library's own entry as the function type F, which the caller must spell out to
// match the name. The lookup happens on the first overlong call and is kept in slot, where null
// means not looked up yet.
template <class F>
F real_chk(std::atomic<void *> &slot, const char *name)
{
    void *fn = slot.load(std::memory_order_acquire);
    if (fn == nullptr) {
        fn = hstk_real_function(name);
        slot.store(fn, std::memory_order_release);
    }
    return reinterpret_cast<F>(fn);
}

std::atomic<void *> recv_chk_fn, recvfrom_chk_fn, read_chk_fn;

}  // namespace

IP_EXPORT ssize_t __recv_chk(int fd, void *buf, size_t len, size_t buflen, int flags)
{
    // A length equal to the buffer is still within it: 64 into 64 is a plain receive, 65 goes to
    // the C library. The real-call table need not be prepared here, as ip_recvfrom does that
    // itself and this branch uses its own lookup.
    if (len > buflen)
        return real_chk<ssize_t (*)(int, void *, size_t, size_t, int)>(recv_chk_fn, "__recv_chk")(fd, buf, len,
                                                                                                  buflen, flags);
    return ip_recvfrom(fd, buf, len, flags, nullptr, nullptr);
}

IP_EXPORT ssize_t __recvfrom_chk(int fd, void *buf, size_t len, size_t buflen, int flags, struct sockaddr *from,
                                 socklen_t *fromlen)
{
    if (len > buflen)
        return real_chk<ssize_t (*)(int, void *, size_t, size_t, int, struct sockaddr *, socklen_t *)>(
            recvfrom_chk_fn, "__recvfrom_chk")(fd, buf, len, buflen, flags, from, fromlen);
    return ip_recvfrom(fd, buf, len, flags, from, fromlen);
}

IP_EXPORT ssize_t __read_chk(int fd, void *buf, size_t nbytes, size_t buflen)
{
    if (nbytes > buflen)
        return real_chk<ssize_t (*)(int, void *, size_t, size_t)>(read_chk_fn, "__read_chk")(fd, buf, nbytes,
                                                                                             buflen);
    return ip_read(fd, buf, nbytes);
}

/* Fortified poll goes where poll goes, after the C library's size check. */
IP_EXPORT int __poll_chk(struct pollfd *fds, nfds_t nfds, int timeout, size_t fdslen)
{
    // The size of the array is passed on untested; no record is held here, since the call may name
    // many descriptors.
    return poll_chk_emulated(fds, nfds, timeout, fdslen);
}
