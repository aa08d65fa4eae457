// Trace logger: line format, masks and filter from the environment, trace
// file handling, concurrent writers.
//
// The logger configures itself once per process, so every case runs in a
// forked child with its own environment and its standard output and error
// redirected to files; the parent parses what the child wrote.

#include "ip_trace.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
extern int trace_c_evaluations;
void tcp_bsd_listen(void);
void hstk_c_helper(void);
}

namespace {

const std::string kVersion = HSTK_TRACE_VERSION;

// run() unsets these in the child before it applies a case's own settings. A variable that the
// logger reads but that is missing here would leak in from the shell that starts the tests, so a
// new setting has to be added to this list.
const char *const kLoggerVars[] = {"QEL_IP_LOGFILE", "QEL_IP_LOGMODE", "QEL_DEBUGLIB",
                                   "HSTK_LOG_FUNCTION_FILTER", "HSTK_ENABLE_LOG"};

using Env = std::vector<std::pair<std::string, std::string>>;

int linux_tid() { return static_cast<int>(syscall(SYS_gettid)); }

// A file that cannot be opened gives an empty string rather than an error, so callers notice a
// missing trace file through their own checks on the contents.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Splits at '\n'; a trailing piece without newline is kept as a line too, so
// a torn last line still shows up (and fails to parse).
std::vector<std::string> lines_of(const std::string &text) {
    // For example "a\n\nb" gives "a", "" and "b", while "a\n" gives just "a": blank lines are
    // kept, but a final newline adds no empty line.
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) {
            out.push_back(text.substr(pos));
            break;
        }
        out.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return out;
}

struct Line {
    unsigned sec = 0, usec = 0;
    int tid = 0;
    int tabs = 0;
    std::string prefix, fn, msg;
};

// Parses "%5u.%06u [%d] %s%s %s: <message>" and accepts the line only if
// printing the parsed fields with that format gives it back byte for byte.
std::optional<Line> parse_line(const std::string &s) {
    // Worked example: "   12.000345 [77] ", a tab, then ">> bind: in 3" gives sec 12, usec 345,
    // tid 77, tabs 1, prefix ">>", fn "bind" and msg "in 3".
    Line l;
    // Reads an unsigned decimal number of at least one digit at s[i].
    auto number = [&s](size_t &i, unsigned &v) {
        // Reading stops after nine digits, so v is at most 999999999 and fits both unsigned and
        // int. A tenth digit stays unread and makes the caller's check for the following separator
        // fail.
        size_t from = i;
        v = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - from < 9)
            v = v * 10 + static_cast<unsigned>(s[i++] - '0');
        return i > from;
    };
    size_t i = 0;
    while (i < s.size() && s[i] == ' ')
        i++;
    unsigned v;
    // The order of these tests keeps the indexing in range: number() never moves i past the end,
    // s[i++] runs after the bounds test, and compare() accepts a position equal to the size but
    // would throw beyond it.
    if (!number(i, l.sec) || i >= s.size() || s[i++] != '.' || !number(i, l.usec) ||
        s.compare(i, 2, " [") != 0)
        return std::nullopt;
    i += 2;
    bool negative = i < s.size() && s[i] == '-';
    if (negative)
        i++;
    if (!number(i, v) || s.compare(i, 2, "] ") != 0)
        return std::nullopt;
    l.tid = negative ? -static_cast<int>(v) : static_cast<int>(v);
    i += 2;
    while (i < s.size() && s[i] == '\t') {
        l.tabs++;
        i++;
    }
    // The prefix ends at the first blank and the function name at the first ": " found from there
    // on, so a ": " inside the message itself stays in msg.
    size_t sp = s.find(' ', i);
    size_t colon = s.find(": ", sp == std::string::npos ? i : sp);
    if (sp == std::string::npos || colon == std::string::npos)
        return std::nullopt;
    l.prefix = s.substr(i, sp - i);
    l.fn = s.substr(sp + 1, colon - sp - 1);
    l.msg = s.substr(colon + 2);

    std::string tabs(static_cast<size_t>(l.tabs), '\t');
    char head[512];
    // The scan above is lenient about padding, and printing the fields again makes up for it:
    // "12.345 [7] ..." scans, but prints as "   12.000345 [7] ..." and is rejected. A header of
    // more than 511 characters is cut by snprintf and fails the comparison too.
    snprintf(head, sizeof(head), "%5u.%06u [%d] %s%s %s: ", l.sec, l.usec, l.tid, tabs.c_str(),
             l.prefix.c_str(), l.fn.c_str());
    if (std::string(head) + l.msg != s)
        return std::nullopt;
    return l;
}

