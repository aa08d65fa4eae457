/*
 * qel_send.cpp - qel_send and qel_sendto on datagram channels.
 *
 * Call chain: qel_sendto -> qel__do_send_connect (cached implicit handle)
 * -> qel_send -> complete the handle's header template for this length ->
 * qel__raw_send_locked (qel_core_send.cpp). The template is changed in
 * place, so the whole send runs under the endpoint's send-side lock.
 */
#include <errno.h>

#include "qel__libtypes.h"
#include "qel__stack.h"

#define QEL_EXPORT extern "C" __attribute__((visibility("default")))

QEL_EXPORT int qel_send(qel_send_t h, void *buf, size_t paylen, int flags) {
  if (!h)
    return EINVAL;
  if (!h->qhs_chan) {
    errno = ENOTCONN;
    return ENOTCONN;
  }
#if QEL_WITH_STACK
  if (qel__is_stack_channel(h->qhs_chan))
    return qel__stack_send(h, buf, paylen, flags);
#endif
  /* Lengths beyond what the IPv4 and UDP length fields can carry. */
  if (paylen > QEL_UDP_MAX_PAYLOAD)
    return EMSGSIZE;
  qel__ep *qep = h->qhs_qep;
  if (!qep->qep_lockp) /* one thread's endpoint: straight through */
    return qel__send_template(qep, &h->qhs_peer_hdrinfo, (const uint8_t *)buf,
                              (uint32_t)paylen, flags);
  qel__send_guard g(qep);
  return qel__send_template(qep, &h->qhs_peer_hdrinfo, (const uint8_t *)buf,
                            (uint32_t)paylen, flags);
}

QEL_EXPORT int qel_sendto(qel_channel_t ch, const struct sockaddr_in *to,
                          void *buf, size_t len, int flags) {
  if (!ch || !to) {
    errno = EINVAL;
    return EINVAL;
  }
#if QEL_WITH_STACK
  if (qel__is_stack_channel(ch))
    return qel__stack_sendto(ch, to, buf, len, flags);
#endif
  qel_send_t h;
  int rc = qel__do_send_connect(ch, to, flags, 0, &h, 0);
  if (rc)
    return rc;
  return qel_send(h, buf, len, flags);
}
