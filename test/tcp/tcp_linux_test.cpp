// The stack's TCP against the Linux kernel's. The stack's in-memory link is
// bridged frame by frame to the wire end of a veth pair in namespaces the
// test builds; the other end is a Linux host whose sockets the test drives
// (non-blocking, from this thread). Time is real here: the bridge steps the
// stack's clock as the wall clock moves and, between ticks, waits for the
// peer's frames. It can also lose and reorder segments that carry data,
// in either direction, at random from a fixed seed.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>

#include "bsd/netinet/in_pcb.h"
#include "bsd/sys/socketvar.h"
#include "linux_peer.h"
#include "tcp_pkt.h"

namespace tcppkt {
namespace {

using namespace bsd;
using Clock = std::chrono::steady_clock;

constexpr int kLinuxEstablished = 1;
constexpr int kLinuxClose = 7;

// Losses and swaps of data segments in one direction, in thousandths: a
// swapped segment is held back to follow the next frame. Drawn at random
// rather than every nth, as a fixed period can fall in step with the
// sender's own rhythm and hit each retransmission.
struct Impair {
  int loss = 0;
  int swap = 0;
};

class Bridge {
 public:
  Bridge(pkt::Link *link, linuxpeer::Net *net) : link_(link), net_(net), start_(Clock::now()) {}

  Impair to_peer, to_stack;
  // Sees every frame as it arrives at the bridge (0: towards the peer).
  std::function<void(int dir, const Seg &)> watch;
  int dropped[2] = {0, 0};  // towards the peer, towards the stack
  int swapped[2] = {0, 0};
  // Whether a late step brings the stack's clock up to the wall clock at
  // once. Off, it steps one tick and lets the rest go: the stack's clock
  // then falls behind but never runs faster than the peer's. For exchanges
  // the peer paces by its own clock: Linux answers a segment left of its
  // window at most once in half a second, so ticks stepped in a burst would
  // bring the stack's segments closer than its timers spaced them and leave
  // one unanswered.
  bool catch_up = true;

  // Frames both ways, the stack's clock brought up to the wall clock.
  void step() {
    forward_stack();
    const int tick_ms = 1000 / hz;
    std::vector<Bytes> in;
    net_->wait_frames(tick_ms - static_cast<int>(elapsed_ms() % tick_ms), &in);
    for (Bytes &f : in) pass(1, std::move(f));
    release(1);
    const int64_t due = elapsed_ms() / tick_ms;
    if (!catch_up && ticks_done_ < due - 1) ticks_done_ = due - 1;
    for (; ticks_done_ < due; ticks_done_++) pkt::step_ticks(1);
    forward_stack();
  }

  // Steps until pred holds; false once timeout_ms of real time has passed.
  bool until(const std::function<bool()> &pred, int timeout_ms) {
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
      if (Clock::now() > end) return false;
      step();
    }
    return true;
  }

 private:
  int64_t elapsed_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
  }
  void forward_stack() {
    while (link_->pending()) pass(0, link_->take());
    release(0);
  }
  void pass(int dir, Bytes f) {
    const Impair &im = dir ? to_stack : to_peer;
    Seg s = seg_of(f);
    if (watch) watch(dir, s);
    if (s.ok && !s.data.empty()) {
      if (static_cast<int>(rng_() % 1000) < im.loss) {
        dropped[dir]++;
        return;
      }
      if (static_cast<int>(rng_() % 1000) < im.swap && held_[dir].empty()) {
        held_[dir] = std::move(f);
        return;
      }
    }
    deliver(dir, f);
    if (!held_[dir].empty()) {
      swapped[dir]++;
      release(dir);
    }
  }
  void release(int dir) {
    if (held_[dir].empty()) return;
    deliver(dir, held_[dir]);
    held_[dir].clear();
  }
  void deliver(int dir, const Bytes &f) {
    if (dir == 1) {
      link_->inject(f);
    } else {
      int e = net_->send_frame(f);
      EXPECT_EQ(e, 0) << "onto the wire";
    }
  }

