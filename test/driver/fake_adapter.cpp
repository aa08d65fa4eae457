// The stand-in datagram library (see fake_adapter.h).
#include "fake_adapter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "kop.h"
#include "qel.h"

// The type behind qel_device_t. The Endpoint is its first member, which is what lets as_ep turn an
// Endpoint pointer back into a device.
struct qel__ep {
  fake::Endpoint e;
};

namespace fake {

namespace {

Adapter *the_adapter = new Adapter;

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Adds one to an eventfd's counter, which makes the descriptor readable for poll.
void kick(int fd) {
  uint64_t one = 1;
  (void)!write(fd, &one, sizeof one);
}

// A single read resets the counter to zero however many kicks came before; on an empty counter the
// non-blocking read returns at once.
void drain(int fd) {
  uint64_t v;
  (void)!read(fd, &v, sizeof v);
}

// Sum of 16-bit words as they lie in memory, as the library sums a payload
// it copies; a last odd byte counts as the first byte of a word.
uint32_t memory_sum(const uint8_t *p, size_t n) {
  // On a little-endian machine the bytes 01 02 03 give 0x0201 + 0x0003 = 0x0204. Carries gather in
  // the high bits and are folded back at the end, so the result fits 16 bits.
  uint64_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) {
    uint16_t w;
    std::memcpy(&w, p + i, 2);
    s += w;
  }
  if (n & 1) {
    uint8_t last[2] = {p[n - 1], 0};
    uint16_t w;
    std::memcpy(&w, last, 2);
    s += w;
  }
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint32_t>(s);
}

// The caller holds mu, as this appends to the shared list. Endpoints stay on that list after
// qel_close, marked closed, so their records can still be read.
Endpoint *new_ep(int board, int flags, bool by_mac) {
  auto *q = new qel__ep;
  q->e.board = board;
  q->e.open_flags = flags;
  q->e.by_perm_mac = by_mac;
  q->e.handle = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  the_adapter->endpoints.push_back(&q->e);
  return &q->e;
}

qel__ep *as_ep(Endpoint *e) { return reinterpret_cast<qel__ep *>(e); }

// mu held.
void push_locked(Adapter &a, Endpoint *ep, const Bytes &frame, uint64_t ts) {
  ep->ring.emplace_back(frame, ts);
  kick(ep->handle);
  a.trace.push_back(frame);
}

// What deliver compares with a filter. The VLAN ID is in host order, while address and port are
// copied as they lie in the frame, in network order. With ok false the frame matches no filter.
struct FrameKey {
  bool ok = false;
  int proto = 0;
  int vid = 0;
  uint32_t dst = 0;
  uint16_t port = 0;
};

FrameKey key_of(const Bytes &f) {
  FrameKey k;
  size_t l3 = 14;
  if (f.size() < 14) return k;
  uint16_t type = be16(&f[12]);
  if (type == 0x8100) {
    if (f.size() < 18) return k;
    k.vid = be16(&f[14]) & 0xfff;
    type = be16(&f[16]);
    l3 = 18;
  }
  if (type != 0x0800 || f.size() < l3 + 20) return k;
  // The mask covers the more-fragments bit and the 13-bit offset; a frame with just the
  // don't-fragment bit, 0x4000, passes.
  if (be16(&f[l3 + 6]) & 0x3fff) return k;  // fragments are never steered
  k.proto = f[l3 + 9];
  std::memcpy(&k.dst, &f[l3 + 16], 4);
  // The low nibble counts 32-bit words: a first byte of 0x45 gives a 20-byte header.
  size_t l4 = l3 + (f[l3] & 0xf) * 4u;
  // TCP and UDP both hold the destination port in bytes 2 and 3. For another protocol, or a frame
  // cut short here, the port stays 0 and the key still counts as ok.
  if ((k.proto == 6 || k.proto == 17) && f.size() >= l4 + 4) std::memcpy(&k.port, &f[l4 + 2], 2);
  k.ok = true;
  return k;
}

}  // namespace

Adapter &adapter() { return *the_adapter; }

