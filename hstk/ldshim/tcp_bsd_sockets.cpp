/*
 * tcp_bsd_sockets.cpp - the stack transport: tcp_proto_ops (mode
 * SK_AMODE_BSDTCP) and udp_bsd_proto_ops (mode SK_AMODE_BSDUDP), and the
 * operations that every datagram transport shares for calls UDP has no use
 * for.
 *
 * Place in the call chain: interposers (ip_intercept*.cpp) -> tcp_bsd_* /
 * udp_bsd_* -> the stack's socket-call layer (bsd_socket_*), and the real
 * C-library calls (origsocket) for the kernel twin.
 *
 * Every accelerated socket owns a kernel twin under the application's
 * descriptor number: it reserves the port on the host (bound to the same
 * port as the stack socket), listens beside a listening stack socket, and
 * carries the socket on its own once the stack refuses it (demotion). The
 * stack carries IPv4 only: the twin of an AF_INET6 socket stays AF_INET6,
 * IPv4-mapped and IPv4-compatible addresses are carried as IPv4 and
 * reported back mapped, and a native IPv6 address (the unspecified one
 * included) or IPV6_V6ONLY leaves the socket to the twin.
 *
 * Results of the socket-call layer become the C library's convention
 * (-1 with errno). No lock of this file's own: the caller's reference keeps
 * the record, the stack locks its socket.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "bsd/kern/sockcalls.h"
#include "ip_epoll.h"
#include "ip_proto_socket.h"
#include "ip_trace.h"
#include "shim_if/hstk_shim_context.h"
#include "shim_if/hstk_socket_functions.h"

namespace bsd {
extern int use_hstk;
extern int hstk_blocking;
extern int udp_bsd_shim;
int hstk_port_is_excluded(int proto, int port);
}  // namespace bsd

namespace hstk {

int udp_bsd_no_accept(ip_sock_common *, struct sockaddr *, socklen_t *)
{
    errno = EOPNOTSUPP;
    return -1;
}

int udp_bsd_no_listen(ip_sock_common *, int)
{
    errno = EOPNOTSUPP;
    return -1;
}

int udp_bsd_no_shutdown(ip_sock_common *sk, int)
{
    if (sk_state(sk) >= SK_CONNECTED)
        return 0;
    errno = ENOTCONN;
    return -1;
}

namespace {

void *so_of(const ip_sock_common *sk) { return sk->ip_transport; }

int fail(int e)
{
    errno = e;
    return -1;
}

/* A control call's positive errno as the C library's result. */
int control(int e)
{
    if (e == 0) {
        errno = 0;
        return 0;
    }
    return fail(e);
}

/* A data call's negated errno as the C library's result. */
ssize_t data(ssize_t r)
{
    if (r < 0) {
        errno = static_cast<int>(-r);
        return -1;
    }
    return r;
}

bool is_tcp(const ip_sock_common *sk) { return sk->sk_type == SOCK_STREAM; }

/* The address as IPv4 when it is one (IPv4-mapped and IPv4-compatible IPv6
 * included): 0; EINVAL for an address shorter than its family's, and
 * EAFNOSUPPORT for one the stack cannot carry (native IPv6, other families). */
int to_v4(const struct sockaddr *a, socklen_t len, struct sockaddr_in *out)
{
    if (a == nullptr || len < sizeof(sa_family_t))
        return EINVAL;
    if (a->sa_family == AF_INET) {
        if (len < sizeof(struct sockaddr_in))
            return EINVAL;
        memcpy(out, a, sizeof(*out));
        memset(out->sin_zero, 0, sizeof(out->sin_zero));
        return 0;
    }
    if (a->sa_family == AF_INET6) {
        if (len < sizeof(struct sockaddr_in6))
            return EINVAL;
        in_addrs u;
        convert_sin6_2_sin(&u, a, sizeof(struct sockaddr_in6));
        if (u.sin.sin_family != AF_INET)
            return EAFNOSUPPORT;
        *out = u.sin;
        return 0;
    }
    return EAFNOSUPPORT;
}

/* Writes an IPv4 name in the socket's own family (IPv4-mapped for AF_INET6)
 * the way the kernel does: at most *len bytes copied, *len the full length. */
void put_name(const ip_sock_common *sk, const struct sockaddr_in &v4, struct sockaddr *dst, socklen_t *len)
{
    struct sockaddr_storage ss = {};
    socklen_t full;
    if (sk->af != AF_INET6) {
        memcpy(&ss, &v4, sizeof(v4));
        full = sizeof(v4);
    } else {
        struct sockaddr_in6 s6 = {};
        s6.sin6_family = AF_INET6;
        s6.sin6_port = v4.sin_port;
        if (v4.sin_addr.s_addr != 0) {
            s6.sin6_addr.s6_addr[10] = 0xff;
            s6.sin6_addr.s6_addr[11] = 0xff;
            memcpy(&s6.sin6_addr.s6_addr[12], &v4.sin_addr, 4);
        }
        memcpy(&ss, &s6, sizeof(s6));
        full = sizeof(s6);
    }
    memcpy(dst, &ss, *len < full ? *len : full);
    *len = full;
}

struct sockaddr_in v4_any(uint16_t port_be)
{
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = port_be;
    return a;
}

/* The kernel twin's port (network order): 0, or -1 with the kernel's errno. */
int twin_port(const ip_sock_common *sk, uint16_t *port_be)
{
    struct sockaddr_storage ss;
    socklen_t n = sizeof(ss);
    if (origsocket.getsockname(sk->sockfd, reinterpret_cast<struct sockaddr *>(&ss), &n) != 0)
        return -1;
    *port_be = reinterpret_cast<const struct sockaddr_in *>(&ss)->sin_port; /* same place in both families */
    return 0;
}

bool twin_v6only(const ip_sock_common *sk)
{
    if (sk->af != AF_INET6)
        return false;
    int on = 0;
    socklen_t len = sizeof(on);
    return origsocket.getsockopt(sk->sockfd, IPPROTO_IPV6, IPV6_V6ONLY, &on, &len) == 0 && on != 0;
}

/* Binds the twin to the wildcard address and port 0 of its family. */
int twin_bind_any(const ip_sock_common *sk)
{
    if (sk->af == AF_INET6) {
        struct sockaddr_in6 a = {};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        return origsocket.bind(sk->sockfd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a));
    }
    struct sockaddr_in a = v4_any(0);
    return origsocket.bind(sk->sockfd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a));
}

/* A fresh, unbound twin under the same descriptor number, with the old
 * one's status and descriptor flags: 0, or -1 with the kernel's errno. */
int twin_replace(ip_sock_common *sk)
{
    int fl = origsocket.fcntl(sk->sockfd, F_GETFL);
    int fdfl = origsocket.fcntl(sk->sockfd, F_GETFD);
    int nfd = origsocket.socket(sk->af, sk->sk_type, 0);
    if (nfd < 0)
        return -1;
    if (nfd != sk->sockfd) {
        if (origsocket.dup2(nfd, sk->sockfd) < 0) {
            int e = errno;
            origsocket.close(nfd);
            return fail(e);
        }
        origsocket.close(nfd);
    }
    if (fl != -1)
        origsocket.fcntl(sk->sockfd, F_SETFL, fl);
    if (fdfl != -1)
        origsocket.fcntl(sk->sockfd, F_SETFD, fdfl);
    return 0;
}

/* The state of a UDP socket bound to the wildcard or a group address. */
int udp_bound_state(uint32_t addr_be)
{
    return (addr_be == 0 || (ntohl(addr_be) & 0xf0000000u) == 0xe0000000u) ? SK_SEMIBOUND : SK_BOUND;
}

/* Copies of kernel sockets kept open for a while (their ports held),
 * closed when it goes out of scope; errno is left as it was. */
class held_twins {
public:
    held_twins() = default;
    held_twins(const held_twins &) = delete;
    held_twins &operator=(const held_twins &) = delete;
    ~held_twins()
    {
        int e = errno;
        for (int i = 0; i < n_; i++)
            origsocket.close(fds_[i]);
        errno = e;
    }
    /* Without a descriptor to spare the port is simply not held. */
    void keep(int fd)
    {
        if (n_ == kMax)
            return;
        int copy = origsocket.fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy >= 0)
            fds_[n_++] = copy;
    }

    static constexpr int kMax = 31;

