// The records netstat and arp print from: plain copies of the stack's
// tables and counters, taken under the stack's locks by the data source and
// printed afterwards, so no entry is read while another thread frees it.
//
// Addresses and ports are in network order, as the stack keeps them; the
// statistics records carry FreeBSD's counter names.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace bsd::ns {

// ---- connection tables --------------------------------------------------------------------------
constexpr uint8_t NS_INP_IPV4 = 0x1;
constexpr uint8_t NS_INP_IPV6 = 0x2;

struct ns_sockbuf {
  uint32_t cc = 0, hiwat = 0, lowat = 0, mbcnt = 0, mbmax = 0, mcnt = 0, ccnt = 0;
};

struct ns_pcb {
  int proto = 0;          // 6, 17, or a raw socket's protocol
  uint8_t vflag = NS_INP_IPV4;
  bool anonport = false;  // the stack chose the local port
  uint64_t pcb_addr = 0;  // -A: the control block (tcpcb for TCP)
  uint32_t laddr = 0, faddr = 0;
  uint16_t lport = 0, fport = 0;
  int tcp_state = -1;     // TCPS_* for TCP
  ns_sockbuf rcv, snd;
  int qlen = 0, incqlen = 0, qlimit = 0;  // listen queues
};

// ---- routes ---------------------------------------------------------------------------------------
constexpr uint32_t NS_RTF_UP = 0x1, NS_RTF_GATEWAY = 0x2, NS_RTF_HOST = 0x4, NS_RTF_REJECT = 0x8,
                   NS_RTF_DYNAMIC = 0x10, NS_RTF_MODIFIED = 0x20, NS_RTF_DONE = 0x40, NS_RTF_XRESOLVE = 0x200,
                   NS_RTF_STATIC = 0x800, NS_RTF_BLACKHOLE = 0x1000, NS_RTF_PROTO2 = 0x4000,
                   NS_RTF_PROTO1 = 0x8000, NS_RTF_PROTO3 = 0x40000, NS_RTF_BROADCAST = 0x400000;

struct ns_route {
  uint32_t dst = 0;
  bool has_mask = true;   // host routes carry none
  uint32_t mask = 0;
  // The gateway: an IPv4 address, or a link (its interface index, and the
  // hardware address when one is known).
  bool gw_is_link = false;
  uint32_t gw = 0;
  int gw_index = 0;
  int gw_alen = 0;
  uint8_t gw_mac[6] = {};
  uint32_t flags = 0;
  int refcnt = 0;
  unsigned long use = 0;
  unsigned long mtu = 0;
  std::string ifname;     // empty: no interface
  long expire = 0;        // seconds left; 0 for none
};

struct ns_rtstat {
  unsigned long badredirect = 0, dynamic = 0, newgateway = 0, unreach = 0, wildcard = 0;
  unsigned long rttrash = 0;
};

// ---- interfaces -----------------------------------------------------------------------------------
struct ns_ifaddr {
  uint32_t addr = 0, subnet = 0, subnetmask = 0;  // subnet and mask in host order
  unsigned long ipackets = 0, opackets = 0, ibytes = 0, obytes = 0;
};

struct ns_if {
  std::string name;
  bool up = true;
  int index = 0;
  unsigned long mtu = 1500;
  int alen = 6;
  uint8_t lladdr[6] = {};
  unsigned long ipackets = 0, ierrors = 0, iqdrops = 0, ibytes = 0;
  unsigned long opackets = 0, oerrors = 0, obytes = 0, collisions = 0;
  int snd_drops = 0;
  std::vector<ns_ifaddr> addrs;
  // Multicast memberships (netstat -ia): IPv4 groups, and link-level ones
  // with the interface's multicast packet counts.
  std::vector<uint32_t> inet_groups;
  std::vector<std::array<uint8_t, 6>> link_groups;
  unsigned long imcasts = 0, omcasts = 0;
};

// ---- ARP --------------------------------------------------------------------------------------------
constexpr int NS_IFT_ETHER = 0x6, NS_IFT_L2VLAN = 0x87;

struct ns_arp {
  uint32_t addr = 0;
  bool complete = true;
  uint8_t mac[6] = {};
  std::string ifname;
  int iftype = NS_IFT_ETHER;
  long expire = 0;        // seconds left; 0: permanent
  bool published = false;
  bool proxy_only = false;
};

// ---- memory (the mbuf zones) ----------------------------------------------------------------------
struct ns_zone {
  uint64_t count = 0, free = 0, limit = 0, failures = 0, size = 0;
};
struct ns_mbufs {
  ns_zone mbuf, cluster, packet, jumbop, jumbo9, jumbo16;
  uint64_t tag_bytes = 0;
  unsigned long sf_allocfail = 0, sf_allocwait = 0, sf_iocnt = 0, m_drain = 0;
};

