// Test network: hosts in network namespaces that a test builds for itself.
//
//   dut   the system under test; the software adapter's TAP appears here and
//         holds dut_ip() (until then dut has only lo)
//   wire  the adapter's end of the link (wire0, and wire1 with two boards)
//   peer  a plain Linux host holding peer_ip() on peer0
//   dut2  with two boards only: the second system under test
//
// One board:   wire0 (wire) <-veth-> peer0 (peer)
// Two boards:  wire0 <-veth-> wire0b, wire1 <-veth-> wire1b, peerb <-veth->
//              peer0 (peer); br0 in wire joins wire0b, wire1b and peerb.
// Plain:       dut0 (dut, holding dut_ip()) <-veth-> peer0 (peer); no wire
//              namespace, no adapter. The dut kernel keeps off dut_ip()'s
//              traffic (the address's local route is deleted), so that a
//              stack on a packet socket over dut0 answers for it alone.
//
// Namespace names carry the owning process id (qt<pid>_<n>_<role>) so that
// tests may run in parallel and a sweep removes only what a dead process
// left. Interfaces exist only inside the namespaces, never in the caller's.
// The fixed-prefix network of scripts/testnet is never swept.
//
// Every call reports failure in its return value with a message that says
// what ran where; nothing throws.
//
//   NetFixture net;                         // NetFixture net({.boards = 2});
//   ASSERT_TRUE(net.ok()) << net.error();
//   net.set_env("SOME_DIR", net.dir());      // for every program started later
//   Process d = net.start(Role::wire, {"daemon", "--flag"});
//   Outcome o = net.run(Role::peer, {"/usr/bin/python3", script}, 10s);
//   ASSERT_TRUE(o.ok()) << o.message;
//   int fd = net.socket_in(Role::wire, AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
//
// Programs and functions run in forked children that joined the namespace
// (with /sys remounted for it, as `ip netns exec` does); they get the
// fixture's variables (env()), including KOP_CYCLES_PER_SECOND. Teardown
// (destructor, or SIGTERM/SIGINT of the test process) kills everything
// running in the namespaces and removes them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qel::testnet {

class Process;
class NetFixture;
Process start_in_netns(const std::string& ns, const std::vector<std::string>& argv,
                       const std::vector<std::string>& env, const std::string& log_dir,
                       const std::string& label);

using Millis = std::chrono::milliseconds;

// How a function or program run ended.
struct Outcome {
  enum class Kind { exited, signaled, timed_out, failed };
  Kind kind = Kind::failed;
  int code = -1;        // exit status (exited) or signal number (signaled)
  std::string message;  // what ran where and how it ended, for test output

  bool ok() const { return kind == Kind::exited && code == 0; }
  bool exited_with(int status) const { return kind == Kind::exited && code == status; }
};

// A program started in a namespace, in its own process group, with standard
// input from /dev/null and standard output and error captured to files. It
// dies with the thread that started it (PR_SET_PDEATHSIG), so a killed test
// leaves no program running. Destroying a running Process kills its group.
class Process {
 public:
  Process() = default;
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }
  bool running();
  // Waits at most `timeout` for the program to end. On time-out the program
  // keeps running (stop() or the destructor end it).
  Outcome wait(Millis timeout);
  // SIGTERM to the group, SIGKILL after `grace`; returns how it ended.
  Outcome stop(Millis grace = Millis(2000));
  bool signal(int sig);
  std::string out() const;  // standard output so far
  std::string err() const;  // standard error so far
  const std::string& out_path() const { return out_path_; }
  const std::string& err_path() const { return err_path_; }
  const std::string& what() const { return what_; }

 private:
  friend class NetFixture;
  friend Process start_in_netns(const std::string&, const std::vector<std::string>&,
                                const std::vector<std::string>&, const std::string&,
                                const std::string&);
  void reap(int status);
  void release();
  std::string describe_end() const;

  int pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> status_;  // wait status once reaped
  std::string start_error_;    // the program never ran
  std::string what_;           // "'prog' in <ns>"
  std::string out_path_, err_path_;
};

// Runs fn in a forked child that joined namespace `ns` (network, with its own
// /sys); fn's return value is the child's exit status. On time-out the child
// is killed. `what` names the function in messages.
Outcome run_in_netns(const std::string& ns, const std::function<int()>& fn, Millis timeout,
                     const std::string& what = "function");

// Starts argv[0] (searched in PATH) in namespace `ns` with the caller's
// environment plus `env` (NAME=VALUE entries, later ones win). Output goes to
// <log_dir>/<label>.<k>.out and .err.
Process start_in_netns(const std::string& ns, const std::vector<std::string>& argv,
                       const std::vector<std::string>& env, const std::string& log_dir,
                       const std::string& label = {});

// Opens the namespace and makes the calling thread join it. Returns an empty
// string on success, else the reason.
std::string join_netns(const std::string& ns);

