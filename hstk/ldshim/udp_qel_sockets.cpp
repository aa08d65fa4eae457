/*
 * udp_qel_sockets.cpp - the datagram-library UDP transport (mode
 * SK_AMODE_QUORUDP, table udp_qel_proto_ops).
 *
 * Place in the call chain: interposers (ip_intercept*.cpp) -> udp_qel_* ->
 * qel_open / qel_bind / qel__do_send_connect / qel_send / qel_recvfrom.
 *
 * States: SK_NEW (no endpoint) -> SK_BOUND (endpoint open, channel bound,
 * by an explicit bind or by the first operation that needs one) ->
 * SK_CONNECTED; any state -> SK_UNACCEL by demotion, after which the
 * operation finishes on the kernel socket. Nothing the adapters cannot carry
 * fails a call: it demotes the socket instead.
 *
 * The kernel socket holds the channel's port (it is lent to the library as
 * the port's reservation), so what the host delivers there (fragmented
 * datagrams, local senders) is received too: receives look at it beside the
 * endpoint. Datagrams longer than the path allows leave through it, and
 * so do those for a next hop the host has not resolved yet (twin_sendto).
 *
 * Endpoints are opened without the library's locks; the transport
 * serialises only the binds of a socket (explicit or automatic), so that
 * threads using a fresh socket at once share one endpoint. Sends and
 * receives run inside the busy-wait marking, so that a proxied signal ends a
 * receive with EINTR. At fork every socket is handed to the kernel (see
 * fork_prepare).
 *
 * AF_INET6 sockets: the kernel socket is AF_INET6 and every kernel fallback
 * gets the application's own address. IPv4-mapped and IPv4-compatible
 * addresses are carried on the adapters and reported back to the
 * application in the IPv4-mapped form; native IPv6 addresses (the
 * unspecified one included) and IPV6_V6ONLY sockets stay on the kernel.
 */
#include "udp_qel_sockets.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>

#include "bsd/dev/if_hstk_route.h"
#include "ip_proto_socket.h"
#include "os_host/os_linux.h"
#include "shim_if/hstk_shim_context.h"
#include "shim_if/hstk_socket_functions.h"

