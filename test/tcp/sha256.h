// SHA-256 (FIPS 180-4), taken in pieces: streams of any length are
// checked without being kept.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tcptest {

class Sha256 {
 public:
  Sha256();
  void update(const void *data, size_t len);
  // The digest of everything given so far; the object starts afresh.
  std::array<uint8_t, 32> digest();
  // The same in lower-case hexadecimal, as sha256sum prints it.
  std::string hex();

 private:
  void block(const uint8_t *p);

  uint32_t h_[8];
  uint8_t buf_[64];
  size_t used_ = 0;
  uint64_t total_ = 0;
};

}  // namespace tcptest
