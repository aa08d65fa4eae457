// CUBIC: after a loss the window follows W(t) = C (t - K)^3 + Wmax, a cubic
// in the time since the loss that is flat around the window where the
// loss happened (Wmax) and probes faster the further it gets from it,
// never growing slower than standard TCP would in the same time. Window
// reduction 0.8 (0.5 at the first loss), C 0.4, fast convergence 0.9.
//
// Time is measured in ticks; the formulas work in fixed point with
// CUBIC_FP fractional bits of a second.
//
// Callers: TCP through the hooks of cubic_cc_algo.

#include "bsd/netinet/cc/cc.h"
#include "bsd/netinet/tcp_var.h"
#include "bsd/sys/malloc.h"

namespace bsd {

MALLOC_DEFINE(M_CUBIC, "cubic data", "Per connection data required for the CUBIC congestion control algorithm");

namespace {

constexpr int CUBIC_FP = 10;                   // fractional bits
constexpr int64_t ONE = int64_t{1} << CUBIC_FP;
constexpr int64_t BETA_NUM = 8, BETA_DEN = 10;      // window kept after a loss
constexpr int64_t C_NUM = 4, C_DEN = 10;            // cubic scaling constant
constexpr int64_t FC_NUM = 9, FC_DEN = 10;          // fast convergence
constexpr u_int MIN_RTT_SAMPLES = 8;
constexpr int64_t MAX_EPOCH = int64_t{1} << (CUBIC_FP + 12);  // 4096 s: beyond it the window is capped anyway

struct cubic {
  int64_t K;                // seconds from the last loss to the plateau, fixed point
  u_long sum_rtt_ticks;     // RTT samples of this epoch
  u_long max_cwnd;          // Wmax: cwnd at the last loss (bytes)
  u_long prev_max_cwnd;
  u_int num_cong_events;
  int min_rtt_ticks;
  int mean_rtt_ticks;
  int epoch_ack_count;
  int t_last_cong;          // ticks at the last loss
};

int cubic_announced;

// Integer cube root (floor) by bisection on the bit length.
uint64_t icbrt(uint64_t v) {
  uint64_t r = 0;
  for (int s = 63 / 3 * 3; s >= 0; s -= 3) {
    r <<= 1;
    uint64_t b = 3 * r * (r + 1) + 1;
    if ((v >> s) >= b) {
      v -= b << s;
      r++;
    }
  }
  return r;
}

// K = cbrt(Wmax (1 - beta) / C), Wmax in segments, K in fixed-point seconds.
int64_t cubic_k(u_long wmax_segs) {
  unsigned __int128 x = static_cast<unsigned __int128>(wmax_segs) * (BETA_DEN - BETA_NUM) * C_DEN;
  x = (x << (3 * CUBIC_FP)) / (BETA_DEN * C_NUM);
  if (x >> 63) x = (static_cast<unsigned __int128>(1) << 63) - 1;
  return static_cast<int64_t>(icbrt(static_cast<uint64_t>(x)));
}

int64_t ticks_to_fp(int64_t t) { return t * ONE / hz; }

// W(t) in bytes for t ticks after the loss.
u_long cubic_cwnd(int64_t t_ticks, u_long wmax, u_int smss, int64_t K) {
  int64_t d = ticks_to_fp(t_ticks) - K;
  if (d > MAX_EPOCH) d = MAX_EPOCH;
  if (d < -MAX_EPOCH) d = -MAX_EPOCH;
  __int128 grow = static_cast<__int128>(d) * d * d * C_NUM * smss / C_DEN;
  grow >>= 3 * CUBIC_FP;
  __int128 w = static_cast<__int128>(wmax) + grow;
  if (w < smss) w = smss;
  if (w > (static_cast<__int128>(TCP_MAXWIN) << TCP_MAX_WINSHIFT)) w = static_cast<__int128>(TCP_MAXWIN) << TCP_MAX_WINSHIFT;
  return static_cast<u_long>(w);
}

// What standard TCP with the same reduction would have reached: beta Wmax
// plus 3 (1 - beta) / (1 + beta) segments per RTT.
u_long tcp_friendly_cwnd(int64_t t_ticks, int rtt_ticks, u_long wmax, u_int smss) {
  int64_t rtts_fp = t_ticks * ONE / imax(rtt_ticks, 1);
  int64_t add = rtts_fp * 3 * (BETA_DEN - BETA_NUM) * smss / (BETA_DEN + BETA_NUM) >> CUBIC_FP;
  return static_cast<u_long>(static_cast<int64_t>(wmax * BETA_NUM / BETA_DEN) + add);
}

void cubic_record_rtt(cc_var *ccv) {
  tcpcb *tp = ccv->tcp;
  if (tp->t_rttupdated < MIN_RTT_SAMPLES) return;
  auto *cd = static_cast<cubic *>(ccv->cc_data);
  int srtt_ticks = tp->t_srtt / TCP_RTT_SCALE;
  if (srtt_ticks < cd->min_rtt_ticks || cd->min_rtt_ticks == TCPTV_SRTTBASE) {
    cd->min_rtt_ticks = imax(1, srtt_ticks);
    // Until the first epoch's average exists, the smallest RTT stands in.
    if (cd->min_rtt_ticks > cd->mean_rtt_ticks) cd->mean_rtt_ticks = cd->min_rtt_ticks;
  }
  cd->sum_rtt_ticks += static_cast<u_long>(srtt_ticks);
  cd->epoch_ack_count++;
}

int cubic_cb_init(cc_var *ccv) {
  cc_announce(&cubic_announced, "cubic");
  auto *cd = static_cast<cubic *>(kern_malloc(sizeof(cubic), M_CUBIC, M_NOWAIT | M_ZERO));
  if (!cd) return ENOMEM;
  cd->min_rtt_ticks = TCPTV_SRTTBASE;
  cd->mean_rtt_ticks = 1;
  ccv->cc_data = cd;
  return 0;
}

void cubic_cb_destroy(cc_var *ccv) {
  kern_free(ccv->cc_data, M_CUBIC);
  ccv->cc_data = nullptr;
}

void cubic_conn_init(cc_var *ccv) {
  auto *cd = static_cast<cubic *>(ccv->cc_data);
  // A sane Wmax before any loss: probing starts from the initial window.
  cd->max_cwnd = ccv->tcp->snd_cwnd;
  cd->t_last_cong = ticks;
}

void cubic_ack_received(cc_var *ccv, uint16_t type) {
  tcpcb *tp = ccv->tcp;
  auto *cd = static_cast<cubic *>(ccv->cc_data);
  cubic_record_rtt(ccv);
  if (type != CC_ACK || IN_RECOVERY(tp->t_flags) || !(ccv->flags & CCF_CWND_LIMITED)) return;
  if (tp->snd_cwnd <= tp->snd_ssthresh || cd->min_rtt_ticks == TCPTV_SRTTBASE) {
    newreno_grow(ccv);
    return;
  }
  int64_t since = static_cast<int64_t>(ticks - cd->t_last_cong);
  u_long w_tf = tcp_friendly_cwnd(since, cd->mean_rtt_ticks, cd->max_cwnd, tp->t_maxseg);
  u_long w_next = cubic_cwnd(since + cd->mean_rtt_ticks, cd->max_cwnd, tp->t_maxseg, cd->K);
  ccv->flags &= ~CCF_ABC_SENTAWND;
  if (w_next < w_tf) {
    tp->snd_cwnd = w_tf;  // TCP-friendly region
  } else if (tp->snd_cwnd < w_next) {
    // Concave or convex region: reach W(t + RTT) one RTT from now.
    if (V_tcp_do_rfc3465)
      tp->snd_cwnd = w_next;
    else
      tp->snd_cwnd += (w_next - tp->snd_cwnd) * tp->t_maxseg / tp->snd_cwnd;
  }
  // Before the first loss Wmax follows the window up.
  if (cd->num_cong_events == 0 && cd->max_cwnd < tp->snd_cwnd) cd->max_cwnd = tp->snd_cwnd;
}

void cubic_after_idle(cc_var *ccv) {
  auto *cd = static_cast<cubic *>(ccv->cc_data);
  newreno_after_idle(ccv);
  cd->t_last_cong = ticks;
}

void cubic_cong_signal(cc_var *ccv, uint32_t type) {
  tcpcb *tp = ccv->tcp;
  auto *cd = static_cast<cubic *>(ccv->cc_data);
  switch (type) {
    case CC_NDUPACK:
      if (IN_FASTRECOVERY(tp->t_flags)) break;
      if (!IN_CONGRECOVERY(tp->t_flags)) {
        tp->snd_ssthresh = cd->num_cong_events == 0 ? tp->snd_cwnd / 2 : tp->snd_cwnd * BETA_NUM / BETA_DEN;
        cd->num_cong_events++;
        cd->prev_max_cwnd = cd->max_cwnd;
        cd->max_cwnd = tp->snd_cwnd;
      }
      ENTER_RECOVERY(tp->t_flags);
      break;
    case CC_RTO:
      // A single time-out may be spurious; the second one counts as a loss.
      if (tp->t_rxtshift >= 2) cd->num_cong_events++;
      cd->t_last_cong = ticks;
      break;
  }
}

void cubic_post_recovery(cc_var *ccv) {
  tcpcb *tp = ccv->tcp;
  auto *cd = static_cast<cubic *>(ccv->cc_data);
  // Fast convergence: a flow whose plateau keeps falling gives way sooner.
  if (cd->max_cwnd < cd->prev_max_cwnd) cd->max_cwnd = cd->max_cwnd * FC_NUM / FC_DEN;
  if (IN_FASTRECOVERY(tp->t_flags)) {
    if (SEQ_GT(ccv->curack + tp->snd_ssthresh, tp->snd_max))
      tp->snd_cwnd = tp->snd_max - ccv->curack + tp->t_maxseg;  // no burst out of recovery
    else
      tp->snd_cwnd = ulmax(1, cd->max_cwnd * BETA_NUM / BETA_DEN);
  }
  cd->t_last_cong = ticks;
  if (cd->epoch_ack_count > 0 && cd->sum_rtt_ticks >= static_cast<u_long>(cd->epoch_ack_count))
    cd->mean_rtt_ticks = static_cast<int>(cd->sum_rtt_ticks / static_cast<u_long>(cd->epoch_ack_count));
  cd->epoch_ack_count = 0;
  cd->sum_rtt_ticks = 0;
  cd->K = cubic_k(cd->max_cwnd / tp->t_maxseg);
}

}  // namespace

cc_algo cubic_cc_algo = {
    "cubic",
    nullptr,
    nullptr,
    cubic_cb_init,
    cubic_cb_destroy,
    cubic_conn_init,
    cubic_ack_received,
    cubic_cong_signal,
    cubic_post_recovery,
    cubic_after_idle,
    {},
};

// For the tests of the window function.
uint64_t cubic_test_icbrt(uint64_t v) { return icbrt(v); }
int64_t cubic_test_k(u_long wmax_segs) { return cubic_k(wmax_segs); }
u_long cubic_test_cwnd(int64_t t_ticks, u_long wmax, u_int smss, int64_t K) { return cubic_cwnd(t_ticks, wmax, smss, K); }

}  // namespace bsd
