// TCP over the in-memory link: segments built from a header struct and
// taken apart again, field checks for them, a scripted peer that keeps
// its side's sequence numbers, and stack sockets driven through the
// socket layer (listen, accept, stream send and receive, close).
//
// Time is the tests' own (pkt::step_ticks). A test ends with every
// connection gone: TcpTest::TearDown lets the stack's deferred releases
// and TIME_WAITs run out before the counters are compared.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "../stack/pkt.h"
#include "bsd/netinet/tcp.h"
#include "bsd/netinet/tcp_var.h"

namespace tcppkt {

using pkt::Bytes;

struct Opts {
  int mss = -1;      // -1: absent
  int wscale = -1;
  bool sackperm = false;
  bool ts = false;
  uint32_t tsval = 0;
  uint32_t tsecr = 0;
  std::vector<std::pair<uint32_t, uint32_t>> sacks;
  Bytes raw;          // when set, written as it is instead
};

// The options a Linux peer puts in its SYN.
Opts linux_syn_opts(uint32_t tsval = 1000);

struct Tcp {
  uint16_t sport = 40000;
  uint16_t dport = 80;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = bsd::TH_ACK;
  uint16_t win = 65535;
  uint16_t urp = 0;
  Opts opts;
  int off = -1;       // data offset in words; default the real one
  bool bad_sum = false;
};
Bytes tcp(const Tcp &h, uint32_t src, uint32_t dst, const Bytes &data);
Bytes tcp_frame(const Tcp &h, const Bytes &data = {}, pkt::Ip iph = {});

// A captured segment taken apart (host order).
struct Seg {
  bool ok = false;
  uint16_t sport = 0, dport = 0;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t win = 0;
  uint16_t urp = 0;
  int off = 0;
  Opts opts;          // as parsed
  Bytes data;
  bool sum_ok = false;
  // Sequence space taken: data plus SYN and FIN.
  uint32_t len() const;
};
Seg seg_of(const Bytes &frame);
std::string flags_str(uint8_t f);

pkt::Check tcp_ports(uint16_t sport, uint16_t dport);
pkt::Check tcp_flags(uint8_t flags);
pkt::Check tcp_seq(uint32_t seq);
pkt::Check tcp_ack(uint32_t ack);
pkt::Check tcp_win(uint16_t win);
pkt::Check tcp_sum_ok();
pkt::Check tcp_data(const Bytes &data);
pkt::Check tcp_data_len(size_t n);
pkt::Check tcp_opt_mss(int mss);         // -1: absent
pkt::Check tcp_opt_wscale(int shift);    // -1: absent
pkt::Check tcp_opt_sackperm(bool present);
pkt::Check tcp_opt_ts(bool present);
pkt::Check tcp_opt_sacks(std::vector<std::pair<uint32_t, uint32_t>> blocks);

// ---- stack sockets ----------------------------------------------------------------------------------

// A TCP socket of the stack (created, or taken from a listener's queue).
class Sock {
 public:
  Sock();  // a new socket
  explicit Sock(bsd::socket *adopt) : so_(adopt) {}
  explicit Sock(std::nullptr_t) {}  // none yet
  ~Sock();
  Sock(const Sock &) = delete;
  Sock &operator=(const Sock &) = delete;
  Sock(Sock &&o) noexcept : so_(o.so_) { o.so_ = nullptr; }
  Sock &operator=(Sock &&o) noexcept {
    if (this != &o) {
      close();
      so_ = o.so_;
      o.so_ = nullptr;
    }
    return *this;
  }

  bsd::socket *so() const { return so_; }
  bsd::inpcb *inp() const;
  bsd::tcpcb *tp() const;
  int state() const;

