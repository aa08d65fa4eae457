// qel_rally: UDP ping-pong latency through the datagram library; the client
// prints half the average round trip per size, the server echoes.

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include "qel.h"
#include "qeltest_common.h"
#include "rally_common.h"

// Main parses the options, arms the time-out, opens one device, binds one channel and hands both
// to the side chosen by the server flag. The server learns its peer from the first datagram and
// from then on sends one datagram for each one it receives. The client sends first and waits for a
// reply before the next send, so one datagram is in flight at a time. Neither side resends, so the
// exchange advances only while datagrams keep arriving. Library calls report failure by a nonzero
// result, which ends the program with status 1.
static_assert(QELTEST_RECV_BLOCK == QEL_RECV_BLOCK);

namespace {

const char kLetters[] = "bsphSEildt";

const char kDesc[] =
    "Description:\n\tqel_rally\n\tMeasures UDP pingpong latency using the QEL API.\n\tWhen the "
    "client and server machines are connected back-to-back (switchless),\n\tthe expected "
    "half-round trip latency is 3 to 4 microseconds.\n\nExample:\n\t[server]\n\t\t./qel_rally -s "
    "-l 192.168.1.1 -p 3333 -i 10000\n\n\t[client]\n\t\t./qel_rally -h 192.168.1.1 -l "
    "192.168.1.2 -p 3333 -i 10000";

constexpr size_t kClientBuffer = 9000;
// Larger than the client's 9000 bytes, so a datagram from client() fits and comes back at full
// length.
constexpr size_t kServerBuffer = 20000;
constexpr int kWarmup = 500;

// The result is the error code itself, so it is copied into errno for perror to turn into text.
[[noreturn]] void die_errno(int rc, const char* what) {
  errno = rc;
  perror(what);
  exit(1);
}

void check(int rc, const char* what) {
  if (rc != 0) die_errno(rc, what);
}

// The send handle is made once, from the first sender, and each later echo goes there. info
// carries state between turns: the length of the latest receive sets the length of the next send.
[[noreturn]] void server(const testargs_t& a, qel_device_t dev, qel_channel_t ch,
                         qel_recvmode mode) {
  static char buffer[kServerBuffer];
  printf("Waiting for pkt on %s:%d\n", a.local_addr, a.port);
  qel_recv_info info;
  memset(&info, 0, sizeof info);
  check(qel_recvfrom(dev, mode, buffer, sizeof buffer, &info), "qel_recvfrom");
  printf("got packet from %s:%d\n", inet_ntoa(info.sin_from.sin_addr), ntohs(info.sin_from.sin_port));
  qel_send_t back;
  check(qel_send_connect(ch, &info.sin_from, 0, 0, &back), "qel_send_connect");
  for (;;) {
    // msg_len tells the whole datagram even when the buffer held less.
    size_t len = info.msg_len < sizeof buffer ? info.msg_len : sizeof buffer;
    check(qel_send(back, buffer, len, 0), "qel_send");
    check(qel_recvfrom(dev, mode, buffer, sizeof buffer, &info), "qel_recvfrom");
  }
}

void client(const testargs_t& a, qel_device_t dev, qel_channel_t ch, qel_recvmode mode) {
  static char payload[kClientBuffer];
  static char reply[kClientBuffer];
  qel_send_t to;
  check(qel_send_connect(ch, &a.remote_sin, 0, 0, &to), "qel_send_connect");
  rally_fill_payload(payload, static_cast<size_t>(a.end_size));
  qel_recv_info info;
  auto round_trip = [&](size_t size) {
    check(qel_send(to, payload, size, 0), "qel_send");
    check(qel_recvfrom(dev, mode, reply, sizeof reply, &info), "qel_recvfrom");
  };
  // These one-byte trips run before the first clock reading, so start-up costs stay out of the
  // results.
  for (int i = 0; i < kWarmup; i++) round_trip(1);
  // Sizes double: from 1 to 9000 the last one measured is 8192, since 16384 is past the end. The
  // 64-bit counter keeps the doubling from overflowing for any int end size.
  for (int64_t size = a.start_size; size <= a.end_size; size *= 2) {
    struct timeval t0, t1;
    gettimeofday(&t0, nullptr);
    for (int i = 0; i < a.iterations; i++) round_trip(static_cast<size_t>(size));
    gettimeofday(&t1, nullptr);
    // The microsecond difference may be negative and the seconds make up for it: 10 s 900000 us to
    // 12 s 100000 us gives 2000000 - 800000 = 1200000 us.
    unsigned long elapsed =
        static_cast<unsigned long>((t1.tv_sec - t0.tv_sec) * 1000000L + (t1.tv_usec - t0.tv_usec));
    // For example, 70000 us over 10000 iterations is 7 us a round trip and 3.50 for one direction.
    float hrt = static_cast<float>(elapsed) / static_cast<float>(a.iterations) * 0.5f;
    printf("elapsed = %lu us, %.2f per HRT, size %d\n", elapsed, static_cast<double>(hrt),
           static_cast<int>(size));
  }
}

}  // namespace

int main(int argc, char** argv) {
  testargs_t args;
  memset(&args, 0, sizeof args);
  add_desc(kDesc);
  test_parseargs(kLetters, argc, argv, &args);
  // The payload and reply buffers hold 9000 bytes.
  rally_check_args(argv[0], kLetters, "QEL", &args, static_cast<int>(kClientBuffer));
  if (setup_timeout(args.timeout, timesup) != 0) {
    perror("setup_timeout");
    exit(1);
  }
  qel_recvmode mode = args.recv_mode == QELTEST_RECV_BLOCK ? QEL_RECV_BLOCK : QEL_RECV_DEFAULT;

  check(qel_init(QEL_API_VERSION), "qel_init");
  qel_device_t dev;
  check(qel_open(&args.local_sin.sin_addr, 0, &dev), "qel_open");
  qel_channel_t ch;
  int flags = args.isserver ? test_qelflags(&args) : 0;
  check(qel_bind(dev, flags, args.port, nullptr, &ch), "qel_bind");

  // server() does not return, so the lines below run for the client alone.
  if (args.isserver) server(args, dev, ch, mode);
  client(args, dev, ch, mode);
  qel_unbind(ch);
  qel_close(dev);
  return 0;
}
