// qel_agent's command line and start-up: who may start it, one agent at a
// time, its pid file, and -k.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "agent_fixture.h"

namespace agenttest {
namespace {

bool exists(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

void write_text(const std::string &p, const std::string &text) { std::ofstream(p) << text; }

class AgentStart : public AgentTest {};

// Starts that must end before anything is made: the words, the status, and
// the sandbox left as it was (a pid file of no live process stays too).
struct RefusalCase {
    const char *name;
    uid_t uid;
    std::vector<std::string> args;
    const char *out;  // on standard output
    const char *err;  // on standard error
};

class AgentRefusal : public AgentStart, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(AgentRefusal, EndsWithStatusOneAndMakesNothing)
{
    const RefusalCase &c = GetParam();
    write_text(path("run/qel_agent.pid"), "999999999\n");
    Process p = run_agent(c.args, c.uid);
    Outcome o = p.wait(kWait);
    EXPECT_TRUE(o.exited_with(1)) << o.message;
    EXPECT_NE(p.out().find(c.out), std::string::npos) << p.out();
    EXPECT_NE(p.err().find(c.err), std::string::npos) << p.err();
    EXPECT_FALSE(exists(path("log/qel_agent.log")));
    EXPECT_FALSE(exists(path("tmp/qel_agent")));
    EXPECT_EQ(read_text(path("run/qel_agent.pid")), "999999999\n");
}

const char kRootOnly[] = "Agent needs to run with root priviledges.\n";

INSTANTIATE_TEST_SUITE_P(
    CommandLine, AgentRefusal,
    ::testing::Values(RefusalCase{"non_root", 65534, {"-f"}, kRootOnly, ""},
                      RefusalCase{"non_root_kill", 65534, {"-k"}, kRootOnly, ""},
                      RefusalCase{"unknown_option", 0, {"-f", "-x"}, "",
                                  "  -k : Kill running agent instead of starting one.\n"
                                  "  -f : Run in foreground (don't daemonize)\n"
                                  "  -v : Increase verbosity. Can be used multiple times.\n"},
                      RefusalCase{"stray_argument", 0, {"-f", "now"}, "", "Usage: "}),
    [](const ::testing::TestParamInfo<RefusalCase> &i) { return std::string(i.param.name); });

TEST_F(AgentStart, DaemonRunsOnceAndStopsOnKill)
{
    Process starter = run_agent({});
    Outcome o = starter.wait(kWait);
    ASSERT_TRUE(o.ok()) << o.message;
    ASSERT_TRUE(log_has("QEL Agent initialized and running (pid ")) << log();

    // The daemon, not the starter, is the agent, and its pid file says so
    // while it holds the file's lock.
    std::string pid_text = read_text(path("run/qel_agent.pid"));
    int pid = atoi(pid_text.c_str());
    ASSERT_GT(pid, 0);
    EXPECT_NE(pid, starter.pid());
    EXPECT_EQ(pid_text, std::to_string(pid) + "\n");
    EXPECT_NE(log().find("QEL Agent initialized and running (pid " + std::to_string(pid) + ").\n"), std::string::npos);
    EXPECT_EQ(read_text("/proc/" + std::to_string(pid) + "/comm"), "qel_agent\n");
    // Local time on every line; at the first verbosity no handle bookkeeping.
    std::istringstream lines(log());
    for (std::string line; std::getline(lines, line);) {
        int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
        char again[64];
        sscanf(line.c_str(), "[%d/%d/%d:%d:%d:%d] ", &y, &mo, &d, &h, &mi, &sec);
        snprintf(again, sizeof(again), "[%d/%02d/%02d:%02d:%02d:%02d] ", y, mo, d, h, mi, sec);
        EXPECT_TRUE(y >= 1970 && line.rfind(again, 0) == 0 && line.size() > strlen(again)) << line;
    }
    EXPECT_EQ(log().find("add_handle"), std::string::npos);
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    ASSERT_GE(pidfd, 0);
    int lockfd = open(path("run/qel_agent.pid").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(flock(lockfd, LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    close(lockfd);
    // Every user's stack processes must be able to connect.
    struct stat st;
    ASSERT_EQ(stat(path("tmp/qel_agent").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0666u);

    // A second start leaves the first alone, its log included.
    Process second = run_agent({"-f"});
    o = second.wait(kWait);
    EXPECT_TRUE(o.ok()) << o.message;
    EXPECT_NE(second.out().find("Agent already running.  pid: " + std::to_string(pid) + "\n"), std::string::npos)
        << second.out();
    EXPECT_NE(log().find("QEL Agent initialized and running"), std::string::npos) << "log truncated";

    Process stopper = run_agent({"-k"});
    o = stopper.wait(kWait);
    EXPECT_TRUE(o.ok()) << o.message;
    EXPECT_NE(stopper.out().find("Sending TERM signal to pid " + std::to_string(pid) + "\n"), std::string::npos)
        << stopper.out();
    EXPECT_FALSE(exists(path("run/qel_agent.pid")));
    pollfd p{pidfd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, static_cast<int>(kWait.count())), 1) << "the agent did not end";
    close(pidfd);
}

// A pid file that outlived its agent, its pid now another program's: that
// program is neither taken for an agent nor signalled.
TEST_F(AgentStart, StalePidFileNamesAnotherProcess)
{
    Child bystander = client([](int report) -> int {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        sigprocmask(SIG_BLOCK, &term, nullptr);
        dprintf(report, "ready\n");
        for (;;)
            pause();
    });
    ASSERT_TRUE(bystander.wait_for("ready\n")) << bystander.text();
    const std::string stale = std::to_string(bystander.pid()) + "\n";
    // With SIGTERM blocked, one sent would stay pending for us to see.
    auto term_pending = [&] {
        std::string status = read_text("/proc/" + std::to_string(bystander.pid()) + "/status");
        for (const char *field : {"\nSigPnd:\t", "\nShdPnd:\t"}) {
            size_t at = status.find(field);
            if (at == std::string::npos)
                return true;
            if ((std::stoull(status.substr(at + strlen(field)), nullptr, 16) >> (SIGTERM - 1)) & 1)
                return true;
        }
        return false;
    };

    write_text(path("run/qel_agent.pid"), stale);
    ASSERT_TRUE(start_agent({"-v"}));
    EXPECT_EQ(read_text(path("run/qel_agent.pid")), std::to_string(agent_.pid()) + "\n");
    EXPECT_NE(log().find("add_handle idx=0 fd="), std::string::npos) << "-v shows the handles";
    agent_.stop();

    write_text(path("run/qel_agent.pid"), stale);
    Process stopper = run_agent({"-k"});
    Outcome o = stopper.wait(kWait);
    EXPECT_TRUE(o.ok()) << o.message;
    EXPECT_EQ(stopper.out().find("Sending TERM"), std::string::npos) << stopper.out();
    EXPECT_FALSE(exists(path("run/qel_agent.pid")));
    EXPECT_FALSE(term_pending());

    // With no pid file at all, -k has nothing to do and says nothing.
    stopper = run_agent({"-k"});
    o = stopper.wait(kWait);
    EXPECT_TRUE(o.ok()) << o.message;
    EXPECT_EQ(stopper.out(), "");
}

TEST_F(AgentStart, PidFileIsNeverWrittenThroughALink)
{
    ASSERT_EQ(symlink(path("run/elsewhere").c_str(), path("run/qel_agent.pid").c_str()), 0);
    Process p = run_agent({"-f"});
    Outcome o = p.wait(kWait);
    EXPECT_TRUE(o.exited_with(1)) << o.message;
    EXPECT_NE(p.err().find("Failed to write /var/run/qel_agent.pid.\n"), std::string::npos) << p.err();
    EXPECT_FALSE(exists(path("run/elsewhere")));
    EXPECT_FALSE(exists(path("tmp/qel_agent")));
}

}  // namespace
}  // namespace agenttest
