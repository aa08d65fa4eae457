/*
 * Runs each child behind two pipes: start() forks, pump() moves bytes from the pipes into result_,
 * and finish() reads to the end, reaps the child and turns its wait status into one number.
 * wait_for_output() and finish() share result_, so output read while waiting is still in the final
 * result. reaped_ keeps the pid from being waited for again after it is collected, and done_ makes
 * a second finish() return the stored result. The helpers after that pick captured text apart by
 * lines.
 */
#include "child_run.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <regex>

namespace qeltest {

namespace {

long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

}  // namespace

Background::Background(const std::vector<std::string>& argv, const std::vector<EnvChange>& env) {
  start(
      [argv] {
        // execvp needs a null-terminated array; the pointers refer to the captured copy of argv,
        // which lives until exec replaces the process.
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        fprintf(stderr, "exec %s: %s\n", args[0], strerror(errno));
        // Reached only when exec failed. 127 is the shell's status for a command that was not
        // found, and _exit skips the exit handlers inherited from the parent.
        _exit(127);
      },
      env);
}

Background::Background(const std::function<void()>& body, const std::vector<EnvChange>& env) {
  start(
      [body] {
        body();
        fflush(nullptr);
        exit(0);
      },
      env);
}

void Background::start(const std::function<void()>& child_body, const std::vector<EnvChange>& env) {
  int out[2], err[2];
  // Close-on-exec keeps spare pipe ends out of executed programs, where an extra write end would
  // hold back end of file. The copies dup2 makes at 1 and 2 do not carry the flag.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    perror("pipe2");
    abort();
  }
  // Text still buffered here would be duplicated by fork and could be printed twice.
  fflush(nullptr);
  pid_ = fork();
  if (pid_ < 0) {
    perror("fork");
    abort();
  }
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    // A process group of its own lets finish() reach the child's descendants with kill(-pid_).
    setpgid(0, 0);
    for (const auto& e : env) {
      if (e.unset)
        unsetenv(e.name.c_str());
      else
        setenv(e.name.c_str(), e.value.c_str(), 1);
    }
    child_body();
    _exit(0);
  }
  close(out[1]);
  close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
}

Background::~Background() {
  if (!done_) finish(0);
}

// Reads whatever the child wrote within timeout_ms.
void Background::pump(int timeout_ms) {
  // A pipe already closed is -1 here, and poll ignores negative descriptors.
  struct pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  int n = poll(fds, 2, timeout_ms);
  if (n <= 0) return;
  char buf[4096];
  for (int i = 0; i < 2; i++) {
    if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t got = read(fds[i].fd, buf, sizeof buf);
    if (got > 0) {
      (i == 0 ? result_.out : result_.err).append(buf, static_cast<size_t>(got));
    } else {
      close(fds[i].fd);
      (i == 0 ? out_fd_ : err_fd_) = -1;
    }
  }
}

bool Background::wait_for_output(const std::string& text, int timeout_s) {
  long deadline = now_ms() + timeout_s * 1000L;
  while (result_.out.find(text) == std::string::npos) {
    if (out_fd_ < 0) return false;
    long left = deadline - now_ms();
    if (left <= 0) return false;
    pump(static_cast<int>(left));
  }
  return true;
}

bool Background::exited() {
  // WNOHANG returns at once while the child runs. After a successful wait the kernel may reuse the
  // pid, so reaped_ blocks further calls.
  if (!reaped_ && waitpid(pid_, &wait_status_, WNOHANG) == pid_) reaped_ = true;
  return reaped_;
}

bool Background::signal(int sig) { return !exited() && kill(pid_, sig) == 0; }

ChildResult Background::finish(int timeout_s) {
  if (done_) return result_;
  long deadline = now_ms() + timeout_s * 1000L;
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    long left = deadline - now_ms();
    if (left <= 0) {
      result_.timed_out = true;
      // The negative pid kills the whole group; the second kill covers a child that has not
      // reached setpgid yet.
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      break;
    }
    pump(static_cast<int>(left));
  }
  // The pipes may close before the child ends (or a grandchild may hold
  // them): wait on the process itself, still within the deadline.
  int status = wait_status_;
  // A pidfd turns readable when the process ends, which gives the wait a deadline that plain
  // waitpid lacks.
  int pidfd = reaped_ ? -1 : static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (!result_.timed_out && pidfd >= 0) {
    struct pollfd p = {pidfd, POLLIN, 0};
    long left = deadline - now_ms();
    if (left < 0 || poll(&p, 1, static_cast<int>(left < 0 ? 0 : left)) <= 0) {
      result_.timed_out = true;
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
    }
  }
  if (pidfd >= 0) close(pidfd);
  while (!reaped_ && waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Drain what is left; a stray holder of the pipes gets two seconds.
  long drain_end = now_ms() + 2000;
  while ((out_fd_ >= 0 || err_fd_ >= 0) && now_ms() < drain_end) pump(100);
  for (int* fd : {&out_fd_, &err_fd_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  // An exit with 3 gives 3; a death by SIGKILL (9) gives 128 + 9 = 137.
  result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  done_ = true;
  return result_;
}

ChildResult run_function(const std::function<void()>& body, const std::vector<EnvChange>& env,
                         int timeout_s) {
  Background child(body, env);
  return child.finish(timeout_s);
}

ChildResult run_program(const std::vector<std::string>& argv, const std::vector<EnvChange>& env,
                        int timeout_s) {
  Background child(argv, env);
  return child.finish(timeout_s);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    // Steps over the newline: "a\n\nb\n" gives "a", "" and "b", with no empty line for the final
    // newline.
    at = end + 1;
  }
  return lines;
}

bool has_line(const std::string& text, const std::string& line) {
  for (const auto& l : lines_of(text))
    if (l == line) return true;
  return false;
}

std::vector<std::string> matching(const std::string& text, const std::string& pattern) {
  std::vector<std::string> out;
  std::regex re(pattern);
  for (const auto& line : lines_of(text))
    if (std::regex_match(line, re)) out.push_back(line);
  return out;
}

std::vector<long> captured_numbers(const std::string& text, const std::string& pattern) {
  std::vector<long> out;
  std::regex re(pattern);
  for (const auto& line : lines_of(text)) {
    std::smatch m;
    // The pattern needs a first group that captures a number, since stol throws on text without
    // digits.
    if (std::regex_match(line, m, re)) out.push_back(std::stol(m[1]));
  }
  return out;
}

std::vector<long> doubling(long from, long to) {
  std::vector<long> v;
  // doubling(1, 10) gives 1, 2, 4, 8. from must be positive, as 0 would stay 0 and never pass to.
  for (long s = from; s <= to; s *= 2) v.push_back(s);
  return v;
}

std::string program(const char* name) {
  const char* dir = getenv("QEL_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/libqel/tests/" + name;
}

const char kRallyStatsLine[] =
    R"(  Size (\d+):\t \d+\.\d\d us\t \(min=\d+\.\d\d median=\d+\.\d\d, 99%=\d+\.\d\d max=\d+\.\d\d, std_dev=\d+\.\d\d\))";
const char kUdpRallyLine[] = R"(elapsed = \d+ us, \d+\.\d\d per rt, size (\d+))";
const char kQelRallyLine[] = R"(elapsed = \d+ us, \d+\.\d\d per HRT, size (\d+))";

}  // namespace qeltest
