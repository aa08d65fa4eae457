// softadapter_bench - frames per second through the software adapter in both
// directions and the round trip of a minimal frame, beside the same measures
// for kernel UDP sockets over the same veth, printed as ratios with the
// target (5x both ways). Run by hand as root; extra arguments go to the
// daemon (for example --poll=spin).
//
// Everything runs twice, in a child on all of our processors and in one on
// two of them (as under `taskset -c 0,1`: the daemon, the peer's threads
// and the clients share them), and the figures are printed side by side.
//
// Kernel baseline: a UDP socket in the wire namespace on wire0 (which gets a
// spare address for it) talking to a UDP socket of the peer. Adapter: an
// endpoint of the board talking to the peer through the daemon, the peer's
// end being the benchmark's own sender and sink (packet sockets with
// memory-mapped rings on peer0), so that what is measured is the adapter,
// not a kernel socket's system call per datagram.

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "client.h"
#include "on_cpus.h"
#include "softadapter.h"
#include "sin_of.h"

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
  uint64_t rx_lost;
};

int udp_in(NetFixture &net, Role r, const char *ip, uint16_t port) {
  int fd = net.socket_in(r, AF_INET, SOCK_DGRAM, 0);
  int big = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
  sockaddr_in sa = sin_of(ip, port);
  if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) perror("bind");
  return fd;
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

// A packet socket with a memory-mapped ring (receive or transmit), on peer0
// or on wire0.
struct PacketRing {
  int fd = -1;
  uint8_t *ring = nullptr;
  size_t bytes = 0;
  uint32_t frame_size = 2048, frames = 0, next = 0;

  bool open(NetFixture &net, bool transmit, Role where = Role::peer) {
    fd = net.socket_in(where, AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
    if (fd < 0) return false;
    int v = TPACKET_V2;
    setsockopt(fd, SOL_PACKET, PACKET_VERSION, &v, sizeof v);
    int one = 1;
    if (transmit) setsockopt(fd, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof one);
    else setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
    struct tpacket_req req = {1u << 22, 16, frame_size, 16 * ((1u << 22) / frame_size)};
    if (setsockopt(fd, SOL_PACKET, transmit ? PACKET_TX_RING : PACKET_RX_RING, &req, sizeof req) != 0)
      return false;
    frames = req.tp_frame_nr;
    bytes = size_t{req.tp_block_size} * req.tp_block_nr;
    void *m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) return false;
    ring = static_cast<uint8_t *>(m);
    struct sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_ALL);
    std::string ifname = where == Role::peer ? net.peer_ifname() : net.wire_ifname();
    ll.sll_ifindex = static_cast<int>(*net.in_thread(where, [&] { return if_nametoindex(ifname.c_str()); }));
    return bind(fd, reinterpret_cast<sockaddr *>(&ll), sizeof ll) == 0;
  }
  ~PacketRing() {
    if (ring) munmap(ring, bytes);
    if (fd >= 0) close(fd);
  }
  tpacket2_hdr *at(uint32_t i) { return reinterpret_cast<tpacket2_hdr *>(ring + size_t{i} * frame_size); }

  // Sink: counts frames to `port` until `n` arrived or 300 ms pass without one.
  uint64_t count(uint64_t n, uint16_t port, Clock::time_point *last) {
    uint64_t got = 0;
    while (got < n) {
      tpacket2_hdr *h = at(next);
      if (!(__atomic_load_n(&h->tp_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER)) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 300) != 1) break;
        continue;
      }
      const uint8_t *f = reinterpret_cast<uint8_t *>(h) + h->tp_mac;
      if (h->tp_snaplen >= 38 && f[23] == 17 && f[36] == (port >> 8) && f[37] == (port & 0xff)) {
        got++;
        *last = Clock::now();
      }
      __atomic_store_n(&h->tp_status, static_cast<uint32_t>(TP_STATUS_KERNEL), __ATOMIC_RELEASE);
      next = next + 1 == frames ? 0 : next + 1;
    }
    return got;
  }

  // Sender: `n` copies of `frame`, sent in batches.
  void send(const std::vector<uint8_t> &frame, uint64_t n) {
    for (uint64_t i = 0; i < n; i++) {
      tpacket2_hdr *h = at(next);
      while (__atomic_load_n(&h->tp_status, __ATOMIC_ACQUIRE) != TP_STATUS_AVAILABLE) {
        ::send(fd, nullptr, 0, 0);
        struct pollfd p = {fd, POLLOUT, 0};
        poll(&p, 1, 1);
      }
      uint8_t *data = reinterpret_cast<uint8_t *>(h) + TPACKET2_HDRLEN - sizeof(struct sockaddr_ll);
      memcpy(data, frame.data(), frame.size());
      h->tp_len = static_cast<uint32_t>(frame.size());
      __atomic_store_n(&h->tp_status, static_cast<uint32_t>(TP_STATUS_SEND_REQUEST), __ATOMIC_RELEASE);
      next = next + 1 == frames ? 0 : next + 1;
      if (i % 256 == 255) ::send(fd, nullptr, 0, MSG_DONTWAIT);
    }
    ::send(fd, nullptr, 0, 0);
  }
};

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
  sockaddr_in to_peer = sin_of(net.peer_ip(), kPort), to_wire = sin_of(kWireIp, kPort);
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

