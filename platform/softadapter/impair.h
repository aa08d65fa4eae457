// impair.h - seeded wire impairments (test infrastructure).
//
// Place in the chain: every frame a board puts on the wire or takes from it
// passes Impairment::offer, which decides from its own generator (seeded,
// so the same seed and the same frames give the same decisions) whether
// the frame is dropped, duplicated, held back behind the next frame, or
// delayed. Frames due later wait in the impairment's queue; the daemon
// collects them with take_due.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "kop_soft.h"

namespace softadapter {

struct ImpairStats {
  uint64_t dropped = 0, duplicated = 0, reordered = 0, delayed = 0;
};

class Impairment {
 public:
  void configure(const kop_soft_impair_t &p);  // seed 0 keeps the generator
  bool active() const { return drop_ || dup_ || reorder_ || delay_us_ || jitter_us_ || held_; }

  // A frame arrives at `now_ns`. Frames to pass at once are appended to
  // `out` (in order); later ones are queued.
  void offer(const uint8_t *f, uint32_t len, uint64_t now_ns,
             std::vector<std::vector<uint8_t>> &out);
  // Appends the queued frames due at `now_ns` to `out`.
  void take_due(uint64_t now_ns, std::vector<std::vector<uint8_t>> &out);
  // Next due time, or 0 when nothing waits.
  uint64_t next_due() const;

  ImpairStats stats;

 private:
  uint64_t rng_ = 0x9e3779b97f4a7c15ull;
  uint32_t drop_ = 0, dup_ = 0, reorder_ = 0, delay_us_ = 0, jitter_us_ = 0;
  struct Held {
    uint64_t due;
    std::vector<uint8_t> frame;
  };
  std::deque<Held> queue_;  // sorted by due time
  bool held_ = false;       // one frame held back for reordering
  Held held_frame_;

  uint64_t next();
  bool chance(uint32_t ppm) { return ppm != 0 && next() % 1000000u < ppm; }
  void enqueue(uint64_t due, std::vector<uint8_t> f);
};

}  // namespace softadapter