namespace hstk {

namespace {

/* Polls between two looks at the clock or two yields to the caller. */
constexpr unsigned kPollBatch = 500;
/* Polls of the endpoint between two looks at the kernel socket in a wait. */
constexpr unsigned kTwinEvery = 64;

/*
 * The kernel socket a bind lends to the channel's port reservation: the one
 * kernel socket the datagram library makes in that call, in this thread,
 * is a duplicate of it. The kernel socket is then bound to the channel's
 * address and port, and the host's deliveries for that port (replies to
 * what left through the kernel, fragmented datagrams, local senders) reach
 * the application's descriptor.
 */
thread_local int lent_twin = -1;
/* The duplicate of an AF_INET6 kernel socket lent in this thread: the
 * library's IPv4 bind of it becomes the IPv4-mapped bind. */
thread_local int lent_v6_dup = -1;
thread_local bool lent_is_v6 = false;
int (*kop_real_socket)(int, int, int);
int (*kop_real_dup)(int);
int (*kop_real_bind)(int, const struct sockaddr *, socklen_t);

int lending_socket(int domain, int type, int protocol)
{
    int fd = lent_twin;
    if (fd >= 0 && domain == AF_INET && type == SOCK_DGRAM) {
        lent_twin = -1;
        int d = kop_real_dup(fd);
        if (lent_is_v6)
            lent_v6_dup = d;
        return d;
    }
    return kop_real_socket(domain, type, protocol);
}

int lending_bind(int fd, const struct sockaddr *addr, socklen_t len)
{
    if (fd < 0 || fd != lent_v6_dup || addr == nullptr || len < sizeof(struct sockaddr_in) ||
        addr->sa_family != AF_INET)
        return kop_real_bind(fd, addr, len);
    const auto *v4 = reinterpret_cast<const struct sockaddr_in *>(addr);
    struct sockaddr_in6 s6 = {};
    s6.sin6_family = AF_INET6;
    s6.sin6_port = v4->sin_port;
    s6.sin6_addr.s6_addr[10] = 0xff;
    s6.sin6_addr.s6_addr[11] = 0xff;
    memcpy(&s6.sin6_addr.s6_addr[12], &v4->sin_addr, 4);
    return kop_real_bind(fd, reinterpret_cast<struct sockaddr *>(&s6), sizeof(s6));
}

/* Binds of one socket (explicit or automatic, from any thread) one at a
 * time: two threads using a fresh socket at once must not open two
 * endpoints. Striped by record, which outlives its transport block. */
struct bind_stripe {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
};
constexpr unsigned kBindStripes = 64;
bind_stripe bind_stripes[kBindStripes];

class bind_guard {
public:
    explicit bind_guard(const ip_sock_common *sk)
        : m_(&bind_stripes[(reinterpret_cast<uintptr_t>(sk) / alignof(ip_sock_common)) % kBindStripes].m)
    {
        pthread_mutex_lock(m_);
    }
    ~bind_guard() { pthread_mutex_unlock(m_); }
    bind_guard(const bind_guard &) = delete;
    bind_guard &operator=(const bind_guard &) = delete;

private:
    pthread_mutex_t *m_;
};

qel_transport_t *qt_of(const ip_sock_common *sk) { return static_cast<qel_transport_t *>(sk->ip_transport); }

bool is_multicast(uint32_t addr_be) { return (ntohl(addr_be) & 0xf0000000u) == 0xe0000000u; }
bool ends_in_255(uint32_t addr_be) { return (ntohl(addr_be) & 0xffu) == 0xffu; }

/* An application address as IPv4, when it is one (IPv4-mapped and
 * IPv4-compatible IPv6 included). */
inline bool to_v4(const struct sockaddr *a, socklen_t len, struct sockaddr_in *out)
{
    if (a == nullptr)
        return false;
    if (__builtin_expect(a->sa_family == AF_INET && len >= sizeof(struct sockaddr_in), 1)) {
        memcpy(out, a, sizeof(*out));
        return true;
    }
    if (a->sa_family == AF_INET6 && len >= sizeof(struct sockaddr_in6)) {
        in_addrs u;
        convert_sin6_2_sin(&u, a, len);
        if (u.sin.sin_family == AF_INET) {
            *out = u.sin;
            return true;
        }
    }
    return false;
}

/* The form of an IPv4 address the socket's own family wants. */
socklen_t app_form(const ip_sock_common *sk, const struct sockaddr_in &v4, struct sockaddr_storage *out)
{
    memset(out, 0, sizeof(*out));
    if (sk->af != AF_INET6) {
        memcpy(out, &v4, sizeof(v4));
        return sizeof(v4);
    }
    struct sockaddr_in6 s6 = {};
    s6.sin6_family = AF_INET6;
    s6.sin6_port = v4.sin_port;
    s6.sin6_addr.s6_addr[10] = 0xff;
    s6.sin6_addr.s6_addr[11] = 0xff;
    memcpy(&s6.sin6_addr.s6_addr[12], &v4.sin_addr, 4);
    memcpy(out, &s6, sizeof(s6));
    return sizeof(s6);
}

/* Writes an address the way the kernel does: at most *len bytes copied,
 * *len set to the full length. */
void put_name(const ip_sock_common *sk, const struct sockaddr_in &v4, struct sockaddr *dst, socklen_t *len)
{
    if (__builtin_expect(sk->af != AF_INET6 && *len >= sizeof(v4), 1)) {
        memcpy(dst, &v4, sizeof(v4));
        *len = sizeof(v4);
        return;
    }
    struct sockaddr_storage ss;
    socklen_t full = app_form(sk, v4, &ss);
    memcpy(dst, &ss, *len < full ? *len : full);
    *len = full;
}

const struct sockaddr_in &lsock_v4(const ip_sock_common *sk)
{
    return *reinterpret_cast<const struct sockaddr_in *>(&sk->lsock);
}
const struct sockaddr_in &rsock_v4(const ip_sock_common *sk)
{
    return *reinterpret_cast<const struct sockaddr_in *>(&sk->rsock);
}

bool v6only(const ip_sock_common *sk)
{
    if (sk->af != AF_INET6)
        return false;
    int on = 0;
    socklen_t len = sizeof(on);
    return origsocket.getsockopt(sk->sockfd, IPPROTO_IPV6, IPV6_V6ONLY, &on, &len) == 0 && on != 0;
}

int kernel_flag(const ip_sock_common *sk, int level, int name)
{
    int on = 0;
    socklen_t len = sizeof(on);
    if (origsocket.getsockopt(sk->sockfd, level, name, &on, &len) != 0)
        return 0;
    return on;
}

/* Joins (on) or leaves every recorded group on the socket's channel;
 * failures are ignored. */
int udp_qel_accelerate_sk(ip_sock_common *sk, int on)
{
    qel_transport_t *qt = qt_of(sk);
    if (qt == nullptr || qt->hchan == nullptr)
        return 0;
    ip_mcast_list *m;
    STAILQ_FOREACH(m, &sk->mcast_list, link)
    {
        if (on)
            qel_mcast_join(qt->hchan, &m->mreq.imr_multiaddr, nullptr);
        else
            qel_mcast_leave(qt->hchan, &m->mreq.imr_multiaddr);
    }
    return 0;
}

void enable_hw_timestamps(qel_transport_t *qt)
{
    if (qt->hdev == nullptr)
        return;
    qel_device_attrs attrs;
    if (qel_device_get_attrs(qt->hdev, &attrs) != 0)
        return;
    attrs.hw_timestamping = 1;
    qel_device_set_attrs(qt->hdev, &attrs);
}

/*
 * Demotes a socket that may already be bound or connected through the
 * adapters: the kernel socket takes over the local port and the peer the
 * application saw, so that replies still reach it and sends without a
 * destination still work.
 */
void udp_qel_demote(ip_sock_common *sk)
{
    int st = sk_state(sk);
    sk_demote(sk);
    struct sockaddr_storage ss;
    if (st >= SK_BOUND && lsock_v4(sk).sin_port != 0) {
        socklen_t n = app_form(sk, lsock_v4(sk), &ss);
        origsocket.bind(sk->sockfd, reinterpret_cast<struct sockaddr *>(&ss), n);
    }
    if (st >= SK_SEMICONNECTED) {
        socklen_t n = app_form(sk, rsock_v4(sk), &ss);
        origsocket.connect(sk->sockfd, reinterpret_cast<struct sockaddr *>(&ss), n);
    }
}

/* The kernel socket's bound port (network order), 0 when unbound. */
uint16_t twin_port(const ip_sock_common *sk)
{
    struct sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    if (origsocket.getsockname(sk->sockfd, reinterpret_cast<struct sockaddr *>(&ss), &len) != 0)
        return 0;
    if (ss.ss_family == AF_INET)
        return reinterpret_cast<struct sockaddr_in *>(&ss)->sin_port;
    if (ss.ss_family == AF_INET6)
        return reinterpret_cast<struct sockaddr_in6 *>(&ss)->sin6_port;
    return 0;
}

/*
 * qel_bind with the kernel socket lent as the port reservation. An AF_INET6
 * kernel socket (not IPv6-only: those stay on the kernel) is bound at the
 * IPv4-mapped form of the library's address. The options the library sets
 * on its reservation are put back as the application left them. Returns
 * qel_bind's result.
 */
int lend_and_bind(ip_sock_common *sk, qel_transport_t *qt, int flags, uint16_t port)
{
    bool lend = (sk->af == AF_INET || sk->af == AF_INET6) && kop_real_dup != nullptr;
    int rcvbuf = 0, bcast = 0, reuseport = 0;
    if (lend) {
        rcvbuf = kernel_flag(sk, SOL_SOCKET, SO_RCVBUF);
        bcast = kernel_flag(sk, SOL_SOCKET, SO_BROADCAST);
        reuseport = kernel_flag(sk, SOL_SOCKET, SO_REUSEPORT);
        lent_twin = sk->sockfd;
        lent_is_v6 = sk->af == AF_INET6;
    }
    int rc = qel_bind(qt->hdev, flags, port, nullptr, &qt->hchan);
    lent_twin = -1;
    lent_v6_dup = -1;
    lent_is_v6 = false;
    if (lend && twin_port(sk) != 0) {
        qt->twin_bound = rc == 0;
        /* The kernel reports twice what was asked for. */
        int half = rcvbuf / 2;
        origsocket.setsockopt(sk->sockfd, SOL_SOCKET, SO_RCVBUF, &half, sizeof(half));
        origsocket.setsockopt(sk->sockfd, SOL_SOCKET, SO_BROADCAST, &bcast, sizeof(bcast));
        origsocket.setsockopt(sk->sockfd, SOL_SOCKET, SO_REUSEPORT, &reuseport, sizeof(reuseport));
    }
    return rc;
}

/* The adapter address a wildcard bind stands for. Ends the process when
 * there is none (the process cannot know which adapter it means). */
struct in_addr wildcard_address(const ip_sock_common *sk)
{
    struct in_addr ifaddr = {};
    socklen_t len = sizeof(ifaddr);
    if (origsocket.getsockopt(sk->sockfd, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, &len) == 0 && ifaddr.s_addr != 0)
        return ifaddr;
    const char *env = getenv("QEL_IP_ADDRESS");
    if (env == nullptr || *env == '\0' || inet_pton(AF_INET, env, &ifaddr) != 1) {
        fputs("Fatal: Using INADDR_ANY requires env QEL_IP_ADDRESS. Also required \n"
              "for sockets which autobind, e.g call sendto() without having an explicit bind\n",
              stderr);
        exit(255);
    }
    return ifaddr;
}

/*
 * Binds the adapter side for the IPv4 address `want`; `orig`/`origlen` is
 * the application's own address, which the kernel socket gets on demotion.
 * 0, -1 with errno, or the kernel bind's result after a demotion.
 */
int bind_core(ip_sock_common *sk, const struct sockaddr_in &want, const struct sockaddr *orig, socklen_t origlen)
{
    qel_transport_t *qt = qt_of(sk);
    bool demote = v6only(sk) || !__ip_check_portrange(reinterpret_cast<const struct sockaddr *>(&want)) ||
                  (ntohl(want.sin_addr.s_addr) >> 24) == 127;
    if (!demote) {
        struct in_addr addr = want.sin_addr;
        if (addr.s_addr == 0)
            addr = wildcard_address(sk);
        int rc = qel_open(&addr, 0, &qt->hdev);
        if (rc != 0) {
            /* A broadcast or group address has no endpoint of its own: it is
             * received on the configured adapter address. */
            qt->hdev = nullptr;
            const char *env = getenv("QEL_IP_ADDRESS");
            struct in_addr alt;
            if ((ends_in_255(addr.s_addr) || is_multicast(addr.s_addr)) && env != nullptr &&
                inet_pton(AF_INET, env, &alt) == 1 && alt.s_addr != addr.s_addr) {
                rc = qel_open(&alt, 0, &qt->hdev);
                if (rc != 0)
                    qt->hdev = nullptr;
            }
        }
        demote = rc != 0;
    }
    if (!demote) {
        memcpy(&sk->lsock, &want, sizeof(want));
        int flags = 0;
        if (kernel_flag(sk, SOL_SOCKET, SO_REUSEADDR) == 1)
            flags |= QEL_BIND_REUSE;
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &want.sin_addr, text, sizeof(text));
        if (kernel_flag(sk, SOL_SOCKET, SO_BROADCAST) == 1 || ends_in_255(want.sin_addr.s_addr) ||
            strncmp(text, "0.0.0.0", 5) == 0)
            flags |= QEL_BIND_BROADCAST;
        if (lend_and_bind(sk, qt, flags, ntohs(want.sin_port)) != 0) {
            qt->hchan = nullptr;
            demote = true;
        }
    }
    if (!demote) {
        struct sockaddr_in got;
        int rc = qel_getaddress(qt->hchan, &got);
        if (rc != 0) {
            fprintf(stderr, "qel_getaddress failed: %d\n", rc);
            demote = true;
        } else {
            udp_qel_accelerate_sk(sk, 1);
            if (qt->qt_options & (QT_OPT_TIMESTAMP | QT_OPT_TIMESTAMPNS))
                enable_hw_timestamps(qt);
            reinterpret_cast<struct sockaddr_in *>(&sk->lsock)->sin_port = got.sin_port;
            sk->laddr = want.sin_addr.s_addr;
            sk->sk_state.store(SK_BOUND, std::memory_order_release);  // after the fields it publishes
            return 0;
        }
    }
    sk_demote(sk);
    /* A reservation made before a later step failed left the kernel socket
     * bound at the adapter address: the application has its bind. */
    if (twin_port(sk) != 0)
        return 0;
    return origsocket.bind(sk->sockfd, orig, origlen);
}

/* Automatic bind of a socket still in SK_NEW, for an IPv4 address (port 0). */
int autobind(ip_sock_common *sk, struct in_addr addr)
{
    struct sockaddr_in want = {};
    want.sin_family = AF_INET;
    want.sin_addr = addr;
    struct sockaddr_storage orig;
    socklen_t n = app_form(sk, want, &orig);
    return bind_core(sk, want, reinterpret_cast<struct sockaddr *>(&orig), n);
}

/* The automatic bind of sends and connects: the adapter address the stack's
 * routes give for the destination, else the wildcard. */
int autobind_for(ip_sock_common *sk, const struct sockaddr_in &dst)
{
    bind_guard g(sk);
    if (sk_state(sk) != SK_NEW)
        return 0;  // another thread bound it meanwhile
    struct sockaddr_in local = {};
    struct in_addr addr = {};
    if (hstk_inp_get_local_ip_via_route(reinterpret_cast<const struct sockaddr *>(&dst),
                                        reinterpret_cast<struct sockaddr *>(&local)) == 1)
        addr = local.sin_addr;
    return autobind(sk, addr);
}

/* The automatic bind of receives: the configured adapter address. IPv6
 * sockets that receive before binding stay on the kernel, as they would
 * receive nothing that the adapters carry. */
int autobind_for_receive(ip_sock_common *sk)
{
    bind_guard g(sk);
    if (sk_state(sk) != SK_NEW)
        return 0;  // another thread bound it meanwhile
    if (sk->af == AF_INET6) {
        sk_demote(sk);
        return 0;
    }
    const char *env = getenv("QEL_IP_ADDRESS");
    struct in_addr addr;
    if (env == nullptr || *env == '\0' || inet_pton(AF_INET, env, &addr) != 1) {
        errno = EINVAL;
        return -1;
    }
    return autobind(sk, addr);
}

/* TTL for a destination: the socket's multicast TTL for groups, the
 * library's unicast default otherwise, as the kernel does. */
int ttl_for(const ip_sock_common *sk, const struct sockaddr_in &dst)
{
    return is_multicast(dst.sin_addr.s_addr) ? sk->ttl : 0;
}

/*
 * The send handle for a destination (made and cached on first use), found
 * without waiting for its neighbour. None when the host has not resolved
 * the next hop yet (*unresolved set: the datagram goes through the kernel
 * twin, see twin_sendto) or after a demotion (errno set).
 */
qel_send_t handle_for(ip_sock_common *sk, const struct sockaddr_in &dst, bool *unresolved)
{
    qel_send_t h = nullptr;
    int rc = qel__do_send_connect(qt_of(sk)->hchan, &dst, 0, ttl_for(sk, dst), &h, QEL__SEND_IMPLICIT_NOWAIT);
    if (rc == 0)
        return h;
    if (rc == EINPROGRESS) {
        *unresolved = true;
        return nullptr;
    }
    fprintf(stderr, "qel__do_send_connect failed: %d\n", rc);
    udp_qel_demote(sk);
    errno = rc;
    return nullptr;
}

__attribute__((always_inline)) inline ssize_t send_on(qel_send_t h, const void *buf, size_t len, hstk_shim_context_t *ctx)
{
    if (hstk_shim_marked(ctx)) {
        errno = EINTR;
        return -1;
    }
    int rc = qel_send(h, const_cast<void *>(buf), len, 0);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return static_cast<ssize_t>(len);
}

/* A deadline on the monotonic clock, in nanoseconds; 0 for none. */
uint64_t now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t receive_deadline(const ip_sock_common *sk)
{
    const struct timeval &t = sk->so_rcvtimeo;
    if (t.tv_sec < 0 || (t.tv_sec == 0 && t.tv_usec <= 0))
        return 0;
    return now_ns() + static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_usec) * 1000u;
}

