// qeltcp_rally: round-trip latency per message size over a stack TCP
// channel (or, by QEL_SOCK_TYPE and QEL_PROTO_TYPE, a stack or adapter UDP
// channel), timed per sample with the time-stamp counter. The client speaks
// the size-descriptor protocol of tcp_rally, so either server serves it;
// QEL_ADD_MIX_CHANNELS adds adapter UDP traffic to the warm-up.

#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "kop_timing.h"
#include "qeltcp_common.h"
#include "rally_common.h"

namespace {

// Measures half round trips in microseconds, size by size. For each size the client sends a
// descriptor and waits for its echo, runs the warm-up, then times the iterations one by one and
// prints statistics. The server echoes what reaches the test channel; with mix channels it starts
// in a phase that alternates two receive calls and leaves it on a message of a special length.
// Signals are told by length, never by content. Main sets the transport flags that both roles
// branch on before it binds the channel.
const char kLetters[] = "sphSEiIiltw";

const arg_t kUserArgs[] = {
    {'I', "increment", "\n\t\tSet number of bytes to increment packet size", 1, "power of 2", nullptr,
     set_true},
};

// Bounds a client message: payload and reply both have this size, and main hands it to the
// argument check.
constexpr size_t kClientBuffer = 9000;
constexpr size_t kServerBuffer = 20000;
// Both markers are message lengths. The 10-byte warm-up messages on the mix channels match
// neither.
constexpr int kEndMarker = 777;
constexpr int kEndOfMixing = 222;
// Capacity of mix and mix_to; main rejects a larger count before either array is used.
constexpr int kMixMax = 64;

// The size descriptor of tcp_rally: three big-endian u32.
struct pp_desc {
  uint32_t num_pkts;
  uint32_t warmup;
  uint32_t pkt_len;
};
static_assert(sizeof(pp_desc) == 12);

testargs_t args;
int kind_flags;
bool tcp, on_stack;
qel_device_t dev;
qel_channel_t ch;
qel_send_t to;  // TCP: the connection's handle
int nmix;
qel_channel_t mix[kMixMax];
qel_send_t mix_to[kMixMax];

void send_msg(void* buf, size_t len) {
  if (tcp)
    qeltcp_must(qel_send(to, buf, len, 0), "qel_send");
  else
    qeltcp_must(qel_sendto(ch, &args.remote_sin, buf, len, 0), "qel_send");
}

// Receives `len` bytes of echo (a stream may hand them over in pieces; a
// datagram comes whole).
void recv_echo(char* buf, size_t len, const char* what) {
  qel_recv_info info;
  size_t got = 0;
  // Over TCP each piece is placed behind the last: an echo of 4096 bytes arriving as 1448 and 2648
  // takes two passes.
  do {
    memset(&info, 0, sizeof info);
    int rc = on_stack ? qel_ext_recv(ch, QEL_RECV_DEFAULT, buf + got, kClientBuffer - got, &info)
                      : qel_recvfrom(dev, QEL_RECV_DEFAULT, buf, kClientBuffer, &info);
    if (rc != 0) qeltcp_die(rc, what);
    // A closed stream keeps returning zero bytes, so got would never reach len; the client has to
    // stop here.
    if (info.msg_len == 0 && on_stack && tcp) {
      fprintf(stderr, "server closed the connection\n");
      exit(1);
    }
    if (!on_stack && info.chan != ch) continue;  // stray datagrams of the mix channels
    got += info.msg_len;
  } while (tcp && got < len);
}

void client() {
  double* samples = static_cast<double*>(malloc(sizeof(double) * static_cast<size_t>(args.iterations)));
  if (!samples) {
    fprintf(stderr, "Can't allocate timing array\n");
    exit(1);
  }
  double cps = static_cast<double>(kop_cycles_per_second());
  static char payload[kClientBuffer], reply[kClientBuffer];
  rally_fill_payload(payload, kClientBuffer);
  qeltcp_must(qel_send_connect(ch, &args.remote_sin, 0, 0, &to), "qel_send_connect");
  for (int k = 0; k < nmix; k++) {
    qeltcp_must(qel_bind(dev, 0, args.port + 500 + k, nullptr, &mix[k]), "qel_bind");
    sockaddr_in dst = args.remote_sin;
    dst.sin_port = htons(static_cast<uint16_t>(args.port + 500 + k));
    qeltcp_must(qel_send_connect(mix[k], &dst, 0, 0, &mix_to[k]), "qel_send_connect");
  }
  const char* inc_text = load_arg('I', 0);
  int increment = inc_text ? atoi(inc_text) : 0;
  // Without an increment, sizes double: 64, 128, 256. With an increment of 100 they run 64, 164,
  // 264. The end size is included if a step lands on it, and the 64-bit counter can't overflow
  // when an int near its limit is doubled.
  for (int64_t size = args.start_size; size <= args.end_size; size = increment ? size + increment : size * 2) {
    size_t len = static_cast<size_t>(size);
    pp_desc desc = {htonl(static_cast<uint32_t>(args.iterations)), htonl(static_cast<uint32_t>(args.warmup)),
                    htonl(static_cast<uint32_t>(size))};
    send_msg(&desc, sizeof desc);
    // Waiting for the descriptor's echo keeps it from running together with the first payload on a
    // stream.
    recv_echo(reply, sizeof desc, "qel_recv/from");
    for (int i = 0; i < args.warmup; i++) {
      send_msg(payload, len);
      // Iterations 0, 25, 50 and so on put a message on a randomly chosen mix channel between the
      // test message and its echo.
      if (nmix && i % 25 == 0) qeltcp_must(qel_send(mix_to[rand() % nmix], payload, 10, 0), "qel_send");
      recv_echo(reply, len, "qel_recv/from");
    }
    // Sent before timing starts so that the server can leave its mixing phase. It is repeated for
    // later sizes, when the server no longer needs it.
    if (nmix) qeltcp_must(qel_send(mix_to[0], payload, kEndOfMixing, 0), "qel_send");
    for (int i = 0; i < args.iterations; i++) {
      kop_cycles_t start = kop_get_cycles();
      send_msg(payload, len);
      recv_echo(reply, len, "qel_recvfrom");
      kop_cycles_t end = kop_get_cycles();
      // Cycles become microseconds, and half of the round trip is kept: 30000 cycles at 3 GHz are
      // 10 us, stored as 5.
      samples[i] = static_cast<double>(static_cast<uint64_t>(end - start)) * 1000000.0 / cps * 0.5;
    }
    rally_print_stats(static_cast<int>(size), samples, args.iterations);
  }
  // With mix channels the end marker travels on the first of them, otherwise on the test channel.
  // Its echo is not awaited.
  if (nmix)
    qeltcp_must(qel_send(mix_to[0], payload, kEndMarker, 0), "qel_send");
  else
    send_msg(payload, kEndMarker);
  free(samples);
}

bool is_mix(qel_channel_t c) {
  for (int k = 0; k < nmix; k++)
    if (mix[k] == c) return true;
  return false;
}

void server() {
  static char buffer[kServerBuffer];
  for (int k = 0; k < nmix; k++) {
    printf("Binding for QEL channel %d\n", k);
    qeltcp_must(qel_bind(dev, 0, args.port + 500 + k, nullptr, &mix[k]), "qel_bind");
  }
  // For UDP conn stays equal to ch. The test at the end relies on this to leave ch for main to
  // unbind.
  qel_channel_t conn = ch;
  qel_send_t reply = nullptr;
  if (tcp) {
    qeltcp_accept_one(ch, &conn, &reply);
  } else {
    // Echoes in the mixing phase go through a connected handle, so a UDP server has to know its
    // peer beforehand.
    if (!args.remote_addr) {
      fprintf(stderr, "Error: Must specify remote address or set QEL_REMOTE.\n");
      exit(1);
    }
    qeltcp_must(qel_send_connect(ch, &args.remote_sin, 0, 0, &reply), "qel_send_connect");
  }
  auto echo = [&](void* buf, size_t len) {
    if (len) qeltcp_must(qel_send(reply, buf, len, 0), "qel_send");
  };
  bool mixing = nmix > 0, done = false;
  qel_recv_info info;
  // One message of the mixing phase; true when it ends the test.
  auto one = [&](qel_recv_info& m, char* data) {
    // On the TCP test channel 777 bytes are ordinary data, since a stream read can have any
    // length; there the end shows as a zero-length receive.
    if (m.msg_len == kEndMarker && (is_mix(m.chan) || !tcp)) return true;
    if (is_mix(m.chan)) {
      printf("QEL packet was captured on QEL channel %s\n", inadport_decimal(&m.sin_to));
      if (m.msg_len == kEndOfMixing) {
        printf("Received end-of-warmup message, end of extra QEL channels activity\n");
        mixing = false;
      }
      return false;
    }
    if (m.msg_len == 0) return tcp;  // the client went away
    echo(data, m.msg_len);
    return false;
  };
  // A failed plain receive still flips the mode, because continue runs the loop's step expression.
  // The next turn then uses the batch call.
  for (bool plain_recv = true; mixing && !done; plain_recv = !plain_recv) {
    if (plain_recv) {
      memset(&info, 0, sizeof info);
      if (qel_recvfrom(dev, QEL_RECV_DEFAULT, buffer, sizeof buffer, &info) != 0) continue;
      done = one(info, buffer);
    } else {
      qel_recv_info slots[2];
      qel_recv_info* slotp[2] = {&slots[0], &slots[1]};
      memset(slots, 0, sizeof slots);
      for (int i = 0; i < 2; i++) {
        // The two slots use bytes 0 to 3999 and 4000 to 7999 of the buffer, so messages received
        // together don't overlap.
        slots[i].in_buffer = buffer + 4000 * i;
        slots[i].msg_len = 4000;
      }
      int n = qel_ext_recvmsg(dev, QEL_RECV_DEFAULT, slotp, 2);
      if (n < 0) {
        perror("qel_ext_recvmsg");
        exit(1);
      }
      for (int i = 0; i < n && !done; i++) done = one(slots[i], static_cast<char*>(slots[i].in_buffer));
    }
  }
  while (!done) {
    memset(&info, 0, sizeof info);
    if (tcp) {
      if (qel_ext_recv(conn, QEL_RECV_DEFAULT, buffer, sizeof buffer, &info) != 0) continue;
      if (info.msg_len == 0) {
        printf("Detected EOF (rc %d, msglen %d)\n", 0, 0);
        break;
      }
      echo(buffer, info.msg_len);
    } else {
      if (qel_recvfrom(dev, QEL_RECV_DEFAULT, buffer, sizeof buffer, &info) != 0) continue;
      if (info.msg_len == 0) {
        printf("Detected EOF (rc %d, msglen %d)\n", 0, 0);
        break;
      }
      // The marker is tested before the mix check because it may arrive on a mix channel, whose
      // other messages are dropped.
      if (info.msg_len == kEndMarker) break;
      if (is_mix(info.chan)) continue;
      // The echo returns to the sender through the channel of arrival, not through the handle used
      // during mixing.
      qeltcp_must(qel_sendto(info.chan, &info.sin_from, buffer, info.msg_len, 0), "qel_sendto");
    }
  }
  if (conn != ch) qel_unbind(conn);
}

}  // namespace

