// Network byte order for the stack (x86-64 is little-endian). The host's
// headers may define these names as macros; stack files never include
// them, and the names are cleared here in case a test does.
#pragma once

#include <cstdint>

#undef htons
#undef ntohs
#undef htonl
#undef ntohl

namespace bsd {

constexpr uint16_t htons(uint16_t v) { return __builtin_bswap16(v); }
constexpr uint16_t ntohs(uint16_t v) { return __builtin_bswap16(v); }
constexpr uint32_t htonl(uint32_t v) { return __builtin_bswap32(v); }
constexpr uint32_t ntohl(uint32_t v) { return __builtin_bswap32(v); }

// Unaligned loads and stores of packet fields.
inline uint16_t be16dec(const void *p) {
  auto *b = static_cast<const uint8_t *>(p);
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}
inline uint32_t be32dec(const void *p) {
  auto *b = static_cast<const uint8_t *>(p);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}
inline void be16enc(void *p, uint16_t v) {
  auto *b = static_cast<uint8_t *>(p);
  b[0] = static_cast<uint8_t>(v >> 8);
  b[1] = static_cast<uint8_t>(v);
}
inline void be32enc(void *p, uint32_t v) {
  auto *b = static_cast<uint8_t *>(p);
  b[0] = static_cast<uint8_t>(v >> 24);
  b[1] = static_cast<uint8_t>(v >> 16);
  b[2] = static_cast<uint8_t>(v >> 8);
  b[3] = static_cast<uint8_t>(v);
}

}  // namespace bsd
