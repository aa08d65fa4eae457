// kop_soft.cpp - client side of the software adapter.
//
// Called by the abstraction layer's kop_open / kop_ioctl / kop_mmap /
// kop_close and by kop_doorbell_write for handles that belong to the
// software adapter. Every system call here is made raw, so that an
// interposition library in front of the C library never sees the adapter's
// own sockets; every descriptor created here is close-on-exec.
//
// Handle table: two levels of 256 x 256 entries, indexed by the handle (the
// readiness eventfd the daemon passed at connect). Pages are allocated on
// first use and kept for the life of the process, so that a doorbell write
// racing a close never touches freed memory.

#include "kop_soft.h"

#include <errno.h>
#include <immintrin.h>
#include <poll.h>
#include <sched.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>

namespace {

// ---- raw system calls ----

long sys_ret(long r) { return r; }  // syscall() already folds errors into errno

int raw_socket(int domain, int type, int proto) {
  return static_cast<int>(syscall(SYS_socket, domain, type, proto));
}
int raw_socketpair(int domain, int type, int proto, int sv[2]) {
  return static_cast<int>(syscall(SYS_socketpair, domain, type, proto, sv));
}
int raw_connect(int fd, const struct sockaddr *sa, socklen_t len) {
  return static_cast<int>(syscall(SYS_connect, fd, sa, len));
}
ssize_t raw_sendmsg(int fd, const struct msghdr *m, int flags) {
  return static_cast<ssize_t>(sys_ret(syscall(SYS_sendmsg, fd, m, flags)));
}
ssize_t raw_recvmsg(int fd, struct msghdr *m, int flags) {
  return static_cast<ssize_t>(sys_ret(syscall(SYS_recvmsg, fd, m, flags)));
}
int raw_poll(struct pollfd *p, nfds_t n, int ms) {
  return static_cast<int>(syscall(SYS_poll, p, n, ms));
}
ssize_t raw_write(int fd, const void *b, size_t n) {
  return static_cast<ssize_t>(syscall(SYS_write, fd, b, n));
}
int raw_close(int fd) { return static_cast<int>(syscall(SYS_close, fd)); }

// ---- handle table ----

struct Entry {
  std::atomic<int> ctl{-1};   // control connection; -1: entry unused
  std::atomic<int> kick{-1};  // endpoint kick eventfd, once the doorbells are mapped
  std::atomic<uint64_t> dev{0};
  std::atomic<uint64_t> ino{0};
};

constexpr int kPageBits = 8;
constexpr int kPageSize = 1 << kPageBits;
constexpr int kMaxHandle = kPageSize * kPageSize;

struct Page {
  Entry e[kPageSize];
};
std::atomic<Page *> g_pages[kPageSize];

inline Entry *slot_for(int handle, bool create) {
  if (handle < 0 || handle >= kMaxHandle) return nullptr;
  std::atomic<Page *> &pp = g_pages[handle >> kPageBits];
  Page *p = pp.load(std::memory_order_acquire);
  if (p == nullptr) {
    if (!create) return nullptr;
    Page *fresh = new (std::nothrow) Page;
    if (fresh == nullptr) return nullptr;
    if (!pp.compare_exchange_strong(p, fresh, std::memory_order_acq_rel)) {
      delete fresh;  // another thread won; p holds its page
    } else {
      p = fresh;
    }
  }
  return &p->e[handle & (kPageSize - 1)];
}

// A live entry whose descriptor is still the one the daemon gave us (a
// handle closed behind the layer's back and its number reused must not
// send the new owner's ioctls to the daemon).
Entry *lookup(int handle) {
  Entry *e = slot_for(handle, false);
  if (e == nullptr || e->ctl.load(std::memory_order_acquire) < 0) return nullptr;
  struct stat st;
  if (fstat(handle, &st) != 0 || static_cast<uint64_t>(st.st_dev) != e->dev.load() ||
      static_cast<uint64_t>(st.st_ino) != e->ino.load())
    return nullptr;
  return e;
}

void close_fds(const int *fds, int n) {
  for (int i = 0; i < n; i++)
    if (fds[i] >= 0) raw_close(fds[i]);
}

// Collects the descriptors of a received message (at most `max`); closes
// any beyond that.
int take_fds(struct msghdr *m, int *fds, int max) {
  int n = 0;
  for (struct cmsghdr *c = CMSG_FIRSTHDR(m); c != nullptr; c = CMSG_NXTHDR(m, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    size_t cnt = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const unsigned char *data = CMSG_DATA(c);
    for (size_t i = 0; i < cnt; i++) {
      int fd;
      memcpy(&fd, data + i * sizeof(int), sizeof fd);
      if (n < max)
        fds[n++] = fd;
      else
        raw_close(fd);
    }
  }
  return n;
}

constexpr int kMaxFds = 4;
union CmsgBuf {
  struct cmsghdr align;
  char buf[CMSG_SPACE(sizeof(int) * kMaxFds)];
};

// One request/reply exchange on a fresh reply channel. `in` is sent,
// the reply record lands in `out` (at most out_size bytes). Returns the
// reply's errno value, or ENODEV when the daemon is gone.
int transact(int ctl, uint32_t request, const void *in, size_t in_size, void *out,
             size_t out_size, int *fds, int *nfds) {
  if (nfds != nullptr) *nfds = 0;
  if (in_size > KOP_SOFT_RECORD_MAX) return EINVAL;
  int rp[2];
  if (raw_socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, rp) != 0) return errno;

  kop_soft_msg_t hdr{KOP_SOFT_MAGIC, request, 0, static_cast<uint32_t>(in_size)};
  struct iovec iov[2] = {{&hdr, sizeof hdr}, {const_cast<void *>(in), in_size}};
  CmsgBuf cb;
  memset(&cb, 0, sizeof cb);
  struct msghdr m;
  memset(&m, 0, sizeof m);
  m.msg_iov = iov;
  m.msg_iovlen = in_size > 0 ? 2 : 1;
  m.msg_control = cb.buf;
  m.msg_controllen = CMSG_SPACE(sizeof(int));
  struct cmsghdr *c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(c), &rp[1], sizeof(int));

