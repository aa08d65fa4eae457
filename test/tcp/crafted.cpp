// Crafted frames and the wire (crafted.h).
#include "crafted.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace crafted {

namespace {

// Reads a line a command at a time from standard input; "sent" once each
// datagram is out.
const char kScript[] = R"(
import sys
from scapy.all import conf, IP, TCP, UDP, ICMP, IPOption_LSRR, IPOption_SSRR
from scapy.supersocket import L3RawSocket
conf.verb = 0
sock = L3RawSocket()
print("ready", flush=True)
for line in sys.stdin:
    w = line.split()
    if not w:
        continue
    kw = dict(x.split("=", 1) for x in w if "=" in x)
    w = [x for x in w if "=" not in x]
    opts = []
    if w[-1] in ("lsrr", "ssrr"):
        kind = IPOption_LSRR if w[-1] == "lsrr" else IPOption_SSRR
        opts = [kind(routers=[w[1]])]
        w = w[:-1]
    ip = IP(src=w[1], dst=w[2], options=opts)
    if w[0] == "tcp":
        pkt = ip / TCP(sport=int(w[3]), dport=int(w[4]), seq=int(w[5]), ack=int(w[6]), flags=w[7], window=512)
        raw = bytes.fromhex(kw.get("opts", ""))
        data = bytes.fromhex(kw.get("data", ""))
        if raw or data:
            # Options as given, however malformed: the header's length
            # covers them and scapy sums them with the data.
            pkt[TCP].dataofs = 5 + len(raw) // 4
            pkt = pkt / (raw + data)
    elif w[0] == "udp":
        pkt = ip / UDP(sport=int(w[3]), dport=int(w[4])) / (b"forged")
    else:
        pkt = ip / ICMP(type=8, id=int(w[3]), seq=1) / (b"marker!!")
    sock.send(pkt)
    print("sent", flush=True)
)";

std::chrono::steady_clock::time_point deadline_in(Millis t) { return std::chrono::steady_clock::now() + t; }

// Never below zero, because poll takes a negative timeout as no limit.
int ms_left(std::chrono::steady_clock::time_point d) {
  auto left = std::chrono::duration_cast<Millis>(d - std::chrono::steady_clock::now()).count();
  return static_cast<int>(left < 0 ? 0 : left);
}

// Built byte by byte, so the field may lie at any alignment: 0x12, 0x34 gives 0x1234.
uint16_t be16(const unsigned char *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const unsigned char *p) { return static_cast<uint32_t>(be16(p)) << 16 | be16(p + 2); }

}  // namespace

// Reads the sequence numbers by putting the socket into repair mode for a moment and selecting
// each queue in turn. Repair mode needs CAP_NET_ADMIN.
bool kernel_view(int fd, KernelView *v) {
  // The NO_WP form leaves repair mode without sending a window probe, so looking at the connection
  // puts no extra segment on the wire.
  int on = TCP_REPAIR_ON, off = TCP_REPAIR_OFF_NO_WP, send_q = TCP_SEND_QUEUE, recv_q = TCP_RECV_QUEUE;
  socklen_t len = sizeof v->snd_nxt;
  bool ok = setsockopt(fd, IPPROTO_TCP, TCP_REPAIR, &on, sizeof on) == 0 &&
            setsockopt(fd, IPPROTO_TCP, TCP_REPAIR_QUEUE, &send_q, sizeof send_q) == 0 &&
            getsockopt(fd, IPPROTO_TCP, TCP_QUEUE_SEQ, &v->snd_nxt, &len) == 0 &&
            setsockopt(fd, IPPROTO_TCP, TCP_REPAIR_QUEUE, &recv_q, sizeof recv_q) == 0 &&
            getsockopt(fd, IPPROTO_TCP, TCP_QUEUE_SEQ, &v->rcv_nxt, &len) == 0;
  // Repair mode is left even when a step above failed, since the connection does not work normally
  // in it. The setsockopt therefore stands before "&& ok".
  ok = setsockopt(fd, IPPROTO_TCP, TCP_REPAIR, &off, sizeof off) == 0 && ok;
  tcp_info ti{};
  socklen_t tl = sizeof ti;
  // A kernel whose tcp_info is shorter fills in less and says so in tl. If it stops before
  // tcpi_snd_wnd, the call fails instead of passing off zero as a closed window.
  ok = ok && getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &tl) == 0 && tl > offsetof(tcp_info, tcpi_snd_wnd);
  v->snd_wnd = ti.tcpi_snd_wnd;
  return ok;
}

