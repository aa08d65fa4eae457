// The three-namespace test network: building it, tearing it down, and
// tearing it down also when the test process is ended by SIGTERM or SIGINT.
#include "netfixture.h"
#include "netns_internal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace qel::testnet {

namespace {

constexpr Millis kToolTimeout{60000};  // generous: `ip` waits on the host-wide lock that every namespace being made or removed takes

// Namespace paths of live fixtures, readable from a signal handler: fixed
// storage, published with an atomic flag.
struct Slot {
  std::atomic<bool> used{false};
  char paths[4][96];
};
Slot g_slots[32];
std::mutex g_slots_mutex;
std::atomic<bool> g_handlers_installed{false};

void signal_teardown(int sig) {
  // Only system calls here: the programs die with us (PR_SET_PDEATHSIG),
  // the names go now, the log directories go with the next sweep.
  for (auto& s : g_slots) {
    if (!s.used.load(std::memory_order_acquire)) continue;
    for (auto& p : s.paths) {
      if (!p[0]) continue;
      umount2(p, MNT_DETACH);
      unlink(p);
    }
  }
  // SA_RESETHAND restored the default action; SA_NODEFER lets it act now.
  raise(sig);
}

void install_handlers() {
  if (g_handlers_installed.exchange(true)) return;
  for (int sig : {SIGTERM, SIGINT}) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;  // the test has its own
    struct sigaction sa = {};
    sa.sa_handler = signal_teardown;
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
}

int claim_slot() {
  std::lock_guard<std::mutex> lock(g_slots_mutex);
  for (int i = 0; i < static_cast<int>(std::size(g_slots)); ++i) {
    if (g_slots[i].used.load()) continue;
    std::memset(g_slots[i].paths, 0, sizeof g_slots[i].paths);
    g_slots[i].used.store(true, std::memory_order_release);
    return i;
  }
  return -1;
}

void slot_path(int slot, int idx, const std::string& path) {
  if (slot < 0) return;
  std::lock_guard<std::mutex> lock(g_slots_mutex);
  char* dst = g_slots[slot].paths[idx];
  // Written while the handler may read it: fill the tail first, the first
  // byte last, so a reader sees either nothing or the whole path.
  std::snprintf(dst + 1, sizeof g_slots[slot].paths[idx] - 1, "%s", path.c_str() + 1);
  std::atomic_signal_fence(std::memory_order_release);
  dst[0] = path[0];
}

void release_slot(int slot) {
  if (slot < 0) return;
  std::lock_guard<std::mutex> lock(g_slots_mutex);
  g_slots[slot].used.store(false, std::memory_order_release);
}

const char* role_suffix(Role r) {
  switch (r) {
    case Role::dut: return "dut";
    case Role::dut2: return "dut2";
    case Role::wire: return "wire";
    case Role::peer: return "peer";
  }
  return "?";
}

std::string mac_text(const std::array<std::uint8_t, 6>& m) {
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return buf;
}

}  // namespace

NetFixture::NetFixture(NetOptions opts) : opts_(opts) {
  static std::atomic<unsigned> counter{0};
  base_ = "qt" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  error_ = build();
  if (error_.empty()) return;
  error_ = "test network " + base_ + ": " + error_;
}

NetFixture::~NetFixture() { teardown(); }

const std::string& NetFixture::ns(Role r) const { return names_[static_cast<int>(r)]; }

void NetFixture::set_env(const std::string& name, const std::string& value) {
  std::string key = name + "=";
  for (auto& e : env_) {
    if (e.compare(0, key.size(), key) == 0) {
      e = key + value;
      return;
    }
  }
  env_.push_back(key + value);
}

std::string NetFixture::make_namespace(const std::string& name, const std::string& parent) {
  // A leftover of this exact name belongs to a dead process that had our
  // pid: the counter makes every name unique within a process.
  if (netns_exists(name)) {
    std::string e = detail::remove_netns(name);
    if (!e.empty()) return e;
  }
  std::vector<std::string> add = {"ip", "netns", "add", name};
  if (!parent.empty()) add.insert(add.begin(), {"nsenter", "--net=/run/netns/" + parent});
  Outcome o = start_in_netns({}, add, {}, dir_, "setup").wait(kToolTimeout);
  if (!o.ok()) return o.message;
  // IPv6 off before any interface exists, so none gets a link-local address.
  o = run_in_netns(
      name,
      [] {
        if (access("/proc/sys/net/ipv6", F_OK) != 0) return 0;  // kernel without IPv6
        for (const char* f : {"/proc/sys/net/ipv6/conf/all/disable_ipv6",
                              "/proc/sys/net/ipv6/conf/default/disable_ipv6"}) {
          int fd = open(f, O_WRONLY | O_CLOEXEC);
          if (fd < 0 || write(fd, "1", 1) != 1) return 1;
          close(fd);
        }
        return 0;
      },
      kToolTimeout, "disabling IPv6");
  if (!o.ok()) return o.message;
  return {};
}

