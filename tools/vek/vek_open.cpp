// vek_open.cpp - opening the n-th adapter of a generation: BAR mappings,
// the configuration mirror, the capability index, and the configuration
// access rule every later access to the register window follows.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vek_host.h"
#include "vek_internal.h"

extern "C" {

// Opens an adapter in stages: select the device, map its BARs as its type requires, choose the
// path for configuration access, then check the vendor id and index the capabilities. nic->cfg is
// the switch: once set, vek_cfg_read and vek_cfg_write go through the mapped mirror with a fence
// on either side, otherwise through the device's access method. vek_vendor_cap relies on the
// cfg_cap table filled last. vek_open_e returns null on failure, while vek_open ends the process.
unsigned vek_cfg_read(vek_nic *nic, int off, int width) {
  if (nic->cfg != nullptr) {
    vek_mb();
    unsigned v = vek_host.mmio_read(nic->cfg + off, width);
    vek_mb();
    return v;
  }
  switch (width) {
    case 1: return pci_read_byte(nic->dev, off);
    case 2: return pci_read_word(nic->dev, off);
    default: return pci_read_long(nic->dev, off);
  }
}

void vek_cfg_write(vek_nic *nic, int off, int width, unsigned value) {
  if (nic->cfg != nullptr) {
    vek_mb();
    vek_host.mmio_write(nic->cfg + off, width, value);
    vek_mb();
    return;
  }
  switch (width) {
    case 1: pci_write_byte(nic->dev, off, value); break;
    case 2: pci_write_word(nic->dev, off, value); break;
    default: pci_write_long(nic->dev, off, value); break;
  }
}

// The access method has first say: BAR 0 of the kopcfg method goes through the driver, then comes
// a method's own mmap_bar, and only then the physical address from base_addr.
void *vek_ioremap(vek_nic *nic, int bar, size_t length) {
  pci_dev *d = nic->dev;
  if (bar == 0 && d->pci == pci_methods[VEK_METHOD_KOPCFG]) return kopcfg_mmap(d, 0, length);
  if (d->pci->ops->mmap_bar != nullptr) return d->pci->ops->mmap_bar(d, bar, 0, length);
  // The mask drops the low five bits, where a BAR keeps its flags: 0xf800000c becomes 0xf8000000.
  u64 addr = d->base_addr[bar] & ~static_cast<u64>(0x1f);
  if (addr == 0) vek_fatal("%s:Invalid bar %d\n", d->name, bar);
  return ioremap_dev(addr, length, 0);
}

}  // extern "C"

namespace {

void enable_memory(vek_nic *nic) {
  // Bit 1 of the command register turns on memory decoding, without which the mapped BARs do not
  // answer. The access goes through the device's method, so it works before the mirror is usable.
  unsigned cmd = pci_read_word(nic->dev, 4);
  if (!(cmd & 2)) pci_write_word(nic->dev, 4, cmd | 2);
}

bool bar_consistent(vek_nic *nic, int reg, u64 phys) {
  // Only the low 32 bits are compared, since reg holds just the lower half of a 64-bit BAR: phys
  // 0x1f8000000 matches a register of 0xf800000c.
  return (pci_read_long(nic->dev, reg) & ~0x1fu) == static_cast<u32>(phys);
}

// Fills cfg_cap; false (after saying why) on a broken list.
bool index_capabilities(vek_nic *nic) {
  pci_dev *d = nic->dev;
  // Status bit 4 announces a capability list; without it the table stays empty, and that is no
  // error.
  if (!(vek_cfg_read(nic, 6, 2) & 0x10)) return true;
  bool visited[256] = {};
  unsigned ptr = vek_cfg_read(nic, 0x34, 1);
  while (ptr != 0) {
    if (ptr == 0xff) {
      fprintf(stderr, "ERROR:vek_cfg_space_capability: cap_ptr =0xff\n");
      return false;
    }
    unsigned pos = ptr & ~3u;
    if (pos < 0x40) {
      // Inside the standard header: no capability can live there.
      fprintf(stderr, "Capability pointer 0x%x out of range in dev at %02x:%02x.%d\n", ptr, d->bus, d->dev, d->func);
      return false;
    }
    // The pointer is one byte and aligned to 4, so at most 48 positions, 0x40 to 0xfc, can be
    // visited before this test or a zero pointer ends the loop.
    if (visited[pos]) {
      fprintf(stderr, "Capability cycle found in dev at %02x:%02x.%d\n", d->bus, d->dev, d->func);
      return false;
    }
    visited[pos] = true;
    unsigned id = vek_cfg_read(nic, static_cast<int>(pos), 1);
    if (nic->cfg_cap[id] != 0)
      fprintf(stderr, "\nWarning: dev at %02x:%02x.%d duplicate capability %d found at %02x and %02x\n", d->bus,
              d->dev, d->func, id, nic->cfg_cap[id], pos);
    // The later of two equal ids wins. A stored 0 can mean absent because positions below 0x40 are
    // refused above.
    nic->cfg_cap[id] = static_cast<u8>(pos);
    ptr = vek_cfg_read(nic, static_cast<int>(pos) + 1, 1);
  }
  return true;
}

}  // namespace

