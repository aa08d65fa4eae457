// A stand-in for the datagram library and the adapters below the interface
// driver, for tests that show the driver's logic without namespaces.
//
// It defines the library's entry points the driver calls (qel_open,
// qel_filter_add, qel_raw_send, qel_raw_recv_nb, ...) and the abstraction
// layer's adapter list, over boards and host interface addresses a test
// declares. Endpoints keep what the driver did to them (filters, frames
// sent with the checksum the library would complete) and take frames a
// test delivers the way the adapter steers them: by filter, or straight
// into one endpoint's ring. Endpoint and soft-endpoint descriptors are
// eventfds, readable while work waits, so the driver's kernel waits really
// block.
//
// Plain types only: test files include the stack's headers beside this one.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace fake {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;

struct Filter {
  int proto;
  uint16_t vlan;  // the tag word, network order, as the driver passes it
  uint32_t addr;  // network order
  uint16_t port;  // network order
  uint16_t tag;
  bool operator==(const Filter &o) const {
    return proto == o.proto && (vlan & 0x0fff) == (o.vlan & 0x0fff) && addr == o.addr && port == o.port &&
           tag == o.tag;
  }
};

struct Sent {
  Bytes frame;      // header and payload with the checksum completed
  int hdrlen;       // the inline header the driver passed
  int csum_offset;  // 0 or less: no checksum asked
  int flags;
};

struct Endpoint {
  int board = -1;
  int open_flags = 0;
  bool by_perm_mac = false;
  bool closed = false;
  int handle = -1;  // eventfd: readable while the ring holds frames
  std::deque<std::pair<Bytes, uint64_t>> ring;  // frame, timestamp
  std::vector<Filter> filters;
  std::vector<Sent> sent;
  int len_peeks = 0;  // length looks before taking a frame
};

struct Board {
  Mac mac;
};

struct IfAddr {
  std::string name;
  int board;
  uint32_t addr;  // network order
  int masklen;
};

struct Soft {
  int fd;         // eventfd
  Endpoint *ep;
  bool closed_by_driver = false;
};

// The process's adapters. Calls from the driver and from tests may come
// from any thread; `mu` guards everything.
struct Adapter {
  std::mutex mu;
  std::vector<Board> boards;
  std::vector<IfAddr> ifaddrs;
  std::vector<Endpoint *> endpoints;  // every endpoint ever opened, closed ones too
  std::vector<Soft> softs;
  // Failures to answer.
  int list_error = 0;
  int open_error = 0;
  std::vector<std::pair<Mac, int>> perm_open_errors;
  int filter_error = 0;
  size_t filter_limit = 0;  // filters an endpoint's table holds (ENOSPC beyond); 0: no limit
  int filter_adds = 0;      // qel_filter_add calls
  int send_error = 0;
  int soft_error = 0;
  int resolve_error = 0;
  Mac resolve_mac{0x02, 0, 0, 0, 0, 0x02};
  int resolves = 0;

  int add_board(const Mac &mac);
  void add_ifaddr(const std::string &name, int board, const char *dotted, int masklen);

  // The open endpoint of a board (the active one when several are), or null.
  Endpoint *open_ep(int board);
  std::vector<Endpoint *> open_eps(int board);
  int open_count();
  // Frames steered as the adapter steers them: to the endpoints of the
  // board with a filter matching (protocol, VLAN, destination, port),
  // waking the soft endpoints whose handle is the filter's tag. The number
  // of endpoints reached.
  int deliver(int board, const Bytes &frame, uint64_t timestamp = 0);
  // Straight into an endpoint's ring, whatever its filters.
  void push(Endpoint *ep, const Bytes &frame, uint64_t timestamp = 0);
  bool soft_open(int fd);
  // Every frame sent or delivered, for a pcap when a test fails.
  std::vector<Bytes> trace;
  Adapter *previous = nullptr;  // the adapters before a reset
};

Adapter &adapter();
// Resets the adapters (before a fresh stack is started).
void reset();
// Writes the trace as a pcap file.
void write_pcap(const std::string &path);

}  // namespace fake
