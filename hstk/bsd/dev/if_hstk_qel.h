// The datagram library and the abstraction layer as the interface driver
// sees them, in plain types.
//
// The driver's files speak the stack's own network types (bsd::sockaddr,
// bsd::in_addr, AF_INET as a constant), which the host's network headers
// would redefine as macros; the library's headers pull those in. So the
// driver reaches the library only through this header, whose one source
// file is the only place where the host's side is included.
//
// Every call returns 0 or a positive errno value unless its line says more.
// Addresses, ports and VLAN tag words are in network order.
#pragma once

#include <cstddef>
#include <cstdint>

struct qel__ep;

namespace bsd {

using hstk_ep_t = ::qel__ep *;  // an adapter endpoint of the library

// One host interface address that belongs to an adapter, in the host's
// interface order.
struct hstk_adapter_addr {
  hstk_adapter_addr *next;
  char name[16];  // the host interface's name, at most 15 characters
  uint32_t addr;
  uint32_t netmask;
  uint32_t bcast;
  uint8_t mac[6];  // the board's permanent MAC
};

// The IPv4 adapter addresses; *list is null when there is none. Free with
// hstk_qel_freeifaddrs.
int hstk_qel_getifaddrs(hstk_adapter_addr **list);
void hstk_qel_freeifaddrs(hstk_adapter_addr *list);
// The VLAN tag word an interface name implies ("vlan100", "eth2.100"), 0
// for none.
uint16_t hstk_qel_vlan_tag_by_name(const char *ifname);

// Endpoints, opened without the library's own locks (the driver serialises
// sends and receives with its device spinlocks).
int hstk_qel_open(uint32_t addr, int flags, hstk_ep_t *ep);
int hstk_qel_open_by_perm_mac(const uint8_t mac[6], uint32_t addr, int flags, hstk_ep_t *ep);
int hstk_qel_close(hstk_ep_t ep);
int hstk_qel_handle(hstk_ep_t ep);  // the endpoint's descriptor, -1 for none
constexpr int HSTK_QEL_OPEN_HW_TIMESTAMPING = 0x4;

// Receive filters keyed on protocol, VLAN tag word, local address and port.
int hstk_qel_filter_add(hstk_ep_t ep, int ip_proto, uint16_t vlan, uint32_t addr, uint16_t port, uint16_t tag);
int hstk_qel_filter_del(hstk_ep_t ep, int ip_proto, uint16_t vlan, uint32_t addr, uint16_t port, uint16_t tag);

// One frame: hdr (at most 56 bytes) then payload; a checksum field at
// csum_offset > 0 inside hdr is completed from csum_partial plus the payload.
int hstk_qel_raw_send(hstk_ep_t ep, const uint8_t *hdr, int hdrlen, uint32_t csum_partial, int csum_offset,
                      const uint8_t *payload, int paylen, int flags);
// EAGAIN when no frame waits, else 0.
int hstk_qel_raw_recv_peek(hstk_ep_t ep);
// The length of the frame at the head of the ring, without taking it;
// EAGAIN when none waits.
int hstk_qel_raw_recv_len(hstk_ep_t ep, void *scratch, size_t *len);
// Takes the head frame whole into dst (which must hold it); 0 or EAGAIN.
int hstk_qel_raw_recv_nb(hstk_ep_t ep, void *dst, size_t *len, uint64_t *timestamp, int *tag);

// Soft endpoints: descriptors made readable by a matching frame or a post.
int hstk_qel_open_soft(hstk_ep_t ep, int *handle);
int hstk_qel_post_soft(int handle);

// The next hop's MAC as the host knows it.
int hstk_qel_resolve_mac(hstk_ep_t ep, uint32_t src, uint32_t dst, uint8_t mac[6]);

// Waits until one of fds is readable or timeout_us passes (-1: no limit),
// bypassing any interposed poll; ready[i] set for readable fds[i] (when
// given). sleep_mask, when given, is the host signal mask (a sigset_t) to
// sleep with. The number readable, 0 on time-out, or -1 with errno.
int hstk_qel_wait_readable(const int *fds, int nfds, long timeout_us, bool *ready, const void *sleep_mask = nullptr);

// perror: the system error of the last failed call, after prefix.
void hstk_qel_perror(const char *prefix);

uint64_t hstk_qel_cycles();
uint64_t hstk_qel_cycles_per_second();

}  // namespace bsd
