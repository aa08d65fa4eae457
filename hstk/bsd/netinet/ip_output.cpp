// IPv4 output: ip_output for every protocol but TCP (route or multicast
// interface, source address, checksums, fragmentation), stream_ip_output
// for TCP (a trimmed path over the connection's cached route, with a dry
// run that prepares a segment and discards it), IP options, and the IP
// socket options.
//
// Multicast output never consults the routing table: the interface is the
// socket's IP_MULTICAST_IF, or its default multicast interface found once
// from the interface driver.
//
// Callers: UDP, ICMP, IGMP, TCP. Below: the interface's if_output (the
// Ethernet layer), the routing table.

#include <cstring>

#include "bsd/net/if_llatbl.h"
#include "bsd/net/route.h"
#include "bsd/netinet/hstk_hooks.h"
#include "bsd/netinet/in_cksum.h"
#include "bsd/netinet/in_pcb.h"
#include "bsd/netinet/in_var.h"
#include "bsd/netinet/ip_var.h"
#include "bsd/netinet/udp.h"
#include "bsd/sys/mbuf.h"
#include "bsd/sys/socketvar.h"
#include "bsd/sys/sysctl.h"
#include "bsd/sys/systm.h"

namespace bsd {

// Both output routines take a packet through the same stages: options are spliced in, the header
// is filled, an interface and next hop are chosen, checksums are split between hardware and
// software, and the packet goes to if_output whole or through ip_fragment. The length and offset
// fields of the header stay in host order until just before the hand-off, and the helpers rely on
// that. The packet is consumed on every path, success or error, so a caller must not touch it
// afterwards. The option half of the code works on the inpcb: ip_pcbopts stores options in the
// ipoption layout that ip_insertoptions reads.
int if_simloop(ifnet *ifp, mbuf *m, int af, int hlen);

uint16_t ip_newid() {
  // Either source yields a value ready to be stored in the header. The counter is shared by all
  // senders without a lock, so the increment is atomic; relaxed order is enough because nothing
  // else is published through it.
  if (V_ip_do_randomid) return ip_randomid();
  return htons(__atomic_fetch_add(&V_ip_id, 1, __ATOMIC_RELAXED));
}

u_int16_t ip_randomid() {
  u_int16_t id;
  // Zero is drawn again, so a random id is in 1..65535.
  do {
    id = static_cast<u_int16_t>(arc4random());
  } while (id == 0);
  return id;
}

void in_delayed_cksum(mbuf *m) {
  // Sums from the end of the IP header to ip_len, which must still be in host order. The checksum
  // field itself lies in the summed range, so what the transport left there (by BSD convention the
  // pseudo-header sum) becomes part of the result.
  ip *ip = mtod(m, struct ip *);
  int offset = ip->ip_hl << 2;
  u_short csum = in_cksum_skip(m, ip->ip_len, offset);
  // In UDP a zero checksum means that none was computed, so a computed zero is sent as its ones'
  // complement equal, 0xffff.
  if ((m->m_pkthdr.csum_flags & CSUM_UDP) && csum == 0) csum = 0xffff;
  // csum_data is the checksum field's offset inside the transport header. For UDP behind a plain
  // header that is 20 + 6 = 26.
  offset += m->m_pkthdr.csum_data;
  // The field may lie beyond the first mbuf when the headers are split over the chain; m_copyback
  // then finds the right mbuf.
  if (offset + static_cast<int>(sizeof(u_short)) > m->m_len)
    m_copyback(m, offset, sizeof(csum), reinterpret_cast<caddr_t>(&csum));
  else
    std::memcpy(mtod(m, caddr_t) + offset, &csum, sizeof(csum));
}

// The first IPv4 address of ifp, referenced.
static in_ifaddr *ifp_to_ia(ifnet *ifp) {
  in_ifaddr *ia = nullptr;
  IF_ADDR_LOCK(ifp);
  ifaddr *ifa;
  TAILQ_FOREACH(ifa, &ifp->if_addrhead, ifa_link) {
    if (ifa->ifa_addr->sa_family == AF_INET) {
      ia = ifatoia(ifa);
      // The reference is taken while the list is still locked, so the address cannot go away
      // between being found and being returned.
      ifa_ref(ifa);
      break;
    }
  }
  IF_ADDR_UNLOCK(ifp);
  return ia;
}

// The interface of a multicast datagram: the options' one, else the
// socket's default, found once and kept for the socket's life.
static ifnet *multicast_ifp(ip_moptions *imo, inpcb *inp) {
  // The option wins over the cached default. A null answer from the driver hook is not remembered
  // as such: the next datagram asks again. With neither an option nor a pcb there is no interface,
  // and ip_output fails with ENETUNREACH.
  if (imo && imo->imo_multicast_ifp) return imo->imo_multicast_ifp;
  if (!inp) return nullptr;
  if (!inp->inp_if.inpif_mcast_if) inp->inp_if.inpif_mcast_if = hstk_inp_get_mcast_if(inp);
  return inp->inp_if.inpif_mcast_if;
}

// A copy of a multicast datagram goes to the host itself through the
// loopback path (which, in this stack, delivers nothing).
static void ip_mloopback(ifnet *ifp, mbuf *m, sockaddr_in *dst, int hlen) {
  // A deep copy is needed because the header is rewritten below while the original is still to be
  // sent, with its fields in host order. Failure to get a copy is silent and does not affect the
  // real transmission.
  mbuf *copym = m_dup(m, M_DONTWAIT);
  // m_pullup makes the header contiguous and writable in the first mbuf; on failure it has already
  // freed the copy.
  if (copym && (copym->m_flags & M_EXT || copym->m_len < hlen)) copym = m_pullup(copym, hlen);
  if (!copym) return;
  ip *ip = mtod(copym, struct ip *);
  ip->ip_len = htons(ip->ip_len);
  ip->ip_off = htons(ip->ip_off);
  ip->ip_sum = 0;
  ip->ip_sum = in_cksum(copym, hlen);
  (void)dst;
  if_simloop(ifp, copym, AF_INET, 0);
}

int ip_output(mbuf *m, mbuf *opt, route *ro, int flags, ip_moptions *imo, inpcb *inp) {
  ip *ip;
  ifnet *ifp = nullptr;
  mbuf *m0;
  int hlen = sizeof(struct ip);
  int mtu, len, error = 0, isbroadcast = 0, sw_csum;
  sockaddr_in *dst;
  in_ifaddr *ia = nullptr;
  route iproute;

  // Without a caller's route a local one is used and released at done. A caller's route is left
  // filled in, so the next packet can reuse the lookup.
  if (!ro) {
    ro = &iproute;
    std::memset(ro, 0, sizeof(*ro));
  }
  if (opt) {
    len = 0;
    m = ip_insertoptions(m, opt, &len);
    // A zero length means the options did not fit or no mbuf was available; the datagram then goes
    // out without them and hlen stays 20.
    if (len != 0) hlen = len;
  }
  ip = mtod(m, struct ip *);
  if (!(flags & (IP_FORWARDING | IP_RAWOUTPUT))) {
    ip->ip_v = IPVERSION;
    ip->ip_hl = static_cast<uint8_t>(hlen >> 2);
    ip->ip_id = ip_newid();
    IPSTAT_INC(ips_localout);
  } else {
    // Forwarded and raw packets arrive with a finished header, so its own length field is trusted
    // and its id is kept.
    hlen = ip->ip_hl << 2;
  }
  dst = reinterpret_cast<sockaddr_in *>(&ro->ro_dst);
  // A cached route for another destination, or gone down, is dropped.
  if (ro->ro_rt && (!(ro->ro_rt->rt_flags & RTF_UP) || dst->sin_family != AF_INET ||
                    dst->sin_addr.s_addr != ip->ip_dst.s_addr)) {
    RO_RTFREE(ro);
  }
  if (!ro->ro_rt) *dst = make_sin(ip->ip_dst.s_addr);

  if (flags & IP_SENDONES) {
    if (!(ia = ifatoia(ifa_ifwithbroadaddr(sintosa(dst)))) && !(ia = ifatoia(ifa_ifwithdstaddr(sintosa(dst))))) {
      IPSTAT_INC(ips_noroute);
      error = ENETUNREACH;
      goto bad;
    }
    ip->ip_dst.s_addr = INADDR_BROADCAST;
    dst->sin_addr = ip->ip_dst;
    ifp = ia->ia_ifp;
    ip->ip_ttl = 1;
    isbroadcast = 1;
  } else if (flags & IP_ROUTETOIF) {
    // Bypasses routing: the destination must be a point-to-point peer or on a directly attached
    // network, and the TTL of 1 keeps the datagram from being forwarded.
    if (!(ia = ifatoia(ifa_ifwithdstaddr(sintosa(dst)))) && !(ia = ifatoia(ifa_ifwithnet(sintosa(dst), 0)))) {
      IPSTAT_INC(ips_noroute);
      error = ENETUNREACH;
      goto bad;
    }
    ifp = ia->ia_ifp;
    ip->ip_ttl = 1;
    isbroadcast = in_broadcast(dst->sin_addr, ifp);
  } else if (IN_MULTICAST(ntohl(ip->ip_dst.s_addr))) {
    ifp = multicast_ifp(imo, inp);
    if (!ifp) {
      IPSTAT_INC(ips_noroute);
      error = ENETUNREACH;
      goto bad;
    }
    ia = ifp_to_ia(ifp);
    isbroadcast = 0;
  } else {
    if (!ro->ro_rt) in_rtalloc_ign(ro, 0, inp ? inp->inp_inc.inc_fibnum : 0);
    if (!ro->ro_rt) {
      IPSTAT_INC(ips_noroute);
      error = EHOSTUNREACH;
      goto bad;
    }
    ia = ifatoia(ro->ro_rt->rt_ifa);
    // The address is borrowed from the route. It gets its own reference because done releases ia
    // whichever branch set it.
    ifa_ref(&ia->ia_ifa);
    ifp = ro->ro_rt->rt_ifp;
    ro->ro_rt->rt_rmx.rmx_pksent++;
    // From here dst may point into the route entry: the frame is addressed to the gateway while
    // ip_dst keeps the final destination. The route must therefore stay held until if_output
    // returns.
    if (ro->ro_rt->rt_flags & RTF_GATEWAY) dst = reinterpret_cast<sockaddr_in *>(ro->ro_rt->rt_gateway);
    if (ro->ro_rt->rt_flags & RTF_HOST)
      isbroadcast = ro->ro_rt->rt_flags & RTF_BROADCAST;
    else
      isbroadcast = in_broadcast(dst->sin_addr, ifp);
  }

  if (ro->ro_rt && (ro->ro_rt->rt_flags & (RTF_UP | RTF_HOST)) && ro->ro_rt->rt_rmx.rmx_mtu) {
    // The route's MTU is lowered in the entry itself, so later users see it too: a route at 9000
    // over an interface at 1500 becomes 1500. A route MTU of zero means the interface's value is
    // used.
    if (ro->ro_rt->rt_rmx.rmx_mtu > ifp->if_mtu) ro->ro_rt->rt_rmx.rmx_mtu = ifp->if_mtu;
    mtu = static_cast<int>(ro->ro_rt->rt_rmx.rmx_mtu);
  } else {
    mtu = static_cast<int>(ifp->if_mtu);
  }

  if (IN_MULTICAST(ntohl(ip->ip_dst.s_addr))) {
    m->m_flags |= M_MCAST;
    dst = reinterpret_cast<sockaddr_in *>(&ro->ro_dst);
    // This replaces the TTL set by the caller or by IP_ROUTETOIF above; for multicast only the
    // socket's multicast options or the default count.
    ip->ip_ttl = imo ? imo->imo_multicast_ttl : IP_DEFAULT_MULTICAST_TTL;
    if (!(ifp->if_flags & IFF_MULTICAST)) {
      IPSTAT_INC(ips_noroute);
      error = ENETUNREACH;
      goto bad;
    }
    if (ip->ip_src.s_addr == INADDR_ANY && ia) ip->ip_src = ia->ia_addr.sin_addr;
    if ((!imo && in_mcast_loop) || (imo && imo->imo_multicast_loop)) {
      // Looped back only when the host is a member on the interface.
      if (inm_lookup(ifp, ip->ip_dst)) ip_mloopback(ifp, m, dst, hlen);
    }
    // A zero TTL stays on the host; the loopback interface sends nothing.
    if (ip->ip_ttl == 0 || (ifp->if_flags & IFF_LOOPBACK)) {
      // The datagram counts as sent: error is still 0, and any local copy was made above.
      m_freem(m);
      goto done;
    }
    // Multicast skips the queue-room and broadcast checks but not the loopback-address check.
    goto sendit;
  }

  // An unbound sender gets the address of the chosen interface. This has to come before the
  // checksum and fragmentation steps, which work on the finished header.
  if (ip->ip_src.s_addr == INADDR_ANY && ia) ip->ip_src = ia->ia_addr.sin_addr;

  // There must be room in the send queue for the whole datagram.
  if (ifp->if_snd.ifq_len + ip->ip_len / mtu + 1 >= ifp->if_snd.ifq_maxlen) {
    // The estimate is one slot per fragment: 4000 bytes at an MTU of 1500 count as 4000 / 1500 + 1
    // = 3. With 47 packets queued and a limit of 50, 47 + 3 reaches the limit and the datagram is
    // refused, rather than queued in part and useless to the receiver.
    error = ENOBUFS;
    IPSTAT_INC(ips_odropped);
    ifp->if_snd.ifq_drops += ip->ip_len / static_cast<int>(ifp->if_mtu) + 1;
    goto bad;
  }
  if (isbroadcast) {
    if (!(ifp->if_flags & IFF_BROADCAST)) {
      error = EADDRNOTAVAIL;
      goto bad;
    }
    if (!(flags & IP_ALLOWBROADCAST)) {
      error = EACCES;
      goto bad;
    }
    // Broadcasts are never fragmented; one larger than the MTU is refused.
    if (ip->ip_len > mtu) {
      error = EMSGSIZE;
      goto bad;
    }
    m->m_flags |= M_BCAST;
  } else {
    // Clears a mark the mbuf may still carry from its arrival, so that a unicast packet is not
    // sent as a link-level broadcast.
    m->m_flags &= ~M_BCAST;
  }

sendit:
  // 127/8 must not appear on a wire.
  if (((ntohl(ip->ip_dst.s_addr) >> IN_CLASSA_NSHIFT) == IN_LOOPBACKNET ||
       (ntohl(ip->ip_src.s_addr) >> IN_CLASSA_NSHIFT) == IN_LOOPBACKNET) &&
      !(ifp->if_flags & IFF_LOOPBACK)) {
    IPSTAT_INC(ips_badaddr);
    error = EADDRNOTAVAIL;
    goto bad;
  }
  // Splits the checksum work. sw_csum keeps what the interface cannot do, csum_flags what it can.
  // If CSUM_IP and CSUM_UDP are wanted and the hardware offers only CSUM_IP, the UDP sum is
  // computed here and CSUM_IP stays for the driver.
  m->m_pkthdr.csum_flags |= CSUM_IP;
  sw_csum = m->m_pkthdr.csum_flags & ~static_cast<int>(ifp->if_hwassist);
  if (sw_csum & CSUM_DELAY_DATA) {
    // Must run before csum_flags is masked below, since it tests CSUM_UDP there, and before ip_len
    // is converted to network order.
    in_delayed_cksum(m);
    sw_csum &= ~CSUM_DELAY_DATA;
  }
  m->m_pkthdr.csum_flags &= static_cast<int>(ifp->if_hwassist);

  // Sent in one piece if it fits, if the hardware segments it (TSO), or if the hardware fragments
  // it and DF is clear.
  if (ip->ip_len <= mtu || (m->m_pkthdr.csum_flags & static_cast<int>(ifp->if_hwassist) & CSUM_TSO) ||
      (!(ip->ip_off & IP_DF) && (ifp->if_hwassist & CSUM_FRAGMENT))) {
    // After these conversions nothing may read the length or offset as numbers. The sum field is
    // zeroed first because the header checksum covers it.
    ip->ip_len = htons(ip->ip_len);
    ip->ip_off = htons(ip->ip_off);
    ip->ip_sum = 0;
    if (sw_csum & CSUM_DELAY_IP)
      ip->ip_sum = hlen == sizeof(struct ip) && m->m_len >= hlen ? in_cksum_hdr(ip) : in_cksum(m, hlen);
    if (!(flags & IP_FORWARDING) && ia) {
      ia->ia_ifa.if_data.ifi_opackets++;
      ia->ia_ifa.if_data.ifi_obytes += static_cast<u_long>(m->m_pkthdr.len);
    }
    m->m_flags &= ~M_PROTOFLAGS;
    // The interface owns the mbuf from here even when it reports an error, so the exit is done and
    // not bad, which would free it a second time.
    error = ifp->if_output(ifp, m, sintosa(dst), ro);
    goto done;
  }
  if ((ip->ip_off & IP_DF) || (m->m_pkthdr.csum_flags & CSUM_TSO)) {
    error = EMSGSIZE;
    IPSTAT_INC(ips_cantfrag);
    goto bad;
  }
  // On failure m is still the whole, unlinked original, so bad can free it.
  error = ip_fragment(ip, &m, mtu, ifp->if_hwassist, sw_csum);
  if (error) goto bad;
  for (; m; m = m0) {
    // The link is saved and cut before the hand-off, because if_output consumes the mbuf and must
    // see a single packet.
    m0 = m->m_nextpkt;
    m->m_nextpkt = nullptr;
    if (error == 0) {
      if (ia) {
        ia->ia_ifa.if_data.ifi_opackets++;
        ia->ia_ifa.if_data.ifi_obytes += static_cast<u_long>(m->m_pkthdr.len);
      }
      m->m_flags &= ~M_PROTOFLAGS;
      error = ifp->if_output(ifp, m, sintosa(dst), ro);
    } else {
      // Once one fragment fails the rest are dropped, since the datagram could not be reassembled
      // anyway.
      m_freem(m);
    }
  }
  if (error == 0) IPSTAT_INC(ips_fragmented);
done:
  if (ro == &iproute) RO_RTFREE(ro);
  if (ia) ifa_free(&ia->ia_ifa);
  return error;
bad:
  m_freem(m);
  goto done;
}

// Splits a datagram (header in host order) into fragments of at most mtu
// bytes, chained through m_nextpkt behind the first. On failure nothing of
// what was made is left.
int ip_fragment(ip *ip, mbuf **m_frag, int mtu, u_long if_hwassist_flags, int sw_csum) {
  int error = 0;
  int hlen = ip->ip_hl << 2;
  // Fragment offsets count units of 8 bytes, so the payload of every fragment but the last is
  // rounded down: an MTU of 1006 with a 20-byte header leaves 986, which becomes 984.
  int len = (mtu - hlen) & ~7;
  int off, firstlen, nfrags;
  mbuf *m0 = *m_frag;
  mbuf **mnext;
  if (ip->ip_off & IP_DF) {
    IPSTAT_INC(ips_cantfrag);
    return EMSGSIZE;
  }
  if (len < 8) return EMSGSIZE;
  // The transport checksum covers the whole datagram, so it has to be finished before the data is
  // cut up, unless the hardware can sum across fragments.
  if ((m0->m_pkthdr.csum_flags & CSUM_DELAY_DATA) && !(if_hwassist_flags & CSUM_IP_FRAGS)) {
    in_delayed_cksum(m0);
    m0->m_pkthdr.csum_flags &= ~CSUM_DELAY_DATA;
  }
  off = hlen + len;
  firstlen = off - hlen;
  mnext = &m0->m_nextpkt;
  // Makes the second and later fragments; the original becomes the first one afterwards. For
  // ip_len 4020 and MTU 1500, off runs 1500, 2980: the offsets are 185 and 370 units, the payloads
  // 1480 and 1040, and nfrags ends at 3.
  for (nfrags = 1; off < ip->ip_len; off += len, nfrags++) {
    int mhlen = sizeof(struct ip);
    mbuf *m = m_gethdr(M_DONTWAIT, MT_DATA);
    if (!m) {
      error = ENOBUFS;
      IPSTAT_INC(ips_odropped);
      goto done;
    }
    m->m_flags |= (m0->m_flags & M_MCAST) | M_FRAG;
    // Leaves room in front for the link header, so the lower layer can prepend it without another
    // mbuf.
    m->m_data += max_linkhdr;
    struct ip *mhip = mtod(m, struct ip *);
    *mhip = *ip;
    if (hlen > static_cast<int>(sizeof(struct ip))) {
      // Later fragments carry only the options marked for copying, so their header can be shorter
      // than the first one's. The payload size was set by the full header, so they still fit.
      mhlen = ip_optcopy(ip, mhip) + static_cast<int>(sizeof(struct ip));
      mhip->ip_v = IPVERSION;
      mhip->ip_hl = static_cast<uint8_t>(mhlen >> 2);
    }
    m->m_len = mhlen;
    // Adding the original field keeps its offset and MF bit when the packet is itself a fragment.
    // DF cannot be set here, so the sum disturbs no flag.
    mhip->ip_off = static_cast<uint16_t>(((off - hlen) >> 3) + ip->ip_off);
    if (off + len >= ip->ip_len) {
      len = ip->ip_len - off;
      m->m_flags |= M_LASTFRAG;
    } else {
      mhip->ip_off |= IP_MF;
    }
    mhip->ip_len = htons(static_cast<u_short>(len + mhlen));
    m->m_next = m_copym(m0, off, len, M_DONTWAIT);
    if (!m->m_next) {
      // This fragment is not linked into the chain yet, so the cleanup at done would miss it.
      m_free(m);
      error = ENOBUFS;
      IPSTAT_INC(ips_odropped);
      goto done;
    }
    m->m_pkthdr.len = mhlen + len;
    m->m_pkthdr.rcvif = nullptr;
    m->m_pkthdr.csum_flags = m0->m_pkthdr.csum_flags;
    mhip->ip_off = htons(mhip->ip_off);
    mhip->ip_sum = 0;
    if (sw_csum & CSUM_DELAY_IP) mhip->ip_sum = in_cksum(m, mhlen);
    *mnext = m;
    mnext = &m->m_nextpkt;
  }
  IPSTAT_ADD(ips_ofragments, nfrags);
  // The original may be changed only now: the loop copied data from its tail and read its header
  // in host order.
  m0->m_flags |= M_FIRSTFRAG | M_FRAG;
  // A negative count trims from the end: in the example above 20 + 1480 - 4020 = -2520, which
  // leaves 1500 bytes.
  m_adj(m0, hlen + firstlen - ip->ip_len);
  m0->m_pkthdr.len = hlen + firstlen;
  ip->ip_len = htons(static_cast<u_short>(m0->m_pkthdr.len));
  ip->ip_off |= IP_MF;
  ip->ip_off = htons(ip->ip_off);
  ip->ip_sum = 0;
  if (sw_csum & CSUM_DELAY_IP) ip->ip_sum = in_cksum(m0, hlen);
done:
  if (error) {
    // The fragments made so far go; the caller frees the original.
    mbuf *f = m0->m_nextpkt;
    m0->m_nextpkt = nullptr;
    while (f) {
      mbuf *n = f->m_nextpkt;
      m_freem(f);
      f = n;
    }
  }
  *m_frag = m0;
  return error;
}

// ---- TCP's output ---------------------------------------------------------------------------------------

// Like ip_output for unicast segments only: the route cached in ro is kept
// while it stays up and for the same destination; no broadcast, multicast
// or queue checks. IP_DRYRUN prepares the segment (route, checksums) and
// discards it.
int stream_ip_output(mbuf *m, mbuf *opt, route *ro, int flags, inpcb *inp) {
  ip *ip;
  ifnet *ifp = nullptr;
  int hlen = sizeof(struct ip), mtu, len, error = 0, sw_csum;
  sockaddr_in *dst;
  in_ifaddr *ia = nullptr;
  route iproute;
  bool local_route = false;
  mbuf *m0;

  // Like ip_output, it consumes the segment whatever the result, and expects length and offset in
  // host order.
  if (!ro) {
    ro = &iproute;
    std::memset(ro, 0, sizeof(*ro));
    local_route = true;
  }
  if (opt) {
    len = 0;
    m = ip_insertoptions(m, opt, &len);
    if (len != 0) hlen = len;
  }
  ip = mtod(m, struct ip *);
  ip->ip_v = IPVERSION;
  ip->ip_hl = static_cast<uint8_t>(hlen >> 2);
  ip->ip_id = ip_newid();
  IPSTAT_INC(ips_localout);

  dst = reinterpret_cast<sockaddr_in *>(&ro->ro_dst);
  // Besides the tests of ip_output, a route whose interface has lost its link is dropped, so the
  // connection looks for another path instead of holding on to a dead one.
  if (ro->ro_rt && (!(ro->ro_rt->rt_flags & RTF_UP) || !ro->ro_rt->rt_ifp ||
                    ro->ro_rt->rt_ifp->if_link_state == LINK_STATE_DOWN || dst->sin_family != AF_INET ||
                    dst->sin_addr.s_addr != ip->ip_dst.s_addr)) {
    RO_RTFREE(ro);
  }
  if (!ro->ro_rt) *dst = make_sin(ip->ip_dst.s_addr);

  if (flags & IP_ROUTETOIF) {
    if (!(ia = ifatoia(ifa_ifwithdstaddr(sintosa(dst)))) && !(ia = ifatoia(ifa_ifwithnet(sintosa(dst), 0)))) {
      IPSTAT_INC(ips_noroute);
      error = ENETUNREACH;
      goto bad;
    }
    ifp = ia->ia_ifp;
    ip->ip_ttl = 1;
  } else {
    if (!ro->ro_rt) in_rtalloc_ign(ro, 0, inp ? inp->inp_inc.inc_fibnum : 0);
    // The new route is tested for link state as well, because the lookup may return the same dead
    // interface; the segment then fails with EHOSTUNREACH.
    if (!ro->ro_rt || !ro->ro_rt->rt_ifp || ro->ro_rt->rt_ifp->if_link_state == LINK_STATE_DOWN) {
      IPSTAT_INC(ips_noroute);
      error = EHOSTUNREACH;
      goto bad;
    }
    ia = ifatoia(ro->ro_rt->rt_ifa);
    ifa_ref(&ia->ia_ifa);
    ifp = ro->ro_rt->rt_ifp;
    ro->ro_rt->rt_rmx.rmx_pksent++;
    if (ro->ro_rt->rt_flags & RTF_GATEWAY) dst = reinterpret_cast<sockaddr_in *>(ro->ro_rt->rt_gateway);
  }
  if (ro->ro_rt && (ro->ro_rt->rt_flags & (RTF_UP | RTF_HOST)) && ro->ro_rt->rt_rmx.rmx_mtu) {
    if (ro->ro_rt->rt_rmx.rmx_mtu > ifp->if_mtu) ro->ro_rt->rt_rmx.rmx_mtu = ifp->if_mtu;
    mtu = static_cast<int>(ro->ro_rt->rt_rmx.rmx_mtu);
  } else {
    mtu = static_cast<int>(ifp->if_mtu);
  }
  // Only the path that bypasses routing fills in a missing source; on the routed path the header
  // keeps the source the caller put there.
  if (ip->ip_src.s_addr == INADDR_ANY && (flags & IP_ROUTETOIF) && ia) ip->ip_src = ia->ia_addr.sin_addr;

  m->m_pkthdr.csum_flags |= CSUM_IP;
  sw_csum = m->m_pkthdr.csum_flags & ~static_cast<int>(ifp->if_hwassist);
  if (sw_csum & CSUM_DELAY_DATA) {
    in_delayed_cksum(m);
    sw_csum &= ~CSUM_DELAY_DATA;
  }
  m->m_pkthdr.csum_flags &= static_cast<int>(ifp->if_hwassist);

  // Ends with error 0 and the route left in the caller's ro, ready for the real send. A dry run
  // still uses up an IP id and counts in ips_localout and the route's packet counter. The
  // segment's size is not tested against the MTU.
  if (flags & IP_DRYRUN) {
    m_freem(m);
    goto done;
  }
  if (ip->ip_len <= mtu || (m->m_pkthdr.csum_flags & static_cast<int>(ifp->if_hwassist) & CSUM_TSO) ||
      (!(ip->ip_off & IP_DF) && (ifp->if_hwassist & CSUM_FRAGMENT))) {
    ip->ip_len = htons(ip->ip_len);
    ip->ip_off = htons(ip->ip_off);
    ip->ip_sum = 0;
    if (sw_csum & CSUM_DELAY_IP)
      ip->ip_sum = hlen == sizeof(struct ip) && m->m_len >= hlen ? in_cksum_hdr(ip) : in_cksum(m, hlen);
    m->m_flags &= ~M_PROTOFLAGS;
    error = ifp->if_output(ifp, m, sintosa(dst), ro);
    goto done;
  }
  if ((ip->ip_off & IP_DF) || (m->m_pkthdr.csum_flags & CSUM_TSO)) {
    error = EMSGSIZE;
    IPSTAT_INC(ips_cantfrag);
    goto bad;
  }
  error = ip_fragment(ip, &m, mtu, ifp->if_hwassist, sw_csum);
  // From here on the handling is that of ip_output: an error before the hand-off frees the
  // original, and after a failed fragment the remaining ones are freed.
  if (error) goto bad;
  for (; m; m = m0) {
    m0 = m->m_nextpkt;
    m->m_nextpkt = nullptr;
    if (error == 0) {
      m->m_flags &= ~M_PROTOFLAGS;
      error = ifp->if_output(ifp, m, sintosa(dst), ro);
    } else {
      m_freem(m);
    }
  }
  if (error == 0) IPSTAT_INC(ips_fragmented);
done:
  if (local_route) RO_RTFREE(ro);
  if (ia) ifa_free(&ia->ia_ifa);
  return error;
bad:
  m_freem(m);
  goto done;
}

// ---- options -------------------------------------------------------------------------------------------

mbuf *ip_insertoptions(mbuf *m, mbuf *opt, int *phlen) {
  // The buffer starts with a first-hop address, followed by the option bytes, so a 12-byte buffer
  // holds 8 bytes of options and gives a 28-byte header, ip_hl 7. The option length must be a
  // multiple of 4, which ip_pcbopts enforces. The buffer is only read and stays the caller's. If
  // the result would exceed IP_MAXPACKET or no mbuf is available, the packet is returned unchanged
  // with *phlen 0.
  auto *p = mtod(opt, ipoption *);
  ip *ip = mtod(m, struct ip *);
  unsigned optlen = static_cast<unsigned>(opt->m_len) - sizeof(p->ipopt_dst);
  if (optlen + ip->ip_len > IP_MAXPACKET) {
    *phlen = 0;
    return m;
  }
  // A non-zero first hop replaces the destination. Buffers built by ip_pcbopts hold zero here, so
  // they leave it alone.
  if (p->ipopt_dst.s_addr) ip->ip_dst = p->ipopt_dst;
  // The header can slide forward only if the mbuf has its own internal storage and enough free
  // space before the data. Otherwise a new mbuf is put in front to hold header and options.
  if ((m->m_flags & M_EXT) || m->m_data - optlen < m->m_pktdat) {
    mbuf *n = m_gethdr(M_DONTWAIT, MT_DATA);
    if (!n) {
      *phlen = 0;
      return m;
    }
    m_move_pkthdr(n, m);
    n->m_pkthdr.rcvif = nullptr;
    n->m_pkthdr.len += static_cast<int>(optlen);
    // The old header is cut off the first mbuf, but its bytes stay in place, so ip can still be
    // copied from below.
    m->m_len -= static_cast<int>(sizeof(struct ip));
    m->m_data += sizeof(struct ip);
    n->m_next = m;
    m = n;
    m->m_len = static_cast<int>(optlen + sizeof(struct ip));
    m->m_data += max_linkhdr;
    std::memcpy(mtod(m, void *), ip, sizeof(struct ip));
  } else {
    m->m_data -= optlen;
    m->m_len += static_cast<int>(optlen);
    m->m_pkthdr.len += static_cast<int>(optlen);
    // With fewer than 20 bytes of options the old and new header overlap, hence memmove.
    std::memmove(mtod(m, void *), ip, sizeof(struct ip));
  }
  ip = mtod(m, struct ip *);
  std::memcpy(ip + 1, p->ipopt_list, optlen);
  *phlen = static_cast<int>(sizeof(struct ip) + optlen);
  ip->ip_v = IPVERSION;
  ip->ip_hl = static_cast<uint8_t>(*phlen >> 2);
  ip->ip_len = static_cast<uint16_t>(ip->ip_len + optlen);
  return m;
}

// Copies the options that are copied into every fragment; their length.
int ip_optcopy(struct ip *ip, struct ip *jp) {
  // The output never outgrows the input: options are copied or skipped, and the padding only
  // rounds up to 4 bytes, as the source header already is. NOPs are kept; an end marker or a
  // malformed length stops the walk.
  u_char *cp = reinterpret_cast<u_char *>(ip + 1), *dp = reinterpret_cast<u_char *>(jp + 1);
  int opt, optlen, cnt = (ip->ip_hl << 2) - static_cast<int>(sizeof(struct ip));
  for (; cnt > 0; cnt -= optlen, cp += optlen) {
    opt = cp[0];
    if (opt == IPOPT_EOL) break;
    if (opt == IPOPT_NOP) {
      *dp++ = IPOPT_NOP;
      optlen = 1;
      continue;
    }
    if (cnt < IPOPT_OLEN + 1) break;
    optlen = cp[IPOPT_OLEN];
    if (optlen < IPOPT_OLEN + 1 || optlen > cnt) break;
    if (optlen > cnt) optlen = cnt;
    // The top bit of the type decides: a source route (131) is copied, a record route (7) is not.
    if (IPOPT_COPIED(opt)) {
      std::memcpy(dp, cp, static_cast<size_t>(optlen));
      dp += optlen;
    }
  }
  // The header length is counted in 4-byte words, so a single copied option of 7 bytes is padded
  // with one EOL to 8. The padded length is returned.
  for (optlen = static_cast<int>(dp - reinterpret_cast<u_char *>(jp + 1)); optlen & 0x3; optlen++) *dp++ = IPOPT_EOL;
  return optlen;
}

// Sets the socket's IP options from an option buffer (ipoption layout).
int ip_pcbopts(inpcb *inp, int optname, mbuf *m) {
  (void)optname;
  // Takes ownership of m: it is kept in the pcb on success and freed otherwise. The previous
  // options are released first, so after EINVAL the socket has none. An empty or null buffer
  // simply clears them.
  mbuf **pcbopt = &inp->inp_options;
  if (*pcbopt) m_free(*pcbopt);
  *pcbopt = nullptr;
  if (!m || m->m_len == 0) {
    if (m) m_free(m);
    return 0;
  }
  if (m->m_len % sizeof(int32_t)) goto bad;
  // The first-hop slot of ipoption comes first: make room for it.
  if (m->m_data + m->m_len + sizeof(in_addr) >= &m->m_dat[MLEN]) goto bad;
  {
    int cnt = m->m_len;
    m->m_len += static_cast<int>(sizeof(in_addr));
    u_char *cp = mtod(m, u_char *) + sizeof(in_addr);
    // Moves the options up by 4 bytes and zeroes the slot in front, which ip_insertoptions reads
    // as no first hop.
    std::memmove(cp, mtod(m, void *), static_cast<size_t>(cnt));
    std::memset(mtod(m, void *), 0, sizeof(in_addr));
    int optlen;
    for (; cnt > 0; cnt -= optlen, cp += optlen) {
      int opt = cp[IPOPT_OPTVAL];
      if (opt == IPOPT_EOL) break;
      if (opt == IPOPT_NOP) {
        optlen = 1;
        continue;
      }
      if (cnt < IPOPT_OLEN + 1) goto bad;
      optlen = cp[IPOPT_OLEN];
      // A length below 2 would stall the walk, and one beyond the remaining bytes would run past
      // the buffer.
      if (optlen < IPOPT_OLEN + 1 || optlen > cnt) goto bad;
      // Source routes are not sent from here: the stack does not route.
      if (opt == IPOPT_LSRR || opt == IPOPT_SSRR) goto bad;
    }
    // The limit is 40 bytes of options, all that a 60-byte maximum header leaves, plus the 4-byte
    // slot.
    if (m->m_len > MAX_IPOPTLEN + static_cast<int>(sizeof(in_addr))) goto bad;
    *pcbopt = m;
    return 0;
  }
bad:
  m_free(m);
  return EINVAL;
}

// ---- socket options ---------------------------------------------------------------------------------------

int ip_ctloutput(socket *so, sockopt *sopt) {
  inpcb *inp = sotoinpcb(so);
  int error = 0, optval;
  if (sopt->sopt_level != IPPROTO_IP) {
    if (sopt->sopt_level == SOL_SOCKET && sopt->sopt_dir == SOPT_SET) {
      // The socket layer has already stored the new number in the socket. It is copied to the pcb
      // because both output routines take the routing table for their lookups from there.
      if (sopt->sopt_name == SO_SETFIB) {
        INP_WLOCK(inp);
        inp->inp_inc.inc_fibnum = static_cast<uint16_t>(so->so_fibnum);
        INP_WUNLOCK(inp);
        return 0;
      }
      // Other socket-level settings need nothing from IP and are accepted without effect.
      return 0;
    }
    return EINVAL;
  }
  switch (sopt->sopt_dir) {
    case SOPT_SET:
      switch (sopt->sopt_name) {
        case IP_OPTIONS: {
          // The options must fit in a single plain mbuf, since ip_pcbopts works on one contiguous
          // buffer.
          if (sopt->sopt_valsize > MLEN) return EMSGSIZE;
          mbuf *m = m_get(sopt->sopt_td ? M_WAIT : M_DONTWAIT, MT_DATA);
          if (!m) return ENOBUFS;
          m->m_len = static_cast<int>(sopt->sopt_valsize);
          error = sooptcopyin(sopt, mtod(m, char *), static_cast<size_t>(m->m_len), static_cast<size_t>(m->m_len));
          if (error) {
            m_free(m);
            return error;
          }
          INP_WLOCK(inp);
          // No free is needed after a failure here: ip_pcbopts has already disposed of the mbuf.
          error = ip_pcbopts(inp, sopt->sopt_name, m);
          INP_WUNLOCK(inp);
          return error;
        }
        case IP_TOS:
        case IP_TTL:
        case IP_MINTTL:
        case IP_RECVOPTS:
        case IP_RECVRETOPTS:
        case IP_RECVDSTADDR:
        case IP_RECVTTL:
        case IP_RECVIF:
        case IP_FAITH:
        case IP_ONESBCAST:
        case IP_DONTFRAG:
        case IP_PKTINFO:
          error = sooptcopyin(sopt, &optval, sizeof optval, sizeof optval);
          if (error) break;
          switch (sopt->sopt_name) {
            case IP_TOS:
              inp->inp_ip_tos = static_cast<u_char>(optval);
              break;
            case IP_TTL:
              inp->inp_ip_ttl = static_cast<u_char>(optval);
              break;
            case IP_MINTTL:
              if (optval >= 0 && optval <= MAXTTL)
                inp->inp_ip_minttl = static_cast<u_char>(optval);
              else
                error = EINVAL;
              break;
            default: {
              // The last arm catches whatever is left, here IP_PKTINFO. An option added to the
              // outer case list therefore needs its own arm, both here and in the matching table
              // under SOPT_GET.
              int bit = sopt->sopt_name == IP_RECVOPTS      ? INP_RECVOPTS
                        : sopt->sopt_name == IP_RECVRETOPTS ? INP_RECVRETOPTS
                        : sopt->sopt_name == IP_RECVDSTADDR ? INP_RECVDSTADDR
                        : sopt->sopt_name == IP_RECVTTL     ? INP_RECVTTL
                        : sopt->sopt_name == IP_RECVIF      ? INP_RECVIF
                        : sopt->sopt_name == IP_FAITH       ? INP_FAITH
                        : sopt->sopt_name == IP_ONESBCAST   ? INP_ONESBCAST
                        : sopt->sopt_name == IP_DONTFRAG    ? INP_DONTFRAG
                                                            : INP_PKTINFO;
              INP_WLOCK(inp);
              if (optval)
                inp->inp_flags |= bit;
              else
                inp->inp_flags &= ~bit;
              INP_WUNLOCK(inp);
              break;
            }
          }
          break;
        case IP_MULTICAST_IF:
        case IP_MULTICAST_VIF:
        case IP_MULTICAST_TTL:
        case IP_MULTICAST_LOOP:
        case IP_ADD_MEMBERSHIP:
        case IP_DROP_MEMBERSHIP:
        case IP_ADD_SOURCE_MEMBERSHIP:
        case IP_DROP_SOURCE_MEMBERSHIP:
        case IP_BLOCK_SOURCE:
        case IP_UNBLOCK_SOURCE:
          error = inp_setmoptions(inp, sopt);
          break;
        case IP_PORTRANGE:
          error = sooptcopyin(sopt, &optval, sizeof optval, sizeof optval);
          if (error) break;
          INP_WLOCK(inp);
          // The two range flags exclude each other, so setting one clears the other. An unknown
          // value leaves both as they were.
          switch (optval) {
            case IP_PORTRANGE_DEFAULT:
              inp->inp_flags &= ~(INP_LOWPORT | INP_HIGHPORT);
              break;
            case IP_PORTRANGE_HIGH:
              inp->inp_flags &= ~INP_LOWPORT;
              inp->inp_flags |= INP_HIGHPORT;
              break;
            case IP_PORTRANGE_LOW:
              inp->inp_flags &= ~INP_HIGHPORT;
              inp->inp_flags |= INP_LOWPORT;
              break;
            default:
              error = EINVAL;
              break;
          }
          INP_WUNLOCK(inp);
          break;
        default:
          error = ENOPROTOOPT;
          break;
      }
      break;
    case SOPT_GET:
      switch (sopt->sopt_name) {
        case IP_OPTIONS:
        case IP_RETOPTS:
          // The first-hop slot is internal and is skipped, so the caller reads back exactly the
          // option bytes it set. Without options the result has size 0.
          if (inp->inp_options)
            error = sooptcopyout(sopt, mtod(inp->inp_options, char *) + sizeof(in_addr),
                                 static_cast<size_t>(inp->inp_options->m_len) - sizeof(in_addr));
          else
            sopt->sopt_valsize = 0;
          break;
        case IP_TOS:
        case IP_TTL:
        case IP_MINTTL:
        case IP_RECVOPTS:
        case IP_RECVRETOPTS:
        case IP_RECVDSTADDR:
        case IP_RECVTTL:
        case IP_RECVIF:
        case IP_PORTRANGE:
        case IP_FAITH:
        case IP_ONESBCAST:
        case IP_DONTFRAG:
        case IP_PKTINFO:
          switch (sopt->sopt_name) {
            case IP_TOS:
              optval = inp->inp_ip_tos;
              break;
            case IP_TTL:
              optval = inp->inp_ip_ttl;
              break;
            case IP_MINTTL:
              optval = inp->inp_ip_minttl;
              break;
            case IP_PORTRANGE:
              optval = (inp->inp_flags & INP_HIGHPORT) ? IP_PORTRANGE_HIGH
                       : (inp->inp_flags & INP_LOWPORT) ? IP_PORTRANGE_LOW
                                                        : 0;
              break;
            default: {
              int bit = sopt->sopt_name == IP_RECVOPTS      ? INP_RECVOPTS
                        : sopt->sopt_name == IP_RECVRETOPTS ? INP_RECVRETOPTS
                        : sopt->sopt_name == IP_RECVDSTADDR ? INP_RECVDSTADDR
                        : sopt->sopt_name == IP_RECVTTL     ? INP_RECVTTL
                        : sopt->sopt_name == IP_RECVIF      ? INP_RECVIF
                        : sopt->sopt_name == IP_FAITH       ? INP_FAITH
                        : sopt->sopt_name == IP_ONESBCAST   ? INP_ONESBCAST
                        : sopt->sopt_name == IP_DONTFRAG    ? INP_DONTFRAG
                                                            : INP_PKTINFO;
              optval = (inp->inp_flags & bit) ? 1 : 0;
              break;
            }
          }
          error = sooptcopyout(sopt, &optval, sizeof optval);
          break;
        case IP_MULTICAST_IF:
        case IP_MULTICAST_VIF:
        case IP_MULTICAST_TTL:
        case IP_MULTICAST_LOOP:
          error = inp_getmoptions(inp, sopt);
          break;
        default:
          error = ENOPROTOOPT;
          break;
      }
      break;
  }
  return error;
}

in_ifaddr *ip_rtaddr(in_addr dst, u_int fibnum) {
  // Finds the local address a packet to dst would leave from, by a temporary route lookup; null if
  // there is no route. The caller must release the returned address with ifa_free.
  route sro{};
  *reinterpret_cast<sockaddr_in *>(&sro.ro_dst) = make_sin(dst.s_addr);
  in_rtalloc_ign(&sro, 0, fibnum);
  if (!sro.ro_rt) return nullptr;
  in_ifaddr *ia = ifatoia(sro.ro_rt->rt_ifa);
  // Taken before the route is released, since the route's own hold on the address may end there.
  ifa_ref(&ia->ia_ifa);
  RO_RTFREE(&sro);
  return ia;
}

}  // namespace bsd
