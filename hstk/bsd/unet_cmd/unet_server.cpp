// The command server (see unet_server.h).
//
// Place in the call chain: os_monitor_thread -> poll -> unet_server_recv ->
// unet_server_dispatch -> netstat_main / sysctl_main / arp_main, all on the
// monitor thread. The utilities write to a stream of this connection (the
// thread's command output), never to descriptors 1 and 2, so the
// application's own threads keep printing to their own output meanwhile.
//
// The socket lives in a directory only our user can create or enter
// (unet_sock_path.h): another user can neither take its name first nor
// connect. Within it, a stale socket of our pid is replaced (a link or any
// other file is left alone, and the process then runs without a command
// socket), sockets of ended processes are swept at start, and ours is
// removed at exit. A set-up that a change of the process's user cut short
// is made again as the new user. The socket still gets mode 0600 and a connection is
// served only for our own user or root (SO_PEERCRED).
//
// The monitor thread also follows the host's changes, so no client may hold
// it: the thread polls an epoll set of the listening socket, every open
// connection and a timer set to the nearest connection's deadline, and each
// call serves what is ready without waiting. A connection's request is what
// it has sent when it is first readable (read to the end of what is queued,
// at once when it is accepted); one over the limit is refused, never run
// cut. The reply is gathered in memory and sent as the client takes it. A
// client that stays silent, or stops reading, is dropped when its time is
// up, whether or not anything else happens; one that goes away never raises
// SIGPIPE.

#include "bsd/unet_cmd/unet_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "bsd/unet_cmd/unet_cmd_io.h"
#include "bsd/unet_cmd/unet_sock_path.h"
#include "shim_if/hstk_socket_functions.h"

namespace bsd {

namespace {

int server_sock = -1;
int server_ep = -1;     // the listening socket, the open connections and the timer
int server_timer = -1;  // fires at the nearest connection's deadline
// The bound socket file, removed at exit by the process that bound it (a
// forked child's exit leaves it), and only while it is still that file.
char server_path[sizeof(sockaddr_un::sun_path)];
pid_t server_pid = 0;
dev_t server_dev = 0;
ino_t server_ino = 0;

// Open connections at once; a new one beyond them pushes out another
// (free_slot).
constexpr int MAX_CONNS = 16;
// How long a connection may take to send its request, and to take its reply.
constexpr auto REQUEST_TIME = std::chrono::seconds(1);
constexpr auto REPLY_TIME = std::chrono::seconds(5);

// The kernel's calls, past the interposition library when it is loaded.
int k_socket(int d, int t, int p) { return hstk::origsocket.socket ? hstk::origsocket.socket(d, t, p) : ::socket(d, t, p); }
int k_bind(int fd, const sockaddr *a, socklen_t l) { return hstk::origsocket.bind ? hstk::origsocket.bind(fd, a, l) : ::bind(fd, a, l); }
int k_connect(int fd, const sockaddr *a, socklen_t l) {
  return hstk::origsocket.connect ? hstk::origsocket.connect(fd, a, l) : ::connect(fd, a, l);
}
int k_listen(int fd, int n) { return hstk::origsocket.listen ? hstk::origsocket.listen(fd, n) : ::listen(fd, n); }
int k_close(int fd) { return hstk::origsocket.close ? hstk::origsocket.close(fd) : ::close(fd); }
ssize_t k_recv(int fd, void *b, size_t n) { return hstk::origsocket.recv ? hstk::origsocket.recv(fd, b, n, 0) : ::recv(fd, b, n, 0); }
ssize_t k_send(int fd, const void *b, size_t n) {
  return hstk::origsocket.send ? hstk::origsocket.send(fd, b, n, MSG_NOSIGNAL) : ::send(fd, b, n, MSG_NOSIGNAL);
}
int k_getsockopt(int fd, int l, int o, void *v, socklen_t *n) {
  return hstk::origsocket.getsockopt ? hstk::origsocket.getsockopt(fd, l, o, v, n) : ::getsockopt(fd, l, o, v, n);
}
int k_accept(int fd) {
  if (hstk::origsocket.accept) {
    int c = hstk::origsocket.accept(fd, nullptr, nullptr);
    if (c >= 0) {
      hstk::origsocket.fcntl(c, F_SETFD, FD_CLOEXEC);
      hstk::origsocket.fcntl(c, F_SETFL, O_NONBLOCK);
    }
    return c;
  }
  return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
}
int k_epoll_create() {
  int ep = hstk::origsocket.epoll_create ? hstk::origsocket.epoll_create(MAX_CONNS + 1) : ::epoll_create1(0);
  if (ep >= 0) fcntl(ep, F_SETFD, FD_CLOEXEC);
  return ep;
}
int k_epoll_ctl(int ep, int op, int fd, epoll_event *ev) {
  return hstk::origsocket.epoll_ctl ? hstk::origsocket.epoll_ctl(ep, op, fd, ev) : ::epoll_ctl(ep, op, fd, ev);
}
int k_epoll_wait(int ep, epoll_event *evs, int n) {
  return hstk::origsocket.epoll_wait ? hstk::origsocket.epoll_wait(ep, evs, n, 0) : ::epoll_wait(ep, evs, n, 0);
}

// A stale file may be removed only when it is a socket of ours; anything
// else (a link, a file, another user's socket) is left alone and the bind
// fails.
void remove_stale(const char *path) {
  struct stat st;
  if (lstat(path, &st) != 0) return;
  if (S_ISSOCK(st.st_mode) && st.st_uid == geteuid()) unlink(path);
}

// Sockets of our processes that ended without removing theirs (killed,
// crashed): nobody listens on them any more. A live one answers, or has a
// full queue; we never wait on it.
void sweep_ended(const std::string &dir) {
  DIR *d = opendir(dir.c_str());
  if (!d) return;
  while (dirent *e = readdir(d)) {
    if (std::strncmp(e->d_name, "sock.", 5) != 0) continue;
    std::string path = dir + "/" + e->d_name;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) continue;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    int fd = k_socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) break;
    if (k_connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 && errno == ECONNREFUSED)
      remove_stale(path.c_str());
    k_close(fd);
  }
  closedir(d);
}

