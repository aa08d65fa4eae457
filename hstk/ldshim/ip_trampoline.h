/*
 * ip_trampoline.h - staged initialisation and the real C-library calls.
 *
 * The load hook takes the library through three levels before the
 * program's main: (1) the tables, the busy-wait key and the real-call table;
 * (2) the transport settings and the datagram library's initialisation;
 * (3) the stack, started with most signals blocked so that its threads keep
 * that mask. An entry point reached before the hook runs what it needs
 * itself (`socket` up to level 2, the others level 1).
 */
#ifndef HSTK_LDSHIM_IP_TRAMPOLINE_H
#define HSTK_LDSHIM_IP_TRAMPOLINE_H

#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>

#include <atomic>

#include "shim_if/hstk_socket_functions.h"

struct mmsghdr;

namespace hstk {

enum ip_tramp_init_level : unsigned {
    IP_TRAMP_LEVEL_NONE = 0,
    IP_TRAMP_LEVEL_TRAMPOLINE = 1,
    IP_TRAMP_LEVEL_PROTO = 2,
    IP_TRAMP_LEVEL_ACCEL = 3,
};

/* Highest level completed. */
extern std::atomic<unsigned> _ip_tramp_level;

/* Runs every level above the current one up to `level`. A call made from
 * inside a level that is still running (the datagram library or the stack
 * calling back into an interposer) returns at once. */
void ip_tramp_initlevel(unsigned level);

/* Level 1 for entry points that may be reached first. */
inline void ip_tramp_need(unsigned level)
{
    if (__builtin_expect(_ip_tramp_level.load(std::memory_order_acquire) < level, 0))
        ip_tramp_initlevel(level);
}

/* Real calls outside the 36-slot table, looked up on first use. A missing
 * recvmmsg leaves its slot empty; the others end the process (status 123). */
pid_t real_fork();
int real_daemon(int nochdir, int noclose);
FILE *real_fdopen(int fd, const char *mode);
int real_fclose(FILE *fp);
int real_accept4(int fd, struct sockaddr *addr, socklen_t *len, int flags);
int real_dup3(int oldfd, int newfd, int flags);
using recvmmsg_fn = int (*)(int, struct mmsghdr *, unsigned int, int, struct timespec *);
recvmmsg_fn real_recvmmsg();
int real_poll_chk(struct pollfd *fds, unsigned long nfds, int timeout, size_t fdslen);

}  // namespace hstk

#endif
