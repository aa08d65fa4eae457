// TCP's self-contained pieces on a bare control block: the congestion
// controls (newreno, cubic, htcp) driven through TCP's events, the SACK
// scoreboard and the receiver's block list, options on the wire, and the
// initial sequence numbers. The clock is set by hand.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>
#include <string>
#include <vector>

#include "bsd/netinet/cc/cc.h"
#include "bsd/netinet/tcp_var.h"
#include "bsd/netinet/tcpip.h"
#include "bsd/sys/callout.h"
#include "bsd/sys/kernel.h"
#include "bsd/sys/sysctl.h"
#include "bsd/vm/uma.h"

namespace bsd {
uint64_t cubic_test_icbrt(uint64_t v);
int64_t cubic_test_k(u_long wmax_segs);
u_long cubic_test_cwnd(int64_t t_ticks, u_long wmax, u_int smss, int64_t K);
}  // namespace bsd

namespace {

using namespace bsd;

constexpr u_int MSS = 1460;

// A connection as congestion control sees it: sequence space and windows,
// no socket, no timers.
struct Conn {
  tcpcb_mem mem{};
  tcpcb *tp = &mem.tcb;
  explicit Conn(cc_algo *algo = &newreno_cc_algo) {
    tp->ccv = &tp->t_ccv;
    tp->ccv->tcp = tp;
    tp->cc_algo = algo;
    tp->t_maxseg = MSS;
    tp->snd_wnd = 1 << 30;
    tp->snd_ssthresh = static_cast<u_long>(TCP_MAXWIN) << TCP_MAX_WINSHIFT;
    tp->snd_cwnd = tp->snd_ssthresh;
    tp->snd_scale = 14;
    tp->snd_una = tp->snd_nxt = tp->snd_max = 1000;
    tp->t_state = TCPS_ESTABLISHED;
    if (algo->cb_init) {
      EXPECT_EQ(algo->cb_init(tp->ccv), 0);
    }
    cc_conn_init(tp);
  }
  ~Conn() {
    if (tp->cc_algo->cb_destroy) tp->cc_algo->cb_destroy(tp->ccv);
  }
  void send(u_long bytes) { tp->snd_nxt = tp->snd_max = tp->snd_max + static_cast<tcp_seq>(bytes); }
  // An ACK of `bytes` more, reported in tcp_do_segment's order: the end
  // of recovery, the ACK (still in recovery), then recovery's exit.
  void ack(u_long bytes) {
    tcphdr th{};
    th.th_ack = tp->snd_una + static_cast<tcp_seq>(bytes);
    bool ends = IN_FASTRECOVERY(tp->t_flags) && SEQ_GEQ(th.th_ack, tp->snd_recover);
    if (ends) cc_post_recovery(tp, &th);
    cc_ack_received(tp, &th, CC_ACK);
    if (ends) EXIT_RECOVERY(tp->t_flags);
    tp->snd_una = th.th_ack;
  }
  // Three duplicate ACKs: the loss signal of fast retransmit.
  void loss() {
    tcphdr th{};
    th.th_ack = tp->snd_una;
    cc_cong_signal(tp, &th, CC_NDUPACK);
  }
  void rtt_samples(int rtt_ticks, int n = 8) {
    for (int i = 0; i < n; i++) tcp_xmit_timer(tp, rtt_ticks + 1);
  }
};

class CC : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cc_init(nullptr);
    static bool registered = false;
    if (!registered) {
      for (cc_algo *a : {&newreno_cc_algo, &cubic_cc_algo, &htcp_cc_algo}) ASSERT_EQ(cc_register_algo(a), 0);
      registered = true;
    }
    tcp_timer_settings_init();
  }
  void SetUp() override { ticks = 1000; }
};

TEST_F(CC, InitialWindowFollowsRfc3390) {
  struct Case {
    u_int mss;
    u_long iw;
  } cases[] = {{536, 2144}, {1460, 4380}, {4000, 8000}, {9000, 18000}};
  for (auto c : cases) {
    Conn k;
    k.tp->t_maxseg = c.mss;
    cc_conn_init(k.tp);
    EXPECT_EQ(k.tp->snd_cwnd, c.iw) << "mss " << c.mss;
  }
  // After a lost SYN (window marked 1) it is one segment.
  Conn k;
  k.tp->snd_cwnd = 1;
  cc_conn_init(k.tp);
  EXPECT_EQ(k.tp->snd_cwnd, MSS);
}

