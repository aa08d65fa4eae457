/*
 * qel_core_send.cpp - the send engine: request slots, the PIO and DMA byte
 * rings, completion reaping and the doorbell.
 *
 * Call chain: qel_send (qel_send.cpp) or the stack's driver -> qel_raw_send
 * -> qel__get_request (reap, reserve, maybe wait in the driver) ->
 * qel__post_request (copy with checksum, build the 64-byte request,
 * kop_doorbell_write). Completions arrive strictly in posting order, so the
 * in-flight list is a FIFO and each ring is released from its head.
 * All state here is guarded by the endpoint's send-side lock when it has one.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kop_doorbell.h"
#include "kop_soft.h"
#include "qel__libtypes.h"

#define QEL_EXPORT extern "C" __attribute__((visibility("default")))

static uint32_t qel__pow2_floor(uintptr_t n) {
  uint32_t p = 1;
  while ((uintptr_t)p * 2 <= n && p < 0x80000000u)
    p *= 2;
  return n ? p : 0;
}

static void qel__sendbuf_init(qel__sendbuf *sb, uint8_t *base, uint32_t len) {
  sb->sb_base = base;
  sb->sb_length = len;
  sb->sb_head = sb->sb_tail = 0;
  sb->sb_avail = len;
}

/* Reserves s bytes that do not wrap; false when there is no room. */
/*
 * A payload's request: PIO up to the DMA threshold, else DMA; the ring
 * space it is charged (whole 8-byte words from its own offset, DMA in whole
 * pages). False when that is more than its whole ring, where it could never
 * be placed.
 */
static inline bool qel__request_shape(const qel__ep *qep, uint32_t paylen,
                                      const uint8_t *buffer, uint32_t *type,
                                      uint32_t *size) {
  *size = (paylen + ((uintptr_t)buffer & 7) + 7) & ~(uint32_t)7;
  if (paylen <= qep->qep_dmasend_threshold) {
    *type = QEL_REQ_SEND_PIO;
    return *size <= qep->qep_pioreq.pio_sb.sb_length;
  }
  *type = QEL_REQ_SEND_DMA;
  *size = (*size + 4095) & ~(uint32_t)4095;
  return *size <= qep->qep_dmabuf.sb_length;
}

/* A request to its doorbell: the hook of a software adapter, else the store. */
static inline int qel__doorbell(qel__ep *qep, volatile uint8_t *slot, const void *img) {
  if (qep->qep_db_soft)
    return kop_soft_doorbell_write(qep->qep_handle, slot, img);
  kop_doorbell_store(slot, img);
  return 0;
}

/* The pool's own operations, inline on the send path. */
static inline qel__request *qel__pool_take(kop_mpool *p) {
  if (p->elem_avail == 0)
    return nullptr;
  void *e = p->elem_next;
  memcpy(&p->elem_next, e, sizeof(void *));
  p->elem_avail--;
  return (qel__request *)e;
}
static inline void qel__pool_put(kop_mpool *p, qel__request *r) {
  memcpy((void *)r, &p->elem_next, sizeof(void *));
  p->elem_next = r;
  p->elem_avail++;
}

static inline bool qel__sendbuf_reserve(qel__sendbuf *sb, uint32_t s,
                                        qel__request *req) {
  if (s > sb->sb_avail)
    return false;
  uint32_t off = sb->sb_tail & (sb->sb_length - 1);
  if (off + s > sb->sb_length) {
    if (off + sb->sb_avail - sb->sb_length < s)
      return false;
    s += sb->sb_length - off;
    off = 0;
  }
  req->req_buf = sb->sb_base + off;
  req->req_qoff = off;
  req->req_size = s;
  sb->sb_tail += s;
  sb->sb_avail -= s;
  return true;
}

static inline void qel__sendbuf_release(qel__sendbuf *sb, uint32_t s) {
  sb->sb_head += s;
  sb->sb_avail = sb->sb_length - (sb->sb_tail - sb->sb_head);
}