  int bind(uint32_t addr, uint16_t port);
  int listen(int backlog = 16);
  int connect(uint32_t addr, uint16_t port);
  // The first completed connection, or an empty Sock; soaccept's result
  // in *error (expected to be 0 when error is null).
  Sock accept(int *error = nullptr);
  // Whole-buffer send through sosend: the error, the bytes queued in *n.
  int send(const Bytes &data, int flags = 0, size_t *n = nullptr);
  // Non-blocking unless flags say otherwise; the error in *error.
  Bytes recv(size_t room = 1 << 20, int flags = bsd::MSG_DONTWAIT, int *error = nullptr);
  int shutdown(int how);
  int setopt_int(int level, int name, int v);
  int getopt_int(int level, int name, int *v);
  int error() const;  // so_error
  void close();

 private:
  bsd::socket *so_ = nullptr;
};

// ---- the scripted peer ---------------------------------------------------------------------------------

// The remote end of one connection: its ports, its sequence numbers and
// what it knows of ours.
struct Peer {
  uint16_t port = 40000;      // the peer's
  uint16_t dut_port = 80;     // the stack's
  uint32_t snd_nxt = 0;       // peer's next sequence number
  uint32_t rcv_nxt = 0;       // the stack's next expected by the peer (what it ACKs)
  uint16_t win = 65535;
  bool ts = false;            // timestamps agreed
  uint32_t ts_clock = 5000;   // the peer's timestamp clock
  uint32_t ts_recent = 0;     // the stack's last tsval

  // Sends a segment with the peer's current numbers (flags, data and
  // options as given); SYN and FIN and the data advance snd_nxt.
  void send(pkt::Link *link, uint8_t flags, const Bytes &data = {}, Opts opts = {});
  // Like send, with explicit numbers and nothing advanced.
  void send_raw(pkt::Link *link, Tcp h, const Bytes &data = {});
  // Takes the stack's next segment and learns from it (its timestamp).
  Seg take(pkt::Link *link);
  Tcp header(uint8_t flags) const;
};

// The peer as a receiver: what arrived in order (the stream), what waits
// beyond a gap, and the ACK with SACK blocks (newest first) it owes.
struct Receiver {
  Bytes stream;                                       // delivered in order
  std::vector<std::pair<uint32_t, Bytes>> ooo;        // beyond rcv_nxt, by sequence
  uint32_t last_start = 0, last_end = 0;              // the newest out-of-order block
  bool sack = true;

  // Takes a segment (data only) into the peer's view; advances p.rcv_nxt.
  void deliver(Peer &p, const Seg &s);
  std::vector<std::pair<uint32_t, uint32_t>> blocks() const;
  // An ACK of everything in order, with SACK blocks; on a segment of the
  // peer's own data when data is given.
  void ack(pkt::Link *link, Peer &p, const Bytes &data = {});
};

// ---- the fixture -------------------------------------------------------------------------------------------

class TcpTest : public pkt::StackTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A connection the peer opens to a listener on dut_port: SYN, the
  // stack's SYN|ACK (checked), the ACK; then accept. With syn_opts the
  // peer offers those options, else Linux's.
  Sock open_passive(Sock &listener, Peer &p, const Opts *syn_opts = nullptr);
  // A connection the stack opens to the peer: connect, its SYN (checked),
  // the peer's SYN|ACK with Linux's options, the stack's ACK.
  Sock open_active(Peer &p, bool peer_opts = true);
  // An orderly end: the stack closes, the peer ACKs its FIN and sends its
  // own, and takes the last ACK (the stack's side then waits in TIME_WAIT).
  void finish(Sock &s, Peer &p);
  // Steps the clock until every closed connection is released and every
  // TIME_WAIT has run out.
  void settle();

  int tcbs_at_start = 0;
};

// One established connection: a listener on port 80 and the connection the
// peer opened to it. An established connection left at the end is closed
// in order.
class ConnTest : public TcpTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Opens it (again) with the peer's SYN options.
  void open(const Opts *syn_opts = nullptr);

  Sock l{nullptr}, s{nullptr};
  Peer p;
};

}  // namespace tcppkt