void remove_at_exit() {
  struct stat st;
  if (getpid() != server_pid || lstat(server_path, &st) != 0) return;
  if (st.st_dev == server_dev && st.st_ino == server_ino) unlink(server_path);
}

bool peer_allowed(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (k_getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) return false;
  return cred.uid == 0 || cred.uid == getuid() || cred.uid == geteuid();
}

// One open connection: reading its request, or sending its reply.
struct conn {
  int fd = -1;
  unsigned gen = 0;  // tells a reused slot from the one an event was for
  bool replying = false;
  std::string in;
  std::string out;
  size_t sent = 0;
  std::chrono::steady_clock::time_point deadline;
};
conn conns[MAX_CONNS];
unsigned next_gen = 1;

constexpr uint64_t LISTENER = ~uint64_t{0};
constexpr uint64_t TIMER = LISTENER - 1;

// The timer follows the nearest deadline, so that a silent client is
// dropped on time even when nothing else wakes the monitor thread.
void rearm_timer() {
  itimerspec its{};
  bool any = false;
  std::chrono::steady_clock::time_point next;
  for (const conn &c : conns)
    if (c.fd >= 0 && (!any || c.deadline < next)) {
      next = c.deadline;
      any = true;
    }
  if (any) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(next.time_since_epoch()).count();
    if (ns <= 0) ns = 1;  // zero would disarm it
    its.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    its.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
  }
  timerfd_settime(server_timer, TFD_TIMER_ABSTIME, &its, nullptr);
}

uint64_t tag_of(int slot) { return static_cast<uint64_t>(conns[slot].gen) << 32 | static_cast<unsigned>(slot); }

void drop(conn &c) {
  k_epoll_ctl(server_ep, EPOLL_CTL_DEL, c.fd, nullptr);
  k_close(c.fd);
  c = conn{};
}

// Sends what the client takes now; the connection ends with the last byte.
void send_reply(conn &c) {
  while (c.sent < c.out.size()) {
    ssize_t w = k_send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (w <= 0) break;
    c.sent += static_cast<size_t>(w);
  }
  drop(c);
}

