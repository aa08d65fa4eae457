/*
 * Puts a model bus behind the board-access library's table of host operations. install_model_host
 * stores the bus in a global and fills the table, after which port cycles, node requests and loads
 * and stores on mapped addresses end in the methods of a model function or adapter. h_mmap has to
 * come before memory accesses: it reserves inaccessible addresses and records them in g_maps, and
 * h_mmio_read and h_mmio_write turn a pointer back into a target through that map. The globals
 * have no lock, so calls must not overlap between threads.
 */
#include "model_host.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include <map>

#include "vek.h"
#include "vek_host.h"

namespace toolstest {

namespace {

devmodel::ModelBus *g_bus;
ModelHostCounts g_counts;
uint32_t g_cf8;
// Descriptors handed out here are plain numbers, not kernel ones, so h_close has nothing to
// release. Adapter n opens as kNodeFd + n: 2001 stands for adapters[1].
constexpr int kMemFd = 1000, kNodeFd = 2000;
constexpr uint64_t kEcamBase = 0xe0000000u, kEcamSize = 0x10000000u;

// A mapping handed out: its reserved addresses stand for `phys` (physical
// memory) or for a BAR of one of the model's adapters.
struct Map {
  size_t len;
  uint64_t phys;
  devmodel::Adapter *adapter;  // null: physical memory
  int bar;
};
// Keyed by start address, so that find() can locate the mapping around an inner pointer.
std::map<uintptr_t, Map> g_maps;

devmodel::Function *fn_at(uint32_t bus, uint32_t dev, uint32_t func) {
  return g_bus->bus.find(0, static_cast<uint8_t>(bus), static_cast<uint8_t>(dev), static_cast<uint8_t>(func));
}

int h_iopl(int) { return 0; }

// The latched address holds the bus in bits 16-23, the device in 11-15, the function in 8-10 and
// the register in 2-7; the port supplies the low two bits. With g_cf8 = 0x80010810, a read of port
// 0xcfe reaches bus 1, device 1, function 0, offset 0x12.
uint32_t h_port_in(uint16_t port, int width) {
  g_counts.port_accesses++;
  if (port < 0xcfc || port > 0xcff || !(g_cf8 & 0x80000000u)) return 0xffffffffu;
  devmodel::Function *f = fn_at(g_cf8 >> 16 & 0xff, g_cf8 >> 11 & 31, g_cf8 >> 8 & 7);
  // An absent function reads as all ones of the access width, 0xffff for two bytes. Width 4 is
  // handled apart because shifting a 32-bit value by 32 is undefined.
  if (f == nullptr) return width == 4 ? 0xffffffffu : (1u << (8 * width)) - 1;
  return f->cfg_read((g_cf8 & 0xfc) + (port - 0xcfcu), width);
}

void h_port_out(uint16_t port, int width, uint32_t v) {
  g_counts.port_accesses++;
  // The address stays latched until the next 4-byte write here, so several data cycles may follow
  // one address cycle.
  if (port == 0xcf8 && width == 4) {
    g_cf8 = v;
    return;
  }
  if (port < 0xcfc || port > 0xcff || !(g_cf8 & 0x80000000u)) return;
  devmodel::Function *f = fn_at(g_cf8 >> 16 & 0xff, g_cf8 >> 11 & 31, g_cf8 >> 8 & 7);
  if (f != nullptr) f->cfg_write((g_cf8 & 0xfc) + (port - 0xcfcu), width, v);
}

int h_open(const char *path, int) {
  if (strcmp(path, "/dev/mem") == 0) return kMemFd;
  int n;
  if (sscanf(path, "/proc/vek%d", &n) == 1 && n >= 0 && static_cast<size_t>(n) < g_bus->adapters.size())
    return kNodeFd + n;
  errno = ENOENT;
  return -1;
}

int h_close(int) { return 0; }

int h_stat(const char *path, struct stat *st) {
  memset(st, 0, sizeof *st);
  int n;
  if (sscanf(path, "/proc/vek%d", &n) == 1 && n >= 0 && static_cast<size_t>(n) < g_bus->adapters.size()) return 0;
  errno = ENOENT;
  return -1;
}

int h_ioctl(int fd, unsigned long req, void *arg) {
  if (fd < kNodeFd || static_cast<size_t>(fd - kNodeFd) >= g_bus->adapters.size()) {
    errno = EBADF;
    return -1;
  }
  devmodel::Adapter &a = *g_bus->adapters[static_cast<size_t>(fd - kNodeFd)];
  auto *r = static_cast<vek_pci_cfg_req *>(arg);
  if (req == VEKDRV_PCI_CFG_READ)
    r->val = a.cfg_read(r->offset, r->width);
  else if (req == VEKDRV_PCI_CFG_WRITE)
    a.cfg_write(r->offset, r->width, r->val);
  else {
    errno = ENOTTY;
    return -1;
  }
  return 0;
}

void *h_mmap(void *, size_t len, int, int, int fd, off_t off) {
  Map m{len, static_cast<uint64_t>(off), nullptr, 0};
  if (fd >= kNodeFd && static_cast<size_t>(fd - kNodeFd) < g_bus->adapters.size()) {
    m.adapter = g_bus->adapters[static_cast<size_t>(fd - kNodeFd)].get();
    // For an adapter the offset does no more than choose the BAR; accesses then count from the
    // start of the mapping, not from `off`.
    m.bar = off == VEKDRV_BAR2_OFFSET ? 2 : 0;
  } else if (fd == kMemFd) {
    // Only the window the model's host bridge names is memory here.
    if (static_cast<uint64_t>(off) < kEcamBase || static_cast<uint64_t>(off) + len > kEcamBase + kEcamSize) {
      errno = EINVAL;
      return MAP_FAILED;
    }
  } else {
    errno = EBADF;
    return MAP_FAILED;
  }
  // Addresses only: every access goes through h_mmio_*.
  void *p = mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return p;
  g_maps[reinterpret_cast<uintptr_t>(p)] = m;
  return p;
}

int h_munmap(void *p, size_t len) {
  g_maps.erase(reinterpret_cast<uintptr_t>(p));
  return munmap(p, len);
}

// The last mapping that starts at or below `p` is the one candidate, since live mappings do not
// overlap. For a mapping of 0x1000 bytes at A, A + 0xfff gives offset 0xfff and A + 0x1000 gives
// null, with *off left unset.
const Map *find(const volatile void *p, uint64_t *off) {
  uintptr_t a = reinterpret_cast<uintptr_t>(p);
  auto it = g_maps.upper_bound(a);
  if (it == g_maps.begin()) return nullptr;
  --it;
  if (a >= it->first + it->second.len) return nullptr;
  *off = a - it->first;
  return &it->second;
}

uint32_t h_mmio_read(const volatile void *p, int width) {
  g_counts.mmio_accesses++;
  uint64_t off;
  const Map *m = find(p, &off);
  if (m == nullptr) {
    fprintf(stderr, "model host: load outside every mapping\n");
    abort();
  }
  if (m->adapter != nullptr) return m->adapter->bar_load(m->bar, static_cast<uint32_t>(off), width);
  // The offset into the window encodes the target: bus from bit 20, device from 15, function from
  // 12, register below. Physical 0xe0108010 gives e = 0x108010, which is bus 1, device 1, function
  // 0, register 0x10.
  uint64_t e = m->phys + off - kEcamBase;
  devmodel::Function *f = fn_at(static_cast<uint32_t>(e >> 20 & 0xff), static_cast<uint32_t>(e >> 15 & 31),
                                static_cast<uint32_t>(e >> 12 & 7));
  if (f == nullptr) return width == 4 ? 0xffffffffu : (1u << (8 * width)) - 1;
  return f->cfg_read(static_cast<uint32_t>(e & 0xfff), width);
}

void h_mmio_write(volatile void *p, int width, uint32_t v) {
  g_counts.mmio_accesses++;
  uint64_t off;
  const Map *m = find(p, &off);
  if (m == nullptr) {
    fprintf(stderr, "model host: store outside every mapping\n");
    abort();
  }
  if (m->adapter != nullptr) {
    m->adapter->bar_store(m->bar, static_cast<uint32_t>(off), width, v);
    return;
  }
  uint64_t e = m->phys + off - kEcamBase;
  devmodel::Function *f = fn_at(static_cast<uint32_t>(e >> 20 & 0xff), static_cast<uint32_t>(e >> 15 & 31),
                                static_cast<uint32_t>(e >> 12 & 7));
  if (f != nullptr) f->cfg_write(static_cast<uint32_t>(e & 0xfff), width, v);
}

}  // namespace

void install_model_host(devmodel::ModelBus &bus) {
  g_bus = &bus;
  // The initialiser is positional: its order must follow the members of vek_host_ops.
  vek_host = vek_host_ops{h_iopl, h_port_in, h_port_out, h_open, h_close, h_ioctl,
                          h_mmap, h_munmap, h_stat, h_mmio_read, h_mmio_write};
}

const ModelHostCounts &model_host_counts() { return g_counts; }

}  // namespace toolstest