TEST_F(CC, SlowStartCountsBytesAtMostTwoSegmentsPerAck) {
  Conn k;
  k.send(100 * MSS);
  u_long w = k.tp->snd_cwnd;
  k.ack(MSS);
  EXPECT_EQ(k.tp->snd_cwnd, w + MSS);
  k.ack(4 * MSS);  // a stretch ACK
  EXPECT_EQ(k.tp->snd_cwnd, w + 3 * MSS);
  k.ack(100);  // a partial segment counts its bytes
  EXPECT_EQ(k.tp->snd_cwnd, w + 3 * MSS + 100);
  // Retransmitting after a time-out (snd_nxt behind): one segment per ACK.
  k.tp->snd_nxt = k.tp->snd_una;
  k.ack(3 * MSS);
  EXPECT_EQ(k.tp->snd_cwnd, w + 4 * MSS + 100);
}

TEST_F(CC, AvoidanceGrowsOneSegmentPerWindowAcknowledged) {
  Conn k;
  k.tp->snd_cwnd = 10 * MSS;
  k.tp->snd_ssthresh = 5 * MSS;
  k.send(1000 * MSS);
  for (int i = 0; i < 9; i++) {
    k.ack(MSS);
    EXPECT_EQ(k.tp->snd_cwnd, 10 * MSS) << "after ACK " << i + 1;
  }
  k.ack(MSS);
  EXPECT_EQ(k.tp->snd_cwnd, 11 * MSS);
  // Limited by the peer's window, not ours: no growth.
  k.tp->snd_wnd = 5 * MSS;
  for (int i = 0; i < 30; i++) k.ack(MSS);
  EXPECT_EQ(k.tp->snd_cwnd, 11 * MSS);
}

TEST_F(CC, NewrenoHalvesOnceOnLossAndLeavesRecoveryWithoutBurst) {
  Conn k;
  k.tp->snd_cwnd = 20 * MSS;
  k.send(20 * MSS);
  k.loss();
  EXPECT_EQ(k.tp->snd_ssthresh, 10 * MSS);
  EXPECT_TRUE(IN_FASTRECOVERY(k.tp->t_flags));
  EXPECT_EQ(k.tp->snd_recover, k.tp->snd_max);
  k.tp->snd_cwnd = 25 * MSS;  // inflated by further duplicates
  k.loss();
  EXPECT_EQ(k.tp->snd_ssthresh, 10 * MSS) << "one reduction per window";
  k.send(2 * MSS);  // new data sent during recovery
  // The ACK that ends recovery leaves those 2 segments in flight: the
  // window is that flight plus one segment, not ssthresh's burst.
  k.ack(20 * MSS);
  EXPECT_FALSE(IN_RECOVERY(k.tp->t_flags));
  EXPECT_EQ(k.tp->snd_cwnd, 3 * MSS);
}

TEST_F(CC, RetransmissionTimeoutAndItsUndo) {
  Conn k;
  k.tp->snd_cwnd = 30 * MSS;
  k.tp->snd_wnd = 16 * MSS;
  k.send(16 * MSS);
  k.tp->snd_cwnd_prev = k.tp->snd_cwnd;
  k.tp->snd_ssthresh_prev = k.tp->snd_ssthresh;
  k.tp->snd_recover_prev = k.tp->snd_recover;
  cc_cong_signal(k.tp, nullptr, CC_RTO);
  EXPECT_EQ(k.tp->snd_ssthresh, 8 * MSS) << "half of the smaller window";
  EXPECT_EQ(k.tp->snd_cwnd, MSS);
  k.tp->snd_wnd = MSS;
  cc_cong_signal(k.tp, nullptr, CC_RTO);
  EXPECT_EQ(k.tp->snd_ssthresh, 2 * MSS) << "never below two segments";
  cc_cong_signal(k.tp, nullptr, CC_RTO_ERR);
  EXPECT_EQ(k.tp->snd_cwnd, 30 * MSS);
  EXPECT_EQ(k.tp->snd_ssthresh, static_cast<u_long>(TCP_MAXWIN) << TCP_MAX_WINSHIFT);
}

