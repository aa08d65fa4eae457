// The command server beside another local user (nobody, through setpriv)
// and under its own user's floods: names planted first in /tmp neither stop
// the server nor catch unet_ask's connection, nobody reaches the socket,
// the socket goes at exit (and a killed process's is swept by the next),
// silent clients are closed on time with nothing else happening, and a
// reconnect flood of the owner's own leaves unet_ask served.
//
// Each test runs in a /tmp of its own (a tmpfs in a mount namespace made
// at start), so that what nobody plants and the modes opened here touch no
// other test; a build tree that lives under /tmp (a checkout there) is
// bound back into it at its own path. Needs root.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bsd/unet_cmd/unet_sock_path.h"
#include "unix_sock.h"

namespace {

using namespace std::chrono;

bool private_tmp = false;

class PrivateTmp : public testing::Environment {
 public:
  // Runs before any thread exists: the whole process moves.
  void SetUp() override {
    if (geteuid() != 0) return;
    // The programs run here, where they are before /tmp is covered.
    std::vector<std::string> programs;
    for (const char *p : {UNET_SERVER_CHILD, UNET_ASK, UNET_STANDIN}) {
      char *real = realpath(p, nullptr);
      if (!real) return;
      programs.push_back(real);
      std::free(real);
    }
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    int old_tmp = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (old_tmp < 0) return;
    bool ok = mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0;
    for (const std::string &p : programs) ok = ok && keep_in_sight(old_tmp, p);
    close(old_tmp);
    private_tmp = ok;
  }

