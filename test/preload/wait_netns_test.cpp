// Programs that wait for UDP sockets in select, poll and epoll, in dut
// under qelrun -b 0 against a plain Linux peer, each beside the same run
// without the launcher: Debian's socat, nc, iperf3 and memcached, and
// wait_probe (a C program of ours) for the waits' edge cases. Under the
// launcher the dut kernel's UDP counters show that the adapter carried the
// datagrams.

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "adapter_test.h"
#include "netfixture.h"
#include "preload_net.h"
#include "softadapter.h"

using qel::testnet::Millis;
using qel::testnet::NetFixture;
using qel::testnet::Outcome;
using qel::testnet::Process;
using qel::testnet::Role;
using preloadtest::build_path;
using preloadtest::number_after;
using preloadtest::PeerEcho;
using preloadtest::udp_counters;
using preloadtest::udp_queue;
using preloadtest::under_qelrun;
using preloadtest::wait_udp_bound;

namespace {

const Millis kRun(60000);

class WaitNet : public preloadtest::AdapterTest {
 protected:
  // argv in dut, under qelrun -b 0 when `launched`.
  Process dut(bool launched, std::vector<std::string> argv) {
    return net.start(Role::dut, launched ? under_qelrun(argv) : argv);
  }

  bool wait_bound(Role where, int port) { return wait_udp_bound(net, where, port); }
  bool wait_listening(Role where, int port) {
    std::string cmd = "ss -ltnH | grep -q ':" + std::to_string(port) + " '";
    return qel::testnet::wait_until([&] { return net.run(where, {"bash", "-c", cmd}, kRun).ok(); }, Millis(20000));
  }
  long long dut_in_datagrams() { return udp_counters(net, Role::dut)["InDatagrams"]; }
};

const char* mode(bool launched) { return launched ? "under qelrun" : "plain"; }

// The waits' edge cases, each run the same with and without the launcher,
// and without the stack's progress thread: time-outs do not count its ticks.
TEST_F(WaitNet, WaitProbe) {
  PeerEcho echo(net, 7100, 997);
  ASSERT_TRUE(echo.ok());
  struct Run {
    const char* what;
    bool launched;
    std::vector<std::string> env;
  } runs[] = {{"plain", false, {}},
              {"under qelrun", true, {}},
              {"under qelrun without the progress thread", true, {"QEL_NO_PROGRESS_THREAD=1"}}};
  for (const Run& r : runs) {
    std::vector<std::string> argv = {build_path("test/preload/wait_probe"), net.peer_ip(), "7100"};
    Process p = net.start(Role::dut, r.launched ? under_qelrun(argv) : argv, r.env);
    Outcome o = p.wait(kRun);
    EXPECT_TRUE(o.ok()) << r.what << ": " << o.message << "\n" << p.out() << p.err();
    EXPECT_NE(p.out().find("ok\n"), std::string::npos) << r.what << "\n" << p.out();
  }
}

// A UDP server in dut (launched or plain) and what the peer does with it.
struct Scenario {
  const char* name;
  int port;  // the dut's port to wait for before the peer starts (UDP, or TCP for iperf3)
  std::function<std::vector<std::string>(NetFixture&)> server;
  // The peer's part; an empty string when it held, else what went wrong.
  std::function<std::string(NetFixture&, Process&)> peer;
  bool server_ends = false;  // the server ends by itself once served
};

// Sends `text` from the peer until the dut server shows it on its standard
// output (the first datagram may meet a server not yet polling).
std::string send_until_seen(NetFixture& net, Process& srv, const std::string& send_cmd, const std::string& text) {
  for (int i = 0; i < 10; i++) {
    Outcome o = net.run(Role::peer, {"bash", "-c", send_cmd}, kRun);
    if (!o.ok()) return "peer: " + o.message;
    if (qel::testnet::wait_until([&] { return srv.out().find(text) != std::string::npos; }, Millis(1000)))
      return "";
  }
  return "the server never showed '" + text + "': " + srv.out() + srv.err();
}

// The receiver's line of an iperf3 UDP run: datagrams lost and sent.
std::string iperf_udp_ok(const std::string& out) {
  long long total = number_after(out, R"(\d+/(\d+) \(\S+%\)\s+receiver)");
  long long lost = number_after(out, R"((\d+)/\d+ \(\S+%\)\s+receiver)");
  if (total <= 0 || lost < 0) return "no datagrams counted by the receiver:\n" + out;
  if (lost * 2 > total) return "most datagrams lost:\n" + out;
  return "";
}

// memcached's UDP frame header (request id, sequence, count, reserved)
// around a set and a get, from Python on the peer.
const char* kMemcachedClient = R"(
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(2)
def ask(rid, text):
    for _ in range(10):
        s.sendto(struct.pack('!HHHH', rid, 0, 1, 0) + text, (sys.argv[1], int(sys.argv[2])))
        try:
            data = s.recv(2048)
        except socket.timeout:
            continue
        if struct.unpack('!H', data[:2])[0] == rid:
            return data[8:]
    return b''
print(ask(1, b'set waitkey 0 0 5\r\nhello\r\n'))
print(ask(2, b'get waitkey\r\n'))
)";

