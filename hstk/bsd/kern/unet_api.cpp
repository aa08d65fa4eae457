// unet_init: the stack's start inside the process, once.
//
// The first caller runs the start-up; a caller on another thread waits until
// it has finished; the starting thread itself may call again from inside the
// start-up (a start-up hook that opens an endpoint) and returns at once.

#include <cstdlib>

#include "bsd/kern/unet_api.h"
#include "bsd/sys/callout.h"
#include "bsd/sys/kernel.h"
#include "os_host/os_linux.h"

namespace bsd {

namespace {

os_cond_area start_cond;             // its mutex guards the three below
volatile uint32_t start_state = 0;   // 0 not started, 1 starting, 2 started
uintptr_t starter = 0;
os_spinlock_t start_cond_lock;
volatile int start_cond_ready = 0;

void ensure_cond() {
  if (__atomic_load_n(&start_cond_ready, __ATOMIC_ACQUIRE)) return;
  os_spin_lock(&start_cond_lock);
  if (!start_cond_ready) {
    os_cond_init(&start_cond);
    __atomic_store_n(&start_cond_ready, 1, __ATOMIC_RELEASE);
  }
  os_spin_unlock(&start_cond_lock);
}

void run_steps(unet_step_when when) {
  for (size_t i = 0; i < unet_host_steps_count; i++)
    if (unet_host_steps[i].when == when && unet_host_steps[i].func) unet_host_steps[i].func();
}

void start_stack() {
  if (std::getenv("QEL_IP_VERBOSE") || std::getenv("KESTO_VERBOSE")) hstk_verbose = 1;
  os_init();
  kern_shim_init();
  run_steps(UNET_STEP_MONITOR_INIT);
  run_steps(UNET_STEP_INTERFACES);
  run_steps(UNET_STEP_THREADS);
}

}  // namespace

int unet_started() { return __atomic_load_n(&start_state, __ATOMIC_ACQUIRE) == 2; }

}  // namespace bsd

extern "C" void unet_init(void) {
  using namespace bsd;
  if (__atomic_load_n(&start_state, __ATOMIC_ACQUIRE) == 2) return;
  ensure_cond();
  uintptr_t self = os_thread_self();
  // The sequence word of the condition is the state itself: waiters sleep
  // while it reads 1 (starting) and wake when the starter moves it to 2.
  if (__atomic_load_n(&start_state, __ATOMIC_ACQUIRE) == 1 && __atomic_load_n(&starter, __ATOMIC_ACQUIRE) == self)
    return;
  uint32_t expected = 0;
  if (__atomic_compare_exchange_n(&start_state, &expected, 1u, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    __atomic_store_n(&starter, self, __ATOMIC_RELEASE);
    start_stack();
    os_cond_bump_seq(&start_cond, &start_state, true);  // 1 -> 2
    return;
  }
  while (__atomic_load_n(&start_state, __ATOMIC_ACQUIRE) == 1) os_cond_wait_seq(&start_cond, 0, &start_state, 1);
}
