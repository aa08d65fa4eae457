// Raw IP input for the protocols that have no handler of their own. There
// are no raw sockets in this stack: such a datagram is answered with a
// protocol unreachable and counted.
//
// Caller: ip_input through ip_protox.

#include "bsd/netinet/ip_icmp.h"
#include "bsd/netinet/ip_var.h"
#include "bsd/sys/mbuf.h"
#include "bsd/sys/protosw.h"

namespace bsd {

void rip_init() {}

void rip_input(mbuf *m, int off) {
  ip *ip = mtod(m, struct ip *);
  if (inetsw[ip_protox[ip->ip_p]].pr_input == rip_input) {
    IPSTAT_INC(ips_noproto);
    IPSTAT_SUB(ips_delivered, 1);
    ip->ip_len = static_cast<uint16_t>(ip->ip_len + off);  // icmp_error wants the whole length
    icmp_error(m, ICMP_UNREACH, ICMP_UNREACH_PROTOCOL, 0, 0);
  } else {
    m_freem(m);
  }
}

}  // namespace bsd
