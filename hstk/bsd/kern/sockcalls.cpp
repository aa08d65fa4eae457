// The socket-call layer: host calls on stack sockets.
//
// Callers: the datagram library in TCP mode, the TCP channel interface,
// the interposition library's stack transport, the driver's route lookup.
// Below: the socket layer (so*), the Linux ioctl mapping, the interface
// driver's receive progress.
//
// Every call runs as thread0. The layer keeps no state but the counter of
// plain blocking TCP sends (plain_sends). Host numbers that mean
// something else inside the stack are converted here and nowhere else:
// addresses (16-bit family against length and family bytes), socket-level
// and IP-level option names, the multicast source request's field order,
// and the host message flags that share bits with the stack's own.

#include "bsd/kern/sockcalls.h"

#include <array>
#include <atomic>
#include <climits>
#include <cstring>

#include "bsd/kern/linux_compat.h"
#include "bsd/netinet/hstk_hooks.h"
#include "bsd/netinet/in.h"
#include "bsd/netinet/in_pcb.h"
#include "bsd/netinet/tcp_stream.h"
#include "bsd/netinet/tcp_var.h"
#include "bsd/sys/domain.h"
#include "bsd/sys/kernel.h"
#include "bsd/sys/malloc.h"
#include "bsd/sys/mbuf.h"
#include "bsd/sys/poll.h"
#include "bsd/sys/proc.h"
#include "bsd/sys/protosw.h"
#include "bsd/sys/socketvar.h"
#include "bsd/sys/sockio.h"
#include "bsd/sys/systm.h"
#include "bsd/sys/uio.h"
#include "os_host/os_linux.h"
#include "shim_if/hstk_shim_context.h"
#include "shim_if/sk_poll_state.h"

namespace bsd {

namespace {

// Host numbers used only here.
constexpr int HOST_AF_INET6 = 10;
constexpr int HOST_IPPROTO_IP = 0;
constexpr int HOST_SO_BINDTODEVICE = 25;
constexpr int HOST_IP_UNBLOCK_SOURCE = 37;
constexpr int HOST_IP_DROP_SOURCE_MEMBERSHIP = 40;
constexpr int HOST_F_SETFD = 2;
constexpr int HOST_F_GETFL = 3;
constexpr int HOST_F_SETFL = 4;
constexpr int HOST_O_NONBLOCK = 0x800;
constexpr int HOST_UIO_MAXIOV = 1024;
constexpr size_t HOST_MAX_RW_COUNT = INT_MAX & ~size_t{4095};
constexpr size_t LOCAL_IOV = 5;
constexpr int RECV_FLAGS_KEPT = MSG_OOB | MSG_CTRUNC | MSG_TRUNC | MSG_EOR;
constexpr int PKTINFO_SPACE = 32;  // a 16-byte header and the 12-byte record, padded

inline socket *so_of(void *handle) { return static_cast<socket *>(handle); }

// Host and stack flag words: see SOCKCALL_HOST_* in the header.
inline int boundary_flags(int flags, bool send) {
  flags &= ~(SOCKCALL_HOST_NOSIGNAL | SOCKCALL_HOST_WAITFORONE);
  if (send) flags &= ~SOCKCALL_HOST_WAITALL;
  return flags;
}

// Partial-progress rule of the data calls.
inline ssize_t data_result(int error, size_t moved) {
  if (error && moved > 0 && (error == EINTR || error == EAGAIN)) error = 0;
  return error ? -static_cast<ssize_t>(error) : static_cast<ssize_t>(moved);
}

// The stack address sa copied to a host buffer of *len bytes: the length
// reported is the smaller of the two (0 for no address).
void address_out(::sockaddr *out, int *len, const sockaddr *sa) {
  int n = sa ? imin(*len, sa->sa_len) : 0;
  if (n > 0) convert_to_sockaddr_os(out, reinterpret_cast<const ::sockaddr *>(sa), n);
  *len = n;
}

// ---- option numbers ----

// Host IP-level option number (1 to 63) to the stack's; 0 for none.
constexpr std::array<int, 64> ip_optname_table = [] {
  std::array<int, 64> t{};
  t[1] = IP_TOS;
  t[2] = IP_TTL;
  t[3] = IP_HDRINCL;
  t[4] = IP_OPTIONS;
  t[6] = IP_RECVOPTS;
  t[7] = IP_RECVRETOPTS;
  t[8] = IP_PKTINFO;
  t[32] = IP_MULTICAST_IF;
  t[33] = IP_MULTICAST_TTL;
  t[34] = IP_MULTICAST_LOOP;
  t[35] = IP_ADD_MEMBERSHIP;
  t[36] = IP_DROP_MEMBERSHIP;
  t[37] = IP_UNBLOCK_SOURCE;
  t[38] = IP_BLOCK_SOURCE;
  t[39] = IP_ADD_SOURCE_MEMBERSHIP;
  t[40] = IP_DROP_SOURCE_MEMBERSHIP;
  return t;
}();

int convert_ip_opt_from_os(int host) { return host >= 1 && host <= 63 ? ip_optname_table[static_cast<size_t>(host)] : 0; }

// Socket-level options; -1 for one the stack has no counterpart of.
int convert_so_opt_from_os(int host) {
  switch (host) {
    case 1: return SO_DEBUG;
    case 2: return SO_REUSEPORT;  // both host options set the stack's SO_REUSEPORT
    case 3: return SO_TYPE;
    case 4: return SO_ERROR;
    case 5: return SO_DONTROUTE;
    case 6: return SO_BROADCAST;
    case 7: return SO_SNDBUF;
    case 8: return SO_RCVBUF;
    case 9: return SO_KEEPALIVE;
    case 10: return SO_OOBINLINE;
    case 13: return SO_LINGER;
    case 14: return SO_OOBINLINE;  // SO_BSDCOMPAT
    case 15: return SO_REUSEPORT;
    case 18: return SO_RCVLOWAT;
    case 19: return SO_SNDLOWAT;
    case 20: return SO_RCVTIMEO;
    case 21: return SO_SNDTIMEO;
    case HOST_SO_BINDTODEVICE: return 0;
    case 29: return SO_TIMESTAMP;
    case 30: return SO_ACCEPTCONN;
    case 35: return SO_TIMESTAMPNS;
    default: return -1;
  }
}

// The stack's option name for a host one: 0 for an option the stack
// ignores, -1 for a socket-level option it does not know. Other levels
// (TCP, UDP) share their numbers with the host.
int bsd_sockopt_map(int level, int optname) {
  if (level == HOST_IPPROTO_IP) return convert_ip_opt_from_os(optname);
  if (level == SOL_SOCKET) return convert_so_opt_from_os(optname);
  return optname;
}

bool is_source_request(int level, int host_optname) {
  return level == HOST_IPPROTO_IP && host_optname >= HOST_IP_UNBLOCK_SOURCE &&
         host_optname <= HOST_IP_DROP_SOURCE_MEMBERSHIP;
}

// ---- data paths ----

// A host vector copied (the uio consumes its copy, never the caller's)
// into a local array or, beyond LOCAL_IOV entries, an allocated one.
struct iov_copy {
  iovec local[LOCAL_IOV];
  iovec *v = local;
  size_t n = 0;
  int64_t total = 0;

