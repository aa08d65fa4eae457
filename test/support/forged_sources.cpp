#include "forged_sources.h"

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "softadapter.h"

namespace qel::testnet {

namespace {

uint64_t mono_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// A UDP datagram from a forged source, sent as the peer would (its kernel
// fills in the header checksum and length); the UDP checksum is left out.
bool send_forged(int raw, uint32_t src_be, const sockaddr_in& to) {
  uint8_t pkt[sizeof(iphdr) + sizeof(udphdr) + 8] = {};
  auto* ip = reinterpret_cast<iphdr*>(pkt);
  ip->version = 4;
  ip->ihl = 5;
  ip->ttl = 64;
  ip->protocol = IPPROTO_UDP;
  ip->saddr = src_be;
  ip->daddr = to.sin_addr.s_addr;
  auto* udp = reinterpret_cast<udphdr*>(pkt + sizeof(iphdr));
  udp->source = htons(40000);
  udp->dest = to.sin_port;
  udp->len = htons(sizeof(udphdr) + 8);
  memcpy(pkt + sizeof(iphdr) + sizeof(udphdr), "forged!!", 8);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_addr = to.sin_addr;
  return sendto(raw, pkt, sizeof pkt, 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == sizeof pkt;
}

// Round trips (us) of `n` datagrams from `fd` to the echo, one every 10 ms,
// each sent after `before(i)`. A datagram is waited for kLostMs before the
// next goes; one answered later still counts with its round trip (a stall
// of the whole machine delays, it does not lose), and what is unanswered
// kLostMs after the last send counts as lost (-1). Stops early once `gone`.
constexpr int kLostMs = 10000;

template <typename Before>
std::vector<double> round_trips(int fd, const sockaddr_in& echo, int n, const std::atomic<bool>& gone,
                                Before before) {
  std::vector<double> out;
  std::vector<uint64_t> sent_at;
  char buf[64];
  // Takes what arrives until datagram `want` is answered or `until` passes;
  // every answer fills its own datagram's round trip.
  auto take = [&](int want, uint64_t until) {
    for (;;) {
      if (want >= 0 ? out[static_cast<size_t>(want)] >= 0 : std::count(out.begin(), out.end(), -1.0) == 0) return;
      int left = static_cast<int>((static_cast<int64_t>(until) - static_cast<int64_t>(mono_ns())) / 1000000);
      pollfd p{fd, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) != 1) return;
      char in[64];
      ssize_t r = recv(fd, in, sizeof in - 1, 0);
      if (r <= 0) continue;
      in[r] = 0;
      int j = -1;
      if (sscanf(in, "real %d", &j) == 1 && j >= 0 && static_cast<size_t>(j) < out.size() &&
          out[static_cast<size_t>(j)] < 0)
        out[static_cast<size_t>(j)] = static_cast<double>(mono_ns() - sent_at[static_cast<size_t>(j)]) / 1000.0;
    }
  };
  for (int i = 0; i < n && !gone; i++) {
    uint64_t t0 = mono_ns();
    before(i);
    snprintf(buf, sizeof buf, "real %d", i);
    sent_at.push_back(mono_ns());
    out.push_back(-1);
    sendto(fd, buf, strlen(buf), 0, reinterpret_cast<const sockaddr*>(&echo), sizeof echo);
    take(i, sent_at.back() + uint64_t{kLostMs} * 1000000u);
    uint64_t next = t0 + 10'000'000;
    while (mono_ns() < next) usleep(200);
  }
  if (!sent_at.empty() && std::count(out.begin(), out.end(), -1.0) > 0)
    take(-1, sent_at.back() + uint64_t{kLostMs} * 1000000u);
  return out;
}

std::vector<double> round_trips(int fd, const sockaddr_in& echo, int n, const std::atomic<bool>& gone) {
  return round_trips(fd, echo, n, gone, [](int) {});
}

constexpr uint32_t kForgedFirst = 100, kForgedCount = 150;

// A UDP socket in the peer bound to `ip`, or -1.
int peer_socket(NetFixture& net, const char* ip) {
  auto fd = net.in_thread(Role::peer, [&] {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(ip);
    if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(s);
      s = -1;
    }
    return s;
  });
  return fd ? *fd : -1;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

ForgedRun run_forged_sources(NetFixture& net, const sockaddr_in& echo, const std::atomic<bool>& gone) {
  ForgedRun run;
  int fd = peer_socket(net, net.peer_ip());
  auto raw = net.in_thread(Role::peer, [] { return socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW); });
  if (fd < 0 || !raw || *raw < 0) {
    run.error = "peer sockets";
    if (fd >= 0) close(fd);
    if (raw && *raw >= 0) close(*raw);
    return run;
  }
  run.quiet = round_trips(fd, echo, 100, gone);
  // 50 forged sources a second, each a host that is not there: one before
  // every other real datagram, so that the count does not depend on how
  // the machine's load shares its processors between two senders.
  uint32_t i = 0;
  run.forged_phase = round_trips(fd, echo, 200, gone, [&](int trip) {
    if (trip % 2 == 0 && send_forged(*raw, forged_sources()[i++ % kForgedCount], echo)) run.forged++;
  });
  // A real peer the dut host has never heard of (its own ARP cache already
  // holds dut's address, so dut learns nothing before it answers): its
  // first datagram is answered.
  net.run(Role::peer, {"ip", "addr", "add", "198.18.0.3/24", "dev", net.peer_ifname()}, Millis(5000));
  net.run(Role::dut, {"ip", "neigh", "del", "198.18.0.3", "dev", SoftAdapter::tap(0)}, Millis(5000));
  int fresh = peer_socket(net, "198.18.0.3");
  if (fresh >= 0) {
    auto first = round_trips(fresh, echo, 1, gone);
    run.newcomer_answered = !first.empty() && first[0] >= 0;
    close(fresh);
  }
  sendto(fd, "stop", 4, 0, reinterpret_cast<const sockaddr*>(&echo), sizeof echo);
  close(fd);
  close(*raw);
  return run;
}

const std::vector<uint32_t>& forged_sources() {
  static const std::vector<uint32_t> all = [] {
    std::vector<uint32_t> v;
    for (uint32_t k = 0; k < kForgedCount; k++) v.push_back(htonl((198u << 24) | (18u << 16) | (kForgedFirst + k)));
    return v;
  }();
  return all;
}

long lost(const std::vector<double>& v) { return std::count(v.begin(), v.end(), -1.0); }

std::string figures(const ForgedRun& run) {
  char text[200];
  snprintf(text, sizeof text, "quiet p50 %.0f us p99 %.0f us; with %llu forged sources p50 %.0f us p99 %.0f us",
           percentile(run.quiet, 0.5), percentile(run.quiet, 0.99), static_cast<unsigned long long>(run.forged),
           percentile(run.forged_phase, 0.5), percentile(run.forged_phase, 0.99));
  return text;
}

}  // namespace qel::testnet
