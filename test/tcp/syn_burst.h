// Small frames into a receiver from the peer namespace: a burst of TCP
// SYNs with a wrong checksum (every receiver drops them), written to the
// peer's interface as fast as it takes them, then a real connection to the
// same port, timed. Used by tcp_burst_test and tcp_bench.
#pragma once

#include <cstdint>
#include <string>

#include "netfixture.h"

namespace tcptest {

struct SynBurst {
  std::string error;       // empty when the burst went and the connection was answered
  double send_s = 0;       // the burst's writing
  double connect_ms = 0;   // from the burst's last frame to the connection answered
  double frames_per_s = 0; // the burst over the time until the connection was answered
};

// n frames from the peer's address and MAC to addr:port (whose MAC the
// peer's kernel must have learnt), then a connect bounded by timeout.
SynBurst syn_burst(qel::testnet::NetFixture &net, const char *addr, uint16_t port, int n,
                   qel::testnet::Millis timeout);

}  // namespace tcptest
