// The stack over the software adapter against a Linux peer: each test
// builds its own dut/wire/peer namespaces, starts the stack in a child in
// dut (the real start-up: monitor, discovery, service threads) and talks to
// it from kernel sockets in the peer namespace.
#include <atomic>
#include <memory>
#include <chrono>
#include <thread>

#include "bsd/dev/if_hstk_priv.h"
#include "bsd/kern/unet_api.h"
#include "bsd/net/route.h"
#include "bsd/netinet/hstk_hooks.h"
#include "bsd/sys/sysctl.h"
#include "drv_host_side.h"
#include "netfixture.h"
#include "softadapter.h"
#include "../stack/pkt.h"

using namespace qel::testnet;
using pkt::Bytes;
using pkt::ip4;

namespace {

constexpr Millis kChildTime{90000};

// The stack's start in the child, as a program that links it does: the
// library first, then the stack (over the adapters: UNET_IF is not set).
bool start_stack(const std::string &config = "") {
  if (!config.empty()) setenv("QEL_CONFIGFILE", config.c_str(), 1);
  setenv("HSTK_AGENT_CONNECT", "0", 1);  // no teardown agent in these namespaces
  EXPECT_EQ(drvnet::qel_start(), 0);
  unet_init();
  EXPECT_EQ(bsd::use_hstk, 1) << "no adapter found";
  return bsd::use_hstk == 1 && bsd::hstk_if_lookup_byname("qsa0") != nullptr;
}

int child_done() {
  std::fflush(stdout);
  std::fflush(stderr);
  return ::testing::Test::HasFailure() ? 1 : 0;
}

std::string write_config(NetFixture &net, const std::string &text) {
  std::string path = net.dir() + "/stack.conf";
  FILE *f = std::fopen(path.c_str(), "w");
  std::fputs(text.c_str(), f);
  std::fclose(f);
  return path;
}

std::string route_if(const char *dst, uint32_t *gateway = nullptr) {
  bsd::sockaddr_in sin = pkt::sa_in(ip4(dst), 0);
  bsd::rtentry *rt = bsd::rtalloc1(reinterpret_cast<bsd::sockaddr *>(&sin), 0, 0);
  if (!rt) return "";
  std::string name = rt->rt_ifp->if_xname;
  if (gateway)
    *gateway = (rt->rt_flags & bsd::RTF_GATEWAY) ? bsd::satosin(rt->rt_gateway)->sin_addr.s_addr : 0;
  RTFREE_LOCKED(rt);
  return name;
}

// A stack socket's echo of n datagrams, on its own thread.
struct Echo {
  Echo(pkt::Sock &s, int n) : th([&s, n, this] {
    for (int i = 0; i < n; i++) {
      pkt::Msg m = s.recv(4096, 0);
      if (m.error) {
        error = m.error;
        return;
      }
      s.sendto(m.data, m.from.sin_addr.s_addr, bsd::ntohs(m.from.sin_port));
      served++;
    }
  }) {}
  ~Echo() { th.join(); }
  std::atomic<int> served{0};
  std::atomic<int> error{0};
  std::thread th;
};

// A test's own network: namespaces and the software adapter.
struct Testnet {
  explicit Testnet(AdapterOptions opts = {}) {
    if (!net.ok()) {
      error = net.error();
      return;
    }
    sa = std::make_unique<SoftAdapter>(net, opts);
    if (!sa->ok()) error = sa->error();
  }
  bool ok() const { return error.empty(); }
  NetFixture net;
  std::unique_ptr<SoftAdapter> sa;
  std::string error;
};

// Runs body in a child in dut; its failures fail the test.
void in_dut(NetFixture &net, const std::string &what, const std::function<void()> &body) {
  Outcome o = net.run_in(
      Role::dut,
      [&] {
        body();
        return child_done();
      },
      kChildTime, what);
  EXPECT_TRUE(o.ok()) << o.message;
}

int peer_socket(NetFixture &net) {
  std::optional<int> fd = net.in_thread(Role::peer, [] { return drvnet::udp_socket(); });
  return fd ? *fd : -1;
}

}  // namespace