// The lines of a stream that are trace lines, and the others.
struct Split {
    std::vector<Line> trace;
    std::vector<std::string> other;
};

// Both lists keep the order of the text, but how trace lines and other lines were mixed is lost.
// Tests that depend on the mix use lines_of() directly.
Split split(const std::string &text) {
    Split out;
    for (const std::string &s : lines_of(text)) {
        if (auto l = parse_line(s))
            out.trace.push_back(*l);
        else
            out.other.push_back(s);
    }
    return out;
}

struct Outcome {
    pid_t pid = -1;
    int status = -1;
    std::string out, err;
};

// Gives each test a private directory, which holds the child's captured output, its trace files
// and planted links, and provides run() to start the child. A test may call run() several times,
// because the two capture files are truncated at the start of each run.
class TraceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char *tmp = getenv("TMPDIR");
        // mkdtemp replaces the X characters in place, so tmpl holds the real directory name
        // afterwards and has to be a writable buffer. An unset or empty TMPDIR falls back to /tmp.
        std::string tmpl = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
                           "/qel-trace-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << strerror(errno);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Runs body in a child with exactly the logger variables of env set;
    // the child's standard output and error are returned.
    Outcome run(const Env &env, const std::function<void()> &body) {
        Outcome o;
        std::string out_path = dir_ + "/stdout", err_path = dir_ + "/stderr";
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_TRUE(out >= 0 && err >= 0);
        // Output still buffered in the parent would be copied by fork and flushed a second time by
        // the child, into its captured output. Flushing first leaves the child with empty buffers.
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(out, 1);
            dup2(err, 2);
            // The environment is settled before body runs, because the logger reads it when it is
            // first initialised. Clearing comes first, then the case's pairs are set, so a
            // variable absent from env is really unset.
            for (const char *v : kLoggerVars)
                unsetenv(v);
            for (const auto &[k, v] : env)
                setenv(k.c_str(), v.c_str(), 1);
            body();
            // _exit skips the stdio flush and the exit handlers, so the flush is done by hand.
            // Leaving this way keeps the child from returning into the test framework and running
            // the remaining tests a second time.
            fflush(nullptr);
            _exit(0);
        }
        close(out);
        close(err);
        EXPECT_GT(pid, 0) << strerror(errno);
        if (pid <= 0)
            return o;
        o.pid = pid;
        // A pidfd becomes readable when its process ends, which allows a wait with a time limit.
        // If the call is not supported, pfd is negative and the plain waitpid below waits as long
        // as the child takes.
        int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (pfd >= 0) {
            struct pollfd p = {pfd, POLLIN, 0};
            // A result other than 1 is a timeout or a poll error. Either way the child is killed,
            // so that the waitpid that follows returns and reaps it.
            if (poll(&p, 1, 60000) != 1) {
                ADD_FAILURE() << "child " << pid << " did not end within 60 s";
                kill(pid, SIGKILL);
            }
            close(pfd);
        }
        waitpid(pid, &o.status, 0);
        EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0)
            << "child ended with status " << o.status;
        o.out = slurp(out_path);
        o.err = slurp(err_path);
        return o;
    }

    std::string dir_;
};

// ---------------------------------------------------------------------------
// Line format

