/*
 * ip_intercept.cpp - interposed socket, control and descriptor calls:
 * socket, bind, listen, accept, accept4, connect, getsockname, getpeername,
 * getsockopt, setsockopt, shutdown, ioctl, fcntl (and fcntl64), dup, dup2,
 * dup3, close, fork, daemon, fdopen, fclose.
 *
 * Place in the call chain: the application (or any library in the process)
 * -> here -> the record's transport, or the C library through origsocket.
 *
 * The entry points take no lock: the call's reference keeps the record
 * alive and the transports serialise their own state. A descriptor made by
 * dup, dup2, dup3 or F_DUPFD from an accelerated one shares its record.
 */
#include "ip_intercept.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "kop_timing.h"
#include "qel.h"

namespace hstk {

namespace {

/* The kernel handed out `fd` afresh: a record still in its slot belongs to
 * a descriptor that was closed behind the library's back. */
void sk_fd_forget(int fd)
{
    if (!ip_fd_tracked(fd))
        return;
    ip_sock_common *old = sk_fd_lookup(fd);
    if (old == nullptr)
        return;
    if (old->sockfd == fd)
        old->sk_fd_gone = true;
    sk_fd_update(fd, nullptr);
}

/* Makes `n`, a new kernel descriptor for the socket of `sk`, share the
 * record. An accelerated socket cannot live under a number without a slot
 * (no memory left for it): the descriptor is closed again, ENOMEM. */
int share_record(ip_sock_common *sk, int n)
{
    if (n < 0)
        return n;
    if (ip_fd_room(n) == nullptr) {
        origsocket.close(n);
        errno = ENOMEM;
        return -1;
    }
    sk_fd_hold(sk);
    if (!sk_fd_update(n, sk))
        sk_fd_release(sk);
    return n;
}

/* Close-on-exec on a descriptor's kernel socket: what exec looks at, also
 * for an accelerated socket (the record is the process's own). 0, or -1
 * with errno. */
int set_cloexec(int fd)
{
    int fl = origsocket.fcntl(fd, F_GETFD);
    if (fl == -1 || origsocket.fcntl(fd, F_SETFD, fl | FD_CLOEXEC) == -1)
        return -1;
    return 0;
}

const char *addr_text(const struct sockaddr *addr)
{
    return addr != nullptr ? inadport_decimal(reinterpret_cast<const struct sockaddr_in *>(addr)) : "NULL";
}

/* The NIC-time request's endpoint and the CPU cycle rate, set once. */
std::atomic<qel_device_t> nic_time_dev{nullptr};
std::atomic<uint64_t> cycle_rate{0};

int nic_time(int fd, qel_ticks_t *out)
{
    if (cycle_rate.load(std::memory_order_relaxed) == 0)
        cycle_rate.store(kop_cycles_per_second(), std::memory_order_relaxed);
    qel_device_t dev = nic_time_dev.load(std::memory_order_acquire);
    if (dev == nullptr) {
        const char *env = getenv("QEL_IP_ADDRESS");
        struct in_addr addr;
        qel_device_t opened = nullptr;
        if (env == nullptr || inet_pton(AF_INET, env, &addr) != 1 ||
            qel_open(&addr, QEL_OPEN_HW_TIMESTAMPING, &opened) != 0) {
            errno = EFAULT;
            return -1;
        }
        qel_device_t expected = nullptr;
        if (nic_time_dev.compare_exchange_strong(expected, opened, std::memory_order_acq_rel)) {
            dev = opened;
        } else {
            qel_close(opened);
            dev = expected;
        }
    }
    HSTK_LOG_FN(_HSTK_INFO, "ioctl", "fd %d: Getting NIC time\n", fd);
    qel_ticks_t t;
    kop_cycles_t c0 = kop_get_cycles();
    int rc = qel_getticks(dev, &t);
    kop_cycles_t c1 = kop_get_cycles();
    uint64_t rate = cycle_rate.load(std::memory_order_relaxed);
    t.host_nsecs_delay = rate != 0 ? static_cast<uint64_t>((static_cast<unsigned __int128>(c1 - c0) * 1000000000u) / rate) : 0;
    *out = t;
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return 0;
}

int do_fcntl(int fd, int cmd, unsigned long arg)
{
    ip_tramp_need(IP_TRAMP_LEVEL_TRAMPOLINE);
    HSTK_LOG_FN(_HSTK_FUNC_IN, "fcntl", "fd %d cmd %d ", fd, cmd);
    if (!ip_fd_tracked(fd))
        return origsocket.fcntl(fd, cmd, arg);
    sk_hold h(fd);
    ip_sock_common *sk = h.get();
    int r;
    if (!h.accel()) {
        r = origsocket.fcntl(fd, cmd, arg);
        if ((cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) && r >= 0)
            sk_fd_forget(r);
    } else if (cmd == F_GETFD) {
        HSTK_LOG_FN(_HSTK_INFO, "fcntl", "fd %d defers F_GETFD to OS", fd);
        r = origsocket.fcntl(fd, cmd, arg);
    } else if (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) {
        /* A duplicate like dup's: it shares the record. */
        r = share_record(sk, origsocket.fcntl(fd, cmd, arg));
    } else {
        r = sk->fops->fcntl(sk, cmd, arg);
        if (r != -1 && (cmd == F_SETFL || cmd == F_SETFD) && origsocket.fcntl(fd, cmd, arg) == -1)
            HSTK_LOG_FN(_HSTK_ERR, "fcntl", "F_SETFL/F_SETFD failed with errno=%d on OS socket, but succeeded with QEL\n",
                        errno);
    }
    HSTK_LOG_FN(_HSTK_FUNC_OUT, "fcntl", "sk=%p ret %d (errno %d)", static_cast<void *>(sk), r, trace_errno(r));
    return r;
}

}  // namespace

}  // namespace hstk

