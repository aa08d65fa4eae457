/*
 * qel__stack.h - where the build with the in-process stack joins the
 * datagram library.
 *
 * libqel is built with QEL_WITH_STACK 0: every channel is a datagram
 * channel and qel_open starts nothing. libqeltcp compiles the same sources
 * with QEL_WITH_STACK 1 and adds qel_fops.cpp, which holds the functions
 * below; the datagram sources call them only from their QEL_WITH_STACK
 * branches.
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

/* The stack's own pieces that the channel code drives (hstk/bsd). */
namespace bsd {
int unet_started();
int hstk_if_progress();
extern volatile int hstk_ref_count;
extern int hstk_thread_progress_not_aware;
}  // namespace bsd

/* Interface version above 2: start the stack once per process. */
void qel__stack_start(void);

/*
 * Live endpoints. A handle is looked up here before anything reads it, so
 * a closed or unknown handle is refused without touching freed memory.
 * qel__ep_register: 0 or ENOMEM. qel__ep_retire: removes the endpoint and
 * answers whether it was live (a second close finds it gone).
 */
int qel__ep_register(qel__ep *qep);
bool qel__ep_retire(qel__ep *qep);
bool qel__ep_live(qel__ep *qep);

static inline bool qel__is_stack_channel(const qel__channel *ch) {
  return (ch->ch_type & (QEL_CHTYPE_STACK | QEL_CHTYPE_TCP)) != 0;
}

/* Stack channels (bind flag 0x80). */
int qel__stack_bind(qel__ep *qep, const struct in_addr *addr, int flags,
                    int port, void *context, qel_channel_t *out);
int qel__stack_unbind(qel__channel *ch);
/* Endpoint close: every stack channel, bound or not, is released. */
void qel__stack_unbind_all(qel__ep *qep);
int qel__stack_send(qel__send *h, void *buf, size_t len, int flags);
int qel__stack_sendto(qel__channel *ch, const struct sockaddr_in *to,
                      void *buf, size_t len, int flags);
int qel__stack_send_connect(qel__channel *ch, const struct sockaddr_in *dest,
                            int ttl, qel_send_t *out, int is_user);
int qel__stack_send_disconnect(qel__send *h);
int qel__stack_recvfrom(qel__ep *qep, qel_recvmode mode, void *buf,
                        size_t len, qel_recv_info *info);
/* One non-waiting pass over the endpoint's stack channels (qel_fops.cpp). */
int qel__stack_recv_pass(qel__ep *qep, int flags, void *buf, size_t len,
                         qel_recv_info *info, bool *got);
int qel__stack_recvmsg_pass(qel__ep *qep, int flags, qel_recv_info **info,
                            int recvmax, int res);
#endif

#endif
