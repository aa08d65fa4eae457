/*
 * qel_send.cpp - qel_send and qel_sendto on datagram channels.
 *
 * Call chain: qel_sendto -> qel__sendto_handle (cached implicit handle;
 * the kernel socket for a next hop not yet resolved) -> qel_send -> complete the handle's header template for this length ->
 * qel__raw_send_locked (qel_core_send.cpp). The template is changed in
 * place, so the whole send runs under the endpoint's send-side lock.
 */
#include <errno.h>
#include <sys/socket.h>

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

/*
 * A datagram for a next hop the host has not resolved yet leaves through
 * the channel's kernel socket, which holds its address and port: the host
 * keeps it while it asks (a few per neighbour, as for its own sockets) and
 * sends it once answered, and we wait for nothing. Later datagrams find
 * the host's entry and take the adapter.
 */
static int qel__sendto_through_host(qel__channel *ch,
                                    const struct sockaddr_in *to, void *buf,
                                    size_t len) {
  if (len > QEL_UDP_MAX_PAYLOAD)
    return EMSGSIZE;
  if (kop_sendto(ch->ch_fd, buf, len, MSG_DONTWAIT,
                 (const struct sockaddr *)to, sizeof *to) < 0)
    return errno;
  return 0;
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
  int rc = qel__sendto_handle(ch, to, flags, &h);
  if (rc == EINPROGRESS)
    return qel__sendto_through_host(ch, to, buf, len);
  if (rc)
    return rc;
  return qel_send(h, buf, len, flags);
}