using namespace hstk;

IP_EXPORT int socket(int af, int type, int protocol) noexcept
{
    if (_ip_tramp_level.load(std::memory_order_acquire) < IP_TRAMP_LEVEL_PROTO)
        ip_tramp_initlevel(IP_TRAMP_LEVEL_PROTO);
    LogDebug_init();
    HSTK_LOG(_HSTK_FUNC_IN, "af %d type: %d protocol: %d ", af, type, protocol);
    ip_sock_common *sk = nullptr;
    int fd = -1;
    if ((af == AF_INET || af == AF_INET6) && (type == SOCK_STREAM || type == SOCK_DGRAM)) {
        sk = sk_alloc();
        if (sk != nullptr && transport_proto_register(sk, af, type, protocol) == 0) {
            /* The kernel twin keeps the family asked for (an AF_INET6
             * socket may end up carrying native IPv6 there); the stack's
             * own socket is IPv4 whatever the family. */
            int family = af;
            fd = sk->fops->create(sk, family, type, protocol);
            if (fd != -1 && ip_fd_room(fd) != nullptr) {
                sk->sockfd = fd;
                sk->af = static_cast<uint16_t>(family);
                sk->sk_type = type;
                sk->protocol = protocol;
                sk->ttl = 1;
                sk_state_init(sk, SK_NEW);
                (type == SOCK_DGRAM ? udp_in_use : tcp_in_use).fetch_add(1, std::memory_order_relaxed);
                sk_fd_inuse.fetch_add(1, std::memory_order_relaxed);
                sk_fd_forget(fd);
                sk_fd_update(fd, sk);
                HSTK_LOG(_HSTK_FUNC_OUT, "ret %d (errno %d) sk=%p, state=%d", fd, 0, static_cast<void *>(sk),
                         sk_state(sk));
                return fd;
            }
            if (fd != -1) {
                /* No memory for the number's slot: the kernel socket serves it. */
                sk->fops->release_sk(sk, 0);
                sk->sockfd = fd;
                sk->sk_fd_gone = true;
                sk_fd_release(sk);
                HSTK_LOG(_HSTK_FUNC_OUT, "ret %d (errno %d) sk=%p, state=%d", fd, 0, nullptr, 0);
                return fd;
            }
        }
    }
    if (sk != nullptr) {
        /* Not eligible, no transport, or its create failed: the record goes
         * and a plain kernel socket of the family asked for is made. */
        sk->sk_fd_gone = true;
        sk_fd_release(sk);
        sk = nullptr;
    }
    fd = origsocket.socket(af, type, protocol);
    if (fd != -1 && ip_fd_tracked(fd)) {
        sk_fd_forget(fd);
        sk = sk_create_unaccel(fd);
        if (sk == nullptr) {
            origsocket.close(fd);
            errno = ENOMEM;
            fd = -1;
        }
    }
    HSTK_LOG(_HSTK_FUNC_OUT, "ret %d (errno %d) sk=%p, state=%d", fd, trace_errno(fd), static_cast<void *>(sk),
             sk != nullptr ? sk_state(sk) : 0);
    return fd;
}

