/*
 * kop_ifaddrs.h - boards, NIC ids and the host interfaces that belong to
 * adapters.
 *
 * A NIC id is a 48-bit MAC in an unsigned 64-bit value, first MAC byte in
 * bits 47-40.
 */
#ifndef KOP_IFADDRS_H
#define KOP_IFADDRS_H

#include "kop_types.h"
#include "nrq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KOP_NIC_ID_STR_LEN 18 /* "xx:xx:xx:xx:xx:xx" and its NUL */
#define KOP_IFNAME_SLOT 16    /* name slot; names are cut to 15 chars */

/* One adapter board as the driver reports it. */
typedef struct kop_nic_info {
  uint32_t boardnum;
  uint32_t nic_type;
  uint64_t nic_id;            /* permanent MAC */
  uint32_t nic_max_endpoints;
  uint32_t nic_link_state;    /* bit 0: link up */
  uint64_t curr_nic_id;       /* current MAC (the permanent one if unknown) */
} kop_nic_info;
NRQ_ASSERT_SIZE(kop_nic_info, 32);
NRQ_ASSERT_OFFSET(kop_nic_info, nic_id, 8);
NRQ_ASSERT_OFFSET(kop_nic_info, curr_nic_id, 24);

/* kop_ifa_flags bits */
#define KOP_IFA_MULTICAST 1
#define KOP_IFA_BROADCAST 2

/*
 * One host interface address on an adapter. A list is one allocation:
 * the records, then their 16-byte name slots; free it with kop_freeifaddrs.
 */
typedef struct kop_ifaddrs {
  struct kop_ifaddrs *kop_ifa_next;
  char *kop_ifa_name;
  uint32_t kop_ifa_flags;
  uint32_t kop_ifa_ipaddr;    /* network order, 0 when absent */
  uint32_t kop_ifa_netmask;   /* network order, 0 when absent */
  uint32_t kop_ifa_bcastaddr; /* network order, 0 when absent */
  uint32_t kop_ifa_boardnum;
  uint64_t kop_ifa_nicid;     /* the board's permanent id */
  uint8_t kop_ifa_macaddr[6]; /* from kop_ifa_nicid */
  uint8_t kop_ifa_pad[2];
  uint32_t kop_ifa_max_endpoints;
  uint32_t kop_ifa_link_state;
} kop_ifaddrs;

uint64_t kop_macaddr_to_nic_id(const uint8_t mac[6]);
void kop_nic_id_to_macaddr(uint64_t nic_id, uint8_t mac[6]);
/* "%02x:..:%02x" into buf of `size` bytes, always terminated. */
void kop_nic_id_to_str(uint64_t nic_id, char *buf, size_t size);

/* MAC of a host interface (SIOCGIFHWADDR); errno on failure. */
int kop_get_macaddr(const char *ifname, uint8_t mac[6]);
/* Index of the first board whose current id is the interface's MAC, or -1. */
int kop_match_macaddr(const char *ifname, const kop_nic_info *nics, int count);

/* Boards of product 1; none: success, *nics NULL, *count 0. */
int kop_get_nicinfo(kop_nic_info **nics, int *count);
void kop_free_nicinfo(kop_nic_info *nics);

/*
 * Host interface addresses whose interface MAC is a board's current id
 * (only IPv4 ones with inet_only), in the host's order. None: success,
 * *list NULL, *count 0.
 */
KOP_EXPORT int kop_getifaddrs(kop_ifaddrs **list, int inet_only, int *count);
KOP_EXPORT void kop_freeifaddrs(kop_ifaddrs *list);
/* MAC of the adapter interface holding the address; ENODEV when none. */
KOP_EXPORT int kop_ifaddr_to_macaddr(uint32_t ipaddr_be32, uint8_t mac[6]);

/*
 * VLAN tag of an interface name, network order, priority bits 0xe000 set:
 * from "vlan<n>" or the digits after the first '.', n up to 4095; else 0.
 */
KOP_EXPORT uint16_t kop_get_vlan_tag(const char *ifname);

#ifdef __cplusplus
}
#endif

#endif
