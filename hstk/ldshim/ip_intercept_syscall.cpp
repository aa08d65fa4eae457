/*
 * ip_intercept_syscall.cpp - the C library's syscall() entry, for the
 * socket calls that programs make through it rather than by name.
 *
 * Place in the call chain: the application -> here -> the sendmmsg and
 * recvmmsg entry points (ip_intercept_io.cpp) for those call numbers, the
 * C library's syscall() for every other.
 *
 * Some event libraries (libuv, under dig among others) send and receive
 * batches with syscall(__NR_sendmmsg, ...), which would reach the bare
 * kernel socket of an accelerated descriptor: a connected one fails with
 * EDESTADDRREQ, an unconnected one sends past the transport. Every other
 * number passes through unchanged, with the arguments as given.
 */
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>

#include <atomic>

#include "ip_intercept.h"

namespace {

using syscall_fn = long (*)(long, ...);

std::atomic<syscall_fn> real_syscall{nullptr};

/* Looked up on first use; ENOSYS when the C library has none. */
syscall_fn real()
{
    syscall_fn fn = real_syscall.load(std::memory_order_acquire);
    if (fn == nullptr) {
        fn = reinterpret_cast<syscall_fn>(dlsym(RTLD_NEXT, "syscall"));
        real_syscall.store(fn, std::memory_order_release);
    }
    return fn;
}

}  // namespace

/*
 * The result and errno are those of the call made: -1 with errno set on
 * failure (ENOSYS when no real syscall() can be found), as the C library's.
 */
IP_EXPORT long syscall(long number, ...)
{
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (long &v : a)
        v = va_arg(ap, long);
    va_end(ap);
#ifdef __NR_sendmmsg
    if (number == __NR_sendmmsg)
        return sendmmsg(static_cast<int>(a[0]), reinterpret_cast<struct mmsghdr *>(a[1]),
                        static_cast<unsigned>(a[2]), static_cast<int>(a[3]));
#endif
#ifdef __NR_recvmmsg
    if (number == __NR_recvmmsg)
        return recvmmsg(static_cast<int>(a[0]), reinterpret_cast<struct mmsghdr *>(a[1]),
                        static_cast<unsigned>(a[2]), static_cast<int>(a[3]), reinterpret_cast<struct timespec *>(a[4]));
#endif
    syscall_fn fn = real();
    if (fn == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return fn(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
