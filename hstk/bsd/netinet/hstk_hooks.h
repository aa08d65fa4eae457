// The stack's calls into the interface driver. The protocol code calls the
// hstk_* functions below at the points where a socket's reception through
// the adapters is decided (bind, connect, listen, accept, multicast join
// and leave, release of the block) and where the driver serves the stack
// (next-hop resolution, receive progress, the default multicast
// interface). The driver installs its operations with hstk_set_hooks;
// until it does, every socket is let through (0), nothing is recorded,
// resolution uses the stack's own ARP and a non-blocking receive finds no
// progress to make (EAGAIN).
//
// Result convention of the socket hooks: 0 when the socket is carried,
// EHOSTUNREACH (113) when it cannot be (the caller keeps it off the
// adapters), another errno for a failure.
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

}  // namespace bsd
