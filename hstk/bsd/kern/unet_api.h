// Stack start-up: unet_init brings the stack up inside the process once;
// kern_shim_init is its kernel-emulation half. Also the host-side start-up
// pieces that later layers plug in (rows of kern_sysinit_table.cpp).
#pragma once

#include "bsd/sys/kdefs.h"

extern "C" {
// Starts the stack once. A second caller waits until the first start has
// finished; the starting thread itself may call again from inside the
// start-up and returns at once. Exported by the libraries that carry the
// stack (their version scripts decide).
__attribute__((visibility("default"))) void unet_init(void);
}

namespace bsd {

void kern_shim_init();

// Host settings taken at start-up.
struct os_sysctl_param {
  int is_valid;
  uint32_t value;
};
struct os_sysctl {
  os_sysctl_param sb_max;
};
void os_sysctl_init(os_sysctl *params);
void shim_sysctl_init(const os_sysctl *params);
int proc_read32(const char *path, uint32_t *value);

// Sets the default port include lists, applies the configuration file
// named by QEL_CONFIGFILE and releases the two service threads.
int hstk_sysctl_init();
extern char hstk_configfile[4096];

// The monitor thread's controls (the thread itself belongs to the host
// network monitor).
extern volatile int hstk_mask_monitor_sync_flag;
extern uint64_t hstk_thread_monitor_affinity_mask;

// Host-side start-up steps of unet_init, in the order they run. Each layer
// that exists adds its row to unet_host_steps in kern_sysinit_table.cpp
// (the host network monitor: its init before the interfaces, its thread
// last; the interface driver: discovery or the test interface).
enum unet_step_when {
  UNET_STEP_MONITOR_INIT = 1,   // after kern_shim_init
  UNET_STEP_INTERFACES = 2,     // after the monitor is set up
  UNET_STEP_THREADS = 3,        // last: the service threads of the host layer
};
struct unet_host_step {
  unet_step_when when;
  const char *name;
  void (*func)();
};
extern const unet_host_step unet_host_steps[];
extern const size_t unet_host_steps_count;

// 1 once start-up has finished.
int unet_started();

}  // namespace bsd
