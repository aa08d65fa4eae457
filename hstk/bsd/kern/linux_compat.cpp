// Linux socket ioctls on stack sockets: Linux request numbers and
// interface requests (40-byte ifreq with a 16-bit address family) are
// translated to the stack's, and interface names too: "ethN" names the
// N-th Ethernet interface, unless an interface has that very name.
//
// Caller: the socket-call layer (bsd_socket_ioctl). Result: 0 or an errno
// value, or ENOIOCTL for a request handled nowhere here.

#include <cstdlib>
#include <cstring>

#include "bsd/kern/linux_compat.h"
#include "bsd/net/if_dl.h"
#include "bsd/net/if_types.h"
#include "bsd/net/if_var.h"
#include "bsd/netinet/in.h"
#include "bsd/sys/malloc.h"
#include "bsd/sys/mbuf.h"
#include "bsd/sys/proc.h"
#include "bsd/sys/socketvar.h"
#include "bsd/sys/sockio.h"
#include "bsd/sys/systm.h"

namespace bsd {

namespace {

constexpr int LINUX_IFNAMSIZ = 16;
constexpr size_t LINUX_IFREQ_SIZE = 40;
constexpr size_t LINUX_IFCONF_MAX = 131072;
constexpr uint16_t LINUX_ARPHRD_ETHER = 1;
constexpr uint16_t LINUX_ARPHRD_LOOPBACK = 772;
constexpr uint16_t LINUX_AF_INET = 2;

// The Linux interface request: name, then 24 bytes of request data.
struct l_ifreq {
  char ifr_name[LINUX_IFNAMSIZ];
  union {
    struct {
      uint16_t sa_family;
      char sa_data[14];
    } ifru_addr;
    short ifru_flags;
    int ifru_ivalue;
    int ifru_mtu;
    char pad[24];
  } ifr_ifru;
};
static_assert(sizeof(l_ifreq) == LINUX_IFREQ_SIZE, "Linux ifreq layout");

struct l_ifconf {
  int ifc_len;
  int pad;
  char *lifc_buf;
};
static_assert(sizeof(l_ifconf) == 16, "Linux ifconf layout");

bool is_eth(const ifnet *ifp) { return ifp->if_type == IFT_ETHER; }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

int linux_ifname(ifnet *ifp, char *buffer, size_t buflen) {
  if (!is_eth(ifp)) return snprintf(buffer, buflen, "%s", ifp->if_xname);
  int ethno = 0;
  IFNET_RLOCK_NOSLEEP();
  ifnet *it;
  TAILQ_FOREACH(it, &V_ifnet, if_link) {
    if (it == ifp) break;
    if (is_eth(it)) ethno++;
  }
  IFNET_RUNLOCK_NOSLEEP();
  return snprintf(buffer, buflen, "eth%d", ethno);
}

ifnet *ifname_linux_to_bsd(const char *lxname, char *bsdname) {
  char name[LINUX_IFNAMSIZ + 1];
  std::memcpy(name, lxname, LINUX_IFNAMSIZ);
  name[LINUX_IFNAMSIZ] = '\0';
  ifnet *ifp = nullptr;
  // An interface with this very name wins over any "ethN" reading.
  IFNET_RLOCK_NOSLEEP();
  TAILQ_FOREACH(ifp, &V_ifnet, if_link) {
    if (std::strncmp(ifp->if_xname, name, LINUX_IFNAMSIZ) == 0) break;
  }
  IFNET_RUNLOCK_NOSLEEP();
  if (!ifp) {
    int len;
    for (len = 0; len < LINUX_IFNAMSIZ; ++len)
      if (!is_alpha(name[len])) break;
    if (len == 0 || len == LINUX_IFNAMSIZ) return nullptr;
    char *ep;
    unsigned long unit = std::strtoul(name + len, &ep, 10);
    if (ep == name + len || ep >= name + LINUX_IFNAMSIZ) return nullptr;
    if (len != 3 || std::strncmp(name, "eth", 3) != 0) return nullptr;
    unsigned long index = 0;
    IFNET_RLOCK_NOSLEEP();
    TAILQ_FOREACH(ifp, &V_ifnet, if_link) {
      if (is_eth(ifp) && unit == index++) break;
    }
    IFNET_RUNLOCK_NOSLEEP();
  }
  if (ifp && bsdname) {
    std::memset(bsdname, 0, IFNAMSIZ);
    std::memcpy(bsdname, ifp->if_xname, strnlen(ifp->if_xname, IFNAMSIZ - 1));
  }
  return ifp;
}

// Records of 40 bytes, one per IPv4 address (one with no address for an
// interface without any), each with the interface's own name; as many
// whole records as the caller's buffer holds.
int linux_ifconf(void *uifc) {
  l_ifconf ifc;
  std::memcpy(&ifc, uifc, sizeof ifc);
  size_t count = 0, nointf = 0;
  ifnet *ifp;
  IFNET_RLOCK_NOSLEEP();
  TAILQ_FOREACH(ifp, &V_ifnet, if_link) {
    size_t addrs = 0;
    IF_ADDR_LOCK(ifp);
    ifaddr *ifa;
    TAILQ_FOREACH(ifa, &ifp->if_addrhead, ifa_link) {
      if (ifa->ifa_addr->sa_family == AF_INET) addrs++;
    }
    IF_ADDR_UNLOCK(ifp);
    count += addrs;
    if (!addrs) nointf++;
  }
  IFNET_RUNLOCK_NOSLEEP();
  if (!ifc.lifc_buf) {
    ifc.ifc_len = static_cast<int>(count * LINUX_IFREQ_SIZE);
    std::memcpy(uifc, &ifc, sizeof ifc);
    return 0;
  }
  if (ifc.ifc_len <= 0) return EINVAL;
  size_t room = (count + nointf + 8) * LINUX_IFREQ_SIZE;
  if (room > LINUX_IFCONF_MAX) room = LINUX_IFCONF_MAX;
  auto *buf = static_cast<char *>(kern_malloc(room, M_TEMP, M_WAITOK | M_ZERO));
  size_t used = 0;
  IFNET_RLOCK_NOSLEEP();
  TAILQ_FOREACH(ifp, &V_ifnet, if_link) {
    l_ifreq ifr{};
    std::memcpy(ifr.ifr_name, ifp->if_xname, strnlen(ifp->if_xname, LINUX_IFNAMSIZ - 1));
    int addrs = 0;
    IF_ADDR_LOCK(ifp);
    ifaddr *ifa;
    TAILQ_FOREACH(ifa, &ifp->if_addrhead, ifa_link) {
      if (ifa->ifa_addr->sa_family != AF_INET) continue;
      addrs++;
      ifr.ifr_ifru.ifru_addr.sa_family = LINUX_AF_INET;
      std::memcpy(ifr.ifr_ifru.ifru_addr.sa_data, ifa->ifa_addr->sa_data, sizeof(ifr.ifr_ifru.ifru_addr.sa_data));
      if (used + LINUX_IFREQ_SIZE <= room) {
        std::memcpy(buf + used, &ifr, LINUX_IFREQ_SIZE);
        used += LINUX_IFREQ_SIZE;
      }
    }
    IF_ADDR_UNLOCK(ifp);
    if (!addrs) {
      std::memset(&ifr.ifr_ifru, 0, sizeof(ifr.ifr_ifru));
      if (used + LINUX_IFREQ_SIZE <= room) {
        std::memcpy(buf + used, &ifr, LINUX_IFREQ_SIZE);
        used += LINUX_IFREQ_SIZE;
      }
    }
  }
  IFNET_RUNLOCK_NOSLEEP();
  size_t fit = static_cast<size_t>(ifc.ifc_len) / LINUX_IFREQ_SIZE * LINUX_IFREQ_SIZE;
  if (fit > used) fit = used;
  std::memcpy(ifc.lifc_buf, buf, fit);
  kern_free(buf, M_TEMP);
  ifc.ifc_len = static_cast<int>(fit);
  std::memcpy(uifc, &ifc, sizeof ifc);
  return 0;
}

// ---- requests on one interface ------------------------------------------------------------------

static void bsd_to_linux_ifreq(l_ifreq *lifr) {
  // The stack's 8-bit length and family become Linux's 16-bit family.
  auto *sa = reinterpret_cast<const sockaddr *>(&lifr->ifr_ifru.ifru_addr);
  uint16_t family = sa->sa_family;
  lifr->ifr_ifru.ifru_addr.sa_family = family;
}

static int linux_gifflags(ifnet *ifp, l_ifreq *lifr) {
  int flags = (ifp->if_flags | ifp->if_drv_flags) & 0xffff;
  flags &= 0x83df;  // no Linux equivalent: smart, oactive, simplex, link0-2
  if (flags & IFF_MULTICAST) {
    flags &= ~IFF_MULTICAST;
    flags |= 0x1000;
  }
  lifr->ifr_ifru.ifru_flags = static_cast<short>(flags);
  return 0;
}

static int linux_gifhwaddr(ifnet *ifp, l_ifreq *lifr) {
  if (ifp->if_type == IFT_LOOP) {
    std::memset(&lifr->ifr_ifru.ifru_addr, 0, sizeof(lifr->ifr_ifru.ifru_addr));
    lifr->ifr_ifru.ifru_addr.sa_family = LINUX_ARPHRD_LOOPBACK;
    return 0;
  }
  if (ifp->if_type != IFT_ETHER || !ifp->if_addr) return ENOENT;
  auto *sdl = reinterpret_cast<sockaddr_dl *>(ifp->if_addr->ifa_addr);
  if (sdl->sdl_family != AF_LINK || sdl->sdl_type != IFT_ETHER) return ENOENT;
  std::memset(&lifr->ifr_ifru.ifru_addr, 0, sizeof(lifr->ifr_ifru.ifru_addr));
  lifr->ifr_ifru.ifru_addr.sa_family = LINUX_ARPHRD_ETHER;
  std::memcpy(lifr->ifr_ifru.ifru_addr.sa_data, LLADDR(sdl), 6);
  return 0;
}

// SIOCINQ (FIONREAD) and SIOCOUTQ as Linux answers them: a listener has
// no queues to tell (EINVAL); a stream socket tells every byte waiting to
// be read, and every byte the peer has not acknowledged yet (the send
// buffer holds exactly those); a datagram socket tells the length of its
// next datagram alone (0 for an empty one as for none).
static int linux_queued(socket *so, bool in, void *arg) {
  if (so->so_options & SO_ACCEPTCONN) return EINVAL;
  if (!in) return soo_ioctl(so, FIONWRITE, arg, nullptr, curthread);
  if (so->so_type == SOCK_STREAM) return soo_ioctl(so, FIONREAD, arg, nullptr, curthread);
  int next = 0;
  SOCKBUF_LOCK(&so->so_rcv);
  for (mbuf *m = so->so_rcv.sb_mb; m; m = m->m_next)
    if (m->m_type == MT_DATA || m->m_type == MT_OOBDATA) next += m->m_len;
  SOCKBUF_UNLOCK(&so->so_rcv);
  std::memcpy(arg, &next, sizeof next);
  return 0;
}

enum class After { Nothing, Addr, Index };

int linux_ioctl_socket(socket *so, u_long cmd_arg, void *arg) {
  u_int cmd = cmd_arg & 0xffff;
  switch (cmd) {
    case 0x541b: return linux_queued(so, true, arg);   // FIONREAD, SIOCINQ
    case 0x5411: return linux_queued(so, false, arg);  // SIOCOUTQ, TIOCOUTQ
    case 0x5421: return soo_ioctl(so, FIONBIO, arg, nullptr, curthread);
    case 0x8901: return soo_ioctl(so, FIOSETOWN, arg, nullptr, curthread);
    case 0x8902: return soo_ioctl(so, SIOCSPGRP, arg, nullptr, curthread);
    case 0x8903: return soo_ioctl(so, FIOGETOWN, arg, nullptr, curthread);
    case 0x8904: return soo_ioctl(so, SIOCGPGRP, arg, nullptr, curthread);
    case 0x8905: return soo_ioctl(so, SIOCATMARK, arg, nullptr, curthread);
    case 0x8912: return linux_ifconf(arg);
    case 0x8938: return 0;  // SIOCGIFCOUNT
    case 0x8931: return soo_ioctl(so, SIOCADDMULTI, arg, nullptr, curthread);
    case 0x8932: return soo_ioctl(so, SIOCDELMULTI, arg, nullptr, curthread);
    // SIOCSIFADDR: addresses follow the host's; success would claim a change
    // that never happens.
    case 0x8916: return EOPNOTSUPP;
    default: break;
  }
  u_long stack_cmd = 0;
  After after = After::Nothing;
  switch (cmd) {
    case 0x8913: break;  // SIOCGIFFLAGS
    case 0x8915: stack_cmd = SIOCGIFADDR; after = After::Addr; break;
    case 0x8917: stack_cmd = SIOCGIFDSTADDR; after = After::Addr; break;
    case 0x8919: stack_cmd = SIOCGIFBRDADDR; after = After::Addr; break;
    case 0x891b: stack_cmd = SIOCGIFNETMASK; after = After::Addr; break;
    case 0x8921: stack_cmd = SIOCGIFMTU; break;
    case 0x8922: stack_cmd = SIOCSIFMTU; break;
    case 0x8927: break;  // SIOCGIFHWADDR
    case 0x8933: stack_cmd = SIOCGIFINDEX; after = After::Index; break;
    case 0x89f0: stack_cmd = SIOCGPRIVATE_0; break;
    case 0x89f1: stack_cmd = SIOCGPRIVATE_1; break;
    default: return ENOIOCTL;  // SIOCSIFNETMASK, SIOCSIFNAME, SIOCSIFHWADDR and the rest
  }
  l_ifreq lifr;
  std::memcpy(&lifr, arg, sizeof lifr);
  char lxname[LINUX_IFNAMSIZ];
  std::memcpy(lxname, lifr.ifr_name, LINUX_IFNAMSIZ);
  char bsdname[IFNAMSIZ];
  ifnet *ifp = ifname_linux_to_bsd(lxname, bsdname);
  if (!ifp) return EINVAL;
  int error = 0;
  if (cmd == 0x8913) {
    error = linux_gifflags(ifp, &lifr);
  } else if (cmd == 0x8927) {
    error = linux_gifhwaddr(ifp, &lifr);
  } else {
    // The stack's request runs on the same bytes under the stack's name.
    std::memcpy(lifr.ifr_name, bsdname, IFNAMSIZ);
    error = soo_ioctl(so, stack_cmd, &lifr, nullptr, curthread);
    if (error == 0 && after == After::Addr) bsd_to_linux_ifreq(&lifr);
    if (error == 0 && after == After::Index) {
      // The stack writes a short; Linux reads an int.
      int index = static_cast<u_short>(reinterpret_cast<ifreq *>(&lifr)->ifr_index);
      lifr.ifr_ifru.ifru_ivalue = index;
    }
  }
  std::memcpy(lifr.ifr_name, lxname, LINUX_IFNAMSIZ);
  if (error == 0) std::memcpy(arg, &lifr, sizeof lifr);
  return error;
}

}  // namespace bsd
