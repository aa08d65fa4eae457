/*
 * Starts the adapter library before the stack, then serves one bound socket from a single loop,
 * returning the first error.
 */
#include "stack_side.h"

#include <unistd.h>

#include "../drv_host_side.h"
#include "../../stack/pkt.h"
#include "bsd/dev/if_hstk_priv.h"
#include "bsd/kern/unet_api.h"

int stack_udp_echo(const char *ip, uint16_t port, int ready_fd) {
  if (int rc = drvnet::qel_start()) return rc;
  unet_init();
  if (!bsd::use_hstk) return ENODEV;
  pkt::Sock s;
  if (int rc = s.bind(pkt::ip4(ip), port)) return rc;
  char one = 1;
  if (write(ready_fd, &one, 1) != 1) return EIO;
  for (;;) {
    pkt::Msg m = s.recv(2048, 0);
    if (m.error) return m.error;
    // The sender's address stays in network order; only the port is converted to host order.
    if (int rc = s.sendto(m.data, m.from.sin_addr.s_addr, bsd::ntohs(m.from.sin_port))) return rc;
  }
}
