/*
 * Calls a utility's main function in this process, catches what it prints in a memory stream, and
 * picks that text apart. netstat, arp and sysctl add the program name and go through run; rows and
 * counter split captured text into lines, counter then trying matches_line on them in turn.
 * SysctlSetting reads the old value when built and writes it back when destroyed, so settings of
 * the same name must nest.
 */
#include "tool_run.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "bsd/unet_cmd/unet_cmd_io.h"
#include "bsd/unet_cmd/unet_server.h"

namespace toolrun {

Out run(int (*fn)(int, char **), std::vector<std::string> words) {
  std::vector<char *> argv;
  for (auto &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  Out o{};
  {
    bsd::cmd_output_scope scope(f);
    o.status = fn(static_cast<int>(words.size()), argv.data());
  }
  // buf and len are settled only by the close, which must follow the end of the redirection.
  std::fclose(f);
  o.text.assign(buf, len);
  std::free(buf);
  return o;
}
Out netstat(std::vector<std::string> args) {
  args.insert(args.begin(), "netstat");
  return run(netstat_main, args);
}
Out arp(std::vector<std::string> args) {
  args.insert(args.begin(), "arp");
  return run(arp_main, args);
}
Out sysctl(std::vector<std::string> args) {
  args.insert(args.begin(), "sysctl");
  return run(sysctl_main, args);
}

std::vector<std::string> lines(const std::string &s) {
  std::vector<std::string> v;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

std::vector<std::string> words(const std::string &line) {
  std::vector<std::string> v;
  std::istringstream in(line);
  for (std::string w; in >> w;) v.push_back(w);
  return v;
}

std::vector<std::vector<std::string>> rows(const std::string &text, const std::string &key, size_t at) {
  std::vector<std::vector<std::string>> out;
  for (const std::string &l : lines(text)) {
    auto w = words(l);
    if (w.size() > at && w[at] == key) out.push_back(w);
  }
  return out;
}

bool matches_line(const char *p, const char *s, unsigned long *num) {
  if (!*p) return !*s;
  if (*p == '#') {
    char *end;
    // strtoul would also accept leading blanks or a sign, so a digit is required first.
    if (!std::isdigit(static_cast<unsigned char>(*s))) return false;
    *num = std::strtoul(s, &end, 10);
    return matches_line(p + 1, end, num);
  }
  if (*p == '\\' && p[1]) return *s == p[1] && matches_line(p + 2, s + 1, num);
  if (*p == '(') {
    const char *close = std::strchr(p, ')');
    size_t n = static_cast<size_t>(close - p - 1);
    // Tries the optional text first and falls back to leaving it out: for "entr(y)(ies)" against
    // "entries", y fails and is skipped, then ies matches.
    if (std::strncmp(s, p + 1, n) == 0 && matches_line(close + 1, s + n, num)) return true;
    return matches_line(close + 1, s, num);
  }
  return *p == *s && matches_line(p + 1, s + 1, num);
}

unsigned long counter(const std::string &proto, const std::string &pattern) {
  for (const std::string &l : lines(netstat({"-s", "-p", proto}).text)) {
    unsigned long n = 0;
    if (matches_line(pattern.c_str(), l.c_str(), &n)) return n;
  }
  return 0;
}


SysctlSetting::SysctlSetting(const std::string &name, const std::string &value) : name_(name) {
  Out o = sysctl({"-n", name});
  // -n prints the bare value, so its first line can be written back as it stands.
  old_ = o.text.substr(0, o.text.find('\n'));
  Out set = sysctl({name + "=" + value});
  EXPECT_EQ(set.status, 0) << set.text;
}

SysctlSetting::~SysctlSetting() { sysctl({name_ + "=" + old_}); }

}  // namespace toolrun