void reset() {
  // Endpoints of an earlier run are left to the process's end, reachable.
  Adapter *next = new Adapter;
  // The link keeps the old adapter's endpoints reachable, while calls to adapter() from now on see
  // the empty one.
  next->previous = the_adapter;
  the_adapter = next;
}

int Adapter::add_board(const Mac &mac) {
  std::lock_guard<std::mutex> g(mu);
  boards.push_back(Board{mac});
  // The index is the board number that add_ifaddr and deliver expect.
  return static_cast<int>(boards.size()) - 1;
}

void Adapter::add_ifaddr(const std::string &name, int board, const char *dotted, int masklen) {
  std::lock_guard<std::mutex> g(mu);
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  ifaddrs.push_back(IfAddr{name, board, a.s_addr, masklen});
}

std::vector<Endpoint *> Adapter::open_eps(int board) {
  std::lock_guard<std::mutex> g(mu);
  std::vector<Endpoint *> v;
  for (Endpoint *e : endpoints)
    if (e->board == board && !e->closed) v.push_back(e);
  return v;
}

Endpoint *Adapter::open_ep(int board) {
  auto v = open_eps(board);
  return v.empty() ? nullptr : v.front();
}

int Adapter::open_count() {
  std::lock_guard<std::mutex> g(mu);
  int n = 0;
  for (Endpoint *e : endpoints) n += !e->closed;
  return n;
}

// Queues the frame on each open endpoint of the board that has a matching filter and returns how
// many there were. A frame that matches nothing is dropped and does not enter the trace.
int Adapter::deliver(int board, const Bytes &frame, uint64_t timestamp) {
  std::lock_guard<std::mutex> g(mu);
  FrameKey k = key_of(frame);
  int reached = 0;
  if (!k.ok) return 0;
  for (Endpoint *e : endpoints) {
    if (e->board != board || e->closed) continue;
    for (const Filter &f : e->filters) {
      bool port_ok = f.proto == 253 || f.port == k.port;
      // VLANs are compared by their low 12 bits, so a filter without a VLAN takes only frames
      // whose ID is 0. A filter address of 0 takes any destination.
      if (f.proto != k.proto || (f.vlan & 0xfff) != k.vid || (f.addr != 0 && f.addr != k.dst) || !port_ok)
        continue;
      push_locked(*this, e, frame, timestamp);
      // A nonzero tag names a soft endpoint by the low 16 bits of its descriptor; that handle is
      // woken along with the endpoint's own.
      for (const Soft &s : softs)
        if (f.tag != 0 && (s.fd & 0xffff) == f.tag && s.ep == e) kick(s.fd);
      reached++;
      // One match is enough: an endpoint gets a single copy even when several of its filters fit.
      break;
    }
  }
  return reached;
}

// Bypasses the filters, so a test can queue frames that deliver would not steer, such as
// fragments.
void Adapter::push(Endpoint *ep, const Bytes &frame, uint64_t timestamp) {
  std::lock_guard<std::mutex> g(mu);
  push_locked(*this, ep, frame, timestamp);
}

bool Adapter::soft_open(int fd) {
  std::lock_guard<std::mutex> g(mu);
  // Entries stay in softs after the caller closes the descriptor, so the kernel is asked whether
  // it is still open.
  for (const Soft &s : softs)
    if (s.fd == fd) return fcntl(fd, F_GETFD) != -1;
  return false;
}

void write_pcap(const std::string &path) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  // The pcap file header: magic, version 2.4, snapshot length 65535 and link type 1, Ethernet.
  const uint32_t hdr[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
  std::fwrite(hdr, sizeof hdr, 1, f);
  std::lock_guard<std::mutex> g(the_adapter->mu);
  uint32_t t = 0;
  for (const Bytes &b : the_adapter->trace) {
    // The timestamp is the frame's position in the trace, in seconds; it shows order, not real
    // time.
    const uint32_t rec[4] = {t++, 0, static_cast<uint32_t>(b.size()), static_cast<uint32_t>(b.size())};
    std::fwrite(rec, sizeof rec, 1, f);
    std::fwrite(b.data(), b.size(), 1, f);
  }
  std::fclose(f);
}

}  // namespace fake

