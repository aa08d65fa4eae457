// The interface driver's sysctls and port maps (see if_hstk.h).
//
// Place in the call chain: kern_shim_init -> hstk_sysctl_init (start-up
// thread) -> kernel_sysctl -> the handlers below (start-up thread for the file, the
// monitor thread for the command socket); the socket hooks and the
// interposition library -> hstk_port_is_excluded (any thread, no lock).
#include "bsd/dev/if_hstk.h"

#include <cstdlib>
#include <cstring>

#include "bsd/kern/unet_api.h"
#include "bsd/sys/callout.h"
#include "bsd/sys/systm.h"

namespace bsd {

// One bit per port: port p is bit p % 8 of byte p / 8, so port 5000 is bit 0 of byte 625. A set
// bit means the port is accelerated, a clear one that it is excluded. Static storage starts
// zeroed, so until a map is built all its ports read as excluded.
uint8_t hstk_tcp_ports[HSTK_PORT_MAP_BYTES];
uint8_t hstk_udp_ports[HSTK_PORT_MAP_BYTES];
// The handlers tell by the address of these buffers which protocol and which list was accessed, so
// an oid must pass the buffer itself, not a copy.
char hstk_tcp_ports_include_expr[HSTK_EXPR_LEN];
char hstk_tcp_ports_exclude_expr[HSTK_EXPR_LEN];
char hstk_udp_ports_include_expr[HSTK_EXPR_LEN];
char hstk_udp_ports_exclude_expr[HSTK_EXPR_LEN];
// Goes from 0 to 1 through its handler but not back, and takes udp_bsd_shim to 1 with it.
int hstk_blocking;
int udp_bsd_shim;
int hstk_hw_timestamping;
char hstk_softclock_affinity_mask[HSTK_EXPR_LEN];
char hstk_monitor_affinity_mask[HSTK_EXPR_LEN];

namespace {

constexpr long kMaxPort = 65535;

// Sets or clears the bits of lo to hi, both ends included. There is no bounds check here: callers
// pass values already held to 0..65535, which keeps the index inside the map.
void set_ports(uint8_t *map, long lo, long hi, int include) {
  // A reversed range means the same as the ordered one: "6000-5000" covers 5000 to 6000.
  if (lo > hi) {
    long t = lo;
    lo = hi;
    hi = t;
  }
  for (long p = lo; p <= hi; p++) {
    uint8_t bit = static_cast<uint8_t>(1u << (p % 8));
    if (include)
      map[p / 8] |= bit;
    else
      map[p / 8] &= static_cast<uint8_t>(~bit);
  }
}

// strtol with the list's rules: false when no number starts at s or it is
// negative; values above the last port count as the last port.
bool read_port(const char *s, char **end, long *value) {
  // Base 0 lets a port be written in hex or octal too: "0x50" is 80 and "010" is 8. A number too
  // large for a long comes back as the largest long and so ends up as 65535.
  long v = std::strtol(s, end, 0);
  if (*end == s || v < 0) return false;
  *value = v > kMaxPort ? kMaxPort : v;
  return true;
}

bool is_sep(char c) { return c == ',' || c == ';'; }

// The release order makes whatever was written before the flag visible to a thread that reads the
// flag as 1 with acquire order.
void release(volatile int *flag) { __atomic_store_n(flag, 1, __ATOMIC_RELEASE); }

// Rebuilds one protocol's map from its lists: cleared before the include
// list is applied when `from_include`, filled when the exclude list was the
// one accessed; the exclude list always last. Built aside and then copied,
// so that lock-free readers never see the cleared or filled intermediate.
int rebuild(uint8_t *map, const char *include, const char *exclude, bool from_include) {
  uint8_t next[HSTK_PORT_MAP_BYTES];
  // With include "5000-5010" and exclude "5005", an access to the include list leaves 5000-5004
  // and 5006-5010 set. An access to the exclude list leaves every port but 5005 set, since the
  // include list then only sets bits that are set already.
  std::memset(next, from_include ? 0 : 0xff, sizeof(next));
  // An error in either list stops neither the other list nor the copy: entries ahead of the bad
  // one still count, and only the accessed list's error is returned.
  int inc = parse_range(next, include, 1);
  int exc = parse_range(next, exclude, 0);
  // Each byte is replaced atomically but the map as a whole is not, so a reader checking several
  // ports during the copy may meet old and new bytes side by side.
  for (int i = 0; i < HSTK_PORT_MAP_BYTES; i++) __atomic_store_n(&map[i], next[i], __ATOMIC_RELAXED);
  return from_include ? inc : exc;
}

// Blocking mode and UDP over the stack share their rules: once 1, the
// handler neither reports nor changes the value; only 0 and 1 are taken.
int one_way_switch(sysctl_oid *oidp, int *var, sysctl_req *req, bool *changed) {
  *changed = false;
  if (*var == 1) return 0;
  // The request works on a copy, so a rejected value such as 2 never reaches the variable that
  // other threads read.
  int v = *var;
  int error = sysctl_handle_int(oidp, &v, 0, req);
  // A null newptr marks a plain read: the value has been reported and there is nothing to store.
  if (error != 0 || req->newptr == nullptr) return error;
  if (v != 0 && v != 1) return EINVAL;
  *var = v;
  *changed = true;
  return 0;
}

}  // namespace

// Applies a list such as "80,5000-5010;6000:6010" to the map, setting bits when include is nonzero
// and clearing them otherwise. Entries take effect as they are read, so EINVAL leaves the earlier
// ones in place; rebuild therefore passes its private copy.
int parse_range(uint8_t *bitstr, const char *prange, int include) {
  const char *p = prange;
  while (*p != '\0') {
    if (*p == '*') {
      // The star starts at port 1, so the bit of port 0 keeps its value.
      set_ports(bitstr, 1, kMaxPort, include);
      p++;
      continue;
    }
    char *end;
    long lo;
    if (!read_port(p, &end, &lo)) return EINVAL;
    if (*end == '-' || *end == ':') {
      const char *second = end + 1;
      long hi;
      if (!read_port(second, &end, &hi)) {
        if (*second == '\0') return 0;  // "5000-": nothing applied
        return EINVAL;
      }
      // The number just read took at least one character, so going on at end always advances and
      // the loop terminates.
      if (*end != '\0' && !is_sep(*end)) {  // not applied; go on at that character
        p = end;
        continue;
      }
      set_ports(bitstr, lo, hi, include);
    } else if (*end == '\0' || is_sep(*end)) {
      set_ports(bitstr, lo, lo, include);
    } else {  // not applied; go on at that character
      p = end;
      continue;
    }
    // Steps over one separator. A trailing one, as in "80,", lands on the terminator and ends the
    // list without an error.
    p = *end == '\0' ? end : end + 1;
  }
  return 0;
}

int hstk_port_is_excluded(int proto, int port) {
  // Also keeps the index below inside the map. A port out of range, like an unknown protocol,
  // counts as not excluded.
  if (port < 0 || port > kMaxPort) return 0;
  const uint8_t *map;
  if (proto == HSTK_PROTO_TCP)
    map = hstk_tcp_ports;
  else if (proto == HSTK_PROTO_UDP)
    map = hstk_udp_ports;
  else
    return 0;
  // For port 5001, byte 625 is shifted right by 1 and its lowest bit kept; a 0 there yields 1,
  // excluded.
  return (__atomic_load_n(&map[port / 8], __ATOMIC_RELAXED) >> (port % 8) & 1) == 0;
}

// Lets the string handler transfer the text first, then rebuilds the protocol's map from both
// stored lists, because the accessed list alone does not determine the result.
int hstk_port_range_check(SYSCTL_HANDLER_ARGS) {
  int error = sysctl_handle_string(oidp, arg1, arg2, req);
  if (error != 0) return error;
  if (arg1 == hstk_tcp_ports_include_expr || arg1 == hstk_tcp_ports_exclude_expr)
    return rebuild(hstk_tcp_ports, hstk_tcp_ports_include_expr, hstk_tcp_ports_exclude_expr,
                   arg1 == hstk_tcp_ports_include_expr);
  return rebuild(hstk_udp_ports, hstk_udp_ports_include_expr, hstk_udp_ports_exclude_expr,
                 arg1 == hstk_udp_ports_include_expr);
}

int hstk_port_range_check_dep(SYSCTL_HANDLER_ARGS) { return hstk_port_range_check(oidp, arg1, arg2, req); }

int hstk_blocking_check(SYSCTL_HANDLER_ARGS) {
  (void)arg1;
  (void)arg2;
  // Once blocking is on, the call ends here without the status line below.
  if (hstk_blocking == 1) return 0;
  bool changed;
  int error = one_way_switch(oidp, &hstk_blocking, req, &changed);
  // A refused value prints nothing; a read, an accepted write or another error goes on to print
  // the current state.
  if (error == EINVAL) return error;
  // Set directly, not through the switch's own handler. From then on that handler finds 1 and
  // leaves it, so blocking mode keeps UDP over the stack on.
  if (changed && hstk_blocking == 1) udp_bsd_shim = 1;
  printf("Blocking mode %s\n", hstk_blocking ? "ON" : "OFF");
  return error;
}

int hstk_blocking_check_dep(SYSCTL_HANDLER_ARGS) { return hstk_blocking_check(oidp, arg1, arg2, req); }

int udp_bsd_shim_check(SYSCTL_HANDLER_ARGS) {
  (void)arg1;
  (void)arg2;
  bool changed;
  return one_way_switch(oidp, &udp_bsd_shim, req, &changed);
}

int udp_bsd_shim_check_dep(SYSCTL_HANDLER_ARGS) { return udp_bsd_shim_check(oidp, arg1, arg2, req); }

// Parses the stored text as a hex mask, with or without "0x": "c" gives 12, bits 2 and 3. The
// buffer's address selects which thread's mask is meant.
int hstk_affinity_mask_check(SYSCTL_HANDLER_ARGS) {
  int error = sysctl_handle_string(oidp, arg1, arg2, req);
  if (error != 0) return error;
  bool softclock = arg1 == hstk_softclock_affinity_mask;
  const char *s = static_cast<const char *>(arg1);
  char *end;
  unsigned long mask = std::strtoul(s, &end, 16);
  // The mask is stored only if the number runs to the end of the text; otherwise the previous mask
  // stays.
  if (*end == '\0')
    (softclock ? hstk_thread_softclock_affinity_mask : hstk_thread_monitor_affinity_mask) = mask;
  else
    printf("Warning: %s parameter is invalid", oidp->oid_name);
  // Comes after the mask store, so that a thread that sees the flag also sees the mask. The flag
  // is raised after an invalid text too.
  release(softclock ? &hstk_mask_softclock_sync_flag : &hstk_mask_monitor_sync_flag);
  return 0;
}

// ---- the oids ------------------------------------------------------------------

constexpr u_int kString = CTLTYPE_STRING | CTLFLAG_RW;
constexpr u_int kInt = CTLTYPE_INT | CTLFLAG_RW;

SYSCTL_NODE(, 10, hstk, CTLFLAG_RW, 0, "HSTK");
SYSCTL_INT(_hstk, OID_AUTO, hw_timestamping, CTLFLAG_RW, &hstk_hw_timestamping, 0, "Enable HW Timestamps from NIC");
SYSCTL_NODE(_hstk, OID_AUTO, tcp, CTLFLAG_RW, 0, "HSTK tcp options");
// The buffer and its length reach the handler as arg1 and arg2; the handler compares arg1 to pick
// the map.
SYSCTL_PROC(_hstk_tcp, OID_AUTO, ports_include, kString, hstk_tcp_ports_include_expr, HSTK_EXPR_LEN,
            hstk_port_range_check, "A", "TCP include these ports from acceleration");
SYSCTL_PROC(_hstk_tcp, OID_AUTO, ports_exclude, kString, hstk_tcp_ports_exclude_expr, HSTK_EXPR_LEN,
            hstk_port_range_check, "A", "TCP exclude these ports from acceleration");
SYSCTL_NODE(_hstk, OID_AUTO, udp, CTLFLAG_RW, 0, "HSTK udp options");
SYSCTL_PROC(_hstk_udp, OID_AUTO, ports_include, kString, hstk_udp_ports_include_expr, HSTK_EXPR_LEN,
            hstk_port_range_check, "A", "UDP include these ports from acceleration");
SYSCTL_PROC(_hstk_udp, OID_AUTO, ports_exclude, kString, hstk_udp_ports_exclude_expr, HSTK_EXPR_LEN,
            hstk_port_range_check, "A", "UDP exclude these ports from acceleration");
SYSCTL_PROC(_hstk_udp, OID_AUTO, many_sock, kInt, &udp_bsd_shim, 0, udp_bsd_shim_check, "I",
            "UDP allow many sockets");
SYSCTL_NODE(_hstk, OID_AUTO, ip, CTLFLAG_RW, 0, "QEL IP options");
SYSCTL_PROC(_hstk_ip, OID_AUTO, block, kInt, &hstk_blocking, 0, hstk_blocking_check, "I", "IP Use true blocking");
SYSCTL_PROC(_hstk, OID_AUTO, thread_softclock_cpu_affinity_mask, kString, hstk_softclock_affinity_mask,
            HSTK_EXPR_LEN, hstk_affinity_mask_check, "A", "Affinity Mask for the often sleeping softclock thread");
SYSCTL_PROC(_hstk, OID_AUTO, thread_monitor_cpu_affinity_mask, kString, hstk_monitor_affinity_mask, HSTK_EXPR_LEN,
            hstk_affinity_mask_check, "A", "Affinity Mask for the often sleeping monitor thread");

// The older names: the same variables behind handlers of their own.
SYSCTL_NODE(, 11, qel, CTLFLAG_RW, 0, "QEL");
SYSCTL_NODE(_qel, OID_AUTO, tcp, CTLFLAG_RW, 0, "QEL tcp options");
// Both names share one buffer, so a list written under either name is read back under the other
// and drives the same map.
SYSCTL_PROC(_qel_tcp, OID_AUTO, ports_include, kString, hstk_tcp_ports_include_expr, HSTK_EXPR_LEN,
            hstk_port_range_check_dep, "A", "TCP include these ports from acceleration");
SYSCTL_PROC(_qel_tcp, OID_AUTO, ports_exclude, kString, hstk_tcp_ports_exclude_expr, HSTK_EXPR_LEN,
            hstk_port_range_check_dep, "A", "TCP exclude these ports from acceleration");
SYSCTL_NODE(_qel, OID_AUTO, udp, CTLFLAG_RW, 0, "QEL udp options");
SYSCTL_PROC(_qel_udp, OID_AUTO, ports_include, kString, hstk_udp_ports_include_expr, HSTK_EXPR_LEN,
            hstk_port_range_check_dep, "A", "UDP include these ports from acceleration");
SYSCTL_PROC(_qel_udp, OID_AUTO, ports_exclude, kString, hstk_udp_ports_exclude_expr, HSTK_EXPR_LEN,
            hstk_port_range_check_dep, "A", "UDP exclude these ports from acceleration");
SYSCTL_PROC(_qel_udp, OID_AUTO, many_sock, kInt, &udp_bsd_shim, 0, udp_bsd_shim_check_dep, "I",
            "UDP allow many sockets");
SYSCTL_NODE(_qel, OID_AUTO, ip, CTLFLAG_RW, 0, "QEL IP options");
SYSCTL_PROC(_qel_ip, OID_AUTO, block, kInt, &hstk_blocking, 0, hstk_blocking_check_dep, "I", "IP Use true blocking");

// Holds every oid declared above, each parent node ahead of its children; an oid added above needs
// its entry here as well.
SYSCTL_SET(if_hstk_sysctls, &sysctl___hstk, &sysctl___hstk_hw_timestamping, &sysctl___hstk_tcp,
           &sysctl___hstk_tcp_ports_include, &sysctl___hstk_tcp_ports_exclude, &sysctl___hstk_udp,
           &sysctl___hstk_udp_ports_include, &sysctl___hstk_udp_ports_exclude, &sysctl___hstk_udp_many_sock,
           &sysctl___hstk_ip, &sysctl___hstk_ip_block, &sysctl___hstk_thread_softclock_cpu_affinity_mask,
           &sysctl___hstk_thread_monitor_cpu_affinity_mask, &sysctl___qel, &sysctl___qel_tcp,
           &sysctl___qel_tcp_ports_include, &sysctl___qel_tcp_ports_exclude, &sysctl___qel_udp,
           &sysctl___qel_udp_ports_include, &sysctl___qel_udp_ports_exclude, &sysctl___qel_udp_many_sock,
           &sysctl___qel_ip, &sysctl___qel_ip_block);

}  // namespace bsd
