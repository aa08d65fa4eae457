/*
 * vek_host.h - the host accesses of the board-access library that need a
 * privilege or a device this kernel may not offer: I/O ports (iopl),
 * physical memory ("/proc/umem", "/dev/mem"), the configuration-space
 * driver's "/proc/vek%d" nodes, and loads and stores on mapped adapter
 * memory. Every such access goes through this table; the defaults are the
 * system's. A test replaces entries to put a device model behind them, so
 * the logic above runs unchanged where the real paths cannot.
 */
#ifndef VEK_HOST_H
#define VEK_HOST_H

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vek_host_ops {
  int (*iopl)(int level);
  uint32_t (*port_in)(uint16_t port, int width);
  void (*port_out)(uint16_t port, int width, uint32_t value);
  /* Physical memory and driver nodes. */
  int (*open)(const char *path, int flags);
  int (*close)(int fd);
  int (*ioctl)(int fd, unsigned long request, void *arg);
  void *(*mmap)(void *addr, size_t len, int prot, int flags, int fd, off_t off);
  int (*munmap)(void *addr, size_t len);
  int (*stat)(const char *path, struct stat *st);
  /* One load or store of `width` bytes (1, 2 or 4) on mapped adapter memory. */
  uint32_t (*mmio_read)(const volatile void *p, int width);
  void (*mmio_write)(volatile void *p, int width, uint32_t value);
} vek_host_ops;

extern vek_host_ops vek_host;

/* The system's own operations (what vek_host starts as). */
extern const vek_host_ops vek_host_system;

static inline void vek_mb(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

#ifdef __cplusplus
}
#endif

#endif