void answer(conn &c, std::string out, int slot) {
  c.replying = true;
  c.in.clear();
  c.in.shrink_to_fit();
  c.out = std::move(out);
  c.deadline = std::chrono::steady_clock::now() + REPLY_TIME;
  epoll_event ev{};
  ev.events = EPOLLOUT;
  ev.data.u64 = tag_of(slot);
  k_epoll_ctl(server_ep, EPOLL_CTL_MOD, c.fd, &ev);
  send_reply(c);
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

// Why a set-up failed: the socket or the poll set could not be made, or
// the socket could not be bound (errno in *error).
enum class setup_fail { none, create, bind };

setup_fail setup_once(int *error) {
  int fd = k_socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return setup_fail::create;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string dir = unet_sock_dir_make(getuid());
  std::string path = dir.empty() ? dir : unet_sock_in(dir, getpid());
  std::string bound = dir + "/.bind." + std::to_string(getpid());
  if (path.empty() || bound.size() >= sizeof(addr.sun_path)) {
    *error = path.empty() ? errno : ENAMETOOLONG;
    k_close(fd);
    return setup_fail::bind;
  }
  // Bound and listening under a name the sweep passes over, then linked
  // to its own: another process's sweep never meets it bound but not yet
  // listening (refused, so taken for an ended one).
  std::memcpy(addr.sun_path, bound.c_str(), bound.size());
  sweep_ended(dir);
  remove_stale(path.c_str());
  remove_stale(bound.c_str());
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
    *error = errno;
    k_close(fd);
    return setup_fail::bind;
  }
  chmod(bound.c_str(), S_IRUSR | S_IWUSR);
  // The kernel's largest queue rather than 10: a burst of our own clients
  // (a script reconnecting in a loop) must not leave unet_ask waiting in
  // connect while the monitor thread is busy elsewhere. A file left at our
  // name that is not a stale socket of ours is kept (link never replaces),
  // as bind would have: the process runs without a command socket.
  rc = k_listen(fd, SOMAXCONN) != 0 ? errno : link(bound.c_str(), path.c_str()) != 0 ? errno : 0;
  unlink(bound.c_str());
  if (rc != 0) {
    *error = rc == EEXIST ? EADDRINUSE : rc;
    k_close(fd);
    return setup_fail::bind;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int ep = k_epoll_create();
  int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = LISTENER;
  epoll_event tev{};
  tev.events = EPOLLIN;
  tev.data.u64 = TIMER;
  if (ep < 0 || timer < 0 || k_epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0 ||
      k_epoll_ctl(ep, EPOLL_CTL_ADD, timer, &tev) != 0) {
    if (ep >= 0) k_close(ep);
    if (timer >= 0) k_close(timer);
    k_close(fd);
    unlink(addr.sun_path);
    return setup_fail::create;
  }
  struct stat st;
  if (lstat(addr.sun_path, &st) == 0) {
    std::memcpy(server_path, addr.sun_path, sizeof(server_path));
    server_dev = st.st_dev;
    server_ino = st.st_ino;
    if (server_pid == 0) std::atexit(remove_at_exit);
    server_pid = getpid();
  }
  server_timer = timer;
  server_ep = ep;
  server_sock = fd;
  return setup_fail::none;
}

}  // namespace

int unet_server_setup_socket() {
  if (server_sock >= 0) return 0;
  // The process may change its user while this thread sets the socket up
  // (a daemon that drops root's privileges as its stack starts): a
  // directory found or made as the one user cannot be entered as the
  // other, and the socket would be lost. A failure after such a change is
  // set up again, as the new user.
  constexpr int tries = 4;
  setup_fail fail = setup_fail::none;
  int error = 0;
  for (int i = 0; i < tries; i++) {
    uid_t ruid = getuid(), euid = geteuid();
    fail = setup_once(&error);
    if (fail == setup_fail::none) return 0;
    if (getuid() == ruid && geteuid() == euid) break;
  }
  if (fail == setup_fail::create)
    std::printf("Couldn't create info socket.\n");
  else
    std::printf("Couldn't bind info socket, errno = %d\n", error);
  std::fflush(stdout);
  return -1;
}

int unet_server_get_fd() { return server_ep; }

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

