// The interface driver that carries the stack's frames over adapter
// endpoints (its records: if_hstk_priv.h), and its settings in the stack's
// sysctl tree: the TCP and UDP port maps that decide which ports may be
// accelerated, true blocking mode, UDP over the stack, hardware timestamps
// and the CPU masks of the stack's two service threads, under "hstk" and,
// as plain aliases, the older "qel".
//
// Readers of the maps (the socket hooks, the interposition library) take no
// lock; a rebuild publishes a finished map, one byte store per byte.
#pragma once

#include "bsd/sys/kdefs.h"
#include "bsd/sys/sysctl.h"

namespace bsd {

constexpr int HSTK_PORT_MAP_BYTES = 65536 / 8;
constexpr int HSTK_EXPR_LEN = 256;
constexpr int HSTK_PROTO_TCP = 6;
constexpr int HSTK_PROTO_UDP = 17;

// Bit n (byte n / 8, bit n % 8) set when port n may be accelerated.
extern uint8_t hstk_tcp_ports[HSTK_PORT_MAP_BYTES];
extern uint8_t hstk_udp_ports[HSTK_PORT_MAP_BYTES];
extern char hstk_tcp_ports_include_expr[HSTK_EXPR_LEN];
extern char hstk_tcp_ports_exclude_expr[HSTK_EXPR_LEN];
extern char hstk_udp_ports_include_expr[HSTK_EXPR_LEN];
extern char hstk_udp_ports_exclude_expr[HSTK_EXPR_LEN];

// Switched on once, never off again.
extern int hstk_blocking;
extern int udp_bsd_shim;
extern int hstk_hw_timestamping;

// The CPU-mask strings as written; the masks themselves live with the
// threads (hstk_thread_softclock_affinity_mask, hstk_thread_monitor_affinity_mask).
extern char hstk_softclock_affinity_mask[HSTK_EXPR_LEN];
extern char hstk_monitor_affinity_mask[HSTK_EXPR_LEN];

// 1 when `port` (host order) may not be accelerated for TCP (6) or UDP (17);
// 0 otherwise, and for other protocols and ports outside 0..65535.
int hstk_port_is_excluded(int proto, int port);

// Applies a port list to a map: sets (include 1) or clears (include 0) the
// bits of its ports. 0, or EINVAL at the first character that should start a
// number and does not (the items before it stay applied).
//   list  := item { (',' | ';') item }
//   item  := '*' (ports 1-65535) | number | number ('-' | ':') number
//   number: strtol base 0 (decimal, 0x hex, 0 octal), negative refused,
//           above 65535 taken as 65535; a range's ends in either order.
int parse_range(uint8_t *bitstr, const char *prange, int include);

// Sysctl handlers.
int hstk_port_range_check(SYSCTL_HANDLER_ARGS);
int hstk_port_range_check_dep(SYSCTL_HANDLER_ARGS);
int hstk_blocking_check(SYSCTL_HANDLER_ARGS);
int hstk_blocking_check_dep(SYSCTL_HANDLER_ARGS);
int udp_bsd_shim_check(SYSCTL_HANDLER_ARGS);
int udp_bsd_shim_check_dep(SYSCTL_HANDLER_ARGS);
int hstk_affinity_mask_check(SYSCTL_HANDLER_ARGS);

// Discovery: clones the host's adapter interfaces into the stack, purges
// the stack's routes, lets the host monitor replay the host's and installs
// the driver's hooks, socket waits and progress tick. Once per process;
// without adapters it prints why and carries no socket.
void hstk_shim_init();
// unet_init's step: discovery unless UNET_IF names a test interface.
void hstk_shim_init_step();

// The driver's oids, a row of the sysctl registration table.
SYSCTL_SET_DECL(if_hstk_sysctls);
SYSCTL_DECL(_hstk);
SYSCTL_DECL(_qel);

}  // namespace bsd