  // 0, or the negated errno for the call.
  int take(const os_iovec *host, size_t count) {
    if (count > static_cast<size_t>(HOST_UIO_MAXIOV)) return -EMSGSIZE;
    if (count && !host) return -EFAULT;
    if (count > LOCAL_IOV) {
      v = static_cast<iovec *>(kern_malloc(count * sizeof(iovec), M_IOV, M_NOWAIT));
      if (!v) {
        v = local;
        return -ENOMEM;
      }
    }
    n = count;
    size_t sum = 0;
    for (size_t i = 0; i < count; i++) {
      if (host[i].iov_len > static_cast<size_t>(SSIZE_MAX) || sum + host[i].iov_len < sum) return -EINVAL;
      v[i].iov_base = host[i].iov_base;
      v[i].iov_len = host[i].iov_len;
      sum += host[i].iov_len;
    }
    // Like the host, one call moves at most MAX_RW_COUNT bytes.
    total = static_cast<int64_t>(sum < HOST_MAX_RW_COUNT ? sum : HOST_MAX_RW_COUNT);
    return 0;
  }
  ~iov_copy() {
    if (v != local) kern_free(v, M_IOV);
  }
};

inline uio make_uio(iovec *v, int n, int64_t resid, uio_rw rw) {
  return uio{v, n, 0, resid, UIO_USERSPACE, rw, curthread};
}

inline size_t clamp_len(size_t len) { return len < HOST_MAX_RW_COUNT ? len : HOST_MAX_RW_COUNT; }

ssize_t send_buffer(socket *so, sockaddr *to, const char *buf, size_t len, int flags) {
  len = clamp_len(len);
  iovec iov{const_cast<char *>(buf), len};
  uio u = make_uio(&iov, 1, static_cast<int64_t>(len), UIO_WRITE);
  int error = sosend(so, to, &u, nullptr, nullptr, flags, curthread);
  return data_result(error, len - static_cast<size_t>(u.uio_resid));
}

ssize_t recv_buffer(socket *so, char *buf, size_t len, int flags, ::sockaddr *from, int *fromlen) {
  flags = boundary_flags(flags, false);
  int want = from ? (fromlen ? *fromlen : 0) : 0;
  if (want < 0) return -EINVAL;
  len = clamp_len(len);
  iovec iov{buf, len};
  uio u = make_uio(&iov, 1, static_cast<int64_t>(len), UIO_READ);
  sockaddr *sa = nullptr;
  int error = soreceive(so, from ? &sa : nullptr, &u, nullptr, nullptr, &flags);
  ssize_t result = data_result(error, len - static_cast<size_t>(u.uio_resid));
  if (result >= 0 && from && fromlen) address_out(from, fromlen, sa);
  if (sa) free(sa, M_SONAME);
  return result;
}

// Receive passes one plain TCP receive may make before it copies.
constexpr int TOPUP_PASSES = 64;

// A reader that finds a full segment or more buffered, and asks for more
// than that, is taking a stream in bulk: frames of the same burst may wait
// in the adapter's ring behind it. They are taken first, up to the length
// asked, so that the read returns what a kernel socket would have queued
// by then instead of the few segments the last pass brought; a reader
// that gets one segment a call pays a call per segment. The segments'
// ACKs wait for the end of the read (the ACK then carries the window the
// copy opened). The counts are read without the buffer lock: they only
// steer the passes. True when it took frames.
bool tcp_recv_topup(socket *so, size_t len) {
  inpcb *inp = sotoinpcb(so);
  if (!inp || (inp->inp_flags & (INP_TIMEWAIT | INP_DROPPED))) return false;
  // A connection dropped meanwhile has let its control block go (the
  // zone keeps the memory: a stale one only misleads the estimate).
  auto *tp = static_cast<tcpcb *>(__atomic_load_n(&inp->inp_ppcb, __ATOMIC_ACQUIRE));
  if (!tp) return false;
  u_int seg = tp->t_maxseg;
  u_int have = so->so_rcv.sb_cc;
  if (have < seg || have >= len) return false;
  tcp_ack_defer(so);
  for (int i = 0; i < TOPUP_PASSES && so->so_rcv.sb_cc < len; i++)
    if (hstk_progress_inf(&inp->inp_if) != 0) break;
  return true;
}

// A TCP receive without flags or address: the stream's plain-buffer
// receive (soreceive_buf, netinet/tcp_stream.h), no uio.
ssize_t tcp_recv_plain(socket *so, char *buf, size_t len) {
  bool topped = tcp_recv_topup(so, len);
  u_int count = 0;
  int error = soreceive_buf(so, buf, static_cast<int>(clamp_len(len)), &count);
  if (topped) tcp_ack_deferred(so);
  return data_result(error, count);
}

// Blocking TCP sends without flags since the last progress pass; a lost or
// doubled count only moves the next pass.
std::atomic<int> plain_sends{0};

// A blocking TCP send without flags: the stream's plain-buffer send
// (sosend_buf, netinet/tcp_stream.h), which reports the bytes it queued
// even when a signal or the send time-out ends it. Every 102nd such send
// makes one receive pass over the socket's interfaces, so that a sender
// that never waits still takes its ACKs.
ssize_t tcp_send_plain(socket *so, const char *buf, size_t len) {
  int queued = 0;
  int error = sosend_buf(so, buf, static_cast<int>(clamp_len(len)), &queued);
  ssize_t result = data_result(error, static_cast<size_t>(queued));
  if (plain_sends.fetch_add(1, std::memory_order_relaxed) > 100) {
    plain_sends.store(0, std::memory_order_relaxed);
    inpcb *inp = sotoinpcb(so);
    if (inp) (void)hstk_progress_inf(&inp->inp_if);
  }
  return result;
}

// One receive pass over the socket's interfaces for a non-blocking call
// that would otherwise answer EAGAIN: that answer, or the pass's error.
int progress_then_eagain(socket *so) {
  inpcb *inp = sotoinpcb(so);
  if (!inp) return EAGAIN;
  int error = hstk_progress_inf(&inp->inp_if);
  return error == 0 || error == EAGAIN ? EAGAIN : error;
}

// IP_PKTINFO as recvmsg reports it: the socket's local address.
void write_pktinfo(socket *so, os_msghdr *msg, int *flags) {
  char *ctl = static_cast<char *>(msg->os_msg_control);
  if (msg->os_msg_controllen < static_cast<size_t>(PKTINFO_SPACE)) {
    *flags |= MSG_CTRUNC;
    if (msg->os_msg_controllen >= sizeof(os_cmsghdr)) {
      os_cmsghdr h{static_cast<uint64_t>(PKTINFO_SPACE), HOST_IPPROTO_IP, 8};
      std::memcpy(ctl, &h, sizeof h);
    }
  } else {
    inpcb *inp = sotoinpcb(so);
    uint32_t laddr = inp ? inp->inp_laddr.s_addr : 0;
    std::memset(ctl, 0, PKTINFO_SPACE);
    os_fill_cmsghdr(ctl, &laddr, 12, 8, HOST_IPPROTO_IP);
  }
  msg->os_msg_controllen = PKTINFO_SPACE;
}

// The protocol's control messages (already in the host layout) into the
// caller's buffer, while each fits; the chain is consumed.
void copy_control(mbuf *control, os_msghdr *msg, int *flags) {
  char *ctl = static_cast<char *>(msg->os_msg_control);
  size_t room = msg->os_msg_controllen, used = 0;
  while (control) {
    os_cmsghdr h;
    if (static_cast<size_t>(control->m_len) < sizeof h) break;
    std::memcpy(&h, mtod(control, char *), sizeof h);
    if (h.cmsg_len > room - used) {
      *flags |= MSG_CTRUNC;
      break;
    }
    size_t n = static_cast<size_t>(control->m_len);
    if (n > room - used) n = room - used;
    std::memcpy(ctl + used, mtod(control, char *), n);
    used += n;
    control = m_free(control);
  }
  m_freem(control);
  msg->os_msg_controllen = used;
}

bool pktinfo_wanted(socket *so) {
  inpcb *inp = so->so_proto->pr_domain->dom_family == AF_INET ? sotoinpcb(so) : nullptr;
  return inp && (inp->inp_flags & INP_PKTINFO);
}

}  // namespace

// ---- addresses -----------------------------------------------------------------------------

extern "C" int convert_from_sockaddr_os(::sockaddr_storage *out, int *olen, const ::sockaddr *in, int len) {
  if (len < 0 || len > SOCKCALL_ADDR_MAX) return EINVAL;
  auto *o = reinterpret_cast<bsd::sockaddr_storage *>(out);
  auto *h = reinterpret_cast<const unsigned char *>(in);
  uint16_t family = 0;
  if (in && len >= 2) std::memcpy(&family, h, 2);
  if (family == HOST_AF_INET6 && len >= 24) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(h + 8, mapped, sizeof mapped) == 0) {
      sockaddr_in sin{};
      sin.sin_len = sizeof sin;
      sin.sin_family = AF_INET;
      std::memcpy(&sin.sin_port, h + 2, 2);
      std::memcpy(&sin.sin_addr, h + 20, 4);
      std::memset(o, 0, sizeof *o);
      std::memcpy(o, &sin, sizeof sin);
      if (olen) *olen = sizeof sin;
      return 0;
    }
  }
  if (family == AF_INET) {
    std::memset(o, 0, static_cast<size_t>(len));
    // Port and address sit at the same offsets in both layouts.
    if (len > 2) std::memcpy(reinterpret_cast<char *>(o) + 2, h + 2, static_cast<size_t>(imin(len, 8) - 2));
  } else if (len > 0) {
    std::memcpy(o, h, static_cast<size_t>(len));
  }
  if (len >= 1) o->ss_len = static_cast<uint8_t>(len);
  if (len >= 2) o->ss_family = static_cast<sa_family_t>(family & 0xff);
  if (olen) *olen = len;
  return 0;
}

