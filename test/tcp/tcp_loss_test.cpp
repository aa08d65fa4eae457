// Loss and its recovery, against a scripted receiving peer that drops
// chosen segments: fast retransmit with NewReno and with SACK, several
// holes in one SACK episode, the retransmission timer's backoff and its
// end, and a SYN nobody answers.

#include <gtest/gtest.h>

#include <set>

#include "bsd/netinet/in_pcb.h"
#include "bsd/sys/socketvar.h"
#include "tcp_pkt.h"

namespace tcppkt {
namespace {

using namespace bsd;

class Loss : public ConnTest {
 protected:
  void SetUp() override { TcpTest::SetUp(); }
  void open(bool sack) {
    l = Sock();
    ASSERT_EQ(l.bind(INADDR_ANY, 80), 0);
    ASSERT_EQ(l.listen(), 0);
    Opts o = linux_syn_opts(p.ts_clock++);
    o.sackperm = sack;
    ConnTest::open(&o);
    rx.sack = sack;
    tp = s.tp();
  }
  static int count_seq(const std::vector<Seg> &v, uint32_t seq) {
    int n = 0;
    for (auto &x : v) n += x.seq == seq;
    return n;
  }
  // Every segment the stack has sent so far.
  std::vector<Seg> sent() {
    std::vector<Seg> v;
    while (link->pending()) v.push_back(p.take(link));
    return v;
  }
  // Receives the segments (but those whose index is in `lost`) and ACKs
  // each one as it comes, like a receiver without delayed ACKs.
  void receive(const std::vector<Seg> &segs, const std::set<size_t> &lost = {}) {
    for (size_t i = 0; i < segs.size(); i++) {
      if (lost.count(i)) continue;
      rx.deliver(p, segs[i]);
      rx.ack(link, p);
    }
  }
  // ACKs until everything is through, with no loss; returns false when
  // the stack stops sending before that.
  bool drain(size_t total) {
    for (int round = 0; round < 200 && rx.stream.size() < total; round++) {
      std::vector<Seg> v = sent();
      if (v.empty()) return false;
      receive(v);
    }
    return rx.stream.size() == total;
  }
  // Grows the congestion window with loss-free rounds until at least
  // `segs` segments are in flight at once; returns those.
  std::vector<Seg> grow_to(size_t segs) {
    for (int round = 0; round < 20; round++) {
      std::vector<Seg> v = sent();
      if (v.size() >= segs) return v;
      receive(v);
    }
    ADD_FAILURE() << "the window did not grow to " << segs << " segments";
    return {};
  }

  // The connection's count of segments sent again, from TCP_INFO.
  static uint32_t total_retrans(Sock &c) {
    linux_tcp_info ti{};
    sockopt so{SOPT_GET, IPPROTO_TCP, LINUX_TCP_INFO, &ti, sizeof ti, nullptr};
    EXPECT_EQ(sogetopt(c.so(), &so), 0);
    return ti.tcpi_total_retrans;
  }

