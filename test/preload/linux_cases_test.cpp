// What programs expect of Linux, each case run in dut plain and under
// `qelrun -b 0` (busy waits, and blocking mode where the case waits)
// against the same Linux peer: linux_cases (a C program of ours) prints
// the answers it saw, which must be the same in every run. Beside the
// table, real programs: bash writing to a connected /dev/udp socket, and
// nginx in dut stopping on SIGTERM, idle and after load.

#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "adapter_test.h"
#include "netfixture.h"
#include "preload_net.h"
#include "softadapter.h"

using qel::testnet::Millis;
using qel::testnet::Outcome;
using qel::testnet::Process;
using qel::testnet::Role;
using qel::testnet::wait_until;
using preloadtest::build_path;
using preloadtest::PeerEcho;
using preloadtest::tcp_segments;
using preloadtest::under_qelrun;

namespace {

const Millis kRun(120000);
constexpr int kTcpEcho = 7100;
constexpr int kUdpEcho = 7200;
constexpr int kCloser = 7101;
constexpr int kResetter = 7102;
constexpr int kClosed = 7103;
constexpr int kDialer = 7104;  // UDP
constexpr int kSink = 7105;
constexpr int kReport = 7106;
constexpr int kShutter = 7107;

std::string cases() { return build_path("test/preload/linux_cases"); }

// A TCP server on the peer that ends every connection: "reset" once its
// first byte came, "close" at once (its FIN; what reaches the closed
// socket after it draws a reset).
const char* kEnderPy = R"(
import socket, struct, sys
l = socket.socket()
l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind((sys.argv[1], int(sys.argv[2])))
l.listen(16)
while True:
    c, _ = l.accept()
    if sys.argv[3] == 'reset':
        c.recv(1)
        c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
    c.close()
)";

// On the peer, for the fork, exit and connect cases: a dialer (UDP "dial
// PORT TEXT": connects back to the asker's address and PORT, sends TEXT,
// reads until the end; "echo PORT TEXT": the same, but sends back what it
// reads; "gate": answers with the port of a listener whose full accept
// queue drops every SYN, until "admit PORT" has it take them all), a sink
// (each connection: a 32-byte header naming it, then 4 MiB of linux_cases'
// pattern, read to its end) and its report port (a name in, one line out
// once that connection ended: "fin intact", "fin short N", "reset",
// "stalled N" after 20 s of silence).
const char* kPeerHelperPy = R"(
import hashlib, select, socket, sys, threading, time
ip, dial_port, sink_port, report_port = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
N = 4 << 20
want = hashlib.sha256(bytes(((i * 131) ^ (i >> 11)) & 0xff for i in range(N))).hexdigest()
results, cv = {}, threading.Condition()

def connect_to(addr, port):
    # A refusal is tried again for 2 s: a port that has just changed hands
    # (a connection that ended, a listener handed over) may refuse one
    # handshake while the change is completed.
    end = time.monotonic() + 2
    while True:
        try:
            return socket.create_connection((addr, port), timeout=30)
        except ConnectionRefusedError:
            if time.monotonic() > end:
                raise
            time.sleep(0.05)

def dial(port, text, addr):
    try:
        c = connect_to(addr, port)
        c.sendall(text.encode())
        c.settimeout(60)
        while c.recv(4096):
            pass
        c.close()
    except OSError:
        pass

def echo(port, text, addr):
    try:
        c = connect_to(addr, port)
        c.sendall(text.encode())
        c.settimeout(60)
        while True:
            b = c.recv(65536)
            if not b:
                break
            c.sendall(b)
        c.close()
    except OSError:
        pass

gates = {}

def gate():
    l = socket.socket()
    l.bind((ip, 0))
    l.listen(0)
    port = l.getsockname()[1]
    filler = socket.create_connection((ip, port))
    select.select([l], [], [], 10)
    gates[port] = (l, filler)
    return port

def hold(c):
    c.settimeout(60)
    try:
        while c.recv(4096):
            pass
    except OSError:
        pass
    c.close()

def admit(port):
    l, filler = gates.pop(port)
    while True:
        c, _ = l.accept()
        threading.Thread(target=hold, args=(c,), daemon=True).start()

def dialer():
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind((ip, dial_port))
    while True:
        data, asker = u.recvfrom(512)
        words = data.decode().split()
        if words[0] == 'gate':
            u.sendto(str(gate()).encode(), asker)
        elif words[0] == 'admit':
            threading.Thread(target=admit, args=(int(words[1]),), daemon=True).start()
        else:
            fn = echo if words[0] == 'echo' else dial
            threading.Thread(target=fn, args=(int(words[1]), words[2], asker[0]), daemon=True).start()

