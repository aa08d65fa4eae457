// The ARP trigger through the datagram library: with no neighbour entry in
// dut's kernel, qel_send_connect to the peer resolves it on its own (no
// ping first); an absent host still ends with EADDRNOTAVAIL in bounded time.
// A datagram to an absent neighbour waits briefly, later ones are refused
// at once, and a neighbour the host then knows is used at once.

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "qel.h"
#include "qel__libtypes.h"
#include "softadapter.h"

using namespace qel::testnet;

namespace {

uint64_t mono_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// In a child in dut: the library started, the device on `dut_ip` opened
// and a channel bound. 0, or 100 + the step that failed.
int open_channel(const char *dut_ip, qel_device_t *d, qel_channel_t *ch) {
  int init = qel_init(QEL_API_VERSION);
  if (init != 0 && init != EALREADY) return 100;
  in_addr a{};
  inet_pton(AF_INET, dut_ip, &a);
  if (qel_open(&a, 0, d) != 0) return 101;
  if (qel_bind(*d, 0, 0, nullptr, ch) != 0) return 102;
  return 0;
}

// In a child in dut: a fresh endpoint (no cached MAC), one connect to `to`.
// Exit status: the connect's result, 100 + step for a failure before it,
// 200 when the MAC is not the peer's.
int connect_once(const char *dut_ip, const char *to_ip, const uint8_t *want_mac) {
  qel_device_t d;
  qel_channel_t ch;
  if (int step = open_channel(dut_ip, &d, &ch)) return step;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  inet_pton(AF_INET, to_ip, &to.sin_addr);
  qel_send_t h;
  int rc = qel_send_connect(ch, &to, 0, 0, &h);
  if (rc == 0 && want_mac != nullptr && memcmp(h->qhs_dpeer.pa_eth_dest, want_mac, 6) != 0) rc = 200;
  qel_close(d);
  return rc;
}

}  // namespace

TEST(SoftAdapterArp, ConnectResolvesThroughTheTriggerWithoutPriorPing) {
  NetFixture net;
  ASSERT_TRUE(net.ok()) << net.error();
  SoftAdapter sa(net);
  ASSERT_TRUE(sa.ok()) << sa.error();
  const auto mac = net.peer_mac();
  for (int round = 0; round < 20; round++) {
    Outcome f = net.run(Role::dut, {"ip", "neigh", "flush", "dev", SoftAdapter::tap(0)}, Millis(10000));
    ASSERT_TRUE(f.ok()) << f.message;
    Outcome o = net.run_in(
        Role::dut, [&] { return connect_once(net.dut_ip(), net.peer_ip(), mac.data()); }, Millis(60000),
        "qel_send_connect to the peer");
    ASSERT_TRUE(o.ok()) << "round " << round << ": " << o.message;
  }
  // Nobody at this address: the library gives up with EADDRNOTAVAIL, and
  // each held trigger is bounded, so this takes seconds, not minutes.
  uint64_t t0 = mono_ms();
  Outcome o = net.run_in(
      Role::dut, [&] { return connect_once(net.dut_ip(), "198.18.0.77", nullptr) == EADDRNOTAVAIL ? 0 : 1; },
      Millis(60000), "qel_send_connect to an absent host");
  EXPECT_TRUE(o.ok()) << o.message;
  EXPECT_LT(mono_ms() - t0, 30000u);
}

namespace {

// In a child in dut: the waits of qel_sendto and qel_send_connect for
// neighbours nobody holds. Exit status 0, or the number of the failed step.
int absent_neighbours(const char *dut_ip) {
  qel_device_t d;
  qel_channel_t ch;
  if (int step = open_channel(dut_ip, &d, &ch)) return step;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  inet_pton(AF_INET, "198.18.0.77", &to.sin_addr);
  char byte = 1;
  // The first datagram waits a little (20 ms of patience), not seconds.
  uint64_t t0 = mono_ms();
  if (qel_sendto(ch, &to, &byte, 1, 0) != EADDRNOTAVAIL) return 1;
  if (mono_ms() - t0 > 500) return 2;
  // Then refused at once.
  t0 = mono_ms();
  for (int i = 0; i < 100; i++)
    if (qel_sendto(ch, &to, &byte, 1, 0) != EHOSTUNREACH) return 3;
  if (mono_ms() - t0 > 200) return 4;
  // The host learns it: the very next send goes.
  if (system("ip neigh replace 198.18.0.77 lladdr 02:00:00:00:00:77 dev qsa0 nud permanent") != 0) return 5;
  if (qel_sendto(ch, &to, &byte, 1, 0) != 0) return 6;
  // A send handle asked for by the caller waits about a second.
  inet_pton(AF_INET, "198.18.0.78", &to.sin_addr);
  qel_send_t h;
  t0 = mono_ms();
  if (qel_send_connect(ch, &to, 0, 0, &h) != EADDRNOTAVAIL) return 7;
  uint64_t waited = mono_ms() - t0;
  if (waited < 900 || waited > 5000) return 8;
  qel_close(d);
  return 0;
}

}  // namespace

TEST(SoftAdapterArp, AbsentNeighboursCostASendLittleAndOnce) {
  NetFixture net;
  ASSERT_TRUE(net.ok()) << net.error();
  SoftAdapter sa(net);
  ASSERT_TRUE(sa.ok()) << sa.error();
  Outcome o = net.run_in(Role::dut, [&] { return absent_neighbours(net.dut_ip()); }, Millis(60000),
                         "sends to absent neighbours");
  EXPECT_TRUE(o.ok()) << o.message << " (the step that failed)";
}
