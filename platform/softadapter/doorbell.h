// doorbell.h - decoding of the 64-byte send requests the library posts.
//
// Place in the chain: Endpoint::poll_doorbells takes a request from its
// slot (clearing the type byte) -> decode_send checks every field the
// client wrote and builds the frame -> board_io transmits it. Pure: no
// state, so it can be fuzzed.
#pragma once

#include <cstdint>

#include "nrq_requests.h"

namespace softadapter {

enum class SendVerdict : uint8_t {
  ok,
  bad_type,      // not NRQ_UREQ_QEL_PIO / _DMA
  bad_header,    // header_length above 56
  bad_payload,   // payload outside its ring
  bad_length,    // frame above MTU + 14 (+ 4 tagged), or shorter than an Ethernet header
};

constexpr uint32_t kMinFrame = 60;  // shorter frames are padded with zeros
constexpr uint32_t kEthHeader = 14;
constexpr uint32_t kVlanTag = 4;

// Longest frame the wire carries for an MTU (without the check sequence):
// an 802.1Q tag adds its 4 bytes to the Ethernet header's 14.
constexpr uint32_t max_frame(uint32_t mtu, bool tagged) {
  return mtu + kEthHeader + (tagged ? kVlanTag : 0);
}
// Room for any frame of the MTU.
constexpr uint32_t frame_room(uint32_t mtu) { return max_frame(mtu, true); }
// Room for a received one, which may carry a timestamping switch's word.
constexpr uint32_t rx_room(uint32_t mtu) { return frame_room(mtu) + 4; }

struct SendRings {
  const uint8_t *pio;  // PIO ring (first 8192 bytes of the SRAM window)
  uint32_t pio_len;
  const uint8_t *dma;  // DMA ring (the whole send queue)
  uint32_t dma_len;
};

// `out` must hold max(frame_room(mtu), 60) bytes. On ok, *out_len is the frame
// length, padded to 60; otherwise 0 (and `out` holds anything).
SendVerdict decode_send(const uint8_t req[NRQ_UREQ_SIZE], const SendRings &rings, uint32_t mtu,
                        uint8_t *out, uint32_t *out_len);

}  // namespace softadapter
