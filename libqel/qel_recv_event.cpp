/*
 * qel_recv_event.cpp - the receive ring, demultiplexing, the receive modes
 * and the adapter clock.
 *
 * Call chain: qel_recvfrom / qel_raw_recv -> qel__recvpacket (receive lock,
 * qep_inuse counted) -> qel__eventq_current (decode the batch at the ring
 * position) -> handle_qel_uevt (tag -> channel) -> copy -> advance (give the
 * cells back, return credit). qel_raw_recv_nb and qel_raw_recv_peek take no
 * lock: the stack serialises them with its own device receive lock.
 *
 * Everything the adapter wrote is checked before it is used: batch fields
 * before a frame is located, header fields before a length is trusted, so a
 * bad batch or frame is dropped and counted, never read past the ring or
 * handed out as stale bytes.
 */
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qel__libtypes.h"
#include "qel__stack.h"

#define QEL_EXPORT extern "C" __attribute__((visibility("default")))

/* Byte offsets inside a batch header. */
#define QEL_UEVT_BATCH_LEN 28
#define QEL_UEVT_PKT_CNT 30
#define QEL_UEVT_OFFSET 31
#define QEL_UEVT_CELL_LAST 63

/*
 * The header view: 2 pad bytes, then the Ethernet header (with its tag),
 * the longest IPv4 header (60 bytes) and the UDP header.
 */
#define QEL_VIEW_LEN (2 + 18 + 60 + 8)
#define QEL_VIEW_PAD 2

/* ---- ring access ---- */

static inline uint32_t qel__ring_mask(const qel__eventq *eq) {
  return eq->evq_recvq_size - 1;
}

static inline uint8_t qel__ring_byte(const qel__eventq *eq, uint64_t off) {
  return __atomic_load_n(eq->evq_recvq_base + (off & qel__ring_mask(eq)),
                         __ATOMIC_ACQUIRE);
}

/* Copies len bytes starting at ring offset off, wrapping at the end. */
static void qel__ring_copy(const qel__eventq *eq, uint64_t off, void *dst,
                           size_t len) {
  uint32_t o = (uint32_t)(off & qel__ring_mask(eq));
  size_t first = eq->evq_recvq_size - o;
  if (first >= len) {
    memcpy(dst, eq->evq_recvq_base + o, len);
  } else {
    memcpy(dst, eq->evq_recvq_base + o, first);
    memcpy((uint8_t *)dst + first, eq->evq_recvq_base, len - first);
  }
}

static inline uint32_t qel__pkt_off(const qel__eventq *eq,
                                    const qel__evpacket *p) {
  return (uint32_t)(p->pkt - eq->evq_recvq_base);
}

/* ---- adapter clock ---- */

/* Reads the live clock parameters under the driver's sequence lock. */
static void qel__read_clksync(volatile quor_clksync_seq_t *cs,
                              quor_clksync_params_t *clkp,
                              quor_clksync_nticks_t *nt) {
  for (;;) {
    uint32_t seq = cs->seqnum;
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    if (seq & 1) {
      __builtin_ia32_pause();
      continue;
    }
    clkp->nsecs_base = cs->clkp.nsecs_base;
    clkp->hostnic_drift_nsecs = cs->clkp.hostnic_drift_nsecs;
    clkp->multiplier = cs->clkp.multiplier;
    clkp->error_nsecs = cs->clkp.error_nsecs;
    nt->ticks = cs->nticks.ticks;
    nt->ticks_mask = cs->nticks.ticks_mask;
    nt->nsecs = cs->nticks.nsecs;
    nt->nt_numerator = cs->nticks.nt_numerator;
    nt->nt_denominator = cs->nticks.nt_denominator;
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    if (cs->seqnum == seq)
      return;
  }
}

uint64_t qel__ticks_to_nsecs(qel__ep *qep, uint64_t ticks) {
  quor_clksync_params_t clkp;
  quor_clksync_nticks_t live;
  qel__read_clksync(&qep->qep_kwindow->clksync, &clkp, &live);
  const quor_clksync_nticks_t *c = &qep->qep_nticks;
  if (c->ticks_mask == 0) {
    if (!live.nt_denominator)
      return 0;
    return (ticks - live.ticks) * live.nt_numerator / live.nt_denominator +
           live.nsecs;
  }
  if (!c->nt_denominator)
    return 0;
  uint64_t n = ((ticks - c->ticks) & c->ticks_mask) * c->nt_numerator /
                   c->nt_denominator +
               c->nsecs;
  int64_t d = (int64_t)(n - clkp.nsecs_base);
  /* 64-bit product as the driver computes it; the shift is arithmetic. */
  int64_t prod = (int64_t)((uint64_t)d * (uint64_t)clkp.multiplier);
  return n + (uint64_t)clkp.hostnic_drift_nsecs + (uint64_t)(prod >> 30);
}

/* ---- switch timestamps (qel_arista.cpp) ---- */

bool arista_is_keyframe(const uint8_t *eth, size_t len);
int arista_decode_keyframe(ast_ctl_t *ctl, const uint8_t *eth, uint32_t len);
void arista_report(ast_ctl_t *ctl, int events);
uint64_t arista_frame_time(ast_ctl_t *ctl, uint32_t word_be);

static bool qel__arista_times(const ast_ctl_t *ctl) {
  return ctl->arct_status == ARISTA_STATUS_ACTIVE ||
         ctl->arct_status == ARISTA_STATUS_OUTOFSYNC ||
         ctl->arct_status == ARISTA_STATUS_NEED_KEYFRAME;
}

/* ---- batches ---- */

