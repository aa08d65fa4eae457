// The datagram programs in the dut namespace over the software adapter,
// against a Linux peer: kernel sockets of the test or udp_rally there.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "child_run.h"
#include "kop_io.h"
#include "kop_soft.h"
#include "netfixture.h"
#include "softadapter.h"

using qel::testnet::Millis;
using qel::testnet::NetFixture;
using qel::testnet::Outcome;
using qel::testnet::Process;
using qel::testnet::Role;
using qeltest::captured_numbers;
using qeltest::doubling;
using qeltest::has_line;
using qeltest::matching;
using qeltest::program;

namespace {

const Millis kRun(60000);
// A rally's client: eleven sizes of round trips, which a busy machine slows
// many times over (each hop waits for a processor).
const Millis kRally(240000);
// A rally server's own time-out only ends a run the test gave up on: the
// test's waits bound the run, and a server that serves until its time-out
// is given its timer's signal once the client is done.
const char kServerLife[] = "900";

class QelPrograms : public ::testing::Test {
 protected:
  // One network with the adapter serves the whole suite.
  static void SetUpTestSuite() {
    shared_net = new NetFixture();
    if (shared_net->ok()) shared_adapter = new qel::testnet::SoftAdapter(*shared_net);
  }
  static void TearDownTestSuite() {
    delete shared_adapter;
    delete shared_net;
    shared_adapter = nullptr;
    shared_net = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(shared_net->ok()) << shared_net->error();
    ASSERT_TRUE(shared_adapter && shared_adapter->ok()) << shared_adapter->error();
    // The library takes the peer's MAC from the kernel's ARP table and does
    // not wait for a resolution: let dut's kernel learn it over the adapter.
    Outcome o = net().run(Role::dut, {"ping", "-c", "1", "-W", "5", net().peer_ip()}, Millis(10000));
    ASSERT_TRUE(o.ok()) << o.message;
  }

  NetFixture& net() { return *shared_net; }

  Process start_dut(std::vector<std::string> argv) {
    argv[0] = program(argv[0].c_str());
    return net().start(Role::dut, argv);
  }
  Process start_peer(std::vector<std::string> argv) {
    argv[0] = program(argv[0].c_str());
    return net().start(Role::peer, argv);
  }

