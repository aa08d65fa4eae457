// Unix stream sockets by path, for the command-server tests and their
// helper programs (stand-ins, bare clients, planted files).
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace unettest {

inline sockaddr_un unix_addr(const std::string &path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
  return a;
}

// A socket bound at `path` (any file there removed first), listening with
// `backlog` unless negative; -1 on failure.
inline int unix_bound(const std::string &path, int backlog, int flags = 0) {
  unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  sockaddr_un a = unix_addr(path);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
      (backlog >= 0 && listen(fd, backlog) != 0)) {
    int error = errno;
    if (fd >= 0) close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// A socket file at `path` that nobody listens on (what an ended process
// leaves).
inline bool unix_ended(const std::string &path) {
  int fd = unix_bound(path, -1);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// A socket connected to `path`, or -1 with errno from the connect.
inline int unix_dial(const std::string &path, int flags = 0) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  sockaddr_un a = unix_addr(path);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
    int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace unettest
