// TCP output: decides whether a segment is due (data the windows allow,
// an ACK or window update owed, SYN, FIN, RST, a probe), builds it with
// its options from the send buffer and hands it to the stream IPv4
// output with the connection's cached route; then the retransmission and
// persist timers and the send sequence variables. The dry run builds the
// segment a connection would send and has it prepared, but never sent.
//
// Callers: user requests, tcp_input, the timers. Connection locked; the
// send buffer is locked only while its data is looked at.

#include <cstring>

#include "bsd/netinet/in_cksum.h"
#include "bsd/netinet/in_pcb.h"
#include "bsd/netinet/ip.h"
#include "bsd/netinet/ip_var.h"
#include "bsd/netinet/tcp_var.h"
#include "bsd/netinet/tcpip.h"
#include "bsd/sys/mbuf.h"
#include "bsd/sys/socketvar.h"
#include "bsd/sys/sysctl.h"
#include "bsd/sys/systm.h"

namespace bsd {

int V_path_mtu_discovery = 1;
int V_tcp_do_autosndbuf = 1;
int V_tcp_autosndbuf_inc = 8 * 1024;
int V_tcp_autosndbuf_max = 4 * 1024 * 1024;

void tcp_setpersist(tcpcb *tp) {
  int t = ((tp->t_srtt >> 2) + tp->t_rttvar) >> 1;
  int tt;
  if (tcp_timer_active(tp, TT_REXMT)) panic("tcp_setpersist: retransmit pending");
  TCPT_RANGESET(tt, t * tcp_backoff[tp->t_rxtshift], TCPTV_PERSMIN, TCPTV_PERSMAX);
  tcp_timer_activate(tp, TT_PERSIST, static_cast<u_int>(tt));
  if (tp->t_rxtshift < TCP_MAXRXTSHIFT) tp->t_rxtshift++;
}

// A 32-bit option field in network order; the next byte.
static inline u_char *put32(u_char *p, uint32_t v) {
  uint32_t be = htonl(v);
  std::memcpy(p, &be, sizeof be);
  return p + sizeof be;
}

// Writes the options of `to` in the usual order and alignment (each option
// placed so that its multi-byte fields fall on even or 4-byte boundaries),
// padded to a multiple of 4. Returns their length, at most TCP_MAXOLEN.
int tcp_addoptions(tcpopt *to, u_char *optp) {
  // Timestamps alone, the options of nearly every segment of an
  // established connection: the same twelve bytes the loop below writes.
  if (to->to_flags == TOF_TS) {
    optp[0] = TCPOPT_NOP;
    optp[1] = TCPOPT_NOP;
    optp[2] = TCPOPT_TIMESTAMP;
    optp[3] = TCPOLEN_TIMESTAMP;
    put32(put32(optp + 4, to->to_tsval), to->to_tsecr);
    return TCPOLEN_TSTAMP_APPA;
  }
  int optlen = 0;
  auto pad_to = [&](int mod, int rem) {
    while ((optlen == 0 && rem != 0) || optlen % mod != rem) {
      *optp++ = TCPOPT_NOP;
      optlen++;
    }
  };
  for (u_int mask = 1; mask < TOF_MAXOPT; mask <<= 1) {
    if (!(to->to_flags & mask)) continue;
    if (optlen == TCP_MAXOLEN) break;
    switch (mask) {
      case TOF_MSS:
        if (TCP_MAXOLEN - optlen < TCPOLEN_MAXSEG) continue;
        *optp++ = TCPOPT_MAXSEG;
        *optp++ = TCPOLEN_MAXSEG;
        *optp++ = static_cast<u_char>(to->to_mss >> 8);
        *optp++ = static_cast<u_char>(to->to_mss);
        optlen += TCPOLEN_MAXSEG;
        break;
      case TOF_SCALE:
        pad_to(2, 1);
        if (TCP_MAXOLEN - optlen < TCPOLEN_WINDOW) continue;
        *optp++ = TCPOPT_WINDOW;
        *optp++ = TCPOLEN_WINDOW;
        *optp++ = to->to_wscale;
        optlen += TCPOLEN_WINDOW;
        break;
      case TOF_SACKPERM:
        pad_to(2, 0);
        if (TCP_MAXOLEN - optlen < TCPOLEN_SACK_PERMITTED) continue;
        *optp++ = TCPOPT_SACK_PERMITTED;
        *optp++ = TCPOLEN_SACK_PERMITTED;
        optlen += TCPOLEN_SACK_PERMITTED;
        break;
      case TOF_TS:
        pad_to(4, 2);
        if (TCP_MAXOLEN - optlen < TCPOLEN_TIMESTAMP) continue;
        *optp++ = TCPOPT_TIMESTAMP;
        *optp++ = TCPOLEN_TIMESTAMP;
        optp = put32(put32(optp, to->to_tsval), to->to_tsecr);
        optlen += TCPOLEN_TIMESTAMP;
        break;
      case TOF_SACK: {
        pad_to(4, 2);
        if (TCP_MAXOLEN - optlen < TCPOLEN_SACKHDR + TCPOLEN_SACK) continue;
        int n = imin(to->to_nsacks, (TCP_MAXOLEN - optlen - TCPOLEN_SACKHDR) / TCPOLEN_SACK);
        *optp++ = TCPOPT_SACK;
        *optp++ = static_cast<u_char>(TCPOLEN_SACKHDR + n * TCPOLEN_SACK);
        const auto *blk = reinterpret_cast<const sackblk *>(to->to_sacks);
        for (int i = 0; i < n; i++) {
          optp = put32(put32(optp, blk[i].start), blk[i].end);
        }
        optlen += TCPOLEN_SACKHDR + n * TCPOLEN_SACK;
        TCPSTAT_INC(tcps_sack_send_blocks);
        break;
      }
      default:
        break;
    }
  }
  // End of list, then zero padding to a whole word (RFC 793).
  if (optlen % 4) {
    *optp++ = TCPOPT_EOL;
    optlen++;
  }
  while (optlen % 4) {
    *optp++ = TCPOPT_EOL;
    optlen++;
  }
  return optlen;
}

// The IPv4 options a connection sends, which take room from its segments.
static int ip_optlen(inpcb *inp) {
  return inp->inp_options ? inp->inp_options->m_len - static_cast<int>(offsetof(ipoption, ipopt_list)) : 0;
}

// A zero-length segment with the flags of the connection's state and no
// options, through header construction, checksum and the stream output in
// its prepare-only mode. Nothing of the connection changes.
static int tcp_output_dryrun(tcpcb *tp) {
  inpcb *inp = tp->t_inpcb;
  socket *so = inp->inp_socket;
  int hdrlen = sizeof(tcpiphdr);
  mbuf *m = m_gethdr(M_DONTWAIT, MT_DATA);
  if (!m) return 0;
  m->m_data += max_linkhdr;
  m->m_len = hdrlen;
  m->m_pkthdr.len = hdrlen;
  m->m_pkthdr.rcvif = nullptr;
  auto *ip = mtod(m, struct ip *);
  auto *th = reinterpret_cast<tcphdr *>(ip + 1);
  tcpip_fillheaders(inp, ip, th);
  SOCKBUF_LOCK(&so->so_snd);
  th->th_seq = htonl(tp->snd_max);
  SOCKBUF_UNLOCK(&so->so_snd);
  th->th_ack = htonl(tp->rcv_nxt);
  th->th_flags = tcp_outflags[tp->t_state] & static_cast<uint8_t>(~(TH_SYN | TH_FIN));
  long recwin = ulmin(static_cast<u_long>(imax(static_cast<int>(sbspace(&so->so_rcv)), 0)),
                      static_cast<u_long>(TCP_MAXWIN) << tp->rcv_scale);
  th->th_win = htons(static_cast<uint16_t>(recwin >> tp->rcv_scale));
  m->m_pkthdr.csum_flags = CSUM_TCP;
  m->m_pkthdr.csum_data = offsetof(tcphdr, th_sum);
  th->th_sum = in_pseudo(ip->ip_src.s_addr, ip->ip_dst.s_addr, htons(sizeof(tcphdr) + IPPROTO_TCP));
  ip->ip_len = static_cast<uint16_t>(hdrlen);
  if (V_path_mtu_discovery && tp->t_maxopd > static_cast<u_int>(V_tcp_minmss)) ip->ip_off |= IP_DF;
  int flags = IP_DRYRUN | ((so->so_options & SO_DONTROUTE) ? IP_ROUTETOIF : 0);
  (void)stream_ip_output(m, inp->inp_options, &inp->inp4_route, flags, inp);
  return 0;
}

int tcp_output(tcpcb *tp) {
  inpcb *inp = tp->t_inpcb;
  socket *so = inp->inp_socket;
  INP_WLOCK_ASSERT(inp);
  if (tp->t_flags & TF_DRYRUN) return tcp_output_dryrun(tp);

  // Idle for an RTO or more: the window restarts (RFC 5681 4.1).
  bool idle = (tp->t_flags & TF_LASTIDLE) || tp->snd_max == tp->snd_una;
  if (idle && ticks - static_cast<int>(tp->t_rcvtime) >= tp->t_rxtcur) cc_after_idle(tp);
  tp->t_flags &= ~TF_LASTIDLE;
  if (idle && (tp->t_flags & TF_MORETOCOME)) {
    tp->t_flags |= TF_LASTIDLE;
    idle = false;
  }

  for (;;) {
    if ((tp->t_flags & TF_SACK_PERMIT) && SEQ_LT(tp->snd_nxt, tp->snd_max)) tcp_sack_adjust(tp);
    bool sendalot = false;
    long off = static_cast<long>(tp->snd_nxt - tp->snd_una);
    u_long sendwin = ulmin(tp->snd_wnd, tp->snd_cwnd);
    int flags = tcp_outflags[tp->t_state];
    long len = 0;
    int sack_bytes_rxmt = 0;
    sackhole *p = nullptr;
    bool sack_rxmit = false;

    // In SACK recovery, holes go first, within what the windows leave
    // after the bytes already retransmitted; never beyond snd_recover,
    // whose data waits for the next episode.
    if ((tp->t_flags & TF_SACK_PERMIT) && IN_FASTRECOVERY(tp->t_flags) &&
        (p = tcp_sack_output(tp, &sack_bytes_rxmt)) != nullptr) {
      long cwin = static_cast<long>(ulmin(tp->snd_wnd, tp->snd_cwnd)) - sack_bytes_rxmt;
      if (cwin < 0) cwin = 0;
      if (SEQ_GT(p->end, tp->snd_recover)) {
        if (SEQ_GEQ(p->rxmit, tp->snd_recover))
          p = nullptr;
        else
          len = static_cast<long>(ulmin(static_cast<u_long>(cwin), tp->snd_recover - p->rxmit));
      } else {
        len = static_cast<long>(ulmin(static_cast<u_long>(cwin), p->end - p->rxmit));
      }
      if (p) {
        off = static_cast<long>(p->rxmit - tp->snd_una);
        if (len > 0) {
          sack_rxmit = true;
          sendalot = true;
          TCPSTAT_INC(tcps_sack_rexmits);
          TCPSTAT_ADD(tcps_sack_rexmit_bytes, static_cast<u_long>(lmin(len, tp->t_maxseg)));
        }
      }
    }

    if (tp->t_flags & TF_NEEDFIN) flags |= TH_FIN;
    if (tp->t_flags & TF_NEEDSYN) flags |= TH_SYN;

    SOCKBUF_LOCK(&so->so_snd);
    // A persist probe: one byte into a closed window. Keep the FIN off it
    // unless the FIN is all there is to send.
    if (tp->t_flags & TF_FORCEDATA) {
      if (sendwin == 0) {
        if (off < static_cast<long>(so->so_snd.sb_cc)) flags &= ~TH_FIN;
        sendwin = 1;
      } else {
        tcp_timer_activate(tp, TT_PERSIST, 0);
        tp->t_rxtshift = 0;
      }
    }
    if (!sack_rxmit) {
      if (sack_bytes_rxmt == 0) {
        len = static_cast<long>(ulmin(so->so_snd.sb_cc, sendwin)) - off;
      } else {
        // New data during SACK recovery, once no hole needs sending: the
        // pipe holds what was sent since recovery began plus what was
        // retransmitted.
        len = static_cast<long>(ulmin(so->so_snd.sb_cc, tp->snd_wnd)) - off;
        if (len > 0) {
          long cwin = static_cast<long>(tp->snd_cwnd) - static_cast<long>(tp->snd_nxt - tp->sack_newdata) -
                      sack_bytes_rxmt;
          if (cwin < 0) cwin = 0;
          len = lmin(len, cwin);
        }
      }
    }
    // The SYN went already: it occupies one sequence number before the data.
    if ((flags & TH_SYN) && SEQ_GT(tp->snd_nxt, tp->snd_una)) {
      if (tp->t_state != TCPS_SYN_RECEIVED) flags &= ~TH_SYN;
      off--;
      len++;
    }
    // No data or FIN on a SYN without options: some stacks mishandle them.
    if ((flags & TH_SYN) && (tp->t_flags & TF_NOOPT)) {
      len = 0;
      flags &= ~TH_FIN;
    }
    if (len < 0) {
      // Either a FIN already sent is waiting for its ACK, or the peer
      // shrank the window after we sent into it: when it closed it
      // altogether, pull back and probe.
      len = 0;
      if (sendwin == 0) {
        tcp_timer_activate(tp, TT_REXMT, 0);
        tp->t_rxtshift = 0;
        tp->snd_nxt = tp->snd_una;
        if (!tcp_timer_active(tp, TT_PERSIST)) tcp_setpersist(tp);
      }
    }

    // Send-buffer autosizing: the peer's window would take more than the
    // buffer holds, the buffer is nearly full and the window has room for
    // all of it.
    if (V_tcp_do_autosndbuf && (so->so_snd.sb_flags & SB_AUTOSIZE)) {
      if (so->so_snd.sb_cc >= so->so_snd.sb_hiwat / 8 * 7 && tp->snd_wnd / 4 * 5 >= so->so_snd.sb_hiwat &&
          so->so_snd.sb_cc < static_cast<u_int>(V_tcp_autosndbuf_max) &&
          sendwin >= so->so_snd.sb_cc - (tp->snd_nxt - tp->snd_una)) {
        u_long want = ulmin(so->so_snd.sb_hiwat + static_cast<u_long>(V_tcp_autosndbuf_inc),
                            static_cast<u_long>(V_tcp_autosndbuf_max));
        if (!sbreserve_locked(&so->so_snd, want, so, nullptr)) so->so_snd.sb_flags &= ~SB_AUTOSIZE;
      }
    }

    if (len > static_cast<long>(tp->t_maxseg)) {
      len = tp->t_maxseg;
      sendalot = true;
    }
    // The FIN rides only on the segment that carries the last byte.
    if (sack_rxmit) {
      if (SEQ_LT(p->rxmit + static_cast<tcp_seq>(len), tp->snd_una + so->so_snd.sb_cc)) flags &= ~TH_FIN;
    } else {
      if (SEQ_LT(tp->snd_nxt + static_cast<tcp_seq>(len), tp->snd_una + so->so_snd.sb_cc)) flags &= ~TH_FIN;
    }
    long recwin = sbspace(&so->so_rcv);

    bool send = false;
    if (len) {
      // Sender silly-window avoidance and Nagle (RFC 1122 4.2.3.4): a full
      // segment; the tail of the data when idle or with no Nagle (and not
      // corked); a probe; half the largest window the peer offered; a
      // retransmission.
      if (len >= static_cast<long>(tp->t_maxseg)) send = true;
      else if (!(tp->t_flags & TF_MORETOCOME) && (idle || (tp->t_flags & TF_NODELAY)) &&
               len + off >= static_cast<long>(so->so_snd.sb_cc) && !(tp->t_flags & TF_NOPUSH))
        send = true;
      else if (tp->t_flags & TF_FORCEDATA) send = true;
      else if (tp->max_sndwnd > 0 && len >= static_cast<long>(tp->max_sndwnd / 2)) send = true;
      else if (SEQ_LT(tp->snd_nxt, tp->snd_max)) send = true;
      else if (sack_rxmit) send = true;
    }
    // A window update (receiver silly-window avoidance, RFC 1122 4.2.3.3)
    // when the window opens by half the buffer, or by two segments that
    // are also a quarter of the buffer, or at least double what the peer
    // may still send (a closed window reopens at once), or reopen a
    // nearly full buffer or a small one; none that the scaled field would
    // not show, and none once the peer has closed its side. A reader
    // taking a few kilobytes at a time from a flowing stream so sends
    // none: the ACKs of the data carry its window.
    if (!send && recwin > 0 && !(tp->t_flags & TF_NEEDSYN) && !tcps_peer_closed(tp->t_state)) {
      long oldwin = SEQ_GT(tp->rcv_adv, tp->rcv_nxt) ? static_cast<long>(tp->rcv_adv - tp->rcv_nxt) : 0;
      long maxwin = static_cast<long>(TCP_MAXWIN) << tp->rcv_scale;
      long adv = lmin(recwin, maxwin) - oldwin;
      long hiwat = static_cast<long>(so->so_rcv.sb_hiwat), seg = static_cast<long>(tp->t_maxseg);
      if (adv > 0 && ((oldwin + adv) >> tp->rcv_scale) > (oldwin >> tp->rcv_scale)) {
        if (adv >= 2 * seg &&
            (adv >= hiwat / 4 || adv >= oldwin || recwin <= hiwat / 8 || hiwat <= 8 * seg || adv >= maxwin))
          send = true;
        else if (2 * adv >= hiwat)
          send = true;
      }
    }
    if (!send && (tp->t_flags & TF_ACKNOW)) send = true;
    if (!send && ((flags & TH_RST) || ((flags & TH_SYN) && !(tp->t_flags & TF_NEEDSYN)))) send = true;
    if (!send && SEQ_GT(tp->snd_up, tp->snd_una)) send = true;
    if (!send && (flags & TH_FIN) && (!(tp->t_flags & TF_SENTFIN) || tp->snd_nxt == tp->snd_una)) send = true;

    if (!send) {
      // SACK recovery may leave nothing to send with data outstanding:
      // something must still time it out.
      if ((tp->t_flags & TF_SACK_PERMIT) && SEQ_GT(tp->snd_max, tp->snd_una) && !tcp_timer_active(tp, TT_REXMT) &&
          !tcp_timer_active(tp, TT_PERSIST)) {
        tcp_timer_activate(tp, TT_REXMT, static_cast<u_int>(tp->t_rxtcur));
      } else if (so->so_snd.sb_cc && !tcp_timer_active(tp, TT_REXMT) && !tcp_timer_active(tp, TT_PERSIST)) {
        // Data waits for a window: only probes will learn of its opening.
        tp->t_rxtshift = 0;
        tcp_setpersist(tp);
      }
      SOCKBUF_UNLOCK(&so->so_snd);
      return 0;
    }

    // ---- build the segment -------------------------------------------------------
    u_char opt[TCP_MAXOLEN];
    int optlen = 0;
    int hdrlen = sizeof(tcpiphdr);
    tcpopt to = {};
    if (!(tp->t_flags & TF_NOOPT)) {
      if (flags & TH_SYN) {
        tp->snd_nxt = tp->iss;
        // The application's cap is announced, as the host does.
        int mss = tcp_mssopt(&inp->inp_inc);
        if (tp->t_usermss) mss = imin(mss, static_cast<int>(tp->t_usermss));
        to.to_mss = static_cast<uint16_t>(mss);
        to.to_flags |= TOF_MSS;
        if (tp->t_flags & TF_REQ_SCALE) {
          to.to_wscale = tp->request_r_scale;
          to.to_flags |= TOF_SCALE;
        }
      }
      if ((tp->t_flags & TF_RCVD_TSTMP) || ((flags & TH_SYN) && (tp->t_flags & TF_REQ_TSTMP))) {
        to.to_tsval = tcp_ts_getticks() + tp->ts_offset;
        to.to_tsecr = tp->ts_recent;
        to.to_flags |= TOF_TS;
        if (tp->rfbuf_ts == 0 && (so->so_rcv.sb_flags & SB_AUTOSIZE)) tp->rfbuf_ts = tcp_ts_getticks();
      }
      if (tp->t_flags & TF_SACK_PERMIT) {
        if (flags & TH_SYN) {
          to.to_flags |= TOF_SACKPERM;
        } else if (TCPS_HAVEESTABLISHED(tp->t_state) && tp->rcv_numsacks > 0) {
          to.to_flags |= TOF_SACK;
          to.to_nsacks = static_cast<uint8_t>(tp->rcv_numsacks);
          to.to_sacks = reinterpret_cast<u_char *>(tp->sackblks);
        }
      }
      optlen = tcp_addoptions(&to, opt);
      hdrlen += optlen;
    }
    int ipoptlen = ip_optlen(inp);
    if (len + optlen + ipoptlen > static_cast<long>(tp->t_maxopd)) {
      flags &= ~TH_FIN;
      len = static_cast<long>(tp->t_maxopd) - optlen - ipoptlen;
      sendalot = true;
    }

    mbuf *m = m_gethdr(M_DONTWAIT, MT_DATA);
    int error = 0;
    if (!m) {
      SOCKBUF_UNLOCK(&so->so_snd);
      error = ENOBUFS;
    } else {
      m->m_data += max_linkhdr;
      m->m_len = hdrlen;
      if (len) {
        if ((tp->t_flags & TF_FORCEDATA) && len == 1) {
          TCPSTAT_INC(tcps_sndprobe);
        } else if (SEQ_LT(tp->snd_nxt, tp->snd_max) || sack_rxmit) {
          TCPSTAT_INC(tcps_sndrexmitpack);
          TCPSTAT_ADD(tcps_sndrexmitbyte, static_cast<u_long>(len));
          tp->t_sndrexmitpack++;
        } else {
          TCPSTAT_INC(tcps_sndpack);
          TCPSTAT_ADD(tcps_sndbyte, static_cast<u_long>(len));
        }
        u_int moff;
        mbuf *mb = sbsndptr(&so->so_snd, static_cast<u_int>(off), static_cast<u_int>(len), &moff);
        if (len <= MHLEN - hdrlen - max_linkhdr) {
          m_copydata(mb, static_cast<int>(moff), static_cast<int>(len), mtod(m, caddr_t) + hdrlen);
          m->m_len += static_cast<int>(len);
        } else {
          m->m_next = m_copym(mb, static_cast<int>(moff), static_cast<int>(len), M_DONTWAIT);
          if (!m->m_next) {
            m_free(m);
            m = nullptr;
            error = ENOBUFS;
          }
        }
        // Everything we have goes out: let the peer deliver it.
        if (off + len == static_cast<long>(so->so_snd.sb_cc)) flags |= TH_PUSH;
      } else {
        // A SYN or FIN sent again counts as a retransmission, as on the
        // host; an ACK that merely repeats a FIN (snd_nxt at snd_max) not.
        if ((flags & (TH_SYN | TH_FIN)) && SEQ_LT(tp->snd_nxt, tp->snd_max)) tp->t_sndrexmitpack++;
        if (tp->t_flags & TF_ACKNOW)
          TCPSTAT_INC(tcps_sndacks);
        else if (flags & (TH_SYN | TH_FIN | TH_RST))
          TCPSTAT_INC(tcps_sndctrl);
        else if (SEQ_GT(tp->snd_up, tp->snd_una))
          TCPSTAT_INC(tcps_sndurg);
        else
          TCPSTAT_INC(tcps_sndwinup);
      }
      SOCKBUF_UNLOCK(&so->so_snd);
    }
    if (!m) return tcp_output_error(tp, error);

    m->m_pkthdr.rcvif = nullptr;
    auto *ip = mtod(m, struct ip *);
    auto *th = reinterpret_cast<tcphdr *>(ip + 1);
    tcpip_fillheaders_unsummed(inp, ip, th);  // summed below, with the length
    // A FIN sent again keeps its sequence number.
    if ((flags & TH_FIN) && (tp->t_flags & TF_SENTFIN) && tp->snd_nxt == tp->snd_max) tp->snd_nxt--;
    // A pure ACK carries the next new byte's number, not that of data being
    // retransmitted; a probe carries snd_nxt.
    if (!sack_rxmit) {
      if (len || (flags & (TH_SYN | TH_FIN)) || tcp_timer_active(tp, TT_PERSIST))
        th->th_seq = htonl(tp->snd_nxt);
      else
        th->th_seq = htonl(tp->snd_max);
    } else {
      th->th_seq = htonl(p->rxmit);
      tcp_sack_sent(tp, p, static_cast<int>(len));
    }
    th->th_ack = htonl(tp->rcv_nxt);
    if (optlen) {
      if (optlen == TCPOLEN_TSTAMP_APPA)  // nearly every segment: a fixed copy, not a call
        std::memcpy(th + 1, opt, TCPOLEN_TSTAMP_APPA);
      else
        std::memcpy(th + 1, opt, static_cast<size_t>(optlen));
      th_set_off(th, (static_cast<int>(sizeof(tcphdr)) + optlen) >> 2);
    }
    th->th_flags = static_cast<uint8_t>(flags);

    // The window: not below what was advertised (never shrink it), nothing
    // small enough to be silly, not beyond what the scale can express.
    if (recwin < static_cast<long>(so->so_rcv.sb_hiwat / 4) && recwin < static_cast<long>(tp->t_maxseg)) recwin = 0;
    if (recwin < static_cast<long>(tp->rcv_adv - tp->rcv_nxt)) recwin = static_cast<long>(tp->rcv_adv - tp->rcv_nxt);
    if (recwin > static_cast<long>(TCP_MAXWIN) << tp->rcv_scale) recwin = static_cast<long>(TCP_MAXWIN) << tp->rcv_scale;
    if (flags & TH_SYN)
      th->th_win = htons(static_cast<uint16_t>(lmin(sbspace(&so->so_rcv), TCP_MAXWIN)));  // never scaled
    else
      th->th_win = htons(static_cast<uint16_t>(recwin >> tp->rcv_scale));
    if (th->th_win == 0)
      tp->t_flags |= TF_RXWIN0SENT;
    else
      tp->t_flags &= ~TF_RXWIN0SENT;
    if (SEQ_GT(tp->snd_up, tp->snd_nxt)) {
      th->th_urp = htons(static_cast<uint16_t>(tp->snd_up - tp->snd_nxt));
      th->th_flags |= TH_URG;
    } else {
      tp->snd_up = tp->snd_una;  // keep it from drifting into the window on wrap
    }
    m->m_pkthdr.len = hdrlen + static_cast<int>(len);
    m->m_pkthdr.csum_flags = CSUM_TCP;
    m->m_pkthdr.csum_data = offsetof(tcphdr, th_sum);
    th->th_sum = in_pseudo(ip->ip_src.s_addr, ip->ip_dst.s_addr,
                           htons(static_cast<uint16_t>(sizeof(tcphdr) + IPPROTO_TCP + len + optlen)));

    // Sequence space, RTT timing and the retransmission timer; a persist
    // probe only moves snd_max.
    if (!(tp->t_flags & TF_FORCEDATA) || !tcp_timer_active(tp, TT_PERSIST)) {
      tcp_seq startseq = tp->snd_nxt;
      if (flags & TH_SYN) tp->snd_nxt++;
      if (flags & TH_FIN) {
        tp->snd_nxt++;
        tp->t_flags |= TF_SENTFIN;
      }
      if (!sack_rxmit) {
        tp->snd_nxt += static_cast<tcp_seq>(len);
        if (SEQ_GT(tp->snd_nxt, tp->snd_max)) {
          tp->snd_max = tp->snd_nxt;
          if (tp->t_rtttime == 0) {
            tp->t_rtttime = static_cast<u_int>(ticks);
            tp->t_rtseq = startseq;
            TCPSTAT_INC(tcps_segstimed);
          }
        }
      }
      if (!tcp_timer_active(tp, TT_REXMT) &&
          ((sack_rxmit && tp->snd_nxt != tp->snd_max) || tp->snd_nxt != tp->snd_una)) {
        if (tcp_timer_active(tp, TT_PERSIST)) {
          tcp_timer_activate(tp, TT_PERSIST, 0);
          tp->t_rxtshift = 0;
        }
        tcp_timer_activate(tp, TT_REXMT, static_cast<u_int>(tp->t_rxtcur));
      }
    } else {
      long xlen = len;
      if (flags & TH_SYN) ++xlen;
      if (flags & TH_FIN) {
        ++xlen;
        tp->t_flags |= TF_SENTFIN;
      }
      if (SEQ_GT(tp->snd_nxt + static_cast<tcp_seq>(xlen), tp->snd_max))
        tp->snd_max = tp->snd_nxt + static_cast<tcp_seq>(len);
    }

    hhook_run_tcp_est_out(tp, th, &to, len, 0);
    ip->ip_len = static_cast<uint16_t>(m->m_pkthdr.len);
    ip->ip_ttl = inp->inp_ip_ttl;
    ip->ip_tos = inp->inp_ip_tos;
    if (V_path_mtu_discovery && tp->t_maxopd > static_cast<u_int>(V_tcp_minmss)) ip->ip_off |= IP_DF;
    error = stream_ip_output(m, inp->inp_options, &inp->inp4_route,
                             (so->so_options & SO_DONTROUTE) ? IP_ROUTETOIF : 0, inp);
    if (error) {
      // The segment is lost: take its sequence space back (a SYN keeps it,
      // its retransmission comes from the timer).
      if ((!(tp->t_flags & TF_FORCEDATA) || !tcp_timer_active(tp, TT_PERSIST)) && !(flags & TH_SYN) &&
          error != EPERM) {
        if (sack_rxmit) {
          p->rxmit -= static_cast<tcp_seq>(len);
          tp->sackhint.sack_bytes_rexmit -= static_cast<int>(len);
        } else {
          tp->snd_nxt -= static_cast<tcp_seq>(len);
        }
      }
      return tcp_output_error(tp, error);
    }
    TCPSTAT_INC(tcps_sndtotal);
    // The ACK owed has gone, and with it any larger window it offered.
    if (recwin > 0 && SEQ_GT(tp->rcv_nxt + static_cast<tcp_seq>(recwin), tp->rcv_adv))
      tp->rcv_adv = tp->rcv_nxt + static_cast<tcp_seq>(recwin);
    tp->last_ack_sent = tp->rcv_nxt;
    tp->t_flags &= ~(TF_ACKNOW | TF_DELACK);
    if (tcp_timer_active(tp, TT_DELACK)) tcp_timer_activate(tp, TT_DELACK, 0);
    if (!sendalot) return 0;
  }
}

int tcp_output_error(tcpcb *tp, int error) {
  switch (error) {
    case EPERM:
      tp->t_softerror = error;
      return error;
    case ENOBUFS:
      // Out of buffers here or in the driver: retry from the timer, with a
      // window of one segment meanwhile.
      if (!tcp_timer_active(tp, TT_REXMT) && !tcp_timer_active(tp, TT_PERSIST))
        tcp_timer_activate(tp, TT_REXMT, static_cast<u_int>(tp->t_rxtcur));
      tp->snd_cwnd = tp->t_maxseg;
      return 0;
    case EMSGSIZE:
      // The interface's MTU went down under us: resend at the new size.
      tcp_mtudisc(tp->t_inpcb, 0);
      return 0;
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENETDOWN:
    case ENETUNREACH:
      if (TCPS_HAVERCVDSYN(tp->t_state)) {
        tp->t_softerror = error;
        return 0;
      }
      return error;
    default:
      return error;
  }
}

SYSCTL_DECL(_net_inet_tcp);
SYSCTL_INT(_net_inet_tcp, OID_AUTO, path_mtu_discovery, CTLFLAG_RW, &V_path_mtu_discovery, 1,
           "Enable Path MTU Discovery");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, sendbuf_auto, CTLFLAG_RW, &V_tcp_do_autosndbuf, 0,
           "Enable automatic send buffer sizing");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, sendbuf_inc, CTLFLAG_RW, &V_tcp_autosndbuf_inc, 0,
           "Incrementor step size of automatic send buffer");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, sendbuf_max, CTLFLAG_RW, &V_tcp_autosndbuf_max, 0,
           "Max size of automatic send buffer");
SYSCTL_SET(tcp_output_sysctls, &sysctl___net_inet_tcp_path_mtu_discovery, &sysctl___net_inet_tcp_sendbuf_auto,
           &sysctl___net_inet_tcp_sendbuf_inc, &sysctl___net_inet_tcp_sendbuf_max);

}  // namespace bsd
