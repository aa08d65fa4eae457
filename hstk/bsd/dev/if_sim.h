// The packet-socket test interface: with UNET_IF naming a host interface,
// the stack runs over it instead of the adapters, as "sim0" with the host
// interface's MAC and IPv4 address, sending and receiving raw Ethernet
// frames through a packet socket (os_host/sim). A receive thread feeds
// every frame the host interface sees into the stack's Ethernet input.
#pragma once

#include "bsd/sys/kdefs.h"
#include "os_host/sim.h"

namespace bsd {

struct ifnet;
struct sockaddr_in;

// The interface's private record.
struct sim {
  ifnet *ifp;
  uint8_t mac_addr[6];
  os_packet_socket handle;
};

// The largest frame a send copies out of an mbuf chain; a longer one is
// dropped and counted as an output error.
constexpr int SIM_SEND_BUFFER = 10000;

// Creates and starts sim0 on host interface ifname, assigns sin (skipped
// when its address is 0) and starts the receive thread. Failures end the
// process (panic).
sim *sim_create(const char *ifname, const sockaddr_in *sin, const uint8_t *mac);
void sim_init(void *sc);
void sim_start(ifnet *ifp);
// The receive thread's body: until a receive fails.
void sim_input(sim *sc);

// The unet_init step: sim0 on $UNET_IF, when it is set and not empty.
void if_sim_attach_step();

}  // namespace bsd
