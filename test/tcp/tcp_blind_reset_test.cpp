// Blind attacks against the stack's TCP, and segments with malformed option
// lists: RSTs, SYNs and data segments crafted in the peer namespace with
// scapy, aimed at a live connection of the stack (over the packet-socket
// test interface), each beside the same frame aimed at a Linux connection
// in the peer namespace (over its loopback). Per row: the challenge ACK it
// drew (read on the wire up to a marker echo) and a data probe afterwards
// that shows whether the connection survived, or whether forged data got
// into its stream; for a malformed list, what a receive then finds.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bsd/kern/unet_api.h"
#include "crafted.h"
#include "tcp_host.h"

namespace tcptest {
namespace {

using crafted::Seen;

enum class State { established, fin_wait_1, close_wait };
const char *name_of(State s) {
  return s == State::established ? "ESTABLISHED" : s == State::fin_wait_1 ? "FIN_WAIT_1" : "CLOSE_WAIT";
}

// One end of a connection under attack: the stack's, or a Linux socket's.
class End {
 public:
  virtual ~End() = default;
  virtual bool send(const std::string &s) = 0;
  virtual std::string recv(size_t n) = 0;  // "" on an error or the end
  virtual bool shutdown_wr() = 0;
  virtual void fill() = 0;  // sends until the peer's window and our buffer are full
  // What a receive finds at once: "data BYTES", "end", "reset", "nothing"
  // or "error N".
  virtual std::string now() = 0;
};

std::string found(ssize_t r, const char *buf) {
  if (r > 0) return "data " + std::string(buf, static_cast<size_t>(r));
  if (r == 0) return "end";
  if (r == -ECONNRESET) return "reset";
  if (r == -EAGAIN) return "nothing";
  return "error " + std::to_string(-r);
}

class StackEnd : public End {
 public:
  explicit StackEnd(void *so) : s_(so) { EXPECT_EQ(s_.set_timeouts(3000), 0); }
  bool send(const std::string &s) override {
    Bytes b(s.begin(), s.end());
    return s_.send(b) == static_cast<ssize_t>(b.size());
  }
  std::string recv(size_t n) override {
    Bytes b = s_.recv_n(n);
    return std::string(b.begin(), b.end());
  }
  bool shutdown_wr() override { return bsd_socket_shutdown(s_.so(), SHUT_WR) == 0; }
  void fill() override {
    EXPECT_EQ(s_.set_timeouts(300), 0);
    s_.send(Bytes(4 << 20, 'f'));  // ends at its time-out, partly queued
    EXPECT_EQ(s_.set_timeouts(3000), 0);
  }
  std::string now() override {
    char buf[64];
    return found(bsd_tcp_socket_recvfrom(s_.so(), buf, sizeof buf, MSG_DONTWAIT, nullptr, nullptr), buf);
  }

