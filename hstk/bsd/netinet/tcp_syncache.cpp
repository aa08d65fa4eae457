// The SYN cache (see tcp_syncache.h).
//
// Callers: tcp_input for segments to a listening socket (SYN, the
// handshake's ACK, RST), tcp_ctlinput for ICMP errors about half-open
// connections; each bucket's timer on the progress thread. Locks: a
// bucket's mutex guards its entries and runs its timer; syncache_add and
// syncache_expand are entered with tcbinfo and the listener locked.

#include "bsd/netinet/tcp_syncache.h"

#include "bsd/netinet/in_cksum.h"

#include <cstring>

#include "bsd/netinet/hstk_hooks.h"
#include "bsd/netinet/in_var.h"
#include "bsd/netinet/ip_var.h"
#include "bsd/netinet/tcpip.h"
#include "bsd/sys/malloc.h"
#include "bsd/sys/mbuf.h"
#include "bsd/sys/proc.h"
#include "bsd/sys/socketvar.h"
#include "bsd/sys/sysctl.h"
#include "bsd/sys/systm.h"
#include "bsd/vm/uma.h"

namespace bsd {

MALLOC_DEFINE(M_SYNCACHE, "syncache", "TCP syncache");

namespace {

struct tcp_syncache_t {
  syncache_head *hashbase;
  uma_zone *zone;
  u_int hashsize;
  u_int hashmask;
  u_int bucket_limit;
  u_int cache_limit;
  u_int rexmt_limit;
  uint64_t hash_secret[2];
  volatile u_int cache_count;
} V_tcp_syncache;

int tcp_sc_rst_sock_fail = 1;
int tcp_syncookies = 0;       // never on: there is no cookie code
int tcp_syncookiesonly = 0;   // has no effect while cookies are off

constexpr u_int SYNCACHE_HASHSIZE = 512;
constexpr u_int SYNCACHE_MAXREXMTS = 3;

syncache *bucket_last(syncache_head *sch) {
  if (TAILQ_EMPTY(&sch->sch_bucket)) return nullptr;
  return reinterpret_cast<syncache *>(reinterpret_cast<char *>(sch->sch_bucket.tqh_last) -
                                      offsetof(syncache, sc_hash.tqe_next));
}

syncache_head *hash_bucket(const in_conninfo *inc) {
  struct {
    uint32_t faddr, laddr;
    uint16_t fport, lport;
  } key = {inc->inc_faddr.s_addr, inc->inc_laddr.s_addr, inc->inc_fport, inc->inc_lport};
  uint64_t h = tcp_siphash(V_tcp_syncache.hash_secret, &key, sizeof(key));
  return &V_tcp_syncache.hashbase[h & V_tcp_syncache.hashmask];
}

// The entry of a 4-tuple, with its bucket locked either way.
syncache *syncache_lookup(const in_conninfo *inc, syncache_head **schp) {
  syncache_head *sch = hash_bucket(inc);
  *schp = sch;
  mtx_lock(&sch->sch_mtx);
  syncache *sc;
  TAILQ_FOREACH(sc, &sch->sch_bucket, sc_hash) {
    if (sc->sc_inc.inc_faddr.s_addr == inc->inc_faddr.s_addr && sc->sc_inc.inc_laddr.s_addr == inc->inc_laddr.s_addr &&
        sc->sc_inc.inc_fport == inc->inc_fport && sc->sc_inc.inc_lport == inc->inc_lport)
      return sc;
  }
  return nullptr;
}

void syncache_free(syncache *sc) {
  if (sc->sc_ipopts) m_free(sc->sc_ipopts);
  uma_zfree(V_tcp_syncache.zone, sc);
  __atomic_sub_fetch(&V_tcp_syncache.cache_count, 1, __ATOMIC_RELAXED);
}

void syncache_drop(syncache *sc, syncache_head *sch) {
  TAILQ_REMOVE(&sch->sch_bucket, sc, sc_hash);
  sch->sch_length--;
  syncache_free(sc);
}

void syncache_timer(void *xsch);

// Schedules the entry's next SYN|ACK (RTO base times the backoff) and the
// bucket's timer when that comes first. Bucket locked.
void syncache_timeout(syncache *sc, syncache_head *sch, bool docallout) {
  sc->sc_rxttime = ticks + TCPTV_RTOBASE * tcp_backoff[imin(static_cast<int>(sc->sc_rxmits), TCP_MAXRXTSHIFT)];
  sc->sc_rxmits++;
  if (!callout_pending(&sch->sch_timer) || sc->sc_rxttime - sch->sch_nextc < 0) {
    sch->sch_nextc = sc->sc_rxttime;
    if (docallout) callout_reset(&sch->sch_timer, sch->sch_nextc - ticks, syncache_timer, sch);
  }
}

// Sends the SYN|ACK of an entry. 0 or the output error.
int syncache_respond(syncache *sc) {
  int mssopt = imax(tcp_mssopt(&sc->sc_inc), V_tcp_minmss);
  if (sc->sc_usermss) mssopt = imin(mssopt, sc->sc_usermss);
  tcpopt to = {};
  u_char opt[TCP_MAXOLEN];
  int optlen = 0;
  if (!(sc->sc_flags & SCF_NOOPT)) {
    to.to_mss = static_cast<uint16_t>(mssopt);
    to.to_flags = TOF_MSS;
    if (sc->sc_flags & SCF_WINSCALE) {
      to.to_wscale = sc->sc_requested_r_scale;
      to.to_flags |= TOF_SCALE;
    }
    if (sc->sc_flags & SCF_TIMESTAMP) {
      to.to_tsval = tcp_ts_getticks();
      to.to_tsecr = sc->sc_tsreflect;
      to.to_flags |= TOF_TS;
    }
    if (sc->sc_flags & SCF_SACK) to.to_flags |= TOF_SACKPERM;
    optlen = tcp_addoptions(&to, opt);
  }
  int tlen = static_cast<int>(sizeof(tcpiphdr)) + optlen;
  mbuf *m = m_gethdr(M_DONTWAIT, MT_DATA);
  if (!m) return ENOBUFS;
  m->m_data += max_linkhdr;
  m->m_len = tlen;
  m->m_pkthdr.len = tlen;
  m->m_pkthdr.rcvif = nullptr;

  auto *ip = mtod(m, struct ip *);
  std::memset(ip, 0, sizeof(tcpiphdr));
  ip->ip_v = IPVERSION;
  ip->ip_hl = 5;
  ip->ip_len = static_cast<uint16_t>(tlen);
  ip->ip_p = IPPROTO_TCP;
  ip->ip_src = sc->sc_inc.inc_laddr;
  ip->ip_dst = sc->sc_inc.inc_faddr;
  ip->ip_ttl = sc->sc_ip_ttl;
  ip->ip_tos = sc->sc_ip_tos;
  if (V_path_mtu_discovery && mssopt > V_tcp_minmss) ip->ip_off |= IP_DF;

  auto *th = reinterpret_cast<tcphdr *>(ip + 1);
  th->th_sport = sc->sc_inc.inc_lport;
  th->th_dport = sc->sc_inc.inc_fport;
  th->th_seq = htonl(sc->sc_iss);
  th->th_ack = htonl(sc->sc_irs + 1);
  th_set_off(th, (static_cast<int>(sizeof(tcphdr)) + optlen) >> 2);
  th->th_flags = TH_SYN | TH_ACK;
  th->th_win = htons(static_cast<uint16_t>(sc->sc_wnd));  // never scaled in a SYN
  std::memcpy(th + 1, opt, static_cast<size_t>(optlen));
  th->th_sum = in_pseudo(ip->ip_src.s_addr, ip->ip_dst.s_addr,
                         htons(static_cast<uint16_t>(tlen - static_cast<int>(sizeof(struct ip)) + IPPROTO_TCP)));
  m->m_pkthdr.csum_flags = CSUM_TCP;
  m->m_pkthdr.csum_data = offsetof(tcphdr, th_sum);
  return ip_output(m, sc->sc_ipopts, nullptr, 0, nullptr, nullptr);
}

void syncache_timer(void *xsch) {
  auto *sch = static_cast<syncache_head *>(xsch);
  // Runs with the bucket locked (the callout's lock).
  int tick = ticks;
  syncache *sc, *nsc;
  bool any = false;
  TAILQ_FOREACH_SAFE(sc, &sch->sch_bucket, sc_hash, nsc) {
    if (sc->sc_rxttime - tick > 0) {
      if (!any || sc->sc_rxttime - sch->sch_nextc < 0) sch->sch_nextc = sc->sc_rxttime;
      any = true;
      continue;
    }
    if (sc->sc_rxmits > V_tcp_syncache.rexmt_limit) {
      syncache_drop(sc, sch);
      TCPSTAT_INC(tcps_sc_stale);
      continue;
    }
    (void)syncache_respond(sc);
    TCPSTAT_INC(tcps_sc_retransmitted);
    syncache_timeout(sc, sch, false);
    if (!any || sc->sc_rxttime - sch->sch_nextc < 0) sch->sch_nextc = sc->sc_rxttime;
    any = true;
  }
  if (any) callout_reset(&sch->sch_timer, sch->sch_nextc - ticks, syncache_timer, sch);
}

// Makes the connection of a completed handshake: a socket on the
// listener's accept queue, connected, in SYN_RECEIVED with the options the
// handshake agreed. Null when it cannot be made (the queue is full, no
// socket is left or no memory: *no_socket; or the interface driver refuses
// the connection's filter).
socket *syncache_socket(syncache *sc, socket *lso, bool *no_socket) {
  socket *so = sonewconn(lso, SS_ISCONNECTED);
  if (!so) {
    TCPSTAT_INC(tcps_listendrop);
    *no_socket = true;
    return nullptr;
  }
  inpcb *linp = sotoinpcb(lso);
  inpcb *inp = sotoinpcb(so);
  INP_WLOCK(inp);
  inp->inp_inc.inc_flags = sc->sc_inc.inc_flags;
  inp->inp_laddr = sc->sc_inc.inc_laddr;
  inp->inp_lport = sc->sc_inc.inc_lport;
  if (in_pcbinshash(inp) != 0) {
    // Undo so that the abort does not take the listener's port along.
    inp->inp_laddr.s_addr = INADDR_ANY;
    inp->inp_lport = 0;
    goto abort;
  }
  {
    in_addr laddr = inp->inp_laddr;
    if (inp->inp_laddr.s_addr == INADDR_ANY) inp->inp_laddr = sc->sc_inc.inc_laddr;
    sockaddr_in sin = {};
    sin.sin_len = sizeof(sin);
    sin.sin_family = AF_INET;
    sin.sin_addr = sc->sc_inc.inc_faddr;
    sin.sin_port = sc->sc_inc.inc_fport;
    if (in_pcbconnect(inp, reinterpret_cast<sockaddr *>(&sin), thread0.td_ucred) != 0) {
      inp->inp_laddr = laddr;
      goto abort;
    }
    // The new connection receives through the listener's filter.
    if (hstk_inp_accept(linp, inp) != 0) goto abort;
  }
  {
    tcpcb *tp = intotcpcb(inp);
    tcp_state_change(tp, TCPS_SYN_RECEIVED);
    tp->iss = sc->sc_iss;
    tp->irs = sc->sc_irs;
    tp->rcv_adv = tp->rcv_nxt = tp->irs + 1;
    // Our SYN is not acknowledged yet: snd_una stays at it.
    tp->snd_una = tp->snd_up = tp->snd_recover = tp->iss;
    tp->snd_nxt = tp->snd_max = tp->iss + 1;
    tp->snd_wl1 = sc->sc_irs;
    tp->rcv_up = sc->sc_irs + 1;
    tp->rcv_wnd = sc->sc_wnd;
    tp->rcv_adv += static_cast<tcp_seq>(tp->rcv_wnd);
    tp->last_ack_sent = tp->rcv_nxt;
    tp->t_flags = sototcpcb(lso)->t_flags & (TF_NOPUSH | TF_NODELAY);
    // Keepalive settings and the MSS cap are the listener's, as on the host.
    tp->t_keepidle = sototcpcb(lso)->t_keepidle;
    tp->t_keepintvl = sototcpcb(lso)->t_keepintvl;
    tp->t_keepcnt = sototcpcb(lso)->t_keepcnt;
    tp->t_usermss = sototcpcb(lso)->t_usermss;
    if (sc->sc_flags & SCF_NOOPT) {
      tp->t_flags |= TF_NOOPT;
    } else {
      if (sc->sc_flags & SCF_WINSCALE) {
        tp->t_flags |= TF_REQ_SCALE | TF_RCVD_SCALE;
        tp->snd_scale = sc->sc_requested_s_scale;
        tp->request_r_scale = sc->sc_requested_r_scale;
      }
      if (sc->sc_flags & SCF_TIMESTAMP) {
        tp->t_flags |= TF_REQ_TSTMP | TF_RCVD_TSTMP;
        tp->ts_recent = sc->sc_tsreflect;
        tp->ts_recent_age = tcp_ts_getticks();
      }
      if (sc->sc_flags & SCF_SACK) tp->t_flags |= TF_SACK_PERMIT;
    }
    tcp_mss(tp, sc->sc_peer_mss);
    // A retransmitted SYN|ACK means loss on the path: start with one segment.
    if (sc->sc_rxmits > 1) tp->snd_cwnd = 1;
    tcp_timer_activate(tp, TT_KEEP, static_cast<u_int>(TP_KEEPINIT(tp)));
  }
  INP_WUNLOCK(inp);
  TCPSTAT_INC(tcps_accepts);
  return so;
abort:
  INP_WUNLOCK(inp);
  soabort(so);
  return nullptr;
}

}  // namespace

void syncache_init() {
  V_tcp_syncache.hashsize = SYNCACHE_HASHSIZE;
  V_tcp_syncache.bucket_limit = 30;
  V_tcp_syncache.rexmt_limit = SYNCACHE_MAXREXMTS;
  int v = static_cast<int>(V_tcp_syncache.hashsize);
  TUNABLE_INT_FETCH("net.inet.tcp.syncache.hashsize", &v);
  if (v <= 0 || (v & (v - 1)) != 0) {
    printf("WARNING: syncache hash size is not a power of 2.\n");
    v = SYNCACHE_HASHSIZE;
  }
  V_tcp_syncache.hashsize = static_cast<u_int>(v);
  v = static_cast<int>(V_tcp_syncache.bucket_limit);
  TUNABLE_INT_FETCH("net.inet.tcp.syncache.bucketlimit", &v);
  V_tcp_syncache.bucket_limit = v > 0 ? static_cast<u_int>(v) : 30;
  v = static_cast<int>(V_tcp_syncache.hashsize * V_tcp_syncache.bucket_limit);
  TUNABLE_INT_FETCH("net.inet.tcp.syncache.cachelimit", &v);
  V_tcp_syncache.cache_limit = v > 0 ? static_cast<u_int>(v) : V_tcp_syncache.hashsize * V_tcp_syncache.bucket_limit;
  V_tcp_syncache.hashmask = V_tcp_syncache.hashsize - 1;
  arc4rand(V_tcp_syncache.hash_secret, sizeof(V_tcp_syncache.hash_secret), 0);
  V_tcp_syncache.hashbase = static_cast<syncache_head *>(
      kern_malloc(V_tcp_syncache.hashsize * sizeof(syncache_head), M_SYNCACHE, M_WAITOK | M_ZERO));
  for (u_int i = 0; i < V_tcp_syncache.hashsize; i++) {
    syncache_head *sch = &V_tcp_syncache.hashbase[i];
    TAILQ_INIT(&sch->sch_bucket);
    mtx_init(&sch->sch_mtx, "tcp_sc_head", nullptr, MTX_DEF);
    callout_init_mtx(&sch->sch_timer, &sch->sch_mtx, 0);
  }
  V_tcp_syncache.zone = uma_zcreate("syncache", sizeof(syncache), nullptr, nullptr, nullptr, nullptr,
                                    UMA_ALIGN_PTR, 0);
  uma_zone_set_max(V_tcp_syncache.zone, static_cast<int>(V_tcp_syncache.cache_limit));
}

int syncache_pcbcount() { return static_cast<int>(__atomic_load_n(&V_tcp_syncache.cache_count, __ATOMIC_RELAXED)); }

void syncache_foreach(void (*f)(const in_conninfo *inc, void *arg), void *arg) {
  if (!V_tcp_syncache.hashbase) return;  // TCP has not started
  for (u_int i = 0; i < V_tcp_syncache.hashsize; i++) {
    syncache_head *sch = &V_tcp_syncache.hashbase[i];
    mtx_lock(&sch->sch_mtx);
    syncache *sc;
    TAILQ_FOREACH(sc, &sch->sch_bucket, sc_hash) f(&sc->sc_inc, arg);
    mtx_unlock(&sch->sch_mtx);
  }
}

void syncache_add(in_conninfo *inc, tcpopt *to, tcphdr *th, inpcb *inp, socket **lsop, mbuf *m) {
  // Take what the entry needs from the listener, then let it go: the
  // cache itself is guarded by its buckets.
  socket *so = *lsop;
  tcpcb *tp = sototcpcb(so);
  uint8_t ip_ttl = inp->inp_ip_ttl;
  uint8_t ip_tos = inp->inp_ip_tos;
  long win = sbspace(&so->so_rcv);
  bool noopt = (tp->t_flags & TF_NOOPT) != 0;
  auto usermss = static_cast<uint16_t>(tp->t_usermss);  // at most 32767
  INP_WUNLOCK(inp);
  INP_INFO_WUNLOCK(&V_tcbinfo);
  *lsop = nullptr;

  syncache_head *sch;
  syncache *sc = syncache_lookup(inc, &sch);
  if (sc) {
    // A retransmitted SYN: answer again and restart the retransmissions.
    TCPSTAT_INC(tcps_sc_dupsyn);
    if ((sc->sc_flags & SCF_TIMESTAMP) && (to->to_flags & TOF_TS))
      sc->sc_tsreflect = to->to_tsval;
    else
      sc->sc_flags &= ~SCF_TIMESTAMP;
    if (syncache_respond(sc) == 0) {
      sc->sc_rxmits = 0;
      syncache_timeout(sc, sch, true);
      TCPSTAT_INC(tcps_sndacks);
      TCPSTAT_INC(tcps_sndtotal);
    }
    mtx_unlock(&sch->sch_mtx);
    m_freem(m);
    return;
  }

  // Room: a full bucket gives up its oldest entry; a full cache drops the
  // SYN (there are no cookies to answer it with).
  if (sch->sch_length >= V_tcp_syncache.bucket_limit) {
    syncache_drop(bucket_last(sch), sch);
    TCPSTAT_INC(tcps_sc_bucketoverflow);
  }
  if (__atomic_load_n(&V_tcp_syncache.cache_count, __ATOMIC_RELAXED) >= V_tcp_syncache.cache_limit) {
    mtx_unlock(&sch->sch_mtx);
    TCPSTAT_INC(tcps_sc_cacheoverflow);
    TCPSTAT_INC(tcps_sc_dropped);
    m_freem(m);
    return;
  }
  sc = static_cast<syncache *>(uma_zalloc(V_tcp_syncache.zone, M_NOWAIT | M_ZERO));
  if (!sc) {
    mtx_unlock(&sch->sch_mtx);
    TCPSTAT_INC(tcps_sc_zonefail);
    m_freem(m);
    return;
  }
  __atomic_add_fetch(&V_tcp_syncache.cache_count, 1, __ATOMIC_RELAXED);
  sc->sc_ipopts = m ? ip_srcroute(m) : nullptr;
  sc->sc_inc = *inc;
  sc->sc_ip_tos = ip_tos;
  sc->sc_ip_ttl = ip_ttl;
  sc->sc_irs = th->th_seq;
  sc->sc_iss = tcp_new_isn(inc);
  sc->sc_wnd = static_cast<u_long>(imin(imax(static_cast<int>(win), 0), TCP_MAXWIN));
  if (V_tcp_do_rfc1323) {
    if (to->to_flags & TOF_TS) {
      sc->sc_tsreflect = to->to_tsval;
      sc->sc_flags |= SCF_TIMESTAMP;
    }
    if (to->to_flags & TOF_SCALE) {
      // The smallest shift that still covers the largest buffer the
      // socket could grow to.
      int wscale = 0;
      while (wscale < TCP_MAX_WINSHIFT && (static_cast<u_long>(TCP_MAXWIN) << wscale) < sb_max) wscale++;
      sc->sc_requested_r_scale = static_cast<uint8_t>(wscale);
      sc->sc_requested_s_scale = to->to_wscale;
      sc->sc_flags |= SCF_WINSCALE;
    }
  }
  if (to->to_flags & TOF_MSS) sc->sc_peer_mss = to->to_mss;
  if (noopt) sc->sc_flags |= SCF_NOOPT;
  sc->sc_usermss = usermss;
  if (to->to_flags & TOF_SACKPERM) sc->sc_flags |= SCF_SACK;

  if (syncache_respond(sc) == 0) {
    TAILQ_INSERT_HEAD(&sch->sch_bucket, sc, sc_hash);
    sch->sch_length++;
    syncache_timeout(sc, sch, true);
    TCPSTAT_INC(tcps_sc_added);
    TCPSTAT_INC(tcps_sndacks);
    TCPSTAT_INC(tcps_sndtotal);
  } else {
    syncache_free(sc);
    TCPSTAT_INC(tcps_sc_dropped);
  }
  mtx_unlock(&sch->sch_mtx);
  m_freem(m);
}

// Puts an entry taken out for its connection back (bucket unlocked), unless
// a new one for the same connection came meanwhile. False: not put back.
static bool syncache_restore(syncache *sc) {
  syncache_head *sch;
  if (syncache_lookup(&sc->sc_inc, &sch) != nullptr) {
    mtx_unlock(&sch->sch_mtx);
    return false;
  }
  TAILQ_INSERT_HEAD(&sch->sch_bucket, sc, sc_hash);
  sch->sch_length++;
  if (!callout_pending(&sch->sch_timer) || sc->sc_rxttime - sch->sch_nextc < 0) {
    sch->sch_nextc = sc->sc_rxttime;
    callout_reset(&sch->sch_timer, imax(sch->sch_nextc - ticks, 1), syncache_timer, sch);
  }
  mtx_unlock(&sch->sch_mtx);
  return true;
}

int syncache_expand(in_conninfo *inc, tcpopt *, tcphdr *th, socket **lsop, mbuf *) {
  syncache_head *sch;
  syncache *sc = syncache_lookup(inc, &sch);
  if (!sc) {
    mtx_unlock(&sch->sch_mtx);
    return 0;
  }
  // It must acknowledge our SYN and fall inside the window our SYN|ACK
  // offered. Not necessarily at its first byte: when the peer's own ACK and
  // first segment are lost, a later segment is the first to arrive, and
  // refusing it would reset a connection the peer holds open.
  if (th->th_ack != sc->sc_iss + 1 || SEQ_LEQ(th->th_seq, sc->sc_irs) ||
      SEQ_GT(th->th_seq, sc->sc_irs + static_cast<tcp_seq>(sc->sc_wnd))) {
    mtx_unlock(&sch->sch_mtx);
    return 0;
  }
  // No connection can be made now: the handshake stays in the cache, and
  // the peer's next segment (its data, or the ACK of a SYN|ACK sent again)
  // completes it once accept has made room.
  if (solisten_full(*lsop) || !socket_room()) {
    mtx_unlock(&sch->sch_mtx);
    TCPSTAT_INC(tcps_listendrop);
    return -1;
  }
  TAILQ_REMOVE(&sch->sch_bucket, sc, sc_hash);
  sch->sch_length--;
  mtx_unlock(&sch->sch_mtx);
  bool no_socket = false;
  socket *so = syncache_socket(sc, *lsop, &no_socket);
  if (!so && no_socket && syncache_restore(sc)) return -1;  // another connection took the room meanwhile
  *lsop = so;
  if (so)
    TCPSTAT_INC(tcps_sc_completed);
  else
    TCPSTAT_INC(tcps_sc_aborted);
  syncache_free(sc);
  return 1;
}

void syncache_chkrst(in_conninfo *inc, tcphdr *th) {
  syncache_head *sch;
  syncache *sc = syncache_lookup(inc, &sch);
  // A RST counts only inside the window we offered (RFC 5961's spirit for
  // half-open connections).
  if (sc && SEQ_GEQ(th->th_seq, sc->sc_irs) && SEQ_LEQ(th->th_seq, sc->sc_irs + sc->sc_wnd)) {
    syncache_drop(sc, sch);
    TCPSTAT_INC(tcps_sc_reset);
  }
  mtx_unlock(&sch->sch_mtx);
}

void syncache_badack(in_conninfo *inc) {
  syncache_head *sch;
  syncache *sc = syncache_lookup(inc, &sch);
  if (sc) {
    syncache_drop(sc, sch);
    TCPSTAT_INC(tcps_sc_badack);
  }
  mtx_unlock(&sch->sch_mtx);
}

// An ICMP unreachable may be transient: give up only after it came once
// more on a later SYN|ACK (RFC 1122 4.2.3.9).
void syncache_unreach(in_conninfo *inc, tcphdr *th) {
  syncache_head *sch;
  syncache *sc = syncache_lookup(inc, &sch);
  if (sc && ntohl(th->th_seq) == sc->sc_iss) {
    if (!(sc->sc_flags & SCF_UNREACH) || sc->sc_rxmits < 3 + 1) {
      sc->sc_flags |= SCF_UNREACH;
    } else {
      syncache_drop(sc, sch);
      TCPSTAT_INC(tcps_sc_unreach);
    }
  }
  mtx_unlock(&sch->sch_mtx);
}

static u_int syncache_count_val;
static int sysctl_syncache_count(SYSCTL_HANDLER_ARGS) {
  (void)arg1;
  (void)arg2;
  syncache_count_val = __atomic_load_n(&V_tcp_syncache.cache_count, __ATOMIC_RELAXED);
  return sysctl_handle_int(oidp, &syncache_count_val, 0, req);
}

SYSCTL_DECL(_net_inet_tcp);
SYSCTL_INT(_net_inet_tcp, OID_AUTO, syncookies, CTLFLAG_RD, &tcp_syncookies, 0, "Use TCP SYN cookies if the syncache overflows");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, syncookies_only, CTLFLAG_RW, &tcp_syncookiesonly, 0,
           "Use only TCP SYN cookies");
