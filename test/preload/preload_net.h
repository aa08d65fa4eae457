// What the interposition tests and the benchmark share in the test network:
// a UDP echo on the peer, the namespaces' UDP counters and socket queues,
// and paths of the build's programs.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "netfixture.h"

namespace preloadtest {

// <build>/rel, the build directory coming from QEL_BINARY_DIR.
std::string build_path(const std::string& rel);

// The first number captured by `pattern` in `text`, or -1.
long long number_after(const std::string& text, const std::string& pattern);

// The decimal number captured by `pattern` in `text`, or -1.
double decimal_after(const std::string& text, const std::string& pattern);

// Debian's nginx.conf with only its pid file and error log moved into the
// test's directory; the copy's path, or "" when it cannot be written.
std::string debian_nginx_conf(qel::testnet::NetFixture& net);

// Asks the nginx in dut started with that copy to quit and waits until its
// master has ended; "" or what went wrong. Its master writes the pid file
// after the starting command has returned, and removes it as it exits,
// after its listeners have closed: an nginx started before then would
// have its own pid file taken away.
std::string quit_nginx(qel::testnet::NetFixture& net, const std::string& conf);

// The build's launcher, and argv under it on board 0 (qelrun -b 0).
std::string qelrun();
std::vector<std::string> under_qelrun(std::vector<std::string> argv);

// The stack's command client.
std::string unet_ask();

// A namespace's counters of one protocol (the `proto` lines of
// /proc/net/snmp: "Udp", "Tcp"); empty when they cannot be read.
std::map<std::string, long long> snmp_counters(qel::testnet::NetFixture& net, qel::testnet::Role where,
                                               const std::string& proto);
// Its UDP counters.
std::map<std::string, long long> udp_counters(qel::testnet::NetFixture& net, qel::testnet::Role where);

// Its kernel's TCP segments (InSegs + OutSegs), or -1.
long long tcp_segments(qel::testnet::NetFixture& net, qel::testnet::Role where);

// rx_dropped of an interface there, or -1.
long long rx_dropped(qel::testnet::NetFixture& net, qel::testnet::Role where, const std::string& ifname);

// Bytes waiting in the UDP socket bound on `port` there; -1 when none is bound.
long long udp_queue(qel::testnet::NetFixture& net, qel::testnet::Role where, int port);

// Waits (at most 20 s) until a UDP socket is bound on `port` there.
bool wait_udp_bound(qel::testnet::NetFixture& net, qel::testnet::Role where, int port);

// Whether a TCP socket (IPv4 or IPv6) listens on `port` there.
bool tcp_listening(qel::testnet::NetFixture& net, qel::testnet::Role where, int port);

// Waits (at most 20 s) until one does.
bool wait_tcp_listening(qel::testnet::NetFixture& net, qel::testnet::Role where, int port);

// A UDP echo on the peer: every datagram back to its source; "ttl?" is
// answered with the TTL it arrived with, "mcast:GROUP:PORT" also sends
// "group-data" to that group. Beside it, a socket on a service port that
// keeps what reaches it.
class PeerEcho {
 public:
  PeerEcho(qel::testnet::NetFixture& net, int port, int service_port);
  ~PeerEcho();
  PeerEcho(const PeerEcho&) = delete;
  PeerEcho& operator=(const PeerEcho&) = delete;
  bool ok() const { return echo_ >= 0 && service_ >= 0; }
  // What reached the service port, waiting at most 10 s.
  std::string service_datagram();

 private:
  void serve();
  int echo_ = -1;
  int service_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace preloadtest
