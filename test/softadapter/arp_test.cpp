// The ARP trigger through the datagram library: with no neighbour entry in
// dut's kernel, qel_send_connect to the peer resolves it on its own (no
// ping first); an absent host still ends with EADDRNOTAVAIL in bounded time.
// A datagram to a neighbour the host has not resolved waits for nothing (it
// leaves through the host, which holds it while it asks), and a neighbour
// the host then knows takes the adapter at once. A library echo answering
// forged sources from the peer (absent hosts) keeps answering the real
// peer without delay, and a new real peer's first datagram is answered.

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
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
  // Datagrams leave through the host, which holds them while it asks:
  // none waits.
  uint64_t t0 = mono_ms();
  for (int i = 0; i < 100; i++)
    if (qel_sendto(ch, &to, &byte, 1, 0) != 0) return 1;
  if (mono_ms() - t0 > 200) return 2;
  auto handles = [&] {
    int n = 0;
    for (auto &q : ch->ch_sendhandleq) {
      qel__send *s;
      TAILQ_FOREACH(s, &q, qhs_link) n += s->qhs_dpeer.pa_ip_addr_be32 == to.sin_addr.s_addr;
    }
    return n;
  };
  if (handles() != 0) return 3;
  // The host learns it: the very next send takes the adapter.
  if (system("ip neigh replace 198.18.0.77 lladdr 02:00:00:00:00:77 dev qsa0 nud permanent") != 0) return 5;
  if (qel_sendto(ch, &to, &byte, 1, 0) != 0) return 6;
  if (handles() != 1) return 4;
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

namespace {

constexpr uint16_t kEchoPort = 9400;
constexpr uint64_t kSlowNs = 5'000'000;

// What the library echo saw: its replies, those whose send took longer
// than kSlowNs, and those the library refused.
struct EchoCount {
  uint64_t replies, slow, longest_ns, refused;
};

uint64_t mono_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// In a child in dut: a library echo on kEchoPort answering every datagram
// with qel_sendto to its source, until one says "stop". Writes a byte to
// `ready` once bound and its EchoCount to `done` at the end.
int library_echo(const char *dut_ip, int ready, int done) {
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
    uint64_t t0 = mono_ns();
    c.refused += qel_sendto(ch, &info.sin_from, buf, n, 0) != 0;
    uint64_t took = mono_ns() - t0;
    c.replies++;
    c.slow += took > kSlowNs;
    c.longest_ns = std::max(c.longest_ns, took);
  }
  if (write(done, &c, sizeof c) != sizeof c) return 106;
  qel_close(d);
  return 0;
}

// A UDP datagram from a forged source, sent as the peer would (its kernel
// fills in the header checksum and length); the UDP checksum is left out.
bool send_forged(int raw, uint32_t src_be, uint32_t dst_be, uint16_t port) {
  uint8_t pkt[sizeof(iphdr) + sizeof(udphdr) + 8] = {};
  auto *ip = reinterpret_cast<iphdr *>(pkt);
  ip->version = 4;
  ip->ihl = 5;
  ip->ttl = 64;
  ip->protocol = IPPROTO_UDP;
  ip->saddr = src_be;
  ip->daddr = dst_be;
  auto *udp = reinterpret_cast<udphdr *>(pkt + sizeof(iphdr));
  udp->source = htons(40000);
  udp->dest = htons(port);
  udp->len = htons(sizeof(udphdr) + 8);
  memcpy(pkt + sizeof(iphdr) + sizeof(udphdr), "forged!!", 8);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = dst_be;
  return sendto(raw, pkt, sizeof pkt, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) == sizeof pkt;
}

