// Connections over the in-memory link against a scripted peer: the two
// handshakes and their options, the control block the teardown agent
// reads, data in order, duplicated and reordered, zero windows and their
// probes, keepalive, malformed segments, and the socket buffers that grow
// with the transfer.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "bsd/netinet/in_pcb.h"
#include "bsd/sys/socketvar.h"
#include "bsd/sys/sysctl.h"
#include "tcp_pkt.h"

namespace tcppkt {
namespace {

using namespace bsd;

constexpr uint16_t PORT = 80;

// The shift the stack asks for: the smallest that lets the window cover
// the largest socket buffer.
int expected_wscale() {
  int s = 0;
  while (s < 14 && (u_long{65535} << s) < sb_max) s++;
  return s;
}

class Conn : public TcpTest {};

TEST_F(Conn, ActiveOpenOffersItsOptionsAndTakesThePeers) {
  Peer p;
  Sock s;
  tcpcb *tp = s.tp();
  ASSERT_TRUE(tp);
  EXPECT_EQ(tp->magic, QELA_TCPCB_MAGIC);
  ASSERT_EQ(s.connect(pkt::kPeer, p.port), 0);
  Bytes syn = link->take();
  EXPECT_FRAME(syn, pkt::ip_src(pkt::kDut), pkt::ip_dst(pkt::kPeer), pkt::ip_df(true), tcp_sum_ok(),
               tcp_flags(TH_SYN), tcp_opt_mss(1460), tcp_opt_wscale(expected_wscale()), tcp_opt_sackperm(true),
               tcp_opt_ts(true), tcp_data_len(0));
  Seg sy = seg_of(syn);
  // Still connecting: the agent sees no 4-tuple yet.
  EXPECT_EQ(tp->t_state, TCPS_SYN_SENT);
  EXPECT_EQ(tp->fport, 0);
  EXPECT_EQ(tp->faddr, 0u);
  EXPECT_EQ(tp->snd_una, sy.seq);
  EXPECT_EQ(tp->snd_max, sy.seq + 1);

  p.dut_port = sy.sport;
  p.rcv_nxt = sy.seq + 1;
  p.snd_nxt = 7000;
  Opts o = linux_syn_opts(77);
  o.tsecr = sy.opts.tsval;
  o.mss = 1200;
  p.send(link, TH_SYN | TH_ACK, {}, o);
  Bytes ack = link->take();
  EXPECT_FRAME(ack, tcp_flags(TH_ACK), tcp_seq(sy.seq + 1), tcp_ack(7001), tcp_opt_ts(true));
  EXPECT_EQ(seg_of(ack).opts.tsecr, 77u);
  ASSERT_EQ(tp->t_state, TCPS_ESTABLISHED);
  EXPECT_TRUE(s.so()->so_state & SS_ISCONNECTED);
  EXPECT_EQ(tp->snd_scale, 7);
  EXPECT_EQ(tp->rcv_scale, expected_wscale());
  EXPECT_TRUE(tp->t_flags & TF_SACK_PERMIT);
  EXPECT_TRUE(tp->t_flags & TF_RCVD_TSTMP);
  // The peer's MSS less the 12 bytes of timestamps in every segment.
  EXPECT_EQ(tp->t_maxseg, 1200u - 12);
  // The congestion window from the handshake's end, not a new block's.
  EXPECT_EQ(tp->snd_cwnd, tcp_initial_window(tp->t_maxseg));
  // The agent's view: ports and addresses in network order.
  EXPECT_EQ(tp->lport, htons(p.dut_port));
  EXPECT_EQ(tp->fport, htons(p.port));
  EXPECT_EQ(tp->laddr, pkt::kDut);
  EXPECT_EQ(tp->faddr, pkt::kPeer);
  EXPECT_EQ(reinterpret_cast<const char *>(&tp->t_state) - reinterpret_cast<const char *>(tp), 48);

  finish(s, p);
  EXPECT_EQ(tp->magic, 0u) << "discarded at TIME_WAIT";
}

TEST_F(Conn, PassiveOpenAnswersFromTheSynCache) {
  Sock l;
  ASSERT_EQ(l.bind(INADDR_ANY, PORT), 0);
  ASSERT_EQ(l.listen(), 0);
  Peer p;
  p.snd_nxt = 5000;
  p.send(link, TH_SYN, {}, linux_syn_opts(900));
  Bytes sa = link->take();
  // The window of a SYN|ACK is never scaled.
  long space = sbspace(&l.so()->so_rcv);
  EXPECT_FRAME(sa, tcp_ports(PORT, p.port), tcp_flags(TH_SYN | TH_ACK), tcp_ack(5001), tcp_sum_ok(),
               tcp_opt_mss(1460), tcp_opt_wscale(expected_wscale()), tcp_opt_sackperm(true), tcp_opt_ts(true),
               tcp_win(static_cast<uint16_t>(space > 65535 ? 65535 : space)));
  EXPECT_EQ(seg_of(sa).opts.tsecr, 900u);
  EXPECT_FALSE(l.accept().so()) << "no connection before the handshake's ACK";
  // A retransmitted SYN is answered again from the same entry.
  p.snd_nxt = 5000;
  p.send(link, TH_SYN, {}, linux_syn_opts(901));
  Seg sa2 = seg_of(link->take());
  EXPECT_EQ(sa2.seq, seg_of(sa).seq);
  p.rcv_nxt = sa2.seq + 1;
  p.ts = true;
  p.ts_recent = sa2.opts.tsval;
  p.send(link, TH_ACK, pkt::pattern(100));
  Sock s = l.accept();
  ASSERT_TRUE(s.so());
  tcpcb *tp = s.tp();
  EXPECT_EQ(tp->t_state, TCPS_ESTABLISHED);
  EXPECT_EQ(tp->snd_cwnd, tcp_initial_window(tp->t_maxseg));
  EXPECT_EQ(tp->faddr, pkt::kPeer);
  EXPECT_EQ(tp->fport, htons(p.port));
  EXPECT_EQ(s.recv(), pkt::pattern(100)) << "data with the handshake's ACK";
  pkt::step_ticks(tcp_delacktime + 1);
  EXPECT_EQ(p.take(link).ack, p.snd_nxt);
  finish(s, p);
}

// The handshake's last ACK and the peer's first segment lost: the next
// segment, beyond the gap but inside the window the SYN|ACK offered,
// completes the handshake and waits in reassembly for the gap. A segment
// at the SYN's own number or past that window is refused with a RST and
// leaves the entry for the real ACK.
TEST_F(Conn, APassiveHandshakeCompletesOnAnyAcknowledgingSegmentInsideTheWindow) {
  Sock l;
  ASSERT_EQ(l.bind(INADDR_ANY, PORT), 0);
  ASSERT_EQ(l.listen(), 0);
  struct Case {
    const char *what;
    int64_t offset;  // from the peer's first data byte; INT64_MAX: just past the window
    bool completes;
  } cases[] = {{"beyond a lost segment", 1448, true},
               {"at the SYN's own number", -1, false},
               {"past the window offered", INT64_MAX, false}};
  uint16_t port = 41000;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    Peer p;
    p.port = port++;
    p.snd_nxt = 7000;
    p.send(link, TH_SYN, {}, linux_syn_opts(p.ts_clock++));
    Seg sa = p.take(link);
    ASSERT_EQ(sa.flags, TH_SYN | TH_ACK);
    p.rcv_nxt = sa.seq + 1;
    p.ts = true;
    Bytes all = pkt::pattern(2 * 1448, 9);
    Tcp h = p.header(TH_ACK);
    h.seq += static_cast<uint32_t>(k.offset == INT64_MAX ? int64_t{sa.win} : k.offset);
    h.opts.ts = true;
    h.opts.tsval = p.ts_clock++;
    h.opts.tsecr = p.ts_recent;
    p.send_raw(link, h, Bytes(all.begin() + 1448, all.end()));
    Seg answer = p.take(link);
    if (k.completes) {
      // The gap is reported at once.
      EXPECT_EQ(answer.flags, TH_ACK);
      EXPECT_EQ(answer.ack, p.snd_nxt);
      EXPECT_EQ(answer.opts.sacks, (std::vector<std::pair<uint32_t, uint32_t>>{{p.snd_nxt + 1448, p.snd_nxt + 2896}}));
      p.send(link, TH_ACK, Bytes(all.begin(), all.begin() + 1448));
      p.snd_nxt += 1448;
      EXPECT_EQ(p.take(link).ack, p.snd_nxt);
    } else {
      EXPECT_EQ(answer.flags, TH_RST);
      EXPECT_EQ(answer.seq, sa.seq + 1);
      EXPECT_EQ(link->pending(), 0u);
      EXPECT_FALSE(l.accept().so());
      p.send(link, TH_ACK, all);
    }
    Sock s = l.accept();
    ASSERT_TRUE(s.so());
    EXPECT_EQ(s.state(), TCPS_ESTABLISHED);
    EXPECT_EQ(s.recv(), all);
    pkt::step_ticks(tcp_delacktime + 1);
    link->clear();
    finish(s, p);
  }
}

TEST_F(Conn, PeerWithoutOptionsGetsNone) {
  Sock l;
  ASSERT_EQ(l.bind(INADDR_ANY, PORT), 0);
  ASSERT_EQ(l.listen(), 0);
  Peer p;
  Opts none;
  Sock s = open_passive(l, p, &none);
  ASSERT_TRUE(s.so());
  tcpcb *tp = s.tp();
  EXPECT_FALSE(tp->t_flags & (TF_RCVD_SCALE | TF_RCVD_TSTMP | TF_SACK_PERMIT));
  EXPECT_EQ(tp->snd_scale, 0);
  EXPECT_EQ(tp->rcv_scale, 0);
  // No MSS option: RFC 879's default.
  EXPECT_EQ(tp->t_maxseg, static_cast<u_int>(V_tcp_mssdflt));
  ASSERT_EQ(s.send(pkt::pattern(10)), 0);
  Seg d = p.take(link);
  EXPECT_EQ(d.flags, TH_ACK | TH_PUSH);
  EXPECT_FALSE(d.opts.ts);
  EXPECT_EQ(d.data, pkt::pattern(10));
  p.rcv_nxt += d.len();
  p.send(link, TH_ACK);
  finish(s, p);
}

// A SYN whose option list is malformed is answered, the options before
// the fault taken (the peer's MSS of 1000 among them) and none after it.
TEST_F(Conn, ASynWithAMalformedOptionListIsAnsweredWithTheOptionsBeforeTheFault) {
  Sock l;
  ASSERT_EQ(l.bind(INADDR_ANY, PORT), 0);
  ASSERT_EQ(l.listen(), 0);
  struct Case {
    const char *what;
    Bytes opts;
    bool wscale, sackperm;  // taken from the SYN
  } cases[] = {
      {"a zero length", {2, 4, 3, 0xe8, 4, 2, 8, 0, 3, 3, 7, 1}, false, true},
      {"a length beyond the header", {2, 4, 3, 0xe8, 1, 3, 3, 7, 4, 2, 8, 10}, true, true},
      {"SACK-permitted of length 1", {2, 4, 3, 0xe8, 4, 1, 3, 3, 7, 1, 1, 1}, false, false},
      {"a truncated option after window scale", {2, 4, 3, 0xe8, 1, 3, 3, 7, 1, 1, 1, 2}, true, false},
  };
  uint16_t port = 42000;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    Peer p;
    p.port = port++;
    p.snd_nxt = 5000;
    Opts o;
    o.raw = k.opts;
    p.send(link, TH_SYN, {}, o);
    ASSERT_EQ(link->pending(), 1u) << "the SYN went unanswered";
    Seg sa = p.take(link);
    EXPECT_EQ(sa.flags, TH_SYN | TH_ACK);
    EXPECT_EQ(sa.ack, 5001u);
    EXPECT_EQ(sa.opts.mss, 1460);
    EXPECT_EQ(sa.opts.wscale, k.wscale ? expected_wscale() : -1);
    EXPECT_EQ(sa.opts.sackperm, k.sackperm);
    EXPECT_FALSE(sa.opts.ts);
    p.rcv_nxt = sa.seq + 1;
    p.send(link, TH_ACK);
    Sock s = l.accept();
    ASSERT_TRUE(s.so());
    tcpcb *tp = s.tp();
    EXPECT_EQ(tp->t_maxseg, 1000u) << "the peer's MSS, before the fault";
    EXPECT_EQ(tp->snd_scale, k.wscale ? 7 : 0);
    EXPECT_EQ((tp->t_flags & TF_SACK_PERMIT) != 0, k.sackperm);
    finish(s, p);
  }
}

