// Kernel locks, sleep and wake-up, under a watchdog.

#include <gtest/gtest.h>

#include <errno.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bsd/kern/kern_sleepq.h"
#include "bsd/sys/mutex.h"
#include "bsd/sys/rwlock.h"
#include "bsd/sys/sx.h"
#include "bsd/sys/systm.h"
#include "watchdog.h"

using namespace std::chrono;

namespace {

class KernLocks : public ::testing::Test {
 protected:
  // The sleep and wake-up cases find their queues by channel, so the queue tables have to exist
  // before the first case runs. gtest calls this once for the whole suite, not before each case.
  static void SetUpTestSuite() { bsd::init_sleepqueues(); }
};

TEST_F(KernLocks, SpinWordEdges) {
  bsd::os_spinlock_t l;
  bsd::os_spin_init(&l);
  // The return value tells what the word was before the release: 1 for a lock already free, 0 for
  // one that was held, as the last check of this case shows.
  EXPECT_EQ(bsd::os_spin_unlock(&l), 1) << "unlock of a free lock reports it was free";
  EXPECT_EQ(l, 0u);
  EXPECT_EQ(bsd::os_spin_trylock(&l), 1);
  EXPECT_EQ(bsd::os_spin_trylock(&l), 0) << "trylock of a held lock fails";
  EXPECT_EQ(l, 1u) << "and leaves it held";
  EXPECT_EQ(bsd::os_spin_unlock(&l), 0);
}

TEST_F(KernLocks, MutexRecordAndExclusion) {
  bsd::mtx m;
  bsd::mtx_init(&m, "test mtx", nullptr, bsd::MTX_DEF | bsd::MTX_RECURSE);
  EXPECT_EQ(m.mtx_lock, bsd::MTX_UNOWNED);
  // The lock's class is kept as an index inside lo_flags, cut out with the mask and shifted down.
  // Index 0 is the one a mutex carries.
  EXPECT_EQ((m.lock_object.lo_flags & bsd::LO_CLASSMASK) >> bsd::LO_CLASSSHIFT, 0u);
  EXPECT_TRUE(mtx_initialized(&m));
  EXPECT_EQ(bsd::mtx_trylock_flags(&m, 0), 1);
  // The calling thread holds the lock itself, and even with MTX_RECURSE its second try fails. No
  // level is added, so the single unlock below frees the lock completely.
  EXPECT_EQ(bsd::mtx_trylock_flags(&m, 0), 0) << "not recursive whatever the options";
  mtx_unlock(&m);

  Watchdog wd("mutex exclusion", 60);
  // A plain long on purpose: nothing but the mutex orders the increments, so two threads inside at
  // once could lose one. Four threads of 100000 rounds must give exactly 400000.
  long counter = 0;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([&] {
      for (int i = 0; i < 100000; i++) {
        mtx_lock(&m);
        counter = counter + 1;
        mtx_unlock(&m);
      }
    });
  for (auto &t : ts) t.join();
  EXPECT_EQ(counter, 400000);
  bsd::mtx_destroy(&m);
  EXPECT_FALSE(mtx_initialized(&m));
}

TEST_F(KernLocks, RwWriterRecursesAndReleasesAfterMatchingUnlocks) {
  Watchdog wd("rw recursion", 30);
  bsd::rwlock rw;
  bsd::rw_init(&rw, "test rw");
  EXPECT_EQ(LOCK_CLASS(&rw.lock_object), &bsd::lock_class_rw);
  bsd::rw_wlock(&rw);
  bsd::rw_wlock(&rw);
  // lo_data counts the holder's levels: two takes make 2, and the lock word is given up only by
  // the release that matches the first take.
  EXPECT_EQ(rw.lock_object.lo_data, 2u);
  bsd::rw_wunlock(&rw);
  EXPECT_TRUE(bsd::rw_wowned(&rw));
  // The probes run on threads of their own because the question is whether a thread other than the
  // holder gets in. The start value -1 differs from both answers, so a probe that stored nothing
  // could not pass.
  std::atomic<int> other{-1};
  std::thread([&] { other = bsd::rw_try_rlock(&rw); }).join();
  EXPECT_EQ(other.load(), 0) << "still held after one of two releases";
  bsd::rw_wunlock(&rw);
  EXPECT_EQ(rw.rw_lock, bsd::RW_UNLOCKED);
  std::thread([&] {
    other = bsd::rw_try_wlock(&rw);
    // The hold belongs to the thread that took it, so the probe must release it before it ends.
    if (other) bsd::rw_wunlock(&rw);
  }).join();
  EXPECT_EQ(other.load(), 1);
  bsd::rw_destroy(&rw);
  EXPECT_EQ(rw.rw_lock, bsd::RW_DESTROYED);
}

TEST_F(KernLocks, RwDowngradeThenRunlockFreesCompletely) {
  Watchdog wd("rw downgrade", 30);
  bsd::rwlock rw;
  bsd::rw_init(&rw, "test rw");
  bsd::rw_wlock(&rw);
  bsd::rw_downgrade(&rw);
  bsd::rw_runlock(&rw);
  EXPECT_EQ(rw.rw_lock, bsd::RW_UNLOCKED);
  EXPECT_EQ(rw.lock_object.lo_data, 0u);
  std::atomic<int> w{-1}, r{-1};
  // The writer's try comes first and is released before the reader's. A shared hold left by the
  // downgrade would refuse the writer, and an exclusive one would refuse both.
  std::thread([&] {
    w = bsd::rw_try_wlock(&rw);
    if (w) bsd::rw_wunlock(&rw);
    r = bsd::rw_try_rlock(&rw);
    if (r) bsd::rw_runlock(&rw);
  }).join();
  EXPECT_EQ(w.load(), 1);
  EXPECT_EQ(r.load(), 1);
}

// The host-layer lock under the rw and sx locks: its holder's second take
// fails at once as the host's did (a hang here would be a lost thread), and
// writers that sleep behind readers and writers are all woken in the end.
TEST_F(KernLocks, HostRwlockRefusesItsHolderAndWakesEverySleeper) {
  Watchdog wd("host rwlock", 60);
  bsd::os_rwlock_area l;
  ASSERT_EQ(bsd::os_rwlock_init(&l), 0);
  ASSERT_EQ(bsd::os_rwlock_wlock(&l), 0);
  EXPECT_EQ(bsd::os_rwlock_rlock(&l), EDEADLK);
  EXPECT_EQ(bsd::os_rwlock_wlock(&l), EDEADLK);
  // Even a try reports EDEADLK to the thread that holds the lock. EBUSY, checked next from another
  // thread, means that somebody else has it.
  EXPECT_EQ(bsd::os_rwlock_try_rlock(&l), EDEADLK);
  std::atomic<int> other{-1};
  std::thread([&] { other = bsd::os_rwlock_try_rlock(&l); }).join();
  EXPECT_EQ(other.load(), EBUSY);
  ASSERT_EQ(bsd::os_rwlock_unlock(&l), 0);

  // Writers alone raise inside, so anyone who finds it non-zero on entry has met a writer. It is
  // accessed atomically so that the check stays well defined even if exclusion fails, while total
  // is plain and depends on the lock.
  long inside = 0, total = 0;
  std::atomic<int> overlap{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 6; t++)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 20000; i++) {
        // A third of the rounds write. With 20000 rounds, remainders 0 and 1 occur 6667 times and
        // remainder 2 occurs 6666 times, so threads 0 to 2 write 6667 + 6666 + 6667 = 20000 times.
        // Threads 3 to 5 repeat that, which gives the 40000 expected below.
        if ((t + i) % 3 == 0) {
          bsd::os_rwlock_wlock(&l);
          if (__atomic_fetch_add(&inside, 1, __ATOMIC_RELAXED) != 0) overlap++;
          total++;
          __atomic_fetch_sub(&inside, 1, __ATOMIC_RELAXED);
        } else {
          bsd::os_rwlock_rlock(&l);
          if (__atomic_load_n(&inside, __ATOMIC_RELAXED) != 0) overlap++;
        }
        bsd::os_rwlock_unlock(&l);
      }
    });
  for (auto &t : ts) t.join();
  EXPECT_EQ(overlap.load(), 0);
  EXPECT_EQ(total, 40000);
  EXPECT_EQ(bsd::os_rwlock_try_wlock(&l), 0) << "the lock is free after every holder left";
  bsd::os_rwlock_unlock(&l);
}

