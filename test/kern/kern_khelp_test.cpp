// The helper-hook, helper and object-specific-data frameworks on hook
// points of the test's own: a start-up in the stack's order with helpers
// registered before and after their points, the points' registry and
// functions, slots and their values, helpers' data per object with its
// failures, and hook runs while helpers come and go on other threads.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bsd/sys/hhook.h"
#include "bsd/sys/kernel.h"
#include "bsd/sys/khelp.h"
#include "bsd/sys/module_khelp.h"
#include "bsd/sys/osd.h"

namespace {

using namespace bsd;

constexpr int32_t kType = 100;       // points of start-up
constexpr int32_t kVnetPoint = 0;    // in the stack instance
constexpr int32_t kPlainPoint = 1;   // outside it
constexpr int32_t kRunType = 101;    // points registered by the cases
constexpr uint32_t kOtherClass = 0x2;

// Every call of a recording function: its udata (a name) and data.
struct Call {
  std::string who;
  int32_t id;
  void *ctx;
  void *hdata;
  osd *hosd;
};
std::vector<Call> calls;

int record(int32_t, int32_t id, void *udata, void *ctx, void *hdata, osd *hosd) {
  calls.push_back({static_cast<const char *>(udata), id, ctx, hdata, hosd});
  return 0;
}

std::vector<std::string> who_ran() {
  std::vector<std::string> w;
  for (const Call &c : calls) w.push_back(c.who);
  calls.clear();
  return w;
}

void run_point(int32_t type, int32_t id, osd *hosd = nullptr) { HHOOKS_RUN_LOOKUP_IF(type, id, nullptr, hosd); }

// ---- start-up ------------------------------------------------------------------------------------

char kEarly[] = "early", kLate[] = "late";
hookinfo early_hooks[] = {{record, nullptr, kEarly, kVnetPoint, kType}, {record, nullptr, kEarly, kPlainPoint, kType}};
hookinfo late_hooks[] = {{record, nullptr, kLate, kVnetPoint, kType}, {record, nullptr, kLate, kPlainPoint, kType}};
helper early_helper{}, late_helper{};
KHELP_DECLARE_MOD(early, &early_helper, early_hooks);
KHELP_DECLARE_MOD(late, &late_helper, late_hooks);

void register_points(const void *) {
  ASSERT_EQ(hhook_head_register(kType, kVnetPoint, nullptr, HHOOK_WAITOK | HHOOK_HEADISINVNET), 0);
  ASSERT_EQ(hhook_head_register(kType, kPlainPoint, nullptr, HHOOK_WAITOK), 0);
}

// The frameworks' rows of the stack's start-up, with a helper loaded
// before its points exist and one after, listed out of order.
const sysinit boot_rows[] = {
    {SI_SUB_PROTO_END, SI_ORDER_SECOND, khelp_vnet_init, nullptr},
    {SI_SUB_PROTO_IFATTACHDOMAIN, SI_ORDER_ANY, module_register_init, &h_late},
    {SI_SUB_PROTO_DOMAIN, SI_ORDER_FIRST, register_points, nullptr},
    {SI_SUB_PSEUDO, SI_ORDER_ANY, module_register_init, &h_early},
    {SI_SUB_PROTO_BEGIN, SI_ORDER_FIRST, hhook_vnet_init, nullptr},
    {SI_SUB_PROTO_END, SI_ORDER_FIRST, khelp_init, nullptr},
    {SI_SUB_LOCK, SI_ORDER_ANY, osd_init, nullptr},
    {SI_SUB_LOCK, SI_ORDER_MIDDLE, sx_sysinit, &hhook_head_list_lock_args},
    {SI_SUB_LOCK, SI_ORDER_MIDDLE, rw_sysinit, &khelp_list_lock_args},
};

class Frameworks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool booted;
    if (booted) return;
    booted = true;
    mi_startup_rows(boot_rows, sizeof(boot_rows) / sizeof(boot_rows[0]));
  }
  void SetUp() override { calls.clear(); }
};

