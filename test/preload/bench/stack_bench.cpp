// Hand-run benchmark (root) of ordinary programs carried by the stack
// transport and the datagram library under `qelrun -b 0`, each beside the
// same program on the dut kernel over the same software adapter and wire, in
// one run. Every figure is the median of a few runs made alternately with
// and without the launcher; a ratio (launcher / kernel) is the median of
// each pair's.
//   1. sockperf --tcp pp and (for reference) UDP pp: half round trip;
//   2. sockperf tp, UDP, 64 bytes: messages per second counted at the peer;
//   3. redis-benchmark SET and GET: redis-server in dut (under the launcher
//      or not) with the benchmark on the peer, then the reverse;
//   4. iperf3 over TCP from dut to the peer and back (-R);
//   5. wget and curl fetching 64 MiB from nginx on the peer: the rate
//      each program reports (bulk receive through plain read and recv with
//      the programs' own buffers, select or poll between reads);
//   6. epoll_wait over 1,000 idle stack UDP sockets (QEL_USE_BSD_SHIM) and
//      one with a datagram waiting: processor nanoseconds per wait;
//   7. wrk (2 threads) in dut against nginx on the peer with 100, 1,000 and
//      2,000 connections: requests per second;
//   8. a server in dut with a thread per connection (QEL_BLOCKING=1 under
//      the launcher), 200 clients on the peer making 1,000 connections of
//      50 round trips of 100 bytes: the clients' time, in milliseconds.
// Prints results; asserts nothing. --busy N runs N spinning processes in
// dut for the whole run, a machine under load of its own making. --detail
// prints, under each fetch, what the peer and the adapter saw: segments the
// peer retransmitted, the share of its sending time the receiver's window
// held it back and the last window it was offered, frames the adapter lost
// to a full receive ring.
//
//   QEL_BINARY_DIR=<build> stack_bench [--seconds S] [--repeat N] [--only NAME,...] [--perf DIR] [--busy N]
//                                      [--detail]
//     NAME: tcppp udppp tp redis iperf fetch epoll wrk threads
//     DIR:  launched programs run under perf record -g, one file each there

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "netfixture.h"
#include "preload_net.h"
#include "softadapter.h"

using qel::testnet::Millis;
using qel::testnet::NetFixture;
using qel::testnet::Outcome;
using qel::testnet::Process;
using qel::testnet::Role;
using preloadtest::build_path;
using preloadtest::decimal_after;
using preloadtest::number_after;

namespace {

const Millis kRun(600000);

double median(std::vector<double> v) {
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return x <= 0; }), v.end());
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// With --perf DIR, every launched program runs under perf record.
std::string perf_dir;
int perf_runs = 0;

std::vector<std::string> under_qelrun(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {build_path("bin/qelrun"), "-b", "0"});
  if (!perf_dir.empty()) {
    std::string out = perf_dir + "/" + argv[3].substr(argv[3].rfind('/') + 1) + "." + std::to_string(perf_runs++) +
                      ".data";
    argv.insert(argv.begin(), {"perf", "record", "-g", "-q", "-o", out, "--"});
  }
  return argv;
}

class Bench {
 public:
  Bench(NetFixture& net, int seconds, int repeat, bool detail)
      : net_(net), seconds_(seconds), repeat_(repeat), detail_(detail) {}

  // Runs measure(launched) alternately, `repeat` times each, and prints the
  // medians, their ratio and every run's pair.
  void row(const std::string& what, const std::string& unit, const std::string& goal,
           const std::function<double(bool)>& measure) {
    std::vector<double> q, k;
    for (int i = 0; i < repeat_; i++) {
      q.push_back(measure(true));
      k.push_back(measure(false));
    }
    double mq = median(q), mk = median(k);
    // The load of a shared machine moves between runs: the ratio is the
    // median of each run's own ratio against the kernel run beside it.
    std::vector<double> ratios;
    std::string all;
    for (size_t i = 0; i < q.size(); i++) {
      char b[64];
      snprintf(b, sizeof b, "%s%.4g/%.4g", i ? " " : "", q[i], k[i]);
      all += b;
      if (q[i] > 0 && k[i] > 0) ratios.push_back(q[i] / k[i]);
    }
    double ratio = median(ratios);
    if (ratio > 0)
      printf("%-30s %12.4g %12.4g %-8s %6.2f  %-10s [%s]\n", what.c_str(), mq, mk, unit.c_str(), ratio,
             goal.c_str(), all.c_str());
    else
      printf("%-30s %12.4g %12.4g %-8s %6s  %-10s [%s]\n", what.c_str(), mq, mk, unit.c_str(), "-", goal.c_str(),
             all.c_str());
    fflush(stdout);
  }

