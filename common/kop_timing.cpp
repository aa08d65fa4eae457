// kop_timing.cpp - the time-stamp counter's rate.
//
// Calibration sleeps 4 x 200 ms, so programs started in bulk (tests) pass
// the rate in KOP_CYCLES_PER_SECOND instead.

#include <stdlib.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "kop_timing.h"

namespace {

uint64_t cycles_per_second;
double seconds_per_cycle;

// A positive rate from the environment, else 0. Parsed as 64-bit so that
// 32-bit builds accept rates above 2^31 (most processors run faster).
uint64_t rate_from_env() {
  const char *s = getenv("KOP_CYCLES_PER_SECOND");
  if (s == nullptr || *s == '\0') s = getenv("VQ_CYCLES_PER_SECOND");
  if (s == nullptr) return 0;
  char *end = nullptr;
  long long v = strtoll(s, &end, 10);
  if (end == s || v <= 0) return 0;
  return (uint64_t)v;
}

uint64_t usecs(const timeval &tv) {
  return (uint64_t)tv.tv_sec * 1000000u + (uint64_t)tv.tv_usec;
}

uint64_t measure_rate() {
  uint64_t samples[4];
  for (uint64_t &sample : samples) {
    timeval t0, t1;
    kop_cycles_t c0 = kop_get_cycles();
    gettimeofday(&t0, nullptr);
    usleep(200000);
    kop_cycles_t c1 = kop_get_cycles();
    gettimeofday(&t1, nullptr);
    uint64_t us = usecs(t1) - usecs(t0);
    sample = (c1 - c0) * 1000000u / (us ? us : 1);
  }
  std::sort(samples, samples + 4);
  return samples[2];
}

void calibrate_if_needed() {
  if (cycles_per_second == 0) kop_cycles_counter_init();
}

}  // namespace

extern "C" {

int kop_cycles_counter_init(void) {
  uint64_t rate = rate_from_env();
  cycles_per_second = rate ? rate : measure_rate();
  seconds_per_cycle = 1.0 / (double)cycles_per_second;
  return 0;
}

uint64_t kop_cycles_per_second(void) {
  calibrate_if_needed();
  return cycles_per_second;
}

double kop_seconds_per_cycle(void) {
  calibrate_if_needed();
  return seconds_per_cycle;
}

uint64_t kop_host_nsecs(void) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

}  // extern "C"
