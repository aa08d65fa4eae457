// The stack's calls into the interface driver. The protocol code calls the
// hstk_* functions below at the points where a socket's reception through
// the adapters is decided (bind, connect, listen, accept, multicast join
// and leave, release of the block) and where the driver serves the stack
// (next-hop resolution, receive progress, the default multicast
// interface, the descriptors a blocked caller must watch). The driver
// installs its operations with hstk_set_hooks; until it does, every socket
// is let through (0) (with the packet-socket test interface attached: every
// socket on it, and none bound or routed elsewhere), nothing is recorded,
// resolution uses the stack's own ARP and a non-blocking receive finds no
// progress to make (EAGAIN).
//
// Result convention of the socket hooks: 0 when the socket is carried,
// EHOSTUNREACH (113) when it cannot be (the caller keeps it off the
// adapters), another errno for a failure.
//
// The adapter driver (dev/if_hstk*) answers them so:
//   inp_bind (udp_bind, implicit bind in udp_output; block locked): an
//     excluded UDP port or an address no adapter interface holds -> 113; a
//     multicast address installs nothing; the wildcard takes a filter on
//     every adapter address. Then the joins asked before the bind are made.
//   inp_connect (tcp_connect, after both ends are set; the block locked,
//     tcbinfo not held by tcp_usr_connect): an excluded foreign
//     port, no route, a route off the adapters, or a local address other
//     than the port's primary one -> 113; else one filter on the local
//     address and port. ENETUNREACH when the endpoint cannot be opened.
//   inp_listen (first listen): as inp_bind for TCP (no joins).
//   inp_accept (syncache, list lock held): the new block shares the
//     listener's filter on the arrival interface; 113 when the listener
//     holds none there (its address moved): abort the connection.
//   inp_mcast_join / inp_mcast_leave: a group filter on the socket's port,
//     or the join is kept until the bind; 113 for a non-adapter interface.
//   inp_release (the block leaves the hash lists or is freed): drops every
//     filter reference and forgets the interfaces; safe to call twice.
//   progress_inf: one receive pass over the block's adapter interfaces;
//     frames are delivered with no driver lock held, so a pass may
//     deliver to the very block it serves.
//   progress_all: one bounded receive pass over every open device (the
//     wait for the connections' last bytes at process exit).
//   inp_get_poll_fds: the soft-endpoint descriptors (blocking mode) of the
//     block's filters, at most cap of them; the number stored.
#pragma once

#include "bsd/sys/kdefs.h"

namespace bsd {

struct inpcb;
struct inpcb_if;
struct ifnet;
struct mbuf;
struct sockaddr;

struct hstk_hooks {
  int (*inp_bind)(inpcb *inp);
  int (*inp_connect)(inpcb *inp, sockaddr *nam);
  int (*inp_listen)(inpcb *inp);
  int (*inp_accept)(inpcb *head, inpcb *inp);
  int (*inp_mcast_join)(inpcb *inp, ifnet *ifp, sockaddr *group);
  void (*inp_mcast_leave)(inpcb *inp, ifnet *ifp, sockaddr *group);
  void (*inp_release)(inpcb *inp);
  // The interface that carries the block's multicast by default.
  ifnet *(*inp_get_mcast_if)(inpcb *inp);
  // The adapter interface holding addr (network order), or null.
  ifnet *(*if_lookup)(uint32_t addr);
  // Next-hop MAC of an adapter interface (IFF_DRV_HSTK); 0 or errno.
  int (*arp_resolve)(ifnet *ifp, mbuf *m, sockaddr *dst, char *mac);
  // One receive pass over the block's interfaces: 0 frames came, EAGAIN none.
  int (*progress_inf)(inpcb_if *inf);
  int (*inp_get_poll_fds)(inpcb *inp, int *fds, int cap) = nullptr;
  // One bounded receive pass over every adapter device: 0 frames came,
  // EAGAIN none.
  int (*progress_all)() = nullptr;
};

void hstk_set_hooks(const hstk_hooks *hooks);

int hstk_inp_bind(inpcb *inp);
int hstk_inp_connect(inpcb *inp, sockaddr *nam);
int hstk_inp_listen(inpcb *inp);
int hstk_inp_accept(inpcb *head, inpcb *inp);
int hstk_inp_mcast_join(inpcb *inp, ifnet *ifp, sockaddr *group);
void hstk_inp_mcast_leave(inpcb *inp, ifnet *ifp, sockaddr *group);
void hstk_inp_release(inpcb *inp);
ifnet *hstk_inp_get_mcast_if(inpcb *inp);
ifnet *hstk_if_lookup(uint32_t addr);
// Whether arpresolve hands ifp's resolution to the driver.
bool hstk_arp_by_driver(const ifnet *ifp);
int hstk_arp_resolve(ifnet *ifp, mbuf *m, sockaddr *dst, char *mac);
int hstk_progress_inf(inpcb_if *inf);
int hstk_progress_all();
// 0 without a driver (nothing to watch).
int hstk_inp_get_poll_fds(inpcb *inp, int *fds, int cap);

}  // namespace bsd
