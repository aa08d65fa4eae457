// TCP's life-cycle services: start-up (zones, hashes, tunables), control
// blocks (new, discard, close, drop), initial sequence numbers, bare
// responses (RSTs, keepalive probes, ACKs without a block), ICMP errors,
// the MSS and the stash of the 4-tuple for the teardown agent.
//
// Control blocks come from "tcpcb", whose items live in the region shared
// with the agent (unless HSTK_AGENT_CONNECT is 0), else from the private
// "tcpcb2". A discarded block is marked dead for the agent at once; its
// memory and its inpcb go back one wheel step later (tcp_reap), because
// the progress thread may at that moment have taken one of the block's
// timers and be about to take the inpcb lock for it.
//
// Callers: the protocol switch (tcp_init, tcp_ctlinput, tcp_drain), the
// user requests, tcp_input, tcp_output and the timers. Locks: tcbinfo
// before the inpcb (INP_INFO_WLOCK, INP_WLOCK).

#include <cstring>

#include "bsd/net/if_var.h"
#include "bsd/net/route.h"
#include "bsd/netinet/in_pcb.h"
#include "bsd/netinet/in_cksum.h"
#include "bsd/netinet/in_var.h"
#include "bsd/netinet/ip.h"
#include "bsd/netinet/ip_icmp.h"
#include "bsd/netinet/ip_var.h"
#include "bsd/netinet/tcp_hostcache.h"
#include "bsd/netinet/tcp_syncache.h"
#include "bsd/netinet/tcp_var.h"
#include "bsd/netinet/tcpip.h"
#include "bsd/sys/hhook.h"
#include "bsd/sys/khelp.h"
#include "bsd/sys/malloc.h"
#include "bsd/sys/mbuf.h"
#include "bsd/sys/protosw.h"
#include "bsd/sys/socketvar.h"
#include "bsd/sys/sysctl.h"
#include "bsd/sys/systm.h"
#include "bsd/vm/uma.h"
#include "os_host/os_linux.h"

