// H-TCP: the additive increase grows with the time since the last loss,
// alpha(D) = 1 + 10 (D - DL) + ((D - DL) / 2)^2 segments per RTT for D past
// DL (one second), so long-lived flows on fast long paths probe quickly
// while short ones behave like standard TCP. The reduction on loss is
// 0.5, or with adaptive backoff minRTT / maxRTT bounded to [0.5, 0.8];
// rtt_scaling makes the increase independent of the RTT.
//
// Callers: TCP through the hooks of htcp_cc_algo.

#include "bsd/netinet/cc/cc.h"
#include "bsd/netinet/tcp_var.h"
#include "bsd/sys/malloc.h"
#include "bsd/sys/sysctl.h"

namespace bsd {

MALLOC_DEFINE(M_HTCP, "htcp data", "Per connection data required for the HTCP congestion control algorithm");

static int htcp_adaptive_backoff = 0;
static int htcp_rtt_scaling = 0;

namespace {

constexpr int SHIFT = 8;                     // fixed point of alpha, beta and the RTT ratio
constexpr int ONE = 1 << SHIFT;
constexpr int MINBETA = ONE / 2;             // 0.5
constexpr int MAXBETA = ONE * 4 / 5;         // 0.8
constexpr int MINROWE = ONE / 10;            // bounds of RTT / RTTref
constexpr int MAXROWE = 2 * ONE;
constexpr int RTT_REF_MS = 100;
constexpr u_int MIN_RTT_SAMPLES = 8;
constexpr int MAX_ALPHA = 1 << 16;           // segments per RTT; the window caps growth anyway

struct htcp {
  int alpha;        // segments per RTT
  int beta;         // fixed point
  int maxrtt;       // t_srtt units; TCPTV_SRTTBASE until measured
  int minrtt;
  u_long prev_cwnd; // cwnd at the last loss
  int t_last_cong;  // ticks
};

int htcp_announced;

// alpha for `diff` ticks beyond the low-speed period.
int htcp_alpha_for(int diff) {
  int64_t d = static_cast<int64_t>(diff) * ONE / hz;  // seconds, fixed point
  int64_t a = ONE + 10 * d + ((d / 2) * (d / 2) >> SHIFT);
  a >>= SHIFT;
  return static_cast<int>(a > MAX_ALPHA ? MAX_ALPHA : a);
}

void htcp_recalc_beta(htcp *hd) {
  if (htcp_adaptive_backoff && hd->minrtt != TCPTV_SRTTBASE && hd->maxrtt != TCPTV_SRTTBASE)
    hd->beta = imin(imax(MINBETA, (hd->minrtt << SHIFT) / hd->maxrtt), MAXBETA);
  else
    hd->beta = MINBETA;
}

void htcp_recalc_alpha(cc_var *ccv, htcp *hd) {
  int now = ticks;
  // Across a wrap of the clock the difference is meaningless: start over.
  if (now - hd->t_last_cong < 0) hd->t_last_cong = now - hz;
  int diff = now - hd->t_last_cong - hz;
  if (diff <= 0) {
    hd->alpha = 1;
    return;
  }
  int alpha = htcp_alpha_for(diff);
  // Fairness between flows with different reductions: 2 (1 - beta) alpha.
  if (htcp_adaptive_backoff) alpha = imax(1, (2 * (ONE - hd->beta) * alpha) >> SHIFT);
  if (htcp_rtt_scaling) {
    // t_srtt is ticks << TCP_RTT_SHIFT; the reference is in ms.
    int64_t ref = static_cast<int64_t>(RTT_REF_MS) * hz / 1000 << TCP_RTT_SHIFT;
    int64_t rowe = (static_cast<int64_t>(ccv->tcp->t_srtt) << SHIFT) / (ref > 0 ? ref : 1);
    rowe = rowe < MINROWE ? MINROWE : (rowe > MAXROWE ? MAXROWE : rowe);
    alpha = imax(1, static_cast<int>((rowe * alpha) >> SHIFT));
  }
  hd->alpha = alpha;
}

void htcp_record_rtt(cc_var *ccv, htcp *hd) {
  tcpcb *tp = ccv->tcp;
  if ((tp->t_srtt < hd->minrtt || hd->minrtt == TCPTV_SRTTBASE) && !IN_RECOVERY(tp->t_flags)) hd->minrtt = tp->t_srtt;
  if (tp->t_srtt > hd->maxrtt && tp->t_rttupdated >= MIN_RTT_SAMPLES) hd->maxrtt = tp->t_srtt;
}

int htcp_cb_init(cc_var *ccv) {
  cc_announce(&htcp_announced, "htcp");
  auto *hd = static_cast<htcp *>(kern_malloc(sizeof(htcp), M_HTCP, M_NOWAIT | M_ZERO));
  if (!hd) return ENOMEM;
  hd->alpha = 1;
  hd->beta = MINBETA;
  hd->maxrtt = TCPTV_SRTTBASE;
  hd->minrtt = TCPTV_SRTTBASE;
  hd->t_last_cong = ticks;
  ccv->cc_data = hd;
  return 0;
}

void htcp_cb_destroy(cc_var *ccv) {
  kern_free(ccv->cc_data, M_HTCP);
  ccv->cc_data = nullptr;
}

void htcp_conn_init(cc_var *ccv) {
  static_cast<htcp *>(ccv->cc_data)->prev_cwnd = ccv->tcp->snd_cwnd;
}

void htcp_ack_received(cc_var *ccv, uint16_t type) {
  tcpcb *tp = ccv->tcp;
  auto *hd = static_cast<htcp *>(ccv->cc_data);
  htcp_record_rtt(ccv, hd);
  if (type != CC_ACK || IN_RECOVERY(tp->t_flags) || !(ccv->flags & CCF_CWND_LIMITED)) return;
  bool slow_start = tp->snd_cwnd <= tp->snd_ssthresh;
  // With byte counting, avoidance grows once per window acknowledged.
  if (V_tcp_do_rfc3465 && !slow_start && !(ccv->flags & CCF_ABC_SENTAWND)) return;
  htcp_recalc_beta(hd);
  htcp_recalc_alpha(ccv, hd);
  if (hd->alpha == 1 || slow_start) {
    newreno_grow(ccv);
  } else if (V_tcp_do_rfc3465) {
    tp->snd_cwnd += static_cast<u_long>(hd->alpha) * tp->t_maxseg;
    ccv->flags &= ~CCF_ABC_SENTAWND;
  } else {
    u_long segs = ulmax(tp->snd_cwnd / tp->t_maxseg, 1);
    tp->snd_cwnd += ((static_cast<u_long>(hd->alpha) << SHIFT) / segs * tp->t_maxseg) >> SHIFT;
  }
  tp->snd_cwnd = ulmin(tp->snd_cwnd, static_cast<u_long>(TCP_MAXWIN) << tp->snd_scale);
}

void htcp_after_idle(cc_var *ccv) {
  auto *hd = static_cast<htcp *>(ccv->cc_data);
  hd->alpha = 1;
  hd->prev_cwnd = 0;
  hd->t_last_cong = ticks;
  newreno_after_idle(ccv);
}

void htcp_cong_signal(cc_var *ccv, uint32_t type) {
  tcpcb *tp = ccv->tcp;
  auto *hd = static_cast<htcp *>(ccv->cc_data);
  switch (type) {
    case CC_NDUPACK:
      if (IN_FASTRECOVERY(tp->t_flags)) break;
      if (!IN_CONGRECOVERY(tp->t_flags)) {
        // Let maxrtt decay towards minrtt so that a shorter path shows.
        hd->maxrtt = (hd->minrtt + (hd->maxrtt - hd->minrtt) * 95) / 100;
        if (tp->snd_ssthresh == static_cast<u_long>(TCP_MAXWIN) << TCP_MAX_WINSHIFT) {
          tp->snd_ssthresh = (tp->snd_cwnd * MINBETA) >> SHIFT;  // first loss: halve
        } else {
          htcp_recalc_beta(hd);
          tp->snd_ssthresh = (tp->snd_cwnd * static_cast<u_long>(hd->beta)) >> SHIFT;
        }
        hd->t_last_cong = ticks;
        hd->prev_cwnd = tp->snd_cwnd;
      }
      ENTER_RECOVERY(tp->t_flags);
      break;
    case CC_RTO:
      if (tp->t_rxtshift >= 2) hd->t_last_cong = ticks;
      break;
  }
}

void htcp_post_recovery(cc_var *ccv) {
  tcpcb *tp = ccv->tcp;
  auto *hd = static_cast<htcp *>(ccv->cc_data);
  if (!IN_FASTRECOVERY(tp->t_flags)) return;
  if (SEQ_GT(ccv->curack + tp->snd_ssthresh, tp->snd_max)) {
    tp->snd_cwnd = tp->snd_max - ccv->curack + tp->t_maxseg;
  } else {
    u_long segs = (static_cast<u_long>(hd->beta) * hd->prev_cwnd / tp->t_maxseg) >> SHIFT;
    tp->snd_cwnd = ulmax(1, segs) * tp->t_maxseg;
  }
}

}  // namespace

cc_algo htcp_cc_algo = {
    "htcp",
    nullptr,
    nullptr,
    htcp_cb_init,
    htcp_cb_destroy,
    htcp_conn_init,
    htcp_ack_received,
    htcp_cong_signal,
    htcp_post_recovery,
    htcp_after_idle,
    {},
};

SYSCTL_DECL(_net_inet_tcp_cc);
SYSCTL_NODE(_net_inet_tcp_cc, OID_AUTO, htcp, CTLFLAG_RW, nullptr, "H-TCP related settings");
SYSCTL_UINT(_net_inet_tcp_cc_htcp, OID_AUTO, adaptive_backoff, CTLFLAG_RW, &htcp_adaptive_backoff, 0,
            "enable H-TCP adaptive backoff");
SYSCTL_UINT(_net_inet_tcp_cc_htcp, OID_AUTO, rtt_scaling, CTLFLAG_RW, &htcp_rtt_scaling, 0,
            "enable H-TCP RTT scaling");
SYSCTL_SET(cc_htcp_sysctls, &sysctl___net_inet_tcp_cc_htcp, &sysctl___net_inet_tcp_cc_htcp_adaptive_backoff,
           &sysctl___net_inet_tcp_cc_htcp_rtt_scaling);

}  // namespace bsd