void drop_leftovers(qel_transport_t *qt)
{
    while (qel_leftover *lo = qt->leftovers) {
        qt->leftovers = lo->next;
        free(lo);
    }
}

/* The first datagram kept from the endpoint at a fork, as a receive from
 * the endpoint would give it; false when there is none (any more). */
bool take_leftover(ip_sock_common *sk, void *buf, size_t len, int flags, qel_recv_info *info)
{
    qel_transport_t *qt = qt_of(sk);
    bind_guard g(sk);
    qel_leftover *lo = qt->leftovers;
    if (lo == nullptr)
        return false;
    memcpy(buf, lo + 1, lo->len < len ? lo->len : len);
    *info = lo->info;
    info->msg_len = lo->len;
    if (!(flags & MSG_PEEK)) {
        qt->leftovers = lo->next;
        free(lo);
    }
    return true;
}

/* A receive's answer came from the kernel socket (its result is the
 * call's); otherwise receive_loop answers 0 (a datagram in *info) or an
 * errno value. */
constexpr int kFromTwin = -1;

/* Whether the kernel socket answered: a datagram, or an error other than
 * "nothing waiting". The take itself never waits. */
template <class Twin>
inline bool twin_answered(Twin &twin, ssize_t *tr)
{
    ssize_t r = twin();
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return false;
    *tr = r;
    return true;
}

/* A wait on the kernel socket alone (the endpoint is gone: the socket was
 * handed to the kernel at a fork). */
template <class Twin>
int twin_wait(ip_sock_common *sk, int flags, uint64_t deadline, Twin &twin, ssize_t *tr)
{
    for (;;) {
        if (twin_answered(twin, tr))
            return kFromTwin;
        if (sk->sock_rmode == 1 || (flags & MSG_DONTWAIT))
            return EAGAIN;
        int ms = -1;
        if (deadline != 0) {
            uint64_t now = now_ns();
            if (now >= deadline)
                return EAGAIN;
            ms = static_cast<int>((deadline - now + 999999) / 1000000);
        }
        struct pollfd p = {sk->sockfd, POLLIN, 0};
        if (origsocket.poll(&p, 1, ms) < 0 && errno == EINTR)
            return EINTR;
    }
}

/*
 * The wait of a receive that found nothing at its first look: polls the
 * endpoint until a datagram (0, *info filled), a proxied signal (EINTR), the
 * receive time-out (EAGAIN) or, for a non-blocking call, the first error;
 * the kernel socket is looked at every kTwinEvery polls and before giving
 * up (kFromTwin, its result in *tr).
 */