  ssize_t r;
  do {
    r = raw_sendmsg(ctl, &m, MSG_NOSIGNAL);
  } while (r < 0 && errno == EINTR);
  int send_err = r < 0 ? errno : 0;
  raw_close(rp[1]);
  if (send_err != 0) {
    raw_close(rp[0]);
    return (send_err == EPIPE || send_err == ECONNRESET || send_err == ENOTCONN) ? ENODEV
                                                                                 : send_err;
  }

  kop_soft_msg_t rep{};
  struct iovec riov[2] = {{&rep, sizeof rep}, {out, out_size}};
  CmsgBuf rcb;
  memset(&rcb, 0, sizeof rcb);
  struct msghdr rm;
  memset(&rm, 0, sizeof rm);
  rm.msg_iov = riov;
  rm.msg_iovlen = out_size > 0 ? 2 : 1;
  rm.msg_control = rcb.buf;
  rm.msg_controllen = sizeof rcb.buf;
  do {
    r = raw_recvmsg(rp[0], &rm, MSG_CMSG_CLOEXEC);
  } while (r < 0 && errno == EINTR);
  int recv_err = r < 0 ? errno : 0;
  raw_close(rp[0]);
  int got[kMaxFds];
  int ngot = r > 0 ? take_fds(&rm, got, kMaxFds) : 0;
  if (recv_err != 0 || r < static_cast<ssize_t>(sizeof rep) || rep.magic != KOP_SOFT_MAGIC) {
    close_fds(got, ngot);
    return recv_err != 0 && recv_err != ECONNRESET ? recv_err : ENODEV;
  }
  if (fds != nullptr && nfds != nullptr) {
    *nfds = ngot;
    for (int i = 0; i < ngot; i++) fds[i] = got[i];
  } else {
    close_fds(got, ngot);
  }
  return rep.err;
}

void cpu_relax() { _mm_pause(); }

uint64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