TEST_F(Frameworks, HelpersOfStartUpJoinPointsRegisteredAfterThemOnce) {
  for (int32_t id : {kVnetPoint, kPlainPoint}) {
    run_point(kType, id);
    // The late helper found the points at its registration; the early one
    // joined them at the end of start-up; re-joining added nothing.
    EXPECT_EQ(who_ran(), (std::vector<std::string>{"late", "early"})) << "point " << id;
  }
  EXPECT_EQ(hhook_head_is_virtualised_lookup(kType, kVnetPoint), HHOOK_HEADISINVNET);
  EXPECT_EQ(hhook_head_is_virtualised_lookup(kType, kPlainPoint), 0u);
  EXPECT_EQ(hhook_head_is_virtualised_lookup(kType, 99), 0u) << "no such point";
  EXPECT_EQ(khelp_get_id("early"), early_helper.h_id);
  EXPECT_EQ(khelp_get_id("late"), late_helper.h_id);
  EXPECT_NE(early_helper.h_id, late_helper.h_id);
}

TEST_F(Frameworks, AfterStartUpAHelperNeedsItsPoints) {
  char who[] = "orphan";
  hookinfo hooks[] = {{record, nullptr, who, kPlainPoint, kType}, {record, nullptr, who, 42, kType}};
  helper h{};
  khelp_modevent_data kmd = {"orphan", &h, hooks, 2, 0, nullptr, nullptr};
  EXPECT_EQ(khelp_modevent(nullptr, MOD_LOAD, &kmd), ENOENT);
  EXPECT_EQ(khelp_get_id("orphan"), -1);
  run_point(kType, kPlainPoint);
  EXPECT_EQ(who_ran(), (std::vector<std::string>{"late", "early"})) << "its function on the point that exists went";
  EXPECT_EQ(khelp_modevent(nullptr, MOD_UNLOAD, &kmd), 0) << "never registered: nothing to unload";

  // Its slot was given back: the next helper gets it.
  int32_t refused_id = h.h_id;
  helper next{};
  khelp_modevent_data kmd2 = {"next", &next, nullptr, 0, 0, nullptr, nullptr};
  ASSERT_EQ(khelp_modevent(nullptr, MOD_LOAD, &kmd2), 0);
  EXPECT_EQ(next.h_id, refused_id);
  EXPECT_EQ(khelp_modevent(nullptr, MOD_LOAD, &kmd2), EEXIST) << "a name is registered once";
  EXPECT_EQ(khelp_modevent(nullptr, MOD_UNLOAD, &kmd2), 0);
  EXPECT_EQ(khelp_get_id("next"), -1);
}

// ---- hook points -----------------------------------------------------------------------------------

TEST_F(Frameworks, PointsAndTheirFunctions) {
  long inuse = M_HHOOK->ks_inuse;
  hhook_head *hhh = nullptr;
  ASSERT_EQ(hhook_head_register(kRunType, 0, &hhh, HHOOK_NOWAIT), 0);
  ASSERT_NE(hhh, nullptr);
  EXPECT_EQ(hhook_head_register(kRunType, 0, nullptr, HHOOK_WAITOK), EEXIST);
  EXPECT_FALSE(hhook_head_has_hooks(hhh));
  HHOOKS_RUN_IF(hhh, nullptr, nullptr);
  EXPECT_TRUE(calls.empty()) << "a point without functions runs nothing";

  char a[] = "a", b[] = "b";
  hookinfo fa = {record, nullptr, a, 0, kRunType}, fb = {record, nullptr, b, 0, kRunType};
  ASSERT_EQ(hhook_add_hook(hhh, &fa, HHOOK_WAITOK), 0);
  ASSERT_EQ(hhook_add_hook_lookup(&fb, HHOOK_NOWAIT), 0);
  EXPECT_EQ(hhook_add_hook(hhh, &fa, HHOOK_WAITOK), EEXIST) << "the same function with the same udata";
  EXPECT_EQ(hhh->hhh_nhooks, 2);
  int ctx = 7;
  HHOOKS_RUN_IF(hhh, &ctx, nullptr);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].ctx, &ctx);
  EXPECT_EQ(calls[0].hdata, nullptr) << "a function of no helper has no data";
  EXPECT_EQ(who_ran(), (std::vector<std::string>{"a", "b"})) << "in the order added";

  EXPECT_EQ(hhook_remove_hook_lookup(&fa), 0);
  EXPECT_EQ(hhook_remove_hook(hhh, &fa), ENOENT);
  HHOOKS_RUN_IF(hhh, nullptr, nullptr);
  EXPECT_EQ(who_ran(), (std::vector<std::string>{"b"}));

  // A point held by a lookup stays; released, it goes with its functions.
  hhook_head *held = hhook_head_get(kRunType, 0);
  ASSERT_EQ(held, hhh);
  EXPECT_EQ(hhook_head_deregister(hhh), EBUSY);
  EXPECT_EQ(hhook_head_deregister_lookup(kRunType, 0), EBUSY);
  hhook_head_release(held);
  EXPECT_EQ(hhook_head_deregister_lookup(kRunType, 0), 0);
  EXPECT_EQ(hhook_head_get(kRunType, 0), nullptr);
  EXPECT_EQ(hhook_head_deregister_lookup(kRunType, 0), ENOENT);
  EXPECT_EQ(hhook_head_deregister(nullptr), ENOENT);
  EXPECT_EQ(hhook_add_hook_lookup(&fb, HHOOK_WAITOK), ENOENT);
  EXPECT_EQ(hhook_remove_hook_lookup(&fb), ENOENT);
  EXPECT_EQ(M_HHOOK->ks_inuse, inuse) << "the point and its function freed";
}