namespace bsd {

// ---- settings and state ---------------------------------------------------------------------

int V_tcp_mssdflt = TCP_MSS;
int V_tcp_minmss = TCP_MINMSS;
int V_tcp_do_rfc1323 = 1;
int V_tcp_isn_reseed_interval = 0;
int V_icmp_may_rst = 1;
int V_tcp_tcbhashsize = 512;
static int tcp_do_tcpdrain = 1;
int hstk_agent_connect = 1;

tcpstat V_tcpstat;
inpcbinfo V_tcbinfo;
static inpcbhead V_tcb;
uma_zone *V_tcpcb_zone;
uma_zone *V_tcpcb_zone2;

// Never registered, so never given functions: what the hook points test
// until tcp_init has registered the real ones.
static hhook_head tcp_hhh_none;
hhook_head *V_tcp_hhh[HHOOK_TCP_LAST + 1] = {&tcp_hhh_none, &tcp_hhh_none};

MALLOC_DEFINE(M_TCPTEMP, "tcptemp", "TCP header templates");

// ---- initial sequence numbers (RFC 6528) -----------------------------------------------------

namespace {

// SipHash-2-4: a keyed pseudo-random function over short inputs.
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  void absorb(uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
};

uint64_t load_le64(const u_char *p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; i++) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

uint64_t isn_key[2];
int isn_last_reseed;
mtx isn_mtx;

}  // namespace

uint64_t tcp_siphash(const uint64_t key[2], const void *data, size_t len) {
  SipState s = {key[0] ^ 0x736f6d6570736575ULL, key[1] ^ 0x646f72616e646f6dULL, key[0] ^ 0x6c7967656e657261ULL,
                key[1] ^ 0x7465646279746573ULL};
  auto *p = static_cast<const u_char *>(data);
  size_t whole = len & ~size_t{7};
  for (size_t i = 0; i < whole; i += 8) s.absorb(load_le64(p + i, 8));
  s.absorb(load_le64(p + whole, len - whole) | (uint64_t{len & 0xff} << 56));
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; i++) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// ISN = M + F(4-tuple, secret): M a clock of 4 microseconds, F keyed so
// that an off-path attacker cannot predict another connection's numbers,
// while a reused 4-tuple still moves forward with the clock.
tcp_seq tcp_new_isn(in_conninfo *inc) {
  mtx_lock(&isn_mtx);
  if (isn_last_reseed == 0 || (V_tcp_isn_reseed_interval > 0 &&
                               ticks - isn_last_reseed >= V_tcp_isn_reseed_interval * hz)) {
    arc4rand(isn_key, sizeof(isn_key), 0);
    isn_last_reseed = ticks ? ticks : 1;
  }
  uint64_t key[2] = {isn_key[0], isn_key[1]};
  mtx_unlock(&isn_mtx);
  struct {
    uint16_t fport, lport;
    uint32_t faddr, laddr;
  } tuple = {inc->inc_fport, inc->inc_lport, inc->inc_faddr.s_addr, inc->inc_laddr.s_addr};
  struct timespec now;
  nanouptime(&now);
  uint64_t m = (static_cast<uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<uint64_t>(now.tv_nsec)) / 4000;
  return static_cast<tcp_seq>(m + tcp_siphash(key, &tuple, sizeof(tuple)));
}

// ---- start-up ---------------------------------------------------------------------------------

static void tcp_zone_limits() {
  uma_zone_set_max(V_tcbinfo.ipi_zone, maxsockets);
  uma_zone_set_max(V_tcpcb_zone, maxsockets);
  uma_zone_set_max(V_tcpcb_zone2, maxsockets);
}

void tcp_zone_change(void *) {
  tcp_zone_limits();
  tcp_tw_zone_change();
}

void tcp_init() {
  int hashsize = V_tcp_tcbhashsize;
  TUNABLE_INT_FETCH("net.inet.tcp.tcbhashsize", &hashsize);
  if ((hashsize & (hashsize - 1)) != 0 || hashsize <= 0) {
    printf("WARNING: TCB hash size not a power of 2\n");
    hashsize = 512;
  }
  V_tcp_tcbhashsize = hashsize;
  in_pcbinfo_init(&V_tcbinfo, "tcp", &V_tcb, hashsize, hashsize, "tcp_inpcb", nullptr, sizeof(inpcb));

  // The control blocks: in the agent's region unless told otherwise.
  int agent = 1;
  getenv_int("HSTK_AGENT_CONNECT", &agent);
  hstk_agent_connect = agent;
  V_tcpcb_zone = uma_zcreate("tcpcb", sizeof(tcpcb_mem), nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR,
                             UMA_ZONE_NOFREE | (agent ? UMA_ZONE_AGENT : 0));
  V_tcpcb_zone2 = uma_zcreate("tcpcb2", sizeof(tcpcb_mem), nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR,
                              UMA_ZONE_NOFREE);
  tcp_zone_limits();
  mtx_init(&isn_mtx, "isn_mtx", nullptr, MTX_DEF);
  for (int32_t id = 0; id <= HHOOK_TCP_LAST; id++) {
    if (hhook_head_register(HHOOK_TYPE_TCP, id, &V_tcp_hhh[id], HHOOK_NOWAIT | HHOOK_HEADISINVNET) != 0)
      printf("tcp_init: WARNING: unable to register helper hook\n");
  }

  tcp_timer_settings_init();
  tcp_tw_init();
  syncache_init();
  tcp_hc_init();
  tcp_reass_init();
  tcp_sack_init();
  tcp_reaper_init();

  constexpr int TCP_MINPROTOHDR = sizeof(tcpiphdr);
  if (max_protohdr < TCP_MINPROTOHDR) max_protohdr = TCP_MINPROTOHDR;
  if (max_linkhdr + TCP_MINPROTOHDR > MHLEN) panic("tcp_init");
}

void tcp_drain() {
  if (!tcp_do_tcpdrain) return;
  // Out-of-order data is the one thing TCP holds that the peer will send
  // again; give it back when memory runs short.
  INP_INFO_RLOCK(&V_tcbinfo);
  inpcb *inp;
  LIST_FOREACH(inp, V_tcbinfo.ipi_listhead, inp_list) {
    INP_WLOCK(inp);
    if (!(inp->inp_flags & INP_TIMEWAIT)) {
      if (auto *tp = intotcpcb(inp)) {
        tcp_reass_flush(tp);
        tcp_clean_sackreport(tp);
      }
    }
    INP_WUNLOCK(inp);
  }
  INP_INFO_RUNLOCK(&V_tcbinfo);
}

// ---- helper hook points -------------------------------------------------------------------------

void tcp_hhook_run(int32_t id, tcpcb *tp, tcphdr *th, tcpopt *to, long len, int tso) {
  INP_WLOCK_ASSERT(tp->t_inpcb);
  tcp_hhook_data data = {tp, th, to, len, tso};
  hhook_run_hooks(V_tcp_hhh[id], &data, &tp->t_osd);
}

// ---- control blocks ------------------------------------------------------------------------------

// The zone the item came from, as recorded in it.
static uma_zone *tcpcb_zone_of(const tcpcb *tp) {
  return tp->zone == QELA_ZONE_SHARED ? V_tcpcb_zone : V_tcpcb_zone2;
}

tcpcb *tcp_newtcpcb(inpcb *inp) {
  uint8_t zone = QELA_ZONE_SHARED;
  auto *tm = static_cast<tcpcb_mem *>(uma_zalloc(V_tcpcb_zone, M_NOWAIT | M_ZERO));
  if (!tm) {
    zone = QELA_ZONE_PRIVATE;
    tm = static_cast<tcpcb_mem *>(uma_zalloc(V_tcpcb_zone2, M_NOWAIT | M_ZERO));
    if (!tm) return nullptr;
  }
  tcpcb *tp = &tm->tcb;
  // The agent may read this entry at any time from now on.
  tp->zone = zone;
  tp->magic = QELA_TCPCB_MAGIC;

  tp->ccv = &tp->t_ccv;
  tp->ccv->tcp = tp;
  CC_LIST_RLOCK();
  tp->cc_algo = CC_DEFAULT();
  CC_LIST_RUNLOCK();
  bool cc_up = !tp->cc_algo->cb_init || tp->cc_algo->cb_init(tp->ccv) == 0;
  // The helpers' data; when it cannot be set up the congestion control's
  // goes too, and the item back to its zone.
  if (!cc_up || khelp_init_osd(HELPER_CLASS_TCP, &tp->t_osd) != 0) {
    if (cc_up && tp->cc_algo->cb_destroy) tp->cc_algo->cb_destroy(tp->ccv);
    tp->magic = 0;
    uma_zfree(tcpcb_zone_of(tp), tm);
    return nullptr;
  }

  tp->t_timers = &tm->tt;
  tp->t_inpcb = inp;
  LIST_INIT(&tp->t_segq);
  tp->t_maxseg = tp->t_maxopd = static_cast<u_int>(V_tcp_mssdflt);
  tcp_timer_init(tp);
  if (V_tcp_do_rfc1323) tp->t_flags = TF_REQ_SCALE | TF_REQ_TSTMP;
  if (V_tcp_do_sack) tp->t_flags |= TF_SACK_PERMIT;
  tp->snd_holes = {nullptr, nullptr};
  // No RTT measured yet: the first RTO is TCPTV_RTOBASE (RFC 6298 2.1).
  tp->t_srtt = TCPTV_SRTTBASE;
  tp->t_rttvar = ((TCPTV_RTOBASE - TCPTV_SRTTBASE) << TCP_RTTVAR_SHIFT) / 4;
  tp->t_rttmin = static_cast<u_int>(tcp_rexmit_min);
  tp->t_rxtcur = TCPTV_RTOBASE;
  tp->snd_cwnd = static_cast<u_long>(TCP_MAXWIN) << TCP_MAX_WINSHIFT;
  tp->snd_ssthresh = static_cast<u_long>(TCP_MAXWIN) << TCP_MAX_WINSHIFT;
  tp->t_rcvtime = static_cast<u_int>(ticks);
  inp->inp_ip_ttl = static_cast<u_char>(V_ip_defttl);
  inp->inp_ppcb = tp;
  return tp;
}

// ---- deferred release ------------------------------------------------------------------------------
// The timers run on the inpcb lock: once the wheel has taken a timer it
// locks the inpcb before looking at the run. A discard cancels that run,
// but the wheel still takes and drops the lock, so the inpcb (and with it
// the block) must outlive the wheel's current handler. One wheel step
// later every handler in progress at the discard has returned.

static tcpcb *reap_list;
static mtx reap_mtx;
static callout reap_callout;

static void tcp_reap(void *) {
  mtx_lock(&reap_mtx);
  tcpcb *list = reap_list;
  reap_list = nullptr;
  mtx_unlock(&reap_mtx);
  while (list) {
    tcpcb *tp = list;
    list = tp->t_reap_next;
    inpcb *inp = tp->t_inpcb;
    uma_zfree(tcpcb_zone_of(tp), reinterpret_cast<tcpcb_mem *>(tp));
    INP_INFO_WLOCK(&V_tcbinfo);
    INP_WLOCK(inp);
    if (!in_pcbrele(inp)) INP_WUNLOCK(inp);
    INP_INFO_WUNLOCK(&V_tcbinfo);
  }
}

void tcp_reaper_init() {
  mtx_init(&reap_mtx, "tcp_reap", nullptr, MTX_DEF);
  callout_init(&reap_callout, 1);
}

// Blocks waiting for the wheel; tests step the wheel until it is 0.
int tcp_reap_pending() {
  mtx_lock(&reap_mtx);
  int n = 0;
  for (tcpcb *tp = reap_list; tp; tp = tp->t_reap_next) n++;
  mtx_unlock(&reap_mtx);
  return n;
}

void tcp_discardcb(tcpcb *tp) {
  inpcb *inp = tp->t_inpcb;
  INP_WLOCK_ASSERT(inp);
  // Dead for the agent from here on, whatever follows.
  tp->magic = 0;
  tcp_timer_stop_all(tp);

  // Enough RTT samples teach the host cache about the path.
  if (tp->t_rttupdated >= 16) {
    hc_metrics_lite metrics = {};
    u_long ssthresh = tp->snd_ssthresh;
    metrics.rmx_rtt = static_cast<u_long>(tp->t_srtt) * 1000000 / (static_cast<u_long>(hz) * TCP_RTT_SCALE);
    metrics.rmx_rttvar = static_cast<u_long>(tp->t_rttvar) * 1000000 / (static_cast<u_long>(hz) * TCP_RTTVAR_SCALE);
    if (ssthresh < static_cast<u_long>(TCP_MAXWIN) << TCP_MAX_WINSHIFT) metrics.rmx_ssthresh = ssthresh;
    metrics.rmx_cwnd = tp->snd_cwnd;
    tcp_hc_update(&inp->inp_inc, &metrics);
  }

  tcp_reass_flush(tp);
  tcp_free_sackholes(tp);
  if (tp->cc_algo && tp->cc_algo->cb_destroy) tp->cc_algo->cb_destroy(tp->ccv);
  tp->cc_algo = nullptr;
  khelp_destroy_osd(&tp->t_osd);
  inp->inp_ppcb = nullptr;

  in_pcbref(inp);
  mtx_lock(&reap_mtx);
  tp->t_reap_next = reap_list;
  reap_list = tp;
  mtx_unlock(&reap_mtx);
  if (!callout_pending(&reap_callout)) callout_reset(&reap_callout, 1, tcp_reap, nullptr);
}

tcpcb *tcp_close(tcpcb *tp) {
  inpcb *inp = tp->t_inpcb;
  INP_INFO_WLOCK_ASSERT(&V_tcbinfo);
  INP_WLOCK_ASSERT(inp);
  in_pcbdrop(inp);
  TCPSTAT_INC(tcps_closed);
  socket *so = inp->inp_socket;
  soisdisconnected(so);
  if (inp->inp_flags & INP_SOCKREF) {
    // The user closed the socket before the connection ended: the
    // protocol's reference is the last one, and with it the socket goes.
    tcp_sockref_release(inp);
    return nullptr;
  }
  return tp;
}

void tcp_sockref_release(inpcb *inp) {
  socket *so = inp->inp_socket;
  inp->inp_flags &= ~INP_SOCKREF;
  INP_WUNLOCK(inp);
  ACCEPT_LOCK();
  SOCK_LOCK(so);
  so->so_state &= ~SS_PROTOREF;
  sofree(so);
}

tcpcb *tcp_drop(tcpcb *tp, int errnum) {
  socket *so = tp->t_inpcb->inp_socket;
  if (TCPS_HAVERCVDSYN(tp->t_state)) {
    // The peer knows of the connection: tell it with a RST.
    tcp_state_change(tp, TCPS_CLOSED);
    (void)tcp_output(tp);
    TCPSTAT_INC(tcps_drops);
  } else {
    TCPSTAT_INC(tcps_conndrops);
  }
  if (errnum == ETIMEDOUT && tp->t_softerror) errnum = tp->t_softerror;
  so->so_error = static_cast<u_short>(errnum);
  return tcp_close(tp);
}

void tcp_state_change(tcpcb *tp, int newstate) { tp->t_state = newstate; }

void tcp_stash_inpcb_state(tcpcb *tp) {
  inpcb *inp = tp->t_inpcb;
  tp->fport = inp->inp_fport;
  tp->lport = inp->inp_lport;
  tp->faddr = inp->inp_faddr.s_addr;
  tp->laddr = inp->inp_laddr.s_addr;
}

// ---- headers and bare segments ------------------------------------------------------------------------

void tcpip_fillheaders_unsummed(inpcb *inp, void *ip_ptr, void *tcp_ptr) {
  auto *ip = static_cast<struct ip *>(ip_ptr);
  std::memset(ip, 0, sizeof(*ip));
  ip->ip_v = IPVERSION;
  ip->ip_hl = 5;
  ip->ip_tos = inp->inp_ip_tos;
  ip->ip_ttl = inp->inp_ip_ttl;
  ip->ip_p = IPPROTO_TCP;
  ip->ip_src = inp->inp_laddr;
  ip->ip_dst = inp->inp_faddr;
  auto *th = static_cast<tcphdr *>(tcp_ptr);
  std::memset(th, 0, sizeof(*th));
  th->th_sport = inp->inp_lport;
  th->th_dport = inp->inp_fport;
  th_set_off(th, 5);
}

void tcpip_fillheaders(inpcb *inp, void *ip_ptr, void *tcp_ptr) {
  tcpip_fillheaders_unsummed(inp, ip_ptr, tcp_ptr);
  // The pseudo-header sum without the length; output adds it.
  static_cast<tcphdr *>(tcp_ptr)->th_sum =
      in_pseudo(inp->inp_laddr.s_addr, inp->inp_faddr.s_addr, htons(IPPROTO_TCP));
}

tcptemp *tcpip_maketemplate(inpcb *inp) {
  auto *t = static_cast<tcptemp *>(kern_malloc(sizeof(tcptemp), M_TCPTEMP, M_NOWAIT));
  if (t) tcpip_fillheaders(inp, t->tt_ipgen, &t->tt_t);
  return t;
}

void tcptemp_free(tcptemp *t) { kern_free(t, M_TCPTEMP); }

// Sends a bare segment: an ACK or RST in answer to `m` (whose IPv4 and TCP
// headers are ipgen and th; the mbuf is reused and owned here), or, with m
// null, a segment built from the template ipgen/th (keepalive probes).
// seq and ack are host order. tp may be null.
void tcp_respond(tcpcb *tp, void *ipgen, tcphdr *th, mbuf *m, tcp_seq ack, tcp_seq seq, int flags) {
  inpcb *inp = tp ? tp->t_inpcb : nullptr;
  int win = 0;
  if (tp) {
    if (!(flags & TH_RST)) {
      win = static_cast<int>(sbspace(&inp->inp_socket->so_rcv));
      if (win > static_cast<long>(TCP_MAXWIN) << tp->rcv_scale) win = TCP_MAXWIN << tp->rcv_scale;
    }
  }
  ip *nip;
  tcphdr *nth;
  if (!m) {
    m = m_gethdr(M_DONTWAIT, MT_DATA);
    if (!m) return;
    m->m_data += max_linkhdr;
    nip = mtod(m, ip *);
    std::memcpy(nip, ipgen, sizeof(ip));
    nth = reinterpret_cast<tcphdr *>(nip + 1);
    std::memcpy(nth, th, sizeof(tcphdr));
    flags = TH_ACK;
  } else {
    // Reuse the received segment: keep its headers, drop its data and
    // turn addresses and ports around.
    m_freem(m->m_next);
    m->m_next = nullptr;
    nip = static_cast<ip *>(ipgen);
    m->m_data = reinterpret_cast<caddr_t>(nip);
    nth = reinterpret_cast<tcphdr *>(nip + 1);
    if (reinterpret_cast<caddr_t>(th) != reinterpret_cast<caddr_t>(nth)) {
      // IP options sat between the headers; they are not echoed.
      std::memmove(nth, th, sizeof(tcphdr));
    }
    in_addr t = nip->ip_dst;
    nip->ip_dst = nip->ip_src;
    nip->ip_src = t;
    uint16_t p = nth->th_dport;
    nth->th_dport = nth->th_sport;
    nth->th_sport = p;
    nip->ip_hl = 5;
    nip->ip_tos = 0;
    nip->ip_off = 0;
    nip->ip_id = 0;
    m_tag_delete_chain(m, nullptr);
  }
  int tlen = sizeof(tcphdr);
  m->m_len = static_cast<int>(sizeof(ip)) + tlen;
  m->m_pkthdr.len = m->m_len;
  m->m_pkthdr.rcvif = nullptr;
  nip->ip_v = IPVERSION;
  nip->ip_p = IPPROTO_TCP;
  nip->ip_len = static_cast<uint16_t>(sizeof(ip) + tlen);
  nip->ip_ttl = static_cast<uint8_t>(inp ? inp->inp_ip_ttl : V_ip_defttl);
  nip->ip_sum = 0;
  nth->th_seq = htonl(seq);
  nth->th_ack = htonl(ack);
  th_set_off(nth, 5);
  nth->th_flags = static_cast<uint8_t>(flags);
  nth->th_win = tp ? htons(static_cast<uint16_t>(win >> tp->rcv_scale)) : htons(static_cast<uint16_t>(win));
  nth->th_urp = 0;
  m->m_pkthdr.csum_flags = CSUM_TCP;
  m->m_pkthdr.csum_data = offsetof(tcphdr, th_sum);
  nth->th_sum = in_pseudo(nip->ip_src.s_addr, nip->ip_dst.s_addr, htons(static_cast<uint16_t>(tlen + IPPROTO_TCP)));
  TCPSTAT_INC(tcps_sndtotal);
  if (flags & TH_RST) TCPSTAT_INC(tcps_sndctrl);
  (void)ip_output(m, nullptr, nullptr, 0, nullptr, inp);
}

// ---- ICMP errors ---------------------------------------------------------------------------------------

// A soft error is kept for the user; it ends a connection only while the
// handshake is being retried (RFC 1122 4.2.3.9).
static inpcb *tcp_notify(inpcb *inp, int error) {
  INP_WLOCK_ASSERT(inp);
  if (inp->inp_flags & (INP_TIMEWAIT | INP_DROPPED)) return inp;
  tcpcb *tp = intotcpcb(inp);
  if (tp->t_state == TCPS_ESTABLISHED && (error == EHOSTUNREACH || error == ENETUNREACH || error == EHOSTDOWN))
    return inp;
  if (tp->t_state < TCPS_ESTABLISHED && tp->t_rxtshift > 3 && tp->t_softerror) {
    tp = tcp_drop(tp, error);
    return tp ? inp : nullptr;
  }
  tp->t_softerror = error;
  return inp;
}

inpcb *tcp_drop_syn_sent(inpcb *inp, int errnum) {
  INP_WLOCK_ASSERT(inp);
  if (inp->inp_flags & (INP_TIMEWAIT | INP_DROPPED)) return inp;
  tcpcb *tp = intotcpcb(inp);
  if (tp->t_state != TCPS_SYN_SENT) return inp;
  tp = tcp_drop(tp, errnum);
  return tp ? inp : nullptr;
}

// The path needs smaller segments: resend from snd_una with the new MSS.
inpcb *tcp_mtudisc(inpcb *inp, int mtuoffer) {
  INP_WLOCK_ASSERT(inp);
  if (inp->inp_flags & (INP_TIMEWAIT | INP_DROPPED)) return inp;
  tcpcb *tp = intotcpcb(inp);
  tcp_mss_update(tp, -1, mtuoffer, nullptr, nullptr);
  so_sndbuf_fit(tp);
  TCPSTAT_INC(tcps_mturesent);
  tp->t_rtttime = 0;
  tp->snd_nxt = tp->snd_una;
  tcp_free_sackholes(tp);
  tp->snd_recover = tp->snd_max;
  if (tp->t_flags & TF_SACK_PERMIT) EXIT_FASTRECOVERY(tp->t_flags);
  tcp_output(tp);
  return inp;
}

void tcp_ctlinput(int cmd, sockaddr *sa, void *vip) {
  if (sa->sa_family != AF_INET || reinterpret_cast<sockaddr_in *>(sa)->sin_addr.s_addr == INADDR_ANY) return;
  in_addr faddr = reinterpret_cast<sockaddr_in *>(sa)->sin_addr;
  auto *ip = static_cast<struct ip *>(vip);
  inpcb *(*notify)(inpcb *, int) = tcp_notify;
  int mtu = 0;
  if (cmd == PRC_MSGSIZE) {
    notify = nullptr;  // handled below with the next-hop MTU
  } else if (V_icmp_may_rst && (cmd == PRC_UNREACH_ADMIN_PROHIB || cmd == PRC_UNREACH_PORT ||
                                cmd == PRC_TIMXCEED_INTRANS) && ip) {
    notify = tcp_drop_syn_sent;
  } else if (cmd == PRC_QUENCH) {
    return;  // source quench is ignored (RFC 6633)
  } else if (PRC_IS_REDIRECT(cmd) || cmd == PRC_HOSTDEAD) {
    ip = nullptr;
  } else if (cmd < 0 || cmd >= PRC_NCMDS || inetctlerrmap[cmd] == 0) {
    return;
  }
  if (!ip) {
    if (notify) in_pcbnotifyall(&V_tcbinfo, faddr, inetctlerrmap[cmd], notify);
    return;
  }
  // The quoted datagram: its IP header, then at least 8 bytes of TCP (the
  // ports and the sequence number). icmp_input made sure they are there.
  auto *icp = reinterpret_cast<icmp *>(reinterpret_cast<caddr_t>(ip) - offsetof(icmp, icmp_ip));
  auto *th = reinterpret_cast<tcphdr *>(reinterpret_cast<caddr_t>(ip) + (ip->ip_hl << 2));
  if (cmd == PRC_MSGSIZE) mtu = ntohs(icp->icmp_nextmtu);
  INP_INFO_WLOCK(&V_tcbinfo);
  inpcb *inp = in_pcblookup_hash(&V_tcbinfo, faddr, th->th_dport, ip->ip_src, th->th_sport, 0, nullptr);
  if (inp) {
    INP_WLOCK(inp);
    if (!(inp->inp_flags & (INP_TIMEWAIT | INP_DROPPED)) && inp->inp_socket) {
      tcpcb *tp = intotcpcb(inp);
      tcp_seq quoted_seq = ntohl(th->th_seq);
      // Only an error about data in flight is believed (RFC 5927 4.1).
      if (tp && SEQ_GEQ(quoted_seq, tp->snd_una) && SEQ_LT(quoted_seq, tp->snd_max)) {
        if (cmd == PRC_MSGSIZE) {
          // A next-hop MTU below the IP minimum, or none at all, is a lie
          // or an old router: fall back to the smallest sane MTU.
          if (mtu < 68 + static_cast<int>(sizeof(tcpiphdr))) mtu = IP_MSS;
          if (mtu < static_cast<int>(tp->t_maxopd + sizeof(tcpiphdr))) inp = tcp_mtudisc(inp, mtu);
        } else {
          inp = notify(inp, inetctlerrmap[cmd]);
        }
      }
    }
    if (inp) INP_WUNLOCK(inp);
  } else {
    in_conninfo inc = {};
    inc.inc_fport = th->th_dport;
    inc.inc_lport = th->th_sport;
    inc.inc_faddr = faddr;
    inc.inc_laddr = ip->ip_src;
    syncache_unreach(&inc, th);
  }
  INP_INFO_WUNLOCK(&V_tcbinfo);
}

// ---- MSS ---------------------------------------------------------------------------------------------------

// The MTU towards the connection's peer: the route's, else its interface's.
u_long tcp_maxmtu(in_conninfo *inc, int *flags) {
  u_long maxmtu = 0;
  if (flags) *flags = 0;
  if (inc->inc_faddr.s_addr == INADDR_ANY) return 0;
  sockaddr_in dst = {};
  dst.sin_len = sizeof(dst);
  dst.sin_family = AF_INET;
  dst.sin_addr = inc->inc_faddr;
  rtentry *rt = in_rtalloc1(reinterpret_cast<sockaddr *>(&dst), 0, 0, inc->inc_fibnum);
  if (rt) {
    if (rt->rt_rmx.rmx_mtu == 0)
      maxmtu = rt->rt_ifp ? static_cast<u_long>(rt->rt_ifp->if_mtu) : 0;
    else
      maxmtu = ulmin(rt->rt_rmx.rmx_mtu, rt->rt_ifp ? rt->rt_ifp->if_mtu : rt->rt_rmx.rmx_mtu);
    RTFREE_LOCKED(rt);
  }
  return maxmtu;
}

// The MSS we offer in a SYN: what the path's first hop carries.
int tcp_mssopt(in_conninfo *inc) {
  int min_protoh = sizeof(tcpiphdr);
  u_long maxmtu = tcp_maxmtu(inc, nullptr);
  u_long thcmtu = tcp_hc_getmtu(inc);
  if (maxmtu && thcmtu) return static_cast<int>(ulmin(maxmtu, thcmtu)) - min_protoh;
  if (maxmtu || thcmtu) return static_cast<int>(ulmax(maxmtu, thcmtu)) - min_protoh;
  return V_tcp_mssdflt;
}

// Sets t_maxopd and t_maxseg from the peer's offer (-1: none known yet, 0:
// none in its SYN), the path MTU (mtuoffer from ICMP, else the route) and
// the options in use. RFC 1122 4.2.2.6 and RFC 879.
void tcp_mss_update(tcpcb *tp, int offer, int mtuoffer, hc_metrics_lite *metricptr, int *mtuflags) {
  inpcb *inp = tp->t_inpcb;
  int min_protoh = sizeof(tcpiphdr);
  u_long maxmtu = mtuoffer > 0 ? static_cast<u_long>(mtuoffer) : tcp_maxmtu(&inp->inp_inc, mtuflags);
  if (mtuoffer > 0) {
    // An ICMP-learned MTU only ever lowers the segment size.
    offer = static_cast<int>(tp->t_maxopd);
    tcp_hc_updatemtu(&inp->inp_inc, maxmtu);
  }
  if (maxmtu == 0) {
    tp->t_maxopd = tp->t_maxseg = static_cast<u_int>(V_tcp_mssdflt);
    return;
  }
  hc_metrics_lite metrics;
  tcp_hc_get(&inp->inp_inc, &metrics);
  if (metricptr) *metricptr = metrics;

  int mss;
  switch (offer) {
    case -1:
      offer = static_cast<int>(tp->t_maxopd);  // keep what we had
      break;
    case 0:
      offer = V_tcp_mssdflt;  // the peer named none: RFC 879's default
      break;
    default:
      offer = imax(offer, V_tcp_minmss);
      break;
  }
  if (metrics.rmx_mtu)
    mss = static_cast<int>(ulmin(metrics.rmx_mtu, maxmtu)) - min_protoh;
  else
    mss = static_cast<int>(maxmtu) - min_protoh;
  // A non-local destination without path MTU discovery gets the default.
  if (!V_path_mtu_discovery && !in_localaddr(inp->inp_faddr)) mss = imin(mss, V_tcp_mssdflt);
  mss = imin(mss, offer);
  if (tp->t_usermss) mss = imin(mss, static_cast<int>(tp->t_usermss));
  mss = imax(mss, 64);  // at least room for the options and some data
  tp->t_maxopd = static_cast<u_int>(mss);
  // Timestamps in every segment take their room out of the data.
  if ((tp->t_flags & (TF_REQ_TSTMP | TF_NOOPT)) == TF_REQ_TSTMP &&
      ((tp->t_flags & TF_RCVD_TSTMP) || tp->t_state < TCPS_ESTABLISHED))
    mss -= TCPOLEN_TSTAMP_APPA;
  tp->t_maxseg = static_cast<u_int>(mss);
}

void tcp_mss(tcpcb *tp, int offer) {
  tcp_mss_update(tp, offer, 0, nullptr, nullptr);
  so_sndbuf_fit(tp);
}

// The send buffer is rounded to whole segments (as are the initial
// buffers) so that a full buffer fills whole segments.
void so_sndbuf_fit(tcpcb *tp) {
  socket *so = tp->t_inpcb->inp_socket;
  u_long bufsize = so->so_snd.sb_hiwat;
  u_int mss = tp->t_maxseg;
  if (bufsize < mss) return;
  bufsize = (bufsize + mss - 1) / mss * mss;
  if (bufsize > sb_max) bufsize = sb_max;
  if (bufsize > so->so_snd.sb_hiwat) (void)sbreserve(&so->so_snd, bufsize, so, nullptr);
}

// ---- sysctls ------------------------------------------------------------------------------------------------

static int sysctl_net_inet_tcp_mss_check(SYSCTL_HANDLER_ARGS) {
  int new_val = *static_cast<int *>(arg1);
  int error = sysctl_handle_int(oidp, &new_val, arg2, req);
  if (error || !req->newptr) return error;
  if (new_val < TCP_MINMSS) return EINVAL;
  *static_cast<int *>(arg1) = new_val;
  return 0;
}

static int tcp_pcbcount_val;
static int sysctl_tcp_pcbcount(SYSCTL_HANDLER_ARGS) {
  (void)arg1;
  (void)arg2;
  tcp_pcbcount_val = static_cast<int>(V_tcbinfo.ipi_count);
  return sysctl_handle_int(oidp, &tcp_pcbcount_val, 0, req);
}

// The connections as netstat reads them: a generation header, one record
// per control block (TIME_WAIT ones with a zeroed tcpcb in TIME_WAIT
// state), then the header again.
static int tcp_pcblist(SYSCTL_HANDLER_ARGS) {
  (void)arg1;
  (void)arg2;
  (void)oidp;
  if (req->oldptr == nullptr) {
    size_t n = V_tcbinfo.ipi_count + static_cast<size_t>(syncache_pcbcount());
    n += n / 8;
    req->oldidx = 2 * sizeof(xinpgen) + (n + n / 8) * sizeof(xtcpcb);
    return 0;
  }
  if (req->newptr != nullptr) return EPERM;
  xinpgen xig = {};
  if (!V_tcbinfo.ipi_listhead) {
    // TCP has not started (a tree registered without the stack): empty.
    xig.xig_len = sizeof(xig);
    int error = SYSCTL_OUT(req, &xig, sizeof(xig));
    return error ? error : SYSCTL_OUT(req, &xig, sizeof(xig));
  }
  INP_INFO_RLOCK(&V_tcbinfo);
  xig.xig_len = sizeof(xig);
  xig.xig_count = V_tcbinfo.ipi_count;
  xig.xig_gen = V_tcbinfo.ipi_gencnt;
  xig.xig_sogen = so_gencnt;
  int error = SYSCTL_OUT(req, &xig, sizeof(xig));
  inpcb *inp;
  LIST_FOREACH(inp, V_tcbinfo.ipi_listhead, inp_list) {
    if (error) break;
    INP_RLOCK(inp);
    auto *xt = static_cast<xtcpcb *>(kern_malloc(sizeof(xtcpcb), M_TEMP, M_WAITOK | M_ZERO));
    xt->xt_len = sizeof(*xt);
    std::memcpy(&xt->xt_inp, inp, sizeof(*inp));
    if (inp->inp_ppcb == nullptr) {
      xt->xt_tp.t_state = TCPS_CLOSED;
    } else if (inp->inp_flags & INP_TIMEWAIT) {
      xt->xt_tp.t_state = TCPS_TIME_WAIT;
    } else {
      std::memcpy(&xt->xt_tp, inp->inp_ppcb, sizeof(tcpcb));
    }
    if (inp->inp_socket) sotoxsocket(inp->inp_socket, &xt->xt_socket);
    else xt->xt_socket.xso_protocol = IPPROTO_TCP;
    xt->xt_inp.inp_gencnt = inp->inp_gencnt;
    INP_RUNLOCK(inp);
    error = SYSCTL_OUT(req, xt, sizeof(*xt));
    kern_free(xt, M_TEMP);
  }
  if (!error) {
    xig.xig_gen = V_tcbinfo.ipi_gencnt;
    xig.xig_sogen = so_gencnt;
    xig.xig_count = V_tcbinfo.ipi_count;
    error = SYSCTL_OUT(req, &xig, sizeof(xig));
  }
  INP_INFO_RUNLOCK(&V_tcbinfo);
  return error;
}

SYSCTL_DECL(_net_inet);
SYSCTL_NODE(_net_inet, IPPROTO_TCP, tcp, CTLFLAG_RW, nullptr, "TCP");
SYSCTL_PROC(_net_inet_tcp, OID_AUTO, mssdflt, CTLTYPE_INT | CTLFLAG_RW, &V_tcp_mssdflt, 0,
            sysctl_net_inet_tcp_mss_check, "I", "Default TCP Maximum Segment Size");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, minmss, CTLFLAG_RW, &V_tcp_minmss, 0, "Minmum TCP Maximum Segment Size");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, rfc1323, CTLFLAG_RW, &V_tcp_do_rfc1323, 0,
           "Enable rfc1323 (high performance TCP) extensions");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, tcbhashsize, CTLFLAG_RDTUN, &V_tcp_tcbhashsize, 0,
           "Size of TCP control-block hashtable");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, do_tcpdrain, CTLFLAG_RW, &tcp_do_tcpdrain, 0,
           "Enable tcp_drain routine for extra help when low on mbufs");
