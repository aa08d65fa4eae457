// libqeltcp as a shared object: it exports exactly libqel's interface plus
// the TCP channel interface (the stack inside stays hidden) and links the
// netlink libraries its host monitor uses.

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <set>
#include <sstream>
#include <string>

namespace {

// Without QEL_BINARY_DIR the path is relative to the current directory, so the test must then run
// from the build root.
std::string build_path(const std::string &rel) {
  const char *dir = getenv("QEL_BINARY_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/" + rel;
}

// Columns count from 0. A line with too few words adds nothing, and repeated words collapse into
// one.
std::set<std::string> words_of(const std::string &cmd, int column) {
  std::set<std::string> out;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char line[1024];
  while (fgets(line, sizeof line, p) != nullptr) {
    std::istringstream f(line);
    std::string w;
    for (int i = 0; i <= column && f >> w; i++)
      if (i == column) out.insert(w);
  }
  pclose(p);
  return out;
}

// Names without their version suffix.
std::set<std::string> exported(const std::string &lib) {
  std::set<std::string> out;
  // The posix format puts the symbol name first, hence column 0. A name without '@' stays whole,
  // since find then returns npos.
  for (const std::string &s : words_of("nm -D --defined-only --format=posix " + lib, 0))
    out.insert(s.substr(0, s.find('@')));
  return out;
}

TEST(TcpChannelLibrary, ExportsLibqelsInterfaceAndTheChannelCalls) {
  std::set<std::string> datagram = exported(build_path("libqel/libqel.so"));
  // A failed nm yields an empty set, and the count checks below would pass on it without proving
  // anything.
  ASSERT_FALSE(datagram.empty());
  const std::set<std::string> channel = {"qel_ext_listen",   "qel_ext_accept",  "qel_ext_send",
                                         "qel_ext_recv",     "qel_ext_recvmsg", "qel_ext_poll",
                                         "qel_ext_getchopt", "qel_ext_setchopt", "qel_ext_channel_type"};
  std::set<std::string> want = datagram;
  for (const std::string &n : channel) {
    EXPECT_EQ(datagram.count(n), 0u) << n << " in libqel";
    want.insert(n);
  }
  // Equality catches both a missing call and an extra symbol leaking from the stack.
  EXPECT_EQ(exported(build_path("libqel/libqeltcp.so")), want);
}

TEST(TcpChannelLibrary, LinksTheNetlinkLibraries) {
  // In "0x1 (NEEDED) Shared library: [libnl-3.so.200]" the name is word 4, and tr strips its
  // brackets.
  std::set<std::string> needed =
      words_of("readelf -d " + build_path("libqel/libqeltcp.so") + " | grep NEEDED | tr -d '[]'", 4);
  EXPECT_EQ(needed.count("libnl-3.so.200"), 1u);
  EXPECT_EQ(needed.count("libnl-route-3.so.200"), 1u);
}

}  // namespace
