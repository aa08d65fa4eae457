// Another user's process that plays its command server badly, for root's
// unet_ask to be pointed at: it makes its user's socket directory and puts
// at "sock.<its pid>" what the mode says.
//
//   unet_standin silent          accepts and reads, never answers
//   unet_standin full            never accepts, its listen queue full
//   unet_standin link TARGET     a symbolic link to TARGET, no socket
//   unet_standin swap TARGET     its own socket and a link to TARGET in turn,
//                                each renamed into place, as fast as it can;
//                                its socket answers "stand-in" (status 0)
//   unet_standin control         answers with terminal control sequences
//                                (kStandinControl in the test), status 0
//
// Prints "serving" once the entry is in place, then runs until its
// standard input ends.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "bsd/unet_cmd/unet_sock_path.h"
#include "unix_sock.h"

namespace {

const char kControl[] = "\x1b]0;owned\x07\x1b[2J\rline\x9b" "31m\x7f\n";

int fail(const char *what) {
  std::printf("%s: %s\n", what, std::strerror(errno));
  return 1;
}

using unettest::unix_dial;

// As the command server makes its socket: mode 0600.
int listener(const std::string &path, int backlog) {
  int fd = unettest::unix_bound(path, backlog);
  if (fd >= 0) chmod(path.c_str(), 0600);
  return fd;
}

// Accepts until `stop`; each connection's request is read, then `answer`
// (with its length) is sent, or nothing when null, and the connection is
// kept open when silent.
void serve(int fd, const char *answer, size_t len, const std::atomic<bool> &stop) {
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    int c = accept(fd, nullptr, nullptr);
    if (c < 0) continue;
    char buf[4096];
    (void)!read(c, buf, sizeof(buf));
    if (!answer) continue;  // held open, unanswered, until we end
    (void)!send(c, answer, len, MSG_NOSIGNAL);
    close(c);
  }
}

void serving() {
  std::printf("serving\n");
  std::fflush(stdout);
}

void until_stdin_ends() {
  char c;
  while (read(0, &c, 1) > 0) {
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  std::string dir = bsd::unet_sock_dir_make(getuid());
  if (dir.empty()) return fail("directory");
  std::string entry = bsd::unet_sock_in(dir, getpid());
  std::atomic<bool> stop{false};

  if (mode == "silent" || mode == "control") {
    int fd = listener(entry, SOMAXCONN);
    if (fd < 0) return fail("listen");
    std::thread t(serve, fd, mode == "control" ? kControl : nullptr, sizeof(kControl), std::cref(stop));
    serving();
    until_stdin_ends();
    stop = true;
    t.join();
    return 0;
  }
  if (mode == "full") {
    // A backlog of 0 holds one connection that is never accepted; the
    // next connect must wait.
    int fd = listener(entry, 0);
    if (fd < 0) return fail("listen");
    int first = unix_dial(entry, SOCK_NONBLOCK);
    int second = unix_dial(entry, SOCK_NONBLOCK);
    if (first < 0 || second >= 0) return fail("filling the queue");
    serving();
    until_stdin_ends();
    return 0;
  }
  if ((mode == "link" || mode == "swap") && argc == 3) {
    const char *target = argv[2];
    if (mode == "link") {
      if (symlink(target, entry.c_str()) != 0) return fail("symlink");
      serving();
      until_stdin_ends();
      return 0;
    }
    const char answer[] = "stand-in\n";
    int fd = listener(dir + "/own", SOMAXCONN);
    if (fd < 0) return fail("listen");
    std::thread t(serve, fd, answer, sizeof(answer), std::cref(stop));
    std::thread swapper([&] {
      std::string tmp = dir + "/next";
      for (bool own = true; !stop; own = !own) {
        unlink(tmp.c_str());
        if (own ? link((dir + "/own").c_str(), tmp.c_str()) != 0 : symlink(target, tmp.c_str()) != 0) break;
        if (rename(tmp.c_str(), entry.c_str()) != 0) break;
      }
    });
    serving();
    until_stdin_ends();
    stop = true;
    swapper.join();
    t.join();
    return 0;
  }
  return 2;
}