private:
    int fds_[kMax];
    int n_ = 0;
};

/*
 * Gives the twin and the stack socket the same port before a connect, a
 * listen or a UDP send of a socket still in SK_NEW: the kernel picks the
 * port, the stack takes it; a port the stack still holds (EADDRINUSE) costs
 * a fresh twin. SO_REUSEADDR is off meanwhile, so that the stack cannot
 * share a port it still uses. 0, or -1 with errno.
 *
 * The ports the stack still holds are mostly those of its connections in
 * TIME_WAIT, whose twins closed with the application's close; the kernel
 * offers them again readily (over a quarter of its offers once thousands
 * wait), so each refused one stays held by a copy of its twin until the
 * end, and the tries go on well past the point where chance would explain
 * the refusals. Giving up would leave the twin on a port whose frames the
 * adapter still steers to the stack.
 */
int implicit_bind(ip_sock_common *sk)
{
    int reuse = 0;
    socklen_t rl = sizeof(reuse);
    if (sk->fops->getsockopt(sk, SOL_SOCKET, SO_REUSEADDR, &reuse, &rl) != 0)
        return -1;
    held_twins held;
    int e = 0;
    for (int attempt = 1; attempt <= held_twins::kMax + 1; attempt++) {
        if (reuse) {
            int off = 0;
            if (::setsockopt(sk->sockfd, SOL_SOCKET, SO_REUSEADDR, &off, sizeof(off)) != 0)
                return -1;
        }
        uint16_t port;
        if (twin_bind_any(sk) != 0 || twin_port(sk, &port) != 0)
            return -1;
        struct sockaddr_in a = v4_any(port);
        e = bsd_socket_bind(so_of(sk), reinterpret_cast<struct sockaddr *>(&a), sizeof(a));
        if (e == 0) {
            if (reuse && ::setsockopt(sk->sockfd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) != 0)
                return -1;
            sk->laddr = 0;
            sk_set_state(sk, is_tcp(sk) ? SK_BOUND : SK_SEMIBOUND);
            return 0;
        }
        if (e != EADDRINUSE || attempt == held_twins::kMax + 1)
            break;
        held.keep(sk->sockfd);
        if (twin_replace(sk) != 0)
            return -1;
    }
    return fail(e);
}

/* Threads that use one fresh socket at once must not bind it twice (the
 * second kernel bind would fail and demote it): the binds of fresh sockets
 * are serialised, and a socket already bound is left as it is. */
pthread_mutex_t implicit_bind_lock = PTHREAD_MUTEX_INITIALIZER;

int bind_if_new(ip_sock_common *sk)
{
    if (sk_state(sk) != SK_NEW)
        return 0;
    pthread_mutex_lock(&implicit_bind_lock);
    int r = sk_state(sk) == SK_NEW ? implicit_bind(sk) : 0;
    int e = errno;
    pthread_mutex_unlock(&implicit_bind_lock);
    errno = e;
    return r;
}

/* ---- life of the transport state ---- */

/* A child of a fork holds a copy of its parent's stack without its threads:
 * what its records still point to there is forgotten, never closed (a
 * close would send on its parent's connections, and a lock some other
 * thread of the parent held at the fork stays held in the copy). */
bool stack_left_in_child;

/* A listener handed to its kernel socket (stopped on the stack) that still
 * holds connections the stack completed before. */
bool holds_handed_over(void *so)
{
    int avail = 0;
    return so != nullptr && !stack_left_in_child && bsd_socket_listen_stopped(so) &&
           bsd_socket_accept_isavail(so, &avail) == 0 && avail;
}

void close_transport(ip_sock_common *sk, void *so)
{
    sk->ip_transport = nullptr;
    if (!stack_left_in_child)
        bsd_socket_close(so);
}

/* The end of a demoted record's transport (free_sk 0) keeps a handed-over
 * listener's connections for its accept; the record's own end closes them. */
void tcp_bsd_free_sk(ip_sock_common *sk, int free_sk)
{
    if (void *so = so_of(sk); so != nullptr && (free_sk || !holds_handed_over(so)))
        close_transport(sk, so);
    if (free_sk)
        sk_free_record(sk);
}

int tcp_bsd_create(ip_sock_common *sk, int domain, int type, int protocol)
{
    /* The twin keeps the application's family; the stack's is IPv4. */
    int fd = origsocket.socket(domain, type, protocol);
    if (fd < 0)
        return -1;
    void *so = nullptr;
    int e = bsd_socket_create(AF_INET, type, protocol, &so);
    if (e != 0) {
        origsocket.close(fd);
        return fail(e);
    }
    sk->ip_transport = so;
    sk->sockfd = fd;
    return fd;
}

int tcp_bsd_release_sk(ip_sock_common *sk, int close_fd)
{
    void *so = so_of(sk);
    if (so != nullptr && sk->sk_amode.load(std::memory_order_relaxed) != SK_AMODE_NONE &&
        (close_fd || !holds_handed_over(so)))
        close_transport(sk, so);
    if (close_fd)
        origsocket.close(sk->sockfd);
    return 0;
}

void tcp_bsd_teardown(ip_sock_common *sk)
{
    if (void *so = so_of(sk))
        bsd_socket_teardown(so);
}

/* ---- bind, connect, listen ---- */

/* Binds the twin with the application's own address: the first step of
 * both binds. An address the stack cannot carry demotes the socket after
 * a successful kernel bind. 1 when the call is finished (*result set). */
bool bind_twin(const char *fn, ip_sock_common *sk, const struct sockaddr *addr, socklen_t len,
               struct sockaddr_in *v4, int *result)
{
    int conv = to_v4(addr, len, v4);
    if (conv == EINVAL) {
        *result = fail(EINVAL);
        return true;
    }
    if (origsocket.bind(sk->sockfd, addr, len) != 0) {
        *result = -1;
        return true;
    }
    if (conv != 0 || twin_v6only(sk)) {
        sk_demote(sk);
        HSTK_LOG_DEMOTION(fn, DEM_QEL_NOTQELREALM, sk->sockfd);
        errno = 0;
        *result = 0;
        return true;
    }
    return false;
}

/* The rest of both binds once the twin is bound and the exclusion map did
 * not keep the port off the stack. */
int bind_stack(const char *fn, ip_sock_common *sk, const struct sockaddr_in &v4, uint16_t port_be)
{
    struct sockaddr_in a = v4;
    a.sin_port = port_be;
    int e = bsd_socket_bind(so_of(sk), reinterpret_cast<struct sockaddr *>(&a), sizeof(a));
    if (e != 0) {
        HSTK_LOG_FN(_HSTK_INFO, fn, "bind failure errno=%d", e);
        sk_demote(sk);
        HSTK_LOG_DEMOTION(fn, DEM_CANT_BIND, sk->sockfd);
    }
    errno = 0;
    return 0;
}

/* The exclusion map, on the port the kernel actually bound. */
bool bind_excluded(const char *fn, ip_sock_common *sk, uint16_t port_be)
{
    int proto = is_tcp(sk) ? IPPROTO_TCP : IPPROTO_UDP;
    if (getenv("QEL_BIND_EXCLUDE") == nullptr || !bsd::hstk_port_is_excluded(proto, ntohs(port_be)))
        return false;
    HSTK_LOG_FN(_HSTK_INFO, fn, "port %d excluded in proto %d\n", ntohs(port_be), proto);
    sk_demote(sk);
    errno = 0;
    return true;
}

int tcp_bsd_bind(ip_sock_common *sk, const struct sockaddr *addr, socklen_t len)
{
    struct sockaddr_in v4;
    int r;
    if (bind_twin("tcp_bsd_bind", sk, addr, len, &v4, &r))
        return r;
    uint16_t port;
    if (twin_port(sk, &port) != 0)
        return -1;
    if (bind_excluded("tcp_bsd_bind", sk, port))
        return 0;
    sk_set_state(sk, SK_BOUND);
    sk->laddr = v4.sin_addr.s_addr;
    return bind_stack("tcp_bsd_bind", sk, v4, port);
}