IP_EXPORT int bind(int fd, const struct sockaddr *addr, socklen_t len) noexcept
{
    ip_tramp_need(IP_TRAMP_LEVEL_TRAMPOLINE);
    if (!ip_fd_tracked(fd))
        return origsocket.bind(fd, addr, len);
    sk_hold h(fd);
    ip_sock_common *sk = h.get();
    HSTK_LOG(_HSTK_FUNC_IN, "fd: %d %s sk=%p", fd, addr_text(addr), static_cast<void *>(sk));
    int r;
    if (h.accel()) {
        socklen_t need = sk->af == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
        if (sk_state(sk) != SK_NEW || len < need) {
            errno = EINVAL;
            r = -1;
        } else {
            r = sk->fops->bind(sk, addr, len);
        }
        HSTK_LOG(_HSTK_FUNC_OUT, "ret %d (errno %d) [TA]", r, trace_errno(r));
        return r;
    }
    r = origsocket.bind(fd, addr, len);
    HSTK_LOG(_HSTK_FUNC_OUT, "ret %d (errno %d)", r, trace_errno(r));
    return r;
}

IP_EXPORT int listen(int fd, int backlog) noexcept
{
    ip_tramp_need(IP_TRAMP_LEVEL_TRAMPOLINE);
    HSTK_LOG(_HSTK_FUNC_IN, "fd %d errno=%d", fd, errno);
    if (!ip_fd_tracked(fd))
        return origsocket.listen(fd, backlog);
    sk_hold h(fd);
    ip_sock_common *sk = h.get();
    int r = h.accel() ? sk->fops->listen(sk, backlog) : origsocket.listen(fd, backlog);
    HSTK_LOG(_HSTK_FUNC_OUT, "ret %d (sk=%p, state=%d, errno %d)", r, static_cast<void *>(sk),
             sk != nullptr ? sk_state(sk) : 0, trace_errno(r));
    return r;
}

namespace {

/* A listener the stack carries, or one handed to its kernel socket at a
 * fork while the stack still holds connections of it. */
bool stack_accepts(const sk_hold &h)
{
    return h.accel() || (h.get() != nullptr && tcp_listener_holds_handed_over(h.get()));
}

int accept_common(int fd, struct sockaddr *addr, socklen_t *len, bool *accel_listener)
{
    if (!ip_fd_tracked(fd))
        return origsocket.accept(fd, addr, len);
    sk_hold h(fd);
    ip_sock_common *sk = h.get();
    *accel_listener = stack_accepts(h);
    if (*accel_listener)
        return sk->fops->accept(sk, addr, len);
    int r = origsocket.accept(fd, addr, len);
    if (r >= 0)
        sk_fd_forget(r);
    return r;
}

}  // namespace

IP_EXPORT int accept(int fd, struct sockaddr *addr, socklen_t *len)
{
    ip_tramp_need(IP_TRAMP_LEVEL_TRAMPOLINE);
    HSTK_LOG(_HSTK_FUNC_IN, "fd %d", fd);
    bool accel = false;
    int r = accept_common(fd, addr, len, &accel);
    HSTK_LOG(_HSTK_FUNC_OUT, "ret %d (errno %d)", r, trace_errno(r));
    return r;
}

