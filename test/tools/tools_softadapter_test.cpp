// The adapter tools run as an administrator would, in the dut namespace,
// against the software adapter serving one board: counters and kilobyte
// counters that move with traffic the test sends through the adapter
// between the Linux kernels of dut and peer, the opener of an endpoint the
// test holds, coalescing set then read back, the DMA benchmark, and the
// board-access tools through the driver's configuration requests (the
// kopcfg method) on the board's device model. Usage errors and failure
// lines are tables of runs.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>

#include "client.h"
#include "kop_io.h"
#include "softadapter.h"
#include "tool_run.h"

using namespace qel::testnet;
using namespace toolstest;

namespace {

constexpr uint16_t kPort = 9400;
constexpr int kPayload = 1000;
constexpr int kFrame = 14 + 20 + 8 + kPayload;  // bytes of each datagram's frame on the wire

struct Env {
  NetFixture net;
  SoftAdapter sa{net, AdapterOptions{{"--group", "nogroup"}}};
};
Env *env;

class ToolsTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    env = new Env;
    ASSERT_TRUE(env->sa.ok()) << env->sa.error();
    // Unprivileged runs need to reach the nodes (group nogroup, mode 0660).
    chmod(env->net.dir().c_str(), 0755);
    chmod(env->sa.dev_dir().c_str(), 0755);
    // Both kernels learn each other's address now, so that no ARP runs
    // while a test counts frames.
    Outcome o = env->net.run(Role::peer, {"ping", "-c", "1", "-W", "5", env->net.dut_ip()}, Millis(10000));
    ASSERT_TRUE(o.ok()) << o.message;
  }
  static void TearDownTestSuite() {
    delete env;
    env = nullptr;
  }

 protected:
  NetFixture &net() { return env->net; }
  ToolRun tool(const std::string &name, std::vector<std::string> args = {}, std::vector<std::string> e = {}) {
    args.insert(args.begin(), tool_path(name));
    return run_in(net(), args, e);
  }
};

// Counter lines "%34s: %20llu" by name.
std::map<std::string, uint64_t> counters(const std::string &out) {
  std::map<std::string, uint64_t> m;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    size_t colon = line.rfind(": ");
    if (colon == std::string::npos || line.rfind("Board", 0) == 0) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    m[name] = strtoull(line.c_str() + colon + 2, nullptr, 10);
  }
  return m;
}

