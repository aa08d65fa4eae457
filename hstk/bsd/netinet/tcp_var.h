// The TCP control block and what hangs off it: the reassembly queue, the
// SACK scoreboard, the options of a segment, the statistics, the settings
// under net.inet.tcp, and the entry points of the TCP files.
//
// The control block is shared with the connection-teardown agent: each
// one is an entry of the agent's region (or of the private fallback zone),
// and the agent reads t_state, the send sequence variables and the tail
// (ports, addresses, marker, zone) of a process that has died. Those
// offsets are the agent's format and are pinned below against it.
//
// Locking: a control block is guarded by its inpcb's lock; the lists of
// connections by tcbinfo's lock, which is taken first.
#pragma once

#include "bsd/netinet/cc/cc.h"
#include "bsd/netinet/tcp.h"
#include "bsd/netinet/tcp_fsm.h"
#include "bsd/netinet/tcp_seq.h"
#include "bsd/netinet/tcp_timer.h"
#include "bsd/sys/hhook.h"
#include "bsd/sys/osd.h"
#include "bsd/sys/queue.h"
#include "tools/qela.h"

namespace bsd {

struct inpcb;
struct inpcbinfo;
struct mbuf;
struct socket;
struct sockopt;
struct sockaddr;
struct thread;
struct ip;
struct uma_zone;
struct in_conninfo;
struct tcptw;

// ---- reassembly queue ------------------------------------------------------------------
// Out-of-order segments, in sequence order, without overlaps.
struct tseg_qent {
  LIST_ENTRY(tseg_qent) tqe_q;
  tcp_seq tqe_seq;    // first data byte
  int tqe_len;        // data bytes
  uint8_t tqe_flags;  // TH_FIN when the peer's FIN follows the data
  mbuf *tqe_m;        // the data (headers already trimmed off)
};
LIST_HEAD(tsegqe_head, tseg_qent);

// ---- SACK ------------------------------------------------------------------------------
constexpr int MAX_SACK_BLKS = 6;  // blocks the receiver remembers
constexpr int TCP_MAX_SACK = 4;   // blocks that fit in one segment's options

struct sackblk {
  tcp_seq start;
  tcp_seq end;
};

// A hole of the sender's scoreboard: bytes the peer has not reported.
struct sackhole {
  tcp_seq start;
  tcp_seq end;
  tcp_seq rxmit;     // next byte of the hole to retransmit
  sackhole *next;
  sackhole *prev;
};
struct sackhole_head {
  sackhole *first;
  sackhole *last;
};

struct sackhint {
  sackhole *nexthole;     // where the next retransmission comes from
  int sack_bytes_rexmit;  // bytes retransmitted from holes in this episode
  tcp_seq last_sack_ack;  // highest SACKed byte last reported
  int ispare;
};

// ---- the control block -------------------------------------------------------------------
struct tcpcb {
  tsegqe_head t_segq;          // reassembly queue
  void *t_pspare[2];
  int t_segqlen;               // its length in segments
  int t_dupacks;               // consecutive duplicate ACKs
  tcp_timer *t_timers;
  inpcb *t_inpcb;
  int t_state;                 // TCPS_*: read by the agent
  u_int t_flags;               // TF_*
  void *t_vnet;

