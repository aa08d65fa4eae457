// The fast send and receive paths of TCP sockets: sosend_gil and
// soreceive_gil (TCP's pru_sosend and pru_soreceive for calls without
// flags), sosend_buf and soreceive_buf (plain buffers, for the socket-call
// layer). No uio where none is needed, no send or receive serialisation
// lock: concurrent callers on one socket interleave per chunk, serialised
// by the buffer mutex. Calls with flags go to the generic paths.
//
// Waiting: a blocking call waits in sbwait_socket, which polls the
// connection's own adapters; a non-blocking call that finds nothing makes
// one progress pass over them before it answers EAGAIN.
//
// Callers: the socket layer (sosend, soreceive), the socket-call layer.
// Below: pru_send and pru_rcvd (tcp_usr_send, tcp_usr_rcvd), the mbuf
// builders.

#include "bsd/netinet/hstk_hooks.h"
#include "bsd/netinet/in_pcb.h"
#include "bsd/netinet/tcp_stream.h"
#include "bsd/netinet/tcp_var.h"
#include "bsd/sys/mbuf.h"
#include "bsd/sys/protosw.h"
#include "bsd/sys/socketvar.h"
#include "bsd/sys/systm.h"
#include "bsd/sys/uio.h"

namespace bsd {

namespace {

// Room in the send buffer, by bytes and by storage.
long stream_space(const sockbuf *sb) {
  return lmin(static_cast<long>(sb->sb_mbmax) - static_cast<long>(sb->sb_mbcnt),
              static_cast<long>(sb->sb_hiwat) - static_cast<long>(sb->sb_cc));
}

// Why a send cannot go on, or 0. Send buffer locked.
int send_check(socket *so, bool have_addr, int64_t resid) {
  if (so->so_snd.sb_state & SBS_CANTSENDMORE) return EPIPE;
  if (so->so_error) {
    int error = so->so_error;
    so->so_error = 0;
    return error;
  }
  if (!(so->so_state & SS_ISCONNECTED)) {
    short prf = so->so_proto->pr_flags;
    if ((prf & PR_CONNREQUIRED) && !(prf & PR_IMPLOPCL)) {
      if (!(so->so_state & SS_ISCONFIRMING) && resid != 0) return ENOTCONN;
    } else if (!have_addr) {
      return (prf & PR_CONNREQUIRED) ? ENOTCONN : EDESTADDRREQ;
    }
  }
  return 0;
}

// One pass of receive progress for a non-blocking caller: EAGAIN when it
// found nothing or delivered something (that is for the next call).
int progress_once(socket *so) {
  inpcb *inp = sotoinpcb(so);
  int error = inp ? hstk_progress_inf(&inp->inp_if) : EAGAIN;
  return (error == 0 || error == EAGAIN) ? EAGAIN : error;
}

// Takes the fully consumed head mbuf out of a stream receive buffer.
void drop_head(sockbuf *sb, mbuf *m) {
  sbfree(sb, m);
  sb->sb_mb = m_free(m);
  if (sb->sb_mb) {
    sb->sb_lastrecord = sb->sb_mb;
  } else {
    sb->sb_mbtail = nullptr;
    sb->sb_lastrecord = nullptr;
  }
}

// What a receive may do now. 0 to copy; else the call's result (> 0 an
// error, -1 a plain 0 return); WAIT to wait. Receive buffer locked.
constexpr int RECV_COPY = 0, RECV_DONE = -1, RECV_WAIT = -2, RECV_PROGRESS = -3;
int recv_check(socket *so, int64_t resid) {
  sockbuf *sb = &so->so_rcv;
  mbuf *m = sb->sb_mb;
  if (m && (sb->sb_cc >= resid || static_cast<int>(sb->sb_cc) >= sb->sb_lowat)) return RECV_COPY;
  if (so->so_error && !so_error_after_end(so)) return m ? RECV_COPY : so->so_error;  // reported again by later calls
  if (sb->sb_state & SBS_CANTRCVMORE) return m ? RECV_COPY : RECV_DONE;
  if (!(so->so_state & (SS_ISCONNECTED | SS_ISCONNECTING))) return ENOTCONN;
  if (resid == 0) return RECV_DONE;
  if (so->so_state & SS_NBIO) return RECV_PROGRESS;
  return RECV_WAIT;
}

}  // namespace

int sosend_gil(socket *so, sockaddr *addr, uio *uio, mbuf *top, mbuf *control, int flags, thread *td) {
  if (flags || !uio || top) return sosend_generic(so, addr, uio, top, control, flags, td);
  if (uio->uio_resid < 0) {
    m_freem(control);
    return EINVAL;
  }
  for (;;) {
    SOCKBUF_LOCK(&so->so_snd);
    int error = send_check(so, addr != nullptr, uio->uio_resid);
    if (error) {
      SOCKBUF_UNLOCK(&so->so_snd);
      m_freem(control);
      return error;
    }
    long space = stream_space(&so->so_snd);
    if (space >= uio->uio_resid || space >= so->so_snd.sb_lowat) {
      SOCKBUF_UNLOCK(&so->so_snd);
      do {
        int64_t before = uio->uio_resid;
        mbuf *m = m_uiotombuf_fast(uio, M_WAIT, static_cast<int>(lmin(space, static_cast<long>(before))));
        if (!m && before > 0) {
          m_freem(control);
          return EFAULT;
        }
        space -= static_cast<long>(before - uio->uio_resid);
        int prflags = (uio->uio_resid > 0 && space > 0) ? PRUS_MORETOCOME : 0;
        error = so->so_proto->pr_usrreqs->pru_send(so, prflags, m, addr, control, td);
        control = nullptr;
        if (error) return error;
      } while (uio->uio_resid > 0 && space > 0);
      if (uio->uio_resid == 0) return 0;
      continue;
    }
    if (so->so_state & SS_NBIO) {
      SOCKBUF_UNLOCK(&so->so_snd);
      m_freem(control);
      return EAGAIN;
    }
    error = sbwait_socket(&so->so_snd, so);
    if (error) {
      m_freem(control);
      return error;
    }
  }
}

int sosend_buf(socket *so, const char *buf, int len, int *queued) {
  int resid = len;
  *queued = 0;
  SOCKBUF_LOCK(&so->so_snd);
  for (;;) {
    int error = 0;
    if (so->so_snd.sb_state & SBS_CANTSENDMORE) {
      error = EPIPE;
    } else if (so->so_error) {
      error = so->so_error;
      so->so_error = 0;
    } else if (!(so->so_state & SS_ISCONNECTED)) {
      error = ENOTCONN;
    }
    if (error) {
      SOCKBUF_UNLOCK(&so->so_snd);
      return error;
    }
    long space = stream_space(&so->so_snd);
    if (space < resid && space < so->so_snd.sb_lowat) {
      if (so->so_state & SS_NBIO) {
        SOCKBUF_UNLOCK(&so->so_snd);
        return EAGAIN;
      }
      error = sbwait_socket(&so->so_snd, so);
      if (error) return error;
      SOCKBUF_LOCK(&so->so_snd);
      continue;
    }
    int chunk = static_cast<int>(lmin(space, resid));
    mbuf *m = m_buftombuf(buf, chunk, M_WAIT);
    resid -= chunk;
    space -= chunk;
    buf += chunk;
    SOCKBUF_UNLOCK(&so->so_snd);
    // Through the protocol switch: the socket-call layer hands over any
    // stream socket.
    error = so->so_proto->pr_usrreqs->pru_send(so, (resid > 0 && space > 0) ? PRUS_MORETOCOME : 0, m, nullptr,
                                               nullptr, nullptr);
    if (error) return error;
    *queued += chunk;
    SOCKBUF_LOCK(&so->so_snd);
    if (resid == 0) break;
  }
  SOCKBUF_UNLOCK(&so->so_snd);
  return 0;
}

int soreceive_gil(socket *so, sockaddr **psa, uio *uio, mbuf **mp0, mbuf **controlp, int *flagsp) {
  if ((flagsp && *flagsp) || mp0) return soreceive_generic(so, psa, uio, mp0, controlp, flagsp);
  if (psa) *psa = nullptr;
  if (controlp) *controlp = nullptr;
  sockbuf *sb = &so->so_rcv;
  int64_t orig_resid = uio->uio_resid;
  int waits = 0;
  for (;;) {
    SOCKBUF_LOCK(sb);
    int verdict = recv_check(so, uio->uio_resid);
    if (verdict == RECV_WAIT) {
      waits++;
      int error = sbwait_socket(sb, so);
      if (error) return error;
      continue;
    }
    if (verdict == RECV_PROGRESS) {
      SOCKBUF_UNLOCK(sb);
      return progress_once(so);
    }
    if (verdict != RECV_COPY) {
      SOCKBUF_UNLOCK(sb);
      return verdict == RECV_DONE ? 0 : verdict;
    }
    int64_t before = uio->uio_resid;
    for (mbuf *m = sb->sb_mb; m && uio->uio_resid > 0; m = sb->sb_mb) {
      int len = static_cast<int>(lmin(m->m_len, static_cast<long>(uio->uio_resid)));
      uiomove(mtod(m, caddr_t), len, uio);
      if (len == m->m_len) {
        drop_head(sb, m);
      } else {
        m->m_data += len;
        m->m_len -= len;
        sb->sb_cc -= static_cast<u_int>(len);
        break;
      }
    }
    // A receiver that had to wait and leaves the buffer nearly empty skips
    // the window update: the next request's reply makes it unneeded.
    bool skip_rcvd = waits > 0 && static_cast<uint32_t>(sb->sb_cc) * 100 / static_cast<uint32_t>(sb->sb_hiwat) <= 10;
    bool closed = (sb->sb_state & SBS_CANTRCVMORE) != 0;
    SOCKBUF_UNLOCK(sb);
    if (!skip_rcvd) so->so_proto->pr_usrreqs->pru_rcvd(so, 0);
    if (uio->uio_resid == before && orig_resid != 0 && !closed) continue;
    return 0;
  }
}

int soreceive_buf(socket *so, char *buf, int len, u_int *count) {
  sockbuf *sb = &so->so_rcv;
  int left = len;
  int error = 0;
  for (;;) {
    SOCKBUF_LOCK(sb);
    int verdict = recv_check(so, left);
    if (verdict == RECV_WAIT) {
      error = sbwait_socket(sb, so);
      if (error) break;
      continue;
    }
    if (verdict == RECV_PROGRESS) {
      SOCKBUF_UNLOCK(sb);
      error = progress_once(so);
      break;
    }
    if (verdict != RECV_COPY) {
      SOCKBUF_UNLOCK(sb);
      error = verdict == RECV_DONE ? 0 : verdict;
      break;
    }
    int before = left;
    for (mbuf *m = sb->sb_mb; m && left > 0; m = sb->sb_mb) {
      int n = imin(m->m_len, left);
      bcopy(mtod(m, caddr_t), buf + (len - left), static_cast<size_t>(n));
      left -= n;
      if (n == m->m_len) {
        drop_head(sb, m);
      } else {
        m->m_data += n;
        m->m_len -= n;
        sb->sb_cc -= static_cast<u_int>(n);
        break;
      }
    }
    bool closed = (sb->sb_state & SBS_CANTRCVMORE) != 0;
    SOCKBUF_UNLOCK(sb);
    so->so_proto->pr_usrreqs->pru_rcvd(so, 0);
    if (left == before && len != 0 && !closed) continue;
    break;
  }
  *count = static_cast<u_int>(len - left);
  return error;
}

}  // namespace bsd
