// Multicast over the in-memory link: memberships and their IGMP reports
// (versions 3, 2 and 1), answers to queries, source filters on delivery,
// the sending interface and its options, and the driver's join hooks.

#include <map>

#include "bsd/net/netisr.h"
#include "bsd/netinet/hstk_hooks.h"
#include "bsd/netinet/igmp_var.h"
#include "bsd/netinet/in_pcb.h"
#include "bsd/netinet/in_var.h"
#include "bsd/netinet/ip_var.h"
#include "bsd/netinet/udp_var.h"
#include "bsd/sys/kernel.h"
#include "pkt.h"

namespace {

using namespace pkt;

// Addresses are kept in network byte order: they go straight into s_addr, and the helpers below
// swap them before taking octets for a MAC.
const uint32_t kGroup = ip4("239.1.2.3");
const uint32_t kOtherGroup = ip4("239.1.2.4");
const uint32_t kSource = ip4("198.18.0.50");
// The low 23 bits of kGroup behind 01:00:5e: the 239 drops out and 1, 2, 3 remain.
const Mac kGroupMac{{0x01, 0x00, 0x5e, 0x01, 0x02, 0x03}};

// One group record of a version 3 report. Equality compares the sources in order, so an expected
// list must follow the order on the wire.
struct Record {
  uint8_t type;
  uint32_t group;
  std::vector<uint32_t> sources;
  bool operator==(const Record &o) const { return type == o.type && group == o.group && sources == o.sources; }
};
// Lets a failed expectation print the record in readable form. The type is widened to int because
// a uint8_t would be streamed as a character.
std::ostream &operator<<(std::ostream &os, const Record &r) {
  os << "{type " << int{r.type} << " " << ip4s(r.group) << " sources";
  for (uint32_t s : r.sources) os << " " << ip4s(s);
  return os << "}";
}

// An IGMP message as the stack sends it: checked on the way.
struct Igmp {
  // Stays 0 when take_igmp gives up early, so a caller's check of the type then fails too.
  uint8_t type = 0;
  uint32_t group = 0;  // versions 1 and 2
  std::vector<Record> records;
};

// Takes one frame off the link and decodes it. The checks in here are non-fatal: a bad frame marks
// the test as failed and still returns whatever could be read. want_dst is both the expected IP
// destination and the source of the expected MAC.
Igmp take_igmp(Link *link, uint32_t want_dst) {
  Igmp out;
  Bytes f = link->take();
  Frame p = parse(f);
  EXPECT_TRUE(p.has_ip);
  if (!p.has_ip) return out;
  // To the group's MAC, TTL 1, with the router-alert option.
  uint32_t h = __builtin_bswap32(want_dst);
  Mac mac{{0x01, 0x00, 0x5e, static_cast<uint8_t>((h >> 16) & 0x7f), static_cast<uint8_t>(h >> 8),
           static_cast<uint8_t>(h)}};
  // A header length of 6 words is 24 bytes: the fixed 20 plus the 4 option bytes compared next.
  EXPECT_FRAME(f, eth_dst(mac), eth_src(kDutMac), ip_src(kDut), ip_dst(want_dst), ip_proto(2), ip_ttl(1), ip_hl(6),
               ip_sum_ok());
  // The option starts after 14 bytes of Ethernet header and 20 of fixed IP header.
  EXPECT_EQ(Bytes(f.begin() + 14 + 20, f.begin() + 14 + 24), (Bytes{148, 4, 0, 0})) << "router alert";
  const Bytes &b = p.ip_payload;
  // Summed over the whole message, its own checksum field included, a correct message gives 0.
  EXPECT_EQ(cksum(b.data(), b.size()), 0) << "igmp checksum";
  if (b.size() < 8) return out;
  out.type = b[0];
  // The older messages carry their group at offset 4. A version 3 report has no group there; its
  // record count is at offset 6 and its groups are inside the records.
  if (out.type != bsd::IGMP_v3_HOST_MEMBERSHIP_REPORT) {
    std::memcpy(&out.group, b.data() + 4, 4);
    return out;
  }
  EXPECT_EQ(p.iph.ip_tos, 0xc0);
  // The count is big-endian. The loops are bounded by the payload as well as by the counts in it,
  // so a count that is too large ends the parse instead of reading past the end.
  size_t n = static_cast<size_t>(b[6] << 8 | b[7]), off = 8;
  for (size_t i = 0; i < n && off + 8 <= b.size(); i++) {
    Record r;
    r.type = b[off];
    // In the 8-byte record header the type is at 0, the source count at 2 and the group at 4; the
    // sources follow, 4 bytes apiece.
    size_t nsrc = static_cast<size_t>(b[off + 2] << 8 | b[off + 3]);
    std::memcpy(&r.group, b.data() + off + 4, 4);
    off += 8;
    for (size_t k = 0; k < nsrc && off + 4 <= b.size(); k++, off += 4) {
      uint32_t s;
      std::memcpy(&s, b.data() + off, 4);
      r.sources.push_back(s);
    }
    out.records.push_back(r);
  }
  // The records must fill the message exactly. One record with one source ends at 8 + 8 + 4 = 20,
  // so a 20-byte payload passes and trailing bytes fail.
  EXPECT_EQ(off, b.size()) << "report length";
  return out;
}

const uint32_t kAllReports = ip4("224.0.0.22");

class McastTest : public StackTest {
 protected:
  void SetUp() override {
    StackTest::SetUp();
    learn_peer();
  }
  // Returns the socket option's result, 0 or an errno value. With iface left at 0 no interface is
  // named and the stack picks one.
  static int join(Sock &s, uint32_t group, uint32_t iface = 0) {
    bsd::ip_mreq m{};
    m.imr_multiaddr.s_addr = group;
    m.imr_interface.s_addr = iface;
    return s.setopt(bsd::IPPROTO_IP, bsd::IP_ADD_MEMBERSHIP, &m, sizeof m);
  }
  static int leave(Sock &s, uint32_t group) {
    bsd::ip_mreq m{};
    m.imr_multiaddr.s_addr = group;
    return s.setopt(bsd::IPPROTO_IP, bsd::IP_DROP_MEMBERSHIP, &m, sizeof m);
  }
  // The add, drop, block and unblock options share this argument structure, so name alone selects
  // the operation. The interface stays zero, as in a plain join.
  static int source_opt(Sock &s, int name, uint32_t group, uint32_t source) {
    bsd::ip_mreq_source m{};
    m.imr_multiaddr.s_addr = group;
    m.imr_sourceaddr.s_addr = source;
    return s.setopt(bsd::IPPROTO_IP, name, &m, sizeof m);
  }
  // A query from the router at 198.18.0.254.
  void query(const Bytes &msg, uint32_t dst = ip4("224.0.0.1"), uint8_t ttl = 1) {
    Ip h;
    h.src = ip4("198.18.0.254");
    h.dst = dst;
    h.proto = 2;
    h.ttl = ttl;
    h.options = {148, 4, 0, 0};
    uint32_t hd = __builtin_bswap32(dst);
    Mac mac{{0x01, 0x00, 0x5e, static_cast<uint8_t>((hd >> 16) & 0x7f), static_cast<uint8_t>(hd >> 8),
             static_cast<uint8_t>(hd)}};
    link->inject(eth({mac}, ip(h, msg)));
  }
  // The reports the next n seconds bring, in order.
  std::vector<Igmp> reports_within(int seconds, uint32_t dst = kAllReports) {
    // Time moves one tick at a time and the link is emptied after each, which keeps the reports in
    // the order they fell due. Every frame that turns up goes through take_igmp with the same dst,
    // so stray traffic or a report to another address fails the test.
    std::vector<Igmp> out;
    for (int t = 0; t < seconds * bsd::hz; t++) {
      step_ticks(1);
      while (link->pending()) out.push_back(take_igmp(link, dst));
    }
    return out;
  }
  // A UDP datagram from src to the group. The source is free to choose because the filter tests
  // tell senders apart by it.
  Bytes group_frame(uint32_t group, uint32_t src, const Bytes &data, uint16_t dport = 7777) {
    Ip h;
    h.src = src;
    h.dst = group;
    uint32_t hd = __builtin_bswap32(group);
    Mac mac{{0x01, 0x00, 0x5e, static_cast<uint8_t>((hd >> 16) & 0x7f), static_cast<uint8_t>(hd >> 8),
             static_cast<uint8_t>(hd)}};
    return eth({mac}, ip(h, udp({5000, dport}, src, group, data)));
  }
};

TEST_F(McastTest, JoinAndLeaveAreReportedRobustnessTimes) {
  Sock s;
  ASSERT_EQ(s.bind(0, 7777), 0);
  ASSERT_EQ(join(s, kGroup), 0);
  // At once, then once more within a second.
  ASSERT_EQ(link->pending(), 1u);
  Igmp first = take_igmp(link, kAllReports);
  EXPECT_EQ(first.type, bsd::IGMP_v3_HOST_MEMBERSHIP_REPORT);
  // A plain join is an exclude-mode filter with an empty list: nothing is excluded, so any source
  // is accepted. The leave below is the opposite, include mode with an empty list, which accepts
  // nobody.
  EXPECT_EQ(first.records, (std::vector<Record>{{bsd::IGMP_CHANGE_TO_EXCLUDE_MODE, kGroup, {}}}));
  auto repeats = reports_within(3);
  ASSERT_EQ(repeats.size(), 1u);
  EXPECT_EQ(repeats[0].records, first.records);

  ASSERT_EQ(leave(s, kGroup), 0);
  Igmp bye = take_igmp(link, kAllReports);
  EXPECT_EQ(bye.records, (std::vector<Record>{{bsd::IGMP_CHANGE_TO_INCLUDE_MODE, kGroup, {}}}));
  EXPECT_EQ(reports_within(3).size(), 1u);
  // The first leave removed the membership, so there is nothing left to drop.
  EXPECT_EQ(leave(s, kGroup), EADDRNOTAVAIL);
}

TEST_F(McastTest, MembershipDecidesDelivery) {
  Sock s;
  ASSERT_EQ(s.bind(0, 7777), 0);
  ASSERT_EQ(join(s, kGroup), 0);
  link->clear();
  link->inject(group_frame(kGroup, kPeer, {1}));
  Msg m = s.recv();
  ASSERT_EQ(m.error, 0);
  EXPECT_EQ(m.data, Bytes{1});
  // The counters are global to the stack, so the tests compare against a copy taken just before
  // the frame and not against fixed numbers.
  auto before = bsd::V_ipstat;
  link->inject(group_frame(kOtherGroup, kPeer, {2}));
  EXPECT_EQ(bsd::V_ipstat.ips_notmember, before.ips_notmember + 1);
  EXPECT_EQ(s.recv().error, EWOULDBLOCK);
  // The last accepted destination stays accepted by IP after the leave
  // (no socket takes it any more), until another destination replaces it.
  link->inject(group_frame(kGroup, kPeer, {3}));
  EXPECT_EQ(s.recv().data, Bytes{3});
  ASSERT_EQ(leave(s, kGroup), 0);
  before = bsd::V_ipstat;
  link->inject(group_frame(kGroup, kPeer, {4}));
  EXPECT_EQ(bsd::V_ipstat.ips_delivered, before.ips_delivered + 1);
  EXPECT_EQ(s.recv().error, EWOULDBLOCK);
  // This datagram has another destination and so replaces the remembered one. The same group frame
  // that counted as delivered above then counts as not a member.
  link->inject(udp_frame(5000, 7777, {5}));
  EXPECT_EQ(s.recv().data, Bytes{5});
  before = bsd::V_ipstat;
  link->inject(group_frame(kGroup, kPeer, {6}));
  EXPECT_EQ(bsd::V_ipstat.ips_notmember, before.ips_notmember + 1);
  // No ICMP for multicast to a port nobody has.
  EXPECT_EQ(link->pending(), 0u);
}

TEST_F(McastTest, JoinErrors) {
  Sock s;
  EXPECT_EQ(join(s, kPeer), EINVAL) << "not a group";
  EXPECT_EQ(join(s, kGroup, ip4("198.18.0.77")), EADDRNOTAVAIL) << "no such interface address";
  // This also shows that the two refused joins left nothing behind, or it would return EADDRINUSE.
  // The checks after it need the membership in place.
  ASSERT_EQ(join(s, kGroup), 0);
  EXPECT_EQ(join(s, kGroup), EADDRINUSE);
  EXPECT_EQ(source_opt(s, bsd::IP_ADD_SOURCE_MEMBERSHIP, kGroup, kSource), EINVAL) << "already any-source";
  EXPECT_EQ(leave(s, kOtherGroup), EADDRNOTAVAIL);
}

TEST_F(McastTest, SourceSpecificMembership) {
  Sock s;
  ASSERT_EQ(s.bind(0, 7777), 0);
  ASSERT_EQ(source_opt(s, bsd::IP_ADD_SOURCE_MEMBERSHIP, kGroup, kSource), 0);
  Igmp r = take_igmp(link, kAllReports);
  // The report carries the change and not the whole filter: an include list that grew from nothing
  // to kSource is announced as one newly allowed source.
  EXPECT_EQ(r.records, (std::vector<Record>{{bsd::IGMP_ALLOW_NEW_SOURCES, kGroup, {kSource}}}));
  link->clear();
  // Lets the repeats of the join's report run out, so that the next report taken belongs to the
  // drop.
  reports_within(2);
  auto before = bsd::V_udpstat;
  link->inject(group_frame(kGroup, kPeer, {1}));  // not the source joined
  EXPECT_EQ(s.recv().error, EWOULDBLOCK);
  // The interface is a member of the group, so IP accepts the frame; the socket's source filter
  // drops it in UDP, where this counter rises.
  EXPECT_EQ(bsd::V_udpstat.udps_filtermcast, before.udps_filtermcast + 1);
  link->inject(group_frame(kGroup, kSource, {2}));
  EXPECT_EQ(s.recv().data, Bytes{2});
  ASSERT_EQ(source_opt(s, bsd::IP_DROP_SOURCE_MEMBERSHIP, kGroup, kSource), 0);
  Igmp bye = take_igmp(link, kAllReports);
  EXPECT_EQ(bye.records, (std::vector<Record>{{bsd::IGMP_BLOCK_OLD_SOURCES, kGroup, {kSource}}}));
}

TEST_F(McastTest, BlockedSourceIsFilteredAndReported) {
  Sock s;
  ASSERT_EQ(s.bind(0, 7777), 0);
  ASSERT_EQ(join(s, kGroup), 0);
  link->clear();
  reports_within(2);
  // The socket stays in exclude mode and its list grows by one. On the wire that is the same
  // record type as dropping a source from an include list.
  ASSERT_EQ(source_opt(s, bsd::IP_BLOCK_SOURCE, kGroup, kSource), 0);
  Igmp r = take_igmp(link, kAllReports);
  EXPECT_EQ(r.records, (std::vector<Record>{{bsd::IGMP_BLOCK_OLD_SOURCES, kGroup, {kSource}}}));
  link->inject(group_frame(kGroup, kSource, {1}));
  EXPECT_EQ(s.recv().error, EWOULDBLOCK);
  link->inject(group_frame(kGroup, kPeer, {2}));
  EXPECT_EQ(s.recv().data, Bytes{2});
  ASSERT_EQ(source_opt(s, bsd::IP_UNBLOCK_SOURCE, kGroup, kSource), 0);
  link->clear();
  // Besides draining the unblock's reports, this leaves the group membership itself untouched, so
  // kSource must get through again.
  reports_within(2);
  link->inject(group_frame(kGroup, kSource, {3}));
  EXPECT_EQ(s.recv().data, Bytes{3});
}

// net.inet.ip.mcast.maxgrpsrc bounds the sources of one group, all sockets
// together; a refused source leaves the socket's filter as it was.
TEST_F(McastTest, GroupSourceLimit) {
  // The limit is a global of the stack, so it is saved here and put back on the last line.
  u_long saved = bsd::in_mcast_maxgrpsrc;
  bsd::in_mcast_maxgrpsrc = 2;
  const uint32_t s1 = ip4("198.18.0.51"), s2 = ip4("198.18.0.52"), s3 = ip4("198.18.0.53");
  Sock a, b, c;
  // The option has to be set on every socket before the binds, because all three share port 7777.
  for (Sock *s : {&a, &b, &c}) ASSERT_EQ(s->setopt_int(bsd::SOL_SOCKET, bsd::SO_REUSEPORT, 1), 0);
  for (Sock *s : {&a, &b, &c}) ASSERT_EQ(s->bind(0, 7777), 0);
  ASSERT_EQ(source_opt(a, bsd::IP_ADD_SOURCE_MEMBERSHIP, kGroup, s1), 0);
  ASSERT_EQ(source_opt(b, bsd::IP_ADD_SOURCE_MEMBERSHIP, kGroup, s2), 0);
  // s1 from socket a and s2 from socket b already fill the limit of 2, so s3 would be the third
  // source of the group.
  EXPECT_EQ(source_opt(b, bsd::IP_ADD_SOURCE_MEMBERSHIP, kGroup, s3), ENOSPC);
  // An any-source join names no source and so fits even with the limit reached; blocking s3 on it
  // does count and is refused.
  ASSERT_EQ(join(c, kGroup), 0);
  EXPECT_EQ(source_opt(c, bsd::IP_BLOCK_SOURCE, kGroup, s3), ENOSPC);
  link->clear();
  reports_within(2);
  struct Case {
    uint32_t src;
    // Whether each socket must receive a datagram from src. The s3 row shows both refusals at
    // work: b did not gain the source, and c did not start to block it.
    bool a, b, c;
  } cases[] = {{s1, true, false, true}, {s2, false, true, true}, {s3, false, false, true}};
  for (const Case &k : cases) {
    link->inject(group_frame(kGroup, k.src, {7}));
    EXPECT_EQ(a.recv().error == 0, k.a) << ip4s(k.src);
    EXPECT_EQ(b.recv().error == 0, k.b) << ip4s(k.src);
    EXPECT_EQ(c.recv().error == 0, k.c) << ip4s(k.src);
  }
  // A source that leaves makes room.
  ASSERT_EQ(source_opt(b, bsd::IP_DROP_SOURCE_MEMBERSHIP, kGroup, s2), 0);
  // With s2 gone, s1 and s3 make two sources, which is within the limit again.
  EXPECT_EQ(source_opt(c, bsd::IP_BLOCK_SOURCE, kGroup, s3), 0);
  link->clear();
  bsd::in_mcast_maxgrpsrc = saved;
}

TEST_F(McastTest, QueriesAreAnsweredWithinTheirResponseTime) {
  Sock a, b;
  ASSERT_EQ(join(a, kGroup), 0);
  ASSERT_EQ(join(b, kOtherGroup), 0);
  link->clear();
  reports_within(2);
  // A general query (max response 1 s): one report with both groups.
  query(igmp_query(10, 0));
  // Two seconds outlast the one-second response time, so a count of one also shows that no second
  // answer follows.
  auto answers = reports_within(2);
  ASSERT_EQ(answers.size(), 1u);
  // Keyed by group, because the order of the records within the report is not part of what is
  // tested.
  std::map<uint32_t, uint8_t> seen;
  for (const Record &r : answers[0].records) seen[r.group] = r.type;
  EXPECT_EQ(seen, (std::map<uint32_t, uint8_t>{{kGroup, bsd::IGMP_MODE_IS_EXCLUDE},
                                              {kOtherGroup, bsd::IGMP_MODE_IS_EXCLUDE}}));
  // A group query: that group only.
  query(igmp_query(10, kGroup), kGroup);
  answers = reports_within(2);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].records, (std::vector<Record>{{bsd::IGMP_MODE_IS_EXCLUDE, kGroup, {}}}));
  // A query for a group we are not in: no answer.
  query(igmp_query(10, ip4("239.9.9.9")), ip4("239.9.9.9"));
  EXPECT_TRUE(reports_within(2).empty());
}

