// The routing domain (PF_ROUTE) and the routing socket's protocol dispatch.
//
// Nothing in the process reads routing messages: the domain's one
// protocol has no user requests, so a routing socket cannot be made
// (EPROTONOSUPPORT), and the routing messages of route.cpp build nothing.
// The netisr protocol is registered all the same, so that a message queued
// for it meets the queue every queued packet meets: it stays there (nothing
// drains the workstream) until the queue is full, and later ones are
// dropped with ENOBUFS.
//
// Start-up: domain_add and domain_init of routedomain, then rts_init
// (kern_sysinit_table).

#include "bsd/net/netisr.h"
#include "bsd/net/route.h"
#include "bsd/sys/domain.h"
#include "bsd/sys/kernel.h"
#include "bsd/sys/mbuf.h"
#include "bsd/sys/socket.h"

namespace bsd {

static pr_usrreqs route_usrreqs;  // filled with "not supported" at domain_init

static protosw routesw[] = {
    {SOCK_RAW, &routedomain, 0, PR_ATOMIC | PR_ADDR, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr, &route_usrreqs},
};

domain routedomain = {PF_ROUTE, "route", nullptr, nullptr, nullptr, nullptr, routesw,
                      &routesw[sizeof(routesw) / sizeof(routesw[0])], nullptr, nullptr, nullptr, 0, 0,
                      nullptr, nullptr};

// The handler of a queue that no thread drains: never called.
static void rts_input(mbuf *m) { m_freem(m); }

// Queue limit 0: the netisr default (256).
static netisr_handler rtsock_nh = {"rtsock", rts_input, nullptr, nullptr, nullptr, NETISR_ROUTE, 0,
                                   NETISR_POLICY_SOURCE};

void rts_init(const void *) {
  int qlimit;
  if (TUNABLE_INT_FETCH("net.route.netisr_maxqlen", &qlimit)) rtsock_nh.nh_qlimit = static_cast<u_int>(qlimit);
  netisr_register(&rtsock_nh);
}

}  // namespace bsd
