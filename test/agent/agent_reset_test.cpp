// What a client's peers get when the client ends without closing its
// connections: two resets per live connection, seen on the peer's wire, and
// a real Linux connection that reads ECONNRESET.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "agent_fixture.h"

namespace agenttest {
namespace {

constexpr int CLOSED = 0, SYN_RECEIVED = 3, ESTABLISHED = 4, CLOSE_WAIT = 5, FIN_WAIT_1 = 6, CLOSING = 7,
              LAST_ACK = 8, FIN_WAIT_2 = 9, TIME_WAIT = 10;

enum class Announce { none, registered, deregistered };
enum class End { killed, exited };

class AgentPeers : public AgentNetTest {
  protected:
    // A client that joins and writes `conns` into its region, then, once
    // told, announces them as they say and ends as `end` says.
    Child client_with(int id, const std::vector<std::pair<Conn, Announce>> &conns, End end) const;
    // Tells the client to go on with the agent frozen until the client has
    // ended: its last messages reach the agent with the end of its
    // connection, as a crashing client's may.
    void finish_client(Child &c, End end);
};

char state_of(pid_t pid)
{
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    size_t at = stat.rfind(") ");
    return at == std::string::npos ? '?' : stat[at + 2];
}

void AgentPeers::finish_client(Child &c, End end)
{
    ASSERT_TRUE(c.wait_for("joined\n")) << c.text();
    ASSERT_TRUE(agent_.signal(SIGSTOP));
    struct Resume {
        Process &agent;
        ~Resume() { agent.signal(SIGCONT); }
    } resume{agent_};
    ASSERT_TRUE(wait_until([&] { return state_of(agent_.pid()) == 'T'; }, kWait));
    std::ofstream(path("tmp/go")) << "go\n";
    if (end == End::killed) {
        ASSERT_TRUE(c.wait_for("ready\n")) << c.text();
        c.kill(SIGKILL);
    }
    int st = c.finish();
    if (end == End::killed)
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << c.text();
    else
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << c.text();
}

class AgentResets : public AgentPeers, public ::testing::WithParamInterface<End> {};

TEST_P(AgentResets, EveryLiveConnectionGetsTwoResets)
{
    ASSERT_TRUE(start_agent());
    PeerCapture capture(*net_);
    ASSERT_TRUE(capture.ok());
    const uint32_t dut = dut_ip(), peer = peer_ip(), stranger = inet_addr("198.18.0.99");
    auto conn = [&](int index, int state, bool marked, uint32_t snd_nxt, uint32_t snd_max, uint32_t laddr) {
        return Conn{index, state, marked, laddr, static_cast<uint16_t>(20000 + index), peer,
                    static_cast<uint16_t>(30000 + index), snd_nxt, snd_max};
    };
    struct Entry {
        Conn c;
        Announce announce;
        bool reset;
    };
    // Announced entries come first, in the order announced; then the marked
    // ones in region order, each entry once.
    const std::vector<Entry> entries = {
        {conn(0, ESTABLISHED, false, 1000, 2000, dut), Announce::registered, true},
        {conn(11, ESTABLISHED, true, 0xfffffff0, 0x10, dut), Announce::registered, true},
        {conn(12, ESTABLISHED, false, 5, 6, dut), Announce::deregistered, false},
        {conn(1, ESTABLISHED, true, 0x01020304, 0x01020404, dut), Announce::none, true},
        {conn(2, CLOSE_WAIT, true, 7, 8, dut), Announce::none, true},
        {conn(3, FIN_WAIT_1, true, 9, 10, dut), Announce::none, true},
        {conn(4, CLOSING, true, 11, 12, dut), Announce::none, true},
        {conn(5, LAST_ACK, true, 13, 14, dut), Announce::none, true},
        {conn(6, FIN_WAIT_2, true, 15, 16, dut), Announce::none, false},
        {conn(7, TIME_WAIT, true, 17, 18, dut), Announce::none, false},
        {conn(8, SYN_RECEIVED, true, 19, 20, dut), Announce::none, false},
        {conn(9, CLOSED, true, 21, 22, dut), Announce::none, false},
        {conn(10, ESTABLISHED, false, 23, 24, dut), Announce::none, false},
        {conn(13, ESTABLISHED, true, 25, 26, stranger), Announce::none, false},
        {conn(14, ESTABLISHED, true, 27, 28, 0), Announce::none, false},
        {conn(1023, ESTABLISHED, true, 29, 30, dut), Announce::none, true},
    };
    std::vector<Rst> want;
    std::vector<std::pair<Conn, Announce>> conns;
    for (const Entry &e : entries) {
        conns.emplace_back(e.c, e.announce);
        if (!e.reset)
            continue;
        for (uint32_t seq : {e.c.snd_nxt, e.c.snd_max})
            want.push_back(Rst{e.c.laddr, e.c.faddr, e.c.lport, e.c.fport, seq, ""});
    }

    Child c = client_with(600, conns, GetParam());
    finish_client(c, GetParam());
    // The region is walked in order and the last entry's resets come last:
    // anything sent for an entry that must get none shows up in between.
    EXPECT_EQ(capture.resets(want.size()), want) << log();
    EXPECT_NE(log().find("no reset for 198.18.0.99:20013 -> 198.18.0.2:30013: 198.18.0.99 is not an address of "
                         "this host\n"),
              std::string::npos)
        << log();
    expect_agent_serves(601);
}

INSTANTIATE_TEST_SUITE_P(ClientEnd, AgentResets, ::testing::Values(End::killed, End::exited),
                         [](const ::testing::TestParamInfo<End> &i) {
                             return std::string(i.param == End::killed ? "killed" : "exited");
                         });

Child AgentPeers::client_with(int id, const std::vector<std::pair<Conn, Announce>> &conns, End end) const
{
    return client([=](int report) -> int {
        int fd;
        bsd::qela_shmem m{};
        std::string why = join_agent(id, &fd, &m);
        if (!why.empty()) {
            dprintf(report, "%s\n", why.c_str());
            return 1;
        }
        for (const auto &[c, announce] : conns)
            write_conn(m.ptr, c);
        dprintf(report, "joined\n");
        if (!wait_until([] { return access("/var/tmp/go", F_OK) == 0; }, kWait))
            return 1;
        for (const auto &[c, announce] : conns) {
            int off = c.index * bsd::QELA_ENTRY_SIZE;
            if (announce != Announce::none && !send_msg(fd, bsd::QELA_MSG_REGISTER, off))
                return 1;
            if (announce == Announce::deregistered && !send_msg(fd, bsd::QELA_MSG_DEREGISTER, off))
                return 1;
        }
        // Ended without a word to the agent, as a crashed process ends.
        if (end == End::exited)
            return 0;
        dprintf(report, "ready\n");
        for (;;)
            pause();
    });
}

// A Linux connection from dut to the peer, its dut end standing in for a
// stack's: its real sequence numbers go into the client's entry, the client
// is killed, and the peer's socket reads ECONNRESET.
TEST_F(AgentPeers, PeerOfAKilledClientReadsConnectionReset)
{
    ASSERT_TRUE(start_agent());
    PeerCapture capture(*net_);
    ASSERT_TRUE(capture.ok());
    constexpr uint16_t kPort = 7100;
    int listener = net_->socket_in(Role::peer, AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(kPort);
    at.sin_addr.s_addr = peer_ip();
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&at), sizeof(at)), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    int dut_sock = net_->socket_in(Role::dut, AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(dut_sock, 0);
    ASSERT_EQ(connect(dut_sock, reinterpret_cast<sockaddr *>(&at), sizeof(at)), 0) << strerror(errno);
    int peer_sock = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer_sock, 0);
    char buf[8];
    ASSERT_EQ(send(dut_sock, "hello", 5, 0), 5);
    ASSERT_EQ(recv(peer_sock, buf, 5, MSG_WAITALL), 5);

