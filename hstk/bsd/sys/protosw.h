// Protocol switch: each protocol of a domain, its hooks towards the network
// (pr_input, pr_ctlinput) and its user-request table towards the socket
// layer (pr_usrreqs).
//
// The user-request table has one operation beyond the BSD set,
// pru_teardown: the close requested for a socket when the process ends,
// which must never wait for a lock. Only TCP fills it; soteardown answers 0
// for every other protocol. Empty entries of a table are filled at domain
// initialisation with the "not supported" operations, or with the generic
// send, receive and poll.
#pragma once

#include "bsd/sys/kdefs.h"

namespace bsd {

struct mbuf;
struct socket;
struct sockaddr;
struct sockopt;
struct domain;
struct ifnet;
struct thread;
struct ucred;
struct uio;
struct stat;

typedef void pr_input_t(mbuf *m, int off);
typedef int pr_output_t(mbuf *m, socket *so);
typedef void pr_ctlinput_t(int cmd, sockaddr *sa, void *vip);
typedef int pr_ctloutput_t(socket *so, sockopt *sopt);
typedef void pr_init_t();
typedef void pr_destroy_t();
typedef void pr_fasttimo_t();
typedef void pr_slowtimo_t();
typedef void pr_drain_t();

struct pr_usrreqs;

struct protosw {
  short pr_type;
  domain *pr_domain;
  short pr_protocol;
  short pr_flags;
  pr_input_t *pr_input;
  pr_output_t *pr_output;
  pr_ctlinput_t *pr_ctlinput;
  pr_ctloutput_t *pr_ctloutput;
  pr_init_t *pr_init;
  pr_destroy_t *pr_destroy;
  pr_fasttimo_t *pr_fasttimo;  // every 200 ms
  pr_slowtimo_t *pr_slowtimo;  // every 500 ms
  pr_drain_t *pr_drain;
  ::bsd::pr_usrreqs *pr_usrreqs;
};

constexpr int PR_SLOWHZ = 2;
constexpr int PR_FASTHZ = 5;

constexpr short PR_ATOMIC = 0x01;        // messages only
constexpr short PR_ADDR = 0x02;          // addresses given with messages
constexpr short PR_CONNREQUIRED = 0x04;
constexpr short PR_WANTRCVD = 0x08;      // wants pru_rcvd calls
constexpr short PR_RIGHTS = 0x10;
constexpr short PR_IMPLOPCL = 0x20;      // implied open and close
constexpr short PR_LASTHDR = 0x40;

// pru_send flags.
constexpr int PRUS_OOB = 0x1;
constexpr int PRUS_EOF = 0x2;
constexpr int PRUS_MORETOCOME = 0x4;
constexpr int PRUS_DRYRUN = 0x8;   // prepare and discard: nothing is queued or sent

struct pr_usrreqs {
  void (*pru_abort)(socket *so);
  int (*pru_accept)(socket *so, sockaddr **nam);
  int (*pru_attach)(socket *so, int proto, thread *td);
  int (*pru_bind)(socket *so, sockaddr *nam, thread *td);
  int (*pru_connect)(socket *so, sockaddr *nam, thread *td);
  int (*pru_connect2)(socket *so1, socket *so2);
  int (*pru_control)(socket *so, u_long cmd, caddr_t data, ifnet *ifp, thread *td);
  void (*pru_detach)(socket *so);
  int (*pru_disconnect)(socket *so);
  int (*pru_listen)(socket *so, int backlog, thread *td);
  int (*pru_peeraddr)(socket *so, sockaddr **nam);
  int (*pru_rcvd)(socket *so, int flags);
  int (*pru_rcvoob)(socket *so, mbuf *m, int flags);
  int (*pru_send)(socket *so, int flags, mbuf *m, sockaddr *addr, mbuf *control, thread *td);
  int (*pru_sense)(socket *so, struct stat *sb);
  int (*pru_shutdown)(socket *so);
  int (*pru_flush)(socket *so, int direction);
  int (*pru_sockaddr)(socket *so, sockaddr **nam);
  int (*pru_sosend)(socket *so, sockaddr *addr, uio *uio, mbuf *top, mbuf *control, int flags, thread *td);
  int (*pru_soreceive)(socket *so, sockaddr **paddr, uio *uio, mbuf **mp0, mbuf **controlp, int *flagsp);
  int (*pru_sopoll)(socket *so, int events, ucred *cred, thread *td);
  void (*pru_sosetlabel)(socket *so);
  void (*pru_close)(socket *so);
  int (*pru_teardown)(socket *so);
};

// Defaults for empty entries.
int pru_accept_notsupp(socket *so, sockaddr **nam);
int pru_attach_notsupp(socket *so, int proto, thread *td);
int pru_bind_notsupp(socket *so, sockaddr *nam, thread *td);
int pru_connect_notsupp(socket *so, sockaddr *nam, thread *td);
int pru_connect2_notsupp(socket *so1, socket *so2);
int pru_control_notsupp(socket *so, u_long cmd, caddr_t data, ifnet *ifp, thread *td);
int pru_disconnect_notsupp(socket *so);
int pru_listen_notsupp(socket *so, int backlog, thread *td);
int pru_peeraddr_notsupp(socket *so, sockaddr **nam);
int pru_rcvd_notsupp(socket *so, int flags);
int pru_rcvoob_notsupp(socket *so, mbuf *m, int flags);
int pru_send_notsupp(socket *so, int flags, mbuf *m, sockaddr *addr, mbuf *control, thread *td);
int pru_sense_null(socket *so, struct stat *sb);
int pru_shutdown_notsupp(socket *so);
int pru_sockaddr_notsupp(socket *so, sockaddr **nam);
int pru_sopoll_notsupp(socket *so, int events, ucred *cred, thread *td);
void pru_close_notsupp(socket *so);

// Control input commands (ICMP errors and interface events).
constexpr int PRC_IFDOWN = 0;
constexpr int PRC_ROUTEDEAD = 1;
constexpr int PRC_IFUP = 2;
constexpr int PRC_QUENCH2 = 3;
constexpr int PRC_QUENCH = 4;
constexpr int PRC_MSGSIZE = 5;
constexpr int PRC_HOSTDEAD = 6;
constexpr int PRC_HOSTUNREACH = 7;
constexpr int PRC_UNREACH_NET = 8;
constexpr int PRC_UNREACH_HOST = 9;
constexpr int PRC_UNREACH_PROTOCOL = 10;
constexpr int PRC_UNREACH_PORT = 11;
constexpr int PRC_UNREACH_SRCFAIL = 13;
constexpr int PRC_REDIRECT_NET = 14;
constexpr int PRC_REDIRECT_HOST = 15;
constexpr int PRC_REDIRECT_TOSNET = 16;
constexpr int PRC_REDIRECT_TOSHOST = 17;
constexpr int PRC_TIMXCEED_INTRANS = 18;
constexpr int PRC_TIMXCEED_REASS = 19;
constexpr int PRC_PARAMPROB = 20;
constexpr int PRC_UNREACH_ADMIN_PROHIB = 21;
constexpr int PRC_NCMDS = 22;
inline bool PRC_IS_REDIRECT(int cmd) { return cmd >= PRC_REDIRECT_NET && cmd <= PRC_REDIRECT_TOSHOST; }

// The PRCO requests of pr_ctloutput.
constexpr int PRCO_GETOPT = 0;
constexpr int PRCO_SETOPT = 1;

}  // namespace bsd
