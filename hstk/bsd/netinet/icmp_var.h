// ICMP statistics and settings.
#pragma once

#include "bsd/netinet/ip_icmp.h"

namespace bsd {

// Keeps the ICMP counters in one shared V_icmpstat, declares the ICMP settings and numbers the
// reply classes that badport_bandlim takes. The counting macros add with relaxed atomics, so
// threads need no lock, but counters read together may not match a single moment.
struct icmpstat {
  u_long icps_error;
  u_long icps_oldshort;
  u_long icps_oldicmp;
  // Slots run from 0 to ICMP_MAXTYPE, hence the + 1.
  u_long icps_outhist[ICMP_MAXTYPE + 1];
  u_long icps_badcode;
  u_long icps_tooshort;
  u_long icps_checksum;
  u_long icps_badlen;
  u_long icps_reflect;
  u_long icps_inhist[ICMP_MAXTYPE + 1];
  u_long icps_bmcastecho;
  u_long icps_bmcasttstamp;
  u_long icps_badaddr;
  u_long icps_noroute;
};
extern icmpstat V_icmpstat;
#define ICMPSTAT_ADD(name, val) __atomic_add_fetch(&::bsd::V_icmpstat.name, (val), __ATOMIC_RELAXED)
#define ICMPSTAT_INC(name) ICMPSTAT_ADD(name, 1)

extern int V_icmplim;
extern int V_icmpmaskrepl;
extern int V_drop_redirect;
extern int V_icmpbmcastecho;

// Error-rate limiting of ICMP replies.
constexpr int BANDLIM_UNLIMITED = -1;
constexpr int BANDLIM_ICMP_UNREACH = 0;
constexpr int BANDLIM_ICMP_ECHO = 1;
constexpr int BANDLIM_ICMP_TSTAMP = 2;
constexpr int BANDLIM_RST_CLOSEDPORT = 3;
constexpr int BANDLIM_RST_OPENPORT = 4;
// One past the last class, 4.
constexpr int BANDLIM_MAX = 5;
int badport_bandlim(int which);

}  // namespace bsd
