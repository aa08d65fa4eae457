// Stack start-up, one child process per case: the progress thread's clock
// and CPU binding, the configuration file, boot tunables, and a start
// requested by two threads at once.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct ChildRun {
  int status = -1;
  std::string out;
  std::map<std::string, std::string> kv;
};

// Runs the child with extra environment entries "NAME=value".
ChildRun run_child(const std::string &mode, const std::vector<std::string> &env) {
  int pipefd[2];
  EXPECT_EQ(pipe(pipefd), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 1);
    close(pipefd[0]);
    for (const auto &e : env) putenv(const_cast<char *>(e.c_str()));
    alarm(60);  // a hung start-up ends the child
    execl(KERN_STARTUP_CHILD, KERN_STARTUP_CHILD, mode.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  close(pipefd[1]);
  ChildRun r;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof(buf))) > 0) r.out.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  waitpid(pid, &r.status, 0);
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) r.kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return r;
}

std::string temp_file(const std::string &content) {
  char path[] = "/tmp/kern_startup_cfgXXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
  return path;
}

long read_proc(const char *path) {
  std::ifstream f(path);
  long v = -1;
  f >> v;
  return v;
}

// The clock's pace, measured with the progress thread free to run on any
// processor: on the default CPU 0 of a crowded machine it waits for its
// turn behind every other stack's.
const char kAnyCpu[] = "QEL_SOFTCLOCK_CPU_AFFINITY=ffffffffffffffff";

TEST(Startup, ProgressThreadClock) {
  ChildRun r = run_child("ticks", {kAnyCpu});
  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.out;
  EXPECT_EQ(r.kv["ticks_before"], "1");
  double rate = std::atof(r.kv["ticks_per_second"].c_str());
  // The clock follows the monotonic clock: hz ticks a second, less what
  // the last step's lateness holds back.
  EXPECT_GT(rate, 80) << r.out;
  EXPECT_LT(rate, 115) << r.out;

  ChildRun off = run_child("ticks", {"QEL_NO_PROGRESS_THREAD=1", "QEL_IP_VERBOSE=1"});
  ASSERT_TRUE(WIFEXITED(off.status) && WEXITSTATUS(off.status) == 0) << off.out;
  EXPECT_EQ(off.kv["ticks_per_second"], "0.0") << off.out;
  EXPECT_EQ(off.kv["ticks_after_start"], "1");
  EXPECT_NE(off.out.find("[HSTK|progression engine] progress thread not spawned\n"), std::string::npos) << off.out;
}

// With QEL_NO_PROGRESSION and an application thread receiving, the
// progress thread polls no device and still keeps the clock.
TEST(Startup, TheClockKeepsTimeWhileTheApplicationReceives) {
  ChildRun r = run_child("appprogress", {"QEL_IP_VERBOSE=1", kAnyCpu});
  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.out;
  EXPECT_NE(r.out.find("using only timeout functions"), std::string::npos) << r.out;
  double rate = std::atof(r.kv["ticks_per_second"].c_str());
  EXPECT_GT(rate, 80) << r.out;
  EXPECT_LT(rate, 115) << r.out;
}

// Every progress step made 30 ms long (three ticks' worth): the clock
// still advances hz ticks a second, catching up what each step missed,
// and a callout armed for a second runs within a tenth of that.
TEST(Startup, TheClockKeepsTimeWhenEveryStepIsSlow) {
  ChildRun r = run_child("slowsteps", {kAnyCpu});
  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.out;
  EXPECT_LT(std::atof(r.kv["steps_per_second"].c_str()), 34) << "the steps were not slow\n" << r.out;
  double rate = std::atof(r.kv["ticks_per_second"].c_str());
  EXPECT_GT(rate, 85) << r.out;
  EXPECT_LT(rate, 115) << r.out;
  // Armed from another thread, on a clock that may be up to a step
  // behind: it can also run that much early.
  EXPECT_NEAR(std::atof(r.kv["callout_ms"].c_str()), 1000, 100) << r.out;
}

TEST(Startup, ProgressThreadBindsToItsMask) {
  long ncpu = sysconf(_SC_NPROCESSORS_ONLN);
  ASSERT_GT(ncpu, 0);
  ChildRun def = run_child("affinity", {});
  EXPECT_EQ(def.kv["progress_mask"], "1") << "default: CPU 0\n" << def.out;

  unsigned long last = 1UL << ((ncpu - 1) % 64);
  char env[64];
  std::snprintf(env, sizeof(env), "QEL_SOFTCLOCK_CPU_AFFINITY=%lx", last);
  ChildRun r = run_child("affinity", {env});
  char want[32];
  std::snprintf(want, sizeof(want), "%lx", last);
  EXPECT_EQ(r.kv["progress_mask"], want) << r.out;

  // Masks from the configuration file: the threads bind only after it is
  // applied.
  char cfgtext[160];
  std::snprintf(cfgtext, sizeof(cfgtext),
                "hstk.thread_softclock_cpu_affinity_mask=%lx\nhstk.thread_monitor_cpu_affinity_mask=%lx\n", last,
                last);
  std::string cfg = temp_file(cfgtext);
  ChildRun fromfile = run_child("affinity", {"QEL_CONFIGFILE=" + cfg});
  unlink(cfg.c_str());
  EXPECT_EQ(fromfile.kv["progress_mask"], want) << fromfile.out;
  EXPECT_EQ(fromfile.kv["monitor_mask"], want) << fromfile.out;

  ChildRun bad = run_child("affinity", {"QEL_SOFTCLOCK_CPU_AFFINITY=zz"});
  EXPECT_EQ(bad.kv["progress_mask"], "1") << "an invalid value falls back to the mask\n" << bad.out;
}