  // Standard output (with `and_err`, then standard error) of a finished
  // program, or empty with a message.
  std::string run_out(Role where, const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                      bool and_err = false) {
    Process p = net_.start(where, argv, env);
    Outcome o = p.wait(kRun);
    if (!o.ok()) {
      fprintf(stderr, "%s\n%s%s\n", o.message.c_str(), p.out().c_str(), p.err().c_str());
      return {};
    }
    return and_err ? p.out() + p.err() : p.out();
  }

  bool tcp_listening(Role where, int port) { return preloadtest::tcp_listening(net_, where, port); }
  bool wait_listening(Role where, int port) { return preloadtest::wait_tcp_listening(net_, where, port); }
  bool wait_udp_bound(Role where, int port) {
    return qel::testnet::wait_until([&] { return preloadtest::udp_queue(net_, where, port) >= 0; }, Millis(20000));
  }

  void ping_pong(bool tcp) {
    const std::string port = tcp ? "11201" : "11202";
    std::vector<std::string> srv_argv = {"sockperf", "sr", "-i", net_.peer_ip(), "-p", port};
    if (tcp) srv_argv.push_back("--tcp");
    Process srv = net_.start(Role::peer, srv_argv);
    if (!(tcp ? wait_listening(Role::peer, 11201) : wait_udp_bound(Role::peer, 11202))) {
      fprintf(stderr, "sockperf sr did not start: %s\n", srv.err().c_str());
      return;
    }
    std::vector<std::string> pp = {"sockperf", "pp", "-i", net_.peer_ip(), "-p", port, "-m", "14",
                                   "-t", std::to_string(seconds_)};
    if (tcp) pp.push_back("--tcp");
    row(tcp ? "sockperf --tcp pp, 14 B" : "sockperf pp (UDP), 14 B", "us", tcp ? "<= 0.5" : "<= 0.4", [&](bool q) {
      return decimal_after(run_out(Role::dut, q ? under_qelrun(pp) : pp), R"(Latency is ([0-9.]+) usec)");
    });
    srv.stop();
  }

  // Messages per second that reached sockperf sr on the peer.
  void throughput() {
    int port = 11203;
    row("sockperf tp (UDP), 64 B", "msg/s", ">= 1", [&](bool q) -> double {
      Process srv = net_.start(Role::peer, {"sockperf", "sr", "-i", net_.peer_ip(), "-p", std::to_string(port)});
      if (!wait_udp_bound(Role::peer, port)) return -1;
      std::vector<std::string> tp = {"sockperf", "tp", "-i", net_.peer_ip(), "-p", std::to_string(port),
                                     "-m", "64", "-t", std::to_string(seconds_)};
      run_out(Role::dut, q ? under_qelrun(tp) : tp);
      // Let the server read what is queued before it reports.
      qel::testnet::wait_until([&] { return preloadtest::udp_queue(net_, Role::peer, port) == 0; }, Millis(20000));
      srv.signal(SIGINT);
      srv.wait(kRun);
      long long received = number_after(srv.out(), R"(Total (\d+) messages received)");
      return received < 0 ? -1 : static_cast<double>(received) / seconds_;
    });
  }

