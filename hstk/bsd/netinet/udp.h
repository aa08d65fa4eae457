// The UDP header.
#pragma once

#include "bsd/sys/kdefs.h"

namespace bsd {

struct __attribute__((packed)) udphdr {
  uint16_t uh_sport;
  uint16_t uh_dport;
  uint16_t uh_ulen;
  uint16_t uh_sum;
};
static_assert(sizeof(udphdr) == 8, "udp header layout");

}  // namespace bsd