// ---- object-specific data ------------------------------------------------------------------------

std::vector<void *> destroyed;
void note_destroyed(void *v) { destroyed.push_back(v); }

TEST_F(Frameworks, SlotsGrowShrinkAndAreWithdrawnFromEveryObject) {
  long inuse = M_OSD->ks_inuse;
  // The thread type has no other user in the stack.
  int s1 = osd_register(OSD_THREAD, note_destroyed, nullptr);
  int s2 = osd_register(OSD_THREAD, note_destroyed, nullptr);
  int s3 = osd_register(OSD_THREAD, nullptr, nullptr);
  EXPECT_EQ(s1, 1);
  EXPECT_EQ(s2, 2);
  EXPECT_EQ(s3, 3);
  int v1, v2, v3;
  osd o1{}, o2{};
  ASSERT_EQ(osd_set(OSD_THREAD, &o1, 2, &v2), 0);
  EXPECT_EQ(o1.osd_nslots, 2u);
  EXPECT_EQ(osd_get(OSD_THREAD, &o1, 1), nullptr);
  EXPECT_EQ(osd_get(OSD_THREAD, &o1, 3), nullptr) << "beyond the object's slots";
  ASSERT_EQ(osd_set(OSD_THREAD, &o1, 1, &v1), 0);
  ASSERT_EQ(osd_set(OSD_THREAD, &o2, 1, &v1), 0);
  ASSERT_EQ(osd_set(OSD_THREAD, &o2, 3, &v3), 0);
  EXPECT_EQ(osd_set(OSD_THREAD, &o1, 3, nullptr), 0);
  EXPECT_EQ(o1.osd_nslots, 2u) << "clearing a slot beyond the array does not grow it";
  EXPECT_EQ(osd_get(OSD_THREAD, &o1, 2), &v2);

  // Deleting the top value trims to the next one below.
  osd_del(OSD_THREAD, &o1, 2);
  EXPECT_EQ(destroyed, std::vector<void *>{&v2});
  EXPECT_EQ(o1.osd_nslots, 1u);
  EXPECT_EQ(osd_get(OSD_THREAD, &o1, 1), &v1);
  destroyed.clear();

  // Withdrawing slot 1 takes its value off every object; o1 holds nothing
  // more.
  osd_deregister(OSD_THREAD, 1);
  EXPECT_EQ(destroyed, (std::vector<void *>{&v1, &v1}));
  EXPECT_EQ(o1.osd_nslots, 0u);
  EXPECT_EQ(o1.osd_slots, nullptr);
  EXPECT_EQ(o2.osd_nslots, 3u);
  destroyed.clear();
  EXPECT_EQ(osd_register(OSD_THREAD, note_destroyed, nullptr), 1) << "a free slot is used again";

  // An object's end clears all its values.
  ASSERT_EQ(osd_set(OSD_THREAD, &o2, 1, &v1), 0);
  osd_exit(OSD_THREAD, &o2);
  EXPECT_EQ(destroyed.size(), 1u) << "slot 3 has the default destructor";
  EXPECT_EQ(o2.osd_nslots, 0u);
  destroyed.clear();
  for (int s : {1, 2, 3}) osd_deregister(OSD_THREAD, static_cast<u_int>(s));
  EXPECT_TRUE(destroyed.empty());
  EXPECT_EQ(M_OSD->ks_inuse, inuse);
}