extern "C" void convert_to_sockaddr_os(::sockaddr *out, const ::sockaddr *in, int len) {
  if (len <= 0) return;
  std::memcpy(out, in, static_cast<size_t>(len));
  if (len >= 2) {
    uint16_t family = reinterpret_cast<const bsd::sockaddr *>(in)->sa_family;
    std::memcpy(out, &family, 2);
  }
}

// ---- socket life ------------------------------------------------------------------------------

extern "C" int bsd_socket_create(int domain, int type, int proto, void **handle) {
  socket *so = nullptr;
  int error = socreate(domain, &so, type, proto, thread0.td_ucred, &thread0);
  if (error == 0) *handle = so;
  return error;
}

extern "C" int bsd_socket_bind(void *handle, const ::sockaddr *name, int addrlen) {
  bsd::sockaddr_storage ss;
  int error = convert_from_sockaddr_os(reinterpret_cast<::sockaddr_storage *>(&ss), nullptr, name, addrlen);
  if (error) return error;
  return sobind(so_of(handle), reinterpret_cast<bsd::sockaddr *>(&ss), curthread);
}

extern "C" int bsd_socket_close(void *handle) { return soclose(so_of(handle)); }

extern "C" int bsd_socket_listen(void *handle, int backlog) { return solisten(so_of(handle), backlog, curthread); }