TEST_F(McastTest, OlderQueriersSwitchTheReportVersion) {
  Sock s;
  ASSERT_EQ(join(s, kGroup), 0);
  link->clear();
  reports_within(2);
  // A version 2 query: a version 2 report to the group, within the time.
  query(igmp_query(20, 0, 2));
  // Version 2 reports go to the group itself, so kGroup is the destination to check here instead
  // of kAllReports. The 20 in the query is in tenths of a second, and three seconds cover it.
  auto answers = reports_within(3, kGroup);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].type, bsd::IGMP_v2_HOST_MEMBERSHIP_REPORT);
  EXPECT_EQ(answers[0].group, kGroup);
  // Leaving in version 2: a leave message to all routers.
  ASSERT_EQ(leave(s, kGroup), 0);
  Igmp bye = take_igmp(link, ip4("224.0.0.2"));
  EXPECT_EQ(bye.type, bsd::IGMP_HOST_LEAVE_MESSAGE);
  EXPECT_EQ(bye.group, kGroup);
  // A version 1 query: joins report in version 1, no leave message.
  query(igmp_query(0, 0, 1));
  ASSERT_EQ(join(s, kGroup), 0);
  Igmp v1 = take_igmp(link, kGroup);
  EXPECT_EQ(v1.type, bsd::IGMP_v1_HOST_MEMBERSHIP_REPORT);
  // Drains the remaining version 1 reports, so that the pending count after the leave can show
  // that leaving sends nothing.
  reports_within(11, kGroup);
  ASSERT_EQ(leave(s, kGroup), 0);
  EXPECT_EQ(link->pending(), 0u);
  // Once the older queriers' time has run out, version 3 again.
  step_seconds(2 * 125 + 10 + 1);
  ASSERT_EQ(join(s, kGroup), 0);
  EXPECT_EQ(take_igmp(link, kAllReports).type, bsd::IGMP_v3_HOST_MEMBERSHIP_REPORT);
}