def take(c):
    c.settimeout(20)
    head, got, h, how = b'', 0, hashlib.sha256(), None
    try:
        while len(head) < 32:
            b = c.recv(32 - len(head))
            if not b:
                break
            head += b
        while True:
            b = c.recv(1 << 16)
            if not b:
                how = 'fin intact' if got == N and h.hexdigest() == want else 'fin short %d' % got
                break
            got += len(b)
            h.update(b)
    except ConnectionResetError:
        how = 'reset'
    except socket.timeout:
        how = 'stalled %d' % got
    c.close()
    with cv:
        results[head.decode(errors='replace').strip()] = how
        cv.notify_all()

def serve(port, fn):
    l = socket.socket()
    l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    l.bind((ip, port))
    l.listen(64)
    while True:
        c, _ = l.accept()
        threading.Thread(target=fn, args=(c,), daemon=True).start()

def report(c):
    tag = c.makefile().readline().strip()
    with cv:
        cv.wait_for(lambda: tag in results, timeout=60)
        line = results.pop(tag, 'unseen')
    c.sendall((line + '\n').encode())
    c.close()

threading.Thread(target=dialer, daemon=True).start()
threading.Thread(target=serve, args=(sink_port, take), daemon=True).start()
serve(report_port, report)
)";

class LinuxCases : public preloadtest::AdapterTest {
 protected:
  void SetUp() override {
    AdapterTest::SetUp();
    if (HasFatalFailure()) return;
    net.set_env("HSTK_AGENT_CONNECT", "0");
    if (const char* d = getenv("LC_DEBUG")) net.set_env("LC_DEBUG", d);
  }

  void start_peers() {
    const std::string ip = net.peer_ip();
    peers.push_back(net.start(Role::peer, {"socat", "TCP-LISTEN:" + std::to_string(kTcpEcho) + ",reuseaddr,fork",
                                           "EXEC:cat"}));
    peers.push_back(net.start(Role::peer, {"socat", "TCP-LISTEN:" + std::to_string(kCloser) + ",reuseaddr,fork",
                                           "EXEC:true"}));
    peers.push_back(net.start(Role::peer, {"python3", "-c", kEnderPy, ip, std::to_string(kResetter), "reset"}));
    peers.push_back(net.start(Role::peer, {"python3", "-c", kEnderPy, ip, std::to_string(kShutter), "close"}));
    peers.push_back(net.start(Role::peer, {"python3", "-c", kPeerHelperPy, ip, std::to_string(kDialer),
                                           std::to_string(kSink), std::to_string(kReport)}));
    for (int port : {kTcpEcho, kCloser, kResetter, kShutter, kSink, kReport})
      ASSERT_TRUE(preloadtest::wait_tcp_listening(net, Role::peer, port)) << port;
  }

  std::vector<Process> peers;
};

struct CaseRun {
  const char* name;
  bool launched;
  std::vector<std::string> env;
};

const CaseRun kRuns[] = {{"plain", false, {}}, {"under qelrun", true, {}}, {"under qelrun, blocking", true, {"QEL_BLOCKING=1"}}};

