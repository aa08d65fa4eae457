// The stack over the software adapter beside the dut's own kernel, both
// driven from the peer namespace with crafted frames and kernel sockets
// (wire_peer.py): fragmented datagrams, sources nobody holds, a neighbour
// whose MAC changes, host route shapes, and broadcasts. Each table row is
// run against the stack (stack_echo, or the stack in a child of the test)
// and, where the kernel has an answer of its own, against a kernel socket
// in dut on the same adapter.
#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bsd/dev/if_hstk_priv.h"
#include "bsd/kern/unet_api.h"
#include "bsd/net/route.h"
#include "drv_host_side.h"
#include "netfixture.h"
#include "softadapter.h"
#include "../stack/pkt.h"

using namespace qel::testnet;
using pkt::Bytes;
using pkt::ip4;

namespace {

constexpr Millis kScriptTime{120000};
constexpr uint16_t kStackPort = 9100;   // stack_echo
constexpr uint16_t kKernelPort = 9101;  // the dut kernel's echo

struct Testnet {
  Testnet() {
    if (!net.ok()) {
      error = net.error();
      return;
    }
    sa = std::make_unique<SoftAdapter>(net);
    if (!sa->ok()) error = sa->error();
  }
  bool ok() const { return error.empty(); }
  NetFixture net;
  std::unique_ptr<SoftAdapter> sa;
  std::string error;
};

bool printed_ready(Process &p) {
  return wait_until([&] { return p.out().find("ready\n") != std::string::npos || !p.running(); }, Millis(30000)) &&
         p.running();
}

// stack_echo on kStackPort (wildcard) and the dut kernel's echo on kKernelPort.
struct Echoes {
  explicit Echoes(NetFixture &net)
      : stack(net.start(Role::dut, {STACK_ECHO_PATH, "--udp-echo", std::to_string(kStackPort)},
                        {"HSTK_AGENT_CONNECT=0"})),
        kernel(net.start(Role::dut, {PYTHON, WIRE_PEER, "echo", std::to_string(kKernelPort)})) {}
  bool ready() { return printed_ready(stack) && printed_ready(kernel); }
  std::string why() { return "stack_echo: " + stack.err() + "\nkernel echo: " + kernel.err(); }
  ~Echoes() {
    kernel.stop();
    stack.stop();
  }
  Process stack, kernel;
};

// Runs wire_peer.py in the peer namespace; its lines, split into words.
std::vector<std::vector<std::string>> peer_script(NetFixture &net, const std::vector<std::string> &args) {
  std::vector<std::string> argv = {PYTHON, WIRE_PEER};
  argv.insert(argv.end(), args.begin(), args.end());
  Process p = net.start(Role::peer, argv);
  Outcome o = p.wait(kScriptTime);
  EXPECT_TRUE(o.ok()) << o.message << "\n" << p.err();
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(p.out());
  for (std::string line; std::getline(in, line);) {
    std::istringstream w(line);
    std::vector<std::string> words;
    for (std::string x; w >> x;) words.push_back(x);
    if (!words.empty()) rows.push_back(words);
  }
  return rows;
}

std::string find(const std::vector<std::vector<std::string>> &rows, const std::string &a, const std::string &b) {
  for (const auto &r : rows)
    if (r.size() >= 3 && r[0] == a && r[1] == b) return r[2];
  return "(no line)";
}

}  // namespace

// Fragmented datagrams to a stack socket over the adapter are reassembled
// and echoed by the stack, as by the kernel, in any order and up to the
// stack's limits; the host answers nothing for the stack's port (no ICMP
// port unreachable).
TEST(DriverWire, FragmentedDatagramsReachTheStack) {
  Testnet t;
  ASSERT_TRUE(t.ok()) << t.error;
  Echoes e(t.net);
  ASSERT_TRUE(e.ready()) << e.why();
  auto rows = peer_script(t.net, {"frag", t.net.dut_ip(), std::to_string(kStackPort), std::to_string(kKernelPort)});
  for (const char *shape : {"in-order", "first-last", "reversed", "tiny", "8000"}) {
    EXPECT_EQ(find(rows, shape, std::to_string(kKernelPort)), "echoed") << shape << ", kernel";
    EXPECT_EQ(find(rows, shape, std::to_string(kStackPort)), "echoed") << shape << ", stack";
  }
  // 26 fragments: beyond the stack's limit of fragments per datagram (16),
  // within the kernel's.
  EXPECT_EQ(find(rows, "many", std::to_string(kKernelPort)), "echoed");
  EXPECT_EQ(find(rows, "many", std::to_string(kStackPort)), "lost");
  EXPECT_EQ(find(rows, "unreachable", std::to_string(kStackPort)), "0");
  EXPECT_EQ(find(rows, "unreachable", std::to_string(kKernelPort)), "0");
}

