// The congestion-control framework: each algorithm is a table of hooks
// that TCP input, output and the timers call at the points where the
// congestion window may change. Algorithms register at start-up; the
// first one on the list is the default for new connections and
// net.inet.tcp.cc.algorithm moves the chosen one to the front.
//
// A connection's algorithm keeps its state in ccv->cc_data (allocated by
// cb_init, freed by cb_destroy) and reads and writes the connection's
// window variables through CCV().
//
// Locking: cc_list_lock guards the list; hooks run under the
// connection's lock. A connection holds no reference on its algorithm:
// algorithms live for the process.
#pragma once

#include "bsd/netinet/tcp.h"
#include "bsd/sys/queue.h"
#include "bsd/sys/rwlock.h"

namespace bsd {

struct tcpcb;

struct cc_var {
  void *cc_data;          // the algorithm's per-connection state
  struct tcpcb *tcp;      // the connection
  int bytes_this_ack;     // bytes the ACK being processed acknowledged
  tcp_seq curack;         // that ACK
  uint32_t flags;         // CCF_*
  int type;               // always the TCP container here
};

constexpr uint32_t CCF_ABC_SENTAWND = 0x0001;  // a window's worth acknowledged in avoidance
constexpr uint32_t CCF_CWND_LIMITED = 0x0002;  // sending was limited by cwnd, not by data or rwnd
constexpr uint32_t CCF_DELACK = 0x0004;
constexpr uint32_t CCF_ACKNOW = 0x0008;

// Kinds of ACK for ack_received.
constexpr uint16_t CC_ACK = 0x0001;
constexpr uint16_t CC_DUPACK = 0x0002;
constexpr uint16_t CC_PARTIALACK = 0x0004;
constexpr uint16_t CC_SACK = 0x0008;

// Congestion signals for cong_signal.
constexpr uint32_t CC_ECN = 0x000001;
constexpr uint32_t CC_RTO = 0x000002;
constexpr uint32_t CC_RTO_ERR = 0x000004;
constexpr uint32_t CC_NDUPACK = 0x000008;

struct cc_algo {
  char name[TCP_CA_NAME_MAX];
  int (*mod_init)();
  int (*mod_destroy)();
  int (*cb_init)(cc_var *ccv);
  void (*cb_destroy)(cc_var *ccv);
  void (*conn_init)(cc_var *ccv);
  void (*ack_received)(cc_var *ccv, uint16_t type);
  void (*cong_signal)(cc_var *ccv, uint32_t type);
  void (*post_recovery)(cc_var *ccv);
  void (*after_idle)(cc_var *ccv);
  TAILQ_ENTRY(cc_algo) entries;
};

TAILQ_HEAD(cc_head, cc_algo);
extern cc_head cc_list;
extern rwlock cc_list_lock;

#define CC_LIST_RLOCK() ::bsd::rw_rlock(&::bsd::cc_list_lock)
#define CC_LIST_RUNLOCK() ::bsd::rw_runlock(&::bsd::cc_list_lock)
#define CC_LIST_WLOCK() ::bsd::rw_wlock(&::bsd::cc_list_lock)
#define CC_LIST_WUNLOCK() ::bsd::rw_wunlock(&::bsd::cc_list_lock)

// The default algorithm: the head of the list (caller holds the list lock).
inline cc_algo *CC_DEFAULT() { return TAILQ_FIRST(&cc_list); }

// A field of the connection a cc_var belongs to.
#define CCV(ccv, what) ((ccv)->tcp->what)

extern cc_algo newreno_cc_algo;
extern cc_algo cubic_cc_algo;
extern cc_algo htcp_cc_algo;

// Registration (start-up hooks of the three modules). 0, EEXIST when the
// name is taken, or the module's mod_init error.
int cc_register_algo(cc_algo *add_cc);
void cc_modevent(const void *algo);
// The algorithm of that name, or null (list lock taken inside).
cc_algo *cc_find_algo(const char *name);
// Moves the named algorithm to the front: 0 or ESRCH.
int cc_set_default(const char *name);
void cc_init(const void *unused);

// The "congestion control algorithm" line, once per algorithm per process
// and only when the stack is verbose. flag: the algorithm's own.
void cc_announce(int *flag, const char *name);

// Shared by the algorithms: the slow-start and avoidance growth of
// RFC 5681 with appropriate byte counting (RFC 3465), and the restart
// window after idle.
void newreno_grow(cc_var *ccv);
void newreno_after_idle(cc_var *ccv);

}  // namespace bsd
