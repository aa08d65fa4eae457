// rx_ring.h - the adapter's side of an endpoint's receive ring.
//
// Place in the chain: board_io reads a frame from the wire -> filters picks
// the endpoints -> Endpoint stages it -> RxRing::write_batch publishes up to
// five frames as one batch in the mapped ring, which the datagram library
// reads. Consumption comes back through the flow window's batch count.
//
// Length field: a frame's `length` counts the frame's bytes as received
// (VLAN tag included), without the wire's check sequence. A frame that a
// timestamping switch forwarded carries the switch's 4-byte word as its
// last bytes, and they count: a keyframe measures 84 (100 with skew). The 4
// bytes after the frame in its slot are not counted and stay 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "nrq_events.h"
#include "quor_driver.h"

namespace softadapter {

struct RxFrame {
  const uint8_t *data;  // Ethernet header onwards
  uint32_t len;         // bytes as received, without the check sequence
  uint16_t tag;
};

class RxRing {
 public:
  // `base`: the mapped ring of `size` bytes (power of two, >= 4096);
  // `flow`: the endpoint's receive flow window (written by the library).
  void reset(uint8_t *base, uint32_t size, volatile quor_flow_window_t *flow);

  // Bytes a batch of these frames occupies in the ring (whole cells).
  static uint32_t batch_bytes(const RxFrame *frames, int n);

  // Takes what the library consumed from the flow window. Returns false
  // when the window holds an impossible count (ignored).
  bool update_consumed();

  // Writes one batch of 1..5 frames stamped with `ticks`. Returns false,
  // writing nothing, when the ring has no room for it.
  bool write_batch(const RxFrame *frames, int n, uint64_t ticks);

  bool has_unconsumed() const { return produced_batches_ != consumed_batches_; }
  // True when the library's batch count moved since update_consumed last
  // took it: one load, cheap enough to spin on.
  bool consumption_moved() const {
    return __atomic_load_n(&flow_->flow_desc, __ATOMIC_ACQUIRE) != consumed_batches_;
  }
  uint32_t free_bytes() const { return size_ - static_cast<uint32_t>(produced_ - consumed_); }
  uint64_t batches() const { return total_batches_; }

 private:
  uint8_t *base_ = nullptr;
  uint32_t size_ = 0;
  volatile quor_flow_window_t *flow_ = nullptr;
  uint64_t produced_ = 0;  // bytes
  uint64_t consumed_ = 0;
  uint32_t produced_batches_ = 0;
  uint32_t consumed_batches_ = 0;
  uint64_t total_batches_ = 0;
  std::vector<uint16_t> lens_;  // lengths of unconsumed batches, FIFO
  size_t lens_head_ = 0;

  void copy_in(uint32_t off, const uint8_t *src, uint32_t n);
};

}  // namespace softadapter
