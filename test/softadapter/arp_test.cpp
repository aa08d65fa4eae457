// The ARP trigger through the datagram library: with no neighbour entry in
// dut's kernel, qel_send_connect to the peer resolves it on its own (no
// ping first); an absent host still ends with EADDRNOTAVAIL in bounded time.
// A datagram to a neighbour the host has not resolved waits for nothing (it
// leaves through the host, which holds it while it asks), and a neighbour
// the host then knows takes the adapter at once. A library echo answering
// forged sources from the peer (absent hosts) answers every datagram of the
// real peer, which keeps its adapter path, and a new real peer's first
// datagram is answered.

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "forged_sources.h"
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

// The channel's send handles to `addr_be` (qel_sendto's own when
// `implicit_only`).
int handles_to(qel_channel_t ch, uint32_t addr_be, bool implicit_only) {
  int n = 0;
  for (auto &q : ch->ch_sendhandleq) {
    qel__send *s;
    TAILQ_FOREACH(s, &q, qhs_link)
    n += s->qhs_dpeer.pa_ip_addr_be32 == addr_be && !(implicit_only && s->qhs_isuser);
  }
  return n;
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
  // Datagrams leave through the host, which holds them while it asks:
  // none waits. (A wait that runs out marks the neighbour failed, and the
  // sends after it would be refused.)
  for (int i = 0; i < 100; i++)
    if (qel_sendto(ch, &to, &byte, 1, 0) != 0) return 1;
  for (const qel__arp_failed &f : d->qep_arp_failed)
    if (f.af_hop_be32 == to.sin_addr.s_addr) return 2;
  auto handles = [&] { return handles_to(ch, to.sin_addr.s_addr, false); };
  if (handles() != 0) return 3;
  // The host learns it: the very next send takes the adapter.
  if (system("ip neigh replace 198.18.0.77 lladdr 02:00:00:00:00:77 dev qsa0 nud permanent") != 0) return 5;
  if (qel_sendto(ch, &to, &byte, 1, 0) != 0) return 6;
  if (handles() != 1) return 4;
  // A send handle asked for by the caller waits about a second (the end
  // of its last look may come late on a busy machine).
  inet_pton(AF_INET, "198.18.0.78", &to.sin_addr);
  qel_send_t h;
  uint64_t t0 = mono_ms();
  if (qel_send_connect(ch, &to, 0, 0, &h) != EADDRNOTAVAIL) return 7;
  uint64_t waited = mono_ms() - t0;
  if (waited < 900 || waited > 10000) return 8;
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

namespace {

constexpr uint16_t kEchoPort = 9400;
constexpr uint64_t kSlowNs = 5'000'000;

// What the library echo saw: its replies, those whose send took longer
// than kSlowNs (a figure, printed), and those the library refused; of the
// replies to the real peer, those that found a handle of qel_sendto's own
// (the adapter's path) and those that found none after an earlier one had
// (its entry displaced); and the handles held for forged sources at the end.
struct EchoCount {
  uint64_t replies, slow, longest_ns, refused;
  uint64_t real_replies, real_held, real_displaced, forged_held;
};

uint64_t mono_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// In a child in dut: a library echo on kEchoPort answering every datagram
// with qel_sendto to its source, until one says "stop". `real_be` is the
// real peer's address. Writes a byte to `ready` once bound and its
// EchoCount to `done` at the end.
int library_echo(const char *dut_ip, uint32_t real_be, int ready, int done) {
  int init = qel_init(QEL_API_VERSION);
  if (init != 0 && init != EALREADY) return 100;
  in_addr a{};
  inet_pton(AF_INET, dut_ip, &a);
  qel_device_t d;
  qel_channel_t ch;
  if (qel_open(&a, QEL_OPEN_THREAD_SAFE, &d) != 0) return 101;
  if (qel_bind(d, 0, kEchoPort, nullptr, &ch) != 0) return 102;
  if (write(ready, "r", 1) != 1) return 103;
  EchoCount c{};
  char buf[2048];
  for (;;) {
    qel_recv_info info{};
    int rc = qel_recvfrom(d, QEL_RECV_BLOCK, buf, sizeof buf, &info);
    if (rc == EAGAIN || rc == EINTR) continue;
    if (rc != 0) return 104;
    size_t n = std::min<size_t>(info.msg_len, sizeof buf);
    if (n == 4 && memcmp(buf, "stop", 4) == 0) break;
    if (info.sin_from.sin_addr.s_addr == real_be) {
      bool held = handles_to(ch, real_be, true) > 0;
      c.real_replies++;
      c.real_displaced += c.real_held > 0 && !held;
      c.real_held += held;
    }
    uint64_t t0 = mono_ns();
    c.refused += qel_sendto(ch, &info.sin_from, buf, n, 0) != 0;
    uint64_t took = mono_ns() - t0;
    c.replies++;
    c.slow += took > kSlowNs;
    c.longest_ns = std::max(c.longest_ns, took);
  }
  for (uint32_t addr_be : forged_sources()) c.forged_held += handles_to(ch, addr_be, false);
  if (write(done, &c, sizeof c) != sizeof c) return 106;
  qel_close(d);
  return 0;
}

}  // namespace

TEST(SoftAdapterArp, ForgedSourcesDoNotHoldRepliesToRealPeers) {
  NetFixture net;
  ASSERT_TRUE(net.ok()) << net.error();
  SoftAdapter sa(net);
  ASSERT_TRUE(sa.ok()) << sa.error();
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const uint32_t dut_be = inet_addr(net.dut_ip());
  sockaddr_in echo{};
  echo.sin_family = AF_INET;
  echo.sin_port = htons(kEchoPort);
  echo.sin_addr.s_addr = dut_be;

  ForgedRun run;
  std::atomic<bool> echo_gone{false};
  std::thread peer([&] {
    pollfd p{ready[0], POLLIN, 0};
    char r;
    if (poll(&p, 1, 120000) != 1 || read(ready[0], &r, 1) != 1) {
      run.error = "the echo never started";
      return;
    }
    run = run_forged_sources(net, echo, echo_gone);
  });
  // Generous: the echo's whole run, round trips that may each be slow on a
  // busy machine.
  Outcome o = net.run_in(
      Role::dut, [&] { return library_echo(net.dut_ip(), inet_addr(net.peer_ip()), ready[1], done[1]); },
      Millis(240000), "library echo");
  echo_gone = true;
  if (!o.ok()) (void)!write(ready[1], "r", 1);  // a peer still waiting for the start
  peer.join();
  ASSERT_TRUE(o.ok()) << o.message << " (the step that failed)";
  ASSERT_TRUE(run.error.empty()) << run.error;
  EchoCount c{};
  ASSERT_EQ(read(done[0], &c, sizeof c), static_cast<ssize_t>(sizeof c));
  for (int f : {ready[0], ready[1], done[0], done[1]}) close(f);

  EXPECT_EQ(run.quiet.size() + run.forged_phase.size(), 300u);
  EXPECT_EQ(lost(run.quiet), 0);
  EXPECT_EQ(lost(run.forged_phase), 0) << "real echoes lost among forged sources";
  EXPECT_TRUE(run.newcomer_answered) << "a new peer's first datagram went unanswered";
  ASSERT_GT(run.forged, 50u);
  // Each reply to a forged source used to wait about 20 ms for an answer
  // that never comes, holding the real peer's behind it. Whatever the
  // machine's load: the real peer keeps the adapter path it had, and an
  // absent host takes none.
  EXPECT_EQ(c.real_replies, 300u);
  EXPECT_GT(c.real_held, 0u) << "the real peer's replies never took the adapter";
  EXPECT_EQ(c.real_displaced, 0u) << "replies to the real peer that lost its handle among forged sources";
  EXPECT_EQ(c.forged_held, 0u) << "send handles held for absent hosts";
  EXPECT_EQ(c.refused, 0u) << "replies the library refused";
  printf("real peer's echo: %s; %llu of its %llu replies on the adapter; "
         "%llu of %llu sends over %llu us, longest %llu us\n",
         figures(run).c_str(), static_cast<unsigned long long>(c.real_held),
         static_cast<unsigned long long>(c.real_replies), static_cast<unsigned long long>(c.slow),
         static_cast<unsigned long long>(c.replies),
         static_cast<unsigned long long>(kSlowNs / 1000), static_cast<unsigned long long>(c.longest_ns / 1000));
}