TEST_F(Conn, SimultaneousOpen) {
  Peer p;
  p.port = 41000;
  Sock s;
  ASSERT_EQ(s.bind(INADDR_ANY, 6000), 0);
  ASSERT_EQ(s.connect(pkt::kPeer, p.port), 0);
  Seg syn = p.take(link);
  p.dut_port = 6000;
  p.rcv_nxt = syn.seq + 1;
  p.snd_nxt = 9000;
  // The peer's SYN crosses ours.
  p.send(link, TH_SYN, {}, linux_syn_opts(1));
  Seg synack = p.take(link);
  EXPECT_EQ(synack.flags, TH_SYN | TH_ACK);
  EXPECT_EQ(synack.seq, syn.seq);
  EXPECT_EQ(synack.ack, 9001u);
  EXPECT_EQ(s.state(), TCPS_SYN_RECEIVED);
  p.ts = true;
  p.snd_nxt = 9000;  // both sides now send SYN|ACK with their first numbers
  p.send(link, TH_SYN | TH_ACK);
  EXPECT_EQ(s.state(), TCPS_ESTABLISHED);
  EXPECT_EQ(s.tp()->faddr, pkt::kPeer);
  finish(s, p);
}

TEST_F(Conn, ThousandsOfShortConnectionsLeaveNothingBehind) {
  // Every second one the stack closes first (TIME_WAIT here), the others
  // the peer does; the fixture's end checks every zone and allocation.
  Sock l;
  ASSERT_EQ(l.bind(INADDR_ANY, PORT), 0);
  ASSERT_EQ(l.listen(128), 0);
  for (int i = 0; i < 2000; i++) {
    Peer p;
    p.port = static_cast<uint16_t>(20000 + i);
    Sock s = open_passive(l, p);
    ASSERT_TRUE(s.so()) << i;
    Bytes req = pkt::pattern(100, static_cast<uint8_t>(i));
    p.send(link, TH_ACK | TH_PUSH, req);
    ASSERT_EQ(s.recv(), req) << i;
    ASSERT_EQ(s.send(req), 0);
    Seg reply = p.take(link);
    ASSERT_EQ(reply.data, req) << i;
    p.rcv_nxt += reply.len();
    if (i % 2) {
      finish(s, p);
      continue;
    }
    p.send(link, TH_FIN | TH_ACK);
    p.take(link);
    EXPECT_TRUE(s.recv().empty());
    s.close();
    Seg fin = p.take(link);
    ASSERT_TRUE(fin.flags & TH_FIN) << i;
    p.rcv_nxt = fin.seq + 1;
    p.send(link, TH_ACK);
    ASSERT_EQ(link->pending(), 0u) << i;
  }
}

