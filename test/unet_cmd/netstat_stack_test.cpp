// netstat, arp and sysctl run against the stack's live tables: frames on
// the in-memory link move the counters, sockets and routes come and go,
// ARP entries are learnt, set and deleted through the utilities, and
// listings taken while other threads change the tables stay whole.
//
// Addresses are shown numerically throughout (-n): name lookups would
// leave the test's namespace.

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "bsd/net/route.h"
#include "bsd/netinet/if_ether.h"
#include "bsd/netinet/in_pcb.h"
#include "bsd/netinet/udp_var.h"
#include "bsd/netstat/netstat_data.h"
#include "bsd/unet_cmd/unet_server.h"
#include "pkt.h"
#include "tool_run.h"

namespace {

using namespace pkt;
using namespace toolrun;

class NetstatStackTest : public StackTest {
 protected:
  std::string mem() const { return link->ifp()->if_xname; }
  std::string linknum() const { return "link#" + std::to_string(link->ifp()->if_index); }
};

int add_route(uint32_t dst, uint32_t mask, uint32_t gw, int flags = bsd::RTF_GATEWAY | bsd::RTF_STATIC) {
  bsd::sockaddr_in d = sa_in(dst, 0), g = sa_in(gw, 0), m = sa_in(mask, 0);
  if (mask == 0xffffffff) flags |= bsd::RTF_HOST;
  return bsd::rtrequest(bsd::RTM_ADD, reinterpret_cast<bsd::sockaddr *>(&d), reinterpret_cast<bsd::sockaddr *>(&g),
                        mask == 0xffffffff ? nullptr : reinterpret_cast<bsd::sockaddr *>(&m), flags, nullptr);
}

int del_route(uint32_t dst, uint32_t mask, int flags = 0) {
  bsd::sockaddr_in d = sa_in(dst, 0), m = sa_in(mask, 0);
  return bsd::rtrequest(bsd::RTM_DELETE, reinterpret_cast<bsd::sockaddr *>(&d), nullptr,
                        mask == 0xffffffff ? nullptr : reinterpret_cast<bsd::sockaddr *>(&m), flags, nullptr);
}

// ---- connection tables ------------------------------------------------------------------------------------

TEST_F(NetstatStackTest, ConnectionTableFollowsTheSockets) {
  Sock wild, conn;
  ASSERT_EQ(wild.bind(0, 7), 0);
  ASSERT_EQ(conn.bind(kDut, 9), 0);
  ASSERT_EQ(conn.connect(kPeer, 53), 0);

  Out o = netstat({"-an"});
  EXPECT_EQ(o.status, 0);
  auto udp = rows(o.text, "udp4");
  ASSERT_EQ(udp.size(), 2u) << o.text;
  std::set<std::vector<std::string>> want{{"udp4", "0", "0", "*.7", "*.*"},
                                          {"udp4", "0", "0", "198.18.0.1.9", "198.18.0.2.53"}};
  EXPECT_EQ(std::set<std::vector<std::string>>(udp.begin(), udp.end()), want) << o.text;
  // Without -a a socket bound to no address is a server, and not shown.
  EXPECT_EQ(rows(netstat({"-n"}).text, "udp4"),
            (std::vector<std::vector<std::string>>{{"udp4", "0", "0", "198.18.0.1.9", "198.18.0.2.53"}}));

  // Two datagrams wait: the receive queue counts their bytes and each
  // sender's address, as the socket buffer does.
  link->inject(udp_frame(5000, 7, pattern(100)));
  link->inject(udp_frame(5001, 7, pattern(20)));
  auto queued = [&] { return rows(netstat({"-an", "-p", "udp"}).text, "*.7", 3).at(0).at(1); };
  const unsigned addr_bytes = sizeof(bsd::sockaddr_in);
  EXPECT_EQ(queued(), std::to_string(100 + 20 + 2 * addr_bytes));
  ASSERT_EQ(wild.recv().data.size(), 100u);
  EXPECT_EQ(queued(), std::to_string(20 + addr_bytes));

  // -x: the buffers' limits as the sockets have them.
  auto x = rows(netstat({"-anx", "-p", "udp"}).text, "*.7", 3).at(0);
  ASSERT_GE(x.size(), 17u);
  EXPECT_EQ(x[9], std::to_string(wild.so()->so_rcv.sb_hiwat));  // R-HIWA
  EXPECT_EQ(x[10], std::to_string(wild.so()->so_snd.sb_hiwat));  // S-HIWA
  // -A: the control block's address leads the row.
  char pcb[32];
  std::snprintf(pcb, sizeof(pcb), "%lx", reinterpret_cast<unsigned long>(bsd::sotoinpcb(wild.so())));
  EXPECT_EQ(rows(netstat({"-anA", "-p", "udp"}).text, "*.7", 4).at(0).at(0), pcb);

  conn.close();
  wild.close();
  EXPECT_EQ(rows(netstat({"-an"}).text, "udp4").size(), 0u);
}

// ---- routes ------------------------------------------------------------------------------------------------

TEST_F(NetstatStackTest, RoutingTableFollowsChangesAndCountsUse) {
  learn_peer();
  auto route = [&](const std::string &dst) {
    auto r = rows(netstat({"-rn"}).text, dst);
    return r.empty() ? std::vector<std::string>{} : r[0];
  };
  EXPECT_EQ(route("198.18.0/24"), (std::vector<std::string>{"198.18.0/24", linknum(), "U", "0", "0", mem()}));
  EXPECT_EQ(route("198.18.0.1"), (std::vector<std::string>{"198.18.0.1", "link#1", "UHS", "0", "0", "lo0"}));

  ASSERT_EQ(add_route(ip4("10.0.0.0"), ip4("255.0.0.0"), kPeer), 0);
  ASSERT_EQ(add_route(ip4("10.9.9.9"), 0xffffffff, kPeer), 0);
  EXPECT_EQ(route("10/8"), (std::vector<std::string>{"10/8", "198.18.0.2", "UGS", "0", "0", mem()}));
  EXPECT_EQ(route("10.9.9.9"), (std::vector<std::string>{"10.9.9.9", "198.18.0.2", "UGHS", "0", "0", mem()}));

  // Each datagram through the route counts as a use.
  Sock s;
  for (int i = 0; i < 3; i++) ASSERT_EQ(s.sendto({1}, ip4("10.1.2.3"), 9), 0);
  EXPECT_EQ(route("10/8").at(4), "3");
  EXPECT_EQ(route("10.9.9.9").at(4), "0");
  // The wide form, as hstk_routes asks for it, adds the MTU; the sender
  // keeps the route it used, one reference.
  std::vector<std::string> cmd{"hstk_routes"};
  auto wide = rows(run(bsd::unet_server_dispatch, cmd).text, "10/8");
  ASSERT_EQ(wide.size(), 1u);
  EXPECT_EQ(wide[0], (std::vector<std::string>{"10/8", "198.18.0.2", "UGS", "1", "3", "1500", mem()}));

  // A destination without a route counts in the routing statistics.
  auto rs_unreach = [] {
    unsigned long n = 0;
    for (const auto &l : lines(netstat({"-rs"}).text))
      if (matches_line("\t# destination(s) found unreachable", l.c_str(), &n)) return n;
    return 0ul;
  };
  unsigned long before = rs_unreach();
  EXPECT_EQ(s.sendto({1}, ip4("203.0.113.1"), 9), ENETUNREACH);
  EXPECT_EQ(rs_unreach(), before + 1);

  ASSERT_EQ(del_route(ip4("10.0.0.0"), ip4("255.0.0.0")), 0);
  ASSERT_EQ(del_route(ip4("10.9.9.9"), 0xffffffff), 0);
  EXPECT_TRUE(route("10/8").empty());
  EXPECT_TRUE(route("10.9.9.9").empty());
  link->clear();
}

// ---- statistics ----------------------------------------------------------------------------------------------

// A general query of the router at 198.18.0.254, as IGMPv3 sends it: to
// all hosts, TTL 1, with the router alert option.
Bytes igmp_query_frame() {
  Ip h;
  h.src = ip4("198.18.0.254");
  h.dst = ip4("224.0.0.1");
  h.proto = 2;
  h.ttl = 1;
  h.options = {148, 4, 0, 0};
  return eth({Mac{{0x01, 0x00, 0x5e, 0, 0, 1}}}, ip(h, igmp_query(100, 0)));
}

TEST_F(NetstatStackTest, ProtocolStatisticsMoveWithTraffic) {
  learn_peer();
  Sock s;
  ASSERT_EQ(s.bind(0, 7), 0);
  struct Delta {
    std::string proto, line;
    unsigned long by;
  };
  struct Case {
    const char *what;
    Bytes frame;
    std::vector<Delta> deltas;
  } cases[] = {
      {"datagram to a socket",
       udp_frame(5000, 7, pattern(10)),
       {{"udp", "\t# datagram(s) received", 1},
        {"udp", "\t# delivered", 1},
        {"ip", "\t# total packet(s) received", 1},
        {"ip", "\t# packet(s) for this host", 1}}},
      {"datagram to a closed port",
       udp_frame(5000, 9999, pattern(10)),
       {{"udp", "\t# dropped due to no socket", 1},
        {"udp", "\t# delivered", 0},
        {"icmp", "\t# call(s) to icmp_error", 1},
        {"icmp", "\t\tdestination unreachable: #", 1},
        {"ip", "\t# packet(s) sent from this host", 1}}},
      {"datagram with a bad checksum",
       udp_frame(5000, 7, pattern(10), {}, {5000, 7, -1, Sum::Bad}),
       {{"udp", "\t# with bad checksum", 1}, {"udp", "\t# delivered", 0}, {"ip", "\t# total packet(s) received", 1}}},
      {"echo request",
       icmp_frame(bsd::ICMP_ECHO, 0, 0x00010001, pattern(8)),
       {{"icmp", "\t\techo: #", 1},
        {"icmp", "\t\techo reply: #", 1},
        {"icmp", "\t# message response(s) generated", 1}}},
      {"IGMPv3 general query",
       igmp_query_frame(),
       {{"igmp", "\t# message(s) received", 1},
        {"igmp", "\t# V3 membership quer(y)(ies) received", 1},
        {"igmp", "\t# general quer(y)(ies) received", 1}}},
      {"ARP request",
       eth({kBroadcast, kPeerMac, bsd::ETHERTYPE_ARP}, pkt::arp(1, kPeerMac, kPeer, Mac{}, kDut)),
       {{"arp", "\t# ARP request(s) received", 1},
        {"arp", "\t# ARP repl(y)(ies) sent", 1},
        {"arp", "\t# ARP packet(s) received", 1}}},
  };
  for (const Case &c : cases) {
    std::vector<unsigned long> before;
    for (const Delta &d : c.deltas) before.push_back(counter(d.proto, d.line));
    link->inject(c.frame);
    for (size_t i = 0; i < c.deltas.size(); i++) {
      const Delta &d = c.deltas[i];
      EXPECT_EQ(counter(d.proto, d.line), before[i] + d.by) << c.what << ": " << d.proto << " " << d.line;
    }
    link->clear();
  }
  // hstk_stats is netstat -s: every protocol the stack counts.
  std::vector<std::string> cmd{"hstk_stats"};
  Out all = run(bsd::unet_server_dispatch, cmd);
  EXPECT_EQ(all.status, 0);
  for (const char *p : {"tcp:", "udp:", "ip:", "icmp:", "igmp:", "arp:"})
    EXPECT_EQ(rows(all.text, p).size(), 1u) << p;
}

TEST_F(NetstatStackTest, MemoryFiguresFollowQueuedData) {
  Sock s;
  ASSERT_EQ(s.bind(0, 7), 0);
  auto mbufs_in_use = [] { return std::stoul(netstat({"-m"}).text); };
  unsigned long idle = mbufs_in_use();
  for (int i = 0; i < 4; i++) link->inject(udp_frame(5000, 7, pattern(10)));
  // Each datagram waits as its sender's address and its data.
  EXPECT_EQ(mbufs_in_use(), idle + 8);
  for (int i = 0; i < 4; i++) ASSERT_EQ(s.recv().error, 0);
  EXPECT_EQ(mbufs_in_use(), idle);
}

// ---- interfaces --------------------------------------------------------------------------------------------------

TEST_F(NetstatStackTest, InterfaceRowsCountersAndMemberships) {
  learn_peer();
  auto row = [&](const std::string &network) {
    auto r = rows(netstat({"-inb", "-I", mem()}).text, network, 2);
    return r.empty() ? std::vector<std::string>{} : r[0];
  };
  // Name Mtu Network Address Ipkts Ierrs Idrop Ibytes Opkts Oerrs Obytes Coll
  auto link_row = row("<Link#" + std::to_string(link->ifp()->if_index) + ">");
  ASSERT_EQ(link_row.size(), 12u);
  EXPECT_EQ(link_row[0], mem());
  EXPECT_EQ(link_row[1], "1500");
  EXPECT_EQ(link_row[3], "02:00:00:00:00:01");
  auto inet_row = row("198.18.0/24");
  ASSERT_EQ(inet_row.size(), 12u);
  EXPECT_EQ(inet_row[3], "198.18.0.1");
  EXPECT_EQ(inet_row[5], "-");  // errors are the interface's, not the address's

  Bytes frame = udp_frame(5000, 9999, pattern(50));
  Sock s;
  link->inject(frame);
  ASSERT_EQ(s.sendto({1, 2}, kPeer, 9), 0);
  auto after = row(link_row[2]);
  EXPECT_EQ(std::stoul(after[7]), std::stoul(link_row[7]) + frame.size());  // Ibytes
  EXPECT_EQ(std::stoul(after[8]), std::stoul(link_row[8]) + 2);             // Opkts: the unreachable, the datagram
  link->clear();

  // -a: the memberships under the row of their family.
  Sock m;
  bsd::ip_mreq mreq{};
  mreq.imr_multiaddr.s_addr = ip4("239.1.2.3");
  mreq.imr_interface.s_addr = kDut;
  ASSERT_EQ(m.setopt(bsd::IPPROTO_IP, bsd::IP_ADD_MEMBERSHIP, &mreq, sizeof mreq), 0);
  std::string listing = netstat({"-ian", "-I", mem()}).text;
  auto ls = lines(listing);
  auto index_of = [&](const std::string &w) {
    for (size_t i = 0; i < ls.size(); i++)
      if (ls[i].find(w) != std::string::npos) return i;
    return ls.size();
  };
  size_t link_at = index_of("<Link#"), inet_at = index_of("198.18.0/24");
  size_t ll_group = index_of("01:00:5e:01:02:03"), group = index_of("239.1.2.3");
  ASSERT_LT(group, ls.size()) << listing;
  ASSERT_LT(ll_group, ls.size()) << listing;
  EXPECT_TRUE(link_at < ll_group && ll_group < inet_at) << listing;
  EXPECT_GT(group, inet_at) << listing;
  m.close();
  listing = netstat({"-ian", "-I", mem()}).text;
  EXPECT_EQ(listing.find("239.1.2.3"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("01:00:5e:01:02:03"), std::string::npos) << listing;
  link->clear();
}

// ---- ARP ------------------------------------------------------------------------------------------------------------

class ArpToolTest : public NetstatStackTest {
 protected:
  std::string entry(const char *addr, const char *mac, const std::string &life) {
    return std::string("? (") + addr + ") at " + mac + " on " + mem() + " " + life + " [ethernet]";
  }
  std::set<std::string> table() {
    Out o = arp({"-an"});
    EXPECT_EQ(o.status, 0);
    auto l = lines(o.text);
    return {l.begin(), l.end()};
  }
};

TEST_F(ArpToolTest, LearntEntriesAgeAndGo) {
  learn_peer();
  EXPECT_EQ(table(), (std::set<std::string>{entry("198.18.0.2", "02:00:00:00:00:02", "expires in 1200 seconds"),
                                            entry("198.18.0.1", "02:00:00:00:00:01", "permanent")}));
  step_seconds(200);
  Out one = arp({"-n", "198.18.0.2"});
  EXPECT_EQ(one.status, 0);
  EXPECT_EQ(one.text, entry("198.18.0.2", "02:00:00:00:00:02", "expires in 1000 seconds") + "\n");

  // Deleted, it is asked for again on the next datagram.
  Out del = arp({"-d", "198.18.0.2"});
  EXPECT_EQ(del.status, 0);
  EXPECT_EQ(del.text, "198.18.0.2 (198.18.0.2) deleted\n");
  EXPECT_EQ(table().size(), 1u);
  EXPECT_EQ(arp({"-n", "198.18.0.2"}).text, "198.18.0.2 (198.18.0.2) -- no entry\n");
  Sock s;
  ASSERT_EQ(s.sendto({1}, kPeer, 9), 0);
  EXPECT_FRAME(link->take(), eth_dst(kBroadcast), arp_op(1), arp_target(Mac{}, kPeer));
  link->clear();
}

TEST_F(ArpToolTest, SetEntriesAreUsedAndHeldDatagramsGo) {
  // A datagram waits for 198.18.0.6; setting its entry sends it.
  Sock s;
  ASSERT_EQ(s.sendto({6}, ip4("198.18.0.6"), 9), 0);
  EXPECT_FRAME(link->take(), arp_op(1), arp_target(Mac{}, ip4("198.18.0.6")));
  Out set = arp({"-s", "198.18.0.6", "02:00:00:00:00:66"});
  EXPECT_EQ(set.status, 0) << set.text;
  EXPECT_FRAME(link->take(), eth_dst(Mac{{2, 0, 0, 0, 0, 0x66}}), ip_dst(ip4("198.18.0.6")), udp_payload({6}));

  // A permanent entry is used at once, with no request.
  ASSERT_EQ(arp({"-s", "198.18.0.3", "02:00:00:00:00:33"}).status, 0);
  ASSERT_EQ(s.sendto({3}, ip4("198.18.0.3"), 9), 0);
  EXPECT_FRAME(link->take(), eth_dst(Mac{{2, 0, 0, 0, 0, 0x33}}), udp_payload({3}));
  EXPECT_EQ(link->pending(), 0u);
  // A temporary one lives as long as a learnt one; -S replaces.
  ASSERT_EQ(arp({"-s", "198.18.0.4", "2:0:0:0:0:44", "temp"}).status, 0);
  ASSERT_EQ(arp({"-S", "198.18.0.3", "02:00:00:00:00:34"}).status, 0);
  EXPECT_EQ(table(), (std::set<std::string>{entry("198.18.0.1", "02:00:00:00:00:01", "permanent"),
                                            entry("198.18.0.3", "02:00:00:00:00:34", "permanent"),
                                            entry("198.18.0.4", "02:00:00:00:00:44", "expires in 1200 seconds"),
                                            entry("198.18.0.6", "02:00:00:00:00:66", "permanent")}));
  // A permanent entry keeps its address against a reply that differs.
  link->inject(eth({kDutMac, kPeerMac, bsd::ETHERTYPE_ARP},
                   pkt::arp(2, kPeerMac, ip4("198.18.0.3"), kDutMac, kDut)));
  EXPECT_EQ(table().count(entry("198.18.0.3", "02:00:00:00:00:34", "permanent")), 1u);

  // -d -a: every entry but the interface's own.
  Out all = arp({"-dan"});
  EXPECT_EQ(all.status, 0);
  auto gone = lines(all.text);
  EXPECT_EQ(std::set<std::string>(gone.begin(), gone.end()),
            (std::set<std::string>{"198.18.0.3 (198.18.0.3) deleted", "198.18.0.4 (198.18.0.4) deleted",
                                   "198.18.0.6 (198.18.0.6) deleted"}));
  EXPECT_EQ(table(), (std::set<std::string>{entry("198.18.0.1", "02:00:00:00:00:01", "permanent")}));
  link->clear();
}

TEST_F(ArpToolTest, RefusedChangesSayWhyAndChangeNothing) {
  ASSERT_EQ(add_route(ip4("10.0.0.0"), ip4("255.0.0.0"), kPeer), 0);
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      // Reached through a gateway, or not at all: no interface to put it on.
      {{"-s", "10.1.1.1", "02:00:00:00:00:01"}, "arp: cannot intuit interface index and type for 10.1.1.1\n"},
      {{"-s", "203.0.113.9", "02:00:00:00:00:01"}, "arp: cannot intuit interface index and type for 203.0.113.9\n"},
      // The stack answers no request for another host.
      {{"-s", "198.18.0.5", "02:00:00:00:00:55", "pub"}, "arp: writing to routing socket: Operation not supported\n"},
      {{"-s", "198.18.0.5", "02:00:00:00:00:55", "pub", "only"},
       "arp: writing to routing socket: Operation not supported\n"},
      // The interface's own entry is neither replaced (its address is
      // reached through the loopback) nor removed.
      {{"-s", "198.18.0.1", "02:00:00:00:00:55"}, "arp: cannot intuit interface index and type for 198.18.0.1\n"},
      {{"-d", "198.18.0.1"}, "delete: cannot locate 198.18.0.1\n"},
      {{"-d", "198.18.0.77"}, "delete: cannot locate 198.18.0.77\n"},
  };
  for (const Case &c : cases) {
    Out o = arp(c.args);
    EXPECT_EQ(o.status, 1) << c.args[1];
    EXPECT_EQ(o.text, c.out) << c.args[1];
  }
  EXPECT_EQ(table(), (std::set<std::string>{entry("198.18.0.1", "02:00:00:00:00:01", "permanent")}));
  ASSERT_EQ(del_route(ip4("10.0.0.0"), ip4("255.0.0.0")), 0);
}

// ---- sysctl -----------------------------------------------------------------------------------------------------------

TEST_F(ArpToolTest, SysctlChangesWhatTheStackDoes) {
  {
    // Entries learnt now live a minute, and go when it is up.
    SysctlSetting age("net.link.ether.inet.max_age", "60");
    EXPECT_EQ(sysctl({"-n", "net.link.ether.inet.max_age"}).text, "60\n");
    learn_peer();
    EXPECT_EQ(table().count(entry("198.18.0.2", "02:00:00:00:00:02", "expires in 60 seconds")), 1u);
    const char *timed_out = "\t# ARP entry(s) timed out";
    unsigned long timeouts = counter("arp", timed_out);
    step_seconds(61);
    EXPECT_EQ(table().size(), 1u);
    EXPECT_EQ(counter("arp", timed_out), timeouts + 1);
  }
  EXPECT_EQ(sysctl({"-n", "net.link.ether.inet.max_age"}).text, "1200\n");

  learn_peer();
  const char *noport_line = "\t# dropped due to no socket";
  unsigned long noport = counter("udp", noport_line);
  {
    // A datagram to a closed port is dropped without an answer.
    SysctlSetting quiet("net.inet.udp.blackhole", "1");
    link->inject(udp_frame(5000, 9999, pattern(4)));
    EXPECT_EQ(link->pending(), 0u);
  }
  link->inject(udp_frame(5000, 9999, pattern(4)));
  EXPECT_FRAME(link->take(), icmp_type(bsd::ICMP_UNREACH, bsd::ICMP_UNREACH_PORT));
  EXPECT_EQ(counter("udp", noport_line), noport + 2);
}

// ---- listings while the tables change -----------------------------------------------------------------------------

// Runs change(i) on another thread, i = 0, 1..., while the listing runs
// over and over, until there were at least n changes and 20 listings taken
// while changes went on; check() sees every listing. The number of changes
// made.
template <typename Change, typename Check>
int while_changing(int n, Change change, const std::function<Out()> &listing, Check check) {
  std::atomic<bool> done{false};
  std::atomic<int> listings{0};
  int changes = 0;
  std::thread t([&] {
    for (; changes < n || listings < 20; changes++) change(changes);
    done = true;
  });
  while (!done) {
    Out o = listing();
    EXPECT_EQ(o.status, 0);
    check(o.text);
    listings++;
  }
  t.join();
  return changes;
}

TEST_F(NetstatStackTest, RouteListingIsOneStateOfTheTable) {
  // The other thread swaps a /16 for a /24 (and back) in one step under
  // the table's lock, so the table always holds exactly one 10.x route: a
  // listing walked without the lock could see none or two.
  bsd::radix_node_head *rnh = bsd::rt_tables_get_rnh(0, bsd::AF_INET);
  auto net = [](int i) { return i % 2 ? ip4("10.1.1.0") : ip4("10.1.0.0"); };
  auto mask = [](int i) { return i % 2 ? ip4("255.255.255.0") : ip4("255.255.0.0"); };
  ASSERT_EQ(add_route(net(0), mask(0), kPeer), 0);
  int changes = while_changing(
      3000,
      [&](int i) {
        RADIX_NODE_HEAD_LOCK(rnh);
        EXPECT_EQ(add_route(net(i + 1), mask(i + 1), kPeer, bsd::RTF_GATEWAY | bsd::RTF_STATIC | bsd::RTF_RNH_LOCKED),
                  0);
        EXPECT_EQ(del_route(net(i), mask(i), bsd::RTF_RNH_LOCKED), 0);
        RADIX_NODE_HEAD_UNLOCK(rnh);
      },
      [] { return netstat({"-rn"}); },
      [&](const std::string &text) {
        int tens = 0;
        for (const auto &l : lines(text)) {
          auto w = words(l);
          if (w.empty() || w[0].rfind("10.", 0) != 0) continue;
          tens++;
          EXPECT_TRUE(w[0] == "10.1/16" || w[0] == "10.1.1/24") << l;
          EXPECT_EQ(w.size(), 6u) << l;
        }
        EXPECT_EQ(tens, 1) << text;
        EXPECT_NE(text.find("198.18.0/24"), std::string::npos) << text;
      });
  ASSERT_EQ(del_route(net(changes), mask(changes)), 0);
}

TEST_F(NetstatStackTest, SocketAndArpListingsWhileEntriesComeAndGo) {
  // Sockets opened and closed while the connection table is listed.
  while_changing(
      1000,
      [](int i) {
        Sock s;
        EXPECT_EQ(s.bind(kDut, static_cast<uint16_t>(20000 + i % 50)), 0);
      },
      [] { return netstat({"-an", "-p", "udp"}); },
      [](const std::string &text) {
        for (const auto &l : lines(text)) {
          auto w = words(l);
          if (w.empty() || w[0] != "udp4") continue;
          // Between its creation and its bind a socket has no address.
          EXPECT_EQ(w.size(), 5u) << l;
          EXPECT_TRUE(w[3] == "*.*" || w[3].rfind("198.18.0.1.2", 0) == 0) << l;
        }
      });
  // ARP entries set and deleted while the table is listed.
  const bsd::ns::ns_source &src = bsd::ns::ns_current_source();
  while_changing(
      1000,
      [&](int i) {
        bsd::ns::ns_arp e;
        e.addr = ip4("198.18.0.100") + __builtin_bswap32(static_cast<uint32_t>(i % 20));
        e.mac[5] = static_cast<uint8_t>(i);
        EXPECT_EQ(src.arp_set(e), 0);
        EXPECT_EQ(src.arp_delete(e.addr), 0);
      },
      [] { return arp({"-an"}); },
      [&](const std::string &text) {
        for (const auto &l : lines(text)) EXPECT_EQ(l.rfind("? (198.18.0.1", 0), 0u) << l;
      });
  EXPECT_EQ(lines(arp({"-an"}).text).size(), 1u);
}

}  // namespace
