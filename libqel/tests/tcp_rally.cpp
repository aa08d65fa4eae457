// tcp_rally: point-to-point ping-pong latency over kernel TCP (or UDP with
// -u) sockets, timed per round trip with the time-stamp counter. Runs the
// same socket calls on the accelerated paths when started under the
// launcher.

#include <arpa/inet.h>
#include <errno.h>
#include <math.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kop_timing.h"
#include "koptest_common.h"
#include "rally_common.h"

namespace {

// Besides naming the accepted options, this string tells rally_check_args() that -w is taken and
// the warm-up count needs checking.
const char kLetters[] = "hlpsitGSE6fuzgwX";

const char kDesc[] =
    "Description:\n\ttcp_rally\n\tSimple point-to-point pingpong latency test over TCP.\n\tIf "
    "specified, the test may be run over UDP instead. Latency results\n\tmay be improved if the "
    "test is run in IP acceleration mode with the\n\tqelrun script.\n\nExample:\n\t[server]\n\t\t"
    "./tcp_rally -s -l 192.168.1.1 -p 3333 -i 10000\n\n\t[client]\n\t\t./tcp_rally -h "
    "192.168.1.1 -l 192.168.1.2 -p 3333 -i 10000";

const arg_t kUserArgs[] = {
    {'f', "fork", "\n\t\tFork the process after accept.", 0, "0", nullptr, set_true},
    {'z', "affinity", "<value>\n\t\tSet process affinity using bitmask.", 1, "0", nullptr,
     set_value_o},
    {'G', "overlap",
     "<overlap_mode>\n\t\tSelect overlap mode.\n\t\t0 - Blocking [default]\n\t\t1 - "
     "Select\n\t\t2 - Poll\n\t\t3 - Nonblocking (FIONBIO)",
     1, "0", nullptr, set_value_o},
    {'X', "send_cost", "\n\t\tMeasure client blocking send() cost instead of HRT.", 0, "0", nullptr,
     set_true},
};

// The numbers are those typed after -G and also index mode_names in client(), so the order of both
// must stay the same.
enum Overlap { kBlocking = 0, kSelect = 1, kPoll = 2, kNonblocking = 3 };

// Filled once in main() before either role starts and only read afterwards, so a forked child
// works from an identical copy.
struct Settings {
  const char* remote;
  const char* local;
  int delay;
  int server;
  int start_size;
  int end_size;
  int iterations;
  int port;
  int af;
  int sock_type;
  int warmup;
  int use_fork;
  int bitmask;
  int overlap;
  int send_cost;
};

Settings cfg;

// The wire descriptor that announces one size: three big-endian u32.
struct pp_desc {
  uint32_t num_pkts;
  uint32_t warmup;
  uint32_t pkt_len;
};
// The descriptor is sent and received as raw memory, so padding inside it would change the wire
// format.
static_assert(sizeof(pp_desc) == 12);

// An option without a saved value reads as 0, which means off for the flags and blocking mode for
// -G.
int saved_int(char option) {
  const char* v = load_arg(option, 0);
  return v ? atoi(v) : 0;
}

// Receives exactly n bytes unless the peer closes or the call fails.
ssize_t tcp_recv(int fd, void* buffer, size_t n, int flags) {
  char* p = static_cast<char*>(buffer);
  size_t got = 0;
  switch (cfg.overlap) {
    case kBlocking:
    case kNonblocking:
      // Blocking and non-blocking sockets share this loop. On a non-blocking socket, EAGAIN makes
      // it spin until data arrives, which avoids the cost of sleeping and waking.
      while (got < n) {
        ssize_t r = recv(fd, p + got, n - got, flags);
        if (r < 0 && errno == EAGAIN) continue;
        // This break leaves the while loop and not the switch, so the bytes gathered so far are
        // still returned below.
        if (r <= 0) break;
        got += static_cast<size_t>(r);
      }
      return static_cast<ssize_t>(got);
    case kSelect:
    case kPoll:
      // These modes wait for the socket to become readable before each recv(), so the waiting call
      // is part of the measured latency.
      while (got < n) {
        if (cfg.overlap == kSelect) {
          // select() overwrites the set with its result, so it has to be built again on each pass.
          fd_set rd;
          FD_ZERO(&rd);
          FD_SET(fd, &rd);
          if (select(fd + 1, &rd, nullptr, nullptr, nullptr) != 1) perror("select");
        } else {
          struct pollfd pfd = {fd, POLLIN, 0};
          // The timeout of -1 waits without limit.
          if (poll(&pfd, 1, -1) != 1) perror("poll");
        }
        ssize_t r = recv(fd, p + got, n - got, flags);
        // Bytes already received take precedence over a close or an error, so the caller sees a
        // short count. With nothing received, the result of recv() passes through: 0 for a close,
        // -1 for an error.
        if (r <= 0) return got > 0 ? static_cast<ssize_t>(got) : r;
        got += static_cast<size_t>(r);
      }
      return static_cast<ssize_t>(n);
    default:
      // main() refuses other modes before any traffic, so this only guards against a new mode that
      // has no case here.
      fprintf(stderr, "Bad overlap mode %d\n", cfg.overlap);
      exit(1);
  }
}

// Sends all n bytes, repeating EAGAIN in non-blocking mode.
ssize_t send_all(int fd, const void* buffer, size_t n) {
  for (;;) {
    ssize_t r = send(fd, buffer, n, 0);
    // The retry covers a full send buffer. The result of any other send() goes back as it is, and
    // serve() compares it with the length it asked for.
    if (r < 0 && errno == EAGAIN && cfg.overlap == kNonblocking) continue;
    return r;
  }
}

void set_nonblocking(int fd) {
  int on = 1;
  if (ioctl(fd, FIONBIO, &on) != 0) perror("ioctl");
}

// Binds to address:port in the chosen family.
int bind_to(int fd, const char* addr, int port) {
  // The address text must belong to the family in cfg.af, since that alone selects how it is
  // parsed. A port of 0, as the client passes, lets the kernel pick a free one.
  if (cfg.af == AF_INET6) {
    struct sockaddr_in6 sin6;
    memset(&sin6, 0, sizeof sin6);
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, addr, &sin6.sin6_addr);
    return bind(fd, reinterpret_cast<struct sockaddr*>(&sin6), sizeof sin6);
  }
  struct sockaddr_in sin;
  memset(&sin, 0, sizeof sin);
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr, &sin.sin_addr);
  return bind(fd, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin);
}

