// TCP over the in-memory link: see tcp_pkt.h.

#include "tcp_pkt.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "bsd/netinet/in_pcb.h"
#include "bsd/netinet/tcp_syncache.h"
#include "bsd/sys/malloc.h"
#include "bsd/sys/proc.h"
#include "bsd/sys/socketvar.h"
#include "bsd/sys/uio.h"

namespace tcppkt {

using pkt::Check;
using pkt::Frame;

namespace {

// Writes big-endian and does not grow the buffer, so both bytes must already exist; add32 appends
// instead.
void put16(Bytes &b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
void add32(Bytes &b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t *p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The TCP pseudo-header sum (host-order partial), addresses in network order.
uint32_t pseudo(uint32_t src, uint32_t dst, size_t len) {
  uint32_t s = __builtin_bswap32(src), d = __builtin_bswap32(dst);
  return (s >> 16) + (s & 0xffff) + (d >> 16) + (d & 0xffff) + 6 + static_cast<uint32_t>(len);
}

// Each group is padded with NOPs (kind 1) to a multiple of four, so the parts can be combined
// freely. The options of linux_syn_opts come to 4 (MSS) + 12 (SACK-permitted and timestamp) + 4
// (window scale) = 20 bytes. Raw bytes bypass all of this, including the final padding, so a test
// can send malformed options.
Bytes encode(const Opts &o) {
  if (!o.raw.empty()) return o.raw;
  Bytes b;
  if (o.mss >= 0) b.insert(b.end(), {2, 4, static_cast<uint8_t>(o.mss >> 8), static_cast<uint8_t>(o.mss)});
  // SACK-permitted takes the two bytes that would otherwise be NOPs before the timestamp, so both
  // together still cost 12 bytes.
  if (o.sackperm && o.ts) {
    b.insert(b.end(), {4, 2, 8, 10});
  } else if (o.ts) {
    b.insert(b.end(), {1, 1, 8, 10});
  } else if (o.sackperm) {
    b.insert(b.end(), {1, 1, 4, 2});
  }
  if (o.ts) {
    add32(b, o.tsval);
    add32(b, o.tsecr);
  }
  if (o.wscale >= 0) b.insert(b.end(), {1, 3, 3, static_cast<uint8_t>(o.wscale)});
  if (!o.sacks.empty()) {
    // The length byte covers kind, length and 8 bytes per block, but not the two NOPs: three
    // blocks give 2 + 24 = 26, and 28 bytes on the wire.
    b.insert(b.end(), {1, 1, 5, static_cast<uint8_t>(2 + 8 * o.sacks.size())});
    for (auto &s : o.sacks) {
      add32(b, s.first);
      add32(b, s.second);
    }
  }
  while (b.size() % 4) b.push_back(0);
  return b;
}

// Stops at the first malformed option and keeps what was parsed before it. An option with a known
// kind but an unexpected length is skipped and its field keeps the default, so it reads as absent.
Opts decode(const uint8_t *p, size_t n) {
  Opts o;
  size_t i = 0;
  while (i < n) {
    uint8_t kind = p[i];
    if (kind == 0) break;
    if (kind == 1) {
      i++;
      continue;
    }
    // The length byte must exist, be at least 2 and stay within the n bytes. A length of 0 would
    // otherwise leave i where it is and loop forever.
    if (i + 1 >= n || p[i + 1] < 2 || i + p[i + 1] > n) break;
    uint8_t len = p[i + 1];
    const uint8_t *v = p + i + 2;
    if (kind == 2 && len == 4) o.mss = get16(v);
    if (kind == 3 && len == 3) o.wscale = v[0];
    if (kind == 4 && len == 2) o.sackperm = true;
    if (kind == 8 && len == 10) {
      o.ts = true;
      o.tsval = get32(v);
      o.tsecr = get32(v + 4);
    }
    if (kind == 5)
      for (size_t k = 0; k + 8 <= static_cast<size_t>(len - 2); k += 8) o.sacks.push_back({get32(v + k), get32(v + k + 4)});
    i += len;
  }
  return o;
}

template <typename T>
std::string differ(const char *what, const T &got, const T &want) {
  if (got == want) return {};
  std::ostringstream o;
  o << what << ": got " << got << ", want " << want;
  return o.str();
}

// Runs a check on the TCP segment of a frame.
template <typename F>
Check on_seg(F f) {
  return [f](const Frame &fr) -> std::string {
    Seg s = seg_of(fr.raw);
    if (!s.ok) return "no TCP segment";
    return f(s);
  };
}

}  // namespace

Opts linux_syn_opts(uint32_t tsval) {
  Opts o;
  o.mss = 1460;
  o.sackperm = true;
  o.ts = true;
  o.tsval = tsval;
  o.wscale = 7;
  return o;
}

uint32_t Seg::len() const {
  return static_cast<uint32_t>(data.size()) + ((flags & bsd::TH_SYN) ? 1 : 0) + ((flags & bsd::TH_FIN) ? 1 : 0);
}

// Addresses are in network order, as pseudo expects. They enter only the checksum and must equal
// those in the IP header, which tcp_frame ensures by taking both from the same pkt::Ip.
Bytes tcp(const Tcp &h, uint32_t src, uint32_t dst, const Bytes &data) {
  Bytes opts = encode(h.opts);
  Bytes b(20);
  put16(b, 0, h.sport);
  put16(b, 2, h.dport);
  for (int i = 0; i < 4; i++) {
    b[4 + i] = static_cast<uint8_t>(h.seq >> (24 - 8 * i));
    b[8 + i] = static_cast<uint8_t>(h.ack >> (24 - 8 * i));
  }
  // An explicit offset is written even if it disagrees with the real header length. Otherwise 20
  // bytes of options give (20 + 20) / 4 = 10 words, so byte 12 becomes 0xa0.
  int words = h.off >= 0 ? h.off : static_cast<int>((20 + opts.size()) / 4);
  b[12] = static_cast<uint8_t>(words << 4);
  b[13] = h.flags;
  put16(b, 14, h.win);
  put16(b, 18, h.urp);
  b.insert(b.end(), opts.begin(), opts.end());
  b.insert(b.end(), data.begin(), data.end());
  // The checksum bytes at 16 are still zero here, as the sum requires, and everything else is
  // already in place. A segment with a forced offset therefore still carries a valid checksum.
  uint16_t sum = pkt::cksum(b.data(), b.size(), pseudo(src, dst, b.size()));
  // Flipping some but not all bits cannot produce an equivalent ones' complement value, so the
  // receiver is sure to see a mismatch.
  if (h.bad_sum) sum = static_cast<uint16_t>(sum ^ 0x4242);
  put16(b, 16, sum);
  return b;
}

Bytes tcp_frame(const Tcp &h, const Bytes &data, pkt::Ip iph) {
  iph.proto = 6;
  return pkt::eth({}, pkt::ip(iph, tcp(h, iph.src, iph.dst, data)));
}

// ok is set only at the end, so each early return yields a segment marked unusable, though its
// fixed fields may already be filled in when the data offset is the problem. A wrong checksum does
// not clear ok; it shows only in sum_ok.
Seg seg_of(const Bytes &frame) {
  Seg s;
  Frame f = pkt::parse(frame);
  if (!f.has_ip || f.iph.ip_p != 6 || f.ip_payload.size() < 20) return s;
  const uint8_t *p = f.ip_payload.data();
  s.sport = get16(p);
  s.dport = get16(p + 2);
  s.seq = get32(p + 4);
  s.ack = get32(p + 8);
  s.off = p[12] >> 4;
  s.flags = p[13];
  s.win = get16(p + 14);
  s.urp = get16(p + 18);
  size_t hl = static_cast<size_t>(s.off) * 4;
  if (hl < 20 || hl > f.ip_payload.size()) return s;
  s.opts = decode(p + 20, hl - 20);
  s.data.assign(f.ip_payload.begin() + static_cast<long>(hl), f.ip_payload.end());
  // Summing a segment together with its own checksum field gives zero when the checksum is right.
  s.sum_ok = pkt::cksum(p, f.ip_payload.size(), pseudo(f.iph.ip_src.s_addr, f.iph.ip_dst.s_addr,
                                                        f.ip_payload.size())) == 0;
  s.ok = true;
  return s;
}

// Names run from the lowest bit up, so 0x12 becomes "SYN|ACK". Each bit has its own name, which
// lets tcp_flags compare the strings and still demand an exact match of all eight flags.
std::string flags_str(uint8_t f) {
  std::string s;
  const char *names[] = {"FIN", "SYN", "RST", "PSH", "ACK", "URG", "ECE", "CWR"};
  for (int i = 0; i < 8; i++)
    if (f & (1 << i)) s += (s.empty() ? "" : "|") + std::string(names[i]);
  return s.empty() ? "none" : s;
}

Check tcp_ports(uint16_t sport, uint16_t dport) {
  return on_seg([=](const Seg &s) {
    std::string e = differ("tcp sport", int{s.sport}, int{sport});
    return e.empty() ? differ("tcp dport", int{s.dport}, int{dport}) : e;
  });
}
Check tcp_flags(uint8_t flags) {
  return on_seg([=](const Seg &s) { return differ("tcp flags", flags_str(s.flags), flags_str(flags)); });
}
Check tcp_seq(uint32_t seq) {
  return on_seg([=](const Seg &s) { return differ("tcp seq", s.seq, seq); });
}
Check tcp_ack(uint32_t ack) {
  return on_seg([=](const Seg &s) { return differ("tcp ack", s.ack, ack); });
}
Check tcp_win(uint16_t win) {
  return on_seg([=](const Seg &s) { return differ("tcp window", int{s.win}, int{win}); });
}
Check tcp_sum_ok() {
  return on_seg([](const Seg &s) { return s.sum_ok ? std::string() : std::string("tcp checksum wrong"); });
}
Check tcp_data(const Bytes &data) {
  return on_seg([=](const Seg &s) {
    return s.data == data ? std::string()
                          : "tcp data differs: " + std::to_string(s.data.size()) + " bytes, want " +
                                std::to_string(data.size());
  });
}
Check tcp_data_len(size_t n) {
  return on_seg([=](const Seg &s) { return differ("tcp data length", s.data.size(), n); });
}
Check tcp_opt_mss(int mss) {
  return on_seg([=](const Seg &s) { return differ("mss option", s.opts.mss, mss); });
}
Check tcp_opt_wscale(int shift) {
  return on_seg([=](const Seg &s) { return differ("window scale option", s.opts.wscale, shift); });
}
Check tcp_opt_sackperm(bool present) {
  return on_seg([=](const Seg &s) { return differ("sack-permitted option", s.opts.sackperm, present); });
}
Check tcp_opt_ts(bool present) {
  return on_seg([=](const Seg &s) { return differ("timestamp option", s.opts.ts, present); });
}
Check tcp_opt_sacks(std::vector<std::pair<uint32_t, uint32_t>> blocks) {
  return on_seg([=](const Seg &s) {
    if (s.opts.sacks == blocks) return std::string();
    std::ostringstream o;
    o << "sack blocks:";
    for (auto &b : s.opts.sacks) o << " [" << b.first << "," << b.second << ")";
    o << ", want";
    for (auto &b : blocks) o << " [" << b.first << "," << b.second << ")";
    return o.str();
  });
}

// ---- stack sockets -----------------------------------------------------------------------------------

Sock::Sock() {
  int error = bsd::socreate(bsd::AF_INET, &so_, bsd::SOCK_STREAM, bsd::IPPROTO_TCP, curthread->td_ucred, curthread);
  EXPECT_EQ(error, 0) << "socreate";
  if (error) so_ = nullptr;
}

Sock::~Sock() { close(); }

bsd::inpcb *Sock::inp() const { return so_ ? bsd::sotoinpcb(so_) : nullptr; }

// Null for an empty Sock and also in TIME_WAIT, so callers must test the result; state() works in
// both cases.
bsd::tcpcb *Sock::tp() const {
  bsd::inpcb *i = inp();
  if (!i || (i->inp_flags & bsd::INP_TIMEWAIT)) return nullptr;
  return intotcpcb(i);
}

int Sock::state() const {
  bsd::inpcb *i = inp();
  // TIME_WAIT is read from the pcb flag and has to be tested first, because tp() returns null then
  // and the last line would report CLOSED.
  if (i && (i->inp_flags & bsd::INP_TIMEWAIT)) return bsd::TCPS_TIME_WAIT;
  if (!i || (i->inp_flags & bsd::INP_DROPPED)) return bsd::TCPS_CLOSED;
  bsd::tcpcb *t = tp();
  return t ? t->t_state : bsd::TCPS_CLOSED;
}

int Sock::bind(uint32_t addr, uint16_t port) {
  bsd::sockaddr_in s = pkt::sa_in(addr, port);
  return bsd::sobind(so_, reinterpret_cast<bsd::sockaddr *>(&s), curthread);
}

int Sock::listen(int backlog) { return bsd::solisten(so_, backlog, curthread); }

int Sock::connect(uint32_t addr, uint16_t port) {
  bsd::sockaddr_in s = pkt::sa_in(addr, port);
  return bsd::soconnect(so_, reinterpret_cast<bsd::sockaddr *>(&s), curthread);
}

// Takes the connection off the completed queue by hand and never waits: with an empty queue it
// returns an empty Sock and leaves *error untouched, so callers must look at so() too.
Sock Sock::accept(int *error) {
  ACCEPT_LOCK();
  bsd::socket *so = TAILQ_FIRST(&so_->so_comp);
  if (!so) {
    ACCEPT_UNLOCK();
    return Sock(static_cast<bsd::socket *>(nullptr));
  }
  SOCK_LOCK(so);
  // This reference belongs to the returned Sock and is given up through soclose. It is taken under
  // both locks, before the socket leaves the queue.
  bsd::soref(so);
  TAILQ_REMOVE(&so_->so_comp, so, so_list);
  so_->so_qlen--;
  so->so_qstate &= ~bsd::SQ_COMP;
  so->so_head = nullptr;
  SOCK_UNLOCK(so);
  ACCEPT_UNLOCK();
  bsd::sockaddr *sa = nullptr;
  int e = bsd::soaccept(so, &sa);
  if (error)
    *error = e;
  else
    EXPECT_EQ(e, 0);
  // soaccept allocates the peer's address for its caller, and nothing here needs it. The socket is
  // still wrapped when soaccept fails, so it gets closed either way.
  bsd::free(sa, bsd::M_SONAME);
  return Sock(so);
}

int Sock::send(const Bytes &data, int flags, size_t *n) {
  bsd::iovec iov{const_cast<uint8_t *>(data.data()), data.size()};
  bsd::uio uio{&iov, 1, 0, static_cast<int64_t>(data.size()), bsd::UIO_SYSSPACE, bsd::UIO_WRITE, curthread};
  int error = bsd::sosend(so_, nullptr, &uio, nullptr, nullptr, flags, curthread);
  // uio_resid holds what was not taken: of 5000 bytes with 1000 left, *n is 4000. It is set on
  // errors as well, since a send can fail after queuing part of the data.
  if (n) *n = data.size() - static_cast<size_t>(uio.uio_resid);
  return error;
}

// An empty result can mean end of stream or a failure such as nothing to read yet; only *error
// tells them apart, being 0 at end of stream.
Bytes Sock::recv(size_t room, int flags, int *error) {
  Bytes buf(room);
  bsd::iovec iov{buf.data(), room};
  bsd::uio uio{&iov, 1, 0, static_cast<int64_t>(room), bsd::UIO_SYSSPACE, bsd::UIO_READ, curthread};
  int e = bsd::soreceive(so_, nullptr, &uio, nullptr, nullptr, &flags);
  if (error) *error = e;
  buf.resize(room - static_cast<size_t>(uio.uio_resid));
  return buf;
}

int Sock::shutdown(int how) { return bsd::soshutdown(so_, how); }

int Sock::setopt_int(int level, int name, int v) {
  // The null thread marks the value as kernel memory, so the stack copies it directly instead of
  // from user space.
  bsd::sockopt s{bsd::SOPT_SET, level, name, &v, sizeof v, nullptr};
  return bsd::sosetopt(so_, &s);
}

int Sock::getopt_int(int level, int name, int *v) {
  bsd::sockopt s{bsd::SOPT_GET, level, name, v, sizeof *v, nullptr};
  return bsd::sogetopt(so_, &s);
}

// Reads the pending error without clearing it, unlike getsockopt with SO_ERROR. The Sock must not
// be empty.
int Sock::error() const { return so_->so_error; }

// Safe to repeat, since the pointer is cleared; the destructor and move assignment rely on that.
void Sock::close() {
  if (so_) bsd::soclose(so_);
  so_ = nullptr;
}

// ---- the peer ----------------------------------------------------------------------------------------------

Tcp Peer::header(uint8_t flags) const {
  Tcp h;
  h.sport = port;
  h.dport = dut_port;
  h.seq = snd_nxt;
  h.ack = (flags & bsd::TH_ACK) ? rcv_nxt : 0;
  h.flags = flags;
  h.win = win;
  return h;
}

// Once timestamps are agreed, each segment except a RST gets one and moves ts_clock on by one.
// Options that already carry a timestamp are left alone, so a test can choose its own values.
// Sequence numbers wrap modulo 2^32.
void Peer::send(pkt::Link *link, uint8_t flags, const Bytes &data, Opts opts) {
  Tcp h = header(flags);
  if (ts && !opts.ts && !(flags & bsd::TH_RST)) {
    opts.ts = true;
    opts.tsval = ts_clock++;
    opts.tsecr = ts_recent;
  }
  h.opts = std::move(opts);
  link->inject(tcp_frame(h, data));
  snd_nxt += static_cast<uint32_t>(data.size()) + ((flags & bsd::TH_SYN) ? 1 : 0) + ((flags & bsd::TH_FIN) ? 1 : 0);
}

void Peer::send_raw(pkt::Link *link, Tcp h, const Bytes &data) { link->inject(tcp_frame(h, data)); }

// Only the timestamp is learned. rcv_nxt stays put, so the caller decides what gets acknowledged,
// by setting it or through Receiver::deliver.
Seg Peer::take(pkt::Link *link) {
  Seg s = seg_of(link->take());
  EXPECT_TRUE(s.ok) << "not a TCP segment";
  if (s.opts.ts) ts_recent = s.opts.tsval;
  return s;
}

// ---- the receiving peer -------------------------------------------------------------------------------------

void Receiver::deliver(Peer &p, const Seg &s) {
  if (s.data.empty()) return;
  uint32_t start = s.seq, end = s.seq + static_cast<uint32_t>(s.data.size());
  // Sequence numbers are compared by the sign of their 32-bit difference, which stays right across
  // the wrap at 2^32 as long as the two are less than 2^31 apart.
  if (static_cast<int32_t>(end - p.rcv_nxt) <= 0) return;  // old
  if (static_cast<int32_t>(start - p.rcv_nxt) > 0) {
    ooo.push_back({start, s.data});
    last_start = start;
    last_end = end;
  } else {
    // Skips bytes already received: with rcv_nxt 100, a segment covering 90 to 110 adds its bytes
    // from offset 10 and moves rcv_nxt to 110.
    stream.insert(stream.end(), s.data.begin() + (p.rcv_nxt - start), s.data.end());
    p.rcv_nxt = end;
  }
  // Whatever now continues the stream joins it.
  for (bool moved = true; moved;) {
    moved = false;
    for (size_t i = 0; i < ooo.size(); i++) {
      uint32_t b = ooo[i].first, e = b + static_cast<uint32_t>(ooo[i].second.size());
      if (static_cast<int32_t>(b - p.rcv_nxt) <= 0) {
        if (static_cast<int32_t>(e - p.rcv_nxt) > 0)
          stream.insert(stream.end(), ooo[i].second.begin() + (p.rcv_nxt - b), ooo[i].second.end());
        if (static_cast<int32_t>(e - p.rcv_nxt) > 0) p.rcv_nxt = e;
        ooo.erase(ooo.begin() + static_cast<long>(i));
        moved = true;
        break;
      }
    }
  }
}

std::vector<std::pair<uint32_t, uint32_t>> Receiver::blocks() const {
  // Merge the out-of-order ranges, then put the newest block first.
  std::vector<std::pair<uint32_t, uint32_t>> r;
  for (auto &o : ooo) r.push_back({o.first, o.first + static_cast<uint32_t>(o.second.size())});
  std::sort(r.begin(), r.end(), [](auto &a, auto &b) { return static_cast<int32_t>(a.first - b.first) < 0; });
  std::vector<std::pair<uint32_t, uint32_t>> m;
  for (auto &x : r) {
    // Touching ranges merge as well as overlapping ones: [120,130) and [130,140) become [120,140).
    // A duplicate or contained range changes nothing.
    if (!m.empty() && static_cast<int32_t>(x.first - m.back().second) <= 0) {
      if (static_cast<int32_t>(x.second - m.back().second) > 0) m.back().second = x.second;
    } else {
      m.push_back(x);
    }
  }
  // Moves the merged block that contains the latest out-of-order arrival to the front; the others
  // stay in ascending order. If that arrival has since joined the stream, no block matches and the
  // order is unchanged.
  std::stable_partition(m.begin(), m.end(), [&](auto &b) {
    return static_cast<int32_t>(last_start - b.first) >= 0 && static_cast<int32_t>(last_end - b.second) <= 0;
  });
  // TCP options have at most 40 bytes: 12 for the timestamp and 4 + 3 * 8 = 28 for three blocks
  // fill them exactly. The limit holds without timestamps too.
  if (m.size() > 3) m.resize(3);  // with timestamps, three fit
  return m;
}

void Receiver::ack(pkt::Link *link, Peer &p, const Bytes &data) {
  Opts o;
  if (sack) o.sacks = blocks();
  p.send(link, bsd::TH_ACK, data, o);
}

// ---- the fixture -------------------------------------------------------------------------------------------

void TcpTest::SetUp() {
  pkt::StackTest::SetUp();
  learn_peer();
  // The baseline for settle(), so it must be taken before a test creates any socket; even a
  // listener counts.
  tcbs_at_start = static_cast<int>(bsd::V_tcbinfo.ipi_count);
}

void TcpTest::settle() {
  // Each TIME_WAIT lasts 2 MSL; a SYN-cache entry at most its
  // retransmissions (3 + 6 + 12 + 24 s): a little more than a minute.
  for (int i = 0; i < 120 * bsd::hz; i++) {
    if (bsd::tcp_reap_pending() == 0 && static_cast<int>(bsd::V_tcbinfo.ipi_count) <= tcbs_at_start &&
        bsd::syncache_pcbcount() == 0)
      break;
    pkt::step_ticks(1);
  }
  pkt::step_ticks(2);
  EXPECT_EQ(bsd::tcp_reap_pending(), 0);
  EXPECT_EQ(static_cast<int>(bsd::V_tcbinfo.ipi_count), tcbs_at_start) << "connections left";
  EXPECT_EQ(bsd::syncache_pcbcount(), 0);
  link->clear();
}

void TcpTest::finish(Sock &s, Peer &p) {
  s.close();
  bool fin = false;
  while (link->pending()) {
    Seg f = p.take(link);
    if (f.flags & bsd::TH_FIN) {
      // Steps past the FIN and any data in the same segment, so the FIN|ACK sent below
      // acknowledges both. Segments before it are taken off the link and otherwise ignored.
      p.rcv_nxt = f.seq + f.len();
      fin = true;
    }
  }
  EXPECT_TRUE(fin) << "no FIN";
  p.send(link, bsd::TH_FIN | bsd::TH_ACK);
  Seg last = p.take(link);
  EXPECT_EQ(last.flags, bsd::TH_ACK);
  EXPECT_EQ(last.ack, p.snd_nxt);
}

void TcpTest::TearDown() {
  settle();
  pkt::StackTest::TearDown();
}

// The link must be empty on entry, since the first segment taken is checked as the SYN|ACK. The
// SYN uses up one sequence number, so the expected acknowledgment is 1000001.
Sock TcpTest::open_passive(Sock &listener, Peer &p, const Opts *syn_opts) {
  Opts o = syn_opts ? *syn_opts : linux_syn_opts(p.ts_clock++);
  p.snd_nxt = 1000000;
  p.send(link, bsd::TH_SYN, {}, o);
  Seg sa = p.take(link);
  EXPECT_EQ(sa.flags, bsd::TH_SYN | bsd::TH_ACK);
  EXPECT_EQ(sa.ack, p.snd_nxt);
  p.rcv_nxt = sa.seq + 1;
  // Timestamps are in use only if both sides offered them. This is set before the final ACK, so
  // that ACK already carries one.
  p.ts = o.ts && sa.opts.ts;
  p.send(link, bsd::TH_ACK);
  Sock s = listener.accept();
  EXPECT_TRUE(s.so()) << "nothing to accept";
  if (s.so()) {
    EXPECT_EQ(s.state(), bsd::TCPS_ESTABLISHED);
  }
  EXPECT_EQ(link->pending(), 0u);
  return s;
}

Sock TcpTest::open_active(Peer &p, bool peer_opts) {
  Sock s;
  EXPECT_EQ(s.connect(pkt::kPeer, p.port), 0);
  Seg syn = p.take(link);
  EXPECT_EQ(syn.flags, bsd::TH_SYN);
  // The stack picks its own port, and header() addresses segments to dut_port, so this must be
  // learned before the SYN|ACK goes out.
  p.dut_port = syn.sport;
  p.rcv_nxt = syn.seq + 1;
  p.snd_nxt = 2000000;
  Opts o;
  if (peer_opts) {
    o = linux_syn_opts(p.ts_clock++);
    // The SYN|ACK must echo the stack's timestamp here, because send() does not fill in tsecr when
    // the options already have a timestamp.
    o.tsecr = syn.opts.tsval;
  }
  p.ts = peer_opts && syn.opts.ts;
  p.send(link, bsd::TH_SYN | bsd::TH_ACK, {}, o);
  Seg ack = p.take(link);
  EXPECT_EQ(ack.flags, bsd::TH_ACK);
  EXPECT_EQ(ack.ack, p.snd_nxt);
  EXPECT_EQ(s.state(), bsd::TCPS_ESTABLISHED);
  return s;
}

void ConnTest::SetUp() {
  TcpTest::SetUp();
  l = Sock();
  // Port 80 matches the default dut_port of Peer, which open_passive uses to address the SYN.
  ASSERT_EQ(l.bind(bsd::INADDR_ANY, 80), 0);
  ASSERT_EQ(l.listen(), 0);
  open();
}

void ConnTest::open(const Opts *syn_opts) {
  s.close();
  s = open_passive(l, p, syn_opts);
  ASSERT_TRUE(s.so());
}

void ConnTest::TearDown() {
  // Only an established connection can go through finish(), which expects the full FIN exchange;
  // in other states the socket is just closed. Both sockets must be closed before the base
  // TearDown, since settle() waits for the pcb count to fall back to its value from before the
  // listener existed.
  if (s.so() && s.state() == bsd::TCPS_ESTABLISHED) finish(s, p);
  s.close();
  l.close();
  link->clear();
  TcpTest::TearDown();
}

}  // namespace tcppkt
