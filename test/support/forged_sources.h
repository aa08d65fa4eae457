// The peer's side of an echo in dut that also hears forged sources: a real
// peer's round trips quiet and then while a raw socket on the peer sends 50
// datagrams a second from absent hosts (198.18.0.100-249), then the first
// datagram of a real peer dut's host has never heard of. Shared by the
// library's echo and an echo under the launcher.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "netfixture.h"

namespace qel::testnet {

struct ForgedRun {
  std::vector<double> quiet, forged_phase;  // round trips (us); -1 lost (unanswered 10 s after the last send)
  uint64_t forged = 0;                      // forged datagrams sent
  bool newcomer_answered = false;
  std::string error;  // empty when the peer's sockets were made
};

// Runs the peer's side against the echo at `echo` and ends with "stop" to
// it. `gone` (the echo ended) cuts the round trips short.
ForgedRun run_forged_sources(NetFixture& net, const sockaddr_in& echo, const std::atomic<bool>& gone);

// The forged sources' addresses (network order).
const std::vector<uint32_t>& forged_sources();

// Round trips of `v` lost.
long lost(const std::vector<double>& v);

// The real peer's p50 and p99, quiet and among the forged sources.
std::string figures(const ForgedRun& run);

}  // namespace qel::testnet
