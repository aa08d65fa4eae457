// stack_echo: the stack in a program of its own, serving over it.
//
//   stack_echo [--udp-echo PORT]...
//
// Starts the stack (over the packet-socket test interface when UNET_IF
// names a host interface), opens every service asked for, prints "ready"
// on a line of its own once all of them serve, and stops on SIGTERM or
// SIGINT: each service is shut down, its socket closed, and the program
// ends with status 0. A usage error ends it with status 2, a service that
// cannot open with status 1 and the reason on standard error.
//
// A service is a row of the table below: its option, how it opens its
// socket on a port and how it serves until stopped. Each runs on a thread
// of its own, through the socket-call layer only.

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
#include <string>
#include <thread>
#include <vector>

#include "bsd/kern/sockcalls.h"
#include "bsd/kern/unet_api.h"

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

int udp_echo_open(service *s, const char **what) {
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

const service_kind kinds[] = {
    {"--udp-echo", udp_echo_open, udp_echo_serve},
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
