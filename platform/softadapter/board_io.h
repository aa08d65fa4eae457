// board_io.h - a board's two Linux sides: the TAP the host kernel sees as
// the adapter port (in the "dut" namespace) and the wire (a veth end in its
// own namespace, reached with a packet socket).
//
// Place in the chain: the event loop reads frames from both descriptors;
// frames the kernel sends on the TAP go to the wire, frames from the wire
// go to endpoints or, through write_kernel, to the kernel. Everything that
// needs a namespace (TAP creation, the packet socket, the netlink socket of
// the ARP trigger, interface queries) is opened inside it at start, so the
// daemon itself never stays in another namespace.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

struct nlmsghdr;
#include <string>
#include <vector>

namespace softadapter {

struct BoardConfig {
  uint8_t mac[6] = {0x02, 0x51, 0x53, 0x00, 0x00, 0x00};
  std::string tap = "qsa0";
  std::string dut_ns;   // name under /run/netns, or a path
  std::string wire_ns;
  std::string wire_if;
  uint32_t mtu = 1500;
};

class BoardIo {
 public:
  ~BoardIo();
  // Opens everything. Returns "" or a message for the operator.
  std::string open(const BoardConfig &cfg);

  int tap_fd() const { return tap_; }
  int wire_fd() const { return wire_; }

  // Reads one frame from the wire, VLAN tag re-inserted. Returns its
  // length, 0 when none is waiting, -1 on error, -2 for a frame that is
  // unusable (counted by the caller); `cap` >= mtu + 18. Frames come from
  // the packet socket's memory-mapped receive ring: no system call while
  // frames wait.
  int read_wire(uint8_t *buf, uint32_t cap);
  // A frame waits in the receive ring (one load, no system call).
  bool wire_waiting() const {
    const volatile uint32_t *status = reinterpret_cast<const volatile uint32_t *>(
        rx_ring_ + size_t{rx_next_} * frame_size_);  // tp_status leads the slot header
    return (__atomic_load_n(status, __ATOMIC_ACQUIRE) & 1u) != 0;  // TP_STATUS_USER
  }
  int read_kernel(uint8_t *buf, uint32_t cap);
  // Queues a frame in the wire's memory-mapped transmit ring. The system
  // call that sends ring frames runs the receiving side's whole path (the
  // veth peer's stack and its packet sockets) in the caller's context, so
  // it is made by a sender thread of the board: the loop only fills slots
  // and hands them over, and goes on taking requests meanwhile. Frames
  // queued while the sender is busy are handed over at once; while it
  // sleeps they gather until flush_wire wakes it. False when the wire
  // refused the frame for good.
  bool write_wire(const uint8_t *f, uint32_t len);
  // Hands what write_wire queued to the sender thread (waking it when it
  // sleeps). With `quiet` (the loop has nothing else to do), a few frames
  // while the sender sleeps are sent at once from here instead: a wake-up
  // would add tens of microseconds to a request's round trip. Frames lost
  // on the way are counted by lost_wire().
  void flush_wire(bool quiet = false);
  // The sender thread's scheduling (the loop decides, from its share of
  // the processor). False when it could not be changed.
  bool sender_realtime(bool on);
  // With two processors or fewer, a thread of its own for the send calls
  // only takes a processor from the programs and adds a wake-up per batch:
  // the loop makes the calls itself (the sender thread then only takes
  // over what the kernel could not take at once).
  void set_inline_send(bool on) { inline_send_ = on; }
  int sender_tid() const { return tx_tid_.load(std::memory_order_acquire); }
  bool wire_queued() const { return tx_queued_ != 0; }
  uint64_t wire_queued_since() const { return tx_first_ns_; }
  uint64_t lost_wire() {
    return tx_lost_.load(std::memory_order_relaxed) == 0 ? 0 : tx_lost_.exchange(0);
  }
  bool write_kernel(const uint8_t *f, uint32_t len);
  // Frames the wire socket dropped since the last call.
  uint64_t wire_drops();