std::string NetFixture::build() {
  slot_ = claim_slot();
  if (slot_ < 0) return "too many live fixtures in one process";
  install_handlers();
  sweep();

  dir_ = detail::log_root() + "/" + base_;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  if (!std::filesystem::create_directories(dir_, ec)) return "cannot create " + dir_ + ": " + ec.message();

  for (Role r : {Role::dut, Role::wire, Role::peer, Role::dut2}) {
    if (r == Role::dut2 && opts_.boards < 2) continue;
    if (r == Role::wire && opts_.plain) continue;
    names_[static_cast<int>(r)] = base_ + "_" + role_suffix(r);
  }
  if (opts_.boards < 1 || opts_.boards > 2) return "boards must be 1 or 2";
  if (opts_.plain && opts_.boards != 1) return "a plain network has one board";
  if (opts_.dut_ifindex && !opts_.plain) return "only a plain network sets the dut's interface index";
  // The duts get TCP tables of their own, as hosts have: the kernel's
  // socket list (which the software adapter reads for every port filter)
  // is then walked over their own sockets, not over every namespace's of
  // the machine. They are made from the wire namespace, which passes the
  // table size on (where the kernel has the setting).
  const int wire_i = static_cast<int>(Role::wire);
  std::string parent;
  if (!names_[wire_i].empty()) {
    slot_path(slot_, wire_i, "/run/netns/" + names_[wire_i]);
    std::string e = make_namespace(names_[wire_i]);
    if (!e.empty()) return e;
    Outcome o = run_in_netns(
        names_[wire_i],
        [] {
          int fd = open("/proc/sys/net/ipv4/tcp_child_ehash_entries", O_WRONLY | O_CLOEXEC);
          if (fd < 0) return errno == ENOENT ? 2 : 1;
          bool ok = write(fd, "8192", 4) == 4;
          close(fd);
          return ok ? 0 : 1;
        },
        kToolTimeout, "sizing the duts' TCP tables");
    if (o.ok()) parent = names_[wire_i];
    else if (o.code != 2) return o.message;
  }
  for (int i = 0; i < 4; ++i) {
    if (names_[i].empty() || i == wire_i) continue;
    slot_path(slot_, i, "/run/netns/" + names_[i]);
    bool dut = i == static_cast<int>(Role::dut) || i == static_cast<int>(Role::dut2);
    std::string e = make_namespace(names_[i], dut ? parent : std::string());
    if (!e.empty()) return e;
  }

  const std::string& wire = ns(Role::wire);
  const std::string& peer = ns(Role::peer);
  auto ip = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    return start_in_netns({}, args, {}, dir_, "setup").wait(kToolTimeout);
  };
  std::vector<std::vector<std::string>> steps;
  for (const auto& n : names_)
    if (!n.empty()) steps.push_back({"-n", n, "link", "set", "lo", "up"});
  // Veth ends (namespace, name) whose offloads go off with the peer's.
  std::vector<std::pair<std::string, std::string>> ends;
  const std::string& dut = ns(Role::dut);
  if (opts_.plain) {
    std::vector<std::string> add = {"-n", dut, "link", "add", "name", kDutIf};
    if (opts_.dut_ifindex) add.insert(add.end(), {"index", std::to_string(opts_.dut_ifindex)});
    add.insert(add.end(), {"type", "veth", "peer", "name", kPeerIf, "netns", peer});
    steps.push_back(add);
    steps.push_back({"-n", dut, "addr", "add", std::string(kDutIp) + "/" + std::to_string(kPrefixLen), "dev",
                     kDutIf});
    ends = {{dut, kDutIf}};
  } else if (opts_.boards == 1) {
    steps.push_back({"-n", wire, "link", "add", "name", "wire0", "type", "veth", "peer", "name", kPeerIf,
                     "netns", peer});
    ends = {{wire, "wire0"}};
  } else {
    // One segment: the adapter's two ends and the peer meet at a bridge.
    steps.push_back({"-n", wire, "link", "add", "name", "br0", "type", "bridge", "stp_state", "0",
                     "forward_delay", "0", "mcast_snooping", "0"});
    for (const char* w : {"wire0", "wire1"}) {
      std::string b = std::string(w) + "b";
      steps.push_back({"-n", wire, "link", "add", "name", w, "type", "veth", "peer", "name", b});
      steps.push_back({"-n", wire, "link", "set", b, "master", "br0"});
      ends.push_back({wire, w});
      ends.push_back({wire, b});
    }
    steps.push_back({"-n", wire, "link", "add", "name", "peerb", "type", "veth", "peer", "name", kPeerIf,
                     "netns", peer});
    steps.push_back({"-n", wire, "link", "set", "peerb", "master", "br0"});
    ends.push_back({wire, "peerb"});
  }
  steps.push_back({"-n", peer, "link", "set", kPeerIf, "address", mac_text(kPeerMac)});
  steps.push_back({"-n", peer, "addr", "add", std::string(kPeerIp) + "/" + std::to_string(kPrefixLen),
                   "dev", kPeerIf});
  for (auto& step : steps) {
    Outcome o = ip(step);
    if (!o.ok()) return o.message;
  }

  // Complete frames on the wire: no checksum offload, no segmentation
  // offload, no receive coalescing, on every veth end.
  std::vector<std::string> off = {"rx", "off", "tx", "off", "tso", "off", "gso", "off", "gro", "off"};
  auto ethtool = [&](const std::string& where, const std::string& dev) {
    std::vector<std::string> argv = {"ethtool", "-K", dev};
    argv.insert(argv.end(), off.begin(), off.end());
    return start_in_netns(where, argv, {}, dir_, "setup").wait(kToolTimeout);
  };
  Outcome o = ethtool(peer, kPeerIf);
  if (!o.ok()) return o.message;
  for (const auto& [where, dev] : ends) {
    o = ethtool(where, dev);
    if (!o.ok()) return o.message;
  }

  std::vector<std::vector<std::string>> ups = {{"-n", peer, "link", "set", kPeerIf, "up"}};
  if (opts_.boards == 2) ups.push_back({"-n", wire, "link", "set", "br0", "up"});
  for (const auto& [where, dev] : ends) ups.push_back({"-n", where, "link", "set", dev, "up"});
  // Bringing the link up (re)adds the address's local route: without it
  // the dut kernel neither takes the address's datagrams nor answers ARP.
  if (opts_.plain) ups.push_back({"-n", dut, "route", "del", "local", kDutIp, "dev", kDutIf, "table", "local"});
  for (auto& step : ups) {
    o = ip(step);
    if (!o.ok()) return o.message;
  }

  set_env("DUT_NS", dut);
  if (opts_.plain)
    set_env("DUT_IF", kDutIf);
  else
    set_env("WIRE_NS", wire);
  set_env("PEER_NS", peer);
  set_env("DUT_IP", kDutIp);
  set_env("PEER_IP", kPeerIp);
  set_env("PREFIX_LEN", std::to_string(kPrefixLen));
  set_env("PEER_MAC", mac_text(kPeerMac));
  if (opts_.boards == 2) {
    set_env("DUT2_NS", ns(Role::dut2));
    set_env("DUT2_IP", kDut2Ip);
  }
  set_env("KOP_CYCLES_PER_SECOND", std::to_string(cycles_per_second()));
  return {};
}

