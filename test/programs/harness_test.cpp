// The harness parses once per process and ends it on errors, so every case
// runs in a forked child whose output and exit status are checked.

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "child_run.h"
#include "koptest_common.h"
#include "qeltest_common.h"

using qeltest::ChildResult;
using qeltest::EnvChange;

namespace {

// Seconds allowed for one child. It must stay well above the one-second timer that the expiry test
// arms, or that child would be killed before its handler runs.
constexpr int kChildTimeout = 20;

// Every variable the harness reads is cleared first, so the machine's own
// environment cannot leak into a case.
std::vector<EnvChange> clean_env(std::vector<EnvChange> extra = {}) {
  // Two prefixes times four names make eight removals. The case's own settings go in after them
  // because the child applies the list in order: QEL_ITERATIONS is first unset, then set to 500 by
  // a row that asks for it.
  std::vector<EnvChange> env;
  for (const char* prefix : {"QEL", "SOCK"})
    for (const char* what : {"REMOTE", "LOCAL", "MCAST", "ITERATIONS"})
      env.push_back({std::string(prefix) + "_" + what, "", true});
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// A std::string must not be built from a null pointer, so an unset address becomes a visible word
// that rows can expect, as in "remote=(none)".
std::string or_none(const char* s) { return s ? s : "(none)"; }

// Prints the parsed record as name=value lines.
void dump(const testargs_t& a, bool product) {
  // The names before '=' are the vocabulary of the expected lines in kCases; renaming one here
  // breaks each row that uses it. Nothing is flushed here, since the child's normal exit does
  // that.
  printf("isserver=%d\n", a.isserver);
  printf("remote=%s\n", or_none(a.remote_addr).c_str());
  printf("port=%d\n", a.port);
  printf("localport=%d\n", a.localport);
  printf("local=%s\n", or_none(a.local_addr).c_str());
  printf("sock_local=%s\n", or_none(a.sock_local_addr).c_str());
  printf("join=%s\n", or_none(a.join_addr).c_str());
  printf("mcast=%d\n", a.mcast);
  printf("iterations=%d\n", a.iterations);
  printf("warmup=%d\n", a.warmup);
  printf("timeout=%d\n", a.timeout);
  printf("sizes=%d..%d\n", a.start_size, a.end_size);
  printf("af=%d\n", a.af);
  printf("sock_type=%d\n", a.sock_type);
  printf("reuse=%d\n", a.reuse);
  printf("recv_mode=%d\n", a.recv_mode);
  printf("call_receive=%d\n", a.call_receive);
  printf("xremote_num=%d\n", a.extra_remote_num);
  // Only the filled entries are printed, so "xremote_num=1" comes with xremote0 and no further
  // line. The port is printed too, which shows whether an entry without one took the default.
  for (int i = 0; i < a.extra_remote_num; i++)
    printf("xremote%d=%s:%d\n", i, or_none(a.extra_remote_addrs[i]).c_str(),
           a.extra_remote_ports[i]);
  printf("xlocal_num=%d\n", a.extra_local_num);
  for (int i = 0; i < a.extra_local_num; i++)
    printf("xlocal%d=%s:%d\n", i, or_none(a.extra_local_addrs[i]).c_str(),
           a.extra_local_ports[i]);
  // The record was zeroed before parsing, so a family of 0 means that no address was stored. Such
  // an address gets no line at all, and a row that expects one then fails.
  if (a.remote_sin.sin_family) printf("remote_sin=%s\n", inadport_decimal(&a.remote_sin));
  if (a.local_sin.sin_family) printf("local_sin=%s\n", inadport_decimal(&a.local_sin));
  if (a.join_sin.sin_family) printf("join_sin=%s\n", inadport_decimal(&a.join_sin));
  if (product) {
    // The '#' form adds 0x only to nonzero values, so rows expect "qelflags=0" without flags but
    // "qelflags=0x12" with some.
    printf("qelflags=%#x\n", test_qelflags(&a));
    // Index 0 holds the current value of an option whose value is replaced: after -A 3 -A 5 the
    // line reads "saved_A=5".
    for (char c : {'B', 'U', 'd', 'A', 'q'}) printf("saved_%c=%s\n", c, or_none(load_arg(c, 0)).c_str());
  }
}

ChildResult parse_in_child(const char* accepted, std::vector<std::string> args,
                           const std::vector<EnvChange>& env, const char* prefix) {
  // Capturing by reference works because run_function waits for the child before it returns, and
  // the child has its own copy of these objects from fork.
  return qeltest::run_function(
      [&] {
        // The first string serves as argv[0], which is why expected messages begin with "prog:".
        // storage must be complete before argv is filled, because growing it could move the
        // strings and leave the pointers dangling.
        std::vector<std::string> storage = {"prog"};
        storage.insert(storage.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& s : storage) argv.push_back(s.data());
        // The terminating null follows the usual argv layout and is not counted: argc comes from
        // storage, so "-s" alone gives an argc of 2.
        argv.push_back(nullptr);
        testargs_t a;
        // Fields that the parser leaves alone must read as zero or null, since dump() prints them
        // and tests the address families.
        memset(&a, 0, sizeof a);
        // A null prefix picks the entry that also knows the product options. dump() must then
        // print their values, which it leaves out for the other entry.
        bool product = prefix == nullptr;
        if (product)
          test_parseargs(accepted, static_cast<int>(storage.size()), argv.data(), &a);
        else
          koptest_parseargs(accepted, static_cast<int>(storage.size()), argv.data(), &a, prefix);
        // Reached only if the parser returns. A refused command line ends the child earlier, so
        // its row expects a nonzero status and no output lines.
        dump(a, product);
      },
      env, kChildTimeout);
}

// Compares whole lines, so an expected "port=4000" is not satisfied by "localport=4000", which a
// substring search would accept.
bool has_line(const std::string& text, const std::string& line) {
  auto lines = qeltest::lines_of(text);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// One command line with its environment and the result it must give. args leaves out the program
// name, and env holds only what is added after the clearing. The status is compared for every row;
// an empty out_lines or err_text means that this stream is not checked.
struct ParseCase {
  const char* name;
  const char* accepted;
  std::vector<std::string> args;
  std::vector<EnvChange> env;
  const char* prefix;  // nullptr: the datagram tests' entry with "QEL"
  int status;
  std::vector<std::string> out_lines;  // whole lines expected on stdout
  std::vector<std::string> err_text;   // texts expected somewhere on stderr
};

// -u and -Z are both absent here but fail differently: -u is a letter the harness knows and this
// program does not take, giving "invalid option", while -Z gives "unknown option". Rows that need
// -H, -L, -P, -j or -R pass their own letter string, as those are absent too.
const char* const kQel = "bsphSEildtrBUAq";  // a datagram program's letters
// The row without a remote address uses this set with the prefix SOCK, to show that the error
// names SOCK_REMOTE and not QEL_REMOTE.
const char* const kSock = "hlpsitGSE6fuzgwX"; // a kernel-socket program's letters

// GoogleTest finds this overload through the namespace of ParseCase and prints the row's name
// where it would otherwise dump the raw bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// The fixture holds no state: whatever a case changes in the harness is gone when its child ends.
class ParseTable : public ::testing::TestWithParam<ParseCase> {};

// Runs one row in its own child and compares status, output and error text.
TEST_P(ParseTable, Run) {
  const ParseCase& c = GetParam();
  ChildResult r = parse_in_child(c.accepted, c.args, clean_env(c.env), c.prefix);
  // A child that was killed has only partial output, so the comparisons below would add noise; the
  // test stops here.
  ASSERT_FALSE(r.timed_out) << c.name;
  // This check and the following ones do not stop the test, so one run reports each mismatch of a
  // row. Both streams are in the message because the reason for a wrong status is usually on
  // stderr.
  EXPECT_EQ(r.status, c.status) << c.name << "\nstdout:\n" << r.out << "stderr:\n" << r.err;
  for (const auto& line : c.out_lines)
    EXPECT_TRUE(has_line(r.out, line)) << c.name << ": no line '" << line << "' in\n" << r.out;
  for (const auto& text : c.err_text)
    EXPECT_NE(r.err.find(text), std::string::npos)
        << c.name << ": no '" << text << "' in stderr\n" << r.err;
}

const ParseCase kCases[] = {
    // Required addresses.
    {"client without remote", kQel, {"-l", "198.18.0.1"}, {}, nullptr, 255, {},
     {"Error: Must specify remote address or set QEL_REMOTE.\n", "Usage: prog [options]\n"}},
    {"server needs no remote", kQel, {"-s", "-l", "198.18.0.1"}, {}, nullptr, 0,
     {"isserver=1", "remote=(none)", "local_sin=198.18.0.1:3333"}, {}},
    {"no local address", kQel, {"-s"}, {}, nullptr, 255, {},
     {"Error: Must specify local address or set QEL_LOCAL.\n"}},
    {"socket prefix names its variable", kSock, {"-l", "198.18.0.1"}, {}, "SOCK", 255, {},
     {"Error: Must specify remote address or set SOCK_REMOTE.\n"}},

    // Precedence: default, then environment, then command line.
    {"iterations default", kQel, {"-s", "-l", "198.18.0.1"}, {}, nullptr, 0,
     {"iterations=10000", "warmup=10000", "timeout=0", "sizes=1..2048", "port=3333"}, {}},
    {"iterations from environment", kQel, {"-s", "-l", "198.18.0.1"},
     {{"QEL_ITERATIONS", "500"}}, nullptr, 0, {"iterations=500"}, {}},
    {"command line beats environment", kQel, {"-s", "-l", "198.18.0.1", "-i", "700"},
     {{"QEL_ITERATIONS", "500"}}, nullptr, 0, {"iterations=700"}, {}},
    {"other prefix ignored", kQel, {"-s", "-l", "198.18.0.1"},
     {{"SOCK_ITERATIONS", "500"}}, nullptr, 0, {"iterations=10000"}, {}},
    {"socket prefix", kSock, {}, {{"SOCK_REMOTE", "198.18.0.2"}, {"SOCK_LOCAL", "198.18.0.1"}, {"SOCK_ITERATIONS", "9"}},
     "SOCK", 0, {"remote_sin=198.18.0.2:3333", "local_sin=198.18.0.1:3333", "iterations=9"}, {}},
    {"local variable sets both locals", kQel, {"-s"}, {{"QEL_LOCAL", "198.18.0.7"}}, nullptr, 0,
     {"local=198.18.0.7", "sock_local=198.18.0.7"}, {}},
    {"remote from environment, command line wins", kQel, {"-h", "198.18.0.9", "-l", "198.18.0.1"},
     {{"QEL_REMOTE", "198.18.0.8"}}, nullptr, 0, {"remote_sin=198.18.0.9:3333"}, {}},
    {"multicast default and variable", kQel, {"-s", "-l", "198.18.0.1"},
     {{"QEL_MCAST", "239.1.2.3"}}, nullptr, 0, {"join=239.1.2.3"}, {}},

    // Ports.
    {"port 1023 refused", kQel, {"-s", "-l", "198.18.0.1", "-p", "1023"}, {}, nullptr, 1, {},
     {"Error: Port 1023 is invalid.\n"}},
    {"port 65536 refused", kQel, {"-s", "-l", "198.18.0.1", "-p", "65536"}, {}, nullptr, 1, {},
     {"Error: Port 65536 is invalid.\n"}},
    {"local port follows port", kQel, {"-s", "-l", "198.18.0.1", "-p", "4000"}, {}, nullptr, 0,
     {"localport=4000", "local_sin=198.18.0.1:4000"}, {}},
    {"leading equals dropped", kQel, {"-s", "-l", "198.18.0.1", "-p=4000"}, {}, nullptr, 0,
     {"port=4000"}, {}},
    {"long option", kQel, {"--server", "--local", "198.18.0.1", "--port", "5000"}, {}, nullptr, 0,
     {"isserver=1", "port=5000", "local=198.18.0.1"}, {}},

    // Lists.
    {"extra remotes", "sHlp",
     {"-s", "-l", "198.18.0.1", "-p", "5000", "-H", "10.0.0.2:4000", "-H", "10.0.0.3"}, {},
     nullptr, 0, {"xremote_num=2", "xremote0=10.0.0.2:4000", "xremote1=10.0.0.3:5000"}, {}},
    {"ten clears the list", "sHl",
     {"-s", "-l", "198.18.0.1", "-H", "10.0.0.2:4000", "-H", "10", "-H", "10.0.0.3"}, {},
     nullptr, 0, {"xremote_num=1", "xremote0=10.0.0.3:3333"}, {}},
    {"eleventh extra ignored", "sHl",
     {"-s", "-l", "198.18.0.1", "-H", "a1", "-H", "a2", "-H", "a3", "-H", "a4", "-H", "a5", "-H",
      "a6", "-H", "a7", "-H", "a8", "-H", "a9", "-H", "a10:7000", "-H", "a11"},
     {}, nullptr, 0, {"xremote_num=10", "xremote9=a10:7000"}, {}},
    {"extra locals follow local port", "sLlP",
     {"-s", "-l", "198.18.0.1", "-P", "6000", "-L", "10.0.0.5", "-L", "10.0.0.6:6001"}, {},
     nullptr, 0, {"xlocal_num=2", "xlocal0=10.0.0.5:6000", "xlocal1=10.0.0.6:6001"}, {}},

    // Value checks.
    {"forbidden symbol", "sjl", {"-s", "-l", "198.18.0.1", "-j", "224.1.1.*"}, {}, nullptr, 255,
     {}, {"prog: invalid symbol in argument -- j\n"}},
    {"value beginning with colon", kQel, {"-s", "-l", ":1"}, {}, nullptr, 255, {},
     {"prog: argument cannot begin with ':'\n"}},
    {"empty value", kQel, {"-s", "-l", ""}, {}, nullptr, 255, {},
     {"prog: argument cannot begin with ':'\n"}},
    {"missing argument", kQel, {"-s", "-l"}, {}, nullptr, 255, {},
     {"prog: missing argument for -l\n", "Usage: prog [options]\n"}},
    {"unknown option", kQel, {"-s", "-Z"}, {}, nullptr, 255, {}, {"prog: unknown option -- Z\n"}},
    {"letter not accepted", kQel, {"-s", "-l", "198.18.0.1", "-u"}, {}, nullptr, 255, {},
     {"prog: invalid option -- u\n"}},
    {"excess arguments", kQel, {"-s", "-l", "198.18.0.1", "one", "two"}, {}, nullptr, 255, {},
     {"prog: excess number (2) of arguments.\n"}},
    {"bad remote address", kQel, {"-h", "198.18.0.300", "-l", "198.18.0.1"}, {}, nullptr, 1, {},
     {"Error: Remote address 198.18.0.300 is not valid.\n"}},
    {"bad local address", kQel, {"-s", "-l", "nowhere"}, {}, nullptr, 1, {},
     {"Error: Local address nowhere is not valid.\n"}},
    {"bad multicast address", "sjl", {"-s", "-l", "198.18.0.1", "-j", "nowhere"}, {}, nullptr, 1,
     {}, {"Error: Multicast address nowhere is not valid.\n"}},
    {"multicast group parsed", "sjlp", {"-s", "-l", "198.18.0.1", "-p", "4444"}, {}, nullptr, 0,
     {"mcast=1", "join_sin=224.1.1.50:4444"}, {}},
    {"socket receive mode epoll refused", "sRl", {"-s", "-l", "198.18.0.1", "-R", "1"}, {},
     nullptr, 1, {}, {"Error: Receive mode 'epoll' not supported\n"}},
    {"socket receive mode unknown", "sRl", {"-s", "-l", "198.18.0.1", "-R", "2"}, {}, nullptr, 1,
     {}, {"Error: Unknown receive mode\n"}},
    {"ipv6 addresses with -6", "hls6", {"-6", "-h", "fd00::2", "-l", "fd00::1"}, {}, "SOCK", 0,
     {"af=10", "remote=fd00::2"}, {}},

    // Flags.
    {"flags default", "sublx6", {"-s", "-l", "198.18.0.1"}, {}, "SOCK", 0,
     {"af=2", "sock_type=1", "recv_mode=0", "call_receive=1"}, {}},
    {"flags given", "sublx6", {"-s", "-l", "198.18.0.1", "-u", "-b", "-x"}, {}, "SOCK", 0,
     {"sock_type=2", "recv_mode=1", "call_receive=0"}, {}},
    {"blocking becomes the library mode", kQel, {"-s", "-l", "198.18.0.1", "-b"}, {}, nullptr, 0,
     {"recv_mode=2"}, {}},

    // Product options and bind flags.
    {"product flags not given", kQel, {"-s", "-l", "198.18.0.1"}, {}, nullptr, 0,
     {"saved_B=0", "saved_U=0", "saved_A=0", "qelflags=0"}, {}},
    {"reuse and broadcast", kQel, {"-s", "-l", "198.18.0.1", "-r", "-B"}, {}, nullptr, 0,
     {"saved_B=1", "qelflags=0x12"}, {}},
    {"all bind flags", kQel, {"-s", "-l", "198.18.0.1", "-B", "-U", "-d"}, {}, nullptr, 0,
     {"qelflags=0x1c"}, {}},
    {"product value replaced", kQel, {"-s", "-l", "198.18.0.1", "-A", "3", "-A", "5"}, {},
     nullptr, 0, {"saved_A=5"}, {}},
};

// No name generator is given, so the tests are numbered by position and a row inserted in the
// middle renumbers those after it. The messages in Run therefore carry c.name.
INSTANTIATE_TEST_SUITE_P(Harness, ParseTable, ::testing::ValuesIn(kCases));

// ---- usage texts ------------------------------------------------------------

TEST(HarnessUsage, DefaultsAndEnvironmentNames) {
  // The accepted letters decide what the usage text may list, and the expectations below depend on
  // this string. Asking for help ends with 255, the same status as a usage error.
  ChildResult r = parse_in_child("hpjPlsi", {"-?"}, clean_env(), nullptr);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 255);
  const std::string& e = r.err;
  // rfind with position 0 can match only at the very start, so this is a prefix test: nothing may
  // be printed before the usage line.
  EXPECT_EQ(e.rfind("Usage: prog [options]\n\t-?, --help\n\t\tPrint help information and usage.\n", 0), 0u) << e;
  EXPECT_NE(e.find("\t-h, --remote <remote_address>\n\t\tSpecify remote address.\n\t\tDefault: QEL_REMOTE\n"),
            std::string::npos) << e;
  EXPECT_NE(e.find("\t-p, --port <port>\n\t\tUse [remote] port for sending/receiving (1024-65535).\n"
                   "\t\tDefault: 3333\n"),
            std::string::npos) << e;
  EXPECT_NE(e.find("\t-j, --mcast <mcast_address>\n\t\tSpecify the multicast address to join.\n"
                   "\t\tDefault: QEL_MCAST, or 224.1.1.50 if undefined\n"),
            std::string::npos) << e;
  // "-1" is not shown: the next entry follows at once.
  EXPECT_NE(e.find("\t-P, --localport <local_port>\n\t\tUse local port (1024-65535).\n\t-i, --iter"),
            std::string::npos) << e;
  // The space before the newline is part of the layout: an option without a value has nothing to
  // show between its long name and the line end.
  EXPECT_NE(e.find("\t-s, --server \n\t\tRun as server.\n"), std::string::npos) << e;
  EXPECT_NE(e.find("\t\tDefault: QEL_ITERATIONS, or 10000 if undefined\n"), std::string::npos) << e;
  // Only accepted letters are listed; product letters the program does not take stay out.
  EXPECT_EQ(e.find("--udp"), std::string::npos) << e;
  EXPECT_EQ(e.find("--broadcast"), std::string::npos) << e;
}

// The short form, the long form and an unknown long option must all lead to the same full text
// with the description on top.
TEST(HarnessUsage, VerboseUsageCarriesDescription) {
  for (const char* help : {"-?", "--help", "--no-such-option"}) {
    ChildResult r = qeltest::run_function(
        [help] {
          // The description must be registered before parsing, because the parser prints the usage
          // and ends the process.
          add_desc("Description:\n\tprobe");
          char prog[] = "prog";
          char arg[32];
          // argv needs writable strings and help points to a literal, so it is copied into a local
          // buffer.
          snprintf(arg, sizeof arg, "%s", help);
          char* argv[] = {prog, arg, nullptr};
          testargs_t a;
          memset(&a, 0, sizeof a);
          koptest_parseargs("sl", 2, argv, &a, "SOCK");
        },
        clean_env(), kChildTimeout);
    EXPECT_EQ(r.status, 255) << help;
    // The match starts at position 0, so the description comes first even for the unknown option,
    // with one blank line between it and the usage.
    EXPECT_EQ(r.err.rfind("Description:\n\tprobe\n\nUsage: prog [options]\n", 0), 0u) << help << r.err;
    EXPECT_NE(r.err.find("Default: SOCK_LOCAL\n"), std::string::npos) << r.err;
  }
}

// ---- user options -------------------------------------------------------------

const arg_t kUserTable[] = {
    {'f', "fork", "\n\t\tFork.", 0, "0", nullptr, set_true},
    {'z', "affinity", "<value>\n\t\tMask.", 1, "0", nullptr, set_value_o},
    {'y', "many", "<v>\n\t\tRepeatable.", 1, "zero", nullptr, set_value},
    {'t', "ticks", "<n>\n\t\tTakes over -t.", 1, "7", nullptr, set_value_o},
};

// Traces three ways to store a value. set_true turns f from 0 to 1; set_value_o replaces, so t
// goes from 7 to 9; set_value appends, so y holds its default "zero" in slot 0, then "one" and
// "two".
TEST(HarnessUser, UserOptionsAndTakeOver) {
  ChildResult r = qeltest::run_function(
      [] {
        // The user table has to be registered before parsing, or its letters would be unknown; 4
        // is its number of rows.
        add_args(kUserTable, 4, "user");
        char* argv[] = {const_cast<char*>("prog"), const_cast<char*>("-s"),
                        const_cast<char*>("-l"), const_cast<char*>("198.18.0.1"),
                        const_cast<char*>("-f"), const_cast<char*>("-y"),
                        const_cast<char*>("one"), const_cast<char*>("-y"),
                        const_cast<char*>("two"), const_cast<char*>("-t"),
                        const_cast<char*>("9"), nullptr};
        testargs_t a;
        memset(&a, 0, sizeof a);
        // 11 counts the entries before the null and must be changed along with argv.
        koptest_parseargs("slfzyt", 11, argv, &a, "SOCK");
        printf("f=%s z=%s y=%s,%s,%s t=%s timeout=%d\n", load_arg('f', 0), load_arg('z', 0),
               load_arg('y', 0), load_arg('y', 1), load_arg('y', 2), load_arg('t', 0), a.timeout);
        // num_set counts uses on the command line and not defaults: y gives 2 although three
        // values are stored, and z gives 0.
        printf("num_set y=%d f=%d z=%d\n", num_set('y'), num_set('f'), num_set('z'));
        // The table took over -t, so it no longer counts as common, while -s still does. The
        // dumped timeout stays 0 for the same reason: the 9 went to the user's option.
        printf("check_common t=%d s=%d\n", check_common('t', "slfzyt"), check_common('s', "slfzyt"));
        // Slot 3 is one past the last value of y. The call returns null and leaves the warning
        // that is checked on stderr below.
        printf("missing=%s\n", load_arg('y', 3) ? "yes" : "none");
        get_leftovers();
      },
      clean_env(), kChildTimeout);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has_line(r.out, "f=1 z=0 y=zero,one,two t=9 timeout=0")) << r.out;
  EXPECT_TRUE(has_line(r.out, "num_set y=2 f=1 z=0")) << r.out;
  EXPECT_TRUE(has_line(r.out, "check_common t=0 s=1")) << r.out;
  EXPECT_TRUE(has_line(r.out, "missing=none")) << r.out;
  EXPECT_NE(r.err.find("Warning: No saved argument found (index: 3, max: 2) -- y\n"), std::string::npos)
      << r.err;
  auto lines = qeltest::lines_of(r.out);
  auto it = std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.rfind("Available options: ", 0) == 0; });
  // Stops here without the line, since the iterator is dereferenced next.
  ASSERT_NE(it, lines.end()) << r.out;
  std::string free_letters = it->substr(strlen("Available options: "));
  // 32 common letters and the new user letters f, z, y (t took over in place).
  for (char used : std::string("shpHjlaPLiwgTtSEovcmnk6urbRxOeDVfzy"))
    EXPECT_EQ(free_letters.find(used), std::string::npos) << used;
  // There are 62 letters and digits; 32 common and 3 new user letters leave these 27. Product
  // letters such as B, U and d appear as free because this child registered no product options. A
  // new common option must be taken out of this string.
  EXPECT_EQ(free_letters, "012345789ABCFGIJKMNQUWXYZdq");
}