  tcp_seq snd_una;             // oldest unacknowledged: read by the agent
  tcp_seq snd_max;             // highest sent: read by the agent
  tcp_seq snd_nxt;             // next to send: read by the agent
  tcp_seq snd_up;              // urgent pointer
  tcp_seq snd_wl1;             // sequence of the last window update
  tcp_seq snd_wl2;             // acknowledgement of the last window update
  tcp_seq iss;                 // initial send sequence
  tcp_seq irs;                 // initial receive sequence
  tcp_seq rcv_nxt;             // next expected
  tcp_seq rcv_adv;             // right edge of the advertised window
  u_long rcv_wnd;              // receive window
  tcp_seq rcv_up;              // receive urgent pointer
  u_int t_rcvtime;             // ticks of the last segment received
  u_long snd_wnd;              // peer's window
  u_long snd_cwnd;             // congestion window
  u_long snd_ssthresh;         // slow-start threshold
  tcp_seq snd_recover;         // snd_max when recovery began (NewReno)
  u_int t_maxopd;              // MSS plus options
  u_int t_starttime;           // ticks at establishment
  u_int t_rtttime;             // ticks when the timed segment left (0: none timed)
  tcp_seq t_rtseq;             // sequence of the timed segment
  int t_rxtcur;                // current retransmission time-out
  u_int t_maxseg;              // MSS
  int t_srtt;                  // smoothed RTT (ticks << TCP_RTT_SHIFT)
  int t_rttvar;                // RTT variance (ticks << TCP_RTTVAR_SHIFT)
  int t_rxtshift;              // retransmissions so far (backoff index)
  u_int t_rttmin;              // lowest RTO allowed
  u_int t_rttbest;
  int t_softerror;             // error kept for the user if the connection dies
  u_long t_rttupdated;         // RTT samples taken
  u_long max_sndwnd;           // largest window the peer offered
  char t_oobflags;             // TCPOOB_*
  char t_iobc;                 // the out-of-band byte
  u_char snd_scale;            // peer's window shift
  u_char rcv_scale;            // our window shift
  u_char request_r_scale;      // the shift we ask for in our SYN
  u_char snd_limited;          // segments sent by limited transmit
  uint16_t t_pad0;
  uint32_t ts_recent;          // peer's last timestamp worth echoing
  u_int ts_recent_age;         // ticks when it was taken
  uint32_t ts_offset;          // our timestamps' random offset
  tcp_seq last_ack_sent;
  tcp_seq snd_recover_prev;    // for undoing a spurious retransmission
  u_long snd_cwnd_prev;
  u_long snd_ssthresh_prev;
  u_int t_badrxtwin;           // ticks until which a retransmission may be undone
  int t_rttlow;                // lowest RTT seen
  int snd_numholes;            // holes in the scoreboard
  tcp_seq snd_fack;            // highest SACKed byte + 1
  sackhole_head snd_holes;     // the scoreboard, in sequence order
  int rcv_numsacks;            // blocks in sackblks
  tcp_seq sack_newdata;        // new data of this recovery starts here
  sackblk sackblks[MAX_SACK_BLKS];  // what we report to the peer, newest first
  struct sackhint sackhint;
  uint32_t rfbuf_ts;           // receive-buffer autosizing: start of the measure
  int rfbuf_cnt;               // bytes received since
  int t_bytes_acked;
  int t_sndzerowin;
  struct cc_algo *cc_algo;           // congestion control of this connection
  cc_var *ccv;                 // points at t_ccv
  cc_var t_ccv;
  tcpcb *t_reap_next;          // discarded blocks waiting for the wheel to pass
  u_int t_challenge_ticks;     // start of the second of the challenge ACKs counted
  u_int t_challenge_cnt;       // challenge ACKs sent in that second
  // The connection's own keepalive settings (TCP_KEEPIDLE, TCP_KEEPINTVL,
  // TCP_KEEPCNT), ticks and a count; 0: the sysctl's.
  u_int t_keepidle;
  u_int t_keepintvl;
  u_int t_keepcnt;
  u_int t_usermss;             // the application's MSS cap (TCP_MAXSEG), 0: none
  u_int t_sndrexmitpack;       // segments sent again (TCP_INFO's total_retrans)
  u_int t_ackedmany;           // 2^30 bytes acknowledged: snd_una - iss may wrap from now on
  struct osd t_osd;            // the helpers' data of this connection (khelp)
  uint8_t t_pad1[8];           // up to the agent tail at 520

