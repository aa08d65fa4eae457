// kop_kutils.cpp - adapter device nodes, driver requests and mappings.
//
// Requests go through the real-call table so that an interposed ioctl
// never sees them. Each entry point stays a thin wrapper over the host call:
// an adapter without a kernel driver branches off at the top of these
// functions.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "kop_io.h"
#include "kop_soft.h"
#include "kop_sock_funcs.h"
#include "quor_driver.h"

namespace {

int open_node(const char *fmt, uint8_t product, int unit, kop_handle_t *h) {
  // QUOR_DEV_DIR moves the node directory (the software adapter's nodes);
  // it redirects a possibly privileged program's device access, so only a
  // trusted environment may set it.
  const char *dir = secure_getenv("QUOR_DEV_DIR");
  char path[PATH_MAX];
  if (dir != nullptr && *dir != '\0' && strncmp(fmt, "/dev/", 5) == 0) {
    char name[32];
    snprintf(name, sizeof name, fmt + 4, 'A' + product, unit);
    if (snprintf(path, sizeof path, "%s%s", dir, name) >= (int)sizeof path) return ENAMETOOLONG;
  } else {
    snprintf(path, sizeof path, fmt, 'A' + product, unit);
  }
  int rc = kop_soft_open(path, h);
  if (rc != KOP_SOFT_NOT_MINE) return rc;
  int fd = ::open(path, O_RDWR);
  if (fd < 0) return errno;
  *h = fd;
  return 0;
}

}  // namespace

extern "C" {

int kop_open(int unit, int endpoint, kop_handle_t *handle, uint8_t product) {
  (void)endpoint;  // endpoints are claimed by request, not by node
  kop_init();
  if (handle == nullptr || product > KOP_MAX_PRODUCT) return EINVAL;
  if (open_node(QUOR_DEV_NODE_FMT_P, product, unit, handle) == 0) return 0;
  return open_node(QUOR_DEV_NODE_FMT, product, unit, handle);
}

int kop_open_any_board(kop_handle_t *handle, uint8_t product) {
  if (product > KOP_MAX_PRODUCT) return EINVAL;
  bool exists = false, refused = false, busy = false;
  for (int unit = 0; unit < KOP_MAX_UNITS; unit++) {
    int rc = kop_open(unit, -1, handle, product);
    if (rc == 0) return 0;
    if (rc == ENOENT) break;
    exists = true;
    if (rc == ENXIO || rc == ENODEV) break;
    refused = true;
    if (rc != EPERM && rc != EACCES) busy = true;
  }
  if (!exists) return ENOENT;
  if (!refused) return ENODEV;
  return busy ? EBUSY : EACCES;
}

int kop_close(kop_handle_t handle) {
  kop_init();
  if (kop_soft_is_handle(handle)) return kop_soft_close(handle);
  return _kop_fops.close(handle) == 0 ? 0 : errno;
}

int kop_ioctl(kop_handle_t handle, int request, void *record, size_t size) {
  kop_init();
  // The software adapter carries the record over a socket: it needs the size.
  if (kop_soft_is_handle(handle)) return kop_soft_ioctl(handle, request, record, size);
  // Request numbers are 32-bit: never sign-extend one with bit 31 set.
  unsigned long req = (unsigned int)request;
  return _kop_fops.ioctl(handle, req, record) == 0 ? 0 : errno;
}

void *kop_mmap(void *start, size_t length, kop_handle_t handle,
               uint64_t offset, int read_only) {
  if (kop_soft_is_handle(handle)) return kop_soft_mmap(start, length, handle, offset, read_only);
  int prot = read_only ? PROT_READ : PROT_READ | PROT_WRITE;
  return ::mmap64(start, length, prot, MAP_SHARED, handle, (off64_t)offset);
}

int kop_munmap(void *start, size_t length) {
  return ::munmap(start, length) == 0 ? 0 : errno;
}

}  // extern "C"
