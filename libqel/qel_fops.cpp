/*
 * qel_fops.cpp - stack channels: the channels of libqeltcp that are sockets
 * of the in-process stack, and the TCP channel interface (qel_ext_*).
 *
 * Call chain: qel_bind / qel_unbind / qel_send / qel_sendto /
 * qel_send_connect / qel_send_disconnect / qel_recvfrom (their
 * QEL_WITH_STACK branches) and qel_ext_* -> the functions here -> the
 * stack's socket-call layer (bsd_socket_*). qel_ext_recvmsg and
 * qel_ext_poll live beside the datagram receive code (qel_recv_event.cpp)
 * and use the receive passes at the end of this file.
 *
 * Locking: channel-list walks, binds, unbinds, connects and option changes
 * hold the endpoint's send lock; no send lock is held across a call that
 * may wait in the stack (connect, accept, the drain before a disconnect),
 * so a thread waiting there never stalls the endpoint's other threads.
 * Sends and receives on a channel take no library lock: the stack
 * serialises them on the socket.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include "bsd/kern/sockcalls.h"
#include "ip_trace.h"
#include "qel__libtypes.h"
#include "qel__stack.h"
#include "qel_ext.h"

#define QEL_EXPORT extern "C" __attribute__((visibility("default")))

extern "C" void unet_init(void);

/* Linux SIOCOUTQ: bytes of the send queue not yet acknowledged. */
#define QEL_SIOCOUTQ 0x5411
/* Linux FIONREAD. */
#define QEL_FIONREAD 0x541B
/* How long a disconnect lets queued data drain before it resets. */
#define QEL_DRAIN_MS 2000
/* Largest datagram a peek may have to measure. */
#define QEL_UDP_PEEK_MAX 65536
/* End of the user address space: a buffer reaching past it is not one. */
#define QEL_USER_END ((uintptr_t)1 << 47)

static int qel__fail(int e) {
  errno = e;
  return e;
}

/* A buffer the caller cannot own: NULL with bytes, or running off the
 * address space (the Linux calls answer EFAULT likewise). */
static bool qel__bad_range(const void *buf, size_t len) {
  if (len == 0)
    return false;
  uintptr_t b = (uintptr_t)buf;
  return b == 0 || b >= QEL_USER_END || len > QEL_USER_END - b;
}

static void qel__wait_a_little(void) {
  bsd::hstk_if_progress();
  sched_yield();
}

/* ---- stack start ---- */

void qel__stack_start(void) {
  static pthread_once_t warn_once = PTHREAD_ONCE_INIT;
  LogDebug_init();
  unet_init();
  bool no_progression = getenv("QEL_NO_PROGRESSION") != nullptr;
  if (no_progression)
    pthread_once(&warn_once, [] {
      printf("WARN: extra thread maintaining timeouts and some progression");
      fflush(stdout);
    });
  __atomic_store_n(&bsd::hstk_thread_progress_not_aware, no_progression ? 0 : 1,
                   __ATOMIC_RELAXED);
}

/* ---- live endpoints ---- */

static pthread_mutex_t qel__eps_lock = PTHREAD_MUTEX_INITIALIZER;
static qel__ep **qel__eps;
static size_t qel__eps_count, qel__eps_room;

int qel__ep_register(qel__ep *qep) {
  pthread_mutex_lock(&qel__eps_lock);
  if (qel__eps_count == qel__eps_room) {
    size_t room = qel__eps_room ? 2 * qel__eps_room : 16;
    qel__ep **a = (qel__ep **)realloc(qel__eps, room * sizeof *a);
    if (!a) {
      pthread_mutex_unlock(&qel__eps_lock);
      return ENOMEM;
    }
    qel__eps = a;
    qel__eps_room = room;
  }
  qel__eps[qel__eps_count++] = qep;
  pthread_mutex_unlock(&qel__eps_lock);
  return 0;
}

static bool qel__ep_find(qel__ep *qep, bool remove) {
  bool found = false;
  pthread_mutex_lock(&qel__eps_lock);
  for (size_t i = 0; i < qel__eps_count; i++)
    if (qel__eps[i] == qep) {
      found = true;
      if (remove)
        qel__eps[i] = qel__eps[--qel__eps_count];
      break;
    }
  pthread_mutex_unlock(&qel__eps_lock);
  return found;
}

bool qel__ep_retire(qel__ep *qep) { return qel__ep_find(qep, true); }
bool qel__ep_live(qel__ep *qep) { return qel__ep_find(qep, false); }

/* ---- stack channels: bind and release ---- */

static kop_ifaddrs *qel__stack_ifaddr(qel__ep *qep, uint32_t ip_be32) {
  for (kop_ifaddrs *i = qep->qep_mif_addrs; i; i = i->kop_ifa_next)
    if (i->kop_ifa_ipaddr == ip_be32 &&
        i->kop_ifa_boardnum == qep->qep_mif->kop_ifa_boardnum)
      return i;
  return nullptr;
}

