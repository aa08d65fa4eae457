// Sleep and wake-up: _sleep, wakeup and wakeup_one on sleep queues.
//
// A wake-up must not fall between the sleeper giving up its protecting
// lock and blocking. Each queue counts the wake-ups it was given; the
// sleeper notes the count while it still holds the protecting lock (which
// the waker holds while it wakes) and waits only while the count has not
// moved, so a wake-up in that window ends the wait at once.
//
// Callers: every wait of the stack. Below: os_cond_* of the host layer.

#include <cstring>

#include "bsd/kern/kern_sleepq.h"
#include "bsd/sys/malloc.h"
#include "bsd/sys/systm.h"

namespace bsd {

MALLOC_DEFINE(M_SLEEPQ, "sleepq", "sleep queues");

sleepqueue_chain sleepq_chains[SC_TABLESIZE];
void (*sleepq_window_hook)(void *wchan) = nullptr;
static const sleepq_socket_ops *socket_ops = nullptr;

void sleepq_set_socket_ops(const sleepq_socket_ops *ops) { socket_ops = ops; }

static inline sleepqueue_chain *chain_of(void *wchan) {
  return &sleepq_chains[(reinterpret_cast<uintptr_t>(wchan) >> SC_SHIFT) & SC_MASK];
}

void init_sleepqueues() {
  for (auto &sc : sleepq_chains) {
    sc.sc_queues = nullptr;
    mtx_init(&sc.sc_lock, "sleepq chain", nullptr, MTX_SPIN);
  }
}

void sleepq_lock(void *wchan) { mtx_lock_spin(&chain_of(wchan)->sc_lock); }
void sleepq_release(void *wchan) { mtx_unlock_spin(&chain_of(wchan)->sc_lock); }

sleepqueue *sleepq_lookup(void *wchan) {
  for (sleepqueue *sq = chain_of(wchan)->sc_queues; sq; sq = sq->sq_hash)
    if (sq->sq_wchan == wchan) return sq;
  return nullptr;
}

void sleepq_add(void *wchan, lock_object *, const char *, int, int) {
  if (sleepq_lookup(wchan)) return;
  // Waiting allocation under a spin lock: the host allocator does not
  // sleep on the stack's locks, and failure ends the process.
  auto *sq = static_cast<sleepqueue *>(kern_malloc(sizeof(sleepqueue), M_SLEEPQ, M_WAITOK | M_ZERO));
  sq->sq_wchan = wchan;
  os_cond_init(&sq->sq_os_cond);
  sleepqueue_chain *sc = chain_of(wchan);
  sq->sq_hash = sc->sc_queues;
  sc->sc_queues = sq;
}

int _sleepq_timedwait(void *wchan, int timo) {
  sleepqueue *sq = sleepq_lookup(wchan);
  if (!sq) {
    sleepq_release(wchan);
    return -1;
  }
  uint32_t seen = __atomic_load_n(&sq->sq_seq, __ATOMIC_ACQUIRE);
  sleepq_release(wchan);
  return os_cond_wait_seq(&sq->sq_os_cond, timo, &sq->sq_seq, seen);
}

void sleepq_wait(void *wchan, int) { _sleepq_timedwait(wchan, 0); }

static bool is_socket_wait(const char *wmesg) {
  return wmesg && (std::strcmp(wmesg, "sbwait") == 0 || std::strcmp(wmesg, "accept") == 0 ||
                   std::strcmp(wmesg, "connec") == 0 || std::strcmp(wmesg, "soclos") == 0);
}

// Chain lock held.
static void sockwait_unlink(sleepqueue *sq, sleepq_sockwait *w) {
  for (sleepq_sockwait **pp = &sq->sq_sockwaits; *pp; pp = &(*pp)->next) {
    if (*pp == w) {
      *pp = w->next;
      break;
    }
  }
  if (!sq->sq_sockwaits) {
    __atomic_store_n(&sq->flags, 0, __ATOMIC_RELEASE);
    sq->socket = nullptr;
  } else {
    sq->socket = sq->sq_sockwaits->so;
  }
}

int _sleep(void *chan, lock_object *lock, int pri, const char *wmesg, int timo, socket *so) {
  lock_class *cls = lock ? LOCK_CLASS(lock) : nullptr;
  int lock_state = 0;
  int rval = 0;

  sleepq_lock(chan);
  sleepq_add(chan, lock, wmesg, 0, 0);
  sleepqueue *sq = sleepq_lookup(chan);

  if (socket_ops && so && is_socket_wait(wmesg)) {
    sleepq_sockwait w{1, so, sq->sq_sockwaits};
    sq->sq_sockwaits = &w;
    __atomic_store_n(&sq->flags, 1, __ATOMIC_RELEASE);
    sq->socket = so;
    sleepq_release(chan);
    if (lock) lock_state = cls->lc_unlock(lock);
    rval = socket_ops->wait(so, timo, &w.flag);
    // Every way out (wake-up, time-out, signal, driver error) leaves the
    // queue: no later wake-up reaches this socket through it.
    sleepq_lock(chan);
    sockwait_unlink(sq, &w);
    sleepq_release(chan);
  } else {
    // Noted while the protecting lock is still held: see the file header.
    uint32_t seen = __atomic_load_n(&sq->sq_seq, __ATOMIC_ACQUIRE);
    sleepq_release(chan);
    if (lock) lock_state = cls->lc_unlock(lock);
    if (sleepq_window_hook) sleepq_window_hook(chan);
    rval = os_cond_wait_seq(&sq->sq_os_cond, timo, &sq->sq_seq, seen);
    if (timo == 0) rval = 0;
  }

  if (lock && !(pri & PDROP)) cls->lc_lock(lock, lock_state);
  return rval;
}

// Socket waiters and ordinary sleepers may share a channel: both kinds are
// woken. Socket waiters are all woken, also by wakeup_one: each re-checks
// its condition and waits again when another took what it waited for.
static void wake(void *chan, bool all) {
  sleepq_lock(chan);
  sleepqueue *sq = sleepq_lookup(chan);
  if (sq && socket_ops) {
    for (sleepq_sockwait *w = sq->sq_sockwaits; w; w = w->next) socket_ops->wake(w->so, &w->flag);
  }
  sleepq_release(chan);
  if (socket_ops && socket_ops->flush) socket_ops->flush();
  if (!sq) return;
  os_cond_bump_seq(&sq->sq_os_cond, &sq->sq_seq, all);
}

void wakeup(void *chan) { wake(chan, true); }
void wakeup_one(void *chan) { wake(chan, false); }

}  // namespace bsd
