// TIME_WAIT: a closed connection keeps its 4-tuple for 2 MSL in a compact
// record instead of its control block, so that late segments of it are
// answered (a retransmitted FIN is ACKed again) and not taken for a new
// connection's. The records wait in expiry order; the slow protocol timer
// ends those whose time is up. A new SYN beyond the old sequence space may
// end one early; with no memory for a new record the oldest is reused.
//
// Callers: tcp_do_segment (tcp_twstart), tcp_input (tcp_twcheck), the
// slow timer (tcp_tw_2msl_scan), tcp_usr_detach. tcbinfo and the inpcb
// are write-locked throughout.

#include <cstring>

#include "bsd/netinet/in_cksum.h"
#include "bsd/netinet/in_pcb.h"
#include "bsd/netinet/in_var.h"
#include "bsd/netinet/ip.h"
#include "bsd/netinet/ip_var.h"
#include "bsd/netinet/tcp_var.h"
#include "bsd/netinet/tcpip.h"
#include "bsd/sys/malloc.h"
#include "bsd/sys/mbuf.h"
#include "bsd/sys/socketvar.h"
#include "bsd/sys/sysctl.h"
#include "bsd/vm/uma.h"

namespace bsd {

int V_maxtcptw = 0;  // 0: a fifth of maxsockets
int V_nolocaltimewait = 0;
static uma_zone *tcptw_zone;
static TAILQ_HEAD(twq_head, tcptw) twq_2msl = TAILQ_HEAD_INITIALIZER(twq_2msl);

static int maxtcptw_limit() { return V_maxtcptw ? V_maxtcptw : maxsockets / 5; }

void tcp_tw_init() {
  tcptw_zone = uma_zcreate("tcptw", sizeof(tcptw), nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
  TUNABLE_INT_FETCH("net.inet.tcp.maxtcptw", &V_maxtcptw);
  uma_zone_set_max(tcptw_zone, maxtcptw_limit());
  TAILQ_INIT(&twq_2msl);
}

void tcp_tw_zone_change() {
  if (V_maxtcptw == 0) uma_zone_set_max(tcptw_zone, maxtcptw_limit());
}

static int tcptw_count;

static void tcp_tw_2msl_reset(tcptw *tw, bool rearm) {
  tw->tw_time = ticks + 2 * tcp_msl;
  if (rearm) TAILQ_REMOVE(&twq_2msl, tw, tw_2msl);
  TAILQ_INSERT_TAIL(&twq_2msl, tw, tw_2msl);
}

// The oldest record, closed, for reuse; null when there is none.
static tcptw *tcp_tw_2msl_reuse() {
  tcptw *tw = TAILQ_FIRST(&twq_2msl);
  if (!tw) return nullptr;
  INP_WLOCK(tw->tw_inpcb);
  tcp_twclose(tw, 1);
  return tw;
}

// An ACK (the only thing TIME_WAIT sends) with the connection's last
// sequence numbers, window and timestamp.
static int tcp_twrespond(tcptw *tw, int flags) {
  inpcb *inp = tw->tw_inpcb;
  mbuf *m = m_gethdr(M_DONTWAIT, MT_DATA);
  if (!m) return ENOBUFS;
  m->m_data += max_linkhdr;
  auto *ip = mtod(m, struct ip *);
  auto *th = reinterpret_cast<tcphdr *>(ip + 1);
  tcpip_fillheaders(inp, ip, th);
  u_char opt[TCP_MAXOLEN];
  int optlen = 0;
  if (tw->t_recent && flags == TH_ACK) {
    tcpopt to = {};
    to.to_flags = TOF_TS;
    to.to_tsval = tcp_ts_getticks() + tw->ts_offset;
    to.to_tsecr = tw->t_recent;
    optlen = tcp_addoptions(&to, opt);
    std::memcpy(th + 1, opt, static_cast<size_t>(optlen));
  }
  m->m_len = static_cast<int>(sizeof(tcpiphdr)) + optlen;
  m->m_pkthdr.len = m->m_len;
  th->th_seq = htonl(tw->snd_nxt);
  th->th_ack = htonl(tw->rcv_nxt);
  th_set_off(th, (static_cast<int>(sizeof(tcphdr)) + optlen) >> 2);
  th->th_flags = static_cast<uint8_t>(flags);
  th->th_win = htons(tw->last_win);
  m->m_pkthdr.csum_flags = CSUM_TCP;
  m->m_pkthdr.csum_data = offsetof(tcphdr, th_sum);
  th->th_sum = in_pseudo(ip->ip_src.s_addr, ip->ip_dst.s_addr,
                         htons(static_cast<uint16_t>(sizeof(tcphdr) + optlen + IPPROTO_TCP)));
  ip->ip_len = static_cast<uint16_t>(m->m_pkthdr.len);
  if (V_path_mtu_discovery) ip->ip_off |= IP_DF;
  int error = ip_output(m, inp->inp_options, nullptr, (tw->tw_so_options & SO_DONTROUTE) ? IP_ROUTETOIF : 0,
                        nullptr, inp);
  if (flags & TH_ACK) TCPSTAT_INC(tcps_sndacks);
  else TCPSTAT_INC(tcps_sndctrl);
  TCPSTAT_INC(tcps_sndtotal);
  return error;
}

void tcp_twstart(tcpcb *tp) {
  inpcb *inp = tp->t_inpcb;
  INP_INFO_WLOCK_ASSERT(&V_tcbinfo);
  INP_WLOCK_ASSERT(inp);
  // A connection completed on a listener since handed to the host: the
  // host's listener has the port now, and a TIME_WAIT here would keep the
  // adapters steering it to the stack (new connections refused) for its
  // length. A late segment of this one meets the host's answer instead.
  if ((V_nolocaltimewait && in_localip(inp->inp_faddr)) ||
      (__atomic_load_n(&inp->inp_flags2, __ATOMIC_RELAXED) & INP_HANDEDOVER)) {
    tp = tcp_close(tp);
    if (tp) INP_WUNLOCK(inp);
    return;
  }
  tcptw *tw = nullptr;
  if (tcptw_count < maxtcptw_limit()) {
    tw = static_cast<tcptw *>(uma_zalloc(tcptw_zone, M_NOWAIT));
    if (tw) tcptw_count++;
  }
  if (!tw) {
    tw = tcp_tw_2msl_reuse();
    if (!tw) {
      tp = tcp_close(tp);
      if (tp) INP_WUNLOCK(inp);
      return;
    }
  }
  tw->tw_inpcb = inp;
  tw->last_win = static_cast<u_short>((tp->rcv_adv - tp->rcv_nxt) >> tp->rcv_scale);
  if ((tp->t_flags & (TF_REQ_TSTMP | TF_RCVD_TSTMP | TF_NOOPT)) == (TF_REQ_TSTMP | TF_RCVD_TSTMP)) {
    tw->t_recent = tp->ts_recent;
    tw->ts_offset = tp->ts_offset;
  } else {
    tw->t_recent = 0;
    tw->ts_offset = 0;
  }
  tw->snd_nxt = tp->snd_nxt;
  tw->rcv_nxt = tp->rcv_nxt;
  tw->iss = tp->iss;
  tw->irs = tp->irs;
  tw->t_starttime = tp->t_starttime;
  tw->tw_time = 0;
  bool acknow = (tp->t_flags & TF_ACKNOW) != 0;
  tcp_state_change(tp, TCPS_TIME_WAIT);
  tcp_discardcb(tp);
  socket *so = inp->inp_socket;
  soisdisconnected(so);
  SOCK_LOCK(so);
  tw->tw_so_options = so->so_options;
  SOCK_UNLOCK(so);
  inp->inp_ppcb = tw;
  inp->inp_flags |= INP_TIMEWAIT;
  if (acknow) tcp_twrespond(tw, TH_ACK);
  tcp_tw_2msl_reset(tw, false);
  // The socket is of no use in TIME_WAIT: when only the protocol holds it,
  // it goes now.
  if (inp->inp_flags & INP_SOCKREF)
    tcp_sockref_release(inp);
  else
    INP_WUNLOCK(inp);
}

// A segment for a connection in TIME_WAIT. Returns 1 when it is a SYN that
// may open the connection anew (the record is gone and the inpcb
// released: the caller looks again); else 0 with the segment consumed and
// the inpcb unlocked.
int tcp_twcheck(inpcb *inp, tcpopt *, tcphdr *th, mbuf *m, int tlen) {
  INP_INFO_WLOCK_ASSERT(&V_tcbinfo);
  tcptw *tw = intotw(inp);
  int thflags = th->th_flags;
  if (!tw) goto drop;
  // A RST would end the wait early and open the door to old duplicates
  // (RFC 1337): it is ignored.
  if (thflags & TH_RST) goto drop;
  // A new connection's SYN beyond everything this one used.
  if ((thflags & TH_SYN) && SEQ_GT(th->th_seq, tw->rcv_nxt)) {
    tcp_twclose(tw, 0);
    return 1;
  }
  if (!(thflags & TH_ACK)) goto drop;
  // The peer's FIN again: our last ACK was lost; wait 2 MSL from now.
  if (thflags & TH_FIN) {
    tcp_seq seq = th->th_seq + static_cast<tcp_seq>(tlen) + ((thflags & TH_SYN) ? 1 : 0);
    if (seq + 1 == tw->rcv_nxt) tcp_tw_2msl_reset(tw, true);
  }
  // Anything but a plain duplicate of the final ACK gets an ACK.
  if (thflags != TH_ACK || tlen != 0 || th->th_seq != tw->rcv_nxt || th->th_ack != tw->snd_nxt)
    tcp_twrespond(tw, TH_ACK);
drop:
  INP_WUNLOCK(inp);
  m_freem(m);
  return 0;
}

// Ends a TIME_WAIT (inpcb locked; it is released here). With reuse the
// record is kept for the caller.
void tcp_twclose(tcptw *tw, int reuse) {
  inpcb *inp = tw->tw_inpcb;
  INP_INFO_WLOCK_ASSERT(&V_tcbinfo);
  tw->tw_inpcb = nullptr;
  TAILQ_REMOVE(&twq_2msl, tw, tw_2msl);
  inp->inp_ppcb = nullptr;
  in_pcbdrop(inp);
  socket *so = inp->inp_socket;
  if (so) {
    if (inp->inp_flags & INP_SOCKREF) {
      tcp_sockref_release(inp);
    } else {
      // The user still holds the socket; its close frees the inpcb.
      INP_WUNLOCK(inp);
    }
  } else {
    in_pcbfree(inp);
  }
  TCPSTAT_INC(tcps_closed);
  if (reuse) return;
  uma_zfree(tcptw_zone, tw);
  tcptw_count--;
}

void tcp_tw_2msl_scan(int reuse) {
  INP_INFO_WLOCK_ASSERT(&V_tcbinfo);
  for (;;) {
    tcptw *tw = TAILQ_FIRST(&twq_2msl);
    if (!tw || (!reuse && tw->tw_time - ticks > 0)) break;
    INP_WLOCK(tw->tw_inpcb);
    tcp_twclose(tw, 0);
  }
}

void tcp_slowtimo() {
  INP_INFO_WLOCK(&V_tcbinfo);
  tcp_tw_2msl_scan(0);
  INP_INFO_WUNLOCK(&V_tcbinfo);
}

SYSCTL_DECL(_net_inet_tcp);
static int sysctl_maxtcptw(SYSCTL_HANDLER_ARGS) {
  (void)arg1;
  (void)arg2;
  int new_val = maxtcptw_limit();
  int error = sysctl_handle_int(oidp, &new_val, 0, req);
  if (error == 0 && req->newptr) {
    if (new_val < 32) return EINVAL;
    V_maxtcptw = new_val;
    uma_zone_set_max(tcptw_zone, new_val);
  }
  return error;
}
SYSCTL_PROC(_net_inet_tcp, OID_AUTO, maxtcptw, CTLTYPE_INT | CTLFLAG_RW, &V_maxtcptw, 0, sysctl_maxtcptw, "IU",
            "Maximum number of compressed TCP TIME_WAIT entries");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, nolocaltimewait, CTLFLAG_RW, &V_nolocaltimewait, 0,
           "Do not create compressed TCP TIME_WAIT entries for local connections");
SYSCTL_SET(tcp_timewait_sysctls, &sysctl___net_inet_tcp_maxtcptw, &sysctl___net_inet_tcp_nolocaltimewait);

}  // namespace bsd