  // A UDP socket of the peer bound to its address and port.
  int peer_socket(int port) {
    int fd = net().socket_in(Role::peer, AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return fd;
    sockaddr_in sin = addr(net().peer_ip(), port);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  static sockaddr_in addr(const char* ip, int port) {
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    inet_aton(ip, &sin.sin_addr);
    return sin;
  }

  static bool wait_line(Process& p, const std::string& text) {
    return qel::testnet::wait_until(
        [&] { return p.out().find(text) != std::string::npos || !p.running(); }, Millis(20000)) &&
           p.out().find(text) != std::string::npos;
  }

  void simple_recv(const struct RecvCase& c, int port);

  static NetFixture* shared_net;
  static qel::testnet::SoftAdapter* shared_adapter;
};

NetFixture* QelPrograms::shared_net = nullptr;
qel::testnet::SoftAdapter* QelPrograms::shared_adapter = nullptr;

TEST_F(QelPrograms, QelRallyAgainstUdpRallyServerOnThePeer) {
  Process srv = start_peer({"udp_rally", "-s", "-l", net().peer_ip(), "-p", "5100", "-t", kServerLife});
  ASSERT_TRUE(wait_line(srv, "bound\n")) << srv.err();
  Process cli = start_dut({"qel_rally", "-h", net().peer_ip(), "-l", net().dut_ip(), "-p", "5100",
                           "-S", "1", "-E", "1024", "-i", "200"});
  Outcome co = cli.wait(kRally);
  EXPECT_TRUE(co.ok()) << co.message << "\n" << cli.out() << cli.err();
  EXPECT_EQ(captured_numbers(cli.out(), qeltest::kQelRallyLine), doubling(1, 1024)) << cli.out();
  srv.stop();
}

TEST_F(QelPrograms, UdpRallyAgainstQelRallyServerInTheDut) {
  Process srv = start_dut({"qel_rally", "-s", "-l", net().dut_ip(), "-p", "5101", "-t", kServerLife});
  ASSERT_TRUE(wait_line(srv, "Waiting for pkt on 198.18.0.1:5101\n")) << srv.out() << srv.err();
  Process cli = start_peer({"udp_rally", "-h", net().dut_ip(), "-l", net().peer_ip(), "-p", "5101",
                            "-S", "1", "-E", "1024", "-i", "200"});
  Outcome co = cli.wait(kRally);
  EXPECT_TRUE(co.ok()) << co.message << "\n" << cli.out() << cli.err();
  EXPECT_EQ(captured_numbers(cli.out(), qeltest::kUdpRallyLine), doubling(1, 1024)) << cli.out();
  // The server ends only through its time-out, with status 0 and its line:
  // still serving now, it ends at its timer's signal.
  EXPECT_TRUE(srv.running()) << srv.out() << srv.err();
  srv.signal(SIGALRM);
  Outcome so = srv.wait(kRun);
  EXPECT_TRUE(so.ok()) << so.message << srv.err();
  EXPECT_TRUE(has_line(srv.out(), "got packet from 198.18.0.2:5101")) << srv.out();
  EXPECT_TRUE(has_line(srv.out(), "Exiting due to timeout")) << srv.out();
}

struct RecvCase {
  std::vector<std::string> opts;
  const char* announcement;
  const char* mode_name;
  bool timestamps;
  const char* group;  // send to this group instead of the dut's address
};

TEST_F(QelPrograms, SimpleRecvInEveryModeWithTimestampsAndMulticast) {
  RecvCase cases[] = {
      {{"-M", "0"}, "Receive mode set to QEL_RECV_DEFAULT", "Non-Blocking (busy-poll)", false, nullptr},
      {{"-M", "1"}, "Receive mode set to QEL_RECV_BLOCK", "Blocking", false, nullptr},
      {{"-M", "3"}, "Receive mode set to QEL_RECV_NONBLOCK", "Non-blocking (EAGAIN)", false, nullptr},
      {{"-M", "1", "-V"}, "Receive mode set to QEL_RECV_BLOCK", "Blocking", true, nullptr},
      {{"-M", "0", "-j", "224.1.1.50"}, "Receive mode set to QEL_RECV_DEFAULT",
       "Non-Blocking (busy-poll)", false, "224.1.1.50"},
  };
  int port = 5200;
  for (const RecvCase& c : cases) simple_recv(c, ++port);
}

// Mode 2 polls the device descriptor and then asks for a message with a mode
// the library refuses when none waits: it needs the descriptor's readiness
// to be exact, also within a burst.
TEST_F(QelPrograms, SimpleRecvPollingTheDeviceDescriptor) {
  simple_recv({{"-M", "2"}, "Receive mode set to RECV_USE_BLOCKING_POLL",
               "Blocking (with file descriptor)", false, nullptr},
              5250);
}

void QelPrograms::simple_recv(const RecvCase& c, int port) {
  const int kCount = 5;
  {
    SCOPED_TRACE(c.announcement + std::string(c.timestamps ? " with timestamps" : "") +
                 (c.group ? " multicast" : ""));
    std::vector<std::string> argv = {"qel_simple_recv", "-l", net().dut_ip(), "-p",
                                     std::to_string(port), "-i", std::to_string(kCount)};
    argv.insert(argv.end(), c.opts.begin(), c.opts.end());
    Process rcv = start_dut(argv);
    ASSERT_TRUE(wait_line(rcv, std::string("Receive for 5 iterations using ") + c.mode_name))
        << rcv.out() << rcv.err();

    int fd = peer_socket(port);
    ASSERT_GE(fd, 0);
    if (c.group) {
      in_addr ifaddr = {};
      inet_aton(net().peer_ip(), &ifaddr);
      ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr), 0);
    }
    sockaddr_in to = addr(c.group ? c.group : net().dut_ip(), port);
    char payload[64];
    for (int i = 0; i < kCount; i++) {
      int len = snprintf(payload, sizeof payload, "datagram %d", i);
      ASSERT_EQ(sendto(fd, payload, size_t(len), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), len);
    }
    Outcome o = rcv.wait(kRun);
    close(fd);
    EXPECT_TRUE(o.ok()) << o.message << "\n" << rcv.out() << rcv.err();
    EXPECT_TRUE(has_line(rcv.out(), c.announcement)) << rcv.out();
    char src[32];
    snprintf(src, sizeof src, "0xc6120002:%d", port);
    std::string line = std::string(R"(i=\s+(\d)> len=10, src_ip=)") + src + R"( context=0x[0-9a-f]+)";
    if (c.timestamps) line += R"( \[timestamped at (\d+), current (\d+))";
    EXPECT_EQ(captured_numbers(rcv.out(), line), (std::vector<long>{1, 2, 3, 4, 5})) << rcv.out();
    if (c.timestamps) {
      EXPECT_TRUE(has_line(rcv.out(), "Test Info: QEL with QEL_OPEN_HW_TIMESTAMPING enabled. Test "
                                      "Info: Time at startup "))
          << rcv.out();
      std::regex re(line);
      for (const auto& l : matching(rcv.out(), line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, re));
        unsigned long long stamp = std::stoull(m[2]), now = std::stoull(m[3]);
        EXPECT_GT(stamp, 0u) << l;
        // The adapter's time is host time: a stamp lies shortly before the print.
        EXPECT_LE(stamp, now + 1000000ull) << l;
        EXPECT_LT(now - stamp, 5000000000ull) << l;
      }
    }
  }
}

