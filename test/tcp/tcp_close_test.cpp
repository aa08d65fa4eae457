// The ends of a connection: active, passive and simultaneous close,
// TIME_WAIT and what may end it early, the FIN_WAIT_2 limit, the abortive
// close, data after close, and a RST in every state.

#include <gtest/gtest.h>

#include <functional>

#include "bsd/netinet/in_pcb.h"
#include "bsd/netinet/tcp_syncache.h"
#include "bsd/sys/socket.h"
#include "bsd/sys/socketvar.h"
#include "tcp_pkt.h"

namespace tcppkt {
namespace {

using namespace bsd;

class Close : public ConnTest {
 protected:
  // The stack's FIN after shutdown(SHUT_WR).
  void our_fin() {
    ASSERT_EQ(s.shutdown(SHUT_WR), 0);
    Seg f = p.take(link);
    ASSERT_EQ(f.flags, TH_FIN | TH_ACK);
    our_fin_seq = f.seq;
  }
  void ack_our_fin() {
    p.rcv_nxt = our_fin_seq + 1;
    p.send(link, TH_ACK);
  }
  // The peer's FIN; the stack answers with an ACK at once.
  void peer_fin() {
    p.send(link, TH_FIN | TH_ACK);
    Seg a = p.take(link);
    EXPECT_EQ(a.ack, p.snd_nxt);
  }
  int tcbs() const { return static_cast<int>(V_tcbinfo.ipi_count); }

