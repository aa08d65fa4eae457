// The digest against the standard's examples, and against sha256sum over
// lengths around the block and padding boundaries, fed in uneven pieces.

#include "sha256.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace tcptest {
namespace {

std::string of(const std::string &s) {
  Sha256 h;
  h.update(s.data(), s.size());
  return h.hex();
}

TEST(Sha256, StandardExamples) {
  EXPECT_EQ(of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 none;
  none.update(nullptr, 0);  // an empty buffer may have no storage
  EXPECT_EQ(none.hex(), of(""));
  EXPECT_EQ(of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  std::string million(1000000, 'a');
  EXPECT_EQ(of(million), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, AgreesWithSha256sumInAnyPieces) {
  char path[] = "/tmp/sha256_test.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  for (size_t n : {size_t{55}, size_t{56}, size_t{63}, size_t{64}, size_t{65}, size_t{119}, size_t{120},
                   size_t{1} << 20}) {
    std::vector<unsigned char> data(n);
    for (size_t i = 0; i < n; i++) data[i] = static_cast<unsigned char>(i * 31 + i / 251);
    FILE *f = std::fopen(path, "wb");
    ASSERT_TRUE(f);
    std::fwrite(data.data(), 1, n, f);
    std::fclose(f);
    FILE *p = popen((std::string("sha256sum ") + path).c_str(), "r");
    ASSERT_TRUE(p);
    char line[200] = {};
    ASSERT_TRUE(std::fgets(line, sizeof line, p));
    pclose(p);
    Sha256 h;
    // Pieces of 1, 2, 3, ... bytes: every offset within a block.
    size_t off = 0;
    for (size_t step = 1; off < n; step++) {
      size_t k = std::min(step % 97 + 1, n - off);
      h.update(data.data() + off, k);
      off += k;
    }
    EXPECT_EQ(h.hex(), std::string(line, 64)) << n << " bytes";
  }
  unlink(path);
}

}  // namespace
}  // namespace tcptest