int udp_bsd_bind(ip_sock_common *sk, const struct sockaddr *addr, socklen_t len)
{
    struct sockaddr_in v4;
    int r;
    if (bind_twin("udp_bsd_bind", sk, addr, len, &v4, &r))
        return r;
    uint16_t port;
    if (twin_port(sk, &port) != 0)
        return -1;
    if (bind_excluded("udp_bsd_bind", sk, port))
        return 0;
    sk->laddr = v4.sin_addr.s_addr;
    sk_set_state(sk, udp_bound_state(v4.sin_addr.s_addr));
    return bind_stack("udp_bsd_bind", sk, v4, port);
}

/* What a fresh stack socket takes over from the one it replaces. */
struct carried_option {
    int level, name, size;
};
constexpr carried_option kCarried[] = {
    {SOL_SOCKET, SO_REUSEADDR, sizeof(int)},   {SOL_SOCKET, SO_KEEPALIVE, sizeof(int)},
    {SOL_SOCKET, SO_SNDBUF, sizeof(int)},      {SOL_SOCKET, SO_RCVBUF, sizeof(int)},
    {SOL_SOCKET, SO_OOBINLINE, sizeof(int)},   {SOL_SOCKET, SO_LINGER, sizeof(struct linger)},
    {SOL_SOCKET, SO_RCVTIMEO, sizeof(struct timeval)}, {SOL_SOCKET, SO_SNDTIMEO, sizeof(struct timeval)},
    {IPPROTO_TCP, TCP_NODELAY, sizeof(int)},   {IPPROTO_TCP, TCP_KEEPIDLE, sizeof(int)},
    {IPPROTO_TCP, TCP_KEEPINTVL, sizeof(int)}, {IPPROTO_TCP, TCP_KEEPCNT, sizeof(int)},
    {IPPROTO_IP, IP_TOS, sizeof(int)},         {IPPROTO_IP, IP_TTL, sizeof(int)},
};

void close_stack_socket(void *so) { bsd_socket_close(so); }

/* A connected datagram socket's twin is connected to the same peer: what
 * the library never sees (the C library's own stdio writes) still reaches
 * the peer, through the kernel, and the host delivers to the twin only the
 * peer's datagrams, as to a connected socket. */
void connect_udp_twin(ip_sock_common *sk, const struct sockaddr *addr, socklen_t len)
{
    int e = errno;
    origsocket.connect(sk->sockfd, addr, len);
    errno = e;
}

/*
 * A stack stream socket whose connect failed (refused, timed out, reset)
 * cannot connect again: the socket goes on with a fresh one bound to the
 * same address and port, with the options and mode the application gave
 * the old one, so that the application may simply try again, as on Linux.
 * The old one ends once no other call uses it. False when no fresh socket
 * could be made (the next connect then fails as the old one answers).
 */
bool renew_stack_socket(ip_sock_common *sk)
{
    void *old = so_of(sk);
    void *fresh = nullptr;
    if (old == nullptr || bsd_socket_create(AF_INET, sk->sk_type, 0, &fresh) != 0)
        return false;
    for (const carried_option &o : kCarried) {
        char val[sizeof(struct timeval)];
        int n = o.size;
        if (bsd_socket_getsockopt(old, o.level, o.name, val, &n) == 0)
            bsd_socket_setsockopt(fresh, o.level, o.name, val, n);
    }
    int fl = bsd_socket_fcntl(old, F_GETFL, 0);
    if (fl >= 0)
        bsd_socket_fcntl(fresh, F_SETFL, fl & O_NONBLOCK);
    uint16_t port = 0;
    struct sockaddr_in a = v4_any(0);
    a.sin_addr.s_addr = sk->laddr;
    if (twin_port(sk, &port) != 0 ||
        (a.sin_port = port, bsd_socket_bind(fresh, reinterpret_cast<struct sockaddr *>(&a), sizeof(a))) != 0 ||
        !sk_replace_transport(sk, fresh, close_stack_socket)) {
        bsd_socket_close(fresh);
        return false;
    }
    return true;
}

/* The stream connect's result the application has not been told yet
 * (Linux's answer to a connect asked again, which on a blocking socket
 * waits as the first did): 0 once, when the handshake is done; EALREADY
 * while it goes on; EINTR for a wait a signal ended; else the connection's
 * error, or ECONNABORTED once that was taken, and a fresh socket for the
 * next try. */
int connect_outcome(ip_sock_common *sk, struct sockaddr_in *v4)
{
    /* A failed connection holds its error (a connecting one none). */
    int err = 0;
    int n = sizeof(err);
    if (bsd_socket_getsockopt(so_of(sk), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&err), &n) != 0)
        err = 0;
    if (err == 0) {
        int e = bsd_socket_connect(so_of(sk), reinterpret_cast<struct sockaddr *>(v4), sizeof(*v4));
        if (e == EALREADY || e == EINPROGRESS)
            return fail(EALREADY);
        if (e == EINTR)
            return fail(EINTR);
        if (e == EISCONN || e == 0) {
            sk->sk_connecting = false;
            sk_set_state(sk, SK_CONNECTED);
            errno = 0;
            return 0;
        }
        /* The wait saw the connection fail (its error is taken now). */
        err = e == ECONNREFUSED || e == ETIMEDOUT || e == ECONNRESET || e == EHOSTUNREACH || e == ENETUNREACH
                  ? e
                  : ECONNABORTED;
    }
    sk->sk_connecting = false;
    if (renew_stack_socket(sk))
        sk_set_state(sk, SK_BOUND);
    return fail(err);
}

int tcp_bsd_connect(ip_sock_common *sk, const struct sockaddr *addr, socklen_t len)
{
    struct sockaddr_in v4;
    int conv = to_v4(addr, len, &v4);
    if (conv == EINVAL)
        return fail(EINVAL);
    bool demote = conv != 0 || twin_v6only(sk) || ipv4_is_local(v4.sin_addr.s_addr);
    if (!demote && bind_if_new(sk) != 0)
        demote = true;
    if (!demote && is_tcp(sk) && sk->sk_connecting)
        return connect_outcome(sk, &v4);
    if (!demote) {
        int e = bsd_socket_connect(so_of(sk), reinterpret_cast<struct sockaddr *>(&v4), sizeof(v4));
        if (!sk_is_accel(sk)) {
            /* Demoted by another thread meanwhile (a fork): the connection
             * is the kernel socket's to make. */
            return origsocket.connect(sk->sockfd, addr, len);
        }
        if (e == EHOSTUNREACH || e == ENETUNREACH) {
            demote = true;
        } else if (e == ENOSPC) {
            /* The adapter's filter table is full (its connections in
             * TIME_WAIT hold their filters): the kernel makes this one, as
             * it would without the launcher. */
            sk_demote(sk);
            HSTK_LOG_DEMOTION("tcp_bsd_connect", DEM_QEL_CANTCONN, sk->sockfd);
            return origsocket.connect(sk->sockfd, addr, len);
        } else {
            if (e == 0 || e == EINPROGRESS || e == EINTR) {
                memcpy(&sk->rsock, &v4, sizeof(v4));
                sk_set_state(sk, e == 0 ? SK_CONNECTED : SK_SEMICONNECTED);
                if (is_tcp(sk))
                    sk->sk_connecting = e != 0;
                else
                    connect_udp_twin(sk, addr, len);
            } else if (is_tcp(sk) && e != EALREADY && e != EISCONN && renew_stack_socket(sk)) {
                sk_set_state(sk, SK_BOUND);
            }
            return control(e);
        }
    }
    sk_demote(sk);
    HSTK_LOG_DEMOTION("tcp_bsd_connect", DEM_HOST_UNREACH, sk->sockfd);
    /* The kernel gets the application's own address (native IPv6 too). */
    return origsocket.connect(sk->sockfd, addr, len);
}