  // The stack's addition, written for the agent (its region entry format):
  uint16_t fport;              // network order; 0 until ESTABLISHED
  uint16_t lport;
  uint32_t magic;              // QELA_TCPCB_MAGIC while live, 0 once discarded
  uint32_t faddr;              // network order; 0 until ESTABLISHED
  uint32_t laddr;
  uint8_t zone;                // 1: agent-shared zone, 2: private fallback zone
  uint8_t _pad3[7];
  uint64_t _pad2[9];
};

// The agent's format.
static_assert(offsetof(tcpcb, t_state) == QELA_TCPCB_T_STATE, "agent reads t_state here");
static_assert(offsetof(tcpcb, snd_una) == QELA_TCPCB_SND_UNA, "agent reads snd_una here");
static_assert(offsetof(tcpcb, snd_max) == QELA_TCPCB_SND_MAX, "agent reads snd_max here");
static_assert(offsetof(tcpcb, snd_nxt) == QELA_TCPCB_SND_NXT, "agent reads snd_nxt here");
static_assert(offsetof(tcpcb, fport) == QELA_TCPCB_TAIL + offsetof(qela_tcpcb_tail, fport), "agent tail");
static_assert(offsetof(tcpcb, lport) == QELA_TCPCB_TAIL + offsetof(qela_tcpcb_tail, lport), "agent tail");
static_assert(offsetof(tcpcb, magic) == QELA_TCPCB_TAIL + offsetof(qela_tcpcb_tail, magic), "agent tail");
static_assert(offsetof(tcpcb, faddr) == QELA_TCPCB_TAIL + offsetof(qela_tcpcb_tail, faddr), "agent tail");
static_assert(offsetof(tcpcb, laddr) == QELA_TCPCB_TAIL + offsetof(qela_tcpcb_tail, laddr), "agent tail");
static_assert(offsetof(tcpcb, zone) == QELA_TCPCB_TAIL + offsetof(qela_tcpcb_tail, zone), "agent tail");
static_assert(offsetof(tcpcb, _pad2) == QELA_TCPCB_TAIL + offsetof(qela_tcpcb_tail, _pad2), "agent tail");
static_assert(sizeof(tcpcb) == QELA_TCPCB_SIZE, "agent entry: the tcpcb comes first, 616 bytes");
static_assert(sizeof(int) == 4 && sizeof(tcp_seq) == 4, "agent reads 32-bit fields");

// Timer `which` (TT_*) of a connection and its handler.
[[noreturn]] void tcp_timer_bad(int which);
inline callout *tcp_timer_of(tcpcb *tp, int which, void (**fn)(void *)) {
  tcp_timer *tt = tp->t_timers;
  switch (which) {
    case TT_DELACK:
      *fn = tcp_timer_delack;
      return &tt->tt_delack;
    case TT_REXMT:
      *fn = tcp_timer_rexmt;
      return &tt->tt_rexmt;
    case TT_PERSIST:
      *fn = tcp_timer_persist;
      return &tt->tt_persist;
    case TT_KEEP:
      *fn = tcp_timer_keep;
      return &tt->tt_keep;
    case TT_2MSL:
      *fn = tcp_timer_2msl;
      return &tt->tt_2msl;
  }
  tcp_timer_bad(which);
}

// Arms timer `which` to fire after `delta` ticks, or stops it for delta 0.
// Connection locked.
inline void tcp_timer_activate(tcpcb *tp, int which, u_int delta) {
  void (*fn)(void *);
  callout *c = tcp_timer_of(tp, which, &fn);
  if (delta == 0)
    callout_stop(c);
  else
    callout_reset(c, static_cast<int>(delta), fn, tp);
}

// Whether timer `which` is armed. Connection locked.
inline int tcp_timer_active(tcpcb *tp, int which) {
  void (*fn)(void *);
  return callout_pending(tcp_timer_of(tp, which, &fn));
}

// One zone item: the control block (with its congestion-control
// variables and its helpers' data), then its timers. Exactly one entry of
// the agent's region.
struct tcpcb_mem {
  tcpcb tcb;
  tcp_timer tt;
  uint8_t t_spare[QELA_ENTRY_SIZE - sizeof(tcpcb) - sizeof(tcp_timer)];
};
static_assert(sizeof(tcpcb_mem) == QELA_ENTRY_SIZE, "agent entry size");
static_assert(offsetof(tcpcb_mem, tcb) == 0, "agent entry starts with the tcpcb");

// ---- helper hook points ------------------------------------------------------------------
// EST_IN runs where a connection processes an acknowledgement (from the
// handshake's last ACK on; not for in-order data that acknowledges
// nothing new), EST_OUT for each segment it sends; the functions get a
// tcp_hhook_data and their helper's data of the connection.
constexpr int32_t HHOOK_TCP_EST_IN = 0;
constexpr int32_t HHOOK_TCP_EST_OUT = 1;
constexpr int32_t HHOOK_TCP_LAST = HHOOK_TCP_EST_OUT;

struct tcpopt;
struct tcp_hhook_data {
  tcpcb *tp;
  tcphdr *th;   // as tcp_input has it (host order), or as it goes out
  tcpopt *to;
  long len;     // data bytes sent (EST_OUT)
  int tso;      // 0: the stack sends no TSO segments
};

// The points, registered by tcp_init; before that (or when it failed) a
// point that never has functions.
extern hhook_head *V_tcp_hhh[HHOOK_TCP_LAST + 1];
// Runs point id's functions (out of line: the rare case).
void tcp_hhook_run(int32_t id, tcpcb *tp, tcphdr *th, tcpopt *to, long len, int tso);

// TCP's hook points: without functions, two loads and a branch never
// taken. Connection locked.
inline void hhook_run_tcp_est_in(tcpcb *tp, tcphdr *th, tcpopt *to) {
  if (__builtin_expect(hhook_head_has_hooks(V_tcp_hhh[HHOOK_TCP_EST_IN]), 0))
    tcp_hhook_run(HHOOK_TCP_EST_IN, tp, th, to, 0, 0);
}
inline void hhook_run_tcp_est_out(tcpcb *tp, tcphdr *th, tcpopt *to, long len, int tso) {
  if (__builtin_expect(hhook_head_has_hooks(V_tcp_hhh[HHOOK_TCP_EST_OUT]), 0))
    tcp_hhook_run(HHOOK_TCP_EST_OUT, tp, th, to, len, tso);
}

// t_flags
constexpr u_int TF_ACKNOW = 0x00000001;        // ACK at once
constexpr u_int TF_DELACK = 0x00000002;        // ACK, but try to delay it
constexpr u_int TF_NODELAY = 0x00000004;       // no Nagle
constexpr u_int TF_NOOPT = 0x00000008;         // no options in our SYN
constexpr u_int TF_SENTFIN = 0x00000010;
constexpr u_int TF_REQ_SCALE = 0x00000020;     // we ask for window scaling
constexpr u_int TF_RCVD_SCALE = 0x00000040;    // the peer agreed
constexpr u_int TF_REQ_TSTMP = 0x00000080;
constexpr u_int TF_RCVD_TSTMP = 0x00000100;
constexpr u_int TF_SACK_PERMIT = 0x00000200;   // both sides allow SACK
constexpr u_int TF_NEEDSYN = 0x00000400;       // send SYN (implied open)
constexpr u_int TF_NEEDFIN = 0x00000800;       // send FIN (implied close)
constexpr u_int TF_NOPUSH = 0x00001000;        // hold partial segments (cork)
constexpr u_int TF_MORETOCOME = 0x00010000;    // more data follows this send
constexpr u_int TF_LQ_OVERFLOW = 0x00020000;
constexpr u_int TF_LASTIDLE = 0x00040000;      // the connection was idle at the last send
constexpr u_int TF_RXWIN0SENT = 0x00080000;    // we advertised a zero window
constexpr u_int TF_FASTRECOVERY = 0x00100000;  // in fast recovery
constexpr u_int TF_WASFRECOVERY = 0x00200000;  // was in fast recovery at the RTO
constexpr u_int TF_SIGNATURE = 0x00400000;
constexpr u_int TF_FORCEDATA = 0x00800000;     // window probe or keepalive data
constexpr u_int TF_TSO = 0x01000000;
constexpr u_int TF_TOE = 0x02000000;
constexpr u_int TF_ECN_PERMIT = 0x04000000;
constexpr u_int TF_ECN_SND_CWR = 0x08000000;
constexpr u_int TF_ECN_SND_ECE = 0x10000000;
constexpr u_int TF_CONGRECOVERY = 0x20000000;  // reduced cwnd for a congestion signal
constexpr u_int TF_WASCRECOVERY = 0x40000000;
constexpr u_int TF_DRYRUN = 0x80000000;        // set only around a dry-run output
constexpr u_int TF_FASTOPEN = 0;

inline bool IN_FASTRECOVERY(u_int f) { return (f & TF_FASTRECOVERY) != 0; }
inline void ENTER_FASTRECOVERY(u_int &f) { f |= TF_FASTRECOVERY; }
inline void EXIT_FASTRECOVERY(u_int &f) { f &= ~TF_FASTRECOVERY; }
inline bool IN_CONGRECOVERY(u_int f) { return (f & TF_CONGRECOVERY) != 0; }
inline void ENTER_CONGRECOVERY(u_int &f) { f |= TF_CONGRECOVERY; }
inline void EXIT_CONGRECOVERY(u_int &f) { f &= ~TF_CONGRECOVERY; }
inline bool IN_RECOVERY(u_int f) { return (f & (TF_FASTRECOVERY | TF_CONGRECOVERY)) != 0; }
inline void ENTER_RECOVERY(u_int &f) { f |= TF_FASTRECOVERY | TF_CONGRECOVERY; }
inline void EXIT_RECOVERY(u_int &f) { f &= ~(TF_FASTRECOVERY | TF_CONGRECOVERY); }

// t_oobflags
constexpr char TCPOOB_HAVEDATA = 0x01;
constexpr char TCPOOB_HADDATA = 0x02;

// The options of one segment, as tcp_dooptions found them or tcp_addoptions
// is to write them.
struct tcpopt {
  u_int to_flags;     // TOF_*
  u_int8_t to_wscale;
  u_int8_t to_nsacks;
  u_int16_t to_mss;
  u_int32_t to_tsval;
  u_int32_t to_tsecr;
  u_char *to_sacks;   // the blocks, as on the wire
  u_char *to_signature;
};
constexpr u_int TOF_MSS = 0x0001;
constexpr u_int TOF_SCALE = 0x0002;
constexpr u_int TOF_SACKPERM = 0x0004;
constexpr u_int TOF_TS = 0x0010;
constexpr u_int TOF_SIGNATURE = 0x0040;
constexpr u_int TOF_SACK = 0x0080;
constexpr u_int TOF_MAXOPT = 0x0100;
constexpr int TO_SYN = 0x01;  // tcp_dooptions: the segment is a SYN

// RTT fixed point: srtt is kept in ticks << 5, rttvar in ticks << 4.
constexpr int TCP_RTT_SCALE = 32;
constexpr int TCP_RTT_SHIFT = 5;
constexpr int TCP_RTTVAR_SCALE = 16;
constexpr int TCP_RTTVAR_SHIFT = 4;
constexpr int TCP_DELTA_SHIFT = 2;

// The retransmission time-out from the estimators: srtt + 4 rttvar, at
// least t_rttmin (RFC 6298).
inline int TCP_REXMTVAL(const tcpcb *tp) {
  int v = ((tp->t_srtt >> (TCP_RTT_SHIFT - TCP_DELTA_SHIFT)) + tp->t_rttvar) >> TCP_DELTA_SHIFT;
  return imax(static_cast<int>(tp->t_rttmin), v);
}

// ---- statistics ----------------------------------------------------------------------------
// FreeBSD's names and order: netstat -s prints them.
struct tcpstat {
  u_long tcps_connattempt;
  u_long tcps_accepts;
  u_long tcps_connects;
  u_long tcps_drops;
  u_long tcps_conndrops;
  u_long tcps_minmssdrops;
  u_long tcps_closed;
  u_long tcps_segstimed;
  u_long tcps_rttupdated;
  u_long tcps_delack;
  u_long tcps_timeoutdrop;
  u_long tcps_rexmttimeo;
  u_long tcps_persisttimeo;
  u_long tcps_keeptimeo;
  u_long tcps_keepprobe;
  u_long tcps_keepdrops;

