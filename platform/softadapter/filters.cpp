// filters.cpp - frame parsing and filter matching (see filters.h).

#include "filters.h"

#include <algorithm>
#include <cerrno>

namespace softadapter {

// Parses a raw Ethernet frame into a FrameInfo and finds the filters it satisfies by hash lookup
// instead of a scan. frame_keys derives up to three keys from the frame and key_of the single key
// a filter is stored under; a match is plain equality, so both must normalise the port alike.
// FilterTable picks one filter from those keys and SteerIndex lists endpoint numbers; neither
// updates the other, so callers keep them in step.
uint32_t csum_add(uint32_t sum, const uint8_t *p, uint32_t n) {
  uint64_t s = sum;
  uint32_t i = 0;
  for (; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (i < n) s += static_cast<uint32_t>(p[i] << 8);
  while (s >> 32) s = (s & 0xffffffffu) + (s >> 32);
  return static_cast<uint32_t>(s);
}

// Data summed together with its own correct checksum folds to 0xffff and so returns 0, which
// parse_frame tests for. One pass may carry again: 0x1ffff becomes 0x10000, then 1.
uint16_t csum_fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

FrameInfo parse_frame(const uint8_t *f, uint32_t len, const uint8_t mac[6]) {
  FrameInfo fi;
  if (len < 14) return fi;
  if (f[0] == 0xff && f[1] == 0xff && f[2] == 0xff && f[3] == 0xff && f[4] == 0xff &&
      f[5] == 0xff)
    fi.dst = DstKind::broadcast;
  else if (f[0] & 1)
    fi.dst = DstKind::multicast;
  else if (f[0] == mac[0] && f[1] == mac[1] && f[2] == mac[2] && f[3] == mac[3] &&
           f[4] == mac[4] && f[5] == mac[5])
    fi.dst = DstKind::ours;
  uint32_t l3 = 14;
  uint16_t type = be16(f + 12);
  if (type == 0x8100) {
    if (len < 18) return fi;
    // The priority bits are masked off, so a tag with ID 0 gives the same keys as an untagged
    // frame; only `tagged` tells them apart.
    fi.vlan_id = be16(f + 14) & 0x0fff;
    fi.tagged = true;
    type = be16(f + 16);
    l3 = 18;
  }
  if (type != 0x0800 || len < l3 + 20) return fi;
  const uint8_t *ip = f + l3;
  uint32_t ihl = (ip[0] & 0x0f) * 4u;
  if ((ip[0] >> 4) != 4 || ihl < 20 || len < l3 + ihl) return fi;
  fi.ipv4 = true;
  fi.proto = ip[9];
  fi.dst_ip = be32(ip + 16);
  uint16_t frag = be16(ip + 6);
  // The mask leaves out the don't-fragment bit: 0x4000 is a whole packet, 0x2000 a first fragment,
  // 0x0001 a later one.
  fi.fragment = (frag & 0x3fff) != 0;  // MF set or a non-zero offset
  if (!fi.fragment && (fi.proto == 17 || fi.proto == 6) && len >= l3 + ihl + 4) {
    fi.dst_port = be16(ip + ihl + 2);
    fi.has_port = true;
  }
  // Address and port are already filled in, so a frame with a bad header sum can still match
  // filters.
  if (csum_fold(csum_add(0, ip, ihl)) != 0) {
    fi.csum_bad = true;
    return fi;
  }
  // UDP: only what can be checked whole (a datagram that fits the packet
  // and the frame; the library drops the others by their lengths).
  uint32_t total = be16(ip + 2);
  // `total` may be smaller than the bytes present, as short frames are padded. The last test also
  // keeps `total - ihl` below from wrapping.
  if (fi.proto == 17 && !fi.fragment && total <= len - l3 && total >= ihl + 8) {
    const uint8_t *udp = ip + ihl;
    uint32_t ulen = be16(udp + 4);
    // A zero UDP checksum means the sender computed none.
    if ((udp[6] | udp[7]) != 0 && ulen >= 8 && ulen <= total - ihl) {
      uint32_t sum = csum_add(0, ip + 12, 8);  // source and destination
      sum = csum_add(sum, udp, ulen);
      sum += 17 + ulen;
      if (csum_fold(sum) != 0) fi.csum_bad = true;
    }
  }
  return fi;
}

int filter_from_record(const quor_rx_filter_t &r, Filter *out) {
  if (r.remove > 1 || r.kernel > 1) return EINVAL;
  Filter f{};
  switch (r.tcp) {
    case QUOR_RX_FILTER_UDP: f.proto = 17; break;
    case QUOR_RX_FILTER_TCP: f.proto = 6; break;
    case QUOR_RX_FILTER_PROTO253: f.proto = 253; break;
    default: return EINVAL;
  }
  // `*out` is written only on success; `remove` is range-checked but not carried into the Filter.
  f.ip = r.ip_addr;
  f.port = f.proto == 253 ? 0 : r.port;
  f.vlan_id = r.vlan & 0x0fff;
  f.tag = r.tag;
  f.kernel = r.kernel != 0;
  *out = f;
  return 0;
}

FilterKey key_of(const Filter &f) {
  return FilterKey{f.ip, f.proto == 253 ? uint16_t{0} : f.port, f.vlan_id, f.proto};
}

int frame_keys(const FrameInfo &fi, uint32_t subnet_bcast, FilterKey out[3]) {
  // Fragments get no keys; deliver_fragment looks them up through a copy with `fragment` cleared
  // and the port filled in.
  if (!fi.ipv4 || fi.fragment || fi.dst == DstKind::other) return 0;
  if (fi.proto != 253 && !fi.has_port) return 0;
  uint16_t port = fi.proto == 253 ? 0 : fi.dst_port;
  int n = 0;
  out[n++] = FilterKey{fi.dst_ip, port, fi.vlan_id, fi.proto};
  // For destination 0 the wildcard key would repeat the first one.
  if (fi.dst_ip != 0) out[n++] = FilterKey{0, port, fi.vlan_id, fi.proto};
  if (subnet_bcast != 0 && fi.dst_ip == subnet_bcast && subnet_bcast != 0xffffffffu)
    out[n++] = FilterKey{0xffffffffu, port, fi.vlan_id, fi.proto};
  return n;
}

int FilterTable::add(const Filter &f) {
  auto &v = by_key_[key_of(f)];
  for (const Entry &e : v)
    if (e.f.tag == f.tag) return EEXIST;
  if (count_ >= kMax) return ENOSPC;
  // Appending with a rising seq keeps each vector oldest first, which match relies on.
  v.push_back(Entry{f, ++seq_});
  count_++;
  return 0;
}

int FilterTable::remove(const Filter &f) {
  auto it = by_key_.find(key_of(f));
  if (it == by_key_.end()) return ENOENT;
  auto &v = it->second;
  for (size_t i = 0; i < v.size(); i++) {
    if (v[i].f.tag != f.tag) continue;
    v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
    // match takes front() of any vector it finds, so an emptied one must go.
    if (v.empty()) by_key_.erase(it);
    count_--;
    return 0;
  }
  return ENOENT;
}

const Filter *FilterTable::match(const FrameInfo &fi, uint32_t subnet_bcast) const {
  FilterKey keys[3];
  int n = frame_keys(fi, subnet_bcast, keys);
  const Entry *best = nullptr;
  for (int i = 0; i < n; i++) {
    auto it = by_key_.find(keys[i]);
    if (it == by_key_.end()) continue;
    const Entry &first = it->second.front();
    // Age beats precision: a wildcard filter with seq 4 wins over an exact one with seq 9.
    if (best == nullptr || first.seq < best->seq) best = &first;
  }
  return best != nullptr ? &best->f : nullptr;
}

void SteerIndex::add(const Filter &f, int ep) {
  auto &v = eps_[key_of(f)];
  for (auto &[id, count] : v)
    if (id == ep) {
      // Filters differing only in tag share a key, so two of them count 2 and the endpoint stays
      // listed until both are removed.
      count++;
      return;
    }
  v.emplace_back(ep, 1u);
}

void SteerIndex::remove(const Filter &f, int ep) {
  auto it = eps_.find(key_of(f));
  if (it == eps_.end()) return;
  auto &v = it->second;
  for (size_t i = 0; i < v.size(); i++) {
    if (v[i].first != ep) continue;
    if (--v[i].second == 0) v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
    break;
  }
  if (v.empty()) eps_.erase(it);
}

void SteerIndex::candidates(const FrameInfo &fi, uint32_t subnet_bcast, std::vector<int> &out) const {
  FilterKey keys[3];
  int n = frame_keys(fi, subnet_bcast, keys);
  size_t first = out.size();
  for (int i = 0; i < n; i++) {
    auto it = eps_.find(keys[i]);
    if (it == eps_.end()) continue;
    for (const auto &[id, count] : it->second) out.push_back(id);
  }
  // Only the appended tail is sorted and deduplicated; an endpoint with both an exact and a
  // wildcard filter appears twice before this.
  if (out.size() - first > 1) {
    std::sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
    out.erase(std::unique(out.begin() + static_cast<std::ptrdiff_t>(first), out.end()), out.end());
  }
}

}  // namespace softadapter