IP_EXPORT int accept4(int fd, struct sockaddr *addr, socklen_t *len, int flags)
{
    ip_tramp_need(IP_TRAMP_LEVEL_TRAMPOLINE);
    HSTK_LOG(_HSTK_FUNC_IN, "fd %d, flags %x", fd, flags);
    int r;
    bool accel = false;
    if (ip_fd_tracked(fd)) {
        sk_hold h(fd);
        accel = stack_accepts(h);
    }
    if (!accel) {
        /* A kernel listener: the kernel applies the flags, close-on-exec too. */
        r = real_accept4(fd, addr, len, flags);
        if (r >= 0)
            sk_fd_forget(r);
    } else {
        r = accept_common(fd, addr, len, &accel);
        if (r != -1 && (flags & SOCK_NONBLOCK)) {
            int fl = fcntl(r, F_GETFL);
            if (fl == -1 || fcntl(r, F_SETFL, fl | O_NONBLOCK) == -1) {
                int e = errno;
                close(r);
                errno = e;
                r = -1;
            }
        }
        if (r != -1 && (flags & SOCK_CLOEXEC) && set_cloexec(r) != 0) {
            int e = errno;
            close(r);
            errno = e;
            r = -1;
        }
    }
    HSTK_LOG(_HSTK_FUNC_OUT, "ret %d (errno %d)", r, trace_errno(r));
    return r;
}

IP_EXPORT int connect(int fd, const struct sockaddr *addr, socklen_t len)
{
    ip_tramp_need(IP_TRAMP_LEVEL_TRAMPOLINE);
    if (LogDebug_mask & _HSTK_FUNC_IN) {
        uint64_t zero = 0;
        int family = -1;
        if (addr != nullptr) {
            family = addr->sa_family;
            if (len >= sizeof(struct sockaddr_in))
                memcpy(&zero, reinterpret_cast<const struct sockaddr_in *>(addr)->sin_zero, sizeof(zero));
        }
        HSTK_LOG(_HSTK_FUNC_IN, "fd: %d family: %d addr: %s sin_zero: %lx namelen %d", fd, family,
                 addr_text(addr), static_cast<unsigned long>(zero), static_cast<int>(len));
    }
    if (!ip_fd_tracked(fd))
        return origsocket.connect(fd, addr, len);
    sk_hold h(fd);
    ip_sock_common *sk = h.get();
    int r;
    if (h.accel()) {
        r = sk->fops->connect(sk, addr, len);
        HSTK_LOG(_HSTK_FUNC_OUT, "ret %d (errno %d) [TA]", r, trace_errno(r));
        return r;
    }
    r = origsocket.connect(fd, addr, len);
    HSTK_LOG(_HSTK_FUNC_OUT, "ret %d (errno %d)", r, trace_errno(r));
    return r;
}

namespace {

int getname(const char *fn, int fd, struct sockaddr *addr, socklen_t *len, int peer)
{
    ip_tramp_need(IP_TRAMP_LEVEL_TRAMPOLINE);
    HSTK_LOG_FN(_HSTK_FUNC_IN, fn, "fd %d", fd);
    auto real = peer ? origsocket.getpeername : origsocket.getsockname;
    int r = with_record(
        fd, [&](ip_sock_common *sk) { return sk->fops->getname(sk, addr, len, peer); },
        [&] { return real(fd, addr, len); });
    HSTK_LOG_FN(_HSTK_FUNC_OUT, fn, "ret %d (errno %d)", r, trace_errno(r));
    return r;
}

}  // namespace

IP_EXPORT int getsockname(int fd, struct sockaddr *addr, socklen_t *len) noexcept
{
    return getname("getsockname", fd, addr, len, 0);
}

IP_EXPORT int getpeername(int fd, struct sockaddr *addr, socklen_t *len) noexcept
{
    return getname("getpeername", fd, addr, len, 1);
}

