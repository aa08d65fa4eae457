// The socket layer: socket life (create, bind, listen, connect, accept,
// shutdown, close and free), the generic and datagram send and receive
// paths, options, poll, the listen queues and the state changes that the
// protocols report.
//
// Callers: the socket-call layer, the protocols (state changes, sonewconn).
// Below: the protocols' user requests (pr_usrreqs), socket buffers, the
// interface driver's receive progress for non-blocking receives.
//
// Waits: a blocking receive or send waits in sbwait_socket, which returns
// without the buffer lock; the linger wait of close sleeps on so_timeo
// with its socket. A non-blocking receive that finds nothing first runs
// one receive pass over its socket's adapters (hstk_progress_inf) and only
// then answers EAGAIN; what that pass delivers is left for the next call.

#include <climits>
#include <cstring>

#include "bsd/netinet/hstk_hooks.h"
#include "bsd/netinet/in_pcb.h"
#include "bsd/sys/domain.h"
#include "bsd/sys/kernel.h"
#include "bsd/sys/malloc.h"
#include "bsd/sys/mbuf.h"
#include "bsd/sys/poll.h"
#include "bsd/sys/proc.h"
#include "bsd/sys/protosw.h"
#include "bsd/sys/socketvar.h"
#include "bsd/sys/sysctl.h"
#include "bsd/sys/systm.h"
#include "bsd/sys/uio.h"
#include "bsd/vm/uma.h"

