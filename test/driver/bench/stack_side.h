// The stack's side of the driver benchmark, apart from the host's headers.
#pragma once

#include <cstdint>

// Starts the stack over the adapters (the library initialised) and echoes
// every UDP datagram to ip:port back to its sender, for ever; writes one
// byte to ready_fd once it serves. Returns only on a failure (its errno).
int stack_udp_echo(const char *ip, uint16_t port, int ready_fd);
