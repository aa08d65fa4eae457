// qeltcp_openclose: opens an endpoint, binds a stack TCP channel, listens,
// unbinds and closes, twice on the same port: nothing of the first round
// may be left to stand in the second's way.

#include <string.h>

#include "qeltcp_common.h"

int main(int argc, char** argv) {
  testargs_t args;
  memset(&args, 0, sizeof args);
  test_parseargs("l", argc, argv, &args);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  printf("qel_openclose test\n");
  qeltcp_must(qel_init(QEL_API_VERSION), "qel_init");
  for (int round = 0; round < 2; round++) {
    qel_device_t dev;
    qeltcp_must(qel_open(&args.local_sin.sin_addr, 0, &dev), "qel_open");
    printf("TCP qel_bind()\n");
    qel_channel_t ch;
    qeltcp_must(qel_bind(dev, QEL_BIND_STACK | QEL_BIND_TCP, args.port, nullptr, &ch), "qel_bind");
    printf("TCP qel_ext_listen()\n");
    qeltcp_must(qel_ext_listen(ch), "qel_listen");
    printf("TCP qel_ubind()\n");
    qeltcp_must(qel_unbind(ch), "qel_unbind");
    printf("TCP qel_close()\n");
    qeltcp_must(qel_close(dev), "qel_close");
  }
  printf("End of qel_openclose test\n");
  return 0;
}
