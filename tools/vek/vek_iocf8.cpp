// vek_iocf8.cpp - configuration access through I/O ports 0xCF8/0xCFC.

#include <errno.h>
#include <string.h>

#include "vek_host.h"
#include "vek_internal.h"

namespace {

// Builds one address word per function and hands it to the shared 0xCF8/0xCFC cycle for each read
// or write. init must raise the I/O privilege before a cycle runs. Registers above 255 are out of
// reach: a read gives 0, a write ends the process.
unsigned rd(pci_dev *d, int reg, int w) {
  if (reg > 255) return 0;
  return vek_cf8_read(d->cfg_addr, reg, w);
}
void wr(pci_dev *d, int reg, int w, unsigned v) {
  if (reg > 255) vek_fatal("pci reg 0x%x invalid for iocf8\n", static_cast<unsigned>(reg));
  vek_cf8_write(d->cfg_addr, reg, w, v);
}
using Widths = vek_widths<rd, wr>;

void init(pci_access *) {
  if (vek_host.iopl(3) != 0) vek_fatal("iopl failed: cannot get access to io ports:%s\n", strerror(errno));
}
void fini(pci_access *) { vek_host.iopl(0); }

pci_dev *init_dev(pci_dev *d) {
  if (d->domain != 0) return nullptr;
  // Bus 1, device 2, function 3 gives 0x80011300; the low byte stays zero for the register offset
  // added later.
  d->cfg_addr = 0x80000000u | static_cast<u32>(d->bus) << 16 | static_cast<u32>(d->dev) << 11 |
                static_cast<u32>(d->func) << 8;
  return vek_fill_dev(d, true);
}

const vek_pci_ops ops = {"iocf8", Widths::b, Widths::w, Widths::l, Widths::wb, Widths::ww, Widths::wl, init, fini,
                         nullptr, nullptr, nullptr, nullptr, init_dev, nullptr};
vek_iocf8_pci rec;

}  // namespace

extern "C" __attribute__((constructor)) void vek_pci_iocf8_init(void) {
  rec.pci.ops = &ops;
  rec.pci.u = &rec;
  vek_pci_register(VEK_METHOD_IOCF8, &rec.pci);
}
