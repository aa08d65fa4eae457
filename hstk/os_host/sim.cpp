// The packet socket under the test interface (see sim.h).
//
// The socket is opened for no protocol and bound to the interface with
// ETH_P_ALL, so that no frame of another interface is ever queued on it.
// Frames the host sends out on the interface are not the stack's input:
// the kernel is asked not to deliver them, and any that still arrive are
// skipped by their packet type.

#include "os_host/sim.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>

#include "os_host/os_real.h"

#ifndef PACKET_IGNORE_OUTGOING
#define PACKET_IGNORE_OUTGOING 23
#endif

namespace bsd {

int packet_init(const char *ifname, os_packet_socket *ps) {
  int fd = os_real_socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    perror("socket");
    return -1;
  }
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%.15s", ifname);
  const char *failed = nullptr;
  if (os_real_ioctl(fd, SIOCGIFFLAGS, &ifr) < 0) {
    failed = "ioctl SIOCGIFFLAGS";
  } else {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_PROMISC);
    if (os_real_ioctl(fd, SIOCSIFFLAGS, &ifr) < 0)
      failed = "ioctl SIOCSIFFLAGS";
    else if (os_real_ioctl(fd, SIOCGIFINDEX, &ifr) < 0)
      failed = "ioctl";
  }
  if (!failed) {
    int one = 1;
    (void)os_real_setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);  // best effort
    struct sockaddr_ll sll;
    memset(&sll, 0, sizeof sll);
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = ifr.ifr_ifindex;
    if (os_real_bind(fd, reinterpret_cast<struct sockaddr *>(&sll), sizeof sll) < 0) failed = "bind";
  }
  if (failed) {
    perror(failed);
    os_real_close(fd);
    return -1;
  }
  ps->fd = fd;
  ps->ifindex = ifr.ifr_ifindex;
  return 0;
}

int packet_send(const os_packet_socket *ps, const void *frame, size_t len) {
  struct sockaddr_ll sll;
  memset(&sll, 0, sizeof sll);
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  sll.sll_ifindex = ps->ifindex;
  ssize_t n;
  do {
    n = os_real_sendto(ps->fd, frame, len, 0, reinterpret_cast<struct sockaddr *>(&sll), sizeof sll);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    perror("sendto");
    return -1;
  }
  return static_cast<size_t>(n) == len ? 0 : -1;
}

int packet_recv(const os_packet_socket *ps, void *buf, size_t len) {
  for (;;) {
    struct sockaddr_ll from;
    socklen_t fromlen = sizeof from;
    // MSG_TRUNC: the frame's real length, so a longer one is seen as such.
    ssize_t n = os_real_recvfrom(ps->fd, buf, len, MSG_TRUNC, reinterpret_cast<struct sockaddr *>(&from), &fromlen);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      perror("recvfrom");
      return -1;
    }
    if (from.sll_pkttype == PACKET_OUTGOING) continue;
    if (static_cast<size_t>(n) > len) return PACKET_RECV_OVERSIZE;
    return static_cast<int>(n);
  }
}

}  // namespace bsd
