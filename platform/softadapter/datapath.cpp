// datapath.cpp - the frames: send requests from the doorbells to the wire,
// frames from the wire (through the timestamping switch, when on) to the
// endpoints' rings and the kernel, the kernel's frames to the wire, and the
// impairments in between. The loop (daemon.cpp) calls in here; control
// requests (control.cpp) never do.
#include "daemon.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>

#include "doorbell.h"
#include "quor_driver.h"

namespace softadapter {

namespace {
constexpr int kBurst = 256;  // frames per descriptor per pass
}  // namespace


bool Daemon::service_doorbells() {
  bool any = false;
  for (auto &bp : boards_) {
    Board &b = *bp;
    // Only the enabled endpoints: the round runs on every pass, and a
    // walk over every endpoint object costs a cache miss each.
    for (Endpoint *ep : b.live) any = service_endpoint(b, *ep) || any;
  }
  return any;
}

bool Daemon::service_endpoint(Board &b, Endpoint &ep) {
  // One pointer captured: the callback stays within std::function's own
  // storage (no allocation per endpoint and pass).
  struct {
    Daemon *d;
    Board *b;
    Endpoint *e;
  } ctx{this, &b, &ep};
  int taken = ep.poll_doorbells(b.cfg.mtu, [p = &ctx](const uint8_t *f, uint32_t len) {
    if (p->e->tx_checked && !p->d->tx_check(*p->b, *p->e, f, len)) return false;
    p->d->to_wire(*p->b, f, len, 0);
    return true;
  });
  if (taken > 0) answer_waiters(ep);
  return taken > 0;
}

// The board's addresses (and its subnet broadcast, for the filters): read
// once a second, when a filter is added, and again (at most every
// millisecond) when an unprivileged frame does not match, so that an
// address just added is not refused.
void Daemon::refresh_identity(Board &b, uint64_t now) {
  b.identity_at = now;
  if (!b.io.current_mac(b.cur_mac)) memcpy(b.cur_mac, b.cfg.mac, 6);
  uint32_t bcast = 0;
  b.io.ipv4_addresses(&b.own_ips, &bcast);
  b.bcast = bcast;
}

// A frame of an endpoint whose holder has no raw rights: only what its own
// stack may send from this board's addresses and its own ports; the rest
// is dropped and counted.
bool Daemon::tx_check(Board &b, Endpoint &ep, const uint8_t *f, uint32_t len) {
  constexpr uint64_t kRefreshNs = 1'000'000;
  TxIdentity id{b.cfg.mac, b.cur_mac, &b.own_ips};
  TxVerdict v = tx_allowed(f, len, id, b.owners, ep.id(), ep.tx_frags);
  if ((v == TxVerdict::bad_ip || v == TxVerdict::bad_mac) && now_ns() - b.identity_at > kRefreshNs) {
    refresh_identity(b, now_ns());
    v = tx_allowed(f, len, id, b.owners, ep.id(), ep.tx_frags);
  }
  if (v == TxVerdict::ok) return true;
  if (ep.stats.tx_refused++ == 0)
    log(1, "board %d: endpoint %d sends frames it may not (kind %d): dropped", b.unit, ep.id(), static_cast<int>(v));
  return false;
}

void Daemon::answer_waiters(Endpoint &ep) {
  for (const auto &w : ep.waiters) reply(w.reply_fd, QUOR_WAIT_SEND_COMPLETION, 0, nullptr, 0);
  ep.waiters.clear();
}

void Daemon::flush_wires(bool now) {
  constexpr uint64_t kMaxHoldNs = 20000;
  for (auto &b : boards_) {
    b->st.wire_tx_lost += b->io.lost_wire();  // the sender thread's count
    if (!b->io.wire_queued()) continue;
    if (!now && now_ns() - b->io.wire_queued_since() < kMaxHoldNs) continue;
    b->io.flush_wire(now);
  }
}

void Daemon::put_wire(Board &b, const uint8_t *f, uint32_t len) {
  if (b.io.write_wire(f, len)) {
    b.st.wire_tx++;
    b.st.wire_tx_bytes += len;
  } else {
    b.st.wire_tx_lost++;
  }
}

void Daemon::to_wire(Board &b, const uint8_t *f, uint32_t len, uint64_t now) {
  Impairment &im = b.impair[KOP_SOFT_DIR_TO_WIRE];
  if (!im.active()) {
    put_wire(b, f, len);
    return;
  }
  out_frames_.clear();
  im.offer(f, len, now != 0 ? now : now_ns(), out_frames_);
  for (const auto &fr : out_frames_) put_wire(b, fr.data(), static_cast<uint32_t>(fr.size()));
}

// ---- receive path ----

void Daemon::drain_kernel(Board &b) {
  for (int i = 0; i < kBurst; i++) {
    int n = b.io.read_kernel(frame_buf_.data(), static_cast<uint32_t>(frame_buf_.size()));
    if (n < 0) {
      // The TAP is gone (its namespace was deleted): stop watching it
      // rather than spin on its error.
      log(0, "board %d: TAP %s failed: %s", b.unit, b.cfg.tap.c_str(), strerror(errno));
      epoll_ctl(epoll_, EPOLL_CTL_DEL, b.io.tap_fd(), nullptr);
      break;
    }
    if (n == 0) break;
    b.st.kernel_rx++;
    to_wire(b, frame_buf_.data(), static_cast<uint32_t>(n), 0);
  }
}

void Daemon::drain_wire(Board &b) {
  Impairment &im = b.impair[KOP_SOFT_DIR_FROM_WIRE];
  for (int i = 0; i < kBurst; i++) {
    int n = b.io.read_wire(frame_buf_.data(), static_cast<uint32_t>(frame_buf_.size()));
    if (n == -1 && errno != ENETDOWN) {
      log(0, "board %d: wire %s failed: %s", b.unit, b.cfg.wire_if.c_str(), strerror(errno));
      epoll_ctl(epoll_, EPOLL_CTL_DEL, b.io.wire_fd(), nullptr);
      break;
    }
    if (n == 0 || n == -1) break;
    if (n < 0) {
      b.st.wire_rx_bad++;
      continue;
    }
    uint64_t now = now_ns();
    if (im.active()) {
      out_frames_.clear();
      im.offer(frame_buf_.data(), static_cast<uint32_t>(n), now, out_frames_);
      std::vector<std::vector<uint8_t>> ready;
      ready.swap(out_frames_);
      for (const auto &fr : ready)
        from_wire(b, fr.data(), static_cast<uint32_t>(fr.size()), clock_.ticks_at(now));
    } else {
      from_wire(b, frame_buf_.data(), static_cast<uint32_t>(n), clock_.ticks_at(now));
    }
  }
  for (auto &ep : b.eps) ep->flush();
  recheck_ns_ = 100000;
  last_delivery_ = now_ns();
}

void Daemon::release_impaired(uint64_t now) {
  for (auto &bp : boards_) {
    Board &b = *bp;
    for (int d = 0; d < 2; d++) {
      if (b.impair[d].next_due() == 0 || b.impair[d].next_due() > now) continue;
      std::vector<std::vector<uint8_t>> due;
      b.impair[d].take_due(now, due);
      for (const auto &fr : due) {
        if (d == KOP_SOFT_DIR_TO_WIRE)
          put_wire(b, fr.data(), static_cast<uint32_t>(fr.size()));
        else
          from_wire(b, fr.data(), static_cast<uint32_t>(fr.size()), clock_.ticks_at(now));
      }
      if (d == KOP_SOFT_DIR_FROM_WIRE) {
        for (auto &ep : b.eps) ep->flush();
        last_delivery_ = now;
      }
    }
  }
}

void Daemon::from_wire(Board &b, const uint8_t *f, uint32_t len, uint64_t ticks) {
  b.st.wire_rx++;
  b.st.wire_rx_bytes += len;
  FrameInfo fi = parse_frame(f, len, b.cfg.mac);
  if (len > max_frame(b.cfg.mtu, fi.tagged)) {
    b.st.wire_rx_bad++;
    return;
  }
  if (fi.csum_bad) {
    // As a receive checksum offload would: dropped before anyone sees it.
    b.st.wire_rx_csum_bad++;
    return;
  }
  if (b.sw.on()) {
    // The switch upstream appended its word to the frame as it forwarded it.
    memcpy(b.stamped.data(), f, len);
    len = b.sw.stamp(b.stamped.data(), len);
    f = b.stamped.data();
  }
  steer(b, fi, f, len, ticks);
}

void Daemon::send_keyframe(Board &b, uint64_t now) {
  std::vector<uint8_t> kf = b.sw.keyframe(b.cfg.mac, now);
  FrameInfo fi = parse_frame(kf.data(), static_cast<uint32_t>(kf.size()), b.cfg.mac);
  b.st.wire_rx++;
  b.st.wire_rx_bytes += kf.size();
  steer(b, fi, kf.data(), static_cast<uint32_t>(kf.size()), clock_.ticks_at(now));
  for (auto &ep : b.eps) ep->flush();
  last_delivery_ = now;
}

// Frames (stamped by the switch when it is on) to the endpoints whose
// filters take them, and to the kernel when nobody's did or one asked.
void Daemon::steer(Board &b, const FrameInfo &fi, const uint8_t *f, uint32_t len, uint64_t ticks) {
  if (fi.fragment && steer_fragment(b, fi, f, len, ticks)) return;
  bool matched = false, kernel_copy = false;
  uint64_t now = 0;
  // Only the endpoints with a filter under one of the frame's keys, and
  // those copying in a filter mode.
  cands_.clear();
  b.index.candidates(fi, b.bcast, cands_);
  if (!b.moded.empty()) {
    cands_.insert(cands_.end(), b.moded.begin(), b.moded.end());
    std::sort(cands_.begin(), cands_.end());
    cands_.erase(std::unique(cands_.begin(), cands_.end()), cands_.end());
  }
  for (int id : cands_) {
    Endpoint *ep = b.eps[static_cast<size_t>(id)].get();
    if (!ep->enabled()) continue;
    const Filter *m = ep->filters.match(fi, b.bcast);
    uint32_t mode = ep->params.recvq_filter_mode;
    if (m != nullptr) {
      matched = true;
      kernel_copy = kernel_copy || m->kernel;
      ep->stage(f, len, m->tag, ticks);
      for (Conn *s : ep->softs) {
        if (s->soft_attached && static_cast<uint16_t>(s->soft_number) == m->tag) {
          if (now == 0) now = now_ns();
          soft_wake(*s, now);
        }
      }
    } else if (mode == 2 || (mode == 1 && fi.dst == DstKind::multicast)) {
      ep->stage(f, len, 0, ticks);  // copies only: the kernel's share is unchanged
    }
  }
  if (!matched || kernel_copy) {
    if (b.io.write_kernel(f, len)) b.st.kernel_tx++;
  }
}

}  // namespace softadapter
