// A minimal adapter client for the software adapter's tests: claims an
// endpoint through the abstraction layer, maps its regions, posts send
// requests the way the send engine does, and reads the receive ring the way
// the receive path does (batch format, cell clearing, flow window, credit).
// Independent of the datagram library, so it checks the adapter's side of
// each contract on its own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "kop_soft.h"
#include "nrq_events.h"
#include "nrq_requests.h"
#include "quor_clksync.h"
#include "quor_driver.h"

namespace satest {

struct RxMsg {
  std::vector<uint8_t> frame;  // `length` bytes from the frame start
  uint16_t length = 0;         // the length field
  uint16_t tag = 0;
  uint64_t ticks = 0;          // batch time
};

// Reads the receive ring. Not thread-safe.
class RingReader {
 public:
  void init(volatile uint8_t *ring, uint32_t size, volatile quor_endpt_flow_t *flow,
            volatile nrq_endpt_ummap_t *sram);
  // Takes one complete batch: 1..5 frames appended, 0 when none is there,
  // -1 for a malformed batch (reason in *why).
  int take_batch(std::vector<RxMsg> &out, std::string *why);
  bool batch_waiting() const;
  uint64_t batches() const { return batches_; }

 private:
  volatile uint8_t *ring_ = nullptr;
  uint32_t size_ = 0, off_ = 0;
  uint64_t consumed_ = 0, batches_ = 0;
  volatile quor_endpt_flow_t *flow_ = nullptr;
  volatile nrq_endpt_ummap_t *sram_ = nullptr;
  uint8_t at(uint32_t pos) const { return ring_[pos & (size_ - 1)]; }
};

class Client {
 public:
  ~Client();
  // kop_open of `unit` (product 1). 0 or errno.
  int open(int unit = 0);
  // QUOR_SET_ENDPT_TYPE on the first free endpoint from `first`; 0 or errno.
  int claim(int first = 0, uint32_t type = QUOR_ES_QEL);
  int claim_exact(int endpoint, uint32_t type = QUOR_ES_QEL);
  int ioctl(int request, void *record, size_t size);
  // Optional before enable.
  int set_recvq_size(uint32_t bytes);
  // ENABLE, COPYBLOCK, map every region. 0 or errno.
  int enable_and_map();
  // open, claim, the receive ring's size if not 0, enable_and_map: the usual
  // start of a test. 0 or the first errno.
  int start(uint32_t recvq_bytes = 0);
  int add_filter(uint32_t ip_host, uint16_t port, uint16_t tag, uint8_t kind = QUOR_RX_FILTER_UDP,
                 bool kernel = false, bool remove = false);

  // Posts one frame: its first `hdr` bytes (<= 56) inline, the rest from the
  // PIO ring (or the DMA ring). Waits for room. 0 or errno.
  int send(const uint8_t *frame, uint32_t len, uint32_t hdr = 42, bool dma = false);
  // Posts a raw 64-byte request as is (for invalid-request tests).
  int post_raw(const uint8_t req[64]);
  // Reaps completions; returns the adapter's count.
  uint16_t reap();
  // Waits until every posted request completed (bounded). 0 or ETIMEDOUT.
  int drain(int timeout_ms = 10000);
  uint64_t posted() const { return posted_; }

  int handle() const { return handle_; }
  int epid() const { return epid_; }
  const vq_get_copyblock_t &copyblock() const { return cb_; }
  void *region(int i) const { return maps_[i]; }
  volatile vq_kernel_window_t *kwindow() const {
    return static_cast<volatile vq_kernel_window_t *>(maps_[5]);
  }
  volatile quor_endpt_flow_t *flow() const { return static_cast<volatile quor_endpt_flow_t *>(maps_[6]); }
  RingReader reader;
  kop_soft_stats_t stats(int endpoint = -1);
  void close();

 private:
  int handle_ = -1, epid_ = -1;
  vq_get_copyblock_t cb_{};
  void *maps_[8] = {};
  uint32_t lens_[8] = {};
  struct Inflight {
    int ring;  // 0 PIO, 1 DMA
    uint32_t charged;
  };
  std::deque<Inflight> inflight_;
  uint32_t head_[2] = {}, tail_[2] = {};
  uint16_t host_done_ = 0;
  uint64_t posted_ = 0;
  int reserve(int ring, uint32_t need, uint32_t *off);
};

// Frames for the tests.
std::vector<uint8_t> udp_frame(const uint8_t dst_mac[6], const uint8_t src_mac[6], uint32_t src_ip,
                               uint32_t dst_ip, uint16_t sport, uint16_t dport,
                               const std::vector<uint8_t> &payload, uint16_t vlan_tci = 0);
uint32_t ip_of(const char *dotted);  // host order

// A raw control connection to a node, past the daemon's greeting (the
// descriptors it brings closed), for what the layer keeps to itself; -1 on
// failure.
int raw_connect(const std::string &node);
// Sends one request on a control connection and takes the reply (within
// 20 s) and the first descriptor it brings (-1 for none). Returns the
// reply's errno, or -1 for no reply.
int raw_request(int ctl, uint32_t request, const void *rec, uint32_t size, int *fd_out);
// Sends `len` bytes on a node connection with `n` descriptors (at most 16)
// attached; sendmsg's result (-1 with EINVAL for too many descriptors).
ssize_t send_with_fds(int sock, const void *buf, size_t len, const int *fds, size_t n);

}  // namespace satest
