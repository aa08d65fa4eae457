// unet_ask: sends one command to the command socket of a process that runs
// the stack and prints the answer.
//
//   unet_ask -p <pid> <cmd> [cmd options...]
//
// Exit status: the command's status byte; 255 for wrong arguments, a
// connection that cannot be made or checked, or a request that cannot be
// built or written.
//
// The socket is "sock.<pid>" in one of our user's private directories
// (unet_sock_path.h), each tried in turn; root also tries the directories
// of the user the process runs as. Before sending anything it checks
// (SO_PEERCRED) that the socket is served by the process it named, running
// as our user or root (any user, when we are root): a stand-in must not
// learn our commands or feed us its answers.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "unet_sock_path.h"

namespace {

constexpr int kFail = 255;

int usage(const char *prog) {
  std::printf("Usage:\n%s -p <pid> <cmd> [cmd options...]\n", prog);
  std::printf("   <pid> : pid of process you want to examine\n");
  std::printf("   <cmd> : the command you want to send\n");
  return kFail;
}

bool parse_pid(const char *s, int *pid) {
  if (*s < '0' || *s > '9') return false;
  errno = 0;
  char *end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (errno || *end || v <= 0 || v > INT_MAX) return false;
  *pid = static_cast<int>(v);
  return true;
}

int connect_fail() {
  std::printf("Info socket initialization failed, exiting\n");
  return kFail;
}

// The server must be the process we named, running as us (or root); root
// may ask a process of any user.
bool server_is(int fd, int pid) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) return false;
  return cred.pid == pid && (cred.uid == getuid() || cred.uid == 0 || geteuid() == 0);
}

// Where to look: our own directories; for root also those of the user the
// process runs as now (a daemon that dropped its privileges before its
// stack began serves from its new user's directory).
std::vector<std::string> dirs_for(int pid) {
  std::vector<std::string> dirs = bsd::unet_sock_dirs(getuid(), geteuid());
  struct stat st;
  if (geteuid() == 0 && stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid != getuid()) {
    for (std::string &d : bsd::unet_sock_dirs(st.st_uid, st.st_uid)) dirs.push_back(std::move(d));
  }
  return dirs;
}

// Connected to the named process's socket, or -1.
int connect_to(int pid) {
  for (const std::string &dir : dirs_for(pid)) {
    std::string path = bsd::unet_sock_in(dir, pid);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) continue;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      std::perror("socket");
      return -2;
    }
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 && server_is(fd, pid)) return fd;
    close(fd);
  }
  return -1;
}

bool write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  int pid = 0;
  if (argc < 4 || std::strcmp(argv[1], "-p") != 0) return usage(argv[0]);
  if (!parse_pid(argv[2], &pid)) {
    std::printf("Invalid pid specified\n");
    return usage(argv[0]);
  }

  int fd = connect_to(pid);
  if (fd == -2) return connect_fail();
  if (fd < 0) {
    std::printf("Can't connect to process.\n");
    return connect_fail();
  }

  size_t len = 0;
  for (int i = 3; i < argc; i++) len += std::strlen(argv[i]) + 1;
  char *request = static_cast<char *>(std::malloc(len + 1));
  if (!request) {
    std::printf("command buf allocation failed, exiting\n");
    close(fd);
    return kFail;
  }
  char *p = request;
  for (int i = 3; i < argc; i++) {
    size_t n = std::strlen(argv[i]);
    std::memcpy(p, argv[i], n);
    p[n] = ' ';
    p += n + 1;
  }
  // A request over the server's limit is refused as soon as the server has
  // read past the limit: its answer may come, and the connection close,
  // while the rest is still being written. That answer is still read.
  bool written = write_all(fd, request, len);
  int write_error = errno;
  std::free(request);
  if (!written && write_error != EPIPE && write_error != ECONNRESET) {
    std::printf("Error writing to socket, exiting rc = %d\n", -1);
    close(fd);
    return kFail;
  }

  // The last byte of the answer is the status: every byte before it is
  // output, passed on as it stands (a binary sysctl value may hold NULs);
  // the one byte held back is printed only once more bytes follow it.
  char buf[4096];
  int held = -1;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (held >= 0) std::putchar(held);
    std::fwrite(buf, 1, static_cast<size_t>(n - 1), stdout);
    held = static_cast<unsigned char>(buf[n - 1]);
  }
  close(fd);
  if (!written && held < 0) std::printf("Error writing to socket, exiting rc = %d\n", -1);
  std::fflush(stdout);
  // A server that ended before it answered anything gives no status.
  return held >= 0 ? held : kFail;
}