// Every case gives Linux's answers under the launcher: its lines are the
// plain run's. `waits`: the case also runs in blocking mode; `busy` false:
// not with busy waits (a caught signal ends those with EINTR, SA_RESTART or
// not, as the README says).
TEST_F(LinuxCases, AnswersAreLinuxs) {
  start_peers();
  if (HasFatalFailure()) return;
  PeerEcho udp(net, kUdpEcho, 996);
  ASSERT_TRUE(udp.ok());
  const std::string peer = net.peer_ip(), echo = std::to_string(kTcpEcho);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool waits;
    bool busy = true;
  } rows[] = {
      {"a handled signal ends every wait form", {"signals", peer, echo, std::to_string(kUdpEcho)}, true},
      {"fork while a thread waits in accept, in epoll_wait", {"fork", net.dut_ip()}, true},
      {"duplicates closed and the number reused", {"dups", peer, echo}, false},
      {"splice into a full pipe, sendfile from a pipe", {"splice", peer, echo}, false},
      {"shutdown of a listener", {"shutlisten"}, true},
      {"connects asked again", {"connect", peer, echo, std::to_string(kClosed)}, false},
      {"RDHUP, POLLERR, SO_ERROR, EPOLLEXCLUSIVE",
       {"ready", peer, std::to_string(kCloser), std::to_string(kResetter)},
       true},
      {"SIGPIPE on a broken stream", {"sigpipe", peer, echo, std::to_string(kResetter)}, false},
      {"a connected datagram socket's write past the library", {"udpconnect", peer, std::to_string(kUdpEcho)},
       false},
      {"a fork hands a listener to the kernel while a thread waits on it, or while it holds a connection",
       {"handover", peer, std::to_string(kDialer)},
       true},
      {"poll, select and epoll on a listener handed over with a connection queued",
       {"handready", peer, std::to_string(kDialer)},
       true},
      {"connect with SO_SNDTIMEO to a peer that drops SYNs, and signals during it",
       {"conntimeo", peer, std::to_string(kDialer)},
       true},
      {"a connect without a time-out restarted after a handler set with SA_RESTART",
       {"connrestart", peer, std::to_string(kDialer)},
       true,
       false},
      {"waits under a handler set with SA_RESTART",
       {"restart", peer, echo, std::to_string(kUdpEcho), net.dut_ip()},
       true,
       false},
      {"a child ends with four connections of 4 MiB open (return, _exit, _Exit, linger 0)",
       {"exits", peer, std::to_string(kSink), std::to_string(kReport)},
       true},
      {"bytes queued each way: SIOCINQ, SIOCOUTQ", {"queues", peer, echo, std::to_string(kUdpEcho)}, true},
      {"a reset after the peer's FIN, and on an open connection: sends, SO_ERROR, receives",
       {"resetfin", peer, std::to_string(kShutter), std::to_string(kResetter)},
       true},
      {"socket buffers asked beyond the maximum", {"bufsize", peer, echo, std::to_string(kUdpEcho)}, true},
      {"children that grow their environment as they start", {"environ"}, true},
  };
  // LINUX_CASES_ONLY=MODE runs one row (by hand).
  const char* only = getenv("LINUX_CASES_ONLY");
  for (const Case& c : rows) {
    if (only != nullptr && c.args[0] != only) continue;
    std::string plain_out;
    for (const CaseRun& r : kRuns) {
      if (!r.env.empty() && !c.waits) continue;
      if (r.launched && r.env.empty() && !c.busy) continue;
      std::vector<std::string> argv = {cases()};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      Process p = net.start(Role::dut, r.launched ? under_qelrun(argv) : argv, r.env);
      Outcome o = p.wait(kRun);
      std::string where = std::string(c.what) + " (" + r.name + ")";
      EXPECT_TRUE(o.ok()) << where << ": " << o.message << "\n" << p.out() << p.err();
      EXPECT_NE(p.out().find("ok\n"), std::string::npos) << where << "\n" << p.out() << p.err();
      // The signal case's latency, for the record.
      if (size_t at = p.err().find("worst "); at != std::string::npos)
        std::cout << where << ": " << p.err().substr(at, p.err().find('\n', at) - at) << "\n";
      if (getenv("LC_DEBUG") != nullptr) std::cout << where << ":\n" << p.out() << p.err();
      if (!r.launched)
        plain_out = p.out();
      else
        EXPECT_EQ(p.out(), plain_out) << where << ": the answers differ from Linux's\n" << p.err();
    }
  }
}

// fdopen on a stream socket: on Linux a stream that carries the
// connection. Under the launcher fdopen on a stack socket ends the program
// (status 255, "fdopen not supported") unless QEL_FDOPEN_ENABLE is set (any
// value); then the stream is made, and its reads and writes, which the C
// library makes on the descriptor itself, meet the socket's kernel twin,
// which is not connected: the write fails (EPIPE).
TEST_F(LinuxCases, FdopenOnAStackSocket) {
  start_peers();
  if (HasFatalFailure()) return;
  const std::vector<std::string> argv = {cases(), "fdopen", net.peer_ip(), std::to_string(kTcpEcho)};
  struct Run {
    const char* what;
    bool launched;
    std::vector<std::string> env;
    int status;
    const char* out;
    const char* err;
  } runs[] = {
      {"plain", false, {}, 0, "fdopen stream\nfflush ok\necho line\nok\n", ""},
      {"under qelrun", true, {}, 255, "", "fdopen not supported\n"},
      {"under qelrun, QEL_FDOPEN_ENABLE=1", true, {"QEL_FDOPEN_ENABLE=1"}, 0,
       "fdopen stream\nfflush Broken pipe\nok\n", ""},
      {"under qelrun, QEL_FDOPEN_ENABLE empty", true, {"QEL_FDOPEN_ENABLE="}, 0,
       "fdopen stream\nfflush Broken pipe\nok\n", ""},
  };
  for (const Run& r : runs) {
    Process p = net.start(Role::dut, r.launched ? under_qelrun(argv) : argv, r.env);
    Outcome o = p.wait(kRun);
    EXPECT_TRUE(o.exited_with(r.status)) << r.what << ": " << o.message << "\n" << p.out() << p.err();
    EXPECT_EQ(p.out(), r.out) << r.what << "\n" << p.err();
    if (*r.err != '\0') {
      EXPECT_NE(p.err().find(r.err), std::string::npos) << r.what << ": " << p.err();
    }
  }
}