Process NetFixture::start(Role where, const std::vector<std::string>& argv,
                          const std::vector<std::string>& extra_env, const std::string& label) {
  std::vector<std::string> env = env_;
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  if (ns(where).empty()) {
    Process none;
    none.start_error_ = where == Role::wire ? "this fixture has no wire namespace (a plain network)"
                                          : "this fixture has no dut2 namespace (two-board mode is off)";
    return none;
  }
  return start_in_netns(ns(where), argv, env, dir_, label);
}

Outcome NetFixture::run(Role where, const std::vector<std::string>& argv, Millis timeout,
                        const std::vector<std::string>& extra_env) {
  Process p = start(where, argv, extra_env);
  Outcome o = p.wait(timeout);
  if (o.kind == Outcome::Kind::timed_out) p.stop(Millis(0));
  return o;
}

int NetFixture::socket_in(Role where, int domain, int type, int protocol) {
  std::string why;
  auto fd = in_thread(
      where,
      [&] {
        int s = ::socket(domain, type, protocol);
        return s >= 0 ? s : -errno;
      },
      &why);
  return fd ? *fd : -EINVAL;
}

void NetFixture::teardown() {
  if (torn_down_) return;
  torn_down_ = true;
  // Everything still running in our namespaces first (programs, daemons
  // and their children), so that each namespace dies with its name.
  for (const auto& n : names_)
    if (!n.empty()) detail::kill_processes_in(n);
  for (const auto& n : names_)
    if (!n.empty()) detail::remove_netns(n);
  release_slot(slot_);
  slot_ = -1;
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace qel::testnet
