// filters.h - receive filters: which endpoints a frame from the wire goes to.
//
// Place in the chain: board_io reads a frame -> parse_frame once -> the
// daemon asks every enabled endpoint's FilterTable::match -> copies go to
// the matching endpoints' rings, the kernel's share to the TAP. Pure.
#pragma once

#include <cstdint>
#include <vector>

#include "quor_driver.h"

namespace softadapter {

enum class DstKind : uint8_t { other, ours, broadcast, multicast };

struct FrameInfo {
  DstKind dst = DstKind::other;
  bool ipv4 = false;        // IPv4 header present and sane
  bool fragment = false;    // any fragment (first or later)
  uint16_t vlan_id = 0;     // 0: untagged
  uint8_t proto = 0;        // IP protocol
  uint32_t dst_ip = 0;      // host order
  uint16_t dst_port = 0;    // host order; 0 without a UDP/TCP header
  bool has_port = false;
  bool tagged = false;      // carries an 802.1Q tag
  bool csum_bad = false;    // IPv4 header or non-zero UDP checksum wrong
};

// Parses the headers once and checks what an adapter's receive checksum
// offload checks: the IPv4 header checksum and, for an unfragmented UDP
// datagram that fits its packet, a non-zero UDP checksum.
FrameInfo parse_frame(const uint8_t *f, uint32_t len, const uint8_t mac[6]);

// Ones'-complement sum of `n` bytes (16-bit big-endian words), unfolded.
uint32_t csum_add(uint32_t sum, const uint8_t *p, uint32_t n);
// Folds and complements.
uint16_t csum_fold(uint32_t sum);

struct Filter {
  uint32_t ip;        // host order; 0 matches any destination
  uint16_t port;      // host order; unused for protocol 253
  uint16_t vlan_id;   // 12 bits
  uint16_t tag;
  uint8_t proto;      // 17, 6 or 253
  bool kernel;        // a copy goes to the kernel too
};

// Decodes a filter record. Returns 0 or EINVAL.
int filter_from_record(const quor_rx_filter_t &r, Filter *out);

class FilterTable {
 public:
  // Returns 0, EEXIST (same key and tag), ENOSPC.
  int add(const Filter &f);
  // Returns 0 or ENOENT.
  int remove(const Filter &f);
  // First filter matching the frame, or nullptr. `subnet_bcast` (host
  // order, 0 for none) also matches a filter for 255.255.255.255.
  const Filter *match(const FrameInfo &fi, uint32_t subnet_bcast) const;
  size_t size() const { return filters_.size(); }
  void clear() { filters_.clear(); }

  static constexpr size_t kMax = 4096;

 private:
  std::vector<Filter> filters_;
};

}  // namespace softadapter