  pkt::Link *link_;
  linuxpeer::Net *net_;
  Clock::time_point start_;
  int64_t ticks_done_ = 0;
  std::minstd_rand rng_{12};
  Bytes held_[2];
};

// A socket of the Linux peer, closed at the end of its scope.
struct LxSock {
  int fd = -1;
  explicit LxSock(int f = -1) : fd(f) {}
  ~LxSock() {
    if (fd >= 0) linuxpeer::close_fd(fd);
  }
  LxSock(const LxSock &) = delete;
  LxSock &operator=(const LxSock &) = delete;
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// Two streams, one each way, and what has arrived of them.
struct Flow {
  Flow(Bytes a, Bytes b) : to_peer(std::move(a)), to_stack(std::move(b)) {}
  Bytes to_peer, to_stack;
  Bytes at_peer, at_stack;
  size_t sent_by_stack = 0, sent_by_peer = 0;
  bool whole() const { return at_peer.size() == to_peer.size() && at_stack.size() == to_stack.size(); }
};

class LinuxPeer : public TcpTest {
 protected:
  static void SetUpTestSuite() {
    pkt::start_stack();
    net_ = new linuxpeer::Net;
  }
  static void TearDownTestSuite() {
    delete net_;
    net_ = nullptr;
  }

  void SetUp() override {
    // No scripted address resolution: the peer answers for itself.
    pkt::StackTest::SetUp();
    tcbs_at_start = static_cast<int>(V_tcbinfo.ipi_count);
    ASSERT_TRUE(net_->ok()) << net_->error();
    bridge = std::make_unique<Bridge>(link, net_);
  }
  void TearDown() override {
    bridge.reset();
    TcpTest::TearDown();
  }

  // Listening ports below the stack's ephemeral range (from 10000), so
  // that no connection the stack opened holds one.
  static uint16_t next_port() {
    static uint16_t port = 2000;
    return port++;
  }

  // A connection the peer opens to a listener of the stack (with an MSS
  // cap when maxseg is not 0).
  Sock open_from_peer(LxSock &c, int maxseg = 0) {
    uint16_t port = next_port();
    Sock l;
    if (maxseg) {
      EXPECT_EQ(l.setopt_int(IPPROTO_TCP, LINUX_TCP_MAXSEG, maxseg), 0);
    }
    EXPECT_EQ(l.bind(pkt::kDut, port), 0);
    EXPECT_EQ(l.listen(), 0);
    c.fd = net_->tcp_socket();
    EXPECT_GE(c.fd, 0);
    EXPECT_EQ(linuxpeer::connect_to_dut(c.fd, port), -EINPROGRESS);
    Sock s(nullptr);
    bool up = bridge->until(
        [&] {
          if (!s.so()) s = l.accept();
          return s.so() && linuxpeer::info(c.fd).state == kLinuxEstablished;
        },
        5000);
    EXPECT_TRUE(up) << "the peer's connect did not complete";
    return s;
  }

  // A connection the stack opens to a listener of the peer.
  Sock open_to_peer(LxSock &c, int maxseg = 0) {
    uint16_t port = next_port();
    LxSock l(net_->tcp_socket());
    EXPECT_EQ(linuxpeer::listen_on(l.fd, port), 0);
    Sock s;
    if (maxseg) {
      EXPECT_EQ(s.setopt_int(IPPROTO_TCP, LINUX_TCP_MAXSEG, maxseg), 0);
    }
    EXPECT_EQ(s.connect(pkt::kPeer, port), 0);
    bool up = bridge->until(
        [&] {
          if (c.fd < 0) {
            int fd = linuxpeer::accept_one(l.fd);
            if (fd >= 0) c.fd = fd;
          }
          return c.fd >= 0 && s.state() == TCPS_ESTABLISHED;
        },
        5000);
    EXPECT_TRUE(up) << "the stack's connect did not complete";
    return s;
  }

