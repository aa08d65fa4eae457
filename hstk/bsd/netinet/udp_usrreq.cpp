// UDP: input (checksum, delivery to one socket, or to every matching
// socket for broadcast and multicast with their source filters), output
// (the implicit bind of an unbound sender, the pseudo-header checksum
// left for the interface or ip_output to finish), ICMP errors, and the
// user requests.
//
// The interface driver is asked at bind (and at the implicit bind of a
// sender) whether the socket can be carried by the adapters; the stack's
// binding stays whatever it answers at an explicit bind.
//
// Callers: ip_input (udp_input), the socket layer (udp_usrreqs), ICMP
// (udp_ctlinput). Below: in_pcb, ip_output, socket buffers.

#include <cstring>

#include "bsd/net/route.h"
#include "bsd/netinet/hstk_hooks.h"
#include "bsd/netinet/icmp_var.h"
#include "bsd/netinet/in_cksum.h"
#include "bsd/netinet/in_pcb.h"
#include "bsd/netinet/in_var.h"
#include "bsd/netinet/ip_icmp.h"
#include "bsd/netinet/ip_var.h"
#include "bsd/netinet/udp_var.h"
#include "bsd/sys/kernel.h"
#include "bsd/sys/malloc.h"
#include "bsd/sys/mbuf.h"
#include "bsd/sys/proc.h"
#include "bsd/sys/protosw.h"
#include "bsd/sys/socketvar.h"
#include "bsd/sys/sysctl.h"
#include "bsd/sys/systm.h"
#include "bsd/vm/uma.h"
#include "os_host/os_linux.h"

