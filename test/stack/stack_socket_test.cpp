// The socket layer: options, shutdown, poll, send-side limits and control
// messages on UDP sockets; listen queues, accept and the linger wait of
// close through a small connection-oriented test protocol of its own
// domain (the stream paths proper come with TCP).

#include <sys/time.h>

#include <atomic>
#include <thread>

#include "bsd/kern/kern_sleepq.h"
#include "bsd/netinet/ip_var.h"
#include "bsd/sys/domain.h"
#include "bsd/sys/poll.h"
#include "bsd/sys/proc.h"
#include "bsd/sys/protosw.h"
#include "pkt.h"

namespace {

using namespace pkt;

class SocketTest : public StackTest {};

TEST_F(SocketTest, FlagOptionsRoundTrip) {
  Sock s;
  for (int name : {bsd::SO_REUSEADDR, bsd::SO_REUSEPORT, bsd::SO_BROADCAST, bsd::SO_KEEPALIVE, bsd::SO_DONTROUTE,
                   bsd::SO_OOBINLINE, bsd::SO_TIMESTAMP}) {
    // Starts at -1, so the zero expected next must come from the call.
    int v = -1;
    ASSERT_EQ(s.getopt_int(bsd::SOL_SOCKET, name, &v), 0) << name;
    EXPECT_EQ(v, 0) << name;
    ASSERT_EQ(s.setopt_int(bsd::SOL_SOCKET, name, 1), 0) << name;
    ASSERT_EQ(s.getopt_int(bsd::SOL_SOCKET, name, &v), 0) << name;
    // Tested for not zero rather than 1, since BSD returns the option's own bit for these flags.
    EXPECT_NE(v, 0) << name;
    ASSERT_EQ(s.setopt_int(bsd::SOL_SOCKET, name, 0), 0) << name;
  }
  int type = 0;
  ASSERT_EQ(s.getopt_int(bsd::SOL_SOCKET, bsd::SO_TYPE, &type), 0);
  EXPECT_EQ(type, bsd::SOCK_DGRAM);
  EXPECT_EQ(s.setopt_int(bsd::SOL_SOCKET, 0x7777, 1), ENOPROTOOPT);
  // Two bytes where the option needs an int. The length must be checked before the value is used.
  short too_short = 1;
  EXPECT_EQ(s.setopt(bsd::SOL_SOCKET, bsd::SO_REUSEADDR, &too_short, sizeof too_short), EINVAL);
}

TEST_F(SocketTest, BufferSizes) {
  Sock s;
  ASSERT_EQ(s.setopt_int(bsd::SOL_SOCKET, bsd::SO_RCVBUF, 100000), 0);
  int v = 0;
  ASSERT_EQ(s.getopt_int(bsd::SOL_SOCKET, bsd::SO_RCVBUF, &v), 0);
  EXPECT_EQ(v, 100000);
  EXPECT_EQ(s.setopt_int(bsd::SOL_SOCKET, bsd::SO_SNDBUF, 0), EINVAL);
  EXPECT_EQ(s.setopt_int(bsd::SOL_SOCKET, bsd::SO_SNDBUF, 1 << 30), ENOBUFS) << "beyond kern.ipc.maxsockbuf";
  ASSERT_EQ(s.setopt_int(bsd::SOL_SOCKET, bsd::SO_RCVLOWAT, 50), 0);
  ASSERT_EQ(s.getopt_int(bsd::SOL_SOCKET, bsd::SO_RCVLOWAT, &v), 0);
  EXPECT_EQ(v, 50);
  // A datagram larger than the send buffer cannot go.
  learn_peer();
  ASSERT_EQ(s.setopt_int(bsd::SOL_SOCKET, bsd::SO_SNDBUF, 1000), 0);
  // One byte above the send buffer's 1000 is refused for good, as a datagram cannot be split over
  // several sends. Exactly 1000 still goes.
  EXPECT_EQ(s.sendto(pattern(1001), kPeer, 9), EMSGSIZE);
  EXPECT_EQ(s.sendto(pattern(1000), kPeer, 9), 0);
}

TEST_F(SocketTest, LingerAndTimeoutOptions) {
  Sock s;
  bsd::linger l{1, 7};
  ASSERT_EQ(s.setopt(bsd::SOL_SOCKET, bsd::SO_LINGER, &l, sizeof l), 0);
  bsd::linger got{};
  size_t len = sizeof got;
  ASSERT_EQ(s.getopt(bsd::SOL_SOCKET, bsd::SO_LINGER, &got, &len), 0);
  EXPECT_NE(got.l_onoff, 0);
  EXPECT_EQ(got.l_linger, 7);
  // With ticks of 10 ms, 20000 us is 2 ticks. One more is added, so the option reads back as 30000
  // us.
  timeval tv{0, 20000}, tv_got{};
  ASSERT_EQ(s.setopt(bsd::SOL_SOCKET, bsd::SO_RCVTIMEO, &tv, sizeof tv), 0);
  len = sizeof tv_got;
  ASSERT_EQ(s.getopt(bsd::SOL_SOCKET, bsd::SO_RCVTIMEO, &tv_got, &len), 0);
  // Kept in ticks, rounded up with one more (as the kernel's tvtohz).
  EXPECT_EQ(tv_got.tv_sec, 0);
  EXPECT_EQ(tv_got.tv_usec, 30000);
  // A microsecond part has to stay below one million, so this is the smallest value out of range.
  timeval bad{0, 1000000};
  EXPECT_EQ(s.setopt(bsd::SOL_SOCKET, bsd::SO_RCVTIMEO, &bad, sizeof bad), EDOM);
  // A blocking receive gives up after the time-out with EAGAIN.
  ASSERT_EQ(s.bind(0, 7777), 0);
  // Receives with no flags on an empty queue, so the time-out set above is all that ends the wait.
  // The rejected value must not have replaced it.
  Msg m = s.recv(100, 0);
  EXPECT_EQ(m.error, EAGAIN);
}

TEST_F(SocketTest, ShutdownEachDirection) {
  learn_peer();
  Sock s;
  ASSERT_EQ(s.bind(0, 7777), 0);
  ASSERT_EQ(s.connect(kPeer, 9), 0);
  // Not one of the SHUT_ values, so it is refused and neither direction is closed.
  EXPECT_EQ(bsd::soshutdown(s.so(), 7), EINVAL);
  ASSERT_EQ(bsd::soshutdown(s.so(), bsd::SHUT_WR), 0);
  EXPECT_EQ(s.send({1}), EPIPE);
  EXPECT_EQ(link->pending(), 0u);
  // Queued before the receiving direction is shut, so that there is something for the shutdown to
  // flush.
  link->inject(udp_frame(9, 7777, {1}));
  ASSERT_EQ(bsd::soshutdown(s.so(), bsd::SHUT_RD), 0);
  // Whatever waited is flushed; a blocking receive ends at once.
  Msg m = s.recv(100, 0);
  // No error and no data is how the end of input looks, as distinct from the EAGAIN of an empty
  // queue.
  EXPECT_EQ(m.error, 0);
  EXPECT_TRUE(m.data.empty());
  // Checked with both directions shut. The mask leaves out the other events that may be reported
  // along with it.
  EXPECT_EQ(bsd::sopoll(s.so(), bsd::POLLIN | bsd::POLLOUT, nullptr, nullptr) & bsd::POLLHUP, bsd::POLLHUP);
}

TEST_F(SocketTest, PollReportsReadiness) {
  Sock s;
  ASSERT_EQ(s.bind(0, 7777), 0);
  int ev = bsd::POLLIN | bsd::POLLOUT;
  EXPECT_EQ(bsd::sopoll(s.so(), ev, nullptr, nullptr), bsd::POLLOUT);
  link->inject(udp_frame(5000, 7777, {1}));
  EXPECT_EQ(bsd::sopoll(s.so(), ev, nullptr, nullptr), bsd::POLLIN | bsd::POLLOUT);
  s.recv();
  EXPECT_EQ(bsd::sopoll(s.so(), bsd::POLLIN, nullptr, nullptr), 0);
}

TEST_F(SocketTest, SourceAddressInAControlMessage) {
  uint32_t alias = ip4("198.18.0.3");
  ASSERT_EQ(link->add_addr(alias, 0xffffffff), 0);
  // Drops any frames sent when the address was added, so that they are not taken for the datagram
  // checked below.
  link->clear();
  learn_peer();
  Sock s;
  ASSERT_EQ(s.bind(0, 7777), 0);
  // Builds one control message: an 8-byte length, level, type, then the data, padded to a multiple
  // of 8. The length leaves out the padding: 4 bytes of data give a length of 20 in a 24-byte
  // buffer. len_delta makes the stated length wrong on purpose, so 64 gives 84 in those same 24
  // bytes.
  auto cmsg = [](int level, int type, const Bytes &data, uint64_t len_delta = 0) {
    uint64_t len = 16 + data.size() + len_delta;
    Bytes c((16 + data.size() + 7) & ~size_t{7}, 0);
    std::memcpy(c.data(), &len, 8);
    std::memcpy(c.data() + 8, &level, 4);
    std::memcpy(c.data() + 12, &type, 4);
    if (!data.empty()) std::memcpy(c.data() + 16, data.data(), data.size());
    return c;
  };
  Bytes addr(4);
  std::memcpy(addr.data(), &alias, 4);
  // The socket is bound to no particular address, so the source in the frame can only have come
  // from the control message.
  ASSERT_EQ(s.sendto({1}, kPeer, 9, 0, cmsg(bsd::IPPROTO_IP, bsd::IP_SENDSRCADDR, addr)), 0);
  EXPECT_FRAME(link->take(), ip_src(alias), udp_ports(7777, 9));
  struct Case {
    const char *name;
    Bytes control;
    int error;
  } cases[] = {
      {"length beyond the buffer", cmsg(bsd::IPPROTO_IP, bsd::IP_SENDSRCADDR, addr, 64), EINVAL},
      {"address of the wrong size", cmsg(bsd::IPPROTO_IP, bsd::IP_SENDSRCADDR, Bytes(8)), EINVAL},
      {"unknown IP message", cmsg(bsd::IPPROTO_IP, 99, addr), ENOPROTOOPT},
      {"not an address of ours", cmsg(bsd::IPPROTO_IP, bsd::IP_SENDSRCADDR, Bytes{10, 9, 9, 9}), EADDRNOTAVAIL},
      {"shorter than a header", Bytes(8), EINVAL},
  };
  for (const Case &c : cases) EXPECT_EQ(s.sendto({1}, kPeer, 9, 0, c.control), c.error) << c.name;
  EXPECT_EQ(link->pending(), 0u);
}

// ---- a connection-oriented test protocol ----------------------------------------------------------------

struct ProtoCounts {
  int aborts = 0;
  int detaches = 0;
  int disconnects = 0;
};
static ProtoCounts counts;

bsd::pr_usrreqs test_usrreqs = [] {
  bsd::pr_usrreqs u{};
  u.pru_attach = [](bsd::socket *so, int, bsd::thread *) { return bsd::soreserve(so, 4096, 4096); };
  u.pru_listen = [](bsd::socket *so, int backlog, bsd::thread *) {
    SOCK_LOCK(so);
    // The check and the change of state happen under one hold of the socket lock, so the state
    // cannot change in between.
    int error = bsd::solisten_proto_check(so);
    if (!error) bsd::solisten_proto(so, backlog);
    SOCK_UNLOCK(so);
    return error;
  };
  u.pru_accept = [](bsd::socket *, bsd::sockaddr **nam) {
    *nam = nullptr;
    return 0;
  };
  u.pru_abort = [](bsd::socket *) { counts.aborts++; };
  u.pru_detach = [](bsd::socket *) { counts.detaches++; };
  // Only begins the disconnection. The socket stays in that state until a test calls
  // soisdisconnected, which gives a lingering close something to wait for.
  u.pru_disconnect = [](bsd::socket *so) {
    counts.disconnects++;
    bsd::soisdisconnecting(so);
    return 0;
  };
  return u;
}();

bsd::protosw test_protosw[] = {[] {
  bsd::protosw p{};
  p.pr_type = bsd::SOCK_STREAM;
  p.pr_protocol = 1;
  p.pr_flags = bsd::PR_CONNREQUIRED;
  p.pr_usrreqs = &test_usrreqs;
  return p;
}()};

bsd::domain test_domain = [] {
  bsd::domain d{};
  d.dom_family = bsd::AF_LOCAL;
  d.dom_name = "test";
  d.dom_protosw = test_protosw;
  d.dom_protoswNPROTOSW = test_protosw + 1;
  return d;
}();

class ConnTest : public SocketTest {
 protected:
  static void SetUpTestSuite() {
    SocketTest::SetUpTestSuite();
    bsd::domain_add(&test_domain);
    bsd::domain_init(&test_domain);
  }
  void SetUp() override {
    SocketTest::SetUp();
    counts = {};
  }
  // The first completed connection, off the listener's queue, as the
  // accept call takes it.
  static bsd::socket *dequeue(bsd::socket *head) {
    // The accept lock guards the listener's queue and is taken before the socket's own lock. Both
    // are held while the socket leaves the queue.
    ACCEPT_LOCK();
    bsd::socket *so = TAILQ_FIRST(&head->so_comp);
    if (so) {
      SOCK_LOCK(so);
      bsd::soref(so);  // the caller's reference, as a descriptor's
      TAILQ_REMOVE(&head->so_comp, so, so_list);
      head->so_qlen--;
      // Clearing the queue mark and the head cuts the tie to the listener, so closing the listener
      // later does not abort this socket. so_qlen has to follow the removal, as it decides whether
      // new connections fit.
      so->so_qstate &= ~bsd::SQ_COMP;
      so->so_head = nullptr;
      SOCK_UNLOCK(so);
    }
    ACCEPT_UNLOCK();
    return so;
  }
};

TEST_F(ConnTest, ListenQueuesAndAccept) {
  Sock head(bsd::SOCK_STREAM, 0, bsd::AF_LOCAL);
  ASSERT_EQ(head.create_error(), 0);
  ASSERT_EQ(bsd::solisten(head.so(), 2, curthread), 0);
  int v = 0;
  ASSERT_EQ(head.getopt_int(bsd::SOL_SOCKET, bsd::SO_ACCEPTCONN, &v), 0);
  EXPECT_NE(v, 0);
  // Incomplete connections wait on their own queue; completion moves
  // them and makes the listener readable.
  bsd::socket *a = bsd::sonewconn(head.so(), 0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(head.so()->so_incqlen, 1);
  EXPECT_EQ(bsd::sopoll(head.so(), bsd::POLLIN, nullptr, nullptr), 0);
  bsd::soisconnected(a);
  EXPECT_EQ(head.so()->so_qlen, 1);
  EXPECT_EQ(head.so()->so_incqlen, 0);
  EXPECT_EQ(bsd::sopoll(head.so(), bsd::POLLIN, nullptr, nullptr), bsd::POLLIN);
  // Completed at once, up to one and a half times the backlog.
  int made = 0;
  while (bsd::sonewconn(head.so(), bsd::SS_ISCONNECTED)) made++;
  // With a backlog of 2 the limit is 3, and a connection is refused only when more than 3 are
  // queued. Starting from a alone, three more fit, at lengths 1, 2 and 3. The next attempt finds 4
  // and fails.
  EXPECT_EQ(head.so()->so_qlen, 4) << "3 * 2 / 2, plus one";
  EXPECT_EQ(made, 3);
  bsd::socket *got = dequeue(head.so());
  // Connections leave in the order they were completed, and a was the first.
  ASSERT_EQ(got, a);
  bsd::sockaddr *nam = nullptr;
  ASSERT_EQ(bsd::soaccept(got, &nam), 0);
  EXPECT_FALSE(got->so_state & bsd::SS_NOFDREF);
  bsd::soclose(got);
  // Closing the listener aborts everything still queued.
  bsd::socket *pending = bsd::sonewconn(head.so(), 0);
  ASSERT_NE(pending, nullptr);
  head.close();
  // Three completed connections and one incomplete one are left. The accepted socket has left the
  // queue and is not aborted.
  EXPECT_EQ(counts.aborts, 4);
  EXPECT_EQ(counts.detaches, 6) << "the accepted one, the four queued, the listener";
}

TEST_F(ConnTest, IncompleteConnectionsMakeRoomOldestFirst) {
  Sock head(bsd::SOCK_STREAM, 0, bsd::AF_LOCAL);
  ASSERT_EQ(bsd::solisten(head.so(), 1, curthread), 0);
  bsd::socket *first = bsd::sonewconn(head.so(), 0);
  bsd::socket *second = bsd::sonewconn(head.so(), 0);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // The backlog is 1 and two connections are waiting, more than the limit. The oldest is aborted,
  // leaving one, and the new one makes two again. From here on first must not be used.
  bsd::socket *third = bsd::sonewconn(head.so(), 0);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(counts.aborts, 1);
  EXPECT_EQ(head.so()->so_incqlen, 2);
  EXPECT_EQ(TAILQ_FIRST(&head.so()->so_incomp), second);
}

static std::atomic<void *> sleeping_on{nullptr};

TEST_F(ConnTest, CloseLingersUntilDisconnected) {
  Sock head(bsd::SOCK_STREAM, 0, bsd::AF_LOCAL);
  ASSERT_EQ(bsd::solisten(head.so(), 4, curthread), 0);
  bsd::socket *so = bsd::sonewconn(head.so(), bsd::SS_ISCONNECTED);
  ASSERT_EQ(dequeue(head.so()), so);
  bsd::sockaddr *nam = nullptr;
  ASSERT_EQ(bsd::soaccept(so, &nam), 0);
  bsd::sockopt opt{};
  // Thirty seconds is far longer than the test takes, so a close that returns has been woken and
  // has not merely run out of time.
  bsd::linger l{1, 30};
  opt = {bsd::SOPT_SET, bsd::SOL_SOCKET, bsd::SO_LINGER, &l, sizeof l, nullptr};
  ASSERT_EQ(bsd::sosetopt(so, &opt), 0);

  sleeping_on = nullptr;
  bsd::sleepq_window_hook = [](void *chan) { sleeping_on = chan; };
  std::atomic<int> result{-1};
  std::thread closer([&] { result = bsd::soclose(so); });
  // Once the closer is past its last look at the state, the disconnection
  // wakes it.
  while (sleeping_on.load() != &so->so_timeo) std::this_thread::yield();
  bsd::sleepq_window_hook = nullptr;
  // Still -1, so close has not returned although the disconnection was already requested once.
  EXPECT_EQ(result.load(), -1);
  EXPECT_EQ(counts.disconnects, 1);
  // Plays the protocol's part and completes the disconnection. The closing thread still waits on
  // so, which is why the pointer may be used here, but not after the join.
  bsd::soisdisconnected(so);
  closer.join();
  EXPECT_EQ(result.load(), 0);

  // Non-blocking: close does not wait.
  bsd::socket *nb = bsd::sonewconn(head.so(), bsd::SS_ISCONNECTED);
  ASSERT_EQ(dequeue(head.so()), nb);
  ASSERT_EQ(bsd::soaccept(nb, &nam), 0);
  opt.sopt_val = &l;
  ASSERT_EQ(bsd::sosetopt(nb, &opt), 0);
  // Linger is on for this socket too, and its disconnection is never completed. The non-blocking
  // flag alone lets close return at once.
  nb->so_state |= bsd::SS_NBIO;
  EXPECT_EQ(bsd::soclose(nb), 0);
}

}  // namespace
