/*
 * ip_proto_socket.cpp - transport start-up, the acceleration policy, the
 * kernel-fallback predicates and the operations of kernel-served records.
 *
 * Place in the call chain: initialisation levels 2 and 3 ->
 * transport_proto_init_1/2; socket interposer -> transport_proto_register;
 * transports -> the predicates.
 *
 * The settings are written under init_lock during start-up and read without
 * a lock by every socket creation afterwards.
 */
#include "ip_proto_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ip_trace.h"
#include "qel.h"
#include "shim_if/hstk_socket_functions.h"

// Decides whether a new socket is accelerated and by which transport, and holds the operations
// table for records the kernel serves. Start-up runs in order: stage 1 turns environment values
// into the enable flags and the stack's settings, then stage 2 starts the stack if either flag is
// still on. transport_proto_register reads those settings to pick a table, and a socket it refuses
// is left without one. The address and port predicates keep their own view of the host, partly
// from an interface list fetched at first use and shared by all threads.
extern "C" void unet_init(void);

/* The stack's own settings behind the transport choice (the interface
 * driver's sysctls hstk.udp.many_sock and hstk.ip.block) and its UDP port
 * map; declared here because the stack's headers cannot meet the host's. */
namespace bsd {
extern int hstk_blocking;
extern int udp_bsd_shim;
int hstk_port_is_excluded(int proto, int port);
}  // namespace bsd

