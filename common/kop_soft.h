/*
 * kop_soft.h - the abstraction layer's branch to the software adapter.
 *
 * The software adapter (platform/softadapter, daemon quor_softadapter) plays
 * adapter and driver in user space. Its device nodes are pathname Unix
 * SEQPACKET sockets; kop_open recognises one (kop_soft_open), and every
 * later kop_ioctl, kop_mmap, kop_close and kop_doorbell_write on the handle
 * it returns comes here. Only handles in this branch's table take it.
 *
 * The second half of this header is the message protocol between this
 * client and the daemon. Fixed-width fields only: 32-bit and 64-bit clients
 * speak the same protocol.
 */
#ifndef KOP_SOFT_H
#define KOP_SOFT_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "nrq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- client side (linked into every deliverable with the layer) ---- */

/* kop_soft_open's answer when `path` is not a socket: open(2) it instead. */
#define KOP_SOFT_NOT_MINE (-1)

/*
 * If `path` is a socket node, connects to the daemon behind it and stores a
 * new handle (a close-on-exec descriptor select/poll/epoll understand,
 * readable while the endpoint has unconsumed receive batches or a soft
 * endpoint was woken). Returns 0, KOP_SOFT_NOT_MINE, or
 *   ENOENT  no node;  ENODEV  node without a live daemon;
 *   EACCES  refused;  EMFILE/ENFILE/ENOMEM  out of resources.
 */
int kop_soft_open(const char *path, int *handle);

/* 1 when `handle` is a live software-adapter handle, else 0. */
int kop_soft_is_handle(int handle);

/*
 * A driver request: the record (`size` bytes, in and out) goes to the daemon
 * and comes back. Returns 0 or the request's errno; ENODEV when the daemon
 * has gone away.
 */
int kop_soft_ioctl(int handle, int request, void *record, size_t size);

/* Shared mapping of the region at `offset`; MAP_FAILED with errno on failure. */
void *kop_soft_mmap(void *start, size_t length, int handle, uint64_t offset,
                    int read_only);

/* Closes the handle and its connection. Returns 0 or errno (EBADF). */
int kop_soft_close(int handle);

/*
 * The doorbell hook (contract in kop_doorbell.h) for a software handle:
 * waits until the slot's previous request was taken, stores the request and
 * wakes a napping daemon. ENODEV when the daemon is gone or did not take the
 * previous request within KOP_SOFT_DOORBELL_WAIT_MS; KOP_SOFT_NOT_MINE when
 * `handle` is not a software handle (the hardware store applies). Cheap:
 * no system call unless the daemon naps or lags.
 */
int kop_soft_doorbell_write(int handle, volatile void *slot,
                            const void *request);
#define KOP_SOFT_DOORBELL_WAIT_MS 10000

/* ---- protocol ---- */

#define KOP_SOFT_MAGIC 0x51534131u /* every message starts with it */
#define KOP_SOFT_RECORD_MAX 65536u /* largest record of one message */

/*
 * Every message: this header, then `size` record bytes.
 * Client -> daemon on the control connection: a request, with exactly one
 * descriptor (SCM_RIGHTS): a fresh SEQPACKET reply channel, so that replies
 * of concurrent requests (threads, forked children) never cross.
 * Daemon -> client on that channel: the reply, `err` 0 or an errno, the
 * record back, and for some requests descriptors.
 */
typedef struct kop_soft_msg {
  uint32_t magic;
  uint32_t request; /* driver request number, or KOP_SOFT_REQ_* */
  int32_t err;      /* reply: 0 or errno */
  uint32_t size;    /* record bytes that follow */
} kop_soft_msg_t;

/*
 * First message of the daemon on a new control connection, with one
 * descriptor: the handle's readiness eventfd (owned by the daemon).
 */
#define KOP_SOFT_HELLO 0x51530000u
typedef struct kop_soft_hello {
  uint32_t version; /* KOP_SOFT_PROTOCOL */
  uint32_t unit;
  uint32_t boards;
  uint32_t pad;
} kop_soft_hello_t;
#define KOP_SOFT_PROTOCOL 1u

/*
 * Mapping: in, the region's offset and length; out, the region's own offset
 * and length on the endpoint and one descriptor (a sealed memfd; read-only
 * regions come sealed against writable mappings). Mapping the doorbell
 * region also passes a second descriptor: the endpoint's kick eventfd.
 */
#define KOP_SOFT_REQ_MMAP 0x51530001u
typedef struct kop_soft_mmap_req {
  uint64_t offset;
  uint64_t length;
  uint32_t read_only;
  uint32_t pad;
} kop_soft_mmap_req_t;
typedef struct kop_soft_mmap_rep {
  uint64_t region_offset;
  uint64_t region_length;
} kop_soft_mmap_rep_t;

/*
 * The doorbell region's first 64 bytes belong to the daemon: a u32 at
 * offset 0 is nonzero while the daemon naps; a client that stored a request
 * then writes 1 to the kick eventfd. Requests of both kinds (PIO and DMA)
 * go into one ring of KOP_SOFT_RING_ENTRIES 64-byte entries at
 * KOP_SOFT_RING_OFFSET, in posting order: every poster takes the next
 * number from the u32 counter at KOP_SOFT_POST_OFFSET (atomically, in the
 * shared page, so threads and forked children may share an endpoint),
 * waits until entry number % KOP_SOFT_RING_ENTRIES is free (type byte 63
 * zero) and stores the request there, its type byte last. The daemon takes
 * the entries in ring order, copying each and then clearing its type byte.
 * A client may so post as many requests as the ring holds before the
 * daemon runs (the library keeps at most 32 in flight).
 */
