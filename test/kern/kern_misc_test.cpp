// Small kernel services and the host layer: time arithmetic, copies,
// random numbers, modules, credentials, tunable parsing, host queries.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bsd/sys/kern_nop.h"
#include "bsd/sys/kernel.h"
#include "bsd/sys/module.h"
#include "bsd/sys/proc.h"
#include "bsd/sys/systm.h"
#include "bsd/sys/uio.h"
#include "os_host/os_linux.h"
#include "shim_if/hstk_shim_context.h"

namespace {

// Checks small kernel services and host queries by calling them with boundary values and comparing
// results, output text and exit codes. Many of them work on state of the whole process, such as
// the tick counter, environment variables, the CPU mask and the C library's random sequence. Tests
// that change such state set it before the call that reads it and mostly put it back afterwards.
// Callbacks for modules, start-up hooks and tasks record their calls in static variables, which
// the tests then compare with the expected order or sum.
TEST(KernTime, TicksConversions) {
  // A tick is 10 ms. The time is rounded up to whole ticks and one is added for the tick already
  // running: 10000 us gives 1 + 1 = 2, 10001 us gives 2 + 1 = 3. Negative times give 1 and huge
  // ones stop at the largest int.
  struct Case {
    long sec, usec;
    int ticks;
  } cases[] = {{0, 1, 2}, {1, 0, 101}, {-1, 0, 1}, {0, 0, 1}, {0, 10000, 2}, {0, 10001, 3}, {2147483647L * 2, 0, 2147483647}};
  for (const auto &c : cases) {
    struct timeval tv = {c.sec, c.usec};
    EXPECT_EQ(bsd::tvtohz(&tv), c.ticks) << c.sec << "s " << c.usec << "us";
  }
  // 250 ticks of 10 ms are 2.5 seconds of uptime.
  bsd::ticks = 250;
  struct timeval up;
  bsd::getmicrouptime(&up);
  EXPECT_EQ(up.tv_sec, 2);
  EXPECT_EQ(up.tv_usec, 500000);
  struct timespec ts;
  bsd::getnanouptime(&ts);
  EXPECT_EQ(ts.tv_nsec, 500000000);

  // The microseconds must carry and borrow: 1.9 s + 0.2 s = 2.1 s, and taking away 0.2 s twice
  // gives 1.7 s.
  struct timeval a = {1, 900000}, b = {0, 200000};
  bsd::timevaladd(&a, &b);
  EXPECT_EQ(a.tv_sec, 2);
  EXPECT_EQ(a.tv_usec, 100000);
  bsd::timevalsub(&a, &b);
  bsd::timevalsub(&a, &b);
  EXPECT_EQ(a.tv_sec, 1);
  EXPECT_EQ(a.tv_usec, 700000);

  struct timeval last = {0, 0};
  int cur = 0;
  for (int i = 0; i < 5; i++) EXPECT_FALSE(bsd::ppsratecheck(&last, &cur, 0)) << "max 0 never passes";
  last = {0, 0};
  for (int i = 0; i < 5; i++) EXPECT_TRUE(bsd::ppsratecheck(&last, &cur, -1)) << "max below 0 always passes";
  // The tick counter is global, so the 250 set above must not reach later tests.
  bsd::ticks = 1;
}

TEST(KernCopy, CopyinstrNeverLeavesAnUnterminatedBuffer) {
  char dst[16];
  size_t done = 0;
  EXPECT_EQ(bsd::copyinstr("abc", dst, 16, &done), 0);
  // The count includes the terminator, so three characters give 4.
  EXPECT_EQ(done, 4u);
  EXPECT_STREQ(dst, "abc");
  std::memset(dst, 'x', sizeof(dst));
  // With room for 2 bytes, one character and the terminator are stored, and both are counted even
  // though the call fails.
  EXPECT_EQ(bsd::copyinstr("abc", dst, 2, &done), ENAMETOOLONG);
  EXPECT_EQ(done, 2u);
  EXPECT_EQ(dst[1], '\0') << "terminated within len";
  EXPECT_EQ(dst[2], 'x') << "nothing written past len";
  EXPECT_EQ(bsd::copyinstr("abc", dst, 3, nullptr), ENAMETOOLONG);
  EXPECT_STREQ(dst, "ab");
  // A length of 4 is the smallest that holds "abc" with its terminator.
  EXPECT_EQ(bsd::copyinstr("abc", dst, 4, &done), 0);
  EXPECT_EQ(done, 4u);
}

TEST(KernCopy, UiomoveWalksTheVectorBothWays) {
  // Write: out of the vector, across an empty entry, stopping at n.
  char a[] = "abc", b[] = "defgh";
  // The middle entry has a null base and length 0, so it must be stepped over without being read.
  bsd::iovec v[3] = {{a, 3}, {nullptr, 0}, {b, 5}};
  bsd::uio u{v, 3, 0, 8, bsd::UIO_SYSSPACE, bsd::UIO_WRITE, nullptr};
  char k[16] = {};
  // Five bytes take all 3 of the first entry and 2 of the last, which leaves "fgh" there. The
  // vector is changed in place, so a second call continues where this one stopped.
  EXPECT_EQ(bsd::uiomove(k, 5, &u), 0);
  EXPECT_STREQ(k, "abcde");
  EXPECT_EQ(u.uio_resid, 3);
  EXPECT_EQ(u.uio_offset, 5);
  EXPECT_EQ(u.uio_iov, &v[2]) << "the entry pointer passed the used and the empty entries";
  EXPECT_EQ(u.uio_iovcnt, 1);
  EXPECT_EQ(v[2].iov_base, b + 2);
  EXPECT_EQ(v[2].iov_len, 3u);
  EXPECT_EQ(bsd::uiomove(k + 5, 10, &u), 0) << "stops when uio_resid is 0";
  EXPECT_STREQ(k, "abcdefgh");
  EXPECT_EQ(u.uio_resid, 0);

  // Read: into the vector; n larger than the vector's room.
  char x[2] = {}, y[4] = {};
  bsd::iovec w[2] = {{x, 2}, {y, 4}};
  // uio_resid is 6, so a request for 9 copies 6 bytes: 2 into x and 4 into y.
  bsd::uio r{w, 2, 0, 6, bsd::UIO_SYSSPACE, bsd::UIO_READ, nullptr};
  EXPECT_EQ(bsd::uiomove(const_cast<char *>("123456789"), 9, &r), 0);
  EXPECT_EQ(std::string(x, 2), "12");
  EXPECT_EQ(std::string(y, 4), "3456");
  EXPECT_EQ(r.uio_resid, 0);
}

TEST(KernRandom, OwnGeneratorLeavesTheApplicationsSequenceAlone) {
  ::srandom(4242);
  std::vector<long> expect;
  for (int i = 0; i < 8; i++) expect.push_back(::random());
  ::srandom(4242);
  std::vector<long> got;
  bsd::random_init(nullptr);
  for (int i = 0; i < 8; i++) {
    // Draws from the stack's generators are mixed in between the application's own, so a shared
    // state would shift the sequence at once.
    for (int k = 0; k < 10; k++) {
      EXPECT_LT(bsd::random(), 1UL << 31);
      (void)bsd::arc4random();
    }
    got.push_back(::random());
  }
  EXPECT_EQ(got, expect);
  // Seeding the stack's generator repeats its own sequence only.
  bsd::srandom(7);
  unsigned long a = bsd::random();
  bsd::srandom(7);
  EXPECT_EQ(bsd::random(), a);
}

struct Mod {
  static inline std::vector<int> events;
  // Refuses the load event alone, so the unload event that follows a failed load is accepted and
  // recorded.
  static int fail_load(bsd::module_t, int what, void *) {
    events.push_back(what);
    return what == bsd::MOD_LOAD ? 22 : 0;
  }
};

TEST(KernModule, FailedLoadIsReportedAndStartUpGoesOn) {
  EXPECT_EQ(bsd::modevent_nop(nullptr, bsd::MOD_LOAD, nullptr), 0);
  EXPECT_EQ(bsd::modevent_nop(nullptr, bsd::MOD_UNLOAD, nullptr), EBUSY);
  // An event number the handler does not know is told apart from a refused unload.
  EXPECT_EQ(bsd::modevent_nop(nullptr, 7, nullptr), EOPNOTSUPP);
  static bsd::moduledata md = {"broken", Mod::fail_load, nullptr};
  static bsd::moduledata ok = {"fine", nullptr, nullptr};
  // The rows are given in reverse order and the failing module sorts first, so the other one is
  // still registered after the failure.
  bsd::sysinit rows[] = {
      {bsd::SI_SUB_PSEUDO, bsd::SI_ORDER_ANY, bsd::module_register_init, &ok},
      {bsd::SI_SUB_PSEUDO, bsd::SI_ORDER_FIRST, bsd::module_register_init, &md},
  };
  testing::internal::CaptureStdout();
  bsd::mi_startup_rows(rows, 2);
  std::string out = testing::internal::GetCapturedStdout();
  // A failed load is followed by an unload event, which lets the module undo what it had begun.
  EXPECT_EQ(Mod::events, (std::vector<int>{bsd::MOD_LOAD, bsd::MOD_UNLOAD}));
  // The start and the end of the message are checked separately, and the text between them is left
  // open.
  EXPECT_EQ(out.rfind("module_register_init: MOD_LOAD (broken, ", 0), 0u) << out;
  EXPECT_NE(out.find(") error 22\n"), std::string::npos) << out;
}

static std::vector<int> order_seen;
static void note(const void *arg) { order_seen.push_back(static_cast<int>(reinterpret_cast<intptr_t>(arg))); }

TEST(KernStartup, HooksRunInSubsystemThenOrder) {
  // The numbers give the expected position of each hook, while the rows are shuffled. 98 and 99
  // mark the SI_SUB_DONE and SI_SUB_DUMMY rows, which must not run at all.
  bsd::sysinit rows[] = {
      {bsd::SI_SUB_MBUF, bsd::SI_ORDER_FIRST, note, reinterpret_cast<void *>(4)},
      {bsd::SI_SUB_TUNABLES, bsd::SI_ORDER_ANY, note, reinterpret_cast<void *>(2)},
      {bsd::SI_SUB_DUMMY, 0, note, reinterpret_cast<void *>(99)},
      {bsd::SI_SUB_TUNABLES, bsd::SI_ORDER_FIRST, note, reinterpret_cast<void *>(1)},
      {bsd::SI_SUB_LOCK, bsd::SI_ORDER_MIDDLE, note, reinterpret_cast<void *>(3)},
      {bsd::SI_SUB_DONE, 0, note, reinterpret_cast<void *>(98)},
  };
  order_seen.clear();
  bsd::mi_startup_rows(rows, 6);
  EXPECT_EQ(order_seen, (std::vector<int>{1, 2, 3, 4}));
}

TEST(KernCred, SocketBufferAccounting) {
  // Without a process the limit is the largest positive value of a long, in effect unlimited.
  EXPECT_EQ(bsd::lim_cur(nullptr, bsd::RLIMIT_SBSIZE), static_cast<bsd::rlim_t>(~0UL >> 1));
  bsd::uidinfo ui{};
  bsd::u_int hiwat = 0;
  EXPECT_EQ(bsd::chgsbsize(&ui, &hiwat, 1 << 20, bsd::lim_cur(nullptr, bsd::RLIMIT_SBSIZE)), 1);
  EXPECT_EQ(hiwat, 1u << 20);
  // Going from 1 MB to 2 MB would bring the user's total to 2 MB against a limit of 1 MB, so the
  // total stays at 1 MB.
  EXPECT_EQ(bsd::chgsbsize(&ui, &hiwat, 2 << 20, 1 << 20), 0) << "growth beyond max is undone";
  EXPECT_EQ(ui.ui_sbsize, 1 << 20);
  // Shrinking succeeds even with a limit of 0, since the limit holds for growth alone. Otherwise a
  // buffer could not be given back once over the limit.
  EXPECT_EQ(bsd::chgsbsize(&ui, &hiwat, 0, 0), 1);
  EXPECT_EQ(ui.ui_sbsize, 0);
  EXPECT_EXIT(bsd::lim_cur(nullptr, 3), ::testing::ExitedWithCode(255), "");
}

TEST(KernEnv, QuadSuffixes) {
  // One suffix letter in either case multiplies by a power of 1024. The number follows C prefixes,
  // so 0x20 is 32 and 010 is 8. Anything after the suffix makes the whole value invalid, as in
  // 1KB.
  struct Case {
    const char *value;
    int ok;
    long long v;
  } cases[] = {{"1K", 1, 1024},     {"3k", 1, 3072},        {"2M", 1, 2LL << 20}, {"1g", 1, 1LL << 30},
               {"1T", 1, 1LL << 40}, {"0x20", 1, 32},        {"010", 1, 8},        {"-2K", 1, -2048},
               {"1KB", 0, 0},        {"1X", 0, 0},           {"abc", 0, 0},        {"", 0, 0}};
  for (const auto &c : cases) {
    setenv("kern.test.quad", c.value, 1);
    // The odd start value shows whether a failed parse left the variable alone.
    bsd::quad_t v = -77;
    EXPECT_EQ(bsd::getenv_quad("kern.test.quad", &v), c.ok) << c.value;
    EXPECT_EQ(v, c.ok ? c.v : -77) << c.value;
  }
  unsetenv("kern.test.quad");
  int i = 5;
  EXPECT_EQ(bsd::getenv_int("kern.test.quad", &i), 0);
  EXPECT_EQ(i, 5);
  static int var = 3;
  static bsd::tunable_int t = {"net.inet.tcp.tcbhashsize", &var};
  setenv("net.inet.tcp.tcbhashsize", "1K", 1);
  bsd::tunable_int_init(&t);
  EXPECT_EQ(var, 1024);
  setenv("net.inet.tcp.tcbhashsize", "1KB", 1);
  bsd::tunable_int_init(&t);
  EXPECT_EQ(var, 1024) << "malformed: keeps its value";
  unsetenv("net.inet.tcp.tcbhashsize");
}

static int task_runs;
// Adds context and pending count together, so one sum shows that both arrived: 10 + 2 = 12.
static void run_task(void *ctx, int pending) { task_runs += *static_cast<int *>(ctx) + pending; }

TEST(KernNop, DeferredWorkRunsAtOnceAndSoftInterruptsAreFatal) {
  bsd::task t;
  int ten = 10;
  TASK_INIT(&t, 0, run_task, &ten);
  t.ta_pending = 2;
  EXPECT_EQ(bsd::taskqueue_enqueue(bsd::taskqueue_swi, &t), 0);
  EXPECT_EQ(task_runs, 12) << "ran on the calling thread with its context and pending count";
  EXPECT_EQ(bsd::prison_equal_ip4(nullptr, nullptr), 1);
  EXPECT_EQ(bsd::jailed(nullptr), 0);
  int word = 0x5a5a;
  int copy = 0;
  // The address is taken as one of this process, and the result is the number of bytes copied.
  EXPECT_EQ(bsd::kvm_read(nullptr, reinterpret_cast<unsigned long>(&word), &copy, sizeof(copy)), 4);
  EXPECT_EQ(copy, word);
  EXPECT_EXIT(bsd::swi_add(nullptr, "x", nullptr, nullptr, 0, 0, nullptr), ::testing::ExitedWithCode(255), "");
}

TEST(OsHost, QueriesAndMessages) {
  // An interface that does not exist gets the Ethernet default of 1500 instead of an error.
  EXPECT_EQ(bsd::os_get_mtu("nosuchif0"), 1500);
  EXPECT_EQ(bsd::os_get_mtu("lo"), 65536);
  unsigned char mac[6];
  unsigned char sin[16];
  EXPECT_EQ(bsd::os_get_addrs("nosuchif0", mac, sin), -1);

  // The buffer starts with a size_t length field, so it is aligned for it.
  alignas(8) unsigned char cm[64] = {};
  uint32_t addr = 0x0100007f;
  // A 16-byte header and 12 bytes of data make a length of 28, while the space used is rounded up
  // to a multiple of 8, which is 32. In the same way 4 bytes of data need 20, rounded to 24.
  EXPECT_EQ(bsd::os_fill_cmsghdr(cm, &addr, 12, 8, 0), 32u);
  size_t len;
  std::memcpy(&len, cm, sizeof(len));
  EXPECT_EQ(len, 28u);
  EXPECT_EQ(bsd::os_cmsg_space(4), 24u);

  EXPECT_EQ(bsd::os_handle_sys_signalled(nullptr), 0) << "no busy-wait record: no mark";
  // The thread key must exist before hstk_shim_enter, which fills in ctx for this thread.
  ASSERT_EQ(hstk::hstk_shim_key_init(), 0);
  hstk::hstk_shim_context *ctx = nullptr;
  hstk::hstk_shim_enter(&ctx);
  hstk::signal_busy_thread();  // as a proxy would, on this busy-waiting thread
  EXPECT_EQ(bsd::os_handle_sys_signalled(nullptr), EINTR);
  // Asking does not clear the mark, so the second query still sees it. Leaving through
  // hstk_shim_exit reports it once more and consumes it.
  EXPECT_EQ(bsd::os_handle_sys_signalled(ctx), EINTR);
  int other = -1;
  std::thread([&] { other = bsd::os_handle_sys_signalled(nullptr); }).join();
  EXPECT_EQ(other, 0) << "another thread's pending mark does not interrupt this one";
  EXPECT_EQ(hstk::hstk_shim_exit(ctx), EINTR);
  EXPECT_EQ(bsd::os_handle_sys_signalled(nullptr), 0) << "the mark was consumed";

  testing::internal::CaptureStdout();
  bsd::os_print_sig_pending("t");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "t: no signals pending\n");
}

