// Socket waits, their wake-ups, true blocking mode, and the progress
// thread's tick.
//
// A socket wait ("sbwait", "accept", "connec", "soclos") does not sleep: it
// receives frames for its socket until a wake-up clears its flag, so the
// thread that needs data fetches it itself. The loop spins, then yields,
// then naps a millisecond per pass. In blocking mode (hstk.ip.block) every
// filter has a soft endpoint that a matching frame or a wake-up makes
// readable, and after 500 passes the wait sleeps in the host kernel on
// those; a socket with no soft endpoint keeps the spinning wait.
//
// A soft endpoint stays readable for a while after each frame, and every
// thread asleep on it wakes. That suits a socket that has its filter to
// itself; the connections a listener accepted share its filter, and a
// thread per connection asleep on it would all wake, and keep waking, at
// every frame for any of them. A wait on a shared filter therefore sleeps
// on a word of its own that only its own wake-up moves, and the frames are
// received meanwhile by the progress thread, which sleeps on the devices
// themselves in blocking mode, and by the threads still spinning.
//
// Place in the call chain: _sleep / wakeup (kern_sleep.cpp) -> the socket
// operations installed here -> hstk_sleepq_wait / hstk_wake_if_needed; the
// progress thread (kern_timeout.cpp) -> hstk_if_progress_time each tick.
// The wake-up runs with the sleep-queue chain lock held and takes the
// block lock inside it; nothing takes them the other way round.
#include "bsd/dev/if_hstk_priv.h"
#include "bsd/kern/kern_sleepq.h"
#include "bsd/sys/callout.h"
#include "bsd/sys/kernel.h"
#include "bsd/sys/mbuf.h"
#include "bsd/sys/socketvar.h"
#include "bsd/sys/systm.h"
#include "shim_if/hstk_shim_context.h"

