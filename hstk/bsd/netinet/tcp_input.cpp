// TCP input: validation of a received segment (length, checksum, data
// offset, option list), the connection lookup, the listener's path into
// the SYN cache, and tcp_do_segment, the state machine of RFC 793 with
// header prediction, PAWS, window and urgent processing, RTT sampling,
// fast retransmit and NewReno or SACK recovery, and reassembly.
//
// Callers: ip_input through the protocol switch, on whichever thread
// received the frame. Locks: tcbinfo (read for an ESTABLISHED segment
// without SYN, FIN or RST, which cannot end the connection; write
// otherwise), then the inpcb; tcp_do_segment releases both.

#include <cstring>

#include "bsd/net/if_var.h"
#include "bsd/netinet/in_cksum.h"
#include "bsd/netinet/in_pcb.h"
#include "bsd/netinet/in_var.h"
#include "bsd/netinet/ip.h"
#include "bsd/netinet/ip_var.h"
#include "bsd/netinet/tcp_syncache.h"
#include "bsd/netinet/tcp_var.h"
#include "bsd/netinet/tcpip.h"
#include "bsd/sys/mbuf.h"
#include "bsd/sys/protosw.h"
#include "bsd/sys/socketvar.h"
#include "bsd/sys/sysctl.h"
#include "bsd/sys/systm.h"