/* The socket options a bind flag asks for; prints which one failed. */
static int qel__stack_sockopts(void *so, int flags) {
  int one = 1;
  int rc;
  if (flags & QEL_BIND_REUSE) {
    rc = bsd_socket_setsockopt(so, SOL_SOCKET, SO_REUSEADDR, (char *)&one,
                               sizeof one);
    if (rc) {
      fprintf(stderr,
              "[WARN] Cannot set SO_REUSEADDR option while re-binding, rc %d\n",
              rc);
      return rc;
    }
    rc = bsd_socket_setsockopt(so, SOL_SOCKET, SO_REUSEPORT, (char *)&one,
                               sizeof one);
    if (rc) {
      fprintf(stderr,
              "[WARN] Cannot set SO_REUSEPORT option while re-binding, rc %d\n",
              rc);
      return rc;
    }
  }
  if (flags & QEL_BIND_BROADCAST) {
    rc = bsd_socket_setsockopt(so, SOL_SOCKET, SO_BROADCAST, (char *)&one,
                               sizeof one);
    if (rc) {
      fprintf(stderr,
              "[WARN] Cannot set SO_BROADCAST option while re-binding, rc %d\n",
              rc);
      return rc;
    }
  }
  return 0;
}

/* A fresh stack socket of the channel's kind, bound to its address. */
static int qel__stack_socket(uint32_t ip_be32, uint16_t port_be16, int flags,
                             void **out) {
  void *so = nullptr;
  int rc = bsd_socket_create(
      AF_INET, (flags & QEL_BIND_TCP) ? SOCK_STREAM : SOCK_DGRAM, 0, &so);
  if (rc)
    return rc;
  if (!(rc = qel__stack_sockopts(so, flags))) {
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = port_be16;
    sin.sin_addr.s_addr = ip_be32;
    rc = bsd_socket_bind(so, (struct sockaddr *)&sin, sizeof sin);
  }
  if (rc) {
    bsd_socket_close(so);
    return rc;
  }
  *out = so;
  return 0;
}

int qel__stack_bind(qel__ep *qep, const struct in_addr *addr, int flags,
                    int port, void *context, qel_channel_t *out) {
  if (!qep || !out)
    return qel__fail(EINVAL);
  if (!qel__ep_live(qep) || qep->qep_cookie != QEL_EP_COOKIE ||
      qep->qep_state == QEP_STATE_NEEDCLOSE ||
      qep->qep_state == QEP_STATE_CLOSING)
    return qel__fail(ENODEV);
  if (flags & (QEL_BIND_KERNEL_COPY | QEL_BIND_NO_UNICAST))
    return qel__fail(EOPNOTSUPP);
  /* An interface version of 2 or less started no stack to carry it. */
  if (!bsd::unet_started())
    return qel__fail(EOPNOTSUPP);
  if (port < 0 || port > 0xffff)
    return qel__fail(EINVAL);
  qel__send_guard g(qep);
  uint32_t ip = addr ? addr->s_addr : qep->addr.sin_addr.s_addr;
  kop_ifaddrs *mif = qel__stack_ifaddr(qep, ip);
  if (!mif)
    return qel__fail(EINVAL);
  qel__channel *ch = (qel__channel *)calloc(1, sizeof *ch);
  if (!ch)
    return qel__fail(ENOMEM);
  int is_tcp = (flags & QEL_BIND_TCP) ? 1 : 0;
  uint16_t port_be16 = htons((uint16_t)port);
  int fd = -1;
  void *so = nullptr;
  /* Any port asked: the one the kernel picks may still be the stack's (an
   * earlier channel's connection in TIME_WAIT; the kernel offers those
   * again readily), so another is taken, as the kernel's own bind would
   * give one. The refused reservations stay held until the end so that the
   * kernel does not offer them again. */
  enum { kAnyPortTries = 32 };
  int refused[kAnyPortTries];
  int nrefused = 0;
  int rc;
  for (;;) {
    port_be16 = htons((uint16_t)port);
    fd = -1;
    rc = qel__sockbind(ip, &port_be16, flags, &fd, is_tcp);
    if (rc) {
      rc = rc < 0 ? errno : rc;
      break;
    }
    rc = qel__stack_socket(ip, port_be16, flags, &so);
    if (rc != EADDRINUSE || port != 0 || nrefused == kAnyPortTries - 1)
      break;
    refused[nrefused++] = fd;
  }
  for (int i = 0; i < nrefused; i++)
    kop_closesocket(refused[i]);
  if (rc) {
    if (fd >= 0)
      kop_closesocket(fd);
    free(ch);
    return qel__fail(rc);
  }
  ch->ch_type = (uint64_t)(uint32_t)flags | QEL_CHTYPE_STACK_BOUND;
  ch->ch_qep = qep;
  ch->ch_ucontext = context;
  ch->ch_mif = mif;
  ch->ch_socket = so;
  ch->ch_bindflags = (uint32_t)flags;
  ch->ch_fd = fd;
  ch->ch_ipaddr_be32 = ip;
  ch->ch_vlan_be16 = htons(kop_get_vlan_tag(mif->kop_ifa_name));
  ch->ch_port_be16 = port_be16;
  for (auto &q : ch->ch_sendhandleq)
    TAILQ_INIT(&q);
  TAILQ_INIT(&ch->ch_tag_multiq);
  TAILQ_INIT(&ch->ch_mreq_blocked);
  TAILQ_INSERT_TAIL(&qep->qep_chanq, ch, ch_link);
  qep->qep_channel_mix = 1;
  *out = ch;
  return 0;
}