TEST_F(TraceTest, LineFormatPrefixesAndThreadIds) {
    const std::string long_msg(2000, 'x');
    Outcome o = run({{"QEL_IP_LOGFILE", "-"}}, [&] {
        LogDebug_init();
        // The first six are single level bits. 3 combines two of them and matches no single
        // prefix; it is expected to print as "<..>", the same as 32.
        for (int level : {1, 2, 4, 8, 16, 32, 3})
            LogDebug(level, "socket", "level %d", level);
        LogDebug(_HSTK_INFO, "bind", "ends in a newline\n");
        LogDebug(_HSTK_INFO, "bind", "two newlines\n\n");
        LogDebug(_HSTK_INFO, "bind", "%s", long_msg.c_str());
        std::thread([] { LogDebug(_HSTK_INFO, "connect", "plain thread %d", linux_tid()); })
            .join();
        std::thread([] {
            // With the variable set to the calling thread's own id, the logger prints 0 instead of
            // that id. It has to be set inside the thread, before its line is logged.
            LogDebug_hstk_threadid = linux_tid();
            LogDebug(_HSTK_INFO, "connect", "progress thread");
        }).join();
    });
    EXPECT_EQ(o.err, "");

    std::vector<std::string> lines = lines_of(o.out);
    // One header, seven levels, one line for the single newline, two for the double newline, then
    // the cut line and one from each of the two threads: 1 + 7 + 1 + 2 + 1 + 2 = 14.
    ASSERT_EQ(lines.size(), 14u) << o.out;
    EXPECT_EQ(lines[0], "QEL " + kVersion + " Logging events ffffffff");

    const char *prefixes[] = {"INFO", "WARN", "ERR", ">>", "<<", "<..>", "<..>"};
    const int levels[] = {1, 2, 4, 8, 16, 32, 3};
    for (int k = 0; k < 7; k++) {
        auto l = parse_line(lines[1 + k]);
        ASSERT_TRUE(l) << "not a trace line: '" << lines[1 + k] << "'";
        EXPECT_EQ(l->prefix, prefixes[k]);
        EXPECT_EQ(l->fn, "socket");
        EXPECT_EQ(l->msg, "level " + std::to_string(levels[k]));
        EXPECT_EQ(l->tid, o.pid) << "the main thread's id is the process id";
        EXPECT_EQ(l->tabs, 0);
        EXPECT_LT(l->sec, 60u);
        EXPECT_LT(l->usec, 1000000u);
    }
    // One trailing newline is dropped, and the line still ends in exactly one.
    EXPECT_EQ(parse_line(lines[8])->msg, "ends in a newline");
    EXPECT_EQ(parse_line(lines[9])->msg, "two newlines");
    EXPECT_EQ(lines[10], "");
    // The whole line is cut to 1022 characters.
    EXPECT_EQ(lines[11].size(), 1022u);
    ASSERT_TRUE(parse_line(lines[11]));
    // How many x characters survive the cut depends on the length of the header, which varies with
    // the digits of the thread id. The message is therefore compared with a run of its own length.
    EXPECT_EQ(parse_line(lines[11])->msg, std::string(parse_line(lines[11])->msg.size(), 'x'));

    auto plain = parse_line(lines[12]);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->msg, "plain thread " + std::to_string(plain->tid));
    EXPECT_NE(plain->tid, o.pid);
    auto progress = parse_line(lines[13]);
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->tid, 0) << "the progress thread shows as 0";
    EXPECT_EQ(progress->msg, "progress thread");
}

// An entry line is printed at the current depth and then deepens it; an exit line first reduces
// the depth, so it lines up with its entry. The indentation shown stops at 15 tabs.
TEST_F(TraceTest, IndentationFollowsFunctionEntryAndExit) {
    Outcome o = run({{"QEL_IP_LOGFILE", "-"}}, [] {
        LogDebug_init();
        LogDebug(_HSTK_FUNC_IN, "socket", "in");
        LogDebug(_HSTK_INFO, "socket", "body");
        LogDebug(_HSTK_FUNC_OUT, "socket", "out");
        for (int i = 0; i < 20; i++)
            LogDebug(_HSTK_FUNC_IN, "bind", "in %d", i);
        LogDebug(_HSTK_INFO, "bind", "deepest");
        for (int i = 19; i >= 0; i--)
            LogDebug(_HSTK_FUNC_OUT, "bind", "out %d", i);
        // Entry and exit lines that the thread's mask drops leave the depth alone.
        LogDebug_setmask(_HSTK_INFO);
        LogDebug(_HSTK_FUNC_IN, "listen", "dropped");
        LogDebug(_HSTK_INFO, "listen", "after a dropped entry");
    });
    Split s = split(o.out);
    ASSERT_EQ(s.trace.size(), 3u + 41u + 1u) << o.out;

    EXPECT_EQ(s.trace[0].tabs, 0);
    EXPECT_EQ(s.trace[1].tabs, 1);
    EXPECT_EQ(s.trace[2].tabs, 0);
    for (int i = 0; i < 20; i++) {
        EXPECT_EQ(s.trace[3 + i].msg, "in " + std::to_string(i));
        EXPECT_EQ(s.trace[3 + i].tabs, std::min(i, 15)) << "entry " << i;
    }
    EXPECT_EQ(s.trace[23].msg, "deepest");
    EXPECT_EQ(s.trace[23].tabs, 15);
    for (int k = 0; k < 20; k++) {
        // The depth goes on counting past the 15 tabs that are shown: exits 19 down to 15 still
        // print 15 tabs, and exit 14 is the first with 14. A depth that itself stopped at 15 would
        // show exit 19 with 14.
        int i = 19 - k;
        EXPECT_EQ(s.trace[24 + k].msg, "out " + std::to_string(i));
        EXPECT_EQ(s.trace[24 + k].tabs, std::min(i, 15)) << "exit " << i;
    }
    EXPECT_EQ(s.trace[44].msg, "after a dropped entry");
    EXPECT_EQ(s.trace[44].tabs, 0);
}

