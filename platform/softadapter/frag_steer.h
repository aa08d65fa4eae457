// frag_steer.h - the fragments of an IPv4 datagram follow its first one.
//
// Place in the chain: Daemon::steer hands every fragment from the wire to
// Daemon::steer_fragment (frag_steer.cpp), which asks this table where the
// datagram goes. Every first fragment decides by its own ports: the
// endpoint whose filter they match, or the kernel (no filter matched, or
// the kernel sockets on the port are all the filter owner's own: the
// datagram library reserves its ports so, and keeps its fragmented
// datagrams with the kernel). Its later fragments follow that route until
// the datagram is whole; two first fragments of one key that disagree
// send the rest of both nowhere. Fragments that come before their first
// are held, few and briefly, then dropped: a fragment reaches someone only
// by its own first fragment's decision. Pure bookkeeping: no I/O.
//
// Shares: a wire host fills the tables only up to its source's share, and
// a new datagram never pushes out one of another source already under way
// (nor another source's held fragments): with the tables full, the newest
// goes unremembered rather than the oldest.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

namespace softadapter {

// What identifies a datagram's fragments (RFC 791), with the VLAN.
struct FragKey {
  uint32_t src = 0, dst = 0;  // host order
  uint16_t id = 0;
  uint16_t vlan_id = 0;
  uint8_t proto = 0;
  bool operator==(const FragKey &o) const {
    return src == o.src && dst == o.dst && id == o.id && vlan_id == o.vlan_id && proto == o.proto;
  }
};

struct FragKeyHash {
  size_t operator()(const FragKey &k) const {
    uint64_t v = (uint64_t{k.src} << 32 | k.dst) ^ (uint64_t{k.id} << 24 | uint64_t{k.vlan_id} << 8 | k.proto);
    return static_cast<size_t>((v ^ (v >> 31)) * 0x9e3779b97f4a7c15ull);
  }
};

struct FragRoute {
  int ep = -1;          // endpoint index on the board, -1: the kernel alone
  uint16_t tag = 0;     // the matching filter's tag
  bool kernel = false;  // the filter asked for a kernel copy too
  uint16_t port = 0;    // the first fragment's destination port
  bool operator==(const FragRoute &o) const = default;
};

// Where a fragment goes by its position in the datagram.
struct FragPiece {
  uint32_t offset = 0;  // of its payload in the datagram, bytes
  uint32_t bytes = 0;   // payload bytes it carries
  bool more = false;    // MF: not the last
};

struct HeldFragment {
  FragKey key;
  FragPiece piece;
  uint64_t since_ns;
  uint64_t ticks;
  std::vector<uint8_t> frame;
};

class FragSteer {
 public:
  static constexpr size_t kMaxRoutes = 1024;            // datagrams under way, all sources
  static constexpr size_t kMaxRoutesPerSource = 64;
  // A route outlives its datagram's latest fragment this long: a
  // datagram's fragments come together, a stray one much later is
  // another's.
  static constexpr uint64_t kRouteNs = 5000000000ull;
  static constexpr size_t kMaxPieces = 64;              // disjoint parts of a datagram tracked
  static constexpr size_t kMaxHeldBytes = 512u << 10;   // early fragments held, all sources
  static constexpr size_t kMaxHeldBytesPerSource = 96u << 10;  // a whole datagram's later fragments
  static constexpr size_t kHeldOverhead = 128;          // charged per held fragment besides its bytes
  static constexpr uint64_t kHoldNs = 1000000000ull;
  static constexpr size_t kMaxPorts = 64;               // kernel-socket answers remembered
  static constexpr uint64_t kPortNs = 1000000000ull;

  enum class Lookup { unknown, route, drop };
  // A later fragment's datagram: its route (in *out), `drop` when two of
  // its first fragments disagreed, or `unknown`.
  Lookup find(const FragKey &k, uint64_t now, FragRoute *out);

  enum class Decision { kept, conflict, unremembered };
  // A first fragment's route for its datagram: `kept` (remembered; the
  // same route again starts the datagram afresh), `conflict` (the key
  // already routes elsewhere: this fragment and the rest of both datagrams
  // go nowhere), `unremembered` (no room without pushing out another
  // source's datagram: its later fragments will find no route).
  Decision decide(const FragKey &k, const FragRoute &r, uint64_t now);
  // A fragment went where k's route says; the route ends once the
  // datagram is whole.
  void steered(const FragKey &k, const FragPiece &p, uint64_t now);

  // Holds an early fragment. Its source's oldest held fragments make room
  // for it; false (dropped) when it cannot fit otherwise.
  bool hold(const FragKey &k, const FragPiece &p, const uint8_t *f, uint32_t len, uint64_t ticks, uint64_t now);
  // Moves out the held fragments of `k`, in arrival order.
  void take(const FragKey &k, std::vector<HeldFragment> &out);
  // Drops the fragments held longer than kHoldNs and forgets the routes
  // past their time.
  void expire(uint64_t now);

  size_t held() const { return held_.size(); }
  size_t held_bytes() const { return held_bytes_; }
  size_t routes() const { return routes_.size(); }
  uint64_t dropped() const { return dropped_; }  // fragments held and dropped

  // A remembered answer to "which kernel sockets hold this port", relative
  // to `uid` (kernel_port_users' mask or -errno); false when not known.
  bool port_users(uint8_t proto, uint32_t ip, uint16_t port, uid_t uid, uint64_t now, int *mask) const;
  void note_port(uint8_t proto, uint32_t ip, uint16_t port, uid_t uid, int mask, uint64_t now);

 private:
  struct Route {
    FragRoute r;
    bool conflict = false;
    bool untracked = false;  // too many pieces to tell when it is whole
    uint32_t total = 0;      // payload bytes of the datagram, 0 until its last fragment
    uint64_t until_ns = 0;
    std::vector<std::pair<uint32_t, uint32_t>> pieces;  // [begin, end), disjoint, ascending
  };
  struct Port {
    uint8_t proto;
    uint32_t ip;
    uint16_t port;
    uid_t uid;
    int mask;
    uint64_t until_ns;
  };
  using RouteMap = std::unordered_map<FragKey, Route, FragKeyHash>;
  void forget(RouteMap::iterator it);
  void sweep_routes(uint64_t now);
  void drop_held(std::deque<HeldFragment>::iterator it);

  RouteMap routes_;
  std::unordered_map<uint32_t, std::vector<FragKey>> by_source_;  // routes per source, oldest first
  uint64_t next_sweep_ = 0;
  std::deque<HeldFragment> held_;
  std::unordered_map<uint32_t, size_t> held_by_source_;  // bytes charged
  size_t held_bytes_ = 0;
  uint64_t dropped_ = 0;
  std::vector<Port> ports_;
};

}  // namespace softadapter
