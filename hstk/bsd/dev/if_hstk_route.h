// The route lookup the interposition library asks when it binds a socket
// automatically: which adapter address the stack's routes would send from.
#pragma once

struct sockaddr;

extern "C" {
// `to` and `local_ip` in the host layout (sockaddr_in). 1 with `local_ip`
// filled when the route to `to` leaves through an adapter interface that has
// an IPv4 address; 0 otherwise (no route, or not through an adapter).
int hstk_inp_get_local_ip_via_route(const struct sockaddr *to, struct sockaddr *local_ip);
}
