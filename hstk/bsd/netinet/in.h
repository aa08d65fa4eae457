// Internet addresses, protocol numbers and the IP-level socket options of
// the stack (its own numbers; the socket-call layer maps the host's).
//
// Packet and address structures are byte-aligned: a received IPv4 header
// may sit at any offset of its buffer.
#pragma once

#include "bsd/sys/byteorder.h"
#include "bsd/sys/socket.h"

namespace bsd {

// Defines the address types, numbers and request structures that the IPv4 socket code shares.
// Addresses travel in two byte orders: structure fields such as s_addr hold network order, while
// the INADDR_ constants and the IN_ tests work on host order, so a field goes through ntohl before
// it is tested. make_sin builds a complete socket address from network-order parts, and the cast
// helpers move between it and the generic sockaddr.
typedef uint32_t in_addr_t;
typedef uint16_t in_port_t;

struct in_addr {
  in_addr_t s_addr;  // network order
};

struct sockaddr_in {
  uint8_t sin_len;
  sa_family_t sin_family;
  in_port_t sin_port;
  in_addr sin_addr;
  char sin_zero[8];
};
// Length 1, family 1, port 2, address 4 and padding 8 make 16 bytes; the casts below rely on this
// layout.
static_assert(sizeof(sockaddr_in) == 16, "sockaddr_in layout");

constexpr int IPPROTO_IP = 0;
constexpr int IPPROTO_ICMP = 1;
constexpr int IPPROTO_IGMP = 2;
constexpr int IPPROTO_IPV4 = 4;
constexpr int IPPROTO_TCP = 6;
constexpr int IPPROTO_UDP = 17;
constexpr int IPPROTO_IPV6 = 41;
constexpr int IPPROTO_RAW = 255;
constexpr int IPPROTO_MAX = 256;
// Like IPPROTO_MAX, this lies above 255, so no value of the 8-bit protocol field in a packet can
// equal it.
constexpr int IPPROTO_DONE = 257;

constexpr int IPPORT_RESERVED = 1024;
constexpr int IPPORT_EPHEMERALFIRST = 10000;
constexpr int IPPORT_EPHEMERALLAST = 65535;
constexpr int IPPORT_HIFIRSTAUTO = 49152;
constexpr int IPPORT_HILASTAUTO = 65535;
constexpr int IPPORT_RESERVEDSTART = 600;
constexpr int IPPORT_MAX = 65535;

// Host-order address constants and tests.
constexpr in_addr_t INADDR_ANY = 0x00000000;
constexpr in_addr_t INADDR_BROADCAST = 0xffffffff;
// Same value as INADDR_BROADCAST: a result compared with it cannot tell a failure from
// 255.255.255.255.
constexpr in_addr_t INADDR_NONE = 0xffffffff;
constexpr in_addr_t INADDR_LOOPBACK = 0x7f000001;
constexpr in_addr_t INADDR_UNSPEC_GROUP = 0xe0000000;
constexpr in_addr_t INADDR_ALLHOSTS_GROUP = 0xe0000001;
constexpr in_addr_t INADDR_ALLRTRS_GROUP = 0xe0000002;
constexpr in_addr_t INADDR_ALLRPTS_GROUP = 0xe0000016;
constexpr in_addr_t INADDR_MAX_LOCAL_GROUP = 0xe00000ff;

constexpr bool IN_CLASSA(uint32_t i) { return (i & 0x80000000) == 0; }
constexpr uint32_t IN_CLASSA_NET = 0xff000000;
constexpr int IN_CLASSA_NSHIFT = 24;
constexpr bool IN_CLASSB(uint32_t i) { return (i & 0xc0000000) == 0x80000000; }
constexpr uint32_t IN_CLASSB_NET = 0xffff0000;
constexpr int IN_CLASSB_NSHIFT = 16;
constexpr bool IN_CLASSC(uint32_t i) { return (i & 0xe0000000) == 0xc0000000; }
constexpr uint32_t IN_CLASSC_NET = 0xffffff00;
constexpr int IN_CLASSC_NSHIFT = 8;
constexpr bool IN_CLASSD(uint32_t i) { return (i & 0xf0000000) == 0xe0000000; }
constexpr bool IN_MULTICAST(uint32_t i) { return IN_CLASSD(i); }
constexpr bool IN_EXPERIMENTAL(uint32_t i) { return (i & 0xf0000000) == 0xf0000000; }
constexpr bool IN_BADCLASS(uint32_t i) { return IN_EXPERIMENTAL(i); }
constexpr bool IN_LINKLOCAL(uint32_t i) { return (i & 0xffff0000) == 0xa9fe0000; }
constexpr bool IN_LOOPBACK(uint32_t i) { return (i & 0xff000000) == 0x7f000000; }
constexpr bool IN_ZERONET(uint32_t i) { return (i & 0xff000000) == 0; }
constexpr bool IN_LOCAL_GROUP(uint32_t i) { return (i & 0xffffff00) == 0xe0000000; }
constexpr int IN_LOOPBACKNET = 127;

// IP-level socket options.
constexpr int IP_OPTIONS = 1;
constexpr int IP_HDRINCL = 2;
constexpr int IP_TOS = 3;
constexpr int IP_TTL = 4;
constexpr int IP_RECVOPTS = 5;
constexpr int IP_RECVRETOPTS = 6;
constexpr int IP_RECVDSTADDR = 7;
constexpr int IP_SENDSRCADDR = IP_RECVDSTADDR;
constexpr int IP_RETOPTS = 8;
constexpr int IP_MULTICAST_IF = 9;
constexpr int IP_MULTICAST_TTL = 10;
constexpr int IP_MULTICAST_LOOP = 11;
constexpr int IP_ADD_MEMBERSHIP = 12;
constexpr int IP_DROP_MEMBERSHIP = 13;
constexpr int IP_MULTICAST_VIF = 14;
constexpr int IP_PORTRANGE = 19;
constexpr int IP_RECVIF = 20;
constexpr int IP_FAITH = 22;
constexpr int IP_ONESBCAST = 23;
constexpr int IP_BINDANY = 24;
constexpr int IP_PKTINFO = 37;  // reported by the socket-call layer's recvmsg
constexpr int IP_RECVTTL = 65;
constexpr int IP_MINTTL = 66;
constexpr int IP_DONTFRAG = 67;
constexpr int IP_ADD_SOURCE_MEMBERSHIP = 70;
constexpr int IP_DROP_SOURCE_MEMBERSHIP = 71;
constexpr int IP_BLOCK_SOURCE = 72;
constexpr int IP_UNBLOCK_SOURCE = 73;

constexpr int IP_DEFAULT_MULTICAST_TTL = 1;
constexpr int IP_DEFAULT_MULTICAST_LOOP = 1;
// Initial number of membership slots of a socket. Growth by 2n + 1 goes 31, 63, 127 and so on, and
// lands exactly on 4095.
constexpr int IP_MIN_MEMBERSHIPS = 31;
constexpr int IP_MAX_MEMBERSHIPS = 4095;
constexpr int IP_MAX_SOURCE_FILTER = 1024;
constexpr u_long IP_MAX_GROUP_SRC_FILTER = 512;  // sources of one group, all sockets together

constexpr int IP_PORTRANGE_DEFAULT = 0;
constexpr int IP_PORTRANGE_HIGH = 1;
constexpr int IP_PORTRANGE_LOW = 2;

struct ip_mreq {
  in_addr imr_multiaddr;
  in_addr imr_interface;
};
// IP_MULTICAST_IF accepts this structure or a bare in_addr and tells them apart by the option's
// size, 12 bytes against 4.
struct ip_mreqn {
  in_addr imr_multiaddr;
  in_addr imr_address;
  int imr_ifindex;
};
struct ip_mreq_source {
  in_addr imr_multiaddr;
  in_addr imr_sourceaddr;
  in_addr imr_interface;
};

// Source-filter modes.
constexpr int MCAST_UNDEFINED = 0;
// With an empty source list this mode receives nothing, while MCAST_EXCLUDE with an empty list
// receives every source.
constexpr int MCAST_INCLUDE = 1;
constexpr int MCAST_EXCLUDE = 2;

// Both arguments are in network order. The value-initialisation also zeroes sin_zero.
inline sockaddr_in make_sin(in_addr_t addr_net, in_port_t port_net = 0) {
  sockaddr_in sin{};
  sin.sin_len = sizeof(sin);
  sin.sin_family = AF_INET;
  sin.sin_port = port_net;
  sin.sin_addr.s_addr = addr_net;
  return sin;
}
// The cast checks nothing: the caller must know that the family is AF_INET.
inline sockaddr_in *satosin(sockaddr *sa) { return reinterpret_cast<sockaddr_in *>(sa); }
inline const sockaddr_in *satocsin(const sockaddr *sa) { return reinterpret_cast<const sockaddr_in *>(sa); }
inline sockaddr *sintosa(sockaddr_in *sin) { return reinterpret_cast<sockaddr *>(sin); }

char *inet_ntoa_r(in_addr ina, char *buf);  // buf: 16 bytes
constexpr int INET_ADDRSTRLEN = 16;

}  // namespace bsd