  // redis-benchmark's requests per second for SET and GET.
  void redis(bool server_in_dut) {
    const int port = 6391;
    Role server_at = server_in_dut ? Role::dut : Role::peer;
    Role client_at = server_in_dut ? Role::peer : Role::dut;
    std::string host = server_in_dut ? net_.dut_ip() : net_.peer_ip();
    std::string n = std::to_string(20000 * seconds_);
    double set_rate[2] = {-1, -1};
    auto once = [&](bool q) -> double {
      std::vector<std::string> srv_argv = {"redis-server", "--port", std::to_string(port), "--protected-mode", "no",
                                           "--save", "", "--appendonly", "no", "--dir", net_.dir()};
      bool srv_q = q && server_in_dut, cli_q = q && !server_in_dut;
      Process srv = net_.start(server_at, srv_q ? under_qelrun(srv_argv) : srv_argv);
      if (!wait_listening(server_at, port)) {
        fprintf(stderr, "redis-server did not start: %s\n", srv.err().c_str());
        return -1;
      }
      std::vector<std::string> b = {"redis-benchmark", "-h", host, "-p", std::to_string(port), "-t", "set,get",
                                    "-n", n, "-q"};
      std::string out = run_out(client_at, cli_q ? under_qelrun(b) : b);
      srv.stop();
      set_rate[q] = decimal_after(out, R"(SET: ([\d.]+) requests per second)");
      return decimal_after(out, R"(GET: ([\d.]+) requests per second)");
    };
    std::vector<double> sq, sk, ratios;
    std::string where = server_in_dut ? "server in dut" : "client in dut";
    row("redis GET, " + where, "req/s", ">= 1", [&](bool q) {
      double get = once(q);
      (q ? sq : sk).push_back(set_rate[q]);
      return get;
    });
    std::string all;
    for (size_t i = 0; i < sq.size() && i < sk.size(); i++) {
      char b[64];
      snprintf(b, sizeof b, "%s%.4g/%.4g", i ? " " : "", sq[i], sk[i]);
      all += b;
      if (sq[i] > 0 && sk[i] > 0) ratios.push_back(sq[i] / sk[i]);
    }
    printf("%-30s %12.4g %12.4g %-8s %6.2f  %-10s [%s]\n", ("redis SET, " + where).c_str(), median(sq), median(sk),
           "req/s", median(ratios), ">= 1", all.c_str());
  }

  // iperf3's receiver rate, client in dut; `reverse`: the peer sends.
  void iperf(bool reverse) {
    const int port = 5211;
    row(reverse ? "iperf3 TCP, peer -> dut (-R)" : "iperf3 TCP, dut -> peer", "Mbit/s", ">= 1", [&](bool q) -> double {
      Process srv = net_.start(Role::peer, {"iperf3", "-s", "-4", "-1", "-p", std::to_string(port)});
      if (!wait_listening(Role::peer, port)) return -1;
      std::vector<std::string> cli = {"iperf3", "-c", net_.peer_ip(), "-p", std::to_string(port), "-f", "m",
                                      "-t", std::to_string(seconds_)};
      if (reverse) cli.push_back("-R");
      std::string out = run_out(Role::dut, q ? under_qelrun(cli) : cli);
      srv.wait(Millis(20000));
      return decimal_after(out, R"(([\d.]+) Mbits/sec\s+receiver)");
    });
  }