// ---- helpers' data ---------------------------------------------------------------------------------

constexpr uint32_t kMagic = 0x4b48454c;
struct HData {
  uint32_t magic;
  int runs;
};
std::atomic<int> made{0}, unmade{0};
int hdata_ctor(void *mem, int, void *, int) {
  static_cast<HData *>(mem)->magic = kMagic;
  static_cast<HData *>(mem)->runs = 0;
  made++;
  return 0;
}
void hdata_dtor(void *mem, int, void *) {
  EXPECT_EQ(static_cast<HData *>(mem)->magic, kMagic);
  static_cast<HData *>(mem)->magic = 0;
  unmade++;
}

// A helper of the test, loaded as a module (name: a literal, kept by its
// zone).
struct TestHelper {
  helper h{};
  hookinfo hooks[1];
  khelp_modevent_data kmd;
  TestHelper(const char *name, uint32_t classes, bool data, int32_t point = -1, hhook_func_t fn = record)
      : hooks{{fn, nullptr, const_cast<char *>(name), point, kRunType}},
        kmd{name, &h, hooks, point >= 0 ? 1 : 0, data ? int{sizeof(HData)} : 0, hdata_ctor, hdata_dtor} {
    h.h_classes = classes;
    h.h_flags = data ? HELPER_NEEDS_OSD : 0;
  }
  int load() { return khelp_modevent(nullptr, MOD_LOAD, &kmd); }
  int unload() { return khelp_modevent(nullptr, MOD_UNLOAD, &kmd); }
  HData *of(osd *o) { return static_cast<HData *>(khelp_get_osd(o, h.h_id)); }
};

TEST_F(Frameworks, HelpersDataPerObjectOfTheirClassesUntilItsEnd) {
  ASSERT_EQ(hhook_head_register(kRunType, 1, nullptr, HHOOK_WAITOK), 0);
  TestHelper a("a", HELPER_CLASS_TCP, true, 1), other("other", kOtherClass, true), nodata("nodata", HELPER_CLASS_TCP,
                                                                                             false, 1);
  ASSERT_EQ(a.load(), 0);
  ASSERT_EQ(other.load(), 0);
  ASSERT_EQ(nodata.load(), 0);
  uint64_t a_allocs = a.h.h_zone->uz_allocs;

  osd o{}, before{};
  ASSERT_EQ(khelp_init_osd(HELPER_CLASS_TCP, &o), 0);
  HData *d = a.of(&o);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->magic, kMagic);
  EXPECT_EQ(other.of(&o), nullptr) << "a helper of another class";
  EXPECT_EQ(a.h.h_refcount, 1u);
  EXPECT_EQ(a.h.h_zone->uz_allocs, a_allocs + 1);
  EXPECT_EQ(a.unload(), EBUSY) << "an object holds its data";

  // Its function gets its data of the object; one of no helper data runs
  // for every object; an object without its data is passed over.
  run_point(kRunType, 1, &o);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].who, "a");
  EXPECT_EQ(calls[0].hdata, d);
  EXPECT_EQ(calls[0].hosd, &o);
  EXPECT_EQ(calls[1].who, "nodata");
  EXPECT_EQ(calls[1].hdata, nullptr);
  calls.clear();
  run_point(kRunType, 1, &before);
  EXPECT_EQ(who_ran(), std::vector<std::string>{"nodata"});

  EXPECT_EQ(khelp_destroy_osd(&o), 0);
  EXPECT_EQ(a.h.h_zone->uz_frees, a.h.h_zone->uz_allocs);
  EXPECT_EQ(a.h.h_refcount, 0u);
  EXPECT_EQ(o.osd_nslots, 0u);
  EXPECT_EQ(khelp_destroy_osd(&o), 0) << "twice: nothing left to release";
  EXPECT_EQ(a.unload(), 0);
  EXPECT_EQ(other.unload(), 0);
  EXPECT_EQ(nodata.unload(), 0);
  run_point(kRunType, 1, &o);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(hhook_head_deregister_lookup(kRunType, 1), 0);
}