// Starts the script and returns once it has printed "ready" or the start has failed; ok_ is set
// only in the first case. After a failed start the destructor still closes the pipes and reaps the
// child.
Injector::Injector(NetFixture &net, Role where) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  const char *argv[] = {"/usr/bin/python3", "-c", kScript, nullptr};
  // The fork happens inside the callback because a child inherits the network namespace of the
  // thread that forks it, and the script's raw socket belongs to the namespace it is opened in.
  auto pid = net.in_thread(where, [&] {
    pid_t p = fork();
    if (p == 0) {
      // The copies on 0 and 1 survive exec and the original pipe ends close. If the script kept
      // the write end of its own input, it would not see that input end.
      dup2(in[0], 0);
      dup2(out[1], 1);
      execv(argv[0], const_cast<char **>(argv));
      _exit(127);
    }
    return p;
  });
  close(in[0]);
  // With this copy left open, a script that died would give no end of file, and the loop below
  // would wait out its 30 seconds.
  close(out[1]);
  to_ = in[1];
  from_ = out[0];
  pid_ = pid ? *pid : -1;
  if (pid_ <= 0) {
    error_ = "cannot start scapy in the namespace";
    return;
  }
  std::string got;
  auto end = deadline_in(Millis(30000));
  while (got.find("ready\n") == std::string::npos) {
    pollfd p{from_, POLLIN, 0};
    char buf[256];
    ssize_t n;
    // A timeout, an error and end of file are all a failed start. Reads may split the word, so the
    // text is gathered and searched as a whole.
    if (poll(&p, 1, ms_left(end)) != 1 || (n = read(from_, buf, sizeof buf)) <= 0) {
      error_ = "scapy did not start (is python3-scapy installed?): " + got;
      return;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  ok_ = true;
}

Injector::~Injector() {
  if (to_ >= 0) close(to_);  // the script ends at the end of its input
  if (pid_ > 0) {
    auto end = deadline_in(Millis(5000));
    // Gives the script five seconds to end by itself, then kills it; either way it is reaped.
    while (waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (ms_left(end) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        break;
      }
      pollfd p{from_, POLLIN, 0};
      // Serves as a nap of at most 10 ms, and the read after it drains output, so the script
      // cannot hang on a full pipe.
      poll(&p, 1, 10);
      char buf[64];
      if (p.revents & POLLIN) (void)!read(from_, buf, sizeof buf);
    }
  }
  if (from_ >= 0) close(from_);
}

// Sends one command and waits up to 20 s for its "sent", so on true the script's send call has
// returned. The line must end in a newline, or the script goes on waiting for the rest of it.
bool Injector::command(const std::string &line) {
  if (!ok_) return false;
  if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
  std::string got;
  auto end = deadline_in(Millis(20000));
  while (got.find("sent\n") == std::string::npos) {
    pollfd p{from_, POLLIN, 0};
    char c;
    // Read a byte at a time, so nothing after the reply's newline is consumed.
    if (poll(&p, 1, ms_left(end)) != 1 || read(from_, &c, 1) != 1) return false;
    got.push_back(c);
  }
  return true;
}

// The script reads these words by position. route comes last and may be "lsrr", "ssrr" or empty;
// an empty one leaves just a trailing space, which the script's split drops.
bool Injector::tcp(const char *src, const char *dst, uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack,
                   const char *flags, const char *route) {
  return command("tcp " + std::string(src) + " " + dst + " " + std::to_string(sport) + " " + std::to_string(dport) +
                 " " + std::to_string(seq) + " " + std::to_string(ack) + " " + flags + " " + route + "\n");
}

namespace {

// Two lower-case digits a byte, as bytes.fromhex expects: 0x0a, 0xff gives "0aff".
std::string hex(const uint8_t *p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; i++) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

}  // namespace

bool Injector::tcp(const char *src, const char *dst, uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack,
                   const char *flags, const std::vector<uint8_t> &options, const std::string &data) {
  // The TCP header length counts 32-bit words, so options must fill whole ones: 12 bytes make it 5
  // + 3 = 8.
  if (options.size() % 4 != 0) return false;
  // Options and data travel as hex, so spaces or newlines in them cannot break up the command
  // line. Empty ones leave "opts=" or "data=", which the script reads as no bytes.
  return command("tcp " + std::string(src) + " " + dst + " " + std::to_string(sport) + " " + std::to_string(dport) +
                 " " + std::to_string(seq) + " " + std::to_string(ack) + " " + flags + " opts=" +
                 hex(options.data(), options.size()) + " data=" +
                 hex(reinterpret_cast<const uint8_t *>(data.data()), data.size()) + "\n");
}

bool Injector::udp(const char *src, const char *dst, uint16_t sport, uint16_t dport, const char *route) {
  return command("udp " + std::string(src) + " " + dst + " " + std::to_string(sport) + " " + std::to_string(dport) +
                 " " + route + "\n");
}

// Sends an echo request. Its ident comes back in the answer, which is how until_echo_reply
// recognises it.
bool Injector::echo(const char *src, const char *dst, uint16_t ident, const char *route) {
  return command("icmp " + std::string(src) + " " + dst + " " + std::to_string(ident) + " " + route + "\n");
}

// A socket stays in the namespace it was created in, so only the opening has to happen there;
// later reads may come from any thread. On failure fd_ is -1.
Wire::Wire(NetFixture &net, Role where, const char *ifname) {
  std::string name = ifname;
  auto fd = net.in_thread(where, [&] {
    int s = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (s < 0) return -1;
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_ALL);
    ll.sll_ifindex = static_cast<int>(if_nametoindex(name.c_str()));
    // Index 0 means an unknown name here, but bind would take it as every interface, so it is
    // refused.
    if (ll.sll_ifindex == 0 || bind(s, reinterpret_cast<sockaddr *>(&ll), sizeof ll) != 0) {
      close(s);
      return -1;
    }
    return s;
  });
  fd_ = fd ? *fd : -1;
  int room = 8 << 20, on = 1;
  if (fd_ >= 0) {
    // Asks for 8 MiB (8 << 20 = 8,388,608 bytes), past the system's usual limit, so that a burst
    // is less likely to be dropped between reads. The result is not checked.
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
    setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  }
}

