/*
 * qeljni.h - inside libqeljni, the native half of qelnio.QELJNI and
 * rawqel.RawQELJNI.
 *
 * Java holds no pointers: endpoints, channels, send handles and selectors
 * are small positive indexes into process-wide tables kept here. Natives
 * (qeljni_natives.cpp, qeljni_recv.cpp; qeljni_raw.cpp forwards) check
 * their arguments, translate indexes to records and call libqel. Records,
 * tables, the receive-buffer pool and start-up live in qeljni_core.cpp.
 *
 * Locking: qeljni_mutex guards taking and releasing table slots, the pool,
 * channel queues and selector lists. It is never held across a libqel call
 * that can wait (open, bind, send connect, receive). Index lookups take no
 * lock: table slots never move once made, so a lookup is safe while another
 * thread grows the table; releasing a handle that another thread is using
 * stays the caller's fault, as in libqel.
 */
#ifndef QELJNI_H
#define QELJNI_H

#include <errno.h>
#include <jni.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>

#include <atomic>
#include <new>

#include "qel.h"

/* The binding's helpers, exported beside the natives. */
#define QELJNI_EXPORT __attribute__((visibility("default")))
extern "C" {
/* Start-up, once per process whatever the number of first callers; 0. */
QELJNI_EXPORT int check_init(void);
/* Prints the trace prefix "<seconds since start>.<milliseconds>: ". */
QELJNI_EXPORT void stamp(void);
/* Records the start second of the trace clock (first call only). */
QELJNI_EXPORT void stamp_start(void);
/* The C library's gettimeofday. */
QELJNI_EXPORT int qel_gettimeofday(struct timeval *tv, void *tz);
}

namespace qeljni {

static_assert(sizeof(void *) == 8, "the binding is built for 64-bit JVMs");

constexpr uint32_t kRecvData = 9000;      /* bytes of one receive buffer */
constexpr uint32_t kQueueLimit = 262144;  /* initial queue limit of a channel */
constexpr int kTableGrow = 50;            /* slots added when a table is full */
constexpr int kSelectors = 32;            /* selector slots; 1 to 31 used */
constexpr int kPoolBlock = 1024;          /* buffers allocated at once */

struct Link {
  Link *next, *prev;
};

/* One datagram: received into by a select, queued on its channel. */
struct RecvBuf {
  uint8_t data[kRecvData];
  qel_recv_info info;
  Link link;
};
static_assert(sizeof(qel_recv_info) == 72, "libqel's receive record");
static_assert(sizeof(RecvBuf) == 9088, "receive buffer layout");

struct DeviceRec {
  qel_device_t dev;
  int fd;          /* qel_device_handle */
  int qddi;
  RecvBuf *rxbuf;  /* a select receives into it; NULL while one does */
};
static_assert(sizeof(DeviceRec) == 24, "device record layout");

struct ChannelRec {
  qel_channel_t chan;
  int qcdi;
  uint32_t serial;  /* with qcdi, the context libqel hands back (ctx_of) */
  DeviceRec *dev;
  Link queue;       /* oldest first; the link itself is the sentinel */
  uint32_t limit;
  /* Nonzero exactly while datagrams are queued (none has length 0), so a
   * receiver may test it without the lock. */
  std::atomic<uint32_t> queued;
  uint32_t selbits; /* bit n: registered with selector n */
};

struct SendRec {
  qel_send_t handle;
  int qsdi;
};

struct Selector {
  int index;
  int ndev, devcap;
  DeviceRec **devs;  /* devices of the channels, in channel order, once each */
  int last;          /* list position of the channel answered last */
  int nchan, chancap;
  ChannelRec **chans; /* in registration order */
};
static_assert(sizeof(Selector) == 48, "selector record layout");

/*
 * A table of record pointers indexed from 1. Slots live in chunks of
 * kTableGrow that never move; a full table gains a chunk, and the chunk
 * directory, when it must grow, is copied and the old copy kept, since a
 * lock-free reader may still be looking at it.
 */
template <class T>
class Table {
 public:
  explicit constexpr Table(const char *grow_fmt) : grow_fmt_(grow_fmt) {}

  /* The record at i, or NULL for an index out of range or an empty slot. */
  T *get(long i) const {
    if (i <= 0 || i >= size_.load(std::memory_order_acquire))
      return nullptr;
    Dir *d = dir_.load(std::memory_order_acquire);
    return d->chunk[i / kTableGrow]->slot[i % kTableGrow].load(
        std::memory_order_acquire);
  }
  int size() const { return size_.load(std::memory_order_relaxed); }

  /* Under qeljni_mutex: the lowest free index for rec, or -ENOMEM when the
   * table cannot grow. */
  int take(T *rec);
  /* Under qeljni_mutex. */
  void clear(int i) {
    slot(i).store(nullptr, std::memory_order_release);
    if (i < hint_)
      hint_ = i;
  }

 private:
  struct Chunk {
    std::atomic<T *> slot[kTableGrow];
  };
  struct Dir {
    Dir *prev; /* retired directories stay readable */
    int cap;
    Chunk *chunk[];
  };
  std::atomic<T *> &slot(int i) const {
    return dir_.load(std::memory_order_relaxed)
        ->chunk[i / kTableGrow]
        ->slot[i % kTableGrow];
  }
  bool grow();

