// IGMP: the host side of versions 1 to 3. A membership change sends an
// unsolicited report at once and repeats it (robustness variable); queries
// are answered after a random delay within the querier's maximum response
// time; a querier of an older version switches the interface to that
// version until its timer runs out. Version 3 reports carry the merged
// source filter of each membership (in_mcast.cpp). Groups in 224.0.0.0/24
// other than all-hosts are reported like the others; all-hosts never is.
//
// Packets built while the in_multi lock is held wait on a pending list and
// are sent by igmp_flush_pending once the lock is released, through the
// IGMP netisr (dispatched at once on the calling thread).
//
// Callers: ip_input (igmp_input), in_mcast (igmp_change_state), the
// protocol timers (igmp_fasttimo 5 per second, igmp_slowtimo 2 per
// second). Below: ip_output.

#include <cstring>

#include "bsd/net/netisr.h"
#include "bsd/netinet/igmp_var.h"
#include "bsd/netinet/in_cksum.h"
#include "bsd/netinet/in_var.h"
#include "bsd/netinet/ip_var.h"
#include "bsd/sys/kernel.h"
#include "bsd/sys/malloc.h"
#include "bsd/sys/mbuf.h"
#include "bsd/sys/protosw.h"
#include "bsd/sys/sysctl.h"
#include "bsd/sys/systm.h"

