// netstat's and arp's layouts over small records, checked field by field
// against FreeBSD 8.1's column layout, and the utilities' option handling
// over a data source of the same records.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "bsd/netstat/netstat_fmt.h"
#include "bsd/unet_cmd/unet_cmd_io.h"
#include "bsd/unet_cmd/unet_server.h"

namespace {

using namespace bsd::ns;

// inet_addr gives network byte order. Values that are wanted in host order go through
// ntohl(ip(...)), as the subnet in sample_ifs() does.
uint32_t ip(const char *s) { return inet_addr(s); }

// Captures what fn prints on a stream.
template <typename F>
std::string capture(F fn) {
  // buf and len are final once the stream is closed, so both are read after fclose. The buffer
  // that open_memstream allocates belongs to the caller and is freed once it has been copied.
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  fn(f);
  std::fclose(f);
  std::string s(buf, len);
  std::free(buf);
  return s;
}

// Blank lines are kept as empty strings, which lets a test check the empty line under "Routing
// tables"; the final newline adds no extra entry.
std::vector<std::string> lines(const std::string &s) {
  std::vector<std::string> v;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

// Cuts a line into the columns of a layout: {start, width, right-aligned}.
// Each field must sit inside its column, padded with blanks on the side
// the layout pads.
struct col {
  // start counts from 0. A right-aligned column has its blanks before the text, as in "     2" for
  // a 6 wide counter.
  size_t start, width;
  bool right;
};
std::vector<std::string> fields(const std::string &line, const std::vector<col> &layout) {
  std::vector<std::string> out;
  for (const col &c : layout) {
    // A line may end before the column starts, as for a route without an expiry time. The guard
    // avoids the exception that substr would throw and yields an empty field.
    std::string f = c.start < line.size() ? line.substr(c.start, c.width) : "";
    size_t b = f.find_first_not_of(' '), e = f.find_last_not_of(' ');
    std::string t = b == std::string::npos ? "" : f.substr(b, e - b + 1);
    // Left-aligned: no blank before the text; right-aligned: none after it
    // unless the column ends the line.
    if (!t.empty() && !c.right) {
      EXPECT_EQ(b, 0u) << "'" << f << "' in: " << line;
    }
    if (!t.empty() && c.right && f.size() == c.width) {
      EXPECT_EQ(e, c.width - 1) << "'" << f << "' in: " << line;
    }
    // Pushed even if empty, so the result has one entry per column and compares directly with a
    // list of expected texts.
    out.push_back(t);
  }
  return out;
}

// ---- routes ---------------------------------------------------------------------------------------

std::vector<ns_route> sample_routes() {
  std::vector<ns_route> v;
  ns_route r;
  r.dst = ip("198.18.0.0");
  r.mask = ip("255.254.0.0");
  r.gw_is_link = true;
  r.gw_index = 2;
  r.flags = NS_RTF_UP;
  r.ifname = "hstk0";
  r.use = 1234;
  v.push_back(r);
  // Starting from a fresh record keeps the link gateway and the use count of the previous route
  // from carrying over.
  r = ns_route{};
  r.dst = ip("127.0.0.1");
  // A host route: without a mask the address prints in full, with no prefix length behind it.
  r.has_mask = false;
  r.gw_is_link = true;
  r.gw_index = 1;
  r.flags = NS_RTF_UP | NS_RTF_HOST;
  r.ifname = "lo0";
  r.mtu = 16384;
  r.use = 3;
  v.push_back(r);
  r = ns_route{};
  // Address and mask both zero make the route that prints as "default".
  r.dst = 0;
  r.mask = 0;
  r.gw = ip("198.18.0.1");
  r.flags = NS_RTF_UP | NS_RTF_GATEWAY | NS_RTF_STATIC;
  r.ifname = "hstk0";
  r.use = 12;
  v.push_back(r);
  r = ns_route{};
  r.dst = ip("10.0.0.0");
  r.mask = ip("255.0.0.0");
  r.gw = ip("198.18.0.254");
  r.flags = NS_RTF_UP | NS_RTF_GATEWAY;
  r.refcnt = 2;
  r.ifname = "hstk0";
  r.expire = 30;
  v.push_back(r);
  return v;
}

// Destination 18, Gateway 18, Flags 6, Refs 6 (right), Use 8 (right),
// Netif 6 (right), Expire 6 (right), one blank between.
const std::vector<col> kRouteCols = {{0, 18, false}, {19, 18, false}, {38, 6, false}, {45, 6, true},
                                     {52, 8, true},  {61, 6, true},   {68, 6, true}};

TEST(NetstatLayout, RoutingTable) {
  ns_opts o;
  o.numeric_addr = o.numeric_port = true;
  auto out = lines(capture([&](FILE *f) { ns_print_routes(f, o, sample_routes()); }));
  // Title, blank line, address family and heading, then the four routes.
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ(out[0], "Routing tables");
  EXPECT_EQ(out[1], "");
  EXPECT_EQ(out[2], "Internet:");
  EXPECT_EQ(out[3], "Destination        Gateway            Flags    Refs      Use  Netif Expire");
  using V = std::vector<std::string>;
  EXPECT_EQ(fields(out[3], kRouteCols), (V{"Destination", "Gateway", "Flags", "Refs", "Use", "Netif", "Expire"}));
  // The radix tree's order; networks in FreeBSD's short classful form.
  EXPECT_EQ(fields(out[4], kRouteCols), (V{"default", "198.18.0.1", "UGS", "0", "12", "hstk0", ""}));
  EXPECT_EQ(fields(out[5], kRouteCols), (V{"10/8", "198.18.0.254", "UG", "2", "0", "hstk0", "30"}));
  EXPECT_EQ(fields(out[6], kRouteCols), (V{"127.0.0.1", "link#1", "UH", "0", "3", "lo0", ""}));
  EXPECT_EQ(fields(out[7], kRouteCols), (V{"198.18.0/15", "link#2", "U", "0", "1234", "hstk0", ""}));
  // Netif starts at 61 and is 6 wide, so the line ends at 67.
  EXPECT_EQ(out[4].size(), 67u);  // nothing after the interface without an expiry
}

TEST(NetstatLayout, WideRoutingTableGrowsItsColumnsAndShowsMtu) {
  ns_opts o;
  o.numeric_addr = o.Wflag = true;
  auto routes = sample_routes();
  // The name has 15 characters, which together with the extra Mtu column moves Expire from 68 to
  // 84. routes[0] is the 198.18/15 route, which is printed last.
  routes[0].ifname = "hstk_long_name0";
  auto out = lines(capture([&](FILE *f) { ns_print_routes(f, o, routes); }));
  ASSERT_EQ(out.size(), 8u);
  // Mtu 6 (right) after Use; Netif as wide as the longest name.
  const std::vector<col> cols = {{0, 18, false}, {19, 18, false}, {38, 6, false}, {45, 6, true},
                                 {52, 8, true},  {61, 6, true},   {68, 15, true}, {84, 6, true}};
  using V = std::vector<std::string>;
  EXPECT_EQ(fields(out[3], cols), (V{"Destination", "Gateway", "Flags", "Refs", "Use", "Mtu", "Netif", "Expire"}));
  EXPECT_EQ(fields(out[6], cols), (V{"127.0.0.1", "link#1", "UH", "0", "3", "16384", "lo0", ""}));
  EXPECT_EQ(fields(out[7], cols), (V{"198.18.0/15", "link#2", "U", "0", "1234", "", "hstk_long_name0", ""}));
}

TEST(NetstatLayout, NetworkAndHostNames) {
  struct Case {
    const char *addr, *mask;
    bool numeric;
    const char *want;
  } cases[] = {
      {"10.0.0.0", "255.0.0.0", true, "10/8"},       {"10.0.0.0", "255.0.0.0", false, "10"},
      {"172.16.0.0", "255.255.0.0", true, "172.16/16"}, {"192.168.1.0", "255.255.255.0", false, "192.168.1"},
      {"198.18.0.0", "255.254.0.0", false, "198.18.0/15"}, {"10.1.2.0", "255.255.255.0", true, "10.1.2/24"},
      {"10.1.2.3", "255.255.255.255", true, "10.1.2.3/32"}, {"10.0.0.0", "255.0.255.0", true, "10&0xff00ff00"},
  };
  // ns_netname takes the address in network byte order but the mask in host order, so just the
  // mask goes through ntohl.
  for (const Case &c : cases)
    EXPECT_EQ(ns_netname(ip(c.addr), ntohl(ip(c.mask)), c.numeric), c.want) << c.addr << " " << c.mask;
  EXPECT_EQ(ns_inetname(0, true), "*");
  EXPECT_EQ(ns_inetname(ip("198.18.0.2"), true), "198.18.0.2");
  const uint8_t mac[6] = {0x00, 0x0f, 0x53, 0x01, 0xab, 0x0c};
  EXPECT_EQ(ns_ether(mac), "00:0f:53:01:ab:0c");
}

TEST(NetstatLayout, RoutingStatistics) {
  ns_opts o;
  o.sflag = 1;
  ns_rtstat st{};
  // One counter is 1 and the other 3, so the expected text covers both the singular and the plural
  // form.
  st.dynamic = 1;
  st.unreach = 3;
  EXPECT_EQ(capture([&](FILE *f) { ns_print_rtstat(f, o, st); }),
            "routing:\n\t0 bad routing redirects\n\t1 dynamically created route\n\t0 new gateways due to redirects\n"
            "\t3 destinations found unreachable\n\t0 uses of a wildcard route\n"
            "\t0 routes not in table but not freed\n");
  o.sflag = 2;  // -ss: only what is not zero
  EXPECT_EQ(capture([&](FILE *f) { ns_print_rtstat(f, o, st); }),
            "routing:\n\t1 dynamically created route\n\t3 destinations found unreachable\n");
}

// ---- connection tables -------------------------------------------------------------------------------

std::vector<ns_pcb> sample_tcp() {
  // Three sockets: a listener on *.7, an established connection with data in both queues, and a
  // connection whose state number has no name. Ports are stored in network byte order, hence
  // htons.
  std::vector<ns_pcb> v;
  ns_pcb p;
  p.proto = 6;
  p.lport = htons(7);
  p.tcp_state = 1;  // LISTEN
  p.qlimit = 128;
  p.qlen = 1;
  p.pcb_addr = 0xfeed01;
  v.push_back(p);
  p = ns_pcb{};
  p.proto = 6;
  p.laddr = ip("198.18.0.2");
  p.lport = htons(7);
  p.faddr = ip("198.18.0.1");
  p.fport = htons(40000);
  p.tcp_state = 4;  // ESTABLISHED
  p.rcv.cc = 5;
  p.snd.cc = 100000;
  p.pcb_addr = 0xfeed02;
  v.push_back(p);
  // p is not reset here, so the third socket shares its local address, peer address and control
  // block address with the second. State 99 lies outside the known names and is expected to print
  // as the number.
  p.fport = htons(40001);
  p.tcp_state = 99;
  p.rcv.cc = p.snd.cc = 0;
  v.push_back(p);
  return v;
}

// Proto 5, Recv-Q 6 (right), Send-Q 6 (right), Local 22, Foreign 22, state.
// The heading's address columns sit one further right, as in FreeBSD.
const std::vector<col> kPcbCols = {{0, 5, false}, {6, 6, true}, {13, 6, true}, {20, 22, false}, {43, 22, false},
                                   {66, 12, false}};

TEST(NetstatLayout, ConnectionTable) {
  ns_opts o;
  o.aflag = o.numeric_addr = o.numeric_port = true;
  // While the flag is true the next call prints the heading and clears it, so several protocols
  // can be printed under one heading.
  bool first = true;
  auto out = lines(capture([&](FILE *f) { ns_print_pcbs(f, o, "tcp", sample_tcp(), &first); }));
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0], "Active Internet connections (including servers)");
  EXPECT_EQ(out[1], "Proto Recv-Q Send-Q  Local Address          Foreign Address        (state)");
  using V = std::vector<std::string>;
  EXPECT_EQ(fields(out[2], kPcbCols), (V{"tcp4", "0", "0", "*.7", "*.*", "LISTEN"}));
  EXPECT_EQ(fields(out[3], kPcbCols), (V{"tcp4", "5", "100000", "198.18.0.2.7", "198.18.0.1.40000", "ESTABLISHED"}));
  EXPECT_EQ(fields(out[4], kPcbCols), (V{"tcp4", "0", "0", "198.18.0.2.7", "198.18.0.1.40001", "99"}));

