// The connection timers: retransmission with exponential backoff,
// zero-window probes, connection establishment and keepalive, the
// FIN_WAIT_2 limit, and the delayed ACK.
//
// Every timer is a callout on the connection's inpcb lock that returns
// with the lock released (CALLOUT_RETURNUNLOCKED): the wheel calls the
// handler with the inpcb write-locked, and a stop made under that lock
// cancels a run the wheel has already taken. A handler that may end the
// connection needs tcbinfo too, which comes before the inpcb in the lock
// order: it tries it, and when that fails it lets the inpcb go (holding a
// reference), takes both in order and checks that its run still stands.
//
// Callers: the progress thread's wheel. Below: tcp_output, tcp_drop,
// tcp_close, tcp_respond.

#include "bsd/net/route.h"
#include "bsd/netinet/in_pcb.h"
#include "bsd/netinet/tcp_var.h"
#include "bsd/netinet/tcpip.h"
#include "bsd/sys/socketvar.h"
#include "bsd/sys/sysctl.h"
#include "bsd/sys/systm.h"

namespace bsd {

const int tcp_backoff[TCP_MAXRXTSHIFT + 1] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 512, 512, 512};
const int tcp_syn_backoff[TCP_MAXRXTSHIFT + 1] = {1, 1, 1, 1, 1, 2, 4, 8, 16, 32, 64, 64, 64};
const int tcp_totbackoff = 2559;  // the sum of tcp_backoff

int tcp_keepinit;
int tcp_keepidle;
int tcp_keepintvl;
int tcp_keepcnt = TCPTV_KEEPCNT;
int tcp_delacktime;
int tcp_maxpersistidle;
int tcp_msl;
int tcp_rexmit_min;
int tcp_rexmit_slop;
int tcp_finwait2_timeout;
int tcp_fast_finwait2_recycle = 0;
int always_keepalive = 1;

void tcp_timer_settings_init() {
  tcp_keepinit = TCPTV_KEEP_INIT;
  tcp_keepidle = TCPTV_KEEP_IDLE;
  tcp_keepintvl = TCPTV_KEEPINTVL;
  tcp_maxpersistidle = TCPTV_KEEP_IDLE;
  tcp_msl = TCPTV_MSL;
  tcp_rexmit_min = TCPTV_MIN;
  if (tcp_rexmit_min < 1) tcp_rexmit_min = 1;
  tcp_rexmit_slop = TCPTV_CPU_VAR;
  tcp_finwait2_timeout = TCPTV_FINWAIT2_TIMEOUT;
  tcp_delacktime = TCPTV_DELACK;
}

void tcp_timer_init(tcpcb *tp) {
  rwlock *lk = &tp->t_inpcb->inp_lock;
  tcp_timer *tt = tp->t_timers;
  callout_init_rw(&tt->tt_rexmt, lk, CALLOUT_RETURNUNLOCKED);
  callout_init_rw(&tt->tt_persist, lk, CALLOUT_RETURNUNLOCKED);
  callout_init_rw(&tt->tt_keep, lk, CALLOUT_RETURNUNLOCKED);
  callout_init_rw(&tt->tt_2msl, lk, CALLOUT_RETURNUNLOCKED);
  callout_init_rw(&tt->tt_delack, lk, CALLOUT_RETURNUNLOCKED);
}

void tcp_timer_bad(int which) { panic("tcp_timer_activate: bad timer %d", which); }

void tcp_timer_stop_all(tcpcb *tp) {
  tcp_timer *tt = tp->t_timers;
  callout_stop(&tt->tt_rexmt);
  callout_stop(&tt->tt_persist);
  callout_stop(&tt->tt_keep);
  callout_stop(&tt->tt_2msl);
  callout_stop(&tt->tt_delack);
}

