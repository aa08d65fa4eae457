// board_io.cpp - TAP, wire and kernel queries of one board (see board_io.h).

#include "board_io.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <linux/sock_diag.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/ethernet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <linux/futex.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#ifndef TUNSETCARRIER
#define TUNSETCARRIER _IOW('T', 226, int)
#endif

namespace softadapter {

namespace {

// Runs the opening steps inside a network namespace, then returns to ours.
class InNamespace {
 public:
  explicit InNamespace(const std::string &ns) {
    home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    std::string path = ns.empty() || ns[0] == '/' ? ns : "/run/netns/" + ns;
    int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      error_ = "network namespace " + ns + ": " + strerror(errno);
      return;
    }
    if (setns(fd, CLONE_NEWNET) != 0) error_ = "network namespace " + ns + ": " + strerror(errno);
    ::close(fd);
  }
  ~InNamespace() {
    if (home_ >= 0) {
      if (setns(home_, CLONE_NEWNET) != 0) abort();  // a daemon stuck elsewhere must not go on
      ::close(home_);
    }
  }
  const std::string &error() const { return error_; }

 private:
  int home_ = -1;
  std::string error_;
};

void set_name(struct ifreq &ifr, const std::string &name) {
  memset(&ifr, 0, sizeof ifr);
  strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
}

std::string sys_error(const std::string &what) { return what + ": " + strerror(errno); }

}  // namespace

BoardIo::~BoardIo() {
  tx_stop();  // it uses the socket and the ring
  if (rx_ring_ != nullptr) munmap(rx_ring_, ring_bytes_);
  for (int fd : {tap_, wire_, nl_, neigh_, dut_sock_, wire_sock_, diag_, loop_diag_, port_start_, addr_nl_})
    if (fd >= 0) ::close(fd);
}

