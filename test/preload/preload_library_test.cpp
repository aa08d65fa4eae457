// The interposition library as a shared object, outside any network: what
// it exports, its real-call filler, and the signal mask its start leaves on
// the stack's threads. No adapter is needed (the library starts without one
// and leaves every socket to the kernel as it fails).

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/select.h>

#include <set>
#include <sstream>
#include <string>

#include "child_run.h"
#include "kop_sock_funcs.h"

namespace {

std::string build_path(const std::string& rel) {
  const char* dir = getenv("QEL_BINARY_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/" + rel;
}

const std::set<std::string> kInterface = {
    "socket", "bind", "listen", "connect", "accept", "accept4", "getsockname", "getpeername", "getsockopt",
    "setsockopt", "shutdown", "send", "sendto", "sendmsg", "sendmmsg", "write", "writev", "recv", "recvfrom", "recvmsg",
    "recvmmsg", "read", "readv", "__recv_chk", "__recvfrom_chk", "__read_chk", "__poll_chk", "close", "dup",
    "dup2", "dup3", "fcntl", "fcntl64", "ioctl", "fork", "daemon", "_exit", "_Exit", "fdopen", "fclose", "signal",
    "sigaction", "pthread_sigmask", "hstk_setup_socket_funcs", "unet_init", "netstat_main", "poll", "ppoll",
    "__ppoll_chk", "select", "pselect", "epoll_create", "epoll_create1", "epoll_ctl", "epoll_wait", "epoll_pwait",
    "epoll_pwait2", "sendfile", "sendfile64", "splice", "syscall"};

std::set<std::string> exported(const std::string& lib) {
  std::set<std::string> names;
  FILE* p = popen(("nm -D --defined-only --format=posix " + lib).c_str(), "r");
  if (p == nullptr) return names;
  char line[512];
  while (fgets(line, sizeof line, p) != nullptr) {
    std::istringstream f(line);
    std::string name, type;
    f >> name >> type;
    if (!name.empty()) names.insert(name);
  }
  pclose(p);
  return names;
}

TEST(PreloadLibrary, ExportsExactlyItsInterface) {
  for (const char* lib : {"lib/libqel_preload.so", "lib/libdbg/libqel_preload.so"})
    EXPECT_EQ(exported(build_path(lib)), kInterface) << lib;
}

// The datagram library's real-call table: empty slots get the C library's
// calls, a slot already filled keeps its value.
TEST(PreloadLibrary, RealCallFillerKeepsFilledSlots) {
  qeltest::ChildResult r = qeltest::run_function(
      [] {
        void* h = dlopen(build_path("lib/libqel_preload.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) {
          printf("dlopen: %s\n", dlerror());
          exit(1);
        }
        auto fill = reinterpret_cast<kop_setup_socket_funcs_fn>(dlsym(h, KOP_SETUP_SOCKET_FUNCS_SYMBOL));
        if (fill == nullptr) exit(2);
        auto mine = [](int, fd_set*, fd_set*, fd_set*, struct timeval*) { return 0; };
        kop_socket_functions_t t{};
        t.select = mine;
        fill(&t);
        // Every other slot holds a real call behind the library's own entry.
        bool ok = t.select == mine;
        const std::pair<const char*, void*> slots[] = {
            {"socket", reinterpret_cast<void*>(t.socket)}, {"close", reinterpret_cast<void*>(t.close)},
            {"ioctl", reinterpret_cast<void*>(t.ioctl)},   {"dup2", reinterpret_cast<void*>(t.dup2)},
            {"sendto", reinterpret_cast<void*>(t.sendto)}, {"setsockopt", reinterpret_cast<void*>(t.setsockopt)}};
        for (auto [name, fn] : slots) ok = ok && fn != nullptr && fn != dlsym(h, name);
        fill(&t);  // a second call changes nothing
        ok = ok && t.select == mine;
        exit(ok ? 0 : 3);
      },
      {}, 60);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Without adapters the stack's start says so on standard output, before
// whatever the program prints.
std::string program_output(const std::string& out) {
  const std::string discovery = "Failed to find any QEL-capable devices for TCP acceleration \n";
  return out.rfind(discovery, 0) == 0 ? out.substr(discovery.size()) : out;
}

TEST(PreloadLibrary, StackThreadsKeepTheStartMask) {
  // A sanitized build's runtime must come first in the process.
  std::string preload = std::string(QEL_SANITIZER_RUNTIME) + " " + build_path("lib/libqel_preload.so");
  // Without an agent the stack's TCP start would print its one-time line.
  qeltest::ChildResult r = qeltest::run_program(
      {build_path("test/preload/preload_probe"), "threads"},
      {{"LD_PRELOAD", preload}, {"QUOR_DEV_DIR", "/nonexistent"}, {"HSTK_AGENT_CONNECT", "0"}}, 60);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(program_output(r.out), "ok\n") << r.err;
}

// A library's constructor that uses descriptors and a socket before this
// library's load hook: the socket brings the levels up to the datagram
// library's initialisation but does not start the stack; the load hook
// does, before main.
TEST(PreloadLibrary, EarlyCallsBeforeTheLoadHook) {
  std::string preload = std::string(QEL_SANITIZER_RUNTIME) + " " + build_path("lib/libqel_preload.so");
  qeltest::ChildResult r = qeltest::run_program(
      {build_path("test/preload/preload_early")},
      {{"LD_PRELOAD", preload}, {"QUOR_DEV_DIR", "/nonexistent"}, {"HSTK_AGENT_CONNECT", "0"}}, 60);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  int pipe_ok = 0, mode = -1, before = -1, after = -1, mode_after = -1;
  ASSERT_EQ(sscanf(program_output(r.out).c_str(), "pipe %d socket-mode %d threads-before %d threads-after %d mode-after %d", &pipe_ok,
                   &mode, &before, &after, &mode_after),
            5)
      << r.out;
  EXPECT_EQ(pipe_ok, 1);
  EXPECT_EQ(mode, 1) << "the early socket has its transport";
  EXPECT_EQ(before, 1) << "the stack started before the load hook";
  EXPECT_GT(after, 1) << "the load hook did not start the stack";
  EXPECT_EQ(mode_after, 1);
}

}  // namespace