int tcp_bsd_listen(ip_sock_common *sk, int backlog)
{
    if (bind_if_new(sk) != 0)
        return -1;
    /* The stack listens (and takes the port's traffic) before the kernel
     * socket does: a peer that connects as soon as it sees the kernel
     * listener would otherwise open a kernel connection whose later
     * segments the stack receives and resets. */
    int e = bsd_socket_listen(so_of(sk), backlog);
    if (e != 0) {
        sk_demote(sk);
        HSTK_LOG_DEMOTION("tcp_bsd_listen", e == EHOSTUNREACH ? DEM_HOST_UNREACH : DEM_CANT_LISTEN, sk->sockfd);
    }
    if (origsocket.listen(sk->sockfd, backlog) != 0) {
        HSTK_LOG_FN(_HSTK_ERR, "tcp_bsd_listen", "kernel listen returned %d", errno);
        return -1;
    }
    if (e != 0) {
        errno = 0;
        return 0;
    }
    if (sk->laddr == 0 && sk_state(sk) != SK_LISTEN_NATIVE)
        epoll_add_native(sk);
    sk_set_state(sk, SK_LISTEN_NATIVE);
    errno = 0;
    return 0;
}

/* ---- accept ---- */

/* A new kernel descriptor: a record left in its slot is stale. */
void forget_stale(int fd)
{
    if (!ip_fd_tracked(fd))
        return;
    if (ip_sock_common *old = sk_fd_lookup(fd)) {
        if (old->sockfd == fd)
            old->sk_fd_gone = true;
        sk_fd_update(fd, nullptr);
    }
}

/* accept on the kernel socket alone, as a demoted listener's. */
int kernel_accept(ip_sock_common *sk, struct sockaddr *addr, socklen_t *len)
{
    int r = origsocket.accept(sk->sockfd, addr, len);
    if (r >= 0)
        forget_stale(r);
    return r;
}

/* A listener whose kernel socket alone takes connections now: demoted, or
 * stopped on the stack by a fork's hand-over that has yet to demote it. */
bool handed_over(const ip_sock_common *sk)
{
    void *so = so_of(sk);
    return !sk_is_accel(sk) || so == nullptr || bsd_socket_listen_stopped(so);
}

int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

/*
 * Waits until either listener has a connection: -2 when the stack's has
 * one, else the kernel accept's result (a plain kernel descriptor, never
 * accelerated), or -1 with errno (EAGAIN when the socket's time-out, 0 for
 * a non-blocking one, passed). The stack socket is progressed on every
 * pass; in blocking mode the thread sleeps in the kernel between passes,
 * on the twin and the stack socket's wake-up descriptors. Those stay
 * readable a while after every frame for the port, which its connections
 * share: a sleep they ended with nothing for the listener is followed by
 * one without them, of a millisecond, so that a busy server's accept does
 * not spin. A listener demoted meanwhile (a fork, a shutdown in another
 * thread) is the kernel's: the wait goes on in the kernel's accept, after
 * the connections a fork's hand-over left on the stack (-2 while one is
 * there).
 */
int bsd_accept_native(ip_sock_common *sk, struct sockaddr *addr, socklen_t *len)
{
    void *so = so_of(sk);
    int timeout = bsd_socket_timeout(so, 0);
    int64_t deadline = timeout > 0 ? now_ms() + timeout : 0;
    hstk_shim_context_t *ctx = nullptr;
    hstk_shim_enter(&ctx);
    int result = -1, err = 0;
    bool woken_for_nothing = false;
    for (;;) {
        if (handed_over(sk)) {
            hstk_shim_exit(ctx);
            return holds_handed_over(so) ? -2 : kernel_accept(sk, addr, len);
        }
        int avail = 0;
        int e = bsd_socket_accept_isavail(so, &avail);
        if (e != 0) {
            err = e;
            break;
        }
        if (avail) {
            result = -2;
            break;
        }
        sk_poll_state st = {};
        struct pollfd sp = {0, POLLIN, 0};
        e = bsd_socket_poll(&st, so, &sp);
        if (e != 0) {
            err = e;
            break;
        }
        if (sp.revents != 0) {
            result = -2;
            break;
        }
        struct pollfd fds[33];
        int n = 32;
        fds[0] = {sk->sockfd, POLLIN, 0};
        int wake[32];
        if (bsd::hstk_blocking && !woken_for_nothing)
            bsd_socket_get_poll_fds(so, wake, &n);
        else
            n = 0;
        for (int i = 0; i < n; i++)
            fds[i + 1] = {wake[i], POLLIN, 0};
        int slice = 0;
        if (bsd::hstk_blocking) {
            slice = woken_for_nothing ? 1 : 10;
            if (timeout > 0) {
                int64_t left = deadline - now_ms();
                slice = left < slice ? static_cast<int>(left > 0 ? left : 0) : slice;
            }
        }
        /* A handler set with SA_RESTART lets a wait without a time-out go
         * on (blocking mode marks only), as the kernel restarts accept. */
        if (hstk_shim_marked(ctx) && !(timeout < 0 && hstk_shim_resume(ctx))) {
            err = EINTR;
            break;
        }
        int ready = slice > 0 ? kernel_sleep(fds, static_cast<nfds_t>(n + 1), slice, ctx)
                              : origsocket.poll(fds, static_cast<unsigned long>(n + 1), 0);
        if (ready < 0 && errno != EINTR) {
            err = errno;
            break;
        }
        if (ready > 0 && fds[0].revents != 0) {
            result = origsocket.accept(sk->sockfd, addr, len);
            err = result < 0 ? errno : 0;
            if (result < 0 && err == EAGAIN && timeout != 0)
                continue; /* another thread took it */
            break;
        }
        woken_for_nothing = n > 0 && ready > 0;
        if (hstk_shim_marked(ctx) || (ready < 0 && errno == EINTR)) {
            if (hstk_shim_marked(ctx) && timeout < 0 && hstk_shim_resume(ctx))
                continue;
            err = EINTR;
            break;
        }
        if (timeout == 0 || (timeout > 0 && now_ms() >= deadline)) {
            err = EAGAIN;
            break;
        }
    }
    int se = hstk_shim_exit(ctx);
    if (result == -1 && err == 0)
        err = se != 0 ? se : EAGAIN;
    if (result >= 0)
        forget_stale(result);
    if (result == -1)
        errno = err;
    return result;
}

/* A listener handed over at a fork (also demoted, or not yet) serves the
 * connections the stack completed before, then those of the kernel. */
int tcp_bsd_accept(ip_sock_common *sk, struct sockaddr *addr, socklen_t *len)
{
    void *so = so_of(sk);
    int e;
    if (handed_over(sk)) {
        if (!holds_handed_over(so))
            return kernel_accept(sk, addr, len);
    } else {
        int avail = 0;
        e = bsd_socket_accept_isavail(so, &avail);
        if (e != 0)
            return fail(e);
        if (!avail && sk_state(sk) == SK_LISTEN_NATIVE) {
            int r = bsd_accept_native(sk, addr, len);
            if (r != -2)
                return r;
        }
    }
    int fd = origsocket.socket(sk->af, sk->sk_type, sk->protocol);
    if (fd < 0)
        return -1;
    if (ip_fd_room(fd) == nullptr) {
        /* No memory for the number's slot: the connection stays queued. */
        origsocket.close(fd);
        errno = ENOMEM;
        return -1;
    }
    struct sockaddr_in peer = {};
    int plen = sizeof(peer);
    void *aso = nullptr;
    e = bsd_socket_accept(so, reinterpret_cast<struct sockaddr *>(&peer), &plen, &aso);
    if (e != 0) {
        origsocket.close(fd);
        /* The last one handed over went to another thread. */
        if (handed_over(sk))
            return kernel_accept(sk, addr, len);
        return fail(e);
    }
    if (addr != nullptr && len != nullptr)
        put_name(sk, peer, addr, len);
    ip_sock_common *nsk = sk_alloc();
    if (nsk == nullptr || transport_proto_register(nsk, sk->af, sk->sk_type, sk->protocol) != 0 ||
        nsk->fops != &tcp_proto_ops) {
        if (nsk != nullptr) {
            nsk->sk_fd_gone = true;
            sk_fd_release(nsk);
        }
        bsd_socket_close(aso);
        return fd;
    }
    nsk->sk_type = sk->sk_type;
    nsk->af = sk->af;
    nsk->protocol = sk->protocol;
    nsk->ip_transport = aso;
    nsk->laddr = sk->laddr;
    nsk->sockfd = fd;
    nsk->ttl = 1;
    memcpy(&nsk->rsock, &peer, sizeof(peer));
    sk_state_init(nsk, SK_CONNECTED);
    tcp_in_use.fetch_add(1, std::memory_order_relaxed);
    sk_fd_inuse.fetch_add(1, std::memory_order_relaxed);
    forget_stale(fd);
    sk_fd_update(fd, nsk);
    return fd;
}

