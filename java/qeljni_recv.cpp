/*
 * qeljni_recv.cpp - receiving natives of qelnio.QELJNI: the direct receive
 * from an endpoint, per-channel receive queues and selectors.
 *
 * libqel receives per endpoint, Java waits per channel. A select receives
 * from the endpoints of its channels into pool buffers and queues each
 * datagram on the channel it belongs to, whichever selector that channel is
 * registered with (the context a channel is bound with names it); it
 * answers a channel of its own with queued data. qel_receive takes the
 * oldest datagram of a channel.
 *
 * Queues, selector lists and the pool are guarded by qeljni_mutex, which a
 * select releases around each endpoint receive.
 */
#include <arpa/inet.h>
#include <string.h>

#include "qelnio_QELJNI.h"
#include "qeljni.h"

using namespace qeljni;

namespace {

unsigned null_msgs; /* zero-length datagrams since load, under the mutex */

Selector *selector_at(jint si) {
  return si >= 1 && si < kSelectors
             ? selectors[si].load(std::memory_order_acquire)
             : nullptr;
}

/* Grows a list of pointers by kTableGrow when it has no room for `need`. */
template <class T>
bool room(T ***list, int *cap, int need) {
  if (need <= *cap)
    return true;
  auto *n = static_cast<T **>(
      realloc(*list, sizeof(T *) * size_t(*cap + kTableGrow)));
  if (!n)
    return false;
  *list = n;
  *cap += kTableGrow;
  return true;
}

/* The devices of the registered channels, in channel order, each once. The
 * caller made room for nchan devices. */
void rebuild_devices(Selector *sel) {
  QJ_TRACE("Building registered dev list for sel %d\n", sel->index);
  sel->ndev = 0;
  for (int i = 0; i < sel->nchan; i++) {
    DeviceRec *d = sel->chans[i]->dev;
    int j = 0;
    while (j < sel->ndev && sel->devs[j] != d)
      j++;
    if (j == sel->ndev) {
      sel->devs[sel->ndev++] = d;
      QJ_TRACE("  added device %d from channel %d\n", d->qddi,
               sel->chans[i]->qcdi);
    }
  }
}

int position_of(const Selector *sel, const ChannelRec *ch) {
  for (int i = 0; i < sel->nchan; i++)
    if (sel->chans[i] == ch)
      return i;
  return -1;
}

/* A buffer a receive did not keep: back to its device, or to the pool when
 * another select gave the device one meanwhile. */
void give_back(DeviceRec *d, RecvBuf *b) {
  if (!d->rxbuf)
    d->rxbuf = b;
  else
    pool_put(b);
}

void enqueue(ChannelRec *ch, RecvBuf *b) {
  Link *tail = ch->queue.prev;
  b->link.next = &ch->queue;
  b->link.prev = tail;
  tail->next = &b->link;
  ch->queue.prev = &b->link;
  ch->queued.store(ch->queued.load(std::memory_order_relaxed) +
                       b->info.msg_len,
                   std::memory_order_relaxed);
}

RecvBuf *dequeue(ChannelRec *ch) {
  Link *l = ch->queue.next;
  ch->queue.next = l->next;
  l->next->prev = &ch->queue;
  RecvBuf *b = buf_of(l);
  ch->queued.store(ch->queued.load(std::memory_order_relaxed) -
                       b->info.msg_len,
                   std::memory_order_relaxed);
  return b;
}

void trace_sender(const sockaddr_in &from) {
  const auto *a = reinterpret_cast<const uint8_t *>(&from.sin_addr);
  trace("  sender = %d.%d.%d.%d : %d\n", a[0], a[1], a[2], a[3],
        ntohs(from.sin_port));
}

}  // namespace

void qeljni::leave_selectors(ChannelRec *ch) {
  for (int n = 1; n < kSelectors && ch->selbits; n++) {
    if (!(ch->selbits & (1u << n)))
      continue;
    Selector *sel = selectors[n].load(std::memory_order_relaxed);
    int pos = position_of(sel, ch);
    memmove(&sel->chans[pos], &sel->chans[pos + 1],
            sizeof(ChannelRec *) * size_t(sel->nchan - pos - 1));
    sel->nchan--;
    /* The rotation goes on from the channel that took this one's place. */
    if (pos <= sel->last)
      sel->last--;
    ch->selbits &= ~(1u << n);
    rebuild_devices(sel);
  }
}

