// IPv4 internals: reassembly queues, options, multicast options, the
// statistics, and the entry points of input and output.
#pragma once

#include "bsd/netinet/in_var.h"
#include "bsd/netinet/ip.h"
#include "bsd/sys/queue.h"

namespace bsd {

struct mbuf;
struct inpcb;
struct route;
struct sockopt;
struct socket;

// Overlay of the IP header used for the pseudo-header checksums.
struct __attribute__((packed)) ipovly {
  u_char ih_x1[9];
  u_char ih_pr;
  u_short ih_len;
  in_addr ih_src;
  in_addr ih_dst;
};
static_assert(sizeof(ipovly) == 20, "ipovly layout");

// One datagram being reassembled: its fragments in offset order, linked
// through m_nextpkt, each with its header in host order.
struct ipq {
  TAILQ_ENTRY(ipq) ipq_list;
  u_char ipq_ttl;          // slow-timeout ticks left
  u_char ipq_p;
  u_short ipq_id;
  mbuf *ipq_frags;
  in_addr ipq_src, ipq_dst;
  u_char ipq_nfrags;
  void *ipq_label;
};

constexpr int MAX_IPOPTLEN = 40;
struct ipoption {
  in_addr ipopt_dst;
  char ipopt_list[MAX_IPOPTLEN];
};

struct in_mfilter;
struct ip_moptions {
  ifnet *imo_multicast_ifp;     // interface of outgoing multicast
  in_addr imo_multicast_addr;
  u_long imo_multicast_vif;
  u_char imo_multicast_ttl;
  u_char imo_multicast_loop;
  u_short imo_num_memberships;
  u_short imo_max_memberships;
  in_multi **imo_membership;
  in_mfilter *imo_mfilters;
};

struct ipstat {
  u_long ips_total;
  u_long ips_badsum;
  u_long ips_tooshort;
  u_long ips_toosmall;
  u_long ips_badhlen;
  u_long ips_badlen;
  u_long ips_fragments;
  u_long ips_fragdropped;
  u_long ips_fragtimeout;
  u_long ips_forward;
  u_long ips_fastforward;
  u_long ips_cantforward;
  u_long ips_redirectsent;
  u_long ips_noproto;
  u_long ips_delivered;
  u_long ips_localout;
  u_long ips_odropped;
  u_long ips_reassembled;
  u_long ips_fragmented;
  u_long ips_ofragments;
  u_long ips_cantfrag;
  u_long ips_badoptions;
  u_long ips_noroute;
  u_long ips_badvers;
  u_long ips_rawout;
  u_long ips_toolong;
  u_long ips_notmember;
  u_long ips_nogif;
  u_long ips_badaddr;
};
extern ipstat V_ipstat;
#define IPSTAT_ADD(name, val) __atomic_add_fetch(&::bsd::V_ipstat.name, (val), __ATOMIC_RELAXED)
#define IPSTAT_INC(name) IPSTAT_ADD(name, 1)
#define IPSTAT_SUB(name, val) __atomic_sub_fetch(&::bsd::V_ipstat.name, (val), __ATOMIC_RELAXED)

// ip_output flags.
constexpr int IP_FORWARDING = 0x1;
constexpr int IP_RAWOUTPUT = 0x2;
constexpr int IP_SENDONES = 0x4;
constexpr int IP_ROUTETOIF = 0x10;       // SO_DONTROUTE
constexpr int IP_ALLOWBROADCAST = 0x20;  // SO_BROADCAST
constexpr int IP_DRYRUN = 0x40;          // prepare the packet, then discard it

extern int V_ip_defttl;
extern int V_ipforwarding;
extern int V_ip_doopts;
extern int V_ip_do_randomid;
extern int V_maxnipq;
extern int V_maxfragsperpacket;
extern int V_nipq;
extern u_short V_ip_id;
extern u_char ip_protox[IPPROTO_MAX];
extern int V_ip_checkinterface;

void ip_init();
void ip_input(mbuf *m);
int ip_output(mbuf *m, mbuf *opt, route *ro, int flags, ip_moptions *imo, inpcb *inp);
// The IPv4 output of TCP; see netinet/ip_output.cpp.
int stream_ip_output(mbuf *m, mbuf *opt, route *ro, int flags, inpcb *inp);
int ip_fragment(struct ip *ip, mbuf **m_frag, int mtu, u_long if_hwassist_flags, int sw_csum);
mbuf *ip_reass(mbuf *m);
void ip_slowtimo();
void ip_drain();
int ip_ctloutput(socket *so, sockopt *sopt);
int ip_dooptions(mbuf *m, int pass);
mbuf *ip_srcroute(mbuf *m0);
void ip_stripoptions(mbuf *m, mbuf *mopt);
void ip_savecontrol(inpcb *inp, mbuf **mp, struct ip *ip, mbuf *m);
mbuf *ip_insertoptions(mbuf *m, mbuf *opt, int *phlen);
int ip_optcopy(struct ip *ip, struct ip *jp);
int ip_pcbopts(inpcb *inp, int optname, mbuf *m);
u_int16_t ip_randomid();
uint16_t ip_newid();
void in_delayed_cksum(mbuf *m);
in_ifaddr *ip_rtaddr(in_addr dst, u_int fibnum);

// Multicast options (netinet/in_mcast.cpp).
int inp_setmoptions(inpcb *inp, sockopt *sopt);
int inp_getmoptions(inpcb *inp, sockopt *sopt);
void inp_freemoptions(ip_moptions *imo);
ip_moptions *inp_findmoptions(inpcb *inp);
// Delivery decision of a socket's multicast filter.
constexpr int MCAST_PASS = 0;
constexpr int MCAST_NOTGMEMBER = 1;
constexpr int MCAST_NOTSMEMBER = 2;
constexpr int MCAST_MUTED = 3;
int imo_multi_filter(const ip_moptions *imo, const ifnet *ifp, const sockaddr *group, const sockaddr *src);
// Boot tunables and sysctls of net.inet.ip.mcast.
extern u_long in_mcast_maxgrpsrc;
extern int in_mcast_maxsocksrc;
extern int in_mcast_loop;  // the loopback of a socket without multicast options

// Raw IP sockets, and the protocols without a handler of their own.
struct pr_usrreqs;
void rip_input(mbuf *m, int off);
void rip_init();
int rip_ctloutput(socket *so, sockopt *sopt);
extern pr_usrreqs rip_usrreqs;

// Statistics and protocol switch of the Internet domain (in_proto.cpp).
struct protosw;
extern protosw inetsw[];
// errno for each protocol control command (PRC_*); 0: none.
extern const int inetctlerrmap[22];
struct domain;
extern domain inetdomain;

}  // namespace bsd
