// stack_echo: the stack in a program of its own, serving over it.
//
//   stack_echo [--udp-echo PORT] [--tcp-echo PORT] [--tcp-sink PORT] [--tcp-dial PORT]
//              [--tcp-hold PORT]...
//
// Starts the stack (over the packet-socket test interface when UNET_IF
// names a host interface, else over the adapters through the datagram
// library), opens every service asked for, prints "ready"
// on a line of its own once all of them serve, and stops on SIGTERM or
// SIGINT: each service is shut down, its socket closed, and the program
// ends with status 0. A usage error ends it with status 2, a service that
// cannot open with status 1 and the reason on standard error.
//
// A service is a row of the table below: its option, how it opens its
// socket on a port and how it serves until stopped. Each runs on a thread
// of its own, through the socket-call layer only; a TCP service serves
// each connection on a thread of its own too. The TCP sink reads and
// discards, and when the peer closes prints a line
//   tcp-sink PORT: BYTES bytes sha256 HEX
// with the count and the SHA-256 of what it read. The TCP dial service
// takes datagrams on its UDP port, each holding a port number in decimal,
// and for each opens a connection to the sender's address on that port
// and echoes on it: the stack's own active opens, made whenever a test
// asks (after a setting changed, say). The TCP hold service keeps each
// connection until the stop, discarding what it reads: on the peer's first
// bytes it shuts down its own sending side, and after the peer's end of
// stream it leaves the connection open. So the stack ends a connection
// first when the peer asks it to, and leaves half-open one the peer ended
// first.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bsd/kern/sockcalls.h"
#include "bsd/kern/unet_api.h"
#include "qel.h"
#include "sha256.h"

namespace {

std::atomic<bool> stopping{false};

struct service;

struct service_kind {
  const char *option;  // "--udp-echo"
  // Opens s->so on s->port: 0 or an errno value, with what failed in *what.
  int (*open)(service *s, const char **what);
  // Serves until the program stops; returns when the socket is shut down.
  void (*serve)(service *s);
};

struct service {
  const service_kind *kind;
  int port;
  void *so = nullptr;
  std::thread thread;
};

// ---- UDP echo: every datagram back to its sender, as it came ----

// A UDP socket bound to the service's port (the dial service's too).
int udp_open(service *s, const char **what) {
  *what = "socket";
  int error = bsd_socket_create(AF_INET, SOCK_DGRAM, 0, &s->so);
  if (error) return error;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(s->port));
  *what = "bind";
  return bsd_socket_bind(s->so, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
}

void udp_echo_serve(service *s) {
  static thread_local char buf[65536];
  for (;;) {
    sockaddr_in from{};
    int fromlen = sizeof from;
    ssize_t n = bsd_udp_socket_recvfrom(s->so, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fromlen);
    if (stopping.load(std::memory_order_relaxed)) return;
    if (n < 0) {
      if (n != -EINTR && n != -EAGAIN) fprintf(stderr, "udp echo: receive: %s\n", strerror(static_cast<int>(-n)));
      continue;
    }
    sockaddr_storage to;
    int tolen = 0;
    if (fromlen <= 0 || convert_from_sockaddr_os(&to, &tolen, reinterpret_cast<sockaddr *>(&from), fromlen) != 0)
      continue;
    ssize_t sent = bsd_socket_sendto(s->so, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&to), tolen);
    if (sent < 0) fprintf(stderr, "udp echo: send: %s\n", strerror(static_cast<int>(-sent)));
  }
}

// ---- TCP: a listener, and a thread for each connection ----

// The open connections of every TCP service. A connection leaves the list
// before its socket is closed, so that the stop, which shuts down what is
// listed under the lock, never reaches a closed socket.
std::mutex conns_mu;
std::condition_variable conns_cv;
std::vector<void *> conns;
int conn_threads = 0;

int tcp_listen_open(service *s, const char **what) {
  *what = "socket";
  int error = bsd_socket_create(AF_INET, SOCK_STREAM, 0, &s->so);
  if (error) return error;
  int on = 1;
  *what = "SO_REUSEADDR";
  error = bsd_socket_setsockopt(s->so, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char *>(&on), sizeof on);
  if (error) return error;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(s->port));
  *what = "bind";
  error = bsd_socket_bind(s->so, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
  if (error) return error;
  *what = "listen";
  return bsd_socket_listen(s->so, 128);
}

void conn_end(void *c) {
  {
    std::lock_guard<std::mutex> g(conns_mu);
    for (auto it = conns.begin(); it != conns.end(); ++it)
      if (*it == c) {
        conns.erase(it);
        break;
      }
  }
  bsd_socket_close(c);
  std::lock_guard<std::mutex> g(conns_mu);
  conn_threads--;
  conns_cv.notify_all();
}