// ---- data ----------------------------------------------------------------------------------------------

using Data = ConnTest;

TEST_F(Data, InOrderDataIsAcknowledgedEverySecondSegment) {
  Bytes all = pkt::pattern(3 * 1448);
  for (int i = 0; i < 3; i++) p.send(link, TH_ACK, Bytes(all.begin() + i * 1448, all.begin() + (i + 1) * 1448));
  // The second segment is acknowledged at once, the third's ACK waits for
  // the delayed-ACK timer (100 ms).
  Seg a = p.take(link);
  EXPECT_EQ(a.ack, p.snd_nxt - 1448);
  EXPECT_EQ(link->pending(), 0u);
  pkt::step_ticks(tcp_delacktime + 1);
  EXPECT_EQ(p.take(link).ack, p.snd_nxt);
  EXPECT_EQ(s.recv(), all);
}

// A reader taking a few kilobytes at a time from a flowing stream sends no
// window update of its own (the ACKs of the data carry its window); one
// that reopens a nearly closed window by two segments does.
TEST_F(Data, AWindowUpdateGoesOnlyWhenItOpensTheWindowEnough) {
  auto segments = [&](size_t n) {
    for (size_t i = 0; i < n; i++) p.send(link, TH_ACK, pkt::pattern(1448, static_cast<uint8_t>(i)));
    while (link->pending()) p.take(link);  // every second one's ACK
  };
  segments(8);
  EXPECT_EQ(s.recv(8192, 0).size(), 8192u);
  EXPECT_EQ(link->pending(), 0u) << "a window update after 8 KiB";
  EXPECT_EQ(s.recv(1 << 20, 0).size(), 8u * 1448 - 8192);
  EXPECT_EQ(link->pending(), 0u);

  // Fill the buffer to within two segments of its end: the read that
  // gives back three segments' worth answers with the wider window.
  SOCKBUF_LOCK(&s.so()->so_rcv);
  size_t hiwat = s.so()->so_rcv.sb_hiwat;
  SOCKBUF_UNLOCK(&s.so()->so_rcv);
  size_t n = hiwat / 1448 - 1;
  segments(n);
  pkt::step_ticks(tcp_delacktime + 1);
  while (link->pending()) p.take(link);
  size_t space = hiwat - n * 1448;
  ASSERT_LE(space, hiwat / 8 - 3 * 1448) << "the window is nearly closed";
  EXPECT_EQ(s.recv(3 * 1448, 0).size(), 3u * 1448);
  ASSERT_EQ(link->pending(), 1u) << "the update reopening the window";
  Seg up = p.take(link);
  EXPECT_EQ(up.flags, TH_ACK);
  EXPECT_TRUE(up.data.empty());
  EXPECT_EQ(up.ack, p.snd_nxt);
  EXPECT_GE(static_cast<size_t>(up.win) << s.tp()->rcv_scale, space + 2 * 1448);
  EXPECT_EQ(s.recv(1 << 20, 0).size(), (n - 3) * 1448);
}