 private:
  // A path under the covered /tmp: its top directory there, bound from the
  // old /tmp (still open as old_tmp) onto the same name in the new one.
  static bool keep_in_sight(int old_tmp, const std::string &path) {
    const std::string tmp = "/tmp/";
    if (path.compare(0, tmp.size(), tmp) != 0) return true;
    std::string top = path.substr(tmp.size(), path.find('/', tmp.size()) - tmp.size());
    std::string to = tmp + top;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return true;  // bound for another program
    if (mkdir(to.c_str(), 0755) != 0) return false;
    std::string from = "/proc/self/fd/" + std::to_string(old_tmp) + "/" + top;
    return mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
  }
};
testing::Environment *const tmp_env = testing::AddGlobalTestEnvironment(new PrivateTmp);

const std::vector<std::string> kNobody{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
const char kUnknown[] = "unknown command\nKnown commands are:\n  hstk_routes, hstk_stats, hstk_config\n";

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A child with its standard input and output (and error) on pipes; `go`
// holds it until released, so that names can be planted with its pid.
struct Child {
  pid_t pid = -1;
  int in = -1, out = -1, go = -1;
  std::string seen;

  Child(const std::vector<std::string> &args, bool hold = false) {
    int i[2], o[2], g[2];
    EXPECT_EQ(pipe(i), 0);
    EXPECT_EQ(pipe(o), 0);
    EXPECT_EQ(pipe(g), 0);
    std::vector<std::string> argv = args;
    if (hold) argv.push_back(std::to_string(g[0]));
    pid = fork();
    if (pid == 0) {
      dup2(i[0], 0);
      dup2(o[1], 1);
      dup2(o[1], 2);
      close(i[1]);
      close(o[0]);
      close(g[1]);
      setenv("QEL_NO_PROGRESS_THREAD", "1", 1);
      alarm(120);
      std::vector<char *> v;
      for (auto &a : argv) v.push_back(a.data());
      v.push_back(nullptr);
      execv(v[0], v.data());
      _exit(127);
    }
    close(i[0]);
    close(o[1]);
    close(g[0]);
    in = i[1];
    out = o[0];
    go = g[1];
    if (!hold) {
      close(go);
      go = -1;
    }
  }
  ~Child() {
    release();
    finish();
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    close(out);
  }
  void release() {
    if (go < 0) return;
    char c = 'g';
    EXPECT_EQ(write(go, &c, 1), 1);
    close(go);
    go = -1;
  }
  // Its output up to `want`, or all it wrote by the time limit.
  bool wait_for(const std::string &want, milliseconds limit = milliseconds(20000)) {
    auto end = steady_clock::now() + limit;
    while (seen.find(want) == std::string::npos) {
      int left = static_cast<int>(duration_cast<milliseconds>(end - steady_clock::now()).count());
      pollfd p{out, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) <= 0) return false;
      char buf[4096];
      ssize_t n = read(out, buf, sizeof(buf));
      if (n <= 0) return false;
      seen.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Ends its standard input and waits for it; its exit status.
  int finish() {
    if (in >= 0) close(in);
    in = -1;
    if (pid <= 0) return -1;
    wait_for("\x01never\x01", milliseconds(20000));
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
  }
};

struct Answer {
  int status;
  std::string out;
};

Answer run(const std::vector<std::string> &args) {
  Child c(args);
  int status = c.finish();
  return {status, c.seen};
}

Answer ask(pid_t pid, const std::vector<std::string> &prefix = {}) {
  return run(prefix + std::vector<std::string>{UNET_ASK, "-p", std::to_string(pid), "frobnicate"});
}

// The served process, started once `plant` (given its pid) is done.
struct Served : Child {
  explicit Served(const std::function<void(pid_t)> &plant = nullptr, const std::vector<std::string> &as = {},
                  const std::vector<std::string> &options = {})
      : Child(as + std::vector<std::string>{UNET_SERVER_CHILD} + options, true) {
    if (plant) plant(pid);
    release();
  }
  bool ready() { return wait_for("ready\n"); }
  // Its socket as our user finds it ("" for none).
  std::string socket() {
    for (const std::string &d : bsd::unet_sock_dirs(getuid(), geteuid())) {
      std::string p = bsd::unet_sock_in(d, pid);
      struct stat st;
      if (lstat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return p;
    }
    return "";
  }
};

using unettest::unix_dial;

// Waits for the server to close fd; how long that took, or the limit.
milliseconds until_closed(int fd, steady_clock::time_point since, milliseconds limit) {
  auto end = since + limit;
  for (;;) {
    int left = static_cast<int>(duration_cast<milliseconds>(end - steady_clock::now()).count());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) return limit;
    char b[64];
    if (recv(fd, b, sizeof(b), MSG_DONTWAIT) <= 0) return duration_cast<milliseconds>(steady_clock::now() - since);
  }
}

class Hostile : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ASSERT_TRUE(private_tmp) << "no /tmp of the test's own";
  }
};

// What nobody plants before the owner's process starts, with that
// process's pid: stand-in sockets (listening, to catch a connection) and
// names in our directory's place.
struct Plant {
  const char *what;
  std::vector<std::string> shell;  // run as nobody, %p the pid
  std::vector<std::string> squat;  // paths nobody listens on, %p the pid
};

std::string with_pid(std::string s, pid_t pid) {
  for (size_t at; (at = s.find("%p")) != std::string::npos;) s.replace(at, 2, std::to_string(pid));
  return s;
}

TEST_F(Hostile, NamesTakenFirstNeitherStopTheServerNorCatchUnetAsk) {
  const std::string own = "/tmp/hstktool." + std::to_string(getuid());
  const Plant plants[] = {
      {"nothing", {}, {}},
      {"the old socket path", {}, {"/tmp/hstktool_sock.%p." + std::to_string(getuid())}},
      {"our directory's name, with a socket in it", {"mkdir -m 0777 " + own}, {own + "/sock.%p"}},
      {"a link in our directory's place",
       {"mkdir -m 0777 /tmp/nobodys", "ln -s /tmp/nobodys " + own},
       {"/tmp/nobodys/sock.%p"}},
      {"a file in our directory's place", {"touch " + own}, {}},
      {"directories in our other names' place", {"mkdir -m 0700 " + own + ".AAAAAA " + own + ".zzzzzz"}, {}},
  };
  for (const Plant &pl : plants) {
    SCOPED_TRACE(pl.what);
    ASSERT_EQ(system(("rm -rf /tmp/hstktool* /tmp/nobodys")), 0);
    std::unique_ptr<Child> squatter;
    Served s([&](pid_t pid) {
      for (const std::string &cmd : pl.shell) ASSERT_EQ(run(kNobody + std::vector<std::string>{"/bin/sh", "-c", with_pid(cmd, pid)}).status, 0) << cmd;
      if (pl.squat.empty()) return;
      std::vector<std::string> args = kNobody + std::vector<std::string>{UNET_SERVER_CHILD, "squat"};
      for (const std::string &p : pl.squat) args.push_back(with_pid(p, pid));
      squatter = std::make_unique<Child>(args);
      ASSERT_TRUE(squatter->wait_for("squatting\n")) << squatter->seen;
    });
    ASSERT_TRUE(s.ready()) << s.seen;
    EXPECT_EQ(s.seen.find("Couldn't bind"), std::string::npos) << s.seen;
    // The owner is answered, by the process it named.
    Answer mine = ask(s.pid);
    EXPECT_EQ(mine.status, 0);
    EXPECT_EQ(mine.out, kUnknown);
    // Its socket is in a directory of its own that nobody may enter.
    std::string path = s.socket();
    ASSERT_FALSE(path.empty());
    struct stat st;
    ASSERT_EQ(lstat(path.substr(0, path.rfind('/')).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Beside it, nobody: its unet_ask finds no socket of its own user, and
    // the owner's path is closed to it.
    Answer theirs = ask(s.pid, kNobody);
    EXPECT_EQ(theirs.status, 255);
    EXPECT_EQ(theirs.out, "Can't connect to process.\nInfo socket initialization failed, exiting\n");
    EXPECT_EQ(run(kNobody + std::vector<std::string>{UNET_SERVER_CHILD, "dial", path, "frobnicate "}).out,
              "connect Permission denied\n");
    // No connection of the owner's reached a stand-in.
    if (squatter) {
      EXPECT_EQ(squatter->finish(), 0);
      EXPECT_NE(squatter->seen.find("accepted 0\n"), std::string::npos) << squatter->seen;
    }
  }
}

// Behind the directory, the server's own check: with every mode opened,
// nobody's connection is closed unanswered.
TEST_F(Hostile, TheServerRefusesAnotherUserEvenWithTheModesOpened) {
  Served s;
  ASSERT_TRUE(s.ready()) << s.seen;
  std::string path = s.socket();
  ASSERT_FALSE(path.empty());
  std::string dir = path.substr(0, path.rfind('/'));
  ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  EXPECT_EQ(run(kNobody + std::vector<std::string>{UNET_SERVER_CHILD, "dial", path, "frobnicate "}).out, "reply 0\n");
  ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
  EXPECT_EQ(ask(s.pid).out, kUnknown);
}

// A daemon may become another user before its stack starts; root still
// reaches it, as does that user, and nobody else.
TEST_F(Hostile, RootAsksAProcessOfAnotherUser) {
  Served s(nullptr, kNobody);
  ASSERT_TRUE(s.ready()) << s.seen;
  Answer root = ask(s.pid);
  EXPECT_EQ(root.status, 0) << root.out;
  EXPECT_EQ(root.out, kUnknown);
  EXPECT_EQ(ask(s.pid, kNobody).out, kUnknown);
  Answer other = ask(s.pid, {"/usr/bin/setpriv", "--reuid=1", "--regid=1", "--clear-groups"});
  EXPECT_EQ(other.status, 255) << other.out;
}

// A daemon started as root that becomes another user while its monitor
// thread sets the command socket up (a broker dropping its privileges as
// its stack starts): the directory found as root cannot be entered as the
// new user. The socket is set up all the same, and root reaches it. Ended
// sockets planted in root's directory make the set-up's sweep long enough
// for the change to fall inside it.
TEST_F(Hostile, ADaemonThatBecomesAnotherUserDuringTheSetUpIsStillReached) {
  int cut_short = 0;  // rounds whose socket was made again as nobody
  for (int round = 0; round < 5; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(system("rm -rf /tmp/hstktool*"), 0);
    std::string dir = bsd::unet_sock_dir_make(getuid());
    ASSERT_FALSE(dir.empty());
    for (int i = 0; i < 4000; i++) ASSERT_TRUE(unettest::unix_ended(bsd::unet_sock_in(dir, 1000000 + i)));
    Served s(nullptr, {}, {"drop", "65534", dir});
    ASSERT_TRUE(s.ready()) << s.seen;
    EXPECT_EQ(s.seen.find("Couldn't"), std::string::npos) << s.seen;
    Answer root = ask(s.pid);
    EXPECT_EQ(root.status, 0) << root.out;
    EXPECT_EQ(root.out, kUnknown);
    struct stat st;
    cut_short += lstat(bsd::unet_sock_in("/tmp/hstktool.65534", s.pid).c_str(), &st) == 0;
  }
  std::printf("%d of 5 set-ups cut short by the change of user and made again\n", cut_short);
}

// Root's unet_ask pointed at a process of another user (nobody) that
// plays its command server badly. None of it holds the tool past its
// deadlines (5 s to connect, 10 s for the exchange), none of it takes
// root's tool to a socket of root's own, and the answer's control bytes
// reach a terminal escaped.
const char kStandinControl[] = "\x1b]0;owned\x07\x1b[2J\rline\x9b" "31m\x7f\n";
const char kStandinControlEscaped[] = "\\x1b]0;owned\\x07\\x1b[2J\\x0dline\\x9b31m\\x7f\n";
const char kCantConnect[] = "Can't connect to process.\nInfo socket initialization failed, exiting\n";

// Its standard output on a terminal (raw: what it writes arrives as it
// is), its standard error on the terminal too.
Answer run_on_terminal(const std::vector<std::string> &args) {
  int master = -1, slave = -1;
  EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios t{};
  tcgetattr(slave, &t);
  cfmakeraw(&t);
  tcsetattr(slave, TCSANOW, &t);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(slave, 1);
    dup2(slave, 2);
    close(master);
    close(slave);
    alarm(120);
    std::vector<std::string> argv = args;
    std::vector<char *> v;
    for (auto &a : argv) v.push_back(a.data());
    v.push_back(nullptr);
    execv(v[0], v.data());
    _exit(127);
  }
  close(slave);
  Answer a{-1, ""};
  char buf[4096];
  ssize_t n;
  while ((n = read(master, buf, sizeof(buf))) > 0) a.out.append(buf, static_cast<size_t>(n));
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  a.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
  return a;
}

TEST_F(Hostile, RootsUnetAskAgainstAnotherUsersStandIn) {
  // A socket of root's own that a link may point at.
  const std::string roots = "/tmp/roots.sock";
  int root_fd = unettest::unix_bound(roots, SOMAXCONN, SOCK_NONBLOCK);
  ASSERT_GE(root_fd, 0) << strerror(errno);
  auto roots_connections = [&] {
    int n = 0;
    for (int c; (c = accept(root_fd, nullptr, nullptr)) >= 0; n++) close(c);
    return n;
  };

  struct Case {
    const char *what;
    std::vector<std::string> standin;
    bool terminal;
    std::vector<std::string> says;  // parts of its output, in order
    int status;
    seconds within;
  } cases[] = {
      {"accepts and never answers", {"silent"}, false,
       {"no complete answer from process %p within 10 seconds, exiting\n"}, 255, seconds(10)},
      {"never accepts, its queue full", {"full"}, false,
       {"sock.%p: no connection accepted within 5 seconds\n", kCantConnect}, 255, seconds(5)},
      {"links its socket to root's", {"link", roots}, false,
       {"sock.%p passed over: a symbolic link\n", kCantConnect}, 255, seconds(0)},
      {"answers control bytes, to a pipe", {"control"}, false, {kStandinControl}, 0, seconds(0)},
      {"answers control bytes, to a terminal", {"control"}, true, {kStandinControlEscaped}, 0, seconds(0)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(system("rm -rf /tmp/hstktool*"), 0);
    Child standin(kNobody + std::vector<std::string>{UNET_STANDIN} + c.standin);
    ASSERT_TRUE(standin.wait_for("serving\n")) << standin.seen;
    std::vector<std::string> args{UNET_ASK, "-p", std::to_string(standin.pid), "frobnicate"};
    auto t0 = steady_clock::now();
    Answer a = c.terminal ? run_on_terminal(args) : run(args);
    auto took = steady_clock::now() - t0;
    EXPECT_EQ(a.status, c.status) << a.out;
    size_t at = 0;
    for (const std::string &part : c.says) {
      size_t found = a.out.find(with_pid(part, standin.pid), at);
      EXPECT_NE(found, std::string::npos) << "missing: " << with_pid(part, standin.pid) << "\nin: " << a.out;
      if (found != std::string::npos) at = found + 1;
    }
    // The deadline is kept, with room for a loaded machine.
    EXPECT_GE(took, c.within - milliseconds(100));
    EXPECT_LT(took, c.within + seconds(8)) << duration_cast<milliseconds>(took).count() << " ms";
    if (c.terminal) {
      EXPECT_EQ(a.out.find('\x1b'), std::string::npos) << "a raw escape reached the terminal";
    }
    EXPECT_EQ(roots_connections(), 0) << "root's own socket was reached";
  }

  // The entry swapped between a socket of the stand-in's own and a link to
  // root's, as fast as it can: every ask meets the one or the other, and
  // none reaches root's socket.
  ASSERT_EQ(system("rm -rf /tmp/hstktool*"), 0);
  Child standin(kNobody + std::vector<std::string>{UNET_STANDIN, "swap", roots});
  ASSERT_TRUE(standin.wait_for("serving\n")) << standin.seen;
  int answered = 0, passed_over = 0;
  for (int i = 0; i < 40; i++) {
    Answer a = run({UNET_ASK, "-p", std::to_string(standin.pid), "frobnicate"});
    if (a.status == 0 && a.out == "stand-in\n") answered++;
    if (a.status == 255 && a.out.find("a symbolic link") != std::string::npos) passed_over++;
  }
  EXPECT_EQ(roots_connections(), 0) << "root's own socket was reached";
  EXPECT_GT(answered + passed_over, 0);
  std::printf("swapped entry: %d answered by the stand-in, %d passed over as a link, of 40\n", answered,
              passed_over);
  close(root_fd);
  unlink(roots.c_str());
}

TEST_F(Hostile, TheSocketGoesAtExitAndAKilledProcesssAtTheNextStart) {
  std::string ended, killed;
  {
    Served s;
    ASSERT_TRUE(s.ready()) << s.seen;
    ended = s.socket();
    ASSERT_FALSE(ended.empty());
    EXPECT_EQ(s.finish(), 0);
  }
  EXPECT_NE(access(ended.c_str(), F_OK), 0) << ended << " outlived its process";
  {
    Served s;
    ASSERT_TRUE(s.ready()) << s.seen;
    killed = s.socket();
    ASSERT_FALSE(killed.empty());
    kill(s.pid, SIGKILL);
  }
  EXPECT_EQ(access(killed.c_str(), F_OK), 0);  // nothing ran at its end
  Served next;
  ASSERT_TRUE(next.ready()) << next.seen;
  EXPECT_NE(access(killed.c_str(), F_OK), 0) << killed << " was not swept";
  EXPECT_FALSE(next.socket().empty());
}

// Clients that connect and say nothing are closed after their second,
// with nothing else to wake the server.
TEST_F(Hostile, SilentClientsAreClosedOnTime) {
  Served s;
  ASSERT_TRUE(s.ready()) << s.seen;
  std::string path = s.socket();
  std::vector<int> silent;
  auto t0 = steady_clock::now();
  for (int i = 0; i < 16; i++) {
    int fd = unix_dial(path);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  for (int fd : silent) {
    milliseconds took = until_closed(fd, t0, milliseconds(5000));
    EXPECT_GE(took, milliseconds(900)) << "closed before its second was up";
    EXPECT_LT(took, milliseconds(2500)) << "a silent client stayed open";
    close(fd);
  }
  EXPECT_EQ(ask(s.pid).out, kUnknown);
}

// The owner's own scripts reconnecting in a loop, some closing at once,
// some staying silent until closed: unet_ask is still answered, each time.
TEST_F(Hostile, AReconnectFloodOfTheOwnersOwnLeavesUnetAskServed) {
  Served s;
  ASSERT_TRUE(s.ready()) << s.seen;
  std::string path = s.socket();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> connects{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < 24; t++)
    flood.emplace_back([&, t] {
      while (!stop) {
        int fd = unix_dial(path);
        if (fd < 0) continue;
        connects++;
        if (t % 2) until_closed(fd, steady_clock::now(), milliseconds(3000));
        close(fd);
      }
    });
  int served = 0;
  for (int i = 0; i < 12; i++) {
    auto t0 = steady_clock::now();
    Answer a = ask(s.pid);
    EXPECT_EQ(a.status, 0) << "ask " << i << ": " << a.out;
    served += a.out == kUnknown;
    EXPECT_LT(steady_clock::now() - t0, seconds(10)) << "ask " << i;
  }
  stop = true;
  for (auto &t : flood) t.join();
  EXPECT_EQ(served, 12);
  EXPECT_GT(connects.load(), 200u) << "the flood never got going";
}

}  // namespace
