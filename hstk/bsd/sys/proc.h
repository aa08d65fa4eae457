// Process, thread, credential and CPU records. Every host thread that runs
// stack code is thread0 of proc0 to the stack; there is one CPU record.
#pragma once

#include "bsd/sys/mutex.h"

namespace bsd {

// Records that give stack code the identity it expects: a thread leads to its process and
// credential, and a credential to its user and prison. Static instances stand for the sole thread,
// process and CPU, and curproc goes through whatever __curthread() returns. Credentials carry a
// reference count, cr_ref.
struct uidinfo {
  long ui_sbsize;   // socket-buffer bytes of this user, adjusted atomically
  uid_t ui_uid;
  int ui_ref;
};

struct prison {
  struct mtx pr_mtx;
  int pr_ref;
  int pr_flags;
};

constexpr int XU_NGROUPS = 16;
constexpr int NGROUPS = XU_NGROUPS;

struct ucred {
  u_int cr_ref;
  uid_t cr_uid;
  uid_t cr_ruid;
  uid_t cr_svuid;
  int cr_ngroups;
  gid_t cr_rgid;
  gid_t cr_svgid;
  uidinfo *cr_uidinfo;
  uidinfo *cr_ruidinfo;
  prison *cr_prison;
  u_int cr_flags;
  // Fixed storage inside the credential: cr_ngroups must not exceed NGROUPS (16), or a loop over
  // the groups runs past the array.
  gid_t cr_groups[NGROUPS];
};

struct xucred {
  u_int cr_version;
  uid_t cr_uid;
  short cr_ngroups;
  gid_t cr_groups[XU_NGROUPS];
  void *_cr_unused1;
};
constexpr u_int XUCRED_VERSION = 0;

struct proc {
  struct mtx p_mtx;
  ucred *p_ucred;
  pid_t p_pid;
  const char *p_comm;
};

struct thread {
  proc *td_proc;
  ucred *td_ucred;
  int td_tid;
};

struct pcpu {
  thread *pc_curthread;
  u_int pc_cpuid;
};

extern thread thread0;
extern proc proc0;
extern uidinfo uidinfo0;
extern prison prison0;
extern pcpu pcpu0;

thread *__curthread();
#define curthread (::bsd::__curthread())
// Each use calls __curthread() again.
#define curproc (curthread->td_proc)
pcpu *pcpu_find(u_int cpuid);
constexpr int mp_ncpus = 1;

void proc0_init(const void *unused);

ucred *crget();
ucred *crhold(ucred *cr);
void crfree(ucred *cr);
void cru2x(ucred *cr, xucred *xcr);
int cr_cansee(ucred *u1, ucred *u2);
int cr_canseesocket(ucred *cred, socket *so);
struct inpcb;
int cr_canseeinpcb(ucred *cred, inpcb *inp);
int priv_check(thread *td, int priv);
int priv_check_cred(ucred *cred, int priv, int flags);
int chgsbsize(uidinfo *uip, u_int *hiwat, u_int to, rlim_t max);
constexpr int RLIMIT_SBSIZE = 9;
// Shifting clears the top bit, so the value is the largest signed long and stays positive when
// compared with the signed ui_sbsize.
constexpr rlim_t RLIM_SB_UNLIMITED = static_cast<rlim_t>(~0UL >> 1);
rlim_t lim_cur(proc *p, int which);

}  // namespace bsd
