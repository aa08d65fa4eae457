// vek_kopcfg.cpp - configuration access through the adapter's own driver
// (requests on its device nodes). The scan's bus number is the product
// letter index, the device number the board.

#include <sys/mman.h>

#include "kop.h"
#include "quor_driver.h"
#include "vek_internal.h"

namespace {

// Sends configuration reads and writes as ioctl requests to the board driver. probe opens one
// handle per product and stores its board count; rd and wr pick the handle by d->bus, and init_dev
// uses the counts to refuse absent boards. probe must therefore run before devices are used, since
// init and fini do nothing.
vek_kopcfg_pci rec;

unsigned rd(pci_dev *d, int reg, int w) {
  if (reg >= 256) return 0;
  quor_pci_cfg_t c = {d->dev, static_cast<uint16_t>(reg), static_cast<uint16_t>(w), 0};
  if (kop_ioctl(rec.fd[d->bus], QUOR_PCI_CFG_READ, &c, sizeof c) != 0) vek_fatal("QUOR_PCI_CFG_READ ioctl failed");
  return c.val;
}
void wr(pci_dev *d, int reg, int w, unsigned v) {
  quor_pci_cfg_t c = {d->dev, static_cast<uint16_t>(reg), static_cast<uint16_t>(w), v};
  if (kop_ioctl(rec.fd[d->bus], QUOR_PCI_CFG_WRITE, &c, sizeof c) != 0) vek_fatal("QUOR_PCI_CFG_WRITE ioctl failed");
}
using Widths = vek_widths<rd, wr>;
void nothing(pci_access *) {}

int probe(pci_access *) {
  bool any = false;
  for (int p = 0; p <= KOP_MAX_PRODUCT; p++) {
    // The count is cleared first, so a product whose open or count request fails keeps 0 and
    // init_dev turns down its devices.
    rec.nbcard[p] = 0;
    if (kop_open_any_board(&rec.fd[p], static_cast<uint8_t>(p)) != 0) continue;
    uint32_t n = 0;
    if (kop_ioctl(rec.fd[p], QUOR_GET_BOARD_COUNT, &n, sizeof n) == 0) rec.nbcard[p] = n;
    any = any || rec.nbcard[p] != 0;
  }
  return any ? 0 : -1;
}

pci_dev *init_dev(pci_dev *d) {
  // The bus is a product index here, so its bound must be tested before it indexes nbcard; with a
  // count of 2, devices 0 and 1 pass.
  if (d->domain != 0 || d->func != 0 || d->bus > KOP_MAX_PRODUCT || d->dev >= rec.nbcard[d->bus]) return nullptr;
  return vek_fill_dev(d, true);
}

const vek_pci_ops ops = {"kopcfg", Widths::b, Widths::w, Widths::l, Widths::wb, Widths::ww, Widths::wl, nothing, nothing,
                         nullptr, nullptr, nullptr, probe, init_dev, nullptr};

}  // namespace

extern "C" void *kopcfg_mmap(pci_dev *d, u64 offset, size_t length) {
  kop_handle_t h;
  if (kop_open(d->dev, -2, &h, d->bus) != 0) vek_fatal("Cannot open raw board");
  if (kop_ioctl(h, QUOR_SET_RAW, nullptr, 0) != 0) vek_fatal("Cannot set raw endpt");
  void *p = kop_mmap(nullptr, length, h, offset + 0x80000000u, 0);
  if (p == nullptr || p == MAP_FAILED) vek_fatal("kop_mmap");
  return p;
}

extern "C" __attribute__((constructor)) void vek_pci_kopcfg_init(void) {
  rec.pci.ops = &ops;
  rec.pci.u = &rec;
  vek_pci_register(VEK_METHOD_KOPCFG, &rec.pci);
}