// ---------------------------------------------------------------------------
// Configuration from the environment

// Sites in three table functions and one outside the table, at every level.
void write_sites() {
    // Four functions at five levels make 20 sites, so the lines a case should see are the product
    // of its functions and its levels. No case expects hstk_if_output, the name outside the table.
    LogDebug_init();
    for (int level : {_HSTK_INFO, _HSTK_WARN, _HSTK_ERR, _HSTK_FUNC_IN, _HSTK_FUNC_OUT}) {
        HSTK_LOG_FN(level, "socket", "site");
        HSTK_LOG_FN(level, "bind", "site");
        HSTK_LOG_FN(level, "tcp_bsd_connect", "site");
        HSTK_LOG_FN(level, "hstk_if_output", "site");
    }
}

enum class Dest { Stderr, Stdout, File };

struct ConfigCase {
    const char *name;
    Env env;
    Dest dest;
    std::vector<std::string> stdout_other;  // non-trace stdout lines; {path} = trace file
    std::vector<std::string> dest_other;    // non-trace lines of the destination
    std::set<std::string> fns;              // functions whose lines appear
    std::set<std::string> prefixes;         // at these levels each
};

TEST_F(TraceTest, MasksAndFilterFromEnvironment) {
    const std::string hdr = "QEL " + kVersion + " Logging events ";
    const std::string reuse = "[INFO] Re-use your filter: export HSTK_LOG_FUNCTION_FILTER=";
    const std::string debug_only = "[WARN] the filter by functions is only available in --debug mode";
    const std::set<std::string> all_fns = {"socket", "bind", "tcp_bsd_connect"};
    const std::set<std::string> all_levels = {"INFO", "WARN", "ERR", ">>", "<<"};
    const std::set<std::string> warn_err = {"WARN", "ERR"};

    // WARN and ERR, levels 2 and 4, are added to the requested mode: 1 becomes 7, 0x10 becomes 16
    // and octal 010, which is 8, becomes e, all in hex. In the function filter socket is 0x2 and
    // bind is 0x4. An enable list that takes effect also brings in bits 52 to 58, the 7F at the
    // top of the printed value, which is why tcp_bsd_connect appears with it; in a plain hex
    // filter that function needs its own bit, 54.
    const ConfigCase cases[] = {
        {"defaults", {}, Dest::Stderr, {}, {}, all_fns, warn_err},
        {"empty logfile", {{"QEL_IP_LOGFILE", ""}, {"QEL_IP_LOGMODE", "31"}},
         Dest::Stderr, {}, {}, all_fns, warn_err},
        {"filter needs a logfile",
         {{"QEL_DEBUGLIB", "1"}, {"HSTK_LOG_FUNCTION_FILTER", "4"}, {"HSTK_ENABLE_LOG", "socket"}},
         Dest::Stderr, {}, {}, all_fns, warn_err},
        {"stdout, all levels", {{"QEL_IP_LOGFILE", "-"}}, Dest::Stdout, {},
         {hdr + "ffffffff"}, all_fns, all_levels},
        {"file, mode 1", {{"QEL_IP_LOGFILE", "@/trace"}, {"QEL_IP_LOGMODE", "1"}}, Dest::File,
         {"HSTK " + kVersion + " Logging events 7 to {path}"}, {hdr + "7"}, all_fns,
         {"INFO", "WARN", "ERR"}},
        {"mode in hex", {{"QEL_IP_LOGFILE", "-"}, {"QEL_IP_LOGMODE", "0x10"}}, Dest::Stdout, {},
         {hdr + "16"}, all_fns, {"WARN", "ERR", "<<"}},
        {"mode in octal", {{"QEL_IP_LOGFILE", "-"}, {"QEL_IP_LOGMODE", "010"}}, Dest::Stdout, {},
         {hdr + "e"}, all_fns, {"WARN", "ERR", ">>"}},
        {"enable list",
         {{"QEL_IP_LOGFILE", "-"}, {"QEL_DEBUGLIB", ""}, {"HSTK_ENABLE_LOG", "socket,nosuch"}},
         Dest::Stdout,
         {"[INFO] HSTK_ENABLE_LOG: the function nosuch is not listed to follow ",
          reuse + "0x7F0000000000002"},
         {hdr + "ffffffff"}, {"socket", "tcp_bsd_connect"}, all_levels},
        {"enable list with empty pieces",
         {{"QEL_IP_LOGFILE", "-"}, {"QEL_DEBUGLIB", "1"}, {"HSTK_ENABLE_LOG", ",,bind,,"}},
         Dest::Stdout, {reuse + "0x7F0000000000004"}, {hdr + "ffffffff"},
         {"bind", "tcp_bsd_connect"}, all_levels},
        {"enable list without debug",
         {{"QEL_IP_LOGFILE", "-"}, {"HSTK_ENABLE_LOG", "socket"}}, Dest::Stdout, {debug_only},
         {hdr + "ffffffff"}, all_fns, all_levels},
        {"hex filter",
         {{"QEL_IP_LOGFILE", "-"}, {"QEL_DEBUGLIB", "1"}, {"HSTK_LOG_FUNCTION_FILTER", "4"}},
         Dest::Stdout, {reuse + "0x4"}, {hdr + "ffffffff"}, {"bind"}, all_levels},
        {"hex filter above 32 bits",
         {{"QEL_IP_LOGFILE", "-"},
          {"QEL_DEBUGLIB", "1"},
          {"HSTK_LOG_FUNCTION_FILTER", "0x40000000000002"}},
         Dest::Stdout, {reuse + "0x40000000000002"}, {hdr + "ffffffff"},
         {"socket", "tcp_bsd_connect"}, all_levels},
        {"enable list wins over hex filter",
         {{"QEL_IP_LOGFILE", "-"},
          {"QEL_DEBUGLIB", "1"},
          {"HSTK_LOG_FUNCTION_FILTER", "4"},
          {"HSTK_ENABLE_LOG", "socket"}},
         Dest::Stdout, {reuse + "0x4", reuse + "0x7F0000000000002"}, {hdr + "ffffffff"},
         {"socket", "tcp_bsd_connect"}, all_levels},
        {"hex filter without debug",
         {{"QEL_IP_LOGFILE", "-"}, {"HSTK_LOG_FUNCTION_FILTER", "4"}}, Dest::Stdout,
         {debug_only}, {hdr + "ffffffff"}, all_fns, all_levels},
        {"both without debug",
         {{"QEL_IP_LOGFILE", "-"}, {"HSTK_LOG_FUNCTION_FILTER", "4"}, {"HSTK_ENABLE_LOG", "bind"}},
         Dest::Stdout, {debug_only, debug_only}, {hdr + "ffffffff"}, all_fns, all_levels},
    };

    for (const ConfigCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A leading @ stands for the test's directory, which is not known when the table is
        // written: "@/trace" becomes dir_ + "/trace". The copy is needed because the case is
        // const.
        Env env = c.env;
        for (auto &[k, v] : env)
            if (v.rfind("@", 0) == 0)
                v = dir_ + v.substr(1);
        Outcome o = run(env, write_sites);
        std::string path = dir_ + "/trace." + std::to_string(o.pid);

        std::string dest_text;
        std::string stdout_text = o.out;
        // For standard output the trace lines and the other messages share one stream. stdout_text
        // is emptied there so that the same text is not checked twice.
        switch (c.dest) {
        case Dest::Stderr: dest_text = o.err; break;
        case Dest::Stdout: dest_text = o.out; stdout_text.clear(); EXPECT_EQ(o.err, ""); break;
        case Dest::File: dest_text = slurp(path); EXPECT_EQ(o.err, ""); break;
        }
        if (c.dest == Dest::Stderr) {
            EXPECT_EQ(o.out, "");
        }

        Split d = split(dest_text);
        std::vector<std::string> want_stdout;
        for (std::string s : c.stdout_other) {
            if (size_t p = s.find("{path}"); p != std::string::npos)
                s.replace(p, 6, path);
            want_stdout.push_back(s);
        }
        std::vector<std::string> want_dest = c.dest_other;
        if (c.dest == Dest::Stdout) {
            // Messages printed while reading the settings come before the header.
            want_dest.insert(want_dest.begin(), want_stdout.begin(), want_stdout.end());
            want_stdout.clear();
        }
        EXPECT_EQ(d.other, want_dest);
        EXPECT_EQ(split(stdout_text).other, want_stdout);

        // A multiset counts repeats, so a line that is written twice does not pass. The case
        // "file, mode 1", for instance, wants 3 functions times 3 levels, 9 entries, in no
        // particular order.
        std::multiset<std::string> got, want;
        for (const Line &l : d.trace)
            got.insert(l.fn + " " + l.prefix);
        for (const std::string &fn : c.fns)
            for (const std::string &p : c.prefixes)
                want.insert(fn + " " + p);
        EXPECT_EQ(got, want);
    }
}

