// qel_agent against clients that are not stack processes: incompatible ones,
// regions that are not the client's own, wild offsets, garbage, too many
// connections, a client that never stops talking. Each time the agent goes
// on serving a well-behaved client.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <thread>

#include "agent_fixture.h"

namespace agenttest {
namespace {

using bsd::QELA_ENTRY_SIZE;
using bsd::QELA_MSG_DEREGISTER;
using bsd::QELA_MSG_NOP;
using bsd::QELA_MSG_PID;
using bsd::QELA_MSG_REGISTER;

const size_t kRegionLen = bsd::qela_region_len(QELA_ENTRY_SIZE);

class AgentClients : public AgentTest {
  protected:
    void SetUp() override
    {
        AgentTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(start_agent());
    }
};

// True when the agent closes `fd` (the client reads the end of the stream).
bool closed_by_agent(int fd)
{
    pollfd p{fd, POLLIN, 0};
    char c;
    return poll(&p, 1, static_cast<int>(kWait.count())) == 1 && recv(fd, &c, 1, 0) == 0;
}

int first_byte(const std::string &file)
{
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    unsigned char c = 0xff;
    int r = fd >= 0 && pread(fd, &c, 1, 0) == 1 ? c : -1;
    if (fd >= 0)
        close(fd);
    return r;
}

// A PID message the agent must refuse, with the region its identity names
// made by `prepare`; that returns the file whose first byte the agent must
// not touch ("" when there is none).
struct Refused {
    const char *name;
    int entry_size, version;
    std::function<std::string(const std::string &region, int id)> prepare;
    const char *logged;
};

TEST_F(AgentClients, OnlyTheClientsOwnRegionIsMapped)
{
    const char *unmapped = "unable to map its region, client dropped\n";
    auto region_of = [this](int id) { return make_region(id, kRegionLen); };
    // A file elsewhere that the region's name leads to.
    auto linked = [this](int (*how)(const char *, const char *)) {
        return [this, how](const std::string &region, int id) {
            std::string target = make_region(id + 1000, kRegionLen);
            EXPECT_EQ(how(target.c_str(), region.c_str()), 0);
            return target;
        };
    };
    const std::vector<Refused> cases = {
        {"version 2", QELA_ENTRY_SIZE, 2, [&](const std::string &, int id) { return region_of(id); },
         "Connection attempted by incompatible client.\n"},
        {"symbolic link", QELA_ENTRY_SIZE, 3, linked(symlink), unmapped},
        {"hard link", QELA_ENTRY_SIZE, 3, linked(link), unmapped},
        {"another user's file", QELA_ENTRY_SIZE, 3,
         [&](const std::string &region, int id) {
             region_of(id);
             EXPECT_EQ(chown(region.c_str(), 65534, 65534), 0);
             return region;
         },
         unmapped},
        {"short file", QELA_ENTRY_SIZE, 3, [&](const std::string &, int id) { return make_region(id, kRegionLen - 1); },
         unmapped},
        {"directory", QELA_ENTRY_SIZE, 3,
         [](const std::string &region, int) {
             EXPECT_EQ(mkdir(region.c_str(), 0700), 0);
             return std::string();
         },
         unmapped},
        {"fifo", QELA_ENTRY_SIZE, 3,
         [](const std::string &region, int) {
             EXPECT_EQ(mkfifo(region.c_str(), 0600), 0);
             return std::string();
         },
         unmapped},
        {"no file", QELA_ENTRY_SIZE, 3, [](const std::string &, int) { return std::string(); }, unmapped},
        {"other entry size", 1000, 3,
         [&](const std::string &, int id) { return make_region(id, bsd::qela_region_len(1000)); },
         "entry size 1000 refused, this agent reads 920\n"},
    };
    int id = 100;
    for (const Refused &c : cases) {
        SCOPED_TRACE(c.name);
        id++;
        std::string untouched = c.prepare(path("tmp/qel_agent_client" + std::to_string(id)), id);
        int fd = connect_agent();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_msg(fd, QELA_MSG_PID, id, c.entry_size, c.version));
        EXPECT_TRUE(closed_by_agent(fd));
        close(fd);
        if (!untouched.empty()) {
            EXPECT_EQ(first_byte(untouched), 0) << "the agent wrote into " << untouched;
        }
        // The incompatible client is told apart by its words alone.
        std::string logged = c.version == 2 ? c.logged : "client " + std::to_string(id) + ": " + c.logged;
        EXPECT_NE(log().find(logged), std::string::npos) << log();
    }
    expect_agent_serves(99);
}

TEST_F(AgentClients, WildOffsetsAndGarbageAreRefusedAndLogged)
{
    // An offset before the client has a region names nothing.
    int early = connect_agent();
    ASSERT_TRUE(send_msg(early, QELA_MSG_REGISTER, 0));

    const int id = 300;
    std::string region = make_region(id, kRegionLen);
    int fd = connect_agent();
    ASSERT_GE(fd, 0);
    // Part of a message holds up no one; the rest completes it.
    const int pid_msg[4] = {QELA_MSG_PID, id, QELA_ENTRY_SIZE, 3};
    auto *bytes = reinterpret_cast<const char *>(pid_msg);
    ASSERT_EQ(send(fd, bytes, 5, 0), 5);
    expect_agent_serves(301);
    ASSERT_EQ(send(fd, bytes + 5, 11, 0), 11);
    ASSERT_TRUE(wait_until([&] { return first_byte(region) == bsd::QELA_ACK_BYTE; }, kWait)) << log();

    const int wild[] = {-QELA_ENTRY_SIZE, 1, QELA_ENTRY_SIZE * 1022 + 460, QELA_ENTRY_SIZE * 1024, INT_MAX, INT_MIN};
    for (int off : wild)
        ASSERT_TRUE(send_msg(fd, QELA_MSG_REGISTER, off));
    ASSERT_TRUE(send_msg(fd, QELA_MSG_DEREGISTER, 1));
    ASSERT_TRUE(send_msg(fd, QELA_MSG_DEREGISTER, QELA_ENTRY_SIZE * 7));  // never registered
    for (int i = 0; i < 1025; i++)                                       // one more than the list holds
        ASSERT_TRUE(send_msg(fd, QELA_MSG_REGISTER, 0));
    ASSERT_TRUE(send_msg(fd, QELA_MSG_PID, id + 50, QELA_ENTRY_SIZE, 3));  // a second region
    ASSERT_TRUE(send_msg(fd, QELA_MSG_NOP, 0));
    ASSERT_TRUE(send_msg(fd, 77, 1, 2, 3));
    ASSERT_TRUE(log_has("unknown msg 77\n")) << log();

    EXPECT_EQ(log_count("offset 0 refused: the client has no region\n"), 1);
    for (int off : wild) {
        // Offset 1 twice: registered and deregistered.
        EXPECT_EQ(log_count("offset " + std::to_string(off) + " refused: not an entry of the region\n"),
                  off == 1 ? 2 : 1)
            << off;
    }
    EXPECT_EQ(log_count("Unable to deregister offset, entry not found.\n"), 1);
    EXPECT_EQ(log_count("Unable to register offset, out of memory.\n"), 1);
    EXPECT_EQ(log_count("client 350: already has its region, message ignored\n"), 1);

    close(fd);
    close(early);
    expect_agent_serves(302);
}

// The region is the client's file: it may shrink it after the handshake. The
// agent reads what is left and goes on.
TEST_F(AgentClients, RegionShrunkByItsOwnerIsNoHarm)
{
    const int id = 350;
    std::string region = make_region(id, kRegionLen);
    int fd = connect_agent();
    ASSERT_TRUE(send_msg(fd, QELA_MSG_PID, id, QELA_ENTRY_SIZE, 3));
    ASSERT_TRUE(wait_until([&] { return first_byte(region) == bsd::QELA_ACK_BYTE; }, kWait)) << log();
    ASSERT_EQ(truncate(region.c_str(), 4096), 0);
    close(fd);
    expect_agent_serves(351);
}

// Slot 0 is the listening socket: 1023 clients fit, the next are closed at
// once, and a place that frees up is taken by the next client.
TEST_F(AgentClients, ClientsBeyondTheTableAreClosedAtOnce)
{
    // Started with the usual limit of open files, too few for a full table
    // with regions: the agent raises its own.
    agent_.stop();
    rlimit lim{1024, 4096};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    ASSERT_TRUE(start_agent());
    lim.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    std::vector<int> fds;
    for (int i = 0; i < 1025; i++) {
        int fd = connect_agent();
        ASSERT_GE(fd, 0) << i;
        fds.push_back(fd);
    }
    EXPECT_TRUE(closed_by_agent(fds[1023]));
    EXPECT_TRUE(closed_by_agent(fds[1024]));
    int open_ones = 0;
    for (int i = 0; i < 1023; i++) {
        char c;
        open_ones += recv(fds[i], &c, 1, MSG_DONTWAIT) == -1 && errno == EAGAIN;
    }
    EXPECT_EQ(open_ones, 1023);
    EXPECT_EQ(log_count("all 1024 handles in use"), 2);

    close(fds[0]);
    expect_agent_serves(400);
    for (int i = 1; i < 1025; i++)
        close(fds[i]);
}

// Every handle with an event is served in a round: a client below the others
// that always has a message waiting cannot keep the rest waiting.
TEST_F(AgentClients, BusyClientDoesNotStarveOthers)
{
    int busy = connect_agent();
    ASSERT_GE(busy, 0);
    // Megabytes of messages always waiting: the agent, 16 bytes a round,
    // never sees this client's queue run dry while the test runs.
    int big = 16 << 20;
    ASSERT_EQ(setsockopt(busy, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof(big)), 0);
    std::vector<int> nops(4 * 65536);
    for (size_t i = 0; i < nops.size(); i += 4)
        nops[i] = QELA_MSG_NOP;
    const size_t chunk = nops.size() * sizeof(int);
    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    std::thread flood([&] {
        while (!stop && send(busy, nops.data(), chunk, MSG_NOSIGNAL) == static_cast<ssize_t>(chunk))
            sent += static_cast<long>(chunk);
    });
    ASSERT_TRUE(wait_until([&] { return sent >= 8 * static_cast<long>(chunk); }, kWait));
    expect_agent_serves(500);
    stop = true;
    shutdown(busy, SHUT_RDWR);
    flood.join();
    close(busy);
}

}  // namespace
}  // namespace agenttest
