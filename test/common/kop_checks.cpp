// Shared checks of the abstraction layer (see kop_checks.h).

#include "kop_checks.h"

#include <arpa/inet.h>
#include <errno.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <vector>

#include "public_headers.h"

namespace kopcheck {
namespace {

// Every check returns an empty string when all its cases hold, or text naming a mismatch, so a
// caller needs only to test for emptiness and print. The helpers in the unnamed namespace build
// that text, compute an independent reference sum, make repeatable random data and put the
// environment back. The checks share no data of their own, but the cycle-counter ones change
// process-wide environment variables and rerun the counter's initialisation, so they must not
// overlap with other users of either.
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
// vsnprintf stops at the buffer's size, so a longer message is cut to 511 characters. The format
// attribute on the declaration lets the compiler check each call's arguments against its format.
std::string fmt(const char *f, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, f);
  vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

// Ones'-complement sum of a byte stream, pairs (b[0], b[1]) as a
// little-endian 16-bit word, reduced modulo 0xffff (so 0 and 0xffff agree).
uint32_t reference_sum(const uint8_t *b, size_t len) {
  // Each pair adds at most 0xffff, so 64 bits hold the plain total and no carry has to be folded
  // on the way.
  uint64_t s = 0;
  // An odd last byte counts as a low byte with a zero above it: 01 02 03 gives 0x0201 + 0x0003 =
  // 0x0204.
  for (size_t i = 0; i < len; i += 2)
    s += b[i] | (i + 1 < len ? b[i + 1] << 8 : 0);
  // 0x10000 leaves remainder 1 modulo 0xffff, so folding carries back in never changes the
  // remainder. That makes this comparable with a sum folded in any other way.
  return (uint32_t)(s % 0xffff);
}

const uint64_t kCanary = 0xa5a5a5a5a5a5a5a5ull;

// Copies len bytes from an address with the given alignment and checks the
// offset, the bytes placed, the sum and that no word past the payload's
// last one was stored.
std::string piocopy_case(const uint8_t *pattern, uint32_t align,
                         uint32_t len) {
  // The vector's storage is 8-byte aligned, so adding align gives exactly that offset within a
  // word. len / 8 + 3 words are at least len + 17 bytes, enough for the largest shift of 7.
  std::vector<uint64_t> srcbuf(len / 8 + 3);
  uint8_t *src = reinterpret_cast<uint8_t *>(srcbuf.data()) + align;
  memcpy(src, pattern, len);
  // Counts the words the shifted payload touches, rounding up: align 7 and len 2 give 16 / 8 = 2.
  // An empty payload at a nonzero alignment still counts one word, so a store there is allowed.
  size_t words = (align + len + 7) / 8;
  std::vector<uint64_t> dst(words + 2, kCanary);
  // No alignment reaches 99, so a call that never sets the offset fails the next test.
  uint32_t off = 99;
  uint32_t sum = kop_piocopy_csum(dst.data(), src, len, &off);
  if (off != align) return fmt("align %u len %u: off %u", align, len, off);
  if (memcmp(reinterpret_cast<uint8_t *>(dst.data()) + off, src, len) != 0)
    return fmt("align %u len %u: copied bytes differ", align, len);
  for (size_t w = words; w < dst.size(); w++)
    if (dst[w] != kCanary)
      return fmt("align %u len %u: word %zu past the payload written", align,
                 len, w);
  // The reference starts at the payload's first byte, so the sum must not depend on the alignment.
  // Both sides are reduced because the copy may return an unfolded value, or 0xffff where the
  // reference has 0.
  uint32_t want = reference_sum(src, len), got = sum % 0xffff;
  if (got != want)
    return fmt("align %u len %u: sum %#x, reference %#x", align, len, got,
               want);
  return "";
}

// The generator's sequence is fixed by the C++ standard, so a given seed yields the same bytes on
// every run and a failing case can be repeated.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto &b : v) b = (uint8_t)rng();
  return v;
}

// The had_ flags keep an unset variable apart from an empty one. The values are copied because a
// later setenv may invalidate what getenv returned. Only the variables are restored: the
// destructor does not run kop_cycles_counter_init again.
struct EnvGuard {  // restores the two rate variables
  std::string kop, vq;
  bool had_kop, had_vq;
  EnvGuard() {
    const char *k = getenv("KOP_CYCLES_PER_SECOND");
    const char *v = getenv("VQ_CYCLES_PER_SECOND");
    had_kop = k != nullptr;
    had_vq = v != nullptr;
    if (k) kop = k;
    if (v) vq = v;
  }
  ~EnvGuard() {
    if (had_kop) setenv("KOP_CYCLES_PER_SECOND", kop.c_str(), 1);
    else unsetenv("KOP_CYCLES_PER_SECOND");
    if (had_vq) setenv("VQ_CYCLES_PER_SECOND", vq.c_str(), 1);
    else unsetenv("VQ_CYCLES_PER_SECOND");
  }
};

// Null removes the variable while "" sets it to empty, two states the rate table tells apart.
void set_or_unset(const char *name, const char *value) {
  if (value) setenv(name, value, 1);
  else unsetenv(name);
}

}  // namespace

