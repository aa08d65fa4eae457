// qelrun in dut (the software adapter answers its driver check there): its
// options, the environment it writes and in which order, --dumpenv in every
// shell form, and every check's failure with its message and exit status.

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "netfixture.h"
#include "softadapter.h"

using qel::testnet::Millis;
using qel::testnet::NetFixture;
using qel::testnet::Outcome;
using qel::testnet::Process;
using qel::testnet::Role;

namespace {

// Runs the launcher as a child process in dut and compares what it prints and how it exits with
// fixed expectations. Most tests are tables: each row goes through check(), which calls run() and
// then reads the outcome that run() left in the fixture's shared field. Expected texts are built
// from the resolved library directory and dut's address, so they hold wherever the build tree
// lies. Tests that need files, links or a second interface prepare them first and call run()
// directly. This bound applies to each child process, not to a whole test.
const Millis kRun(60000);

// Without QEL_BINARY_DIR the path is relative to the working directory, so the tests must then
// start from the build root.
std::string build_path(const std::string& rel) {
  const char* dir = getenv("QEL_BINARY_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/" + rel;
}

// Resolves symbolic links and makes the path absolute. When realpath fails, for instance because
// the path does not exist, the input comes back unchanged.
std::string real(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

// Compared as a whole with standard output, so each space counts, including those before the line
// ends after "Usage:", "library" and "powershell". A change to the launcher's help must be made
// here too.
const std::string kUsage =
    "Usage: \n"
    "    qelrun [options] executable arguments\n\n"
    "OPTIONS:\n"
    "    -C qel.conf   QEL configuration in sysctl.conf format [QEL_HOME/qel.conf]\n"
    "    -i ip address INADDR_ANY support: IP Address of Accelerating Device (only via QEL API for UDP) [quor0]\n"
    "    -l libdir     full path to preload directory [/opt/qel/lib]\n"
    "    -f logfile    full path to log file [off, e.g /tmp/log.txt]\n"
    "    -d            bypass acceleration under ld_preload [off]\n"
    "    -b {0,1}      use QEL API (0) or BSD stack (1) for all UDP sockets [1]\n"
    "    -v            verbose startup [off]\n"
    "    -u            UDP acceleration only [off]\n"
    "    -t            TCP acceleration only [off]\n"
    "    -e            Additional Exclude of ports upon bind() [off]\n"
    "    -c cpu_num    Process Affinity [off]\n"
    "    --debug       use debug library \n"
    "    --dumpenv     prints qel-related environment to use in third party software\n"
    "         options: bash ksh csh tcsh gdb powershell \n"
    "    -?            this usage information\n\n"
    "EXAMPLE:\n"
    "    qelrun -v ./myapp 1 2 3\n\n"
    "PARAM PRIORITY:\n"
    "    1. Settings via qelrun\n"
    "    2. Setting existing in the environment prior to qelrun\n"
    "    3. Using defaults in qelrun\n";

// One launcher run and its expected result. `out` is compared even when empty, so an empty string
// demands that nothing was printed, while an empty `err_has` leaves standard error unchecked.
struct Row {
  const char* what;
  std::vector<std::string> env;
  std::vector<std::string> args;
  int status;
  std::string out;      // the whole standard output
  std::string err_has;  // a part of standard error, when not empty
};

class QelrunNet : public ::testing::Test {
 protected:
  // The adapter is built on the network fixture, so the network is checked first; a fatal failure
  // here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(net.ok()) << net.error();
    adapter = std::make_unique<qel::testnet::SoftAdapter>(net);
    ASSERT_TRUE(adapter->ok()) << adapter->error();
    // Resolved because the launcher is expected to print the library directory beside its real
    // file, and those lines are compared character by character.
    lib = real(build_path("lib"));
  }

  // qelrun (or `launcher`) in dut with a controlled environment: the
  // variables the launcher reads are unset unless `env` sets them.
  Process run(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
              const std::string& launcher = build_path("bin/qelrun")) {
    // No agent connection: the stack's TCP would report a missing agent on
    // standard output, which these tests compare.
    std::vector<std::string> argv = {"env", "-u", "QEL_DEBUGLIB", "-u", "LD_LIBRARY_PATH", "-u", "SHELL",
                                     "-u", "QEL_IP_ADDRESS", "-u", "QEL_USE_BSD_SHIM", "HSTK_AGENT_CONNECT=0"};
    // env handles its -u options first and then the assignments from left to right, so a row can
    // set a variable that was just unset, such as QEL_DEBUGLIB=yes, or override
    // HSTK_AGENT_CONNECT=0. The launcher must follow the last assignment, since env takes the
    // first word without "=" as the command.
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(launcher);
    argv.insert(argv.end(), args.begin(), args.end());
    Process p = net.start(Role::dut, argv);
    // Each call overwrites the outcome of the previous one, so a test has to examine `last` before
    // it calls run() again.
    last = p.wait(kRun);
    return p;
  }

  // Uses EXPECT throughout, so one failing row does not hide the rows after it; `what` tells in
  // the message which row it was.
  void check(const Row& r) {
    Process p = run(r.args, r.env);
    EXPECT_TRUE(last.exited_with(r.status)) << r.what << ": " << last.message << "\n" << p.out() << p.err();
    EXPECT_EQ(p.out(), r.out) << r.what << "\n" << p.err();
    if (!r.err_has.empty()) {
      EXPECT_NE(p.err().find(r.err_has), std::string::npos) << r.what << "\n" << p.err();
    }
  }

  NetFixture net;
  // Declared after `net` so that it is destroyed first, while the network it was built on still
  // exists.
  std::unique_ptr<qel::testnet::SoftAdapter> adapter;
  std::string lib;
  Outcome last;
};

TEST_F(QelrunNet, UsageAndOptionErrors) {
  // Usage is expected on standard output with status 1, even for -h and --help; only the complaint
  // about an unknown option or a missing argument is looked for on standard error. The row with
  // "/bin/true -i" shows that parsing stops at the program's name: the same -i, given alone, is an
  // error.
  const Row rows[] = {
      {"no arguments", {}, {}, 1, kUsage, ""},
      {"options without a program", {}, {"-v", "-b", "0"}, 1, kUsage, ""},
      {"-b 2", {}, {"-b", "2", "/bin/true"}, 1, "Invalid option (2) for UDP sockets\n" + kUsage, ""},
      {"-h", {}, {"-h", "/bin/true"}, 1, kUsage, ""},
      {"-?", {}, {"-?", "/bin/true"}, 1, kUsage, ""},
      {"--help", {}, {"--help", "/bin/true"}, 1, kUsage, ""},
      {"unknown option", {}, {"-q", "/bin/true"}, 1, kUsage, "invalid option"},
      {"options after the program are the program's", {}, {"/bin/true", "-i"}, 0, "", ""},
      {"-i without its argument", {}, {"-i"}, 1, kUsage, "requires an argument"},
      {"--dumpenv=zsh",
       {},
       {"--dumpenv=zsh", "/bin/true"},
       1,
       "Unhandled format to dump environment, please use: bash ksh csh tcsh gdb powershell \n" + kUsage,
       ""},
  };
  for (const Row& r : rows) check(r);
}

TEST_F(QelrunNet, DumpenvInEveryShellForm) {
  const std::string dut = net.dut_ip();
  const std::string preload = lib + "/libqel_preload.so";
  // Builds the expected dump by applying one shell's format, which must take a name and then a
  // value, to the three variables exported under -b 0. For "setenv %s %s\n" the first line is
  // "setenv LD_LIBRARY_PATH " followed by the library directory. The order of the list is the
  // order the launcher must print.
  auto lines = [&](const char* fmt) {
    std::string out;
    for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"LD_LIBRARY_PATH", lib}, {"LD_PRELOAD", preload}, {"QEL_IP_ADDRESS", dut}}) {
      // snprintf cuts a longer line at 1023 characters, so a very deep build directory would make
      // the expected text too short.
      char line[1024];
      snprintf(line, sizeof line, fmt, k.c_str(), v.c_str());
      out += line;
    }
    return out;
  };
  // Every row names a program because options alone give the usage text. The first row omits -b
  // and so expects QEL_USE_BSD_SHIM=1 as a fourth line, between LD_PRELOAD and the address. An
  // unknown SHELL yields the same message three times without a newline, once for each variable,
  // and still status 0.
  const Row rows[] = {
      {"bash, -b 1 by default",
       {},
       {"--dumpenv=bash", "-i", dut, "/bin/true"},
       0,
       "export LD_LIBRARY_PATH=" + lib + "\nexport LD_PRELOAD=" + preload +
           "\nexport QEL_USE_BSD_SHIM=1\nexport QEL_IP_ADDRESS=" + dut + "\n",
       ""},
      {"ksh", {}, {"-b", "0", "--dumpenv=ksh", "/bin/true"}, 0, lines("export %s=%s\n"), ""},
      {"csh", {}, {"-b", "0", "--dumpenv=csh", "/bin/true"}, 0, lines("setenv %s %s\n"), ""},
      {"tcsh", {}, {"-b", "0", "--dumpenv=tcsh", "/bin/true"}, 0, lines("setenv %s %s\n"), ""},
      {"gdb", {}, {"-b", "0", "--dumpenv=gdb", "/bin/true"}, 0, lines("set environment %s %s\n"), ""},
      {"powershell", {}, {"-b", "0", "--dumpenv=powershell", "/bin/true"}, 0, lines("$env:%s = \"%s\"\n"), ""},
      {"from SHELL", {"SHELL=/bin/tcsh"}, {"-b", "0", "--dumpenv", "/bin/true"}, 0, lines("setenv %s %s\n"), ""},
      {"SHELL naming no known shell",
       {"SHELL=/usr/bin/fish"},
       {"-b", "0", "--dumpenv", "/bin/true"},
       0,
       "Unknown shell environment.....Unknown shell environment.....Unknown shell environment.....",
       ""},
      {"first adapter address, no -i", {}, {"-b", "0", "--dumpenv=bash", "/bin/true"}, 0, lines("export %s=%s\n"), ""},
  };
  for (const Row& r : rows) check(r);
}

