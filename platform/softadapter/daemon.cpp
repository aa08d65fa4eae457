// daemon.cpp - event loop, connections and request handling (see daemon.h).

#include "daemon.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "doorbell.h"
#include "quor_driver.h"
#include "tool_requests.h"

namespace softadapter {

namespace {

constexpr uint64_t kSoftHoldNs = 20'000'000;        // soft readiness lasts at least this
constexpr uint64_t kHeartbeatNs = 1'000'000'000;    // and is renewed this often
constexpr uint64_t kRecheckMaxNs = 1'000'000;
// After a delivery, readable endpoints are watched closely this long, so
// that readiness clears within microseconds of the last batch's consumption.
constexpr uint64_t kWatchNs = 5'000'000;
constexpr uint64_t kWatchSliceNs = 20'000;          // spin between looks at the descriptors
constexpr uint64_t kLookEveryNs = 20'000;           // descriptors' period while frames flow
constexpr uint64_t kWireRetryNs = 50'000;          // frames held for a batch, handed over by then
// With few processors the loop spins after work only this long (a request
// that follows at once is still taken without a wake-up).
constexpr uint64_t kFewSpinNs = 5'000;
// and watches consumption closely only this long after a delivery (a
// reader that takes its batch at once still finds its handle clear when it
// polls again; one that takes longer is seen by the naps' rechecks).
constexpr uint64_t kFewWatchNs = 50'000;

// A SEQPACKET read of 0 bytes: end of connection, or an empty message?
bool peer_gone(int fd) {
  struct pollfd p = {fd, POLLIN | POLLRDHUP, 0};
  return poll(&p, 1, 0) != 1 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

Daemon::~Daemon() {
  // Their jobs may be using a board's descriptors.
  port_worker_.reset();
  bench_worker_.reset();
  while (!conns_.empty()) close_conn(conns_.begin()->first);
  for (auto &b : boards_) {
    if (b->listen_fd >= 0) {
      close(b->listen_fd);
      unlink(b->node.c_str());
      if (!b->alias.empty()) unlink(b->alias.c_str());
    }
  }
  boards_.clear();  // closes the TAPs, which removes them
  for (int fd : {epoll_, signal_fd_, timer_fd_, spare_fd_})
    if (fd >= 0) close(fd);
}

void Daemon::log(int level, const char *fmt, ...) {
  if (opt_.verbose < level) return;
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "quor_softadapter: ");
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
}

void Daemon::add_fd(int fd, uint64_t k) {
  struct epoll_event ev;
  memset(&ev, 0, sizeof ev);
  ev.events = EPOLLIN;
  ev.data.u64 = k;
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    fprintf(stderr, "quor_softadapter: epoll: %s\n", strerror(errno));
    abort();
  }
}

std::string Daemon::listen_node(Board &b) {
  char name[32];
  snprintf(name, sizeof name, "/quor%cp%d", 'A' + static_cast<int>(opt_.product), b.unit);
  b.node = opt_.dev_dir + name;
  struct sockaddr_un sa;
  memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  if (b.node.size() >= sizeof sa.sun_path) return "node path too long: " + b.node;
  memcpy(sa.sun_path, b.node.c_str(), b.node.size());
  struct stat st;
  if (lstat(b.node.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return b.node + " exists and is not a node of ours";
    int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    bool live = probe >= 0 && connect(probe, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) == 0;
    if (probe >= 0) close(probe);
    if (live) return b.node + " is served by another daemon";
    unlink(b.node.c_str());
  }
  b.listen_fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (b.listen_fd < 0) return std::string("socket: ") + strerror(errno);
  mode_t old = umask(0117);
  int r = bind(b.listen_fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa);
  umask(old);
  if (r != 0) {
    int e = errno;
    close(b.listen_fd);
    b.listen_fd = -1;
    return b.node + ": " + strerror(e);
  }
  gid_t gid = 0;
  if (!opt_.group.empty()) {
    struct group *g = getgrnam(opt_.group.c_str());
    if (g == nullptr) return "no group " + opt_.group;
    gid = g->gr_gid;
  }
  if (chown(b.node.c_str(), 0, gid) != 0 || chmod(b.node.c_str(), 0660) != 0 ||
      listen(b.listen_fd, 128) != 0)
    return b.node + ": " + strerror(errno);
  // The second name a client tries ("quor%c%d") leads to the same node, so
  // that its answer (refused, daemon gone) is the one the client reports.
  snprintf(name, sizeof name, "/quor%c%d", 'A' + static_cast<int>(opt_.product), b.unit);
  b.alias = opt_.dev_dir + name;
  if (lstat(b.alias.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode) && !S_ISSOCK(st.st_mode)) return b.alias + " exists and is not a node of ours";
    unlink(b.alias.c_str());
  }
  std::string target = b.node.substr(b.node.rfind('/') + 1);
  if (symlink(target.c_str(), b.alias.c_str()) != 0) return b.alias + ": " + strerror(errno);
  return "";
}

std::string Daemon::start() {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  // Workers start with the signals blocked, so only signal_fd_ takes them.
  port_worker_ = std::make_unique<Worker>(false);
  bench_worker_ = std::make_unique<Worker>(true);
  if (port_worker_->done_fd() < 0 || bench_worker_->done_fd() < 0) return "worker threads: cannot start";
  if (!opt_.raw_group.empty()) {
    struct group *g = getgrnam(opt_.raw_group.c_str());
    if (g == nullptr) return "no group " + opt_.raw_group;
    raw_gid_ = g->gr_gid;
  }
  timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (epoll_ < 0 || signal_fd_ < 0 || timer_fd_ < 0) return std::string("set-up: ") + strerror(errno);
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // The adapter must keep up when clients spin on every processor (the
  // library's receive spins by design): a share of the processor far above
  // theirs. It sleeps when idle, so it takes nothing from anyone then.
  if (opt_.nice != 0 && setpriority(PRIO_PROCESS, 0, opt_.nice) != 0)
    log(1, "cannot raise its priority (nice %d): %s", opt_.nice, strerror(errno));
  if (opt_.realtime) loop_sched_.fd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  struct itimerspec its = {{1, 0}, {1, 0}};
  timerfd_settime(timer_fd_, 0, &its, nullptr);
  add_fd(signal_fd_, key(kSignal, 0));
  add_fd(timer_fd_, key(kTimer, 0));
  add_fd(port_worker_->done_fd(), key(kWork, 0));
  add_fd(bench_worker_->done_fd(), key(kWork, 1));

  uint64_t seed = opt_.seed;
  if (!opt_.seed_given) {
    while (seed == 0)
      if (getrandom(&seed, sizeof seed, 0) != sizeof seed) seed = static_cast<uint64_t>(time(nullptr));
  }
  fprintf(stderr, "quor_softadapter: impairment seed %llu\n", static_cast<unsigned long long>(seed));

  for (size_t i = 0; i < opt_.boards.size(); i++) {
    auto b = std::make_unique<Board>();
    b->unit = static_cast<int>(i);
    b->cfg = opt_.boards[i];
    std::string err = b->io.open(b->cfg);
    if (!err.empty()) return "board " + std::to_string(i) + ": " + err;
    for (uint32_t e = 0; e < opt_.endpoints; e++) b->eps.push_back(std::make_unique<Endpoint>(static_cast<int>(e)));
    for (int d = 0; d < 2; d++) {
      kop_soft_impair_t p = opt_.impair[d];
      // Each board and direction draws its own sequence from the one seed.
      p.seed = seed + 0x1000003ull * (2 * i + static_cast<uint64_t>(d)) ;
      b->impair[d].configure(p);
    }
    refresh_identity(*b, now_ns());
    b->stamped.assign(frame_room(b->cfg.mtu) + 4, 0);
    if (opt_.switch_ts.enable) b->sw.configure(opt_.switch_ts, now_ns());
    boards_.push_back(std::move(b));
  }
  check_cpus();
  for (auto &b : boards_) {
    std::string err = listen_node(*b);
    if (!err.empty()) return err;
    add_fd(b->listen_fd, key(kListen, static_cast<uint64_t>(b->unit)));
    add_fd(b->io.tap_fd(), key(kTap, static_cast<uint64_t>(b->unit)));
    add_fd(b->io.wire_fd(), key(kWire, static_cast<uint64_t>(b->unit)));
    add_fd(b->io.neigh_fd(), key(kNeigh, static_cast<uint64_t>(b->unit)));
    log(1, "board %d: node %s, TAP %s in %s, wire %s in %s", b->unit, b->node.c_str(),
        b->cfg.tap.c_str(), b->cfg.dut_ns.c_str(), b->cfg.wire_if.c_str(), b->cfg.wire_ns.c_str());
  }
  msg_buf_.resize(sizeof(kop_soft_msg_t) + KOP_SOFT_RECORD_MAX);
  frame_buf_.resize(65536 + 8);
  return "";
}

int Daemon::run(const Options &opt) {
  opt_ = opt;
  std::string err = start();
  if (!err.empty()) {
    fprintf(stderr, "quor_softadapter: %s\n", err.c_str());
    return 1;
  }
  if (opt_.ready_fd >= 0) {
    (void)!write(opt_.ready_fd, "ready\n", 6);
    close(opt_.ready_fd);
  }
  loop();
  log(1, "stopping");
  return 0;
}

// ---- the loop ----

uint64_t Daemon::spin_ns() const {
  uint64_t ns = uint64_t{opt_.spin_us} * 1000;
  return few_cpus_ ? std::min(ns, kFewSpinNs) : ns;
}

// Followed once a second: an operator may confine us (taskset) at any time.
void Daemon::check_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  few_cpus_ = sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) <= 2;
  for (auto &b : boards_) b->io.set_inline_send(few_cpus_);
}

