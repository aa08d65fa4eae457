/*
 * kop_doorbell.h - the one place a send request reaches the adapter.
 *
 * The send engine hands every 64-byte request to kop_doorbell_write instead
 * of storing it itself, so that an adapter without hardware doorbells (the
 * software adapter) can make sure no request is overwritten before it was
 * taken.
 */
#ifndef KOP_DOORBELL_H
#define KOP_DOORBELL_H

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Writes the 64-byte request at `request` into the doorbell slot `slot`
 * (inside the endpoint's mapped request-doorbell region, 16-byte aligned):
 * a store fence, four aligned 16-byte stores, a store fence.
 * On the software adapter it first waits until the slot's previous request
 * was taken (its type byte, offset 63, reads 0) and wakes a napping adapter.
 *
 * Returns 0, or
 *   ENODEV  the adapter behind `handle` has gone away (bounded wait expired).
 */
int kop_doorbell_write(int handle, volatile void *slot, const void *request);

#if defined(__SSE2__)
#include <emmintrin.h>
/*
 * The hardware store alone, for a caller that knows its handle is no
 * software adapter's (kop_soft_is_handle): inline on the send path.
 */
static inline void kop_doorbell_store(volatile void *slot, const void *request) {
  const __m128i *src = (const __m128i *)request;
  __m128i a = _mm_loadu_si128(src), b = _mm_loadu_si128(src + 1),
          c = _mm_loadu_si128(src + 2), d = _mm_loadu_si128(src + 3);
  __m128i *dst = (__m128i *)slot;
  _mm_sfence();
  _mm_store_si128(dst, a);
  _mm_store_si128(dst + 1, b);
  _mm_store_si128(dst + 2, c);
  _mm_store_si128(dst + 3, d);
  _mm_sfence();
}
#endif

#ifdef __cplusplus
}
#endif

#endif
