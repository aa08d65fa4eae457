// The Ethernet layer, IPv4 only: output resolves the next hop through ARP
// (or a valid link-layer entry cached in the route), adds the header and,
// on a VLAN interface, the 802.1Q tag, and hands the frame to the
// interface's transmit operation whatever the interface state; input sends
// IPv4 straight to ip_input and ARP to the ARP netisr; every other frame is
// dropped. Attach, ioctls, multicast mapping and the CRCs are the usual
// Ethernet ones.
//
// Callers: ip_output (if_output), the interface drivers (if_input,
// ether_demux). Below: ARP, netisr dispatch, the interface's if_transmit.

#include <cstdio>
#include <cstring>

#include "bsd/net/ethernet.h"
#include "bsd/net/if_dl.h"
#include "bsd/net/if_llatbl.h"
#include "bsd/net/if_types.h"
#include "bsd/net/if_var.h"
#include "bsd/net/netisr.h"
#include "bsd/net/route.h"
#include "bsd/netinet/if_ether.h"
#include "bsd/netinet/ip_var.h"
#include "bsd/sys/callout.h"
#include "bsd/sys/malloc.h"
#include "bsd/sys/mbuf.h"
#include "bsd/sys/sockio.h"
#include "bsd/sys/systm.h"

namespace bsd {

MALLOC_DECLARE(M_IFMADDR);

const uint8_t etherbroadcastaddr[ETHER_ADDR_LEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// The link-layer entry cached in a route: kept only while it holds a valid
// address; the route holds a reference to it. Its address is read with one
// load and no lock (lle_set_addr writes it whole), so a neighbour's change
// reaches the next frame as it did under the lock.
static bool cached_lle_valid(route *ro) {
  llentry *lle = ro->ro_lle;
  if (!lle) return false;
  uint16_t flags = __atomic_load_n(&lle->la_flags, __ATOMIC_ACQUIRE);
  if ((flags & LLE_VALID) && !(flags & LLE_DELETED)) return true;
  LLE_FREE(lle);
  ro->ro_lle = nullptr;
  return false;
}

int ether_output(ifnet *ifp, mbuf *m, sockaddr *dst, route *ro) {
  u_char edst[ETHER_ADDR_LEN];
  u_short type;
  int error;
  rtentry *rt0 = ro ? ro->ro_rt : nullptr;
  bool use_cache = ro && !(m->m_flags & (M_BCAST | M_MCAST));

  switch (dst->sa_family) {
    case AF_INET:
      if (use_cache && cached_lle_valid(ro)) {
        uint64_t w = lle_addr_word(ro->ro_lle);
        std::memcpy(edst, &w, ETHER_ADDR_LEN);
      } else {
        llentry *lle = nullptr;
        error = arpresolve(ifp, rt0, m, dst, edst, use_cache ? &lle : nullptr);
        if (error) return error == EWOULDBLOCK ? 0 : error;
        if (lle && use_cache) {
          // arpresolve handed a reference: the route keeps it.
          if (ro->ro_lle) LLE_FREE(ro->ro_lle);
          ro->ro_lle = lle;
        } else if (lle) {
          LLE_FREE(lle);
        }
      }
      type = htons(ETHERTYPE_IP);
      break;
    case AF_ARP: {
      auto *ah = mtod(m, arphdr *);
      ah->ar_hrd = htons(ARPHRD_ETHER);
      switch (ntohs(ah->ar_op)) {
        case ARPOP_REVREQUEST:
        case ARPOP_REVREPLY:
          type = htons(ETHERTYPE_REVARP);
          break;
        default:
          type = htons(ETHERTYPE_ARP);
          break;
      }
      if (m->m_flags & M_BCAST)
        std::memcpy(edst, ifp->if_broadcastaddr, ETHER_ADDR_LEN);
      else
        std::memcpy(edst, mtod(m, char *) + sizeof(arphdr) + ah->ar_hln + ah->ar_pln, ETHER_ADDR_LEN);  // the target hardware address
      break;
    }
    case AF_UNSPEC: {
      auto *eh = reinterpret_cast<const ether_header *>(dst->sa_data);
      std::memcpy(edst, eh->ether_dhost, ETHER_ADDR_LEN);
      type = eh->ether_type;
      break;
    }
    default:
      if_printf(ifp, "can't handle af%d\n", dst->sa_family);
      m_freem(m);
      return EAFNOSUPPORT;
  }

  M_PREPEND(m, ETHER_HDR_LEN, M_DONTWAIT);
  if (!m) return ENOBUFS;
  auto *eh = mtod(m, ether_header *);
  eh->ether_type = type;
  std::memcpy(eh->ether_dhost, edst, ETHER_ADDR_LEN);
  std::memcpy(eh->ether_shost, IF_LLADDR(ifp), ETHER_ADDR_LEN);
  if (ifp->if_vlan_tag) {
    m = ether_vlanencap(m, ntohs(ifp->if_vlan_tag));
    if (!m) {
      ifp->if_oerrors++;
      return ENOBUFS;
    }
  }
  return ifp->if_transmit(ifp, m);
}

mbuf *ether_vlanencap(mbuf *m, uint16_t tag) {
  M_PREPEND(m, ETHER_VLAN_ENCAP_LEN, M_DONTWAIT);
  if (!m) return nullptr;
  if (m->m_len < static_cast<int>(sizeof(ether_vlan_header))) {
    m = m_pullup(m, sizeof(ether_vlan_header));
    if (!m) return nullptr;
  }
  // The addresses move to the front; the tag goes between them and the type.
  std::memmove(mtod(m, char *), mtod(m, char *) + ETHER_VLAN_ENCAP_LEN, 2 * ETHER_ADDR_LEN);
  // The original type is already where the tagged header keeps it.
  auto *evl = mtod(m, ether_vlan_header *);
  evl->evl_encap_proto = htons(ETHERTYPE_VLAN);
  evl->evl_tag = htons(tag);
  return m;
}

void ether_input(ifnet *ifp, mbuf *m) {
  ifp->if_ibytes += static_cast<u_long>(m->m_pkthdr.len);
  if (m->m_len < ETHER_HDR_LEN) {
    // A header split over mbufs (or a runt): make it contiguous or drop.
    if (m->m_pkthdr.len < ETHER_HDR_LEN || !(m = m_pullup(m, ETHER_HDR_LEN))) {
      ifp->if_ierrors++;
      if (m) m_freem(m);
      return;
    }
  }
  if (!m->m_pkthdr.rcvif) m->m_pkthdr.rcvif = ifp;
  auto *eh = mtod(m, ether_header *);
  if (eh->ether_type == htons(ETHERTYPE_IP)) {
    if (ETHER_IS_MULTICAST(eh->ether_dhost))
      m->m_flags |= std::memcmp(eh->ether_dhost, etherbroadcastaddr, ETHER_ADDR_LEN) == 0 ? M_BCAST : M_MCAST;
    m_adj(m, ETHER_HDR_LEN);
    ip_input(m);
    return;
  }
  ether_demux(ifp, m);
}

void ether_demux(ifnet *ifp, mbuf *m) {
  if (m->m_len < ETHER_HDR_LEN && !(m = m_pullup(m, ETHER_HDR_LEN))) return;
  auto *eh = mtod(m, ether_header *);
  u_short ether_type = ntohs(eh->ether_type);
  if (ETHER_IS_MULTICAST(eh->ether_dhost))
    m->m_flags |= std::memcmp(eh->ether_dhost, etherbroadcastaddr, ETHER_ADDR_LEN) == 0 ? M_BCAST : M_MCAST;
  m_adj(m, ETHER_HDR_LEN);
  u_int isr;
  switch (ether_type) {
    case ETHERTYPE_IP:
      isr = NETISR_IP;
      break;
    case ETHERTYPE_ARP:
      if (ifp->if_flags & IFF_NOARP) {
        m_freem(m);
        return;
      }
      isr = NETISR_ARP;
      break;
    default:
      // No netgraph node takes orphans here: the frame is dropped.
      ifp->if_noproto++;
      m_freem(m);
      return;
  }
  netisr_dispatch(isr, m);
}

// ---- attach and ioctls --------------------------------------------------------------------------

static int ether_resolvemulti(ifnet *ifp, sockaddr **llsa, sockaddr *sa) {
  switch (sa->sa_family) {
    case AF_LINK: {
      auto *sdl = reinterpret_cast<sockaddr_dl *>(sa);
      if (!ETHER_IS_MULTICAST(reinterpret_cast<u_char *>(LLADDR(sdl)))) return EADDRNOTAVAIL;
      *llsa = nullptr;
      return 0;
    }
    case AF_INET: {
      auto *sin = reinterpret_cast<sockaddr_in *>(sa);
      if (!IN_MULTICAST(ntohl(sin->sin_addr.s_addr))) return EADDRNOTAVAIL;
      auto *sdl = static_cast<sockaddr_dl *>(kern_malloc(sizeof(sockaddr_dl), M_IFMADDR, M_NOWAIT | M_ZERO));
      if (!sdl) return ENOMEM;
      sdl->sdl_len = sizeof(*sdl);
      sdl->sdl_family = AF_LINK;
      sdl->sdl_index = ifp->if_index;
      sdl->sdl_type = IFT_ETHER;
      sdl->sdl_alen = ETHER_ADDR_LEN;
      ETHER_MAP_IP_MULTICAST(sin->sin_addr.s_addr, reinterpret_cast<u_char *>(LLADDR(sdl)));
      *llsa = reinterpret_cast<sockaddr *>(sdl);
      return 0;
    }
    default:
      return EAFNOSUPPORT;
  }
}

void ether_ifattach(ifnet *ifp, const u_int8_t *lla) {
  ifp->if_addrlen = ETHER_ADDR_LEN;
  ifp->if_hdrlen = ETHER_HDR_LEN;
  if_attach(ifp);
  if (ifp->if_mtu == 0) ifp->if_mtu = ETHERMTU;
  ifp->if_output = ether_output;
  ifp->if_input = ether_input;
  ifp->if_resolvemulti = ether_resolvemulti;
  if (ifp->if_baudrate == 0) ifp->if_baudrate = 10000000;
  ifp->if_broadcastaddr = etherbroadcastaddr;
  auto *sdl = reinterpret_cast<sockaddr_dl *>(ifp->if_addr->ifa_addr);
  sdl->sdl_type = IFT_ETHER;
  sdl->sdl_alen = ETHER_ADDR_LEN;
  std::memcpy(LLADDR(sdl), lla, ETHER_ADDR_LEN);
  bpfattach(ifp, DLT_EN10MB, ETHER_HDR_LEN);
  if (hstk_verbose) if_printf(ifp, "Ethernet address: %s\n", ether_sprintf(lla));
}

void ether_ifdetach(ifnet *ifp) {
  bpfdetach(ifp);
  if_detach(ifp);
}

int ether_ioctl(ifnet *ifp, u_long cmd, caddr_t data) {
  auto *ifa = reinterpret_cast<ifaddr *>(data);
  auto *ifr = reinterpret_cast<ifreq *>(data);
  switch (cmd) {
    case SIOCSIFADDR:
      ifp->if_flags |= IFF_UP;
      if (ifp->if_init) ifp->if_init(ifp->if_softc);
      if (ifa->ifa_addr->sa_family == AF_INET) arp_ifinit(ifp, ifa);
      return 0;
    case SIOCGIFADDR: {
      auto *sa = &ifr->ifr_addr;
      std::memcpy(sa->sa_data, IF_LLADDR(ifp), ETHER_ADDR_LEN);
      return 0;
    }
    case SIOCSIFMTU:
      if (ifr->ifr_mtu > ETHERMTU) return EINVAL;
      ifp->if_mtu = static_cast<u_long>(ifr->ifr_mtu);
      return 0;
    default:
      return EINVAL;
  }
}

// ---- helpers --------------------------------------------------------------------------------------

char *ether_sprintf(const u_char *ap) {
  static thread_local char etherbuf[18];
  snprintf(etherbuf, sizeof(etherbuf), "%02x:%02x:%02x:%02x:%02x:%02x", ap[0], ap[1], ap[2], ap[3], ap[4], ap[5]);
  return etherbuf;
}

uint32_t ether_crc32_le(const uint8_t *buf, size_t len) {
  uint32_t crc = 0xffffffff;
  for (size_t i = 0; i < len; i++) {
    crc ^= buf[i];
    for (int b = 0; b < 8; b++) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
  }
  return crc;
}

uint32_t ether_crc32_be(const uint8_t *buf, size_t len) {
  uint32_t crc = 0xffffffff;
  for (size_t i = 0; i < len; i++) {
    uint8_t data = buf[i];
    for (int b = 0; b < 8; b++, data >>= 1) {
      uint32_t carry = ((crc & 0x80000000) ? 1 : 0) ^ (data & 0x01);
      crc <<= 1;
      if (carry) crc = (crc ^ 0x04c11db6) | carry;
    }
  }
  return crc;
}

}  // namespace bsd