// Sends n datagrams from `from` to `to`'s address and waits until a socket
// there has received them all.
void carry(NetFixture &net, Role from, Role to, int n) {
  const char *to_ip = to == Role::dut ? net.dut_ip() : net.peer_ip();
  int rx = net.socket_in(to, AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(rx, 0);
  int big = 8 << 20;
  setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  inet_pton(AF_INET, to_ip, &a.sin_addr);
  ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << strerror(errno);
  int tx = net.socket_in(from, AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(tx, 0);
  std::vector<char> p(kPayload, 'q');
  timeval tv{10, 0};
  setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int got = 0;
  for (int i = 0; i < n; i++) {
    ASSERT_EQ(sendto(tx, p.data(), p.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a), kPayload);
    // One in flight at a time: nothing is lost to a full queue.
    ASSERT_EQ(recv(rx, p.data(), p.size(), 0), kPayload) << "datagram " << i << " did not arrive";
    got++;
  }
  EXPECT_EQ(got, n);
  close(tx);
  close(rx);
}

TEST_F(ToolsTest, CountersMoveWithTheFramesTheAdapterCarries) {
  ToolRun before = tool("quor_counters");
  ASSERT_EQ(before.status, 0) << before.what << before.err;
  EXPECT_NE(before.out.find("Board 02:51:53:00:00:01 with 1 ports"), std::string::npos) << before.out;
  // A one-port board hides the second port's counters; class 0 only by default.
  EXPECT_EQ(count_lines(before.out, "(Port 1)"), 0) << before.out;
  EXPECT_EQ(count_lines(before.out, "Send requests taken"), 0) << before.out;
  auto c0 = counters(before.out);
  carry(net(), Role::peer, Role::dut, 200);
  carry(net(), Role::dut, Role::peer, 100);
  auto c1 = counters(tool("quor_counters").out);
  // Each direction also carries the frames of the other's datagrams: none
  // here, one datagram waits for the last. A late ARP refresh may add one.
  uint64_t rx = c1["Net recv frames (Port 0)"] - c0["Net recv frames (Port 0)"];
  uint64_t tx = c1["Net send frames (Port 0)"] - c0["Net send frames (Port 0)"];
  EXPECT_GE(rx, 200u);
  EXPECT_LE(rx, 202u);
  EXPECT_GE(tx, 100u);
  EXPECT_LE(tx, 102u);
  uint64_t rkb = c1["Net recv KBytes (Port 0)"] - c0["Net recv KBytes (Port 0)"];
  uint64_t tkb = c1["Net send KBytes (Port 0)"] - c0["Net send KBytes (Port 0)"];
  EXPECT_GE(rkb, 200u * kFrame / 1024);
  EXPECT_LE(rkb, 200u * kFrame / 1024 + 1);
  EXPECT_GE(tkb, 100u * kFrame / 1024);
  EXPECT_LE(tkb, 100u * kFrame / 1024 + 1);
  EXPECT_GT(c1["Frames to host kernel"], c0["Frames to host kernel"]);
}

// Frames an endpoint posts leave through the wire's ring in batches; each
// is counted, with its bytes, as it is queued there.
TEST_F(ToolsTest, CountersMoveWithAnEndpointsBatchedSends) {
  constexpr uint32_t kCount = 300;  // several full batches and a partial one
  satest::Client c;
  ASSERT_EQ(c.start(), 0);
  auto c0 = counters(tool("quor_counters").out);
  const uint8_t board_mac[6] = {0x02, 0x51, 0x53, 0x00, 0x00, 0x01};
  auto f = satest::udp_frame(net().peer_mac().data(), board_mac, satest::ip_of(net().dut_ip()),
                             satest::ip_of(net().peer_ip()), 5000, kPort, std::vector<uint8_t>(kPayload, 'e'));
  ASSERT_EQ(f.size(), static_cast<size_t>(kFrame));
  for (uint32_t i = 0; i < kCount; i++)
    ASSERT_EQ(c.send(f.data(), static_cast<uint32_t>(f.size()), 42, true), 0) << "at " << i;
  ASSERT_EQ(c.drain(), 0);
  ToolRun after = tool("quor_counters");
  ASSERT_EQ(after.status, 0) << after.what << after.err;
  auto c1 = counters(after.out);
  EXPECT_EQ(c.stats().ep_sent, kCount);
  // The kernel may refresh its neighbour meanwhile: one or two frames more.
  uint64_t tx = c1["Net send frames (Port 0)"] - c0["Net send frames (Port 0)"];
  uint64_t tkb = c1["Net send KBytes (Port 0)"] - c0["Net send KBytes (Port 0)"];
  EXPECT_GE(tx, kCount);
  EXPECT_LE(tx, kCount + 2);
  EXPECT_GE(tkb, kCount * kFrame / 1024);
  EXPECT_LE(tkb, kCount * kFrame / 1024 + 1);
  c.close();
}

TEST_F(ToolsTest, CountersOptions) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> present, absent;
  } cases[] = {
      {{}, {"Net bad frames (Port 0)", "Receive ring overflow"}, {"Send completions", "Host irq info"}},
      {{"-q"}, {"Net recv frames (Port 0)"}, {"Net bad frames (Port 0)", "Net send KBytes (Port 1)"}},
      {{"-x"}, {"Send requests taken", "Impairment drops"}, {"(Port 1)"}},
      {{"-i"}, {"Host irq info:          0 intr,          0 events,          0 intr w/o event"}, {}},
      {{"-p", "0"}, {"Net recv frames (Port 0)"}, {}},
      {{"-b", "qsa0"}, {"Board 02:51:53:00:00:01"}, {}},
      {{"-b", "00:01"}, {"Board 02:51:53:00:00:01"}, {}},
  };
  for (const Case &c : cases) {
    ToolRun r = tool("quor_counters", c.args);
    ASSERT_EQ(r.status, 0) << r.what << r.err;
    for (const auto &p : c.present) EXPECT_NE(r.out.find(p), std::string::npos) << r.what << "\n" << r.out;
    for (const auto &a : c.absent) EXPECT_EQ(r.out.find(a), std::string::npos) << r.what << "\n" << r.out;
  }
  // -c clears after showing: the next run counts from zero.
  carry(net(), Role::peer, Role::dut, 3);
  ASSERT_EQ(tool("quor_counters", {"-c"}).status, 0);
  auto after = counters(tool("quor_counters").out);
  EXPECT_LE(after["Net recv frames (Port 0)"], 1u);
  EXPECT_LE(after["Net recv KBytes (Port 0)"], 1u);
}