std::string piocopy_all_alignments() {
  // 0xff bytes make every carry path run; random bytes the general case.
  std::vector<uint8_t> ones(300, 0xff);
  std::vector<uint8_t> rnd = random_bytes(300, 1);
  for (const auto *pattern : {&ones, &rnd})
    for (uint32_t align = 0; align < 8; align++)
      for (uint32_t len = 0; len <= 300; len++) {
        std::string e = piocopy_case(pattern->data(), align, len);
        if (!e.empty()) return e;
      }
  return "";
}

std::string piocopy_random_large() {
  std::mt19937 rng(7);
  for (int i = 0; i < 64; i++) {
    // Lengths run from 301, just past the exhaustive check's longest, to 301 + 65234 = 65535.
    uint32_t len = 301 + rng() % 65235;
    std::vector<uint8_t> data = random_bytes(len, rng());
    std::string e = piocopy_case(data.data(), rng() % 8, len);
    if (!e.empty()) return e;
  }
  return "";
}

std::string vlan_tag_table() {
  struct {
    const char *name;
    // A tag carries the id in its low 12 bits, so vlan12 expects 0xe00c. Id 0 is still a tag,
    // 0xe000, and differs from none. In 16 bits, 69631 would become 69631 - 65536 = 4095, a valid
    // id.
    uint16_t tag;  // host order; 0 = none
  } cases[] = {
      {"vlan4095", 0xe000 | 4095}, {"vlan4096", 0},     {"vlan0", 0xe000},
      {"vlan12", 0xe000 | 12},     {"vlan", 0},         {"vlanx", 0},
      {"vlan69631", 0},  // would wrap into range in 16 bits
      {"eth0.12", 0xe000 | 12},    {"eth0.5000", 0},    {"eth0.a1", 0},
      {"eth0.4095", 0xe000 | 4095}, {"eth0.", 0},       {"eth0", 0},
      {"bond0.7.9", 0xe000 | 7},   {"", 0},
  };
  for (const auto &c : cases) {
    // The function returns network byte order, hence the swap before comparing.
    uint16_t got = ntohs(kop_get_vlan_tag(c.name));
    if (got != c.tag)
      return fmt("\"%s\": tag %#x, expected %#x", c.name, got, c.tag);
  }
  if (kop_get_vlan_tag(nullptr) != 0) return "NULL name gives a tag";
  return "";
}

std::string mpool_exhaustion_and_reuse() {
  const size_t elem = 24, n = 5;
  // 24 * 5 + 7 = 127 bytes hold five elements, and the last 7 bytes must not yield a sixth.
  alignas(8) char buf[elem * n + 7];  // a partial element stays unused
  kop_mpool *pool = nullptr;
  if (int rc = kop_mpool_init(buf, sizeof buf, elem, &pool))
    return fmt("init: %d", rc);
  // Failures after init are collected here instead of returned, so that every path reaches
  // kop_mpool_fini.
  std::string err;
  std::vector<char *> got;
  for (size_t i = 0; i < n; i++) {
    auto *e = static_cast<char *>(kop_mpool_alloc(pool));
    if (e != buf + i * elem) {  // address order
      err = fmt("element %zu at offset %td", i, e ? e - buf : -1);
      break;
    }
    // Overwriting all 24 bytes shows that the pool keeps nothing it still needs inside an element
    // it has handed out.
    memset(e, 0x5a, elem);  // callers own the whole element
    got.push_back(e);
  }
  if (err.empty() && !kop_mpool_isempty(pool)) err = "not empty after n";
  if (err.empty() && kop_mpool_alloc(pool) != nullptr) err = "alloc past n";
  if (err.empty()) {
    // Element 3 is freed before element 1, so last-in, first-out order must hand back 1 and then
    // 3.
    kop_mpool_free(pool, got[3]);
    kop_mpool_free(pool, got[1]);
    if (kop_mpool_isempty(pool)) err = "empty after free";
    else if (kop_mpool_alloc(pool) != got[1]) err = "not LIFO (1)";
    else if (kop_mpool_alloc(pool) != got[3]) err = "not LIFO (3)";
    else if (kop_mpool_alloc(pool) != nullptr) err = "alloc past reuse";
    else if (pool->elem_avail != 0) err = "elem_avail not 0";
  }
  kop_mpool_fini(pool);
  return err;
}

