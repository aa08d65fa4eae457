// Protocol dispatch. netisr_dispatch runs the protocol's handler at once on
// the calling thread; netisr_queue appends to the one workstream's queue,
// which nothing drains (loopback output and routing-socket messages stay
// there until the queue is full).
#pragma once

#include "bsd/sys/mutex.h"
#include "bsd/sys/rwlock.h"

namespace bsd {

// Declares a packet dispatch layer in which a protocol number selects both the handler and the
// queue. A caller describes its protocol in a netisr_handler, and the same structure names the
// protocol in the calls that read or set its queue limit and its drop count. Registrations are
// kept in np and the per-protocol queue records inside nws0, both indexed by protocol number. The
// _src variants take an extra source value, of the same type as the one the flow and cpu callbacks
// receive. The packet capture and filter hooks are declared here as well.
struct mbuf;
struct ifnet;

constexpr u_int NETISR_POLL = 0;
constexpr u_int NETISR_IP = 1;
constexpr u_int NETISR_IGMP = 2;
constexpr u_int NETISR_ROUTE = 3;
constexpr u_int NETISR_AARP = 4;
constexpr u_int NETISR_ATALK2 = 5;
constexpr u_int NETISR_ATALK1 = 6;
constexpr u_int NETISR_ARP = 7;
constexpr u_int NETISR_IPX = 8;
constexpr u_int NETISR_ETHER = 9;
constexpr u_int NETISR_IPV6 = 10;
constexpr u_int NETISR_NATM = 11;
constexpr u_int NETISR_EPAIR = 12;
// Sizes both np and nws_work, so a protocol number is a valid index only from 0 to 15. The highest
// one assigned above is 12, which leaves 13 to 15 free.
constexpr u_int NETISR_MAXPROT = 16;

constexpr u_int NETISR_POLICY_SOURCE = 1;
constexpr u_int NETISR_POLICY_FLOW = 2;
constexpr u_int NETISR_POLICY_CPU = 3;

typedef void netisr_handler_t(mbuf *m);
typedef mbuf *netisr_m2cpuid_t(mbuf *m, uintptr_t source, u_int *cpuid);
typedef mbuf *netisr_m2flow_t(mbuf *m, uintptr_t source);
typedef void netisr_drainedcpu_t(u_int cpuid);

struct netisr_handler {
  const char *nh_name;
  netisr_handler_t *nh_handler;
  netisr_m2flow_t *nh_m2flow;
  netisr_m2cpuid_t *nh_m2cpuid;
  netisr_drainedcpu_t *nh_drainedcpu;
  // Has no counterpart in netisr_proto: there the position in np says which protocol the record
  // belongs to.
  u_int nh_proto;
  u_int nh_qlimit;
  u_int nh_policy;
};

// Per-protocol registration.
struct netisr_proto {
  const char *np_name;
  netisr_handler_t *np_handler;
  netisr_m2flow_t *np_m2flow;
  netisr_m2cpuid_t *np_m2cpuid;
  netisr_drainedcpu_t *np_drainedcpu;
  u_int np_qlimit;
  u_int np_policy;
};
extern netisr_proto np[NETISR_MAXPROT];  // the registrations, by protocol number

// Per-protocol work record of the workstream.
struct netisr_work {
  mbuf *nw_head;
  mbuf *nw_tail;
  u_int nw_len;
  u_int nw_qlimit;
  u_int nw_watermark;
  uint64_t nw_dispatched;
  uint64_t nw_hybrid_dispatched;
  uint64_t nw_qdrops;
  uint64_t nw_queued;
  uint64_t nw_handled;
};

struct netisr_workstream {
  // One mutex for the whole workstream; the work records below have no lock of their own.
  mtx nws_mtx;
  u_int nws_cpu;
  u_int nws_flags;
  u_int nws_pendingbits;
  void *nws_wchan;               // its wait channel
  netisr_work nws_work[NETISR_MAXPROT];
};
// The three flags are separate bits, so one word can hold them in combination.
constexpr u_int NWS_RUNNING = 0x1;
constexpr u_int NWS_DISPATCHING = 0x2;
constexpr u_int NWS_SCHEDULED = 0x4;

extern netisr_workstream nws0;
extern rmlock netisr_rmlock;
extern u_int netisr_maxthreads;
extern u_int netisr_defaultqlimit;
extern u_int netisr_maxqlimit;

void netisr_init(const void *unused);
void netisr_register(const netisr_handler *nhp);
void netisr_unregister(const netisr_handler *nhp);
int netisr_dispatch(u_int proto, mbuf *m);
int netisr_dispatch_src(u_int proto, uintptr_t source, mbuf *m);
int netisr_queue(u_int proto, mbuf *m);
int netisr_queue_src(u_int proto, uintptr_t source, mbuf *m);
void netisr_getqlimit(const netisr_handler *nhp, u_int *qlimitp);
void netisr_getqdrops(const netisr_handler *nhp, uint64_t *qdropsp);
void netisr_clearqdrops(const netisr_handler *nhp);
int netisr_setqlimit(const netisr_handler *nhp, u_int qlimit);

// Packet capture and filter hooks: present, doing nothing.
struct bpf_if;
void bpfattach(ifnet *ifp, u_int dlt, u_int hdrlen);
void bpfattach2(ifnet *ifp, u_int dlt, u_int hdrlen, bpf_if **driverp);
void bpfdetach(ifnet *ifp);
void bpf_tap(bpf_if *bp, u_char *pkt, u_int pktlen);
void bpf_mtap(bpf_if *bp, mbuf *m);
void bpf_mtap2(bpf_if *bp, void *data, u_int dlen, mbuf *m);
u_int bpf_filter(const void *pc, u_char *pkt, u_int wirelen, u_int buflen);
int bpf_validate(const void *f, int len);
struct pfil_head;
int pfil_head_register(pfil_head *ph);
int pfil_run_hooks(pfil_head *ph, mbuf **mp, ifnet *ifp, int dir, void *inp);
constexpr u_int DLT_NULL = 0;
constexpr u_int DLT_EN10MB = 1;

}  // namespace bsd
