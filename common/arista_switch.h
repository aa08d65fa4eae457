/*
 * arista_switch.h - timestamps appended by the switch and its keyframes.
 *
 * A switch in this mode ends every frame with a 32-bit BE word holding a
 * 31-bit counter (bit 7 of the word is not part of it) and sends keyframes,
 * IPv4 protocol 253, that tie the counter to UTC. These records hold the
 * decoded keyframe and the per-endpoint supervision state; they never leave
 * the process, but have explicit padding so every build lays them out alike.
 */
#ifndef ARISTA_SWITCH_H
#define ARISTA_SWITCH_H

#include "nrq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ARISTA_KF_IP_PROTO 253
#define ARISTA_KF_FRAME_LEN 84       /* keyframe length without skew */
#define ARISTA_KF_FRAME_LEN_SKEW 100 /* with skew numerator/denominator */
#define ARISTA_KF_DEFAULT_DST_IP "1.1.1.0"
#define ARISTA_NS_PER_COUNT 2.857142857142857
#define ARISTA_COUNTER_MASK 0x7fffffffu
#define ARISTA_PTP_WAIT_NSECS 7000000000ull
#define ARISTA_FLIPS_NEED_KEYFRAME 3

/* Event bits of keyframe decoding. */
#define ARISTA_EV_DISABLED_BY_SWITCH 0x01
#define ARISTA_EV_REENABLED 0x02
#define ARISTA_EV_PTP_LOST 0x04
#define ARISTA_EV_PTP_RESYNC 0x08
#define ARISTA_EV_SHORTAGE_END 0x20
#define ARISTA_EV_MALFORMED 0x40

typedef enum arista_tsp_status {
  ARISTA_STATUS_DISABLED = 0,
  ARISTA_STATUS_INITED = 1,
  ARISTA_STATUS_CHANGEDMODE = 2,
  ARISTA_STATUS_FALLBACK_LOCAL = 3,
  ARISTA_STATUS_ACTIVE = 4,
  ARISTA_STATUS_OUTOFSYNC = 5,
  ARISTA_STATUS_NEED_KEYFRAME = 6
} arista_tsp_status;

typedef enum arista_mode {
  ARISTA_FCS_TIMESTAMPING_DISABLED = 0,
  ARISTA_FCS_TIMESTAMPING_APPENDED = 1,
  ARISTA_FCS_TIMESTAMPING_OVERWRITE = 2,
  ARISTA_FCS_TIMESTAMPING_TESTING_MODE = 3
} arista_mode;

/* A decoded keyframe, host order. */
typedef struct arista_keyframe {
  uint64_t ak_asic_time;
  uint64_t ak_utc_time;
  uint64_t ak_last_sync_time;
  uint64_t ak_skew_numerator;
  uint64_t ak_skew_denominator;
  uint64_t ak_kf_timestamp;
  uint64_t ak_dropped_frames;
  uint16_t ak_device_id;
  uint16_t ak_egress_swport;
  uint8_t ak_fcs_type;
  uint8_t ak_reserved;
  uint8_t ak_pad[2];
} ast_kf_t;
typedef ast_kf_t arista_keyframe_t;
NRQ_ASSERT_SIZE(ast_kf_t, 64);
NRQ_ASSERT_OFFSET(ast_kf_t, ak_dropped_frames, 48);
NRQ_ASSERT_OFFSET(ast_kf_t, ak_device_id, 56);
NRQ_ASSERT_OFFSET(ast_kf_t, ak_egress_swport, 58);
NRQ_ASSERT_OFFSET(ast_kf_t, ak_fcs_type, 60);
NRQ_ASSERT_OFFSET(ast_kf_t, ak_reserved, 61);

typedef struct arista_stats {
  uint64_t arst_kfrecv;
  uint64_t arst_kfneeded;
  uint64_t arst_kfmalformed;
  uint32_t arst_kfmalformedlen;
  uint32_t arst_pad;
  uint64_t arst_flips;
  uint64_t arst_ptpoos;
  uint64_t arst_unsupported_mode;
  uint64_t arst_dropped;
  uint64_t arst_neg_adj_event;
} arista_stats_t;
NRQ_ASSERT_SIZE(arista_stats_t, 72);
NRQ_ASSERT_OFFSET(arista_stats_t, arst_kfmalformedlen, 24);
NRQ_ASSERT_OFFSET(arista_stats_t, arst_flips, 32);
NRQ_ASSERT_OFFSET(arista_stats_t, arst_neg_adj_event, 64);

/* Switch timestamp state of one endpoint. */
typedef struct arista_control {
  uint32_t arct_mode;   /* arista_mode */
  uint32_t arct_status; /* arista_tsp_status */
  uint8_t arct_kf_check_rate;
  uint8_t arct_kf_check_ptp;
  uint8_t arct_kf_recv;
  uint8_t arct_kf_dupkern;
  uint32_t arct_kf_last_ts; /* last switch counter value seen */
  ast_kf_t arct_lastkf;
  uint8_t arct_kf_hasskew;
  uint8_t pad[1];
  uint8_t pad_align[6];
  uint64_t arct_kf_flipped;  /* counter wraps since the last keyframe */
  uint64_t arct_kf_ptp_wait; /* host ns deadline of the PTP check, 0: none */
  arista_stats_t arct_stats;
  char arct_prodname[4];
  uint32_t arct_kf_dst_ip; /* network order */
  uint64_t arct_last_ts;   /* last frame time handed out */
} ast_ctl_t;
NRQ_ASSERT_SIZE(ast_ctl_t, 192);
NRQ_ASSERT_OFFSET(ast_ctl_t, arct_kf_last_ts, 12);
NRQ_ASSERT_OFFSET(ast_ctl_t, arct_lastkf, 16);
NRQ_ASSERT_OFFSET(ast_ctl_t, arct_kf_hasskew, 80);
NRQ_ASSERT_OFFSET(ast_ctl_t, arct_kf_flipped, 88);
NRQ_ASSERT_OFFSET(ast_ctl_t, arct_stats, 104);
NRQ_ASSERT_OFFSET(ast_ctl_t, arct_prodname, 176);
NRQ_ASSERT_OFFSET(ast_ctl_t, arct_kf_dst_ip, 180);
NRQ_ASSERT_OFFSET(ast_ctl_t, arct_last_ts, 184);

#ifdef __cplusplus
}
#endif

#endif
