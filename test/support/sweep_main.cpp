// qel_testnet_sweep: removes test-network namespaces whose owning process
// is gone, and prints their names. Live owners and the fixed-prefix network
// of scripts/testnet are left alone.
#include "netfixture.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1) {
    std::fprintf(stderr, "usage: %s\n", argv[0]);
    return std::strcmp(argv[1], "--help") == 0 ? 0 : 2;
  }
  std::vector<std::string> removed;
  qel::testnet::sweep(&removed);
  for (const auto& n : removed) std::printf("removed %s\n", n.c_str());
  return 0;
}
