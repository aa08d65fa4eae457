// endpoint.cpp - regions, doorbells and receive staging of one endpoint.

#include "endpoint.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>
#include <emmintrin.h>

#include <atomic>
#include <cstring>

#include "doorbell.h"
#include "kop_soft.h"
#include "nrq_requests.h"

namespace softadapter {

namespace {

// Region i starts at i times this stride, so the receive queue (index 1) is at 0x4000000. The
// largest queue set_params grants, 64 MiB, fills its stride exactly; a longer one would run into
// the next region's offsets.
constexpr uint32_t kRegionStride = 0x4000000;  // 64 MiB between region offsets
constexpr uint32_t kPage = 4096;

// Works because kPage is a power of two: 1 gives 4096, 4096 stays 4096.
uint32_t page_round(uint32_t n) { return (n + kPage - 1) & ~(kPage - 1); }

// Indexed by RegionId, as are lens in enable and out in copyblock; the three orders must change
// together.
const char *const kRegionNames[kRegionCount] = {"sendq", "recvq", "sram", "doorbells",
                                                "kwindow", "flow", "compcnt"};

// The ring entry of posting number n (kop_soft.h).
volatile uint8_t *entry_of(uint8_t *zreq, uint32_t n) {
  // n is a running count, not a slot number; the modulo alone wraps it.
  return zreq + KOP_SOFT_RING_OFFSET + (n % KOP_SOFT_RING_ENTRIES) * 64u;
}

}  // namespace

// Zeroed counters match the zero-filled memory enable will map: the next doorbell expected is
// entry 0 and the published completion count is 0.
void Endpoint::claim(Conn *c) {
  release();
  owner = c;
  params = quor_qel_params{kDefaultDmaThreshold, kDefaultRecvqLen, 0, 0};
  completions_ = 0;
  taken_ = 0;
  stats = EndpointStats{};
}

// Copes with a half-built set, since make_region stores the descriptor and mapping as soon as it
// has them. The munmap length must be rounded as the mmap length was.
void Endpoint::free_regions() {
  for (Region &r : regions_) {
    if (r.map != nullptr) munmap(r.map, page_round(r.len));
    if (r.fd >= 0) close(r.fd);
    r = Region{};
  }
  if (kick_fd_ >= 0) close(kick_fd_);
  kick_fd_ = -1;
}

void Endpoint::release() {
  free_regions();
  // Waiters still pending get no reply here, unlike in Daemon::answer_waiters.
  for (const Waiter &w : waiters) close(w.reply_fd);
  waiters.clear();
  filters.clear();
  softs.clear();
  tx_checked = false;
  tx_frags.clear();
  owner = nullptr;
  enabled_ = false;
  // Staged frames are discarded, not flushed: the ring's memory is already unmapped, and flush,
  // which the daemon calls on disabled endpoints too, tests only this count.
  nstaged_ = 0;
}

// Returns 0 or an errno value; on failure the region may be partly filled, and enable cleans up
// through free_regions.
int Endpoint::make_region(RegionId id, uint32_t offset, uint32_t len, bool read_only) {
  Region &r = regions_[id];
  r.fd = memfd_create(kRegionNames[id], MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (r.fd < 0) return errno;
  if (ftruncate(r.fd, page_round(len)) != 0) return errno;
  void *p = mmap(nullptr, page_round(len), PROT_READ | PROT_WRITE, MAP_SHARED, r.fd, 0);
  if (p == MAP_FAILED) return errno;
  r.map = static_cast<uint8_t *>(p);
  r.offset = offset;
  r.len = len;
  r.read_only = read_only;
  // No client may resize a region under us; read-only ones take no
  // writable mapping from anyone after ours.
  int seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
  if (read_only) seals |= F_SEAL_FUTURE_WRITE;
  // All seals go in with one call, because F_SEAL_SEAL forbids adding more later.
  if (fcntl(r.fd, F_ADD_SEALS, seals) != 0) return errno;
  return 0;
}

int Endpoint::enable(uint32_t max_endpoints, const AdapterClock &clock, uint32_t mtu) {
  if (enabled_) return EINVAL;
  mtu_ = mtu;
  // Every endpoint's completion page has room for two bytes per endpoint, as poll_doorbells writes
  // at index id_: 16 endpoints need 32 bytes, rounded to 4096.
  const uint32_t lens[kRegionCount] = {kSendqLen,
                                       params.recvq_size,
                                       sizeof(nrq_endpt_ummap_t),
                                       kPage,
                                       kPage,
                                       kPage,
                                       page_round(max_endpoints * 2)};
  int err = 0;
  for (int i = 0; i < kRegionCount && err == 0; i++) {
    bool ro = i == kKwin || i == kCompcnt;
    err = make_region(static_cast<RegionId>(i), static_cast<uint32_t>(i) * kRegionStride, lens[i],
                      ro);
  }
  if (err == 0) {
    kick_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (kick_fd_ < 0) err = errno;
  }
  if (err != 0) {
    free_regions();
    return err;
  }
  ring_.reset(regions_[kRecvq].map, regions_[kRecvq].len,
              reinterpret_cast<volatile quor_flow_window_t *>(regions_[kFlow].map));
  publish_clock(clock);
  // One slot per frame of a batch; at MTU 1500 a slot is 1500 + 14 + 4 + 4 = 1522 bytes.
  stage_buf_.assign(NRQ_UEVT_QEL_MAX_PKTS * rx_room(mtu), 0);
  // decode_send pads to 60 bytes, so a tiny MTU still needs that much: MTU 20 gives only 38.
  tx_buf_.assign(frame_room(mtu) > kMinFrame ? frame_room(mtu) : kMinFrame, 0);
  nstaged_ = 0;
  enabled_ = true;
  return 0;
}

// Refuses bad values before changing anything, so after EINVAL the old parameters still hold.
int Endpoint::set_params(const quor_qel_params &p) {
  if (p.recvq_filter_mode > 2 || p.dmasend_threshold > kPioRingLen / 2) return EINVAL;
  // Sizes round as a driver's do: up to a power of two, within 64 KiB ..
  // 64 MiB; GET_QEL_PARAMS tells the caller what was granted.
  uint32_t q = p.recvq_size;
  if (q < kMinRecvqLen) q = kMinRecvqLen;
  if (q > kMaxRecvqLen) q = kMaxRecvqLen;
  // Subtracting 1 keeps exact powers: 65536 stays 65536, while 100000 becomes 131072. The lower
  // clamp also keeps the argument of clz from being 0, which is undefined.
  q = 1u << (32 - __builtin_clz(q - 1));
  params.dmasend_threshold = p.dmasend_threshold;
  params.recvq_filter_mode = p.recvq_filter_mode;
  if (!enabled_) params.recvq_size = q;  // the ring exists already otherwise
  return 0;
}

void Endpoint::copyblock(vq_get_copyblock_t *cb) const {
  memset(cb, 0, sizeof *cb);
  vq_copyblock_region_t *out[kRegionCount] = {&cb->sendq,          &cb->recvq,
                                              &cb->user_mmapped_sram, &cb->user_mmapped_zreq,
                                              &cb->kernel_window,  &cb->flow_window,
                                              &cb->send_compcnt};
  for (int i = 0; i < kRegionCount; i++) {
    out[i]->offset = regions_[i].offset;
    out[i]->len = regions_[i].len;
  }
}

const Region *Endpoint::region_at(uint64_t offset, uint64_t len) const {
  if (!enabled_ || len == 0) return nullptr;
  for (const Region &r : regions_) {
    if (r.fd < 0 || offset < r.offset) continue;
    uint64_t rel = offset - r.offset;
    // The range must start on a page boundary and end within the rounded region. Testing rel first
    // keeps the subtraction from wrapping, however large len is.
    if ((rel & (kPage - 1)) == 0 && rel < page_round(r.len) && len <= page_round(r.len) - rel)
      return &r;
  }
  return nullptr;
}

void Endpoint::publish_clock(const AdapterClock &clock) {
  if (regions_[kKwin].map != nullptr)
    clock.publish(reinterpret_cast<volatile vq_kernel_window_t *>(regions_[kKwin].map));
}

// Looks only at the next entry in posting order; byte 63, the request's type byte, is nonzero once
// posted.
bool Endpoint::doorbell_pending() const {
  if (!enabled_) return false;
  return __atomic_load_n(entry_of(regions_[kZreq].map, taken_) + 63, __ATOMIC_ACQUIRE) != 0;
}

void Endpoint::set_nap(bool napping) {
  if (!enabled_) return;
  volatile uint32_t *nap = reinterpret_cast<volatile uint32_t *>(regions_[kZreq].map);
  // Sequentially consistent, so that a doorbell check made after raising the flag cannot take
  // effect before it; otherwise a request posted in between could be missed by both sides.
  __atomic_store_n(nap, napping ? 1u : 0u, __ATOMIC_SEQ_CST);
}

int Endpoint::poll_doorbells(uint32_t mtu,
                             const std::function<bool(const uint8_t *, uint32_t)> &tx) {
  if (!enabled_) return 0;
  uint8_t *z = regions_[kZreq].map;
  SendRings rings{regions_[kSram].map, kPioRingLen, regions_[kSendq].map, regions_[kSendq].len};
  volatile uint16_t *compcnt = reinterpret_cast<volatile uint16_t *>(regions_[kCompcnt].map);
  // At most 256 requests per call, so one busy endpoint cannot hold up the others; taken_
  // persists, and the next call resumes there.
  int taken = 0;
  // Ring order is posting order, so completions (which free ring space in
  // posting order) stay in order. The count of taken entries is ours: the
  // page is the client's to write.
  for (; taken < 256; taken++) {
    volatile uint8_t *s = entry_of(z, taken_);
    if (__atomic_load_n(s + 63, __ATOMIC_ACQUIRE) == 0) break;
    // The request as four 16-byte words (the client stored it so).
    alignas(16) uint8_t req[NRQ_UREQ_SIZE];
    // decode_send works on this private copy, so the client cannot change a field between its
    // check and its use.
    const __m128i *src = reinterpret_cast<const __m128i *>(const_cast<const uint8_t *>(s));
    for (int i = 0; i < 4; i++)
      _mm_store_si128(reinterpret_cast<__m128i *>(req) + i, _mm_load_si128(src + i));
    uint32_t len = 0;
    SendVerdict v = decode_send(req, rings, mtu, tx_buf_.data(), &len);
    // Only now may the client reuse the entry and the payload's ring space.
    __atomic_store_n(s + 63, uint8_t{0}, __ATOMIC_RELEASE);
    taken_++;
    stats.doorbells++;
    if (v == SendVerdict::ok && tx(tx_buf_.data(), len)) {
      stats.sent++;
    } else {
      stats.invalid++;
    }
    // Refused requests complete too; otherwise the count would fall behind the postings and their
    // ring space would never be freed.
    completions_++;
    stats.completions++;
    // Stored big-endian: a count of 1 is written as 0x0100 on this little-endian processor.
    uint16_t be = static_cast<uint16_t>(completions_ << 8 | completions_ >> 8);
    __atomic_store_n(compcnt + id_, be, __ATOMIC_RELEASE);
  }
  return taken;
}

// Copies the frame, since callers reuse their buffers before the flush. Frames that are too long,
// or for a disabled endpoint, are ignored without being counted.
void Endpoint::stage(const uint8_t *f, uint32_t len, uint16_t tag, uint64_t ticks) {
  if (!enabled_ || len > rx_room(mtu_)) return;
  uint8_t *dst = stage_buf_.data() + static_cast<size_t>(nstaged_) * rx_room(mtu_);
  memcpy(dst, f, len);
  staged_[nstaged_++] = RxFrame{dst, len, tag};
  // A batch carries one time, that of the frame staged last.
  staged_ticks_ = ticks;
  // Flushing at the limit keeps the next frame's slot inside both arrays.
  if (nstaged_ == NRQ_UEVT_QEL_MAX_PKTS) flush();
}

void Endpoint::flush() {
  if (nstaged_ == 0) return;
  // Reads the client's progress first, so that write_batch judges free space by the latest
  // position.
  if (!ring_.update_consumed()) stats.flow_garbage++;
  int n = nstaged_;
  nstaged_ = 0;
  // Never overwrite what the library has not consumed: a batch that does
  // not fit is dropped whole and counted.
  if (ring_.write_batch(staged_, n, staged_ticks_))
    stats.rx_frames += static_cast<uint64_t>(n);
  else
    stats.rx_dropped += static_cast<uint64_t>(n);
}

bool Endpoint::unconsumed() {
  if (!enabled_) return false;
  if (!ring_.update_consumed()) stats.flow_garbage++;
  return ring_.has_unconsumed();
}

}  // namespace softadapter