int qel__send_init(qel__ep *qep) {
  uint32_t sreqs_cnt = 0;
  int rc = kop_ioctl(qep->qep_handle, QUOR_GET_SEND_REQ_COUNT, &sreqs_cnt,
                     sizeof sreqs_cnt);
  if (rc)
    return rc;
  return qel__send_setup(qep, sreqs_cnt);
}

int qel__send_setup(qel__ep *qep, uint32_t sreqs_cnt) {
  qel__map *m = &qep->qep_map;
  qel__sendbuf_init(&qep->qep_dmabuf, m->map_sendq,
                    qel__pow2_floor(m->map_sendq_len));
  /* The driver's answer, not ours to trust: out of range is an error. */
  if (sreqs_cnt < 8 || sreqs_cnt > 64)
    return EPROTO;
  qep->qep_sreq_alloc =
      (qel__request *)calloc(sreqs_cnt, sizeof(qel__request));
  if (!qep->qep_sreq_alloc)
    return ENOMEM;
  qep->qep_sreq_count = sreqs_cnt;
  int rc = kop_mpool_init((char *)qep->qep_sreq_alloc,
                      sreqs_cnt * sizeof(qel__request), sizeof(qel__request),
                      &qep->qep_sreq_pool);
  if (rc) {
    free(qep->qep_sreq_alloc);
    qep->qep_sreq_alloc = nullptr;
    return rc;
  }
  for (uint32_t i = 0; i < sreqs_cnt; i++)
    qep->qep_sreq_alloc[i].req_num = -1;
  qep->qep_sreq_inflight = 0;
  TAILQ_INIT(&qep->qep_sreq_inflightq);
  qel__pioreq *pio = &qep->qep_pioreq;
  qel__sendbuf_init(&pio->pio_sb, m->map_sram,
                    qel__pow2_floor(NRQ_UMMAP_DATAQ_LEN < QEL_PIO_RING_LEN
                                        ? NRQ_UMMAP_DATAQ_LEN
                                        : QEL_PIO_RING_LEN));
  pio->pio_req_db = m->map_zreq;
  pio->compl_done = (volatile uint16_t *)m->map_send_compcnt + qep->qep_epid;
  pio->tx_flow = &qep->qep_flow->tx_flow;
  pio->tx_flow->flow_desc = 0;
  return 0;
}

void qel__send_fini(qel__ep *qep) {
  if (qep->qep_sreq_pool)
    kop_mpool_fini(qep->qep_sreq_pool);
  qep->qep_sreq_pool = nullptr;
  free(qep->qep_sreq_alloc);
  qep->qep_sreq_alloc = nullptr;
}

/* Reaps completed requests; returns how many. */
static int qel__try_send_completion(qel__ep *qep) {
  qel__pioreq *pio = &qep->qep_pioreq;
  uint16_t done = __builtin_bswap16(*pio->compl_done);
  uint16_t host = (uint16_t)pio->tx_flow->flow_desc;
  int n = 0;
  while (host != done) {
    qel__request *r = TAILQ_FIRST(&qep->qep_sreq_inflightq);
    if (!r)
      break; /* the adapter cannot complete more than was posted */
    TAILQ_REMOVE(&qep->qep_sreq_inflightq, r, req_link);
    qel__sendbuf_release(r->req_type == QEL_REQ_SEND_PIO ? &pio->pio_sb
                                                         : &qep->qep_dmabuf,
                         r->req_size);
    r->req_type = QEL_REQ_SEND_NONE;
    r->req_size = 0;
    r->req_num = -1;
    qel__pool_put(qep->qep_sreq_pool, r);
    host++;
    n++;
  }
  pio->tx_flow->flow_desc = host;
  return n;
}

