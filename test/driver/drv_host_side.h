// What the driver's namespace tests do on the host's side: kernel UDP
// sockets (in the peer namespace), the kernel's UDP counters, `ip`
// commands, and the datagram library's initialisation. Plain types only,
// so that test files holding the stack's headers can use them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace drvnet {

using Bytes = std::vector<uint8_t>;

// A kernel UDP socket of the calling thread's namespace, on `port` of
// every address (0: any port); -errno on failure.
int udp_socket(uint16_t port = 0);
// 0 or errno.
int send_to(int fd, const char *ip, uint16_t port, const Bytes &data);
// One datagram within timeout_ms, none on time-out.
std::optional<Bytes> recv_within(int fd, int timeout_ms);
void close_fd(int fd);

// The kernel's UDP counters of the calling process's namespace.
struct UdpCounters {
  long in_datagrams = -1;
  long no_ports = -1;
  long in_errors = -1;
  bool operator==(const UdpCounters &) const = default;
};
UdpCounters udp_counters();

// Runs argv (searched in PATH) and waits: its exit status, or -1.
int run_cmd(const std::vector<std::string> &argv);

// qel_init with the interface version the stack's users pass.
int qel_start();

// Seconds of CPU the whole process used (getrusage).
double process_cpu_seconds();

}  // namespace drvnet