  // Kernel's view of the port.
  bool wire_up();                 // wire link is up
  void follow_carrier();          // TAP carrier = wire link
  bool current_mac(uint8_t mac[6]);
  // Asks the kernel to resolve `ip_be` on the TAP. 0 or errno.
  int arp_trigger(uint32_t ip_be);
  // The kernel holds a resolved entry for `ip_be` on the TAP.
  bool neighbour_settled(uint32_t ip_be);
  // The IPv4 addresses on the TAP (aliases included) and its subnet
  // broadcast (0 for none), host order.
  void ipv4_addresses(std::vector<uint32_t> *out, uint32_t *bcast);
  // The dut namespace's first port that binding needs no privilege for.
  uint32_t unprivileged_port_start();
  // The dut namespace's socket list (for kernel_port_users), and the
  // sequence numbers of its requests; only the port worker uses them.
  int diag_fd() const { return diag_; }
  uint32_t *diag_seq() { return &diag_seq_; }
  // The same list for the loop itself (fragment steering), so that its
  // queries never interleave with the worker's.
  int loop_diag_fd() const { return loop_diag_; }
  uint32_t *loop_diag_seq() { return &loop_diag_seq_; }
  // Neighbour events of the dut namespace (readable descriptor).
  int neigh_fd() const { return neigh_; }
  // Calls `settled` for every address on the TAP whose entry left the
  // resolving state (resolved or failed). 0, or errno when events were lost
  // (ENOBUFS): then any held trigger may have settled.
  int read_neighbour_events(const std::function<void(uint32_t)> &settled);

 private:
  int tap_ = -1, wire_ = -1, nl_ = -1, neigh_ = -1, dut_sock_ = -1, wire_sock_ = -1, diag_ = -1;
  int tap_index_ = 0;
  int port_start_ = -1;     // ip_unprivileged_port_start of the dut namespace
  uint32_t diag_seq_ = 0;
  int loop_diag_ = -1;
  uint32_t loop_diag_seq_ = 0;
  int addr_nl_ = -1;        // address dumps of the dut namespace
  uint32_t addr_seq_ = 0;
  // Packet rings of the wire socket (TPACKET_V2).
  uint8_t *rx_ring_ = nullptr, *tx_ring_ = nullptr;
  uint32_t frame_size_ = 0, rx_frames_ = 0, tx_frames_ = 0;
  uint32_t rx_next_ = 0, tx_next_ = 0, tx_queued_ = 0;
  uint64_t tx_first_ns_ = 0;  // the oldest queued frame's time
  size_t ring_bytes_ = 0;
  // The sender thread. The loop is the only writer of slots; the thread
  // only makes the send calls, so frame order is the ring's order.
  std::thread tx_thread_;
  std::atomic<uint32_t> tx_handed_{0};  // bumped per hand-over; the thread's futex word
  std::atomic<uint32_t> tx_done_{0};    // the hand-over count whose calls the sender has made
  std::atomic<uint32_t> tx_tail_{0};    // slot of the latest frame handed over
  std::atomic<uint32_t> tx_sleeping_{0};
  std::atomic<uint32_t> tx_calls_{0};    // send calls made; the loop's futex word when the ring is full
  std::atomic<uint32_t> tx_loop_waits_{0};
  std::atomic<bool> tx_stop_{false};
  std::atomic<int> tx_tid_{0};
  std::atomic<uint64_t> tx_lost_{0};
  bool inline_send_ = false;
  std::string setup_rings(uint32_t mtu);
  bool tx_wait_slot();
  void tx_run();
  void tx_stop();
  bool dump(uint16_t type, const std::function<void(const struct nlmsghdr *)> &each);
  bool carrier_ = false;
  uint32_t nl_seq_ = 0;
  std::string tap_name_, wire_name_;
};

}  // namespace softadapter