/* ---- readiness ---- */

int tcp_bsd_poll(sk_poll_state *st, ip_sock_common *sk, struct pollfd *pfd)
{
    void *so = so_of(sk);
    if (so == nullptr) {
        pfd->revents = POLLNVAL;
        st->nfds_ready++;
        return 0;
    }
    int e = bsd_socket_poll(st, so, pfd);
    if (e != 0)
        return fail(e);
    if (sk_state(sk) == SK_LISTEN_NATIVE && pfd->revents != 0 && bsd_socket_listen_stopped(so) &&
        !holds_handed_over(so)) {
        /* Stopped by a fork's hand-over: readable only for what it holds
         * (the kernel socket speaks for the rest). */
        pfd->revents = 0;
        st->nfds_ready--;
    }
    if (is_tcp(sk) && sk_state(sk) != SK_LISTEN_NATIVE) {
        /* What Linux reports beside: a pending error (a refused connect, a
         * reset) whatever was asked, and the peer's end of sending. */
        short extra = static_cast<short>(bsd_socket_poll_host_extra(so, pfd->events));
        if (extra != 0 && pfd->revents == 0)
            st->nfds_ready++;
        pfd->revents |= extra;
    }
    if ((pfd->revents & POLLOUT) && sk_state(sk) == SK_SEMICONNECTED)
        sk_set_state(sk, SK_CONNECTED);
    return 0;
}

void tcp_bsd_get_poll_fds(ip_sock_common *sk, int *fds, int *nfds)
{
    void *so = so_of(sk);
    if (so == nullptr) {
        *nfds = 0;
        return;
    }
    bsd_socket_get_poll_fds(so, fds, nfds);
}

/* ---- descriptor control ---- */

int tcp_bsd_ioctl(ip_sock_common *sk, unsigned long request, uint64_t arg)
{
    /* What is queued is the stack's to tell: the twin's queues are empty. */
    if (bsd::use_hstk && (request == FIONBIO || request == FIONREAD || request == TIOCOUTQ)) {
        if (arg == 0)
            return fail(EFAULT);
        int e = bsd_socket_ioctl(so_of(sk), static_cast<int>(request), static_cast<long>(arg));
        if (e != 0)
            return fail(e);
        /* The twin keeps the same mode, for the day it carries the socket. */
        if (request == FIONBIO)
            origsocket.ioctl(sk->sockfd, request, arg);
        /* With the stack empty, the next datagram is the one the host
         * delivered to the twin, as the receives take it. */
        void *p = reinterpret_cast<void *>(static_cast<uintptr_t>(arg));
        int n = 0, k = 0;
        if (request == FIONREAD && !is_tcp(sk) && p != nullptr && (memcpy(&n, p, sizeof(n)), n == 0) &&
            origsocket.ioctl(sk->sockfd, FIONREAD, &k) == 0 && k > 0)
            memcpy(p, &k, sizeof(k));
        return 0;
    }
    return origsocket.ioctl(sk->sockfd, request, arg);
}

int tcp_bsd_fcntl(ip_sock_common *sk, int cmd, uint64_t arg)
{
    int r = bsd_socket_fcntl(so_of(sk), cmd, static_cast<long>(arg));
    if (r < 0)
        return fail(-r);
    if (cmd == F_GETFL) {
        /* The access mode and the other status flags are the twin's. */
        int k = origsocket.fcntl(sk->sockfd, F_GETFL);
        return (k == -1 ? O_RDWR : (k & ~O_NONBLOCK)) | r;
    }
    return r;
}

int tcp_bsd_shutdown(ip_sock_common *sk, int how)
{
    if (is_tcp(sk) && sk_state(sk) == SK_LISTEN_NATIVE) {
        /* As Linux: a listener shut down for reading stops listening (its
         * accept answers EINVAL, its waiters wake), one shut down for
         * writing alone is left as it is. Both sides are the kernel
         * socket's from now on. */
        int r = origsocket.shutdown(sk->sockfd, how);
        if (r == 0 && how != SHUT_WR) {
            sk_demote(sk);
            HSTK_LOG_DEMOTION("tcp_bsd_shutdown", DEM_CANT_LISTEN, sk->sockfd);
        }
        return r;
    }
    return control(bsd_socket_shutdown(so_of(sk), how));
}

int tcp_bsd_getname(ip_sock_common *sk, struct sockaddr *addr, socklen_t *len, int peer)
{
    if (len == nullptr || addr == nullptr)
        return fail(EFAULT);
    if (static_cast<int>(*len) < 0)
        return fail(EINVAL);
    struct sockaddr_in v4 = {};
    int n = sizeof(v4);
    int e = peer ? bsd_socket_getpeername(so_of(sk), reinterpret_cast<struct sockaddr *>(&v4), &n)
                 : bsd_socket_getsockname(so_of(sk), reinterpret_cast<struct sockaddr *>(&v4), &n);
    if (e != 0)
        return fail(e);
    put_name(sk, v4, addr, len);
    return 0;
}

/* ---- options ---- */

bool is_join(int level, int name)
{
    return level == IPPROTO_IP &&
           (name == IP_MULTICAST_IF || name == IP_ADD_MEMBERSHIP || name == IP_ADD_SOURCE_MEMBERSHIP);
}

