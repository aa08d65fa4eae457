// Stand-in for the interface driver's route lookup until the driver carries
// the stack's routes: every destination answers "no route through an
// adapter", so automatic binds fall back to the configured adapter address.
// The driver's own lookup replaces this file.
#include "bsd/dev/if_hstk_route.h"

extern "C" int hstk_inp_get_local_ip_via_route(const struct sockaddr *, struct sockaddr *) { return 0; }
