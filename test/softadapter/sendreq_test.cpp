// Send requests and doorbell entries of a node user without other rights
// (nobody), against the running daemon: a table over every header length,
// the payload offsets where the frame's Ethernet type moves between header
// and payload and the rings' ends, and the frame limits, PIO and DMA; then
// a seeded fuzz of the send request, the doorbell ring and the control
// requests (random and boundary values). After every row and every case
// the daemon is alive and root's program (a stack echo over the adapter)
// still answers the peer: one user's requests never take the board from
// the others.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "kop_soft.h"
#include "users.h"

using namespace qel::testnet;
using namespace std::chrono_literals;
using satest::Client;
using satest::UserProcess;

namespace {

const uint8_t kBoardMac[6] = {0x02, 0x51, 0x53, 0x00, 0x00, 0x01};
constexpr uint32_t kMtu = 1500;
constexpr uint32_t kPioLen = 8192;
constexpr uint16_t kEchoPort = 9850;  // root's stack echo
constexpr uint16_t kOwnPort = 9860;   // nobody's filter, its frames' source

// Root's program on the adapter and the peer's socket that asks it.
class RootEcho {
 public:
  explicit RootEcho(satest::Net &n) {
    echo_ = n.net.start(Role::dut, {STACK_ECHO_PATH, "--udp-echo", std::to_string(kEchoPort)},
                        {"UNET_IF=", "HSTK_AGENT_CONNECT=0"}, "stack_echo");
    if (!echo_.started()) {
      error_ = "stack_echo did not start: " + echo_.what();
      return;
    }
    wait_until([&] { return echo_.out().find("ready\n") != std::string::npos || !echo_.running(); }, 30s);
    if (echo_.out() != "ready\n") {
      error_ = "stack_echo not ready: " + echo_.err();
      return;
    }
    fd_ = n.net.socket_in(Role::peer, AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kEchoPort);
    inet_pton(AF_INET, n.net.dut_ip(), &to.sin_addr);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
      error_ = "peer socket";
      return;
    }
    // The first exchange may wait for the peer's neighbour resolution.
    bool first = false;
    for (int i = 0; i < 10 && !first; i++) first = answered(1000);
    if (!first) error_ = "no first echo";
  }
  ~RootEcho() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return error_.empty(); }
  const std::string &error() const { return error_; }
  // One datagram there and back within `ms`.
  bool answered(int ms = 10000) {
    uint64_t n = ++seq_;
    if (send(fd_, &n, sizeof n, 0) != sizeof n) return false;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      struct pollfd p = {fd_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) != 1) return false;
      uint64_t got = 0;
      if (recv(fd_, &got, sizeof got, 0) == sizeof got && got == n) return true;
      // An earlier exchange's late answer: keep waiting for this one.
    }
  }

 private:
  Process echo_;
  int fd_ = -1;
  uint64_t seq_ = 0;
  std::string error_;
};

// Nobody's own frame (UDP from its filtered port to the peer), `total`
// bytes of it: cut short, or filled out to the length.
std::vector<uint8_t> own_frame(const satest::Net &n, uint32_t total, bool tagged) {
  uint32_t head = tagged ? 46 : 42;
  std::vector<uint8_t> pay(total > head ? total - head : 0);
  for (size_t i = 0; i < pay.size(); i++) pay[i] = static_cast<uint8_t>(i * 13 + total);
  auto f = satest::udp_frame(n.net.peer_mac().data(), kBoardMac, satest::ip_of(n.net.dut_ip()),
                             satest::ip_of(n.net.peer_ip()), kOwnPort, 9, pay, tagged ? 7 : 0);
  f.resize(total);
  return f;
}

// The request for a frame: its first `hdr` bytes in the request, the rest
// at `off` in its ring (written there when it fits).
struct Post {
  uint8_t type;
  uint32_t hdr, off, len;
};

