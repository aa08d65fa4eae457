/*
 * init_fini.cpp - the library's load and unload hooks.
 *
 * The loader runs the load hook before the program's main (after the
 * libraries this one depends on), the unload hook at normal process end.
 * Nothing else in the library may need a constructor: the levels must be the
 * first thing to run, in the order ip_trampoline.cpp gives them.
 *
 * At process end the transports' teardown runs (the stack's TCP sends its
 * FIN that way, or its reset under a zero linger), then the stack's
 * connections are given the time to have what they hold acknowledged: the
 * stack's threads end with the process, so bytes still queued then would be
 * lost. Nothing is freed or closed; the kernel closes the descriptors and
 * the agent resets what stays open. _exit and _Exit end the process the
 * same way: the kernel delivers what its own sockets hold however the
 * process ends, and programs count on it.
 *
 * Only the process that started the stack ends its connections: a child
 * (fork, forkpty, vfork) holds a copy of the stack's memory, or shares it,
 * without its threads, and must not send on its parent's connections.
 */
#include <pthread.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "bsd/kern/sockcalls.h"
#include "ip_proto_socket.h"
#include "ip_sock.h"
#include "ip_trampoline.h"

namespace hstk {

namespace {

constexpr int kExitLingerMs = 10000;

pid_t stack_owner;

/* The longest wait for one connection that did not set SO_LINGER:
 * QEL_EXIT_LINGER seconds (decimals allowed), else 10. */
int exit_linger_ms()
{
    const char *v = getenv("QEL_EXIT_LINGER");
    if (v == nullptr || *v == '\0')
        return kExitLingerMs;
    char *end;
    double s = strtod(v, &end);
    if (*end != '\0' || !(s >= 0 && s <= 86400))
        return kExitLingerMs;
    return static_cast<int>(s * 1000);
}

void teardown_all()
{
    if (sk_fd_inuse.load(std::memory_order_relaxed) == 0)
        return;
    int end = ip_fd_end.load(std::memory_order_acquire);
    for (int fd = 0; fd < end; fd++) {
        ip_sock_common *sk = sk_fd_lookup(fd);
        if (sk_is_accel(sk) && sk->fops->teardown != nullptr)
            sk->fops->teardown(sk);
    }
    /* Only tried: the end may come in a signal handler of a thread that
     * holds it (the drain closes what is skipped here). */
    if (ip_fd_closing_cnt == 0 || pthread_mutex_trylock(&ip_fd_closing_lock) != 0)
        return;
    for (int fd = 0; fd < end; fd++) {
        ip_sock_common *sk = ip_closing_lookup(fd);
        if (sk != nullptr && sk->fops->teardown != nullptr)
            sk->fops->teardown(sk);
    }
    pthread_mutex_unlock(&ip_fd_closing_lock);
}

}  // namespace

void hstk_init()
{
    stack_owner = getpid();
    ip_tramp_initlevel(IP_TRAMP_LEVEL_ACCEL);
}

void hstk_fini()
{
    if (getpid() != stack_owner)
        return;
    teardown_all();
    /* Connections the program closed itself are drained too. */
    if (stack_tcp_here())
        bsd_socket_drain(exit_linger_ms());
}

}  // namespace hstk

__attribute__((constructor)) static void ip_load_hook()
{
    hstk::hstk_init();
}

__attribute__((destructor)) static void ip_unload_hook()
{
    hstk::hstk_fini();
}

/* The process's end without its exit handlers: the stack's connections are
 * still ended and drained. No lookup of the C library's own: a vfork child
 * may come here, and the loader's lock may be held by a thread of its
 * parent. */
extern "C" __attribute__((visibility("default"), noreturn)) void _exit(int status)
{
    hstk::hstk_fini();
    for (;;)
        syscall(SYS_exit_group, status);
}

extern "C" __attribute__((visibility("default"), noreturn)) void _Exit(int status)
{
    _exit(status);
}