TEST_F(Data, DuplicatesAndReorderingDeliverEachByteOnceInOrder) {
  Bytes all = pkt::pattern(6 * 1000, 3);
  uint32_t base = p.snd_nxt;
  auto piece = [&](int i) { return Bytes(all.begin() + i * 1000, all.begin() + (i + 1) * 1000); };
  auto send_at = [&](int i) {
    Tcp h = p.header(TH_ACK);
    h.seq = base + static_cast<uint32_t>(i * 1000);
    h.opts.ts = true;
    h.opts.tsval = p.ts_clock++;
    h.opts.tsecr = p.ts_recent;
    p.send_raw(link, h, piece(i));
  };
  u_long dup_before = V_tcpstat.tcps_rcvduppack;
  u_long ooo_before = V_tcpstat.tcps_rcvoopack;
  // Pieces 2, 4 arrive first; 2 twice; then 0, 1 (filling up to 3), 3, 5.
  send_at(2);
  Seg a = p.take(link);  // out of order: ACKed at once with a SACK block
  EXPECT_EQ(a.ack, base);
  EXPECT_EQ(a.opts.sacks, (std::vector<std::pair<uint32_t, uint32_t>>{{base + 2000, base + 3000}}));
  send_at(4);
  EXPECT_EQ(p.take(link).opts.sacks,
            (std::vector<std::pair<uint32_t, uint32_t>>{{base + 4000, base + 5000}, {base + 2000, base + 3000}}));
  send_at(2);
  p.take(link);
  send_at(0);
  EXPECT_EQ(p.take(link).ack, base + 1000);
  send_at(1);
  Seg after = p.take(link);
  EXPECT_EQ(after.ack, base + 3000);
  EXPECT_EQ(after.opts.sacks, (std::vector<std::pair<uint32_t, uint32_t>>{{base + 4000, base + 5000}}));
  send_at(3);
  EXPECT_EQ(p.take(link).ack, base + 5000);
  send_at(5);
  send_at(5);  // a whole duplicate after delivery
  while (link->pending()) EXPECT_EQ(p.take(link).ack, base + 6000);
  pkt::step_ticks(tcp_delacktime + 1);
  link->clear();
  p.snd_nxt = base + 6000;
  EXPECT_EQ(s.recv(), all);
  EXPECT_GE(V_tcpstat.tcps_rcvduppack - dup_before, 1u);
  EXPECT_GE(V_tcpstat.tcps_rcvoopack - ooo_before, 2u);
}

// The peer resends a segment whose ACK it lost: the whole duplicate is
// answered at once. With nothing of ours in flight (a sink) no later
// segment of ours would carry that ACK, and the peer would resend into
// silence for good; with our data in flight the duplicate also counts
// towards fast retransmit, and still gets its ACK.
TEST_F(Data, AResentSegmentIsAnsweredAtOnceWithOrWithoutOurDataInFlight) {
  for (bool ours_in_flight : {false, true}) {
    SCOPED_TRACE(ours_in_flight ? "our data in flight" : "nothing of ours in flight");
    Seg ours;
    if (ours_in_flight) {
      ASSERT_EQ(s.send(pkt::pattern(100, 7)), 0);
      ours = p.take(link);  // left unacknowledged: the retransmission timer runs
      ASSERT_EQ(ours.data.size(), 100u);
    }
    Bytes piece = pkt::pattern(1000, 5);
    Tcp h = p.header(TH_ACK);
    p.send(link, TH_ACK, piece);
    pkt::step_ticks(tcp_delacktime + 1);
    ASSERT_EQ(p.take(link).ack, p.snd_nxt);  // the ACK the peer never sees
    h.opts.ts = true;
    h.opts.tsval = p.ts_clock++;
    h.opts.tsecr = p.ts_recent;
    u_long dup_before = V_tcpstat.tcps_rcvduppack;
    p.send_raw(link, h, piece);
    ASSERT_EQ(link->pending(), 1u) << "the resent segment went unanswered";
    Seg a = p.take(link);
    EXPECT_EQ(a.ack, p.snd_nxt);
    EXPECT_TRUE(a.data.empty());
    EXPECT_EQ(V_tcpstat.tcps_rcvduppack - dup_before, 1u);
    EXPECT_EQ(s.recv(), piece);
    if (ours_in_flight) {
      p.rcv_nxt = ours.seq + 100;
      p.send(link, TH_ACK);
      EXPECT_EQ(link->pending(), 0u);
    }
  }
}

TEST_F(Data, ZeroWindowIsProbedWithBackoffUntilItOpens) {
  // The peer takes 2000 bytes and closes its window.
  p.win = 0;
  Bytes data = pkt::pattern(4000, 9);
  ASSERT_EQ(s.send(Bytes(data.begin(), data.begin() + 2000)), 0);
  Seg first = p.take(link);
  ASSERT_EQ(first.data.size(), 1448u);
  Seg second = p.take(link);
  p.rcv_nxt = second.seq + second.len();
  p.send(link, TH_ACK);
  ASSERT_EQ(s.send(Bytes(data.begin() + 2000, data.end())), 0);
  EXPECT_EQ(link->pending(), 0u) << "nothing goes into a closed window";
  EXPECT_TRUE(tcp_timer_active(s.tp(), TT_PERSIST));
  // Probes of one byte at the window's edge, at least 5 s apart and never
  // closer than the one before (the backoff of a short RTT stays at the
  // 5 s floor for a while).
  int last = 0;
  u_long probes = V_tcpstat.tcps_sndprobe;
  for (int n = 0; n < 4; n++) {
    int waited = 0;
    while (!link->pending() && waited < 70 * hz) {
      pkt::step_ticks(1);
      waited++;
    }
    Seg probe = p.take(link);
    EXPECT_EQ(probe.data.size(), 1u);
    EXPECT_EQ(probe.seq, p.rcv_nxt);
    EXPECT_GE(waited, 5 * hz) << "probe " << n;
    EXPECT_GE(waited, last) << "probe " << n;
    last = waited;
    // The peer still offers nothing: ACK without taking the byte.
    p.send(link, TH_ACK);
  }
  EXPECT_EQ(V_tcpstat.tcps_sndprobe - probes, 4u);
  // The window opens: the rest flows (its tail after an ACK: Nagle).
  p.win = 65535;
  p.send(link, TH_ACK);
  Bytes got;
  for (int round = 0; round < 4 && got.size() < 2000; round++) {
    while (link->pending()) {
      Seg d = p.take(link);
      if (d.seq == p.rcv_nxt) {
        got.insert(got.end(), d.data.begin(), d.data.end());
        p.rcv_nxt += d.len();
      }
    }
    p.send(link, TH_ACK);
  }
  EXPECT_EQ(got, Bytes(data.begin() + 2000, data.end()));
}