// Each misuse of the registration calls must end the process with status 1 and its own message.
TEST(HarnessRegistration, Errors) {
  const arg_t collide[] = {{'s', "srv", "", 0, "0", nullptr, set_true}};
  const arg_t bad[] = {{'-', "dash", "", 0, "0", nullptr, set_true}};
  // The bodies refer to the tables above by reference, which holds because each child is run and
  // finished inside this test.
  struct {
    std::function<void()> body;
    const char* text;
  } cases[] = {
      {[] { add_args(nullptr, 0, "nobody"); }, "Error: unknown caller to add_args() -- nobody\n"},
      {[&] { add_args(bad, 1, "user"); }, "Error: option is not alphanumeric -- -\n"},
      {[&] {
         // The letter s already belongs to the common options, so a product table may not bring
         // its own, unlike the user table that took over -t.
         add_args(collide, 1, "product");
         char* argv[] = {const_cast<char*>("prog"), nullptr};
         testargs_t a;
         memset(&a, 0, sizeof a);
         koptest_parseargs("s", 1, argv, &a, "QEL");
       },
       "Error: common-product option collision -- s\n"},
      {[] {
         // One caller's list holds 64 entries.
         static arg_t many[KOPTEST_MAX_ARGS + 1];
         // The entries are all alike because only their number matters: with the limit of 64, the
         // array has 65.
         for (auto& e : many) e = {'f', "f", "", 0, "0", nullptr, set_true};
         add_args(many, KOPTEST_MAX_ARGS + 1, "user");
       },
       "Error: too many args\n"},
      {[] {
         // The <= makes one save more than the limit, so the last call is the one that must fail.
         for (int i = 0; i <= KOPTEST_MAX_SAVED; i++) save_arg('k', "v", 0);
       },
       "Error: excess number of saved arguments (64).\n"},
  };
  // A body that returned without an error would end its child with status 0 and fail the first
  // check.
  for (auto& c : cases) {
    ChildResult r = qeltest::run_function(c.body, clean_env(), kChildTimeout);
    EXPECT_EQ(r.status, 1) << c.text;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
  }
}