namespace hstk {

int hstk_enable_tcp = 1;
int hstk_enable_udp = 1;

namespace {

pthread_mutex_t init_lock = PTHREAD_MUTEX_INITIALIZER;
// Both flags are set before their stage does its work, so a stage that fails is not tried again by
// a later call.
bool stage1_done;
bool stage2_done;

/* Set and not empty. */
const char *env_value(const char *name)
{
    const char *v = getenv(name);
    return (v != nullptr && *v != '\0') ? v : nullptr;
}

// Goes from null to a list once and is never replaced or freed, which is why readers may walk it
// without a lock.
std::atomic<struct ifaddrs *> host_addrs{nullptr};

}  // namespace

void transport_proto_init_1()
{
    pthread_mutex_lock(&init_lock);
    bsd::udp_bsd_shim = env_value("QEL_USE_BSD_SHIM") ? 1 : 0;
    bsd::hstk_blocking = 0;
    // Blocking mode needs the stack's UDP, so it overrides whatever QEL_USE_BSD_SHIM chose on the
    // line before. This test must stay after that assignment.
    if (env_value("QEL_BLOCKING")) {
        bsd::hstk_blocking = 1;
        bsd::udp_bsd_shim = 1;
    }
    // The value is used as a CPU number, not as a bit mask: "4" pins to CPU 4. Text that is not a
    // number becomes 0 and pins to CPU 0.
    if (const char *cpu = env_value("QEL_CPU_AFFINITYMASK"))
        hstk_set_affinity(atoi(cpu));
    if (!stage1_done) {
        stage1_done = true;
        int rc = qel__init(QEL_API_VERSION);
        if (rc != 0) {
            // The library returns its error code; perror reads errno, so the code is copied there
            // first.
            errno = rc;
            if (rc == ENOENT)
                fprintf(stderr, "hstk_if_init: QEL driver is incorrectly loaded\n");
            else
                perror("hstk_if_init");
        } else {
            // The value goes through atoi, so "0" turns the transport off and "1" leaves it on,
            // but a word such as "yes" also parses as 0 and turns it off. An unset or empty
            // variable keeps the default of 1.
            if (const char *v = env_value("QEL_ENABLE_TCP"))
                hstk_enable_tcp = atoi(v);
            if (const char *v = env_value("QEL_ENABLE_UDP"))
                hstk_enable_udp = atoi(v);
        }
    }
    pthread_mutex_unlock(&init_lock);
}

void transport_proto_init_2()
{
    pthread_mutex_lock(&init_lock);
    if (!stage2_done) {
        stage2_done = true;
        // Depends on stage 1 having settled both flags. With both off, neither the stack nor the
        // fork handlers are installed.
        if (hstk_enable_tcp || hstk_enable_udp) {
            unet_init();
            /* Forks the fork interposer never sees (daemon) too. */
            pthread_atfork(stack_sockets_to_kernel, nullptr, stack_transports_off_in_child);
        }
        if (env_value("QEL_IP_VERBOSE")) {
            fputs(bsd::udp_bsd_shim ? "(transp info) UDP/TCP Acceleration via UTCP(BSD) instantiated."
                                    : "(transp info) UDP/TCP Acceleration via UTCP(QEL) instantiated.",
                  stdout);
            // The text above has no newline, so each branch here must end the line: either a bare
            // newline or a suffix printed by puts, which adds its own.
            if (hstk_enable_tcp && hstk_enable_udp)
                fputs("\n", stdout);
            else if (!hstk_enable_tcp && !hstk_enable_udp)
                puts(" [FALLTHROUGH]");
            else
                puts(hstk_enable_udp ? " [UDP only]" : " [TCP only]");
            fflush(stdout);
        }
    }
    pthread_mutex_unlock(&init_lock);
}

/* No lock: read at process end, where a child of a fork may find
 * init_lock as another thread of its parent held it. */
bool stack_tcp_here()
{
    // The flag alone is not enough: it starts at 1, so before stage 2 it would report a stack that
    // has not been started.
    return stage2_done && hstk_enable_tcp != 0;
}

int transport_proto_register(ip_sock_common *sk, int af, int type, int)
{
    bool inet = af == AF_INET || af == AF_INET6;
    // The type is compared whole, so it must arrive without SOCK_NONBLOCK or SOCK_CLOEXEC; with
    // either bit set, neither branch matches and the result is -1.
    if (hstk_enable_udp && inet && type == SOCK_DGRAM) {
        if (bsd::udp_bsd_shim) {
            sk->sk_amode.store(SK_AMODE_BSDUDP, std::memory_order_relaxed);
            sk->fops = &udp_bsd_proto_ops;
        } else {
            sk->sk_amode.store(SK_AMODE_QUORUDP, std::memory_order_relaxed);
            sk->fops = &udp_qel_proto_ops;
        }
        sk->proto_id = 0;
        return 0;
    }
    if (hstk_enable_tcp && inet && type == SOCK_STREAM) {
        sk->sk_amode.store(SK_AMODE_BSDTCP, std::memory_order_relaxed);
        sk->fops = &tcp_proto_ops;
        sk->proto_id = 1;
        return 0;
    }
    // The record is untouched on this path; fops, sk_amode and proto_id are written only when a
    // transport was chosen.
    return -1;
}

// Nothing to undo: registration stores only plain values and pointers to static tables.
void transport_proto_release(ip_sock_common *) {}

int hstk_getsockopt(ip_sock_common *sk, int optname, void *optval, socklen_t *optlen)
{
    if (optval == nullptr || optlen == nullptr || *optlen != sizeof(int) || optname != HSTK_SO_ACCEL_MODE) {
        errno = EINVAL;
        return -1;
    }
    // The stored mode counts only while the record is accelerated; otherwise the caller is told
    // SK_AMODE_NONE.
    int mode = sk_is_accel(sk) ? sk->sk_amode.load(std::memory_order_relaxed) : SK_AMODE_NONE;
    memcpy(optval, &mode, sizeof(mode));
    return 0;
}

/* ---- kernel-fallback predicates ---- */

bool ipv4_is_local(uint32_t addr)
{
    if ((ntohl(addr) >> 24) == 127)
        return true;
    struct ifaddrs *list = host_addrs.load(std::memory_order_acquire);
    if (list == nullptr) {
        // A failure is not remembered, so the next call tries again. After a success the list is a
        // snapshot, and addresses added to the host later are not seen.
        if (getifaddrs(&list) != 0) {
            int e = errno;
            fprintf(stderr, "getifaddrs() failed with errno =  %d %s \n", e, strerror(e));
            return false;
        }
        /* Kept for the life of the process; a racing second fetch is kept too. */
        struct ifaddrs *expected = nullptr;
        // If another thread published first, the exchange fails and leaves that thread's list in
        // expected, so both go on with the same one.
        if (!host_addrs.compare_exchange_strong(expected, list, std::memory_order_acq_rel))
            list = expected;
    }
    for (struct ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET)
            continue;
        if (reinterpret_cast<const struct sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr == addr)
            return true;
    }
    return false;
}

bool __ip_addr_is_exempt(const struct sockaddr_in *dst)
{
    if (dst == nullptr)
        return false;
    if (dst->sin_addr.s_addr != 0 && ipv4_is_local(dst->sin_addr.s_addr))
        return true;
    unsigned port = ntohs(dst->sin_port);
    return port >= 1 && port <= 1023;
}

bool __ip_connects_to_service_port(const struct sockaddr_in *dst)
{
    return ntohs(dst->sin_port) < 1023;
}

