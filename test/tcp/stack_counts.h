// Counts inside the stack for tests that otherwise see only the host's
// headers (the stack's define the same socket names): connections, what
// every allocation zone and kernel malloc type has out; and settings:
// the TIME_WAIT length, the lowest retransmission time-out, slow progress
// steps.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tcptest {

// TCP control blocks and TIME_WAIT records alive.
int stack_tcp_connections();
// The states of the TCP connections alive, for messages ("ESTABLISHED 2,
// TIME_WAIT 1").
std::string stack_tcp_states();
// Each zone's and malloc type's items out, by name (mbuf caches left out;
// the interface driver's filter references among them).
std::vector<std::pair<std::string, int64_t>> stack_allocations();
// Sets the maximum segment lifetime (TIME_WAIT lasts twice that); the
// previous value. Milliseconds.
int stack_set_msl_ms(int ms);
// Sets the lowest retransmission time-out of connections made from now
// on; the previous value. Milliseconds.
int stack_set_rexmit_min_ms(int ms);
// Makes every step of the stack's progress thread last ms longer (0: as
// it is), as a loaded machine would.
void stack_slow_progress_steps(int ms);

}  // namespace tcptest