    // The dut end's next sequence number; repair mode also keeps the kernel
    // from sending anything more on it, as if its owner had vanished.
    int on = 1, queue = TCP_SEND_QUEUE;
    uint32_t seq = 0;
    socklen_t len = sizeof(seq);
    ASSERT_EQ(setsockopt(dut_sock, SOL_TCP, TCP_REPAIR, &on, sizeof(on)), 0) << strerror(errno);
    ASSERT_EQ(setsockopt(dut_sock, SOL_TCP, TCP_REPAIR_QUEUE, &queue, sizeof(queue)), 0);
    ASSERT_EQ(getsockopt(dut_sock, SOL_TCP, TCP_QUEUE_SEQ, &seq, &len), 0);
    sockaddr_in local{};
    socklen_t ll = sizeof(local);
    ASSERT_EQ(getsockname(dut_sock, reinterpret_cast<sockaddr *>(&local), &ll), 0);
    const uint16_t lport = ntohs(local.sin_port);
    // Retransmitting: snd_nxt back at the peer's next expected byte, snd_max
    // a segment further.
    const Conn live{512, ESTABLISHED, true, dut_ip(), lport, peer_ip(), kPort, seq, seq + 1448};

    Child c = client_with(700, {{live, Announce::none}}, End::killed);
    finish_client(c, End::killed);

    const std::vector<Rst> want = {{dut_ip(), peer_ip(), lport, kPort, seq, ""},
                                   {dut_ip(), peer_ip(), lport, kPort, seq + 1448, ""}};
    EXPECT_EQ(capture.resets(2), want) << log();
    pollfd p{peer_sock, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, static_cast<int>(kWait.count())), 1);
    EXPECT_EQ(recv(peer_sock, buf, sizeof(buf), 0), -1);
    EXPECT_EQ(errno, ECONNRESET);
    close(peer_sock);
    close(dut_sock);
    close(listener);
}

}  // namespace
}  // namespace agenttest
