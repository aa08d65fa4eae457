// Ordinary Debian programs in dut under `qelrun -b 0`, each beside the same
// run without the launcher, against plain Linux on the peer: memcached with
// four threads, sockperf's TCP modes over each multiplexer, dig and kdig
// against dnsmasq, nginx under a load generator, iperf3 sending UDP, and
// programs whose sockets stay on the kernel. Results must match the kernel
// run's; the stack's own table (unet_ask netstat) and the dut kernel's
// counters show which path carried the flows.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "netfixture.h"
#include "preload_net.h"
#include "adapter_test.h"
#include "softadapter.h"

using qel::testnet::Millis;
using qel::testnet::Outcome;
using qel::testnet::Process;
using qel::testnet::Role;
using qel::testnet::wait_until;
using preloadtest::build_path;
using preloadtest::number_after;
using preloadtest::udp_counters;

namespace {

const Millis kRun(120000);

std::string qelrun() { return build_path("bin/qelrun"); }
std::string unet_ask() { return build_path("hstk/bsd/unet_cmd/unet_ask"); }

const char* mode(bool launched) { return launched ? "under qelrun" : "plain"; }

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
  return n;
}

class Programs : public preloadtest::AdapterTest {
 protected:
  void SetUp() override {
    AdapterTest::SetUp();
    net.set_env("HSTK_AGENT_CONNECT", "0");
  }

  // argv in `where`, under qelrun -b 0 when `launched` (dut only).
  Process start(Role where, bool launched, std::vector<std::string> argv, const std::vector<std::string>& env = {}) {
    if (launched) argv.insert(argv.begin(), {qelrun(), "-b", "0"});
    return net.start(where, argv, env);
  }

  bool tcp_listening(Role where, int port) { return preloadtest::tcp_listening(net, where, port); }
  bool wait_listening(Role where, int port) { return preloadtest::wait_tcp_listening(net, where, port); }
  bool wait_bound(Role where, int port) { return preloadtest::wait_udp_bound(net, where, port); }

  long long tcp_segments() { return preloadtest::tcp_segments(net, Role::dut); }

  // The stack's connection table in process `pid`.
  std::string stack_netstat(int pid) {
    Process ask = net.start(Role::dut, {unet_ask(), "-p", std::to_string(pid), "netstat", "-an"});
    Outcome o = ask.wait(Millis(30000));
    return o.ok() ? ask.out() : "unet_ask failed: " + o.message + ask.err();
  }

  // Whether a server on `port` still holds a connection it has not read
  // to its end: the kernel's table there, and the stack's in process
  // `stack_pid` when not 0.
  bool server_connected(Role where, int port, int stack_pid) {
    char hex[16];
    snprintf(hex, sizeof hex, ":%04X", port);
    auto got = net.in_thread(where, [&] {
      std::ifstream in("/proc/thread-self/net/tcp");
      std::string line;
      while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string sl, local, remote, st;
        w >> sl >> local >> remote >> st;
        if ((st == "01" || st == "08") && local.size() > 5 && local.substr(local.size() - 5) == hex) return true;
      }
      return false;
    });
    if (!got || *got) return true;
    if (stack_pid == 0) return false;
    std::string table = stack_netstat(stack_pid);
    return std::regex_search(table, std::regex("\\." + std::to_string(port) +
                                               R"(\s+\S+\s+(ESTABLISHED|CLOSE_WAIT))")) ||
           table.find("unet_ask failed") != std::string::npos;
  }

  std::string kernel_sockets(const char* options) {
    Process ss = net.start(Role::dut, {"ss", options});
    ss.wait(Millis(30000));
    return ss.out();
  }

  std::string file(const std::string& name, const std::string& text) {
    std::string path = net.dir() + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

};

// Eight connections at once (spread over memcached's four worker threads),
// each storing 100 values of up to 6000 bytes, reading them back singly and
// ten at a time, counting, deleting, and missing; then they hold their
// connections until SIGUSR1. The transcript's digest is the same whatever
// path carried it.
const char* kMemcachedClient = R"(
import hashlib, signal, socket, sys, threading
host, port = sys.argv[1], int(sys.argv[2])
signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGUSR1])
results, conns = {}, []
def reply(s, buf, end):
    while not buf[0].endswith(end):
        d = s.recv(65536)
        if not d:
            raise EOFError
        buf[0] += d
    r, buf[0] = buf[0], b''
    return r