 private:
  StackTcp s_;
};

class KernelEnd : public End {
 public:
  explicit KernelEnd(int fd) : p_(fd, 3) {}
  bool send(const std::string &s) override {
    return ::send(p_.fd(), s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  std::string recv(size_t n) override {
    Bytes b = p_.recv_n(n);
    return std::string(b.begin(), b.end());
  }
  bool shutdown_wr() override { return ::shutdown(p_.fd(), SHUT_WR) == 0; }
  void fill() override {
    int fl = fcntl(p_.fd(), F_GETFL);
    fcntl(p_.fd(), F_SETFL, fl | O_NONBLOCK);
    std::string chunk(65536, 'f');
    while (::send(p_.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
    fcntl(p_.fd(), F_SETFL, fl);
  }
  std::string now() override {
    char buf[64];
    ssize_t r = ::recv(p_.fd(), buf, sizeof buf, MSG_DONTWAIT);
    return found(r < 0 ? -errno : r, buf);
  }

 private:
  Peer p_;
};

// A connection: `a` is attacked, `b` is the Linux end whose address and
// port the crafted frames bear.
struct Conn {
  std::unique_ptr<End> a;
  std::unique_ptr<Peer> b;
  std::string a_ip, b_ip;
  uint16_t a_port = 0, b_port = 0;
};

// Segments a kernel socket has sent and not seen acknowledged.
unsigned unacked(int fd) {
  tcp_info ti{};
  socklen_t len = sizeof ti;
  return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) == 0 ? ti.tcpi_unacked : ~0u;
}

uint16_t port_of(int fd, bool peer) {
  sockaddr_in s{};
  socklen_t len = sizeof s;
  if (peer)
    getpeername(fd, reinterpret_cast<sockaddr *>(&s), &len);
  else
    getsockname(fd, reinterpret_cast<sockaddr *>(&s), &len);
  return ntohs(s.sin_port);
}

struct Row {
  const char *what;
  bool syn;           // a SYN instead of a RST
  int64_t offset;     // from the expected sequence number ...
  int window_factor;  // ... plus this many windows
  bool survives;      // the stack's connection afterwards
  int challenge;      // the stack answers with a challenge ACK: 1 yes, 0 no, -1 either
};

const std::vector<Row> kRows = {
    {"RST exact", false, 0, 0, false, 0},      {"RST +1", false, 1, 0, true, 1},
    {"RST +1000", false, 1000, 0, true, 1},    {"RST window-1", false, -1, 1, true, 1},
    {"RST window", false, 0, 1, true, -1},     {"RST -1", false, -1, 0, true, 0},
    {"SYN in window", true, 100, 0, true, 1},
};

class BlindReset : public StackInDutSuite {
 protected:
  static crafted::Injector *inject;
  static StackTcp *listener;
  static constexpr uint16_t kStackPort = 4100;

  static void SetUpTestSuite() {
    if (!start_suite()) return;
    listener = new StackTcp;
    if (listener->listen(kStackPort) != 0) setup_error = "the stack cannot listen";
    inject = new crafted::Injector(*net, Role::peer);
    if (!inject->ok()) setup_error = inject->error();
  }
  static void TearDownTestSuite() {
    delete inject;
    inject = nullptr;
  }

  // A connection of the stack (stack = true) or of Linux in the peer
  // namespace, brought to `state`.
  Conn make(bool stack, State state) {
    Conn c;
    c.b = std::make_unique<Peer>(*net, 3);
    if (state == State::fin_wait_1) {
      // A small receive buffer that nobody reads: the other end's data and
      // its FIN stay queued behind a closed window.
      int small = 4096;
      setsockopt(c.b->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    if (stack) {
      c.a_ip = net->dut_ip();
      c.b_ip = net->peer_ip();
      c.a_port = kStackPort;
      EXPECT_EQ(c.b->connect(net->dut_ip(), kStackPort), 0);
      int error = 0;
      void *so = listener->accept(&error);
      EXPECT_EQ(error, 0);
      c.a = std::make_unique<StackEnd>(so);
    } else {
      c.a_ip = c.b_ip = "127.0.0.1";
      Peer l(*net);
      static uint16_t port = 4200;
      c.a_port = port++;
      EXPECT_EQ(l.listen("127.0.0.1", c.a_port), 0);
      EXPECT_EQ(c.b->connect("127.0.0.1", c.a_port), 0);
      c.a = std::make_unique<KernelEnd>(accept4(l.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    }
    c.b_port = port_of(c.b->fd(), false);
    switch (state) {
      case State::established:
        break;
      case State::close_wait:
        EXPECT_EQ(::shutdown(c.b->fd(), SHUT_WR), 0);
        EXPECT_EQ(c.a->recv(1), "") << "the end of the stream";
        break;
      case State::fin_wait_1:
        c.a->fill();
        EXPECT_TRUE(c.a->shutdown_wr());
        break;
    }
    return c;
  }

  // Whether the connection still carries data, in the direction its state
  // leaves open.
  static bool survives(Conn &c, State state) {
    if (state == State::close_wait) return c.a->send("back") && c.b->recv_n(4) == Bytes{'b', 'a', 'c', 'k'};
    if (!c.b->send_all(Bytes{'p', 'r', 'o', 'b', 'e'}) || c.a->recv(5) != "probe") return false;
    return state != State::established || (c.a->send("back") && c.b->recv_n(4) == Bytes{'b', 'a', 'c', 'k'});
  }

  struct Answer {
    bool ok = false;
    int challenges = 0;
    bool survived = false;
    double seconds = 0;  // taken to send the frames
  };

  // Runs `send` (frames aimed at c), then sends the marker; the challenge
  // ACKs c drew before the marker's reply (v: the other end's view).
  int challenges_drawn(Conn &c, bool stack, const crafted::KernelView &v, const std::function<void()> &send,
                       bool *got) {
    crafted::Wire wire(*net, Role::peer, stack ? net->peer_ifname() : "lo");
    EXPECT_TRUE(wire.ok());
    send();
    static uint16_t ident = 1000;
    ident++;
    EXPECT_TRUE(inject->echo(c.b_ip.c_str(), c.a_ip.c_str(), ident));
    *got = false;
    uint32_t a_addr = inet_addr(c.a_ip.c_str());
    std::vector<Seen> seen = wire.until_echo_reply(a_addr, ident, got);
    EXPECT_TRUE(*got) << "no answer to the marker echo";
    int challenges = 0;
    for (const Seen &s : seen) {
      // An ACK of the expected sequence number (in FIN_WAIT_1 it may carry
      // what fits the other end's window). Window probes are not: Linux's
      // (one below what the other end expects) and the stack's (one byte
      // beyond the window).
      if (s.protocol == IPPROTO_TCP && s.sport == c.a_port && s.dport == c.b_port &&
          (s.flags & (crafted::ACK | crafted::SYN | crafted::RST | crafted::FIN)) == crafted::ACK &&
          s.ack == v.snd_nxt && s.seq != v.rcv_nxt - 1 && s.payload != 1)
        challenges++;
    }
    return challenges;
  }

  // Sends `count` frames of the row (each one further on when count > 1)
  // at a fresh connection, then the marker; what came back.
  Answer attack(bool stack, State state, const Row &r, int count = 1) {
    Answer out;
    Conn c = make(stack, state);
    crafted::KernelView v;
    EXPECT_TRUE(crafted::kernel_view(c.b->fd(), &v)) << strerror(errno);
    auto t0 = std::chrono::steady_clock::now();
    out.challenges = challenges_drawn(c, stack, v, [&] {
      for (int i = 0; i < count; i++) {
        uint32_t seq =
            v.snd_nxt + static_cast<uint32_t>(r.offset + i) + static_cast<uint32_t>(r.window_factor) * v.snd_wnd;
        EXPECT_TRUE(inject->tcp(c.b_ip.c_str(), c.a_ip.c_str(), c.b_port, c.a_port, seq, 0, r.syn ? "S" : "R"));
      }
      out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }, &out.ok);
    out.survived = survives(c, state);
    return out;
  }
};

crafted::Injector *BlindReset::inject = nullptr;
StackTcp *BlindReset::listener = nullptr;

TEST_F(BlindReset, OnlyAnExactResetEndsASynchronizedConnection) {
  std::printf("%-12s %-14s | %-22s | %s\n", "state", "frame", "stack", "Linux");
  for (State state : {State::established, State::fin_wait_1, State::close_wait}) {
    for (const Row &r : kRows) {
      SCOPED_TRACE(std::string(name_of(state)) + ", " + r.what);
      Answer s = attack(true, state, r);
      Answer k = attack(false, state, r);
      std::printf("%-12s %-14s | %-8s %d challenge(s) | %-8s %d challenge(s)\n", name_of(state), r.what,
                  s.survived ? "alive" : "reset", s.challenges, k.survived ? "alive" : "reset", k.challenges);
      std::fflush(stdout);
      ASSERT_TRUE(s.ok && k.ok);
      EXPECT_EQ(s.survived, r.survives);
      if (r.challenge >= 0) {
        EXPECT_EQ(s.challenges, r.challenge);
      }
      // Linux as the reference where its rules are these: it also takes a
      // RST one below the expected number once the other end's FIN is in.
      if (!(state == State::close_wait && r.offset == -1 && r.window_factor == 0)) {
        EXPECT_EQ(k.survived, r.survives) << "Linux";
      }
    }
  }
}

// A flood of inexact RSTs inside the window: the connection lives and the
// challenge ACKs it draws are limited.
TEST_F(BlindReset, ChallengeAcksAreLimited) {
  const Row flood{"RST +1..+100", false, 1, 0, true, 1};
  Answer s = attack(true, State::established, flood, 100);
  Answer k = attack(false, State::established, flood, 100);
  std::printf("100 in-window RSTs: stack %s with %d challenge ACKs, Linux %s with %d\n",
              s.survived ? "alive" : "reset", s.challenges, k.survived ? "alive" : "reset", k.challenges);
  ASSERT_TRUE(s.ok);
  EXPECT_TRUE(s.survived);
  EXPECT_GE(s.challenges, 1);
  // Ten a second: the frames may take more than one on a loaded machine.
  EXPECT_LE(s.challenges, 10 * (1 + static_cast<int>(s.seconds) + 1)) << s.seconds << " s";
}

// Blind data injection: a segment at the expected sequence number whose
// ACK lies behind snd_una by more than the other end can still be
// acknowledging late (more than it ever acknowledged, or than the largest
// window it offered) is dropped with a challenge ACK, its data and FIN
// with it, as Linux drops it (RFC 5961 5.2). The attacked end has sent
// 2000 bytes, all acknowledged; the other end's window is far larger.
TEST_F(BlindReset, DataBehindAnAckTooOldIsNotTaken) {
  struct Injection {
    const char *what;
    uint32_t behind;  // the ACK field, this much before snd_una
    const char *flags;
    bool taken;
  };
  const Injection rows[] = {
      {"ACK at snd_una", 0, "PA", true},
      {"ACK 1000 behind", 1000, "PA", true},
      {"ACK of the SYN only", 2000, "PA", true},
      {"ACK 2001 behind", 2001, "PA", false},
      {"ACK 100000 behind", 100000, "PA", false},
      {"ACK 2^24 behind", 1u << 24, "PA", false},
      {"ACK 2^31-1 behind", 0x7fffffff, "PA", false},
      {"FIN, ACK 2^20 behind", 1u << 20, "FA", false},
  };
  std::printf("%-22s | %-22s | %s\n", "forged segment", "stack", "Linux");
  for (const Injection &r : rows) {
    SCOPED_TRACE(r.what);
    bool taken[2];
    int challenges[2];
    for (bool stack : {true, false}) {
      Conn c = make(stack, State::established);
      // 2000 bytes from the attacked end, all acknowledged: it has read the
      // other end's reply, which acknowledges them.
      ASSERT_TRUE(c.a->send(std::string(2000, 'd')));
      ASSERT_EQ(c.b->recv_n(2000).size(), 2000u);
      ASSERT_TRUE(c.b->send_all(Bytes{'o', 'k'}));
      ASSERT_EQ(c.a->recv(2), "ok");
      // Its ACK of the reply has arrived (a delayed one would pass for a
      // challenge below).
      ASSERT_TRUE(wait_until([&] { return unacked(c.b->fd()) == 0; }, 5s)) << "the reply never acknowledged";
      crafted::KernelView v;
      ASSERT_TRUE(crafted::kernel_view(c.b->fd(), &v)) << strerror(errno);
      bool got = false;
      challenges[stack] = challenges_drawn(c, stack, v, [&] {
        EXPECT_TRUE(inject->tcp(c.b_ip.c_str(), c.a_ip.c_str(), c.b_port, c.a_port, v.snd_nxt, v.rcv_nxt - r.behind,
                                r.flags, {}, "forged"));
      }, &got);
      ASSERT_TRUE(got);
      // The other end's own next bytes come through unless the forged ones
      // took their place (or the forged FIN ended the stream).
      ASSERT_TRUE(c.b->send_all(Bytes{'p', 'r', 'o', 'b', 'e'}));
      taken[stack] = c.a->recv(5) != "probe";
    }
    std::printf("%-22s | %-8s %d challenge(s) | %-8s %d challenge(s)\n", r.what, taken[1] ? "taken" : "dropped",
                challenges[1], taken[0] ? "taken" : "dropped", challenges[0]);
    std::fflush(stdout);
    EXPECT_EQ(taken[1], r.taken);
    EXPECT_EQ(challenges[1], r.taken ? 0 : 1);
    EXPECT_EQ(taken[0], r.taken) << "Linux";
    EXPECT_EQ(challenges[0], r.taken ? 0 : 1) << "Linux";
  }
}

// A segment of the other end whose option list is malformed is read up to
// the fault and processed, as Linux processes it: its data is taken, a RST
// of the expected number ends the connection, a FIN ends the stream. Each
// list carries well-formed timestamps (the other end's clock) before the
// fault, or after it, where they go unread.
TEST_F(BlindReset, SegmentsWithMalformedOptionListsAreProcessed) {
  struct List {
    const char *what;
    std::vector<uint8_t> before, after;  // the timestamps go between
  };
  const List lists[] = {
      {"a zero length", {1, 1}, {5, 0, 1, 1}},
      {"a length beyond the list", {1, 1}, {1, 1, 19, 18}},
      {"a kind without its length byte", {1, 1}, {1, 1, 1, 8}},
      {"a length of 1, timestamps after it", {5, 1}, {}},
  };
  struct Segment {
    const char *what, *flags, *data, *outcome;
  };
  const Segment segments[] = {
      {"data", "PA", "forged", "data forged"},
      {"RST", "R", "", "reset"},
      {"FIN", "FA", "", "end"},
  };
  std::printf("%-36s %-5s | %-12s | %s\n", "option list", "", "stack", "Linux");
  for (const List &l : lists) {
    for (const Segment &g : segments) {
      SCOPED_TRACE(std::string(l.what) + ", " + g.what);
      std::string outcome[2];
      for (bool stack : {true, false}) {
        Conn c = make(stack, State::established);
        crafted::KernelView v;
        ASSERT_TRUE(crafted::kernel_view(c.b->fd(), &v)) << strerror(errno);
        uint32_t ts = 0;
        socklen_t tl = sizeof ts;
        ASSERT_EQ(getsockopt(c.b->fd(), IPPROTO_TCP, TCP_TIMESTAMP, &ts, &tl), 0) << strerror(errno);
        ts++;  // the clock is told with its lowest bit cleared: never behind what went on the wire
        std::vector<uint8_t> opts = l.before;
        const uint8_t stamp[] = {8, 10, static_cast<uint8_t>(ts >> 24), static_cast<uint8_t>(ts >> 16),
                                 static_cast<uint8_t>(ts >> 8), static_cast<uint8_t>(ts), 0, 0, 0, 0};
        opts.insert(opts.end(), stamp, stamp + sizeof stamp);
        opts.insert(opts.end(), l.after.begin(), l.after.end());
        bool got = false;
        uint32_t ack = std::string(g.flags) == "R" ? 0 : v.rcv_nxt;
        challenges_drawn(c, stack, v, [&] {
          EXPECT_TRUE(inject->tcp(c.b_ip.c_str(), c.a_ip.c_str(), c.b_port, c.a_port, v.snd_nxt, ack, g.flags, opts,
                                  g.data));
        }, &got);
        ASSERT_TRUE(got);
        outcome[stack] = c.a->now();
      }
      std::printf("%-36s %-5s | %-12s | %s\n", l.what, g.what, outcome[1].c_str(), outcome[0].c_str());
      std::fflush(stdout);
      EXPECT_EQ(outcome[1], g.outcome);
      EXPECT_EQ(outcome[0], g.outcome) << "Linux";
    }
  }
}

}  // namespace
}  // namespace tcptest
