// IPv4 over the in-memory link: which packets are taken and which are
// dropped and counted, ICMP answers and errors, options, fragmentation on
// the way out and reassembly on the way in.

#include <algorithm>
#include <ctime>
#include <random>

#include "bsd/netinet/icmp_var.h"
#include "bsd/netinet/ip_var.h"
#include "bsd/netinet/udp_var.h"
#include "bsd/sys/kernel.h"
#include "bsd/sys/sockio.h"
#include "bsd/sys/sysctl.h"
#include "pkt.h"

namespace {

using namespace pkt;

// Injects hand-built IPv4 packets and reads the outcome from three places: the socket, the answers
// on the link and the global counters, which are compared with a snapshot taken before each step.
// SetUp teaches the stack the peer's hardware address after the base fixture is ready, so answers
// and sends appear at once as IP frames, not behind an ARP request. fragments and fragment cut
// datagrams for the input side, join_fragments checks and rejoins those the stack emits, and
// sysctl_int reads or changes limits, which are global and must be restored by the test that
// changes them.
class IpTest : public StackTest {
 protected:
  void SetUp() override {
    StackTest::SetUp();
    learn_peer();
  }
};

// The frames of payload (a transport datagram) cut into fragments of at
// most chunk bytes (a multiple of 8), in order.
std::vector<Bytes> fragments(Ip h, const Bytes &payload, size_t chunk) {
  // Each fragment copies the header h, so all share its id. With a chunk of 1480, a payload of
  // 3008 bytes gives offsets 0, 1480 and 2960, written as 0, 185 and 370 in units of 8 bytes; the
  // last piece has 48 bytes and no IP_MF.
  std::vector<Bytes> out;
  for (size_t off = 0; off < payload.size(); off += chunk) {
    size_t n = std::min(chunk, payload.size() - off);
    Ip f = h;
    f.off = static_cast<uint16_t>((off / 8) | (off + n < payload.size() ? bsd::IP_MF : 0));
    out.push_back(eth({}, ip(f, Bytes(payload.begin() + static_cast<long>(off),
                                      payload.begin() + static_cast<long>(off + n)))));
  }
  return out;
}

// One fragment: bytes [off, off + n) of payload.
Bytes fragment(Ip h, const Bytes &payload, size_t off, size_t n, bool more) {
  // The caller chooses more freely, so a test can claim that data follows when none does. off must
  // be a multiple of 8, as the division would silently round it down.
  h.off = static_cast<uint16_t>((off / 8) | (more ? bsd::IP_MF : 0));
  return eth({}, ip(h, Bytes(payload.begin() + static_cast<long>(off), payload.begin() + static_cast<long>(off + n))));
}

// Returns the value the node had before the call and, if set is not negative, stores set in it.
// Zero is therefore a value that can be set, while -1 means just read.
int sysctl_int(const char *name, int set = -1) {
  int v = 0;
  size_t len = sizeof v;
  EXPECT_EQ(bsd::sysctlbyname(name, &v, &len, set >= 0 ? &set : nullptr, set >= 0 ? sizeof set : 0), 0) << name;
  return v;
}

// ---- what is taken -----------------------------------------------------------------------------

TEST_F(IpTest, HeaderChecksumAndVersionAreNotChecked) {
  Sock s;
  ASSERT_EQ(s.bind(0, 7777), 0);
  Ip bad_sum;
  bad_sum.bad_sum = true;
  Ip v6;
  v6.version = 6;
  // Each header is wrong in one field around an otherwise good datagram, so its delivery shows
  // that the field is ignored.
  for (const Ip &h : {bad_sum, v6}) {
    link->inject(udp_frame(5000, 7777, {1, 2}, h));
    EXPECT_EQ(s.recv().data, (Bytes{1, 2}));
  }
}

// Never read past the end: each of these is dropped and counted.
TEST_F(IpTest, LyingOrShortHeadersAreDroppedAndCounted) {
  Sock s;
  // The datagram is meant for this port, so a header that slipped through would show up as
  // received data.
  ASSERT_EQ(s.bind(0, 7777), 0);
  Bytes dgram = udp({5000, 7777}, kPeer, kDut, pattern(20));
  Ip hl4;
  // Header lengths count 32-bit words: 4 claims 16 bytes, below the minimum of 20, and 15 claims
  // 60.
  hl4.hl = 4;
  Ip hl15;
  hl15.hl = 15;
  Ip len_below_header;
  len_below_header.len = 16;
  Ip len_beyond_packet;
  // The packet really has 48 bytes: 20 of IP header, 8 of UDP header and 20 of data.
  len_beyond_packet.len = 600;
  Bytes whole = ip({}, dgram);
  Bytes ten_bytes = eth({}, Bytes(whole.begin(), whole.begin() + 10));
  struct Case {
    const char *name;
    Bytes frame;
    // A pointer to the member that must grow by one, so one loop can check a different counter per
    // case.
    u_long bsd::ipstat::*counter;
  } cases[] = {
      {"ten bytes of header", ten_bytes, &bsd::ipstat::ips_tooshort},
      {"header length below 20", eth({}, ip(hl4, dgram)), &bsd::ipstat::ips_badhlen},
      {"header length beyond the packet", eth({}, ip(hl15, Bytes(10))), &bsd::ipstat::ips_badhlen},
      {"total length below the header", eth({}, ip(len_below_header, dgram)), &bsd::ipstat::ips_badlen},
      {"total length beyond the packet", eth({}, ip(len_beyond_packet, dgram)), &bsd::ipstat::ips_tooshort},
  };
  for (const Case &c : cases) {
    // Each frame is injected as it is and again with piece sizes 15 and 3. After the 14-byte
    // Ethernet header, a cut at 15 falls one byte into the IP header, so the checks also run on a
    // header that is not contiguous.
    for (std::vector<int> pieces : {std::vector<int>{}, std::vector<int>{15, 3}}) {
      auto before = bsd::V_ipstat;
      link->inject(c.frame, pieces);
      EXPECT_EQ(bsd::V_ipstat.*c.counter, before.*c.counter + 1) << c.name;
      EXPECT_EQ(bsd::V_ipstat.ips_delivered, before.ips_delivered) << c.name;
    }
  }
  EXPECT_EQ(s.recv().error, EWOULDBLOCK);
  EXPECT_EQ(link->pending(), 0u);
}

TEST_F(IpTest, EthernetPaddingIsTrimmed) {
  Sock s;
  ASSERT_EQ(s.bind(0, 7777), 0);
  Bytes frame = udp_frame(5000, 7777, {4, 5});
  // The real frame has 44 bytes (14 + 20 + 8 + 2), so 16 filler bytes follow it. The IP total
  // length of 30 decides where the data ends, not the length of the frame.
  frame.resize(60, 0xee);  // the minimum frame, padded
  link->inject(frame);
  EXPECT_EQ(s.recv().data, (Bytes{4, 5}));
}

TEST_F(IpTest, PacketsForOthersAreNotForwarded) {
  // A neighbour on the same network, a remote host and a loopback address arriving from outside
  // all meet the same end.
  for (const char *dst : {"198.18.0.9", "10.1.2.3", "127.0.0.1"}) {
    auto before = bsd::V_ipstat;
    Ip h;
    h.dst = ip4(dst);
    link->inject(udp_frame(5000, 7777, {1}, h));
    EXPECT_EQ(bsd::V_ipstat.ips_cantforward, before.ips_cantforward + 1) << dst;
    EXPECT_EQ(bsd::V_ipstat.ips_delivered, before.ips_delivered) << dst;
  }
  // Dropped silently: neither passed on nor answered with an ICMP error.
  EXPECT_EQ(link->pending(), 0u);
}

TEST_F(IpTest, UnknownProtocolAnswersProtocolUnreachable) {
  auto before = bsd::V_ipstat;
  Ip h;
  // No handler is registered for this protocol number.
  h.proto = 99;
  Bytes frame = eth({}, ip(h, pattern(12)));
  link->inject(frame);
  EXPECT_EQ(bsd::V_ipstat.ips_noproto, before.ips_noproto + 1);
  // The error quotes the IP header and the first 8 payload bytes, 28 in all, starting behind the
  // 14-byte Ethernet header; the last 4 of the 12 payload bytes are left out.
  EXPECT_FRAME(link->take(), ip_dst(kPeer), icmp_type(bsd::ICMP_UNREACH, bsd::ICMP_UNREACH_PROTOCOL), icmp_sum_ok(),
               icmp_quotes(Bytes(frame.begin() + 14, frame.begin() + 14 + 28)));
}

// ---- options -----------------------------------------------------------------------------------------

TEST_F(IpTest, OptionsAreStrippedBeforeTheTransport) {
  Sock s;
  ASSERT_EQ(s.bind(0, 7777), 0);
  Ip h;
  // Four bytes of options keep the header a multiple of 4, now 24 bytes long.
  h.options = {bsd::IPOPT_NOP, bsd::IPOPT_NOP, bsd::IPOPT_NOP, bsd::IPOPT_EOL};
  Bytes data = pattern(30);
  link->inject(eth({}, ip(h, udp({5000, 7777}, kPeer, kDut, data))));
  // Were the options left in place, the UDP header would be looked for 4 bytes too early and the
  // ports would not match.
  EXPECT_EQ(s.recv().data, data);
}

TEST_F(IpTest, MalformedOptionsAnswerParameterProblem) {
  struct Case {
    const char *name;
    Bytes options;
    // Options start at offset 20 with the type, then the length at 21 and the record-route pointer
    // at 22. A bad length is thus reported as 21 and a bad pointer as 22.
    uint8_t pointer;  // offset of the faulty byte in the header
  } cases[] = {
      {"option length zero", {bsd::IPOPT_RR, 0, 4, 0}, 21},
      {"option longer than the header", {bsd::IPOPT_RR, 40, 4, 0}, 21},
      {"record-route pointer below its minimum", {bsd::IPOPT_RR, 7, 2, 0, 0, 0, 0, 0}, 22},
  };
  for (const Case &c : cases) {
    auto before = bsd::V_ipstat;
    Ip h;
    h.options = c.options;
    link->inject(eth({}, ip(h, udp({5000, 7777}, kPeer, kDut, {1}))));
    EXPECT_EQ(bsd::V_ipstat.ips_badoptions, before.ips_badoptions + 1) << c.name;
    ASSERT_EQ(link->pending(), 1u) << c.name;
    // The pointer is the first byte of the word after the ICMP checksum, which on a little-endian
    // host makes the word equal to the plain number.
    EXPECT_FRAME(link->take(), ip_dst(kPeer), icmp_type(bsd::ICMP_PARAMPROB, 0), icmp_sum_ok(),
                 icmp_rest(c.pointer)) << c.name;
  }
}

// ---- ICMP ---------------------------------------------------------------------------------------------

TEST_F(IpTest, EchoRequestIsAnswered) {
  auto before = bsd::V_icmpstat;
  Bytes body = pattern(56);
  // In network order this is identifier 0x1234 and sequence number 7; the reply has to return both
  // untouched.
  uint32_t idseq = __builtin_bswap32(0x12340007);
  Ip h;
  // A low TTL shows that the reply starts with its own 64 and does not reuse the request's value,
  // while the type of service is expected back unchanged.
  h.ttl = 3;
  h.tos = 0x10;
  link->inject(icmp_frame(bsd::ICMP_ECHO, 0, idseq, body, h));
  Bytes f = link->take();
  EXPECT_FRAME(f, eth_dst(kPeerMac), eth_src(kDutMac), ip_src(kDut), ip_dst(kPeer), ip_proto(1), ip_ttl(64),
               ip_tos(0x10), ip_len(20 + 8 + 56), ip_sum_ok(), icmp_type(bsd::ICMP_ECHOREPLY, 0), icmp_sum_ok(),
               icmp_rest(idseq), icmp_body(body));
  EXPECT_EQ(bsd::V_icmpstat.icps_inhist[bsd::ICMP_ECHO], before.icps_inhist[bsd::ICMP_ECHO] + 1);
  EXPECT_EQ(bsd::V_icmpstat.icps_outhist[bsd::ICMP_ECHOREPLY], before.icps_outhist[bsd::ICMP_ECHOREPLY] + 1);
  // A large echo, fragmented by the peer, comes back whole (in fragments).
  Bytes big = pattern(3000);
  Ip fh;
  // The header must name ICMP itself, since fragments copies it as given.
  fh.proto = 1;
  fh.id = 77;
  // 3008 bytes of ICMP message arrive as pieces of 1480, 1480 and 48.
  for (const Bytes &frag : fragments(fh, icmp(bsd::ICMP_ECHO, 0, idseq, big), 1480)) link->inject(frag);
  Bytes joined;
  while (link->pending()) {
    Frame part = parse(link->take());
    ASSERT_TRUE(part.has_ip);
    joined.insert(joined.end(), part.ip_payload.begin(), part.ip_payload.end());
  }
  // Joined in order of departure, the payloads must equal a freshly built reply, which also
  // verifies the checksum over the whole message.
  EXPECT_EQ(joined, icmp(bsd::ICMP_ECHOREPLY, 0, idseq, big));
}

TEST_F(IpTest, EchoToBroadcastIsIgnored) {
  auto before = bsd::V_icmpstat;
  Ip h;
  h.proto = 1;
  h.dst = ip4("198.18.0.255");
  // Broadcast at both levels: the link address and the network's 198.18.0.255.
  link->inject(eth({kBroadcast}, ip(h, icmp(bsd::ICMP_ECHO, 0, 0, {1}))));
  EXPECT_EQ(link->pending(), 0u);
  EXPECT_EQ(bsd::V_icmpstat.icps_bmcastecho, before.icps_bmcastecho + 1);
}

TEST_F(IpTest, MalformedIcmpIsDroppedAndCounted) {
  Sock s;
  ASSERT_EQ(s.bind(0, 7777), 0);
  // Connected, so that an accepted error about 7777 to port 9 would be charged to this socket.
  ASSERT_EQ(s.connect(kPeer, 9), 0);
  // A quotation of the socket's own datagram, cut or lying in ways that
  // must never reach the transport.
  Ip quoted;
  quoted.src = kDut;
  quoted.dst = kPeer;
  Bytes orig = ip(quoted, udp({7777, 9}, kDut, kPeer, pattern(20)));
  // The IP header and the 8-byte UDP header, just enough to identify the socket.
  Bytes whole(orig.begin(), orig.begin() + 28);
  Bytes hl2 = whole;
  // Version 4 with a header length of 2 words, 8 bytes.
  hl2[0] = 0x42;
  Bytes hl15 = whole;
  hl15[0] = 0x4f;  // claims a 60-byte header; 8 bytes follow the 20
  struct Case {
    const char *name;
    Bytes msg;
    u_long bsd::icmpstat::*counter;
  } cases[] = {
      {"shorter than an icmp header", Bytes{3, 3, 0xfc, 0xfc, 0, 0}, &bsd::icmpstat::icps_tooshort},
      {"bad checksum", icmp(bsd::ICMP_UNREACH, bsd::ICMP_UNREACH_PORT, 0, whole, true), &bsd::icmpstat::icps_checksum},
      {"quotation cut short",
       icmp(bsd::ICMP_UNREACH, bsd::ICMP_UNREACH_PORT, 0, Bytes(whole.begin(), whole.begin() + 24)),
       &bsd::icmpstat::icps_badlen},
      {"quoted header length below 20", icmp(bsd::ICMP_UNREACH, bsd::ICMP_UNREACH_PORT, 0, hl2),
       &bsd::icmpstat::icps_badlen},
      {"quoted header longer than the quotation", icmp(bsd::ICMP_UNREACH, bsd::ICMP_UNREACH_PORT, 0, hl15),
       &bsd::icmpstat::icps_badlen},
      {"unknown unreachable code", icmp(bsd::ICMP_UNREACH, 99, 0, whole), &bsd::icmpstat::icps_badcode},
  };
  for (const Case &c : cases) {
    auto before = bsd::V_icmpstat;
    Ip h;
    h.proto = 1;
    link->inject(eth({}, ip(h, c.msg)));
    EXPECT_EQ(bsd::V_icmpstat.*c.counter, before.*c.counter + 1) << c.name;
    // so_error is read directly because a receive would clear a pending error while reporting it.
    EXPECT_EQ(s.so()->so_error, 0) << c.name;
  }
  EXPECT_EQ(link->pending(), 0u);
  // The well-formed one reaches the connected socket as ECONNREFUSED.
  Ip h;
  h.proto = 1;
  link->inject(eth({}, ip(h, icmp(bsd::ICMP_UNREACH, bsd::ICMP_UNREACH_PORT, 0, whole))));
  EXPECT_EQ(s.recv().error, ECONNREFUSED);
  // The error is delivered once; the next receive finds the socket merely empty.
  EXPECT_EQ(s.recv().error, EWOULDBLOCK);
}

// Errors that would be answered with an ICMP error, in packets that must
// never get one.
TEST_F(IpTest, SomePacketsNeverGetAnError) {
  // A zero option length, which in an ordinary packet is answered with a parameter problem.
  Bytes bad_option = {bsd::IPOPT_RR, 0, 4, 0};
  Ip icmp_error_h;
  icmp_error_h.proto = 1;
  icmp_error_h.options = bad_option;
  Ip quoted;
  quoted.src = kDut;
  quoted.dst = kPeer;
  Bytes quote = ip(quoted, udp({1, 2}, kDut, kPeer, {}));
  Ip later_fragment;
  later_fragment.options = bad_option;
  // In units of 8 bytes, so this fragment starts at byte 800 and is not the first.
  later_fragment.off = 100;
  struct Case {
    const char *name;
    Bytes frame;
    // Added to the counter as 0 or 1: the broadcast is dropped before an error is raised, the
    // other two get as far as raising one.
    bool raised;  // the error is raised, then suppressed
  } cases[] = {
      {"an ICMP error", eth({}, ip(icmp_error_h, icmp(bsd::ICMP_UNREACH, bsd::ICMP_UNREACH_PORT, 0, quote))), true},
      {"a fragment other than the first", eth({}, ip(later_fragment, pattern(16))), true},
      {"a link-level broadcast to a closed port", eth({kBroadcast}, ip({}, udp({5000, 4444}, kPeer, kDut, {1}))),
       false},
  };
  for (const Case &c : cases) {
    auto before = bsd::V_icmpstat;
    link->inject(c.frame);
    EXPECT_EQ(link->pending(), 0u) << c.name;
    EXPECT_EQ(bsd::V_icmpstat.icps_error, before.icps_error + c.raised) << c.name;
  }
  // The first was recognised as an error about an error.
  EXPECT_GT(bsd::V_icmpstat.icps_oldicmp, 0u);
}

TEST_F(IpTest, UnreachableAnswersAreRateLimited) {
  int limit = sysctl_int("net.inet.icmp.icmplim");
  ASSERT_EQ(limit, 200);
  timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  // Nothing listens on port 4444, so every datagram asks for a port unreachable answer.
  for (int i = 0; i < 1000; i++) link->inject(udp_frame(5000, 4444, {1}));
  clock_gettime(CLOCK_MONOTONIC, &t1);
  // The limit counts per second of the host's clock.
  size_t seconds = static_cast<size_t>(t1.tv_sec - t0.tv_sec) + 1;
  EXPECT_GE(link->pending(), 200u);
  EXPECT_LE(link->pending(), 200u * seconds);
}

// ---- fragmentation out ------------------------------------------------------------------------------

// The fragments of one datagram, checked one by one, joined.
Bytes join_fragments(Link *link, size_t mtu, size_t *count) {
  // The link must hold the fragments of one datagram and nothing else, because a frame is taken
  // for the last when none waits behind it. With an empty link the result is empty and the count
  // 0, which serves to check that nothing was sent.
  Bytes joined;
  uint16_t id = 0;
  size_t expect_off = 0;
  *count = 0;
  while (link->pending()) {
    Bytes f = link->take();
    Frame p = parse(f);
    EXPECT_TRUE(p.has_ip);
    // The function returns a value, so it cannot use ASSERT and leaves the loop by hand.
    if (!p.has_ip) break;
    // The first frame sets the id that the others must share.
    if (*count == 0) id = __builtin_bswap16(p.iph.ip_id);
    bool more = link->pending() > 0;
    EXPECT_FRAME(f, ip_src(kDut), ip_dst(kPeer), ip_proto(17), ip_id(id), ip_sum_ok(), ip_frag(expect_off, more));
    // The MTU limits the IP packet, so the 14-byte Ethernet header is taken off first.
    EXPECT_LE(f.size() - 14, mtu);
    // Offsets are counted in units of 8 bytes, so only the last fragment may have another length.
    if (more) {
      EXPECT_EQ(p.ip_payload.size() % 8, 0u);
    }
    joined.insert(joined.end(), p.ip_payload.begin(), p.ip_payload.end());
    expect_off += p.ip_payload.size();
    (*count)++;
  }
  return joined;
}

TEST_F(IpTest, LargeDatagramsLeaveInFragments) {
  Sock s;
  ASSERT_EQ(s.bind(0, 7777), 0);
  struct Case {
    // An MTU of 1500 leaves 1480 bytes per fragment: 8192 + 8 bytes need 6, 1472 + 8 fit in one,
    // and one byte more needs a second. An MTU of 576 leaves 556, rounded down to 552, so 3008
    // bytes need 6.
    int mtu;
    size_t size;
    size_t frags;
  } cases[] = {{1500, 8192, 6}, {1500, 1472, 1}, {1500, 1473, 2}, {576, 3000, 6}};
  for (const Case &c : cases) {
    bsd::ifreq ifr{};
    ifr.ifr_mtu = c.mtu;
    ASSERT_EQ(bsd::ether_ioctl(link->ifp(), bsd::SIOCSIFMTU, reinterpret_cast<caddr_t>(&ifr)), 0);
    auto before = bsd::V_ipstat;
    Bytes data = pattern(c.size, static_cast<uint8_t>(c.mtu));
    ASSERT_EQ(s.sendto(data, kPeer, 9), 0);
    size_t count;
    Bytes joined = join_fragments(link, static_cast<size_t>(c.mtu), &count);
    EXPECT_EQ(count, c.frags) << c.size;
    EXPECT_EQ(joined, udp({7777, 9}, kDut, kPeer, data)) << c.size << " bytes over " << c.mtu;
    EXPECT_EQ(bsd::V_ipstat.ips_fragmented, before.ips_fragmented + (c.frags > 1)) << c.size;
    // An unfragmented datagram counts as no fragment at all, not as one.
    EXPECT_EQ(bsd::V_ipstat.ips_ofragments, before.ips_ofragments + (c.frags > 1 ? c.frags : 0)) << c.size;
  }
}

TEST_F(IpTest, DontFragmentRefusesWhatDoesNotFit) {
  Sock s;
  ASSERT_EQ(s.setopt_int(bsd::IPPROTO_IP, bsd::IP_DONTFRAG, 1), 0);
  auto before = bsd::V_ipstat;
  // 1473 bytes and 28 of headers make 1501, one more than the MTU, and the send itself reports it.
  // One byte less fills a packet of exactly 1500.
  EXPECT_EQ(s.sendto(pattern(1473), kPeer, 9), EMSGSIZE);
  EXPECT_EQ(bsd::V_ipstat.ips_cantfrag, before.ips_cantfrag + 1);
  ASSERT_EQ(s.sendto(pattern(1472), kPeer, 9), 0);
  EXPECT_FRAME(link->take(), ip_df(true), ip_len(1500));
}

// ---- reassembly -------------------------------------------------------------------------------------

TEST_F(IpTest, FragmentsAreReassembledInAnyOrder) {
  Sock s;
  ASSERT_EQ(s.bind(0, 7777), 0);
  Bytes data = pattern(8192, 5);
  Ip h;
  h.id = 4242;
  Bytes dgram = udp({5000, 7777}, kPeer, kDut, data);
  // 8200 bytes give five fragments of 1480 and a last one of 800.
  std::vector<Bytes> frags = fragments(h, dgram, 1480);
  std::vector<Bytes> reversed(frags.rbegin(), frags.rend());
  std::vector<Bytes> shuffled = frags;
  // The fixed seed gives the same order on each run.
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  std::vector<Bytes> doubled;
  for (const Bytes &f : frags) {
    doubled.push_back(f);
    doubled.push_back(f);
  }
  doubled.pop_back();  // the last copy of the last one would start a new datagram
  // Overlaps carrying the same bytes: a fragment across two others, one
  // inside another, and one covering the first two whole.
  std::vector<Bytes> overlapping = {fragment(h, dgram, 1000, 2000, true),  frags[0], frags[1], frags[3],
                                    fragment(h, dgram, 2960, 1480, true), fragment(h, dgram, 0, 4440, true),
                                    frags[4], frags[5]};
  // In the overlapping set, bytes 1000 to 3000 arrive first, the first two fragments fill in below
  // and within them, and the piece from 2960 to 4440 closes the gap up to frags[3]. The piece from
  // 0 to 4440 brings nothing new, and the last two fragments complete the 8200 bytes.
  struct Case {
    const char *name;
    std::vector<Bytes> frames;
  } cases[] = {{"in order", frags},         {"reversed", reversed},          {"shuffled", shuffled},
               {"duplicated", doubled},     {"overlapping", overlapping}};
  for (const Case &c : cases) {
    auto before = bsd::V_ipstat;
    for (const Bytes &f : c.frames) link->inject(f);
    Msg m = s.recv();
    ASSERT_EQ(m.error, 0) << c.name;
    EXPECT_EQ(m.data, data) << c.name;
    // One datagram and no second one: repeated bytes must not produce another delivery.
    EXPECT_EQ(s.recv().error, EWOULDBLOCK) << c.name;
    EXPECT_EQ(bsd::V_ipstat.ips_reassembled, before.ips_reassembled + 1) << c.name;
    // No datagram is left waiting in the reassembly queue.
    EXPECT_EQ(sysctl_int("net.inet.ip.fragpackets"), 0) << c.name;
  }
}

TEST_F(IpTest, FragmentsFromDifferentDatagramsStayApart) {
  Sock s;
  ASSERT_EQ(s.bind(0, 7777), 0);
  Bytes a = pattern(3000, 1), b = pattern(3000, 2);
  Ip ha, hb;
  // Addresses and protocol are equal, so the id alone keeps the interleaved fragments apart.
  ha.id = 10;
  hb.id = 11;
  auto fa = fragments(ha, udp({5000, 7777}, kPeer, kDut, a), 1480);
  auto fb = fragments(hb, udp({5000, 7777}, kPeer, kDut, b), 1480);
  for (size_t i = 0; i < fa.size(); i++) {
    link->inject(fa[i]);
    link->inject(fb[i]);
  }
  EXPECT_EQ(s.recv().data, a);
  EXPECT_EQ(s.recv().data, b);
}

TEST_F(IpTest, BadFragmentsAreDroppedAndCounted) {
  Sock s;
  ASSERT_EQ(s.bind(0, 7777), 0);
  Bytes dgram = udp({5000, 7777}, kPeer, kDut, pattern(4000));
  Ip h;
  h.id = 900;
  {
    // Not the last, yet not a multiple of 8 bytes.
    auto before = bsd::V_ipstat;
    link->inject(fragment(h, dgram, 0, 1001, true));
    EXPECT_EQ(bsd::V_ipstat.ips_toosmall, before.ips_toosmall + 1);
    EXPECT_EQ(bsd::V_ipstat.ips_fragdropped, before.ips_fragdropped + 1);
  }
  {
    // A datagram that would end beyond 65535 bytes.
    auto before = bsd::V_ipstat;
    // Nine fragments at steps of 8184 bytes. The first eight end at 65472, and the ninth ends at
    // 65628, beyond what a packet length can express.
    Bytes big = pattern(65528 + 100);
    for (size_t off = 0; off < big.size(); off += 8184)
      link->inject(fragment(h, big, off, std::min<size_t>(8184, big.size() - off), off + 8184 < big.size()));
    EXPECT_EQ(bsd::V_ipstat.ips_toolong, before.ips_toolong + 1);
    EXPECT_EQ(bsd::V_ipstat.ips_reassembled, before.ips_reassembled);
  }
  // Neither case may leave a partial datagram behind.
  EXPECT_EQ(sysctl_int("net.inet.ip.fragpackets"), 0);
  EXPECT_EQ(s.recv().error, EWOULDBLOCK);
}

TEST_F(IpTest, EndlessFragmentsHitThePerDatagramLimit) {
  int per_packet = sysctl_int("net.inet.ip.maxfragsperpacket");
  ASSERT_EQ(per_packet, 16);
  Bytes payload = pattern(8 * 100);
  Ip h;
  h.id = 31;
  auto before = bsd::V_ipstat;
  // Every other 8-byte piece, never complete.
  for (int i = 0; i <= per_packet; i++) link->inject(fragment(h, payload, static_cast<size_t>(i) * 16, 8, true));
  // Seventeen pieces were sent. The last exceeds the limit of 16, so the whole datagram is
  // discarded and all 17 pieces are counted, not just the one too many.
  EXPECT_EQ(bsd::V_ipstat.ips_fragdropped, before.ips_fragdropped + static_cast<u_long>(per_packet) + 1);
  EXPECT_EQ(sysctl_int("net.inet.ip.fragpackets"), 0);
}

// The stack's limits on datagrams are its settings: sends above
// net.inet.udp.maxdgram (9,216 bytes) are refused, and a datagram of more
// than net.inet.ip.maxfragsperpacket (16) fragments is dropped; raised, the
// largest datagram (65,507 bytes, 45 fragments at a 1,500-byte MTU) leaves
// and arrives whole. (Sockets of the launcher send longer datagrams through
// their kernel twins, where the host reassembles what comes back.)
TEST_F(IpTest, TheDatagramLimitsAreSettings) {
  // This node is a u_long, so sysctl_int with its int buffer does not suit it.
  u_long maxdgram = 0;
  size_t len = sizeof maxdgram;
  ASSERT_EQ(bsd::sysctlbyname("net.inet.udp.maxdgram", &maxdgram, &len, nullptr, 0), 0);
  ASSERT_EQ(maxdgram, 9216u);
  const int per_packet = sysctl_int("net.inet.ip.maxfragsperpacket");
  ASSERT_EQ(per_packet, 16);
  // The most that fits: 65535 less 20 bytes of IP header and 8 of UDP header.
  const Bytes data = pattern(65507, 9);
  Ip h;
  h.id = 777;
  const std::vector<Bytes> frags = fragments(h, udp({5000, 7777}, kPeer, kDut, data), 1480);
  ASSERT_EQ(frags.size(), 45u);
  for (bool raised : {false, true}) {
    SCOPED_TRACE(raised ? "raised" : "default");
    u_long dgram = raised ? 65535 : maxdgram;
    ASSERT_EQ(bsd::sysctlbyname("net.inet.udp.maxdgram", nullptr, nullptr, &dgram, sizeof dgram), 0);
    sysctl_int("net.inet.ip.maxfragsperpacket", raised ? 64 : per_packet);
    Sock s;  // the send buffer follows maxdgram from the socket's creation
    ASSERT_EQ(s.bind(0, 7777), 0);
    // Large enough for the whole datagram, so the fragment limit and not the receive buffer
    // decides whether it arrives.
    ASSERT_EQ(s.setopt_int(bsd::SOL_SOCKET, bsd::SO_RCVBUF, 1 << 18), 0);
    EXPECT_EQ(s.sendto(data, kPeer, 9), raised ? 0 : EMSGSIZE);
    size_t count;
    Bytes joined = join_fragments(link, 1500, &count);
    // The refusal happens before anything is emitted, so the link stays empty.
    EXPECT_EQ(count, raised ? 45u : 0u);
    if (raised) {
      EXPECT_EQ(joined, udp({7777, 9}, kDut, kPeer, data));
    }
    auto before = bsd::V_ipstat;
    // At the default limit, fragments 17 and 34 each cause everything collected so far to be
    // dropped, and the last 11 of the 45 remain queued.
    for (const Bytes &f : frags) link->inject(f);
    Msg m = s.recv(65536);
    EXPECT_EQ(m.error, raised ? 0 : EWOULDBLOCK);
    EXPECT_EQ(m.data.size(), raised ? data.size() : 0u);
    EXPECT_TRUE(!raised || m.data == data);
    EXPECT_EQ(bsd::V_ipstat.ips_reassembled, before.ips_reassembled + (raised ? 1 : 0));
    // Cut at every seventeenth fragment, the tail of the datagram waits
    // for a beginning that never comes, until it times out.
    if (!raised) step_seconds(31);
    EXPECT_EQ(sysctl_int("net.inet.ip.fragpackets"), 0);
  }
  // The settings outlive this test, so both are put back.
  ASSERT_EQ(bsd::sysctlbyname("net.inet.udp.maxdgram", nullptr, nullptr, &maxdgram, sizeof maxdgram), 0);
  sysctl_int("net.inet.ip.maxfragsperpacket", per_packet);
}

TEST_F(IpTest, IncompleteDatagramsTimeOutAfterThirtySeconds) {
  Bytes dgram = udp({5000, 7777}, kPeer, kDut, pattern(3000));
  Ip h;
  h.id = 55;
  auto before = bsd::V_ipstat;
  link->inject(fragment(h, dgram, 0, 1480, true));
  // The first 1480 bytes and the last 48 arrive, and the 1480 between them never do.
  link->inject(fragment(h, dgram, 2960, dgram.size() - 2960, false));
  step_seconds(29);
  // Still waiting just short of the limit; the two further seconds pass it.
  EXPECT_EQ(sysctl_int("net.inet.ip.fragpackets"), 1);
  step_seconds(2);
  EXPECT_EQ(sysctl_int("net.inet.ip.fragpackets"), 0);
  // The counter grows per fragment, not per datagram.
  EXPECT_EQ(bsd::V_ipstat.ips_fragtimeout, before.ips_fragtimeout + 2);
  EXPECT_EQ(link->pending(), 0u);  // no time-exceeded answer
}

TEST_F(IpTest, ReassemblyQueueLimit) {
  int saved = sysctl_int("net.inet.ip.maxfragpackets");
  sysctl_int("net.inet.ip.maxfragpackets", 2);
  Bytes dgram = udp({5000, 7777}, kPeer, kDut, pattern(2000));
  auto before = bsd::V_ipstat;
  for (uint16_t id = 1; id <= 3; id++) {
    Ip h;
    h.id = static_cast<uint16_t>(600 + id);
    // Three unfinished datagrams with different ids, one more than the limit of 2.
    link->inject(fragment(h, dgram, 0, 1480, true));
  }
  // A third datagram pushed one of the others out.
  EXPECT_EQ(sysctl_int("net.inet.ip.fragpackets"), 2);
  EXPECT_EQ(bsd::V_ipstat.ips_fragtimeout, before.ips_fragtimeout + 1);
  // A lowered limit empties the queue at the next slow tick, and new
  // fragments are refused at once.
  sysctl_int("net.inet.ip.maxfragpackets", 0);
  // Half a second of ticks, enough to reach the slow timer that enforces the new limit.
  step_ticks(bsd::hz / 2);
  EXPECT_EQ(sysctl_int("net.inet.ip.fragpackets"), 0);
  // The two fragments cleared out here count as dropped, unlike the one pushed out above, which
  // counted as timed out.
  EXPECT_EQ(bsd::V_ipstat.ips_fragdropped, before.ips_fragdropped + 2);
  Ip h;
  h.id = 700;
  link->inject(fragment(h, dgram, 0, 1480, true));
  // With a limit of 0 the fragment is refused on arrival, without waiting for a tick.
  EXPECT_EQ(bsd::V_ipstat.ips_fragdropped, before.ips_fragdropped + 3);
  EXPECT_EQ(sysctl_int("net.inet.ip.fragpackets"), 0);
  sysctl_int("net.inet.ip.maxfragpackets", saved);
}

}  // namespace