extern "C" int bsd_socket_shutdown(void *handle, int how) { return soshutdown(so_of(handle), how); }

extern "C" int bsd_socket_teardown(void *handle) { return soteardown(so_of(handle)); }

extern "C" int bsd_socket_listen_stop(void *handle) {
  socket *so = so_of(handle);
  if (so->so_type != SOCK_STREAM || so->so_proto->pr_protocol != IPPROTO_TCP) return EOPNOTSUPP;
  return tcp_listen_stop(so);
}

// A stopped listener is the one listening socket that is disconnected.
extern "C" int bsd_socket_listen_stopped(void *handle) {
  socket *so = so_of(handle);
  return (so->so_options & SO_ACCEPTCONN) && (__atomic_load_n(&so->so_state, __ATOMIC_ACQUIRE) & SS_ISDISCONNECTED);
}

extern "C" int bsd_socket_drain(int default_ms) {
  uint64_t start = os_monotonic_us();
  for (;;) {
    int pending = tcp_exit_scan(static_cast<int64_t>((os_monotonic_us() - start) / 1000), default_ms);
    if (pending == 0) return tcp_exit_scan(-1, default_ms);
    // The acknowledgements are taken here; the progress thread keeps the
    // retransmission timers. A quiet pass naps a little.
    if (hstk_progress_all() != 0) os_usleep(50);
  }
}

