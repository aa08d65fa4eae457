#include "sha256.h"

#include <cstring>

namespace tcptest {
namespace {

using u128 = unsigned __int128;

// The first n primes.
template <int n>
std::array<uint32_t, n> primes() {
  std::array<uint32_t, n> out{};
  int k = 0;
  for (uint32_t c = 2; k < n; c++) {
    bool prime = true;
    for (uint32_t d = 2; d * d <= c; d++) prime = prime && c % d;
    if (prime) out[k++] = c;
  }
  return out;
}

// The largest x with x^root <= v (root 2 or 3).
u128 int_root(u128 v, int root) {
  u128 lo = 0, hi = u128{1} << 40;  // the roots wanted here stay below 2^36
  while (lo < hi) {
    u128 mid = (lo + hi + 1) / 2;
    u128 p = root == 2 ? mid * mid : mid * mid * mid;
    if (p <= v)
      lo = mid;
    else
      hi = mid - 1;
  }
  return lo;
}

// The standard's constants are the first 32 bits of the fractional parts
// of the square roots (initial hash) and cube roots (round constants) of
// the first primes; worked out exactly here rather than written out.
struct Constants {
  std::array<uint32_t, 8> h0;
  std::array<uint32_t, 64> k;
  Constants() {
    auto p8 = primes<8>();
    for (int i = 0; i < 8; i++) h0[i] = static_cast<uint32_t>(int_root(u128{p8[i]} << 64, 2));
    auto p64 = primes<64>();
    for (int i = 0; i < 64; i++) k[i] = static_cast<uint32_t>(int_root(u128{p64[i]} << 96, 3));
  }
};

const Constants &constants() {
  static const Constants c;
  return c;
}

inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

}  // namespace

Sha256::Sha256() { std::memcpy(h_, constants().h0.data(), sizeof h_); }

void Sha256::block(const uint8_t *p) {
  const auto &k = constants().k;
  uint32_t w[64];
  for (int t = 0; t < 16; t++)
    w[t] = uint32_t{p[4 * t]} << 24 | uint32_t{p[4 * t + 1]} << 16 | uint32_t{p[4 * t + 2]} << 8 | p[4 * t + 3];
  for (int t = 16; t < 64; t++) {
    uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
    uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }
  uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
  for (int t = 0; t < 64; t++) {
    uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[t] + w[t];
    uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  h_[0] += a;
  h_[1] += b;
  h_[2] += c;
  h_[3] += d;
  h_[4] += e;
  h_[5] += f;
  h_[6] += g;
  h_[7] += h;
}

void Sha256::update(const void *data, size_t len) {
  if (len == 0) return;  // data may then be null
  const auto *p = static_cast<const uint8_t *>(data);
  total_ += len;
  if (used_) {
    size_t n = std::min(len, sizeof buf_ - used_);
    std::memcpy(buf_ + used_, p, n);
    used_ += n;
    p += n;
    len -= n;
    if (used_ < sizeof buf_) return;
    block(buf_);
    used_ = 0;
  }
  for (; len >= 64; p += 64, len -= 64) block(p);
  std::memcpy(buf_, p, len);
  used_ = len;
}

std::array<uint8_t, 32> Sha256::digest() {
  uint64_t bits = total_ * 8;
  // A one bit, zeros to 56 bytes into the block, the length in bits.
  uint8_t pad[72] = {0x80};
  size_t n = (used_ < 56 ? 56 : 120) - used_;
  for (int i = 0; i < 8; i++) pad[n + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  update(pad, n + 8);
  std::array<uint8_t, 32> out;
  for (int i = 0; i < 8; i++)
    for (int j = 0; j < 4; j++) out[4 * i + j] = static_cast<uint8_t>(h_[i] >> (24 - 8 * j));
  *this = Sha256();
  return out;
}

std::string Sha256::hex() {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : digest()) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

}  // namespace tcptest
