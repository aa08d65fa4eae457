// filters.h - receive filters: which endpoints a frame from the wire goes to.
//
// Place in the chain: board_io reads a frame -> parse_frame once -> the
// daemon asks every enabled endpoint's FilterTable::match -> copies go to
// the matching endpoints' rings, the kernel's share to the TAP. Pure.
#pragma once

#include <cstdint>
#include <unordered_map>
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

// Big-endian fields, read in place.
inline uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t be32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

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

// What a filter matches on; a frame is looked up under at most three keys
// (its destination, the wildcard address, the limited broadcast for the
// subnet's), so matching costs the same for any number of filters.
struct FilterKey {
  uint32_t ip;
  uint16_t port;
  uint16_t vlan_id;
  uint8_t proto;
  bool operator==(const FilterKey &o) const {
    return ip == o.ip && port == o.port && vlan_id == o.vlan_id && proto == o.proto;
  }
};
struct FilterKeyHash {
  size_t operator()(const FilterKey &k) const {
    uint64_t v = uint64_t{k.ip} << 32 | uint64_t{k.port} << 16 | uint64_t{k.vlan_id} << 4 | (k.proto & 15u);
    v ^= uint64_t{k.proto} << 60;
    return static_cast<size_t>((v ^ (v >> 29)) * 0x9e3779b97f4a7c15ull);
  }
};
FilterKey key_of(const Filter &f);
// The keys a frame is looked up under (0 to 3 of them).
int frame_keys(const FrameInfo &fi, uint32_t subnet_bcast, FilterKey out[3]);

class FilterTable {
 public:
  // Returns 0, EEXIST (same key and tag), ENOSPC.
  int add(const Filter &f);
  // Returns 0 or ENOENT.
  int remove(const Filter &f);
  // The filter added first among those matching the frame, or nullptr.
  // `subnet_bcast` (host order, 0 for none) also matches a filter for
  // 255.255.255.255.
  const Filter *match(const FrameInfo &fi, uint32_t subnet_bcast) const;
  size_t size() const { return count_; }
  void clear() { by_key_.clear(), count_ = 0; }
  template <class F> void for_each(F &&fn) const {
    for (const auto &[k, v] : by_key_)
      for (const Entry &e : v) fn(e.f);
  }

  static constexpr size_t kMax = 4096;

 private:
  struct Entry {
    Filter f;
    uint64_t seq;  // order of adding: the first match wins
  };
  std::unordered_map<FilterKey, std::vector<Entry>, FilterKeyHash> by_key_;
  size_t count_ = 0;
  uint64_t seq_ = 0;
};

// The board's view: which endpoints have a filter under a key, so that a
// frame visits only those (and the endpoints in a copying filter mode).
class SteerIndex {
 public:
  void add(const Filter &f, int ep);
  void remove(const Filter &f, int ep);
  // Appends, in ascending order and once each, the endpoints that may
  // match the frame.
  void candidates(const FrameInfo &fi, uint32_t subnet_bcast, std::vector<int> &out) const;

 private:
  std::unordered_map<FilterKey, std::vector<std::pair<int, uint32_t>>, FilterKeyHash> eps_;
};

}  // namespace softadapter