  // Without -a: no listeners, nothing bound to any address; a later
  // protocol shares the heading already printed.
  o.aflag = false;
  // The call above used up the flag; without setting it again this output would have no heading.
  first = true;
  ns_pcb udp;
  udp.proto = 17;
  udp.laddr = ip("198.18.0.2");
  udp.lport = htons(9);
  out = lines(capture([&](FILE *f) {
    ns_print_pcbs(f, o, "tcp", sample_tcp(), &first);
    ns_print_pcbs(f, o, "udp", {udp}, &first);
  }));
  // Two heading lines, two TCP connections and the UDP socket. A second heading would make it more
  // than five. The UDP socket has no peer, but it is bound to an address and so stays in the list.
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0], "Active Internet connections");
  EXPECT_EQ(fields(out[4], kPcbCols), (V{"udp4", "0", "0", "198.18.0.2.9", "*.*", ""}));
}

TEST(NetstatLayout, ListenQueuesAndControlBlockAddresses) {
  ns_opts o;
  o.aflag = o.Lflag = o.numeric_addr = o.numeric_port = true;
  bool first = true;
  auto out = lines(capture([&](FILE *f) { ns_print_pcbs(f, o, "tcp", sample_tcp(), &first); }));
  ASSERT_EQ(out.size(), 3u);  // only the socket with a listen queue
  EXPECT_EQ(out[0], "Current listen queue sizes (qlen/incqlen/maxqlen)");
  EXPECT_EQ(out[1], "Proto Listen         Local Address         ");
  // 1/0/128 comes from qlen 1, no incomplete connections and qlimit 128.
  EXPECT_EQ(out[2], "tcp4  1/0/128        *.7                    ");

  // Starting over drops Lflag, which would otherwise select the listen queue layout again.
  o = ns_opts{};
  o.Aflag = o.aflag = o.numeric_addr = o.numeric_port = true;
  first = true;
  out = lines(capture([&](FILE *f) { ns_print_pcbs(f, o, "tcp", sample_tcp(), &first); }));
  ASSERT_EQ(out.size(), 5u);
  // Tcpcb 8, then the narrower 18-character address columns.
  const std::vector<col> cols = {{0, 8, true},    {9, 5, false},   {15, 6, true},
                                 {22, 6, true},   {29, 18, false}, {48, 18, false}, {67, 12, false}};
  using V = std::vector<std::string>;
  EXPECT_EQ(out[1], "Tcpcb    Proto Recv-Q Send-Q  Local Address      Foreign Address    (state)");
  // The control block address is printed in hex without a leading 0x; feed02 is the pcb_addr of
  // the second sample.
  EXPECT_EQ(fields(out[3], cols), (V{"feed02", "tcp4", "5", "100000", "198.18.0.2.7", "198.18.0.1.40000",
                                     "ESTABLISHED"}));
}

