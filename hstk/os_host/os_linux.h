// Host OS layer: the only door from the stack and its kernel-service
// emulation to Linux. Stack files include this header, never Linux system
// headers, so its declarations use plain C types and opaque storage areas.
// The implementation (os_linux.cpp) is the one place that sees pthread,
// sched, signal and socket headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdarg>
#include <ctime>

namespace bsd {

// ---- spin lock: bit 0 of a 32-bit word --------------------------------------
// The representation of every kernel mutex. No owner, not recursive: held
// only for short sections. A taker that finds it held spins on reads with a
// pause, then naps between reads: with more runnable threads than
// processors the holder may be waiting for one, and waiters spinning (or
// yielding) through their time slices would keep it off (a send holding
// the device's lock, behind a hundred threads of a thread-per-connection
// server).
typedef uint32_t os_spinlock_t;

inline int test_and_set_bit(int nr, volatile uint32_t *addr) {
  uint32_t bit = 1u << (nr & 31);
  return (__atomic_fetch_or(addr + nr / 32, bit, __ATOMIC_ACQUIRE) & bit) != 0;
}
inline int test_and_clear_bit(int nr, volatile uint32_t *addr) {
  uint32_t bit = 1u << (nr & 31);
  return (__atomic_fetch_and(addr + nr / 32, ~bit, __ATOMIC_RELEASE) & bit) != 0;
}
inline int atomic32_dec_and_test(volatile uint32_t *addr) {
  return __atomic_sub_fetch(addr, 1, __ATOMIC_ACQ_REL) == 0;
}

inline int os_spin_init(os_spinlock_t *l) { __atomic_store_n(l, 0, __ATOMIC_RELEASE); return 0; }
void os_spin_lock_contended(os_spinlock_t *l);
inline void os_spin_lock(os_spinlock_t *l) {
  if (__builtin_expect(test_and_set_bit(0, l), 0)) os_spin_lock_contended(l);
}
inline int os_spin_trylock(os_spinlock_t *l) { return !test_and_set_bit(0, l); }
// 0 when the lock was held, 1 when it was already free.
inline int os_spin_unlock(os_spinlock_t *l) { return !test_and_clear_bit(0, l); }
// Release by the holder, which alone may clear the word: a plain store, no
// read-modify-write on the way out of every kernel mutex.
inline void os_spin_release(os_spinlock_t *l) { __atomic_store_n(l, 0, __ATOMIC_RELEASE); }
inline int os_spin_destroy(os_spinlock_t *) { return 1; }

// ---- host mutex, reader-writer lock, condition -------------------------------
// Fixed-size areas embedded in the kernel lock records; the host objects
// are constructed in place (os_linux.cpp checks that they fit).
struct alignas(8) os_mutex_area { unsigned char b[40]; };
struct alignas(8) os_rwlock_area { unsigned char b[56]; };
struct alignas(8) os_cond_area { unsigned char b[88]; };  // condition, then its mutex

int os_mutex_init(os_mutex_area *m, int recurse);
int os_mutex_lock(os_mutex_area *m);
int os_mutex_unlock(os_mutex_area *m);
int os_mutex_trylock(os_mutex_area *m);  // POSIX result: 0 = taken
int os_mutex_destroy(os_mutex_area *m);

int os_rwlock_init(os_rwlock_area *l);
int os_rwlock_rlock(os_rwlock_area *l);
int os_rwlock_wlock(os_rwlock_area *l);
int os_rwlock_try_rlock(os_rwlock_area *l);  // 0 = taken
int os_rwlock_try_wlock(os_rwlock_area *l);  // 0 = taken
int os_rwlock_unlock(os_rwlock_area *l);
int os_rwlock_destroy(os_rwlock_area *l);

void os_critical_init();
void os_critical_enter();
void os_critical_exit();

int os_cond_init(os_cond_area *c);
// Waits at most timo ticks of the stack clock (0: no limit); 0 or 110.
int os_cond_wait(os_cond_area *c, int timo);
int os_cond_wakeup_one(os_cond_area *c);
int os_cond_wakeup_all(os_cond_area *c);
// Wake-up counted by a sequence word so that a wake-up given before the
// waiter blocks is not lost: the waiter passes the value it saw while the
// protecting lock was still held, and returns as soon as the word differs.
// The waker changes the word under the condition's mutex.
int os_cond_wait_seq(os_cond_area *c, int timo, const volatile uint32_t *seq, uint32_t seen);
void os_cond_bump_seq(os_cond_area *c, volatile uint32_t *seq, bool all);

// ---- threads and CPUs ---------------------------------------------------------
typedef void *(*os_thread_fn)(void *);
int os_create_thread(os_thread_fn fn, void *arg);
// The calling thread's identity, compared by the locks on every take: the
// thread pointer, read without a call.
inline uintptr_t os_thread_self() { return reinterpret_cast<uintptr_t>(__builtin_thread_pointer()); }
int os_thread_id();
void os_yield();
// A CPU affinity variable as the environment held it when read. The stack's
// own threads never read the environment: the application may change it
// meanwhile (setenv moves and frees the array getenv walks), so the thread
// that starts one reads what it needs first.
struct os_affinity_env {
  const char *envname;
  bool present;
  bool fits;       // the value fitted in `value`
  char value[32];
};
void os_affinity_read(os_affinity_env *e, const char *envname);
// The calling thread's affinity: the variable's mask (hexadecimal) when it
// was set and valid, else *mask (0: every CPU). `e` may be null (no variable).
int os_set_affinity(const os_affinity_env *e, uint64_t *mask);
int os_unset_affinity();
int os_ncpus_online();
// The process's hard descriptor limit (at most INT_MAX).
int os_max_descriptors();
// The calling thread's CPU set as a bit mask of the first 64 CPUs.
uint64_t os_get_affinity();

// ---- clocks and sleeping -------------------------------------------------------
void os_get_time(struct timespec *ts);
void os_get_uptime(struct timespec *ts);
// Microseconds of the host's monotonic clock (what the stack's clock follows).
uint64_t os_monotonic_us();
void os_usleep(unsigned us);
bool os_sigtimed_wait(unsigned us);
// A socket wait's sleep in blocking mode, on a word of the waiter's own:
// until a wake-up moves *word away from `seen` (os_word_wake), `timeout_us`
// passes (negative: no limit) or a signal is taken. The calling thread is
// inside a busy wait: a signal proxy that marks it moves the word too, so a
// mark taken just before the sleep does not go unseen for its length.
void os_word_sleep(volatile uint32_t *word, uint32_t seen, long timeout_us);
// Wakes the sleeper of a word already moved (a word no longer slept on
// makes a spurious wake-up at most).
void os_word_kick(volatile uint32_t *word);
bool os_sigpending();

// ---- signals -------------------------------------------------------------------
void os_thread_blocksignals();
void os_thread_unblocksignals();
int os_handle_sys_signalled(void *ctx);
void os_print_sig_pending(const char *msg);
void os_print_sig_blocked(const char *msg);

// ctx: the caller's busy-wait record (hstk::hstk_shim_context) or null for
// the calling thread's, which is not created. EINTR when it carries a mark.
// The signal-mask calls go through the real-call table when the
// interposition library has filled it.

// ---- host interfaces -------------------------------------------------------------
// sin receives a host-layout sockaddr_in (16 bytes).
int os_get_addrs(const char *ifname, unsigned char mac[6], void *sin);
int os_get_mtu(const char *ifname);

// ---- memory, control messages and the rest ----------------------------------------
void *os_malloc(size_t size);
void *os_calloc(size_t n, size_t size);
void os_free(void *p);
void *os_realloc(void *p, size_t size);
size_t os_cmsg_space(size_t size);
size_t os_fill_cmsghdr(void *dest, const void *data, size_t size, int type, int level);
void os_vsyslog(int level, const char *fmt, va_list ap);
size_t os_random(void *buf, size_t len);
void os_set_errno(int e);
int os_get_errno();
int os_get_herrno();
[[noreturn]] void os_exit(int code);
int os_close(int fd);
void os_init();

}  // namespace bsd