// Datagrams from on-link sources nobody holds leave their replies waiting
// for the host's answer; a real peer's echo right behind them is served at
// once: it comes back while the host is still resolving those sources
// (their neighbour entries incomplete, for a minute here), where waiting
// for the host would have held it until the host gave up on them.
TEST(DriverWire, UnresolvableSourcesDoNotDelayARealEcho) {
  Testnet t;
  ASSERT_TRUE(t.ok()) << t.error;
  ASSERT_TRUE(
      t.net.run(Role::dut, {"sysctl", "-qw", "net.ipv4.neigh.qsa0.retrans_time_ms=20000"}, Millis(10000)).ok());
  Echoes e(t.net);
  ASSERT_TRUE(e.ready()) << e.why();
  const int kSources = 20;
  auto rows = peer_script(t.net, {"spoof", t.net.dut_ip(), std::to_string(kStackPort), std::to_string(kSources),
                                  "198.18.0.100"});
  int warm = 0, real = 0;
  for (const auto &r : rows) {
    if (r.size() == 2 && r[0] == "warm") {
      EXPECT_EQ(r[1], "echoed") << "the warm-up echo";
      warm++;
    }
    if (r.size() != 4 || r[0] != "real") continue;
    EXPECT_EQ(r[2], "echoed") << "round " << r[1] << " (" << r[3] << " ms)";
    real++;
  }
  EXPECT_EQ(warm, 1);
  EXPECT_EQ(real, 3);
  Process neigh = t.net.start(Role::dut, {"ip", "-4", "neigh", "show", "dev", "qsa0"});
  ASSERT_TRUE(neigh.wait(Millis(10000)).ok());
  std::istringstream in(neigh.out());
  int incomplete = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream w(line);
    std::string addr;
    w >> addr;
    for (int k = 0; k < kSources; k++)
      if (addr == "198.18.0." + std::to_string(100 + k) && line.find("INCOMPLETE") != std::string::npos)
        incomplete++;
  }
  EXPECT_EQ(incomplete, kSources) << "the host's neighbour entries after the echoes:\n" << neigh.out();
}

// The peer's MAC changes and a gratuitous ARP announces it: the dut kernel
// follows, and so does the stack (through the host's neighbour table).
TEST(DriverWire, ANeighboursNewMacIsFollowed) {
  Testnet t;
  ASSERT_TRUE(t.ok()) << t.error;
  Echoes e(t.net);
  ASSERT_TRUE(e.ready()) << e.why();
  auto rows = peer_script(t.net, {"garp", t.net.dut_ip(), std::to_string(kStackPort), std::to_string(kKernelPort),
                                  "--mac", "02:00:c6:12:00:99", t.net.peer_ip()});
  for (uint16_t port : {kKernelPort, kStackPort}) {
    EXPECT_EQ(find(rows, "before", std::to_string(port)), "echoed") << port;
    EXPECT_EQ(find(rows, "after", std::to_string(port)), "echoed") << port;
  }
}

// Subnet and limited broadcasts reach a wildcard-bound stack socket over
// the adapter, as they reach the kernel's.
TEST(DriverWire, BroadcastsReachAWildcardSocket) {
  Testnet t;
  ASSERT_TRUE(t.ok()) << t.error;
  Echoes e(t.net);
  ASSERT_TRUE(e.ready()) << e.why();
  auto rows = peer_script(t.net, {"bcast", "198.18.0.255", t.net.dut_ip(), std::to_string(kStackPort),
                                  std::to_string(kKernelPort)});
  for (uint16_t port : {kKernelPort, kStackPort})
    for (const char *kind : {"subnet", "limited"})
      EXPECT_EQ(find(rows, kind, std::to_string(port)), "echoed") << kind << ", port " << port;
}