void qel__eventq_init(qel__ep *qep) {
  qel__eventq *eq = &qep->qep_eventq;
  memset(eq, 0, sizeof *eq);
  eq->evq_recvq_base = qep->qep_map.map_recvq;
  eq->evq_recvq_size = (uint32_t)qep->qep_map.map_recvq_len;
  eq->evq_recvq_end = qep->qep_map.map_recvq_end;
  eq->evq_recvq_state.evs_uevt_cur = eq->evq_recvq_base;
  eq->evq_flow = &qep->qep_flow->rx_flow;
  eq->evq_flow->flow_desc = 0;
  eq->evq_flow->flow_data = 0;
  eq->evq_flow_be64 = (volatile uint64_t *)(qep->qep_map.map_sram +
                                            offsetof(nrq_endpt_ummap_t,
                                                     eventq_host_flow));
}

/*
 * Checks a batch header: frame count, a length of whole cells inside the
 * ring, and frame slots that fit the batch. Returns the batch length, or 0
 * when the header cannot be trusted.
 */
static inline __attribute__((always_inline)) uint32_t qel__batch_check(const qel__eventq *eq,
                                                                       const uint8_t *hdr) {
  uint8_t cnt = hdr[QEL_UEVT_PKT_CNT];
  uint32_t blen = qel_load_be16(hdr + QEL_UEVT_BATCH_LEN);
  uint32_t first = hdr[QEL_UEVT_OFFSET];
  if (cnt == 0 || cnt > NRQ_UEVT_QEL_MAX_PKTS || blen == 0 ||
      blen % NRQ_UEVT_CELL_SIZE || blen > eq->evq_recvq_size ||
      first < sizeof(nrq_uevt_qel_t))
    return 0;
  uint32_t end = first;
  for (unsigned i = 0; i < cnt; i++)
    end += NRQ_UEVT_SLOT_LEN((uint32_t)qel_load_be16(hdr + 8 + 4 * i));
  return end <= blen ? blen : 0;
}

/*
 * Gives the cells of the batch at `start` back and returns flow credit.
 * The ring's fields come as arguments: a caller that read them before
 * storing through byte pointers (which may alias anything) need not have
 * them read again.
 */
static inline __attribute__((always_inline)) void qel__consume_at(qel__ep *qep, uint8_t *base,
                                                                  uint32_t size, uint32_t start,
                                                                  uint32_t blen) {
  qel__eventq *eq = &qep->qep_eventq;
  qel__event_state *st = &eq->evq_recvq_state;
  uint32_t mask = size - 1;
  uint64_t flow = eq->evq_recvq_flow;
  if (__builtin_expect(start + blen <= size, 1)) {
    uint8_t *cell = base + start;
    for (uint32_t n = blen / NRQ_UEVT_CELL_SIZE; n; n--, cell += NRQ_UEVT_CELL_SIZE) {
      __atomic_store_n(cell + QEL_UEVT_PKT_CNT, 0, __ATOMIC_RELAXED);
      __atomic_store_n(cell + QEL_UEVT_CELL_LAST, 0xff, __ATOMIC_RELEASE);
    }
  } else {
    for (uint32_t c = 0; c < blen; c += NRQ_UEVT_CELL_SIZE) {
      uint8_t *cell = base + ((start + c) & mask);
      __atomic_store_n(cell + QEL_UEVT_PKT_CNT, 0, __ATOMIC_RELAXED);
      __atomic_store_n(cell + QEL_UEVT_CELL_LAST, 0xff, __ATOMIC_RELEASE);
    }
  }
  uint32_t next = (start + blen) & mask;
  eq->evq_recvq_offset = next;
  uint32_t old_units = (uint32_t)(flow >> 12);
  flow += blen;
  eq->evq_recvq_flow = flow;
  st->evs_uevt_cur = base + next;
  st->evs_pkt_cur = nullptr;
  volatile quor_flow_window_t *f = eq->evq_flow;
  f->flow_data_off = next;
  f->flow_desc = f->flow_desc + 1;
  uint32_t units = (uint32_t)(flow >> 12);
  f->flow_data = units;
  /*
   * Credit about every 64 KiB: at unit 1 of each group of 16, or when one
   * batch stepped over that unit, so that large batches never withhold it
   * (the group changed: a bit above the low four differs).
   */
  if (((units - 1) & 15) == 0 || ((units ^ old_units) >> 4) != 0) {
    uint64_t v = ((uint64_t)f->flow_desc << 32) | units;
    *eq->evq_flow_be64 = __builtin_bswap64(v);
    __builtin_ia32_sfence();
  }
}

static inline __attribute__((always_inline)) void qel__eventq_consume(qel__ep *qep, uint32_t blen) {
  qel__eventq *eq = &qep->qep_eventq;
  qel__consume_at(qep, eq->evq_recvq_base, eq->evq_recvq_size, eq->evq_recvq_offset, blen);
}

/*
 * Times of a decoded batch and its keyframes: the switch's or the adapter's
 * (spread over the frames), when either is on. Off the plain path.
 */