// The family stored in the address decides how it is read, since the storage type is large enough
// for either. The text buffer has the IPv6 length, which also covers IPv4.
void print_peer(const struct sockaddr_storage& ss) {
  char text[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (ss.ss_family == AF_INET6) {
    auto* s6 = reinterpret_cast<const struct sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &s6->sin6_addr, text, sizeof text);
    port = ntohs(s6->sin6_port);
  } else {
    auto* s4 = reinterpret_cast<const struct sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &s4->sin_addr, text, sizeof text);
    port = ntohs(s4->sin_port);
  }
  printf("Got connection from %s:%d\n", text, port);
}

void warn_opt(int fd, int level, int name, int value, const char* what) {
  // A refused option gives a warning only, because the test can still run with the system's
  // defaults.
  if (setsockopt(fd, level, name, &value, sizeof value) != 0)
    printf("Warning: setsocktopt on %s failed: %d\n", what, errno);
}

// One connection of the server: the accepted TCP socket, or a UDP socket
// connected to the sender of the first datagram.
int server_connection(int* listen_fd) {
  bool tcp = cfg.sock_type == SOCK_STREAM;
  int fd = *listen_fd;
  // A negative descriptor means there is no listener yet. TCP takes this path once and reuses the
  // stored socket. UDP never stores one, so each call opens and binds a new socket.
  if (fd < 0) {
    fd = socket(cfg.af, cfg.sock_type, tcp ? IPPROTO_TCP : IPPROTO_UDP);
    if (fd < 0) {
      fprintf(stderr, "Can't open control socket\n");
      exit(1);
    }
    // This has to come before bind(). With UDP and -f, it is also what lets the next socket bind
    // to the port while a child still holds its own socket on it.
    warn_opt(fd, SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR");
    // Buffer sizes are requested before listen() so that accepted TCP connections start out with
    // them.
    warn_opt(fd, SOL_SOCKET, SO_SNDBUF, 65535, "SO_SNDBUF");
    warn_opt(fd, SOL_SOCKET, SO_RCVBUF, 65535, "SO_RCVBUF");
    if (tcp) {
      // close() may wait up to 5 seconds for unsent data to go out.
      struct linger lg = {1, 5};
      if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0)
        printf("Warning: setsocktopt on SO_LINGER failed: %d\n", errno);
      warn_opt(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE");
      // Turns off Nagle's algorithm, which could hold back a small message until earlier data is
      // acknowledged and so distort the latency.
      warn_opt(fd, IPPROTO_TCP, TCP_NODELAY, 1, "TCP_NODELAY");
    }
    if (bind_to(fd, cfg.local, cfg.port) != 0) {
      perror("bind");
      exit(1);
    }
    if (tcp) {
      if (listen(fd, 1) != 0) {
        perror("listen");
        exit(1);
      }
      *listen_fd = fd;  // TCP keeps one listener for the whole process
    }
  }

  struct sockaddr_storage peer;
  socklen_t len = sizeof peer;
  memset(&peer, 0, sizeof peer);
  int conn;
  if (tcp) {
    conn = accept(fd, reinterpret_cast<struct sockaddr*>(&peer), &len);
    if (conn < 0) {
      // A signal during the wait counts as a normal end of the server, hence status 0.
      if (errno == EINTR) {
        printf("Exiting due to accept being interrupted\n");
        exit(0);
      }
      perror("accept");
      exit(1);
    }
    // On Linux an accepted socket does not inherit non-blocking mode, so it is set on each
    // connection. The listener itself stays blocking, and accept() simply waits.
    if (cfg.overlap == kNonblocking) set_nonblocking(conn);
  } else {
    char first;
    // MSG_PEEK yields the sender's address but leaves the datagram queued, so serve() can still
    // read the whole descriptor from it. Connecting to that sender then filters out other peers
    // and lets plain send() and recv() work as they do for TCP.
    if (recvfrom(fd, &first, 1, MSG_PEEK, reinterpret_cast<struct sockaddr*>(&peer), &len) < 0 ||
        connect(fd, reinterpret_cast<struct sockaddr*>(&peer), len) != 0) {
      perror("connect");
      exit(1);
    }
    conn = fd;
  }
  print_peer(peer);
  return conn;
}

// Handles one client to its end: a descriptor, a 12-byte answer, the announced number of echoes,
// then the next descriptor. It leaves only through exit(), so without -f the server process ends
// with its first client.
[[noreturn]] void serve(int fd, char* buffer) {
  for (;;) {
    pp_desc desc;
    ssize_t got = tcp_recv(fd, &desc, sizeof desc, 0);
    // A count of 0 is the regular end: the client closed its TCP connection or sent the empty UDP
    // datagram.
    if (got == 0) {
      printf("Done. Closing fd %d\n", fd);
      close(fd);
      exit(0);
    }
    if (got != static_cast<ssize_t>(sizeof desc)) {
      printf("recv: %zd, errno = %d\n", got, errno);
      exit(1);
    }
    // The answer comes from our own buffer, which holds at least 12 bytes.
    ssize_t sent = send_all(fd, buffer, sizeof desc);
    if (sent != static_cast<ssize_t>(sizeof desc)) {
      printf("send: %zd, errno = %d\n", sent, errno);
      exit(1);
    }
    uint32_t pkt_len = ntohl(desc.pkt_len);
    // The buffer was sized from this side's -E, so a larger message would not fit. With -E 1024
    // here, a client that reaches 2048 is turned away at that size.
    if (pkt_len > static_cast<uint32_t>(cfg.end_size)) {
      printf("Client is using different -E option, aborting\n");
      exit(1);
    }
    // The first count is widened before the addition. In 32 bits, 0xffffffff + 1 would wrap to 0
    // and no echo would be sent.
    uint64_t rounds = static_cast<uint64_t>(ntohl(desc.num_pkts)) + ntohl(desc.warmup);
    for (uint64_t i = 0; i < rounds; i++) {
      // The echo goes out only after the full message is in, so the client has one message in
      // flight at a time.
      ssize_t r = tcp_recv(fd, buffer, pkt_len, 0);
      if (r == 0) {
        printf("Sender went away\n");
        exit(1);
      }
      if (r < 0) {
        perror("recv");
        exit(1);
      }
      ssize_t s = send_all(fd, buffer, pkt_len);
      if (s != static_cast<ssize_t>(pkt_len)) {
        printf("send: bad size (%zd) for pktlen %u\n", s, pkt_len);
        exit(1);
      }
    }
  }
}

[[noreturn]] void server() {
  // Never less than the 12 bytes of a descriptor answer.
  size_t size = static_cast<size_t>(cfg.end_size) < sizeof(pp_desc) ? sizeof(pp_desc)
                                                                     : static_cast<size_t>(cfg.end_size);
  // Zeroed memory means the first descriptor answer does not carry leftover heap contents.
  char* buffer = static_cast<char*>(calloc(1, size));
  if (!buffer) {
    perror("malloc");
    exit(1);
  }
  // Starts at -1 so that the first call of server_connection() creates the socket.
  int listen_fd = -1;
  for (;;) {
    int fd = server_connection(&listen_fd);
    if (cfg.use_fork) {
      printf("Handling connection via fork'ed child\n");
      pid_t pid = fork();
      // The child never comes back from serve(), so only the parent goes on to the next
      // connection.
      if (pid == 0) serve(fd, buffer);
      if (pid > 0) {
        // For TCP, the connection would otherwise stay open in the parent after the child has
        // exited.
        close(fd);  // UDP: the next peer gets a socket of its own
        continue;
      }
      perror("fork");
      exit(1);
    }
    serve(fd, buffer);
  }
}

// Drives the whole exchange. For each size it announces the counts, waits for the answer, runs the
// warm-up and the timed rounds, and prints one line. Each send here needs its matching receive, or
// client and server lose step.
int client() {
  bool tcp = cfg.sock_type == SOCK_STREAM;
  char* payload = static_cast<char*>(malloc(static_cast<size_t>(cfg.end_size)));
  if (!payload) {
    perror("malloc");
    exit(1);
  }
  // One slot per timed round trip, reused for every size. rally_check_args() has already ensured
  // at least one iteration.
  double* samples = static_cast<double*>(malloc(sizeof(double) * static_cast<size_t>(cfg.iterations)));
  if (!samples) {
    fprintf(stderr, "Can't allocate timing array\n");
    exit(1);
  }
  int fd = socket(cfg.af, cfg.sock_type, tcp ? IPPROTO_TCP : IPPROTO_UDP);
  if (fd < 0) {
    fprintf(stderr, "Can't open control socket.\n");
    exit(1);
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  // The results of these calls are not looked at. On a UDP socket the TCP option is refused and
  // the run goes on without it.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  // With the wildcard address the kernel chooses the local address during connect(). Any other
  // address is bound explicitly, which fixes the interface address the traffic comes from.
  if (strcmp(cfg.local, "0.0.0.0") == 0) {
    printf("implicit bind\n");
  } else {
    if (bind_to(fd, cfg.local, 0) != 0) {
      perror("Binding local socket");
      exit(1);
    }
    printf("Bound\n");
  }

  struct sockaddr_storage dst;
  memset(&dst, 0, sizeof dst);
  socklen_t dst_len;
  if (cfg.af == AF_INET6) {
    auto* s6 = reinterpret_cast<struct sockaddr_in6*>(&dst);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(static_cast<uint16_t>(cfg.port));
    inet_pton(AF_INET6, cfg.remote, &s6->sin6_addr);
    dst_len = sizeof *s6;
  } else {
    auto* s4 = reinterpret_cast<struct sockaddr_in*>(&dst);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(static_cast<uint16_t>(cfg.port));
    inet_pton(AF_INET, cfg.remote, &s4->sin_addr);
    dst_len = sizeof *s4;
  }
  // For UDP this exchanges no packets; it only fixes the peer, so that the send() and recv() calls
  // below serve both protocols.
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&dst), dst_len) != 0) {
    perror("connect");
    exit(1);
  }
  printf("Connected\n");
  // Set after connect(), which on a non-blocking TCP socket would return at once with EINPROGRESS.
  if (cfg.overlap == kNonblocking) set_nonblocking(fd);

  // Filled once for the largest size; smaller sizes send the front part of it. The echoes are
  // received into the same buffer and bring back the same bytes.
  rally_fill_payload(payload, static_cast<size_t>(cfg.end_size));
  // Read once, before any timing, as the divisor that turns cycle counts into seconds.
  double cps = static_cast<double>(kop_cycles_per_second());

  printf("%s", cfg.send_cost ? "Time spent in send()" : "Half Round-Trip latency benchmark");
  printf("%s", tcp ? " [tcp]:" : " [udp]:");
  static const char* const mode_names[] = {"", "[select]:", "[poll]:", "[nonblocking]:"};
  // main() has already limited the mode to 0 to 3, the valid indexes of this array.
  printf("%s\n", mode_names[cfg.overlap]);

  // A 64-bit counter lets the doubling pass the largest int and end the loop. A range of 1 to 1000
  // runs 1, 2, 4 and so on up to 512; the end size itself is used only if doubling reaches it.
  for (int64_t size = cfg.start_size; size <= cfg.end_size; size *= 2) {
    size_t len = static_cast<size_t>(size);
    // Big-endian fields let hosts of different byte order work together. The server runs exactly
    // the sum of both counts, so the two loops below must use the same numbers.
    pp_desc desc = {htonl(static_cast<uint32_t>(cfg.iterations)),
                    htonl(static_cast<uint32_t>(cfg.warmup)), htonl(static_cast<uint32_t>(size))};
    if (send(fd, &desc, sizeof desc, 0) != static_cast<ssize_t>(sizeof desc)) {
      perror("sending desc");
      exit(1);
    }
    // The answer has no meaning; it goes to a buffer of its own size, never
    // into a payload that may be smaller than 12 bytes.
    pp_desc answer;
    // Waiting for the answer shows that the server has read the descriptor before the first
    // payload is sent.
    if (tcp_recv(fd, &answer, sizeof answer, 0) != static_cast<ssize_t>(sizeof answer)) {
      perror("recv");
      exit(1);
    }
    // Same traffic as the timed loop but without samples, so that caches and connection state have
    // settled when timing starts.
    for (int i = 0; i < cfg.warmup; i++) {
      ssize_t n = send(fd, payload, len, 0);
      if (n != static_cast<ssize_t>(len)) {
        perror("warmup send");
        fprintf(stderr, "i = %d, n=%zd\n", i, n);
        exit(1);
      }
      if (tcp_recv(fd, payload, len, 0) == -1) {
        perror("recv");
        exit(1);
      }
    }
    for (int i = 0; i < cfg.iterations; i++) {
      // The pause comes before the clock is read, so it never counts towards a sample.
      if (cfg.delay) usleep(static_cast<useconds_t>(cfg.delay));
      kop_cycles_t start = kop_get_cycles();
      kop_cycles_t end = 0;
      if (send(fd, payload, len, 0) != static_cast<ssize_t>(len)) {
        perror("real send");
        fprintf(stderr, "i=%d\n", i);
        exit(1);
      }
      // In send-cost mode the clock stops here, but the echo is still received to keep both sides
      // in step.
      if (cfg.send_cost) end = kop_get_cycles();
      if (tcp_recv(fd, payload, len, 0) == -1) {
        perror("recv");
        exit(1);
      }
      if (!cfg.send_cost) end = kop_get_cycles();
      // Cycles become microseconds, and half of a round trip stands for one direction. At
      // 3000000000 cycles per second, a trip of 12000 cycles takes 4 us and is stored as 2.
      samples[i] = static_cast<double>(static_cast<uint64_t>(end - start)) * 1000000.0 / cps * 0.5;
    }
    // Sorting reorders the array, which does no harm because the next size overwrites every slot.
    rally_print_stats(static_cast<int>(size), samples, cfg.iterations);
  }
  free(samples);
  if (!tcp) send(fd, payload, 0, 0);  // the empty datagram ends the server
  // For TCP, this close is what the server sees as a 0-byte read and takes as the end.
  close(fd);
  free(payload);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  testargs_t args;
  memset(&args, 0, sizeof args);
  // The program's own options must be registered before parsing, and saved_int() can read them
  // only after it.
  add_args(kUserArgs, static_cast<int>(sizeof kUserArgs / sizeof kUserArgs[0]), "user");
  add_desc(kDesc);
  koptest_parseargs(kLetters, argc, argv, &args, "SOCK");

  cfg.remote = args.remote_addr;
  cfg.local = args.local_addr;
  cfg.delay = args.delay;
  cfg.server = args.isserver;
  cfg.start_size = args.start_size;
  cfg.end_size = args.end_size;
  cfg.iterations = args.iterations;
  cfg.port = args.port;
  cfg.af = args.af;
  cfg.sock_type = args.sock_type;
  cfg.warmup = args.warmup;
  cfg.use_fork = saved_int('f');
  cfg.bitmask = saved_int('z');
  cfg.overlap = saved_int('G');
  cfg.send_cost = saved_int('X');

  // Runs before any buffer is allocated. No upper size limit is needed because both roles allocate
  // from end_size.
  rally_check_args(argv[0], kLetters, "SOCK", &args, RALLY_NO_SIZE_LIMIT);

  if (cfg.bitmask != 0) {
    // Only CPUs 0..1023 exist in the set; others leave it empty, which the
    // kernel refuses like any other bad mask.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (cfg.bitmask > 0 && cfg.bitmask < CPU_SETSIZE) CPU_SET(cfg.bitmask, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0)
      printf("Setting Affinity to %x failed: %d\n", cfg.bitmask, errno);
  }

  // A failure here is only reported, and the test goes on without stopping.
  if (setup_timeout(args.timeout, timesup) != 0) {
    errno = EPERM;
    perror("timeout setup");
  }

  // Checked for both roles, since tcp_recv() switches on the mode and client() indexes an array
  // with it.
  if (cfg.overlap < 0 || cfg.overlap > kNonblocking) {
    fprintf(stderr, "Overlap mode %d unsupported\n", cfg.overlap);
    exit(1);
  }
  // server() does not return, so everything below applies to a client only.
  if (cfg.server) server();
  if (cfg.overlap == kNonblocking && cfg.send_cost) {
    fprintf(stderr, "send() cost statistics unavailable for nonblocking sockets\n");
    exit(1);
  }
  return client();
}
