/*
 * Runs a test body in a forked child on a made-up host and hands its exit status and output back
 * to the parent. in_child forks; the child has build_host fill the fake adapter and write a
 * temporary tree, then starts the stack, runs discovery and the body, and removes the tree. The
 * tree's root and the adapter are state of the child process, so set_active_slave and the lookup
 * helpers belong inside a body.
 */
#include "drv_support.h"

#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "bsd/sys/sysctl.h"
#include "os_host/os_monitor.h"

namespace drv {

namespace {

uint32_t net_of(const char *dotted) { return pkt::ip4(dotted); }
using bsd::htonl;
using bsd::htons;
using bsd::ntohs;

std::string tree_root;

void write_file(const std::string &path, const std::string &text) {
  std::string full = tree_root + "/" + path;
  // Makes each parent directory in turn: proc/net/route needs proc and then proc/net below the
  // root. The result of mkdir is ignored because an earlier file may have made the directory
  // already.
  for (size_t p = full.find('/', tree_root.size() + 1); p != std::string::npos; p = full.find('/', p + 1))
    mkdir(full.substr(0, p).c_str(), 0755);
  std::ofstream(full) << text;
}

int rm_entry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

void build_host(const Host &host) {
  fake::reset();
  fake::Adapter &a = fake::adapter();
  for (const fake::Mac &m : host.boards) a.add_board(m);
  for (const Host::Addr &x : host.addrs) a.add_ifaddr(x.name, x.board, x.addr.c_str(), x.masklen);
  a.list_error = host.list_error;
  char dir[] = "/tmp/qel_drv_host.XXXXXX";
  tree_root = mkdtemp(dir);
  // write_file truncates, so route lines are gathered behind one header row and written once,
  // after the loop; writing them one by one would keep just the last.
  std::string routes = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  for (const Host::File &f : host.files) {
    if (f.path == "proc/net/route")
      routes += f.text;
    else
      write_file(f.path, f.text);
  }
  write_file("proc/net/route", routes);
  bsd::os_set_host_root(tree_root.c_str());
}

}  // namespace

void Host::route(const std::string &ifname, const char *dst, int masklen, const char *gw, unsigned flags) {
  // A shift by 32 is undefined, so length 0 is handled apart. Length 24 gives 0xffffff00 in
  // network order, which a little-endian machine prints as 00FFFFFF.
  uint32_t mask = masklen ? htonl(0xffffffffu << (32 - masklen)) : 0;
  char line[160];
  std::snprintf(line, sizeof line, "%s\t%08X\t%08X\t%04X\t0\t0\t0\t%08X\t0\t0\t0\n", ifname.c_str(), net_of(dst),
                net_of(gw), flags, mask);
  files.push_back({"proc/net/route", line});
}

void Host::netdev(const std::string &name, int ifindex, int iflink) {
  file("sys/class/net/" + name + "/ifindex", std::to_string(ifindex) + "\n");
  file("sys/class/net/" + name + "/iflink", std::to_string(iflink) + "\n");
}

Host standard_host() {
  Host h;
  h.boards = {kMacA, kMacB1, kMacB2};
  h.addrs = {{"qx0", 0, "198.18.0.1", 24},
             {"qx0:1", 0, "198.18.0.10", 24},
             {"qx0.100", 0, "198.18.100.1", 24},
             {"qbond0", 1, "198.18.1.1", 24},
             {"qbond0.200", 1, "198.18.200.1", 24}};
  h.route("qx0", "198.18.0.0", 24, "0.0.0.0", 0x1);
  h.route("qx0", "0.0.0.0", 0, "198.18.0.254", 0x3);
  h.route("qx0.100", "198.18.100.0", 24, "0.0.0.0", 0x1);
  h.route("qbond0", "198.18.1.0", 24, "0.0.0.0", 0x1);
  h.route("qbond0.200", "198.18.200.0", 24, "0.0.0.0", 0x1);
  h.route("eno9", "10.9.0.0", 16, "0.0.0.0", 0x1);
  h.netdev("qx0", 2, 2);
  h.netdev("qbond0", 5, 5);
  // The lower index 5 is qbond0's own, which puts this VLAN on top of the bond; the other devices
  // name themselves.
  h.netdev("qbond0.200", 6, 5);
  h.netdev("qs0", 7, 7);
  h.netdev("qs1", 8, 8);
  h.file("sys/class/net/bonding_masters", "qbond0\n");
  h.file("sys/class/net/qbond0/bonding/mode", "active-backup 1\n");
  h.file("sys/class/net/qbond0/bonding/active_slave", "qs1\n");
  h.file("proc/net/bonding/qbond0",
         "Bonding Mode: fault-tolerance (active-backup)\n"
         "Currently Active Slave: qs1\n\n"
         "Slave Interface: qs0\nMII Status: up\nPermanent HW addr: 02:00:00:00:0b:01\n\n"
         "Slave Interface: qs1\nMII Status: up\nPermanent HW addr: 02:00:00:00:0b:02\n");
  return h;
}

void set_active_slave(const std::string &slave) {
  write_file("sys/class/net/qbond0/bonding/active_slave", slave + "\n");
}

ChildResult in_child(const Host &host, const std::function<void()> &body, int timeout_s) {
  // Text still buffered at the fork would be copied into the child and printed a second time.
  std::fflush(stdout);
  std::fflush(stderr);
  char path[] = "/tmp/qel_drv_out.XXXXXX";
  int out = mkstemp(path);
  ChildResult r;
  pid_t pid = fork();
  if (pid == 0) {
    // SIGALRM's default action kills the child, which the parent reports as 128 + 14 = 142.
    alarm(static_cast<unsigned>(timeout_s));
    dup2(out, 1);
    build_host(host);
    setenv("QEL_NO_PROGRESS_THREAD", "1", 1);
    setenv("HSTK_AGENT_CONNECT", "0", 1);
    pkt::start_stack();
    bsd::hstk_shim_init();
    // A listing error set by the host is meant for discovery alone; cleared here, it no longer
    // fails listings made during the body.
    fake::adapter().list_error = 0;
    body();
    if (::testing::Test::HasFailure()) {
      std::string pcap = std::string(path) + ".pcap";
      fake::write_pcap(pcap);
      std::printf("adapter traffic written to %s\n", pcap.c_str());
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // FTW_DEPTH visits a directory's contents before the directory, as remove needs it empty. A
    // child killed by a signal never gets here and leaves its tree behind.
    nftw(tree_root.c_str(), rm_entry, 8, FTW_DEPTH | FTW_PHYS);
    // _exit skips the exit handlers inherited from the parent and does not flush stdio, hence the
    // explicit flushes above.
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  // Opened anew to read from the start: the descriptor out shares its offset with the child, whose
  // writes moved it.
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  r.out = ss.str();
  close(out);
  unlink(path);
  return r;
}

void run(const Host &host, const std::function<void()> &body, int timeout_s) {
  ChildResult r = in_child(host, body, timeout_s);
  EXPECT_EQ(r.status, 0) << "child output:\n" << r.out;
}

// ---- inside a child -------------------------------------------------------------------------------

bsd::ifnet *ifp(const char *name) { return bsd::hstk_if_lookup_byname(name); }

bsd::dev *dev_of(const char *name) {
  bsd::ifnet *i = ifp(name);
  return i ? bsd::ifp_dev(i) : nullptr;
}

bsd::inpcb *inp_of(const pkt::Sock &s) { return bsd::sotoinpcb(s.so()); }

long hstk_inuse() { return bsd::M_HSTK->ks_inuse; }

std::vector<fake::Filter> filters(int board) {
  fake::Endpoint *ep = fake::adapter().open_ep(board);
  if (!ep) return {};
  // Taken only after open_ep has returned, since open_ep locks the same non-recursive mutex. The
  // caller gets a copy of the filters.
  std::lock_guard<std::mutex> g(fake::adapter().mu);
  return ep->filters;
}

fake::Filter udp_filter(const char *addr, uint16_t port, uint16_t vlan_id, uint16_t tag) {
  // The VLAN is in host order with the top three bits set, as qel_filter_add stores it: ID 100
  // becomes 0xe064. The port stays in network order.
  return fake::Filter{17, static_cast<uint16_t>(vlan_id ? (vlan_id | 0xe000) : 0), net_of(addr), htons(port), tag};
}

fake::Filter tcp_filter(const char *addr, uint16_t port, uint16_t vlan_id) {
  fake::Filter f = udp_filter(addr, port, vlan_id);
  f.proto = 6;
  return f;
}

int sysctl_set(const std::string &setting) { return bsd::kernel_sysctl_set_keyval(setting.c_str()); }

int progress() { return bsd::hstk_if_progress(); }

}  // namespace drv

namespace fake {
// GoogleTest finds this by argument-dependent lookup, so it must live in Filter's own namespace.
void PrintTo(const Filter &f, std::ostream *os) {
  *os << "{proto " << f.proto << " vlan " << (f.vlan & 0xfff) << " " << pkt::ip4s(f.addr) << ":"
      << bsd::ntohs(f.port) << " tag " << f.tag << "}";
}
}  // namespace fake