static __attribute__((noinline)) void qel__batch_times(qel__ep *qep, const uint8_t *hdr,
                                                       unsigned cnt) {
  qel__eventq *eq = &qep->qep_eventq;
  qel__event_state *st = &eq->evq_recvq_state;
  ast_ctl_t *ctl = &qep->arista_control;
  if (ctl->arct_status < ARISTA_STATUS_ACTIVE) {
    uint64_t ticks = ((uint64_t)qel_load_be32(hdr) << 32) | qel_load_be32(hdr + 4);
    st->evs_timestamp = qep->qep_timestamping_enabled ? qel__ticks_to_nsecs(qep, ticks) : 0;
  }
  if (ctl->arct_status != ARISTA_STATUS_DISABLED) {
    for (unsigned i = 0; i < cnt; i++) {
      qel__evpacket *p = &st->evs_pkts[i];
      uint8_t kf[QEL_ETH_HLEN + QEL_VLAN_HLEN + 64];
      size_t n = p->length < sizeof kf ? p->length : sizeof kf;
      qel__ring_copy(eq, qel__pkt_off(eq, p), kf, n);
      if (arista_is_keyframe(kf, n))
        p->timestamp = QEL_EVP_KEYFRAME;
    }
  }
  if (qel__arista_times(ctl)) {
    for (unsigned i = 0; i < cnt; i++) {
      qel__evpacket *p = &st->evs_pkts[i];
      if (p->timestamp == QEL_EVP_KEYFRAME || p->length < 4)
        continue;
      uint32_t w;
      qel__ring_copy(eq, qel__pkt_off(eq, p) + p->length - 4, &w, 4);
      p->timestamp = arista_frame_time(ctl, w);
      p->length = (uint16_t)(p->length - 4);
    }
  } else if (st->evs_timestamp) {
    uint64_t floor = st->evs_timestamp_last, t = 0;
    uint16_t off_last = st->evs_pkts[cnt - 1].offset;
    for (unsigned i = 0; i < cnt; i++) {
      qel__evpacket *p = &st->evs_pkts[i];
      if (p->timestamp == QEL_EVP_KEYFRAME)
        continue;
      t = cnt == 1 ? st->evs_timestamp
                   : st->evs_timestamp - 4 - (uint64_t)(off_last - p->offset);
      p->timestamp = t < floor ? floor : t;
    }
    st->evs_timestamp_last = st->evs_pkts[cnt - 1].timestamp == QEL_EVP_KEYFRAME
                                 ? floor
                                 : st->evs_pkts[cnt - 1].timestamp;
  }
}

/* Decodes the batch at the ring position; false when none is waiting. */
static inline __attribute__((always_inline)) bool qel__eventq_decode(qel__ep *qep) {
  qel__eventq *eq = &qep->qep_eventq;
  qel__event_state *st = &eq->evq_recvq_state;
  for (;;) {
    uint8_t *b = st->evs_uevt_cur;
    if (__atomic_load_n(b + QEL_UEVT_PKT_CNT, __ATOMIC_ACQUIRE) == 0)
      return false;
    /* Written before the count (a release store): final now, read in place. */
    const uint8_t *hdr = b;
    uint32_t blen = qel__batch_check(eq, hdr);
    if (!blen) {
      /* No trustworthy length: step over this one cell. */
      qep->qep_stats.dropped_oo_events++;
      qel__eventq_consume(qep, NRQ_UEVT_CELL_SIZE);
      continue;
    }
    uint32_t mask = qel__ring_mask(eq);
    uint8_t *base = eq->evq_recvq_base;
    uint32_t at = eq->evq_recvq_offset;
    while (__atomic_load_n(base + ((at + blen - 1) & mask), __ATOMIC_ACQUIRE) != 0)
      __builtin_ia32_pause();
    unsigned cnt = hdr[QEL_UEVT_PKT_CNT];
    st->evs_length = (uint16_t)blen;
    st->evs_pkt_cnt = (uint16_t)cnt;
    uint32_t slot = at + hdr[QEL_UEVT_OFFSET];
    uint16_t off = 0;
    qel__evpacket *p = st->evs_pkts;
    for (unsigned i = 0; i < cnt; i++, p++) {
      uint16_t len = qel_load_be16(hdr + 8 + 4 * i);
      p->pkt = base + ((slot + NRQ_UEVT_SLOT_PREFIX) & mask);
      p->tag = qel_load_be16(hdr + 10 + 4 * i);
      p->length = len;
      p->offset = off;
      p->nfrags = 0;
      p->timestamp = 0;
      p->evp_next = p + 1;
      off = (uint16_t)(off + len + 4);
      slot += NRQ_UEVT_SLOT_LEN(len);
    }
    st->evs_pkts[cnt - 1].evp_next = nullptr;
    st->evs_length_pkts = off;
    st->evs_timestamp = 0;
    if (__builtin_expect(qep->qep_timestamping_enabled ||
                             qep->arista_control.arct_status != ARISTA_STATUS_DISABLED,
                         0))
      qel__batch_times(qep, hdr, cnt);
    st->evs_uevt_cur = b;
    st->evs_pkt_cur = &st->evs_pkts[0];
    return true;
  }
}

qel__evpacket *qel__eventq_current(qel__ep *qep) {
  qel__event_state *st = &qep->qep_eventq.evq_recvq_state;
  if (st->evs_pkt_cur)
    return st->evs_pkt_cur;
  return qel__eventq_decode(qep) ? st->evs_pkt_cur : nullptr;
}

void qel__eventq_advance(qel__ep *qep) {
  qel__event_state *st = &qep->qep_eventq.evq_recvq_state;
  qel__evpacket *p = st->evs_pkt_cur;
  if (!p)
    return;
  if (p->evp_next) {
    st->evs_pkt_cur = p->evp_next;
    return;
  }
  qel__eventq_consume(qep, st->evs_length);
}

uint64_t qel__eventq_count(qel__ep *qep) {
  qel__eventq *eq = &qep->qep_eventq;
  uint64_t n = 0;
  uint64_t off = eq->evq_recvq_offset;
  uint64_t walked = 0;
  while (walked < eq->evq_recvq_size) {
    uint8_t *b = eq->evq_recvq_base + (off & qel__ring_mask(eq));
    if (__atomic_load_n(b + QEL_UEVT_PKT_CNT, __ATOMIC_ACQUIRE) == 0)
      break;
    uint8_t hdr[sizeof(nrq_uevt_qel_t)];
    memcpy(hdr, b, sizeof hdr);
    uint32_t blen = qel__batch_check(eq, hdr);
    if (!blen)
      break;
    while (qel__ring_byte(eq, off + blen - 1) != 0)
      __builtin_ia32_pause();
    n += hdr[QEL_UEVT_PKT_CNT];
    off += blen;
    walked += blen;
  }
  return n;
}