TEST_F(McastTest, MalformedIgmpIsDroppedAndCounted) {
  Sock s;
  ASSERT_EQ(join(s, kGroup), 0);
  link->clear();
  reports_within(2);
  struct Case {
    const char *name;
    Bytes msg;
    uint8_t ttl;
    // A pointer to member, so that each row names the counter which its message must raise by
    // exactly one.
    uint64_t bsd::igmpstat::*counter;
  } cases[] = {
      {"shorter than a message", Bytes{0x11, 10, 0, 0}, 1, &bsd::igmpstat::igps_rcv_tooshort},
      {"bad checksum", igmp_query(10, 0, 3, {}, 125, true), 1, &bsd::igmpstat::igps_rcv_badsum},
      {"TTL other than 1", igmp_query(10, 0), 2, &bsd::igmpstat::igps_rcv_badttl},
      {"between the version 2 and 3 lengths", Bytes{0x11, 10, 0xee, 0xf5, 0, 0, 0, 0, 0, 0}, 1,
       &bsd::igmpstat::igps_rcv_badqueries},
      {"group query for a unicast address", igmp_query(10, kPeer), 1, &bsd::igmpstat::igps_rcv_badqueries},
  };
  for (const Case &c : cases) {
    auto before = bsd::V_igmpstat;
    query(c.msg, ip4("224.0.0.1"), c.ttl);
    EXPECT_EQ(bsd::V_igmpstat.*c.counter, before.*c.counter + 1) << c.name;
    // Counting the message is not enough: a malformed query must not start a response timer
    // either.
    EXPECT_TRUE(reports_within(2).empty()) << c.name;
  }
  // Sources claimed beyond the message are never read.
  Bytes lying = igmp_query(10, kGroup, 3, {kSource});
  lying[10] = 0x40;  // 16384 sources
  // The checksum field is part of what is summed, so it is zeroed before the new sum is taken.
  // With a stale checksum the message would be dropped for that and the source count would never
  // be looked at.
  lying[2] = lying[3] = 0;
  uint16_t sum = cksum(lying.data(), lying.size());
  lying[2] = static_cast<uint8_t>(sum >> 8);
  lying[3] = static_cast<uint8_t>(sum);
  query(lying, kGroup);
  // No answer is required or ruled out; a report that does come still has to pass the checks in
  // take_igmp.
  reports_within(2);
}

