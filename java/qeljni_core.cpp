/*
 * qeljni_core.cpp - the binding's state: start-up, tracing, the tables, the
 * receive-buffer pool, channel records and their unbinding, and the checks
 * every native applies to what Java hands it.
 *
 * Called by the natives (qeljni_natives.cpp, qeljni_recv.cpp); calls libqel
 * for initialisation and unbinding.
 */
#include <arpa/inet.h>
#include <stdarg.h>
#include <string.h>
#include <time.h>

#include "qeljni.h"

namespace qeljni {

pthread_mutex_t qeljni_mutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int> debug;
Table<DeviceRec> qdd_array("  Grew qdd_array from %d to %d\n");
Table<ChannelRec> qcd_array("  Grew qcd_array from %d to %d\n");
Table<SendRec> qsd_array("Grew qsd_array from %d to %d\n");
std::atomic<Selector *> selectors[kSelectors];

namespace {

long Start;                     /* start second of the trace clock */
pthread_once_t init_once = PTHREAD_ONCE_INIT;
RecvBuf *pool;                  /* free buffers, linked through link.next */
uint32_t next_serial = 1;

void init() {
  const char *dbg = getenv("QEL_DBG");
  debug.store(dbg ? (int)strtol(dbg, nullptr, 10) : 0,
              std::memory_order_relaxed);
  stamp_start();
  QJ_TRACE("QEL Version %s\n", QELJNI_VERSION);
  /* Without a driver the opens fail and say why. */
  (void)qel_init(QEL_API_VERSION);
}

}  // namespace

void trace(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  flockfile(stdout);
  stamp();
  vprintf(fmt, ap);
  fflush(stdout);
  funlockfile(stdout);
  va_end(ap);
}

RecvBuf *pool_get() {
  if (!pool) {
    auto *block = static_cast<RecvBuf *>(malloc(sizeof(RecvBuf) * kPoolBlock));
    if (!block) {
      errno = ENOMEM;
      return nullptr;
    }
    /* Blocks are never given back: buffers come and go without allocation. */
    for (int i = 0; i < kPoolBlock; i++)
      pool_put(&block[i]);
  }
  RecvBuf *b = pool;
  pool = reinterpret_cast<RecvBuf *>(b->link.next);
  return b;
}

void pool_put(RecvBuf *b) {
  b->link.next = reinterpret_cast<Link *>(pool);
  pool = b;
}

ChannelRec *channel_of(const void *ctx) {
  ChannelRec *ch = qcd_array.get(qcdi_of(ctx));
  return ch && ctx_of(ch) == ctx ? ch : nullptr;
}

int new_channel(DeviceRec *dev, ChannelRec **out) {
  auto *ch = static_cast<ChannelRec *>(calloc(1, sizeof(ChannelRec)));
  if (!ch)
    return -ENOMEM;
  ch->dev = dev;
  ch->queue.next = ch->queue.prev = &ch->queue;
  ch->limit = kQueueLimit;
  ch->serial = next_serial++;
  int i = qcd_array.take(ch);
  if (i < 0) {
    free(ch);
    return i;
  }
  ch->qcdi = i;
  *out = ch;
  return i;
}

void free_channel(ChannelRec *ch) {
  qcd_array.clear(ch->qcdi);
  while (!queue_empty(ch)) {
    Link *l = ch->queue.next;
    ch->queue.next = l->next;
    pool_put(buf_of(l));
  }
  free(ch);
}

void do_unbind(ChannelRec *ch) {
  QJ_TRACE("do_qel_unbind(qcdi=%d)\n", ch->qcdi);
  leave_selectors(ch);
  qel_unbind(ch->chan);
  free_channel(ch);
}

bool direct(JNIEnv *env, jobject buf, Span *s) {
  if (!buf)
    return false;
  s->base = static_cast<uint8_t *>(env->GetDirectBufferAddress(buf));
  s->cap = env->GetDirectBufferCapacity(buf);
  /* A heap buffer has neither; an empty direct buffer may have no address. */
  return s->cap > 0 ? s->base != nullptr : s->cap == 0;
}

bool array_of(JNIEnv *env, jbyteArray a, jsize n) {
  return a && env->GetArrayLength(a) >= n;
}

int ipv4_arg(JNIEnv *env, jstring s, struct in_addr *out, char *text,
             size_t textlen) {
  if (!s)
    return -EINVAL;
  const char *str = env->GetStringUTFChars(s, nullptr);
  if (!str)
    return -ENOMEM;
  int ok = inet_aton(str, out);
  snprintf(text, textlen, "%s", str);
  env->ReleaseStringUTFChars(s, str);
  return ok ? 0 : -EINVAL;
}

void put_addr(JNIEnv *env, jbyteArray a, jsize at, const sockaddr_in &sin) {
  jbyte b[6];
  memcpy(b, &sin.sin_addr.s_addr, 4);
  memcpy(b + 4, &sin.sin_port, 2);
  env->SetByteArrayRegion(a, at, 6, b);
}

}  // namespace qeljni

using namespace qeljni;

int check_init(void) {
  pthread_once(&init_once, init);
  return 0;
}

void stamp(void) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  printf("%ld.%ld: ", (long)tv.tv_sec - Start, (long)tv.tv_usec / 1000);
}

void stamp_start(void) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  if (!Start)
    Start = tv.tv_sec;
}

int qel_gettimeofday(struct timeval *tv, void *tz) {
  return gettimeofday(tv, static_cast<struct timezone *>(tz));
}