  u_long tcps_sndtotal;
  u_long tcps_sndpack;
  u_long tcps_sndbyte;
  u_long tcps_sndrexmitpack;
  u_long tcps_sndrexmitbyte;
  u_long tcps_sndrexmitbad;
  u_long tcps_sndacks;
  u_long tcps_sndprobe;
  u_long tcps_sndurg;
  u_long tcps_sndwinup;
  u_long tcps_sndctrl;

  u_long tcps_rcvtotal;
  u_long tcps_rcvpack;
  u_long tcps_rcvbyte;
  u_long tcps_rcvbadsum;
  u_long tcps_rcvbadoff;      // bad data offset
  u_long tcps_rcvmemdrop;
  u_long tcps_rcvshort;
  u_long tcps_rcvduppack;
  u_long tcps_rcvdupbyte;
  u_long tcps_rcvpartduppack;
  u_long tcps_rcvpartdupbyte;
  u_long tcps_rcvoopack;
  u_long tcps_rcvoobyte;
  u_long tcps_rcvpackafterwin;
  u_long tcps_rcvbyteafterwin;
  u_long tcps_rcvafterclose;
  u_long tcps_rcvwinprobe;
  u_long tcps_rcvdupack;
  u_long tcps_rcvacktoomuch;
  u_long tcps_rcvackpack;
  u_long tcps_rcvackbyte;
  u_long tcps_rcvwinupd;
  u_long tcps_pawsdrop;
  u_long tcps_predack;
  u_long tcps_preddat;
  u_long tcps_pcbcachemiss;
  u_long tcps_cachedrtt;
  u_long tcps_cachedrttvar;
  u_long tcps_cachedssthresh;
  u_long tcps_usedrtt;
  u_long tcps_usedrttvar;
  u_long tcps_usedssthresh;
  u_long tcps_persistdrop;
  u_long tcps_badsyn;
  u_long tcps_mturesent;
  u_long tcps_listendrop;
  u_long tcps_badrst;