// ---- sending ---------------------------------------------------------------------------------------

TEST_F(McastTest, SendingToAGroup) {
  Sock s;
  Bytes data = pattern(20);
  // No interface named: the first multicast interface other than loopback.
  ASSERT_EQ(s.sendto(data, kGroup, 9), 0);
  EXPECT_FRAME(link->take(), eth_dst(kGroupMac), eth_src(kDutMac), ip_src(kDut), ip_dst(kGroup), ip_ttl(1),
               ip_sum_ok(), udp_sum_ok(), udp_payload(data));
  ASSERT_EQ(s.setopt_int(bsd::IPPROTO_IP, bsd::IP_MULTICAST_TTL, 5), 0);
  int ttl = 0;
  ASSERT_EQ(s.getopt_int(bsd::IPPROTO_IP, bsd::IP_MULTICAST_TTL, &ttl), 0);
  EXPECT_EQ(ttl, 5);
  ASSERT_EQ(s.sendto(data, kGroup, 9), 0);
  EXPECT_FRAME(link->take(), ip_ttl(5));
  // The interface by address: only one the adapters may carry.
  bsd::in_addr lo{ip4("127.0.0.1")}, mine{kDut};
  EXPECT_EQ(s.setopt(bsd::IPPROTO_IP, bsd::IP_MULTICAST_IF, &lo, sizeof lo), EADDRNOTAVAIL);
  EXPECT_EQ(s.setopt(bsd::IPPROTO_IP, bsd::IP_MULTICAST_IF, &mine, sizeof mine), 0);
  bsd::in_addr got{};
  size_t len = sizeof got;
  ASSERT_EQ(s.getopt(bsd::IPPROTO_IP, bsd::IP_MULTICAST_IF, &got, &len), 0);
  EXPECT_EQ(got.s_addr, kDut);
  ASSERT_EQ(s.sendto(data, kGroup, 9), 0);
  EXPECT_FRAME(link->take(), eth_dst(kGroupMac), ip_src(kDut));
}

