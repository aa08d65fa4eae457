// qel_perf_test between two software-adapter boards on one wire: receiver in
// dut2, sender in dut.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_run.h"
#include "netfixture.h"
#include "softadapter.h"

using qel::testnet::Millis;
using qel::testnet::NetFixture;
using qel::testnet::Outcome;
using qel::testnet::Process;
using qel::testnet::Role;
using qeltest::has_line;
using qeltest::matching;
using qeltest::program;

namespace {

// Brings up two boards, checks that a sender without a receiver fails, then runs a receiver and a
// sender against each other and matches what they print. The receiver has to be listening before
// the sender starts, and the final checks read the output after both waits have returned. Result
// lines are counted exactly, so a missing line fails as surely as an extra one.
TEST(QelPerfTest, MatrixMulticastAndChecksumsBetweenTwoBoards) {
  qel::testnet::NetOptions opts;
  opts.boards = 2;
  NetFixture net(opts);
  ASSERT_TRUE(net.ok()) << net.error();
  // Declared after net, so it is destroyed first, while the network it was built on still exists.
  qel::testnet::SoftAdapter adapter(net);
  ASSERT_TRUE(adapter.ok()) << adapter.error();
  // The library takes next hops from the kernel's ARP table.
  ASSERT_TRUE(net.run(Role::dut, {"ping", "-c", "1", "-W", "5", net.dut2_ip()}, Millis(10000)).ok());

  // A sender with no receiver gives up after ten refused connects.
  {
    Process lone = net.start(Role::dut, {program("qel_perf_test"), "-h", net.dut2_ip(), "-p",
                                         "3334", "-l", net.dut_ip(), "-i", "10"});
    Outcome lo = lone.wait(Millis(30000));
    // An exit status of -1 reaches the parent as 255, because only its low eight bits are kept.
    EXPECT_TRUE(lo.exited_with(255)) << lo.message << "\n" << lone.err();
    const std::string want =
        std::string("Couldn't connect to receiver at ") + net.dut2_ip() + ":3334\nconnect()\n";
    const std::string err = lone.err();
    // Only the tail of stderr is compared, so earlier messages are allowed. The size test must
    // come first: the subtraction is unsigned and would wrap on shorter output.
    EXPECT_TRUE(err.size() >= want.size() && err.compare(err.size() - want.size(), want.size(), want) == 0)
        << err;
  }

  Process rcv = net.start(Role::dut2, {program("qel_perf_test"), "-s", "-l", net.dut2_ip(), "-P",
                                       "3333", "-i", "200", "-V"});
  // A receiver that dies early ends this wait at once instead of using up the 20 seconds; its exit
  // status is checked further down.
  ASSERT_TRUE(qel::testnet::wait_until(
      [&] { return rcv.out().find("Receiver is listening") != std::string::npos || !rcv.running(); },
      Millis(20000)))
      << rcv.err();
  Process snd = net.start(Role::dut, {program("qel_perf_test"), "-h", net.dut2_ip(), "-p", "3333",
                                      "-l", net.dut_ip(), "-i", "200", "-V"});
  Outcome so = snd.wait(Millis(240000));
  Outcome ro = rcv.wait(Millis(20000));
  EXPECT_TRUE(so.ok()) << so.message << "\n" << snd.out() << snd.err();
  EXPECT_TRUE(ro.ok()) << ro.message << "\n" << rcv.out() << rcv.err();

  const std::string out = snd.out();
  EXPECT_EQ(matching(rcv.out(), R"(Receiver is listening for initial connect at 198\.18\.0\.3:3333 \(udp_port=\d+, qel_port=\d+\))")
                .size(),
            1u)
      << rcv.out();
  // Five sizes times four pairs of send and receive methods.
  const std::string pair_line =
      R"((kern sendto  |qel send     ) -> (kern recvfrom|qel recvfrom ): size=\s*(32|80|200|1024|1400) bytes, iters=   200, elapsed=\d+\.\d{3} s, latency=\s*\d+\.\d{3} us)";
  // The total alone could hide one pair printed twice in place of another, so the loop below also
  // counts five lines for each pair.
  EXPECT_EQ(matching(out, pair_line).size(), 20u) << out;
  for (const char* pair : {"kern sendto   -> kern recvfrom", "qel send      -> kern recvfrom",
                           "kern sendto   -> qel recvfrom ", "qel send      -> qel recvfrom "})
    EXPECT_EQ(matching(out, std::string(pair) + ": size=.*").size(), 5u) << pair << "\n" << out;
  // Both receive modes of the receiver joined the group.
  EXPECT_TRUE(has_line(out, "Starting qel send mcast pingpong to group 224.1.1.1 in kernel receive mode"));
  EXPECT_TRUE(has_line(out, "Starting qel send mcast pingpong to group 224.1.1.1 in qel receive mode"));
  // Two receive modes times five sizes.
  EXPECT_EQ(matching(out, R"(multicast qel send -> multicast (kern recvfrom|qel recvfrom ) receive: size=.*)").size(),
            10u)
      << out;
  // Each size opens a run of eight lengths, 32 giving [32..39], so every remainder modulo 8 is
  // covered.
  for (int size : {32, 80, 200, 1024, 1400})
    EXPECT_TRUE(has_line(out, "qel udp cksum for lengths [" + std::to_string(size) + ".." +
                                  std::to_string(size + 7) + "] at alignment offsets [0..7]"))
        << out;
  // A datagram with a bad checksum never reaches the receiver's kernel and
  // shows as a drop.
  for (const std::string& text : {out, rcv.out()})
    EXPECT_EQ(text.find("dropped"), std::string::npos) << text;
  EXPECT_EQ(rcv.err().find("Can't join"), std::string::npos) << rcv.err();
}

}  // namespace
