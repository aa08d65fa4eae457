/*
 * kop.h - the device and host abstraction layer: adapter nodes and
 * requests, the real-call table, the clock, adapter interface lists, the
 * checksum copy, element pools and the tools' board lookups.
 *
 * Every operation returns 0 or a positive errno value unless stated
 * otherwise; nothing here prints.
 */
#ifndef KOP_H
#define KOP_H

#include "kop_types.h"
#include "kop_io.h"
#include "kop_ifaddrs.h"
#include "kop_piocopy.h"
#include "kop_sock_funcs.h"
#include "kop_timing.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Fixed-size element pool over a caller's buffer; the first word of a free
 * element links to the next free one.
 */
typedef struct kop_mpool {
  char *base;
  size_t size;
  void *elem_next; /* head of the free list */
  size_t elem_sz;
  int elem_avail;
} kop_mpool;

/* Threads size / elem_sz elements in address order. ENOMEM, EINVAL. */
int kop_mpool_init(char *base, size_t size, size_t elem_sz, kop_mpool **pool);
/* The free list's head, or NULL when the pool is exhausted. */
void *kop_mpool_alloc(kop_mpool *pool);
void kop_mpool_free(kop_mpool *pool, void *elem);
int kop_mpool_isempty(const kop_mpool *pool);
/* Frees the descriptor only; the elements belong to the caller. */
void kop_mpool_fini(kop_mpool *pool);

/*
 * Board option of the tools: a board number, a MAC or its tail in colon
 * form, or a host interface name; NULL or empty means board 0. EINVAL when
 * nothing matches.
 */
int kop_translate_to_product(const char *board, uint8_t *product, int *unit);
int kop_mac_to_product(const char *mac, uint8_t *product, int *unit);
int kop_boardnum_to_product(int boardnum, uint8_t *product, int *unit);

#ifdef __cplusplus
}
#endif

#endif