TEST_F(McastTest, ConnectedToAGroupTakesTheDefaultInterfaceAddress) {
  Sock s;
  ASSERT_EQ(s.connect(kGroup, 9), 0);
  // The local address is already fixed by the connect, before anything is sent.
  EXPECT_EQ(s.local().sin_addr.s_addr, kDut);
  ASSERT_EQ(s.send({1}), 0);
  EXPECT_FRAME(link->take(), ip_src(kDut), ip_dst(kGroup));
}

TEST_F(McastTest, LoopedBackCopiesStayQueued) {
  Sock s;
  ASSERT_EQ(s.bind(0, 7777), 0);
  ASSERT_EQ(join(s, kGroup), 0);
  link->clear();
  // Nothing empties this queue, so entries may remain from before; the checks below are relative
  // to this length.
  u_int queued = bsd::nws0.nws_work[bsd::NETISR_IP].nw_len;
  ASSERT_EQ(s.sendto({1}, kGroup, 7777), 0);
  EXPECT_FRAME(link->take(), ip_dst(kGroup));
  // The local copy is queued for a dispatch that never runs.
  EXPECT_EQ(bsd::nws0.nws_work[bsd::NETISR_IP].nw_len, queued + 1);
  EXPECT_EQ(s.recv().error, EWOULDBLOCK);
  ASSERT_EQ(s.setopt_int(bsd::IPPROTO_IP, bsd::IP_MULTICAST_LOOP, 0), 0);
  ASSERT_EQ(s.sendto({2}, kGroup, 7777), 0);
  // With looping off for this socket the length stays where the first send left it.
  EXPECT_EQ(bsd::nws0.nws_work[bsd::NETISR_IP].nw_len, queued + 1);
  // net.inet.ip.mcast.loop is the default of a socket that never set it.
  int saved = bsd::in_mcast_loop;
  bsd::in_mcast_loop = 0;
  Sock quiet;
  // Starts at a value that is neither on nor off, so a call that wrote nothing could not pass for
  // the default.
  int loop = -1;
  ASSERT_EQ(quiet.getopt_int(bsd::IPPROTO_IP, bsd::IP_MULTICAST_LOOP, &loop), 0);
  EXPECT_EQ(loop, 0);
  ASSERT_EQ(quiet.sendto({3}, kGroup, 7777), 0);
  // The send is repeated after this join, so the default must hold both before and after the
  // socket has a membership. s is still in kGroup throughout, so the group has a local member for
  // whom a copy could be queued.
  ASSERT_EQ(join(quiet, kOtherGroup), 0);
  ASSERT_EQ(quiet.sendto({4}, kGroup, 7777), 0);
  EXPECT_EQ(bsd::nws0.nws_work[bsd::NETISR_IP].nw_len, queued + 1);
  bsd::in_mcast_loop = saved;
  link->clear();
}

