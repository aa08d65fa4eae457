// Kernel-emulation start-up: the CPU and thread records, the sleep-queue
// chains, the callout wheel, the start-up hooks in FreeBSD order, the host
// settings, and the driver settings with the configuration file that
// release the service threads.
//
// Caller: unet_init. Below: the registration table (kern_sysinit_table).

#include <cstdlib>
#include <cstring>

#include "bsd/kern/kern_sleepq.h"
#include "bsd/kern/unet_api.h"
#include "bsd/sys/callout.h"
#include "bsd/sys/kernel.h"
#include "bsd/sys/malloc.h"
#include "bsd/sys/mbuf.h"
#include "bsd/sys/proc.h"
#include "bsd/sys/sysctl.h"
#include "bsd/sys/systm.h"
#include "os_host/os_linux.h"
#include "os_host/os_stdio.h"

namespace bsd {

MALLOC_DEFINE(M_SHIM, "kern_shim", "kernel emulation start-up");

// ---- records ------------------------------------------------------------------------------

thread thread0;
proc proc0;
uidinfo uidinfo0;
prison prison0;
pcpu pcpu0;

thread *__curthread() { return &thread0; }
pcpu *pcpu_find(u_int) { return &pcpu0; }

void proc0_init(const void *) {
  thread0.td_proc = &proc0;
  ucred *cr = crget();
  cr->cr_ngroups = 1;
  cr->cr_uidinfo = &uidinfo0;
  cr->cr_ruidinfo = &uidinfo0;
  cr->cr_prison = &prison0;
  proc0.p_ucred = cr;
  proc0.p_comm = "unet";
  mtx_init(&proc0.p_mtx, "proc", nullptr, MTX_DEF);
  mtx_init(&prison0.pr_mtx, "pr_mtx", nullptr, MTX_DEF);
  thread0.td_ucred = cr;
}

// ---- start-up hooks ------------------------------------------------------------------------

void mi_startup_rows(const sysinit *rows, size_t n) {
  auto *list = static_cast<sysinit *>(kern_malloc(sizeof(sysinit) * (n ? n : 1), M_SHIM, M_WAITOK));
  std::memcpy(list, rows, sizeof(sysinit) * n);
  // Exchange sort on (subsystem, order); rows with equal keys end where
  // this sort leaves them, starting from table order.
  for (size_t i = 0; i < n; i++) {
    for (size_t j = i + 1; j < n; j++) {
      if (list[i].subsystem > list[j].subsystem ||
          (list[i].subsystem == list[j].subsystem && list[i].order > list[j].order)) {
        sysinit t = list[i];
        list[i] = list[j];
        list[j] = t;
      }
    }
  }
  for (size_t i = 0; i < n; i++) {
    if (list[i].subsystem == SI_SUB_DUMMY || list[i].subsystem == SI_SUB_DONE) continue;
    list[i].func(list[i].udata);
    list[i].subsystem = SI_SUB_DONE;
  }
  kern_free(list, M_SHIM);
}

void mi_startup() { mi_startup_rows(sysinit_table, sysinit_table_count); }

// ---- host settings ------------------------------------------------------------------------------

int proc_read32(const char *path, uint32_t *value) {
  os_file *f = os_fopen_read(path);
  if (!f) return -1;
  char buf[64];
  bool ok = os_fgets(buf, sizeof(buf), f);
  os_fclose(f);
  if (!ok) return -1;
  char *end;
  unsigned long v = std::strtoul(buf, &end, 10);
  if (end == buf) return -1;
  *value = static_cast<uint32_t>(v);
  return 0;
}

void os_sysctl_init(os_sysctl *params) {
  uint32_t wmem, rmem;
  if (proc_read32("/proc/sys/net/core/wmem_max", &wmem) != 0) return;
  params->sb_max.is_valid = 1;
  params->sb_max.value = wmem;
  if (proc_read32("/proc/sys/net/core/rmem_max", &rmem) == 0 && rmem > wmem) params->sb_max.value = rmem;
}

void shim_sysctl_init(const os_sysctl *params) {
  if (!params->sb_max.is_valid) return;
  u_long v = params->sb_max.value;
  kernel_sysctlbyname(nullptr, "kern.ipc.maxsockbuf", nullptr, nullptr, &v, sizeof(v), nullptr, 0);
}

// ---- driver settings and the configuration file ----------------------------------------------------

char hstk_configfile[4096];
volatile int hstk_mask_monitor_sync_flag = 0;
uint64_t hstk_thread_monitor_affinity_mask = 0x1;

int hstk_sysctl_init() {
  // The port maps start with every port; the driver's oids may be absent
  // (a build without the interface driver), and then nothing is set.
  static const char all_ports[] = "0-65535";
  kernel_sysctlbyname(nullptr, "qel.tcp.ports_include", nullptr, nullptr, all_ports, sizeof(all_ports) - 1,
                      nullptr, 0);
  kernel_sysctlbyname(nullptr, "qel.udp.ports_include", nullptr, nullptr, all_ports, sizeof(all_ports) - 1,
                      nullptr, 0);
  const char *file = std::getenv("QEL_CONFIGFILE");
  if (file && *file) {
    snprintf(hstk_configfile, sizeof(hstk_configfile), "%s", file);
    os_sysctl_from_file(file);
  }
  if (!__atomic_load_n(&hstk_mask_softclock_sync_flag, __ATOMIC_ACQUIRE))
    __atomic_store_n(&hstk_mask_softclock_sync_flag, 1, __ATOMIC_RELEASE);
  if (!__atomic_load_n(&hstk_mask_monitor_sync_flag, __ATOMIC_ACQUIRE))
    __atomic_store_n(&hstk_mask_monitor_sync_flag, 1, __ATOMIC_RELEASE);
  return 0;
}

// ---- the kernel emulation ---------------------------------------------------------------------------

void kern_shim_init() {
  pcpu0.pc_curthread = &thread0;
  pcpu0.pc_cpuid = 0;
  os_critical_init();
  init_sleepqueues();

  size_t wheel = reinterpret_cast<size_t>(kern_timeout_callwheel_alloc(nullptr));
  char *mem = static_cast<char *>(kern_malloc(wheel, M_SHIM, M_WAITOK | M_ZERO));
  kern_timeout_callwheel_alloc(mem);
  kern_timeout_callwheel_init();

  mi_startup();

  os_sysctl params{};
  os_sysctl_init(&params);
  shim_sysctl_init(&params);

  hstk_sysctl_init();
}

}  // namespace bsd
