// The IPv4 header and its option, type-of-service and flag values.
#pragma once

#include "bsd/netinet/in.h"

namespace bsd {

// Describes the 20-byte IPv4 header as it lies in a packet, with the flag bits, option numbers and
// limits that the input, reassembly and ICMP code test it against.
constexpr int IPVERSION = 4;

struct __attribute__((packed)) ip {
  // ip_hl counts 32-bit words: 5 means 20 bytes, 15 the maximum of 60.
  uint8_t ip_hl : 4, ip_v : 4;
  uint8_t ip_tos;
  uint16_t ip_len;   // network order on the wire; host order inside ip_input
  uint16_t ip_id;
  uint16_t ip_off;   // likewise
  uint8_t ip_ttl;
  uint8_t ip_p;
  uint16_t ip_sum;
  in_addr ip_src, ip_dst;
};
static_assert(sizeof(ip) == 20, "ip header layout");

constexpr uint16_t IP_RF = 0x8000;
constexpr uint16_t IP_DF = 0x4000;
constexpr uint16_t IP_MF = 0x2000;
// The offset counts 8-byte units; ip_reass shifts it left by 3, so 185 becomes byte 1480.
constexpr uint16_t IP_OFFMASK = 0x1fff;
constexpr int IP_MAXPACKET = 65535;
constexpr int IP_MSS = 576;

constexpr uint8_t IPTOS_LOWDELAY = 0x10;
constexpr uint8_t IPTOS_THROUGHPUT = 0x08;
constexpr uint8_t IPTOS_RELIABILITY = 0x04;

constexpr int MAXTTL = 255;
constexpr int IPDEFTTL = 64;
constexpr int IPFRAGTTL = 60;   // slow-timeout ticks (30 s)
constexpr int IPTTLDEC = 1;

// Options.
constexpr int IPOPT_EOL = 0;
constexpr int IPOPT_NOP = 1;
constexpr int IPOPT_RR = 7;
constexpr int IPOPT_TS = 68;
constexpr int IPOPT_SECURITY = 130;
constexpr int IPOPT_LSRR = 131;
constexpr int IPOPT_SATID = 136;
constexpr int IPOPT_SSRR = 137;
constexpr int IPOPT_RA = 148;
constexpr int IPOPT_OPTVAL = 0;
constexpr int IPOPT_OLEN = 1;
constexpr int IPOPT_OFFSET = 2;
constexpr int IPOPT_MINOFF = 4;
// Nonzero when the option's top bit is set: 131 gives 128, 68 gives 0.
inline int IPOPT_COPIED(int o) { return o & 0x80; }

}  // namespace bsd