int main(int argc, char** argv) {
  memset(&args, 0, sizeof args);
  // The extra option has to be registered before the command line is parsed, or -I would be
  // unknown.
  add_args(kUserArgs, static_cast<int>(sizeof kUserArgs / sizeof kUserArgs[0]), "user");
  test_parseargs(kLetters, argc, argv, &args);
  rally_check_args(argv[0], kLetters, "QEL", &args, static_cast<int>(kClientBuffer));
  qeltcp_start(&args);
  int st, pt;
  qeltcp_kind(&st, &pt);
  // An st of 1 sets bit 8 and a pt of 1 sets bit 7, together 384. The mask then drops whatever is
  // not one of the two bind flags.
  kind_flags = ((st << 8) | (pt << 7)) & (QEL_BIND_TCP | QEL_BIND_STACK);
  tcp = kind_flags & QEL_BIND_TCP;
  on_stack = kind_flags & QEL_BIND_STACK;
  qeltcp_banner(st, pt);
  nmix = qeltcp_env_int("QEL_ADD_MIX_CHANNELS", 0);
  if (nmix < 0 || nmix > kMixMax) {
    fprintf(stderr, "Error: QEL_ADD_MIX_CHANNELS %d is invalid (0 to %d).\n", nmix, kMixMax);
    exit(1);
  }

  qeltcp_must(qel_init(QEL_API_VERSION), "qel_init");
  printf("Opening the QEL device %s\n", inadport_decimal(&args.local_sin));
  qeltcp_must(qel_open(&args.local_sin.sin_addr, 0, &dev), "qel_open");
  qeltcp_must(qel_bind(dev, kind_flags, args.port, nullptr, &ch), "qel_bind");
  if (args.isserver)
    server();
  else
    client();
  // For a TCP client this ends the connection, which the server sees as end of file and takes as
  // its signal to stop.
  qel_unbind(ch);
  for (int k = 0; k < nmix; k++) qel_unbind(mix[k]);
  qel_close(dev);
  if (args.isserver) printf("End of the test\n");
  return 0;
}
