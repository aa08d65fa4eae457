/*
 * hstk_socket_functions.h - the table of real C-library calls.
 *
 * The interposition library exports the C library's socket, I/O, poll, epoll,
 * descriptor and signal entry points under their own names. Whatever it has
 * to hand to the kernel goes through this table, filled once with the next
 * definition of each name after the library (dlsym with RTLD_NEXT), so that
 * its own interposers are never re-entered. The stack built into the same
 * library uses the `pthread_sigmask` and `poll` slots; where the table was
 * never filled (a process without the interposition library) every slot is
 * empty and callers use the C library directly.
 *
 * The header declares the socket structures only by name, so that files
 * which must stay clear of the host's networking headers can include it.
 */
#ifndef HSTK_SHIM_IF_HSTK_SOCKET_FUNCTIONS_H
#define HSTK_SHIM_IF_HSTK_SOCKET_FUNCTIONS_H

#include <signal.h>
#include <stddef.h>
#include <sys/types.h>

struct sockaddr;
struct msghdr;
struct iovec;
struct pollfd;
struct epoll_event;
struct timeval;

namespace hstk {

/* The 36 real calls, in the table's fixed order, each with the C library's
 * own signature (socklen_t is unsigned int and nfds_t unsigned long on this
 * platform; the definition file checks every slot against the C library). */
struct hstk_socket_functions_t {
    unsigned int (*alarm)(unsigned int);
    int (*dup)(int);
    int (*dup2)(int, int);
    int (*socket)(int, int, int);
    int (*sigprocmask)(int, const sigset_t *, sigset_t *);
    int (*pthread_sigmask)(int, const sigset_t *, sigset_t *);
    sighandler_t (*signal)(int, sighandler_t);
    int (*sigaction)(int, const struct sigaction *, struct sigaction *);
    int (*sigfillset)(sigset_t *);
    int (*bind)(int, const struct sockaddr *, unsigned int);
    int (*listen)(int, int);
    int (*connect)(int, const struct sockaddr *, unsigned int);
    int (*accept)(int, struct sockaddr *, unsigned int *);
    ssize_t (*recvfrom)(int, void *, size_t, int, struct sockaddr *, unsigned int *);
    ssize_t (*sendto)(int, const void *, size_t, int, const struct sockaddr *, unsigned int);
    ssize_t (*recv)(int, void *, size_t, int);
    ssize_t (*send)(int, const void *, size_t, int);
    ssize_t (*recvmsg)(int, struct msghdr *, int);
    ssize_t (*sendmsg)(int, const struct msghdr *, int);
    ssize_t (*read)(int, void *, size_t);
    ssize_t (*write)(int, const void *, size_t);
    ssize_t (*readv)(int, const struct iovec *, int);
    ssize_t (*writev)(int, const struct iovec *, int);
    int (*poll)(struct pollfd *, unsigned long, int);
    int (*epoll_create)(int);
    int (*epoll_ctl)(int, int, int, struct epoll_event *);
    int (*epoll_wait)(int, struct epoll_event *, int, int);
    int (*select)(int, fd_set *, fd_set *, fd_set *, struct timeval *);
    int (*close)(int);
    int (*getsockname)(int, struct sockaddr *, unsigned int *);
    int (*getpeername)(int, struct sockaddr *, unsigned int *);
    int (*setsockopt)(int, int, int, const void *, unsigned int);
    int (*getsockopt)(int, int, int, void *, unsigned int *);
    int (*shutdown)(int, int);
    int (*fcntl)(int, int, ...);
    int (*ioctl)(int, unsigned long, ...);
};

inline constexpr int HSTK_REAL_CALL_COUNT = 36;
static_assert(sizeof(hstk_socket_functions_t) == HSTK_REAL_CALL_COUNT * sizeof(void *));

/* Exit status of a process whose C library lacks a call the table needs. */
inline constexpr int HSTK_REAL_CALL_MISSING_STATUS = 123;

/* The process's table of real calls. Filled by the interposition library's
 * first initialisation level; empty everywhere else. */
extern hstk_socket_functions_t origsocket;

/*
 * Fills every empty slot of `table` with the next definition of its name
 * after the object that holds this code. Filled slots are kept, so a second
 * call is harmless. A name that cannot be found prints
 * "IP Intercept: dlsym for <name> failed: <errno>, exiting" on standard
 * error and ends the process with status 123.
 */
void hstk_set_trampoline_functions(hstk_socket_functions_t *table);

/*
 * The next definition of `name` after the object that holds this code; the
 * same fatal exit as above when there is none.
 */
void *hstk_real_function(const char *name);

/* One slot of a table of real calls: the name looked up and where in the
 * table its pointer goes. */
struct hstk_real_call {
    const char *name;
    size_t offset;
};

/* Fills every empty slot of any table of real calls (the datagram library's
 * too) the way hstk_set_trampoline_functions fills its own. */
void hstk_fill_real_calls(void *table, const hstk_real_call *calls, size_t count);

}  // namespace hstk

#endif