std::string BoardIo::open(const BoardConfig &cfg) {
  tap_name_ = cfg.tap;
  wire_name_ = cfg.wire_if;
  if (cfg.tap.empty() || cfg.tap.size() >= IFNAMSIZ) return "bad TAP name '" + cfg.tap + "'";
  if (cfg.wire_if.empty() || cfg.wire_if.size() >= IFNAMSIZ)
    return "bad wire interface name '" + cfg.wire_if + "'";
  {
    InNamespace ns(cfg.dut_ns);
    if (!ns.error().empty()) return ns.error();
    tap_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (tap_ < 0) return sys_error("/dev/net/tun");
    struct ifreq ifr;
    set_name(ifr, cfg.tap);
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI | IFF_TUN_EXCL;
    if (ioctl(tap_, TUNSETIFF, &ifr) != 0)
      return errno == EBUSY ? "TAP name " + cfg.tap + " is taken" : sys_error("TAP " + cfg.tap);
    if (ioctl(tap_, TUNSETOFFLOAD, 0) != 0) return sys_error("TAP offloads");
    dut_sock_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    nl_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (dut_sock_ < 0 || nl_ < 0) return sys_error("sockets in " + cfg.dut_ns);
    // Neighbour events of the dut namespace: a held ARP trigger is answered
    // when its entry settles.
    neigh_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    struct sockaddr_nl groups;
    memset(&groups, 0, sizeof groups);
    groups.nl_family = AF_NETLINK;
    groups.nl_groups = RTMGRP_NEIGH;
    if (neigh_ < 0 || bind(neigh_, reinterpret_cast<struct sockaddr *>(&groups), sizeof groups) != 0)
      return sys_error("neighbour events in " + cfg.dut_ns);
    // The kernel's sockets of the dut namespace: who holds a port there.
    addr_nl_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (addr_nl_ < 0) return sys_error("address list in " + cfg.dut_ns);
    diag_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag_ < 0) return sys_error("socket list in " + cfg.dut_ns);
    loop_diag_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (loop_diag_ < 0) return sys_error("socket list in " + cfg.dut_ns);
    // Opened here, the file answers for the dut namespace.
    port_start_ = ::open("/proc/sys/net/ipv4/ip_unprivileged_port_start", O_RDONLY | O_CLOEXEC);
    set_name(ifr, cfg.tap);
    ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    memcpy(ifr.ifr_hwaddr.sa_data, cfg.mac, 6);
    if (ioctl(dut_sock_, SIOCSIFHWADDR, &ifr) != 0) return sys_error("TAP MAC");
    set_name(ifr, cfg.tap);
    ifr.ifr_mtu = static_cast<int>(cfg.mtu);
    if (ioctl(dut_sock_, SIOCSIFMTU, &ifr) != 0) return sys_error("TAP MTU");
    set_name(ifr, cfg.tap);
    if (ioctl(dut_sock_, SIOCGIFINDEX, &ifr) != 0) return sys_error("TAP index");
    tap_index_ = ifr.ifr_ifindex;
    int off = 0;
    ioctl(tap_, TUNSETCARRIER, &off);
    set_name(ifr, cfg.tap);
    if (ioctl(dut_sock_, SIOCGIFFLAGS, &ifr) != 0) return sys_error("TAP flags");
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (ioctl(dut_sock_, SIOCSIFFLAGS, &ifr) != 0) return sys_error("TAP up");
  }
  {
    InNamespace ns(cfg.wire_ns);
    if (!ns.error().empty()) return ns.error();
    wire_sock_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (wire_sock_ < 0) return sys_error("socket in " + cfg.wire_ns);
    struct ifreq ifr;
    set_name(ifr, cfg.wire_if);
    if (ioctl(wire_sock_, SIOCGIFINDEX, &ifr) != 0)
      return sys_error("wire interface " + cfg.wire_if + " in " + cfg.wire_ns);
    int index = ifr.ifr_ifindex;
    set_name(ifr, cfg.wire_if);
    if (ioctl(wire_sock_, SIOCGIFFLAGS, &ifr) == 0 && !(ifr.ifr_flags & IFF_UP)) {
      ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
      if (ioctl(wire_sock_, SIOCSIFFLAGS, &ifr) != 0) return sys_error("wire up");
    }
    wire_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL));
    if (wire_ < 0) return sys_error("packet socket");
    struct sockaddr_ll ll;
    memset(&ll, 0, sizeof ll);
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_ALL);
    ll.sll_ifindex = index;
    if (bind(wire_, reinterpret_cast<struct sockaddr *>(&ll), sizeof ll) != 0)
      return sys_error("packet socket bind");
    int one = 1;
    if (setsockopt(wire_, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one) != 0 ||
        setsockopt(wire_, SOL_PACKET, PACKET_AUXDATA, &one, sizeof one) != 0)
      return sys_error("packet socket options");
    struct packet_mreq mr;
    memset(&mr, 0, sizeof mr);
    mr.mr_ifindex = index;
    mr.mr_type = PACKET_MR_PROMISC;
    if (setsockopt(wire_, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof mr) != 0)
      return sys_error("wire promiscuous mode");
    int buf = 8 << 20;
    setsockopt(wire_, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
    setsockopt(wire_, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf);
    std::string err = setup_rings(cfg.mtu);
    if (!err.empty()) return err;
  }
  // Started by the loop's thread, it inherits the blocked signals: only the
  // loop's signal descriptor takes them.
  tx_thread_ = std::thread([this] { tx_run(); });
  follow_carrier();
  return "";
}

