// frag_steer.cpp - the fragment table (see frag_steer.h) and the daemon's
// steering of fragments: Daemon::steer -> steer_fragment -> an endpoint's
// ring (as its first fragment's filter decided) or the kernel's TAP;
// Daemon::tick_second -> expire_fragments sends the kernel what waited
// too long for its first fragment.
#include "frag_steer.h"

#include <algorithm>

#include "daemon.h"
#include "filters.h"

namespace softadapter {

const FragRoute *FragSteer::find(const FragKey &k, uint64_t now) {
  for (const Route &r : routes_)
    if (r.key == k && r.until_ns > now) return &r.r;
  return nullptr;
}

void FragSteer::decide(const FragKey &k, const FragRoute &r, uint64_t now) {
  Route *slot = nullptr;
  for (Route &x : routes_)
    if (x.key == k || x.until_ns <= now) {
      slot = &x;
      break;
    }
  if (slot == nullptr && routes_.size() < kMaxRoutes) slot = &routes_.emplace_back();
  if (slot == nullptr)
    slot = &*std::min_element(routes_.begin(), routes_.end(),
                              [](const Route &a, const Route &b) { return a.until_ns < b.until_ns; });
  *slot = Route{k, r, now + kRouteNs};
}

void FragSteer::hold(const FragKey &k, const uint8_t *f, uint32_t len, uint64_t ticks, uint64_t now,
                     std::vector<HeldFragment> &evicted) {
  if (held_.size() >= kMaxHeld) {
    evicted.push_back(std::move(held_.front()));
    held_.pop_front();
  }
  held_.push_back(HeldFragment{k, now, ticks, std::vector<uint8_t>(f, f + len)});
}

void FragSteer::take(const FragKey &k, std::vector<HeldFragment> &out) {
  for (auto it = held_.begin(); it != held_.end();) {
    if (it->key == k) {
      out.push_back(std::move(*it));
      it = held_.erase(it);
    } else {
      ++it;
    }
  }
}

void FragSteer::expire(uint64_t now, std::vector<HeldFragment> &out) {
  while (!held_.empty() && now - held_.front().since_ns >= kHoldNs) {
    out.push_back(std::move(held_.front()));
    held_.pop_front();
  }
}

int FragSteer::port_held(uint8_t proto, uint32_t ip, uint16_t port, uint64_t now) const {
  for (const Port &p : ports_)
    if (p.proto == proto && p.ip == ip && p.port == port && p.until_ns > now) return p.held ? 1 : 0;
  return -1;
}

void FragSteer::note_port(uint8_t proto, uint32_t ip, uint16_t port, bool held, uint64_t now) {
  Port *slot = nullptr;
  for (Port &p : ports_)
    if ((p.proto == proto && p.ip == ip && p.port == port) || p.until_ns <= now) {
      slot = &p;
      break;
    }
  if (slot == nullptr && ports_.size() < kMaxPorts) slot = &ports_.emplace_back();
  if (slot == nullptr) slot = &ports_.front();
  *slot = Port{proto, ip, port, held, now + kPortNs};
}

// ---- the daemon's side ----

void Daemon::deliver_fragment(Board &b, const FrameInfo &fi, const FragRoute &r, const uint8_t *f,
                              uint32_t len, uint64_t ticks) {
  Endpoint *ep = r.ep >= 0 && static_cast<size_t>(r.ep) < b.eps.size()
                     ? b.eps[static_cast<size_t>(r.ep)].get()
                     : nullptr;
  // The endpoint must still hold the filter: it may have been released
  // (and claimed by someone else) since the first fragment came.
  FrameInfo q = fi;
  q.fragment = false;
  q.has_port = true;
  q.dst_port = r.port;
  if (ep != nullptr && ep->enabled() && ep->filters.match(q, b.bcast) != nullptr) {
    ep->stage(f, len, r.tag, ticks);
    uint64_t now = 0;
    for (Conn *s : ep->softs) {
      if (s->soft_attached && static_cast<uint16_t>(s->soft_number) == r.tag) {
        if (now == 0) now = now_ns();
        soft_wake(*s, now);
      }
    }
    if (!r.kernel) return;
  }
  if (b.io.write_kernel(f, len)) b.st.kernel_tx++;
}

bool Daemon::steer_fragment(Board &b, const FrameInfo &fi, const uint8_t *f, uint32_t len,
                            uint64_t ticks) {
  if (!fi.ipv4 || fi.dst == DstKind::other || (fi.proto != 17 && fi.proto != 6)) return false;
  uint32_t l3 = fi.tagged ? 18 : 14;
  const uint8_t *ip = f + l3;
  uint32_t ihl = (ip[0] & 0x0f) * 4u;
  FragKey k;
  k.src = be32(ip + 12);
  k.dst = fi.dst_ip;
  k.id = be16(ip + 4);
  k.vlan_id = fi.vlan_id;
  k.proto = fi.proto;
  uint64_t now = now_ns();
  std::vector<HeldFragment> spill;
  b.frags.expire(now, spill);
  for (const HeldFragment &h : spill)
    if (b.io.write_kernel(h.frame.data(), static_cast<uint32_t>(h.frame.size()))) b.st.kernel_tx++;
  spill.clear();

  if (const FragRoute *r = b.frags.find(k, now)) {
    FragRoute route = *r;
    deliver_fragment(b, fi, route, f, len, ticks);
    return true;
  }
  bool first = (be16(ip + 6) & 0x1fff) == 0;
  if (!first) {
    b.frags.hold(k, f, len, ticks, now, spill);
    for (const HeldFragment &h : spill)
      if (b.io.write_kernel(h.frame.data(), static_cast<uint32_t>(h.frame.size()))) b.st.kernel_tx++;
    return true;
  }
  // The first fragment carries the ports: its filter decides for all.
  FragRoute route;
  if (len >= l3 + ihl + 4) {
    FrameInfo q = fi;
    q.fragment = false;
    q.has_port = true;
    q.dst_port = be16(ip + ihl + 2);
    std::vector<int> cands;
    b.index.candidates(q, b.bcast, cands);
    for (int id : cands) {
      Endpoint *ep = b.eps[static_cast<size_t>(id)].get();
      if (!ep->enabled()) continue;
      if (const Filter *m = ep->filters.match(q, b.bcast)) {
        route = FragRoute{id, m->tag, m->kernel, q.dst_port};
        break;
      }
    }
    if (route.ep >= 0) {
      // A port a kernel socket holds (the datagram library reserves its
      // ports so) keeps its fragments with the kernel, as before.
      int held = b.frags.port_held(q.proto, q.dst_ip, q.dst_port, now);
      if (held < 0) {
        // Any user's socket counts: no socket belongs to uid -1. An
        // unreadable list keeps the fragments with the kernel.
        held = kernel_port_holders(b.io.loop_diag_fd(), b.io.loop_diag_seq(), q.proto, q.dst_ip, q.dst_port,
                                   static_cast<uid_t>(-1)) != 0 ? 1 : 0;
        b.frags.note_port(q.proto, q.dst_ip, q.dst_port, held != 0, now);
      }
      if (held) route = FragRoute{};
    }
  }
  b.frags.decide(k, route, now);
  deliver_fragment(b, fi, route, f, len, ticks);
  b.frags.take(k, spill);
  for (const HeldFragment &h : spill)
    deliver_fragment(b, fi, route, h.frame.data(), static_cast<uint32_t>(h.frame.size()), h.ticks);
  return true;
}

void Daemon::expire_fragments(Board &b, uint64_t now) {
  std::vector<HeldFragment> spill;
  b.frags.expire(now, spill);
  for (const HeldFragment &h : spill)
    if (b.io.write_kernel(h.frame.data(), static_cast<uint32_t>(h.frame.size()))) b.st.kernel_tx++;
}

}  // namespace softadapter