uint64_t Daemon::sleep_deadline(uint64_t now) const {
  uint64_t d = ~uint64_t{0};
  if (next_recheck_ != 0) d = std::min(d, next_recheck_);
  for (const Conn *c : soft_held_) d = std::min(d, c->soft_until);
  for (const auto &b : boards_) {
    for (const auto &ep : b->eps)
      for (const auto &w : ep->waiters)
        if (w.deadline_ns != 0) d = std::min(d, w.deadline_ns);
    for (const auto &im : b->impair)
      if (uint64_t due = im.next_due(); due != 0) d = std::min(d, due);
    for (const auto &w : b->arp_waits) d = std::min(d, w.deadline_ns);
    if (uint64_t due = b->sw.keyframe_due(); due != 0) d = std::min(d, due);
    // Frames held for a batch and not yet handed to the wire's sender go
    // only with a flush: a nap must end for it, or they would wait for the
    // next unrelated event (the sender retries what the kernel refused).
    if (b->io.wire_queued()) d = std::min(d, now + kWireRetryNs);
  }
  return d;
}

void Daemon::loop() {
  struct epoll_event evs[64];
  uint64_t last_look = 0;
  while (!stop_) {
    bool busy = service_doorbells();
    // The wires' receive rings are memory: looked at on every pass, so that
    // a frame waits for no system call of ours.
    bool delivered = false;
    for (auto &b : boards_)
      if (b->io.wire_waiting()) {
        drain_wire(*b);
        delivered = true;
      }
    busy = busy || delivered;
    // While requests keep coming, frames gather in the transmit rings (up
    // to 64, or 20 us); a quiet pass sends them at once.
    flush_wires(!busy);
    uint64_t now = now_ns();
    if (busy) last_activity_ = now;
    // While frames flow (or the loop spins), the descriptors (clients'
    // requests, the TAPs, timers) are looked at every few microseconds
    // rather than on every pass: an epoll call costs more than a pass.
    bool hot = busy || opt_.spin || now - last_activity_ <= spin_ns();
    if (hot && now - last_look < kLookEveryNs) {
      if (delivered) maintain_readiness(now);
      continue;
    }
    last_look = now;
    if (now >= next_sched_look_) adjust_priority(now);

    struct timespec ts = {0, 0};
    struct timespec *tsp = &ts;
    bool napping = false;
    if (!busy && !opt_.spin && watched_.empty() && now - last_activity_ > spin_ns()) {
      // Raise the nap flags, then look once more: a client that stored a
      // request before seeing the flag is caught here, one after it kicks.
      for (auto &b : boards_)
        for (auto &ep : b->eps) ep->set_nap(true);
      napping = true;
      bool pending = false;
      for (auto &b : boards_)
        for (auto &ep : b->eps) pending = pending || ep->doorbell_pending();
      if (!pending) {
        uint64_t d = sleep_deadline(now);
        if (d == ~uint64_t{0}) {
          tsp = nullptr;
        } else {
          uint64_t wait = d > now ? d - now : 0;
          ts.tv_sec = static_cast<time_t>(wait / 1000000000u);
          ts.tv_nsec = static_cast<long>(wait % 1000000000u);
        }
      }
    }
    int n = epoll_pwait2(epoll_, evs, 64, tsp, nullptr);
    if (napping)
      for (auto &b : boards_)
        for (auto &ep : b->eps) ep->set_nap(false);
    now = now_ns();
    if (n < 0 && errno != EINTR) {
      fprintf(stderr, "quor_softadapter: epoll_wait: %s\n", strerror(errno));
      return;
    }
    bool wire_seen = false;
    for (int i = 0; i < n; i++) {
      uint64_t k = evs[i].data.u64;
      Kind kind = static_cast<Kind>(k >> 56);
      uint64_t index = k & ((uint64_t{1} << 56) - 1);
      switch (kind) {
        case kListen:
          accept_conn(*boards_[index]);
          break;
        case kConn: {
          int fd = static_cast<int>(index);
          auto it = conns_.find(fd);
          if (it == conns_.end()) break;
          if (it->second->parked) {
            // Only a hang-up wakes us for it: its request is still running.
            if (peer_gone(fd)) close_conn(fd);
            break;
          }
          if (!read_requests(*it->second)) close_conn(fd);
          break;
        }
        case kTap:
          drain_kernel(*boards_[index]);
          break;
        case kWire:
          drain_wire(*boards_[index]);
          wire_seen = true;
          break;
        case kKick: {
          uint64_t v;
          Board &b = *boards_[index >> 16];
          Endpoint &ep = *b.eps[index & 0xffff];
          if (ep.kick_fd() >= 0) (void)!read(ep.kick_fd(), &v, sizeof v);
          break;
        }
        case kSignal: {
          struct signalfd_siginfo si;
          while (read(signal_fd_, &si, sizeof si) == sizeof si) stop_ = true;
          break;
        }
        case kNeigh: {
          Board &b = *boards_[index];
          int e = b.io.read_neighbour_events([&](uint32_t ip) { arp_settled(b, false, ip, now); });
          if (e == ENOBUFS) arp_settled(b, true, 0, now);  // events lost: let every caller look
          break;
        }
        case kWork:
          (index == 0 ? port_worker_ : bench_worker_)->finish_done();
          break;
        case kTimer: {
          uint64_t v;
          (void)!read(timer_fd_, &v, sizeof v);
          tick_second(now);
          break;
        }
      }
    }
    if (n > 0) last_activity_ = now;
    (void)wire_seen;
    release_impaired(now);
    flush_wires(!busy);
    for (auto &b : boards_)
      if (uint64_t due = b->sw.keyframe_due(); due != 0 && due <= now) send_keyframe(*b, now);
    maintain_readiness(now);
    if (n == 0 && !busy && !opt_.spin && !watched_.empty()) watch_consumption();
  }
}

