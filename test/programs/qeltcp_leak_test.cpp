// What qeltcp_openclose and qeltcp_bind_unbind do, hundreds of times in one
// process over the software adapter: the stack's mbufs (netstat -m through
// unet_ask), the heap in use and the resident size stay flat.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "netfixture.h"
#include "qel_ext.h"
#include "softadapter.h"

using qel::testnet::Millis;
using qel::testnet::NetFixture;
using qel::testnet::Role;

namespace {

struct Usage {
  long mbufs = -1;  // current mbufs of the stack
  size_t heap = 0;  // bytes malloc has handed out
  long rss_kb = -1;
};

// The first number of "<current>/<cache>/<total> mbufs in use" from this
// process's own command server.
long stack_mbufs() {
  std::string cmd = std::string(UNET_ASK) + " -p " + std::to_string(getpid()) + " netstat -m";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return -1;
  char line[256];
  long v = -1;
  while (fgets(line, sizeof line, f))
    if (strstr(line, "mbufs in use")) v = strtol(line, nullptr, 10);
  pclose(f);
  return v;
}

Usage usage() {
  Usage u;
  u.mbufs = stack_mbufs();
  u.heap = mallinfo2().uordblks;
  std::ifstream st("/proc/self/status");
  std::string k;
  while (st >> k)
    if (k == "VmRSS:") st >> u.rss_kb;
  return u;
}

#define LOOP_CHECK(cond)                                                     \
  do {                                                                       \
    if (!(cond)) {                                                           \
      fprintf(stderr, "round %d: %s failed\n", round, #cond);                \
      return 1;                                                              \
    }                                                                        \
  } while (0)

// One round of each program's sequence (the multicast refusal included).
int one_round(int round, in_addr a) {
  qel_device_t d;
  qel_channel_t ch;
  LOOP_CHECK(qel_open(&a, 0, &d) == 0);
  LOOP_CHECK(qel_bind(d, QEL_BIND_STACK | QEL_BIND_TCP, 3333, nullptr, &ch) == 0);
  LOOP_CHECK(qel_ext_listen(ch) == 0);
  LOOP_CHECK(qel_unbind(ch) == 0);
  LOOP_CHECK(qel_close(d) == 0);
  LOOP_CHECK(qel_open(&a, QEL_OPEN_THREAD_SAFE, &d) == 0);
  in_addr group;
  inet_aton("224.1.1.50", &group);
  for (int flags : {0, QEL_BIND_STACK}) {
    LOOP_CHECK(qel_bind_addr(d, &a, flags, 7300, nullptr, &ch) == 0);
    LOOP_CHECK(qel_mcast_join(ch, &group, nullptr) == (flags ? EOPNOTSUPP : 0));
    if (!flags) LOOP_CHECK(qel_mcast_leave(ch, &group) == 0);
    LOOP_CHECK(qel_unbind(ch) == 0);
  }
  LOOP_CHECK(qel_close(d) == 0);
  return 0;
}

TEST(QeltcpLeak, OpenBindListenUnbindCloseRoundsLeaveNothingBehind) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  NetFixture net;
  ASSERT_TRUE(net.ok()) << net.error();
  qel::testnet::SoftAdapter sa(net);
  ASSERT_TRUE(sa.ok()) << sa.error();
  auto o = net.run_in(
      Role::dut,
      [&] {
        setenv("UNET_IF", "", 1);
        setenv("HSTK_AGENT_CONNECT", "0", 1);
        if (qel_init(QEL_API_VERSION) != 0) return 2;
        in_addr a;
        inet_aton(net.dut_ip(), &a);
        constexpr int kWarm = 30, kRounds = 300;
        Usage first;
        for (int round = 0; round < kRounds; round++) {
          if (one_round(round, a)) return 1;
          if (round == kWarm) first = usage();
        }
        Usage last = usage();
        fprintf(stderr, "after %d rounds: mbufs %ld, heap %zu, rss %ld kB; after %d: %ld, %zu, %ld kB\n", kWarm,
                first.mbufs, first.heap, first.rss_kb, kRounds, last.mbufs, last.heap, last.rss_kb);
        bool flat = first.mbufs >= 0 && last.mbufs <= first.mbufs &&
                    last.heap <= first.heap + 64 * 1024 &&  // under 250 bytes a round
                    last.rss_kb <= first.rss_kb + 2048;
        return flat ? 0 : 3;
      },
      Millis(300000), "open-close rounds");
  EXPECT_TRUE(o.ok()) << o.message;
}

}  // namespace