// At the stop: shuts down every open connection and waits for their threads.
void conns_stop() {
  std::unique_lock<std::mutex> g(conns_mu);
  for (void *c : conns) bsd_socket_shutdown(c, SHUT_RDWR);
  // A held connection waits for the stop itself, not for its socket.
  conns_cv.notify_all();
  conns_cv.wait(g, [] { return conn_threads == 0; });
}

// Accepts until the listener is shut down, then shuts down the service's
// connections and waits for their threads.
void tcp_accept_loop(service *s, void (*serve_conn)(service *, void *)) {
  for (;;) {
    void *c = nullptr;
    int error = bsd_socket_accept(s->so, nullptr, nullptr, &c);
    if (stopping.load(std::memory_order_relaxed)) {
      if (!error) bsd_socket_close(c);
      break;
    }
    // A connection reset while it waited in the queue is the client's
    // loss, not the service's: the next one is served.
    if (error == EINTR || error == ECONNABORTED) continue;
    if (error) {
      fprintf(stderr, "%s %d: accept: %s\n", s->kind->option, s->port, strerror(error));
      break;
    }
    std::lock_guard<std::mutex> g(conns_mu);
    conns.push_back(c);
    conn_threads++;
    std::thread(serve_conn, s, c).detach();
  }
  conns_stop();
}

// Reads into buf: the count, 0 at the end of the stream, or a negated errno.
ssize_t tcp_read(void *c, char *buf, size_t len) {
  for (;;) {
    ssize_t n = bsd_tcp_socket_recvfrom(c, buf, len, 0, nullptr, nullptr);
    if (n != -EINTR) return n;
  }
}

// ---- TCP echo: every byte back on its connection ----

void tcp_echo_conn(service *s, void *c) {
  static thread_local char buf[65536];
  ssize_t n;
  while ((n = tcp_read(c, buf, sizeof buf)) > 0) {
    for (ssize_t off = 0; off < n;) {
      ssize_t m = bsd_socket_send(c, buf + off, static_cast<size_t>(n - off), 0, 1);
      if (m == -EINTR) continue;
      if (m < 0) {
        if (!stopping.load(std::memory_order_relaxed))
          fprintf(stderr, "tcp echo %d: send: %s\n", s->port, strerror(static_cast<int>(-m)));
        n = 0;
        break;
      }
      off += m;
    }
    if (n == 0) break;
  }
  if (n < 0 && !stopping.load(std::memory_order_relaxed))
    fprintf(stderr, "tcp echo %d: receive: %s\n", s->port, strerror(static_cast<int>(-n)));
  conn_end(c);
}

void tcp_echo_serve(service *s) { tcp_accept_loop(s, tcp_echo_conn); }

// ---- TCP sink: read and discard, then the count and the digest ----

void tcp_sink_conn(service *s, void *c) {
  static thread_local char buf[65536];
  tcptest::Sha256 sum;
  unsigned long long total = 0;
  ssize_t n;
  while ((n = tcp_read(c, buf, sizeof buf)) > 0) {
    sum.update(buf, static_cast<size_t>(n));
    total += static_cast<unsigned long long>(n);
  }
  if (n == 0) {
    std::string hex = sum.hex();
    std::lock_guard<std::mutex> g(conns_mu);
    printf("tcp-sink %d: %llu bytes sha256 %s\n", s->port, total, hex.c_str());
    fflush(stdout);
  } else if (!stopping.load(std::memory_order_relaxed)) {
    fprintf(stderr, "tcp sink %d: receive after %llu bytes: %s\n", s->port, total, strerror(static_cast<int>(-n)));
  }
  conn_end(c);
}

void tcp_sink_serve(service *s) { tcp_accept_loop(s, tcp_sink_conn); }

// ---- TCP hold: the stack's FIN when the peer sends, none after the peer's ----

void tcp_hold_conn(service *s, void *c) {
  static thread_local char buf[65536];
  bool shut = false;
  ssize_t n;
  while ((n = tcp_read(c, buf, sizeof buf)) > 0) {
    if (shut) continue;
    int error = bsd_socket_shutdown(c, SHUT_WR);
    if (error && !stopping.load(std::memory_order_relaxed))
      fprintf(stderr, "tcp hold %d: shutdown: %s\n", s->port, strerror(error));
    shut = true;
  }
  if (n == 0) {
    std::unique_lock<std::mutex> g(conns_mu);
    conns_cv.wait(g, [] { return stopping.load(); });
  } else if (!stopping.load(std::memory_order_relaxed)) {
    fprintf(stderr, "tcp hold %d: receive: %s\n", s->port, strerror(static_cast<int>(-n)));
  }
  conn_end(c);
}

