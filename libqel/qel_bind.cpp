/*
 * qel_bind.cpp - channels, adapter receive filters and multicast groups.
 *
 * A datagram channel reserves its port with a kernel UDP socket (so the host
 * never hands the port out twice) and asks the adapter, through a filter
 * carrying one of the endpoint's tags, to steer matching datagrams into the
 * endpoint's receive ring. Released tags go through the delayed list so that
 * frames still in the ring for an old tag never reach a new owner.
 * Everything here runs under the endpoint's send-side lock, except the raw
 * filter calls, which the stack serialises itself.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "qel__libtypes.h"
#include "qel__stack.h"

// Opens and closes datagram channels and keeps each one's kernel socket, tag entries and adapter
// filters in step. Unicast and broadcast entries sit on the endpoint's qep_tag_uniq list, group
// entries on the channel's own ch_tag_multiq. A second channel on an address and port already
// taken gets no unicast entry: it points at the owner's through ch_deferred_uni_entry and may
// inherit it when the owner unbinds. Release runs in a fixed order, filter off, entry off its
// list, tag to the delayed list; an entry whose filter was never installed is put back directly.
#define QEL_EXPORT extern "C" __attribute__((visibility("default")))

// Groups have 1110 as their top four bits: a first byte of 239 is 0xef, and masking leaves 0xe0.
static bool qel__is_multicast(uint32_t ip_be32) {
  return (ntohl(ip_be32) & 0xf0000000u) == 0xe0000000u;
}

// Adds the entry's filter if op is nonzero and removes it if 0, with the request built from the
// entry both times. The VLAN comes from the owning channel, so tage_channel must be set, and that
// channel still allocated, at either call. A failure is printed and returned.
int qel__filter_op(qel__ep *qep, int op, qel__tag_entry *e) {
  quor_rx_filter_t f;
  memset(&f, 0, sizeof f);
  f.ip_addr = e->tage_ip_addr;
  f.port = e->tage_udp_port;
  f.vlan = e->tage_channel ? ntohs(e->tage_channel->ch_vlan_be16) : 0;
  f.tag = (uint16_t)(e->tage_nrq_tag & ~QEL_TAG_RELEASE_PENDING);
  f.remove = op ? 0 : 1;
  f.kernel = (e->tage_bindflags & QEL_BIND_KERNEL_COPY) ? 1 : 0;
  f.tcp = e->tage_tcp;
  int rc = kop_ioctl(qep->qep_handle, QUOR_RX_FILTER, &f, sizeof f);
  if (rc)
    fprintf(stderr, "%s ip %x, port %x to tag %d entry is %p : FAILED with "
                    "return value %d\n",
            op ? "filter-add" : "filter-del", f.ip_addr, f.port, f.tag,
            (void *)e, rc);
  return rc;
}

/* Unicast or broadcast entry: filter off, off the list, delayed release. */
static void qel__release_uni(qel__ep *qep, qel__tag_entry *e) {
  // The filter goes first, so that the adapter is told to stop using the tag before the tag starts
  // its way back. A failed removal does not hold up the release.
  qel__filter_op(qep, 0, e);
  TAILQ_REMOVE(&qep->qep_tag_uniq, e, tage_link);
  qel__delay_put_tag_entry(qep, e);
}

/*
 * Releases a group's entry whatever the driver answers (an adapter that went
 * away has dropped the filter with the endpoint): the entry is freed and
 * the removal's error returned, never fatal to the application.
 */
static int qel__release_multi(qel__channel *ch, qel__tag_entry *e) {
  qel__ep *qep = ch->ch_qep;
  struct ip_mreq mr;
  mr.imr_multiaddr.s_addr = htonl(e->tage_ip_addr);
  mr.imr_interface.s_addr = ch->ch_ipaddr_be32;
  if (kop_setsockopt(ch->ch_fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &mr,
                     sizeof mr) != 0)
    fprintf(stderr, "Ignoring error from IP_MULTICAST_DROP_MEMBERSHIP: %s\n",
            strerror(errno));
  int rc = qel__filter_op(qep, 0, e);
  if (rc)
    printf("qel__filter_op delete returns %d\n", rc);
  TAILQ_REMOVE(&ch->ch_tag_multiq, e, tage_link);
  qel__delay_put_tag_entry(qep, e);
  return rc;
}