// Host route shapes to an address of the peer, mirrored into the stack:
// its flags come from the next hop, and a datagram sent by the stack
// arrives where the kernel's does.
TEST(DriverWire, HostRouteShapes) {
  Testnet t;
  ASSERT_TRUE(t.ok()) << t.error;
  NetFixture &net = t.net;
  ASSERT_TRUE(net.run(Role::peer, {"ip", "addr", "add", "198.18.9.9/32", "dev", "peer0"}, Millis(10000)).ok());
  Outcome o = net.run_in(
      Role::dut,
      [&] {
        setenv("HSTK_AGENT_CONNECT", "0", 1);
        EXPECT_EQ(drvnet::qel_start(), 0);
        unet_init();
        if (bsd::use_hstk != 1) return 1;
        pkt::Sock s;
        EXPECT_EQ(s.bind(ip4(net.dut_ip()), 9200), 0);
        int kfd = drvnet::udp_socket();
        std::optional<int> pfd = net.in_thread(Role::peer, [] { return drvnet::udp_socket(9300); });
        EXPECT_TRUE(pfd && *pfd >= 0);
        struct Row {
          const char *shape;  // after "ip route add 198.18.9.9/32"
          bool host_takes;
          bool gateway;
        };
        const Row rows[] = {
            {"dev qsa0 scope global", true, false},
            {"dev qsa0 scope link", true, false},
            {"via 198.18.0.2 dev qsa0 scope global", true, true},
            {"via 198.18.0.2 dev qsa0 scope link", false, false},
        };
        for (const Row &r : rows) {
          SCOPED_TRACE(r.shape);
          drvnet::run_cmd({"ip", "route", "del", "198.18.9.9/32"});
          std::vector<std::string> add = {"ip", "route", "add", "198.18.9.9/32"};
          std::istringstream w(r.shape);
          for (std::string x; w >> x;) add.push_back(x);
          EXPECT_EQ(drvnet::run_cmd(add) == 0, r.host_takes);
          // The stack's route, as the monitor mirrors it.
          int flags = -1;
          auto stack_flags = [&] {
            bsd::sockaddr_in sin = pkt::sa_in(ip4("198.18.9.9"), 0);
            bsd::rtentry *rt = bsd::rtalloc1(reinterpret_cast<bsd::sockaddr *>(&sin), 0, 0);
            if (!rt) return -1;
            int f = (rt->rt_flags & bsd::RTF_HOST) ? static_cast<int>(rt->rt_flags & bsd::RTF_GATEWAY) : -1;
            RTFREE_LOCKED(rt);
            return f;
          };
          int want = r.host_takes ? (r.gateway ? bsd::RTF_GATEWAY : 0) : -1;
          EXPECT_TRUE(wait_until([&] { return (flags = stack_flags()) == want; }, Millis(30000)))
              << "stack route flags " << flags << ", want " << want;
          Bytes from_stack = pkt::pattern(40, 1), from_kernel = pkt::pattern(41, 2);
          int sent_stack = s.sendto(from_stack, ip4("198.18.9.9"), 9300);
          int sent_kernel = drvnet::send_to(kfd, "198.18.9.9", 9300, from_kernel);
          EXPECT_EQ(sent_stack == 0, r.host_takes) << "stack send " << sent_stack;
          EXPECT_EQ(sent_kernel == 0, r.host_takes) << "kernel send " << sent_kernel;
          if (!r.host_takes || !pfd) continue;
          std::vector<Bytes> got;
          for (int i = 0; i < 2; i++)
            if (std::optional<Bytes> b = drvnet::recv_within(*pfd, 30000)) got.push_back(*b);
          EXPECT_EQ(got.size(), 2u);
          for (const Bytes &b : got) EXPECT_TRUE(b == from_stack || b == from_kernel);
        }
        drvnet::close_fd(kfd);
        if (pfd) drvnet::close_fd(*pfd);
        std::fflush(stdout);
        return ::testing::Test::HasFailure() ? 1 : 0;
      },
      Millis(90000), "route shapes");
  EXPECT_TRUE(o.ok()) << o.message;
}
