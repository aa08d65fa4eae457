// The datagram library's entry points for the interface driver (see
// if_hstk_qel.h). This file includes the host's headers and none of the
// stack's.
#include "bsd/dev/if_hstk_qel.h"

#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "kop.h"
#include "qel.h"

namespace bsd {

int hstk_qel_getifaddrs(hstk_adapter_addr **list) {
  *list = nullptr;
  kop_ifaddrs *kl = nullptr;
  int count = 0;
  int rc = kop_getifaddrs(&kl, 1, &count);
  if (rc) return rc;
  hstk_adapter_addr **tail = list;
  for (kop_ifaddrs *k = kl; k; k = k->kop_ifa_next) {
    auto *a = static_cast<hstk_adapter_addr *>(std::calloc(1, sizeof(hstk_adapter_addr)));
    if (!a) {
      hstk_qel_freeifaddrs(*list);
      *list = nullptr;
      kop_freeifaddrs(kl);
      return ENOMEM;
    }
    std::snprintf(a->name, sizeof(a->name), "%s", k->kop_ifa_name);
    a->addr = k->kop_ifa_ipaddr;
    a->netmask = k->kop_ifa_netmask;
    a->bcast = k->kop_ifa_bcastaddr;
    std::memcpy(a->mac, k->kop_ifa_macaddr, sizeof(a->mac));
    *tail = a;
    tail = &a->next;
  }
  if (kl) kop_freeifaddrs(kl);
  return 0;
}

void hstk_qel_freeifaddrs(hstk_adapter_addr *list) {
  while (list) {
    hstk_adapter_addr *next = list->next;
    std::free(list);
    list = next;
  }
}

uint16_t hstk_qel_vlan_tag_by_name(const char *ifname) { return kop_get_vlan_tag(ifname); }

int hstk_qel_open(uint32_t addr, int flags, hstk_ep_t *ep) {
  in_addr a{addr};
  return qel_open(&a, flags, ep);
}

int hstk_qel_open_by_perm_mac(const uint8_t mac[6], uint32_t addr, int flags, hstk_ep_t *ep) {
  in_addr a{addr};
  uint8_t m[6];
  std::memcpy(m, mac, sizeof(m));
  return qel_open_by_perm_mac(m, &a, flags, ep);
}

int hstk_qel_close(hstk_ep_t ep) { return qel_close(ep); }
int hstk_qel_handle(hstk_ep_t ep) { return qel_device_handle(ep); }

int hstk_qel_filter_add(hstk_ep_t ep, int ip_proto, uint16_t vlan, uint32_t addr, uint16_t port, uint16_t tag) {
  return qel_filter_add(ep, ip_proto, vlan, addr, port, tag, 0);
}

int hstk_qel_filter_del(hstk_ep_t ep, int ip_proto, uint16_t vlan, uint32_t addr, uint16_t port, uint16_t tag) {
  return qel_filter_del(ep, ip_proto, vlan, addr, port, tag);
}

int hstk_qel_raw_send(hstk_ep_t ep, const uint8_t *hdr, int hdrlen, uint32_t csum_partial, int csum_offset,
                      const uint8_t *payload, int paylen, int flags) {
  return qel_raw_send(ep, hdr, hdrlen, csum_partial, csum_offset, payload, paylen, flags);
}

int hstk_qel_raw_recv_peek(hstk_ep_t ep) { return qel_raw_recv_peek(ep); }

int hstk_qel_raw_recv_len(hstk_ep_t ep, void *scratch, size_t *len) {
  return qel_raw_recv(ep, QEL_RECV_PEEK, scratch, len, nullptr);
}

int hstk_qel_raw_recv_nb(hstk_ep_t ep, void *dst, size_t *len, uint64_t *timestamp, int *tag) {
  return qel_raw_recv_nb(ep, dst, len, timestamp, tag);
}

int hstk_qel_open_soft(hstk_ep_t ep, int *handle) { return qel__open_soft(ep, handle); }
int hstk_qel_post_soft(int handle) { return qel__post_soft_data(handle); }

int hstk_qel_resolve_mac(hstk_ep_t ep, uint32_t src, uint32_t dst, uint8_t mac[6]) {
  return qel__resolve_mac(ep, src, dst, mac);
}

// ppoll: no interposer stands in front of it, it takes descriptors of any
// number (a select set ends at 1024) and waits to the microsecond.
int hstk_qel_wait_readable(const int *fds, int nfds, long timeout_us, bool *ready, const void *sleep_mask) {
  constexpr int kMax = 64;
  pollfd p[kMax];
  int n = nfds < kMax ? nfds : kMax;
  for (int i = 0; i < n; i++) p[i] = pollfd{fds[i], POLLIN, 0};
  timespec ts{timeout_us / 1000000, (timeout_us % 1000000) * 1000};
  int r = ppoll(p, static_cast<nfds_t>(n), timeout_us < 0 ? nullptr : &ts, static_cast<const sigset_t *>(sleep_mask));
  if (r > 0 && ready) {
    for (int i = 0; i < n; i++) ready[i] = (p[i].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0;
  }
  return r;
}

void hstk_qel_perror(const char *prefix) { std::perror(prefix); }

uint64_t hstk_qel_cycles() { return kop_get_cycles(); }
uint64_t hstk_qel_cycles_per_second() { return kop_cycles_per_second(); }

}  // namespace bsd
