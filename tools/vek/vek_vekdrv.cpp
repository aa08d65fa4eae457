// vek_vekdrv.cpp - configuration access through the configuration-space
// driver's nodes "/proc/vek%d" (one per adapter; the scan's bus number is
// the adapter index).

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <errno.h>
#include <string.h>
#include <sys/mman.h>

#include "vek_host.h"
#include "vek_internal.h"

namespace {

// Reads go to the driver as an ioctl request holding register and width, on the handle opened by
// init_dev. Registers from 256 up give 0 without reaching the driver, and wr drops writes there.
unsigned rd(pci_dev *d, int reg, int w) {
  if (reg >= 256) return 0;
  vek_pci_cfg_req r = {static_cast<u16>(reg), static_cast<u16>(w), 0};
  if (vek_host.ioctl(d->handle, VEKDRV_PCI_CFG_READ, &r) != 0) vek_fatal("ioctl(VEKDRV_PCI_CFG_READ) failed");
  return r.val;
}
void wr(pci_dev *d, int reg, int w, unsigned v) {
  if (reg >= 256) return;
  vek_pci_cfg_req r = {static_cast<u16>(reg), static_cast<u16>(w), v};
  if (vek_host.ioctl(d->handle, VEKDRV_PCI_CFG_WRITE, &r) != 0) vek_fatal("ioctl(VEKDRV_PCI_CFG_WRITE) failed");
}
using Widths = vek_widths<rd, wr>;
void nothing(pci_access *) {}

// Returns 0 only when VEK_DRIVER is set to a non-empty value and the first node exists; otherwise
// -1.
int probe(pci_access *) {
  const char *v = getenv("VEK_DRIVER");
  struct stat st;
  if (v == nullptr || *v == '\0' || vek_host.stat("/proc/vek0", &st) != 0) return -1;
  return 0;
}

pci_dev *init_dev(pci_dev *d) {
  // A node stands for a whole adapter, so only domain 0, device 0, function 0 is accepted; bus 3
  // then opens /proc/vek3. The handle is read-write from the start, so wr needs no reopening.
  if (d->domain != 0 || d->dev != 0 || d->func != 0) return nullptr;
  snprintf(d->devfs_name, sizeof d->devfs_name, "/proc/vek%d", d->bus);
  d->handle = vek_host.open(d->devfs_name, O_RDWR);
  if (d->handle < 0) return nullptr;
  if (vek_fill_dev(d, true) == nullptr) {
    vek_host.close(d->handle);
    d->handle = -1;
    return nullptr;
  }
  return d;
}

// Both BARs are mapped through the one device handle, and the file offset selects which. The
// caller's offset and size are ignored: BAR 0 maps 16 MiB and BAR 2 maps 1 MiB, each from its
// fixed offset.
void *mmap_bar(pci_dev *d, int bar, u64, size_t) {
  off_t off;
  size_t len;
  if (bar == 0) {
    off = VEKDRV_BAR0_OFFSET;
    len = 0x1000000;
  } else if (bar == 2) {
    off = VEKDRV_BAR2_OFFSET;
    len = 0x100000;
  } else {
    vek_fatal("invalid bar %d passed to vekdrv_mmap_bar\n", bar);
    return nullptr;
  }
  void *p = vek_host.mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, d->handle, off);
  if (p == MAP_FAILED) vek_fatal("vekdrv_mmap_bar:%s", strerror(errno));
  return p;
}

void close_dev(pci_dev *d) {
  if (d->handle >= 0) vek_host.close(d->handle);
  d->handle = -1;
}

const vek_pci_ops ops = {"vekdrv", Widths::b, Widths::w, Widths::l, Widths::wb, Widths::ww, Widths::wl, nothing, nothing,
                         mmap_bar, nullptr, nullptr, probe, init_dev, close_dev};
vek_vekdrv_pci rec;

}  // namespace

// Fills in the record before handing its address to the registry; rec is static, so that pointer
// stays valid afterwards.
extern "C" __attribute__((constructor)) void vek_pci_vekdrv_init(void) {
  rec.pci.ops = &ops;
  rec.pci.u = &rec;
  vek_pci_register(VEK_METHOD_VEKDRV, &rec.pci);
}
