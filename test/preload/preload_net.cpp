/*
 * Launches and inspects programs in the test's network namespaces. Kernel state is read by parsing
 * procfs tables in a lambda run through NetFixture::in_thread, and a run that yields nothing
 * becomes -1, false or an empty map, so the waiting helpers simply poll again. The tables are
 * opened under /proc/thread-self/net because /proc/net follows the process's main thread, not the
 * calling one. PeerEcho keeps two peer sockets and a thread that answers on the first until its
 * destructor wakes and joins it.
 */
#include "preload_net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

using qel::testnet::NetFixture;
using qel::testnet::Role;

namespace preloadtest {

std::string build_path(const std::string& rel) {
  const char* dir = getenv("QEL_BINARY_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/" + rel;
}

// The pattern needs one capture group holding only a number: "slow (\d+)" on "slow 12" gives 12.
// With no group, the empty capture makes stoll throw.
long long number_after(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern))) return -1;
  return std::stoll(m[1].str());
}

std::string qelrun() { return build_path("bin/qelrun"); }

std::string unet_ask() { return build_path("hstk/bsd/unet_cmd/unet_ask"); }

std::vector<std::string> under_qelrun(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {qelrun(), "-b", "0"});
  return argv;
}

double decimal_after(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern))) return -1;
  return std::stod(m[1].str());
}

std::string debian_nginx_conf(NetFixture& net) {
  std::string conf = net.dir() + "/nginx.conf";
  // '#' delimits the sed expressions because the new paths contain slashes. Only directives
  // starting in the first column are replaced. The directory goes unquoted into the shell line, so
  // it must hold no spaces, quotes or '#'.
  qel::testnet::Outcome c = net.run(
      Role::dut,
      {"sh", "-c",
       "sed 's#^pid .*#pid " + net.dir() + "/nginx.pid;#; s#^error_log .*#error_log " + net.dir() +
           "/error.log;#' /etc/nginx/nginx.conf >" + conf},
      qel::testnet::Millis(60000));
  return c.ok() ? conf : "";
}

std::string quit_nginx(NetFixture& net, const std::string& conf) {
  const std::string pid_file = net.dir() + "/nginx.pid";
  // The pid is read before quit is sent, as the file disappears with the master. A missing or
  // still empty file fails the extraction and is tried again.
  int master = -1;
  if (!qel::testnet::wait_until([&] { return std::ifstream(pid_file) >> master && master > 0; },
                                qel::testnet::Millis(20000)))
    return "no pid in " + pid_file;
  qel::testnet::Outcome q = net.run(Role::dut, {"nginx", "-c", conf, "-s", "quit"}, qel::testnet::Millis(60000));
  if (!q.ok()) return q.message;
  if (!qel::testnet::wait_process_end(master, qel::testnet::Millis(30000)))
    return "master " + std::to_string(master) + " still running 30 s after quit";
  return "";
}

std::map<std::string, long long> snmp_counters(NetFixture& net, Role where, const std::string& proto) {
  // The colon keeps "Udp" from also matching the "UdpLite:" lines.
  const std::string head = proto + ":";
  auto got = net.in_thread(where, [&] {
    std::map<std::string, long long> out;
    std::ifstream in("/proc/thread-self/net/snmp");
    std::string names, values;
    while (std::getline(in, names)) {
      // Each protocol has two lines, names then values, with the same prefix. A match on the first
      // therefore consumes the next line, and the two are paired column by column.
      if (names.rfind(head, 0) != 0 || !std::getline(in, values)) continue;
      std::istringstream n(names.substr(head.size())), v(values.substr(head.size()));
      std::string key;
      long long value;
      while (n >> key && v >> value) out[key] = value;
      break;
    }
    return out;
  });
  return got ? *got : std::map<std::string, long long>{};
}

std::map<std::string, long long> udp_counters(NetFixture& net, Role where) {
  return snmp_counters(net, where, "Udp");
}

long long tcp_segments(NetFixture& net, Role where) {
  auto c = snmp_counters(net, where, "Tcp");
  // Tested first because operator[] would turn missing keys into 0, and an unreadable table would
  // look like no traffic.
  return c.empty() ? -1 : c["InSegs"] + c["OutSegs"];
}

long long rx_dropped(NetFixture& net, Role where, const std::string& ifname) {
  auto got = net.in_thread(where, [&] {
    std::ifstream in("/proc/thread-self/net/dev");
    std::string line;
    while (std::getline(in, line)) {
      size_t colon = line.find(':');
      // The two heading lines have no colon and are skipped here.
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      name.erase(0, name.find_first_not_of(' '));
      if (name != ifname) continue;
      std::istringstream f(line.substr(colon + 1));
      long long bytes, packets, errs, drop;
      f >> bytes >> packets >> errs >> drop;
      return drop;
    }
    return -1LL;
  });
  return got ? *got : -1;
}

