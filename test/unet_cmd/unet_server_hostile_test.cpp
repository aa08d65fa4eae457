// The command server beside another local user (nobody, through setpriv)
// and under its own user's floods: names planted first in /tmp neither stop
// the server nor catch unet_ask's connection, nobody reaches the socket,
// the socket goes at exit (and a killed process's is swept by the next),
// silent clients are closed on time with nothing else happening, and a
// reconnect flood of the owner's own leaves unet_ask served.
//
// Each test runs in a /tmp of its own (a tmpfs in a mount namespace made
// at start), so that what nobody plants and the modes opened here touch no
// other test. Needs root.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bsd/unet_cmd/unet_sock_path.h"

namespace {

using namespace std::chrono;

bool private_tmp = false;

class PrivateTmp : public testing::Environment {
 public:
  // Runs before any thread exists: the whole process moves.
  void SetUp() override {
    if (geteuid() != 0) return;
    private_tmp = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                  mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0;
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
  explicit Served(const std::function<void(pid_t)> &plant = nullptr, const std::vector<std::string> &as = {})
      : Child(as + std::vector<std::string>{UNET_SERVER_CHILD}, true) {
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

int dial(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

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
    int fd = dial(path);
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
        int fd = dial(path);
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
