// The fast send and receive paths of TCP sockets (see tcp_stream.cpp).
#pragma once

#include "bsd/sys/kdefs.h"

namespace bsd {

struct socket;
struct sockaddr;
struct uio;
struct mbuf;
struct thread;

// TCP's pru_sosend and pru_soreceive: calls with flags (or an mbuf chain
// or result) take the generic paths.
int sosend_gil(socket *so, sockaddr *addr, uio *uio, mbuf *top, mbuf *control, int flags, thread *td);
int soreceive_gil(socket *so, sockaddr **psa, uio *uio, mbuf **mp0, mbuf **controlp, int *flagsp);

// Blocking send of a plain buffer on a connected stream socket (through
// its protocol's pru_send). 0 or an errno (EPIPE, ENOTCONN, the socket's
// error, EAGAIN on a non-blocking socket or an expired send time-out,
// EINTR); *queued holds the bytes handed to the protocol either way, so a
// caller that was interrupted after some were queued reports those and
// does not send them again.
int sosend_buf(socket *so, const char *buf, int len, int *queued);
// Receive into a plain buffer. 0 or an errno; *count holds the bytes
// copied either way.
int soreceive_buf(socket *so, char *buf, int len, u_int *count);

}  // namespace bsd
