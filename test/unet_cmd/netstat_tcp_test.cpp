// netstat over the stack's TCP: connections in each state as the peer on
// the in-memory link drives them (listeners, half-open entries of the SYN
// cache, established connections with data waiting either way, TIME_WAIT),
// listen queues, control-block addresses, the counters, and the send
// buffer a new connection gets from net.inet.tcp.sendspace.

#include <set>

#include "bsd/unet_cmd/unet_server.h"
#include "tcp_pkt.h"
#include "tool_run.h"

namespace {

using namespace tcppkt;
using namespace toolrun;
using pkt::kPeer;

class NetstatTcpTest : public TcpTest {
 protected:
  static std::set<std::vector<std::string>> tcp_rows(const std::vector<std::string> &args) {
    Out o = netstat(args);
    EXPECT_EQ(o.status, 0);
    auto r = rows(o.text, "tcp4");
    return {r.begin(), r.end()};
  }
  // A peer's SYN to the listener, answered from the SYN cache.
  void half_open(Peer &p) {
    p.snd_nxt = 3000000;
    p.send(link, bsd::TH_SYN, {}, linux_syn_opts());
    Seg sa = p.take(link);
    ASSERT_EQ(sa.flags, bsd::TH_SYN | bsd::TH_ACK);
    p.rcv_nxt = sa.seq + 1;
  }
};

TEST_F(NetstatTcpTest, ConnectionTableShowsEachState) {
  Sock l;
  ASSERT_EQ(l.bind(0, 80), 0);
  ASSERT_EQ(l.listen(16), 0);
  Peer in;  // 40000 -> 80
  Sock s_in = open_passive(l, in);
  Peer out;
  out.port = 9000;
  Sock s_out = open_active(out);
  Peer syn;
  syn.port = 40001;
  half_open(syn);

  // 100 bytes wait to be read (their ACK is delayed); 50 wait for the
  // peer's ACK.
  in.send(link, bsd::TH_ACK | bsd::TH_PUSH, pkt::pattern(100));
  ASSERT_EQ(s_out.send(pkt::pattern(50)), 0);
  ASSERT_EQ(out.take(link).data.size(), 50u);

  std::string anon = "198.18.0.1." + std::to_string(out.dut_port);
  std::set<std::vector<std::string>> all{
      {"tcp4", "0", "0", "*.80", "*.*", "LISTEN"},
      {"tcp4", "100", "0", "198.18.0.1.80", "198.18.0.2.40000", "ESTABLISHED"},
      {"tcp4", "0", "50", anon, "198.18.0.2.9000", "ESTABLISHED"},
      {"tcp4", "0", "0", "198.18.0.1.80", "198.18.0.2.40001", "SYN_RCVD"},
  };
  EXPECT_EQ(tcp_rows({"-an"}), all);
  // Without -a the listener is a server and not shown.
  all.erase({"tcp4", "0", "0", "*.80", "*.*", "LISTEN"});
  EXPECT_EQ(tcp_rows({"-n"}), all);

  // -A: TCP's own control block leads the row.
  char tcb[32];
  std::snprintf(tcb, sizeof(tcb), "%lx", reinterpret_cast<unsigned long>(s_in.tp()));
  auto a = rows(netstat({"-anA", "-p", "tcp"}).text, "198.18.0.2.40000", 5);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0][0], tcb);

  // -L: a connection completed but not accepted waits in the queue; the
  // half-open one is the SYN cache's, not the queue's.
  Peer queued;
  queued.port = 40002;
  half_open(queued);
  queued.send(link, bsd::TH_ACK);
  EXPECT_EQ(tcp_rows({"-anL"}), (std::set<std::vector<std::string>>{{"tcp4", "1/0/16", "*.80"}}));

  // Closed from our side: TIME_WAIT, with nothing queued.
  s_out.close();
  while (link->pending()) {
    Seg f = out.take(link);
    if (f.flags & bsd::TH_FIN) out.rcv_nxt = f.seq + f.len();
  }
  out.send(link, bsd::TH_FIN | bsd::TH_ACK);
  out.take(link);
  EXPECT_EQ(rows(netstat({"-an", "-p", "tcp"}).text, anon, 3),
            (std::vector<std::vector<std::string>>{{"tcp4", "0", "0", anon, "198.18.0.2.9000", "TIME_WAIT"}}));

  finish(s_in, in);
  l.close();
  link->clear();
}

TEST_F(NetstatTcpTest, CountersFollowConnections) {
  struct Line {
    const char *pattern;
    unsigned long by;
  } want[] = {
      {"\t# connection request(s)", 1},
      {"\t# connection accept(s)", 1},
      {"\t# connection(s) established \\(including accepts\\)", 2},
      {"\t# syncache entr(y)(ies) added", 1},
      {"\t\t# completed", 1},
  };
  std::vector<unsigned long> before;
  for (const Line &w : want) before.push_back(counter("tcp", w.pattern));
  Sock l;
  ASSERT_EQ(l.bind(0, 80), 0);
  ASSERT_EQ(l.listen(16), 0);
  Peer in, out;
  out.port = 9000;
  Sock a = open_passive(l, in);
  Sock b = open_active(out);
  for (size_t i = 0; i < std::size(want); i++)
    EXPECT_EQ(counter("tcp", want[i].pattern), before[i] + want[i].by) << want[i].pattern;
  finish(a, in);
  finish(b, out);
}

TEST_F(NetstatTcpTest, SendspaceSizesTheConnectionsOpenedAfterIt) {
  // -x: S-HIWA is the 11th word of a row.
  auto hiwat = [](const std::string &foreign) {
    auto r = rows(netstat({"-anx", "-p", "tcp"}).text, foreign, 4);
    return r.size() == 1 && r[0].size() > 10 ? std::stoul(r[0][10]) : 0ul;
  };
  Peer before;
  before.port = 9000;
  Sock old = open_active(before);
  EXPECT_EQ(hiwat("198.18.0.2.9000"), old.so()->so_snd.sb_hiwat);
  EXPECT_LT(old.so()->so_snd.sb_hiwat, 65536u);
  {
    SysctlSetting space("net.inet.tcp.sendspace", "65536");
    Peer after;
    after.port = 9001;
    Sock fresh = open_active(after);
    // The buffer is rounded up to whole segments once the MSS is known.
    unsigned long mss = static_cast<unsigned long>(fresh.tp()->t_maxseg);
    unsigned long got = hiwat("198.18.0.2.9001");
    EXPECT_GE(got, 65536u);
    EXPECT_LT(got, 65536u + mss);
    EXPECT_EQ(got, fresh.so()->so_snd.sb_hiwat);
    EXPECT_EQ(hiwat("198.18.0.2.9000"), old.so()->so_snd.sb_hiwat);
    finish(fresh, after);
  }
  finish(old, before);
}

}  // namespace