namespace {

// Entered with the inpcb write-locked by the wheel. Takes tcbinfo as well
// when `info` is set. False when the run no longer stands (the block was
// dropped or discarded, or the timer stopped or re-armed while the lock
// was let go); every lock is then released.
bool timer_enter(tcpcb *tp, callout *c, bool info) {
  inpcb *inp = tp->t_inpcb;
  if (info && !INP_INFO_TRY_WLOCK(&V_tcbinfo)) {
    in_pcbref(inp);
    INP_WUNLOCK(inp);
    INP_INFO_WLOCK(&V_tcbinfo);
    INP_WLOCK(inp);
    if (in_pcbrele(inp)) {  // gone (and unlocked) meanwhile
      INP_INFO_WUNLOCK(&V_tcbinfo);
      return false;
    }
    // Stopped (not active any more) or re-armed (pending again) meanwhile.
    if (callout_pending(c) || !callout_active(c) || inp->inp_ppcb != tp) {
      INP_WUNLOCK(inp);
      INP_INFO_WUNLOCK(&V_tcbinfo);
      return false;
    }
  }
  callout_deactivate(c);
  if ((inp->inp_flags & (INP_DROPPED | INP_TIMEWAIT)) || inp->inp_ppcb != tp) {
    INP_WUNLOCK(inp);
    if (info) INP_INFO_WUNLOCK(&V_tcbinfo);
    return false;
  }
  return true;
}

void timer_exit(tcpcb *tp, inpcb *inp, bool info) {
  if (tp) INP_WUNLOCK(inp);
  if (info) INP_INFO_WUNLOCK(&V_tcbinfo);
}

}  // namespace

void tcp_timer_delack(void *xtp) {
  auto *tp = static_cast<tcpcb *>(xtp);
  inpcb *inp = tp->t_inpcb;
  if (!timer_enter(tp, &tp->t_timers->tt_delack, false)) return;
  tp->t_flags |= TF_ACKNOW;
  TCPSTAT_INC(tcps_delack);
  (void)tcp_output(tp);
  INP_WUNLOCK(inp);
}

void tcp_timer_2msl(void *xtp) {
  auto *tp = static_cast<tcpcb *>(xtp);
  inpcb *inp = tp->t_inpcb;
  if (!timer_enter(tp, &tp->t_timers->tt_2msl, true)) return;
  // FIN_WAIT_2 after the user closed: the peer may never send its FIN.
  // Give up once the connection has been idle for the keepalive limit
  // (or at once with fast recycling, the receiving side being closed).
  if (tcp_fast_finwait2_recycle && tp->t_state == TCPS_FIN_WAIT_2 && inp->inp_socket &&
      (inp->inp_socket->so_rcv.sb_state & SBS_CANTRCVMORE)) {
    TCPSTAT_INC(tcps_finwait2_drops);
    tp = tcp_close(tp);
  } else if (tp->t_state != TCPS_TIME_WAIT && ticks - static_cast<int>(tp->t_rcvtime) <= TP_MAXIDLE(tp)) {
    callout_reset(&tp->t_timers->tt_2msl, TP_KEEPINTVL(tp), tcp_timer_2msl, tp);
  } else {
    tp = tcp_close(tp);
  }
  timer_exit(tp, inp, true);
}

void tcp_timer_keep(void *xtp) {
  auto *tp = static_cast<tcpcb *>(xtp);
  inpcb *inp = tp->t_inpcb;
  if (!timer_enter(tp, &tp->t_timers->tt_keep, true)) return;
  TCPSTAT_INC(tcps_keeptimeo);
  if (tp->t_state < TCPS_ESTABLISHED) goto dropit;  // the handshake took too long
  if ((always_keepalive || (inp->inp_socket->so_options & SO_KEEPALIVE)) && tp->t_state <= TCPS_CLOSING) {
    if (ticks - static_cast<int>(tp->t_rcvtime) >= TP_KEEPIDLE(tp) + TP_MAXIDLE(tp)) goto dropit;
    // A segment one byte left of the window forces the peer to answer:
    // an ACK when it still has the connection, a RST when it lost it.
    TCPSTAT_INC(tcps_keepprobe);
    if (tcptemp *t = tcpip_maketemplate(inp)) {
      tcp_respond(tp, t->tt_ipgen, &t->tt_t, nullptr, tp->rcv_nxt, tp->snd_una - 1, 0);
      tcptemp_free(t);
    }
    callout_reset(&tp->t_timers->tt_keep, TP_KEEPINTVL(tp), tcp_timer_keep, tp);
  } else {
    callout_reset(&tp->t_timers->tt_keep, TP_KEEPIDLE(tp), tcp_timer_keep, tp);
  }
  timer_exit(tp, inp, true);
  return;
dropit:
  TCPSTAT_INC(tcps_keepdrops);
  tp = tcp_drop(tp, ETIMEDOUT);
  timer_exit(tp, inp, true);
}

