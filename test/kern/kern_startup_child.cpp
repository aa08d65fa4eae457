// Child program of the start-up tests: starts the stack once in its own
// process and reports what it sees as "key=value" lines.
//   kern_startup_child ticks      ticks before and across about one second
//   kern_startup_child slowsteps  the same with every progress step made
//                                 30 ms long, and when a 1 s callout runs
//   kern_startup_child appprogress ticks across a second while an
//                                 application thread receives (the
//                                 progress thread, told so, only sleeps)
//   kern_startup_child affinity   CPU mask of the progress thread
//   kern_startup_child sysctls    values the start-up and the config file set
//   kern_startup_child twothreads two threads start the stack at once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "bsd/kern/unet_api.h"
#include "bsd/net/netisr.h"
#include "bsd/sys/domain.h"
#include "bsd/sys/socket.h"
#include "bsd/sys/callout.h"
#include "bsd/sys/kernel.h"
#include "bsd/sys/sysctl.h"
#include "ldshim/ip_trace.h"
#include "os_host/os_linux.h"

#include <dirent.h>
#include <sched.h>
#include <unistd.h>

namespace bsd {
static int kc_int = 5;
static int reentered = -1;
static int reenter_handler(SYSCTL_HANDLER_ARGS) {
  (void)arg2;
  int v = 0;
  int error = sysctl_handle_int(oidp, &v, 0, req);
  if (error || !req->newptr) return error;
  // Start-up calling back into unet_init on the starting thread.
  unet_init();
  *static_cast<int *>(arg1) = unet_started();
  return 0;
}
SYSCTL_NODE(_debug, OID_AUTO, kc, CTLFLAG_RW, nullptr, "start-up test");
SYSCTL_INT(_debug_kc, OID_AUTO, i, CTLFLAG_RW, &kc_int, 0, "int");
SYSCTL_PROC(_debug_kc, OID_AUTO, reenter, CTLTYPE_INT | CTLFLAG_RW, &reentered, 0, reenter_handler, "I", "");
SYSCTL_SET(child_sysctls, &sysctl___debug_kc, &sysctl___debug_kc_i, &sysctl___debug_kc_reenter);
}  // namespace bsd

using namespace std::chrono;

static std::atomic<uint64_t> progress_mask{0};
static std::atomic<int> steps{0};
static std::atomic<int64_t> fired_ns{0};
static int64_t now_ns() { return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count(); }
static void slow_step() {
  steps++;
  std::this_thread::sleep_for(milliseconds(30));
}
static void note_fired(void *) { fired_ns = now_ns(); }
static void note_affinity(void *) { progress_mask = bsd::os_get_affinity(); }

static uint64_t task_mask(int tid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(tid, sizeof(set), &set) != 0) return 0;
  uint64_t m = 0;
  for (int c = 0; c < 64; c++)
    if (CPU_ISSET(c, &set)) m |= uint64_t{1} << c;
  return m;
}

// The thread of the process that is neither the main thread nor the
// progress thread (the monitor thread), or 0.
static int other_thread() {
  int found = 0;
  DIR *d = opendir("/proc/self/task");
  if (!d) return 0;
  while (dirent *e = readdir(d)) {
    int tid = std::atoi(e->d_name);
    if (tid > 0 && tid != getpid() && tid != LogDebug_hstk_threadid) found = tid;
  }
  closedir(d);
  return found;
}

