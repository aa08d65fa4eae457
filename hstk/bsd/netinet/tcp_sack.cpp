// Selective acknowledgements (RFC 2018) and the sender's scoreboard for
// SACK-based loss recovery (RFC 6675 in its conservative form).
//
// Receiver side: sackblks lists the out-of-order data we hold, the block
// of the newest segment first, for tcp_output to report.
// Sender side: snd_holes lists, in sequence order, the ranges between
// snd_una and snd_fack that the peer has not reported; each hole keeps
// how far it has been retransmitted (rxmit). tcp_output asks for the next
// hole to fill while in recovery.
//
// Callers: tcp_do_segment (both sides), tcp_output, the retransmission
// timer (which forgets the scoreboard). Connection locked throughout.

#include "bsd/netinet/tcp_var.h"
#include "bsd/sys/malloc.h"
#include "bsd/sys/sysctl.h"
#include "bsd/sys/systm.h"
#include "bsd/vm/uma.h"

namespace bsd {

int V_tcp_do_sack = 1;
int V_tcp_sack_maxholes = 128;
int V_tcp_sack_globalmaxholes = 65536;
int V_tcp_sack_globalholes = 0;
uma_zone *V_sack_hole_zone;

void tcp_sack_init() {
  TUNABLE_INT_FETCH("net.inet.tcp.sack.enable", &V_tcp_do_sack);
  V_sack_hole_zone = uma_zcreate("sackhole", sizeof(sackhole), nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR,
                                 UMA_ZONE_NOFREE);
}

// ---- receiver side --------------------------------------------------------------------------

void tcp_update_sack_list(tcpcb *tp, tcp_seq rcv_start, tcp_seq rcv_end) {
  // The block holding the segment just received absorbs every block it
  // touches; blocks the cumulative ACK has passed go; the rest keep their
  // order behind it (most recently reported first, RFC 2018 4).
  sackblk head = {rcv_start, rcv_end};
  sackblk kept[MAX_SACK_BLKS];
  int nkept = 0;
  for (int i = 0; i < tp->rcv_numsacks; i++) {
    sackblk b = tp->sackblks[i];
    if (SEQ_GEQ(b.start, b.end) || SEQ_LEQ(b.start, tp->rcv_nxt)) continue;
    if (SEQ_LEQ(head.start, b.end) && SEQ_GEQ(head.end, b.start)) {
      head.start = SEQ_MIN(head.start, b.start);
      head.end = SEQ_MAX(head.end, b.end);
    } else {
      kept[nkept++] = b;
    }
  }
  int n = 0;
  // In-order data (the segment filled the gap at rcv_nxt) is no block.
  if (SEQ_GT(head.start, tp->rcv_nxt)) tp->sackblks[n++] = head;
  for (int i = 0; i < nkept && n < MAX_SACK_BLKS; i++) tp->sackblks[n++] = kept[i];
  tp->rcv_numsacks = n;
}

void tcp_clean_sackreport(tcpcb *tp) {
  tp->rcv_numsacks = 0;
  for (auto &b : tp->sackblks) b = {0, 0};
}

// ---- sender side: the scoreboard --------------------------------------------------------------

// A sequence number of a SACK option, as on the wire.
static tcp_seq sack_seq(const u_char *p) {
  return (tcp_seq{p[0]} << 24) | (tcp_seq{p[1]} << 16) | (tcp_seq{p[2]} << 8) | p[3];
}

static sackhole *hole_alloc(tcpcb *tp, tcp_seq start, tcp_seq end) {
  if (tp->snd_numholes >= V_tcp_sack_maxholes ||
      __atomic_load_n(&V_tcp_sack_globalholes, __ATOMIC_RELAXED) >= V_tcp_sack_globalmaxholes) {
    TCPSTAT_INC(tcps_sack_sboverflow);
    return nullptr;
  }
  auto *h = static_cast<sackhole *>(uma_zalloc(V_sack_hole_zone, M_NOWAIT));
  if (!h) return nullptr;
  h->start = h->rxmit = start;
  h->end = end;
  h->next = h->prev = nullptr;
  tp->snd_numholes++;
  __atomic_add_fetch(&V_tcp_sack_globalholes, 1, __ATOMIC_RELAXED);
  return h;
}

static void hole_free(tcpcb *tp, sackhole *h) {
  uma_zfree(V_sack_hole_zone, h);
  tp->snd_numholes--;
  __atomic_sub_fetch(&V_tcp_sack_globalholes, 1, __ATOMIC_RELAXED);
}

// Links h after `after` (at the head when after is null).
static void hole_link(sackhole_head *q, sackhole *after, sackhole *h) {
  h->prev = after;
  h->next = after ? after->next : q->first;
  if (h->next)
    h->next->prev = h;
  else
    q->last = h;
  if (after)
    after->next = h;
  else
    q->first = h;
}

static void hole_unlink(sackhole_head *q, sackhole *h) {
  if (h->prev)
    h->prev->next = h->next;
  else
    q->first = h->next;
  if (h->next)
    h->next->prev = h->prev;
  else
    q->last = h->prev;
}

// The retransmitted bytes still inside holes, and the first hole with
// bytes not yet retransmitted.
static void sack_recount(tcpcb *tp) {
  int rexmit = 0;
  sackhole *next = nullptr;
  for (sackhole *h = tp->snd_holes.first; h; h = h->next) {
    rexmit += static_cast<int>(h->rxmit - h->start);
    if (!next && SEQ_LT(h->rxmit, h->end)) next = h;
  }
  tp->sackhint.sack_bytes_rexmit = rexmit;
  tp->sackhint.nexthole = next;
}

// Removes [start, end) from every hole it overlaps.
static void sack_cover(tcpcb *tp, tcp_seq start, tcp_seq end) {
  sackhole *h = tp->snd_holes.first;
  while (h) {
    sackhole *next = h->next;
    if (SEQ_LEQ(end, h->start)) break;  // holes are sorted: nothing further overlaps
    if (SEQ_GEQ(start, h->end)) {
      h = next;
      continue;
    }
    if (SEQ_LEQ(start, h->start) && SEQ_GEQ(end, h->end)) {
      hole_unlink(&tp->snd_holes, h);
      hole_free(tp, h);
    } else if (SEQ_LEQ(start, h->start)) {
      h->start = end;  // front of the hole reported
      h->rxmit = SEQ_MAX(h->rxmit, h->start);
    } else if (SEQ_GEQ(end, h->end)) {
      h->end = start;  // back of the hole reported
      h->rxmit = SEQ_MIN(h->rxmit, h->end);
    } else {
      // A block inside the hole splits it; without room for the second
      // half the report is ignored (the hole stays whole).
      sackhole *tail = hole_alloc(tp, end, h->end);
      if (tail) {
        tail->rxmit = SEQ_MAX(h->rxmit, end);
        hole_link(&tp->snd_holes, h, tail);
        h->end = start;
        h->rxmit = SEQ_MIN(h->rxmit, h->end);
      }
      break;
    }
    h = next;
  }
}

u_int tcp_sack_bytes(const tcpcb *tp) {
  if (!tp->snd_holes.first) return 0;
  u_int missing = 0;
  for (const sackhole *h = tp->snd_holes.first; h; h = h->next) missing += h->end - h->start;
  return (tp->snd_fack - tp->snd_holes.first->start) - missing;
}

bool tcp_sack_doack(tcpcb *tp, tcpopt *to, tcp_seq th_ack) {
  sackblk blks[TCP_MAX_SACK + 1];
  int n = 0;
  // The cumulative ACK counts as one more block at the front.
  if (SEQ_GT(th_ack, tp->snd_una)) blks[n++] = {tp->snd_una, th_ack};
  if (to->to_flags & TOF_SACK) {
    for (int i = 0; i < to->to_nsacks && n < TCP_MAX_SACK + 1; i++) {
      sackblk b = {sack_seq(to->to_sacks + i * TCPOLEN_SACK), sack_seq(to->to_sacks + i * TCPOLEN_SACK + 4)};
      // Only blocks of sent, unacknowledged data above the ACK count.
      if (SEQ_GT(b.end, b.start) && SEQ_GT(b.start, tp->snd_una) && SEQ_GT(b.start, th_ack) &&
          SEQ_LT(b.start, tp->snd_max) && SEQ_GT(b.end, tp->snd_una) && SEQ_LEQ(b.end, tp->snd_max)) {
        blks[n++] = b;
        TCPSTAT_INC(tcps_sack_rcv_blocks);
      }
    }
  }
  if (n == 0) return false;
  u_int before = tcp_sack_bytes(tp);
  tcp_seq fack_before = tp->snd_holes.first ? tp->snd_fack : tp->snd_una;
  // Ascending by right edge.
  for (int i = 1; i < n; i++)
    for (int j = i; j > 0 && SEQ_LT(blks[j].end, blks[j - 1].end); j--) {
      sackblk t = blks[j];
      blks[j] = blks[j - 1];
      blks[j - 1] = t;
    }
  if (!tp->snd_holes.first) tp->snd_fack = SEQ_MAX(tp->snd_una, th_ack);

  // Data reported beyond everything known so far opens a hole from
  // snd_fack to the block: those bytes were sent and not reported.
  for (int i = 0; i < n; i++) {
    if (SEQ_LT(tp->snd_fack, blks[i].start)) {
      sackhole *h = hole_alloc(tp, tp->snd_fack, blks[i].start);
      if (h) hole_link(&tp->snd_holes, tp->snd_holes.last, h);
      tp->snd_fack = blks[i].end;
    } else if (SEQ_LT(tp->snd_fack, blks[i].end)) {
      tp->snd_fack = blks[i].end;
    }
  }
  for (int i = 0; i < n; i++) sack_cover(tp, blks[i].start, blks[i].end);
  sack_recount(tp);
  // New reports fill part of a hole or reach beyond the highest before.
  return tcp_sack_bytes(tp) > before || SEQ_GT(tp->snd_fack, fack_before);
}

void tcp_free_sackholes(tcpcb *tp) {
  while (sackhole *h = tp->snd_holes.first) {
    hole_unlink(&tp->snd_holes, h);
    hole_free(tp, h);
  }
  tp->sackhint.nexthole = nullptr;
  tp->sackhint.sack_bytes_rexmit = 0;
}

sackhole *tcp_sack_output(tcpcb *tp, int *sack_bytes_rexmt) {
  *sack_bytes_rexmt = tp->sackhint.sack_bytes_rexmit;
  sackhole *h = tp->sackhint.nexthole;
  while (h && SEQ_GEQ(h->rxmit, h->end)) h = h->next;
  tp->sackhint.nexthole = h;
  return h;
}

// After a retransmission from hole h of len bytes.
void tcp_sack_sent(tcpcb *tp, sackhole *h, int len) {
  h->rxmit += static_cast<tcp_seq>(len);
  tp->sackhint.sack_bytes_rexmit += len;
}

// snd_nxt inside data the peer already holds moves on to the next hole,
// or to snd_fack when no hole lies beyond it.
void tcp_sack_adjust(tcpcb *tp) {
  if (!tp->snd_holes.first) return;
  if (SEQ_GEQ(tp->snd_nxt, tp->snd_fack)) return;
  for (sackhole *h = tp->snd_holes.first; h; h = h->next) {
    if (SEQ_LT(tp->snd_nxt, h->end)) {
      if (SEQ_LT(tp->snd_nxt, h->start)) tp->snd_nxt = h->start;
      return;
    }
  }
  tp->snd_nxt = tp->snd_fack;
}

SYSCTL_DECL(_net_inet_tcp);
SYSCTL_NODE(_net_inet_tcp, OID_AUTO, sack, CTLFLAG_RW, nullptr, "TCP SACK");
SYSCTL_INT(_net_inet_tcp_sack, OID_AUTO, enable, CTLFLAG_RW, &V_tcp_do_sack, 0, "Enable/Disable TCP SACK support");
SYSCTL_INT(_net_inet_tcp_sack, OID_AUTO, maxholes, CTLFLAG_RW, &V_tcp_sack_maxholes, 0,
           "Maximum number of TCP SACK holes allowed per connection");
SYSCTL_INT(_net_inet_tcp_sack, OID_AUTO, globalmaxholes, CTLFLAG_RW, &V_tcp_sack_globalmaxholes, 0,
           "Global maximum number of TCP SACK holes");
SYSCTL_INT(_net_inet_tcp_sack, OID_AUTO, globalholes, CTLFLAG_RD, &V_tcp_sack_globalholes, 0,
           "Global number of TCP SACK holes currently allocated");
SYSCTL_SET(tcp_sack_sysctls, &sysctl___net_inet_tcp_sack, &sysctl___net_inet_tcp_sack_enable,
           &sysctl___net_inet_tcp_sack_maxholes, &sysctl___net_inet_tcp_sack_globalmaxholes,
           &sysctl___net_inet_tcp_sack_globalholes);

}  // namespace bsd
