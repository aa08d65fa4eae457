// vek_mm.cpp - configuration access through the memory-mapped extended
// configuration window, located through the host bridge's registers.

#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include "vek_host.h"
#include "vek_internal.h"

namespace {

// Finds the window once, maps it whole, then serves configuration reads and writes as memory
// accesses at an offset computed from bus, device and function. probe borrows the proc method to
// read the bridge, and records phy_addr and size only after a trial mapping works; init then makes
// the lasting mapping in mapped_addr. fini leaves the address recorded, so a later init skips the
// search.
vek_mm_pci rec;

// The window's base from the host bridge (read through the proc method);
// 0 when the bridge is none this table knows.
u64 mm_base_addr(pci_access *proc, u32 *size) {
  pci_dev d;
  if (vek_pci_dev_init(proc, &d, 0, 0, 0, 0) == nullptr && vek_pci_dev_init(proc, &d, 0, 0, 1, 0) == nullptr)
    return 0;
  // The vendor sits in the upper half and the device in the lower: vendor 0x8086 with device
  // 0x29e0 matches the first case.
  u32 id = static_cast<u32>(d.vendor_id) << 16 | d.device_id;
  u64 base = 0;
  switch (id) {
    case 0x808629e0: case 0x80862980: case 0x80862a00: {
      u32 v = pci_read_long(&d, 0x60);
      // With bit 0 clear, base stays 0, which probe treats as not found. A value of 0xe0000003
      // gives base 0xe0000000 and size 0x10000000 >> 1 = 0x08000000.
      if (v & 1) {
        base = v & 0xff000000u;
        *size = 0x10000000u >> ((v & 6) >> 1);
      }
      break;
    }
    case 0x808625c0: case 0x808625d0: case 0x808625d4: case 0x808625d8:
      proc->ops->close_dev(&d);
      if (vek_pci_dev_init(proc, &d, 0, 0, 0x16, 0) == nullptr) return 0;
      // The cast comes before the shift so that address bits above 31 survive; 0xe000 gives
      // 0xe0000000.
      base = static_cast<u64>(pci_read_long(&d, 0x64) & 0xfff000) << 16;
      break;
    case 0x10025956: base = pci_read_long(&d, 0x1c) & ~0x1fu; break;
    case 0x10de005e: base = static_cast<u64>(pci_read_word(&d, 0x90) & 0xfff) << 28; break;
    case 0x10de0369: base = static_cast<u64>(pci_read_word(&d, 0x90) & 0x7ffe) << 25; break;
    case 0x80863590:
      base = 0xe0000000u;
      *size = 0x10000000u;
      break;
    default: break;
  }
  proc->ops->close_dev(&d);
  return base;
}

int probe(pci_access *) {
  if (rec.phy_addr != 0) return 0;
  pci_access *proc = &vek_proc.pci;
  u32 size = 0x10000000u;
  proc->ops->init(proc);
  u64 base = mm_base_addr(proc, &size);
  if (proc->ops->fini != nullptr) proc->ops->fini(proc);
  if (base == 0) return -1;
  // The last argument makes a failed mapping return null here, whereas the call in init ends the
  // process.
  void *trial = ioremap_dev(base, size, 1);
  if (trial == nullptr) return -1;
  // ioremap_dev adds the offset within the page to its result; it is masked off again because
  // munmap needs a page-aligned address.
  vek_host.munmap(reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(trial) & ~static_cast<uintptr_t>(4095)), size);
  rec.phy_addr = base;
  rec.size = size;
  return 0;
}

void init(pci_access *a) {
  if (probe(a) != 0) vek_fatal("Cannot find memory-mapped ext-conf-space location\n");
  rec.mapped_addr = static_cast<char *>(ioremap_dev(rec.phy_addr, rec.size, 0));
}

void fini(pci_access *) {
  if (rec.mapped_addr == nullptr) return;
  vek_host.munmap(reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(rec.mapped_addr) & ~static_cast<uintptr_t>(4095)),
                  (rec.size + 4095) & ~4095u);
  rec.mapped_addr = nullptr;
}

int has_bus(pci_access *, u8 domain, u8) { return domain == 0; }
int can_access_ext_conf(pci_dev *) { return 1; }

volatile char *at(pci_dev *d, int reg) {
  // Each function owns 4096 bytes: bus 1, device 2, function 3 starts at 0x113000.
  u32 off = static_cast<u32>(d->bus) << 20 | static_cast<u32>(d->dev) << 15 | static_cast<u32>(d->func) << 12;
  return rec.mapped_addr + off + reg;
}

unsigned rd(pci_dev *d, int reg, int w) {
  vek_mb();
  unsigned v = vek_host.mmio_read(at(d, reg), w);
  vek_mb();
  return v;
}
void wr(pci_dev *d, int reg, int w, unsigned v) {
  vek_mb();
  vek_host.mmio_write(at(d, reg), w, v);
  vek_mb();
}
using Widths = vek_widths<rd, wr>;

pci_dev *init_dev(pci_dev *d) {
  // This is the offset of the function's last byte. With a size of 0x08000000, bus 127 still fits
  // and bus 128 is refused, which keeps registers below 4096 inside the mapping.
  u32 end = static_cast<u32>(d->bus) << 20 | static_cast<u32>(d->dev) << 15 | static_cast<u32>(d->func) << 12 | 0xfff;
  if (d->domain != 0 || end >= rec.size) return nullptr;
  return vek_fill_dev(d, true);
}

const vek_pci_ops ops = {"mm", Widths::b, Widths::w, Widths::l, Widths::wb, Widths::ww, Widths::wl, init, fini,
                         nullptr, has_bus, can_access_ext_conf, probe, init_dev, nullptr};

}  // namespace

extern "C" __attribute__((constructor)) void vek_pci_mm_init(void) {
  rec.pci.ops = &ops;
  rec.pci.u = &rec;
  vek_pci_register(VEK_METHOD_MM, &rec.pci);
}
