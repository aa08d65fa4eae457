// qeltcp_echo: one TCP connection over a stack channel, one message, one
// echo, then an orderly teardown. The server waits for the connection with
// qel_ext_poll and echoes exactly the bytes it received.

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qeltcp_common.h"

namespace {

const char kLetters[] = "Vpshlt";
constexpr int kTcp = QEL_BIND_STACK | QEL_BIND_TCP;
constexpr size_t kMessage = 87;
constexpr size_t kBuffer = 128;

testargs_t args;

void client(qel_device_t dev) {
  printf("binding %s with port %d\n", args.local_addr, args.port);
  qel_channel_t ch;
  qeltcp_must(qel_bind(dev, kTcp, args.port, nullptr, &ch), "qel_bind");
  qeltcp_dashes();
  printf("TCP connecting %s to server port: %d\n", args.remote_addr, args.port);
  qel_send_t h;
  while (qel_send_connect(ch, &args.remote_sin, 0, 0, &h) != 0) {
  }
  qeltcp_dashes();
  printf("Connection done\n");
  qeltcp_dashes();
  printf("Sending message\n");
  char msg[kMessage];
  for (size_t i = 0; i < sizeof msg; i++) msg[i] = static_cast<char>('A' + i % 26);
  qeltcp_must(qel_send(h, msg, sizeof msg, 0), "qel_send");
  printf("send %d bytes\n", static_cast<int>(sizeof msg));
  // The echo may come in pieces; the peer's end of the stream stops early.
  char buf[kBuffer];
  size_t got = 0;
  while (got < sizeof msg) {
    qel_recv_info info;
    memset(&info, 0, sizeof info);
    if (qel_ext_recv(ch, QEL_RECV_NONBLOCK, buf, sizeof buf, &info) != 0) continue;
    if (info.msg_len == 0) break;
    got += info.msg_len;
  }
  qeltcp_must(qel_unbind(ch), "qel_unbind");
  qeltcp_dashes();
  printf("End of test");
  fflush(stdout);
  sleep(1);
}

void server(qel_device_t dev) {
  qel_channel_t l, conn;
  qeltcp_must(qel_bind(dev, kTcp, args.port, nullptr, &l), "qel_bind");
  qeltcp_must(qel_ext_listen(l), "qel_ext_listen");
  for (;;) {
    printf("going to call qel_ext_poll\n");
    qel_channel_t ready = l;
    if (qel_ext_poll(&ready, 1, 1000) > 0) break;
  }
  sockaddr_in peer;
  int plen = sizeof peer;
  qeltcp_must(qel_ext_accept(l, reinterpret_cast<sockaddr*>(&peer), &plen, nullptr, &conn),
              "qel_ext_accept");
  printf("connection accepted\n");
  qel_send_t h = nullptr;
  int crc = qel_send_connect(conn, nullptr, 0, 0, &h);
  printf("connection re-connected for send handle \n");
  QELTCP_VERBOSE("... qel_send_connect answered %d\n", crc);
  char buf[kBuffer];
  qel_recv_info info;
  for (;;) {
    memset(&info, 0, sizeof info);
    if (qel_ext_recv(conn, QEL_RECV_NONBLOCK, buf, sizeof buf, &info) == 0) break;
  }
  printf("got %d bytes\n", static_cast<int>(info.msg_len));
  // Only what arrived goes back.
  if (h && info.msg_len) {
    int src = qel_send(h, buf, info.msg_len, 0);
    QELTCP_VERBOSE("... qel_send answered %d\n", src);
  }
  printf("data echoed\n");
  // The disconnect binds the accepted channel to its port again, which the
  // listener holds while it is bound: the listener goes first.
  qeltcp_must(qel_unbind(l), "qel_unbind listening channel");
  qeltcp_must(qel_send_disconnect(h), "qel_send_disconnect");
  printf("disconnected\n");
  qeltcp_must(qel_unbind(conn), "qel_unbind accepted channel");
  qeltcp_must(qel_close(dev), "qel_close");
}

}  // namespace

int main(int argc, char** argv) {
  memset(&args, 0, sizeof args);
  test_parseargs(kLetters, argc, argv, &args);
  qeltcp_start(&args);
  if (args.isserver) {
    qeltcp_dashes();
    printf("qeltcp_echo test, using addr %s port %d\n", args.local_addr, args.port);
  }
  qeltcp_must(qel_init(QEL_API_VERSION), "qel_init");
  qel_device_t dev;
  qeltcp_must(qel_open(&args.local_sin.sin_addr, QEL_OPEN_THREAD_SAFE, &dev), "qel_open");
  if (args.isserver)
    server(dev);
  else
    client(dev);
  return 0;
}
