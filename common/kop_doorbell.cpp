// kop_doorbell.cpp - hands a 64-byte send request to the adapter.
//
// The adapter must see the payload before the request and each request as
// one whole write: fence the payload stores, write the request as four
// aligned 16-byte stores, fence again.

#include <emmintrin.h>

#include "kop_doorbell.h"
#include "kop_soft.h"

namespace {

inline void store_fence() { __asm__ __volatile__("sfence" ::: "memory"); }

}  // namespace

extern "C" int kop_doorbell_write(int handle, volatile void *slot,
                                  const void *request) {
  int rc = kop_soft_doorbell_write(handle, slot, request);
  if (rc != KOP_SOFT_NOT_MINE) return rc;
  auto *src = static_cast<const __m128i *>(request);
  __m128i a = _mm_loadu_si128(src), b = _mm_loadu_si128(src + 1),
          c = _mm_loadu_si128(src + 2), d = _mm_loadu_si128(src + 3);
  auto *dst = static_cast<volatile __m128i *>(slot);
  store_fence();
  dst[0] = a;
  dst[1] = b;
  dst[2] = c;
  dst[3] = d;
  store_fence();
  return 0;
}
