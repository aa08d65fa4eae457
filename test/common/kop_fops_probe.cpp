// A stand-in for the interposition library's real-call filler: fills every
// slot but `select` with its own counting wrappers or the C library's
// functions, and records how it found the table.

#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kop_sock_funcs.h"

namespace {
int setup_calls;
int socket_calls;
bool table_was_empty;

int counting_socket(int domain, int type, int protocol) {
  socket_calls++;
  return ::socket(domain, type, protocol);
}
}  // namespace

extern "C" {

__attribute__((visibility("default"))) void hstk_setup_socket_funcs(
    kop_socket_functions_t *t) {
  setup_calls++;
  static const kop_socket_functions_t empty = {};
  table_was_empty = __builtin_memcmp(t, &empty, sizeof empty) == 0;
  t->dup = ::dup;
  t->dup2 = ::dup2;
  t->socket = counting_socket;
  t->bind = ::bind;
  t->listen = ::listen;
  t->connect = ::connect;
  t->accept = ::accept;
  t->recvfrom = ::recvfrom;
  t->sendto = ::sendto;
  t->recv = ::recv;
  t->send = ::send;
  t->close = ::close;
  t->getsockname = ::getsockname;
  t->getpeername = ::getpeername;
  t->setsockopt = ::setsockopt;
  t->getsockopt = ::getsockopt;
  t->ioctl = ::ioctl;
}

__attribute__((visibility("default"))) int probe_setup_calls() {
  return setup_calls;
}
__attribute__((visibility("default"))) int probe_socket_calls() {
  return socket_calls;
}
__attribute__((visibility("default"))) int probe_table_was_empty() {
  return table_was_empty;
}
__attribute__((visibility("default"))) void *probe_socket_fn() {
  return reinterpret_cast<void *>(counting_socket);
}
}