TEST_F(Frameworks, AFailedSetUpLeavesNoDataOnTheObject) {
  TestHelper a("first", HELPER_CLASS_TCP, true), b("second", HELPER_CLASS_TCP, true);
  ASSERT_EQ(a.load(), 0);
  ASSERT_EQ(b.load(), 0);
  b.h.h_zone->uz_ctor = [](void *, int, void *, int) { return ENOMEM; };
  osd o{};
  int made_before = made, unmade_before = unmade;
  // The first helper's data is made before the second's fails (list order).
  EXPECT_EQ(khelp_init_osd(HELPER_CLASS_TCP, &o), ENOMEM);
  EXPECT_EQ(made - made_before, 1);
  EXPECT_EQ(unmade - unmade_before, 1) << "the first helper's data went back";
  EXPECT_EQ(a.h.h_zone->uz_allocs, a.h.h_zone->uz_frees);
  EXPECT_EQ(b.h.h_zone->uz_fails, 1u);
  EXPECT_EQ(a.h.h_refcount, 0u);
  EXPECT_EQ(o.osd_nslots, 0u);
  EXPECT_EQ(a.unload(), 0);
  EXPECT_EQ(b.unload(), 0);
}

// ---- locking -----------------------------------------------------------------------------------------

std::atomic<long> counted_runs{0}, bad_data{0};
int count_run(int32_t, int32_t, void *, void *, void *hdata, osd *) {
  auto *d = static_cast<HData *>(hdata);
  if (!d || d->magic != kMagic) bad_data++;
  counted_runs++;
  return 0;
}

// Threads set up data, run the point and release the data of objects of
// their own while the helper is loaded and unloaded again and again: every
// run sees its data whole, and every item made goes back.
TEST_F(Frameworks, HookRunsWhileTheHelperComesAndGoes) {
  ASSERT_EQ(hhook_head_register(kRunType, 2, nullptr, HHOOK_WAITOK), 0);
  hhook_head *hhh = hhook_head_get(kRunType, 2);
  ASSERT_NE(hhh, nullptr);
  int made_before = made, unmade_before = unmade;
  constexpr int kThreads = 3, kCycles = 50;
  std::atomic<bool> done{false}, draining{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      while (!done.load()) {
        if (draining.load()) {
          std::this_thread::yield();
          continue;
        }
        osd o{};
        if (khelp_init_osd(HELPER_CLASS_TCP, &o) != 0) {
          bad_data++;
          break;
        }
        HHOOKS_RUN_IF(hhh, nullptr, &o);
        khelp_destroy_osd(&o);
      }
    });
  }
  for (int i = 0; i < kCycles && !HasFailure(); i++) {
    TestHelper h("comes", HELPER_CLASS_TCP, true, 2, count_run);
    ASSERT_EQ(h.load(), 0);
    // Loaded until some thread has run it with its data.
    long runs = counted_runs.load();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (counted_runs.load() == runs && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_GT(counted_runs.load(), runs) << "cycle " << i << ": no run with the helper's data within 60 s";
    // Objects holding its data keep it loaded: the threads stop taking new
    // data until it is gone (those past the check race the unload).
    int rc = h.unload();
    if (rc == EBUSY) {
      draining = true;
      while ((rc = h.unload()) == EBUSY) std::this_thread::yield();
      draining = false;
    }
    EXPECT_EQ(rc, 0);
  }
  done = true;
  for (auto &t : threads) t.join();
  EXPECT_EQ(bad_data.load(), 0);
  EXPECT_EQ(made - made_before, unmade - unmade_before);
  EXPECT_FALSE(hhook_head_has_hooks(hhh));
  hhook_head_release(hhh);
  EXPECT_EQ(hhook_head_deregister(hhh), 0);
}

}  // namespace
