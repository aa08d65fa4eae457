// The SYN cache: a listener's half-open connections are small entries
// here, not sockets, until the handshake's final ACK arrives; SYN|ACKs are
// retransmitted from the cache. The cache is a hash of buckets, each with
// its lock and its retransmission timer; a full bucket gives up its oldest
// entry, a full cache drops the SYN. There are no SYN cookies.
#pragma once

#include "bsd/netinet/in_pcb.h"
#include "bsd/netinet/tcp_var.h"
#include "bsd/sys/callout.h"

namespace bsd {

struct syncache {
  TAILQ_ENTRY(syncache) sc_hash;
  in_conninfo sc_inc;        // addresses and ports
  int sc_rxttime;            // ticks of the next SYN|ACK
  u_int sc_rxmits;           // SYN|ACKs sent so far
  uint32_t sc_tsreflect;     // the peer's timestamp to echo
  tcp_seq sc_irs;
  tcp_seq sc_iss;
  mbuf *sc_ipopts;           // source route to answer along
  u_long sc_wnd;             // window offered in the SYN|ACK
  uint16_t sc_peer_mss;      // 0 when the SYN named none
  uint8_t sc_ip_ttl;
  uint8_t sc_ip_tos;
  uint8_t sc_requested_s_scale;  // peer's shift
  uint8_t sc_requested_r_scale;  // ours
  uint16_t sc_usermss;       // the listener's MSS cap, 0: none
  u_int sc_flags;
};
constexpr u_int SCF_NOOPT = 0x01;
constexpr u_int SCF_WINSCALE = 0x02;
constexpr u_int SCF_TIMESTAMP = 0x04;
constexpr u_int SCF_UNREACH = 0x10;
constexpr u_int SCF_SACK = 0x80;

struct syncache_head {
  mtx sch_mtx;
  TAILQ_HEAD(sch_head, syncache) sch_bucket;
  callout sch_timer;
  int sch_nextc;             // ticks of the earliest retransmission
  u_int sch_length;
};

void syncache_init();
// A SYN for listener inp (locked with tcbinfo; both are released here).
// The mbuf is consumed.
void syncache_add(in_conninfo *inc, tcpopt *to, tcphdr *th, inpcb *inp, socket **lsop, mbuf *m);
// The handshake's ACK for a listener: 1 when it matched an entry (*lsop is
// then the new socket, or null when none could be made), 0 when it did not
// (the caller answers with a RST), -1 when it matched but the listener's
// queue is full: the entry stays, for the peer's next segment (or the
// SYN|ACK sent again) to complete once the program has accepted, and the
// caller drops the segment as Linux does.
int syncache_expand(in_conninfo *inc, tcpopt *to, tcphdr *th, socket **lsop, mbuf *m);
void syncache_chkrst(in_conninfo *inc, tcphdr *th);
void syncache_badack(in_conninfo *inc);
void syncache_unreach(in_conninfo *inc, tcphdr *th);
int syncache_pcbcount();
// Calls f with the addresses of every half-open connection, each bucket
// under its lock (the in-process netstat lists them as SYN_RCVD). f must
// not enter the cache.
void syncache_foreach(void (*f)(const in_conninfo *inc, void *arg), void *arg);
// net.inet.tcp.syncache.rst_on_sock_fail: answer with a RST when the
// handshake completed but no socket could be made.
int tcp_syncache_rst_on_sock_fail();

}  // namespace bsd