namespace bsd {

// Turns membership changes and router queries into IGMP reports. Changes and queries are handled
// under the in_multi lock and mostly start countdowns in the membership or the interface's
// igmp_ifinfo; igmp_fasttimo runs these down and builds what is due. Every builder ends in
// igmp_queue, which only appends to the pending list, so igmp_flush_pending has to follow once the
// lock is dropped to bring the packets to igmp_intr and ip_output. The igmp_ifinfo picks the
// protocol version, while inm_rfmode and inm_rsrcs remember what was last reported, the base from
// which version 3 changes are computed.
MALLOC_DEFINE(M_IGMP, "igmp", "igmp state");

igmpstat V_igmpstat;
int V_igmp_default_version = IGMP_VERSION_3;
int V_igmp_sendra = 1;
int V_igmp_sendlocal = 1;
int V_igmp_recvifkludge = 1;
int V_igmp_v1enable = 1;
int V_igmp_v2enable = 1;
int V_igmp_legacysupp = 0;

// The in_multi lock guards this list and the version and countdowns of its entries; both protocol
// timers walk it under that lock.
static LIST_HEAD(, igmp_ifinfo) igi_head = LIST_HEAD_INITIALIZER(igi_head);
static mtx igmp_pending_mtx;
// The tail points at the last packet's m_nextpkt, or at the head itself when the list is empty, so
// appending needs no special case. igmp_pending_mtx guards both.
static mbuf *igmp_pending_head, **igmp_pending_tail = &igmp_pending_head;
static mbuf *igmp_ra;  // the router-alert option every report carries

// Membership and general-query countdowns are in fast ticks, so a time in seconds is multiplied by
// this before it is stored. The older-querier timers are in seconds instead.
constexpr int IGMP_FASTHZ = PR_FASTHZ;
constexpr int IGMP_V1V2_MAX_RI = 10;  // seconds: the second unsolicited report
constexpr int IGMP_V3_URI = 1;        // seconds between state-change repeats
constexpr uint8_t IPTOS_PREC_INTERNETCONTROL = 0xc0;

static void igmp_intr(mbuf *m);
static const netisr_handler igmp_nh = {"igmp", igmp_intr, nullptr, nullptr, nullptr, NETISR_IGMP, 0, NETISR_POLICY_SOURCE};

// Gives 1 to max inclusive, and 1 for a max of zero or less. It never gives 0, because a countdown
// of 0 means "not running" and the report would not be sent.
static int igmp_random_delay(int max) { return max <= 1 ? 1 : static_cast<int>(arc4random() % static_cast<uint32_t>(max)) + 1; }

void igmp_init() {
  V_igmpstat.igps_version = IGPS_VERSION_3;
  V_igmpstat.igps_len = IGPS_VERSION3_LEN;
  mtx_init(&igmp_pending_mtx, "igmp pending", nullptr, MTX_DEF);
  igmp_ra = m_get(M_WAIT, MT_DATA);
  auto *p = mtod(igmp_ra, ipoption *);
  p->ipopt_dst.s_addr = INADDR_ANY;
  p->ipopt_list[0] = static_cast<char>(IPOPT_RA);
  p->ipopt_list[1] = 0x04;
  p->ipopt_list[2] = IPOPT_EOL;
  p->ipopt_list[3] = 0x00;
  // Four bytes of ipopt_dst and four of option: type, length 4 and two zero value bytes, 8 in all.
  igmp_ra->m_len = sizeof(p->ipopt_dst) + 4;
  netisr_register(&igmp_nh);
}

igmp_ifinfo *igmp_domifattach(ifnet *ifp) {
  // Allocated before the lock is taken, since M_WAITOK may sleep. M_ZERO leaves the older-querier
  // and general-query timers stopped.
  auto *igi = static_cast<igmp_ifinfo *>(kern_malloc(sizeof(igmp_ifinfo), M_IGMP, M_WAITOK | M_ZERO));
  igi->igi_ifp = ifp;
  igi->igi_version = static_cast<uint32_t>(V_igmp_default_version);
  igi->igi_rv = IGMP_RV_INIT;
  igi->igi_qi = IGMP_QI_INIT;
  igi->igi_qri = IGMP_QRI_INIT;
  igi->igi_uri = IGMP_URI_INIT;
  // A silent interface keeps its membership states up to date but sends no reports, and
  // igmp_fasttimo skips it.
  if (ifp->if_flags & IFF_LOOPBACK) igi->igi_flags |= IGIF_SILENT;
  IN_MULTI_LOCK();
  LIST_INSERT_HEAD(&igi_head, igi, igi_link);
  IN_MULTI_UNLOCK();
  return igi;
}

void igmp_domifdetach(ifnet *ifp) {
  IN_MULTI_LOCK();
  igmp_ifinfo *igi;
  LIST_FOREACH(igi, &igi_head, igi_link) {
    if (igi->igi_ifp == ifp) {
      LIST_REMOVE(igi, igi_link);
      kern_free(igi, M_IGMP);
      // The walk has to end here: its next step would read the link of the entry just freed.
      break;
    }
  }
  IN_MULTI_UNLOCK();
}

// Memberships of a leaving interface: IGMP lets go of those it holds.
void igmp_ifdetach(ifnet *ifp) {
  IN_MULTI_LOCK();
  for (;;) {
    // Finds one membership per pass and starts over. The release happens after the address lock is
    // dropped and may change the list, so no position in the walk can be kept across it.
    in_multi *found = nullptr;
    IF_ADDR_LOCK(ifp);
    ifmultiaddr *ifma;
    TAILQ_FOREACH(ifma, &ifp->if_multiaddrs, ifma_link) {
      auto *inm = static_cast<in_multi *>(ifma->ifma_protospec);
      if (ifma->ifma_addr->sa_family == AF_INET && inm && inm->inm_igmpref) {
        found = inm;
        break;
      }
    }
    IF_ADDR_UNLOCK(ifp);
    if (!found) break;
    // Clearing the flag before the release gives the reference back once only and keeps the next
    // pass from finding the same membership again, which is what ends the loop.
    found->inm_igmpref = false;
    found->inm_scrv = 0;
    found->inm_sctimer = 0;
    inm_release_locked(found);
  }
  IN_MULTI_UNLOCK();
}

// ---- building reports -----------------------------------------------------------------------------

static bool igmp_isgroupreported(in_addr addr) {
  // The range checks work on host order. A group refused here is still joined, but
  // igmp_change_state marks it silent and queries for it are not answered.
  uint32_t a = ntohl(addr.s_addr);
  if (a == INADDR_ALLHOSTS_GROUP) return false;
  if (!V_igmp_sendlocal && IN_LOCAL_GROUP(a)) return false;
  return true;
}

// Queues one IGMP message (body of len bytes) for ifp to dst. Called with
// the in_multi lock held; sent by igmp_flush_pending.
static void igmp_queue(ifnet *ifp, const void *body, int len, in_addr_t dst, bool v3) {
  // A short message fits in the header mbuf and a longer one takes a cluster. Neither call waits,
  // as the in_multi lock is held; without a buffer the message is dropped and not counted.
  mbuf *m = len + static_cast<int>(sizeof(struct ip)) + max_linkhdr + 8 <= MHLEN ? m_gethdr(M_DONTWAIT, MT_DATA)
                                                                               : m_getcl(M_DONTWAIT, MT_DATA, M_PKTHDR);
  if (!m) return;
  m->m_data += max_linkhdr + 8;  // room in front for the router-alert option
  ip *ip = mtod(m, struct ip *);
  std::memset(ip, 0, sizeof(struct ip));
  std::memcpy(ip + 1, body, static_cast<size_t>(len));
  auto *ig = reinterpret_cast<igmp *>(ip + 1);
  ig->igmp_cksum = 0;
  m->m_len = static_cast<int>(sizeof(struct ip)) + len;
  m->m_pkthdr.len = m->m_len;
  // The IGMP checksum covers the body alone, so the IP header is stepped over for the sum and put
  // back afterwards. The checksum field was zeroed first because it is part of the summed bytes.
  m->m_data += sizeof(struct ip);
  m->m_len -= static_cast<int>(sizeof(struct ip));
  ig->igmp_cksum = in_cksum(m, len);
  m->m_data -= sizeof(struct ip);
  m->m_len += static_cast<int>(sizeof(struct ip));
  // Left in host order, unlike the addresses, which are in network order.
  ip->ip_len = static_cast<uint16_t>(m->m_len);
  ip->ip_p = IPPROTO_IGMP;
  ip->ip_tos = v3 ? IPTOS_PREC_INTERNETCONTROL : 0;
  ip->ip_src.s_addr = INADDR_ANY;
  ip->ip_dst.s_addr = dst;
  // Carries the interface to igmp_intr as an index and not a pointer, so an interface that has
  // gone by then is found missing there instead of being dereferenced.
  m->m_pkthdr.flowid = ifp->if_index;  // the interface, by index
  mtx_lock(&igmp_pending_mtx);
  m->m_nextpkt = nullptr;
  *igmp_pending_tail = m;
  igmp_pending_tail = &m->m_nextpkt;
  mtx_unlock(&igmp_pending_mtx);
  IGMPSTAT_INC(igps_snd_reports);
}

static void igmp_v1v2_queue_report(in_multi *inm, int type) {
  // Nothing is queued for a silent interface. A leave goes to the all-routers group, while a
  // report goes to the reported group itself, where other members hear it and can hold back their
  // own.
  if (!inm->inm_igi || (inm->inm_igi->igi_flags & IGIF_SILENT)) return;
  igmp ig{};
  ig.igmp_type = static_cast<u_char>(type);
  ig.igmp_code = 0;
  ig.igmp_group = inm->inm_addr;
  in_addr_t dst = type == IGMP_HOST_LEAVE_MESSAGE ? htonl(INADDR_ALLRTRS_GROUP) : inm->inm_addr.s_addr;
  igmp_queue(inm->inm_ifp, &ig, sizeof ig, dst, false);
}

// A version 3 report body under construction.
struct v3_report {
  // 64 bytes short of a cluster: igmp_queue puts a 20-byte IP header and 8 bytes of option room in
  // front, which leaves 36 for max_linkhdr. The length starts past the report header, which
  // v3_send fills in last.
  u_char buf[MCLBYTES - 64];
  int len = sizeof(igmp_report);
  u_short ngrps = 0;
};

static void v3_add_record(v3_report *r, u_char type, in_addr group, const in_addr_t *srcs_h, u_int nsrc) {
  // A record is 8 bytes plus 4 per source, so 3 sources take 20 bytes. Sources arrive in host
  // order and are swapped while copying; group is in network order already.
  size_t need = sizeof(igmp_grouprec) + nsrc * sizeof(in_addr);
  if (r->len + need > sizeof(r->buf)) nsrc = static_cast<u_int>((sizeof(r->buf) - r->len - sizeof(igmp_grouprec)) / 4);
  auto *ig = reinterpret_cast<igmp_grouprec *>(r->buf + r->len);
  ig->ig_type = type;
  ig->ig_datalen = 0;
  ig->ig_numsrc = htons(static_cast<u_short>(nsrc));
  ig->ig_group = group;
  auto *out = reinterpret_cast<uint32_t *>(ig + 1);
  for (u_int i = 0; i < nsrc; i++) {
    uint32_t a = htonl(srcs_h[i]);
    std::memcpy(&out[i], &a, 4);
  }
  r->len += static_cast<int>(sizeof(igmp_grouprec) + nsrc * 4);
  r->ngrps++;
}

static void v3_send(ifnet *ifp, v3_report *r) {
  // A report without records is not sent, so callers may pass one they added nothing to, as
  // igmp_fasttimo does on most ticks.
  if (r->ngrps == 0) return;
  auto *ir = reinterpret_cast<igmp_report *>(r->buf);
  ir->ir_type = IGMP_v3_HOST_MEMBERSHIP_REPORT;
  ir->ir_rsv1 = 0;
  ir->ir_rsv2 = 0;
  ir->ir_numgrps = htons(r->ngrps);
  igmp_queue(ifp, r->buf, r->len, htonl(INADDR_ALLRPTS_GROUP), true);
}

// Sources in a but not in b (both sorted).
static void srclist_minus(const in_srclist *a, const in_srclist *b, in_srclist *out) {
  in_srclist_clear(out);
  for (u_int i = 0; i < a->sl_count; i++)
    if (!in_srclist_has(b, a->sl_addr[i])) in_srclist_add(out, a->sl_addr[i]);
}

// The state-change records from what was reported to what is now.
static void v3_add_change(v3_report *r, in_multi *inm) {
  // A changed filter mode is told by one record with the full current list, even an empty one.
  // Otherwise only differences are told: in INCLUDE mode, going from {1, 2} to {2, 3} allows 3 and
  // blocks 1; in EXCLUDE mode the same step allows 1 and blocks 3. Without a difference no record
  // is added, which callers see as ngrps unchanged. The reported state is only read here, so a
  // repeat computes the whole change again.
  in_srclist cur{}, d1{}, d2{};
  uint8_t mode = inm_fmode(inm);
  inm_current_sources(inm, &cur);
  if (mode != inm->inm_rfmode) {
    v3_add_record(r, mode == MCAST_EXCLUDE ? IGMP_CHANGE_TO_EXCLUDE_MODE : IGMP_CHANGE_TO_INCLUDE_MODE,
                  inm->inm_addr, cur.sl_addr, cur.sl_count);
  } else {
    // INCLUDE: new sources are allowed, gone ones blocked; EXCLUDE the
    // other way round.
    srclist_minus(&cur, &inm->inm_rsrcs, &d1);
    srclist_minus(&inm->inm_rsrcs, &cur, &d2);
    const in_srclist &allow = mode == MCAST_INCLUDE ? d1 : d2;
    const in_srclist &block = mode == MCAST_INCLUDE ? d2 : d1;
    if (allow.sl_count) v3_add_record(r, IGMP_ALLOW_NEW_SOURCES, inm->inm_addr, allow.sl_addr, allow.sl_count);
    if (block.sl_count) v3_add_record(r, IGMP_BLOCK_OLD_SOURCES, inm->inm_addr, block.sl_addr, block.sl_count);
  }
  in_srclist_clear(&cur);
  in_srclist_clear(&d1);
  in_srclist_clear(&d2);
}

static void v3_add_current(v3_report *r, in_multi *inm) {
  // Used to answer queries: it tells the complete present filter, whatever was reported before,
  // and leaves the reported state alone.
  in_srclist cur{};
  uint8_t mode = inm_fmode(inm);
  inm_current_sources(inm, &cur);
  // An INCLUDE of nothing is no membership: it is not reported.
  if (mode == MCAST_EXCLUDE || cur.sl_count)
    v3_add_record(r, mode == MCAST_EXCLUDE ? IGMP_MODE_IS_EXCLUDE : IGMP_MODE_IS_INCLUDE, inm->inm_addr, cur.sl_addr,
                  cur.sl_count);
  in_srclist_clear(&cur);
}

static bool inm_has_members(const in_multi *inm) { return inm->inm_nexclude || inm->inm_ninclude; }

// The change series ends: what is now becomes what was reported, and
// IGMP lets go of the membership.
static void inm_commit_reported(in_multi *inm) {
  // From here on v3_add_change compares with this state, so it must not run while repeats are
  // outstanding, or they would find no difference to send. The release comes last, since it may
  // drop the final reference to the membership.
  inm->inm_rfmode = inm_fmode(inm);
  inm_current_sources(inm, &inm->inm_rsrcs);
  inm->inm_scrv = 0;
  inm->inm_sctimer = 0;
  if (inm->inm_igmpref) {
    inm->inm_igmpref = false;
    inm_release_locked(inm);
  }
}

// ---- membership changes --------------------------------------------------------------------------

int igmp_change_state(in_multi *inm) {
  igmp_ifinfo *igi = inm->inm_igi;
  bool members = inm_has_members(inm);
  // Without reports to send, the state is still recorded as if reported, so that a later change is
  // compared with the right base.
  if (!igi || (igi->igi_flags & IGIF_SILENT) || !igmp_isgroupreported(inm->inm_addr)) {
    inm->inm_state = members ? IGMP_SILENT_MEMBER : IGMP_NOT_MEMBER;
    inm->inm_rfmode = inm_fmode(inm);
    inm_current_sources(inm, &inm->inm_rsrcs);
    return 0;
  }
  if (igi->igi_version != IGMP_VERSION_3) {
    // A lazy member counts as a member already, so gaining sources or sockets sends nothing new.
    // On leaving it sends no leave message either: it went lazy because another host reported the
    // group, and that host may still be in it.
    bool was_member = inm->inm_state != IGMP_NOT_MEMBER && inm->inm_state != IGMP_LEAVING_MEMBER;
    if (members && !was_member) {
      igmp_v1v2_queue_report(inm, igi->igi_version == IGMP_VERSION_2 ? IGMP_v2_HOST_MEMBERSHIP_REPORT
                                                                     : IGMP_v1_HOST_MEMBERSHIP_REPORT);
      inm->inm_state = IGMP_REPORTING_MEMBER;
      // The first report may be lost, so a second follows after 1 to 50 ticks, at most 10 seconds.
      // igmp_fasttimo sends it and makes the member idle.
      inm->inm_timer = static_cast<u_int>(igmp_random_delay(IGMP_V1V2_MAX_RI * IGMP_FASTHZ));
    } else if (!members && was_member) {
      // The last reporter says goodbye (version 2 only).
      if (igi->igi_version == IGMP_VERSION_2 &&
          (inm->inm_state == IGMP_IDLE_MEMBER || inm->inm_state == IGMP_REPORTING_MEMBER))
        igmp_v1v2_queue_report(inm, IGMP_HOST_LEAVE_MESSAGE);
      inm->inm_state = IGMP_NOT_MEMBER;
      inm->inm_timer = 0;
    }
    // Kept current in the older versions too, though their reports carry no sources, so that
    // version 3 starts from the present filter when the interface returns to it.
    inm->inm_rfmode = inm_fmode(inm);
    inm_current_sources(inm, &inm->inm_rsrcs);
    return 0;
  }
  // Version 3: the change from what was last reported, sent now and
  // repeated; IGMP keeps the membership alive until it is done.
  v3_report r;
  v3_add_change(&r, inm);
  if (r.ngrps == 0) {
    if (inm->inm_scrv) inm_commit_reported(inm);
    inm->inm_state = members ? IGMP_REPORTING_MEMBER : IGMP_NOT_MEMBER;
    return 0;
  }
  v3_send(inm->inm_ifp, &r);
  inm->inm_state = members ? IGMP_REPORTING_MEMBER : IGMP_LEAVING_MEMBER;
  // One report has just gone out, so igi_rv - 1 remain: with igi_rv 2, one repeat. A further
  // change during the series sets the full count again, and its reports cover everything since the
  // last commit.
  inm->inm_scrv = static_cast<uint16_t>(igi->igi_rv > 1 ? igi->igi_rv - 1 : 0);
  if (inm->inm_scrv) {
    inm->inm_sctimer = static_cast<uint16_t>(igmp_random_delay(IGMP_V3_URI * IGMP_FASTHZ));
    // The whole series holds a single reference, so a change that restarts it takes no second one.
    // It keeps a membership whose last socket has left alive until its repeats are sent;
    // inm_commit_reported gives it back.
    if (!inm->inm_igmpref) {
      inm->inm_igmpref = true;
      inm_acquire_locked(inm);
    }
  } else {
    inm_commit_reported(inm);
  }
  return 0;
}

// ---- sending ---------------------------------------------------------------------------------------

void igmp_flush_pending() {
  for (;;) {
    mtx_lock(&igmp_pending_mtx);
    mbuf *m = igmp_pending_head;
    if (m) {
      igmp_pending_head = m->m_nextpkt;
      // Taking the last packet must point the tail back at the head, or the next append would
      // write into a packet already sent.
      if (!igmp_pending_head) igmp_pending_tail = &igmp_pending_head;
      m->m_nextpkt = nullptr;
    }
    mtx_unlock(&igmp_pending_mtx);
    if (!m) return;
    // Dispatched with the mutex released, because the handler runs at once on this thread and goes
    // down into ip_output. Packets leave one at a time in the order they were queued.
    netisr_dispatch(NETISR_IGMP, m);
  }
}

static void igmp_intr(mbuf *m) {
  ifnet *ifp = ifnet_byindex(static_cast<u_short>(m->m_pkthdr.flowid));
  if (!ifp) {
    m_freem(m);
    return;
  }
  // Cleared so that the index is not taken for a real flow id further down.
  m->m_pkthdr.flowid = 0;
  ip_moptions imo{};
  imo.imo_multicast_ifp = ifp;
  // One hop only, as IGMP stays on the local link, and no copy is looped back to this host.
  imo.imo_multicast_ttl = 1;
  imo.imo_multicast_loop = 0;
  imo.imo_multicast_vif = static_cast<u_long>(-1);
  (void)ip_output(m, V_igmp_sendra ? igmp_ra : nullptr, nullptr, 0, &imo, nullptr);
}

// ---- timers ------------------------------------------------------------------------------------------

// Every membership of ifp with its lock held; f may not release it.
template <typename F>
static void foreach_inm(ifnet *ifp, F f) {
  // Locks are taken in the order in_multi, interface address, pending mutex. A callback may
  // therefore queue packets, but may not take the in_multi lock.
  IF_ADDR_LOCK(ifp);
  ifmultiaddr *ifma;
  TAILQ_FOREACH(ifma, &ifp->if_multiaddrs, ifma_link) {
    if (ifma->ifma_addr->sa_family != AF_INET || !ifma->ifma_protospec) continue;
    f(static_cast<in_multi *>(ifma->ifma_protospec));
  }
  IF_ADDR_UNLOCK(ifp);
}

void igmp_fasttimo() {
  IN_MULTI_LOCK();
  igmp_ifinfo *igi;
  LIST_FOREACH(igi, &igi_head, igi_link) {
    if (igi->igi_flags & IGIF_SILENT) continue;
    ifnet *ifp = igi->igi_ifp;
    if (igi->igi_version == IGMP_VERSION_3) {
      // The answer to a general query: every membership's current state.
      bool general = igi->igi_v3_timer && --igi->igi_v3_timer == 0;
      v3_report all, changes;
      // Memberships whose series ended on this tick, gathered here because they can't be released
      // during the walk. Those beyond 64 stay armed for another tick.
      in_multi *done[64];
      int ndone = 0;
      foreach_inm(ifp, [&](in_multi *inm) {
        if (!igmp_isgroupreported(inm->inm_addr)) return;
        if (general && inm_has_members(inm)) v3_add_current(&all, inm);
        // A group query's answer is due. The timer is tested before it is decremented, so a
        // stopped one stays at 0 and does not wrap round.
        if (inm->inm_state == IGMP_G_QUERY_PENDING_MEMBER && inm->inm_timer && --inm->inm_timer == 0) {
          inm->inm_state = IGMP_REPORTING_MEMBER;
          // On a tick that also answers a general query the group's record is in the report
          // already and is not added twice.
          if (!general && inm_has_members(inm)) v3_add_current(&all, inm);
        }
        if (inm->inm_sctimer && --inm->inm_sctimer == 0) {
          v3_add_change(&changes, inm);
          // Counts the repeat just added. At 0 the series is over and the membership is committed
          // after the walk; otherwise another repeat is drawn 1 to 5 ticks ahead.
          if (inm->inm_scrv > 0) inm->inm_scrv--;
          if (inm->inm_scrv)
            inm->inm_sctimer = static_cast<uint16_t>(igmp_random_delay(IGMP_V3_URI * IGMP_FASTHZ));
          else if (ndone < 64)
            done[ndone++] = inm;
          else
            inm->inm_sctimer = 1;  // finished on the next tick
        }
      });
      // One report gathers the query answers of all groups and another their changes, so many
      // groups due on one tick share a packet.
      v3_send(ifp, &all);
      v3_send(ifp, &changes);
      // Outside the walk: a release may take the membership off the list.
      for (int i = 0; i < ndone; i++) inm_commit_reported(done[i]);
    } else {
      foreach_inm(ifp, [&](in_multi *inm) {
        // Versions 1 and 2 send one packet per group. A member that went lazy has its timer at 0
        // and returns here, which is how another host's report suppresses ours.
        if (!inm->inm_timer || --inm->inm_timer != 0) return;
        if (inm->inm_state == IGMP_REPORTING_MEMBER && igmp_isgroupreported(inm->inm_addr)) {
          igmp_v1v2_queue_report(inm, igi->igi_version == IGMP_VERSION_2 ? IGMP_v2_HOST_MEMBERSHIP_REPORT
                                                                         : IGMP_v1_HOST_MEMBERSHIP_REPORT);
          inm->inm_state = IGMP_IDLE_MEMBER;
        }
      });
    }
  }
  IN_MULTI_UNLOCK();
  // Only now is the in_multi lock released, so the packets queued above can be sent.
  igmp_flush_pending();
}

// Older queriers are forgotten when their time runs out (seconds, two
// calls per second).
void igmp_slowtimo() {
  static int half;
  // Lets every second call through, the first included, which makes the countdowns below run in
  // seconds.
  if ((half ^= 1) == 0) return;
  IN_MULTI_LOCK();
  igmp_ifinfo *igi;
  LIST_FOREACH(igi, &igi_head, igi_link) {
    // Version 1 falls back to version 2 while a version 2 querier is still remembered. The order
    // matters when both timers end in the same second: this step picks version 2 and the next one
    // moves on to the default.
    if (igi->igi_v1_timer && --igi->igi_v1_timer == 0 && igi->igi_version == IGMP_VERSION_1)
      igi->igi_version = igi->igi_v2_timer ? IGMP_VERSION_2 : static_cast<uint32_t>(V_igmp_default_version);
    if (igi->igi_v2_timer && --igi->igi_v2_timer == 0 && igi->igi_version == IGMP_VERSION_2)
      igi->igi_version = static_cast<uint32_t>(V_igmp_default_version);
  }
  IN_MULTI_UNLOCK();
}

// ---- input -------------------------------------------------------------------------------------------------

static igmp_ifinfo *igi_of(ifnet *ifp) {
  in_ifinfo *ii = ifp ? IN_IFINFO(ifp) : nullptr;
  return ii ? ii->ii_igmp : nullptr;
}

// A querier of an older version is present: the interface speaks its
// version for the "older querier present" interval.
static void igmp_set_version(igmp_ifinfo *igi, int version) {
  // For example, with igi_rv 2, igi_qi 125 and igi_qri 10 the older version stays in force for 260
  // seconds after the last such query; each new query starts the interval again.
  uint32_t interval = igi->igi_rv * igi->igi_qi + igi->igi_qri;
  if (version == IGMP_VERSION_1) {
    igi->igi_v1_timer = interval;
    igi->igi_version = IGMP_VERSION_1;
  } else if (version == IGMP_VERSION_2) {
    igi->igi_v2_timer = interval;
    // A version 2 query lowers the interface from 3 to 2 but does not raise it from 1, since a
    // version 1 querier may still be there. Its timer runs all the same, for igmp_slowtimo to fall
    // back on.
    if (igi->igi_version == IGMP_VERSION_3) igi->igi_version = IGMP_VERSION_2;
  }
  // A pending answer to a version 3 general query is dropped, since the interface now answers in
  // the older format.
  igi->igi_v3_timer = 0;
}

static void igmp_schedule(in_multi *inm, int max_ticks) {
  // For interfaces in version 1 or 2 mode. Setting the reporting state also wakes idle and lazy
  // members, so every query is answered afresh unless another host reports first.
  if (!inm_has_members(inm) || !igmp_isgroupreported(inm->inm_addr)) return;
  // Short response times round down to no ticks at all; one tick is the soonest a report can go.
  if (max_ticks < 1) max_ticks = 1;
  if (inm->inm_state == IGMP_REPORTING_MEMBER && inm->inm_timer && inm->inm_timer <= static_cast<u_int>(max_ticks))
    return;  // a sooner report is due already
  inm->inm_state = IGMP_REPORTING_MEMBER;
  inm->inm_timer = static_cast<u_int>(igmp_random_delay(max_ticks));
}

static int v3_max_resp_ticks(u_char code) {
  // Codes below 128 are tenths of a second as they stand; larger ones are a floating-point form
  // with a 4-bit mantissa and a 3-bit exponent. Code 0x9a has mantissa 10 and exponent 1: 26 << 4
  // is 416 tenths, or 208 ticks at 5 per second with a scale of 10.
  int tenths = code < 128 ? code : ((code & 0x0f) | 0x10) << (((code >> 4) & 0x07) + 3);
  return tenths * IGMP_FASTHZ / IGMP_TIMER_SCALE;
}

void igmp_input(mbuf *m, int off) {
  ip *ip = mtod(m, struct ip *);
  // Taken as the length behind the IP header and in host order, so the caller must have adjusted
  // ip_len before the packet gets here.
  int igmplen = ip->ip_len;
  int iphlen = off;
  ifnet *ifp = m->m_pkthdr.rcvif;
  IGMPSTAT_INC(igps_rcv_total);
  if (igmplen < IGMP_MINLEN) {
    IGMPSTAT_INC(igps_rcv_tooshort);
    m_freem(m);
    return;
  }
  // Makes every field read below contiguous: a message long enough for a version 3 query is pulled
  // up to that size, a shorter one to the common minimum. A failed m_pullup has freed the packet
  // already.
  int minlen = iphlen + (igmplen >= IGMP_V3_QUERY_MINLEN ? IGMP_V3_QUERY_MINLEN : IGMP_MINLEN);
  if (m->m_len < minlen && !(m = m_pullup(m, minlen))) {
    IGMPSTAT_INC(igps_rcv_tooshort);
    return;
  }
  // The pull-up may have moved the header, so the earlier pointer is no longer valid.
  ip = mtod(m, struct ip *);
  m->m_data += iphlen;
  m->m_len -= iphlen;
  auto *ig = mtod(m, igmp *);
  // The packet starts at the IGMP header just for this sum. Moving m_data back afterwards does not
  // move the bytes, so ig stays valid.
  if (in_cksum(m, igmplen)) {
    IGMPSTAT_INC(igps_rcv_badsum);
    m_freem(m);
    return;
  }
  m->m_data -= iphlen;
  m->m_len += iphlen;
  // IGMP is sent with a TTL of 1, so another value did not come from a host on this link in the
  // normal way.
  if (ip->ip_ttl != 1) {
    IGMPSTAT_INC(igps_rcv_badttl);
    m_freem(m);
    return;
  }
  igmp_ifinfo *igi = igi_of(ifp);
  if (!igi) {
    m_freem(m);
    return;
  }
  IN_MULTI_LOCK();
  switch (ig->igmp_type) {
    case IGMP_HOST_MEMBERSHIP_QUERY: {
      int version;
      // The version shows only in size and code: the minimum length with code 0 is version 1, with
      // another code version 2. Lengths between the minimum and a version 3 query fit neither and
      // are counted as bad.
      if (igmplen == IGMP_MINLEN)
        version = ig->igmp_code == 0 ? IGMP_VERSION_1 : IGMP_VERSION_2;
      else if (igmplen >= IGMP_V3_QUERY_MINLEN)
        version = IGMP_VERSION_3;
      else {
        IGMPSTAT_INC(igps_rcv_badqueries);
        break;
      }
      if (version == IGMP_VERSION_3)
        IGMPSTAT_INC(igps_rcv_v3_queries);
      else
        IGMPSTAT_INC(igps_rcv_v1v2_queries);
      // With its version switched off a query is ignored before igmp_set_version, so it neither
      // gets an answer nor lowers the interface.
      if ((version == IGMP_VERSION_1 && !V_igmp_v1enable) || (version == IGMP_VERSION_2 && !V_igmp_v2enable)) break;
      bool general = ig->igmp_group.s_addr == INADDR_ANY;
      if (general) {
        // A general query goes to all-hosts.
        if (ntohl(ip->ip_dst.s_addr) != INADDR_ALLHOSTS_GROUP) {
          IGMPSTAT_INC(igps_rcv_badqueries);
          break;
        }
        IGMPSTAT_INC(igps_rcv_gen_queries);
      } else if (!IN_MULTICAST(ntohl(ig->igmp_group.s_addr))) {
        IGMPSTAT_INC(igps_rcv_badqueries);
        break;
      } else {
        IGMPSTAT_INC(igps_rcv_group_queries);
      }
      if (version != IGMP_VERSION_3) {
        igmp_set_version(igi, version);
        // Version 1 queries carry no response time, so 10 seconds is assumed. Version 2 gives
        // tenths of a second: code 100 makes 50 ticks.
        int max_ticks = version == IGMP_VERSION_1 ? IGMP_V1V2_MAX_RI * IGMP_FASTHZ
                                                  : ig->igmp_code * IGMP_FASTHZ / IGMP_TIMER_SCALE;
        if (general) {
          foreach_inm(ifp, [&](in_multi *inm) { igmp_schedule(inm, max_ticks); });
        } else {
          in_multi *inm = inm_lookup_locked(ifp, ig->igmp_group);
          if (inm) igmp_schedule(inm, max_ticks);
        }
        break;
      }
      auto *q = reinterpret_cast<igmpv3 *>(ig);
      // Sources named in the query are only counted; the answer below is the group's complete
      // current state, as for a plain group query.
      if (ntohs(q->igmp_numsrc) > 0) IGMPSTAT_INC(igps_rcv_gsr_queries);
      int max_ticks = v3_max_resp_ticks(q->igmp_code);
      // Takes over the querier's robustness value, which sets the number of change repeats and the
      // older-querier interval. A value of 0 keeps the present one.
      if (q->igmp_misc & 0x07) igi->igi_rv = q->igmp_misc & 0x07;
      if (igi->igi_version != IGMP_VERSION_3) {
        // In an older version's mode a version 3 query counts as that version's.

        if (general)
          foreach_inm(ifp, [&](in_multi *inm) { igmp_schedule(inm, max_ticks); });
        else if (in_multi *inm = inm_lookup_locked(ifp, ig->igmp_group))
          igmp_schedule(inm, max_ticks);
        break;
      }
      if (general) {
        // A new query may bring the answer forward but not put it off: one due sooner stands. This
        // single timer covers all groups of the interface.
        if (!igi->igi_v3_timer || igi->igi_v3_timer > static_cast<uint32_t>(max_ticks))
          igi->igi_v3_timer = static_cast<uint32_t>(igmp_random_delay(max_ticks));
      } else if (in_multi *inm = inm_lookup_locked(ifp, ig->igmp_group)) {
        if (inm_has_members(inm) && igmp_isgroupreported(inm->inm_addr)) {
          // This state has igmp_fasttimo answer with a current-state record. The group has its own
          // timer, apart from the interface's general one.
          inm->inm_state = IGMP_G_QUERY_PENDING_MEMBER;
          if (!inm->inm_timer || inm->inm_timer > static_cast<u_int>(max_ticks))
            inm->inm_timer = static_cast<u_int>(igmp_random_delay(max_ticks));
        }
      }
      break;
    }
    case IGMP_v1_HOST_MEMBERSHIP_REPORT:
    case IGMP_v2_HOST_MEMBERSHIP_REPORT: {
      IGMPSTAT_INC(igps_rcv_reports);
      if (!IN_MULTICAST(ntohl(ig->igmp_group.s_addr)) || ig->igmp_group.s_addr != ip->ip_dst.s_addr) {
        IGMPSTAT_INC(igps_rcv_badreports);
        break;
      }
      if (INADDR_TO_IFP(ip->ip_src.s_addr)) IGMPSTAT_INC(igps_rcv_ourreports);
      // Another host reported: ours is not needed (version 1 and 2).
      in_multi *inm = inm_lookup_locked(ifp, ig->igmp_group);
      // Works together with igmp_change_state: a member made lazy here sends no leave when it
      // goes. Version 3 interfaces keep their own answers.
      if (inm && igi->igi_version != IGMP_VERSION_3 && inm->inm_state == IGMP_REPORTING_MEMBER) {
        inm->inm_timer = 0;
        inm->inm_state = IGMP_LAZY_MEMBER;
      }
      break;
    }
    case IGMP_v3_HOST_MEMBERSHIP_REPORT:
      IGMPSTAT_INC(igps_rcv_reports);
      break;
    default:
      break;
  }
  IN_MULTI_UNLOCK();
  igmp_flush_pending();
  // All cases of the switch end here, and the earlier exits have disposed of the packet
  // themselves, so it is freed once.
  m_freem(m);
}

SYSCTL_DECL(_net_inet);
SYSCTL_NODE(_net_inet, IPPROTO_IGMP, igmp, CTLFLAG_RW, nullptr, "IGMP");
SYSCTL_STRUCT(_net_inet_igmp, OID_AUTO, stats, CTLFLAG_RW, &V_igmpstat, igmpstat, "IGMP statistics (struct igmpstat, netinet/igmp_var.h)");
SYSCTL_INT(_net_inet_igmp, OID_AUTO, recvifkludge, CTLFLAG_RW, &V_igmp_recvifkludge, 0, "Rewrite IGMPv1/v2 reports from 0.0.0.0 to contain subnet address");
SYSCTL_INT(_net_inet_igmp, OID_AUTO, sendra, CTLFLAG_RW, &V_igmp_sendra, 0, "Send IP Router Alert option in IGMPv2/v3 messages");
// Setting this to 0 makes igmp_isgroupreported refuse the local groups, which also stops answers
// to queries for them.
SYSCTL_INT(_net_inet_igmp, OID_AUTO, sendlocal, CTLFLAG_RW, &V_igmp_sendlocal, 0, "Send IGMP membership reports for 224.0.0.0/24 groups");
SYSCTL_INT(_net_inet_igmp, OID_AUTO, v1enable, CTLFLAG_RW, &V_igmp_v1enable, 0, "Enable backwards compatibility with IGMPv1");
SYSCTL_INT(_net_inet_igmp, OID_AUTO, v2enable, CTLFLAG_RW, &V_igmp_v2enable, 0, "Enable backwards compatibility with IGMPv2");
SYSCTL_INT(_net_inet_igmp, OID_AUTO, legacysupp, CTLFLAG_RW, &V_igmp_legacysupp, 0, "Allow v1/v2 reports to suppress v3 group responses");
// Read when an interface attaches and when an older querier's timer runs out, so writing it does
// not switch interfaces already running.
SYSCTL_INT(_net_inet_igmp, OID_AUTO, default_version, CTLFLAG_RW, &V_igmp_default_version, 0, "Default version of IGMP to run on each interface");
SYSCTL_SET(igmp_sysctls, &sysctl___net_inet_igmp, &sysctl___net_inet_igmp_stats, &sysctl___net_inet_igmp_recvifkludge,
           &sysctl___net_inet_igmp_sendra, &sysctl___net_inet_igmp_sendlocal, &sysctl___net_inet_igmp_v1enable,
           &sysctl___net_inet_igmp_v2enable, &sysctl___net_inet_igmp_legacysupp,
           &sysctl___net_inet_igmp_default_version);

}  // namespace bsd
