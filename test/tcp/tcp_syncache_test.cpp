// The SYN cache full: with room for four half-open connections (the
// tunable, read at start-up), further SYNs go unanswered and are counted,
// until a handshake completes and frees an entry. No SYN cookie is sent.

#include <gtest/gtest.h>

#include <cstdlib>

#include "bsd/netinet/tcp_syncache.h"
#include "bsd/sys/sysctl.h"
#include "tcp_pkt.h"

namespace tcppkt {
namespace {

using namespace bsd;

class SynCache : public TcpTest {
 protected:
  static void SetUpTestSuite() {
    // One bucket, so that the bucket limit is not what fills first.
    setenv("net.inet.tcp.syncache.hashsize", "1", 1);
    setenv("net.inet.tcp.syncache.cachelimit", "4", 1);
    pkt::start_stack();
  }
};

TEST_F(SynCache, AFullCacheDropsFurtherSynsUntilAnEntryLeaves) {
  int limit = 0;
  size_t len = sizeof limit;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.inet.tcp.syncache.cachelimit", &limit, &len, nullptr, 0, nullptr, 0), 0);
  ASSERT_EQ(limit, 4);
  Sock l;
  ASSERT_EQ(l.bind(INADDR_ANY, 80), 0);
  ASSERT_EQ(l.listen(64), 0);
  std::vector<Peer> peers(6);
  for (size_t i = 0; i < peers.size(); i++) {
    peers[i].port = static_cast<uint16_t>(45000 + i);
    peers[i].snd_nxt = static_cast<uint32_t>(1000 * (i + 1));
  }
  u_long overflow = V_tcpstat.tcps_sc_cacheoverflow, dropped = V_tcpstat.tcps_sc_dropped;
  for (size_t i = 0; i < 4; i++) {
    peers[i].send(link, TH_SYN, {}, linux_syn_opts());
    Seg sa = peers[i].take(link);
    EXPECT_EQ(sa.flags, TH_SYN | TH_ACK) << i;
    peers[i].rcv_nxt = sa.seq + 1;
  }
  EXPECT_EQ(syncache_pcbcount(), 4);
  peers[4].send(link, TH_SYN, {}, linux_syn_opts());
  EXPECT_EQ(link->pending(), 0u) << "no answer, and no cookie";
  EXPECT_EQ(syncache_pcbcount(), 4);
  EXPECT_EQ(V_tcpstat.tcps_sc_cacheoverflow, overflow + 1);
  EXPECT_EQ(V_tcpstat.tcps_sc_dropped, dropped + 1);
  EXPECT_EQ(V_tcpstat.tcps_sc_sendcookie, 0u);
  // The first handshake completes: its entry leaves and the next SYN is
  // answered.
  peers[0].ts = true;
  peers[0].send(link, TH_ACK);
  Sock s = l.accept();
  ASSERT_TRUE(s.so());
  EXPECT_EQ(syncache_pcbcount(), 3);
  peers[5].send(link, TH_SYN, {}, linux_syn_opts());
  EXPECT_EQ(peers[5].take(link).flags, TH_SYN | TH_ACK);
  EXPECT_EQ(syncache_pcbcount(), 4);
  // The others' SYN|ACKs are retransmitted and given up; the peers never
  // answer. The accepted connection closes.
  finish(s, peers[0]);
}

}  // namespace
}  // namespace tcppkt
