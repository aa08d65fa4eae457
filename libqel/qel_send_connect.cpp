/*
 * qel_send_connect.cpp - routes, next hops, the MAC cache with ARP through
 * the kernel, and send handles.
 *
 * Call chain: qel_send_connect / qel_sendto -> qel__do_send_connect ->
 * qel__peer_addr_lookup (next hop from the endpoint's copy of the host's
 * routes, MAC from the cache or the kernel's ARP table, with the driver's
 * ARP trigger between looks, for a bounded time; next hops that failed are
 * refused at once for a while) -> header template. The send-side lock is
 * released around every kernel ARP request, so other threads keep sending.
 * qel_sendto never waits: a next hop the host has not resolved yet gets
 * the datagram through the channel's kernel socket (qel__sendto_handle),
 * and the host holds it while it resolves, as it does its own. The
 * interposition library's sends look up the same way
 * (QEL__SEND_IMPLICIT_NOWAIT) and use the socket's kernel twin.
 * The stack's driver (qel__resolve_mac) asks the host once and never waits:
 * it holds its packet meanwhile and learns the answer from the host's
 * neighbour table.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <net/route.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>

#include "qel__libtypes.h"
#include "qel__stack.h"

#define QEL_EXPORT extern "C" __attribute__((visibility("default")))

static bool qel__is_adapter_ifname(qel__ep *qep, const char *name) {
  for (kop_ifaddrs *i = qep->qep_mif_addrs; i; i = i->kop_ifa_next)
    if (i->kop_ifa_boardnum == qep->qep_mif->kop_ifa_boardnum &&
        strcmp(i->kop_ifa_name, name) == 0)
      return true;
  return false;
}

int qel__arp_init(qel__ep *qep) {
  qep->qep_num_valid_rts = 0;
  FILE *f = fopen("/proc/net/route", "re");
  if (!f)
    return 0;
  char line[1024];
  if (!fgets(line, sizeof line, f)) {
    fclose(f);
    return 0;
  }
  int rc = 0;
  while (fgets(line, sizeof line, f)) {
    if (qep->qep_num_valid_rts >= qep->qep_max_routes) {
      qep_rtentry *n = (qep_rtentry *)realloc(
          qep->qep_routes,
          (size_t)(qep->qep_max_routes + QEL_ROUTES_GROW) * sizeof *n);
      if (!n) {
        fprintf(stderr, "Unable to grow route table\n");
        rc = ENOMEM;
        break;
      }
      qep->qep_routes = n;
      qep->qep_max_routes += QEL_ROUTES_GROW;
    }
    char ifname[17];
    unsigned dst, gw, flags, mask;
    int i1, i2, i3, i4, i5, i6;
    if (sscanf(line, "%16s %x %x %x %d %d %d %x %d %d %d\n", ifname, &dst,
               &gw, &flags, &i1, &i2, &i3, &mask, &i4, &i5, &i6) != 11)
      continue;
    if (!(flags & RTF_UP) || !qel__is_adapter_ifname(qep, ifname))
      continue;
    qep_rtentry *r = &qep->qep_routes[qep->qep_num_valid_rts++];
    r->dst_addr = dst;
    r->gw_addr = gw;
    r->mask = mask;
    r->flags = flags;
  }
  fclose(f);
  return rc;
}

int qel__next_hop(const qel__ep *qep, uint32_t dst_be32, uint32_t *hop) {
  const qep_rtentry *best = nullptr;
  for (int i = 0; i < qep->qep_num_valid_rts; i++) {
    const qep_rtentry *r = &qep->qep_routes[i];
    if ((dst_be32 & r->mask) == r->dst_addr && (!best || r->mask >= best->mask))
      best = r;
  }
  if (!best) {
    char txt[INET_ADDRSTRLEN];
    struct in_addr a = {dst_be32};
    fprintf(stderr, "No route to host %s\n",
            inet_ntop(AF_INET, &a, txt, sizeof txt));
    return EHOSTUNREACH;
  }
  *hop = (best->flags & RTF_GATEWAY) ? best->gw_addr : dst_be32;
  return 0;
}

/* One SIOCGARP; true when the kernel has a resolved entry. */
static bool qel__arp_get(int s, uint32_t hop, const char *dev, uint8_t mac[6]) {
  struct arpreq req;
  memset(&req, 0, sizeof req);
  struct sockaddr_in *pa = (struct sockaddr_in *)&req.arp_pa;
  pa->sin_family = AF_INET;
  pa->sin_addr.s_addr = hop;
  snprintf(req.arp_dev, sizeof req.arp_dev, "%s", dev);
  if (kop_ioctl(s, SIOCGARP, &req, sizeof req) != 0 || req.arp_flags == 0)
    return false;
  memcpy(mac, req.arp_ha.sa_data, 6);
  return true;
}