// Both rings share one mapping: receive frames first, then transmit
// frames, each slot big enough for the largest frame with its header.
std::string BoardIo::setup_rings(uint32_t mtu) {
  int v = TPACKET_V2;
  if (setsockopt(wire_, SOL_PACKET, PACKET_VERSION, &v, sizeof v) != 0)
    return sys_error("packet ring version");
  uint32_t need = TPACKET2_HDRLEN + 16 + mtu + 18 + 64;
  frame_size_ = 2048;
  while (frame_size_ < need) frame_size_ <<= 1;
  const uint32_t block = 1u << 20;
  struct tpacket_req rx = {block, 8, frame_size_, 8 * (block / frame_size_)};
  // Room for the loop to run ahead while the sender thread waits for a
  // processor.
  struct tpacket_req tx = {block, 4, frame_size_, 4 * (block / frame_size_)};
  if (setsockopt(wire_, SOL_PACKET, PACKET_RX_RING, &rx, sizeof rx) != 0)
    return sys_error("packet receive ring");
  if (setsockopt(wire_, SOL_PACKET, PACKET_TX_RING, &tx, sizeof tx) != 0)
    return sys_error("packet transmit ring");
  rx_frames_ = rx.tp_frame_nr;
  tx_frames_ = tx.tp_frame_nr;
  ring_bytes_ = size_t{rx.tp_block_size} * rx.tp_block_nr + size_t{tx.tp_block_size} * tx.tp_block_nr;
  void *m = mmap(nullptr, ring_bytes_, PROT_READ | PROT_WRITE, MAP_SHARED, wire_, 0);
  if (m == MAP_FAILED) return sys_error("packet ring mapping");
  rx_ring_ = static_cast<uint8_t *>(m);
  tx_ring_ = rx_ring_ + size_t{rx.tp_block_size} * rx.tp_block_nr;
  return "";
}

int BoardIo::read_wire(uint8_t *buf, uint32_t cap) {
  auto *h = reinterpret_cast<struct tpacket2_hdr *>(rx_ring_ + size_t{rx_next_} * frame_size_);
  uint32_t status = __atomic_load_n(&h->tp_status, __ATOMIC_ACQUIRE);
  if (!(status & TP_STATUS_USER)) return 0;
  int ret;
  uint32_t len = h->tp_snaplen;
  const uint8_t *f = reinterpret_cast<const uint8_t *>(h) + h->tp_mac;
  // The kernel hands the frame without its VLAN tag and gives the tag in
  // the header: it goes back in, as it was on the wire.
  bool tagged = (status & TP_STATUS_VLAN_VALID) || h->tp_vlan_tci != 0;
  if (len < 14 || len != h->tp_len || len + (tagged ? 4 : 0) > cap) {
    ret = -2;  // unusable: truncated or too long
  } else if (tagged) {
    uint16_t tpid = (status & TP_STATUS_VLAN_TPID_VALID) ? h->tp_vlan_tpid : 0x8100;
    memcpy(buf, f, 12);
    buf[12] = static_cast<uint8_t>(tpid >> 8);
    buf[13] = static_cast<uint8_t>(tpid);
    buf[14] = static_cast<uint8_t>(h->tp_vlan_tci >> 8);
    buf[15] = static_cast<uint8_t>(h->tp_vlan_tci);
    memcpy(buf + 16, f + 12, len - 12);
    ret = static_cast<int>(len + 4);
  } else {
    memcpy(buf, f, len);
    ret = static_cast<int>(len);
  }
  __atomic_store_n(&h->tp_status, static_cast<uint32_t>(TP_STATUS_KERNEL), __ATOMIC_RELEASE);
  rx_next_ = rx_next_ + 1 == rx_frames_ ? 0 : rx_next_ + 1;
  return ret;
}

int BoardIo::read_kernel(uint8_t *buf, uint32_t cap) {
  ssize_t r = ::read(tap_, buf, cap);
  if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
  return static_cast<int>(r);
}

namespace {

long futex(std::atomic<uint32_t> *word, int op, uint32_t val, const struct timespec *limit = nullptr) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), op, val, limit, nullptr, 0);
}

}  // namespace

// A free transmit slot at tx_next_: hand over what is queued and wait for
// the sender's calls to give slots back (a real wire is never full, only
// slow). Blocks rather than spins: the sender may need this processor.
bool BoardIo::tx_wait_slot() {
  auto *h = reinterpret_cast<struct tpacket2_hdr *>(tx_ring_ + size_t{tx_next_} * frame_size_);
  struct timespec t0, t;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  for (;;) {
    uint32_t calls = tx_calls_.load(std::memory_order_seq_cst);
    uint32_t st = __atomic_load_n(&h->tp_status, __ATOMIC_ACQUIRE);
    if (st == TP_STATUS_AVAILABLE) return true;
    if (st & TP_STATUS_WRONG_FORMAT) {
      __atomic_store_n(&h->tp_status, static_cast<uint32_t>(TP_STATUS_AVAILABLE), __ATOMIC_RELEASE);
      tx_lost_++;
      return true;
    }
    clock_gettime(CLOCK_MONOTONIC, &t);
    if (t.tv_sec - t0.tv_sec > 1) return false;  // the wire is stuck: the frame is lost
    flush_wire();
    // Paired with the sender's count of calls, as flush_wire is with its
    // sleep: a call that ends after our look at the slot wakes us.
    tx_loop_waits_.store(1, std::memory_order_seq_cst);
    struct timespec limit = {0, 1000000};
    if (tx_calls_.load(std::memory_order_seq_cst) == calls)
      futex(&tx_calls_, FUTEX_WAIT_PRIVATE, calls, &limit);
    tx_loop_waits_.store(0, std::memory_order_relaxed);
  }
}

