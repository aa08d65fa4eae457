// The interface driver's own records, shared by its files:
//
//   if_hstk.cpp         discovery, cloning, the interface operations, lookups
//   if_hstk_host.cpp    the host-change mirror: links, addresses, routes, bonds
//   if_hstk_filter.cpp  socket hooks, device opening, the filter table
//   if_hstk_io.cpp      frame transmit and receive, receive progress, ARP
//   if_hstk_wait.cpp    socket waits, wake-ups, the progress thread's tick
//   if_hstk_qel.cpp     the datagram library in plain types
//
// Locks, outermost first: the interface-list lock, an interface's address
// lock, hstk_devlock (device opening, the poll table, filter changes); on
// the data path a control block's inpif_block_lock, then a device's
// recv_spinlock; a device's send_spinlock is innermost. No device or block
// lock is held while a frame is delivered to the stack.
#pragma once

#include "bsd/dev/if_hstk.h"
#include "bsd/dev/if_hstk_qel.h"
#include "bsd/net/if_var.h"
#include "bsd/netinet/in_pcb.h"
#include "bsd/sys/malloc.h"
#include "bsd/sys/queue.h"
#include "os_host/os_linux.h"

namespace hstk {
struct hstk_shim_context;
}

namespace bsd {

struct mbuf;
struct os_bond_snapshot;

constexpr int HSTK_MAX_SLAVES = 10;
constexpr int HSTK_MAX_VLANS = 4096;
constexpr int HSTK_DEVPOLLS = 31;
constexpr uint32_t HSTK_MASK_NOSLOT = 0x80000000u;
constexpr int HSTK_RX_BUSY_MAX = 8;  // deliveries under way on one port, taken over ones included

// A spinlock alone on its cache line: the send and receive sides of a
// device are taken by different threads at once.
struct alignas(64) hstk_line_lock {
  os_spinlock_t lock;
};

// One adapter port, found by its MAC; made at discovery or when a new
// adapter link appears, never freed.
struct dev {
  TAILQ_ENTRY(dev) alist_link;
  hstk_line_lock send_spinlock;  // around each raw send, and a bond switch
  hstk_line_lock recv_spinlock;  // around each raw receive, and a bond switch
  uint32_t myip;                 // primary address: opens the endpoint, sources ARP
  uint8_t mac_addr[6];
  hstk_ep_t hstk;                // active endpoint; null until a socket needs the port
  int dev_fd;                    // descriptor of the active endpoint
  hstk_ep_t bond_slaves[HSTK_MAX_SLAVES];  // active-backup bond: one endpoint per slave
  int num_slaves;
  int active_slave;
  int dev_refcount;              // open requests and filter references of control blocks
  // Adapter filters the control blocks' entries hold on the endpoints, and
  // how many the adapter's table took when it first refused one (0: none
  // refused yet). The endpoints are this process's alone, so a full table
  // stays full until one of these filters goes. Under hstk_devlock.
  int filters;
  int filter_cap;
  int mb_alloc_size;             // receive cluster size, raised with the MTU, never lowered
  os_mutex_area arp_lock;        // one next-hop resolution at a time on the endpoint
  uint8_t *drop_buf;             // a frame longer than a cluster is taken here and dropped
  uint64_t rx_oversize;          // such frames
  uint64_t rx_novlan;            // frames for a VLAN with no stack interface
  // Frames taken from the ring and not yet delivered, in ring order; the
  // delivery under way (its number, 0 when none) and the cycle count at
  // which its thread took its latest frame (all under recv_spinlock).
  mbuf *rx_pend_head;
  mbuf *rx_pend_tail;
  uint64_t rx_deliverer;
  uint64_t rx_deliver_stamp;
  uint64_t rx_deliveries;        // numbers given out
  uint64_t rx_takeovers;         // deliveries taken from a thread that had stopped
  // The order keys of the frames being delivered now, 0 for a free entry
  // (a delivery taken over still holds its frame): a queued frame whose
  // key meets one of them waits behind it (under recv_spinlock).
  uint32_t rx_busy_keys[HSTK_RX_BUSY_MAX];
  int rx_busy;                   // entries in use
  // Moved (under recv_spinlock) when a frame joins the queue or a delivery
  // frees its entry, the only events that can make a queued frame
  // deliverable; rx_idle_gen holds its value when a look found none.
  // Read without the lock by threads deciding whether to look.
  uint32_t rx_gen;
  uint32_t rx_idle_gen;
  // Cycle count at which an application thread last took frames from the
  // port (kept to within a tenth of hstk_rx_app_us); the progress thread
  // leaves such a port to it.
  uint64_t rx_app_seen;
  ifnet *ifps[HSTK_MAX_VLANS];   // stack interface per VLAN id (0: untagged)
};

MALLOC_DECLARE(M_HSTK);

TAILQ_HEAD(hstk_adaptlist_head, dev);
extern hstk_adaptlist_head hstk_adaptlist;
extern int use_hstk;                    // 1 once discovery found adapters
extern os_mutex_area hstk_devlock;
extern dev *hstk_devpolls[HSTK_DEVPOLLS];  // opened devices in order; never cleared

inline dev *ifp_dev(const ifnet *ifp) { return static_cast<dev *>(ifp->if_softc); }
inline bool is_hstk_if(const ifnet *ifp) { return ifp && (ifp->if_drv_flags & IFF_DRV_HSTK); }
inline hstk_ep_t dev_ep(const dev *d) { return __atomic_load_n(&d->hstk, __ATOMIC_ACQUIRE); }
inline dev *devpoll_slot(int i) { return __atomic_load_n(&hstk_devpolls[i], __ATOMIC_ACQUIRE); }

// A receive filter shared by every control block that receives through it.
struct hstk_filter_entry {
  ifnet *ifp;
  int fe_softep;         // soft endpoint (blocking mode), -1 when none
  uint32_t fe_refcount;  // control blocks holding it
  uint32_t laddr;        // network order
  uint32_t faddr;        // always 0: filters are keyed on the local side
  uint16_t lport;        // network order
  uint16_t fport;        // always 0
  uint16_t vlan_tag;     // the interface's tag word
  uint16_t filter_tag;   // the soft endpoint's handle in blocking mode, else 0
  uint8_t ip_proto;      // 6 or 17
};

// A control block's reference to a filter entry.
struct hstk_filter_ptr {
  SLIST_ENTRY(hstk_filter_ptr) mfp_link;
  hstk_filter_entry *mfp_fe;
};

// A multicast join asked for before the socket had a local port.
struct hstk__pending_join {
  ifnet *qpj_ifp;
  uint32_t qpj_mc_addr;  // network order
  SLIST_ENTRY(hstk__pending_join) qpj_next;
};

// ---- if_hstk.cpp ----------------------------------------------------------------------------
int hstk_get_clsize(int mtu);  // cluster size for an MTU, -1 above 16384
dev *lookup_dif(const uint8_t mac[6]);
void hstk_clone_ifnet(const hstk_adapter_addr *mif);
int hstk_ioctl(ifnet *ifp, u_long cmd, caddr_t data);
int add_alias_addr(ifnet *ifp, in_addr_t ipaddr, in_addr_t netmask, in_addr_t broadcast);
int del_addr(ifnet *ifp, in_addr_t ipaddr);
uint32_t netmask_from_len(int len);
ifnet *hstk_if_lookup_byname(const char *name);
ifnet *if_hstk_if_lookup(uint32_t addr);
ifnet *if_hstk_inp_get_mcast_if(inpcb *inp);

// ---- if_hstk_host.cpp ------------------------------------------------------------------------
int hstk_link_change(int change_type, void *record);
int hstk_addr_change(int change_type, void *record);
int hstk_route_change(int change_type, void *record);
int hstk_neigh_change(int change_type, void *record);
void hstk_delete_routes(ifnet *ifp);
void hstk_bonding_change(const char *linkname);
int hstk_is_failover_bond(const char *name, const os_bond_snapshot *bsnap, int *bindex);

// ---- if_hstk_filter.cpp ----------------------------------------------------------------------
int hstk_open_dev(inpcb *inp, ifnet *ifp);
void filter_entry_init(hstk_filter_entry *fe, uint32_t laddr, inpcb *inp, ifnet *ifp, int proto);
int hstk_add_filter(inpcb *inp, hstk_filter_entry *fe);
void hstk_del_filter(hstk_filter_entry *fe);
void hstk_inpif_add_entry(inpcb_if *inf, hstk_filter_entry *fe);
void hstk_inpif_accept_entry(inpcb_if *inf, hstk_filter_entry *fe);
int hstk_inp_do_delayed_joins(inpcb *inp);
int if_hstk_inp_bind(inpcb *inp);
int if_hstk_inp_connect(inpcb *inp, sockaddr *nam);
int if_hstk_inp_listen(inpcb *inp);
int if_hstk_inp_accept(inpcb *head, inpcb *inp);
int if_hstk_inp_mcast_join(inpcb *inp, ifnet *ifp, sockaddr *group);
void if_hstk_inp_mcast_leave(inpcb *inp, ifnet *ifp, sockaddr *group);
void if_hstk_inp_release(inpcb *inp);
int if_hstk_inp_get_poll_fds(inpcb *inp, int *fds, int cap);

// ---- if_hstk_io.cpp --------------------------------------------------------------------------
int hstk_transmit(ifnet *ifp, mbuf *m);
mbuf *hstk_mbuf_alloc(dev *dif, size_t *len_o);
void hstk_mbuf_process(dev *dif, mbuf *m, size_t len);
int hstk_recv_try(dev *dif, mbuf **m_ref);
// The same, for the progress thread.
int hstk_progress_recv_try(dev *dif);
int if_hstk_progress_inf(inpcb_if *inf);
int hstk_if_progress();
// hstk_if_progress as the hook answers: 0 when frames came, else EAGAIN.
int if_hstk_progress_all();
// The progress thread's pass: the ports no application thread took frames
// from in the last hstk_rx_app_us; *more tells whether some port still had
// frames when its share was taken.
int hstk_if_progress_pass(bool *more);
// How long a delivery may stand still (its thread preempted, most likely)
// before another thread that takes frames from the port delivers the rest
// itself, in microseconds.
extern unsigned hstk_rx_stall_us;
// How recently an application thread must have taken frames from a port
// for the progress thread to leave the port to it, in microseconds.
extern unsigned hstk_rx_app_us;
int if_hstk_arp_resolve(ifnet *ifp, mbuf *m, sockaddr *dst, char *mac);
int hstk_if_resolve_mac(hstk_ep_t qep, uint32_t src_ip_addr_be32, uint32_t dst_ip_addr_be32, uint8_t *mac);

// ---- if_hstk_wait.cpp ------------------------------------------------------------------------
int hstk_sleepq_wait(inpcb_if *inf, int tickso, volatile int *progress_flag);
void hstk_wake_if_needed(socket *so, volatile int *flag);
// 0: the flag was clear; EAGAIN: slept (woken, timed out or signalled);
// EINTR: the thread was marked before it could sleep; -1: nothing to sleep
// on (no soft endpoint).
int hstk_block_inf(inpcb_if *inf, volatile int *progress_flag, long timeout_us,
                   const hstk::hstk_shim_context *ctx);
void hstk_if_progress_time(unsigned timeo);
// Installs the socket waits and the progress thread's tick (adapters found).
void hstk_wait_install();

}  // namespace bsd