/* ---- demultiplexing ---- */

struct qel__msg {
  uint32_t payload_off; /* ring offset of the first byte to hand out */
  uint32_t msg_len;
};

/*
 * The UDP datagram of an IPv4 frame: the header checks, the channel by tag,
 * info and msg; 0 when accepted, else the drop's error (counted). `ip` and
 * `ihl` are the IPv4 header's view offset and length, `frame_end` the
 * frame's end in the view.
 */
static inline __attribute__((always_inline)) int qel__udp_accept(
    qel__ep *qep, uint16_t tag, const uint8_t *view, uint32_t ip, uint32_t ihl,
    uint32_t frame_end, uint32_t pkt_off, qel_recv_info *info, qel__msg *msg) {
  qel__epstats *stats = &qep->qep_stats;
  uint32_t mode = qep->qep_recvq_filter_mode;
  uint32_t udp = ip + ihl;
  if (frame_end < ip + QEL_IP_HLEN) {
    stats->dropped_runts++;
    return EIO;
  }
  if ((view[ip] >> 4) != 4 || ihl < QEL_IP_HLEN ||
      view[ip + 9] != QEL_IPPROTO_UDP) {
    stats->dropped_badproto++;
    return EIO;
  }
  if (frame_end < udp + QEL_UDP_HLEN) {
    stats->dropped_runts++;
    return EIO;
  }
  /*
   * Lengths come from the wire and bound what is handed out: the IPv4
   * total length covers its header and the UDP header and ends inside the
   * frame (Ethernet padding may follow it); the UDP length covers its
   * header and ends inside the IPv4 packet.
   */
  uint32_t total = qel_load_be16(view + ip + 2);
  uint32_t ulen = qel_load_be16(view + udp + 4);
  if (total < ihl + QEL_UDP_HLEN || ip + total > frame_end ||
      ulen < QEL_UDP_HLEN || ulen > total - ihl) {
    stats->dropped_badlength++;
    return EIO;
  }
  uint32_t h = udp + QEL_UDP_HLEN; /* view offset of the payload */
  uint32_t saddr = qel_load32(view + ip + 12);
  uint32_t daddr = qel_load32(view + ip + 16);
  uint16_t sport = qel_load16(view + udp);
  uint16_t dport = qel_load16(view + udp + 2);
  qel__channel *ch = nullptr;
  if (mode == QEL_RECV_FILTER_NORMAL) {
    uint32_t chunk = tag >> 7;
    if (chunk >= (uint32_t)qep->qep_tag_cnt) {
      stats->dropped_nosock++;
      return EINVAL;
    }
    qel__tag_entry *e = &qep->qep_tag_table[chunk][tag & 127];
    if (e->tage_nrq_tag != tag || !e->tage_channel) {
      stats->dropped_nosock++;
      return EINVAL;
    }
    if (__builtin_bswap16(dport) != e->tage_udp_port) {
      stats->dropped_badfilter++;
      return EIO;
    }
    if (e->tage_ip_addr == 0xffffffffu) {
      if (daddr != 0xffffffffu &&
          daddr != e->tage_channel->ch_mif->kop_ifa_bcastaddr) {
        stats->dropped_broadcast_filtered++;
        return EIO;
      }
    } else if (__builtin_bswap32(daddr) != e->tage_ip_addr) {
      stats->dropped_badfilter++;
      return EIO;
    }
    ch = e->tage_channel;
  }
  info->chan = ch;
  info->chan_context = ch ? ch->ch_ucontext : nullptr;
  info->in_buffer = nullptr;
  /* Port and address go from the frame to their fields as they stand. */
  info->sin_from.sin_family = AF_INET;
  info->sin_from.sin_port = sport;
  info->sin_from.sin_addr.s_addr = saddr;
  memset(info->sin_from.sin_zero, 0, 8);
  info->sin_to.sin_family = AF_INET;
  info->sin_to.sin_port = dport;
  info->sin_to.sin_addr.s_addr = daddr;
  memset(info->sin_to.sin_zero, 0, 8);
  info->msg_len = ulen - QEL_UDP_HLEN;
  msg->payload_off = pkt_off - QEL_VIEW_PAD + h;
  msg->msg_len = info->msg_len;
  qep->qep_num_packets++;
  return 0;
}

/*
 * Matches one frame to its channel and fills info; 0 when accepted, else
 * the drop's error (the frame is counted and must be consumed).
 */
