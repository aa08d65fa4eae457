// The Java binding from Java programs: each test runs one scenario of
// qeljnitest.Main with the JVM in the dut namespace, over the software
// adapter, against a UDP echo that the test keeps on the peer. The program
// checks what the natives answer; the test checks what the binding printed
// (its trace with QEL_DBG=1, libqel's failures on standard error).
#include <gtest/gtest.h>

#include <regex>

#include "e2e_common.h"

using namespace qeltest;
using qel::testnet::Outcome;
using qel::testnet::Process;

namespace {

constexpr uint16_t kEchoPort = 7400;
constexpr const char *kGroup = "224.1.2.3";

// The peer's echo. A datagram goes back to its sender, except that one
// beginning with 'G' goes to kGroup at the sender's port, so that a program
// can have multicast sent to it in order with its other traffic.
class Echo {
 public:
  explicit Echo(NetFixture &net) : fd_(peer_udp_socket(net, kEchoPort)) {
    in_addr ifaddr{inet_addr(net.peer_ip())};
    if (fd_ < 0 || setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr,
                              sizeof ifaddr) != 0)
      return;
    thread_ = std::thread([this] {
      char buf[70000];
      while (!stop_) {
        sockaddr_in from{};
        ssize_t n = recv_within(fd_, buf, sizeof buf, 100, &from);
        if (n < 0)
          continue;
        if (n > 0 && buf[0] == 'G')
          from.sin_addr.s_addr = inet_addr(kGroup);
        sendto(fd_, buf, size_t(n), 0, reinterpret_cast<sockaddr *>(&from),
               sizeof from);
      }
    });
  }
  ~Echo() {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
    if (fd_ >= 0)
      close(fd_);
  }
  Echo(const Echo &) = delete;
  Echo &operator=(const Echo &) = delete;
  bool ok() const { return thread_.joinable(); }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct JavaRun {
  Outcome outcome;
  std::string out, err;
  std::string report() const { return outcome.message + "\n" + out + err; }
};

size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + what.size()))
    n++;
  return n;
}

class JavaBinding : public ::testing::Test {
 protected:
  // One network, adapter and echo for the suite; every scenario is a JVM
  // of its own, so indexes start from 1 in each.
  static void SetUpTestSuite() {
    net_ = new AdapterNet();
    if (net_->ok())
      echo_ = new Echo(net_->net());
  }
  static void TearDownTestSuite() {
    delete echo_;
    delete net_;
    echo_ = nullptr;
    net_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(net_->ok()) << net_->error();
    ASSERT_TRUE(echo_ && echo_->ok()) << "no echo on the peer";
  }

  static JavaRun java(const std::string &scenario, bool trace = false) {
    NetFixture &net = net_->net();
    std::vector<std::string> env = net_->dut_env();
    if (trace)
      env.push_back("QEL_DBG=1");
    Process p = net.start(
        Role::dut,
        {QELJNI_JAVA, "-XX:ErrorFile=/dev/stderr",
         "-Djava.library.path=" QELJNI_LIBDIR, "-cp",
         QELJNI_CLASSPATH, "qeljnitest.Main", scenario, net.dut_ip(),
         net.peer_ip(), std::to_string(kEchoPort), kGroup},
        env, scenario);
    // The program's own watchdog ends a step after 30 s with a message.
    JavaRun r;
    r.outcome = p.wait(Millis(240000));
    if (r.outcome.kind == Outcome::Kind::timed_out)
      p.stop();
    r.out = p.out();
    r.err = p.err();
    return r;
  }

  static AdapterNet *net_;
  static Echo *echo_;
};

AdapterNet *JavaBinding::net_ = nullptr;
Echo *JavaBinding::echo_ = nullptr;

TEST_F(JavaBinding, OpenBindSendAndReceiveWithBothClasses) {
  JavaRun r = java("basics");
  ASSERT_TRUE(r.outcome.ok()) << r.report();
  // Refusals the natives print besides their answer (the sends' negated
  // errno, the multicast calls' -1).
  for (const char *line :
       {"qel_send: Message too long\n",
        "qel_sendto: Message too long\n",
        "qel_send: Transport endpoint is not connected\n",
        "qel_mcast_join: File exists\n",
        "qel_mcast_leave: Cannot assign requested address\n"})
    EXPECT_EQ(count(r.err, line), 1u) << line << r.err;
}

TEST_F(JavaBinding, BadIndexesBuffersArraysAndAddressesAnswerEinval) {
  JavaRun r = java("badargs");
  EXPECT_TRUE(r.outcome.ok()) << r.report();
}

TEST_F(JavaBinding, TablesGrowByFiftyWithIndexesThatStayValid) {
  JavaRun r = java("tables", true);
  ASSERT_TRUE(r.outcome.ok()) << r.report();
  EXPECT_EQ(count(r.out, "  Grew qdd_array from 0 to 50\n"), 1u) << r.out;
  for (const char *from_to : {"0 to 50\n", "50 to 100\n", "100 to 150\n"}) {
    EXPECT_EQ(count(r.out, std::string(": Grew qsd_array from ") + from_to), 1u)
        << from_to;
    EXPECT_EQ(count(r.out, std::string(":   Grew qcd_array from ") + from_to),
              1u)
        << from_to;
  }
  EXPECT_EQ(count(r.out, "Grew qcd_array from 150"), 0u);
  // Trace lines begin with the seconds since start and the milliseconds.
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex(R"((^|\n)\d+\.\d{1,3}: qelopen\(198\.18\.0\.1\)\n)")))
      << r.out.substr(0, 2000);
}

TEST_F(JavaBinding, SelectorAnswersChannelsInTurnAndSkipsEmptyDatagrams) {
  JavaRun r = java("selectors");
  ASSERT_TRUE(r.outcome.ok()) << r.report();
  // Printed whatever the trace level: the one empty datagram sent.
  EXPECT_EQ(count(r.out, "null msg 1\n"), 1u) << r.out;
  EXPECT_EQ(count(r.out, "null msg"), 1u) << r.out;
}

TEST_F(JavaBinding, QueueLimitDropsPastItsBoundAndResumes) {
  JavaRun r = java("queuelimit", true);
  ASSERT_TRUE(r.outcome.ok()) << r.report();
  EXPECT_EQ(count(r.out, "kept 3 of 10\n"), 1u) << r.out;
  EXPECT_EQ(count(r.out, "kept 2 of 2\n"), 1u) << r.out;
  // Ten sent in the first round, three kept: seven drops, none later.
  EXPECT_EQ(count(r.out, "  dropping, full=2500\n"), 7u) << r.out;
}

TEST_F(JavaBinding, FourThreadsSendAndReceiveEveryDatagramOnce) {
  JavaRun r = java("threads");
  EXPECT_TRUE(r.outcome.ok()) << r.report();
}

TEST_F(JavaBinding, FirstCallsFromManyThreadsStartTheBindingOnce) {
  JavaRun r = java("firstcalls", true);
  ASSERT_TRUE(r.outcome.ok()) << r.report();
  EXPECT_EQ(count(r.out, "QEL Version 4.0\n"), 1u) << r.out;
  EXPECT_EQ(count(r.out, "Grew qdd_array"), 1u) << r.out;
}

}  // namespace
