// Ethernet framing: header, addresses, types, and the Ethernet layer's
// entry points (net/if_ethersubr.cpp).
#pragma once

#include "bsd/sys/byteorder.h"
#include "bsd/sys/kdefs.h"

namespace bsd {

struct ifnet;
struct mbuf;
struct sockaddr;
struct route;

constexpr int ETHER_ADDR_LEN = 6;
constexpr int ETHER_TYPE_LEN = 2;
constexpr int ETHER_CRC_LEN = 4;
constexpr int ETHER_HDR_LEN = ETHER_ADDR_LEN * 2 + ETHER_TYPE_LEN;
constexpr int ETHER_MIN_LEN = 64;
constexpr int ETHER_MAX_LEN = 1518;
constexpr int ETHER_VLAN_ENCAP_LEN = 4;
constexpr int ETHERMTU = ETHER_MAX_LEN - ETHER_HDR_LEN - ETHER_CRC_LEN;
constexpr int ETHER_ALIGN = 2;  // puts the IPv4 header of a received frame on 4 bytes

constexpr uint16_t ETHERTYPE_IP = 0x0800;
constexpr uint16_t ETHERTYPE_ARP = 0x0806;
constexpr uint16_t ETHERTYPE_REVARP = 0x8035;
constexpr uint16_t ETHERTYPE_VLAN = 0x8100;
constexpr uint16_t ETHERTYPE_IPV6 = 0x86dd;

struct __attribute__((packed)) ether_header {
  u_char ether_dhost[ETHER_ADDR_LEN];
  u_char ether_shost[ETHER_ADDR_LEN];
  u_short ether_type;
};
struct __attribute__((packed)) ether_vlan_header {
  u_char evl_dhost[ETHER_ADDR_LEN];
  u_char evl_shost[ETHER_ADDR_LEN];
  u_short evl_encap_proto;
  u_short evl_tag;
  u_short evl_proto;
};
struct ether_addr {
  u_char octet[ETHER_ADDR_LEN];
};

constexpr u_short EVL_VLID_MASK = 0x0fff;
inline bool ETHER_IS_MULTICAST(const u_char *addr) { return (addr[0] & 0x01) != 0; }

extern const uint8_t etherbroadcastaddr[ETHER_ADDR_LEN];

// The link-layer common part of an Ethernet interface (if_l2com).
struct arpcom {
  ifnet *ac_ifp;
  void *ac_netgraph;  // never set: there is no netgraph
};

void ether_ifattach(ifnet *ifp, const u_int8_t *lla);
void ether_ifdetach(ifnet *ifp);
int ether_ioctl(ifnet *ifp, u_long cmd, caddr_t data);
int ether_output(ifnet *ifp, mbuf *m, sockaddr *dst, route *ro);
void ether_input(ifnet *ifp, mbuf *m);
void ether_demux(ifnet *ifp, mbuf *m);
// Inserts an 802.1Q header carrying tag (host order); null when no space.
mbuf *ether_vlanencap(mbuf *m, uint16_t tag);
char *ether_sprintf(const u_char *ap);
uint32_t ether_crc32_le(const uint8_t *buf, size_t len);
uint32_t ether_crc32_be(const uint8_t *buf, size_t len);

// Maps an IPv4 group (network order) to its Ethernet group address.
inline void ETHER_MAP_IP_MULTICAST(uint32_t group_net, u_char *enaddr) {
  uint32_t g = ntohl(group_net);
  enaddr[0] = 0x01;
  enaddr[1] = 0x00;
  enaddr[2] = 0x5e;
  enaddr[3] = static_cast<u_char>((g >> 16) & 0x7f);
  enaddr[4] = static_cast<u_char>(g >> 8);
  enaddr[5] = static_cast<u_char>(g);
}

}  // namespace bsd