// ---- the driver's hooks --------------------------------------------------------------------------------

struct JoinHooks {
  // What the join hook returns; a non-zero value refuses the membership.
  int join_error = 0;
  int joins = 0;
  int leaves = 0;
};
// At namespace scope because the hooks are lambdas without captures, which is what lets them
// convert to plain function pointers.
static JoinHooks join_hooks;

class McastHooks : public McastTest {
 protected:
  void SetUp() override {
    McastTest::SetUp();
    // Clears the counts and the error left by an earlier test.
    join_hooks = {};
    // Static, so that the table outlives SetUp. Its entries go by position: the fifth is called
    // for a join and the sixth for a leave, and a change to the structure's order must be followed
    // here.
    static const bsd::hstk_hooks hooks = {
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        [](bsd::inpcb *, bsd::ifnet *, bsd::sockaddr *) {
          join_hooks.joins++;
          return join_hooks.join_error;
        },
        [](bsd::inpcb *, bsd::ifnet *, bsd::sockaddr *) { join_hooks.leaves++; },
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr};
    bsd::hstk_set_hooks(&hooks);
  }
  void TearDown() override {
    // The hooks come off before the base class tears down, so its cleanup no longer calls into
    // them.
    bsd::hstk_set_hooks(nullptr);
    McastTest::TearDown();
  }
};