TEST_F(TraceTest, ThreadMaskIsPerThread) {
    Outcome o = run({{"QEL_IP_LOGFILE", "-"}, {"QEL_IP_LOGMODE", "1"}}, [] {
        LogDebug_init();
        std::thread([] {
            // Mode 1 gives the starting mask 7. Setting 0 returns that 7 and leaves WARN and ERR
            // on, which is 6, and so the next call returns 6.
            int prev = LogDebug_setmask(0);
            LogDebug(_HSTK_INFO, "socket", "quiet info");
            LogDebug(_HSTK_WARN, "socket", "loud warn");
            int again = LogDebug_setmask(_HSTK_FUNC_IN);
            LogDebug(_HSTK_FUNC_IN, "socket", "prev %d again %d", prev, again);
        }).join();
        std::thread([] { LogDebug(_HSTK_INFO, "bind", "other thread info"); }).join();
    });
    Split s = split(o.out);
    ASSERT_EQ(s.trace.size(), 3u) << o.out;
    EXPECT_EQ(s.trace[0].msg, "loud warn");
    EXPECT_EQ(s.trace[1].msg, "prev 7 again 6");
    EXPECT_EQ(s.trace[2].msg, "other thread info");
}

TEST_F(TraceTest, ConfiguredOncePerProcess) {
    Outcome o = run({{"QEL_IP_LOGFILE", "-"}}, [] {
        // Expected to print nothing, even at ERR, since no settings have been read yet: the two
        // lines counted below are the header and the last line.
        LogDebug(_HSTK_ERR, "socket", "before init");
        // The latch holds the threads back until the eighth arrives, so that their calls to
        // LogDebug_init overlap as far as possible. A single header in the output shows that the
        // setup ran once.
        std::latch go(8);
        std::vector<std::thread> ts;
        for (int i = 0; i < 8; i++)
            ts.emplace_back([&] {
                go.arrive_and_wait();
                LogDebug_init();
            });
        for (auto &t : ts)
            t.join();
        // If the settings were read again, the mask would become 7 and the output would move to
        // standard error. The entry line, level 8, would then be missing from o.out.
        setenv("QEL_IP_LOGMODE", "1", 1);
        unsetenv("QEL_IP_LOGFILE");
        LogDebug_init();
        LogDebug(_HSTK_FUNC_IN, "socket", "after init");
    });
    EXPECT_EQ(o.err, "");
    std::vector<std::string> lines = lines_of(o.out);
    ASSERT_EQ(lines.size(), 2u) << o.out;
    EXPECT_EQ(lines[0], "QEL " + kVersion + " Logging events ffffffff");
    ASSERT_TRUE(parse_line(lines[1]));
    EXPECT_EQ(parse_line(lines[1])->msg, "after init");
}

