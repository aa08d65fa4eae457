// The stack's TCP over the software adapter against a Linux peer, each test
// on namespaces of its own: the stack in a child in dut (the real start-up
// over the adapters: library, monitor, discovery, driver) opening and
// accepting connections through the socket-call layer, with every control
// block, filter reference, mbuf and zone item back where it started after
// two thousand of them; and stack_echo carrying streams intact through the
// adapter's loss and reordering under each congestion control.

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "bsd/kern/unet_api.h"
#include "qel.h"
#include "sha256.h"
#include "softadapter.h"
#include "stack_counts.h"
#include "tcp_host.h"

namespace tcptest {
namespace {

constexpr Millis kChildTime{240000};

// Runs body in a child in dut with the stack started over the adapters;
// the child's failures fail the test.
void with_stack_in_dut(NetFixture &net, const std::function<void()> &body) {
  Outcome o = net.run_in(
      Role::dut,
      [&] {
        setenv("HSTK_AGENT_CONNECT", "0", 1);  // no teardown agent in these namespaces
        unsetenv("UNET_IF");
        EXPECT_EQ(qel_init(QEL_API_VERSION), 0);
        unet_init();
        stack_set_msl_ms(100);  // TIME_WAIT short enough to wait out
        body();
        std::fflush(stdout);
        return ::testing::Test::HasFailure() ? 1 : 0;
      },
      kChildTime, "the stack in dut");
  EXPECT_TRUE(o.ok()) << o.message;
}

TEST(TcpAdapter, BothOpensAndThousandsOfShortConnectionsLeaveNothingBehind) {
  NetFixture net;
  ASSERT_TRUE(net.ok()) << net.error();
  SoftAdapter sa(net);
  ASSERT_TRUE(sa.ok()) << sa.error();
  with_stack_in_dut(net, [&] {
    const uint16_t port_up = 3000, port_down = 3001;
    Peer peer_listener(net);
    ASSERT_EQ(peer_listener.listen(net.peer_ip(), port_up), 0);
    StackTcp stack_listener;
    ASSERT_EQ(stack_listener.listen(port_down), 0);

    // One connection each way with more than the buffers hold going
    // both ways at once.
    for (bool stack_opens : {true, false}) {
      SCOPED_TRACE(stack_opens ? "the stack opens" : "the peer opens");
      std::unique_ptr<StackTcp> s;
      std::unique_ptr<Peer> p;
      if (stack_opens) {
        s = std::make_unique<StackTcp>();
        ASSERT_EQ(s->connect(net.peer_ip(), port_up), 0);
        p = std::make_unique<Peer>(accept4(peer_listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
      } else {
        p = std::make_unique<Peer>(net);
        ASSERT_EQ(p->connect(net.dut_ip(), port_down), 0);
        int error = 0;
        s = std::make_unique<StackTcp>(stack_listener.accept(&error));
        ASSERT_EQ(error, 0);
      }
      ASSERT_EQ(s->set_timeouts(10000), 0);
      Bytes up = pattern(4 << 20, 1), down = pattern(3 << 20, 2);
      expect_exchange_both_ways(*s, *p, up, down);
      s.reset();
      EXPECT_TRUE(p->at_end());
    }
    ASSERT_TRUE(wait_until([] { return stack_tcp_connections() == 1; }, 10s)) << stack_tcp_states();

    // Short connections, opened and closed first by either side in turn.
    auto before = stack_allocations();
    short_connections(net, peer_listener, port_up, stack_listener, port_down, 2000);
    EXPECT_TRUE(wait_until([] { return stack_tcp_connections() == 1; }, 20s))
        << stack_tcp_connections() - 1 << " connections left: " << stack_tcp_states();
    expect_allocations_back(before);
  });
}

// Streams both ways through stack_echo and into its sink while the adapter
// loses and reorders frames both ways, under each congestion control of
// the stack: integrity only (the recovery itself is proven segment by
// segment in the packet-level tests).
TEST(TcpAdapter, StreamsArriveWholeThroughLossAndReordering) {
  struct Case {
    const char *cc;
    int loss_ppm;
  } cases[] = {{"newreno", 10000}, {"cubic", 10000}, {"htcp", 10000},
               {"newreno", 50000}, {"cubic", 50000}, {"htcp", 50000}};
  const size_t kSize = 2 << 20;
  int seed = 1;
  for (const Case &k : cases) {
    SCOPED_TRACE(std::string(k.cc) + ", " + std::to_string(k.loss_ppm / 10000) + " % loss each way");
    std::string impair = "drop=" + std::to_string(k.loss_ppm) + ",reorder=20000";
    NetFixture net;
    ASSERT_TRUE(net.ok()) << net.error();
    SoftAdapter sa(net, AdapterOptions{.args = {"--impair", "to-wire:" + impair, "--impair", "from-wire:" + impair,
                                                "--seed", std::to_string(seed++)}});
    ASSERT_TRUE(sa.ok()) << sa.error();
    std::string config = net.dir() + "/stack.conf";
    FILE *f = std::fopen(config.c_str(), "w");
    ASSERT_TRUE(f);
    std::fprintf(f, "net.inet.tcp.cc.algorithm=%s\n", k.cc);
    std::fclose(f);
    std::string error;
    Process echo = start_echo(net, {"UNET_IF=", "QEL_CONFIGFILE=" + config}, &error);
    ASSERT_TRUE(error.empty()) << error;

    // Echo: both ways at once.
    Peer p(net, 60);
    ASSERT_EQ(p.connect(net.dut_ip(), kEchoPort), 0);
    Bytes data = pattern(kSize, 3);
    bool sent = false;
    std::thread sender([&] { sent = p.send_all(data); });
    Bytes back = p.recv_n(kSize);
    sender.join();
    EXPECT_TRUE(sent);
    EXPECT_TRUE(back == data) << back.size() << " of " << kSize << " bytes back";

    // Sink: the stack's digest of what it read.
    Peer q(net, 60);
    ASSERT_EQ(q.connect(net.dut_ip(), kSinkPort), 0);
    Bytes more = pattern(kSize, 4);
    ASSERT_TRUE(q.send_all(more)) << strerror(errno);
    ASSERT_EQ(shutdown(q.fd(), SHUT_WR), 0);
    Sha256 sum;
    sum.update(more.data(), more.size());
    EXPECT_EQ(sink_report(echo, 0),
              "tcp-sink " + std::to_string(kSinkPort) + ": " + std::to_string(kSize) + " bytes sha256 " + sum.hex());
    Outcome o = echo.stop();
    EXPECT_TRUE(o.ok()) << o.message << echo.err();
  }
}

}  // namespace
}  // namespace tcptest
