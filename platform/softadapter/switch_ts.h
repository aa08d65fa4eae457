// switch_ts.h - a timestamping switch in front of a board (test
// infrastructure).
//
// Place in the chain: frames from the wire pass TimestampingSwitch::stamp
// before the filters (the switch sits upstream of the adapter): each gets
// the switch's 4-byte word appended. Keyframes the switch sends come from
// keyframe(), due at keyframe_due(), and enter the same way.
//
// Word and keyframe formats are those a receiver decodes: the 31-bit
// counter runs at 350 MHz (20/7 ns a count; with a skew num/den, num/den as
// fast) and sits in the word with bit 7 left out (bits 0-6 stay, bits 7-30
// move up one); keyframes carry the counter and UTC of one instant,
// big-endian, after a 20-byte IPv4 header (80 bytes untagged, 96 with the
// skew; the appended word makes 84 and 100). The clock is the test's: set,
// it stands still until set again; unset, it follows realtime.
#pragma once

#include <cstdint>
#include <vector>

#include "kop_soft.h"

namespace softadapter {

class TimestampingSwitch {
 public:
  void configure(const kop_soft_switch_t &cfg, uint64_t now_mono_ns);
  bool on() const { return cfg_.enable != 0; }

  // Appends the word for now to `frame` (which has room for 4 more bytes);
  // returns the new length.
  uint32_t stamp(uint8_t *frame, uint32_t len) const;
  // The word (big-endian, as it sits in the frame) for a counter value.
  static uint32_t word(uint64_t counter);
  uint64_t counter() const;  // 64-bit counter now
  uint64_t clock_ns() const;

  // Monotonic time the next periodic keyframe is due, 0 for none.
  uint64_t keyframe_due() const { return on() && cfg_.kf_interval_ms ? next_kf_ : 0; }
  // A keyframe for now, stamped, addressed to `dst_mac` (the board's);
  // schedules the next one.
  std::vector<uint8_t> keyframe(const uint8_t dst_mac[6], uint64_t now_mono_ns);

 private:
  kop_soft_switch_t cfg_{};
  bool frozen_ = false;
  uint64_t next_kf_ = 0;
  uint64_t kf_count_ = 0;
};

}  // namespace softadapter