void write_request(Client &c, const Post &p, const std::vector<uint8_t> &frame, uint8_t out[64]) {
  uint32_t ring_len = p.type == NRQ_UREQ_QEL_PIO ? kPioLen : c.copyblock().sendq.len;
  uint8_t *ring = static_cast<uint8_t *>(c.region(p.type == NRQ_UREQ_QEL_PIO ? 3 : 0));
  if (uint64_t{p.off} + p.len <= ring_len && frame.size() >= p.hdr + p.len)
    memcpy(ring + p.off, frame.data() + p.hdr, p.len);
  nrq_ureq_t r{};
  r.qel.qel_data_offset = htonl(p.off);
  r.qel.qel_data_length = htons(static_cast<uint16_t>(p.len));
  memcpy(r.qel.qel_header, frame.data(), std::min<size_t>({p.hdr, NRQ_UREQ_QEL_HEADER_MAX, frame.size()}));
  r.qel.header_length = static_cast<uint8_t>(p.hdr);
  r.qel.type = p.type;
  memcpy(out, r.bytes, 64);
}

// Posts `reqs` through the doorbell hook and waits for their completions:
// "" when each was taken once and counted once (sent or invalid), with the
// counts in *sent and *invalid; else what went wrong.
std::string post_and_count(Client &c, const std::vector<std::array<uint8_t, 64>> &reqs, uint64_t *sent,
                           uint64_t *invalid) {
  kop_soft_stats_t before = c.stats();
  for (const auto &r : reqs)
    if (int rc = c.post_raw(r.data()); rc != 0) return std::string("post: ") + strerror(rc);
  if (c.drain() != 0) return "requests not completed within 10 s";
  kop_soft_stats_t after = c.stats();
  *sent = after.ep_sent - before.ep_sent;
  *invalid = after.ep_invalid - before.ep_invalid;
  uint64_t done = after.ep_completions - before.ep_completions, taken = after.ep_doorbells - before.ep_doorbells;
  if (done != reqs.size() || taken != reqs.size() || *sent + *invalid != reqs.size())
    return "posted " + std::to_string(reqs.size()) + ", taken " + std::to_string(taken) + ", completed " +
           std::to_string(done) + ", sent " + std::to_string(*sent) + ", invalid " + std::to_string(*invalid);
  return "";
}

// Nobody's endpoint, with a filter on its own port.
int start_own(Client &c, const satest::Net &n) {
  int rc = c.start();
  return rc != 0 ? rc : c.add_filter(satest::ip_of(n.net.dut_ip()), kOwnPort, 1);
}

}  // namespace

// The table: every header length from none to one past the maximum, with
// payloads at offsets 0, 1, 11, 12, 13 (the frame's type bytes in the
// header, split, or in the payload), ending at the ring's end and one past
// it, of lengths 0 and 1 and of frames at and one past each limit (MTU + 14
// untagged, MTU + 18 tagged), PIO and DMA. A request within the rules goes
// out when its frame reaches nobody's source port (else the send check
// refuses it); one outside them is refused. Each is counted once.
TEST(SoftAdapterSendRequests, EveryHeaderLengthOffsetAndLimit) {
  satest::Net n;
  ASSERT_TRUE(n.sa.ok()) << n.sa.error();
  RootEcho echo(n);
  ASSERT_TRUE(echo.ok()) << echo.error();
  constexpr uint32_t kDmaLen = 1u << 20;  // the send queue
  struct Row {
    Post p;
    bool tagged;
    uint32_t ring_len;
  };
  std::vector<Row> rows;
  for (uint8_t type : {uint8_t{NRQ_UREQ_QEL_PIO}, uint8_t{NRQ_UREQ_QEL_DMA}}) {
    uint32_t ring_len = type == NRQ_UREQ_QEL_PIO ? kPioLen : kDmaLen;
    for (uint32_t h = 0; h <= NRQ_UREQ_QEL_HEADER_MAX + 1; h++) {
      for (bool tagged : {false, true}) {
        std::vector<uint32_t> lens = {0, 1};
        for (uint32_t total : {kMtu + 14, kMtu + 15, kMtu + 18, kMtu + 19}) lens.push_back(total - h);
        for (uint32_t len : lens)
          for (uint32_t off : {0u, 1u, 11u, 12u, 13u, ring_len - len, ring_len - len + 1})
            rows.push_back({{type, h, off, len}, tagged, ring_len});
      }
    }
  }
  // nobody takes the rows one at a time, as the test asks (its endpoint
  // lives in the child).
  size_t next = 0;
  std::unique_ptr<Client> c;
  UserProcess user(
      n.net, satest::kPlain, false,
      [&] {
        c = std::make_unique<Client>();
        return start_own(*c, n);
      },
      [&](char) -> std::string {
        const Row &r = rows[next++];
        auto frame = own_frame(n, r.p.hdr + r.p.len, r.tagged);
        std::vector<std::array<uint8_t, 64>> req(1);
        write_request(*c, r.p, frame, req[0].data());
        uint64_t sent = 0, invalid = 0;
        std::string err = post_and_count(*c, req, &sent, &invalid);
        return !err.empty() ? err : sent == 1 ? "sent" : "refused";
      });
  ASSERT_EQ(user.status(), 0) << "nobody's set-up";
  uint64_t sent = 0, refused = 0;
  for (size_t i = 0; i < rows.size(); i++) {
    const Row &r = rows[i];
    uint32_t total = r.p.hdr + r.p.len;
    bool valid = r.p.hdr <= NRQ_UREQ_QEL_HEADER_MAX && uint64_t{r.p.off} + r.p.len <= r.ring_len && total >= 14 &&
                 total <= kMtu + 14 + (r.tagged ? 4 : 0);
    // The send check needs the frame up to its source port.
    bool own = total >= (r.tagged ? 40u : 36u);
    std::string want = valid && own ? "sent" : "refused";
    auto got = user.ask('r');
    std::string what = std::string(r.p.type == NRQ_UREQ_QEL_PIO ? "PIO" : "DMA") + " header " +
                       std::to_string(r.p.hdr) + " offset " + std::to_string(r.p.off) + " length " +
                       std::to_string(r.p.len) + (r.tagged ? " tagged" : "");
    ASSERT_TRUE(n.sa.process().running()) << what << ": the daemon died\n" << n.sa.process().err();
    ASSERT_TRUE(got.has_value()) << what << ": nobody's process gave no answer";
    ASSERT_EQ(*got, want) << what;
    ASSERT_TRUE(echo.answered()) << what << ": root's echo went unanswered";
    (want == "sent" ? sent : refused)++;
  }
  std::printf("%zu requests: %llu sent, %llu refused; root's echo answered after each\n", rows.size(),
              static_cast<unsigned long long>(sent), static_cast<unsigned long long>(refused));
}

