// New connections on the stack's listener: a SYN crafted in the peer
// namespace onto a 4-tuple the server holds in TIME_WAIT, with a sequence
// number beyond the old connection's (beside the same against a Linux
// listener in the peer namespace, over its loopback), and handshakes that
// complete while the listener's queue is full: the connections proceed and
// no RST is sent.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "crafted.h"
#include "tcp_host.h"

namespace tcptest {
namespace {

using crafted::Seen;

constexpr uint16_t kStackPort = 4300, kLinuxPort = 4301;

// The peer namespace's kernel answers the stack's SYN|ACK to a crafted
// client port, which no socket of it holds, with a RST: its RSTs are kept
// in (nftables), as if the crafted client were a host of its own.
bool drop_peer_resets(NetFixture &net) {
  std::string rules = net.dir() + "/no-resets.nft";
  FILE *f = fopen(rules.c_str(), "w");
  if (!f) return false;
  fputs("table ip qeltest {\n  chain out {\n    type filter hook output priority 0;\n    tcp flags rst drop\n  }\n}\n", f);
  fclose(f);
  return net.run(Role::peer, {"nft", "-f", rules}, Millis(20000)).ok();
}

// The state of the peer namespace's socket on local port `port` (the
// kernel's number, 0 when none).
int peer_state(NetFixture &net, uint16_t local, uint16_t remote) {
  auto st = net.in_thread(Role::peer, [&] {
    std::ifstream in("/proc/thread-self/net/tcp");
    std::string line;
    char l[8], r[8];
    snprintf(l, sizeof l, ":%04X", local);
    snprintf(r, sizeof r, ":%04X", remote);
    while (std::getline(in, line)) {
      std::istringstream w(line);
      std::string sl, la, ra, s;
      w >> sl >> la >> ra >> s;
      if (la.size() > 5 && la.substr(la.size() - 5) == l && ra.substr(ra.size() - 5) == r)
        return static_cast<int>(std::stoul(s, nullptr, 16));
    }
    return 0;
  });
  return st ? *st : -1;
}

class Reopen : public ::testing::Test {
 protected:
  static NetFixture *net;
  static crafted::Injector *inject;
  static std::string setup_error;

