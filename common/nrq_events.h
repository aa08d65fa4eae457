/*
 * nrq_events.h - receive batches the adapter writes into the receive queue.
 *
 * The receive queue is a ring of 64-byte cells. A batch starts at a cell
 * with this 32-byte header and carries up to five frames; it is complete
 * once its last byte reads 0. The host leaves byte 30 of a consumed cell at
 * 0 and byte 63 at 0xff.
 */
#ifndef NRQ_EVENTS_H
#define NRQ_EVENTS_H

#include "nrq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NRQ_UEVT_CELL_SIZE 64
#define NRQ_UEVT_QEL_MAX_PKTS 5
/* Per frame slot: this prefix, the frame, a 4-byte trailer, 16-aligned. */
#define NRQ_UEVT_SLOT_PREFIX 8
#define NRQ_UEVT_SLOT_LEN(frame_len) (((frame_len) + 27u) & ~15u)

typedef struct nrq_uevt_pkt {
  uint16_t length; /* BE: frame bytes */
  uint16_t tag;    /* BE: filter tag */
} nrq_uevt_pkt_t;
NRQ_ASSERT_SIZE(nrq_uevt_pkt_t, 4);

typedef struct nrq_uevt_qel {
  uint32_t timestamp_hi; /* BE: adapter ticks of the batch, high half */
  uint32_t timestamp_lo; /* BE: low half */
  nrq_uevt_pkt_t pkts[NRQ_UEVT_QEL_MAX_PKTS];
  uint16_t batch_len;    /* BE: bytes the batch occupies, whole cells */
  uint8_t pkt_cnt;       /* frames; 0: no batch here yet */
  uint8_t offset;        /* batch start to the first frame slot */
} nrq_uevt_qel_t;
NRQ_ASSERT_SIZE(nrq_uevt_qel_t, 32);
NRQ_ASSERT_OFFSET(nrq_uevt_qel_t, timestamp_hi, 0);
NRQ_ASSERT_OFFSET(nrq_uevt_qel_t, timestamp_lo, 4);
NRQ_ASSERT_OFFSET(nrq_uevt_qel_t, pkts, 8);
NRQ_ASSERT_OFFSET(nrq_uevt_qel_t, batch_len, 28);
NRQ_ASSERT_OFFSET(nrq_uevt_qel_t, pkt_cnt, 30);
NRQ_ASSERT_OFFSET(nrq_uevt_qel_t, offset, 31);

#ifdef __cplusplus
}
#endif

#endif