static inline __attribute__((always_inline)) int handle_qel_uevt(
    qel__ep *qep, const uint8_t *base, uint32_t size, uint32_t pkt_off, uint32_t len,
    uint16_t tag, qel_recv_info *info, qel__msg *msg) {
  qel__eventq *eq = &qep->qep_eventq;
  qel__epstats *stats = &qep->qep_stats;
  uint32_t mode = qep->qep_recvq_filter_mode;
  /*
   * The headers are read in place; only a view that would cross the ring's
   * end is copied together. The batch is complete, so the bytes are final.
   */
  uint8_t copy[QEL_VIEW_LEN];
  uint32_t view_off = (pkt_off - QEL_VIEW_PAD) & (size - 1);
  const uint8_t *view = base + view_off;
  if (__builtin_expect(view_off + QEL_VIEW_LEN > size, 0)) {
    qel__ring_copy(eq, view_off, copy, sizeof copy);
    view = copy;
  }
  const uint8_t *eth = view + QEL_VIEW_PAD;
  uint32_t ip = 0; /* view offset of the IPv4 header, 0 for none */
  uint16_t type = len >= QEL_ETH_HLEN ? qel_load_be16(eth + 12) : 0;
  if (type == QEL_ETHERTYPE_IP) {
    ip = QEL_VIEW_PAD + QEL_ETH_HLEN;
  } else if (type == QEL_ETHERTYPE_VLAN && len >= QEL_ETH_HLEN + 4 &&
             qel_load_be16(eth + 16) == QEL_ETHERTYPE_IP) {
    ip = QEL_VIEW_PAD + QEL_ETH_HLEN + 4;
  } else if (mode != QEL_RECV_FILTER_RAW) {
    stats->dropped_badproto++;
    return EIO;
  }
  /* Frame bytes in the view's terms: the frame ends here. */
  uint32_t frame_end = QEL_VIEW_PAD + len;
  if (mode == QEL_RECV_FILTER_RAW) {
    /* The IPv4 header's own length places the UDP header (options or not). */
    uint32_t ihl = ip ? (view[ip] & 0x0f) * 4u : 0;
    uint32_t udp = ip + ihl;
    memset(info, 0, sizeof *info);
    if (ip && frame_end >= ip + QEL_IP_HLEN) {
      info->sin_from.sin_family = AF_INET;
      info->sin_from.sin_addr.s_addr = qel_load32(view + ip + 12);
      info->sin_to.sin_family = AF_INET;
      info->sin_to.sin_addr.s_addr = qel_load32(view + ip + 16);
      if (view[ip + 9] == QEL_IPPROTO_UDP && ihl >= QEL_IP_HLEN &&
          frame_end >= udp + QEL_UDP_HLEN) {
        info->sin_from.sin_port = qel_load16(view + udp);
        info->sin_to.sin_port = qel_load16(view + udp + 2);
      }
    }
    /* The whole frame from its Ethernet header (`length` counts no more). */
    msg->payload_off = pkt_off;
    msg->msg_len = len;
    info->msg_len = msg->msg_len;
    qep->qep_num_packets++;
    return 0;
  }
  /* Untagged without options, as nearly every frame is: constant offsets. */
  if (__builtin_expect(ip == QEL_VIEW_PAD + QEL_ETH_HLEN && view[ip] == 0x45, 1))
    return qel__udp_accept(qep, tag, view, QEL_VIEW_PAD + QEL_ETH_HLEN, QEL_IP_HLEN, frame_end,
                           pkt_off, info, msg);
  /* Otherwise the header's own length places the UDP header. */
  return qel__udp_accept(qep, tag, view, ip, (view[ip] & 0x0f) * 4u, frame_end, pkt_off, info,
                         msg);
}

/* The same, out of line, for the paths that hand out frames of decoded batches. */
static __attribute__((noinline)) int qel__handle(qel__ep *qep, const qel__evpacket *p,
                                                 qel_recv_info *info, qel__msg *msg) {
  qel__eventq *eq = &qep->qep_eventq;
  return handle_qel_uevt(qep, eq->evq_recvq_base, eq->evq_recvq_size, qel__pkt_off(eq, p),
                         p->length, p->tag, info, msg);
}

/* ---- the receive loop ---- */

/* Handles a keyframe at the current position; consumes it. */
static void qel__keyframe(qel__ep *qep, const qel__evpacket *p) {
  uint8_t kf[128];
  size_t n = p->length < sizeof kf ? p->length : sizeof kf;
  qel__ring_copy(&qep->qep_eventq, qel__pkt_off(&qep->qep_eventq, p), kf, n);
  int ev = arista_decode_keyframe(&qep->arista_control, kf, p->length);
  arista_report(&qep->arista_control, ev);
}

static int qel__recv_leave(qel__ep *qep, int rc) {
  qep->qep_inuse--;
  if (qep->qep_state == QEP_STATE_CLOSING && qep->qep_inuse == 0) {
    qel__close_ep(qep);
    return rc;
  }
  qel__rx_unlock(qep);
  return rc;
}

static bool qel__closing(const qel__ep *qep) {
  return qep->qep_state == QEP_STATE_NEEDCLOSE ||
         qep->qep_state == QEP_STATE_CLOSING;
}

