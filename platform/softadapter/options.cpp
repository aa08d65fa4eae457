// options.cpp - command line of quor_softadapter.

#include "options.h"

#include <arpa/inet.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>

namespace softadapter {

namespace {

// Turns the command line into an Options, stopping at the first argument it cannot accept and
// reporting it as text. parse_options walks argv and hands the compound values of --board,
// --impair and --switch-ts to their own parsers, which split them with each_pair and check their
// numbers through parse_u32 or parse_u64. Results go straight into the caller's Options, so after
// an error it may be partly filled. Defaults and checks that depend on several options wait until
// the walk is over, which lets options come in any order.
bool parse_u64(const std::string &s, uint64_t *out, uint64_t max) {
  if (s.empty()) return false;
  char *end = nullptr;
  // strtoull sets errno on overflow but leaves it alone on success, so a stale value must be
  // cleared first. Base 0 accepts 0x10 as 16 and 010 as 8.
  errno = 0;
  unsigned long long v = strtoull(s.c_str(), &end, 0);
  // *end catches trailing text such as 10k and also input without digits. strtoull takes a minus
  // sign and negates the result, so a leading one is refused here. *out keeps its old value on
  // failure.
  if (errno != 0 || *end != '\0' || v > max || s[0] == '-') return false;
  *out = v;
  return true;
}

// The bound is applied to the 64-bit value, so the cast cannot cut off bits: 0x100000001 is
// refused rather than read as 1.
bool parse_u32(const std::string &s, uint32_t *out, uint32_t max = 0xffffffffu) {
  uint64_t v;
  if (!parse_u64(s, &v, max)) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool parse_mac(const std::string &s, uint8_t mac[6]) {
  unsigned b[6];
  char tail;
  // The %c after the sixth byte matches only if text is left over; the count is then 7, not 6, and
  // the address is refused.
  if (sscanf(s.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5],
             &tail) != 6)
    return false;
  for (int i = 0; i < 6; i++) mac[i] = static_cast<uint8_t>(b[i]);
  return (mac[0] & 1) == 0;  // a board's address is never a group address
}

// "k=v,k=v" -> calls f(k, v); stops at the first false.
template <typename F>
bool each_pair(const std::string &s, F f) {
  size_t pos = 0;
  // The test is <= so that a trailing comma still yields an empty item, which has no '=' and
  // fails. An empty string fails the same way, so a caller that allows one must test for it first.
  while (pos <= s.size()) {
    size_t comma = s.find(',', pos);
    std::string item = s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    size_t eq = item.find('=');
    if (eq == std::string::npos || !f(item.substr(0, eq), item.substr(eq + 1))) return false;
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return true;
}

std::string parse_board(const std::string &spec, BoardConfig *b, size_t index) {
  // index is the number of boards already accepted; it gives the first board a MAC ending in 01
  // and the TAP name qsa0. Both are set before the pairs are read so that mac= and tap= can
  // replace them.
  b->mac[5] = static_cast<uint8_t>(index + 1);
  b->tap = "qsa" + std::to_string(index);
  bool ok = each_pair(spec, [&](const std::string &k, const std::string &v) {
    if (k == "mac") return parse_mac(v, b->mac);
    if (k == "tap") return (b->tap = v), !v.empty();
    if (k == "dut") return (b->dut_ns = v), !v.empty();
    if (k == "wire") return (b->wire_ns = v), !v.empty();
    if (k == "wire-if") return (b->wire_if = v), !v.empty();
    if (k == "mtu") return parse_u32(v, &b->mtu, 9000) && b->mtu >= 576;
    return false;
  });
  if (!ok) return "bad --board '" + spec + "'";
  if (b->dut_ns.empty() || b->wire_ns.empty() || b->wire_if.empty())
    return "--board needs dut=, wire= and wire-if=";
  return "";
}

std::string parse_impair(const std::string &spec, Options *o) {
  size_t colon = spec.find(':');
  std::string dir = spec.substr(0, colon);
  int d = dir == "to-wire" ? KOP_SOFT_DIR_TO_WIRE : dir == "from-wire" ? KOP_SOFT_DIR_FROM_WIRE : -1;
  // This must come before the substr below: without a colon, colon + 1 wraps to 0 and the whole
  // text would be read as pairs.
  if (d < 0 || colon == std::string::npos) return "bad --impair '" + spec + "'";
  // p refers into Options, so a second --impair for the same direction changes only the keys it
  // names.
  kop_soft_impair_t &p = o->impair[d];
  p.direction = static_cast<uint32_t>(d);
  bool ok = each_pair(spec.substr(colon + 1), [&](const std::string &k, const std::string &v) {
    if (k == "drop") return parse_u32(v, &p.drop_ppm, 1000000);
    if (k == "dup") return parse_u32(v, &p.dup_ppm, 1000000);
    if (k == "reorder") return parse_u32(v, &p.reorder_ppm, 1000000);
    if (k == "delay") return parse_u32(v, &p.delay_us, 10000000);
    if (k == "jitter") return parse_u32(v, &p.jitter_us, 10000000);
    return false;
  });
  return ok ? "" : "bad --impair '" + spec + "'";
}

std::string parse_switch(const std::string &spec, Options *o) {
  kop_soft_switch_t &s = o->switch_ts;
  // Starting from a cleared struct makes each --switch-ts replace an earlier one completely,
  // unlike --impair.
  s = kop_soft_switch_t{};
  s.enable = 1;
  s.fcs_type = 1;
  s.ptp_synced = 1;
  s.kf_dst_ip = htonl(0x01010100);  // 1.1.1.0, where receivers expect them
  bool ok = spec.empty() || each_pair(spec, [&](const std::string &k, const std::string &v) {
    if (k == "dst") return inet_pton(AF_INET, v.c_str(), &s.kf_dst_ip) == 1;
    if (k == "interval-ms") return parse_u32(v, &s.kf_interval_ms, 3600000);
    if (k == "fcs") return parse_u32(v, &s.fcs_type, 255);
    if (k == "ptp") return parse_u32(v, &s.ptp_synced, 1);
    if (k == "skew") {
      size_t slash = v.find('/');
      // Both halves must be non-zero: 3/2 is taken, while 3/0 or a bare 3 fails.
      return slash != std::string::npos && parse_u64(v.substr(0, slash), &s.skew_num, ~0ull) &&
             parse_u64(v.substr(slash + 1), &s.skew_den, ~0ull) && s.skew_num && s.skew_den;
    }
    return false;
  });
  return ok ? "" : "bad --switch-ts '" + spec + "'";
}

}  // namespace

const char *usage_text() {
  return "usage: quor_softadapter --board dut=NS,wire=NS,wire-if=IF[,mac=M][,tap=NAME][,mtu=N]"
         " [--board ...]\n"
         "       [--dev-dir DIR] [--group NAME] [--poll adaptive|spin] [--spin-us N]\n"
         "       [--endpoints N] [--product N] [--impair to-wire|from-wire:drop=PPM,dup=PPM,\n"
         "        reorder=PPM,delay=US,jitter=US] [--seed N] [--ready-fd FD] [-v]\n"
         "       [--switch-ts dst=IP,interval-ms=N,fcs=T,ptp=0|1,skew=NUM/DEN] [--nice N]\n"
         "       [--realtime on|off] [--raw-group NAME] [--user-conns N] [--user-endpoints N]\n"
         "       [--user-queue-mib N] [--root-endpoints N]\n"
         "The node directory defaults to $QUOR_DEV_DIR, else /dev.\n";
}

// Returns "" on success, "help" as soon as -h or --help is met, and otherwise the message for the
// first error.
std::string parse_options(int argc, char **argv, Options *o) {
  // The node directory redirects a privileged program's device access: only
  // an environment the program may trust counts.
  if (const char *d = secure_getenv("QUOR_DEV_DIR"); d != nullptr && *d != '\0') o->dev_dir = d;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    std::string v;
    // Only the first '=' ends the option name, so --board=dut=a,wire=b keeps the rest as its
    // value.
    size_t eq = a.find('=');
    bool inline_value = a.rfind("--", 0) == 0 && eq != std::string::npos;
    if (inline_value) {
      v = a.substr(eq + 1);
      a = a.substr(0, eq);
    }
    // Yields the inline value, or takes the next argument and moves i past it. That argument is
    // not tested for a leading dash, which lets --nice -5 work.
    auto value = [&](std::string *out) {
      if (inline_value) return (*out = v), true;
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string val;
    if (a == "-v" || a == "--verbose") {
      o->verbose++;
    } else if (a == "-h" || a == "--help") {
      return "help";
    } else if (a == "--board") {
      if (!value(&val)) return "--board needs a value";
      BoardConfig b;
      std::string err = parse_board(val, &b, o->boards.size());
      if (!err.empty()) return err;
      o->boards.push_back(b);
    } else if (a == "--dev-dir") {
      if (!value(&val) || val.empty()) return "--dev-dir needs a directory";
      o->dev_dir = val;
    } else if (a == "--group") {
      if (!value(&val) || val.empty()) return "--group needs a name";
      o->group = val;
    } else if (a == "--raw-group") {
      if (!value(&val) || val.empty()) return "--raw-group needs a name";
      o->raw_group = val;
    } else if (a == "--user-conns") {
      if (!value(&val) || !parse_u32(val, &o->user_conns, 1u << 20) || o->user_conns == 0)
        return "--user-conns is 1 to 1048576";
    } else if (a == "--user-endpoints") {
      if (!value(&val) || !parse_u32(val, &o->user_endpoints, 256) || o->user_endpoints == 0)
        return "--user-endpoints is 1 to 256";
    } else if (a == "--root-endpoints") {
      uint32_t n;
      if (!value(&val) || !parse_u32(val, &n, 256)) return "--root-endpoints is 0 to 256";
      o->root_endpoints = n;
    } else if (a == "--user-queue-mib") {
      uint32_t mib;
      if (!value(&val) || !parse_u32(val, &mib, 1u << 20) || mib == 0) return "--user-queue-mib is 1 to 1048576";
      o->user_queue_bytes = uint64_t{mib} << 20;
    } else if (a == "--poll") {
      if (!value(&val) || (val != "adaptive" && val != "spin")) return "--poll is adaptive or spin";
      o->spin = val == "spin";
    } else if (a == "--spin-us") {
      if (!value(&val) || !parse_u32(val, &o->spin_us, 1000000)) return "bad --spin-us";
    } else if (a == "--endpoints") {
      if (!value(&val) || !parse_u32(val, &o->endpoints, 256) || o->endpoints == 0)
        return "--endpoints is 1 to 256";
    } else if (a == "--product") {
      if (!value(&val) || !parse_u32(val, &o->product, 25)) return "--product is 0 to 25";
    } else if (a == "--impair") {
      if (!value(&val)) return "--impair needs a value";
      std::string err = parse_impair(val, o);
      if (!err.empty()) return err;
    } else if (a == "--nice") {
      uint32_t v;
      if (!value(&val)) return "--nice needs a value";
      // The sign is peeled off because parse_u64 refuses it. The bound of 20 fits the negative
      // side, so a plain 20 passes the parser and is caught after it.
      bool neg = !val.empty() && val[0] == '-';
      if (!parse_u32(neg ? val.substr(1) : val, &v, 20)) return "--nice is -20 to 19";
      o->nice = neg ? -static_cast<int>(v) : static_cast<int>(v);
      if (o->nice > 19) return "--nice is -20 to 19";
    } else if (a == "--realtime") {
      if (!value(&val) || (val != "on" && val != "off")) return "--realtime is on or off";
      o->realtime = val == "on";
    } else if (a == "--switch-ts") {
      if (!value(&val)) return "--switch-ts needs a value (\"on\" for the defaults)";
      std::string err = parse_switch(val == "on" ? "" : val, o);
      if (!err.empty()) return err;
    } else if (a == "--seed") {
      if (!value(&val) || !parse_u64(val, &o->seed, ~uint64_t{0}) || o->seed == 0)
        return "--seed is a non-zero number";
      o->seed_given = true;
    } else if (a == "--ready-fd") {
      uint32_t fd;
      if (!value(&val) || !parse_u32(val, &fd, 65535)) return "bad --ready-fd";
      o->ready_fd = static_cast<int>(fd);
    } else {
      return "unknown option '" + a + "'";
    }
  }
  if (o->boards.empty()) return "at least one --board is needed";
  // 0 can only mean not given, because the option itself refuses it. With 32 endpoints the default
  // is 16; with 1 it is 1.
  if (o->user_endpoints == 0) o->user_endpoints = o->endpoints / 2 > 0 ? o->endpoints / 2 : 1;
  // With 32 endpoints root keeps 4, with 2 to 15 it keeps 1, and with a single one none.
  if (o->root_endpoints < 0) o->root_endpoints = o->endpoints < 2 ? 0 : std::max<uint32_t>(1, o->endpoints / 8);
  // Checked only now because --endpoints may come after --root-endpoints.
  if (o->root_endpoints > o->endpoints) return "--root-endpoints is more than --endpoints";
  // Compares each board with those before it. Equal TAP names are allowed when the dut namespaces
  // differ.
  for (size_t i = 0; i < o->boards.size(); i++)
    for (size_t j = 0; j < i; j++)
      if (o->boards[i].tap == o->boards[j].tap && o->boards[i].dut_ns == o->boards[j].dut_ns)
        return "two boards with TAP " + o->boards[i].tap;
  return "";
}

}  // namespace softadapter
