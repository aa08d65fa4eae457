// The packet-socket test interface (see if_sim.h).
//
// Callers: unet_init (if_sim_attach_step); the Ethernet layer's output
// (sim_start through the interface's send queue); the receive thread.
// Below: the packet socket (os_host/sim), the Ethernet input.
//
// Any thread that sends may run sim_start: each packet is taken off the
// send queue under the queue's lock, and a chained packet is flattened into
// a buffer of the sending call's own. Received frames longer than a
// cluster are dropped whole, never cut.

#include "bsd/dev/if_sim.h"

#include <cstdlib>
#include <cstring>

#include "bsd/net/ethernet.h"
#include "bsd/net/if.h"
#include "bsd/net/if_types.h"
#include "bsd/net/if_var.h"
#include "bsd/netinet/if_ether.h"
#include "bsd/netinet/in.h"
#include "bsd/netinet/in_var.h"
#include "bsd/sys/malloc.h"
#include "bsd/sys/mbuf.h"
#include "bsd/sys/proc.h"
#include "bsd/sys/sockio.h"
#include "bsd/sys/systm.h"
#include "os_host/os_linux.h"

namespace bsd {

constexpr int SIM_SNDQ_LEN = 10;

void sim_init(void *) {}

void sim_start(ifnet *ifp) {
  auto *sc = static_cast<sim *>(ifp->if_softc);
  for (;;) {
    mbuf *m;
    IF_DEQUEUE(&ifp->if_snd, m);
    if (!m) return;
    int len = m->m_pkthdr.len;
    int error;
    if (!m->m_next) {
      error = packet_send(&sc->handle, mtod(m, void *), static_cast<size_t>(len));
    } else if (len <= SIM_SEND_BUFFER) {
      char frame[SIM_SEND_BUFFER];
      m_copydata(m, 0, len, frame);
      error = packet_send(&sc->handle, frame, static_cast<size_t>(len));
    } else {
      error = -1;
    }
    if (error) {
      printf("packet socket send error\n");
      ifp->if_oerrors++;
    } else {
      ifp->if_opackets++;
    }
    m_freem(m);
  }
}

void sim_input(sim *sc) {
  ifnet *ifp = sc->ifp;
  mbuf *m = nullptr;
  for (;;) {
    if (!m) {
      m = m_getcl(M_DONTWAIT, MT_DATA, M_PKTHDR);
      if (!m) {
        // No buffer: the frame is still taken off the socket, and dropped,
        // so that the socket does not fill while memory is short.
        char scratch[MCLBYTES];
        int n = packet_recv(&sc->handle, scratch, sizeof scratch);
        if (n == -1) break;
        if (n != 0) ifp->if_iqdrops++;
        continue;
      }
    }
    int n = packet_recv(&sc->handle, mtod(m, void *), MCLBYTES);
    if (n == 0) continue;
    if (n == PACKET_RECV_OVERSIZE) {
      ifp->if_ierrors++;
      continue;
    }
    if (n < 0) break;
    m->m_pkthdr.rcvif = ifp;
    m->m_len = m->m_pkthdr.len = n;
    ifp->if_ipackets++;
    ifp->if_input(ifp, m);
    m = nullptr;
  }
  printf("packet_recv error, bailing\n");
  m_freem(m);
}

sim *sim_create(const char *ifname, const sockaddr_in *sin, const uint8_t *mac) {
  ifnet *ifp = if_alloc(IFT_ETHER);
  auto *sc = static_cast<sim *>(kern_malloc(sizeof(sim), M_DEVBUF, M_NOWAIT | M_ZERO));
  if (!ifp || !sc) panic("if_sim: no memory");
  if (packet_init(ifname, &sc->handle) != 0) panic("could not initialize packet socket");
  sc->ifp = ifp;
  std::memcpy(sc->mac_addr, mac, sizeof sc->mac_addr);

  if_initname(ifp, "sim", 0);
  ifp->if_softc = sc;
  ifp->if_mtu = ETHERMTU;
  ifp->if_init = sim_init;
  ifp->if_start = sim_start;
  IFQ_SET_MAXLEN(&ifp->if_snd, SIM_SNDQ_LEN);
  ifp->if_snd.ifq_drv_maxlen = SIM_SNDQ_LEN;
  // Multicast too: group memberships and their reports go over it.
  ifp->if_flags = IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST;
  ether_ifattach(ifp, sc->mac_addr);
  ifp->if_flags |= IFF_UP;
  ifp->if_drv_flags |= IFF_DRV_RUNNING | IFF_DRV_SIM;

  if (sin->sin_addr.s_addr != INADDR_ANY) {
    ifreq ifr{};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifp->if_xname);
    std::memcpy(&ifr.ifr_addr, sin, sizeof *sin);
    int error = in_control(nullptr, SIOCSIFADDR, reinterpret_cast<caddr_t>(&ifr), ifp, curthread);
    if (error) {
      printf("if_sim: cannot assign the address of %s: %d\n", ifname, error);
    } else {
      // The interface has no ioctl entry: ARP learns its address here.
      sockaddr_in addr = *sin;
      ifaddr *ifa = ifa_ifwithaddr(reinterpret_cast<sockaddr *>(&addr));
      if (ifa) {
        arp_ifinit(ifp, ifa);
        ifa_free(ifa);
      }
    }
  }

  if (os_create_thread([](void *arg) -> void * {
        sim_input(static_cast<sim *>(arg));
        return nullptr;
      }, sc) != 0)
    panic("could not create sim_input thread");
  return sc;
}

void if_sim_attach_step() {
  const char *ifname = std::getenv("UNET_IF");
  if (!ifname || !*ifname) return;
  unsigned char mac[6] = {};
  unsigned char host_sin[16] = {};
  sockaddr_in sin = make_sin(INADDR_ANY);
  // An interface that does not exist fails in sim_create, which ends the
  // process; one without an IPv4 address comes up without one.
  if (os_get_addrs(ifname, mac, host_sin) == 0) std::memcpy(&sin.sin_addr, host_sin + 4, 4);
  sim_create(ifname, &sin, mac);
}

}  // namespace bsd
