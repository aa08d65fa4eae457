/*
 * ip_trampoline.cpp - the initialisation levels and the real-call lookups.
 *
 * Place in the call chain: load hook (init_fini.cpp) or an early entry
 * point -> ip_tramp_initlevel -> level steps; the datagram library's first
 * kop_init -> hstk_setup_socket_funcs.
 *
 * Levels run under one recursive lock. The datagram library and the stack,
 * started from levels 2 and 3, call back into the interposers (a socket for
 * the port reservation, the monitor's netlink socket); those calls come
 * from the thread that runs the levels and must not start them again, so a
 * call made while the levels are running returns at once.
 */
#include "ip_trampoline.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "ip_proto_socket.h"
#include "kop_sock_funcs.h"
#include "udp_qel_sockets.h"
#include "shim_if/hstk_shim_context.h"

namespace hstk {

std::atomic<unsigned> _ip_tramp_level{IP_TRAMP_LEVEL_NONE};

namespace {

pthread_mutex_t level_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
bool levels_running;  // under level_lock

void level_trampoline()
{
    hstk_shim_key_init();
    hstk_set_trampoline_functions(&origsocket);
}

void level_accel()
{
    sigset_t keep, old;
    origsocket.sigfillset(&keep);
    for (int s : {SIGSEGV, SIGFPE, SIGILL, SIGINT, SIGBUS})
        sigdelset(&keep, s);
    origsocket.pthread_sigmask(SIG_SETMASK, &keep, &old);
    transport_proto_init_2();
    origsocket.pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

/* A real function looked up on first use and kept. */
void *lookup_once(std::atomic<void *> &slot, const char *name)
{
    void *fn = slot.load(std::memory_order_acquire);
    if (fn == nullptr) {
        fn = hstk_real_function(name);
        slot.store(fn, std::memory_order_release);
    }
    return fn;
}

/* fdopen and fclose report a failed lookup in their own words. */
void *lookup_stdio(std::atomic<void *> &slot, const char *name)
{
    void *fn = slot.load(std::memory_order_acquire);
    if (fn == nullptr) {
        fn = dlsym(RTLD_NEXT, name);
        if (fn == nullptr) {
            fprintf(stderr, "HSTK_PROD_NAME(IP): dlsym failed: %d, exiting\n", errno);
            _exit(HSTK_REAL_CALL_MISSING_STATUS);
        }
        slot.store(fn, std::memory_order_release);
    }
    return fn;
}

std::atomic<void *> fork_fn, daemon_fn, fdopen_fn, fclose_fn, accept4_fn, dup3_fn, poll_chk_fn;
std::atomic<void *> recvmmsg_fn_ptr;
std::atomic<bool> recvmmsg_looked{false};

}  // namespace

void ip_tramp_initlevel(unsigned level)
{
    if (level > IP_TRAMP_LEVEL_ACCEL)
        return;
    if (_ip_tramp_level.load(std::memory_order_acquire) >= level)
        return;
    pthread_mutex_lock(&level_lock);
    if (levels_running) {
        pthread_mutex_unlock(&level_lock);
        return;
    }
    levels_running = true;
    for (unsigned l = _ip_tramp_level.load(std::memory_order_relaxed) + 1; l <= level; l++) {
        switch (l) {
        case IP_TRAMP_LEVEL_TRAMPOLINE:
            level_trampoline();
            break;
        case IP_TRAMP_LEVEL_PROTO:
            transport_proto_init_1();
            break;
        case IP_TRAMP_LEVEL_ACCEL:
            level_accel();
            break;
        }
        _ip_tramp_level.store(l, std::memory_order_release);
    }
    levels_running = false;
    pthread_mutex_unlock(&level_lock);
}

pid_t real_fork()
{
    return reinterpret_cast<pid_t (*)()>(lookup_once(fork_fn, "fork"))();
}

int real_daemon(int nochdir, int noclose)
{
    return reinterpret_cast<int (*)(int, int)>(lookup_once(daemon_fn, "daemon"))(nochdir, noclose);
}

FILE *real_fdopen(int fd, const char *mode)
{
    return reinterpret_cast<FILE *(*)(int, const char *)>(lookup_stdio(fdopen_fn, "fdopen"))(fd, mode);
}

int real_fclose(FILE *fp)
{
    return reinterpret_cast<int (*)(FILE *)>(lookup_stdio(fclose_fn, "fclose"))(fp);
}

int real_accept4(int fd, struct sockaddr *addr, socklen_t *len, int flags)
{
    using fn_t = int (*)(int, struct sockaddr *, socklen_t *, int);
    return reinterpret_cast<fn_t>(lookup_once(accept4_fn, "accept4"))(fd, addr, len, flags);
}

int real_dup3(int oldfd, int newfd, int flags)
{
    return reinterpret_cast<int (*)(int, int, int)>(lookup_once(dup3_fn, "dup3"))(oldfd, newfd, flags);
}

recvmmsg_fn real_recvmmsg()
{
    if (!recvmmsg_looked.load(std::memory_order_acquire)) {
        recvmmsg_fn_ptr.store(dlsym(RTLD_NEXT, "recvmmsg"), std::memory_order_release);
        recvmmsg_looked.store(true, std::memory_order_release);
    }
    return reinterpret_cast<recvmmsg_fn>(recvmmsg_fn_ptr.load(std::memory_order_acquire));
}

int real_poll_chk(struct pollfd *fds, unsigned long nfds, int timeout, size_t fdslen)
{
    using fn_t = int (*)(struct pollfd *, unsigned long, int, size_t);
    return reinterpret_cast<fn_t>(lookup_once(poll_chk_fn, "__poll_chk"))(fds, nfds, timeout, fdslen);
}

}  // namespace hstk

namespace {

#define KOP_REAL_CALL(n) {#n, offsetof(kop_socket_functions_t, n)}
constexpr hstk::hstk_real_call kop_real_calls[] = {
    KOP_REAL_CALL(dup),         KOP_REAL_CALL(dup2),        KOP_REAL_CALL(socket),
    KOP_REAL_CALL(bind),        KOP_REAL_CALL(listen),      KOP_REAL_CALL(connect),
    KOP_REAL_CALL(accept),      KOP_REAL_CALL(recvfrom),    KOP_REAL_CALL(sendto),
    KOP_REAL_CALL(recv),        KOP_REAL_CALL(send),        KOP_REAL_CALL(close),
    KOP_REAL_CALL(getsockname), KOP_REAL_CALL(getpeername), KOP_REAL_CALL(setsockopt),
    KOP_REAL_CALL(getsockopt),  KOP_REAL_CALL(select),      KOP_REAL_CALL(ioctl),
};
#undef KOP_REAL_CALL
static_assert(sizeof(kop_real_calls) / sizeof(kop_real_calls[0]) == 18);
static_assert(sizeof(kop_socket_functions_t) == 18 * sizeof(void *));

}  // namespace

/* The datagram library's own kernel sockets bypass the interposers. */
extern "C" __attribute__((visibility("default"))) void hstk_setup_socket_funcs(kop_socket_functions_t *table)
{
    hstk::hstk_fill_real_calls(table, kop_real_calls, sizeof(kop_real_calls) / sizeof(kop_real_calls[0]));
    hstk::udp_qel_hook_kop_table(table);
}
