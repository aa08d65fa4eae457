// UDP: its control-block list, statistics and user requests.
#pragma once

#include "bsd/netinet/in_pcb.h"
#include "bsd/netinet/ip_var.h"
#include "bsd/netinet/udp.h"
#include "bsd/sys/protosw.h"

namespace bsd {

// Packing leaves no gap between the two headers and drops the alignment to 1, so the struct can
// overlay raw packet bytes at any address.
struct __attribute__((packed)) udpiphdr {
  ipovly ui_i;
  udphdr ui_u;
};
// Macros ignore the namespace: these names are rewritten wherever this header is included.
#define ui_x1 ui_i.ih_x1
#define ui_pr ui_i.ih_pr
#define ui_len ui_i.ih_len
#define ui_src ui_i.ih_src
#define ui_dst ui_i.ih_dst
#define ui_sport ui_u.uh_sport
#define ui_dport ui_u.uh_dport
#define ui_ulen ui_u.uh_ulen
#define ui_sum ui_u.uh_sum

struct udpstat {
  u_long udps_ipackets;
  u_long udps_hdrops;
  u_long udps_badsum;
  u_long udps_nosum;
  u_long udps_badlen;
  u_long udps_noport;
  u_long udps_noportbcast;
  u_long udps_fullsock;
  u_long udpps_pcbcachemiss;
  u_long udpps_pcbhashmiss;
  u_long udps_opackets;
  u_long udps_fastout;
  u_long udps_noportmcast;
  u_long udps_filtermcast;
};
extern udpstat V_udpstat;
// The relaxed add loses no increment when threads race, but orders nothing else, so a reader may
// see related counters briefly disagree. The full ::bsd:: path lets the macro expand in any
// namespace.
#define UDPSTAT_ADD(name, val) __atomic_add_fetch(&::bsd::V_udpstat.name, (val), __ATOMIC_RELAXED)
#define UDPSTAT_INC(name) UDPSTAT_ADD(name, 1)

// Plain globals: one set serves the whole process.
extern inpcbhead V_udb;
extern inpcbinfo V_udbinfo;
extern u_long udp_sendspace;
extern u_long udp_recvspace;
extern int V_udp_cksum;
extern int V_udp_blackhole;
extern int udp_log_in_vain;
extern pr_usrreqs udp_usrreqs;

void udp_init();
void udp_input(mbuf *m, int off);
void udp_ctlinput(int cmd, sockaddr *sa, void *vip);
int udp_ctloutput(socket *so, sockopt *sopt);
inpcb *udp_notify(inpcb *inp, int errnum);
int udp_shutdown(socket *so);

}  // namespace bsd
