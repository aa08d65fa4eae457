/*
 * qela_ports.h - who holds a local TCP port on this host.
 *
 * qel_agent -> send_rsts -> reset_allowed -> kernel_tcp_holders: before the
 * root agent resets a connection named in a client's region, the port must
 * be one that client could hold. The region is the client's own writable
 * memory, so its word is checked against what the kernel records: the TCP
 * sockets of every user (IPv4, and IPv6 sockets that take IPv4 traffic) and
 * the host's first unprivileged port.
 */
#ifndef HSTK_TOOLS_QELA_PORTS_H
#define HSTK_TOOLS_QELA_PORTS_H

#include <stdint.h>
#include <sys/types.h>

#include <vector>

namespace qelagent {

/* One kernel TCP socket as far as port ownership goes. */
struct port_holder {
    uint32_t addr;  /* local IPv4 address, network order; 0 for a wildcard */
    uint16_t port;  /* local port, host order */
    uid_t uid;
};

/*
 * Every TCP socket of the agent's network namespace (but those in TIME_WAIT
 * and half-open ones, which record no user), whose local address can take
 * IPv4 traffic: IPv4 sockets, and IPv6 sockets bound
 * to the wildcard or to a v4-mapped address. 0, or -1 when the kernel could
 * not be asked (then nothing may be taken as free).
 */
int kernel_tcp_holders(std::vector<port_holder> *out);

/* The host's first port that needs no privilege to bind (1024 when the
 * setting cannot be read). */
int unprivileged_port_start();

}  // namespace qelagent

#endif