// ---- protocol statistics (FreeBSD's names) ---------------------------------------------------------
struct ns_tcpstat {
  unsigned long tcps_connattempt, tcps_accepts, tcps_connects, tcps_drops, tcps_conndrops, tcps_minmssdrops,
      tcps_closed, tcps_segstimed, tcps_rttupdated, tcps_delack, tcps_timeoutdrop, tcps_rexmttimeo,
      tcps_persisttimeo, tcps_keeptimeo, tcps_keepprobe, tcps_keepdrops, tcps_sndtotal, tcps_sndpack,
      tcps_sndbyte, tcps_sndrexmitpack, tcps_sndrexmitbyte, tcps_sndrexmitbad, tcps_sndacks, tcps_sndprobe,
      tcps_sndurg, tcps_sndwinup, tcps_sndctrl, tcps_rcvtotal, tcps_rcvpack, tcps_rcvbyte, tcps_rcvbadsum,
      tcps_rcvbadoff, tcps_rcvmemdrop, tcps_rcvshort, tcps_rcvduppack, tcps_rcvdupbyte, tcps_rcvpartduppack,
      tcps_rcvpartdupbyte, tcps_rcvoopack, tcps_rcvoobyte, tcps_rcvpackafterwin, tcps_rcvbyteafterwin,
      tcps_rcvafterclose, tcps_rcvwinprobe, tcps_rcvdupack, tcps_rcvacktoomuch, tcps_rcvackpack,
      tcps_rcvackbyte, tcps_rcvwinupd, tcps_pawsdrop, tcps_predack, tcps_preddat, tcps_pcbcachemiss,
      tcps_cachedrtt, tcps_cachedrttvar, tcps_cachedssthresh, tcps_usedrtt, tcps_usedrttvar,
      tcps_usedssthresh, tcps_persistdrop, tcps_badsyn, tcps_mturesent, tcps_listendrop, tcps_badrst,
      tcps_sc_added, tcps_sc_retransmitted, tcps_sc_dupsyn, tcps_sc_dropped, tcps_sc_completed,
      tcps_sc_bucketoverflow, tcps_sc_cacheoverflow, tcps_sc_reset, tcps_sc_stale, tcps_sc_aborted,
      tcps_sc_badack, tcps_sc_unreach, tcps_sc_zonefail, tcps_sc_sendcookie, tcps_sc_recvcookie,
      tcps_hc_added, tcps_hc_bucketoverflow, tcps_finwait2_drops, tcps_sack_recovery_episode,
      tcps_sack_rexmits, tcps_sack_rexmit_bytes, tcps_sack_rcv_blocks, tcps_sack_send_blocks,
      tcps_sack_sboverflow, tcps_ecn_ce, tcps_ecn_ect0, tcps_ecn_ect1, tcps_ecn_shs, tcps_ecn_rcwnd;
};

struct ns_udpstat {
  unsigned long udps_ipackets, udps_hdrops, udps_badsum, udps_nosum, udps_badlen, udps_noport,
      udps_noportbcast, udps_fullsock, udpps_pcbcachemiss, udpps_pcbhashmiss, udps_opackets, udps_fastout,
      udps_noportmcast, udps_filtermcast;
};

struct ns_ipstat {
  unsigned long ips_total, ips_badsum, ips_tooshort, ips_toosmall, ips_badhlen, ips_badlen, ips_fragments,
      ips_fragdropped, ips_fragtimeout, ips_forward, ips_fastforward, ips_cantforward, ips_redirectsent,
      ips_noproto, ips_delivered, ips_localout, ips_odropped, ips_reassembled, ips_fragmented,
      ips_ofragments, ips_cantfrag, ips_badoptions, ips_noroute, ips_badvers, ips_rawout, ips_toolong,
      ips_notmember, ips_nogif, ips_badaddr;
};

constexpr int NS_ICMP_MAXTYPE = 40;
struct ns_icmpstat {
  unsigned long icps_error, icps_oldshort, icps_oldicmp, icps_outhist[NS_ICMP_MAXTYPE + 1], icps_badcode,
      icps_tooshort, icps_checksum, icps_badlen, icps_reflect, icps_inhist[NS_ICMP_MAXTYPE + 1],
      icps_bmcastecho, icps_bmcasttstamp, icps_badaddr, icps_noroute;
  int maskrepl;  // net.inet.icmp.maskrepl
};

struct ns_igmpstat {
  uint64_t igps_rcv_total, igps_rcv_tooshort, igps_rcv_badttl, igps_rcv_badsum, igps_rcv_v1v2_queries,
      igps_rcv_v3_queries, igps_rcv_badqueries, igps_rcv_gen_queries, igps_rcv_group_queries,
      igps_rcv_gsr_queries, igps_drop_gsr_queries, igps_rcv_reports, igps_rcv_badreports,
      igps_rcv_ourreports, igps_rcv_nora, igps_snd_reports;
};

struct ns_arpstat {
  unsigned long txrequests, txreplies, rxrequests, rxreplies, received, dropped, timeouts, dupips;
};

// ---- the source -------------------------------------------------------------------------------------
// Each call fills its records from the stack and answers true, or false
// when the stack has no such table; the utilities then print what FreeBSD
// prints for a table that is empty. Installed by the stack once its tables
// exist; every member may be null.
struct ns_source {
  bool (*pcbs)(int proto, std::vector<ns_pcb> *out);
  bool (*routes)(std::vector<ns_route> *out);
  bool (*rtstat)(ns_rtstat *out);
  bool (*interfaces)(std::vector<ns_if> *out);
  bool (*arp_table)(std::vector<ns_arp> *out);
  bool (*mbufs)(ns_mbufs *out);
  bool (*tcpstat)(ns_tcpstat *out);
  bool (*udpstat)(ns_udpstat *out);
  bool (*ipstat)(ns_ipstat *out);
  bool (*icmpstat)(ns_icmpstat *out);
  bool (*igmpstat)(ns_igmpstat *out);
  bool (*arpstat)(ns_arpstat *out);
  // ARP changes: 0 or an errno value.
  int (*arp_set)(const ns_arp &entry);
  int (*arp_delete)(uint32_t addr);
};

// The source the utilities read; all-null until the stack installs one.
const ns_source &ns_current_source();
void ns_set_source(const ns_source *src);

}  // namespace bsd::ns
