// Forged IPv4 datagrams against the stack (over the packet-socket test
// interface): echo requests, TCP SYNs and UDP datagrams crafted in the
// peer namespace with scapy that carry a loose or strict source route, or
// the stack's own address as their source, and SYNs with malformed option
// lists, beside the same frames sent to Linux in the peer namespace (over
// its loopback) where Linux has an answer. What the stack sends back is
// read on the peer's wire up to a marker echo; a UDP datagram is looked
// for at a bound socket once the marker is answered.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bsd/kern/unet_api.h"
#include "crafted.h"
#include "tcp_host.h"

namespace tcptest {
namespace {

using crafted::Seen;

class ForgedIp : public StackInDutSuite {
 protected:
  static crafted::Injector *inject;
  static StackTcp *listener;
  static Peer *linux_listener;
  static void *stack_udp;
  static int linux_udp;
  static constexpr uint16_t kStackPort = 4300, kLinuxPort = 4301, kUdpPort = 4302;

  static void SetUpTestSuite() {
    if (!start_suite()) return;
    listener = new StackTcp;
    linux_listener = new Peer(*net);
    if (listener->listen(kStackPort) != 0 || linux_listener->listen("127.0.0.1", kLinuxPort) != 0)
      setup_error = "cannot listen";
    sockaddr_in any = sin_of("0.0.0.0", kUdpPort), lo = sin_of("127.0.0.1", kUdpPort);
    linux_udp = net->socket_in(Role::peer, AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (bsd_socket_create(AF_INET, SOCK_DGRAM, 0, &stack_udp) != 0 ||
        bsd_socket_bind(stack_udp, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0 || linux_udp < 0 ||
        bind(linux_udp, reinterpret_cast<sockaddr *>(&lo), sizeof lo) != 0)
      setup_error = "cannot bind the UDP sockets";
    inject = new crafted::Injector(*net, Role::peer);
    if (!inject->ok()) setup_error = inject->error();
  }
  static void TearDownTestSuite() {
    delete inject;
    inject = nullptr;
  }

  enum class Kind { echo, syn, udp };

  // Whether a datagram waits at the UDP socket (taken off it).
  static bool udp_delivered(bool to_stack) {
    char buf[64];
    if (to_stack) return bsd_udp_socket_recvfrom(stack_udp, buf, sizeof buf, MSG_DONTWAIT, nullptr, nullptr) > 0;
    return recv(linux_udp, buf, sizeof buf, MSG_DONTWAIT) > 0;
  }

  // Runs `send` (frames towards dst), then sends a marker from
  // marker_src; what dst sent on the wire before the marker's reply.
  static std::vector<Seen> exchange(const char *dst, const std::function<void()> &send, const char *marker_src) {
    bool to_stack = std::string(dst) == net->dut_ip();
    crafted::Wire wire(*net, Role::peer, to_stack ? net->peer_ifname() : "lo");
    EXPECT_TRUE(wire.ok());
    send();
    static uint16_t marker = 2000;
    EXPECT_TRUE(inject->echo(marker_src, dst, ++marker));
    bool got = false;
    uint32_t from = inet_addr(dst);
    auto seen = wire.until_echo_reply(from, marker, &got);
    EXPECT_TRUE(got) << "no answer to the marker echo";
    std::vector<Seen> out;
    for (const Seen &x : seen)
      if (x.saddr == from) out.push_back(x);
    return out;
  }

  static uint16_t next_port() {
    static uint16_t sport = 41000;
    return ++sport;
  }

  static bool is_syn_ack(const Seen &s, uint16_t sport, uint16_t dport) {
    return s.protocol == IPPROTO_TCP && s.sport == sport && s.dport == dport &&
           (s.flags & (crafted::SYN | crafted::ACK)) == (crafted::SYN | crafted::ACK);
  }

  // Sends the frame from `src` to `dst` (the stack when dst is dut's
  // address), then a marker from `marker_src`; whether the frame was
  // answered on the wire before the marker's reply.
  static bool answered(Kind kind, const char *src, const char *dst, const char *route, const char *marker_src) {
    bool to_stack = std::string(dst) == net->dut_ip();
    static uint16_t ident = 3000;
    uint16_t probe = ++ident, from_port = next_port();
    uint16_t to_port = to_stack ? kStackPort : kLinuxPort;
    auto seen = exchange(
        dst,
        [&] {
          if (kind == Kind::echo)
            EXPECT_TRUE(inject->echo(src, dst, probe, route));
          else if (kind == Kind::syn)
            EXPECT_TRUE(inject->tcp(src, dst, from_port, to_port, 1000, 0, "S", route));
          else
            EXPECT_TRUE(inject->udp(src, dst, from_port, kUdpPort, route));
        },
        marker_src);
    // The datagram came in before the marker and went the same way.
    if (kind == Kind::udp) return udp_delivered(to_stack);
    for (const Seen &s : seen) {
      if (kind == Kind::echo && s.protocol == IPPROTO_ICMP && s.icmp_type == 0 && s.icmp_id == probe) return true;
      if (kind == Kind::syn && is_syn_ack(s, to_port, from_port)) return true;
    }
    return false;
  }

  // The options of the SYN|ACK that answers a SYN with these option
  // bytes, as "mss wscale sackOK ts" (those present), or "none" when no
  // SYN|ACK came.
  static std::string syn_ack_options(bool to_stack, const std::vector<uint8_t> &opts) {
    const char *addr = to_stack ? net->dut_ip() : "127.0.0.1";
    const char *src = to_stack ? net->peer_ip() : "127.0.0.1";
    uint16_t from_port = next_port(), to_port = to_stack ? kStackPort : kLinuxPort;
    auto seen = exchange(
        addr, [&] { EXPECT_TRUE(inject->tcp(src, addr, from_port, to_port, 1000, 0, "S", opts, "")); }, src);
    for (const Seen &s : seen) {
      if (!is_syn_ack(s, to_port, from_port)) continue;
      // Which kinds came, in a fixed order (each host lays them out its way).
      bool has[9] = {};
      const std::vector<uint8_t> &o = s.options;
      for (size_t i = 0; i < o.size() && o[i] != 0;) {
        if (o[i] == 1) {
          i++;
          continue;
        }
        if (i + 1 >= o.size() || o[i + 1] < 2) break;
        if (o[i] < 9) has[o[i]] = true;
        i += o[i + 1];
      }
      std::string out;
      for (auto [kind, name] : {std::pair{2, "mss"}, {3, "wscale"}, {4, "sackOK"}, {8, "ts"}})
        if (has[kind]) out += std::string(out.empty() ? "" : " ") + name;
      return out;
    }
    return "none";
  }
};

crafted::Injector *ForgedIp::inject = nullptr;
StackTcp *ForgedIp::listener = nullptr;
Peer *ForgedIp::linux_listener = nullptr;
void *ForgedIp::stack_udp = nullptr;
int ForgedIp::linux_udp = -1;

TEST_F(ForgedIp, SourceRoutedAndSelfSourcedDatagramsGoUnanswered) {
  struct Row {
    const char *what;
    Kind kind;
    const char *route;
    bool own_source;  // the stack's own address as the source
    bool answered;
  };
  const Row rows[] = {
      {"echo", Kind::echo, "", false, true},
      {"echo, loose source route", Kind::echo, "lsrr", false, false},
      {"echo, strict source route", Kind::echo, "ssrr", false, false},
      {"echo from the stack's address", Kind::echo, "", true, false},
      {"SYN", Kind::syn, "", false, true},
      {"SYN, loose source route", Kind::syn, "lsrr", false, false},
      {"SYN, strict source route", Kind::syn, "ssrr", false, false},
      {"SYN from the stack's address", Kind::syn, "", true, false},
      {"UDP", Kind::udp, "", false, true},
      {"UDP, loose source route", Kind::udp, "lsrr", false, false},
      {"UDP, strict source route", Kind::udp, "ssrr", false, false},
      {"UDP from the stack's address", Kind::udp, "", true, false},
  };
  std::printf("%-32s | %-10s | %s\n", "frame", "stack", "Linux");
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    const char *dut = net->dut_ip(), *peer = net->peer_ip();
    bool stack = answered(r.kind, r.own_source ? dut : peer, dut, r.route, peer);
    // Linux on its loopback takes its own address as a source: no
    // reference for those rows.
    std::string kernel = "-";
    if (!r.own_source) {
      bool k = answered(r.kind, "127.0.0.1", "127.0.0.1", r.route, "127.0.0.1");
      kernel = k ? "taken" : "dropped";
      EXPECT_EQ(k, r.answered) << "Linux";
    }
    std::printf("%-32s | %-10s | %s\n", r.what, stack ? "taken" : "dropped", kernel.c_str());
    std::fflush(stdout);
    EXPECT_EQ(stack, r.answered);
  }
}

// A SYN whose option list is malformed is answered, as Linux answers it:
// the options before the fault are taken (the window scale and
// SACK-permitted the SYN|ACK echoes), none after it.
TEST_F(ForgedIp, SynsWithMalformedOptionListsAreAnsweredAsLinuxAnswersThem) {
  struct Row {
    const char *what;
    std::vector<uint8_t> opts;
    const char *answer;
  };
  const Row rows[] = {
      {"well formed", {2, 4, 5, 0xb4, 1, 3, 3, 7, 4, 2, 1, 1}, "mss wscale sackOK"},
      {"a zero length", {2, 4, 5, 0xb4, 4, 2, 8, 0, 3, 3, 7, 1}, "mss sackOK"},
      {"a length beyond the header", {2, 4, 5, 0xb4, 1, 3, 3, 7, 4, 2, 8, 10}, "mss wscale sackOK"},
      {"SACK-permitted of length 1", {2, 4, 5, 0xb4, 4, 1, 3, 3, 7, 1, 1, 1}, "mss"},
      {"a truncated option after window scale", {2, 4, 5, 0xb4, 1, 3, 3, 7, 1, 1, 1, 2}, "mss wscale"},
      {"a zero length first", {8, 0, 2, 4, 5, 0xb4, 1, 1}, "mss"},
  };
  std::printf("%-40s | %-20s | %s\n", "SYN options", "stack's SYN|ACK", "Linux's SYN|ACK");
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    std::string stack = syn_ack_options(true, r.opts), kernel = syn_ack_options(false, r.opts);
    std::printf("%-40s | %-20s | %s\n", r.what, stack.c_str(), kernel.c_str());
    std::fflush(stdout);
    EXPECT_EQ(stack, r.answer);
    EXPECT_EQ(kernel, r.answer) << "Linux";
  }
}

}  // namespace
}  // namespace tcptest
