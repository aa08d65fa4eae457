/*
 * Turns the BSD stack's globals into plain integers and strings. Counts are read afresh on each
 * call, and the connection list is walked under its read lock. The setters write the stack's tick
 * variables and return the old value, so a caller can put it back. Slow steps go through a hook
 * pointer, with the delay beside it in an atomic.
 */
#include "stack_counts.h"

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "bsd/dev/if_hstk_priv.h"
#include "bsd/netinet/in_pcb.h"
#include "bsd/netinet/tcp_fsm.h"
#include "bsd/netinet/tcp_timer.h"
#include "bsd/netinet/tcp_var.h"
#include "bsd/sys/callout.h"
#include "bsd/sys/malloc.h"
#include "bsd/sys/mbuf.h"
#include "bsd/vm/uma.h"

namespace tcptest {

int stack_tcp_connections() { return static_cast<int>(bsd::V_tcbinfo.ipi_count); }

std::string stack_tcp_states() {
  std::map<std::string, int> n;
  INP_INFO_RLOCK(&bsd::V_tcbinfo);
  bsd::inpcb *inp;
  LIST_FOREACH(inp, bsd::V_tcbinfo.ipi_listhead, inp_list) {
    // Tested before intotcpcb(), since a connection in TIME_WAIT has no full control block to read
    // t_state from.
    if (inp->inp_flags & bsd::INP_TIMEWAIT)
      n["TIME_WAIT"]++;
    else if (inp->inp_flags & bsd::INP_DROPPED)
      n["dropped"]++;
    else if (bsd::tcpcb *tp = intotcpcb(inp))
      n[bsd::tcpstates[tp->t_state]]++;
    else
      n["no control block"]++;
  }
  INP_INFO_RUNLOCK(&bsd::V_tcbinfo);
  std::string out;
  for (auto &[state, count] : n) out += (out.empty() ? "" : ", ") + state + " " + std::to_string(count);
  return out;
}

std::vector<std::pair<std::string, int64_t>> stack_allocations() {
  std::vector<std::pair<std::string, int64_t>> out;
  for (bsd::uma_zone_t z = bsd::uma_zone_list(); z; z = z->uz_link) {
    int64_t n = static_cast<int64_t>(z->uz_allocs - z->uz_frees);
    // Cached mbufs and packets, and the clusters packets hold, are the
    // caches' own, not anyone's leak.
    if (z == bsd::zone_mbuf) n -= bsd::mcache_mbuf_count;
    if (z == bsd::zone_pack) n -= bsd::mcache_pack_count;
    // Uses the pack zone's raw difference, as cached packets hold clusters too: with 10 clusters
    // and 6 packets out, 4 of them cached, this gives 4 clusters and the line above 2 packets.
    if (z == bsd::zone_clust) n -= static_cast<int64_t>(bsd::zone_pack->uz_allocs - bsd::zone_pack->uz_frees);
    out.emplace_back(std::string("zone ") + z->uz_name, n);
  }
  // M_HSTK: the interface driver's filter references and pending joins.
  for (bsd::malloc_type *t : {bsd::M_TEMP, bsd::M_SONAME, bsd::M_IOV, bsd::M_HSTK})
    out.emplace_back(std::string("malloc ") + t->ks_shortdesc, t->ks_inuse);
  return out;
}

int stack_set_msl_ms(int ms) {
  // Both conversions round down to whole ticks: at hz 100, 25 ms is stored as 2 ticks and later
  // reported as 20.
  int was = bsd::tcp_msl * 1000 / bsd::hz;
  bsd::tcp_msl = ms * bsd::hz / 1000;
  return was;
}

int stack_set_rexmit_min_ms(int ms) {
  int was = bsd::tcp_rexmit_min * 1000 / bsd::hz;
  bsd::tcp_rexmit_min = ms * bsd::hz / 1000;
  return was;
}

namespace {
std::atomic<int> extra_step_ms{0};
void slow_step() { std::this_thread::sleep_for(std::chrono::milliseconds(extra_step_ms.load())); }
}  // namespace

void stack_slow_progress_steps(int ms) {
  extra_step_ms = ms;
  // Published after the delay is stored, so a thread that sees the hook also sees its
  // milliseconds.
  __atomic_store_n(&bsd::softclock_step_hook, ms ? slow_step : nullptr, __ATOMIC_RELEASE);
}

}  // namespace tcptest
