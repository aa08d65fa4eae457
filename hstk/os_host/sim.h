// The packet socket under the test interface: raw Ethernet frames to and
// from one host interface. Plain C types, for the stack's side (dev/if_sim).
#pragma once

#include <cstddef>

namespace bsd {

// The interface index and the descriptor, each whole (a packed handle
// cannot hold indexes of 128 and up).
struct os_packet_socket {
  int fd = -1;
  int ifindex = 0;
};

// Opens a packet socket on ifname (name cut to 15 characters), puts the
// interface into promiscuous mode and binds to it; frames the host itself
// sends are not received. 0, or -1 with the failing step printed.
int packet_init(const char *ifname, os_packet_socket *ps);

// Sends one whole frame. 0 when all len bytes went out, else -1 (the
// system error printed with "sendto").
int packet_send(const os_packet_socket *ps, const void *frame, size_t len);

// Receives one frame of at most len bytes: its length; 0 when there was
// none (EAGAIN); PACKET_RECV_OVERSIZE when the frame was longer than len
// (it is dropped whole); -1 on any other error (printed with "recvfrom").
constexpr int PACKET_RECV_OVERSIZE = -2;
int packet_recv(const os_packet_socket *ps, void *buf, size_t len);

}  // namespace bsd