// A site names its own function and evaluates the line's arguments only when
// both masks let the line through.
TEST_F(TraceTest, SitesInCNameTheirFunction) {
    // The filter value has just bit 55 set, which lets tcp_bsd_listen through but not
    // hstk_c_helper.
    Outcome o = run({{"QEL_IP_LOGFILE", "-"},
                     {"QEL_DEBUGLIB", "1"},
                     {"HSTK_LOG_FUNCTION_FILTER", "80000000000000"}},
                    [] {
                        LogDebug_init();
                        tcp_bsd_listen();
                        hstk_c_helper();
                        // LogDebug called directly does not go through the function filter: the
                        // bit for "socket" is not in the value above, yet this line is expected.
                        // It carries the child's counter back to the parent, whose own copy does
                        // not change.
                        LogDebug(_HSTK_INFO, "socket", "evaluations %d", trace_c_evaluations);
                    });
    Split s = split(o.out);
    ASSERT_EQ(s.trace.size(), 2u) << o.out;
    EXPECT_EQ(s.trace[0].fn, "tcp_bsd_listen");
    EXPECT_EQ(s.trace[0].msg, "from C, evaluation 1");
    EXPECT_EQ(s.trace[1].msg, "evaluations 1");
}

// ---------------------------------------------------------------------------
// Trace file