void tcp_timer_persist(void *xtp) {
  auto *tp = static_cast<tcpcb *>(xtp);
  inpcb *inp = tp->t_inpcb;
  if (!timer_enter(tp, &tp->t_timers->tt_persist, true)) return;
  TCPSTAT_INC(tcps_persisttimeo);
  // The window stays closed and nothing answers: once fully backed off,
  // give up when the silence lasted as long as retransmission would allow.
  if (tp->t_rxtshift == TCP_MAXRXTSHIFT &&
      (ticks - static_cast<int>(tp->t_rcvtime) >= tcp_maxpersistidle ||
       ticks - static_cast<int>(tp->t_rcvtime) >= TCP_REXMTVAL(tp) * tcp_totbackoff)) {
    TCPSTAT_INC(tcps_persistdrop);
    tp = tcp_drop(tp, ETIMEDOUT);
    timer_exit(tp, inp, true);
    return;
  }
  tcp_setpersist(tp);
  tp->t_flags |= TF_FORCEDATA;
  (void)tcp_output(tp);
  tp->t_flags &= ~TF_FORCEDATA;
  timer_exit(tp, inp, true);
}

void tcp_timer_rexmt(void *xtp) {
  auto *tp = static_cast<tcpcb *>(xtp);
  inpcb *inp = tp->t_inpcb;
  if (!timer_enter(tp, &tp->t_timers->tt_rexmt, true)) return;
  tcp_free_sackholes(tp);
  if (++tp->t_rxtshift > TCP_MAXRXTSHIFT) {
    tp->t_rxtshift = TCP_MAXRXTSHIFT;
    TCPSTAT_INC(tcps_timeoutdrop);
    tp = tcp_drop(tp, tp->t_softerror ? tp->t_softerror : ETIMEDOUT);
    timer_exit(tp, inp, true);
    return;
  }
  if (tp->t_rxtshift == 1 && tp->t_state >= TCPS_ESTABLISHED) {
    // The first time-out may be spurious: remember enough to undo it if
    // the ACK that arrives within half an RTT proves it so.
    tp->snd_cwnd_prev = tp->snd_cwnd;
    tp->snd_ssthresh_prev = tp->snd_ssthresh;
    tp->snd_recover_prev = tp->snd_recover;
    if (IN_FASTRECOVERY(tp->t_flags))
      tp->t_flags |= TF_WASFRECOVERY;
    else
      tp->t_flags &= ~TF_WASFRECOVERY;
    if (IN_CONGRECOVERY(tp->t_flags))
      tp->t_flags |= TF_WASCRECOVERY;
    else
      tp->t_flags &= ~TF_WASCRECOVERY;
    tp->t_badrxtwin = static_cast<u_int>(ticks + (tp->t_srtt >> (TCP_RTT_SHIFT + 1)));
  }
  TCPSTAT_INC(tcps_rexmttimeo);
  int rexmt = TCP_REXMTVAL(tp) *
              (tp->t_state == TCPS_SYN_SENT ? tcp_syn_backoff[tp->t_rxtshift] : tcp_backoff[tp->t_rxtshift]);
  TCPT_RANGESET(tp->t_rxtcur, rexmt, static_cast<int>(tp->t_rttmin), TCPTV_REXMTMAX);
  // A peer that does not answer our SYN may be dropping it for its options.
  if (tp->t_state == TCPS_SYN_SENT && tp->t_rxtshift == 3) tp->t_flags &= ~(TF_REQ_SCALE | TF_REQ_TSTMP);
  // Backed off this far, the route and the RTT estimate are suspect: the
  // next segment looks the route up again.
  if (tp->t_rxtshift > TCP_MAXRXTSHIFT / 4) {
    RO_RTFREE(&inp->inp4_route);
    tp->t_rttvar += tp->t_srtt >> TCP_RTT_SHIFT;
    tp->t_srtt = 0;
  }
  tp->snd_nxt = tp->snd_una;
  tp->snd_recover = tp->snd_max;
  tp->t_flags |= TF_ACKNOW;
  tp->t_rtttime = 0;
  cc_cong_signal(tp, nullptr, CC_RTO);
  // A lost SYN means a congested path: the window starts at one segment.
  if (tp->t_state == TCPS_SYN_SENT) tp->snd_cwnd = 1;
  (void)tcp_output(tp);
  timer_exit(tp, inp, true);
}

