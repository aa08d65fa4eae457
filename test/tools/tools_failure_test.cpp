// The driver tools' failure lines and the answers the software adapter
// never gives (two ports, a kilobyte counter that wraps, an opener without
// a known process), against a scripted driver node: each failed request
// prints its line with the error text and ends with the tool's status.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "devmodel.h"
#include "fake_driver.h"
#include "pcifs.h"
#include "quor_driver.h"
#include "tool_run.h"

using namespace toolstest;

namespace {

// Gives each test its own temporary directory with a scripted driver in it. A test scripts drv in
// its own process, then calls tool(), which runs the real binary in a child pointed at that
// directory.
class ToolFailures : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place, so this must be a writable array, and dir can be copied
    // from it only after the call.
    char tmpl[] = "/tmp/qel_fakedrv.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    drv = std::make_unique<FakeDriver>(dir);
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so the driver working in it has to go first.
    drv.reset();
    rmdir(dir.c_str());
  }
  // argv[0] comes in as a bare tool name and is replaced by its path. The vector is taken by
  // value, so the caller's table entry keeps the short name for its messages.
  ChildOut tool(std::vector<std::string> argv) {
    argv[0] = tool_path(argv[0]);
    devmodel::ModelBus none;
    return with_model_bus(
        none,
        [&] {
          setenv("QUOR_DEV_DIR", dir.c_str(), 1);
          std::vector<char *> a;
          // These pointers borrow from the strings in argv, which must stay alive and unchanged
          // until execv has copied them.
          for (auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
          a.push_back(nullptr);
          execv(a[0], a.data());
          // Reached only when execv fails. No case expects 127, so a tool that was not built shows
          // up as a wrong status.
          return 127;
        },
        PciFsOptions{true, false});
  }
  std::string dir;
  std::unique_ptr<FakeDriver> drv;
};

TEST_F(ToolFailures, EveryFailedRequestPrintsItsLine) {
  struct Case {
    uint32_t request;
    // How many requests of this kind succeed before one fails. With 1, quor_endpoint_info still
    // prints the ether line and fails on the next opener request.
    int skip;
    std::vector<std::string> argv;
    // Often 0 although a request failed, so the status alone does not prove that the failure was
    // noticed.
    int status;
    // Both are searched for as substrings, so other text around them does not fail the case.
    std::string err, out;
  } cases[] = {
      {QUOR_GET_COUNTERS_KB, 0, {"quor_bandwidth"}, 0, "Cannot get counters kb: Input/output error\n", ""},
      {QUOR_GET_COUNTERS_KB, 1, {"quor_bandwidth"}, 0, "Cannot get counters kb: Input/output error\n", ""},
      {QUOR_GET_NIC_ID, 0, {"quor_counters"}, 0, "Cannot get driver nicid\n: Input/output error\n", ""},
      {QUOR_GET_PORT_COUNT, 0, {"quor_counters"}, 0, "Cannot get port count: Input/output error\n",
       "Board 02:51:53:00:00:aa with 1 ports\n                    Alpha (Port 0):                    5\n"},
      {QUOR_GET_COUNTERS_CNT, 0, {"quor_counters"}, 0, "Cannot get counters count: Input/output error\n", ""},
      {QUOR_GET_COUNTERS_STR, 0, {"quor_counters"}, 0, "Cannot get counters strings: Input/output error\n", ""},
      {QUOR_GET_COUNTERS_CLASS, 0, {"quor_counters"}, 0, "",
       "no classes support\n                    Alpha (Port 0):          5\n                     Beta (Port 1):          0\n"
       "                             Gamma:          7\n"},
      {QUOR_GET_COUNTERS_VAL64, 0, {"quor_counters"}, 0, "Cannot get counters values: Input/output error\n", ""},
      {QUOR_GET_COUNTERS_IRQ, 0, {"quor_counters", "-i"}, 0,
       "Cannot get interrupt counters -- try enabling KOP_DEBUG in the kernel?: Input/output error\n", ""},
      {QUOR_CLEAR_COUNTERS, 0, {"quor_counters", "-c"}, 0, "Cannot clear counters: Input/output error\n", ""},
      {QUOR_GET_NIC_ID, 0, {"quor_dmabench"}, 0, "Cannot get MAC addr: Input/output error\n", ""},
      {QUOR_GET_NIC_TYPE, 0, {"quor_dmabench"}, 0, "Cannot get board type: Input/output error\n", ""},
      {QUOR_GET_CPU_FREQ, 0, {"quor_dmabench", "-s", "64"}, 0, "Cannot get CPU freq: Input/output error\n",
       "\tPCI-E x4\t(1MB = 1048576 Bytes)\n"},
      {QUOR_GET_PCI_FREQ, 0, {"quor_dmabench", "-s", "64", "-w"}, 0, "Cannot get PCI freq: Input/output error\n",
       "\tCorvo: 100.0 MHz\t(1MB = 1048576 Bytes)\nDMA write (recv) Bandwidth =  390.62 MB/sec (  64 bytes per DMA)\n"},
      {QUOR_DMABENCH, 0, {"quor_dmabench"}, 1, "DMA bench failed: Input/output error\n", ""},
      {QUOR_GET_DRIVER_NAME, 0, {"quor_endpoint_info"}, 1, "Cannot get driver name\n: Input/output error\n", ""},
      {QUOR_GET_NIC_ID, 0, {"quor_endpoint_info"}, 1, "Cannot get driver nicid\n: Input/output error\n", ""},
      {QUOR_GET_BOARD_COUNT, 1, {"quor_endpoint_info"}, 1, "Cannot get board count: Input/output error\n", ""},
      {QUOR_GET_MAX_ENDPOINTS, 0, {"quor_endpoint_info"}, 1, "Cannot get max endpoints: Input/output error\n", ""},
      {QUOR_GET_MAX_BOARDS, 1, {"quor_endpoint_info"}, 1, "Cannot get max boards: Input/output error\n", ""},
      {QUOR_GET_ENDPT_OPENER, 1, {"quor_endpoint_info"}, 0, "Cannot get opener: Input/output error\n",
       "<ether>\t\tnone\t\tnone\nThere are currently 1 regular endpoint open\n"},
      {QUOR_GET_INTR_COAL, 0, {"quor_intr_coal"}, 1, "Cannot get interrupt coalescing: Input/output error\n", ""},
      {QUOR_SET_INTR_COAL, 0, {"quor_intr_coal", "-s", "3"}, 1, "Cannot set interrupt coalescing: Input/output error\n", ""},
      {QUOR_GET_NIC_ID, 0, {"quor_intr_coal"}, 1, "Cannot get driver nicid\n: Input/output error\n", ""},
      {QUOR_GET_BOARD_COUNT, 0, {"quor_intr_coal"}, 1, "", "Couldn't find board 0\n"},
  };
  for (const Case &c : cases) {
    drv->fail(c.request, EIO, c.skip);
    ChildOut r = tool(c.argv);
    // One driver serves the whole table, so error 0 disarms this request before the next row. A
    // nicid failure left armed would also hit the port count row, which expects the board's
    // address in the output.
    drv->fail(c.request, 0);
    std::string what = c.argv[0] + " failing 0x" + std::to_string(c.request) + " after " + std::to_string(c.skip);
    EXPECT_EQ(r.status, c.status) << what << "\n" << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << what << "\nstderr: " << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << what << "\nstdout: " << r.out;
  }
}

