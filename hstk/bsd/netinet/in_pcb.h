// Internet protocol control blocks: the local and foreign address and
// port of a socket, its IP options, and the lists and hashes through
// which input finds it. UDP keeps its blocks in udbinfo; TCP will keep
// its own (tcbinfo) the same way.
//
// Locks: the list's ipi_lock (INP_INFO_*) guards the lists, the hashes and
// the port allocation; each block's inp_lock (INP_*LOCK) guards the block.
// Order: info lock, then block lock, then socket-buffer locks.
//
// Driver state: inp_if holds what the interface driver records for the
// socket (the adapter interfaces it polls, its receive filters, the
// default multicast interface). It sits before inp_gencnt so that
// in_pcballoc clears it with the rest of the block. The driver's hooks
// (netinet/hstk_hooks.h) run at bind, connect, listen, accept, multicast
// join and leave, and when the block leaves the hash lists.
#pragma once

#include "bsd/netinet/in.h"
#include "bsd/net/route.h"
#include "bsd/sys/queue.h"
#include "bsd/sys/rwlock.h"

namespace bsd {

struct inpcb;
struct inpcbinfo;
struct mbuf;
struct socket;
struct ucred;
struct thread;
struct ip_moptions;
struct uma_zone;
struct hstk_filter_ptr;
struct hstk__pending_join;

LIST_HEAD(inpcbhead, inpcb);
LIST_HEAD(inpcbporthead, inpcbport);

constexpr int INPCBIF_MAX = 8;

// The interface driver's record of a socket.
struct inpcb_if {
  uint32_t inpif_mask;                   // poll slots of the devices used; 0x80000000: one without a slot
  u_int inpif_cnt;
  ifnet *inpif_list[INPCBIF_MAX];
  int inpif_refcnt[INPCBIF_MAX];
  int inpif_blockers;                    // threads blocked in the kernel wait
  os_spinlock_t inpif_block_lock;
  SLIST_HEAD(, hstk_filter_ptr) inpif_filters;
  ifnet *inpif_mcast_if;                 // default multicast interface, found once
  SLIST_HEAD(, hstk__pending_join) inpif_pending_joins;
};

struct in_endpoints {
  uint16_t ie_fport;   // network order
  uint16_t ie_lport;
  union {
    struct { uint8_t pad[12]; in_addr ie4_foreign; } ie46_foreign;
  } ie_dependfaddr;
  union {
    struct { uint8_t pad[12]; in_addr ie4_local; } ie46_local;
  } ie_dependladdr;
};

struct in_conninfo {
  uint8_t inc_flags;
  uint8_t inc_len;
  uint16_t inc_fibnum;
  in_endpoints inc_ie;
};

struct inpcb {
  LIST_ENTRY(inpcb) inp_hash;       // hash list (info lock)
  LIST_ENTRY(inpcb) inp_list;       // all blocks of the protocol
  void *inp_ppcb;                   // the protocol's own block (TCP)
  inpcbinfo *inp_pcbinfo;
  socket *inp_socket;
  ucred *inp_cred;
  uint32_t inp_flow;
  int inp_flags;                    // INP_*
  int inp_flags2;
  u_char inp_vflag;                 // INP_IPV4
  u_char inp_ip_ttl;
  u_char inp_ip_p;                  // protocol of a raw block
  u_char inp_ip_minttl;
  uint32_t inp_flowid;
  u_int inp_refcount;
  void *inp_pspare[5];
  u_int inp_ispare[4];
  in_conninfo inp_inc;
  void *inp_label;
  void *inp_sp;
  struct {
    u_char inp4_ip_tos;
    mbuf *inp4_options;             // IP options to send
    ip_moptions *inp4_moptions;     // multicast options
    route inp4_route;               // route cached by the stream output
  } inp_depend4;
  LIST_ENTRY(inpcb) inp_portlist;   // blocks sharing a local port
  inpcbport *inp_phd;               // the port's head
  inpcb_if inp_if;                  // the interface driver's record (cleared with the block)
  uint64_t inp_gencnt;
  rwlock inp_lock;
  // A datagram sender's cache: the route in inp4_route and the source
  // address chosen for inp_sroute_dst, good while neither the routing
  // table nor the protocol's hash has moved on since. One sender at a time
  // owns it (inp_sroute_busy); the others send uncached.
  int inp_sroute_busy;
  u_int inp_sroute_rtgen;
  u_int inp_sroute_hashgen;
  in_addr inp_sroute_dst;
  in_addr inp_sroute_src;
};
#define inp_fport inp_inc.inc_ie.ie_fport
#define inp_lport inp_inc.inc_ie.ie_lport
#define inp_faddr inp_inc.inc_ie.ie_dependfaddr.ie46_foreign.ie4_foreign
#define inp_laddr inp_inc.inc_ie.ie_dependladdr.ie46_local.ie4_local
#define inp_ip_tos inp_depend4.inp4_ip_tos
#define inp_options inp_depend4.inp4_options
#define inp_moptions inp_depend4.inp4_moptions
#define inp4_route inp_depend4.inp4_route

struct inpcbport {
  LIST_ENTRY(inpcbport) phd_hash;
  inpcbhead phd_pcblist;
  u_short phd_port;
};

struct inpcbinfo {
  inpcbhead *ipi_listhead;
  u_int ipi_count;
  uint64_t ipi_gencnt;
  u_short ipi_lastport;
  u_short ipi_lastlow;
  u_short ipi_lasthi;
  uma_zone *ipi_zone;
  inpcbhead *ipi_hashbase;
  u_long ipi_hashmask;
  inpcbporthead *ipi_porthashbase;
  u_long ipi_porthashmask;
  rwlock ipi_lock;
  void *ipi_vnet;
  u_int ipi_hashgen;  // moves on whenever a block enters the hash or moves in it
};

// inp_flags
constexpr int INP_RECVOPTS = 0x00000001;
constexpr int INP_RECVRETOPTS = 0x00000002;
constexpr int INP_RECVDSTADDR = 0x00000004;
constexpr int INP_HDRINCL = 0x00000008;
constexpr int INP_HIGHPORT = 0x00000010;
constexpr int INP_LOWPORT = 0x00000020;
constexpr int INP_ANONPORT = 0x00000040;
constexpr int INP_RECVIF = 0x00000080;
constexpr int INP_MTUDISC = 0x00000100;
constexpr int INP_FAITH = 0x00000200;
constexpr int INP_RECVTTL = 0x00000400;
constexpr int INP_DONTFRAG = 0x00000800;
constexpr int INP_BINDANY = 0x00001000;
constexpr int INP_INHASHLIST = 0x00002000;
constexpr int INP_PKTINFO = 0x00004000;   // the socket-call layer reports IP_PKTINFO
constexpr int INP_TIMEWAIT = 0x01000000;
constexpr int INP_ONESBCAST = 0x02000000;
constexpr int INP_DROPPED = 0x04000000;
constexpr int INP_SOCKREF = 0x08000000;
constexpr int INP_CONTROLOPTS = INP_RECVOPTS | INP_RECVRETOPTS | INP_RECVDSTADDR | INP_RECVIF | INP_RECVTTL;
// inp_flags2
constexpr int INP_FREED = 0x00000010;
// Completed on a listener that was then handed to its host socket (set
// without the block's lock, atomically): see tcp_twstart.
constexpr int INP_HANDEDOVER = 0x00000020;
// inp_vflag
constexpr u_char INP_IPV4 = 0x1;
constexpr u_char INP_IPV6 = 0x2;

// Lookup flags.
constexpr int INPLOOKUP_WILDCARD = 1;

#define INP_LOCK_INIT(inp, d, t) ::bsd::rw_init_flags(&(inp)->inp_lock, (t), ::bsd::RW_RECURSE | ::bsd::RW_DUPOK)
#define INP_LOCK_DESTROY(inp) ::bsd::rw_destroy(&(inp)->inp_lock)
#define INP_RLOCK(inp) ::bsd::rw_rlock(&(inp)->inp_lock)
#define INP_WLOCK(inp) ::bsd::rw_wlock(&(inp)->inp_lock)
#define INP_TRY_RLOCK(inp) ::bsd::rw_try_rlock(&(inp)->inp_lock)
#define INP_TRY_WLOCK(inp) ::bsd::rw_try_wlock(&(inp)->inp_lock)
#define INP_RUNLOCK(inp) ::bsd::rw_runlock(&(inp)->inp_lock)
#define INP_WUNLOCK(inp) ::bsd::rw_wunlock(&(inp)->inp_lock)
#define INP_LOCK_ASSERT(inp) ((void)0)
#define INP_RLOCK_ASSERT(inp) ((void)0)
#define INP_WLOCK_ASSERT(inp) ((void)0)
#define INP_UNLOCK_ASSERT(inp) ((void)0)

#define INP_INFO_LOCK_INIT(ipi, d) ::bsd::rw_init_flags(&(ipi)->ipi_lock, (d), ::bsd::RW_RECURSE)
#define INP_INFO_RLOCK(ipi) ::bsd::rw_rlock(&(ipi)->ipi_lock)
#define INP_INFO_WLOCK(ipi) ::bsd::rw_wlock(&(ipi)->ipi_lock)
#define INP_INFO_TRY_RLOCK(ipi) ::bsd::rw_try_rlock(&(ipi)->ipi_lock)
#define INP_INFO_TRY_WLOCK(ipi) ::bsd::rw_try_wlock(&(ipi)->ipi_lock)
#define INP_INFO_RUNLOCK(ipi) ::bsd::rw_runlock(&(ipi)->ipi_lock)
#define INP_INFO_WUNLOCK(ipi) ::bsd::rw_wunlock(&(ipi)->ipi_lock)
#define INP_INFO_LOCK_ASSERT(ipi) ((void)0)
#define INP_INFO_RLOCK_ASSERT(ipi) ((void)0)
#define INP_INFO_WLOCK_ASSERT(ipi) ((void)0)

inline uint32_t INP_PCBHASH(uint32_t faddr, uint16_t lport, uint16_t fport, u_long mask) {
  return ((faddr) ^ ((faddr) >> 16) ^ ntohs(static_cast<uint16_t>(lport ^ fport))) & mask;
}
inline uint32_t INP_PCBPORTHASH(uint16_t lport, u_long mask) { return ntohs(lport) & mask; }

inline inpcb *sotoinpcb(const socket *so);

// Exported form for the pcb-list sysctls.
struct xinpcb;
struct xinpgen {
  size_t xig_len;
  u_int xig_count;
  uint64_t xig_gen;
  uint64_t xig_sogen;
};

extern int ipport_lowfirstauto;
extern int ipport_lowlastauto;
extern int ipport_firstauto;
extern int ipport_lastauto;
extern int ipport_hifirstauto;
extern int ipport_hilastauto;
extern int ipport_reservedhigh;
extern int ipport_reservedlow;
extern int ipport_randomized;

void in_pcbinfo_init(inpcbinfo *pcbinfo, const char *name, inpcbhead *listhead, int hash_nelements,
                     int porthash_nelements, const char *inpcbzone_name, uma_zone **zonep, size_t zone_size);
int in_pcballoc(socket *so, inpcbinfo *pcbinfo);
int in_pcbbind(inpcb *inp, sockaddr *nam, ucred *cred);
int in_pcbbind_setup(inpcb *inp, sockaddr *nam, in_addr_t *laddrp, u_short *lportp, ucred *cred);
int in_pcbconnect(inpcb *inp, sockaddr *nam, ucred *cred);
int in_pcbconnect_setup(inpcb *inp, sockaddr *nam, in_addr_t *laddrp, u_short *lportp, in_addr_t *faddrp,
                        u_short *fportp, inpcb **oinpp, ucred *cred);
void in_pcbdetach(inpcb *inp);
void in_pcbdisconnect(inpcb *inp);
void in_pcbdrop(inpcb *inp);
void in_pcbfree(inpcb *inp);
int in_pcbinshash(inpcb *inp);
int in_pcbladdr(inpcb *inp, in_addr *faddr, in_addr *laddr, ucred *cred);
inpcb *in_pcblookup_local(inpcbinfo *pcbinfo, in_addr laddr, u_short lport, int wild_okay, ucred *cred);
inpcb *in_pcblookup_hash(inpcbinfo *pcbinfo, in_addr faddr, u_int fport, in_addr laddr, u_int lport,
                         int wildcard, ifnet *ifp);
void in_pcbnotifyall(inpcbinfo *pcbinfo, in_addr faddr, int errnum, inpcb *(*notify)(inpcb *, int));
void in_pcbrehash(inpcb *inp);
void in_pcbremlists(inpcb *inp);
void in_pcbpurgeif0(inpcbinfo *pcbinfo, ifnet *ifp);
void in_pcbref(inpcb *inp);
int in_pcbrele(inpcb *inp);  // 1 when the block was freed (then unlocked)
void in_pcbsosetlabel(socket *so);
sockaddr *in_sockaddr(in_port_t port, in_addr *addr);
int in_getsockaddr(socket *so, sockaddr **nam);
int in_getpeeraddr(socket *so, sockaddr **nam);
inpcb *in_losing(inpcb *inp);
// Fills the pcb list of a protocol for its pcblist sysctl.
int in_pcblist_sysctl(inpcbinfo *pcbinfo, struct sysctl_req *req);

}  // namespace bsd

#include "bsd/sys/socketvar.h"

namespace bsd {
inline inpcb *sotoinpcb(const socket *so) { return static_cast<inpcb *>(so->so_pcb); }

struct xinpcb {
  size_t xi_len;
  inpcb xi_inp;
  xsocket xi_socket;
  uint64_t xi_alignment_hack;
};
}  // namespace bsd
