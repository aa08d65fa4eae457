/*
 * qeljni_natives.cpp - natives of qelnio.QELJNI for endpoints, channels,
 * send handles and multicast: Java -> (index lookup, argument checks) ->
 * libqel.
 *
 * Each answers an index, a byte count or 0, or a negated errno value: -22
 * for a bad index, buffer or address, -12 when a table cannot grow. A send
 * libqel refuses answers its negated errno (the failure is also printed), so
 * a caller never takes a refused send for a sent one; the multicast calls
 * answer -1 on failure.
 */
#include <arpa/inet.h>
#include <net/if.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "qelnio_QELJNI.h"
#include "qeljni.h"

using namespace qeljni;

namespace {

/* Destination of a send from Java's address and port. */
bool dest_of(const in_addr &a, jint port, sockaddr_in *sin) {
  // The range is checked before the cast because uint16_t would turn 65536 into port 0 and -1 into
  // 65535.
  if (port < 0 || port > 0xffff)
    return false;
  memset(sin, 0, sizeof *sin);
  sin->sin_family = AF_INET;
  sin->sin_addr = a;
  // Network byte order: port 5000 (0x1388) is stored as the bytes 13 88.
  sin->sin_port = htons(uint16_t(port));
  return true;
}

/* libqel's failure as perror prints it. */
void report(const char *what, int rc) {
  // perror takes its text from errno, so rc has to be a positive errno here; membership flips a
  // negative one before calling.
  errno = rc;
  perror(what);
}

/* Joins or leaves a group: 0, or -1 with libqel's reason printed. */
int membership(JNIEnv *env, jint qcdi, jstring jgroup, bool join) {
  // A bad index or null group answers -EINVAL before anything is printed; failures past this point
  // print a reason and answer -1.
  ChannelRec *ch = qcd_array.get(qcdi);
  if (!ch || !jgroup)
    return -EINVAL;
  in_addr g;
  // Starts empty because ipv4_arg can fail before it fills text, and the trace below prints it
  // whatever the result.
  char text[64] = "";
  int rc = ipv4_arg(env, jgroup, &g, text, sizeof text);
  QJ_TRACE(join ? "mcast_join(%d, %s)\n" : "mcast_leave(%d, %s)\n", qcdi, text);
  if (rc == 0)
    rc = join ? qel_mcast_join(ch->chan, &g, nullptr)
              : qel_mcast_leave(ch->chan, &g);
  // A group that does not parse arrives here too, with the negative rc from ipv4_arg and no call
  // made to libqel.
  if (rc) {
    report(join ? "qel_mcast_join" : "qel_mcast_leave", rc < 0 ? -rc : rc);
    return -1;
  }
  return 0;
}

}  // namespace

// Finds the named interface in the kernel's list, then asks for its IPv4 address with a second
// ioctl on the same entry. Answers 0 with four bytes in addr, -ENXIO for an unknown name, or the
// negated errno of the failing call.
JNIEXPORT jint JNICALL Java_qelnio_QELJNI_qel_1iface_1to_1ipaddr(
    JNIEnv *env, jclass, jstring jname, jbyteArray addr) {
  check_init();
  if (!jname || !array_of(env, addr, 4))
    return -EINVAL;
  const char *name = env->GetStringUTFChars(jname, nullptr);
  if (!name)
    return -ENOMEM;
  QJ_TRACE("iface2ipaddr(%s)\n", name);
  int rc = 0;
  // The socket carries no traffic; the interface ioctls just need a descriptor to act on.
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    rc = -errno;
  } else {
    static_assert(sizeof(struct ifreq) == 40, "SIOCGIFCONF entries");
    // Room for 51 entries of 40 bytes (2048 / 40).
    char space[2048];
    struct ifconf ifc;
    ifc.ifc_len = sizeof space;
    ifc.ifc_buf = space;
    struct ifreq *found = nullptr;
    if (ioctl(s, SIOCGIFCONF, &ifc) < 0) {
      rc = -errno;
    } else {
      auto *ifr = reinterpret_cast<struct ifreq *>(space);
      // The kernel has replaced ifc_len with the bytes it filled in, so 120 means three entries.
      int n = ifc.ifc_len / int(sizeof *ifr);
      // The compare stops at IFNAMSIZ bytes, so the length test also turns away names too long to
      // be an interface name.
      for (int i = 0; i < n && !found; i++)
        if (strncmp(ifr[i].ifr_name, name, IFNAMSIZ) == 0 &&
            strlen(name) < IFNAMSIZ)
          found = &ifr[i];
      if (!found) {
        QJ_TRACE("  Interface %s not found\n", name);
        rc = -ENXIO;
      } else if (ioctl(s, SIOCGIFADDR, found) < 0) {
        rc = -errno;
        if (debug.load(std::memory_order_relaxed))
          perror("SIOCGIFADDR");
      } else {
        // SIOCGIFADDR used the name in the entry as its key and wrote the address into that same
        // entry.
        const auto *sin = reinterpret_cast<sockaddr_in *>(&found->ifr_addr);
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
        QJ_TRACE("  Found %s, addr = %s\n", name, text);
        env->SetByteArrayRegion(
            addr, 0, 4, reinterpret_cast<const jbyte *>(&sin->sin_addr));
      }
    }
    // Each failing branch has already saved errno in rc, so close cannot disturb the answer.
    close(s);
  }
  // Every path since the string was obtained ends here, so name stays valid for the traces and is
  // released once.
  env->ReleaseStringUTFChars(jname, name);
  return rc;
}

