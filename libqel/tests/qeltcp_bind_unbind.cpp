// qeltcp_bind_unbind: binds a channel, joins and leaves a multicast group and
// unbinds, first on an adapter UDP channel, then on a stack UDP channel
// (which refuses multicast, so the run ends there with status 1).

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include "qeltcp_common.h"

namespace {

const char kLetters[] = "Vplt";

void round(qel_device_t dev, const testargs_t& args, int flags) {
  qel_channel_t ch;
  qeltcp_must(qel_bind_addr(dev, &args.local_sin.sin_addr, flags, args.port, nullptr, &ch), "qel_bind");
  in_addr group;
  inet_aton("224.1.1.50", &group);
  qeltcp_must(qel_mcast_join(ch, &group, nullptr), "qel_mcast_join");
  qeltcp_must(qel_mcast_leave(ch, &group), "qel_mcast_leave");
  qeltcp_must(qel_unbind(ch), "qel_unbind");
}

}  // namespace

int main(int argc, char** argv) {
  testargs_t args;
  memset(&args, 0, sizeof args);
  test_parseargs(kLetters, argc, argv, &args);
  qeltcp_start(&args);
  qeltcp_must(qel_init(QEL_API_VERSION), "qel_init");
  qel_device_t dev;
  qeltcp_must(qel_open(&args.local_sin.sin_addr, QEL_OPEN_THREAD_SAFE, &dev), "qel_open");
  printf("Binding to QEL_UDP, QEL_QUOR\n");
  round(dev, args, 0);
  printf("Binding to QEL_UDP, QEL_BSD\n");
  round(dev, args, QEL_BIND_STACK);
  qeltcp_must(qel_close(dev), "qel_close");
  return 0;
}
