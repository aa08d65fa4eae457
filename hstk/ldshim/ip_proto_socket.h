/*
 * ip_proto_socket.h - transports: the operations table, the choice of a
 * transport for a new socket, the settings behind that choice, the
 * predicates that keep traffic on the kernel, and the demotion reasons.
 *
 * Place in the call chain: socket interposer -> transport_proto_register ->
 * table->create; every later call on an accelerated record -> table->op.
 * Transports: udp_qel_proto_ops (UDP on the datagram library),
 * udp_bsd_proto_ops and tcp_proto_ops (the in-process stack),
 * fops_unacc_fd (kernel-served records).
 *
 * Operations follow the C library's convention (a result, or -1 with
 * errno). A table never changes for a record; demotion changes the record's
 * state, after which only release_sk and free_sk are still called, so both
 * must cope with a record whose transport state is already gone.
 */
#ifndef HSTK_LDSHIM_IP_PROTO_SOCKET_H
#define HSTK_LDSHIM_IP_PROTO_SOCKET_H

#include <netinet/in.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "ip_sock.h"
#include "shim_if/sk_poll_state.h"

namespace hstk {

struct proto_ops {
    /* Drops the transport state; with free_sk also clears the record's slot
     * (when it still holds the record) and frees the record. */
    void (*free_sk)(ip_sock_common *sk, int free_sk);
    /* Makes the kernel socket and the transport state: the descriptor, or -1. */
    int (*create)(ip_sock_common *sk, int domain, int type, int protocol);
    /* Ends the transport state; with close_fd also closes the kernel socket. */
    int (*release_sk)(ip_sock_common *sk, int close_fd);
    int (*bind)(ip_sock_common *sk, const struct sockaddr *addr, socklen_t len);
    int (*connect)(ip_sock_common *sk, const struct sockaddr *addr, socklen_t len);
    int (*accept)(ip_sock_common *sk, struct sockaddr *addr, socklen_t *len);
    int (*listen)(ip_sock_common *sk, int backlog);
    /* Sets pfd->revents and counts a ready socket in the sweep; 0 or -1. */
    int (*poll)(sk_poll_state *st, ip_sock_common *sk, struct pollfd *pfd);
    /* Descriptors whose readiness must wake a thread blocked on the socket. */
    void (*get_poll_fds)(ip_sock_common *sk, int *fds, int *nfds);
    int (*ioctl)(ip_sock_common *sk, unsigned long request, uint64_t arg);
    int (*fcntl)(ip_sock_common *sk, int cmd, uint64_t arg);
    int (*shutdown)(ip_sock_common *sk, int how);
    /* peer 0: local name, 1: peer name. */
    int (*getname)(ip_sock_common *sk, struct sockaddr *addr, socklen_t *len, int peer);
    int (*setsockopt)(ip_sock_common *sk, int level, int name, const void *val, socklen_t len);
    int (*getsockopt)(ip_sock_common *sk, int level, int name, void *val, socklen_t *len);
    /* Without a destination (null, 0) for send and write. */
    ssize_t (*sendto)(ip_sock_common *sk, const void *buf, size_t len, int flags,
                      const struct sockaddr *to, socklen_t tolen);
    ssize_t (*send)(ip_sock_common *sk, const void *buf, size_t len, int flags);
    ssize_t (*sendmsg)(ip_sock_common *sk, const struct msghdr *msg, int flags);
    /* Also serves recv and read. */
    ssize_t (*recvfrom)(ip_sock_common *sk, void *buf, size_t len, int flags,
                        struct sockaddr *from, socklen_t *fromlen);
    ssize_t (*recvmsg)(ip_sock_common *sk, struct msghdr *msg, int flags);
    /* Abortive end of a connection at process exit. */
    void (*teardown)(ip_sock_common *sk);
};

extern const proto_ops udp_qel_proto_ops;
extern const proto_ops udp_bsd_proto_ops;
extern const proto_ops tcp_proto_ops;
extern const proto_ops fops_unacc_fd;

/* Settings read at start-up (stage 1), then read by every socket creation.
 * UDP-through-the-stack and blocking mode are the stack's own sysctl
 * variables (bsd::udp_bsd_shim, bsd::hstk_blocking). */
extern int hstk_enable_tcp;
extern int hstk_enable_udp;

/* Transport start-up: stage 1 at initialisation level 2 (settings, the
 * datagram library's initialisation), stage 2 at level 3 (the stack). */
void transport_proto_init_1();
void transport_proto_init_2();

/* Gives a new record its transport (fops, sk_amode, proto_id): 0, or -1 when
 * the socket is not to be accelerated. */
int transport_proto_register(ip_sock_common *sk, int af, int type, int protocol);

/* Before a fork: stack sockets without a connection (TCP new, bound or
 * listening, and every stack UDP socket) are handed to their kernel twins,
 * since the child has no stack of its own. A listener stops taking
 * connections on the stack first; those it had completed stay for this
 * process's accept. */
void stack_sockets_to_kernel();
/* In the child of a fork: sockets it creates stay on the kernel, and the
 * copy of its parent's stack is never called. */
void stack_transports_off_in_child();
/* A listener handed to its kernel socket whose stack socket still holds
 * connections it completed before: accept takes those first (through the
 * transport's accept), then the kernel's. */
bool tcp_listener_holds_handed_over(ip_sock_common *sk);
/* Whether this process started the stack with TCP on it (a child of a fork
 * has no stack connections of its own). */
bool stack_tcp_here();

/* Called just before the final free_sk of a record. */
void transport_proto_release(ip_sock_common *sk);

/* The private option level for any descriptor (sk none: not tracked). */
int hstk_getsockopt(ip_sock_common *sk, int optname, void *optval, socklen_t *optlen);

/* Kernel-fallback predicates (addresses in network order). */
bool ipv4_is_local(uint32_t addr);
bool __ip_addr_is_exempt(const struct sockaddr_in *dst);
bool __ip_connects_to_service_port(const struct sockaddr_in *dst);
bool __ip_check_portrange(const struct sockaddr *addr);

union in_addrs {
    struct sockaddr_in sin;
    struct sockaddr_in6 sin6;
};
/* Copies an application address; IPv4-mapped and IPv4-compatible IPv6
 * addresses become AF_INET. Always 0. */
int convert_sin6_2_sin(in_addrs *out, const struct sockaddr *in, socklen_t len);

/* "a.b.c.d:port" for trace lines; one static buffer, overwritten by the next call. */
const char *inadport_decimal(const struct sockaddr_in *addr);

/* Pins the calling thread to one CPU: 1, or 0 after printing why not. */
int hstk_set_affinity(int cpu);

/* Demotion reasons. */
enum hstkEvCase : int {
    HSTK_EV_INVITE = 0,
    DEM_CANT_LISTEN = 1,
    DEM_CANT_BIND = 2,
    DEM_HSTK_ENTRY_NULL = 3,
    DEM_IS_LOOPBACK = 4,
    DEM_HOST_UNREACH = 5,
    DEM_ADDR_UNAVAIL = 6,
    DEM_ADDR_INVALID = 7,
    DEM_UNKNOWN_ERR = 8,
    DEM_QEL_BIND = 9,
    DEM_QEL_GETADDR = 10,
    DEM_QEL_CANTACC = 11,
    DEM_QEL_CANTDEM = 12,
    DEM_QEL_CANTCONN = 13,
    DEM_QEL_CANTBIN = 14,
    DEM_QEL_NOTQELREALM = 15,
};
const char *hstkEv_getFlag(int reason);
const char *hstkEv_getMes(int reason);

/* The demotion trace line of a transport operation `fn` (WARN). */
#define HSTK_LOG_DEMOTION(fn, reason, fd) \
    HSTK_LOG_FN(_HSTK_WARN, fn, "**%s** fd %d %s", hstk::hstkEv_getFlag(reason), (fd), hstk::hstkEv_getMes(reason))

/* Accept, listen and shutdown of the datagram transports. */
int udp_bsd_no_accept(ip_sock_common *sk, struct sockaddr *addr, socklen_t *len);
int udp_bsd_no_listen(ip_sock_common *sk, int backlog);
int udp_bsd_no_shutdown(ip_sock_common *sk, int how);

}  // namespace hstk

#endif
