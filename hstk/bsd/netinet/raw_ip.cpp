// Raw IP sockets: input delivered to every matching raw socket, output with
// and without IP_HDRINCL, and the answer to a protocol nobody takes.
//
// As in FreeBSD 8.1, a raw socket receives the datagram with its header as
// IP input left it: ip_len and ip_off in host byte order, ip_len without
// the header's own length. An IP_HDRINCL sender gives ip_len and ip_off in
// host byte order too (ip_output turns them round).
//
// The raw blocks are kept on one list, walked in full for each datagram:
// a block takes what matches its protocol (0: every one), its local address
// and its foreign address, each when set. The interface driver is not told
// of raw sockets: they receive what the adapters deliver to the stack.
//
// Callers: ip_input through ip_protox (protocols without a handler of
// their own), icmp_input (what ICMP does not consume), the socket layer
// (rip_usrreqs). Below: ip_output, the socket buffers, ip_savecontrol.

#include "bsd/net/if_var.h"
#include "bsd/netinet/icmp_var.h"
#include "bsd/netinet/in_pcb.h"
#include "bsd/netinet/in_var.h"
#include "bsd/netinet/ip_icmp.h"
#include "bsd/netinet/ip_var.h"
#include "bsd/sys/mbuf.h"
#include "bsd/sys/protosw.h"
#include "bsd/sys/socketvar.h"
#include "bsd/sys/systm.h"
#include "bsd/vm/uma.h"