// The veth's own ceiling: one packet-ring socket on wire0 (where the daemon's
// wire socket sits) sending to the peer's ring sink, and reading what the
// peer's ring sender sends, with nothing in between.
Result bare_run(NetFixture &net) {
  Result r{};
  const uint8_t sink_mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
  auto frame = satest::udp_frame(sink_mac, kBoardMac, satest::ip_of(net.dut_ip()),
                                 satest::ip_of(net.peer_ip()), kPort, kPort,
                                 std::vector<uint8_t>(18, 0));
  // Frames per second from a ring sender in one namespace to a ring sink in
  // the other; 0 when a ring cannot be had.
  auto rate = [&](Role from, Role to) {
    PacketRing sink, sender;
    if (!sink.open(net, false, to) || !sender.open(net, true, from)) return 0.0;
    Clock::time_point last{};
    uint64_t got = 0;
    std::thread rx([&] { got = sink.count(kFrames, kPort, &last); });
    auto t0 = Clock::now();
    sender.send(frame, kFrames);
    rx.join();
    return static_cast<double>(got) / secs(t0, last);
  };
  r.tx_fps = rate(Role::wire, Role::peer);
  if (r.tx_fps > 0) r.rx_fps = rate(Role::peer, Role::wire);
  return r;
}

Result adapter_run(NetFixture &net) {
  Result r{};
  int peer = udp_in(net, Role::peer, net.peer_ip(), kPort);
  satest::Client c;
  if (c.start(4u << 20) || c.add_filter(satest::ip_of(net.dut_ip()), kPort, 1)) {
    fprintf(stderr, "cannot set up an endpoint\n");
    exit(1);
  }
  auto frame = satest::udp_frame(net.peer_mac().data(), kBoardMac, satest::ip_of(net.dut_ip()),
                                 satest::ip_of(net.peer_ip()), kPort, kPort,
                                 std::vector<uint8_t>(18, 0));
  // Send: the endpoint posts, the peer's ring sink counts. The frames are
  // for a MAC the peer's kernel does not own, so that its IP stack drops
  // them at once: the sink alone takes them.
  auto flood = frame;
  const uint8_t sink_mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
  memcpy(flood.data(), sink_mac, 6);
  PacketRing sink;
  if (!sink.open(net, false)) {
    fprintf(stderr, "peer sink: %s\n", strerror(errno));
    exit(1);
  }
  Clock::time_point last{};
  std::thread rx([&] { r.tx_fps = static_cast<double>(sink.count(kFrames, kPort, &last)); });
  auto t0 = Clock::now();
  for (uint32_t i = 0; i < kFrames; i++) c.send(flood.data(), static_cast<uint32_t>(flood.size()));
  c.drain();
  rx.join();
  r.tx_fps /= secs(t0, last);

  sockaddr_in to_dut = sin_of(net.dut_ip(), kPort);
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
  // Receive: the peer's ring sender, the endpoint reads its ring.
  PacketRing sender;
  if (!sender.open(net, true)) {
    fprintf(stderr, "peer sender: %s\n", strerror(errno));
    exit(1);
  }
  auto inbound = satest::udp_frame(kBoardMac, net.peer_mac().data(), satest::ip_of(net.peer_ip()),
                                   satest::ip_of(net.dut_ip()), kPort, kPort,
                                   std::vector<uint8_t>(18, 0));
  uint64_t got = 0;
  std::thread tx([&] { sender.send(inbound, kFrames); });
  t0 = Clock::now();
  for (int k; (k = wait_one()) > 0;) {
    got += static_cast<uint64_t>(k);
    last = Clock::now();
  }
  tx.join();
  r.rx_fps = static_cast<double>(got) / secs(t0, last);
  r.rx_lost = kFrames - got;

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

// Round trip of a driver request (p50, us) on a fresh handle, while `flood`
// other handles send requests back to back.
double request_p50(int flood) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> floods;
  for (int i = 0; i < flood; i++)
    floods.emplace_back([&] {
      satest::Client f;
      if (f.open() != 0) return;
      quor_get_version_t v{};
      while (!stop) f.ioctl(QUOR_GET_VERSION, &v, sizeof v);
    });
  satest::Client c;
  if (c.open() != 0) return 0;
  std::vector<double> us;
  quor_get_version_t v{};
  for (int i = 0; i < 2000; i++) {
    auto t0 = Clock::now();
    c.ioctl(QUOR_GET_VERSION, &v, sizeof v);
    us.push_back(secs(t0, Clock::now()) * 1e6);
  }
  stop = true;
  for (auto &t : floods) t.join();
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

// Every figure of one run.
struct Figures {
  Result k, bare, a;
  double quiet, flooded, with_idle;
  size_t idle_count;
  int cpus;
};

Figures run_all(int argc, char **argv) {
  Figures fg{};
  fg.cpus = cpus_allowed();
  NetFixture net;
  if (!net.ok()) {
    fprintf(stderr, "network: %s\n", net.error().c_str());
    exit(1);
  }
  Outcome o = net.run(Role::wire, {"ip", "addr", "add", std::string(kWireIp) + "/24", "dev", "wire0"},
                      Millis(5000));
  if (!o.ok()) {
    fprintf(stderr, "%s\n", o.message.c_str());
    exit(1);
  }
  fg.k = kernel_run(net);
  fg.bare = bare_run(net);
  net.run(Role::wire, {"ip", "addr", "del", std::string(kWireIp) + "/24", "dev", "wire0"}, Millis(5000));
  AdapterOptions ao;
  for (int i = 1; i < argc; i++) ao.args.push_back(argv[i]);
  SoftAdapter sa(net, ao);
  if (!sa.ok()) {
    fprintf(stderr, "%s\n", sa.error().c_str());
    exit(1);
  }
  fg.a = adapter_run(net);
  // Fairness: a client's request among flooding and idle clients.
  fg.quiet = request_p50(0);
  fg.flooded = request_p50(4);
  struct rlimit rl = {16384, 16384};
  setrlimit(RLIMIT_NOFILE, &rl);
  std::vector<std::unique_ptr<satest::Client>> idle;
  for (int i = 0; i < 4000; i++) {
    idle.push_back(std::make_unique<satest::Client>());
    if (idle.back()->open() != 0) break;
  }
  fg.with_idle = request_p50(0);
  fg.idle_count = idle.size();
  return fg;
}

}  // namespace