TEST_F(Data, KeepaliveProbesAnIdleConnectionAndDropsASilentOne) {
  int idle = 10, intvl = 2;
  int saved_idle = tcp_keepidle, saved_intvl = tcp_keepintvl;
  tcp_keepidle = idle * hz;
  tcp_keepintvl = intvl * hz;
  // Re-arm from the settings now in force.
  p.send(link, TH_ACK);
  pkt::step_ticks(idle * hz + 2);
  Seg probe = p.take(link);
  // One byte left of the window, no data: the peer must answer.
  EXPECT_EQ(probe.seq, s.tp()->snd_una - 1);
  EXPECT_EQ(probe.data.size(), 0u);
  EXPECT_EQ(probe.ack, p.snd_nxt);
  p.send(link, TH_ACK);
  EXPECT_EQ(s.state(), TCPS_ESTABLISHED);
  // Now silence: keepcnt probes, then the drop with a RST.
  pkt::step_ticks(idle * hz + 2);
  int probes = 0;
  bool reset = false;
  for (int i = 0; i < (tcp_keepcnt + 2) * intvl * hz && !reset; i++) {
    pkt::step_ticks(1);
    while (link->pending()) {
      Seg x = p.take(link);
      if (x.flags & TH_RST)
        reset = true;
      else
        probes++;
    }
  }
  EXPECT_TRUE(reset);
  EXPECT_EQ(probes, tcp_keepcnt);
  EXPECT_EQ(s.error(), ETIMEDOUT);
  EXPECT_EQ(s.state(), TCPS_CLOSED);
  tcp_keepidle = saved_idle;
  tcp_keepintvl = saved_intvl;
}

// The connection's own keepalive settings (TCP_KEEPIDLE, TCP_KEEPINTVL,
// TCP_KEEPCNT by the host's numbers), set on the listener and taken by the
// connection it accepts, or set on an established connection: the first
// probe after the idle time, the next ones at the interval, the drop after
// the count. The sysctls stay at their hours.
TEST_F(Data, KeepaliveFollowsTheConnectionsOwnSettings) {
  const int idle = 3, intvl = 1, cnt = 3;
  ASSERT_GT(tcp_keepidle, 60 * hz);
  auto set_all = [&](Sock &where) {
    ASSERT_EQ(where.setopt_int(IPPROTO_TCP, LINUX_TCP_KEEPIDLE, idle), 0);
    ASSERT_EQ(where.setopt_int(IPPROTO_TCP, LINUX_TCP_KEEPINTVL, intvl), 0);
    ASSERT_EQ(where.setopt_int(IPPROTO_TCP, LINUX_TCP_KEEPCNT, cnt), 0);
  };
  for (bool on_listener : {false, true}) {
    SCOPED_TRACE(on_listener ? "set on the listener" : "set on the connection");
    if (on_listener) {
      set_all(l);
      p = Peer();
      p.port = 40001;
      open();
    } else {
      // The idle time counts from the last segment received.
      p.send(link, TH_ACK);
      set_all(s);
    }
    ASSERT_EQ(s.setopt_int(SOL_SOCKET, SO_KEEPALIVE, 1), 0);
    for (int name : {LINUX_TCP_KEEPIDLE, LINUX_TCP_KEEPINTVL, LINUX_TCP_KEEPCNT}) {
      int v = 0;
      EXPECT_EQ(s.getopt_int(IPPROTO_TCP, name, &v), 0);
      EXPECT_EQ(v, name == LINUX_TCP_KEEPIDLE ? idle : name == LINUX_TCP_KEEPINTVL ? intvl : cnt) << name;
    }
    // Nothing before the idle time; the probe within a tick of it.
    pkt::step_ticks(idle * hz - 2);
    EXPECT_EQ(link->pending(), 0u);
    pkt::step_ticks(3);
    ASSERT_EQ(link->pending(), 1u);
    Seg probe = p.take(link);
    EXPECT_EQ(probe.seq, s.tp()->snd_una - 1);
    EXPECT_EQ(probe.data.size(), 0u);
    // Unanswered: a probe each interval, then the drop with a RST.
    int probes = 1, last = 0;
    bool reset = false;
    for (int t = 1; t <= (cnt + 2) * intvl * hz && !reset; t++) {
      pkt::step_ticks(1);
      while (link->pending()) {
        Seg x = p.take(link);
        if (x.flags & TH_RST) {
          reset = true;
        } else {
          probes++;
          EXPECT_NEAR(t - last, intvl * hz, 1) << "probe " << probes;
          last = t;
        }
      }
    }
    EXPECT_TRUE(reset);
    EXPECT_EQ(probes, cnt);
    EXPECT_EQ(s.error(), ETIMEDOUT);
    EXPECT_EQ(s.state(), TCPS_CLOSED);
  }
}

// TCP_INFO in the host's layout, as programs that report on their
// connections read it: a longer buffer gets the part the stack fills.
TEST_F(Data, TcpInfoDescribesTheConnection) {
  unsigned char buf[256];
  std::memset(buf, 0xa5, sizeof buf);
  sockopt so{SOPT_GET, IPPROTO_TCP, LINUX_TCP_INFO, buf, sizeof buf, nullptr};
  ASSERT_EQ(sogetopt(s.so(), &so), 0);
  ASSERT_EQ(so.sopt_valsize, sizeof(linux_tcp_info));
  EXPECT_EQ(buf[sizeof(linux_tcp_info)], 0xa5) << "nothing written past it";
  linux_tcp_info ti;
  std::memcpy(&ti, buf, sizeof ti);
  tcpcb *tp = s.tp();
  EXPECT_EQ(ti.tcpi_state, 1) << "the host's TCP_ESTABLISHED";
  EXPECT_EQ(ti.tcpi_snd_mss, tp->t_maxseg);
  EXPECT_EQ(ti.tcpi_snd_cwnd, tp->snd_cwnd / tp->t_maxseg);
  EXPECT_GT(ti.tcpi_snd_cwnd, 0u);
  EXPECT_EQ(ti.tcpi_rto, static_cast<uint32_t>(tp->t_rxtcur) * (1000000u / hz));
  EXPECT_EQ(ti.tcpi_unacked, 0u);
  // Two segments out, unacknowledged.
  ASSERT_EQ(s.send(pkt::pattern(2 * tp->t_maxseg)), 0);
  while (link->pending()) p.take(link);
  so.sopt_valsize = sizeof buf;
  ASSERT_EQ(sogetopt(s.so(), &so), 0);
  std::memcpy(&ti, buf, sizeof ti);
  EXPECT_EQ(ti.tcpi_unacked, 2u);
  p.send(link, TH_ACK);
}

