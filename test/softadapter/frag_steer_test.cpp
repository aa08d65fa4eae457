// The adapter's fragment table: early fragments held in arrival order and
// taken with their datagram's first, within their bounds of count and
// time; datagrams and port answers remembered for a while.
#include <gtest/gtest.h>

#include "frag_steer.h"

using namespace softadapter;

namespace {

constexpr uint64_t kSec = 1000000000ull;

FragKey key(uint16_t id) { return FragKey{0xc6120002u, 0xc6120001u, id, 0, 17}; }

std::vector<uint8_t> frame(uint8_t tag) { return std::vector<uint8_t>(60, tag); }

}  // namespace

TEST(FragSteer, EarlyFragmentsWaitForTheirFirstInArrivalOrder) {
  FragSteer t;
  std::vector<HeldFragment> out;
  for (uint8_t i = 1; i <= 3; i++) t.hold(key(i % 2), frame(i).data(), 60, i, 10, out);
  EXPECT_TRUE(out.empty());
  t.take(key(1), out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].frame[0], 1);
  EXPECT_EQ(out[1].frame[0], 3);
  EXPECT_EQ(out[1].ticks, 3u);
  EXPECT_EQ(t.held(), 1u);
}

TEST(FragSteer, HeldFragmentsAreBoundedInCountAndTime) {
  FragSteer t;
  std::vector<HeldFragment> out;
  for (size_t i = 0; i < FragSteer::kMaxHeld + 2; i++)
    t.hold(key(static_cast<uint16_t>(i)), frame(static_cast<uint8_t>(i)).data(), 60, 0, i, out);
  ASSERT_EQ(out.size(), 2u);  // the oldest, for the kernel
  EXPECT_EQ(out[0].frame[0], 0);
  EXPECT_EQ(out[1].frame[0], 1);
  out.clear();
  t.expire(FragSteer::kHoldNs + 2, out);  // held since 0, 1 and 2 ns
  EXPECT_EQ(out.size(), 1u);
  out.clear();
  t.expire(FragSteer::kHoldNs + FragSteer::kMaxHeld + 2, out);
  EXPECT_EQ(out.size(), FragSteer::kMaxHeld - 1);
  EXPECT_EQ(t.held(), 0u);
}

TEST(FragSteer, RoutesAndPortAnswersAreRememberedForAWhile) {
  FragSteer t;
  t.decide(key(7), FragRoute{3, 9, false, 9100}, 0);
  ASSERT_NE(t.find(key(7), 1), nullptr);
  EXPECT_EQ(t.find(key(7), 1)->ep, 3);
  EXPECT_EQ(t.find(key(7), 1)->tag, 9);
  EXPECT_EQ(t.find(key(8), 1), nullptr);
  EXPECT_EQ(t.find(key(7), FragSteer::kRouteNs), nullptr);
  // Full: the oldest datagram is forgotten first.
  for (uint16_t i = 0; i < FragSteer::kMaxRoutes + 1; i++) t.decide(key(100 + i), FragRoute{}, 10 + i);
  EXPECT_EQ(t.find(key(100), 20), nullptr);
  EXPECT_NE(t.find(key(101), 20), nullptr);

  EXPECT_EQ(t.port_held(17, 1, 9100, 0), -1);
  t.note_port(17, 1, 9100, false, 0);
  t.note_port(17, 1, 9101, true, 0);
  EXPECT_EQ(t.port_held(17, 1, 9100, kSec - 1), 0);
  EXPECT_EQ(t.port_held(17, 1, 9101, kSec - 1), 1);
  EXPECT_EQ(t.port_held(17, 1, 9100, kSec), -1);
}
