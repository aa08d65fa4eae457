// The host cache, kept as a stub: lookups find nothing and updates are
// dropped. Its boot tunables and sysctls exist so that configurations
// naming them keep working.
//
// Callers: cc_conn_init and tcp_mss (lookups), tcp_discardcb and
// tcp_mtudisc (updates).

#include "bsd/netinet/tcp_hostcache.h"

#include <cstring>

#include "bsd/sys/kernel.h"
#include "bsd/sys/sysctl.h"

namespace bsd {

// Holds settings that can be set at boot and seen or changed through sysctls, while the lookups
// and updates never read them, so no value here alters what a connection gets. tcp_hc_init writes
// three of the same variables that the sysctl entries point at, so a sysctl read shows the tuned
// value.
static int tcp_hostcache_hashsize = 512;
static int tcp_hostcache_bucketlimit = 30;
// 512 * 30 gives 15360, computed from literals: tuning hashsize or bucketlimit does not rescale
// it.
static int tcp_hostcache_cachelimit = 512 * 30;
static int tcp_hostcache_count = 0;
static int tcp_hostcache_expire = 60 * 60;
static int tcp_hostcache_purge = 0;

void tcp_hc_init() {
  TUNABLE_INT_FETCH("net.inet.tcp.hostcache.hashsize", &tcp_hostcache_hashsize);
  TUNABLE_INT_FETCH("net.inet.tcp.hostcache.cachelimit", &tcp_hostcache_cachelimit);
  TUNABLE_INT_FETCH("net.inet.tcp.hostcache.bucketlimit", &tcp_hostcache_bucketlimit);
}

// With no return value, a miss is told by zeroes in every field; without the memset the caller
// would read whatever its struct held before.
void tcp_hc_get(in_conninfo *, hc_metrics_lite *m) { std::memset(m, 0, sizeof(*m)); }
// Zero means no MTU is known, even after tcp_hc_updatemtu for the same destination.
u_long tcp_hc_getmtu(in_conninfo *) { return 0; }
void tcp_hc_updatemtu(in_conninfo *, u_long) {}
void tcp_hc_update(in_conninfo *, hc_metrics_lite *) {}

SYSCTL_DECL(_net_inet_tcp);
SYSCTL_NODE(_net_inet_tcp, OID_AUTO, hostcache, CTLFLAG_RW, nullptr, "TCP Host cache");
// RDTUN marks a value fixed at boot; the three entries with it are those tcp_hc_init fetches.
SYSCTL_INT(_net_inet_tcp_hostcache, OID_AUTO, cachelimit, CTLFLAG_RDTUN, &tcp_hostcache_cachelimit, 0,
           "Overall entry limit for hostcache");
SYSCTL_INT(_net_inet_tcp_hostcache, OID_AUTO, hashsize, CTLFLAG_RDTUN, &tcp_hostcache_hashsize, 0,
           "Size of TCP hostcache hashtable");
SYSCTL_INT(_net_inet_tcp_hostcache, OID_AUTO, bucketlimit, CTLFLAG_RDTUN, &tcp_hostcache_bucketlimit, 0,
           "Per-bucket hash limit for hostcache");
SYSCTL_INT(_net_inet_tcp_hostcache, OID_AUTO, count, CTLFLAG_RD, &tcp_hostcache_count, 0,
           "Current number of entries in hostcache");
SYSCTL_INT(_net_inet_tcp_hostcache, OID_AUTO, expire, CTLFLAG_RW, &tcp_hostcache_expire, 0,
           "Expire time of TCP hostcache entries");
SYSCTL_INT(_net_inet_tcp_hostcache, OID_AUTO, purge, CTLFLAG_RW, &tcp_hostcache_purge, 0,
           "Expire all entires on next purge run");
// Names the node and its six entries; keep it in step with the declarations above.
SYSCTL_SET(tcp_hostcache_sysctls, &sysctl___net_inet_tcp_hostcache, &sysctl___net_inet_tcp_hostcache_cachelimit,
           &sysctl___net_inet_tcp_hostcache_hashsize, &sysctl___net_inet_tcp_hostcache_bucketlimit,
           &sysctl___net_inet_tcp_hostcache_count, &sysctl___net_inet_tcp_hostcache_expire,
           &sysctl___net_inet_tcp_hostcache_purge);

}  // namespace bsd
