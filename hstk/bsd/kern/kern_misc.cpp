// Small kernel services: messages and panic, copies within the one address
// space, credentials and privileges (one user, no jails), deferred work,
// modules, and the services that have nothing to do in a process.

#include <cstring>

#include "bsd/sys/malloc.h"
#include "bsd/sys/module.h"
#include "bsd/sys/proc.h"
#include "bsd/sys/systm.h"
#include "bsd/sys/uio.h"
#include "os_host/os_linux.h"
#include "os_host/os_stdio.h"

namespace bsd {

// ---- messages ---------------------------------------------------------------------------

int vprintf(const char *fmt, va_list ap) { return os_vprintf(fmt, ap); }

int printf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = os_vprintf(fmt, ap);
  va_end(ap);
  return n;
}

int vsnprintf(char *buf, size_t size, const char *fmt, va_list ap) { return os_vsnprintf(buf, size, fmt, ap); }

int snprintf(char *buf, size_t size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = os_vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  return n;
}

int sprintf(char *buf, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = os_vsnprintf(buf, static_cast<size_t>(1) << 20, fmt, ap);
  va_end(ap);
  return n;
}

void log(int level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  os_vsyslog(level, fmt, ap);
  va_end(ap);
}

void panic(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  printf("panic: ");
  os_vprintf(fmt, ap);
  printf("\n");
  va_end(ap);
  // Pushes the message out before the process ends with status 255. Functions that end in panic
  // rely on it not returning.
  os_flush_stdout();
  os_exit(255);
}

// ---- copies ------------------------------------------------------------------------------

void bcopy(const void *src, void *dst, size_t len) { std::memmove(dst, src, len); }
void bzero(void *buf, size_t len) { std::memset(buf, 0, len); }
// Yields only 0 or 1, so unlike memcmp it says nothing about order.
int bcmp(const void *a, const void *b, size_t len) { return std::memcmp(a, b, len) != 0; }

// User and kernel addresses share one space, so this is a plain copy that always reports success;
// a bad pointer faults instead of returning an error.
int copyin(const void *uaddr, void *kaddr, size_t len) {
  std::memcpy(kaddr, uaddr, len);
  return 0;
}

int copyout(const void *kaddr, void *uaddr, size_t len) {
  std::memcpy(uaddr, kaddr, len);
  return 0;
}

// A string that does not fit leaves a terminated, truncated copy and
// ENAMETOOLONG: callers use the buffer as a C string.
int copyinstr(const void *uaddr, void *kaddr, size_t len, size_t *done) {
  const char *src = static_cast<const char *>(uaddr);
  char *dst = static_cast<char *>(kaddr);
  for (size_t i = 0; i < len; i++) {
    dst[i] = src[i];
    if (src[i] == '\0') {
      // The count includes the terminator: "abc" reports 4.
      if (done) *done = i + 1;
      return 0;
    }
  }
  // With len 3, "abcd" is first copied as "abc" and then cut to "ab" plus the terminator, while
  // done reports 3. A len of 0 writes nothing to the buffer.
  if (len > 0) dst[len - 1] = '\0';
  if (done) *done = len;
  return ENAMETOOLONG;
}

int copyiniov(const struct iovec *iovp, u_int iovcnt, struct iovec **iov, int error) {
  constexpr u_int UIO_MAXIOV = 1024;
  *iov = nullptr;
  // The error code is the caller's choice. *iov is already null by now, so freeing it after a
  // failure does no harm.
  if (iovcnt > UIO_MAXIOV) return error;
  // Cannot overflow with at most 1024 entries. A count of 0 still yields a non-null block, which
  // the caller has to free like any other, under M_IOV.
  size_t bytes = iovcnt * sizeof(iovec);
  *iov = static_cast<struct iovec *>(kern_malloc(bytes, M_IOV, M_WAITOK));
  std::memcpy(*iov, iovp, bytes);
  return 0;
}

// Empty entries are passed over. A vector that ends before uio_resid says
// ends the move too, rather than reading past its last entry.
int uiomove(void *cp, int n, uio *uio) {
  auto *kp = static_cast<char *>(cp);
  while (n > 0 && uio->uio_resid > 0 && uio->uio_iovcnt > 0) {
    iovec *iov = uio->uio_iov;
    size_t cnt = iov->iov_len;
    if (cnt == 0) {
      uio->uio_iov++;
      uio->uio_iovcnt--;
      continue;
    }
    // Limits the step to what is left of n. With n 10 and entries of 4 and 8 bytes, the rounds
    // copy 4 and then 6, leaving 2 in the second entry.
    if (cnt > static_cast<size_t>(n)) cnt = static_cast<size_t>(n);
    if (uio->uio_rw == UIO_READ)
      std::memcpy(iov->iov_base, kp, cnt);
    else
      std::memcpy(kp, iov->iov_base, cnt);
    // The entry itself is advanced, so a later call resumes where this one stopped. A drained
    // entry has length 0 and is stepped over in the next round.
    iov->iov_base = static_cast<char *>(iov->iov_base) + cnt;
    iov->iov_len -= cnt;
    uio->uio_resid -= static_cast<int64_t>(cnt);
    uio->uio_offset += static_cast<int64_t>(cnt);
    kp += cnt;
    n -= static_cast<int>(cnt);
  }
  return 0;
}