// ---- time-out and helpers -----------------------------------------------------

TEST(HarnessTimeout, ZeroArmsNothing) {
  ChildResult r = qeltest::run_function(
      [] {
        // The timer is read back from the system, so the test sees whether one was really armed
        // and does not rely on the return value alone.
        int rc = setup_timeout(0, timesup);
        struct itimerval it;
        getitimer(ITIMER_REAL, &it);
        // Both fields are needed, as a timer with less than a second left has tv_sec equal to 0.
        printf("rc=%d armed=%d\n", rc, it.it_value.tv_sec != 0 || it.it_value.tv_usec != 0);
      },
      {}, kChildTimeout);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(has_line(r.out, "rc=0 armed=0")) << r.out;
}

TEST(HarnessTimeout, ExpiryExitsZeroWithItsLine) {
  struct {
    void (*handler)(int);
    int status;
    const char* line;
  } cases[] = {{timesup, 0, "Exiting due to timeout"},
               {timesup_err, 1, "Exiting with error due to timeout"}};
  for (auto& c : cases) {
    ChildResult r = qeltest::run_function(
        [&] {
          // Standard output is a pipe here and would be fully buffered; line buffering passes each
          // line on at its newline, however the process then ends.
          setvbuf(stdout, nullptr, _IOLBF, 0);
          // Status 3 differs from the 0 and 1 that the handlers give, so a timer that could not be
          // set is not taken for an expiry.
          if (setup_timeout(1, c.handler) != 0) _exit(3);
          printf("armed\n");
          fflush(stdout);
          // pause returns after any handled signal, so the loop leaves the handler as the only way
          // out.
          for (;;) pause();
        },
        {}, kChildTimeout);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status);
    // Comparing the whole list checks the order as well and rejects extra lines.
    EXPECT_EQ(qeltest::lines_of(r.out), (std::vector<std::string>{"armed", c.line})) << r.out;
  }
}

