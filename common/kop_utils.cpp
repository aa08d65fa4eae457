// kop_utils.cpp - NIC ids, board and adapter interface lists, VLAN tags of
// interface names, element pools and the checksum copy.

#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kop.h"
#include "quor_driver.h"

namespace {

// getifaddrs result, freed on every path.
struct HostIfaddrs {
  // The null test matters because head stays null until getifaddrs succeeds, and freeifaddrs is
  // not specified to accept null.
  ifaddrs *head = nullptr;
  ~HostIfaddrs() {
    if (head) freeifaddrs(head);
  }
};

// Owns the board list for one scope, so the early returns of kop_getifaddrs need no cleanup. An
// empty list is fine, since free ignores null.
struct NicList {
  kop_nic_info *nics = nullptr;
  int count = 0;
  ~NicList() { kop_free_nicinfo(nics); }
};

// IPv4 address in network byte order, or 0 for a null or non-IPv4 sockaddr, so an IPv6 record
// carries zero addresses. The copy avoids reading a sockaddr_in through a pointer of another type.
uint32_t sin_addr_of(const sockaddr *sa) {
  if (sa == nullptr || sa->sa_family != AF_INET) return 0;
  sockaddr_in sin;
  memcpy(&sin, sa, sizeof sin);
  return sin.sin_addr.s_addr;
}

// Boards of product 1, one request after the other on one node. A host
// without the driver or without boards has an empty list.
int read_nicinfo(kop_handle_t h, kop_nic_info **out, int *count) {
  uint32_t nboards = 0;
  int rc = kop_ioctl(h, QUOR_GET_BOARD_COUNT, &nboards, sizeof nboards);
  if (rc) return rc;
  if (nboards == 0) return 0;
  auto *nics = static_cast<kop_nic_info *>(calloc(nboards, sizeof(kop_nic_info)));
  if (nics == nullptr) return ENOMEM;
  for (uint32_t i = 0; i < nboards; i++) {
    kop_nic_info &n = nics[i];
    n.boardnum = i;
    quor_get_nic_id_t id = {};
    id.board = i;
    uint32_t v = i;
    if ((rc = kop_ioctl(h, QUOR_GET_NIC_ID, &id, sizeof id))) break;
    n.nic_id = id.nic_id;
    if ((rc = kop_ioctl(h, QUOR_GET_NIC_TYPE, &v, sizeof v))) break;
    n.nic_type = v;
    if ((rc = kop_ioctl(h, QUOR_GET_MAX_ENDPOINTS, &v, sizeof v))) break;
    n.nic_max_endpoints = v;
    v = i;
    if ((rc = kop_ioctl(h, QUOR_GET_LINK_STATE, &v, sizeof v))) break;
    n.nic_link_state = v & 1;
    id = {};
    id.board = i;
    // A failure of this last request is tolerated: rc is left alone and nic_id stands in, so the
    // board can still be matched to an interface.
    n.curr_nic_id = kop_ioctl(h, QUOR_GET_CURRENT_NIC_ID, &id, sizeof id)
                        ? n.nic_id
                        : id.nic_id;
  }
  // Every break above lands here with rc set. One failing board discards the whole list, and the
  // caller's outputs stay as they were.
  if (rc) {
    free(nics);
    return rc;
  }
  *out = nics;
  *count = (int)nboards;
  return 0;
}

// The leading decimal digits as a VLAN id; -1 when there are none or the
// value exceeds 4095 (so that no large number wraps into range).
int parse_vlan_id(const char *s) {
  if (*s < '0' || *s > '9') return -1;
  int v = 0;
  for (; *s >= '0' && *s <= '9'; s++) {
    v = v * 10 + (*s - '0');
    if (v > 4095) return -1;
  }
  return v;
}

}  // namespace

extern "C" {

// The first MAC byte ends up most significant: 00:11:22:33:44:55 becomes 0x001122334455.
// kop_match_macaddr relies on this order when it compares ids.
uint64_t kop_macaddr_to_nic_id(const uint8_t mac[6]) {
  uint64_t id = 0;
  for (int i = 0; i < 6; i++) id = (id << 8) | mac[i];
  return id;
}

void kop_nic_id_to_macaddr(uint64_t nic_id, uint8_t mac[6]) {
  for (int i = 5; i >= 0; i--, nic_id >>= 8) mac[i] = (uint8_t)nic_id;
}

// The full text needs 18 bytes with its terminator; a smaller buffer gets a truncated but
// terminated string.
void kop_nic_id_to_str(uint64_t nic_id, char *buf, size_t size) {
  if (buf == nullptr || size == 0) return;
  uint8_t m[6];
  kop_nic_id_to_macaddr(nic_id, m);
  snprintf(buf, size, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3],
           m[4], m[5]);
}