TEST_F(TraceTest, TraceFileIsPerProcessAndAppended) {
    const std::string base = dir_ + "/trace";
    Outcome o = run({{"QEL_IP_LOGFILE", base}}, [&] {
        std::string path = base + "." + std::to_string(getpid());
        // Written by the child because the name contains its process id. The temporary stream is
        // closed at the end of the statement, so the text is in the file before the logger opens
        // it.
        std::ofstream(path) << "earlier run\n";
        LogDebug_init();
        HSTK_LOG_FN(_HSTK_INFO, "socket", "into the file");
    });
    std::string path = base + "." + std::to_string(o.pid);
    EXPECT_EQ(o.out, "HSTK " + kVersion + " Logging events ffffffff to " + path + "\n");
    EXPECT_EQ(o.err, "");
    std::vector<std::string> lines = lines_of(slurp(path));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "earlier run");
    EXPECT_EQ(lines[1], "QEL " + kVersion + " Logging events ffffffff");
    ASSERT_TRUE(parse_line(lines[2]));
    EXPECT_EQ(parse_line(lines[2])->msg, "into the file");
}

TEST_F(TraceTest, TraceFilePathIsCutTo190Characters) {
    // The 200 character name exceeds the limit before the process id is added, so the cut removes
    // that suffix completely. The substr below does the same to the expected path.
    const std::string base = dir_ + "/" + std::string(200, 'n');
    Outcome o = run({{"QEL_IP_LOGFILE", base}}, [] {
        LogDebug_init();
        HSTK_LOG_FN(_HSTK_ERR, "socket", "long name");
    });
    std::string path = (base + "." + std::to_string(o.pid)).substr(0, 190);
    EXPECT_EQ(o.out, "HSTK " + kVersion + " Logging events ffffffff to " + path + "\n");
    Split s = split(slurp(path));
    ASSERT_EQ(s.trace.size(), 1u);
    EXPECT_EQ(s.trace[0].msg, "long name");
}

// A trace file that cannot be opened leaves the process without any trace
// output, not even WARN and ERR lines; a symbolic link at the trace file's
// name is refused, whether or not its target exists.
TEST_F(TraceTest, UnopenableTraceFileDisablesTracing) {
    enum class Plant { NoDirectory, LinkToFile, DanglingLink };
    struct Case {
        const char *name;
        Plant plant;
        // The errno value, which the logger prints as a plain number. ELOOP is what open reports
        // for a final symbolic link under O_NOFOLLOW.
        int err;
    };
    const Case cases[] = {
        {"missing directory", Plant::NoDirectory, ENOENT},
        {"link to a file", Plant::LinkToFile, ELOOP},
        {"dangling link", Plant::DanglingLink, ELOOP},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = dir_ + "/target";
        std::filesystem::remove(target);
        if (c.plant == Plant::LinkToFile)
            std::ofstream(target) << "victim\n";
        const std::string base =
            c.plant == Plant::NoDirectory ? dir_ + "/missing/trace" : dir_ + "/trace";
        Outcome o = run({{"QEL_IP_LOGFILE", base}}, [&] {
            std::string path = base + "." + std::to_string(getpid());
            // The link has to carry the child's process id in its name, so it is planted here,
            // before the logger starts. Exit code 3 makes run() report a link that could not be
            // made.
            if (c.plant != Plant::NoDirectory && symlink(target.c_str(), path.c_str()) != 0)
                _exit(3);
            LogDebug_init();
            HSTK_LOG_FN(_HSTK_ERR, "socket", "must not appear");
            LogDebug(_HSTK_ERR, "socket", "must not appear either");
        });
        std::string path = base + "." + std::to_string(o.pid);
        EXPECT_EQ(o.out, "Unable to open logfile " + path + ": " + std::to_string(c.err) + "\n");
        EXPECT_EQ(o.err, "");
        if (c.plant == Plant::LinkToFile) {
            EXPECT_EQ(slurp(target), "victim\n");
        }
        if (c.plant == Plant::DanglingLink) {
            EXPECT_FALSE(exists(target)) << "the link's target was created";
        }
        std::filesystem::remove(path);
    }
}

// ---------------------------------------------------------------------------
// Concurrency