static inline qel__request *qel__try_take(qel__ep *qep, uint32_t type,
                                          uint32_t size) {
  kop_mpool *pool = qep->qep_sreq_pool;
  if (pool->elem_avail == 0)
    return nullptr;
  qel__sendbuf *sb = type == QEL_REQ_SEND_PIO ? &qep->qep_pioreq.pio_sb
                                              : &qep->qep_dmabuf;
  qel__request *r = (qel__request *)pool->elem_next;
  if (!qel__sendbuf_reserve(sb, size, r))
    return nullptr;
  (void)qel__pool_take(pool);
  r->req_type = type;
  r->req_num = ++qep->qep_sreq_inflight;
  TAILQ_INSERT_TAIL(&qep->qep_sreq_inflightq, r, req_link);
  return r;
}

/*
 * Completions are reaped when a request or ring space is missing, all that
 * are there at once: cheaper per send than one look on every send, and the
 * same requests and space come back, in the same order.
 */
static __attribute__((noinline)) int qel__wait_request(qel__ep *qep, uint32_t type,
                                                      uint32_t size, int timeout,
                                                      qel__request **out);
static inline int qel__get_request(qel__ep *qep, uint32_t type, uint32_t size,
                                   int timeout, qel__request **out) {
  if (__builtin_expect((*out = qel__try_take(qep, type, size)) != nullptr, 1))
    return 0;
  return qel__wait_request(qep, type, size, timeout, out);
}

static int qel__wait_request(qel__ep *qep, uint32_t type, uint32_t size,
                             int timeout, qel__request **out) {
  int failures = 0, rc = 0;
  for (;;) {
    if ((*out = qel__try_take(qep, type, size)))
      break;
    if (qel__try_send_completion(qep))
      continue;
    if (timeout == 0) {
      rc = EAGAIN;
      break;
    }
    if (__qel_debug && failures == 0)
      printf("processing for qel__get_requests, timeo %d\n", timeout);
    if (++failures < QEL_SEND_SPIN_TRIES + 1)
      continue;
    qel__unlock(qep);
    int t = timeout;
    rc = kop_ioctl(qep->qep_handle, QUOR_WAIT_SEND_COMPLETION, &t, sizeof t);
    qel__lock(qep);
    if (rc)
      break;
  }
  if (__qel_debug && failures) {
    if (rc)
      printf("processing for qel__get_requests ended with error %d\n", rc);
    else
      printf("processing for qel__get_requests completed fine\n");
  }
  return rc;
}

/* The request for a payload, waiting for one unless flags ask not to. */
static inline int qel__take_request(qel__ep *qep, uint32_t paylen, const uint8_t *buffer,
                                    int flags, qel__request **req) {
  uint32_t type, size;
  if (!qel__request_shape(qep, paylen, buffer, &type, &size))
    return EMSGSIZE;
  return qel__get_request(qep, type, size, (flags & QEL_SEND_NONBLOCK) ? 0 : -1, req);
}

/*
 * A frame's headers (at most NRQ_UREQ_QEL_HEADER_MAX bytes) into the
 * request: 16-byte blocks (whole words below that), the last one ending at
 * the headers' end (overlapping the one before), never reading past them.
 * Unrolled: a loop here becomes a word-by-word copy.
 */
static_assert(NRQ_UREQ_QEL_HEADER_MAX <= 64, "three blocks and the last cover the headers");
static inline void qel__copy_header(uint8_t *dst, const uint8_t *src, int len) {
  if (len < 8) {
    memcpy(dst, src, (size_t)len);
    return;
  }
  if (len < 16) {
    memcpy(dst, src, 8);
    memcpy(dst + len - 8, src + len - 8, 8);
    return;
  }
  memcpy(dst, src, 16);
  if (len >= 32)
    memcpy(dst + 16, src + 16, 16);
  if (len >= 48)
    memcpy(dst + 32, src + 32, 16);
  memcpy(dst + len - 16, src + len - 16, 16);
}