/*
 * Kernel ARP table: the endpoint's interface first, then (all_ifs) every
 * other one. The stack asks about its own interface's neighbours only.
 */
static int qel__read_arp(qel__ep *qep, uint32_t hop, uint8_t mac[6],
                         bool *found, bool all_ifs) {
  *found = qel__arp_get(qep->qep_send_fd, hop, qep->qep_mif->kop_ifa_name, mac);
  if (*found || !all_ifs)
    return 0;
  struct ifaddrs *ifl;
  if (getifaddrs(&ifl) != 0)
    return errno ? errno : ENXIO;
  for (struct ifaddrs *i = ifl; i && !*found; i = i->ifa_next)
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET)
      *found = qel__arp_get(qep->qep_send_fd, hop, i->ifa_name, mac);
  freeifaddrs(ifl);
  return 0;
}

/*
 * Asks the host to resolve `hop`: the driver's trigger, which answers once
 * the host's entry settles or a short while passed, else (and always when
 * the caller must not wait) an empty datagram through the host, which
 * never waits. *paced is false when nothing waited, so a caller that looks
 * again pauses first instead of spinning.
 */
static int qel__arp_trigger(qel__ep *qep, uint32_t hop, bool no_wait,
                            bool *paced) {
  *paced = false;
  if (!no_wait) {
    uint32_t ip = hop;
    int rc = kop_ioctl(qep->qep_handle, QUOR_ARP_TRIGGER, &ip, sizeof ip);
    *paced = true;
    if (rc != ENOTTY)
      return rc;
    *paced = false;
  }
  struct sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = hop;
  to.sin_port = htons(QEL_ARP_TRIGGER_PORT);
  if (kop_sendto(qep->qep_send_fd, "", 0, MSG_DONTWAIT,
                 (struct sockaddr *)&to, sizeof to) < 0 &&
      errno != EAGAIN)
    return errno;
  return 0;
}

static uint64_t qel__mono_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

/* The failure slot of `hop` while it still counts, else NULL. */
static qel__arp_failed *qel__arp_failed_find(qel__ep *qep, uint32_t hop,
                                             uint64_t now) {
  for (int i = 0; i < QEL_ARP_FAILED_SLOTS; i++) {
    qel__arp_failed *f = &qep->qep_arp_failed[i];
    if (f->af_hop_be32 == hop && f->af_until_ns > now)
      return f;
  }
  return NULL;
}

/* Remembers a failure in a free or expired slot, else the oldest's. */
static void qel__arp_failed_note(qel__ep *qep, uint32_t hop, uint64_t now) {
  qel__arp_failed *pick = &qep->qep_arp_failed[0];
  for (int i = 0; i < QEL_ARP_FAILED_SLOTS; i++) {
    qel__arp_failed *f = &qep->qep_arp_failed[i];
    if (f->af_hop_be32 == hop || f->af_until_ns <= now) {
      pick = f;
      break;
    }
    if (f->af_until_ns < pick->af_until_ns)
      pick = f;
  }
  pick->af_hop_be32 = hop;
  pick->af_until_ns = now + QEL_ARP_FAILED_NS;
}

