/*
 * nrq_requests.h - the 64-byte send request the host writes to a doorbell.
 *
 * The adapter reads a request as one whole 64-byte write; its last byte is
 * the type, and the software adapter reads that byte back as 0 once it took
 * the request. This system writes only the datagram form.
 */
#ifndef NRQ_REQUESTS_H
#define NRQ_REQUESTS_H

#include "nrq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NRQ_UREQ_SIZE 64
#define NRQ_UREQ_TYPE_OFFSET 63
#define NRQ_UREQ_QEL_HEADER_MAX 56
/* A request of type t goes to the doorbell at offset t * stride. */
#define NRQ_UREQ_DOORBELL_STRIDE 256

/* Datagram send: payload in the PIO or DMA ring, headers inline. */
typedef struct nrq_ureq_qel {
  uint32_t qel_data_offset; /* BE: payload's first byte in its ring */
  uint16_t qel_data_length; /* BE: payload bytes, headers excluded */
  uint8_t qel_header[NRQ_UREQ_QEL_HEADER_MAX]; /* wire headers, final */
  uint8_t header_length;    /* bytes of qel_header in use */
  uint8_t type;             /* NRQ_UREQ_QEL_PIO or NRQ_UREQ_QEL_DMA */
} nrq_ureq_qel_t;
NRQ_ASSERT_SIZE(nrq_ureq_qel_t, 64);
NRQ_ASSERT_OFFSET(nrq_ureq_qel_t, qel_data_offset, 0);
NRQ_ASSERT_OFFSET(nrq_ureq_qel_t, qel_data_length, 4);
NRQ_ASSERT_OFFSET(nrq_ureq_qel_t, qel_header, 6);
NRQ_ASSERT_OFFSET(nrq_ureq_qel_t, header_length, 62);
NRQ_ASSERT_OFFSET(nrq_ureq_qel_t, type, 63);

/* Common tail of every request format. */
typedef struct nrq_ureq_any {
  uint8_t body[63];
  uint8_t type; /* nrq_ureq_type_t */
} nrq_ureq_any_t;
NRQ_ASSERT_SIZE(nrq_ureq_any_t, 64);
NRQ_ASSERT_OFFSET(nrq_ureq_any_t, type, 63);

typedef union nrq_ureq {
  nrq_ureq_any_t any;
  nrq_ureq_qel_t qel;
  uint8_t bytes[NRQ_UREQ_SIZE];
} nrq_ureq_t;
NRQ_ASSERT_SIZE(nrq_ureq_t, 64);
NRQ_ASSERT_OFFSET(nrq_ureq_t, any.type, 63);
NRQ_ASSERT_OFFSET(nrq_ureq_t, qel.type, 63);

#ifdef __cplusplus
}
#endif

#endif
