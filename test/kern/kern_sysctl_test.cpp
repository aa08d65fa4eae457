// The sysctl tree: leaves of every kind, the handler contract, lookups,
// the meta-oids a sysctl(8)-style walk uses, dynamic oids, and the
// configuration-file setting syntax.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bsd/sys/sysctl.h"
#include "bsd/sys/systm.h"

namespace bsd {
// Test oids: debug.kt.{i,u,l,q,s,ro,tun,proc,op} under node debug.kt.
static int t_int = 7;
// These variables back the leaves declared below and keep their values from one test to the next,
// so a test that expects a starting value must run before those that write it.
static u_int t_uint = 8;
static long t_long = 9;
static int64_t t_quad = 10;
static char t_str[16] = "hello";
static int t_ro = 3;
static int t_tun = 4;
static struct {
  int a, b;
} t_opaque = {1, 2};
static int proc_calls;
// A read gives arg2 * 2 and not the stored value: the leaf is declared with arg2 21, so it reads
// 42 even after a write. sysctl_handle_int works on the local v, copying it out and overwriting it
// when the request brings a new value. The new value can thus be checked before it reaches the
// target behind arg1.
static int t_proc_handler(SYSCTL_HANDLER_ARGS) {
  proc_calls++;
  int v = static_cast<int>(arg2) * 2;
  int error = sysctl_handle_int(oidp, &v, 0, req);
  // A plain read stops here; going on would store the doubled arg2 in the target.
  if (error || !req->newptr) return error;
  if (v < 0) return EINVAL;
  *static_cast<int *>(arg1) = v;
  return 0;
}
static int t_proc_target;

SYSCTL_NODE(_debug, OID_AUTO, kt, CTLFLAG_RW, nullptr, "kernel test node");
SYSCTL_INT(_debug_kt, OID_AUTO, i, CTLFLAG_RW, &t_int, 0, "an int");
SYSCTL_UINT(_debug_kt, OID_AUTO, u, CTLFLAG_RW, &t_uint, 0, "an unsigned");
SYSCTL_LONG(_debug_kt, OID_AUTO, l, CTLFLAG_RW, &t_long, 0, "a long");
SYSCTL_QUAD(_debug_kt, OID_AUTO, q, CTLFLAG_RW, &t_quad, 0, "a quad");
SYSCTL_STRING(_debug_kt, OID_AUTO, s, CTLFLAG_RW, t_str, sizeof(t_str), "a string");
SYSCTL_INT(_debug_kt, OID_AUTO, ro, CTLFLAG_RD, &t_ro, 0, "read only");
SYSCTL_INT(_debug_kt, OID_AUTO, tun, CTLFLAG_RDTUN, &t_tun, 0, "tunable");
SYSCTL_PROC(_debug_kt, OID_AUTO, proc, CTLTYPE_INT | CTLFLAG_RW, &t_proc_target, 21, t_proc_handler, "I", "proc");
SYSCTL_OPAQUE(_debug_kt, OID_AUTO, op, CTLFLAG_RW, &t_opaque, sizeof(t_opaque), "S,pair", "opaque");
// MetaOidsWalkTheTree expects the leaves in the order of this list, so a leaf added or moved here
// must change there too.
SYSCTL_SET(test_sysctls, &sysctl___debug_kt, &sysctl___debug_kt_i, &sysctl___debug_kt_u, &sysctl___debug_kt_l,
           &sysctl___debug_kt_q, &sysctl___debug_kt_s, &sysctl___debug_kt_ro, &sysctl___debug_kt_tun,
           &sysctl___debug_kt_proc, &sysctl___debug_kt_op);
}  // namespace bsd