namespace {

// A blocking connect's wait for its handshake, bounded by the send
// time-out (SO_SNDTIMEO) as on Linux: `passed` when that time passes. A
// wait that ends without an outcome (a signal, the time-out) leaves the
// socket connecting.
int connect_wait(socket *so, int passed) {
  int timo = so->so_snd.sb_timeo;
  int end = ticks + timo;
  int error = 0;
  bool left = false;
  SOCK_LOCK(so);
  while ((so->so_state & SS_ISCONNECTING) && so->so_error == 0) {
    int rest = timo > 0 ? end - ticks : 0;
    error = timo > 0 && rest <= 0 ? EAGAIN
                                  : _sleep(&so->so_timeo, &SOCK_MTX(so)->lock_object, PSOCK | PCATCH, "connec", rest, so);
    if (error) {
      left = true;
      break;
    }
  }
  if (error == EAGAIN || error == ETIMEDOUT) error = passed;
  if (error == 0) {
    error = so->so_error;
    so->so_error = 0;
  }
  SOCK_UNLOCK(so);
  if (!left) so->so_state &= ~SS_ISCONNECTING;
  return error;
}

}  // namespace

// Asked again while connecting, a blocking socket waits as the first call
// did and answers EALREADY if the time-out passes first.
extern "C" int bsd_socket_connect(void *handle, const ::sockaddr *name, int namelen) {
  socket *so = so_of(handle);
  if (so->so_state & SS_ISCONNECTING) return (so->so_state & SS_NBIO) ? EALREADY : connect_wait(so, EALREADY);
  bsd::sockaddr_storage ss;
  int error = convert_from_sockaddr_os(reinterpret_cast<::sockaddr_storage *>(&ss), nullptr, name, namelen);
  if (error) return error;
  error = soconnect(so, reinterpret_cast<bsd::sockaddr *>(&ss), curthread);
  if (error) {
    so->so_state &= ~SS_ISCONNECTING;
    return error;
  }
  if ((so->so_state & SS_NBIO) && (so->so_state & SS_ISCONNECTING)) {
    // The handshake goes on; the socket stays connecting.
    error = progress_then_eagain(so);
    return error == EAGAIN ? EINPROGRESS : error;
  }
  return connect_wait(so, EINPROGRESS);
}

extern "C" int bsd_socket_accept_isavail(void *handle, int *avail) {
  socket *so = so_of(handle);
  int error = 0;
  ACCEPT_LOCK();
  if (so->so_error) {
    error = so->so_error;
    so->so_error = 0;
    *avail = 0;
  } else {
    *avail = !TAILQ_EMPTY(&so->so_comp);
  }
  ACCEPT_UNLOCK();
  return error;
}

