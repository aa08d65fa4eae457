/*
 * Pieces shared by the ping-pong latency programs: the payload pattern, the
 * per-size statistics line and the checks that keep options inside the
 * programs' buffers and loops.
 */
#ifndef RALLY_COMMON_H
#define RALLY_COMMON_H

#include <stddef.h>

#include "koptest_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RALLY_NO_SIZE_LIMIT 0x7fffffff

/* Digits '0'..'9' repeating, the last byte 0. */
void rally_fill_payload(char* buffer, size_t size);

/* Sorts the n samples and prints
 * "  Size %d:\t %.2f us\t (min=... median=..., 99%=... max=..., std_dev=...)". */
void rally_print_stats(int size, double* samples, int n);

/* Refuses, as usage errors, what would make the run loop forever or reach
 * outside its buffers: on a client an iteration count or a first size below
 * 1 or a negative warm-up count (where -w is taken); anywhere a last size
 * below 1 or above max_end_size. */
void rally_check_args(const char* prog, const char* letters, const char* prefix,
                      const testargs_t* args, int max_end_size);

#ifdef __cplusplus
}
#endif

#endif /* RALLY_COMMON_H */
