// Sequence-number arithmetic modulo 2^32 (RFC 793 and RFC 1982 style) and
// the timestamp clock.
//
// Two sequence numbers compare by the sign of their 32-bit difference, so
// every comparison is valid only for values less than 2^31 apart, which
// the window limits guarantee.
#pragma once

#include "bsd/netinet/tcp.h"
#include "bsd/sys/kernel.h"

namespace bsd {

constexpr bool SEQ_LT(tcp_seq a, tcp_seq b) { return static_cast<int32_t>(a - b) < 0; }
constexpr bool SEQ_LEQ(tcp_seq a, tcp_seq b) { return static_cast<int32_t>(a - b) <= 0; }
constexpr bool SEQ_GT(tcp_seq a, tcp_seq b) { return static_cast<int32_t>(a - b) > 0; }
constexpr bool SEQ_GEQ(tcp_seq a, tcp_seq b) { return static_cast<int32_t>(a - b) >= 0; }
constexpr tcp_seq SEQ_MIN(tcp_seq a, tcp_seq b) { return SEQ_LT(a, b) ? a : b; }
constexpr tcp_seq SEQ_MAX(tcp_seq a, tcp_seq b) { return SEQ_GT(a, b) ? a : b; }

// Timestamps compare the same way (RFC 7323 PAWS).
constexpr bool TSTMP_LT(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
constexpr bool TSTMP_GT(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }
constexpr bool TSTMP_GEQ(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) >= 0; }

// The timestamp clock ticks with the stack's clock: one tick of 10 ms,
// inside the 1 ms .. 1 s range RFC 7323 asks for.
inline uint32_t tcp_ts_getticks() { return static_cast<uint32_t>(ticks); }

// A timestamp older than this (24 days of ticks) no longer protects
// against wrapped sequence numbers (RFC 7323, 5.5).
constexpr int TCP_PAWS_IDLE = 24 * 24 * 60 * 60 * 100;

}  // namespace bsd