// Finds the interface record for an address, which must belong to the endpoint's own board; the
// same address on another board does not match. Returns nullptr if there is none.
static kop_ifaddrs *qel__board_ifaddr(qel__ep *qep, uint32_t ip_be32) {
  for (kop_ifaddrs *i = qep->qep_mif_addrs; i; i = i->kop_ifa_next)
    if (i->kop_ifa_ipaddr == ip_be32 &&
        i->kop_ifa_boardnum == qep->qep_mif->kop_ifa_boardnum)
      return i;
  return nullptr;
}

// Entries hold address and port in host order while the arguments are in network order, hence the
// conversions.
static qel__tag_entry *qel__find_uni(qel__ep *qep, uint32_t ip_be32,
                                     uint16_t port_be16) {
  qel__tag_entry *e;
  TAILQ_FOREACH(e, &qep->qep_tag_uniq, tage_link)
  if (e->tage_ip_addr == ntohl(ip_be32) &&
      e->tage_udp_port == ntohs(port_be16))
    return e;
  return nullptr;
}

// Reserves the port, takes the tag entries, builds the channel and installs the filters, in that
// order, since each step uses results of the one before. Returns 0 or an error number, and writes
// *out only on success. Any failure after the socket exists goes through fail, which undoes what
// was done.
static int qel__bind_datagram(qel__ep *qep, uint32_t ip_be32, int flags,
                              int port, void *context, qel_channel_t *out) {
  if (!qep)
    return EINVAL;
  qel__send_guard g(qep);
  kop_ifaddrs *mif = qel__board_ifaddr(qep, ip_be32);
  if (!mif)
    return EINVAL;
  qel__tag_entry *deferred = nullptr;
  uint16_t port_be16 = htons((uint16_t)port);
  // Port 0 names no port yet, so there is nothing to look up. If another channel already owns this
  // address and port, the added flag stops a second unicast entry and filter from being made for
  // the same pair.
  if (!(flags & QEL_BIND_NO_UNICAST) && port != 0) {
    deferred = qel__find_uni(qep, ip_be32, port_be16);
    if (deferred)
      flags |= QEL_BIND_NO_UNICAST;
  }
  int fd = -1;
  int rc = qel__sockbind(ip_be32, &port_be16, flags, &fd, 0);
  if (rc)
    return rc < 0 ? errno : rc;
  /*
   * Datagrams the peer fragmented stay with the kernel (the adapter steers
   * no fragment) and land on this socket, which nobody reads: the smallest
   * buffer keeps them from piling up.
   */
  int small = 0;
  (void)kop_setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // The cleanup at fail reads these, so they start out empty before the first goto. The two flags
  // record whether the adapter accepted each filter, which decides how its entry is released.
  qel__tag_entry *uni = nullptr, *bc = nullptr;
  bool uni_filtered = false, bc_filtered = false;
  qel__channel *ch = nullptr;
  if (!(flags & QEL_BIND_NO_UNICAST)) {
    if ((rc = qel__get_tag_entry(qep, ip_be32, port_be16, 0, &uni)))
      goto fail;
    TAILQ_INSERT_TAIL(&qep->qep_tag_uniq, uni, tage_link);
    uni->tage_bindflags = (uint16_t)flags;
  }
  if (flags & QEL_BIND_BROADCAST) {
    if ((rc = qel__get_tag_entry(qep, INADDR_BROADCAST, port_be16, 0, &bc)))
      goto fail;
    TAILQ_INSERT_TAIL(&qep->qep_tag_uniq, bc, tage_link);
    bc->tage_bindflags = (uint16_t)flags;
  }
  ch = (qel__channel *)calloc(1, sizeof *ch);
  if (!ch) {
    rc = ENOMEM;
    goto fail;
  }
  ch->ch_qep = qep;
  ch->ch_port_be16 = port_be16;
  ch->ch_ucontext = context;
  ch->ch_fd = fd;
  ch->ch_ipaddr_be32 = ip_be32;
  ch->ch_vlan_be16 = kop_get_vlan_tag(mif->kop_ifa_name);
  ch->ch_mif = mif;
  ch->ch_bindflags = (uint32_t)flags;
  ch->ch_type = 0;
  ch->ch_deferred_uni_entry = deferred;
  for (auto &q : ch->ch_sendhandleq)
    TAILQ_INIT(&q);
  TAILQ_INIT(&ch->ch_tag_multiq);
  TAILQ_INIT(&ch->ch_mreq_blocked);
  // The entry must know its channel before the filter call, which takes the VLAN from there.
  if (uni) {
    uni->tage_channel = ch;
    ch->ch_uni_entry = uni;
    if ((rc = qel__filter_op(qep, 1, uni)))
      goto fail;
    uni_filtered = true;
  }
  if (bc) {
    bc->tage_channel = ch;
    ch->ch_bc_entry = bc;
    if ((rc = qel__filter_op(qep, 1, bc)))
      goto fail;
    bc_filtered = true;
  }
  // The channel joins the list only after both filters are in, so the failure path can free it
  // without unlinking.
  TAILQ_INSERT_TAIL(&qep->qep_chanq, ch, ch_link);
  *out = ch;
  return 0;
fail:
  kop_closesocket(fd);
  qel__tag_entry *taken[2] = {uni, bc};
  bool filtered[2] = {uni_filtered, bc_filtered};
  for (int i = 0; i < 2; i++) {
    qel__tag_entry *e = taken[i];
    if (!e)
      continue;
    // An installed filter may already have put frames with this tag in the ring, so its entry
    // takes the delayed release. Without a filter no frame can carry the tag for this channel, and
    // the entry goes straight back.
    if (filtered[i]) {
      qel__release_uni(qep, e);
    } else {
      TAILQ_REMOVE(&qep->qep_tag_uniq, e, tage_link);
      e->tage_channel = nullptr;
      qel__put_tag_entry(qep, e);
    }
  }
  // This comes last because removing a filter above still reads the channel's VLAN; ch is null if
  // the failure came before its allocation.
  free(ch);
  return rc;
}

