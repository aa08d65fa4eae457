// endpoint.h - one adapter endpoint of a board: its mapped regions, the
// send doorbells and completion counter, the receive ring and its filters.
//
// Place in the chain: the daemon claims it for a control connection,
// enables it (fresh sealed regions for every claim), polls its doorbells
// (poll_doorbells -> decode_send -> the board's wire) and stages frames the
// filters gave it (stage -> flush -> RxRing).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "clock.h"
#include "filters.h"
#include "guard.h"
#include "quor_driver.h"
#include "rx_ring.h"

namespace softadapter {

struct Conn;

enum RegionId { kSendq, kRecvq, kSram, kZreq, kKwin, kFlow, kCompcnt, kRegionCount };

struct Region {
  int fd = -1;
  uint8_t *map = nullptr;
  uint32_t offset = 0;
  uint32_t len = 0;
  bool read_only = false;
};

struct EndpointStats {
  uint64_t doorbells = 0, completions = 0, sent = 0, invalid = 0;
  uint64_t tx_refused = 0;  // frames its holder may not send (also counted invalid)
  uint64_t rx_frames = 0, rx_dropped = 0, flow_garbage = 0;
};

constexpr uint32_t kSendReqCount = 32;
constexpr uint32_t kPioRingLen = 8192;
constexpr uint32_t kSendqLen = 1u << 20;
constexpr uint32_t kDefaultRecvqLen = 1u << 20;
constexpr uint32_t kMinRecvqLen = 64u << 10, kMaxRecvqLen = 64u << 20;
constexpr uint32_t kDefaultDmaThreshold = 256;

class Endpoint {
 public:
  explicit Endpoint(int id) : id_(id) {}
  ~Endpoint() { release(); }
  Endpoint(const Endpoint &) = delete;
  Endpoint &operator=(const Endpoint &) = delete;

  int id() const { return id_; }
  Conn *owner = nullptr;
  std::vector<Conn *> softs;  // soft endpoints attached to it
  quor_qel_params params{};
  FilterTable filters;
  EndpointStats stats;
  struct Waiter {
    int reply_fd;
    uint64_t deadline_ns;  // 0: none
  };
  std::vector<Waiter> waiters;  // QUOR_WAIT_SEND_COMPLETION callers
  bool tx_checked = false;      // its holder has no raw rights: frames are checked
  FragMemo tx_frags;            // first fragments it sent
  uint64_t charged = 0;         // region bytes charged to its holder's user

  void claim(Conn *c);
  // Frees regions, filters and waiters; the endpoint is free again.
  void release();
  bool enabled() const { return enabled_; }
  // Creates the regions. 0 or errno.
  int enable(uint32_t max_endpoints, const AdapterClock &clock, uint32_t mtu);
  int set_params(const quor_qel_params &p);
  void copyblock(vq_get_copyblock_t *cb) const;
  // The region holding [offset, offset + len), or nullptr.
  const Region *region_at(uint64_t offset, uint64_t len) const;
  int kick_fd() const { return kick_fd_; }
  const Region &region(RegionId id) const { return regions_[id]; }
  void publish_clock(const AdapterClock &clock);

  // Takes posted requests in posting order, transmitting the valid ones
  // (`tx` false: refused, counted invalid). Returns how many were taken.
  int poll_doorbells(uint32_t mtu, const std::function<bool(const uint8_t *, uint32_t)> &tx);
  bool doorbell_pending() const;
  // The daemon is about to sleep (true) or awake (false).
  void set_nap(bool napping);

  // Queues a frame for the ring; a full batch is written at once.
  void stage(const uint8_t *f, uint32_t len, uint16_t tag, uint64_t ticks);
  // Writes the staged frames as one batch.
  void flush();
  // Reads consumption; true when unconsumed batches remain.
  bool unconsumed();
  // The library consumed a batch since unconsumed() last looked.
  bool consumption_moved() const { return enabled_ && ring_.consumption_moved(); }

 private:
  int id_;
  bool enabled_ = false;
  Region regions_[kRegionCount];
  int kick_fd_ = -1;
  RxRing ring_;
  uint16_t completions_ = 0;
  uint32_t taken_ = 0;  // requests taken from the doorbell ring
  uint32_t mtu_ = 1500;
  std::vector<uint8_t> stage_buf_;
  RxFrame staged_[NRQ_UEVT_QEL_MAX_PKTS];
  int nstaged_ = 0;
  uint64_t staged_ticks_ = 0;
  std::vector<uint8_t> tx_buf_;

  int make_region(RegionId id, uint32_t offset, uint32_t len, bool read_only);
  void free_regions();
};

}  // namespace softadapter
