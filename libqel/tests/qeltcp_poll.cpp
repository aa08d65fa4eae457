// qeltcp_poll: the server waits with qel_ext_poll on a mix of stack TCP
// channels (one listening) and adapter UDP channels and handles each ready
// one; the client makes one connection, sends two datagrams and one stream
// message.

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include "qeltcp_common.h"

namespace {

// Exercises readiness polling over channels of different kinds. The server keeps its channels in a
// slot array, packs the occupied slots into a fresh list each round, polls without a time limit
// and then accepts, reads or receives according to the type of each ready channel. An accepted
// connection enters the array and so takes part from the next round; it leaves again once it has
// delivered data. The client connects first, then sends messages of 67, 77 and 87 bytes, which the
// server's output tells apart by length.
const char kLetters[] = "Vshlt";
constexpr int kTcp = QEL_BIND_STACK | QEL_BIND_TCP;
constexpr int kSlots = 8;
constexpr int kAccepted = 5;

testargs_t args;

void printf_rinfo(const qel_recv_info& r) {
  static int n;
  printf("rxinfo %d----------------------\n", ++n);
  printf(".... from channel %p\n", static_cast<void*>(r.chan));
  printf(".... from %s\n", inadport_decimal(&r.sin_from));
  printf(".... msg buf %p, len %d\n", r.in_buffer, static_cast<int>(r.msg_len));
  printf(".... timestamped %ld\n", static_cast<long>(r.timestamp));
  printf("------------------\n");
}

// Seconds and microseconds join into one count: 12 s and 345678 us give 12345. This is wall-clock
// time, so a clock change during a wait shows up in the elapsed figure.
long now_ms() {
  timeval t;
  gettimeofday(&t, nullptr);
  return t.tv_sec * 1000L + t.tv_usec / 1000;
}

void server(qel_device_t dev) {
  // A null slot is free. Slots 0 to 2 take TCP ports 3333 to 3335, slots 3 and 4 UDP ports 3336
  // and 3337, and slot 5 the accepted connection.
  qel_channel_t slots[kSlots] = {};
  QELTCP_VERBOSE("\n... TCP qel_bind()\n");
  for (int i = 0; i < 3; i++) qeltcp_must(qel_bind(dev, kTcp, 3333 + i, nullptr, &slots[i]), "qel_bind");
  QELTCP_VERBOSE("\n... UDP qel_bind()\n");
  for (int i = 3; i < 5; i++) qeltcp_must(qel_bind(dev, 0, 3333 + i, nullptr, &slots[i]), "qel_bind");
  qel_channel_t listener = slots[0];
  qeltcp_must(qel_ext_listen(listener), "qel_listen");
  static char buf[1000];
  for (;;) {
    qel_channel_t pchan[kSlots];
    int n = 0;
    // The list is rebuilt each round because the poll result is read from its front: the first
    // `ready` entries are taken as the ready channels, so the old order can't be relied on. Empty
    // slots are left out.
    for (int i = 0; i < kSlots && n < 6; i++)
      if (slots[i]) pchan[n++] = slots[i];
    printf("detected %d usable channels\n", n);
    for (int i = 0; i < n; i++) printf("pchan [%d]: %p\n", i, static_cast<void*>(pchan[i]));
    long t0 = now_ms();
    int ready = qel_ext_poll(pchan, n, -1);
    long elapsed = now_ms() - t0;
    if (ready > 0) {
      printf("Received %d events, elapsed time %d ms, (timeout %d)\n", ready, static_cast<int>(elapsed), -1);
      for (int i = 0; i < ready; i++) {
        qel_channel_t c = pchan[i];
        qel_recv_info info;
        memset(&info, 0, sizeof info);
        // The listener has the same channel type as an accepted connection. Comparing the handle
        // is what sends it to accept rather than to a read.
        if (qel_ext_channel_type(c) == 1 && c == listener) {
          printf("Detected incoming connection on listening channel \n");
          sockaddr_in peer;
          int plen = sizeof peer;
          qeltcp_must(qel_ext_accept(c, reinterpret_cast<sockaddr*>(&peer), &plen, nullptr, &slots[kAccepted]),
                      "qel_ext_accept");
          printf("new connection accepted\n");
        } else if (qel_ext_channel_type(c) == 1) {
          printf("Using QEL_RECV_PEEK to detect size of incoming data...\n");
          // Peeking with no buffer asks for the size alone and leaves the data for the real
          // receive below.
          qel_ext_recv(c, QEL_RECV_PEEK, nullptr, 0, &info);
          printf("QEL_RECV_PEEK reports %d bytes\n", static_cast<int>(info.msg_len));
          // The peek has filled info, so it is cleared before the second call uses it.
          memset(&info, 0, sizeof info);
          qeltcp_must(qel_ext_recv(c, QEL_RECV_DEFAULT, buf, sizeof buf, &info), "qel_ext_recv");
          printf_rinfo(info);
          if (info.msg_len > 0) {
            printf("Got data, accepted channel is disconnecting...");
            qeltcp_must(qel_unbind(c), "qel_unbind");
            // The handle is dead after the unbind. Left in its slot, it would go into the next
            // poll list.
            for (auto& s : slots)
              if (s == c) s = nullptr;
            printf("qel_unbind(). done.\n");
          } else {
            // A ready stream with no bytes means that the peer has closed, and this is where the
            // server ends.
            printf("got eof. Exiting.\n");
            qeltcp_must(qel_close(dev), "qel_close");
            qeltcp_dashes();
            printf("End of the tests");
            fflush(stdout);
            exit(0);
          }
        } else {
          // This receive takes the device, not the ready channel, so the datagram may belong to
          // either UDP port; info carries the channel it came from.
          qeltcp_must(qel_recvfrom(dev, QEL_RECV_DEFAULT, buf, sizeof buf, &info), "qel_ext_recv");
          printf_rinfo(info);
        }
      }
    } else {
      printf("Timeout ask %d ms (got %d)\n", -1, static_cast<int>(elapsed));
    }
    sleep(1);
  }
}

void client(qel_device_t dev) {
  qeltcp_dashes();
  printf("testing qel_ext_poll\n");
  qel_channel_t u1, u2, t;
  qeltcp_must(qel_bind(dev, QEL_BIND_REUSE | QEL_BIND_BROADCAST, 6667, nullptr, &u1), "qel_bind");
  qeltcp_must(qel_bind(dev, QEL_BIND_REUSE | QEL_BIND_BROADCAST, 6668, nullptr, &u2), "qel_bind");
  qeltcp_must(qel_bind(dev, kTcp | QEL_BIND_REUSE | QEL_BIND_BROADCAST, 6666, nullptr, &t), "qel_bind");
  qeltcp_dashes();
  printf("TCP connecting %s to server port: %d\n", args.remote_addr, 3333);
  // Working on a copy lets the port change for each destination while the parsed arguments stay as
  // they are.
  sockaddr_in to = args.remote_sin;
  to.sin_port = htons(3333);
  qel_send_t h;
  // Retries without pause until the connection is made, so the client may be started before the
  // server listens.
  while (qel_send_connect(t, &to, 0, 0, &h) != 0) {
  }
  qeltcp_dashes();
  printf("Connection done\n");
  qeltcp_dashes();
  printf("Sending messages\n");
  static char msg[100];
  // 3336 and 3337 are the server's slots 3 and 4; these numbers must follow the 3333 + i rule used
  // there.
  to.sin_port = htons(3336);
  qeltcp_must(qel_sendto(u1, &to, msg, 67, 0), "qel_sendto");
  printf("UDP done, 67 bytes\n");
  to.sin_port = htons(3337);
  qeltcp_must(qel_sendto(u2, &to, msg, 77, 0), "qel_sendto");
  printf("UDP done, 77 bytes\n");
  qeltcp_must(qel_send(h, msg, 87, 0), "qel_send");
  printf("TCP done, 87 bytes\n");
  // The server pauses a second after each round, so the connection is held open for a while before
  // it is unbound.
  sleep(2);
  qel_unbind(t);
  qeltcp_dashes();
  printf("End of test");
  fflush(stdout);
  sleep(1);
}

}  // namespace

int main(int argc, char** argv) {
  qeltcp_begin(kLetters, argc, argv, &args);
  if (args.isserver) {
    qeltcp_dashes();
    printf("qel_ext_poll tests\n");
  }
  qeltcp_must(qel_init(QEL_API_VERSION), "qel_init");
  qel_device_t dev;
  qeltcp_must(qel_open(&args.local_sin.sin_addr, 0, &dev), "qel_open");
  if (args.isserver)
    server(dev);
  else
    client(dev);
  return 0;
}