TEST(DriverNetns, TheStackEchoesAPeerAndTheDutKernelSeesNone) {
  Testnet t;
  ASSERT_TRUE(t.ok()) << t.error;
  NetFixture &net = t.net;
  in_dut(net, "stack echo", [&] {
    drvnet::UdpCounters before = drvnet::udp_counters();
    if (!start_stack()) return;
    pkt::Sock s;
    EXPECT_EQ(s.bind(ip4(net.dut_ip()), 7007), 0);
    const size_t sizes[] = {1, 64, 512, 1472};
    const int rounds = 20;
    {
      Echo echo(s, rounds);
      int fd = peer_socket(net);
      EXPECT_GE(fd, 0);
      for (int i = 0; i < rounds && !::testing::Test::HasFailure(); i++) {
        Bytes data = pkt::pattern(sizes[i % 4], static_cast<uint8_t>(i));
        EXPECT_EQ(drvnet::send_to(fd, net.dut_ip(), 7007, data), 0);
        std::optional<Bytes> back = drvnet::recv_within(fd, 5000);
        EXPECT_TRUE(back && *back == data) << "round " << i << " echo error " << echo.error;
      }
      drvnet::close_fd(fd);
    }
    // The filter steered every datagram past the dut kernel.
    EXPECT_EQ(drvnet::udp_counters(), before);
    bsd::dev *d = bsd::ifp_dev(bsd::hstk_if_lookup_byname("qsa0"));
    EXPECT_EQ(d->rx_oversize + d->rx_novlan, 0u);
  });
}

// stack_echo, the stack in a program of its own, over the adapters (no
// UNET_IF): the filters steer the peer's datagrams to it and the dut
// kernel sees none of them.
TEST(DriverNetns, StackEchoServesAPeerOverTheAdapter) {
  Testnet t;
  ASSERT_TRUE(t.ok()) << t.error;
  NetFixture &net = t.net;
  drvnet::UdpCounters before, after;
  ASSERT_TRUE(net.run_in(Role::dut, [&] { return (before = drvnet::udp_counters()).in_datagrams < 0; }, kChildTime).ok());
  Process echo =
      net.start(Role::dut, {STACK_ECHO_PATH, "--udp-echo", "7", "--udp-echo", "9007"}, {"HSTK_AGENT_CONNECT=0"});
  ASSERT_TRUE(wait_until([&] { return echo.out().find("ready\n") != std::string::npos || !echo.running(); },
                         Millis(30000)))
      << echo.err();
  ASSERT_TRUE(echo.running()) << echo.err();
  int fd = peer_socket(net);
  ASSERT_GE(fd, 0);
  for (uint16_t port : {7, 9007}) {
    for (size_t size : {1, 100, 1472}) {
      Bytes data = pkt::pattern(size, static_cast<uint8_t>(port));
      ASSERT_EQ(drvnet::send_to(fd, net.dut_ip(), port, data), 0);
      std::optional<Bytes> back = drvnet::recv_within(fd, 5000);
      EXPECT_TRUE(back && *back == data) << "port " << port << ", " << size << " bytes";
    }
  }
  drvnet::close_fd(fd);
  ASSERT_TRUE(net.run_in(Role::dut, [&] { return (after = drvnet::udp_counters()).in_datagrams < 0; }, kChildTime).ok());
  EXPECT_EQ(after, before);
  Outcome stopped = echo.stop();
  EXPECT_TRUE(stopped.ok()) << stopped.message << echo.err();
}