// A poll on a handle cannot see the ring, only the readiness we keep; the
// library's consumption shows only in memory. So while an endpoint is
// readable soon after a delivery, spin on its batch count (and on the
// doorbells) for a short slice between looks at the descriptors, and clear
// the readiness the moment the count moves: the reader may already be on its
// way back into poll. The spin lasts at most kWatchNs after the last
// delivery, and the scheduler's fairness keeps a small machine from
// starving (yielding here would hand the processor to any busy task for a
// whole time slice, which is exactly the stale window we avoid). Clearing
// is safe against a new batch: this thread is the ring's only writer, so
// nothing is written between reading the count and clearing.
void Daemon::watch_consumption() {
  uint64_t end = now_ns() + kWatchSliceNs;
  for (uint32_t spins = 0;; spins++) {
    bool moved = false;
    for (Endpoint *ep : watched_) {
      if (!ep->consumption_moved()) continue;
      // Clear at once: the reader may be on its way into poll.
      if (ep->owner != nullptr) set_ready(*ep->owner, ep->unconsumed());
      moved = true;
    }
    if (moved) return;
    if ((spins & 63) == 63) {
      for (auto &b : boards_)
        for (auto &ep : b->eps)
          if (ep->doorbell_pending()) return;
      if (now_ns() >= end) break;
    }
    __builtin_ia32_pause();
  }
}

