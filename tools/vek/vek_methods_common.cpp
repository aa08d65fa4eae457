// vek_methods_common.cpp - what every access method does the same way:
// reading a function's identity and BARs, the I/O-port configuration
// cycle, and the physical-memory mapper.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "vek_host.h"
#include "vek_internal.h"

pci_dev *vek_fill_dev(pci_dev *d, bool bars) {
  unsigned vid = pci_read_word(d, 0);
  if (vid == 0 || vid == 0xffff) return nullptr;
  d->vendor_id = static_cast<u16>(vid);
  d->device_id = static_cast<u16>(pci_read_word(d, 2));
  d->device_class = static_cast<u16>(pci_read_word(d, 10));
  d->irq = static_cast<u8>(pci_read_byte(d, 60));
  if (bars) {
    for (int i = 0; i < 6; i++) {
      u32 lo = pci_read_long(d, 16 + 4 * i);
      d->base_addr[i] = lo;
      if ((lo & 7) == 4 && i < 5) {
        d->base_addr[i] |= static_cast<u64>(pci_read_long(d, 16 + 4 * (i + 1))) << 32;
        i++;
      }
    }
  }
  return d;
}

// User space cannot keep interrupts off on current kernels, so the address
// and data accesses are issued back to back and nothing else in this
// single-threaded library touches the ports in between.
u32 vek_cf8_read(u32 addr, int reg, int width) {
  vek_host.port_out(0xcf8, 4, addr + (static_cast<u32>(reg) & ~3u));
  return vek_host.port_in(static_cast<uint16_t>(0xcfc + (reg & 3)), width);
}

void vek_cf8_write(u32 addr, int reg, int width, u32 value) {
  vek_host.port_out(0xcf8, 4, addr + (static_cast<u32>(reg) & ~3u));
  vek_host.port_out(static_cast<uint16_t>(0xcfc + (reg & 3)), width, value);
}

extern "C" void *ioremap_dev(u64 phys, size_t size, int nofail) {
  static int fd = -1;
  if (fd < 0) fd = vek_host.open("/proc/umem", O_RDWR);
  if (fd < 0) fd = vek_host.open("/dev/mem", O_RDWR);
  u64 start = phys & ~static_cast<u64>(4095);
  size_t len = static_cast<size_t>(((phys + size + 4095) & ~static_cast<u64>(4095)) - start);
  const char *what = "opening";
  void *p = MAP_FAILED;
  if (fd >= 0) {
    what = "mapping";
    p = vek_host.mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(start));
  }
  if (p == MAP_FAILED) {
    if (nofail) return nullptr;
    int e = errno;
    fflush(stdout);
    fprintf(stderr, "%s %s(%lx,%lu) failed:%d:%s\n", what, "/dev/mem", static_cast<unsigned long>(phys),
            static_cast<unsigned long>(len), e, strerror(e));
    exit(1);
  }
  return static_cast<char *>(p) + (phys & 0xfff);
}
