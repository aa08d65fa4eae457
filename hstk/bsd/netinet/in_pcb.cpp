// Internet protocol control blocks: allocation, binding (with the choice
// of an ephemeral port), connecting (with the choice of a source address),
// the hash lists through which input finds a block, notification of
// errors, and release. The interface driver is told when a block leaves
// the hash lists (hstk_inp_release), so it gives back the block's
// adapter filters.
//
// Callers: UDP (and TCP). Locks: see netinet/in_pcb.h.

#include <cstring>

#include "bsd/net/route.h"
#include "bsd/netinet/hstk_hooks.h"
#include "bsd/netinet/in_pcb.h"
#include "bsd/netinet/in_var.h"
#include "bsd/netinet/ip_var.h"
#include "bsd/sys/malloc.h"
#include "bsd/sys/mbuf.h"
#include "bsd/sys/proc.h"
#include "bsd/sys/protosw.h"
#include "bsd/sys/socketvar.h"
#include "bsd/sys/sysctl.h"
#include "bsd/sys/systm.h"
#include "bsd/vm/uma.h"

namespace bsd {

// Charged with the two hash tables and the per-port heads of in_pcbinshash. The blocks themselves
// come from the zone in ipi_zone.
MALLOC_DEFINE(M_PCB, "pcb", "protocol control block");

// The low range is written from the top down, 1023 to 600. in_pcbbind_setup swaps the ends when
// first exceeds last, so either order of a pair is accepted.
int ipport_lowfirstauto = IPPORT_RESERVED - 1;  // 1023
int ipport_lowlastauto = IPPORT_RESERVEDSTART;  // 600
int ipport_firstauto = IPPORT_EPHEMERALFIRST;   // 10000
int ipport_lastauto = IPPORT_EPHEMERALLAST;     // 65535
int ipport_hifirstauto = IPPORT_HIFIRSTAUTO;    // 49152
int ipport_hilastauto = IPPORT_HILASTAUTO;      // 65535
int ipport_reservedhigh = IPPORT_RESERVED - 1;  // 1023
int ipport_reservedlow = 0;
// Nonzero starts each ephemeral search at a random port. Zero continues from the last port handed
// out in that range.
int ipport_randomized = 1;

// One handler serves all six range limits. sysctl_handle_int works on the variable behind arg1
// first, then every limit is pulled back into its bounds, whichever one was named. Writing 80 to
// "first", for instance, leaves 1024. The order of first and last is not checked here, since
// binding copes with both.
static int sysctl_net_ipport_check(SYSCTL_HANDLER_ARGS) {
  int error = sysctl_handle_int(oidp, arg1, arg2, req);
  if (error == 0) {
    auto clamp = [](int *v, int lo, int hi) {
      if (*v < lo) *v = lo;
      if (*v > hi) *v = hi;
    };
    // Low ports stay at 1 or above, because port 0 means "not bound" throughout this code, and
    // below the reserved boundary. The other two ranges stay at or above that boundary.
    clamp(&ipport_lowfirstauto, 1, IPPORT_RESERVED - 1);
    clamp(&ipport_lowlastauto, 1, IPPORT_RESERVED - 1);
    clamp(&ipport_firstauto, IPPORT_RESERVED, IPPORT_MAX);
    clamp(&ipport_lastauto, IPPORT_RESERVED, IPPORT_MAX);
    clamp(&ipport_hifirstauto, IPPORT_RESERVED, IPPORT_MAX);
    clamp(&ipport_hilastauto, IPPORT_RESERVED, IPPORT_MAX);
  }
  return error;
}

// ---- the block list ------------------------------------------------------------------------------

void in_pcbinfo_init(inpcbinfo *pcbinfo, const char *name, inpcbhead *listhead, int hash_nelements,
                     int porthash_nelements, const char *inpcbzone_name, uma_zone **zonep, size_t zone_size) {
  INP_INFO_LOCK_INIT(pcbinfo, name);
  pcbinfo->ipi_listhead = listhead;
  LIST_INIT(pcbinfo->ipi_listhead);
  pcbinfo->ipi_count = 0;
  // hashinit returns a table with a power-of-two size and stores size minus one as the mask, which
  // is what the INP_PCBHASH and INP_PCBPORTHASH index macros take.
  pcbinfo->ipi_hashbase = static_cast<inpcbhead *>(hashinit(hash_nelements, M_PCB, &pcbinfo->ipi_hashmask));
  pcbinfo->ipi_porthashbase =
      static_cast<inpcbporthead *>(hashinit(porthash_nelements, M_PCB, &pcbinfo->ipi_porthashmask));
  // With UMA_ZONE_NOFREE the zone keeps its memory when blocks are freed, so it is reused for
  // other blocks and not returned to the system.
  pcbinfo->ipi_zone = uma_zcreate(inpcbzone_name, zone_size, nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR,
                                  UMA_ZONE_NOFREE);
  if (zonep) *zonep = pcbinfo->ipi_zone;
}

// Returns with the new block write-locked, holding one reference, linked on the block list and
// attached to the socket, but on no hash list until a bind or connect gives it a port. The info
// lock must cover the list, the count and the generation.
int in_pcballoc(socket *so, inpcbinfo *pcbinfo) {
  // M_ZERO matters: a zero local address and port are what in_pcbbind and in_pcbconnect take as
  // "unbound", and a clear flag word means "not hashed". M_NOWAIT can fail, and then nothing has
  // been changed.
  auto *inp = static_cast<inpcb *>(uma_zalloc(pcbinfo->ipi_zone, M_NOWAIT | M_ZERO));
  if (!inp) return ENOBUFS;
  inp->inp_pcbinfo = pcbinfo;
  inp->inp_socket = so;
  // The block holds its own reference on the credential, since it can outlive its socket.
  // in_pcbrele drops it.
  inp->inp_cred = crhold(so->so_cred);
  inp->inp_inc.inc_fibnum = static_cast<uint16_t>(so->so_fibnum);
  inp->inp_vflag |= INP_IPV4;
  // The driver's record starts empty (cleared with the block) and unlocked.
  os_spin_init(&inp->inp_if.inpif_block_lock);
  INP_LOCK_INIT(inp, "inp", "inp");
  // Locked before it goes on the list, so a walker that finds the block waits until the caller has
  // finished with it.
  INP_WLOCK(inp);
  LIST_INSERT_HEAD(pcbinfo->ipi_listhead, inp, inp_list);
  pcbinfo->ipi_count++;
  so->so_pcb = inp;
  inp->inp_gencnt = ++pcbinfo->ipi_gencnt;
  inp->inp_refcount = 1;
  return 0;
}

// ---- lookups ------------------------------------------------------------------------------------------

inpcb *in_pcblookup_local(inpcbinfo *pcbinfo, in_addr laddr, u_short lport, int wild_okay, ucred *) {
  inpcb *inp;
  int matchwild = 3, wildcard;
  if (!wild_okay) {
    // An unconnected block has foreign address and port zero, so all such blocks on lport share
    // this one bucket.
    inpcbhead *head = &pcbinfo->ipi_hashbase[INP_PCBHASH(INADDR_ANY, lport, 0, pcbinfo->ipi_hashmask)];
    LIST_FOREACH(inp, head, inp_hash) {
      if (inp->inp_faddr.s_addr == INADDR_ANY && inp->inp_laddr.s_addr == laddr.s_addr && inp->inp_lport == lport)
        return inp;
    }
    return nullptr;
  }
  // The wildcard search must also see connected blocks, which are spread over the main table by
  // foreign address. The port table gathers every hashed block of one local port under one head.
  inpcbporthead *porthash = &pcbinfo->ipi_porthashbase[INP_PCBPORTHASH(lport, pcbinfo->ipi_porthashmask)];
  inpcbport *phd;
  LIST_FOREACH(phd, porthash, phd_hash) {
    if (phd->phd_port == lport) break;
  }
  if (!phd) return nullptr;
  inpcb *match = nullptr;
  LIST_FOREACH(inp, &phd->phd_pcblist, inp_portlist) {
    wildcard = 0;
    if (inp->inp_faddr.s_addr != INADDR_ANY) wildcard++;
    if (inp->inp_laddr.s_addr != INADDR_ANY) {
      if (laddr.s_addr == INADDR_ANY)
        wildcard++;
      else if (inp->inp_laddr.s_addr != laddr.s_addr)
        continue;
    } else if (laddr.s_addr != INADDR_ANY) {
      wildcard++;
    }
    if (wildcard < matchwild) {
      match = inp;
      matchwild = wildcard;
      if (matchwild == 0) break;
    }
  }
  return match;
}

// Looks a block up by its full address pair, as input needs it. Addresses and ports are in network
// order, as stored in the block. The result is neither locked nor referenced here, so the caller's
// lock must keep it alive.
inpcb *in_pcblookup_hash(inpcbinfo *pcbinfo, in_addr faddr, u_int fport_arg, in_addr laddr, u_int lport_arg,
                         int wildcard, ifnet *) {
  auto fport = static_cast<u_short>(fport_arg), lport = static_cast<u_short>(lport_arg);
  inpcb *inp;
  // The connection itself first.
  inpcbhead *head = &pcbinfo->ipi_hashbase[INP_PCBHASH(faddr.s_addr, lport, fport, pcbinfo->ipi_hashmask)];
  LIST_FOREACH(inp, head, inp_hash) {
    if (inp->inp_faddr.s_addr == faddr.s_addr && inp->inp_laddr.s_addr == laddr.s_addr &&
        inp->inp_fport == fport && inp->inp_lport == lport)
      return inp;
  }
  // Then a block bound to the local address, then one bound to any.
  if (wildcard & INPLOOKUP_WILDCARD) {
    inpcb *local_wild = nullptr;
    head = &pcbinfo->ipi_hashbase[INP_PCBHASH(INADDR_ANY, lport, 0, pcbinfo->ipi_hashmask)];
    LIST_FOREACH(inp, head, inp_hash) {
      if (inp->inp_faddr.s_addr == INADDR_ANY && inp->inp_lport == lport) {
        // An exact local address wins at once. A block on "any" is just remembered, because a
        // better one may follow later in the same bucket.
        if (inp->inp_laddr.s_addr == laddr.s_addr) return inp;
        if (inp->inp_laddr.s_addr == INADDR_ANY) local_wild = inp;
      }
    }
    return local_wild;
  }
  return nullptr;
}

// ---- binding ---------------------------------------------------------------------------------------------

int in_pcbbind_setup(inpcb *inp, sockaddr *nam, in_addr_t *laddrp, u_short *lportp, ucred *cred) {
  socket *so = inp->inp_socket;
  inpcbinfo *pcbinfo = inp->inp_pcbinfo;
  in_addr laddr;
  u_short lport = 0;
  int wild = 0, reuseport = so->so_options & SO_REUSEPORT;
  bool has_addrs;
  IN_IFADDR_RLOCK();
  has_addrs = !TAILQ_EMPTY(&V_in_ifaddrhead);
  IN_IFADDR_RUNLOCK();
  if (!has_addrs) return EADDRNOTAVAIL;
  laddr.s_addr = *laddrp;
  if (nam && laddr.s_addr != INADDR_ANY) return EINVAL;
  if (!(so->so_options & (SO_REUSEADDR | SO_REUSEPORT))) wild = INPLOOKUP_WILDCARD;
  if (nam) {
    auto *sin = reinterpret_cast<sockaddr_in *>(nam);
    if (nam->sa_len != sizeof(*sin)) return EINVAL;
    if (sin->sin_port != *lportp) {
      if (*lportp != 0) return EINVAL;
      // Taken now, because the port in the caller's sockaddr is cleared a few lines below.
      lport = sin->sin_port;
    }
    if (IN_MULTICAST(ntohl(sin->sin_addr.s_addr))) {
      // For multicast SO_REUSEADDR means SO_REUSEPORT.
      if (so->so_options & SO_REUSEADDR) reuseport = SO_REUSEADDR | SO_REUSEPORT;
    } else if (sin->sin_addr.s_addr != INADDR_ANY) {
      // Port and padding are cleared so that just the address takes part in the interface lookup.
      // This alters the caller's sockaddr, which is why in_pcbbind tests the port before calling.
      sin->sin_port = 0;
      std::memset(&sin->sin_zero, 0, sizeof(sin->sin_zero));
      // INP_BINDANY lets a socket bind an address that no local interface has.
      if (!(inp->inp_flags & INP_BINDANY) && ifa_ifwithaddr_check(nam) == 0) return EADDRNOTAVAIL;
    }
    laddr = sin->sin_addr;
    if (lport) {
      inpcb *t = in_pcblookup_local(pcbinfo, sin->sin_addr, lport, wild, cred);
      if (t && (t->inp_flags & INP_TIMEWAIT)) {
        // A block in time-wait may have lost its socket. It then offers no reuse options, and the
        // port counts as taken.
        if (!(reuseport & (t->inp_socket ? t->inp_socket->so_options : 0))) return EADDRINUSE;
      } else if (t && !(reuseport & t->inp_socket->so_options)) {
        return EADDRINUSE;
      }
    }
  }
  if (*lportp != 0) lport = *lportp;
  if (lport == 0) {
    u_short first, last, aux, *lastport;
    int count;
    if (inp->inp_flags & INP_HIGHPORT) {
      first = static_cast<u_short>(ipport_hifirstauto);
      last = static_cast<u_short>(ipport_hilastauto);
      lastport = &pcbinfo->ipi_lasthi;
    } else if (inp->inp_flags & INP_LOWPORT) {
      first = static_cast<u_short>(ipport_lowfirstauto);
      last = static_cast<u_short>(ipport_lowlastauto);
      lastport = &pcbinfo->ipi_lastlow;
    } else {
      first = static_cast<u_short>(ipport_firstauto);
      last = static_cast<u_short>(ipport_lastauto);
      lastport = &pcbinfo->ipi_lastport;
    }
    // The default low range arrives as 1023 to 600 and becomes 600 to 1023. The random start and
    // the count below need first to be the smaller.
    if (first > last) {
      aux = first;
      first = last;
      last = aux;
    }
    // The loop increments before it tests, so a start of first to last - 1 makes the first
    // candidate first + 1 to last. The test for equal ends avoids a division by zero.
    if (ipport_randomized && first != last) *lastport = static_cast<u_short>(first + (arc4random() % (last - first)));
    count = last - first;
    do {
      // Allows last - first + 1 tries, one for each port. For 600 to 1023 count starts at 423 and
      // passes the test down to 0, which makes 424 tries.
      if (count-- < 0) return EADDRNOTAVAIL;  // every port in use
      ++*lastport;
      // Also catches the wrap of the 16-bit counter: after 65535 it becomes 0, which is below
      // first, and the search resumes at first.
      if (*lastport < first || *lastport > last) *lastport = first;
      lport = htons(*lastport);
    } while (in_pcblookup_local(pcbinfo, laddr, lport, wild, cred));
  }
  *laddrp = laddr.s_addr;
  *lportp = lport;
  return 0;
}

// Binds a block once: one that already has a port or an address is refused. The setup writes
// straight into the block's fields, which is harmless on error since it stores nothing then.
int in_pcbbind(inpcb *inp, sockaddr *nam, ucred *cred) {
  if (inp->inp_lport != 0 || inp->inp_laddr.s_addr != INADDR_ANY) return EINVAL;
  // Has to be worked out before the setup, which may zero sin_port. Afterwards an explicit port 80
  // would look like an anonymous one.
  int anonport = !nam || reinterpret_cast<sockaddr_in *>(nam)->sin_port == 0;
  int error = in_pcbbind_setup(inp, nam, &inp->inp_laddr.s_addr, &inp->inp_lport, cred);
  if (error) return error;
  // Hashing fails when no port head can be allocated. The address and port are cleared again so
  // that the block reads as unbound and the bind can be retried.
  if (in_pcbinshash(inp) != 0) {
    inp->inp_laddr.s_addr = INADDR_ANY;
    inp->inp_lport = 0;
    return EAGAIN;
  }
  if (anonport) inp->inp_flags |= INP_ANONPORT;
  return 0;
}

// ---- connecting -------------------------------------------------------------------------------------------

// The source address for a unicast destination: the address of the
// interface the route leaves by (or of the directly attached network).
int in_pcbladdr(inpcb *inp, in_addr *faddr, in_addr *laddr, ucred *) {
  int error = 0;
  route sro{};
  *reinterpret_cast<sockaddr_in *>(&sro.ro_dst) = make_sin(faddr->s_addr);
  sockaddr_in sin = make_sin(faddr->s_addr);
  // With SO_DONTROUTE no route is looked up, ro_rt stays null, and the next branch accepts just
  // destinations on directly attached links.
  if (!(inp->inp_socket->so_options & SO_DONTROUTE)) in_rtalloc_ign(&sro, 0, inp->inp_inc.inc_fibnum);
  if (!sro.ro_rt || !sro.ro_rt->rt_ifp) {
    // Tries the far end of a point-to-point link first, then an interface whose network contains
    // the destination.
    in_ifaddr *ia = ifatoia(ifa_ifwithdstaddr(sintosa(&sin)));
    if (!ia) ia = ifatoia(ifa_ifwithnet(sintosa(&sin), 0));
    if (!ia) {
      error = ENETUNREACH;
      goto done;
    }
    laddr->s_addr = ia->ia_addr.sin_addr.s_addr;
    ifa_free(&ia->ia_ifa);
    goto done;
  }
  if (!(sro.ro_rt->rt_ifp->if_flags & IFF_LOOPBACK)) {
    // This address is borrowed from the route, which keeps it alive until RO_RTFREE, so it gets no
    // ifa_free, unlike those found by the ifa_ifwith calls.
    in_ifaddr *ia = ifatoia(sro.ro_rt->rt_ifa);
    laddr->s_addr = ia->ia_addr.sin_addr.s_addr;
    goto done;
  }
  {
    // A route to one of our own addresses: take that interface's address.
    in_ifaddr *ia = ifatoia(ifa_ifwithdstaddr(sintosa(&sin)));
    if (!ia) ia = ifatoia(ifa_ifwithnet(sintosa(&sin), 0));
    if (!ia) ia = ifatoia(ifa_ifwithaddr(sintosa(&sin)));
    if (!ia) {
      error = ENETUNREACH;
      goto done;
    }
    laddr->s_addr = ia->ia_addr.sin_addr.s_addr;
    ifa_free(&ia->ia_ifa);
  }
done:
  // Every path comes through here to drop the route reference. The source address has been copied
  // out by then.
  RO_RTFREE(&sro);
  return error;
}

// The first IPv4 address of ifp, or INADDR_ANY.
static in_addr_t first_addr_of(ifnet *ifp) {
  in_addr_t a = INADDR_ANY;
  IF_ADDR_LOCK(ifp);
  ifaddr *ifa;
  TAILQ_FOREACH(ifa, &ifp->if_addrhead, ifa_link) {
    if (ifa->ifa_addr->sa_family == AF_INET) {
      a = satosin(ifa->ifa_addr)->sin_addr.s_addr;
      break;
    }
  }
  IF_ADDR_UNLOCK(ifp);
  return a;
}

// Works out all four parts of the connection and checks that it is unique, leaving the block's
// addresses and ports alone. The outputs are written on success, except oinpp, which also reports
// the block already using the pair when EADDRINUSE is returned.
int in_pcbconnect_setup(inpcb *inp, sockaddr *nam, in_addr_t *laddrp, u_short *lportp, in_addr_t *faddrp,
                        u_short *fportp, inpcb **oinpp, ucred *cred) {
  auto *sin = reinterpret_cast<sockaddr_in *>(nam);
  in_addr laddr, faddr;
  u_short lport, fport;
  int error;
  if (oinpp) *oinpp = nullptr;
  if (nam->sa_len != sizeof(*sin)) return EINVAL;
  if (sin->sin_family != AF_INET) return EAFNOSUPPORT;
  if (sin->sin_port == 0) return EADDRNOTAVAIL;
  laddr.s_addr = *laddrp;
  lport = *lportp;
  faddr = sin->sin_addr;
  fport = sin->sin_port;
  // The lock covers both the test and the use of the first address, so the entry can't leave the
  // list in between.
  IN_IFADDR_RLOCK();
  if (!TAILQ_EMPTY(&V_in_ifaddrhead)) {
    // The wildcard destination means the primary address; the limited
    // broadcast, the primary interface's broadcast.
    in_ifaddr *first = TAILQ_FIRST(&V_in_ifaddrhead);
    if (faddr.s_addr == INADDR_ANY)
      faddr = first->ia_addr.sin_addr;
    else if (faddr.s_addr == INADDR_BROADCAST && (first->ia_ifp->if_flags & IFF_BROADCAST))
      faddr = first->ia_broadaddr.sin_addr;
  }
  IN_IFADDR_RUNLOCK();
  if (laddr.s_addr == INADDR_ANY) {
    if (IN_MULTICAST(ntohl(faddr.s_addr))) {
      // A group: the address of the multicast interface, never a route's.
      ifnet *ifp = (inp->inp_moptions && inp->inp_moptions->imo_multicast_ifp) ? inp->inp_moptions->imo_multicast_ifp
                                                                               : nullptr;
      if (!ifp) {
        // The driver's answer is kept in the block for later calls. in_pcbpurgeif0 clears it when
        // that interface leaves.
        if (!inp->inp_if.inpif_mcast_if) inp->inp_if.inpif_mcast_if = hstk_inp_get_mcast_if(inp);
        ifp = inp->inp_if.inpif_mcast_if;
      }
      laddr.s_addr = ifp ? first_addr_of(ifp) : INADDR_ANY;
      // A multicast interface without an IPv4 address is an error. Falling back to a route could
      // give an address from a different interface.
      if (laddr.s_addr == INADDR_ANY) return EADDRNOTAVAIL;
    } else {
      error = in_pcbladdr(inp, &faddr, &laddr, cred);
      if (error) return error;
    }
  }
  // Done after the source address is settled, since that is part of the key. Wildcard is 0: a
  // listener on the same port is no conflict, just an identical connection is.
  inpcb *oinp = in_pcblookup_hash(inp->inp_pcbinfo, faddr, fport, laddr, lport, 0, nullptr);
  if (oinp) {
    if (oinpp) *oinpp = oinp;
    return EADDRINUSE;
  }
  if (lport == 0) {
    // nam is null because the bind setup refuses a sockaddr once a local address is set. The port
    // is tested against the source address chosen above.
    error = in_pcbbind_setup(inp, nullptr, &laddr.s_addr, &lport, cred);
    if (error) return error;
  }
  *laddrp = laddr.s_addr;
  *lportp = lport;
  *faddrp = faddr.s_addr;
  *fportp = fport;
  return 0;
}

// Connects a block, binding it on the way if needed. The work is done on local copies, so a failed
// setup leaves the block untouched.
int in_pcbconnect(inpcb *inp, sockaddr *nam, ucred *cred) {
  u_short lport, fport;
  in_addr_t laddr, faddr;
  int anonport, error;
  lport = inp->inp_lport;
  laddr = inp->inp_laddr.s_addr;
  anonport = lport == 0;
  error = in_pcbconnect_setup(inp, nam, &laddr, &lport, &faddr, &fport, nullptr, cred);
  if (error) return error;
  if (inp->inp_laddr.s_addr == INADDR_ANY && inp->inp_lport == 0) {
    inp->inp_lport = lport;
    inp->inp_laddr.s_addr = laddr;
    // An unbound block is on no hash list yet, and in_pcbrehash requires that it is. It is
    // inserted first with the foreign side still zero, which allows a simple undo on failure, then
    // moved below.
    if (in_pcbinshash(inp) != 0) {
      inp->inp_laddr.s_addr = INADDR_ANY;
      inp->inp_lport = 0;
      return EAGAIN;
    }
  } else {
    // The port is unchanged here, because the setup picks one just when it was zero. That keeps
    // the block under the right port head, which in_pcbrehash does not move.
    inp->inp_lport = lport;
    inp->inp_laddr.s_addr = laddr;
  }
  inp->inp_faddr.s_addr = faddr;
  inp->inp_fport = fport;
  // The bucket depends on the foreign address and port, so it must be recomputed after both are
  // set or lookups would miss the block.
  in_pcbrehash(inp);
  if (anonport) inp->inp_flags |= INP_ANONPORT;
  return 0;
}

// Clears the foreign side and moves the block back to the bucket of unconnected blocks. Local
// address and port stay, including a source address chosen by the connect.
void in_pcbdisconnect(inpcb *inp) {
  inp->inp_faddr.s_addr = INADDR_ANY;
  inp->inp_fport = 0;
  in_pcbrehash(inp);
}

// ---- hash lists -----------------------------------------------------------------------------------------

int in_pcbinshash(inpcb *inp) {
  inpcbinfo *pcbinfo = inp->inp_pcbinfo;
  KASSERT(!(inp->inp_flags & INP_INHASHLIST), ("in_pcbinshash: INP_INHASHLIST"));
  inpcbhead *pcbhash = &pcbinfo->ipi_hashbase[INP_PCBHASH(inp->inp_faddr.s_addr, inp->inp_lport, inp->inp_fport,
                                                          pcbinfo->ipi_hashmask)];
  inpcbporthead *pcbporthash = &pcbinfo->ipi_porthashbase[INP_PCBPORTHASH(inp->inp_lport, pcbinfo->ipi_porthashmask)];
  inpcbport *phd;
  LIST_FOREACH(phd, pcbporthash, phd_hash) {
    if (phd->phd_port == inp->inp_lport) break;
  }
  // The first block on a port creates the head, later ones share it, and in_pcbunhash frees it
  // with the last one.
  if (!phd) {
    phd = static_cast<inpcbport *>(kern_malloc(sizeof(inpcbport), M_PCB, M_NOWAIT));
    if (!phd) return ENOBUFS;
    phd->phd_port = inp->inp_lport;
    LIST_INIT(&phd->phd_pcblist);
    LIST_INSERT_HEAD(pcbporthash, phd, phd_hash);
  }
  inp->inp_phd = phd;
  LIST_INSERT_HEAD(&phd->phd_pcblist, inp, inp_portlist);
  LIST_INSERT_HEAD(pcbhash, inp, inp_hash);
  inp->inp_flags |= INP_INHASHLIST;
  // Release order makes the new links visible to a reader that loads the new generation with
  // acquire order.
  __atomic_add_fetch(&pcbinfo->ipi_hashgen, 1, __ATOMIC_RELEASE);
  return 0;
}

// Needed after any change of foreign address or foreign port. The local port must not change while
// the block is hashed, since the port list is not touched.
void in_pcbrehash(inpcb *inp) {
  inpcbinfo *pcbinfo = inp->inp_pcbinfo;
  KASSERT(inp->inp_flags & INP_INHASHLIST, ("in_pcbrehash: !INP_INHASHLIST"));
  inpcbhead *head = &pcbinfo->ipi_hashbase[INP_PCBHASH(inp->inp_faddr.s_addr, inp->inp_lport, inp->inp_fport,
                                                       pcbinfo->ipi_hashmask)];
  LIST_REMOVE(inp, inp_hash);
  LIST_INSERT_HEAD(head, inp, inp_hash);
  __atomic_add_fetch(&pcbinfo->ipi_hashgen, 1, __ATOMIC_RELEASE);
}

// Off the hash lists; the driver gives back what it holds for the block.
static void in_pcbunhash(inpcb *inp) {
  // Makes a second call harmless, as when in_pcbdrop is followed by in_pcbfree.
  if (!(inp->inp_flags & INP_INHASHLIST)) return;
  inpcbport *phd = inp->inp_phd;
  LIST_REMOVE(inp, inp_hash);
  LIST_REMOVE(inp, inp_portlist);
  // An empty head is freed at once. Otherwise heads for ports no longer used would pile up in the
  // table.
  if (!LIST_FIRST(&phd->phd_pcblist)) {
    LIST_REMOVE(phd, phd_hash);
    kern_free(phd, M_PCB);
  }
  inp->inp_flags &= ~INP_INHASHLIST;
  hstk_inp_release(inp);
}

void in_pcbremlists(inpcb *inp) {
  inpcbinfo *pcbinfo = inp->inp_pcbinfo;
  inp->inp_gencnt = ++pcbinfo->ipi_gencnt;
  // A block never hashed (never bound) may still hold multicast joins the
  // driver kept for its bind.
  if (!(inp->inp_flags & INP_INHASHLIST) && !SLIST_EMPTY(&inp->inp_if.inpif_pending_joins)) hstk_inp_release(inp);
  in_pcbunhash(inp);
  LIST_REMOVE(inp, inp_list);
  pcbinfo->ipi_count--;
}

// Frees the port for others and hides the block from input while it stays on the block list with
// its references. in_pcbfree finishes the job later.
void in_pcbdrop(inpcb *inp) {
  inp->inp_flags |= INP_DROPPED;
  in_pcbunhash(inp);
}

// ---- release ------------------------------------------------------------------------------------------------

void in_pcbdetach(inpcb *inp) {
  KASSERT(inp->inp_socket != nullptr, ("in_pcbdetach: inp_socket == NULL"));
  inp->inp_socket->so_pcb = nullptr;
  inp->inp_socket = nullptr;
}

// Keeps the memory valid, not the block in service: it may leave all lists while the reference is
// held. Each call needs a matching in_pcbrele.
void in_pcbref(inpcb *inp) {
  KASSERT(inp->inp_refcount > 0, ("in_pcbref: refcount 0"));
  __atomic_add_fetch(&inp->inp_refcount, 1, __ATOMIC_ACQ_REL);
}

// Block write-locked. 1 when the last reference went (block freed).
int in_pcbrele(inpcb *inp) {
  KASSERT(inp->inp_refcount > 0, ("in_pcbrele: refcount 0"));
  // On 0 the block is still write-locked and the caller must unlock it. On 1 even the lock is
  // gone, so the block may not be touched again.
  if (__atomic_sub_fetch(&inp->inp_refcount, 1, __ATOMIC_ACQ_REL) > 0) return 0;
  KASSERT(inp->inp_socket == nullptr, ("in_pcbrele: inp_socket != NULL"));
  INP_WUNLOCK(inp);
  INP_LOCK_DESTROY(inp);
  crfree(inp->inp_cred);
  uma_zfree(inp->inp_pcbinfo->ipi_zone, inp);
  return 1;
}

// Info and block write-locked; the block is unlocked (or gone) after.
void in_pcbfree(inpcb *inp) {
  KASSERT(inp->inp_socket == nullptr, ("in_pcbfree: inp_socket != NULL"));
  in_pcbremlists(inp);
  if (inp->inp_options) {
    m_free(inp->inp_options);
    inp->inp_options = nullptr;
  }
  RO_RTFREE(&inp->inp4_route);
  if (inp->inp_moptions) {
    inp_freemoptions(inp->inp_moptions);
    inp->inp_moptions = nullptr;
  }
  inp->inp_vflag = 0;
  inp->inp_flags2 |= INP_FREED;
  if (!in_pcbrele(inp)) INP_WUNLOCK(inp);
}

// ---- addresses of a socket -----------------------------------------------------------------------------------

sockaddr *in_sockaddr(in_port_t port, in_addr *addr_p) {
  // M_WAITOK may sleep. The result belongs to the caller, who frees it as M_SONAME.
  auto *sin = static_cast<sockaddr_in *>(kern_malloc(sizeof(sockaddr_in), M_SONAME, M_WAITOK | M_ZERO));
  *sin = make_sin(addr_p->s_addr, port);
  return sintosa(sin);
}

int in_getsockaddr(socket *so, sockaddr **nam) {
  inpcb *inp = sotoinpcb(so);
  if (!inp) return EINVAL;
  // Port and address are copied under one lock so that they belong together. The lock is dropped
  // before in_sockaddr, which may sleep.
  INP_RLOCK(inp);
  in_port_t port = inp->inp_lport;
  in_addr addr = inp->inp_laddr;
  INP_RUNLOCK(inp);
  *nam = in_sockaddr(port, &addr);
  return 0;
}

// An unconnected block is no error here: it yields address and port zero.
int in_getpeeraddr(socket *so, sockaddr **nam) {
  inpcb *inp = sotoinpcb(so);
  if (!inp) return EINVAL;
  INP_RLOCK(inp);
  in_port_t port = inp->inp_fport;
  in_addr addr = inp->inp_faddr;
  INP_RUNLOCK(inp);
  *nam = in_sockaddr(port, &addr);
  return 0;
}

// ---- notification ---------------------------------------------------------------------------------------------

void in_pcbnotifyall(inpcbinfo *pcbinfo, in_addr faddr, int errnum, inpcb *(*notify)(inpcb *, int)) {
  inpcb *inp, *inp_temp;
  INP_INFO_WLOCK(pcbinfo);
  LIST_FOREACH_SAFE(inp, pcbinfo->ipi_listhead, inp_list, inp_temp) {
    INP_WLOCK(inp);
    if (inp->inp_faddr.s_addr != faddr.s_addr || !inp->inp_socket) {
      INP_WUNLOCK(inp);
      continue;
    }
    // A null return from notify means the block is no longer there to unlock. Otherwise it comes
    // back still locked.
    if (notify(inp, errnum)) INP_WUNLOCK(inp);
  }
  INP_INFO_WUNLOCK(pcbinfo);
}

// The interface leaves: memberships and multicast interfaces naming it go.
void in_pcbpurgeif0(inpcbinfo *pcbinfo, ifnet *ifp) {
  inpcb *inp;
  INP_INFO_RLOCK(pcbinfo);
  LIST_FOREACH(inp, pcbinfo->ipi_listhead, inp_list) {
    INP_WLOCK(inp);
    if (inp->inp_if.inpif_mcast_if == ifp) inp->inp_if.inpif_mcast_if = nullptr;
    ip_moptions *imo = inp->inp_moptions;
    if (imo) {
      if (imo->imo_multicast_ifp == ifp) imo->imo_multicast_ifp = nullptr;
      // Memberships on the interface are dropped, the array compacted.
      IN_MULTI_LOCK();
      int gap = 0;
      for (int i = 0; i < imo->imo_num_memberships; i++) {
        if (imo->imo_membership[i]->inm_ifp == ifp) {
          in_leavegroup_locked(imo->imo_membership[i], imo->imo_mfilters ? &imo->imo_mfilters[i] : nullptr);
          if (imo->imo_mfilters) in_srclist_clear(&imo->imo_mfilters[i].imf_srcs);
          gap++;
        } else if (gap != 0) {
          // Entries after a dropped one move down by the number dropped so far. With A, B, C and B
          // on the leaving interface, gap is 1 when C is reached, C moves from slot 2 to slot 1,
          // and the count becomes 2. The filters move in step, as both arrays share an index.
          imo->imo_membership[i - gap] = imo->imo_membership[i];
          if (imo->imo_mfilters) imo->imo_mfilters[i - gap] = imo->imo_mfilters[i];
        }
      }
      imo->imo_num_memberships = static_cast<u_short>(imo->imo_num_memberships - gap);
      IN_MULTI_UNLOCK();
    }
    INP_WUNLOCK(inp);
  }
  INP_INFO_RUNLOCK(pcbinfo);
}

// ---- the pcb list sysctl ---------------------------------------------------------------------------------------

int in_pcblist_sysctl(inpcbinfo *pcbinfo, sysctl_req *req) {
  int error, n;
  xinpgen xig{};
  // A size query gets an estimate with room for growth, an eighth more but at least 10: 100 blocks
  // are reported as 112, 8 blocks as 18. The two extra headers are the leading one and the
  // trailer.
  if (!req->oldptr) {
    n = static_cast<int>(pcbinfo->ipi_count);
    n += imax(n / 8, 10);
    req->oldidx = 2 * sizeof(xig) + static_cast<size_t>(n) * sizeof(xinpcb);
    return 0;
  }
  if (req->newptr) return EPERM;
  if (!pcbinfo->ipi_listhead) {
    // The protocol has not started (a tree registered without the stack).
    xig.xig_len = sizeof xig;
    error = SYSCTL_OUT(req, &xig, sizeof xig);
    // The same empty header serves as trailer, so a reader sees a complete list of no blocks.
    return error ? error : SYSCTL_OUT(req, &xig, sizeof xig);
  }
  INP_INFO_RLOCK(pcbinfo);
  xig.xig_len = sizeof xig;
  xig.xig_count = pcbinfo->ipi_count;
  xig.xig_gen = pcbinfo->ipi_gencnt;
  xig.xig_sogen = so_gencnt;
  error = SYSCTL_OUT(req, &xig, sizeof xig);
  inpcb *inp;
  LIST_FOREACH(inp, pcbinfo->ipi_listhead, inp_list) {
    // A failed copy-out ends the walk and also skips the trailer. The error is returned after the
    // lock is released.
    if (error) break;
    INP_RLOCK(inp);
    auto *xi = static_cast<xinpcb *>(kern_malloc(sizeof(xinpcb), M_TEMP, M_WAITOK | M_ZERO));
    xi->xi_len = sizeof(xinpcb);
    std::memcpy(&xi->xi_inp, inp, sizeof(*inp));
    if (inp->inp_socket) sotoxsocket(inp->inp_socket, &xi->xi_socket);
    xi->xi_inp.inp_gencnt = inp->inp_gencnt;
    INP_RUNLOCK(inp);
    error = SYSCTL_OUT(req, xi, sizeof(xinpcb));
    kern_free(xi, M_TEMP);
  }
  if (!error) {
    // The generation may have moved meanwhile; the trailer tells.
    xig.xig_gen = pcbinfo->ipi_gencnt;
    xig.xig_sogen = so_gencnt;
    xig.xig_count = pcbinfo->ipi_count;
    error = SYSCTL_OUT(req, &xig, sizeof xig);
  }
  INP_INFO_RUNLOCK(pcbinfo);
  return error;
}

SYSCTL_DECL(_net_inet_ip);
SYSCTL_NODE(_net_inet_ip, 101, portrange, CTLFLAG_RW, nullptr, "IP Ports");
SYSCTL_PROC(_net_inet_ip_portrange, OID_AUTO, lowfirst, CTLTYPE_INT | CTLFLAG_RW, &ipport_lowfirstauto, 0, sysctl_net_ipport_check, "I", "");
SYSCTL_PROC(_net_inet_ip_portrange, OID_AUTO, lowlast, CTLTYPE_INT | CTLFLAG_RW, &ipport_lowlastauto, 0, sysctl_net_ipport_check, "I", "");
SYSCTL_PROC(_net_inet_ip_portrange, OID_AUTO, first, CTLTYPE_INT | CTLFLAG_RW, &ipport_firstauto, 0, sysctl_net_ipport_check, "I", "");
SYSCTL_PROC(_net_inet_ip_portrange, OID_AUTO, last, CTLTYPE_INT | CTLFLAG_RW, &ipport_lastauto, 0, sysctl_net_ipport_check, "I", "");
SYSCTL_PROC(_net_inet_ip_portrange, OID_AUTO, hifirst, CTLTYPE_INT | CTLFLAG_RW, &ipport_hifirstauto, 0, sysctl_net_ipport_check, "I", "");
SYSCTL_PROC(_net_inet_ip_portrange, OID_AUTO, hilast, CTLTYPE_INT | CTLFLAG_RW, &ipport_hilastauto, 0, sysctl_net_ipport_check, "I", "");
// Bypasses the range handler, since any nonzero value just means "on".
SYSCTL_INT(_net_inet_ip_portrange, OID_AUTO, randomized, CTLFLAG_RW, &ipport_randomized, 0, "Enable random port allocation");
SYSCTL_SET(in_pcb_sysctls, &sysctl___net_inet_ip_portrange, &sysctl___net_inet_ip_portrange_lowfirst,
           &sysctl___net_inet_ip_portrange_lowlast, &sysctl___net_inet_ip_portrange_first,
           &sysctl___net_inet_ip_portrange_last, &sysctl___net_inet_ip_portrange_hifirst,
           &sysctl___net_inet_ip_portrange_hilast, &sysctl___net_inet_ip_portrange_randomized);

}  // namespace bsd
