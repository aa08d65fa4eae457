// The command server (see unet_server.h).
//
// Place in the call chain: os_monitor_thread -> poll -> unet_server_recv ->
// unet_server_dispatch -> netstat_main / sysctl_main / arp_main, all on the
// monitor thread. The utilities write to a stream of this connection (the
// thread's command output), never to descriptors 1 and 2, so the
// application's own threads keep printing to their own output meanwhile.
//
// The socket lives in world-writable /tmp, so: a stale file of our name is
// removed only when it is a socket of our own (lstat: a link is never
// followed), the socket gets mode 0600, and a connection is served only for
// our own user or root (SO_PEERCRED). A client that sends nothing or reads
// nothing back costs the monitor thread at most about a second per step,
// and one that goes away never raises SIGPIPE.

#include "bsd/unet_cmd/unet_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "bsd/unet_cmd/unet_cmd_io.h"
#include "shim_if/hstk_socket_functions.h"

namespace bsd {

namespace {

int server_sock = -1;

// The kernel's calls, past the interposition library when it is loaded.
int k_socket(int d, int t, int p) { return hstk::origsocket.socket ? hstk::origsocket.socket(d, t, p) : ::socket(d, t, p); }
int k_bind(int fd, const sockaddr *a, socklen_t l) { return hstk::origsocket.bind ? hstk::origsocket.bind(fd, a, l) : ::bind(fd, a, l); }
int k_listen(int fd, int n) { return hstk::origsocket.listen ? hstk::origsocket.listen(fd, n) : ::listen(fd, n); }
int k_close(int fd) { return hstk::origsocket.close ? hstk::origsocket.close(fd) : ::close(fd); }
ssize_t k_recv(int fd, void *b, size_t n) { return hstk::origsocket.recv ? hstk::origsocket.recv(fd, b, n, 0) : ::recv(fd, b, n, 0); }
ssize_t k_send(int fd, const void *b, size_t n) {
  return hstk::origsocket.send ? hstk::origsocket.send(fd, b, n, MSG_NOSIGNAL) : ::send(fd, b, n, MSG_NOSIGNAL);
}
int k_setsockopt(int fd, int l, int o, const void *v, socklen_t n) {
  return hstk::origsocket.setsockopt ? hstk::origsocket.setsockopt(fd, l, o, v, n) : ::setsockopt(fd, l, o, v, n);
}
int k_getsockopt(int fd, int l, int o, void *v, socklen_t *n) {
  return hstk::origsocket.getsockopt ? hstk::origsocket.getsockopt(fd, l, o, v, n) : ::getsockopt(fd, l, o, v, n);
}
int k_accept(int fd) {
  if (hstk::origsocket.accept) {
    int c = hstk::origsocket.accept(fd, nullptr, nullptr);
    if (c >= 0) hstk::origsocket.fcntl(c, F_SETFD, FD_CLOEXEC);
    return c;
  }
  return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
}

// A stale file may be removed only when it is a socket of ours; anything
// else (a link, a file, another user's socket) is left alone and the bind
// fails.
void remove_stale(const char *path) {
  struct stat st;
  if (lstat(path, &st) != 0) return;
  if (S_ISSOCK(st.st_mode) && st.st_uid == geteuid()) unlink(path);
}

bool peer_allowed(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (k_getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) return false;
  return cred.uid == 0 || cred.uid == getuid() || cred.uid == geteuid();
}

// The reply stream of one connection: buffered, written with a time-out and
// without SIGPIPE; after the first failed write the rest is dropped, so a
// client that stops reading costs one time-out, not one per buffer.
struct reply_sink {
  int fd;
  bool failed;
};

bool send_all(reply_sink *s, const char *buf, size_t n) {
  while (n > 0 && !s->failed) {
    ssize_t w = k_send(s->fd, buf, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      s->failed = true;
      break;
    }
    buf += w;
    n -= static_cast<size_t>(w);
  }
  return !s->failed;
}

FILE *open_reply(reply_sink *s) {
  cookie_io_functions_t io{};
  io.write = [](void *c, const char *buf, size_t n) -> ssize_t {
    send_all(static_cast<reply_sink *>(c), buf, n);
    return static_cast<ssize_t>(n);
  };
  FILE *f = fopencookie(s, "w", io);
  if (f) setvbuf(f, nullptr, _IOFBF, 8192);
  return f;
}

int unknown_command() {
  std::fputs("unknown command\nKnown commands are:\n  hstk_routes, hstk_stats, hstk_config\n", cmd_out());
  return 0;
}

int run_with(int (*fn)(int, char **), std::initializer_list<const char *> words) {
  char *argv[8] = {};
  int argc = 0;
  for (const char *w : words) argv[argc++] = const_cast<char *>(w);
  return fn(argc, argv);
}

}  // namespace

void unet_socket_path(char *path, unsigned size, int pid, unsigned uid) {
  std::snprintf(path, size, "%s.%d.%d", UNET_SOCK_PREFIX, pid, static_cast<int>(uid));
}

int unet_server_setup_socket() {
  if (server_sock >= 0) return 0;
  int fd = k_socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    std::printf("Couldn't create info socket.\n");
    std::fflush(stdout);
    return -1;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  unet_socket_path(addr.sun_path, sizeof(addr.sun_path), getpid(), getuid());
  remove_stale(addr.sun_path);
  // The socket inode's mode is what bind gives the file (less the umask),
  // so the file never exists with more than 0600; the chmod below makes
  // sure of it whatever the umask.
  fchmod(fd, S_IRUSR | S_IWUSR);
  int rc = -1;
  for (int tries = 0; tries < 10; tries++) {
    rc = k_bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    if (rc == 0) break;
    usleep(200);
  }
  if (rc != 0) {
    std::printf("Couldn't bind info socket, errno = %d\n", errno);
    std::fflush(stdout);
    k_close(fd);
    return -1;
  }
  chmod(addr.sun_path, S_IRUSR | S_IWUSR);
  if (k_listen(fd, 10) != 0) {
    std::printf("Couldn't bind info socket, errno = %d\n", errno);
    std::fflush(stdout);
    k_close(fd);
    return -1;
  }
  server_sock = fd;
  return 0;
}

int unet_server_get_fd() { return server_sock; }

int unet_server_dispatch(int argc, char **argv) {
  if (argc < 1) return unknown_command();
  const char *cmd = argv[0];
  if (std::strcmp(cmd, "netstat") == 0) return netstat_main(argc, argv);
  if (std::strcmp(cmd, "sysctl") == 0) return sysctl_main(argc, argv);
  if (std::strcmp(cmd, "arp") == 0) return arp_main(argc, argv);
  if (std::strcmp(cmd, "hstk_routes") == 0) return run_with(netstat_main, {"hstk_routes", "-rnW", "-f", "inet"});
  if (std::strcmp(cmd, "hstk_stats") == 0) return run_with(netstat_main, {"hstk_stats", "-s"});
  if (std::strcmp(cmd, "hstk_config") == 0) return run_with(sysctl_main, {"hstk_config", "-a"});
  return unknown_command();
}

void unet_server_recv() {
  if (server_sock < 0) return;
  int fd = k_accept(server_sock);
  if (fd < 0) return;
  if (!peer_allowed(fd)) {
    k_close(fd);
    return;
  }
  timeval limit{1, 0};
  k_setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  k_setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));

  char text[UNET_REQUEST_MAX + 1];
  ssize_t n;
  do {
    n = k_recv(fd, text, UNET_REQUEST_MAX);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    k_close(fd);
    return;
  }
  text[n] = '\0';

  char *argv[UNET_MAX_WORDS + 1] = {};
  int argc = 0;
  char *save = nullptr;
  for (char *w = strtok_r(text, " \t\n", &save); w && argc < UNET_MAX_WORDS; w = strtok_r(nullptr, " \t\n", &save))
    argv[argc++] = w;

  reply_sink sink{fd, false};
  FILE *reply = open_reply(&sink);
  if (!reply) {
    k_close(fd);
    return;
  }
  int result;
  {
    cmd_output_scope scope(reply);
    result = unet_server_dispatch(argc, argv);
  }
  std::fclose(reply);  // flushes through the sink
  char status = static_cast<char>(result & 0xff);
  send_all(&sink, &status, 1);
  k_close(fd);
}

}  // namespace bsd