// bash's /dev/udp: the socket is connected, then written through the C
// library's own stdio, which the library never sees; the peer gets it.
TEST_F(LinuxCases, BashWritesToDevUdp) {
  for (bool launched : {false, true}) {
    int port = launched ? 7301 : 7300;  // above 1024: the adapter carries it
    Process sink = net.start(Role::peer, {"socat", "-u", "UDP4-RECV:" + std::to_string(port), "STDOUT"});
    ASSERT_TRUE(preloadtest::wait_udp_bound(net, Role::peer, port)) << sink.err();
    std::vector<std::string> argv = {"bash", "-c",
                                     "echo devudp >/dev/udp/" + std::string(net.peer_ip()) + "/" + std::to_string(port)};
    Process p = net.start(Role::dut, launched ? under_qelrun(argv) : argv);
    Outcome o = p.wait(kRun);
    std::string where = launched ? "under qelrun" : "plain";
    EXPECT_TRUE(o.ok()) << where << ": " << o.message << "\n" << p.err();
    EXPECT_TRUE(wait_until([&] { return sink.out() == "devudp\n"; }, Millis(10000)))
        << where << ": the peer got '" << sink.out() << "'\n" << p.err();
  }
}

// nginx in dut, one process (daemon off, master_process off) listening on
// IPv4 through the stack, stops on SIGTERM within a second, idle and after
// wrk from the peer; the same without the launcher.
TEST_F(LinuxCases, NginxStopsOnSigterm) {
  std::string www = net.dir() + "/www";
  ASSERT_EQ(system(("mkdir -p " + www + " && head -c 4096 /dev/zero >" + www + "/page.html").c_str()), 0);
  std::string conf = net.dir() + "/single-nginx.conf";
  {
    FILE* f = fopen(conf.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f,
            "user root;\ndaemon off;\nmaster_process off;\npid %s/single-nginx.pid;\nerror_log %s/single-error.log;\n"
            "events { worker_connections 256; }\n"
            "http { access_log off; server { listen 0.0.0.0:8080; root %s; } }\n",
            net.dir().c_str(), net.dir().c_str(), www.c_str());
    fclose(f);
  }
  for (bool launched : {false, true}) {
    for (bool load : {false, true}) {
      std::string where = std::string(launched ? "under qelrun" : "plain") + (load ? ", after load" : ", idle");
      std::vector<std::string> argv = {"nginx", "-c", conf};
      Process srv = net.start(Role::dut, launched ? under_qelrun(argv) : argv);
      ASSERT_TRUE(preloadtest::wait_tcp_listening(net, Role::dut, 8080)) << where << srv.err();
      // One answered request: nginx is in its event loop (a SIGTERM taken
      // before its first wait is lost on Linux too).
      Outcome first = net.run(Role::peer, {"curl", "-sf", "--max-time", "10", "-o", "/dev/null",
                                           "http://" + std::string(net.dut_ip()) + ":8080/page.html"},
                              kRun);
      ASSERT_TRUE(first.ok()) << where << ": " << first.message << srv.err();
      if (load) {
        long long seg0 = tcp_segments(net, Role::dut);
        Process w = net.start(Role::peer, {"wrk", "-t", "2", "-c", "8", "-d", "1",
                                           "http://" + std::string(net.dut_ip()) + ":8080/page.html"});
        Outcome wo = w.wait(kRun);
        EXPECT_TRUE(wo.ok()) << where << ": " << wo.message;
        long long requests = preloadtest::number_after(w.out(), R"((\d+) requests in )");
        EXPECT_GT(requests, 100) << where << "\n" << w.out();
        // Under the launcher the stack carries the connections.
        if (launched) {
          EXPECT_LT(tcp_segments(net, Role::dut) - seg0, 50) << where << ": segments through the dut kernel";
        }
      }
      auto t0 = std::chrono::steady_clock::now();
      ASSERT_TRUE(srv.signal(SIGTERM)) << where;
      Outcome o = srv.wait(Millis(10000));
      auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
      EXPECT_TRUE(o.ok()) << where << ": " << o.message << "\n" << srv.err();
      EXPECT_LT(took.count(), 1000) << where << ": nginx took " << took.count() << " ms to stop";
    }
  }
}

}  // namespace