namespace bsd {

inpcbhead V_ripcb;
inpcbinfo V_ripcbinfo;
static u_long rip_sendspace = 9216;
static u_long rip_recvspace = 9216;

void rip_init() { in_pcbinfo_init(&V_ripcbinfo, "rip", &V_ripcb, 16, 16, "ripcb", nullptr, sizeof(inpcb)); }

// ---- input --------------------------------------------------------------------------------------------------------

// Appends the datagram (its header included) to last's socket; 1 when the
// socket's minimum TTL refused it (the datagram is freed either way).
static int rip_append(inpcb *last, ip *ip, mbuf *n, sockaddr_in *ripsrc) {
  if (last->inp_ip_minttl && last->inp_ip_minttl > ip->ip_ttl) {
    m_freem(n);
    return 1;
  }
  socket *so = last->inp_socket;
  mbuf *opts = nullptr;
  if ((last->inp_flags & INP_CONTROLOPTS) || (so->so_options & SO_TIMESTAMP_ANY)) ip_savecontrol(last, &opts, ip, n);
  SOCKBUF_LOCK(&so->so_rcv);
  if (sbappendaddr_locked(&so->so_rcv, sintosa(ripsrc), n, opts) == 0) {
    SOCKBUF_UNLOCK(&so->so_rcv);
    m_freem(n);
    m_freem(opts);
  } else {
    sorwakeup_locked(so);
  }
  return 0;
}

static bool rip_matches(inpcb *inp, ip *ip, ifnet *ifp, sockaddr_in *ripsrc) {
  if (inp->inp_ip_p && inp->inp_ip_p != ip->ip_p) return false;
  if (!(inp->inp_vflag & INP_IPV4)) return false;
  if (inp->inp_laddr.s_addr != INADDR_ANY && inp->inp_laddr.s_addr != ip->ip_dst.s_addr) return false;
  if (inp->inp_faddr.s_addr != INADDR_ANY && inp->inp_faddr.s_addr != ip->ip_src.s_addr) return false;
  // Multicast filtering is the transport's: a member's source filter
  // decides.
  if (inp->inp_moptions && IN_MULTICAST(ntohl(ip->ip_dst.s_addr))) {
    sockaddr_in group = make_sin(ip->ip_dst.s_addr);
    if (imo_multi_filter(inp->inp_moptions, ifp, sintosa(&group), sintosa(ripsrc)) != MCAST_PASS) {
      IPSTAT_INC(ips_notmember);
      return false;
    }
  }
  return true;
}

void rip_input(mbuf *m, int off) {
  ip *ip = mtod(m, struct ip *);
  ifnet *ifp = m->m_pkthdr.rcvif;
  sockaddr_in ripsrc = make_sin(ip->ip_src.s_addr);
  inpcb *last = nullptr;
  INP_INFO_RLOCK(&V_ripcbinfo);
  inpcb *inp;
  LIST_FOREACH(inp, &V_ripcb, inp_list) {
    INP_RLOCK(inp);
    if (!inp->inp_socket || !rip_matches(inp, ip, ifp, &ripsrc)) {
      INP_RUNLOCK(inp);
      continue;
    }
    if (last) {
      mbuf *n = m_copym(m, 0, M_COPYALL, M_DONTWAIT);
      if (n) rip_append(last, ip, n, &ripsrc);
      INP_RUNLOCK(last);
    }
    last = inp;
  }
  INP_INFO_RUNLOCK(&V_ripcbinfo);
  if (last) {
    if (rip_append(last, ip, m, &ripsrc) != 0) IPSTAT_SUB(ips_delivered, 1);
    INP_RUNLOCK(last);
    return;
  }
  // A protocol without a handler and without a raw socket: unreachable.
  if (inetsw[ip_protox[ip->ip_p]].pr_input == rip_input) {
    IPSTAT_INC(ips_noproto);
    IPSTAT_SUB(ips_delivered, 1);
    ip->ip_len = static_cast<uint16_t>(ip->ip_len + off);  // icmp_error wants the whole length
    icmp_error(m, ICMP_UNREACH, ICMP_UNREACH_PROTOCOL, 0, 0);
  } else {
    m_freem(m);
  }
}

// ---- output -------------------------------------------------------------------------------------------------------

// dst: network order. Consumes m.
static int rip_output(mbuf *m, socket *so, in_addr_t dst) {
  inpcb *inp = sotoinpcb(so);
  int flags = ((so->so_options & SO_DONTROUTE) ? IP_ROUTETOIF : 0) | IP_ALLOWBROADCAST;
  ip *ip;
  if (!(inp->inp_flags & INP_HDRINCL)) {
    if (m->m_pkthdr.len + sizeof(struct ip) > IP_MAXPACKET) {
      m_freem(m);
      return EMSGSIZE;
    }
    M_PREPEND(m, sizeof(struct ip), M_DONTWAIT);
    if (!m) return ENOBUFS;
    INP_RLOCK(inp);
    ip = mtod(m, struct ip *);
    ip->ip_tos = inp->inp_ip_tos;
    ip->ip_off = (inp->inp_flags & INP_DONTFRAG) ? IP_DF : 0;
    ip->ip_p = inp->inp_ip_p;
    ip->ip_len = static_cast<uint16_t>(m->m_pkthdr.len);
    ip->ip_src = inp->inp_laddr;
    ip->ip_dst.s_addr = dst;
    ip->ip_ttl = inp->inp_ip_ttl;
  } else {
    // The caller's header is read only once it is known to be there,
    // whole and contiguous.
    if (m->m_pkthdr.len > IP_MAXPACKET) {
      m_freem(m);
      return EMSGSIZE;
    }
    if (m->m_pkthdr.len < static_cast<int>(sizeof(struct ip))) {
      m_freem(m);
      return EINVAL;
    }
    if (m->m_len < static_cast<int>(sizeof(struct ip)) && !(m = m_pullup(m, sizeof(struct ip)))) return ENOBUFS;
    ip = mtod(m, struct ip *);
    int hlen = ip->ip_hl << 2;
    if (hlen < static_cast<int>(sizeof(struct ip)) || hlen > m->m_pkthdr.len) {
      m_freem(m);
      return EINVAL;
    }
    if (m->m_len < hlen) {
      if (!(m = m_pullup(m, hlen))) return ENOBUFS;
      ip = mtod(m, struct ip *);
    }
    INP_RLOCK(inp);
    // Not both the caller's options and the socket's, and no length the
    // packet does not hold.
    if ((hlen != sizeof(struct ip) && inp->inp_options) || ip->ip_len > m->m_pkthdr.len || ip->ip_len < hlen) {
      INP_RUNLOCK(inp);
      m_freem(m);
      return EINVAL;
    }
    if (ip->ip_id == 0) ip->ip_id = ip_newid();
    flags |= IP_RAWOUTPUT;
    IPSTAT_INC(ips_rawout);
  }
  if (inp->inp_flags & INP_ONESBCAST) flags |= IP_SENDONES;
  int error = ip_output(m, inp->inp_options, nullptr, flags, inp->inp_moptions, inp);
  INP_RUNLOCK(inp);
  return error;
}

// ---- socket options -----------------------------------------------------------------------------------------------

int rip_ctloutput(socket *so, sockopt *sopt) {
  if (sopt->sopt_level != IPPROTO_IP || sopt->sopt_name != IP_HDRINCL) return ip_ctloutput(so, sopt);
  inpcb *inp = sotoinpcb(so);
  int optval;
  if (sopt->sopt_dir == SOPT_GET) {
    optval = inp->inp_flags & INP_HDRINCL;
    return sooptcopyout(sopt, &optval, sizeof optval);
  }
  int error = sooptcopyin(sopt, &optval, sizeof optval, sizeof optval);
  if (error) return error;
  INP_WLOCK(inp);
  if (optval)
    inp->inp_flags |= INP_HDRINCL;
  else
    inp->inp_flags &= ~INP_HDRINCL;
  INP_WUNLOCK(inp);
  return 0;
}

// ---- user requests ------------------------------------------------------------------------------------------------

// proto: the protocol the socket sends and receives (0: receives every one).
static int rip_attach(socket *so, int proto, thread *) {
  KASSERT(sotoinpcb(so) == nullptr, ("rip_attach: inp != NULL"));
  if (proto >= IPPROTO_MAX || proto < 0) return EPROTONOSUPPORT;
  int error = soreserve(so, rip_sendspace, rip_recvspace);
  if (error) return error;
  INP_INFO_WLOCK(&V_ripcbinfo);
  error = in_pcballoc(so, &V_ripcbinfo);
  if (error) {
    INP_INFO_WUNLOCK(&V_ripcbinfo);
    return error;
  }
  inpcb *inp = sotoinpcb(so);
  inp->inp_vflag |= INP_IPV4;
  inp->inp_ip_p = static_cast<u_char>(proto);
  inp->inp_ip_ttl = static_cast<u_char>(V_ip_defttl);
  INP_WUNLOCK(inp);
  INP_INFO_WUNLOCK(&V_ripcbinfo);
  return 0;
}

static void rip_detach(socket *so) {
  inpcb *inp = sotoinpcb(so);
  KASSERT(inp != nullptr, ("rip_detach: inp == NULL"));
  INP_INFO_WLOCK(&V_ripcbinfo);
  INP_WLOCK(inp);
  in_pcbdetach(inp);
  in_pcbfree(inp);
  INP_INFO_WUNLOCK(&V_ripcbinfo);
}

static void rip_dodisconnect(socket *so, inpcb *inp) {
  INP_INFO_WLOCK(&V_ripcbinfo);
  INP_WLOCK(inp);
  inp->inp_faddr.s_addr = INADDR_ANY;
  SOCK_LOCK(so);
  so->so_state &= ~SS_ISCONNECTED;
  SOCK_UNLOCK(so);
  INP_WUNLOCK(inp);
  INP_INFO_WUNLOCK(&V_ripcbinfo);
}

static void rip_abort(socket *so) { rip_dodisconnect(so, sotoinpcb(so)); }
static void rip_close(socket *so) { rip_dodisconnect(so, sotoinpcb(so)); }

static int rip_disconnect(socket *so) {
  if (!(so->so_state & SS_ISCONNECTED)) return ENOTCONN;
  rip_dodisconnect(so, sotoinpcb(so));
  return 0;
}

// A local address must be one of the stack's (or the wildcard).
static int rip_bind(socket *so, sockaddr *nam, thread *) {
  auto *addr = reinterpret_cast<sockaddr_in *>(nam);
  if (nam->sa_len != sizeof(*addr)) return EINVAL;
  inpcb *inp = sotoinpcb(so);
  if (TAILQ_EMPTY(&V_ifnet) || (addr->sin_family != AF_INET && addr->sin_family != AF_IMPLINK) ||
      (addr->sin_addr.s_addr != INADDR_ANY && !(inp->inp_flags & INP_BINDANY) &&
       !ifa_ifwithaddr_check(sintosa(addr))))
    return EADDRNOTAVAIL;
  INP_INFO_WLOCK(&V_ripcbinfo);
  INP_WLOCK(inp);
  inp->inp_laddr = addr->sin_addr;
  INP_WUNLOCK(inp);
  INP_INFO_WUNLOCK(&V_ripcbinfo);
  return 0;
}

static int rip_connect(socket *so, sockaddr *nam, thread *) {
  auto *addr = reinterpret_cast<sockaddr_in *>(nam);
  if (nam->sa_len != sizeof(*addr)) return EINVAL;
  if (TAILQ_EMPTY(&V_ifnet)) return EADDRNOTAVAIL;
  if (addr->sin_family != AF_INET && addr->sin_family != AF_IMPLINK) return EAFNOSUPPORT;
  inpcb *inp = sotoinpcb(so);
  INP_INFO_WLOCK(&V_ripcbinfo);
  INP_WLOCK(inp);
  inp->inp_faddr = addr->sin_addr;
  soisconnected(so);
  INP_WUNLOCK(inp);
  INP_INFO_WUNLOCK(&V_ripcbinfo);
  return 0;
}

static int rip_shutdown(socket *so) {
  inpcb *inp = sotoinpcb(so);
  INP_WLOCK(inp);
  socantsendmore(so);
  INP_WUNLOCK(inp);
  return 0;
}

// Control messages are not read on output: they are freed here.
static int rip_send(socket *so, int, mbuf *m, sockaddr *nam, mbuf *control, thread *) {
  inpcb *inp = sotoinpcb(so);
  KASSERT(inp != nullptr, ("rip_send: inp == NULL"));
  m_freem(control);
  in_addr_t dst;
  if (so->so_state & SS_ISCONNECTED) {
    if (nam) {
      m_freem(m);
      return EISCONN;
    }
    dst = inp->inp_faddr.s_addr;
  } else {
    if (!nam) {
      m_freem(m);
      return ENOTCONN;
    }
    // The address is read as a whole sockaddr_in: a shorter one would be
    // read beyond its end (Linux refuses it the same way).
    if (nam->sa_len < sizeof(sockaddr_in)) {
      m_freem(m);
      return EINVAL;
    }
    dst = reinterpret_cast<sockaddr_in *>(nam)->sin_addr.s_addr;
  }
  return rip_output(m, so, dst);
}

pr_usrreqs rip_usrreqs = {
    rip_abort,       // pru_abort
    nullptr,         // pru_accept
    rip_attach,      // pru_attach
    rip_bind,        // pru_bind
    rip_connect,     // pru_connect
    nullptr,         // pru_connect2
    in_control,      // pru_control
    rip_detach,      // pru_detach
    rip_disconnect,  // pru_disconnect
    nullptr,         // pru_listen
    in_getpeeraddr,  // pru_peeraddr
    nullptr,         // pru_rcvd
    nullptr,         // pru_rcvoob
    rip_send,        // pru_send
    nullptr,         // pru_sense
    rip_shutdown,    // pru_shutdown
    nullptr,         // pru_flush
    in_getsockaddr,  // pru_sockaddr
    nullptr,         // pru_sosend: sosend_generic
    nullptr,         // pru_soreceive: soreceive_generic
    nullptr,         // pru_sopoll: sopoll_generic
    nullptr,         // pru_sosetlabel
    rip_close,       // pru_close
    nullptr,         // pru_teardown
};

}  // namespace bsd
