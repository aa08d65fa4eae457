// The configuration-space files of a model bus, where the board-access
// library and the tools look for them: a FUSE file system served by a
// thread of a child process, mounted in that child's private mount
// namespace over /proc/bus/pci and /sys/bus/pci, so that only the child
// and the programs it starts see it. /dev/mem is masked there too: nothing
// run under it can reach the machine's physical memory. The machine's own
// trees are never written: the mounts hide them.
#pragma once

#include <functional>
#include <string>

#include "devmodel.h"

namespace toolstest {

struct PciFsOptions {
  bool sysfs = true;  // false: /sys/bus/pci is empty, /proc/bus/pci serves
  bool mount = true;  // false: no files at all, only a child (host accesses injected)
};

struct ChildOut {
  int status = -1;  // exit status; -1 when killed or timed out
  std::string out, err;
};

// Runs fn in such a child (output captured); fn's return is the status.
ChildOut with_model_bus(devmodel::ModelBus &bus, const std::function<int()> &fn, PciFsOptions opts = {});

}  // namespace toolstest
