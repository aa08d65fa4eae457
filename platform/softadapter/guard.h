// guard.h - what a node user may do: rights from the credentials the kernel
// recorded when the client connected, ownership of the ports filters take,
// and the frames an unprivileged endpoint may send.
//
// Place in the chain: accept_conn (daemon.cpp) fills a Conn's rights;
// control.cpp asks them on every privileged request and consults the board's
// PortOwners and, through the worker thread, kernel_port_users_many before a
// port filter is added; service_doorbells (datapath.cpp) passes every frame
// of an endpoint without raw rights through tx_allowed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "filters.h"

namespace softadapter {

// Rights of a control connection, from SO_PEERCRED and SO_PEERGROUPS of
// the connecting process: fixed at connect time, so a later exec of a
// set-user-id program by the client or its children changes nothing.
struct Rights {
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  bool root = false;
  bool raw = false;  // root, or a member of the adapter's raw group
};

// Reads the peer's credentials of a connected Unix socket. `raw_gid` is the
// raw group (-1 for none). False when the kernel gave no credentials.
bool peer_rights(int fd, gid_t raw_gid, Rights *out);

// Who holds which UDP or TCP port through a filter on this board.
class PortOwners {
 public:
  void add(const Filter &f, int ep, uid_t uid);
  void remove(const Filter &f, int ep);
  // An endpoint of a user other than `uid` holds the port on an address
  // the filter also covers (the same, or either one the wildcard);
  // multicast groups are shared, as sockets with address reuse share them.
  bool held_by_other(const Filter &f, uid_t uid) const;
  // Endpoint `ep` may send from `port` of `proto` on `ip`: one of its
  // unicast filters is on that port and on `ip` or the wildcard. A filter
  // on another address or a group holds nothing to send from.
  bool may_send(int ep, uint8_t proto, uint32_t ip, uint16_t port) const;

 private:
  struct Hold {
    uint32_t ip;
    int ep;
    uid_t uid;
    uint32_t count;
  };
  std::unordered_map<uint32_t, std::vector<Hold>> by_port_;  // proto << 16 | port
};

bool is_multicast(uint32_t ip);  // host order

// Kernel sockets in the namespace of `diag_fd` (a NETLINK_SOCK_DIAG
// socket) that would receive IPv4 traffic for `port` of `proto` on `ip`
// (host order, 0 for every address): AF_INET sockets on the address or the
// wildcard, AF_INET6 sockets on its v4-mapped form or on the dual-stack
// wildcard (IPv6-only ones leave IPv4 alone). The kernel filters its dump
// by port, so the cost does not grow with the answer. Returns a mask of
// kHeldByOther (a socket of a user other than `uid`) and kHeldByUser (one
// of `uid`'s), or -errno when the socket list is unreadable.
constexpr int kHeldByOther = 1, kHeldByUser = 2;
int kernel_port_users(int diag_fd, uint32_t *seq, uint8_t proto, uint32_t ip, uint16_t port, uid_t uid);
// The same for `n` questions at once, out[i] answering q[i]: the kernel
// walks its whole socket table for each dump whatever the port, so a batch
// costs about what one question does.
struct PortQuery {
  uint8_t proto;  // 6 or 17
  uint32_t ip;
  uint16_t port;
  uid_t uid;
};
void kernel_port_users_many(int diag_fd, uint32_t *seq, const PortQuery *q, size_t n, int *out);

// What a frame sent by an endpoint without raw rights must match.
struct TxIdentity {
  const uint8_t *mac;          // the board's MAC
  const uint8_t *cur_mac;      // the TAP's current MAC (may be the same)
  const std::vector<uint32_t> *ips;  // the TAP's IPv4 addresses, host order
};

// First fragments an endpoint sent, so that their later fragments (which
// carry no ports) may follow.
class FragMemo {
 public:
  void note(uint32_t src, uint32_t dst, uint16_t id, uint8_t proto);
  bool seen(uint32_t src, uint32_t dst, uint16_t id, uint8_t proto) const;
  void clear() { n_ = 0; }

 private:
  struct Key {
    uint32_t src, dst;
    uint16_t id;
    uint8_t proto;
  };
  static constexpr int kSize = 64;
  Key keys_[kSize] = {};
  uint32_t n_ = 0;
};

enum class TxVerdict { ok, bad_mac, bad_ip, bad_port, bad_kind };

// May an endpoint without raw rights send this frame? Ethernet source the
// board's MAC; IPv4 (optionally VLAN tagged) from one of the TAP's
// addresses carrying UDP or TCP from an address and port `ep` may send
// from (PortOwners::may_send), IGMP, an ICMP echo request or reply, an
// ICMP error about a datagram to one of its own ports (destination
// unreachable but "fragmentation needed", time exceeded, parameter
// problem), or a later fragment of a datagram whose first fragment it
// sent; or ARP for one of those addresses. Everything else is refused.
TxVerdict tx_allowed(const uint8_t *f, uint32_t len, const TxIdentity &id, const PortOwners &owners, int ep,
                     FragMemo &frags);

}  // namespace softadapter