  const char *grow_fmt_;
  std::atomic<Dir *> dir_{nullptr};
  std::atomic<int> size_{0};
  int hint_ = 1; /* no free slot below it */
};

/* Globals (qeljni_core.cpp). */
extern pthread_mutex_t qeljni_mutex;
extern std::atomic<int> debug; /* QEL_DBG */
extern Table<DeviceRec> qdd_array;
extern Table<ChannelRec> qcd_array;
extern Table<SendRec> qsd_array;
extern std::atomic<Selector *> selectors[kSelectors];

class Lock {
 public:
  Lock() { lock(); }
  ~Lock() {
    if (held_)
      unlock();
  }
  Lock(const Lock &) = delete;
  Lock &operator=(const Lock &) = delete;
  void lock() {
    pthread_mutex_lock(&qeljni_mutex);
    held_ = true;
  }
  void unlock() {
    held_ = false;
    pthread_mutex_unlock(&qeljni_mutex);
  }

 private:
  bool held_ = false;
};

/* Trace lines when QEL_DBG is nonzero, each after a stamp. */
void trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
#define QJ_TRACE(...)              \
  do {                             \
    if (::qeljni::debug.load(std::memory_order_relaxed)) \
      ::qeljni::trace(__VA_ARGS__); \
  } while (0)

template <class T>
bool Table<T>::grow() {
  int size = size_.load(std::memory_order_relaxed);
  int used = size / kTableGrow;
  Dir *d = dir_.load(std::memory_order_relaxed);
  void *mem = malloc(sizeof(Chunk));
  if (!mem)
    return false;
  Chunk *c = new (mem) Chunk{}; /* every slot empty */
  if (!d || used == d->cap) {
    int cap = d ? 2 * d->cap : 4;
    Dir *nd = static_cast<Dir *>(malloc(sizeof(Dir) + sizeof(Chunk *) * cap));
    if (!nd) {
      free(mem);
      return false;
    }
    nd->prev = d;
    nd->cap = cap;
    for (int i = 0; i < used; i++)
      nd->chunk[i] = d->chunk[i];
    d = nd;
  }
  d->chunk[used] = c;
  dir_.store(d, std::memory_order_release);
  size_.store(size + kTableGrow, std::memory_order_release);
  QJ_TRACE(grow_fmt_, size, size + kTableGrow);
  return true;
}

template <class T>
int Table<T>::take(T *rec) {
  int size = size_.load(std::memory_order_relaxed);
  int i = hint_;
  while (i < size && slot(i).load(std::memory_order_relaxed))
    i++;
  if (i >= size) {
    if (!grow())
      return -ENOMEM;
    i = size ? size : 1;
  }
  slot(i).store(rec, std::memory_order_release);
  hint_ = i + 1;
  return i;
}

/* Buffer pool, under qeljni_mutex. get sets errno and answers NULL when the
 * pool cannot grow. */
RecvBuf *pool_get();
void pool_put(RecvBuf *b);

/* The context a channel is bound with: its index and serial, not its
 * address, so that a datagram received while another thread unbinds the
 * channel finds no record rather than a freed one. */
inline void *ctx_of(const ChannelRec *ch) {
  return reinterpret_cast<void *>((uintptr_t(ch->serial) << 32) |
                                  uint32_t(ch->qcdi));
}
inline int qcdi_of(const void *ctx) {
  return int(uint32_t(reinterpret_cast<uintptr_t>(ctx)));
}
/* Under qeljni_mutex: the live channel the context names, or NULL. */
ChannelRec *channel_of(const void *ctx);

/* Under qeljni_mutex: a new record with its index, or a negated errno. */
int new_channel(DeviceRec *dev, ChannelRec **out);
/* Under qeljni_mutex: empties its slot, returns its queue to the pool and
 * frees it. */
void free_channel(ChannelRec *ch);
/* Under qeljni_mutex: leaves its selectors, unbinds, frees. */
void do_unbind(ChannelRec *ch);
/* Under qeljni_mutex: takes ch off every selector it is registered with. */
void leave_selectors(ChannelRec *ch);

/* Queue of a channel, under qeljni_mutex. */
inline bool queue_empty(const ChannelRec *ch) {
  return ch->queue.next == &ch->queue;
}
inline RecvBuf *buf_of(Link *l) {
  return reinterpret_cast<RecvBuf *>(reinterpret_cast<char *>(l) -
                                     offsetof(RecvBuf, link));
}

/* Negated errno for libqel's answers (positive errno, some negative). */
inline int neg(int rc) { return rc > 0 ? -rc : rc; }

/*
 * Arguments from Java. Every check answers false for what would make a
 * native read or write outside the caller's memory.
 */
struct Span {
  uint8_t *base;
  jlong cap;
};
/* A direct buffer: false for null or heap buffers. */
bool direct(JNIEnv *env, jobject buf, Span *s);
/* [from, to) inside the buffer. */
inline bool within(const Span &s, jint from, jint to) {
  return from >= 0 && from <= to && jlong(to) <= s.cap;
}
/* A byte array of at least n bytes. */
bool array_of(JNIEnv *env, jbyteArray a, jsize n);
/* IPv4 dotted address from a Java string; 0 or a negated errno. */
int ipv4_arg(JNIEnv *env, jstring s, struct in_addr *out, char *text,
             size_t textlen);
/* 4-byte address and 2-byte port as on the wire, into a[at..at+5]. */
void put_addr(JNIEnv *env, jbyteArray a, jsize at, const sockaddr_in &sin);

}  // namespace qeljni

#endif
