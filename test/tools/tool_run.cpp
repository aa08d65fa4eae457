/*
 * Builds a tool's path, runs a command in the dut namespace until it ends, and counts matching
 * lines in its output.
 */
#include "tool_run.h"

#include <cstdlib>
#include <sstream>

namespace toolstest {

std::string tool_path(const std::string &name) {
  const char *b = getenv("QEL_BINARY_DIR");
  return std::string(b ? b : ".") + "/tools/" + name;
}

ToolRun run_in(qel::testnet::NetFixture &net, const std::vector<std::string> &argv,
           const std::vector<std::string> &env) {
  using namespace qel::testnet;
  ToolRun r;
  for (const auto &a : argv) r.what += (r.what.empty() ? "" : " ") + a;
  Process p = net.start(Role::dut, argv, env, "tool");
  Outcome o = p.wait(Millis(60000));
  // Anything but a normal exit keeps the default -1, so a test expecting 0 or 1 also fails when
  // the tool is killed or outlasts the minute.
  if (o.kind == Outcome::Kind::exited) r.status = o.code;
  r.out = p.out();
  r.err = p.err();
  r.what += " -> " + o.message;
  return r;
}

int count_lines(const std::string &text, const std::string &needle) {
  std::istringstream in(text);
  std::string line;
  int n = 0;
  while (std::getline(in, line))
    if (line.find(needle) != std::string::npos) n++;
  return n;
}

}  // namespace toolstest
