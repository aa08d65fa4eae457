// The kernel calls of the host layer: through the interposition library's
// table of real calls when it filled it (so its interposers never see the
// stack's own host sockets), else the C library's. Host-layer sources only:
// this header brings in the host's socket headers.
#pragma once

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "shim_if/hstk_socket_functions.h"

namespace bsd {

inline int os_real_socket(int domain, int type, int protocol) {
  auto fn = hstk::origsocket.socket;
  return fn ? fn(domain, type, protocol) : ::socket(domain, type, protocol);
}
inline int os_real_ioctl(int fd, unsigned long req, void *arg) {
  auto fn = hstk::origsocket.ioctl;
  return fn ? fn(fd, req, arg) : ::ioctl(fd, req, arg);
}
inline int os_real_close(int fd) {
  auto fn = hstk::origsocket.close;
  return fn ? fn(fd) : ::close(fd);
}
inline int os_real_bind(int fd, const struct sockaddr *sa, socklen_t len) {
  auto fn = hstk::origsocket.bind;
  return fn ? fn(fd, sa, len) : ::bind(fd, sa, len);
}
inline int os_real_setsockopt(int fd, int level, int name, const void *val, socklen_t len) {
  auto fn = hstk::origsocket.setsockopt;
  return fn ? fn(fd, level, name, val, len) : ::setsockopt(fd, level, name, val, len);
}
inline ssize_t os_real_sendto(int fd, const void *buf, size_t len, int flags, const struct sockaddr *to,
                              socklen_t tolen) {
  auto fn = hstk::origsocket.sendto;
  return fn ? fn(fd, buf, len, flags, to, tolen) : ::sendto(fd, buf, len, flags, to, tolen);
}
inline ssize_t os_real_recvfrom(int fd, void *buf, size_t len, int flags, struct sockaddr *from,
                                socklen_t *fromlen) {
  auto fn = hstk::origsocket.recvfrom;
  return fn ? fn(fd, buf, len, flags, from, fromlen) : ::recvfrom(fd, buf, len, flags, from, fromlen);
}

}  // namespace bsd
