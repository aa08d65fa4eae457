// netstat -m's figures from the stack's mbuf zones (netstat_zones.cpp).
#pragma once

#include "bsd/netstat/netstat_data.h"

namespace bsd::ns {

// Fills the record from the zones; false before the zones exist.
bool ns_stack_mbufs(ns_mbufs *out);

}  // namespace bsd::ns