namespace bsd {

int V_tcp_log_in_vain = 0;
int V_blackhole = 0;
int V_tcp_delack_enabled = 1;
int V_drop_synfin = 0;
int V_tcp_do_rfc3042 = 1;
int V_tcp_do_rfc3390 = 1;
int V_tcp_do_rfc3465 = 1;
int V_tcp_abc_l_var = 2;
int V_tcp_do_autorcvbuf = 1;
int V_tcp_autorcvbuf_inc = 16 * 1024;
int V_tcp_autorcvbuf_max = 4 * 1024 * 1024;

static constexpr int tcprexmtthresh = 3;

namespace {

enum ti_lock { TI_UNLOCKED, TI_RLOCKED, TI_WLOCKED };

void ti_unlock(ti_lock &l) {
  if (l == TI_RLOCKED)
    INP_INFO_RUNLOCK(&V_tcbinfo);
  else if (l == TI_WLOCKED)
    INP_INFO_WUNLOCK(&V_tcbinfo);
  l = TI_UNLOCKED;
}

// ACK now or let the delayed-ACK timer do it: every second full segment
// is acknowledged at once (the timer is then pending), and never delay
// after advertising a zero window (the peer waits for the update).
inline bool DELAY_ACK(tcpcb *tp) {
  return !tcp_timer_active(tp, TT_DELACK) && !(tp->t_flags & TF_RXWIN0SENT) &&
         (V_tcp_delack_enabled || (tp->t_flags & TF_NEEDSYN));
}

// A thread taking frames for a bulk read of one socket (tcp_ack_defer):
// that socket's in-order segments leave their ACK to the end of the read,
// as they would if they had come coalesced into one, while less than 16
// segments and a quarter of the receive buffer go unacknowledged. Only
// where ACKs are delayed at all, and never after a zero window.
thread_local socket *ack_deferring_so = nullptr;
thread_local bool ack_deferred = false;

inline bool ACK_AFTER_READ(tcpcb *tp, socket *so, tcp_seq rcv_nxt) {
  if (so != ack_deferring_so || !V_tcp_delack_enabled || (tp->t_flags & TF_RXWIN0SENT)) return false;
  u_long unacked = rcv_nxt - tp->last_ack_sent;
  if (unacked >= ulmin(16 * static_cast<u_long>(tp->t_maxseg), so->so_rcv.sb_hiwat / 4)) return false;
  ack_deferred = true;
  return true;
}

inline u_long BYTES_THIS_ACK(tcpcb *tp, tcphdr *th) { return th->th_ack - tp->snd_una; }

// Challenge ACKs one connection sends in a second at most: each answers a
// segment anyone may forge, and unbounded they would let a flood of such
// segments be reflected at the peer.
constexpr u_int TCP_CHALLENGE_ACK_LIMIT = 10;

// Whether a challenge ACK may go now (counted when it may).
bool tcp_challenge_ack_allowed(tcpcb *tp) {
  u_int now = static_cast<u_int>(ticks);
  if (now - tp->t_challenge_ticks >= static_cast<u_int>(hz)) {
    tp->t_challenge_ticks = now;
    tp->t_challenge_cnt = 0;
  }
  if (tp->t_challenge_cnt >= TCP_CHALLENGE_ACK_LIMIT) return false;
  tp->t_challenge_cnt++;
  return true;
}

// An ACK field older than the peer can still send, at most the largest
// window it offered behind snd_una and never before our first byte: a
// segment that bears it was forged by someone who found the sequence
// number but not the acknowledgement (RFC 5961 5.2).
bool tcp_ack_too_old(const tcpcb *tp, tcp_seq ack) {
  if (SEQ_GEQ(ack, tp->snd_una)) return false;
  u_long room = tp->max_sndwnd;
  if (!tp->t_ackedmany) room = ulmin(room, tp->snd_una - tp->iss - 1);
  return tp->snd_una - ack > room;
}

// snd_una moved on. Until 2^30 bytes were acknowledged (more than any
// window), snd_una - iss counts them; noted before that count can wrap.
inline void tcp_note_acked(tcpcb *tp) {
  if (!tp->t_ackedmany && tp->snd_una - tp->iss - 1 >= (1u << 30)) tp->t_ackedmany = 1;
}

// Answers a segment that has no connection (or must not have one) with a
// RST: its ACK number when it carried one, else an ACK of everything it
// occupied. Never answers a RST, nor anything sent to or from a broadcast
// or multicast address. Consumes m.
void tcp_dropwithreset(mbuf *m, tcphdr *th, tcpcb *tp, int tlen) {
  auto *ip = mtod(m, struct ip *);
  if ((th->th_flags & TH_RST) || (m->m_flags & (M_BCAST | M_MCAST)) || IN_MULTICAST(ntohl(ip->ip_dst.s_addr)) ||
      IN_MULTICAST(ntohl(ip->ip_src.s_addr)) || ip->ip_src.s_addr == htonl(INADDR_BROADCAST) ||
      in_broadcast(ip->ip_dst, m->m_pkthdr.rcvif)) {
    m_freem(m);
    return;
  }
  if (th->th_flags & TH_ACK) {
    tcp_respond(tp, ip, th, m, 0, th->th_ack, TH_RST);
  } else {
    if (th->th_flags & TH_SYN) tlen++;
    if (th->th_flags & TH_FIN) tlen++;
    tcp_respond(tp, ip, th, m, th->th_seq + static_cast<tcp_seq>(tlen), 0, TH_RST | TH_ACK);
  }
}

// Takes the urgent byte out of the data and keeps it for MSG_OOB.
void tcp_pulloutofband(socket *so, tcphdr *th, mbuf *m, int off) {
  int cnt = off + static_cast<int>(th->th_urp) - 1;
  while (cnt >= 0) {
    if (m->m_len > cnt) {
      char *cp = mtod(m, caddr_t) + cnt;
      tcpcb *tp = sototcpcb(so);
      tp->t_iobc = *cp;
      tp->t_oobflags |= TCPOOB_HAVEDATA;
      std::memmove(cp, cp + 1, static_cast<size_t>(m->m_len - cnt - 1));
      m->m_len--;
      if (m->m_flags & M_PKTHDR) m->m_pkthdr.len--;
      return;
    }
    cnt -= m->m_len;
    m = m->m_next;
    if (!m) break;
  }
  panic("tcp_pulloutofband");
}

// An RTT sample from an ACK of new data: from the timestamp echo, else
// from the timed segment (never one retransmitted: Karn). A zero echo is
// no timestamp (some hosts send it).
void tcp_rtt_sample(tcpcb *tp, const tcpopt *to, const tcphdr *th) {
  int rtt;
  if ((to->to_flags & TOF_TS) && to->to_tsecr) {
    rtt = static_cast<int>(tcp_ts_getticks() - to->to_tsecr) + 1;
  } else if (tp->t_rtttime && SEQ_GT(th->th_ack, tp->t_rtseq)) {
    rtt = ticks - static_cast<int>(tp->t_rtttime);
  } else {
    return;
  }
  if (!tp->t_rttlow || tp->t_rttlow > rtt) tp->t_rttlow = rtt;
  tcp_xmit_timer(tp, rtt);
}

// A partial ACK in NewReno recovery (RFC 6582): the next hole is
// retransmitted at once and the window deflated by what was acknowledged.
void tcp_newreno_partial_ack(tcpcb *tp, tcphdr *th) {
  tcp_seq onxt = tp->snd_nxt;
  u_long ocwnd = tp->snd_cwnd;
  tcp_timer_activate(tp, TT_REXMT, 0);
  tp->t_rtttime = 0;
  tp->snd_nxt = th->th_ack;
  // One segment beyond the acknowledged data (snd_una not yet moved).
  tp->snd_cwnd = tp->t_maxseg + BYTES_THIS_ACK(tp, th);
  tp->t_flags |= TF_ACKNOW;
  (void)tcp_output(tp);
  tp->snd_cwnd = ocwnd;
  if (SEQ_GT(onxt, tp->snd_nxt)) tp->snd_nxt = onxt;
  u_long acked = BYTES_THIS_ACK(tp, th);
  tp->snd_cwnd = (tp->snd_cwnd > acked ? tp->snd_cwnd - acked : 0) + tp->t_maxseg;
}

}  // namespace

void tcp_sack_partialack(tcpcb *tp, tcphdr *th) {
  tcp_timer_activate(tp, TT_REXMT, 0);
  tp->t_rtttime = 0;
  // One or two segments, depending on how much the ACK covered.
  int num_segs = (th->th_ack - tp->snd_una) / tp->t_maxseg > 2 ? 2 : 1;
  tp->snd_cwnd = static_cast<u_long>(tp->sackhint.sack_bytes_rexmit) + (tp->snd_nxt - tp->sack_newdata) +
                 static_cast<u_long>(num_segs) * tp->t_maxseg;
  if (tp->snd_cwnd > tp->snd_ssthresh) tp->snd_cwnd = tp->snd_ssthresh;
  tp->t_flags |= TF_ACKNOW;
  (void)tcp_output(tp);
}

// RTT estimation (RFC 6298 with Van Jacobson's fixed point): rtt in ticks
// plus one.
void tcp_xmit_timer(tcpcb *tp, int rtt) {
  TCPSTAT_INC(tcps_rttupdated);
  tp->t_rttupdated++;
  if (tp->t_srtt != 0) {
    // srtt += (rtt - srtt) / 8; rttvar += (|delta| - rttvar) / 4, in the
    // scaled forms (srtt << 5, rttvar << 4).
    int delta = ((rtt - 1) << TCP_DELTA_SHIFT) - (tp->t_srtt >> (TCP_RTT_SHIFT - TCP_DELTA_SHIFT));
    if ((tp->t_srtt += delta) <= 0) tp->t_srtt = 1;
    if (delta < 0) delta = -delta;
    delta -= tp->t_rttvar >> (TCP_RTTVAR_SHIFT - TCP_DELTA_SHIFT);
    if ((tp->t_rttvar += delta) <= 0) tp->t_rttvar = 1;
    if (tp->t_rttbest > static_cast<u_int>(tp->t_srtt + tp->t_rttvar))
      tp->t_rttbest = static_cast<u_int>(tp->t_srtt + tp->t_rttvar);
  } else {
    // The first sample: srtt = rtt, rttvar = rtt / 2.
    tp->t_srtt = rtt << TCP_RTT_SHIFT;
    tp->t_rttvar = rtt << (TCP_RTTVAR_SHIFT - 1);
    tp->t_rttbest = static_cast<u_int>(tp->t_srtt + tp->t_rttvar);
  }
  tp->t_rtttime = 0;
  tp->t_rxtshift = 0;
  // Never below two ticks beyond the sample: the timer's own granularity.
  TCPT_RANGESET(tp->t_rxtcur, TCP_REXMTVAL(tp), imax(static_cast<int>(tp->t_rttmin), rtt + 2), TCPTV_REXMTMAX);
  tp->t_softerror = 0;
}

static inline uint32_t opt32(const u_char *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Fills `to` from an option list, read up to its end or its first
// malformed option (a length byte missing, below 2 or beyond the list).
// Options of the wrong length are ignored; MSS, window scale and
// SACK-permitted count only in a SYN, SACK blocks never in one.
void tcp_dooptions(tcpopt *to, u_char *cp, int cnt, int flags) {
  to->to_flags = 0;
  while (cnt > 0) {
    int opt = cp[0];
    if (opt == TCPOPT_EOL) break;
    int optlen = 1;
    if (opt != TCPOPT_NOP) {
      if (cnt < 2) break;
      optlen = cp[1];
      if (optlen < 2 || optlen > cnt) break;
    }
    switch (opt) {
      case TCPOPT_MAXSEG:
        if (optlen == TCPOLEN_MAXSEG && (flags & TO_SYN)) {
          to->to_flags |= TOF_MSS;
          to->to_mss = static_cast<uint16_t>((cp[2] << 8) | cp[3]);
        }
        break;
      case TCPOPT_WINDOW:
        if (optlen == TCPOLEN_WINDOW && (flags & TO_SYN)) {
          to->to_flags |= TOF_SCALE;
          to->to_wscale = static_cast<uint8_t>(imin(cp[2], TCP_MAX_WINSHIFT));
        }
        break;
      case TCPOPT_TIMESTAMP:
        if (optlen == TCPOLEN_TIMESTAMP) {
          to->to_flags |= TOF_TS;
          to->to_tsval = opt32(cp + 2);
          to->to_tsecr = opt32(cp + 6);
        }
        break;
      case TCPOPT_SACK_PERMITTED:
        if (optlen == TCPOLEN_SACK_PERMITTED && (flags & TO_SYN) && V_tcp_do_sack) to->to_flags |= TOF_SACKPERM;
        break;
      case TCPOPT_SACK:
        if (optlen > TCPOLEN_SACKHDR && (optlen - TCPOLEN_SACKHDR) % TCPOLEN_SACK == 0 && !(flags & TO_SYN) &&
            V_tcp_do_sack) {
          to->to_flags |= TOF_SACK;
          to->to_nsacks = static_cast<uint8_t>((optlen - TCPOLEN_SACKHDR) / TCPOLEN_SACK);
          to->to_sacks = cp + 2;
        }
        break;
      default:
        break;
    }
    cnt -= optlen;
    cp += optlen;
  }
}

static void tcp_do_segment(mbuf *m, tcphdr *th, socket *so, tcpcb *tp, int drop_hdrlen, int tlen, ti_lock ti_locked);

// A connection the peer reset: its error, and both directions ended, in
// one step under both buffer locks. The error shows at once (a poll reads
// it without a lock) and may be taken by a receive, a send or SO_ERROR
// before tcp_close completes the disconnection; whichever call comes after
// that must find the connection ended (0, EPIPE), never half-dropped.
static void reset_socket(socket *so, int error) {
  SOCKBUF_LOCK(&so->so_snd);
  SOCKBUF_LOCK(&so->so_rcv);
  so->so_error = static_cast<u_short>(error);
  so->so_rcv.sb_state |= SBS_CANTRCVMORE;
  so->so_snd.sb_state |= SBS_CANTSENDMORE;
  SOCKBUF_UNLOCK(&so->so_rcv);
  SOCKBUF_UNLOCK(&so->so_snd);
}

void tcp_input(mbuf *m, int off0) {
  TCPSTAT_INC(tcps_rcvtotal);
  // IP options are of no use to TCP; their room goes.
  if (off0 > static_cast<int>(sizeof(struct ip))) {
    ip_stripoptions(m, nullptr);
    off0 = sizeof(struct ip);
  }
  if (m->m_len < static_cast<int>(sizeof(tcpiphdr))) {
    if ((m = m_pullup(m, sizeof(tcpiphdr))) == nullptr) {
      TCPSTAT_INC(tcps_rcvshort);
      return;
    }
  }
  auto *ip = mtod(m, struct ip *);
  auto *ipov = reinterpret_cast<ipovly *>(ip);
  auto *th = reinterpret_cast<tcphdr *>(reinterpret_cast<caddr_t>(ip) + off0);
  int tlen = ip->ip_len;  // TCP header and data: ip_input has taken the IP header off
  if (tlen < static_cast<int>(sizeof(tcphdr)) || m->m_pkthdr.len < off0 + tlen) {
    TCPSTAT_INC(tcps_rcvshort);
    m_freem(m);
    return;
  }

  // The checksum, over the pseudo-header and the segment; a value the
  // adapter already checked is taken as it is.
  if (m->m_pkthdr.csum_flags & CSUM_DATA_VALID) {
    if (m->m_pkthdr.csum_flags & CSUM_PSEUDO_HDR)
      th->th_sum = static_cast<uint16_t>(m->m_pkthdr.csum_data);
    else
      th->th_sum = in_pseudo(ip->ip_src.s_addr, ip->ip_dst.s_addr,
                             htonl(static_cast<uint32_t>(m->m_pkthdr.csum_data) + static_cast<uint32_t>(tlen) +
                                   IPPROTO_TCP));
    th->th_sum ^= 0xffff;
  } else {
    u_char saved_x1[9];
    std::memcpy(saved_x1, ipov->ih_x1, sizeof(saved_x1));
    uint16_t saved_len = ipov->ih_len;
    std::memset(ipov->ih_x1, 0, sizeof(ipov->ih_x1));
    ipov->ih_len = htons(static_cast<uint16_t>(tlen));
    th->th_sum = in_cksum(m, static_cast<int>(sizeof(struct ip)) + tlen);
    std::memcpy(ipov->ih_x1, saved_x1, sizeof(saved_x1));
    ipov->ih_len = saved_len;
  }
  if (th->th_sum) {
    TCPSTAT_INC(tcps_rcvbadsum);
    m_freem(m);
    return;
  }

  // The data offset must cover the header and stay inside the segment. A
  // malformed option list does not drop the segment: its options are read
  // up to the fault (tcp_dooptions) and the segment is processed, as hosts
  // do, or a peer with a faulty list could never connect, nor have its
  // data, FIN or RST taken.
  int off = th_off(th) << 2;
  if (off < static_cast<int>(sizeof(tcphdr)) || off > tlen) {
    TCPSTAT_INC(tcps_rcvbadoff);
    m_freem(m);
    return;
  }
  tlen -= off;
  if (off > static_cast<int>(sizeof(tcphdr))) {
    if (m->m_len < off0 + off) {
      if ((m = m_pullup(m, off0 + off)) == nullptr) {
        TCPSTAT_INC(tcps_rcvshort);
        return;
      }
      ip = mtod(m, struct ip *);
      th = reinterpret_cast<tcphdr *>(reinterpret_cast<caddr_t>(ip) + off0);
    }
  }
  uint8_t thflags = th->th_flags;
  th->th_seq = ntohl(th->th_seq);
  th->th_ack = ntohl(th->th_ack);
  th->th_win = ntohs(th->th_win);
  th->th_urp = ntohs(th->th_urp);
  if (V_drop_synfin && (thflags & (TH_SYN | TH_FIN)) == (TH_SYN | TH_FIN)) {
    m_freem(m);
    return;
  }
  int drop_hdrlen = off0 + off;

  ti_lock ti_locked = (thflags & (TH_SYN | TH_FIN | TH_RST)) ? TI_WLOCKED : TI_RLOCKED;
  if (ti_locked == TI_WLOCKED)
    INP_INFO_WLOCK(&V_tcbinfo);
  else
    INP_INFO_RLOCK(&V_tcbinfo);

  inpcb *inp;
  tcpcb *tp;
  socket *so;
  tcpopt to;
findpcb:
  inp = in_pcblookup_hash(&V_tcbinfo, ip->ip_src, th->th_sport, ip->ip_dst, th->th_dport, INPLOOKUP_WILDCARD,
                          m->m_pkthdr.rcvif);
  if (!inp) {
    // Nobody here. A blackhole keeps quiet instead of answering with a RST.
    if (V_blackhole == 2 || (V_blackhole == 1 && (thflags & TH_SYN))) goto dropunlock;
    goto dropwithreset;
  }
  INP_WLOCK(inp);
  // Anything but a plain segment of an established connection may change
  // the lists: take tcbinfo for writing and look again.
  if (ti_locked == TI_RLOCKED &&
      ((inp->inp_flags & INP_TIMEWAIT) || !inp->inp_ppcb ||
       (!(inp->inp_flags & INP_TIMEWAIT) && intotcpcb(inp)->t_state != TCPS_ESTABLISHED))) {
    INP_WUNLOCK(inp);
    INP_INFO_RUNLOCK(&V_tcbinfo);
    INP_INFO_WLOCK(&V_tcbinfo);
    ti_locked = TI_WLOCKED;
    goto findpcb;
  }
  if (inp->inp_flags & INP_TIMEWAIT) {
    to = {};
    if (thflags & TH_SYN) tcp_dooptions(&to, reinterpret_cast<u_char *>(th + 1), off - static_cast<int>(sizeof(tcphdr)), TO_SYN);
    // A SYN may end the TIME_WAIT and open the connection anew.
    if (tcp_twcheck(inp, &to, th, m, tlen)) goto findpcb;
    INP_INFO_WUNLOCK(&V_tcbinfo);
    return;
  }
  tp = intotcpcb(inp);
  if (!tp || tp->t_state == TCPS_CLOSED) {
    INP_WUNLOCK(inp);
    goto dropwithreset;
  }
  so = inp->inp_socket;

  if (so->so_options & SO_ACCEPTCONN) {
    // A listener: handshakes live in the SYN cache.
    in_conninfo inc = {};
    inc.inc_faddr = ip->ip_src;
    inc.inc_laddr = ip->ip_dst;
    inc.inc_fport = th->th_sport;
    inc.inc_lport = th->th_dport;
    to = {};
    tcp_dooptions(&to, reinterpret_cast<u_char *>(th + 1), off - static_cast<int>(sizeof(tcphdr)),
                  (thflags & TH_SYN) ? TO_SYN : 0);
    if ((thflags & (TH_RST | TH_ACK | TH_SYN)) == TH_ACK) {
      // The handshake's last ACK: the cache makes the connection.
      int expanded = syncache_expand(&inc, &to, th, &so, m);
      if (expanded == 0) {
        INP_WUNLOCK(inp);
        goto dropwithreset;
      }
      if (expanded < 0) {
        // The listener's queue is full: the handshake completes later.
        INP_WUNLOCK(inp);
        goto dropunlock;
      }
      if (!so) {
        // Completed, but no socket: the queue is full or memory short.
        INP_WUNLOCK(inp);
        if (tcp_syncache_rst_on_sock_fail()) goto dropwithreset;
        goto dropunlock;
      }
      INP_WUNLOCK(inp);
      inp = sotoinpcb(so);
      INP_WLOCK(inp);
      tp = intotcpcb(inp);
      tcp_do_segment(m, th, so, tp, drop_hdrlen, tlen, ti_locked);
      return;
    }
    if (thflags & TH_RST) {
      syncache_chkrst(&inc, th);
      INP_WUNLOCK(inp);
      goto dropunlock;
    }
    if (!(thflags & TH_SYN)) {
      INP_WUNLOCK(inp);
      goto dropwithreset;
    }
    if (thflags & TH_ACK) {
      syncache_badack(&inc);
      INP_WUNLOCK(inp);
      goto dropwithreset;
    }
    // No SYN from or to a broadcast or multicast address, none to itself.
    if ((m->m_flags & (M_BCAST | M_MCAST)) || IN_MULTICAST(ntohl(ip->ip_dst.s_addr)) ||
        IN_MULTICAST(ntohl(ip->ip_src.s_addr)) || ip->ip_src.s_addr == htonl(INADDR_BROADCAST) ||
        in_broadcast(ip->ip_dst, m->m_pkthdr.rcvif) ||
        (th->th_sport == th->th_dport && ip->ip_src.s_addr == ip->ip_dst.s_addr)) {
      INP_WUNLOCK(inp);
      goto dropunlock;
    }
    // A listener whose queue is full, or a stack with no socket left for
    // one more connection, answers no SYN: the peer sends it again later,
    // where a handshake completed now could not be handed to accept.
    if (solisten_full(so) || !socket_room()) {
      TCPSTAT_INC(tcps_listendrop);
      INP_WUNLOCK(inp);
      goto dropunlock;
    }
    syncache_add(&inc, &to, th, inp, &so, m);  // releases both locks
    return;
  }
  if (ti_locked == TI_RLOCKED) {
    // ESTABLISHED without SYN, FIN or RST cannot end the connection.
    ti_unlock(ti_locked);
  }
  tcp_do_segment(m, th, so, tp, drop_hdrlen, tlen, ti_locked);
  return;

dropwithreset:
  ti_unlock(ti_locked);
  tcp_dropwithreset(m, th, nullptr, tlen);
  return;
dropunlock:
  ti_unlock(ti_locked);
  m_freem(m);
}

// Receive-buffer autosizing, for in-order data on either path: a timestamp
// RTT in which most of the buffer arrived means the buffer limits the
// window; the new size to reserve, or 0. Segments that also acknowledge
// data (a connection sending both ways) count too, or such a connection's
// receive buffer would stay at its first size while its send buffer grows.
static u_long tcp_rcvbuf_growth(tcpcb *tp, socket *so, const tcpopt *to, int tlen) {
  if (!V_tcp_do_autorcvbuf || !(to->to_flags & TOF_TS) || to->to_tsecr == 0 || !(so->so_rcv.sb_flags & SB_AUTOSIZE))
    return 0;
  u_long newsize = 0;
  if (TSTMP_GT(to->to_tsecr, tp->rfbuf_ts) && to->to_tsecr - tp->rfbuf_ts < static_cast<uint32_t>(hz)) {
    if (tp->rfbuf_cnt > static_cast<int>(so->so_rcv.sb_hiwat / 8 * 7) &&
        so->so_rcv.sb_hiwat < static_cast<u_int>(V_tcp_autorcvbuf_max))
      newsize = ulmin(so->so_rcv.sb_hiwat + static_cast<u_long>(V_tcp_autorcvbuf_inc),
                      static_cast<u_long>(V_tcp_autorcvbuf_max));
    tp->rfbuf_ts = 0;
    tp->rfbuf_cnt = 0;
  } else {
    tp->rfbuf_cnt += tlen;
  }
  return newsize;
}

void tcp_ack_defer(socket *so) {
  ack_deferring_so = so;
  ack_deferred = false;
}

void tcp_ack_deferred(socket *so) {
  ack_deferring_so = nullptr;
  if (!ack_deferred) return;
  ack_deferred = false;
  inpcb *inp = sotoinpcb(so);
  if (!inp) return;
  INP_WLOCK(inp);
  if (!(inp->inp_flags & (INP_TIMEWAIT | INP_DROPPED))) {
    tcpcb *tp = intotcpcb(inp);
    if (tp && tp->rcv_nxt != tp->last_ack_sent) {
      tp->t_flags |= TF_ACKNOW;
      (void)tcp_output(tp);
    }
  }
  INP_WUNLOCK(inp);
}

static void tcp_do_segment(mbuf *m, tcphdr *th, socket *so, tcpcb *tp, int drop_hdrlen, int tlen,
                           ti_lock ti_locked) {
  int thflags = th->th_flags;
  bool needoutput = false;
  bool ourfinisacked = false;
  bool synacked = false;  // this ACK is the first for our SYN of SYN_RECEIVED
  u_long tiwin;
  tcpopt to;
  INP_WLOCK_ASSERT(tp->t_inpcb);

  tp->sackhint.last_sack_ack = 0;
  // The window field of a SYN is never scaled (RFC 7323 2.2).
  tiwin = (thflags & TH_SYN) ? th->th_win : static_cast<u_long>(th->th_win) << tp->snd_scale;

  tp->t_rcvtime = static_cast<u_int>(ticks);
  if (TCPS_HAVEESTABLISHED(tp->t_state)) tcp_timer_activate(tp, TT_KEEP, static_cast<u_int>(TP_KEEPIDLE(tp)));

  tcp_dooptions(&to, reinterpret_cast<u_char *>(th + 1), (th_off(th) << 2) - static_cast<int>(sizeof(tcphdr)),
                (thflags & TH_SYN) ? TO_SYN : 0);
  // An echo from the future is garbage: no RTT from it.
  if ((to.to_flags & TOF_TS) && to.to_tsecr) {
    to.to_tsecr -= tp->ts_offset;
    if (TSTMP_GT(to.to_tsecr, tcp_ts_getticks())) to.to_tsecr = 0;
  }
  // Our SYN's options are agreed when its SYN|ACK (or a crossing SYN) comes.
  if (tp->t_state == TCPS_SYN_SENT && (thflags & TH_SYN)) {
    if ((to.to_flags & TOF_SCALE) && (tp->t_flags & TF_REQ_SCALE)) {
      tp->t_flags |= TF_RCVD_SCALE;
      tp->snd_scale = to.to_wscale;
    }
    tp->snd_wnd = th->th_win;  // unscaled until the next segment
    if (to.to_flags & TOF_TS) {
      tp->t_flags |= TF_RCVD_TSTMP;
      tp->ts_recent = to.to_tsval;
      tp->ts_recent_age = tcp_ts_getticks();
    }
    tcp_mss(tp, (to.to_flags & TOF_MSS) ? to.to_mss : 0);
    if ((tp->t_flags & TF_SACK_PERMIT) && !(to.to_flags & TOF_SACKPERM)) tp->t_flags &= ~TF_SACK_PERMIT;
  }

  // ---- header prediction: the common in-order cases of a busy connection ----
  if (tp->t_state == TCPS_ESTABLISHED && th->th_seq == tp->rcv_nxt &&
      (thflags & (TH_SYN | TH_FIN | TH_RST | TH_URG | TH_ACK)) == TH_ACK && tp->snd_nxt == tp->snd_max && tiwin &&
      tiwin == tp->snd_wnd && !(tp->t_flags & (TF_NEEDSYN | TF_NEEDFIN)) && LIST_EMPTY(&tp->t_segq) &&
      (!(to.to_flags & TOF_TS) || TSTMP_GEQ(to.to_tsval, tp->ts_recent))) {
    if ((to.to_flags & TOF_TS) && SEQ_LEQ(th->th_seq, tp->last_ack_sent)) {
      tp->ts_recent_age = tcp_ts_getticks();
      tp->ts_recent = to.to_tsval;
    }
    if (tlen == 0) {
      if (SEQ_GT(th->th_ack, tp->snd_una) && SEQ_LEQ(th->th_ack, tp->snd_max) && !IN_RECOVERY(tp->t_flags) &&
          !(to.to_flags & TOF_SACK) && !tp->snd_holes.first) {
        // A pure ACK of new data.
        ti_unlock(ti_locked);
        TCPSTAT_INC(tcps_predack);
        if (tp->t_rxtshift == 1 && tp->t_badrxtwin && static_cast<int>(ticks - tp->t_badrxtwin) < 0)
          cc_cong_signal(tp, th, CC_RTO_ERR);
        tcp_rtt_sample(tp, &to, th);
        u_long acked = BYTES_THIS_ACK(tp, th);
        hhook_run_tcp_est_in(tp, th, &to);
        TCPSTAT_INC(tcps_rcvackpack);
        TCPSTAT_ADD(tcps_rcvackbyte, acked);
        sbdrop_stream(&so->so_snd, static_cast<int>(acked));
        if (SEQ_GT(tp->snd_una, tp->snd_recover) && SEQ_LEQ(th->th_ack, tp->snd_recover))
          tp->snd_recover = th->th_ack - 1;
        cc_ack_received(tp, th, CC_ACK);
        tp->snd_una = th->th_ack;
        tcp_note_acked(tp);
        tp->snd_wl2 = th->th_ack;  // keeps snd_wl2 from wrapping behind
        tp->t_dupacks = 0;
        m_freem(m);
        if (tp->snd_una == tp->snd_max)
          tcp_timer_activate(tp, TT_REXMT, 0);
        else if (!tcp_timer_active(tp, TT_PERSIST))
          tcp_timer_activate(tp, TT_REXMT, static_cast<u_int>(tp->t_rxtcur));
        sowwakeup(so);
        if (so->so_snd.sb_cc) (void)tcp_output(tp);
        goto check_delack;
      }
    } else if (th->th_ack == tp->snd_una && tlen <= sbspace(&so->so_rcv) &&
               !((tp->t_flags & TF_SACK_PERMIT) && (to.to_flags & TOF_SACK))) {
      // In-order data, nothing queued, room for it (SACK reports on it go
      // to the scoreboard on the slow path).
      ti_unlock(ti_locked);
      if ((tp->t_flags & TF_SACK_PERMIT) && tp->rcv_numsacks) tcp_clean_sackreport(tp);
      TCPSTAT_INC(tcps_preddat);
      tp->rcv_nxt += static_cast<tcp_seq>(tlen);
      tp->snd_wl1 = th->th_seq;
      tp->rcv_up = tp->rcv_nxt;
      TCPSTAT_INC(tcps_rcvpack);
      TCPSTAT_ADD(tcps_rcvbyte, static_cast<u_long>(tlen));
      u_long newsize = tcp_rcvbuf_growth(tp, so, &to, tlen);
      SOCKBUF_LOCK(&so->so_rcv);
      if (so->so_rcv.sb_state & SBS_CANTRCVMORE) {
        m_freem(m);
      } else {
        if (newsize && !sbreserve_locked(&so->so_rcv, newsize, so, nullptr)) so->so_rcv.sb_flags &= ~SB_AUTOSIZE;
        m_adj(m, drop_hdrlen);
        sbappendstream_locked(&so->so_rcv, m);
      }
      sorwakeup_locked(so);
      if (DELAY_ACK(tp)) {
        tp->t_flags |= TF_DELACK;
      } else if (ACK_AFTER_READ(tp, so, tp->rcv_nxt)) {
        // The delayed-ACK timer is running: the ACK is owed already.
      } else {
        tp->t_flags |= TF_ACKNOW;
        (void)tcp_output(tp);
      }
      goto check_delack;
    }
  }

  // ---- the slow path ----
  {
    long win = sbspace(&so->so_rcv);
    if (win < 0) win = 0;
    tp->rcv_wnd = static_cast<u_long>(lmax(win, static_cast<long>(tp->rcv_adv - tp->rcv_nxt)));
  }
  switch (tp->t_state) {
    case TCPS_SYN_RECEIVED:
      // An ACK must be for our SYN|ACK.
      if ((thflags & TH_ACK) && (SEQ_LEQ(th->th_ack, tp->snd_una) || SEQ_GT(th->th_ack, tp->snd_max)))
        goto dropwithreset;
      break;

    case TCPS_SYN_SENT:
      // An ACK that is not for our SYN gets a RST; a RST with an
      // acceptable ACK refuses the connection; anything without SYN goes.
      if ((thflags & TH_ACK) && (SEQ_LEQ(th->th_ack, tp->iss) || SEQ_GT(th->th_ack, tp->snd_max)))
        goto dropwithreset;
      if ((thflags & (TH_ACK | TH_RST)) == (TH_ACK | TH_RST)) tp = tcp_drop(tp, ECONNREFUSED);
      if (thflags & TH_RST) goto drop;
      if (!(thflags & TH_SYN)) goto drop;
      tp->irs = th->th_seq;
      tp->rcv_adv = tp->rcv_nxt = tp->irs + 1;
      if (thflags & TH_ACK) {
        TCPSTAT_INC(tcps_connects);
        soisconnected(so);
        if ((tp->t_flags & (TF_RCVD_SCALE | TF_REQ_SCALE)) == (TF_RCVD_SCALE | TF_REQ_SCALE))
          tp->rcv_scale = tp->request_r_scale;
        tp->rcv_adv += static_cast<tcp_seq>(ulmin(tp->rcv_wnd, static_cast<u_long>(TCP_MAXWIN) << tp->rcv_scale));
        tp->snd_una++;  // our SYN is acknowledged
        // With data, the ACK may wait; a FIN turns ACKNOW on below.
        if (DELAY_ACK(tp) && tlen != 0)
          tcp_timer_activate(tp, TT_DELACK, static_cast<u_int>(tcp_delacktime));
        else
          tp->t_flags |= TF_ACKNOW;
        tp->t_starttime = static_cast<u_int>(ticks);
        if (tp->t_flags & TF_NEEDFIN) {
          tcp_state_change(tp, TCPS_FIN_WAIT_1);
          tp->t_flags &= ~TF_NEEDFIN;
          thflags &= ~TH_SYN;
        } else {
          tcp_state_change(tp, TCPS_ESTABLISHED);
          cc_conn_init(tp);
          tcp_stash_inpcb_state(tp);
          tcp_timer_activate(tp, TT_KEEP, static_cast<u_int>(TP_KEEPIDLE(tp)));
        }
      } else {
        // Simultaneous open: both SYNs crossed. Answer with SYN|ACK.
        tp->t_flags |= TF_ACKNOW | TF_NEEDSYN;
        tcp_timer_activate(tp, TT_REXMT, 0);
        tcp_state_change(tp, TCPS_SYN_RECEIVED);
      }
      th->th_seq++;  // past the SYN: the first data byte
      if (tlen > static_cast<long>(tp->rcv_wnd)) {
        int todrop = tlen - static_cast<int>(tp->rcv_wnd);
        m_adj(m, -todrop);
        tlen = static_cast<int>(tp->rcv_wnd);
        thflags &= ~TH_FIN;
        TCPSTAT_INC(tcps_rcvpackafterwin);
        TCPSTAT_ADD(tcps_rcvbyteafterwin, static_cast<u_long>(todrop));
      }
      tp->snd_wl1 = th->th_seq - 1;
      tp->rcv_up = th->th_seq;
      if (thflags & TH_ACK) goto process_ACK;
      goto step6;

    default:
      break;
  }

  // ---- synchronized states ----
  if (thflags & TH_RST) {
    // A RST counts only with exactly the sequence number we expect next
    // (or the one of the last ACK we sent, as a delayed ACK may not have
    // gone yet): a blind attacker must guess it, not just land inside the
    // window. Elsewhere in the window it draws a challenge ACK, which a
    // peer that really lost the connection answers with an exact RST
    // (RFC 5961 3.2); outside the window it is ignored.
    // In SYN_RECEIVED the window is what counts, as before.
    bool in_window = (SEQ_GEQ(th->th_seq, tp->last_ack_sent) &&
                      SEQ_LT(th->th_seq, tp->last_ack_sent + static_cast<tcp_seq>(tp->rcv_wnd))) ||
                     (tp->rcv_wnd == 0 && tp->last_ack_sent == th->th_seq);
    bool exact = th->th_seq == tp->rcv_nxt || th->th_seq == tp->last_ack_sent;
    if (tp->t_state == TCPS_SYN_RECEIVED ? in_window : exact) {
      KASSERT(ti_locked == TI_WLOCKED, ("tcp_do_segment: RST without tcbinfo"));
      TCPSTAT_INC(tcps_drops);
      switch (tp->t_state) {
        case TCPS_SYN_RECEIVED:
          so->so_error = ECONNREFUSED;
          tcp_state_change(tp, TCPS_CLOSED);
          tp = tcp_close(tp);
          break;
        case TCPS_ESTABLISHED:
        case TCPS_FIN_WAIT_1:
        case TCPS_FIN_WAIT_2:
        case TCPS_CLOSE_WAIT:
          // After the peer's FIN the reset says that what we sent since
          // went nowhere: a broken pipe, as Linux reports it.
          reset_socket(so, tp->t_state == TCPS_CLOSE_WAIT ? EPIPE : ECONNRESET);
          tcp_state_change(tp, TCPS_CLOSED);
          tp = tcp_close(tp);
          break;
        case TCPS_CLOSING:
        case TCPS_LAST_ACK:
          tp = tcp_close(tp);
          break;
      }
    } else {
      TCPSTAT_INC(tcps_badrst);
      if (in_window && tcp_challenge_ack_allowed(tp)) goto dropafterack;
    }
    goto drop;
  }

  // A SYN on a synchronized connection, wherever its sequence number lies,
  // is answered with a challenge ACK and dropped: resetting on it would let
  // a blind attacker end the connection (RFC 5961 4.2). A peer that really
  // restarted answers the ACK with a RST of the right number.
  if ((thflags & TH_SYN) && tp->t_state >= TCPS_ESTABLISHED) {
    TCPSTAT_INC(tcps_badsyn);
    if (tcp_challenge_ack_allowed(tp)) goto dropafterack;
    goto drop;
  }

  // PAWS (RFC 7323 5): an older timestamp than the last one kept means an
  // old duplicate, unless that one is too old to compare with.
  if ((to.to_flags & TOF_TS) && tp->ts_recent && TSTMP_LT(to.to_tsval, tp->ts_recent)) {
    if (static_cast<int>(tcp_ts_getticks() - tp->ts_recent_age) > TCP_PAWS_IDLE) {
      tp->ts_recent = 0;
    } else {
      TCPSTAT_INC(tcps_rcvduppack);
      TCPSTAT_ADD(tcps_rcvdupbyte, static_cast<u_long>(tlen));
      TCPSTAT_INC(tcps_pawsdrop);
      if (tlen) goto dropafterack;
      goto drop;
    }
  }

  // In SYN_RECEIVED a sequence number before the peer's initial one is
  // not this connection's (a LAND-style loop).
  if (tp->t_state == TCPS_SYN_RECEIVED && SEQ_LT(th->th_seq, tp->irs)) goto dropwithreset;

  // Trim what lies before the window (duplicates) ...
  {
    int todrop = static_cast<int>(tp->rcv_nxt - th->th_seq);
    if (todrop > 0) {
      if ((thflags & TH_SYN) && th->th_seq == tp->irs) {
        // A duplicate of the peer's SYN: step over it.
        thflags &= ~TH_SYN;
        th->th_seq++;
        if (th->th_urp > 1)
          th->th_urp--;
        else
          thflags &= ~TH_URG;
        todrop--;
      }
      if (todrop > tlen || (todrop == tlen && !(thflags & TH_FIN))) {
        // Nothing new: a FIN here is a duplicate too. ACK to resynchronize,
        // but go on for the ACK field.
        thflags &= ~TH_FIN;
        tp->t_flags |= TF_ACKNOW;
        todrop = tlen;
        TCPSTAT_INC(tcps_rcvduppack);
        TCPSTAT_ADD(tcps_rcvdupbyte, static_cast<u_long>(todrop));
      } else {
        TCPSTAT_INC(tcps_rcvpartduppack);
        TCPSTAT_ADD(tcps_rcvpartdupbyte, static_cast<u_long>(todrop));
      }
      drop_hdrlen += todrop;
      th->th_seq += static_cast<tcp_seq>(todrop);
      tlen -= todrop;
      if (th->th_urp > todrop) {
        th->th_urp = static_cast<uint16_t>(th->th_urp - todrop);
      } else {
        thflags &= ~TH_URG;
        th->th_urp = 0;
      }
    }
  }

  // An ACK older than the peer can send: neither the data nor a FIN of
  // the segment is taken, and a challenge ACK answers it (RFC 5961 5.2),
  // before anything else of the segment counts.
  if ((thflags & TH_ACK) && tp->t_state >= TCPS_ESTABLISHED && tcp_ack_too_old(tp, th->th_ack)) {
    if (tcp_challenge_ack_allowed(tp)) goto dropafterack;
    goto drop;
  }

  // New data after the user has gone: nobody will read it.
  if ((so->so_state & SS_NOFDREF) && tp->t_state > TCPS_CLOSE_WAIT && tlen) {
    KASSERT(ti_locked == TI_WLOCKED, ("tcp_do_segment: data after close without tcbinfo"));
    tp = tcp_close(tp);
    TCPSTAT_INC(tcps_rcvafterclose);
    goto dropwithreset;
  }

  // ... and what lies beyond it.
  {
    int todrop = static_cast<int>((th->th_seq + static_cast<tcp_seq>(tlen)) - (tp->rcv_nxt + static_cast<tcp_seq>(tp->rcv_wnd)));
    if (todrop > 0) {
      TCPSTAT_INC(tcps_rcvpackafterwin);
      if (todrop >= tlen) {
        TCPSTAT_ADD(tcps_rcvbyteafterwin, static_cast<u_long>(tlen));
        // A closed window takes only a probe at its edge, which gets an ACK.
        if (tp->rcv_wnd == 0 && th->th_seq == tp->rcv_nxt) {
          tp->t_flags |= TF_ACKNOW;
          TCPSTAT_INC(tcps_rcvwinprobe);
        } else {
          goto dropafterack;
        }
      } else {
        TCPSTAT_ADD(tcps_rcvbyteafterwin, static_cast<u_long>(todrop));
      }
      m_adj(m, -todrop);
      tlen -= todrop;
      thflags &= ~(TH_PUSH | TH_FIN);
    }
  }

  // The timestamp to echo: from a segment covering the last ACK we sent.
  if ((to.to_flags & TOF_TS) && SEQ_LEQ(th->th_seq, tp->last_ack_sent) &&
      SEQ_LEQ(tp->last_ack_sent, th->th_seq + static_cast<tcp_seq>(tlen) + ((thflags & (TH_SYN | TH_FIN)) != 0))) {
    tp->ts_recent_age = tcp_ts_getticks();
    tp->ts_recent = to.to_tsval;
  }

  // A SYN inside the window before the connection is synchronized (in
  // SYN_RECEIVED): not the peer we were talking to; reset the connection.
  if (thflags & TH_SYN) {
    KASSERT(ti_locked == TI_WLOCKED, ("tcp_do_segment: SYN without tcbinfo"));
    tp = tcp_drop(tp, ECONNRESET);
    goto drop;
  }

  if (!(thflags & TH_ACK)) {
    if (tp->t_state == TCPS_SYN_RECEIVED || (tp->t_flags & TF_NEEDSYN)) goto step6;
    if (tp->t_flags & TF_ACKNOW) goto dropafterack;
    goto drop;
  }

  // ---- ACK processing ----
  switch (tp->t_state) {
    case TCPS_SYN_RECEIVED:
      TCPSTAT_INC(tcps_connects);
      soisconnected(so);
      if ((tp->t_flags & (TF_RCVD_SCALE | TF_REQ_SCALE)) == (TF_RCVD_SCALE | TF_REQ_SCALE)) {
        tp->rcv_scale = tp->request_r_scale;
        tp->snd_wnd = tiwin;
      }
      tp->t_starttime = static_cast<u_int>(ticks);
      if (tp->t_flags & TF_NEEDFIN) {
        tcp_state_change(tp, TCPS_FIN_WAIT_1);
        tp->t_flags &= ~TF_NEEDFIN;
      } else {
        tcp_state_change(tp, TCPS_ESTABLISHED);
        cc_conn_init(tp);
        tcp_stash_inpcb_state(tp);
        tcp_timer_activate(tp, TT_KEEP, static_cast<u_int>(TP_KEEPIDLE(tp)));
      }
      // Data queued during the handshake can go to the user now.
      if (tlen == 0 && !(thflags & TH_FIN)) (void)tcp_reass(tp, nullptr, nullptr, nullptr);
      tp->snd_wl1 = th->th_seq - 1;
      synacked = !(tp->t_flags & TF_NEEDSYN);
      [[fallthrough]];
    case TCPS_ESTABLISHED:
    case TCPS_FIN_WAIT_1:
    case TCPS_FIN_WAIT_2:
    case TCPS_CLOSE_WAIT:
    case TCPS_CLOSING:
    case TCPS_LAST_ACK:
      if (SEQ_GT(th->th_ack, tp->snd_max)) {
        TCPSTAT_INC(tcps_rcvacktoomuch);
        goto dropafterack;
      }
      // A block of its own: the jump to process_ACK passes over it.
      {
        bool sack_news = false;
        if ((tp->t_flags & TF_SACK_PERMIT) && ((to.to_flags & TOF_SACK) || tp->snd_holes.first))
          sack_news = tcp_sack_doack(tp, &to, th->th_ack);
        hhook_run_tcp_est_in(tp, th, &to);
        if (SEQ_LEQ(th->th_ack, tp->snd_una)) {
          // A duplicate ACK carries no data and no FIN (RFC 5681 2): a FIN
          // crossing ours must reach the FIN processing below. With SACK,
          // an ACK that reports data not reported before is a duplicate
          // whatever else it carries (RFC 6675 2): a peer with data of its
          // own reports our losses on its data segments, and would
          // otherwise leave every loss to the retransmission timer. Such a
          // segment goes on to the data processing below.
          bool pure = tlen == 0 && tiwin == tp->snd_wnd && !(thflags & TH_FIN);
          if (pure || (sack_news && th->th_ack == tp->snd_una)) {
            TCPSTAT_INC(tcps_rcvdupack);
            // Duplicate ACKs with data outstanding: the third starts fast
            // retransmit; later ones inflate the window by a segment each
            // (they left the network); the first two send new data under
            // limited transmit (RFC 3042).
            if (!tcp_timer_active(tp, TT_REXMT) || th->th_ack != tp->snd_una) {
              tp->t_dupacks = 0;
              goto dupack_done;
            }
            ++tp->t_dupacks;
            // More than two segments' worth reported beyond the first hole:
            // that hole is lost, however few ACKs brought the reports (RFC
            // 6675 IsLost; the peer's ACKs may have been thinned).
            if ((tp->t_flags & TF_SACK_PERMIT) && !IN_FASTRECOVERY(tp->t_flags) && tp->t_dupacks < tcprexmtthresh &&
                tcp_sack_bytes(tp) > static_cast<u_int>(tcprexmtthresh - 1) * tp->t_maxseg)
              tp->t_dupacks = tcprexmtthresh;
            if (tp->t_dupacks > tcprexmtthresh || IN_FASTRECOVERY(tp->t_flags)) {
              cc_ack_received(tp, th, CC_DUPACK);
              if ((tp->t_flags & TF_SACK_PERMIT) && IN_FASTRECOVERY(tp->t_flags)) {
                // With SACK, more only while the flight is below ssthresh.
                long awnd = static_cast<long>(tp->snd_nxt - tp->snd_fack) + tp->sackhint.sack_bytes_rexmit;
                if (awnd < static_cast<long>(tp->snd_ssthresh)) {
                  tp->snd_cwnd += tp->t_maxseg;
                  if (tp->snd_cwnd > tp->snd_ssthresh) tp->snd_cwnd = tp->snd_ssthresh;
                }
              } else {
                tp->snd_cwnd += tp->t_maxseg;
              }
              (void)tcp_output(tp);
            } else if (tp->t_dupacks == tcprexmtthresh) {
              tcp_seq onxt = tp->snd_nxt;
              // Already recovering this window: not a new loss.
              if (tp->t_flags & TF_SACK_PERMIT) {
                if (IN_FASTRECOVERY(tp->t_flags)) {
                  tp->t_dupacks = 0;
                  break;
                }
              } else if (SEQ_LEQ(th->th_ack, tp->snd_recover)) {
                tp->t_dupacks = 0;
                break;
              }
              cc_cong_signal(tp, th, CC_NDUPACK);
              cc_ack_received(tp, th, CC_DUPACK);
              tcp_timer_activate(tp, TT_REXMT, 0);
              tp->t_rtttime = 0;
              if (tp->t_flags & TF_SACK_PERMIT) {
                TCPSTAT_INC(tcps_sack_recovery_episode);
                tp->sack_newdata = tp->snd_nxt;
                tp->snd_cwnd = tp->t_maxseg;
                (void)tcp_output(tp);
                goto dupack_done;
              }
              // Resend the first unacknowledged segment alone, then inflate
              // the window by the segments the duplicates stand for.
              tp->snd_nxt = th->th_ack;
              tp->snd_cwnd = tp->t_maxseg;
              (void)tcp_output(tp);
              tp->snd_cwnd = tp->snd_ssthresh + tp->t_maxseg * static_cast<u_long>(tp->t_dupacks - tp->snd_limited);
              if (SEQ_GT(onxt, tp->snd_nxt)) tp->snd_nxt = onxt;
            } else if (V_tcp_do_rfc3042) {
              cc_ack_received(tp, th, CC_DUPACK);
              u_long oldcwnd = tp->snd_cwnd;
              tcp_seq oldsndmax = tp->snd_max;
              if (tp->t_dupacks == 1) tp->snd_limited = 0;
              tp->snd_cwnd = (tp->snd_nxt - tp->snd_una) +
                             static_cast<u_long>(tp->t_dupacks - tp->snd_limited) * tp->t_maxseg;
              (void)tcp_output(tp);
              u_int sent = tp->snd_max - oldsndmax;
              if (sent > tp->t_maxseg)
                tp->snd_limited = 2;
              else if (sent > 0)
                ++tp->snd_limited;
              tp->snd_cwnd = oldcwnd;
            }
          dupack_done:
            // A segment of old data only (the peer resending after our ACK
            // was lost) is trimmed to a pure duplicate, but still owes the
            // peer that ACK: a receiver with nothing to send has no other
            // segment that would carry it, and the sender waits for good.
            if (pure) {
              if (tp->t_flags & TF_ACKNOW) goto dropafterack;
              goto drop;
            }
          } else if (!(tp->t_flags & TF_SACK_PERMIT)) {
            // With SACK only the cumulative ACK moving on ends a run of
            // duplicates; without it, any other segment does.
            tp->t_dupacks = 0;
          }
          break;
        }
      }

      // New data acknowledged. Leaving or staying in recovery.
      if (IN_FASTRECOVERY(tp->t_flags)) {
        if (SEQ_LT(th->th_ack, tp->snd_recover)) {
          if (tp->t_flags & TF_SACK_PERMIT)
            tcp_sack_partialack(tp, th);
          else
            tcp_newreno_partial_ack(tp, th);
        } else {
          cc_post_recovery(tp, th);
        }
      }
      tp->t_dupacks = 0;
      if (tp->t_flags & TF_NEEDSYN) {
        // Simultaneous open completes: our SYN is acknowledged.
        tp->t_flags &= ~TF_NEEDSYN;
        tp->snd_una++;
        if ((tp->t_flags & (TF_RCVD_SCALE | TF_REQ_SCALE)) == (TF_RCVD_SCALE | TF_REQ_SCALE))
          tp->rcv_scale = tp->request_r_scale;
      }

    process_ACK: {
      // Our SYN took a sequence number but no buffer byte: it is not data
      // acknowledged (nor, in FIN_WAIT_1, our FIN).
      if (synacked) tp->snd_una++;
      u_long acked = BYTES_THIS_ACK(tp, th);
      TCPSTAT_INC(tcps_rcvackpack);
      TCPSTAT_ADD(tcps_rcvackbyte, acked);
      // The ACK came within half an RTT of the first retransmission: that
      // retransmission was needless.
      if (tp->t_rxtshift == 1 && tp->t_badrxtwin && static_cast<int>(ticks - tp->t_badrxtwin) < 0)
        cc_cong_signal(tp, th, CC_RTO_ERR);
      tcp_rtt_sample(tp, &to, th);
      if (th->th_ack == tp->snd_max) {
        tcp_timer_activate(tp, TT_REXMT, 0);
        needoutput = true;
      } else if (!tcp_timer_active(tp, TT_PERSIST)) {
        tcp_timer_activate(tp, TT_REXMT, static_cast<u_int>(tp->t_rxtcur));
      }
      if (acked == 0) goto step6;  // only our SYN
      cc_ack_received(tp, th, CC_ACK);
      SOCKBUF_LOCK(&so->so_snd);
      if (acked > so->so_snd.sb_cc) {
        // Everything and our FIN.
        tp->snd_wnd -= so->so_snd.sb_cc;
        sbdrop_stream_locked(&so->so_snd, static_cast<int>(so->so_snd.sb_cc));
        ourfinisacked = true;
      } else {
        sbdrop_stream_locked(&so->so_snd, static_cast<int>(acked));
        tp->snd_wnd -= acked;
        ourfinisacked = false;
      }
      sowwakeup_locked(so);
      // snd_recover must not be passed by a wrapping snd_una.
      if (!IN_RECOVERY(tp->t_flags) && SEQ_GT(tp->snd_una, tp->snd_recover) && SEQ_LEQ(th->th_ack, tp->snd_recover))
        tp->snd_recover = th->th_ack - 1;
      if (IN_RECOVERY(tp->t_flags) && SEQ_GEQ(th->th_ack, tp->snd_recover)) EXIT_RECOVERY(tp->t_flags);
      tp->snd_una = th->th_ack;
      tcp_note_acked(tp);
      if ((tp->t_flags & TF_SACK_PERMIT) && SEQ_GT(tp->snd_una, tp->snd_recover)) tp->snd_recover = tp->snd_una;
      if (SEQ_LT(tp->snd_nxt, tp->snd_una)) tp->snd_nxt = tp->snd_una;

      switch (tp->t_state) {
        case TCPS_FIN_WAIT_1:
          if (ourfinisacked) {
            // The user will read no more: without a FIN from the peer
            // this would wait for ever, so a limit starts.
            if (so->so_rcv.sb_state & SBS_CANTRCVMORE) {
              soisdisconnected(so);
              tcp_timer_activate(tp, TT_2MSL,
                                 static_cast<u_int>(tcp_fast_finwait2_recycle ? tcp_finwait2_timeout : TP_MAXIDLE(tp)));
            }
            tcp_state_change(tp, TCPS_FIN_WAIT_2);
          }
          break;
        case TCPS_CLOSING:
          if (ourfinisacked) {
            KASSERT(ti_locked == TI_WLOCKED, ("tcp_do_segment: TIME_WAIT without tcbinfo"));
            tcp_twstart(tp);
            INP_INFO_WUNLOCK(&V_tcbinfo);
            m_freem(m);
            return;
          }
          break;
        case TCPS_LAST_ACK:
          if (ourfinisacked) {
            KASSERT(ti_locked == TI_WLOCKED, ("tcp_do_segment: close without tcbinfo"));
            tp = tcp_close(tp);
            goto drop;
          }
          break;
      }
    }
  }

step6:
  // The send window, from the newest segment (RFC 793 p72: SND.WL1/WL2).
  if ((thflags & TH_ACK) &&
      (SEQ_LT(tp->snd_wl1, th->th_seq) ||
       (tp->snd_wl1 == th->th_seq &&
        (SEQ_LT(tp->snd_wl2, th->th_ack) || (tp->snd_wl2 == th->th_ack && tiwin > tp->snd_wnd))))) {
    if (tlen == 0 && tp->snd_wl2 == th->th_ack && tiwin > tp->snd_wnd) TCPSTAT_INC(tcps_rcvwinupd);
    tp->snd_wnd = tiwin;
    tp->snd_wl1 = th->th_seq;
    tp->snd_wl2 = th->th_ack;
    if (tp->snd_wnd > tp->max_sndwnd) tp->max_sndwnd = tp->snd_wnd;
    needoutput = true;
  }

  // Urgent data: marks the stream and takes the byte out of it (unless
  // SO_OOBINLINE); after the peer's FIN there is none.
  if ((thflags & TH_URG) && th->th_urp && !tcps_peer_closed(tp->t_state)) {
    SOCKBUF_LOCK(&so->so_rcv);
    if (static_cast<u_long>(th->th_urp) + so->so_rcv.sb_cc > sb_max) {
      // An absurd pointer: ignore it.
      th->th_urp = 0;
      thflags &= ~TH_URG;
      SOCKBUF_UNLOCK(&so->so_rcv);
    } else {
      if (SEQ_GT(th->th_seq + th->th_urp, tp->rcv_up)) {
        tp->rcv_up = th->th_seq + th->th_urp;
        so->so_oobmark = so->so_rcv.sb_cc + (tp->rcv_up - tp->rcv_nxt) - 1;
        if (so->so_oobmark == 0) so->so_rcv.sb_state |= SBS_RCVATMARK;
        SOCKBUF_UNLOCK(&so->so_rcv);
        sohasoutofband(so);
        tp->t_oobflags &= ~(TCPOOB_HAVEDATA | TCPOOB_HADDATA);
      } else {
        SOCKBUF_UNLOCK(&so->so_rcv);
      }
      if (th->th_urp <= static_cast<u_long>(tlen) && !(so->so_options & SO_OOBINLINE))
        tcp_pulloutofband(so, th, m, drop_hdrlen);
    }
  } else if (SEQ_GT(tp->rcv_nxt, tp->rcv_up)) {
    tp->rcv_up = tp->rcv_nxt;
  }

  // The data: in order straight into the receive buffer (ACK delayed),
  // out of order into the reassembly queue (ACK at once, so that the peer
  // sees the duplicates fast retransmit needs).
  if ((tlen || (thflags & TH_FIN)) && tp->t_state < TCPS_TIME_WAIT) {
    tcp_seq save_start = th->th_seq;
    m_adj(m, drop_hdrlen);
    if (th->th_seq == tp->rcv_nxt && LIST_EMPTY(&tp->t_segq) && TCPS_HAVEESTABLISHED(tp->t_state)) {
      if (DELAY_ACK(tp))
        tp->t_flags |= TF_DELACK;
      else if (!ACK_AFTER_READ(tp, so, tp->rcv_nxt + static_cast<tcp_seq>(tlen)))
        tp->t_flags |= TF_ACKNOW;
      tp->rcv_nxt += static_cast<tcp_seq>(tlen);
      thflags = th->th_flags & TH_FIN;
      TCPSTAT_INC(tcps_rcvpack);
      TCPSTAT_ADD(tcps_rcvbyte, static_cast<u_long>(tlen));
      u_long newsize = tcp_rcvbuf_growth(tp, so, &to, tlen);
      SOCKBUF_LOCK(&so->so_rcv);
      if (so->so_rcv.sb_state & SBS_CANTRCVMORE) {
        m_freem(m);
      } else {
        if (newsize && !sbreserve_locked(&so->so_rcv, newsize, so, nullptr)) so->so_rcv.sb_flags &= ~SB_AUTOSIZE;
        sbappendstream_locked(&so->so_rcv, m);
      }
      sorwakeup_locked(so);
    } else {
      thflags = tcp_reass(tp, th, &tlen, m);
      tp->t_flags |= TF_ACKNOW;
    }
    if (tlen > 0 && (tp->t_flags & TF_SACK_PERMIT)) tcp_update_sack_list(tp, save_start, save_start + static_cast<tcp_seq>(tlen));
  } else {
    m_freem(m);
    thflags &= ~TH_FIN;
  }

  // The peer's FIN, once every byte before it arrived.
  if (thflags & TH_FIN) {
    if (!tcps_peer_closed(tp->t_state)) {
      socantrcvmore(so);
      // Half-synchronized: the ACK can ride on our SYN.
      if (tp->t_flags & TF_NEEDSYN)
        tp->t_flags |= TF_DELACK;
      else
        tp->t_flags |= TF_ACKNOW;
      tp->rcv_nxt++;
    }
    switch (tp->t_state) {
      case TCPS_SYN_RECEIVED:
        tp->t_starttime = static_cast<u_int>(ticks);
        [[fallthrough]];
      case TCPS_ESTABLISHED:
        tcp_state_change(tp, TCPS_CLOSE_WAIT);
        break;
      case TCPS_FIN_WAIT_1:
        tcp_state_change(tp, TCPS_CLOSING);  // simultaneous close
        break;
      case TCPS_FIN_WAIT_2:
        KASSERT(ti_locked == TI_WLOCKED, ("tcp_do_segment: TIME_WAIT without tcbinfo"));
        tcp_twstart(tp);
        INP_INFO_WUNLOCK(&V_tcbinfo);
        return;
    }
  }
  ti_unlock(ti_locked);
  if (needoutput || (tp->t_flags & TF_ACKNOW)) (void)tcp_output(tp);

check_delack:
  if (tp->t_flags & TF_DELACK) {
    tp->t_flags &= ~TF_DELACK;
    tcp_timer_activate(tp, TT_DELACK, static_cast<u_int>(tcp_delacktime));
  }
  INP_WUNLOCK(tp->t_inpcb);
  return;

dropafterack:
  // Answer with an ACK of our state and drop the segment. In SYN_RECEIVED
  // an unacceptable ACK gets a RST instead, which breaks ACK loops
  // between forged connections.
  if (tp->t_state == TCPS_SYN_RECEIVED && (thflags & TH_ACK) &&
      (SEQ_GT(tp->snd_una, th->th_ack) || SEQ_GT(th->th_ack, tp->snd_max)))
    goto dropwithreset;
  ti_unlock(ti_locked);
  tp->t_flags |= TF_ACKNOW;
  (void)tcp_output(tp);
  INP_WUNLOCK(tp->t_inpcb);
  m_freem(m);
  return;

dropwithreset:
  ti_unlock(ti_locked);
  if (tp) {
    tcp_dropwithreset(m, th, tp, tlen);
    INP_WUNLOCK(tp->t_inpcb);
  } else {
    tcp_dropwithreset(m, th, nullptr, tlen);
  }
  return;

drop:
  ti_unlock(ti_locked);
  if (tp) INP_WUNLOCK(tp->t_inpcb);
  m_freem(m);
}

SYSCTL_DECL(_net_inet_tcp);
SYSCTL_INT(_net_inet_tcp, OID_AUTO, log_in_vain, CTLFLAG_RW, &V_tcp_log_in_vain, 0,
           "Log all incoming TCP segments to closed ports");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, blackhole, CTLFLAG_RW, &V_blackhole, 0,
           "Do not send RST on segments to closed ports");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, delayed_ack, CTLFLAG_RW, &V_tcp_delack_enabled, 0,
           "Delay ACK to try and piggyback it onto a data packet");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, drop_synfin, CTLFLAG_RW, &V_drop_synfin, 0,
           "Drop TCP packets with SYN+FIN set");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, rfc3042, CTLFLAG_RW, &V_tcp_do_rfc3042, 0,
           "Enable RFC 3042 (Limited Transmit)");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, rfc3390, CTLFLAG_RW, &V_tcp_do_rfc3390, 0,
           "Enable RFC 3390 (Increasing TCP's Initial Congestion Window)");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, rfc3465, CTLFLAG_RW, &V_tcp_do_rfc3465, 0,
           "Enable RFC 3465 (Appropriate Byte Counting)");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, abc_l_var, CTLFLAG_RW, &V_tcp_abc_l_var, 2,
           "Cap the max cwnd increment during slow-start to this number of segments");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, recvbuf_auto, CTLFLAG_RW, &V_tcp_do_autorcvbuf, 0,
           "Enable automatic receive buffer sizing");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, recvbuf_inc, CTLFLAG_RW, &V_tcp_autorcvbuf_inc, 0,
           "Incrementor step size of automatic receive buffer");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, recvbuf_max, CTLFLAG_RW, &V_tcp_autorcvbuf_max, 0,
           "Max size of automatic receive buffer");
SYSCTL_SET(tcp_input_sysctls, &sysctl___net_inet_tcp_log_in_vain, &sysctl___net_inet_tcp_blackhole,
           &sysctl___net_inet_tcp_delayed_ack, &sysctl___net_inet_tcp_drop_synfin, &sysctl___net_inet_tcp_rfc3042,
           &sysctl___net_inet_tcp_rfc3390, &sysctl___net_inet_tcp_rfc3465, &sysctl___net_inet_tcp_abc_l_var,
           &sysctl___net_inet_tcp_recvbuf_auto, &sysctl___net_inet_tcp_recvbuf_inc, &sysctl___net_inet_tcp_recvbuf_max);

}  // namespace bsd
