// on_cpus.h - the hand-run benchmarks' machine sizes: a whole benchmark run
// in a child process confined to some processors (as under `taskset -c`;
// every thread and program it starts, the adapter daemon included,
// inherits the set), its figures handed back through a pipe.
#pragma once

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <type_traits>

namespace qel::testnet {

// The processors this process may run on.
inline int cpus_allowed() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// The first `n` processors this process may run on ("0,1" for two on an
// idle mask), for a label.
inline std::string first_cpus(int n, cpu_set_t *out) {
  cpu_set_t all;
  CPU_ZERO(&all);
  CPU_ZERO(out);
  sched_getaffinity(0, sizeof all, &all);
  std::string label;
  for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < n; c++)
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, out);
      label += (taken++ ? "," : "") + std::to_string(c);
    }
  return label;
}

// Runs `fn` (returning a plain record) in a child on `cpus` (all of ours
// when null); false when the child failed.
template <class T, class F>
bool run_on_cpus(const cpu_set_t *cpus, F &&fn, T *out) {
  static_assert(std::is_trivially_copyable_v<T>);
  int p[2];
  if (pipe(p) != 0) return false;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    if (cpus && sched_setaffinity(0, sizeof *cpus, cpus) != 0) _exit(2);
    T r = fn();
    _exit(write(p[1], &r, sizeof r) == static_cast<ssize_t>(sizeof r) ? 0 : 3);
  }
  close(p[1]);
  size_t got = 0;
  while (pid > 0 && got < sizeof(T)) {
    ssize_t n = read(p[0], reinterpret_cast<char *>(out) + got, sizeof(T) - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(p[0]);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  return pid > 0 && got == sizeof(T) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace qel::testnet
