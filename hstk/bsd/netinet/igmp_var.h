// IGMP state of the host: per interface the version in force and the
// timers of older queriers; per group (in_multi) the report timers. The
// timers count ticks of the protocol's fast timeout (5 per second).
#pragma once

#include "bsd/netinet/igmp.h"
#include "bsd/netinet/in_var.h"

namespace bsd {

struct igmpstat {
  uint32_t igps_version;
  uint32_t igps_len;
  uint64_t igps_rcv_total;
  uint64_t igps_rcv_tooshort;
  uint64_t igps_rcv_badttl;
  uint64_t igps_rcv_badsum;
  uint64_t igps_rcv_v1v2_queries;
  uint64_t igps_rcv_v3_queries;
  uint64_t igps_rcv_badqueries;
  uint64_t igps_rcv_gen_queries;
  uint64_t igps_rcv_group_queries;
  uint64_t igps_rcv_gsr_queries;
  uint64_t igps_drop_gsr_queries;
  uint64_t igps_rcv_reports;
  uint64_t igps_rcv_badreports;
  uint64_t igps_rcv_ourreports;
  uint64_t igps_rcv_nora;
  uint64_t igps_snd_reports;
  uint64_t __igps_pad[4];
};
constexpr uint32_t IGPS_VERSION_3 = 3;
constexpr uint32_t IGPS_VERSION3_LEN = 168;
static_assert(sizeof(igmpstat) == IGPS_VERSION3_LEN, "igmpstat layout");
extern igmpstat V_igmpstat;
#define IGMPSTAT_INC(name) __atomic_add_fetch(&::bsd::V_igmpstat.name, 1, __ATOMIC_RELAXED)

// Membership states.
constexpr u_int IGMP_NOT_MEMBER = 0;
constexpr u_int IGMP_SILENT_MEMBER = 1;      // never reported (all-hosts, loopback)
constexpr u_int IGMP_REPORTING_MEMBER = 2;   // a report of ours is pending (v1/v2)
constexpr u_int IGMP_IDLE_MEMBER = 3;        // reported; another host may have too
constexpr u_int IGMP_LAZY_MEMBER = 4;        // another host reported last (v1/v2)
constexpr u_int IGMP_G_QUERY_PENDING_MEMBER = 7;
constexpr u_int IGMP_LEAVING_MEMBER = 9;

constexpr int IGMP_VERSION_1 = 1;
constexpr int IGMP_VERSION_2 = 2;
constexpr int IGMP_VERSION_3 = 3;

constexpr int IGMP_RV_INIT = 2;
constexpr int IGMP_QI_INIT = 125;
constexpr int IGMP_QRI_INIT = 10;
constexpr int IGMP_URI_INIT = 3;

struct igmp_ifinfo {
  LIST_ENTRY(igmp_ifinfo) igi_link;
  ifnet *igi_ifp;
  uint32_t igi_version;     // version in force
  uint32_t igi_v1_timer;    // seconds an older querier stays remembered
  uint32_t igi_v2_timer;
  uint32_t igi_v3_timer;    // general-query response (fast ticks)
  uint32_t igi_flags;
  uint32_t igi_rv;
  uint32_t igi_qi;
  uint32_t igi_qri;
  uint32_t igi_uri;
};
constexpr uint32_t IGIF_SILENT = 0x1;   // sends nothing (loopback)

extern int V_igmp_default_version;
extern int V_igmp_sendra;
extern int V_igmp_sendlocal;
extern int V_igmp_recvifkludge;
extern int V_igmp_v1enable;
extern int V_igmp_v2enable;
extern int V_igmp_legacysupp;

void igmp_init();
void igmp_input(mbuf *m, int off);
void igmp_fasttimo();
void igmp_slowtimo();
igmp_ifinfo *igmp_domifattach(ifnet *ifp);
void igmp_domifdetach(ifnet *ifp);
void igmp_ifdetach(ifnet *ifp);
// Report the state change of a membership (join, leave, filter change);
// the in_multi lock is held. Packets go out once it is released.
int igmp_change_state(in_multi *inm);
// Sends what igmp queued while the in_multi lock was held.
void igmp_flush_pending();

}  // namespace bsd
