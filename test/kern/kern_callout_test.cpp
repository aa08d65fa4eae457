// The callout wheel, stepped by hand: each step is one tick of the progress
// thread (ticks, then callout_tick), with no thread and no sleeping; and the
// clock brought to given amounts of monotonic time.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "bsd/kern/kern_sleepq.h"
#include "bsd/sys/callout.h"
#include "bsd/sys/kernel.h"
#include "bsd/sys/malloc.h"
#include "bsd/sys/systm.h"
#include "watchdog.h"

namespace {

class Wheel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bsd::init_sleepqueues();
    bsd::mtx_sysinit(&bsd::callout_mtx_args);
    size_t size = reinterpret_cast<size_t>(bsd::kern_timeout_callwheel_alloc(nullptr));
    mem_ = static_cast<char *>(bsd::kern_malloc(size, bsd::M_TEMP, bsd::M_WAITOK | bsd::M_ZERO));
    bsd::kern_timeout_callwheel_alloc(mem_);
  }
  void SetUp() override {
    bsd::ticks = 1;
    bsd::kern_timeout_callwheel_init();
    fired_.clear();
  }
  static void step(int n = 1) {
    for (int i = 0; i < n; i++) {
      bsd::ticks = bsd::ticks + 1;
      bsd::callout_tick();
    }
  }
  // Handler that notes its argument and the ticks value it ran at.
  static void record(void *arg) { fired_.push_back({static_cast<int>(reinterpret_cast<intptr_t>(arg)), bsd::ticks}); }
  struct Fire {
    int id;
    int at;
  };
  static inline std::vector<Fire> fired_;
  static inline char *mem_;
};

TEST_F(Wheel, Geometry) {
  EXPECT_EQ(bsd::ncallout, 12304);
  EXPECT_EQ(bsd::callwheelsize, 16384);
  EXPECT_EQ(bsd::callwheelbits, 14);
  EXPECT_EQ(bsd::callwheelmask, 16383);
}

TEST_F(Wheel, FiresAtArmingTicksPlusDelayPlusOne) {
  struct Case {
    int delay;
    int expect_ticks;  // arming at ticks 1
  } cases[] = {{1, 3}, {5, 7}, {0, 3}, {-7, 3}, {100, 102}};
  for (const auto &c : cases) {
    SetUp();
    bsd::callout co;
    bsd::callout_init(&co, 1);
    EXPECT_EQ(bsd::callout_reset(&co, c.delay, record, reinterpret_cast<void *>(1)), 1);
    EXPECT_TRUE(bsd::callout_pending(&co));
    step(c.expect_ticks - 2);
    EXPECT_TRUE(fired_.empty()) << "delay " << c.delay << " ran early";
    step();
    ASSERT_EQ(fired_.size(), 1u) << "delay " << c.delay;
    EXPECT_EQ(fired_[0].at, c.expect_ticks) << "delay " << c.delay;
    EXPECT_FALSE(bsd::callout_pending(&co));
    EXPECT_TRUE(bsd::callout_active(&co)) << "ran and not re-armed";
    EXPECT_EQ(co.c_func, nullptr);
    bsd::callout_deactivate(&co);
    EXPECT_FALSE(bsd::callout_active(&co));
  }
}

TEST_F(Wheel, RearmMovesStopPrevents) {
  bsd::callout a, b;
  bsd::callout_init(&a, 1);
  bsd::callout_init(&b, 1);
  bsd::callout_reset(&a, 3, record, reinterpret_cast<void *>(1));
  bsd::callout_reset(&a, 10, record, reinterpret_cast<void *>(2));  // moved
  bsd::callout_reset(&b, 5, record, reinterpret_cast<void *>(3));
  EXPECT_EQ(bsd::callout_stop(&b), 1);
  EXPECT_EQ(bsd::callout_stop(&b), 1) << "returns 1 in every case";
  EXPECT_FALSE(bsd::callout_pending(&b));
  step(20);
  ASSERT_EQ(fired_.size(), 1u);
  EXPECT_EQ(fired_[0].id, 2);
  EXPECT_EQ(fired_[0].at, 12);
}

