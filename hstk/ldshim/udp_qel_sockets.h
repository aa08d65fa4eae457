/*
 * udp_qel_sockets.h - UDP sockets carried directly on the datagram library.
 *
 * Each accelerated socket opens its own adapter endpoint for its local
 * address and binds one channel there; sends go through cached send handles
 * (one per destination), receives poll the endpoint without sleeping. The
 * kernel socket under the application's descriptor serves what the adapters
 * do not: destinations on this host, ports 1 to 1023, addresses without an
 * adapter, native IPv6, and every socket the transport demotes.
 */
#ifndef HSTK_LDSHIM_UDP_QEL_SOCKETS_H
#define HSTK_LDSHIM_UDP_QEL_SOCKETS_H

#include <stdint.h>

#include "kop_sock_funcs.h"
#include "qel.h"

namespace hstk {

/* A datagram taken off the endpoint when the socket was handed to the
 * kernel at a fork; its bytes follow the record. */
struct qel_leftover {
    qel_leftover *next;
    qel_recv_info info;
    uint32_t len;
};

/* Per socket; allocated at create, freed by free_sk. */
struct qel_transport_t {
    qel_device_t hdev;     /* the socket's own endpoint, opened at bind */
    qel_send_t hsend;      /* handle of the connected peer */
    qel_channel_t hchan;   /* the channel bound to the socket's port */
    int qt_options;        /* QT_OPT_* */
    uint64_t ip_options;   /* IP_OPT_* */
    void *tcp_sock_info;   /* unused here */
    /* The last destination sent to, what the send path learnt about it
     * (programs mostly send to one peer): whether it is exempt, and its
     * send handle, valid while the channel lives. */
    uint32_t last_addr;
    uint16_t last_port;
    bool last_valid;
    bool last_exempt;
    qel_send_t last_handle;
    /* The kernel socket holds the channel's port reservation (bound to the
     * same address and port), so that what the host delivers for the port
     * reaches it: receives take from it as well as from the endpoint. */
    bool twin_bound;
    /* Handed to the kernel at a fork: no channel nor endpoint any more
     * (hdev is none), sends go through the kernel socket. The datagrams
     * that were waiting on the endpoint are kept in `leftovers`, read before
     * the kernel socket, by the child of that fork only; at later forks they
     * stay with the process that holds them. */
    bool handed;
    bool handed_now;       /* handed by the fork in progress */
    qel_device_t parked;   /* the endpoint, closed at release */
    qel_leftover *leftovers;
};

inline constexpr int QT_OPT_TIMESTAMP = 0x1;
inline constexpr int QT_OPT_TIMESTAMPNS = 0x2;
inline constexpr uint64_t IP_OPT_PKTINFO = 0x8;

/* Points the datagram library's socket slot at the transport's, which lends
 * the kernel socket under bind to the channel's port reservation. */
void udp_qel_hook_kop_table(kop_socket_functions_t *table);

}  // namespace hstk

#endif
