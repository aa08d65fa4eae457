// Communication domains: a family and its protocol switch. Domains are
// added by start-up hooks and initialised once (SI_SUB_PROTO_DOMAIN);
// the fast and slow protocol timers run from callouts of the wheel.
#pragma once

#include "bsd/sys/protosw.h"

namespace bsd {

struct domain {
  int dom_family;
  const char *dom_name;
  void (*dom_init)();
  void (*dom_destroy)();
  int (*dom_externalize)(mbuf *, mbuf **);
  void (*dom_dispose)(mbuf *);
  protosw *dom_protosw, *dom_protoswNPROTOSW;
  domain *dom_next;
  int (*dom_rtattach)(void **, int);
  int (*dom_rtdetach)(void **, int);
  int dom_rtoffset;
  int dom_maxrtkey;
  void *(*dom_ifattach)(ifnet *);
  void (*dom_ifdetach)(ifnet *, void *);
};

extern domain *domains;
extern mtx dom_mtx;
extern mtx_args dom_mtx_args;

// Start-up hooks: domain_add (udata: the domain) at SI_SUB_PROTO_DOMAIN,
// SI_ORDER_FIRST; domain_init (udata: the domain) at SI_SUB_PROTO_DOMAIN,
// SI_ORDER_SECOND; domaininit and domainfinalize around them.
void domain_add(const void *data);
void domain_init(const void *data);
void domaininit(const void *unused);
void domainfinalize(const void *unused);

protosw *pffindtype(int family, int type);
protosw *pffindproto(int family, int protocol, int type);
domain *pffinddomain(int family);
void pfctlinput(int cmd, sockaddr *sa);
void pr_usrreqs_init(protosw *pr);

}  // namespace bsd
