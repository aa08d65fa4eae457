// IPv4 input: local delivery of the frames the interfaces hand in,
// reassembly of fragments, option checks, and the control messages of a
// received datagram (ip_savecontrol).
//
// The adapters deliver only frames that match a socket's filter, so input
// is short: a destination accepted once is remembered (ours_cache) and
// accepted again after one comparison; the header checksum and version
// are not checked; nothing is forwarded. The header's length fields are
// checked before anything behind them is read: a short or lying header is
// dropped and counted.
//
// Callers: the Ethernet layer and the interface driver (ip_input), the
// IP netisr. Below: the protocols' pr_input through ip_protox.

#include <cstring>

#include "bsd/net/if_var.h"
#include "bsd/net/netisr.h"
#include "bsd/netinet/in_cksum.h"
#include "bsd/netinet/in_pcb.h"
#include "bsd/netinet/in_var.h"
#include "bsd/netinet/ip_icmp.h"
#include "bsd/netinet/ip_var.h"
#include "bsd/sys/domain.h"
#include "bsd/sys/kernel.h"
#include "bsd/sys/malloc.h"
#include "bsd/sys/mbuf.h"
#include "bsd/sys/protosw.h"
#include "bsd/sys/socketvar.h"
#include "bsd/sys/sysctl.h"
#include "bsd/sys/systm.h"
#include "bsd/vm/uma.h"

