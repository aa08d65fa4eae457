// A plain 32-bit program on the datagram library: open, bind, send to the
// peer's echo, receive the echo. Started in the dut namespace by the 64-bit
// end-to-end test with DUT_IP, PEER_IP and the adapter's node directory set.
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "qel.h"

static int fail(const char *what, int rc) {
  fprintf(stderr, "m32 roundtrip: %s: %s\n", what, strerror(rc));
  return 1;
}

int main(int argc, char **argv) {
  static_assert(sizeof(void *) == 4, "built as a 32-bit program");
  if (argc > 1 && strcmp(argv[1], "--probe") == 0)
    return 0; /* the kernel runs 32-bit programs */
  const char *dut = getenv("DUT_IP"), *peer = getenv("PEER_IP");
  const char *port_txt = getenv("ECHO_PORT");
  if (!dut || !peer || !port_txt)
    return fail("DUT_IP, PEER_IP and ECHO_PORT must be set", EINVAL);
  int rc;
  if ((rc = qel_init(QEL_API_VERSION)))
    return fail("qel_init", rc);
  struct in_addr a;
  a.s_addr = inet_addr(dut);
  qel_device_t d;
  if ((rc = qel_open(&a, QEL_OPEN_HW_TIMESTAMPING, &d)))
    return fail("qel_open", rc);
  qel_channel_t ch;
  if ((rc = qel_bind(d, 0, 0, NULL, &ch)))
    return fail("qel_bind", rc);
  struct sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_port = htons((unsigned short)atoi(port_txt));
  to.sin_addr.s_addr = inet_addr(peer);
  qel_send_t h;
  if ((rc = qel_send_connect(ch, &to, 0, 0, &h)))
    return fail("qel_send_connect", rc);
  for (size_t n : {size_t(1), size_t(100), size_t(1472)}) {
    char out[1472], in[2048];
    for (size_t i = 0; i < n; i++)
      out[i] = char('A' + (i + n) % 26);
    if ((rc = qel_send(h, out + 0, n, 0)))
      return fail("qel_send", rc);
    qel_recv_info info;
    memset(&info, 0, sizeof info);
    if ((rc = qel_recvfrom(d, QEL_RECV_BLOCK, in, sizeof in, &info)))
      return fail("qel_recvfrom", rc);
    if (info.msg_len != n || memcmp(in, out, n) != 0 || info.chan != ch ||
        info.sin_from.sin_addr.s_addr != to.sin_addr.s_addr ||
        info.timestamp == 0)
      return fail("echo differs", EIO);
  }
  if ((rc = qel_close(d)))
    return fail("qel_close", rc);
  printf("m32 roundtrip ok\n");
  return 0;
}
