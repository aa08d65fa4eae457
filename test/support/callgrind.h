// What the hand-run benchmarks read from callgrind's output: instructions
// per function, counted inclusively. Header only: the benchmarks that count
// instructions link nothing else for it.
#pragma once

#include <stdio.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>

namespace qel::testnet {

// Inclusive instructions per function (demangled, arguments left out)
// from a callgrind output file; empty when callgrind_annotate cannot run.
inline std::map<std::string, long long> callgrind_inclusive(const std::string &file) {
  std::map<std::string, long long> ir;
  FILE *p = popen(("callgrind_annotate --inclusive=yes --threshold=100 --auto=no " + file + " 2>/dev/null").c_str(), "r");
  if (!p) return ir;
  char line[8192];
  std::regex row(R"(^\s*([0-9,]+)\s+\([^)]*\)\s+(?:\S+?\.\w+|\?\?\?):([^(\s]+))");
  while (fgets(line, sizeof line, p)) {
    std::cmatch m;
    if (!std::regex_search(line, m, row)) continue;
    std::string n = m[1].str();
    n.erase(std::remove(n.begin(), n.end(), ','), n.end());
    // A function may be listed once per spelling of its file name, each
    // time with its whole inclusive cost.
    long long &v = ir[m[2].str()];
    v = std::max(v, std::stoll(n));
  }
  pclose(p);
  return ir;
}

}  // namespace qel::testnet