// qel_bind and qel_bind_addr differ only in the local address: the
// endpoint's own, or the one given (stack channels take it as given, NULL
// meaning the endpoint's).
static int qel__bind(qel__ep *qep, const struct in_addr *interface_addr,
                     uint32_t ip_be32, int flags, int port, void *context,
                     qel_channel_t *out) {
#if QEL_WITH_STACK
  // TCP exists only on top of the stack, so that flag alone is refused.
  if ((flags & QEL_BIND_TCP) && !(flags & QEL_BIND_STACK)) {
    errno = EPROTONOSUPPORT;
    return EPROTONOSUPPORT;
  }
  if (flags & QEL_BIND_STACK)
    return qel__stack_bind(qep, interface_addr, flags, port, context, out);
#else
  (void)interface_addr;
#endif
  return qel__bind_datagram(qep, ip_be32, flags, port, context, out);
}

QEL_EXPORT int qel_bind(qel_device_t qep, int flags, int port, void *context,
                        qel_channel_t *out) {
  if (!qep || !out)
    return EINVAL;
  return qel__bind(qep, nullptr, qep->qep_ipaddr_be32, flags, port, context,
                   out);
}

QEL_EXPORT int qel_bind_addr(qel_device_t qep,
                             const struct in_addr *interface_addr, int flags,
                             int port, void *context, qel_channel_t *out) {
  if (!qep || !interface_addr || !out)
    return EINVAL;
  return qel__bind(qep, interface_addr, interface_addr->s_addr, flags, port,
                   context, out);
}

// Reports the port stored at bind time, which is how a caller that bound port 0 can learn the one
// in use.
QEL_EXPORT int qel_getaddress(qel_channel_t ch, struct sockaddr_in *sin) {
  if (!ch || !sin)
    return EINVAL;
  memset(sin, 0, sizeof *sin);
  sin->sin_family = AF_INET;
  sin->sin_port = ch->ch_port_be16;
  sin->sin_addr.s_addr = ch->ch_ipaddr_be32;
  return 0;
}