// ---- interfaces ----------------------------------------------------------------------------------------

std::vector<ns_if> sample_ifs() {
  // hstk0 has a link address and one IPv4 address with counters of its own, 15 and 18 against the
  // link's 17 and 20, so a row that takes the wrong counters is noticed. lo0 covers the bare case:
  // no IP address, no link address, and down.
  ns_if e;
  e.name = "hstk0";
  e.index = 2;
  e.mtu = 1500;
  const uint8_t mac[6] = {0x00, 0x0f, 0x53, 0x01, 0x02, 0x03};
  std::copy(mac, mac + 6, e.lladdr);
  e.ipackets = 17;
  e.opackets = 20;
  e.ibytes = 123456;
  e.obytes = 7890;
  e.ierrors = 1;
  ns_ifaddr a;
  a.addr = ip("198.18.0.2");
  // subnet and subnetmask are held in host byte order, unlike addr.
  a.subnet = ntohl(ip("198.18.0.0"));
  a.subnetmask = 0xffffff00u;
  a.ipackets = 15;
  a.opackets = 18;
  e.addrs.push_back(a);
  ns_if lo;
  lo.name = "lo0";
  lo.index = 1;
  lo.mtu = 16384;
  lo.alen = 0;
  lo.up = false;
  return {e, lo};
}