IP_EXPORT int getsockopt(int fd, int level, int name, void *val, socklen_t *len) noexcept
{
    ip_tramp_need(IP_TRAMP_LEVEL_TRAMPOLINE);
    HSTK_LOG(_HSTK_FUNC_IN, "fd %d level %d optname %d ", fd, level, name);
    int r;
    if (!ip_fd_tracked(fd)) {
        /* Not tracked, so not accelerated: the private level still answers. */
        r = level == HSTK_SOL_ACCEL ? hstk_getsockopt(nullptr, name, val, len) : origsocket.getsockopt(fd, level, name, val, len);
    } else {
        sk_hold h(fd);
        ip_sock_common *sk = h.get();
        if (level == HSTK_SOL_ACCEL)
            r = hstk_getsockopt(sk, name, val, len);
        else if (h.accel())
            r = sk->fops->getsockopt(sk, level, name, val, len);
        else
            r = origsocket.getsockopt(fd, level, name, val, len);
    }
    HSTK_LOG(_HSTK_FUNC_OUT, "ret %d (errno %d)", r, trace_errno(r));
    return r;
}

IP_EXPORT int setsockopt(int fd, int level, int name, const void *val, socklen_t len) noexcept
{
    ip_tramp_need(IP_TRAMP_LEVEL_TRAMPOLINE);
    HSTK_LOG(_HSTK_FUNC_IN, "fd %d level %d optname %d optlen %d", fd, level, name, static_cast<int>(len));
    int r = with_record(
        fd, [&](ip_sock_common *sk) { return sk->fops->setsockopt(sk, level, name, val, len); },
        [&] { return origsocket.setsockopt(fd, level, name, val, len); });
    HSTK_LOG(_HSTK_FUNC_OUT, "ret %d (errno %d)", r, trace_errno(r));
    return r;
}

IP_EXPORT int shutdown(int fd, int how) noexcept
{
    ip_tramp_need(IP_TRAMP_LEVEL_TRAMPOLINE);
    HSTK_LOG(_HSTK_FUNC_IN, "fd %d how %d", fd, how);
    int r = with_record(
        fd, [&](ip_sock_common *sk) { return sk->fops->shutdown(sk, how); },
        [&] { return origsocket.shutdown(fd, how); });
    HSTK_LOG(_HSTK_FUNC_OUT, "ret %d (errno %d)", r, trace_errno(r));
    return r;
}

IP_EXPORT int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list ap;
    va_start(ap, request);
    unsigned long arg = va_arg(ap, unsigned long);
    va_end(ap);
    ip_tramp_need(IP_TRAMP_LEVEL_TRAMPOLINE);
    HSTK_LOG(_HSTK_FUNC_IN, "fd %d cmd %x arg %lx", fd, static_cast<unsigned>(request), arg);
    if (!ip_fd_tracked(fd))
        return origsocket.ioctl(fd, request, arg);
    sk_hold h(fd);
    ip_sock_common *sk = h.get();
    int r;
    if (!h.accel())
        r = origsocket.ioctl(fd, request, arg);
    else if (request == HSTK_IOC_GET_NIC_TIME)
        r = nic_time(fd, reinterpret_cast<qel_ticks_t *>(arg));
    else
        r = sk->fops->ioctl(sk, request, arg);
    HSTK_LOG(_HSTK_FUNC_OUT, "fd %d sk %p ret %d (errno %d)", fd, static_cast<void *>(sk), r, trace_errno(r));
    return r;
}

IP_EXPORT int fcntl(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    unsigned long arg = va_arg(ap, unsigned long);
    va_end(ap);
    return do_fcntl(fd, cmd, arg);
}

/* Programs built with 64-bit file offsets call fcntl under this name. */
IP_EXPORT int fcntl64(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    unsigned long arg = va_arg(ap, unsigned long);
    va_end(ap);
    return do_fcntl(fd, cmd, arg);
}

IP_EXPORT int dup(int fd) noexcept
{
    ip_tramp_need(IP_TRAMP_LEVEL_TRAMPOLINE);
    HSTK_LOG(_HSTK_FUNC_IN, "fd: %d  ", fd);
    if (!ip_fd_tracked(fd))
        return origsocket.dup(fd);
    sk_hold h(fd);
    ip_sock_common *sk = h.get();
    int n = origsocket.dup(fd);
    if (h.accel())
        n = share_record(sk, n);
    else if (n >= 0)
        sk_fd_forget(n);
    HSTK_LOG(_HSTK_FUNC_OUT, "sk=%p ret %d (errno %d)", static_cast<void *>(sk), n, trace_errno(n));
    return n;
}

