/*
 * qel__stack.h - where the build with the in-process stack joins the
 * datagram library.
 *
 * This library is built with QEL_WITH_STACK 0: every channel is a datagram
 * channel and qel_open starts nothing. The build that carries the stack sets
 * QEL_WITH_STACK 1 and links the functions below; the datagram sources call
 * them only from their QEL_WITH_STACK branches.
 */
#ifndef QEL__STACK_H
#define QEL__STACK_H

#ifndef QEL_WITH_STACK
#define QEL_WITH_STACK 0
#endif

/* Validity mark of an endpoint in the build with the stack. */
#define QEL_EP_COOKIE 0xba1ecafeull

#if QEL_WITH_STACK
#include "qel__libtypes.h"

/* Interface version above 2: start the stack once per process. */
void qel__stack_start(void);
/* Stack channels (bind flag 0x80). */
int qel__stack_bind(qel__ep *qep, const struct in_addr *addr, int flags,
                    int port, void *context, qel_channel_t *out);
int qel__stack_unbind(qel__channel *ch);
void qel__stack_unbind_all(qel__channel *ch);
int qel__stack_send(qel__send *h, void *buf, size_t len, int flags);
int qel__stack_sendto(qel__channel *ch, const struct sockaddr_in *to,
                      void *buf, size_t len, int flags);
int qel__stack_send_connect(qel__channel *ch, const struct sockaddr_in *dest,
                            int ttl, qel_send_t *out);
int qel__stack_send_disconnect(qel__send *h);
int qel__stack_recvfrom(qel__ep *qep, qel_recvmode mode, void *buf,
                        size_t len, qel_recv_info *info);
#endif

#endif