extern "C" int bsd_socket_accept(void *handle, ::sockaddr *name, int *namelen, void **aso_out) {
  socket *head = so_of(handle);
  if (name && namelen && *namelen < 0) return EINVAL;
  if (!(head->so_options & SO_ACCEPTCONN)) return EINVAL;
  ACCEPT_LOCK();
  if ((head->so_state & SS_NBIO) && TAILQ_EMPTY(&head->so_comp)) {
    ACCEPT_UNLOCK();
    return progress_then_eagain(head);
  }
  while (TAILQ_EMPTY(&head->so_comp) && head->so_error == 0) {
    if (head->so_rcv.sb_state & SBS_CANTRCVMORE) {
      head->so_error = ECONNABORTED;
      break;
    }
    int error = _sleep(&head->so_timeo, &accept_mtx.lock_object, PSOCK | PCATCH, "accept", 0, head);
    if (error) {
      ACCEPT_UNLOCK();
      return error;
    }
  }
  if (head->so_error) {
    int error = head->so_error;
    head->so_error = 0;
    ACCEPT_UNLOCK();
    return error;
  }
  socket *so = TAILQ_FIRST(&head->so_comp);
  SOCK_LOCK(so);
  soref(so);
  TAILQ_REMOVE(&head->so_comp, so, so_list);
  head->so_qlen--;
  // An accepted socket starts blocking, whatever the listener's mode.
  so->so_state &= ~SS_NBIO;
  so->so_qstate &= ~SQ_COMP;
  so->so_head = nullptr;
  SOCK_UNLOCK(so);
  ACCEPT_UNLOCK();

  bsd::sockaddr *sa = nullptr;
  int error = soaccept(so, &sa);
  if (error) {
    // The connection has left the queue with our reference: it is closed
    // here, since no caller will ever see it.
    if (name && namelen) *namelen = 0;
    if (sa) free(sa, M_SONAME);
    soclose(so);
    return error;
  }
  if (name && namelen) address_out(name, namelen, sa);
  if (sa) free(sa, M_SONAME);
  *aso_out = so;
  return 0;
}

// ---- options ---------------------------------------------------------------------------------------

extern "C" int bsd_socket_getsockopt(void *handle, int level, int optname, char *optval, int *optlen) {
  if (optval && !optlen) return EFAULT;
  int size = optval ? *optlen : 0;
  if (size < 0) return EINVAL;
  int name = bsd_sockopt_map(level, optname);
  if (name == -1) return EINVAL;
  if (name == 0) {
    // Options the stack ignores read as zero, so that a caller never
    // reads back its own uninitialised bytes.
    int n = imin(size, static_cast<int>(sizeof(int)));
    if (n > 0) std::memset(optval, 0, static_cast<size_t>(n));
    if (optlen) *optlen = n;
    return 0;
  }
  sockopt sopt{SOPT_GET, level, name, optval, static_cast<size_t>(size), curthread};
  int error = sogetopt(so_of(handle), &sopt);
  if (optlen) *optlen = static_cast<int>(sopt.sopt_valsize);
  return error;
}

extern "C" int bsd_socket_setsockopt(void *handle, int level, int optname, char *optval, int optlen) {
  if (!optval && optlen != 0) return EFAULT;
  if (optlen < 0) return EINVAL;
  int name = bsd_sockopt_map(level, optname);
  if (name == -1) return EINVAL;
  if (level == SOL_SOCKET && optname == HOST_SO_BINDTODEVICE) {
    static int warned;
    if (!__atomic_exchange_n(&warned, 1, __ATOMIC_RELAXED))
      printf("setsockopt: SO_BINDTODEVICE is ignored by the stack\n");
  }
  ip_mreq_source mreqs;
  if (is_source_request(level, optname) && optlen >= static_cast<int>(sizeof mreqs)) {
    // The host orders group, interface, source; the stack group, source,
    // interface.
    in_addr host[3];
    std::memcpy(host, optval, sizeof host);
    mreqs.imr_multiaddr = host[0];
    mreqs.imr_interface = host[1];
    mreqs.imr_sourceaddr = host[2];
    optval = reinterpret_cast<char *>(&mreqs);
    optlen = sizeof mreqs;
  }
  sockopt sopt{SOPT_SET, level, name, optval, static_cast<size_t>(optlen), curthread};
  return sosetopt(so_of(handle), &sopt);
}

extern "C" int bsd_socket_sockbuf_max(void) {
  u_long most = __atomic_load_n(&sb_max_adj, __ATOMIC_RELAXED);
  return most > INT_MAX ? INT_MAX : static_cast<int>(most);
}

extern "C" int bsd_socket_getsockname(void *handle, ::sockaddr *addr, int *alen) {
  if (*alen < 0) return EINVAL;
  socket *so = so_of(handle);
  bsd::sockaddr *sa = nullptr;
  int error = so->so_proto->pr_usrreqs->pru_sockaddr(so, &sa);
  if (error == 0) address_out(addr, alen, sa);
  if (sa) free(sa, M_SONAME);
  return error;
}

extern "C" int bsd_socket_getpeername(void *handle, ::sockaddr *addr, int *alen) {
  if (*alen < 0) return EINVAL;
  socket *so = so_of(handle);
  if (!(so->so_state & (SS_ISCONNECTED | SS_ISCONFIRMING))) return ENOTCONN;
  bsd::sockaddr *sa = nullptr;
  int error = so->so_proto->pr_usrreqs->pru_peeraddr(so, &sa);
  if (error == 0) address_out(addr, alen, sa);
  if (sa) free(sa, M_SONAME);
  return error;
}

