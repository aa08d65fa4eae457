// tool_requests.h - the driver requests of the adapter tools and the
// board-access library, answered from the device model of each board and
// from the daemon's live state.
//
// Place in the chain: Daemon::handle offers every decoded request here
// first; what is not a tool request goes on to the datagram path's
// handlers. Counters move with the frames the boards carry (BoardStats);
// the opener of an endpoint is its holder's control connection.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "daemon.h"

namespace softadapter {

const RequestSpec *find_tool_request(uint32_t number);

using Reply = std::function<void(int err, const void *rec, uint32_t size, const int *fds, int nfds)>;

// Answers `d` when it is a tool request (or a mapping of the raw
// endpoint's board memory) and returns true; false leaves it to the
// caller. `out` holds the record (`d.size` bytes) to fill.
bool handle_tool_request(std::vector<std::unique_ptr<Board>> &boards, Conn &c, const Decoded &d, uint8_t *out,
                         const Reply &reply);

// Forgets what a closing connection held (the raw endpoint).
void tool_conn_closed(const Conn &c);

}  // namespace softadapter
