/*
 * Wraps kernel calls so that callers see plain ints, byte vectors and optionals instead of socket
 * types. A test opens a descriptor with udp_socket, passes it to send_to and recv_within and gives
 * it back through close_fd, owning it in between. Errors are errno values, negative from
 * udp_socket and positive from send_to. The other functions stand alone and keep nothing between
 * calls.
 */
#include "drv_host_side.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "qel.h"

extern char **environ;

namespace drvnet {

int udp_socket(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Port 0 skips bind; the kernel then picks a port at the first send.
  if (fd < 0 || port == 0) return fd < 0 ? -errno : fd;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) == 0) return fd;
  // close may overwrite errno, so the bind error is saved first.
  int e = errno;
  close(fd);
  return -e;
}

int send_to(int fd, const char *ip, uint16_t port, const Bytes &data) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  inet_pton(AF_INET, ip, &sin.sin_addr);
  ssize_t n = sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
  return n == static_cast<ssize_t>(data.size()) ? 0 : errno;
}

std::optional<Bytes> recv_within(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
  // Larger than any UDP payload over IPv4, so recv cannot truncate. An empty datagram gives an
  // empty vector, not nullopt.
  Bytes b(65536);
  ssize_t n = recv(fd, b.data(), b.size(), 0);
  if (n < 0) return std::nullopt;
  b.resize(static_cast<size_t>(n));
  return b;
}

void close_fd(int fd) { close(fd); }

UdpCounters udp_counters() {
  std::ifstream f("/proc/net/snmp");
  std::string names, values, line;
  while (std::getline(f, line)) {
    if (line.rfind("Udp: ", 0) != 0) continue;
    // The file has two lines with this prefix, the names and then the values.
    if (names.empty())
      names = line;
    else
      values = line;
  }
  std::istringstream n(names), v(values);
  std::string name, value;
  UdpCounters c;
  // Reading both lines in step pairs the n-th name with the n-th value; a counter that is not
  // found keeps its -1.
  while (n >> name && v >> value) {
    if (name == "InDatagrams") c.in_datagrams = std::stol(value);
    if (name == "NoPorts") c.no_ports = std::stol(value);
    if (name == "InErrors") c.in_errors = std::stol(value);
  }
  return c;
}

int run_cmd(const std::vector<std::string> &argv) {
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int st;
  if (waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

int qel_start() { return qel_init(QEL_API_VERSION); }

double process_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace drvnet