  Receiver rx;
  tcpcb *tp = nullptr;
};

TEST_F(Loss, ACleanTransferCountsNoRetransmission) {
  open(true);
  Bytes data = pkt::pattern(30000, 7);
  ASSERT_EQ(s.send(data), 0);
  EXPECT_TRUE(drain(data.size()));
  EXPECT_EQ(rx.stream, data);
  EXPECT_EQ(total_retrans(s), 0u);
}

TEST_F(Loss, OneLossWithFourInFlightIsRepairedByFastRetransmitWithoutSack) {
  open(false);
  Bytes data = pkt::pattern(30000, 1);
  ASSERT_EQ(s.send(data), 0);
  std::vector<Seg> flight = grow_to(6);
  ASSERT_GE(flight.size(), 6u);
  u_long timeouts = V_tcpstat.tcps_rexmttimeo;
  u_long rexmits = V_tcpstat.tcps_sndrexmitpack;
  EXPECT_EQ(total_retrans(s), 0u) << "the loss-free rounds";
  // The first of the flight is lost: the rest draw duplicate ACKs.
  receive(flight, {0});
  // The first two duplicates each let a new segment go (limited
  // transmit); the third brings the lost one again.
  std::vector<Seg> after = sent();
  ASSERT_GE(after.size(), 3u);
  EXPECT_EQ(after[2].seq, flight[0].seq) << "the lost segment, resent at the third duplicate";
  EXPECT_EQ(after[2].data, flight[0].data);
  EXPECT_EQ(after[0].seq, flight.back().seq + flight.back().len());
  EXPECT_TRUE(IN_FASTRECOVERY(tp->t_flags));
  EXPECT_EQ(V_tcpstat.tcps_sndrexmitpack - rexmits, 1u);
  EXPECT_EQ(total_retrans(s), 1u);
  receive(after);
  EXPECT_TRUE(drain(data.size()));
  EXPECT_EQ(rx.stream, data);
  EXPECT_FALSE(IN_RECOVERY(tp->t_flags));
  EXPECT_EQ(V_tcpstat.tcps_rexmttimeo, timeouts) << "no time-out was needed";
}

TEST_F(Loss, OneLossIsRepairedFromTheSackScoreboard) {
  open(true);
  Bytes data = pkt::pattern(30000, 2);
  ASSERT_EQ(s.send(data), 0);
  std::vector<Seg> flight = grow_to(6);
  ASSERT_GE(flight.size(), 6u);
  u_long episodes = V_tcpstat.tcps_sack_recovery_episode;
  u_long timeouts = V_tcpstat.tcps_rexmttimeo;
  receive(flight, {1});
  std::vector<Seg> after = sent();
  EXPECT_EQ(count_seq(after, flight[1].seq), 1) << "the hole, once, with no time passing";
  EXPECT_EQ(V_tcpstat.tcps_sack_recovery_episode - episodes, 1u);
  receive(after);
  EXPECT_TRUE(drain(data.size()));
  EXPECT_EQ(rx.stream, data);
  EXPECT_EQ(V_tcpstat.tcps_rexmttimeo, timeouts);
}

// SACK reports count as duplicates however they come (RFC 6675): on the
// peer's own data segments, each with a window of its own, or all in one
// ACK that reports three segments beyond the hole.
TEST_F(Loss, SackReportsStartFastRetransmitOnDataSegmentsOrInOneAck) {
  struct Case {
    const char *what;
    bool peer_data;  // the reports ride on segments of the peer's data
    bool one_ack;    // one ACK after the rest of the flight, not one each
  } cases[] = {
      {"on the peer's data segments", true, false},
      {"in one ACK", false, true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    open(true);
    Bytes data = pkt::pattern(30000, 6);
    ASSERT_EQ(s.send(data), 0);
    std::vector<Seg> flight = grow_to(6);
    ASSERT_GE(flight.size(), 6u);
    u_long timeouts = V_tcpstat.tcps_rexmttimeo;
    u_long episodes = V_tcpstat.tcps_sack_recovery_episode;
    Bytes theirs;
    // The first of the flight is lost.
    for (size_t i = 1; i < flight.size(); i++) {
      rx.deliver(p, flight[i]);
      if (k.one_ack) continue;
      Bytes d = k.peer_data ? pkt::pattern(100, static_cast<uint8_t>(i)) : Bytes{};
      theirs.insert(theirs.end(), d.begin(), d.end());
      p.win = static_cast<uint16_t>(60000 - i * 100);  // the peer's buffer fills
      rx.ack(link, p, d);
    }
    if (k.one_ack) rx.ack(link, p);
    std::vector<Seg> after = sent();
    EXPECT_EQ(count_seq(after, flight[0].seq), 1) << "the hole, with no time passing";
    EXPECT_TRUE(IN_FASTRECOVERY(tp->t_flags));
    EXPECT_EQ(V_tcpstat.tcps_sack_recovery_episode - episodes, 1u);
    // The peer's data reached the socket all the same.
    EXPECT_EQ(s.recv(), theirs);
    p.win = 65535;
    receive(after);
    EXPECT_TRUE(drain(data.size()));
    EXPECT_EQ(rx.stream, data);
    EXPECT_EQ(V_tcpstat.tcps_rexmttimeo, timeouts);
    rx = Receiver{};
    finish(s, p);
    l.close();
    settle();
  }
}

TEST_F(Loss, ThreeHolesAreRepairedInOneSackEpisode) {
  open(true);
  Bytes data = pkt::pattern(60000, 3);
  size_t off = 0;
  auto feed = [&]() {
    // Keep the send buffer topped up without blocking.
    while (off < data.size()) {
      long room = sbspace(&s.so()->so_snd);
      if (room <= 0) break;
      size_t n = std::min(data.size() - off, static_cast<size_t>(room));
      ASSERT_EQ(s.send(Bytes(data.begin() + static_cast<long>(off), data.begin() + static_cast<long>(off + n))), 0);
      off += n;
    }
  };
  feed();
  std::vector<Seg> flight = grow_to(10);
  ASSERT_GE(flight.size(), 10u);
  u_long episodes = V_tcpstat.tcps_sack_recovery_episode;
  u_long timeouts = V_tcpstat.tcps_rexmttimeo;
  u_long rexmits = V_tcpstat.tcps_sndrexmitpack;
  std::set<uint32_t> holes = {flight[1].seq, flight[4].seq, flight[7].seq};
  receive(flight, {1, 4, 7});
  // Retransmissions come as the duplicates and the partial ACKs allow;
  // every hole is filled without a time-out and within this one episode.
  std::set<uint32_t> resent;
  for (int round = 0; round < 50 && resent.size() < holes.size(); round++) {
    std::vector<Seg> v = sent();
    ASSERT_FALSE(v.empty()) << "stalled with " << resent.size() << " holes filled";
    for (auto &x : v)
      if (holes.count(x.seq)) resent.insert(x.seq);
    receive(v);
    feed();
  }
  EXPECT_EQ(resent, holes);
  EXPECT_EQ(total_retrans(s), V_tcpstat.tcps_sndrexmitpack - rexmits) << "beside the stack's count";
  EXPECT_GE(total_retrans(s), 3u);
  EXPECT_EQ(V_tcpstat.tcps_sack_recovery_episode - episodes, 1u);
  EXPECT_EQ(V_tcpstat.tcps_rexmttimeo, timeouts);
  for (int round = 0; round < 200 && rx.stream.size() < data.size(); round++) {
    feed();
    std::vector<Seg> v = sent();
    if (v.empty()) break;
    receive(v);
  }
  EXPECT_EQ(rx.stream, data);
}

TEST_F(Loss, RetransmissionTimerBacksOffAndGivesUp) {
  open(true);
  ASSERT_EQ(s.send(pkt::pattern(1000)), 0);
  Seg first = p.take(link);
  // Nothing answers: the same segment again and again, each time after
  // twice the wait (until the 64 s ceiling), then a RST and ETIMEDOUT.
  std::vector<int> gaps;
  int waited = 0;
  bool reset = false;
  for (int t = 0; t < 20 * 60 * hz && !reset; t++) {
    pkt::step_ticks(1);
    waited++;
    while (link->pending()) {
      Seg x = p.take(link);
      if (x.flags & TH_RST) {
        reset = true;
        break;
      }
      EXPECT_EQ(x.seq, first.seq);
      EXPECT_EQ(x.data, first.data);
      gaps.push_back(waited);
      waited = 0;
      EXPECT_EQ(total_retrans(s), gaps.size()) << "each time-out's resend counts";
    }
  }
  ASSERT_TRUE(reset);
  ASSERT_EQ(gaps.size(), static_cast<size_t>(TCP_MAXRXTSHIFT));
  // Each wait is the RTO times the backoff (doubling, up to 512 times)
  // plus the timer's slop.
  for (size_t i = 1; i < gaps.size(); i++) {
    int prev = gaps[i - 1] - tcp_rexmit_slop, cur = gaps[i] - tcp_rexmit_slop;
    int factor = tcp_backoff[i] / tcp_backoff[i - 1];
    EXPECT_NEAR(cur, factor * prev, 1) << "retransmission " << i;
  }
  EXPECT_EQ(s.error(), ETIMEDOUT);
  EXPECT_EQ(s.state(), TCPS_CLOSED);
}

TEST_F(Loss, AnUnansweredSynIsRetriedWithoutOptionsAndTimesOut) {
  Sock c;
  ASSERT_EQ(c.connect(pkt::kPeer, 9), 0);
  std::vector<Seg> syns;
  int waited = 0;
  std::vector<int> gaps;
  for (int t = 0; t < 80 * hz; t++) {
    while (link->pending()) {
      Seg x = p.take(link);
      if (x.flags & TH_SYN) {
        syns.push_back(x);
        gaps.push_back(waited);
        waited = 0;
        if (c.state() == TCPS_SYN_SENT) {
          EXPECT_EQ(total_retrans(c), syns.size() - 1) << "a SYN sent again counts";
        }
      }
    }
    if (c.state() == TCPS_CLOSED) break;
    pkt::step_ticks(1);
    waited++;
  }
  ASSERT_GE(syns.size(), 5u);
  for (size_t i = 0; i < syns.size(); i++) {
    EXPECT_EQ(syns[i].seq, syns[0].seq);
    // The third retransmission and later ones leave out window scaling and
    // timestamps, in case a middlebox drops SYNs with them.
    bool plain = i >= 3;
    EXPECT_EQ(syns[i].opts.ts, !plain) << "SYN " << i;
    EXPECT_EQ(syns[i].opts.wscale >= 0, !plain) << "SYN " << i;
    EXPECT_EQ(syns[i].opts.mss, 1460) << "SYN " << i;
  }
  // The first retries come 3 s apart (the SYN backoff starts flat).
  EXPECT_NEAR(gaps[1], 3 * hz, hz);
  EXPECT_NEAR(gaps[2], 3 * hz, hz);
  // Establishment is given up after 75 s.
  EXPECT_EQ(c.state(), TCPS_CLOSED);
  EXPECT_EQ(c.error(), ETIMEDOUT);
}

}  // namespace
}  // namespace tcppkt

namespace tcppkt {
namespace {

// ---- ICMP errors about the connection -------------------------------------------------------------------

// An ICMP error from the path quoting a segment the stack sent: its IPv4
// header and the first 8 bytes of TCP.
Bytes icmp_about(const Bytes &frame, uint8_t type, uint8_t code, uint32_t rest = 0) {
  pkt::Frame f = pkt::parse(frame);
  Bytes quote(frame.begin() + static_cast<long>(f.l3), frame.begin() + static_cast<long>(f.l3 + f.hlen + 8));
  return pkt::icmp_frame(type, code, rest, quote);
}

using Path = ConnTest;

TEST_F(Path, FragmentationNeededShrinksTheSegmentsAndResends) {
  Bytes data = pkt::pattern(6000, 7);
  ASSERT_EQ(s.send(data), 0);
  std::vector<Bytes> flight;
  while (link->pending()) flight.push_back(link->take());
  ASSERT_GE(flight.size(), 2u);
  EXPECT_FRAME(flight[0], pkt::ip_df(true), tcp_data_len(1448));
  u_long resent = V_tcpstat.tcps_mturesent;
  // A router on the way carries at most 1200 bytes.
  link->inject(icmp_about(flight[0], 3, 4, htonl(1200)));
  EXPECT_EQ(V_tcpstat.tcps_mturesent, resent + 1);
  EXPECT_EQ(s.tp()->t_maxopd, 1200u - 40);
  Receiver rx;
  size_t largest = 0;
  for (int round = 0; round < 20 && rx.stream.size() < data.size(); round++) {
    while (link->pending()) {
      Seg x = p.take(link);
      largest = std::max(largest, x.data.size());
      rx.deliver(p, x);
    }
    rx.ack(link, p);
  }
  EXPECT_EQ(rx.stream, data);
  EXPECT_EQ(largest, 1200u - 40 - 12) << "IPv4, TCP and timestamps in 1200 bytes";
}

TEST_F(Path, StaleOrUnreachableReportsLeaveAnEstablishedConnectionAlone) {
  ASSERT_EQ(s.send(pkt::pattern(500)), 0);
  Bytes sent = link->take();
  Seg d = seg_of(sent);
  p.rcv_nxt = d.seq + d.len();
  p.send(link, TH_ACK);
  // The segment is acknowledged: an error quoting it is old (RFC 5927).
  u_long resent = V_tcpstat.tcps_mturesent;
  link->inject(icmp_about(sent, 3, 4, htonl(600)));
  EXPECT_EQ(V_tcpstat.tcps_mturesent, resent);
  EXPECT_EQ(s.tp()->t_maxopd, 1460u);
  // Host unreachable while established: routing may recover, so the
  // connection neither fails nor remembers the report.
  ASSERT_EQ(s.send(pkt::pattern(100)), 0);
  Bytes more = link->take();
  link->inject(icmp_about(more, 3, 1));
  EXPECT_EQ(s.state(), TCPS_ESTABLISHED);
  EXPECT_EQ(s.tp()->t_softerror, 0);
  Seg m = seg_of(more);
  p.rcv_nxt = m.seq + m.len();
  p.send(link, TH_ACK);
}

TEST_F(Path, HostUnreachableWhileOpeningIsKeptAsASoftError) {
  Sock c;
  ASSERT_EQ(c.connect(pkt::kPeer, 7777), 0);
  Bytes syn = link->take();
  link->inject(icmp_about(syn, 3, 1));
  EXPECT_EQ(c.state(), TCPS_SYN_SENT);
  EXPECT_EQ(c.tp()->t_softerror, EHOSTUNREACH);
  EXPECT_EQ(c.error(), 0);
}

TEST_F(Path, PortUnreachableRefusesAConnectionBeingOpened) {
  Sock c;
  ASSERT_EQ(c.connect(pkt::kPeer, 7777), 0);
  Bytes syn = link->take();
  link->inject(icmp_about(syn, 3, 3));
  EXPECT_EQ(c.state(), TCPS_CLOSED);
  EXPECT_EQ(c.error(), ECONNREFUSED);
  EXPECT_EQ(link->pending(), 0u);
}

}  // namespace
}  // namespace tcppkt