long long udp_queue(NetFixture& net, Role where, int port) {
  auto got = net.in_thread(where, [&] {
    std::ifstream in("/proc/thread-self/net/udp");
    std::string line;
    char want[16];
    // The table prints ports as four uppercase hex digits: 7200 is searched as ":1C20 ".
    snprintf(want, sizeof want, ":%04X ", port);
    while (std::getline(in, line)) {
      size_t at = line.find(want);
      // The local port's colon is at offset 15 and the remote one's at 29, so the limit of 20
      // rejects a match on the remote port.
      if (at == std::string::npos || at > 20) continue;
      // sl local_address rem_address st tx_queue:rx_queue ...
      std::istringstream f(line);
      std::string sl, local, rem, st, queues;
      f >> sl >> local >> rem >> st >> queues;
      // The receive queue is the hex number after the colon: "00000000:00000300" gives 768. An
      // idle bound socket gives 0, which is why waiters test for >= 0.
      return std::stoll(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return -1LL;
  });
  return got ? *got : -1;
}

bool wait_udp_bound(NetFixture& net, Role where, int port) {
  return qel::testnet::wait_until([&] { return udp_queue(net, where, port) >= 0; }, qel::testnet::Millis(20000));
}

bool tcp_listening(NetFixture& net, Role where, int port) {
  char hex[16];
  snprintf(hex, sizeof hex, ":%04X ", port);
  auto got = net.in_thread(where, [&] {
    for (const char* f : {"/proc/thread-self/net/tcp", "/proc/thread-self/net/tcp6"}) {
      std::ifstream in(f);
      std::string line;
      while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string sl, local, remote, st;
        w >> sl >> local >> remote >> st;
        // State 0A is LISTEN. Extraction dropped the space after the address, so it is put back
        // for the pattern to match the whole port.
        if (st == "0A" && (local + " ").find(hex) != std::string::npos) return true;
      }
    }
    return false;
  });
  return got && *got;
}

bool wait_tcp_listening(NetFixture& net, Role where, int port) {
  return qel::testnet::wait_until([&] { return tcp_listening(net, where, port); }, qel::testnet::Millis(20000));
}

namespace {

// The caller owns the descriptor. A socket stays in the namespace it was created in, so bind needs
// no thread there.
int bound_socket(NetFixture& net, int port) {
  int fd = net.socket_in(Role::peer, AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, NetFixture::kPeerIp, &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

PeerEcho::PeerEcho(NetFixture& net, int port, int service_port) {
  echo_ = bound_socket(net, port);
  service_ = bound_socket(net, service_port);
  if (echo_ < 0) return;
  // Both options are set before the thread starts: one delivers each datagram's TTL as control
  // data, the other sends multicast out of the interface holding the peer's address.
  int on = 1;
  setsockopt(echo_, IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
  in_addr self{};
  inet_pton(AF_INET, NetFixture::kPeerIp, &self);
  setsockopt(echo_, IPPROTO_IP, IP_MULTICAST_IF, &self, sizeof self);
  thread_ = std::thread([this] { serve(); });
}

PeerEcho::~PeerEcho() {
  stop_ = true;
  // On Linux this wakes the blocked recvmsg even on an unconnected UDP socket. The descriptor is
  // closed only after the join, so its number cannot be reused while the thread still reads from
  // it.
  if (echo_ >= 0) shutdown(echo_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (echo_ >= 0) close(echo_);
  if (service_ >= 0) close(service_);
}

// Takes one datagram per call, cut to 256 bytes; a timeout gives "".
std::string PeerEcho::service_datagram() {
  timeval tv{10, 0};
  setsockopt(service_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[256];
  ssize_t n = recv(service_, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

void PeerEcho::serve() {
  char buf[65536];
  for (;;) {
    sockaddr_in from{};
    char ctl[64];
    iovec iov{buf, sizeof buf};
    // Rebuilt for each datagram because recvmsg overwrites the name and control lengths.
    msghdr m{&from, sizeof from, &iov, 1, ctl, sizeof ctl, 0};
    ssize_t n = recvmsg(echo_, &m, 0);
    if (n <= 0 || stop_.load()) return;
    std::string text(buf, static_cast<size_t>(n));
    if (text == "ttl?") {
      int ttl = -1;
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
      std::string answer = std::to_string(ttl);
      sendto(echo_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), m.msg_namelen);
      continue;
    }
    char group[32];
    int port = 0;
    if (sscanf(text.c_str(), "mcast:%31[0-9.]:%d", group, &port) == 2) {
      sockaddr_in g{};
      g.sin_family = AF_INET;
      g.sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, group, &g.sin_addr);
      sendto(echo_, "group-data", 10, 0, reinterpret_cast<sockaddr*>(&g), sizeof g);
    }
    sendto(echo_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), m.msg_namelen);
  }
}

}  // namespace preloadtest