static unsigned qel__mac_cache_hash(uint32_t dst_be32) {
  const uint8_t *b = (const uint8_t *)&dst_be32;
  uint32_t h = 5381;
  h = h * 33 + (uint32_t)(b[0] | (b[1] << 8));
  h = h * 33 + (uint32_t)(b[2] | (b[3] << 8));
  return h & (QEL_MAC_CACHE_SLOTS - 1);
}

static bool qel__is_own_address(qel__ep *qep, uint32_t ip_be32) {
  for (kop_ifaddrs *i = qep->qep_mif_addrs; i; i = i->kop_ifa_next)
    if (i->kop_ifa_ipaddr == ip_be32 &&
        i->kop_ifa_boardnum == qep->qep_mif->kop_ifa_boardnum)
      return true;
  return false;
}

/*
 * Resolves peer->pa_ip_addr_be32 to a MAC; the caller holds the send lock.
 * The host is asked at least once and looked at again until `wait_ns`
 * passed (with `wait_ns` 0 it is asked without waiting and looked at once
 * more); a next hop that failed within the last QEL_ARP_FAILED_NS is only
 * looked up (used at once when the host resolved it meanwhile). With
 * `look_only` the cache and then the host's entry on the endpoint's
 * interface are looked at once, nothing more: EINPROGRESS when the host has
 * none resolved. Returns 0, EHOSTUNREACH (no route, or failed recently),
 * EADDRNOTAVAIL (not resolved in time), or the error of the host's table or
 * the trigger.
 */
static int qel__peer_addr_lookup(qel__ep *qep, uint32_t src_be32,
                                 qel__peer_addr *peer, uint64_t wait_ns,
                                 bool look_only = false) {
  (void)src_be32;
  uint32_t dst = peer->pa_ip_addr_be32;
  uint32_t host = ntohl(dst);
  peer->pa_isvalid = 0;
  if ((host & 0xf0000000u) == 0xe0000000u) {
    const uint8_t m[6] = {0x01, 0x00, 0x5e, (uint8_t)((host >> 16) & 0x7f),
                          (uint8_t)(host >> 8), (uint8_t)host};
    memcpy(peer->pa_eth_dest, m, 6);
    peer->pa_isvalid = 1;
    return 0;
  }
  if ((host & 0xff) == 0xff) {
    memset(peer->pa_eth_dest, 0xff, 6);
    peer->pa_isvalid = 1;
    return 0;
  }
  uint32_t hop;
  int rc = qel__next_hop(qep, dst, &hop);
  if (rc)
    return rc;
  if (qel__is_own_address(qep, hop)) {
    memcpy(peer->pa_eth_dest, qep->qep_mif->kop_ifa_macaddr, 6);
    peer->pa_isvalid = 1;
    return 0;
  }
  /*
   * The stack keeps its own table, which follows the host's: it asks the
   * host (wait 0), never this cache, which would answer an old address.
   */
  int slot = -1;
  for (int i = 0; i < QEL_MAC_CACHE_SLOTS; i++) {
    qel__peer_addr *c = &qep->qep_mac_cache[i];
    if (c->pa_ip_addr_be32 == hop && wait_ns == 0) {
      slot = i;
      break;
    }
    if (c->pa_ip_addr_be32 == hop) {
      memcpy(peer->pa_eth_dest, c->pa_eth_dest, 6);
      peer->pa_isvalid = 1;
      return 0;
    }
    if (c->pa_ip_addr_be32 == 0) {
      slot = i;
      break;
    }
  }
  if (slot < 0)
    slot = (int)qel__mac_cache_hash(dst);
  if (look_only)
    wait_ns = 1; /* a nonzero patience: the cache counts */
  uint64_t start = qel__mono_ns();
  qel__arp_failed *failed = qel__arp_failed_find(qep, hop, start);
  for (int attempt = 0;; attempt++) {
    if (attempt > 0) {
      if (failed || (attempt > 1 && qel__mono_ns() - start >= wait_ns)) {
        if (!failed)
          qel__arp_failed_note(qep, hop, qel__mono_ns());
        rc = failed ? EHOSTUNREACH : EADDRNOTAVAIL;
        errno = rc;
        return rc;
      }
      bool paced = true;
      qel__unlock(qep);
      rc = qel__arp_trigger(qep, hop, wait_ns == 0, &paced);
      if (!rc && !paced && wait_ns != 0) {
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, NULL);
      }
      qel__lock(qep);
      if (rc)
        return rc;
    }
    uint8_t mac[6];
    bool found = false;
    qel__unlock(qep);
    rc = qel__read_arp(qep, hop, mac, &found, wait_ns != 0 && !look_only);
    qel__lock(qep);
    if (look_only && !found && !rc)
      return EINPROGRESS;
    if (rc == ENXIO)
      continue;
    if (rc) {
      fprintf(stderr, "read_arp failed, errono:%d, %s\n", rc, strerror(rc));
      return rc;
    }
    if (found) {
      if (failed)
        failed->af_hop_be32 = 0;
      qep->qep_mac_cache[slot].pa_ip_addr_be32 = hop;
      memcpy(qep->qep_mac_cache[slot].pa_eth_dest, mac, 6);
      qep->qep_mac_cache[slot].pa_isvalid = 1;
      memcpy(peer->pa_eth_dest, mac, 6);
      peer->pa_isvalid = 1;
      return 0;
    }
  }
}