/* Unbinds a datagram channel; the caller holds the send lock. */
static void qel__unbind_datagram(qel__channel *ch) {
  qel__ep *qep = ch->ch_qep;
  // Off the list first, so the search for an heir below cannot pick the channel that is going
  // away.
  TAILQ_REMOVE(&qep->qep_chanq, ch, ch_link);
  /*
   * Implicit handles die with the channel; user handles belong to their
   * caller, so they are only cut loose (later sends answer ENOTCONN
   * instead of reaching a freed channel; the disconnect frees them).
   */
  for (auto &q : ch->ch_sendhandleq) {
    qel__send *s;
    while ((s = TAILQ_FIRST(&q))) {
      TAILQ_REMOVE(&q, s, qhs_link);
      if (s->qhs_isuser) {
        s->qhs_chan = nullptr;
        s->qhs_qep = nullptr;
      } else {
        qel__free_send(s);
      }
    }
  }
  qel__tag_entry *e;
  // Groups go while the socket is still open and the channel still allocated: leaving a group
  // needs ch_fd, and the filter removal reads the VLAN.
  while ((e = TAILQ_FIRST(&ch->ch_tag_multiq)))
    (void)qel__release_multi(ch, e);
  if ((e = ch->ch_uni_entry)) {
    // The first channel waiting for this entry takes it over with its filter still installed, so
    // delivery to the port is not interrupted. With channels A, B and C on one port, closing A
    // makes B the owner, while C still points at the same entry and now waits for B. The entry is
    // released only if nobody waits, so no channel is left pointing at it.
    qel__channel *heir = nullptr, *c;
    TAILQ_FOREACH(c, &qep->qep_chanq, ch_link)
    if (c->ch_deferred_uni_entry == e) {
      heir = c;
      break;
    }
    if (heir) {
      heir->ch_uni_entry = e;
      heir->ch_deferred_uni_entry = nullptr;
      e->tage_channel = heir;
    } else {
      qel__release_uni(qep, e);
    }
  }
  /* A channel that was waiting for this one's entry waits no more. */
  if (ch->ch_deferred_uni_entry)
    ch->ch_deferred_uni_entry = nullptr;
  if ((e = ch->ch_bc_entry))
    qel__release_uni(qep, e);
  if (ch->ch_fd >= 0)
    kop_closesocket(ch->ch_fd);
  free(ch);
}

// Recomputes the flag from the remaining channels: 1 as soon as one of them is a stack channel.
static void qel__update_mix(qel__ep *qep) {
  qel__channel *c;
  qep->qep_channel_mix = 0;
  TAILQ_FOREACH(c, &qep->qep_chanq, ch_link)
  if (c->ch_bindflags & QEL_BIND_STACK)
    qep->qep_channel_mix = 1;
}

QEL_EXPORT int qel_unbind(qel_channel_t ch) {
  if (!ch)
    return EINVAL;
  // Kept in a local because unbinding a datagram channel frees ch, and both the guard and the mix
  // update need the endpoint afterwards.
  qel__ep *qep = ch->ch_qep;
  qel__send_guard g(qep);
#if QEL_WITH_STACK
  if (qel__is_stack_channel(ch)) {
    int rc = qel__stack_unbind(ch);
    qel__update_mix(qep);
    return rc;
  }
#endif
  qel__unbind_datagram(ch);
  qel__update_mix(qep);
  return 0;
}

// Takes no lock itself. Stack channels go first, as the loop treats whatever is left on the list
// as a datagram channel. A shared unicast entry passes from heir to heir until the last one
// releases it.
void qel__unbind_all(qel__ep *qep) {
#if QEL_WITH_STACK
  qel__stack_unbind_all(qep);
#endif
  qel__channel *ch;
  while ((ch = TAILQ_FIRST(&qep->qep_chanq)))
    qel__unbind_datagram(ch);
  qep->qep_channel_mix = 0;
}

// Takes a tag entry, joins the group on the kernel socket, then installs the filter; a failing
// step undoes the earlier ones. The duplicate check looks only at this channel's list, so EEXIST
// means this channel has already joined.
QEL_EXPORT int qel_mcast_join(qel_channel_t ch, const struct in_addr *group,
                              void *reserved) {
  (void)reserved;
  if (!ch || !group)
    return EINVAL;
  if (ch->ch_bindflags & QEL_BIND_STACK) {
    errno = EOPNOTSUPP;
    return EOPNOTSUPP;
  }
  if (group->s_addr == 0 || !qel__is_multicast(group->s_addr))
    return EINVAL;
  qel__ep *qep = ch->ch_qep;
  qel__send_guard g(qep);
  qel__tag_entry *e;
  TAILQ_FOREACH(e, &ch->ch_tag_multiq, tage_link)
  if (e->tage_ip_addr == ntohl(group->s_addr) &&
      e->tage_udp_port == ntohs(ch->ch_port_be16))
    return EEXIST;
  int rc = qel__get_tag_entry(qep, group->s_addr, ch->ch_port_be16, 0, &e);
  if (rc)
    return rc;
  e->tage_bindflags = (uint16_t)ch->ch_bindflags;
  struct ip_mreq mr;
  mr.imr_multiaddr = *group;
  mr.imr_interface.s_addr = ch->ch_ipaddr_be32;
  if (kop_setsockopt(ch->ch_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr,
                     sizeof mr) != 0) {
    // Saved at once, since the cleanup call could change errno.
    rc = errno;
    qel__put_tag_entry(qep, e);
    return rc;
  }
  e->tage_channel = ch;
  TAILQ_INSERT_TAIL(&ch->ch_tag_multiq, e, tage_link);
  if ((rc = qel__filter_op(qep, 1, e))) {
    TAILQ_REMOVE(&ch->ch_tag_multiq, e, tage_link);
    kop_setsockopt(ch->ch_fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &mr, sizeof mr);
    e->tage_channel = nullptr;
    qel__put_tag_entry(qep, e);
    return rc;
  }
  return 0;
}

