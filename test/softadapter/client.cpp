// client.cpp - the tests' adapter client (see client.h).

#include "client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "kop_doorbell.h"
#include "kop_io.h"

namespace satest {

namespace {

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Monotonic time, so that setting the wall clock cannot shorten or stretch a timeout.
uint64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// Length of the PIO ring. reserve() masks positions with length - 1, so it must stay a power of
// two.
constexpr uint32_t kPioLen = 8192;

}  // namespace

// ---- ring reader ----

void RingReader::init(volatile uint8_t *ring, uint32_t size, volatile quor_endpt_flow_t *flow,
                      volatile nrq_endpt_ummap_t *sram) {
  ring_ = ring;
  size_ = size;
  flow_ = flow;
  sram_ = sram;
  off_ = 0;
  consumed_ = batches_ = 0;
  // The window starts from the same zero position as off_ and consumed_.
  flow_->rx_flow.flow_desc = 0;
  flow_->rx_flow.flow_data = 0;
}

// Looks only at the count byte of the next cell; take_batch() still has to wait for the rest of
// the batch.
bool RingReader::batch_waiting() const {
  return __atomic_load_n(&ring_[off_ + 30], __ATOMIC_ACQUIRE) != 0;
}

// Checks the header cell, copies the frames out, then gives the cells back. An error returns
// before the consume step, so the position stays where it was, while frames already appended
// remain in `out`.
int RingReader::take_batch(std::vector<RxMsg> &out, std::string *why) {
  volatile uint8_t *cell = ring_ + off_;
  // Acquire: the other header bytes are read only after a non-zero count has been seen.
  uint8_t cnt = __atomic_load_n(&cell[30], __ATOMIC_ACQUIRE);
  if (cnt == 0) return 0;
  uint16_t batch_len = static_cast<uint16_t>(cell[28] << 8 | cell[29]);
  uint8_t first = cell[31];
  // The batch is whole once its last byte reads 0.
  uint32_t last = off_ + batch_len - 1;
  // The mask carries the index over the ring's end: in a 65536-byte ring, a 128-byte batch at
  // 65472 ends at 65599 & 65535 = 63.
  for (uint64_t spins = 0; __atomic_load_n(&ring_[last & (size_ - 1)], __ATOMIC_ACQUIRE) != 0;
       spins++) {
    if (spins > 100000000) {
      *why = "last byte of batch never turned 0";
      return -1;
    }
  }
  // Batches are whole 64-byte cells, and the first slot follows a 32-byte header. The count limit
  // matters because the 4-byte descriptors start at byte 8: five of them end at byte 27, just
  // before the batch length at 28.
  if (cnt > NRQ_UEVT_QEL_MAX_PKTS || batch_len == 0 || batch_len % 64 != 0 || first != 32 ||
      batch_len > size_) {
    *why = "bad batch header: cnt " + std::to_string(cnt) + " len " + std::to_string(batch_len) +
           " offset " + std::to_string(first);
    return -1;
  }
  uint64_t ticks = 0;
  // The batch time is big-endian and shared by all frames of the batch.
  for (int i = 0; i < 8; i++) ticks = ticks << 8 | cell[i];
  uint32_t slot = first;
  for (int i = 0; i < cnt; i++) {
    RxMsg m;
    uint8_t h[4];
    for (int k = 0; k < 4; k++) h[k] = cell[8 + 4 * i + k];
    m.length = be16(h);
    m.tag = be16(h + 2);
    m.ticks = ticks;
    uint32_t slot_len = NRQ_UEVT_SLOT_LEN(m.length);
    if (slot + slot_len > batch_len) {
      *why = "frame slot past the batch end";
      return -1;
    }
    m.frame.resize(m.length);
    // at() wraps each byte by itself, so a frame that runs over the ring's end comes out in one
    // piece.
    for (uint32_t k = 0; k < m.length; k++) m.frame[k] = at(off_ + slot + NRQ_UEVT_SLOT_PREFIX + k);
    // Trailer and padding of the slot are zero.
    for (uint32_t k = NRQ_UEVT_SLOT_PREFIX + m.length; k < slot_len; k++)
      if (at(off_ + slot + k) != 0) {
        *why = "non-zero slot padding";
        return -1;
      }
    slot += slot_len;
    out.push_back(std::move(m));
  }
  // Consume: clear every cell, advance, flow window, credit every 64 KiB.
  for (uint32_t c = 0; c < batch_len; c += 64) {
    // A later batch may start at any cell, so every cell's count byte is cleared, not just the
    // first one's; old frame data there would pass for a count.
    ring_[(off_ + c + 30) & (size_ - 1)] = 0;
    // 0xff is the "not yet written" mark that the wait for a batch's last byte relies on.
    ring_[(off_ + c + 63) & (size_ - 1)] = 0xff;
  }
  off_ = (off_ + batch_len) & (size_ - 1);
  consumed_ += batch_len;
  batches_++;
  flow_->rx_flow.flow_data_off = off_;
  // Release: whoever sees the new batch count also sees the offset stored just before it.
  __atomic_store_n(&flow_->rx_flow.flow_desc, flow_->rx_flow.flow_desc + 1, __ATOMIC_RELEASE);
  flow_->rx_flow.flow_data = static_cast<uint32_t>(consumed_ >> 12);
  // Counted in 4 KiB units, this holds while consumed_ is in the second 4 KiB of a 64 KiB stretch:
  // 4096 >> 12 is 1, 69632 >> 12 is 17.
  if ((flow_->rx_flow.flow_data & 15) == 1) {
    // One 8-byte big-endian store carries both values, the batch count in the high half and the 4
    // KiB units in the low half.
    uint64_t v = static_cast<uint64_t>(flow_->rx_flow.flow_desc) << 32 | flow_->rx_flow.flow_data;
    uint64_t be = __builtin_bswap64(v);
    memcpy(const_cast<uint32_t *>(&sram_->eventq_host_flow), &be, 8);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
  }
  return cnt;
}

// ---- client ----

Client::~Client() { close(); }

// Clearing maps_ and handle_ lets this run twice: the destructor finds nothing left to release
// after an explicit close().
void Client::close() {
  for (int i = 0; i < 8; i++)
    if (maps_[i] != nullptr) kop_munmap(maps_[i], lens_[i]);
  memset(maps_, 0, sizeof maps_);
  if (handle_ >= 0) kop_close(handle_);
  handle_ = -1;
}

int Client::open(int unit) { return kop_open(unit, -1, &handle_, 1); }

int Client::ioctl(int request, void *record, size_t size) {
  return kop_ioctl(handle_, request, record, size);
}

// epid_ changes only on success; reap() uses it to find this endpoint's completion counter.
int Client::claim_exact(int endpoint, uint32_t type) {
  quor_set_endpt_t s{endpoint, type};
  int rc = ioctl(QUOR_SET_ENDPT_TYPE, &s, sizeof s);
  if (rc == 0) epid_ = endpoint;
  return rc;
}

// Only EBUSY moves on to the next endpoint; another error ends the search. With endpoints 0 and 1
// held, claim(0) takes 2. EBUSY is also the answer when `first` is past the last endpoint.
int Client::claim(int first, uint32_t type) {
  uint32_t max = 0;
  int rc = ioctl(QUOR_GET_MAX_ENDPOINTS, &max, sizeof max);
  if (rc != 0) return rc;
  for (int e = first; e < static_cast<int>(max); e++) {
    rc = claim_exact(e, type);
    if (rc != EBUSY) return rc;
  }
  return EBUSY;
}

// Reads the parameters first so that the other fields go back unchanged. The driver may grant
// another size than asked, for example 131072 for 100000.
int Client::set_recvq_size(uint32_t bytes) {
  quor_qel_params p{};
  int rc = ioctl(QUOR_GET_QEL_PARAMS, &p, sizeof p);
  if (rc != 0) return rc;
  p.recvq_size = bytes;
  return ioctl(QUOR_SET_QEL_PARAMS, &p, sizeof p);
}

int Client::start(uint32_t recvq_bytes) {
  int rc = open();
  if (rc == 0) rc = claim();
  if (rc == 0 && recvq_bytes != 0) rc = set_recvq_size(recvq_bytes);
  return rc != 0 ? rc : enable_and_map();
}

// Must follow a claim. On a failed mapping the earlier ones are already recorded in maps_, so
// close() unmaps them.
int Client::enable_and_map() {
  int rc = ioctl(QUOR_ENABLE_ENDPOINT, nullptr, 0);
  if (rc == 0) rc = ioctl(QUOR_GET_COPYBLOCK, &cb_, sizeof cb_);
  if (rc != 0) return rc;
  // Walks the copyblock's regions as an array from sendq on, so the indices used with maps_ depend
  // on the order of its members.
  const vq_copyblock_region_t *r = &cb_.sendq;
  for (int i = 0; i < 8; i++) {
    if (i == 2 || r[i].len == 0) continue;
    // The kernel window and the completion counters refuse a writable mapping.
    bool ro = i == 5 || i == 7;
    void *p = kop_mmap(nullptr, r[i].len, handle_, r[i].offset, ro);
    if (p == MAP_FAILED) return errno;
    maps_[i] = p;
    lens_[i] = r[i].len;
  }
  // Uses the granted ring length from the copyblock, not the size that was asked for.
  reader.init(static_cast<volatile uint8_t *>(maps_[1]), cb_.recvq.len, flow(),
              static_cast<volatile nrq_endpt_ummap_t *>(maps_[3]));
  flow()->tx_flow.flow_desc = 0;
  return 0;
}

// The address is in host order, and `tag` comes back in RxMsg::tag. Fields not set here, such as
// the VLAN, stay 0.
int Client::add_filter(uint32_t ip_host, uint16_t port, uint16_t tag, uint8_t kind, bool kernel,
                       bool remove) {
  quor_rx_filter_t f{};
  f.ip_addr = ip_host;
  f.port = port;
  f.tag = tag;
  f.tcp = kind;
  f.kernel = kernel ? 1 : 0;
  f.remove = remove ? 1 : 0;
  return ioctl(QUOR_RX_FILTER, &f, sizeof f);
}

// Requests complete in posting order, so each step of the counter retires the oldest in-flight
// entry and frees the bytes it was charged.
uint16_t Client::reap() {
  const volatile uint16_t *cc = static_cast<const volatile uint16_t *>(maps_[7]);
  uint16_t done = __builtin_bswap16(__atomic_load_n(&cc[epid_], __ATOMIC_ACQUIRE));
  // Comparing for inequality survives the 16-bit wrap: from 65534 to 1 is three completions.
  while (host_done_ != done && !inflight_.empty()) {
    Inflight f = inflight_.front();
    inflight_.pop_front();
    head_[f.ring] += f.charged;
    host_done_++;
  }
  flow()->tx_flow.flow_desc = host_done_;
  return done;
}

// Finds `need` contiguous bytes. head_ and tail_ run freely and are masked only for the offset, so
// their unsigned difference is the space in use even after they overflow. A success commits the
// space at once.
int Client::reserve(int ring, uint32_t need, uint32_t *off) {
  uint32_t len = ring == 0 ? kPioLen : cb_.sendq.len;
  uint32_t avail = len - (tail_[ring] - head_[ring]);
  if (need > avail) return EAGAIN;
  uint32_t o = tail_[ring] & (len - 1);
  // A payload may not wrap, so the ring's end is skipped and charged too. With length 8192, tail
  // 8000, head 4000 and need 400, the space at the start is 4000, the charge 400 + 192 = 592 and
  // the offset 0.
  if (o + need > len) {
    if (o + avail - len < need) return EAGAIN;
    need += len - o;
    o = 0;
  }
  tail_[ring] += need;
  inflight_.push_back({ring, need});
  *off = o;
  return 0;
}

// Reserves ring space, copies the payload there, then rings the doorbell with a request that holds
// the header inline.
int Client::send(const uint8_t *frame, uint32_t len, uint32_t hdr, bool dma) {
  if (hdr > len) hdr = len;
  uint32_t pay = len - hdr;
  int ring = dma ? 1 : 0;
  // Space is taken in 8-byte steps for PIO and 4 KiB pages for DMA: 150 bytes charge 152 or 4096.
  // A frame that is all header still charges 8.
  uint32_t need = (pay + 7) & ~7u;
  if (dma) need = (need + 4095) & ~4095u;
  if (need == 0) need = 8;
  uint32_t off = 0;
  uint64_t start = now_ms();
  // As the library does: the completion counter is looked at a while
  // before the driver is asked to wait.
  for (int tries = 0;; tries++) {
    reap();
    // The limit is tested first because a successful reserve() already adds an in-flight entry.
    if (inflight_.size() < 32u && reserve(ring, need, &off) == 0) break;
    if (tries < 1000) {
      __builtin_ia32_pause();
      continue;
    }
    int ms = 100;
    int rc = ioctl(QUOR_WAIT_SEND_COMPLETION, &ms, sizeof ms);
    // A failed wait ends the send, for example with ENODEV once the daemon is gone.
    if (rc != 0) return rc;
    if (now_ms() - start > 10000) return ETIMEDOUT;
  }
  uint8_t *base = static_cast<uint8_t *>(ring == 0 ? maps_[3] : maps_[0]);
  memcpy(base + off, frame + hdr, pay);
  // The payload must be in the ring before the doorbell announces it.
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  alignas(64) nrq_ureq_t req;
  memset(&req, 0, sizeof req);
  req.qel.qel_data_offset = htonl(off);
  req.qel.qel_data_length = htons(static_cast<uint16_t>(pay));
  memcpy(req.qel.qel_header, frame, hdr);
  req.qel.header_length = static_cast<uint8_t>(hdr);
  req.qel.type = dma ? NRQ_UREQ_QEL_DMA : NRQ_UREQ_QEL_PIO;
  uint8_t *z = static_cast<uint8_t *>(maps_[4]);
  // Each request type has its own doorbell, one stride apart.
  int rc = kop_doorbell_write(handle_, z + req.qel.type * NRQ_UREQ_DOORBELL_STRIDE, &req);
  if (rc == 0) posted_++;
  return rc;
}

int Client::post_raw(const uint8_t raw[64]) {
  alignas(64) uint8_t req[64];
  memcpy(req, raw, 64);
  // The type byte picks the doorbell; any value but DMA, valid or not, goes through the PIO one.
  uint8_t type = req[63] == NRQ_UREQ_QEL_DMA ? NRQ_UREQ_QEL_DMA : NRQ_UREQ_QEL_PIO;
  uint8_t *z = static_cast<uint8_t *>(maps_[4]);
  // An invalid request still completes: count it in flight with no space.
  inflight_.push_back({0, 0});
  int rc = kop_doorbell_write(handle_, z + type * NRQ_UREQ_DOORBELL_STRIDE, req);
  if (rc == 0) posted_++;
  return rc;
}

// Polls the completion counter without asking the driver to wait.
int Client::drain(int timeout_ms) {
  uint64_t start = now_ms();
  while (!inflight_.empty()) {
    reap();
    if (now_ms() - start > static_cast<uint64_t>(timeout_ms)) return ETIMEDOUT;
  }
  return 0;
}

kop_soft_stats_t Client::stats(int endpoint) {
  kop_soft_stats_t s{};
  s.endpoint = endpoint;
  ioctl(KOP_SOFT_REQ_STATS, &s, sizeof s);
  return s;
}

// ---- the raw node protocol ----

namespace {

// One message of the daemon, within 20 s: its length (-1 for none), the
// first descriptor it brought in *fd (-1 for none; the others closed).
ssize_t recv_message(int sock, void *buf, size_t len, int *fd) {
  // The union gives the byte buffer the alignment a cmsghdr needs.
  union {
    struct cmsghdr align;
    char b[CMSG_SPACE(sizeof(int) * 4)];
  } cb{};
  struct iovec iov = {buf, len};
  struct msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = cb.b;
  m.msg_controllen = sizeof cb.b;
  *fd = -1;
  // Bounded: a daemon that stopped answering fails the test, not hangs it.
  struct pollfd p = {sock, POLLIN, 0};
  // A timeout or failed poll gives -1; 0 means the other side closed.
  ssize_t got = poll(&p, 1, 20000) == 1 ? recvmsg(sock, &m, MSG_CMSG_CLOEXEC) : -1;
  for (struct cmsghdr *c = got >= 0 ? CMSG_FIRSTHDR(&m) : nullptr; c; c = CMSG_NXTHDR(&m, c)) {
    // The descriptor count follows from the length: a control message of CMSG_LEN(8) carries two.
    size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < n; i++) {
      int h;
      memcpy(&h, CMSG_DATA(c) + i * sizeof(int), sizeof h);
      if (*fd < 0)
        *fd = h;
      else
        ::close(h);
    }
  }
  return got;
}

}  // namespace

