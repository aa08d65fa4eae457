// impair.cpp - seeded wire impairments (see impair.h).

#include "impair.h"

namespace softadapter {

// A held-back frame that no later frame overtakes leaves after this long.
constexpr uint64_t kHoldLimitNs = 10'000'000;

uint64_t Impairment::next() {
  // splitmix64: small, fast, and the same sequence on every machine
  uint64_t z = (rng_ += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

void Impairment::configure(const kop_soft_impair_t &p) {
  drop_ = p.drop_ppm > 1000000 ? 1000000 : p.drop_ppm;
  dup_ = p.dup_ppm > 1000000 ? 1000000 : p.dup_ppm;
  reorder_ = p.reorder_ppm > 1000000 ? 1000000 : p.reorder_ppm;
  delay_us_ = p.delay_us;
  jitter_us_ = p.jitter_us;
  if (p.seed != 0) rng_ = p.seed;
}

void Impairment::enqueue(uint64_t due, std::vector<uint8_t> f) {
  auto it = queue_.end();
  while (it != queue_.begin() && (it - 1)->due > due) --it;
  queue_.insert(it, Held{due, std::move(f)});
}

void Impairment::offer(const uint8_t *f, uint32_t len, uint64_t now_ns,
                       std::vector<std::vector<uint8_t>> &out) {
  // Every decision draws from the generator in a fixed order, so the
  // pattern depends only on the seed and the frame sequence.
  bool drop = chance(drop_);
  bool dup = chance(dup_);
  bool reorder = chance(reorder_);
  uint64_t extra = jitter_us_ ? next() % (uint64_t{jitter_us_} + 1) : 0;
  if (drop) {
    stats.dropped++;
    return;
  }
  int copies = dup ? 2 : 1;
  if (dup) stats.duplicated++;
  uint64_t delay_ns = (uint64_t{delay_us_} + extra) * 1000u;
  for (int i = 0; i < copies; i++) {
    std::vector<uint8_t> frame(f, f + len);
    if (reorder && i == 0 && !held_) {
      stats.reordered++;
      held_ = true;
      held_frame_ = Held{now_ns + kHoldLimitNs, std::move(frame)};
      continue;
    }
    if (delay_ns != 0) {
      stats.delayed++;
      enqueue(now_ns + delay_ns, std::move(frame));
    } else {
      out.push_back(std::move(frame));
    }
    // The held frame follows the first frame that overtook it.
    if (held_) {
      held_ = false;
      if (delay_ns != 0)
        enqueue(now_ns + delay_ns, std::move(held_frame_.frame));
      else
        out.push_back(std::move(held_frame_.frame));
    }
  }
}

void Impairment::take_due(uint64_t now_ns, std::vector<std::vector<uint8_t>> &out) {
  while (!queue_.empty() && queue_.front().due <= now_ns) {
    out.push_back(std::move(queue_.front().frame));
    queue_.pop_front();
  }
  if (held_ && held_frame_.due <= now_ns) {
    held_ = false;
    out.push_back(std::move(held_frame_.frame));
  }
}

uint64_t Impairment::next_due() const {
  uint64_t due = queue_.empty() ? 0 : queue_.front().due;
  if (held_ && (due == 0 || held_frame_.due < due)) due = held_frame_.due;
  return due;
}

}  // namespace softadapter
