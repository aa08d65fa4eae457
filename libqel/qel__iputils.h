/*
 * qel__iputils.h - Internet checksums and the per-destination header
 * template of the send path.
 *
 * Sums are kept as 32-bit ones'-complement partial sums of 16-bit words in
 * memory order (RFC 1071 makes the result independent of byte order as long
 * as one order is used throughout), so a header's stored fields can be added
 * without swapping and the folded result stored back as it is.
 */
#ifndef QEL__IPUTILS_H
#define QEL__IPUTILS_H

#include <stdint.h>
#include <string.h>

#include "qel__ipdefs.h"

static inline uint16_t qel_load16(const void *p) {
  uint16_t v;
  memcpy(&v, p, sizeof v);
  return v;
}
static inline uint32_t qel_load32(const void *p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}
static inline void qel_store16(void *p, uint16_t v) { memcpy(p, &v, sizeof v); }
static inline void qel_store32(void *p, uint32_t v) { memcpy(p, &v, sizeof v); }
static inline uint16_t qel_load_be16(const void *p) {
  return __builtin_bswap16(qel_load16(p));
}
static inline uint32_t qel_load_be32(const void *p) {
  return __builtin_bswap32(qel_load32(p));
}

/* a + b with end-around carry in 32 bits. */
static inline uint32_t qel_csum_add32(uint32_t a, uint32_t b) {
  uint32_t s = a + b;
  return s + (s < a);
}

static inline uint16_t qel_csum_fold16(uint32_t s) {
  s = (s & 0xffff) + (s >> 16);
  s = (s & 0xffff) + (s >> 16);
  return (uint16_t)s;
}

/* Partial sum of len bytes in memory order (an odd tail counts as low byte). */
static inline uint32_t qel_csum_partial(const void *data, size_t len) {
  const uint8_t *p = (const uint8_t *)data;
  uint32_t s = 0;
  for (; len >= 2; p += 2, len -= 2)
    s = qel_csum_add32(s, qel_load16(p));
  if (len)
    s = qel_csum_add32(s, *p);
  return s;
}

/* The Internet checksum of a partial sum: folded and complemented. */
static inline uint16_t qel_csum_finish(uint32_t s) {
  return (uint16_t)~qel_csum_fold16(s);
}

/*
 * Header template of one destination: the request image with the headers
 * at offset 6 exactly as they go into the request, and the sums of the
 * fields that do not change per send.
 */
#define QEL_HDR_IMAGE_HDR_OFFSET 6

typedef struct qel__hdrinfo {
  uint8_t ureq_data[128];  /* room for a 64-byte aligned request image */
  uint8_t *ureq;           /* the aligned image inside ureq_data */
  uint16_t eth_proto;      /* 0x0800, or 0x8100 with a VLAN tag */
  uint8_t ip_ttl;
  uint8_t ip_proto;
  uint8_t *data;           /* image + 4 */
  uint8_t *hdr_eth;
  uint8_t *hdr_ip;
  uint8_t *hdr_udp;
  uint8_t *hdr_tcp;
  uint32_t csum_ip_partial;  /* IPv4 words, total length and checksum 0 */
  uint32_t csum_hdr_partial; /* pseudo-header and ports, no lengths */
  uint8_t hdr_len;           /* 42, or 46 with a VLAN tag */
} qel__hdrinfo;

/* Fills a template; addresses, ports and the VLAN tag as stored (network). */
static inline void qel__hdr_build(qel__hdrinfo *h, uint8_t ttl, uint8_t proto,
                                  const uint8_t src_mac[6],
                                  const uint8_t dst_mac[6], uint32_t daddr,
                                  uint32_t saddr, uint16_t dport,
                                  uint16_t sport, uint16_t vlan_be16) {
  memset(h->ureq_data, 0, sizeof h->ureq_data);
  h->ureq = (uint8_t *)(((uintptr_t)h->ureq_data + 63) & ~(uintptr_t)63);
  h->data = h->ureq + 4;
  h->hdr_eth = h->ureq + QEL_HDR_IMAGE_HDR_OFFSET;
  uint8_t *p = h->hdr_eth;
  memcpy(p, dst_mac, 6);
  memcpy(p + 6, src_mac, 6);
  p += 12;
  if (vlan_be16) {
    h->eth_proto = QEL_ETHERTYPE_VLAN;
    qel_store16(p, __builtin_bswap16(QEL_ETHERTYPE_VLAN));
    qel_store16(p + 2, vlan_be16);
    p += 4;
  } else {
    h->eth_proto = QEL_ETHERTYPE_IP;
  }
  qel_store16(p, __builtin_bswap16(QEL_ETHERTYPE_IP));
  p += 2;
  h->hdr_ip = p;
  struct qel_iphdr ip;
  memset(&ip, 0, sizeof ip);
  ip.vhl = QEL_IP_VHL_PLAIN;
  ip.frag_off = __builtin_bswap16(QEL_IP_DF);
  ip.ttl = ttl;
  ip.proto = proto;
  ip.saddr = saddr;
  ip.daddr = daddr;
  memcpy(p, &ip, sizeof ip);
  h->csum_ip_partial = qel_csum_partial(p, sizeof ip);
  h->ip_ttl = ttl;
  h->ip_proto = proto;
  p += QEL_IP_HLEN;
  h->hdr_udp = p;
  h->hdr_tcp = p;
  qel_store16(p, sport);
  qel_store16(p + 2, dport);
  h->hdr_len = (uint8_t)(p + QEL_UDP_HLEN - h->hdr_eth);
  uint32_t s = qel_csum_add32(daddr, saddr);
  s = qel_csum_add32(s, dport);
  s = qel_csum_add32(s, sport);
  s = qel_csum_add32(s, __builtin_bswap16(proto));
  h->csum_hdr_partial = s;
}

/*
 * Completes the lengths and the IPv4 checksum of a UDP template for paylen
 * bytes (paylen <= QEL_UDP_MAX_PAYLOAD); gives the UDP checksum's offset from
 * the Ethernet header and the partial sum of everything but the payload.
 */
static inline void qel__hdr_complete_udp(qel__hdrinfo *h, uint32_t paylen,
                                         int *csum_offset,
                                         uint32_t *csum_hdr) {
  uint16_t udp_len = __builtin_bswap16((uint16_t)(paylen + QEL_UDP_HLEN));
  uint16_t tot_len =
      __builtin_bswap16((uint16_t)(paylen + QEL_UDP_HLEN + QEL_IP_HLEN));
  qel_store16(h->hdr_udp + 4, udp_len);
  qel_store16(h->hdr_udp + 6, 0);
  *csum_offset = (int)(h->hdr_udp + 6 - h->hdr_eth);
  uint32_t s = qel_csum_add32(h->csum_hdr_partial, udp_len);
  *csum_hdr = qel_csum_add32(s, udp_len);
  qel_store16(h->hdr_ip + 2, tot_len);
  qel_store16(h->hdr_ip + 10,
              qel_csum_finish(qel_csum_add32(h->csum_ip_partial, tot_len)));
}

/* UDP checksum field from a partial sum: 0 goes out as 0xffff (RFC 768). */
static inline uint16_t qel_udp_csum_field(uint32_t s) {
  uint16_t c = qel_csum_finish(s);
  return c ? c : 0xffff;
}

#endif
