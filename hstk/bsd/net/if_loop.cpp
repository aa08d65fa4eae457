// The loopback interface lo0 (a cloner, "lo"). Its output goes to the
// protocol's netisr queue, which nothing drains in this stack: packets to
// the stack's own addresses are never delivered.
//
// Caller: the module's start-up hook; ip_output for routes through lo0.

#include "bsd/net/if_clone.h"
#include "bsd/net/if_types.h"
#include "bsd/net/if_var.h"
#include "bsd/net/netisr.h"
#include "bsd/net/route.h"
#include "bsd/sys/malloc.h"
#include "bsd/sys/mbuf.h"
#include "bsd/sys/module.h"
#include "bsd/sys/sockio.h"
#include "bsd/sys/systm.h"

namespace bsd {

// Turns outgoing packets around: looutput checks the route and counts the packet, then if_simloop
// marks it as received on the same interface and queues it for IPv4 input. The module's load event
// attaches the cloner, whose create hook wires in the output and ioctl handlers. The packet is
// consumed whatever looutput returns, so a caller must not touch it afterwards.
constexpr int LOMTU = 16384;

int looutput(ifnet *ifp, mbuf *m, sockaddr *dst, route *ro);
int if_simloop(ifnet *ifp, mbuf *m, int af, int hlen);

static int loioctl(ifnet *ifp, u_long cmd, caddr_t data) {
  auto *ifr = reinterpret_cast<ifreq *>(data);
  switch (cmd) {
    case SIOCSIFADDR:
      // Assigning an address is what brings the interface up; lo_clone_create leaves IFF_UP clear.
      ifp->if_flags |= IFF_UP;
      ifp->if_drv_flags |= IFF_DRV_RUNNING;
      return 0;
    case SIOCADDMULTI:
    case SIOCDELMULTI:
      if (!ifr) return 0;
      return ifr->ifr_addr.sa_family == AF_INET ? 0 : EAFNOSUPPORT;
    case SIOCSIFMTU:
      ifp->if_mtu = static_cast<u_long>(ifr->ifr_mtu);
      return 0;
    case SIOCSIFFLAGS:
      return 0;
    default:
      return EINVAL;
  }
}

int looutput(ifnet *ifp, mbuf *m, sockaddr *dst, route *ro) {
  rtentry *rt = ro ? ro->ro_rt : nullptr;
  // Refused packets are not counted as output. With both flags set blackhole wins and the drop
  // reports success; a reject alone gives an error that depends on RTF_HOST.
  if (rt && (rt->rt_flags & (RTF_REJECT | RTF_BLACKHOLE))) {
    m_freem(m);
    return (rt->rt_flags & RTF_BLACKHOLE) ? 0 : (rt->rt_flags & RTF_HOST) ? EHOSTUNREACH : ENETUNREACH;
  }
  ifp->if_opackets++;
  ifp->if_obytes += static_cast<u_long>(m->m_pkthdr.len);
  return if_simloop(ifp, m, dst->sa_family, 0);
}

int if_simloop(ifnet *ifp, mbuf *m, int af, int hlen) {
  m_tag_delete_nonpersistent(m);
  m->m_pkthdr.rcvif = ifp;
  // The leading hlen bytes are cut before the input count: 1014 bytes with hlen 14 add 1000 to
  // if_ibytes.
  if (hlen > 0) {
    m_adj(m, hlen);
    if (!m) return 0;
  }
  u_int isr;
  switch (af) {
    case AF_INET:
      isr = NETISR_IP;
      break;
    default:
      printf("if_simloop: can't handle af=%d\n", af);
      m_freem(m);
      return EAFNOSUPPORT;
  }
  ifp->if_ipackets++;
  ifp->if_ibytes += static_cast<u_long>(m->m_pkthdr.len);
  // A full queue frees m itself, so there is nothing to release here.
  netisr_queue(isr, m);
  return 0;
}

static int lo_clone_create(if_clone *, int unit, caddr_t) {
  ifnet *ifp = if_alloc(IFT_LOOP);
  if_initname(ifp, "lo", unit);
  ifp->if_mtu = LOMTU;
  ifp->if_flags = IFF_LOOPBACK | IFF_MULTICAST;
  ifp->if_ioctl = loioctl;
  ifp->if_output = looutput;
  IFQ_SET_MAXLEN(&ifp->if_snd, IFQ_MAXLEN);
  ifp->if_capabilities = ifp->if_capenable = IFCAP_HWCSUM;
  // The handlers are set first, because if_attach makes the interface visible to others.
  if_attach(ifp);
  bpfattach(ifp, DLT_NULL, sizeof(u_int32_t));
  if (!V_loif) V_loif = ifp;
  return 0;
}

static void lo_clone_destroy(ifnet *ifp) {
  KASSERT(V_loif != ifp, ("lo_clone_destroy: cannot destroy lo0"));
  bpfdetach(ifp);
  if_detach(ifp);
  if_free(ifp);
}

static ifc_simple_data lo_cloner_data = {1, lo_clone_create, lo_clone_destroy};
static if_clone lo_cloner = {{nullptr, nullptr}, "lo", IF_MAXUNIT, nullptr, 0, &lo_cloner_data,
                             ifc_simple_attach, ifc_simple_match, ifc_simple_create, ifc_simple_destroy,
                             0, {}, {nullptr}};

static int loop_modevent(module_t, int type, void *) {
  switch (type) {
    case MOD_LOAD:
      if_clone_attach(&lo_cloner);
      return 0;
    case MOD_UNLOAD:
      return EBUSY;  // lo0 stays
    default:
      return EOPNOTSUPP;
  }
}

// A const at namespace scope has internal linkage by default; this declaration makes loop_mod
// visible to other files.
extern const moduledata loop_mod;
const moduledata loop_mod = {"if_lo", loop_modevent, nullptr};

}  // namespace bsd