TEST(Startup, ConfigurationFileAppliesGoodLinesAndReportsBadOnes) {
  long want_sb = std::max(read_proc("/proc/sys/net/core/wmem_max"), read_proc("/proc/sys/net/core/rmem_max"));
  std::string cfg = temp_file(
      "# comment line\n"
      "\n"
      "   debug.kc.i=77\n"
      "debug.kc.i =78\n"
      "kern.ipc.nmbclusters=5\n"
      "debug.kc.nosuch=1\n"
      "debug.kc.i=\n");
  ChildRun r = run_child("sysctls", {"QEL_CONFIGFILE=" + cfg});
  std::string base = cfg.substr(cfg.rfind('/') + 1);
  unlink(cfg.c_str());
  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.out;
  EXPECT_EQ(r.kv["kc_i"], "77") << r.out;
  EXPECT_EQ(r.kv["configfile"], cfg);
  EXPECT_EQ(r.kv["released"], "1,1");
  EXPECT_EQ(r.kv["tcp_ports_include"], "0-65535") << "the driver's default port list";
  const std::string expect = "QEL error: config file " + base + ":4 can't set debug.kc.i =78\n" +
                             "oid 'kern.ipc.nmbclusters' is read onlyQEL error: config file " + base +
                             ":5 can't set kern.ipc.nmbclusters=5\n" + "QEL error: config file " + base +
                             ":6 can't set debug.kc.nosuch=1\n" + "empty numeric valueQEL error: config file " +
                             base + ":7 can't set debug.kc.i=\n";
  EXPECT_NE(r.out.find(expect), std::string::npos) << r.out;
  if (want_sb > 0) {
    EXPECT_EQ(r.kv["maxsockbuf"], std::to_string(want_sb)) << "host socket-buffer maximum";
  }
}

TEST(Startup, TunablesFromTheEnvironment) {
  struct Case {
    const char *value;
    const char *want;
  } cases[] = {{"1K", "1024"}, {"2m", "2097152"}, {"0x10", "16"}, {"1KB", nullptr}, {"K", nullptr}, {"12Q", nullptr}};
  ChildRun def = run_child("sysctls", {});
  for (const auto &c : cases) {
    ChildRun r = run_child("sysctls", {std::string("kern.ipc.nmbclusters=") + c.value});
    EXPECT_EQ(r.kv["nmbclusters"], c.want ? c.want : def.kv["nmbclusters"]) << c.value;
  }
  // The tunables of routing and multicast: each read at start-up, net.fibs
  // brought back to the stack's one table, the routing queue's limit capped
  // as any protocol's.
  struct Tunable {
    const char *name;
    const char *value;
    const char *want_default;
    const char *want;
  } tunables[] = {{"net.inet.ip.mcast.maxgrpsrc", "2K", "512", "2048"},
                  {"net.inet.ip.mcast.maxsocksrc", "64", "1024", "64"},
                  {"net.inet.ip.mcast.loop", "0", "1", "0"},
                  {"net.fibs", "4", "1", "1"},
                  {"net.add_addr_allfibs", "0", "1", "0"},
                  {"route_qlimit", "64", "256", "64"}};
  EXPECT_EQ(def.kv["route_domain"], "yes") << def.out;
  std::vector<std::string> env;
  for (const auto &t : tunables) {
    EXPECT_EQ(def.kv[t.name], t.want_default) << t.name << "\n" << def.out;
    env.push_back(std::string(std::strcmp(t.name, "route_qlimit") ? t.name : "net.route.netisr_maxqlen") + "=" +
                  t.value);
  }
  ChildRun set = run_child("sysctls", env);
  for (const auto &t : tunables) EXPECT_EQ(set.kv[t.name], t.want) << t.name << "\n" << set.out;
  ChildRun capped = run_child("sysctls", {"net.route.netisr_maxqlen=20000"});
  EXPECT_EQ(capped.kv["route_qlimit"], "10240") << capped.out;
  EXPECT_NE(capped.out.find("netisr_register: rtsock requested queue limit 20000 capped to net.isr.maxqlimit 10240"),
            std::string::npos)
      << capped.out;

  ChildRun none = run_child("sysctls", {"QEL_CONFIGFILE=/nonexistent/file"});
  EXPECT_TRUE(WIFEXITED(none.status) && WEXITSTATUS(none.status) == 0);
  EXPECT_EQ(none.kv["released"], "1,1") << "a missing file is ignored and the threads start";
}

TEST(Startup, TwoThreadsStartOnceAndTheStarterMayReenter) {
  std::string cfg = temp_file("debug.kc.reenter=1\n");
  for (int i = 0; i < 5; i++) {
    ChildRun r = run_child("twothreads", {"QEL_CONFIGFILE=" + cfg});
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.out;
    EXPECT_EQ(r.kv["started_seen"], "2") << "the second caller returns only once start-up is done\n" << r.out;
    EXPECT_EQ(r.kv["reentered"], "0") << "the re-entering starter returned at once, start-up unfinished\n" << r.out;
  }
  unlink(cfg.c_str());
}

}  // namespace