  uint32_t our_fin_seq = 0;
};

TEST_F(Close, ActiveCloseWaitsTwoMslInTimeWait) {
  our_fin();
  EXPECT_EQ(s.state(), TCPS_FIN_WAIT_1);
  ack_our_fin();
  EXPECT_EQ(s.state(), TCPS_FIN_WAIT_2);
  EXPECT_EQ(link->pending(), 0u);
  peer_fin();
  EXPECT_EQ(s.state(), TCPS_TIME_WAIT);
  EXPECT_EQ(s.shutdown(SHUT_WR), ENOTCONN) << "as the host answers for a connection in TIME_WAIT";
  // The user lets go; the 4-tuple stays for 2 MSL and answers a
  // retransmitted FIN (our last ACK was lost) with the ACK again.
  int n = tcbs();
  s.close();
  EXPECT_EQ(tcbs(), n);
  pkt::step_seconds(20);
  p.snd_nxt--;
  p.send(link, TH_FIN | TH_ACK);
  EXPECT_EQ(p.take(link).ack, p.snd_nxt);
  // The FIN restarted the 2 MSL: 2 MSL later, and not before, it is gone.
  pkt::step_ticks(2 * tcp_msl - hz);
  EXPECT_EQ(tcbs(), n);
  pkt::step_ticks(hz + hz / 2 + 2);  // the slow timer runs every 500 ms
  EXPECT_EQ(tcbs(), n - 1);
}

TEST_F(Close, PassiveCloseEndsWithTheLastAck) {
  peer_fin();
  EXPECT_EQ(s.state(), TCPS_CLOSE_WAIT);
  int error = -1;
  EXPECT_TRUE(s.recv(100, MSG_DONTWAIT, &error).empty());
  EXPECT_EQ(error, 0) << "end of stream, not an error";
  our_fin();
  EXPECT_EQ(s.state(), TCPS_LAST_ACK);
  int n = tcbs();
  ack_our_fin();
  EXPECT_EQ(s.state(), TCPS_CLOSED);
  s.close();
  pkt::step_ticks(2);
  EXPECT_EQ(tcbs(), n - 1) << "no TIME_WAIT on the passive side";
}

TEST_F(Close, SimultaneousCloseGoesThroughClosing) {
  our_fin();
  // The peer's FIN crosses ours: it does not acknowledge it.
  p.send(link, TH_FIN | TH_ACK);
  Seg a = p.take(link);
  EXPECT_EQ(a.ack, p.snd_nxt);
  EXPECT_EQ(s.state(), TCPS_CLOSING);
  ack_our_fin();
  EXPECT_EQ(s.state(), TCPS_TIME_WAIT);
}

TEST_F(Close, FinWait2IsGivenUpWhenThePeerNeverCloses) {
  s.close();
  Seg f = p.take(link);
  ASSERT_TRUE(f.flags & TH_FIN);
  our_fin_seq = f.seq;
  ack_our_fin();
  int n = tcbs();
  // Idle for the keepalive limit (count x interval), then closed.
  int limit = tcp_keepcnt * tcp_keepintvl;
  pkt::step_ticks(limit - hz);
  EXPECT_EQ(tcbs(), n);
  pkt::step_ticks(tcp_keepintvl + 2 * hz);
  EXPECT_EQ(tcbs(), n - 1);
  EXPECT_EQ(link->pending(), 0u) << "given up quietly";
}

TEST_F(Close, ZeroLingerResetsInsteadOfClosing) {
  struct linger lg = {1, 0};
  sockopt so{SOPT_SET, SOL_SOCKET, SO_LINGER, &lg, sizeof lg, nullptr};
  ASSERT_EQ(sosetopt(s.so(), &so), 0);
  ASSERT_EQ(s.send(pkt::pattern(100)), 0);
  p.take(link);
  int n = tcbs();
  s.close();
  Seg r = p.take(link);
  EXPECT_EQ(r.flags, TH_RST | TH_ACK);
  EXPECT_EQ(link->pending(), 0u);
  pkt::step_ticks(2);
  EXPECT_EQ(tcbs(), n - 1);
}

TEST_F(Close, DataAfterTheUserClosedIsAnsweredWithReset) {
  s.close();
  Seg f = p.take(link);
  our_fin_seq = f.seq;
  ack_our_fin();
  u_long before = V_tcpstat.tcps_rcvafterclose;
  p.send(link, TH_ACK | TH_PUSH, pkt::pattern(50));
  Seg r = p.take(link);
  EXPECT_TRUE(r.flags & TH_RST);
  EXPECT_EQ(V_tcpstat.tcps_rcvafterclose, before + 1);
}

// A RST inside the window ends the connection in every synchronized state
// but TIME_WAIT, which ignores it (RFC 1337); outside the window it is
// counted and ignored.
TEST_F(Close, ResetInEachSynchronizedState) {
  struct Case {
    const char *name;
    std::function<void()> reach;
    int state;
    int error;  // so_error after the RST; -1: the RST is ignored
  };
  // Each case runs on a fresh connection.
  std::vector<Case> cases = {
      {"ESTABLISHED", [] {}, TCPS_ESTABLISHED, ECONNRESET},
      {"FIN_WAIT_1", [&] { our_fin(); }, TCPS_FIN_WAIT_1, ECONNRESET},
      {"FIN_WAIT_2", [&] { our_fin(); ack_our_fin(); }, TCPS_FIN_WAIT_2, ECONNRESET},
      {"CLOSE_WAIT", [&] { peer_fin(); }, TCPS_CLOSE_WAIT, EPIPE},  // after the peer's FIN, as Linux
      {"CLOSING", [&] { our_fin(); p.send(link, TH_FIN | TH_ACK); p.take(link); }, TCPS_CLOSING, 0},
      {"LAST_ACK", [&] { peer_fin(); our_fin(); }, TCPS_LAST_ACK, 0},
      {"TIME_WAIT", [&] { our_fin(); ack_our_fin(); peer_fin(); }, TCPS_TIME_WAIT, -1},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    const Case &c = cases[i];
    if (i > 0) {
      // A new connection from another port of the peer.
      p = Peer();
      p.port = static_cast<uint16_t>(41000 + i);
      open();
    }
    c.reach();
    ASSERT_EQ(s.state(), c.state) << c.name;
    // Outside the window: ignored and counted.
    u_long bad = V_tcpstat.tcps_badrst;
    Tcp h = p.header(TH_RST);
    h.seq = p.snd_nxt + 3000000;
    p.send_raw(link, h);
    EXPECT_EQ(s.state(), c.state) << c.name << ": a RST outside the window counted";
    if (c.state != TCPS_TIME_WAIT) {
      EXPECT_EQ(V_tcpstat.tcps_badrst, bad + 1) << c.name;
    }
    // Inside it.
    h.seq = p.snd_nxt;
    p.send_raw(link, h);
    EXPECT_EQ(link->pending(), 0u) << c.name << ": a RST is never answered";
    if (c.error < 0) {
      EXPECT_EQ(s.state(), c.state) << c.name;
    } else {
      EXPECT_EQ(s.state(), TCPS_CLOSED) << c.name;
      EXPECT_EQ(s.error(), c.error) << c.name;
    }
  }
}

TEST_F(Close, TimeWaitGivesWayToANewerIncarnationOnly) {
  // The stack closes first and holds the 4-tuple in TIME_WAIT.
  our_fin();
  ack_our_fin();
  peer_fin();
  ASSERT_EQ(s.state(), TCPS_TIME_WAIT);
  s.close();
  int n = tcbs();
  // A SYN of the same 4-tuple inside the old sequence space: dropped, the
  // TIME_WAIT stays.
  Peer old = p;
  old.snd_nxt = p.snd_nxt - 10;
  old.send(link, TH_SYN, {}, linux_syn_opts(1));
  EXPECT_EQ(link->pending(), 0u);
  EXPECT_EQ(tcbs(), n);
  // A SYN beyond it: the TIME_WAIT ends and the listener answers.
  Peer next = p;
  next.ts = false;
  next.snd_nxt = p.snd_nxt + 100000;
  next.send(link, TH_SYN, {}, linux_syn_opts(2));
  Seg sa = next.take(link);
  EXPECT_EQ(sa.flags, TH_SYN | TH_ACK);
  EXPECT_EQ(sa.ack, next.snd_nxt);
  next.rcv_nxt = sa.seq + 1;
  next.ts = true;
  next.send(link, TH_ACK);
  s = l.accept();
  ASSERT_TRUE(s.so());
  EXPECT_EQ(s.state(), TCPS_ESTABLISHED);
  p = next;
  finish(s, p);
}

TEST_F(Close, ResetsBeforeTheConnectionIsSynchronized) {
  // SYN_SENT: a RST that acknowledges our SYN refuses the connection; one
  // that does not is ignored.
  Sock c;
  Peer q;
  q.port = 9999;
  ASSERT_EQ(c.connect(pkt::kPeer, q.port), 0);
  Seg syn = q.take(link);
  q.dut_port = syn.sport;
  q.snd_nxt = 0;
  q.rcv_nxt = syn.seq + 1;
  q.send(link, TH_RST);
  EXPECT_EQ(c.state(), TCPS_SYN_SENT);
  Tcp h = q.header(TH_RST | TH_ACK);
  h.ack = syn.seq + 1;
  q.send_raw(link, h);
  EXPECT_EQ(c.state(), TCPS_CLOSED);
  EXPECT_EQ(c.error(), ECONNREFUSED);
  EXPECT_EQ(link->pending(), 0u);
  c.close();

  // SYN_RECEIVED in the SYN cache: a RST in the window removes the entry;
  // the handshake's ACK then finds nothing and is answered with a RST.
  Peer r;
  r.port = 42000;
  r.snd_nxt = 777;
  r.send(link, TH_SYN, {}, linux_syn_opts(3));
  Seg sa = r.take(link);
  r.rcv_nxt = sa.seq + 1;
  u_long resets = V_tcpstat.tcps_sc_reset;
  r.send(link, TH_RST);
  EXPECT_EQ(V_tcpstat.tcps_sc_reset, resets + 1);
  EXPECT_EQ(syncache_pcbcount(), 0);
  r.send(link, TH_ACK);
  EXPECT_EQ(r.take(link).flags, TH_RST);
  EXPECT_FALSE(l.accept().so());
  // A RST to the listener itself changes nothing.
  r.send(link, TH_RST);
  EXPECT_EQ(link->pending(), 0u);
  EXPECT_TRUE(l.so()->so_options & SO_ACCEPTCONN);
  finish(s, p);
}

}  // namespace
}  // namespace tcppkt
