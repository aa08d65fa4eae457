// The socket-call layer: the one door through which code outside the stack
// drives a stack socket. Callers speak the host's conventions (Linux
// addresses, message headers, option numbers, fcntl and ioctl requests);
// the layer converts them, runs the socket layer as thread0 and turns the
// results into two conventions:
//   control calls   0 or a positive errno;
//   data calls      the byte count, or a negated errno; a transfer that
//                   moved bytes before EINTR or EAGAIN succeeds with them;
//   bsd_socket_fcntl  a non-negative value or a negated errno.
//
// This header is included by host code (with the host's socket headers)
// and by the stack: the host types appear only by name, and the host
// layouts the layer reads are restated below with their sizes checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

struct sockaddr;
struct sockaddr_storage;
struct pollfd;
struct sk_poll_state;

namespace bsd {

// Linux x86-64 layouts.
struct __sockaddr_os {
  uint16_t sa_family;
  char sa_data[14];
};
static_assert(sizeof(__sockaddr_os) == 16);

struct os_iovec {
  void *iov_base;
  size_t iov_len;
};
static_assert(sizeof(os_iovec) == 16);

struct os_msghdr {
  void *os_msg_name;
  uint32_t os_msg_namelen;
  os_iovec *os_msg_iov;
  size_t os_msg_iovlen;
  void *os_msg_control;
  size_t os_msg_controllen;
  int os_msg_flags;
};
static_assert(sizeof(os_msghdr) == 56);
static_assert(offsetof(os_msghdr, os_msg_namelen) == 8 && offsetof(os_msghdr, os_msg_iov) == 16 &&
              offsetof(os_msghdr, os_msg_iovlen) == 24 && offsetof(os_msghdr, os_msg_control) == 32 &&
              offsetof(os_msghdr, os_msg_controllen) == 40 && offsetof(os_msghdr, os_msg_flags) == 48);

struct os_pollfd {
  int fd;
  short events;
  short revents;
};
static_assert(sizeof(os_pollfd) == 8);

// The stack-side buffer of a converted address.
constexpr int SOCKCALL_ADDR_MAX = 128;

// Host message flags that share bits with the stack's own and are taken
// off every data call at this boundary (MSG_NOSIGNAL and MSG_WAITFORONE
// would read as MSG_NBIO; MSG_WAITALL on a send as MSG_EOF).
constexpr int SOCKCALL_HOST_NOSIGNAL = 0x4000;
constexpr int SOCKCALL_HOST_WAITFORONE = 0x10000;
constexpr int SOCKCALL_HOST_WAITALL = 0x100;

}  // namespace bsd

extern "C" {

// ---- control calls: 0 or a positive errno ----

// AF_INET only (IPv6 answers EAFNOSUPPORT); the handle through *socket.
int bsd_socket_create(int domain, int type, int proto, void **socket);
int bsd_socket_bind(void *socket, const struct sockaddr *name, int addrlen);
int bsd_socket_close(void *socket);
// EINPROGRESS for a non-blocking socket still connecting after one progress
// pass (asked again: EALREADY); a blocking one waits for the outcome, at
// most its send time-out (then EINPROGRESS; asked again: EALREADY), and a
// signal ends the wait with EINTR, the socket still connecting.
int bsd_socket_connect(void *socket, const struct sockaddr *name, int namelen);
// Milliseconds a caller waiting outside the stack should wait: 0 for a
// non-blocking socket, -1 for no limit; dir 0 the receive time-out (or the
// send one when no receive time-out is set), any other dir the send one.
int bsd_socket_timeout(void *socket, int dir);
int bsd_socket_accept_isavail(void *socket, int *avail);
int bsd_socket_accept(void *socket, struct sockaddr *name, int *namelen, void **aso);
int bsd_socket_listen(void *socket, int backlog);
int bsd_socket_getsockopt(void *socket, int level, int optname, char *optval, int *optlen);
int bsd_socket_setsockopt(void *socket, int level, int optname, char *optval, int optlen);
// The largest SO_SNDBUF or SO_RCVBUF the stack grants (from
// kern.ipc.maxsockbuf); bsd_socket_setsockopt answers ENOBUFS beyond it.
int bsd_socket_sockbuf_max(void);
int bsd_socket_getsockname(void *socket, struct sockaddr *addr, int *alen);
int bsd_socket_getpeername(void *socket, struct sockaddr *addr, int *alen);
// The soft-endpoint descriptors of the socket's receive filters (blocking
// mode): *nfds is the room in fd_array on entry (a wildcard socket has one
// filter per adapter address) and the number stored on return; 0.
int bsd_socket_get_poll_fds(void *socket, int *fd_array, int *nfds);
// One readiness test of one socket within a sweep (at most one progress
// pass); EINTR when a proxied signal is pending.
int bsd_socket_poll(struct sk_poll_state *skps, void *socket, struct pollfd *pfd);
// What Linux reports of a stream socket beside the stack's own readiness:
// POLLERR while an error waits, POLLRDHUP (when asked for) once the peer
// ended its sending. A look without locks: a hint as good as a poll's.
int bsd_socket_poll_host_extra(void *socket, int events);
int bsd_socket_shutdown(void *socket, int how);
// Linux requests; ENOTTY for one the stack does not handle.
int bsd_socket_ioctl(void *socket, int req, long arg);
int bsd_socket_teardown(void *socket);
// A listening TCP socket stops taking connections (new handshakes on its
// port no longer reach the stack); those it completed stay for accept,
// which answers ECONNABORTED once none is left. EINVAL when it does not
// listen.
int bsd_socket_listen_stop(void *socket);
// Non-zero for a listener so stopped.
int bsd_socket_listen_stopped(void *socket);
// At process exit, after the teardowns: waits while a TCP connection of
// the stack still has data or its FIN unacknowledged by the peer, each no
// longer than its SO_LINGER time or else `default_ms`, and makes receive
// progress meanwhile. Returns at once when nothing waits; the number of
// connections given up on.
int bsd_socket_drain(int default_ms);

// ---- data calls: byte count or negated errno ----

ssize_t bsd_tcp_socket_recvfrom(void *socket, char *msg, size_t len, int flags, struct sockaddr *from,
                                int *fromlen);
ssize_t bsd_udp_socket_recvfrom(void *socket, char *msg, size_t len, int flags, struct sockaddr *from,
                                int *fromlen);
ssize_t bsd_socket_recvmsg(void *socket, void *vmsg, int flags);
ssize_t bsd_socket_sendmsg(void *socket, void *vmsg, int flags);
// `to` is already in the stack's layout (convert_from_sockaddr_os).
ssize_t bsd_socket_sendto(void *socket, char *buf, size_t len, int flags, struct sockaddr *to, int tolen);
// tcp: 1 for a TCP socket.
ssize_t bsd_socket_send(void *socket, char *msg, size_t len, int flags, int tcp);

// F_GETFL, F_SETFL (O_NONBLOCK only), F_SETFD (ignored); -EOPNOTSUPP else.
int bsd_socket_fcntl(void *socket, int cmd, long arg);

// ---- addresses ----

// Host to stack layout into the 128-byte out (a struct sockaddr_storage
// of the stack); an IPv4-mapped IPv6 address becomes IPv4. 0, or EINVAL
// for a length below 0 or above 128.
int convert_from_sockaddr_os(struct sockaddr_storage *out, int *olen, const struct sockaddr *in, int len);
// Stack to host layout, len bytes.
void convert_to_sockaddr_os(struct sockaddr *out, const struct sockaddr *in, int len);

}  // extern "C"