SYSCTL_NODE(_net_inet_tcp, OID_AUTO, syncache, CTLFLAG_RW, nullptr, "TCP SYN cache");
SYSCTL_UINT(_net_inet_tcp_syncache, OID_AUTO, bucketlimit, CTLFLAG_RDTUN, &V_tcp_syncache.bucket_limit, 0,
            "Per-bucket hash limit for syncache");
SYSCTL_UINT(_net_inet_tcp_syncache, OID_AUTO, cachelimit, CTLFLAG_RDTUN, &V_tcp_syncache.cache_limit, 0,
            "Overall entry limit for syncache");
SYSCTL_PROC(_net_inet_tcp_syncache, OID_AUTO, count, CTLTYPE_UINT | CTLFLAG_RD, nullptr, 0, sysctl_syncache_count,
            "IU", "Current number of entries in syncache");
SYSCTL_UINT(_net_inet_tcp_syncache, OID_AUTO, hashsize, CTLFLAG_RDTUN, &V_tcp_syncache.hashsize, 0,
            "Size of TCP syncache hashtable");
SYSCTL_UINT(_net_inet_tcp_syncache, OID_AUTO, rexmtlimit, CTLFLAG_RW, &V_tcp_syncache.rexmt_limit, 0,
            "Limit on SYN/ACK retransmissions");
SYSCTL_INT(_net_inet_tcp_syncache, OID_AUTO, rst_on_sock_fail, CTLFLAG_RW, &tcp_sc_rst_sock_fail, 0,
           "Send reset on socket allocation failure");
SYSCTL_SET(tcp_syncache_sysctls, &sysctl___net_inet_tcp_syncookies, &sysctl___net_inet_tcp_syncookies_only,
           &sysctl___net_inet_tcp_syncache, &sysctl___net_inet_tcp_syncache_bucketlimit,
           &sysctl___net_inet_tcp_syncache_cachelimit, &sysctl___net_inet_tcp_syncache_count,
           &sysctl___net_inet_tcp_syncache_hashsize, &sysctl___net_inet_tcp_syncache_rexmtlimit,
           &sysctl___net_inet_tcp_syncache_rst_on_sock_fail);

int tcp_syncache_rst_on_sock_fail() { return tcp_sc_rst_sock_fail; }

}  // namespace bsd