// The tool's kilobytes over one interval equal what crossed the wire in it.
TEST_F(ToolsTest, BandwidthMatchesTrafficSentInTheInterval) {
  for (int attempt = 0; attempt < 3; attempt++) {
    Process p = net().start(Role::dut, {tool_path("quor_bandwidth"), "-t", "3", "-a"}, {}, "bandwidth");
    ASSERT_TRUE(p.started());
    // The first sample is taken once the tool sleeps out its interval.
    std::string sys = "/proc/" + std::to_string(p.pid()) + "/syscall";
    auto sleeping = [&] {
      std::ifstream f(sys);
      long nr = -1;
      f >> nr;
      return nr == 230 || nr == 35;  // clock_nanosleep, nanosleep
    };
    ASSERT_TRUE(wait_until(sleeping, Millis(20000))) << "quor_bandwidth never slept: " << p.err();
    carry(net(), Role::dut, Role::peer, 300);
    carry(net(), Role::peer, Role::dut, 150);
    bool in_time = sleeping();
    Outcome o = p.wait(Millis(30000));
    ASSERT_TRUE(o.ok()) << o.message << p.err();
    if (!in_time) continue;  // the machine was too slow for the interval: again
    std::smatch m;
    std::string out = p.out();
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(Total : sent (\d+) kB \(([0-9.]+) MB/s\) \treceived (\d+) kB)")))
        << out;
    int sent = std::stoi(m[1]), recv = std::stoi(m[3]);
    EXPECT_GE(sent, 300 * kFrame / 1024);
    EXPECT_LE(sent, 300 * kFrame / 1024 + 1);
    EXPECT_GE(recv, 150 * kFrame / 1024);
    EXPECT_LE(recv, 150 * kFrame / 1024 + 1);
    EXPECT_NE(out.find("Aggregated total : sent " + std::string(m[1]) + " kB"), std::string::npos) << out;
    // One port: -p shows only the total.
    EXPECT_EQ(count_lines(out, "Port 0:"), 0);
    return;
  }
  FAIL() << "the traffic never fitted into one interval";
}