int tcp_bsd_setsockopt(ip_sock_common *sk, int level, int name, const void *val, socklen_t len)
{
    int fd = sk->sockfd;
    if (level == IPPROTO_IPV6) {
        /* IPv6 options concern the twin alone; an IPv6-only socket is the
         * twin's for good. */
        int r = origsocket.setsockopt(fd, level, name, val, len);
        if (r == 0 && name == IPV6_V6ONLY && twin_v6only(sk)) {
            sk_demote(sk);
            HSTK_LOG_DEMOTION("tcp_bsd_setsockopt", DEM_QEL_NOTQELREALM, fd);
        }
        return r;
    }
    /* The stack's value before, to put back should the kernel refuse. */
    char before[64];
    int before_len = sizeof(before);
    bool have_before = bsd_socket_getsockopt(so_of(sk), level, name, before, &before_len) == 0;
    int b = bsd_socket_setsockopt(so_of(sk), level, name, static_cast<char *>(const_cast<void *>(val)),
                                  static_cast<int>(len));
    /* A buffer beyond the stack's largest is granted as the largest, as
     * Linux grants one beyond its own. */
    if (b == ENOBUFS && level == SOL_SOCKET && (name == SO_SNDBUF || name == SO_RCVBUF) && val != nullptr &&
        len >= sizeof(int)) {
        int want = 0, most = bsd_socket_sockbuf_max();
        memcpy(&want, val, sizeof(want));
        if (want > most)
            b = bsd_socket_setsockopt(so_of(sk), level, name, reinterpret_cast<char *>(&most), sizeof(most));
    }
    int st = sk_state(sk);
    bool demoted = false;
    if (st == SK_NEW && is_join(level, name) && b == EADDRNOTAVAIL) {
        sk_demote(sk);
        HSTK_LOG_DEMOTION("tcp_bsd_setsockopt", DEM_QEL_NOTQELREALM, fd);
        demoted = true;
    } else if (st == SK_SEMIBOUND && is_join(level, name) && (b == 0 || b == EADDRNOTAVAIL)) {
        if (b == 0) {
            sk_set_state(sk, SK_BOUND);
        } else {
            if (LogDebug_mask & _HSTK_INFO) {
                char group[INET_ADDRSTRLEN] = "-", ifa[INET_ADDRSTRLEN] = "-";
                if (name != IP_MULTICAST_IF && len >= sizeof(struct ip_mreq)) {
                    const auto *m = static_cast<const struct ip_mreq *>(val);
                    inet_ntop(AF_INET, &m->imr_multiaddr, group, sizeof(group));
                    inet_ntop(AF_INET, &m->imr_interface, ifa, sizeof(ifa));
                } else if (len >= sizeof(struct in_addr)) {
                    inet_ntop(AF_INET, val, ifa, sizeof(ifa));
                }
                HSTK_LOG_FN(_HSTK_INFO, "tcp_bsd_setsockopt",
                            "Demoting socket %d in setsockopt (EADDRNOTAVAIL for %s using IF %s) \n", fd, group, ifa);
            }
            sk_demote(sk);
            HSTK_LOG_DEMOTION("tcp_bsd_setsockopt", DEM_ADDR_UNAVAIL, fd);
            demoted = true;
        }
    } else {
        if (b != 0)
            return fail(b);
        if (st == SK_LISTEN_NATIVE || st == SK_SEMICONNECTED || st == SK_CONNECTED) {
            errno = 0;
            return 0;
        }
    }
    if (origsocket.setsockopt(fd, level, name, val, len) == 0) {
        errno = 0;
        return 0;
    }
    int ke = errno;
    if (!demoted && b == 0) {
        if (level == IPPROTO_IP && (name == IP_ADD_MEMBERSHIP || name == IP_ADD_SOURCE_MEMBERSHIP)) {
            int drop = name == IP_ADD_MEMBERSHIP ? IP_DROP_MEMBERSHIP : IP_DROP_SOURCE_MEMBERSHIP;
            bsd_socket_setsockopt(so_of(sk), level, drop, static_cast<char *>(const_cast<void *>(val)),
                                  static_cast<int>(len));
        } else {
            HSTK_LOG_FN(_HSTK_ERR, "tcp_bsd_setsockopt",
                        "optname %d failed with errno=%d on OS socket [fd %d], but succeeded with QEL\n", name, ke, fd);
            if (have_before)
                bsd_socket_setsockopt(so_of(sk), level, name, before, before_len);
        }
    }
    /* The application hears the kernel's refusal, never a success. */
    return fail(ke);
}

int tcp_bsd_getsockopt(ip_sock_common *sk, int level, int name, void *val, socklen_t *len)
{
    if (level == IPPROTO_IPV6)
        return origsocket.getsockopt(sk->sockfd, level, name, val, len);
    int n = len != nullptr ? static_cast<int>(*len) : 0;
    int e = bsd_socket_getsockopt(so_of(sk), level, name, static_cast<char *>(val), len != nullptr ? &n : nullptr);
    if (e != 0)
        return fail(e);
    if (len != nullptr)
        *len = static_cast<socklen_t>(n);
    return 0;
}

/* ---- data ---- */

/* A destination in the stack's layout: 0, or an errno value; EINVAL for an
 * address shorter than its family's, never read beyond the caller's length. */
int stack_dest(const struct sockaddr *to, socklen_t tolen, struct sockaddr_storage *ss, int *olen)
{
    struct sockaddr_in v4;
    int e = to_v4(to, tolen, &v4);
    if (e != 0)
        return e;
    return convert_from_sockaddr_os(ss, olen, reinterpret_cast<struct sockaddr *>(&v4), sizeof(v4));
}

/* A stream send refused because the connection can carry no more (shut
 * down, reset and reported): Linux raises SIGPIPE in the sending thread
 * unless the call said MSG_NOSIGNAL (an ignored signal does nothing). */
ssize_t stream_sent(ssize_t r, int flags)
{
    if (__builtin_expect(r == -EPIPE, 0) && !(flags & MSG_NOSIGNAL))
        raise(SIGPIPE);
    return data(r);
}

/* The stack answers a send on a reset connection EPIPE before it reports
 * the reset; Linux reports the reset first (once), with SIGPIPE when it is
 * a broken pipe (a reset after the peer's FIN). */
ssize_t stream_send_result(void *so, ssize_t r, int flags)
{
    if (__builtin_expect(r == -EPIPE, 0)) {
        int err = 0;
        int n = sizeof(err);
        if (bsd_socket_getsockopt(so, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&err), &n) == 0 && err != 0)
            return stream_sent(-err, flags);
    }
    return stream_sent(r, flags);
}

ssize_t tcp_bsd_sendto(ip_sock_common *sk, const void *buf, size_t len, int flags, const struct sockaddr *to,
                       socklen_t tolen)
{
    char *b = static_cast<char *>(const_cast<void *>(buf));
    /* A connected stream ignores the destination, as the kernel's does. */
    int st = sk_state(sk);
    if (to == nullptr || tolen == 0 || st == SK_CONNECTED || st == SK_SEMICONNECTED)
        return stream_send_result(so_of(sk), bsd_socket_send(so_of(sk), b, len, flags, 1), flags);
    struct sockaddr_storage ss;
    int olen = 0;
    int e = stack_dest(to, tolen, &ss, &olen);
    if (e != 0)
        return fail(e == EAFNOSUPPORT ? EINVAL : e);
    return stream_send_result(
        so_of(sk), bsd_socket_sendto(so_of(sk), b, len, flags, reinterpret_cast<struct sockaddr *>(&ss), olen), flags);
}

ssize_t tcp_bsd_sendmsg(ip_sock_common *sk, const struct msghdr *msg, int flags)
{
    return stream_send_result(so_of(sk), bsd_socket_sendmsg(so_of(sk), const_cast<struct msghdr *>(msg), flags),
                              flags);
}

/*
 * Whether a destination (in the stack's layout) is one of the host's own
 * addresses. The host delivers those itself: a datagram for one leaves
 * through the twin, which holds the socket's port, and the socket stays on
 * the stack (the stack would send it to the wire, where it is lost).
 */
bool local_dest(const struct sockaddr_storage &ss)
{
    return ipv4_is_local(reinterpret_cast<const struct sockaddr_in *>(&ss)->sin_addr.s_addr);
}

/*
 * The stack refuses a datagram above its own limits, where Linux sends up
 * to 65,507 bytes: with EMSGSIZE above net.inet.udp.maxdgram (or the
 * socket's send buffer), with ENOBUFS from nine times the interface's MTU
 * on (the fragments would not fit its send queue). Such a datagram leaves
 * through the twin, which holds the same port, and the kernel gives its
 * own answer to what it cannot send. A connected socket's goes to its
 * peer.
 */
bool over_stack_limit(ssize_t r) { return r == -EMSGSIZE || r == -ENOBUFS; }

ssize_t oversize_to_twin(ip_sock_common *sk, const struct msghdr *msg, int flags)
{
    if (msg->msg_name != nullptr && msg->msg_namelen != 0)
        return origsocket.sendmsg(sk->sockfd, msg, flags);
    struct msghdr m = *msg;
    struct sockaddr_storage ss;
    socklen_t n = sizeof(ss);
    struct sockaddr_in peer;
    memcpy(&peer, &sk->rsock, sizeof(peer));
    put_name(sk, peer, reinterpret_cast<struct sockaddr *>(&ss), &n);
    m.msg_name = &ss;
    m.msg_namelen = n;
    return origsocket.sendmsg(sk->sockfd, &m, flags);
}

ssize_t oversize_to_twin(ip_sock_common *sk, const void *buf, size_t len, int flags, const struct sockaddr *to,
                         socklen_t tolen)
{
    struct iovec iov = {const_cast<void *>(buf), len};
    struct msghdr m = {};
    m.msg_name = const_cast<struct sockaddr *>(to);
    m.msg_namelen = to != nullptr ? tolen : 0;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    return oversize_to_twin(sk, &m, flags);
}

