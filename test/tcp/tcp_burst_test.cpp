// A listener of the stack over the software adapter flooded with small
// frames it must drop (SYNs with a wrong checksum, from the peer): a real
// connection right behind the flood is answered at once, whether the
// listener was busy or had been idle for seconds (its wait by then
// napping between polls). The bound is generous for a loaded machine;
// tcp_bench measures the same beside the kernel.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "netfixture.h"
#include "sin_of.h"
#include "softadapter.h"
#include "syn_burst.h"

namespace tcptest {
namespace {

using namespace qel::testnet;
using namespace std::chrono_literals;

constexpr uint16_t kPort = 13;
constexpr Millis kBound{500};

TEST(TcpBurst, ConnectionBehindAFloodOfBadSynsIsAnsweredAtOnce) {
  NetFixture net;
  ASSERT_TRUE(net.ok()) << net.error();
  SoftAdapter sa(net);
  ASSERT_TRUE(sa.ok()) << sa.error();
  Process echo = net.start(Role::dut, {STACK_ECHO_PATH, "--tcp-echo", std::to_string(kPort)},
                           {"HSTK_AGENT_CONNECT=0"}, "stack_echo");
  ASSERT_TRUE(wait_until([&] { return echo.out().find("ready\n") != std::string::npos || !echo.running(); }, 60s) &&
              echo.out().find("ready\n") != std::string::npos)
      << echo.err();
  // One real exchange first: each side learns the other's MAC.
  {
    int fd = net.socket_in(Role::peer, AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to = sin_of(net.dut_ip(), kPort);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0) << strerror(errno);
    char b[4] = "abc";
    ASSERT_EQ(send(fd, b, sizeof b, 0), 4);
    ASSERT_EQ(recv(fd, b, sizeof b, MSG_WAITALL), 4);
    close(fd);
  }
  struct Case {
    const char *name;
    Millis idle;  // the listener left alone this long first
    int frames;
  } cases[] = {
      {"1000 frames", 0ms, 1000},
      {"20000 frames", 0ms, 20000},
      {"20000 frames at a listener idle for seconds", 3000ms, 20000},
  };
  for (const Case &c : cases) {
    // The idle time is the case itself: a wait that has long found nothing.
    if (c.idle.count()) std::this_thread::sleep_for(c.idle);
    SynBurst b = syn_burst(net, net.dut_ip(), kPort, c.frames, kBound);
    EXPECT_EQ(b.error, "") << c.name;
    if (b.error.empty())
      printf("%s: written in %.1f ms, the connection answered %.2f ms after\n", c.name, b.send_s * 1000,
             b.connect_ms);
  }
  EXPECT_TRUE(echo.running()) << echo.err();
}

}  // namespace
}  // namespace tcptest