bool daemon_gone(int ctl) {
  struct pollfd p = {ctl, POLLIN, 0};
  int r = raw_poll(&p, 1, 0);
  return r > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

void kick(Entry *e) {
  int k = e->kick.load(std::memory_order_acquire);
  if (k >= 0) {
    uint64_t one = 1;
    (void)raw_write(k, &one, sizeof one);
  }
}

// The daemon has not taken the slot's previous request yet: spin a little,
// then kick it and yield, then sleep briefly; ENODEV when it is gone or
// silent for KOP_SOFT_DOORBELL_WAIT_MS. Off the fast path.
__attribute__((noinline, cold)) int wait_for_slot(Entry *e, volatile uint8_t *s) {
  uint64_t start = 0;
  for (unsigned i = 0; __atomic_load_n(&s[63], __ATOMIC_ACQUIRE) != 0; i++) {
    if (i < 2000) {
      cpu_relax();
      continue;
    }
    if (start == 0) {
      start = now_ms();
      kick(e);
    }
    if ((i & 63) == 0) {
      uint64_t waited = now_ms() - start;
      if (waited > KOP_SOFT_DOORBELL_WAIT_MS || daemon_gone(e->ctl.load())) return ENODEV;
      if (waited > 1) kick(e);
    }
    if (i < 20000) {
      sched_yield();
    } else {
      struct timespec ts = {0, 50000};
      nanosleep(&ts, nullptr);
    }
  }
  return 0;
}

}  // namespace

extern "C" {

int kop_soft_open(const char *path, int *handle) {
  if (path == nullptr || handle == nullptr) return EINVAL;
  struct stat st;
  if (stat(path, &st) != 0) return errno;
  if (!S_ISSOCK(st.st_mode)) return KOP_SOFT_NOT_MINE;

  struct sockaddr_un sa;
  memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  size_t len = strlen(path);
  if (len >= sizeof sa.sun_path) return ENAMETOOLONG;
  memcpy(sa.sun_path, path, len);

  int ctl = raw_socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (ctl < 0) return errno;
  if (raw_connect(ctl, reinterpret_cast<struct sockaddr *>(&sa),
                  static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + len + 1)) != 0) {
    int err = errno;
    raw_close(ctl);
    if (err == ECONNREFUSED || err == ENOENT) return ENODEV;  // node left by a dead daemon
    if (err == EPERM) return EACCES;
    return err;
  }

  // The daemon greets every connection with the handle's readiness eventfd.
  struct pollfd p = {ctl, POLLIN, 0};
  int pr;
  do {
    pr = raw_poll(&p, 1, 5000);
  } while (pr < 0 && errno == EINTR);
  kop_soft_msg_t hdr{};
  kop_soft_hello_t hello{};
  struct iovec iov[2] = {{&hdr, sizeof hdr}, {&hello, sizeof hello}};
  CmsgBuf cb;
  memset(&cb, 0, sizeof cb);
  struct msghdr m;
  memset(&m, 0, sizeof m);
  m.msg_iov = iov;
  m.msg_iovlen = 2;
  m.msg_control = cb.buf;
  m.msg_controllen = sizeof cb.buf;
  ssize_t r = pr > 0 ? raw_recvmsg(ctl, &m, MSG_CMSG_CLOEXEC | MSG_DONTWAIT) : -1;
  int fds[kMaxFds];
  int nfds = r > 0 ? take_fds(&m, fds, kMaxFds) : 0;
  if (r < static_cast<ssize_t>(sizeof hdr) || hdr.magic != KOP_SOFT_MAGIC ||
      hdr.request != KOP_SOFT_HELLO || hdr.err != 0 || nfds != 1) {
    close_fds(fds, nfds);
    raw_close(ctl);
    if (r >= static_cast<ssize_t>(sizeof hdr) && hdr.magic == KOP_SOFT_MAGIC && hdr.err > 0)
      return hdr.err;
    return ENODEV;
  }
  int h = fds[0];
  Entry *e = slot_for(h, true);
  if (e == nullptr || fstat(h, &st) != 0) {
    raw_close(h);
    raw_close(ctl);
    return e == nullptr ? EMFILE : errno;
  }
  int old_kick = e->kick.exchange(-1);
  if (old_kick >= 0) raw_close(old_kick);
  e->dev.store(static_cast<uint64_t>(st.st_dev));
  e->ino.store(static_cast<uint64_t>(st.st_ino));
  e->ctl.store(ctl, std::memory_order_release);
  *handle = h;
  return 0;
}

int kop_soft_is_handle(int handle) { return lookup(handle) != nullptr; }