JNIEXPORT jint JNICALL Java_qelnio_QELJNI_qel_1recvfrom(JNIEnv *env, jclass,
                                                        jint qddi, jint mode,
                                                        jobject buf, jint pos,
                                                        jint cap,
                                                        jbyteArray jinfo) {
  DeviceRec *d = qdd_array.get(qddi);
  Span b;
  if (!d || !direct(env, buf, &b) || !within(b, 0, cap) ||
      !within(b, 0, pos) || !array_of(env, jinfo, 14))
    return -EINVAL;
  QJ_TRACE("qel_recvfrom(qddi=%d, mode=%d)\n", qddi, mode);
  QJ_TRACE("  pos=%d, cap=%d\n", pos, cap);
  qel_recv_info info;
  memset(&info, 0, sizeof info);
  int rc = qel_recvfrom(d->dev, qel_recvmode(mode), b.base, size_t(cap), &info);
  QJ_TRACE("  recvfrom rc = %d, msglen = %d\n", rc, (int)info.msg_len);
  if (rc == EAGAIN)
    return 0;
  if (rc)
    return neg(rc);
  uint32_t got = info.msg_len < uint32_t(cap) ? info.msg_len : uint32_t(cap);
  put_addr(env, jinfo, 0, info.sin_from);
  put_addr(env, jinfo, 6, info.sin_to);
  jbyte len[2] = {jbyte(got >> 8), jbyte(got)};
  env->SetByteArrayRegion(jinfo, 12, 2, len);
  int qcdi = qcdi_of(info.chan_context);
  if (debug.load(std::memory_order_relaxed)) {
    char to[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &info.sin_to.sin_addr, to, sizeof to);
    trace("    dest=%s:%d\n", to, ntohs(info.sin_to.sin_port));
    const auto *a = reinterpret_cast<const uint8_t *>(&info.sin_from.sin_addr);
    trace("sender = %d.%d.%d.%d : %d\n", a[0], a[1], a[2], a[3],
          ntohs(info.sin_from.sin_port));
    trace("%s %d bytes on channel %d\n",
          mode == QEL_RECV_PEEK ? "Peeked" : "Received", (int)got, qcdi);
  }
  return qcdi;
}

JNIEXPORT jint JNICALL Java_qelnio_QELJNI_qel_1receive(JNIEnv *env, jclass,
                                                       jint qcdi, jobject buf,
                                                       jint pos, jint len,
                                                       jbyteArray jfrom) {
  ChannelRec *ch = qcd_array.get(qcdi);
  Span b;
  if (!ch || !direct(env, buf, &b) || !within(b, 0, len) ||
      !within(b, 0, pos) || !array_of(env, jfrom, 6))
    return -EINVAL;
  if (ch->queued.load(std::memory_order_relaxed) == 0) {
    QJ_TRACE("qel_receive: no data");
    return 0;
  }
  uint32_t n;
  sockaddr_in from;
  {
    Lock g;
    /* Another receiver on this channel may have taken the last one. */
    if (queue_empty(ch))
      return 0;
    RecvBuf *r = dequeue(ch);
    /* A datagram longer than a receive buffer was cut to its size. */
    n = r->info.msg_len < kRecvData ? r->info.msg_len : kRecvData;
    if (n > uint32_t(len))
      n = uint32_t(len);
    memcpy(b.base, r->data, n);
    from = r->info.sin_from;
    pool_put(r);
  }
  put_addr(env, jfrom, 0, from);
  if (debug.load(std::memory_order_relaxed)) {
    trace("qel_receive(qcdi=%d)\n", qcdi);
    trace("  Received %d bytes on channel %d\n", (int)n, qcdi);
    trace_sender(from);
  }
  return jint(n);
}

JNIEXPORT jint JNICALL Java_qelnio_QELJNI_qel_1selector_1create(JNIEnv *,
                                                                jclass) {
  Lock g;
  for (int n = 1; n < kSelectors; n++) {
    if (selectors[n].load(std::memory_order_relaxed))
      continue;
    auto *sel = static_cast<Selector *>(calloc(1, sizeof(Selector)));
    if (!sel)
      return -ENOMEM;
    sel->index = n;
    sel->last = -1; /* the first scan starts at the first channel */
    selectors[n].store(sel, std::memory_order_release);
    return n;
  }
  return -ENFILE;
}

