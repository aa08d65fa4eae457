// frag_steer.h - the fragments of an IPv4 datagram follow its first one.
//
// Place in the chain: Daemon::steer hands every fragment from the wire to
// Daemon::steer_fragment (frag_steer.cpp), which asks this table where the
// datagram goes: the endpoint whose filter its first fragment matched
// (only when no kernel socket holds that port: the user-space stack serves
// it; the datagram library's ports, which it reserves with kernel sockets,
// keep their fragments with the kernel), or the kernel. Fragments that
// come before their first are held, few and briefly, then go to the kernel.
// Pure bookkeeping: no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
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

struct FragRoute {
  int ep = -1;          // endpoint index on the board, -1: the kernel alone
  uint16_t tag = 0;     // the matching filter's tag
  bool kernel = false;  // the filter asked for a kernel copy too
  uint16_t port = 0;    // the first fragment's destination port
};

struct HeldFragment {
  FragKey key;
  uint64_t since_ns;
  uint64_t ticks;
  std::vector<uint8_t> frame;
};

class FragSteer {
 public:
  static constexpr size_t kMaxRoutes = 256;        // datagrams remembered
  static constexpr uint64_t kRouteNs = 30000000000ull;  // as long as a host reassembles
  static constexpr size_t kMaxHeld = 64;           // early fragments held
  static constexpr uint64_t kHoldNs = 1000000000ull;
  static constexpr size_t kMaxPorts = 64;          // kernel-socket answers remembered
  static constexpr uint64_t kPortNs = 1000000000ull;

  // The route of a datagram seen before, or nullptr.
  const FragRoute *find(const FragKey &k, uint64_t now);
  // Remembers the route of a datagram (the oldest is forgotten when full).
  void decide(const FragKey &k, const FragRoute &r, uint64_t now);
  // Holds an early fragment. The oldest held one is moved to `evicted`
  // (for the kernel) when full.
  void hold(const FragKey &k, const uint8_t *f, uint32_t len, uint64_t ticks, uint64_t now,
            std::vector<HeldFragment> &evicted);
  // Moves out the held fragments of `k`, in arrival order.
  void take(const FragKey &k, std::vector<HeldFragment> &out);
  // Moves out the fragments held longer than kHoldNs.
  void expire(uint64_t now, std::vector<HeldFragment> &out);
  size_t held() const { return held_.size(); }

  // A remembered answer to "does a kernel socket hold this port": 1 yes,
  // 0 no, -1 not known (ask, then note).
  int port_held(uint8_t proto, uint32_t ip, uint16_t port, uint64_t now) const;
  void note_port(uint8_t proto, uint32_t ip, uint16_t port, bool held, uint64_t now);

 private:
  struct Route {
    FragKey key;
    FragRoute r;
    uint64_t until_ns;
  };
  struct Port {
    uint8_t proto;
    uint32_t ip;
    uint16_t port;
    bool held;
    uint64_t until_ns;
  };
  std::vector<Route> routes_;
  std::deque<HeldFragment> held_;
  std::vector<Port> ports_;
};

}  // namespace softadapter
