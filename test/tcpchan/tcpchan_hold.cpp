// tcpchan_hold PEER_IP PORT COUNT: a libqeltcp program that opens COUNT
// connections from stack TCP channels on the endpoint of $DUT_IP to
// PEER_IP:PORT, prints "ready" on a line of its own and waits to be killed,
// the connections still open. A failure ends it with status 1 and the
// reason on standard error; a usage error with status 2.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qel_ext.h"

int main(int argc, char **argv) {
  const char *dut = getenv("DUT_IP");
  if (argc != 4 || dut == nullptr) {
    fprintf(stderr, "usage: DUT_IP=addr tcpchan_hold PEER_IP PORT COUNT\n");
    return 2;
  }
  in_addr local{};
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(atoi(argv[2])));
  if (inet_pton(AF_INET, dut, &local) != 1 || inet_pton(AF_INET, argv[1], &peer.sin_addr) != 1) {
    fprintf(stderr, "bad address\n");
    return 2;
  }
  int rc = qel_init(QEL_API_VERSION);
  qel_device_t dev = nullptr;
  if (rc == 0) rc = qel_open(&local, 0, &dev);
  if (rc) {
    fprintf(stderr, "qel_init/qel_open: %s\n", strerror(rc));
    return 1;
  }
  for (int i = 0; i < atoi(argv[3]); i++) {
    qel_channel_t ch = nullptr;
    qel_send_t h = nullptr;
    if ((rc = qel_bind(dev, QEL_BIND_STACK | QEL_BIND_TCP, 0, nullptr, &ch)) ||
        (rc = qel_send_connect(ch, &peer, 0, 0, &h))) {
      fprintf(stderr, "connection %d: %s\n", i, strerror(rc));
      return 1;
    }
  }
  printf("ready\n");
  fflush(stdout);
  for (;;) pause();
}