TEST_F(CC, IdleRestartCapsAtTheInitialWindow) {
  Conn k;
  k.tp->snd_cwnd = 40 * MSS;
  cc_after_idle(k.tp);
  EXPECT_EQ(k.tp->snd_cwnd, 4380u);
  k.tp->snd_cwnd = 2 * MSS;
  cc_after_idle(k.tp);
  EXPECT_EQ(k.tp->snd_cwnd, 2 * MSS);
}

TEST_F(CC, CubicRootAndPlateauTime) {
  struct Case {
    uint64_t v, root;
  } cases[] = {{0, 0}, {1, 1}, {7, 1}, {8, 2}, {26, 2}, {27, 3}, {1000000000000000000ULL, 1000000},
               {~0ULL, 2642245}};
  for (auto c : cases) EXPECT_EQ(cubic_test_icbrt(c.v), c.root) << c.v;
  // K = cbrt(Wmax (1 - 0.8) / 0.4): 100 segments -> cbrt(50) = 3.684 s.
  EXPECT_NEAR(static_cast<double>(cubic_test_k(100)) / 1024.0, 3.684, 0.01);
  // W(K) is the plateau; half a K later and earlier it is symmetric.
  int64_t K = cubic_test_k(100);
  u_long wmax = 100 * MSS;
  int64_t k_ticks = K * hz / 1024;
  EXPECT_NEAR(static_cast<double>(cubic_test_cwnd(k_ticks, wmax, MSS, K)), wmax, MSS);
  u_long before = cubic_test_cwnd(k_ticks / 2, wmax, MSS, K);
  u_long after = cubic_test_cwnd(k_ticks * 3 / 2, wmax, MSS, K);
  EXPECT_NEAR(static_cast<double>(wmax - before), static_cast<double>(after - wmax), 2.0 * MSS);
  EXPECT_LT(before, wmax);
}

TEST_F(CC, CubicReducesToPointEightAndClimbsBackToThePlateau) {
  Conn k(&cubic_cc_algo);
  // 200 ms: long enough that standard TCP's growth over K stays below the
  // cubic (with short RTTs CUBIC follows the TCP-friendly line instead).
  k.rtt_samples(20);
  k.tp->snd_cwnd = 100 * MSS;
  k.tp->snd_ssthresh = 50 * MSS;
  k.send(100000 * MSS);
  k.loss();
  EXPECT_EQ(k.tp->snd_ssthresh, 50 * MSS) << "the first loss halves";
  k.ack(MSS);  // ends recovery (everything before snd_recover acknowledged below)
  k.tp->snd_recover = k.tp->snd_una;
  k.ack(MSS);
  EXPECT_FALSE(IN_RECOVERY(k.tp->t_flags));
  // A second loss at the same window reduces by 0.8 only.
  k.tp->snd_cwnd = 100 * MSS;
  k.loss();
  EXPECT_EQ(k.tp->snd_ssthresh, 80 * MSS);
  tcphdr th{};
  th.th_ack = k.tp->snd_una;  // far below snd_max: no burst concern
  cc_post_recovery(k.tp, &th);
  EXPECT_EQ(k.tp->snd_cwnd, 80 * MSS);
  EXPECT_TRUE(IN_FASTRECOVERY(k.tp->t_flags));
  EXIT_RECOVERY(k.tp->t_flags);
  k.tp->snd_ssthresh = 80 * MSS - 1;
  // Concave approach: growth slows near Wmax and K (3.68 s) after the loss
  // the window is back at Wmax; then it probes beyond.
  int loss_ticks = ticks;
  u_long w1s = 0, w2s = 0;
  for (int t = 1; t <= 700; t++) {
    ticks = loss_ticks + t;
    for (int a = 0; a < 4; a++) k.ack(MSS);
    if (t == 100) w1s = k.tp->snd_cwnd;
    if (t == 200) w2s = k.tp->snd_cwnd;
    if (t == 368) {
      EXPECT_NEAR(static_cast<double>(k.tp->snd_cwnd), 100.0 * MSS, 3.0 * MSS) << "at K";
    }
  }
  EXPECT_GT(w1s - 80 * MSS, w2s - w1s) << "concave below the plateau";
  EXPECT_GT(k.tp->snd_cwnd, 110 * MSS) << "convex beyond it";
}