JNIEXPORT jint JNICALL Java_qelnio_QELJNI_qel_1open(JNIEnv *env, jclass,
                                                    jstring jaddr) {
  // Start-up must have run before qel_open below; later calls need an index that came from here,
  // so they do not repeat it.
  check_init();
  in_addr a;
  char text[64];
  int rc = ipv4_arg(env, jaddr, &a, text, sizeof text);
  if (rc)
    return rc;
  QJ_TRACE("qelopen(%s)\n", text);
  DeviceRec *d;
  int qddi;
  {
    // The lock covers only the allocation and the slot, and is dropped before qel_open, which can
    // wait.
    Lock g;
    d = static_cast<DeviceRec *>(calloc(1, sizeof *d));
    if (!d)
      return -ENOMEM;
    // The endpoint gets its receive buffer up front; pool_get leaves the reason in errno when it
    // has none.
    if (!(d->rxbuf = pool_get())) {
      rc = -errno;
      free(d);
      return rc;
    }
    // The slot is reserved before the endpoint is opened, so a table that cannot grow leaves no
    // open endpoint to undo. The first index is 1, and a freed lower index is reused first.
    qddi = qdd_array.take(d);
    if (qddi < 0) {
      pool_put(d->rxbuf);
      free(d);
      return qddi;
    }
    d->qddi = qddi;
  }
  /* Java threads call in at once: the endpoint gets its own locks. */
  rc = qel_open(&a, QEL_OPEN_THREAD_SAFE, &d->dev);
  if (rc) {
    QJ_TRACE("qel_open() failed, rc=%d\n", rc);
    Lock g;
    // The slot is emptied before the record is freed, so later lookups of this index find nothing.
    qdd_array.clear(qddi);
    pool_put(d->rxbuf);
    free(d);
    return neg(rc);
  }
  d->fd = qel_device_handle(d->dev);
  QJ_TRACE("  opened - qddi=%d, qddp=%p, dev=%p \n", qddi, (void *)d,
           (void *)d->dev);
  return qddi;
}

JNIEXPORT jint JNICALL Java_qelnio_QELJNI_qel_1close(JNIEnv *, jclass,
                                                     jint qddi) {
  QJ_TRACE("qel_close(qddi=%d)\n", qddi);
  DeviceRec *d;
  {
    // Held from lookup to clearing the slot, so of two closes of one index only the first gets the
    // record. do_unbind relies on this lock and must not take it again.
    Lock g;
    if (!(d = qdd_array.get(qddi)))
      return -EINVAL;
    // do_unbind empties slots but the table never shrinks, so unbinding while walking it skips
    // nothing.
    for (int i = 1; i < qcd_array.size(); i++) {
      ChannelRec *ch = qcd_array.get(i);
      if (ch && ch->dev == d)
        do_unbind(ch);
    }
    qdd_array.clear(qddi);
    // NULL while a select has the buffer, in which case there is nothing to return here.
    if (d->rxbuf)
      pool_put(d->rxbuf);
  }
  // The endpoint is closed after its channels are unbound and its index no longer resolves.
  qel_close(d->dev);
  free(d);
  QJ_TRACE("  closed qddi=%d\n", qddi);
  return 0;
}