// Name 5, Mtu 5 (right), Network 13, Address 17, Ipkts 8, Ierrs 5,
// Idrop 5, Opkts 8, Oerrs 5, Coll 5 (counters right-aligned).
const std::vector<col> kIfCols = {{0, 5, false},  {6, 5, true},  {12, 13, false}, {26, 17, false}, {44, 8, true},
                                  {53, 5, true},  {59, 5, true}, {65, 8, true},    {74, 5, true},   {80, 5, true}};

TEST(NetstatLayout, Interfaces) {
  ns_opts o;
  o.numeric_addr = true;
  auto out = lines(capture([&](FILE *f) { ns_print_interfaces(f, o, sample_ifs()); }));
  // The heading, two rows for hstk0, one for its link and one for its address, and one row for
  // lo0.
  ASSERT_EQ(out.size(), 4u);
  using V = std::vector<std::string>;
  EXPECT_EQ(out[0], "Name    Mtu Network       Address              Ipkts Ierrs Idrop    Opkts Oerrs  Coll");
  EXPECT_EQ(fields(out[0], kIfCols),
            (V{"Name", "Mtu", "Network", "Address", "Ipkts", "Ierrs", "Idrop", "Opkts", "Oerrs", "Coll"}));
  EXPECT_EQ(fields(out[1], kIfCols),
            (V{"hstk0", "1500", "<Link#2>", "00:0f:53:01:02:03", "17", "1", "0", "20", "0", "0"}));
  // An address row: its own packet counts, dashes for the link's errors.
  EXPECT_EQ(fields(out[2], kIfCols),
            (V{"hstk0", "1500", "198.18.0/24", "198.18.0.2", "15", "-", "-", "18", "-", "-"}));
  // A link without an address pads its address column; a down interface
  // is starred.
  EXPECT_EQ(fields(out[3], kIfCols), (V{"lo0*", "16384", "<Link#1>", "", "0", "0", "0", "0", "0", "0"}));
  // The last column starts at 80 and is 5 wide. The full 85 characters show that the blank address
  // field was padded and did not shift the counters.
  EXPECT_EQ(out[3].size(), 85u);

  // -I picks one interface; -b adds the byte counts, -d the drops; -W
  // widens the name to 7.
  o.interface = "hstk0";
  o.bflag = o.dflag = o.Wflag = true;
  out = lines(capture([&](FILE *f) { ns_print_interfaces(f, o, sample_ifs()); }));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0],
            "Name      Mtu Network       Address              Ipkts Ierrs Idrop     Ibytes    Opkts Oerrs     Obytes"
            "  Coll Drop");
  // The two extra characters of the name move the later columns by two. Ibytes follows Idrop and
  // Obytes follows Oerrs, both 10 wide, and Drop comes last.
  const std::vector<col> wide = {{0, 7, false},   {8, 5, true},   {14, 13, false}, {28, 17, false},
                                 {46, 8, true},   {55, 5, true},  {61, 5, true},   {67, 10, true},
                                 {78, 8, true},   {87, 5, true},  {93, 10, true},  {104, 5, true}, {110, 4, true}};
  EXPECT_EQ(fields(out[1], wide), (V{"hstk0", "1500", "<Link#2>", "00:0f:53:01:02:03", "17", "1", "0", "123456", "20",
                                     "0", "7890", "0", "0"}));
}