TEST_F(Wheel, LaterTurnOfTheWheelIsPassedOver) {
  bsd::callout far, near;
  bsd::callout_init(&far, 1);
  bsd::callout_init(&near, 1);
  bsd::callout_reset(&far, 20000, record, reinterpret_cast<void *>(1));
  // Same bucket one turn earlier: 20000 - 16384.
  bsd::callout_reset(&near, 20000 - 16384, record, reinterpret_cast<void *>(2));
  step(20000 - 16384 + 1);
  ASSERT_EQ(fired_.size(), 1u);
  EXPECT_EQ(fired_[0].id, 2);
  EXPECT_TRUE(bsd::callout_pending(&far));
  step(16384);
  ASSERT_EQ(fired_.size(), 2u);
  EXPECT_EQ(fired_[1].id, 1);
  EXPECT_EQ(fired_[1].at, 1 + 20000 + 1);
}

struct SelfRearm {
  static inline bsd::callout c;
  static inline int runs;
  static void fn(void *) {
    fired_runs.push_back(int{bsd::ticks});
    if (++runs < 3) bsd::callout_reset(&c, 4, fn, nullptr);
  }
  static inline std::vector<int> fired_runs;
};

TEST_F(Wheel, HandlerRearmsItself) {
  SelfRearm::runs = 0;
  SelfRearm::fired_runs.clear();
  bsd::callout_init(&SelfRearm::c, 1);
  bsd::callout_reset(&SelfRearm::c, 2, SelfRearm::fn, nullptr);
  step(30);
  EXPECT_EQ(SelfRearm::fired_runs, (std::vector<int>{4, 9, 14}));
}

struct Stopper {
  static inline bsd::callout victim;
  static void fn(void *) { bsd::callout_stop(&victim); }
};

TEST_F(Wheel, HandlerStopsAnotherDueInTheSameBucket) {
  bsd::callout first;
  bsd::callout_init(&first, 1);
  bsd::callout_init(&Stopper::victim, 1);
  bsd::callout_reset(&first, 5, Stopper::fn, nullptr);
  bsd::callout_reset(&Stopper::victim, 5, record, reinterpret_cast<void *>(9));  // behind it in the bucket
  step(10);
  EXPECT_TRUE(fired_.empty()) << "the stopped callout must not run";
}

TEST_F(Wheel, TimeoutUntimeoutAndTheLegacyTable) {
  bsd::callout_handle h = bsd::timeout(record, reinterpret_cast<void *>(4), 2);
  ASSERT_NE(h.callout, nullptr);
  EXPECT_TRUE(h.callout->c_flags & bsd::CALLOUT_LOCAL_ALLOC);
  bsd::untimeout(record, reinterpret_cast<void *>(5), h);  // wrong argument: no effect
  EXPECT_TRUE(bsd::callout_pending(h.callout));
  bsd::callout_handle h2 = bsd::timeout(record, reinterpret_cast<void *>(6), 2);
  bsd::untimeout(record, reinterpret_cast<void *>(6), h2);
  step(5);
  ASSERT_EQ(fired_.size(), 1u);
  EXPECT_EQ(fired_[0].id, 4);
  EXPECT_EQ(h.callout->c_flags, bsd::CALLOUT_LOCAL_ALLOC) << "back on the free list";
}

TEST_F(Wheel, LegacyTableFullPanics) {
  EXPECT_EXIT(
      {
        for (int i = 0; i <= bsd::ncallout; i++) bsd::timeout(record, nullptr, 1000);
      },
      ::testing::ExitedWithCode(255), "");
}

// ---- the clock from monotonic time ------------------------------------------------------

