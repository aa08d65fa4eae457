// The socket: the protocol-independent half of a communication endpoint,
// its two socket buffers and, for a listener, its queues of connections.
//
// Locking (as the BSD socket layer has it): the socket lock is the receive
// buffer's mutex; accept_mtx guards the listen queues and so_qstate and is
// taken before a queued socket's own lock; a protocol's control block lock
// is taken before a socket buffer lock. so_count is guarded by the socket
// lock. Waits: see sys/sockbuf.h; connect, accept and linger waits sleep on
// so_timeo with their socket, so the interface driver's progress loop
// serves them.
//
// Protocols (TCP among them) plug in through struct protosw and struct
// pr_usrreqs (sys/protosw.h); the hooks they call on state changes are the
// so* functions below.
#pragma once

#include "bsd/sys/malloc.h"
#include "bsd/sys/queue.h"
#include "bsd/sys/sockbuf.h"
#include "bsd/sys/socket.h"

namespace bsd {

// Socket addresses handed to callers (getsockname, recvfrom, accept):
// the caller frees them with this type.
MALLOC_DECLARE(M_SONAME);

struct protosw;
struct ucred;
struct mbuf;
struct uio;
struct thread;
struct sigio;
struct accept_filter;

typedef uint64_t so_gen_t;

struct socket {
  int so_count;          // references (socket lock)
  short so_type;
  short so_options;
  short so_linger;       // seconds to linger on close
  short so_state;        // SS_*
  int so_qstate;         // SQ_* (accept_mtx)
  void *so_pcb;
  void *so_vnet;
  protosw *so_proto;
  socket *so_head;       // the listener of a queued connection
  TAILQ_HEAD(, socket) so_incomp;  // connections not yet complete
  TAILQ_HEAD(, socket) so_comp;    // completed, not yet accepted
  TAILQ_ENTRY(socket) so_list;     // link in the listener's queue
  u_short so_qlen;
  u_short so_incqlen;
  u_short so_qlimit;
  short so_timeo;        // wait channel of connect, accept and linger waits
  u_short so_error;
  sigio *so_sigio;
  u_long so_oobmark;
  sockbuf so_rcv, so_snd;
  ucred *so_cred;
  void *so_label;
  void *so_peerlabel;
  so_gen_t so_gencnt;
  void *so_emuldata;
  struct so_accf {
    accept_filter *so_accept_filter;
    void *so_accept_filter_arg;
    char *so_accept_filter_str;
  } *so_accf;
  int so_fibnum;
  uint32_t so_user_cookie;
};

// so_state
constexpr short SS_NOFDREF = 0x0001;         // no file-table reference any more
constexpr short SS_ISCONNECTED = 0x0002;
constexpr short SS_ISCONNECTING = 0x0004;
constexpr short SS_ISDISCONNECTING = 0x0008;
constexpr short SS_NBIO = 0x0100;            // non-blocking operations
constexpr short SS_ASYNC = 0x0200;
constexpr short SS_ISCONFIRMING = 0x0400;
constexpr short SS_ISDISCONNECTED = 0x2000;
constexpr short SS_PROTOREF = 0x4000;        // the protocol holds a reference

// so_qstate
constexpr int SQ_INCOMP = 0x0800;
constexpr int SQ_COMP = 0x1000;

extern mtx accept_mtx;
#define ACCEPT_LOCK() mtx_lock(&::bsd::accept_mtx)
#define ACCEPT_UNLOCK() mtx_unlock(&::bsd::accept_mtx)
#define ACCEPT_LOCK_ASSERT() ((void)0)

#define SOCK_MTX(_so) SOCKBUF_MTX(&(_so)->so_rcv)
#define SOCK_LOCK(_so) SOCKBUF_LOCK(&(_so)->so_rcv)
#define SOCK_OWNED(_so) SOCKBUF_OWNED(&(_so)->so_rcv)
#define SOCK_UNLOCK(_so) SOCKBUF_UNLOCK(&(_so)->so_rcv)
#define SOCK_LOCK_ASSERT(_so) SOCKBUF_LOCK_ASSERT(&(_so)->so_rcv)

// Socket options passed to the protocols' pr_ctloutput.
enum sopt_dir { SOPT_GET = 1, SOPT_SET = 2 };
struct sockopt {
  ::bsd::sopt_dir sopt_dir;
  int sopt_level;
  int sopt_name;
  void *sopt_val;
  size_t sopt_valsize;
  thread *sopt_td;
};

// Exported forms for the pcb lists of the sysctl tree.
struct xsockbuf {
  u_int sb_cc;
  u_int sb_hiwat;
  u_int sb_mbcnt;
  u_int sb_mcnt;
  u_int sb_ccnt;
  u_int sb_mbmax;
  int sb_lowat;
  int sb_timeo;
  short sb_flags;
};
struct xsocket {
  size_t xso_len;
  socket *xso_so;
  short so_type;
  short so_options;
  short so_linger;
  short so_state;
  caddr_t so_pcb;
  int xso_protocol;
  int xso_family;
  u_short so_qlen;
  u_short so_incqlen;
  u_short so_qlimit;
  short so_timeo;
  u_short so_error;
  pid_t so_pgid;
  u_long so_oobmark;
  xsockbuf so_rcv, so_snd;
  uid_t so_uid;
};

// Readiness tests (socket lock held).
inline bool sb_notify(const sockbuf *sb) {
  return (sb->sb_flags & (SB_WAIT | SB_SEL | SB_ASYNC | SB_UPCALL | SB_AIO | SB_KNOTE)) != 0;
}
// A stream's error that a receive does not report: EPIPE, the reset that
// came after the peer's FIN (tcp_input). A receive sees the end of the
// stream there, as the FIN announced; the error waits for SO_ERROR or the
// next send (Linux's order). Socket buffer lock held, or a hint.
inline bool so_error_after_end(const socket *so) { return so->so_error == EPIPE && so->so_type == SOCK_STREAM; }
bool soreadabledata(const socket *so);
bool soreadable(const socket *so);
bool sowriteable(const socket *so);

void soref(socket *so);   // socket lock held
void sorele(socket *so);  // socket lock held; releases it (and may free)
void sotryfree(socket *so);

// Socket life.
int socreate(int dom, socket **aso, int type, int proto, ucred *cred, thread *td);
int sobind(socket *so, sockaddr *nam, thread *td);
int soconnect(socket *so, sockaddr *nam, thread *td);
int soconnect2(socket *so1, socket *so2);
int solisten(socket *so, int backlog, thread *td);
int solisten_proto_check(socket *so);
void solisten_proto(socket *so, int backlog);
int soaccept(socket *so, sockaddr **nam);
int sodisconnect(socket *so);
int soclose(socket *so);
void soabort(socket *so);
void sofree(socket *so);
int soshutdown(socket *so, int how);
void sorflush(socket *so);
int soteardown(socket *so);
socket *sonewconn(socket *head, int connstatus);
// Whether the listener's queue of completed connections is over its limit
// (sonewconn would refuse one).
bool solisten_full(socket *head);
// Whether one more socket may be made (kern.ipc.maxsockets).
bool socket_room();
socket *soalloc(void *vnet);
int soreserve(socket *so, u_long sndcc, u_long rcvcc);
void socket_init(const void *unused);
extern mtx_args accept_mtx_args;
extern mtx_args so_global_mtx_args;
void sodealloc(socket *so);

// Data transfer.
int sosend(socket *so, sockaddr *addr, uio *uio, mbuf *top, mbuf *control, int flags, thread *td);
int sosend_generic(socket *so, sockaddr *addr, uio *uio, mbuf *top, mbuf *control, int flags, thread *td);
int sosend_dgram(socket *so, sockaddr *addr, uio *uio, mbuf *top, mbuf *control, int flags, thread *td);
int soreceive(socket *so, sockaddr **paddr, uio *uio, mbuf **mp0, mbuf **controlp, int *flagsp);
int soreceive_generic(socket *so, sockaddr **paddr, uio *uio, mbuf **mp0, mbuf **controlp, int *flagsp);
int soreceive_dgram(socket *so, sockaddr **paddr, uio *uio, mbuf **mp0, mbuf **controlp, int *flagsp);
int soreceive_stream(socket *so, sockaddr **paddr, uio *uio, mbuf **mp0, mbuf **controlp, int *flagsp);
int sopoll(socket *so, int events, ucred *active_cred, thread *td);
int sopoll_generic(socket *so, int events, ucred *active_cred, thread *td);

// Options.
int sosetopt(socket *so, sockopt *sopt);
int sogetopt(socket *so, sockopt *sopt);
int sooptcopyin(sockopt *sopt, void *buf, size_t len, size_t minlen);
int sooptcopyout(sockopt *sopt, const void *buf, size_t len);
int soopt_getm(sockopt *sopt, mbuf **mp);
int soopt_mcopyin(sockopt *sopt, mbuf *m);
int soopt_mcopyout(sockopt *sopt, mbuf *m);

// State changes reported by the protocols.
void soisconnecting(socket *so);
void soisconnected(socket *so);
void soisdisconnecting(socket *so);
void soisdisconnected(socket *so);
void socantsendmore(socket *so);
void socantsendmore_locked(socket *so);
void socantrcvmore(socket *so);
void socantrcvmore_locked(socket *so);
void sohasoutofband(socket *so);
// Entered with the buffer's mutex held; returns with it released.
void sowakeup(socket *so, sockbuf *sb);

#define sorwakeup_locked(so) do { \
    if (::bsd::sb_notify(&(so)->so_rcv)) ::bsd::sowakeup((so), &(so)->so_rcv); \
    else SOCKBUF_UNLOCK(&(so)->so_rcv); } while (0)
#define sorwakeup(so) do { SOCKBUF_LOCK(&(so)->so_rcv); sorwakeup_locked(so); } while (0)
#define sowwakeup_locked(so) do { \
    if (::bsd::sb_notify(&(so)->so_snd)) ::bsd::sowakeup((so), &(so)->so_snd); \
    else SOCKBUF_UNLOCK(&(so)->so_snd); } while (0)
#define sowwakeup(so) do { SOCKBUF_LOCK(&(so)->so_snd); sowwakeup_locked(so); } while (0)

// The socket's ioctl (FIONBIO, FIONREAD, interface requests, ...).
int soo_ioctl(socket *so, u_long cmd, void *data, ucred *active_cred, thread *td);

void sotoxsocket(socket *so, xsocket *xso);

// Sizes of the socket zone; kern.ipc.* sysctls.
extern int maxsockets;
extern u_long sb_max;
extern so_gen_t so_gencnt;
extern int numopensockets;
extern int somaxconn;

}  // namespace bsd