SchedWatch::~SchedWatch() {
  if (fd >= 0) close(fd);
}

// Real-time scheduling while clients starve us: when the loop waited for a
// processor for more than a quarter of the time (clients spinning on every
// processor; the library's receive spins by design), it moves to real-time
// priority, so that a frame or request is served at once rather than after
// their time slices. Every second it steps down to look again, so that it
// holds the priority only while it is needed; a quiet loop sleeps, so the
// priority never takes a processor from anyone without traffic to move.
// Each wire's sender thread is judged the same way on its own share: it
// makes the send calls, most of a sent frame's cost, and sleeps when
// nothing is queued.
void Daemon::adjust_priority(uint64_t now) {
  constexpr uint64_t kLookNs = 2'000'000;
  next_sched_look_ = now + kLookNs;
  struct sched_param sp;
  memset(&sp, 0, sizeof sp);
  int step = sched_step(loop_sched_, now, few_cpus_);
  if (step < 0) {
    if (sched_setscheduler(0, SCHED_OTHER | SCHED_RESET_ON_FORK, &sp) == 0) loop_sched_.rt = false;
  } else if (step > 0) {
    sp.sched_priority = 1;
    if (sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &sp) == 0) {
      loop_sched_.rt = true;
      loop_sched_.since = now;
    } else {
      log(1, "no real-time priority (%s): clients spinning on every processor slow it",
          strerror(errno));
      close(loop_sched_.fd);
      loop_sched_.fd = -1;
    }
  }
  if (!opt_.realtime) return;
  for (auto &b : boards_) {
    SchedWatch &w = b->sender_sched;
    if (!b->sender_watched && b->io.sender_tid() != 0) {
      char path[64];
      snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", b->io.sender_tid());
      w.fd = open(path, O_RDONLY | O_CLOEXEC);
      b->sender_watched = true;
    }
    step = sched_step(w, now, few_cpus_);
    if (step < 0 && b->io.sender_realtime(false)) {
      w.rt = false;
    } else if (step > 0) {
      if (b->io.sender_realtime(true)) {
        w.rt = true;
        w.since = now;
      } else {
        close(w.fd);
        w.fd = -1;
      }
    }
  }
}

