/*
 * qel_ext.h - the TCP channel interface of libqeltcp.
 *
 * libqeltcp is the datagram library of qel.h carrying the in-process TCP/IP
 * stack: a program that calls qel_init with QEL_API_VERSION (any interface
 * version above 2) gets the stack started inside its first qel_open. A
 * channel bound with QEL_BIND_STACK (UDP) or QEL_BIND_STACK | QEL_BIND_TCP
 * (TCP) is a socket of that stack: qel_send_connect connects it, the
 * functions below listen, accept, send, receive and poll on it, and
 * qel_recvfrom serves it beside the endpoint's datagram channels.
 *
 * Link with -lqeltcp instead of -lqel; these functions exist only there.
 * Every call returns 0 or a positive errno value (Linux numbering) unless
 * its comment says otherwise. A receive that reports an aborted or reset
 * connection answers a 0-byte message with errno ECONNABORTED or
 * ECONNRESET; a 0-byte message otherwise means the peer closed.
 */
#ifndef QEL_EXT_H
#define QEL_EXT_H

#include <sys/socket.h>

#include "qel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Backlog of a listening channel. */
#define QEL_EXT_LISTEN_BACKLOG 0x10000

/*
 * Listens on a TCP stack channel. EINVAL (NULL), EOPNOTSUPP (not TCP),
 * EBADF (unbound), EHOSTUNREACH (address or port not accelerated); errno is
 * set as well.
 */
int qel_ext_listen(qel_channel_t ch);

/*
 * Waits for a connection on a listening channel and makes it a channel of
 * the same endpoint (*retch), with rcontext as its context. sad and len
 * receive the peer's address (*len at least sizeof(struct sockaddr_in)).
 * EINVAL, EOPNOTSUPP, EBADF, ENOMEM or the stack's error; errno set.
 */
int qel_ext_accept(qel_channel_t ch, struct sockaddr *sad, int *len,
                   void *rcontext, qel_channel_t *retch);

/*
 * Sends on a connected stack channel; *nbytes gets the bytes queued. flags:
 * QEL_SEND_NONBLOCK (one attempt; EAGAIN when nothing fits),
 * QEL_SEND_DRYRUN. EINVAL, EOPNOTSUPP, ENOTCONN or the stack's error;
 * errno set.
 */
int qel_ext_send(qel_channel_t ch, void *buf, size_t paylen, int flags,
                 int *nbytes);

/*
 * Receives into buf on a stack channel; info gets chan, in_buffer, msg_len
 * and the addresses. QEL_RECV_NONBLOCK answers EAGAIN when nothing waits,
 * QEL_RECV_PEEK reports in msg_len what the next receive would return
 * without reading it, QEL_RECV_PEEK_MSG copies without consuming; the other
 * modes wait. EINVAL, EOPNOTSUPP, EBADF or the stack's error; errno set.
 */
int qel_ext_recv(qel_channel_t ch, qel_recvmode mode, void *buf, size_t len,
                 qel_recv_info *info);

/*
 * Fills up to recvmax slots (each with in_buffer and its capacity in
 * msg_len set by the caller) from the endpoint's stack channels and its
 * datagram channels in turn. Returns the number filled, or -1 with errno
 * EINVAL (bad arguments), EINTR (qel_shutdown, including one made before
 * the call and not yet reported) or ENXIO (the endpoint's receive failed
 * because it is being closed, before any slot was filled: a failure, not
 * an empty message; slots already filled are returned first).
 * QEL_RECV_DEFAULT and QEL_RECV_BLOCK return only with at least one slot
 * filled.
 */
int qel_ext_recvmsg(qel_device_t dev, qel_recvmode mode,
                    qel_recv_info **info, int recvmax);

/*
 * Waits until at least one of the channels has something to receive (a
 * listening channel: a connection) or timeout milliseconds passed
 * (negative: no limit; 0: one look). The ready channels are written to
 * chs[0..n-1]. Returns n, or -1 with errno EINVAL or ENOMEM.
 */
int qel_ext_poll(qel_channel_t *chs, int nchs, int timeout);

/*
 * Socket options of a stack channel, Linux levels and names. EINVAL,
 * EOPNOTSUPP (not a stack channel), EBADF (unbound) or the stack's error;
 * errno is not set.
 */
int qel_ext_getchopt(qel_channel_t ch, int level, int optname, void *optval,
                     socklen_t *optlen);
int qel_ext_setchopt(qel_channel_t ch, int level, int optname, void *optval,
                     socklen_t optlen);

/* 1 for a TCP channel, 0 for any other (NULL included). */
int qel_ext_channel_type(qel_channel_t ch);

#ifdef __cplusplus
}
#endif

#endif
