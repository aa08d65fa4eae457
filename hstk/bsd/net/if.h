// Interface requests and flags as callers of the interface ioctls see them.
#pragma once

#include "bsd/sys/socket.h"
#include <sys/time.h>

namespace bsd {

// Defines the records and bit values that pass between the stack and callers of its interface
// ioctls. A request names an interface in a fixed 16-byte field and carries one value in the union
// behind it, so the command decides which union member is meaningful. The ifr_ and ifc_ macros
// hide that nesting. Two record sizes are checked at compile time, because both sides must agree
// on the layout byte for byte.
constexpr int IFNAMSIZ = 16;
constexpr int IF_NAMESIZE = IFNAMSIZ;
// Highest unit a cloner can have: if_clone_attach lowers larger limits to this and takes a
// negative limit to mean this.
constexpr int IF_MAXUNIT = 0x7fff;

// if_flags
constexpr int IFF_UP = 0x1;
constexpr int IFF_BROADCAST = 0x2;
constexpr int IFF_DEBUG = 0x4;
constexpr int IFF_LOOPBACK = 0x8;
constexpr int IFF_POINTOPOINT = 0x10;
constexpr int IFF_SMART = 0x20;
constexpr int IFF_DRV_RUNNING = 0x40;
constexpr int IFF_NOARP = 0x80;
constexpr int IFF_PROMISC = 0x100;
constexpr int IFF_ALLMULTI = 0x200;
constexpr int IFF_DRV_OACTIVE = 0x400;
constexpr int IFF_SIMPLEX = 0x800;
constexpr int IFF_LINK0 = 0x1000;
constexpr int IFF_LINK1 = 0x2000;
constexpr int IFF_LINK2 = 0x4000;
// Bit 15 is the sign bit of the short behind ifr_flags, so widening that field to int sign-extends
// it; mask with 0xffff before joining it with the high half.
constexpr int IFF_MULTICAST = 0x8000;
// From here on the flags do not fit in the 16 bits of ifr_flags and need ifr_flagshigh, where
// 0x10000 becomes 0x1.
constexpr int IFF_CANTCONFIG = 0x10000;
constexpr int IFF_PPROMISC = 0x20000;
constexpr int IFF_MONITOR = 0x40000;
constexpr int IFF_STATICARP = 0x80000;
constexpr int IFF_DYING = 0x200000;
constexpr int IFF_RENAMING = 0x400000;
constexpr int IFF_RUNNING = IFF_DRV_RUNNING;
constexpr int IFF_OACTIVE = IFF_DRV_OACTIVE;
// if_drv_flags: an interface carried by an adapter endpoint.
constexpr int IFF_DRV_HSTK = 0x800000;
// if_drv_flags: the packet-socket test interface, whose sockets the stack
// carries itself (no adapter filter is needed to receive for them).
constexpr int IFF_DRV_SIM = 0x1000000;
// Flags that can be changed by the user.
constexpr int IFF_CANTCHANGE = IFF_BROADCAST | IFF_POINTOPOINT | IFF_DRV_RUNNING | IFF_DRV_OACTIVE |
                               IFF_SIMPLEX | IFF_MULTICAST | IFF_ALLMULTI | IFF_SMART | IFF_PROMISC |
                               IFF_DYING | IFF_CANTCONFIG;

// Zero, so a zero-filled if_data reads as unknown rather than down.
constexpr int LINK_STATE_UNKNOWN = 0;
constexpr int LINK_STATE_DOWN = 1;
constexpr int LINK_STATE_UP = 2;

// if_capabilities / if_capenable
constexpr int IFCAP_RXCSUM = 0x00001;
constexpr int IFCAP_TXCSUM = 0x00002;
constexpr int IFCAP_NETCONS = 0x00004;
constexpr int IFCAP_VLAN_MTU = 0x00008;
constexpr int IFCAP_VLAN_HWTAGGING = 0x00010;
constexpr int IFCAP_JUMBO_MTU = 0x00020;
constexpr int IFCAP_POLLING = 0x00040;
constexpr int IFCAP_VLAN_HWCSUM = 0x00080;
constexpr int IFCAP_TSO4 = 0x00100;
constexpr int IFCAP_TSO6 = 0x00200;
constexpr int IFCAP_LRO = 0x00400;
constexpr int IFCAP_TSO = IFCAP_TSO4 | IFCAP_TSO6;
constexpr int IFCAP_HWCSUM = IFCAP_RXCSUM | IFCAP_TXCSUM;

struct if_data {
  u_char ifi_type;
  u_char ifi_physical;
  u_char ifi_addrlen;
  u_char ifi_hdrlen;
  u_char ifi_link_state;
  u_char ifi_spare_char1;
  u_char ifi_spare_char2;
  u_char ifi_datalen;
  u_long ifi_mtu;
  u_long ifi_metric;
  u_long ifi_baudrate;
  u_long ifi_ipackets;
  u_long ifi_ierrors;
  u_long ifi_opackets;
  u_long ifi_oerrors;
  u_long ifi_collisions;
  u_long ifi_ibytes;
  u_long ifi_obytes;
  u_long ifi_imcasts;
  u_long ifi_omcasts;
  u_long ifi_iqdrops;
  u_long ifi_noproto;
  u_long ifi_hwassist;
  time_t ifi_epoch;
  struct timeval ifi_lastchange;
};

// The stack's interface request: 32 bytes.
struct ifreq {
  char ifr_name[IFNAMSIZ];
  union {
    sockaddr ifru_addr;
    sockaddr ifru_dstaddr;
    sockaddr ifru_broadaddr;
    short ifru_flags[2];
    short ifru_index;
    int ifru_jid;
    int ifru_metric;
    int ifru_mtu;
    int ifru_phys;
    int ifru_media;
    caddr_t ifru_data;
    int ifru_cap[2];
  } ifr_ifru;
};
// 16 bytes of name plus 16 of union, the size of its sockaddr members; a larger member would stop
// the build here.
static_assert(sizeof(ifreq) == 32, "ifreq layout");
#define ifr_addr ifr_ifru.ifru_addr
#define ifr_dstaddr ifr_ifru.ifru_dstaddr
#define ifr_broadaddr ifr_ifru.ifru_broadaddr
#define ifr_flags ifr_ifru.ifru_flags[0]
#define ifr_flagshigh ifr_ifru.ifru_flags[1]
#define ifr_metric ifr_ifru.ifru_metric
#define ifr_mtu ifr_ifru.ifru_mtu
#define ifr_phys ifr_ifru.ifru_phys
#define ifr_media ifr_ifru.ifru_media
#define ifr_data ifr_ifru.ifru_data
#define ifr_reqcap ifr_ifru.ifru_cap[0]
#define ifr_curcap ifr_ifru.ifru_cap[1]
#define ifr_index ifr_ifru.ifru_index

struct ifaliasreq {
  char ifra_name[IFNAMSIZ];
  sockaddr ifra_addr;
  sockaddr ifra_broadaddr;
  sockaddr ifra_mask;
};
static_assert(sizeof(ifaliasreq) == 64, "ifaliasreq layout");

struct ifconf {
  int ifc_len;
  union {
    caddr_t ifcu_buf;
    ifreq *ifcu_req;
  } ifc_ifcu;
};
#define ifc_buf ifc_ifcu.ifcu_buf
#define ifc_req ifc_ifcu.ifcu_req

struct if_clonereq {
  // Set by if_clone_list to the number of attached cloners, even when fewer names fit.
  int ifcr_total;
  // Name slots in ifcr_buffer, IFNAMSIZ bytes each: a count of 4 needs 64 bytes.
  int ifcr_count;
  char *ifcr_buffer;
};

}  // namespace bsd
