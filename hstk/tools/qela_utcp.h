/*
 * qela_utcp.h - the agent's reset sender.
 *
 * qel_agent -> send_rsts (one ended client) -> qela_send_rst (one reset):
 * a complete IPv4 datagram carrying a bare TCP RST, handed to the kernel
 * through a raw socket with IP_HDRINCL, so that it leaves from the dead
 * process's address and port. Only addresses of this host's interfaces are
 * ever used as sources: a region is written by an unprivileged client, and
 * the root agent must not become a way to forge resets for other hosts.
 */
#ifndef HSTK_TOOLS_QELA_UTCP_H
#define HSTK_TOOLS_QELA_UTCP_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace qelagent {

inline constexpr size_t RST_LEN = 40;  /* IPv4 header + TCP header, no options */

/* Internet checksum (RFC 1071) of `len` bytes, folded, not complemented,
 * continuing from `sum`. */
uint32_t cksum_add(uint32_t sum, const void *data, size_t len);
uint16_t cksum_fold(uint32_t sum);

/*
 * The reset datagram. Addresses and ports are taken in network order (as the
 * region stores them), the sequence number in host order.
 */
void build_rst(uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport, uint32_t seq,
               unsigned char out[RST_LEN]);

/* IPv4 addresses of this host's interfaces, network order; empty when they
 * cannot be read (then nothing is sent). */
std::vector<uint32_t> own_addresses();

/* Sends one reset through a new raw socket. 0, or -1 with the reason logged
 * at verbosity 1. */
int send_rst(uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport, uint32_t seq);

}  // namespace qelagent

#endif