std::string mpool_bad_arguments() {
  char buf[64];
  kop_mpool *pool = nullptr;
  if (kop_mpool_init(buf, sizeof buf, 0, &pool) != EINVAL)
    return "element size 0 accepted";
  if (kop_mpool_init(buf, sizeof buf, 2, &pool) != EINVAL)
    return "element smaller than a link accepted";
  // A buffer one byte short of an element is still a valid pool, just one with no elements: init
  // succeeds and the first alloc returns null.
  if (kop_mpool_init(buf, sizeof(void *) - 1, sizeof(void *), &pool) != 0)
    return "pool smaller than one element refused";
  std::string err;
  if (kop_mpool_alloc(pool) != nullptr || !kop_mpool_isempty(pool))
    err = "pool too small for one element hands one out";
  kop_mpool_fini(pool);
  return err;
}

std::string nic_id_text() {
  const uint8_t mac[6] = {0x00, 0x60, 0xdd, 0x4a, 0xb0, 0xfe};
  // The first MAC byte becomes the most significant of the id's low 48 bits, whatever the host's
  // byte order.
  uint64_t id = kop_macaddr_to_nic_id(mac);
  if (id != 0x0060dd4ab0feull) return fmt("id %#llx", (unsigned long long)id);
  uint8_t back[6];
  kop_nic_id_to_macaddr(id, back);
  if (memcmp(back, mac, 6) != 0) return "MAC round trip";
  char s[KOP_NIC_ID_STR_LEN];
  kop_nic_id_to_str(id, s, sizeof s);
  if (strcmp(s, "00:60:dd:4a:b0:fe") != 0) return fmt("text %s", s);
  // Six bytes leave room for five characters and the terminator, so the text is cut to "00:60".
  // The 'x' fill means the terminator has to come from the call.
  char small[6];
  memset(small, 'x', sizeof small);
  kop_nic_id_to_str(id, small, sizeof small);
  if (strcmp(small, "00:60") != 0) return fmt("cut text %s", small);
  return "";
}

std::string cycles_from_environment() {
  EnvGuard guard;
  struct {
    const char *kop, *vq;
    uint64_t rate;
  } cases[] = {
      {"2400000000", nullptr, 2400000000ull},
      {"3000000000", "100", 3000000000ull},  // first wins; above 2^31
      {"", "2900000000", 2900000000ull},     // empty: second variable
      {nullptr, "1000000", 1000000ull},
      {"12345678901", nullptr, 12345678901ull},
  };
  for (const auto &c : cases) {
    set_or_unset("KOP_CYCLES_PER_SECOND", c.kop);
    set_or_unset("VQ_CYCLES_PER_SECOND", c.vq);
    // The rate is read from the environment during initialisation, so it must run again after each
    // change of the variables.
    kop_cycles_counter_init();
    if (kop_cycles_per_second() != c.rate)
      return fmt("KOP=%s VQ=%s: rate %llu", c.kop ? c.kop : "(unset)",
                 c.vq ? c.vq : "(unset)",
                 (unsigned long long)kop_cycles_per_second());
    // x87 arithmetic (32-bit) may differ from the stored double in the
    // last bit.
    if (fabs(kop_seconds_per_cycle() * (double)c.rate - 1.0) > 1e-12)
      return "seconds per cycle is not the inverse";
  }
  return "";
}

std::string cycles_zero_measures() {
  EnvGuard guard;
  // 0 and a negative value are no rate: both measure.
  for (const char *v : {"0", "-5"}) {
    setenv("KOP_CYCLES_PER_SECOND", v, 1);
    // With the second variable unset too, no usable rate is left in the environment and the
    // counter has to be measured.
    unsetenv("VQ_CYCLES_PER_SECOND");
    kop_cycles_counter_init();
    uint64_t rate = kop_cycles_per_second();
    // Any real time-stamp counter ticks between 100 MHz and 20 GHz.
    if (rate < 100000000ull || rate > 20000000000ull)
      return fmt("KOP=%s: measured %llu", v, (unsigned long long)rate);
  }
  return "";
}

