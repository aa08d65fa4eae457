/*
 * qel__ipdefs.h - wire header layouts the library builds and parses.
 *
 * Plain packed structs in network byte order; every multi-byte field is
 * read and written with the helpers of qel__iputils.h, never through a
 * misaligned pointer into the receive ring.
 */
#ifndef QEL__IPDEFS_H
#define QEL__IPDEFS_H

#include <stddef.h>
#include <stdint.h>

#define QEL_ETH_ALEN 6
#define QEL_ETH_HLEN 14
#define QEL_VLAN_HLEN 4
#define QEL_IP_HLEN 20
#define QEL_UDP_HLEN 8

#define QEL_ETHERTYPE_IP 0x0800
#define QEL_ETHERTYPE_VLAN 0x8100
#define QEL_ETHERTYPE_IPV6 0x86dd

#define QEL_IPPROTO_TCP 6
#define QEL_IPPROTO_UDP 17
#define QEL_IPPROTO_KEYFRAME 253

#define QEL_IP_VHL_PLAIN 0x45 /* version 4, 20-byte header */
#define QEL_IP_DF 0x4000
#define QEL_IP_FRAG_MASK 0x3fff

/* Header bytes of a UDP datagram as sent: Ethernet, IPv4, UDP. */
#define QEL_UDP_FRAME_HDRLEN (QEL_ETH_HLEN + QEL_IP_HLEN + QEL_UDP_HLEN)
#define QEL_UDP_FRAME_HDRLEN_VLAN (QEL_UDP_FRAME_HDRLEN + QEL_VLAN_HLEN)
/* Largest datagram payload the IPv4 total length can carry. */
#define QEL_UDP_MAX_PAYLOAD (0xffff - QEL_IP_HLEN - QEL_UDP_HLEN)

struct __attribute__((packed)) qel_ethhdr {
  uint8_t dst[QEL_ETH_ALEN];
  uint8_t src[QEL_ETH_ALEN];
  uint16_t type;
};

struct __attribute__((packed)) qel_iphdr {
  uint8_t vhl;
  uint8_t tos;
  uint16_t tot_len;
  uint16_t id;
  uint16_t frag_off;
  uint8_t ttl;
  uint8_t proto;
  uint16_t check;
  uint32_t saddr;
  uint32_t daddr;
};

struct __attribute__((packed)) qel_udphdr {
  uint16_t sport;
  uint16_t dport;
  uint16_t len;
  uint16_t check;
};

#ifdef __cplusplus
static_assert(sizeof(struct qel_ethhdr) == 14, "ethernet header");
static_assert(sizeof(struct qel_iphdr) == 20, "ipv4 header");
static_assert(sizeof(struct qel_udphdr) == 8, "udp header");
#endif

#endif
