// The command server end to end: a process that runs the stack serves its
// socket on the monitor thread, unet_ask (and bare clients) talk to it.
// Usage errors, unknown commands, the word limit, sysctl writes applied in
// the running process, the socket file's rules, other users, silent and
// vanishing clients, and the application's own output during a command.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bsd/unet_cmd/unet_sock_path.h"
#include "unix_sock.h"

namespace {

using namespace std::chrono;

std::string sock_path(pid_t pid) { return bsd::unet_sock_in(bsd::unet_sock_dir_make(getuid()), pid); }

// Reads fd until `want` appears or the deadline passes; what was read.
std::string read_until(int fd, const std::string &want, milliseconds limit = milliseconds(20000)) {
  std::string got;
  auto end = steady_clock::now() + limit;
  while (got.find(want) == std::string::npos) {
    int left = static_cast<int>(duration_cast<milliseconds>(end - steady_clock::now()).count());
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) break;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// The served process, with its standard input and output on pipes.
class Served {
 public:
  // plant: runs with the child's pid before the child starts its stack.
  explicit Served(void (*plant)(pid_t) = nullptr) {
    int in[2], out[2], go[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(go), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      close(go[1]);
      setenv("QEL_NO_PROGRESS_THREAD", "1", 1);
      alarm(120);  // a hung child ends on its own
      std::string gofd = std::to_string(go[0]);
      execl(UNET_SERVER_CHILD, UNET_SERVER_CHILD, gofd.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(go[0]);
    in_ = in[1];
    out_ = out[0];
    if (plant) plant(pid_);
    char c = 'g';
    EXPECT_EQ(write(go[1], &c, 1), 1);
    close(go[1]);
  }
  ~Served() {
    close(in_);
    if (!ready_) kill(pid_, SIGKILL);  // it would wait for a socket it cannot have
    int status = 0;
    auto end = steady_clock::now() + seconds(20);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (steady_clock::now() > end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      pollfd p{out_, POLLIN, 0};
      poll(&p, 1, 10);
      char buf[4096];
      if (p.revents & POLLIN) (void)!read(out_, buf, sizeof(buf));
    }
    close(out_);
    unlink(sock_path(pid_).c_str());
  }
  // The child's own output up to `want`.
  std::string wait_for(const std::string &want) {
    std::string got = read_until(out_, want);
    seen_ += got;
    return got;
  }
  bool ready() { return ready_ = wait_for("ready\n").find("ready\n") != std::string::npos; }
  std::string state() {
    EXPECT_EQ(write(in_, "state\n", 6), 6);
    return wait_for("many=");
  }
  // Opens a UDP socket of the child's stack bound to port; false (after
  // the wait) when the child reported no success.
  bool bind_udp(int port) {
    std::string line = "udp " + std::to_string(port) + "\n";
    EXPECT_EQ(write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    std::string got = wait_for("bound\n");
    return got.size() >= 6 && got.compare(got.size() - 6, 6, "bound\n") == 0;
  }
  bool alive() { return kill(pid_, 0) == 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  bool ready_ = false;
  std::string seen_;
};

struct Answer {
  int status = -1;
  std::string out;
};

// Runs a program with its standard output (and error) captured.
Answer run(const std::vector<std::string> &args) {
  int out[2];
  EXPECT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(out[0]);
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    alarm(60);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  Answer a;
  a.out = read_until(out[0], "\x01never\x01", milliseconds(60000));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  a.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
  return a;
}

Answer ask(pid_t pid, const std::vector<std::string> &words) {
  std::vector<std::string> args{UNET_ASK, "-p", std::to_string(pid)};
  args.insert(args.end(), words.begin(), words.end());
  return run(args);
}

const char kUnknown[] = "unknown command\nKnown commands are:\n  hstk_routes, hstk_stats, hstk_config\n";

class CommandServer : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    served_ = new Served;
    ASSERT_TRUE(served_->ready()) << "the served process never listened";
  }
  static void TearDownTestSuite() {
    delete served_;
    served_ = nullptr;
  }
  static Served *served_;
};
Served *CommandServer::served_ = nullptr;

TEST_F(CommandServer, SocketIsPrivateToItsUser) {
  struct stat st;
  ASSERT_EQ(lstat(sock_path(served_->pid()).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
}

TEST_F(CommandServer, CommandsAndTheirStatus) {
  struct Case {
    std::vector<std::string> words;
    std::string expect;  // the whole output, or a part of it when `part`
    bool part;
    int status;
  } cases[] = {
      {{"frobnicate"}, kUnknown, false, 0},
      {{"netstat", "-rn"}, "Routing tables\n\nInternet:\nDestination        Gateway            Flags    Refs      Use  Netif Expire\n", true, 0},
      {{"hstk_routes"}, "Routing tables\n\nInternet:\nDestination", true, 0},
      {{"hstk_stats"}, "tcp:\n\t0 packets sent\n", true, 0},
      {{"hstk_config"}, "hstk.tcp.ports_include: 0-65535\n", true, 0},
      // The stack's own mbuf zones, with the default cluster limit.
      {{"netstat", "-m"}, "/17408 mbuf clusters in use (current/cache/total/max)\n", true, 0},
      {{"sysctl", "-n", "hstk.udp.ports_include"}, "0-65535\n", false, 0},
      {{"sysctl", "-d", "hstk.ip.block"}, "hstk.ip.block: IP Use true blocking\n", false, 0},
      // A binary value arrives whole, NUL bytes and all; the status byte
      // is never part of the output.
      {{"sysctl", "-b", "kern.ipc.nmbclusters"}, std::string("\x00\x44\x00\x00", 4), false, 0},
      // Usage errors: the usage text and status 1, the process goes on.
      {{"netstat", "-Z"}, "netstat: illegal option -- Z\nusage: netstat [-AaLnSWx]", true, 1},
      {{"netstat", "-f", "appletalk"}, "netstat: appletalk: unknown address family\n", false, 1},
      {{"netstat", "-p", "nosuch"}, "netstat: nosuch: unknown or uninstrumented protocol\n", false, 1},
      {{"netstat", "-B"}, "netstat: sysctl(net.bpf.stats): No such file or directory\n", false, 1},
      {{"sysctl"}, "usage: sysctl [-bdehiNnoqx] name[=value] ...\n       sysctl [-bdehNnoqx] -a\n", false, 1},
      {{"sysctl", "-N", "-n", "kern"}, "usage: sysctl", true, 1},
      {{"sysctl", "no.such.oid"}, "sysctl: unknown oid 'no.such.oid'\n", false, 1},
      {{"arp"}, "usage: arp [-n] [-i interface] hostname\n", true, 1},
      {{"arp", "-d", "-s", "198.18.0.1"}, "usage: arp", true, 1},
      {{"arp", "-i", "nosuchif0", "-a"}, "arp: interface nosuchif0 does not exist\n", false, 255},
      {{"arp", "-i", "lo", "-s", "198.18.0.1", "0:1:2:3:4:5"}, "arp: -i not applicable to this operation\n", false, 255},
  };
  for (const Case &c : cases) {
    std::string label;
    for (const auto &w : c.words) label += w + " ";
    Answer a = ask(served_->pid(), c.words);
    EXPECT_EQ(a.status, c.status) << label << "\n" << a.out;
    if (c.part)
      EXPECT_NE(a.out.find(c.expect), std::string::npos) << label << "\n" << a.out;
    else
      EXPECT_EQ(a.out, c.expect) << label;
  }
  EXPECT_TRUE(served_->alive());
}

TEST_F(CommandServer, NetstatShowsTheProcesssOwnStack) {
  Answer before = ask(served_->pid(), {"netstat", "-an", "-p", "udp"});
  EXPECT_EQ(before.out.find("127.0.0.1.5353"), std::string::npos) << before.out;
  ASSERT_TRUE(served_->bind_udp(5353));
  Answer a = ask(served_->pid(), {"netstat", "-an", "-p", "udp"});
  EXPECT_EQ(a.status, 0);
  EXPECT_NE(a.out.find("udp4       0      0 127.0.0.1.5353         *.*"), std::string::npos) << a.out;
  // The address the socket needed, in the interface list and the routes.
  Answer i = ask(served_->pid(), {"netstat", "-in", "-I", "lo0", "-f", "inet"});
  EXPECT_NE(i.out.find("127.0.0.1"), std::string::npos) << i.out;
  Answer r = ask(served_->pid(), {"hstk_routes"});
  EXPECT_NE(r.out.find("127.0.0.1"), std::string::npos) << r.out;
}

TEST_F(CommandServer, ARequestOfFortyWordsUsesTheFirstThirtyOne) {
  std::vector<std::string> words{"sysctl", "-n"};
  while (words.size() < 40) words.push_back("kern.ipc.nmbclusters");
  Answer a = ask(served_->pid(), words);
  EXPECT_EQ(a.status, 0);
  size_t lines = 0;
  for (char ch : a.out) lines += ch == '\n';
  EXPECT_EQ(lines, 29u) << a.out;  // 31 words, two of them "sysctl -n"
}

TEST_F(CommandServer, SysctlWriteTakesEffectInTheRunningProcess) {
  EXPECT_NE(served_->state().find("block=0 many=0"), std::string::npos);
  Answer a = ask(served_->pid(), {"sysctl", "hstk.ip.block=1"});
  EXPECT_EQ(a.status, 0) << a.out;
  // The handler's own message belongs to the reply, not to the process.
  EXPECT_NE(a.out.find("hstk.ip.block: 0"), std::string::npos) << a.out;
  EXPECT_NE(a.out.find("Blocking mode ON\n"), std::string::npos) << a.out;
  EXPECT_NE(served_->state().find("block=1 many=1"), std::string::npos);
}

TEST_F(CommandServer, ApplicationOutputDuringACommandStaysInItsOutput) {
  Answer a = ask(served_->pid(), {"sysctl", "debug.cmdtest.app"});
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.out, "debug.cmdtest.app: 1\n");
  EXPECT_NE(served_->wait_for("APP-LINE\n").find("APP-LINE\n"), std::string::npos);
}

using unettest::unix_dial;

// Whether the server ended none of `held` (no end of stream): it drops a
// client that stays silent, or stops reading, once its time is up.
bool none_ended(const std::vector<int> &held) {
  for (int fd : held) {
    pollfd p{fd, POLLRDHUP, 0};
    if (poll(&p, 1, 0) != 0) return false;
  }
  return true;
}

// The command asked by a client in this process (not unet_ask: no program
// to start, so the server's own time is all there is between the ask and
// the answer); the status byte is the answer's last.
Answer ask_here(pid_t pid, const std::string &request) {
  Answer a{-1, ""};
  int fd = unix_dial(sock_path(pid));
  if (fd < 0) return a;
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    a.out = read_until(fd, "\x01never\x01");
    if (!a.out.empty()) {
      a.status = static_cast<unsigned char>(a.out.back());
      a.out.pop_back();
    }
  }
  close(fd);
  return a;
}

// A server that waited on its stalled clients could answer a command
// asked after them only once it had given up on each of them. So the
// command must be answered while the server still holds them all: an
// event, not a time. A loaded machine may take longer than the server
// gives them, so the attempt is made again, five times at most.
template <class Attempt>
void answered_while_held(Attempt attempt) {
  std::string why;
  for (int i = 0; i < 5; i++) {
    why = attempt();
    if (why.empty()) return;
  }
  ADD_FAILURE() << why;
}

TEST_F(CommandServer, SilentAndVanishingClientsDoNotStallTheServer) {
  // One client that never sends, one that asks for a large answer and never
  // reads it, one that asks and goes away at once. The answer must come
  // while the one that does not read is still held (its five seconds); the
  // silent one's single second is SilentClientsDoNotHoldTheServer's to
  // judge: here the server first runs the two large commands, which on a
  // loaded sanitizer tree take more than that second by themselves.
  answered_while_held([] {
    int silent = unix_dial(sock_path(served_->pid()));
    int deaf = unix_dial(sock_path(served_->pid()));
    int gone = unix_dial(sock_path(served_->pid()));
    EXPECT_TRUE(silent >= 0 && deaf >= 0 && gone >= 0);
    const char big[] = "sysctl -x debug.cmdtest.big ";
    EXPECT_EQ(send(deaf, big, sizeof(big) - 1, 0), static_cast<ssize_t>(sizeof(big) - 1));
    EXPECT_EQ(send(gone, big, sizeof(big) - 1, 0), static_cast<ssize_t>(sizeof(big) - 1));
    close(gone);
    Answer a = ask_here(served_->pid(), "sysctl -n kern.ipc.nmbclusters ");
    bool held = none_ended({deaf});
    close(silent);
    close(deaf);
    EXPECT_EQ(a.status, 0) << a.out;
    return held ? std::string() : "the answer came only after the server had ended the client that does not read";
  });
  EXPECT_TRUE(served_->alive()) << "a client that went away must not raise SIGPIPE";
  EXPECT_EQ(ask(served_->pid(), {"frobnicate"}).out, kUnknown);
}

// The request is at most 2048 bytes: a longer one is refused whole, with a
// message and a non-zero status, never run on its first 2048 bytes.
TEST_F(CommandServer, ARequestOverTheLimitIsRefusedNotRunCut) {
  struct Row {
    size_t bytes;
    bool runs;
  };
  for (Row r : {Row{2047, true}, Row{2048, true}, Row{2049, false}, Row{3000, false}, Row{60000, false}}) {
    SCOPED_TRACE(r.bytes);
    // unet_ask ends every word with a space: "frobnicate " and then words
    // of x up to the size.
    std::vector<std::string> words{"frobnicate"};
    size_t len = words[0].size() + 1;
    while (len < r.bytes) {
      size_t w = std::min<size_t>(100, r.bytes - len - 1);
      if (w == 0) w = 1;
      words.push_back(std::string(w, 'x'));
      len += w + 1;
    }
    ASSERT_EQ(len, r.bytes);
    Answer a = ask(served_->pid(), words);
    if (r.runs) {
      EXPECT_EQ(a.out, kUnknown);
      EXPECT_EQ(a.status, 0);
    } else {
      EXPECT_EQ(a.out, "request longer than 2048 bytes refused\n");
      EXPECT_EQ(a.status, 1);
    }
  }
  EXPECT_EQ(ask(served_->pid(), {"frobnicate"}).out, kUnknown);
}

// Clients that connect and say nothing hold no one up: a command asked
// after them is answered while they are still open.
TEST_F(CommandServer, SilentClientsDoNotHoldTheServer) {
  answered_while_held([] {
    std::vector<int> silent;
    for (int i = 0; i < 12; i++) {
      int fd = unix_dial(sock_path(served_->pid()));
      EXPECT_GE(fd, 0);
      if (fd >= 0) silent.push_back(fd);
    }
    Answer a = ask_here(served_->pid(), "sysctl -n kern.ipc.nmbclusters ");
    bool held = none_ended(silent);
    for (int fd : silent) close(fd);
    EXPECT_EQ(a.status, 0) << a.out;
    return held ? std::string() : "the answer came only after the server had ended a silent client";
  });
  EXPECT_EQ(ask(served_->pid(), {"frobnicate"}).out, kUnknown);
}

TEST(UnetAsk, ArgumentErrors) {
  const std::string usage =
      std::string("Usage:\n") + UNET_ASK +
      " -p <pid> <cmd> [cmd options...]\n   <pid> : pid of process you want to examine\n   <cmd> : the command you "
      "want to send\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{UNET_ASK, "-p", "12x", "netstat"}, "Invalid pid specified\n" + usage},
      {{UNET_ASK, "-p", "0", "netstat"}, "Invalid pid specified\n" + usage},
      {{UNET_ASK, "-p", "1234"}, usage},
      {{UNET_ASK, "-x", "1234", "netstat"}, usage},
      // A process without the stack (ourselves) has no socket.
      {{UNET_ASK, "-p", std::to_string(getpid()), "netstat"},
       "Can't connect to process.\nInfo socket initialization failed, exiting\n"},
  };
  for (const Case &c : cases) {
    Answer a = run(c.args);
    EXPECT_EQ(a.status, 255) << c.args[2];
    EXPECT_EQ(a.out, c.out) << c.args[2];
  }
}

// A stand-in server listening at `path`, or -1.
int listen_at(const std::string &path) { return unettest::unix_bound(path, 4); }

TEST(UnetAsk, RefusesASocketServedByAnotherProcess) {
  // A stand-in listening at the path of a process that is not the server.
  pid_t other = getppid();
  std::string path = sock_path(other);
  int fd = listen_at(path);
  ASSERT_GE(fd, 0);
  Answer a = run({UNET_ASK, "-p", std::to_string(other), "netstat"});
  EXPECT_EQ(a.status, 255);
  EXPECT_EQ(a.out, "Can't connect to process.\nInfo socket initialization failed, exiting\n");
  // Nothing was sent to the stand-in.
  int c = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK);
  if (c >= 0) {
    char buf[16];
    EXPECT_EQ(recv(c, buf, sizeof(buf), MSG_DONTWAIT), 0);
    close(c);
  }
  close(fd);
  unlink(path.c_str());
}

// A request longer than the socket can hold is still being written when a
// server refuses it and closes (the command server does so once it has read
// past its limit): the answer is read and printed all the same, whatever
// the timing. The stand-in is this process, at its own path.
TEST(UnetAsk, AnAnswerBeforeTheWholeRequestIsStillRead) {
  std::string path = sock_path(getpid());
  int fd = listen_at(path);
  ASSERT_GE(fd, 0);
  std::thread server([fd] {
    // Another stack process's sweep of ended sockets may connect here
    // first and close without a word: only a connection that brings the
    // request is answered.
    for (;;) {
      int c = accept(fd, nullptr, nullptr);
      if (c < 0) return;
      char buf[2049];
      size_t got = 0;
      while (got < sizeof(buf)) {
        ssize_t n = read(c, buf + got, sizeof(buf) - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      if (got == sizeof(buf)) {
        const char answer[] = "refused\n\1";
        (void)!send(c, answer, sizeof(answer) - 1, MSG_NOSIGNAL);
        close(c);
        return;
      }
      close(c);
    }
  });
  std::vector<std::string> args{UNET_ASK, "-p", std::to_string(getpid())};
  for (int i = 0; i < 5000; i++) args.push_back(std::string(99, 'x'));
  Answer a = run(args);
  server.join();
  close(fd);
  unlink(path.c_str());
  EXPECT_EQ(a.out, "refused\n");
  EXPECT_EQ(a.status, 1);
}

// The socket file's rules at start: our own stale socket goes, anything
// else planted at the path is left as it is and the process runs without
// a command socket.
//
// Every process that ran the stack leaves its socket file behind, so the
// path of a new child may hold the file of an earlier process that had
// the same pid: it goes before anything is planted.
std::string fresh_path(pid_t pid) {
  std::string path = sock_path(pid);
  unlink(path.c_str());
  return path;
}
void plant_socket(pid_t pid) { EXPECT_TRUE(unettest::unix_ended(fresh_path(pid))); }
// The link's target: one per test process, as trees may run side by side.
const std::string kTarget = "/tmp/unet_server_test_target." + std::to_string(getpid());
void plant_symlink(pid_t pid) {
  FILE *f = std::fopen(kTarget.c_str(), "w");
  ASSERT_TRUE(f);
  std::fputs("keep", f);
  std::fclose(f);
  EXPECT_EQ(symlink(kTarget.c_str(), fresh_path(pid).c_str()), 0);
}
void plant_file(pid_t pid) {
  FILE *f = std::fopen(fresh_path(pid).c_str(), "w");
  ASSERT_TRUE(f);
  std::fputs("keep", f);
  std::fclose(f);
}

TEST(SocketFile, OurStaleSocketIsReplaced) {
  Served s(plant_socket);
  ASSERT_TRUE(s.ready());
  EXPECT_EQ(ask(s.pid(), {"frobnicate"}).out, kUnknown);
}

TEST(SocketFile, PlantedLinkOrFileIsNeitherFollowedNorRemoved) {
  for (auto plant : {plant_symlink, plant_file}) {
    Served s(plant);
    std::string out = s.wait_for("Couldn't bind info socket");
    EXPECT_NE(out.find("Couldn't bind info socket, errno = 98\n"), std::string::npos) << out;
    struct stat st;
    ASSERT_EQ(lstat(sock_path(s.pid()).c_str(), &st), 0);
    EXPECT_TRUE(plant == plant_symlink ? S_ISLNK(st.st_mode) : S_ISREG(st.st_mode));
    char buf[16] = {};
    int fd = open(plant == plant_symlink ? kTarget.c_str() : sock_path(s.pid()).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read(fd, buf, sizeof(buf)), 4);
    close(fd);
    EXPECT_STREQ(buf, "keep");
    Answer a = ask(s.pid(), {"frobnicate"});
    EXPECT_EQ(a.status, 255);
    EXPECT_TRUE(s.alive());
  }
  unlink(kTarget.c_str());
}

}  // namespace