std::string no_boards() {
  // A non-null pointer and a count of -1 are values no successful empty result has, so the call
  // must overwrite both.
  kop_ifaddrs *list = reinterpret_cast<kop_ifaddrs *>(1);
  int count = -1;
  for (int inet_only : {0, 1}) {
    int rc = kop_getifaddrs(&list, inet_only, &count);
    if (rc != 0 || list != nullptr || count != 0)
      return fmt("getifaddrs(inet_only %d): rc %d count %d", inet_only, rc,
                 count);
    // The list is null here, so this also requires that freeing an empty list is accepted.
    kop_freeifaddrs(list);
  }
  kop_nic_info *nics = reinterpret_cast<kop_nic_info *>(1);
  count = -1;
  if (int rc = kop_get_nicinfo(&nics, &count); rc || nics || count)
    return fmt("get_nicinfo: rc %d count %d", rc, count);
  uint8_t mac[6];
  if (int rc = kop_ifaddr_to_macaddr(htonl(INADDR_LOOPBACK), mac);
      rc != ENODEV)
    return fmt("ifaddr_to_macaddr: rc %d", rc);
  kop_handle_t h;
  if (int rc = kop_open_any_board(&h, KOP_PRODUCT_QEL); rc != ENOENT)
    return fmt("open_any_board: rc %d", rc);
  // One past the highest product number must be refused as a bad argument, not reported as a
  // missing board.
  if (int rc = kop_open(0, -1, &h, KOP_MAX_PRODUCT + 1); rc != EINVAL)
    return fmt("open of product 26: rc %d", rc);
  return "";
}

std::string board_text_errors() {
  // Some texts are malformed, such as "12x" and " 1", while others like "0" and "3" are well
  // formed and fail only because no board matches. On a machine with a board fitted, those could
  // succeed.
  const char *texts[] = {
      nullptr, "", "0", "3", "12x", "-1", " 1", "99999999999",
      "lo",    // an interface: its MAC text, which no board has
      "4a:b0:fe", "00:60:dd:4a:b0:fe",
  };
  for (const char *t : texts) {
    // These marker values must survive the call: a refused text may not touch either output.
    uint8_t product = 0xee;
    int unit = -7;
    int rc = kop_translate_to_product(t, &product, &unit);
    if (rc != EINVAL || product != 0xee || unit != -7)
      return fmt("\"%s\": rc %d", t ? t : "(null)", rc);
  }
  const char *macs[] = {nullptr, "", "ab", "00:60:dd:4a:b0:fe:", "b0:fe"};
  for (const char *m : macs) {
    uint8_t product;
    int unit;
    if (int rc = kop_mac_to_product(m, &product, &unit); rc != EINVAL)
      return fmt("mac \"%s\": rc %d", m ? m : "(null)", rc);
  }
  uint8_t product;
  int unit;
  if (kop_boardnum_to_product(-1, &product, &unit) != EINVAL)
    return "board -1 accepted";
  return "";
}

std::string doorbell_write() {
  // The slot is twice the 64-byte request, so the upper half shows any store beyond it.
  alignas(64) uint8_t slot[128];
  alignas(64) uint8_t req[64];
  memset(slot, 0xcc, sizeof slot);
  for (int i = 0; i < 64; i++) req[i] = (uint8_t)(i * 7 + 1);
  // The write must report success even though the handle is -1.
  if (int rc = kop_doorbell_write(-1, slot, req)) return fmt("rc %d", rc);
  if (memcmp(slot, req, 64) != 0) return "request not written";
  for (int i = 64; i < 128; i++)
    if (slot[i] != 0xcc) return "written past the slot";
  return "";
}

std::string c_and_cxx_record_sizes() {
#define RECORD_SIZE(t) sizeof(t),
  // The same macro list builds the array in the C file, so index i names the same record in both
  // languages and in names. Sizes can differ where the languages do: an empty struct takes 0 bytes
  // in GNU C and 1 in C++.
  const size_t cxx[] = {PUBLIC_RECORDS(RECORD_SIZE)};
#define RECORD_NAME(t) #t,
  const char *names[] = {PUBLIC_RECORDS(RECORD_NAME)};
  const size_t n = sizeof cxx / sizeof cxx[0];
  // The counts are compared first because the loop below indexes the C array up to the C++ count.
  if (kop_c_record_count != n)
    return fmt("C lists %zu records, C++ %zu", kop_c_record_count, n);
  for (size_t i = 0; i < n; i++)
    if (kop_c_record_sizes[i] != cxx[i])
      return fmt("%s: C %zu bytes, C++ %zu", names[i], kop_c_record_sizes[i],
                 cxx[i]);
  return "";
}

}  // namespace kopcheck