TEST(NetstatLayout, InterfaceMulticastMemberships) {
  auto ifs = sample_ifs();
  ifs[0].inet_groups = {ip("224.0.0.1"), ip("239.1.2.3")};
  ifs[0].link_groups = {{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}};
  ifs[0].imcasts = 7;
  ifs[0].omcasts = 2;
  ns_opts o;
  o.aflag = o.numeric_addr = true;
  o.interface = "hstk0";
  auto out = lines(capture([&](FILE *f) { ns_print_interfaces(f, o, ifs); }));
  // The heading, the link row with one group below it, and the address row with two groups below
  // it.
  ASSERT_EQ(out.size(), 6u);
  // Under the link row its groups in the Address column, the multicast
  // input count under Ipkts and the output count six places on (FreeBSD's
  // offset, from before the Idrop column); under the address row the IPv4
  // groups.
  EXPECT_EQ(out[2], std::string(26, ' ') + "01:00:5e:00:00:01        7              2");
  auto f = fields(out[2], kIfCols);
  EXPECT_EQ(f[3], "01:00:5e:00:00:01");
  EXPECT_EQ(f[4], "7");
  // The group is padded to the 17 characters of the Address column, so the trailing blanks are
  // part of the expected line.
  EXPECT_EQ(out[4], std::string(26, ' ') + "224.0.0.1        ");
  EXPECT_EQ(out[5], std::string(26, ' ') + "239.1.2.3        ");
}

// ---- statistics and memory ---------------------------------------------------------------------------------

