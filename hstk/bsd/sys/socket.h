// Socket addresses, families, types, options and message flags as the
// stack sees them. Addresses have the BSD layout (8-bit length, 8-bit
// family); the socket-call layer converts them at the boundary. Message
// flags, errno values and the socket level SOL_SOCKET (1) are the host's
// numbers, so they pass that boundary unchanged; socket-level option names
// are the stack's own and are mapped there.
#pragma once

#include "bsd/sys/kdefs.h"

namespace bsd {

typedef uint8_t sa_family_t;
typedef uint32_t socklen_t;

struct sockaddr {
  uint8_t sa_len;
  sa_family_t sa_family;
  char sa_data[14];
};
static_assert(sizeof(sockaddr) == 16, "sockaddr layout");

constexpr int SOCK_MAXADDRLEN = 255;
constexpr int _SS_MAXSIZE = 128;
struct sockaddr_storage {
  uint8_t ss_len;
  sa_family_t ss_family;
  char __ss_pad1[6];
  int64_t __ss_align;
  char __ss_pad2[_SS_MAXSIZE - 16];
};
static_assert(sizeof(sockaddr_storage) == 128, "sockaddr_storage layout");

// Address families (the stack's numbers).
constexpr int AF_UNSPEC = 0;
constexpr int AF_LOCAL = 1;
constexpr int AF_UNIX = AF_LOCAL;
constexpr int AF_INET = 2;
constexpr int AF_IMPLINK = 3;
constexpr int AF_ROUTE = 17;
constexpr int AF_LINK = 18;
constexpr int AF_INET6 = 28;
constexpr int AF_ARP = 35;
constexpr int AF_MAX = 38;
constexpr int PF_UNSPEC = AF_UNSPEC;
constexpr int PF_INET = AF_INET;
constexpr int PF_ROUTE = AF_ROUTE;
constexpr int PF_LINK = AF_LINK;

// The host's family number of IPv6: a socket asked for with it is refused
// like the stack's own (this stack has no IPv6).
constexpr int AF_INET6_HOST = 10;

constexpr int SOCK_STREAM = 1;
constexpr int SOCK_DGRAM = 2;
constexpr int SOCK_RAW = 3;
constexpr int SOCK_RDM = 4;
constexpr int SOCK_SEQPACKET = 5;

// Socket level: the host's number.
constexpr int SOL_SOCKET = 1;

// Socket options (the stack's numbers).
constexpr int SO_DEBUG = 0x0001;
constexpr int SO_ACCEPTCONN = 0x0002;
constexpr int SO_REUSEADDR = 0x0004;
constexpr int SO_KEEPALIVE = 0x0008;
constexpr int SO_DONTROUTE = 0x0010;
constexpr int SO_BROADCAST = 0x0020;
constexpr int SO_USELOOPBACK = 0x0040;
constexpr int SO_LINGER = 0x0080;
constexpr int SO_OOBINLINE = 0x0100;
constexpr int SO_REUSEPORT = 0x0200;
constexpr int SO_TIMESTAMP = 0x0400;
constexpr int SO_TIMESTAMPNS = 0x0800;  // nanosecond receive timestamps
constexpr int SO_ACCEPTFILTER = 0x1000;
constexpr int SO_BINTIME = 0x2000;
// The option bits that make a datagram protocol build receive timestamps.
constexpr int SO_TIMESTAMP_ANY = 0x4c00;

constexpr int SO_SNDBUF = 0x1001;
constexpr int SO_RCVBUF = 0x1002;
constexpr int SO_SNDLOWAT = 0x1003;
constexpr int SO_RCVLOWAT = 0x1004;
constexpr int SO_SNDTIMEO = 0x1005;
constexpr int SO_RCVTIMEO = 0x1006;
constexpr int SO_ERROR = 0x1007;
constexpr int SO_TYPE = 0x1008;
constexpr int SO_LABEL = 0x1009;
constexpr int SO_PEERLABEL = 0x1010;
constexpr int SO_LISTENQLIMIT = 0x1011;
constexpr int SO_LISTENQLEN = 0x1012;
constexpr int SO_LISTENINCQLEN = 0x1013;
constexpr int SO_SETFIB = 0x1014;

struct linger {
  int l_onoff;
  int l_linger;
};

// Control messages built by the stack are in the host's layout: an 8-byte
// length, level and type, then the data at offset 16 (os_cmsg_space pads).
constexpr int SCM_RIGHTS = 0x01;
constexpr int SCM_TIMESTAMP = 29;     // host number, timeval
constexpr int SCM_TIMESTAMPNS = 35;   // host number, timespec
struct os_cmsghdr {
  uint64_t cmsg_len;
  int cmsg_level;
  int cmsg_type;
};
static_assert(sizeof(os_cmsghdr) == 16, "host control-message header");

// Message flags: the host's values, plus the stack's own. A flag word
// counts as MSG_NBIO or MSG_EOF when it holds any of their bits.
constexpr int MSG_OOB = 0x1;
constexpr int MSG_PEEK = 0x2;
constexpr int MSG_DONTROUTE = 0x4;
constexpr int MSG_CTRUNC = 0x8;
constexpr int MSG_TRUNC = 0x20;
constexpr int MSG_DONTWAIT = 0x40;
constexpr int MSG_EOR = 0x80;
constexpr int MSG_WAITALL = 0x100;
constexpr int MSG_NOSIGNAL_HOST = 0x4000;
constexpr int MSG_SOCALLBCK = 0x10000;
constexpr int MSG_NBIO = 0x14000;
constexpr int MSG_EOF = 0x10100;
constexpr int MSG_DRYRUN = 0x20000;

// shutdown(2) directions.
constexpr int SHUT_RD = 0;
constexpr int SHUT_WR = 1;
constexpr int SHUT_RDWR = 2;

constexpr int SOMAXCONN = 128;

}  // namespace bsd