TEST_F(QelrunNet, EnvironmentOrderWithEveryOption) {
  std::string conf = net.dir() + "/qel.conf";
  // The file has to exist before the run, because -C with a path that can't be accessed ends the
  // launcher with status 1.
  std::ofstream(conf) << "hstk.udp.ports_include=0-65535\n";
  const std::string dbg = lib + "/libdbg";
  // The lines follow the launcher's own order, not that of the arguments, and the repeated
  // QEL_DEBUGLIB, QEL_ENABLE_TCP and QEL_ENABLE_UDP lines are part of the expected text. The debug
  // directory goes in front of the old LD_LIBRARY_PATH, giving libdbg:/old. In the second row no
  // old value is set, so no colon follows /opt/x, and -c 4096 drops the affinity line without
  // failing the run.
  const Row rows[] = {
      {"every option",
       {"QEL_DEBUGLIB=yes", "LD_LIBRARY_PATH=/old"},
       {"-d", "-e", "--debug", "-u", "-t", "-f", "/tmp/trace", "-c", "3", "-C", conf, "--dumpenv=bash", "-i",
        net.dut_ip(), "/bin/true"},
       0,
       "export QEL_DEBUGLIB=1\n"
       "export QEL_CONFIGFILE=" + conf + "\n"
       "export LD_LIBRARY_PATH=" + dbg + ":/old\n"
       "export LD_PRELOAD=" + dbg + "/libqel_preload.so\n"
       "export QEL_ENABLE_TCP=0\n"
       "export QEL_ENABLE_UDP=0\n"
       "export QEL_USE_BSD_SHIM=1\n"
       "export QEL_BIND_EXCLUDE=1\n"
       "export QEL_DEBUGLIB=1\n"
       "export QEL_ENABLE_TCP=0\n"
       "export QEL_ENABLE_UDP=0\n"
       "export QEL_DEBUGLIB=1\n"
       "export QEL_IP_ADDRESS=" + std::string(net.dut_ip()) + "\n"
       "export QEL_IP_LOGFILE=/tmp/trace\n"
       "export QEL_CPU_AFFINITYMASK=3\n",
       ""},
      {"-c out of range is not exported",
       {},
       {"-b", "0", "-c", "4096", "-l", "/opt/x", "--dumpenv=bash", "/bin/true"},
       0,
       "export LD_LIBRARY_PATH=/opt/x\nexport LD_PRELOAD=/opt/x/libqel_preload.so\nexport QEL_IP_ADDRESS=" +
           std::string(net.dut_ip()) + "\n",
       ""},
  };
  for (const Row& r : rows) check(r);
}