SYSCTL_PROC(_net_inet_tcp, OID_AUTO, pcbcount, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0, sysctl_tcp_pcbcount, "I",
            "Number of active PCBs");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, icmp_may_rst, CTLFLAG_RW, &V_icmp_may_rst, 0,
           "Certain ICMP unreachable messages may abort connections in SYN_SENT");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, isn_reseed_interval, CTLFLAG_RW, &V_tcp_isn_reseed_interval, 0,
           "Seconds between reseeding of ISN secret");
SYSCTL_PROC(_net_inet_tcp, OID_AUTO, pcblist, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, tcp_pcblist, "S,xtcpcb",
            "List of active TCP connections");
SYSCTL_STRUCT(_net_inet_tcp, OID_AUTO, stats, CTLFLAG_RW, &V_tcpstat, tcpstat,
              "TCP statistics (struct tcpstat, netinet/tcp_var.h)");

SYSCTL_SET(tcp_subr_sysctls, &sysctl___net_inet_tcp, &sysctl___net_inet_tcp_mssdflt, &sysctl___net_inet_tcp_minmss,
           &sysctl___net_inet_tcp_rfc1323, &sysctl___net_inet_tcp_tcbhashsize, &sysctl___net_inet_tcp_do_tcpdrain,
           &sysctl___net_inet_tcp_pcbcount, &sysctl___net_inet_tcp_icmp_may_rst,
           &sysctl___net_inet_tcp_isn_reseed_interval, &sysctl___net_inet_tcp_pcblist, &sysctl___net_inet_tcp_stats);

}  // namespace bsd