int raw_connect(const std::string &node) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // sa is zeroed and the last byte is left alone, so the path stays terminated; a longer one is
  // cut.
  strncpy(sa.sun_path, node.c_str(), sizeof sa.sun_path - 1);
  char buf[64];
  int ready = -1;
  // Connected is not enough: the daemon's greeting must arrive too, and a connection closed before
  // it counts as a failure.
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 && recv_message(fd, buf, sizeof buf, &ready) > 0;
  if (ready >= 0) ::close(ready);
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Each request brings its own reply channel, one end of a fresh socket pair. A descriptor returned
// in *fd_out belongs to the caller.
int raw_request(int ctl, uint32_t request, const void *rec, uint32_t size, int *fd_out) {
  int sp[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sp) != 0) return -1;
  kop_soft_msg_t h{KOP_SOFT_MAGIC, request, 0, size};
  std::vector<uint8_t> msg(sizeof h + size);
  memcpy(msg.data(), &h, sizeof h);
  if (size) memcpy(msg.data() + sizeof h, rec, size);
  // Our copy of sp[1] is closed right after, so if the daemon drops its copy the wait below ends
  // at once instead of after 20 s.
  ssize_t sent = send_with_fds(ctl, msg.data(), msg.size(), &sp[1], 1);
  ::close(sp[1]);
  if (sent < 0) {
    ::close(sp[0]);
    return -1;
  }
  uint8_t buf[512];
  ssize_t got = recv_message(sp[0], buf, sizeof buf, fd_out);
  ::close(sp[0]);
  // Covers no reply (-1), a closed channel (0) and a short one. The signed cast matters: compared
  // as unsigned, -1 would look huge.
  if (got < static_cast<ssize_t>(sizeof h)) return -1;
  kop_soft_msg_t rh;
  memcpy(&rh, buf, sizeof rh);
  return rh.err;
}