bool BoardIo::write_wire(const uint8_t *f, uint32_t len) {
  if (len > frame_size_ - TPACKET2_HDRLEN) return false;
  if (!tx_wait_slot()) return false;
  auto *h = reinterpret_cast<struct tpacket2_hdr *>(tx_ring_ + size_t{tx_next_} * frame_size_);
  uint8_t *data = reinterpret_cast<uint8_t *>(h) + TPACKET2_HDRLEN - sizeof(struct sockaddr_ll);
  memcpy(data, f, len);
  h->tp_len = len;
  h->tp_snaplen = len;
  __atomic_store_n(&h->tp_status, static_cast<uint32_t>(TP_STATUS_SEND_REQUEST), __ATOMIC_RELEASE);
  tx_next_ = tx_next_ + 1 == tx_frames_ ? 0 : tx_next_ + 1;
  if (tx_queued_++ == 0) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    tx_first_ns_ = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
  }
  // A busy sender takes it with no wake-up to pay; a sleeping one is woken
  // for a batch (and the loop's own calls go by batches too).
  if (tx_queued_ >= 64 || (!inline_send_ && tx_sleeping_.load(std::memory_order_relaxed) == 0)) flush_wire();
  return true;
}

void BoardIo::flush_wire(bool quiet) {
  if (tx_queued_ == 0) return;
  uint32_t tail = tx_next_ == 0 ? tx_frames_ - 1 : tx_next_ - 1;
  // A sender done with every hand-over has no call running and starts none
  // before the next (only this thread hands over): the call here is alone,
  // with no wait for the socket's lock.
  if (((quiet && tx_queued_ <= 4) || inline_send_) &&
      tx_done_.load(std::memory_order_acquire) == tx_handed_.load(std::memory_order_relaxed)) {
    if (send(wire_, nullptr, 0, MSG_DONTWAIT) < 0 && errno != EAGAIN && errno != ENOBUFS &&
        errno != EINTR)
      tx_lost_++;
    auto *h = reinterpret_cast<struct tpacket2_hdr *>(tx_ring_ + size_t{tail} * frame_size_);
    if (__atomic_load_n(&h->tp_status, __ATOMIC_ACQUIRE) != TP_STATUS_SEND_REQUEST) {
      tx_queued_ = 0;
      return;
    }
    // Not all taken (socket buffer full): the sender tries again.
  }
  tx_queued_ = 0;
  tx_tail_.store(tail, std::memory_order_relaxed);
  // Paired with the sender's announcement that it sleeps (both sequentially
  // consistent): either it sees this hand-over before sleeping, or we see
  // it asleep and wake it.
  tx_handed_.fetch_add(1, std::memory_order_seq_cst);
  if (tx_sleeping_.load(std::memory_order_seq_cst) != 0) futex(&tx_handed_, FUTEX_WAKE_PRIVATE, 1);
}