namespace bsd {

// Carries a socket from creation to its release and moves data between callers and the socket
// buffers, leaving the protocol work to the functions in pr_usrreqs. Senders and generic receivers
// hold the sblock lock for the whole call and drop the buffer lock while copying or sleeping.
// Protocols report progress through the soisconnected family, which changes state, moves new
// connections between a listener's queues and wakes waiters. Where accept_mtx and a socket lock
// are both needed, accept_mtx comes first. Freeing ends in sofree, which does nothing until the
// descriptor, the references, the protocol and the accept queue have let go.
MALLOC_DEFINE(M_SONAME, "soname", "socket name");

// Guards the listen queues with their counters, and the so_head and so_qstate of the sockets on
// them.
mtx accept_mtx;
// Held while numopensockets and so_gencnt change, so that the limit test and the count form one
// step.
static mtx so_global_mtx;
mtx_args accept_mtx_args = {&accept_mtx, "accept", MTX_DEF};
mtx_args so_global_mtx_args = {&so_global_mtx, "so_glabel", MTX_DEF};

static uma_zone_t socket_zone;
// Advances when a socket is allocated and again when one is freed.
so_gen_t so_gencnt;
// Zero until socket_init fills in a default.
int maxsockets;
int numopensockets;
// The host's default: a program's backlog counts up to what Linux grants
// it (nginx asks for 511), not the BSD 128.
int somaxconn = 4096;

// ---- sysctls ---------------------------------------------------------------------------------

static int sysctl_somaxconn(SYSCTL_HANDLER_ARGS) {
  (void)arg1;
  (void)arg2;
  // The handler works on a copy, so a rejected value does not reach the live setting. A plain read
  // ends at the newptr test.
  int val = somaxconn;
  int error = sysctl_handle_int(oidp, &val, 0, req);
  if (error || !req->newptr) return error;
  // The upper bound matters because solisten_proto stores the backlog in so_qlimit, an unsigned
  // short.
  if (val < 1 || val > USHRT_MAX) return EINVAL;
  somaxconn = val;
  return 0;
}

// Set by the tunable or the sysctl: then it stays as set.
static bool maxsockets_set;

static int sysctl_maxsockets(SYSCTL_HANDLER_ARGS) {
  (void)arg1;
  (void)arg2;
  int newmaxsockets = maxsockets;
  int error = sysctl_handle_int(oidp, &newmaxsockets, 0, req);
  if (error || !req->newptr) return error;
  // The limit can only be raised here; the same or a smaller value gives EINVAL.
  if (newmaxsockets <= maxsockets) return EINVAL;
  maxsockets = newmaxsockets;
  maxsockets_set = true;
  return 0;
}

SYSCTL_PROC(_kern_ipc, OID_AUTO, somaxconn, CTLTYPE_UINT | CTLFLAG_RW, nullptr, 0, sysctl_somaxconn, "I",
            "Maximum pending socket connection queue size");
SYSCTL_PROC(_kern_ipc, OID_AUTO, maxsockets, CTLTYPE_INT | CTLFLAG_RW, &maxsockets, 0, sysctl_maxsockets, "IU",
            "Maximum number of sockets avaliable");
SYSCTL_INT(_kern_ipc, OID_AUTO, numopensockets, CTLFLAG_RD, &numopensockets, 0, "Number of open sockets");
SYSCTL_SET(uipc_socket_sysctls, &sysctl___kern_ipc_somaxconn, &sysctl___kern_ipc_maxsockets,
           &sysctl___kern_ipc_numopensockets);

// A program may hold as many stack sockets as its descriptor limit allows
// (each has a host descriptor beside it), and its listeners' queues and
// closing connections as many again at most: by default the stack's limit
// follows the process's, also when the process raises it later.
static int sockets_for_descriptors() {
  int d = os_max_descriptors();
  // With 1024 descriptors this gives 2048. Above half of INT_MAX the doubling would overflow, so
  // the result is capped.
  return d > INT_MAX / 2 ? INT_MAX : 2 * d;
}

// Sets up the zone and the limit. It has to run before soalloc, which takes from the zone and
// tests the limit.
void socket_init(const void *) {
  socket_zone = uma_zcreate("socket", sizeof(socket), nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR,
                            UMA_ZONE_NOFREE);
  // The largest of the three wins: 10000 clusters and 1024 descriptors give 25600.
  if (maxsockets == 0) maxsockets = imax(imax(nmbclusters, 25600), sockets_for_descriptors());
  // A tunable overrides the default, even downwards, and stops room_locked from raising the limit
  // later.
  if (getenv_int("kern.ipc.maxsockets", &maxsockets)) maxsockets_set = true;
}

// so_global_mtx held.
static bool room_locked() {
  if (numopensockets < maxsockets) return true;
  // The process limit is read again only once the stack's limit is reached, and the result can
  // raise maxsockets but not lower it.
  if (!maxsockets_set) maxsockets = imax(maxsockets, sockets_for_descriptors());
  return numopensockets < maxsockets;
}

// The answer holds only for the moment of the call. soalloc tests again under the lock, so it may
// still fail afterwards.
bool socket_room() {
  mtx_lock(&so_global_mtx);
  bool room = room_locked();
  mtx_unlock(&so_global_mtx);
  return room;
}

// ---- allocation ------------------------------------------------------------------------------

socket *soalloc(void *vnet) {
  mtx_lock(&so_global_mtx);
  if (!room_locked()) {
    mtx_unlock(&so_global_mtx);
    return nullptr;
  }
  // The place is taken before the allocation, while the lock is held, so that threads creating
  // sockets together cannot pass the limit.
  numopensockets++;
  so_gencnt++;
  so_gen_t gen = so_gencnt;
  mtx_unlock(&so_global_mtx);
  // The memory comes zeroed, so the counts, pointers and state bits not set below start at zero.
  // so_cred is left for the caller to fill in.
  auto *so = static_cast<socket *>(uma_zalloc(socket_zone, M_NOWAIT | M_ZERO));
  if (!so) {
    mtx_lock(&so_global_mtx);
    // No socket came of it, so the place taken above is given back.
    numopensockets--;
    mtx_unlock(&so_global_mtx);
    return nullptr;
  }
  SOCKBUF_LOCK_INIT(&so->so_snd, "so_snd");
  SOCKBUF_LOCK_INIT(&so->so_rcv, "so_rcv");
  mtx_init(&so->so_snd.sb_sx, "so_snd_sx", nullptr, MTX_DEF);
  mtx_init(&so->so_rcv.sb_sx, "so_rcv_sx", nullptr, MTX_DEF);
  TAILQ_INIT(&so->so_incomp);
  TAILQ_INIT(&so->so_comp);
  so->so_gencnt = gen;
  so->so_vnet = vnet;
  return so;
}

// Final release of the memory. The caller must already have dropped the references and detached
// the protocol, as the assertions check.
void sodealloc(socket *so) {
  KASSERT(so->so_count == 0, ("sodealloc(): so_count %d", so->so_count));
  KASSERT(so->so_pcb == nullptr, ("sodealloc(): so_pcb != NULL"));
  mtx_lock(&so_global_mtx);
  // The dying socket gets a new generation number too, so its old one no longer matches.
  so->so_gencnt = ++so_gencnt;
  --numopensockets;
  mtx_unlock(&so_global_mtx);
  // Gives back a reservation that still stands, as when socreate or sonewconn fails and comes here
  // without passing through sbdestroy.
  if (so->so_rcv.sb_hiwat) (void)chgsbsize(so->so_cred->cr_uidinfo, &so->so_rcv.sb_hiwat, 0, RLIM_SB_UNLIMITED);
  if (so->so_snd.sb_hiwat) (void)chgsbsize(so->so_cred->cr_uidinfo, &so->so_snd.sb_hiwat, 0, RLIM_SB_UNLIMITED);
  if (so->so_accf) kern_free(so->so_accf, M_TEMP);
  crfree(so->so_cred);
  SOCKBUF_LOCK_DESTROY(&so->so_snd);
  SOCKBUF_LOCK_DESTROY(&so->so_rcv);
  uma_zfree(socket_zone, so);
}

void soref(socket *so) { so->so_count++; }

// Entered with accept_mtx and the socket lock held; both are released on either path, by sofree
// when the count reaches zero. The socket may be gone on return.
void sorele(socket *so) {
  if (so->so_count <= 0) panic("sorele: so_count %d", so->so_count);
  so->so_count--;
  if (so->so_count == 0)
    sofree(so);
  else {
    SOCK_UNLOCK(so);
    ACCEPT_UNLOCK();
  }
}

// Like sorele but without dropping a reference, for a caller that holds none and wants the socket
// freed if nothing keeps it. The same two locks are expected and released.
void sotryfree(socket *so) {
  if (so->so_count == 0)
    sofree(so);
  else {
    SOCK_UNLOCK(so);
    ACCEPT_UNLOCK();
  }
}

// ---- socket life -------------------------------------------------------------------------------

int socreate(int dom, socket **aso, int type, int proto, ucred *cred, thread *td) {
  // Protocol 0 asks for the default protocol of the type; otherwise protocol and type are looked
  // up together.
  protosw *prp = proto ? pffindproto(dom, proto, type) : pffindtype(dom, type);
  if (!prp) {
    // No IPv6 in this stack: such sockets are refused by family.
    if (!pffinddomain(dom)) return EAFNOSUPPORT;
    // With protocol 0 it is the type that found no match, so the error names the type rather than
    // the protocol.
    if (proto == 0 && type != 0) return EPROTOTYPE;
    return EPROTONOSUPPORT;
  }
  if (!prp->pr_usrreqs->pru_attach || prp->pr_usrreqs->pru_attach == pru_attach_notsupp) return EPROTONOSUPPORT;
  if (prp->pr_type != type) return EPROTOTYPE;
  socket *so = soalloc(nullptr);
  if (!so) return ENOBUFS;
  so->so_type = static_cast<short>(type);
  so->so_cred = crhold(cred);
  so->so_fibnum = 0;
  so->so_proto = prp;
  // This is the creator's reference, which soclose drops through sorele.
  so->so_count = 1;
  int error = prp->pr_usrreqs->pru_attach(so, proto, td);
  if (error) {
    // sodealloc asserts a zero count, so the creator's reference is withdrawn by hand.
    so->so_count = 0;
    sodealloc(so);
    return error;
  }
  *aso = so;
  return 0;
}

int sobind(socket *so, sockaddr *nam, thread *td) {
  return so->so_proto->pr_usrreqs->pru_bind(so, nam, td);
}

int solisten(socket *so, int backlog, thread *td) {
  return so->so_proto->pr_usrreqs->pru_listen(so, backlog, td);
}

int solisten_proto_check(socket *so) {
  // A socket that is connected, connecting or disconnecting cannot become a listener.
  if (so->so_state & (SS_ISCONNECTED | SS_ISCONNECTING | SS_ISDISCONNECTING)) return EINVAL;
  return 0;
}

void solisten_proto(socket *so, int backlog) {
  // A negative or too large backlog becomes somaxconn. With the default of 4096, a request for 511
  // is kept and one for 10000 becomes 4096.
  if (backlog < 0 || backlog > somaxconn) backlog = somaxconn;
  so->so_qlimit = static_cast<u_short>(backlog);
  so->so_options |= SO_ACCEPTCONN;
}

// Frees a socket that nothing references any more; accept_mtx and the
// socket lock held, both released.
void sofree(socket *so) {
  protosw *pr = so->so_proto;
  // The socket stays while a descriptor, a reference or the protocol holds it, or while it waits
  // in a completed queue for accept. Whoever lets go last calls again and gets through.
  if (!(so->so_state & SS_NOFDREF) || so->so_count != 0 || (so->so_state & SS_PROTOREF) ||
      (so->so_qstate & SQ_COMP)) {
    SOCK_UNLOCK(so);
    ACCEPT_UNLOCK();
    return;
  }
  socket *head = so->so_head;
  // A connection still being set up can die while on its listener's incomplete queue. It is
  // unlinked here so that the listener keeps no pointer to freed memory.
  if (head) {
    KASSERT(so->so_qstate & SQ_INCOMP, ("sofree: so_head set but not on the incomplete queue"));
    TAILQ_REMOVE(&head->so_incomp, so, so_list);
    head->so_incqlen--;
    so->so_qstate &= ~SQ_INCOMP;
    so->so_head = nullptr;
  }
  KASSERT(!(so->so_qstate & (SQ_COMP | SQ_INCOMP)), ("sofree: still queued"));
  if (so->so_options & SO_ACCEPTCONN)
    KASSERT(TAILQ_EMPTY(&so->so_comp) && TAILQ_EMPTY(&so->so_incomp), ("sofree: listen queues not empty"));
  SOCK_UNLOCK(so);
  ACCEPT_UNLOCK();
  // The locks are released before the protocol is called. After the detach so_pcb must be null,
  // which sodealloc asserts.
  if (pr->pr_usrreqs->pru_detach) pr->pr_usrreqs->pru_detach(so);
  // Nothing else references the socket: no locks are needed from here.
  sbdestroy(&so->so_snd, so);
  sbdestroy(&so->so_rcv, so);
  sodealloc(so);
}

// Disconnects, lingers if asked, closes the protocol side, aborts connections that were not
// accepted, and drops the descriptor's reference. An error from disconnecting or lingering is
// returned, but the socket is closed all the same.
int soclose(socket *so) {
  int error = 0;
  KASSERT(!(so->so_state & SS_NOFDREF), ("soclose: SS_NOFDREF on enter"));
  if (so->so_state & SS_ISCONNECTED) {
    if (!(so->so_state & SS_ISDISCONNECTING)) {
      error = sodisconnect(so);
      if (error) goto drop;
    }
    if (so->so_options & SO_LINGER) {
      // A non-blocking socket does not linger: the disconnection goes on in the background.
      if ((so->so_state & SS_ISDISCONNECTING) && (so->so_state & SS_NBIO)) goto drop;
      // Checked and slept on under the socket lock, which the state
      // changes take: a disconnection cannot slip in between.
      SOCK_LOCK(so);
      while (so->so_state & SS_ISCONNECTED) {
        // so_linger is in seconds and the sleep takes ticks. soisdisconnecting and
        // soisdisconnected wake this channel, and the loop tests the state again because the first
        // of them leaves SS_ISCONNECTED set.
        error = _sleep(&so->so_timeo, &SOCK_MTX(so)->lock_object, PSOCK | PCATCH, "soclos", so->so_linger * hz, so);
        if (error) break;
      }
      SOCK_UNLOCK(so);
      if (error == ETIMEDOUT) error = EAGAIN;
    }
  }
drop:
  if (so->so_proto->pr_usrreqs->pru_close) so->so_proto->pr_usrreqs->pru_close(so);
  if (so->so_options & SO_ACCEPTCONN) {
    socket *sp;
    ACCEPT_LOCK();
    // The first entry is read afresh each time round, because the queue may change while
    // accept_mtx is released for soabort, which takes that lock itself.
    while ((sp = TAILQ_FIRST(&so->so_incomp))) {
      TAILQ_REMOVE(&so->so_incomp, sp, so_list);
      so->so_incqlen--;
      sp->so_qstate &= ~SQ_INCOMP;
      sp->so_head = nullptr;
      ACCEPT_UNLOCK();
      soabort(sp);
      ACCEPT_LOCK();
    }
    while ((sp = TAILQ_FIRST(&so->so_comp))) {
      TAILQ_REMOVE(&so->so_comp, sp, so_list);
      so->so_qlen--;
      // sofree refuses a socket marked SQ_COMP, so the mark has to go before soabort or the socket
      // would stay allocated.
      sp->so_qstate &= ~SQ_COMP;
      sp->so_head = nullptr;
      ACCEPT_UNLOCK();
      soabort(sp);
      ACCEPT_LOCK();
    }
    ACCEPT_UNLOCK();
  }
  ACCEPT_LOCK();
  SOCK_LOCK(so);
  // From here no descriptor refers to the socket, and sofree may release it. Both locks are held,
  // as sorele requires.
  so->so_state |= SS_NOFDREF;
  sorele(so);
  return error;
}

// For a socket that has neither a descriptor nor a reference, such as a connection left on a
// listener's queue. The caller must have unlinked it and must not hold accept_mtx.
void soabort(socket *so) {
  KASSERT(so->so_count == 0, ("soabort: so_count"));
  KASSERT(!(so->so_state & SS_PROTOREF), ("soabort: SS_PROTOREF"));
  KASSERT(so->so_state & SS_NOFDREF, ("soabort: !SS_NOFDREF"));
  if (so->so_proto->pr_usrreqs->pru_abort) so->so_proto->pr_usrreqs->pru_abort(so);
  ACCEPT_LOCK();
  SOCK_LOCK(so);
  sofree(so);
}

int soaccept(socket *so, sockaddr **nam) {
  SOCK_LOCK(so);
  KASSERT(so->so_state & SS_NOFDREF, ("soaccept: !NOFDREF"));
  // The connection now belongs to a descriptor. Until this flag is cleared sofree may release it,
  // and soclose asserts that it is clear.
  so->so_state &= ~SS_NOFDREF;
  SOCK_UNLOCK(so);
  return so->so_proto->pr_usrreqs->pru_accept(so, nam);
}

// A protocol that requires connections gives EISCONN if the socket is connected or connecting. A
// datagram socket is disconnected first and gets EISCONN only if that fails.
int soconnect(socket *so, sockaddr *nam, thread *td) {
  if (so->so_options & SO_ACCEPTCONN) return EOPNOTSUPP;
  // A connected datagram socket may connect again (or dissolve the
  // association by connecting to a null address).
  if ((so->so_state & (SS_ISCONNECTED | SS_ISCONNECTING)) &&
      ((so->so_proto->pr_flags & PR_CONNREQUIRED) || sodisconnect(so)))
    return EISCONN;
  // The connection error of an earlier attempt does not stick.
  so->so_error = 0;
  return so->so_proto->pr_usrreqs->pru_connect(so, nam, td);
}

int soconnect2(socket *so1, socket *so2) { return so1->so_proto->pr_usrreqs->pru_connect2(so1, so2); }

int sodisconnect(socket *so) {
  // The two errors tell a socket that has no connection from one whose disconnection is already
  // under way.
  if (!(so->so_state & SS_ISCONNECTED)) return ENOTCONN;
  if (so->so_state & SS_ISDISCONNECTING) return EALREADY;
  return so->so_proto->pr_usrreqs->pru_disconnect(so);
}

int soteardown(socket *so) {
  if (so->so_proto->pr_usrreqs->pru_teardown) return so->so_proto->pr_usrreqs->pru_teardown(so);
  return 0;
}

// ---- send -------------------------------------------------------------------------------------

#define SBLOCKWAIT(f) (((f) & MSG_DONTWAIT) ? 0 : SBL_WAIT)

// Sends one datagram in one step, without sblock and without waiting for room. The data comes from
// uio or, if that is null, from the chain top. Both top and control are used up in every case, by
// pru_send or at the out label.
int sosend_dgram(socket *so, sockaddr *addr, uio *uio, mbuf *top, mbuf *control, int flags, thread *td) {
  long space;
  int64_t resid;
  int clen = 0, error, dontroute;
  KASSERT(so->so_type == SOCK_DGRAM, ("sosend_dgram: !SOCK_DGRAM"));
  KASSERT(so->so_proto->pr_flags & PR_ATOMIC, ("sosend_dgram: !PR_ATOMIC"));
  resid = uio ? uio->uio_resid : top->m_pkthdr.len;
  if (resid < 0) {
    error = EINVAL;
    goto out;
  }
  // True only if the option is not already set on the socket, so that clearing it after the send
  // does not undo the program's own setting.
  dontroute = (flags & MSG_DONTROUTE) && !(so->so_options & SO_DONTROUTE);
  if (control) clen = control->m_len;
  SOCKBUF_LOCK(&so->so_snd);
  if (so->so_snd.sb_state & SBS_CANTSENDMORE) {
    SOCKBUF_UNLOCK(&so->so_snd);
    error = EPIPE;
    goto out;
  }
  // A pending error is reported once and then cleared, so the next send can go ahead.
  if (so->so_error) {
    error = so->so_error;
    so->so_error = 0;
    SOCKBUF_UNLOCK(&so->so_snd);
    goto out;
  }
  if (!(so->so_state & SS_ISCONNECTED)) {
    if ((so->so_proto->pr_flags & PR_CONNREQUIRED) && !(so->so_proto->pr_flags & PR_IMPLOPCL)) {
      if (!(so->so_state & SS_ISCONFIRMING) && !(resid == 0 && clen != 0)) {
        SOCKBUF_UNLOCK(&so->so_snd);
        error = ENOTCONN;
        goto out;
      }
    } else if (!addr) {
      // Without a connection the datagram needs an address; the error depends on whether the
      // protocol wanted a connection or merely a destination.
      error = (so->so_proto->pr_flags & PR_CONNREQUIRED) ? ENOTCONN : EDESTADDRREQ;
      SOCKBUF_UNLOCK(&so->so_snd);
      goto out;
    }
  }
  space = sbspace(&so->so_snd);
  if (flags & MSG_OOB) space += 1024;
  // May become negative, which the signed comparison below turns into EMSGSIZE. With 9000 bytes
  // free and 100 bytes of control, a payload of 8900 passes and one of 8901 does not.
  space -= clen;
  SOCKBUF_UNLOCK(&so->so_snd);
  if (resid > space) {
    error = EMSGSIZE;
    goto out;
  }
  if (!uio) {
    resid = 0;
    if (flags & MSG_EOR) top->m_flags |= M_EOR;
  } else {
    // max_hdr leaves room in front of the data so that the protocols can prepend their headers
    // without another mbuf.
    top = m_uiotombuf(uio, M_WAITOK, static_cast<int>(space), max_hdr, M_PKTHDR | ((flags & MSG_EOR) ? M_EOR : 0));
    if (!top) {
      error = EFAULT;
      goto out;
    }
    space -= resid - uio->uio_resid;
    resid = uio->uio_resid;
  }
  if (dontroute) {
    SOCK_LOCK(so);
    so->so_options |= SO_DONTROUTE;
    SOCK_UNLOCK(so);
  }
  // Out-of-band comes first, then end of file, which is passed on only when the data has been
  // taken completely, then the hint that more follows.
  error = so->so_proto->pr_usrreqs->pru_send(
      so,
      (flags & MSG_OOB) ? PRUS_OOB
      : ((flags & MSG_EOF) && (so->so_proto->pr_flags & PR_IMPLOPCL) && resid <= 0) ? PRUS_EOF
      : (resid > 0 && space > 0)                                                       ? PRUS_MORETOCOME
                                                                                       : 0,
      top, addr, control, td);
  if (dontroute) {
    SOCK_LOCK(so);
    so->so_options &= ~SO_DONTROUTE;
    SOCK_UNLOCK(so);
  }
  // pru_send has taken both chains, whether it succeeded or not. Clearing the pointers keeps the
  // code at out from freeing them a second time.
  control = nullptr;
  top = nullptr;
out:
  m_freem(top);
  m_freem(control);
  return error;
}

// Sends in as many pieces as the buffer's room dictates. sblock is held throughout, so the pieces
// of two writers do not mix. As in sosend_dgram, top and control are used up in every case.
int sosend_generic(socket *so, sockaddr *addr, uio *uio, mbuf *top, mbuf *control, int flags, thread *td) {
  long space;
  int64_t resid;
  int clen = 0, error, dontroute;
  // A ready-made chain is passed on whole, so it is treated as atomic even on a stream.
  int atomic = (so->so_proto->pr_flags & PR_ATOMIC) || top;
  resid = uio ? uio->uio_resid : top->m_pkthdr.len;
  // A negative residual would loop sending empty segments; MSG_EOR on a
  // stream socket has no meaning.
  if (resid < 0 || (so->so_type == SOCK_STREAM && (flags & MSG_EOR))) {
    error = EINVAL;
    goto out;
  }
  dontroute = (flags & MSG_DONTROUTE) && !(so->so_options & SO_DONTROUTE) && (so->so_proto->pr_flags & PR_ATOMIC);
  if (control) clen = control->m_len;
  error = sblock(&so->so_snd, SBLOCKWAIT(flags));
  if (error) goto out;
restart:
  // The outer loop checks the state and waits for room; the inner one hands over pieces for as
  // long as that room lasts.
  do {
    SOCKBUF_LOCK(&so->so_snd);
    if (so->so_snd.sb_state & SBS_CANTSENDMORE) {
      SOCKBUF_UNLOCK(&so->so_snd);
      error = EPIPE;
      goto release;
    }
    if (so->so_error) {
      error = so->so_error;
      so->so_error = 0;
      SOCKBUF_UNLOCK(&so->so_snd);
      goto release;
    }
    if (!(so->so_state & SS_ISCONNECTED)) {
      if ((so->so_proto->pr_flags & PR_CONNREQUIRED) && !(so->so_proto->pr_flags & PR_IMPLOPCL)) {
        if (!(so->so_state & SS_ISCONFIRMING) && !(resid == 0 && clen != 0)) {
          SOCKBUF_UNLOCK(&so->so_snd);
          error = ENOTCONN;
          goto release;
        }
      } else if (!addr) {
        SOCKBUF_UNLOCK(&so->so_snd);
        error = (so->so_proto->pr_flags & PR_CONNREQUIRED) ? ENOTCONN : EDESTADDRREQ;
        goto release;
      }
    }
    space = sbspace(&so->so_snd);
    if (flags & MSG_OOB) space += 1024;
    // Data that could not fit even into an empty buffer is refused at once, because waiting for
    // room would not end.
    if ((atomic && resid > so->so_snd.sb_hiwat) || clen > static_cast<int>(so->so_snd.sb_hiwat)) {
      SOCKBUF_UNLOCK(&so->so_snd);
      error = EMSGSIZE;
      goto release;
    }
    // A stream may send part as soon as the low-water mark is free. With 10000 bytes to send, 3000
    // free and a mark of 2048, it sends 3000 now and comes back for the other 7000. An atomic send
    // waits for the full amount.
    if (space < resid + clen && (atomic || space < so->so_snd.sb_lowat || space < clen)) {
      if ((so->so_state & SS_NBIO) || (flags & (MSG_NBIO | MSG_DONTWAIT))) {
        SOCKBUF_UNLOCK(&so->so_snd);
        error = EWOULDBLOCK;
        goto release;
      }
      error = sbwait_socket(&so->so_snd, so);
      if (error) goto release;
      // The wait has released the buffer lock and anything may have changed meanwhile, so
      // shutdown, errors and the connection are checked again.
      goto restart;
    }
    SOCKBUF_UNLOCK(&so->so_snd);
    space -= clen;
    do {
      if (!uio) {
        resid = 0;
        if (flags & MSG_EOR) top->m_flags |= M_EOR;
      } else {
        // An atomic send needs a packet header and room for protocol headers; pieces of a stream
        // are plain data without either.
        top = m_uiotombuf(uio, M_WAITOK, static_cast<int>(space), atomic ? max_hdr : 0,
                          (atomic ? M_PKTHDR : 0) | ((flags & MSG_EOR) ? M_EOR : 0));
        if (!top) {
          error = EFAULT;
          goto release;
        }
        // The room shrinks by what was really copied, the difference between the old and the new
        // residual.
        space -= resid - uio->uio_resid;
        resid = uio->uio_resid;
      }
      if (dontroute) {
        SOCK_LOCK(so);
        so->so_options |= SO_DONTROUTE;
        SOCK_UNLOCK(so);
      }
      // A dry run takes precedence over the other flags. The more-to-come hint is given only if
      // another piece follows in this inner loop without a wait.
      int prflags = (flags & MSG_DRYRUN)                                                       ? PRUS_DRYRUN
                    : (flags & MSG_OOB)                                                        ? PRUS_OOB
                    : ((flags & MSG_EOF) && (so->so_proto->pr_flags & PR_IMPLOPCL) && resid <= 0) ? PRUS_EOF
                    : (resid > 0 && space > 0)                                                 ? PRUS_MORETOCOME
                                                                                               : 0;
      error = so->so_proto->pr_usrreqs->pru_send(so, prflags, top, addr, control, td);
      if (dontroute) {
        SOCK_LOCK(so);
        so->so_options &= ~SO_DONTROUTE;
        SOCK_UNLOCK(so);
      }
      // Control goes with the first piece only, so later rounds must not count its length again.
      clen = 0;
      control = nullptr;
      top = nullptr;
      if (error) goto release;
    } while (resid && space > 0);
  } while (resid);
// Errors after sblock leave here to release it. A failure of sblock itself goes to out, since the
// lock is not held then.
release:
  sbunlock(&so->so_snd);
out:
  m_freem(top);
  m_freem(control);
  return error;
}

int sosend(socket *so, sockaddr *addr, uio *uio, mbuf *top, mbuf *control, int flags, thread *td) {
  return so->so_proto->pr_usrreqs->pru_sosend(so, addr, uio, top, control, flags, td);
}

// ---- receive ------------------------------------------------------------------------------------

// One receive pass over the socket's adapters, for a non-blocking receive
// that found nothing: EAGAIN for no frame or frames (left for the next
// call), or the pass's error.
static int so_progress(socket *so) {
  // The cast to an internet pcb holds only for an AF_INET socket that is still attached.
  if (so->so_proto->pr_domain->dom_family != AF_INET || !so->so_pcb) return EAGAIN;
  int error = hstk_progress_inf(&sotoinpcb(so)->inp_if);
  return (error == 0 || error == EAGAIN) ? EAGAIN : error;
}

// Makes a copy that the caller owns. With M_NOWAIT it may return null, and the receive paths then
// report success without an address.
static sockaddr *sodupsockaddr(const sockaddr *sa, int mflags) {
  auto *sa2 = static_cast<sockaddr *>(kern_malloc(sa->sa_len, M_SONAME, mflags));
  if (sa2) std::memcpy(sa2, sa, sa->sa_len);
  return sa2;
}

// Lets the protocol fill an mbuf with the out-of-band data and copies it out without touching the
// receive buffer. The mbuf is freed on either path.
static int soreceive_rcvoob(socket *so, uio *uio, int flags) {
  protosw *pr = so->so_proto;
  mbuf *m = m_get(M_WAIT, MT_DATA);
  int error = pr->pr_usrreqs->pru_rcvoob(so, m, flags & MSG_PEEK);
  if (error) goto bad;
  do {
    error = uiomove(mtod(m, void *), static_cast<int>(lmin(uio->uio_resid, m->m_len)), uio);
    m = m_free(m);
  } while (uio->uio_resid && error == 0 && m);
bad:
  m_freem(m);
  return error;
}

int soreceive_generic(socket *so, sockaddr **psa, uio *uio, mbuf **mp0, mbuf **controlp, int *flagsp) {
  mbuf *m, **mp;
  int flags, error, offset;
  int64_t len;
  protosw *pr = so->so_proto;
  mbuf *nextrecord;
  int moff, type = 0;
  // Kept to detect a pass that moved nothing. It is set to zero once an address or control message
  // is taken off, so that a datagram without data still counts as received.
  int64_t orig_resid = uio->uio_resid;

  mp = mp0;
  if (psa) *psa = nullptr;
  if (controlp) *controlp = nullptr;
  flags = flagsp ? (*flagsp & ~MSG_EOR) : 0;
  if (flags & MSG_OOB) return soreceive_rcvoob(so, uio, flags);
  if (mp) *mp = nullptr;
  if ((pr->pr_flags & PR_WANTRCVD) && (so->so_state & SS_ISCONFIRMING) && uio->uio_resid)
    pr->pr_usrreqs->pru_rcvd(so, 0);

  // Held until the end, so that another generic receiver or sorflush cannot take mbufs from the
  // front while the buffer lock is dropped for copying.
  error = sblock(&so->so_rcv, SBLOCKWAIT(flags));
  if (error) return error;

restart:
  SOCKBUF_LOCK(&so->so_rcv);
  m = so->so_rcv.sb_mb;
  // Wait for more when there is nothing, or less than the low-water mark
  // or than MSG_WAITALL asks for (and the buffer could hold it).
  if (!m || (!(flags & MSG_DONTWAIT) && so->so_rcv.sb_cc < uio->uio_resid &&
             (so->so_rcv.sb_cc < static_cast<u_int>(so->so_rcv.sb_lowat) ||
              ((flags & MSG_WAITALL) && uio->uio_resid <= so->so_rcv.sb_hiwat)) &&
             !m->m_nextpkt && !(pr->pr_flags & PR_ATOMIC))) {
    // Data already queued is delivered before the error. The error is reported when the buffer is
    // empty, and a peek leaves it for the next call.
    if (so->so_error && !so_error_after_end(so)) {
      if (m) goto dontblock;
      error = so->so_error;
      if (!(flags & MSG_PEEK)) so->so_error = 0;
      SOCKBUF_UNLOCK(&so->so_rcv);
      goto release;
    }
    if (so->so_rcv.sb_state & SBS_CANTRCVMORE) {
      if (!m) {
        // An empty buffer that will get no more data is the end of the stream: error is still 0
        // and no bytes are moved.
        SOCKBUF_UNLOCK(&so->so_rcv);
        goto release;
      }
      goto dontblock;
    }
    // Out-of-band data or a finished record is delivered at once, even if it is less than was
    // asked for.
    for (; m; m = m->m_next) {
      if (m->m_type == MT_OOBDATA || (m->m_flags & M_EOR)) {
        m = so->so_rcv.sb_mb;
        goto dontblock;
      }
    }
    if (!(so->so_state & (SS_ISCONNECTED | SS_ISCONNECTING)) && (so->so_proto->pr_flags & PR_CONNREQUIRED)) {
      SOCKBUF_UNLOCK(&so->so_rcv);
      error = ENOTCONN;
      goto release;
    }
    if (uio->uio_resid == 0) {
      SOCKBUF_UNLOCK(&so->so_rcv);
      goto release;
    }
    if ((so->so_state & SS_NBIO) || (flags & (MSG_DONTWAIT | MSG_NBIO))) {
      SOCKBUF_UNLOCK(&so->so_rcv);
      // The pass over the adapters runs without the buffer lock, since the input it processes may
      // need to append here.
      error = so_progress(so);
      goto release;
    }
    error = sbwait_socket(&so->so_rcv, so);
    // The wait returns unlocked, so release, which frees only the sblock lock, is the right exit.
    if (error) goto release;
    goto restart;
  }
dontblock:
  // Only the first mbuf of a record holds this link, and it may be freed below, so the value is
  // carried along.
  nextrecord = m->m_nextpkt;
  if (pr->pr_flags & PR_ADDR) {
    KASSERT(m->m_type == MT_SONAME, ("m->m_type == %d", m->m_type));
    orig_resid = 0;
    if (psa) *psa = sodupsockaddr(mtod(m, sockaddr *), M_NOWAIT);
    if (flags & MSG_PEEK) {
      m = m->m_next;
    } else {
      // Uncharged first, since m_free gives up the mbuf and returns the next one of the record.
      // sockbuf_pushsync then puts the record link on the new head.
      sbfree(&so->so_rcv, m);
      so->so_rcv.sb_mb = m_free(m);
      m = so->so_rcv.sb_mb;
      sockbuf_pushsync(&so->so_rcv, nextrecord);
    }
  }
  if (m && m->m_type == MT_CONTROL) {
    mbuf *cm = nullptr, *cmn;
    mbuf **cme = &cm;
    do {
      // A peek copies the control messages and leaves the originals queued; a real receive unlinks
      // them onto the local list cm.
      if (flags & MSG_PEEK) {
        if (controlp) {
          *controlp = m_copym(m, 0, m->m_len, M_DONTWAIT);
          if (*controlp) controlp = &(*controlp)->m_next;
        }
        m = m->m_next;
      } else {
        sbfree(&so->so_rcv, m);
        so->so_rcv.sb_mb = m->m_next;
        m->m_next = nullptr;
        *cme = m;
        cme = &(*cme)->m_next;
        m = so->so_rcv.sb_mb;
      }
    } while (m && m->m_type == MT_CONTROL);
    if (!(flags & MSG_PEEK)) sockbuf_pushsync(&so->so_rcv, nextrecord);
    // The collected messages are passed on one by one to the caller's list, or freed if the caller
    // did not ask for them.
    while (cm) {
      cmn = cm->m_next;
      cm->m_next = nullptr;
      if (controlp) {
        *controlp = cm;
        while (*controlp) controlp = &(*controlp)->m_next;
      } else {
        m_freem(cm);
      }
      cm = cmn;
    }
    // If the record ended with its control messages, the queue already starts at the next record;
    // otherwise the link is read from the new head.
    if (m)
      nextrecord = so->so_rcv.sb_mb->m_nextpkt;
    else
      nextrecord = so->so_rcv.sb_mb;
    orig_resid = 0;
  }
  if (m) {
    // The type of the first mbuf decides the call: normal and out-of-band data are not returned
    // together.
    type = m->m_type;
    if (type == MT_OOBDATA) flags |= MSG_OOB;
  }

  moff = 0;
  offset = 0;
  while (m && uio->uio_resid > 0 && error == 0) {
    if (m->m_type == MT_OOBDATA) {
      if (type != MT_OOBDATA) break;
    } else if (type == MT_OOBDATA) {
      break;
    }
    so->so_rcv.sb_state &= ~SBS_RCVATMARK;
    len = uio->uio_resid;
    // A read stops at the out-of-band mark. With the mark 100 bytes ahead and 300 asked for, at
    // most 100 are taken. In a peek, offset counts what was already passed.
    if (so->so_oobmark && len > static_cast<int64_t>(so->so_oobmark) - offset) len = so->so_oobmark - offset;
    if (len > m->m_len - moff) len = m->m_len - moff;
    if (!mp) {
      // The copy to the program may fault and take time, so the buffer lock is released for it.
      // The protocol may append meanwhile, but sblock keeps other generic receivers from this
      // mbuf.
      SOCKBUF_UNLOCK(&so->so_rcv);
      error = uiomove(mtod(m, char *) + moff, static_cast<int>(len), uio);
      SOCKBUF_LOCK(&so->so_rcv);
      if (error) {
        // An atomic record that was copied in part is dropped whole, so that the next receive
        // starts at a record boundary.
        if (m && (pr->pr_flags & PR_ATOMIC) && !(flags & MSG_PEEK)) sbdroprecord_locked(&so->so_rcv);
        SOCKBUF_UNLOCK(&so->so_rcv);
        goto release;
      }
    } else {
      // The mbufs themselves will be handed over, so only the count is adjusted here.
      uio->uio_resid -= len;
    }
    if (len == m->m_len - moff) {
      if (m->m_flags & M_EOR) flags |= MSG_EOR;
      if (flags & MSG_PEEK) {
        m = m->m_next;
        moff = 0;
      } else {
        nextrecord = m->m_nextpkt;
        sbfree(&so->so_rcv, m);
        // The mbuf moves to the caller's chain. mp then points at its link field, which is cut
        // after the buffer has taken the successor.
        if (mp) {
          *mp = m;
          mp = &m->m_next;
          so->so_rcv.sb_mb = m = m->m_next;
          *mp = nullptr;
        } else {
          so->so_rcv.sb_mb = m_free(m);
          m = so->so_rcv.sb_mb;
        }
        sockbuf_pushsync(&so->so_rcv, nextrecord);
      }
    } else {
      if (flags & MSG_PEEK) {
        moff += static_cast<int>(len);
      } else {
        if (mp) {
          *mp = m_copym(m, 0, static_cast<int>(len), M_DONTWAIT);
          if (!*mp) {
            // No copy was made and nothing leaves the buffer, so the count taken off above is
            // restored.
            uio->uio_resid += len;
            break;
          }
        }
        m->m_data += len;
        m->m_len -= static_cast<int>(len);
        // Only the bytes are uncharged; the mbuf stays queued and its storage with it. With a peek
        // nothing is trimmed and moff remembers the position.
        so->so_rcv.sb_cc -= static_cast<u_int>(len);
      }
    }
    if (so->so_oobmark) {
      if (!(flags & MSG_PEEK)) {
        // The mark is counted from the front of the buffer, so it comes closer as bytes leave. At
        // zero the read ends there and SBS_RCVATMARK tells a poller.
        so->so_oobmark -= static_cast<u_long>(len);
        if (so->so_oobmark == 0) {
          so->so_rcv.sb_state |= SBS_RCVATMARK;
          break;
        }
      } else {
        offset += static_cast<int>(len);
        if (static_cast<u_long>(offset) == so->so_oobmark) break;
      }
    }
    if (flags & MSG_EOR) break;
    // MSG_WAITALL on a stream: stay until the request is complete or an
    // error or the end of the stream ends it.
    while ((flags & MSG_WAITALL) && !m && uio->uio_resid > 0 && !(pr->pr_flags & PR_ATOMIC) && !nextrecord) {
      if (so->so_error || (so->so_rcv.sb_state & SBS_CANTRCVMORE)) break;
      if (pr->pr_flags & PR_WANTRCVD) {
        SOCKBUF_UNLOCK(&so->so_rcv);
        // Tells the protocol about the space freed so far before sleeping. Otherwise the peer
        // might have no window left to send what is being waited for.
        pr->pr_usrreqs->pru_rcvd(so, flags);
        SOCKBUF_LOCK(&so->so_rcv);
      }
      error = sbwait_socket(&so->so_rcv, so);
      if (error) goto release;
      SOCKBUF_LOCK(&so->so_rcv);
      // The buffer was empty before the wait, so whatever has arrived starts at the head.
      m = so->so_rcv.sb_mb;
      if (m) nextrecord = m->m_nextpkt;
    }
  }

  // The rest of a datagram that did not fit is discarded and reported as MSG_TRUNC; a peek reports
  // it but leaves the record queued.
  if (m && (pr->pr_flags & PR_ATOMIC)) {
    flags |= MSG_TRUNC;
    if (!(flags & MSG_PEEK)) sbdroprecord_locked(&so->so_rcv);
  }
  if (!(flags & MSG_PEEK)) {
    if (!m) {
      // The record was used up, so the queue moves on to the next one and the tail pointers are
      // put in order.
      so->so_rcv.sb_mb = nextrecord;
      if (!so->so_rcv.sb_mb) {
        so->so_rcv.sb_mbtail = nullptr;
        so->so_rcv.sb_lastrecord = nullptr;
      } else if (!nextrecord->m_nextpkt) {
        so->so_rcv.sb_lastrecord = nextrecord;
      }
    }
    if (!(flags & MSG_SOCALLBCK) && (pr->pr_flags & PR_WANTRCVD)) {
      // The buffer lock is released around the call because the protocol takes its own locks.
      SOCKBUF_UNLOCK(&so->so_rcv);
      pr->pr_usrreqs->pru_rcvd(so, flags);
      SOCKBUF_LOCK(&so->so_rcv);
    }
  }
  // Nothing was moved although something was asked for, for instance when only an empty mbuf was
  // queued. Returning now would look like the end of the stream, so it starts over and waits.
  if (orig_resid == uio->uio_resid && orig_resid && !(flags & MSG_EOR) &&
      !(so->so_rcv.sb_state & SBS_CANTRCVMORE)) {
    SOCKBUF_UNLOCK(&so->so_rcv);
    goto restart;
  }
  SOCKBUF_UNLOCK(&so->so_rcv);
  if (flagsp) *flagsp |= flags;
release:
  // Reached with the buffer lock already released on every path; only the sblock lock is left.
  sbunlock(&so->so_rcv);
  return error;
}

// Datagrams: one record per call, no serialisation lock; the address and
// the control messages come off the record first.
int soreceive_dgram(socket *so, sockaddr **psa, uio *uio, mbuf **mp0, mbuf **controlp, int *flagsp) {
  mbuf *m, *m2;
  int flags, error;
  int64_t len;
  protosw *pr = so->so_proto;
  mbuf *nextrecord;

  if (psa) *psa = nullptr;
  if (controlp) *controlp = nullptr;
  flags = flagsp ? (*flagsp & ~MSG_EOR) : 0;
  // Peeking, out-of-band data and handing over mbufs are left to the generic path, so the code
  // below can take the whole record off at once.
  if (mp0 || (flags & MSG_PEEK) || (flags & MSG_OOB)) return soreceive_generic(so, psa, uio, mp0, controlp, flagsp);
  KASSERT(!(pr->pr_flags & PR_WANTRCVD), ("soreceive_dgram: wantrcvd"));
  KASSERT(pr->pr_flags & PR_ATOMIC, ("soreceive_dgram: !atomic"));

  SOCKBUF_LOCK(&so->so_rcv);
  // Tests again after each wait, because another receiver may have taken the datagram that caused
  // the wake-up.
  while (!(m = so->so_rcv.sb_mb)) {
    if (so->so_error) {
      error = so->so_error;
      so->so_error = 0;
      SOCKBUF_UNLOCK(&so->so_rcv);
      return error;
    }
    if ((so->so_rcv.sb_state & SBS_CANTRCVMORE) || uio->uio_resid == 0) {
      SOCKBUF_UNLOCK(&so->so_rcv);
      return 0;
    }
    if ((so->so_state & SS_NBIO) || (flags & (MSG_DONTWAIT | MSG_NBIO))) {
      SOCKBUF_UNLOCK(&so->so_rcv);
      return so_progress(so);
    }
    error = sbwait_socket(&so->so_rcv, so);
    if (error) return error;
    SOCKBUF_LOCK(&so->so_rcv);
  }
  nextrecord = m->m_nextpkt;
  // The whole record is detached: with sb_mb null, sockbuf_pushsync makes the next record the
  // head.
  so->so_rcv.sb_mb = nullptr;
  sockbuf_pushsync(&so->so_rcv, nextrecord);
  // The accounts are settled while the lock is held and before any mbuf is freed. After the unlock
  // the record is private, so the copying needs no lock.
  for (m2 = m; m2; m2 = m2->m_next) sbfree(&so->so_rcv, m2);
  SOCKBUF_UNLOCK(&so->so_rcv);

  if (pr->pr_flags & PR_ADDR) {
    KASSERT(m->m_type == MT_SONAME, ("m->m_type == %d", m->m_type));
    if (psa) *psa = sodupsockaddr(mtod(m, sockaddr *), M_NOWAIT);
    m = m_free(m);
  }
  if (!m) return 0;
  if (m->m_type == MT_CONTROL) {
    mbuf *cm = nullptr, **cme = &cm;
    do {
      // The link is saved and cut for each control mbuf, so that the list given to the caller ends
      // before the data.
      m2 = m->m_next;
      m->m_next = nullptr;
      *cme = m;
      cme = &(*cme)->m_next;
      m = m2;
    } while (m && m->m_type == MT_CONTROL);
    if (controlp)
      *controlp = cm;
    else
      m_freem(cm);
  }
  while (m && uio->uio_resid > 0) {
    len = uio->uio_resid;
    if (len > m->m_len) len = m->m_len;
    error = uiomove(mtod(m, char *), static_cast<int>(len), uio);
    if (error) {
      // The record has already left the buffer, so a failed copy loses the datagram.
      m_freem(m);
      return error;
    }
    if (len == m->m_len) {
      m = m_free(m);
    } else {
      m->m_data += len;
      // A 100-byte datagram read into 60 bytes leaves 40 here. The loop ends with no room left,
      // MSG_TRUNC is set and the 40 bytes are freed.
      m->m_len -= static_cast<int>(len);
    }
  }
  // Bytes that did not fit are dropped with the datagram; zero-length
  // mbufs left over do not count as truncation.
  while (m && m->m_len == 0) m = m_free(m);
  if (m) flags |= MSG_TRUNC;
  m_freem(m);
  if (flagsp) *flagsp |= flags;
  return 0;
}

// No protocol of the stack uses the stream variant: it is the generic one.
int soreceive_stream(socket *so, sockaddr **psa, uio *uio, mbuf **mp0, mbuf **controlp, int *flagsp) {
  return soreceive_generic(so, psa, uio, mp0, controlp, flagsp);
}

int soreceive(socket *so, sockaddr **psa, uio *uio, mbuf **mp0, mbuf **controlp, int *flagsp) {
  return so->so_proto->pr_usrreqs->pru_soreceive(so, psa, uio, mp0, controlp, flagsp);
}

// ---- shutdown -------------------------------------------------------------------------------------

int soshutdown(socket *so, int how) {
  protosw *pr = so->so_proto;
  // Anything other than the three known values is refused before the protocol or the buffer is
  // touched.
  if (!(how == SHUT_RD || how == SHUT_WR || how == SHUT_RDWR)) return EINVAL;
  if (pr->pr_usrreqs->pru_flush) pr->pr_usrreqs->pru_flush(so, how);
  if (how != SHUT_WR) sorflush(so);
  if (how != SHUT_RD) return pr->pr_usrreqs->pru_shutdown(so);
  return 0;
}

// Discards what the receive buffer holds and its reservation: a receiver
// blocked in it is woken first and leaves before the buffer is emptied.
void sorflush(socket *so) {
  sockbuf *sb = &so->so_rcv;
  // Has to come before the sblock below: it wakes a reader that sleeps while holding that lock,
  // which would otherwise keep this thread waiting.
  socantrcvmore(so);
  (void)sblock(sb, SBL_WAIT | SBL_NOINTR);
  SOCKBUF_LOCK(sb);
  // The contents move to a private copy, so that freeing them needs no lock. The copy takes
  // sb_hiwat along, and with it the charge to the user that sbrelease_internal gives back.
  sockbuf asb{};
  asb.sb_mb = sb->sb_mb;
  asb.sb_mbtail = sb->sb_mbtail;
  asb.sb_lastrecord = sb->sb_lastrecord;
  asb.sb_cc = sb->sb_cc;
  asb.sb_hiwat = sb->sb_hiwat;
  asb.sb_mbcnt = sb->sb_mbcnt;
  asb.sb_mcnt = sb->sb_mcnt;
  asb.sb_ccnt = sb->sb_ccnt;
  asb.sb_mbmax = sb->sb_mbmax;
  asb.sb_ctl = sb->sb_ctl;
  sb->sb_mb = sb->sb_mbtail = sb->sb_lastrecord = sb->sb_sndptr = nullptr;
  sb->sb_sndptroff = 0;
  // With sb_hiwat zero here, sodealloc does not give the same reservation back again. sb_state is
  // not touched, so the buffer stays closed for receiving.
  sb->sb_cc = sb->sb_hiwat = sb->sb_mbcnt = sb->sb_mcnt = sb->sb_ccnt = sb->sb_mbmax = sb->sb_ctl = 0;
  sb->sb_lowat = 0;
  sb->sb_timeo = 0;
  sb->sb_flags = 0;
  sb->sb_upcall = nullptr;
  sb->sb_upcallarg = nullptr;
  SOCKBUF_UNLOCK(sb);
  sbunlock(sb);
  sbrelease_internal(&asb, so);
}

// ---- options -----------------------------------------------------------------------------------------

int sooptcopyin(sockopt *sopt, void *buf, size_t len, size_t minlen) {
  size_t valsize = sopt->sopt_valsize;
  if (valsize < minlen) return EINVAL;
  // A longer value is cut to len and a shorter one than minlen is refused. For a 4-byte option, 8
  // bytes given are read as 4, and 2 bytes give EINVAL.
  if (valsize > len) sopt->sopt_valsize = valsize = len;
  if (!sopt->sopt_val) return valsize ? EFAULT : 0;
  return copyin(sopt->sopt_val, buf, valsize);
}

int sooptcopyout(sockopt *sopt, const void *buf, size_t len) {
  // A buffer that is too small gets the first bytes without an error, and sopt_valsize reports
  // what was copied. With a null pointer only the size is reported.
  size_t valsize = sopt->sopt_valsize < len ? sopt->sopt_valsize : len;
  sopt->sopt_valsize = valsize;
  int error = 0;
  if (sopt->sopt_val) error = copyout(buf, sopt->sopt_val, valsize);
  return error;
}

int soopt_getm(sockopt *sopt, mbuf **mp) {
  int sopt_size = static_cast<int>(sopt->sopt_valsize);
  // The value has to fit into one mbuf or cluster, so a size beyond MCLBYTES is refused instead of
  // building a chain.
  if (sopt_size < 0 || sopt_size > MCLBYTES) return EMSGSIZE;
  mbuf *m = sopt_size > MLEN ? m_getcl(M_WAIT, MT_DATA, 0) : m_get(M_WAIT, MT_DATA);
  if (!m) return ENOBUFS;
  m->m_len = sopt_size;
  *mp = m;
  return 0;
}

// Fills the chain from the option value, moving sopt_val and sopt_valsize along. The lengths in
// the mbufs say how much to take, and a value shorter than that gives EINVAL.
int soopt_mcopyin(sockopt *sopt, mbuf *m) {
  if (!sopt->sopt_val) return 0;
  for (; m; m = m->m_next) {
    if (static_cast<size_t>(m->m_len) > sopt->sopt_valsize) return EINVAL;
    std::memcpy(mtod(m, char *), sopt->sopt_val, static_cast<size_t>(m->m_len));
    sopt->sopt_valsize -= static_cast<size_t>(m->m_len);
    sopt->sopt_val = static_cast<char *>(sopt->sopt_val) + m->m_len;
  }
  return 0;
}

int soopt_mcopyout(sockopt *sopt, mbuf *m) {
  size_t valsize = 0;
  if (!sopt->sopt_val) return 0;
  // Copies whole mbufs for as long as the next one fits. Because sopt_valsize counts down
  // meanwhile, the total is kept apart and stored at the end.
  for (; m && sopt->sopt_valsize >= static_cast<size_t>(m->m_len); m = m->m_next) {
    std::memcpy(sopt->sopt_val, mtod(m, char *), static_cast<size_t>(m->m_len));
    sopt->sopt_valsize -= static_cast<size_t>(m->m_len);
    sopt->sopt_val = static_cast<char *>(sopt->sopt_val) + m->m_len;
    valsize += static_cast<size_t>(m->m_len);
  }
  if (m) return EINVAL;  // the caller's buffer is too small
  sopt->sopt_valsize = valsize;
  return 0;
}

int sosetopt(socket *so, sockopt *sopt) {
  int error = 0, optval;
  linger l;
  struct timeval tv;
  u_long val;

  // Options of other levels belong to the protocol, which handles them completely.
  if (sopt->sopt_level != SOL_SOCKET) {
    if (so->so_proto && so->so_proto->pr_ctloutput) return so->so_proto->pr_ctloutput(so, sopt);
    return ENOPROTOOPT;
  }
  switch (sopt->sopt_name) {
    case SO_ACCEPTFILTER:
      // No accept filters are registered in this stack.
      error = (so->so_options & SO_ACCEPTCONN) ? ENOENT : EINVAL;
      goto bad;
    case SO_LINGER:
      error = sooptcopyin(sopt, &l, sizeof l, sizeof l);
      if (error) goto bad;
      SOCK_LOCK(so);
      so->so_linger = static_cast<short>(l.l_linger);
      if (l.l_onoff)
        so->so_options |= SO_LINGER;
      else
        so->so_options &= ~SO_LINGER;
      SOCK_UNLOCK(so);
      break;
    case SO_DEBUG:
    case SO_KEEPALIVE:
    case SO_DONTROUTE:
    case SO_USELOOPBACK:
    case SO_BROADCAST:
    case SO_REUSEADDR:
    case SO_REUSEPORT:
    case SO_OOBINLINE:
    case SO_TIMESTAMP:
    case SO_TIMESTAMPNS:
    case SO_BINTIME:
      error = sooptcopyin(sopt, &optval, sizeof optval, sizeof optval);
      if (error) goto bad;
      SOCK_LOCK(so);
      if (optval) {
        // These option names are themselves the bits of so_options, so the name is or-ed in
        // directly.
        so->so_options |= static_cast<short>(sopt->sopt_name);
        // The two receive-timestamp forms exclude each other.
        if (sopt->sopt_name == SO_TIMESTAMP) so->so_options &= ~SO_TIMESTAMPNS;
        if (sopt->sopt_name == SO_TIMESTAMPNS) so->so_options &= ~SO_TIMESTAMP;
      } else {
        so->so_options &= static_cast<short>(~sopt->sopt_name);
      }
      SOCK_UNLOCK(so);
      break;
    case SO_SETFIB:
      error = sooptcopyin(sopt, &optval, sizeof optval, sizeof optval);
      if (error) goto bad;
      if (optval != 0) {
        error = EINVAL;
        goto bad;
      }
      so->so_fibnum = 0;
      break;
    case SO_SNDBUF:
    case SO_RCVBUF:
    case SO_SNDLOWAT:
    case SO_RCVLOWAT:
      error = sooptcopyin(sopt, &optval, sizeof optval, sizeof optval);
      if (error) goto bad;
      if (optval < 1) {
        error = EINVAL;
        goto bad;
      }
      switch (sopt->sopt_name) {
        case SO_SNDBUF:
        case SO_RCVBUF: {
          sockbuf *sb = sopt->sopt_name == SO_SNDBUF ? &so->so_snd : &so->so_rcv;
          SOCKBUF_LOCK(sb);
          // A size that cannot be reserved is refused with ENOBUFS, not cut to the largest one
          // possible.
          if (!sbreserve_locked(sb, static_cast<u_long>(optval), so, curthread)) {
            SOCKBUF_UNLOCK(sb);
            error = ENOBUFS;
            goto bad;
          }
          // A size chosen by the program ends automatic sizing, which might otherwise replace it.
          sb->sb_flags &= ~SB_AUTOSIZE;
          SOCKBUF_UNLOCK(sb);
          break;
        }
        case SO_SNDLOWAT:
          SOCKBUF_LOCK(&so->so_snd);
          // Free room cannot exceed sb_hiwat, so a higher mark would keep the socket from becoming
          // writable.
          so->so_snd.sb_lowat = optval > static_cast<int>(so->so_snd.sb_hiwat) ? static_cast<int>(so->so_snd.sb_hiwat) : optval;
          SOCKBUF_UNLOCK(&so->so_snd);
          break;
        case SO_RCVLOWAT:
          SOCKBUF_LOCK(&so->so_rcv);
          so->so_rcv.sb_lowat = optval > static_cast<int>(so->so_rcv.sb_hiwat) ? static_cast<int>(so->so_rcv.sb_hiwat) : optval;
          SOCKBUF_UNLOCK(&so->so_rcv);
          break;
      }
      break;
    case SO_SNDTIMEO:
    case SO_RCVTIMEO:
      error = sooptcopyin(sopt, &tv, sizeof tv, sizeof tv);
      if (error) goto bad;
      // Microseconds must make up less than a full second; negative parts are refused too.
      if (tv.tv_sec < 0 || tv.tv_usec < 0 || tv.tv_usec >= 1000000) {
        error = EDOM;
        goto bad;
      }
      val = static_cast<u_long>(tvtohz(&tv));
      if (val == INT_MAX) {
        error = EDOM;
        goto bad;
      }
      // Zero ticks would mean no limit, so a very short time-out is rounded up to one tick.
      if (val == 0 && tv.tv_usec != 0) val = 1;
      // A zero time-out is "no limit".
      if (tv.tv_sec == 0 && tv.tv_usec == 0) val = 0;
      if (sopt->sopt_name == SO_SNDTIMEO)
        so->so_snd.sb_timeo = static_cast<int>(val);
      else
        so->so_rcv.sb_timeo = static_cast<int>(val);
      break;
    case SO_LABEL:
      error = EOPNOTSUPP;
      goto bad;
    default:
      error = ENOPROTOOPT;
      goto bad;
  }
  // The protocol is shown the option after it has taken effect here. Its answer is ignored, since
  // it need not know the socket-level options.
  if (so->so_proto && so->so_proto->pr_ctloutput) (void)so->so_proto->pr_ctloutput(so, sopt);
bad:
  return error;
}

int sogetopt(socket *so, sockopt *sopt) {
  int error = 0, optval;
  linger l;
  struct timeval tv;

  if (sopt->sopt_level != SOL_SOCKET) {
    if (so->so_proto && so->so_proto->pr_ctloutput) return so->so_proto->pr_ctloutput(so, sopt);
    return ENOPROTOOPT;
  }
  switch (sopt->sopt_name) {
    case SO_ACCEPTFILTER:
      return (so->so_options & SO_ACCEPTCONN) ? ENOENT : EINVAL;
    case SO_LINGER:
      SOCK_LOCK(so);
      // The value is the option's bit, so it is nonzero when set but not necessarily 1. The same
      // holds for the flag options below.
      l.l_onoff = so->so_options & SO_LINGER;
      l.l_linger = so->so_linger;
      SOCK_UNLOCK(so);
      return sooptcopyout(sopt, &l, sizeof l);
    case SO_USELOOPBACK:
    case SO_DONTROUTE:
    case SO_DEBUG:
    case SO_KEEPALIVE:
    case SO_REUSEADDR:
    case SO_REUSEPORT:
    case SO_BROADCAST:
    case SO_OOBINLINE:
    case SO_ACCEPTCONN:
    case SO_TIMESTAMP:
    case SO_TIMESTAMPNS:
    case SO_BINTIME:
      optval = so->so_options & sopt->sopt_name;
      break;
    case SO_TYPE:
      optval = so->so_type;
      break;
    case SO_ERROR:
      SOCK_LOCK(so);
      optval = so->so_error;
      // Reading the error clears it, so a second query returns 0 unless something else has failed.
      so->so_error = 0;
      SOCK_UNLOCK(so);
      break;
    case SO_SNDBUF:
      optval = static_cast<int>(so->so_snd.sb_hiwat);
      break;
    case SO_RCVBUF:
      optval = static_cast<int>(so->so_rcv.sb_hiwat);
      break;
    case SO_SNDLOWAT:
      optval = so->so_snd.sb_lowat;
      break;
    case SO_RCVLOWAT:
      optval = so->so_rcv.sb_lowat;
      break;
    case SO_SNDTIMEO:
    case SO_RCVTIMEO: {
      int timeo = sopt->sopt_name == SO_SNDTIMEO ? so->so_snd.sb_timeo : so->so_rcv.sb_timeo;
      // Turns ticks back into a time. With hz 1000 and tick 1000, 1500 ticks become 1 second and
      // 500000 microseconds.
      tv.tv_sec = timeo / hz;
      tv.tv_usec = (timeo % hz) * tick;
      return sooptcopyout(sopt, &tv, sizeof tv);
    }
    case SO_LISTENQLIMIT:
      optval = so->so_qlimit;
      break;
    case SO_LISTENQLEN:
      optval = so->so_qlen;
      break;
    case SO_LISTENINCQLEN:
      optval = so->so_incqlen;
      break;
    case SO_SETFIB:
      optval = so->so_fibnum;
      break;
    case SO_LABEL:
    case SO_PEERLABEL:
      return EOPNOTSUPP;
    default:
      return ENOPROTOOPT;
  }
  error = sooptcopyout(sopt, &optval, sizeof optval);
  return error;
}

// ---- poll -------------------------------------------------------------------------------------------

bool soreadabledata(const socket *so) {
  // Bytes up to the low-water mark, a connection ready to accept, or a pending error make a read
  // return at once. The end of the stream is left to the callers.
  return so->so_rcv.sb_cc >= static_cast<u_int>(so->so_rcv.sb_lowat) || !TAILQ_EMPTY(&so->so_comp) ||
         so->so_error;
}

// The end of the stream counts as readable, because a read then returns immediately with nothing.
bool soreadable(const socket *so) { return soreadabledata(so) || (so->so_rcv.sb_state & SBS_CANTRCVMORE); }

// Room alone is not enough for a protocol that requires connections. A closed send side or a
// pending error also counts, since a send would then return at once with an error.
bool sowriteable(const socket *so) {
  return (sbspace(&so->so_snd) >= so->so_snd.sb_lowat &&
          ((so->so_state & SS_ISCONNECTED) || !(so->so_proto->pr_flags & PR_CONNREQUIRED))) ||
         (so->so_snd.sb_state & SBS_CANTSENDMORE) || so->so_error;
}

int sopoll_generic(socket *so, int events, ucred *, thread *) {
  int revents = 0;
  // A wait on input alone (the common case, and every idle socket of a
  // large set) needs only the receive buffer, which is also the socket's
  // lock; the send buffer matters to it only for POLLHUP once the receive
  // side is shut, which the full path below answers.
  if (!(events & (POLLOUT | POLLWRNORM))) {
    // With the receive side still open the answer needs only this one lock.
    SOCKBUF_LOCK(&so->so_rcv);
    if (!(so->so_rcv.sb_state & SBS_CANTRCVMORE)) {
      if ((events & (POLLIN | POLLRDNORM)) && soreadabledata(so)) revents |= events & (POLLIN | POLLRDNORM);
      if ((events & (POLLPRI | POLLRDBAND)) && (so->so_oobmark || (so->so_rcv.sb_state & SBS_RCVATMARK)))
        revents |= events & (POLLPRI | POLLRDBAND);
      SOCKBUF_UNLOCK(&so->so_rcv);
      return revents;
    }
    SOCKBUF_UNLOCK(&so->so_rcv);
  }
  // The order is send before receive, as in soreserve.
  SOCKBUF_LOCK(&so->so_snd);
  SOCKBUF_LOCK(&so->so_rcv);
  if (events & (POLLIN | POLLRDNORM))
    if (soreadabledata(so)) revents |= events & (POLLIN | POLLRDNORM);
  if (events & (POLLOUT | POLLWRNORM))
    if (sowriteable(so)) revents |= events & (POLLOUT | POLLWRNORM);
  if (events & (POLLPRI | POLLRDBAND))
    if (so->so_oobmark || (so->so_rcv.sb_state & SBS_RCVATMARK)) revents |= events & (POLLPRI | POLLRDBAND);
  if (so->so_rcv.sb_state & SBS_CANTRCVMORE) {
    revents |= events & (POLLIN | POLLRDNORM);
    // POLLHUP is reported without being asked for, once both directions are closed.
    if (so->so_snd.sb_state & SBS_CANTSENDMORE) revents |= POLLHUP;
  }
  SOCKBUF_UNLOCK(&so->so_rcv);
  SOCKBUF_UNLOCK(&so->so_snd);
  return revents;
}

int sopoll(socket *so, int events, ucred *active_cred, thread *td) {
  return so->so_proto->pr_usrreqs->pru_sopoll(so, events, active_cred, td);
}

// ---- state changes reported by the protocols ------------------------------------------------------

void soisconnecting(socket *so) {
  SOCK_LOCK(so);
  so->so_state &= ~(SS_ISCONNECTED | SS_ISDISCONNECTING);
  so->so_state |= SS_ISCONNECTING;
  SOCK_UNLOCK(so);
}

void soisconnected(socket *so) {
  // accept_mtx is taken although many sockets have no listener, because so_head may be read only
  // under it and it must come before the socket lock.
  ACCEPT_LOCK();
  SOCK_LOCK(so);
  so->so_state &= ~(SS_ISCONNECTING | SS_ISDISCONNECTING | SS_ISCONFIRMING);
  so->so_state |= SS_ISCONNECTED;
  socket *head = so->so_head;
  if (head && (so->so_qstate & SQ_INCOMP)) {
    // Accept filters are not supported: the connection goes to the
    // completed queue at once.
    SOCK_UNLOCK(so);
    // The move between the queues happens under accept_mtx, so an accepting thread does not see
    // the socket on neither queue or on both.
    TAILQ_REMOVE(&head->so_incomp, so, so_list);
    head->so_incqlen--;
    so->so_qstate &= ~SQ_INCOMP;
    TAILQ_INSERT_TAIL(&head->so_comp, so, so_list);
    head->so_qlen++;
    so->so_qstate |= SQ_COMP;
    ACCEPT_UNLOCK();
    // Woken after accept_mtx is released. The listener becomes readable for pollers, and one
    // thread waiting on so_timeo is woken for the one new connection.
    sorwakeup(head);
    wakeup_one(&head->so_timeo);
    return;
  }
  SOCK_UNLOCK(so);
  ACCEPT_UNLOCK();
  // A socket without a listener has its own waiters: those on so_timeo, and readers and writers
  // that can now go on.
  wakeup(&so->so_timeo);
  sorwakeup(so);
  sowwakeup(so);
}

// Closes both directions. The wake-up calls release the buffer lock they are entered with, so the
// two buffers are locked one after the other and no unlock is seen here.
void soisdisconnecting(socket *so) {
  SOCKBUF_LOCK(&so->so_rcv);
  so->so_state &= ~SS_ISCONNECTING;
  so->so_state |= SS_ISDISCONNECTING;
  so->so_rcv.sb_state |= SBS_CANTRCVMORE;
  sorwakeup_locked(so);
  SOCKBUF_LOCK(&so->so_snd);
  so->so_snd.sb_state |= SBS_CANTSENDMORE;
  sowwakeup_locked(so);
  wakeup(&so->so_timeo);
}

void soisdisconnected(socket *so) {
  SOCKBUF_LOCK(&so->so_rcv);
  so->so_state &= ~(SS_ISCONNECTING | SS_ISCONNECTED | SS_ISDISCONNECTING);
  so->so_state |= SS_ISDISCONNECTED;
  so->so_rcv.sb_state |= SBS_CANTRCVMORE;
  sorwakeup_locked(so);
  SOCKBUF_LOCK(&so->so_snd);
  so->so_snd.sb_state |= SBS_CANTSENDMORE;
  // Unsent data has nowhere to go and is dropped, which needs the lock that the next call
  // releases. Received data stays, so the program can still read it.
  sbdrop_locked(&so->so_snd, static_cast<int>(so->so_snd.sb_cc));
  sowwakeup_locked(so);
  wakeup(&so->so_timeo);
}

// Entered with the send buffer locked and returns with it unlocked, since the wake-up releases it.
// The receive counterpart below works the same way.
void socantsendmore_locked(socket *so) {
  so->so_snd.sb_state |= SBS_CANTSENDMORE;
  sowwakeup_locked(so);
}

void socantsendmore(socket *so) {
  SOCKBUF_LOCK(&so->so_snd);
  socantsendmore_locked(so);
}

void socantrcvmore_locked(socket *so) {
  so->so_rcv.sb_state |= SBS_CANTRCVMORE;
  sorwakeup_locked(so);
}

void socantrcvmore(socket *so) {
  SOCKBUF_LOCK(&so->so_rcv);
  socantrcvmore_locked(so);
}

void sohasoutofband(socket *so) {
  // SIGURG and select records are not served; a poller sees POLLPRI.
  (void)so;
}

// Entered with the buffer locked; releases it. Waiters are woken after
// the release: each one was linked to the buffer's sleep channel before it
// let go of the lock, so the wake-up finds it.
void sowakeup(socket *so, sockbuf *sb) {
  (void)so;
  // Without a waiter the wake-up is skipped. Clearing the flag under the lock means that the next
  // waiter must set it again.
  if (sb->sb_flags & SB_WAIT) {
    sb->sb_flags &= ~SB_WAIT;
    sb->sb_wait = 0;
    SOCKBUF_UNLOCK(sb);
    wakeup(&sb->sb_wait);
    return;
  }
  SOCKBUF_UNLOCK(sb);
}

// A connection arriving at a listener: a new socket on its incomplete
// queue (connstatus 0) or, already connected, on its completed queue.
bool solisten_full(socket *head) {
  ACCEPT_LOCK();
  // A listener takes up to half as many again as its limit. With so_qlimit 5 the bound is 7, so it
  // is full at 8; with 0 it is full at 1. Only completed connections count.
  bool over = head->so_qlen > 3 * head->so_qlimit / 2;
  ACCEPT_UNLOCK();
  return over;
}

// Builds the socket for a new connection as a copy of its listener's settings and queues it.
// Returns null if the listener is full, the socket limit is reached or the set-up fails; the
// listener's queues are unchanged then.
socket *sonewconn(socket *head, int connstatus) {
  if (solisten_full(head)) return nullptr;
  socket *so = soalloc(head->so_vnet);
  if (!so) return nullptr;
  so->so_head = head;
  so->so_type = head->so_type;
  // The new socket inherits the listener's options, but it is not a listener itself.
  so->so_options = head->so_options & ~SO_ACCEPTCONN;
  so->so_linger = head->so_linger;
  // No descriptor refers to it yet; soaccept clears the flag when the program takes the
  // connection.
  so->so_state = head->so_state | SS_NOFDREF;
  so->so_fibnum = head->so_fibnum;
  so->so_proto = head->so_proto;
  so->so_cred = crhold(head->so_cred);
  if (soreserve(so, head->so_snd.sb_hiwat, head->so_rcv.sb_hiwat) ||
      so->so_proto->pr_usrreqs->pru_attach(so, 0, nullptr)) {
    sodealloc(so);
    return nullptr;
  }
  // Copied after soreserve, which fills in default marks where they are zero and would not know
  // the listener's.
  so->so_rcv.sb_lowat = head->so_rcv.sb_lowat;
  so->so_snd.sb_lowat = head->so_snd.sb_lowat;
  so->so_rcv.sb_timeo = head->so_rcv.sb_timeo;
  so->so_snd.sb_timeo = head->so_snd.sb_timeo;
  so->so_rcv.sb_flags |= head->so_rcv.sb_flags & SB_AUTOSIZE;
  so->so_snd.sb_flags |= head->so_snd.sb_flags & SB_AUTOSIZE;
  so->so_state |= static_cast<short>(connstatus);
  ACCEPT_LOCK();
  if (connstatus) {
    TAILQ_INSERT_TAIL(&head->so_comp, so, so_list);
    so->so_qstate |= SQ_COMP;
    head->so_qlen++;
  } else {
    // Make room by dropping the oldest incomplete connections.
    while (head->so_incqlen > head->so_qlimit) {
      // The head of the queue is the oldest entry. It is unlinked before accept_mtx is released,
      // so no other thread can pick it as well. With a limit of 10, eleven waiting entries are cut
      // to ten before the new one joins.
      socket *sp = TAILQ_FIRST(&head->so_incomp);
      TAILQ_REMOVE(&head->so_incomp, sp, so_list);
      head->so_incqlen--;
      sp->so_qstate &= ~SQ_INCOMP;
      sp->so_head = nullptr;
      ACCEPT_UNLOCK();
      soabort(sp);
      ACCEPT_LOCK();
    }
    TAILQ_INSERT_TAIL(&head->so_incomp, so, so_list);
    so->so_qstate |= SQ_INCOMP;
    head->so_incqlen++;
  }
  ACCEPT_UNLOCK();
  if (connstatus) {
    // Wakes pollers and one accepting thread, after accept_mtx is released and only if the
    // connection can be accepted already.
    sorwakeup(head);
    wakeup_one(&head->so_timeo);
  }
  return so;
}

// ---- exported form ------------------------------------------------------------------------------------

void sotoxsocket(socket *so, xsocket *xso) {
  xso->xso_len = sizeof *xso;
  // The address serves as an identifier for the reader of the record. No lock is taken here, so
  // the fields may come from slightly different moments.
  xso->xso_so = so;
  xso->so_type = so->so_type;
  xso->so_options = so->so_options;
  xso->so_linger = so->so_linger;
  xso->so_state = so->so_state;
  xso->so_pcb = static_cast<caddr_t>(so->so_pcb);
  xso->xso_protocol = so->so_proto->pr_protocol;
  xso->xso_family = so->so_proto->pr_domain->dom_family;
  xso->so_qlen = so->so_qlen;
  xso->so_incqlen = so->so_incqlen;
  xso->so_qlimit = so->so_qlimit;
  xso->so_timeo = so->so_timeo;
  xso->so_error = so->so_error;
  xso->so_pgid = 0;
  xso->so_oobmark = so->so_oobmark;
  sbtoxsockbuf(&so->so_snd, &xso->so_snd);
  sbtoxsockbuf(&so->so_rcv, &xso->so_rcv);
  xso->so_uid = so->so_cred ? so->so_cred->cr_uid : 0;
}

}  // namespace bsd
