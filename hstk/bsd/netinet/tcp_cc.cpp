// TCP's side of the congestion-control framework: the events input and
// the timers report (ACKs, duplicate ACKs, loss signals, the end of
// recovery, idle restarts) and the state common to every algorithm
// (initial window, byte counting, the RTO reduction, undoing a spurious
// time-out), before the connection's algorithm gets its hook.
//
// Callers: tcp_do_segment, tcp_output, tcp_timer_rexmt. Connection locked.

#include "bsd/netinet/tcp_var.h"

namespace bsd {

void cc_conn_init(tcpcb *tp) {
  // RFC 3390's initial window, or one segment after a lost SYN or SYN|ACK
  // (marked by a window of 1 byte) (RFC 5681 3.1).
  if (tp->snd_cwnd == 1)
    tp->snd_cwnd = tp->t_maxseg;
  else if (V_tcp_do_rfc3390)
    tp->snd_cwnd = tcp_initial_window(tp->t_maxseg);
  else if (tp->t_maxseg > 2190)
    tp->snd_cwnd = 2UL * tp->t_maxseg;
  else if (tp->t_maxseg > 1095)
    tp->snd_cwnd = 3UL * tp->t_maxseg;
  else
    tp->snd_cwnd = 4UL * tp->t_maxseg;
  if (tp->cc_algo->conn_init) tp->cc_algo->conn_init(tp->ccv);
}

void cc_ack_received(tcpcb *tp, tcphdr *th, uint16_t type) {
  cc_var *ccv = tp->ccv;
  ccv->bytes_this_ack = static_cast<int>(th->th_ack - tp->snd_una);
  // Growth only while the congestion window, not the peer's, limits us.
  if (tp->snd_cwnd <= tp->snd_wnd)
    ccv->flags |= CCF_CWND_LIMITED;
  else
    ccv->flags &= ~CCF_CWND_LIMITED;
  if (type == CC_ACK) {
    if (tp->snd_cwnd > tp->snd_ssthresh) {
      // Byte counting in avoidance (RFC 3465): one segment of growth per
      // window of bytes acknowledged.
      tp->t_bytes_acked += imin(ccv->bytes_this_ack, V_tcp_abc_l_var * static_cast<int>(tp->t_maxseg));
      if (tp->t_bytes_acked >= static_cast<int>(tp->snd_cwnd)) {
        tp->t_bytes_acked -= static_cast<int>(tp->snd_cwnd);
        ccv->flags |= CCF_ABC_SENTAWND;
      }
    } else {
      ccv->flags &= ~CCF_ABC_SENTAWND;
      tp->t_bytes_acked = 0;
    }
  }
  if (tp->cc_algo->ack_received) {
    ccv->curack = th->th_ack;
    tp->cc_algo->ack_received(ccv, type);
  }
}

void cc_cong_signal(tcpcb *tp, tcphdr *th, uint32_t type) {
  switch (type) {
    case CC_NDUPACK:
      if (!IN_FASTRECOVERY(tp->t_flags)) tp->snd_recover = tp->snd_max;
      break;
    case CC_RTO:
      // A time-out: half the flight becomes the threshold and slow start
      // restarts from one segment (RFC 5681 3.1, equation 4).
      tp->t_dupacks = 0;
      tp->t_bytes_acked = 0;
      EXIT_RECOVERY(tp->t_flags);
      tp->snd_ssthresh = ulmax(2, ulmin(tp->snd_wnd, tp->snd_cwnd) / 2 / tp->t_maxseg) * tp->t_maxseg;
      tp->snd_cwnd = tp->t_maxseg;
      break;
    case CC_RTO_ERR:
      // The ACK came too soon after the retransmission for the original to
      // have been lost: undo the time-out's reduction.
      TCPSTAT_INC(tcps_sndrexmitbad);
      tp->snd_cwnd = tp->snd_cwnd_prev;
      tp->snd_ssthresh = tp->snd_ssthresh_prev;
      tp->snd_recover = tp->snd_recover_prev;
      if (tp->t_flags & TF_WASFRECOVERY) ENTER_FASTRECOVERY(tp->t_flags);
      if (tp->t_flags & TF_WASCRECOVERY) ENTER_CONGRECOVERY(tp->t_flags);
      tp->snd_nxt = tp->snd_max;
      tp->t_badrxtwin = 0;
      break;
  }
  if (tp->cc_algo->cong_signal) {
    if (th) tp->ccv->curack = th->th_ack;
    tp->cc_algo->cong_signal(tp->ccv, type);
  }
}

void cc_post_recovery(tcpcb *tp, tcphdr *th) {
  if (tp->cc_algo->post_recovery) {
    tp->ccv->curack = th->th_ack;
    tp->cc_algo->post_recovery(tp->ccv);
  }
  tp->t_bytes_acked = 0;
}

void cc_after_idle(tcpcb *tp) {
  if (tp->cc_algo->after_idle) tp->cc_algo->after_idle(tp->ccv);
}

}  // namespace bsd