TEST_F(CC, CubicFastConvergenceGivesWayWhenThePlateauFalls) {
  Conn k(&cubic_cc_algo);
  k.rtt_samples(5);
  k.send(100000 * MSS);
  tcphdr th{};
  for (u_long w : {100ul, 60ul}) {
    k.tp->snd_cwnd = w * MSS;
    k.loss();
    th.th_ack = k.tp->snd_una;
    cc_post_recovery(k.tp, &th);
    EXIT_RECOVERY(k.tp->t_flags);
  }
  // The second plateau (60) is below the first (100): Wmax becomes 54.
  EXPECT_EQ(k.tp->snd_cwnd, 54 * MSS * 8 / 10);
}

TEST_F(CC, HtcpIncreaseGrowsWithTimeSinceLoss) {
  Conn k(&htcp_cc_algo);
  k.rtt_samples(5);
  k.send(100000 * MSS);
  k.tp->snd_cwnd = 40 * MSS;
  k.loss();
  EXPECT_EQ(k.tp->snd_ssthresh, 20 * MSS) << "the first loss halves";
  tcphdr th{};
  th.th_ack = k.tp->snd_una;
  cc_post_recovery(k.tp, &th);
  EXIT_RECOVERY(k.tp->t_flags);
  EXPECT_EQ(k.tp->snd_cwnd, 20 * MSS);
  k.tp->snd_ssthresh = 20 * MSS - 1;
  int loss_ticks = ticks;
  auto one_window = [&]() {
    u_long before = k.tp->snd_cwnd;
    for (u_long i = 0; i < before / MSS; i++) k.ack(MSS);
    return (k.tp->snd_cwnd - before) / MSS;
  };
  ticks = loss_ticks + hz / 2;
  EXPECT_EQ(one_window(), 1u) << "within a second of the loss: standard increase";
  ticks = loss_ticks + 2 * hz;
  // One second beyond: 1 + 10 + 0.25 -> 11 segments per window.
  EXPECT_EQ(one_window(), 11u);
  // A later loss uses beta 0.5 without adaptive backoff.
  k.tp->snd_cwnd = 60 * MSS;
  k.loss();
  EXPECT_EQ(k.tp->snd_ssthresh, 30 * MSS);
}

TEST_F(CC, DefaultAlgorithmByNameAndTheSysctls) {
  ASSERT_EQ(cc_find_algo("cubic"), &cubic_cc_algo);
  ASSERT_EQ(cc_find_algo("vegas"), nullptr);
  EXPECT_EQ(cc_register_algo(&cubic_cc_algo), EEXIST);
  sysctl_register_all(nullptr);
  char buf[64] = {};
  size_t len = sizeof(buf);
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.inet.tcp.cc.available", buf, &len, nullptr, 0, nullptr, 0), 0);
  EXPECT_STREQ(buf, "newreno, cubic, htcp");
  len = sizeof(buf);
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.inet.tcp.cc.algorithm", buf, &len, nullptr, 0, nullptr, 0), 0);
  EXPECT_STREQ(buf, "newreno");
  EXPECT_EQ(kernel_sysctlbyname(nullptr, "net.inet.tcp.cc.algorithm", nullptr, nullptr, "htcp", 4, nullptr, 0), 0);
  EXPECT_EQ(CC_DEFAULT(), &htcp_cc_algo);
  EXPECT_EQ(kernel_sysctlbyname(nullptr, "net.inet.tcp.cc.algorithm", nullptr, nullptr, "bogus", 5, nullptr, 0),
            ESRCH);
  EXPECT_EQ(CC_DEFAULT(), &htcp_cc_algo);
  EXPECT_EQ(cc_set_default("newreno"), 0);
}