extern "C" int bsd_socket_timeout(void *handle, int dir) {
  socket *so = so_of(handle);
  if (so->so_state & SS_NBIO) return 0;
  int timeo = so->so_snd.sb_timeo;
  if (dir == 0 && so->so_rcv.sb_timeo) timeo = so->so_rcv.sb_timeo;
  return timeo ? timeo * 1000 / hz : -1;
}

extern "C" int bsd_socket_fcntl(void *handle, int cmd, long arg) {
  socket *so = so_of(handle);
  int result = 0;
  SOCK_LOCK(so);
  switch (cmd) {
    case HOST_F_GETFL:
      result = (so->so_state & SS_NBIO) ? HOST_O_NONBLOCK : 0;
      break;
    case HOST_F_SETFL:
      if (arg & HOST_O_NONBLOCK)
        so->so_state |= SS_NBIO;
      else
        so->so_state &= ~SS_NBIO;
      break;
    case HOST_F_SETFD:
      break;
    default:
      result = -EOPNOTSUPP;
      break;
  }
  SOCK_UNLOCK(so);
  return result;
}

extern "C" int bsd_socket_ioctl(void *handle, int req, long arg) {
  int error = linux_ioctl_socket(so_of(handle), static_cast<u_int>(req), reinterpret_cast<void *>(arg));
  return error == ENOIOCTL ? ENOTTY : error;
}

// ---- poll ----------------------------------------------------------------------------------------------

extern "C" int bsd_socket_get_poll_fds(void *handle, int *fd_array, int *nfds) {
  // The soft endpoints hang on the interface driver's filter entries; a
  // socket the driver carries none for (the test interface, the in-memory
  // links) has none to offer.
  socket *so = so_of(handle);
  int room = *nfds;
  *nfds = 0;
  if (room > 0 && so->so_proto->pr_domain->dom_family == AF_INET && sotoinpcb(so))
    *nfds = hstk_inp_get_poll_fds(sotoinpcb(so), fd_array, room);
  return 0;
}

// A stream socket counts as writable only while its free send space is at
// least half of what is queued (a third of the buffer when full), as Linux
// programs expect: one that writes a buffer's worth whenever told it may
// would otherwise block in the write with its peer's replies unread, and
// with a peer doing the same, both ends wait on each other.
static bool stream_send_crowded(socket *so) {
  if (so->so_type != SOCK_STREAM) return false;
  SOCKBUF_LOCK(&so->so_snd);
  bool crowded = !so->so_error && !(so->so_snd.sb_state & SBS_CANTSENDMORE) &&
                 sbspace(&so->so_snd) < static_cast<long>(so->so_snd.sb_cc / 2);
  SOCKBUF_UNLOCK(&so->so_snd);
  return crowded;
}

extern "C" int bsd_socket_poll(struct sk_poll_state *skps, void *handle, ::pollfd *pfd) {
  socket *so = so_of(handle);
  auto *p = reinterpret_cast<os_pollfd *>(pfd);
  inpcb *inp = so->so_proto->pr_domain->dom_family == AF_INET ? sotoinpcb(so) : nullptr;
  hstk::hstk_shim_context_t *ctx = nullptr;
  hstk::hstk_shim_enter(&ctx);
  bool passed = false;
  int result = 0;
  for (;;) {
    if (hstk::sys_signalled.load(std::memory_order_relaxed) && os_handle_sys_signalled(ctx)) {
      result = EINTR;
      break;
    }
    int revents = sopoll(so, p->events, nullptr, curthread);
    if ((revents & (POLLOUT | POLLWRNORM)) && stream_send_crowded(so)) revents &= ~(POLLOUT | POLLWRNORM);
    p->revents = static_cast<short>(revents);
    if (revents) {
      skps->nfds_ready++;
      break;
    }
    uint32_t mask = inp ? inp->inp_if.inpif_mask : 0;
    // One pass per call, and none when the sweep already covered every
    // device of the socket (the "any" bit is never covered).
    if (passed || !inp || (mask & ~skps->ifnet_mask) == 0) break;
    int error = hstk_progress_inf(&inp->inp_if);
    passed = true;
    skps->ifnet_mask |= mask & ~0x80000000u;
    if (error == 0) continue;  // frames came: look again
    if (error != EAGAIN) result = error;
    break;
  }
  hstk::hstk_shim_exit(ctx);
  return result;
}

extern "C" int bsd_socket_poll_host_extra(void *handle, int events) {
  constexpr int HOST_POLLRDHUP = 0x2000;
  socket *so = so_of(handle);
  int revents = 0;
  if (__atomic_load_n(&so->so_error, __ATOMIC_RELAXED) != 0) revents |= POLLERR;
  if ((events & HOST_POLLRDHUP) && (__atomic_load_n(&so->so_rcv.sb_state, __ATOMIC_RELAXED) & SBS_CANTRCVMORE))
    revents |= HOST_POLLRDHUP;
  return revents;
}

