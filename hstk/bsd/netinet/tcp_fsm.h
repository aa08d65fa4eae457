// The connection states (RFC 793) with their FreeBSD numbers, which the
// teardown agent reads from the shared control blocks, and the flags each
// state puts on an outgoing segment.
#pragma once

#include "bsd/netinet/tcp.h"

namespace bsd {

constexpr int TCP_NSTATES = 11;

constexpr int TCPS_CLOSED = 0;
constexpr int TCPS_LISTEN = 1;
constexpr int TCPS_SYN_SENT = 2;
constexpr int TCPS_SYN_RECEIVED = 3;
constexpr int TCPS_ESTABLISHED = 4;
constexpr int TCPS_CLOSE_WAIT = 5;
constexpr int TCPS_FIN_WAIT_1 = 6;
constexpr int TCPS_CLOSING = 7;
constexpr int TCPS_LAST_ACK = 8;
constexpr int TCPS_FIN_WAIT_2 = 9;
constexpr int TCPS_TIME_WAIT = 10;

// A connection has been synchronised once it left SYN_RECEIVED.
constexpr bool TCPS_HAVERCVDSYN(int s) { return s >= TCPS_SYN_RECEIVED; }
constexpr bool TCPS_HAVEESTABLISHED(int s) { return s >= TCPS_ESTABLISHED; }
// The peer's FIN has arrived: it will send nothing more.
constexpr bool tcps_peer_closed(int s) {
  return s == TCPS_CLOSE_WAIT || s == TCPS_CLOSING || s == TCPS_LAST_ACK || s == TCPS_TIME_WAIT;
}

// Flags of a segment sent in each state; FIN is added by tcp_output only
// once the send buffer has been drained to the FIN's sequence number.
inline constexpr uint8_t tcp_outflags[TCP_NSTATES] = {
    TH_RST | TH_ACK,  // CLOSED
    0,                // LISTEN
    TH_SYN,           // SYN_SENT
    TH_SYN | TH_ACK,  // SYN_RECEIVED
    TH_ACK,           // ESTABLISHED
    TH_ACK,           // CLOSE_WAIT
    TH_FIN | TH_ACK,  // FIN_WAIT_1
    TH_FIN | TH_ACK,  // CLOSING
    TH_FIN | TH_ACK,  // LAST_ACK
    TH_ACK,           // FIN_WAIT_2
    TH_ACK,           // TIME_WAIT
};

inline constexpr const char *tcpstates[TCP_NSTATES] = {
    "CLOSED",     "LISTEN",  "SYN_SENT", "SYN_RCVD",   "ESTABLISHED", "CLOSE_WAIT",
    "FIN_WAIT_1", "CLOSING", "LAST_ACK", "FIN_WAIT_2", "TIME_WAIT",
};

}  // namespace bsd