TEST_F(QelrunNet, ChecksThatFail) {
  // The first three rows stop in the launcher's own checks, with status 1 and the message on
  // standard output. A program that can't be executed gives status 2 instead, and the system's
  // reason appears on standard error.
  const Row rows[] = {
      {"missing configuration file",
       {},
       {"-C", "/nonexistent/qel.conf", "/bin/true"},
       1,
       "Can't access configuration file /nonexistent/qel.conf\n",
       ""},
      {"address of no adapter",
       {},
       {"-i", "127.0.0.1", "/bin/true"},
       1,
       "IP validity check failed. Unable to proceed with IP Address 127.0.0.1\n",
       ""},
      {"no adapter driver",
       {"QUOR_DEV_DIR=/nonexistent"},
       {"/bin/true"},
       1,
       "QEL init error: (2): You can only accelerate on QEL enabled HW. Is QEL loaded and ifconfig'ed up?\n",
       ""},
      {"program that cannot be executed",
       {},
       {"/nonexistent/prog"},
       2,
       "Failed to startup: /nonexistent/prog\n",
       "TA Process Creation: No such file or directory"},
  };
  for (const Row& r : rows) check(r);
}

TEST_F(QelrunNet, LibraryFoundBesideTheRealLauncher) {
  namespace fs = std::filesystem;
  // A copy with no library beside it.
  fs::create_directories(net.dir() + "/lonely/bin");
  // The copy sits in a bin directory with no lib directory next to it, so the search relative to
  // the launcher finds nothing.
  std::string lonely = net.dir() + "/lonely/bin/qelrun";
  fs::copy_file(build_path("bin/qelrun"), lonely);
  Process p = run({"/bin/true"}, {}, lonely);
  EXPECT_TRUE(last.exited_with(1)) << last.message;
  EXPECT_EQ(p.out(), "Unable to locate the preload lib, please use the -l option\n");
  // A symbolic link with another name elsewhere: the library beside the
  // file it points to.
  fs::create_directories(net.dir() + "/alias");
  // Neither the link's name nor its directory resembles the build tree, so the expected path can
  // only come from following the link.
  std::string link = net.dir() + "/alias/myrun";
  fs::create_symlink(build_path("bin/qelrun"), link);
  p = run({"-b", "0", "--dumpenv=bash", "/bin/true"}, {}, link);
  EXPECT_TRUE(last.ok()) << last.message;
  EXPECT_NE(p.out().find("export LD_PRELOAD=" + lib + "/libqel_preload.so\n"), std::string::npos) << p.out();
}

