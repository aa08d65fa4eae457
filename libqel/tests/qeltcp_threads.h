// What the threaded TCP channel programs (qeltcp_errors_thread and
// qeltcp_errors_thread_multi) agree on: the administration connection on
// which the client announces its load, the channel flags, the message
// buffer, and what each worker thread is given.
#pragma once

#include <errno.h>
#include <stddef.h>
#include <string.h>

#include "qeltcp_common.h"

constexpr int kAdminPort = 8888;
constexpr int kListenFlags = QEL_BIND_STACK | QEL_BIND_TCP | QEL_BIND_REUSE;
constexpr int kThreadFlags = kListenFlags | QEL_BIND_BROADCAST;
constexpr size_t kBuffer = 1000;

struct qel_thread_info {
  int qti_id;
  qel_device_t qti_dev;
  int qti_baseport;
  int qti_nbofconnections;
  int qti_iterations;
};

// One int from the administration channel, read to its last byte; a
// failure or the channel's end exits through qeltcp_die(…, what).
inline int qeltcp_recv_int(qel_channel_t admin, const char* what) {
  int v = 0;
  size_t got = 0;
  while (got < sizeof v) {
    qel_recv_info info;
    memset(&info, 0, sizeof info);
    int rc = qel_ext_recv(admin, QEL_RECV_DEFAULT, reinterpret_cast<char*>(&v) + got, sizeof v - got, &info);
    if (rc != 0) qeltcp_die(rc, what);
    if (info.msg_len == 0) qeltcp_die(ECONNRESET, what);
    got += info.msg_len;
  }
  return v;
}

// The server's side of the administration connection: a listener on
// kAdminPort (*listener, kept for the test's own connections) and the
// client's first connection on it, returned. A failed accept exits.
inline qel_channel_t qeltcp_admin_accept(qel_device_t dev, qel_channel_t* listener) {
  QELTCP_VERBOSE("... qel_bind()\n");
  qel_bind(dev, kListenFlags, kAdminPort, nullptr, listener);
  QELTCP_VERBOSE("... qel_ext_listen()\n");
  qel_ext_listen(*listener);
  sockaddr_in peer;
  int plen = sizeof peer;
  qel_channel_t admin;
  qeltcp_must(qel_ext_accept(*listener, reinterpret_cast<sockaddr*>(&peer), &plen, nullptr, &admin),
              "qel_ext_accept");
  QELTCP_VERBOSE("... accepted connection from %s\n", inadport_decimal(&peer));
  return admin;
}