namespace {

/* dup2 once both numbers passed the bound test. */
int dup2_tracked(int oldfd, int newfd)
{
    int probe = origsocket.dup(oldfd);
    if (probe < 0)
        return -1;
    origsocket.close(probe);
    if (oldfd != newfd) {
        sk_hold nh(newfd);
        if (nh.accel()) {
            close(newfd);
            errno = 0;
        }
    }
    if (oldfd == newfd)
        return newfd;
    sk_hold h(oldfd);
    int r = origsocket.dup2(oldfd, newfd);
    if (r < 0)
        return r;
    if (h.accel())
        return share_record(h.get(), r);
    sk_fd_forget(r);
    return r;
}

}  // namespace

IP_EXPORT int dup2(int oldfd, int newfd) noexcept
{
    ip_tramp_need(IP_TRAMP_LEVEL_TRAMPOLINE);
    HSTK_LOG(_HSTK_FUNC_IN, "oldfd: %d newfd; %d ", oldfd, newfd);
    int r;
    if (!ip_fd_tracked(oldfd)) {
        r = origsocket.dup2(oldfd, newfd);
        if (r >= 0)
            sk_fd_forget(r);
    } else if (!ip_fd_tracked(newfd)) {
        r = origsocket.dup2(oldfd, newfd); /* a negative number: the kernel's EBADF */
    } else {
        r = dup2_tracked(oldfd, newfd);
    }
    HSTK_LOG(_HSTK_FUNC_OUT, "ret %d (errno %d)", r, trace_errno(r));
    return r;
}

IP_EXPORT int dup3(int oldfd, int newfd, int flags) noexcept
{
    ip_tramp_need(IP_TRAMP_LEVEL_TRAMPOLINE);
    HSTK_LOG(_HSTK_FUNC_IN, "oldfd: %d newfd; %d flags: 0x%x", oldfd, newfd, flags);
    int r;
    if (oldfd == newfd) {
        errno = EINVAL;
        r = -1;
    } else if (!ip_fd_tracked(oldfd)) {
        r = real_dup3(oldfd, newfd, flags);
        if (r >= 0)
            sk_fd_forget(r);
    } else {
        bool accel;
        {
            sk_hold h(oldfd);
            accel = h.accel();
        }
        if (accel) {
            r = dup2(oldfd, newfd);
            if (r >= 0 && (flags & O_CLOEXEC) && set_cloexec(newfd) != 0) {
                int e = errno;
                close(newfd);
                errno = e;
                r = -1;
            }
        } else {
            r = origsocket.dup2(oldfd, newfd);
            if (r >= 0)
                sk_fd_forget(r);
            if (r >= 0 && (flags & O_CLOEXEC)) {
                int fl = origsocket.fcntl(newfd, F_GETFD);
                if (fl == -1 || origsocket.fcntl(newfd, F_SETFD, fl | FD_CLOEXEC) == -1)
                    r = -1;
            }
            if (r >= 0)
                r = newfd;
        }
    }
    HSTK_LOG(_HSTK_FUNC_OUT, "ret %d (errno %d)", r, trace_errno(r));
    return r;
}