namespace bsd {

ipstat V_ipstat;
int V_ip_defttl = IPDEFTTL;
int V_ipforwarding = 0;
int V_ip_doopts = 1;
int V_ip_do_randomid = 0;
int V_maxnipq;
int V_maxfragsperpacket = 16;
int V_nipq;
u_short V_ip_id;
int V_ip_checkinterface = 0;
u_char ip_protox[IPPROTO_MAX];

// The destination of the last packet accepted as local (network order).
// Read and written without a lock by every thread that receives.
static in_addr_t ours_cache;

// Reassembly queues, hashed by source and id.
constexpr int IPREASS_NHASH_LOG2 = 6;
constexpr int IPREASS_NHASH = 1 << IPREASS_NHASH_LOG2;
TAILQ_HEAD(ipqhead, ipq);
static ipqhead ipq_heads[IPREASS_NHASH];
static mtx ipqlock;
static uma_zone_t ipq_zone;

static inline u_int IPREASS_HASH(in_addr_t src, u_short id) {
  uint32_t x = ntohl(src);
  return ((x & 0xf) | ((x >> 8) & 0xf) << 4) ^ id;
}

static const netisr_handler ip_nh = {"ip", ip_input, nullptr, nullptr, nullptr, NETISR_IP, 256, NETISR_POLICY_FLOW};

void ip_init() {
  protosw *pr = pffindproto(PF_INET, IPPROTO_RAW, SOCK_RAW);
  if (!pr) panic("ip_init: PF_INET not found");
  for (int i = 0; i < IPPROTO_MAX; i++) ip_protox[i] = static_cast<u_char>(pr - inetsw);
  for (pr = inetdomain.dom_protosw; pr < inetdomain.dom_protoswNPROTOSW; pr++) {
    if (pr->pr_domain->dom_family == PF_INET && pr->pr_protocol && pr->pr_protocol != IPPROTO_RAW &&
        pr->pr_protocol < IPPROTO_MAX)
      ip_protox[pr->pr_protocol] = static_cast<u_char>(pr - inetsw);
  }
  for (int i = 0; i < IPREASS_NHASH; i++) TAILQ_INIT(&ipq_heads[i]);
  mtx_init(&ipqlock, "ipqlock", nullptr, MTX_DEF);
  ipq_zone = uma_zcreate("ipq", sizeof(ipq), nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
  V_maxnipq = nmbclusters / 32;
  V_ip_id = static_cast<u_short>(time_second & 0xffff);
  netisr_register(&ip_nh);
}

// ---- input ------------------------------------------------------------------------------------

static bool for_us(mbuf *m, ip *ip) {
  in_addr_t dst = ip->ip_dst.s_addr;
  ifnet *ifp = m->m_pkthdr.rcvif;
  if (dst == __atomic_load_n(&ours_cache, __ATOMIC_RELAXED)) return true;
  IN_IFADDR_RLOCK();
  in_ifaddr *ia;
  LIST_FOREACH(ia, INADDR_HASH(dst), ia_hash) {
    if (IA_SIN_ADDR(ia) == dst) {
      IN_IFADDR_RUNLOCK();
      return true;
    }
  }
  IN_IFADDR_RUNLOCK();
  if (ifp && (ifp->if_flags & IFF_BROADCAST)) {
    bool bcast = false;
    IF_ADDR_LOCK(ifp);
    ifaddr *ifa;
    TAILQ_FOREACH(ifa, &ifp->if_addrhead, ifa_link) {
      if (ifa->ifa_addr->sa_family != AF_INET) continue;
      ia = ifatoia(ifa);
      if (ia->ia_broadaddr.sin_addr.s_addr == dst || ia->ia_netbroadcast.s_addr == dst) {
        bcast = true;
        break;
      }
    }
    IF_ADDR_UNLOCK(ifp);
    if (bcast) return true;
  }
  if (IN_MULTICAST(ntohl(dst))) {
    bool member = false;
    if (ifp) {
      IF_ADDR_LOCK(ifp);
      ifmultiaddr *ifma;
      TAILQ_FOREACH(ifma, &ifp->if_multiaddrs, ifma_link) {
        if (ifma->ifma_addr->sa_family == AF_INET && satosin(ifma->ifma_addr)->sin_addr.s_addr == dst) {
          member = true;
          break;
        }
      }
      IF_ADDR_UNLOCK(ifp);
    }
    if (!member) IPSTAT_INC(ips_notmember);
    return member;
  }
  if (dst == INADDR_BROADCAST || dst == INADDR_ANY) return true;
  IPSTAT_INC(ips_cantforward);
  return false;
}

void ip_input(mbuf *m) {
  ip *ip;
  int hlen;

  IPSTAT_INC(ips_total);
  // The fixed header, then the whole header with its options, must be in
  // the packet and contiguous before any field behind them is read.
  if (m->m_pkthdr.len < static_cast<int>(sizeof(struct ip))) {
    IPSTAT_INC(ips_tooshort);
    goto bad;
  }
  if (m->m_len < static_cast<int>(sizeof(struct ip)) && !(m = m_pullup(m, sizeof(struct ip)))) {
    IPSTAT_INC(ips_toosmall);
    return;
  }
  ip = mtod(m, struct ip *);
  hlen = ip->ip_hl << 2;
  if (hlen < static_cast<int>(sizeof(struct ip))) {
    IPSTAT_INC(ips_badhlen);
    goto bad;
  }
  if (hlen > m->m_len) {
    if (hlen > m->m_pkthdr.len) {
      IPSTAT_INC(ips_badhlen);
      goto bad;
    }
    if (!(m = m_pullup(m, hlen))) {
      IPSTAT_INC(ips_badhlen);
      return;
    }
    ip = mtod(m, struct ip *);
  }
  ip->ip_len = ntohs(ip->ip_len);
  if (ip->ip_len < hlen) {
    IPSTAT_INC(ips_badlen);
    goto bad;
  }
  ip->ip_off = ntohs(ip->ip_off);
  if (m->m_pkthdr.len < ip->ip_len) {
    IPSTAT_INC(ips_tooshort);
    goto bad;
  }
  if (m->m_pkthdr.len > ip->ip_len) {
    if (m->m_len == m->m_pkthdr.len) {
      m->m_len = ip->ip_len;
      m->m_pkthdr.len = ip->ip_len;
    } else {
      m_adj(m, ip->ip_len - m->m_pkthdr.len);
    }
  }
  if (hlen > static_cast<int>(sizeof(struct ip)) && ip_dooptions(m, 0)) return;

  if (!for_us(m, ip)) goto bad;
  __atomic_store_n(&ours_cache, ip->ip_dst.s_addr, __ATOMIC_RELAXED);
  // Our own address as the source of a datagram from the wire is forged:
  // answering it would send to ourselves or reflect onto the wire.
  if (!(m->m_pkthdr.rcvif && (m->m_pkthdr.rcvif->if_flags & IFF_LOOPBACK)) &&
      (ip->ip_src.s_addr == __atomic_load_n(&ours_cache, __ATOMIC_RELAXED) || in_localip(ip->ip_src))) {
    IPSTAT_INC(ips_badaddr);
    goto bad;
  }

  if (ip->ip_off & (IP_MF | IP_OFFMASK)) {
    m = ip_reass(m);
    if (!m) return;
    ip = mtod(m, struct ip *);
    hlen = ip->ip_hl << 2;
  }
  ip->ip_len = static_cast<uint16_t>(ip->ip_len - hlen);
  IPSTAT_INC(ips_delivered);
  inetsw[ip_protox[ip->ip_p]].pr_input(m, hlen);
  return;
bad:
  m_freem(m);
}

// ---- reassembly ------------------------------------------------------------------------------------

// Fragments keep their header pointer in m_pkthdr.header while queued.
static inline ip *GETIP(mbuf *m) { return static_cast<ip *>(m->m_pkthdr.header); }

static void ip_freef(ipqhead *fhp, ipq *fp) {
  while (fp->ipq_frags) {
    mbuf *q = fp->ipq_frags;
    fp->ipq_frags = q->m_nextpkt;
    m_freem(q);
  }
  TAILQ_REMOVE(fhp, fp, ipq_list);
  uma_zfree(ipq_zone, fp);
  V_nipq--;
}

mbuf *ip_reass(mbuf *m) {
  ip *ip;
  mbuf *p, *q, *nq, *t;
  ipq *fp = nullptr;
  ipqhead *head;
  int i, hlen, next;
  u_int hash;

  if (V_maxnipq == 0 || V_maxfragsperpacket == 0) {
    IPSTAT_INC(ips_fragments);
    IPSTAT_INC(ips_fragdropped);
    m_freem(m);
    return nullptr;
  }
  ip = mtod(m, struct ip *);
  hlen = ip->ip_hl << 2;
  hash = IPREASS_HASH(ip->ip_src.s_addr, ip->ip_id) & (IPREASS_NHASH - 1);
  head = &ipq_heads[hash];
  mtx_lock(&ipqlock);
  TAILQ_FOREACH(fp, head, ipq_list) {
    if (ip->ip_id == fp->ipq_id && ip->ip_src.s_addr == fp->ipq_src.s_addr &&
        ip->ip_dst.s_addr == fp->ipq_dst.s_addr && ip->ip_p == fp->ipq_p)
      goto found;
  }
  fp = nullptr;
  // Too many datagrams in reassembly: the oldest goes.
  if (V_nipq >= V_maxnipq && V_maxnipq > 0) {
    ipq *old = TAILQ_LAST(head, ipqhead);
    if (!old) {
      for (i = 0; i < IPREASS_NHASH; i++) {
        old = TAILQ_LAST(&ipq_heads[i], ipqhead);
        if (old) {
          IPSTAT_ADD(ips_fragtimeout, old->ipq_nfrags);
          ip_freef(&ipq_heads[i], old);
          break;
        }
      }
    } else {
      IPSTAT_ADD(ips_fragtimeout, old->ipq_nfrags);
      ip_freef(head, old);
    }
  }
found:
  ip->ip_len = static_cast<uint16_t>(ip->ip_len - hlen);
  if (ip->ip_off & IP_MF) {
    // Every fragment but the last carries a non-zero multiple of 8 bytes.
    if (ip->ip_len == 0 || (ip->ip_len & 0x7) != 0) {
      IPSTAT_INC(ips_toosmall);
      goto dropfrag;
    }
    m->m_flags |= M_FRAG;
  } else {
    m->m_flags &= ~M_FRAG;
  }
  ip->ip_off = static_cast<uint16_t>(ip->ip_off << 3);
  IPSTAT_INC(ips_fragments);
  m->m_pkthdr.header = ip;
  m->m_data += hlen;
  m->m_len -= hlen;

  if (!fp) {
    fp = static_cast<ipq *>(uma_zalloc(ipq_zone, M_NOWAIT));
    if (!fp) goto dropfrag;
    TAILQ_INSERT_HEAD(head, fp, ipq_list);
    V_nipq++;
    fp->ipq_nfrags = 1;
    fp->ipq_ttl = IPFRAGTTL;
    fp->ipq_p = ip->ip_p;
    fp->ipq_id = ip->ip_id;
    fp->ipq_src = ip->ip_src;
    fp->ipq_dst = ip->ip_dst;
    fp->ipq_frags = m;
    fp->ipq_label = nullptr;
    m->m_nextpkt = nullptr;
    goto done;
  }
  fp->ipq_nfrags++;

  // The first queued fragment that starts after this one.
  for (p = nullptr, q = fp->ipq_frags; q; p = q, q = q->m_nextpkt)
    if (GETIP(q)->ip_off > ip->ip_off) break;
  // What the preceding fragment already holds is cut from this one; all
  // of it held already: this one goes.
  if (p) {
    i = GETIP(p)->ip_off + GETIP(p)->ip_len - ip->ip_off;
    if (i > 0) {
      if (i >= ip->ip_len) goto dropfrag;
      m_adj(m, i);
      m->m_pkthdr.csum_flags = 0;
      ip->ip_off = static_cast<uint16_t>(ip->ip_off + i);
      ip->ip_len = static_cast<uint16_t>(ip->ip_len - i);
    }
    m->m_nextpkt = p->m_nextpkt;
    p->m_nextpkt = m;
  } else {
    m->m_nextpkt = fp->ipq_frags;
    fp->ipq_frags = m;
  }
  // Following fragments this one overlaps are cut, or go when covered.
  for (; q && ip->ip_off + ip->ip_len > GETIP(q)->ip_off; q = nq) {
    i = (ip->ip_off + ip->ip_len) - GETIP(q)->ip_off;
    if (i < GETIP(q)->ip_len) {
      GETIP(q)->ip_len = static_cast<uint16_t>(GETIP(q)->ip_len - i);
      GETIP(q)->ip_off = static_cast<uint16_t>(GETIP(q)->ip_off + i);
      m_adj(q, i);
      q->m_pkthdr.csum_flags = 0;
      break;
    }
    nq = q->m_nextpkt;
    m->m_nextpkt = nq;
    IPSTAT_INC(ips_fragdropped);
    fp->ipq_nfrags--;
    m_freem(q);
  }

  // Complete? A gap, or a last fragment still missing, leaves it queued
  // (unless it holds more fragments than a datagram may).
  next = 0;
  for (p = nullptr, q = fp->ipq_frags; q; p = q, q = q->m_nextpkt) {
    if (GETIP(q)->ip_off != next) {
      if (fp->ipq_nfrags > V_maxfragsperpacket) {
        IPSTAT_ADD(ips_fragdropped, fp->ipq_nfrags);
        ip_freef(head, fp);
      }
      goto done;
    }
    next += GETIP(q)->ip_len;
  }
  if (p->m_flags & M_FRAG) {
    if (fp->ipq_nfrags > V_maxfragsperpacket) {
      IPSTAT_ADD(ips_fragdropped, fp->ipq_nfrags);
      ip_freef(head, fp);
    }
    goto done;
  }
  q = fp->ipq_frags;
  ip = GETIP(q);
  if (next + (ip->ip_hl << 2) > IP_MAXPACKET) {
    IPSTAT_INC(ips_toolong);
    IPSTAT_ADD(ips_fragdropped, fp->ipq_nfrags);
    ip_freef(head, fp);
    goto done;
  }
  // One chain, behind the first fragment's header.
  m = q;
  t = m->m_next;
  m->m_next = nullptr;
  m_cat(m, t);
  nq = q->m_nextpkt;
  q->m_nextpkt = nullptr;
  for (q = nq; q; q = nq) {
    nq = q->m_nextpkt;
    q->m_nextpkt = nullptr;
    m->m_pkthdr.csum_flags &= q->m_pkthdr.csum_flags;
    m->m_pkthdr.csum_data += q->m_pkthdr.csum_data;
    m_cat(m, q);
  }
  ip->ip_len = static_cast<uint16_t>((ip->ip_hl << 2) + next);
  ip->ip_src = fp->ipq_src;
  ip->ip_dst = fp->ipq_dst;
  TAILQ_REMOVE(head, fp, ipq_list);
  V_nipq--;
  uma_zfree(ipq_zone, fp);
  m->m_len += ip->ip_hl << 2;
  m->m_data -= ip->ip_hl << 2;
  if (m->m_flags & M_PKTHDR) m_fixhdr(m);
  IPSTAT_INC(ips_reassembled);
  mtx_unlock(&ipqlock);
  return m;

dropfrag:
  IPSTAT_INC(ips_fragdropped);
  if (fp) fp->ipq_nfrags--;
  m_freem(m);
done:
  mtx_unlock(&ipqlock);
  return nullptr;
}

// Every half second: datagrams whose time ran out are dropped.
void ip_slowtimo() {
  mtx_lock(&ipqlock);
  for (int i = 0; i < IPREASS_NHASH; i++) {
    ipq *fp, *fpnext;
    for (fp = TAILQ_FIRST(&ipq_heads[i]); fp; fp = fpnext) {
      fpnext = TAILQ_NEXT(fp, ipq_list);
      if (--fp->ipq_ttl == 0) {
        IPSTAT_ADD(ips_fragtimeout, fp->ipq_nfrags);
        ip_freef(&ipq_heads[i], fp);
      }
    }
  }
  // A lowered limit takes effect here.
  if (V_maxnipq >= 0 && V_nipq > V_maxnipq) {
    for (int i = 0; i < IPREASS_NHASH; i++) {
      while (V_nipq > V_maxnipq && !TAILQ_EMPTY(&ipq_heads[i])) {
        IPSTAT_ADD(ips_fragdropped, TAILQ_FIRST(&ipq_heads[i])->ipq_nfrags);
        ip_freef(&ipq_heads[i], TAILQ_FIRST(&ipq_heads[i]));
      }
    }
  }
  mtx_unlock(&ipqlock);
}

void ip_drain() {
  mtx_lock(&ipqlock);
  for (int i = 0; i < IPREASS_NHASH; i++) {
    while (!TAILQ_EMPTY(&ipq_heads[i])) {
      IPSTAT_ADD(ips_fragdropped, TAILQ_FIRST(&ipq_heads[i])->ipq_nfrags);
      ip_freef(&ipq_heads[i], TAILQ_FIRST(&ipq_heads[i]));
    }
  }
  mtx_unlock(&ipqlock);
}

// ---- options ------------------------------------------------------------------------------------------

// Checks the options of a packet addressed here: every option must fit
// the header and be well formed; a bad one is answered with a parameter
// problem. Nothing is forwarded and source routing is off: a packet that
// carries a loose or strict source route is dropped without an answer
// (a reply along the reversed route would let a sender pose as any host).
// Route records and timestamps are not acted upon. 1 when the packet was
// consumed.
int ip_dooptions(mbuf *m, int) {
  ip *ip = mtod(m, struct ip *);
  u_char *cp = reinterpret_cast<u_char *>(ip + 1);
  int opt, optlen, cnt, off = 0, code = 0, type = ICMP_PARAMPROB;
  if (V_ip_doopts == 0) return 0;
  if (V_ip_doopts == 2) {
    type = ICMP_UNREACH;
    code = ICMP_UNREACH_FILTER_PROHIB;
    goto bad;
  }
  cnt = (ip->ip_hl << 2) - static_cast<int>(sizeof(struct ip));
  for (; cnt > 0; cnt -= optlen, cp += optlen) {
    opt = cp[IPOPT_OPTVAL];
    if (opt == IPOPT_EOL) break;
    if (opt == IPOPT_NOP) {
      optlen = 1;
      continue;
    }
    if (cnt < IPOPT_OLEN + static_cast<int>(sizeof(*cp))) {
      code = static_cast<int>(&cp[IPOPT_OLEN] - reinterpret_cast<u_char *>(ip));
      goto bad;
    }
    optlen = cp[IPOPT_OLEN];
    if (optlen < IPOPT_OLEN + static_cast<int>(sizeof(*cp)) || optlen > cnt) {
      code = static_cast<int>(&cp[IPOPT_OLEN] - reinterpret_cast<u_char *>(ip));
      goto bad;
    }
    switch (opt) {
      case IPOPT_LSRR:
      case IPOPT_SSRR:
      case IPOPT_RR:
      case IPOPT_TS:
        if (optlen < IPOPT_OFFSET + static_cast<int>(sizeof(*cp))) {
          code = static_cast<int>(&cp[IPOPT_OLEN] - reinterpret_cast<u_char *>(ip));
          goto bad;
        }
        off = cp[IPOPT_OFFSET];
        if (off < (opt == IPOPT_TS ? 5 : IPOPT_MINOFF)) {
          code = static_cast<int>(&cp[IPOPT_OFFSET] - reinterpret_cast<u_char *>(ip));
          goto bad;
        }
        if (opt == IPOPT_LSRR || opt == IPOPT_SSRR) {
          IPSTAT_INC(ips_cantforward);
          m_freem(m);
          return 1;
        }
        break;
      default:
        break;
    }
  }
  return 0;
bad:
  icmp_error(m, type, code, 0, 0);
  IPSTAT_INC(ips_badoptions);
  return 1;
}

// Removes a packet's options (the header shrinks to 20 bytes).
void ip_stripoptions(mbuf *m, mbuf *) {
  ip *ip = mtod(m, struct ip *);
  int olen = (ip->ip_hl << 2) - static_cast<int>(sizeof(struct ip));
  if (olen <= 0) return;
  caddr_t opts = reinterpret_cast<caddr_t>(ip + 1);
  int i = m->m_len - (static_cast<int>(sizeof(struct ip)) + olen);
  std::memmove(opts, opts + olen, static_cast<size_t>(i));
  m->m_len -= olen;
  if (m->m_flags & M_PKTHDR) m->m_pkthdr.len -= olen;
  ip->ip_v = IPVERSION;
  ip->ip_hl = sizeof(struct ip) >> 2;
}

mbuf *ip_srcroute(mbuf *) { return nullptr; }

// ---- control messages of a received datagram --------------------------------------------------------

static void append_control(mbuf ***mpp, mbuf *c) {
  if (!c) return;  // a message that cannot be built is left out
  **mpp = c;
  *mpp = &c->m_next;
}

void ip_savecontrol(inpcb *inp, mbuf **mp, ip *ip, mbuf *m) {
  socket *so = inp->inp_socket;
  // Adapter frames carry their receive time; others are stamped now.
  bool adapter_time = (m->m_flags & M_TSTMP) != 0;
  uint64_t ns = m->m_pkthdr.timestamp;
  struct bintime bt {};
  if (!adapter_time && (so->so_options & (SO_TIMESTAMP | SO_TIMESTAMPNS))) bintime(&bt);
  if (so->so_options & SO_TIMESTAMP) {
    int64_t tv[2];
    if (adapter_time) {
      tv[0] = static_cast<int64_t>(ns / 1000000000ull);
      tv[1] = static_cast<int64_t>((ns % 1000000000ull) / 1000);
    } else {
      tv[0] = bt.sec;
      tv[1] = static_cast<int64_t>(((bt.frac >> 32) * 1000000ull) >> 32);
    }
    append_control(&mp, sbcreatecontrol(reinterpret_cast<caddr_t>(tv), sizeof(tv), SCM_TIMESTAMP, SOL_SOCKET));
  }
  if (so->so_options & SO_TIMESTAMPNS) {
    int64_t ts[2];
    if (adapter_time) {
      ts[0] = static_cast<int64_t>(ns / 1000000000ull);
      ts[1] = static_cast<int64_t>(ns % 1000000000ull);
    } else {
      ts[0] = bt.sec;
      ts[1] = static_cast<int64_t>(((bt.frac >> 32) * 1000000000ull) >> 32);
    }
    append_control(&mp, sbcreatecontrol(reinterpret_cast<caddr_t>(ts), sizeof(ts), SCM_TIMESTAMPNS, SOL_SOCKET));
  }
  if (inp->inp_flags & INP_RECVDSTADDR)
    append_control(&mp, sbcreatecontrol(reinterpret_cast<caddr_t>(&ip->ip_dst), sizeof(in_addr), IP_RECVDSTADDR,
                                        IPPROTO_IP));
  if (inp->inp_flags & INP_RECVTTL)
    append_control(&mp, sbcreatecontrol(reinterpret_cast<caddr_t>(&ip->ip_ttl), sizeof(u_char), IP_RECVTTL, IPPROTO_IP));
  if (inp->inp_flags & INP_RECVIF) {
    ifnet *ifp = m->m_pkthdr.rcvif;
    sockaddr_dl sdl{};
    sdl.sdl_len = offsetof(sockaddr_dl, sdl_data);
    sdl.sdl_family = AF_LINK;
    if (ifp && ifp->if_index && ifp->if_index <= V_if_index && ifp->if_addr) {
      auto *sdp = reinterpret_cast<sockaddr_dl *>(ifp->if_addr->ifa_addr);
      std::memcpy(&sdl, sdp, sdp->sdl_len < sizeof(sdl) ? sdp->sdl_len : sizeof(sdl));
    }
    append_control(&mp, sbcreatecontrol(reinterpret_cast<caddr_t>(&sdl), sdl.sdl_len, IP_RECVIF, IPPROTO_IP));
  }
}

// ---- sysctls ------------------------------------------------------------------------------------------

SYSCTL_NODE(_net, PF_INET, inet, CTLFLAG_RW, nullptr, "Internet Family");
SYSCTL_NODE(_net_inet, IPPROTO_IP, ip, CTLFLAG_RW, nullptr, "IP");
SYSCTL_INT(_net_inet_ip, 1, forwarding, CTLFLAG_RW, &V_ipforwarding, 0, "Enable IP forwarding between interfaces");
SYSCTL_INT(_net_inet_ip, 3, ttl, CTLFLAG_RW, &V_ip_defttl, 0, "Maximum TTL on IP packets");
SYSCTL_STRUCT(_net_inet_ip, 12, stats, CTLFLAG_RW, &V_ipstat, ipstat, "IP statistics (struct ipstat, netinet/ip_var.h)");
SYSCTL_INT(_net_inet_ip, 14, maxfragpackets, CTLFLAG_RW, &V_maxnipq, 0, "Maximum number of IPv4 fragment reassembly queue entries");
SYSCTL_INT(_net_inet_ip, OID_AUTO, maxfragsperpacket, CTLFLAG_RW, &V_maxfragsperpacket, 0, "Maximum number of IPv4 fragments allowed per packet");
SYSCTL_INT(_net_inet_ip, OID_AUTO, fragpackets, CTLFLAG_RD, &V_nipq, 0, "Current number of IPv4 fragment reassembly queue entries");
SYSCTL_INT(_net_inet_ip, OID_AUTO, process_options, CTLFLAG_RW, &V_ip_doopts, 0, "Enable IP options processing ([LS]SRR, RR, TS)");
SYSCTL_INT(_net_inet_ip, OID_AUTO, random_id, CTLFLAG_RW, &V_ip_do_randomid, 0, "Assign random ip_id values");
SYSCTL_INT(_net_inet_ip, OID_AUTO, check_interface, CTLFLAG_RW, &V_ip_checkinterface, 0, "Verify packet arrives on correct interface");
SYSCTL_SET(ip_input_sysctls, &sysctl___net_inet, &sysctl___net_inet_ip, &sysctl___net_inet_ip_forwarding,
           &sysctl___net_inet_ip_ttl, &sysctl___net_inet_ip_stats, &sysctl___net_inet_ip_maxfragpackets,
           &sysctl___net_inet_ip_maxfragsperpacket, &sysctl___net_inet_ip_fragpackets,
           &sysctl___net_inet_ip_process_options, &sysctl___net_inet_ip_random_id,
           &sysctl___net_inet_ip_check_interface);

}  // namespace bsd