TEST_F(McastHooks, RefusedJoinChangesNothing) {
  join_hooks.join_error = EHOSTUNREACH;
  Sock s;
  // The hook's own error reaches the caller of the socket option unchanged.
  EXPECT_EQ(join(s, kGroup), EHOSTUNREACH);
  EXPECT_EQ(link->pending(), 0u) << "no report";
  // The interface must not keep the group either, and the failed leave below shows the same for
  // the socket. As no membership came about, the leave hook has nothing to be told.
  EXPECT_EQ(bsd::inm_lookup(link->ifp(), bsd::in_addr{kGroup}), nullptr);
  EXPECT_EQ(leave(s, kGroup), EADDRNOTAVAIL);
  EXPECT_EQ(join_hooks.leaves, 0);
}

TEST_F(McastHooks, LeaveAndCloseTellTheDriver) {
  {
    // The inner scope closes the socket while kOtherGroup is still joined, so the checks after it
    // see the effect of the close.
    Sock s;
    ASSERT_EQ(join(s, kGroup), 0);
    ASSERT_EQ(join(s, kOtherGroup), 0);
    EXPECT_EQ(join_hooks.joins, 2);
    ASSERT_EQ(leave(s, kGroup), 0);
    EXPECT_EQ(join_hooks.leaves, 1);
  }
  // Closing leaves the remaining group (its report goes out); the driver
  // hears of it through the release of the block, not a leave.
  EXPECT_EQ(join_hooks.leaves, 1);
  EXPECT_GE(link->pending(), 1u);
  link->clear();
  // Lets the repeated reports run out before the test ends; those that come must still be
  // well-formed and go to kAllReports.
  reports_within(3);
}

}  // namespace