namespace {

using bsd::kernel_sysctlbyname;

class Sysctl : public ::testing::Test {
 protected:
  // The general tree goes in first, as debug.kt hangs under its debug node.
  static void SetUpTestSuite() {
    bsd::sysctl_register_all(nullptr);
    bsd::sysctl_register_set(&bsd::test_sysctls);
  }
  template <typename T>
  static int get(const char *name, T *v) {
    size_t len = sizeof(T);
    return kernel_sysctlbyname(nullptr, name, v, &len, nullptr, 0, nullptr, 0);
  }
  // The size sent is that of T, so the caller's argument must have the leaf's own type: 1L << 40
  // for the long, int64_t{-5} for the quad.
  template <typename T>
  static int set(const char *name, T v) {
    return kernel_sysctlbyname(nullptr, name, nullptr, nullptr, &v, sizeof(v), nullptr, 0);
  }
  // The parser reports what is wrong with a line on standard output, so the text is captured and
  // returned, and the error code goes out through rc.
  static std::string keyval(const char *line, int *rc) {
    testing::internal::CaptureStdout();
    *rc = bsd::kernel_sysctl_set_keyval(line);
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(Sysctl, LeavesReadAndWrite) {
  int i;
  ASSERT_EQ(get("debug.kt.i", &i), 0);
  EXPECT_EQ(i, 7);
  EXPECT_EQ(set("debug.kt.i", 42), 0);
  EXPECT_EQ(bsd::t_int, 42);
  long l;
  // Bit 40 lies beyond 32 bits, so a leaf handled as an int would lose the value.
  EXPECT_EQ(set("debug.kt.l", 1L << 40), 0);
  EXPECT_EQ(get("debug.kt.l", &l), 0);
  EXPECT_EQ(l, 1L << 40);
  EXPECT_EQ(set("debug.kt.q", int64_t{-5}), 0);
  EXPECT_EQ(bsd::t_quad, -5);

  char buf[32];
  size_t len = sizeof(buf);
  // len serves twice: as the buffer's size going in and as the place for the length returned.
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "debug.kt.s", buf, &len, nullptr, 0, &len, 0), 0);
  EXPECT_STREQ(buf, "hello");
  EXPECT_EQ(len, 6u) << "the old value goes out with its NUL";
  EXPECT_EQ(kernel_sysctlbyname(nullptr, "debug.kt.s", nullptr, nullptr, "world", 5, nullptr, 0), 0);
  EXPECT_STREQ(bsd::t_str, "world");
  // The leaf has 16 bytes, which hold at most 15 characters and the NUL; these 16 characters are
  // one too many.
  EXPECT_EQ(kernel_sysctlbyname(nullptr, "debug.kt.s", nullptr, nullptr, "0123456789abcdef", 16, nullptr, 0),
            EINVAL)
      << "a value that leaves no room for the NUL";

  // Has the same layout as t_opaque, whose type has no name to use here; an opaque leaf is copied
  // as raw bytes.
  struct {
    int a, b;
  } op{};
  ASSERT_EQ(get("debug.kt.op", &op), 0);
  EXPECT_EQ(op.a, 1);
  EXPECT_EQ(op.b, 2);