int kop_soft_ioctl(int handle, int request, void *record, size_t size) {
  Entry *e = lookup(handle);
  if (e == nullptr) return EBADF;
  if (record == nullptr && size > 0) return EFAULT;
  return transact(e->ctl.load(), static_cast<uint32_t>(request), record, size, record, size,
                  nullptr, nullptr);
}

void *kop_soft_mmap(void *start, size_t length, int handle, uint64_t offset, int read_only) {
  Entry *e = lookup(handle);
  if (e == nullptr) {
    errno = EBADF;
    return MAP_FAILED;
  }
  kop_soft_mmap_req_t req{offset, static_cast<uint64_t>(length), read_only ? 1u : 0u, 0};
  kop_soft_mmap_rep_t rep{};
  int fds[kMaxFds];
  int nfds = 0;
  int err = transact(e->ctl.load(), KOP_SOFT_REQ_MMAP, &req, sizeof req, &rep, sizeof rep, fds,
                     &nfds);
  if (err == 0 && (nfds < 1 || offset < rep.region_offset)) err = ENODEV;
  if (err != 0) {
    close_fds(fds, nfds);
    errno = err;
    return MAP_FAILED;
  }
  void *p = mmap(start, length, read_only ? PROT_READ : PROT_READ | PROT_WRITE, MAP_SHARED,
                 fds[0], static_cast<off_t>(offset - rep.region_offset));
  int map_err = errno;
  raw_close(fds[0]);
  if (nfds > 1) {
    int old = e->kick.exchange(fds[1]);
    if (old >= 0) raw_close(old);
    close_fds(fds + 2, nfds - 2);
  }
  if (p == MAP_FAILED) errno = map_err;
  return p;
}

int kop_soft_close(int handle) {
  Entry *e = lookup(handle);
  if (e == nullptr) return EBADF;
  int ctl = e->ctl.exchange(-1);
  int k = e->kick.exchange(-1);
  if (k >= 0) raw_close(k);
  if (ctl >= 0) raw_close(ctl);
  return raw_close(handle) == 0 ? 0 : errno;
}

int kop_soft_doorbell_write(int handle, volatile void *slot, const void *request) {
  Entry *e = slot_for(handle, false);
  if (e == nullptr || e->ctl.load(std::memory_order_acquire) < 0) return KOP_SOFT_NOT_MINE;
  // Whichever slot the engine named, the request joins the page's ring in
  // posting order (see kop_soft.h).
  uint8_t *page = reinterpret_cast<uint8_t *>(reinterpret_cast<uintptr_t>(slot) & ~static_cast<uintptr_t>(4095));
  uint32_t n = __atomic_fetch_add(reinterpret_cast<uint32_t *>(page + KOP_SOFT_POST_OFFSET), 1u, __ATOMIC_RELAXED);
  volatile uint8_t *s = page + KOP_SOFT_RING_OFFSET + (n % KOP_SOFT_RING_ENTRIES) * 64u;
  // The entry is free once the daemon cleared the type byte of the request
  // it took a ring ago; until then it may still be copying it.
  if (__builtin_expect(__atomic_load_n(&s[63], __ATOMIC_ACQUIRE) != 0, 0)) {
    int rc = wait_for_slot(e, s);
    if (rc != 0) return rc;
  }
  const uint8_t *src = static_cast<const uint8_t *>(request);
  __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src)),
          b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 16)),
          c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 32)),
          d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 48));
  _mm_sfence();
  __m128i *dst = reinterpret_cast<__m128i *>(const_cast<uint8_t *>(s));
  _mm_store_si128(dst, a);
  _mm_store_si128(dst + 1, b);
  _mm_store_si128(dst + 2, c);
  _mm_store_si128(dst + 3, d);
  // Full fence: the request must be visible before we read the nap flag,
  // or a daemon going to sleep could miss it and we miss its flag.
  _mm_mfence();
  volatile uint32_t *nap = reinterpret_cast<volatile uint32_t *>(
      reinterpret_cast<uintptr_t>(slot) & ~static_cast<uintptr_t>(4095));
  if (__builtin_expect(*nap != 0, 0)) kick(e);
  return 0;
}

}  // extern "C"
