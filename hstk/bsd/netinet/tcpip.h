// A TCP segment's IPv4 and TCP headers together, as TCP builds and checks
// them, the header template of a connection, and the record of the
// connection list netstat reads.
#pragma once

#include "bsd/netinet/in_pcb.h"
#include "bsd/netinet/ip.h"
#include "bsd/netinet/ip_var.h"
#include "bsd/netinet/tcp_var.h"

// The addresses and ports of an in_conninfo, by their usual names.
#ifndef inc_fport
#define inc_fport inc_ie.ie_fport
#define inc_lport inc_ie.ie_lport
#define inc_faddr inc_ie.ie_dependfaddr.ie46_foreign.ie4_foreign
#define inc_laddr inc_ie.ie_dependladdr.ie46_local.ie4_local
#endif

namespace bsd {

struct __attribute__((packed)) tcpiphdr {
  ipovly ti_i;   // overlaid IPv4 header: the pseudo-header of the checksum
  tcphdr ti_t;
};
static_assert(sizeof(tcpiphdr) == 40, "tcpiphdr layout");

// Headers of a bare segment (keepalive probes).
struct tcptemp {
  u_char tt_ipgen[40];  // an IPv4 header (room for IPv6's in FreeBSD)
  tcphdr tt_t;
};

void tcpip_fillheaders(inpcb *inp, void *ip_ptr, void *tcp_ptr);
// The same headers with th_sum left 0, for a caller that sums them itself.
void tcpip_fillheaders_unsummed(inpcb *inp, void *ip_ptr, void *tcp_ptr);
tcptemp *tcpip_maketemplate(inpcb *inp);
void tcptemp_free(tcptemp *t);

struct xtcpcb {
  size_t xt_len;
  inpcb xt_inp;
  tcpcb xt_tp;
  xsocket xt_socket;
  u_quad_t xt_alignment_hack;
};

}  // namespace bsd