extern "C" {

vek_nic *vek_open_e(int unit, int mask, int flags) {
  const char *mm = getenv("VEK_MMCONF");
  // The variable's presence is enough, whatever its value, but VEK_BAR_SKIP overrides it.
  if (mm != nullptr && !(flags & VEK_BAR_SKIP)) flags |= VEK_BAR_CFG;
  vek_nic *nic = static_cast<vek_nic *>(calloc(1, sizeof(vek_nic)));
  if (nic == nullptr) {
    fprintf(stderr, "vek_open:FATAL ERROR:Cannot allocate %d bytes\n", static_cast<int>(sizeof(vek_nic)));
    return nullptr;
  }
  pci_dev **devs;
  int count;
  vek_select(PCI_SELECT_QUOR_GENERATION, reinterpret_cast<const void *>(static_cast<intptr_t>(mask)), &devs, &count);
  if (unit < 0 || unit >= count) {
    fprintf(stderr, "FATAL ERROR:trying to open Flaxway board instance %d: NOT FOUND\n", unit);
    free(devs);
    free(nic);
    return nullptr;
  }
  pci_dev *d = nic->dev = devs[unit];
  // Only the array is freed; the chosen device stays in use through nic->dev.
  free(devs);
  nic->rev = static_cast<int>(pci_read_byte(d, 8));
  nic->type = vek_nic_type(d);
  nic->phys = d->base_addr[0] & ~static_cast<u64>(0x1f);
  nic->phys2 = d->base_addr[2] & ~static_cast<u64>(0x1f);
  if (nic->phys == 0 && !(flags & VEK_BAR_SKIP)) {
    fprintf(stderr, "NIC %04x:%04x(rev %d) BAR not initialized\n", d->vendor_id, d->device_id, nic->rev);
    return nullptr;
  }
  // This mask bit brings an early return: no BAR is mapped and cfg_cap stays zero, so
  // vek_vendor_cap would end the process on such a nic.
  if (mask & 0x40000000) return nic;
  switch (nic->type) {
    case VEK_CX:
      if (!(flags & VEK_BAR0_SKIP)) {
        enable_memory(nic);
        nic->base = static_cast<char *>(vek_ioremap(nic, 0, 0x1000000));
        u32 raw = vek_host.mmio_read(nic->base + 0xfffe80, 4);
        // The bytes are swapped before masking: raw 0x00002000 becomes 0x00200000, which is 2 MB.
        nic->sram_size = __builtin_bswap32(raw) & 0x0ffffc00u;
        if (flags & VEK_BAR_CFG) nic->cfg = nic->base + 0x800000;
      }
      break;
    case VEK_KX:
      nic->sram_size = 0x200000;
      if (nic->phys == 0) {
        if (!(flags & VEK_BAR0_SKIP)) {
          fprintf(stderr, "NIC %04x:%04x (rev %d) at %s: BAR0 not initialized\n", d->vendor_id, d->device_id,
                  nic->rev, d->name);
          return nullptr;
        }
      } else if (!(flags & VEK_BAR0_SKIP)) {
        // Checked before mapping, so that an address the device's own register contradicts is not
        // mapped.
        if (!bar_consistent(nic, 0x10, nic->phys)) {
          fprintf(stderr, "Cfg-space BAR0 is inconsistent with OS view of it\n");
          return nullptr;
        }
        nic->base = static_cast<char *>(vek_ioremap(nic, 0, 0x1000000));
      }
      if (nic->phys2 == 0) {
        if (!(flags & VEK_BAR2_SKIP))
          fprintf(stderr, "Warning NIC %04x:%04x (rev %d) at slot: %02x:%02x: BAR2 not initialized\n",
                  d->vendor_id, d->device_id, nic->rev, d->bus, d->dev);
      } else if (!(flags & VEK_BAR2_SKIP)) {
        nic->bar2_size = 0x100000;
        if (!bar_consistent(nic, 0x18, nic->phys2)) {
          fprintf(stderr, "Cfg-space BAR2 is inconsistent with OS view of it\n");
          return nullptr;
        }
        nic->base2 = static_cast<char *>(vek_ioremap(nic, 2, 0x100000));
      }
      // The mirror lives in BAR 2: without that mapping there is none.
      if ((flags & VEK_BAR_CFG) && nic->base2 != nullptr) nic->cfg = nic->base2 + 0x80000;
      break;
    case VEK_PCI64:
      if (!(flags & VEK_BAR0_SKIP)) {
        nic->base = static_cast<char *>(vek_ioremap(nic, 0, 0x1000000));
        nic->eeprom = reinterpret_cast<vek_old_eeprom *>(nic->base + 0xa00000);
        nic->sram_size = 0x200000;
        if (flags & VEK_BAR_CFG) nic->cfg = nic->base + 0x800000;
      }
      break;
    default:
      fprintf(stderr, "NIC %04x:%04x(rev %d) not yet supported\n", d->vendor_id, d->device_id, nic->rev);
      return nullptr;
  }
  // Reads through the mirror need memory decoding, so it is enabled before the vendor-id check,
  // the first access that uses the mirror.
  if (nic->cfg != nullptr) enable_memory(nic);
  if (vek_cfg_read(nic, 0, 2) != d->vendor_id) {
    fprintf(stderr, "ERROR:vek_cfg_space_read:vendor-id: 0xffff\n");
    return nullptr;
  }
  if (!index_capabilities(nic)) return nullptr;
  return nic;
}

vek_nic *vek_open(int unit, int mask, int flags) {
  vek_nic *nic = vek_open_e(unit, mask, flags);
  if (nic == nullptr) exit(1);
  // Opened boards live until the process ends; the library keeps them
  // reachable, however many a program opens.
  struct Kept {
    vek_nic *nic;
    Kept *next;
  };
  static Kept *kept;
  Kept *k = static_cast<Kept *>(vek_xmalloc(sizeof *k));
  *k = Kept{nic, kept};
  kept = k;
  return nic;
}

}  // extern "C"

extern "C" int vek_vendor_cap(vek_nic *nic) {
  // Capability id 9 is the vendor-specific one in the PCI standard; the value returned is its
  // offset in configuration space.
  int vs = nic->cfg_cap[9];
  // Without the capability there is no register window: writing through
  // offsets from 0 would land in the standard header instead.
  if (vs == 0)
    vek_fatal("NIC at %s has no vendor-specific capability: its register window is unreachable\n", nic->dev->name);
  return vs;
}
