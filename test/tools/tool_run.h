// Runs an adapter tool and collects what it printed.
#pragma once

#include <string>
#include <vector>

#include "netfixture.h"

namespace toolstest {

struct ToolRun {
  int status = -1;  // exit status; -1 when it did not exit by itself
  std::string out, err;
  std::string what;  // for failure messages
};

// The built tool's path.
std::string tool_path(const std::string &name);

// Runs argv in the dut namespace of `net` and waits (bounded).
ToolRun run_in(qel::testnet::NetFixture &net, const std::vector<std::string> &argv,
           const std::vector<std::string> &env = {});

// Lines of `text` containing `needle`.
int count_lines(const std::string &text, const std::string &needle);

}  // namespace toolstest
