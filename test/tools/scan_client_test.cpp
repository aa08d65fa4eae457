// The remote scan client (the 2Z protocol) against the test scan server in
// the dut namespace's loopback: batching of reads and writes, the 4096-byte
// transmit area, the fallback to the old protocol with its grab retries,
// replies that are short, failing, over-long or busy, and quor_mdio_rw
// driving the model's PHY and transceiver through the link.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "devmodel.h"
#include "netfixture.h"
#include "scan_server.h"
#include "tool_run.h"
#include "vek.h"

using namespace qel::testnet;
using namespace toolstest;

namespace {

// `status` is the exit code, or -1 if the child did not exit by itself; `what` then holds the
// runner's message, which the assertions print.
struct ChildOut {
  int status = -1;
  std::string out, err, what;
};

std::string slurp(const std::string &p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The server thread works on `model` in the test process, while the client under test runs in a
// child. A test therefore checks the client by status and output, and the traffic by the server's
// log and the model's memory.
class ScanClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(net.ok()) << net.error();
    ASSERT_TRUE(net.run(Role::dut, {"ip", "link", "set", "lo", "up"}, Millis(10000)).ok());
    // Fills 0x4000 to 0xbfff. i * 7 alone would repeat every 256 bytes, the size of a chunk;
    // adding i >> 8 makes neighbouring chunks differ, so one put in the wrong place is noticed.
    // Byte 1 is 7 and byte 257 is 8.
    for (uint32_t i = 0; i < 0x8000; i++) model.sram()[0x4000 + i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  }
  // With `persistent` false nothing listens on C2Z_PORT, so the client's connection there is
  // refused and it has to fall back to the old port.
  void serve(bool persistent = true) {
    int fd_new = persistent ? listen_in(net.ns(Role::dut), C2Z_PORT) : -1;
    int fd_old = listen_in(net.ns(Role::dut), C2Z_OLD_PORT);
    ASSERT_TRUE(fd_old >= 0 && (!persistent || fd_new >= 0)) << fd_new << " " << fd_old;
    server = std::make_unique<ScanServer>(model, fd_new, fd_old);
  }
  // Runs fn in a child in the dut namespace; its output goes to files.
  ChildOut child(const std::function<int()> &fn) {
    std::string o = net.dir() + "/child.out", e = net.dir() + "/child.err";
    Outcome r = net.run_in(
        Role::dut,
        [&] {
          int fo = open(o.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
          int fe = open(e.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
          dup2(fo, 1);
          dup2(fe, 2);
          int rc = fn();
          fflush(stdout);
          return rc;
        },
        Millis(60000));
    ChildOut c;
    c.status = r.kind == Outcome::Kind::exited ? r.code : -1;
    c.what = r.message;
    c.out = slurp(o);
    c.err = slurp(e);
    return c;
  }
  // Leaves out batches that start with another command, such as grab and release, so that the
  // tests can count data batches alone.
  std::vector<ScanServer::Batch> ops() {
    std::vector<ScanServer::Batch> v;
    for (auto &b : server->batches())
      if (!b.commands.empty() && b.commands[0] == C2Z_CMD_OP) v.push_back(b);
    return v;
  }

  NetFixture net;
  devmodel::Adapter model;
  // Declared last so that it is destroyed first: its thread is joined before the model it uses
  // goes away.
  std::unique_ptr<ScanServer> server;
};

TEST_F(ScanClientTest, ReadsGoOutFourChunksABatch) {
  serve();
  ChildOut c = child([&] {
    cram_t cr;
    cram_open_2z(&cr, "127.0.0.1", 2, 5);
    std::vector<uint8_t> a(1000), b(1100);
    cram_memcpy_read(&cr, a.data(), 0x4000, a.size());
    cram_memcpy_read(&cr, b.data(), 0x5000, b.size());
    cram_close(&cr);
    return memcmp(a.data(), model.sram() + 0x4000, a.size()) == 0 &&
                   memcmp(b.data(), model.sram() + 0x5000, b.size()) == 0
               ? 0
               : 2;
  });
  ASSERT_EQ(c.status, 0) << c.what << c.err;
  auto v = ops();
  ASSERT_EQ(v.size(), 3u);
  // Each 256-byte chunk comes back with a status byte in front, hence 257. 1000 bytes are three
  // full chunks and 232 more, so the last is 233; 1100 bytes are four full chunks, which fill a
  // batch, and 76 more, which need the third.
  EXPECT_EQ(v[0].rxlens, (std::vector<uint32_t>{257, 257, 257, 233}));
  EXPECT_EQ(v[1].rxlens, (std::vector<uint32_t>{257, 257, 257, 257}));
  EXPECT_EQ(v[2].rxlens, (std::vector<uint32_t>{77}));
  EXPECT_EQ(v[0].slot, 3u) << "the slot goes out plus one";
  EXPECT_FALSE(v[0].old);
}

TEST_F(ScanClientTest, WritesQueueUntilFullOrRead) {
  serve();
  ChildOut c = child([&] {
    cram_t cr;
    cram_open_2z(&cr, "127.0.0.1", 0, 0);
    // One-byte writes reach the limit on commands long before the limit on bytes.
    for (uint8_t i = 0; i < 32; i++) cram_memcpy_write(&cr, 0x100 + i, &i, 1);
    uint8_t big[256];
    for (int i = 0; i < 20; i++) {
      memset(big, i, sizeof big);
      cram_memcpy_write(&cr, 0x10000 + 256 * static_cast<size_t>(i), big, sizeof big);
    }
    uint8_t back[4];
    // Besides checking the data, this read forces out the writes still queued.
    cram_memcpy_read(&cr, back, 0x100, 4);
    cram_close(&cr);
    return back[3] == 3 ? 0 : 2;
  });
  ASSERT_EQ(c.status, 0) << c.what << c.err;
  auto v = ops();
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[0].commands.size(), 32u) << "the 32nd command sends the batch";
  // A write carries a 9-byte header, so it takes 265 bytes: 15 of them make 3975, and 16 would
  // make 4240.
  EXPECT_EQ(v[1].commands.size(), 15u) << "the 16th 256-byte write would overflow the 4096-byte area";
  EXPECT_EQ(v[2].commands.size(), 5u) << "queued writes go before a read";
  EXPECT_EQ(v[3].rxlens, (std::vector<uint32_t>{5}));
  // Checks the last byte of each block, which shows that the full 256 bytes were stored.
  for (int i = 0; i < 20; i++) EXPECT_EQ(model.sram()[0x10000 + 256 * i + 255], i);
}

TEST_F(ScanClientTest, WriteOver256IsRefused) {
  serve();
  ChildOut c = child([&] {
    cram_t cr;
    cram_open_2z(&cr, "127.0.0.1", 0, 0);
    uint8_t big[300] = {};
    cram_memcpy_write(&cr, 0, big, sizeof big);
    return 0;
  });
  // The refusal ends the process inside cram_memcpy_write, so the child's own `return 0` is not
  // reached.
  EXPECT_EQ(c.status, 1) << c.what;
  EXPECT_NE(c.err.find("2Z write of 300 bytes: at most 256 per command"), std::string::npos) << c.err;
}

TEST_F(ScanClientTest, OldProtocolFallbackAndGrabRetries) {
  // `resets` is how many grabs the server cuts off. Two resets mean a third grab succeeds; twenty
  // use up the client's tries, so it fails and sends no release. The third case has the new port
  // listening, and the variable must keep the client away from it. An empty `err` matches whatever
  // was printed.
  struct Case {
    bool persistent;
    const char *env;
    int resets;
    int status;
    int grabs;
    const char *err;
  } cases[] = {
      {false, nullptr, 0, 0, 1, ""},
      {false, nullptr, 2, 0, 3, ""},
      {true, "1", 1, 0, 2, ""},
      {false, nullptr, 20, 1, 20, "Cannot grab scan process after 20 tries"},
  };
  for (const Case &k : cases) {
    // The previous server must close its listening sockets before serve() binds the same ports
    // again.
    server.reset();
    serve(k.persistent);
    server->reset_grabs = k.resets;
    ChildOut c = child([&] {
      // Set in the child, so the variable does not reach the next case.
      if (k.env) setenv("VEK_M4_OLD", k.env, 1);
      cram_t cr;
      cram_open_2z(&cr, "127.0.0.1", 0, 0);
      uint8_t b[4];
      cram_memcpy_read(&cr, b, 0x4000, 4);
      cram_close(&cr);
      return memcmp(b, model.sram() + 0x4000, 4) == 0 ? 0 : 2;
    });
    EXPECT_EQ(c.status, k.status) << c.what << c.err;
    EXPECT_NE(c.err.find(k.err), std::string::npos) << c.err;
    int grabs = 0, releases = 0;
    bool all_old = true;
    for (auto &b : server->batches()) {
      grabs += b.commands[0] == C2Z_CMD_GRAB;
      releases += b.commands[0] == C2Z_CMD_RELEASE;
      all_old = all_old && b.old;
    }
    EXPECT_EQ(grabs, k.grabs);
    EXPECT_TRUE(all_old);
    EXPECT_EQ(releases, k.status == 0 ? 1 : 0);
  }
}

TEST_F(ScanClientTest, BadRepliesEndTheClient) {
  struct Case {
    ScanServer::Fault fault;
    std::vector<std::string> err;  // any one of them
  } cases[] = {
      {ScanServer::Fault::short_reply, {"premature end of data", "Trying to get status"}},
      {ScanServer::Fault::bad_status, {"c2z_flush: command 0x65(0/1): result=-5"}},
      {ScanServer::Fault::over_long, {"c2z_flush: command 0x65(0/1): reply of 1100 bytes, expected 257"}},
      {ScanServer::Fault::busy, {"c2z_flush: command 0: rx0 = 3 (jtag busy?)"}},
  };
  for (const Case &k : cases) {
    server.reset();
    serve();
    server->fault = k.fault;
    ChildOut c = child([&] {
      cram_t cr;
      cram_open_2z(&cr, "127.0.0.1", 0, 0);
      uint8_t b[256];
      cram_memcpy_read(&cr, b, 0x4000, sizeof b);
      return 0;
    });
    EXPECT_EQ(c.status, 1) << c.what;
    bool found = false;
    for (const auto &e : k.err) found = found || c.err.find(e) != std::string::npos;
    EXPECT_TRUE(found) << c.err;
    // rfind with position 0 matches at the start alone: the error must be the first thing on
    // stderr.
    EXPECT_EQ(c.err.rfind("ERROR:", 0), 0u) << c.err;
  }
}

TEST_F(ScanClientTest, ScanChainRead) {
  serve();
  ChildOut c = child([&] {
    cram_t cr;
    cram_open_2z(&cr, "127.0.0.1", 0, 0);
    // 610 bits need 77 bytes, as 76 hold 608. The server answers a chain read with byte k equal to
    // k, which the loop below checks.
    uint8_t b[77];
    cram_scan_read(&cr, b, 610, 0);
    cram_close(&cr);
    for (int i = 0; i < 77; i++)
      if (b[i] != i) return 2;
    return 0;
  });
  EXPECT_EQ(c.status, 0) << c.what << c.err;
}

TEST_F(ScanClientTest, MdioRwThroughTheLink) {
  serve();
  ToolRun r = run_in(net, {tool_path("quor_mdio_rw"), "-g", "127.0.0.1", "-n", "2", "-i", "1.96"});
  ASSERT_EQ(r.status, 0) << r.what << r.err;
  EXPECT_NE(r.err.find("Opening 127.0.0.1:0:0\n"), std::string::npos) << r.err;
  // Register 96 is 0x60, and a count of two adds 0x61.
  EXPECT_EQ(r.out, "Using method: Aeluros-1010\n0x1.60h = 0x23\n0x1.61h = 0x80\n");
  ToolRun s = run_in(net, {tool_path("quor_mdio_rw"), "-g", "127.0.0.1:0:0"});
  ASSERT_EQ(s.status, 0) << s.what << s.err;
  EXPECT_NE(s.out.find("SFP+ info:\n"), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("\tTemp = 35.5 Celsius\n"), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("\tType = SFP (3)\n"), std::string::npos) << s.out;
  // The PHY's counter can be read here because the server drives the model in this process; the
  // tool talks to it over the socket.
  EXPECT_GT(model.phy.counts.read, 100) << "every transceiver byte went through the PHY";
}

}  // namespace
