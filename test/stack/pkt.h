// Packet-level test support for the stack.
//
// The stack starts once per test program, with no progress thread: the
// tests step the clock themselves (ticks, the callout wheel, and the
// seconds every hz ticks). Each test gets a fresh in-memory Ethernet link
// ("mem") holding the stack's address; frames are built from the stack's
// own header structs, injected as if received, and the frames the stack
// hands to the link are captured for field-by-field checks. When a test
// fails, the link's traffic is written as a pcap file; at the end of every
// test each mbuf, zone item and kernel allocation must be back where it
// was at the start.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "bsd/net/ethernet.h"
#include "bsd/net/if_var.h"
#include "bsd/netinet/igmp.h"
#include "bsd/netinet/ip.h"
#include "bsd/netinet/ip_icmp.h"
#include "bsd/netinet/udp.h"
#include "bsd/sys/socketvar.h"

namespace pkt {

using Bytes = std::vector<uint8_t>;

struct Mac {
  uint8_t b[6];
  bool operator==(const Mac &o) const { return std::memcmp(b, o.b, 6) == 0; }
};
std::string to_string(const Mac &m);

// Dotted-quad to a network-order address, and back.
uint32_t ip4(const char *dotted);
std::string ip4s(uint32_t net);

inline const Mac kDutMac{{0x02, 0, 0, 0, 0, 0x01}};
inline const Mac kPeerMac{{0x02, 0, 0, 0, 0, 0x02}};
inline const Mac kBroadcast{{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}};
inline const uint32_t kDut = ip4("198.18.0.1");
inline const uint32_t kPeer = ip4("198.18.0.2");
inline const uint32_t kMask24 = ip4("255.255.255.0");

Bytes pattern(size_t n, uint8_t seed = 0);

// ---- building frames ---------------------------------------------------------------------------

// The Internet checksum of data, continuing from sum (host-order partial).
uint16_t cksum(const uint8_t *data, size_t len, uint32_t sum = 0);

struct Eth {
  Mac dst = kDutMac;
  Mac src = kPeerMac;
  uint16_t type = bsd::ETHERTYPE_IP;
  int vlan_tci = -1;  // an 802.1Q header with this tag control word when >= 0
};
Bytes eth(const Eth &h, const Bytes &payload);

struct Ip {
  uint32_t src = kPeer;
  uint32_t dst = kDut;
  uint8_t proto = 17;
  uint8_t ttl = 64;
  uint8_t tos = 0;
  uint16_t id = 1;
  uint16_t off = 0;     // flags and offset in 8-byte units, host order
  Bytes options;        // padded to 4 bytes
  int version = 4;
  int hl = -1;          // header length in words; default from the options
  int len = -1;         // total length; default the real one
  bool bad_sum = false;
};
Bytes ip(const Ip &h, const Bytes &payload);

enum class Sum { Good, Zero, Bad };
struct Udp {
  uint16_t sport = 5000;
  uint16_t dport = 7;
  int len = -1;  // default the real one
  Sum sum = Sum::Good;
};
// A UDP datagram between src and dst (for the pseudo-header).
Bytes udp(const Udp &h, uint32_t src, uint32_t dst, const Bytes &data);

// An ICMP message: type, code, the 4 bytes after the checksum, the body.
Bytes icmp(uint8_t type, uint8_t code, uint32_t rest, const Bytes &body, bool bad_sum = false);

Bytes arp(uint16_t op, const Mac &sha, uint32_t spa, const Mac &tha, uint32_t tpa);

// IGMP queries: version 1 (code 0), 2 (code = max response in tenths),
// 3 (12 bytes and more, with sources).
Bytes igmp_query(uint8_t code, uint32_t group, int version = 3, std::vector<uint32_t> sources = {},
                 uint8_t qqic = 125, bool bad_sum = false);
Bytes igmp_msg(uint8_t type, uint8_t code, uint32_t group);

// Whole frames from the peer to the stack.
Bytes udp_frame(uint16_t sport, uint16_t dport, const Bytes &data, Ip iph = {}, Udp uh = {});
Bytes icmp_frame(uint8_t type, uint8_t code, uint32_t rest, const Bytes &body, Ip iph = {});

// ---- reading frames -------------------------------------------------------------------------------

// A captured frame taken apart. Each layer is present when the frame held
// all of its fixed header.
struct Frame {
  Bytes raw;
  bsd::ether_header eh{};
  int vlan_tci = -1;
  uint16_t type = 0;     // the type behind any tag, host order
  size_t l3 = 0;         // offset of the network header
  bool has_ip = false;
  bsd::ip iph{};         // network order, as sent
  size_t hlen = 0;
  Bytes ip_payload;      // what ip_len covers behind the header
  bool has_udp = false;
  bsd::udphdr uh{};
  bool has_icmp = false;
  bsd::icmp ich{};
  Bytes l4_payload;      // behind the UDP or the first 8 ICMP bytes
  bool has_arp = false;
  uint16_t arp_op = 0;
  Mac arp_sha{}, arp_tha{};
  uint32_t arp_spa = 0, arp_tpa = 0;
};
Frame parse(const Bytes &raw);

// One field check: empty when it holds, else what is wrong.
using Check = std::function<std::string(const Frame &)>;
::testing::AssertionResult matches(const Bytes &frame, std::initializer_list<Check> checks);
#define EXPECT_FRAME(frame, ...) EXPECT_TRUE(::pkt::matches((frame), {__VA_ARGS__}))
#define ASSERT_FRAME(frame, ...) ASSERT_TRUE(::pkt::matches((frame), {__VA_ARGS__}))

Check eth_dst(const Mac &m);
Check eth_src(const Mac &m);
Check eth_type(uint16_t t);
Check vlan_tci(int tci);
Check ip_src(uint32_t a);
Check ip_dst(uint32_t a);
Check ip_proto(uint8_t p);
Check ip_ttl(uint8_t t);
Check ip_tos(uint8_t t);
Check ip_len(size_t n);
Check ip_id(uint16_t id);
Check ip_df(bool set);
Check ip_frag(size_t offset_bytes, bool more);
Check ip_hl(int words);
Check ip_sum_ok();
Check udp_ports(uint16_t sport, uint16_t dport);
Check udp_sum_ok();  // present (non-zero) and right
Check udp_payload(const Bytes &data);
Check icmp_type(uint8_t type, uint8_t code);
Check icmp_sum_ok();
Check icmp_rest(uint32_t rest);  // the 4 bytes after the checksum, network order
Check icmp_body(const Bytes &body);
Check icmp_quotes(const Bytes &prefix);  // the body starts with these bytes
Check arp_op(uint16_t op);
Check arp_sender(const Mac &mac, uint32_t addr);
Check arp_target(const Mac &mac, uint32_t addr);

// ---- the stack and its clock ---------------------------------------------------------------------------

void start_stack();
void step_ticks(int n);
void step_seconds(int s);

// ---- the in-memory link --------------------------------------------------------------------------------------

class Link {
 public:
  // An Ethernet interface of the stack named name0 (name1... when taken).
  explicit Link(const char *name = "mem", Mac mac = kDutMac);
  ~Link();
  Link(const Link &) = delete;
  Link &operator=(const Link &) = delete;

