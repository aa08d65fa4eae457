// The socket's ioctl: the file requests (non-blocking mode, bytes ready,
// ownership), then interface requests (to the interface layer) and
// anything else (to the protocol).
//
// Caller: the Linux ioctl mapping and the socket-call layer.

#include "bsd/net/if_var.h"
#include "bsd/sys/protosw.h"
#include "bsd/sys/socketvar.h"
#include "bsd/sys/sockio.h"
#include "bsd/sys/systm.h"

namespace bsd {

int soo_ioctl(socket *so, u_long cmd, void *data, ucred *, thread *td) {
  int error = 0;
  switch (cmd) {
    case FIONBIO:
      SOCK_LOCK(so);
      if (*static_cast<int *>(data))
        so->so_state |= SS_NBIO;
      else
        so->so_state &= ~SS_NBIO;
      SOCK_UNLOCK(so);
      break;
    case FIOASYNC:
      // SIGIO is not served: the request is accepted and changes nothing
      // but the flag.
      SOCK_LOCK(so);
      if (*static_cast<int *>(data))
        so->so_state |= SS_ASYNC;
      else
        so->so_state &= ~SS_ASYNC;
      SOCK_UNLOCK(so);
      break;
    case FIONREAD:
      // Bytes a read can return: a datagram's address record and control
      // messages are never read as data, so they are not counted.
      SOCKBUF_LOCK(&so->so_rcv);
      *static_cast<int *>(data) = static_cast<int>(so->so_rcv.sb_cc - so->so_rcv.sb_ctl);
      SOCKBUF_UNLOCK(&so->so_rcv);
      break;
    case FIONWRITE:
      *static_cast<int *>(data) = static_cast<int>(so->so_snd.sb_cc);
      break;
    case FIONSPACE:
      if (so->so_snd.sb_hiwat < so->so_snd.sb_cc || so->so_snd.sb_mbmax < so->so_snd.sb_mbcnt)
        *static_cast<int *>(data) = 0;
      else
        *static_cast<int *>(data) = static_cast<int>(sbspace(&so->so_snd));
      break;
    case FIOSETOWN:
      error = fsetown(*static_cast<int *>(data), &so->so_sigio);
      break;
    case FIOGETOWN:
      *static_cast<int *>(data) = fgetown(&so->so_sigio);
      break;
    case SIOCSPGRP:
      error = fsetown(-(*static_cast<int *>(data)), &so->so_sigio);
      break;
    case SIOCGPGRP:
      *static_cast<int *>(data) = -fgetown(&so->so_sigio);
      break;
    case SIOCATMARK:
      SOCKBUF_LOCK(&so->so_rcv);
      *static_cast<int *>(data) = (so->so_rcv.sb_state & SBS_RCVATMARK) != 0;
      SOCKBUF_UNLOCK(&so->so_rcv);
      break;
    default:
      if (IOCGROUP(cmd) == 'i')
        error = ifioctl(so, cmd, static_cast<caddr_t>(data), td);
      else if (IOCGROUP(cmd) == 'r')
        error = EOPNOTSUPP;  // routing requests go through routing sockets
      else
        error = so->so_proto->pr_usrreqs->pru_control(so, cmd, static_cast<caddr_t>(data), nullptr, td);
      break;
  }
  return error;
}

}  // namespace bsd