TEST(DriverNetns, HostChangesMadeWithIpShowUpInTheStack) {
  Testnet t;
  ASSERT_TRUE(t.ok()) << t.error;
  NetFixture &net = t.net;
  const std::string peer = net.peer_ip();
  in_dut(net, "host changes", [&] {
    if (!start_stack()) return;
    bsd::ifnet *qsa0 = bsd::hstk_if_lookup_byname("qsa0");
    EXPECT_EQ(route_if("198.18.0.99"), "qsa0");  // replayed at start
    const Millis soon(10000);

    // Routes.
    EXPECT_EQ(drvnet::run_cmd({"ip", "route", "add", "198.19.5.0/24", "via", peer, "dev", "qsa0"}), 0);
    uint32_t gw = 0;
    EXPECT_TRUE(wait_until([&] { return route_if("198.19.5.9", &gw) == "qsa0"; }, soon));
    EXPECT_EQ(gw, ip4(peer.c_str()));
    EXPECT_EQ(drvnet::run_cmd({"ip", "route", "del", "198.19.5.0/24"}), 0);
    EXPECT_TRUE(wait_until([&] { return route_if("198.19.5.9").empty(); }, soon));

    // Addresses (another subnet: the library refuses two adapter
    // addresses on one), and a socket on the new one.
    EXPECT_EQ(drvnet::run_cmd({"ip", "addr", "add", "198.18.3.20/24", "dev", "qsa0"}), 0);
    EXPECT_TRUE(wait_until([&] { return bsd::hstk_if_lookup(ip4("198.18.3.20")) == qsa0; }, soon));
    {
      pkt::Sock s;
      EXPECT_EQ(s.bind(ip4("198.18.3.20"), 7020), 0);
    }
    EXPECT_EQ(drvnet::run_cmd({"ip", "addr", "del", "198.18.3.20/24", "dev", "qsa0"}), 0);
    EXPECT_TRUE(wait_until([&] { return bsd::hstk_if_lookup(ip4("198.18.3.20")) == nullptr; }, soon));

    // Links: a VLAN interface of the port appearing (any link with the
    // port's MAC and an address is an adapter interface; its name gives
    // the VLAN) is cloned onto the port's device, and loses its routes
    // when it goes.
    EXPECT_EQ(drvnet::run_cmd({"ip", "link", "add", "qsa0.77", "address", "02:51:53:00:00:01", "type", "veth",
                               "peer", "name", "qv77"}),
              0);
    EXPECT_EQ(drvnet::run_cmd({"ip", "addr", "add", "198.18.77.1/24", "dev", "qsa0.77"}), 0);
    EXPECT_EQ(drvnet::run_cmd({"ip", "link", "set", "qv77", "up"}), 0);
    EXPECT_EQ(drvnet::run_cmd({"ip", "link", "set", "qsa0.77", "up"}), 0);
    EXPECT_TRUE(wait_until([&] { return route_if("198.18.77.9") == "qsa0.77"; }, soon));
    bsd::ifnet *vlan = bsd::hstk_if_lookup_byname("qsa0.77");
    if (vlan) {
      EXPECT_EQ(vlan->if_softc, qsa0->if_softc);
      EXPECT_EQ(vlan->if_vlan_tag, bsd::htons(0xE04D));
      EXPECT_EQ(bsd::hstk_if_lookup(ip4("198.18.77.1")), vlan);
    } else {
      ADD_FAILURE() << "qsa0.77 was not cloned";
    }
    EXPECT_EQ(drvnet::run_cmd({"ip", "link", "del", "qsa0.77"}), 0);
    EXPECT_TRUE(wait_until([&] { return route_if("198.18.77.9") != "qsa0.77"; }, soon));
    EXPECT_EQ(route_if("198.18.0.99"), "qsa0");
  });
}

TEST(DriverNetns, AnExcludedPortIsNotCarried) {
  Testnet t;
  ASSERT_TRUE(t.ok()) << t.error;
  NetFixture &net = t.net;
  std::string config = write_config(net, "# ports the kernel keeps\nhstk.udp.ports_exclude=7100-7101\n");
  in_dut(net, "excluded port", [&] {
    if (!start_stack(config)) return;
    pkt::Sock a, b, c;
    EXPECT_EQ(a.bind(ip4(net.dut_ip()), 7100), EHOSTUNREACH);
    EXPECT_EQ(b.bind(ip4(net.dut_ip()), 7102), 0);
    // A setting made while the stack runs acts on the next socket.
    EXPECT_EQ(bsd::kernel_sysctl_set_keyval("hstk.udp.ports_exclude=7103"), 0);
    EXPECT_EQ(c.bind(ip4(net.dut_ip()), 7103), EHOSTUNREACH);
  });
}

