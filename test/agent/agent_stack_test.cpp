// A real stack process (stack_echo over the software adapter) holding
// connections from the Linux peer is killed with SIGKILL: with the agent
// running its peers read ECONNRESET from the two resets the agent sends for
// each live connection; without it they stay ESTABLISHED. Connections the
// peer ended before the kill (its FIN, its abort) left no live block and get
// nothing. Of the connections half-closed at the kill, the one the stack
// still holds open (CLOSE_WAIT there, the peer in FIN_WAIT_2) is reset like
// a live one; the stack's own ended ones (FIN_WAIT_2 with the peer still in
// CLOSE_WAIT, and TIME_WAIT) get nothing.
//
// Both runs bring every connection to rest before the kill: the stack has
// had every byte acknowledged and the peer owes no acknowledgement. A peer
// segment sent after the kill would reach the dut kernel (the adapter frees
// the process's filters) and draw the kernel's own reset, which would prove
// nothing about the agent.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "agent_fixture.h"

namespace agenttest {
namespace {

constexpr uint16_t kEchoPort = 7;
// stack_echo's hold service: it ends a connection when the peer first sends,
// and keeps one the peer ended.
constexpr uint16_t kHoldPort = 9;

// A peer socket, closed at the end.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd &&o) noexcept : fd(o.fd) { o.fd = -1; }
    Fd(const Fd &) = delete;
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

tcp_info info_of(int fd)
{
    tcp_info ti{};
    socklen_t len = sizeof(ti);
    getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len);
    return ti;
}

uint16_t local_port(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

// The agent-shared region a process has mapped ("" when none).
std::string region_of(pid_t pid)
{
    std::istringstream maps(read_text("/proc/" + std::to_string(pid) + "/maps"));
    for (std::string line; std::getline(maps, line);) {
        size_t at = line.find("qel_agent_client");
        if (at != std::string::npos)
            return line.substr(line.rfind('/', at), line.find(' ', at) - line.rfind('/', at));
    }
    return {};
}

class KilledStack : public AgentNetTest, public ::testing::WithParamInterface<bool> {
  protected:
    // stack_echo serving TCP echo and hold in dut and the sandbox, once it serves;
    // with an agent running, once the agent has mapped its region.
    Process start_stack(bool with_agent);
    // The stack's connections as its own netstat lists them: rows of
    // Recv-Q, Send-Q, local, foreign, state (listeners left out); nothing
    // while its command socket is not yet there.
    std::optional<std::vector<std::vector<std::string>>> stack_conns(pid_t pid);
    // Sends a marker from dut to the peer and reads the peer's frames up to
    // it; the resets among them.
    std::vector<Rst> resets_until_marker(PeerCapture &capture);
};

Process KilledStack::start_stack(bool with_agent)
{
    // The stack waits 100 ms for the agent's acknowledgement and then goes
    // on without it; an agent that came too late drops the client, whose
    // connections then get no resets. A loaded machine can make the agent
    // that late, so a start it missed is tried again.
    for (int attempt = 0; attempt < 3; attempt++) {
        int dropped = log_count("unable to map its region");
        Process p = start_sandboxed(
            {STACK_ECHO_PATH, "--tcp-echo", std::to_string(kEchoPort), "--tcp-hold", std::to_string(kHoldPort)}, 0,
            {"UNET_IF=", "HSTK_AGENT_CONNECT=1"}, "stack_echo");
        EXPECT_TRUE(p.started()) << p.what();
        bool ready = wait_until(
            [&] {
                std::string out = p.out();
                return (out.size() >= 6 && out.compare(out.size() - 6, 6, "ready\n") == 0) || !p.running();
            },
            kWait);
        if (!ready || !p.running()) {
            ADD_FAILURE() << "stack_echo not ready: " << p.out() << p.err();
            return p;
        }
        if (!with_agent) {
            EXPECT_NE(p.err().find("Unable to connect to QEL Agent"), std::string::npos) << p.err();
            return p;
        }
        EXPECT_EQ(p.out(), "ready\n") << "the stack did not join the agent";
        std::string mine = region_of(p.pid());
        EXPECT_NE(mine, "") << "the stack has no agent-shared region";
        wait_until([&] { return region_of(agent_.pid()) == mine || log_count("unable to map its region") > dropped; },
                   kWait);
        if (!mine.empty() && region_of(agent_.pid()) == mine)
            return p;
        std::printf("the agent missed the stack's start (attempt %d); starting it again\n", attempt + 1);
        p.stop();
    }
    ADD_FAILURE() << "the agent never mapped the stack's region\n" << log();
    return {};
}

std::optional<std::vector<std::vector<std::string>>> KilledStack::stack_conns(pid_t pid)
{
    Process ask = net_->start(Role::dut, {UNET_ASK_PATH, "-p", std::to_string(pid), "netstat", "-n", "-p", "tcp"},
                              {}, "unet_ask");
    if (!ask.wait(kWait).ok())
        return std::nullopt;
    std::vector<std::vector<std::string>> rows;
    std::istringstream text(ask.out());
    for (std::string line; std::getline(text, line);) {
        std::istringstream words(line);
        std::vector<std::string> row;
        for (std::string w; words >> w;)
            row.push_back(w);
        if (row.size() == 6 && row[0] == "tcp4" && row[5] != "LISTEN")
            rows.emplace_back(row.begin() + 1, row.end());
    }
    return rows;
}

std::vector<Rst> KilledStack::resets_until_marker(PeerCapture &capture)
{
    // An echo request from the dut kernel, on the path the agent's resets
    // take; its answer does not matter.
    net_->run(Role::dut, {"ping", "-c", "1", "-W", "1", net_->peer_ip()}, kWait);
    std::vector<Rst> resets;
    EXPECT_TRUE(capture.until([&](const Frame &f) {
        if (f.rst)
            resets.push_back(*f.rst);
        return !f.outgoing && f.protocol == IPPROTO_ICMP && f.icmp_type == 8 && f.saddr == dut_ip();
    })) << "the marker never came";
    return resets;
}

TEST_P(KilledStack, PeersOfLiveConnectionsAreResetOnlyByTheAgent)
{
    const bool with_agent = GetParam();
    if (with_agent) {
        ASSERT_TRUE(start_agent({"-v", "-v"}));
    }
    PeerCapture capture(*net_);
    ASSERT_TRUE(capture.ok());
    Process echo = start_stack(with_agent);
    ASSERT_FALSE(HasFailure());
    const std::string dut = net_->dut_ip(), peer = net_->peer_ip();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kEchoPort);
    to.sin_addr.s_addr = dut_ip();
    auto rows_now = [&] {
        auto rows = stack_conns(echo.pid());
        if (rows)
            std::sort(rows->begin(), rows->end());
        return rows;
    };
    using Rows = std::vector<std::vector<std::string>>;
    auto connect_peer = [&](uint16_t port = kEchoPort) {
        to.sin_port = htons(port);
        Fd s(net_->socket_in(Role::peer, AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_GE(s.fd, 0);
        timeval tv{20, 0};
        setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        EXPECT_EQ(connect(s.fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)), 0) << strerror(errno);
        return s;
    };
    // n bytes through the echo and back.
    auto exchange = [&](int fd, size_t n) {
        std::string data(n, '\0');
        for (size_t i = 0; i < n; i++)
            data[i] = static_cast<char>(i * 7 + n);
        ASSERT_EQ(send(fd, data.data(), n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
        std::string back(n, '\0');
        ASSERT_EQ(recv(fd, back.data(), n, MSG_WAITALL), static_cast<ssize_t>(n)) << strerror(errno);
        ASSERT_EQ(back, data);
    };

    // Ended by the peer before the kill, so the stack holds no live block for
    // them: its abort, and its FIN, answered by the echo's (the peer is left
    // in TIME_WAIT).
    {
        Fd abort = connect_peer();
        ASSERT_NO_FATAL_FAILURE(exchange(abort.fd, 10));
        linger lg{1, 0};
        ASSERT_EQ(setsockopt(abort.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)), 0);
    }
    {
        Fd fin = connect_peer();
        ASSERT_NO_FATAL_FAILURE(exchange(fin.fd, 100));
        ASSERT_EQ(shutdown(fin.fd, SHUT_WR), 0);
        char c;
        ASSERT_EQ(recv(fin.fd, &c, 1, 0), 0) << "the echo closes after the peer";
    }
    // Live connections, each a different amount into its stream.
    std::vector<Fd> live;
    for (size_t n : {size_t{1}, size_t{1000}, size_t{3 * 1448 + 5}, size_t{30000}}) {
        live.push_back(connect_peer());
        ASSERT_NO_FATAL_FAILURE(exchange(live.back().fd, n));
    }

    // Half-closed through the hold service. The stack ends `fin_wait_2` on
    // the peer's byte and the peer keeps its end; it ends `time_wait` the
    // same way and the peer ends it too (the stack's last acknowledgement
    // closes the peer's side); the peer ends `close_wait` and the stack
    // keeps its end.
    Fd fin_wait_2 = connect_peer(kHoldPort), time_wait = connect_peer(kHoldPort),
       close_wait = connect_peer(kHoldPort);
    for (int fd : {fin_wait_2.fd, time_wait.fd}) {
        ASSERT_EQ(send(fd, "x", 1, MSG_NOSIGNAL), 1);
        char c;
        ASSERT_EQ(recv(fd, &c, 1, 0), 0) << "the hold service did not end its side";
    }
    ASSERT_EQ(shutdown(time_wait.fd, SHUT_WR), 0);
    ASSERT_EQ(shutdown(close_wait.fd, SHUT_WR), 0);
    const std::vector<std::pair<const Fd *, int>> peer_states = {
        {&fin_wait_2, TCP_CLOSE_WAIT}, {&time_wait, TCP_CLOSE}, {&close_wait, TCP_FIN_WAIT2}};
    for (const auto &[s, state] : peer_states) {
        ASSERT_TRUE(wait_until([&] { return info_of(s->fd).tcpi_state == state; }, kWait))
            << "peer port " << local_port(s->fd) << " in state " << int{info_of(s->fd).tcpi_state} << ", not "
            << state;
    }
    // The connections the agent must reset: the live ones and the one the
    // stack still holds open.
    std::vector<const Fd *> reset_peers;
    for (const Fd &s : live)
        reset_peers.push_back(&s);
    reset_peers.push_back(&close_wait);

    // At rest: the stack has acknowledged all the peer sent ...
    std::vector<const Fd *> open_peers = reset_peers;
    open_peers.push_back(&fin_wait_2);
    for (const Fd *s : open_peers) {
        ASSERT_TRUE(wait_until([&] { return info_of(s->fd).tcpi_unacked == 0; }, kWait));
    }
    // ... the stack holds these connections alone, each with every byte
    // acknowledged (snd_nxt and snd_max both at the peer's rcv_nxt) ...
    std::map<uint16_t, uint32_t> rcv_nxt;
    Rows want_rows;
    auto want_row = [&](const Fd &s, uint16_t port, const char *state) {
        want_rows.push_back(
            {"0", "0", dut + "." + std::to_string(port), peer + "." + std::to_string(local_port(s.fd)), state});
    };
    for (const Fd *s : open_peers) {
        ASSERT_TRUE(rcv_nxt_of(s->fd, &rcv_nxt[local_port(s->fd)])) << strerror(errno);
    }
    for (const Fd &s : live)
        want_row(s, kEchoPort, "ESTABLISHED");
    want_row(fin_wait_2, kHoldPort, "FIN_WAIT_2");
    want_row(time_wait, kHoldPort, "TIME_WAIT");
    want_row(close_wait, kHoldPort, "CLOSE_WAIT");
    std::sort(want_rows.begin(), want_rows.end());
    std::optional<Rows> rows;
    ASSERT_TRUE(wait_until([&] { return (rows = rows_now()) == want_rows; }, kWait))
        << ::testing::PrintToString(rows);
    // ... and the peer has acknowledged all it received.
    std::map<uint16_t, uint32_t> acked;
    ASSERT_TRUE(capture.until([&](const Frame &f) {
        if (f.outgoing && f.protocol == IPPROTO_TCP && (f.flags & 0x10) && rcv_nxt.count(f.sport))
            acked[f.sport] = f.ack;
        return acked == rcv_nxt;
    })) << "the peer still owes an acknowledgement";
    // Whatever the stack itself sent goes before the kill.
    resets_until_marker(capture);

    ASSERT_TRUE(echo.signal(SIGKILL));
    Outcome end = echo.wait(kWait);
    ASSERT_EQ(end.kind, Outcome::Kind::signaled) << end.message;
    // The agent has sent the resets once it lets the region go; they
    // arrive before a marker sent after them on the same path.
    if (with_agent) {
        EXPECT_TRUE(wait_until([&] { return region_of(agent_.pid()).empty(); }, kWait)) << log();
    }
    const std::vector<Rst> resets = resets_until_marker(capture);

    // The stack's ended connection stays as it was at the peer either way.
    EXPECT_EQ(int{info_of(fin_wait_2.fd).tcpi_state}, TCP_CLOSE_WAIT);
    // Without the agent nothing came from the kill until the marker, and the
    // peer's connections are as they were.
    if (!with_agent) {
        EXPECT_EQ(resets, std::vector<Rst>{});
        for (const Fd *s : reset_peers) {
            EXPECT_EQ(int{info_of(s->fd).tcpi_state}, s == &close_wait ? TCP_FIN_WAIT2 : TCP_ESTABLISHED);
            pollfd p{s->fd, POLLIN, 0};
            EXPECT_EQ(poll(&p, 1, 0), 0) << "revents " << p.revents;
        }
        return;
    }
    // Two resets per connection the stack held open, one after the other;
    // none for the connections the peer ended, nor for those the stack
    // ended. At rest snd_nxt and snd_max are both the peer's rcv_nxt (with
    // data in flight they differ; the agent's tests with written entries
    // show their order).
    std::vector<Rst> want;
    for (const Fd *s : reset_peers) {
        uint16_t port = local_port(s->fd);
        for (int k = 0; k < 2; k++)
            want.push_back(
                Rst{dut_ip(), peer_ip(), s == &close_wait ? kHoldPort : kEchoPort, port, rcv_nxt[port], ""});
    }
    std::sort(want.begin(), want.end(), [](const Rst &a, const Rst &b) { return a.dport < b.dport; });
    std::vector<Rst> sorted = resets;
    std::stable_sort(sorted.begin(), sorted.end(), [](const Rst &a, const Rst &b) { return a.dport < b.dport; });
    EXPECT_EQ(sorted, want) << log();
    for (size_t k = 0; k + 1 < resets.size(); k += 2) {
        EXPECT_EQ(resets[k].dport, resets[k + 1].dport) << "the resets of one connection are not together";
    }
    for (const Fd *s : reset_peers) {
        pollfd p{s->fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, static_cast<int>(kWait.count())), 1) << "peer port " << local_port(s->fd);
        char c;
        EXPECT_EQ(recv(s->fd, &c, 1, 0), -1);
        EXPECT_EQ(errno, ECONNRESET) << strerror(errno);
    }
}

INSTANTIATE_TEST_SUITE_P(Agent, KilledStack, ::testing::Bool(), [](const ::testing::TestParamInfo<bool> &i) {
    return std::string(i.param ? "Running" : "Absent");
});

}  // namespace
}  // namespace agenttest
