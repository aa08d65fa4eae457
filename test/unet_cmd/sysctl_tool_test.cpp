// The in-process sysctl utility over the stack's tree: output formats of
// every leaf type and flag, writes and their errors, listings, the fresh
// state of every call, and sysctl_setval.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bsd/kern/unet_api.h"
#include "bsd/sys/sysctl.h"
#include "bsd/unet_cmd/unet_cmd_io.h"
#include "bsd/unet_cmd/unet_server.h"
#include "os_host/os_linux.h"

namespace bsd {
namespace {
// The extremes catch a leaf printed with the wrong width or sign: 4000000000 taken as a signed int
// would come out as -294967296, 18000000000000000000 is above LONG_MAX, and -9000000000 needs more
// than 32 bits.
int st_i = -5;
unsigned st_u = 4000000000u;
int st_x = 42;
long st_l = -1234567890123L;
unsigned long st_lu = 18000000000000000000UL;
int64_t st_q = -9000000000LL;
char st_s[32] = "hello";
int st_ro = 3;
// SetUpTestSuite fills this with 1 to 40, so a full hex dump runs from 01 to 28 and shows a byte
// lost or out of order.
unsigned char st_op[40];
// The utility decodes these five ints by position, so their order must stay; it prints profhz
// before stathz and leaves spare out.
struct {
  int hz, tick, spare, stathz, profhz;
} st_clock = {100, 10000, 0, 128, 1024};
int st_bounded = 1;
// Works on a copy, so a refused value never reaches the variable: writing 12 over 1 sets v to 12,
// returns EINVAL and leaves st_bounded at 1.
int bounded_handler(SYSCTL_HANDLER_ARGS) {
  int v = *static_cast<int *>(arg1);
  int error = sysctl_handle_int(oidp, &v, arg2, req);
  // sysctl_handle_int has by now handed out the old value; a null newptr means a plain read, with
  // nothing to check or store.
  if (error || !req->newptr) return error;
  if (v < 0 || v > 9) return EINVAL;
  *static_cast<int *>(arg1) = v;
  return 0;
}
}  // namespace

SYSCTL_NODE(_debug, OID_AUTO, st, CTLFLAG_RW, nullptr, "sysctl tool test");
SYSCTL_INT(_debug_st, OID_AUTO, i, CTLFLAG_RW, &st_i, 0, "an int");
SYSCTL_UINT(_debug_st, OID_AUTO, u, CTLFLAG_RW, &st_u, 0, "an unsigned int");
SYSCTL_OID(_debug_st, OID_AUTO, x, CTLTYPE_INT | CTLFLAG_RW, &st_x, 0, sysctl_handle_int, "IX", "hex");
SYSCTL_LONG(_debug_st, OID_AUTO, l, CTLFLAG_RW, &st_l, 0, "a long");
SYSCTL_ULONG(_debug_st, OID_AUTO, lu, CTLFLAG_RW, &st_lu, 0, "an unsigned long");
SYSCTL_QUAD(_debug_st, OID_AUTO, q, CTLFLAG_RW, &st_q, 0, "a quad");
SYSCTL_STRING(_debug_st, OID_AUTO, s, CTLFLAG_RW, st_s, sizeof(st_s), "a string");
SYSCTL_INT(_debug_st, OID_AUTO, ro, CTLFLAG_RD, &st_ro, 0, "read only");
SYSCTL_OPAQUE(_debug_st, OID_AUTO, op, CTLFLAG_RD, st_op, sizeof(st_op), "X", "opaque");
SYSCTL_OPAQUE(_debug_st, OID_AUTO, clock, CTLFLAG_RD, &st_clock, sizeof(st_clock), "S,clockinfo", "clock");
SYSCTL_PROC(_debug_st, OID_AUTO, bounded, CTLTYPE_INT | CTLFLAG_RW, &st_bounded, 0, bounded_handler, "I",
            "0 to 9");
// SetUpTestSuite registers just what is named here, so a new leaf needs an entry as well as its
// declaration. The listing test also expects the leaves in this order.
SYSCTL_SET(sysctl_tool_test_sysctls, &sysctl___debug_st, &sysctl___debug_st_i, &sysctl___debug_st_u,
           &sysctl___debug_st_x, &sysctl___debug_st_l, &sysctl___debug_st_lu, &sysctl___debug_st_q,
           &sysctl___debug_st_s, &sysctl___debug_st_ro, &sysctl___debug_st_op, &sysctl___debug_st_clock,
           &sysctl___debug_st_bounded);
}  // namespace bsd