int kop_get_macaddr(const char *ifname, uint8_t mac[6]) {
  kop_socket_t fd = kop_socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return errno;
  ifreq ifr = {};
  // ifr starts zeroed and one byte is held back, so the name is terminated even when it is cut.
  strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
  int rc = kop_ioctl(fd, SIOCGIFHWADDR, &ifr, sizeof ifr);
  if (rc == 0) memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
  kop_closesocket(fd);
  return rc;
}

// Returns an index into nics, not a board number, and the first match wins. It compares
// curr_nic_id, the address in use now. An interface whose MAC cannot be read counts as no match.
int kop_match_macaddr(const char *ifname, const kop_nic_info *nics,
                      int count) {
  uint8_t mac[6];
  if (kop_get_macaddr(ifname, mac) != 0) return -1;
  uint64_t id = kop_macaddr_to_nic_id(mac);
  for (int i = 0; i < count; i++)
    if (nics[i].curr_nic_id == id) return i;
  return -1;
}

int kop_get_nicinfo(kop_nic_info **nics, int *count) {
  if (nics == nullptr || count == nullptr) return EINVAL;
  *nics = nullptr;
  *count = 0;
  kop_handle_t h;
  int rc = kop_open_any_board(&h, KOP_PRODUCT_QEL);
  if (rc == ENOENT || rc == ENODEV) return 0;  // no driver, no boards
  if (rc) return rc;
  // The outputs were cleared above and are set only on success, so a caller may free the list
  // whatever this returns.
  rc = read_nicinfo(h, nics, count);
  kop_close(h);
  return rc;
}

void kop_free_nicinfo(kop_nic_info *nics) { free(nics); }

int kop_getifaddrs(kop_ifaddrs **list, int inet_only, int *count) {
  if (list == nullptr || count == nullptr) return EINVAL;
  *list = nullptr;
  *count = 0;
  NicList boards;
  int rc = kop_get_nicinfo(&boards.nics, &boards.count);
  if (rc || boards.count == 0) return rc;

  HostIfaddrs host;
  if (getifaddrs(&host.head) != 0) return errno;

  // Count first so that the records and their names are one allocation.
  auto counts = [&](const ifaddrs *ifa, int *board) {
    // getifaddrs reports interfaces without an address with a null ifa_addr, which must be caught
    // before the family is read.
    if (ifa->ifa_addr == nullptr) return false;
    if (inet_only && ifa->ifa_addr->sa_family != AF_INET) return false;
    *board = kop_match_macaddr(ifa->ifa_name, boards.nics, boards.count);
    return *board >= 0;
  };
  int n = 0, board;
  for (ifaddrs *ifa = host.head; ifa; ifa = ifa->ifa_next)
    if (counts(ifa, &board)) n++;
  if (n == 0) return 0;

  // Layout: n records, then n name slots of KOP_IFNAME_SLOT bytes. Record i points at slot i, so
  // kop_freeifaddrs releases everything with one free.
  size_t bytes = (size_t)n * (sizeof(kop_ifaddrs) + KOP_IFNAME_SLOT);
  auto *recs = static_cast<kop_ifaddrs *>(calloc(1, bytes));
  if (recs == nullptr) return ENOMEM;
  char *names = reinterpret_cast<char *>(recs + n);

  int i = 0;
  // The bound on i keeps the walk inside the allocation if more interfaces match now than were
  // counted.
  for (ifaddrs *ifa = host.head; ifa && i < n; ifa = ifa->ifa_next) {
    if (!counts(ifa, &board)) continue;
    kop_ifaddrs &r = recs[i];
    const kop_nic_info &nic = boards.nics[board];
    r.kop_ifa_next = i + 1 < n ? &recs[i + 1] : nullptr;
    r.kop_ifa_name = names + (size_t)i * KOP_IFNAME_SLOT;
    strncpy(r.kop_ifa_name, ifa->ifa_name, KOP_IFNAME_SLOT - 1);
    if (ifa->ifa_flags & IFF_BROADCAST) r.kop_ifa_flags |= KOP_IFA_BROADCAST;
    if (ifa->ifa_flags & IFF_MULTICAST) r.kop_ifa_flags |= KOP_IFA_MULTICAST;
    r.kop_ifa_ipaddr = sin_addr_of(ifa->ifa_addr);
    r.kop_ifa_netmask = sin_addr_of(ifa->ifa_netmask);
    // ifa_broadaddr shares its storage with the point-to-point destination address, so it is a
    // broadcast address only when this flag is set.
    if (ifa->ifa_flags & IFF_BROADCAST)
      r.kop_ifa_bcastaddr = sin_addr_of(ifa->ifa_broadaddr);
    r.kop_ifa_boardnum = nic.boardnum;
    r.kop_ifa_nicid = nic.nic_id;
    // The match went by curr_nic_id, but the id and MAC reported are those of nic_id, which may
    // differ.
    kop_nic_id_to_macaddr(nic.nic_id, r.kop_ifa_macaddr);
    r.kop_ifa_max_endpoints = nic.nic_max_endpoints;
    r.kop_ifa_link_state = nic.nic_link_state;
    i++;
  }
  // An interface whose MAC changed between the two walks shortens the list.
  *list = i ? recs : nullptr;
  *count = i;
  if (i == 0) free(recs);
  return 0;
}

