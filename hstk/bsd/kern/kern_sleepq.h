// Sleep queues behind _sleep and wakeup: one queue per wait channel ever
// used, kept for the life of the process in 128 hashed chains.
#pragma once

#include "bsd/sys/mutex.h"

namespace bsd {

// One thread in a socket wait: its own wait flag, so that a wake-up can
// never be undone by another waiter arriving before this one looked.
// Lives on the waiter's stack, linked into its queue under the chain lock
// for exactly as long as the wait lasts.
struct sleepq_sockwait {
  volatile int flag;         // 1 until woken
  struct socket *so;
  sleepq_sockwait *next;
};

struct sleepqueue {
  volatile int flags;        // 1 while a socket wait is in progress on this channel
  struct socket *socket;     // the socket of the latest such wait, null when none
  sleepqueue *sq_hash;       // next in its chain
  void *sq_wchan;
  os_cond_area sq_os_cond;
  volatile uint32_t sq_seq;  // wake-ups given; a sleeper waits for it to move
  sleepq_sockwait *sq_sockwaits;  // threads in a socket wait (chain lock)
};

struct sleepqueue_chain {
  sleepqueue *sc_queues;
  mtx sc_lock;  // "sleepq chain"
};

constexpr int SC_TABLESIZE = 128;
constexpr int SC_MASK = SC_TABLESIZE - 1;
constexpr int SC_SHIFT = 8;
extern sleepqueue_chain sleepq_chains[SC_TABLESIZE];

void init_sleepqueues();
void sleepq_lock(void *wchan);
void sleepq_release(void *wchan);
sleepqueue *sleepq_lookup(void *wchan);  // chain lock held
void sleepq_add(void *wchan, lock_object *lock, const char *wmesg, int flags, int queue);
int _sleepq_timedwait(void *wchan, int timo);
void sleepq_wait(void *wchan, int pri);

// Socket waits ("sbwait", "accept", "connec", "soclos" with their socket)
// belong to the interface driver, whose wait loop receives frames until the
// wake-up clears the waiter's flag. The driver installs these operations;
// until then a socket wait is an ordinary condition wait.
struct sleepq_socket_ops {
  // Waits while *flag is 1; 0, EAGAIN on time-out, EINTR, or a driver error.
  int (*wait)(socket *so, int timo, volatile int *flag);
  // Clears *flag and wakes a thread that waits for the socket. Called with
  // the chain lock held, so the socket is still live; must not sleep.
  void (*wake)(socket *so, volatile int *flag);
  // After the chain lock is released: the host wake-ups `wake` left to
  // make outside it (none when null).
  void (*flush)();
};
void sleepq_set_socket_ops(const sleepq_socket_ops *ops);

// Test seam: called by _sleep on the sleeping thread after the protecting
// lock is given up and before the thread blocks.
extern void (*sleepq_window_hook)(void *wchan);

}  // namespace bsd
