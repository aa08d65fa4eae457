// clock.h - adapter ticks and the kernel clock window.
//
// Ticks run from CLOCK_MONOTONIC_RAW at a fixed 312.5 MHz (16/5 ns a tick);
// those parameters never change after start. The clock-sync correction
// (clkp) is refreshed about once a second so that converted times follow
// CLOCK_REALTIME. Every endpoint's kernel window gets the same values,
// written under the window's sequence lock.
#pragma once

#include <cstdint>

#include "quor_clksync.h"

namespace softadapter {

class AdapterClock {
 public:
  static constexpr uint32_t kNumerator = 16;  // ns per tick = 16 / 5
  static constexpr uint32_t kDenominator = 5;
  static constexpr uint64_t kTicksMask = (uint64_t{1} << 56) - 1;
  static constexpr uint32_t kHz = 100;

  AdapterClock();
  uint64_t ticks_now() const;
  uint64_t ticks_at(uint64_t raw_ns) const { return raw_ns / kNumerator * kDenominator +
                                                    raw_ns % kNumerator * kDenominator / kNumerator; }
  static uint64_t raw_ns();
  static uint64_t realtime_ns();

  // Recomputes the correction; call about once a second.
  void refresh();
  // Writes the current parameters into a window (sequence-locked).
  void publish(volatile vq_kernel_window_t *w) const;
  // Host nanoseconds for a tick count, as the library computes it.
  uint64_t host_ns(uint64_t ticks) const;

 private:
  quor_clksync_nticks_t nticks_{};
  quor_clksync_params_t clkp_{};
  uint64_t prev_n_ = 0, prev_wall_ = 0;
  uint32_t jiffies_ = 0;
  uint64_t n_of(uint64_t ticks) const;
};

}  // namespace softadapter