bool __ip_check_portrange(const struct sockaddr *addr)
{
    // The port sits at the same offset in sockaddr_in and sockaddr_in6, so this cast reads it
    // correctly for both families.
    unsigned port = ntohs(reinterpret_cast<const struct sockaddr_in *>(addr)->sin_port);
    // Port 0 asks for an automatic bind. Here the variable's mere presence counts, even when it is
    // empty, unlike the settings read through env_value.
    if (port == 0 && getenv("QEL_IP_DISABLE_AUTOBIND") != nullptr)
        return false;
    // A configured range replaces the stack's exclusion map altogether. "5000:6000" admits 5000
    // and 6000 and what lies between; a value without a colon leaves both bounds at 0, which
    // admits port 0 alone. The environment is read on each call.
    if (const char *range = env_value("QEL_IP_PORTRANGE")) {
        unsigned low = 0, high = 0;
        if (const char *colon = strchr(range, ':')) {
            low = static_cast<uint16_t>(atoi(range));
            high = static_cast<uint16_t>(atoi(colon + 1));
        }
        return port >= low && port <= high;
    }
    return !bsd::hstk_port_is_excluded(IPPROTO_UDP, static_cast<int>(port));
}

int convert_sin6_2_sin(in_addrs *out, const struct sockaddr *in, socklen_t len)
{
    size_t n = len < sizeof(*out) ? len : sizeof(*out);
    memset(out, 0, sizeof(*out));
    memcpy(out, in, n);
    // Checks the copied length before trusting the family: an address shorter than sockaddr_in6 is
    // returned as copied, with the rest of the union zero.
    if (n < sizeof(struct sockaddr_in6) || out->sin6.sin6_family != AF_INET6)
        return 0;
    const uint8_t *a = out->sin6.sin6_addr.s6_addr;
    static const uint8_t zeros[12] = {};
    uint32_t v4;
    memcpy(&v4, a + 12, sizeof(v4));
    uint16_t port = out->sin6.sin6_port;
    if (memcmp(a, zeros, 12) == 0 && ntohl(v4) >= 2) {
        /* IPv4-compatible: the first 16 bytes become the IPv4 address. */
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_port = port;
        sin.sin_addr.s_addr = v4;
        memcpy(&out->sin, &sin, sizeof(sin));
    } else if (memcmp(a, zeros, 10) == 0 && a[10] == 0xff && a[11] == 0xff) {
        memset(out, 0, sizeof(*out));
        out->sin.sin_family = AF_INET;
        out->sin.sin_port = port;
        out->sin.sin_addr.s_addr = v4;
    }
    return 0;
}

const char *inadport_decimal(const struct sockaddr_in *addr)
{
    static char text[64];
    memset(text, 0, sizeof(text));
    if (addr->sin_family == AF_INET) {
        // The address is in network order, so its bytes in memory are already the four decimal
        // parts from left to right.
        const uint8_t *b = reinterpret_cast<const uint8_t *>(&addr->sin_addr.s_addr);
        snprintf(text, sizeof(text), "%d.%d.%d.%d:%d", b[0], b[1], b[2], b[3], ntohs(addr->sin_port));
    } else {
        // Any family other than AF_INET is read as IPv6, so the caller's storage must then be as
        // large as a sockaddr_in6.
        char a[INET6_ADDRSTRLEN] = "";
        const auto *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(addr);
        inet_ntop(AF_INET6, &sin6->sin6_addr, a, sizeof(a));
        snprintf(text, sizeof(text), "%s:%d", a, ntohs(sin6->sin6_port));
    }
    return text;
}

int hstk_set_affinity(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // A number outside the set leaves it empty; sched_setaffinity rejects an empty set, so the
    // call ends in the failure branch and returns 0.
    if (cpu >= 0 && cpu < 1024)
        CPU_SET(cpu, &set);
    // Pid 0 means the calling thread. Threads it creates afterwards inherit the mask.
    if (sched_setaffinity(0, sizeof(set), &set) != 0) {
        fprintf(stderr, "(transp info) Setting Affinity to %x failed: %d\n", cpu, errno);
        return 0;
    }
    return 1;
}

/* ---- demotion reasons ---- */