namespace {

// ---- the fuzz ----

// A value near an edge of a field's range, or any value.
uint32_t edge(std::mt19937_64 &rng, std::initializer_list<uint32_t> edges) {
  if (rng() % 4 == 0) return static_cast<uint32_t>(rng());
  uint32_t e = *(edges.begin() + rng() % edges.size());
  return e + static_cast<uint32_t>(rng() % 3) - 1;  // the edge, or one either side
}

// One send request, every field at random or near its edges, its payload a
// piece of nobody's own frame (so that some pass the send check) or noise.
std::array<uint8_t, 64> random_request(std::mt19937_64 &rng, Client &c, const satest::Net &n) {
  uint8_t type = rng() % 2 ? NRQ_UREQ_QEL_PIO : NRQ_UREQ_QEL_DMA;
  uint32_t ring_len = type == NRQ_UREQ_QEL_PIO ? kPioLen : c.copyblock().sendq.len;
  Post p{type, edge(rng, {0, 1, 12, 13, 14, 42, 46, NRQ_UREQ_QEL_HEADER_MAX}) & 0xff, 0, 0};
  p.len = edge(rng, {0, 1, 14, 60, kMtu + 14 - p.hdr, kMtu + 18 - p.hdr, 0xffff}) & 0xffff;
  p.off = edge(rng, {0, 12, ring_len - p.len, ring_len, 0x7fffffffu, 0xffffffffu});
  bool tagged = rng() % 4 == 0;
  std::vector<uint8_t> frame = own_frame(n, std::min<uint32_t>(p.hdr + p.len, kMtu + 18), tagged);
  frame.resize(p.hdr + p.len);
  if (rng() % 3 == 0)
    for (auto &b : frame) b = static_cast<uint8_t>(rng());
  std::array<uint8_t, 64> r;
  write_request(c, p, frame, r.data());
  // Now and then a type the send engine never posts.
  if (rng() % 16 == 0) r[63] = static_cast<uint8_t>(1 + rng() % 255);
  if (rng() % 16 == 0) r[62] = static_cast<uint8_t>(rng());
  return r;
}

// Writes noise into the rings (and, when asked, the doorbell entries) while
// the daemon reads them, until stopped.
class Scribbler {
 public:
  Scribbler(Client &c, uint64_t seed, bool entries) : c_(c), thread_([this, seed, entries] { run(seed, entries); }) {}
  ~Scribbler() {
    stop_.store(true);
    thread_.join();
  }