static int qel__recvpacket(qel__ep *qep, bool raw, qel_recvmode mode,
                           void *buf, size_t cap, size_t *len_out,
                           uint64_t *ts_out, qel_recv_info *info) {
  qel__rx_lock(qep);
  qep->qep_inuse++;
  if (qep->qep_state == QEP_STATE_ALLOC)
    return qel__recv_leave(qep, ENXIO);
  for (;;) {
    qel__evpacket *p;
    while ((p = qel__eventq_current(qep))) {
      if (p->timestamp == QEL_EVP_KEYFRAME) {
        qel__keyframe(qep, p);
        qel__eventq_advance(qep);
        continue;
      }
      qel__msg msg;
      if (raw) {
        msg.payload_off = qel__pkt_off(&qep->qep_eventq, p);
        msg.msg_len = p->length;
      } else if (qel__handle(qep, p, info, &msg) != 0) {
        qel__eventq_advance(qep);
        continue;
      }
      size_t n = raw ? msg.msg_len : (cap < msg.msg_len ? cap : msg.msg_len);
      if (len_out)
        *len_out = n;
      if (mode == QEL_RECV_PEEK)
        return qel__recv_leave(qep, 0);
      qel__ring_copy(&qep->qep_eventq, msg.payload_off, buf, n);
      if (mode == QEL_RECV_PEEK_MSG)
        return qel__recv_leave(qep, 0);
      if (ts_out)
        *ts_out = p->timestamp;
      if (info && qel__api_version > 1)
        info->timestamp = p->timestamp;
      qel__eventq_advance(qep);
      return qel__recv_leave(qep, 0);
    }
    if (qel__closing(qep))
      return qel__recv_leave(qep, ENXIO);
    switch (mode) {
    case QEL_RECV_DEFAULT:
      if (qep->qep_shutdown)
        return qel__recv_leave(qep, EINTR);
      __builtin_ia32_pause();
      continue;
    case QEL_RECV_NONBLOCK:
    case QEL_RECV_PEEK:
    case QEL_RECV_PEEK_MSG:
      return qel__recv_leave(qep, EAGAIN);
    case QEL_RECV_BLOCK:
      break;
    default:
      return qel__recv_leave(qep, EINVAL);
    }
    qel__rx_unlock(qep);
    struct pollfd pfd = {qep->qep_handle, POLLIN, 0};
    int r = poll(&pfd, 1, QEL_BLOCK_POLL_MS);
    int err = r < 0 ? errno : 0;
    qel__rx_lock(qep);
    if (r == 0) {
      if (qep->qep_shutdown)
        return qel__recv_leave(qep, EINTR);
      /* A close that came meanwhile ends the wait as an event would. */
      if (qep->qep_state != QEP_STATE_OPEN)
        return qel__recv_leave(qep, ENXIO);
      continue;
    }
    if (qep->qep_state != QEP_STATE_OPEN)
      return qel__recv_leave(qep, ENXIO);
    /* A signal ends the wait as any other poll error does: with EINTR. */
    if (r < 0)
      return qel__recv_leave(qep, err);
  }
}

/* Copies a datagram out of the ring; one memcpy unless it wraps. */
static inline __attribute__((always_inline)) void qel__copy_out(const qel__eventq *eq,
                                                                const uint8_t *base,
                                                                uint32_t size, uint32_t off,
                                                                void *dst, size_t n) {
  uint32_t o = off & (size - 1);
  if (__builtin_expect(o + n <= size, 1))
    memcpy(dst, base + o, n);
  else
    qel__ring_copy(eq, o, dst, n);
}

/*
 * A batch of one frame at the ring position, as a round trip brings it,
 * with neither clock on: checked as the decoder checks it, handled, copied
 * and given back in one go, without filling the batch's frame table.
 * False, with the batch untouched, when its header cannot be trusted (the
 * receive loop drops and counts it), and false after consuming it when its
 * datagram was dropped (counted).
 */
static inline __attribute__((always_inline)) bool qel__recv_single(qel__ep *qep,
                                                                   const uint8_t *hdr,
                                                                   void *buf, size_t cap,
                                                                   qel_recv_info *info) {
  qel__eventq *eq = &qep->qep_eventq;
  /* qel__batch_check's tests for a count of one. */
  uint32_t blen = qel_load_be16(hdr + QEL_UEVT_BATCH_LEN);
  uint32_t first = hdr[QEL_UEVT_OFFSET];
  uint16_t len = qel_load_be16(hdr + 8);
  uint32_t size = eq->evq_recvq_size;
  if (blen - 1u >= size || blen % NRQ_UEVT_CELL_SIZE ||
      first < sizeof(nrq_uevt_qel_t) || first + NRQ_UEVT_SLOT_LEN((uint32_t)len) > blen)
    return false;
  uint32_t mask = size - 1;
  uint8_t *base = eq->evq_recvq_base;
  uint32_t at = eq->evq_recvq_offset;
  while (__atomic_load_n(base + ((at + blen - 1) & mask), __ATOMIC_ACQUIRE) != 0)
    __builtin_ia32_pause();
  uint16_t tag = qel_load_be16(hdr + 10);
  qel__msg msg;
  bool ok = handle_qel_uevt(qep, base, size, (at + first + NRQ_UEVT_SLOT_PREFIX) & mask, len,
                            tag, info, &msg) == 0;
  if (ok) {
    qel__copy_out(eq, base, size, msg.payload_off, buf, cap < msg.msg_len ? cap : msg.msg_len);
    if (qel__api_version > 1)
      info->timestamp = 0;
  }
  qel__consume_at(qep, base, size, at, blen);
  return ok;
}

/*
 * The common case without the loop's bookkeeping: an endpoint of one thread
 * (no locks, so no close can race us), open, a datagram waiting at the ring
 * position. Anything else, a keyframe or a frame to drop included, is left
 * to the receive loop, untouched.
 */
static inline bool qel__recv_fast(qel__ep *qep, qel_recvmode mode, void *buf,
                                  size_t cap, qel_recv_info *info, int *rc) {
  if (qep->qep_rx_lockp || qep->qep_state != QEP_STATE_OPEN ||
      (mode != QEL_RECV_DEFAULT && mode != QEL_RECV_NONBLOCK && mode != QEL_RECV_BLOCK))
    return false;
  qel__event_state *st = &qep->qep_eventq.evq_recvq_state;
  if (!st->evs_pkt_cur && !qep->qep_timestamping_enabled &&
      qep->arista_control.arct_status == ARISTA_STATUS_DISABLED &&
      __atomic_load_n(st->evs_uevt_cur + QEL_UEVT_PKT_CNT, __ATOMIC_ACQUIRE) == 1) {
    if (!qel__recv_single(qep, st->evs_uevt_cur, buf, cap, info))
      return false;
    *rc = 0;
    return true;
  }
  qel__evpacket *p = qel__eventq_current(qep);
  if (!p || p->timestamp == QEL_EVP_KEYFRAME)
    return false;
  qel__msg msg;
  if (qel__handle(qep, p, info, &msg) != 0) {
    qel__eventq_advance(qep); /* counted as dropped: the loop goes on */
    return false;
  }
  qel__eventq *eq = &qep->qep_eventq;
  qel__copy_out(eq, eq->evq_recvq_base, eq->evq_recvq_size, msg.payload_off, buf,
                cap < msg.msg_len ? cap : msg.msg_len);
  if (qel__api_version > 1)
    info->timestamp = p->timestamp;
  qel__eventq_advance(qep);
  *rc = 0;
  return true;
}