/*
 * Every send handle of a stack channel sits on its first bucket list. When
 * the channel's connection ends they are cut loose: the caller's handles
 * then answer ENOTCONN and are freed by their disconnect, the library's own
 * are freed here. None keeps a socket that is about to be closed.
 */
static void qel__stack_cut_handles(qel__channel *ch) {
  qel__send *s;
  while ((s = TAILQ_FIRST(&ch->ch_sendhandleq[0]))) {
    TAILQ_REMOVE(&ch->ch_sendhandleq[0], s, qhs_link);
    if (s->qhs_isuser) {
      s->qhs_chan = nullptr;
      s->qhs_qep = nullptr;
      s->qhs_socket = nullptr;
    } else {
      qel__free_send(s);
    }
  }
}

/* Closes what a channel holds; its record stays. */
static void qel__stack_release(qel__channel *ch, const char *close_failed) {
  qel__stack_cut_handles(ch);
  ch->ch_type &= ~(uint64_t)(QEL_CHTYPE_STACK_BOUND | QEL_CHTYPE_CONNECTED);
  if (ch->ch_socket) {
    int rc = bsd_socket_close(ch->ch_socket);
    if (rc)
      fprintf(stderr, close_failed, rc);
    ch->ch_socket = nullptr;
  }
  if (ch->ch_fd >= 0) {
    kop_closesocket(ch->ch_fd);
    ch->ch_fd = -1;
  }
}

/* The caller holds the send lock. The record waits for the endpoint's
 * close, so that a second unbind still finds it (EINVAL). */
int qel__stack_unbind(qel__channel *ch) {
  if (!(ch->ch_type & QEL_CHTYPE_STACK_BOUND))
    return qel__fail(EINVAL);
  qel__ep *qep = ch->ch_qep;
  TAILQ_REMOVE(&qep->qep_chanq, ch, ch_link);
  qel__stack_release(ch,
                     "qeltcp (qel_unbind): unable to close channel (error %d)\n");
  TAILQ_INSERT_TAIL(&qep->qep_chan_retired, ch, ch_link);
  return 0;
}

void qel__stack_unbind_all(qel__ep *qep) {
  qel__channel *ch, *next;
  for (ch = TAILQ_FIRST(&qep->qep_chanq); ch; ch = next) {
    next = TAILQ_NEXT(ch, ch_link);
    if (!qel__is_stack_channel(ch))
      continue;
    TAILQ_REMOVE(&qep->qep_chanq, ch, ch_link);
    qel__stack_release(ch, "qeltcp: unable to close channel (error %d)\n");
    free(ch);
  }
  while ((ch = TAILQ_FIRST(&qep->qep_chan_retired))) {
    TAILQ_REMOVE(&qep->qep_chan_retired, ch, ch_link);
    free(ch);
  }
}

/* ---- sending ---- */

/*
 * Every byte is queued before this returns 0. A TCP send goes in
 * non-blocking pieces, so that each count tells exactly what was queued;
 * when nothing fits, a blocking send of one byte waits for room as a
 * blocking send does. Once part of the buffer is queued no error is
 * reported (the caller, who has no count, would send the start again):
 * waits that end early are waited again, and an error of the connection
 * itself shows on the next call.
 */
int qel__stack_send(qel__send *h, void *buf, size_t len, int flags) {
  void *so = h->qhs_socket;
  if (!so)
    return qel__fail(ENOTCONN);
  if (qel__bad_range(buf, len))
    return qel__fail(EFAULT);
  int mflags = flags & QEL_SEND_DRYRUN;
  if (!(h->qhs_chan->ch_type & QEL_CHTYPE_TCP)) {
    ssize_t r = bsd_socket_send(so, (char *)buf, len, mflags, 0);
    return r < 0 ? qel__fail((int)-r) : 0;
  }
  char *p = (char *)buf;
  size_t sent = 0;
  while (sent < len || len == 0) {
    ssize_t r = bsd_socket_send(so, p + sent, len - sent, mflags | MSG_DONTWAIT, 1);
    if (r == -EAGAIN || (r == 0 && len > 0))
      r = bsd_socket_send(so, p + sent, 1, mflags, 1);
    if (r > 0) {
      sent += (size_t)r;
      continue;
    }
    if (r == 0) {
      if (len == 0)
        return 0;
      qel__wait_a_little();
      continue;
    }
    if (sent == 0)
      return qel__fail((int)-r);
    if (r != -EAGAIN && r != -EINTR)
      return 0;
  }
  return 0;
}