TEST_F(ToolsTest, EndpointInfoNamesTheHolder) {
  satest::Client c;
  ASSERT_EQ(c.open(0), 0);
  ASSERT_EQ(c.claim_exact(3), 0);
  ToolRun r = tool("quor_endpoint_info", {"-v"});
  ASSERT_EQ(r.status, 0) << r.what << r.err;
  EXPECT_NE(r.out.find("The quor_softadapter driver is configured to support a maximum of:\n\t32 endpoints per NIC, 1 NICs per host\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("<ether>\t\tnone\t\tnone\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("<raw>\t\t<closed>\n"), std::string::npos) << r.out;
  std::string comm;
  std::ifstream("/proc/self/comm") >> comm;
  std::string line = "3\t\t" + std::to_string(getpid()) + "\t\t" + comm + "\t\tuid 0\n";
  EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("4\t\t<closed>\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("There are currently 2 regular endpoints open\n"), std::string::npos) << r.out;
  // Without -v closed endpoints stay out.
  ToolRun quiet = tool("quor_endpoint_info");
  EXPECT_EQ(count_lines(quiet.out, "<closed>"), 0) << quiet.out;
  c.close();
}

// Raw handles map the board's memory (BAR 0 from 0x80000000) and see the
// same bytes; nothing maps before the raw request or past the BAR. The raw
// endpoint is open while a handle holds it and closed once none does.
TEST_F(ToolsTest, RawHandlesMapTheBoardMemory) {
  constexpr uint64_t kBar0 = 0x80000000u, kBar0Size = 0x1000000;
  constexpr size_t kLen = 4096;
  satest::Client a, b;
  ASSERT_EQ(a.open(0), 0);
  ASSERT_EQ(b.open(0), 0);
  EXPECT_EQ(kop_mmap(nullptr, kLen, a.handle(), kBar0, 0), MAP_FAILED) << "mapped without the raw request";
  ASSERT_EQ(a.ioctl(QUOR_SET_RAW, nullptr, 0), 0);
  ASSERT_EQ(b.ioctl(QUOR_SET_RAW, nullptr, 0), 0);
  struct Case {
    uint64_t offset;
    size_t len;
  } outside[] = {{kBar0 + kBar0Size, kLen}, {kBar0 + kBar0Size - kLen, 2 * kLen}};
  for (const Case &o : outside)
    EXPECT_EQ(kop_mmap(nullptr, o.len, a.handle(), o.offset, 0), MAP_FAILED) << std::hex << o.offset;
  void *pa = kop_mmap(nullptr, kLen, a.handle(), kBar0 + kBar0Size - kLen, 0);
  void *pb = kop_mmap(nullptr, 2 * kLen, b.handle(), kBar0 + kBar0Size - 2 * kLen, 0);
  ASSERT_NE(pa, MAP_FAILED) << strerror(errno);
  ASSERT_NE(pb, MAP_FAILED) << strerror(errno);
  memcpy(pa, "board memory", 13);
  EXPECT_STREQ(static_cast<const char *>(pb) + kLen, "board memory");
  munmap(pa, kLen);
  munmap(pb, 2 * kLen);
  std::string comm;
  std::ifstream("/proc/self/comm") >> comm;
  a.close();
  ToolRun held = tool("quor_endpoint_info", {"-v"});
  EXPECT_NE(held.out.find("<raw>\t\t" + std::to_string(getpid()) + "\t\t" + comm + "\t\tuid 0\n"), std::string::npos)
      << held.out;
  b.close();
  ToolRun released = tool("quor_endpoint_info", {"-v"});
  EXPECT_NE(released.out.find("<raw>\t\t<closed>\n"), std::string::npos) << released.out;
}

TEST_F(ToolsTest, CoalescingSetThenGet) {
  ToolRun set = tool("quor_intr_coal", {"-s", "75"});
  ASSERT_EQ(set.status, 0) << set.what << set.err;
  EXPECT_EQ(set.out, "Interrupt coalescing delay is 75 for board 02:51:53:00:00:01\n");
  ToolRun get = tool("quor_intr_coal", {"-b", "0"});
  EXPECT_EQ(get.out, "Interrupt coalescing delay is 75 for board 02:51:53:00:00:01\n");
}

TEST_F(ToolsTest, DmaBenchPrintsBandwidths) {
  ToolRun one = tool("quor_dmabench", {"-s", "3000", "-r"});
  ASSERT_EQ(one.status, 0) << one.what << one.err;
  EXPECT_NE(one.out.find("DMA timings for 02:51:53:00:00:01\n\tCorvo: 312.5 MHz\tPCI-E x8\t(1MB = 1048576 Bytes)\n"),
            std::string::npos)
      << one.out;
  EXPECT_TRUE(std::regex_search(one.out, std::regex(R"(DMA read  \(send\) Bandwidth = +[0-9]+\.[0-9]{2} MB/sec \(2048 bytes per DMA\))")))
      << one.out;
  ToolRun all = tool("quor_dmabench", {"-a", "-i", "8"});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(count_lines(all.out, "DMA read  (send) Bandwidth"), 13) << all.out;
  EXPECT_EQ(count_lines(all.out, "DMA write (recv) Bandwidth"), 13) << all.out;
  EXPECT_LT(all.out.find("(4096 bytes per DMA)"), all.out.find("DMA write")) << "reads first, then writes";
}

// Every usage error and failure line, with its exit status.
TEST_F(ToolsTest, UsageErrorsAndFailures) {
  const std::vector<std::string> nobody = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
  struct Case {
    std::vector<std::string> argv;  // tool name first; "@nobody" runs it unprivileged
    int status;
    std::string err, out;  // expected within standard error / output
  } cases[] = {
      {{"quor_bandwidth", "-z"}, 1, "Usage: ", ""},
      {{"quor_bandwidth", "-t", "0"}, 1, "-t - Time interval (seconds) [1]\n", ""},
      {{"quor_counters", "-h"}, 1, "-x - expert: show all counters\n", ""},
      {{"quor_dmabench", "-h"}, 0, "-s - DMA size [4096].  Must be a power of two between 1 and 4096\n", ""},
      {{"quor_dmabench", "-z"}, 1, "-a - Test all (power of 2) sizes\n", ""},
      {{"quor_dmabench", "-s", "0"}, 1, "size must be a power of 2 between 1 and 4096\n", ""},
      {{"quor_dmabench", "-s", "5000"}, 1, "size must be a power of 2 between 1 and 4096\n", ""},
      {{"quor_endpoint_info", "-h"}, 1, "-b - Board mac or number [0]\n", ""},
      {{"quor_intr_coal", "-h"}, 1, "-s - Set interrupt coalescing delay\n", ""},
      {{"quor_intr_coal", "-s", "x"}, 1, "Usage: ", ""},
      {{"quor_intr_coal", "-b", "zz:zz"}, 1, "", "Couldn't find board zz:zz\n"},
      {{"quor_counters", "-b", "7"}, 1, "", "Couldn't find board 7\n"},
      {{"quor_bandwidth", "-b", "nosuchif"}, 1, "", "Couldn't find board nosuchif\n"},
      {{"quor_dmabench", "-i", "100000"}, 1, "DMA bench failed: Invalid argument\n", "DMA timings for"},
      {{"@nobody", "quor_intr_coal", "-s", "5"}, 1, "Cannot set interrupt coalescing: Operation not permitted\n", ""},
      {{"@nobody", "quor_counters", "-c"}, 0, "Cannot clear counters: Operation not permitted\n", "Board "},
      {{"quor_port_failover", "-r", "2"}, 1, "-r<0|1>: disable/enable sending a rarp pkt on failover", ""},
      {{"quor_port_failover", "-x"}, 1, "With no option (other than -b<unit), only display settings/status", ""},
      {{"quor_mdio_rw", "-z"}, 1, "usage: mdio_rw is used to access PHY/Transceiver(TCVR) registers\n", ""},
      {{"quor_mdio_rw", "1"}, 1, "Invalid register syntax: 1\n", ""},
      {{"quor_mdio_rw", "32.1"}, 1, "MMD out of range: 32.1\n", ""},
      {{"quor_mdio_rw", "1.0x10000"}, 1, "Register out of range: 1.0x10000\n", ""},
      {{"quor_mdio_rw", "-n", "2", "1.0xffff"}, 1, "Register out of range: 1.0xffff\n", ""},
      {{"quor_mdio_rw", "1.9", "0x10000"}, 1, "Value out of range: 0x10000\n", ""},
      {{"quor_mdio_rw", "-i", "2.0"}, 1, "Transceiver address out of range: 2.0\n", ""},
      {{"quor_mdio_rw", "-i", "0.256"}, 1, "Register out of range: 0.256\n", ""},
      {{"quor_mdio_rw", "-i", "0xa1.86", "1"}, 1, "Transceiver write address must be even: 0xa1.86\n", ""},
      {{"quor_mdio_rw", "-i", "0xa0.86", "256"}, 1, "Value out of range: 256\n", ""},
      {{"quor_mdio_rw", "-r", "x"}, 1, "VEK tools configured without rabbit support\n", ""},
      {{"quor_mdio_rw", "-b", "1", "1.2"}, 1, "trying to open Flaxway board instance 1: NOT FOUND\n", ""},
      {{"quor_port_failover", "-b", "1"}, 1, "trying to open Flaxway board instance 1: NOT FOUND\n", ""},
  };
  for (const Case &c : cases) {
    std::vector<std::string> argv;
    size_t first = 0;
    if (c.argv[0] == "@nobody") {
      argv = nobody;
      first = 1;
    }
    argv.push_back(tool_path(c.argv[first]));
    argv.insert(argv.end(), c.argv.begin() + static_cast<long>(first) + 1, c.argv.end());
    ToolRun r = run_in(net(), argv, {"VEK_PCI=kopcfg"});
    EXPECT_EQ(r.status, c.status) << r.what << "\n" << r.err << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.what << "\nstderr: " << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.what << "\nstdout: " << r.out;
  }
}

// The board-access tools through the driver's configuration requests on
// the board's model: failover settings shown and changed (held by the
// board between runs), the PHY read and written bit by bit through the
// MDIO register, the transceiver through the firmware and through the PHY.
TEST_F(ToolsTest, PortFailoverShowsAndChanges) {
  const std::vector<std::string> e = {"VEK_PCI=kopcfg"};
  ToolRun show = tool("quor_port_failover", {}, e);
  ASSERT_EQ(show.status, 0) << show.what << show.err;
  EXPECT_EQ(show.out,
            "Currently active-port: P0\nRarp-on-failover: disabled\nPort-priority: P0\nP0-link is UP\n"
            "P1-link is DOWN\n\n");
  struct Case {
    std::vector<std::string> args;
    std::string settings, rarp, prio;
  } cases[] = {
      {{"-r", "1", "-s"}, "Setting rarp=1\nSetting prio=symmetric\n", "enabled", "symmetric"},
      {{"-1", "-s"}, "Setting prio=symmetric\n", "enabled", "symmetric"},
      {{"-s", "-1"}, "Setting prio=P1\n", "enabled", "P1"},
      {{"-r", "0"}, "Setting rarp=0\n", "disabled", "P1"},
      {{"-0"}, "Setting prio=P0\n", "disabled", "P0"},
  };
  for (const Case &c : cases) {
    ToolRun r = tool("quor_port_failover", c.args, e);
    ASSERT_EQ(r.status, 0) << r.what << r.err;
    std::string tail = "Currently active-port: P0\nRarp-on-failover: " + c.rarp + "\nPort-priority: " + c.prio +
                       "\nP0-link is UP\nP1-link is DOWN\n\n";
    EXPECT_NE(r.out.find(c.settings + "\nNew status after settings change:\n" + tail), std::string::npos)
        << r.what << "\n" << r.out;
    // Held by the board: a later display shows the same.
    EXPECT_EQ(tool("quor_port_failover", {}, e).out, tail);
  }
}

TEST_F(ToolsTest, MdioReadsAndWritesPhyAndTransceiver) {
  const std::vector<std::string> e = {"VEK_PCI=kopcfg"};
  ToolRun id = tool("quor_mdio_rw", {"-n", "2", "1.2"}, e);
  ASSERT_EQ(id.status, 0) << id.what << id.err;
  EXPECT_NE(id.out.find("Found TVX-HOST-8B-2S: XFI=, PLUG=SFP+\n"), std::string::npos) << id.out;
  EXPECT_NE(id.err.find("Using Firmware method rather than Aeluros-1010\n"), std::string::npos) << id.err;
  EXPECT_NE(id.out.find("Using method: Firmware\n0x1.2h = 0x43\n0x1.3h = 0xa400\n"), std::string::npos) << id.out;

  ToolRun set = tool("quor_mdio_rw", {"1.9", "1"}, e);
  EXPECT_NE(set.out.find("Setting 1.9h = 0x1\n"), std::string::npos) << set.out << set.err;
  EXPECT_NE(tool("quor_mdio_rw", {"1.9"}, e).out.find("0x1.9h = 0x1\n"), std::string::npos);
  EXPECT_NE(tool("quor_mdio_rw", {"010.1"}, e).out.find("0x8.1h = 0x0\n"), std::string::npos);

  // The transceiver through the firmware, then through the PHY (-a).
  ToolRun status = tool("quor_mdio_rw", {}, e);
  ASSERT_EQ(status.status, 0) << status.err;
  for (const char *line :
       {"SFP+ info:\n", "\tTemp = 35.5 Celsius\n", "\tVcc = 3.3 V\n", "\tTX bias = 6 mA\n", "\tTX power = 0.5 mW\n",
        "\tRX power = 0.4 mW\n", "\tType = SFP (3)\n", "\tConnector = LC (7)\n", "\tCompliance = 10GBASE-SR (16)\n",
        "\tWavelength = 850 nm\n", "\tVendor = MODEL OPTICS    \n", "\tPN = MO-10G-SR       \n",
        "\tDate = 2024/01/15 (00)\n"})
    EXPECT_NE(status.out.find(line), std::string::npos) << line << "\n" << status.out;
  EXPECT_NE(tool("quor_mdio_rw", {"-i", "0.0"}, e).out.find("0x0.0h = 0x3\n"), std::string::npos);
  EXPECT_NE(tool("quor_mdio_rw", {"-a", "-i", "1.98"}, e).out.find("0x1.62h = 0x80\n"), std::string::npos);
  ToolRun w = tool("quor_mdio_rw", {"-i", "0xa0.86", "0x5a"}, e);
  EXPECT_NE(w.out.find("Setting 160.56h = 0x5a\n"), std::string::npos) << w.out << w.err;
  EXPECT_NE(tool("quor_mdio_rw", {"-a", "-i", "0.86"}, e).out.find("0x0.56h = 0x5a\n"), std::string::npos);
}

}  // namespace
