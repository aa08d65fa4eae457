/*
 * kop_sock_funcs.h - the table of real kernel socket calls.
 *
 * The layer reaches the kernel through `_kop_fops` only, so that when the
 * interposition library is loaded the datagram library's own sockets and
 * driver requests bypass its interposers: the first kop_init looks up
 * "hstk_setup_socket_funcs" in the process and lets it fill the table;
 * without it the table holds the C library's functions.
 */
#ifndef KOP_SOCK_FUNCS_H
#define KOP_SOCK_FUNCS_H

#include <sys/select.h>
#include <sys/time.h>
#include "kop_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 18 slots with the C library's signatures, in this order. */
typedef struct kop_socket_functions {
  int (*dup)(int fd);
  int (*dup2)(int fd, int fd2);
  int (*socket)(int domain, int type, int protocol);
  int (*bind)(int fd, const struct sockaddr *addr, socklen_t len);
  int (*listen)(int fd, int backlog);
  int (*connect)(int fd, const struct sockaddr *addr, socklen_t len);
  int (*accept)(int fd, struct sockaddr *addr, socklen_t *len);
  ssize_t (*recvfrom)(int fd, void *buf, size_t n, int flags,
                      struct sockaddr *addr, socklen_t *len);
  ssize_t (*sendto)(int fd, const void *buf, size_t n, int flags,
                    const struct sockaddr *addr, socklen_t len);
  ssize_t (*recv)(int fd, void *buf, size_t n, int flags);
  ssize_t (*send)(int fd, const void *buf, size_t n, int flags);
  int (*close)(int fd);
  int (*getsockname)(int fd, struct sockaddr *addr, socklen_t *len);
  int (*getpeername)(int fd, struct sockaddr *addr, socklen_t *len);
  int (*setsockopt)(int fd, int level, int name, const void *val,
                    socklen_t len);
  int (*getsockopt)(int fd, int level, int name, void *val, socklen_t *len);
  int (*select)(int nfds, fd_set *rfds, fd_set *wfds, fd_set *efds,
                struct timeval *timeout);
  int (*ioctl)(int fd, unsigned long request, ...);
} kop_socket_functions_t;

/* Signature of the interposition library's filler; it fills empty slots. */
typedef void (*kop_setup_socket_funcs_fn)(kop_socket_functions_t *table);
#define KOP_SETUP_SOCKET_FUNCS_SYMBOL "hstk_setup_socket_funcs"

/* One table per deliverable, filled once by kop_init. */
extern kop_socket_functions_t _kop_fops;

/* Fills the table once per process; returns 0. */
int kop_init(void);
/* Fills the table (lookup of the filler, else the C library); returns 0. */
int kop_init_fops(void);

/* Socket calls through the table; results as the C library's. */
kop_socket_t kop_socket(int domain, int type, int protocol);
int kop_bind(kop_socket_t fd, const struct sockaddr *addr, kop_socklen_t len);
int kop_getsockname(kop_socket_t fd, struct sockaddr *addr,
                    kop_socklen_t *len);
int kop_setsockopt(kop_socket_t fd, int level, int name, const void *val,
                   kop_socklen_t len);
int kop_getsockopt(kop_socket_t fd, int level, int name, void *val,
                   kop_socklen_t *len);
kop_ret_len_t kop_sendto(kop_socket_t fd, const void *buf, kop_len_t n,
                         int flags, const struct sockaddr *addr,
                         kop_socklen_t len);
int kop_closesocket(kop_socket_t fd);
KOP_EXPORT int kop_select(int nfds, fd_set *rfds, fd_set *wfds, fd_set *efds,
                          struct timeval *timeout);

#ifdef __cplusplus
}
#endif

#endif
