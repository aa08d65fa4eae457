// A send burst of 100,000 datagrams through the library to a Linux peer:
// every request completes, every frame arrives once (the peer's kernel may
// reorder frames of a sender that changed processors: counted, not a
// fault), and what the peer got plus its own drop counters accounts for
// every datagram sent. Also the
// 32-bit build's round trip, started from here.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "e2e_common.h"
#include "qel__libtypes.h"

namespace qeltest {
namespace {

constexpr int kBurst = 100000;

// rx drops of an interface in the calling thread's namespace.
int64_t dev_rx_dropped(const std::string &ifname) {
  std::ifstream in("/proc/thread-self/net/dev");
  std::string line;
  while (std::getline(in, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos)
      continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    if (name != ifname)
      continue;
    std::istringstream v(line.substr(colon + 1));
    int64_t bytes, packets, errs, drop;
    v >> bytes >> packets >> errs >> drop;
    return drop + errs;
  }
  return 0;
}

TEST(DatagramBurst, HundredThousandSendsAreAllAccountedFor) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root";
  AdapterNet an;
  ASSERT_TRUE(an.ok()) << an.error();
  NetFixture &net = an.net();
  const uint32_t dut_ip = inet_addr(net.dut_ip()), peer_ip = inet_addr(net.peer_ip());
  int ps = peer_udp_socket(net, 9000, 32 << 20);
  ASSERT_GE(ps, 0);
  auto snmp_before = *net.in_thread(Role::peer, [] { return snmp("Udp"); });
  int64_t drop_before =
      *net.in_thread(Role::peer, [&] { return dev_rx_dropped(net.peer_ifname()); });
  std::atomic<int64_t> received{0}, reordered{0}, duplicates{0};
  std::atomic<bool> sender_done{false};
  auto drops_now = [&] {
    auto s = *net.in_thread(Role::peer, [] { return snmp("Udp"); });
    int64_t d = *net.in_thread(Role::peer, [&] { return dev_rx_dropped(net.peer_ifname()); });
    return (s["InErrors"] - snmp_before["InErrors"]) + (d - drop_before);
  };
  // Reads until every datagram is received or counted dropped (frames may
  // wait in a loaded machine's backlog for a while), within a deadline.
  std::thread reader([&] {
    uint32_t last = 0;
    std::vector<bool> seen(kBurst + 1);
    char buf[2048];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (std::chrono::steady_clock::now() < deadline) {
      ssize_t n = recv_within(ps, buf, sizeof buf, 200);
      if (n < 0) {
        if (sender_done && received + drops_now() >= kBurst)
          break;
        continue;
      }
      uint32_t seq;
      memcpy(&seq, buf, 4);
      if (seq == 0 || seq > uint32_t(kBurst) || seen[seq]) {
        duplicates++;
        continue;
      }
      seen[seq] = true;
      if (seq < last)
        reordered++;
      last = seq;
      received++;
    }
  });
  auto out = net.run_in(
      Role::dut,
      [&] {
        an.apply_env();
        CHILD_RC(qel_init(QEL_API_VERSION), 0);
        qel_device_t d;
        qel_channel_t ch;
        CHILD_RC(open_bound(dut_ip, &d, &ch, 0), 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9000);
        to.sin_addr.s_addr = peer_ip;
        qel_send_t h;
        CHILD_RC(qel_send_connect(ch, &to, 0, 0, &h), 0);
        char buf[600] = {};
        for (uint32_t i = 1; i <= kBurst; i++) {
          memcpy(buf, &i, 4);
          // First half by PIO, second half by DMA.
          size_t n = i <= kBurst / 2 ? 64 : 600;
          CHILD_RC(qel_send(h, buf, n, 0), 0);
        }
        // Every request completes.
        auto completed = [&] {
          return ntohs(*d->qep_pioreq.compl_done) == uint16_t(kBurst);
        };
        uint64_t until = now_ns() + 10000000000ull;
        while (!completed() && now_ns() < until)
          sched_yield();
        CHILD_CHECK(completed());
        CHILD_RC(qel_close(d), 0);
        return 0;
      },
      Millis(300000), "burst sender");
  sender_done = true;
  reader.join();
  EXPECT_TRUE(out.ok()) << out.message;
  int64_t peer_drops = drops_now();
  printf("burst: sent %d, peer received %lld (%lld reordered), peer drops %lld\n", kBurst,
         (long long)received.load(), (long long)reordered.load(), (long long)peer_drops);
  EXPECT_EQ(duplicates.load(), 0);
  EXPECT_EQ(kBurst, received.load() + peer_drops);
  close(ps);
}

TEST(Datagram32, OpenBindSendReceiveFromA32BitProgram) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root";
  const char *src = getenv("QEL_SOURCE_DIR");
  std::string prog = std::string(src ? src : ".") +
                     "/build/m32/test/libqel/libqel_m32_roundtrip";
  if (access(prog.c_str(), X_OK) != 0)
    GTEST_SKIP() << "the 32-bit tree is not built: " << prog;
  // A kernel without 32-bit support runs the program under user-mode
  // emulation instead (the system calls it makes are the same).
  std::vector<std::string> cmd = {prog};
  bool under_emulation = false;
  {
    pid_t pid;
    char *argv[] = {const_cast<char *>(prog.c_str()),
                    const_cast<char *>("--probe"), nullptr};
    int rc = posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv, environ);
    if (rc == ENOEXEC) {
      if (access("/usr/bin/qemu-i386", X_OK) != 0)
        GTEST_SKIP() << "this kernel does not run 32-bit programs";
      cmd.insert(cmd.begin(), "/usr/bin/qemu-i386");
      // The emulator mistranslates SIOCGARP (EPFNOSUPPORT), so there the
      // program sends to the subnet broadcast address, which needs no ARP;
      // the peer's echo still comes back by unicast.
      under_emulation = true;
      printf("running the 32-bit program under qemu-i386\n");
    } else {
      ASSERT_EQ(0, rc) << strerror(rc);
      int status;
      waitpid(pid, &status, 0);
    }
  }
  AdapterNet an;
  ASSERT_TRUE(an.ok()) << an.error();
  NetFixture &net = an.net();
  PeerEcho echo(net, 9000);
  std::vector<std::string> env = an.dut_env();
  env.push_back("ECHO_PORT=9000");
  if (under_emulation)
    env.push_back("ECHO_DST=198.18.0.255");
  auto out = net.run(Role::dut, cmd, Millis(60000), env);
  echo.stop();
  EXPECT_TRUE(out.ok()) << out.message;
}

}  // namespace
}  // namespace qeltest
