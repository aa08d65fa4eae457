// doorbell.cpp - send request decoding (see doorbell.h).

#include "doorbell.h"

#include <cstring>

namespace softadapter {

SendVerdict decode_send(const uint8_t req[NRQ_UREQ_SIZE], const SendRings &rings, uint32_t mtu,
                        uint8_t *out, uint32_t *out_len) {
  *out_len = 0;
  nrq_ureq_qel_t r;
  memcpy(&r, req, sizeof r);
  const uint8_t *ring;
  uint32_t ring_len;
  if (r.type == NRQ_UREQ_QEL_PIO) {
    ring = rings.pio;
    ring_len = rings.pio_len;
  } else if (r.type == NRQ_UREQ_QEL_DMA) {
    ring = rings.dma;
    ring_len = rings.dma_len;
  } else {
    return SendVerdict::bad_type;
  }
  if (r.header_length > NRQ_UREQ_QEL_HEADER_MAX) return SendVerdict::bad_header;
  uint32_t off = __builtin_bswap32(r.qel_data_offset);
  uint32_t len = __builtin_bswap16(r.qel_data_length);
  if (ring == nullptr || off > ring_len || len > ring_len - off) return SendVerdict::bad_payload;
  uint32_t frame = r.header_length + len;
  if (frame < kEthHeader || frame > frame_room(mtu)) return SendVerdict::bad_length;
  // Built first, then judged as built: its type bytes fall in the header,
  // the payload or both (any header length), and a payload the client
  // rewrites meanwhile cannot pass as another frame than the one sent.
  memcpy(out, r.qel_header, r.header_length);
  memcpy(out + r.header_length, ring + off, len);
  if (frame > max_frame(mtu, out[12] == 0x81 && out[13] == 0x00)) return SendVerdict::bad_length;
  if (frame < kMinFrame) {
    memset(out + frame, 0, kMinFrame - frame);
    frame = kMinFrame;
  }
  *out_len = frame;
  return SendVerdict::ok;
}

}  // namespace softadapter
