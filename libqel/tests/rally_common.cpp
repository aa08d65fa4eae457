/*
 * Gives the latency programs one payload pattern, one statistics line and one set of option
 * checks. A program calls rally_check_args() right after parsing, because its buffer sizes and
 * loops rely on the limits enforced there. It then fills its payload once and, if it keeps a
 * sample per round trip, hands the array over for printing after each size. Nothing is kept
 * between calls; the sample array belongs to the caller and is reordered in place.
 */
#include "rally_common.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Compares instead of subtracting, since a difference such as 0.4 would become 0 when returned as
// an int.
int compar_double(const void* a, const void* b) {
  double x = *static_cast<const double*>(a);
  double y = *static_cast<const double*>(b);
  return x > y ? 1 : x < y ? -1 : 0;
}

}  // namespace

extern "C" {

void rally_fill_payload(char* buffer, size_t size) {
  // Without this return, size - 1 would wrap around and the final store would land far outside the
  // buffer. A size of 12 gives "01234567890" and then the 0 byte.
  if (size == 0) return;
  for (size_t i = 0; i < size; i++) buffer[i] = static_cast<char>('0' + i % 10);
  buffer[size - 1] = 0;
}

void rally_print_stats(int size, double* samples, int n) {
  if (n <= 0) return;  // nothing measured; callers refuse this up front
  // Minimum, median, percentile and maximum are all read by index below, so the samples must be in
  // ascending order first. With n = 100 the median is samples[50] and the 99% value is
  // samples[98].
  qsort(samples, static_cast<size_t>(n), sizeof *samples, compar_double);
  double sum = 0;
  for (int i = 0; i < n; i++) sum += samples[i];
  double mean = sum / n;
  double var = 0;
  for (int i = 0; i < n; i++) var += (samples[i] - mean) * (samples[i] - mean);
  // One sample has no 99th percentile below it: it stands for all of them.
  long long p99 = static_cast<long long>(n) * 99 / 100 - 1;
  if (p99 < 0) p99 = 0;
  printf("  Size %d:\t %.2f us\t (min=%.2f median=%.2f, 99%%=%.2f max=%.2f, std_dev=%.2f)\n", size,
         mean, samples[0], samples[n / 2], samples[p99], samples[n - 1], sqrt(var / n));
}

void rally_check_args(const char* prog, const char* letters, const char* prefix,
                      const testargs_t* args, int max_end_size) {
  const char* problem = nullptr;
  int value = 0;
  char text[96];
  // The chain stops at the first bad value, so one message is printed per run. A server is checked
  // for its last size only, as it takes counts and sizes from the client.
  if (!args->isserver && args->iterations < 1) {
    value = args->iterations;
    problem = "Iterations";
  } else if (!args->isserver && args->start_size < 1) {
    value = args->start_size;
    problem = "Start size";
  } else if (!args->isserver && args->warmup < 0 && strchr(letters, 'w')) {
    value = args->warmup;
    problem = "Warmup count";
  } else if (args->end_size < 1 || args->end_size > max_end_size) {
    value = args->end_size;
    problem = "End size";
  }
  if (!problem) return;
  // The first letter of the problem text selects the range shown: 'E' for the end size with its
  // upper limit, 'W' for a warm-up count that may be 0. Rewording those texts changes this choice.
  if (problem[0] == 'E' && max_end_size != RALLY_NO_SIZE_LIMIT)
    snprintf(text, sizeof text, "1 to %d", max_end_size);
  else
    snprintf(text, sizeof text, "%d or more", problem[0] == 'W' ? 0 : 1);
  fprintf(stderr, "Error: %s %d is invalid (%s).\n", problem, value, text);
  koptest_usage(prog, letters, prefix);
}

}  // extern "C"