// -C: a size the adapter takes as it is, and one it rounds (both printed).
TEST_F(QelPrograms, SimpleRecvResizesTheReceiveQueue) {
  const struct {
    const char* size;
    const char* line;
  } cases[] = {
      {"65536", "recvq resized to 65536 bytes"},
      {"100000", "Modified request for 100000 bytes to be 131072 bytes"},
  };
  int port = 5260;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    port++;
    Process rcv = start_dut({"qel_simple_recv", "-l", net().dut_ip(), "-p", std::to_string(port),
                             "-i", "1", "-C", c.size});
    ASSERT_TRUE(wait_line(rcv, "Receive for 1 iterations")) << rcv.out() << rcv.err();
    int fd = peer_socket(port);
    sockaddr_in to = addr(net().dut_ip(), port);
    ASSERT_EQ(sendto(fd, "one", 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 3);
    Outcome o = rcv.wait(kRun);
    close(fd);
    EXPECT_TRUE(o.ok()) << o.message << "\n" << rcv.out() << rcv.err();
    EXPECT_TRUE(has_line(rcv.out(), c.line)) << rcv.out();
  }
}

// Frames the adapter wrote to any endpoint's ring so far.
uint64_t adapter_rx_frames() {
  kop_handle_t h;
  if (kop_open(0, -1, &h, 1) != 0) return 0;
  uint64_t sum = 0;
  for (int32_t e = 0; e < 32; e++) {
    kop_soft_stats_t s{};
    s.endpoint = e;
    if (kop_ioctl(h, KOP_SOFT_REQ_STATS, &s, sizeof s) == 0) sum += s.ep_rx_frames;
  }
  kop_close(h);
  return sum;
}

