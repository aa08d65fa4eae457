// Running functions and programs inside network namespaces, and the sweep of
// namespaces that dead test processes left behind.
#include "netfixture.h"
#include "netns_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <x86intrin.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

// Runs functions and programs in forked children inside named network namespaces, and turns the
// way each child ends into an Outcome. Both launchers gather what the child needs before fork,
// then share child_enter and a close-on-exec report pipe: text in the pipe means set-up failed,
// end of file with no text means the child got through it. run_in_netns waits for its child
// itself, while start_in_netns hands pid and pidfd to a Process, whose status_ records that the
// child was reaped and must not be waited for or signalled again. Clean-up works from names alone:
// sweep reads the owner's pid out of each name and removes what a dead owner left.
extern char** environ;

namespace qel::testnet {

namespace {

std::string errtext(int e) { return std::strerror(e); }

// Returns -1 with errno set on failure. The descriptor polls readable once the process ends, which
// is what wait_pidfd waits for.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// A file that cannot be opened gives an empty string, not an error; process_alive counts on that
// for a process that has just gone.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The last few lines of a log, for failure messages.
std::string tail(const std::string& text, size_t max_chars = 600) {
  // The cut is by characters, not lines: a log of 1000 gives "..." and its last 600, so the first
  // line shown may be a partial one.
  if (text.size() <= max_chars) return text;
  return "..." + text.substr(text.size() - max_chars);
}

std::string describe_status(int st) {
  if (WIFEXITED(st)) return "exited with status " + std::to_string(WEXITSTATUS(st));
  if (WIFSIGNALED(st)) return std::string("killed by signal ") + strsignal(WTERMSIG(st));
  return "ended with wait status " + std::to_string(st);
}

// The meaning of code depends on kind: the exit status for exited, the signal number for signaled,
// and -1 for a status that is neither.
Outcome outcome_of(int st, const std::string& what) {
  Outcome o;
  if (WIFEXITED(st)) {
    o.kind = Outcome::Kind::exited;
    o.code = WEXITSTATUS(st);
  } else {
    o.kind = Outcome::Kind::signaled;
    o.code = WIFSIGNALED(st) ? WTERMSIG(st) : -1;
  }
  o.message = what + " " + describe_status(st);
  return o;
}

// Everything a forked child needs, prepared before fork so that the child
// only makes system calls.
struct ChildPlan {
  int nsfd = -1;          // namespace to join, -1 to stay
  std::string ns_name;    // for the /sys mount source
  pid_t parent = 0;
  int errfd = -1;         // write end of the report pipe (close-on-exec)
};

// Runs in the forked child and does not return. The text in the pipe is what marks a failed start,
// as a program may exit with 125 on its own account. _exit leaves out the exit handlers and stdio
// buffers copied from the parent, which would otherwise run or be written twice.
void child_fail(int errfd, const char* step, int e) {
  char buf[256];
  int n = std::snprintf(buf, sizeof buf, "%s: %s", step, std::strerror(e));
  // snprintf returns the length it wanted, which may exceed the buffer: for a 300-character
  // message only the 255 that were stored are written.
  if (n > 0 && write(errfd, buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1)) < 0) {
    // Nothing more can be said from here.
  }
  _exit(125);
}

// In the child after fork: die with the forking thread, get a process group
// of its own, join the namespace with a /sys that shows its interfaces.
void child_enter(const ChildPlan& p) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have died between fork and prctl, and then no death signal would come. Its pid
  // was noted before the fork, so a different parent here shows that case; the check has to follow
  // the prctl.
  if (getppid() != p.parent) _exit(125);
  // The parent makes the same call after fork. Whichever runs first creates the group, so a later
  // kill(-pid) finds it.
  setpgid(0, 0);
  if (p.nsfd < 0) return;
  // This comes before the sysfs mount, because sysfs shows the interfaces of the network namespace
  // its mounter is in.
  if (setns(p.nsfd, CLONE_NEWNET) != 0) child_fail(p.errfd, "setns", errno);
  close(p.nsfd);
  // A mount namespace of its own keeps the change of /sys away from the rest of the machine.
  if (unshare(CLONE_NEWNS) != 0) child_fail(p.errfd, "unshare(CLONE_NEWNS)", errno);
  // The new mount namespace still shares propagation with the old one. As slaves, mounts here
  // receive the host's changes but send none back; without this the unmount below could take /sys
  // away from the host.
  if (mount("", "/", nullptr, MS_SLAVE | MS_REC, nullptr) != 0)
    child_fail(p.errfd, "making / a slave mount", errno);
  // The result is ignored: if nothing could be unmounted, the new sysfs simply covers what is
  // there. The detach is lazy because mounts below /sys would make a plain unmount fail as busy.
  umount2("/sys", MNT_DETACH);
  if (mount(p.ns_name.c_str(), "/sys", "sysfs", 0, nullptr) != 0)
    child_fail(p.errfd, "mounting /sys", errno);
}

