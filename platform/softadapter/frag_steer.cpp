// frag_steer.cpp - the fragment table (see frag_steer.h) and the daemon's
// steering of fragments: Daemon::steer -> steer_fragment -> an endpoint's
// ring (as its first fragment's filter decided) or the kernel's TAP;
// Daemon::tick_second -> expire_fragments drops what waited too long for
// its first fragment.
#include "frag_steer.h"

#include <algorithm>

#include "daemon.h"
#include "filters.h"

namespace softadapter {

FragSteer::Lookup FragSteer::find(const FragKey &k, uint64_t now, FragRoute *out) {
  auto it = routes_.find(k);
  if (it == routes_.end()) return Lookup::unknown;
  if (it->second.until_ns <= now) {
    forget(it);
    return Lookup::unknown;
  }
  if (it->second.conflict) return Lookup::drop;
  *out = it->second.r;
  return Lookup::route;
}

FragSteer::Decision FragSteer::decide(const FragKey &k, const FragRoute &r, uint64_t now) {
  auto it = routes_.find(k);
  if (it != routes_.end() && it->second.until_ns <= now) {
    forget(it);
    it = routes_.end();
  }
  if (it != routes_.end()) {
    Route &x = it->second;
    if (x.conflict) return Decision::conflict;
    if (!(x.r == r)) {
      // Which of the two the later fragments belong to cannot be told: a
      // forged first fragment must not win another user's data either way.
      x = Route{};
      x.conflict = true;
      x.until_ns = now + kRouteNs;
      return Decision::conflict;
    }
    // The same route again: a duplicate, or the next datagram of the flow
    // once the identification wrapped. Counted afresh, as the newest.
    x = Route{r, false, false, 0, now + kRouteNs, {}};
    auto &mine = by_source_[k.src];
    auto at = std::find(mine.begin(), mine.end(), k);
    if (at != mine.end()) std::rotate(at, at + 1, mine.end());
    return Decision::kept;
  }
  auto src = by_source_.find(k.src);
  if (src != by_source_.end() && src->second.size() >= kMaxRoutesPerSource) {
    forget(routes_.find(src->second.front()));  // the source's own oldest
  } else if (routes_.size() >= kMaxRoutes) {
    sweep_routes(now);
    if (routes_.size() >= kMaxRoutes) return Decision::unremembered;
  }
  routes_.emplace(k, Route{r, false, false, 0, now + kRouteNs, {}});
  by_source_[k.src].push_back(k);
  return Decision::kept;
}

void FragSteer::steered(const FragKey &k, const FragPiece &p, uint64_t now) {
  auto it = routes_.find(k);
  if (it == routes_.end() || it->second.conflict) return;
  Route &x = it->second;
  x.until_ns = now + kRouteNs;
  if (x.untracked) return;
  uint32_t begin = p.offset, end = p.offset + p.bytes;
  if (!p.more) x.total = end;
  if (begin < end) {
    // Merged into the sorted disjoint pieces.
    auto &v = x.pieces;
    auto lo = std::lower_bound(v.begin(), v.end(), begin,
                               [](const std::pair<uint32_t, uint32_t> &a, uint32_t b) { return a.second < b; });
    auto hi = lo;
    while (hi != v.end() && hi->first <= end) {
      begin = std::min(begin, hi->first);
      end = std::max(end, hi->second);
      ++hi;
    }
    lo = v.erase(lo, hi);
    v.insert(lo, {begin, end});
    if (v.size() > kMaxPieces) {
      x.untracked = true;  // it ends by time
      v.clear();
      return;
    }
  }
  if (x.total != 0 && x.pieces.size() == 1 && x.pieces[0].first == 0 && x.pieces[0].second >= x.total) forget(it);
}

void FragSteer::forget(RouteMap::iterator it) {
  auto src = by_source_.find(it->first.src);
  if (src != by_source_.end()) {
    auto &v = src->second;
    v.erase(std::find(v.begin(), v.end(), it->first));
    if (v.empty()) by_source_.erase(src);
  }
  routes_.erase(it);
}

void FragSteer::sweep_routes(uint64_t now) {
  if (now < next_sweep_) return;
  next_sweep_ = now + 1000000;  // a full table is looked over at most every millisecond
  for (auto it = routes_.begin(); it != routes_.end();) {
    auto next = std::next(it);
    if (it->second.until_ns <= now) forget(it);
    it = next;
  }
}

bool FragSteer::hold(const FragKey &k, const FragPiece &p, const uint8_t *f, uint32_t len, uint64_t ticks,
                     uint64_t now) {
  size_t charge = len + kHeldOverhead;
  size_t &mine = held_by_source_[k.src];
  if (charge > kMaxHeldBytesPerSource) {
    if (mine == 0) held_by_source_.erase(k.src);
    dropped_++;
    return false;
  }
  // The source's own oldest make room for its newest.
  for (auto it = held_.begin(); mine + charge > kMaxHeldBytesPerSource && it != held_.end();) {
    if (it->key.src == k.src) {
      size_t c = it->frame.size() + kHeldOverhead;
      mine -= c;
      held_bytes_ -= c;
      dropped_++;
      it = held_.erase(it);
    } else {
      ++it;
    }
  }
  if (held_bytes_ + charge > kMaxHeldBytes) {
    if (mine == 0) held_by_source_.erase(k.src);
    dropped_++;
    return false;
  }
  mine += charge;
  held_bytes_ += charge;
  held_.push_back(HeldFragment{k, p, now, ticks, std::vector<uint8_t>(f, f + len)});
  return true;
}

void FragSteer::drop_held(std::deque<HeldFragment>::iterator it) {
  size_t c = it->frame.size() + kHeldOverhead;
  auto src = held_by_source_.find(it->key.src);
  if (src != held_by_source_.end() && (src->second -= c) == 0) held_by_source_.erase(src);
  held_bytes_ -= c;
}

void FragSteer::take(const FragKey &k, std::vector<HeldFragment> &out) {
  // Every first fragment asks: a source holding nothing (the usual case)
  // skips a walk over what other sources' floods left held.
  if (held_by_source_.find(k.src) == held_by_source_.end()) return;
  for (auto it = held_.begin(); it != held_.end();) {
    if (it->key == k) {
      drop_held(it);
      out.push_back(std::move(*it));
      it = held_.erase(it);
    } else {
      ++it;
    }
  }
}

void FragSteer::expire(uint64_t now) {
  while (!held_.empty() && now - held_.front().since_ns >= kHoldNs) {
    drop_held(held_.begin());
    held_.pop_front();
    dropped_++;
  }
  sweep_routes(now);
}

bool FragSteer::port_users(uint8_t proto, uint32_t ip, uint16_t port, uid_t uid, uint64_t now, int *mask) const {
  for (const Port &p : ports_)
    if (p.proto == proto && p.ip == ip && p.port == port && p.uid == uid && p.until_ns > now) {
      *mask = p.mask;
      return true;
    }
  return false;
}

void FragSteer::note_port(uint8_t proto, uint32_t ip, uint16_t port, uid_t uid, int mask, uint64_t now) {
  Port *slot = nullptr;
  for (Port &p : ports_)
    if ((p.proto == proto && p.ip == ip && p.port == port && p.uid == uid) || p.until_ns <= now) {
      slot = &p;
      break;
    }
  if (slot == nullptr && ports_.size() < kMaxPorts) slot = &ports_.emplace_back();
  if (slot == nullptr) slot = &ports_.front();
  *slot = Port{proto, ip, port, uid, mask, now + kPortNs};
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

namespace {

FragPiece piece_of(const uint8_t *ip, uint32_t ihl) {
  uint16_t fo = be16(ip + 6);
  uint32_t total = be16(ip + 2);
  return FragPiece{(fo & 0x1fffu) * 8u, total > ihl ? total - ihl : 0, (fo & 0x2000) != 0};
}

}  // namespace

// A first fragment's route, by its own ports: the first enabled endpoint
// whose filter they match, unless the kernel sockets on the port are all
// that endpoint's user's own (the datagram library's reservation, which
// keeps its fragmented datagrams): then the kernel. A kernel socket of
// another user on a unicast port gets nothing, not even the copy the
// filter asked for; a multicast group's kernel members, of any user, keep
// the group's fragments as before (groups are shared).
FragRoute Daemon::first_fragment_route(Board &b, const FrameInfo &fi, const uint8_t *f, uint32_t len,
                                       uint64_t now) {
  FragRoute route;
  uint32_t l3 = fi.tagged ? 18 : 14;
  uint32_t ihl = (f[l3] & 0x0f) * 4u;
  if (len < l3 + ihl + 4) return route;
  FrameInfo q = fi;
  q.fragment = false;
  q.has_port = true;
  q.dst_port = be16(f + l3 + ihl + 2);
  uid_t uid = 0;
  cands_.clear();
  b.index.candidates(q, b.bcast, cands_);
  for (int id : cands_) {
    Endpoint *ep = b.eps[static_cast<size_t>(id)].get();
    if (!ep->enabled()) continue;
    if (const Filter *m = ep->filters.match(q, b.bcast)) {
      route = FragRoute{id, m->tag, m->kernel, q.dst_port};
      uid = ep->owner != nullptr ? ep->owner->uid : 0;
      break;
    }
  }
  if (route.ep < 0) return route;
  bool group = is_multicast(q.dst_ip);
  if (group) uid = static_cast<uid_t>(-1);  // any user's member counts
  int mask;
  if (!b.frags.port_users(q.proto, q.dst_ip, q.dst_port, uid, now, &mask)) {
    mask = kernel_port_users(b.io.loop_diag_fd(), b.io.loop_diag_seq(), q.proto, q.dst_ip, q.dst_port, uid);
    b.frags.note_port(q.proto, q.dst_ip, q.dst_port, uid, mask, now);
  }
  if (group) {
    if (mask != 0) route = FragRoute{};  // an unreadable list keeps them with the kernel too
  } else if (mask == kHeldByUser) {
    route = FragRoute{};
  } else if (mask != 0) {
    route.kernel = false;  // another user's socket (or an unreadable list): the owner's alone
  }
  return route;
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
  FragPiece piece = piece_of(ip, ihl);
  uint64_t now = now_ns();
  b.frags.expire(now);

  if (piece.offset != 0) {
    FragRoute r;
    switch (b.frags.find(k, now, &r)) {
      case FragSteer::Lookup::route:
        deliver_fragment(b, fi, r, f, len, ticks);
        b.frags.steered(k, piece, now);
        break;
      case FragSteer::Lookup::drop:
        break;
      case FragSteer::Lookup::unknown:
        b.frags.hold(k, piece, f, len, ticks, now);
        break;
    }
    return true;
  }
  // The first fragment carries the ports: they decide for it and for the
  // rest of its datagram, never a route remembered from another.
  FragRoute route = first_fragment_route(b, fi, f, len, now);
  std::vector<HeldFragment> early;
  b.frags.take(k, early);
  if (b.frags.decide(k, route, now) == FragSteer::Decision::conflict) return true;
  deliver_fragment(b, fi, route, f, len, ticks);
  b.frags.steered(k, piece, now);
  for (const HeldFragment &h : early) {
    deliver_fragment(b, fi, route, h.frame.data(), static_cast<uint32_t>(h.frame.size()), h.ticks);
    b.frags.steered(k, h.piece, now);
  }
  return true;
}

void Daemon::expire_fragments(Board &b, uint64_t now) { b.frags.expire(now); }

}  // namespace softadapter
