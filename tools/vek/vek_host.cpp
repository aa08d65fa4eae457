// vek_host.cpp - the system's host accesses (see vek_host.h).

#include "vek_host.h"

#include <fcntl.h>
#include <sys/io.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Implements the default table entries with direct system calls, port instructions and volatile
// accesses. Widths 1 and 2 are matched and any other width takes the 4-byte branch, so callers
// must pass 1, 2 or 4. Code reaches these through vek_host, whose entries can be swapped.
uint32_t sys_port_in(uint16_t port, int width) {
  if (width == 1) return inb(port);
  if (width == 2) return inw(port);
  return inl(port);
}

// outb and its siblings take the value first and the port second, the reverse of this table's
// order.
void sys_port_out(uint16_t port, int width, uint32_t v) {
  if (width == 1)
    outb(static_cast<unsigned char>(v), port);
  else if (width == 2)
    outw(static_cast<unsigned short>(v), port);
  else
    outl(v, port);
}

int sys_open(const char *path, int flags) { return open(path, flags | O_CLOEXEC); }
int sys_ioctl(int fd, unsigned long req, void *arg) { return ioctl(fd, req, arg); }
int sys_stat(const char *path, struct stat *st) { return stat(path, st); }

uint32_t sys_mmio_read(const volatile void *p, int width) {
  if (width == 1) return *static_cast<const volatile uint8_t *>(p);
  if (width == 2) return *static_cast<const volatile uint16_t *>(p);
  return *static_cast<const volatile uint32_t *>(p);
}

void sys_mmio_write(volatile void *p, int width, uint32_t v) {
  if (width == 1)
    *static_cast<volatile uint8_t *>(p) = static_cast<uint8_t>(v);
  else if (width == 2)
    *static_cast<volatile uint16_t *>(p) = static_cast<uint16_t>(v);
  else
    *static_cast<volatile uint32_t *>(p) = v;
}

}  // namespace

extern "C" {

// The initializer is positional, so its order must match the fields of vek_host_ops.
const vek_host_ops vek_host_system = {
    iopl, sys_port_in, sys_port_out, sys_open, close, sys_ioctl, mmap, munmap, sys_stat,
    sys_mmio_read, sys_mmio_write,
};

vek_host_ops vek_host = vek_host_system;

}  // extern "C"