namespace bsd {

namespace {

constexpr int kBlockAfter = 500;         // passes before a blocking-mode wait sleeps
constexpr int kWordBlockAfter = 0;       // the same for a wait that sleeps on its word
constexpr int kSpinPasses = 50000;       // passes without pause
constexpr int kYieldPasses = 1000000;    // then passes that yield; then 1 ms naps
constexpr unsigned kNapUs = 1000;
constexpr int kMaxSoft = 64;             // soft endpoints watched by one wait
constexpr int kNoSoft = -1;              // hstk_block_inf: nothing to sleep on
constexpr long kWordSleepMaxUs = 1000000;  // a sleep on a word looks at its flag again after this
constexpr long kEmptyPassNapUs = 100;    // blocking progress: the nap after a pass that took nothing

inpcb_if *inf_of(socket *so) {
  inpcb *inp = so ? sotoinpcb(so) : nullptr;
  return inp ? &inp->inp_if : nullptr;
}

// A socket without a control block (closing) has nothing to receive for:
// its wait only watches the flag.
inpcb_if no_interfaces;

int sock_wait(socket *so, int timo, volatile int *flag) {
  inpcb_if *inf = inf_of(so);
  return hstk_sleepq_wait(inf ? inf : &no_interfaces, timo, flag);
}

void sock_wake(socket *so, volatile int *flag) {
  if (hstk_blocking)
    hstk_wake_if_needed(so, flag);
  else
    __atomic_store_n(flag, 0, __ATOMIC_RELEASE);
}

void kick_words();
void sock_wake_flush() { kick_words(); }

const sleepq_socket_ops if_hstk_socket_ops = {sock_wait, sock_wake, sock_wake_flush};

// Ticks left until the deadline; negative once it passed. The counter may
// wrap during a long wait, so the difference is taken modulo 2^32.
int ticks_left(unsigned deadline) { return static_cast<int>(deadline - static_cast<unsigned>(ticks)); }

void pace(int pass) {
  if (pass > kYieldPasses)
    os_usleep(kNapUs);
  else if (pass > kSpinPasses)
    os_yield();
}

// Threads asleep on their own words, found by their wait's flag: a socket
// wait's flag is its own (the sleep queue's record of that wait), so the
// wake-up that clears it wakes exactly that thread.
struct word_sleeper {
  volatile int *flag;
  volatile uint32_t word;
  word_sleeper *next;
};

constexpr int kSleepStripes = 64;
struct alignas(64) sleep_stripe {
  os_spinlock_t lock;
  word_sleeper *head;
};
sleep_stripe sleep_stripes[kSleepStripes];

// The flags lie at the same offset in every thread's stack: the hash takes
// in every bit.
sleep_stripe &stripe_of(volatile int *flag) {
  uint64_t v = reinterpret_cast<uintptr_t>(flag) * 0x9e3779b97f4a7c15ull;
  return sleep_stripes[v >> 58];
}

// Sleeps until the flag is cleared (0), for at most timeout_us (negative:
// no limit) and kWordSleepMaxUs, or until a signal (EAGAIN either way: the
// caller looks at the flag, its deadline and its marks).
int sleep_on_word(volatile int *progress_flag, long timeout_us) {
  sleep_stripe &st = stripe_of(progress_flag);
  word_sleeper me{progress_flag, 0, nullptr};
  os_spin_lock(&st.lock);
  if (!__atomic_load_n(progress_flag, __ATOMIC_ACQUIRE)) {
    os_spin_unlock(&st.lock);
    return 0;
  }
  me.next = st.head;
  st.head = &me;
  os_spin_unlock(&st.lock);
  // A wake-up from here on moves the word first: the sleep does not start.
  if (timeout_us < 0 || timeout_us > kWordSleepMaxUs) timeout_us = kWordSleepMaxUs;
  os_word_sleep(&me.word, 0, timeout_us);
  os_spin_lock(&st.lock);
  for (word_sleeper **pp = &st.head; *pp; pp = &(*pp)->next) {
    if (*pp == &me) {
      *pp = me.next;
      break;
    }
  }
  os_spin_unlock(&st.lock);
  return EAGAIN;
}

// True when one of the control block's filters serves other control blocks
// too (block lock held).
bool shares_filter_locked(inpcb_if *inf) {
  hstk_filter_ptr *link;
  SLIST_FOREACH(link, &inf->inpif_filters, mfp_link) {
    if (__atomic_load_n(&link->mfp_fe->fe_refcount, __ATOMIC_RELAXED) > 1) return true;
  }
  return false;
}

// Whether a blocking-mode wait on the control block sleeps on its own word:
// its filter is shared, and the progress thread receives meanwhile (without
// it nobody else does: the soft endpoints then).
bool sleeps_on_word(inpcb_if *inf) {
  if (!hstk_progress_thread_receives()) return false;
  os_spin_lock(&inf->inpif_block_lock);
  bool shared = shares_filter_locked(inf);
  os_spin_unlock(&inf->inpif_block_lock);
  return shared;
}

// The words a thread moved in its wake-ups, to be kicked once it holds no
// spin lock: a host wake-up takes a while, and threads spinning for the
// sleep queue's or the stripe's lock meanwhile would only hold it up.
constexpr int kKicksMax = 16;
__thread volatile uint32_t *kicks[kKicksMax];
__thread int nkicks;

void kick_words() {
  for (int i = 0; i < nkicks; i++) os_word_kick(kicks[i]);
  nkicks = 0;
}

// Wakes the threads asleep on their words for this flag (just cleared).
void wake_word_sleepers(volatile int *flag) {
  sleep_stripe &st = stripe_of(flag);
  os_spin_lock(&st.lock);
  for (word_sleeper *s = st.head; s; s = s->next) {
    if (s->flag != flag) continue;
    __atomic_add_fetch(&s->word, 1, __ATOMIC_RELEASE);
    if (nkicks < kKicksMax)
      kicks[nkicks++] = &s->word;
    else
      os_word_kick(&s->word);
  }
  os_spin_unlock(&st.lock);
}

}  // namespace

int hstk_sleepq_wait(inpcb_if *inf, int tickso, volatile int *progress_flag) {
  if (!__atomic_load_n(progress_flag, __ATOMIC_ACQUIRE)) return 0;
  unsigned deadline = static_cast<unsigned>(ticks) + static_cast<unsigned>(tickso);
  // One interface: its device is polled directly, with one spare buffer
  // for the whole wait.
  dev *one = nullptr;
  os_spin_lock(&inf->inpif_block_lock);
  if (inf->inpif_cnt == 1 && inf->inpif_list[0]) one = ifp_dev(inf->inpif_list[0]);
  os_spin_unlock(&inf->inpif_block_lock);

  // A wait that will sleep on its word does not spin: the frames it waits
  // for are received by others anyway, and a hundred threads of a busy
  // server spinning would only take the processors from them.
  int block_after = hstk_blocking && sleeps_on_word(inf) ? kWordBlockAfter : kBlockAfter;

  hstk::hstk_shim_context_t *ctx = nullptr;
  hstk::hstk_shim_enter(&ctx);
  mbuf *spare = nullptr;
  int result;
  for (int pass = 1;; pass++) {
    int rc = one ? hstk_recv_try(one, &spare) : if_hstk_progress_inf(inf);
    if (rc != 0 && rc != EAGAIN) {
      result = rc;
      break;
    }
    if (!__atomic_load_n(progress_flag, __ATOMIC_ACQUIRE)) {
      result = 0;
      break;
    }
    if (tickso > 0 && ticks_left(deadline) < 0) {
      result = EAGAIN;
      break;
    }
    // A handler set with SA_RESTART lets a wait without a time-out go on,
    // as the kernel would restart the call (blocking mode marks only).
    if (hstk::hstk_shim_marked(ctx) && !(tickso == 0 && hstk::hstk_shim_resume(ctx))) {
      result = EINTR;
      break;
    }
    if (hstk_blocking && pass > block_after) {
      // A timed wait sleeps no longer than its deadline.
      long timeout_us = tickso > 0 ? static_cast<long>(ticks_left(deadline) + 1) * tick : -1;
      int slept = hstk_block_inf(inf, progress_flag, timeout_us, ctx);
      if (slept == EINTR) {
        if (tickso == 0 && hstk::hstk_shim_resume(ctx)) continue;
        result = EINTR;
        break;
      }
      if (slept != kNoSoft) continue;
    }
    // A pass that took a frame goes on at once: a long wait that has come
    // to napping must not take a burst one frame per nap.
    if (rc != 0) pace(pass);
    if (pass > kYieldPasses) pass = kYieldPasses;  // naps from here on; no overflow
  }
  if (spare) m_freem(spare);
  (void)hstk::hstk_shim_exit(ctx);
  return result;
}

void hstk_wake_if_needed(socket *so, volatile int *flag) {
  inpcb_if *inf = inf_of(so);
  if (!inf) {
    __atomic_store_n(flag, 0, __ATOMIC_RELEASE);
    wake_word_sleepers(flag);
    return;
  }
  os_spin_lock(&inf->inpif_block_lock);
  __atomic_store_n(flag, 0, __ATOMIC_RELEASE);
  if (inf->inpif_blockers) {
    hstk_filter_ptr *link;
    SLIST_FOREACH(link, &inf->inpif_filters, mfp_link) {
      if (link->mfp_fe->fe_softep < 0) continue;
      if (hstk_qel_post_soft(link->mfp_fe->fe_softep) != 0) os_exit(1);
      break;
    }
  }
  os_spin_unlock(&inf->inpif_block_lock);
  wake_word_sleepers(flag);
}

int hstk_block_inf(inpcb_if *inf, volatile int *progress_flag, long timeout_us, const hstk::hstk_shim_context *ctx) {
  int fds[kMaxSoft];
  int n = 0;
  os_spin_lock(&inf->inpif_block_lock);
  if (!__atomic_load_n(progress_flag, __ATOMIC_ACQUIRE)) {
    os_spin_unlock(&inf->inpif_block_lock);
    return 0;
  }
  hstk_filter_ptr *link;
  SLIST_FOREACH(link, &inf->inpif_filters, mfp_link) {
    if (link->mfp_fe->fe_softep >= 0 && n < kMaxSoft) fds[n++] = link->mfp_fe->fe_softep;
  }
  bool shared = shares_filter_locked(inf);
  os_spin_unlock(&inf->inpif_block_lock);
  if (n == 0) return kNoSoft;
  if (shared && hstk_progress_thread_receives()) return sleep_on_word(progress_flag, timeout_us);

  hstk::hstk_shim_sleep gap;
  if (gap.begin(ctx) != 0) return EINTR;
  os_spin_lock(&inf->inpif_block_lock);
  if (!__atomic_load_n(progress_flag, __ATOMIC_ACQUIRE)) {
    os_spin_unlock(&inf->inpif_block_lock);
    return 0;
  }
  inf->inpif_blockers++;
  os_spin_unlock(&inf->inpif_block_lock);

  int r = hstk_qel_wait_readable(fds, n, timeout_us, nullptr, gap.mask());
  int err = r < 0 ? os_get_errno() : 0;

  os_spin_lock(&inf->inpif_block_lock);
  inf->inpif_blockers--;
  os_spin_unlock(&inf->inpif_block_lock);
  if (r >= 0 || err == EINTR) return EAGAIN;
  hstk_qel_perror("select");
  os_exit(1);
}

static uint64_t cycles_per_us() {
  uint64_t per_us = hstk_qel_cycles_per_second() / 1000000;
  return per_us ? per_us : 1;
}

void hstk_if_progress_time(unsigned timeo) {
  if (!hstk_blocking) {
    // While a port has more than a pass takes, passes follow each other
    // for up to the tick: a flood no thread waits for would otherwise come
    // in at eleven frames a tick and overflow the ring. The rest of the
    // tick asleep.
    uint64_t start = hstk_qel_cycles();
    bool more;
    hstk_if_progress_pass(&more);
    if (!more) {
      os_usleep(timeo);
      return;
    }
    uint64_t per_us = cycles_per_us();
    uint64_t deadline = start + timeo * per_us;
    while (more && hstk_qel_cycles() < deadline) hstk_if_progress_pass(&more);
    uint64_t now = hstk_qel_cycles();
    if (now < deadline) os_usleep(static_cast<unsigned>((deadline - now) / per_us));
    return;
  }
  // The rest of the tick asleep on the devices' descriptors. Frames taken
  // from a ring and left queued (their deliverer's wait ended) make no
  // descriptor readable, and the threads asleep on their own words may be
  // waiting for them: they are delivered here. A pass that found nothing
  // to take, readable device or queued frames notwithstanding, met frames
  // that application threads took first (or a delivery under way): the
  // next look comes after a short nap, not at once, since a readiness the
  // adapter has not yet cleared would make every look return at once, and
  // one it has cleared wakes this thread for frames others take anyway.
  uint64_t per_us = cycles_per_us();
  uint64_t deadline = hstk_qel_cycles() + timeo * per_us;
  long remaining = timeo;
  while (remaining > 0) {
    int fds[HSTK_DEVPOLLS];
    dev *devs[HSTK_DEVPOLLS];
    bool ready[HSTK_DEVPOLLS] = {};
    int n = 0;
    bool queued = false;
    for (int s = 0; s < HSTK_DEVPOLLS; s++) {
      dev *d = devpoll_slot(s);
      if (!d) break;
      devs[n] = d;
      fds[n++] = d->dev_fd;
      if (__atomic_load_n(&d->rx_pend_head, __ATOMIC_ACQUIRE)) queued = true;
    }
    int r = queued ? 0 : hstk_qel_wait_readable(fds, n, remaining, ready);
    if (r < 0 && os_get_errno() != EINTR) {
      hstk_qel_perror("hstk_if_progress_time: select");
      os_exit(1);
    }
    bool took = false;
    for (int i = 0; i < n; i++) {
      if (!(r > 0 && ready[i]) && !__atomic_load_n(&devs[i]->rx_pend_head, __ATOMIC_ACQUIRE)) continue;
      while (hstk_progress_recv_try(devs[i]) == 0) took = true;
    }
    if ((r > 0 || queued) && !took)
      os_usleep(static_cast<unsigned>(remaining < kEmptyPassNapUs ? remaining : kEmptyPassNapUs));
    uint64_t now = hstk_qel_cycles();
    remaining = now >= deadline ? 0 : static_cast<long>((deadline - now) / per_us);
  }
}

void hstk_wait_install() {
  sleepq_set_socket_ops(&if_hstk_socket_ops);
  hstk_set_progress_time(hstk_if_progress_time);
}

}  // namespace bsd