namespace bsd {

// Carries UDP datagrams between the IP layer and sockets, whose addresses and ports live in inpcbs
// kept in the V_udbinfo table. Arriving datagrams are validated, matched to an inpcb and queued
// through udp_append; outgoing ones get their source and destination settled in udp_output, then
// headers, then go to ip_output. The table lock comes before an inpcb's own lock, and code here
// that changes a binding or a peer holds both for writing. A connected socket must lose its peer
// through close, abort or disconnect before udp_detach may free the inpcb.
inpcbhead V_udb;
inpcbinfo V_udbinfo;
udpstat V_udpstat;
// Governs outgoing datagrams only: udp_input checks a nonzero checksum whatever this says.
int V_udp_cksum = 1;
int V_udp_blackhole = 0;
int udp_log_in_vain = 0;
// Reserved for a socket in udp_attach, as is udp_recvspace, so a change by sysctl reaches only
// sockets created later.
u_long udp_sendspace = 9216;  // really the largest datagram that can be sent
// Room for 40 datagrams of 1 KB, each with its source address: 40 * (1024 + 16) = 41600 bytes.
u_long udp_recvspace = 40 * (1024 + sizeof(sockaddr_in));
static uma_zone_t udp_inpcb_zone;

constexpr int UDBHASHSIZE = 128;

// Must run before the first udp_attach, which takes the table's lock and allocates from it. The
// two equal sizes are for the connection hash and the port hash.
void udp_init() {
  in_pcbinfo_init(&V_udbinfo, "udp", &V_udb, UDBHASHSIZE, UDBHASHSIZE, "udp_inpcb", &udp_inpcb_zone, sizeof(inpcb));
}

// ---- input ------------------------------------------------------------------------------------

// Appends the datagram (headers already off) with its source address and
// control messages to the socket's receive buffer.
static void udp_append(inpcb *inp, ip *ip, mbuf *n, int off, sockaddr_in *udp_in) {
  mbuf *opts = nullptr;
  socket *so = inp->inp_socket;
  // Runs before m_adj, while the headers are still at the front of n.
  if ((inp->inp_flags & INP_CONTROLOPTS) || (so->so_options & SO_TIMESTAMP_ANY)) ip_savecontrol(inp, &opts, ip, n);
  m_adj(n, off);
  SOCKBUF_LOCK(&so->so_rcv);
  // A return of 0 means the buffer had no room and neither chain was taken over, so both are freed
  // here. The datagram is dropped and only the counter tells.
  if (sbappendaddr_locked(&so->so_rcv, reinterpret_cast<sockaddr *>(udp_in), n, opts) == 0) {
    SOCKBUF_UNLOCK(&so->so_rcv);
    m_freem(n);
    m_freem(opts);
    UDPSTAT_INC(udps_fullsock);
  } else {
    // Called with the buffer still locked; the wakeup releases the lock, which is why this branch
    // has no unlock.
    sorwakeup_locked(so);
  }
}

void udp_input(mbuf *m, int off) {
  int iphlen = off;
  ip *ip;
  udphdr *uh;
  ifnet *ifp = m->m_pkthdr.rcvif;
  inpcb *inp;
  int len;
  struct ip save_ip;
  sockaddr_in udp_in;

  UDPSTAT_INC(udps_ipackets);
  // The code below lays fixed structures over a 20-byte IP header, so options are removed first
  // and iphlen becomes 20.
  if (iphlen > static_cast<int>(sizeof(struct ip))) {
    ip_stripoptions(m, nullptr);
    iphlen = sizeof(struct ip);
  }
  ip = mtod(m, struct ip *);
  if (m->m_len < iphlen + static_cast<int>(sizeof(udphdr))) {
    if (m->m_pkthdr.len < iphlen + static_cast<int>(sizeof(udphdr))) {
      UDPSTAT_INC(udps_hdrops);
      m_freem(m);
      return;
    }
    // m_pullup frees the chain when it fails, so only the counter is left to update. On success
    // the headers may have moved, and ip has to be read again.
    if (!(m = m_pullup(m, iphlen + sizeof(udphdr)))) {
      UDPSTAT_INC(udps_hdrops);
      return;
    }
    ip = mtod(m, struct ip *);
  }
  uh = reinterpret_cast<udphdr *>(reinterpret_cast<caddr_t>(ip) + iphlen);
  if (uh->uh_dport == 0) goto badunlocked;  // port 0 is not a destination

  udp_in = make_sin(ip->ip_src.s_addr, uh->uh_sport);
  // The UDP length must fit the IP length; the packet is trimmed to it.
  len = ntohs(uh->uh_ulen);
  // ip_len is here in host order and without the IP header. With ip_len 108 and a UDP length of
  // 100, m_adj gets -8 and cuts 8 bytes off the tail; a UDP length of 109, or one below 8, is
  // dropped as bad.
  if (ip->ip_len != len) {
    if (len > ip->ip_len || len < static_cast<int>(sizeof(udphdr))) {
      UDPSTAT_INC(udps_badlen);
      goto badunlocked;
    }
    m_adj(m, len - ip->ip_len);
  }
  // Kept because the checksum step writes over part of the header, and an ICMP error has to quote
  // the header as it arrived.
  save_ip = *ip;

  if (uh->uh_sum) {
    u_short uh_sum;
    // With both flags set the interface has summed the data and the pseudo-header. A correct sum
    // is 0xffff, which the XOR turns into 0, the same "good" value in_cksum gives.
    if ((m->m_pkthdr.csum_flags & CSUM_DATA_VALID) && (m->m_pkthdr.csum_flags & CSUM_PSEUDO_HDR)) {
      uh_sum = static_cast<u_short>(m->m_pkthdr.csum_data ^ 0xffff);
    } else {
      // The pseudo-header is laid over the IP header for the sum.
      auto *ipov = reinterpret_cast<ipovly *>(ip);
      char b[9];
      // The first 9 header bytes must count as zero in the sum, so they are set aside and put back
      // afterwards. The length written to ih_len lands on the IP header checksum and is not put
      // back; save_ip still has the old value.
      std::memcpy(b, ipov->ih_x1, 9);
      std::memset(ipov->ih_x1, 0, 9);
      ipov->ih_len = uh->uh_ulen;
      uh_sum = in_cksum(m, len + static_cast<int>(sizeof(struct ip)));
      std::memcpy(ipov->ih_x1, b, 9);
    }
    if (uh_sum) {
      UDPSTAT_INC(udps_badsum);
      m_freem(m);
      return;
    }
  } else {
    // A zero checksum field means the sender computed none; the datagram is accepted and counted.
    UDPSTAT_INC(udps_nosum);
  }

  // Delivery to several sockets runs one step behind the search: a match is remembered in last,
  // read-locked, and served only when the next match turns up. With three matches the first two
  // get copies and the third gets the original mbuf, so a single receiver costs no copy.
  if (IN_MULTICAST(ntohl(ip->ip_dst.s_addr)) || in_broadcast(ip->ip_dst, ifp)) {
    inpcb *last = nullptr;
    INP_INFO_RLOCK(&V_udbinfo);
    LIST_FOREACH(inp, &V_udb, inp_list) {
      if (inp->inp_lport != uh->uh_dport) continue;
      // A wildcard address or a zero foreign port in the inpcb matches anything; a set one must
      // equal the datagram's.
      if (inp->inp_laddr.s_addr != INADDR_ANY && inp->inp_laddr.s_addr != ip->ip_dst.s_addr) continue;
      if (inp->inp_faddr.s_addr != INADDR_ANY && inp->inp_faddr.s_addr != ip->ip_src.s_addr) continue;
      if (inp->inp_fport != 0 && inp->inp_fport != uh->uh_sport) continue;
      INP_RLOCK(inp);
      ip_moptions *imo = inp->inp_moptions;
      // A socket without multicast options skips the filter and is matched by address and port
      // alone.
      if (IN_MULTICAST(ntohl(ip->ip_dst.s_addr)) && imo) {
        sockaddr_in group = make_sin(ip->ip_dst.s_addr);
        int blocked = imo_multi_filter(imo, ifp, sintosa(&group), sintosa(&udp_in));
        if (blocked != MCAST_PASS) {
          if (blocked == MCAST_NOTGMEMBER) IPSTAT_INC(ips_notmember);
          if (blocked == MCAST_NOTSMEMBER || blocked == MCAST_MUTED) UDPSTAT_INC(udps_filtermcast);
          INP_RUNLOCK(inp);
          continue;
        }
      }
      if (last) {
        // If the copy fails, this one socket misses the datagram and the search goes on.
        mbuf *n = m_copym(m, 0, M_COPYALL, M_DONTWAIT);
        if (n) udp_append(last, ip, n, iphlen + static_cast<int>(sizeof(udphdr)), &udp_in);
        INP_RUNLOCK(last);
      }
      last = inp;
      // Only sockets that share the port look further.
      if (!(last->inp_socket->so_options & (SO_REUSEPORT | SO_REUSEADDR))) break;
    }
    if (!last) {
      // No ICMP error answers a broadcast or multicast datagram.
      UDPSTAT_INC(udps_noportbcast);
      INP_INFO_RUNLOCK(&V_udbinfo);
      goto badunlocked;
    }
    udp_append(last, ip, m, iphlen + static_cast<int>(sizeof(udphdr)), &udp_in);
    INP_RUNLOCK(last);
    INP_INFO_RUNLOCK(&V_udbinfo);
    return;
  }

  INP_INFO_RLOCK(&V_udbinfo);
  // The datagram's source is the foreign side and its destination the local side. The wildcard
  // flag lets sockets that are not connected, or are bound to any address, match as well.
  inp = in_pcblookup_hash(&V_udbinfo, ip->ip_src, uh->uh_sport, ip->ip_dst, uh->uh_dport, INPLOOKUP_WILDCARD, ifp);
  if (!inp) {
    UDPSTAT_INC(udps_noport);
    // The IP destination is unicast here, but the frame came as a link-level broadcast or
    // multicast. Many hosts may have received it, so no ICMP error is sent.
    if (m->m_flags & (M_BCAST | M_MCAST)) {
      UDPSTAT_INC(udps_noportbcast);
      INP_INFO_RUNLOCK(&V_udbinfo);
      goto badunlocked;
    }
    // The blackhole setting is tested first, so a datagram it silences does not count against the
    // ICMP rate limit.
    if (V_udp_blackhole || badport_bandlim(BANDLIM_ICMP_UNREACH) < 0) {
      INP_INFO_RUNLOCK(&V_udbinfo);
      goto badunlocked;
    }
    *ip = save_ip;
    // Adds the header length back, since icmp_error is to see the length of the whole packet: 108
    // becomes 128.
    ip->ip_len = static_cast<uint16_t>(ip->ip_len + iphlen);
    INP_INFO_RUNLOCK(&V_udbinfo);
    icmp_error(m, ICMP_UNREACH, ICMP_UNREACH_PORT, 0, 0);
    return;
  }
  // The inpcb is locked before the table is let go, so it cannot be freed between lookup and
  // delivery.
  INP_RLOCK(inp);
  INP_INFO_RUNLOCK(&V_udbinfo);
  // Drops datagrams whose TTL is below the socket's minimum: with 255 set, a TTL of 254 is
  // refused. Zero turns the test off.
  if (inp->inp_ip_minttl && inp->inp_ip_minttl > ip->ip_ttl) {
    INP_RUNLOCK(inp);
    goto badunlocked;
  }
  udp_append(inp, ip, m, iphlen + static_cast<int>(sizeof(udphdr)), &udp_in);
  INP_RUNLOCK(inp);
  return;
badunlocked:
  m_freem(m);
}

// ---- ICMP errors ------------------------------------------------------------------------------------

// Only errors that report an unreachable destination reach a UDP socket.
inpcb *udp_notify(inpcb *inp, int errnum) {
  // The caller holds the inpcb write-locked and it stays locked. Waking both directions lets a
  // blocked reader or writer find the error.
  inp->inp_socket->so_error = static_cast<u_short>(errnum);
  sorwakeup(inp->inp_socket);
  sowwakeup(inp->inp_socket);
  return inp;
}


void udp_ctlinput(int cmd, sockaddr *sa, void *vip) {
  auto *ip = static_cast<struct ip *>(vip);
  in_addr faddr = satosin(sa)->sin_addr;
  if (sa->sa_family != AF_INET || faddr.s_addr == INADDR_ANY) return;
  if (PRC_IS_REDIRECT(cmd)) return;
  // A dead host concerns every socket connected to it, so the quoted header is ignored and the
  // in_pcbnotifyall path is taken.
  if (cmd == PRC_HOSTDEAD)
    ip = nullptr;
  else if (cmd < 0 || cmd >= PRC_NCMDS || inetctlerrmap[cmd] == 0)
    return;
  if (ip) {
    // The quoted datagram names the socket; icmp_input checked that its
    // header and the 8 bytes behind it are present.
    auto *uh = reinterpret_cast<udphdr *>(reinterpret_cast<caddr_t>(ip) + (ip->ip_hl << 2));
    INP_INFO_RLOCK(&V_udbinfo);
    // The quoted datagram is one this host sent, so its destination port is the foreign port and
    // its source the local side. Without the wildcard flag only a socket connected to that peer is
    // told.
    inpcb *inp = in_pcblookup_hash(&V_udbinfo, faddr, uh->uh_dport, ip->ip_src, uh->uh_sport, 0, nullptr);
    if (inp) {
      INP_WLOCK(inp);
      if (inp->inp_socket) udp_notify(inp, inetctlerrmap[cmd]);
      INP_WUNLOCK(inp);
    }
    INP_INFO_RUNLOCK(&V_udbinfo);
  } else {
    in_pcbnotifyall(&V_udbinfo, faddr, inetctlerrmap[cmd], udp_notify);
  }
}

// ---- output ---------------------------------------------------------------------------------------------

static int udp_output(inpcb *inp, mbuf *m, sockaddr *addr, mbuf *control, thread *td) {
  udpiphdr *ui;
  int len = m->m_pkthdr.len;
  in_addr faddr, laddr;
  sockaddr_in *sin, src;
  int error = 0, ipflags;
  u_short fport, lport;
  int unlock_udbinfo;
  bool own = false, cacheable = false, hit = false;
  u_int rtgen = 0, hashgen = 0;
  ucred *cred = td ? td->td_ucred : inp->inp_cred;

  // The headers take 28 bytes, so the largest payload is 65535 - 28 = 65507. From here on m and
  // control belong to this function, which frees them on failure too.
  if (len + sizeof(udpiphdr) > IP_MAXPACKET) {
    m_freem(control);
    m_freem(m);
    return EMSGSIZE;
  }
  // Family 0 means that no source address was given; IP_SENDSRCADDR sets it to AF_INET, which
  // later tests look for.
  src.sin_family = 0;
  if (control) {
    // Host-layout control messages; IP_SENDSRCADDR picks the source.
    if (control->m_next) {
      m_freem(control);
      m_freem(m);
      return EINVAL;
    }
    int clen = control->m_len;
    caddr_t cp = mtod(control, caddr_t);
    while (clen > 0) {
      if (clen < static_cast<int>(sizeof(os_cmsghdr))) {
        error = EINVAL;
        break;
      }
      os_cmsghdr cm;
      std::memcpy(&cm, cp, sizeof cm);
      // The lower bound makes each pass move forward, and the upper bound keeps the message inside
      // the buffer.
      if (cm.cmsg_len < sizeof(os_cmsghdr) || cm.cmsg_len > static_cast<uint64_t>(clen)) {
        error = EINVAL;
        break;
      }
      // The step to the next message includes padding. With a 16-byte header and 8-byte alignment,
      // a 4-byte address has cmsg_len 20 and takes up 24.
      size_t space = os_cmsg_space(cm.cmsg_len - sizeof(os_cmsghdr));
      if (cm.cmsg_level == IPPROTO_IP) {
        if (cm.cmsg_type == IP_SENDSRCADDR) {
          if (cm.cmsg_len != sizeof(os_cmsghdr) + sizeof(in_addr)) {
            error = EINVAL;
            break;
          }
          in_addr a;
          std::memcpy(&a, cp + sizeof(os_cmsghdr), sizeof a);
          src = make_sin(a.s_addr, inp->inp_lport);
        } else {
          error = ENOPROTOOPT;
          break;
        }
      }
      // The last message may come without its padding, so the end is tested before clen could go
      // negative. Messages of other levels are passed over.
      if (space >= static_cast<size_t>(clen)) break;
      cp += space;
      clen -= static_cast<int>(space);
    }
    m_freem(control);
  }
  if (error) {
    m_freem(m);
    return error;
  }

  sin = reinterpret_cast<sockaddr_in *>(addr);
  INP_RLOCK(inp);
  // The cache spares a wildcard-bound sender the source selection, its
  // route lookup and the hash lock on every datagram to the same peer.
  own = !__atomic_exchange_n(&inp->inp_sroute_busy, 1, __ATOMIC_ACQUIRE);
  if (own) {
    // Both generations are read before any lookup, so a change made while this send is under way
    // leaves the cache marked with an old number, and the next send rejects it.
    rtgen = rt_generation_now();
    hashgen = __atomic_load_n(&inp->inp_pcbinfo->ipi_hashgen, __ATOMIC_ACQUIRE);
    if (inp->inp_sroute_rtgen != rtgen) {
      RO_RTFREE(&inp->inp4_route);
      inp->inp_sroute_src.s_addr = INADDR_ANY;
    }
    // Only a plain unicast send from a bound port with a wildcard address qualifies. A fresh
    // socket's first send has port 0 and stores no source, the second runs the selection and
    // stores it, and the third can hit if both generations are unchanged.
    cacheable = sin && src.sin_family != AF_INET && inp->inp_laddr.s_addr == INADDR_ANY && inp->inp_lport != 0 &&
                sin->sin_addr.s_addr != INADDR_ANY && sin->sin_addr.s_addr != INADDR_BROADCAST &&
                !IN_MULTICAST(ntohl(sin->sin_addr.s_addr)) && sin->sin_len == sizeof(*sin) &&
                sin->sin_family == AF_INET && sin->sin_port != 0 && !(inp->inp_flags & INP_ONESBCAST) &&
                !(inp->inp_socket->so_options & SO_DONTROUTE);
    hit = cacheable && inp->inp_sroute_src.s_addr != INADDR_ANY && inp->inp_sroute_rtgen == rtgen &&
          inp->inp_sroute_hashgen == hashgen && inp->inp_sroute_dst.s_addr == sin->sin_addr.s_addr;
  }
  if (hit) {
    unlock_udbinfo = 0;
  } else if (sin && inp->inp_laddr.s_addr == INADDR_ANY && inp->inp_lport == 0) {
    // The implicit bind changes the inpcb and the hash, so it needs both locks for writing. The
    // inpcb lock is dropped first to keep the table-before-inpcb order.
    INP_RUNLOCK(inp);
    INP_INFO_WLOCK(&V_udbinfo);
    INP_WLOCK(inp);
    unlock_udbinfo = 2;
  } else if ((sin && (sin->sin_addr.s_addr == INADDR_ANY || sin->sin_addr.s_addr == INADDR_BROADCAST ||
                      inp->inp_laddr.s_addr == INADDR_ANY || inp->inp_lport == 0)) ||
             src.sin_family == AF_INET) {
    // A try cannot deadlock, so it may be made with the inpcb lock held. If it fails, both locks
    // are taken again in the proper order.
    if (!INP_INFO_TRY_RLOCK(&V_udbinfo)) {
      INP_RUNLOCK(inp);
      INP_INFO_RLOCK(&V_udbinfo);
      INP_RLOCK(inp);
    }
    // Records what to undo: 2 for both locks held for writing, 1 for both held for reading, 0 for
    // the inpcb read lock alone.
    unlock_udbinfo = 1;
  } else {
    unlock_udbinfo = 0;
  }

  // Read only now, because the binding may have changed while the inpcb lock was dropped.
  laddr = inp->inp_laddr;
  lport = inp->inp_lport;
  if (src.sin_family == AF_INET) {
    if (lport == 0 || (laddr.s_addr == INADDR_ANY && src.sin_addr.s_addr == INADDR_ANY)) {
      error = EINVAL;
      goto release;
    }
    // Checks the requested source and writes the result to the local variables, so the choice
    // holds for this datagram and the socket's own binding stays as it was.
    error = in_pcbbind_setup(inp, sintosa(&src), &laddr.s_addr, &lport, cred);
    if (error) goto release;
  }

  if (sin) {
    // A connected socket takes no destination per datagram.
    if (inp->inp_faddr.s_addr != INADDR_ANY) {
      error = EISCONN;
      goto release;
    }
    if (hit) {
      laddr = inp->inp_sroute_src;
      faddr = sin->sin_addr;
      fport = sin->sin_port;
    } else if (laddr.s_addr == INADDR_ANY || lport == 0 || sin->sin_addr.s_addr == INADDR_ANY ||
               sin->sin_addr.s_addr == INADDR_BROADCAST) {
      error = in_pcbconnect_setup(inp, addr, &laddr.s_addr, &lport, &faddr.s_addr, &fport, nullptr, cred);
      if (error) goto release;
      if (cacheable) {
        inp->inp_sroute_dst = faddr;
        inp->inp_sroute_src = laddr;
        inp->inp_sroute_hashgen = hashgen;
      }
      // An unbound sender is bound here, to the port just chosen; the
      // interface driver must carry it too, or the send fails.
      if (inp->inp_laddr.s_addr == INADDR_ANY && inp->inp_lport == 0) {
        inp->inp_lport = lport;
        if (hstk_inp_bind(inp) != 0 || in_pcbinshash(inp) != 0) {
          inp->inp_lport = 0;
          error = EAGAIN;
          goto release;
        }
        inp->inp_flags |= INP_ANONPORT;
      }
    } else {
      faddr = sin->sin_addr;
      fport = sin->sin_port;
    }
  } else {
    faddr = inp->inp_faddr;
    fport = inp->inp_fport;
    if (faddr.s_addr == INADDR_ANY) {
      error = ENOTCONN;
      goto release;
    }
  }

  // Asks for room for the link header too, then steps over it, so a lower layer can prepend its
  // header in place. With 100 bytes of payload and a max_linkhdr of 16, 44 bytes are prepended and
  // the packet is 128 long.
  M_PREPEND(m, static_cast<int>(sizeof(udpiphdr)) + max_linkhdr, M_DONTWAIT);
  if (!m) {
    error = ENOBUFS;
    goto release;
  }
  m->m_data += max_linkhdr;
  m->m_len -= max_linkhdr;
  m->m_pkthdr.len -= max_linkhdr;

  ui = mtod(m, udpiphdr *);
  // These 9 bytes overlap the IP header's TOS, length, fragment and TTL fields, so the code that
  // sets those has to come after this.
  std::memset(ui->ui_x1, 0, sizeof(ui->ui_x1));
  ui->ui_pr = IPPROTO_UDP;
  ui->ui_src = laddr;
  ui->ui_dst = faddr;
  ui->ui_sport = lport;
  ui->ui_dport = fport;
  ui->ui_ulen = htons(static_cast<u_short>(len + sizeof(udphdr)));
  if (inp->inp_flags & INP_DONTFRAG) reinterpret_cast<ip *>(&ui->ui_i)->ip_off |= IP_DF;

  ipflags = 0;
  if (inp->inp_socket->so_options & SO_DONTROUTE) ipflags |= IP_ROUTETOIF;
  if (inp->inp_socket->so_options & SO_BROADCAST) ipflags |= IP_ALLOWBROADCAST;
  if (inp->inp_flags & INP_ONESBCAST) ipflags |= IP_SENDONES;

  if (V_udp_cksum) {
    if (inp->inp_flags & INP_ONESBCAST) faddr.s_addr = INADDR_BROADCAST;
    // Length and protocol go into the sum as one number: 100 + 8 + 17 = 125. Even the largest
    // payload gives 65532, which fits 16 bits.
    ui->ui_sum = in_pseudo(ui->ui_src.s_addr, faddr.s_addr, htons(static_cast<u_short>(len + sizeof(udphdr) + IPPROTO_UDP)));
    m->m_pkthdr.csum_flags = CSUM_UDP;
    m->m_pkthdr.csum_data = offsetof(udphdr, uh_sum);
  } else {
    ui->ui_sum = 0;
  }
  // In host order, unlike ui_ulen, as ip_output takes it.
  reinterpret_cast<ip *>(ui)->ip_len = static_cast<uint16_t>(sizeof(udpiphdr) + len);
  reinterpret_cast<ip *>(ui)->ip_ttl = inp->inp_ip_ttl;
  reinterpret_cast<ip *>(ui)->ip_tos = inp->inp_ip_tos;
  UDPSTAT_INC(udps_opackets);

  // The table is released before the slow part of the send. The inpcb lock stays, because
  // ip_output uses the socket's options and perhaps its cached route.
  if (unlock_udbinfo == 2)
    INP_INFO_WUNLOCK(&V_udbinfo);
  else if (unlock_udbinfo == 1)
    INP_INFO_RUNLOCK(&V_udbinfo);
  // The cached route goes along only if this sender owns the cache and the packet takes the
  // ordinary unicast path. ip_output consumes m whatever it returns, so m is not freed below.
  error = ip_output(m, inp->inp_options,
                    own && !(ipflags & (IP_ROUTETOIF | IP_SENDONES)) && !IN_MULTICAST(ntohl(faddr.s_addr))
                        ? &inp->inp4_route
                        : nullptr,
                    ipflags, inp->inp_moptions, inp);
  if (own) {
    // Marks the route and source with the generation read at the start; the release store then
    // hands them to the next owner.
    inp->inp_sroute_rtgen = rtgen;
    __atomic_store_n(&inp->inp_sroute_busy, 0, __ATOMIC_RELEASE);
  }
  if (unlock_udbinfo == 2)
    INP_WUNLOCK(inp);
  else
    INP_RUNLOCK(inp);
  return error;

release:
  if (own) __atomic_store_n(&inp->inp_sroute_busy, 0, __ATOMIC_RELEASE);
  if (unlock_udbinfo == 2) {
    INP_WUNLOCK(inp);
    INP_INFO_WUNLOCK(&V_udbinfo);
  } else if (unlock_udbinfo == 1) {
    INP_RUNLOCK(inp);
    INP_INFO_RUNLOCK(&V_udbinfo);
  } else {
    INP_RUNLOCK(inp);
  }
  m_freem(m);
  return error;
}

// ---- user requests ---------------------------------------------------------------------------------------

static void udp_abort(socket *so) {
  inpcb *inp = sotoinpcb(so);
  KASSERT(inp != nullptr, ("udp_abort: inp == NULL"));
  INP_INFO_WLOCK(&V_udbinfo);
  INP_WLOCK(inp);
  // A socket that was never connected is left as it is. The inpcb itself remains until udp_detach.
  if (inp->inp_faddr.s_addr != INADDR_ANY) {
    in_pcbdisconnect(inp);
    inp->inp_laddr.s_addr = INADDR_ANY;
    soisdisconnected(so);
  }
  INP_WUNLOCK(inp);
  INP_INFO_WUNLOCK(&V_udbinfo);
}

static int udp_attach(socket *so, int, thread *) {
  inpcb *inp = sotoinpcb(so);
  KASSERT(inp == nullptr, ("udp_attach: inp != NULL"));
  // Comes before the inpcb exists, so a failure leaves nothing to undo.
  int error = soreserve(so, udp_sendspace, udp_recvspace);
  if (error) return error;
  INP_INFO_WLOCK(&V_udbinfo);
  error = in_pcballoc(so, &V_udbinfo);
  if (error) {
    INP_INFO_WUNLOCK(&V_udbinfo);
    return error;
  }
  inp = sotoinpcb(so);
  inp->inp_vflag |= INP_IPV4;
  inp->inp_ip_ttl = static_cast<u_char>(V_ip_defttl);
  // in_pcballoc returned the new inpcb write-locked.
  INP_WUNLOCK(inp);
  INP_INFO_WUNLOCK(&V_udbinfo);
  return 0;
}

// The interface driver is asked once the stack's binding is made; its
// answer (EHOSTUNREACH when the adapters cannot carry the socket) is the
// result, and the binding stays either way.
static int udp_bind(socket *so, sockaddr *nam, thread *td) {
  inpcb *inp = sotoinpcb(so);
  KASSERT(inp != nullptr, ("udp_bind: inp == NULL"));
  INP_INFO_WLOCK(&V_udbinfo);
  INP_WLOCK(inp);
  int error = in_pcbbind(inp, nam, td ? td->td_ucred : so->so_cred);
  if (error == 0) error = hstk_inp_bind(inp);
  INP_WUNLOCK(inp);
  INP_INFO_WUNLOCK(&V_udbinfo);
  return error;
}

static void udp_close(socket *so) {
  inpcb *inp = sotoinpcb(so);
  KASSERT(inp != nullptr, ("udp_close: inp == NULL"));
  INP_INFO_WLOCK(&V_udbinfo);
  INP_WLOCK(inp);
  if (inp->inp_faddr.s_addr != INADDR_ANY) {
    in_pcbdisconnect(inp);
    inp->inp_laddr.s_addr = INADDR_ANY;
    soisdisconnected(so);
  }
  INP_WUNLOCK(inp);
  INP_INFO_WUNLOCK(&V_udbinfo);
}

static int udp_connect(socket *so, sockaddr *nam, thread *td) {
  inpcb *inp = sotoinpcb(so);
  KASSERT(inp != nullptr, ("udp_connect: inp == NULL"));
  INP_INFO_WLOCK(&V_udbinfo);
  INP_WLOCK(inp);
  // A connected socket has to be disconnected before it can take another peer.
  if (inp->inp_faddr.s_addr != INADDR_ANY) {
    INP_WUNLOCK(inp);
    INP_INFO_WUNLOCK(&V_udbinfo);
    return EISCONN;
  }
  int error = in_pcbconnect(inp, nam, td ? td->td_ucred : so->so_cred);
  if (error == 0) soisconnected(so);
  INP_WUNLOCK(inp);
  INP_INFO_WUNLOCK(&V_udbinfo);
  return error;
}

static void udp_detach(socket *so) {
  inpcb *inp = sotoinpcb(so);
  KASSERT(inp != nullptr, ("udp_detach: inp == NULL"));
  // Holds because close or abort has already cleared the peer.
  KASSERT(inp->inp_faddr.s_addr == INADDR_ANY, ("udp_detach: not disconnected"));
  INP_INFO_WLOCK(&V_udbinfo);
  INP_WLOCK(inp);
  in_pcbdetach(inp);
  in_pcbfree(inp);
  // Only the table is unlocked here: in_pcbfree has released the inpcb lock, and inp must not be
  // touched after it.
  INP_INFO_WUNLOCK(&V_udbinfo);
}

static int udp_disconnect(socket *so) {
  inpcb *inp = sotoinpcb(so);
  KASSERT(inp != nullptr, ("udp_disconnect: inp == NULL"));
  INP_INFO_WLOCK(&V_udbinfo);
  INP_WLOCK(inp);
  if (inp->inp_faddr.s_addr == INADDR_ANY) {
    INP_WUNLOCK(inp);
    INP_INFO_WUNLOCK(&V_udbinfo);
    return ENOTCONN;
  }
  in_pcbdisconnect(inp);
  // The local address is cleared whether connect or an earlier bind set it.
  inp->inp_laddr.s_addr = INADDR_ANY;
  SOCK_LOCK(so);
  // Only the flag is cleared. soisdisconnected would also shut both directions, and this socket
  // may go on sending and receiving.
  so->so_state &= ~SS_ISCONNECTED;
  SOCK_UNLOCK(so);
  INP_WUNLOCK(inp);
  INP_INFO_WUNLOCK(&V_udbinfo);
  return 0;
}

static int udp_send(socket *so, int, mbuf *m, sockaddr *addr, mbuf *control, thread *td) {
  inpcb *inp = sotoinpcb(so);
  KASSERT(inp != nullptr, ("udp_send: inp == NULL"));
  return udp_output(inp, m, addr, control, td);
}

int udp_shutdown(socket *so) {
  inpcb *inp = sotoinpcb(so);
  KASSERT(inp != nullptr, ("udp_shutdown: inp == NULL"));
  // Addresses and ports do not change, so the table lock is not needed. Receiving goes on.
  INP_WLOCK(inp);
  socantsendmore(so);
  INP_WUNLOCK(inp);
  return 0;
}

// Filled by position, so the order must follow the members of pr_usrreqs.
pr_usrreqs udp_usrreqs = {
    udp_abort,       // pru_abort
    nullptr,         // pru_accept
    udp_attach,      // pru_attach
    udp_bind,        // pru_bind
    udp_connect,     // pru_connect
    nullptr,         // pru_connect2
    in_control,      // pru_control
    udp_detach,      // pru_detach
    udp_disconnect,  // pru_disconnect
    nullptr,         // pru_listen
    in_getpeeraddr,  // pru_peeraddr
    nullptr,         // pru_rcvd
    nullptr,         // pru_rcvoob
    udp_send,        // pru_send
    nullptr,         // pru_sense
    udp_shutdown,    // pru_shutdown
    nullptr,         // pru_flush
    in_getsockaddr,  // pru_sockaddr
    sosend_dgram,    // pru_sosend
    soreceive_dgram, // pru_soreceive
    sopoll_generic,  // pru_sopoll
    nullptr,         // pru_sosetlabel
    udp_close,       // pru_close
    nullptr,         // pru_teardown: UDP has none
};

// ---- sysctls ----------------------------------------------------------------------------------------------

static int udp_pcblist(SYSCTL_HANDLER_ARGS) {
  (void)oidp;
  (void)arg1;
  (void)arg2;
  return in_pcblist_sysctl(&V_udbinfo, req);
}

SYSCTL_DECL(_net_inet);
SYSCTL_NODE(_net_inet, IPPROTO_UDP, udp, CTLFLAG_RW, nullptr, "UDP");
SYSCTL_INT(_net_inet_udp, 1, checksum, CTLFLAG_RW, &V_udp_cksum, 0, "compute udp checksum");
SYSCTL_INT(_net_inet_udp, OID_AUTO, log_in_vain, CTLFLAG_RW, &udp_log_in_vain, 0, "Log all incoming UDP packets");
SYSCTL_INT(_net_inet_udp, OID_AUTO, blackhole, CTLFLAG_RW, &V_udp_blackhole, 0, "Do not send port unreachables for refused connects");
SYSCTL_ULONG(_net_inet_udp, 3, maxdgram, CTLFLAG_RW, &udp_sendspace, 0, "Maximum outgoing UDP datagram size");
SYSCTL_ULONG(_net_inet_udp, 4, recvspace, CTLFLAG_RW, &udp_recvspace, 0, "Maximum space for incoming UDP datagrams");
SYSCTL_STRUCT(_net_inet_udp, 2, stats, CTLFLAG_RW, &V_udpstat, udpstat, "UDP statistics (struct udpstat, netinet/udp_var.h)");
SYSCTL_PROC(_net_inet_udp, 5, pcblist, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, udp_pcblist, "S,xinpcb", "List of active UDP sockets");
// Names the nodes declared above; a new variable needs an entry here too.
SYSCTL_SET(udp_sysctls, &sysctl___net_inet_udp, &sysctl___net_inet_udp_checksum, &sysctl___net_inet_udp_log_in_vain,
           &sysctl___net_inet_udp_blackhole, &sysctl___net_inet_udp_maxdgram, &sysctl___net_inet_udp_recvspace,
           &sysctl___net_inet_udp_stats, &sysctl___net_inet_udp_pcblist);

}  // namespace bsd
