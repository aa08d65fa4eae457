/*
 * quor_clksync.h - the driver's read-only kernel window and the adapter
 * clock parameters it publishes there.
 *
 * The driver rewrites the parameters at any time under a sequence lock:
 * `seqnum` is odd while it writes, so a reader retries until it saw the
 * same even number before and after reading.
 */
#ifndef QUOR_CLKSYNC_H
#define QUOR_CLKSYNC_H

#include "nrq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Correction of the tick-derived time towards host time. */
typedef struct quor_clksync_params {
  uint64_t nsecs_base;
  int64_t hostnic_drift_nsecs;
  int64_t multiplier; /* applied as (delta * multiplier) >> 30 */
  int64_t error_nsecs;
} quor_clksync_params_t;
NRQ_ASSERT_SIZE(quor_clksync_params_t, 32);
NRQ_ASSERT_OFFSET(quor_clksync_params_t, nsecs_base, 0);
NRQ_ASSERT_OFFSET(quor_clksync_params_t, hostnic_drift_nsecs, 8);
NRQ_ASSERT_OFFSET(quor_clksync_params_t, multiplier, 16);
NRQ_ASSERT_OFFSET(quor_clksync_params_t, error_nsecs, 24);

/* Ticks to nanoseconds: (t - ticks) * nt_numerator / nt_denominator + nsecs. */
typedef struct quor_clksync_nticks {
  uint64_t ticks;
  uint64_t ticks_mask;
  uint64_t nsecs;
  uint32_t nt_numerator;
  uint32_t nt_denominator;
} quor_clksync_nticks_t;
NRQ_ASSERT_SIZE(quor_clksync_nticks_t, 32);
NRQ_ASSERT_OFFSET(quor_clksync_nticks_t, ticks, 0);
NRQ_ASSERT_OFFSET(quor_clksync_nticks_t, ticks_mask, 8);
NRQ_ASSERT_OFFSET(quor_clksync_nticks_t, nsecs, 16);
NRQ_ASSERT_OFFSET(quor_clksync_nticks_t, nt_numerator, 24);
NRQ_ASSERT_OFFSET(quor_clksync_nticks_t, nt_denominator, 28);

typedef struct quor_clksync_seq {
  uint32_t seqnum; /* odd while the driver writes */
  uint32_t pad;
  quor_clksync_params_t clkp;
  quor_clksync_nticks_t nticks;
} quor_clksync_seq_t;
NRQ_ASSERT_SIZE(quor_clksync_seq_t, 72);
NRQ_ASSERT_OFFSET(quor_clksync_seq_t, seqnum, 0);
NRQ_ASSERT_OFFSET(quor_clksync_seq_t, clkp, 8);
NRQ_ASSERT_OFFSET(quor_clksync_seq_t, nticks, 40);

/* The kernel window region of an endpoint, mapped read-only. */
typedef struct vq_kernel_window {
  uint32_t jiffies;
  uint32_t hz;
  uint8_t pad0[56];
  quor_clksync_seq_t clksync;
  uint8_t pad1[56];
} vq_kernel_window_t;
NRQ_ASSERT_SIZE(vq_kernel_window_t, 192);
NRQ_ASSERT_OFFSET(vq_kernel_window_t, jiffies, 0);
NRQ_ASSERT_OFFSET(vq_kernel_window_t, hz, 4);
NRQ_ASSERT_OFFSET(vq_kernel_window_t, pad0, 8);
NRQ_ASSERT_OFFSET(vq_kernel_window_t, clksync, 64);
NRQ_ASSERT_OFFSET(vq_kernel_window_t, pad1, 136);

#ifdef __cplusplus
}
#endif

#endif