  u_long tcps_sc_added;
  u_long tcps_sc_retransmitted;
  u_long tcps_sc_dupsyn;
  u_long tcps_sc_dropped;
  u_long tcps_sc_completed;
  u_long tcps_sc_bucketoverflow;
  u_long tcps_sc_cacheoverflow;
  u_long tcps_sc_reset;
  u_long tcps_sc_stale;
  u_long tcps_sc_aborted;
  u_long tcps_sc_badack;
  u_long tcps_sc_unreach;
  u_long tcps_sc_zonefail;
  u_long tcps_sc_sendcookie;
  u_long tcps_sc_recvcookie;

  u_long tcps_hc_added;
  u_long tcps_hc_bucketoverflow;

  u_long tcps_finwait2_drops;

  u_long tcps_sack_recovery_episode;
  u_long tcps_sack_rexmits;
  u_long tcps_sack_rexmit_bytes;
  u_long tcps_sack_rcv_blocks;
  u_long tcps_sack_send_blocks;
  u_long tcps_sack_sboverflow;

  u_long tcps_ecn_ce;
  u_long tcps_ecn_ect0;
  u_long tcps_ecn_ect1;
  u_long tcps_ecn_shs;
  u_long tcps_ecn_rcwnd;

  u_long tcps_sig_rcvgoodsig;
  u_long tcps_sig_rcvbadsig;
  u_long tcps_sig_err_buildsig;
  u_long tcps_sig_err_sigopt;
  u_long tcps_sig_err_nosigopt;