ssize_t send_with_fds(int sock, const void *buf, size_t len, const int *fds, size_t n) {
  constexpr size_t kMaxFds = 16;
  if (n > kMaxFds) {
    errno = EINVAL;
    return -1;
  }
  union {
    struct cmsghdr align;
    char b[CMSG_SPACE(sizeof(int) * kMaxFds)];
  } cb{};
  struct iovec iov = {const_cast<void *>(buf), len};
  struct msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = cb.b;
  // The buffer length includes the padding (CMSG_SPACE), while cmsg_len below leaves it out
  // (CMSG_LEN).
  m.msg_controllen = CMSG_SPACE(sizeof(int) * n);
  struct cmsghdr *c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int) * n);
  memcpy(CMSG_DATA(c), fds, sizeof(int) * n);
  // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of a SIGPIPE that would kill the test.
  return sendmsg(sock, &m, MSG_NOSIGNAL);
}

// ---- frames ----

uint32_t ip_of(const char *dotted) {
  struct in_addr a;
  inet_pton(AF_INET, dotted, &a);
  return ntohl(a.s_addr);
}

// Builds Ethernet, IPv4 and UDP headers before the payload: 42 bytes, which is send()'s default
// `hdr`, or 46 with a VLAN tag. Addresses and ports are in host order.
std::vector<uint8_t> udp_frame(const uint8_t dst_mac[6], const uint8_t src_mac[6], uint32_t src_ip,
                               uint32_t dst_ip, uint16_t sport, uint16_t dport,
                               const std::vector<uint8_t> &payload, uint16_t vlan_tci) {
  std::vector<uint8_t> f;
  f.insert(f.end(), dst_mac, dst_mac + 6);
  f.insert(f.end(), src_mac, src_mac + 6);
  // A TCI of 0 means no tag, so a frame tagged with 0 cannot be built here.
  if (vlan_tci != 0) {
    f.push_back(0x81);
    f.push_back(0x00);
    f.push_back(static_cast<uint8_t>(vlan_tci >> 8));
    f.push_back(static_cast<uint8_t>(vlan_tci));
  }
  f.push_back(0x08);
  f.push_back(0x00);
  size_t ip = f.size();
  uint16_t total = static_cast<uint16_t>(20 + 8 + payload.size());
  uint8_t h[28] = {0x45, 0, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total), 0, 0,
                   0x40, 0, 64, 17, 0, 0};
  for (int i = 0; i < 4; i++) {
    h[12 + i] = static_cast<uint8_t>(src_ip >> (24 - 8 * i));
    h[16 + i] = static_cast<uint8_t>(dst_ip >> (24 - 8 * i));
  }
  // The IPv4 checksum is the inverted one's-complement sum of the header's 16-bit words, taken
  // while its own bytes 10 and 11 are still 0. Carries fold back in: 0x2abcd becomes 0xabcf,
  // stored as 0x5430.
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(h[i] << 8 | h[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  h[10] = static_cast<uint8_t>(~sum >> 8);
  h[11] = static_cast<uint8_t>(~sum);
  uint16_t ulen = static_cast<uint16_t>(8 + payload.size());
  h[20] = static_cast<uint8_t>(sport >> 8);
  h[21] = static_cast<uint8_t>(sport);
  h[22] = static_cast<uint8_t>(dport >> 8);
  h[23] = static_cast<uint8_t>(dport);
  h[24] = static_cast<uint8_t>(ulen >> 8);
  h[25] = static_cast<uint8_t>(ulen);
  // Bytes 26 and 27, the UDP checksum, stay 0, which in IPv4 means none was computed.
  f.insert(f.end(), h, h + 28);
  (void)ip;
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

}  // namespace satest
