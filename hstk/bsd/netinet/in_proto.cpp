// The Internet domain: its protocol switch and the map from control-input
// commands to errno values. TCP joins the switch with its own entry.

#include "bsd/netinet/icmp_var.h"
#include "bsd/netinet/igmp_var.h"
#include "bsd/netinet/in_var.h"
#include "bsd/netinet/ip_var.h"
#include "bsd/netinet/tcp_var.h"
#include "bsd/netinet/udp_var.h"
#include "bsd/sys/domain.h"
#include "bsd/sys/protosw.h"
static_assert(bsd::PRC_NCMDS == 22);
#include "bsd/sys/socketvar.h"

namespace bsd {

extern domain inetdomain;

const int inetctlerrmap[PRC_NCMDS] = {
    0,            0,            0,            0,             //
    0,            EMSGSIZE,     EHOSTDOWN,    EHOSTUNREACH,  //
    EHOSTUNREACH, EHOSTUNREACH, ECONNREFUSED, ECONNREFUSED,  //
    EMSGSIZE,     EHOSTUNREACH, 0,            0,             //
    0,            0,            EHOSTUNREACH, 0,             //
    ENOPROTOOPT,  ECONNREFUSED,
};

static pr_usrreqs nousrreqs;

protosw inetsw[] = {
    // The domain's first entry initialises IP.
    {0, &inetdomain, 0, 0, nullptr, nullptr, nullptr, nullptr, ip_init, nullptr, nullptr, ip_slowtimo, ip_drain,
     &nousrreqs},
    {SOCK_DGRAM, &inetdomain, IPPROTO_UDP, PR_ATOMIC | PR_ADDR, udp_input, nullptr, udp_ctlinput, ip_ctloutput,
     udp_init, nullptr, nullptr, nullptr, nullptr, &udp_usrreqs},
    {SOCK_STREAM, &inetdomain, IPPROTO_TCP, PR_CONNREQUIRED | PR_IMPLOPCL | PR_WANTRCVD, tcp_input, nullptr,
     tcp_ctlinput, tcp_ctloutput, tcp_init, nullptr, nullptr, tcp_slowtimo, tcp_drain, &tcp_usrreqs},
    // ICMP and IGMP, with raw sockets of their protocol (ICMP hands them
    // what it does not consume itself).
    {SOCK_RAW, &inetdomain, IPPROTO_ICMP, PR_ATOMIC | PR_ADDR | PR_LASTHDR, icmp_input, nullptr, nullptr,
     rip_ctloutput, nullptr, nullptr, nullptr, nullptr, nullptr, &rip_usrreqs},
    {SOCK_RAW, &inetdomain, IPPROTO_IGMP, PR_ATOMIC | PR_ADDR | PR_LASTHDR, igmp_input, nullptr, nullptr,
     rip_ctloutput, igmp_init, nullptr, igmp_fasttimo, igmp_slowtimo, nullptr, &rip_usrreqs},
    {SOCK_RAW, &inetdomain, IPPROTO_RAW, PR_ATOMIC | PR_ADDR, rip_input, nullptr, nullptr, rip_ctloutput, nullptr,
     nullptr, nullptr, nullptr, nullptr, &rip_usrreqs},
    // Every other protocol: raw sockets (protocol 0 takes them all).
    {SOCK_RAW, &inetdomain, 0, PR_ATOMIC | PR_ADDR, rip_input, nullptr, nullptr, rip_ctloutput, rip_init, nullptr,
     nullptr, nullptr, nullptr, &rip_usrreqs},
};

domain inetdomain = {AF_INET, "internet", nullptr, nullptr, nullptr, nullptr, inetsw,
                     &inetsw[sizeof(inetsw) / sizeof(inetsw[0])], nullptr, nullptr, nullptr, 32, 0,
                     in_domifattach, in_domifdetach};

}  // namespace bsd
