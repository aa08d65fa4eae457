// requests.h - decoding of request messages from client connections.
//
// Place in the chain: the daemon reads one message from a control
// connection -> decode_request checks framing and the record size the
// request needs -> the daemon's handler works on a record known to be big
// enough. Pure, so it can be fuzzed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kop_soft.h"

namespace softadapter {

struct RequestSpec {
  uint32_t number;
  uint32_t in;   // record bytes the request reads
  uint32_t out;  // record bytes the reply writes
  bool root;     // only root may issue it
};

// nullptr for a request the adapter does not know.
const RequestSpec *find_request(uint32_t number);

struct Decoded {
  const RequestSpec *spec;
  uint32_t request;
  const uint8_t *record;  // `size` bytes inside the message
  uint32_t size;
};

// 0; EPROTO (not a message of ours: bad magic or size); ENOTTY (unknown
// request); EFAULT (record too small for the request).
int decode_request(const uint8_t *msg, size_t len, Decoded *out);

}  // namespace softadapter