TEST(HarnessHelpers, Formatting) {
  struct sockaddr_in sin;
  memset(&sin, 0, sizeof sin);
  sin.sin_family = AF_INET;
  sin.sin_port = htons(3333);
  // Byte by byte, 0xC6 is 198, 0x12 is 18, 0x01 is 1 and 0x05 is 5. Port and address are stored in
  // network byte order, so the formatter has to convert the port back to print 3333.
  sin.sin_addr.s_addr = htonl(0xC6120105);  // 198.18.1.5
  EXPECT_STREQ(inadport_decimal(&sin), "198.18.1.5:3333");
  // Taken before gettimeofday, so it may not be later than the wall time read next.
  uint64_t a = time_ns();
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  uint64_t wall_us = static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
  EXPECT_LE(a, wall_us);
  // The bound is one second in microseconds. A value in nanoseconds would be about a thousand
  // times larger than wall_us and already fail the check above.
  EXPECT_LT(wall_us - a, 1000000u);  // microseconds, not nanoseconds
  EXPECT_EQ(kop_init_sockets(), 0);
}

TEST(HarnessHelpers, FailSetsErrnoAndExitsOne) {
  // Runs in a child because fail() ends the process.
  ChildResult r = qeltest::run_function([] { fail(ECONNREFUSED, "probe"); }, {}, kChildTimeout);
  EXPECT_EQ(r.status, 1);
  // The expected text is built with strerror, so it follows the platform's wording. Full equality
  // also means that nothing else may reach stderr.
  EXPECT_EQ(r.err, std::string("probe: ") + strerror(ECONNREFUSED) + "\n");
}

TEST(HarnessHelpers, KernelSocketIsNotAccelerated) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  // A socket made directly by the kernel must report no acceleration through both queries.
  EXPECT_EQ(kop_accel_mode(fd), SK_AMODE_NONE);
  EXPECT_FALSE(kop_is_accel(fd));
  close(fd);
  // An invalid descriptor gives the same answer as a plain socket, so callers cannot tell the two
  // apart by the mode.
  EXPECT_EQ(kop_accel_mode(-1), SK_AMODE_NONE);
}

}  // namespace