static int qel__bucket(const struct sockaddr_in *d) {
  const uint8_t *p = (const uint8_t *)&d->sin_port;
  const uint8_t *a = (const uint8_t *)&d->sin_addr.s_addr;
  return (p[0] + p[1] + a[0] + a[1] + a[2] + a[3]) & 0xff;
}

void qel__free_send(qel__send *s) { free(s); }

static uint64_t qel__mac_to_id(const uint8_t m[6]) {
  uint64_t v = 0;
  for (int i = 0; i < 6; i++)
    v = (v << 8) | m[i];
  return v;
}

static int qel__send_connect_common(qel_channel_t ch,
                                    const struct sockaddr_in *dest, int flags,
                                    int ttl, qel_send_t *out, int is_user,
                                    bool look_only) {
  int rc;
  if (flags != 0) {
    errno = EOPNOTSUPP;
    return EOPNOTSUPP;
  }
  if (!ch || ttl < 0 || ttl > 64 || !out) {
    errno = EINVAL;
    return EINVAL;
  }
#if QEL_WITH_STACK
  if (qel__is_stack_channel(ch))
    return qel__stack_send_connect(ch, dest, ttl, out, is_user);
#endif
  if (!dest || dest->sin_addr.s_addr == 0) {
    errno = EINVAL;
    return EINVAL;
  }
  qel__ep *qep = ch->ch_qep;
  qel__send_guard g(qep);
  int bucket = qel__bucket(dest);
  if (!is_user) {
    qel__send *s;
    TAILQ_FOREACH(s, &ch->ch_sendhandleq[bucket], qhs_link)
    if (!s->qhs_isuser && s->qhs_dport_be16 == dest->sin_port &&
        s->qhs_dpeer.pa_ip_addr_be32 == dest->sin_addr.s_addr) {
      *out = s;
      return 0;
    }
  }
  qel__peer_addr peer;
  memset(&peer, 0, sizeof peer);
  peer.pa_ip_addr_be32 = dest->sin_addr.s_addr;
  rc = qel__peer_addr_lookup(qep, ch->ch_ipaddr_be32, &peer,
                             is_user ? QEL_ARP_WAIT_USER_NS : QEL_ARP_WAIT_SEND_NS,
                             look_only);
  if (rc) {
    if (rc != EINPROGRESS)
      errno = rc;
    return rc;
  }
  if (qel__mac_to_id(peer.pa_eth_dest) == qep->qep_mif->kop_ifa_nicid ||
      memcmp(peer.pa_eth_dest, qep->qep_mif->kop_ifa_macaddr, 6) == 0) {
    errno = EINVAL;
    return EINVAL;
  }
  qel__send *s = (qel__send *)calloc(1, sizeof *s);
  if (!s) {
    errno = ENOMEM;
    return ENOMEM;
  }
  s->qhs_qep = qep;
  s->qhs_chan = ch;
  s->qhs_dpeer = peer;
  s->qhs_dport_be16 = dest->sin_port;
  s->qhs_ip_proto = QEL_IPPROTO_UDP;
  bool mcast = (ntohl(dest->sin_addr.s_addr) & 0xf0000000u) == 0xe0000000u;
  uint8_t t = (uint8_t)(ttl ? ttl : (mcast ? 1 : 64));
  qel__hdr_build(&s->qhs_peer_hdrinfo, t, QEL_IPPROTO_UDP,
                 qep->qep_mif->kop_ifa_macaddr, peer.pa_eth_dest,
                 dest->sin_addr.s_addr, ch->ch_ipaddr_be32, dest->sin_port,
                 ch->ch_port_be16, ch->ch_vlan_be16);
  s->qhs_hashval = bucket;
  s->qhs_isuser = is_user ? 1 : 0;
  TAILQ_INSERT_TAIL(&ch->ch_sendhandleq[bucket], s, qhs_link);
  *out = s;
  return 0;
}