// A fresh process per run: the announcements happen once per process.
TEST(CCAnnounce, Child) {
  const char *v = ::getenv("TCP_ANNOUNCE_CHILD");
  if (!v) GTEST_SKIP() << "runs as the child of OncePerAlgorithmAndOnlyWhenVerbose";
  hstk_verbose = atoi(v);
  cc_init(nullptr);
  for (int round = 0; round < 2; round++) {
    Conn a(&newreno_cc_algo), b(&cubic_cc_algo), c(&htcp_cc_algo);
  }
  fflush(stdout);
}

TEST(CCAnnounce, OncePerAlgorithmAndOnlyWhenVerbose) {
  char self[4096];
  ssize_t n_self = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n_self, 0);
  self[n_self] = '\0';
  for (int verbose : {0, 1}) {
    std::string cmd = "TCP_ANNOUNCE_CHILD=" + std::to_string(verbose) + " " + self +
                      " --gtest_filter=CCAnnounce.Child 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    ASSERT_EQ(pclose(p), 0) << out;
    for (const char *name : {"newreno", "cubic", "htcp"}) {
      std::string line = std::string("[HSTK|congestion control algorithm] ") + name + "\n";
      size_t count = 0;
      for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) count++;
      EXPECT_EQ(count, verbose ? 1u : 0u) << name << " in:\n" << out;
    }
  }
}

// ---- SACK ------------------------------------------------------------------------------------------

class Sack : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tcp_sack_init(); }
  void SetUp() override {
    tp->t_flags = TF_SACK_PERMIT;
    tp->snd_una = 1000;
    tp->snd_nxt = tp->snd_max = 11000;
  }
  void TearDown() override { tcp_free_sackholes(tp); }

  // An ACK with these SACK blocks.
  void ack(tcp_seq cum, std::vector<std::pair<tcp_seq, tcp_seq>> blocks) {
    u_char opt[40];
    for (size_t i = 0; i < blocks.size(); i++) {
      be(opt + 8 * i, blocks[i].first);
      be(opt + 8 * i + 4, blocks[i].second);
    }
    tcpopt to{};
    if (!blocks.empty()) {
      to.to_flags = TOF_SACK;
      to.to_nsacks = static_cast<uint8_t>(blocks.size());
      to.to_sacks = opt;
    }
    tcp_sack_doack(tp, &to, cum);
    if (SEQ_GT(cum, tp->snd_una)) tp->snd_una = cum;
  }
  static void be(u_char *p, uint32_t v) {
    p[0] = static_cast<u_char>(v >> 24);
    p[1] = static_cast<u_char>(v >> 16);
    p[2] = static_cast<u_char>(v >> 8);
    p[3] = static_cast<u_char>(v);
  }
  std::vector<std::pair<tcp_seq, tcp_seq>> holes() {
    std::vector<std::pair<tcp_seq, tcp_seq>> v;
    for (sackhole *h = tp->snd_holes.first; h; h = h->next) v.push_back({h->start, h->end});
    return v;
  }

  tcpcb_mem mem{};
  tcpcb *tp = &mem.tcb;
};

using Holes = std::vector<std::pair<tcp_seq, tcp_seq>>;

TEST_F(Sack, BlocksOpenHolesThatLaterReportsAndTheCumulativeAckClose) {
  ack(1000, {{2000, 3000}, {5000, 6000}, {8000, 11000}});
  EXPECT_EQ(holes(), (Holes{{1000, 2000}, {3000, 5000}, {6000, 8000}}));
  EXPECT_EQ(tp->snd_fack, 11000u);
  EXPECT_EQ(tp->snd_numholes, 3);
  // Part of the middle hole arrives, splitting it; the cumulative ACK
  // takes the first hole.
  ack(2000, {{3500, 4000}});
  EXPECT_EQ(holes(), (Holes{{3000, 3500}, {4000, 5000}, {6000, 8000}}));
  ack(3500, {{4000, 5000}, {6000, 7000}});
  EXPECT_EQ(holes(), (Holes{{7000, 8000}}));
  ack(11000, {});
  EXPECT_EQ(holes(), Holes{});
  EXPECT_EQ(tp->snd_numholes, 0);
}