 private:
  void run(uint64_t seed, bool entries) {
    std::mt19937_64 rng(seed);
    auto *pio = static_cast<volatile uint8_t *>(c_.region(3));
    auto *dma = static_cast<volatile uint8_t *>(c_.region(0));
    auto *z = static_cast<volatile uint8_t *>(c_.region(4));
    uint32_t dma_len = c_.copyblock().sendq.len;
    while (!stop_.load(std::memory_order_relaxed)) {
      uint64_t v = rng();
      pio[v % kPioLen] = static_cast<uint8_t>(v >> 32);
      dma[(v >> 13) % dma_len] = static_cast<uint8_t>(v >> 40);
      // Bytes 0..62 of an entry: the daemon may be copying it.
      if (entries) z[KOP_SOFT_RING_OFFSET + (v >> 20) % KOP_SOFT_RING_ENTRIES * 64 + (v >> 30) % 63] = static_cast<uint8_t>(v >> 48);
    }
  }
  Client &c_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Requests through the doorbell hook, some while their rings are
// scribbled on: every one taken, completed and counted once.
std::string fuzz_requests(std::mt19937_64 &rng, const satest::Net &n) {
  Client c;
  if (int rc = start_own(c, n); rc != 0) return std::string("endpoint: ") + strerror(rc);
  std::vector<std::array<uint8_t, 64>> reqs(1 + rng() % 40);
  for (auto &r : reqs) r = random_request(rng, c, n);
  std::unique_ptr<Scribbler> s;
  if (rng() % 3 == 0) s = std::make_unique<Scribbler>(c, rng(), false);
  uint64_t sent = 0, invalid = 0;
  std::string err = post_and_count(c, reqs, &sent, &invalid);
  s.reset();
  if (!err.empty()) return err;
  return std::to_string(reqs.size()) + " requests: " + std::to_string(sent) + " sent, " + std::to_string(invalid) +
         " refused";
}

// The doorbell page written as the client likes: noise in the daemon's
// nap flag, the posting counter and the rest of the page, then entries
// straight into the ring (not through the hook) in any order, typed at
// random, some rewritten while the daemon takes them. The daemon takes the
// ring's entries in order up to the first one without a type, each once.
std::string fuzz_ring(std::mt19937_64 &rng, const satest::Net &n) {
  Client c;
  if (int rc = start_own(c, n); rc != 0) return std::string("endpoint: ") + strerror(rc);
  auto *z = static_cast<volatile uint8_t *>(c.region(4));
  for (uint32_t i = 0; i < KOP_SOFT_RING_OFFSET; i++)
    if (rng() % 8 == 0) z[i] = static_cast<uint8_t>(rng());
  // Typed entries first, in any order; then, with luck, a gap.
  uint32_t typed = rng() % 2 ? KOP_SOFT_RING_ENTRIES : static_cast<uint32_t>(rng() % KOP_SOFT_RING_ENTRIES);
  std::vector<uint32_t> order(KOP_SOFT_RING_ENTRIES);
  for (uint32_t i = 0; i < order.size(); i++) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  kop_soft_stats_t before = c.stats();
  std::unique_ptr<Scribbler> s;
  if (rng() % 2) s = std::make_unique<Scribbler>(c, rng(), true);
  for (uint32_t slot : order) {
    volatile uint8_t *e = z + KOP_SOFT_RING_OFFSET + slot * 64;
    auto r = rng() % 2 ? random_request(rng, c, n) : std::array<uint8_t, 64>{};
    if (r[63] == 0 || rng() % 8 == 0)
      for (auto &b : r) b = static_cast<uint8_t>(rng());
    r[63] = slot < typed ? static_cast<uint8_t>(1 + rng() % 255) : 0;
    for (int b = 0; b < 63; b++) e[b] = r[static_cast<size_t>(b)];
    __atomic_store_n(e + 63, r[63], __ATOMIC_RELEASE);
  }
  // The daemon looks at least once a second even when it naps (no kick).
  uint64_t taken = 0;
  bool all = wait_until(
      [&] {
        taken = c.stats().ep_doorbells - before.ep_doorbells;
        return taken >= typed;
      },
      10s);
  s.reset();
  kop_soft_stats_t after = c.stats();
  uint64_t done = after.ep_completions - before.ep_completions;
  uint64_t counted = after.ep_sent - before.ep_sent + after.ep_invalid - before.ep_invalid;
  if (!all || taken != typed || done != typed || counted != typed)
    return std::to_string(typed) + " typed entries: taken " + std::to_string(taken) + ", completed " +
           std::to_string(done) + ", counted " + std::to_string(counted);
  return std::to_string(typed) + " entries written straight into the ring, all taken";
}

// Control messages on a raw connection: known requests (and unknown ones)
// with records of every size around what they need, their fields at random
// or at edges, and malformed framing. Every message with one reply channel
// is answered; the connection still serves afterwards.
std::string fuzz_control(std::mt19937_64 &rng, const satest::Net &n) {
  static const uint32_t kNumbers[] = {
      QUOR_GET_VERSION, QUOR_GET_MAX_BOARDS, QUOR_GET_BOARD_COUNT, QUOR_GET_NIC_TYPE, QUOR_GET_NIC_ID,
      QUOR_GET_NIC_TICKS, QUOR_GET_MAX_ENDPOINTS, QUOR_ARP_TRIGGER, QUOR_GET_CURRENT_NIC_ID,
      QUOR_WAIT_SEND_COMPLETION, QUOR_GET_QEL_PARAMS, QUOR_SET_QEL_PARAMS, QUOR_SET_FILTER_MODE,
      QUOR_ATTACH_SOFT_ENDPOINT, QUOR_POST_SOFT_DATA, QUOR_GET_COPYBLOCK, QUOR_GET_SEND_REQ_COUNT,
      QUOR_GET_LINK_STATE, QUOR_SET_RAW, QUOR_SET_ENDPT_TYPE, QUOR_ENABLE_ENDPOINT, QUOR_RX_FILTER,
      QUOR_GET_PORT_COUNT, QUOR_GET_INTR_COAL, QUOR_SET_INTR_COAL, QUOR_GET_COUNTERS_CNT, QUOR_GET_COUNTERS_STR,
      QUOR_GET_COUNTERS_VAL, QUOR_GET_COUNTERS_IRQ, QUOR_GET_COUNTERS_KB, QUOR_CLEAR_COUNTERS,
      QUOR_GET_COUNTERS_CLASS, QUOR_GET_COUNTERS_VAL64, QUOR_PCI_CFG_READ, QUOR_PCI_CFG_WRITE,
      QUOR_GET_ENDPT_OPENER, QUOR_GET_DRIVER_NAME, QUOR_DMABENCH, QUOR_GET_CPU_FREQ, QUOR_GET_PCI_FREQ,
      KOP_SOFT_REQ_MMAP, KOP_SOFT_REQ_STATS, KOP_SOFT_REQ_IMPAIR, KOP_SOFT_REQ_SWITCH, 0, 0x4242, 0xffffffffu};
  int ctl = satest::raw_connect(n.sa.node(0));
  if (ctl < 0) return "no connection to the node";
  int messages = 1 + static_cast<int>(rng() % 24), answered = 0;
  std::string err;
  for (int i = 0; i < messages && err.empty(); i++) {
    uint32_t request = kNumbers[rng() % std::size(kNumbers)];
    uint32_t size = edge(rng, {0, 4, 8, 16, 24, 48, 84, 128, 168, 2176, KOP_SOFT_RECORD_MAX}) %
                    (KOP_SOFT_RECORD_MAX + 2);
    std::vector<uint8_t> rec(size);
    for (size_t k = 0; k < rec.size(); k++) rec[k] = static_cast<uint8_t>(rng());
    // Fields at edges: each 32-bit word now and then 0, -1, a board's or
    // the endpoints' count, the largest of a sign.
    for (size_t k = 0; k + 4 <= rec.size() && k < 64; k += 4)
      if (rng() % 2) {
        uint32_t v = edge(rng, {0, 1, 2, 32, 256, 4096, 0x7fffffffu, 0xffffffffu});
        memcpy(&rec[k], &v, 4);
      }
    // A record larger than any message of ours is malformed framing too.
    constexpr uint32_t kTooLong = 100;
    uint32_t framing = size > KOP_SOFT_RECORD_MAX ? kTooLong : static_cast<uint32_t>(rng() % 16);
    if (framing >= 3 && framing != kTooLong) {
      int fd = -1;
      int rc = satest::raw_request(ctl, request, rec.data(), size, &fd);
      if (fd >= 0) close(fd);
      if (rc < 0)
        err = "request " + std::to_string(request) + " of " + std::to_string(size) + " bytes: no answer";
      else
        answered++;
      continue;
    }
    // Malformed: a bad magic or size, no reply channel or two of them, a
    // message too long to take.
    kop_soft_msg_t h{framing == 0 ? 0x12345678u : KOP_SOFT_MAGIC, request, 0,
                     framing == 1 ? size + 1 + static_cast<uint32_t>(rng() % 100) : size};
    std::vector<uint8_t> msg(sizeof h + size);
    memcpy(msg.data(), &h, sizeof h);
    if (size != 0) memcpy(msg.data() + sizeof h, rec.data(), size);
    int sp[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sp) != 0) return "socketpair";
    int fds[2] = {sp[1], sp[1]};
    size_t nfds = framing == 2 ? (rng() % 2 ? 0 : 2) : 1;
    bool sent = satest::send_with_fds(ctl, msg.data(), msg.size(), fds, nfds) >= 0;
    close(sp[1]);
    // A message of ours with one channel is answered (EPROTO), one too
    // long for us has its channel closed unanswered (the caller learns at
    // once); without exactly one channel there is nobody to answer.
    struct pollfd p = {sp[0], POLLIN, 0};
    bool reply = sent && nfds == 1 && poll(&p, 1, 20000) == 1;
    kop_soft_msg_t got{};
    ssize_t r = reply ? recv(sp[0], &got, sizeof got, 0) : -1;
    if (sent && nfds == 1 && !reply)
      err = "malformed message unanswered, its channel left open";
    else if (reply && framing == kTooLong && r != 0)
      err = "a message too long answered";
    else if (reply && framing != kTooLong && (r != sizeof got || got.err != EPROTO))
      err = "malformed message not refused with EPROTO";
    close(sp[0]);
  }
  quor_get_version_t v{};
  int fd = -1;
  if (err.empty() && satest::raw_request(ctl, QUOR_GET_VERSION, &v, sizeof v, &fd) != 0)
    err = "the connection no longer serves";
  close(ctl);
  if (!err.empty()) return err;
  return std::to_string(messages) + " control messages, " + std::to_string(answered) + " well formed";
}

uint64_t fuzz_seed() {
  const char *s = getenv("SOFTADAPTER_FUZZ_SEED");
  return s != nullptr && *s != '\0' ? strtoull(s, nullptr, 0) : 0x35a5e17u;
}

}  // namespace

