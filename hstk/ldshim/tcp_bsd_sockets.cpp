/*
 * tcp_bsd_sockets.cpp - the stack transport (tcp_proto_ops and
 * udp_bsd_proto_ops) and the operations that every datagram transport
 * shares for calls UDP has no use for.
 *
 * Place in the call chain: interposers -> tcp_bsd_* / udp_bsd_* -> the
 * stack's socket-call layer.
 *
 * The stack does not carry sockets yet: creating a stack socket fails, so
 * the socket interposer's create-failure fallback leaves TCP sockets, and
 * UDP sockets that the settings put on the stack, to the kernel. No record
 * of these tables is ever accelerated; only the release of a discarded
 * record reaches them.
 */
#include <errno.h>
#include <stdlib.h>

#include "ip_proto_socket.h"

namespace hstk {

int udp_bsd_no_accept(ip_sock_common *, struct sockaddr *, socklen_t *)
{
    errno = EOPNOTSUPP;
    return -1;
}

int udp_bsd_no_listen(ip_sock_common *, int)
{
    errno = EOPNOTSUPP;
    return -1;
}

int udp_bsd_no_shutdown(ip_sock_common *sk, int)
{
    if (sk_state(sk) >= SK_CONNECTED)
        return 0;
    errno = ENOTCONN;
    return -1;
}

namespace {

void tcp_bsd_free_sk(ip_sock_common *sk, int free_sk)
{
    if (free_sk)
        sk_free_record(sk);
}

int tcp_bsd_create(ip_sock_common *, int, int, int)
{
    errno = EAFNOSUPPORT;
    return -1;
}

int tcp_bsd_release_sk(ip_sock_common *, int)
{
    return 0;
}

}  // namespace

const proto_ops tcp_proto_ops = {
    tcp_bsd_free_sk, tcp_bsd_create, tcp_bsd_release_sk, nullptr, nullptr, nullptr, nullptr,
    nullptr,         nullptr,        nullptr,            nullptr, nullptr, nullptr, nullptr,
    nullptr,         nullptr,        nullptr,            nullptr, nullptr, nullptr, nullptr,
};

const proto_ops udp_bsd_proto_ops = {
    tcp_bsd_free_sk,   tcp_bsd_create, tcp_bsd_release_sk, nullptr, nullptr,
    udp_bsd_no_accept, udp_bsd_no_listen, nullptr,         nullptr, nullptr,
    nullptr,           udp_bsd_no_shutdown, nullptr,       nullptr, nullptr,
    nullptr,           nullptr,        nullptr,            nullptr, nullptr,
    nullptr,
};

}  // namespace hstk
