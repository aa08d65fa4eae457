// vek_error.cpp - error reporting and the fail-stop wrappers of C-library
// calls: each returns what the call returns, or ends the process with an
// "ERROR:" line and status 1.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vek.h"

namespace {

// Turns a failed C-library call into one line on stderr and the end of the process. A wrapper
// makes its call, tests the result and, on failure, goes through handle_error_func into vreport,
// which exits, so the code after a failure test runs only on success. Wrappers that take a file
// and line put that position in the message; the others print none. Stdout is flushed first so
// that earlier output comes out ahead of the error.
void vreport(const char *file, int line, const char *fmt, va_list ap) {
  fflush(stdout);
  fputs("ERROR:", stderr);
  if (file != nullptr) {
    const char *base = strrchr(file, '/');
    fprintf(stderr, "%s:%d:", base != nullptr ? base + 1 : file, line);
  }
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  exit(1);
}

std::string addr_text(const struct sockaddr *a) {
  char b[160];
  if (a->sa_family == AF_UNIX) {
    snprintf(b, sizeof b, "unix:%s", reinterpret_cast<const struct sockaddr_un *>(a)->sun_path);
  } else if (a->sa_family == AF_INET) {
    auto *in = reinterpret_cast<const struct sockaddr_in *>(a);
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    snprintf(b, sizeof b, "inet:%s:%d", ip, ntohs(in->sin_port));
  } else {
    snprintf(b, sizeof b, "family=%d:???", a->sa_family);
  }
  return b;
}

}  // namespace