void tcp_hold_serve(service *s) { tcp_accept_loop(s, tcp_hold_conn); }

// ---- TCP dial: a connection out for each request, then echo on it ----

void tcp_dial_conn(service *s, void *c, sockaddr_in to) {
  int error = bsd_socket_connect(c, reinterpret_cast<sockaddr *>(&to), sizeof to);
  if (error) {
    if (!stopping.load(std::memory_order_relaxed))
      fprintf(stderr, "tcp dial %d: connect: %s\n", s->port, strerror(error));
    conn_end(c);
    return;
  }
  tcp_echo_conn(s, c);
}

void tcp_dial_serve(service *s) {
  char buf[16];
  for (;;) {
    sockaddr_in from{};
    int fromlen = sizeof from;
    ssize_t n = bsd_udp_socket_recvfrom(s->so, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr *>(&from), &fromlen);
    if (stopping.load(std::memory_order_relaxed)) break;
    if (n <= 0) continue;
    buf[n] = 0;
    char *end = nullptr;
    long port = strtol(buf, &end, 10);
    if (end == buf || port < 1 || port > 65535) {
      fprintf(stderr, "tcp dial %d: bad request '%s'\n", s->port, buf);
      continue;
    }
    void *c = nullptr;
    int error = bsd_socket_create(AF_INET, SOCK_STREAM, 0, &c);
    if (error) {
      fprintf(stderr, "tcp dial %d: socket: %s\n", s->port, strerror(error));
      continue;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr = from.sin_addr;
    // Listed before the connect, so that the stop also ends a connect
    // still under way.
    std::lock_guard<std::mutex> g(conns_mu);
    conns.push_back(c);
    conn_threads++;
    std::thread(tcp_dial_conn, s, c, to).detach();
  }
  conns_stop();
}

const service_kind kinds[] = {
    {"--udp-echo", udp_open, udp_echo_serve},
    {"--tcp-echo", tcp_listen_open, tcp_echo_serve},
    {"--tcp-sink", tcp_listen_open, tcp_sink_serve},
    {"--tcp-dial", udp_open, tcp_dial_serve},
    {"--tcp-hold", tcp_listen_open, tcp_hold_serve},
};

[[noreturn]] void usage(const char *why) {
  fprintf(stderr, "stack_echo: %s\nusage: stack_echo", why);
  for (const service_kind &k : kinds) fprintf(stderr, " [%s PORT]", k.option);
  fprintf(stderr, "...\n");
  exit(2);
}

int parse_port(const char *text) {
  char *end = nullptr;
  long v = strtol(text, &end, 10);
  if (!*text || *end || v < 1 || v > 65535) usage((std::string("bad port '") + text + "'").c_str());
  return static_cast<int>(v);
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<service> services;
  services.reserve(static_cast<size_t>(argc));
  for (int i = 1; i < argc; i++) {
    const service_kind *kind = nullptr;
    for (const service_kind &k : kinds)
      if (strcmp(argv[i], k.option) == 0) kind = &k;
    if (!kind) usage((std::string("unknown option '") + argv[i] + "'").c_str());
    if (i + 1 >= argc) usage((std::string(argv[i]) + " needs a port").c_str());
    services.push_back({kind, parse_port(argv[++i]), nullptr, {}});
  }
  if (services.empty()) usage("nothing to serve");

  // Every thread, the stack's included, leaves the stop signals to the
  // one that waits for them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // Over the adapters the library comes first, as in any program that
  // links the stack.
  const char *unet_if = getenv("UNET_IF");
  if (!unet_if || !*unet_if) {
    int error = qel_init(QEL_API_VERSION);
    if (error) {
      fprintf(stderr, "stack_echo: qel_init: %s\n", strerror(error));
      _exit(1);
    }
  }
  unet_init();
  for (service &s : services) {
    const char *what = "";
    int error = s.kind->open(&s, &what);
    if (error) {
      fprintf(stderr, "stack_echo: %s %d: %s: %s\n", s.kind->option, s.port, what, strerror(error));
      _exit(1);
    }
  }
  for (service &s : services) s.thread = std::thread(s.kind->serve, &s);
  printf("ready\n");
  fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  stopping = true;
  for (service &s : services) bsd_socket_shutdown(s.so, SHUT_RDWR);
  for (service &s : services) s.thread.join();
  for (service &s : services) bsd_socket_close(s.so);
  fflush(stdout);
  fflush(stderr);
  // The stack's own threads (progress, monitor, receive) run to the end:
  // nothing of the process is torn down under them.
  _exit(0);
}