template <class Twin>
__attribute__((noinline)) int receive_wait(ip_sock_common *sk, void *buf, size_t len, int flags,
                                           qel_recv_info *info, Twin &twin, ssize_t *tr)
{
    qel_transport_t *qt = qt_of(sk);
    qel_recvmode mode = (flags & MSG_PEEK) ? QEL_RECV_PEEK_MSG : QEL_RECV_NONBLOCK;
    bool timed = sk->so_rcvtimeo.tv_sec > 0 || (sk->so_rcvtimeo.tv_sec == 0 && sk->so_rcvtimeo.tv_usec > 0);
    uint64_t deadline = timed ? receive_deadline(sk) : 0;
    if (qt->hdev == nullptr)
        return twin_wait(sk, flags, deadline, twin, tr);
    bool nonblocking = sk->sock_rmode == 1;
    hstk_shim_context_t *ctx = nullptr;
    hstk_shim_enter(&ctx);
    unsigned count = 0;
    int rc = 0;
    bool demoted = false;
    for (unsigned polls = 1;; polls++) {
        if (hstk_shim_marked(ctx)) {
            rc = EINTR;
            break;
        }
        /* A fork or a failed send in another thread hands the socket to the
         * kernel meanwhile: the kernel socket's own wait goes on. */
        if (!sk_is_accel(sk)) {
            demoted = true;
            break;
        }
        qel_device_t dev = qt->hdev;
        rc = dev != nullptr ? qel_recvfrom(dev, mode, buf, len, info) : EAGAIN;
        if (rc == 0)
            break;
        bool stop = false, again = false;
        if (rc == EAGAIN && !nonblocking && !timed) {
            if (count++ < kPollBatch)
                again = true;
            else
                count = 0;
        }
        if (!again) {
            if (count++ > kPollBatch) {
                count = 0;
                if (deadline != 0 && now_ns() > deadline) {
                    rc = EAGAIN;
                    stop = true;
                }
            } else if (nonblocking || (flags & MSG_DONTWAIT)) {
                stop = true;
            }
        }
        if ((stop || polls % kTwinEvery == 0) && twin_answered(twin, tr)) {
            rc = kFromTwin;
            break;
        }
        if (stop)
            break;
    }
    int e = errno;
    int marked = hstk_shim_exit(ctx);
    errno = e;
    if (demoted)
        return twin_wait(sk, flags, deadline, twin, tr);
    /* A datagram already taken is delivered; the signal's mark is consumed. */
    if (rc > 0 && marked != 0)
        rc = EINTR;
    return rc;
}

/* A receive shared by recvfrom and recvmsg: 0 with *info filled, kFromTwin
 * with the kernel socket's result in *tr, or an errno value. A datagram
 * already on the endpoint is taken at once, before any of the wait's setup;
 * a non-blocking socket looks once at each. */
template <class Twin>
__attribute__((always_inline)) inline int receive_loop(ip_sock_common *sk, void *buf, size_t len, int flags,
                                                       qel_recv_info *info, Twin &twin, ssize_t *tr)
{
    qel_recvmode mode = (flags & MSG_PEEK) ? QEL_RECV_PEEK_MSG : QEL_RECV_NONBLOCK;
    if (__builtin_expect(qt_of(sk)->leftovers != nullptr, 0) && take_leftover(sk, buf, len, flags, info))
        return 0;
    qel_device_t dev = qt_of(sk)->hdev;
    int rc = dev != nullptr ? qel_recvfrom(dev, mode, buf, len, info) : EAGAIN;
    if (__builtin_expect(rc == 0, 1))
        return 0;
    if (sk->sock_rmode == 1)
        return twin_answered(twin, tr) ? kFromTwin : rc;
    return receive_wait(sk, buf, len, flags, info, twin, tr);
}

/* Prepares a receive: binds automatically when needed. 1 to go on with the
 * adapter, 0 when the kernel socket serves the call, -1 with errno. */
__attribute__((always_inline)) inline int receive_prepare(ip_sock_common *sk)
{
    if (sk_state(sk) == SK_NEW && autobind_for_receive(sk) != 0)
        return -1;
    return sk_is_accel(sk) ? 1 : 0;
}

/* ---- operations ---- */

void udp_qel_free_sk(ip_sock_common *sk, int free_sk)
{
    free(sk->ip_transport);
    sk->ip_transport = nullptr;
    if (free_sk)
        sk_free_record(sk);
}

void fork_register();