TEST_F(ToolFailures, TwoPortsAndAWrappingCounter) {
  // Two samples, each holding sent and received for port 0, then for port 1. Port 0's sent counter
  // passes the 32-bit limit: 0x400 - 0xfffffc00 is 0x800 modulo 2^32, the 2048 kB expected below.
  drv->set_kb({{0xfffffc00u, 10, 0, 0}, {0x400, 20, 5, 7}});
  ChildOut p = tool({"quor_bandwidth", "-p"});
  ASSERT_EQ(p.status, 0) << p.err;
  // Rates divide by 1000, not 1024: 2048 kB in the default one second gives 2.05 MB/s, and 5 kB
  // rounds down to 0.00.
  EXPECT_EQ(p.out,
            "Port 0: sent 2048 kB (2.05 MB/s) \treceived 10 kB (0.01 MB/s)\n"
            "Port 1: sent 5 kB (0.00 MB/s) \treceived 7 kB (0.01 MB/s)\n"
            "Total : sent 2053 kB (2.05 MB/s) \treceived 17 kB (0.02 MB/s)\n");
  // Loads the samples again so that the second run starts from the same first reading.
  drv->set_kb({{0xfffffc00u, 10, 0, 0}, {0x400, 20, 5, 7}});
  ChildOut a = tool({"quor_bandwidth", "-p", "-A"});
  EXPECT_EQ(a.out, "Aggregated total : sent 2053 kB (2.05 MB/s) \treceived 17 kB (0.02 MB/s)\n");
  // Two ports: the second port's counters are shown.
  ChildOut c = tool({"quor_counters", "-q"});
  // The tool reports two ports here, but falls back to 1 in the table above when the port count
  // request fails.
  EXPECT_EQ(c.out, "Board 02:51:53:00:00:aa with 2 ports\n                    Alpha (Port 0):                    5\n");
}

TEST_F(ToolFailures, EndpointWalkCoversEtherRawAndEveryEndpoint) {
  ChildOut r = tool({"quor_endpoint_info", "-v"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Ether and raw take the two negative numbers, and the regular endpoints are 0 to 7, which makes
  // ten requests.
  EXPECT_EQ(drv->count(QUOR_GET_ENDPT_OPENER), 10) << "endpoints -2 to 7";
  EXPECT_NE(r.out.find("<raw>\t\t<closed>\n"), std::string::npos) << r.out;
  // With no known process, <in-use> stands where the pid would be. The tabs on both sides pin the
  // name to exactly 31 characters.
  EXPECT_NE(r.out.find("2\t\t<in-use>\t\t" + std::string(31, 'c') + "\t\tinfo\n"), std::string::npos) << r.out;
  // The total includes the ether endpoint: ether and endpoint 2 make 2. In the failure table,
  // where only ether is answered, it is 1.
  EXPECT_NE(r.out.find("There are currently 2 regular endpoints open\n"), std::string::npos) << r.out;
}

}  // namespace
