// udp_rally: point-to-point ping-pong latency over kernel UDP sockets; the
// client prints the average whole round trip per size. Runs the same socket
// calls on the accelerated paths when started under the launcher.

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "koptest_common.h"
#include "rally_common.h"

namespace {

// There is no 'w' here: the warm-up count is fixed, and rally_check_args() skips its check.
const char kLetters[] = "sphSEilt";

const char kDesc[] =
    "Description:\n\tudp_rally\n\tSimple point-to-point pingpong latency test over UDP.\n\tLatency "
    "results should be comparable, if not equivalent,\n\tto results from using tcp_rally with the "
    "-u option.\n\tLatency results may be improved if the test is run\n\tin IP acceleration mode "
    "with the qelrun script.\n\nExample:\n\t[server]\n\t\t./udp_rally -s -l 192.168.1.1 -p 3333 -i "
    "10000\n\n\t[client]\n\t\t./udp_rally -h 192.168.1.1 -l 192.168.1.2 -p 3333 -i 10000";

// Limits a client's last size through rally_check_args(). The server's larger buffer therefore
// takes any datagram this client sends without cutting it.
constexpr size_t kClientBuffer = 9000;
constexpr size_t kServerBuffer = 20000;
constexpr int kWarmup = 500;

int open_socket(const testargs_t& a, bool server) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) fail(errno, "socket");
  printf(server ? "opened\n" : "Opened\n");
  // Both options must be set before bind() to have an effect on it.
  if (a.reuse) {
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
      fail(errno, "setsockopt");
    printf("sockopt\n");
  }
  // Works on a copy, so the parsed arguments stay unchanged. The client binds to the same port
  // number it sends to, so on one host the two sides need different local addresses or the reuse
  // option.
  struct sockaddr_in local = a.local_sin;
  local.sin_port = htons(static_cast<uint16_t>(a.port));
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&local), sizeof local) != 0) fail(errno, "bind");
  printf(server ? "bound\n" : "Bound\n");
  return fd;
}

[[noreturn]] void server(const testargs_t& a) {
  int fd = open_socket(a, true);
  static char buffer[kServerBuffer];
  struct sockaddr_in peer;
  socklen_t len = sizeof peer;
  // The first datagram decides the peer for the whole run; its address is kept for all replies.
  if (recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<struct sockaddr*>(&peer), &len) < 0) {
    perror("recvfrom");
    exit(1);
  }
  // One byte comes back because the client's first warm-up message is one byte long and it checks
  // the length of each reply.
  if (sendto(fd, buffer, 1, 0, reinterpret_cast<struct sockaddr*>(&peer), len) != 1) {
    perror("send");
    exit(1);
  }
  for (;;) {
    // Plain recv() does not update the peer, so each echo goes to the first sender. The loop ends
    // only when a call fails or the process is stopped.
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) {
      perror("recv");
      exit(1);
    }
    if (sendto(fd, buffer, static_cast<size_t>(n), 0, reinterpret_cast<struct sockaddr*>(&peer),
               len) != n) {
      perror("send");
      exit(1);
    }
  }
}

void round_trip(int fd, const char* out, char* in, size_t size, const struct sockaddr_in& dst) {
  if (sendto(fd, out, size, 0, reinterpret_cast<const struct sockaddr*>(&dst), sizeof dst) !=
      static_cast<ssize_t>(size)) {
    perror("send");
    exit(1);
  }
  // Receiving with the full buffer size makes an oversized reply show up as a wrong length. Asking
  // for just size bytes would cut it and let it pass.
  if (recv(fd, in, kClientBuffer, 0) != static_cast<ssize_t>(size)) {
    perror("recv");
    exit(1);
  }
}

// The socket stays unconnected, so each send names the destination. Payload and reply are separate
// buffers, and the pattern sent is never overwritten.
int client(const testargs_t& a) {
  int fd = open_socket(a, false);
  static char payload[kClientBuffer];
  static char reply[kClientBuffer];
  rally_fill_payload(payload, static_cast<size_t>(a.end_size));
  struct sockaddr_in dst = a.remote_sin;
  dst.sin_port = htons(static_cast<uint16_t>(a.port));

  // One-byte trips before the clock starts; the very first one also tells the server who its peer
  // is.
  for (int i = 0; i < kWarmup; i++) round_trip(fd, payload, reply, 1, dst);

  // The 64-bit counter keeps the doubling from overflowing before it passes the end size.
  for (int64_t size = a.start_size; size <= a.end_size; size *= 2) {
    struct timeval t0, t1;
    // The clock is read once before and once after all trips of a size, so its own cost is spread
    // over the iterations.
    gettimeofday(&t0, nullptr);
    for (int i = 0; i < a.iterations; i++)
      round_trip(fd, payload, reply, static_cast<size_t>(size), dst);
    gettimeofday(&t1, nullptr);
    // The microsecond part may be negative and is balanced by the seconds. From 10 s 900000 us to
    // 12 s 100000 us gives 2000000 - 800000 = 1200000 us, or 120.00 per trip over 10000
    // iterations.
    unsigned long elapsed = static_cast<unsigned long>((t1.tv_sec - t0.tv_sec) * 1000000L +
                                                       (t1.tv_usec - t0.tv_usec));
    printf("elapsed = %lu us, %.2f per rt, size %d\n", elapsed,
           static_cast<double>(static_cast<float>(elapsed) / static_cast<float>(a.iterations)),
           static_cast<int>(size));
  }
  close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  testargs_t args;
  memset(&args, 0, sizeof args);
  add_desc(kDesc);
  koptest_parseargs(kLetters, argc, argv, &args, "SOCK");
  // The client sends from and receives into 9000-byte buffers.
  rally_check_args(argv[0], kLetters, "SOCK", &args, static_cast<int>(kClientBuffer));
  // Unlike tcp_rally, a failed timeout setup ends the program.
  if (setup_timeout(args.timeout, timesup) != 0) {
    perror("setup_timeout");
    exit(1);
  }
  // server() never returns, so the next line runs for a client only.
  if (args.isserver) server(args);
  return client(args);
}