// Opens the namespace's file; returns the descriptor or sets *why.
int open_ns(const std::string& ns, std::string* why) {
  // An empty name would open the directory /run/netns/ itself, and the mistake would show only
  // later, as a puzzling setns error.
  if (ns.empty()) {
    *why = "no such namespace in this fixture";
    return -1;
  }
  std::string path = "/run/netns/" + ns;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) *why = "cannot open namespace " + path + ": " + errtext(errno);
  return fd;
}

// Waits on a pidfd; true when the child has ended.
bool wait_pidfd(int pidfd, Millis timeout) {
  // The deadline is fixed once, so a poll restarted after a signal does not lengthen the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    struct pollfd pfd = {pidfd, POLLIN, 0};
    // Time left is cut to whole milliseconds and held at zero or above, as a negative timeout
    // would make poll wait without limit. With zero, poll still looks once, so wait(Millis(0)) can
    // find a child that has already ended.
    int r = poll(&pfd, 1, static_cast<int>(std::max<long>(0, left.count())));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Reads up to end of file, which comes only when every copy of the write end is closed. The caller
// must therefore close its own copy first, or this blocks.
std::string read_report(int fd) {
  std::string msg;
  char buf[256];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      msg.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  return msg;
}

std::string tmp_root() {
  const char* t = getenv("TMPDIR");
  return (t && *t) ? t : "/tmp";
}

}  // namespace

// Moves only the calling thread; the process's other threads stay where they are. Returns an empty
// string on success, otherwise the reason.
std::string join_netns(const std::string& ns) {
  std::string why;
  int fd = open_ns(ns, &why);
  if (fd < 0) return why;
  int r = setns(fd, CLONE_NEWNET);
  // Saved at once, since close may overwrite errno.
  int e = errno;
  close(fd);
  if (r != 0) return "setns into " + ns + ": " + errtext(e);
  return {};
}

bool netns_exists(const std::string& ns) {
  struct stat st;
  return stat(("/run/netns/" + ns).c_str(), &st) == 0;
}

