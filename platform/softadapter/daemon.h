// daemon.h - the event loop of quor_softadapter and its client connections.
// The loop and the connections are in daemon.cpp, the frames in
// datapath.cpp, the control requests in control.cpp.
//
// One thread for the loop (each board's wire has a sender thread for the
// send calls, board_io.h; workers take long requests). Each pass: take
// posted send requests from every enabled endpoint's doorbells, then wait
// in epoll for the nodes, the client connections, the boards' TAPs and
// wires, the kick eventfds, signals and timers. After activity the loop spins briefly (or always, --poll=spin);
// otherwise it raises every endpoint's nap flag and sleeps, so an idle
// daemon uses no CPU.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "board_io.h"
#include "clock.h"
#include "endpoint.h"
#include "guard.h"
#include "frag_steer.h"
#include "impair.h"
#include "options.h"
#include "requests.h"
#include "switch_ts.h"
#include "worker.h"

namespace softadapter {

struct Board;

// Event-loop keys: what a descriptor is, and whose.
enum Kind : uint64_t { kListen = 1, kConn, kTap, kWire, kKick, kSignal, kTimer, kNeigh, kWork };
inline uint64_t key(Kind k, uint64_t index) { return static_cast<uint64_t>(k) << 56 | index; }
inline uint64_t now_ns() { return AdapterClock::raw_ns(); }

// A client's control connection: one opened node handle.
struct Conn {
  int fd = -1;
  int ready_fd = -1;  // the client's handle: readable while `ready`
  bool ready = false;
  pid_t pid = 0;
  uid_t uid = 0;
  Rights rights;                // as the kernel recorded them at connect time
  uint64_t serial = 0;          // tells a connection from a later one on the same descriptor
  bool parked = false;          // a request of it runs on a worker: no other is read
  Board *board = nullptr;
  Endpoint *ep = nullptr;       // claimed endpoint (QUOR_ES_QEL)
  Endpoint *soft_of = nullptr;  // endpoint this soft endpoint belongs to
  bool soft_attached = false;
  uint32_t soft_number = 0;     // the client's descriptor, the filters' tag
  uint64_t soft_until = 0;      // soft readiness is held until then
  bool soft_ever = false;       // woken at least once
};

struct BoardStats {
  uint64_t wire_rx = 0, wire_tx = 0, kernel_rx = 0, kernel_tx = 0, wire_rx_bad = 0;
  uint64_t wire_rx_missed = 0, wire_rx_csum_bad = 0, wire_tx_lost = 0;
  uint64_t wire_tx_bytes = 0, wire_rx_bytes = 0;  // the tools' kilobyte counters
};

// An ARP trigger whose answer waits for the kernel's neighbour entry.
struct ArpWait {
  int reply_fd;
  uint32_t ip_be;
  uint64_t deadline_ns;
};

// A thread's share of the processor, for the real-time decision
// (Daemon::adjust_priority): its scheduler statistics and where it stands.
struct SchedWatch {
  int fd = -1;  // the thread's schedstat; -1: not looked at (or no privilege)
  bool rt = false;
  uint64_t since = 0, last_look = 0, last_wait = 0;
  SchedWatch() = default;
  SchedWatch(const SchedWatch &) = delete;
  SchedWatch &operator=(const SchedWatch &) = delete;
  ~SchedWatch();
};

struct Board {
  int unit = 0;
  BoardConfig cfg;
  BoardIo io;
  std::vector<std::unique_ptr<Endpoint>> eps;
  Impairment impair[2];
  TimestampingSwitch sw;  // in front of the wire side, when on
  std::vector<uint8_t> stamped;  // a frame with the switch's word
  BoardStats st;
  int listen_fd = -1;
  std::string node;
  std::string alias;  // "quor%c%d", a symlink to the node
  uint32_t bcast = 0;  // subnet broadcast of the TAP, host order
  std::vector<ArpWait> arp_waits;
  SteerIndex index;          // who has filters under which key
  std::vector<int> moded;    // endpoints copying in ALLMULTI or RAW mode
  std::vector<Endpoint *> live;  // enabled endpoints (the doorbells' round)
  PortOwners owners;         // who holds which port through a filter
  // What an unprivileged endpoint's frames must come from.
  uint8_t cur_mac[6] = {};
  std::vector<uint32_t> own_ips;  // the TAP's IPv4 addresses, host order
  uint64_t identity_at = 0;       // when they were read
  FragSteer frags;           // where each fragmented datagram goes
  uint32_t user_claims = 0;  // endpoints claimed by users other than root
  SchedWatch sender_sched;        // the wire's sender thread
  bool sender_watched = false;    // its statistics were opened (or could not be)
  void refresh_moded();  // also `live`
};

class Daemon {
 public:
  ~Daemon();
  // Runs until SIGTERM or SIGINT. Returns the exit status.
  int run(const Options &opt);

