// The adapter's fragment table: early fragments held in arrival order and
// taken with their datagram's first, within each source's share and the
// table's budget; routes decided by every first fragment, dropped when two
// disagree, ended when their datagram is whole, and never pushed out by
// another source's datagrams; kernel-socket answers remembered per user.
#include <gtest/gtest.h>

#include "frag_steer.h"

using namespace softadapter;

namespace {

constexpr uint64_t kSec = 1000000000ull;
constexpr uint32_t kVictim = 0xc6120002u, kBoard = 0xc6120001u;

FragKey key(uint16_t id, uint32_t src = kVictim) { return FragKey{src, kBoard, id, 0, 17}; }

std::vector<uint8_t> frame(uint8_t tag, size_t len = 60) { return std::vector<uint8_t>(len, tag); }

bool hold(FragSteer &t, const FragKey &k, uint8_t tag, uint64_t now, size_t len = 60) {
  auto f = frame(tag, len);
  return t.hold(k, FragPiece{1480, static_cast<uint32_t>(len), true}, f.data(), static_cast<uint32_t>(len), tag,
                now);
}

FragSteer::Lookup lookup(FragSteer &t, const FragKey &k, uint64_t now, FragRoute *r = nullptr) {
  FragRoute ignored;
  return t.find(k, now, r != nullptr ? r : &ignored);
}

const FragRoute kRoot{3, 9, false, 9100};
const FragRoute kNobody{4, 7, false, 9200};

}  // namespace

TEST(FragSteer, EarlyFragmentsWaitForTheirFirstInArrivalOrder) {
  FragSteer t;
  for (uint8_t i = 1; i <= 3; i++) ASSERT_TRUE(hold(t, key(i % 2), i, 10));
  std::vector<HeldFragment> out;
  t.take(key(1), out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].frame[0], 1);
  EXPECT_EQ(out[1].frame[0], 3);
  EXPECT_EQ(out[1].ticks, 3u);
  EXPECT_EQ(out[1].piece.offset, 1480u);
  EXPECT_EQ(t.held(), 1u);
  EXPECT_EQ(t.held_bytes(), 60 + FragSteer::kHeldOverhead);
}

// A stray flood from one source pushes out only its own oldest; from many
// sources, the newcomers are refused once the table is full. The victim's
// held fragments stay until their time is up, then are dropped.
TEST(FragSteer, HeldFragmentsKeepToTheirSourcesShare) {
  FragSteer t;
  ASSERT_TRUE(hold(t, key(1), 1, 0, 1514));
  ASSERT_TRUE(hold(t, key(1), 2, 0, 1514));
  const uint32_t attacker = 0xc6120063u;
  size_t per_frame = 1514 + FragSteer::kHeldOverhead;
  size_t fits = FragSteer::kMaxHeldBytesPerSource / per_frame;
  for (int i = 0; i < 200; i++) EXPECT_TRUE(hold(t, key(static_cast<uint16_t>(i), attacker), 9, 1, 1514));
  EXPECT_EQ(t.held(), 2 + fits);
  // Spoofed sources: each within its share, the table's budget refuses the rest.
  size_t refused = 0;
  for (uint32_t s = 0; s < 1000; s++)
    if (!hold(t, key(1, 0x0a000000u + s), 8, 2, 1514)) refused++;
  EXPECT_GT(refused, 0u);
  EXPECT_LE(t.held_bytes(), FragSteer::kMaxHeldBytes);
  std::vector<HeldFragment> out;
  t.take(key(1), out);
  ASSERT_EQ(out.size(), 2u) << "the victim's held fragments were pushed out";
  EXPECT_FALSE(hold(t, key(2), 1, 3, FragSteer::kMaxHeldBytesPerSource)) << "larger than a source's share";
  ASSERT_TRUE(hold(t, key(3), 1, kSec));
  uint64_t dropped = t.dropped();
  t.expire(kSec + 2);  // held since 1 and 2 ns
  EXPECT_EQ(t.held(), 1u);
  EXPECT_GT(t.dropped(), dropped);
  t.expire(2 * kSec);
  EXPECT_EQ(t.held(), 0u);
  EXPECT_EQ(t.held_bytes(), 0u);
}

// Every first fragment decides; a second first fragment of the same key
// that routes elsewhere ends both datagrams; the same route again starts
// the datagram afresh.
TEST(FragSteer, FirstFragmentsDecideAndConflictsDropBoth) {
  struct Row {
    const char *what;
    FragRoute first, second;
    FragSteer::Decision want;
    FragSteer::Lookup later;
  } rows[] = {
      {"same route again", kRoot, kRoot, FragSteer::Decision::kept, FragSteer::Lookup::route},
      {"another endpoint", kNobody, kRoot, FragSteer::Decision::conflict, FragSteer::Lookup::drop},
      {"the kernel, then an endpoint", FragRoute{}, kRoot, FragSteer::Decision::conflict, FragSteer::Lookup::drop},
      {"an endpoint, then the kernel", kRoot, FragRoute{}, FragSteer::Decision::conflict, FragSteer::Lookup::drop},
      {"another tag", kRoot, FragRoute{3, 10, false, 9100}, FragSteer::Decision::conflict, FragSteer::Lookup::drop},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    FragSteer t;
    ASSERT_EQ(t.decide(key(7), r.first, 0), FragSteer::Decision::kept);
    FragRoute got;
    ASSERT_EQ(lookup(t, key(7), 1, &got), FragSteer::Lookup::route);
    EXPECT_EQ(got, r.first);
    EXPECT_EQ(t.decide(key(7), r.second, 2), r.want);
    EXPECT_EQ(lookup(t, key(7), 3), r.later);
    // A conflict stays until its time is up, whoever comes next.
    if (r.want == FragSteer::Decision::conflict) {
      EXPECT_EQ(t.decide(key(7), r.first, 4), r.want);
    }
    EXPECT_EQ(lookup(t, key(7), 4 + FragSteer::kRouteNs), FragSteer::Lookup::unknown);
    EXPECT_EQ(lookup(t, key(8), 3), FragSteer::Lookup::unknown);
  }
}

