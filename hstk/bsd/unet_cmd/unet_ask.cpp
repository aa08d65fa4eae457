// unet_ask: sends one command to the command socket of a process that runs
// the stack and prints the answer.
//
//   unet_ask -p <pid> <cmd> [cmd options...]
//
// Exit status: the command's status byte; 255 for wrong arguments, a
// connection that cannot be made or checked, a request that cannot be
// built or written, or an answer that does not come in time.
//
// The socket is "sock.<pid>" in one of our user's private directories
// (unet_sock_path.h), each tried in turn; root also tries the directories
// of the user the process runs as. That user controls what is there, so
// nothing found there may hold or mislead root's tool:
// - the entry must be a socket owned by its directory's owner, never a
//   link; it is opened (O_PATH) and checked first, and the connection goes
//   to that very inode through /proc/self/fd, so that nothing renamed into
//   its place between the check and the connect is reached;
// - the server must be the process we named, running as our user or root
//   (any user, when we are root), checked (SO_PEERCRED) before anything is
//   sent: a stand-in must not learn our commands or feed us its answers;
// - the connect and the whole exchange after it have deadlines;
// - on a terminal, the answer's non-printing bytes are shown escaped.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "unet_sock_path.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFail = 255;
// A live server's listen queue is the kernel's largest and its monitor
// thread never waits on a client, so only a process that does not serve
// keeps us waiting this long.
constexpr int kConnectSeconds = 5;
// From the connection made to the answer's end.
constexpr int kExchangeSeconds = 10;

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

int ms_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// The server must be the process we named, running as us (or root); root
// may ask a process of any user.
bool server_is(int fd, int pid) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) return false;
  return cred.pid == pid && (cred.uid == getuid() || cred.uid == 0 || geteuid() == 0);
}

struct Dir {
  std::string path;
  uid_t owner;
};

// Where to look: our own directories; for root also those of the user the
// process runs as now (a daemon that dropped its privileges before its
// stack began serves from its new user's directory).
std::vector<Dir> dirs_for(int pid) {
  std::vector<Dir> dirs;
  for (std::string &d : bsd::unet_sock_dirs(getuid(), geteuid())) dirs.push_back({std::move(d), geteuid()});
  struct stat st;
  if (geteuid() == 0 && stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid != getuid()) {
    for (std::string &d : bsd::unet_sock_dirs(st.st_uid, st.st_uid)) dirs.push_back({std::move(d), st.st_uid});
  }
  return dirs;
}

// The entry "sock.<pid>" of `dir`, pinned: an O_PATH descriptor of a socket
// owned by the directory's owner, reached through a directory that is
// still that owner's private one; -1 when there is none (a reason in *why
// when something else is there).
int open_entry(const Dir &dir, int pid, std::string *why) {
  int dfd = open(dir.path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return -1;
  struct stat st;
  if (fstat(dfd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != dir.owner || (st.st_mode & 077) != 0) {
    close(dfd);
    *why = "the directory is no longer private to its user";
    return -1;
  }
  std::string name = "sock." + std::to_string(pid);
  int fd = openat(dfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  close(dfd);
  if (fd < 0) return -1;
  const char *wrong = nullptr;
  if (fstat(fd, &st) != 0)
    wrong = "cannot be examined";
  else if (S_ISLNK(st.st_mode))
    wrong = "a symbolic link";
  else if (!S_ISSOCK(st.st_mode))
    wrong = "not a socket";
  else if (st.st_uid != dir.owner)
    wrong = "a socket of another user than the directory's";
  if (wrong) {
    close(fd);
    *why = wrong;
    return -1;
  }
  return fd;
}

enum class Reach { connected, absent, timed_out, socket_error };

// Connects to the checked inode `entry` by the deadline; the connected
// socket in *out.
Reach connect_entry(int entry, Clock::time_point deadline, int *out) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("socket");
    return Reach::socket_error;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "/proc/self/fd/%d", entry);
  // A full listen queue holds a blocking connect at most its send time-out.
  int ms = ms_left(deadline);
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  if (ms == 0) tv.tv_usec = 1;  // zero would wait for ever
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR && ms_left(deadline) > 0);
  if (rc == 0) {
    *out = fd;
    return Reach::connected;
  }
  int error = errno;
  close(fd);
  return error == EAGAIN || error == EINTR ? Reach::timed_out : Reach::absent;
}