/*
 * is_user QEL__SEND_IMPLICIT_NOWAIT: the implicit handle as qel_sendto
 * looks it up (EINPROGRESS, errno untouched, while the host has not
 * resolved the next hop), for the interposition library's sends.
 */
QEL_EXPORT int qel__do_send_connect(qel_channel_t ch,
                                    const struct sockaddr_in *dest, int flags,
                                    int ttl, qel_send_t *out, int is_user) {
  if (is_user == QEL__SEND_IMPLICIT_NOWAIT)
    return qel__send_connect_common(ch, dest, flags, ttl, out, 0, true);
  return qel__send_connect_common(ch, dest, flags, ttl, out, is_user, false);
}

/*
 * The implicit handle of qel_sendto, without waiting: EINPROGRESS (errno
 * untouched) when the host has not resolved the next hop yet. One
 * datagram from a host that is not there (a forged source) must not hold
 * the replies to those that are.
 */
int qel__sendto_handle(qel_channel_t ch, const struct sockaddr_in *dest,
                       int flags, qel_send_t *out) {
  return qel__send_connect_common(ch, dest, flags, 0, out, 0, true);
}

QEL_EXPORT int qel_send_connect(qel_channel_t ch,
                                const struct sockaddr_in *dest, int flags,
                                int ttl, qel_send_t *out) {
  return qel__do_send_connect(ch, dest, flags, ttl, out, 1);
}

QEL_EXPORT int qel_send_disconnect(qel_send_t s) {
  if (!s) {
    errno = ENOTCONN;
    return ENOTCONN;
  }
  if (!s->qhs_chan) {
    /* Cut loose by the unbind of its channel: the caller's release. */
    qel__free_send(s);
    return 0;
  }
#if QEL_WITH_STACK
  if (qel__is_stack_channel(s->qhs_chan))
    return qel__stack_send_disconnect(s);
#endif
  qel__channel *ch = s->qhs_chan;
  qel__send_guard g(ch->ch_qep);
  TAILQ_REMOVE(&ch->ch_sendhandleq[s->qhs_hashval], s, qhs_link);
  qel__free_send(s);
  return 0;
}

QEL_EXPORT int qel__resolve_mac(qel_device_t qep, uint32_t src_ip_be32,
                                uint32_t dst_ip_be32, uint8_t mac[6]) {
  if (!qep || !mac)
    return EINVAL;
  qel__peer_addr peer;
  memset(&peer, 0, sizeof peer);
  peer.pa_ip_addr_be32 = dst_ip_be32;
  int rc = qel__peer_addr_lookup(qep, src_ip_be32, &peer, 0);
  if (rc == 0)
    memcpy(mac, peer.pa_eth_dest, 6);
  return rc;
}