// TCP_MAXSEG before the negotiation is a cap on it, as on the host (where
// it may ask more than the default): the listener answers the cap, the
// connection it accepts from a peer offering 1460 sends segments no longer.
TEST_F(Data, MaxsegCapsTheNegotiatedSegmentSize) {
  int v = 0;
  EXPECT_EQ(l.setopt_int(IPPROTO_TCP, 2 /*MAXSEG*/, 87), EINVAL);
  EXPECT_EQ(l.setopt_int(IPPROTO_TCP, 2, 32768), EINVAL);
  ASSERT_EQ(l.setopt_int(IPPROTO_TCP, 2, 1000), 0);
  EXPECT_EQ(l.getopt_int(IPPROTO_TCP, 2, &v), 0);
  EXPECT_EQ(v, 1000);
  finish(s, p);
  p = Peer();
  p.port = 40003;
  open();
  EXPECT_EQ(s.tp()->t_maxopd, 1000u);
  EXPECT_LE(s.tp()->t_maxseg, 1000u);
  EXPECT_EQ(s.getopt_int(IPPROTO_TCP, 2, &v), 0);
  EXPECT_EQ(v, static_cast<int>(s.tp()->t_maxseg));
  ASSERT_EQ(s.send(pkt::pattern(3000)), 0);
  size_t most = 0;
  while (link->pending()) most = std::max(most, p.take(link).data.size());
  EXPECT_EQ(most, s.tp()->t_maxseg);
  p.send(link, TH_ACK);
}

// The cap is what the SYN|ACK (first and resent) and an opening SYN
// announce, as the host does: min(cap, the interface's MSS).
TEST_F(Conn, AnMssCapIsAnnouncedInTheSynAndTheSynAck) {
  struct Case {
    int cap;  // 0: none
    int announced;
  } cases[] = {{0, 1460}, {1000, 1000}, {536, 536}, {9000, 1460}};
  uint16_t port = 8000;
  for (const Case &k : cases) {
    SCOPED_TRACE("cap " + std::to_string(k.cap));
    port++;
    Sock l;
    if (k.cap) {
      ASSERT_EQ(l.setopt_int(IPPROTO_TCP, LINUX_TCP_MAXSEG, k.cap), 0);
    }
    ASSERT_EQ(l.bind(INADDR_ANY, port), 0);
    ASSERT_EQ(l.listen(), 0);
    Peer p;
    p.dut_port = port;
    p.snd_nxt = 5000;
    p.send(link, TH_SYN, {}, linux_syn_opts());
    Seg sa = p.take(link);
    EXPECT_EQ(sa.flags, TH_SYN | TH_ACK);
    EXPECT_EQ(sa.opts.mss, k.announced);
    // Unanswered, the cache sends it again, with the same offer.
    bool again = false;
    for (int t = 0; t < 10 * hz && !again; t++) {
      pkt::step_ticks(1);
      while (link->pending()) {
        Seg x = p.take(link);
        EXPECT_EQ(x.flags, TH_SYN | TH_ACK);
        EXPECT_EQ(x.opts.mss, k.announced) << "resent";
        again = true;
      }
    }
    EXPECT_TRUE(again) << "no SYN|ACK resent";
    p.rcv_nxt = sa.seq + 1;
    p.send(link, TH_RST);  // the entry goes
    EXPECT_EQ(link->pending(), 0u);
    l.close();

    // Opening: the SYN, refused by the peer.
    Sock c;
    if (k.cap) {
      ASSERT_EQ(c.setopt_int(IPPROTO_TCP, LINUX_TCP_MAXSEG, k.cap), 0);
    }
    ASSERT_EQ(c.connect(pkt::kPeer, 9), 0);
    Seg syn = p.take(link);
    EXPECT_EQ(syn.flags, TH_SYN);
    EXPECT_EQ(syn.opts.mss, k.announced);
    Peer r;
    r.port = 9;
    r.dut_port = syn.sport;
    r.rcv_nxt = syn.seq + 1;
    r.send(link, TH_RST | TH_ACK);
    EXPECT_EQ(c.state(), TCPS_CLOSED);
    EXPECT_EQ(c.error(), ECONNREFUSED);
  }
}