// Round trips (us) of `n` datagrams from `fd` to the echo, one every 10 ms;
// a datagram unanswered within a second counts as lost (-1). Stops early
// once `gone` (the echo ended).
std::vector<double> round_trips(int fd, const sockaddr_in &echo, int n, const std::atomic<bool> &gone) {
  std::vector<double> out;
  char buf[64];
  for (int i = 0; i < n && !gone; i++) {
    uint64_t t0 = mono_ns();
    snprintf(buf, sizeof buf, "real %d", i);
    sendto(fd, buf, strlen(buf), 0, reinterpret_cast<const sockaddr *>(&echo), sizeof echo);
    double us = -1;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      int left = static_cast<int>(1000 - (mono_ns() - t0) / 1000000);
      if (left <= 0 || poll(&p, 1, left) != 1) break;
      char in[64];
      ssize_t r = recv(fd, in, sizeof in, 0);
      if (r == static_cast<ssize_t>(strlen(buf)) && memcmp(in, buf, strlen(buf)) == 0) {
        us = static_cast<double>(mono_ns() - t0) / 1000.0;
        break;
      }
    }
    out.push_back(us);
    uint64_t next = t0 + 10'000'000;
    while (mono_ns() < next) usleep(200);
  }
  return out;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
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

  std::vector<double> quiet, forged_phase;
  bool newcomer_answered = false;
  std::atomic<uint64_t> forged{0};
  std::atomic<bool> echo_gone{false};
  std::string peer_error;
  std::thread peer([&] {
    pollfd p{ready[0], POLLIN, 0};
    char r;
    if (poll(&p, 1, 30000) != 1 || read(ready[0], &r, 1) != 1) {
      peer_error = "the echo never started";
      return;
    }
    auto fd = net.in_thread(Role::peer, [&] {
      int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = inet_addr(net.peer_ip());
      return bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 ? s : -1;
    });
    auto raw = net.in_thread(Role::peer, [] { return socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW); });
    if (!fd || *fd < 0 || !raw || *raw < 0) {
      peer_error = "peer sockets";
      return;
    }
    quiet = round_trips(*fd, echo, 100, echo_gone);
    // 50 forged sources a second, each a host that is not there.
    std::atomic<bool> stop{false};
    std::thread forger([&] {
      for (uint32_t i = 0; !stop; i++) {
        uint32_t src = htonl((198u << 24) | (18u << 16) | (100 + i % 150));
        if (send_forged(*raw, src, dut_be, kEchoPort)) forged++;
        usleep(20000);
      }
    });
    forged_phase = round_trips(*fd, echo, 200, echo_gone);
    stop = true;
    forger.join();
    // A real peer the dut host has never heard of (its own ARP cache
    // already holds dut's address, so dut learns nothing before it
    // answers): its first datagram is answered.
    net.run(Role::peer, {"ip", "addr", "add", "198.18.0.3/24", "dev", net.peer_ifname()}, Millis(5000));
    net.run(Role::dut, {"ip", "neigh", "del", "198.18.0.3", "dev", SoftAdapter::tap(0)}, Millis(5000));
    auto fresh = net.in_thread(Role::peer, [&] {
      int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = inet_addr("198.18.0.3");
      return bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 ? s : -1;
    });
    if (fresh && *fresh >= 0) {
      auto first = round_trips(*fresh, echo, 1, echo_gone);
      newcomer_answered = !first.empty() && first[0] >= 0;
      close(*fresh);
    }
    sendto(*fd, "stop", 4, 0, reinterpret_cast<const sockaddr *>(&echo), sizeof echo);
    close(*fd);
    close(*raw);
  });
  Outcome o = net.run_in(Role::dut, [&] { return library_echo(net.dut_ip(), ready[1], done[1]); }, Millis(45000),
                         "library echo");
  echo_gone = true;
  if (!o.ok()) (void)!write(ready[1], "r", 1);  // a peer still waiting for the start
  peer.join();
  ASSERT_TRUE(o.ok()) << o.message << " (the step that failed)";
  ASSERT_TRUE(peer_error.empty()) << peer_error;
  EchoCount c{};
  ASSERT_EQ(read(done[0], &c, sizeof c), static_cast<ssize_t>(sizeof c));
  for (int f : {ready[0], ready[1], done[0], done[1]}) close(f);

  auto lost = [](const std::vector<double> &v) { return std::count(v.begin(), v.end(), -1.0); };
  EXPECT_EQ(quiet.size() + forged_phase.size(), 300u);
  EXPECT_EQ(lost(quiet), 0);
  EXPECT_EQ(lost(forged_phase), 0) << "real echoes lost among forged sources";
  EXPECT_TRUE(newcomer_answered) << "a new peer's first datagram went unanswered";
  ASSERT_GT(forged.load(), 50u);
  // Each reply to a forged source used to wait about 20 ms for an answer
  // that never comes; now none waits (a few may be slow on a busy machine).
  EXPECT_LT(c.slow * 10, forged.load()) << c.slow << " of " << c.replies << " replies took over 5 ms (longest "
                                        << c.longest_ns / 1000 << " us)";
  EXPECT_EQ(c.refused, 0u) << "replies the library refused";
  printf("real peer's echo: quiet p50 %.0f us p99 %.0f us; with %llu forged sources p50 %.0f us p99 %.0f us; "
         "longest send %llu us\n",
         percentile(quiet, 0.5), percentile(quiet, 0.99), static_cast<unsigned long long>(forged.load()),
         percentile(forged_phase, 0.5), percentile(forged_phase, 0.99),
         static_cast<unsigned long long>(c.longest_ns / 1000));
}
