// The reassembly queue: segments that arrived ahead of rcv_nxt wait here,
// in sequence order and without overlaps, until the gap before them is
// filled; then every contiguous one goes to the receive buffer.
//
// A global limit (net.inet.tcp.reass.maxsegments) and one per connection
// (reass.maxqlen) bound the memory out-of-order data may hold; the next
// in-order segment is always taken, as it lets the queue drain.
//
// Callers: tcp_do_segment (connection locked); tcp_drain and
// tcp_discardcb flush.

#include "bsd/netinet/in_pcb.h"
#include "bsd/netinet/tcp_var.h"
#include "bsd/sys/malloc.h"
#include "bsd/sys/mbuf.h"
#include "bsd/sys/socketvar.h"
#include "bsd/sys/sysctl.h"
#include "bsd/vm/uma.h"

namespace bsd {

int V_tcp_reass_maxseg = 0;
static int tcp_reass_qsize = 0;
static int tcp_reass_maxqlen = 48;
static int tcp_reass_overflows = 0;
static uma_zone *tcp_reass_zone;

void tcp_reass_init() {
  V_tcp_reass_maxseg = nmbclusters / 16;
  TUNABLE_INT_FETCH("net.inet.tcp.reass.maxsegments", &V_tcp_reass_maxseg);
  tcp_reass_zone = uma_zcreate("tcpreass", sizeof(tseg_qent), nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR,
                               UMA_ZONE_NOFREE);
  uma_zone_set_max(tcp_reass_zone, V_tcp_reass_maxseg);
}

static void qent_free(tcpcb *tp, tseg_qent *q) {
  m_freem(q->tqe_m);
  uma_zfree(tcp_reass_zone, q);
  tp->t_segqlen--;
  __atomic_sub_fetch(&tcp_reass_qsize, 1, __ATOMIC_RELAXED);
}

void tcp_reass_flush(tcpcb *tp) {
  while (tseg_qent *q = LIST_FIRST(&tp->t_segq)) {
    LIST_REMOVE(q, tqe_q);
    qent_free(tp, q);
  }
}

// Queues m (data only, *tlenp bytes from th->th_seq) and hands every
// segment now in order to the user. With th null, only the handing over.
// Returns TH_FIN when the peer's FIN is now in order; *tlenp becomes 0
// when the segment brought nothing new.
int tcp_reass(tcpcb *tp, tcphdr *th, int *tlenp, mbuf *m) {
  socket *so = tp->t_inpcb->inp_socket;
  if (th) {
    tcp_seq seq = th->th_seq;
    int len = *tlenp;
    uint8_t flags = th->th_flags & TH_FIN;
    if (seq != tp->rcv_nxt && (__atomic_load_n(&tcp_reass_qsize, __ATOMIC_RELAXED) + 1 >= V_tcp_reass_maxseg ||
                               tp->t_segqlen >= tcp_reass_maxqlen)) {
      __atomic_add_fetch(&tcp_reass_overflows, 1, __ATOMIC_RELAXED);
      TCPSTAT_INC(tcps_rcvmemdrop);
      m_freem(m);
      *tlenp = 0;
      return 0;
    }
    // The last segment that starts at or before this one.
    tseg_qent *p = nullptr, *q;
    LIST_FOREACH(q, &tp->t_segq, tqe_q) {
      if (SEQ_GT(q->tqe_seq, seq)) break;
      p = q;
    }
    // What it shares with the one before is not new.
    if (p) {
      int i = static_cast<int>(p->tqe_seq + static_cast<tcp_seq>(p->tqe_len) - seq);
      if (i > 0) {
        if (i >= len) {
          // Nothing new, except perhaps a FIN right behind p's data.
          if ((flags & TH_FIN) && i == len) p->tqe_flags |= TH_FIN;
          TCPSTAT_INC(tcps_rcvduppack);
          TCPSTAT_ADD(tcps_rcvdupbyte, static_cast<u_long>(len));
          m_freem(m);
          *tlenp = 0;
          goto present;
        }
        m_adj(m, i);
        len -= i;
        seq += static_cast<tcp_seq>(i);
      }
    }
    TCPSTAT_INC(tcps_rcvoopack);
    TCPSTAT_ADD(tcps_rcvoobyte, static_cast<u_long>(len));
    // What it covers of the ones after goes from them.
    while (q) {
      int i = static_cast<int>(seq + static_cast<tcp_seq>(len) - q->tqe_seq);
      if (i <= 0) break;
      if (i < q->tqe_len) {
        q->tqe_seq += static_cast<tcp_seq>(i);
        q->tqe_len -= i;
        m_adj(q->tqe_m, i);
        break;
      }
      tseg_qent *nq = LIST_NEXT(q, tqe_q);
      flags |= q->tqe_flags;  // a FIN behind covered data stays
      LIST_REMOVE(q, tqe_q);
      qent_free(tp, q);
      q = nq;
    }
    auto *te = static_cast<tseg_qent *>(uma_zalloc(tcp_reass_zone, M_NOWAIT));
    if (!te) {
      TCPSTAT_INC(tcps_rcvmemdrop);
      m_freem(m);
      *tlenp = 0;
      return 0;
    }
    tp->t_segqlen++;
    __atomic_add_fetch(&tcp_reass_qsize, 1, __ATOMIC_RELAXED);
    te->tqe_seq = seq;
    te->tqe_len = len;
    te->tqe_flags = flags;
    te->tqe_m = m;
    if (p) {
      te->tqe_q.le_next = p->tqe_q.le_next;
      if (te->tqe_q.le_next) te->tqe_q.le_next->tqe_q.le_prev = &te->tqe_q.le_next;
      p->tqe_q.le_next = te;
      te->tqe_q.le_prev = &p->tqe_q.le_next;
    } else {
      LIST_INSERT_HEAD(&tp->t_segq, te, tqe_q);
    }
  }

present:
  // Nothing goes to the user before the handshake completes.
  if (!TCPS_HAVEESTABLISHED(tp->t_state)) return 0;
  tseg_qent *q = LIST_FIRST(&tp->t_segq);
  if (!q || q->tqe_seq != tp->rcv_nxt) return 0;
  int flags = 0;
  SOCKBUF_LOCK(&so->so_rcv);
  do {
    tp->rcv_nxt += static_cast<tcp_seq>(q->tqe_len);
    flags = q->tqe_flags;
    tseg_qent *nq = LIST_NEXT(q, tqe_q);
    LIST_REMOVE(q, tqe_q);
    if (so->so_rcv.sb_state & SBS_CANTRCVMORE)
      m_freem(q->tqe_m);
    else
      sbappendstream_locked(&so->so_rcv, q->tqe_m);
    q->tqe_m = nullptr;
    uma_zfree(tcp_reass_zone, q);
    tp->t_segqlen--;
    __atomic_sub_fetch(&tcp_reass_qsize, 1, __ATOMIC_RELAXED);
    q = nq;
  } while (q && q->tqe_seq == tp->rcv_nxt && !(flags & TH_FIN));
  sorwakeup_locked(so);
  return flags;
}

SYSCTL_DECL(_net_inet_tcp);
SYSCTL_NODE(_net_inet_tcp, OID_AUTO, reass, CTLFLAG_RW, nullptr, "TCP Segment Reassembly Queue");
SYSCTL_INT(_net_inet_tcp_reass, OID_AUTO, maxsegments, CTLFLAG_RDTUN, &V_tcp_reass_maxseg, 0,
           "Global maximum number of TCP Segments in Reassembly Queue");
SYSCTL_INT(_net_inet_tcp_reass, OID_AUTO, cursegments, CTLFLAG_RD, &tcp_reass_qsize, 0,
           "Global number of TCP Segments currently in Reassembly Queue");
SYSCTL_INT(_net_inet_tcp_reass, OID_AUTO, maxqlen, CTLFLAG_RW, &tcp_reass_maxqlen, 0,
           "Maximum number of TCP Segments per individual Reassembly Queue");
SYSCTL_INT(_net_inet_tcp_reass, OID_AUTO, overflows, CTLFLAG_RD, &tcp_reass_overflows, 0,
           "Global number of TCP Segment Reassembly Queue Overflows");
SYSCTL_SET(tcp_reass_sysctls, &sysctl___net_inet_tcp_reass, &sysctl___net_inet_tcp_reass_maxsegments,
           &sysctl___net_inet_tcp_reass_cursegments, &sysctl___net_inet_tcp_reass_maxqlen,
           &sysctl___net_inet_tcp_reass_overflows);

}  // namespace bsd