// The sender thread: one send call for whatever the loop handed over (the
// kernel also takes frames marked while the call runs), until nothing is
// left; then it sleeps on the hand-over count.
void BoardIo::tx_run() {
  pthread_setname_np(pthread_self(), "wire-tx");
  tx_tid_.store(static_cast<int>(gettid()), std::memory_order_release);
  uint32_t seen = tx_handed_.load(std::memory_order_acquire);
  for (;;) {
    uint32_t handed = tx_handed_.load(std::memory_order_acquire);
    if (handed == seen) {
      if (tx_stop_.load(std::memory_order_acquire)) return;
      tx_sleeping_.store(1, std::memory_order_seq_cst);
      if (tx_handed_.load(std::memory_order_seq_cst) == seen)
        futex(&tx_handed_, FUTEX_WAIT_PRIVATE, seen);
      tx_sleeping_.store(0, std::memory_order_relaxed);
      continue;
    }
    seen = handed;
    uint32_t tail = tx_tail_.load(std::memory_order_relaxed);
    auto *last = reinterpret_cast<struct tpacket2_hdr *>(tx_ring_ + size_t{tail} * frame_size_);
    for (;;) {
      // The kernel takes every slot marked for sending; a full socket
      // buffer (ENOBUFS, EAGAIN) leaves the rest marked, and none may stay
      // in the ring: the call is made again once the socket has room. The
      // latest frame still marked means the kernel has not reached it (it
      // sends in ring order; a slot the loop refilled since needs sending
      // all the same).
      if (send(wire_, nullptr, 0, MSG_DONTWAIT) < 0 && errno != EAGAIN && errno != ENOBUFS &&
          errno != EINTR)
        tx_lost_++;
      tx_calls_.fetch_add(1, std::memory_order_seq_cst);
      if (tx_loop_waits_.load(std::memory_order_seq_cst) != 0) futex(&tx_calls_, FUTEX_WAKE_PRIVATE, 1);
      if (__atomic_load_n(&last->tp_status, __ATOMIC_ACQUIRE) != TP_STATUS_SEND_REQUEST ||
          tx_stop_.load(std::memory_order_relaxed))
        break;
      struct pollfd p = {wire_, POLLOUT, 0};
      poll(&p, 1, 1);
    }
    tx_done_.store(seen, std::memory_order_release);
  }
}

bool BoardIo::sender_realtime(bool on) {
  if (!tx_thread_.joinable()) return false;
  struct sched_param sp;
  memset(&sp, 0, sizeof sp);
  sp.sched_priority = on ? 1 : 0;
  return pthread_setschedparam(tx_thread_.native_handle(), on ? SCHED_FIFO : SCHED_OTHER, &sp) == 0;
}

void BoardIo::tx_stop() {
  if (!tx_thread_.joinable()) return;
  tx_stop_.store(true, std::memory_order_seq_cst);
  // A count it has not seen: it cannot go to sleep past the stop.
  tx_handed_.fetch_add(1, std::memory_order_seq_cst);
  futex(&tx_handed_, FUTEX_WAKE_PRIVATE, 1);
  tx_thread_.join();
}

bool BoardIo::write_kernel(const uint8_t *f, uint32_t len) {
  return ::write(tap_, f, len) == static_cast<ssize_t>(len);
}

uint64_t BoardIo::wire_drops() {
  struct tpacket_stats st;
  socklen_t len = sizeof st;
  if (getsockopt(wire_, SOL_PACKET, PACKET_STATISTICS, &st, &len) != 0) return 0;
  return st.tp_drops;  // reading resets the kernel's counters
}

bool BoardIo::wire_up() {
  struct ifreq ifr;
  set_name(ifr, wire_name_);
  if (ioctl(wire_sock_, SIOCGIFFLAGS, &ifr) != 0) return false;
  return (ifr.ifr_flags & IFF_UP) && (ifr.ifr_flags & IFF_RUNNING);
}

void BoardIo::follow_carrier() {
  bool up = wire_up();
  if (up == carrier_) return;
  int v = up ? 1 : 0;
  if (ioctl(tap_, TUNSETCARRIER, &v) == 0) carrier_ = up;
}

