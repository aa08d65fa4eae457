// Linux socket ioctls on stack sockets (kern/linux_compat.cpp).
#pragma once

#include "bsd/sys/kdefs.h"

namespace bsd {

struct socket;
struct ifnet;

// Linux request numbers (only their low 16 bits count) and layouts; 0,
// an errno value, or ENOIOCTL (-3) for a request not handled here.
int linux_ioctl_socket(socket *so, u_long cmd, void *arg);
// ifp's name as Linux programs see it: "eth%d" for an Ethernet interface.
int linux_ifname(ifnet *ifp, char *buffer, size_t buflen);
// The interface a Linux name means, its stack name copied to bsdname.
ifnet *ifname_linux_to_bsd(const char *lxname, char *bsdname);
int linux_ifconf(void *uifc);

}  // namespace bsd