JNIEXPORT jint JNICALL Java_qelnio_QELJNI_qel_1bind(JNIEnv *env, jclass,
                                                    jint qddi, jstring jaddr,
                                                    jint flags, jint port) {
  in_addr a;
  char text[64];
  // A null address is allowed and selects qel_bind below instead of qel_bind_addr.
  if (jaddr) {
    int rc = ipv4_arg(env, jaddr, &a, text, sizeof text);
    if (rc)
      return rc;
    QJ_TRACE("qel_bind(%d, %s, 0x%x, %d)\n", qddi, text, flags, port);
  } else {
    QJ_TRACE("qel_bind(%d, null, 0x%x, %d)\n", qddi, flags, port);
  }
  DeviceRec *d = qdd_array.get(qddi);
  if (!d)
    return -EINVAL;
  ChannelRec *ch;
  int qcdi;
  {
    // The record must exist before the bind, since the context given to libqel is built from its
    // index and serial: serial 5 at index 3 gives 0x0000000500000003.
    Lock g;
    if ((qcdi = new_channel(d, &ch)) < 0)
      return qcdi;
  }
  int rc = jaddr ? qel_bind_addr(d->dev, &a, flags, port, ctx_of(ch), &ch->chan)
                 : qel_bind(d->dev, flags, port, ctx_of(ch), &ch->chan);
  QJ_TRACE("  qel_bind(%d, 0x%x) rc=%d\n", qddi, flags, rc);
  if (rc) {
    Lock g;
    // free_channel and not do_unbind, because libqel holds no channel to unbind.
    free_channel(ch);
    return neg(rc);
  }
  QJ_TRACE("  qel_bind return qcdi=%d\n", qcdi);
  return qcdi;
}

JNIEXPORT jint JNICALL Java_qelnio_QELJNI_qel_1unbind(JNIEnv *, jclass,
                                                      jint qcdi) {
  // Lookup and unbind share one lock, so a second unbind of the same index finds an empty slot and
  // answers -EINVAL.
  Lock g;
  ChannelRec *ch = qcd_array.get(qcdi);
  if (!ch) {
    QJ_TRACE("qel_unbind, bad qcdi=%d\n", qcdi);
    return -EINVAL;
  }
  do_unbind(ch);
  return 0;
}

JNIEXPORT jint JNICALL Java_qelnio_QELJNI_qel_1getaddress(JNIEnv *env, jclass,
                                                          jint qcdi,
                                                          jbyteArray addr) {
  ChannelRec *ch = qcd_array.get(qcdi);
  // Six bytes: four of address and two of port.
  if (!ch || !array_of(env, addr, 6))
    return -EINVAL;
  sockaddr_in sin;
  int rc = qel_getaddress(ch->chan, &sin);
  if (rc)
    return neg(rc);
  if (debug.load(std::memory_order_relaxed)) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text);
    trace("addr = %s:%d\n", text, ntohs(sin.sin_port));
  }
  put_addr(env, addr, 0, sin);
  return 0;
}

JNIEXPORT jint JNICALL Java_qelnio_QELJNI_qel_1send_1connect(
    JNIEnv *env, jclass, jint qcdi, jstring jdest, jint port, jint ttl) {
  ChannelRec *ch = qcd_array.get(qcdi);
  if (!ch)
    return -EINVAL;
  in_addr a;
  char text[64];
  sockaddr_in dest;
  int rc = ipv4_arg(env, jdest, &a, text, sizeof text);
  if (rc)
    return rc;
  // Address and port are checked before a record is taken, so these failures have nothing to undo.
  if (!dest_of(a, port, &dest))
    return -EINVAL;
  QJ_TRACE("qel_send_connect()ing to %s:%d\n", text, port);
  SendRec *s;
  int qsdi;
  {
    Lock g;
    s = static_cast<SendRec *>(calloc(1, sizeof *s));
    if (!s)
      return -ENOMEM;
    if ((qsdi = qsd_array.take(s)) < 0) {
      free(s);
      return qsdi;
    }
    s->qsdi = qsdi;
  }
  // Called without the lock because connecting can wait; the index is already reserved.
  rc = qel_send_connect(ch->chan, &dest, 0, ttl, &s->handle);
  if (rc) {
    report("qel_connect", rc);
    Lock g;
    qsd_array.clear(qsdi);
    free(s);
    return neg(rc);
  }
  QJ_TRACE("  qel_send_connect successful");
  return qsdi;
}