static int qel__post_request(qel__ep *qep, qel__request *req,
                             const uint8_t *hdr, int hdrlen,
                             uint32_t chksum_hdr, int chksum_offset,
                             const uint8_t *buffer, int paylen) {
  uint32_t off = 0;
  uint32_t sum = kop_piocopy_csum_inline((uint64_t *)req->req_buf, buffer,
                                         (uint32_t)paylen, &off);
  alignas(64) uint8_t img[NRQ_UREQ_SIZE];
  memset(img, 0, sizeof img);
  nrq_ureq_qel_t *q = (nrq_ureq_qel_t *)img;
  qel__copy_header(q->qel_header, hdr, hdrlen);
  if (chksum_offset > 0)
    qel_store16(q->qel_header + chksum_offset,
                qel_udp_csum_field(qel_csum_add32(chksum_hdr, sum)));
  q->qel_data_offset = __builtin_bswap32(req->req_qoff + off);
  q->qel_data_length = __builtin_bswap16((uint16_t)paylen);
  q->header_length = (uint8_t)hdrlen;
  q->type = (uint8_t)req->req_type;
  return qel__doorbell(
      qep, qep->qep_pioreq.pio_req_db + req->req_type * QEL_DOORBELL_STRIDE, img);
}

int qel__raw_send_locked(qel__ep *qep, const uint8_t *hdr, int hdrlen,
                         uint32_t chksum_hdr, int chksum_offset,
                         const uint8_t *buffer, int paylen, int flags) {
  if (qep->qep_state != QEP_STATE_OPEN)
    return ENXIO;
  if (hdrlen < 0 || paylen < 0 || (paylen > 0 && !buffer) ||
      (hdrlen > 0 && !hdr))
    return EINVAL;
  if (hdrlen > NRQ_UREQ_QEL_HEADER_MAX)
    return EMSGSIZE;
  if (chksum_offset > 0 && chksum_offset + 2 > hdrlen)
    return EINVAL;
  /* Bytes beyond the Ethernet header must fit the interface's MTU. */
  int eth_hlen = QEL_ETH_HLEN;
  if (hdrlen >= QEL_ETH_HLEN &&
      qel_load_be16(hdr + 12) == QEL_ETHERTYPE_VLAN)
    eth_hlen += QEL_VLAN_HLEN;
  if ((int64_t)hdrlen + paylen - eth_hlen > (int64_t)qep->qep_mtu)
    return EMSGSIZE;
  qel__request *req;
  if (int rc = qel__take_request(qep, (uint32_t)paylen, buffer, flags, &req))
    return rc;
  return qel__post_request(qep, req, hdr, hdrlen, chksum_hdr, chksum_offset,
                           buffer, paylen);
}

/*
 * qel_send's path: a handle's template is already the request image (its
 * headers at offset 6), so the lengths and checksums are completed in place
 * and the image goes to the doorbell as it stands: no header copy.
 */
int qel__send_template(qel__ep *qep, qel__hdrinfo *hi, const uint8_t *buffer,
                       uint32_t paylen, int flags) {
  if (__builtin_expect(qep->qep_state != QEP_STATE_OPEN, 0))
    return ENXIO;
  if (paylen > 0 && !buffer)
    return EINVAL;
  /* Bytes beyond the Ethernet header must fit the interface's MTU. */
  uint32_t l3 = (uint32_t)(hi->hdr_ip - hi->hdr_eth);
  if (hi->hdr_len - l3 + paylen > qep->qep_mtu)
    return EMSGSIZE;
  qel__request *req;
  if (int rc = qel__take_request(qep, paylen, buffer, flags, &req))
    return rc;
  uint32_t type = req->req_type;
  uint32_t off;
  uint32_t sum = kop_piocopy_csum_inline((uint64_t *)req->req_buf, buffer, paylen, &off);
  int csum_offset;
  uint32_t csum_hdr;
  qel__hdr_complete_udp(hi, paylen, &csum_offset, &csum_hdr);
  qel_store16(hi->hdr_eth + csum_offset,
              qel_udp_csum_field(qel_csum_add32(csum_hdr, sum)));
  nrq_ureq_qel_t *q = (nrq_ureq_qel_t *)hi->ureq;
  q->qel_data_offset = __builtin_bswap32(req->req_qoff + off);
  q->qel_data_length = __builtin_bswap16((uint16_t)paylen);
  q->header_length = hi->hdr_len;
  q->type = (uint8_t)type;
  return qel__doorbell(qep, qep->qep_pioreq.pio_req_db + type * QEL_DOORBELL_STRIDE,
                       hi->ureq);
}

