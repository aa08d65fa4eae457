/*
 * sk_poll_state.h - one poll sweep over accelerated sockets.
 *
 * A sweep is one pass of a caller's poll (the interposition library's poll,
 * select and epoll emulation, the channel interface's poll) over all its
 * sockets. The caller clears both fields at the start of the sweep and hands
 * the same record to every transport poll of the sweep, so that each adapter
 * is progressed at most once per sweep however many of its sockets are asked.
 */
#ifndef HSTK_SHIM_IF_SK_POLL_STATE_H
#define HSTK_SHIM_IF_SK_POLL_STATE_H

#include <stdint.h>

struct sk_poll_state {
    uint32_t ifnet_mask; /* device poll slots already progressed this sweep */
    int nfds_ready;      /* sockets found ready this sweep */
};

#endif