extern "C" {

void handle_error_func(int cond, const char *file, int line, const char *fmt, ...) {
  if (!cond) return;
  va_list ap;
  va_start(ap, fmt);
  vreport(file, line, fmt, ap);
}

void fatal_error_func(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vreport(nullptr, 0, fmt, ap);
  exit(1);  // not reached
}

// Both macros pass 1 as the condition, so they do not return; the null file in FAIL makes vreport
// leave out the position.
#define FAIL(...) handle_error_func(1, nullptr, 0, __VA_ARGS__)
#define FAIL_AT(f, l, ...) handle_error_func(1, f, l, __VA_ARGS__)

void *vek_xmalloc(size_t len) {
  void *p = malloc(len);
  if (p == nullptr) FAIL("malloc:malloc(%ld):out-of-mem:%s", static_cast<long>(len), strerror(errno));
  return p;
}

void *vek_xrealloc(void *old, size_t len) {
  void *p = realloc(old, len);
  if (p == nullptr) FAIL("realloc:realloc(%ld):out-of-mem:%s", static_cast<long>(len), strerror(errno));
  return p;
}

int vek_xsocket(int family, int type, int proto) {
  int s = socket(family, type, proto);
  if (s < 0) FAIL("socket:socket(%d,%d,%d):%d:%s", family, type, proto, s, strerror(errno));
  return s;
}

int vek_xxbind(const char *file, int line, int fd, const struct sockaddr *addr, socklen_t len) {
  int r = bind(fd, addr, len);
  if (r != 0) FAIL_AT(file, line, "bind(%d,%s):%s", fd, addr_text(addr).c_str(), strerror(errno));
  return r;
}

int vek_xlisten(int s, int backlog) {
  int r = listen(s, backlog);
  if (r < 0) FAIL("listen:listen(%d,%d):%s", s, backlog, strerror(errno));
  return r;
}

int vek_xaccept(int s, struct sockaddr *addr, socklen_t *len) {
  int r = accept(s, addr, len);
  if (r < 0) FAIL("accept:accept(%d):%s", s, strerror(errno));
  return r;
}

int vek_xxconnect(const char *file, int line, int s, const struct sockaddr *addr, socklen_t len) {
  int r = connect(s, addr, len);
  if (r < 0) FAIL_AT(file, line, "connect(%d,%s):%s", s, addr_text(addr).c_str(), strerror(errno));
  return r;
}

// The result points to storage of the C library that a later lookup may overwrite, so copy what
// must last.
struct hostent *vek_xgethostbyname(const char *host) {
  struct hostent *h = gethostbyname(host);
  if (h == nullptr) FAIL("gethostbyname:gethostbyname(%s):host not found", host);
  return h;
}

ssize_t vek_xrecv(int s, void *buf, size_t len, int flags) {
  ssize_t r = recv(s, buf, len, flags);
  if (r == -1) FAIL("recv:recv(len=%u):%s", static_cast<unsigned>(len), strerror(errno));
  return r;
}

ssize_t vek_xxfullrecv(const char *file, int line, int fd, void *buf, size_t len, int flags) {
  size_t got = 0;
  while (got < len) {
    ssize_t r = recv(fd, static_cast<char *>(buf) + got, len - got, flags);
    // An interrupted call has transferred nothing, so the loop retries with got unchanged.
    if (r < 0 && errno == EINTR) continue;
    // Zero means the peer closed before len bytes had come, which is as fatal here as an error.
    // With len 100 and pieces of 60 and 40, got goes 0, 60, 100 and the loop ends.
    if (r <= 0)
      FAIL_AT(file, line, "recv(len=%ld),got=%d:premature end of data", static_cast<long>(len),
              static_cast<int>(got));
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

ssize_t vek_xsend(int s, const void *buf, size_t len, int flags) {
  // MSG_NOSIGNAL makes a closed peer show up as EPIPE, which is reported below, rather than as a
  // SIGPIPE that by default kills the process without a message.
  ssize_t r = send(s, buf, len, flags | MSG_NOSIGNAL);
  if (r != static_cast<ssize_t>(len))
    FAIL("send:send(len=%u)=%d:%s", static_cast<unsigned>(len), static_cast<int>(r), strerror(errno));
  return r;
}

int vek_xopen(const char *path, int flags, ...) {
  mode_t mode = 0;
  // The mode is fetched only with O_CREAT, and the caller must then pass one; reading an argument
  // that was not passed is undefined.
  if (flags & O_CREAT) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  // O_CLOEXEC keeps the descriptor out of programs started later through vek_xxsystem or
  // vek_xxexeclp.
  int fd = open(path, flags | O_CLOEXEC, mode);
  if (fd < 0) FAIL("open(%s,0x%x):%s", path, static_cast<unsigned>(flags), strerror(errno));
  return fd;
}

ssize_t vek_xread(int fd, void *buf, size_t len) {
  ssize_t r = read(fd, buf, len);
  if (r == -1) FAIL("read:read(len=%u):%s", static_cast<unsigned>(len), strerror(errno));
  return r;
}

ssize_t vek_xxfullread(const char *file, int line, int fd, void *buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    ssize_t cc = read(fd, static_cast<char *>(buf) + got, len - got);
    if (cc < 0 && errno == EINTR) continue;
    // The cc in the message tells the cases apart: 0 is end of file, where errno says nothing
    // about this read, and -1 is an error that errno explains.
    if (cc <= 0)
      FAIL_AT(file, line, "read(len=%ld),got=%d,cc=%d:premature end of data:%s", static_cast<long>(len),
              static_cast<int>(got), static_cast<int>(cc), strerror(errno));
    got += static_cast<size_t>(cc);
  }
  return static_cast<ssize_t>(got);
}

ssize_t vek_xxwrite(const char *file, int line, int fd, const void *buf, size_t n) {
  ssize_t r = write(fd, buf, n);
  if (r != static_cast<ssize_t>(n))
    FAIL_AT(file, line, "write(%d,%p,%ld)=%d:%s", fd, buf, static_cast<long>(n), static_cast<int>(r),
            strerror(errno));
  return r;
}

// A short write is accepted, so the caller must go on from the returned count; zero counts as
// failure, also when n is 0.
ssize_t vek_xxpartwrite(const char *file, int line, int fd, const void *buf, size_t n) {
  ssize_t r = write(fd, buf, n);
  if (r <= 0) FAIL_AT(file, line, "partwrite(len=%ld)=%d:%s", static_cast<long>(n), static_cast<int>(r), strerror(errno));
  return r;
}

ssize_t vek_xxwritev(const char *file, int line, int s, const struct iovec *iov, int count) {
  size_t total = 0;
  // writev returns one count for all the buffers, so the sum is needed to detect a short write:
  // buffers of 8 and 24 bytes must give 32.
  for (int i = 0; i < count; i++) total += iov[i].iov_len;
  ssize_t r = writev(s, iov, count);
  if (r != static_cast<ssize_t>(total))
    FAIL_AT(file, line, "writev(len=%u)=%d:%s", static_cast<unsigned>(total), static_cast<int>(r), strerror(errno));
  return r;
}

ssize_t vek_xxpwrite(const char *file, int line, int fd, const void *buf, size_t n, off_t off) {
  ssize_t r = pwrite(fd, buf, n, off);
  if (r != static_cast<ssize_t>(n))
    FAIL_AT(file, line, "pwrite:(%d,%p,%ld, %ld)=%d:%s", fd, buf, static_cast<long>(n), static_cast<long>(off),
            static_cast<int>(r), strerror(errno));
  return r;
}

// Accepts a short count, including 0 at end of file; vek_xxfullpread is the one that insists on n
// bytes.
ssize_t vek_xxpread(const char *file, int line, int fd, void *buf, size_t n, off_t off) {
  ssize_t r = pread(fd, buf, n, off);
  if (r == -1)
    FAIL_AT(file, line, "pread:(%lu, %lu):%s", static_cast<unsigned long>(n), static_cast<unsigned long>(off),
            strerror(errno));
  return r;
}

ssize_t vek_xxfullpread(const char *file, int line, int fd, void *buf, size_t n, off_t off) {
  ssize_t r = pread(fd, buf, n, off);
  if (r != static_cast<ssize_t>(n))
    FAIL_AT(file, line, "fullpread(%lu, %lu)=%d:%s", static_cast<unsigned long>(n),
            static_cast<unsigned long>(off), static_cast<int>(r), strerror(errno));
  return r;
}

int vek_xxsystem(const char *file, int line, const char *command) {
  // system returns a wait status, not the bare exit code: on Linux a command that exits with 1
  // gives 256, and that is the number in the message.
  int st = system(command);
  if (st != 0) FAIL_AT(file, line, "system(%s):%d", command, st);
  return st;
}

int vek_xxsystemp(const char *file, int line, const char *argv0, const char *command) {
  std::string dir;
  const char *slash = strrchr(argv0, '/');
  // An argv0 of /opt/x/tool gives the directory /opt/x, which is then put ahead of the existing
  // search path. The shell that system starts expands $PATH.
  if (slash != nullptr) dir.assign(argv0, static_cast<size_t>(slash - argv0));
  std::string cmd = "env PATH=" + dir + ":$PATH: " + command;
  return vek_xxsystem(file, line, cmd.c_str());
}

pid_t vek_xfork(void) {
  pid_t p = fork();
  if (p < 0) FAIL("fork:fork():%s", strerror(errno));
  return p;
}

int vek_xxexeclp(const char *file, int line, const char *path, const char *arg0, ...) {
  // execvp wants an array, so the variadic list is copied up to and including its null pointer.
  // The caller must end the list with a null char pointer, or the loop runs past the arguments.
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(arg0));
  va_list ap;
  va_start(ap, arg0);
  for (;;) {
    char *a = va_arg(ap, char *);
    argv.push_back(a);
    if (a == nullptr) break;
  }
  va_end(ap);
  execvp(path, argv.data());
  FAIL_AT(file, line, "execlp(%s):%s", path, strerror(errno));
  return -1;
}

int vek_xxioctl(const char *file, int line, int fd, unsigned long request, void *arg) {
  int r = ioctl(fd, request, arg);
  if (r != 0) FAIL_AT(file, line, "ioctl:error %s", strerror(errno));
  return r;
}

uint64_t vek_xget_usecs(void) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  // Seconds are widened first so that the product is computed in 64 bits; 2 s and 5 us give
  // 2000005. This is wall time, which can jump when the clock is set.
  return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

}  // extern "C"