  // wget and curl fetching a 64 MiB file from nginx on the peer, in MiB/s
  // as each program reports it (the transfer alone, not the start-up).
  void fetch() {
    const int port = 8081;
    std::string www = net_.dir() + "/bulk-www";
    std::string conf = net_.dir() + "/bulk-nginx.conf";
    std::string made = run_out(
        Role::peer, {"sh", "-c",
                     "mkdir -p " + www + " && head -c 67108864 /dev/urandom >" + www + "/bulk.bin && cat >" + conf +
                         " <<EOF\nuser root;\nworker_processes 1;\ndaemon off;\npid " + net_.dir() +
                         "/bulk-nginx.pid;\nerror_log " + net_.dir() +
                         "/bulk-error.log;\nevents { worker_connections 64; }\nhttp { access_log off; sendfile on; "
                         "server { listen " + net_.peer_ip() + ":" + std::to_string(port) + "; root " + www +
                         "; } }\nEOF\necho made"});
    if (made.find("made") == std::string::npos) return;
    Process srv = net_.start(Role::peer, {"nginx", "-c", conf});
    if (!wait_listening(Role::peer, port)) {
      fprintf(stderr, "nginx did not start: %s\n", srv.err().c_str());
      return;
    }
    std::string url = "http://" + std::string(net_.peer_ip()) + ":" + std::to_string(port) + "/bulk.bin";
    row("wget 64 MiB from the peer", "MiB/s", ">= 1", [&](bool q) -> double {
      std::vector<std::string> argv = {"wget", "-O", "/dev/null", url};
      FetchWatch w = watch_fetch(port);
      std::string out = run_out(Role::dut, q ? under_qelrun(argv) : argv, {}, true);
      // "(123 MB/s)": wget's units are powers of 1024.
      double v = decimal_after(out, R"(\(([\d.]+) [KMG]B/s\))");
      if (v >= 0 && out.find(" KB/s)") != std::string::npos) v /= 1024;
      if (v >= 0 && out.find(" GB/s)") != std::string::npos) v *= 1024;
      report_fetch(w, q ? "wget, qelrun" : "wget, kernel", v);
      return v;
    });
    row("curl 64 MiB from the peer", "MiB/s", ">= 1", [&](bool q) -> double {
      std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "-w", "speed %{speed_download}\n", url};
      FetchWatch w = watch_fetch(port);
      double v = decimal_after(run_out(Role::dut, q ? under_qelrun(argv) : argv), R"(speed ([\d.]+))");
      if (v >= 0) v /= 1 << 20;
      report_fetch(w, q ? "curl, qelrun" : "curl, kernel", v);
      return v;
    });
    srv.stop();
  }

  // --detail for one fetch: the counters before it, and the peer's view of
  // its connection sampled while it runs (the last sample before the close
  // carries the connection's totals).
  struct FetchWatch {
    long long retrans = -1, overflow = -1;
    Process sampler;
    std::string last;
  };

  // Segments the peer's TCP has retransmitted.
  long long peer_retrans() {
    std::string snmp = run_out(Role::peer, {"cat", "/proc/net/snmp"});
    std::istringstream in(snmp);
    std::string head, values, line;
    while (std::getline(in, line)) {
      if (line.rfind("Tcp:", 0) != 0) continue;
      if (head.empty()) head = line; else values = line;
    }
    std::istringstream h(head), v(values);
    for (std::string name, value; h >> name && v >> value;)
      if (name == "RetransSegs") return std::stoll(value);
    return -1;
  }

  // Frames the adapter dropped because an endpoint's receive ring was full.
  long long ring_overflow() {
    std::string out = run_out(Role::dut, {build_path("tools/quor_counters")});
    return number_after(out, R"(Receive ring overflow:\s+(\d+))");
  }

  FetchWatch watch_fetch(int port) {
    FetchWatch w;
    if (!detail_) return w;
    w.retrans = peer_retrans();
    w.overflow = ring_overflow();
    w.last = net_.dir() + "/fetch-ss.last";
    std::string tmp = net_.dir() + "/fetch-ss.tmp";
    run_out(Role::peer, {"rm", "-f", w.last});
    w.sampler = net_.start(Role::peer, {"sh", "-c", "while :; do ss -tinH state established '( sport = :" +
                                                        std::to_string(port) + " )' >" + tmp + "; [ -s " + tmp +
                                                        " ] && mv " + tmp + " " + w.last + "; sleep 0.05; done"});
    return w;
  }

  void report_fetch(FetchWatch& w, const char* what, double rate) {
    if (!detail_) return;
    w.sampler.stop();
    long long retrans = peer_retrans(), overflow = ring_overflow();
    std::string ss = run_out(Role::peer, {"sh", "-c", "cat " + w.last + " 2>/dev/null; true"});
    double limited = decimal_after(ss, R"(rwnd_limited:\d+ms\(([\d.]+)%\))");
    long long wnd = number_after(ss, R"(snd_wnd:(\d+))");
    // A fetch shorter than the sampling period leaves no sample.
    char window[128] = "connection not sampled";
    if (wnd >= 0)
      snprintf(window, sizeof window, "window-limited %.0f%% of its sending time, last window %lld bytes",
               limited < 0 ? 0 : limited, wnd);
    printf("    %s: %.4g MiB/s; peer: %lld segments retransmitted, %s; adapter: %lld frames lost to a full receive "
           "ring\n",
           what, rate, retrans >= 0 && w.retrans >= 0 ? retrans - w.retrans : -1, window,
           overflow >= 0 && w.overflow >= 0 ? overflow - w.overflow : 0);
    fflush(stdout);
  }

  // wrk's requests per second from dut against nginx on the peer, with
  // `conns` connections over two threads.
  void wrk(const std::vector<int>& conns) {
    std::string www = net_.dir() + "/www";
    std::string conf = net_.dir() + "/bench-nginx.conf";
    std::ofstream(conf) << "user root;\nworker_processes 2;\nworker_rlimit_nofile 16384;\ndaemon off;\npid " +
                               net_.dir() + "/bench-nginx.pid;\nerror_log " + net_.dir() +
                               "/bench-nginx.log;\nevents { worker_connections 8192; }\nhttp { access_log off; "
                               "server { listen " + net_.peer_ip() + ":8090 backlog=4096; root " + www + "; } }\n";
    run_out(Role::dut, {"sh", "-c", "mkdir -p " + www + " && head -c 4096 /dev/zero | tr '\\0' x >" + www +
                                        "/page.html"});
    Process srv = net_.start(Role::peer, {"nginx", "-c", conf});
    if (!wait_listening(Role::peer, 8090)) {
      fprintf(stderr, "nginx did not start: %s\n", srv.err().c_str());
      return;
    }
    for (int c : conns) {
      row("wrk, " + std::to_string(c) + " connections", "req/s", ">= 0.9", [&](bool q) -> double {
        std::vector<std::string> argv = {"wrk", "-t", "2", "-c", std::to_string(c), "-d", std::to_string(seconds_),
                                         "--timeout", "10s", "http://" + std::string(net_.peer_ip()) + ":8090/page.html"};
        if (q) argv = under_qelrun(argv);
        argv.insert(argv.begin(), {"sh", "-c", "ulimit -n 8192 && exec \"$@\"", "sh"});
        std::string out = run_out(Role::dut, argv);
        if (out.find("Socket errors") != std::string::npos) fprintf(stderr, "wrk: %s\n", out.c_str());
        return decimal_after(out, R"(Requests/sec:\s+([\d.]+))");
      });
    }
    srv.stop();
  }

  // The clients' time against a server that gives each connection a thread
  // of its own; under the launcher it sleeps in blocking mode.
  void threads() {
    int port = 11300;
    row("thread per connection, 1000x50", "ms", "<= 1.25", [&](bool q) -> double {
      port++;
      std::vector<std::string> srv_argv = {build_path("test/preload/listener_probe"), "threads", std::to_string(port),
                                           "1000"};
      Process srv = net_.start(Role::dut, q ? under_qelrun(srv_argv) : srv_argv,
                               q ? std::vector<std::string>{"QEL_BLOCKING=1"} : std::vector<std::string>{});
      if (!wait_listening(Role::dut, port)) {
        fprintf(stderr, "listener_probe did not start: %s\n", srv.err().c_str());
        return -1;
      }
      std::string out = run_out(Role::peer, {build_path("test/preload/listener_probe"), "threadclient", net_.dut_ip(),
                                             std::to_string(port), "200", "1000", "50"});
      srv.wait(Millis(60000));
      if (number_after(out, R"(ok (\d+))") != 1000) fprintf(stderr, "threadclient: %s\n", out.c_str());
      return decimal_after(out, R"(ms (\d+))");
    });
  }

  // ns per epoll_wait over `idle` idle sockets and an active one.
  void epoll(int idle) {
    preloadtest::PeerEcho echo(net_, 7310, 7311);
    row("epoll_wait, " + std::to_string(idle) + " idle + 1", "cpu ns", "-", [&](bool q) -> double {
      std::vector<std::string> argv = {build_path("test/preload/epoll_idle"), std::to_string(idle), net_.peer_ip(),
                                       "7310", "20000"};
      std::string out = run_out(Role::dut, q ? under_qelrun(argv) : argv, {"QEL_USE_BSD_SHIM=1"});
      long long acc = number_after(out, R"(accelerated (\d+))");
      if (q && acc != idle + 1) fprintf(stderr, "epoll_idle: only %lld sockets accelerated\n", acc);
      return decimal_after(out, R"(cpu_ns_per_wait ([\d.]+))");
    });
  }

 private:
  NetFixture& net_;
  int seconds_;
  int repeat_;
  bool detail_;
};