// From a thread's statistics since the last look: 1 when it should move to
// real-time priority (it waited for a processor more than a quarter of the
// time; with two processors or fewer, three quarters: there the programs
// that feed it, a client and the peer, would otherwise lose one of the two
// to it whenever they and the loop merely share them), -1 when it has held
// it a second and steps down to look again.
int Daemon::sched_step(SchedWatch &w, uint64_t now, bool few_cpus) {
  constexpr uint64_t kHoldNs = 1'000'000'000;
  if (w.fd < 0) return 0;
  char buf[96];
  ssize_t r = pread(w.fd, buf, sizeof buf - 1, 0);
  if (r <= 0) return 0;
  buf[r] = '\0';
  unsigned long long run = 0, wait = 0;
  if (sscanf(buf, "%llu %llu", &run, &wait) != 2) return 0;
  uint64_t waited = wait - w.last_wait, span = now - w.last_look;
  bool first = w.last_look == 0;
  w.last_wait = wait;
  w.last_look = now;
  if (w.rt) return now - w.since < kHoldNs ? 0 : -1;
  return first || waited * 4 < span * (few_cpus ? 3 : 1) ? 0 : 1;
}

// ---- readiness ----

void Daemon::set_ready(Conn &c, bool on) {
  if (c.ready == on) return;
  if (on) {
    uint64_t one = 1;
    (void)!write(c.ready_fd, &one, sizeof one);
  } else {
    uint64_t v;
    (void)!read(c.ready_fd, &v, sizeof v);
  }
  c.ready = on;
}

void Daemon::soft_wake(Conn &c, uint64_t now) {
  c.soft_ever = true;
  if (c.soft_until == 0) soft_held_.push_back(&c);
  c.soft_until = now + kSoftHoldNs;
  set_ready(c, true);
}

