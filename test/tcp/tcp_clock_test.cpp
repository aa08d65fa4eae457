// The stack's timers keep their times on a loaded machine. Every step of
// the progress thread is made 30 ms long (three ticks' worth, as when the
// thread waits for a processor), the stack runs in this process over the
// packet-socket test interface, and the Linux peer stops answering (its
// address taken away): keepalive probes, the drop that follows them and
// retransmissions must appear on the peer's wire within a tenth of the
// times set for them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bsd/kern/unet_api.h"
#include "crafted.h"
#include "stack_counts.h"
#include "tcp_host.h"

namespace tcptest {
namespace {

using crafted::Seen;

constexpr const char *kSilentIp = "198.18.0.20";  // the peer's while the connections open
constexpr int kStepMs = 30;

int64_t realtime_ns() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

class SlowSteps : public StackInDutSuite {
 protected:
  static void SetUpTestSuite() {
    // Any processor: the steps are to be slow by the test's measure, not
    // by a crowded CPU 0 (the default) on a loaded machine.
    setenv("QEL_SOFTCLOCK_CPU_AFFINITY", "ffffffffffffffff", 1);
    if (!start_suite()) return;
    // A time-out floor well above the steps, so that a tenth of each
    // retransmission time-out is more than a step.
    stack_set_rexmit_min_ms(500);
    stack_slow_progress_steps(kStepMs);
  }

  static int set_int(StackTcp &s, int level, int name, int v) {
    return bsd_socket_setsockopt(s.so(), level, name, reinterpret_cast<char *>(&v), sizeof v);
  }
  // The retransmission time-out the stack has set, milliseconds.
  static double rto_ms(StackTcp &s) {
    tcp_info ti{};
    int len = sizeof ti;
    EXPECT_EQ(bsd_socket_getsockopt(s.so(), IPPROTO_TCP, TCP_INFO, reinterpret_cast<char *>(&ti), &len), 0);
    return ti.tcpi_rto / 1000.0;
  }
  static uint16_t remote_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getpeername(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
  }
};

// Keepalive 2 s idle, 1 s between probes, 2 probes: probes at 2 and 3 s
// after the last segment received, the drop (a RST) at 4 s. Meanwhile
// 100 bytes on another connection are sent again after each time-out,
// which doubles (the stack's time-out values read as they are set).
TEST_F(SlowSteps, KeepaliveAndRetransmissionsKeepTheirTimesAgainstASilentPeer) {
  std::string addr = std::string(kSilentIp) + "/" + std::to_string(net->prefix_len());
  ASSERT_TRUE(net->run(Role::peer, {"ip", "addr", "add", addr, "dev", net->peer_ifname()}, 10s).ok());
  Peer listener(*net);
  ASSERT_EQ(listener.listen(kSilentIp, 5000), 0);
  StackTcp ka, rx;
  ASSERT_EQ(ka.connect(kSilentIp, 5000), 0);
  Peer ka_peer(accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_EQ(rx.connect(kSilentIp, 5000), 0);
  Peer rx_peer(accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  uint16_t ka_port = remote_port(ka_peer.fd()), rx_port = remote_port(rx_peer.fd());
  ASSERT_EQ(set_int(ka, SOL_SOCKET, SO_KEEPALIVE, 1), 0);
  ASSERT_EQ(set_int(ka, IPPROTO_TCP, TCP_KEEPIDLE, 2), 0);
  ASSERT_EQ(set_int(ka, IPPROTO_TCP, TCP_KEEPINTVL, 1), 0);
  ASSERT_EQ(set_int(ka, IPPROTO_TCP, TCP_KEEPCNT, 2), 0);
  ASSERT_EQ(ka.set_timeouts(10000), 0);

  crafted::Wire wire(*net, Role::peer, net->peer_ifname());
  ASSERT_TRUE(wire.ok());
  // The last segment the keepalive connection receives, read at t0.
  ASSERT_TRUE(ka_peer.send_all(Bytes{'x'}));
  ASSERT_EQ(ka.recv_n(1), Bytes{'x'});
  int64_t t0 = realtime_ns();
  // The peer goes silent: without the address it drops what comes for it.
  ASSERT_TRUE(net->run(Role::peer, {"ip", "addr", "del", addr, "dev", net->peer_ifname()}, 10s).ok());
  ASSERT_TRUE(rx.send_all(pattern(100, 1)));
  std::vector<double> rto = {rto_ms(rx)};

  uint32_t dut = inet_addr(net->dut_ip());
  std::vector<int64_t> probes, sends;
  int64_t reset = 0;
  bool seen = wire.until(
      [&](const Seen &s) {
        if (s.protocol != IPPROTO_TCP || s.saddr != dut) return false;
        // After the ACK of the last byte (within the delayed-ACK time).
        if (s.sport == ka_port && s.at_ns > t0 + 1000000000) {
          if (s.flags & crafted::RST)
            reset = s.at_ns;
          else if (s.flags == crafted::ACK && s.payload == 0)
            probes.push_back(s.at_ns);
        }
        if (s.sport == rx_port && s.payload > 0 && sends.size() < 4) {
          sends.push_back(s.at_ns);
          // The time-out armed with this retransmission.
          if (sends.size() > 1 && sends.size() < 4) rto.push_back(rto_ms(rx));
        }
        return reset && sends.size() == 4;
      },
      Millis(15000));
  auto ms = [](int64_t ns) { return static_cast<double>(ns) / 1e6; };
  std::printf("keepalive: probes at");
  for (int64_t p : probes) std::printf(" %.0f", ms(p - t0));
  std::printf(" ms, reset at %.0f ms (set: 2000, 3000, 4000)\n", reset ? ms(reset - t0) : -1.0);
  std::printf("retransmissions after");
  for (size_t i = 1; i < sends.size(); i++) std::printf(" %.0f", ms(sends[i] - sends[i - 1]));
  std::printf(" ms (set:");
  for (double r : rto) std::printf(" %.0f", r);
  std::printf(")\n");
  ASSERT_TRUE(seen) << "keepalive's reset or three retransmissions missing within 15 s";
  ASSERT_EQ(probes.size(), 2u);
  const double keep_set[] = {2000, 3000, 4000};
  const int64_t keep_at[] = {probes[0], probes[1], reset};
  for (int i = 0; i < 3; i++) EXPECT_NEAR(ms(keep_at[i] - t0), keep_set[i], keep_set[i] / 10) << "keepalive " << i;
  ASSERT_EQ(rto.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_GE(rto[i], 500) << "the floor";
    EXPECT_NEAR(ms(sends[i + 1] - sends[i]), rto[i], rto[i] / 10) << "retransmission " << i + 1;
  }
  int err = 0, len = sizeof err;
  EXPECT_EQ(bsd_socket_getsockopt(ka.so(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&err), &len), 0);
  EXPECT_EQ(err, ETIMEDOUT) << "the keepalive connection's end";
}

}  // namespace
}  // namespace tcptest