// Runs fn on a short-lived thread that joined `ns` (network only) and returns
// its result; nullopt when the namespace could not be joined (reason in
// *error). Sockets created there stay in that namespace and may be used from
// any thread afterwards.
template <class F>
auto in_netns_thread(const std::string& ns, F&& fn, std::string* error = nullptr)
    -> std::optional<decltype(fn())> {
  std::optional<decltype(fn())> result;
  std::string why;
  std::thread t([&] {
    why = join_netns(ns);
    if (why.empty()) result.emplace(fn());
  });
  t.join();
  if (error) *error = why;
  return result;
}

// TSC ticks per second for KOP_CYCLES_PER_SECOND: the caller's own
// KOP_CYCLES_PER_SECOND when set and nonzero, else measured once per process.
std::uint64_t cycles_per_second();

// Polls pred with a short back-off until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& pred, Millis timeout);

// Waits at most `timeout` for process `pid` (anyone's child) to end; true
// when it has, or is already gone.
bool wait_process_end(int pid, Millis timeout);

// Removes namespaces (and the programs still in them) and log directories of
// the fixture pattern whose owning process is gone. Names of removed
// namespaces are appended to *removed when given. Returns how many.
int sweep(std::vector<std::string>* removed = nullptr);

bool netns_exists(const std::string& ns);

enum class Role { dut, dut2, wire, peer };

struct NetOptions {
  int boards = 1;      // 1 or 2
  bool plain = false;  // a plain veth from dut to peer (one board only)
  int dut_ifindex = 0;  // plain only: the index of dut0 (0: the kernel's choice)
};

class NetFixture {
 public:
  // Addresses inside the fixture's namespaces (every fixture has its own
  // copy of this network, so the numbers are fixed).
  static constexpr const char* kDutIp = "198.18.0.1";
  static constexpr const char* kPeerIp = "198.18.0.2";
  static constexpr const char* kDut2Ip = "198.18.0.3";
  static constexpr int kPrefixLen = 24;
  static constexpr std::array<std::uint8_t, 6> kPeerMac = {0x02, 0x00, 0xc6, 0x12, 0x00, 0x02};
  static constexpr const char* kPeerIf = "peer0";
  static constexpr const char* kDutIf = "dut0";  // plain networks only

  explicit NetFixture(NetOptions opts = {});
  ~NetFixture();
  NetFixture(const NetFixture&) = delete;
  NetFixture& operator=(const NetFixture&) = delete;

  // False when building the network failed; error() says why. Whatever was
  // made is removed by the destructor either way.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  int boards() const { return opts_.boards; }
  bool plain() const { return opts_.plain; }
  // The dut's end of a plain network's veth.
  const char* dut_ifname() const { return kDutIf; }
  const std::string& ns(Role r) const;
  std::string ns_path(Role r) const { return "/run/netns/" + ns(r); }
  const char* dut_ip() const { return kDutIp; }
  const char* dut2_ip() const { return kDut2Ip; }
  const char* peer_ip() const { return kPeerIp; }
  int prefix_len() const { return kPrefixLen; }
  const std::array<std::uint8_t, 6>& peer_mac() const { return kPeerMac; }
  const char* peer_ifname() const { return kPeerIf; }
  // The adapter's end of the link for a board (0 or 1), in the wire namespace.
  std::string wire_ifname(int board = 0) const { return "wire" + std::to_string(board); }
  // Private directory for logs and anything a test keeps beside them (for
  // example a device-node directory); removed at teardown.
  const std::string& dir() const { return dir_; }

  // Variables every started program gets: DUT_NS, PEER_NS, WIRE_NS, DUT_IP,
  // PEER_IP, PREFIX_LEN, PEER_MAC, KOP_CYCLES_PER_SECOND (and DUT2_NS,
  // DUT2_IP with two boards; DUT_IF and no WIRE_NS when plain), plus those
  // added with set_env.
  const std::vector<std::string>& env() const { return env_; }
  void set_env(const std::string& name, const std::string& value);

  Process start(Role where, const std::vector<std::string>& argv,
                const std::vector<std::string>& extra_env = {}, const std::string& label = {});
  // start + wait; kills the program on time-out.
  Outcome run(Role where, const std::vector<std::string>& argv, Millis timeout,
              const std::vector<std::string>& extra_env = {});
  Outcome run_in(Role where, const std::function<int()>& fn, Millis timeout,
                 const std::string& what = "function") {
    return run_in_netns(ns(where), fn, timeout, what);
  }
  template <class F>
  auto in_thread(Role where, F&& fn, std::string* error = nullptr) {
    return in_netns_thread(ns(where), std::forward<F>(fn), error);
  }
  // socket(2) inside a namespace; -errno on failure.
  int socket_in(Role where, int domain, int type, int protocol);

  // Removes everything now (the destructor does it otherwise). Idempotent.
  void teardown();

 private:
  std::string build();
  // `parent`, when given, is the namespace the new one is made from (it
  // passes on its tcp_child_ehash_entries).
  std::string make_namespace(const std::string& name, const std::string& parent = {});

  NetOptions opts_;
  std::string error_;
  std::string base_;  // qt<pid>_<n>
  std::string dir_;
  std::array<std::string, 4> names_;
  std::vector<std::string> env_;
  int slot_ = -1;  // in the signal-teardown registry
  bool torn_down_ = false;
};

}  // namespace qel::testnet