// The fuzz: seeded (SOFTADAPTER_FUZZ_SEED replays a run; its seed is
// printed), cases of three kinds as nobody: requests through the doorbell
// hook, entries written straight into the doorbell ring, and control
// messages. After every case the daemon is alive and root's echo answered.
// Bounded: SOFTADAPTER_FUZZ_CASES cases (default 600) or two minutes.
TEST(SoftAdapterSendRequests, FuzzAsNobody) {
  const uint64_t seed = fuzz_seed();
  const char *cases_env = getenv("SOFTADAPTER_FUZZ_CASES");
  const int cases = cases_env != nullptr ? atoi(cases_env) : 600;
  std::printf("fuzz seed %llu (SOFTADAPTER_FUZZ_SEED=%llu replays it), %d cases\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed), cases);
  RecordProperty("fuzz_seed", std::to_string(seed));
  satest::Net n;
  ASSERT_TRUE(n.sa.ok()) << n.sa.error();
  RootEcho echo(n);
  ASSERT_TRUE(echo.ok()) << echo.error();
  int index = 0;
  UserProcess user(
      n.net, satest::kPlain, false, [] { return 0; },
      [&](char) -> std::string {
        // Each case draws from its own generator: the seed and its index
        // decide it.
        std::mt19937_64 rng(seed * 0x9e3779b97f4a7c15ull + static_cast<uint64_t>(index++));
        switch (rng() % 3) {
          case 0: return "requests: " + fuzz_requests(rng, n);
          case 1: return "ring: " + fuzz_ring(rng, n);
          default: return "control: " + fuzz_control(rng, n);
        }
      });
  ASSERT_EQ(user.status(), 0) << "nobody's set-up";
  auto deadline = std::chrono::steady_clock::now() + 120s;
  int done = 0;
  for (; done < cases && std::chrono::steady_clock::now() < deadline; done++) {
    auto got = user.ask('f');
    std::string where = "SOFTADAPTER_FUZZ_SEED=" + std::to_string(seed) + ", case " + std::to_string(done);
    ASSERT_TRUE(n.sa.process().running()) << where << " (" << got.value_or("no answer") << "): the daemon died\n"
                                          << n.sa.process().err();
    ASSERT_TRUE(got.has_value()) << where << ": nobody's process gave no answer";
    bool ok = got->find(" all taken") != std::string::npos || got->find(" sent, ") != std::string::npos ||
              got->find(" well formed") != std::string::npos;
    EXPECT_TRUE(ok) << where << ": " << *got;
    ASSERT_TRUE(echo.answered()) << where << " (" << *got << "): root's echo went unanswered";
  }
  std::printf("%d fuzz cases, the daemon alive and root's echo answered after each\n", done);
  EXPECT_GT(done, 0);
}

// A member of the raw group (whose frames are not checked) rewrites its
// payload's type bytes while the daemon takes its requests: tagged, then
// not, as fast as it can. The size limit is judged on the frame as sent:
// each frame goes out under the limit of its own type or is refused, none
// that the wire refuses reaches the wire's transmit ring (where it would
// hold every later frame of the board), and root's echo is answered.
TEST(SoftAdapterSendRequests, PayloadRewrittenWhileTakenStallsNoOne) {
  satest::Net n;
  ASSERT_TRUE(n.sa.ok()) << n.sa.error();
  RootEcho echo(n);
  ASSERT_TRUE(echo.ok()) << echo.error();
  constexpr int kRequests = 1000;  // a round
  int rc = satest::as_user(n.net, satest::kMember, false, [&] {
    Client c;
    if (c.start() != 0) return 100;
    // The frame: 12 header bytes in the request, then MTU + 6 payload
    // bytes whose first two are the type: a tagged frame at its limit, or
    // an untagged one 4 bytes past its own.
    auto *dma = static_cast<volatile uint8_t *>(c.region(0));
    for (uint32_t i = 0; i < kMtu + 6; i++) dma[i] = static_cast<uint8_t>(i);
    dma[1] = 0x00;
    std::atomic<bool> stop{false}, flipping{false};
    std::thread flipper([&] {
      // Each value held a little while: long enough to be read, short
      // enough to change between two reads of the same request.
      for (uint8_t v = 0x81; !stop.load(std::memory_order_relaxed); v ^= 0x81 ^ 0x08) {
        dma[0] = v;
        flipping.store(true, std::memory_order_relaxed);
        for (int k = 0; k < 8; k++) __builtin_ia32_pause();
      }
    });
    while (!flipping.load()) {
    }
    std::vector<uint8_t> frame(12);
    memcpy(frame.data(), n.net.peer_mac().data(), 6);
    memcpy(frame.data() + 6, kBoardMac, 6);
    frame.resize(12 + kMtu + 6);
    std::vector<std::array<uint8_t, 64>> reqs(kRequests);
    for (auto &r : reqs) {
      nrq_ureq_t q{};
      q.qel.qel_data_offset = htonl(0);
      q.qel.qel_data_length = htons(static_cast<uint16_t>(kMtu + 6));
      memcpy(q.qel.qel_header, frame.data(), 12);
      q.qel.header_length = 12;
      q.qel.type = NRQ_UREQ_QEL_DMA;
      memcpy(r.data(), q.bytes, 64);
    }
    // Until both values were taken often (the flipper shares the
    // processors with everyone), at most 20 rounds.
    uint64_t sent = 0, invalid = 0;
    std::string err;
    for (int round = 0; round < 20 && err.empty() && (sent < 1000 || invalid < 1000); round++) {
      uint64_t s = 0, i = 0;
      err = post_and_count(c, reqs, &s, &i);
      sent += s, invalid += i;
    }
    stop.store(true);
    flipper.join();
    if (!err.empty()) {
      fprintf(stderr, "%s\n", err.c_str());
      return 101;
    }
    fprintf(stderr, "%llu sent, %llu refused\n", static_cast<unsigned long long>(sent),
            static_cast<unsigned long long>(invalid));
    return 0;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_TRUE(n.sa.process().running());
  EXPECT_TRUE(echo.answered()) << "root's echo went unanswered: the wire's transmit ring is held";
  Client probe;
  ASSERT_EQ(probe.open(), 0);
  EXPECT_EQ(probe.stats(0).wire_tx_lost, 0u) << "frames the wire refused";
}