int qel__stack_sendto(qel__channel *ch, const struct sockaddr_in *to,
                      void *buf, size_t len, int flags) {
  if (flags != 0)
    return qel__fail(EOPNOTSUPP);
  void *so = ch->ch_socket;
  if (!so)
    return qel__fail(EBADF);
  if (qel__bad_range(buf, len))
    return qel__fail(EFAULT);
  struct sockaddr_storage sa;
  int salen = 0;
  int rc = convert_from_sockaddr_os(&sa, &salen, (const struct sockaddr *)to,
                                    sizeof *to);
  if (rc)
    return qel__fail(rc);
  ssize_t r = bsd_socket_sendto(so, (char *)buf, len, 0,
                                (struct sockaddr *)&sa, salen);
  /* Every negative result is a negated errno, not only -1. */
  if (r < 0)
    return qel__fail((int)-r);
  return 0;
}

/* ---- connecting ---- */

static int qel__stack_new_handle(qel__channel *ch, uint16_t port_be16,
                                 int is_user, qel__send **out) {
  qel__send *s = (qel__send *)calloc(1, sizeof *s);
  if (!s)
    return ENOMEM;
  s->qhs_socket = ch->ch_socket;
  s->qhs_qep = ch->ch_qep;
  s->qhs_chan = ch;
  s->qhs_dport_be16 = port_be16;
  s->qhs_ip_proto = (ch->ch_type & QEL_CHTYPE_TCP) ? IPPROTO_TCP : IPPROTO_UDP;
  s->qhs_isuser = is_user ? 1 : 0;
  TAILQ_INSERT_TAIL(&ch->ch_sendhandleq[0], s, qhs_link);
  *out = s;
  return 0;
}

static void qel__stack_drop_handle(qel__channel *ch, qel__send *s) {
  TAILQ_REMOVE(&ch->ch_sendhandleq[0], s, qhs_link);
  qel__free_send(s);
}

/* The per-handle option: TCP_NODELAY for TCP, the TTL asked for UDP. */
static int qel__stack_handle_opt(qel__channel *ch, int ttl) {
  int v;
  if (ch->ch_type & QEL_CHTYPE_TCP) {
    v = 1;
    return bsd_socket_setsockopt(ch->ch_socket, IPPROTO_TCP, TCP_NODELAY,
                                 (char *)&v, sizeof v);
  }
  if (ttl <= 0)
    return 0;
  v = ttl;
  return bsd_socket_setsockopt(ch->ch_socket, IPPROTO_IP, IP_TTL, (char *)&v,
                               sizeof v);
}

/*
 * A stack socket whose connect failed (refused, timed out, reset) cannot
 * connect again: the channel goes on with a fresh socket bound to its port,
 * so that the caller may simply try again. The old socket goes first, as it
 * holds the port; without a fresh one the next connect answers EBADF.
 */
static void qel__stack_renew(qel__channel *ch, void *so) {
  qel__send_guard g(ch->ch_qep);
  if (ch->ch_socket != so || !(ch->ch_type & QEL_CHTYPE_STACK_BOUND) ||
      (ch->ch_type & QEL_CHTYPE_CONNECTED))
    return;
  bsd_socket_close(so);
  ch->ch_socket = nullptr;
  void *fresh = nullptr;
  if (qel__stack_socket(ch->ch_ipaddr_be32, ch->ch_port_be16,
                        (int)ch->ch_bindflags, &fresh) == 0)
    ch->ch_socket = fresh;
}

/*
 * A blocking connect waits in the stack for the peer; the send lock is not
 * held meanwhile. The channel is looked at again afterwards: an unbind or a
 * disconnect that came during the wait leaves it with another socket or
 * none, and the connect then reports ECONNABORTED.
 */