QEL_EXPORT int qel_recvfrom(qel_device_t qep, qel_recvmode mode, void *buf,
                            size_t len, qel_recv_info *info) {
  if (!qep || !info)
    return EINVAL;
  qep->qep_shutdown = 0;
#if QEL_WITH_STACK
  if (qep->qep_channel_mix)
    return qel__stack_recvfrom(qep, mode, buf, len, info);
#endif
  int rc;
  if (qel__recv_fast(qep, mode, buf, len, info, &rc))
    return rc;
  size_t n;
  return qel__recvpacket(qep, false, mode, buf, len, &n, nullptr, info);
}

QEL_EXPORT int qel_raw_recv(qel_device_t qep, qel_recvmode mode, void *buf,
                            size_t *len, uint64_t *timestamp) {
  if (!qep || !buf || !len)
    return EINVAL;
  qel_recv_info info;
  memset(&info, 0, sizeof info);
  return qel__recvpacket(qep, true, mode, buf, 0, len, timestamp, &info);
}

QEL_EXPORT int qel_raw_recv_nb(qel_device_t qep, void *dst, size_t *len,
                               uint64_t *timestamp, int *tag) {
  if (!qep || !dst || !len)
    return EINVAL;
  if (qep->qep_state != QEP_STATE_OPEN)
    return EAGAIN;
  qel__evpacket *p = qel__eventq_current(qep);
  if (!p)
    return EAGAIN;
  qel__ring_copy(&qep->qep_eventq, qel__pkt_off(&qep->qep_eventq, p), dst,
                 p->length);
  *len = p->length;
  if (timestamp)
    *timestamp = p->timestamp;
  if (tag)
    *tag = p->tag;
  qel__eventq_advance(qep);
  return 0;
}

QEL_EXPORT int qel_raw_recv_peek(qel_device_t qep) {
  if (!qep || qep->qep_state != QEP_STATE_OPEN)
    return EAGAIN;
  qel__event_state *st = &qep->qep_eventq.evq_recvq_state;
  if (st->evs_pkt_cur)
    return 0;
  return __atomic_load_n(st->evs_uevt_cur + QEL_UEVT_PKT_CNT,
                         __ATOMIC_ACQUIRE)
             ? 0
             : EAGAIN;
}

QEL_EXPORT int qel_shutdown(qel_device_t qep, int how) {
  (void)how;
  if (!qep)
    return EINVAL;
  qep->qep_shutdown = 1;
  return 0;
}

#if QEL_WITH_STACK
/* ---- stack channels beside the datagram ones (libqeltcp) ---- */

#include <pthread.h>
#include <time.h>

#include "bsd/kern/sockcalls.h"
#include "qel_ext.h"
#include "shim_if/sk_poll_state.h"

/*
 * Adapter datagrams are favoured over stack channels up to a process-wide
 * count; then one pass over the stack channels is made even while
 * datagrams keep coming.
 */
static int qel__favor_threshold = 1000000;
static pthread_once_t qel__favor_once = PTHREAD_ONCE_INIT;
static uint32_t qel__favor_count;

static void qel__favor_init(void) {
  const char *v = getenv("QEL_UDP_FAVOR_COUNT");
  if (v) {
    qel__favor_threshold = atoi(v);
    QEL_VERBOSE("Setting qel_udp_favor_threshold to %d\n",
                qel__favor_threshold);
  }
}

/* A waiting mode becomes a non-waiting one for the adapter side: the
 * caller's loop waits on both sides, not on the adapter alone. */
static qel_recvmode qel__adapter_mode(qel_recvmode mode) {
  return mode == QEL_RECV_DEFAULT || mode == QEL_RECV_BLOCK ? QEL_RECV_NONBLOCK
                                                            : mode;
}

static bool qel__mode_valid(qel_recvmode mode) {
  return mode >= QEL_RECV_DEFAULT && mode <= QEL_RECV_PEEK_MSG;
}

int qel__stack_recvfrom(qel__ep *qep, qel_recvmode mode, void *buf,
                        size_t len, qel_recv_info *info) {
  pthread_once(&qel__favor_once, qel__favor_init);
  if (!qel__mode_valid(mode))
    return EINVAL;
  int flags = MSG_DONTWAIT |
              (mode == QEL_RECV_PEEK || mode == QEL_RECV_PEEK_MSG ? MSG_PEEK : 0);
  qel_recvmode amode = qel__adapter_mode(mode);
  size_t n;
  int empty = 0;
  for (;;) {
    if (qep->qep_shutdown)
      return EINTR;
    bool waiting = qel_raw_recv_peek(qep) == 0;
    if (!waiting) {
      empty++;
    } else if (__atomic_add_fetch(&qel__favor_count, 1, __ATOMIC_RELAXED) <
               (uint32_t)qel__favor_threshold) {
      int rc = qel__recvpacket(qep, false, amode, buf, len, &n, nullptr, info);
      if (rc != EAGAIN || amode == mode)
        return rc;
      continue;
    }
    bool got = false;
    int rc = qel__stack_recv_pass(qep, flags, buf, len, info, &got);
    if (rc)
      return rc;
    if (got) {
      __atomic_store_n(&qel__favor_count, 0, __ATOMIC_RELAXED);
      return 0;
    }
    if (waiting) {
      rc = qel__recvpacket(qep, false, amode, buf, len, &n, nullptr, info);
      if (rc != EAGAIN || amode == mode)
        return rc;
      continue;
    }
    if (mode == QEL_RECV_PEEK || mode == QEL_RECV_PEEK_MSG)
      return EAGAIN;
    if (mode == QEL_RECV_NONBLOCK && empty >= 2)
      return EAGAIN;
  }
}

