/*
 * hstk_socket_functions.cpp - filling the table of real C-library calls.
 *
 * Called from the interposition library's first initialisation level, before
 * any interposer may reach the kernel; the lookup is relative to the shared
 * object this file is linked into, so the interposers of that object are
 * skipped and the C library's definitions found.
 */
#include "shim_if/hstk_socket_functions.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace hstk {

hstk_socket_functions_t origsocket;

namespace {

#define HSTK_REAL_CALLS(X)                                                        \
    X(alarm) X(dup) X(dup2) X(socket) X(sigprocmask) X(pthread_sigmask) X(signal)  \
    X(sigaction) X(sigfillset) X(bind) X(listen) X(connect) X(accept) X(recvfrom)  \
    X(sendto) X(recv) X(send) X(recvmsg) X(sendmsg) X(read) X(write) X(readv)      \
    X(writev) X(poll) X(epoll_create) X(epoll_ctl) X(epoll_wait) X(select)         \
    X(close) X(getsockname) X(getpeername) X(setsockopt) X(getsockopt)             \
    X(shutdown) X(fcntl) X(ioctl)

/* Every slot must accept the C library's own function: a slot whose
 * signature drifted from the declaration fails to build here. */
[[maybe_unused]] void check_signatures(hstk_socket_functions_t *t)
{
#define HSTK_REAL_CALL_CHECK(n) t->n = &::n;
    HSTK_REAL_CALLS(HSTK_REAL_CALL_CHECK)
#undef HSTK_REAL_CALL_CHECK
}

#define HSTK_REAL_CALL_ENTRY(n) {#n, offsetof(hstk_socket_functions_t, n)},
constexpr hstk_real_call real_calls[] = {HSTK_REAL_CALLS(HSTK_REAL_CALL_ENTRY)};
#undef HSTK_REAL_CALL_ENTRY

static_assert(sizeof(real_calls) / sizeof(real_calls[0]) == HSTK_REAL_CALL_COUNT);

}  // namespace

void *hstk_real_function(const char *name)
{
    void *fn = dlsym(RTLD_NEXT, name);
    if (fn == nullptr) {
        fprintf(stderr, "IP Intercept: dlsym for %s failed: %d, exiting \n", name, errno);
        _exit(HSTK_REAL_CALL_MISSING_STATUS);
    }
    return fn;
}

void hstk_fill_real_calls(void *table, const hstk_real_call *calls, size_t count)
{
    auto *base = static_cast<unsigned char *>(table);
    for (size_t i = 0; i < count; i++) {
        void *slot;
        memcpy(&slot, base + calls[i].offset, sizeof(slot));
        if (slot != nullptr)
            continue;
        slot = hstk_real_function(calls[i].name);
        memcpy(base + calls[i].offset, &slot, sizeof(slot));
    }
}

void hstk_set_trampoline_functions(hstk_socket_functions_t *table)
{
    hstk_fill_real_calls(table, real_calls, sizeof(real_calls) / sizeof(real_calls[0]));
}

}  // namespace hstk