TEST_F(KernLocks, RwTryUpgrade) {
  Watchdog wd("rw upgrade", 30);
  bsd::rwlock rw;
  bsd::rw_init(&rw, "test rw");
  bsd::rw_rlock(&rw);
  // The upgrade turns the shared hold into an exclusive one rather than adding a second, so one
  // write release is all that is owed.
  EXPECT_EQ(bsd::rw_try_upgrade(&rw), 1) << "sole reader upgrades";
  EXPECT_TRUE(bsd::rw_wowned(&rw));
  bsd::rw_wunlock(&rw);

  // A second reader makes the upgrade fail; the caller keeps its shared hold.
  std::atomic<int> phase{0};
  // The phases fix the order: 1 when the reader has its hold, 2 when the upgrade beside it has
  // been tried, 3 when the reader has let go.
  std::thread reader([&] {
    bsd::rw_rlock(&rw);
    phase = 1;
    while (phase != 2) std::this_thread::yield();
    bsd::rw_runlock(&rw);
    phase = 3;
  });
  while (phase != 1) std::this_thread::yield();
  bsd::rw_rlock(&rw);
  EXPECT_EQ(bsd::rw_try_upgrade(&rw), 0);
  EXPECT_FALSE(bsd::rw_wowned(&rw));
  phase = 2;
  while (phase != 3) std::this_thread::yield();
  reader.join();
  std::atomic<int> w{-1};
  // The reader has released by now, so the only thing that can refuse this writer is the shared
  // hold of the main thread.
  std::thread([&] { w = bsd::rw_try_wlock(&rw); }).join();
  EXPECT_EQ(w.load(), 0) << "the failed upgrade left our shared hold in place";
  bsd::rw_runlock(&rw);
  EXPECT_EQ(bsd::rw_try_wlock(&rw), 1);
  bsd::rw_wunlock(&rw);
}