TEST_F(Sack, BlocksOutsideTheSentWindowAreIgnored) {
  ack(1000, {{3000, 2000}, {500, 900}, {12000, 13000}, {9000, 12000}, {1000, 1500}});
  EXPECT_EQ(holes(), Holes{});
  ack(1000, {{9000, 10000}});
  EXPECT_EQ(holes(), (Holes{{1000, 9000}}));
}

TEST_F(Sack, RetransmissionWalksTheHolesAndCountsWhatIsStillInThem) {
  ack(1000, {{2000, 3000}, {5000, 6000}});
  int rexmt;
  sackhole *h = tcp_sack_output(tp, &rexmt);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->start, 1000u);
  tcp_sack_sent(tp, h, 1000);  // the whole first hole
  h = tcp_sack_output(tp, &rexmt);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->start, 3000u);
  EXPECT_EQ(rexmt, 1000);
  tcp_sack_sent(tp, h, 500);
  // The peer then reports the retransmitted half of the second hole: it
  // no longer counts as retransmitted data in a hole.
  ack(1000, {{3000, 3500}});
  tcp_sack_output(tp, &rexmt);
  EXPECT_EQ(rexmt, 1000);
  ack(2000, {});
  h = tcp_sack_output(tp, &rexmt);
  EXPECT_EQ(rexmt, 0);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->start, 3500u);
}

TEST_F(Sack, TheHoleLimitCountsOverflows) {
  int saved = V_tcp_sack_maxholes;
  V_tcp_sack_maxholes = 2;
  u_long before = V_tcpstat.tcps_sack_sboverflow;
  ack(1000, {{2000, 2100}, {3000, 3100}, {4000, 4100}, {5000, 5100}});
  EXPECT_EQ(tp->snd_numholes, 2);
  EXPECT_GT(V_tcpstat.tcps_sack_sboverflow, before);
  V_tcp_sack_maxholes = saved;
}

TEST_F(Sack, SndNxtSkipsDataThePeerHolds) {
  ack(1000, {{2000, 3000}, {5000, 6000}});
  struct Case {
    tcp_seq nxt, want;
  } cases[] = {{1500, 1500}, {2000, 3000}, {2500, 3000}, {4000, 4000}, {5500, 6000}};
  for (auto c : cases) {
    tp->snd_nxt = c.nxt;
    tcp_sack_adjust(tp);
    EXPECT_EQ(tp->snd_nxt, c.want) << c.nxt;
  }
}

TEST_F(Sack, ReceiverReportsTheNewestBlockFirstAndForgetsWhatIsDelivered) {
  using Blocks = std::vector<std::pair<tcp_seq, tcp_seq>>;
  auto blocks = [&]() {
    Blocks v;
    for (int i = 0; i < tp->rcv_numsacks; i++) v.push_back({tp->sackblks[i].start, tp->sackblks[i].end});
    return v;
  };
  tp->rcv_nxt = 1000;
  tcp_update_sack_list(tp, 2000, 2500);
  tcp_update_sack_list(tp, 4000, 4500);
  tcp_update_sack_list(tp, 6000, 6500);
  EXPECT_EQ(blocks(), (Blocks{{6000, 6500}, {4000, 4500}, {2000, 2500}}));
  // A segment joining two blocks merges them at the front.
  tcp_update_sack_list(tp, 4500, 6000);
  EXPECT_EQ(blocks(), (Blocks{{4000, 6500}, {2000, 2500}}));
  // The gap at rcv_nxt filled: that block goes once rcv_nxt passes it.
  tp->rcv_nxt = 2500;
  tcp_update_sack_list(tp, 1000, 2500);
  EXPECT_EQ(blocks(), (Blocks{{4000, 6500}}));
  // At most six remembered, the oldest dropped.
  for (tcp_seq s = 10000; s < 17000; s += 1000) tcp_update_sack_list(tp, s, s + 100);
  ASSERT_EQ(tp->rcv_numsacks, MAX_SACK_BLKS);
  EXPECT_EQ(tp->sackblks[0].start, 16000u);
  EXPECT_EQ(tp->sackblks[5].start, 11000u);
}