TEST_F(QelrunNet, ProgramStartsWithTheSettings) {
  // The started program is env itself, so one standard output holds the launcher's verbose lines,
  // the preloaded library's line and the environment the program really received.
  Process p = run({"-b", "0", "-v", "-c", "1", "-f", net.dir() + "/trace", "/usr/bin/env"},
                  {"QEL_BANNER=0"});
  ASSERT_TRUE(last.ok()) << last.message << p.err();
  const std::string out = p.out();
  // The leading "\n" ties a pattern to the start of a line: "\nLD_PRELOAD=" matches only env's
  // output, not the launcher's "(qelrun info) LD_PRELOAD=". The literals are wrapped in
  // std::string because a braced list in a range-for needs elements of one type.
  for (const std::string& line :
       {"(qelrun info) QELRUN with IP " + std::string(net.dut_ip()) + "\n",
        "(qelrun info) LD_PRELOAD=" + lib + "/libqel_preload.so\n",
        "(qelrun info) QEL_IP_LOGFILE=" + net.dir() + "/trace\n", std::string("(qelrun info) QEL_CPU_AFFINITYMASK=1\n"),
        std::string("(qelrun info) Application= /usr/bin/env \n"),
        std::string("(transp info) UDP/TCP Acceleration via UTCP(QEL) instantiated.\n"),
        "\nLD_PRELOAD=" + lib + "/libqel_preload.so\n", "\nQEL_IP_ADDRESS=" + std::string(net.dut_ip()) + "\n",
        std::string("\nQEL_IP_VERBOSE=1\n"), std::string("\nQEL_CPU_AFFINITYMASK=1\n")})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n---\n" << out;
  // run() unset the variable beforehand, so its name could appear only if the launcher had set or
  // reported it; -b 0 must do neither.
  EXPECT_EQ(out.find("QEL_USE_BSD_SHIM"), std::string::npos) << out;
  // A setting already in the environment is never removed.
  p = run({"-b", "0", "/usr/bin/env"}, {"QEL_USE_BSD_SHIM=1"});
  ASSERT_TRUE(last.ok()) << last.message;
  EXPECT_NE(p.out().find("\nQEL_USE_BSD_SHIM=1\n"), std::string::npos) << p.out();
}

TEST_F(QelrunNet, TwoAddressesInOneSubnet) {
  for (auto cmd : std::vector<std::vector<std::string>>{{"ip", "link", "add", "d0", "type", "veth", "peer", "name", "d1"},
                                                         {"ip", "addr", "add", "198.18.0.50/24", "dev", "d0"},
                                                         {"ip", "link", "set", "d0", "up"}}) {
    Outcome o = net.run(Role::dut, cmd, kRun);
    ASSERT_TRUE(o.ok()) << o.message;
  }
  Process p = run({"/bin/true"});
  EXPECT_TRUE(last.exited_with(1)) << last.message;
  // Unlike the failures in ChecksThatFail, this message is expected on standard error, and as its
  // entire content.
  EXPECT_EQ(p.err(),
            "Two IPs on the same subnet detected. TA mode is prevented for this configuration (see FAQ). Exiting.\n");
  // The interfaces are left as they were, so the success is due to -x; -v is there to make the
  // skipped check visible in the output.
  p = run({"-x", "-v", "-b", "0", "/bin/true"}, {"QEL_BANNER=0"});
  EXPECT_TRUE(last.ok()) << last.message << p.err();
  EXPECT_NE(p.out().find("(qelrun info) Skipping IP subnet check\n"), std::string::npos) << p.out();
}

}  // namespace