namespace {

// out holds results and error messages together in the order written, as the expected strings mix
// both.
struct Result {
  int status;
  std::string out;
};

// Runs the utility with its output captured, as the command server does.
Result sysctl_run(std::vector<std::string> words) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  std::vector<char *> argv;
  // The insert comes before any pointer is taken, since it moves the strings; afterwards argv
  // points into words, which outlives the call.
  words.insert(words.begin(), "sysctl");
  for (auto &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int rc;
  {
    bsd::cmd_output_scope scope(f);
    rc = sysctl_main(static_cast<int>(words.size()), argv.data());
  }
  // Closing flushes and settles buf and len, so they are read only afterwards. The length is
  // passed on because -b output carries a NUL: "hello" comes back as 6 bytes.
  std::fclose(f);
  Result r{rc, std::string(buf, len)};
  std::free(buf);
  return r;
}

class SysctlTool : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // gtest runs suite set-up again when tests are repeated in one process; the stack and the
    // test's leaves are to be set up just once.
    static bool done = false;
    if (done) return;
    done = true;
    // The whole stack's tree, with the handlers of a started stack behind
    // it (-a reads every one of them); the tests step no clock.
    setenv("QEL_NO_PROGRESS_THREAD", "1", 1);
    bsd::os_init();
    bsd::kern_shim_init();
    bsd::sysctl_register_set(&bsd::sysctl_tool_test_sysctls);
    for (size_t i = 0; i < sizeof(bsd::st_op); i++) bsd::st_op[i] = static_cast<unsigned char>(i + 1);
  }
  // Only these two are reset for each test. A test that writes another leaf has to restore it
  // itself, or later reads of the starting values fail.
  void SetUp() override {
    bsd::st_i = -5;
    bsd::st_bounded = 1;
  }
};

TEST_F(SysctlTool, ReadsEveryTypeInEveryForm) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"debug.st.i"}, "debug.st.i: -5\n"},
      {{"-n", "debug.st.i"}, "-5\n"},
      {{"-e", "debug.st.i"}, "debug.st.i=-5\n"},
      {{"-N", "debug.st.i"}, "debug.st.i\n"},
      {{"-d", "debug.st.i"}, "debug.st.i: an int\n"},
      {{"-dn", "debug.st.i"}, "an int\n"},
      {{"debug.st.u"}, "debug.st.u: 4000000000\n"},
      {{"debug.st.x"}, "debug.st.x: 0x0000002a\n"},
      {{"debug.st.l"}, "debug.st.l: -1234567890123\n"},
      {{"debug.st.lu"}, "debug.st.lu: 18000000000000000000\n"},
      {{"debug.st.q"}, "debug.st.q: -9000000000\n"},
      {{"debug.st.s"}, "debug.st.s: hello\n"},
      {{"debug.st.clock"}, "debug.st.clock: { hz = 100, tick = 10000, profhz = 1024, stathz = 128 }\n"},
      // Opaque values only with -o (the first 16 bytes) or -x (all).
      {{"debug.st.op"}, ""},
      {{"-o", "debug.st.op"},
       "debug.st.op: Format:X Length:40 Dump:0x0102030405060708090a0b0c0d0e0f10...\n"},
      {{"-x", "debug.st.op"},
       "debug.st.op: Format:X Length:40 Dump:0x0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20"
       "2122232425262728\n"},
      {{"-b", "debug.st.s"}, std::string("hello\0", 6)},
      {{"debug.st.i", "debug.st.s"}, "debug.st.i: -5\ndebug.st.s: hello\n"},
      {{"-i", "no.such", "debug.st.i"}, "debug.st.i: -5\n"},
  };
  for (const Case &c : cases) {
    Result r = sysctl_run(c.args);
    EXPECT_EQ(r.status, 0) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0] << " " << c.args.back();
  }
}

