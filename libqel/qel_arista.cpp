/*
 * qel_arista.cpp - frame times from a switch that appends its own 31-bit
 * counter to every frame and ties the counter to UTC with keyframes
 * (IP protocol 253).
 *
 * Called from qel_open (set-up, keyframe filter), qel_close (statistics) and
 * the receive path (keyframe recognition and decoding, frame times), always
 * on the receiving thread under the receive lock.
 */
#include <arpa/inet.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qel__libtypes.h"

// Turns a switch's frame counter into UTC nanoseconds, with a keyframe as the base and the
// counter's advance since then as the offset. The control block carries the state: arista_init
// fills it from environment variables, arista_decode_keyframe stores the newest keyframe and works
// out events, arista_report prints them, and arista_frame_time reads the stored keyframe for each
// frame. A keyframe has to be decoded before frame times mean anything, because until then the
// base is zero.
static void qel__append(char *desc, size_t len, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
static void qel__append(char *desc, size_t len, const char *fmt, ...) {
  size_t used = strlen(desc);
  // A full buffer drops the text, and the test keeps len - used from wrapping round to a huge
  // size.
  if (used >= len)
    return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(desc + used, len - used, fmt, ap);
  va_end(ap);
}

/* An environment switch: set, non-empty and an integer. */
static bool qel__env_int(const char *name, long *v) {
  const char *s = getenv(name);
  if (!s || !*s)
    return false;
  *v = strtol(s, nullptr, 0);
  return true;
}

// Resets the control block and reads the switches. Returns 0 when the enabling variable is unset
// or zero, and 1 once the feature switches have been read; desc receives a readable summary either
// way.
int arista_init(ast_ctl_t *ctl, char *desc, size_t desc_len) {
  char prod[sizeof ctl->arct_prodname];
  // The product name has to outlive the memset, so it goes through a local copy.
  memcpy(prod, ctl->arct_prodname, sizeof prod);
  memset(ctl, 0, sizeof *ctl);
  memcpy(ctl->arct_prodname, prod, sizeof prod);
  ctl->arct_mode = ARISTA_FCS_TIMESTAMPING_DISABLED;
  ctl->arct_status = ARISTA_STATUS_DISABLED;
  ctl->arct_kf_check_rate = 1;
  ctl->arct_kf_check_ptp = 1;
  // qel__append finds the end with strlen, so the buffer needs a terminated text before the first
  // append.
  snprintf(desc, desc_len, "** ");
  const char *dst = getenv("QUOR_ARISTA_PARAM_KF_DST_IP");
  const char *dst_txt = dst ? dst : ARISTA_KF_DEFAULT_DST_IP;
  if (!dst)
    ctl->arct_kf_dst_ip = inet_addr(ARISTA_KF_DEFAULT_DST_IP);
  else if (*dst)
    ctl->arct_kf_dst_ip = inet_addr(dst);
  const char *en = getenv("QUOR_ARISTA_ENABLE_TIMESTAMPING");
  if (!en) {
    qel__append(desc, desc_len, "Arista timestamping [off] ");
    return 0;
  }
  if (*en) {
    if (strtol(en, nullptr, 0) == 0) {
      qel__append(desc, desc_len, "Arista timestamping [off] ");
      return 0;
    }
    ctl->arct_status = ARISTA_STATUS_INITED;
    qel__append(desc, desc_len,
                "Arista timestamping [on], mode: append (before-fcs), "
                "dst_ip: %s",
                dst_txt);
  }
  // An unset or empty variable keeps the default: both checks on, kernel dup and skew off.
  long v;
  if (qel__env_int("QUOR_ARISTA_PARAM_KF_KERNDUP", &v))
    ctl->arct_kf_dupkern = v != 0;
  if (qel__env_int("QUOR_ARISTA_PARAM_KF_CHECK_PTP", &v))
    ctl->arct_kf_check_ptp = v != 0;
  if (qel__env_int("QUOR_ARISTA_PARAM_KF_CHECK_RATE", &v))
    ctl->arct_kf_check_rate = v != 0;
  if (qel__env_int("QUOR_ARISTA_ENABLE_SKEW", &v))
    ctl->arct_kf_hasskew = v != 0;
  auto onoff = [](int b) { return b ? "on" : "off"; };
  qel__append(desc, desc_len,
              "\n\t  * features: keyframe check min.rate [%s] kf check ptp "
              "[%s] kf kernel dup [%s] kf skew [%s] ",
              onoff(ctl->arct_kf_check_rate), onoff(ctl->arct_kf_check_ptp),
              onoff(ctl->arct_kf_dupkern), onoff(ctl->arct_kf_hasskew));
  return 1;
}

// Returns buf, or nullptr with buf untouched while the status is disabled. The dropped-frame
// figure is the one the last keyframe carried, not a count kept here.
const char *arista_fini(ast_ctl_t *ctl, char *buf, size_t len) {
  if (ctl->arct_status == ARISTA_STATUS_DISABLED)
    return nullptr;
  const arista_stats_t *s = &ctl->arct_stats;
  snprintf(buf, len,
           "Arista stats: KF [recv %ld, flips %ld, shortages %ld, malformed "
           "%ld] Sw [ptp out of sync. %ld, unsupp. %ld, dropped frm %ld, "
           "neg_adj_events %ld]",
           (long)s->arst_kfrecv, (long)s->arst_flips, (long)s->arst_kfneeded,
           (long)s->arst_kfmalformed, (long)s->arst_ptpoos,
           (long)s->arst_unsupported_mode, (long)ctl->arct_lastkf.ak_dropped_frames,
           (long)s->arst_neg_adj_event);
  return buf;
}

/* Where a frame's IP header starts, through one 802.1Q tag; 0 if none. */
static size_t qel__l3(const uint8_t *eth, size_t len, uint16_t *type) {
  if (len < QEL_ETH_HLEN)
    return 0;
  // The type field follows two 6-byte MAC addresses. Untagged, the result is 12 + 2 = 14; with a
  // tag the type sits 4 bytes further on and the result is 18.
  size_t off = 12;
  uint16_t t = qel_load_be16(eth + off);
  if (t == QEL_ETHERTYPE_VLAN) {
    off += 4;
    if (len < off + 2)
      return 0;
    t = qel_load_be16(eth + off);
  }
  *type = t;
  return off + 2;
}

bool arista_is_keyframe(const uint8_t *eth, size_t len) {
  uint16_t type;
  size_t l3 = qel__l3(eth, len, &type);
  if (!l3)
    return false;
  // Byte 9 of an IPv4 header is the protocol, byte 6 of an IPv6 header the next header; the length
  // test keeps the read inside the frame.
  if (type == QEL_ETHERTYPE_IP)
    return len > l3 + 9 && eth[l3 + 9] == ARISTA_KF_IP_PROTO;
  if (type == QEL_ETHERTYPE_IPV6)
    return len > l3 + 6 && eth[l3 + 6] == ARISTA_KF_IP_PROTO;
  return false;
}

static uint64_t qel__be64(const uint8_t *p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

// Reads the big-endian fields behind the IP header into arct_lastkf, then moves the status and
// returns the event bits, 0 for no event. The exact length is tested before the first field is
// read, so a malformed frame leaves the last keyframe as it was.
int arista_decode_keyframe(ast_ctl_t *ctl, const uint8_t *eth, uint32_t len) {
  uint16_t type = 0;
  size_t l3 = qel__l3(eth, len, &type);
  /* Keyframe lengths count the untagged frame; a VLAN tag adds its 4 bytes. */
  uint32_t want = ctl->arct_kf_hasskew ? ARISTA_KF_FRAME_LEN_SKEW
                                       : ARISTA_KF_FRAME_LEN;
  uint32_t tagged = l3 == QEL_ETH_HLEN + QEL_VLAN_HLEN ? QEL_VLAN_HLEN : 0;
  if (!l3 || len != want + tagged) {
    ctl->arct_stats.arst_kfmalformed++;
    ctl->arct_stats.arst_kfmalformedlen = len;
    return ARISTA_EV_MALFORMED;
  }
  const uint8_t *p = eth + l3 + QEL_IP_HLEN;
  ast_kf_t *kf = &ctl->arct_lastkf;
  kf->ak_asic_time = qel__be64(p);
  kf->ak_utc_time = qel__be64(p + 8);
  kf->ak_last_sync_time = qel__be64(p + 16);
  p += 24;
  // The optional skew pair sits in the middle; moving p past it gives the later fields the same
  // offsets either way.
  if (ctl->arct_kf_hasskew) {
    kf->ak_skew_numerator = qel__be64(p);
    kf->ak_skew_denominator = qel__be64(p + 8);
    p += 16;
  }
  kf->ak_kf_timestamp = qel__be64(p);
  kf->ak_dropped_frames = qel__be64(p + 8);
  kf->ak_device_id = qel_load_be16(p + 16);
  kf->ak_egress_swport = qel_load_be16(p + 18);
  kf->ak_fcs_type = p[20];
  kf->ak_reserved = p[21];
  ctl->arct_stats.arst_kfrecv++;
  ctl->arct_kf_flipped = 0;
  /*
   * Wraps count from the keyframe's counter on: a frame stamped before it
   * (near the top, say) must not make the next one look wrapped.
   */
  ctl->arct_kf_last_ts = (uint32_t)(kf->ak_asic_time & ARISTA_COUNTER_MASK);
  int ev = 0;
  if (ctl->arct_status == ARISTA_STATUS_NEED_KEYFRAME) {
    ctl->arct_status = ARISTA_STATUS_ACTIVE;
    ev |= ARISTA_EV_SHORTAGE_END;
  }
  if (kf->ak_fcs_type != 1 && ctl->arct_status != ARISTA_STATUS_CHANGEDMODE) {
    ctl->arct_status = ARISTA_STATUS_CHANGEDMODE;
    ctl->arct_stats.arst_unsupported_mode++;
    ev |= ARISTA_EV_DISABLED_BY_SWITCH;
  } else if (kf->ak_fcs_type == 1 &&
             ctl->arct_status == ARISTA_STATUS_CHANGEDMODE) {
    ctl->arct_status = ARISTA_STATUS_ACTIVE;
    ev |= ARISTA_EV_REENABLED;
  }
  // The first keyframe without a sync time only sets a deadline on the host clock; a later one
  // past that deadline declares the loss. A sync time brings the status back from out of sync.
  if (ctl->arct_kf_check_ptp) {
    if (kf->ak_last_sync_time && ctl->arct_status == ARISTA_STATUS_OUTOFSYNC) {
      ctl->arct_kf_ptp_wait = 0;
      ctl->arct_status = ARISTA_STATUS_ACTIVE;
      ev |= ARISTA_EV_PTP_RESYNC;
    } else if (!kf->ak_last_sync_time &&
               ctl->arct_status != ARISTA_STATUS_OUTOFSYNC) {
      uint64_t now = kop_host_nsecs();
      if (!ctl->arct_kf_ptp_wait) {
        ctl->arct_kf_ptp_wait = now + ARISTA_PTP_WAIT_NSECS;
      } else if (now > ctl->arct_kf_ptp_wait) {
        ctl->arct_kf_ptp_wait = 0;
        ctl->arct_status = ARISTA_STATUS_OUTOFSYNC;
        ctl->arct_stats.arst_ptpoos++;
        ev |= ARISTA_EV_PTP_LOST;
      }
    }
  }
  return ev;
}

// Prints what arista_decode_keyframe returned. Event 0 is also what takes a freshly initialised
// block to active, as decoding a normal first keyframe leaves its status alone.
void arista_report(ast_ctl_t *ctl, int ev) {
  if (ev == 0) {
    ctl->arct_status = ARISTA_STATUS_ACTIVE;
    return;
  }
  unsigned long utc = (unsigned long)ctl->arct_lastkf.ak_utc_time;
  if (ev & ARISTA_EV_DISABLED_BY_SWITCH)
    fprintf(stderr,
            "%lu: Arista switch timestamp feature disabled by the switch %s\n",
            utc, "");
  else if (ev & ARISTA_EV_REENABLED)
    fprintf(stderr,
            "%lu: Arista switch timestamp feature re-enabled by the switch "
            "%s\n",
            utc, "");
  if (ev & ARISTA_EV_SHORTAGE_END)
    fprintf(stderr, "%lu: Arista switch keyframe shortage ended %s\n", utc, "");
  if (ev & ARISTA_EV_PTP_LOST)
    fprintf(stderr,
            "%lu: Arista switch can't PTP sync anymore, time might be "
            "unreliable %s\n",
            utc, "");
  else if (ev & ARISTA_EV_PTP_RESYNC)
    fprintf(stderr, "%lu: Arista switch did resync with PTP protocol %s\n",
            utc, "");
  if (ev & ARISTA_EV_MALFORMED)
    fprintf(stderr,
            "---: Arista switch sent malformed IP PROTO 253 packet, "
            "expected=%lu got=%d.\n",
            (unsigned long)(ctl->arct_kf_hasskew ? ARISTA_KF_FRAME_LEN_SKEW
                                                 : ARISTA_KF_FRAME_LEN),
            (int)ctl->arct_stats.arst_kfmalformedlen);
}

// Returns the UTC time for a frame's counter word, given in network byte order. It also updates
// the wrap count and the previous counter, so frames have to pass through in order.
uint64_t arista_frame_time(ast_ctl_t *ctl, uint32_t word_be) {
  uint32_t w = __builtin_bswap32(word_be);
  // Bit 7 of the word is no part of the counter: the low 7 bits stay and the bits above it move
  // down by one. 0x181 gives 0x01 | 0x80 = 0x81.
  uint32_t c = (w & 0x7f) | ((w >> 1) & ~0x7fu);
  /* A counter value below the previous one means the counter wrapped. */
  if (c < ctl->arct_kf_last_ts) {
    ctl->arct_kf_flipped++;
    ctl->arct_stats.arst_flips++;
  }
  ctl->arct_kf_last_ts = c;
  double s = ARISTA_NS_PER_COUNT;
  const ast_kf_t *kf = &ctl->arct_lastkf;
  if (ctl->arct_kf_hasskew && kf->ak_skew_numerator)
    s = s * (double)kf->ak_skew_denominator / (double)kf->ak_skew_numerator;
  // Counts since the keyframe: keyframe counter 1000 and frame counter 1500 without a wrap give 0
  // + 1500 - 1000 = 500.
  uint64_t counts = ctl->arct_kf_flipped * ARISTA_COUNTER_MASK + c -
                    (kf->ak_asic_time & ARISTA_COUNTER_MASK);
  float delta = (float)(s * (double)counts);
  uint64_t t = kf->ak_utc_time + (uint64_t)delta;
  // Results never run backwards: if a new keyframe puts the base a little earlier, the previous
  // time is returned again and counted.
  if (t < ctl->arct_last_ts) {
    t = ctl->arct_last_ts;
    ctl->arct_stats.arst_neg_adj_event++;
  }
  ctl->arct_last_ts = t;
  // The shortage is announced once; the status test holds back repeats until a keyframe ends it.
  // The time is still returned meanwhile.
  if (ctl->arct_kf_check_rate && ctl->arct_kf_flipped >= ARISTA_FLIPS_NEED_KEYFRAME &&
      ctl->arct_status != ARISTA_STATUS_NEED_KEYFRAME) {
    ctl->arct_status = ARISTA_STATUS_NEED_KEYFRAME;
    ctl->arct_stats.arst_kfneeded++;
    fprintf(stderr, "%lu: Arista switch keyframe shortage beginning %s\n",
            (unsigned long)t, "");
  }
  return t;
}
