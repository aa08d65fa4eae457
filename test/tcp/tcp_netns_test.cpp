// The stack's TCP against a Linux kernel peer over the packet-socket test
// interface, on a plain veth the test builds, and over the software adapter.
//
// Two ways of running the stack: in this process (started on a thread that
// joined the dut namespace, driven through the socket-call layer, its
// counters in reach), and as stack_echo, a program of its own serving TCP
// echo and sink, which takes a gibibyte both ways at once; stack_echo runs
// over the software adapter too. The peer's sockets are pinned to cubic.
// On the plain veth the dut kernel is kept off the dut's address, so
// whatever answers for it is the stack.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bsd/kern/unet_api.h"
#include "sha256.h"
#include "softadapter.h"
#include "stack_counts.h"
#include "tcp_host.h"

namespace tcptest {
namespace {

class StackTcpTest : public StackInDutSuite {
 protected:
  static void SetUpTestSuite() {
    if (!start_suite()) return;
    // TIME_WAIT cut short for the whole suite: its records expire in the
    // order they were made only while all last equally long.
    stack_set_msl_ms(100);
  }

  static uint16_t next_port() {
    static uint16_t port = 3000;  // below the stack's ephemeral range
    return port++;
  }
};

TEST_F(StackTcpTest, BothOpensCarryDataBothWaysThroughTheSocketCalls) {
  for (bool stack_opens : {true, false}) {
    SCOPED_TRACE(stack_opens ? "the stack opens" : "the peer opens");
    uint16_t port = next_port();
    Peer listener(*net);
    StackTcp stack_listener;
    std::unique_ptr<Peer> peer;
    std::unique_ptr<StackTcp> stack;
    if (stack_opens) {
      ASSERT_EQ(listener.listen(net->peer_ip(), port), 0);
      stack = std::make_unique<StackTcp>();
      ASSERT_EQ(stack->connect(net->peer_ip(), port), 0) << "a blocking connect waits for the handshake";
      peer = std::make_unique<Peer>(accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
      ASSERT_GE(peer->fd(), 0);
    } else {
      ASSERT_EQ(stack_listener.listen(port), 0);
      peer = std::make_unique<Peer>(*net);
      ASSERT_EQ(peer->connect(net->dut_ip(), port), 0);
      int error = 0;
      stack = std::make_unique<StackTcp>(stack_listener.accept(&error));
      ASSERT_EQ(error, 0);
    }
    ASSERT_EQ(stack->set_timeouts(10000), 0);
    sockaddr_in name{};
    int len = sizeof name;
    ASSERT_EQ(bsd_socket_getpeername(stack->so(), reinterpret_cast<sockaddr *>(&name), &len), 0);
    EXPECT_EQ(name.sin_family, AF_INET);
    EXPECT_EQ(name.sin_addr.s_addr, sin_of(net->peer_ip(), 0).sin_addr.s_addr);

    // Both ways at once, more than the buffers hold.
    Bytes up = pattern(3 << 20, 1), down = pattern(2 << 20, 2);
    expect_exchange_both_ways(*stack, *peer, up, down);
    // The stack closes: the peer reads the end of the stream.
    stack.reset();
    EXPECT_TRUE(peer->at_end());
  }
}

TEST_F(StackTcpTest, TcpOptionsArriveWithTheHostsNumbers) {
  StackTcp s;
  int v = 1;
  auto set = [&](int name, int value) {
    v = value;
    return bsd_socket_setsockopt(s.so(), IPPROTO_TCP, name, reinterpret_cast<char *>(&v), sizeof v);
  };
  EXPECT_EQ(set(TCP_NODELAY, 1), 0);
  EXPECT_EQ(set(TCP_CORK, 1), 0);
  for (int name : {TCP_KEEPIDLE, TCP_KEEPINTVL, TCP_KEEPCNT}) EXPECT_EQ(set(name, 7), 0) << name;
  for (int name : {TCP_KEEPIDLE, TCP_KEEPINTVL, TCP_KEEPCNT}) {
    int got = 0, len = sizeof got;
    EXPECT_EQ(bsd_socket_getsockopt(s.so(), IPPROTO_TCP, name, reinterpret_cast<char *>(&got), &len), 0) << name;
    EXPECT_EQ(got, 7) << name;
  }
  EXPECT_EQ(set(TCP_INFO, 1), ENOPROTOOPT);
  char cc[] = "htcp";
  EXPECT_EQ(bsd_socket_setsockopt(s.so(), IPPROTO_TCP, TCP_CONGESTION, cc, sizeof cc - 1), 0);
  char got[16] = {};
  int len = sizeof got;
  EXPECT_EQ(bsd_socket_getsockopt(s.so(), IPPROTO_TCP, TCP_CONGESTION, got, &len), 0);
  EXPECT_STREQ(got, "htcp");
}

// A send the time-out ends after queuing part of the data answers with
// the part: sending it again would duplicate bytes in the stream.
TEST_F(StackTcpTest, ASendEndedByItsTimeOutReportsWhatItQueued) {
  uint16_t port = next_port();
  Peer listener(*net);
  ASSERT_EQ(listener.listen(net->peer_ip(), port), 0);
  StackTcp s;
  ASSERT_EQ(s.connect(net->peer_ip(), port), 0);
  Peer peer(accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(peer.fd(), 0);
  ASSERT_EQ(s.set_timeouts(300), 0);
  // The peer reads nothing: more than both buffers and the window hold.
  Bytes data = pattern(16 << 20, 3);
  ssize_t n = s.send(data);
  ASSERT_GT(n, 0);
  ASSERT_LT(n, static_cast<ssize_t>(data.size()));
  // Nothing more fits: now the time-out is the answer.
  Bytes more = pattern(1 << 20, 4);
  EXPECT_EQ(s.send(more), -EAGAIN);
  // What the first call reported is exactly what the peer gets.
  ASSERT_EQ(bsd_socket_shutdown(s.so(), SHUT_WR), 0);
  Bytes want(data.begin(), data.begin() + n);
  EXPECT_TRUE(peer.recv_n(want.size()) == want);
  EXPECT_TRUE(peer.at_end());
}

// Connections one after another, opened by either side in turn and closed
// first by either side in turn, each with a request and its echo: then
// every control block, TIME_WAIT record, mbuf and zone item is back where
// it started.
TEST_F(StackTcpTest, ThousandsOfShortConnectionsLeaveNothingBehind) {
  // From nothing: the earlier tests' connections are gone.
  ASSERT_TRUE(wait_until([] { return stack_tcp_connections() == 0; }, 10s)) << stack_tcp_states();
  uint16_t port_up = next_port(), port_down = next_port();
  Peer peer_listener(*net);
  ASSERT_EQ(peer_listener.listen(net->peer_ip(), port_up), 0);
  StackTcp stack_listener;
  ASSERT_EQ(stack_listener.listen(port_down), 0);
  int conns_at_start = stack_tcp_connections();
  auto before = stack_allocations();
  short_connections(*net, peer_listener, port_up, stack_listener, port_down, 2000);
  // Every connection goes, TIME_WAIT included.
  EXPECT_TRUE(wait_until([&] { return stack_tcp_connections() == conns_at_start; }, 20s))
      << stack_tcp_connections() - conns_at_start << " connections left: " << stack_tcp_states();
  expect_allocations_back(before);
}

// ---- stack_echo ------------------------------------------------------------------------------------------------

// stack_echo over the test interface or over the software adapter (its
// interface driver; the filters steer the peer's segments to it), on a
// network of its own for each test.
enum class Transport { test_interface, adapter };

class StackEchoTcp : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    bool adapter = GetParam() == Transport::adapter;
    net = std::make_unique<NetFixture>(NetOptions{.plain = !adapter});
    ASSERT_TRUE(net->ok()) << net->error();
    if (adapter) {
      sa = std::make_unique<SoftAdapter>(*net);
      ASSERT_TRUE(sa->ok()) << sa->error();
    }
    // An empty UNET_IF (this process may have set one) means the adapters.
    std::string error;
    echo = start_echo(*net, {std::string("UNET_IF=") + (adapter ? "" : net->dut_ifname())}, &error);
    ASSERT_TRUE(error.empty()) << error;
  }

  std::unique_ptr<NetFixture> net;
  std::unique_ptr<SoftAdapter> sa;
  Process echo;
};

// The dut kernel's TCP input counter: over the adapter the filters keep
// every segment of the stack's ports from it.
long dut_kernel_tcp_in(NetFixture &net) {
  auto n = net.in_thread(Role::dut, [] {
    FILE *f = std::fopen("/proc/thread-self/net/snmp", "r");
    if (!f) return -1L;
    char names[2048], values[2048];
    long in = -1;
    while (std::fgets(names, sizeof names, f) && std::fgets(values, sizeof values, f)) {
      if (std::strncmp(names, "Tcp:", 4) != 0) continue;
      // InSegs is the tenth field after the "Tcp:" tag.
      char *v = values + 4;
      for (int i = 0; i < 10; i++) in = std::strtol(v, &v, 10);
    }
    std::fclose(f);
    return in;
  });
  return n ? *n : -1;
}

TEST_P(StackEchoTcp, EchoesEveryByteAndTheSinkReportsCountAndDigest) {
  long kernel_in = dut_kernel_tcp_in(*net);
  for (size_t n : {size_t{1}, size_t{1448}, size_t{1449}, size_t{65536}, size_t{1} << 20}) {
    SCOPED_TRACE(std::to_string(n) + " bytes");
    Peer p(*net);
    ASSERT_EQ(p.connect(net->dut_ip(), kEchoPort), 0);
    Bytes data = pattern(n, static_cast<uint8_t>(n));
    // Sent from a thread of its own: the echo comes back while it goes.
    bool sent = false;
    std::thread sender([&] { sent = p.send_all(data); });
    EXPECT_TRUE(p.recv_n(n) == data);
    sender.join();
    EXPECT_TRUE(sent);
    ASSERT_EQ(shutdown(p.fd(), SHUT_WR), 0);
    EXPECT_TRUE(p.at_end()) << "the echo closes after the peer";
  }
  size_t reports = 0;
  for (size_t n : {size_t{0}, size_t{1}, size_t{100000}, size_t{3} << 20}) {
    SCOPED_TRACE(std::to_string(n) + " bytes into the sink");
    Peer p(*net);
    ASSERT_EQ(p.connect(net->dut_ip(), kSinkPort), 0);
    Bytes data = pattern(n, 5);
    ASSERT_TRUE(p.send_all(data));
    ASSERT_EQ(shutdown(p.fd(), SHUT_WR), 0);
    Sha256 sum;
    sum.update(data.data(), data.size());
    EXPECT_EQ(sink_report(echo, reports++),
              "tcp-sink " + std::to_string(kSinkPort) + ": " + std::to_string(n) + " bytes sha256 " + sum.hex());
    EXPECT_TRUE(p.at_end());
  }
  if (GetParam() == Transport::adapter) {
    EXPECT_EQ(dut_kernel_tcp_in(*net), kernel_in);
  }
}

// A gibibyte to the echo while its echo comes back: both directions of
// one connection at full speed at once, checked by SHA-256 at the peer.
TEST_P(StackEchoTcp, AGibibyteBothWaysAtOnce) {
  const uint64_t kTotal = uint64_t{1} << 30;
  Peer p(*net, 30);
  ASSERT_EQ(p.connect(net->dut_ip(), kEchoPort), 0);
  Sha256 sent_sum, got_sum;
  std::atomic<bool> send_ok{true};
  auto t0 = std::chrono::steady_clock::now();
  std::thread sender([&] {
    std::vector<uint8_t> buf(1 << 16);
    for (uint64_t off = 0; off < kTotal && send_ok; off += buf.size()) {
      fill(buf.data(), buf.size(), off, 9);
      sent_sum.update(buf.data(), buf.size());
      if (move_all(buf.size(), [&](size_t o, size_t n) { return ::send(p.fd(), buf.data() + o, n, MSG_NOSIGNAL); }) !=
          buf.size())
        send_ok = false;
    }
    shutdown(p.fd(), SHUT_WR);
  });
  uint64_t got = 0;
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    ssize_t n = ::recv(p.fd(), buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got_sum.update(buf.data(), static_cast<size_t>(n));
    got += static_cast<uint64_t>(n);
  }
  sender.join();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_TRUE(send_ok);
  EXPECT_EQ(got, kTotal) << "the echo ended early";
  EXPECT_EQ(got_sum.hex(), sent_sum.hex());
  std::printf("a gibibyte each way in %.1f s (%.0f MB/s each way)\n", s, kTotal / s / 1e6);
}

TEST_P(StackEchoTcp, StopsOnSigtermWithConnectionsOpen) {
  Peer idle(*net), busy(*net);
  ASSERT_EQ(idle.connect(net->dut_ip(), kEchoPort), 0);
  ASSERT_EQ(busy.connect(net->dut_ip(), kSinkPort), 0);
  ASSERT_TRUE(busy.send_all(pattern(10000, 6)));
  Bytes one = pattern(1, 7);
  ASSERT_TRUE(idle.send_all(one));
  ASSERT_EQ(idle.recv_n(1), one) << "both served before the stop";
  ASSERT_TRUE(echo.signal(SIGTERM));
  Outcome o = echo.wait(20s);
  EXPECT_TRUE(o.ok()) << o.message << "\n" << echo.err();
  EXPECT_EQ(echo.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Over, StackEchoTcp, ::testing::Values(Transport::test_interface, Transport::adapter),
                         [](const ::testing::TestParamInfo<Transport> &i) {
                           return i.param == Transport::adapter ? std::string("Adapter")
                                                                : std::string("TestInterface");
                         });

}  // namespace
}  // namespace tcptest
