// TCP's user requests: what the socket layer asks of a TCP socket (attach,
// bind, listen, connect, accept, send, receive progress, shutdown,
// disconnect, close, abort, options) and the process-exit teardown that
// must never wait for a lock.
//
// The interface driver learns of every connecting and listening socket
// through its hooks; a socket it cannot carry (EHOSTUNREACH) stays
// unconnected or not listening, so that the caller can hand it to the
// host instead.
//
// Callers: the socket layer through tcp_usrreqs; the socket-call layer for
// the teardown. Locks: tcbinfo, then the inpcb.

#include <cstring>

#include "bsd/netinet/hstk_hooks.h"
#include "bsd/netinet/in_pcb.h"
#include "bsd/netinet/in_var.h"
#include "bsd/netinet/ip_var.h"
#include "bsd/netinet/tcp_stream.h"
#include "bsd/netinet/tcp_var.h"
#include "bsd/netinet/tcpip.h"
#include "bsd/sys/mbuf.h"
#include "bsd/sys/proc.h"
#include "bsd/sys/protosw.h"
#include "bsd/sys/socketvar.h"
#include "bsd/sys/sysctl.h"
#include "bsd/sys/systm.h"

namespace bsd {

int V_tcp_sendspace = 1024 * 32;
int V_tcp_recvspace = 1024 * 64;

namespace {

void tcp_sendseqinit(tcpcb *tp) { tp->snd_una = tp->snd_nxt = tp->snd_max = tp->snd_up = tp->snd_recover = tp->iss; }

int tcp_attach(socket *so) {
  if (so->so_snd.sb_hiwat == 0 || so->so_rcv.sb_hiwat == 0) {
    int error = soreserve(so, static_cast<u_long>(V_tcp_sendspace), static_cast<u_long>(V_tcp_recvspace));
    if (error) return error;
  }
  so->so_rcv.sb_flags |= SB_AUTOSIZE;
  so->so_snd.sb_flags |= SB_AUTOSIZE;
  int error = in_pcballoc(so, &V_tcbinfo);
  if (error) return error;
  inpcb *inp = sotoinpcb(so);
  inp->inp_vflag |= INP_IPV4;
  tcpcb *tp = tcp_newtcpcb(inp);
  if (!tp) {
    in_pcbdetach(inp);
    in_pcbfree(inp);
    return ENOBUFS;
  }
  tcp_state_change(tp, TCPS_CLOSED);
  INP_WUNLOCK(inp);
  return 0;
}

// The first step of a connect: local address and port, the foreign ones,
// and the block rehashed under its 4-tuple. *old_laddr receives what
// tcp_connect_undo puts back. tcbinfo and the inpcb locked.
int tcp_connect_tuple(tcpcb *tp, sockaddr *nam, thread *td, in_addr *old_laddr) {
  inpcb *inp = tp->t_inpcb;
  if (inp->inp_lport == 0) {
    int error = in_pcbbind(inp, nullptr, td ? td->td_ucred : thread0.td_ucred);
    if (error) return error;
  }
  // Not in_pcbconnect: an earlier incarnation of this 4-tuple in TIME_WAIT
  // must be told apart (EADDRINUSE).
  in_addr laddr = inp->inp_laddr;
  *old_laddr = laddr;
  u_short lport = inp->inp_lport;
  inpcb *oinp = nullptr;
  int error = in_pcbconnect_setup(inp, nam, &laddr.s_addr, &lport, &inp->inp_faddr.s_addr, &inp->inp_fport, &oinp,
                                  td ? td->td_ucred : thread0.td_ucred);
  if (error && !oinp) return error;
  if (oinp) return EADDRINUSE;
  inp->inp_laddr = laddr;
  in_pcbrehash(inp);
  return 0;
}

// The driver did not take the connection: the socket stays as it was,
// unconnected, for the caller to take elsewhere. tcbinfo and the inpcb
// locked.
void tcp_connect_undo(inpcb *inp, in_addr old_laddr) {
  inp->inp_faddr.s_addr = INADDR_ANY;
  inp->inp_fport = 0;
  inp->inp_laddr = old_laddr;
  in_pcbrehash(inp);
}

// The last step, once the driver carries the connection: the window
// shift, SYN_SENT and the initial sequence number. The inpcb locked.
void tcp_connect_start(tcpcb *tp) {
  // The smallest shift that lets the window cover the largest buffer.
  while (tp->request_r_scale < TCP_MAX_WINSHIFT && (static_cast<u_long>(TCP_MAXWIN) << tp->request_r_scale) < sb_max)
    tp->request_r_scale++;
  soisconnecting(tp->t_inpcb->inp_socket);
  TCPSTAT_INC(tcps_connattempt);
  tcp_state_change(tp, TCPS_SYN_SENT);
  tcp_timer_activate(tp, TT_KEEP, static_cast<u_int>(TP_KEEPINIT(tp)));
  tp->iss = tcp_new_isn(&tp->t_inpcb->inp_inc);
  tcp_sendseqinit(tp);
}

// Connects inp to nam in one step (the implied connect of a send).
// tcbinfo and the inpcb locked.
int tcp_connect(tcpcb *tp, sockaddr *nam, thread *td) {
  in_addr old_laddr;
  int error = tcp_connect_tuple(tp, nam, td, &old_laddr);
  if (error) return error;
  error = hstk_inp_connect(tp->t_inpcb, nam);
  if (error) {
    tcp_connect_undo(tp->t_inpcb, old_laddr);
    return error;
  }
  tcp_connect_start(tp);
  return 0;
}

// The user closes the connection: the state moves towards sending our FIN
// (or ends at once before the handshake). tcbinfo and the inpcb locked.
void tcp_usrclosed(tcpcb *tp) {
  switch (tp->t_state) {
    case TCPS_LISTEN:
    case TCPS_CLOSED:
      tcp_state_change(tp, TCPS_CLOSED);
      tp = tcp_close(tp);
      KASSERT(tp != nullptr, ("tcp_usrclosed: tcp_close freed the socket"));
      break;
    case TCPS_SYN_SENT:
    case TCPS_SYN_RECEIVED:
      tp->t_flags |= TF_NEEDFIN;
      break;
    case TCPS_ESTABLISHED:
      tcp_state_change(tp, TCPS_FIN_WAIT_1);
      break;
    case TCPS_CLOSE_WAIT:
      tcp_state_change(tp, TCPS_LAST_ACK);
      break;
  }
  if (tp->t_state >= TCPS_FIN_WAIT_2) {
    soisdisconnected(tp->t_inpcb->inp_socket);
    // A peer that never sends its FIN must not hold us in FIN_WAIT_2.
    if (tp->t_state == TCPS_FIN_WAIT_2)
      tcp_timer_activate(tp, TT_2MSL,
                         static_cast<u_int>(tcp_fast_finwait2_recycle ? tcp_finwait2_timeout : TP_MAXIDLE(tp)));
  }
}

// Orderly disconnect (or abortive with a zero linger). tcbinfo and the
// inpcb locked; the socket stays.
void tcp_disconnect(tcpcb *tp) {
  inpcb *inp = tp->t_inpcb;
  socket *so = inp->inp_socket;
  if (tp->t_state < TCPS_ESTABLISHED) {
    tp = tcp_close(tp);
    KASSERT(tp != nullptr, ("tcp_disconnect: tcp_close freed the socket"));
  } else if ((so->so_options & SO_LINGER) && so->so_linger == 0) {
    tp = tcp_drop(tp, 0);
    KASSERT(tp != nullptr, ("tcp_disconnect: tcp_drop freed the socket"));
  } else {
    soisdisconnecting(so);
    sbflush(&so->so_rcv);
    tcp_usrclosed(tp);
    if (!(inp->inp_flags & INP_DROPPED)) (void)tcp_output(tp);
  }
}

void tcp_detach(socket *so, inpcb *inp) {
  tcpcb *tp = intotcpcb(inp);
  if (inp->inp_flags & INP_TIMEWAIT) {
    // A finished TIME_WAIT lets the inpcb go; a running one keeps it
    // (without the socket) until it ends.
    if (inp->inp_flags & INP_DROPPED) {
      in_pcbdetach(inp);
      in_pcbfree(inp);
    } else {
      in_pcbdetach(inp);
      INP_WUNLOCK(inp);
    }
  } else if ((inp->inp_flags & INP_DROPPED) || !tp || tp->t_state < TCPS_SYN_SENT) {
    if (tp) tcp_discardcb(tp);
    in_pcbdetach(inp);
    in_pcbfree(inp);
  } else {
    in_pcbdetach(inp);
    INP_WUNLOCK(inp);
  }
  (void)so;
}

// ---- the requests -----------------------------------------------------------------------------------

int tcp_usr_attach(socket *so, int, thread *) {
  INP_INFO_WLOCK(&V_tcbinfo);
  int error = tcp_attach(so);
  if (error == 0 && (so->so_options & SO_LINGER) && so->so_linger == 0) so->so_linger = TCP_LINGERTIME;
  INP_INFO_WUNLOCK(&V_tcbinfo);
  return error;
}

void tcp_usr_detach(socket *so) {
  inpcb *inp = sotoinpcb(so);
  INP_INFO_WLOCK(&V_tcbinfo);
  INP_WLOCK(inp);
  tcp_detach(so, inp);
  INP_INFO_WUNLOCK(&V_tcbinfo);
}

int tcp_usr_bind(socket *so, sockaddr *nam, thread *td) {
  auto *sin = reinterpret_cast<sockaddr_in *>(nam);
  if (nam->sa_len != sizeof(*sin)) return EINVAL;
  if (sin->sin_family == AF_INET && IN_MULTICAST(ntohl(sin->sin_addr.s_addr))) return EAFNOSUPPORT;
  INP_INFO_WLOCK(&V_tcbinfo);
  inpcb *inp = sotoinpcb(so);
  INP_WLOCK(inp);
  int error = (inp->inp_flags & (INP_TIMEWAIT | INP_DROPPED))
                  ? EINVAL
                  : in_pcbbind(inp, nam, td ? td->td_ucred : thread0.td_ucred);
  INP_WUNLOCK(inp);
  INP_INFO_WUNLOCK(&V_tcbinfo);
  return error;
}

int tcp_usr_listen(socket *so, int backlog, thread *td) {
  INP_INFO_WLOCK(&V_tcbinfo);
  inpcb *inp = sotoinpcb(so);
  INP_WLOCK(inp);
  int error = 0;
  if (inp->inp_flags & (INP_TIMEWAIT | INP_DROPPED)) {
    error = EINVAL;
  } else {
    tcpcb *tp = intotcpcb(inp);
    SOCK_LOCK(so);
    error = solisten_proto_check(so);
    SOCK_UNLOCK(so);
    if (error == 0 && inp->inp_lport == 0) error = in_pcbbind(inp, nullptr, td ? td->td_ucred : thread0.td_ucred);
    // A socket already listening only takes the new backlog.
    if (error == 0 && tp->t_state != TCPS_LISTEN) error = hstk_inp_listen(inp);
    if (error == 0) {
      SOCK_LOCK(so);
      tcp_state_change(tp, TCPS_LISTEN);
      solisten_proto(so, backlog);
      SOCK_UNLOCK(so);
    }
  }
  INP_WUNLOCK(inp);
  INP_INFO_WUNLOCK(&V_tcbinfo);
  return error;
}

int tcp_usr_connect(socket *so, sockaddr *nam, thread *td) {
  auto *sin = reinterpret_cast<sockaddr_in *>(nam);
  if (nam->sa_len != sizeof(*sin)) return EINVAL;
  if (sin->sin_family == AF_INET && IN_MULTICAST(ntohl(sin->sin_addr.s_addr))) return EAFNOSUPPORT;
  INP_INFO_WLOCK(&V_tcbinfo);
  inpcb *inp = sotoinpcb(so);
  INP_WLOCK(inp);
  if (inp->inp_flags & (INP_TIMEWAIT | INP_DROPPED)) {
    INP_WUNLOCK(inp);
    INP_INFO_WUNLOCK(&V_tcbinfo);
    return EINVAL;
  }
  tcpcb *tp = intotcpcb(inp);
  in_addr old_laddr;
  int error = tcp_connect_tuple(tp, nam, td, &old_laddr);
  // The driver's hook asks the adapter for a receive filter, which can take
  // a while: tcbinfo is given back first, so that the stack's other
  // connections are not held up meanwhile (the lists no longer change
  // here; the inpcb lock keeps this one).
  INP_INFO_WUNLOCK(&V_tcbinfo);
  if (error) {
    INP_WUNLOCK(inp);
    return error;
  }
  error = hstk_inp_connect(inp, nam);
  if (error == 0) {
    tcp_connect_start(tp);
    error = tcp_output(tp);
    INP_WUNLOCK(inp);
    return error;
  }
  // Undone under tcbinfo, taken again in lock order; a close meanwhile
  // leaves nothing to undo.
  in_pcbref(inp);
  INP_WUNLOCK(inp);
  INP_INFO_WLOCK(&V_tcbinfo);
  INP_WLOCK(inp);
  if (!in_pcbrele(inp)) {
    if (!(inp->inp_flags & (INP_TIMEWAIT | INP_DROPPED))) tcp_connect_undo(inp, old_laddr);
    INP_WUNLOCK(inp);
  }
  INP_INFO_WUNLOCK(&V_tcbinfo);
  return error;
}

int tcp_usr_accept(socket *so, sockaddr **nam) {
  if (so->so_state & SS_ISDISCONNECTED) return ECONNABORTED;
  inpcb *inp = sotoinpcb(so);
  INP_INFO_RLOCK(&V_tcbinfo);
  INP_WLOCK(inp);
  int error = 0;
  in_addr addr = {};
  in_port_t port = 0;
  if (inp->inp_flags & (INP_TIMEWAIT | INP_DROPPED)) {
    error = ECONNABORTED;
  } else {
    port = inp->inp_fport;
    addr = inp->inp_faddr;
  }
  INP_WUNLOCK(inp);
  INP_INFO_RUNLOCK(&V_tcbinfo);
  if (error == 0) *nam = in_sockaddr(port, &addr);
  return error;
}

int tcp_usr_disconnect(socket *so) {
  INP_INFO_WLOCK(&V_tcbinfo);
  inpcb *inp = sotoinpcb(so);
  INP_WLOCK(inp);
  int error = 0;
  if (inp->inp_flags & INP_TIMEWAIT) {
    // Nothing left to disconnect.
  } else if (inp->inp_flags & INP_DROPPED) {
    error = ECONNRESET;
  } else {
    tcp_disconnect(intotcpcb(inp));
  }
  INP_WUNLOCK(inp);
  INP_INFO_WUNLOCK(&V_tcbinfo);
  return error;
}

int tcp_usr_shutdown(socket *so) {
  INP_INFO_WLOCK(&V_tcbinfo);
  inpcb *inp = sotoinpcb(so);
  INP_WLOCK(inp);
  int error = 0;
  if (inp->inp_flags & (INP_TIMEWAIT | INP_DROPPED)) {
    error = ENOTCONN;  // as the host answers for a connection that is gone
  } else {
    tcpcb *tp = intotcpcb(inp);
    socantsendmore(so);
    tcp_usrclosed(tp);
    if (!(inp->inp_flags & INP_DROPPED)) error = tcp_output(tp);
  }
  INP_WUNLOCK(inp);
  INP_INFO_WUNLOCK(&V_tcbinfo);
  return error;
}

int tcp_usr_rcvd(socket *so, int) {
  inpcb *inp = sotoinpcb(so);
  INP_WLOCK(inp);
  int error = 0;
  if (inp->inp_flags & (INP_TIMEWAIT | INP_DROPPED))
    error = ECONNRESET;
  else
    (void)tcp_output(intotcpcb(inp));
  INP_WUNLOCK(inp);
  return error;
}

}  // namespace

// Locks for an implied connect (addresses and ports may be taken) and for
// an end of sending (the connection may end).
int tcp_usr_send(socket *so, int flags, mbuf *m, sockaddr *nam, mbuf *control, thread *td) {
  bool dryrun = (flags & PRUS_DRYRUN) != 0;
  bool headlocked = !dryrun && (nam || (flags & PRUS_EOF));
  if (headlocked) INP_INFO_WLOCK(&V_tcbinfo);
  inpcb *inp = sotoinpcb(so);
  INP_WLOCK(inp);
  tcpcb *tp = nullptr;
  int error = 0;
  if (inp->inp_flags & (INP_TIMEWAIT | INP_DROPPED)) {
    m_freem(control);
    m_freem(m);
    error = ECONNRESET;
    goto out;
  }
  tp = intotcpcb(inp);
  if (control) {
    // TCP carries no control messages.
    bool empty = control->m_len == 0;
    m_freem(control);
    if (!empty) {
      m_freem(m);
      error = EINVAL;
      goto out;
    }
  }
  if (dryrun) {
    // The data only says how large a send to prepare for; nothing is
    // queued, nothing connected or closed, nothing sent.
    m_freem(m);
    if (tp->t_state >= TCPS_SYN_SENT) {
      tp->t_flags |= TF_DRYRUN;
      (void)tcp_output(tp);
      tp->t_flags &= ~TF_DRYRUN;
    }
    goto out;
  }
  if (!(flags & PRUS_OOB)) {
    sbappendstream(&so->so_snd, m);
    if (nam && tp->t_state < TCPS_SYN_SENT) {
      // Implied connect: the window until the peer tells its own.
      error = tcp_connect(tp, nam, td);
      if (error) goto out;
      tp->snd_wnd = TTCP_CLIENT_SND_WND;
      tcp_mss(tp, -1);
    }
    if (flags & PRUS_EOF) {
      socantsendmore(so);
      tcp_usrclosed(tp);
    }
    if (headlocked) {
      INP_INFO_WUNLOCK(&V_tcbinfo);
      headlocked = false;
    }
    if (!(inp->inp_flags & INP_DROPPED)) {
      if (flags & PRUS_MORETOCOME) tp->t_flags |= TF_MORETOCOME;
      error = tcp_output(tp);
      if (flags & PRUS_MORETOCOME) tp->t_flags &= ~TF_MORETOCOME;
    }
  } else {
    SOCKBUF_LOCK(&so->so_snd);
    if (sbspace(&so->so_snd) < -512) {
      SOCKBUF_UNLOCK(&so->so_snd);
      m_freem(m);
      error = ENOBUFS;
      goto out;
    }
    // The urgent pointer points just past the urgent byte (the BSD
    // reading of RFC 793).
    sbappendstream_locked(&so->so_snd, m);
    SOCKBUF_UNLOCK(&so->so_snd);
    if (nam && tp->t_state < TCPS_SYN_SENT) {
      error = tcp_connect(tp, nam, td);
      if (error) goto out;
      tp->snd_wnd = TTCP_CLIENT_SND_WND;
      tcp_mss(tp, -1);
    }
    tp->snd_up = tp->snd_una + so->so_snd.sb_cc;
    tp->t_flags |= TF_FORCEDATA;
    error = tcp_output(tp);
    tp->t_flags &= ~TF_FORCEDATA;
  }
out:
  INP_WUNLOCK(inp);
  if (headlocked) INP_INFO_WUNLOCK(&V_tcbinfo);
  return error;
}

namespace {

void tcp_usr_abort(socket *so) {
  inpcb *inp = sotoinpcb(so);
  INP_INFO_WLOCK(&V_tcbinfo);
  INP_WLOCK(inp);
  if (!(inp->inp_flags & INP_TIMEWAIT) && !(inp->inp_flags & INP_DROPPED)) {
    tcpcb *tp = intotcpcb(inp);
    tcp_drop(tp, ECONNABORTED);
  }
  if (!(inp->inp_flags & INP_DROPPED)) {
    SOCK_LOCK(so);
    so->so_state |= SS_PROTOREF;
    SOCK_UNLOCK(so);
    inp->inp_flags |= INP_SOCKREF;
  }
  INP_WUNLOCK(inp);
  INP_INFO_WUNLOCK(&V_tcbinfo);
}

void tcp_usr_close(socket *so) {
  inpcb *inp = sotoinpcb(so);
  INP_INFO_WLOCK(&V_tcbinfo);
  INP_WLOCK(inp);
  if (!(inp->inp_flags & INP_TIMEWAIT) && !(inp->inp_flags & INP_DROPPED)) tcp_disconnect(intotcpcb(inp));
  // A connection still going on holds the socket until it ends.
  if (!(inp->inp_flags & INP_DROPPED)) {
    SOCK_LOCK(so);
    so->so_state |= SS_PROTOREF;
    SOCK_UNLOCK(so);
    inp->inp_flags |= INP_SOCKREF;
  }
  INP_WUNLOCK(inp);
  INP_INFO_WUNLOCK(&V_tcbinfo);
}

int tcp_usr_rcvoob(socket *so, mbuf *m, int flags) {
  inpcb *inp = sotoinpcb(so);
  INP_WLOCK(inp);
  int error = 0;
  if (inp->inp_flags & (INP_TIMEWAIT | INP_DROPPED)) {
    error = ECONNRESET;
  } else {
    tcpcb *tp = intotcpcb(inp);
    if ((so->so_oobmark == 0 && !(so->so_rcv.sb_state & SBS_RCVATMARK)) || (so->so_options & SO_OOBINLINE) ||
        (tp->t_oobflags & TCPOOB_HADDATA)) {
      error = EINVAL;
    } else if (!(tp->t_oobflags & TCPOOB_HAVEDATA)) {
      error = EWOULDBLOCK;
    } else {
      m->m_len = 1;
      *mtod(m, caddr_t) = tp->t_iobc;
      if (!(flags & MSG_PEEK)) tp->t_oobflags ^= (TCPOOB_HAVEDATA | TCPOOB_HADDATA);
    }
  }
  INP_WUNLOCK(inp);
  return error;
}

}  // namespace

// The close of process exit, tcbinfo and the block write-locked: the
// connection moves towards FIN_WAIT_1 or LAST_ACK and its FIN goes out,
// or, under a zero linger, it is reset as its close would reset it.
static int tcp_exit_close(inpcb *inp) {
  if (inp->inp_flags & (INP_TIMEWAIT | INP_DROPPED)) return 0;
  tcpcb *tp = intotcpcb(inp);
  socket *so = inp->inp_socket;
  if (so && (so->so_options & SO_LINGER) && so->so_linger == 0 && TCPS_HAVEESTABLISHED(tp->t_state) &&
      !(inp->inp_flags & INP_SOCKREF)) {
    tcp_drop(tp, ECONNRESET);
    return 0;
  }
  tcp_usrclosed(tp);
  return (inp->inp_flags & INP_DROPPED) ? 0 : tcp_output(tp);
}

// Starts an orderly close at process exit without waiting for any lock:
// every lock is tried, and a held one answers EBUSY (the connection is
// then left to the teardown agent). The socket is neither closed nor freed.
int tcp_usr_teardown(socket *so) {
  if (!mtx_trylock(&so->so_rcv.sb_mtx)) return EBUSY;
  mtx_unlock(&so->so_rcv.sb_mtx);
  if (!mtx_trylock(&so->so_snd.sb_mtx)) return EBUSY;
  mtx_unlock(&so->so_snd.sb_mtx);
  if (!INP_INFO_TRY_WLOCK(&V_tcbinfo)) return EBUSY;
  inpcb *inp = sotoinpcb(so);
  if (!inp || !INP_TRY_WLOCK(inp)) {
    INP_INFO_WUNLOCK(&V_tcbinfo);
    return EBUSY;
  }
  int error = tcp_exit_close(inp);
  INP_WUNLOCK(inp);
  INP_INFO_WUNLOCK(&V_tcbinfo);
  return error;
}

// Stops a listener taking connections, as its close would (its control
// block leaves the lookup and its filters go, so the port's new handshakes
// reach the host), but keeps the socket with the connections it completed,
// which accept still hands out: a listener handed to its host socket at a
// fork. Those are marked, so that none keeps the port in TIME_WAIT. EINVAL
// for a socket that does not listen.
int tcp_listen_stop(socket *so) {
  INP_INFO_WLOCK(&V_tcbinfo);
  inpcb *inp = sotoinpcb(so);
  int error = EINVAL;
  if (inp) {
    INP_WLOCK(inp);
    // A listener's block holds no socket reference: tcp_close leaves both.
    if (!(inp->inp_flags & (INP_TIMEWAIT | INP_DROPPED | INP_SOCKREF)) && intotcpcb(inp)->t_state == TCPS_LISTEN) {
      (void)tcp_close(intotcpcb(inp));
      // A queued connection's block lives as long as its socket, which
      // the queue holds under the accept lock.
      ACCEPT_LOCK();
      socket *sp;
      TAILQ_FOREACH(sp, &so->so_comp, so_list) {
        if (inpcb *cinp = sotoinpcb(sp)) __atomic_fetch_or(&cinp->inp_flags2, INP_HANDEDOVER, __ATOMIC_RELAXED);
      }
      ACCEPT_UNLOCK();
      error = 0;
    }
    INP_WUNLOCK(inp);
  }
  INP_INFO_WUNLOCK(&V_tcbinfo);
  return error;
}

// Only tries locks, as the teardown does: the exiting thread may have
// interrupted one that holds them. A connection the application still
// holds open was refused its teardown (a lock was busy then): it is closed
// here. A block that cannot be looked at counts as waiting, for the
// default time.
int tcp_exit_scan(int64_t elapsed_ms, int default_ms) {
  int busy = elapsed_ms < default_ms ? 1 : 0;
  if (!INP_INFO_TRY_WLOCK(&V_tcbinfo)) return busy;
  int pending = 0;
  inpcb *inp, *next;
  LIST_FOREACH_SAFE(inp, V_tcbinfo.ipi_listhead, inp_list, next) {
    if (!INP_TRY_WLOCK(inp)) {
      pending += busy;
      continue;
    }
    tcpcb *tp = (inp->inp_flags & (INP_TIMEWAIT | INP_DROPPED)) ? nullptr : intotcpcb(inp);
    socket *so = inp->inp_socket;
    bool waits = false;
    if (tp && so) {
      if ((tp->t_state == TCPS_ESTABLISHED || tp->t_state == TCPS_CLOSE_WAIT) && !(so->so_state & SS_NOFDREF)) {
        tcp_exit_close(inp);
        if (inp->inp_flags & (INP_TIMEWAIT | INP_DROPPED)) tp = nullptr;
      }
    }
    if (tp) {
      switch (tp->t_state) {
        case TCPS_ESTABLISHED:
        case TCPS_CLOSE_WAIT:
          waits = so->so_snd.sb_cc > 0 || tp->snd_una != tp->snd_max;
          break;
        case TCPS_FIN_WAIT_1:
        case TCPS_CLOSING:
        case TCPS_LAST_ACK:
          waits = true;  // our FIN is not acknowledged yet
          break;
        default:
          break;
      }
    }
    if (waits) {
      int64_t bound = (so->so_options & SO_LINGER) ? int64_t{so->so_linger} * 1000 : default_ms;
      pending += elapsed_ms < bound;
    }
    INP_WUNLOCK(inp);
  }
  INP_INFO_WUNLOCK(&V_tcbinfo);
  return pending;
}

// ---- options ------------------------------------------------------------------------------------------

// Callers pass the host's TCP option numbers. Those with an equivalent
// here are taken; every other one is unknown, so that no host option ever
// lands on a different option of ours with the same number.
static int tcp_map_optname(int linux_name) {
  switch (linux_name) {
    case LINUX_TCP_NODELAY:
      return TCP_NODELAY;
    case LINUX_TCP_MAXSEG:
      return TCP_MAXSEG;
    case LINUX_TCP_CORK:
      return TCP_NOPUSH;
    case LINUX_TCP_CONGESTION:
      return TCP_CONGESTION;
    case LINUX_TCP_KEEPIDLE:
      return TCP_KEEPIDLE;
    case LINUX_TCP_KEEPINTVL:
      return TCP_KEEPINTVL;
    case LINUX_TCP_KEEPCNT:
      return TCP_KEEPCNT;
    case LINUX_TCP_INFO:
      return TCP_INFO;
    default:
      return -1;
  }
}

// Switches the connection to algo; on failure it falls back to newreno
// (whose set-up cannot fail) and reports the error.
static int tcp_set_cc(tcpcb *tp, cc_algo *algo) {
  if (tp->cc_algo == algo) return 0;
  if (tp->cc_algo->cb_destroy) tp->cc_algo->cb_destroy(tp->ccv);
  tp->ccv->cc_data = nullptr;
  int error = algo->cb_init ? algo->cb_init(tp->ccv) : 0;
  if (error) {
    algo = &newreno_cc_algo;
    if (algo->cb_init) algo->cb_init(tp->ccv);
  }
  tp->cc_algo = algo;
  if (TCPS_HAVEESTABLISHED(tp->t_state) && algo->conn_init) algo->conn_init(tp->ccv);
  return error;
}

// The host's bounds of the keepalive options (seconds; a count).
constexpr int kMaxKeepSeconds = 32767;
constexpr int kMaxKeepCount = 127;
// And of TCP_MAXSEG.
constexpr int kMinUserMss = 88;
constexpr int kMaxUserMss = 32767;

// A new idle time on a connection in keepalive's states: the first probe
// is due that long after the last segment received, as on the host (at
// once when that time has passed already).
static void tcp_keep_rearm(tcpcb *tp) {
  if (!TCPS_HAVEESTABLISHED(tp->t_state) || tp->t_state > TCPS_CLOSING) return;
  int left = TP_KEEPIDLE(tp) - (ticks - static_cast<int>(tp->t_rcvtime));
  tcp_timer_activate(tp, TT_KEEP, static_cast<u_int>(left > 0 ? left : 1));
}

// The host's state numbers.
static uint8_t linux_tcp_state(int state) {
  static constexpr uint8_t map[] = {
      7 /*CLOSED: TCP_CLOSE*/, 10 /*LISTEN*/,  2 /*SYN_SENT*/, 3 /*SYN_RECEIVED*/, 1 /*ESTABLISHED*/,
      8 /*CLOSE_WAIT*/,        4 /*FIN_WAIT_1*/, 11 /*CLOSING*/, 9 /*LAST_ACK*/,     5 /*FIN_WAIT_2*/,
      6 /*TIME_WAIT*/};
  return state >= 0 && state < static_cast<int>(sizeof(map)) ? map[state] : 7;
}

static uint32_t ticks_to_us(int64_t t) { return t > 0 ? static_cast<uint32_t>(t * 1000000 / hz) : 0; }

// TCP_INFO from the control block. Connection locked.
static void tcp_fill_info(tcpcb *tp, linux_tcp_info *ti) {
  std::memset(ti, 0, sizeof(*ti));
  ti->tcpi_state = linux_tcp_state(tp->t_state);
  ti->tcpi_retransmits = static_cast<uint8_t>(tp->t_rxtshift);
  ti->tcpi_backoff = static_cast<uint8_t>(tp->t_rxtshift);
  if ((tp->t_flags & (TF_REQ_TSTMP | TF_RCVD_TSTMP)) == (TF_REQ_TSTMP | TF_RCVD_TSTMP))
    ti->tcpi_options |= LINUX_TCPI_OPT_TIMESTAMPS;
  if (tp->t_flags & TF_SACK_PERMIT) ti->tcpi_options |= LINUX_TCPI_OPT_SACK;
  if ((tp->t_flags & (TF_REQ_SCALE | TF_RCVD_SCALE)) == (TF_REQ_SCALE | TF_RCVD_SCALE)) {
    ti->tcpi_options |= LINUX_TCPI_OPT_WSCALE;
    ti->tcpi_wscale = static_cast<uint8_t>((tp->snd_scale & 0xf) | ((tp->rcv_scale & 0xf) << 4));
  }
  u_int mss = tp->t_maxseg ? tp->t_maxseg : 1;
  ti->tcpi_rto = ticks_to_us(tp->t_rxtcur);
  ti->tcpi_ato = ticks_to_us(tcp_delacktime);
  ti->tcpi_snd_mss = mss;
  ti->tcpi_rcv_mss = mss;
  ti->tcpi_advmss = mss;
  ti->tcpi_pmtu = tp->t_maxopd + 40;
  ti->tcpi_unacked = static_cast<uint32_t>((static_cast<uint32_t>(tp->snd_max - tp->snd_una) + mss - 1) / mss);
  ti->tcpi_last_data_recv = static_cast<uint32_t>(ticks_to_us(ticks - static_cast<int>(tp->t_rcvtime)) / 1000);
  ti->tcpi_last_ack_recv = ti->tcpi_last_data_recv;
  ti->tcpi_rtt = static_cast<uint32_t>(static_cast<int64_t>(tp->t_srtt) * 1000000 / (hz << TCP_RTT_SHIFT));
  ti->tcpi_rttvar = static_cast<uint32_t>(static_cast<int64_t>(tp->t_rttvar) * 1000000 / (hz << TCP_RTTVAR_SHIFT));
  ti->tcpi_snd_cwnd = static_cast<uint32_t>(tp->snd_cwnd / mss);
  // The host's "no threshold yet".
  u_long ss = tp->snd_ssthresh / mss;
  ti->tcpi_snd_ssthresh = ss >= 0x7fffffff || tp->snd_ssthresh >= (static_cast<u_long>(TCP_MAXWIN) << TCP_MAX_WINSHIFT)
                              ? 0x7fffffff
                              : static_cast<uint32_t>(ss);
  ti->tcpi_rcv_ssthresh = static_cast<uint32_t>(tp->rcv_wnd);
  ti->tcpi_rcv_space = static_cast<uint32_t>(tp->rcv_wnd);
  ti->tcpi_reordering = 3;
  ti->tcpi_total_retrans = tp->t_sndrexmitpack;
}

int tcp_ctloutput(socket *so, sockopt *sopt) {
  inpcb *inp = sotoinpcb(so);
  if (sopt->sopt_level != IPPROTO_TCP) return ip_ctloutput(so, sopt);
  int name = tcp_map_optname(sopt->sopt_name);
  if (name < 0) return ENOPROTOOPT;
  int error = 0;
  int optval;
  if (sopt->sopt_dir == SOPT_SET) {
    if (name == TCP_INFO) return ENOPROTOOPT;  // read only, as on the host
    char buf[TCP_CA_NAME_MAX];
    if (name == TCP_CONGESTION) {
      std::memset(buf, 0, sizeof(buf));
      error = sooptcopyin(sopt, buf, sizeof(buf) - 1, 1);
      if (error) return error;
    } else {
      error = sooptcopyin(sopt, &optval, sizeof(optval), sizeof(optval));
      if (error) return error;
    }
    cc_algo *algo = nullptr;
    if (name == TCP_CONGESTION && !(algo = cc_find_algo(buf))) return ESRCH;
    if ((name == TCP_KEEPIDLE || name == TCP_KEEPINTVL) && (optval < 1 || optval > kMaxKeepSeconds)) return EINVAL;
    if (name == TCP_KEEPCNT && (optval < 1 || optval > kMaxKeepCount)) return EINVAL;
    INP_WLOCK(inp);
    if (inp->inp_flags & (INP_TIMEWAIT | INP_DROPPED)) {
      INP_WUNLOCK(inp);
      return ECONNRESET;
    }
    tcpcb *tp = intotcpcb(inp);
    switch (name) {
      case TCP_NODELAY:
        if (optval)
          tp->t_flags |= TF_NODELAY;
        else
          tp->t_flags &= ~TF_NODELAY;
        break;
      case TCP_NOPUSH:
        if (optval) {
          tp->t_flags |= TF_NOPUSH;
        } else if (tp->t_flags & TF_NOPUSH) {
          // Uncorking sends what was held back.
          tp->t_flags &= ~TF_NOPUSH;
          if (TCPS_HAVEESTABLISHED(tp->t_state)) error = tcp_output(tp);
        }
        break;
      case TCP_MAXSEG:
        // A cap the connection's MSS negotiation applies (0 lifts it); an
        // established connection's segments shrink at once.
        if (optval != 0 && (optval < kMinUserMss || optval > kMaxUserMss)) {
          error = EINVAL;
          break;
        }
        tp->t_usermss = static_cast<u_int>(optval);
        if (optval != 0 && TCPS_HAVEESTABLISHED(tp->t_state) && optval < static_cast<int>(tp->t_maxseg) &&
            optval + 40 >= V_tcp_minmss)
          tp->t_maxseg = static_cast<u_int>(optval);
        break;
      case TCP_CONGESTION:
        error = tcp_set_cc(tp, algo);
        break;
      case TCP_KEEPIDLE:
        tp->t_keepidle = static_cast<u_int>(optval * hz);
        tcp_keep_rearm(tp);
        break;
      case TCP_KEEPINTVL:
        tp->t_keepintvl = static_cast<u_int>(optval * hz);
        break;
      case TCP_KEEPCNT:
        tp->t_keepcnt = static_cast<u_int>(optval);
        break;
    }
    INP_WUNLOCK(inp);
    return error;
  }

  INP_WLOCK(inp);
  if (inp->inp_flags & (INP_TIMEWAIT | INP_DROPPED)) {
    INP_WUNLOCK(inp);
    return ECONNRESET;
  }
  tcpcb *tp = intotcpcb(inp);
  switch (name) {
    case TCP_NODELAY:
      optval = (tp->t_flags & TF_NODELAY) ? 1 : 0;
      break;
    case TCP_NOPUSH:
      optval = (tp->t_flags & TF_NOPUSH) ? 1 : 0;
      break;
    case TCP_MAXSEG:
      // Before the negotiation, the cap asked for, as the host answers.
      optval = static_cast<int>(tp->t_usermss && (tp->t_state == TCPS_CLOSED || tp->t_state == TCPS_LISTEN)
                                    ? tp->t_usermss
                                    : tp->t_maxseg);
      break;
    case TCP_KEEPIDLE:
      optval = TP_KEEPIDLE(tp) / hz;
      break;
    case TCP_KEEPINTVL:
      optval = TP_KEEPINTVL(tp) / hz;
      break;
    case TCP_KEEPCNT:
      optval = TP_KEEPCNT(tp);
      break;
    case TCP_INFO: {
      linux_tcp_info ti;
      tcp_fill_info(tp, &ti);
      INP_WUNLOCK(inp);
      return sooptcopyout(sopt, &ti, sizeof(ti));
    }
    case TCP_CONGESTION: {
      char buf[TCP_CA_NAME_MAX] = {};
      snprintf(buf, sizeof(buf), "%s", tp->cc_algo->name);
      INP_WUNLOCK(inp);
      return sooptcopyout(sopt, buf, std::strlen(buf) + 1);
    }
  }
  INP_WUNLOCK(inp);
  return sooptcopyout(sopt, &optval, sizeof(optval));
}

pr_usrreqs tcp_usrreqs = {
    tcp_usr_abort,
    tcp_usr_accept,
    tcp_usr_attach,
    tcp_usr_bind,
    tcp_usr_connect,
    nullptr,  // pru_connect2
    in_control,
    tcp_usr_detach,
    tcp_usr_disconnect,
    tcp_usr_listen,
    in_getpeeraddr,
    tcp_usr_rcvd,
    tcp_usr_rcvoob,
    tcp_usr_send,
    nullptr,  // pru_sense
    tcp_usr_shutdown,
    nullptr,  // pru_flush
    in_getsockaddr,
    sosend_gil,
    soreceive_gil,
    nullptr,  // pru_sopoll: the generic one
    nullptr,  // pru_sosetlabel
    tcp_usr_close,
    tcp_usr_teardown,
};

SYSCTL_DECL(_net_inet_tcp);
SYSCTL_INT(_net_inet_tcp, OID_AUTO, sendspace, CTLFLAG_RW, &V_tcp_sendspace, 0, "Initial send socket buffer size");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, recvspace, CTLFLAG_RW, &V_tcp_recvspace, 0,
           "Initial receive socket buffer size");
SYSCTL_SET(tcp_usrreq_sysctls, &sysctl___net_inet_tcp_sendspace, &sysctl___net_inet_tcp_recvspace);

}  // namespace bsd