void kop_freeifaddrs(kop_ifaddrs *list) { free(list); }

// Finds the IPv4 record with this address, given in network order, and copies its board's MAC.
// ENODEV means no board interface has it; mac is then untouched.
int kop_ifaddr_to_macaddr(uint32_t ipaddr_be32, uint8_t mac[6]) {
  kop_ifaddrs *list;
  int count;
  int rc = kop_getifaddrs(&list, 1, &count);
  if (rc) return rc;
  rc = ENODEV;
  for (kop_ifaddrs *r = list; r; r = r->kop_ifa_next) {
    if (r->kop_ifa_ipaddr == ipaddr_be32) {
      memcpy(mac, r->kop_ifa_macaddr, 6);
      rc = 0;
      break;
    }
  }
  kop_freeifaddrs(list);
  return rc;
}

// Tag in network byte order, 0 when the name holds no usable id. "vlan100" gives 0xe064 and
// "eth0.5" gives 0xe005: priority 7 in the top three bits, the id in the low twelve. "vlanx.7"
// fails the prefix form and falls back to the digits after the first dot.
uint16_t kop_get_vlan_tag(const char *ifname) {
  if (ifname == nullptr) return 0;
  int id = -1;
  if (strncmp(ifname, "vlan", 4) == 0) id = parse_vlan_id(ifname + 4);
  if (id < 0) {
    const char *dot = strchr(ifname, '.');
    if (dot) id = parse_vlan_id(dot + 1);
  }
  if (id < 0) return 0;
  return htons((uint16_t)(0xe000 | id));
}

// Threads a free list through the caller's memory, which the pool never owns. With size 100 and
// elem_sz 32 there are three elements, at offsets 0, 32 and 64, and the last 4 bytes go unused.
int kop_mpool_init(char *base, size_t size, size_t elem_sz, kop_mpool **pool) {
  // An element must hold the free-list link.
  if (pool == nullptr || elem_sz < sizeof(void *) || (base == nullptr && size))
    return EINVAL;
  size_t n = size / elem_sz;
  if (n > (size_t)__INT_MAX__) return EINVAL;
  auto *p = static_cast<kop_mpool *>(calloc(1, sizeof(kop_mpool)));
  if (p == nullptr) return ENOMEM;
  p->base = base;
  p->size = size;
  p->elem_sz = elem_sz;
  p->elem_avail = (int)n;
  p->elem_next = n ? base : nullptr;
  for (size_t i = 0; i < n; i++) {
    void *next = i + 1 < n ? base + (i + 1) * elem_sz : nullptr;
    // Links are copied bytewise because base and elem_sz need not be pointer-aligned.
    memcpy(base + i * elem_sz, &next, sizeof next);
  }
  *pool = p;
  return 0;
}

void *kop_mpool_alloc(kop_mpool *pool) {
  if (pool->elem_avail == 0) return nullptr;
  void *e = pool->elem_next;
  // The element's first bytes hold the next free one. They are not cleared, so the caller receives
  // leftover contents.
  memcpy(&pool->elem_next, e, sizeof(void *));
  pool->elem_avail--;
  return e;
}

// Last in, first out: the next alloc returns this element. It must come from this pool and not be
// free already, and its first pointer-sized bytes are overwritten.
void kop_mpool_free(kop_mpool *pool, void *elem) {
  memcpy(elem, &pool->elem_next, sizeof(void *));
  pool->elem_next = elem;
  pool->elem_avail++;
}

int kop_mpool_isempty(const kop_mpool *pool) { return pool->elem_avail == 0; }

// Releases the descriptor only; the element memory stays with whoever passed it to kop_mpool_init.
void kop_mpool_fini(kop_mpool *pool) { free(pool); }

uint32_t kop_piocopy_csum(uint64_t *dst, const uint8_t *src, uint32_t len,
                          uint32_t *off) {
  return kop_piocopy_csum_inline(dst, src, len, off);
}

}  // extern "C"