// Returns EADDRNOTAVAIL if this channel has not joined the group. An error from the filter removal
// is passed on, but the membership entry is gone by then, so a second call does not retry it.
QEL_EXPORT int qel_mcast_leave(qel_channel_t ch, const struct in_addr *group) {
  if (!ch || !group)
    return EINVAL;
  if (group->s_addr == 0 || !qel__is_multicast(group->s_addr))
    return EINVAL;
  qel__send_guard g(ch->ch_qep);
  qel__tag_entry *e;
  TAILQ_FOREACH(e, &ch->ch_tag_multiq, tage_link)
  if (e->tage_ip_addr == ntohl(group->s_addr) &&
      e->tage_udp_port == ntohs(ch->ch_port_be16))
    return qel__release_multi(ch, e);
  return EADDRNOTAVAIL;
}

QEL_EXPORT int qel_set_filter_mode(qel_device_t qep, qel_filter_mode mode) {
  if (!qep)
    return EINVAL;
  qel__send_guard g(qep);
  uint32_t m = (uint32_t)mode;
  int rc = kop_ioctl(qep->qep_handle, QUOR_SET_FILTER_MODE, &m, sizeof m);
  // The endpoint's copy changes only once the driver has accepted the mode, so a refused call
  // leaves the old value.
  if (rc == 0)
    qep->qep_recvq_filter_mode = m;
  return rc;
}

// Sends a filter straight to the driver with a tag the caller chose. No tag entry is made, so
// unbinding a channel does not remove it; the caller deletes it with qel_filter_del. Address, port
// and VLAN arrive in network order and are converted, and an unlisted protocol is refused with
// EINVAL before the driver is called.
static int qel__raw_filter(qel__ep *qep, int ip_proto, uint16_t vlan_be16,
                           uint32_t dst_ip_be32, uint16_t dst_port_be16,
                           uint16_t tag, int flags, int remove) {
  if (!qep)
    return EINVAL;
  quor_rx_filter_t f;
  memset(&f, 0, sizeof f);
  switch (ip_proto) {
  case QEL_IPPROTO_UDP:
    f.tcp = QUOR_RX_FILTER_UDP;
    break;
  case QEL_IPPROTO_TCP:
    f.tcp = QUOR_RX_FILTER_TCP;
    break;
  case QEL_IPPROTO_KEYFRAME:
    f.tcp = QUOR_RX_FILTER_PROTO253;
    break;
  default:
    return EINVAL;
  }
  f.ip_addr = ntohl(dst_ip_be32);
  f.port = ntohs(dst_port_be16);
  f.vlan = ntohs(vlan_be16);
  f.tag = tag;
  f.remove = (uint8_t)remove;
  f.kernel = (!remove && (flags & QEL_BIND_KERNEL_COPY)) ? 1 : 0;
  int rc = kop_ioctl(qep->qep_handle, QUOR_RX_FILTER, &f, sizeof f);
  if (rc)
    fprintf(stderr,
            remove ? "filter-del ip=%x,port=%d: FAILED with return value %d\n"
                   : "filter-add ip=%x,port=%d: FAILED with return value %d\n",
            dst_ip_be32, dst_port_be16, rc);
  return rc;
}

QEL_EXPORT int qel_filter_add(qel_device_t qep, int ip_proto,
                              uint16_t vlan_be16, uint32_t dst_ip_be32,
                              uint16_t dst_port_be16, uint16_t tag, int flags) {
  return qel__raw_filter(qep, ip_proto, vlan_be16, dst_ip_be32, dst_port_be16,
                         tag, flags, 0);
}

// Passes 0 for flags because the kernel-copy choice matters only when a filter is added.
QEL_EXPORT int qel_filter_del(qel_device_t qep, int ip_proto,
                              uint16_t vlan_be16, uint32_t dst_ip_be32,
                              uint16_t dst_port_be16, uint16_t tag) {
  return qel__raw_filter(qep, ip_proto, vlan_be16, dst_ip_be32, dst_port_be16,
                         tag, 0, 1);
}
