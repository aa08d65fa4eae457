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
constexpr int kSpinPasses = 50000;       // passes without pause
constexpr int kYieldPasses = 1000000;    // then passes that yield; then 1 ms naps
constexpr unsigned kNapUs = 1000;
constexpr int kMaxSoft = 64;             // soft endpoints watched by one wait
constexpr int kNoSoft = -1;              // hstk_block_inf: nothing to sleep on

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

const sleepq_socket_ops if_hstk_socket_ops = {sock_wait, sock_wake};

// Ticks left until the deadline; negative once it passed. The counter may
// wrap during a long wait, so the difference is taken modulo 2^32.
int ticks_left(unsigned deadline) { return static_cast<int>(deadline - static_cast<unsigned>(ticks)); }

void pace(int pass) {
  if (pass > kYieldPasses)
    os_usleep(kNapUs);
  else if (pass > kSpinPasses)
    os_yield();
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
    if (hstk_blocking && pass > kBlockAfter) {
      // A timed wait sleeps no longer than its deadline.
      long timeout_us = tickso > 0 ? static_cast<long>(ticks_left(deadline) + 1) * tick : -1;
      hstk::hstk_shim_sleep gap;
      if (gap.begin(ctx) != 0) {
        if (tickso == 0 && hstk::hstk_shim_resume(ctx)) continue;
        result = EINTR;
        break;
      }
      if (hstk_block_inf(inf, progress_flag, timeout_us, gap.mask()) != kNoSoft) continue;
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
}

int hstk_block_inf(inpcb_if *inf, volatile int *progress_flag, long timeout_us, const void *sleep_mask) {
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
  if (n == 0) {
    os_spin_unlock(&inf->inpif_block_lock);
    return kNoSoft;
  }
  inf->inpif_blockers++;
  os_spin_unlock(&inf->inpif_block_lock);

  int r = hstk_qel_wait_readable(fds, n, timeout_us, nullptr, sleep_mask);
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
  // The rest of the tick asleep on the devices' descriptors.
  uint64_t per_us = cycles_per_us();
  uint64_t deadline = hstk_qel_cycles() + timeo * per_us;
  long remaining = timeo;
  while (remaining > 0) {
    int fds[HSTK_DEVPOLLS];
    dev *devs[HSTK_DEVPOLLS];
    bool ready[HSTK_DEVPOLLS] = {};
    int n = 0;
    for (int s = 0; s < HSTK_DEVPOLLS; s++) {
      dev *d = devpoll_slot(s);
      if (!d) break;
      devs[n] = d;
      fds[n++] = d->dev_fd;
    }
    int r = hstk_qel_wait_readable(fds, n, remaining, ready);
    if (r < 0 && os_get_errno() != EINTR) {
      hstk_qel_perror("hstk_if_progress_time: select");
      os_exit(1);
    }
    for (int i = 0; r > 0 && i < n; i++) {
      if (!ready[i]) continue;
      while (hstk_progress_recv_try(devs[i]) == 0) {
      }
    }
    uint64_t now = hstk_qel_cycles();
    remaining = now >= deadline ? 0 : static_cast<long>((deadline - now) / per_us);
  }
}

void hstk_wait_install() {
  sleepq_set_socket_ops(&if_hstk_socket_ops);
  hstk_set_progress_time(hstk_if_progress_time);
}

}  // namespace bsd