// A step that comes late brings every tick that came due meanwhile, each
// with its callouts at its own ticks value, and answers how long until the
// next tick; the tick stays 10 ms.
TEST_F(Wheel, ALateStepCatchesUpEveryTickThatCameDue) {
  bsd::callout a, b, c;
  for (bsd::callout *x : {&a, &b, &c}) bsd::callout_init(x, 1);
  bsd::callout_reset(&a, 1, record, reinterpret_cast<void *>(1));  // due at ticks 3
  bsd::callout_reset(&b, 2, record, reinterpret_cast<void *>(2));  // 4
  bsd::callout_reset(&c, 4, record, reinterpret_cast<void *>(3));  // 6
  EXPECT_EQ(bsd::softclock_catch_up(9999), 1u);
  EXPECT_EQ(bsd::ticks, 1) << "no tick before 10 ms";
  EXPECT_EQ(bsd::softclock_catch_up(10000), 10000u);
  EXPECT_EQ(bsd::ticks, 2);
  EXPECT_EQ(bsd::softclock_catch_up(35000), 5000u) << "two ticks late";
  EXPECT_EQ(bsd::ticks, 4);
  ASSERT_EQ(fired_.size(), 2u);
  EXPECT_EQ(fired_[0].id, 1);
  EXPECT_EQ(fired_[0].at, 3);
  EXPECT_EQ(fired_[1].id, 2);
  EXPECT_EQ(fired_[1].at, 4);
  EXPECT_EQ(bsd::softclock_catch_up(35000), 5000u) << "nothing new";
  EXPECT_EQ(bsd::softclock_catch_up(60000), 10000u);
  ASSERT_EQ(fired_.size(), 3u);
  EXPECT_EQ(fired_[2].at, 6);
}

TEST_F(Wheel, ATimerThatRearmsItselfRunsAsOftenInOneLateStep) {
  SelfRearm::runs = 0;
  SelfRearm::fired_runs.clear();
  bsd::callout_init(&SelfRearm::c, 1);
  bsd::callout_reset(&SelfRearm::c, 2, SelfRearm::fn, nullptr);
  bsd::softclock_catch_up(300000);  // 30 ticks at once
  EXPECT_EQ(bsd::ticks, 31);
  EXPECT_EQ(SelfRearm::fired_runs, (std::vector<int>{4, 9, 14}));
}

TEST_F(Wheel, SecondsCountEveryHundredTicksOfTheClock) {
  int64_t second = bsd::time_second, uptime = bsd::time_uptime;
  bsd::softclock_catch_up(2500000);
  EXPECT_EQ(bsd::ticks, 251);
  EXPECT_EQ(bsd::time_second, second + 2);
  EXPECT_EQ(bsd::time_uptime, uptime + 2);
  bsd::softclock_catch_up(2999999);
  EXPECT_EQ(bsd::time_second, second + 2);
  bsd::softclock_catch_up(3000000);
  EXPECT_EQ(bsd::time_second, second + 3);
  EXPECT_EQ(bsd::ticks, 301);
}

// Arming and stopping from other threads while the wheel runs handlers.
static std::atomic<long> concurrent_runs{0};
static void count_run(void *) { concurrent_runs++; }

TEST_F(Wheel, ConcurrentArmingWhileTicking) {
  Watchdog wd("concurrent callouts", 60);
  constexpr int kCallouts = 64;
  std::vector<bsd::callout> cs(kCallouts);
  for (auto &c : cs) bsd::callout_init(&c, 1);
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < 2; t++)
    ts.emplace_back([&, t] {
      unsigned seed = 7 + t;
      while (!stop) {
        seed = seed * 1103515245 + 12345;
        bsd::callout &c = cs[(seed >> 8) % kCallouts];
        if (seed & 1)
          bsd::callout_reset(&c, static_cast<int>((seed >> 4) % 5), count_run, nullptr);
        else if ((seed >> 12) % 4 == 0)
          bsd::callout_stop(&c);
        // One operation per tick, so armed callouts get to run.
        int seen = bsd::ticks;
        while (!stop && bsd::ticks == seen) std::this_thread::yield();
      }
    });
  for (int i = 0; i < 20000; i++) {
    step();
    std::this_thread::yield();
  }
  stop = true;
  for (auto &t : ts) t.join();
  for (auto &c : cs) bsd::callout_stop(&c);
  step(10);
  long before = concurrent_runs;
  step(10);
  EXPECT_EQ(concurrent_runs.load(), before) << "nothing runs after every callout is stopped";
  EXPECT_GT(before, 0);
}