TEST(NetstatLayout, ProtocolStatistics) {
  ns_opts o;
  o.sflag = 1;
  ns_udpstat u{};
  // The delivered figure is worked out from the counters: 10 received less 2 without a socket
  // gives the 8 expected below.
  u.udps_ipackets = 10;
  u.udps_noport = 2;
  u.udps_opackets = 1;
  EXPECT_EQ(capture([&](FILE *f) { ns_print_udpstat(f, o, "udp", u); }),
            "udp:\n\t10 datagrams received\n\t0 with incomplete header\n\t0 with bad data length field\n"
            "\t0 with bad checksum\n\t0 with no checksum\n\t2 dropped due to no socket\n"
            "\t0 broadcast/multicast datagrams undelivered\n\t0 dropped due to full socket buffers\n"
            "\t0 not for hashed pcb\n\t8 delivered\n\t1 datagram output\n"
            "\t0 times multicast source filter matched\n");

  ns_tcpstat t{};
  t.tcps_sndtotal = 1;
  t.tcps_sndpack = 2;
  t.tcps_sndbyte = 1;
  t.tcps_sc_added = 1;
  // Stays in force for the rest of the test, so the blocks below expect just the lines whose
  // counters are not zero.
  o.sflag = 2;
  EXPECT_EQ(capture([&](FILE *f) { ns_print_tcpstat(f, o, "tcp", t); }),
            "tcp:\n\t1 packet sent\n\t\t2 data packets (1 byte)\n\t1 syncache entry added\n");

  ns_ipstat i{};
  i.ips_forward = 3;
  i.ips_fastforward = 1;
  std::string ipout = capture([&](FILE *f) { ns_print_ipstat(f, o, "ip", i); });
  EXPECT_EQ(ipout, "ip:\n\t3 packets forwarded (1 packet fast forwarded)\n");

  ns_icmpstat c{};
  // The histograms are indexed by ICMP message type: 0 is echo reply, 3 destination unreachable
  // and 8 echo. They print in index order, so 3 comes before 8 although it is set later.
  c.icps_outhist[0] = 4;
  c.icps_inhist[8] = 4;
  c.icps_inhist[3] = 1;
  c.icps_badaddr = 1;
  EXPECT_EQ(capture([&](FILE *f) { ns_print_icmpstat(f, o, "icmp", c); }),
            "icmp:\n\tOutput histogram:\n\t\techo reply: 4\n\tInput histogram:\n\t\tdestination unreachable: 1\n"
            "\t\techo: 4\n\t1 invalid return address\n\tICMP address mask responses are disabled\n");

  ns_igmpstat g{};
  g.igps_rcv_v3_queries = 2;
  g.igps_snd_reports = 1;
  EXPECT_EQ(capture([&](FILE *f) { ns_print_igmpstat(f, o, "igmp", g); }),
            "igmp:\n\t2 V3 membership queries received\n\t1 membership report sent\n");

  ns_arpstat a{};
  // One reply sent and two replies received check a plural that is not formed by adding an s.
  a.txreplies = 1;
  a.rxreplies = 2;
  EXPECT_EQ(capture([&](FILE *f) { ns_print_arpstat(f, o, "arp", a); }),
            "arp:\n\t1 ARP reply sent\n\t2 ARP replies received\n");
}

TEST(NetstatLayout, MbufMemory) {
  ns_mbufs m{};
  // The values are, in order: in use, cached, limit, denied requests and size in bytes. The single
  // denied cluster request shows up as 0/1/0 below.
  m.mbuf = {10, 0, 0, 0, 256};
  m.cluster = {4, 0, 17408, 1, 2048};
  m.packet = {2, 0, 0, 0, 0};
  m.jumbop = {0, 0, 8704, 0, 4096};
  m.jumbo9 = {0, 0, 4352, 0, 9216};
  m.jumbo16 = {1, 0, 2176, 0, 16384};
  // The 2 packets count as mbufs too, so 10 + 2 = 12 are in use, while the cluster count of 4 is
  // taken as it is. Memory is 12 * 256 + 4 * 2048 + 1 * 16384 = 27648 bytes, exactly 27K.
  EXPECT_EQ(capture([&](FILE *f) { ns_print_mbufs(f, m); }),
            "12/0/12 mbufs in use (current/cache/total)\n"
            "4/0/4/17408 mbuf clusters in use (current/cache/total/max)\n"
            "2/0 mbuf+clusters out of packet secondary zone in use (current/cache)\n"
            "0/0/0/8704 4k (page size) jumbo clusters in use (current/cache/total/max)\n"
            "0/0/0/4352 9k jumbo clusters in use (current/cache/total/max)\n"
            "1/0/1/2176 16k jumbo clusters in use (current/cache/total/max)\n"
            "27K/0K/27K bytes allocated to network (current/cache/total)\n"
            "0/1/0 requests for mbufs denied (mbufs/clusters/mbuf+clusters)\n"
            "0/0/0 requests for jumbo clusters denied (4k/9k/16k)\n"
            "0 requests for sfbufs denied\n0 requests for sfbufs delayed\n"
            "0 requests for I/O initiated by sendfile\n0 calls to protocol drain routines\n");
}

