// clock.cpp - adapter ticks and the kernel window (see clock.h).

#include "clock.h"

#include <time.h>

#include <atomic>

namespace softadapter {

namespace {
uint64_t read_clock(clockid_t id) {
  struct timespec ts;
  clock_gettime(id, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}
// Bounds refresh's rate in 2^-30 units: 2^30 / 1000 = 1073741.
constexpr int64_t kMaxMultiplier = (int64_t{1} << 30) / 1000;  // 1000 ppm
}  // namespace

uint64_t AdapterClock::raw_ns() { return read_clock(CLOCK_MONOTONIC_RAW); }
uint64_t AdapterClock::realtime_ns() { return read_clock(CLOCK_REALTIME); }

AdapterClock::AdapterClock() {
  uint64_t raw = raw_ns();
  // Ticks and nsecs come from one raw reading, so n_of continues the raw clock; refresh needs this
  // anchor set first.
  nticks_.ticks = ticks_at(raw);
  nticks_.ticks_mask = kTicksMask;
  nticks_.nsecs = raw;
  nticks_.nt_numerator = kNumerator;
  nticks_.nt_denominator = kDenominator;
  refresh();
}

uint64_t AdapterClock::ticks_now() const { return ticks_at(raw_ns()); }

// The masked difference survives a wrap of the 56-bit counter, and at most 2^56 * 16 fits in 64
// bits. Five ticks past the anchor add 5 * 16 / 5 = 16 ns.
uint64_t AdapterClock::n_of(uint64_t ticks) const {
  return ((ticks - nticks_.ticks) & nticks_.ticks_mask) * nticks_.nt_numerator /
             nticks_.nt_denominator +
         nticks_.nsecs;
}

uint64_t AdapterClock::host_ns(uint64_t ticks) const {
  uint64_t n = n_of(ticks);
  // Signed, so ticks from before the last refresh convert too.
  int64_t d = static_cast<int64_t>(n - clkp_.nsecs_base);
  return n + static_cast<uint64_t>(clkp_.hostnic_drift_nsecs) +
         static_cast<uint64_t>((d * clkp_.multiplier) >> 30);
}

void AdapterClock::refresh() {
  uint64_t wall = realtime_ns();
  uint64_t n = n_of(ticks_now());
  // Measured with the old correction, so it must precede the updates below; positive means
  // converted time ran ahead of the wall clock.
  int64_t err = prev_n_ != 0 ? static_cast<int64_t>(host_ns(ticks_now()) - wall) : 0;
  int64_t mult = 0;
  if (prev_n_ != 0 && n > prev_n_) {
    int64_t dn = static_cast<int64_t>(n - prev_n_);
    int64_t dw = static_cast<int64_t>(wall - prev_wall_);
    // Rate of the wall clock against the raw clock over the last interval;
    // a step of the wall clock (not a rate) is left to the drift term.
    __int128 m = static_cast<__int128>(dw - dn) * (int64_t{1} << 30) / dn;
    // Gaining 50000 ns in one second gives 53687; a 0.1 s step gives 107374182, out of range, so
    // the multiplier stays 0.
    if (m > -kMaxMultiplier && m < kMaxMultiplier) mult = static_cast<int64_t>(m);
  }
  clkp_.nsecs_base = n;
  // With d = 0 at the new base, host_ns returns exactly wall.
  clkp_.hostnic_drift_nsecs = static_cast<int64_t>(wall - n);
  clkp_.multiplier = mult;
  clkp_.error_nsecs = err;
  prev_n_ = n;
  prev_wall_ = wall;
  // One jiffy is 10,000,000 ns; the 32-bit count wraps after about 497 days.
  jiffies_ = static_cast<uint32_t>(raw_ns() / (1000000000u / kHz));
}

// Assumes a single writer per window, since the sequence number is read and advanced without an
// atomic read-modify-write.
void AdapterClock::publish(volatile vq_kernel_window_t *w) const {
  volatile quor_clksync_seq_t *s = &w->clksync;
  uint32_t seq = s->seqnum;
  if (seq & 1) seq++;  // a window we never finished writing (cannot happen)
  __atomic_store_n(&s->seqnum, seq + 1, __ATOMIC_RELAXED);
  // Keeps the field writes from becoming visible before the odd number that marks them unfinished.
  std::atomic_thread_fence(std::memory_order_release);
  s->clkp.nsecs_base = clkp_.nsecs_base;
  s->clkp.hostnic_drift_nsecs = clkp_.hostnic_drift_nsecs;
  s->clkp.multiplier = clkp_.multiplier;
  s->clkp.error_nsecs = clkp_.error_nsecs;
  s->nticks.ticks = nticks_.ticks;
  s->nticks.ticks_mask = nticks_.ticks_mask;
  s->nticks.nsecs = nticks_.nsecs;
  s->nticks.nt_numerator = nticks_.nt_numerator;
  s->nticks.nt_denominator = nticks_.nt_denominator;
  w->jiffies = jiffies_;
  w->hz = kHz;
  std::atomic_thread_fence(std::memory_order_release);
  // Even again, say 6, 7, 8: a reader seeing the same even number before and after its copy has a
  // consistent set.
  __atomic_store_n(&s->seqnum, seq + 2, __ATOMIC_RELEASE);
}

}  // namespace softadapter