static long sysctl_long(const char *name) {
  unsigned char buf[sizeof(long)] = {};
  size_t len = sizeof(buf);
  if (bsd::sysctlbyname(name, buf, &len, nullptr, 0) != 0) return -1;
  if (len == sizeof(int)) {
    int i;
    std::memcpy(&i, buf, sizeof(i));
    return i;
  }
  long v;
  std::memcpy(&v, buf, sizeof(v));
  return v;
}

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  bsd::sysctl_register_set(&bsd::child_sysctls);
  const char *mode = argv[1];
  std::printf("ticks_before=%d\n", int{bsd::ticks});
  std::fflush(stdout);

  if (std::strcmp(mode, "twothreads") == 0) {
    std::atomic<int> ok{0};
    auto starter = [&] {
      unet_init();
      if (bsd::unet_started()) ok++;
    };
    std::thread a(starter), b(starter);
    a.join();
    b.join();
    std::printf("started_seen=%d\n", ok.load());
    std::printf("reentered=%d\n", bsd::reentered);
    unet_init();
    return 0;
  }

  if (std::strcmp(mode, "appprogress") == 0) {
    // What qel_open does with QEL_NO_PROGRESSION, and a thread inside the
    // channel interface's progress.
    bsd::hstk_thread_progress_not_aware = 0;
    bsd::hstk_ref_count = 1;
    mode = "ticks";
  }
  unet_init();
  if (std::strcmp(mode, "ticks") == 0) {
    int t_start = bsd::ticks;
    // The pace is measured from the first tick on, whenever the thread
    // gets to start.
    auto started = steady_clock::now() + seconds(10);
    while (!getenv("QEL_NO_PROGRESS_THREAD") && bsd::ticks == t_start && steady_clock::now() < started)
      std::this_thread::sleep_for(milliseconds(1));
    int t0 = bsd::ticks;
    auto s0 = steady_clock::now();
    std::this_thread::sleep_for(milliseconds(1000));  // a measurement interval
    int t1 = bsd::ticks;
    double secs = duration<double>(steady_clock::now() - s0).count();
    std::printf("ticks_after_start=%d\nticks_per_second=%.1f\n", t_start, (t1 - t0) / secs);
  } else if (std::strcmp(mode, "slowsteps") == 0) {
    bsd::softclock_step_hook = slow_step;
    std::this_thread::sleep_for(milliseconds(100));  // the hook in place in every step measured
    int t0 = bsd::ticks, n0 = steps;
    int64_t s0 = now_ns();
    bsd::callout c;
    bsd::callout_init(&c, 1);
    bsd::callout_reset(&c, bsd::hz, note_fired, nullptr);
    auto deadline = steady_clock::now() + seconds(20);
    while (fired_ns == 0 && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(1));
    int t1 = bsd::ticks, n1 = steps;
    double secs = static_cast<double>(now_ns() - s0) / 1e9;
    std::printf("ticks_per_second=%.1f\nsteps_per_second=%.1f\n", (t1 - t0) / secs, (n1 - n0) / secs);
    std::printf("callout_ms=%.1f\n", fired_ns ? static_cast<double>(fired_ns - s0) / 1e6 : -1.0);
  } else if (std::strcmp(mode, "affinity") == 0) {
    bsd::callout c;
    bsd::callout_init(&c, 1);
    bsd::callout_reset(&c, 1, note_affinity, nullptr);
    auto deadline = steady_clock::now() + seconds(20);
    while (progress_mask == 0 && steady_clock::now() < deadline) std::this_thread::yield();
    std::printf("progress_mask=%llx\n", static_cast<unsigned long long>(progress_mask.load()));
    // The monitor thread binds itself once released; wait for it to move
    // off the mask it inherited.
    uint64_t inherited = task_mask(getpid());
    uint64_t mon = 0;
    while (steady_clock::now() < deadline) {
      int tid = other_thread();
      if (tid) {
        mon = task_mask(tid);
        if (mon != inherited) break;
      }
      std::this_thread::yield();
    }
    std::printf("monitor_mask=%llx\n", static_cast<unsigned long long>(mon));
  } else if (std::strcmp(mode, "sysctls") == 0) {
    std::printf("maxsockbuf=%ld\n", sysctl_long("kern.ipc.maxsockbuf"));
    std::printf("nmbclusters=%ld\n", sysctl_long("kern.ipc.nmbclusters"));
    for (const char *name : {"net.fibs", "net.add_addr_allfibs", "net.inet.ip.mcast.maxgrpsrc",
                             "net.inet.ip.mcast.maxsocksrc", "net.inet.ip.mcast.loop"})
      std::printf("%s=%ld\n", name, sysctl_long(name));
    std::printf("route_qlimit=%u\n", bsd::nws0.nws_work[bsd::NETISR_ROUTE].nw_qlimit);
    std::printf("route_domain=%s\n", bsd::pffinddomain(bsd::PF_ROUTE) ? "yes" : "no");
    std::printf("kc_i=%ld\n", sysctl_long("debug.kc.i"));
    std::printf("configfile=%s\n", bsd::hstk_configfile);
    char ports[256] = "";
    size_t plen = sizeof(ports);
    if (bsd::sysctlbyname("hstk.tcp.ports_include", ports, &plen, nullptr, 0) != 0) std::strcpy(ports, "?");
    std::printf("tcp_ports_include=%s\n", ports);
    std::printf("released=%d,%d\n", int{bsd::hstk_mask_softclock_sync_flag}, int{bsd::hstk_mask_monitor_sync_flag});
  }
  std::fflush(stdout);
  return 0;
}