TEST(OsHost, AffinityFromEnvironmentAndMask) {
  long ncpu = sysconf(_SC_NPROCESSORS_ONLN);
  // Shifting a 64-bit value by 64 is undefined, so hosts with 64 or more CPUs get the full mask
  // directly. With 4 CPUs the result is 0xf.
  uint64_t all = ncpu >= 64 ? ~uint64_t{0} : (uint64_t{1} << ncpu) - 1;
  uint64_t saved = bsd::os_get_affinity();
  struct Case {
    const char *env;
    uint64_t mask;
    int rc;
    uint64_t want;
  } cases[] = {
      {nullptr, 0, 0, all},                 // mask 0: every online CPU
      {nullptr, 1, 0, 1},
      {"3", 1, 0, 3 & all},                 // CPUs 0 and 1
      {"zz", 1, 0, 1},                      // warning, falls back to the mask
      {"", 1, EINVAL, 0},                   // parses as 0: empty set refused
      {"000000000000000000000000000000003", 1, 0, 1},  // longer than is kept: as invalid
  };
  for (const auto &c : cases) {
    // The binding outlasts a case, so each one starts again from the mask saved at the beginning.
    bsd::os_set_affinity(nullptr, &saved);
    if (c.env) {
      setenv("KT_AFFINITY", c.env, 1);
    } else {
      unsetenv("KT_AFFINITY");
    }
    uint64_t mask = c.mask;
    bsd::os_affinity_env env;
    // The variable is captured here and applied later by os_set_affinity, so it has to be set
    // before this call.
    bsd::os_affinity_read(&env, "KT_AFFINITY");
    testing::internal::CaptureStderr();
    EXPECT_EQ(bsd::os_set_affinity(&env, &mask), c.rc) << (c.env ? c.env : "(unset)");
    std::string err = testing::internal::GetCapturedStderr();
    if (c.rc == 0) {
      EXPECT_EQ(bsd::os_get_affinity(), c.want) << (c.env ? c.env : "(unset)");
    } else {
      EXPECT_EQ(err, "Invalid KT_AFFINITY value, setaffinity returned 22\n");
    }
    // Both the unreadable and the overlong value are reported and then replaced by the mask
    // argument, which is 1 in these cases.
    if (c.env && (std::strcmp(c.env, "zz") == 0 || std::strlen(c.env) >= sizeof(env.value))) {
      EXPECT_EQ(err, "Warning, KT_AFFINITY: invalid input, falling back to 1 cpu affinity mask\n");
    }
  }
  unsetenv("KT_AFFINITY");
  bsd::os_set_affinity(nullptr, &saved);
}

TEST(OsHost, ConditionWaitTimesOut) {
  bsd::os_cond_area c;
  bsd::os_cond_init(&c);
  auto t0 = std::chrono::steady_clock::now();
  // The timeout is in ticks: 15 of them are 150 ms. The result 110 is ETIMEDOUT on Linux.
  EXPECT_EQ(bsd::os_cond_wait(&c, 15), 110);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  // The lower bound allows a tick of rounding, and the upper one is wide so that a busy machine
  // does not fail the test.
  EXPECT_GE(ms, 140);
  EXPECT_LT(ms, 3000);
}

}  // namespace