  bsd::ifnet *ifp() const { return ifp_; }
  // Adds an IPv4 address (SIOCAIFADDR); 0 or errno.
  int add_addr(uint32_t addr, uint32_t mask, uint32_t broadcast = 0);

  // The frame as received: one mbuf chain, or pieces of the given sizes
  // (the rest in the last) to exercise headers split over mbufs.
  void inject(const Bytes &frame, const std::vector<int> &pieces = {});
  // The frame as an adapter delivers it: with its receive time (ns).
  void inject_stamped(const Bytes &frame, uint64_t ns);
  size_t pending() const { return out_.size(); }
  // The oldest frame the stack sent; a failure when there is none.
  Bytes take();
  void clear() { out_.clear(); }

  void write_pcap(const std::string &path) const;

 private:
  static int transmit(bsd::ifnet *ifp, bsd::mbuf *m);
  static int ioctl(bsd::ifnet *ifp, u_long cmd, caddr_t data);
  struct Record {
    int64_t sec;
    int tick;
    Bytes frame;
  };
  void log(const Bytes &frame);

  bsd::ifnet *ifp_;
  std::deque<Bytes> out_;
  std::vector<Record> log_;
};

// ---- sockets ------------------------------------------------------------------------------------------------------

bsd::sockaddr_in sa_in(uint32_t addr, uint16_t port);

// An IPv4 address in the host's (Linux) layout, as the socket-call layer
// takes it: a 16-bit family where the stack has a length and a family.
struct HostSin {
  uint16_t family;
  uint16_t port;  // network order
  uint32_t addr;  // network order
  uint8_t zero[8];
};
static_assert(sizeof(HostSin) == 16);
HostSin host_sin(uint32_t addr, uint16_t port);

struct Msg {
  int error = 0;
  Bytes data;
  bsd::sockaddr_in from{};
  int flags = 0;
  Bytes control;  // the control messages as the stack built them
};

// The control messages of a receive: host layout (16-byte header, data
// padded to 8 bytes).
struct Cmsg {
  int level;
  int type;
  Bytes data;
};
std::vector<Cmsg> cmsgs(const Bytes &control);

// A stack socket driven through the socket layer's own calls.
class Sock {
 public:
  explicit Sock(int type = bsd::SOCK_DGRAM, int proto = 0, int domain = bsd::AF_INET);
  ~Sock();
  Sock(const Sock &) = delete;
  Sock &operator=(const Sock &) = delete;
  int create_error() const { return create_error_; }
  bsd::socket *so() const { return so_; }

  int bind(uint32_t addr, uint16_t port);
  int connect(uint32_t addr, uint16_t port);
  int send(const Bytes &data, int flags = 0, const Bytes &control = {});
  int sendto(const Bytes &data, uint32_t addr, uint16_t port, int flags = 0, const Bytes &control = {});
  // To a destination as given (any sa_len).
  int sendto(const Bytes &data, const bsd::sockaddr *to, int flags = 0, const Bytes &control = {});
  // One receive of up to room bytes; non-blocking unless flags say otherwise.
  Msg recv(size_t room = 65536, int flags = bsd::MSG_DONTWAIT, bool want_control = true);
  int setopt(int level, int name, const void *val, size_t len);
  int setopt_int(int level, int name, int v) { return setopt(level, name, &v, sizeof v); }
  int getopt(int level, int name, void *val, size_t *len);
  int getopt_int(int level, int name, int *v);
  bsd::sockaddr_in local() const;
  void close();

 private:
  bsd::socket *so_ = nullptr;
  int create_error_ = 0;
};

// ---- the fixture --------------------------------------------------------------------------------------------

// Every test: a link with kDut/24, counters noted at the start and checked
// at the end, a pcap of the link when the test failed.
class StackTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { start_stack(); }
  void SetUp() override;
  void TearDown() override;
  // The peer's MAC learnt from an ARP request of the peer (the stack's
  // reply is taken off the link).
  void learn_peer(uint32_t peer = kPeer, const Mac &mac = kPeerMac);

  Link *link = nullptr;

 private:
  struct Snapshot;
  Snapshot *start_ = nullptr;
};

// Frees whatever waits on the protocol dispatch queues (loopback output).
void flush_netisr();

}  // namespace pkt