JNIEXPORT jint JNICALL Java_qelnio_QELJNI_qel_1send_1disconnect(JNIEnv *,
                                                                jclass,
                                                                jint qsdi) {
  SendRec *s;
  {
    // Lookup and clearing are one step under the lock, so only one caller can obtain the record
    // and free it.
    Lock g;
    if (!(s = qsd_array.get(qsdi)))
      return -EINVAL;
    qsd_array.clear(qsdi);
  }
  /* A handle whose channel is gone answers ENOTCONN; the record goes all
   * the same. */
  qel_send_disconnect(s->handle);
  free(s);
  return 0;
}

JNIEXPORT jint JNICALL Java_qelnio_QELJNI_qel_1send(JNIEnv *env, jclass,
                                                    jint qsdi, jobject buf,
                                                    jint pos, jint lim) {
  SendRec *s = qsd_array.get(qsdi);
  Span b;
  // The order matters: direct fills b, which within then reads. With capacity 100, pos 10 and lim
  // 60 pass, while lim 110 answers -EINVAL.
  if (!s || !direct(env, buf, &b) || !within(b, pos, lim))
    return -EINVAL;
  QJ_TRACE("qel_send(qsdi=%d)\n", qsdi);
  QJ_TRACE("send - ptr=%p pos=%d, lim=%d\n", (void *)b.base, pos, lim);
  int rc = qel_send(s->handle, b.base + pos, size_t(lim - pos), 0);
  if (rc) {
    report("qel_send", rc);
    return -rc;
  }
  QJ_TRACE("  qel_send successful!");
  // The byte count, 50 for pos 10 and lim 60; an empty range that libqel accepts answers 0.
  return lim - pos;
}

JNIEXPORT jint JNICALL Java_qelnio_QELJNI_qel_1sendto(JNIEnv *env, jclass,
                                                      jint qcdi,
                                                      jbyteArray jdest,
                                                      jint port, jobject buf,
                                                      jint pos, jint lim) {
  ChannelRec *ch = qcd_array.get(qcdi);
  Span b;
  if (!ch || !array_of(env, jdest, 4) || !direct(env, buf, &b) ||
      !within(b, pos, lim))
    return -EINVAL;
  in_addr a;
  // The array already holds the address in network order, so it is copied as it is; the length
  // check above keeps this read inside the array.
  env->GetByteArrayRegion(jdest, 0, 4, reinterpret_cast<jbyte *>(&a));
  sockaddr_in dest;
  if (!dest_of(a, port, &dest))
    return -EINVAL;
  // Tested by hand so that the address is turned into text only when tracing.
  if (debug.load(std::memory_order_relaxed)) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    trace("sendto addr=%s, port=%d\n", text, port);
    trace("sending on channel %d\n", qcdi);
  }
  int rc = qel_sendto(ch->chan, &dest, b.base + pos, size_t(lim - pos), 0);
  if (rc) {
    report("qel_sendto", rc);
    return -rc;
  }
  QJ_TRACE("qel_sendto successful!");
  return lim - pos;
}

JNIEXPORT jint JNICALL Java_qelnio_QELJNI_qel_1mcast_1join(JNIEnv *env,
                                                           jclass, jint qcdi,
                                                           jstring jgroup) {
  return membership(env, qcdi, jgroup, true);
}

JNIEXPORT jint JNICALL Java_qelnio_QELJNI_qel_1mcast_1leave(JNIEnv *env,
                                                            jclass, jint qcdi,
                                                            jstring jgroup) {
  return membership(env, qcdi, jgroup, false);
}
