// Interface cloners: interfaces created and destroyed on request by name
// ("lo1"), or at attach of the cloner for the ones it always has.
#pragma once

#include "bsd/net/if_var.h"

namespace bsd {

struct if_clone {
  LIST_ENTRY(if_clone) ifc_list;
  const char *ifc_name;
  int ifc_maxunit;
  unsigned char *ifc_units;    // bitmap of units in use
  int ifc_bmlen;
  void *ifc_data;
  void (*ifc_attach)(if_clone *);
  int (*ifc_match)(if_clone *, const char *);
  int (*ifc_create)(if_clone *, char *, size_t, caddr_t);
  int (*ifc_destroy)(if_clone *, ifnet *);
  long ifc_refcnt;
  mtx ifc_mtx;
  LIST_HEAD(, ifnet) ifc_iflist;
};

// The simple form: units named <name><unit>, the first ifcs_minifs created
// at attach.
struct ifc_simple_data {
  int ifcs_minifs;
  int (*ifcs_create)(if_clone *, int unit, caddr_t params);
  void (*ifcs_destroy)(ifnet *);
};
void ifc_simple_attach(if_clone *ifc);
int ifc_simple_match(if_clone *ifc, const char *name);
int ifc_simple_create(if_clone *ifc, char *name, size_t len, caddr_t params);
int ifc_simple_destroy(if_clone *ifc, ifnet *ifp);

void if_clone_attach(if_clone *ifc);
void if_clone_detach(if_clone *ifc);
int if_clone_create(char *name, size_t len, caddr_t params);
int if_clone_destroy(const char *name);
int if_clone_list(if_clonereq *ifcr);
void if_clone_addif(if_clone *ifc, ifnet *ifp);
int ifc_name2unit(const char *name, int *unit);
int ifc_alloc_unit(if_clone *ifc, int *unit);
void ifc_free_unit(if_clone *ifc, int unit);

}  // namespace bsd