// A segment at the expected sequence number whose ACK lies further behind
// snd_una than the peer can still be acknowledging (the largest window it
// offered, and never before our first byte) is forged: its data and FIN
// stay out, and a challenge ACK of our state answers it.
TEST_F(Data, AnAckOlderThanThePeerCanSendKeepsTheSegmentOut) {
  // 3000 bytes sent and acknowledged; the peer's window is far larger.
  auto send_acked = [&](size_t n) {
    ASSERT_EQ(s.send(pkt::pattern(n)), 0);
    while (link->pending()) {
      Seg d = p.take(link);
      p.rcv_nxt = d.seq + d.len();
    }
    p.send(link, TH_ACK);
    ASSERT_EQ(s.tp()->snd_una, p.rcv_nxt);
  };
  send_acked(3000);
  ASSERT_GT(s.tp()->max_sndwnd, 1u << 20);
  // Sends a segment of the row and says whether the stack took it: what
  // it ACKs (delayed or a challenge) and what its socket holds.
  auto taken = [&](uint32_t behind, uint8_t flags) {
    Bytes forged = {'f', 'o', 'r', 'g', 'e', 'd'};
    Tcp h = p.header(flags);
    h.ack = p.rcv_nxt - behind;
    h.opts.ts = true;
    h.opts.tsval = p.ts_clock++;
    h.opts.tsecr = p.ts_recent;
    p.send_raw(link, h, forged);
    pkt::step_ticks(tcp_delacktime + 1);
    uint32_t ahead = static_cast<uint32_t>(forged.size()) + ((flags & TH_FIN) ? 1 : 0);
    EXPECT_EQ(link->pending(), 1u) << "one ACK, delayed or a challenge";
    Seg a = p.take(link);
    EXPECT_EQ(a.flags & (TH_SYN | TH_FIN | TH_RST), 0);
    EXPECT_TRUE(a.data.empty());
    Bytes got = s.recv();
    if (a.ack == p.snd_nxt + ahead && got == forged) {
      p.snd_nxt += ahead;
      return true;
    }
    EXPECT_EQ(a.ack, p.snd_nxt);
    EXPECT_TRUE(got.empty());
    return false;
  };
  struct Row {
    const char *what;
    uint32_t behind;
    uint8_t flags;
    bool taken;
  } rows[] = {
      {"at snd_una", 0, TH_ACK | TH_PUSH, true},
      {"1000 behind", 1000, TH_ACK | TH_PUSH, true},
      {"only our SYN acknowledged", 3000, TH_ACK | TH_PUSH, true},
      {"before our SYN (within the window)", 3001, TH_ACK | TH_PUSH, false},
      {"2^20 behind (beyond the window)", 1u << 20, TH_ACK | TH_PUSH, false},
      {"2^31 - 1 behind", 0x7fffffff, TH_ACK | TH_PUSH, false},
      {"a FIN 2^20 behind", 1u << 20, TH_ACK | TH_FIN, false},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(taken(r.behind, r.flags), r.taken);
    EXPECT_EQ(s.state(), TCPS_ESTABLISHED);
  }
  // After more than 2^30 bytes (here as if the connection had begun that
  // much earlier) the window alone bounds an old ACK, also once the count
  // from the first byte wraps (as if 2^32 + 500 were acknowledged).
  tcpcb *tp = s.tp();
  tp->iss = tp->snd_una - 1 - ((1u << 30) - 100);
  send_acked(1000);
  EXPECT_EQ(tp->t_ackedmany, 1u);
  tp->iss = tp->snd_una - 501;
  EXPECT_TRUE(taken(2000, TH_ACK | TH_PUSH)) << "after the count wrapped";
  uint32_t window = static_cast<uint32_t>(tp->max_sndwnd);
  EXPECT_TRUE(taken(window, TH_ACK | TH_PUSH)) << "the largest window behind";
  EXPECT_FALSE(taken(window + 1, TH_ACK | TH_PUSH)) << "beyond the largest window";
}

// A malformed option list is read up to its fault and the segment taken
// (its data, then its FIN), as hosts take it; nothing is counted as bad.
TEST_F(Data, SegmentsWithMalformedOptionListsAreTaken) {
  const std::vector<uint8_t> lists[] = {
      {8, 0, 1, 1},     // an option of length 0
      {1, 1, 8, 40},    // runs past the header
      {1, 1, 1, 8},     // a kind without its length byte
      {5, 1, 1, 1},     // a length of 1
  };
  u_long bad = V_tcpstat.tcps_rcvbadoff;
  Bytes got;
  for (const auto &raw : lists) {
    Opts o;
    o.raw = raw;
    p.send(link, TH_ACK | TH_PUSH, pkt::pattern(10, raw[3]), o);
    EXPECT_EQ(s.tp()->rcv_nxt, p.snd_nxt) << ::testing::PrintToString(raw);
    Bytes b = s.recv();
    got.insert(got.end(), b.begin(), b.end());
  }
  EXPECT_EQ(got.size(), 40u);
  Opts o;
  o.raw = lists[0];
  p.send(link, TH_ACK | TH_FIN, {}, o);
  EXPECT_EQ(s.state(), TCPS_CLOSE_WAIT);
  EXPECT_EQ(V_tcpstat.tcps_rcvbadoff, bad);
  link->clear();
}

// Segments that lie about themselves are dropped and counted, and leave
// the connection as it was.
TEST_F(Data, MalformedSegmentsAreDroppedAndCounted) {
  struct Case {
    const char *what;
    Tcp h;
    Bytes data;
    u_long *counter;
  };
  auto base = [&]() {
    Tcp h = p.header(TH_ACK);
    h.opts.ts = true;
    h.opts.tsval = p.ts_clock;
    h.opts.tsecr = p.ts_recent;
    return h;
  };
  std::vector<Case> cases;
  {
    Tcp h = base();
    h.bad_sum = true;
    cases.push_back({"bad checksum", h, pkt::pattern(10), &V_tcpstat.tcps_rcvbadsum});
  }
  {
    Tcp h = base();
    h.off = 4;  // below the header
    cases.push_back({"offset below 5", h, pkt::pattern(10), &V_tcpstat.tcps_rcvbadoff});
  }
  {
    Tcp h = base();
    h.off = 15;  // beyond the segment
    cases.push_back({"offset past the end", h, {}, &V_tcpstat.tcps_rcvbadoff});
  }
  for (auto &c : cases) {
    u_long before = *c.counter;
    uint32_t rcv_nxt = s.tp()->rcv_nxt;
    p.send_raw(link, c.h, c.data);
    EXPECT_EQ(*c.counter, before + 1) << c.what;
    EXPECT_EQ(link->pending(), 0u) << c.what << ": answered";
    EXPECT_EQ(s.tp()->rcv_nxt, rcv_nxt) << c.what << ": data taken";
    EXPECT_EQ(s.state(), TCPS_ESTABLISHED) << c.what;
  }
  // A truncated header (shorter than 20 bytes of TCP).
  u_long before = V_tcpstat.tcps_rcvshort;
  Bytes seg = tcp(base(), pkt::kPeer, pkt::kDut, {});
  seg.resize(12);
  pkt::Ip iph;
  iph.proto = 6;
  link->inject(pkt::eth({}, pkt::ip(iph, seg)));
  EXPECT_EQ(V_tcpstat.tcps_rcvshort, before + 1);
  EXPECT_EQ(link->pending(), 0u);
  // The connection still works.
  p.send(link, TH_ACK | TH_PUSH, pkt::pattern(10));
  pkt::step_ticks(tcp_delacktime + 1);
  EXPECT_EQ(p.take(link).ack, p.snd_nxt);
  EXPECT_EQ(s.recv(), pkt::pattern(10));
}

// ---- socket-buffer autosizing ------------------------------------------------------------------------

