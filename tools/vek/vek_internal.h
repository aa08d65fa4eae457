// vek_internal.h - pieces the access methods share.
#pragma once

#include "vek.h"

// The six fixed-width slots of a method's table from its one reader and
// one writer of `width` bytes.
template <unsigned (*R)(pci_dev *, int reg, int width), void (*W)(pci_dev *, int reg, int width, unsigned value)>
struct vek_widths {
  static unsigned b(pci_dev *d, int r) { return R(d, r, 1); }
  static unsigned w(pci_dev *d, int r) { return R(d, r, 2); }
  static unsigned l(pci_dev *d, int r) { return R(d, r, 4); }
  static void wb(pci_dev *d, int r, unsigned v) { W(d, r, 1, v); }
  static void ww(pci_dev *d, int r, unsigned v) { W(d, r, 2, v); }
  static void wl(pci_dev *d, int r, unsigned v) { W(d, r, 4, v); }
};

// Method records (one static instance each).
struct vek_iocf8_pci {
  pci_access pci;
};
struct vek_proc_pci {
  int8_t bus_present[256][256];
  pci_access pci;
  int bus0_short_form;
  int use_sys_fs;
};
struct vek_mm_pci {
  char *mapped_addr;
  u64 phy_addr;
  u32 size;
  pci_access pci;
  pci_access *pci2;
};
struct vek_kopcfg_pci {
  kop_handle_t fd[26];
  u32 nbcard[26];
  pci_access pci;
};
struct vek_vekdrv_pci {
  u32 nbcard;
  pci_access pci;
};

extern vek_proc_pci vek_proc;

// Fills ids, class and irq through the device's method; with `bars` also
// the six BAR registers (a 64-bit BAR takes the next one as its upper half).
// Answers null when the function is absent (vendor id 0 or 0xffff).
pci_dev *vek_fill_dev(pci_dev *d, bool bars);

// The interrupt-safe configuration cycle pair of the I/O-port methods.
u32 vek_cf8_read(u32 addr, int reg, int width);
void vek_cf8_write(u32 addr, int reg, int width, u32 value);