TEST_F(KernLocks, SxClassOperationsKeepTheHoldKind) {
  Watchdog wd("sx class ops", 30);
  bsd::sx s;
  bsd::sx_init(&s, "test sx");
  EXPECT_EQ(LOCK_CLASS(&s.lock_object), &bsd::lock_class_sx);
  bsd::sx_slock(&s);
  // The value returned is the kind of hold given up, 0 for shared and 1 for exclusive. Handing it
  // to lock_sx takes the same kind again, so a caller can drop and retake the lock without knowing
  // how it was held.
  int state = bsd::unlock_sx(&s.lock_object);
  EXPECT_EQ(state, 0) << "a shared hold reports 0";
  bsd::lock_sx(&s.lock_object, state);
  std::atomic<int> other{-1};
  std::thread([&] {
    other = bsd::sx_try_xlock(&s);
  }).join();
  EXPECT_EQ(other.load(), 0) << "taken shared again";
  bsd::sx_sunlock(&s);

  bsd::sx_xlock(&s);
  bsd::sx_xlock(&s);
  // One call gives up one level only. With two takes the lock stays exclusive and still needs the
  // plain unlock that follows.
  state = bsd::unlock_sx(&s.lock_object);
  EXPECT_EQ(state, 1);
  EXPECT_TRUE(bsd::sx_xlocked(&s)) << "one level of two released";
  bsd::sx_xunlock(&s);
  EXPECT_EQ(s.sx_lock, bsd::SX_UNLOCKED);
  bsd::sx_destroy(&s);
  EXPECT_EQ(s.sx_lock, bsd::SX_DESTROYED);
}

TEST_F(KernLocks, ExclusiveHoldersExcludeEachOther) {
  Watchdog wd("rw/sx contention", 60);
  bsd::rwlock rw;
  bsd::sx s;
  bsd::rw_init(&rw, "rw");
  bsd::sx_init(&s, "sx");
  // Plain counters, guarded by one lock each: a by the rw lock, b by the sx lock. Three threads of
  // 20000 rounds must bring both to 60000, and a smaller sum would mean two writers were inside
  // together.
  long a = 0, b = 0;
  std::vector<std::thread> ts;
  for (int t = 0; t < 3; t++)
    ts.emplace_back([&] {
      for (int i = 0; i < 20000; i++) {
        bsd::rw_wlock(&rw);
        bsd::rw_wlock(&rw);  // recursion inside contention
        a = a + 1;
        // This release only takes back the inner level. Other threads must stay out until the
        // second one.
        bsd::rw_wunlock(&rw);
        bsd::rw_wunlock(&rw);
        bsd::sx_xlock(&s);
        b = b + 1;
        bsd::sx_xunlock(&s);
      }
    });
  for (auto &t : ts) t.join();
  EXPECT_EQ(a, 60000);
  EXPECT_EQ(b, 60000);
  EXPECT_EQ(rw.rw_lock, bsd::RW_UNLOCKED);
}