/* Which side qel_ext_recvmsg serves first; flips on every count returned. */
static int qel__recvmsg_adapter_first;

static int qel__recvmsg_done(int res) {
  __atomic_xor_fetch(&qel__recvmsg_adapter_first, 1, __ATOMIC_RELAXED);
  return res;
}

/*
 * A qel_shutdown is reported once, by the receive that sees it, and then
 * forgotten: one made just before the call is therefore not lost, as it
 * would be if the call cleared the mark on entry.
 */
QEL_EXPORT int qel_ext_recvmsg(qel_device_t qep, qel_recvmode mode,
                               qel_recv_info **info, int recvmax) {
  if (!qep || !info || recvmax <= 0 || !qel__mode_valid(mode)) {
    errno = EINVAL;
    return -1;
  }
  for (int i = 0; i < recvmax; i++)
    if (!info[i]) {
      errno = EINVAL;
      return -1;
    }
  int flags = MSG_DONTWAIT |
              (mode == QEL_RECV_PEEK || mode == QEL_RECV_PEEK_MSG ? MSG_PEEK : 0);
  qel_recvmode amode = qel__adapter_mode(mode);
  int res = 0, stack_tries = 0, adapter_tries = 0;
  bool skip_stack =
      __atomic_load_n(&qel__recvmsg_adapter_first, __ATOMIC_RELAXED) != 0;
  for (;;) {
    if (!skip_stack) {
      if (++stack_tries == 1) {
        __atomic_add_fetch(&bsd::hstk_ref_count, 1, __ATOMIC_RELAXED);
        bsd::hstk_if_progress();
        __atomic_sub_fetch(&bsd::hstk_ref_count, 1, __ATOMIC_RELAXED);
      }
      res = qel__stack_recvmsg_pass(qep, flags, info, recvmax, res);
      if (res >= recvmax)
        return qel__recvmsg_done(res);
      if (stack_tries + adapter_tries >= 2 * recvmax) {
        if (res > 0)
          return qel__recvmsg_done(res);
        if (mode != QEL_RECV_DEFAULT && mode != QEL_RECV_BLOCK)
          return 0;
      }
    }
    skip_stack = false;
    if (qep->qep_shutdown) {
      /* Slots already filled are delivered; the mark waits for the next
       * call. */
      if (res > 0)
        return qel__recvmsg_done(res);
      __atomic_store_n(&qep->qep_shutdown, 0, __ATOMIC_RELAXED);
      errno = EINTR;
      return -1;
    }
    adapter_tries++;
    if (qel_raw_recv_peek(qep) == 0) {
      qel_recv_info *slot = info[res];
      qel_recv_info got;
      memset(&got, 0, sizeof got);
      size_t n;
      void *b = slot->in_buffer;
      int rc = qel__recvpacket(qep, false, amode, b, slot->msg_len, &n, nullptr,
                               &got);
      if (rc == 0) {
        /* Only a datagram received fills a slot. */
        *slot = got;
        slot->in_buffer = b;
        if (++res >= recvmax)
          return qel__recvmsg_done(res);
      } else if (rc == ENXIO) {
        /* The endpoint is going: reported as the failure it is, never as
         * a slot counted with nothing in it. */
        if (res > 0)
          return qel__recvmsg_done(res);
        errno = ENXIO;
        return -1;
      }
    }
  }
}

/*
 * Stack channels are asked through the stack's poll; a datagram channel is
 * ready when the next datagram of its endpoint's ring is its own.
 */
static bool qel__poll_one(qel_channel_t ch, struct sk_poll_state *skps) {
  if (qel__is_stack_channel(ch)) {
    if (!ch->ch_socket)
      return false;
    struct pollfd pfd = {-1, POLLIN, 0};
    return bsd_socket_poll(skps, ch->ch_socket, &pfd) == 0 && pfd.revents != 0;
  }
  qel__ep *qep = ch->ch_qep;
  if (qel_raw_recv_peek(qep) != 0)
    return false;
  qel_recv_info peek;
  memset(&peek, 0, sizeof peek);
  size_t n;
  return qel__recvpacket(qep, false, QEL_RECV_PEEK, nullptr, 0, &n, nullptr,
                         &peek) == 0 &&
         peek.chan == ch;
}

static int64_t qel__now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

QEL_EXPORT int qel_ext_poll(qel_channel_t *chs, int nchs, int timeout) {
  if (!chs || nchs < 0) {
    errno = EINVAL;
    return -1;
  }
  if (nchs == 0)
    return 0;
  qel_channel_t *work = (qel_channel_t *)malloc((size_t)nchs * sizeof *work);
  if (!work) {
    errno = ENOMEM;
    return -1;
  }
  memcpy(work, chs, (size_t)nchs * sizeof *work);
  int64_t deadline = timeout > 0 ? qel__now_ms() + timeout : 0;
  int countdown = 1000;
  int count = 0;
  for (;;) {
    bsd::hstk_if_progress();
    struct sk_poll_state skps = {0, 0};
    for (int i = 0; i < nchs; i++) {
      if (work[i] && qel__poll_one(work[i], &skps)) {
        chs[count++] = work[i];
        work[i] = nullptr;
      }
    }
    if (count > 0 || timeout == 0)
      break;
    if (timeout > 0 && --countdown < 0) {
      countdown = 1000;
      if (qel__now_ms() >= deadline)
        break;
    }
  }
  free(work);
  return count;
}
#endif