  static void SetUpTestSuite() {
    net = new NetFixture(NetOptions{.plain = true});
    setup_error = start_stack_in_dut(*net);
    if (!setup_error.empty()) return;
    inject = new crafted::Injector(*net, Role::peer);
    if (!inject->ok()) setup_error = inject->error();
    else if (!drop_peer_resets(*net))
      setup_error = "nft cannot keep the peer's resets in";
  }
  static void TearDownTestSuite() {
    delete inject;
    inject = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(setup_error.empty()) << setup_error; }
};

NetFixture *Reopen::net = nullptr;
crafted::Injector *Reopen::inject = nullptr;
std::string Reopen::setup_error;

// One side's listener and what the test does with it: the stack's over the
// packet-socket interface, or Linux's on the peer's loopback.
struct Server {
  virtual ~Server() = default;
  virtual const char *ip() = 0;
  virtual uint16_t port() = 0;
  virtual const char *wire() = 0;
  // The next connection within 10 s: an opaque handle, or null.
  virtual void *accept() = 0;
  virtual void close_conn(void *c) = 0;
};

struct StackServer : Server {
  StackTcp l;
  NetFixture &net;
  explicit StackServer(NetFixture &n) : net(n) {
    EXPECT_EQ(l.listen(kStackPort), 0);
    EXPECT_EQ(l.set_timeouts(10000), 0);
  }
  const char *ip() override { return net.dut_ip(); }
  uint16_t port() override { return kStackPort; }
  const char *wire() override { return net.peer_ifname(); }
  void *accept() override {
    int error = 0;
    void *c = l.accept(&error);
    return error ? nullptr : c;
  }
  void close_conn(void *c) override { bsd_socket_close(c); }
};

struct LinuxServer : Server {
  Peer l;
  explicit LinuxServer(NetFixture &n) : l(n) { EXPECT_EQ(l.listen("127.0.0.1", kLinuxPort), 0); }
  const char *ip() override { return "127.0.0.1"; }
  uint16_t port() override { return kLinuxPort; }
  const char *wire() override { return "lo"; }
  void *accept() override {
    pollfd p = {l.fd(), POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return nullptr;
    int fd = accept4(l.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    return fd < 0 ? nullptr : new Peer(fd);
  }
  void close_conn(void *c) override { delete static_cast<Peer *>(c); }
};

std::unique_ptr<Server> server(NetFixture &net, bool stack) {
  if (stack) return std::make_unique<StackServer>(net);
  return std::make_unique<LinuxServer>(net);
}

// The server closes first and holds the 4-tuple in TIME_WAIT; a SYN beyond
// the old connection's sequence space reopens it: SYN|ACK, the client's
// ACK, and the listener accepts the new connection. No RST.
TEST_F(Reopen, SynOntoTimeWaitOpensANewConnection) {
  for (bool stack : {true, false}) {
    SCOPED_TRACE(stack ? "stack" : "Linux");
    std::unique_ptr<Server> srv = server(*net, stack);
    const uint16_t client_port = stack ? 4310 : 4311;
    const char *client_ip = stack ? net->peer_ip() : "127.0.0.1";
    crafted::KernelView v;
    {
      Peer c(*net);
      int on = 1;
      setsockopt(c.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in me = sin_of(client_ip, client_port);
      ASSERT_EQ(bind(c.fd(), reinterpret_cast<sockaddr *>(&me), sizeof me), 0) << strerror(errno);
      ASSERT_EQ(c.connect(srv->ip(), srv->port()), 0);
      void *s = srv->accept();
      ASSERT_NE(s, nullptr);
      srv->close_conn(s);
      ASSERT_TRUE(c.at_end()) << "the server's FIN";
      ASSERT_TRUE(crafted::kernel_view(c.fd(), &v)) << strerror(errno);
    }
    // The client's FIN acknowledged: its socket is gone and the server's
    // side waits in TIME_WAIT.
    ASSERT_TRUE(wait_until([&] { return peer_state(*net, client_port, srv->port()) == 0; }, Millis(10000)));

    crafted::Wire wire(*net, Role::peer, srv->wire());
    ASSERT_TRUE(wire.ok());
    const uint32_t isn = v.snd_nxt + 1 + 100000;
    ASSERT_TRUE(inject->tcp(client_ip, srv->ip(), client_port, srv->port(), isn, 0, "S"));
    uint32_t iss = 0;
    ASSERT_TRUE(wire.until([&](const Seen &s) {
      if (s.sport != srv->port() || s.dport != client_port) return false;
      EXPECT_EQ(s.flags & (crafted::SYN | crafted::ACK | crafted::RST), crafted::SYN | crafted::ACK);
      EXPECT_EQ(s.ack, isn + 1);
      iss = s.seq;
      return true;
    })) << "no SYN|ACK";
    ASSERT_TRUE(inject->tcp(client_ip, srv->ip(), client_port, srv->port(), isn + 1, iss + 1, "A"));
    static uint16_t ident = 2000;
    ident++;
    ASSERT_TRUE(inject->echo(client_ip, srv->ip(), ident));
    bool got = false;
    for (const Seen &s : wire.until_echo_reply(inet_addr(srv->ip()), ident, &got))
      EXPECT_FALSE(s.protocol == IPPROTO_TCP && s.sport == srv->port() && (s.flags & crafted::RST))
          << "RST seq " << s.seq;
    EXPECT_TRUE(got) << "no answer to the marker echo";
    void *s = srv->accept();
    EXPECT_NE(s, nullptr) << "the reopened connection was not accepted";
    if (s) srv->close_conn(s);
  }
}

// More clients connect than the listener's queue holds while the program
// does not accept: as Linux does, the stack leaves the handshakes beyond the
// queue unfinished (never a RST), the clients send their SYNs again, and
// once the program accepts every client connects and its request arrives.
TEST_F(Reopen, FullAcceptQueueDefersHandshakes) {
  constexpr int kClients = 6;
  constexpr uint16_t kPort = 4320;
  StackTcp l;
  sockaddr_in a = sin_of("0.0.0.0", kPort);
  ASSERT_EQ(bsd_socket_bind(l.so(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(bsd_socket_listen(l.so(), 1), 0);  // two completed connections fit
  ASSERT_EQ(l.set_timeouts(30000), 0);
  crafted::Wire wire(*net, Role::peer, net->peer_ifname());
  crafted::Wire at_dut(*net, Role::dut, net->dut_ifname());
  ASSERT_TRUE(wire.ok() && at_dut.ok());
  std::vector<std::unique_ptr<Peer>> clients;
  for (int i = 0; i < kClients; i++) clients.push_back(std::make_unique<Peer>(*net, 30));
  std::vector<int> connected(kClients, -1);
  std::vector<char> sent(kClients, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; i++)
    threads.emplace_back([&, i] {
      connected[static_cast<size_t>(i)] = clients[static_cast<size_t>(i)]->connect(net->dut_ip(), kPort);
      std::string req = "request " + std::to_string(i);
      sent[static_cast<size_t>(i)] = connected[static_cast<size_t>(i)] == 0 &&
                                     clients[static_cast<size_t>(i)]->send_all(Bytes(req.begin(), req.end()));
    });
  // Not accepting until a client sends a segment again (seen arriving at
  // dut): its SYN left unanswered while the queue is full, or, when its
  // SYN was answered before the queue filled, its handshake's ACK or its
  // request, which the stack leaves in the cache.
  std::set<std::tuple<uint16_t, uint32_t, uint8_t, uint32_t>> seen;
  ASSERT_TRUE(at_dut.until([&](const Seen &s) {
    if (s.protocol != IPPROTO_TCP || s.dport != kPort) return false;
    return !seen.insert({s.sport, s.seq, s.flags, s.payload}).second;
  })) << "no client sent a segment again";
  // Accepted in whatever order they completed; each request whole.
  std::vector<bool> arrived(kClients);
  for (int i = 0; i < kClients; i++) {
    int error = 0;
    void *c = l.accept(&error);
    ASSERT_EQ(error, 0) << "accept " << i;
    StackTcp conn(c);
    EXPECT_EQ(conn.set_timeouts(30000), 0);
    Bytes b = conn.recv_n(9);
    std::string req(b.begin(), b.end());
    ASSERT_EQ(req.substr(0, 8), "request ") << "accept " << i;
    arrived[static_cast<size_t>(req[8] - '0')] = true;
  }
  for (std::thread &t : threads) t.join();
  for (int i = 0; i < kClients; i++) {
    EXPECT_EQ(connected[static_cast<size_t>(i)], 0) << "client " << i;
    EXPECT_TRUE(sent[static_cast<size_t>(i)]) << "client " << i;
    EXPECT_TRUE(arrived[static_cast<size_t>(i)]) << "client " << i;
  }
  ASSERT_TRUE(inject->echo(net->peer_ip(), net->dut_ip(), 3001));
  bool got = false;
  for (const Seen &s : wire.until_echo_reply(inet_addr(net->dut_ip()), 3001, &got))
    EXPECT_FALSE(s.protocol == IPPROTO_TCP && s.sport == kPort && (s.flags & crafted::RST)) << "RST seq " << s.seq;
  EXPECT_TRUE(got);
  for (auto &c : clients) {
    int e = 0;
    socklen_t len = sizeof e;
    getsockopt(c->fd(), SOL_SOCKET, SO_ERROR, &e, &len);
    EXPECT_EQ(e, 0) << "a client was reset";
  }
}

}  // namespace
}  // namespace tcptest