TEST(ArpLayout, Entries) {
  // One record is changed step by step, so later checks depend on the earlier settings. An expire
  // field left alone prints "permanent", 1185 prints the seconds left, and -1 prints "expired".
  ns_arp e;
  e.addr = ip("198.18.0.1");
  const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x01};
  std::copy(mac, mac + 6, e.mac);
  e.ifname = "hstk0";
  EXPECT_EQ(capture([&](FILE *f) { ns_print_arp_entry(f, true, e); }),
            "? (198.18.0.1) at 02:00:00:00:00:01 on hstk0 permanent [ethernet]\n");
  e.expire = 1185;
  e.published = true;
  e.iftype = NS_IFT_L2VLAN;
  EXPECT_EQ(capture([&](FILE *f) { ns_print_arp_entry(f, true, e); }),
            "? (198.18.0.1) at 02:00:00:00:00:01 on hstk0 expires in 1185 seconds published [vlan]\n");
  e.complete = false;
  e.expire = -1;
  e.published = false;
  e.iftype = NS_IFT_ETHER;
  EXPECT_EQ(capture([&](FILE *f) { ns_print_arp_entry(f, true, e); }),
            "? (198.18.0.1) at (incomplete) on hstk0 expired [ethernet]\n");
}

// ---- the utilities over a data source ------------------------------------------------------------------

ns_source sample_source() {
  // The callbacks fill *out and return true for success. Value initialisation leaves the members
  // that are not assigned here empty.
  ns_source s{};
  s.pcbs = [](int proto, std::vector<ns_pcb> *out) {
    // Protocols other than TCP leave the list as it came in, so the -p udp case can check that no
    // tcp4 line turns up.
    if (proto == 6) *out = sample_tcp();
    return true;
  };
  s.routes = [](std::vector<ns_route> *out) {
    *out = sample_routes();
    return true;
  };
  s.interfaces = [](std::vector<ns_if> *out) {
    *out = sample_ifs();
    return true;
  };
  // Two entries on different interfaces, so that a lookup by address has something to choose from.
  // The hardware address is not set and is expected to print as zeros.
  s.arp_table = [](std::vector<ns_arp> *out) {
    ns_arp e;
    e.addr = ip("198.18.0.1");
    e.ifname = "hstk0";
    out->push_back(e);
    e.addr = ip("198.18.1.1");
    e.ifname = "hstk1";
    out->push_back(e);
    return true;
  };
  s.udpstat = [](ns_udpstat *out) {
    out->udps_ipackets = 5;
    return true;
  };
  return s;
}

struct Result {
  int status;
  std::string out;
};

// Calls a utility's main function in this process. words is taken by value so that argv can point
// at writable strings that live until the call returns.
Result tool(int (*main_fn)(int, char **), std::vector<std::string> words) {
  std::vector<char *> argv;
  for (auto &w : words) argv.push_back(w.data());
  // argv ends with a null pointer, as it does for a real main; the count passed on is
  // words.size(), which leaves the pointer out.
  argv.push_back(nullptr);
  Result r{};
  r.out = capture([&](FILE *f) {
    // Sends what the utility prints, error messages included, to f. The scope ends with the
    // lambda, before capture() closes the stream.
    bsd::cmd_output_scope scope(f);
    r.status = main_fn(static_cast<int>(words.size()), argv.data());
  });
  return r;
}

class Utilities : public testing::Test {
 protected:
  void SetUp() override {
    // ns_set_source receives the address of the object, so it is static and outlives the single
    // test; TearDown detaches it again.
    static ns_source src = sample_source();
    ns_set_source(&src);
  }
  void TearDown() override { ns_set_source(nullptr); }
};

