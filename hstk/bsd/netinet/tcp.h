// TCP on the wire: the header, its flags and options, and the TCP-level
// socket options as the stack numbers them (the socket-call layer hands
// this level through unmapped; tcp_ctloutput maps the host's numbers).
//
// The header is byte-aligned: a received segment may sit at any offset.
#pragma once

#include <cstddef>
#include <cstdint>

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
constexpr int LINUX_TCP_INFO = 11;
constexpr int LINUX_TCP_CONGESTION = 13;

constexpr int TCP_CA_NAME_MAX = 16;  // congestion-control algorithm names, with the NUL

// TCP_INFO's answer in the host's (Linux) layout, up to its total
// retransmission count: what programs that report on their connections
// read (times in microseconds, windows in segments). A longer buffer gets
// this much, as from an older host kernel.
struct linux_tcp_info {
  uint8_t tcpi_state;  // the host's state numbers
  uint8_t tcpi_ca_state;
  uint8_t tcpi_retransmits;
  uint8_t tcpi_probes;
  uint8_t tcpi_backoff;
  uint8_t tcpi_options;  // LINUX_TCPI_OPT_*
  uint8_t tcpi_wscale;   // the peer's shift in the low 4 bits, ours in the high 4
  uint8_t tcpi_flags;
  uint32_t tcpi_rto;
  uint32_t tcpi_ato;
  uint32_t tcpi_snd_mss;
  uint32_t tcpi_rcv_mss;
  uint32_t tcpi_unacked;
  uint32_t tcpi_sacked;
  uint32_t tcpi_lost;
  uint32_t tcpi_retrans;
  uint32_t tcpi_fackets;
  uint32_t tcpi_last_data_sent;
  uint32_t tcpi_last_ack_sent;
  uint32_t tcpi_last_data_recv;
  uint32_t tcpi_last_ack_recv;
  uint32_t tcpi_pmtu;
  uint32_t tcpi_rcv_ssthresh;
  uint32_t tcpi_rtt;
  uint32_t tcpi_rttvar;
  uint32_t tcpi_snd_ssthresh;
  uint32_t tcpi_snd_cwnd;
  uint32_t tcpi_advmss;
  uint32_t tcpi_reordering;
  uint32_t tcpi_rcv_rtt;
  uint32_t tcpi_rcv_space;
  uint32_t tcpi_total_retrans;
};
static_assert(sizeof(linux_tcp_info) == 104, "the host's tcp_info up to tcpi_total_retrans");
static_assert(offsetof(linux_tcp_info, tcpi_rto) == 8 && offsetof(linux_tcp_info, tcpi_snd_mss) == 16 &&
                  offsetof(linux_tcp_info, tcpi_unacked) == 24 && offsetof(linux_tcp_info, tcpi_last_data_recv) == 52 &&
                  offsetof(linux_tcp_info, tcpi_pmtu) == 60 && offsetof(linux_tcp_info, tcpi_rtt) == 68 &&
                  offsetof(linux_tcp_info, tcpi_snd_cwnd) == 80 && offsetof(linux_tcp_info, tcpi_total_retrans) == 100,
              "the host's tcp_info offsets");
constexpr uint8_t LINUX_TCPI_OPT_TIMESTAMPS = 1;
constexpr uint8_t LINUX_TCPI_OPT_SACK = 2;
constexpr uint8_t LINUX_TCPI_OPT_WSCALE = 4;

}  // namespace bsd