// A writer moves two words apart and back inside its hold, yielding in
// between; a reader that could overlap a writer would see them differ.
TEST_F(KernLocks, ReadersExcludeWritersAndShareAmongThemselves) {
  Watchdog wd("reader/writer exclusion", 60);
  // One table row per lock type, with the lock passed as void *, lets the same body test both. The
  // lambdas capture nothing, which is what allows them to become plain function pointers.
  struct Kind {
    const char *name;
    void (*wlock)(void *), (*wunlock)(void *), (*rlock)(void *), (*runlock)(void *);
    int (*try_wlock)(void *);
  } kinds[] = {
      {"rw", [](void *l) { bsd::rw_wlock(static_cast<bsd::rwlock *>(l)); },
       [](void *l) { bsd::rw_wunlock(static_cast<bsd::rwlock *>(l)); },
       [](void *l) { bsd::rw_rlock(static_cast<bsd::rwlock *>(l)); },
       [](void *l) { bsd::rw_runlock(static_cast<bsd::rwlock *>(l)); },
       [](void *l) { return bsd::rw_try_wlock(static_cast<bsd::rwlock *>(l)); }},
      {"sx", [](void *l) { bsd::sx_xlock(static_cast<bsd::sx *>(l)); },
       [](void *l) { bsd::sx_xunlock(static_cast<bsd::sx *>(l)); },
       [](void *l) { bsd::sx_slock(static_cast<bsd::sx *>(l)); },
       [](void *l) { bsd::sx_sunlock(static_cast<bsd::sx *>(l)); },
       [](void *l) { return bsd::sx_try_xlock(static_cast<bsd::sx *>(l)); }},
  };
  bsd::rwlock rw;
  bsd::sx s;
  bsd::rw_init(&rw, "rw");
  bsd::sx_init(&s, "sx");
  // Paired with kinds by index, so the order must match: each function casts the pointer to its
  // own lock type without a check.
  void *locks[] = {&rw, &s};
  for (int k = 0; k < 2; k++) {
    const Kind &kind = kinds[k];
    void *lock = locks[k];
    // Atomic so that a reader let in wrongly still reads defined values. For example, a writer
    // takes x from 5 to 6 and yields; a reader inside at that moment finds 6 and 5 and counts one
    // torn read.
    std::atomic<long> x{0}, y{0}, torn{0}, reads{0};
    // The host lock prefers readers, so the readers' loops are bounded too:
    // a writer may wait until they are done but never forever.
    std::thread writer([&] {
      for (int i = 0; i < 3000; i++) {
        kind.wlock(lock);
        x.fetch_add(1);
        std::this_thread::yield();
        y.fetch_add(1);
        kind.wunlock(lock);
      }
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; r++)
      readers.emplace_back([&] {
        for (int i = 0; i < 3000; i++) {
          kind.rlock(lock);
          if (x.load() != y.load()) torn++;
          reads++;
          // Yielding with the shared hold still in place gives other readers and the writer a
          // chance to arrive while the lock is taken.
          std::this_thread::yield();
          kind.runlock(lock);
        }
      });
    writer.join();
    for (auto &t : readers) t.join();
    EXPECT_EQ(torn.load(), 0) << kind.name << ": a reader overlapped a writer";
    EXPECT_GT(reads.load(), 0) << kind.name;

    // While one reader holds the lock another reader gets in (an exclusive
    // reader hold would hang here) and a writer does not.
    kind.rlock(lock);
    std::atomic<int> second_reader{0}, writer_got{-1};
    std::thread([&] {
      kind.rlock(lock);
      second_reader = 1;
      kind.runlock(lock);
      // The thread has dropped its own shared hold first, so a refusal here can come only from the
      // one the main thread keeps until after the join.
      writer_got = kind.try_wlock(lock);
      if (writer_got) kind.wunlock(lock);
    }).join();
    kind.runlock(lock);
    EXPECT_EQ(second_reader.load(), 1) << kind.name;
    EXPECT_EQ(writer_got.load(), 0) << kind.name << ": a writer got in beside a reader";
  }
}

// ---- sleep and wake-up ---------------------------------------------------------------------

struct WindowWaker {
  static inline void *chan;
  static inline int fired;
  static void hook(void *c) {
    if (c == chan) {
      fired++;
      bsd::wakeup(c);  // exactly between lock release and blocking
    }
  }
};

TEST_F(KernLocks, WakeupInsideTheWindowIsNeverLost) {
  Watchdog wd("sleep with a wake-up in the window", 60);
  bsd::mtx m;
  bsd::mtx_init(&m, "window", nullptr, 0);
  int chan_obj;
  WindowWaker::chan = &chan_obj;
  WindowWaker::fired = 0;
  // The hook is global to the sleep code. It is taken out again after the loop, since chan points
  // to a local variable of this case.
  bsd::sleepq_window_hook = WindowWaker::hook;
  for (int round = 0; round < 20000; round++) {
    mtx_lock(&m);
    // The hook wakes the channel after this thread is queued and the mutex released, but before it
    // blocks. The sleep must notice that and return 0 with the mutex held again, hence the unlock
    // that follows in every round.
    int rc = msleep(&chan_obj, &m, 0, "window", 0);  // no time-out: a lost wake-up hangs here
    mtx_unlock(&m);
    ASSERT_EQ(rc, 0);
  }
  bsd::sleepq_window_hook = nullptr;
  EXPECT_EQ(WindowWaker::fired, 20000);
}

TEST_F(KernLocks, PingPongStressAcrossThreads) {
  Watchdog wd("sleep/wake-up ping-pong", 120);
  bsd::mtx m;
  bsd::mtx_init(&m, "pingpong", nullptr, 0);
  // Guarded by the mutex, and its address is also the channel that both threads sleep on.
  int turn = 0;  // 0: ping's move, 1: pong's
  constexpr int kRounds = 3000;
  auto player = [&](int me) {
    for (int i = 0; i < kRounds; i++) {
      mtx_lock(&m);
      while (turn != me) msleep(&turn, &m, 0, "pp", 0);
      // The turn is changed and the wake-up sent under the mutex. The other player therefore
      // either sees the new turn before it sleeps or is already queued when the wake-up comes.
      turn = 1 - me;
      bsd::wakeup(&turn);
      mtx_unlock(&m);
    }
  };
  std::thread a(player, 0), b(player, 1);
  a.join();
  b.join();
  // Moves alternate strictly from player 0, so the last of the 6000 is made by player 1, which
  // sets turn to 1 - 1 = 0.
  EXPECT_EQ(turn, 0);
}

TEST_F(KernLocks, ManySleepersOneWakeupAll) {
  Watchdog wd("broadcast wake-up", 60);
  bsd::sx s;
  bsd::sx_init(&s, "bcast");
  int gate = 0;
  std::atomic<int> asleep{0}, woke{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([&] {
      bsd::sx_xlock(&s);
      while (!gate) {
        // Counted with the lock held, and the sleep is what lets go of it. Once the main thread
        // has seen 4 and then gets the lock, the sleepers have queued themselves, so setting gate
        // and waking cannot slip in between a check and its sleep.
        asleep++;
        sx_sleep(&gate, &s, 0, "gate", 0);
      }
      EXPECT_TRUE(bsd::sx_xlocked(&s)) << "retaken exclusively as held before";
      bsd::sx_xunlock(&s);
      woke++;
    });
  while (asleep < 4) std::this_thread::yield();
  bsd::sx_xlock(&s);
  gate = 1;
  bsd::wakeup(&gate);
  bsd::sx_xunlock(&s);
  for (auto &t : ts) t.join();
  EXPECT_EQ(woke.load(), 4);
}

TEST_F(KernLocks, TimedWaitAndQueueBookkeeping) {
  Watchdog wd("timed waits", 30);
  // Only the address matters: it serves as a channel and the value is not read.
  int never;
  bsd::wakeup(&never);  // nobody ever slept here: nothing happens
  bsd::sleepq_lock(&never);
  // A wake-up without sleepers leaves no queue behind. Look-ups are made between sleepq_lock and
  // sleepq_release for the same channel.
  EXPECT_EQ(bsd::sleepq_lookup(&never), nullptr);
  bsd::sleepq_release(&never);

  bsd::mtx m;
  bsd::mtx_init(&m, "timed", nullptr, 0);
  int chan;
  auto t0 = steady_clock::now();
  mtx_lock(&m);
  // The time-out is not in milliseconds: 20 units must last at least 180 ms here. The wide upper
  // bound leaves room for a loaded machine.
  int rc = msleep(&chan, &m, 0, "timed", 20);
  mtx_unlock(&m);
  auto waited = duration_cast<milliseconds>(steady_clock::now() - t0).count();
  // This is the value a wait returns when its time-out ends it, and the socket cases below expect
  // it too.
  EXPECT_EQ(rc, 110);
  EXPECT_GE(waited, 180);
  EXPECT_LT(waited, 5000);

  bsd::sleepq_lock(&chan);
  // The channel keeps its queue after the sleeper has left, which lets the next wait be compared
  // with it by address.
  bsd::sleepqueue *first = bsd::sleepq_lookup(&chan);
  bsd::sleepq_release(&chan);
  ASSERT_NE(first, nullptr);
  mtx_lock(&m);
  rc = msleep(&chan, &m, bsd::PDROP, "timed", 1);
  // The try itself takes the mutex when it succeeds, so the unlock below releases this hold and
  // not one left by the sleep.
  EXPECT_EQ(bsd::mtx_trylock_flags(&m, 0), 1) << "PDROP: the lock is not taken again";
  mtx_unlock(&m);
  bsd::sleepq_lock(&chan);
  EXPECT_EQ(bsd::sleepq_lookup(&chan), first) << "two waits on one channel share one queue";
  bsd::sleepq_release(&chan);
}

}  // namespace

// ---- socket waits ---------------------------------------------------------------------------
// A stand-in for the interface driver: its wait polls the waiter's flag
// (as the driver's progress loop does) until cleared, or answers at once
// with a scripted result.

namespace sockwait {
std::atomic<int> wakes{0};
std::atomic<int> waits{0};
std::atomic<int> immediate_result{-1};  // >= 0: return this without waiting
std::atomic<bsd::socket *> last_woken{nullptr};

int wait(bsd::socket *, int, volatile int *flag) {
  // Counted before the wait starts, so a test that sees the count rise knows the waiter has
  // reached the driver.
  waits++;
  int r = immediate_result.load();
  if (r >= 0) return r;
  while (__atomic_load_n(flag, __ATOMIC_ACQUIRE)) std::this_thread::yield();
  return 0;
}
void wake(bsd::socket *so, volatile int *flag) {
  wakes++;
  last_woken = so;
  // The flag is cleared last and with release order. The waiter's acquire load pairs with it, so a
  // waiter that gets out also sees the counters written above.
  __atomic_store_n(flag, 0, __ATOMIC_RELEASE);
}
const bsd::sleepq_socket_ops ops = {wait, wake, nullptr};

// Installs the driver for the length of a case. Counts and the scripted result are reset before
// the driver becomes reachable, and the destructor takes it out so that later cases do not call
// it. It must outlive the threads that wait through it.
struct Installed {
  Installed() {
    wakes = 0;
    waits = 0;
    immediate_result = -1;
    bsd::sleepq_set_socket_ops(&ops);
  }
  ~Installed() { bsd::sleepq_set_socket_ops(nullptr); }
};

// The queue is looked up under its lock but read by the callers after the release, so they call
// this only while no thread is changing it: with the waiter parked in the driver, or after the
// wait has ended.
bsd::sleepqueue *queue_of(void *chan) {
  bsd::sleepq_lock(chan);
  bsd::sleepqueue *sq = bsd::sleepq_lookup(chan);
  bsd::sleepq_release(chan);
  return sq;
}
}  // namespace sockwait

TEST_F(KernLocks, SocketWaitGoesToTheDriverAndIsWoken) {
  Watchdog wd("socket wait", 60);
  sockwait::Installed driver;
  bsd::mtx m;
  bsd::mtx_init(&m, "so", nullptr, 0);
  int chan;
  auto *so = reinterpret_cast<bsd::socket *>(&chan);  // an identity only
  std::atomic<int> rc{-1};
  std::thread waiter([&] {
    mtx_lock(&m);
    rc = bsd::_sleep(&chan, &m.lock_object, bsd::PSOCK | bsd::PCATCH, "connec", 0, so);
    // A mutex refuses even its holder's try, so 0 shows that this thread has it back.
    EXPECT_EQ(bsd::mtx_trylock_flags(&m, 0), 0) << "the lock is taken again";
    mtx_unlock(&m);
  });
  while (sockwait::waits == 0) std::this_thread::yield();
  bsd::sleepqueue *sq = sockwait::queue_of(&chan);
  ASSERT_NE(sq, nullptr);
  // While a thread waits through the driver, the queue is marked and remembers the socket. That is
  // how a wake-up that names only the channel can hand the driver the right one.
  EXPECT_EQ(sq->flags, 1);
  EXPECT_EQ(sq->socket, so);
  mtx_lock(&m);
  bsd::wakeup(&chan);
  mtx_unlock(&m);
  waiter.join();
  EXPECT_EQ(rc.load(), 0);
  EXPECT_EQ(sockwait::wakes.load(), 1);
  EXPECT_EQ(sockwait::last_woken.load(), so);

  // A wait without its socket, or with another message, is an ordinary one.
  mtx_lock(&m);
  EXPECT_EQ(msleep(&chan, &m, 0, "sbwait", 1), 110);
  EXPECT_EQ(bsd::_sleep(&chan, &m.lock_object, 0, "other", 1, so), 110);
  mtx_unlock(&m);
  // Still the one wait from above: neither of the two timed waits went to the driver.
  EXPECT_EQ(sockwait::waits.load(), 1);
}

// Whatever ends a socket wait, the queue forgets the socket: a later
// wake-up must not reach the driver with a socket that may be gone.
TEST_F(KernLocks, EveryWayOutOfASocketWaitClearsTheQueue) {
  Watchdog wd("socket wait ends", 60);
  sockwait::Installed driver;
  // Each row gives a wait message that leads to the driver and the error the driver answers at
  // once. The error must come back unchanged.
  struct Case {
    const char *wmesg;
    int result;
  } cases[] = {{"sbwait", EAGAIN}, {"accept", EINTR}, {"connec", ENETDOWN}, {"soclos", EAGAIN}};
  for (const auto &c : cases) {
    int chan;
    auto *so = reinterpret_cast<bsd::socket *>(&chan);
    sockwait::immediate_result = c.result;
    sockwait::wakes = 0;
    // There is no lock to drop or retake here, so the lock argument is null.
    EXPECT_EQ(bsd::_sleep(&chan, nullptr, bsd::PSOCK, c.wmesg, 3, so), c.result) << c.wmesg;
    bsd::sleepqueue *sq = sockwait::queue_of(&chan);
    ASSERT_NE(sq, nullptr);
    EXPECT_EQ(sq->flags, 0) << c.wmesg;
    EXPECT_EQ(sq->socket, nullptr) << c.wmesg;
    bsd::wakeup(&chan);
    // Both kinds of wake-up are tried, since either one could pass on a socket left in the queue.
    bsd::wakeup_one(&chan);
    EXPECT_EQ(sockwait::wakes.load(), 0) << c.wmesg << ": the driver was handed a socket no one waits for";
  }
}

// A socket waiter and an ordinary sleeper on one channel: one wake-up
// ends both waits.
TEST_F(KernLocks, WakeupReachesSocketWaitersAndOrdinarySleepersAlike) {
  Watchdog wd("mixed wake-up", 60);
  sockwait::Installed driver;
  bsd::mtx m;
  bsd::mtx_init(&m, "mixed", nullptr, 0);
  int chan;
  auto *so = reinterpret_cast<bsd::socket *>(&chan);
  // The first round wakes with wakeup, the second with wakeup_one. Even the latter must end both
  // waits, because the socket waiter sits in the driver and the plain one in the sleep queue.
  for (bool one : {false, true}) {
    // Reset for each round, or the count left by the first would let the second go on before its
    // socket waiter has arrived.
    sockwait::waits = 0;
    std::atomic<int> asleep{0}, done{0};
    std::thread sock([&] {
      mtx_lock(&m);
      EXPECT_EQ(bsd::_sleep(&chan, &m.lock_object, bsd::PSOCK, "accept", 0, so), 0);
      mtx_unlock(&m);
      done++;
    });
    std::thread plain([&] {
      mtx_lock(&m);
      asleep = 1;
      EXPECT_EQ(msleep(&chan, &m, 0, "plain", 0), 0);  // no time-out: a missed wake-up hangs
      mtx_unlock(&m);
      done++;
    });
    // The plain sleeper marks itself under the lock it sleeps with, so
    // once the lock is ours again it is asleep or past the count.
    while (sockwait::waits == 0 || asleep == 0) std::this_thread::yield();
    mtx_lock(&m);
    if (one)
      bsd::wakeup_one(&chan);
    else
      bsd::wakeup(&chan);
    mtx_unlock(&m);
    sock.join();
    plain.join();
    EXPECT_EQ(done.load(), 2);
  }
}