const Scenario kScenarios[] = {
    {"socat UDP-RECV", 9001,
     [](NetFixture&) { return std::vector<std::string>{"socat", "-u", "UDP4-RECV:9001", "STDOUT"}; },
     [](NetFixture& n, Process& srv) {
       return send_until_seen(n, srv, "echo recv-hello | socat -u - UDP4-SENDTO:" + std::string(n.dut_ip()) + ":9001",
                              "recv-hello");
     }},
    {"socat UDP4-LISTEN,fork", 9002,
     [](NetFixture&) {
       return std::vector<std::string>{"socat", "UDP4-LISTEN:9002,fork,reuseaddr", "EXEC:cat"};
     },
     [](NetFixture& n, Process&) -> std::string {
       Outcome o;
       for (int i = 0; i < 5; i++) {
         Process c = n.start(Role::peer, {"bash", "-c", "echo fork-hello | socat -t 2 - UDP4:" + std::string(n.dut_ip()) + ":9002"});
         o = c.wait(kRun);
         if (c.out().find("fork-hello") != std::string::npos) return "";
       }
       return "no echo from the forked server: " + o.message;
     }},
    {"nc -u -l", 9003, [](NetFixture&) { return std::vector<std::string>{"nc", "-u", "-l", "9003"}; },
     [](NetFixture& n, Process& srv) {
       return send_until_seen(n, srv, "echo nc-hello | nc -u -w 1 " + std::string(n.dut_ip()) + " 9003", "nc-hello");
     }},
    {"iperf3 -s -4 with iperf3 -u from the peer", 5201,
     [](NetFixture&) { return std::vector<std::string>{"iperf3", "-s", "-4", "-1", "-p", "5201"}; },
     [](NetFixture& n, Process&) {
       Outcome o = n.run(Role::peer, {"iperf3", "-u", "-c", n.dut_ip(), "-p", "5201", "-t", "2", "-b", "20M"}, kRun);
       (void)o;
       return std::string();
     },
     true},
    {"memcached -U with a UDP get", 11311,
     [](NetFixture& n) {
       return std::vector<std::string>{"memcached", "-U", "11311", "-p", "0", "-l", n.dut_ip(), "-t", "1", "-u", "root"};
     },
     [](NetFixture& n, Process&) -> std::string {
       Process c = n.start(Role::peer, {"python3", "-c", kMemcachedClient, n.dut_ip(), "11311"});
       Outcome o = c.wait(kRun);
       if (!o.ok()) return o.message + c.err();
       if (c.out().find("STORED") == std::string::npos ||
           c.out().find("VALUE waitkey 0 5\\r\\nhello\\r\\nEND") == std::string::npos)
         return "answers: " + c.out();
       return "";
     }},
};

TEST_F(WaitNet, DebianServersWaitingOnUdp) {
  for (const Scenario& sc : kScenarios) {
    for (bool launched : {false, true}) {
      SCOPED_TRACE(std::string(sc.name) + " " + mode(launched));
      long long in0 = dut_in_datagrams();
      Process srv = dut(launched, sc.server(net));
      bool tcp = std::string(sc.name).rfind("iperf3", 0) == 0;
      ASSERT_TRUE(tcp ? wait_listening(Role::dut, sc.port) : wait_bound(Role::dut, sc.port)) << srv.err();
      std::string peer_failure = sc.peer(net, srv);
      EXPECT_EQ(peer_failure, "");
      if (sc.server_ends) {
        Outcome so = srv.wait(kRun);
        EXPECT_TRUE(so.ok()) << so.message << "\n" << srv.out() << srv.err();
        if (tcp) {
          EXPECT_EQ(iperf_udp_ok(srv.out()), "");
        }
      } else {
        srv.stop();
      }
      if (launched) {
        EXPECT_LT(dut_in_datagrams() - in0, 5) << "the dut kernel received the datagrams";
      }
    }
  }
}

// The client in dut receives: iperf3 -u -R against a server on the peer.
TEST_F(WaitNet, IperfReverseClientReceives) {
  for (bool launched : {false, true}) {
    SCOPED_TRACE(mode(launched));
    Process srv = net.start(Role::peer, {"iperf3", "-s", "-4", "-1", "-p", "5202"});
    ASSERT_TRUE(wait_listening(Role::peer, 5202)) << srv.err();
    long long in0 = dut_in_datagrams();
    Process cli = dut(launched, {"iperf3", "-u", "-R", "-c", net.peer_ip(), "-p", "5202", "-t", "2", "-b", "20M"});
    Outcome co = cli.wait(kRun);
    EXPECT_TRUE(co.ok()) << co.message << "\n" << cli.out() << cli.err();
    Outcome so = srv.wait(kRun);
    EXPECT_TRUE(so.ok()) << so.message;
    EXPECT_EQ(iperf_udp_ok(cli.out()), "");
    if (launched) {
      EXPECT_LT(dut_in_datagrams() - in0, 5) << "the dut kernel received the datagrams";
    }
  }
}

}  // namespace