// ---- options ------------------------------------------------------------------------------------------

TEST(TcpOptions, SynOptionsInTheUsualLayoutAndBack) {
  tcpopt to{};
  to.to_flags = TOF_MSS | TOF_SCALE | TOF_SACKPERM | TOF_TS;
  to.to_mss = 1460;
  to.to_wscale = 7;
  to.to_tsval = 0x01020304;
  to.to_tsecr = 0;
  u_char opt[TCP_MAXOLEN];
  int len = tcp_addoptions(&to, opt);
  const u_char want[] = {2, 4, 0x05, 0xb4, 1, 3, 3, 7, 4, 2, 8, 10, 1, 2, 3, 4, 0, 0, 0, 0};
  ASSERT_EQ(len, static_cast<int>(sizeof(want)));
  EXPECT_EQ(std::memcmp(opt, want, sizeof(want)), 0);
  tcpopt back{};
  tcp_dooptions(&back, opt, len, TO_SYN);
  EXPECT_EQ(back.to_flags, to.to_flags);
  EXPECT_EQ(back.to_mss, 1460);
  EXPECT_EQ(back.to_wscale, 7);
  EXPECT_EQ(back.to_tsval, 0x01020304u);
  // Outside a SYN only the timestamps count.
  tcp_dooptions(&back, opt, len, 0);
  EXPECT_EQ(back.to_flags, TOF_TS);
}

TEST(TcpOptions, SackBlocksTakeWhatRoomTheTimestampsLeave) {
  sackblk blks[4] = {{100, 200}, {300, 400}, {500, 600}, {700, 800}};
  tcpopt to{};
  to.to_flags = TOF_TS | TOF_SACK;
  to.to_nsacks = 4;
  to.to_sacks = reinterpret_cast<u_char *>(blks);
  u_char opt[TCP_MAXOLEN];
  int len = tcp_addoptions(&to, opt);
  EXPECT_EQ(len, 40);
  tcpopt back{};
  tcp_dooptions(&back, opt, len, 0);
  EXPECT_EQ(back.to_flags, TOF_TS | TOF_SACK);
  EXPECT_EQ(back.to_nsacks, 3);
  // Without timestamps all four fit.
  to.to_flags = TOF_SACK;
  len = tcp_addoptions(&to, opt);
  tcp_dooptions(&back, opt, len, 0);
  EXPECT_EQ(back.to_nsacks, 4);
}