// The function runs in a forked copy of the process, so what it changes in memory is lost to the
// caller; only its return value comes back. A timeout is reported ahead of a set-up failure, and
// that ahead of the exit status.
Outcome run_in_netns(const std::string& ns, const std::function<int()>& fn, Millis timeout,
                     const std::string& what) {
  std::string where = what + " in " + ns;
  Outcome o;
  ChildPlan plan;
  plan.ns_name = ns;
  plan.parent = getpid();
  std::string why;
  plan.nsfd = open_ns(ns, &why);
  if (plan.nsfd < 0) {
    o.message = where + " could not start: " + why;
    return o;
  }
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) {
    close(plan.nsfd);
    o.message = where + " could not start: pipe: " + errtext(errno);
    return o;
  }
  plan.errfd = pipefd[1];
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    child_enter(plan);
    // Closed before fn runs: a process that fn forks and leaves behind would otherwise hold the
    // write end open, and read_report in the parent would wait for it.
    close(pipefd[1]);
    // An exit status has eight bits: -1 arrives as 255 and 256 as 0.
    _exit(fn() & 0xff);
  }
  int fork_errno = errno;
  close(plan.nsfd);
  close(pipefd[1]);
  if (pid < 0) {
    close(pipefd[0]);
    o.message = where + " could not start: fork: " + errtext(fork_errno);
    return o;
  }
  setpgid(pid, pid);
  int pidfd = pidfd_open(pid);
  // Without a pidfd there is no time limit: the waitpid below then blocks until the child ends.
  bool ended = pidfd >= 0 ? wait_pidfd(pidfd, timeout) : true;
  if (pidfd >= 0) close(pidfd);
  if (!ended) {
    // The group kill also reaches programs fn started that stayed in its group; the second kill
    // covers a child that has no group of its own yet.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // Reading after the child was reaped cannot stall it, as a report of at most 255 bytes fits in
  // the pipe.
  std::string report = read_report(pipefd[0]);
  close(pipefd[0]);
  if (!ended) {
    o.kind = Outcome::Kind::timed_out;
    o.message = where + " timed out after " + std::to_string(timeout.count()) + " ms (killed)";
    return o;
  }
  if (!report.empty()) {
    o.kind = Outcome::Kind::failed;
    o.message = where + " could not start: " + report;
    return o;
  }
  return outcome_of(st, where);
}

// ---------------------------------------------------------------- Process

Process::Process(Process&& o) noexcept { *this = std::move(o); }

// Whatever this object was running is killed and reaped first. The source then gives up pid and
// pidfd, so that its destructor neither kills the process nor closes the descriptor now owned
// here.
Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = o.pid_;
    pidfd_ = o.pidfd_;
    status_ = o.status_;
    start_error_ = std::move(o.start_error_);
    what_ = std::move(o.what_);
    out_path_ = std::move(o.out_path_);
    err_path_ = std::move(o.err_path_);
    o.pid_ = -1;
    o.pidfd_ = -1;
    o.status_.reset();
  }
  return *this;
}

Process::~Process() { release(); }

// Kills and reaps a program that is still unreaped, so that none outlives its Process. Until
// waitpid collects it the kernel cannot give its pid to another process, which is why status_ is
// checked before signalling. A second call does nothing more.
void Process::release() {
  if (pid_ > 0 && !status_) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    status_ = st;
  }
  if (pidfd_ >= 0) close(pidfd_);
  pidfd_ = -1;
  pid_ = -1;
}

// Takes a status that waitpid has just collected. pid_ stays set, so wait() can tell a finished
// program from one that was not started.
void Process::reap(int status) {
  status_ = status;
  if (pidfd_ >= 0) close(pidfd_);
  pidfd_ = -1;
}

// Asking also reaps: when the program has ended, its status is stored here for a later wait().
bool Process::running() {
  if (pid_ <= 0 || status_) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reap(st);
    return false;
  }
  return true;
}

// Needs status_ to be set; wait() calls it only after reaping.
std::string Process::describe_end() const {
  std::string m = what_ + " " + describe_status(*status_);
  std::string e = err();
  if (!e.empty()) m += "; stderr: " + tail(e);
  return m;
}

// May be called again after the end, and then answers from status_. A timeout leaves the program
// running, unlike run_in_netns, which kills.
Outcome Process::wait(Millis timeout) {
  Outcome o;
  if (!start_error_.empty() || pid_ <= 0) {
    o.message = start_error_.empty() ? "no program was started" : start_error_;
    return o;
  }
  if (!status_) {
    bool ended = pidfd_ >= 0 ? wait_pidfd(pidfd_, timeout) : true;
    if (!ended) {
      o.kind = Outcome::Kind::timed_out;
      o.message = what_ + " still running after " + std::to_string(timeout.count()) + " ms";
      std::string e = err();
      if (!e.empty()) o.message += "; stderr so far: " + tail(e);
      return o;
    }
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    reap(st);
  }
  o = outcome_of(*status_, what_);
  o.message = describe_end();
  return o;
}

// The whole group is tried first, then the program alone. False once it has been reaped, when the
// pid may belong to another process.
bool Process::signal(int sig) {
  if (pid_ <= 0 || status_) return false;
  return kill(-pid_, sig) == 0 || kill(pid_, sig) == 0;
}

