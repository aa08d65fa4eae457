// Poll events: the host's values, since a socket's readiness goes straight
// into the caller's pollfd.
#pragma once

namespace bsd {

constexpr int POLLIN = 0x0001;
constexpr int POLLPRI = 0x0002;
constexpr int POLLOUT = 0x0004;
constexpr int POLLERR = 0x0008;
constexpr int POLLHUP = 0x0010;
constexpr int POLLNVAL = 0x0020;
constexpr int POLLRDNORM = 0x0040;
constexpr int POLLRDBAND = 0x0080;
constexpr int POLLWRNORM = 0x0100;
constexpr int POLLWRBAND = 0x0200;
constexpr int POLLINIGNEOF = 0;  // no such request from the host

}  // namespace bsd