// One netlink dump of the dut namespace on the address socket; `each` sees
// every answer message. False when the dump failed.
bool BoardIo::dump(uint16_t type, const std::function<void(const struct nlmsghdr *)> &each) {
  struct {
    struct nlmsghdr n;
    struct ifaddrmsg ifa;  // family first, as a link dump's shorter header also reads it
  } req;
  memset(&req, 0, sizeof req);
  req.n.nlmsg_len = sizeof req;
  req.n.nlmsg_type = type;
  req.n.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.n.nlmsg_seq = ++addr_seq_;
  req.ifa.ifa_family = type == RTM_GETADDR ? AF_INET : AF_UNSPEC;
  struct sockaddr_nl to;
  memset(&to, 0, sizeof to);
  to.nl_family = AF_NETLINK;
  char junk[4096];
  while (recv(addr_nl_, junk, sizeof junk, MSG_DONTWAIT) > 0) {
  }
  if (sendto(addr_nl_, &req, sizeof req, 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to) < 0) return false;
  alignas(struct nlmsghdr) char buf[32768];
  for (;;) {
    struct pollfd p = {addr_nl_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) return false;
    ssize_t r = recv(addr_nl_, buf, sizeof buf, 0);
    if (r < 0) return false;
    int len = static_cast<int>(r);
    for (struct nlmsghdr *h = reinterpret_cast<struct nlmsghdr *>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != addr_seq_) continue;
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      each(h);
    }
  }
}

// From the kernel's lists (netlink dumps, which take no global lock: the
// loop must not wait behind another namespace's changes). The addresses of
// interfaces stacked on the TAP (VLANs) count as the board's too.
void BoardIo::ipv4_addresses(std::vector<uint32_t> *out, uint32_t *bcast) {
  out->clear();
  *bcast = 0;
  std::vector<int> ours = {tap_index_};
  dump(RTM_GETLINK, [&](const struct nlmsghdr *h) {
    if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(struct ifinfomsg))) return;
    const struct ifinfomsg *ifi = static_cast<const struct ifinfomsg *>(NLMSG_DATA(h));
    int alen = static_cast<int>(IFLA_PAYLOAD(h));
    for (const struct rtattr *a = IFLA_RTA(ifi); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
      int link;
      if (a->rta_type != IFLA_LINK || RTA_PAYLOAD(a) != 4) continue;
      memcpy(&link, RTA_DATA(a), 4);
      if (link == tap_index_ && ifi->ifi_index != tap_index_) ours.push_back(ifi->ifi_index);
    }
  });
  dump(RTM_GETADDR, [&](const struct nlmsghdr *h) {
    if (h->nlmsg_type != RTM_NEWADDR || h->nlmsg_len < NLMSG_LENGTH(sizeof(struct ifaddrmsg))) return;
    const struct ifaddrmsg *ifa = static_cast<const struct ifaddrmsg *>(NLMSG_DATA(h));
    int index = static_cast<int>(ifa->ifa_index);
    if (ifa->ifa_family != AF_INET || std::find(ours.begin(), ours.end(), index) == ours.end()) return;
    int alen = static_cast<int>(IFA_PAYLOAD(h));
    for (const struct rtattr *a = IFA_RTA(ifa); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
      if (RTA_PAYLOAD(a) != 4) continue;
      uint32_t v;
      memcpy(&v, RTA_DATA(a), 4);
      if (a->rta_type == IFA_LOCAL) out->push_back(ntohl(v));
      // The TAP's primary address's broadcast: the first one listed.
      if (a->rta_type == IFA_BROADCAST && index == tap_index_ && *bcast == 0) *bcast = ntohl(v);
    }
  });
}

uint32_t BoardIo::unprivileged_port_start() {
  char buf[16];
  ssize_t r = port_start_ >= 0 ? pread(port_start_, buf, sizeof buf - 1, 0) : -1;
  if (r <= 0) return 1024;  // the kernel's default
  buf[r] = '\0';
  return static_cast<uint32_t>(strtoul(buf, nullptr, 10));
}

bool BoardIo::current_mac(uint8_t mac[6]) {
  struct ifreq ifr;
  set_name(ifr, tap_name_);
  if (ioctl(dut_sock_, SIOCGIFHWADDR, &ifr) != 0) return false;
  memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
  return true;
}