// Mode 2: a wake-up for a frame the library then drops (its UDP length runs
// past its packet) is an ordinary event: the program polls again and takes
// the next datagram.
TEST_F(QelPrograms, SimpleRecvPollingWaitsAgainAfterADroppedFrame) {
  const int port = 5270;
  Process rcv = start_dut({"qel_simple_recv", "-l", net().dut_ip(), "-p", std::to_string(port),
                           "-i", "1", "-M", "2"});
  ASSERT_TRUE(wait_line(rcv, "Receive for 1 iterations")) << rcv.out() << rcv.err();
  int raw = net().socket_in(Role::peer, AF_INET, SOCK_RAW, IPPROTO_UDP);
  ASSERT_GE(raw, 0);
  uint8_t bad[8 + 4] = {0x13, 0x88, uint8_t(port >> 8), uint8_t(port), 0, 8 + 4 + 30, 0, 0,
                        'b', 'a', 'd', '!'};
  sockaddr_in to = addr(net().dut_ip(), port);
  uint64_t before = adapter_rx_frames();
  ASSERT_EQ(sendto(raw, bad, sizeof bad, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            ssize_t(sizeof bad));
  close(raw);
  // Delivered to the program's ring (and so its wake-up) before the good one.
  ASSERT_TRUE(qel::testnet::wait_until([&] { return adapter_rx_frames() > before; }, Millis(5000)));
  int fd = peer_socket(port);
  ASSERT_EQ(sendto(fd, "good", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
  Outcome o = rcv.wait(kRun);
  close(fd);
  EXPECT_TRUE(o.ok()) << o.message << "\n" << rcv.out() << rcv.err();
  EXPECT_EQ(captured_numbers(rcv.out(), R"(i=\s+(\d)> len=4, src_ip=0xc6120002:\d+ context=0x[0-9a-f]+)"),
            (std::vector<long>{1}))
      << rcv.out();
}

TEST_F(QelPrograms, SimpleSendToALinuxSocket) {
  const int port = 5300;
  int fd = peer_socket(port);
  ASSERT_GE(fd, 0);
  Process snd = start_dut({"qel_simple_send", "-h", net().peer_ip(), "-l", net().dut_ip(), "-p",
                           std::to_string(port), "-P", "5301", "-S", "100", "-i", "10"});
  Outcome o = snd.wait(kRun);
  EXPECT_TRUE(o.ok()) << o.message << snd.err();
  EXPECT_TRUE(has_line(snd.out(), "Done. Sent 10 messages of 100 bytes")) << snd.out();
  for (int i = 0; i < 10; i++) {
    pollfd p = {fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1) << "datagram " << i << " never arrived";
    char buf[2048];
    sockaddr_in from = {};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    ASSERT_EQ(n, 100);
    EXPECT_EQ(ntohs(from.sin_port), 5301);
    EXPECT_EQ(from.sin_addr.s_addr, addr(net().dut_ip(), 0).sin_addr.s_addr);
  }
  close(fd);
}

TEST_F(QelPrograms, ShutdownEndsABlockedReceiveWithEintr) {
  struct {
    std::vector<std::string> opts;
    const char* announcement;
  } cases[] = {{{"-t", "0"}, "Receive mode set to QEL_RECV_DEFAULT"},
               {{"-t", "1", "-b"}, "Receive mode set to QEL_RECV_BLOCK"}};
  int port = 5400;
  for (auto& c : cases) {
    std::vector<std::string> argv = {"qel_shutdown", "-l", net().dut_ip(), "-p", std::to_string(++port)};
    argv.insert(argv.end(), c.opts.begin(), c.opts.end());
    Process p = start_dut(argv);
    Outcome o = p.wait(kRun);
    EXPECT_TRUE(o.ok()) << o.message << p.out() << p.err();
    EXPECT_TRUE(has_line(p.out(), c.announcement)) << p.out();
    EXPECT_TRUE(has_line(p.out(), "Thread calling qel_shutdown")) << p.out();
    EXPECT_TRUE(has_line(p.out(), "qel_recvfrom returned with rc 4")) << p.out();
    EXPECT_EQ(p.out().find("got message"), std::string::npos) << p.out();
  }
}

TEST_F(QelPrograms, QueryNicTimeAgreesWithHostTime) {
  Process p = start_dut({"qel_query_nic_time", "-l", net().dut_ip(), "-p", "5500"});
  Outcome o = p.wait(kRun);
  EXPECT_TRUE(o.ok()) << o.message << p.err();
  EXPECT_TRUE(has_line(p.out(), "qel device opened"));
  EXPECT_TRUE(has_line(p.out(), "pseudo channel bound"));
  std::regex re(R"(qel nic ticks (\d+) host (\d+) \[stamp (\d+)\] delay (\d+) )");
  auto lines = matching(p.out(), R"(qel nic ticks \d+ host \d+ \[stamp \d+\] delay \d+ )");
  ASSERT_EQ(lines.size(), 5u) << p.out();
  unsigned long long last_ticks = 0;
  for (const auto& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, re));
    unsigned long long ticks = std::stoull(m[1]), host = std::stoull(m[2]), stamp = std::stoull(m[3]);
    EXPECT_GT(ticks, last_ticks) << l;
    last_ticks = ticks;
    // The sample's host time is read just before the stamp.
    EXPECT_LE(host, stamp) << l;
    EXPECT_LT(stamp - host, 1000000000ull) << l;
  }
}

}  // namespace