def run(t):
    s = socket.create_connection((host, port))
    conns.append(s)
    h, buf, hits = hashlib.sha256(), [b''], 0
    def ask(cmd, end=b'\r\n'):
        s.sendall(cmd)
        r = reply(s, buf, end)
        h.update(r)
        return r
    for i in range(100):
        v = bytes((t * 31 + i * 7 + k) % 251 for k in range((i * 61) % 6000 + 1))
        ask(b'set k%d_%d %d 0 %d\r\n%s\r\n' % (t, i, i, len(v), v))
    for i in range(100):
        hits += ask(b'get k%d_%d\r\n' % (t, i), b'END\r\n').startswith(b'VALUE')
    for i in range(0, 100, 10):
        ask(b'get ' + b' '.join(b'k%d_%d' % (t, j) for j in range(i, i + 10)) + b'\r\n', b'END\r\n')
    ask(b'set n%d 0 0 1\r\n5\r\n' % t)
    for i in range(20):
        ask(b'incr n%d %d\r\n' % (t, i))
    for i in range(0, 100, 2):
        ask(b'delete k%d_%d\r\n' % (t, i))
    misses = sum(ask(b'get k%d_%d\r\n' % (t, i), b'END\r\n') == b'END\r\n' for i in range(100))
    results[t] = '%d: %d hits, %d misses, %s' % (t, hits, misses, h.hexdigest())
threads = [threading.Thread(target=run, args=(t,)) for t in range(8)]
for th in threads: th.start()
for th in threads: th.join()
for t in sorted(results): print(results[t])
print('hold', flush=True)
signal.sigwait([signal.SIGUSR1])
)";

