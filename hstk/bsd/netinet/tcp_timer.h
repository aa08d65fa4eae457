// The five timers of a connection and the time constants of TCP, in
// ticks of the stack's clock (hz 100).
//
// Each timer is a callout with the connection's inpcb lock: its handler
// runs with that lock held (and releases it itself), and a stop or re-arm
// made under the lock while the wheel waits for it cancels the run. So a
// handler never acts for a timer that was stopped, and no handler needs
// to look at the callout's state.
//
// Callers: tcp_input, tcp_output and the user requests arm and stop the
// timers with tcp_timer_activate; the handlers run on the progress thread.
#pragma once

#include "bsd/sys/callout.h"
#include "bsd/sys/kernel.h"

namespace bsd {

struct tcpcb;

struct tcp_timer {
  callout tt_rexmt;    // retransmission
  callout tt_persist;  // zero-window probes
  callout tt_keep;     // connection establishment and keepalive
  callout tt_2msl;     // FIN_WAIT_2 idle limit
  callout tt_delack;   // delayed ACK
};

constexpr int TT_DELACK = 0x01;
constexpr int TT_REXMT = 0x02;
constexpr int TT_PERSIST = 0x04;
constexpr int TT_KEEP = 0x08;
constexpr int TT_2MSL = 0x10;

// Time constants (ticks).
#define TCPTV_MSL (30 * ::bsd::hz)                 // maximum segment lifetime
constexpr int TCPTV_SRTTBASE = 0;                  // no RTT measured yet
#define TCPTV_RTOBASE (3 * ::bsd::hz)              // first RTO (RFC 1122)
#define TCPTV_SRTTDFLT (3 * ::bsd::hz)
#define TCPTV_PERSMIN (5 * ::bsd::hz)
#define TCPTV_PERSMAX (60 * ::bsd::hz)
#define TCPTV_KEEP_INIT (75 * ::bsd::hz)           // connection establishment
#define TCPTV_KEEP_IDLE (120 * 60 * ::bsd::hz)     // idle before the first probe
#define TCPTV_KEEPINTVL (75 * ::bsd::hz)           // between probes
constexpr int TCPTV_KEEPCNT = 8;                   // unanswered probes before the drop
#define TCPTV_FINWAIT2_TIMEOUT (60 * ::bsd::hz)
#define TCPTV_MIN (::bsd::hz / 33)                 // lowest RTO: 30 ms (3 ticks)
#define TCPTV_CPU_VAR (::bsd::hz / 5)              // slop added to the RTO floor
#define TCPTV_REXMTMAX (64 * ::bsd::hz)
constexpr int TCPTV_TWTRUNC = 8;                   // TIME_WAIT cut short when the peer restarts
#define TCPTV_DELACK (::bsd::hz / 10)              // 100 ms
constexpr int TCP_LINGERTIME = 120;                // seconds
constexpr int TCP_MAXRXTSHIFT = 12;                // retransmissions before the drop

extern const int tcp_backoff[TCP_MAXRXTSHIFT + 1];
extern const int tcp_syn_backoff[TCP_MAXRXTSHIFT + 1];
extern const int tcp_totbackoff;

// Settings (sysctls under net.inet.tcp, in ticks).
extern int tcp_keepinit;
extern int tcp_keepidle;
extern int tcp_keepintvl;
extern int tcp_keepcnt;
extern int tcp_delacktime;
extern int tcp_maxpersistidle;
extern int tcp_msl;
extern int tcp_rexmit_min;
extern int tcp_rexmit_slop;
extern int tcp_finwait2_timeout;
extern int tcp_fast_finwait2_recycle;
extern int always_keepalive;

// A time plus the slop that covers the timer's own granularity and
// processing delays, kept inside its bounds.
inline void TCPT_RANGESET(int &tv, int value, int tvmin, int tvmax) {
  tv = value + tcp_rexmit_slop;
  if (static_cast<u_int>(tv) < static_cast<u_int>(tvmin)) tv = tvmin;
  if (static_cast<u_int>(tv) > static_cast<u_int>(tvmax)) tv = tvmax;
}

// Time the keepalive machinery allows an idle connection before the drop.
// The connection's own settings when it has them, else the sysctls'.
#define TP_KEEPIDLE(tp) ((tp)->t_keepidle ? static_cast<int>((tp)->t_keepidle) : ::bsd::tcp_keepidle)
#define TP_KEEPINTVL(tp) ((tp)->t_keepintvl ? static_cast<int>((tp)->t_keepintvl) : ::bsd::tcp_keepintvl)
#define TP_KEEPINIT(tp) (::bsd::tcp_keepinit)
#define TP_KEEPCNT(tp) ((tp)->t_keepcnt ? static_cast<int>((tp)->t_keepcnt) : ::bsd::tcp_keepcnt)
#define TP_MAXIDLE(tp) (TP_KEEPCNT(tp) * TP_KEEPINTVL(tp))

// tcp_timer_activate (arm or stop) and tcp_timer_active (armed?) are
// inline in tcp_var.h, where the control block is complete: every caller
// names its timer, so the choice folds away on the output path.
// Initialises the callouts of a new connection on its inpcb lock.
void tcp_timer_init(tcpcb *tp);
// The settings' defaults in ticks (hz is known by then).
void tcp_timer_settings_init();
// Stops every timer (connection locked); used when the block is discarded.
void tcp_timer_stop_all(tcpcb *tp);

void tcp_timer_delack(void *xtp);
void tcp_timer_rexmt(void *xtp);
void tcp_timer_persist(void *xtp);
void tcp_timer_keep(void *xtp);
void tcp_timer_2msl(void *xtp);

// 200 ms and 500 ms protocol timers: TIME_WAIT expiry runs from the slow one.
void tcp_slowtimo();

}  // namespace bsd
