// softadapter_bench - frames per second through the software adapter in both
// directions and the round trip of a minimal frame, beside the same measures
// for kernel UDP sockets over the same veth, printed as ratios. Run by hand
// as root; extra arguments go to the daemon (for example --poll=spin).
//
// Kernel baseline: a UDP socket in the wire namespace on wire0 (which gets a
// spare address for it) talking to the peer. Adapter: an endpoint of the
// board talking to the same peer through the daemon.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "client.h"
#include "softadapter.h"

using namespace qel::testnet;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint16_t kPort = 9700;
constexpr const char *kWireIp = "198.18.0.9";
constexpr uint32_t kFrames = 200000;
constexpr int kRounds = 20000;
const uint8_t kBoardMac[6] = {0x02, 0x51, 0x53, 0x00, 0x00, 0x01};

struct Result {
  double tx_fps, rx_fps, rtt_us;
};

int udp_in(NetFixture &net, Role r, const char *ip, uint16_t port) {
  int fd = net.socket_in(r, AF_INET, SOCK_DGRAM, 0);
  int big = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
  struct sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, ip, &sa.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) perror("bind");
  return fd;
}

sockaddr_in addr(const char *ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, ip, &sa.sin_addr);
  return sa;
}

// Counts datagrams on fd until `n` arrived or 300 ms pass without one.
uint64_t count_rx(int fd, uint64_t n, Clock::time_point *last) {
  uint64_t got = 0;
  char buf[2048];
  struct pollfd p = {fd, POLLIN, 0};
  while (got < n && poll(&p, 1, 300) == 1)
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
      got++;
      *last = Clock::now();
    }
  return got;
}