int qel__stack_send_connect(qel__channel *ch, const struct sockaddr_in *dest,
                            int ttl, qel_send_t *out, int is_user) {
  qel__ep *qep = ch->ch_qep;
  qel__send *s = nullptr;
  int rc;
  qel__lock(qep);
  if (!ch->ch_socket || !(ch->ch_type & QEL_CHTYPE_STACK_BOUND)) {
    qel__unlock(qep);
    return qel__fail(EBADF);
  }
  if (ch->ch_type & QEL_CHTYPE_CONNECTED) {
    const struct sockaddr_in *peer = (const struct sockaddr_in *)&ch->ch_peeraddr;
    if (dest && (dest->sin_addr.s_addr != peer->sin_addr.s_addr ||
                 dest->sin_port != peer->sin_port)) {
      qel__unlock(qep);
      return qel__fail(EISCONN);
    }
    if ((rc = qel__stack_new_handle(ch, peer->sin_port, is_user, &s))) {
      qel__unlock(qep);
      return qel__fail(rc);
    }
    if (!(ch->ch_type & QEL_CHTYPE_TCP) && (rc = qel__stack_handle_opt(ch, ttl))) {
      qel__stack_drop_handle(ch, s);
      qel__unlock(qep);
      return qel__fail(rc);
    }
    qel__unlock(qep);
    *out = s;
    return 0;
  }
  if (!dest || dest->sin_addr.s_addr == 0) {
    qel__unlock(qep);
    return qel__fail(EINVAL);
  }
  void *so = ch->ch_socket;
  struct sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_port = dest->sin_port;
  to.sin_addr = dest->sin_addr;
  qel__unlock(qep);
  rc = bsd_socket_connect(so, (const struct sockaddr *)&to, sizeof to);
  if (rc) {
    if (rc != EALREADY && rc != EINPROGRESS && rc != EISCONN)
      qel__stack_renew(ch, so);
    return qel__fail(rc);
  }
  qel__send_guard g(qep);
  if (ch->ch_socket != so || !(ch->ch_type & QEL_CHTYPE_STACK_BOUND))
    return qel__fail(ECONNABORTED);
  ch->ch_type |= QEL_CHTYPE_CONNECTED;
  memset(&ch->ch_peeraddr, 0, sizeof ch->ch_peeraddr);
  memcpy(&ch->ch_peeraddr, &to, sizeof to);
  if ((rc = qel__stack_new_handle(ch, to.sin_port, is_user, &s)))
    return qel__fail(rc);
  if ((rc = qel__stack_handle_opt(ch, ttl))) {
    qel__stack_drop_handle(ch, s);
    return qel__fail(rc);
  }
  *out = s;
  return 0;
}

/*
 * Waits, without the send lock, until the peer has acknowledged what the
 * socket still holds, or QEL_DRAIN_MS passed: the abortive close that
 * follows would otherwise throw queued data away.
 */
static void qel__stack_drain(void *so) {
  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    int queued = 0;
    if (bsd_socket_ioctl(so, QEL_SIOCOUTQ, (long)&queued) != 0 || queued <= 0)
      return;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long ms = (now.tv_sec - start.tv_sec) * 1000 +
              (now.tv_nsec - start.tv_nsec) / 1000000;
    if (ms >= QEL_DRAIN_MS)
      return;
    qel__wait_a_little();
  }
}

/*
 * Ends the channel's connection and leaves the channel bound to its port
 * with a fresh socket. The abortive close (linger 0) frees the port for that
 * re-bind at once. A re-bind that fails is reported; the channel is then
 * unbound.
 */
int qel__stack_send_disconnect(qel__send *h) {
  qel__channel *ch = h->qhs_chan;
  qel__ep *qep = ch->ch_qep;
  qel__lock(qep);
  if (!(ch->ch_type & QEL_CHTYPE_CONNECTED) || !ch->ch_socket) {
    qel__unlock(qep);
    return qel__fail(ENOTCONN);
  }
  void *so = ch->ch_socket;
  bool tcp = (ch->ch_type & QEL_CHTYPE_TCP) != 0;
  qel__unlock(qep);
  if (tcp)
    qel__stack_drain(so);
  qel__send_guard g(qep);
  if (!h->qhs_chan) {
    /* Another thread ended the connection during the drain and cut this
     * handle loose: its release is all that is left. */
    qel__free_send(h);
    return 0;
  }
  ch->ch_type &= ~(uint64_t)QEL_CHTYPE_CONNECTED;
  struct linger lg = {1, 0};
  int rc = bsd_socket_setsockopt(so, SOL_SOCKET, SO_LINGER, (char *)&lg,
                                 sizeof lg);
  if (rc) {
    fprintf(stderr, "[WARN] setting so_linger option failed, rc %d\n", rc);
    ch->ch_type |= QEL_CHTYPE_CONNECTED;
    return rc;
  }
  /* The other handles of this connection go with it. */
  TAILQ_REMOVE(&ch->ch_sendhandleq[0], h, qhs_link);
  qel__stack_cut_handles(ch);
  bsd_socket_close(so);
  ch->ch_socket = nullptr;
  memset(&ch->ch_peeraddr, 0, sizeof ch->ch_peeraddr);
  h->qhs_socket = nullptr;
  h->qhs_chan = nullptr;
  h->qhs_qep = nullptr;
  qel__free_send(h);
  TAILQ_REMOVE(&qep->qep_chanq, ch, ch_link);
  rc = 0;
  if (ch->ch_type & QEL_CHTYPE_STACK_BOUND) {
    void *fresh = nullptr;
    rc = qel__stack_socket(ch->ch_ipaddr_be32, ch->ch_port_be16,
                           (int)ch->ch_bindflags, &fresh);
    if (rc == 0) {
      ch->ch_socket = fresh;
      TAILQ_INSERT_TAIL(&qep->qep_chanq, ch, ch_link);
      return 0;
    }
  }
  /* No socket to go on with: the channel is unbound, its record kept. */
  qel__stack_release(ch, "qeltcp: unable to close channel (error %d)\n");
  TAILQ_INSERT_TAIL(&qep->qep_chan_retired, ch, ch_link);
  qel__channel *c;
  qep->qep_channel_mix = 0;
  TAILQ_FOREACH(c, &qep->qep_chanq, ch_link)
  if (c->ch_bindflags & QEL_BIND_STACK)
    qep->qep_channel_mix = 1;
  return rc ? qel__fail(rc) : 0;
}