#define KOP_SOFT_NAP_OFFSET 0
#define KOP_SOFT_POST_OFFSET 64
#define KOP_SOFT_RING_OFFSET 1024
#define KOP_SOFT_RING_ENTRIES 32

/* Counters of a board and of one of its endpoints (test instrumentation). */
#define KOP_SOFT_REQ_STATS 0x51530002u
typedef struct kop_soft_stats {
  int32_t endpoint; /* in: endpoint number, -1 for the caller's own */
  uint32_t pad;
  /* board */
  uint64_t wire_rx;          /* frames from the wire */
  uint64_t wire_tx;          /* frames to the wire */
  uint64_t kernel_rx;        /* frames the kernel sent on the TAP */
  uint64_t kernel_tx;        /* frames handed to the kernel */
  uint64_t wire_rx_bad;      /* too long or unreadable */
  uint64_t impair_dropped;   /* both directions */
  uint64_t impair_duplicated;
  uint64_t impair_reordered;
  uint64_t impair_delayed;
  /* endpoint */
  uint64_t ep_doorbells;     /* requests taken from the doorbells */
  uint64_t ep_completions;   /* requests completed */
  uint64_t ep_sent;          /* frames sent */
  uint64_t ep_invalid;       /* requests dropped as invalid */
  uint64_t ep_rx_frames;     /* frames written to the receive ring */
  uint64_t ep_rx_batches;
  uint64_t ep_rx_dropped;    /* frames dropped: ring full */
  uint64_t ep_flow_garbage;  /* impossible flow window values seen */
  uint64_t wire_rx_missed;   /* frames the wire socket lost (daemon too slow) */
  uint64_t wire_rx_csum_bad; /* IPv4 header or UDP checksum wrong: dropped */
  uint64_t wire_tx_lost;     /* frames the wire socket refused for good */
} kop_soft_stats_t;

/* Wire impairments of a board, one direction (root only). */
#define KOP_SOFT_REQ_IMPAIR 0x51530003u
#define KOP_SOFT_DIR_TO_WIRE 0
#define KOP_SOFT_DIR_FROM_WIRE 1
typedef struct kop_soft_impair {
  uint32_t direction;
  uint32_t drop_ppm;    /* parts per million */
  uint32_t dup_ppm;
  uint32_t reorder_ppm; /* held back behind the next frame */
  uint32_t delay_us;    /* added to every frame */
  uint32_t jitter_us;   /* plus uniform 0..jitter */
  uint64_t seed;        /* 0: keep the current generator */
} kop_soft_impair_t;

/*
 * The timestamping switch in front of a board (test infrastructure): it
 * appends a 4-byte word holding its 31-bit counter to every frame it
 * forwards from the wire and sends keyframes (IPv4 protocol 253) that tie
 * the counter to its UTC clock. Root only.
 */
#define KOP_SOFT_REQ_SWITCH 0x51530004u
#define KOP_SOFT_SWITCH_KEYFRAME 0x1 /* send one keyframe now */
#define KOP_SOFT_SWITCH_SET_CLOCK 0x2 /* set the clock (clock_ns) */
typedef struct kop_soft_switch {
  uint32_t enable;         /* 0: frames pass untouched, no keyframes */
  uint32_t kf_dst_ip;      /* keyframes go to this address (network order) */
  uint32_t kf_interval_ms; /* 0: keyframes only when asked */
  uint32_t fcs_type;       /* announced in keyframes; 1 is append mode */
  uint32_t ptp_synced;     /* 0: keyframes carry a zero last-sync time */
  uint32_t flags;          /* KOP_SOFT_SWITCH_* */
  uint64_t skew_num;       /* both non-zero: keyframes carry a skew and */
  uint64_t skew_den;       /* the counter runs num/den as fast */
  uint64_t clock_ns;       /* with SET_CLOCK: the clock stands still at this
                              UTC time until set again; 0 follows realtime */
} kop_soft_switch_t;

NRQ_ASSERT_SIZE(kop_soft_switch_t, 48);
NRQ_ASSERT_SIZE(kop_soft_msg_t, 16);
NRQ_ASSERT_SIZE(kop_soft_hello_t, 16);
NRQ_ASSERT_SIZE(kop_soft_mmap_req_t, 24);
NRQ_ASSERT_SIZE(kop_soft_mmap_rep_t, 16);
NRQ_ASSERT_SIZE(kop_soft_stats_t, 168);
NRQ_ASSERT_OFFSET(kop_soft_stats_t, wire_rx, 8);
NRQ_ASSERT_OFFSET(kop_soft_stats_t, ep_doorbells, 80);
NRQ_ASSERT_SIZE(kop_soft_impair_t, 32);
NRQ_ASSERT_OFFSET(kop_soft_impair_t, seed, 24);

#ifdef __cplusplus
}
#endif

#endif