// ---- callouts that are stopped after the wheel took them -------------------------------

// A handler written as the protocol timers are: it acts only while its
// callout is still active.
struct Guarded {
  static inline bsd::callout c;
  static inline int acted;
  static void fn(void *) {
    if (!bsd::callout_active(&c)) return;
    bsd::callout_deactivate(&c);
    acted++;
  }
  static void stop_in_window(bsd::callout *taken) {
    if (taken == &c) bsd::callout_stop(&c);
  }
};

TEST_F(Wheel, StopBetweenFiringAndHandlerKeepsTheHandlerFromActing) {
  Guarded::acted = 0;
  bsd::callout_init(&Guarded::c, 1);
  bsd::callout_reset(&Guarded::c, 2, Guarded::fn, nullptr);
  bsd::callout_window_hook = Guarded::stop_in_window;
  step(5);
  bsd::callout_window_hook = nullptr;
  EXPECT_EQ(Guarded::acted, 0) << "a cancelled timer still ran";
  EXPECT_FALSE(bsd::callout_active(&Guarded::c));

  bsd::callout_reset(&Guarded::c, 2, Guarded::fn, nullptr);
  step(5);
  EXPECT_EQ(Guarded::acted, 1) << "an undisturbed run acts";
  bsd::callout_reset(&Guarded::c, 2, Guarded::fn, nullptr);
  step(2);
  EXPECT_TRUE(bsd::callout_pending(&Guarded::c));
  bsd::callout_stop(&Guarded::c);
  EXPECT_FALSE(bsd::callout_active(&Guarded::c)) << "stop of an armed callout";
}

// Callouts with a mutex: the handler runs under it, and a stop or re-arm
// made under the mutex while the wheel waits for it cancels that run.
struct Locked {
  static inline bsd::mtx m;
  static inline bsd::callout c;
  static inline std::atomic<int> runs{0};
  static inline std::atomic<int> ran_at{0};
  static inline std::atomic<bool> held_inside{false};
  static void fn(void *) {
    held_inside = bsd::mtx_trylock_flags(&m, 0) == 0;
    ran_at = bsd::ticks;
    runs++;
  }
};

TEST_F(Wheel, LockedCalloutRunsUnderItsMutexAndCanBeCancelledWhileTheWheelWaits) {
  Watchdog wd("callout with a mutex", 60);
  bsd::mtx_init(&Locked::m, "callout test", nullptr, 0);
  enum Action { NONE, STOP, RESET };
  struct Case {
    Action action;
    int runs;
    int at;  // ticks of the run (armed at 1 for 2; a re-arm at 4 for 3)
  } cases[] = {{NONE, 1, 4}, {STOP, 0, 0}, {RESET, 1, 8}};
  for (const auto &c : cases) {
    SetUp();
    Locked::runs = 0;
    Locked::ran_at = 0;
    bsd::callout_init_mtx(&Locked::c, &Locked::m, 0);
    bsd::callout_reset(&Locked::c, 2, Locked::fn, nullptr);
    mtx_lock(&Locked::m);
    std::thread wheel([] { step(3); });  // fires at ticks 4, then waits for m
    while (bsd::callout_pending(&Locked::c)) std::this_thread::yield();
    if (c.action == STOP) bsd::callout_stop(&Locked::c);
    if (c.action == RESET) bsd::callout_reset(&Locked::c, 3, Locked::fn, nullptr);
    mtx_unlock(&Locked::m);
    wheel.join();
    step(10);
    EXPECT_EQ(Locked::runs.load(), c.runs) << "action " << c.action;
    EXPECT_EQ(Locked::ran_at.load(), c.at) << "action " << c.action;
    if (c.runs) {
      EXPECT_TRUE(Locked::held_inside) << "the handler ran without its mutex";
    }
    EXPECT_EQ(bsd::mtx_trylock_flags(&Locked::m, 0), 1) << "released after the run";
    mtx_unlock(&Locked::m);
  }
}

