// Communication domains and their protocol switches: registration at
// start-up, lookup by family, type and protocol, the default user
// requests, and the protocols' fast and slow timers on the callout wheel.
//
// Callers: socreate, start-up hooks of the domains. Below: the callout
// wheel.

#include "bsd/sys/callout.h"
#include "bsd/sys/domain.h"
#include "bsd/sys/mbuf.h"
#include "bsd/sys/kernel.h"
#include "bsd/sys/socketvar.h"
#include "bsd/sys/systm.h"

namespace bsd {

// Keeps the list of protocol families and drives the protocol entries in their tables. domain_add
// puts a family on the list, and domain_init fills the gaps in its request tables and runs its
// start-up hooks; pffinddomain walks the list under dom_mtx, and the type and protocol lookups
// then scan the family's protosw array. The two timers are prepared by domaininit and armed by
// domainfinalize, so domaininit has to come first; after that each handler walks the registered
// protocols and re-arms itself.
domain *domains;
mtx dom_mtx;
mtx_args dom_mtx_args = {&dom_mtx, "domain list", MTX_DEF};
static callout pffast_callout;
static callout pfslow_callout;
static bool domain_init_done;

// ---- default user requests -----------------------------------------------------------------

int pru_accept_notsupp(socket *, sockaddr **) { return EOPNOTSUPP; }
int pru_attach_notsupp(socket *, int, thread *) { return EOPNOTSUPP; }
int pru_bind_notsupp(socket *, sockaddr *, thread *) { return EOPNOTSUPP; }
int pru_connect_notsupp(socket *, sockaddr *, thread *) { return EOPNOTSUPP; }
int pru_connect2_notsupp(socket *, socket *) { return EOPNOTSUPP; }
int pru_control_notsupp(socket *, u_long, caddr_t, ifnet *, thread *) { return EOPNOTSUPP; }
int pru_disconnect_notsupp(socket *) { return EOPNOTSUPP; }
int pru_listen_notsupp(socket *, int, thread *) { return EOPNOTSUPP; }
int pru_peeraddr_notsupp(socket *, sockaddr **) { return EOPNOTSUPP; }
int pru_rcvd_notsupp(socket *, int) { return EOPNOTSUPP; }
int pru_rcvoob_notsupp(socket *, mbuf *, int) { return EOPNOTSUPP; }
// A send request owns both chains even when it refuses them, so they are freed here; returning
// without that would leak the mbufs handed in.
int pru_send_notsupp(socket *, int, mbuf *m, sockaddr *, mbuf *control, thread *) {
  m_freem(m);
  m_freem(control);
  return EOPNOTSUPP;
}
// Reports success and leaves the stat buffer as the caller filled it.
int pru_sense_null(socket *, struct stat *) { return 0; }
int pru_shutdown_notsupp(socket *) { return EOPNOTSUPP; }
int pru_sockaddr_notsupp(socket *, sockaddr **) { return EOPNOTSUPP; }
int pru_sopoll_notsupp(socket *, int, ucred *, thread *) { return EOPNOTSUPP; }
void pru_close_notsupp(socket *) {}

static int pru_sosend_notsupp(socket *, sockaddr *, uio *, mbuf *top, mbuf *control, int, thread *) {
  m_freem(top);
  m_freem(control);
  return EOPNOTSUPP;
}
static int pru_soreceive_notsupp(socket *, sockaddr **, uio *, mbuf **, mbuf **, int *) { return EOPNOTSUPP; }

// Empty entries get the "not supported" operations; send, receive and poll
// default to the generic ones. pru_teardown stays empty unless filled.
void pr_usrreqs_init(protosw *pr) {
  pr_usrreqs *pu = pr->pr_usrreqs;
  KASSERT(pu != nullptr, ("pr_usrreqs_init: %ssw[%d] has no usrreqs!", pr->pr_domain->dom_name,
                          static_cast<int>(pr - pr->pr_domain->dom_protosw)));
// Fills a slot only while it is null, so a protocol's own operation stays and a second protosw
// sharing the table changes nothing.
#define DEFAULT(foo, bar) if (!(foo)) (foo) = (bar)
  DEFAULT(pu->pru_accept, pru_accept_notsupp);
  DEFAULT(pu->pru_attach, pru_attach_notsupp);
  DEFAULT(pu->pru_bind, pru_bind_notsupp);
  DEFAULT(pu->pru_connect, pru_connect_notsupp);
  DEFAULT(pu->pru_connect2, pru_connect2_notsupp);
  DEFAULT(pu->pru_control, pru_control_notsupp);
  DEFAULT(pu->pru_disconnect, pru_disconnect_notsupp);
  DEFAULT(pu->pru_listen, pru_listen_notsupp);
  DEFAULT(pu->pru_peeraddr, pru_peeraddr_notsupp);
  DEFAULT(pu->pru_rcvd, pru_rcvd_notsupp);
  DEFAULT(pu->pru_rcvoob, pru_rcvoob_notsupp);
  DEFAULT(pu->pru_sense, pru_sense_null);
  DEFAULT(pu->pru_shutdown, pru_shutdown_notsupp);
  DEFAULT(pu->pru_sockaddr, pru_sockaddr_notsupp);
  DEFAULT(pu->pru_sosend, sosend_generic);
  DEFAULT(pu->pru_soreceive, soreceive_generic);
  DEFAULT(pu->pru_sopoll, sopoll_generic);
#undef DEFAULT
  // A protocol without a send has nowhere to put data.
  if (!pu->pru_send) {
    // Assigned outright, so these replace the generic send and receive filled in above and also
    // any the protocol set itself.
    pu->pru_send = pru_send_notsupp;
    pu->pru_sosend = pru_sosend_notsupp;
    pu->pru_soreceive = pru_soreceive_notsupp;
  }
}

// ---- registration ---------------------------------------------------------------------------

static void protosw_init(protosw *pr) {
  if (pr->pr_usrreqs) pr_usrreqs_init(pr);
  if (pr->pr_init) pr->pr_init();
}

void domain_init(const void *arg) {
  auto *dp = const_cast<domain *>(static_cast<const domain *>(arg));
  if (dp->dom_init) dp->dom_init();
  for (protosw *pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++) {
    // Must precede protosw_init: the assertion in pr_usrreqs_init reads pr_domain to name the
    // table and work out the entry's index.
    pr->pr_domain = dp;
    protosw_init(pr);
  }
  if (max_linkhdr < 16) max_linkhdr = 16;
  // Computed after the hooks have run, so a header size they raised is counted. With max_linkhdr
  // 16 and max_protohdr 60, max_hdr is 76 and max_datalen is MHLEN - 76.
  max_hdr = max_linkhdr + max_protohdr;
  max_datalen = MHLEN - max_hdr;
}

void domain_add(const void *data) {
  auto *dp = const_cast<domain *>(static_cast<const domain *>(data));
  mtx_lock(&dom_mtx);
  // Insertion is at the head, so of two domains with the same family the one added last is found
  // first.
  dp->dom_next = domains;
  domains = dp;
  mtx_unlock(&dom_mtx);
}

static void pffasttimo(void *);
static void pfslowtimo(void *);

void domaininit(const void *) {
  if (max_linkhdr < 16) max_linkhdr = 16;
  callout_init(&pffast_callout, CALLOUT_MPSAFE);
  callout_init(&pfslow_callout, CALLOUT_MPSAFE);
  mtx_lock(&dom_mtx);
  domain_init_done = false;
  mtx_unlock(&dom_mtx);
}

void domainfinalize(const void *) {
  mtx_lock(&dom_mtx);
  domain_init_done = true;
  mtx_unlock(&dom_mtx);
  // Both timers first fire after one tick; the longer periods start when the handlers re-arm
  // themselves.
  callout_reset(&pffast_callout, 1, pffasttimo, nullptr);
  callout_reset(&pfslow_callout, 1, pfslowtimo, nullptr);
}

// ---- lookup ---------------------------------------------------------------------------------------

domain *pffinddomain(int family) {
  mtx_lock(&dom_mtx);
  domain *dp;
  for (dp = domains; dp; dp = dp->dom_next)
    if (dp->dom_family == family) break;
  mtx_unlock(&dom_mtx);
  // The loop runs dp to null when no family matches, so an unknown family returns nullptr.
  return dp;
}

// Returns the first entry of that type in table order, which makes the table's order decide the
// default protocol. Entries with a zero pr_type are passed over.
protosw *pffindtype(int family, int type) {
  domain *dp = pffinddomain(family);
  if (!dp) return nullptr;
  for (protosw *pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++)
    if (pr->pr_type && pr->pr_type == type) return pr;
  return nullptr;
}

// An exact match of protocol and type wins wherever it stands in the table. A raw socket whose
// protocol has no entry falls back to the first raw entry with protocol 0; other types get
// nullptr.
protosw *pffindproto(int family, int protocol, int type) {
  if (family == 0) return nullptr;
  domain *dp = pffinddomain(family);
  if (!dp) return nullptr;
  protosw *maybe = nullptr;
  for (protosw *pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++) {
    if (pr->pr_protocol == protocol && pr->pr_type == type) return pr;
    // Only remembered, not returned, because a later entry may still match the protocol exactly.
    if (type == SOCK_RAW && pr->pr_type == SOCK_RAW && pr->pr_protocol == 0 && !maybe) maybe = pr;
  }
  return maybe;
}

void pfctlinput(int cmd, sockaddr *sa) {
  for (domain *dp = domains; dp; dp = dp->dom_next)
    for (protosw *pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++)
      if (pr->pr_ctlinput) pr->pr_ctlinput(cmd, sa, nullptr);
}

// ---- protocol timers ----------------------------------------------------------------------------

static void pfslowtimo(void *) {
  for (domain *dp = domains; dp; dp = dp->dom_next)
    for (protosw *pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++)
      if (pr->pr_slowtimo) pr->pr_slowtimo();
  // Re-armed only after the hooks return, so a run cannot overlap the next and the period is half
  // a second plus the time they take.
  callout_reset(&pfslow_callout, hz / 2, pfslowtimo, nullptr);
}

static void pffasttimo(void *) {
  for (domain *dp = domains; dp; dp = dp->dom_next)
    for (protosw *pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++)
      if (pr->pr_fasttimo) pr->pr_fasttimo();
  // A fifth of a second: 200 ticks when hz is 1000.
  callout_reset(&pffast_callout, hz / 5, pffasttimo, nullptr);
}

}  // namespace bsd
