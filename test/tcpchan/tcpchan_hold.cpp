// tcpchan_hold PEER_IP PORT COUNT [ROUNDS]: a libqeltcp program that opens
// COUNT connections from stack TCP channels on the endpoint of $DUT_IP to
// PEER_IP:PORT, prints "ready" on a line of its own and waits to be killed,
// the connections still open. With ROUNDS it instead sends 64 bytes on the
// first connection and reads them back from the peer's echo ROUNDS times,
// each read made once qel_ext_poll saw the bytes, and ends with status 0
// (the instruction counts of tcpchan_bench). A failure ends it with status 1
// and the reason on standard error; a usage error with status 2.

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qel_ext.h"

int main(int argc, char **argv) {
  const char *dut = getenv("DUT_IP");
  if (argc < 4 || argc > 5 || dut == nullptr) {
    fprintf(stderr, "usage: DUT_IP=addr tcpchan_hold PEER_IP PORT COUNT [ROUNDS]\n");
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
  qel_channel_t first = nullptr;
  for (int i = 0; i < atoi(argv[3]); i++) {
    qel_channel_t ch = nullptr;
    qel_send_t h = nullptr;
    if ((rc = qel_bind(dev, QEL_BIND_STACK | QEL_BIND_TCP, 0, nullptr, &ch)) ||
        (rc = qel_send_connect(ch, &peer, 0, 0, &h))) {
      fprintf(stderr, "connection %d: %s\n", i, strerror(rc));
      return 1;
    }
    if (!first) first = ch;
  }
  if (argc == 5) {
    char buf[64] = {};
    for (int r = 0; r < atoi(argv[4]); r++) {
      int sent = 0;
      if (qel_ext_send(first, buf, sizeof buf, 0, &sent) || sent != (int)sizeof buf) {
        fprintf(stderr, "send failed\n");
        return 1;
      }
      for (size_t got = 0; got < sizeof buf;) {
        qel_channel_t ready = first;
        if (qel_ext_poll(&ready, 1, -1) != 1) continue;
        qel_recv_info info{};
        if ((rc = qel_ext_recv(first, QEL_RECV_NONBLOCK, buf + got, sizeof buf - got, &info)) == EAGAIN) continue;
        if (rc || info.msg_len == 0) {
          fprintf(stderr, "receive failed: %s\n", strerror(rc));
          return 1;
        }
        got += info.msg_len;
      }
    }
    return 0;
  }
  printf("ready\n");
  fflush(stdout);
  for (;;) pause();
}
