// kop_fops.cpp - the real-call table and the socket calls through it.
//
// Filled at the first kop_init. In a process that carries the interposition
// library, its "hstk_setup_socket_funcs" fills the table with the C
// library's functions found behind the interposers; the tools' build
// (KOP_FOPS_LIBC_ONLY) never looks and takes the C library directly.

#include <dlfcn.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kop_sock_funcs.h"

kop_socket_functions_t _kop_fops;

namespace {

bool kop_inited;

// Every slot still empty gets the C library's own function.
void fill_from_libc(kop_socket_functions_t &t) {
  if (!t.dup) t.dup = ::dup;
  if (!t.dup2) t.dup2 = ::dup2;
  if (!t.socket) t.socket = ::socket;
  if (!t.bind) t.bind = ::bind;
  if (!t.listen) t.listen = ::listen;
  if (!t.connect) t.connect = ::connect;
  if (!t.accept) t.accept = ::accept;
  if (!t.recvfrom) t.recvfrom = ::recvfrom;
  if (!t.sendto) t.sendto = ::sendto;
  if (!t.recv) t.recv = ::recv;
  if (!t.send) t.send = ::send;
  if (!t.close) t.close = ::close;
  if (!t.getsockname) t.getsockname = ::getsockname;
  if (!t.getpeername) t.getpeername = ::getpeername;
  if (!t.setsockopt) t.setsockopt = ::setsockopt;
  if (!t.getsockopt) t.getsockopt = ::getsockopt;
  if (!t.select) t.select = ::select;
  if (!t.ioctl) t.ioctl = ::ioctl;
}

}  // namespace

extern "C" {

int kop_init_fops(void) {
  _kop_fops = kop_socket_functions_t{};
#ifndef KOP_FOPS_LIBC_ONLY
  void *sym = dlsym(RTLD_DEFAULT, KOP_SETUP_SOCKET_FUNCS_SYMBOL);
  if (sym != nullptr)
    reinterpret_cast<kop_setup_socket_funcs_fn>(sym)(&_kop_fops);
#endif
  // The filler fills every slot; whatever it left empty must still work.
  fill_from_libc(_kop_fops);
  return 0;
}

int kop_init(void) {
  if (!kop_inited) {
    kop_init_fops();
    kop_inited = true;
  }
  return 0;
}

kop_socket_t kop_socket(int domain, int type, int protocol) {
  kop_init();
  return _kop_fops.socket(domain, type, protocol);
}

int kop_bind(kop_socket_t fd, const struct sockaddr *addr, kop_socklen_t len) {
  kop_init();
  return _kop_fops.bind(fd, addr, len);
}

int kop_getsockname(kop_socket_t fd, struct sockaddr *addr,
                    kop_socklen_t *len) {
  kop_init();
  return _kop_fops.getsockname(fd, addr, len);
}

int kop_setsockopt(kop_socket_t fd, int level, int name, const void *val,
                   kop_socklen_t len) {
  kop_init();
  return _kop_fops.setsockopt(fd, level, name, val, len);
}

int kop_getsockopt(kop_socket_t fd, int level, int name, void *val,
                   kop_socklen_t *len) {
  kop_init();
  return _kop_fops.getsockopt(fd, level, name, val, len);
}

kop_ret_len_t kop_sendto(kop_socket_t fd, const void *buf, kop_len_t n,
                         int flags, const struct sockaddr *addr,
                         kop_socklen_t len) {
  kop_init();
  return _kop_fops.sendto(fd, buf, n, flags, addr, len);
}

int kop_closesocket(kop_socket_t fd) {
  kop_init();
  return _kop_fops.close(fd);
}

int kop_select(int nfds, fd_set *rfds, fd_set *wfds, fd_set *efds,
               struct timeval *timeout) {
  kop_init();
  return _kop_fops.select(nfds, rfds, wfds, efds, timeout);
}

}  // extern "C"