std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 3, repeat = 3, busy = 0;
  bool detail = false;
  std::set<std::string> only;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      seconds = atoi(argv[++i]);
    } else if (a == "--repeat" && i + 1 < argc) {
      repeat = atoi(argv[++i]);
    } else if (a == "--busy" && i + 1 < argc) {
      busy = atoi(argv[++i]);
    } else if (a == "--detail") {
      detail = true;
    } else if (a == "--perf" && i + 1 < argc) {
      perf_dir = argv[++i];
    } else if (a == "--only" && i + 1 < argc) {
      std::stringstream s(argv[++i]);
      std::string name;
      while (std::getline(s, name, ',')) only.insert(name);
    } else {
      fprintf(stderr, "usage: stack_bench [--seconds S] [--repeat N] [--only tcppp,udppp,tp,redis,iperf,fetch,epoll,wrk,threads] "
                      "[--perf DIR] [--busy N] [--detail]\n");
      return 2;
    }
  }
  if (seconds < 1 || repeat < 1) {
    fprintf(stderr, "stack_bench: --seconds and --repeat take positive numbers\n");
    return 2;
  }
  if (getenv("QEL_BINARY_DIR") == nullptr) {
    fprintf(stderr, "stack_bench: set QEL_BINARY_DIR to the build directory\n");
    return 2;
  }
  auto want = [&](const char* name) { return only.empty() || only.count(name) != 0; };
  NetFixture net;
  if (!net.ok()) {
    fprintf(stderr, "network: %s\n", net.error().c_str());
    return 1;
  }
  qel::testnet::SoftAdapter adapter(net);
  if (!adapter.ok()) {
    fprintf(stderr, "adapter: %s\n", adapter.error().c_str());
    return 1;
  }
  net.set_env("QEL_BANNER", "0");
  Bench b(net, seconds, repeat, detail);
  std::vector<Process> spinners;
  for (int i = 0; i < busy; i++) spinners.push_back(net.start(Role::dut, {"sh", "-c", "while :; do :; done"}));
  printf("load average before: %s; %d s per run, median of %d%s\n", loadavg().c_str(), seconds, repeat,
         busy ? (", " + std::to_string(busy) + " spinning processes in dut").c_str() : "");
  printf("%-30s %12s %12s %-8s %6s  %-10s %s\n", "", "qelrun", "kernel", "unit", "ratio", "goal",
         "[qelrun/kernel per run]");
  if (want("tcppp")) b.ping_pong(true);
  if (want("udppp")) b.ping_pong(false);
  if (want("tp")) b.throughput();
  if (want("redis")) {
    b.redis(true);
    b.redis(false);
  }
  if (want("iperf")) {
    b.iperf(false);
    b.iperf(true);
  }
  if (want("fetch")) b.fetch();
  if (want("epoll")) b.epoll(1000);
  if (want("wrk")) b.wrk({100, 1000, 2000});
  if (want("threads")) b.threads();
  printf("load average after: %s\n", loadavg().c_str());
  return 0;
}