  // Moves both streams until they are whole or the time is up.
  bool exchange(Sock &s, int fd, Flow &f, int timeout_ms) {
    return bridge->until(
        [&] {
          if (f.sent_by_stack < f.to_peer.size()) {
            size_t end = std::min(f.to_peer.size(), f.sent_by_stack + 65536);
            Bytes chunk(f.to_peer.begin() + static_cast<long>(f.sent_by_stack),
                        f.to_peer.begin() + static_cast<long>(end));
            size_t n = 0;
            int e = s.send(chunk, MSG_DONTWAIT, &n);
            EXPECT_TRUE(e == 0 || e == EWOULDBLOCK) << "stack send: " << e;
            f.sent_by_stack += n;
          }
          int e = 0;
          Bytes got = s.recv(65536, MSG_DONTWAIT, &e);
          EXPECT_TRUE(e == 0 || e == EWOULDBLOCK) << "stack receive: " << e;
          f.at_stack.insert(f.at_stack.end(), got.begin(), got.end());
          if (f.sent_by_peer < f.to_stack.size()) {
            long n = linuxpeer::send_some(fd, f.to_stack.data() + f.sent_by_peer,
                                          f.to_stack.size() - f.sent_by_peer);
            EXPECT_TRUE(n >= 0 || n == -EAGAIN) << "peer send: " << -n;
            if (n > 0) f.sent_by_peer += static_cast<size_t>(n);
          }
          uint8_t buf[65536];
          long n;
          while ((n = linuxpeer::recv_some(fd, buf, sizeof buf)) > 0) f.at_peer.insert(f.at_peer.end(), buf, buf + n);
          EXPECT_TRUE(n == -EAGAIN || (n == 0 && f.at_peer.size() == f.to_peer.size())) << "peer receive: " << -n;
          return f.whole();
        },
        timeout_ms);
  }

  // Peer receive until the end of the stream; what came before it.
  bool peer_reads_to_end(int fd, Bytes *got = nullptr) {
    return bridge->until(
        [&] {
          uint8_t buf[4096];
          long n = linuxpeer::recv_some(fd, buf, sizeof buf);
          if (n > 0 && got) got->insert(got->end(), buf, buf + n);
          return n == 0;
        },
        5000);
  }

  // Both ends shut their sending side, the stack first: the stack's side
  // waits in TIME_WAIT and the peer's is closed.
  void close_stack_first(Sock &s, LxSock &c) {
    ASSERT_EQ(s.shutdown(SHUT_WR), 0);
    ASSERT_TRUE(peer_reads_to_end(c.fd));
    ASSERT_EQ(linuxpeer::shut_wr(c.fd), 0);
    EXPECT_TRUE(bridge->until(
        [&] { return s.state() == TCPS_TIME_WAIT && linuxpeer::info(c.fd).state == kLinuxClose; }, 5000))
        << "stack state " << s.state() << ", peer state " << linuxpeer::info(c.fd).state;
    s.close();
  }

  // The peer closes first; the stack reads the end, closes and is gone
  // once the peer acknowledges its FIN.
  void close_peer_first(Sock &s, LxSock &c) {
    ASSERT_EQ(linuxpeer::close_fd(c.release()), 0);
    EXPECT_TRUE(bridge->until([&] { return s.state() == TCPS_CLOSE_WAIT; }, 5000));
    int e = -1;
    EXPECT_TRUE(s.recv(100, MSG_DONTWAIT, &e).empty());
    EXPECT_EQ(e, 0) << "the end of the stream";
    int n = static_cast<int>(V_tcbinfo.ipi_count);
    s.close();
    EXPECT_TRUE(bridge->until(
        [&] { return static_cast<int>(V_tcbinfo.ipi_count) == n - 1 && tcp_reap_pending() == 0; }, 5000))
        << "the stack's end is not released";
  }