 private:
  Options opt_;
  AdapterClock clock_;
  std::vector<std::unique_ptr<Board>> boards_;
  std::map<int, std::unique_ptr<Conn>> conns_;
  int epoll_ = -1, signal_fd_ = -1, timer_fd_ = -1, spare_fd_ = -1;
  bool stop_ = false;
  uint64_t last_activity_ = 0;
  uint64_t recheck_ns_ = 100000;  // readiness recheck interval while napping
  uint64_t next_recheck_ = 0;
  uint64_t next_heartbeat_ = 0;
  uint64_t last_delivery_ = 0;         // a frame from the wire was last handled then
  SchedWatch loop_sched_;              // the loop's thread
  // Two processors or fewer to run on: the programs need them more than a
  // spinning loop does (a short spin after work and a short close watch,
  // the send calls made by the loop itself, real time only when starved
  // hard).
  bool few_cpus_ = false;
  uint64_t next_sched_look_ = 0;
  std::vector<Endpoint *> watched_;    // readable endpoints whose consumption is watched closely
  std::vector<Conn *> soft_held_;      // soft handles holding readiness until soft_until
  std::vector<uint8_t> msg_buf_, frame_buf_;
  std::vector<std::vector<uint8_t>> out_frames_;
  std::vector<int> cands_;  // endpoints a frame visits
  // Per user other than root: what it holds, against the limits.
  struct UserUse {
    uint32_t conns = 0, endpoints = 0;
    uint64_t bytes = 0;
  };
  std::map<uid_t, UserUse> users_;
  gid_t raw_gid_ = static_cast<gid_t>(-1);
  uint64_t next_serial_ = 0;
  std::unique_ptr<Worker> port_worker_, bench_worker_;
  // Port filters waiting for the kernel's socket list: the port worker
  // answers all that waited in one batch (one walk of the kernel's tables),
  // so that clients connecting at once do not each wait for a walk.
  struct PortCheck {
    int diag_fd;
    uint32_t *diag_seq;
    PortQuery q;
    std::function<void(int held)> done;  // held: kernel_port_users' answer
  };
  std::vector<PortCheck> port_checks_;
  bool port_checks_running_ = false;

  std::string start();
  std::string listen_node(Board &b);
  void add_fd(int fd, uint64_t key);
  void loop();
  uint64_t sleep_deadline(uint64_t now) const;
  uint64_t spin_ns() const;
  void check_cpus();

  bool service_doorbells();
  bool service_endpoint(Board &b, Endpoint &ep);
  void accept_conn(Board &b);
  void close_conn(int fd);
  void release_endpoint(Board &b, Endpoint &ep);
  bool read_requests(Conn &c);
  void handle(Conn &c, const Decoded &d, int reply_fd);
  void rx_filter(Conn &c, const Decoded &d, int reply_fd);
  void dmabench(Conn &c, const Decoded &d, int reply_fd);
  void post_port_checks();
  void park(Conn &c, bool on);
  Conn *conn_alive(int fd, uint64_t serial);
  bool tx_check(Board &b, Endpoint &ep, const uint8_t *f, uint32_t len);
  void refresh_identity(Board &b, uint64_t now);
  uint64_t endpoint_bytes(const Endpoint &ep) const;
  void reply(int reply_fd, uint32_t request, int err, const void *rec, uint32_t size,
             const int *fds = nullptr, int nfds = 0);
  void answer_waiters(Endpoint &ep);
  void arp_settled(Board &b, bool all, uint32_t ip_be, uint64_t now);

  void to_wire(Board &b, const uint8_t *f, uint32_t len, uint64_t now);
  void put_wire(Board &b, const uint8_t *f, uint32_t len);
  void flush_wires(bool now);
  void from_wire(Board &b, const uint8_t *f, uint32_t len, uint64_t ticks);
  void steer(Board &b, const FrameInfo &fi, const uint8_t *f, uint32_t len, uint64_t ticks);
  void send_keyframe(Board &b, uint64_t now);
  // Fragments (frag_steer.cpp): true when the fragment was delivered or held.
  bool steer_fragment(Board &b, const FrameInfo &fi, const uint8_t *f, uint32_t len, uint64_t ticks);
  FragRoute first_fragment_route(Board &b, const FrameInfo &fi, const uint8_t *f, uint32_t len, uint64_t now);
  void deliver_fragment(Board &b, const FrameInfo &fi, const FragRoute &r, const uint8_t *f, uint32_t len,
                        uint64_t ticks);
  void expire_fragments(Board &b, uint64_t now);
  void drain_wire(Board &b);
  void drain_kernel(Board &b);
  void release_impaired(uint64_t now);

  void adjust_priority(uint64_t now);
  static int sched_step(SchedWatch &w, uint64_t now, bool few_cpus);
  void set_ready(Conn &c, bool on);
  void soft_wake(Conn &c, uint64_t now);
  void maintain_readiness(uint64_t now);
  void watch_consumption();
  void tick_second(uint64_t now);
  void log(int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
};

}  // namespace softadapter
