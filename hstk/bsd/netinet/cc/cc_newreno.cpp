// NewReno (RFC 5681 and RFC 6582): slow start and congestion avoidance
// with appropriate byte counting (RFC 3465), halving on three duplicate
// ACKs, and a recovery exit that avoids a burst. Its growth and idle
// restart are shared with cubic and htcp, which fall back on them in slow
// start.
//
// Callers: TCP through the hooks of newreno_cc_algo.

#include "bsd/netinet/cc/cc.h"
#include "bsd/netinet/tcp_var.h"

namespace bsd {

static int newreno_announced;

static int newreno_cb_init(cc_var *) {
  cc_announce(&newreno_announced, "newreno");
  return 0;
}

void newreno_grow(cc_var *ccv) {
  tcpcb *tp = ccv->tcp;
  if (IN_RECOVERY(tp->t_flags) || !(ccv->flags & CCF_CWND_LIMITED)) return;
  u_long cw = tp->snd_cwnd;
  u_long incr = tp->t_maxseg;
  if (cw > tp->snd_ssthresh) {
    // Congestion avoidance: one segment per window's worth acknowledged.
    if (V_tcp_do_rfc3465) {
      if (ccv->flags & CCF_ABC_SENTAWND)
        ccv->flags &= ~CCF_ABC_SENTAWND;
      else
        incr = 0;
    } else {
      incr = ulmax(incr * incr / cw, 1);
    }
  } else if (V_tcp_do_rfc3465) {
    // Slow start by bytes acknowledged, at most L segments per ACK (L = 1
    // while retransmitting after a time-out: snd_nxt is then behind).
    u_long limit = tp->snd_nxt == tp->snd_max ? static_cast<u_long>(V_tcp_abc_l_var) * tp->t_maxseg : tp->t_maxseg;
    incr = ulmin(static_cast<u_long>(ccv->bytes_this_ack), limit);
  }
  if (incr > 0) tp->snd_cwnd = ulmin(cw + incr, static_cast<u_long>(TCP_MAXWIN) << tp->snd_scale);
}

static void newreno_ack_received(cc_var *ccv, uint16_t type) {
  if (type == CC_ACK) newreno_grow(ccv);
}

// RFC 5681 4.1: after an idle period longer than the RTO the window
// restarts at no more than the initial window.
void newreno_after_idle(cc_var *ccv) {
  tcpcb *tp = ccv->tcp;
  u_long rw = V_tcp_do_rfc3390 ? tcp_initial_window(tp->t_maxseg) : 2UL * tp->t_maxseg;
  tp->snd_cwnd = ulmin(rw, tp->snd_cwnd);
}

static void newreno_cong_signal(cc_var *ccv, uint32_t type) {
  tcpcb *tp = ccv->tcp;
  if (type != CC_NDUPACK || IN_FASTRECOVERY(tp->t_flags)) return;
  if (!IN_CONGRECOVERY(tp->t_flags)) {
    u_long segs = ulmax(tp->snd_cwnd / 2 / tp->t_maxseg, 2);
    tp->snd_ssthresh = segs * tp->t_maxseg;
  }
  ENTER_RECOVERY(tp->t_flags);
}

// Leaving fast recovery: what is still in flight may be far below
// ssthresh; a window of that flight plus one segment lets slow start
// refill the pipe instead of a burst (RFC 6582 3.2 step 3).
static void newreno_post_recovery(cc_var *ccv) {
  tcpcb *tp = ccv->tcp;
  if (!IN_FASTRECOVERY(tp->t_flags)) return;
  if (SEQ_GT(ccv->curack + tp->snd_ssthresh, tp->snd_max))
    tp->snd_cwnd = tp->snd_max - ccv->curack + tp->t_maxseg;
  else
    tp->snd_cwnd = tp->snd_ssthresh;
}

cc_algo newreno_cc_algo = {
    "newreno",
    nullptr,
    nullptr,
    newreno_cb_init,
    nullptr,
    nullptr,
    newreno_ack_received,
    newreno_cong_signal,
    newreno_post_recovery,
    newreno_after_idle,
    {},
};

}  // namespace bsd