/* ---- receive passes ---- */

/* Reads one stack channel without waiting: the result of the socket call,
 * or -EAGAIN for a channel that has nothing to read from. */
static ssize_t qel__stack_read(qel__channel *ch, int flags, void *buf,
                               size_t len, struct sockaddr_in *from) {
  if (!ch->ch_socket)
    return -EAGAIN;
  if (ch->ch_type & QEL_CHTYPE_TCP) {
    if (!(ch->ch_type & QEL_CHTYPE_CONNECTED))
      return -EAGAIN;
    return bsd_tcp_socket_recvfrom(ch->ch_socket, (char *)buf, len, flags,
                                   nullptr, nullptr);
  }
  int fromlen = sizeof *from;
  return bsd_udp_socket_recvfrom(ch->ch_socket, (char *)buf, len, flags,
                                 (struct sockaddr *)from, &fromlen);
}

static void qel__stack_fill(qel__channel *ch, qel_recv_info *info) {
  info->chan = ch;
  info->chan_context = ch->ch_ucontext;
  if (ch->ch_type & QEL_CHTYPE_TCP) {
    memset(&info->sin_to, 0, sizeof info->sin_to);
    info->sin_to.sin_family = AF_INET;
    info->sin_to.sin_port = ch->ch_port_be16;
    info->sin_to.sin_addr.s_addr = ch->ch_ipaddr_be32;
    memcpy(&info->sin_from, &ch->ch_peeraddr, sizeof info->sin_from);
  }
}

/*
 * One pass of qel_recvfrom over the endpoint's stack channels, in list
 * order, under the send lock. A channel that delivers moves to the end of
 * the list so that channels take turns; *got tells. A reset or abort is a
 * 0-byte message with errno set; another error is returned (positive) with
 * the channel in info.
 */
int qel__stack_recv_pass(qel__ep *qep, int flags, void *buf, size_t len,
                         qel_recv_info *info, bool *got) {
  *got = false;
  qel__send_guard g(qep);
  qel__channel *ch;
  TAILQ_FOREACH(ch, &qep->qep_chanq, ch_link) {
    if (!qel__is_stack_channel(ch))
      continue;
    ssize_t r = qel__stack_read(ch, flags, buf, len, &info->sin_from);
    if (r == -EAGAIN)
      continue;
    if (r == -ECONNABORTED || r == -ECONNRESET) {
      errno = (int)-r;
      r = 0;
    }
    qel__stack_fill(ch, info);
    if (r < 0)
      return qel__fail((int)-r);
    info->in_buffer = buf;
    info->msg_len = (uint32_t)r;
    TAILQ_REMOVE(&qep->qep_chanq, ch, ch_link);
    TAILQ_INSERT_TAIL(&qep->qep_chanq, ch, ch_link);
    *got = true;
    return 0;
  }
  return 0;
}

/*
 * One pass of qel_ext_recvmsg over the endpoint's stack channels, filling
 * slots from *res on; each slot brings its buffer and capacity. Returns
 * the new slot count.
 */
int qel__stack_recvmsg_pass(qel__ep *qep, int flags, qel_recv_info **info,
                            int recvmax, int res) {
  qel__send_guard g(qep);
  qel__channel *ch;
  TAILQ_FOREACH(ch, &qep->qep_chanq, ch_link) {
    if (res >= recvmax)
      break;
    if (!qel__is_stack_channel(ch))
      continue;
    qel_recv_info *slot = info[res];
    if (!slot)
      break;
    ssize_t r = qel__stack_read(ch, flags, slot->in_buffer, slot->msg_len,
                                &slot->sin_from);
    if (r == -ECONNABORTED || r == -ECONNRESET) {
      errno = (int)-r;
      r = 0;
    }
    if (r < 0)
      continue;
    qel__stack_fill(ch, slot);
    slot->msg_len = (uint32_t)r;
    res++;
  }
  return res;
}

/* ---- the TCP channel interface ---- */

/* The stack socket of a usable stack channel, or the errno why not. */
static int qel__ext_channel(qel_channel_t ch, void **so) {
  if (!ch)
    return EINVAL;
  if (!qel__is_stack_channel(ch))
    return EOPNOTSUPP;
  if (!ch->ch_socket)
    return EBADF;
  *so = ch->ch_socket;
  return 0;
}

