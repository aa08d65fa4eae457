// The stack's random numbers: a generator of its own, seeded from the host's
// random source and the CPU time-stamp counter, so the application's
// srandom/random sequence is never disturbed by the stack.

#include "bsd/sys/systm.h"
#include "os_host/os_linux.h"

namespace bsd {

namespace {

// xoshiro256** over a spin lock: calls are short and rare enough.
uint64_t state[4];
os_spinlock_t state_lock;
bool seeded;

inline uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

uint64_t next_locked() {
  uint64_t result = rotl(state[1] * 5, 7) * 9;
  uint64_t t = state[1] << 17;
  state[2] ^= state[0];
  state[3] ^= state[1];
  state[1] ^= state[2];
  state[0] ^= state[3];
  state[2] ^= t;
  state[3] = rotl(state[3], 45);
  return result;
}

uint64_t splitmix(uint64_t *x) {
  uint64_t z = (*x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

void seed_locked(uint64_t seed) {
  for (auto &s : state) s = splitmix(&seed);
  seeded = true;
}

uint64_t next() {
  os_spin_lock(&state_lock);
  if (!seeded) {
    uint64_t seed = __builtin_ia32_rdtsc();
    uint64_t host = 0;
    os_random(&host, sizeof(host));
    seed_locked(seed ^ host);
  }
  uint64_t v = next_locked();
  os_spin_unlock(&state_lock);
  return v;
}

}  // namespace

void srandom(u_long seed) {
  os_spin_lock(&state_lock);
  seed_locked(seed);
  os_spin_unlock(&state_lock);
}

u_long random() { return static_cast<u_long>(next() >> 33); }  // 31 bits, as the kernel's

uint32_t arc4random() { return static_cast<uint32_t>(next() >> 32); }

void arc4rand(void *buf, u_int len, int) {
  auto *p = static_cast<unsigned char *>(buf);
  while (len > 0) {
    uint64_t v = next();
    for (int i = 0; i < 8 && len > 0; i++, len--) {
      *p++ = static_cast<unsigned char>(v);
      v >>= 8;
    }
  }
}

int read_random(void *buf, int len) {
  os_random(buf, static_cast<size_t>(len));
  return len;
}

void random_init(const void *) {
  uint64_t host = 0;
  os_random(&host, sizeof(host));
  srandom(static_cast<u_long>(__builtin_ia32_rdtsc() ^ host));
}

void arc4_init(const void *) {}

}  // namespace bsd