int main(int argc, char **argv) {
  Figures fg[2] = {};
  cpu_set_t two;
  std::string two_label = first_cpus(2, &two);
  bool ok[2] = {run_on_cpus(nullptr, [&] { return run_all(argc, argv); }, &fg[0]),
                run_on_cpus(&two, [&] { return run_all(argc, argv); }, &fg[1])};
  if (!ok[0] && !ok[1]) return 1;
  char head[2][48];
  snprintf(head[0], sizeof head[0], "%d processors", fg[0].cpus);
  snprintf(head[1], sizeof head[1], "2 processors (%s)", two_label.c_str());
  printf("%-30s | %-35s | %-35s | %s\n", "", head[0], head[1], "target");
  printf("%-30s | %12s %12s %8s | %12s %12s %8s |\n", "measure", "adapter", "kernel UDP", "ratio", "adapter",
         "kernel UDP", "ratio");
  auto row = [&](const char *name, auto pick, const char *target, const char *fmt = "%12.0f") {
    printf("%-30s |", name);
    for (int i = 0; i < 2; i++) {
      double x = 0, y = 0;
      if (ok[i]) pick(fg[i], &x, &y);
      char a[32], b[32];
      snprintf(a, sizeof a, fmt, x);
      snprintf(b, sizeof b, fmt, y);
      if (!ok[i]) printf(" %12s %12s %8s |", "failed", "", "");
      else if (y > 0) printf(" %12s %12s %8.2f |", a, b, x / y);
      else printf(" %12s %12s %8s |", a, "", "");
    }
    printf(" %s\n", target);
  };
  row("send frames/s (to peer)", [](const Figures &f, double *x, double *y) { *x = f.a.tx_fps; *y = f.k.tx_fps; }, ">= 5 (2: >= 0.8)");
  row("receive frames/s (from peer)", [](const Figures &f, double *x, double *y) { *x = f.a.rx_fps; *y = f.k.rx_fps; }, ">= 5");
  row("bare veth rings, send", [](const Figures &f, double *x, double *y) { *x = f.bare.tx_fps; *y = f.k.tx_fps; }, "ceiling");
  row("bare veth rings, receive", [](const Figures &f, double *x, double *y) { *x = f.bare.rx_fps; *y = f.k.rx_fps; }, "ceiling");
  row("send, adapter / bare rings", [](const Figures &f, double *x, double *y) { *x = f.a.tx_fps; *y = f.bare.tx_fps; }, ">= 0.8");
  row("receive, adapter / bare rings", [](const Figures &f, double *x, double *y) { *x = f.a.rx_fps; *y = f.bare.rx_fps; }, ">= 0.8");
  row("round trip us (60 bytes)", [](const Figures &f, double *x, double *y) { *x = f.a.rtt_us; *y = f.k.rtt_us; }, "(2: <= 1)", "%12.2f");
  row("request p50 us, 4 flooding", [](const Figures &f, double *x, double *y) { *x = f.flooded; *y = f.quiet; }, "(ratio to alone)", "%12.1f");
  row("request p50 us, idle conns", [](const Figures &f, double *x, double *y) { *x = f.with_idle; *y = f.quiet; }, "(ratio to alone)", "%12.1f");
  for (int i = 0; i < 2; i++)
    if (ok[i])
      printf("(%s: request p50 alone %.1f us, %zu idle connections; receive: %llu of %u frames not seen by the "
             "endpoint: the ring full or the wire's loss)\n",
             head[i], fg[i].quiet, fg[i].idle_count, static_cast<unsigned long long>(fg[i].a.rx_lost), kFrames);
  return 0;
}
