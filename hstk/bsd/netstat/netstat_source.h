// The stack's data source for netstat and arp (netstat_source.cpp).
#pragma once

#include "bsd/netstat/netstat_data.h"

namespace bsd::ns {

// The stack's tables, copied under their locks.
const ns_source &ns_stack_source();

}  // namespace bsd::ns

namespace bsd {

// Start-up hook: installs the stack's source once its tables exist.
void ns_stack_source_init(const void *unused);

}  // namespace bsd