namespace {

struct reason_text {
    const char *flag;
    const char *message;
};

// Indexed by the values of hstkEvCase, so the order here must match the enum: 9 selects
// DEM_QEL_BIND. A new reason goes at the same position in both.
constexpr reason_text reasons[] = {
    {"DEM_EV_INVITE", "hstk event subsystem is being turned on"},
    {"DEM_CANT_LISTEN", "was demoted because couldn't listen"},
    {"DEM_CANT_BIND", "was demoted because couldn't bind"},
    {"DEM_HTSK_ENTRY_NULL", "was demoted because couldn't find accelerated context"},
    {"DEM_IS_LOOPBACK", "was demoted because the interface is loopback"},
    {"DEM_HOST_UNREACH", "was demoted because the host is unreachable"},
    {"DEM_ADDR_UNAVAIL", "was demoted because address used is unavailable"},
    {"DEM_ADDR_INVALID", "was demoted because address used is invalid"},
    {"DEM_UNKNOWN_ERR", "was demoted because reached deadend point"},
    {"DEM_QEL_BIND", "was demoted because QEL can't bind"},
    {"DEM_QEL_GETADDR", "was demoted because QEL can't getaddress"},
    {"DEM_QEL_CANTACC", "was demoted because QEL can't accelerate fd"},
    {"DEM_QEL_CANTDEM", "QEL can't demote fd"},
    {"DEM_QEL_CANTCONN", "was demoted because QEL can't connect"},
    {"DEM_QEL_CANTBIN", "was demoted because QEL can't bind or auto-bind"},
    {"DEM_QEL_NOTQELREALM",
     "was demoted because application wanted to use an address not to be handled by QEL"},
};
constexpr reason_text unknown_reason = {"UNKOWN EVENT", "This event is not supported by the hstk layer"};

const reason_text &reason_of(int reason)
{
    // The negative test comes first because the cast would turn a negative reason into a huge
    // index. With 16 entries, 15 is the last valid one and 16 gives the unknown text.
    if (reason < 0 || static_cast<size_t>(reason) >= sizeof(reasons) / sizeof(reasons[0]))
        return unknown_reason;
    return reasons[reason];
}

}  // namespace

const char *hstkEv_getFlag(int reason) { return reason_of(reason).flag; }
const char *hstkEv_getMes(int reason) { return reason_of(reason).message; }

/* ---- kernel-served records ---- */

namespace {

// One body for the refused operations. The result and parameter types are spelled out at each use
// so that the instance matches the signature of its table slot.
template <class R, class... A>
R unacc_refuse(A...)
{
    errno = EBADF;
    return static_cast<R>(-1);
}

// There is no transport state to drop, so a call with free_sk 0 does nothing.
void unacc_fd_free_sk(ip_sock_common *sk, int free_sk)
{
    if (free_sk)
        sk_free_record(sk);
}

int unacc_fd_release_sk(ip_sock_common *sk, int close_fd)
{
    // Goes through origsocket to reach the real close and not the interposed one.
    return close_fd ? origsocket.close(sk->sockfd) : 0;
}

int unacc_fd_poll(sk_poll_state *st, ip_sock_common *, struct pollfd *pfd)
{
    // Poll reports a bad descriptor in revents, not through errno, and such an entry counts as
    // ready so that the sweep does not wait on it.
    pfd->revents = POLLNVAL;
    st->nfds_ready++;
    return 1;
}

void unacc_fd_teardown(ip_sock_common *) { errno = EBADF; }

}  // namespace

// The entries are positional and must follow the field order of proto_ops. Neighbours such as bind
// and connect share a type, so the compiler would not notice a swap. The slot for get_poll_fds is
// null, so it must be tested before it is called.
const proto_ops fops_unacc_fd = {
    unacc_fd_free_sk,
    unacc_refuse<int, ip_sock_common *, int, int, int>,
    unacc_fd_release_sk,
    unacc_refuse<int, ip_sock_common *, const struct sockaddr *, socklen_t>,
    unacc_refuse<int, ip_sock_common *, const struct sockaddr *, socklen_t>,
    unacc_refuse<int, ip_sock_common *, struct sockaddr *, socklen_t *>,
    unacc_refuse<int, ip_sock_common *, int>,
    unacc_fd_poll,
    nullptr,
    unacc_refuse<int, ip_sock_common *, unsigned long, uint64_t>,
    unacc_refuse<int, ip_sock_common *, int, uint64_t>,
    unacc_refuse<int, ip_sock_common *, int>,
    unacc_refuse<int, ip_sock_common *, struct sockaddr *, socklen_t *, int>,
    unacc_refuse<int, ip_sock_common *, int, int, const void *, socklen_t>,
    unacc_refuse<int, ip_sock_common *, int, int, void *, socklen_t *>,
    unacc_refuse<ssize_t, ip_sock_common *, const void *, size_t, int, const struct sockaddr *, socklen_t>,
    unacc_refuse<ssize_t, ip_sock_common *, const void *, size_t, int>,
    unacc_refuse<ssize_t, ip_sock_common *, const struct msghdr *, int>,
    unacc_refuse<ssize_t, ip_sock_common *, void *, size_t, int, struct sockaddr *, socklen_t *>,
    unacc_refuse<ssize_t, ip_sock_common *, struct msghdr *, int>,
    unacc_fd_teardown,
};

}  // namespace hstk
