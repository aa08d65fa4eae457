// qeltcp_simple_rally: the average round trip per message size from the wall
// clock, over a stack TCP channel or (QEL_SOCK_TYPE, QEL_PROTO_TYPE) a stack
// or adapter UDP channel. The server echoes whatever arrives, so a tcp_rally
// client serves as its peer too.

#include <arpa/inet.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include "qeltcp_common.h"
#include "rally_common.h"

namespace {

// Times whole blocks of echoes and reports half of the average round trip. The client warms up
// once with one-byte messages, then reads the clock before and after all iterations of a size, so
// single samples are not available. The server returns what it receives: over TCP to one accepted
// connection until that closes, over UDP to whichever sender a datagram came from. Main reduces
// the transport settings to 0 or 1 when they are too large, since the bind flags are computed from
// them.
const char kLetters[] = "sphSEiltw";

// Payload and reply both have this size, so the end size must stay within it; main passes it to
// the argument check.
constexpr size_t kClientBuffer = 9000;
constexpr size_t kServerBuffer = 20000;

testargs_t args;
qel_device_t dev;
qel_channel_t ch;
qel_send_t to;
bool tcp;

void round_trip(char* payload, char* reply, size_t len, const char* recv_what) {
  if (tcp)
    qeltcp_must(qel_send(to, payload, len, 0), "qel_send");
  else
    qeltcp_must(qel_sendto(ch, &args.remote_sin, payload, len, 0), "qel_send");
  // A stream may return the echo in pieces: the round trip ends with its
  // last byte.
  size_t got = 0;
  do {
    qel_recv_info info;
    memset(&info, 0, sizeof info);
    // Stream pieces are appended behind what has arrived, with the room reduced to match. A
    // datagram is written at the start and ends the loop after one pass.
    int rc = tcp ? qel_ext_recv(ch, QEL_RECV_DEFAULT, reply + got, kClientBuffer - got, &info)
                 : qel_recvfrom(dev, QEL_RECV_DEFAULT, reply, kClientBuffer, &info);
    if (rc != 0) qeltcp_die(rc, recv_what);
    // A zero-length read means that the stream is closed. Without the exit, got would stay short
    // of len and the loop would not end.
    if (tcp && info.msg_len == 0) {
      fprintf(stderr, "server closed the connection\n");
      exit(1);
    }
    got += info.msg_len;
  } while (tcp && got < len);
}

void client() {
  static char payload[kClientBuffer], reply[kClientBuffer];
  rally_fill_payload(payload, kClientBuffer);
  qeltcp_must(qel_send_connect(ch, &args.remote_sin, 0, 0, &to), "qel_send_connect");
  printf("Warming up with %d iterations\n", args.warmup);
  for (int i = 0; i < args.warmup; i++) round_trip(payload, reply, 1, "qel_recv/from");
  // The end size itself is left out: 64 to 1024 times 64, 128, 256 and 512.
  for (int64_t size = args.start_size; size < args.end_size; size *= 2) {
    timeval t0, t1;
    gettimeofday(&t0, nullptr);
    for (int i = 0; i < args.iterations; i++)
      round_trip(payload, reply, static_cast<size_t>(size), "qel_recvfrom");
    gettimeofday(&t1, nullptr);
    // A negative microsecond difference is made up by the seconds: from 10.9 s to 12.1 s gives
    // 2000000 - 800000 = 1200000.
    unsigned long elapsed =
        static_cast<unsigned long>((t1.tv_sec - t0.tv_sec) * 1000000L + (t1.tv_usec - t0.tv_usec));
    // 50000 us over 1000 iterations are 50 us per round trip, printed as 25.00.
    float hrt = static_cast<float>(elapsed) / static_cast<float>(args.iterations) * 0.5f;
    printf("elapsed = %lu us, %.2f per HRT, size %d\n", elapsed, static_cast<double>(hrt),
           static_cast<int>(size));
  }
}

void server() {
  static char buffer[kServerBuffer];
  if (tcp) {
    qel_channel_t conn;
    qel_send_t reply = nullptr;
    qeltcp_accept_one(ch, &conn, &reply);
    for (;;) {
      qel_recv_info info;
      memset(&info, 0, sizeof info);
      // A failed receive is tried again; a success with no bytes is what ends the connection.
      if (qel_ext_recv(conn, QEL_RECV_DEFAULT, buffer, sizeof buffer, &info) != 0) continue;
      if (info.msg_len == 0) break;
      qeltcp_must(qel_send(reply, buffer, info.msg_len, 0), "qel_send");
    }
    qel_unbind(conn);
    return;
  }
  // UDP: echoes until the time-out ends the process.
  qel_recvmode mode = args.recv_mode == QELTEST_RECV_BLOCK ? QEL_RECV_BLOCK : QEL_RECV_DEFAULT;
  qel_recv_info slot;
  qel_recv_info* slotp = &slot;
  for (;;) {
    memset(&slot, 0, sizeof slot);
    slot.in_buffer = buffer;
    // The receive replaces this capacity with the message length, which the echo then uses, so it
    // is set anew on each pass.
    slot.msg_len = sizeof buffer;
    if (qel_ext_recvmsg(dev, mode, &slotp, 1) != 1 || !slot.chan) continue;
    // Channel and address come from the received message, so the UDP server needs no peer
    // configured. A failed send is ignored and the loop goes on.
    qel_sendto(slot.chan, &slot.sin_from, buffer, slot.msg_len, 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  memset(&args, 0, sizeof args);
  test_parseargs(kLetters, argc, argv, &args);
  rally_check_args(argv[0], kLetters, "QEL", &args, static_cast<int>(kClientBuffer));
  qeltcp_start(&args);

  qeltcp_must(qel_init(QEL_API_VERSION), "qel_init");
  printf("Opening the QEL device %s\n", inadport_decimal(&args.local_sin));
  qeltcp_must(qel_open(&args.local_sin.sin_addr, 0, &dev), "qel_open");
  int st, pt;
  qeltcp_kind(&st, &pt);
  // The value is shifted into the flags below: a 2 would become 512 instead of the 256 that
  // selects TCP here.
  if (st > 1) {
    printf("Ignoring bogus value for sock type\n");
    st = 1;
  }
  if (pt >= 2) {
    printf("Ignoring bogus value for proto type\n");
    pt = 1;
  }
  qeltcp_banner(st, pt);
  tcp = st == 1;
  qeltcp_must(qel_bind(dev, (st << 8) + pt * QEL_BIND_STACK, args.port, nullptr, &ch), "qel_bind");
  if (args.isserver)
    server();
  else
    client();
  qel_unbind(ch);
  qel_close(dev);
  if (args.isserver) printf("End of the test\n");
  return 0;
}
