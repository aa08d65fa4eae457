// The host cache: per-destination metrics (path MTU, RTT, slow-start
// threshold) that new connections start from. The stack keeps none yet:
// every lookup finds nothing, so connections start from the defaults.
#pragma once

#include "bsd/sys/kdefs.h"

namespace bsd {

struct in_conninfo;

struct hc_metrics_lite {
  u_long rmx_mtu;
  u_long rmx_ssthresh;
  u_long rmx_rtt;       // microseconds
  u_long rmx_rttvar;
  u_long rmx_bandwidth;
  u_long rmx_cwnd;
  u_long rmx_sendpipe;
  u_long rmx_recvpipe;
};

void tcp_hc_init();
void tcp_hc_get(in_conninfo *inc, hc_metrics_lite *hc_metrics_lite);
u_long tcp_hc_getmtu(in_conninfo *inc);
void tcp_hc_updatemtu(in_conninfo *inc, u_long mtu);
void tcp_hc_update(in_conninfo *inc, hc_metrics_lite *hcml);

}  // namespace bsd