namespace hstk {
namespace {

/*
 * Takes descriptor fd (held by the caller) out of record sk's slots, as
 * Linux closes one descriptor of a file: while another descriptor
 * (dup, dup2, F_DUPFD) still names the socket, the socket and its epoll
 * registrations live on and the number is given back at once; the record's
 * own kernel descriptor passes to a remaining duplicate. The last one
 * leaves the epoll sets; an accelerated record whose calls in progress
 * still hold it keeps its kernel descriptor until the last of them returns
 * (closing table). `stream_closes` (fclose): the caller closes fd itself.
 */
int close_slot(ip_sock_common *sk, int fd, bool stream_closes = false)
{
    if (!sk_fd_update(fd, nullptr))
        return 0;
    if (sk->sk_slots.load(std::memory_order_acquire) > 0) {
        if (fd == sk->sockfd) {
            int other = sk_other_slot(sk, fd);
            if (other >= 0)
                sk->sockfd = other;
        }
        if (fd != sk->sockfd)
            return stream_closes ? 0 : origsocket.close(fd);
    }
    epoll_fd_close(sk);
    if (fd == sk->sockfd && stream_closes)
        sk->sk_fd_gone = true;
    if (sk_is_accel(sk))
        sk_closing_enter(sk);
    /* Only the record's own descriptor waits for its last reference. */
    if (fd != sk->sockfd && !stream_closes)
        return origsocket.close(fd);
    return 0;
}

}  // namespace
}  // namespace hstk

IP_EXPORT int close(int fd)
{
    ip_tramp_need(IP_TRAMP_LEVEL_TRAMPOLINE);
    HSTK_LOG(_HSTK_FUNC_IN, "fd %d", fd);
    if (!ip_fd_tracked(fd))
        return origsocket.close(fd);
    /* An epoll descriptor may also have a record (it was watched by
     * another set). */
    if (ip_epoll_lookup(fd) != nullptr)
        epoll_destroy(fd);
    ip_sock_common *sk = sk_fd_acquire(fd);
    int r = 0;
    if (sk != nullptr) {
        r = close_slot(sk, fd);
        sk_fd_release(sk);
    } else {
        r = origsocket.close(fd);
    }
    HSTK_LOG(_HSTK_FUNC_OUT, "ret %d (errno %d)", r, trace_errno(r));
    return r;
}

namespace {

/* Stack sockets without a connection go to their kernel twins first; only
 * open stack connections refuse the fork, ending the process. */
void fork_rule()
{
    stack_sockets_to_kernel();
    uint32_t udp = udp_in_use.load(std::memory_order_relaxed);
    if (udp != 0)
        HSTK_LOG_FN(_HSTK_WARN, "fork", "pid %d - #hstk fds in use %u", static_cast<int>(getpid()), udp);
    if (tcp_in_use.load(std::memory_order_relaxed) != 0) {
        HSTK_LOG_FN(_HSTK_ERR, "fork", "pid %d - fork() not supported under TCP", static_cast<int>(getpid()));
        exit(0xDEAD);
    }
}

}  // namespace

IP_EXPORT pid_t fork() noexcept
{
    ip_tramp_need(IP_TRAMP_LEVEL_TRAMPOLINE);
    fork_rule();
    return real_fork();
}

/*
 * daemon() forks inside the C library, past the fork entry above: only the
 * pthread_atfork handlers see that fork, and a prepare handler cannot
 * refuse it (an exit there runs the exit handlers under the C library's
 * fork lock). The rule is applied here, before the C library's daemon().
 */
IP_EXPORT int daemon(int nochdir, int noclose) noexcept
{
    ip_tramp_need(IP_TRAMP_LEVEL_TRAMPOLINE);
    fork_rule();
    return real_daemon(nochdir, noclose);
}

IP_EXPORT FILE *fdopen(int fd, const char *mode) noexcept
{
    ip_tramp_need(IP_TRAMP_LEVEL_TRAMPOLINE);
    if (ip_fd_tracked(fd)) {
        sk_hold h(fd);
        if (h.accel() && getenv("QEL_FDOPEN_ENABLE") == nullptr) {
            fprintf(stderr, "fdopen not supported\n");
            exit(-1);
        }
    }
    return real_fdopen(fd, mode);
}

IP_EXPORT int fclose(FILE *fp)
{
    ip_tramp_need(IP_TRAMP_LEVEL_TRAMPOLINE);
    int fd = fp != nullptr ? fileno(fp) : -1;
    if (ip_fd_tracked(fd)) {
        if (ip_sock_common *sk = sk_fd_acquire(fd)) {
            /* The stream closes this number itself, right below. */
            close_slot(sk, fd, true);
            sk_fd_release(sk);
        }
    }
    return real_fclose(fp);
}
