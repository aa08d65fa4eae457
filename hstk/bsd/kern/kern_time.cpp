// Kernel time: the wall clock from the host, the uptime from the stack's
// ticks, and the kernel's time arithmetic and rate limiters.

#include <climits>

#include "bsd/sys/kernel.h"
#include "bsd/sys/systm.h"
#include "os_host/os_linux.h"

namespace bsd {

// Gives the stack its time readings and the helpers built on them. Wall-clock calls go to
// os_get_time and uptime calls to os_get_uptime, and the get forms cost and return the same as the
// plain ones. ratecheck measures on uptime, so wall-clock changes do not disturb it, while
// ppsratecheck counts in ticks.
void getnanotime(struct timespec *ts) { os_get_time(ts); }
void nanotime(struct timespec *ts) { os_get_time(ts); }

void getmicrotime(struct timeval *tv) {
  struct timespec ts;
  os_get_time(&ts);
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = ts.tv_nsec / 1000;
}
void microtime(struct timeval *tv) { getmicrotime(tv); }

void getnanouptime(struct timespec *ts) { os_get_uptime(ts); }
void nanouptime(struct timespec *ts) { os_get_uptime(ts); }

void getmicrouptime(struct timeval *tv) {
  struct timespec ts;
  os_get_uptime(&ts);
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = ts.tv_nsec / 1000;
}
void microuptime(struct timeval *tv) { getmicrouptime(tv); }

void bintime(struct bintime *bt) {
  struct timeval tv;
  getmicrotime(&tv);
  bt->sec = tv.tv_sec;
  // The factor is 2^64 / 1000000 rounded down, so 999999 us still fits in 64 bits; 500000 us gives
  // just under 2^63, half a second.
  bt->frac = static_cast<uint64_t>(tv.tv_usec) * 18446744073709ULL;
}

// Carries one second at most, which suffices when both operands were normalised: 1.2 s - 0.5 s
// arrives as 1 s, -300000 us and becomes 0 s, 700000 us.
static void timevalfix(struct timeval *t) {
  if (t->tv_usec < 0) {
    t->tv_sec--;
    t->tv_usec += 1000000;
  }
  if (t->tv_usec >= 1000000) {
    t->tv_sec++;
    t->tv_usec -= 1000000;
  }
}

void timevaladd(struct timeval *t1, const struct timeval *t2) {
  t1->tv_sec += t2->tv_sec;
  t1->tv_usec += t2->tv_usec;
  timevalfix(t1);
}

void timevalsub(struct timeval *t1, const struct timeval *t2) {
  t1->tv_sec -= t2->tv_sec;
  t1->tv_usec -= t2->tv_usec;
  timevalfix(t1);
}

// Rounds up, then adds one tick because the current one is already partly over: with 10000 us
// ticks, 25000 us gives 3 + 1 = 4. Zero or negative times give 1.
int tvtohz(const struct timeval *tv) {
  long sec = tv->tv_sec;
  long usec = tv->tv_usec;
  if (usec < 0) {
    sec -= 1;
    usec += 1000000;
  }
  if (sec < 0) return 1;
  unsigned long ticks_out;
  if (sec <= LONG_MAX / 1000000)
    ticks_out = static_cast<unsigned long>((sec * 1000000 + usec + (tick - 1)) / tick + 1);
  else if (sec <= LONG_MAX / hz)
    ticks_out = static_cast<unsigned long>(sec * hz + (usec + (tick - 1)) / tick + 1);
  else
    ticks_out = LONG_MAX;
  if (ticks_out > INT_MAX) ticks_out = INT_MAX;
  return static_cast<int>(ticks_out);
}

int ratecheck(struct timeval *last, const struct timeval *min) {
  struct timeval tv, delta;
  getmicrouptime(&tv);
  delta = tv;
  timevalsub(&delta, last);
  bool zero = last->tv_sec == 0 && last->tv_usec == 0;
  bool elapsed = delta.tv_sec > min->tv_sec || (delta.tv_sec == min->tv_sec && delta.tv_usec >= min->tv_usec);
  // A refused call leaves *last alone, so frequent calls cannot postpone the next success.
  if (elapsed || zero) {
    *last = tv;
    return 1;
  }
  return 0;
}

// Events per second: the window start (in ticks) is kept in last->tv_sec;
// maxpps below 0 means no limit, 0 never.
int ppsratecheck(struct timeval *last, int *curpps, int maxpps) {
  int now = ticks;
  // The unsigned difference stays right when ticks wraps past INT_MAX.
  if (last->tv_sec == 0 || static_cast<unsigned>(now - last->tv_sec) >= static_cast<unsigned>(hz)) {
    last->tv_sec = now;
    *curpps = 1;
    return maxpps != 0;
  }
  (*curpps)++;
  // Refused events are counted too.
  return maxpps < 0 || *curpps < maxpps;
}

}  // namespace bsd