TEST_F(SysctlTool, ANodeListsItsLeavesInOrder) {
  // -N prints names without values, so the opaque leaf is listed here although -a below leaves it
  // out.
  Result r = sysctl_run({"-N", "debug.st"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "debug.st.i\ndebug.st.u\ndebug.st.x\ndebug.st.l\ndebug.st.lu\ndebug.st.q\ndebug.st.s\ndebug.st.ro\n"
            "debug.st.op\ndebug.st.clock\ndebug.st.bounded\n");
  // -a walks the whole tree, the meta-oids excepted.
  Result all = sysctl_run({"-a"});
  EXPECT_EQ(all.status, 0);
  EXPECT_NE(all.out.find("debug.st.i: -5\n"), std::string::npos);
  EXPECT_NE(all.out.find("kern.ipc.maxsockbuf: "), std::string::npos);
  EXPECT_EQ(all.out.find("sysctl."), std::string::npos);
  EXPECT_EQ(all.out.find("debug.st.op"), std::string::npos);  // opaque, without -o
}

// The cases run in order on shared values: debug.st.i goes from -5 to 7, then to 16 from " 0x10",
// and the refused writes after that leave it alone. Moving a case changes the old value that
// others expect to see.
TEST_F(SysctlTool, WritesAndTheirErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int status;
  } cases[] = {
      {{"debug.st.i=7"}, "debug.st.i: -5 -> 7\n", 0},
      {{"debug.st.i= 0x10"}, "debug.st.i: 7 -> 16\n", 0},
      {{"-n", "debug.st.s=world"}, "hello -> world\n", 0},
      {{"debug.st.q=12"}, "debug.st.q: -9000000000 -> 12\n", 0},
      {{"debug.st.i=abc"}, "sysctl: invalid integer 'abc'\n", 1},
      {{"debug.st.i="}, "sysctl: empty numeric value\n", 1},
      {{"debug.st.u=-x"}, "sysctl: invalid unsigned integer '-x'\n", 1},
      {{"debug.st=1"}, "sysctl: oid 'debug.st' isn't a leaf node\n", 1},
      {{"debug.st.ro=1"}, "sysctl: oid 'debug.st.ro' is read only\n", 1},
      {{"debug.st.op=1"}, "sysctl: oid 'debug.st.op' is read only\n", 1},
      {{"no.such=1"}, "sysctl: unknown oid 'no.such'\n", 1},
      {{"-q", "no.such=1"}, "", 1},
      // A handler's refusal is a warning: counted, and the next name runs.
      {{"debug.st.bounded=12", "debug.st.bounded=3"},
       "debug.st.bounded: 1\nsysctl: debug.st.bounded: Invalid argument\ndebug.st.bounded: 1 -> 3\n", 1},
      // A fatal error stops at once.
      {{"debug.st.i=x", "debug.st.bounded=4"}, "sysctl: invalid integer 'x'\n", 1},
  };
  for (const Case &c : cases) {
    Result r = sysctl_run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
  }
  EXPECT_EQ(bsd::st_i, 16);
  EXPECT_EQ(bsd::st_bounded, 3);
  EXPECT_STREQ(bsd::st_s, "world");
  // SetUp does not touch these two, and the read test expects their starting values.
  std::strcpy(bsd::st_s, "hello");
  bsd::st_q = -9000000000LL;
}

// The calls share one process, so the bad options come first: an -n left set would turn the later
// answer into a bare -5, and a stale option position could skip the name.
TEST_F(SysctlTool, OptionErrorsAndAFreshStartEachCall) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int status;
  } cases[] = {
      {{"-Z", "debug.st.i"},
       "sysctl: illegal option -- Z\nusage: sysctl [-bdehiNnoqx] name[=value] ...\n       sysctl [-bdehNnoqx] -a\n",
       1},
      {{"-N", "-n", "debug.st.i"}, "usage: sysctl [-bdehiNnoqx] name[=value] ...\n       sysctl [-bdehNnoqx] -a\n", 1},
      {{"-n"}, "usage: sysctl [-bdehiNnoqx] name[=value] ...\n       sysctl [-bdehNnoqx] -a\n", 1},
      // After the calls above, no flag lingers.
      {{"debug.st.i"}, "debug.st.i: -5\n", 0},
      {{"--", "debug.st.i"}, "debug.st.i: -5\n", 0},
  };
  for (const Case &c : cases) {
    Result r = sysctl_run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
  }
}

TEST_F(SysctlTool, QuietModeAndSetvalPrintNothing) {
  // -Q still performs the write and goes on past the unknown name; silence changes neither the
  // effect nor the status.
  Result r = sysctl_run({"-Q", "debug.st.i=3", "no.such", "debug.st.s"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);  // the unknown name counts as a warning
  EXPECT_EQ(bsd::st_i, 3);

  // sysctl_setval: its output goes nowhere, not even to the caller's.
  char *buf = nullptr;
  size_t len = 0;
  // This stream plays the caller's capture, so text leaking from sysctl_setval would land in it.
  FILE *f = open_memstream(&buf, &len);
  {
    bsd::cmd_output_scope scope(f);
    EXPECT_EQ(sysctl_setval("debug.st.i=9"), 0);
    EXPECT_EQ(sysctl_setval("debug.st.bounded=12"), 1);
    EXPECT_EQ(sysctl_setval("no.such.name=1"), 1);
    EXPECT_EQ(sysctl_setval("debug.st.i=abc"), 1);
    // The prefix has 11 characters, so 1013 digits make 1024, or 1025 bytes with the terminator.
    // The number is far too large for an int as well, and st_i must still be 9 afterwards.
    std::string huge = "debug.st.i=" + std::string(1013, '1');
    ASSERT_EQ(huge.size(), 1024u);
    EXPECT_EQ(sysctl_setval(huge.c_str()), 1);
  }
  std::fclose(f);
  EXPECT_EQ(std::string(buf, len), "");
  std::free(buf);
  EXPECT_EQ(bsd::st_i, 9);
  EXPECT_EQ(bsd::st_bounded, 1);
}

}  // namespace