QEL_EXPORT int qel_ext_listen(qel_channel_t ch) {
  if (!ch)
    return qel__fail(EINVAL);
  if (!(ch->ch_type & QEL_CHTYPE_TCP))
    return qel__fail(EOPNOTSUPP);
  void *so;
  int rc = qel__ext_channel(ch, &so);
  if (rc)
    return qel__fail(rc);
  rc = bsd_socket_listen(so, QEL_EXT_LISTEN_BACKLOG);
  return rc ? qel__fail(rc) : 0;
}

QEL_EXPORT int qel_ext_accept(qel_channel_t ch, struct sockaddr *sad, int *len,
                              void *rcontext, qel_channel_t *retch) {
  if (!ch || !retch || !sad || !len)
    return qel__fail(EINVAL);
  if (!(ch->ch_type & QEL_CHTYPE_TCP))
    return qel__fail(EOPNOTSUPP);
  /* The peer's address is kept from sad: it must hold an IPv4 one. */
  if (*len < (int)sizeof(struct sockaddr_in))
    return qel__fail(EINVAL);
  void *so;
  int rc = qel__ext_channel(ch, &so);
  if (rc)
    return qel__fail(rc);
  bsd::hstk_if_progress();
  void *nso = nullptr;
  rc = bsd_socket_accept(so, sad, len, &nso);
  if (rc)
    return qel__fail(rc);
  qel__ep *qep = ch->ch_qep;
  qel__send_guard g(qep);
  int one = 1;
  qel__channel *nch = nullptr;
  rc = bsd_socket_setsockopt(nso, IPPROTO_TCP, TCP_NODELAY, (char *)&one,
                             sizeof one);
  if (!rc && !(nch = (qel__channel *)calloc(1, sizeof *nch)))
    rc = ENOMEM;
  if (rc) {
    /* Nobody else holds the new connection: end it here. */
    bsd_socket_close(nso);
    return qel__fail(rc);
  }
  nch->ch_type = ch->ch_type | QEL_CHTYPE_CONNECTED;
  nch->ch_qep = qep;
  nch->ch_socket = nso;
  nch->ch_ucontext = rcontext;
  nch->ch_bindflags = ch->ch_bindflags;
  nch->ch_mif = ch->ch_mif;
  nch->ch_ipaddr_be32 = ch->ch_ipaddr_be32;
  nch->ch_port_be16 = ch->ch_port_be16;
  nch->ch_vlan_be16 = ch->ch_vlan_be16;
  memcpy(&nch->ch_peeraddr, sad, sizeof(struct sockaddr_in));
  nch->ch_fd = -1;
  for (auto &q : nch->ch_sendhandleq)
    TAILQ_INIT(&q);
  TAILQ_INIT(&nch->ch_tag_multiq);
  TAILQ_INIT(&nch->ch_mreq_blocked);
  TAILQ_INSERT_TAIL(&qep->qep_chanq, nch, ch_link);
  qep->qep_channel_mix = 1;
  *retch = nch;
  return 0;
}

QEL_EXPORT int qel_ext_send(qel_channel_t ch, void *buf, size_t paylen,
                            int flags, int *nbytes) {
  if (!ch || !nbytes)
    return qel__fail(EINVAL);
  if (!qel__is_stack_channel(ch))
    return qel__fail(EOPNOTSUPP);
  if (!(ch->ch_type & QEL_CHTYPE_CONNECTED) || !ch->ch_socket)
    return qel__fail(ENOTCONN);
  *nbytes = 0;
  if (qel__bad_range(buf, paylen))
    return qel__fail(EFAULT);
  void *so = ch->ch_socket;
  int tcp = (ch->ch_type & QEL_CHTYPE_TCP) ? 1 : 0;
  int mflags = (flags & QEL_SEND_DRYRUN) | ((flags & QEL_SEND_NONBLOCK) ? MSG_DONTWAIT : 0);
  /* The count is an int: beyond that the caller sends the rest again. */
  if (paylen > 0x7fffffff)
    paylen = 0x7fffffff;
  size_t off = 0;
  ssize_t r;
  do {
    r = bsd_socket_send(so, (char *)buf + off, paylen - off, mflags, tcp);
    if (r <= 0)
      break;
    off += (size_t)r;
    *nbytes = (int)off;
  } while (off < paylen && !(flags & QEL_SEND_NONBLOCK));
  if (r < 0)
    return qel__fail((int)-r);
  return 0;
}

/* Bytes the next read would return, read from nothing: for TCP all that
 * waits, for UDP the next datagram alone. */
