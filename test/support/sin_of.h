// An IPv4 socket address from dotted text, for the tests' and benchmarks'
// own host sockets. Apart from netfixture.h: the host's network headers
// clash with the stack's in files that include both.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

namespace qel::testnet {

inline sockaddr_in sin_of(const char *ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

}  // namespace qel::testnet