// memcached -t 4 in dut; the peer's client above and memcstat.
TEST_F(Programs, MemcachedFourThreadsOverTcp) {
  std::string kernel_transcript;
  for (bool launched : {false, true}) {
    SCOPED_TRACE(mode(launched));
    Process srv = start(Role::dut, launched,
                        {"memcached", "-t", "4", "-p", "11211", "-U", "0", "-l", net.dut_ip(), "-u", "root"});
    ASSERT_TRUE(wait_listening(Role::dut, 11211)) << srv.err();
    long long seg0 = tcp_segments();
    Process cli = net.start(Role::peer, {"python3", "-c", kMemcachedClient, net.dut_ip(), "11211"});
    ASSERT_TRUE(wait_until([&] { return cli.out().find("hold\n") != std::string::npos || !cli.running(); }, kRun))
        << cli.out() << cli.err();
    std::string transcript = cli.out();
    ASSERT_NE(transcript.find("hold\n"), std::string::npos) << transcript << cli.err() << srv.err();
    for (int t = 0; t < 8; t++) {
      EXPECT_NE(transcript.find(std::to_string(t) + ": 100 hits, 50 misses, "), std::string::npos) << transcript;
    }
    if (launched) {
      std::string table = stack_netstat(srv.pid());
      std::regex row(R"(tcp4?\s+\d+\s+\d+\s+198\.18\.0\.1\.11211\s+198\.18\.0\.2\.\d+\s+ESTABLISHED)");
      int rows = static_cast<int>(std::distance(std::sregex_iterator(table.begin(), table.end(), row),
                                                std::sregex_iterator()));
      EXPECT_EQ(rows, 8) << table;
      EXPECT_EQ(kernel_sockets("-tnH").find(":11211"), std::string::npos) << kernel_sockets("-tn");
      // Close to 2 MB each way; a handful of segments is the kernel's own.
      EXPECT_LT(tcp_segments() - seg0, 50) << "segments through the dut kernel";
      EXPECT_EQ(transcript, kernel_transcript);
    } else {
      kernel_transcript = transcript;
      EXPECT_GT(tcp_segments() - seg0, 1000) << "the kernel run's segments";
    }
    Outcome st = net.run(Role::peer, {"sh", "-c", "memcstat --servers=" + std::string(net.dut_ip()) + ":11211 >" +
                                                      net.dir() + "/memcstat.out"},
                         kRun);
    EXPECT_TRUE(st.ok()) << st.message;
    std::ifstream stat_file(net.dir() + "/memcstat.out");
    std::string stats((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(std::regex_search(stats, std::regex(R"(threads: 4\n)"))) << stats;
    cli.signal(SIGUSR1);
    Outcome co = cli.wait(kRun);
    EXPECT_TRUE(co.ok()) << co.message << cli.err();
    srv.stop();
  }
}

// sockperf --tcp with a feed file, so that each side waits in the chosen
// multiplexer (-F e, p, s): the server in dut and then the clients in dut,
// a ping-pong and a throughput client at once against each server. The
// server counts every message it took in.
TEST_F(Programs, SockperfTcpMultiplexers) {
  int port = 11400;
  for (const char* mux : {"e", "p", "s"}) {
    for (Role server_at : {Role::dut, Role::peer}) {
      for (bool launched : {false, true}) {
        std::string what = std::string("-F ") + mux + (server_at == Role::dut ? ", server" : ", client") +
                           " in dut " + mode(launched);
        SCOPED_TRACE(what);
        port++;
        std::string server_ip = server_at == Role::dut ? net.dut_ip() : net.peer_ip();
        std::string feed = file("feed" + std::to_string(port), "T:" + server_ip + ":" + std::to_string(port) + "\n");
        Role client_at = server_at == Role::dut ? Role::peer : Role::dut;
        Process srv = start(server_at, launched && server_at == Role::dut, {"sockperf", "sr", "-f", feed, "-F", mux});
        ASSERT_TRUE(wait_listening(server_at, port)) << srv.out() << srv.err();
        int stack_pid = launched && server_at == Role::dut ? srv.pid() : 0;
        // Both at once: the server's multiplexer waits on two connections.
        long long seg0 = tcp_segments();
        std::vector<Process> clients;
        for (const char* test : {"pp", "tp"})
          clients.push_back(start(client_at, launched && client_at == Role::dut,
                                  {"sockperf", test, "-f", feed, "-F", mux, "-t", "1", "-m", "64"}));
        for (Process& cli : clients) {
          Outcome co = cli.wait(kRun);
          EXPECT_TRUE(co.ok()) << co.message << "\n" << cli.out() << cli.err();
        }
        long long segs = tcp_segments() - seg0;
        long long received = number_after(clients[0].out(), R"(\[Total Run\].*ReceivedMessages=(\d+))");
        EXPECT_GT(received, 100) << clients[0].out();
        long long sent = number_after(clients[1].out(), R"(Total of (\d+) messages sent)");
        EXPECT_GT(sent, 1000) << clients[1].out();
        if (launched) {
          EXPECT_LT(segs, 20) << "segments through the dut kernel";
        } else {
          EXPECT_GT(segs, received) << "the kernel run's segments";
        }
        // The server closes a connection once it has read it to the end.
        EXPECT_TRUE(wait_until([&] { return !server_connected(server_at, port, stack_pid); }, Millis(30000)))
            << "the server never read its connections to the end";
        srv.signal(SIGINT);
        Outcome so = srv.wait(Millis(30000));
        EXPECT_TRUE(so.ok()) << so.message << "\n" << srv.out() << srv.err();
        long long handled = number_after(srv.out(), R"(Total (\d+) messages received and handled)");
        EXPECT_GE(handled, received + sent) << srv.out();
      }
    }
  }
}

// dnsmasq on the peer at ports 53 and 5353 answering for example.test; dig
// (libuv: sendmmsg, epoll_pwait) and kdig (poll) ask it eight names in one
// run. Under the launcher the datagrams to and from 5353 pass the adapter,
// never the dut kernel; a destination port below 1024 is served by the
// kernel socket.
TEST_F(Programs, DigAndKdigAgainstDnsmasq) {
  std::vector<Process> servers;
  for (const char* port : {"53", "5353"}) {
    servers.push_back(net.start(Role::peer, {"dnsmasq", "-k", "-C", "/dev/null", "--no-resolv", "--no-hosts",
                                             "--bind-interfaces", std::string("--listen-address=") + net.peer_ip(),
                                             std::string("--port=") + port, "--address=/example.test/198.18.5.5",
                                             "--user=root", "--pid-file=" + net.dir() + "/dnsmasq" + port + ".pid"}));
    ASSERT_TRUE(wait_bound(Role::peer, atoi(port))) << servers.back().err();
  }
  std::vector<std::string> names;
  for (int i = 0; i < 8; i++) names.push_back("q" + std::to_string(i) + ".example.test");
  for (const char* program : {"dig", "kdig"}) {
    for (const char* port : {"53", "5353"}) {
      for (bool launched : {false, true}) {
        std::string what = std::string(program) + " to " + port + " " + mode(launched);
        SCOPED_TRACE(what);
        std::vector<std::string> argv = {program, std::string("@") + net.peer_ip(), "-p", port};
        if (std::string(program) == "dig") {
          argv.insert(argv.end(), {"+time=5", "+tries=1"});
        } else {
          argv.insert(argv.end(), {"+timeout=5", "+retry=0"});
        }
        for (const std::string& n : names) argv.insert(argv.end(), {n, "A"});
        auto udp0 = udp_counters(net, Role::dut);
        Process p = start(Role::dut, launched, argv);
        Outcome o = p.wait(kRun);
        EXPECT_TRUE(o.ok()) << o.message << "\n" << p.out() << p.err();
        auto udp1 = udp_counters(net, Role::dut);
        EXPECT_EQ(count_of(p.out(), "status: NOERROR"), 8) << p.out() << p.err();
        std::regex answer(R"(q\d\.example\.test\.\s+0\s+IN\s+A\s+198\.18\.5\.5)");
        std::string out = p.out();
        int answers = static_cast<int>(std::distance(std::sregex_iterator(out.begin(), out.end(), answer),
                                                 std::sregex_iterator()));
        EXPECT_EQ(answers, 8) << out;
        if (launched && std::string(port) == "5353") {
          EXPECT_LT(udp1["InDatagrams"] - udp0["InDatagrams"], 3) << "the dut kernel received the answers";
          EXPECT_LT(udp1["OutDatagrams"] - udp0["OutDatagrams"], 3) << "the dut kernel sent the queries";
        } else if (!launched) {
          EXPECT_GE(udp1["InDatagrams"] - udp0["InDatagrams"], 8) << "the kernel run's answers";
        }
      }
    }
  }
}

// What wrk printed: the requests it made; empty when any failed.
std::string wrk_failures(const std::string& out) {
  if (number_after(out, R"((\d+) requests in )") <= 0) return "no requests counted:\n" + out;
  if (out.find("Socket errors") != std::string::npos || out.find("Non-2xx") != std::string::npos)
    return "failed requests:\n" + out;
  return "";
}

// wrk, a load generator, against nginx: from the peer against Debian's
// configuration in dut (whose listeners the fork and IPv6 rules leave to
// the kernel), and from dut against an nginx on the peer (the stack carries
// wrk's connections).
TEST_F(Programs, NginxUnderLoad) {
  // Debian's nginx.conf with only the pid and error log moved here.
  std::string conf = preloadtest::debian_nginx_conf(net);
  ASSERT_FALSE(conf.empty()) << "copying /etc/nginx/nginx.conf";
  const std::vector<std::string> load = {"wrk", "-t", "2", "-c", "8", "-d", "2"};
  for (bool launched : {false, true}) {
    SCOPED_TRACE(std::string("nginx in dut ") + mode(launched));
    Process started = start(Role::dut, launched, {"nginx", "-c", conf});
    Outcome so = started.wait(kRun);
    ASSERT_TRUE(so.ok()) << so.message << started.out() << started.err();
    ASSERT_TRUE(wait_listening(Role::dut, 80));
    long long seg0 = tcp_segments();
    std::vector<std::string> argv = load;
    argv.push_back("http://" + std::string(net.dut_ip()) + "/");
    Process wrk = net.start(Role::peer, argv);
    Outcome wo = wrk.wait(kRun);
    EXPECT_TRUE(wo.ok()) << wo.message << wrk.err();
    EXPECT_EQ(wrk_failures(wrk.out()), "");
    // On the kernel either way.
    EXPECT_GT(tcp_segments() - seg0, number_after(wrk.out(), R"((\d+) requests in )"));
    EXPECT_EQ(preloadtest::quit_nginx(net, conf), "");
    EXPECT_TRUE(wait_until([&] { return !tcp_listening(Role::dut, 80); }, Millis(30000)));
  }

  std::string www = net.dir() + "/www";
  ASSERT_EQ(mkdir(www.c_str(), 0755), 0);
  std::string page(4096, 'x');
  file("www/page.html", page);
  std::string peer_conf = file("peer-nginx.conf", "user root;\nworker_processes 2;\ndaemon off;\npid " + net.dir() +
                                                      "/peer-nginx.pid;\nerror_log " + net.dir() +
                                                      "/peer-error.log;\nevents { worker_connections 256; }\n"
                                                      "http { access_log off; server { listen " + net.peer_ip() +
                                                      ":8080; root " + www + "; } }\n");
  Process srv = net.start(Role::peer, {"nginx", "-c", peer_conf});
  ASSERT_TRUE(wait_listening(Role::peer, 8080)) << srv.err();
  for (bool launched : {false, true}) {
    SCOPED_TRACE(std::string("wrk in dut ") + mode(launched));
    long long seg0 = tcp_segments();
    std::vector<std::string> argv = load;
    argv.push_back("http://" + std::string(net.peer_ip()) + ":8080/page.html");
    Process wrk = start(Role::dut, launched, argv);
    Outcome wo = wrk.wait(kRun);
    EXPECT_TRUE(wo.ok()) << wo.message << wrk.out() << wrk.err();
    EXPECT_EQ(wrk_failures(wrk.out()), "");
    long long requests = number_after(wrk.out(), R"((\d+) requests in )");
    long long segs = tcp_segments() - seg0;
    if (launched) {
      EXPECT_LT(segs, 50) << "segments through the dut kernel";
    } else {
      EXPECT_GT(segs, requests) << "the kernel run's segments";
    }
  }
  srv.stop();
}

// wrk with 1,000 connections from dut against nginx on the peer: every
// request served, none timed out, the stack carrying them under the
// launcher. Each connect asks the adapter for a receive filter; the stack
// once held its connection list locked meanwhile, and the adapter walked
// the machine's whole TCP table for each, so most connections sat in
// SYN_SENT.
TEST_F(Programs, WrkThousandConnections) {
  std::string www = net.dir() + "/www";
  ASSERT_EQ(mkdir(www.c_str(), 0755), 0);
  file("www/page.html", std::string(4096, 'x'));
  std::string conf = file("many-nginx.conf", "user root;\nworker_processes 2;\nworker_rlimit_nofile 8192;\n"
                                             "daemon off;\npid " + net.dir() + "/many-nginx.pid;\nerror_log " +
                                             net.dir() + "/many-error.log;\nevents { worker_connections 4096; }\n"
                                             "http { access_log off; server { listen " + net.peer_ip() +
                                             ":8081 backlog=4096; root " + www + "; } }\n");
  Process srv = net.start(Role::peer, {"nginx", "-c", conf});
  ASSERT_TRUE(wait_listening(Role::peer, 8081)) << srv.err();
  // Launched first: the kernel run's 1,000 closings would still pass the
  // dut kernel during the next run.
  for (bool launched : {true, false}) {
    SCOPED_TRACE(mode(launched));
    long long seg0 = tcp_segments();
    Process wrk = start(Role::dut, launched,
                        {"sh", "-c", "ulimit -n 4096 && exec \"$@\"", "sh", "wrk", "-t", "2", "-c", "1000", "-d", "3",
                         "--timeout", "10s", "http://" + std::string(net.peer_ip()) + ":8081/page.html"});
    Outcome wo = wrk.wait(kRun);
    EXPECT_TRUE(wo.ok()) << wo.message << wrk.out() << wrk.err();
    EXPECT_EQ(wrk_failures(wrk.out()), "");
    long long requests = number_after(wrk.out(), R"((\d+) requests in )");
    EXPECT_GT(requests, 1000) << wrk.out();
    // Under the launcher the dut kernel sees at most the ends of the
    // connections that outlive the process (the peer's last FIN, its RST).
    long long segs = tcp_segments() - seg0;
    if (launched) {
      EXPECT_LT(segs, 4 * 1000) << "segments through the dut kernel";
    } else {
      EXPECT_GT(segs, requests) << "the kernel run's segments";
    }
  }
  srv.stop();
}

// ab from the peer against nginx in dut, a new connection per request: all
// 20,000 served, none reset. Ports come back while the server still holds
// them in TIME_WAIT, and handshakes complete faster than nginx accepts: a
// full accept queue once answered the handshake's last ACK with a RST.
TEST_F(Programs, AbConnectionPerRequest) {
  std::string www = net.dir() + "/www";
  ASSERT_EQ(mkdir(www.c_str(), 0755), 0);
  file("www/page.html", std::string(4096, 'x'));
  std::string conf = file("ab-nginx.conf", "user root;\ndaemon off;\nmaster_process off;\npid " + net.dir() +
                                              "/ab-nginx.pid;\nerror_log " + net.dir() +
                                              "/ab-error.log;\nevents { worker_connections 1024; }\n"
                                              "http { access_log off; server { listen " + net.dut_ip() +
                                              ":8082 backlog=511; root " + www + "; } }\n");
  for (bool launched : {false, true}) {
    SCOPED_TRACE(mode(launched));
    Process srv = start(Role::dut, launched, {"nginx", "-c", conf});
    ASSERT_TRUE(wait_listening(Role::dut, 8082)) << srv.err();
    long long seg0 = tcp_segments();
    Process ab = net.start(Role::peer, {"ab", "-n", "20000", "-c", "200", "http://" + std::string(net.dut_ip()) +
                                                                           ":8082/page.html"});
    Outcome o = ab.wait(kRun);
    EXPECT_TRUE(o.ok()) << o.message << ab.out() << ab.err();
    EXPECT_EQ(number_after(ab.out(), R"(Complete requests:\s+(\d+))"), 20000) << ab.out() << ab.err();
    EXPECT_EQ(number_after(ab.out(), R"(Failed requests:\s+(\d+))"), 0) << ab.out();
    if (launched) {
      EXPECT_LT(tcp_segments() - seg0, 50) << "segments through the dut kernel";
    }
    srv.stop(Millis(500));
  }
}

// mosquitto becomes the user mosquitto before it opens its listener, so the
// stack opens the adapter (at the first listen) as that user: with the
// adapter's node open to its group the broker's listener and connections
// are the stack's; a subscriber on the peer gets what a publisher sends.
// The stack starts while the broker is still root, and its command socket
// is set up while the broker changes user: root's unet_ask reaches it in
// either user's directory. Each step waits on the event it needs (the
// kernel's listener, the stack's answer, the subscriber's connection in
// the stack's table, the message), each bounded for a loaded machine.
class MosquittoPrograms : public Programs {
 protected:
  qel::testnet::AdapterOptions adapter_options() const override { return {.args = {"--group", "mosquitto"}}; }
};

TEST_F(MosquittoPrograms, BrokerOnTheStack) {
  const Millis kStep(60000);
  // The node's directory must let the broker's user through.
  ASSERT_EQ(chmod(net.dir().c_str(), 0755), 0);
  ASSERT_EQ(chmod(adapter->dev_dir().c_str(), 0755), 0);
  std::string conf = file("mosquitto.conf", "listener 1883 " + std::string(net.dut_ip()) +
                                                "\nallow_anonymous true\npersistence false\nlog_dest stderr\n");
  for (bool launched : {false, true}) {
    SCOPED_TRACE(mode(launched));
    Process broker = start(Role::dut, launched, {"mosquitto", "-c", conf});
    ASSERT_TRUE(wait_listening(Role::dut, 1883)) << broker.out() << broker.err();
    Process sub = net.start(Role::peer, {"mosquitto_sub", "-h", net.dut_ip(), "-t", "qel/t", "-C", "1", "-W", "300"});
    if (launched) {
      std::string table;
      ASSERT_TRUE(wait_until(
          [&] {
            table = stack_netstat(broker.pid());
            return table.find("unet_ask failed") == std::string::npos;
          },
          kStep))
          << "the broker's stack does not answer\n" << table << broker.out() << broker.err();
      std::regex held(R"(1883\s+\S+\s+ESTABLISHED)");
      EXPECT_TRUE(wait_until(
          [&] {
            table = stack_netstat(broker.pid());
            return std::regex_search(table, held);
          },
          kStep))
          << "the subscriber's connection is not the stack's\n" << table << broker.out() << broker.err();
    }
    // Published until the subscriber has it (it may not have subscribed yet).
    EXPECT_TRUE(wait_until(
        [&] {
          net.run(Role::peer, {"mosquitto_pub", "-h", net.dut_ip(), "-t", "qel/t", "-m", "hello"}, kStep);
          return !sub.running();
        },
        kStep));
    Outcome so = sub.wait(kStep);
    EXPECT_TRUE(so.ok()) << so.message << sub.err();
    EXPECT_EQ(sub.out(), "hello\n");
    broker.stop(Millis(500));
  }
}

// Sockets the launcher leaves on the kernel still carry their programs:
// Python's (created with SOCK_CLOEXEC) over TCP and UDP, and socat over
// native IPv6 as client and server. Under the launcher the dut kernel's
// counters show their traffic.
TEST_F(Programs, KernelSocketsStillWork) {
  for (Role r : {Role::dut, Role::peer}) {
    std::string dev = r == Role::dut ? qel::testnet::SoftAdapter::tap(0) : net.peer_ifname();
    std::string ip6 = r == Role::dut ? "fd00:18::1/64" : "fd00:18::2/64";
    Outcome o = net.run(r, {"sh", "-c", "echo 0 >/proc/sys/net/ipv6/conf/" + dev + "/disable_ipv6 && ip addr add " +
                                            ip6 + " dev " + dev + " nodad"},
                        kRun);
    ASSERT_TRUE(o.ok()) << o.message;
  }
  Process echo4 = net.start(Role::peer, {"socat", "TCP4-LISTEN:7500,reuseaddr,fork", "EXEC:cat"});
  Process echo6 = net.start(Role::peer, {"socat", "TCP6-LISTEN:7501,reuseaddr,fork", "EXEC:cat"});
  ASSERT_TRUE(wait_listening(Role::peer, 7500) && wait_listening(Role::peer, 7501)) << echo4.err() << echo6.err();
  preloadtest::PeerEcho udp_echo(net, 7502, 994);
  ASSERT_TRUE(udp_echo.ok());

  // 4 MiB through an echo, compared by SHA-256 ($1: the command).
  const std::string same =
      "set -e; f=$(mktemp); head -c 4M /dev/urandom >$f; eval \"$1\" <$f >$f.back; "
      "a=$(sha256sum <$f); b=$(sha256sum <$f.back); rm -f $f $f.back; [ \"$a\" = \"$b\" ] && echo same";
  const std::string py_tcp =
      "python3 -c 'import socket, sys, threading\n"
      "s = socket.create_connection((sys.argv[1], 7500))\n"
      "def send():\n    s.sendall(sys.stdin.buffer.read()); s.shutdown(socket.SHUT_WR)\n"
      "threading.Thread(target=send).start()\n"
      "while (d := s.recv(65536)): sys.stdout.buffer.write(d)\n' " + std::string(net.peer_ip());
  const std::string py_udp =
      "import socket, sys\n"
      "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
      "s.settimeout(2)\n"
      "got = 0\n"
      "for i in range(20):\n"
      "    m = b'datagram %d' % i\n"
      "    s.sendto(m, (sys.argv[1], 7502))\n"
      "    try:\n"
      "        got += s.recv(100) == m\n"
      "    except socket.timeout:\n"
      "        pass\n"
      "print(got, 'echoed')\n";
  struct Row {
    const char* what;
    std::vector<std::string> argv;
    const char* want;  // on standard output
    bool udp;
  } rows[] = {
      {"python TCP client", {"sh", "-c", same, "sh", py_tcp}, "same\n", false},
      {"python UDP client", {"python3", "-c", py_udp, net.peer_ip()}, "20 echoed\n", true},
      {"socat TCP6 client", {"sh", "-c", same, "sh", "socat -t 30 -b 65536 - TCP6:[fd00:18::2]:7501"}, "same\n", false},
  };
  for (const Row& r : rows) {
    for (bool launched : {false, true}) {
      SCOPED_TRACE(std::string(r.what) + " " + mode(launched));
      long long seg0 = tcp_segments();
      auto udp0 = udp_counters(net, Role::dut);
      Process p = start(Role::dut, launched, r.argv);
      Outcome o = p.wait(kRun);
      EXPECT_TRUE(o.ok()) << o.message << "\n" << p.out() << p.err();
      EXPECT_EQ(p.out(), r.want) << p.err();
      if (r.udp) {
        EXPECT_GE(udp_counters(net, Role::dut)["OutDatagrams"] - udp0["OutDatagrams"], 20) << "on the kernel";
      } else {
        EXPECT_GT(tcp_segments() - seg0, 100) << "on the kernel";
      }
    }
  }

  // socat's native IPv6 listener in dut, the peer's socat sending 4 MiB.
  for (bool launched : {false, true}) {
    SCOPED_TRACE(std::string("socat TCP6-LISTEN ") + mode(launched));
    Process srv = start(Role::dut, launched, {"socat", "TCP6-LISTEN:7503,reuseaddr", "EXEC:cat"});
    ASSERT_TRUE(wait_listening(Role::dut, 7503)) << srv.err();
    long long seg0 = tcp_segments();
    Process cli = net.start(Role::peer, {"sh", "-c", same, "sh", "socat -t 30 -b 65536 - TCP6:[fd00:18::1]:7503"});
    Outcome co = cli.wait(kRun);
    EXPECT_TRUE(co.ok()) << co.message << cli.err();
    EXPECT_EQ(cli.out(), "same\n") << cli.err() << srv.err();
    EXPECT_GT(tcp_segments() - seg0, 100) << "on the kernel";
    Outcome so = srv.wait(kRun);
    EXPECT_TRUE(so.ok()) << so.message << srv.err();
  }
}

// iperf3 -u sending from dut to a server on the peer, which counts what
// arrived; under the launcher the datagrams leave through the adapter.
TEST_F(Programs, Iperf3UdpFromDut) {
  for (bool launched : {false, true}) {
    SCOPED_TRACE(mode(launched));
    Process srv = net.start(Role::peer, {"iperf3", "-s", "-4", "-1", "-p", "5203"});
    ASSERT_TRUE(wait_listening(Role::peer, 5203)) << srv.err();
    auto udp0 = udp_counters(net, Role::dut);
    Process cli = start(Role::dut, launched, {"iperf3", "-u", "-c", net.peer_ip(), "-p", "5203", "-t", "2", "-b", "20M"});
    Outcome co = cli.wait(kRun);
    EXPECT_TRUE(co.ok()) << co.message << "\n" << cli.out() << cli.err();
    Outcome so = srv.wait(kRun);
    EXPECT_TRUE(so.ok()) << so.message << srv.err();
    long long total = number_after(cli.out(), R"(\d+/(\d+) \(\S+%\)\s+receiver)");
    long long lost = number_after(cli.out(), R"((\d+)/\d+ \(\S+%\)\s+receiver)");
    EXPECT_GT(total, 1000) << cli.out();
    EXPECT_GE(lost, 0) << cli.out();
    EXPECT_LT(lost * 2, total) << "most datagrams lost\n" << cli.out();
    long long out = udp_counters(net, Role::dut)["OutDatagrams"] - udp0["OutDatagrams"];
    if (launched) {
      EXPECT_LT(out, 5) << "datagrams through the dut kernel";
    } else {
      EXPECT_GE(out, total) << "the kernel run's datagrams";
    }
  }
}

}  // namespace