// ---- sysctls (milliseconds, kept in ticks) ---------------------------------------------------------

SYSCTL_DECL(_net_inet_tcp);
SYSCTL_PROC(_net_inet_tcp, OID_AUTO, keepinit, CTLTYPE_INT | CTLFLAG_RW, &tcp_keepinit, 0, sysctl_msec_to_ticks,
            "I", "time to establish connection");
SYSCTL_PROC(_net_inet_tcp, OID_AUTO, keepidle, CTLTYPE_INT | CTLFLAG_RW, &tcp_keepidle, 0, sysctl_msec_to_ticks,
            "I", "time before keepalive probes begin");
SYSCTL_PROC(_net_inet_tcp, OID_AUTO, keepintvl, CTLTYPE_INT | CTLFLAG_RW, &tcp_keepintvl, 0,
            sysctl_msec_to_ticks, "I", "time between keepalive probes");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, keepcnt, CTLFLAG_RW, &tcp_keepcnt, 0,
           "Number of keepalive probes to send");
SYSCTL_PROC(_net_inet_tcp, OID_AUTO, delacktime, CTLTYPE_INT | CTLFLAG_RW, &tcp_delacktime, 0,
            sysctl_msec_to_ticks, "I", "Time before a delayed ACK is sent");
SYSCTL_PROC(_net_inet_tcp, OID_AUTO, msl, CTLTYPE_INT | CTLFLAG_RW, &tcp_msl, 0, sysctl_msec_to_ticks, "I",
            "Maximum segment lifetime");
SYSCTL_PROC(_net_inet_tcp, OID_AUTO, rexmit_min, CTLTYPE_INT | CTLFLAG_RW, &tcp_rexmit_min, 0,
            sysctl_msec_to_ticks, "I", "Minimum Retransmission Timeout");
SYSCTL_PROC(_net_inet_tcp, OID_AUTO, rexmit_slop, CTLTYPE_INT | CTLFLAG_RW, &tcp_rexmit_slop, 0,
            sysctl_msec_to_ticks, "I", "Retransmission Timer Slop");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, always_keepalive, CTLFLAG_RW, &always_keepalive, 0,
           "Assume SO_KEEPALIVE on all TCP connections");
SYSCTL_PROC(_net_inet_tcp, OID_AUTO, finwait2_timeout, CTLTYPE_INT | CTLFLAG_RW, &tcp_finwait2_timeout, 0,
            sysctl_msec_to_ticks, "I", "FIN-WAIT2 timeout");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, fast_finwait2_recycle, CTLFLAG_RW, &tcp_fast_finwait2_recycle, 0,
           "Recycle closed FIN_WAIT_2 connections faster");
SYSCTL_SET(tcp_timer_sysctls, &sysctl___net_inet_tcp_keepinit, &sysctl___net_inet_tcp_keepidle,
           &sysctl___net_inet_tcp_keepintvl, &sysctl___net_inet_tcp_keepcnt, &sysctl___net_inet_tcp_delacktime,
           &sysctl___net_inet_tcp_msl, &sysctl___net_inet_tcp_rexmit_min, &sysctl___net_inet_tcp_rexmit_slop,
           &sysctl___net_inet_tcp_always_keepalive, &sysctl___net_inet_tcp_finwait2_timeout,
           &sysctl___net_inet_tcp_fast_finwait2_recycle);

}  // namespace bsd
