// TCP on the wire: the header, its flags and options, and the TCP-level
// socket options as the stack numbers them (the socket-call layer hands
// this level through unmapped; tcp_ctloutput maps the host's numbers).
//
// The header is byte-aligned: a received segment may sit at any offset.
#pragma once

#include "bsd/sys/kdefs.h"

namespace bsd {

typedef uint32_t tcp_seq;
typedef uint32_t tcp_cc;

struct __attribute__((packed)) tcphdr {
  uint16_t th_sport;  // network order
  uint16_t th_dport;
  tcp_seq th_seq;     // network order on the wire; host order once input has converted it
  tcp_seq th_ack;
  uint8_t th_x2_off;  // data offset in the high nibble, in 32-bit words
  uint8_t th_flags;
  uint16_t th_win;
  uint16_t th_sum;
  uint16_t th_urp;
};
static_assert(sizeof(tcphdr) == 20, "tcphdr layout");

inline int th_off(const tcphdr *th) { return th->th_x2_off >> 4; }
inline void th_set_off(tcphdr *th, int words) { th->th_x2_off = static_cast<uint8_t>(words << 4); }

constexpr uint8_t TH_FIN = 0x01;
constexpr uint8_t TH_SYN = 0x02;
constexpr uint8_t TH_RST = 0x04;
constexpr uint8_t TH_PUSH = 0x08;
constexpr uint8_t TH_ACK = 0x10;
constexpr uint8_t TH_URG = 0x20;
constexpr uint8_t TH_ECE = 0x40;
constexpr uint8_t TH_CWR = 0x80;
constexpr uint8_t TH_FLAGS = TH_FIN | TH_SYN | TH_RST | TH_PUSH | TH_ACK | TH_URG | TH_ECE | TH_CWR;

constexpr int TCPOPT_EOL = 0;
constexpr int TCPOPT_NOP = 1;
constexpr int TCPOPT_MAXSEG = 2;
constexpr int TCPOLEN_MAXSEG = 4;
constexpr int TCPOPT_WINDOW = 3;
constexpr int TCPOLEN_WINDOW = 3;
constexpr int TCPOPT_SACK_PERMITTED = 4;
constexpr int TCPOLEN_SACK_PERMITTED = 2;
constexpr int TCPOPT_SACK = 5;
constexpr int TCPOLEN_SACKHDR = 2;
constexpr int TCPOLEN_SACK = 8;  // one block: two sequence numbers
constexpr int TCPOPT_TIMESTAMP = 8;
constexpr int TCPOLEN_TIMESTAMP = 10;
constexpr int TCPOLEN_TSTAMP_APPA = TCPOLEN_TIMESTAMP + 2;  // with two NOPs in front
constexpr int TCPOPT_SIGNATURE = 19;
constexpr int TCPOLEN_SIGNATURE = 18;

constexpr int MAX_TCPOPTLEN = 40;  // the data offset's limit: 60 - 20
constexpr int TCP_MAXOLEN = MAX_TCPOPTLEN;

constexpr int TCP_MSS = 512;       // default when the peer names none (RFC 879)
constexpr int TCP_MINMSS = 216;
constexpr int TCP_MAXWIN = 65535;  // largest unscaled window
constexpr int TCP_MAX_WINSHIFT = 14;
constexpr int TTCP_CLIENT_SND_WND = 4096;
constexpr int TCP_MAXBURST = 4;    // segments sent back to back at most in some cases
constexpr int TCP_MAXHLEN = 0xf << 2;

// TCP-level socket options, the stack's numbers.
constexpr int TCP_NODELAY = 1;
constexpr int TCP_MAXSEG = 2;
constexpr int TCP_NOPUSH = 4;
constexpr int TCP_NOOPT = 8;
constexpr int TCP_MD5SIG = 16;
constexpr int TCP_INFO = 32;
constexpr int TCP_CONGESTION = 64;
constexpr int TCP_KEEPIDLE = 256;   // seconds of idleness before the first keepalive probe
constexpr int TCP_KEEPINTVL = 512;  // seconds between probes
constexpr int TCP_KEEPCNT = 1024;   // unanswered probes before the drop

// The host's (Linux) numbers of the same level, as callers pass them.
constexpr int LINUX_TCP_NODELAY = 1;
constexpr int LINUX_TCP_MAXSEG = 2;
constexpr int LINUX_TCP_CORK = 3;
constexpr int LINUX_TCP_KEEPIDLE = 4;
constexpr int LINUX_TCP_KEEPINTVL = 5;
constexpr int LINUX_TCP_KEEPCNT = 6;
constexpr int LINUX_TCP_CONGESTION = 13;

constexpr int TCP_CA_NAME_MAX = 16;  // congestion-control algorithm names, with the NUL

}  // namespace bsd