void Daemon::maintain_readiness(uint64_t now) {
  bool any_pending = false;
  // At real-time priority nobody below it runs on its processor while it
  // spins: the close watch lasts no longer than the spin after work.
  uint64_t watch = loop_sched_.rt ? std::min<uint64_t>(kWatchNs, uint64_t{opt_.spin_us} * 1000) : kWatchNs;
  if (few_cpus_) watch = std::min(watch, kFewWatchNs);
  bool close_watch = now - last_delivery_ < watch;
  watched_.clear();
  // Only what can change: the claimed endpoints (a board's few), and the
  // soft handles holding readiness; idle connections cost nothing here.
  for (auto &b : boards_)
    for (auto &ep : b->eps) {
      if (ep->owner == nullptr || !ep->enabled()) continue;
      bool u = ep->unconsumed();
      set_ready(*ep->owner, u);
      any_pending = any_pending || u;
      if (u && close_watch) watched_.push_back(ep.get());
    }
  for (size_t i = 0; i < soft_held_.size();) {
    Conn &c = *soft_held_[i];
    if (now >= c.soft_until) {
      c.soft_until = 0;
      set_ready(c, false);
      soft_held_[i] = soft_held_.back();
      soft_held_.pop_back();
    } else {
      i++;
    }
  }
  // While batches wait, look again now and then even when asleep, so that
  // readiness clears soon after the library consumed them (closely, above,
  // for a while after a delivery; then backing off).
  if (!watched_.empty()) {
    next_recheck_ = 0;
    recheck_ns_ = 100000;
  } else if (any_pending) {
    if (next_recheck_ == 0 || now >= next_recheck_) {
      next_recheck_ = now + recheck_ns_;
      recheck_ns_ = std::min(recheck_ns_ * 2, kRecheckMaxNs);
    }
  } else {
    next_recheck_ = 0;
    recheck_ns_ = 100000;
  }
  // Held ARP triggers whose time ran out: the caller looks again itself.
  for (auto &b : boards_)
    if (!b->arp_waits.empty()) arp_settled(*b, false, 0, now);
  // Waiters for completions whose time ran out.
  for (auto &b : boards_)
    for (auto &ep : b->eps) {
      auto &ws = ep->waiters;
      for (size_t i = 0; i < ws.size();) {
        if (ws[i].deadline_ns != 0 && ws[i].deadline_ns <= now) {
          reply(ws[i].reply_fd, QUOR_WAIT_SEND_COMPLETION, 0, nullptr, 0);
          ws.erase(ws.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
          i++;
        }
      }
    }
}

// Answers held ARP triggers for `ip_be` (all of them with `all`), and those
// whose time ran out.
void Daemon::arp_settled(Board &b, bool all, uint32_t ip_be, uint64_t now) {
  auto &ws = b.arp_waits;
  for (size_t i = 0; i < ws.size();) {
    if (all || (ip_be != 0 && ws[i].ip_be == ip_be) || ws[i].deadline_ns <= now) {
      reply(ws[i].reply_fd, QUOR_ARP_TRIGGER, 0, &ws[i].ip_be, sizeof ws[i].ip_be);
      ws.erase(ws.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      i++;
    }
  }
}

void Daemon::tick_second(uint64_t now) {
  clock_.refresh();
  check_cpus();
  for (auto &b : boards_) {
    for (auto &ep : b->eps) ep->publish_clock(clock_);
    b->io.follow_carrier();
    refresh_identity(*b, now);
    expire_fragments(*b, now);
  }
  // A soft endpoint that was ever woken is woken again now and then: a
  // waiter that reached its poll only after the readiness cleared (it was
  // preempted for longer than the hold time) is late, never lost.
  if (now >= next_heartbeat_) {
    next_heartbeat_ = now + kHeartbeatNs;
    for (auto &[fd, c] : conns_)
      if (c->soft_of != nullptr && c->soft_ever && !c->ready) soft_wake(*c, now);
  }
}

// ---- connections ----

void Board::refresh_moded() {
  moded.clear();
  live.clear();
  for (auto &ep : eps)
    if (ep->enabled()) live.push_back(ep.get());
  for (auto &ep : eps)
    if (ep->enabled() && ep->params.recvq_filter_mode != 0) moded.push_back(ep->id());
}

void Daemon::release_endpoint(Board &b, Endpoint &ep) {
  ep.filters.for_each([&](const Filter &f) {
    b.index.remove(f, ep.id());
    if (f.proto != 253) b.owners.remove(f, ep.id());
  });
  if (ep.owner != nullptr && !ep.owner->rights.root) {
    UserUse &u = users_[ep.owner->uid];
    u.endpoints--;
    b.user_claims--;
    u.bytes -= ep.charged;
  }
  ep.charged = 0;
  // The clients hold copies of the kick eventfd: its epoll registration
  // would outlive our close.
  if (ep.kick_fd() >= 0) epoll_ctl(epoll_, EPOLL_CTL_DEL, ep.kick_fd(), nullptr);
  ep.release();
  b.refresh_moded();
}

void Daemon::accept_conn(Board &b) {
  for (;;) {
    int fd = accept4(b.listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
      // Out of descriptors (accept fails so before it looks at the queue):
      // refuse the first waiting client with the spare rather than leave it
      // queued, which would keep the node readable and the loop spinning.
      // Only a client actually refused lets us try the next one; with none
      // waiting, or no spare to give up, back to the loop.
      if (spare_fd_ < 0) return;
      close(spare_fd_);
      fd = accept4(b.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      bool refused = fd >= 0;
      if (refused) close(fd);
      spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (!refused) return;
      log(1, "board %d: out of descriptors, connection refused", b.unit);
      continue;
    }
    if (fd < 0) return;
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    c->board = &b;
    c->serial = ++next_serial_;
    // Rights as the kernel recorded them at connect time: whatever the
    // client (or a child it forks) executes later does not change them.
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) c->pid = cred.pid;
    if (!peer_rights(fd, raw_gid_, &c->rights)) {
      close(fd);
      continue;
    }
    c->uid = c->rights.uid;
    int refuse = 0;
    if (!c->rights.root && users_[c->uid].conns >= opt_.user_conns) refuse = EDQUOT;
    c->ready_fd = refuse != 0 ? -1 : eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (refuse == 0 && c->ready_fd < 0) refuse = ENOMEM;
    if (refuse != 0) {
      // The client's open answers the reason.
      kop_soft_msg_t no{KOP_SOFT_MAGIC, KOP_SOFT_HELLO, refuse, 0};
      (void)send(fd, &no, sizeof no, MSG_DONTWAIT | MSG_NOSIGNAL);
      close(fd);
      log(1, "board %d: connection of uid %u refused: %s", b.unit, static_cast<unsigned>(c->uid), strerror(refuse));
      continue;
    }
    kop_soft_hello_t hello{KOP_SOFT_PROTOCOL, static_cast<uint32_t>(b.unit),
                           static_cast<uint32_t>(boards_.size()), 0};
    kop_soft_msg_t hdr{KOP_SOFT_MAGIC, KOP_SOFT_HELLO, 0, sizeof hello};
    struct iovec iov[2] = {{&hdr, sizeof hdr}, {&hello, sizeof hello}};
    union {
      struct cmsghdr align;
      char b[CMSG_SPACE(sizeof(int))];
    } cb;
    memset(&cb, 0, sizeof cb);
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_iov = iov;
    m.msg_iovlen = 2;
    m.msg_control = cb.b;
    m.msg_controllen = sizeof cb.b;
    struct cmsghdr *cm = CMSG_FIRSTHDR(&m);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(cm), &c->ready_fd, sizeof(int));
    if (sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
      close(c->ready_fd);
      close(fd);
      continue;
    }
    add_fd(fd, key(kConn, static_cast<uint64_t>(fd)));
    log(2, "board %d: connection from pid %d", b.unit, static_cast<int>(c->pid));
    if (!c->rights.root) users_[c->uid].conns++;
    conns_[fd] = std::move(c);
  }
}

void Daemon::close_conn(int fd) {
  auto it = conns_.find(fd);
  if (it == conns_.end()) return;
  Conn &c = *it->second;
  if (c.ep != nullptr) {
    // What it posted before it went is sent, as an adapter sends what its
    // doorbells took (a stack's last segments at exit); the ring holds up
    // to 32 such requests.
    for (int i = 0; i < 2 && c.ep->enabled() && service_endpoint(*c.board, *c.ep); i++) {
    }
    flush_wires(true);
    // The holder is gone (exit, crash, kill -9): its endpoint, filters and
    // soft endpoints go, and its traffic returns to the kernel.
    for (Conn *s : c.ep->softs) {
      s->soft_of = nullptr;
      s->soft_attached = false;
    }
    log(2, "board %d: endpoint %d released", c.board->unit, c.ep->id());
    release_endpoint(*c.board, *c.ep);
  }
  if (c.soft_of != nullptr) {
    auto &v = c.soft_of->softs;
    v.erase(std::remove(v.begin(), v.end(), &c), v.end());
  }
  tool_conn_closed(c);
  if (!c.rights.root) {
    auto u = users_.find(c.uid);
    if (u != users_.end() && --u->second.conns == 0 && u->second.endpoints == 0) users_.erase(u);
  }
  soft_held_.erase(std::remove(soft_held_.begin(), soft_held_.end(), &c), soft_held_.end());
  epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  close(fd);
  close(c.ready_fd);
  conns_.erase(it);
}

// One request per connection and pass: a client flooding requests gets its
// turn like every other ready connection, no more (the descriptor stays
// readable, so the next pass serves its next request).
bool Daemon::read_requests(Conn &c) {
  for (int round = 0; round < 1; round++) {
    struct iovec iov = {msg_buf_.data(), msg_buf_.size()};
    union {
      struct cmsghdr align;
      char b[CMSG_SPACE(sizeof(int) * 8)];
    } cb;
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = cb.b;
    m.msg_controllen = sizeof cb.b;
    ssize_t r = recvmsg(c.fd, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    // Zero bytes are either the end of the connection or an empty message,
    // which may still carry descriptors: those are closed below like any
    // other garbage's. Only a bare zero read at a hung-up peer ends it.
    if (r == 0 && m.msg_controllen == 0 && peer_gone(c.fd)) return false;
    int reply_fd = -1;
    int extra = 0;
    for (struct cmsghdr *cm = CMSG_FIRSTHDR(&m); cm; cm = CMSG_NXTHDR(&m, cm)) {
      if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) continue;
      size_t cnt = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < cnt; i++) {
        int fd;
        memcpy(&fd, CMSG_DATA(cm) + i * sizeof(int), sizeof fd);
        if (reply_fd < 0) {
          reply_fd = fd;
        } else {
          close(fd);
          extra++;
        }
      }
    }
    if (reply_fd < 0 || extra != 0 || (m.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
      // Garbage: without exactly one reply channel there is nobody to answer.
      log(1, "board %d: malformed message from pid %d ignored", c.board->unit, static_cast<int>(c.pid));
      if (reply_fd >= 0) close(reply_fd);
      continue;
    }
    Decoded d{};
    int err = decode_request(msg_buf_.data(), static_cast<size_t>(r), &d);
    if (err != 0) {
      reply(reply_fd, d.request, err, nullptr, 0);
      continue;
    }
    if (d.spec->root && !c.rights.root) {
      reply(reply_fd, d.request, EPERM, nullptr, 0);
      continue;
    }
    handle(c, d, reply_fd);
    if (conns_.find(c.fd) == conns_.end()) return true;
  }
  return true;
}

void Daemon::reply(int reply_fd, uint32_t request, int err, const void *rec, uint32_t size,
                   const int *fds, int nfds) {
  kop_soft_msg_t hdr{KOP_SOFT_MAGIC, request, err, size};
  struct iovec iov[2] = {{&hdr, sizeof hdr}, {const_cast<void *>(rec), size}};
  union {
    struct cmsghdr align;
    char b[CMSG_SPACE(sizeof(int) * 4)];
  } cb;
  memset(&cb, 0, sizeof cb);
  struct msghdr m;
  memset(&m, 0, sizeof m);
  m.msg_iov = iov;
  m.msg_iovlen = size > 0 ? 2 : 1;
  if (nfds > 0) {
    m.msg_control = cb.b;
    m.msg_controllen = CMSG_SPACE(sizeof(int) * static_cast<size_t>(nfds));
    struct cmsghdr *cm = CMSG_FIRSTHDR(&m);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int) * static_cast<size_t>(nfds));
    memcpy(CMSG_DATA(cm), fds, sizeof(int) * static_cast<size_t>(nfds));
  }
  // A reply channel that cannot take the answer (closed, not a socket,
  // full) loses it: only that caller is affected.
  (void)sendmsg(reply_fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
  close(reply_fd);
}

}  // namespace softadapter
