/*
 * qel__eventq.h - the receive queue as the library walks it.
 *
 * The adapter writes batches of up to five frames into a ring of 64-byte
 * cells (nrq_events.h). The host decodes the batch at its position once
 * byte 30 (pkt_cnt) is non-zero, waits for the batch's last byte to read 0,
 * hands the frames out one by one, then gives the cells back (byte 30 = 0,
 * byte 63 = 0xff) and returns flow credit in 4 KiB units.
 */
#ifndef QEL__EVENTQ_H
#define QEL__EVENTQ_H

#include <stdint.h>

#include "nrq_events.h"
#include "quor_driver.h"

/* Frame time that marks a switch keyframe. */
#define QEL_EVP_KEYFRAME UINT64_MAX

typedef struct qel__evpacket {
  uint8_t *pkt;      /* first Ethernet byte; may lie past the ring's end */
  uint16_t tag;
  uint16_t length;   /* frame bytes */
  uint16_t offset;   /* sum of (length + 4) of the frames before it */
  uint16_t nfrags;
  uint64_t timestamp; /* ns; QEL_EVP_KEYFRAME for a keyframe */
  struct qel__evpacket *evp_next;
} qel__evpacket;

typedef struct qel__event_state {
  uint64_t evs_timestamp;      /* batch time in ns, 0 without timestamps */
  uint64_t evs_timestamp_last; /* last frame time handed out */
  uint16_t evs_length;         /* batch_len */
  uint16_t evs_length_pkts;
  uint16_t evs_pkt_cnt;
  uint16_t pad0;
  uint8_t *evs_uevt_cur;       /* current batch */
  qel__evpacket *evs_pkt_cur;  /* next frame, NULL between batches */
  qel__evpacket evs_pkts[NRQ_UEVT_QEL_MAX_PKTS];
} qel__event_state;

typedef struct qel__eventq {
  uint32_t evq_recvq_offset;
  uint8_t *evq_recvq_base;
  uint32_t evq_recvq_size;
  uint8_t *evq_recvq_end;
  uint64_t evq_recvq_flow; /* bytes consumed since open */
  qel__event_state evq_recvq_state;
  volatile quor_flow_window_t *evq_flow;
  volatile uint64_t *evq_flow_be64;
} qel__eventq;

struct qel__ep;

/* Set-up at enable; ring, flow window and credit word must be mapped. */
void qel__eventq_init(struct qel__ep *qep);
/* Frames of the batches waiting from the current position on. */
uint64_t qel__eventq_count(struct qel__ep *qep);
/* The current frame, decoding the next batch if one is waiting; or NULL. */
qel__evpacket *qel__eventq_current(struct qel__ep *qep);
/* Consumes the current frame (and the batch after its last frame). */
void qel__eventq_advance(struct qel__ep *qep);

#endif