// May take the grace period and then up to 10 s more. A program that ignores SIGTERM comes back as
// signaled with SIGKILL; one that had already ended gives its recorded outcome.
Outcome Process::stop(Millis grace) {
  if (pid_ > 0 && !status_) {
    signal(SIGTERM);
    Outcome o = wait(grace);
    if (o.kind != Outcome::Kind::timed_out) return o;
    signal(SIGKILL);
    o = wait(Millis(10000));
    if (o.kind == Outcome::Kind::timed_out)
      o.message = what_ + " did not die on SIGKILL within 10 s";
    return o;
  }
  return wait(Millis(0));
}

// Read afresh on each call, so a running program shows its output so far.
std::string Process::out() const { return out_path_.empty() ? std::string() : read_file(out_path_); }
std::string Process::err() const { return err_path_.empty() ? std::string() : read_file(err_path_); }

// A name with a slash is returned unchecked, and one found nowhere comes back unchanged, so the
// failure appears when exec reports it.
std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    // Shells take an empty PATH entry as the current directory; here it is skipped.
    if (dir.empty()) continue;
    std::string full = dir + "/" + name;
    if (access(full.c_str(), X_OK) == 0) return full;
  }
  return name;
}

Process start_in_netns(const std::string& ns, const std::vector<std::string>& argv,
                       const std::vector<std::string>& env, const std::string& log_dir,
                       const std::string& label) {
  // Shared by all threads, it keeps log names apart within the process: two starts of ip in one
  // directory might write ip.0.out and ip.1.out.
  static std::atomic<unsigned> counter{0};
  Process p;
  std::string cmd;
  for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
  p.what_ = "'" + cmd + "'" + (ns.empty() ? std::string() : " in " + ns);
  if (argv.empty()) {
    p.start_error_ = "empty command line";
    return p;
  }
  std::string base = label.empty() ? std::filesystem::path(argv[0]).filename().string() : label;
  std::string stem = log_dir + "/" + base + "." + std::to_string(counter++);
  p.out_path_ = stem + ".out";
  p.err_path_ = stem + ".err";

  // Environment: ours, then the given entries replacing same-named ones.
  std::vector<std::string> envs;
  for (char** e = environ; e && *e; ++e) envs.emplace_back(*e);
  for (const auto& add : env) {
    auto eq = add.find('=');
    // The key keeps its '=': adding "PATH=/x" drops the old "PATH=..." entry but leaves
    // "PATH_EXTRA=..." alone.
    std::string key = add.substr(0, eq == std::string::npos ? add.size() : eq + 1);
    envs.erase(std::remove_if(envs.begin(), envs.end(),
                              [&](const std::string& s) { return s.compare(0, key.size(), key) == 0; }),
               envs.end());
    envs.push_back(add);
  }
  std::vector<char*> envp, args;
  // These pointers lead into the strings of envs, so envs must be complete by now and stay
  // unchanged until the fork.
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argcopy = argv;
  // execve does not search PATH, so the program is looked up here, before the fork.
  argcopy[0] = find_program(argv[0]);
  for (auto& s : argcopy) args.push_back(s.data());
  args.push_back(nullptr);

  ChildPlan plan;
  plan.ns_name = ns;
  plan.parent = getpid();
  if (!ns.empty()) {
    std::string why;
    plan.nsfd = open_ns(ns, &why);
    if (plan.nsfd < 0) {
      p.start_error_ = p.what_ + " could not start: " + why;
      return p;
    }
  }
  int outfd = open(p.out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int errfd = open(p.err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int nullfd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int pipefd[2] = {-1, -1};
  auto close_all = [&] {
    for (int fd : {outfd, errfd, nullfd, plan.nsfd, pipefd[0], pipefd[1]})
      if (fd >= 0) close(fd);
  };
  if (outfd < 0 || errfd < 0 || nullfd < 0) {
    p.start_error_ = p.what_ + " could not start: cannot create logs " + stem + ".*: " + errtext(errno);
    close_all();
    return p;
  }
  if (pipe2(pipefd, O_CLOEXEC) != 0) {
    p.start_error_ = p.what_ + " could not start: pipe: " + errtext(errno);
    close_all();
    return p;
  }
  plan.errfd = pipefd[1];
  pid_t pid = fork();
  if (pid == 0) {
    child_enter(plan);
    // The duplicates on 0, 1 and 2 do not inherit close-on-exec, so they survive exec while the
    // originals close.
    if (dup2(nullfd, 0) < 0 || dup2(outfd, 1) < 0 || dup2(errfd, 2) < 0)
      child_fail(pipefd[1], "dup2", errno);
    execve(args[0], args.data(), envp.data());
    child_fail(pipefd[1], "exec", errno);
  }
  int fork_errno = errno;
  close(pipefd[1]);
  // Tells close_all that this one is done; closing the number twice could hit a descriptor another
  // thread has just opened.
  pipefd[1] = -1;
  if (pid < 0) {
    p.start_error_ = p.what_ + " could not start: fork: " + errtext(fork_errno);
    close_all();
    return p;
  }
  setpgid(pid, pid);
  std::string report = read_report(pipefd[0]);  // EOF at exec
  close_all();
  p.pid_ = pid;
  if (!report.empty()) {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // With the status stored, release() does not signal a pid that has already been reaped.
    p.status_ = st;
    p.start_error_ = p.what_ + " could not start: " + report;
    return p;
  }
  p.pidfd_ = pidfd_open(pid);
  return p;
}

// ---------------------------------------------------------------- clock

std::uint64_t cycles_per_second() {
  // Worked out once, on the first call; a later change of the environment variable has no effect.
  static const std::uint64_t rate = [] {
    const char* v = getenv("KOP_CYCLES_PER_SECOND");
    long given = 0;
    if (v && *v && std::sscanf(v, "%ld", &given) == 1 && given > 0)
      return static_cast<std::uint64_t>(given);
    // Three 10 ms windows against the raw monotonic clock; the median
    // ignores a window stretched by preemption.
    std::uint64_t samples[3];
    for (auto& s : samples) {
      struct timespec t0, t1, nap = {0, 10'000'000};
      clock_gettime(CLOCK_MONOTONIC_RAW, &t0);
      std::uint64_t c0 = __rdtsc();
      // nanosleep writes the time left back into nap, so an interrupted sleep goes on instead of
      // starting over.
      while (nanosleep(&nap, &nap) != 0 && errno == EINTR) {
      }
      clock_gettime(CLOCK_MONOTONIC_RAW, &t1);
      std::uint64_t c1 = __rdtsc();
      double ns = (t1.tv_sec - t0.tv_sec) * 1e9 + (t1.tv_nsec - t0.tv_nsec);
      // For example, 30,000,000 cycles in 10,000,000 ns give 3,000,000,000 a second.
      s = static_cast<std::uint64_t>((c1 - c0) * 1e9 / ns);
    }
    std::sort(std::begin(samples), std::end(samples));
    return samples[1];
  }();
  return rate;
}

// Asks pred at least once, even with a zero timeout, and once more after the deadline, so a
// condition that came true during the last nap still counts. Naps double from 0.5 ms up to 20 ms.
bool wait_until(const std::function<bool()>& pred, Millis timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto nap = std::chrono::microseconds(500);
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(nap);
    nap = std::min<std::chrono::microseconds>(nap * 2, Millis(20));
  }
}

// Works for a process that is not our child, where waitpid would not. A pid that no longer exists
// counts as ended.
bool wait_process_end(int pid, Millis timeout) {
  int pidfd = pidfd_open(pid);
  if (pidfd < 0) return errno == ESRCH;
  bool ended = wait_pidfd(pidfd, timeout);
  close(pidfd);
  return ended;
}

// ---------------------------------------------------------------- removal

namespace detail {

bool parse_fixture_name(const std::string& name, long* pid, bool with_role) {
  // qt<pid>_<n> for directories, qt<pid>_<n>_<role> for namespaces.
  if (name.compare(0, 2, "qt") != 0) return false;
  size_t i = 2, start = 2;
  while (i < name.size() && isdigit(static_cast<unsigned char>(name[i]))) ++i;
  // One to nine digits keep the number below 1,000,000,000, which fits a pid_t. In qt1234_2_dut
  // this gives 1234.
  if (i == start || i - start > 9 || i >= name.size() || name[i] != '_') return false;
  long p = std::strtol(name.substr(start, i - start).c_str(), nullptr, 10);
  size_t j = ++i;
  while (j < name.size() && isdigit(static_cast<unsigned char>(name[j]))) ++j;
  if (j == i || j - i > 9) return false;
  std::string rest = name.substr(j);
  if (with_role) {
    // A role missing from this list makes the sweep pass over its namespaces.
    if (rest != "_dut" && rest != "_dut2" && rest != "_wire" && rest != "_peer") return false;
  } else if (!rest.empty()) {
    return false;
  }
  *pid = p;
  return true;
}

bool process_alive(long pid) {
  // kill takes zero and negative numbers as process groups, so they must not get that far.
  if (pid <= 0) return false;
  // EPERM means the process exists but belongs to another user.
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // A zombie will never tear anything down: its parent may be slow to reap.
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself hold spaces or ')', so the last one is
  // sought: in "42 (a) b) S 1" the state is the S two places on.
  auto paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
  char state = stat[paren + 2];
  return state != 'Z' && state != 'X';
}

// Two paths name the same namespace when device and inode agree. Returns how many processes were
// signalled, without waiting for them to die.
int kill_processes_in(const std::string& ns) {
  struct stat nsst;
  if (stat(("/run/netns/" + ns).c_str(), &nsst) != 0) return 0;
  int killed = 0;
  DIR* d = opendir("/proc");
  if (!d) return 0;
  while (struct dirent* e = readdir(d)) {
    if (!isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
    if (pid == getpid()) continue;
    struct stat st;
    std::string p = std::string("/proc/") + e->d_name + "/ns/net";
    if (stat(p.c_str(), &st) != 0) continue;
    if (st.st_dev == nsst.st_dev && st.st_ino == nsst.st_ino) {
      if (kill(pid, SIGKILL) == 0) ++killed;
    }
  }
  closedir(d);
  return killed;
}

// The order matters: the name is a mount point, and unlink fails as busy while the mount is there.
// The unmount's result is ignored, since the file may not be mounted, and a file already gone
// counts as success.
std::string remove_netns(const std::string& ns) {
  std::string path = "/run/netns/" + ns;
  kill_processes_in(ns);
  umount2(path.c_str(), MNT_DETACH);
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return "cannot remove " + path + ": " + errtext(errno);
  return {};
}

std::string log_root() { return tmp_root(); }

}  // namespace detail

int sweep(std::vector<std::string>* removed) {
  int count = 0;
  if (DIR* d = opendir("/run/netns")) {
    // Names are collected first, so the directory does not change while it is being read.
    std::vector<std::string> doomed;
    while (struct dirent* e = readdir(d)) {
      long pid = 0;
      std::string name = e->d_name;
      if (!detail::parse_fixture_name(name, &pid, true)) continue;
      if (pid == getpid() || detail::process_alive(pid)) continue;
      doomed.push_back(name);
    }
    closedir(d);
    for (const auto& name : doomed) {
      if (detail::remove_netns(name).empty()) {
        ++count;
        if (removed) removed->push_back(name);
      }
    }
  }
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(tmp_root(), ec)) {
    long pid = 0;
    std::string name = entry.path().filename().string();
    if (!detail::parse_fixture_name(name, &pid, false)) continue;
    // If an unrelated live process now has the owner's pid, the leftovers stay until a later
    // sweep.
    if (pid == getpid() || detail::process_alive(pid)) continue;
    std::error_code rm;
    std::filesystem::remove_all(entry.path(), rm);
  }
  // Counts removed namespaces only; leftover directories are deleted without being counted.
  return count;
}

}  // namespace qel::testnet
