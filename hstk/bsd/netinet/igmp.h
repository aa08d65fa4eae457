// IGMP messages (versions 1 to 3).
#pragma once

#include "bsd/netinet/in.h"

namespace bsd {

struct __attribute__((packed)) igmp {
  u_char igmp_type;
  u_char igmp_code;     // maximum response time (version 2 and 3)
  u_short igmp_cksum;
  in_addr igmp_group;
};
struct __attribute__((packed)) igmpv3 {
  u_char igmp_type;
  u_char igmp_code;
  u_short igmp_cksum;
  in_addr igmp_group;
  u_char igmp_misc;     // S flag and robustness variable
  u_char igmp_qqi;
  u_short igmp_numsrc;
  // sources follow
};
struct __attribute__((packed)) igmp_grouprec {
  u_char ig_type;
  u_char ig_datalen;
  u_short ig_numsrc;
  in_addr ig_group;
  // sources follow
};
struct __attribute__((packed)) igmp_report {
  u_char ir_type;
  u_char ir_rsv1;
  u_short ir_cksum;
  u_short ir_rsv2;
  u_short ir_numgrps;
  // group records follow
};

constexpr int IGMP_MINLEN = 8;
constexpr int IGMP_V3_QUERY_MINLEN = 12;
constexpr int IGMP_V3_REPORT_MINLEN = 8;

constexpr u_char IGMP_HOST_MEMBERSHIP_QUERY = 0x11;
constexpr u_char IGMP_v1_HOST_MEMBERSHIP_REPORT = 0x12;
constexpr u_char IGMP_v2_HOST_MEMBERSHIP_REPORT = 0x16;
constexpr u_char IGMP_HOST_LEAVE_MESSAGE = 0x17;
constexpr u_char IGMP_v3_HOST_MEMBERSHIP_REPORT = 0x22;

constexpr u_char IGMP_DO_NOTHING = 0;
constexpr u_char IGMP_MODE_IS_INCLUDE = 1;
constexpr u_char IGMP_MODE_IS_EXCLUDE = 2;
constexpr u_char IGMP_CHANGE_TO_INCLUDE_MODE = 3;
constexpr u_char IGMP_CHANGE_TO_EXCLUDE_MODE = 4;
constexpr u_char IGMP_ALLOW_NEW_SOURCES = 5;
constexpr u_char IGMP_BLOCK_OLD_SOURCES = 6;

constexpr int IGMP_MAX_HOST_REPORT_DELAY = 10;  // seconds
constexpr int IGMP_TIMER_SCALE = 10;            // the code counts tenths of seconds

}  // namespace bsd