namespace {

// Runs the request's command with its output gathered; the reply's bytes,
// status byte last.
std::string run_request(std::string &text) {
  char *argv[UNET_MAX_WORDS + 1] = {};
  int argc = 0;
  char *save = nullptr;
  for (char *w = strtok_r(text.data(), " \t\n", &save); w && argc < UNET_MAX_WORDS;
       w = strtok_r(nullptr, " \t\n", &save))
    argv[argc++] = w;
  char *buf = nullptr;
  size_t len = 0;
  FILE *out = open_memstream(&buf, &len);
  int result = 1;
  if (out) {
    {
      cmd_output_scope scope(out);
      result = unet_server_dispatch(argc, argv);
    }
    std::fclose(out);
  }
  std::string reply(buf ? buf : "", buf ? len : 0);
  std::free(buf);
  reply.push_back(static_cast<char>(result & 0xff));
  return reply;
}

// Reads what the client has sent so far; a request is acted on at once.
void on_readable(int slot) {
  conn &c = conns[slot];
  char buf[UNET_REQUEST_MAX + 1];
  bool ended = false;
  while (c.in.size() <= static_cast<size_t>(UNET_REQUEST_MAX)) {
    ssize_t n = k_recv(c.fd, buf, sizeof(buf) - c.in.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      ended = true;
      break;
    }
    c.in.append(buf, static_cast<size_t>(n));
  }
  if (c.in.empty()) {
    if (ended) drop(c);
    return;
  }
  if (c.in.size() > static_cast<size_t>(UNET_REQUEST_MAX)) {
    char msg[96];
    std::snprintf(msg, sizeof(msg), "request longer than %d bytes refused\n", UNET_REQUEST_MAX);
    answer(c, std::string(msg) + '\1', slot);
    return;
  }
  answer(c, run_request(c.in), slot);
}

// A free slot, else one made free: the silent connection that came first
// goes, unless it has sent its request by now (then it is answered and the
// next is looked at); with none silent, the reply nearest its end. So a
// flood of our own silent connections pushes out only its own kind, never
// a client whose request is in.
int free_slot() {
  for (int round = 0;; round++) {
    int victim = -1;
    for (int i = 0; i < MAX_CONNS; i++) {
      if (conns[i].fd < 0) return i;
      bool better = victim < 0 || (conns[victim].replying && !conns[i].replying) ||
                    (conns[victim].replying == conns[i].replying && conns[i].deadline < conns[victim].deadline);
      if (better) victim = i;
    }
    if (!conns[victim].replying && round < MAX_CONNS) {
      on_readable(victim);
      if (conns[victim].fd < 0) return victim;
      if (conns[victim].replying) continue;
    }
    drop(conns[victim]);
    return victim;
  }
}

void accept_all() {
  for (;;) {
    int fd = k_accept(server_sock);
    if (fd < 0) return;
    if (!peer_allowed(fd)) {
      k_close(fd);
      continue;
    }
    int slot = free_slot();
    conn &c = conns[slot];
    c.fd = fd;
    c.gen = next_gen++;
    c.deadline = std::chrono::steady_clock::now() + REQUEST_TIME;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = tag_of(slot);
    if (k_epoll_ctl(server_ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
      k_close(fd);
      c = conn{};
      continue;
    }
    // A client that sent its request with its connect is answered now,
    // before later connections of this round can push it out.
    on_readable(slot);
  }
}

}  // namespace

void unet_server_recv() {
  if (server_sock < 0 || server_ep < 0) return;
  auto now = std::chrono::steady_clock::now();
  for (conn &c : conns)
    if (c.fd >= 0 && c.deadline <= now) drop(c);
  epoll_event evs[MAX_CONNS + 1];
  int n;
  do {
    n = k_epoll_wait(server_ep, evs, MAX_CONNS + 1);
  } while (n < 0 && errno == EINTR);
  for (int i = 0; i < n; i++) {
    uint64_t tag = evs[i].data.u64;
    if (tag == LISTENER) {
      accept_all();
      continue;
    }
    if (tag == TIMER) {
      uint64_t expiries;
      (void)!read(server_timer, &expiries, sizeof(expiries));
      continue;
    }
    int slot = static_cast<int>(tag & 0xffffffffu);
    conn &c = conns[slot];
    if (c.fd < 0 || tag_of(slot) != tag) continue;  // dropped or replaced in this round
    if (c.replying)
      send_reply(c);
    else
      on_readable(slot);
  }
  rearm_timer();
}

}  // namespace bsd