// ---- credentials, privileges and resources ---------------------------------------------------

ucred *crget() { return static_cast<ucred *>(kern_malloc(sizeof(ucred), M_CRED, M_WAITOK | M_ZERO)); }
// No reference count is kept: holding returns the same credential and crfree does nothing, so the
// two need not be balanced.
ucred *crhold(ucred *cr) { return cr; }
void crfree(ucred *) {}

void cru2x(ucred *cr, xucred *xcr) {
  // Clears the group slots that are not filled below, so no stale memory is passed on.
  std::memset(xcr, 0, sizeof(*xcr));
  xcr->cr_version = XUCRED_VERSION;
  xcr->cr_uid = cr->cr_uid;
  // Groups beyond XU_NGROUPS are dropped without an error.
  int ngroups = cr->cr_ngroups < XU_NGROUPS ? cr->cr_ngroups : XU_NGROUPS;
  xcr->cr_ngroups = static_cast<short>(ngroups);
  std::memcpy(xcr->cr_groups, cr->cr_groups, sizeof(gid_t) * static_cast<size_t>(ngroups));
}

int cr_cansee(ucred *, ucred *) { return 0; }
int cr_canseesocket(ucred *, socket *) { return 0; }
int cr_canseeinpcb(ucred *, inpcb *) { return 0; }
// Zero means granted: with one user, every privilege is held.
int priv_check(thread *, int) { return 0; }
int priv_check_cred(ucred *, int, int) { return 0; }

// Moves a buffer's charge against its user from *hiwat to the new size. Returns 1 when done, or 0
// with *hiwat unchanged when a raise would pass max.
int chgsbsize(uidinfo *uip, u_int *hiwat, u_int to, rlim_t max) {
  long diff = static_cast<long>(to) - static_cast<long>(*hiwat);
  if (diff > 0) {
    // Adds first and checks the result, so two threads raising at once cannot both slip under the
    // limit; the loser takes its share back. Going from 8192 to 16384 adds 8192.
    if (__atomic_add_fetch(&uip->ui_sbsize, diff, __ATOMIC_RELAXED) > max) {
      __atomic_sub_fetch(&uip->ui_sbsize, diff, __ATOMIC_RELAXED);
      return 0;
    }
  } else {
    // Shrinking, or keeping the size, is never refused. A negative total means more was given back
    // than charged, and is only reported.
    long now = __atomic_add_fetch(&uip->ui_sbsize, diff, __ATOMIC_RELAXED);
    if (now < 0) printf("negative sbsize for uid = %d\n", static_cast<int>(uip->ui_uid));
  }
  *hiwat = to;
  return 1;
}

rlim_t lim_cur(proc *, int which) {
  // The largest value with the top bit clear, so it stays positive even in a signed type. Asking
  // for another resource panics.
  if (which == RLIMIT_SBSIZE) return static_cast<rlim_t>(~0UL >> 1);
  panic("lim_cur");
}

// ---- modules ---------------------------------------------------------------------------------------

MALLOC_DEFINE(M_MODULE, "module", "module data structures");

// Stands in for modules without a handler: they load, but refuse to unload with EBUSY.
int modevent_nop(module_t, int what, void *) {
  switch (what) {
    case MOD_LOAD: return 0;
    case MOD_UNLOAD: return EBUSY;
    default: return EOPNOTSUPP;
  }
}

void module_register_init(const void *arg) {
  auto *data = static_cast<const moduledata *>(arg);
  size_t len = std::strlen(data->name) + 1;
  // One block holds the module and, right behind it, its name, so the name needs no allocation of
  // its own.
  auto *mod = static_cast<module *>(kern_malloc(sizeof(module) + len, M_MODULE, M_WAITOK | M_ZERO));
  mod->name = reinterpret_cast<char *>(mod + 1);
  std::memcpy(mod->name, data->name, len);
  mod->handler = data->evhand ? data->evhand : modevent_nop;
  mod->arg = data->priv;
  static module *loaded;
  mod->next = loaded;
  loaded = mod;
  int error = mod->handler(mod, MOD_LOAD, mod->arg);
  if (error) {
    // Gives the handler a chance to undo what it did before MOD_LOAD failed; its answer is
    // ignored.
    mod->handler(mod, MOD_UNLOAD, mod->arg);
    printf("module_register_init: MOD_LOAD (%s, %p, %p) error %d\n", data->name,
           reinterpret_cast<void *>(data->evhand), data->priv, error);
  }
}

}  // namespace bsd