  u_long _pad[12];
};
extern tcpstat V_tcpstat;
#define TCPSTAT_ADD(name, val) __atomic_add_fetch(&::bsd::V_tcpstat.name, (val), __ATOMIC_RELAXED)
#define TCPSTAT_INC(name) TCPSTAT_ADD(name, 1)

// ---- settings (net.inet.tcp.*) ---------------------------------------------------------------
extern int V_tcp_mssdflt;
extern int V_tcp_minmss;
extern int V_tcp_do_rfc1323;
extern int V_tcp_do_sack;
extern int V_tcp_sack_maxholes;
extern int V_tcp_sack_globalmaxholes;
extern int V_tcp_sack_globalholes;
extern int V_tcp_delack_enabled;
extern int V_tcp_do_rfc3042;
extern int V_tcp_do_rfc3390;
extern int V_tcp_do_rfc3465;
extern int V_tcp_abc_l_var;
extern int V_tcp_sendspace;
extern int V_tcp_recvspace;
extern int V_tcp_do_autosndbuf;
extern int V_tcp_autosndbuf_inc;
extern int V_tcp_autosndbuf_max;
extern int V_tcp_do_autorcvbuf;
extern int V_tcp_autorcvbuf_inc;
extern int V_tcp_autorcvbuf_max;
extern int V_path_mtu_discovery;
extern int V_drop_synfin;
extern int V_tcp_log_in_vain;
extern int V_blackhole;
extern int V_icmp_may_rst;
extern int V_tcp_isn_reseed_interval;
extern int V_tcp_reass_maxseg;
extern int V_tcp_tcbhashsize;
extern int V_maxtcptw;
extern int V_nolocaltimewait;

extern inpcbinfo V_tcbinfo;
extern uma_zone *V_tcpcb_zone;
extern uma_zone *V_tcpcb_zone2;
extern uma_zone *V_sack_hole_zone;

// Read once at start-up: 0 keeps control blocks out of the agent's region.
extern int hstk_agent_connect;

// ---- entry points ----------------------------------------------------------------------------
// tcp_subr
void tcp_init();
void tcp_zone_change(void *tag);
tcpcb *tcp_newtcpcb(inpcb *inp);
void tcp_discardcb(tcpcb *tp);
tcpcb *tcp_close(tcpcb *tp);
tcpcb *tcp_drop(tcpcb *tp, int errnum);
// Lets go of the protocol's reference on the socket (INP_SOCKREF): the
// inpcb is unlocked and the socket freed when nothing else holds it.
void tcp_sockref_release(inpcb *inp);
void tcp_drain();
void tcp_stash_inpcb_state(tcpcb *tp);
void tcp_respond(tcpcb *tp, void *ipgen, tcphdr *th, mbuf *m, tcp_seq ack, tcp_seq seq, int flags);
tcp_seq tcp_new_isn(in_conninfo *inc);
// SipHash-2-4 of data under a 128-bit key.
uint64_t tcp_siphash(const uint64_t key[2], const void *data, size_t len);
void tcp_reaper_init();
int tcp_reap_pending();
void tcp_ctlinput(int cmd, sockaddr *sa, void *vip);
inpcb *tcp_drop_syn_sent(inpcb *inp, int errnum);
inpcb *tcp_mtudisc(inpcb *inp, int mtuoffer);
struct hc_metrics_lite;
void tcp_mss_update(tcpcb *tp, int offer, int mtuoffer, hc_metrics_lite *metricptr, int *mtuflags);
void tcp_mss(tcpcb *tp, int offer);
void so_sndbuf_fit(tcpcb *tp);
int tcp_mssopt(in_conninfo *inc);
u_long tcp_maxmtu(in_conninfo *inc, int *flags);
int tcp_addoptions(tcpopt *to, u_char *optp);
void tcp_dooptions(tcpopt *to, u_char *cp, int cnt, int flags);
void tcp_state_change(tcpcb *tp, int newstate);

#define intotcpcb(ip) (static_cast<::bsd::tcpcb *>((ip)->inp_ppcb))
#define intotw(ip) (static_cast<::bsd::tcptw *>((ip)->inp_ppcb))
#define sototcpcb(so) (intotcpcb(::bsd::sotoinpcb(so)))

// tcp_input / tcp_output
void tcp_input(mbuf *m, int off0);
// Around the receive passes of a bulk read of `so` on this thread: the
// ACKs its in-order segments owe wait (within a bound) for the end, when
// tcp_ack_deferred sends the one still owed.
void tcp_ack_defer(socket *so);
void tcp_ack_deferred(socket *so);
int tcp_output(tcpcb *tp);
// What tcp_output makes of an output error: 0 for the soft ones.
int tcp_output_error(tcpcb *tp, int error);
void tcp_setpersist(tcpcb *tp);
void tcp_xmit_timer(tcpcb *tp, int rtt);
void cc_ack_received(tcpcb *tp, tcphdr *th, uint16_t type);
void cc_conn_init(tcpcb *tp);
void cc_post_recovery(tcpcb *tp, tcphdr *th);
void cc_cong_signal(tcpcb *tp, tcphdr *th, uint32_t type);
void cc_after_idle(tcpcb *tp);
// The initial window of RFC 3390: min(4 MSS, max(2 MSS, 4380 bytes)).
inline u_long tcp_initial_window(u_int maxseg) {
  return ulmin(4UL * maxseg, ulmax(2UL * maxseg, 4380));
}

// tcp_reass
void tcp_reass_init();
int tcp_reass(tcpcb *tp, tcphdr *th, int *tlenp, mbuf *m);
void tcp_reass_flush(tcpcb *tp);

// tcp_sack
void tcp_update_sack_list(tcpcb *tp, tcp_seq rcv_laststart, tcp_seq rcv_lastend);
void tcp_clean_sackreport(tcpcb *tp);
// Takes an ACK's SACK blocks into the scoreboard; true when they report
// data not reported before.
bool tcp_sack_doack(tcpcb *tp, tcpopt *to, tcp_seq th_ack);
// Bytes the peer reports holding above snd_una, out of order.
u_int tcp_sack_bytes(const tcpcb *tp);
void tcp_sack_partialack(tcpcb *tp, tcphdr *th);
void tcp_free_sackholes(tcpcb *tp);
sackhole *tcp_sack_output(tcpcb *tp, int *sack_bytes_rexmt);
void tcp_sack_sent(tcpcb *tp, sackhole *h, int len);
void tcp_sack_adjust(tcpcb *tp);
void tcp_sack_init();

// tcp_timewait
struct tcptw {
  inpcb *tw_inpcb;
  tcp_seq snd_nxt;
  tcp_seq rcv_nxt;
  tcp_seq iss;
  tcp_seq irs;
  u_short last_win;       // window we last advertised, scaled
  short tw_so_options;
  uint32_t t_recent;      // timestamp to echo, 0 without timestamps
  uint32_t ts_offset;
  u_int t_starttime;
  int tw_time;            // ticks when the 2 MSL are over
  TAILQ_ENTRY(tcptw) tw_2msl;
};
void tcp_tw_init();
void tcp_tw_zone_change();
void tcp_twstart(tcpcb *tp);
int tcp_twcheck(inpcb *inp, tcpopt *to, tcphdr *th, mbuf *m, int tlen);
void tcp_twclose(tcptw *tw, int reuse);
void tcp_tw_2msl_scan(int reuse);

// tcp_usrreq
extern struct pr_usrreqs tcp_usrreqs;
int tcp_ctloutput(socket *so, sockopt *sopt);
int tcp_usr_teardown(socket *so);
// A listener stops taking connections and keeps those it completed.
int tcp_listen_stop(socket *so);
// One look at every connection, `elapsed_ms` into the wait at process
// exit: a connection still open is closed (its teardown found a lock
// busy); the result counts those still waiting for the peer to acknowledge
// what they sent or hold (data or FIN), each while its SO_LINGER time, or
// else `default_ms`, lasts.
int tcp_exit_scan(int64_t elapsed_ms, int default_ms);
int tcp_usr_send(socket *so, int flags, mbuf *m, sockaddr *nam, mbuf *control, thread *td);

}  // namespace bsd
