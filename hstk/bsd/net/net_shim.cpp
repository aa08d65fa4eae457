// Protocol dispatch without software interrupts: netisr_dispatch runs the
// protocol's handler at once on the calling thread; netisr_queue appends
// to the single workstream's queue, which no thread drains. Packet capture
// and filtering hooks are present and do nothing.
//
// Callers: the Ethernet layer and IGMP (dispatch), loopback output and
// routing messages (queue). Locks: netisr_rmlock guards the registrations,
// the workstream's mutex its queues.

#include <cstring>

#include "bsd/net/if_var.h"
#include "bsd/net/netisr.h"
#include "bsd/sys/proc.h"
#include "bsd/sys/kernel.h"
#include "bsd/sys/mbuf.h"
#include "bsd/sys/sysctl.h"
#include "bsd/sys/systm.h"

namespace bsd {

// Keeps one handler per protocol number and offers two ways to hand it a packet: a direct call on
// the caller's thread, or an append to the protocol's list in nws0. netisr_init must run first,
// since it sets up the lock and the workstream that registration writes limits into. Registration
// then fills both np and the workstream's per-protocol queue, and must come before the first
// packet. Either way the caller gives up the packet. The capture and filter hooks at the end keep
// their callers working without inspecting anything.
netisr_proto np[NETISR_MAXPROT];
netisr_workstream nws0;
rmlock netisr_rmlock;
u_int netisr_maxthreads = 1;
u_int netisr_defaultqlimit = 256;
u_int netisr_maxqlimit = 10240;
static netisr_workstream *nws_list[1];
static u_int nws_count;


static void netisr_start_swi(u_int cpuid) {
  netisr_workstream *nwsp = &nws0;
  // Clearing the workstream also wipes its queue limits. A protocol registered before this point
  // would be left with limit 0, and netisr_queue_src would then drop each of its packets.
  std::memset(nwsp, 0, sizeof(*nwsp));
  mtx_init(&nwsp->nws_mtx, "netisr_mtx", nullptr, MTX_DEF);
  nwsp->nws_cpu = cpuid;
  nwsp->nws_wchan = &nwsp->nws_pendingbits;
  nws_list[nws_count++] = nwsp;
}

void netisr_init(const void *) {
  rm_init_flags(&netisr_rmlock, "netisr", 0);
  u_int ncpus = static_cast<u_int>(mp_ncpus);
  // The thread count is only brought into the range 1 to ncpus; a single workstream is started
  // whatever it says.
  if (netisr_maxthreads < 1) netisr_maxthreads = 1;
  if (netisr_maxthreads > ncpus) {
    printf("netisr_init: forcing maxthreads from %d to %d\n", static_cast<int>(netisr_maxthreads),
           static_cast<int>(ncpus));
    netisr_maxthreads = ncpus;
  }
  // Keeps the default within the maximum, since netisr_register uses the default without checking
  // it again: a default of 20000 becomes 10240 here.
  if (netisr_defaultqlimit > netisr_maxqlimit) {
    printf("netisr_init: forcing defaultqlimit from %d to %d\n", static_cast<int>(netisr_defaultqlimit),
           static_cast<int>(netisr_maxqlimit));
    netisr_defaultqlimit = netisr_maxqlimit;
  }
  // nws_list has one slot, so the count must be 0 before netisr_start_swi appends to it.
  nws_count = 0;
  netisr_start_swi(0);
}

void netisr_register(const netisr_handler *nhp) {
  u_int proto = nhp->nh_proto;
  KASSERT(proto < NETISR_MAXPROT, ("netisr_register: invalid proto %u", proto));
  KASSERT(nhp->nh_handler != nullptr, ("%s: nh_handler NULL for %s", __func__, nhp->nh_name));
  rm_wlock(&netisr_rmlock);
  np[proto].np_name = nhp->nh_name;
  np[proto].np_handler = nhp->nh_handler;
  np[proto].np_m2flow = nhp->nh_m2flow;
  np[proto].np_m2cpuid = nhp->nh_m2cpuid;
  np[proto].np_drainedcpu = nhp->nh_drainedcpu;
  // A limit of 0 asks for the default. With the initial settings a request of 0 gives 256, 512
  // stays 512, and 20000 is cut to 10240.
  if (nhp->nh_qlimit == 0) {
    np[proto].np_qlimit = netisr_defaultqlimit;
  } else if (nhp->nh_qlimit > netisr_maxqlimit) {
    printf("%s: %s requested queue limit %u capped to net.isr.maxqlimit %u\n", "netisr_register", nhp->nh_name,
           nhp->nh_qlimit, netisr_maxqlimit);
    np[proto].np_qlimit = netisr_maxqlimit;
  } else {
    np[proto].np_qlimit = nhp->nh_qlimit;
  }
  np[proto].np_policy = nhp->nh_policy;
  for (u_int i = 0; i < nws_count; i++) {
    netisr_work *npwp = &nws_list[i]->nws_work[proto];
    // This empties the protocol's list and its counters, so packets must not be queued before the
    // protocol is registered.
    std::memset(npwp, 0, sizeof(*npwp));
    npwp->nw_qlimit = np[proto].np_qlimit;
  }
  rm_wunlock(&netisr_rmlock);
}

void netisr_unregister(const netisr_handler *nhp) {
  u_int proto = nhp->nh_proto;
  rm_wlock(&netisr_rmlock);
  std::memset(&np[proto], 0, sizeof(np[proto]));
  rm_wunlock(&netisr_rmlock);
}

void netisr_getqlimit(const netisr_handler *, u_int *) {}
void netisr_getqdrops(const netisr_handler *, uint64_t *) {}
void netisr_clearqdrops(const netisr_handler *) {}
int netisr_setqlimit(const netisr_handler *, u_int) { return 0; }

int netisr_dispatch_src(u_int proto, uintptr_t, mbuf *m) {
  rm_priotracker tracker;
  rm_rlock(&netisr_rmlock, &tracker);
  // The handler pointer is copied under the read lock and called after its release, so a handler
  // may take as long as it needs, or dispatch again, without holding up a registration.
  netisr_handler_t *handler = proto < NETISR_MAXPROT ? np[proto].np_handler : nullptr;
  rm_runlock(&netisr_rmlock, &tracker);
  KASSERT(handler != nullptr, ("%s: invalid proto %u", __func__, proto));
  handler(m);
  return 0;
}

int netisr_dispatch(u_int proto, mbuf *m) { return netisr_dispatch_src(proto, 0, m); }

int netisr_queue_src(u_int proto, uintptr_t, mbuf *m) {
  KASSERT(proto < NETISR_MAXPROT, ("%s: invalid proto %u", __func__, proto));
  netisr_workstream *nwsp = &nws0;  // CPU 0
  netisr_work *npwp = &nwsp->nws_work[proto];
  mtx_lock(&nwsp->nws_mtx);
  // Checked before the append, so a limit of 256 admits the 256th packet and drops the 257th. The
  // packet is freed here too, so a caller must not free it on ENOBUFS.
  if (npwp->nw_len >= npwp->nw_qlimit) {
    npwp->nw_qdrops++;
    mtx_unlock(&nwsp->nws_mtx);
    m_freem(m);
    return ENOBUFS;
  }
  // The packet becomes the last in the list, so any old link must be cut. nw_tail is meaningful
  // only while nw_head is set, which is why the empty case is tested on the head.
  m->m_nextpkt = nullptr;
  if (!npwp->nw_head) {
    npwp->nw_head = m;
  } else {
    npwp->nw_tail->m_nextpkt = m;
  }
  npwp->nw_tail = m;
  npwp->nw_len++;
  if (npwp->nw_len > npwp->nw_watermark) npwp->nw_watermark = npwp->nw_len;
  // One bit per protocol number: protocol 3 sets 0x8.
  nwsp->nws_pendingbits |= 1u << proto;
  npwp->nw_queued++;
  // Only the packet that finds all three flags clear sets NWS_SCHEDULED and wakes the channel;
  // later ones skip the wakeup while a flag stays set. The choice is made under the mutex, the
  // wakeup after its release.
  bool wake = !(nwsp->nws_flags & (NWS_RUNNING | NWS_DISPATCHING | NWS_SCHEDULED));
  if (wake) nwsp->nws_flags |= NWS_SCHEDULED;
  mtx_unlock(&nwsp->nws_mtx);
  if (wake) wakeup(nwsp->nws_wchan);
  return 0;
}

int netisr_queue(u_int proto, mbuf *m) { return netisr_queue_src(proto, 0, m); }

// ---- capture and filter hooks ----------------------------------------------------------------

static struct bpf_if_empty {
  int unused;
} bpf_empty;

// All interfaces share one placeholder, so if_bpf is non-null after attaching although there is no
// capture state behind it.
void bpfattach(ifnet *ifp, u_int, u_int) { ifp->if_bpf = &bpf_empty; }
void bpfattach2(ifnet *ifp, u_int, u_int, bpf_if **driverp) {
  ifp->if_bpf = &bpf_empty;
  if (driverp) *driverp = reinterpret_cast<bpf_if *>(&bpf_empty);
}
void bpfdetach(ifnet *) {}
void bpf_tap(bpf_if *, u_char *, u_int) {}
void bpf_mtap(bpf_if *, mbuf *) {}
void bpf_mtap2(bpf_if *, void *, u_int, mbuf *) {}
// A filter's result is the number of bytes to keep, so the largest u_int accepts the whole packet.
u_int bpf_filter(const void *, u_char *, u_int, u_int) { return static_cast<u_int>(-1); }
int bpf_validate(const void *, int) { return 0; }
int pfil_head_register(pfil_head *) { return 0; }
// Zero means pass: the packet is left in place and the caller goes on with it.
int pfil_run_hooks(pfil_head *, mbuf **, ifnet *, int, void *) { return 0; }

SYSCTL_NODE(_net, OID_AUTO, isr, CTLFLAG_RW, nullptr, "netisr");
SYSCTL_INT(_net_isr, OID_AUTO, maxthreads, CTLFLAG_RDTUN, &netisr_maxthreads, 0, "Use at most this many CPUs for netisr processing");
SYSCTL_INT(_net_isr, OID_AUTO, defaultqlimit, CTLFLAG_RDTUN, &netisr_defaultqlimit, 0, "Default netisr per-protocol, per-CPU queue limit if not set by protocol");
SYSCTL_INT(_net_isr, OID_AUTO, maxqlimit, CTLFLAG_RDTUN, &netisr_maxqlimit, 0, "Maximum netisr per-protocol, per-CPU queue depth.");
SYSCTL_SET(net_shim_sysctls, &sysctl___net_isr, &sysctl___net_isr_maxthreads, &sysctl___net_isr_defaultqlimit,
           &sysctl___net_isr_maxqlimit);

}  // namespace bsd