  ASSERT_EQ(get("debug.kt.proc", &i), 0);
  EXPECT_EQ(i, 42) << "procedure leaf sees its arg2";
  // The handler itself refuses -1, after sysctl_handle_int has taken it in and before anything is
  // stored.
  EXPECT_EQ(set("debug.kt.proc", -1), EINVAL);
  EXPECT_EQ(set("debug.kt.proc", 9), 0);
  EXPECT_EQ(bsd::t_proc_target, 9);
}

TEST_F(Sysctl, HandlerContractAndErrors) {
  int v = 1;
  EXPECT_EQ(set("debug.kt.ro", v), EPERM);
  EXPECT_EQ(get("debug.kt.nosuch", &v), ENOENT);
  EXPECT_EQ(get("debug.kt", &v), EISDIR);
  // A short old buffer: ENOMEM, with the length the value needs.
  char small[2];
  size_t len = sizeof(small), need = 0;
  EXPECT_EQ(kernel_sysctlbyname(nullptr, "debug.kt.s", small, &len, nullptr, 0, &need, 0), ENOMEM);
  // Size query without a buffer.
  len = 0;
  EXPECT_EQ(kernel_sysctlbyname(nullptr, "debug.kt.s", nullptr, &len, nullptr, 0, &need, 0), 0);
  // Computed from the current string, since LeavesReadAndWrite may have replaced "hello" by now.
  EXPECT_EQ(need, std::strlen(bsd::t_str) + 1);
  // The userland form reports through errno.
  EXPECT_EQ(bsd::sysctlbyname("debug.kt.nosuch", nullptr, nullptr, nullptr, 0), -1);
  EXPECT_EQ(errno, ENOENT);
}

// Asks the meta-oid {0, 1} for the dotted name of an oid. The query is those two numbers followed
// by the n numbers of mib, hence the two extra places in q. A failure gives "?", which then shows
// up as a mismatch in the caller's comparison.
static std::string name_of(const int *mib, size_t n) {
  int q[bsd::CTL_MAXNAME + 2] = {0, 1};
  std::memcpy(q + 2, mib, n * sizeof(int));
  char buf[256];
  size_t len = sizeof(buf);
  if (bsd::sysctl(q, static_cast<bsd::u_int>(n + 2), buf, &len, nullptr, 0) != 0) return "?";
  return buf;
}

TEST_F(Sysctl, MetaOidsWalkTheTree) {
  int mib[bsd::CTL_MAXNAME];
  // Goes in as the room in mib, in ints, and comes back as the numbers used: debug, kt and i make
  // 3.
  size_t n = bsd::CTL_MAXNAME;
  ASSERT_EQ(bsd::sysctlnametomib("debug.kt.i", mib, &n), 0);
  EXPECT_EQ(n, 3u);
  // Just the first number is compared: kt and i are declared OID_AUTO and have no fixed number to
  // expect.
  EXPECT_EQ(mib[0], bsd::CTL_DEBUG);
  EXPECT_EQ(name_of(mib, n), "debug.kt.i");

  // Walk every leaf with sysctl.next, as a listing tool does.
  std::vector<std::string> names;
  int cur[bsd::CTL_MAXNAME + 2];
  // With no numbers yet, the first query is the bare {0, 2}, which asks for the first leaf; cur is
  // not read until it has been filled.
  size_t curlen = 0;
  // The bound ends the loop if the walk should ever go round in circles.
  for (int guard = 0; guard < 10000; guard++) {
    int q[bsd::CTL_MAXNAME + 2] = {0, 2};
    std::memcpy(q + 2, cur, curlen * sizeof(int));
    int next[bsd::CTL_MAXNAME];
    size_t len = sizeof(next);
    if (bsd::sysctl(q, static_cast<bsd::u_int>(curlen + 2), next, &len, nullptr, 0) != 0) {
      EXPECT_EQ(errno, ENOENT);
      break;
    }
    // The reply's length is in bytes; an oid of three 4-byte ints comes back as 12 and gives 3.
    curlen = len / sizeof(int);
    std::memcpy(cur, next, len);
    names.push_back(name_of(cur, curlen));
  }
  // The walk also returns the leaves of the general tree, so those of this test are picked out, in
  // the order met.
  std::vector<std::string> ours;
  for (auto &s : names)
    if (s.rfind("debug.kt.", 0) == 0) ours.push_back(s);
  EXPECT_EQ(ours, (std::vector<std::string>{"debug.kt.i", "debug.kt.u", "debug.kt.l", "debug.kt.q", "debug.kt.s",
                                            "debug.kt.ro", "debug.kt.tun", "debug.kt.proc", "debug.kt.op"}));
  EXPECT_NE(std::find(names.begin(), names.end(), "kern.ipc.maxsockbuf"), names.end());

  // Format and description.
  int q[bsd::CTL_MAXNAME + 2] = {0, 4};
  std::memcpy(q + 2, mib, n * sizeof(int));
  char buf[64];
  size_t len = sizeof(buf);
  ASSERT_EQ(bsd::sysctl(q, static_cast<bsd::u_int>(n + 2), buf, &len, nullptr, 0), 0);
  bsd::u_int kind;
  // The reply is the kind as a u_int with the format string right behind it. The kind also carries
  // flags such as CTLFLAG_RW, so it is masked with CTLTYPE before the comparison.
  std::memcpy(&kind, buf, sizeof(kind));
  EXPECT_EQ(kind & bsd::CTLTYPE, bsd::CTLTYPE_INT);
  EXPECT_STREQ(buf + sizeof(kind), "I");
  q[1] = 5;
  // The call before left the length of its reply in len, so the full size is set again.
  len = sizeof(buf);
  ASSERT_EQ(bsd::sysctl(q, static_cast<bsd::u_int>(n + 2), buf, &len, nullptr, 0), 0);
  EXPECT_STREQ(buf, "an int");
}

TEST_F(Sysctl, DynamicOidsInAContext) {
  bsd::sysctl_ctx_list ctx;
  bsd::sysctl_ctx_init(&ctx);
  static int dyn = 5;
  bsd::sysctl_oid *node = SYSCTL_ADD_NODE(&ctx, SYSCTL_STATIC_CHILDREN(_debug), bsd::OID_AUTO, "dyn",
                                          bsd::CTLFLAG_RW, nullptr, "dynamic node");
  ASSERT_NE(node, nullptr);
  ASSERT_NE(SYSCTL_ADD_INT(&ctx, SYSCTL_CHILDREN(node), bsd::OID_AUTO, "v", bsd::CTLFLAG_RW, &dyn, 0, "v"), nullptr);
  EXPECT_EQ(SYSCTL_ADD_INT(&ctx, SYSCTL_CHILDREN(node), bsd::OID_AUTO, "v", bsd::CTLFLAG_RW, &dyn, 0, "v"), nullptr)
      << "a taken name is refused";
  int v = 0;
  EXPECT_EQ(get("debug.dyn.v", &v), 0);
  EXPECT_EQ(v, 5);
  // Freeing the context takes out both the node and its leaf.
  EXPECT_EQ(bsd::sysctl_ctx_free(&ctx), 0);
  EXPECT_EQ(get("debug.dyn.v", &v), ENOENT);
  // A node still in place would give EISDIR, as debug.kt does, so ENOENT shows that it is gone
  // too.
  EXPECT_EQ(get("debug.dyn", &v), ENOENT);
}

// The lines run in order on the shared leaves, and the checks after the loop see what the last
// accepted line for each leaf left.
TEST_F(Sysctl, ConfigurationSettingSyntax) {
  struct Case {
    const char *line;
    int rc;
    const char *out;
  } cases[] = {
      {"debug.kt.i=  0x10", 0, ""},
      {"debug.kt.i =5", ENOENT, ""},  // the blank belongs to the name
      {"debug.kt.i=", EINVAL, "empty numeric value"},
      {"debug.kt.i", EINVAL, "empty numeric value"},
      {"debug.kt.i=64k", EINVAL, "invalid integer '64k'"},
      {"debug.kt.u=12x", EINVAL, "invalid unsigned integer '12x'"},
      {"debug.kt.l=zz", EINVAL, "invalid long integer 'zz'"},
      {"debug.kt.ro=1", EINVAL, "oid 'debug.kt.ro' is read only"},
      {"debug.kt.tun=1", EINVAL, "oid 'debug.kt.tun' is a read only tunableTunable values are set in /boot/loader.conf"},
      {"debug.kt", EINVAL, ""},
      {"kern.ipc", EINVAL, ""},
      {"debug.kt.op=1", EINVAL, "oid 'debug.kt.op' is type 5, cannot set that"},
      {"debug.kt.s", 0, ""},
      {"debug.kt.s=abc ", 0, ""},
      {"debug.kt.q=123456789012", 0, ""},
      {"debug.nosuch=1", ENOENT, ""},
  };
  for (const auto &c : cases) {
    // A value no case expects, so a call that left rc alone would be noticed.
    int rc = -99;
    std::string out = keyval(c.line, &rc);
    EXPECT_EQ(rc, c.rc) << c.line;
    EXPECT_EQ(out, c.out) << c.line;
  }
  // 0x10 from the first line; the refused lines for the same leaf have not changed it.
  EXPECT_EQ(bsd::t_int, 16);
  EXPECT_STREQ(bsd::t_str, "abc ") << "the value is not trimmed at its end";
  EXPECT_EQ(bsd::t_quad, 123456789012);
  std::string longline(2048, 'a');
  int rc;
  std::string out = keyval(longline.c_str(), &rc);
  EXPECT_EQ(rc, EINVAL);
  // Looks at the start of the message alone, as the rest depends on the long name.
  EXPECT_EQ(out.rfind("oid too long: '", 0), 0u);
}

}  // namespace