JNIEXPORT jint JNICALL Java_qelnio_QELJNI_qel_1register(JNIEnv *, jclass,
                                                        jint si, jint qcdi) {
  Lock g;
  Selector *sel = selector_at(si);
  ChannelRec *ch = qcd_array.get(qcdi);
  if (!sel || !ch)
    return -EINVAL;
  if (ch->selbits & (1u << si))
    return 0;
  if (!room(&sel->chans, &sel->chancap, sel->nchan + 1) ||
      !room(&sel->devs, &sel->devcap, sel->nchan + 1))
    return -ENOMEM;
  sel->chans[sel->nchan++] = ch;
  ch->selbits |= 1u << si;
  rebuild_devices(sel);
  return 0;
}

JNIEXPORT jint JNICALL Java_qelnio_QELJNI_qel_1select(JNIEnv *, jclass,
                                                      jint si, jint mode) {
  Selector *sel = selector_at(si);
  if (!sel)
    return -EINVAL;
  Lock g;
  if (sel->nchan == 0)
    return 0;
  /* Queued data first, resuming after the channel answered last so that
   * every channel with data gets its turn. */
  int start = sel->last + 1 < sel->nchan ? sel->last + 1 : 0;
  for (int k = 0; k < sel->nchan; k++) {
    int pos = (start + k) % sel->nchan;
    if (!queue_empty(sel->chans[pos])) {
      sel->last = pos;
      return sel->chans[pos]->qcdi;
    }
  }
  for (int i = 0; i < sel->ndev; i++) {
    DeviceRec *d = sel->devs[i];
    for (;;) {
      /* The buffer leaves the device while the lock is down, so that a
       * select of another selector on this device receives into its own. */
      RecvBuf *b = d->rxbuf;
      d->rxbuf = nullptr;
      if (!b && !(b = pool_get()))
        return -errno;
      g.unlock();
      int rc = qel_recvfrom(d->dev, qel_recvmode(mode), b->data, kRecvData,
                            &b->info);
      g.lock();
      if (rc == 0 && b->info.msg_len == 0) {
        printf("null msg %u\n", ++null_msgs);
        fflush(stdout);
        give_back(d, b);
        continue;
      }
      if (rc) {
        give_back(d, b);
        if (rc == ENXIO || rc == EAGAIN)
          break;
        return neg(rc);
      }
      ChannelRec *ch = channel_of(b->info.chan_context);
      if (!ch) { /* unbound while the lock was down */
        give_back(d, b);
        break;
      }
      if (ch->queued.load(std::memory_order_relaxed) > ch->limit) {
        QJ_TRACE("  dropping, full=%d\n", (int)ch->limit);
        give_back(d, b);
        break;
      }
      enqueue(ch, b);
      if (!d->rxbuf)
        d->rxbuf = pool_get(); /* else the next receive here takes one */
      if (ch->selbits & (1u << si)) {
        QJ_TRACE("  received data on registered %d\n", ch->qcdi);
        sel->last = position_of(sel, ch);
        return ch->qcdi;
      }
      break;
    }
    /* Another thread may have changed the lists while the lock was down. */
    if (i >= sel->ndev)
      break;
  }
  return 0;
}

JNIEXPORT jint JNICALL Java_qelnio_QELJNI_qel_1get_1max_1rxqueue(JNIEnv *,
                                                                 jclass,
                                                                 jint qcdi) {
  ChannelRec *ch = qcd_array.get(qcdi);
  if (!ch)
    return -EINVAL;
  Lock g;
  return jint(ch->limit);
}

JNIEXPORT jint JNICALL Java_qelnio_QELJNI_qel_1set_1max_1rxqueue(JNIEnv *,
                                                                 jclass,
                                                                 jint qcdi,
                                                                 jint limit) {
  ChannelRec *ch = qcd_array.get(qcdi);
  if (!ch || limit <= 0)
    return -EINVAL;
  Lock g;
  ch->limit = uint32_t(limit);
  return 0;
}
