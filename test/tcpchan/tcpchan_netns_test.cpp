// libqeltcp's stack channels against the Linux peer over the software
// adapter, each test on namespaces of its own: a program's TCP and UDP
// channels carried by the in-process stack (the dut kernel's TCP counters
// stay still), qel_recvfrom, qel_ext_recvmsg and qel_ext_poll serving
// stack and datagram channels of one endpoint, the channel life cycle
// (disconnect, unbind, close), and every channel call refusing malformed use
// with a clear errno.

#include <poll.h>

#include <algorithm>

#include <atomic>
#include <future>
#include <thread>

#include "tcpchan_common.h"

namespace tcpchan {
namespace {

constexpr int kTcp = QEL_BIND_STACK | QEL_BIND_TCP;

struct Net {
  NetFixture net;
  SoftAdapter sa{net};
};

#define NET_OK(n)                                 \
  ASSERT_TRUE((n).net.ok()) << (n).net.error();   \
  ASSERT_TRUE((n).sa.ok()) << (n).sa.error()

// A stack TCP channel connected to a listener of the peer; the peer's end.
struct Connected {
  qel_channel_t ch = nullptr;
  qel_send_t h = nullptr;
  std::unique_ptr<PeerSock> peer;
};

void connect_to_peer(NetFixture &net, qel_device_t dev, PeerSock &listener, uint16_t port, Connected *c,
                     void *ctx = nullptr) {
  ASSERT_EQ(qel_bind(dev, kTcp, 0, ctx, &c->ch), 0);
  sockaddr_in to = peer_addr(net, port);
  ASSERT_EQ(qel_send_connect(c->ch, &to, 0, 0, &c->h), 0) << strerror(errno);
  c->peer = std::make_unique<PeerSock>(listener.accept_one());
  ASSERT_TRUE(c->peer->ok()) << strerror(errno);
}

TEST(TcpChannel, ConnectsAndAcceptsAndCarriesStreamsBothWaysPastTheDutKernel) {
  Net n;
  NET_OK(n);
  NetFixture &net = n.net;
  in_dut(net, [&](qel_device_t dev) {
    auto kernel_before = kernel_tcp_activity();
    PeerSock listener(net, SOCK_STREAM);
    ASSERT_EQ(listener.listen_on(net.peer_ip(), 5001), 0);

    // The stack opens: a megabyte each way at once, through qel_ext_send and
    // qel_ext_recv; then through the connection's send handle.
    Connected c;
    connect_to_peer(net, dev, listener, 5001, &c);
    EXPECT_EQ(qel_ext_channel_type(c.ch), 1);
    Bytes up = pattern(1 << 20, 1), down = pattern(1 << 20, 2);
    auto peer_side = std::async(std::launch::async, [&] {
      auto reader = std::async(std::launch::async, [&] { return c.peer->recv_n(up.size()); });
      bool sent = c.peer->send_all(down);
      return std::make_pair(sent, reader.get());
    });
    int nbytes = -1;
    EXPECT_EQ(qel_ext_send(c.ch, up.data(), up.size(), 0, &nbytes), 0);
    EXPECT_EQ(nbytes, static_cast<int>(up.size()));
    EXPECT_TRUE(ext_recv_n(c.ch, down.size()) == down);
    auto [peer_sent, at_peer] = peer_side.get();
    EXPECT_TRUE(peer_sent);
    EXPECT_TRUE(at_peer == up) << at_peer.size() << " of " << up.size() << " bytes at the peer";
    Bytes more = pattern(300000, 3);
    auto more_at_peer = std::async(std::launch::async, [&] { return c.peer->recv_n(more.size()); });
    EXPECT_EQ(qel_send(c.h, more.data(), more.size(), 0), 0);
    EXPECT_TRUE(more_at_peer.get() == more);

    // The peer opens: accepted with the peer's address, echoed back.
    qel_channel_t lch = nullptr;
    int ctx = 0;
    ASSERT_EQ(qel_bind(dev, kTcp, 5002, &ctx, &lch), 0);
    ASSERT_EQ(qel_ext_listen(lch), 0);
    qel_channel_t polled = lch;
    EXPECT_EQ(qel_ext_poll(&polled, 1, 0), 0);
    PeerSock opener(net, SOCK_STREAM);
    ASSERT_EQ(opener.connect_to(net.dut_ip(), 5002), 0);
    EXPECT_EQ(qel_ext_poll(&polled, 1, 20000), 1) << "a waiting connection is not ready";
    sockaddr_in from{};
    int len = sizeof from;
    qel_channel_t ach = nullptr;
    int actx = 0;
    ASSERT_EQ(qel_ext_accept(lch, reinterpret_cast<sockaddr *>(&from), &len, &actx, &ach), 0);
    EXPECT_EQ(qel_ext_channel_type(ach), 1);
    EXPECT_EQ(from.sin_addr.s_addr, inet_addr(net.peer_ip()));
    Bytes req = pattern(65536, 4);
    ASSERT_TRUE(opener.send_all(req));
    Bytes got = ext_recv_n(ach, req.size());
    EXPECT_TRUE(got == req);
    ASSERT_EQ(qel_ext_send(ach, got.data(), got.size(), 0, &nbytes), 0);
    EXPECT_TRUE(opener.recv_n(req.size()) == req);

    // A peek reports what waits and leaves it there.
    Bytes ten = pattern(10, 5);
    ASSERT_TRUE(opener.send_all(ten));
    qel_recv_info info{};
    EXPECT_TRUE(wait_until(
        [&] { return qel_ext_recv(ach, QEL_RECV_PEEK, nullptr, 0, &info) == 0 && info.msg_len == 10; }, 10s));
    EXPECT_TRUE(ext_recv_n(ach, 10) == ten);

    // The peer's FIN reads as a 0-byte message; its reset as one with
    // ECONNRESET.
    opener.close_now();
    uint8_t b[16];
    ASSERT_EQ(qel_ext_recv(ach, QEL_RECV_DEFAULT, b, sizeof b, &info), 0);
    EXPECT_EQ(info.msg_len, 0u);
    c.peer->reset();
    errno = 0;
    ASSERT_EQ(qel_ext_recv(c.ch, QEL_RECV_DEFAULT, b, sizeof b, &info), 0);
    EXPECT_EQ(info.msg_len, 0u);
    EXPECT_EQ(errno, ECONNRESET);

    EXPECT_EQ(kernel_tcp_activity(), kernel_before) << "the dut kernel saw the stack's connections";
  });
}

// qel_recvfrom, qel_ext_recvmsg and qel_ext_poll over one endpoint holding a
// datagram channel, a stack UDP channel and a stack TCP channel.
TEST(TcpChannel, ReceiveCallsServeDatagramAndStackChannelsOfOneEndpoint) {
  Net n;
  NET_OK(n);
  NetFixture &net = n.net;
  in_dut(net, [&](qel_device_t dev) {
    PeerSock listener(net, SOCK_STREAM), udp(net, SOCK_DGRAM);
    ASSERT_EQ(listener.listen_on(net.peer_ip(), 5001), 0);
    ASSERT_EQ(udp.bind_to(net.peer_ip(), 7001), 0);
    int dctx = 1, uctx = 2, tctx = 3;
    qel_channel_t dch = nullptr, uch = nullptr;
    ASSERT_EQ(qel_bind(dev, 0, 6001, &dctx, &dch), 0);
    ASSERT_EQ(qel_bind(dev, QEL_BIND_STACK, 6002, &uctx, &uch), 0);
    EXPECT_EQ(qel_ext_channel_type(uch), 0);
    Connected c;
    connect_to_peer(net, dev, listener, 5001, &c, &tctx);

    // Nothing waits: one sweep, nothing ready.
    qel_channel_t chs[3] = {dch, uch, c.ch};
    EXPECT_EQ(qel_ext_poll(chs, 3, 0), 0);

    // One message for each channel: each served once, to its own channel.
    ASSERT_EQ(udp.sendto_(pattern(100, 1), net.dut_ip(), 6001), 0);
    ASSERT_EQ(udp.sendto_(pattern(200, 2), net.dut_ip(), 6002), 0);
    ASSERT_TRUE(c.peer->send_all(pattern(300, 3)));
    std::map<void *, Bytes> got;
    EXPECT_TRUE(wait_until(
        [&] {
          uint8_t buf[2048];
          qel_recv_info info{};
          if (qel_recvfrom(dev, QEL_RECV_NONBLOCK, buf, sizeof buf, &info) == 0) {
            Bytes &b = got[info.chan_context];
            b.insert(b.end(), buf, buf + info.msg_len);
          }
          return got[&dctx].size() == 100 && got[&uctx].size() == 200 && got[&tctx].size() == 300;
        },
        20s));
    EXPECT_TRUE(got[&dctx] == pattern(100, 1));
    EXPECT_TRUE(got[&uctx] == pattern(200, 2));
    EXPECT_TRUE(got[&tctx] == pattern(300, 3));

    // The poll finds the datagram channel, then the TCP one.
    ASSERT_EQ(udp.sendto_(pattern(10, 4), net.dut_ip(), 6001), 0);
    qel_channel_t one[3] = {uch, c.ch, dch};
    ASSERT_EQ(qel_ext_poll(one, 3, 20000), 1);
    EXPECT_EQ(one[0], dch);
    ASSERT_TRUE(c.peer->send_all(pattern(20, 5)));
    qel_channel_t two[2] = {uch, c.ch};
    ASSERT_EQ(qel_ext_poll(two, 2, 20000), 1);
    EXPECT_EQ(two[0], c.ch);

    // Two slots, one readable TCP channel and one waiting datagram: both.
    Bytes b1(64), b2(64);
    qel_recv_info s1{}, s2{};
    s1.in_buffer = b1.data();
    s1.msg_len = 64;
    s2.in_buffer = b2.data();
    s2.msg_len = 64;
    qel_recv_info *slots[2] = {&s1, &s2};
    ASSERT_EQ(qel_ext_recvmsg(dev, QEL_RECV_DEFAULT, slots, 2), 2);
    std::map<qel_channel_t, uint32_t> lens = {{s1.chan, s1.msg_len}, {s2.chan, s2.msg_len}};
    EXPECT_EQ(lens[dch], 10u);
    EXPECT_EQ(lens[c.ch], 20u);

    // A stack UDP channel: a peek tells the next datagram's length alone.
    ASSERT_EQ(udp.sendto_(pattern(100, 6), net.dut_ip(), 6002), 0);
    ASSERT_EQ(udp.sendto_(pattern(300, 7), net.dut_ip(), 6002), 0);
    qel_recv_info info{};
    EXPECT_TRUE(wait_until(
        [&] {
          int v = 0;
          socklen_t vl = sizeof v;
          return qel_ext_getchopt(uch, SOL_SOCKET, SO_TYPE, &v, &vl) == 0 &&
                 qel_ext_recv(uch, QEL_RECV_PEEK, nullptr, 0, &info) == 0 && info.msg_len > 0;
        },
        10s));
    EXPECT_EQ(info.msg_len, 100u);
    uint8_t buf[512];
    ASSERT_EQ(qel_ext_recv(uch, QEL_RECV_NONBLOCK, buf, sizeof buf, &info), 0);
    EXPECT_EQ(info.msg_len, 100u);
    EXPECT_TRUE(wait_until([&] { return qel_ext_recv(uch, QEL_RECV_NONBLOCK, buf, sizeof buf, &info) == 0; }, 10s));
    EXPECT_EQ(info.msg_len, 300u);

    // qel_sendto on the stack UDP channel reaches the peer from its port;
    // a datagram the stack refuses is reported, not taken for sent.
    Bytes dg = pattern(50, 8);
    sockaddr_in to = peer_addr(net, 7001);
    ASSERT_EQ(qel_sendto(uch, &to, dg.data(), dg.size(), 0), 0);
    uint8_t rbuf[128];
    sockaddr_in src{};
    socklen_t sl = sizeof src;
    ASSERT_EQ(recvfrom(udp.fd(), rbuf, sizeof rbuf, 0, reinterpret_cast<sockaddr *>(&src), &sl), 50);
    EXPECT_EQ(ntohs(src.sin_port), 6002);
    EXPECT_EQ(memcmp(rbuf, dg.data(), 50), 0);
    Bytes big(70000);
    errno = 0;
    EXPECT_EQ(qel_sendto(uch, &to, big.data(), big.size(), 0), EMSGSIZE);
    EXPECT_EQ(errno, EMSGSIZE);

    // Connected through a send handle and disconnected again: the channel
    // keeps its port.
    qel_send_t uh = nullptr;
    ASSERT_EQ(qel_send_connect(uch, &to, 0, 5, &uh), 0);
    ASSERT_EQ(qel_send(uh, dg.data(), dg.size(), 0), 0);
    ASSERT_EQ(qel_send_disconnect(uh), 0);
    ASSERT_EQ(qel_sendto(uch, &to, dg.data(), dg.size(), 0), 0);
    for (int i = 0; i < 2; i++) {
      sl = sizeof src;
      ASSERT_EQ(recvfrom(udp.fd(), rbuf, sizeof rbuf, 0, reinterpret_cast<sockaddr *>(&src), &sl), 50);
      EXPECT_EQ(ntohs(src.sin_port), 6002);
    }

    // A reset connection is served as a 0-byte message with ECONNRESET.
    c.peer->reset();
    qel_recv_info reset{};
    int reset_errno = 0;
    EXPECT_TRUE(wait_until(
        [&] {
          errno = 0;
          int rc = qel_recvfrom(dev, QEL_RECV_NONBLOCK, buf, sizeof buf, &reset);
          reset_errno = errno;
          return rc == 0 && reset.chan == c.ch;
        },
        10s));
    EXPECT_EQ(reset.msg_len, 0u);
    EXPECT_EQ(reset_errno, ECONNRESET);
  });
}

// QEL_UDP_FAVOR_COUNT: while adapter datagrams wait, qel_recvfrom serves
// them before the stack channels until the favour count is spent.
TEST(TcpChannel, FavourCountOrdersTheService) {
  Net n;
  NET_OK(n);
  NetFixture &net = n.net;
  struct Case {
    const char *favour;  // nullptr: the default, a million
    const char *order;   // D: the datagram channel, S: the stack channel
    uint16_t port;
  } cases[] = {{nullptr, "DDDS", 6001}, {"2", "DSDD", 6011}};
  for (const Case &c : cases) {
    in_dut(net, [&](qel_device_t dev) {
      if (c.favour) setenv("QEL_UDP_FAVOR_COUNT", c.favour, 1);
      PeerSock udp(net, SOCK_DGRAM);
      ASSERT_EQ(udp.bind_to(net.peer_ip(), 7001), 0);
      qel_channel_t dch = nullptr, uch = nullptr;
      ASSERT_EQ(qel_bind(dev, 0, c.port, nullptr, &dch), 0);
      ASSERT_EQ(qel_bind(dev, QEL_BIND_STACK, c.port + 1, nullptr, &uch), 0);
      for (int i = 0; i < 3; i++) ASSERT_EQ(udp.sendto_(pattern(10, static_cast<uint8_t>(i)), net.dut_ip(), c.port), 0);
      ASSERT_EQ(udp.sendto_(pattern(20, 9), net.dut_ip(), c.port + 1), 0);
      // The wire keeps their order: once the stack holds its datagram, the
      // other three wait in the endpoint's ring.
      qel_channel_t ready = uch;
      ASSERT_EQ(qel_ext_poll(&ready, 1, 20000), 1);
      std::string order;
      for (int i = 0; i < 4; i++) {
        uint8_t buf[64];
        qel_recv_info info{};
        ASSERT_EQ(qel_recvfrom(dev, QEL_RECV_NONBLOCK, buf, sizeof buf, &info), 0) << order;
        order += info.chan == dch ? 'D' : info.chan == uch ? 'S' : '?';
      }
      EXPECT_EQ(order, c.order) << (c.favour ? c.favour : "default");
    }, Millis(60000), c.favour ? "favour count 2" : "default favour count");
  }
}

// Every channel call given what it cannot use: a clear errno, never a crash.
TEST(TcpChannel, MalformedUseGetsAClearErrno) {
  Net n;
  NET_OK(n);
  NetFixture &net = n.net;
  in_dut(net, [&](qel_device_t dev) {
    PeerSock listener(net, SOCK_STREAM);
    ASSERT_EQ(listener.listen_on(net.peer_ip(), 5001), 0);
    qel_channel_t dgram = nullptr, unbound = nullptr, lst = nullptr;
    ASSERT_EQ(qel_bind(dev, 0, 6001, nullptr, &dgram), 0);
    ASSERT_EQ(qel_bind(dev, kTcp, 0, nullptr, &unbound), 0);
    ASSERT_EQ(qel_unbind(unbound), 0);
    ASSERT_EQ(qel_bind(dev, kTcp, 0, nullptr, &lst), 0);
    Connected c;
    connect_to_peer(net, dev, listener, 5001, &c);
    qel_channel_t bound = nullptr;
    ASSERT_EQ(qel_bind(dev, kTcp, 0, nullptr, &bound), 0);

    uint8_t buf[64] = {};
    int nb = 0;
    qel_recv_info info{};
    sockaddr_in sa{};
    int salen = sizeof sa, shortlen = 4;
    qel_channel_t out = nullptr;
    int v = 1;
    socklen_t vl = sizeof v;
    const size_t huge = SIZE_MAX;
    qel_recv_info *null_slot[1] = {nullptr};
    qel_channel_t nullch[1] = {nullptr};
    struct Row {
      const char *what;
      std::function<int()> call;
      int rc;
      int err;  // -1: errno not set by the call
    };
    const Row rows[] = {
        {"listen NULL", [&] { return qel_ext_listen(nullptr); }, EINVAL, EINVAL},
        {"listen datagram", [&] { return qel_ext_listen(dgram); }, EOPNOTSUPP, EOPNOTSUPP},
        {"listen unbound", [&] { return qel_ext_listen(unbound); }, EBADF, EBADF},
        {"accept NULL", [&] { return qel_ext_accept(nullptr, (sockaddr *)&sa, &salen, nullptr, &out); }, EINVAL, EINVAL},
        {"accept no address", [&] { return qel_ext_accept(lst, nullptr, &salen, nullptr, &out); }, EINVAL, EINVAL},
        {"accept short address", [&] { return qel_ext_accept(lst, (sockaddr *)&sa, &shortlen, nullptr, &out); },
         EINVAL, EINVAL},
        {"accept datagram", [&] { return qel_ext_accept(dgram, (sockaddr *)&sa, &salen, nullptr, &out); },
         EOPNOTSUPP, EOPNOTSUPP},
        {"accept unbound", [&] { return qel_ext_accept(unbound, (sockaddr *)&sa, &salen, nullptr, &out); }, EBADF,
         EBADF},
        {"send NULL", [&] { return qel_ext_send(nullptr, buf, 1, 0, &nb); }, EINVAL, EINVAL},
        {"send no count", [&] { return qel_ext_send(c.ch, buf, 1, 0, nullptr); }, EINVAL, EINVAL},
        {"send datagram", [&] { return qel_ext_send(dgram, buf, 1, 0, &nb); }, EOPNOTSUPP, EOPNOTSUPP},
        {"send unbound", [&] { return qel_ext_send(unbound, buf, 1, 0, &nb); }, ENOTCONN, ENOTCONN},
        {"send not connected", [&] { return qel_ext_send(bound, buf, 1, 0, &nb); }, ENOTCONN, ENOTCONN},
        {"send huge", [&] { return qel_ext_send(c.ch, buf, huge, 0, &nb); }, EFAULT, EFAULT},
        {"send NULL buffer", [&] { return qel_ext_send(c.ch, nullptr, 10, 0, &nb); }, EFAULT, EFAULT},
        {"send zero bytes", [&] { return qel_ext_send(c.ch, buf, 0, 0, &nb) || nb != 0; }, 0, 0},
        {"recv NULL", [&] { return qel_ext_recv(nullptr, QEL_RECV_NONBLOCK, buf, 1, &info); }, EINVAL, EINVAL},
        {"recv no info", [&] { return qel_ext_recv(c.ch, QEL_RECV_NONBLOCK, buf, 1, nullptr); }, EINVAL, EINVAL},
        {"recv datagram", [&] { return qel_ext_recv(dgram, QEL_RECV_NONBLOCK, buf, 1, &info); }, EOPNOTSUPP,
         EOPNOTSUPP},
        {"recv unbound", [&] { return qel_ext_recv(unbound, QEL_RECV_NONBLOCK, buf, 1, &info); }, EBADF, EBADF},
        {"recv bad mode", [&] { return qel_ext_recv(c.ch, (qel_recvmode)99, buf, 1, &info); }, EINVAL, EINVAL},
        {"recv huge", [&] { return qel_ext_recv(c.ch, QEL_RECV_NONBLOCK, buf, huge, &info); }, EFAULT, EFAULT},
        {"recv NULL buffer", [&] { return qel_ext_recv(c.ch, QEL_RECV_NONBLOCK, nullptr, 10, &info); }, EFAULT,
         EFAULT},
        {"recv zero bytes", [&] { return qel_ext_recv(c.ch, QEL_RECV_NONBLOCK, buf, 0, &info); }, 0, -1},
        {"recv not connected", [&] { return qel_ext_recv(bound, QEL_RECV_NONBLOCK, buf, 1, &info); }, ENOTCONN,
         ENOTCONN},
        {"recvmsg NULL", [&] { return qel_ext_recvmsg(nullptr, QEL_RECV_NONBLOCK, null_slot, 1); }, -1, EINVAL},
        {"recvmsg no slots", [&] { return qel_ext_recvmsg(dev, QEL_RECV_NONBLOCK, nullptr, 1); }, -1, EINVAL},
        {"recvmsg NULL slot", [&] { return qel_ext_recvmsg(dev, QEL_RECV_NONBLOCK, null_slot, 1); }, -1, EINVAL},
        {"recvmsg zero slots", [&] { return qel_ext_recvmsg(dev, QEL_RECV_NONBLOCK, null_slot, 0); }, -1, EINVAL},
        {"recvmsg bad mode", [&] { return qel_ext_recvmsg(dev, (qel_recvmode)-1, null_slot, 1); }, -1, EINVAL},
        {"poll NULL", [&] { return qel_ext_poll(nullptr, 1, 0); }, -1, EINVAL},
        {"poll negative count", [&] { return qel_ext_poll(nullptr, -1, 0); }, -1, EINVAL},
        {"poll NULL channel", [&] { return qel_ext_poll(nullch, 1, 0); }, 0, -1},
        {"poll unbound", [&] { return qel_ext_poll(&unbound, 1, 0); }, 0, -1},
        {"getchopt NULL", [&] { return qel_ext_getchopt(nullptr, SOL_SOCKET, SO_TYPE, &v, &vl); }, EINVAL, -1},
        {"getchopt datagram", [&] { return qel_ext_getchopt(dgram, SOL_SOCKET, SO_TYPE, &v, &vl); }, EOPNOTSUPP, -1},
        {"getchopt unbound", [&] { return qel_ext_getchopt(unbound, SOL_SOCKET, SO_TYPE, &v, &vl); }, EBADF, -1},
        {"getchopt no value", [&] { return qel_ext_getchopt(c.ch, SOL_SOCKET, SO_TYPE, nullptr, &vl); }, EINVAL, -1},
        {"setchopt NULL", [&] { return qel_ext_setchopt(nullptr, SOL_SOCKET, SO_KEEPALIVE, &v, sizeof v); }, EINVAL,
         -1},
        {"setchopt datagram", [&] { return qel_ext_setchopt(dgram, SOL_SOCKET, SO_KEEPALIVE, &v, sizeof v); },
         EOPNOTSUPP, -1},
        {"setchopt unbound", [&] { return qel_ext_setchopt(unbound, SOL_SOCKET, SO_KEEPALIVE, &v, sizeof v); }, EBADF,
         -1},
        {"setchopt no value", [&] { return qel_ext_setchopt(c.ch, SOL_SOCKET, SO_KEEPALIVE, nullptr, 4); }, EINVAL,
         -1},
        {"setchopt huge", [&] { return qel_ext_setchopt(c.ch, SOL_SOCKET, SO_KEEPALIVE, &v, (socklen_t)-1); },
         EINVAL, -1},
        {"channel type NULL", [&] { return qel_ext_channel_type(nullptr); }, 0, -1},
        {"channel type datagram", [&] { return qel_ext_channel_type(dgram); }, 0, -1},
        {"channel type unbound", [&] { return qel_ext_channel_type(unbound); }, 1, -1},
        {"listen UDP", [&] {
           qel_channel_t u = nullptr;
           int rc = qel_bind(dev, QEL_BIND_STACK, 0, nullptr, &u);
           return rc ? -rc : qel_ext_listen(u);
         }, EOPNOTSUPP, EOPNOTSUPP},
        {"bind TCP without stack", [&] { return qel_bind(dev, QEL_BIND_TCP, 0, nullptr, &out); }, EPROTONOSUPPORT,
         EPROTONOSUPPORT},
        {"stack bind with kernel copy", [&] { return qel_bind(dev, kTcp | QEL_BIND_KERNEL_COPY, 0, nullptr, &out); },
         EOPNOTSUPP, EOPNOTSUPP},
        {"second unbind", [&] { return qel_unbind(unbound); }, EINVAL, EINVAL},
        {"join on a stack channel", [&] {
           in_addr g{};
           inet_pton(AF_INET, "239.1.2.3", &g);
           return qel_mcast_join(c.ch, &g, nullptr);
         }, EOPNOTSUPP, EOPNOTSUPP},
        {"leave on a stack channel", [&] {
           in_addr g{};
           inet_pton(AF_INET, "239.1.2.3", &g);
           return qel_mcast_leave(c.ch, &g);
         }, EADDRNOTAVAIL, -1},
        {"sendto with flags on a stack channel", [&] {
           sockaddr_in to = peer_addr(net, 5001);
           return qel_sendto(c.ch, &to, buf, 1, 4);
         }, EOPNOTSUPP, EOPNOTSUPP},
    };
    for (const Row &r : rows) {
      errno = 0;
      int rc = r.call();
      EXPECT_EQ(rc, r.rc) << r.what;
      if (r.err >= 0) {
        EXPECT_EQ(errno, r.err) << r.what;
      }
    }
  });
}

// What the endpoint and channel calls leave behind: a second close, the
// send handles of an unbound channel, a disconnect with data still queued,
// a receive asked to stop before it began.
TEST(TcpChannel, LifeCycleEndsCleanly) {
  Net n;
  NET_OK(n);
  NetFixture &net = n.net;
  in_dut(net, [&](qel_device_t dev) {
    // A qel_shutdown made just before a waiting qel_ext_recvmsg ends it
    // (the endpoint has no channel yet: nothing else could end it).
    uint8_t b[64];
    qel_recv_info s{};
    s.in_buffer = b;
    s.msg_len = sizeof b;
    qel_recv_info *slots[1] = {&s};
    ASSERT_EQ(qel_shutdown(dev, 0), 0);
    auto r = std::async(std::launch::async, [&] {
      int rc = qel_ext_recvmsg(dev, QEL_RECV_DEFAULT, slots, 1);
      return std::make_pair(rc, errno);
    });
    ASSERT_EQ(r.wait_for(20s), std::future_status::ready) << "the shutdown was lost";
    auto [rc, err] = r.get();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, EINTR);
    // Reported once: the next call looks for messages again.
    s.msg_len = sizeof b;
    EXPECT_EQ(qel_ext_recvmsg(dev, QEL_RECV_NONBLOCK, slots, 1), 0);

    // A second close of an endpoint is refused; the first one was real.
    in_addr a{};
    inet_pton(AF_INET, net.dut_ip(), &a);
    qel_device_t other = nullptr;
    ASSERT_EQ(qel_open(&a, 0, &other), 0);
    qel_channel_t och = nullptr;
    ASSERT_EQ(qel_bind(other, kTcp, 0, nullptr, &och), 0);
    ASSERT_EQ(qel_close(other), 0);
    errno = 0;
    EXPECT_EQ(qel_close(other), ENODEV);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(qel_close(nullptr), ENODEV);

    PeerSock listener(net, SOCK_STREAM);
    ASSERT_EQ(listener.listen_on(net.peer_ip(), 5001), 0);

    // Unbind cuts the connection's send handles loose: they answer
    // ENOTCONN and their disconnect frees them.
    {
      Connected c;
      connect_to_peer(net, dev, listener, 5001, &c);
      qel_send_t second = nullptr;
      ASSERT_EQ(qel_send_connect(c.ch, nullptr, 0, 0, &second), 0);
      ASSERT_EQ(qel_unbind(c.ch), 0);
      uint8_t b[8] = {};
      errno = 0;
      EXPECT_EQ(qel_send(c.h, b, sizeof b, 0), ENOTCONN);
      EXPECT_EQ(errno, ENOTCONN);
      EXPECT_EQ(qel_send_disconnect(c.h), 0);
      EXPECT_EQ(qel_send_disconnect(second), 0);
    }

    // A send the peer resets part way through: what was queued counts, so
    // no error comes back for it (the caller could not tell what to send
    // again); the next send reports the reset.
    {
      Connected c;
      connect_to_peer(net, dev, listener, 5001, &c);
      Bytes big = pattern(4 << 20, 12);
      auto peer_side = std::async(std::launch::async, [&] {
        Bytes start = c.peer->recv_n(100000);
        c.peer->reset();
        return start.size();
      });
      EXPECT_EQ(qel_send(c.h, big.data(), big.size(), 0), 0);
      EXPECT_EQ(peer_side.get(), 100000u);
      uint8_t b[8] = {};
      EXPECT_TRUE(wait_until([&] { return qel_send(c.h, b, sizeof b, 0) != 0; }, 10s))
          << "the reset never showed";
      EXPECT_EQ(qel_send_disconnect(c.h), 0);
      EXPECT_EQ(qel_unbind(c.ch), 0);
    }

    // A disconnect whose fresh socket cannot take the port back (an
    // accepted channel shares its listener's) says so; the channel is then
    // unbound.
    {
      qel_channel_t lch = nullptr, ach = nullptr;
      ASSERT_EQ(qel_bind(dev, kTcp, 5005, nullptr, &lch), 0);
      ASSERT_EQ(qel_ext_listen(lch), 0);
      PeerSock opener(net, SOCK_STREAM);
      ASSERT_EQ(opener.connect_to(net.dut_ip(), 5005), 0);
      sockaddr_in from{};
      int len = sizeof from;
      ASSERT_EQ(qel_ext_accept(lch, reinterpret_cast<sockaddr *>(&from), &len, nullptr, &ach), 0);
      qel_send_t h = nullptr;
      ASSERT_EQ(qel_send_connect(ach, nullptr, 0, 0, &h), 0);
      errno = 0;
      EXPECT_EQ(qel_send_disconnect(h), EADDRINUSE);
      EXPECT_EQ(errno, EADDRINUSE);
      EXPECT_EQ(qel_unbind(ach), EINVAL) << "the channel still looks bound";
      EXPECT_EQ(qel_unbind(lch), 0);
    }

    // Everything queued before a disconnect reaches the peer: the peer's
    // small window keeps most of it in the stack's send buffer until the
    // peer starts reading, late. The channel keeps its port and connects
    // again.
    {
      PeerSock narrow(net, SOCK_STREAM);
      int small = 4096;
      ASSERT_EQ(setsockopt(narrow.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
      ASSERT_EQ(narrow.listen_on(net.peer_ip(), 5003), 0);
      Connected c;
      connect_to_peer(net, dev, narrow, 5003, &c);
      sockaddr_in mine{};
      ASSERT_EQ(qel_getaddress(c.ch, &mine), 0);
      Bytes data = pattern(24000, 9);
      ASSERT_EQ(qel_send(c.h, data.data(), data.size(), 0), 0);
      auto at_peer = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(300ms);
        return c.peer->recv_n(data.size());
      });
      ASSERT_EQ(qel_send_disconnect(c.h), 0);
      EXPECT_TRUE(at_peer.get() == data) << "data queued at the disconnect was lost";

      // A non-blocking send into a full buffer takes nothing: EAGAIN.
      Connected full;
      connect_to_peer(net, dev, narrow, 5003, &full);
      Bytes chunk = pattern(65536, 11);
      int rc = 0, taken = -1;
      for (int i = 0; i < 64 && rc == 0; i++)
        rc = qel_ext_send(full.ch, chunk.data(), chunk.size(), QEL_SEND_NONBLOCK, &taken);
      EXPECT_EQ(rc, EAGAIN);
      EXPECT_EQ(taken, 0);
      EXPECT_EQ(errno, EAGAIN);
      sockaddr_in again{};
      ASSERT_EQ(qel_getaddress(c.ch, &again), 0);
      EXPECT_EQ(again.sin_port, mine.sin_port);
      sockaddr_in to = peer_addr(net, 5001);
      qel_send_t h2 = nullptr;
      ASSERT_EQ(qel_send_connect(c.ch, &to, 0, 0, &h2), 0);
      PeerSock p2(listener.accept_one());
      ASSERT_TRUE(p2.ok());
      Bytes hello = pattern(100, 10);
      ASSERT_EQ(qel_send(h2, hello.data(), hello.size(), 0), 0);
      EXPECT_TRUE(p2.recv_n(hello.size()) == hello);
      EXPECT_EQ(qel_send_disconnect(h2), 0);
      errno = 0;
      uint8_t b[4] = {};
      int nb = 0;
      EXPECT_EQ(qel_ext_send(c.ch, b, sizeof b, 0, &nb), ENOTCONN);
    }

  });
}

// An interface version of 2 keeps the stack out: no thread starts with the
// endpoint, and stack channels are refused.
TEST(TcpChannel, InterfaceVersionTwoStartsNoStack) {
  Net n;
  NET_OK(n);
  NetFixture &net = n.net;
  Outcome o = net.run_in(
      Role::dut,
      [&] {
        setenv("HSTK_AGENT_CONNECT", "0", 1);
        [&] {
          ASSERT_EQ(qel_init(2), 0);
          in_addr a{};
          inet_pton(AF_INET, net.dut_ip(), &a);
          qel_device_t dev = nullptr;
          ASSERT_EQ(qel_open(&a, 0, &dev), 0);
          std::ifstream status("/proc/self/status");
          std::string line;
          while (std::getline(status, line)) {
            if (line.rfind("Threads:", 0) == 0) {
              EXPECT_EQ(line, "Threads:\t1");
            }
          }
          qel_channel_t ch = nullptr;
          errno = 0;
          EXPECT_EQ(qel_bind(dev, kTcp, 0, nullptr, &ch), EOPNOTSUPP);
          EXPECT_EQ(errno, EOPNOTSUPP);
          EXPECT_EQ(qel_bind(dev, 0, 6001, nullptr, &ch), 0);
          EXPECT_EQ(qel_close(dev), 0);
        }();
        fflush(stdout);
        return ::testing::Test::HasFailure() ? 1 : 0;
      },
      Millis(60000), "libqeltcp at interface version 2");
  EXPECT_TRUE(o.ok()) << o.message;
}

// Threads opening, using and ending connections on one endpoint at once:
// every exchange intact, and nothing left on the endpoint's lists.
TEST(TcpChannel, ThreadsShareAnEndpoint) {
  Net n;
  NET_OK(n);
  NetFixture &net = n.net;
  in_dut(net, [&](qel_device_t dev) {
    PeerSock listener(net, SOCK_STREAM);
    ASSERT_EQ(listener.listen_on(net.peer_ip(), 5001), 0);
    constexpr int kThreads = 4, kEach = 40;
    std::atomic<bool> stop{false};
    // The peer echoes each connection on a thread of its own.
    std::thread acceptor([&] {
      std::vector<std::thread> echoes;
      for (int i = 0; i < kThreads * kEach; i++) {
        int fd = listener.accept_one();
        if (fd < 0) break;
        echoes.emplace_back([fd] {
          PeerSock c(fd);
          uint8_t b[512];
          for (ssize_t k; (k = recv(c.fd(), b, sizeof b, 0)) > 0;)
            if (send(c.fd(), b, static_cast<size_t>(k), MSG_NOSIGNAL) != k) break;
        });
      }
      for (auto &t : echoes) t.join();
    });
    std::atomic<int> done{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; t++)
      workers.emplace_back([&, t] {
        for (int i = 0; i < kEach && !stop; i++) {
          qel_channel_t ch = nullptr;
          qel_send_t h = nullptr;
          sockaddr_in to = peer_addr(net, 5001);
          if (qel_bind(dev, kTcp, 0, nullptr, &ch) != 0 || qel_send_connect(ch, &to, 0, 0, &h) != 0) {
            ADD_FAILURE() << "thread " << t << " connection " << i << ": " << strerror(errno);
            stop = true;
            return;
          }
          Bytes msg = pattern(100 + t * 50 + i, static_cast<uint8_t>(i));
          int nb = 0;
          bool ok = qel_ext_send(ch, msg.data(), msg.size(), 0, &nb) == 0 && ext_recv_n(ch, msg.size()) == msg;
          EXPECT_TRUE(ok) << "thread " << t << " connection " << i;
          EXPECT_EQ(qel_send_disconnect(h), 0);
          EXPECT_EQ(qel_unbind(ch), 0);
          if (ok) done++;
        }
      });
    for (auto &w : workers) w.join();
    if (stop) listener.close_now();
    acceptor.join();
    EXPECT_EQ(done.load(), kThreads * kEach);
    // Nothing of them is served any more.
    uint8_t b[64];
    qel_recv_info info{};
    EXPECT_EQ(qel_recvfrom(dev, QEL_RECV_NONBLOCK, b, sizeof b, &info), EAGAIN);
  });
}

// Connections the program ends first wait in TIME_WAIT, each holding its
// adapter receive filter and its port in the stack, until the adapter's
// table is full. Every bind to any port meanwhile succeeds, though the
// kernel may offer a port the stack still holds. A channel has no kernel
// socket to fall back to, so the connect after that is refused with
// ENOSPC, and so is the next one; the channel stays bound, and the
// connections made before are unharmed (the peer saw each end cleanly).
TEST(TcpChannel, AFullFilterTableRefusesConnectsWithENOSPC) {
  Net n;
  NET_OK(n);
  NetFixture &net = n.net;
  in_dut(net, [&](qel_device_t dev) {
    PeerSock listener(net, SOCK_STREAM);
    ASSERT_EQ(listener.listen_on(net.peer_ip(), 5003), 0);
    std::atomic<int> ended{0};
    // Each connection read to its end, then closed: the program's side
    // closed first and keeps the TIME_WAIT.
    std::thread acceptor([&] {
      for (int fd; (fd = listener.accept_one()) >= 0;) {
        PeerSock c(fd);
        uint8_t b[16];
        if (recv(c.fd(), b, sizeof b, 0) == 0) ended++;
      }
    });
    sockaddr_in to = peer_addr(net, 5003);
    int made = 0, rc = 0;
    for (; made < 6000; made++) {
      qel_channel_t ch = nullptr;
      qel_send_t h = nullptr;
      ASSERT_EQ(qel_bind(dev, kTcp, 0, nullptr, &ch), 0) << made;
      errno = 0;
      rc = qel_send_connect(ch, &to, 0, 0, &h);
      if (rc != 0) {
        EXPECT_EQ(errno, rc);
        EXPECT_EQ(qel_send_connect(ch, &to, 0, 0, &h), ENOSPC) << "asked again";
        EXPECT_EQ(qel_unbind(ch), 0);
        break;
      }
      ASSERT_EQ(qel_unbind(ch), 0) << made;
    }
    EXPECT_EQ(rc, ENOSPC) << "after " << made << " connections";
    EXPECT_GE(made, 4000);
    EXPECT_TRUE(wait_until([&] { return ended.load() == made; }, 60s)) << ended.load() << " of " << made;
    shutdown(listener.fd(), SHUT_RDWR);
    acceptor.join();
  });
}

// QEL_NO_PROGRESSION: the stack says so at the start, and a program's own
// receives carry its connection.
TEST(TcpChannel, NoProgressionWarnsAndStillCarries) {
  Net n;
  NET_OK(n);
  NetFixture &net = n.net;
  PeerSock listener(net, SOCK_STREAM);
  ASSERT_EQ(listener.listen_on(net.peer_ip(), 5001), 0);
  std::thread echo([&] {
    PeerSock c(listener.accept_one());
    uint8_t b[512];
    for (ssize_t k; (k = recv(c.fd(), b, sizeof b, 0)) > 0;)
      if (send(c.fd(), b, static_cast<size_t>(k), MSG_NOSIGNAL) != k) break;
  });
  Process p = net.start(Role::dut, {TCPCHAN_HOLD_PATH, net.peer_ip(), "5001", "1", "200"},
                        {"QEL_NO_PROGRESSION=1", "HSTK_AGENT_CONNECT=0", "UNET_IF="}, "tcpchan_hold");
  Outcome o = p.wait(60s);
  EXPECT_TRUE(o.ok()) << o.message << p.err();
  listener.close_now();
  echo.join();
  EXPECT_EQ(p.out().rfind("WARN: extra thread maintaining timeouts and some progression", 0), 0u) << p.out();
}

// A thread that waits in a blocking connect to an address that never
// answers leaves the endpoint to its other threads.
TEST(TcpChannel, ABlockedConnectLeavesTheEndpointToOtherThreads) {
  Net n;
  NET_OK(n);
  NetFixture &net = n.net;
  // 198.19.5.5 lies behind the peer, which does not forward: SYNs vanish.
  ASSERT_TRUE(net.run(Role::dut, {"ip", "route", "add", "198.19.0.0/16", "via", net.peer_ip()}, 10s).ok());
  in_dut(net, [&](qel_device_t dev) {
    PeerSock udp(net, SOCK_DGRAM);
    ASSERT_EQ(udp.bind_to(net.peer_ip(), 7001), 0);
    qel_channel_t dch = nullptr, cch = nullptr;
    ASSERT_EQ(qel_bind(dev, 0, 6001, nullptr, &dch), 0);
    sockaddr_in peer = peer_addr(net, 7001);
    qel_send_t dh = nullptr;
    ASSERT_EQ(qel_send_connect(dch, &peer, 0, 0, &dh), 0);
    ASSERT_EQ(qel_bind(dev, kTcp, 0, nullptr, &cch), 0);
    std::atomic<bool> connecting{false};
    auto connect = std::async(std::launch::async, [&] {
      sockaddr_in nowhere = sin_of("198.19.5.5", 5555);
      qel_send_t h = nullptr;
      connecting = true;
      int rc = qel_send_connect(cch, &nowhere, 0, 0, &h);
      if (rc == 0) qel_send_disconnect(h);
      return rc;
    });
    ASSERT_TRUE(wait_until([&] { return connecting.load(); }, 10s));
    ASSERT_EQ(connect.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "the connect did not wait";
    // Datagram sends on the same endpoint meanwhile.
    std::vector<double> ms;
    uint8_t b[32] = {};
    for (int i = 0; i < 20; i++) {
      auto t0 = std::chrono::steady_clock::now();
      EXPECT_EQ(qel_send(dh, b, sizeof b, 0), 0);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    EXPECT_LT(ms[ms.size() / 2], 10.0) << "median send time while another thread connects";
    EXPECT_LT(ms.back(), 1000.0);
    EXPECT_EQ(connect.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // The address appears on the peer without a listener: the next SYN
    // draws a reset and the connect ends.
    ASSERT_TRUE(net.run(Role::peer, {"ip", "addr", "add", "198.19.5.5/32", "dev", "lo"}, 10s).ok());
    ASSERT_EQ(connect.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(connect.get(), ECONNREFUSED);
    uint8_t r[64];
    EXPECT_EQ(recv(udp.fd(), r, sizeof r, 0), 32) << "the datagrams never arrived";
  });
}

}  // namespace
}  // namespace tcpchan