TEST(TcpOptions, MalformedListsAreReadUpToTheFaultOddLengthsIgnored) {
  // Outside a SYN: the timestamps count when they come before the fault,
  // and the segment is taken either way.
  struct Case {
    std::vector<u_char> opts;
    int flags;
  } cases[] = {
      {{1, 1, 8, 10, 1, 2, 3, 4, 5, 6, 7, 8, 0}, TOF_TS},        // NOPs, timestamps, EOL
      {{0, 8, 10, 1, 2, 3, 4, 5, 6, 7, 8, 0}, 0},                // anything after EOL is padding
      {{8, 10, 1, 2, 3, 4, 5, 6, 7, 8, 2, 0, 5, 0xb4}, TOF_TS},  // then a length 0, which would never advance
      {{2, 0, 8, 10, 1, 2, 3, 4, 5, 6, 7, 8}, 0},                // a length 0 first
      {{2, 1, 8, 10, 1, 2, 3, 4, 5, 6, 7, 8}, 0},                // below the kind and length bytes
      {{8, 10, 1, 2, 3, 4, 5, 6}, 0},                            // runs past the header
      {{8, 10, 1, 2, 3, 4, 5, 6, 7, 8, 1, 8}, TOF_TS},           // then a kind without its length byte
  };
  for (auto &c : cases) {
    std::unique_ptr<u_char[]> exact(new u_char[c.opts.size()]);
    std::memcpy(exact.get(), c.opts.data(), c.opts.size());
    tcpopt got{};
    tcp_dooptions(&got, exact.get(), static_cast<int>(c.opts.size()), 0);
    EXPECT_EQ(got.to_flags, c.flags) << ::testing::PrintToString(c.opts);
    if (c.flags & TOF_TS) {
      EXPECT_EQ(got.to_tsval, 0x01020304u);
      EXPECT_EQ(got.to_tsecr, 0x05060708u);
    }
  }
  // Options of the wrong length are skipped, the rest still read.
  u_char opts[] = {2, 3, 5, 1, 3, 3, 20, 4, 2};
  tcpopt to{};
  tcp_dooptions(&to, opts, sizeof(opts), TO_SYN);
  EXPECT_EQ(to.to_flags, TOF_SCALE | TOF_SACKPERM);
  EXPECT_EQ(to.to_wscale, TCP_MAX_WINSHIFT) << "a shift above 14 is taken as 14";
  // A malformed list is read up to its fault (a SYN's is taken so). Each
  // list sits in a block of its own size: nothing past it may be read.
  struct Fault {
    std::vector<u_char> opts;
    int flags;
  } faults[] = {
      {{3, 3, 7, 4, 0, 4, 2}, TOF_SCALE},                     // a zero length
      {{3, 3, 7, 4, 2, 8, 10, 1}, TOF_SCALE | TOF_SACKPERM},  // timestamps beyond the list
      {{4, 1, 3, 3, 7}, 0},                                   // SACK-permitted of length 1
      {{3, 3, 7, 2}, TOF_SCALE},                              // the last kind without its length byte
  };
  for (auto &f : faults) {
    std::unique_ptr<u_char[]> exact(new u_char[f.opts.size()]);
    std::memcpy(exact.get(), f.opts.data(), f.opts.size());
    tcpopt got{};
    tcp_dooptions(&got, exact.get(), static_cast<int>(f.opts.size()), TO_SYN);
    EXPECT_EQ(got.to_flags, f.flags) << ::testing::PrintToString(f.opts);
  }
}

// ---- initial sequence numbers ----------------------------------------------------------------------------

TEST(TcpIsn, KeyedHashMatchesItsReferenceVector) {
  // SipHash-2-4, key 00..0f, message 00..0e.
  uint64_t key[2] = {0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  u_char msg[15];
  for (int i = 0; i < 15; i++) msg[i] = static_cast<u_char>(i);
  EXPECT_EQ(tcp_siphash(key, msg, sizeof(msg)), 0xa129ca6149be45e5ULL);
  uint64_t empty = tcp_siphash(key, msg, 0);
  EXPECT_EQ(empty, 0x726fdb47dd0e0e31ULL);
}

TEST(TcpIsn, SameTupleMovesForwardDifferentTuplesScatter) {
  in_conninfo a{};
  a.inc_faddr.s_addr = 0x0200a8c0;
  a.inc_laddr.s_addr = 0x0100a8c0;
  a.inc_fport = 0x1234;
  a.inc_lport = 0x5000;
  tcp_seq a1 = tcp_new_isn(&a);
  tcp_seq a2 = tcp_new_isn(&a);
  // The clock part advances 1 per 4 us: a second number of a 4-tuple is
  // ahead of the first, but not by much.
  EXPECT_TRUE(SEQ_GEQ(a2, a1));
  EXPECT_LT(a2 - a1, 1000000u);
  // Neighbouring ports land anywhere: of 16 numbers taken at once, hardly
  // two fall within 2^16 of each other (each pair has a 2^-15 chance).
  std::vector<tcp_seq> isn;
  for (uint16_t port = 0; port < 16; port++) {
    in_conninfo b = a;
    b.inc_fport = htons(static_cast<uint16_t>(40000 + port));
    isn.push_back(tcp_new_isn(&b));
  }
  int close = 0;
  for (size_t i = 0; i < isn.size(); i++)
    for (size_t j = i + 1; j < isn.size(); j++)
      if (isn[i] - isn[j] < 0x10000u || isn[j] - isn[i] < 0x10000u) close++;
  EXPECT_LE(close, 1);
}

}  // namespace
