// ICMP: echo and timestamp replies, the errors the stack sends (port and
// protocol unreachable, parameter problems), and the errors it receives,
// handed to the protocol of the quoted datagram. A received error is used
// only when it quotes a whole IP header and the 8 bytes behind it; those
// bytes are made contiguous before any protocol reads them.
//
// Callers: ip_input (icmp_input), UDP and IP input (icmp_error). Below:
// ip_output.

#include <cstring>

#include "bsd/netinet/icmp_var.h"
#include "bsd/netinet/in_cksum.h"
#include "bsd/netinet/in_var.h"
#include "bsd/netinet/ip_var.h"
#include "bsd/sys/kernel.h"
#include "bsd/sys/mbuf.h"
#include "bsd/sys/protosw.h"
#include "bsd/sys/sysctl.h"
#include "bsd/sys/systm.h"

namespace bsd {

// Answers ICMP requests, passes received errors to the protocols and builds new errors around a
// quoted datagram. icmp_input checks length and checksum, then turns a request into its reply in
// the same mbuf, or calls a pr_ctlinput and lets the message go on to rip_input. Replies and new
// errors both leave through icmp_reflect, which picks the addresses, and icmp_send, which computes
// the checksum once nothing in the message changes any more. On this way out the outer ip_len is
// in host order and counts the whole packet. icmp_error, icmp_input and icmp_reflect give up their
// mbuf on every path.
icmpstat V_icmpstat;
// Counted separately for each BANDLIM class; zero or less turns the limit off.
int V_icmplim = 200;
int V_icmplim_output = 1;
int V_icmpmaskrepl = 0;
int V_drop_redirect = 1;
int V_icmpbmcastecho = 0;
// Payload bytes quoted behind the offending IP header; icmp_error raises a value such as 0 to 8.
int V_icmp_quotelen = 8;
static int V_icmptstamprepl = 1;

static void icmp_reflect(mbuf *m);
static void icmp_send(mbuf *m, mbuf *opts);

// ---- rate limit --------------------------------------------------------------------------------

static const char *const bandlim_names[BANDLIM_MAX + 1] = {
    "icmp unreach response", "icmp ping response", "icmp tstamp response", "closed port RST response",
    "open port RST response", nullptr};

// -1 when the reply is over the per-second limit.
int badport_bandlim(int which) {
  static struct timeval lticks[BANDLIM_MAX];
  static int lpackets[BANDLIM_MAX];
  // An unknown class counts as unlimited.
  if (which < 0 || which >= BANDLIM_MAX || V_icmplim <= 0) return 0;
  // A new second: report what the last one refused.
  struct timeval now;
  getmicrouptime(&now);
  // The window is a whole second of uptime, not a sliding one. The report on a past second appears
  // only when the same class is used again.
  if (now.tv_sec != lticks[which].tv_sec) {
    if (lpackets[which] > V_icmplim && V_icmplim_output)
      printf("Limiting %s from %d to %d packets/sec\n", bandlim_names[which], lpackets[which], V_icmplim);
    lticks[which] = now;
    lpackets[which] = 0;
  }
  // Refused packets are counted too, so the report shows the full demand. With a limit of 200,
  // call 200 returns 0 and call 201 returns -1.
  if (++lpackets[which] > V_icmplim) return -1;
  return 0;
}

// ---- errors we send ----------------------------------------------------------------------------

// n: the offending datagram, its header in host order with ip_len the
// whole length. Consumes n.
void icmp_error(mbuf *n, int type, int code, uint32_t dest, int mtu) {
  ip *oip = mtod(n, struct ip *), *nip;
  unsigned oiphlen = oip->ip_hl << 2;
  icmp *icp;
  mbuf *m;
  unsigned icmplen, icmpelen, nlen;
  KASSERT(static_cast<u_int>(type) <= ICMP_MAXTYPE, ("icmp_error: illegal ICMP type"));
  if (type != ICMP_REDIRECT) ICMPSTAT_INC(icps_error);
  // Never about a non-first fragment, a link broadcast or multicast, or
  // an ICMP error.
  if (oip->ip_off & ~(IP_MF | IP_DF)) goto freeit;
  if (n->m_flags & (M_BCAST | M_MCAST)) goto freeit;
  // The ICMP type is read only when the first mbuf holds it. A shorter mbuf skips this test but is
  // freed by the oiphlen + 8 test that follows.
  if (oip->ip_p == IPPROTO_ICMP && type != ICMP_REDIRECT && n->m_len >= static_cast<int>(oiphlen + ICMP_MINLEN) &&
      !ICMP_INFOTYPE(reinterpret_cast<icmp *>(reinterpret_cast<caddr_t>(oip) + oiphlen)->icmp_type)) {
    ICMPSTAT_INC(icps_oldicmp);
    goto freeit;
  }
  if (oiphlen + 8 > static_cast<unsigned>(n->m_len)) goto freeit;
  nlen = m_length(n, nullptr);
  // With a 20-byte header, 80 bytes of payload and a quote length of 8, icmpelen is 8 and icmplen
  // 28. Capping by nlen keeps m_copydata within the chain.
  icmpelen = max(8u, min(static_cast<unsigned>(V_icmp_quotelen), oip->ip_len - oiphlen));
  icmplen = min(oiphlen + icmpelen, nlen);
  if (icmplen < sizeof(struct ip)) goto freeit;
  // Counts the new IP header, the ICMP header and the quotation: 20 + 8 + 28 = 56 bytes in the
  // usual case. A cluster is taken when a plain header mbuf has no more room than that.
  if (MHLEN > static_cast<int>(sizeof(struct ip) + ICMP_MINLEN + icmplen))
    m = m_gethdr(M_DONTWAIT, MT_DATA);
  else
    m = m_getcl(M_DONTWAIT, MT_DATA, M_PKTHDR);
  if (!m) goto freeit;
  icmplen = min(icmplen, static_cast<unsigned>(M_TRAILINGSPACE(m) - static_cast<int>(sizeof(struct ip)) - ICMP_MINLEN));
  // Aligned to the end, with room in front for the headers.
  m->m_data += (M_TRAILINGSPACE(m) - static_cast<int>(ICMP_MINLEN + icmplen)) & ~(static_cast<int>(sizeof(long)) - 1);
  m->m_len = static_cast<int>(ICMP_MINLEN + icmplen);
  icp = mtod(m, icmp *);
  ICMPSTAT_INC(icps_outhist[type]);
  icp->icmp_type = static_cast<uint8_t>(type);
  if (type == ICMP_REDIRECT) {
    icp->icmp_gwaddr.s_addr = dest;
  } else {
    // Clears all four bytes of the union first; done later, it would wipe the pointer or MTU
    // stored below.
    icp->icmp_void = 0;
    if (type == ICMP_PARAMPROB) {
      // For a parameter problem the caller's code is the offset of the bad header byte, 21 for the
      // length byte of a first option. The code sent is then 0.
      icp->icmp_pptr = static_cast<uint8_t>(code);
      code = 0;
    } else if (type == ICMP_UNREACH && code == ICMP_UNREACH_NEEDFRAG && mtu) {
      icp->icmp_nextmtu = htons(static_cast<uint16_t>(mtu));
    }
  }
  icp->icmp_code = static_cast<uint8_t>(code);
  m_copydata(n, 0, static_cast<int>(icmplen), reinterpret_cast<caddr_t>(&icp->icmp_ip));
  nip = &icp->icmp_ip;
  // Only the quoted copy returns to network order. oip stays in host order, as the outer header
  // copied from it below needs.
  nip->ip_len = htons(nip->ip_len);
  nip->ip_off = htons(nip->ip_off);
  m->m_data -= sizeof(struct ip);
  m->m_len += static_cast<int>(sizeof(struct ip));
  m->m_pkthdr.len = m->m_len;
  // icmp_reflect looks through this interface's addresses when the datagram was sent to a
  // broadcast address.
  m->m_pkthdr.rcvif = n->m_pkthdr.rcvif;
  nip = mtod(m, struct ip *);
  // Source and destination are still those of the offending datagram; icmp_reflect turns them
  // round.
  std::memcpy(nip, oip, sizeof(struct ip));
  nip->ip_len = static_cast<uint16_t>(m->m_len);
  nip->ip_v = IPVERSION;
  // Only the fixed 20 bytes were copied, so the offender's options must not be counted.
  nip->ip_hl = 5;
  nip->ip_p = IPPROTO_ICMP;
  nip->ip_tos = 0;
  icmp_reflect(m);
freeit:
  m_freem(n);
}

// ---- input --------------------------------------------------------------------------------------


static uint32_t iptime() {
  struct timeval atv;
  getmicrotime(&atv);
  u_long t = static_cast<u_long>((atv.tv_sec % (24 * 60 * 60)) * 1000 + atv.tv_usec / 1000);
  return htonl(static_cast<uint32_t>(t));
}

void icmp_input(mbuf *m, int off) {
  icmp *icp;
  ip *ip = mtod(m, struct ip *);
  int hlen = off;
  // ip_input has already taken the header length off ip_len, so this is the ICMP length alone.
  int icmplen = ip->ip_len;
  int i, code;
  sockaddr_in icmpsrc;
  void (*ctlfunc)(int, sockaddr *, void *);

  if (icmplen < ICMP_MINLEN) {
    ICMPSTAT_INC(icps_tooshort);
    goto freeit;
  }
  i = hlen + imin(icmplen, ICMP_ADVLENMIN);
  // A failed m_pullup has freed the chain, hence the plain return instead of freeit.
  if (m->m_len < i && !(m = m_pullup(m, i))) {
    ICMPSTAT_INC(icps_tooshort);
    return;
  }
  ip = mtod(m, struct ip *);
  // Hides the IP header so that the checksum covers only the ICMP message. The bytes do not move,
  // so icp stays valid when the header is uncovered again.
  m->m_len -= hlen;
  m->m_data += hlen;
  icp = mtod(m, icmp *);
  if (in_cksum(m, icmplen)) {
    ICMPSTAT_INC(icps_checksum);
    goto freeit;
  }
  m->m_len += hlen;
  m->m_data -= hlen;

  // Must come before the histogram below, which the type indexes.
  if (icp->icmp_type > ICMP_MAXTYPE) goto raw;
  icmpsrc = make_sin(INADDR_ANY);
  ICMPSTAT_INC(icps_inhist[icp->icmp_type]);
  code = icp->icmp_code;
  switch (icp->icmp_type) {
    case ICMP_UNREACH:
      switch (code) {
        case ICMP_UNREACH_NET:
        case ICMP_UNREACH_HOST:
        case ICMP_UNREACH_SRCFAIL:
        case ICMP_UNREACH_NET_UNKNOWN:
        case ICMP_UNREACH_HOST_UNKNOWN:
        case ICMP_UNREACH_ISOLATED:
        case ICMP_UNREACH_TOSNET:
        case ICMP_UNREACH_TOSHOST:
        case ICMP_UNREACH_HOST_PRECEDENCE:
        case ICMP_UNREACH_PRECEDENCE_CUTOFF:
          // From here on code holds a PRC value for pr_ctlinput, no longer the ICMP code.
          code = PRC_UNREACH_NET;
          break;
        case ICMP_UNREACH_NEEDFRAG:
          code = PRC_MSGSIZE;
          break;
        case ICMP_UNREACH_PROTOCOL:
        case ICMP_UNREACH_PORT:
          code = PRC_UNREACH_PORT;
          break;
        case ICMP_UNREACH_NET_PROHIB:
        case ICMP_UNREACH_HOST_PROHIB:
        case ICMP_UNREACH_FILTER_PROHIB:
          code = PRC_UNREACH_ADMIN_PROHIB;
          break;
        default:
          goto badcode;
      }
      goto deliver;
    case ICMP_TIMXCEED:
      if (code > 1) goto badcode;
      // Code 0 stays at PRC_TIMXCEED_INTRANS, code 1 gives the value after it.
      code += PRC_TIMXCEED_INTRANS;
      goto deliver;
    case ICMP_PARAMPROB:
      if (code > 1) goto badcode;
      code = PRC_PARAMPROB;
      goto deliver;
    case ICMP_SOURCEQUENCH:
      if (code) goto badcode;
      code = PRC_QUENCH;
    // Shared by all error cases. The fixed minimum of 36 is tested first, because ICMP_ADVLEN
    // reads ip_hl from the quoted header.
    deliver: {
      // The quotation must hold the whole quoted header and 8 bytes more.
      if (icmplen < ICMP_ADVLENMIN || icmplen < ICMP_ADVLEN(icp) ||
          icp->icmp_ip.ip_hl < (sizeof(struct ip) >> 2)) {
        ICMPSTAT_INC(icps_badlen);
        goto freeit;
      }
      // A quoted header of 24 bytes behind a 20-byte outer one needs 20 + 40 = 60 bytes, more than
      // the 56 made contiguous above.
      int need = hlen + ICMP_ADVLEN(icp);
      if (m->m_len < need) {
        if (!(m = m_pullup(m, need))) {
          ICMPSTAT_INC(icps_tooshort);
          return;
        }
        // m_pullup may have moved the headers, so both pointers are taken again.
        ip = mtod(m, struct ip *);
        icp = reinterpret_cast<icmp *>(mtod(m, caddr_t) + hlen);
      }
      icp->icmp_ip.ip_len = ntohs(icp->icmp_ip.ip_len);
      if (IN_MULTICAST(ntohl(icp->icmp_ip.ip_dst.s_addr))) goto badcode;
      icmpsrc.sin_addr = icp->icmp_ip.ip_dst;
      // Protocols without an entry of their own map to the raw one, as ip_init filled the table.
      ctlfunc = inetsw[ip_protox[icp->icmp_ip.ip_p]].pr_ctlinput;
      // The handler gets a pointer into m, which is still needed afterwards: the break leads to
      // rip_input.
      if (ctlfunc) ctlfunc(code, sintosa(&icmpsrc), &icp->icmp_ip);
      break;
    }
    badcode:
      // A bad code is only counted; the message still reaches rip_input.
      ICMPSTAT_INC(icps_badcode);
      break;
    case ICMP_ECHO:
      if (!V_icmpbmcastecho && (m->m_flags & (M_MCAST | M_BCAST))) {
        ICMPSTAT_INC(icps_bmcastecho);
        break;
      }
      icp->icmp_type = ICMP_ECHOREPLY;
      // Over the limit the request is freed and, unlike a refused broadcast, never reaches
      // rip_input.
      if (badport_bandlim(BANDLIM_ICMP_ECHO) < 0) goto freeit;
      goto reflect;
    case ICMP_TSTAMP:
      if (!V_icmptstamprepl) break;
      if (!V_icmpbmcastecho && (m->m_flags & (M_MCAST | M_BCAST))) {
        ICMPSTAT_INC(icps_bmcasttstamp);
        break;
      }
      if (icmplen < ICMP_TSLEN) {
        ICMPSTAT_INC(icps_badlen);
        break;
      }
      icp->icmp_type = ICMP_TSTAMPREPLY;
      // iptime already returns network order, and one reading serves as both receive and transmit
      // time.
      icp->icmp_rtime = iptime();
      icp->icmp_ttime = icp->icmp_rtime;
      if (badport_bandlim(BANDLIM_ICMP_TSTAMP) < 0) goto freeit;
      goto reflect;
    case ICMP_MASKREQ:
      if (V_icmpmaskrepl == 0) break;
      break;
    case ICMP_REDIRECT:
      // The host decides the routes: redirects are not applied.
      if (V_drop_redirect) break;
      break;
    default:
      break;
  }
raw:
  rip_input(m, off);
  return;
reflect:
  // Undoes ip_input's subtraction, since icmp_reflect and icmp_send take ip_len as the whole
  // length: 64 becomes 84.
  ip->ip_len = static_cast<uint16_t>(ip->ip_len + hlen);
  ICMPSTAT_INC(icps_reflect);
  ICMPSTAT_INC(icps_outhist[icp->icmp_type]);
  icmp_reflect(m);
  return;
freeit:
  m_freem(m);
}

// Sends m back to where it came from, from the address it was sent to
// (or the receiving interface's, or the route's), without IP options.
static void icmp_reflect(mbuf *m) {
  ip *ip = mtod(m, struct ip *);
  in_addr t;
  in_ifaddr *ia;
  ifnet *ifp;
  uint32_t src = ntohl(ip->ip_src.s_addr);
  // None of these sources names a single host that could be answered.
  if (IN_MULTICAST(src) || IN_EXPERIMENTAL(src) || IN_ZERONET(src)) {
    m_freem(m);
    ICMPSTAT_INC(icps_badaddr);
    return;
  }
  // Kept because the next line overwrites the destination with the sender.
  t = ip->ip_dst;
  ip->ip_dst = ip->ip_src;
  IN_IFADDR_RLOCK();
  // The request was sent to one of our own addresses: answer from that one.
  LIST_FOREACH(ia, INADDR_HASH(t.s_addr), ia_hash) {
    if (t.s_addr == ia->ia_addr.sin_addr.s_addr) {
      IN_IFADDR_RUNLOCK();
      goto match;
    }
  }
  IN_IFADDR_RUNLOCK();
  ifp = m->m_pkthdr.rcvif;
  if (ifp && (ifp->if_flags & IFF_BROADCAST)) {
    bool found = false;
    IF_ADDR_LOCK(ifp);
    ifaddr *ifa;
    TAILQ_FOREACH(ifa, &ifp->if_addrhead, ifa_link) {
      if (ifa->ifa_addr->sa_family != AF_INET) continue;
      ia = ifatoia(ifa);
      if (ia->ia_broadaddr.sin_addr.s_addr == t.s_addr) {
        t = ia->ia_addr.sin_addr;
        found = true;
        break;
      }
    }
    IF_ADDR_UNLOCK(ifp);
    if (found) goto match;
  }
  // Neither our address nor a broadcast of the interface. ip_dst now holds the sender, so this
  // finds the local address on the route back.
  ia = ip_rtaddr(ip->ip_dst, 0);
  if (!ia) {
    m_freem(m);
    ICMPSTAT_INC(icps_noroute);
    return;
  }
  t = ia->ia_addr.sin_addr;
  // The address is copied out before the reference is dropped.
  ifa_free(&ia->ia_ifa);
match:
  ip->ip_src = t;
  ip->ip_ttl = static_cast<uint8_t>(V_ip_defttl);
  if ((ip->ip_hl << 2) > static_cast<int>(sizeof(struct ip))) {
    // Taken before ip_stripoptions resets ip_hl to 5. That function shortens the mbuf but not
    // ip_len, which is corrected here: with ip_hl 7, 92 becomes 84.
    int olen = (ip->ip_hl << 2) - static_cast<int>(sizeof(struct ip));
    ip_stripoptions(m, nullptr);
    ip = mtod(m, struct ip *);
    ip->ip_len = static_cast<uint16_t>(ip->ip_len - olen);
  }
  m_tag_delete_nonpersistent(m);
  m->m_flags &= ~(M_BCAST | M_MCAST);
  icmp_send(m, nullptr);
}

static void icmp_send(mbuf *m, mbuf *opts) {
  ip *ip = mtod(m, struct ip *);
  int hlen = ip->ip_hl << 2;
  m->m_data += hlen;
  m->m_len -= hlen;
  icmp *icp = mtod(m, icmp *);
  // The sum runs over this field too, so it must be zero first.
  icp->icmp_cksum = 0;
  icp->icmp_cksum = in_cksum(m, ip->ip_len - hlen);
  m->m_data -= hlen;
  m->m_len += hlen;
  // What remains from reception is cleared, as the packet now starts here.
  m->m_pkthdr.rcvif = nullptr;
  m->m_pkthdr.csum_flags = 0;
  (void)ip_output(m, opts, nullptr, 0, nullptr, nullptr);
}

SYSCTL_DECL(_net_inet);
SYSCTL_NODE(_net_inet, IPPROTO_ICMP, icmp, CTLFLAG_RW, nullptr, "ICMP");
SYSCTL_INT(_net_inet_icmp, 1, maskrepl, CTLFLAG_RW, &V_icmpmaskrepl, 0, "Reply to ICMP Address Mask Request packets.");
SYSCTL_STRUCT(_net_inet_icmp, 2, stats, CTLFLAG_RW, &V_icmpstat, icmpstat, "ICMP statistics (struct icmpstat, netinet/icmp_var.h)");
SYSCTL_INT(_net_inet_icmp, 3, icmplim, CTLFLAG_RW, &V_icmplim, 0, "Maximum number of ICMP responses per second");
SYSCTL_INT(_net_inet_icmp, OID_AUTO, icmplim_output, CTLFLAG_RW, &V_icmplim_output, 0, "Enable rate limiting of ICMP responses");
// Governs timestamp requests as well as echo.
SYSCTL_INT(_net_inet_icmp, OID_AUTO, bmcastecho, CTLFLAG_RW, &V_icmpbmcastecho, 0, "");
SYSCTL_INT(_net_inet_icmp, OID_AUTO, drop_redirect, CTLFLAG_RW, &V_drop_redirect, 0, "Ignore ICMP redirects");
SYSCTL_INT(_net_inet_icmp, OID_AUTO, quotelen, CTLFLAG_RW, &V_icmp_quotelen, 0, "Number of bytes from original packet to quote in ICMP reply");
SYSCTL_INT(_net_inet_icmp, OID_AUTO, tstamprepl, CTLFLAG_RW, &V_icmptstamprepl, 0, "Respond to ICMP Timestamp packets");
// Names every node declared above, so a new sysctl needs an entry here too.
SYSCTL_SET(ip_icmp_sysctls, &sysctl___net_inet_icmp, &sysctl___net_inet_icmp_maskrepl, &sysctl___net_inet_icmp_stats,
           &sysctl___net_inet_icmp_icmplim, &sysctl___net_inet_icmp_icmplim_output, &sysctl___net_inet_icmp_bmcastecho,
           &sysctl___net_inet_icmp_drop_redirect, &sysctl___net_inet_icmp_quotelen, &sysctl___net_inet_icmp_tstamprepl);

}  // namespace bsd
