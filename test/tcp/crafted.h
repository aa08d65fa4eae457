// Crafted frames from a namespace of the test network, and what answers
// them on an interface there.
//
// Injector: one scapy process in the namespace (started once, fed a line per
// frame) sends IPv4 datagrams with any source through a raw socket: TCP
// segments of any sequence numbers and flags, ICMP echo requests and UDP
// datagrams, either with a loose or strict source route. Wire: a packet
// socket on one interface of the namespace that reads what arrives there (frames the
// namespace sends itself are left out). A test sends its frame, then an
// echo request as a marker, and reads the wire up to the marker's reply:
// whatever the frame drew has arrived by then, with no sleep.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "netfixture.h"

namespace crafted {

using namespace qel::testnet;

// One IPv4 datagram read from the wire, as far as the tests look at it.
struct Seen {
  uint32_t saddr = 0, daddr = 0;  // network order
  uint8_t protocol = 0;
  int64_t at_ns = 0;  // when it arrived (CLOCK_REALTIME)
  // TCP (host order):
  uint16_t sport = 0, dport = 0;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint32_t payload = 0;
  std::vector<uint8_t> options;  // the option bytes as sent
  // ICMP:
  uint8_t icmp_type = 0;
  uint16_t icmp_id = 0;
};

constexpr uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10;

// What a Linux socket knows of its connection: the next sequence number it
// sends (the other end's expected one), the next it expects, and the other
// end's advertised window. Taken in repair mode, left without a window
// probe. False when the kernel refused.
struct KernelView {
  uint32_t snd_nxt = 0, rcv_nxt = 0, snd_wnd = 0;
};
bool kernel_view(int fd, KernelView *v);

class Injector {
 public:
  // Starts scapy in `where`; ok() once it is ready.
  Injector(NetFixture &net, Role where);
  ~Injector();
  Injector(const Injector &) = delete;
  Injector &operator=(const Injector &) = delete;
  bool ok() const { return ok_; }
  const std::string &error() const { return error_; }

  // route: "", "lsrr" or "ssrr" (a source route naming the sender). True
  // once the datagram is sent.
  bool tcp(const char *src, const char *dst, uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack,
           const char *flags, const char *route = "");
  // A segment with data and option bytes sent as they are, however
  // malformed (a multiple of four bytes; false otherwise).
  bool tcp(const char *src, const char *dst, uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack,
           const char *flags, const std::vector<uint8_t> &options, const std::string &data);
  bool udp(const char *src, const char *dst, uint16_t sport, uint16_t dport, const char *route = "");
  bool echo(const char *src, const char *dst, uint16_t ident, const char *route = "");

 private:
  bool command(const std::string &line);
  bool ok_ = false;
  std::string error_;
  int to_ = -1, from_ = -1;
  pid_t pid_ = -1;
};

class Wire {
 public:
  Wire(NetFixture &net, Role where, const char *ifname);
  ~Wire();
  Wire(const Wire &) = delete;
  Wire &operator=(const Wire &) = delete;
  bool ok() const { return fd_ >= 0; }
  // Reads datagrams, each passed to `done`, until it holds for one; false
  // when the time ran out first.
  bool until(const std::function<bool(const Seen &)> &done, Millis timeout = Millis(20000));
  // The datagrams before the echo reply of `ident` from `from` (network
  // order); false in *got when it never came.
  std::vector<Seen> until_echo_reply(uint32_t from, uint16_t ident, bool *got);

 private:
  int fd_ = -1;
};

}  // namespace crafted
