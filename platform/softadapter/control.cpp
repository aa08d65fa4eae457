// control.cpp - the driver requests of a client's control connection,
// decoded by requests.cpp and answered here. A new request is a row of the
// table in requests.cpp and a case below; requests of the adapter tools
// plug in at the default case, in files of their own.
#include "daemon.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "doorbell.h"
#include "quor_driver.h"
#include "tool_requests.h"

namespace softadapter {

namespace {

constexpr uint32_t kDriverMagic = 0x400;
constexpr uint32_t kNicType = 8;
constexpr size_t kMaxWaiters = 64;  // parked completion waits per endpoint
// An ARP trigger's answer waits this long at most for the neighbour entry to
// settle; the library retries its lookup many times without a pause, so its
// patience becomes about a thousand of these.
constexpr uint64_t kArpHoldNs = 2'000'000;
constexpr size_t kMaxArpWaits = 256;  // held triggers per board

constexpr uint32_t kFilterModeRaw = 2;

}  // namespace


void Daemon::handle(Conn &c, const Decoded &d, int reply_fd) {
  Board &b = *c.board;
  uint8_t rec[sizeof(kop_soft_stats_t) + sizeof(quor_get_version_t)];
  uint32_t size = d.size;
  // The record goes back as it came, with the request's answer filled in;
  // records larger than any answer of ours come back unchanged past it.
  std::vector<uint8_t> big;
  uint8_t *out = rec;
  if (size > sizeof rec) {
    big.assign(d.record, d.record + size);
    out = big.data();
  } else {
    memcpy(rec, d.record, size);
  }
  auto u32_in = [&]() {
    uint32_t v;
    memcpy(&v, d.record, 4);
    return v;
  };
  auto u32_out = [&](uint32_t v) { memcpy(out, &v, 4); };
  auto board_at = [&](uint32_t i) -> Board * {
    return i < boards_.size() ? boards_[i].get() : nullptr;
  };
  auto tool_reply = [&](int e, const void *r, uint32_t n, const int *fds, int nfds) {
    reply(reply_fd, d.request, e, r, n, fds, nfds);
  };
  Endpoint *ep = c.ep;
  int err = 0;

  switch (d.request) {
    case QUOR_GET_VERSION: {
      quor_get_version_t v{};
      v.driver_api_magic = kDriverMagic;
      snprintf(v.version_str, sizeof v.version_str, "softadapter %d.%d", 1, 0);
      snprintf(v.build_str, sizeof v.build_str, "quor_softadapter, protocol %u", KOP_SOFT_PROTOCOL);
      memcpy(out, &v, sizeof v);
      break;
    }
    case QUOR_GET_MAX_BOARDS:
    case QUOR_GET_BOARD_COUNT:
      u32_out(static_cast<uint32_t>(boards_.size()));
      break;
    case QUOR_GET_MAX_ENDPOINTS:
      u32_out(opt_.endpoints);
      break;
    case QUOR_GET_SEND_REQ_COUNT:
      u32_out(kSendReqCount);
      break;
    case QUOR_GET_NIC_TYPE:
    case QUOR_GET_LINK_STATE: {
      Board *x = board_at(u32_in());
      if (x == nullptr)
        err = EINVAL;
      else
        u32_out(d.request == QUOR_GET_NIC_TYPE ? kNicType : (x->io.wire_up() ? 1u : 0u));
      break;
    }
    case QUOR_GET_NIC_ID:
    case QUOR_GET_CURRENT_NIC_ID: {
      quor_get_nic_id_t id;
      memcpy(&id, d.record, sizeof id);
      Board *x = board_at(id.board);
      if (x == nullptr) {
        err = EINVAL;
        break;
      }
      uint8_t mac[6];
      memcpy(mac, x->cfg.mac, 6);
      if (d.request == QUOR_GET_CURRENT_NIC_ID && !x->io.current_mac(mac)) {
        err = ENODEV;
        break;
      }
      id.nic_id = 0;
      for (int i = 0; i < 6; i++) id.nic_id = id.nic_id << 8 | mac[i];
      memcpy(out, &id, sizeof id);
      break;
    }
    case QUOR_GET_NIC_TICKS: {
      quor_get_nic_ticks_t t{};
      uint64_t before = AdapterClock::realtime_ns();
      t.nic_ticks = clock_.ticks_now();
      uint64_t after = AdapterClock::realtime_ns();
      t.board = 0;
      t.host_nsecs_delay = after - before;
      t.host_nsecs = before + t.host_nsecs_delay / 2;
      memcpy(out, &t, sizeof t);
      break;
    }
    case QUOR_ARP_TRIGGER: {
      uint32_t ip = u32_in();
      err = b.io.arp_trigger(ip);
      // The caller reads the kernel's table right after the answer: hold it
      // until the entry settles (event from the kernel) or briefly, so that
      // its next lookup finds the address rather than racing the ARP
      // exchange through the wire.
      if (err == 0 && b.arp_waits.size() < kMaxArpWaits && !b.io.neighbour_settled(ip)) {
        b.arp_waits.push_back({reply_fd, ip, now_ns() + kArpHoldNs});
        return;
      }
      break;
    }
    case QUOR_SET_ENDPT_TYPE: {
      quor_set_endpt_t s;
      memcpy(&s, d.record, sizeof s);
      if (s.endpoint < 0 || static_cast<uint32_t>(s.endpoint) >= opt_.endpoints) {
        err = EINVAL;
        break;
      }
      Endpoint &target = *b.eps[static_cast<size_t>(s.endpoint)];
      if (s.endpt_type == QUOR_ES_FREE) {
        if (c.ep == &target) {
          for (Conn *x : target.softs) {
            x->soft_of = nullptr;
            x->soft_attached = false;
          }
          release_endpoint(b, target);
          c.ep = nullptr;
          set_ready(c, false);
        } else {
          err = EINVAL;
        }
        break;
      }
      if (c.ep != nullptr || c.soft_of != nullptr) {
        err = EINVAL;  // a handle binds one endpoint, once
        break;
      }
      if (s.endpt_type == QUOR_ES_QEL) {
        if (target.owner != nullptr) {
          err = EBUSY;
        } else if (!c.rights.root && users_[c.uid].endpoints >= opt_.user_endpoints) {
          err = EDQUOT;  // this user holds its share of the endpoints
        } else if (!c.rights.root && b.user_claims + opt_.root_endpoints >= opt_.endpoints) {
          err = EDQUOT;  // the rest of the board is root's
        } else {
          target.claim(&c);
          c.ep = &target;
          // Without raw rights its frames go out only as its own stack's.
          target.tx_checked = !c.rights.raw;
          if (!c.rights.root) {
            users_[c.uid].endpoints++;
            b.user_claims++;
          }
          log(2, "board %d: endpoint %d claimed by pid %d", b.unit, s.endpoint, static_cast<int>(c.pid));
        }
      } else if (s.endpt_type == QUOR_ES_QEL_SOFT) {
        if (target.owner == nullptr)
          err = EINVAL;
        else if (target.owner->pid != c.pid || target.owner->uid != c.uid)
          err = EBUSY;  // someone else's endpoint
        else {
          c.soft_of = &target;
          target.softs.push_back(&c);
        }
      } else {
        err = EINVAL;
      }
      break;
    }
    case QUOR_ATTACH_SOFT_ENDPOINT:
      if (c.soft_of == nullptr) {
        err = EINVAL;
      } else {
        c.soft_number = u32_in();
        c.soft_attached = true;
      }
      break;
    case QUOR_POST_SOFT_DATA:
      if (c.soft_of == nullptr)
        err = EINVAL;
      else
        soft_wake(c, now_ns());
      break;
    case QUOR_GET_QEL_PARAMS:
      if (ep == nullptr)
        err = EINVAL;
      else
        memcpy(out, &ep->params, sizeof ep->params);
      break;
    case QUOR_SET_QEL_PARAMS: {
      quor_qel_params p;
      memcpy(&p, d.record, sizeof p);
      if (ep == nullptr)
        err = EINVAL;
      else if (p.recvq_filter_mode == kFilterModeRaw && ep->params.recvq_filter_mode != kFilterModeRaw &&
               !c.rights.raw)
        err = EPERM;
      else
        err = ep->set_params(p);
      if (err == 0) b.refresh_moded();
      break;
    }
    case QUOR_SET_FILTER_MODE: {
      uint32_t mode = u32_in();
      if (ep == nullptr || mode > 2)
        err = EINVAL;
      else if (mode == kFilterModeRaw && !c.rights.raw)
        err = EPERM;  // a copy of every frame on the board
      else
        ep->params.recvq_filter_mode = mode, b.refresh_moded();
      break;
    }
    case QUOR_ENABLE_ENDPOINT:
      if (ep == nullptr) {
        err = EINVAL;
        break;
      }
      if (!c.rights.root && !ep->enabled() &&
          users_[c.uid].bytes + endpoint_bytes(*ep) > opt_.user_queue_bytes) {
        err = EDQUOT;  // this user's endpoints hold their share of memory
        break;
      }
      err = ep->enable(opt_.endpoints, clock_, b.cfg.mtu);
      if (err == 0 && !c.rights.root) {
        ep->charged = endpoint_bytes(*ep);
        users_[c.uid].bytes += ep->charged;
      }
      if (err == 0) b.refresh_moded();
      if (err == 0)
        add_fd(ep->kick_fd(), key(kKick, static_cast<uint64_t>(b.unit) << 16 |
                                             static_cast<uint64_t>(ep->id())));
      break;
    case QUOR_GET_COPYBLOCK: {
      if (ep == nullptr || !ep->enabled()) {
        err = EINVAL;
        break;
      }
      vq_get_copyblock_t cb;
      ep->copyblock(&cb);
      memcpy(out, &cb, sizeof cb);
      break;
    }
    case QUOR_RX_FILTER:
      rx_filter(c, d, reply_fd);
      return;
    case QUOR_DMABENCH:
      dmabench(c, d, reply_fd);
      return;
    case QUOR_WAIT_SEND_COMPLETION: {
      int32_t ms;
      memcpy(&ms, d.record, 4);
      if (ep == nullptr || !ep->enabled()) {
        err = EINVAL;
        break;
      }
      // Completions can only advance while a request is posted; with none
      // the caller's view is already current.
      if (!ep->doorbell_pending() || ms == 0) break;
      if (ep->waiters.size() >= kMaxWaiters) break;  // answered at once: "may have advanced"
      uint64_t deadline = ms < 0 ? 0 : now_ns() + static_cast<uint64_t>(ms) * 1000000u;
      ep->waiters.push_back({reply_fd, deadline});
      return;
    }
    case QUOR_SET_RAW:
      tool_set_raw(c);  // the board's memory is the device model's
      break;
    case KOP_SOFT_REQ_MMAP: {
      kop_soft_mmap_req_t mr;
      memcpy(&mr, d.record, sizeof mr);
      const Region *r = ep != nullptr ? ep->region_at(mr.offset, mr.length) : nullptr;
      if (r == nullptr) {
        if (map_board_memory(c, d, out, tool_reply)) return;
        err = EINVAL;
        break;
      }
      if (r->read_only && !mr.read_only) {
        err = EACCES;
        break;
      }
      kop_soft_mmap_rep_t rep{r->offset, r->len};
      memcpy(out, &rep, sizeof rep);
      int fds[2] = {r->fd, ep->kick_fd()};
      reply(reply_fd, d.request, 0, out, size, fds, r == &ep->region(kZreq) ? 2 : 1);
      return;
    }
    case KOP_SOFT_REQ_STATS: {
      int32_t which;
      memcpy(&which, d.record, 4);
      Endpoint *target = which < 0 ? (c.ep != nullptr ? c.ep : c.soft_of)
                         : static_cast<uint32_t>(which) < opt_.endpoints
                             ? b.eps[static_cast<size_t>(which)].get()
                             : nullptr;
      kop_soft_stats_t s{};
      s.endpoint = which;
      s.wire_rx = b.st.wire_rx;
      s.wire_tx = b.st.wire_tx;
      s.kernel_rx = b.st.kernel_rx;
      s.kernel_tx = b.st.kernel_tx;
      s.wire_rx_bad = b.st.wire_rx_bad;
      b.st.wire_rx_missed += b.io.wire_drops();
      s.wire_rx_missed = b.st.wire_rx_missed;
      s.wire_rx_csum_bad = b.st.wire_rx_csum_bad;
      s.wire_tx_lost = b.st.wire_tx_lost;
      for (const Impairment &im : b.impair) {
        s.impair_dropped += im.stats.dropped;
        s.impair_duplicated += im.stats.duplicated;
        s.impair_reordered += im.stats.reordered;
        s.impair_delayed += im.stats.delayed;
      }
      if (target != nullptr) {
        s.endpoint = target->id();
        s.ep_doorbells = target->stats.doorbells;
        s.ep_completions = target->stats.completions;
        s.ep_sent = target->stats.sent;
        s.ep_invalid = target->stats.invalid;
        s.ep_rx_frames = target->stats.rx_frames;
        s.ep_rx_dropped = target->stats.rx_dropped;
        s.ep_flow_garbage = target->stats.flow_garbage;
      } else if (which >= 0) {
        err = EINVAL;
        break;
      }
      memcpy(out, &s, sizeof s);
      break;
    }
    case KOP_SOFT_REQ_IMPAIR: {
      kop_soft_impair_t p;
      memcpy(&p, d.record, sizeof p);
      if (p.direction > 1) {
        err = EINVAL;
        break;
      }
      b.impair[p.direction].configure(p);
      if (p.seed != 0)
        fprintf(stderr, "quor_softadapter: board %d impairment seed %llu\n", b.unit,
                static_cast<unsigned long long>(p.seed));
      break;
    }
    case KOP_SOFT_REQ_SWITCH: {
      kop_soft_switch_t s;
      memcpy(&s, d.record, sizeof s);
      uint64_t now = now_ns();
      b.sw.configure(s, now);
      if (b.sw.on() && (s.flags & KOP_SOFT_SWITCH_KEYFRAME)) send_keyframe(b, now);
      break;
    }
    default:
      handle_tool_request(boards_, c, d, out, tool_reply);
      return;
  }
  reply(reply_fd, d.request, err, out, err == 0 ? size : 0);
}

// ---- requests that run partly off the loop ----

uint64_t Daemon::endpoint_bytes(const Endpoint &ep) const {
  // The regions enable creates: queues, SRAM window, four pages, counters.
  return uint64_t{kSendqLen} + ep.params.recvq_size + sizeof(nrq_endpt_ummap_t) + 4 * 4096 +
         (uint64_t{opt_.endpoints} * 2 + 4095) / 4096 * 4096;
}

// A connection whose request runs on a worker: nothing more is read from
// it until the answer (so it holds one job at most), but a hang-up is seen.
void Daemon::park(Conn &c, bool on) {
  if (c.parked == on) return;
  c.parked = on;
  struct epoll_event ev;
  memset(&ev, 0, sizeof ev);
  ev.events = on ? 0u : static_cast<uint32_t>(EPOLLIN);
  ev.data.u64 = key(kConn, static_cast<uint64_t>(c.fd));
  epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
}

Conn *Daemon::conn_alive(int fd, uint64_t serial) {
  auto it = conns_.find(fd);
  return it != conns_.end() && it->second->serial == serial ? it->second.get() : nullptr;
}

// QUOR_RX_FILTER. A UDP or TCP port filter takes the traffic of every
// socket on its port, so it is refused (EADDRINUSE) where that traffic is
// another user's: a kernel socket of another user that would receive it
// (AF_INET, or AF_INET6 dual-stack or v4-mapped), or another user's
// endpoint's filter; multicast groups are shared, with the kernel keeping
// its copy. Ports below the namespace's unprivileged start need root or the
// raw group (EACCES), as binding them needs a privilege. The kernel's
// socket list is read on the port worker, for every filter waiting at
// once: the loop never waits for it.
void Daemon::rx_filter(Conn &c, const Decoded &d, int reply_fd) {
  Board &b = *c.board;
  quor_rx_filter_t r;
  memcpy(&r, d.record, sizeof r);
  Filter f{};
  int err = c.ep == nullptr ? EINVAL : filter_from_record(r, &f);
  bool port = err == 0 && !r.remove && f.proto != 253;
  if (port && f.port < b.io.unprivileged_port_start() && !c.rights.raw) err = EACCES;
  if (port && err == 0 && b.owners.held_by_other(f, c.uid)) err = EADDRINUSE;
  auto apply = [this, &b](Conn &x, const Filter &g, bool remove) {
    Endpoint &e = *x.ep;
    int e2 = remove ? e.filters.remove(g) : e.filters.add(g);
    if (e2 != 0) return e2;
    if (remove) {
      b.index.remove(g, e.id());
      if (g.proto != 253) b.owners.remove(g, e.id());
    } else {
      b.index.add(g, e.id());
      if (g.proto != 253) b.owners.add(g, e.id(), x.uid);
      if (g.ip == 0xffffffffu) refresh_identity(b, now_ns());  // it takes the subnet's broadcast too
    }
    return 0;
  };
  if (err != 0 || !port) {
    if (err == 0) err = apply(c, f, r.remove != 0);
    reply(reply_fd, d.request, err, d.record, err == 0 ? d.size : 0);
    return;
  }
  auto rec = std::make_shared<std::vector<uint8_t>>(d.record, d.record + d.size);
  uid_t uid = c.uid;
  int fd = c.fd;
  uint64_t serial = c.serial;
  Endpoint *ep = c.ep;
  uint32_t request = d.request;
  auto done = [=, this, &b](int held) {
    Conn *x = conn_alive(fd, serial);
    int e = 0;
    Filter g = f;
    bool other = held > 0 && (held & kHeldByOther) != 0;
    if (held == -EAGAIN) e = EAGAIN;  // the worker could not take it
    else if (held < 0 || (other && !is_multicast(f.ip))) e = EADDRINUSE;  // unreadable: held
    if (other && is_multicast(f.ip)) g.kernel = true;  // the group's kernel members keep theirs
    if (x != nullptr) park(*x, false);
    if (x == nullptr || x->ep != ep) {
      e = EINVAL;  // the endpoint went meanwhile
    } else if (e == 0) {
      // Another user's filter may have come meanwhile.
      e = b.owners.held_by_other(g, uid) ? EADDRINUSE : apply(*x, g, false);
    }
    reply(reply_fd, request, e, rec->data(), e == 0 ? static_cast<uint32_t>(rec->size()) : 0);
  };
  park(c, true);
  port_checks_.push_back(PortCheck{b.io.diag_fd(), b.io.diag_seq(), PortQuery{f.proto, f.ip, f.port, uid}, done});
  post_port_checks();
}

// Hands every waiting port check to the port worker as one batch, unless a
// batch runs (its end posts the next). A worker that cannot take it
// answers each EAGAIN.
void Daemon::post_port_checks() {
  if (port_checks_running_ || port_checks_.empty()) return;
  auto batch = std::make_shared<std::vector<PortCheck>>(std::move(port_checks_));
  port_checks_.clear();
  auto held = std::make_shared<std::vector<int>>(batch->size(), 0);
  auto work = [batch, held] {
    // One walk per namespace (board) asked about.
    std::vector<bool> asked(batch->size(), false);
    std::vector<PortQuery> qs;
    std::vector<size_t> at;
    std::vector<int> out;
    for (size_t i = 0; i < batch->size(); i++) {
      if (asked[i]) continue;
      qs.clear();
      at.clear();
      for (size_t j = i; j < batch->size(); j++) {
        if ((*batch)[j].diag_fd != (*batch)[i].diag_fd) continue;
        qs.push_back((*batch)[j].q);
        at.push_back(j);
        asked[j] = true;
      }
      out.assign(qs.size(), 0);
      kernel_port_users_many((*batch)[i].diag_fd, (*batch)[i].diag_seq, qs.data(), qs.size(), out.data());
      for (size_t k = 0; k < at.size(); k++) (*held)[at[k]] = out[k];
    }
  };
  auto done = [this, batch, held] {
    port_checks_running_ = false;
    for (size_t i = 0; i < batch->size(); i++) (*batch)[i].done((*held)[i]);
    post_port_checks();
  };
  port_checks_running_ = true;
  if (!port_worker_->post(work, done)) {
    port_checks_running_ = false;
    for (auto &pc : *batch) pc.done(-EAGAIN);
  }
}

// QUOR_DMABENCH: the copies run on the background worker; only the asking
// client waits for them.
void Daemon::dmabench(Conn &c, const Decoded &d, int reply_fd) {
  auto rec = std::make_shared<std::vector<uint8_t>>(d.record, d.record + d.size);
  vq_dmabench_t r;
  memcpy(&r, d.record, sizeof r);
  uint8_t *scratch = nullptr;
  int err = dmabench_prepare(boards_, r, &scratch);
  if (err != 0) {
    reply(reply_fd, d.request, err, nullptr, 0);
    return;
  }
  int fd = c.fd;
  uint64_t serial = c.serial;
  uint32_t request = d.request;
  auto work = [=] {
    vq_dmabench_t x;
    memcpy(&x, rec->data(), sizeof x);
    dmabench_run(scratch, &x);
    memcpy(rec->data(), &x, sizeof x);
  };
  auto done = [=, this] {
    if (Conn *x = conn_alive(fd, serial)) park(*x, false);
    reply(reply_fd, request, 0, rec->data(), static_cast<uint32_t>(rec->size()));
  };
  park(c, true);
  if (!bench_worker_->post(work, done)) {
    park(c, false);
    reply(reply_fd, d.request, EAGAIN, nullptr, 0);
  }
}

}  // namespace softadapter