// Connected to the named process's socket, or -1 (-2: no socket could be
// made, -3: a process that accepts nothing held us to the deadline).
int connect_to(int pid) {
  auto deadline = Clock::now() + std::chrono::seconds(kConnectSeconds);
  bool timed_out = false;
  for (const Dir &dir : dirs_for(pid)) {
    std::string path = bsd::unet_sock_in(dir.path, pid);
    std::string why;
    int entry = open_entry(dir, pid, &why);
    if (entry < 0) {
      if (!why.empty()) std::fprintf(stderr, "unet_ask: %s passed over: %s\n", path.c_str(), why.c_str());
      continue;
    }
    int fd = -1;
    Reach r = connect_entry(entry, deadline, &fd);
    close(entry);
    if (r == Reach::socket_error) return -2;
    if (r == Reach::timed_out) {
      std::fprintf(stderr, "unet_ask: %s: no connection accepted within %d seconds\n", path.c_str(),
                   kConnectSeconds);
      timed_out = true;
      continue;
    }
    if (r == Reach::connected && server_is(fd, pid)) return fd;
    if (fd >= 0) close(fd);
  }
  return timed_out ? -3 : -1;
}

// Waits for `events` on fd until the deadline; false when it passed.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, ms_left(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // the call that follows reports it
  }
}

enum class Sent { all, broken, failed, timed_out };

Sent write_all(int fd, const char *p, size_t n, Clock::time_point deadline) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd, POLLOUT, deadline)) return Sent::timed_out;
      continue;
    }
    if (w < 0 && (errno == EPIPE || errno == ECONNRESET)) return Sent::broken;
    if (w <= 0) return Sent::failed;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return Sent::all;
}

// The answer's bytes to standard output: as they stand, or, on a terminal,
// with every byte that is not printable ASCII, a newline or a tab shown as
// \xHH (another user's process may send control sequences).
class Output {
 public:
  Output() : escape_(isatty(STDOUT_FILENO) == 1) {}
  void put(const char *p, size_t n) {
    if (!escape_) {
      std::fwrite(p, 1, n, stdout);
      return;
    }
    for (size_t i = 0; i < n; i++) {
      unsigned char c = static_cast<unsigned char>(p[i]);
      if (c == '\n' || c == '\t' || (c >= 0x20 && c < 0x7f))
        std::putchar(c);
      else
        std::printf("\\x%02x", c);
    }
  }

 private:
  bool escape_;
};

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
  auto deadline = Clock::now() + std::chrono::seconds(kExchangeSeconds);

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
  Sent sent = write_all(fd, request, len, deadline);
  std::free(request);
  if (sent == Sent::failed) {
    std::printf("Error writing to socket, exiting rc = %d\n", -1);
    close(fd);
    return kFail;
  }
  bool timed_out = sent == Sent::timed_out;

  // The last byte of the answer is the status: every byte before it is
  // output (a binary sysctl value may hold NULs); the one byte held back
  // is printed only once more bytes follow it.
  Output out;
  char buf[4096];
  int held = -1;
  while (!timed_out) {
    ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      timed_out = !wait_for(fd, POLLIN, deadline);
      continue;
    }
    if (n <= 0) break;
    if (held >= 0) {
      char c = static_cast<char>(held);
      out.put(&c, 1);
    }
    out.put(buf, static_cast<size_t>(n - 1));
    held = static_cast<unsigned char>(buf[n - 1]);
  }
  close(fd);
  std::fflush(stdout);
  if (timed_out) {
    std::fprintf(stderr, "unet_ask: no complete answer from process %d within %d seconds, exiting\n", pid,
                 kExchangeSeconds);
    return kFail;
  }
  if (sent == Sent::broken && held < 0) std::printf("Error writing to socket, exiting rc = %d\n", -1);
  std::fflush(stdout);
  // A server that ended before it answered anything gives no status.
  return held >= 0 ? held : kFail;
}