QEL_EXPORT int qel_raw_send(qel_device_t qep, const uint8_t *hdr, int hdrlen,
                            uint32_t chksum_hdr, int chksum_offset,
                            const uint8_t *buffer, int paylen, int flags) {
  if (!qep)
    return EINVAL;
  return qel__raw_send_locked(qep, hdr, hdrlen, chksum_hdr, chksum_offset,
                              buffer, paylen, flags);
}

QEL_EXPORT int qel__post_soft_data(int soft) {
  return kop_ioctl(soft, QUOR_POST_SOFT_DATA, nullptr, 0);
}

QEL_EXPORT int qel_getticks(qel_device_t qep, qel_ticks_t *t) {
  if (!qep || !t)
    return EINVAL;
  quor_get_nic_ticks_t r;
  memset(&r, 0, sizeof r);
  int rc = kop_ioctl(qep->qep_handle, QUOR_GET_NIC_TICKS, &r, sizeof r);
  if (rc) {
    t->nic_ticks = t->host_nsecs = t->host_nsecs_delay = 0;
    return rc;
  }
  t->nic_ticks = r.nic_ticks;
  t->host_nsecs = r.host_nsecs;
  t->host_nsecs_delay = r.host_nsecs_delay;
  return 0;
}

QEL_EXPORT int qel__piocopy_test(qel_device_t qep, int iterations,
                                 uint32_t len, int do_csum, uint32_t *t_nsecs,
                                 uint32_t *bw_MB) {
  if (!qep || !t_nsecs || !bw_MB)
    return EINVAL;
  len = (len + 7) & ~7u;
  if (iterations <= 0 || len > 2048)
    return EINVAL;
  qel__send_guard g(qep);
  /* An endpoint opened disabled has no send resources yet. */
  if (qep->qep_state != QEP_STATE_OPEN || !qep->qep_sreq_pool)
    return EINVAL;
  if (kop_mpool_isempty(qep->qep_sreq_pool))
    return EBUSY;
  /* One PIO slot, taken but never posted. */
  qel__request tmp;
  if (!qel__sendbuf_reserve(&qep->qep_pioreq.pio_sb, len, &tmp))
    return EBUSY;
  static const uint8_t src[2048] __attribute__((aligned(8))) = {};
  kop_cycles_t t0 = kop_get_cycles();
  for (int i = 0; i < iterations; i++) {
    if (do_csum) {
      uint32_t off;
      (void)kop_piocopy_csum((uint64_t *)tmp.req_buf, src, len, &off);
    } else {
      volatile uint64_t *d = (volatile uint64_t *)tmp.req_buf;
      const uint64_t *s = (const uint64_t *)src;
      for (uint32_t w = 0; w < len / 8; w++)
        d[w] = s[w];
      __builtin_ia32_sfence();
    }
  }
  kop_cycles_t t1 = kop_get_cycles();
  /* Give the slot's bytes back: nothing else was reserved meanwhile. */
  qel__sendbuf *sb = &qep->qep_pioreq.pio_sb;
  sb->sb_tail -= tmp.req_size;
  sb->sb_avail += tmp.req_size;
  double ns = (double)(t1 - t0) * 1e9 / (double)kop_cycles_per_second();
  *t_nsecs = (uint32_t)(ns / iterations);
  *bw_MB = ns > 0 ? (uint32_t)(((double)len * iterations * 1e9 / ns) / 1048576.0)
                  : 0;
  return 0;
}
