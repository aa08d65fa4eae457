// The served process's stack socket: the loopback interface gets
// 127.0.0.1/8 (once), then a UDP socket of the stack is bound to that
// address and the port, and kept open for the process's life. The process
// has no adapters, whose driver would refuse a socket on the loopback
// address: the stack carries it without the driver.

#include <cstdio>

#include "bsd/net/if_var.h"
#include "bsd/netinet/hstk_hooks.h"
#include "bsd/netinet/in_var.h"
#include "bsd/sys/proc.h"
#include "bsd/sys/socketvar.h"
#include "bsd/sys/sockio.h"

int child_bind_udp(int port) {
  static bool addressed = false;
  const bsd::in_addr_t loopback = bsd::htonl(0x7f000001);
  if (!addressed) {
    bsd::in_aliasreq ifra{};
    std::snprintf(ifra.ifra_name, sizeof ifra.ifra_name, "%s", bsd::V_loif->if_xname);
    ifra.ifra_addr = bsd::make_sin(loopback);
    ifra.ifra_mask = bsd::make_sin(bsd::htonl(0xff000000));
    int error = bsd::in_control(nullptr, bsd::SIOCAIFADDR, reinterpret_cast<bsd::caddr_t>(&ifra), bsd::V_loif, nullptr);
    if (error) return error;
    addressed = true;
  }
  bsd::hstk_set_hooks(nullptr);
  bsd::socket *so = nullptr;
  int error = bsd::socreate(bsd::AF_INET, &so, bsd::SOCK_DGRAM, 0, curthread->td_ucred, curthread);
  if (error) return error;
  bsd::sockaddr_in sin = bsd::make_sin(loopback, bsd::htons(static_cast<uint16_t>(port)));
  return bsd::sobind(so, reinterpret_cast<bsd::sockaddr *>(&sin), curthread);
}