double secs(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// The peer's echo: sends every datagram on `fd` on to `to` until stopped.
class Echo {
 public:
  Echo(int fd, sockaddr_in to)
      : thread_([this, fd, to] {
          char b[64];
          struct pollfd p = {fd, POLLIN, 0};
          while (!stop_)
            if (poll(&p, 1, 100) == 1) {
              ssize_t n = recv(fd, b, sizeof b, 0);
              if (n > 0)
                sendto(fd, b, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
            }
        }) {}
  ~Echo() { stop(); }
  void stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

Result kernel_run(NetFixture &net) {
  Result r{};
  int peer = udp_in(net, Role::peer, net.peer_ip(), kPort);
  int wire = udp_in(net, Role::wire, kWireIp, kPort);
  sockaddr_in to_peer = addr(net.peer_ip(), kPort), to_wire = addr(kWireIp, kPort);
  char msg[18] = {};
  // wire -> peer
  Clock::time_point last{};
  std::thread rx([&] { r.tx_fps = static_cast<double>(count_rx(peer, kFrames, &last)); });
  auto t0 = Clock::now();
  for (uint32_t i = 0; i < kFrames; i++)
    sendto(wire, msg, sizeof msg, 0, reinterpret_cast<sockaddr *>(&to_peer), sizeof to_peer);
  rx.join();
  r.tx_fps /= secs(t0, last);
  // peer -> wire
  std::thread rx2([&] { r.rx_fps = static_cast<double>(count_rx(wire, kFrames, &last)); });
  t0 = Clock::now();
  for (uint32_t i = 0; i < kFrames; i++)
    sendto(peer, msg, sizeof msg, 0, reinterpret_cast<sockaddr *>(&to_wire), sizeof to_wire);
  rx2.join();
  r.rx_fps /= secs(t0, last);
  // ping-pong, the peer echoing
  Echo echo(peer, to_wire);
  t0 = Clock::now();
  for (int i = 0; i < kRounds; i++) {
    sendto(wire, msg, sizeof msg, 0, reinterpret_cast<sockaddr *>(&to_peer), sizeof to_peer);
    char b[64];
    recv(wire, b, sizeof b, 0);
  }
  r.rtt_us = secs(t0, Clock::now()) * 1e6 / kRounds;
  echo.stop();
  close(peer);
  close(wire);
  return r;
}

Result adapter_run(NetFixture &net) {
  Result r{};
  int peer = udp_in(net, Role::peer, net.peer_ip(), kPort);
  satest::Client c;
  if (c.start() || c.add_filter(satest::ip_of(net.dut_ip()), kPort, 1)) {
    fprintf(stderr, "cannot set up an endpoint\n");
    exit(1);
  }
  auto frame = satest::udp_frame(net.peer_mac().data(), kBoardMac, satest::ip_of(net.dut_ip()),
                                 satest::ip_of(net.peer_ip()), kPort, kPort,
                                 std::vector<uint8_t>(18, 0));
  Clock::time_point last{};
  std::thread rx([&] { r.tx_fps = static_cast<double>(count_rx(peer, kFrames, &last)); });
  auto t0 = Clock::now();
  for (uint32_t i = 0; i < kFrames; i++) c.send(frame.data(), static_cast<uint32_t>(frame.size()));
  c.drain();
  rx.join();
  r.tx_fps /= secs(t0, last);

  sockaddr_in to_dut = addr(net.dut_ip(), kPort);
  char msg[18] = {};
  sendto(peer, msg, sizeof msg, 0, reinterpret_cast<sockaddr *>(&to_dut), sizeof to_dut);  // ARP
  std::vector<satest::RxMsg> m;
  std::string why;
  auto wait_one = [&] {
    auto until = Clock::now() + std::chrono::milliseconds(300);
    while (Clock::now() < until) {
      m.clear();
      int k = c.reader.take_batch(m, &why);
      if (k != 0) return k;
    }
    return 0;
  };
  wait_one();
  uint64_t got = 0;
  std::thread tx([&] {
    for (uint32_t i = 0; i < kFrames; i++)
      sendto(peer, msg, sizeof msg, 0, reinterpret_cast<sockaddr *>(&to_dut), sizeof to_dut);
  });
  t0 = Clock::now();
  for (int k; (k = wait_one()) > 0;) {
    got += static_cast<uint64_t>(k);
    last = Clock::now();
  }
  tx.join();
  r.rx_fps = static_cast<double>(got) / secs(t0, last);

  Echo echo(peer, to_dut);
  t0 = Clock::now();
  for (int i = 0; i < kRounds; i++) {
    c.send(frame.data(), static_cast<uint32_t>(frame.size()));
    while (wait_one() == 0) {
    }
  }
  r.rtt_us = secs(t0, Clock::now()) * 1e6 / kRounds;
  echo.stop();
  close(peer);
  return r;
}

}  // namespace

int main(int argc, char **argv) {
  NetFixture net;
  if (!net.ok()) {
    fprintf(stderr, "network: %s\n", net.error().c_str());
    return 1;
  }
  Outcome o = net.run(Role::wire, {"ip", "addr", "add", std::string(kWireIp) + "/24", "dev", "wire0"},
                      Millis(5000));
  if (!o.ok()) {
    fprintf(stderr, "%s\n", o.message.c_str());
    return 1;
  }
  Result k = kernel_run(net);
  net.run(Role::wire, {"ip", "addr", "del", std::string(kWireIp) + "/24", "dev", "wire0"}, Millis(5000));
  AdapterOptions ao;
  for (int i = 1; i < argc; i++) ao.args.push_back(argv[i]);
  SoftAdapter sa(net, ao);
  if (!sa.ok()) {
    fprintf(stderr, "%s\n", sa.error().c_str());
    return 1;
  }
  Result a = adapter_run(net);
  printf("%-28s %14s %14s %8s\n", "measure", "adapter", "kernel UDP", "ratio");
  printf("%-28s %14.0f %14.0f %8.2f\n", "send frames/s (to peer)", a.tx_fps, k.tx_fps, a.tx_fps / k.tx_fps);
  printf("%-28s %14.0f %14.0f %8.2f\n", "receive frames/s (from peer)", a.rx_fps, k.rx_fps, a.rx_fps / k.rx_fps);
  printf("%-28s %14.2f %14.2f %8.2f\n", "round trip us (60 bytes)", a.rtt_us, k.rtt_us, a.rtt_us / k.rtt_us);
  return 0;
}
