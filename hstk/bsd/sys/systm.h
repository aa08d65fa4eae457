// Kernel services of the stack under their kernel names: messages and
// fatal errors, copies between "user" and kernel buffers (one address
// space), randomness, sleep and wake-up, critical sections.
#pragma once

#include "bsd/sys/kdefs.h"
#include <ctime>
#include <sys/time.h>

namespace bsd {

struct lock_object;
struct mtx;
struct sx;
struct rwlock;

int printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int vprintf(const char *fmt, va_list ap);
int snprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int vsnprintf(char *buf, size_t size, const char *fmt, va_list ap);
int sprintf(char *buf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// To the host's system log with priority level.
void log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// "panic: " and the message on standard output; exit status 255.
[[noreturn]] void panic(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#define KASSERT(exp, msg) do { if (__builtin_expect(!(exp), 0)) ::bsd::panic msg; } while (0)
#define CTASSERT(x) static_assert(x, #x)

void bcopy(const void *src, void *dst, size_t len);
void bzero(void *buf, size_t len);
int bcmp(const void *a, const void *b, size_t len);

int copyin(const void *uaddr, void *kaddr, size_t len);
int copyout(const void *kaddr, void *uaddr, size_t len);
// 0, or ENAMETOOLONG when no NUL fits in len bytes; the copy is always
// NUL terminated when len > 0. done gets the bytes copied with the NUL.
int copyinstr(const void *uaddr, void *kaddr, size_t len, size_t *done);
struct iovec;
int copyiniov(const struct iovec *iovp, u_int iovcnt, struct iovec **iov, int error);

// The stack's own generator; never the C library's random state.
u_long random();
void srandom(u_long seed);
uint32_t arc4random();
void arc4rand(void *buf, u_int len, int reseed);
int read_random(void *buf, int len);
void random_init(const void *unused);
void arc4_init(const void *unused);

// Sleep and wake-up. socket: the socket whose wait this is (socket waits
// are handed to the interface driver when one is present), else null.
int _sleep(void *chan, lock_object *lock, int pri, const char *wmesg, int timo, socket *so);
void wakeup(void *chan);
void wakeup_one(void *chan);
#define msleep(chan, mtx, pri, wmesg, timo) \
  ::bsd::_sleep((chan), &(mtx)->lock_object, (pri), (wmesg), (timo), nullptr)
#define tsleep(chan, pri, wmesg, timo) \
  ::bsd::_sleep((chan), nullptr, (pri), (wmesg), (timo), nullptr)
#define sx_sleep(chan, sx, pri, wmesg, timo) \
  ::bsd::_sleep((chan), &(sx)->lock_object, (pri), (wmesg), (timo), nullptr)
#define rw_sleep(chan, rw, pri, wmesg, timo) \
  ::bsd::_sleep((chan), &(rw)->lock_object, (pri), (wmesg), (timo), nullptr)
#define msleep_spin(chan, mtx, wmesg, timo) msleep(chan, mtx, 0, wmesg, timo)

void critical_enter();
void critical_exit();

// Time (wall clock from the host; uptime from the stack's ticks).
struct bintime {
  time_t sec;
  uint64_t frac;
};
void getnanotime(struct timespec *ts);
void nanotime(struct timespec *ts);
void getmicrotime(struct timeval *tv);
void microtime(struct timeval *tv);
void getnanouptime(struct timespec *ts);
void nanouptime(struct timespec *ts);
void getmicrouptime(struct timeval *tv);
void microuptime(struct timeval *tv);
void bintime(struct bintime *bt);
void timevaladd(struct timeval *t1, const struct timeval *t2);
void timevalsub(struct timeval *t1, const struct timeval *t2);
int tvtohz(const struct timeval *tv);
int ratecheck(struct timeval *last, const struct timeval *min);
int ppsratecheck(struct timeval *last, int *cur, int max);

}  // namespace bsd
