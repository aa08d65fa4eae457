// Support for the interface driver's tests over the fake adapters.
//
// The driver discovers adapters once per process and never closes what it
// opened, so every test runs in a forked child that builds its host (fake
// boards and adapter addresses, and a host tree of route, bond and
// interface files the monitor reads), starts a fresh stack without a
// progress thread (the test is the clock), runs discovery and then the
// test's body. The child's assertions print there and fail the parent's
// test; its standard output comes back for checks of printed messages.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../stack/pkt.h"
#include "bsd/dev/if_hstk_priv.h"
#include "fake_adapter.h"

namespace drv {

using pkt::Bytes;
using pkt::ip4;

inline const fake::Mac kMacA{0x02, 0, 0, 0, 0x0a, 0x01};
inline const fake::Mac kMacB1{0x02, 0, 0, 0, 0x0b, 0x01};
inline const fake::Mac kMacB2{0x02, 0, 0, 0, 0x0b, 0x02};

// A host to start the stack on: fake boards and their interface addresses
// (in the host's order), and files under the host root.
struct Host {
  std::vector<fake::Mac> boards;
  struct Addr {
    std::string name;
    int board;
    std::string addr;
    int masklen;
  };
  std::vector<Addr> addrs;
  struct File {
    std::string path;  // below the host root
    std::string text;
  };
  std::vector<File> files;
  int list_error = 0;  // the adapter list fails at discovery

  // A route line of proc/net/route (addresses dotted, flags as the file has them).
  void route(const std::string &ifname, const char *dst, int masklen, const char *gw, unsigned flags);
  void file(const std::string &path, const std::string &text) { files.push_back({path, text}); }
  // An interface in sys/class/net with its index and lower device's index.
  void netdev(const std::string &name, int ifindex, int iflink);
};

// Board 0 (kMacA): qx0 198.18.0.1/24, its alias qx0:1 198.18.0.10/24 and
// the VLAN qx0.100 198.18.100.1/24. Boards 1 and 2 (kMacB1, kMacB2): the
// slaves qs0 and qs1 of the active-backup bond qbond0 198.18.1.1/24 (qs1
// active), with the VLAN qbond0.200 198.18.200.1/24 on it. Host routes: the
// four subnets, a default route through 198.18.0.254 on qx0 and a route of
// a non-adapter interface.
Host standard_host();
// The bond's active slave as the bonding driver would report it now.
void set_active_slave(const std::string &slave);

struct ChildResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;  // standard output of the child
};

// Runs body in a forked child with a fresh stack on host; killed after
// timeout_s seconds (a wait that never ends shows as SIGALRM).
ChildResult in_child(const Host &host, const std::function<void()> &body, int timeout_s = 60);
// The same, expecting the child to pass.
void run(const Host &host, const std::function<void()> &body, int timeout_s = 60);

// ---- inside a child -------------------------------------------------------------------------------

bsd::ifnet *ifp(const char *name);
bsd::dev *dev_of(const char *name);
bsd::inpcb *inp_of(const pkt::Sock &s);
// Outstanding allocations of the driver's malloc type.
long hstk_inuse();
// The filters of a board's active endpoint (empty when it has none).
std::vector<fake::Filter> filters(int board);
fake::Filter udp_filter(const char *addr, uint16_t port, uint16_t vlan_id = 0, uint16_t tag = 0);
fake::Filter tcp_filter(const char *addr, uint16_t port, uint16_t vlan_id = 0);
// Sets a sysctl of the stack from its text form (name=value); 0 or errno.
int sysctl_set(const std::string &setting);
// Receive passes of the progress thread until n frames came or none is left.
int progress();

}  // namespace drv

// Printable filters in assertion messages.
namespace fake {
void PrintTo(const Filter &f, std::ostream *os);
}
