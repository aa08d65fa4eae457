// The served process of the command-server tests: starts the stack (and so
// the monitor thread with the command socket) and answers on its standard
// streams.
//
//   unet_server_child [go-fd]   with go-fd: waits for one byte on it first,
//                               so the test can plant files at the path
//   unet_server_child drop UID DIR go-fd
//                               started as root, becomes UID (the whole
//                               process) while its command socket is being
//                               set up: once the monitor thread's sweep of
//                               DIR has removed half of the ended sockets
//                               planted there
//   unet_server_child dial PATH REQUEST
//                               a bare client: connects, sends, prints the
//                               reply's size (or the connect error)
//   unet_server_child squat PATH...
//                               another user's stand-in: listens on every
//                               path, prints "squatting", accepts until its
//                               standard input ends, then prints "accepted N"
//
// Served mode prints "ready" once the command socket listens; then each
// line "state" on standard input prints the driver's switches, a line
// "udp PORT" opens a stack UDP socket bound to 127.0.0.1:PORT (the
// loopback interface gets that address first) and prints "bound" or the
// error; the end of standard input ends the process.
//
// Two test sysctls: reading debug.cmdtest.app makes the application thread
// print "APP-LINE" on standard output while the command runs;
// debug.cmdtest.big is a 256 KiB opaque value (a large reply with -x).

#include <dirent.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bsd/dev/if_hstk.h"
#include "bsd/kern/unet_api.h"
#include "bsd/sys/sysctl.h"
#include "bsd/unet_cmd/unet_server.h"
#include "unix_sock.h"

namespace {

int app_request[2];
int app_done[2];

// Runs on the monitor thread inside a command.
int app_print_handler(SYSCTL_HANDLER_ARGS) {
  (void)arg1;
  (void)arg2;
  char c = 'p';
  if (write(app_request[1], &c, 1) != 1 || read(app_done[0], &c, 1) != 1) return EIO;
  int v = 1;
  return bsd::sysctl_handle_int(oidp, &v, 0, req);
}

unsigned char big[256 * 1024];

}  // namespace

namespace bsd {
SYSCTL_NODE(_debug, OID_AUTO, cmdtest, CTLFLAG_RW, nullptr, "command server test");
SYSCTL_PROC(_debug_cmdtest, OID_AUTO, app, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0, app_print_handler, "I",
            "prints from the application thread");
SYSCTL_OPAQUE(_debug_cmdtest, OID_AUTO, big, CTLFLAG_RD, big, sizeof(big), "X", "a large value");
SYSCTL_SET(cmdtest_sysctls, &sysctl___debug_cmdtest, &sysctl___debug_cmdtest_app, &sysctl___debug_cmdtest_big);
}  // namespace bsd

// unet_server_child_udp.cpp (the stack's socket headers and the host's
// cannot share a file).
int child_bind_udp(int port);

static int dial(const char *path, const char *request) {
  int fd = unettest::unix_dial(path);
  if (fd < 0) {
    std::printf("connect %s\n", std::strerror(errno));
    return 0;
  }
  // A server that refuses may close before the request is out: what
  // counts is the reply.
  (void)!send(fd, request, std::strlen(request), MSG_NOSIGNAL);
  size_t total = 0;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) total += static_cast<size_t>(n);
  std::printf("reply %zu\n", total);
  return 0;
}

// The "sock." entries in dir.
static int sockets_in(const char *dir) {
  int n = 0;
  if (DIR *d = opendir(dir)) {
    while (dirent *e = readdir(d)) n += std::strncmp(e->d_name, "sock.", 5) == 0;
    closedir(d);
  }
  return n;
}

static bool become(uid_t uid) {
  return setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0;
}

static int squat(int n, char **paths) {
  std::vector<pollfd> fds{{0, POLLIN, 0}};
  for (int i = 0; i < n; i++) {
    int fd = unettest::unix_bound(paths[i], 16, SOCK_NONBLOCK);
    if (fd < 0) {
      std::printf("squat %s: %s\n", paths[i], std::strerror(errno));
      return 1;
    }
    chmod(paths[i], 0777);
    fds.push_back(pollfd{fd, POLLIN, 0});
  }
  std::printf("squatting\n");
  std::fflush(stdout);
  int accepted = 0;
  for (;;) {
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents) {
      char c;
      if (read(0, &c, 1) <= 0) break;
    }
    for (size_t i = 1; i < fds.size(); i++)
      if (fds[i].revents & POLLIN) {
        int c = accept(fds[i].fd, nullptr, nullptr);
        if (c >= 0) {
          accepted++;
          close(c);
        }
      }
  }
  std::printf("accepted %d\n", accepted);
  return 0;
}

int main(int argc, char **argv) {
  if (argc == 4 && std::strcmp(argv[1], "dial") == 0) return dial(argv[2], argv[3]);
  if (argc >= 3 && std::strcmp(argv[1], "squat") == 0) return squat(argc - 2, argv + 2);
  bool drop = argc == 5 && std::strcmp(argv[1], "drop") == 0;
  if (argc == 2 || drop) {
    char go;
    if (read(std::atoi(argv[argc - 1]), &go, 1) != 1) return 2;
  }
  int planted = drop ? sockets_in(argv[3]) : 0;
  if (pipe(app_request) != 0 || pipe(app_done) != 0) return 2;
  std::thread app([] {
    char c;
    while (read(app_request[0], &c, 1) == 1) {
      std::printf("APP-LINE\n");
      std::fflush(stdout);
      if (write(app_done[1], &c, 1) != 1) break;
    }
  });
  app.detach();

  bsd::sysctl_register_set(&bsd::cmdtest_sysctls);
  unet_init();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  if (drop) {
    while (sockets_in(argv[3]) > planted / 2 && std::chrono::steady_clock::now() < deadline) {
    }
    if (!become(static_cast<uid_t>(std::atoi(argv[2])))) {
      std::printf("cannot become %s\n", argv[2]);
      return 2;
    }
  }
  while (bsd::unet_server_get_fd() < 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::printf(bsd::unet_server_get_fd() >= 0 ? "ready\n" : "no socket\n");
  std::fflush(stdout);

  char line[64];
  while (std::fgets(line, sizeof(line), stdin)) {
    if (std::strncmp(line, "state", 5) == 0) {
      std::printf("block=%d many=%d\n", bsd::hstk_blocking, bsd::udp_bsd_shim);
      std::fflush(stdout);
    } else if (std::strncmp(line, "udp ", 4) == 0) {
      int error = child_bind_udp(std::atoi(line + 4));
      std::printf(error ? "bind error %d\n" : "bound\n", error);
      std::fflush(stdout);
    }
  }
  return 0;
}