  // The stack's TCP_INFO count of segments sent again.
  static uint32_t total_retrans(Sock &s) {
    linux_tcp_info ti{};
    sockopt so{SOPT_GET, IPPROTO_TCP, LINUX_TCP_INFO, &ti, sizeof ti, nullptr};
    EXPECT_EQ(sogetopt(s.so(), &so), 0);
    return ti.tcpi_total_retrans;
  }

  static linuxpeer::Net *net_;
  std::unique_ptr<Bridge> bridge;
};

linuxpeer::Net *LinuxPeer::net_ = nullptr;

TEST_F(LinuxPeer, BothOpensAgreeOnEveryOptionAndBothClosesComplete) {
  for (bool stack_opens : {true, false}) {
    SCOPED_TRACE(stack_opens ? "the stack opens" : "the peer opens");
    LxSock c;
    Sock s = stack_opens ? open_to_peer(c) : open_from_peer(c);
    ASSERT_TRUE(s.so());
    ASSERT_GE(c.fd, 0);
    tcpcb *tp = s.tp();
    linuxpeer::Info li = linuxpeer::info(c.fd);
    ASSERT_TRUE(li.ok);
    EXPECT_TRUE(li.sack && li.timestamps && li.wscale);
    EXPECT_TRUE(tp->t_flags & TF_SACK_PERMIT);
    EXPECT_TRUE(tp->t_flags & TF_RCVD_TSTMP);
    EXPECT_EQ(tp->t_flags & (TF_RCVD_SCALE | TF_REQ_SCALE), TF_RCVD_SCALE | TF_REQ_SCALE);
    // Each side's shift for sending is the other's for receiving.
    EXPECT_EQ(tp->snd_scale, li.rcv_wscale);
    EXPECT_EQ(tp->rcv_scale, li.snd_wscale);
    // An Ethernet MSS less the timestamps, both ways.
    EXPECT_EQ(tp->t_maxseg, 1448u);
    EXPECT_EQ(li.snd_mss, 1448u);

    Flow f{pkt::pattern(3000, 1), pkt::pattern(2000, 2)};
    ASSERT_TRUE(exchange(s, c.fd, f, 5000));
    EXPECT_TRUE(f.at_peer == f.to_peer);
    EXPECT_TRUE(f.at_stack == f.to_stack);
    if (stack_opens)
      close_stack_first(s, c);
    else
      close_peer_first(s, c);
  }
}

// An MSS cap set before the handshake is what the stack announces, so the
// peer's segments are no longer than the stack's own, as between two hosts.
TEST_F(LinuxPeer, AnMssCapIsAnnouncedToThePeer) {
  for (bool stack_opens : {true, false}) {
    SCOPED_TRACE(stack_opens ? "the stack opens" : "the peer opens");
    LxSock c;
    Sock s = stack_opens ? open_to_peer(c, 1000) : open_from_peer(c, 1000);
    ASSERT_TRUE(s.so());
    ASSERT_GE(c.fd, 0);
    // The cap less the timestamps, both ways.
    EXPECT_EQ(s.tp()->t_maxseg, 988u);
    EXPECT_EQ(linuxpeer::info(c.fd).snd_mss, 988u);
    Flow f{pkt::pattern(5000, 5), pkt::pattern(5000, 6)};
    ASSERT_TRUE(exchange(s, c.fd, f, 5000));
    EXPECT_TRUE(f.at_peer == f.to_peer);
    EXPECT_TRUE(f.at_stack == f.to_stack);
    close_stack_first(s, c);
  }
}

struct BulkCase {
  const char *cc;
  bool sack;
  Impair both;  // the same odds each way
};

TEST_F(LinuxPeer, BulkBothWaysArrivesWholeThroughLossAndReordering) {
  const BulkCase cases[] = {
      {"newreno", true, {}},       {"newreno", true, {10, 20}}, {"newreno", true, {50, 20}},
      {"newreno", false, {30, 0}}, {"cubic", true, {10, 20}},   {"cubic", true, {50, 20}},
      {"htcp", true, {10, 20}},    {"htcp", true, {50, 20}},
  };
  const size_t kSize = 1 << 20;
  for (const BulkCase &k : cases) {
    SCOPED_TRACE(std::string(k.cc) + (k.sack ? " with SACK" : " without SACK") + ", losing " +
                 std::to_string(k.both.loss) + " and swapping " + std::to_string(k.both.swap) + " in 1000");
    int sack_was = V_tcp_do_sack;
    V_tcp_do_sack = k.sack;
    bridge->to_peer = bridge->to_stack = k.both;
    LxSock c;
    Sock s = open_to_peer(c);
    V_tcp_do_sack = sack_was;
    ASSERT_TRUE(s.so());
    sockopt so{SOPT_SET, IPPROTO_TCP, 13, const_cast<char *>(k.cc), std::strlen(k.cc), nullptr};
    ASSERT_EQ(sosetopt(s.so(), &so), 0);
    EXPECT_EQ(bool(s.tp()->t_flags & TF_SACK_PERMIT), k.sack);
    u_long rexmit = V_tcpstat.tcps_sndrexmitpack;
    uint32_t conn_rexmit = total_retrans(s);
    int dropped_to_peer = bridge->dropped[0];

    Flow f{pkt::pattern(kSize, 3), pkt::pattern(kSize, 4)};
    bool whole = exchange(s, c.fd, f, 60000);
    EXPECT_TRUE(whole) << "at the peer " << f.at_peer.size() << ", at the stack " << f.at_stack.size();
    EXPECT_TRUE(f.at_peer == f.to_peer) << "the stream to the peer differs";
    EXPECT_TRUE(f.at_stack == f.to_stack) << "the stream to the stack differs";
    // Each segment lost on the way to the peer went again.
    EXPECT_GE(V_tcpstat.tcps_sndrexmitpack - rexmit, u_long(bridge->dropped[0] - dropped_to_peer));
    // The connection's own count (what the host's tools print) follows.
    EXPECT_EQ(total_retrans(s) - conn_rexmit, V_tcpstat.tcps_sndrexmitpack - rexmit);
    if (!k.both.loss) {
      EXPECT_EQ(total_retrans(s), 0u);
    }
    if (k.both.loss) {
      EXPECT_GT(linuxpeer::info(c.fd).total_retrans, 0u);
    }
    EXPECT_EQ(s.state(), TCPS_ESTABLISHED);
    bridge->to_peer = bridge->to_stack = {};
    if (!whole) return;
    close_stack_first(s, c);
  }
}

TEST_F(LinuxPeer, AStalledReaderIsProbedAndThenDrained) {
  LxSock c;
  Sock s = open_from_peer(c);
  ASSERT_TRUE(s.so());
  tcpcb *tp = s.tp();
  // The peer reads nothing: the stack fills the window and its own buffer
  // and then waits, all sent data acknowledged, on its persist timer (the
  // peer's window closed, or too small to send into).
  Bytes data = pkt::pattern(1 << 20, 5);
  size_t sent = 0;
  auto feed = [&] {
    if (sent == data.size()) return;
    Bytes chunk(data.begin() + static_cast<long>(sent),
                data.begin() + static_cast<long>(std::min(data.size(), sent + 65536)));
    size_t n = 0;
    s.send(chunk, MSG_DONTWAIT, &n);
    sent += n;
  };
  ASSERT_TRUE(bridge->until(
      [&] {
        feed();
        return tp->snd_una == tp->snd_max && tcp_timer_active(tp, TT_PERSIST);
      },
      20000))
      << "window " << tp->snd_wnd;
  ASSERT_LT(sent, data.size()) << "the peer's window took everything";
  // The stack's clock runs ahead to each persist time: what is left of the
  // window is filled, then a one-byte probe goes out and the peer answers
  // it with the window still closed.
  u_long probes = V_tcpstat.tcps_sndprobe;
  int answered_from = 0;
  ASSERT_TRUE(bridge->until(
      [&] {
        if (V_tcpstat.tcps_sndprobe > probes) return static_cast<int>(tp->t_rcvtime - answered_from) >= 0;
        if (tcp_timer_active(tp, TT_PERSIST) && tp->snd_una == tp->snd_max) {
          pkt::step_ticks(std::max(1, tp->t_timers->tt_persist.c_time - ticks + 1));
          answered_from = ticks;
        }
        return false;
      },
      5000));
  EXPECT_EQ(tp->snd_max - tp->snd_una, 1u) << "the probe's byte is not taken";
  EXPECT_EQ(tp->snd_wnd, 0u);
  EXPECT_EQ(s.state(), TCPS_ESTABLISHED);
  // The peer reads: its window opens and the rest follows.
  Bytes got;
  ASSERT_TRUE(bridge->until(
      [&] {
        feed();
        uint8_t buf[65536];
        long n;
        while ((n = linuxpeer::recv_some(c.fd, buf, sizeof buf)) > 0) got.insert(got.end(), buf, buf + n);
        return got.size() == data.size();
      },
      20000))
      << got.size() << " of " << data.size();
  EXPECT_TRUE(got == data);
  close_stack_first(s, c);
}

// A connection's own keepalive settings against Linux: the first probe
// one idle second after the last segment received, then one a second,
// each answered by the peer, so the connection (which one unanswered
// probe would end) stays. The stack's clock never runs ahead of the
// peer's here, however late this thread runs: the peer answers such
// probes at most once in half a second of its own time.
TEST_F(LinuxPeer, KeepaliveProbesAtTheConnectionsIdleTimeAreAnswered) {
  LxSock c;
  Sock s = open_to_peer(c);
  ASSERT_TRUE(s.so());
  tcpcb *tp = s.tp();
  bridge->catch_up = false;
  // Idle time at each probe, on the stack's clock as it stood when the
  // probe left (one tick per step: nothing sent waits for later ticks).
  std::vector<int> idle_at;
  size_t answered = 0;  // probes the peer's next segment followed
  bridge->watch = [&](int dir, const Seg &g) {
    if (dir == 0 && g.ok && g.data.empty() && !(g.flags & (TH_SYN | TH_FIN | TH_RST)) && g.seq == tp->snd_una - 1)
      idle_at.push_back(ticks - static_cast<int>(tp->t_rcvtime));
    if (dir == 1 && g.ok && (g.flags & TH_ACK) && !(g.flags & TH_RST)) answered = idle_at.size();
  };
  ASSERT_EQ(s.setopt_int(SOL_SOCKET, SO_KEEPALIVE, 1), 0);
  ASSERT_EQ(s.setopt_int(IPPROTO_TCP, LINUX_TCP_KEEPINTVL, 1), 0);
  ASSERT_EQ(s.setopt_int(IPPROTO_TCP, LINUX_TCP_KEEPCNT, 1), 0);
  ASSERT_EQ(s.setopt_int(IPPROTO_TCP, LINUX_TCP_KEEPIDLE, 1), 0);
  // At least three seconds of the stack's clock, which may fall behind.
  ASSERT_TRUE(bridge->until([&] { return answered >= 3 || s.state() != TCPS_ESTABLISHED; }, 120000))
      << idle_at.size() << " probes, " << answered << " answered";
  ASSERT_EQ(answered, 3u) << "the connection ended after " << idle_at.size() << " probes";
  ASSERT_EQ(idle_at.size(), 3u);
  printf("idle ticks at the probes: %d %d %d\n", idle_at[0], idle_at[1], idle_at[2]);
  // Each answer restarts the idle time.
  for (int t : idle_at) EXPECT_NEAR(t, hz, 1);
  EXPECT_EQ(s.state(), TCPS_ESTABLISHED);
  EXPECT_EQ(linuxpeer::info(c.fd).state, kLinuxEstablished);
  bridge->watch = nullptr;
  close_stack_first(s, c);
}

// Short connections one after another, opened and closed first by either
// side in turn, each with a request and its echo. The fixture's end checks
// that every control block, TIME_WAIT record, mbuf and zone item is back.
TEST_F(LinuxPeer, ShortConnectionsLeaveNothingBehind) {
  const int kConnections = 1000;
  for (int i = 0; i < kConnections; i++) {
    bool stack_opens = i % 2, stack_closes = (i / 2) % 2;
    LxSock c;
    Sock s = stack_opens ? open_to_peer(c) : open_from_peer(c);
    ASSERT_TRUE(s.so()) << "connection " << i;
    Bytes req = pkt::pattern(100, static_cast<uint8_t>(i));
    ASSERT_EQ(linuxpeer::send_some(c.fd, req.data(), req.size()), static_cast<long>(req.size()));
    Bytes got, echo;
    ASSERT_TRUE(bridge->until(
        [&] {
          if (got.size() < req.size()) {
            Bytes r = s.recv(4096);
            got.insert(got.end(), r.begin(), r.end());
            if (got.size() == req.size()) {
              EXPECT_EQ(s.send(got), 0);
            }
          }
          uint8_t b[256];
          long n = linuxpeer::recv_some(c.fd, b, sizeof b);
          if (n > 0) echo.insert(echo.end(), b, b + n);
          return echo.size() == req.size();
        },
        5000))
        << "connection " << i;
    ASSERT_TRUE(echo == req) << "connection " << i;
    if (stack_closes)
      close_stack_first(s, c);
    else
      close_peer_first(s, c);
    if (HasFatalFailure() || HasNonfatalFailure()) FAIL() << "connection " << i;
  }
}

TEST_F(LinuxPeer, ResetsAndRefusalsReachTheOtherSide) {
  {
    SCOPED_TRACE("the peer resets");
    LxSock c;
    Sock s = open_from_peer(c);
    ASSERT_TRUE(s.so());
    ASSERT_EQ(linuxpeer::abort_close(c.release()), 0);
    EXPECT_TRUE(bridge->until([&] { return s.state() == TCPS_CLOSED; }, 5000));
    int e = 0;
    s.recv(100, MSG_DONTWAIT, &e);
    EXPECT_EQ(e, ECONNRESET);
  }
  {
    SCOPED_TRACE("the stack resets");
    LxSock c;
    Sock s = open_to_peer(c);
    ASSERT_TRUE(s.so());
    struct linger lg = {1, 0};
    sockopt so{SOPT_SET, SOL_SOCKET, SO_LINGER, &lg, sizeof lg, nullptr};
    ASSERT_EQ(sosetopt(s.so(), &so), 0);
    s.close();
    long n = 0;
    EXPECT_TRUE(bridge->until(
        [&] {
          uint8_t b[16];
          n = linuxpeer::recv_some(c.fd, b, sizeof b);
          return n != -EAGAIN;
        },
        5000));
    EXPECT_EQ(n, -ECONNRESET);
  }
  {
    SCOPED_TRACE("the stack connects to a closed port of the peer");
    Sock s;
    ASSERT_EQ(s.connect(pkt::kPeer, next_port()), 0);
    EXPECT_TRUE(bridge->until([&] { return s.state() == TCPS_CLOSED; }, 5000));
    EXPECT_EQ(s.error(), ECONNREFUSED);
  }
  {
    SCOPED_TRACE("the peer connects to a closed port of the stack");
    LxSock c(net_->tcp_socket());
    ASSERT_EQ(linuxpeer::connect_to_dut(c.fd, next_port()), -EINPROGRESS);
    int e = 0;
    EXPECT_TRUE(bridge->until([&] { return (e = linuxpeer::pending_error(c.fd)) != 0; }, 5000));
    EXPECT_EQ(e, ECONNREFUSED);
  }
}

}  // namespace
}  // namespace tcppkt