Wire::~Wire() {
  if (fd_ >= 0) close(fd_);
}

// Hands each well-formed IPv4 datagram that arrives to done, in order, until it returns true.
// Later frames stay queued for the next call. The timeout covers the whole call, not each frame.
bool Wire::until(const std::function<bool(const Seen &)> &done, Millis timeout) {
  auto end = deadline_in(timeout);
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    // poll ignores a negative descriptor, so a Wire that failed to open runs out the time and
    // returns false.
    if (poll(&p, 1, ms_left(end)) != 1) return false;
    unsigned char f[70000];
    sockaddr_ll from{};
    iovec iov{f, sizeof f};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr mh{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd_, &mh, 0);
    // 14 bytes of Ethernet and 20 of IPv4 header are the least that can be parsed. Frames this
    // host sends out of the interface are shown to the socket too, and are skipped.
    if (n < 14 + 20 || from.sll_pkttype == PACKET_OUTGOING || be16(f + 12) != ETHERTYPE_IP) continue;
    int64_t at_ns = 0;
    for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts;
        memcpy(&ts, CMSG_DATA(c), sizeof ts);
        at_ns = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
      }
    }
    const unsigned char *ip = f + 14;
    // The low four bits count 32-bit words: a first byte of 0x45 means 5 * 4 = 20 bytes.
    size_t ihl = (ip[0] & 0xfu) * 4u, len = static_cast<size_t>(n) - 14;
    if ((ip[0] >> 4) != 4 || ihl < 20 || ihl > len) continue;
    // Sizes below come from the IP length, not the frame's, as short frames are padded: a 40-byte
    // segment in a 60-byte frame is followed by 6 bytes that are not payload.
    size_t total = be16(ip + 2);
    if (total < ihl || total > len) continue;
    Seen s;
    s.at_ns = at_ns;
    // Addresses stay in network order, while ports and sequence numbers are converted to host
    // order.
    memcpy(&s.saddr, ip + 12, 4);
    memcpy(&s.daddr, ip + 16, 4);
    s.protocol = ip[9];
    const unsigned char *l4 = ip + ihl;
    if (s.protocol == IPPROTO_TCP && total >= ihl + 20) {
      s.sport = be16(l4);
      s.dport = be16(l4 + 2);
      s.seq = be32(l4 + 4);
      s.ack = be32(l4 + 8);
      s.flags = l4[13];
      size_t doff = (l4[12] >> 4) * 4u;
      // With total 60, ihl 20 and doff 32, the payload is 8. A header length that runs past the
      // datagram gives 0 instead of wrapping round.
      s.payload = static_cast<uint32_t>(total - ihl > doff ? total - ihl - doff : 0);
      if (doff > 20 && ihl + doff <= total) s.options.assign(l4 + 20, l4 + doff);
    } else if (s.protocol == IPPROTO_ICMP && total >= ihl + 8) {
      s.icmp_type = l4[0];
      s.icmp_id = be16(l4 + 4);
    }
    if (done(s)) return true;
  }
}

// Returns what was seen before the reply, leaving out the reply itself. On a timeout *got is false
// and the list holds everything seen. from is compared in network order.
std::vector<Seen> Wire::until_echo_reply(uint32_t from, uint16_t ident, bool *got) {
  std::vector<Seen> before;
  *got = until([&](const Seen &s) {
    if (s.protocol == IPPROTO_ICMP && s.icmp_type == 0 && s.icmp_id == ident && s.saddr == from) return true;
    before.push_back(s);
    return false;
  });
  return before;
}

}  // namespace crafted
