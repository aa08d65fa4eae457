// rx_ring.cpp - batch writer of the receive ring (see rx_ring.h).
//
// Publication order, as the library reads it: every byte of the batch but
// `pkt_cnt` and the batch's last byte (frame slots, header fields, trailers
// and padding, all padding 0), then `pkt_cnt` (the library starts decoding
// once it is non-zero), then the last byte, 0; each step a release store.

#include "rx_ring.h"

#include <cstring>

namespace softadapter {

namespace {

constexpr uint32_t kHeaderLen = sizeof(nrq_uevt_qel_t);  // first slot's offset
constexpr uint32_t kPktCntOffset = 30;

void put_be16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put_be32(uint8_t *p, uint32_t v) {
  put_be16(p, static_cast<uint16_t>(v >> 16));
  put_be16(p + 2, static_cast<uint16_t>(v));
}

}  // namespace

void RxRing::reset(uint8_t *base, uint32_t size, volatile quor_flow_window_t *flow) {
  base_ = base;
  size_ = size;
  flow_ = flow;
  produced_ = consumed_ = 0;
  produced_batches_ = consumed_batches_ = 0;
  total_batches_ = 0;
  lens_.assign(size / NRQ_UEVT_CELL_SIZE + 1, 0);
  lens_head_ = 0;
}

uint32_t RxRing::batch_bytes(const RxFrame *frames, int n) {
  uint32_t bytes = kHeaderLen;
  for (int i = 0; i < n; i++) bytes += NRQ_UEVT_SLOT_LEN(frames[i].len);
  return (bytes + NRQ_UEVT_CELL_SIZE - 1) & ~(NRQ_UEVT_CELL_SIZE - 1);
}

bool RxRing::update_consumed() {
  uint32_t seen = __atomic_load_n(&flow_->flow_desc, __ATOMIC_ACQUIRE);
  uint32_t delta = seen - consumed_batches_;
  uint32_t outstanding = produced_batches_ - consumed_batches_;
  if (delta > outstanding) return false;
  size_t cap = lens_.size();
  for (uint32_t i = 0; i < delta; i++) {
    consumed_ += lens_[lens_head_];
    lens_head_ = (lens_head_ + 1) % cap;
  }
  consumed_batches_ = seen;
  return true;
}

void RxRing::copy_in(uint32_t off, const uint8_t *src, uint32_t n) {
  uint32_t first = size_ - off;
  if (n <= first) {
    memcpy(base_ + off, src, n);
  } else {
    memcpy(base_ + off, src, first);
    memcpy(base_, src + first, n - first);
  }
}

bool RxRing::write_batch(const RxFrame *frames, int n, uint64_t ticks) {
  if (n < 1 || n > NRQ_UEVT_QEL_MAX_PKTS) return false;
  for (int i = 0; i < n; i++)
    if (frames[i].len > 0xffffu) return false;
  uint32_t bytes = batch_bytes(frames, n);
  if (bytes > free_bytes() || bytes > 0xffffu) return false;

  // Written in place: the header (pkt_cnt left 0), then each slot's prefix,
  // frame and trailer-and-padding zeros; the frames go in with one copy.
  uint32_t off = static_cast<uint32_t>(produced_ & (size_ - 1));
  uint8_t h[kHeaderLen] = {};
  put_be32(h + 0, static_cast<uint32_t>(ticks >> 32));
  put_be32(h + 4, static_cast<uint32_t>(ticks));
  for (int i = 0; i < n; i++) {
    put_be16(h + 8 + 4 * i, static_cast<uint16_t>(frames[i].len));
    put_be16(h + 10 + 4 * i, frames[i].tag);
  }
  put_be16(h + 28, static_cast<uint16_t>(bytes));
  h[31] = static_cast<uint8_t>(kHeaderLen);
  uint8_t cnt = static_cast<uint8_t>(n);
  copy_in(off, h, kHeaderLen);
  static const uint8_t kZeros[NRQ_UEVT_CELL_SIZE] = {};
  uint32_t at = kHeaderLen;
  for (int i = 0; i < n; i++) {
    uint32_t len = frames[i].len, slot_len = NRQ_UEVT_SLOT_LEN(len);
    copy_in((off + at) & (size_ - 1), kZeros, NRQ_UEVT_SLOT_PREFIX);
    copy_in((off + at + NRQ_UEVT_SLOT_PREFIX) & (size_ - 1), frames[i].data, len);
    copy_in((off + at + NRQ_UEVT_SLOT_PREFIX + len) & (size_ - 1), kZeros,
            slot_len - NRQ_UEVT_SLOT_PREFIX - len);
    at += slot_len;
  }
  // The batch's padding up to its last byte (written last, below).
  while (at < bytes - 1) {
    uint32_t k = bytes - 1 - at < sizeof kZeros ? bytes - 1 - at : static_cast<uint32_t>(sizeof kZeros);
    copy_in((off + at) & (size_ - 1), kZeros, k);
    at += k;
  }
  __atomic_store_n(base_ + off + kPktCntOffset, cnt, __ATOMIC_RELEASE);
  __atomic_store_n(base_ + ((off + bytes - 1) & (size_ - 1)), uint8_t{0}, __ATOMIC_RELEASE);

  lens_[(lens_head_ + (produced_batches_ - consumed_batches_)) % lens_.size()] =
      static_cast<uint16_t>(bytes);
  produced_ += bytes;
  produced_batches_++;
  total_batches_++;
  return true;
}

}  // namespace softadapter
