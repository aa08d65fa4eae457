// qel_agent against clients of ordinary users: a region names what its owner
// likes, so the agent resets only ports that user could hold; a user's
// flood of bad messages cannot fill the log; one user's idle connections
// leave room in the agent's table for another's.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "agent_fixture.h"

namespace agenttest {
namespace {

constexpr uid_t kUser = 4242;   // the client under test
constexpr uid_t kOther = 4343;  // another ordinary user
constexpr int ESTABLISHED = 4;

// In a forked client: the rest of its life as `uid`.
bool become(uid_t uid)
{
    return setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0;
}

// True when the agent closes `fd` within the wait.
bool closed_by_agent(int fd)
{
    pollfd p{fd, POLLIN, 0};
    char c;
    return poll(&p, 1, static_cast<int>(kWait.count())) == 1 && recv(fd, &c, 1, 0) == 0;
}

// Sends `msgs` and the end of the stream, then waits for the agent to close:
// by then every message has been read and acted on.
bool send_all_and_wait(int fd, const std::vector<int> &msgs)
{
    const char *p = reinterpret_cast<const char *>(msgs.data());
    size_t left = msgs.size() * sizeof(int);
    while (left > 0) {
        ssize_t n = send(fd, p, left, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return shutdown(fd, SHUT_WR) == 0 && closed_by_agent(fd);
}

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd &) = delete;
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

// A dut TCP socket owned by `uid` (its creator's file-system user), bound to
// `port` on the wildcard of `family` and listening.
int listener_of(NetFixture &net, uid_t uid, int family, uint16_t port)
{
    auto fd = net.in_thread(Role::dut, [&] {
        syscall(SYS_setfsuid, uid);
        int s = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        syscall(SYS_setfsuid, 0);
        if (s < 0)
            return -1;
        int rc;
        if (family == AF_INET6) {
            int off = 0;
            setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(port);
            rc = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            rc = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        }
        if (rc != 0 || listen(s, 4) != 0) {
            close(s);
            return -1;
        }
        return s;
    });
    return fd ? *fd : -1;
}

using AgentUsersNet = AgentNetTest;

// A client of an ordinary user names, among connections it may end, ports
// held by root (a live kernel connection with its real sequence numbers,
// a wildcard and a dual-stack listener), by another user (a kernel
// listener, and a live block of that user's stack client, which holds its
// port through the adapter and not the kernel), and a privileged port: only
// its own port and a free one draw resets, and root's connection carries
// data afterwards.
TEST_F(AgentUsersNet, ResetsOnlyPortsTheClientsUserCouldHold)
{
    ASSERT_TRUE(start_agent());
    constexpr uint16_t kPeerPort = 7100;
    Fd listener(net_->socket_in(Role::peer, AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(kPeerPort);
    at.sin_addr.s_addr = peer_ip();
    ASSERT_EQ(bind(listener.fd, reinterpret_cast<sockaddr *>(&at), sizeof(at)), 0);
    ASSERT_EQ(listen(listener.fd, 1), 0);
    Fd root_conn(net_->socket_in(Role::dut, AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(connect(root_conn.fd, reinterpret_cast<sockaddr *>(&at), sizeof(at)), 0) << strerror(errno);
    Fd peer_conn(accept(listener.fd, nullptr, nullptr));
    ASSERT_GE(peer_conn.fd, 0);
    uint32_t seq = 0;
    ASSERT_TRUE(rcv_nxt_of(peer_conn.fd, &seq)) << strerror(errno);
    sockaddr_in local{};
    socklen_t ll = sizeof(local);
    ASSERT_EQ(getsockname(root_conn.fd, reinterpret_cast<sockaddr *>(&local), &ll), 0);
    const uint16_t root_port = ntohs(local.sin_port);

    Fd root_v4(listener_of(*net_, 0, AF_INET, 7300));
    Fd root_v6(listener_of(*net_, 0, AF_INET6, 7301));
    Fd other(listener_of(*net_, kOther, AF_INET, 7302));
    Fd own(listener_of(*net_, kUser, AF_INET, 7303));
    for (int fd : {root_v4.fd, root_v6.fd, other.fd, own.fd})
        ASSERT_GE(fd, 0);

    struct Row {
        const char *what;
        uint16_t lport;
        bool reset;
    };
    const std::vector<Row> rows = {
        {"root's connection", root_port, false},
        {"root's IPv4 wildcard listener", 7300, false},
        {"root's dual-stack listener", 7301, false},
        {"another user's listener", 7302, false},
        {"another user's stack connection", 7304, false},
        {"a privileged port", 22, false},
        {"the user's own listener", 7303, true},
        {"a port no one holds", 40001, true},
    };
    std::vector<Conn> conns;
    std::vector<Rst> want;
    for (size_t i = 0; i < rows.size(); i++) {
        // Every row carries the sequence number root's connection expects,
        // so that a reset sent for it would be taken.
        uint16_t fport = rows[i].lport == root_port ? kPeerPort : static_cast<uint16_t>(30000 + i);
        Conn c{static_cast<int>(i), ESTABLISHED, true, dut_ip(), rows[i].lport, peer_ip(), fport, seq, seq};
        conns.push_back(c);
        if (rows[i].reset)
            want.insert(want.end(), 2, Rst{c.laddr, c.faddr, c.lport, c.fport, seq, ""});
    }

    // The other user's stack process, alive while the client ends.
    Child stack_of_other = client([&](int report) -> int {
        if (!become(kOther))
            return 1;
        int fd;
        bsd::qela_shmem m{};
        std::string why = join_agent(801, &fd, &m);
        if (!why.empty()) {
            dprintf(report, "%s\n", why.c_str());
            return 1;
        }
        write_conn(m.ptr, Conn{1023, ESTABLISHED, true, dut_ip(), 7304, peer_ip(), 31000, 1, 1});
        dprintf(report, "joined\n");
        for (;;)
            pause();
    });
    ASSERT_TRUE(stack_of_other.wait_for("joined\n")) << stack_of_other.text();

    PeerCapture capture(*net_);
    ASSERT_TRUE(capture.ok());
    Child c = client([&](int report) -> int {
        if (!become(kUser)) {
            dprintf(report, "cannot become user %u\n", kUser);
            return 1;
        }
        int fd;
        bsd::qela_shmem m{};
        std::string why = join_agent(800, &fd, &m);
        if (!why.empty()) {
            dprintf(report, "%s\n", why.c_str());
            return 1;
        }
        for (const Conn &conn : conns)
            write_conn(m.ptr, conn);
        dprintf(report, "joined\n");
        for (;;)
            pause();
    });
    ASSERT_TRUE(c.wait_for("joined\n")) << c.text();
    c.kill(SIGKILL);
    c.finish();
    // Region order: a reset for a refused row would come before the last.
    EXPECT_EQ(capture.resets(want.size()), want) << log();
    for (const Row &r : rows) {
        if (r.reset)
            continue;
        std::string line = "no reset for " + std::string(net_->dut_ip()) + ":" +
                           std::to_string(r.lport) + " ->";
        EXPECT_NE(log().find(line), std::string::npos) << r.what << "\n" << log();
    }

    // Root's connection is intact both ways.
    char buf[8] = {};
    ASSERT_EQ(send(root_conn.fd, "probe", 5, MSG_NOSIGNAL), 5) << strerror(errno);
    ASSERT_EQ(recv(peer_conn.fd, buf, 5, MSG_WAITALL), 5) << strerror(errno);
    ASSERT_EQ(send(peer_conn.fd, "back", 4, MSG_NOSIGNAL), 4) << strerror(errno);
    EXPECT_EQ(recv(root_conn.fd, buf, 4, MSG_WAITALL), 4) << strerror(errno);
}

// The agent reads the regions of other users' clients through its mappings;
// one shrunk by its owner under them costs the agent nothing.
TEST_F(AgentUsersNet, AnotherUsersShrunkRegionIsNoHarm)
{
    ASSERT_TRUE(start_agent());
    Child shrunk = client([](int report) -> int {
        int fd;
        bsd::qela_shmem m{};
        std::string why = become(kOther) ? join_agent(810, &fd, &m) : "cannot become the other user";
        if (why.empty() && ftruncate(m.fd, 4096) != 0)
            why = "ftruncate failed";
        dprintf(report, "%s\n", why.empty() ? "shrunk" : why.c_str());
        for (;;)
            pause();
    });
    ASSERT_TRUE(shrunk.wait_for("shrunk\n")) << shrunk.text();
    const Conn live{5, ESTABLISHED, true, dut_ip(), 40002, peer_ip(), 30100, 77, 78};
    PeerCapture capture(*net_);
    ASSERT_TRUE(capture.ok());
    Child c = client([&](int report) -> int {
        int fd;
        bsd::qela_shmem m{};
        std::string why = become(kUser) ? join_agent(811, &fd, &m) : "cannot become the user";
        if (why.empty())
            write_conn(m.ptr, live);
        dprintf(report, "%s\n", why.empty() ? "joined" : why.c_str());
        for (;;)
            pause();
    });
    ASSERT_TRUE(c.wait_for("joined\n")) << c.text();
    c.kill(SIGKILL);
    c.finish();
    const std::vector<Rst> want = {{live.laddr, live.faddr, live.lport, live.fport, 77, ""},
                                   {live.laddr, live.faddr, live.lport, live.fport, 78, ""}};
    EXPECT_EQ(capture.resets(2), want) << log();
    expect_agent_serves(812);
}

using AgentUsers = AgentTest;

// One user sends tens of thousands of bad messages over one connection and
// hundreds more over short ones: the log grows by a bounded amount, and
// another user's refusal is still written.
TEST_F(AgentUsers, FloodOfBadMessagesLeavesTheLogBounded)
{
    ASSERT_TRUE(start_agent());
    const auto t0 = std::chrono::steady_clock::now();
    Child flood = client([](int report) -> int {
        if (!become(kUser))
            return 1;
        int fd;
        bsd::qela_shmem m{};
        std::string why = join_agent(900, &fd, &m);
        if (!why.empty()) {
            dprintf(report, "%s\n", why.c_str());
            return 1;
        }
        std::vector<int> bad;
        for (int i = 0; i < 50000; i++)
            bad.insert(bad.end(), {bsd::QELA_MSG_REGISTER, 1, 0, 0});
        if (!send_all_and_wait(fd, bad)) {
            dprintf(report, "the flood was not read\n");
            return 1;
        }
        // Short connections: each has its own allowance of lines.
        for (int k = 0; k < 300; k++) {
            int s = bsd::connect_to_server();
            std::vector<int> early;
            for (int i = 0; i < 40; i++)
                early.insert(early.end(), {bsd::QELA_MSG_REGISTER, 0, 0, 0});
            if (s < 0 || !send_all_and_wait(s, early)) {
                dprintf(report, "short connection %d not served\n", k);
                return 1;
            }
            close(s);
        }
        return 0;
    });
    int st = flood.finish(Millis(120000));
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << flood.text();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    Child other = client([](int report) -> int {
        if (!become(kOther))
            return 1;
        int fd;
        bsd::qela_shmem m{};
        std::string why = join_agent(901, &fd, &m);
        if (why.empty() && !send_all_and_wait(fd, {bsd::QELA_MSG_REGISTER, 7, 0, 0}))
            why = "not served";
        dprintf(report, "%s\n", why.c_str());
        return why.empty() ? 0 : 1;
    });
    st = other.finish();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << other.text();

    // 62,000 refusals would be some 5 MB of log: a user gets a burst of a
    // few hundred lines and about one a second after it.
    const std::string l = log();
    size_t lines = static_cast<size_t>(std::count(l.begin(), l.end(), '\n'));
    EXPECT_LT(lines, 300 + 2 * static_cast<size_t>(secs)) << "log of " << l.size() << " bytes";
    EXPECT_LT(l.size(), 64u * 1024) << "after " << secs << " s";
    EXPECT_GE(log_count("clients of user 4242: further log lines suppressed\n"), 1) << l;
    EXPECT_EQ(log_count("offset 7 refused: not an entry of the region\n"), 1) << l;
    expect_agent_serves(902);
}

// One user opens a connection for every place of the agent's table and
// leaves them idle: a client of another user still joins, and of the idle
// ones only the user's share stays open.
TEST_F(AgentUsers, IdleConnectionsOfOneUserLeaveRoomForAnother)
{
    ASSERT_TRUE(start_agent());
    Child hog = client([](int report) -> int {
        rlimit lim{4096, 4096};
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0 || !become(kUser))
            return 1;
        std::vector<int> fds;
        for (int i = 0; i < 1023; i++) {
            int fd = bsd::connect_to_server();
            if (fd < 0) {
                dprintf(report, "connection %d refused\n", i);
                return 1;
            }
            fds.push_back(fd);
        }
        dprintf(report, "opened\n");
        if (!wait_until([] { return access("/var/tmp/go", F_OK) == 0; }, kWait))
            return 1;
        // The other user's client came after these and was accepted: the
        // agent has decided on each of them.
        int open_ones = 0;
        for (int fd : fds) {
            char c;
            open_ones += recv(fd, &c, 1, MSG_DONTWAIT) == -1 && errno == EAGAIN;
        }
        dprintf(report, "open %d end\n", open_ones);
        for (;;)
            pause();
    });
    ASSERT_TRUE(hog.wait_for("opened\n", Millis(120000))) << hog.text();

    Child other = client([](int report) -> int {
        if (!become(kOther))
            return 1;
        int fd;
        bsd::qela_shmem m{};
        std::string why = join_agent(950, &fd, &m);
        dprintf(report, "%s\n", why.empty() ? "joined" : why.c_str());
        return why.empty() ? 0 : 1;
    });
    int st = other.finish();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << other.text();

    std::ofstream(path("tmp/go")) << "go\n";
    ASSERT_TRUE(hog.wait_for(" end\n")) << hog.text();
    std::string t = hog.text();
    int open_ones = atoi(t.c_str() + t.find("open ") + 5);
    EXPECT_EQ(open_ones, 1024 / 8) << t;
    EXPECT_GE(log_count("user 4242 holds 128 handles already"), 1) << log();
}

}  // namespace
}  // namespace agenttest