static int qel__ext_peek_len(qel_channel_t ch, void *so, uint32_t *out) {
  bsd::hstk_if_progress();
  if (ch->ch_type & QEL_CHTYPE_TCP) {
    int n = 0;
    int rc = bsd_socket_ioctl(so, QEL_FIONREAD, (long)&n);
    if (rc)
      return rc;
    *out = n > 0 ? (uint32_t)n : 0;
    return 0;
  }
  void *scratch = malloc(QEL_UDP_PEEK_MAX);
  if (!scratch)
    return ENOMEM;
  ssize_t r = bsd_udp_socket_recvfrom(so, (char *)scratch, QEL_UDP_PEEK_MAX,
                                      MSG_PEEK | MSG_DONTWAIT, nullptr, nullptr);
  free(scratch);
  if (r == -EAGAIN) {
    *out = 0;
    return 0;
  }
  if (r < 0)
    return (int)-r;
  *out = (uint32_t)r;
  return 0;
}

QEL_EXPORT int qel_ext_recv(qel_channel_t ch, qel_recvmode mode, void *buf,
                            size_t len, qel_recv_info *info) {
  if (!ch || !info)
    return qel__fail(EINVAL);
  if (!qel__is_stack_channel(ch))
    return qel__fail(EOPNOTSUPP);
  void *so;
  int rc = qel__ext_channel(ch, &so);
  if (rc)
    return qel__fail(rc);
  int flags;
  switch (mode) {
  case QEL_RECV_DEFAULT:
  case QEL_RECV_BLOCK:
  case QEL_RECV_PEEK:
    flags = 0;
    break;
  case QEL_RECV_NONBLOCK:
    flags = MSG_DONTWAIT;
    break;
  case QEL_RECV_PEEK_MSG:
    flags = MSG_PEEK | MSG_DONTWAIT;
    break;
  default:
    return qel__fail(EINVAL);
  }
  ssize_t r;
  if (mode == QEL_RECV_PEEK) {
    uint32_t n = 0;
    if ((rc = qel__ext_peek_len(ch, so, &n)))
      return qel__fail(rc);
    r = n;
  } else {
    if (qel__bad_range(buf, len))
      return qel__fail(EFAULT);
    __atomic_add_fetch(&bsd::hstk_ref_count, 1, __ATOMIC_RELAXED);
    bsd::hstk_if_progress();
    if (ch->ch_type & QEL_CHTYPE_TCP)
      r = bsd_tcp_socket_recvfrom(so, (char *)buf, len, flags, nullptr, nullptr);
    else
      r = bsd_udp_socket_recvfrom(so, (char *)buf, len, flags, nullptr, nullptr);
    __atomic_sub_fetch(&bsd::hstk_ref_count, 1, __ATOMIC_RELAXED);
    if (r == -ECONNABORTED || r == -ECONNRESET) {
      errno = (int)-r;
      r = 0;
    }
  }
  if (r < 0)
    return qel__fail((int)-r);
  info->chan = ch;
  info->in_buffer = buf;
  info->msg_len = (uint32_t)r;
  memset(&info->sin_to, 0, sizeof info->sin_to);
  info->sin_to.sin_family = AF_INET;
  info->sin_to.sin_port = ch->ch_port_be16;
  info->sin_to.sin_addr.s_addr = ch->ch_ipaddr_be32;
  memcpy(&info->sin_from, &ch->ch_peeraddr, sizeof info->sin_from);
  return 0;
}

QEL_EXPORT int qel_ext_getchopt(qel_channel_t ch, int level, int optname,
                                void *optval, socklen_t *optlen) {
  void *so;
  int rc = qel__ext_channel(ch, &so);
  if (rc)
    return rc;
  if (!optval || !optlen || *optlen > 0x7fffffff)
    return EINVAL;
  int n = (int)*optlen;
  rc = bsd_socket_getsockopt(so, level, optname, (char *)optval, &n);
  if (rc == 0)
    *optlen = (socklen_t)n;
  return rc;
}

QEL_EXPORT int qel_ext_setchopt(qel_channel_t ch, int level, int optname,
                                void *optval, socklen_t optlen) {
  if (!ch)
    return EINVAL;
  if (!qel__is_stack_channel(ch))
    return EOPNOTSUPP;
  if ((!optval && optlen) || optlen > 0x7fffffff)
    return EINVAL;
  /* Multicast settings have no meaning on a TCP channel. */
  if ((ch->ch_type & QEL_CHTYPE_TCP) && level == IPPROTO_IP &&
      optname >= IP_MULTICAST_IF && optname <= IP_DROP_MEMBERSHIP)
    return EOPNOTSUPP;
  qel__send_guard g(ch->ch_qep);
  void *so;
  int rc = qel__ext_channel(ch, &so);
  if (rc)
    return rc;
  return bsd_socket_setsockopt(so, level, optname, (char *)optval, (int)optlen);
}

QEL_EXPORT int qel_ext_channel_type(qel_channel_t ch) {
  return ch && (ch->ch_type & QEL_CHTYPE_TCP) ? 1 : 0;
}