int BoardIo::arp_trigger(uint32_t ip_be) {
  struct {
    struct nlmsghdr n;
    struct ndmsg ndm;
    char attrs[32];
  } req;
  memset(&req, 0, sizeof req);
  // Drop whatever an earlier request left unread.
  char junk[4096];
  while (recv(nl_, junk, sizeof junk, MSG_DONTWAIT) > 0) {
  }
  req.n.nlmsg_len = NLMSG_LENGTH(sizeof(struct ndmsg));
  req.n.nlmsg_type = RTM_NEWNEIGH;
  req.n.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE;
  req.n.nlmsg_seq = ++nl_seq_;
  req.ndm.ndm_family = AF_INET;
  req.ndm.ndm_ifindex = tap_index_;
  req.ndm.ndm_flags = NTF_USE;
  struct rtattr *rta = reinterpret_cast<struct rtattr *>(
      reinterpret_cast<char *>(&req) + NLMSG_ALIGN(req.n.nlmsg_len));
  rta->rta_type = NDA_DST;
  rta->rta_len = RTA_LENGTH(4);
  memcpy(RTA_DATA(rta), &ip_be, 4);
  req.n.nlmsg_len = NLMSG_ALIGN(req.n.nlmsg_len) + RTA_LENGTH(4);
  struct sockaddr_nl to;
  memset(&to, 0, sizeof to);
  to.nl_family = AF_NETLINK;
  if (sendto(nl_, &req, req.n.nlmsg_len, 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to) < 0)
    return errno;
  // rtnetlink answers within the send; wait briefly all the same.
  struct pollfd p = {nl_, POLLIN, 0};
  if (poll(&p, 1, 1000) <= 0) return ETIMEDOUT;
  char ans[4096];
  ssize_t r = recv(nl_, ans, sizeof ans, MSG_DONTWAIT);
  if (r < 0) return errno;
  int len = static_cast<int>(r);
  for (struct nlmsghdr *h = reinterpret_cast<struct nlmsghdr *>(ans); NLMSG_OK(h, len);
       h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_seq != nl_seq_ || h->nlmsg_type != NLMSG_ERROR) continue;
    const struct nlmsgerr *e = static_cast<const struct nlmsgerr *>(NLMSG_DATA(h));
    return -e->error;
  }
  return EIO;
}

bool BoardIo::neighbour_settled(uint32_t ip_be) {
  struct arpreq req;
  memset(&req, 0, sizeof req);
  struct sockaddr_in *pa = reinterpret_cast<struct sockaddr_in *>(&req.arp_pa);
  pa->sin_family = AF_INET;
  pa->sin_addr.s_addr = ip_be;
  strncpy(req.arp_dev, tap_name_.c_str(), sizeof req.arp_dev - 1);
  if (ioctl(dut_sock_, SIOCGARP, &req) != 0) return false;  // no entry (yet)
  return (req.arp_flags & ATF_COM) != 0;
}

int BoardIo::read_neighbour_events(const std::function<void(uint32_t)> &settled) {
  char buf[8192];
  for (;;) {
    ssize_t r = recv(neigh_, buf, sizeof buf, MSG_DONTWAIT);
    if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : errno;
    int len = static_cast<int>(r);
    for (struct nlmsghdr *h = reinterpret_cast<struct nlmsghdr *>(buf); NLMSG_OK(h, len);
         h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type != RTM_NEWNEIGH || h->nlmsg_len < NLMSG_LENGTH(sizeof(struct ndmsg)))
        continue;
      const struct ndmsg *ndm = static_cast<const struct ndmsg *>(NLMSG_DATA(h));
      if (ndm->ndm_family != AF_INET || ndm->ndm_ifindex != tap_index_) continue;
      // Still asking, or not asked at all: nothing to tell a trigger yet.
      if (ndm->ndm_state & (NUD_INCOMPLETE | NUD_NONE)) continue;
      int alen = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *ndm));
      for (const struct rtattr *a = reinterpret_cast<const struct rtattr *>(
               reinterpret_cast<const char *>(ndm) + NLMSG_ALIGN(sizeof *ndm));
           RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
        if (a->rta_type != NDA_DST || RTA_PAYLOAD(a) != 4) continue;
        uint32_t ip;
        memcpy(&ip, RTA_DATA(a), 4);
        settled(ip);
      }
    }
  }
}

}  // namespace softadapter