// Each round is one tick of the clock and one round trip: what the sender
// puts out in it, the receiver acknowledges in it. The maximum lies
// between the second and the third step, so that the last is cut there.
class Autosize : public TcpTest {
 protected:
  void SetUp() override {
    TcpTest::SetUp();
    saved = {V_tcp_do_autorcvbuf, V_tcp_autorcvbuf_inc, V_tcp_autorcvbuf_max,
             V_tcp_do_autosndbuf, V_tcp_autosndbuf_inc, V_tcp_autosndbuf_max};
    l = Sock();
    ASSERT_EQ(l.bind(INADDR_ANY, PORT), 0);
    ASSERT_EQ(l.listen(), 0);
    // Well past the first second, so that no measure starts from a zero
    // clock.
    pkt::step_ticks(2 * hz);
  }
  void TearDown() override {
    V_tcp_do_autorcvbuf = saved[0];
    V_tcp_autorcvbuf_inc = saved[1];
    V_tcp_autorcvbuf_max = saved[2];
    V_tcp_do_autosndbuf = saved[3];
    V_tcp_autosndbuf_inc = saved[4];
    V_tcp_autosndbuf_max = saved[5];
    l.close();
    TcpTest::TearDown();
  }
  // The peer sends its share of the window the stack advertised in full
  // segments, acknowledged as they come; the application reads it all.
  // Both ways: before each of them the application sends a little, which
  // the peer's segment acknowledges.
  void receive_round(Sock &s, Peer &q, double share, bool both_ways) {
    tcpcb *tp = s.tp();
    size_t bytes = static_cast<size_t>(static_cast<double>(tp->rcv_adv - tp->rcv_nxt) * share);
    for (size_t off = 0; off < bytes; off += tp->t_maxseg) {
      if (both_ways) {
        size_t n = 0;
        ASSERT_EQ(s.send(pkt::pattern(64), MSG_DONTWAIT, &n), 0);
        while (link->pending()) {
          Seg d = q.take(link);
          if (d.len() != 0) q.rcv_nxt = d.seq + d.len();
        }
      }
      q.send(link, TH_ACK, pkt::pattern(std::min<size_t>(tp->t_maxseg, bytes - off)));
      while (link->pending()) q.take(link);
    }
    EXPECT_EQ(s.recv().size(), bytes);
    while (link->pending()) q.take(link);
    pkt::step_ticks(1);
  }
  // The application fills the send buffer; the peer ACKs every second
  // segment, and the stack sends what those let out.
  void send_round(Sock &s, Peer &q) {
    size_t n = 0;
    int error = s.send(pkt::pattern(s.so()->so_snd.sb_hiwat), MSG_DONTWAIT, &n);
    EXPECT_TRUE(error == 0 || error == EAGAIN) << error;
    for (int segs = 0; link->pending();) {
      Seg d = q.take(link);
      q.rcv_nxt = d.seq + d.len();
      if (++segs % 2 == 0 || !link->pending()) q.send(link, TH_ACK);
    }
    pkt::step_ticks(1);
  }

  std::array<int, 6> saved{};
  Sock l{nullptr};
};

struct AutosizeCase {
  const char *name;
  bool on;
  double share;       // receive: of the window the peer fills per round trip
  uint16_t peer_win;  // send: the peer's window (shifted by 7)
  bool grows;
  bool both_ways = false;  // receive: the peer's segments acknowledge data of ours
};

// The sizes a buffer takes in order: from where it starts by the
// increment, the last step cut at the maximum.
std::vector<u_int> steps(u_int start, int inc, int max, bool grows) {
  if (!grows) return {start};
  return {start, start + static_cast<u_int>(inc), start + 2 * static_cast<u_int>(inc), static_cast<u_int>(max)};
}

// A receive buffer grows by the increment in each round trip that filled
// most of it, up to the maximum.
TEST_F(Autosize, TheReceiveBufferGrowsWithTheRateUpToTheMaximum) {
  V_tcp_autorcvbuf_inc = 16384;
  const AutosizeCase cases[] = {
      {"bulk", true, 1.0, 0, true},
      {"bulk while the application sends too", true, 1.0, 0, true, true},
      {"a quarter of the window per round trip", true, 0.25, 0, false},
      {"recvbuf_auto off", false, 1.0, 0, false},
  };
  uint16_t port = 41000;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    V_tcp_do_autorcvbuf = c.on;
    Peer q;
    q.port = port++;
    Sock s = open_passive(l, q);
    ASSERT_TRUE(s.so());
    std::vector<u_int> sizes{s.so()->so_rcv.sb_hiwat};
    V_tcp_autorcvbuf_max = static_cast<int>(sizes[0]) + 5 * V_tcp_autorcvbuf_inc / 2;
    for (int round = 0; round < 20; round++) {
      receive_round(s, q, c.share, c.both_ways);
      if (s.so()->so_rcv.sb_hiwat != sizes.back()) sizes.push_back(s.so()->so_rcv.sb_hiwat);
    }
    EXPECT_EQ(sizes, steps(sizes[0], V_tcp_autorcvbuf_inc, V_tcp_autorcvbuf_max, c.grows));
    finish(s, q);
  }
}

// A send buffer grows by the increment whenever the application keeps it
// nearly full and the window would take all of it, up to the maximum.
TEST_F(Autosize, TheSendBufferGrowsWithTheWindowUpToTheMaximum) {
  V_tcp_autosndbuf_inc = 8192;
  const AutosizeCase cases[] = {
      {"bulk", true, 0, 65535, true},
      {"a window below the buffer", true, 0, 16384 >> 7, false},
      {"sendbuf_auto off", false, 0, 65535, false},
  };
  uint16_t port = 42000;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    V_tcp_do_autosndbuf = c.on;
    Peer q;
    q.port = port++;
    q.win = c.peer_win;
    Sock s = open_passive(l, q);
    ASSERT_TRUE(s.so());
    std::vector<u_int> sizes{s.so()->so_snd.sb_hiwat};
    V_tcp_autosndbuf_max = static_cast<int>(sizes[0]) + 5 * V_tcp_autosndbuf_inc / 2;
    for (int round = 0; round < 20; round++) {
      send_round(s, q);
      if (s.so()->so_snd.sb_hiwat != sizes.back()) sizes.push_back(s.so()->so_snd.sb_hiwat);
    }
    EXPECT_EQ(sizes, steps(sizes[0], V_tcp_autosndbuf_inc, V_tcp_autosndbuf_max, c.grows));
    finish(s, q);
  }
}

}  // namespace
}  // namespace tcppkt