// With CALLOUT_RETURNUNLOCKED the handler gives the lock up itself and the
// wheel must not release it again (a second release of an rw lock panics).
struct RwLocked {
  static inline bsd::rwlock rw;
  static inline bsd::callout c;
  static inline int runs;
  static inline bool owned_inside;
  static void releasing(void *) {
    owned_inside = bsd::rw_wowned(&rw);
    runs++;
    bsd::rw_wunlock(&rw);
  }
  static void keeping(void *) {
    owned_inside = bsd::rw_wowned(&rw);
    runs++;
  }
};

TEST_F(Wheel, RwCalloutAndReturnUnlocked) {
  bsd::rw_init(&RwLocked::rw, "callout rw");
  struct Case {
    int flags;
    void (*fn)(void *);
  } cases[] = {{0, RwLocked::keeping}, {bsd::CALLOUT_RETURNUNLOCKED, RwLocked::releasing}};
  for (const auto &c : cases) {
    RwLocked::runs = 0;
    RwLocked::owned_inside = false;
    bsd::callout_init_rw(&RwLocked::c, &RwLocked::rw, c.flags);
    bsd::callout_reset(&RwLocked::c, 1, c.fn, nullptr);
    step(3);
    EXPECT_EQ(RwLocked::runs, 1);
    EXPECT_TRUE(RwLocked::owned_inside) << "run under the write lock";
    EXPECT_EQ(RwLocked::rw.rw_lock, bsd::RW_UNLOCKED);
    EXPECT_EQ(RwLocked::rw.lock_object.lo_data, 0u);
  }
}

// callout_drain returns only once a handler in progress has returned.
struct Draining {
  static inline bsd::callout c;
  static inline std::atomic<bool> entered{false}, release{false}, finished{false};
  static inline std::atomic<bool> drainer_asleep{false};
  static void fn(void *) {
    entered = true;
    while (!release) std::this_thread::yield();
    finished = true;
  }
  // Only the drainer sleeps while this hook is set.
  static void window(void *) { drainer_asleep = true; }
};

TEST_F(Wheel, DrainWaitsForARunningHandler) {
  Watchdog wd("callout drain", 60);
  bsd::callout_init(&Draining::c, 1);
  bsd::callout_reset(&Draining::c, 1, Draining::fn, nullptr);
  std::thread wheel([] { step(2); });
  while (!Draining::entered) std::this_thread::yield();
  std::atomic<bool> returned{false}, finished_at_return{false};
  bsd::sleepq_window_hook = Draining::window;
  std::thread drainer([&] {
    bsd::callout_drain(&Draining::c);
    finished_at_return = Draining::finished.load();
    returned = true;
  });
  // The handler is let go once the drainer blocks, or once it is back
  // (which a drain that does not wait would be).
  while (!Draining::drainer_asleep && !returned) std::this_thread::yield();
  Draining::release = true;
  drainer.join();
  wheel.join();
  bsd::sleepq_window_hook = nullptr;
  EXPECT_TRUE(finished_at_return) << "drain returned while the handler ran";
  EXPECT_FALSE(bsd::callout_active(&Draining::c));
}

// Drain of an armed callout that is not running stops it and returns.
TEST_F(Wheel, DrainOfAnArmedCalloutStopsIt) {
  bsd::callout c;
  bsd::callout_init(&c, 1);
  bsd::callout_reset(&c, 3, record, reinterpret_cast<void *>(1));
  bsd::callout_drain(&c);
  step(10);
  EXPECT_TRUE(fired_.empty());
}

}  // namespace