int udp_qel_create(ip_sock_common *sk, int family, int type, int protocol)
{
    fork_register();
    void *qt = calloc(1, sizeof(qel_transport_t));
    if (qt == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    sk->ip_transport = qt;
    return origsocket.socket(family, type, protocol);
}

int udp_qel_release_sk(ip_sock_common *sk, int close_fd)
{
    if (qel_transport_t *qt = qt_of(sk)) {
        udp_qel_accelerate_sk(sk, 0);
        if (qt->hchan != nullptr)
            qel_unbind(qt->hchan);
        if (qt->hdev != nullptr)
            qel_close(qt->hdev);
        if (qt->parked != nullptr)
            qel_close(qt->parked);
        qt->parked = nullptr;
        drop_leftovers(qt);
        qt->hchan = nullptr;
        qt->hsend = nullptr;
        qt->hdev = nullptr;
        qt->last_handle = nullptr;
    }
    return close_fd ? origsocket.close(sk->sockfd) : 0;
}

int udp_qel_bind(ip_sock_common *sk, const struct sockaddr *addr, socklen_t len)
{
    if (sk->af == AF_INET)
        len = sizeof(struct sockaddr_in);
    socklen_t want_len = sk->af == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
    bind_guard g(sk);
    if (sk_state(sk) != SK_NEW || len != want_len || addr == nullptr) {
        errno = EINVAL;
        return -1;
    }
    struct sockaddr_in v4;
    if (!to_v4(addr, len, &v4)) {
        /* Native IPv6 (the unspecified address included). */
        sk_demote(sk);
        return origsocket.bind(sk->sockfd, addr, len);
    }
    return bind_core(sk, v4, addr, len);
}

int udp_qel_connect(ip_sock_common *sk, const struct sockaddr *addr, socklen_t len)
{
    if (sk_state(sk) == SK_CONNECTED) {
        errno = EISCONN;
        return -1;
    }
    struct sockaddr_in dst = {};
    if (qt_of(sk)->handed && sk_state(sk) != SK_NEW) {
        /* The kernel socket carries it; what the endpoint still holds from
         * before the fork stays readable. */
        int r = origsocket.connect(sk->sockfd, addr, len);
        if (r == 0 && to_v4(addr, len, &dst)) {
            memcpy(&sk->rsock, &dst, sizeof(dst));
            sk_set_state(sk, SK_CONNECTED);
        }
        return r;
    }
    bool carried = to_v4(addr, len, &dst) && !__ip_addr_is_exempt(&dst) && !ipv4_is_local(dst.sin_addr.s_addr);
    if (!carried)
        udp_qel_accelerate_sk(sk, 0);
    if (carried && sk_state(sk) == SK_NEW)
        autobind_for(sk, dst);
    carried = carried && sk_is_accel(sk) && !__ip_connects_to_service_port(&dst);
    if (carried && qt_of(sk)->hchan != nullptr) {
        memcpy(&sk->rsock, &dst, sizeof(dst));
        qel_transport_t *qt = qt_of(sk);
        qt->hsend = nullptr;
        for (int attempt = 0; attempt < 2 && qt->hsend == nullptr; attempt++)
            if (qel__do_send_connect(qt->hchan, &dst, 0, ttl_for(sk, dst), &qt->hsend, 0) != 0)
                qt->hsend = nullptr;
        if (qt->hsend != nullptr) {
            /* Nothing is ever in progress for UDP: non-blocking sockets too
             * are connected at once. The twin is connected too: what the
             * library never sees (the C library's own stdio writes) still
             * reaches the peer through the kernel. */
            sk_set_state(sk, SK_CONNECTED);
            origsocket.connect(sk->sockfd, addr, len);
            errno = 0;
            return 0;
        }
    }
    /* The kernel socket takes over; it keeps the port the application saw. */
    int st = sk_state(sk);
    if (sk_is_accel(sk)) {
        sk_demote(sk);
        if (st >= SK_BOUND && lsock_v4(sk).sin_port != 0) {
            struct sockaddr_storage ss;
            socklen_t n = app_form(sk, lsock_v4(sk), &ss);
            origsocket.bind(sk->sockfd, reinterpret_cast<struct sockaddr *>(&ss), n);
        }
    }
    return origsocket.connect(sk->sockfd, addr, len);
}

int udp_qel_poll(sk_poll_state *st, ip_sock_common *sk, struct pollfd *pfd)
{
    pfd->revents = 0;
    qel_transport_t *qt = qt_of(sk);
    if ((pfd->events & POLLIN) && qt != nullptr && qt->leftovers != nullptr)
        pfd->revents |= POLLIN;
    if ((pfd->events & POLLIN) && qt != nullptr && qt->hdev != nullptr) {
        /* An empty event ring is told by one load; idle sockets, the many
         * of a large set, cost no more. */
        qel_recv_info info;
        if (qel_raw_recv_peek(qt->hdev) == 0 && qel_recvfrom(qt->hdev, QEL_RECV_PEEK, nullptr, 0, &info) == 0)
            pfd->revents |= POLLIN;
    }
    if (pfd->events & POLLOUT)
        pfd->revents |= POLLOUT;
    if (pfd->revents != 0)
        st->nfds_ready++;
    return 0;
}

int udp_qel_ioctl(ip_sock_common *sk, unsigned long request, uint64_t arg)
{
    void *p = reinterpret_cast<void *>(static_cast<uintptr_t>(arg));
    if (p == nullptr) {
        errno = EFAULT;
        return -1;
    }
    qel_transport_t *qt = qt_of(sk);
    if (request == FIONBIO) {
        int on;
        memcpy(&on, p, sizeof(on));
        sk->sock_rmode = on != 0 ? 1 : 0;
        return 0;
    }
    if (request == FIONREAD && qt != nullptr && qt->leftovers != nullptr) {
        int n = static_cast<int>(qt->leftovers->len);
        memcpy(p, &n, sizeof(n));
        return 0;
    }
    if (request == FIONREAD && qt != nullptr && qt->hdev != nullptr) {
        qel_recv_info info;
        int rc = qel_recvfrom(qt->hdev, QEL_RECV_PEEK, nullptr, 0, &info);
        int n = rc == 0 ? static_cast<int>(info.msg_len) : 0;
        /* With the endpoint empty, the next datagram is the one the host
         * delivered to the kernel socket, as the receives take it. */
        int k = 0;
        if (rc != 0 && origsocket.ioctl(sk->sockfd, FIONREAD, &k) == 0 && k > 0) {
            memcpy(p, &k, sizeof(k));
            return 0;
        }
        if (rc != 0 && sk->sock_rmode == 1) {
            errno = EAGAIN;
            return -1;
        }
        /* A blocking socket with nothing waiting answers 0 at once, as the
         * kernel does, instead of waiting for a datagram. */
        memcpy(p, &n, sizeof(n));
        return 0;
    }
    return origsocket.ioctl(sk->sockfd, request, p);
}

int udp_qel_fcntl(ip_sock_common *sk, int cmd, uint64_t arg)
{
    if (cmd == F_SETFL)
        sk->sock_rmode = (arg & O_NONBLOCK) ? 1 : 0;
    return origsocket.fcntl(sk->sockfd, cmd, arg);
}

int udp_qel_getname(ip_sock_common *sk, struct sockaddr *addr, socklen_t *len, int peer)
{
    if (len == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (static_cast<int>(*len) <= 0)
        return 0;
    if (addr == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (peer) {
        if (sk_state(sk) < SK_CONNECTED) {
            errno = ENOTCONN;
            return -1;
        }
        put_name(sk, rsock_v4(sk), addr, len);
        return 0;
    }
    if (sk_state(sk) == SK_NEW)
        return origsocket.getsockname(sk->sockfd, addr, len);
    put_name(sk, lsock_v4(sk), addr, len);
    return 0;
}

/* IP_MULTICAST_IF on a bound socket: the socket moves to the interface's
 * adapter, keeping its port, its groups and its connected peer. */
int move_to_interface(ip_sock_common *sk, struct in_addr iface)
{
    qel_transport_t *qt = qt_of(sk);
    struct sockaddr_in cur;
    if (qel_getaddress(qt->hchan, &cur) != 0) {
        errno = EINVAL;
        return -1;
    }
    if (cur.sin_addr.s_addr == iface.s_addr)
        return 0;
    qel_device_t ndev = nullptr;
    qel_channel_t nchan = nullptr;
    if (qel_open(&iface, 0, &ndev) != 0) {
        errno = EINVAL;
        return -1;
    }
    /* The new channel first: a failure leaves the socket where it was. */
    if (qel_bind(ndev, 0, ntohs(cur.sin_port), nullptr, &nchan) != 0) {
        qel_close(ndev);
        errno = EINVAL;
        return -1;
    }
    udp_qel_accelerate_sk(sk, 0);
    qel_unbind(qt->hchan);
    qel_close(qt->hdev);
    qt->hdev = ndev;
    qt->hchan = nchan;
    qt->hsend = nullptr;
    qt->last_handle = nullptr;
    udp_qel_accelerate_sk(sk, 1);
    if (qt->qt_options & (QT_OPT_TIMESTAMP | QT_OPT_TIMESTAMPNS))
        enable_hw_timestamps(qt);
    if (sk_state(sk) == SK_CONNECTED &&
        qel__do_send_connect(qt->hchan, &rsock_v4(sk), 0, ttl_for(sk, rsock_v4(sk)), &qt->hsend, 0) != 0) {
        qt->hsend = nullptr;
        udp_qel_demote(sk);
    }
    return 0;
}

/* The adapter side of an option; 0, or -1 with errno. *kernel_only is set
 * when a demotion leaves the option to the kernel socket alone. */
int adapter_setsockopt(ip_sock_common *sk, int level, int name, const void *val, socklen_t len)
{
    qel_transport_t *qt = qt_of(sk);
    if (level == SOL_SOCKET) {
        switch (name) {
        case SO_RCVTIMEO: {
            struct timeval tv = {};
            if (val != nullptr)
                memcpy(&tv, val, len < sizeof(tv) ? len : sizeof(tv));
            sk->so_rcvtimeo = tv;
            return 0;
        }
        case SO_TIMESTAMP:
        case SO_TIMESTAMPNS: {
            if (len != sizeof(int) || val == nullptr) {
                errno = EINVAL;
                return -1;
            }
            int on;
            memcpy(&on, val, sizeof(on));
            int bit = name == SO_TIMESTAMP ? QT_OPT_TIMESTAMP : QT_OPT_TIMESTAMPNS;
            if (on) {
                qt->qt_options = bit;
                /* Both report the adapter's receive time, which needs the
                 * endpoint's hardware timestamps. */
                enable_hw_timestamps(qt);
            } else {
                qt->qt_options &= ~bit;
            }
            return 0;
        }
        default:
            return 0;
        }
    }
    if (level != IPPROTO_IP)
        return 0;
    switch (name) {
    case IP_PKTINFO: {
        int on = 0;
        if (val != nullptr)
            memcpy(&on, val, len < sizeof(on) ? len : sizeof(on));
        if (on)
            qt->ip_options |= IP_OPT_PKTINFO;
        else
            qt->ip_options &= ~IP_OPT_PKTINFO;
        return 0;
    }
    case IP_MULTICAST_IF: {
        struct in_addr iface = {};
        if (val == nullptr || len < sizeof(iface)) {
            errno = EINVAL;
            return -1;
        }
        /* ip_mreq and ip_mreqn carry the interface address after the group. */
        memcpy(&iface, static_cast<const char *>(val) + (len >= 8 ? 4 : 0), sizeof(iface));
        if (sk_state(sk) == SK_NEW) {
            qel_device_t probe = nullptr;
            if (qel_open(&iface, 0, &probe) != 0) {
                sk_demote(sk);
                return 0;
            }
            qel_close(probe);
            return 0;
        }
        if (qt->hchan == nullptr)
            return 0;
        return move_to_interface(sk, iface);
    }
    case IP_MULTICAST_TTL:
        if (len == 0 || val == nullptr) {
            errno = EINVAL;
            return -1;
        }
        sk->ttl = *static_cast<const uint8_t *>(val);
        return 0;
    case IP_ADD_MEMBERSHIP: {
        if (val == nullptr || len < sizeof(struct ip_mreq)) {
            errno = EINVAL;
            return -1;
        }
        auto *m = static_cast<ip_mcast_list *>(calloc(1, sizeof(ip_mcast_list)));
        if (m == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        memcpy(&m->mreq, val, sizeof(m->mreq));
        STAILQ_INSERT_TAIL(&sk->mcast_list, m, link);
        if (sk_state(sk) == SK_NEW || qt->hchan == nullptr)
            return 0;
        int rc = qel_mcast_join(qt->hchan, &m->mreq.imr_multiaddr, nullptr);
        if (rc != 0) {
            STAILQ_REMOVE(&sk->mcast_list, m, ip_mcast_list, link);
            free(m);
            errno = rc;
            return -1;
        }
        return 0;
    }
    case IP_DROP_MEMBERSHIP: {
        if (val == nullptr || len < sizeof(struct ip_mreq)) {
            errno = EINVAL;
            return -1;
        }
        ip_mcast_list *m;
        STAILQ_FOREACH(m, &sk->mcast_list, link)
        {
            if (memcmp(&m->mreq, val, sizeof(m->mreq)) == 0) {
                STAILQ_REMOVE(&sk->mcast_list, m, ip_mcast_list, link);
                free(m);
                break;
            }
        }
        if (qt->hchan == nullptr)
            return 0;
        struct ip_mreq req;
        memcpy(&req, val, sizeof(req));
        int rc = qel_mcast_leave(qt->hchan, &req.imr_multiaddr);
        if (rc != 0) {
            errno = rc;
            return -1;
        }
        return 0;
    }
    case IP_UNBLOCK_SOURCE:
    case IP_BLOCK_SOURCE:
    case IP_ADD_SOURCE_MEMBERSHIP:
    case IP_DROP_SOURCE_MEMBERSHIP:
        errno = EOPNOTSUPP;
        return -1;
    default:
        return 0;
    }
}

int udp_qel_setsockopt(ip_sock_common *sk, int level, int name, const void *val, socklen_t len)
{
    int r = adapter_setsockopt(sk, level, name, val, len);
    if (sk_state(sk) != SK_NEW && sk_is_accel(sk) && !qt_of(sk)->handed)
        return r;
    /* Before the bind (or once demoted) the kernel socket carries the option
     * too, and its answer is the call's. */
    return origsocket.setsockopt(sk->sockfd, level, name, val, len);
}

int udp_qel_getsockopt(ip_sock_common *sk, int level, int name, void *val, socklen_t *len)
{
    return origsocket.getsockopt(sk->sockfd, level, name, val, len);
}

/* Whether a destination goes through the kernel socket, remembered for the
 * last destination (the host's addresses are read once per process, so the
 * answer for an address never changes). */
bool exempt_cached(qel_transport_t *qt, const struct sockaddr_in &dst)
{
    if (qt->last_valid && qt->last_addr == dst.sin_addr.s_addr && qt->last_port == dst.sin_port)
        return qt->last_exempt;
    bool exempt = __ip_addr_is_exempt(&dst);
    qt->last_addr = dst.sin_addr.s_addr;
    qt->last_port = dst.sin_port;
    qt->last_exempt = exempt;
    qt->last_handle = nullptr;
    qt->last_valid = true;
    return exempt;
}

/* The send handle of the last destination, made on first use (see
 * handle_for). */
qel_send_t handle_cached(ip_sock_common *sk, qel_transport_t *qt, const struct sockaddr_in &dst, bool *unresolved)
{
    if (qt->last_valid && qt->last_handle != nullptr && qt->last_addr == dst.sin_addr.s_addr &&
        qt->last_port == dst.sin_port)
        return qt->last_handle;
    bool exempt = exempt_cached(qt, dst);
    qel_send_t h = handle_for(sk, dst, unresolved);
    if (h != nullptr && sk_is_accel(sk)) {
        qt->last_exempt = exempt;
        qt->last_handle = h;
    }
    return h;
}

/*
 * A datagram the adapters do not carry (longer than the path allows, or
 * the socket was handed to the kernel at a fork) leaves through the kernel
 * socket, which fragments it as the host does; it holds the channel's
 * address and port, so the peer sees the same source. Without a
 * destination it goes to the connected peer.
 */
ssize_t kernel_sendto(ip_sock_common *sk, const void *buf, size_t len, int flags, const struct sockaddr *to,
                      socklen_t tolen)
{
    struct sockaddr_storage ss;
    if (to == nullptr) {
        tolen = app_form(sk, rsock_v4(sk), &ss);
        to = reinterpret_cast<struct sockaddr *>(&ss);
    }
    return origsocket.sendto(sk->sockfd, buf, len, flags, to, tolen);
}

ssize_t kernel_sendmsg(ip_sock_common *sk, const struct msghdr *msg, int flags)
{
    if (msg->msg_name != nullptr && msg->msg_namelen != 0)
        return origsocket.sendmsg(sk->sockfd, msg, flags);
    struct msghdr m = *msg;
    struct sockaddr_storage ss;
    m.msg_namelen = app_form(sk, rsock_v4(sk), &ss);
    m.msg_name = &ss;
    return origsocket.sendmsg(sk->sockfd, &m, flags);
}

/*
 * A datagram for a next hop the host has not resolved yet (a new peer, or
 * a forged source from a host that is not there) leaves through the kernel
 * twin, which holds the socket's address and port: the host keeps it while
 * it asks and sends it once answered, and the socket waits for nothing and
 * stays on the adapter. Later datagrams find the host's entry and take the
 * adapter.
 */
ssize_t twin_sendto(ip_sock_common *sk, const void *buf, size_t len, int flags, const struct sockaddr *to,
                    socklen_t tolen)
{
    return kernel_sendto(sk, buf, len, flags | MSG_DONTWAIT, to, tolen);
}

/* Every send that is not the common case (udp_qel_sendto). */
__attribute__((noinline)) ssize_t sendto_inner(ip_sock_common *sk, const void *buf, size_t len, int flags,
                                               const struct sockaddr *to, socklen_t tolen, hstk_shim_context_t *ctx)
{
    int state = sk_state(sk);
    if (qt_of(sk)->handed && state != SK_NEW)
        return kernel_sendto(sk, buf, len, flags, to, tolen);
    if ((to == nullptr && state != SK_CONNECTED) || (to != nullptr && tolen == 0)) {
        errno = EINVAL;
        return -1;
    }
    struct sockaddr_in dst = {};
    if (to != nullptr && !to_v4(to, tolen, &dst)) {
        /* Not IPv4: the kernel socket answers for it. */
        return origsocket.sendto(sk->sockfd, buf, len, flags, to, tolen);
    }
    qel_transport_t *qt = qt_of(sk);
    bool to_peer = to == nullptr || dst.sin_addr.s_addr == rsock_v4(sk).sin_addr.s_addr;
    for (;;) {
        if ((state != SK_CONNECTED || !to_peer) && exempt_cached(qt, dst))
            return origsocket.sendto(sk->sockfd, buf, len, flags, to, tolen);
        if (state != SK_NEW)
            break;
        if (autobind_for(sk, dst) != 0)
            return -1;
        if (!sk_is_accel(sk))
            return -1;  // the sendto interposer sends it through the kernel
        state = sk_state(sk);
    }
    bool unresolved = false;
    qel_send_t h = to != nullptr ? handle_cached(sk, qt, dst, &unresolved) : qt->hsend;
    if (h == nullptr)
        return unresolved ? twin_sendto(sk, buf, len, flags, to, tolen) : -1;
    return send_on(h, buf, len, ctx);
}

ssize_t udp_qel_sendto(ip_sock_common *sk, const void *buf, size_t len, int flags, const struct sockaddr *to,
                       socklen_t tolen)
{
    qel_transport_t *qt = qt_of(sk);
    /* The common cases first: the connected peer, or the last destination
     * again (its handle known, not exempt). */
    qel_send_t h = nullptr;
    if (to == nullptr) {
        if (sk_state(sk) == SK_CONNECTED)
            h = qt->hsend;
    } else if (tolen >= sizeof(struct sockaddr_in) && to->sa_family == AF_INET) {
        const auto *d = reinterpret_cast<const struct sockaddr_in *>(to);
        if (qt->last_handle != nullptr && !qt->last_exempt && qt->last_addr == d->sin_addr.s_addr &&
            qt->last_port == d->sin_port)
            h = qt->last_handle;
    }
    hstk_shim_context_t *ctx = nullptr;
    hstk_shim_enter(&ctx);
    ssize_t r = h != nullptr ? send_on(h, buf, len, ctx) : sendto_inner(sk, buf, len, flags, to, tolen, ctx);
    if (__builtin_expect(r < 0, 0) && errno == EMSGSIZE && sk_is_accel(sk))
        r = kernel_sendto(sk, buf, len, flags, to, tolen);
    if (r < 0) {
        int e = errno;
        hstk_shim_exit(ctx);
        errno = e;
    } else {
        hstk_shim_exit(ctx);
    }
    return r;
}

ssize_t sendmsg_inner(ip_sock_common *sk, const struct msghdr *msg, int flags, hstk_shim_context_t *ctx)
{
    const struct sockaddr *to = static_cast<const struct sockaddr *>(msg->msg_name);
    socklen_t tolen = msg->msg_namelen;
    if (to != nullptr && tolen == 0)
        to = nullptr;
    if (to == nullptr && sk_state(sk) != SK_CONNECTED) {
        errno = EINVAL;
        return -1;
    }
    if (qt_of(sk)->handed && sk_state(sk) != SK_NEW)
        return kernel_sendmsg(sk, msg, flags);
    struct sockaddr_in dst = {};
    if (to != nullptr && !to_v4(to, tolen, &dst))
        return origsocket.sendmsg(sk->sockfd, msg, flags);
    if (sk_state(sk) != SK_CONNECTED && __ip_addr_is_exempt(to != nullptr ? &dst : nullptr))
        return origsocket.sendmsg(sk->sockfd, msg, flags);
    if (sk_state(sk) == SK_NEW) {
        if (autobind_for(sk, dst) != 0)
            return -1;
        if (!sk_is_accel(sk))
            return origsocket.sendmsg(sk->sockfd, msg, flags);
    }
    bool unresolved = false;
    qel_send_t h = to != nullptr ? handle_cached(sk, qt_of(sk), dst, &unresolved) : qt_of(sk)->hsend;
    if (h == nullptr)
        return unresolved ? kernel_sendmsg(sk, msg, flags | MSG_DONTWAIT) : -1;  // see twin_sendto
    size_t total = 0;
    for (size_t i = 0; i < msg->msg_iovlen; i++)
        total += msg->msg_iov[i].iov_len;
    if (msg->msg_iovlen == 1)
        return send_on(h, msg->msg_iov[0].iov_base, total, ctx);
    char small[2048];
    char *data = total <= sizeof(small) ? small : static_cast<char *>(malloc(total));
    if (data == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    size_t at = 0;
    for (size_t i = 0; i < msg->msg_iovlen; i++) {
        memcpy(data + at, msg->msg_iov[i].iov_base, msg->msg_iov[i].iov_len);
        at += msg->msg_iov[i].iov_len;
    }
    ssize_t r = send_on(h, data, total, ctx);
    if (data != small)
        free(data);
    return r;
}

ssize_t udp_qel_sendmsg(ip_sock_common *sk, const struct msghdr *msg, int flags)
{
    hstk_shim_context_t *ctx = nullptr;
    hstk_shim_enter(&ctx);
    ssize_t r = sendmsg_inner(sk, msg, flags, ctx);
    if (r < 0 && errno == EMSGSIZE && sk_is_accel(sk))
        r = kernel_sendmsg(sk, msg, flags);
    int e = errno;
    hstk_shim_exit(ctx);
    errno = e;
    return r;
}

ssize_t udp_qel_recvfrom(ip_sock_common *sk, void *buf, size_t len, int flags, struct sockaddr *from,
                         socklen_t *fromlen)
{
    int ready = receive_prepare(sk);
    if (ready < 0)
        return -1;
    if (ready == 0)
        return origsocket.recvfrom(sk->sockfd, buf, len, flags, from, fromlen);
    qel_recv_info info;
    auto twin = [&] {
        return origsocket.recvfrom(sk->sockfd, buf, len, flags | MSG_DONTWAIT, from, fromlen);
    };
    ssize_t tr = -1;
    int rc = receive_loop(sk, buf, len, flags, &info, twin, &tr);
    if (rc == kFromTwin)
        return tr;
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    if (from != nullptr && fromlen != nullptr)
        put_name(sk, info.sin_from, from, fromlen);
    /* The bytes delivered, as the kernel counts them (a longer datagram is
     * cut to the buffer). */
    return static_cast<ssize_t>(info.msg_len < len ? info.msg_len : len);
}

/* The one control message a receive reports, if any. */
void fill_control(const ip_sock_common *sk, struct msghdr *msg, const qel_recv_info &info)
{
    const qel_transport_t *qt = qt_of(sk);
    bool ts = qt->qt_options & QT_OPT_TIMESTAMP;
    bool pktinfo = qt->ip_options & IP_OPT_PKTINFO;
    bool tsns = qt->qt_options & QT_OPT_TIMESTAMPNS;
    if (msg->msg_control == nullptr || msg->msg_controllen == 0) {
        if (ts || pktinfo || tsns)
            msg->msg_flags |= MSG_CTRUNC;
        return;
    }
    int level, type;
    size_t size;
    union {
        struct timeval tv;
        struct timespec tsp;
        struct in_addr dst;
    } data;
    if (ts) {
        level = SOL_SOCKET;
        type = SCM_TIMESTAMP;
        data.tv.tv_sec = static_cast<time_t>(info.timestamp / 1000000000u);
        data.tv.tv_usec = static_cast<suseconds_t>((info.timestamp % 1000000000u) / 1000u);
        size = sizeof(data.tv);
    } else if (pktinfo) {
        level = IPPROTO_IP;
        type = IP_PKTINFO;
        data.dst = info.sin_to.sin_addr;
        size = sizeof(struct in_pktinfo);
    } else if (tsns) {
        level = SOL_SOCKET;
        type = SCM_TIMESTAMPNS;
        data.tsp.tv_sec = static_cast<time_t>(info.timestamp / 1000000000u);
        data.tsp.tv_nsec = static_cast<long>(info.timestamp % 1000000000u);
        size = sizeof(data.tsp);
    } else {
        msg->msg_controllen = 0;
        return;
    }
    if (msg->msg_controllen < bsd::os_cmsg_space(size)) {
        msg->msg_flags |= MSG_CTRUNC;
        if (msg->msg_controllen >= sizeof(struct cmsghdr)) {
            auto *cm = static_cast<struct cmsghdr *>(msg->msg_control);
            cm->cmsg_len = msg->msg_controllen;
            cm->cmsg_level = level;
            cm->cmsg_type = type;
        }
        return;
    }
    memset(msg->msg_control, 0, bsd::os_cmsg_space(size));
    msg->msg_controllen = bsd::os_fill_cmsghdr(msg->msg_control, &data, size, type, level);
}

ssize_t udp_qel_recvmsg(ip_sock_common *sk, struct msghdr *msg, int flags)
{
    msg->msg_flags = 0;
    int ready = receive_prepare(sk);
    if (ready < 0)
        return -1;
    if (ready == 0)
        return origsocket.recvmsg(sk->sockfd, msg, flags);
    size_t total = 0;
    for (size_t i = 0; i < msg->msg_iovlen; i++)
        total += msg->msg_iov[i].iov_len;
    char small[2048];
    bool direct = msg->msg_iovlen == 1;
    char *buf = direct ? static_cast<char *>(msg->msg_iov[0].iov_base)
                       : total <= sizeof(small) ? small
                                                : static_cast<char *>(malloc(total));
    if (buf == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    qel_recv_info info;
    auto twin = [&] { return origsocket.recvmsg(sk->sockfd, msg, flags | MSG_DONTWAIT); };
    ssize_t tr = -1;
    int rc = receive_loop(sk, buf, total, flags, &info, twin, &tr);
    if (rc != 0) {
        int e = errno;
        if (!direct && buf != small)
            free(buf);
        if (rc == kFromTwin) {
            errno = e;
            return tr;
        }
        errno = rc;
        return -1;
    }
    size_t got = info.msg_len < total ? info.msg_len : total;
    if (!direct) {
        size_t at = 0;
        for (size_t i = 0; i < msg->msg_iovlen && at < got; i++) {
            size_t n = msg->msg_iov[i].iov_len < got - at ? msg->msg_iov[i].iov_len : got - at;
            memcpy(msg->msg_iov[i].iov_base, buf + at, n);
            at += n;
        }
        if (buf != small)
            free(buf);
    }
    if (info.msg_len > total)
        msg->msg_flags |= MSG_TRUNC;
    if (msg->msg_name != nullptr && msg->msg_namelen != 0)
        put_name(sk, info.sin_from, static_cast<struct sockaddr *>(msg->msg_name), &msg->msg_namelen);
    fill_control(sk, msg, info);
    return static_cast<ssize_t>(got);
}

}  // namespace

const proto_ops udp_qel_proto_ops = {
    udp_qel_free_sk,
    udp_qel_create,
    udp_qel_release_sk,
    udp_qel_bind,
    udp_qel_connect,
    udp_bsd_no_accept,
    udp_bsd_no_listen,
    udp_qel_poll,
    nullptr,
    udp_qel_ioctl,
    udp_qel_fcntl,
    udp_bsd_no_shutdown,
    udp_qel_getname,
    udp_qel_setsockopt,
    udp_qel_getsockopt,
    udp_qel_sendto,
    nullptr,
    udp_qel_sendmsg,
    udp_qel_recvfrom,
    udp_qel_recvmsg,
    nullptr,
};

void udp_qel_hook_kop_table(kop_socket_functions_t *table)
{
    kop_real_socket = table->socket;
    kop_real_dup = table->dup;
    kop_real_bind = table->bind;
    table->socket = lending_socket;
    table->bind = lending_bind;
}

/*
 * Fork: each process keeps its own read position of an endpoint's ring, so
 * after a fork the two would take datagrams from under each other. Every
 * accelerated socket is handed to the kernel instead, where each datagram
 * is received once, by whichever process reads it: the channel goes (its
 * filter with it, so the host now receives the port on the kernel socket,
 * which holds it already), sends go through the kernel socket, groups are
 * joined there. What the endpoint held at the fork is read first, by the
 * child (a program that peeks and forks a handler, as socat's fork mode
 * does, finds its datagram there); the parent gives it up. At a later fork
 * those datagrams stay with the process that holds them (the handler that
 * forks a helper before reading still reads them) and the new child gives
 * its copy up. Sockets not bound yet, and those whose kernel socket could
 * not take the port, are simply demoted.
 */
namespace {

void hand_to_kernel(ip_sock_common *sk)
{
    qel_transport_t *qt = qt_of(sk);
    if (qt == nullptr || qt->handed)
        return;
    int st = sk_state(sk);
    if (st == SK_NEW) {
        sk_demote(sk);
        return;
    }
    if (!qt->twin_bound) {
        udp_qel_demote(sk);
        return;
    }
    udp_qel_accelerate_sk(sk, 0);
    ip_mcast_list *m;
    STAILQ_FOREACH(m, &sk->mcast_list, link)
    origsocket.setsockopt(sk->sockfd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m->mreq, sizeof(m->mreq));
    /* Frames of a channel that is gone are dropped by the library: what is
     * waiting is taken off first. */
    if (qt->hdev != nullptr) {
        constexpr size_t kMax = 65536;
        auto *buf = static_cast<unsigned char *>(malloc(kMax));
        qel_leftover **tail = &qt->leftovers;
        while (*tail != nullptr)
            tail = &(*tail)->next;
        qel_recv_info info;
        while (buf != nullptr && qel_recvfrom(qt->hdev, QEL_RECV_NONBLOCK, buf, kMax, &info) == 0) {
            uint32_t n = info.msg_len < kMax ? info.msg_len : static_cast<uint32_t>(kMax);
            auto *lo = static_cast<qel_leftover *>(malloc(sizeof(qel_leftover) + n));
            if (lo == nullptr)
                break;
            lo->next = nullptr;
            lo->info = info;
            lo->len = n;
            memcpy(lo + 1, buf, n);
            *tail = lo;
            tail = &lo->next;
        }
        free(buf);
        qt->parked = qt->hdev;
        qt->hdev = nullptr;
    }
    if (qt->hchan != nullptr)
        qel_unbind(qt->hchan);
    qt->hchan = nullptr;
    qt->hsend = nullptr;
    qt->last_handle = nullptr;
    qt->last_valid = false;
    if (st >= SK_SEMICONNECTED) {
        struct sockaddr_storage ss;
        socklen_t n = app_form(sk, rsock_v4(sk), &ss);
        origsocket.connect(sk->sockfd, reinterpret_cast<struct sockaddr *>(&ss), n);
    }
    qt->handed = true;
    qt->handed_now = true;
}

/* After the fork: the datagrams kept from the endpoint go on with the child
 * of the fork that handed the socket, with the parent of any later one. */
template <bool Child>
void settle_leftovers(ip_sock_common *sk)
{
    qel_transport_t *qt = qt_of(sk);
    if (qt == nullptr || !qt->handed)
        return;
    if (qt->handed_now != Child)
        drop_leftovers(qt);
    qt->handed_now = false;
}

void for_each_socket(void (*fn)(ip_sock_common *))
{
    int end = ip_fd_end.load(std::memory_order_acquire);
    for (int fd = 0; fd < end; fd++) {
        if (sk_fd_lookup(fd) == nullptr)
            continue;
        ip_sock_common *sk = sk_fd_acquire(fd);
        if (sk == nullptr)
            continue;
        if (sk->fops == &udp_qel_proto_ops && sk_is_accel(sk))
            fn(sk);
        sk_fd_release(sk);
    }
}

void unlock_stripes()
{
    for (bind_stripe &b : bind_stripes)
        pthread_mutex_unlock(&b.m);
}

void fork_prepare()
{
    /* No bind is half done across the fork. */
    for (bind_stripe &b : bind_stripes)
        pthread_mutex_lock(&b.m);
    for_each_socket(hand_to_kernel);
}

void fork_parent()
{
    for_each_socket(settle_leftovers<false>);
    unlock_stripes();
}

void fork_child()
{
    for_each_socket(settle_leftovers<true>);
    unlock_stripes();
}

pthread_once_t fork_once = PTHREAD_ONCE_INIT;

void fork_register()
{
    pthread_once(&fork_once, [] { pthread_atfork(fork_prepare, fork_parent, fork_child); });
}

}  // namespace

}  // namespace hstk
