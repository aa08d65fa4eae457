// switch_ts.cpp - the timestamping switch (see switch_ts.h).

#include "switch_ts.h"

#include <cstring>
#include <ctime>

#include "filters.h"

namespace softadapter {

namespace {

// Plays a switch that stamps frames with a 31-bit counter word and builds keyframes. Both derive
// from one clock, realtime or frozen by configure: clock_ns feeds counter, counter feeds word, and
// stamp and keyframe put that word behind the frame. configure and keyframe also set when the next
// keyframe is due.
constexpr uint32_t kCounterMask = 0x7fffffffu;
constexpr uint8_t kKeyframeProto = 253;

void put_be64(uint8_t *p, uint64_t v) {
  for (int i = 7; i >= 0; i--, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

uint64_t realtime_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

void TimestampingSwitch::configure(const kop_soft_switch_t &cfg, uint64_t now_mono_ns) {
  uint64_t clock = cfg_.clock_ns;
  bool frozen = frozen_;
  // A new configuration without this flag keeps the clock as it was. With it, a non-zero clock_ns
  // freezes the clock and 0 returns it to realtime.
  if (cfg.flags & KOP_SOFT_SWITCH_SET_CLOCK) {
    clock = cfg.clock_ns;
    frozen = cfg.clock_ns != 0;
  }
  cfg_ = cfg;
  cfg_.clock_ns = clock;
  frozen_ = frozen;
  // A skew with only one half set is dropped, which keeps counter() from dividing by zero.
  if ((cfg_.skew_num == 0) != (cfg_.skew_den == 0)) cfg_.skew_num = cfg_.skew_den = 0;
  next_kf_ = cfg_.kf_interval_ms ? now_mono_ns + uint64_t{cfg_.kf_interval_ms} * 1000000u : 0;
}

uint64_t TimestampingSwitch::clock_ns() const { return frozen_ ? cfg_.clock_ns : realtime_ns(); }

uint64_t TimestampingSwitch::counter() const {
  // 350 MHz: 7 counts every 20 ns, scaled by the skew.
  unsigned __int128 c = static_cast<unsigned __int128>(clock_ns()) * 7 / 20;
  // 100 ns count as 35, or 70 with a skew of 2/1; the product with a 64-bit skew_num needs the
  // 128-bit type.
  if (cfg_.skew_num != 0) c = c * cfg_.skew_num / cfg_.skew_den;
  return static_cast<uint64_t>(c);
}

uint32_t TimestampingSwitch::word(uint64_t counter) {
  uint32_t c = static_cast<uint32_t>(counter) & kCounterMask;
  // Bit 7 stays clear: 0xff becomes 0x17f.
  uint32_t w = (c & 0x7fu) | ((c & ~0x7fu) << 1);
  return __builtin_bswap32(w);
}

uint32_t TimestampingSwitch::stamp(uint8_t *frame, uint32_t len) const {
  uint32_t w = word(counter());
  memcpy(frame + len, &w, 4);
  return len + 4;
}

std::vector<uint8_t> TimestampingSwitch::keyframe(const uint8_t dst_mac[6], uint64_t now_mono_ns) {
  bool skew = cfg_.skew_num != 0;
  // 46 bytes, or 62 with the skew; the IPv4 header makes that 66 or 82.
  uint32_t body = 24 + (skew ? 16 : 0) + 8 + 8 + 2 + 2 + 1 + 1;
  uint32_t ip_len = 20 + body;
  std::vector<uint8_t> f(14 + ip_len + 4, 0);
  memcpy(f.data(), dst_mac, 6);
  const uint8_t src_mac[6] = {0x02, 0x5a, 0x54, 0x53, 0x00, 0x01};
  memcpy(f.data() + 6, src_mac, 6);
  f[12] = 0x08;
  uint8_t *ip = f.data() + 14;
  ip[0] = 0x45;
  ip[2] = static_cast<uint8_t>(ip_len >> 8);
  ip[3] = static_cast<uint8_t>(ip_len);
  ip[8] = 64;
  ip[9] = kKeyframeProto;
  memcpy(ip + 16, &cfg_.kf_dst_ip, 4);
  // The checksum field must still be zero while the sum is taken.
  uint16_t c = csum_fold(csum_add(0, ip, 20));
  ip[10] = static_cast<uint8_t>(c >> 8);
  ip[11] = static_cast<uint8_t>(c);
  uint8_t *p = ip + 20;
  uint64_t utc = clock_ns(), asic = counter();
  put_be64(p, asic);
  put_be64(p + 8, utc);
  put_be64(p + 16, cfg_.ptp_synced ? utc - 1000 : 0);
  p += 24;
  if (skew) {
    put_be64(p, cfg_.skew_num);
    put_be64(p + 8, cfg_.skew_den);
    p += 16;
  }
  put_be64(p, ++kf_count_);  // keyframe timestamp: its sequence
  put_be64(p + 8, 0);        // frames dropped
  p[17] = 1;                 // device 1
  p[19] = 1;                 // egress port 1
  p[20] = static_cast<uint8_t>(cfg_.fcs_type);
  // Reuses asic so that the word matches the counter in the body; stamp() would read the clock
  // again.
  uint32_t w = word(asic);
  memcpy(f.data() + 14 + ip_len, &w, 4);
  if (cfg_.kf_interval_ms) next_kf_ = now_mono_ns + uint64_t{cfg_.kf_interval_ms} * 1000000u;
  return f;
}

}  // namespace softadapter