// A route ends once its pieces cover the datagram (in any order, with
// duplicates and overlaps); until then it lasts kRouteNs after its latest
// fragment.
TEST(FragSteer, RouteEndsWhenItsDatagramIsWhole) {
  struct Row {
    const char *what;
    std::vector<FragPiece> pieces;  // after the first (0, 1480, more)
    bool whole;
  } rows[] = {
      {"in order", {{1480, 1480, true}, {2960, 48, false}}, true},
      {"last first", {{2960, 48, false}, {1480, 1480, true}}, true},
      {"a gap", {{1480, 1000, true}, {2960, 48, false}}, false},
      {"overlapping and duplicated", {{1480, 1480, true}, {1480, 1480, true}, {2000, 1008, false}}, true},
      {"no last fragment", {{1480, 1480, true}, {2960, 48, true}}, false},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    FragSteer t;
    ASSERT_EQ(t.decide(key(1), kRoot, 0), FragSteer::Decision::kept);
    t.steered(key(1), FragPiece{0, 1480, true}, 0);
    uint64_t now = 0;
    for (const FragPiece &p : r.pieces) {
      ASSERT_EQ(lookup(t, key(1), ++now), FragSteer::Lookup::route);
      t.steered(key(1), p, now);
    }
    EXPECT_EQ(lookup(t, key(1), now) == FragSteer::Lookup::unknown, r.whole);
    EXPECT_EQ(t.routes(), r.whole ? 0u : 1u);
  }
  // Each fragment renews an unfinished route's time.
  FragSteer t;
  t.decide(key(1), kRoot, 0);
  t.steered(key(1), FragPiece{0, 1480, true}, FragSteer::kRouteNs - 1);
  EXPECT_EQ(lookup(t, key(1), FragSteer::kRouteNs + 1), FragSteer::Lookup::route);
  EXPECT_EQ(lookup(t, key(1), 2 * FragSteer::kRouteNs), FragSteer::Lookup::unknown);
}

// Unfinished first fragments from one source push out only that source's
// own oldest; from many, they never push out a datagram of another source
// under way (the newest goes unremembered instead).
TEST(FragSteer, UnfinishedFirstFragmentsNeverPushOutAnotherSourcesDatagram) {
  FragSteer t;
  ASSERT_EQ(t.decide(key(1), kRoot, 0), FragSteer::Decision::kept);
  const uint32_t attacker = 0xc6120063u;
  for (uint16_t i = 0; i < 300; i++) EXPECT_EQ(t.decide(key(i, attacker), kNobody, 1), FragSteer::Decision::kept);
  EXPECT_EQ(t.routes(), 1 + FragSteer::kMaxRoutesPerSource);
  EXPECT_EQ(lookup(t, key(0, attacker), 2), FragSteer::Lookup::unknown) << "the source's oldest went first";
  EXPECT_EQ(lookup(t, key(299, attacker), 2), FragSteer::Lookup::route);
  size_t unremembered = 0;
  for (uint32_t s = 0; s < 2 * FragSteer::kMaxRoutes; s++)
    if (t.decide(key(5, 0x0a000000u + s), kNobody, 3) == FragSteer::Decision::unremembered) unremembered++;
  EXPECT_EQ(t.routes(), FragSteer::kMaxRoutes);
  EXPECT_GT(unremembered, 0u);
  EXPECT_EQ(lookup(t, key(1), 4), FragSteer::Lookup::route) << "the victim's datagram was pushed out";
  // Once the others' time is up there is room again.
  EXPECT_EQ(t.decide(key(2), kRoot, 5 + 2 * FragSteer::kRouteNs), FragSteer::Decision::kept);
}

TEST(FragSteer, KernelSocketAnswersAreRememberedPerUserForAWhile) {
  FragSteer t;
  int mask = 0;
  EXPECT_FALSE(t.port_users(17, 1, 9100, 0, 0, &mask));
  t.note_port(17, 1, 9100, 0, 2, 0);
  t.note_port(17, 1, 9100, 65534, 1, 0);
  ASSERT_TRUE(t.port_users(17, 1, 9100, 0, kSec - 1, &mask));
  EXPECT_EQ(mask, 2);
  ASSERT_TRUE(t.port_users(17, 1, 9100, 65534, kSec - 1, &mask));
  EXPECT_EQ(mask, 1);
  EXPECT_FALSE(t.port_users(17, 1, 9101, 0, 0, &mask));
  EXPECT_FALSE(t.port_users(17, 1, 9100, 0, kSec, &mask));
}
