// Running the in-process utilities from a test and reading what they
// print: the captured output and status, rows split into words, counter
// lines of netstat -s, and sysctl settings held for a scope.
#pragma once

#include <string>
#include <vector>

namespace toolrun {

struct Out {
  int status;
  std::string text;
};

// Runs a utility (or a command of the server) with its output captured.
Out run(int (*fn)(int, char **), std::vector<std::string> words);
Out netstat(std::vector<std::string> args);
Out arp(std::vector<std::string> args);
Out sysctl(std::vector<std::string> args);

std::vector<std::string> lines(const std::string &s);
std::vector<std::string> words(const std::string &line);
// The rows (split into words) whose word number `at` is key.
std::vector<std::vector<std::string>> rows(const std::string &text, const std::string &key, size_t at = 0);

// Matches a whole line against a pattern where "#" stands for a number
// (taken into *num; one per pattern) and "(x)" for an optional "x", as the
// plural forms of the counter lines need; "\\" takes the next character as
// it stands.
bool matches_line(const char *pattern, const char *line, unsigned long *num);
// A counter of netstat -s: the number on the protocol's line that matches
// pattern; 0 when none does (a histogram line appears with its first
// message).
unsigned long counter(const std::string &proto, const std::string &pattern);

// Sets a sysctl through the utility for the scope's life.
class SysctlSetting {
 public:
  SysctlSetting(const std::string &name, const std::string &value);
  ~SysctlSetting();
  SysctlSetting(const SysctlSetting &) = delete;
  SysctlSetting &operator=(const SysctlSetting &) = delete;

 private:
  std::string name_, old_;
};

}  // namespace toolrun