TEST_F(Utilities, NetstatModes) {
  struct Case {
    std::vector<std::string> words;
    std::string want;  // a part of the output
    int status;
    std::string absent = "";  // a part that must not be there
  } cases[] = {
      {{"netstat", "-an"}, "tcp4       0      0 *.7                    *.*                    LISTEN\n", 0},
      {{"netstat", "-n"}, "Active Internet connections\n", 0, "LISTEN"},
      {{"netstat", "-an", "-p", "udp"}, "", 0, "tcp4"},
      {{"netstat", "-an", "-f", "unix"}, "", 0, "tcp4"},
      {{"netstat", "-p", "arp"}, "arp: no PCB routine\n", 0},
      {{"netstat", "-s", "-p", "divert"}, "divert: no stats routine\n", 0},
      {{"netstat", "-s", "-p", "udp"}, "udp:\n\t5 datagrams received\n", 0, "tcp:"},
      {{"netstat", "-ss", "-p", "udp"}, "udp:\n\t5 datagrams received\n\t5 delivered\n", 0},
      {{"netstat", "-s"}, "tcp:\n", 0},
      {{"netstat", "-rn"}, "198.18.0/15        link#2             U           0     1234  hstk0\n", 0},
      {{"netstat", "-r"}, "10                 198.18.0.254", 0},
      {{"netstat", "-rs"}, "routing:\n", 0},
      {{"netstat", "-in", "-I", "lo0"}, "lo0*  16384 <Link#1>", 0, "hstk0"},
      {{"netstat", "-in", "-f", "inet"}, "198.18.0/24", 0, "<Link#"},
      {{"netstat", "-in", "-f", "link"}, "<Link#2>", 0, "198.18.0/24"},
      {{"netstat", "-w", "1"}, "Name    Mtu", 0},
      {{"netstat", "-m"}, "mbufs in use (current/cache/total)\n", 0},
      // Absent facilities: FreeBSD's line for a kernel without them.
      {{"netstat", "-g", "-f", "inet"}, "netstat: sysctl: net.inet.ip.viftable: No such file or directory\n", 1},
      {{"netstat", "-gs"}, "netstat: sysctl: net.inet6.ip6.mrt6stat: No such file or directory\n", 1},
      {{"netstat", "-M", "/var/crash/vmcore.0"}, "netstat: kvm not available: /var/crash/vmcore.0: No such file", 1},
      {{"netstat", "-N", "/boot/kernel/kernel", "-r"}, "netstat: kvm not available: /boot/kernel/kernel:", 1},
      {{"netstat", "-sz", "-p", "tcp"}, "netstat: sysctl: net.inet.tcp.stats: Operation not permitted\n", 1},
      {{"netstat", "0"}, "usage: netstat", 1},
      {{"netstat", "-f"}, "netstat: option requires an argument -- f\nusage: netstat", 1},
      {{"netstat", "-p", "TCP", "-an"}, "tcp4", 0},
  };
  // The command lines run one after another in the same process, so option flags or parser state
  // left over from one row would show up in the next.
  for (const Case &c : cases) {
    std::string label;
    for (const auto &w : c.words) label += w + " ";
    // tool() returns when the utility does, so the -w 1 row also shows that the utility prints its
    // table and stops instead of repeating it.
    Result r = tool(netstat_main, c.words);
    EXPECT_EQ(r.status, c.status) << label << "\n" << r.out;
    // want may appear anywhere in the output. An empty want is found in whatever was printed, so
    // those rows really test the status and the absent text.
    EXPECT_NE(r.out.find(c.want), std::string::npos) << label << "\n" << r.out;
    if (!c.absent.empty()) {
      EXPECT_EQ(r.out.find(c.absent), std::string::npos) << label << "\n" << r.out;
    }
  }
}

TEST_F(Utilities, ArpModes) {
  // The -i lo row matches neither hstk0 nor hstk1 and gives empty output with status 0, whereas
  // asking for one unknown host prints "no entry" and gives 1.
  struct Case {
    std::vector<std::string> words;
    std::string want;  // the whole output
    int status;
  } cases[] = {
      {{"arp", "-an"},
       "? (198.18.0.1) at 00:00:00:00:00:00 on hstk0 permanent [ethernet]\n"
       "? (198.18.1.1) at 00:00:00:00:00:00 on hstk1 permanent [ethernet]\n",
       0},
      {{"arp", "-n", "198.18.1.1"}, "? (198.18.1.1) at 00:00:00:00:00:00 on hstk1 permanent [ethernet]\n", 0},
      {{"arp", "-n", "198.18.9.9"}, "198.18.9.9 (198.18.9.9) -- no entry\n", 1},
      {{"arp", "-an", "-i", "lo"}, "", 0},
      {{"arp", "-d", "198.18.0.1"}, "arp: socket: Protocol not supported\n", 1},
      {{"arp", "-s", "198.18.0.9", "0:1:2:3:4:zz"}, "arp: invalid Ethernet address '0:1:2:3:4:zz'\n", 1},
      {{"arp", "-a", "198.18.0.1"}, "", 1},
  };
  for (auto &c : cases) {
    std::string label;
    for (const auto &w : c.words) label += w + " ";
    Result r = tool(arp_main, c.words);
    EXPECT_EQ(r.status, c.status) << label;
    // A row with status 1 and no text stands for a usage error, such as -a together with a host.
    // Its output has to begin with "usage: arp" and is not compared in full.
    if (c.status == 1 && c.want.empty()) {
      EXPECT_EQ(r.out.rfind("usage: arp", 0), 0u) << label << r.out;
    } else {
      EXPECT_EQ(r.out, c.want) << label;
    }
  }
}

}  // namespace