// Many threads write lines of varied length at once; every line must come out
// whole, exactly once and in its thread's order.
TEST_F(TraceTest, ConcurrentLinesNeverInterleave) {
    constexpr int kThreads = 8;
    constexpr int kLines = 3000;
    struct Case {
        const char *name;
        Env env;
        Dest dest;
        int level;
    };
    // Standard error is the destination when no log file is set. The default mask there passes
    // WARN and ERR but not INFO, hence the different level, and no header is printed.
    const Case cases[] = {
        {"trace file", {{"QEL_IP_LOGFILE", "@/trace"}}, Dest::File, _HSTK_INFO},
        {"standard output", {{"QEL_IP_LOGFILE", "-"}}, Dest::Stdout, _HSTK_INFO},
        {"standard error", {}, Dest::Stderr, _HSTK_WARN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Env env = c.env;
        for (auto &[k, v] : env)
            if (v.rfind("@", 0) == 0)
                v = dir_ + v.substr(1);
        const int level = c.level;
        Outcome o = run(env, [level] {
            LogDebug_init();
            std::latch go(kThreads);
            std::vector<std::thread> ts;
            for (int t = 0; t < kThreads; t++)
                ts.emplace_back([&go, t, level] {
                    // Each thread writes a letter of its own, a for thread 0 up to h for thread 7,
                    // so bytes from another thread are recognised inside a line.
                    std::string fill(900, static_cast<char>('a' + t));
                    go.arrive_and_wait();
                    for (int n = 0; n < kLines; n++) {
                        // Lengths lie between 0 and 899, within fill, and change from line to
                        // line: t=1 n=1 gives 138. The longest line with its header stays below
                        // the 1022 character cut, so a shortened message means damage.
                        int len = (n * 37 + t * 101) % 900;
                        HSTK_LOG_FN(level, "sendto", "t=%d n=%d len=%d %.*s", t, n, len, len,
                                    fill.c_str());
                    }
                });
            for (auto &th : ts)
                th.join();
        });
        std::string text = c.dest == Dest::File ? slurp(dir_ + "/trace." + std::to_string(o.pid))
                           : c.dest == Dest::Stdout ? o.out
                                                    : o.err;
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');
        Split s = split(text);
        std::vector<std::string> header;
        if (c.dest != Dest::Stderr)
            header.push_back("QEL " + kVersion + " Logging events ffffffff");
        EXPECT_EQ(s.other.size(), header.size()) << "torn or foreign lines";
        if (s.other != header) {
            for (size_t k = 0; k < s.other.size() && k < 5; k++)
                ADD_FAILURE() << "unexpected line: '" << s.other[k].substr(0, 200) << "'";
        }

        std::vector<int> next(kThreads, 0);
        std::map<int, int> tid_of;
        int bad = 0;
        for (const Line &l : s.trace) {
            int t = -1, n = -1, len = -1, used = 0;
            // %n does not count as a conversion, so 3 is the full result, and used is then the
            // offset of the fill. The range check on t comes before t serves as a letter or an
            // index. With len=0 the message ends at used and the letter search finds nothing
            // wrong.
            if (sscanf(l.msg.c_str(), "t=%d n=%d len=%d %n", &t, &n, &len, &used) != 3 || t < 0 ||
                t >= kThreads || l.msg.size() != static_cast<size_t>(used + len) ||
                l.msg.find_first_not_of(static_cast<char>('a' + t), used) != std::string::npos) {
                if (bad++ < 5)
                    ADD_FAILURE() << "mangled line: '" << l.msg.substr(0, 200) << "'";
                continue;
            }
            EXPECT_EQ(n, next[t]) << "thread " << t << " out of order";
            // Continuing from the number actually seen reports a gap once and not again for the
            // lines after it.
            next[t] = n + 1;
            auto [it, fresh] = tid_of.emplace(t, l.tid);
            if (!fresh) {
                EXPECT_EQ(it->second, l.tid) << "thread " << t << " changed id";
            }
        }
        EXPECT_EQ(bad, 0);
        for (int t = 0; t < kThreads; t++)
            EXPECT_EQ(next[t], kLines) << "lines of thread " << t;
        std::set<int> tids;
        for (auto &[t, tid] : tid_of)
            tids.insert(tid);
        // The eight threads are alive together at the latch, so the kernel cannot hand one's id to
        // another, and eight different ids are expected.
        EXPECT_EQ(tids.size(), static_cast<size_t>(kThreads)) << "thread ids are distinct";
    }
}

TEST(TraceFilter, TableBitsAndUnknownNames) {
    const std::pair<const char *, int> named[] = {
        {"fork", 0},           {"listen", 9},          {"accept", 10},
        {"read", 19},          {"epoll_destroy", 20},  {"close", 29},
        {"shutdown", 30},      {"signal", 39},         {"udp_bsd_bind", 52},
        {"udp_bsd_sendmsg", 58},
    };
    // The one is shifted as a 64-bit value because the positions go up to 58, beyond the width of
    // int.
    for (auto [name, bit] : named)
        EXPECT_EQ(filter_check(name), uint64_t{1} << bit) << name;
    // Prefixes, extensions and other spellings of table names have no bit.
    for (const char *name : {"", "sock", "sockets", "Socket", "dup4", "recvmmsg", "tcp_bsd_accept",
                             "hstk_if_output"})
        EXPECT_EQ(filter_check(name), 0u) << name;
}

}  // namespace