TEST(DriverNetns, BlockingModeWaitsWithoutCpuAndWakesPromptly) {
  Testnet t;
  ASSERT_TRUE(t.ok()) << t.error;
  NetFixture &net = t.net;
  std::string config = write_config(net, "hstk.ip.block=1\n");
  in_dut(net, "blocking wait", [&] {
    if (!start_stack(config)) return;
    pkt::Sock s;
    EXPECT_EQ(s.bind(ip4(net.dut_ip()), 7200), 0);
    std::atomic<bool> done{false};
    pkt::Msg got;
    std::chrono::steady_clock::time_point woke;
    std::thread reader([&] {
      got = s.recv(2048, 0);
      woke = std::chrono::steady_clock::now();
      done = true;
    });
    bsd::inpcb_if &inf = bsd::sotoinpcb(s.so())->inp_if;
    EXPECT_TRUE(wait_until([&] { return __atomic_load_n(&inf.inpif_blockers, __ATOMIC_ACQUIRE) == 1; },
                           Millis(10000)));
    // The whole process (the waiter, the progress thread asleep on the
    // adapter, the monitor) over a second of waiting.
    double cpu0 = drvnet::process_cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the span measured
    double cpu = drvnet::process_cpu_seconds() - cpu0;
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(cpu, 0.25 * wall) << cpu << " s of CPU in " << wall << " s of waiting";
    std::printf("blocking wait: %.1f%% of a processor\n", 100 * cpu / wall);

    // The peer resolves the dut's address first: a lost ARP exchange is
    // retried after a second, which is the kernel's time, not the wake-up's.
    Outcome ping = net.run(Role::peer, {"ping", "-c", "1", "-W", "5", net.dut_ip()}, Millis(10000));
    EXPECT_TRUE(ping.ok()) << ping.message;
    int fd = peer_socket(net);
    auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(drvnet::send_to(fd, net.dut_ip(), 7200, {1, 2, 3}), 0);
    EXPECT_TRUE(wait_until([&] { return done.load(); }, Millis(5000)));
    reader.join();
    EXPECT_EQ(got.data, (Bytes{1, 2, 3}));
    double latency = std::chrono::duration<double>(woke - sent).count();
    EXPECT_LT(latency, 1.0) << "woke " << latency << " s after the datagram was sent";
    drvnet::close_fd(fd);
  });
}

TEST(DriverNetns, AFrameLongerThanAReceiveClusterIsDroppedAndCounted) {
  // MTU 2040: clusters of 2048 bytes, frames of up to 2054.
  AdapterOptions opts;
  opts.board_options = "mtu=2040";
  Testnet t(opts);
  ASSERT_TRUE(t.ok()) << t.error;
  NetFixture &net = t.net;
  ASSERT_TRUE(net.run(Role::wire, {"ip", "link", "set", net.wire_ifname(), "mtu", "2040"}, Millis(10000)).ok());
  ASSERT_TRUE(net.run(Role::peer, {"ip", "link", "set", net.peer_ifname(), "mtu", "2040"}, Millis(10000)).ok());
  in_dut(net, "oversize frame", [&] {
    if (!start_stack()) return;
    bsd::ifnet *qsa0 = bsd::hstk_if_lookup_byname("qsa0");
    EXPECT_EQ(qsa0->if_mtu, 2040u);
    EXPECT_EQ(bsd::ifp_dev(qsa0)->mb_alloc_size, 2048);
    pkt::Sock s;
    EXPECT_EQ(s.bind(ip4(net.dut_ip()), 7300), 0);
    int fd = peer_socket(net);
    EXPECT_EQ(drvnet::send_to(fd, net.dut_ip(), 7300, pkt::pattern(2012)), 0);  // a 2054-byte frame
    EXPECT_EQ(drvnet::send_to(fd, net.dut_ip(), 7300, pkt::pattern(2000)), 0);  // 2042 bytes: fits
    pkt::Msg m = s.recv(4096, 0);
    EXPECT_EQ(m.data, pkt::pattern(2000));
    EXPECT_EQ(bsd::ifp_dev(qsa0)->rx_oversize, 1u);
    EXPECT_EQ(qsa0->if_ierrors, 1u);
    drvnet::close_fd(fd);
  });
}

TEST(DriverNetns, EndpointsAndFiltersGoWithTheProcess) {
  Testnet t;
  ASSERT_TRUE(t.ok()) << t.error;
  NetFixture &net = t.net;
  int fd = peer_socket(net);
  ASSERT_GE(fd, 0);
  // The stack takes the port's datagrams and ends without closing anything.
  in_dut(net, "stack process", [&] {
    drvnet::UdpCounters before = drvnet::udp_counters();
    if (!start_stack()) return;
    pkt::Sock s;
    EXPECT_EQ(s.bind(ip4(net.dut_ip()), 7400), 0);
    EXPECT_EQ(drvnet::send_to(fd, net.dut_ip(), 7400, {1}), 0);
    EXPECT_EQ(s.recv(64, 0).data, Bytes{1});
    EXPECT_EQ(drvnet::udp_counters(), before);
  });
  // Now the dut kernel gets them: nobody listens there, so it counts them.
  in_dut(net, "dut kernel", [&] {
    drvnet::UdpCounters before = drvnet::udp_counters();
    bool counted = wait_until(
        [&] {
          drvnet::send_to(fd, net.dut_ip(), 7400, {2});
          return drvnet::udp_counters().no_ports > before.no_ports;
        },
        Millis(10000));
    EXPECT_TRUE(counted) << "the port's datagrams still miss the dut kernel";
  });
  drvnet::close_fd(fd);
}