ssize_t udp_bsd_sendto(ip_sock_common *sk, const void *buf, size_t len, int flags, const struct sockaddr *to,
                       socklen_t tolen)
{
    char *b = static_cast<char *>(const_cast<void *>(buf));
    if (to == nullptr || tolen == 0) {
        if (sk_state(sk) == SK_SEMIBOUND)
            sk_set_state(sk, SK_BOUND);
        ssize_t r = bsd_socket_send(so_of(sk), b, len, flags, 0);
        if (over_stack_limit(r) && sk_state(sk) == SK_CONNECTED)
            return oversize_to_twin(sk, buf, len, flags, nullptr, 0);
        return data(r);
    }
    struct sockaddr_storage ss;
    int olen = 0;
    int e = stack_dest(to, tolen, &ss, &olen);
    if (e == EINVAL)
        return fail(EINVAL);
    if (e == 0 && bind_if_new(sk) != 0)
        e = ENETUNREACH;
    if (e != 0) {
        /* A destination the stack cannot carry: the kernel sends it. */
        sk_demote(sk);
        return fail(ENETUNREACH);
    }
    if (local_dest(ss))
        return origsocket.sendto(sk->sockfd, buf, len, flags, to, tolen);
    ssize_t r = bsd_socket_sendto(so_of(sk), b, len, flags, reinterpret_cast<struct sockaddr *>(&ss), olen);
    if (sk_state(sk) == SK_SEMIBOUND) {
        if (r == -ENETUNREACH) {
            sk_demote(sk);
            return fail(ENETUNREACH);
        }
        sk_set_state(sk, SK_BOUND);
    }
    if (over_stack_limit(r))
        return oversize_to_twin(sk, buf, len, flags, to, tolen);
    return data(r);
}

ssize_t udp_bsd_sendmsg(ip_sock_common *sk, const struct msghdr *msg, int flags)
{
    int fd = sk->sockfd;
    ssize_t r;
    bool refuse = false;
    const bool named = msg->msg_name != nullptr && msg->msg_namelen != 0;
    if (named) {
        struct sockaddr_in v4;
        int e = to_v4(static_cast<const struct sockaddr *>(msg->msg_name), msg->msg_namelen, &v4);
        if (e == EINVAL)
            return fail(EINVAL);
        if (e == 0 && bind_if_new(sk) != 0)
            e = ENETUNREACH;
        if (e != 0) {
            refuse = true;
        } else if (ipv4_is_local(v4.sin_addr.s_addr)) {
            return origsocket.sendmsg(fd, msg, flags);
        } else {
            /* The stack reads the name in its own family. */
            struct msghdr m = *msg;
            m.msg_name = &v4;
            m.msg_namelen = sizeof(v4);
            r = bsd_socket_sendmsg(so_of(sk), &m, flags);
        }
    } else {
        r = bsd_socket_sendmsg(so_of(sk), const_cast<struct msghdr *>(msg), flags);
    }
    if (refuse || (sk_state(sk) == SK_SEMIBOUND && r == -ENETUNREACH)) {
        HSTK_LOG_FN(_HSTK_INFO, "udp_bsd_sendmsg", "Demoting socket %d because of non-QEL sendmsg()\n", fd);
        ssize_t k = origsocket.sendmsg(fd, msg, flags);
        int ke = errno;
        sk_demote(sk);
        HSTK_LOG_DEMOTION("udp_bsd_sendmsg", DEM_HOST_UNREACH, fd);
        errno = ke;
        return k;
    }
    if (sk_state(sk) == SK_SEMIBOUND)
        sk_set_state(sk, SK_BOUND);
    if (over_stack_limit(r) && (named || sk_state(sk) == SK_CONNECTED))
        return oversize_to_twin(sk, msg, flags);
    return data(r);
}

/* A received name in the socket's own family. */
ssize_t recv_named(ip_sock_common *sk, ssize_t r, const struct sockaddr_in &v4, int n, struct sockaddr *from,
                   socklen_t *fromlen)
{
    if (r >= 0 && from != nullptr && fromlen != nullptr) {
        if (n > 0)
            put_name(sk, v4, from, fromlen);
        else
            *fromlen = 0;
    }
    return data(r);
}

ssize_t tcp_bsd_recvfrom(ip_sock_common *sk, void *buf, size_t len, int flags, struct sockaddr *from,
                         socklen_t *fromlen)
{
    char *b = static_cast<char *>(buf);
    if (__builtin_expect(from == nullptr || fromlen == nullptr, 1))
        return data(bsd_tcp_socket_recvfrom(so_of(sk), b, len, flags, nullptr, nullptr));
    struct sockaddr_in v4 = {};
    int n = sizeof(v4);
    ssize_t r = bsd_tcp_socket_recvfrom(so_of(sk), b, len, flags, reinterpret_cast<struct sockaddr *>(&v4), &n);
    return recv_named(sk, r, v4, n, from, fromlen);
}

/* Whether the twin answered: a datagram, or an error other than "nothing
 * waiting"; the look itself never waits. */
template <class Twin>
bool twin_answered(Twin &twin, ssize_t *r)
{
    ssize_t k = twin(MSG_DONTWAIT);
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return false;
    *r = k;
    return true;
}

/* The receive time-out the application set, as a deadline (-1: none). */
timeo_t receive_deadline(void *so)
{
    struct timeval tv = {};
    int n = sizeof(tv);
    if (bsd_socket_getsockopt(so, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char *>(&tv), &n) != 0 ||
        (tv.tv_sec <= 0 && tv.tv_usec <= 0))
        return -1;
    return mono_now_ns() + static_cast<int64_t>(tv.tv_sec) * 1000000000 + static_cast<int64_t>(tv.tv_usec) * 1000;
}

/*
 * A receive that found the stack empty. The twin is looked at once; a
 * non-blocking call ends there. A blocking one waits for either: in
 * blocking mode asleep in the poll emulation (which counts the twin's
 * readability), otherwise spinning on the stack with a look at the twin
 * every kKernelCheckNs and before the time-out ends the wait. A proxied
 * signal ends it with EINTR, but for one whose handler restarts calls in
 * blocking mode when no time-out is set.
 */
template <class Stack, class Twin>
__attribute__((noinline)) ssize_t receive_wait(ip_sock_common *sk, int flags, Stack &stack, Twin &twin)
{
    ssize_t r;
    if (twin_answered(twin, &r))
        return r;
    void *so = so_of(sk);
    if ((flags & MSG_DONTWAIT) || so == nullptr || (bsd_socket_fcntl(so, F_GETFL, 0) & O_NONBLOCK) != 0)
        return fail(EAGAIN);
    timeo_t deadline = receive_deadline(so);
    if (emul_blocking()) {
        for (;;) {
            if (!sk_is_accel(sk))
                return twin(0);
            struct pollfd p = {sk->sockfd, POLLIN, 0};
            int n = poll_emulated(&p, 1, deadline, nullptr);
            if (n < 0) {
                /* A handler set with SA_RESTART: the receive goes on, as
                 * the kernel restarts it, unless it has a time-out. */
                if (errno == EINTR && deadline < 0 && hstk_shim_resume(nullptr))
                    continue;
                return -1;
            }
            r = stack(flags | MSG_DONTWAIT);
            if (r >= 0 || errno != EAGAIN || twin_answered(twin, &r))
                return r;
            if (n == 0 || ticks_is_timedout(deadline))
                return fail(EAGAIN);
        }
    }
    hstk_shim_context_t *ctx = nullptr;
    hstk_shim_enter(&ctx);
    int64_t last = mono_now_ns();
    int e;
    for (;;) {
        if (hstk_shim_marked(ctx)) {
            r = -1;
            e = EINTR;
            break;
        }
        if (!sk_is_accel(sk)) {
            /* Demoted in another thread: the kernel socket's own wait. */
            hstk_shim_exit(ctx);
            return twin(0);
        }
        r = stack(flags | MSG_DONTWAIT);
        e = errno;
        if (r >= 0 || e != EAGAIN)
            break;
        int64_t now = mono_now_ns();
        bool expired = ticks_is_timedout_at(deadline, now);
        if (expired || now - last >= kKernelCheckNs) {
            last = now;
            if (twin_answered(twin, &r)) {
                e = errno;
                break;
            }
        }
        if (expired) {
            r = -1;
            e = EAGAIN;
            break;
        }
    }
    int marked = hstk_shim_exit(ctx);
    /* A datagram already taken is delivered; the signal's mark is consumed. */
    if (r < 0 && marked != 0)
        e = EINTR;
    errno = e;
    return r;
}

