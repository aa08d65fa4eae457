// Host accesses of the board-access library backed by a model bus: the
// I/O-port configuration cycle, physical memory (the extended
// configuration window at the address the model's host bridge names),
// the configuration-space driver's nodes and loads and stores on mapped
// BARs. Installed in a child process by the tests; nothing here reaches
// the machine's own ports, memory or devices.
#pragma once

#include "devmodel.h"

namespace toolstest {

struct ModelHostCounts {
  int port_accesses = 0;
  int mmio_accesses = 0;
};

// Points vek_host at `bus` (which must outlive every access).
void install_model_host(devmodel::ModelBus &bus);
const ModelHostCounts &model_host_counts();

}  // namespace toolstest
