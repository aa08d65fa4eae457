// tool_requests.h - the driver requests of the adapter tools and the
// board-access library, answered from the device model of each board and
// from the daemon's live state.
//
// Place in the chain: decode_request checks them against requests.cpp's
// table like any other; Daemon::handle (control.cpp) passes what its own
// cases do not answer to handle_tool_request, and calls in here from its
// QUOR_SET_RAW and mapping cases for the raw endpoint. Counters move with
// the frames the data path carries (BoardStats); the opener of an endpoint
// is its holder's control connection.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "daemon.h"
#include "quor_driver.h"

namespace softadapter {

using Reply = std::function<void(int err, const void *rec, uint32_t size, const int *fds, int nfds)>;

// Answers a tool request through `reply`; ENOTTY for one it does not know.
// `out` holds the record (`d.size` bytes) to fill.
void handle_tool_request(std::vector<std::unique_ptr<Board>> &boards, Conn &c, const Decoded &d, uint8_t *out,
                         const Reply &reply);

// QUOR_SET_RAW: the handle may map its board's memory from then on.
void tool_set_raw(const Conn &c);

// A KOP_SOFT_REQ_MMAP of a raw handle for the board's memory: answered
// through `reply` (true). False when the request is not for board memory.
bool map_board_memory(Conn &c, const Decoded &d, uint8_t *out, const Reply &reply);

// QUOR_DMABENCH, checked in the loop: 0 and the board's scratch memory, or
// EINVAL (the record's board, size or byte count out of range) or ENOMEM.
int dmabench_prepare(std::vector<std::unique_ptr<Board>> &boards, const vq_dmabench_t &r, uint8_t **scratch);
// The timed copies of a prepared request, off the loop: fills r->cycles.
void dmabench_run(uint8_t *scratch, vq_dmabench_t *r);

// Forgets what a closing connection held (the raw endpoint).
void tool_conn_closed(const Conn &c);

}  // namespace softadapter