/* The stack first, without a system call while it has data; the twin only
 * when it has none. */
template <class Stack, class Twin>
inline ssize_t udp_receive(ip_sock_common *sk, int flags, Stack &stack, Twin &twin)
{
    ssize_t r = stack(flags | MSG_DONTWAIT);
    if (__builtin_expect(r >= 0 || errno != EAGAIN, 1))
        return r;
    return receive_wait(sk, flags, stack, twin);
}

/* The host delivers to the twin, bound to the stack socket's port, what
 * the stack never sees: replies to sends the kernel made, datagrams it
 * reassembled, loopback senders. Receives take from both. */
ssize_t udp_bsd_recvfrom(ip_sock_common *sk, void *buf, size_t len, int flags, struct sockaddr *from,
                         socklen_t *fromlen)
{
    if (sk_state(sk) == SK_SEMIBOUND)
        sk_set_state(sk, SK_BOUND);
    char *b = static_cast<char *>(buf);
    auto stack = [&](int f) -> ssize_t {
        void *so = so_of(sk);
        if (so == nullptr)
            return fail(EAGAIN);
        if (from == nullptr || fromlen == nullptr)
            return data(bsd_udp_socket_recvfrom(so, b, len, f, nullptr, nullptr));
        struct sockaddr_in v4 = {};
        int n = sizeof(v4);
        ssize_t r = bsd_udp_socket_recvfrom(so, b, len, f, reinterpret_cast<struct sockaddr *>(&v4), &n);
        return recv_named(sk, r, v4, n, from, fromlen);
    };
    auto twin = [&](int f) { return origsocket.recvfrom(sk->sockfd, buf, len, flags | f, from, fromlen); };
    return udp_receive(sk, flags, stack, twin);
}

ssize_t recvmsg_named(ip_sock_common *sk, struct msghdr *msg, int flags)
{
    if (msg->msg_name == nullptr || sk->af != AF_INET6)
        return data(bsd_socket_recvmsg(so_of(sk), msg, flags));
    struct sockaddr_in v4 = {};
    struct msghdr m = *msg;
    m.msg_name = &v4;
    m.msg_namelen = sizeof(v4);
    ssize_t r = bsd_socket_recvmsg(so_of(sk), &m, flags);
    void *name = msg->msg_name;
    socklen_t namelen = msg->msg_namelen;
    *msg = m;
    msg->msg_name = name;
    if (r >= 0) {
        if (m.msg_namelen > 0)
            put_name(sk, v4, static_cast<struct sockaddr *>(name), &namelen);
        else
            namelen = 0;
    }
    msg->msg_namelen = namelen;
    return data(r);
}

ssize_t tcp_bsd_recvmsg(ip_sock_common *sk, struct msghdr *msg, int flags)
{
    return recvmsg_named(sk, msg, flags);
}

ssize_t udp_bsd_recvmsg(ip_sock_common *sk, struct msghdr *msg, int flags)
{
    if (sk_state(sk) == SK_SEMIBOUND)
        sk_set_state(sk, SK_BOUND);
    /* The caller's lengths, afresh for each look: a miss may have touched them. */
    const socklen_t namelen = msg->msg_namelen;
    const size_t controllen = msg->msg_controllen;
    auto stack = [&](int f) -> ssize_t {
        msg->msg_namelen = namelen;
        msg->msg_controllen = controllen;
        return so_of(sk) != nullptr ? recvmsg_named(sk, msg, f) : fail(EAGAIN);
    };
    auto twin = [&](int f) {
        msg->msg_namelen = namelen;
        msg->msg_controllen = controllen;
        return origsocket.recvmsg(sk->sockfd, msg, flags | f);
    };
    return udp_receive(sk, flags, stack, twin);
}

}  // namespace

const proto_ops tcp_proto_ops = {
    tcp_bsd_free_sk,   tcp_bsd_create,     tcp_bsd_release_sk, tcp_bsd_bind,       tcp_bsd_connect,
    tcp_bsd_accept,    tcp_bsd_listen,     tcp_bsd_poll,       tcp_bsd_get_poll_fds, tcp_bsd_ioctl,
    tcp_bsd_fcntl,     tcp_bsd_shutdown,   tcp_bsd_getname,    tcp_bsd_setsockopt, tcp_bsd_getsockopt,
    tcp_bsd_sendto,    nullptr,            tcp_bsd_sendmsg,    tcp_bsd_recvfrom,   tcp_bsd_recvmsg,
    tcp_bsd_teardown,
};

const proto_ops udp_bsd_proto_ops = {
    tcp_bsd_free_sk,   tcp_bsd_create,     tcp_bsd_release_sk, udp_bsd_bind,       tcp_bsd_connect,
    udp_bsd_no_accept, udp_bsd_no_listen,  tcp_bsd_poll,       tcp_bsd_get_poll_fds, tcp_bsd_ioctl,
    tcp_bsd_fcntl,     tcp_bsd_shutdown,   tcp_bsd_getname,    tcp_bsd_setsockopt, tcp_bsd_getsockopt,
    udp_bsd_sendto,    nullptr,            udp_bsd_sendmsg,    udp_bsd_recvfrom,   udp_bsd_recvmsg,
    nullptr,
};

/* ---- fork ---- */

namespace {

/* A record the child could not use: a stack socket without a connection. */
bool unconnected_stack_socket(const ip_sock_common *sk)
{
    if (!sk_is_accel(sk))
        return false;
    int mode = sk->sk_amode.load(std::memory_order_relaxed);
    if (mode == SK_AMODE_BSDUDP)
        return true;
    int st = sk_state(sk);
    return mode == SK_AMODE_BSDTCP && st != SK_SEMICONNECTED && st != SK_CONNECTED;
}

void hand_to_kernel(ip_sock_common *sk)
{
    if (!unconnected_stack_socket(sk))
        return;
    int fd = sk->sockfd;
    /* A listener stops on the stack before its demotion shows: no thread
     * waiting in its accept goes to the kernel's while the stack may still
     * complete a handshake, and the port's new connections reach the
     * kernel (its filters go with the stop). The demotion alone would
     * leave that to the waiting calls' end. */
    if (sk_state(sk) == SK_LISTEN_NATIVE && so_of(sk) != nullptr)
        bsd_socket_listen_stop(so_of(sk));
    sk_demote(sk);
    HSTK_LOG_FN(_HSTK_WARN, "fork", "pid %d - fd %d handed to the kernel", static_cast<int>(getpid()), fd);
}

}  // namespace

void stack_sockets_to_kernel()
{
    if (sk_fd_inuse.load(std::memory_order_relaxed) == 0)
        return;
    int end = ip_fd_end.load(std::memory_order_acquire);
    for (int fd = 0; fd < end; fd++) {
        if (sk_fd_lookup(fd) == nullptr)
            continue;
        ip_sock_common *sk = sk_fd_acquire(fd);
        if (sk != nullptr)
            hand_to_kernel(sk);
        sk_fd_release(sk);
    }
    pthread_mutex_lock(&ip_fd_closing_lock);
    for (int fd = 0; fd < end && ip_fd_closing_cnt != 0; fd++) {
        if (ip_sock_common *sk = ip_closing_lookup(fd))
            hand_to_kernel(sk);
    }
    pthread_mutex_unlock(&ip_fd_closing_lock);
}

bool tcp_listener_holds_handed_over(ip_sock_common *sk)
{
    return sk->fops == &tcp_proto_ops && !sk_is_accel(sk) && holds_handed_over(so_of(sk));
}

void stack_transports_off_in_child()
{
    stack_left_in_child = true;
    hstk_enable_tcp = 0;
    if (bsd::udp_bsd_shim)
        hstk_enable_udp = 0;
}

}  // namespace hstk
