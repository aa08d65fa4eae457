/*
 * kop_timing.h - the processor's time-stamp counter and its rate.
 *
 * The rate comes from KOP_CYCLES_PER_SECOND (or VQ_CYCLES_PER_SECOND when
 * that is unset or empty) or is measured once, which takes about a second.
 * Calibration is unguarded: let one thread finish it first.
 */
#ifndef KOP_TIMING_H
#define KOP_TIMING_H

#include "kop_types.h"

#ifdef __cplusplus
extern "C" {
#endif

static inline kop_cycles_t kop_get_cycles(void) {
  return (kop_cycles_t)__builtin_ia32_rdtsc();
}

/* Takes the rate from the environment, else measures it; returns 0. */
KOP_EXPORT int kop_cycles_counter_init(void);
/* The rate, calibrating first when it is not known yet. */
KOP_EXPORT uint64_t kop_cycles_per_second(void);
double kop_seconds_per_cycle(void);
/* CLOCK_REALTIME in nanoseconds. */
uint64_t kop_host_nsecs(void);

#ifdef __cplusplus
}
#endif

#endif