using fake::Adapter;
using fake::Endpoint;

// ---- the abstraction layer ---------------------------------------------------------------------

extern "C" {

int kop_getifaddrs(kop_ifaddrs **list, int, int *count) {
  Adapter &a = fake::adapter();
  std::lock_guard<std::mutex> g(a.mu);
  *list = nullptr;
  *count = 0;
  if (a.list_error) return a.list_error;
  size_t n = a.ifaddrs.size();
  if (n == 0) return 0;
  // One block holds n records followed by n name slots, so kop_freeifaddrs releases everything
  // with a single free.
  auto *recs = static_cast<kop_ifaddrs *>(std::calloc(1, n * (sizeof(kop_ifaddrs) + KOP_IFNAME_SLOT)));
  char *names = reinterpret_cast<char *>(recs + n);
  for (size_t i = 0; i < n; i++) {
    const fake::IfAddr &ia = a.ifaddrs[i];
    kop_ifaddrs &r = recs[i];
    r.kop_ifa_next = i + 1 < n ? &recs[i + 1] : nullptr;
    r.kop_ifa_name = names + i * KOP_IFNAME_SLOT;
    std::snprintf(r.kop_ifa_name, KOP_IFNAME_SLOT, "%s", ia.name.c_str());
    r.kop_ifa_ipaddr = ia.addr;
    r.kop_ifa_netmask = ia.masklen ? htonl(0xffffffffu << (32 - ia.masklen)) : 0;
    r.kop_ifa_bcastaddr = ia.addr | ~r.kop_ifa_netmask;
    r.kop_ifa_boardnum = static_cast<uint32_t>(ia.board);
    std::memcpy(r.kop_ifa_macaddr, a.boards[static_cast<size_t>(ia.board)].mac.data(), 6);
  }
  *list = recs;
  *count = static_cast<int>(n);
  return 0;
}

void kop_freeifaddrs(kop_ifaddrs *list) { std::free(list); }

// Derives the tag from the name alone: vlan100 and qx0.100 both give 0xe064 in network order, and
// 0 means no VLAN. The first form must be digits to its end; the dotted form ignores what follows
// the digits, so an alias such as qx0.100:1 keeps its VLAN.
uint16_t kop_get_vlan_tag(const char *ifname) {
  unsigned long v;
  char *end;
  if (std::strncmp(ifname, "vlan", 4) == 0) {
    v = std::strtoul(ifname + 4, &end, 10);
    if (end != ifname + 4 && *end == '\0' && v <= 4095) return htons(static_cast<uint16_t>(v | 0xe000));
    return 0;
  }
  const char *dot = std::strchr(ifname, '.');
  if (!dot || dot[1] < '0' || dot[1] > '9') return 0;
  v = std::strtoul(dot + 1, &end, 10);
  return v <= 4095 ? htons(static_cast<uint16_t>(v | 0xe000)) : 0;
}

uint64_t kop_cycles_per_second(void) {
  // Measured once: the first call spins for 20 ms and later calls return the stored rate. For
  // example, 60,000,000 cycles in 20,000,000 ns give 3,000,000,000 per second.
  static uint64_t rate = [] {
    timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    uint64_t c0 = __builtin_ia32_rdtsc();
    do clock_gettime(CLOCK_MONOTONIC, &t1);
    while ((t1.tv_sec - t0.tv_sec) * 1000000000L + (t1.tv_nsec - t0.tv_nsec) < 20000000L);
    uint64_t c1 = __builtin_ia32_rdtsc();
    long ns = (t1.tv_sec - t0.tv_sec) * 1000000000L + (t1.tv_nsec - t0.tv_nsec);
    return (c1 - c0) * 1000000000ull / static_cast<uint64_t>(ns);
  }();
  return rate;
}

// ---- endpoints ------------------------------------------------------------------------------------------

int qel_open(const struct in_addr *interface_addr, int flags, qel_device_t *dev_out) {
  Adapter &a = fake::adapter();
  std::lock_guard<std::mutex> g(a.mu);
  if (a.open_error) return a.open_error;
  // The first entry with this address decides the board, so aliases and VLANs of one board all
  // lead to it, each open making a new endpoint.
  for (const fake::IfAddr &ia : a.ifaddrs) {
    if (ia.addr == interface_addr->s_addr) {
      *dev_out = fake::as_ep(fake::new_ep(ia.board, flags, false));
      return 0;
    }
  }
  return ENODEV;
}

int qel_open_by_perm_mac(uint8_t mac[6], const struct in_addr *, int flags, qel_device_t *dev_out) {
  Adapter &a = fake::adapter();
  std::lock_guard<std::mutex> g(a.mu);
  fake::Mac m;
  std::memcpy(m.data(), mac, 6);
  // Errors are set per MAC, so a test can fail one board's open while others succeed.
  for (auto &[em, err] : a.perm_open_errors)
    if (em == m) return err;
  for (size_t b = 0; b < a.boards.size(); b++) {
    if (a.boards[b].mac == m) {
      *dev_out = fake::as_ep(fake::new_ep(static_cast<int>(b), flags, true));
      return 0;
    }
  }
  return EINVAL;
}

int qel_close(qel_device_t dev) {
  Adapter &a = fake::adapter();
  std::lock_guard<std::mutex> g(a.mu);
  // The record is marked, not freed, which keeps pointers held by a test valid; deliver and
  // open_eps pass over it from here on.
  dev->e.closed = true;
  close(dev->e.handle);
  return 0;
}

int qel_device_handle(qel_device_t dev) { return dev ? dev->e.handle : -1; }

int qel_filter_add(qel_device_t dev, int ip_proto, uint16_t vlan_be16, uint32_t dst_ip_be32, uint16_t dst_port_be16,
                   uint16_t tag, int) {
  Adapter &a = fake::adapter();
  std::lock_guard<std::mutex> g(a.mu);
  // Counts attempts, including those that fail below.
  a.filter_adds++;
  if (a.filter_error) return a.filter_error;
  fake::Filter f{ip_proto, vlan_be16 == 0 ? uint16_t{0} : ntohs(vlan_be16), dst_ip_be32, dst_port_be16, tag};
  // Duplicates are looked for before the limit, so a repeated filter gives EEXIST even when the
  // table is full. A limit of 0 means none.
  for (const fake::Filter &o : dev->e.filters)
    if (o == f) return EEXIST;
  if (a.filter_limit && dev->e.filters.size() >= a.filter_limit) return ENOSPC;
  dev->e.filters.push_back(f);
  return 0;
}

int qel_filter_del(qel_device_t dev, int ip_proto, uint16_t vlan_be16, uint32_t dst_ip_be32, uint16_t dst_port_be16,
                   uint16_t tag) {
  Adapter &a = fake::adapter();
  std::lock_guard<std::mutex> g(a.mu);
  fake::Filter f{ip_proto, vlan_be16 == 0 ? uint16_t{0} : ntohs(vlan_be16), dst_ip_be32, dst_port_be16, tag};
  auto &v = dev->e.filters;
  for (size_t i = 0; i < v.size(); i++) {
    if (v[i] == f) {
      v.erase(v.begin() + static_cast<long>(i));
      return 0;
    }
  }
  return ENOENT;
}

// ---- frames -----------------------------------------------------------------------------------------------

int qel_raw_send(qel_device_t dev, const uint8_t *hdr, int hdrlen, uint32_t chksum_hdr, int chksum_offset,
                 const uint8_t *buffer, int paylen, int flags) {
  Adapter &a = fake::adapter();
  std::lock_guard<std::mutex> g(a.mu);
  if (a.send_error) return a.send_error;
  if (hdrlen > 56) return EMSGSIZE;
  fake::Sent s;
  s.frame.assign(hdr, hdr + hdrlen);
  s.frame.insert(s.frame.end(), buffer, buffer + paylen);
  s.hdrlen = hdrlen;
  s.csum_offset = chksum_offset;
  s.flags = flags;
  // The caller passes the partial sum of its headers and the payload is added here; an offset of 0
  // or less leaves the frame as given.
  if (chksum_offset > 0) {
    uint64_t sum = chksum_hdr + fake::memory_sum(buffer, static_cast<size_t>(paylen));
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    uint16_t c = static_cast<uint16_t>(~sum);
    // A UDP checksum of 0 means none was computed, so its one's complement equal is sent: a folded
    // sum of 0xffff complements to 0 and goes out as 0xffff.
    if (c == 0) c = 0xffff;
    // Stored without a byte swap, because the words were summed as they lie in memory.
    std::memcpy(&s.frame[static_cast<size_t>(chksum_offset)], &c, 2);
  }
  a.trace.push_back(s.frame);
  dev->e.sent.push_back(std::move(s));
  return 0;
}

// Readiness is cleared only here, on an empty ring, so a reader that stops before EAGAIN finds its
// handle still readable. Holding mu keeps a frame from arriving between the check and the drain.
int qel_raw_recv_peek(qel_device_t dev) {
  Adapter &a = fake::adapter();
  std::lock_guard<std::mutex> g(a.mu);
  if (!dev->e.ring.empty()) return 0;
  // Nothing waits: the endpoint and its soft endpoints stop being readable.
  fake::drain(dev->e.handle);
  for (const fake::Soft &s : a.softs)
    if (s.ep == &dev->e) fake::drain(s.fd);
  return EAGAIN;
}

// Reports the length of the next frame and leaves it queued, so that a buffer can be sized before
// qel_raw_recv_nb. Nothing is written to buf, though it must not be null.
int qel_raw_recv(qel_device_t dev, qel_recvmode mode, void *buf, size_t *len, uint64_t *) {
  Adapter &a = fake::adapter();
  std::lock_guard<std::mutex> g(a.mu);
  if (mode != QEL_RECV_PEEK || !buf || !len) return EINVAL;
  if (dev->e.ring.empty()) return EAGAIN;
  *len = dev->e.ring.front().first.size();
  dev->e.len_peeks++;
  return 0;
}

int qel_raw_recv_nb(qel_device_t dev, void *dst, size_t *len, uint64_t *timestamp, int *tag) {
  Adapter &a = fake::adapter();
  std::lock_guard<std::mutex> g(a.mu);
  if (dev->e.ring.empty()) return EAGAIN;
  // Copies the frame out of the queue, as pop_front destroys the original.
  auto [frame, ts] = dev->e.ring.front();
  dev->e.ring.pop_front();
  // Whole, as the library copies it: the caller's buffer must hold it.
  std::memcpy(dst, frame.data(), frame.size());
  *len = frame.size();
  if (timestamp) *timestamp = ts;
  if (tag) *tag = 0;
  return 0;
}

int qel__open_soft(qel_device_t dev, int *handle) {
  Adapter &a = fake::adapter();
  std::lock_guard<std::mutex> g(a.mu);
  if (a.soft_error) return a.soft_error;
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // The entry ties the descriptor to its device, which deliver needs for tags and
  // qel_raw_recv_peek for draining.
  a.softs.push_back(fake::Soft{fd, &dev->e});
  *handle = fd;
  return 0;
}

int qel__post_soft_data(int soft_handle) {
  Adapter &a = fake::adapter();
  std::lock_guard<std::mutex> g(a.mu);
  // Only descriptors handed out by qel__open_soft are written to; any other number gives EBADF.
  for (const fake::Soft &s : a.softs) {
    if (s.fd == soft_handle) {
      fake::kick(s.fd);
      return 0;
    }
  }
  return EBADF;
}

int qel__resolve_mac(qel_device_t, uint32_t, uint32_t, uint8_t mac[6]) {
  Adapter &a = fake::adapter();
  std::lock_guard<std::mutex> g(a.mu);
  // Failed lookups count too. The addresses are ignored: each successful call gives the one MAC
  // set on the adapter.
  a.resolves++;
  if (a.resolve_error) return a.resolve_error;
  std::memcpy(mac, a.resolve_mac.data(), 6);
  return 0;
}

}  // extern "C"
