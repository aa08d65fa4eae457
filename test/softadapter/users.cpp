// users.cpp - the tests as other local users (see users.h).

#include "users.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>


using namespace qel::testnet;

namespace satest {

// Forks children that switch to another local identity and run test steps there, while the calling
// process keeps its own. A one-shot child hands its result back as an exit status. A lasting child
// works over two pipes: it sends one status byte after set-up, then answers each one-byte question
// with a 4-byte length and that many bytes, until its question pipe closes.
const char *const kWhoName[3] = {"nobody", "raw-group member", "root"};

namespace {

std::vector<std::string> with_groups(std::vector<std::string> a) {
  a.insert(a.end(), {"--group", "nogroup", "--raw-group", "users"});
  return a;
}

}  // namespace

Net::Net(std::vector<std::string> args) : sa(net, AdapterOptions{.args = with_groups(std::move(args))}) {}

// Changes the calling process for good, so it belongs in a forked child. Joining the namespace and
// setting groups need privilege, hence setuid comes last.
bool become(NetFixture &net, Who who, bool in_dut, uid_t uid) {
  if (in_dut && !join_netns(net.ns(Role::dut)).empty()) return false;
  if (who == kRoot) return true;
  gid_t groups[1] = {kUsers};
  return setgroups(who == kMember ? 1 : 0, groups) == 0 && setgid(kNogroup) == 0 && setuid(uid) == 0;
}

int as_user(NetFixture &net, Who who, bool in_dut, const std::function<int()> &fn) {
  pid_t pid = fork();
  if (pid == 0) {
    if (!become(net, who, in_dut)) _exit(91);
    _exit(fn());
  }
  int st = 0;
  if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
  // Exit statuses keep 8 bits: fn returning -1 arrives as 255, and 91 can also mean that become
  // failed.
  return WEXITSTATUS(st);
}

UserProcess::UserProcess(NetFixture &net, Who who, bool in_dut, const std::function<int()> &setup,
                         const std::function<std::string(char)> &ask, uid_t uid) {
  int down[2], up[2];
  if (pipe2(down, O_CLOEXEC) != 0) return;
  if (pipe2(up, O_CLOEXEC) != 0) {
    close(down[0]), close(down[1]);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    // Holding its own copy of the write end would keep the child from ever reading end of file.
    close(down[1]);
    close(up[0]);
    char st = become(net, who, in_dut, uid) ? static_cast<char>(setup()) : 91;
    if (write(up[1], &st, 1) != 1) _exit(92);
    char q;
    while (read(down[0], &q, 1) == 1) {
      std::string a = ask(q);
      uint32_t len = static_cast<uint32_t>(a.size());
      if (write(up[1], &len, 4) != 4 || write(up[1], a.data(), len) != static_cast<ssize_t>(len)) _exit(93);
    }
    _exit(0);
  }
  close(down[0]);
  close(up[1]);
  to_ = down[1];
  from_ = up[0];
  char st;
  if (pid_ > 0 && take(&st, 1)) status_ = st;
}

UserProcess::~UserProcess() {
  // Closing the question pipe ends the child's read loop; waiting first would block forever.
  if (to_ >= 0) close(to_);
  if (from_ >= 0) close(from_);
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
}

std::optional<std::string> UserProcess::ask(char q) {
  uint32_t len = 0;
  if (write(to_, &q, 1) != 1 || !take(&len, 4)) return std::nullopt;
  std::string a(len, '\0');
  // A zero length is a valid empty answer, distinct from nullopt.
  if (len != 0 && !take(a.data(), len)) return std::nullopt;
  return a;
}

// Reads exactly n bytes, each within 20 s.
bool UserProcess::take(void *buf, size_t n) {
  auto *p = static_cast<char *>(buf);
  while (n > 0) {
    struct pollfd pf = {from_, POLLIN, 0};
    // The timeout restarts for each partial read. If the child dies, poll reports the hang-up and
    // read returns 0, which fails at once.
    if (poll(&pf, 1, 20000) != 1) return false;
    ssize_t r = read(from_, p, n);
    if (r <= 0) return false;
    p += r, n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace satest