// ---- data calls -----------------------------------------------------------------------------------------

extern "C" ssize_t bsd_tcp_socket_recvfrom(void *handle, char *msg, size_t len, int flags, ::sockaddr *from,
                                           int *fromlen) {
  flags = boundary_flags(flags, false);
  if (flags == 0 && !from) return tcp_recv_plain(so_of(handle), msg, len);
  return recv_buffer(so_of(handle), msg, len, flags, from, fromlen);
}

extern "C" ssize_t bsd_udp_socket_recvfrom(void *handle, char *msg, size_t len, int flags, ::sockaddr *from,
                                           int *fromlen) {
  return recv_buffer(so_of(handle), msg, len, flags, from, fromlen);
}

extern "C" ssize_t bsd_socket_recvmsg(void *handle, void *vmsg, int flags) {
  socket *so = so_of(handle);
  auto *msg = static_cast<os_msghdr *>(vmsg);
  if (!msg->os_msg_control && msg->os_msg_controllen != 0) return -EFAULT;
  flags = boundary_flags(flags, false);
  iov_copy iov;
  int bad = iov.take(msg->os_msg_iov, msg->os_msg_iovlen);
  if (bad) return bad;
  uio u = make_uio(iov.v, static_cast<int>(iov.n), iov.total, UIO_READ);
  sockaddr *sa = nullptr;
  mbuf *control = nullptr;
  int error = soreceive(so, msg->os_msg_name ? &sa : nullptr, &u, nullptr, &control, &flags);
  ssize_t result = data_result(error, static_cast<size_t>(iov.total - u.uio_resid));
  if (result < 0) {
    if (sa) free(sa, M_SONAME);
    m_freem(control);
    return result;
  }
  bool pktinfo = pktinfo_wanted(so);
  if (msg->os_msg_control) {
    if (pktinfo) {
      m_freem(control);
      write_pktinfo(so, msg, &flags);
    } else {
      copy_control(control, msg, &flags);
    }
  } else {
    m_freem(control);
    if (pktinfo) {
      msg->os_msg_controllen = PKTINFO_SPACE;
      flags |= MSG_CTRUNC;
    }
  }
  if (msg->os_msg_name) {
    int n = static_cast<int>(msg->os_msg_namelen);
    if (n < 0) n = 0;
    address_out(static_cast<::sockaddr *>(msg->os_msg_name), &n, sa);
    msg->os_msg_namelen = static_cast<uint32_t>(n);
  }
  if (sa) free(sa, M_SONAME);
  msg->os_msg_flags = flags & RECV_FLAGS_KEPT;
  return result;
}

extern "C" ssize_t bsd_socket_sendmsg(void *handle, void *vmsg, int flags) {
  auto *msg = static_cast<os_msghdr *>(vmsg);
  flags = boundary_flags(flags, true);
  bsd::sockaddr_storage ss;
  bsd::sockaddr *to = nullptr;
  if (msg->os_msg_name) {
    if (msg->os_msg_namelen > static_cast<uint32_t>(SOCKCALL_ADDR_MAX)) return -EINVAL;
    int error = convert_from_sockaddr_os(reinterpret_cast<::sockaddr_storage *>(&ss), nullptr,
                                         static_cast<const ::sockaddr *>(msg->os_msg_name),
                                         static_cast<int>(msg->os_msg_namelen));
    if (error) return -error;
    to = reinterpret_cast<bsd::sockaddr *>(&ss);
  }
  iov_copy iov;
  int bad = iov.take(msg->os_msg_iov, msg->os_msg_iovlen);
  if (bad) return bad;
  uio u = make_uio(iov.v, static_cast<int>(iov.n), iov.total, UIO_WRITE);
  int error = sosend(so_of(handle), to, &u, nullptr, nullptr, flags, curthread);
  return data_result(error, static_cast<size_t>(iov.total - u.uio_resid));
}

extern "C" ssize_t bsd_socket_sendto(void *handle, char *buf, size_t len, int flags, ::sockaddr *to, int tolen) {
  (void)tolen;
  return send_buffer(so_of(handle), reinterpret_cast<bsd::sockaddr *>(to), buf, len, boundary_flags(flags, true));
}

extern "C" ssize_t bsd_socket_send(void *handle, char *msg, size_t len, int flags, int tcp) {
  socket *so = so_of(handle);
  flags = boundary_flags(flags, true);
  if (!tcp || flags || (so->so_state & SS_NBIO)) return send_buffer(so, nullptr, msg, len, flags);
  return tcp_send_plain(so, msg, len);
}

}  // namespace bsd
