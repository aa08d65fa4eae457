// The agent protocol against a stub agent. The socket and region paths are
// fixed under /var/tmp, so the whole program runs in a private mount
// namespace with a fresh tmpfs on /var/tmp for every test.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdarg.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bsd/vm/uma.h"
#include "tools/qela.h"
#include "tools/qela_log.h"
#include "child_output.h"

namespace {

using namespace bsd;
using clock_type = std::chrono::steady_clock;

bool mount_namespace_ready = false;

class Qela : public testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        if (mount_namespace_ready)
            return;
        if (unshare(CLONE_NEWNS) != 0)
            return;
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return;
        mount_namespace_ready = true;
    }
    void SetUp() override
    {
        if (!mount_namespace_ready)
            GTEST_SKIP() << "needs a private mount namespace (root)";
        ASSERT_EQ(mount("tmpfs", "/var/tmp", "tmpfs", 0, "mode=1777,size=8m"), 0) << strerror(errno);
        mounted_ = true;
    }
    void TearDown() override
    {
        if (mounted_)
            umount2("/var/tmp", MNT_DETACH);
    }
    bool mounted_ = false;
};

std::string region_path(int id)
{
    return "/var/tmp/qel_agent_client" + std::to_string(id);
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A stand-in for the agent: listens on the fixed socket, takes one client and
// reads its messages; `on_message` runs once the first message has arrived.
// `finished` says when the stub is through, its work done or given up.
struct StubAgent {
    int listen_fd = -1;
    int client_fd = -1;
    std::vector<unsigned char> received;
    std::thread thread;
    std::string error;

    explicit StubAgent(std::function<void(const std::vector<unsigned char> &)> on_message)
    {
        if (pipe2(done_, O_CLOEXEC) != 0) {
            error = std::string("stub agent: ") + strerror(errno);
            return;
        }
        listen_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strcpy(addr.sun_path, QELA_SOCKET_PATH);
        if (bind(listen_fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
            listen(listen_fd, 4) != 0) {
            error = std::string("stub agent: ") + strerror(errno);
            through();
            return;
        }
        thread = std::thread([this, on_message] {
            serve(on_message);
            through();
        });
    }
    // True once the stub is through; false when it is still busy after ms.
    bool finished(int ms)
    {
        pollfd p{done_[0], POLLIN, 0};
        return poll(&p, 1, ms) == 1;
    }
    void join()
    {
        if (thread.joinable())
            thread.join();
    }
    ~StubAgent()
    {
        join();
        if (client_fd >= 0)
            close(client_fd);
        close(listen_fd);
        close(done_[0]);
    }

  private:
    // A byte rather than the end of the pipe: a child forked meanwhile holds
    // a copy of the write end.
    void through()
    {
        const char c = 1;
        if (write(done_[1], &c, 1) != 1)
            error = std::string("stub agent: ") + strerror(errno);
        close(done_[1]);
    }
    void serve(const std::function<void(const std::vector<unsigned char> &)> &on_message)
    {
        pollfd p{listen_fd, POLLIN, 0};
        if (poll(&p, 1, 30000) != 1) {
            error = "stub agent: no client within 30 s";
            return;
        }
        client_fd = accept(listen_fd, nullptr, nullptr);
        // The client's one message; it must come in one piece.
        unsigned char buf[64];
        pollfd c{client_fd, POLLIN, 0};
        if (poll(&c, 1, 30000) != 1) {
            error = "stub agent: no message within 30 s";
            return;
        }
        ssize_t n = recv(client_fd, buf, sizeof(buf), 0);
        if (n > 0)
            received.assign(buf, buf + n);
        on_message(received);
    }
    int done_[2] = {-1, -1};  // a byte arrives when the stub is through
};

// The client's send of its message returns only once the stub is through, so
// that the client's acknowledgement wait (ten checks, 10 ms apart) starts
// after the stub's answer, however the machine schedules the two threads.
class ClientWaitsForStub {
  public:
    explicit ClientWaitsForStub(StubAgent *agent)
    {
        stub_ = agent;
        qela_set_socket_calls(&calls_);
    }
    ~ClientWaitsForStub()
    {
        qela_set_socket_calls(nullptr);
        stub_ = nullptr;
    }

  private:
    static long send_then_wait(int fd, const void *buf, size_t len, int flags)
    {
        long n = ::send(fd, buf, len, flags);
        EXPECT_TRUE(stub_->finished(90000)) << "the stub agent was not through within 90 s";
        return n;
    }
    static int plain_connect(int fd, const ::sockaddr *addr, unsigned int len) { return ::connect(fd, addr, len); }
    static inline StubAgent *stub_ = nullptr;
    static inline const qela_socket_calls calls_ = {::socket, plain_connect, send_then_wait, ::close};
};

// What the stub saw of the region file before acknowledging.
struct RegionSeen {
    bool opened = false;
    struct stat st {};
    bool zero = false;
    char *map = nullptr;
    size_t len = 0;
};

// Maps the region the way an agent does (never through a link) and, unless
// told otherwise, acknowledges at once.
void map_region(int id, RegionSeen *seen, bool ack)
{
    int fd = open(region_path(id).c_str(), O_RDWR | O_NOFOLLOW);
    if (fd < 0)
        return;
    seen->opened = true;
    fstat(fd, &seen->st);
    seen->len = static_cast<size_t>(seen->st.st_size);
    void *p = mmap(nullptr, seen->len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED)
        return;
    seen->map = static_cast<char *>(p);
    seen->zero = true;
    for (size_t i = 0; i < seen->len; i++)
        seen->zero = seen->zero && seen->map[i] == 0;
    if (ack)
        seen->map[0] = static_cast<char>(QELA_ACK_BYTE);
}

TEST_F(Qela, RegionLengthIsWholePages)
{
    ASSERT_EQ(sysconf(_SC_PAGESIZE), 4096);
    EXPECT_EQ(qela_region_len(QELA_ENTRY_SIZE), 942080u);  // 230 pages
    EXPECT_EQ(qela_region_len(1000), 1024000u);            // 250 pages exactly
    EXPECT_EQ(qela_region_len(1001), 1028096u);            // rounded up
}

TEST_F(Qela, ClientStartSendsOnePidMessageAndSharesTheRegion)
{
    RegionSeen seen;
    StubAgent agent([&](const std::vector<unsigned char> &) { map_region(17, &seen, true); });
    ASSERT_EQ(agent.error, "");

    qela_shmem m{};
    int fd = -2;
    {
        ClientWaitsForStub held(&agent);
        ASSERT_EQ(qela_client_start(17, QELA_ENTRY_SIZE, &fd, &m), 0);
    }
    agent.join();
    ASSERT_EQ(agent.error, "");
    ASSERT_GE(fd, 0);

    // Exactly the 16 bytes of the ints 0, 17, 920, 3 in host order.
    const int expect[4] = {0, 17, 920, 3};
    ASSERT_EQ(agent.received.size(), 16u);
    EXPECT_EQ(memcmp(agent.received.data(), expect, 16), 0);
    unsigned char extra;
    EXPECT_EQ(recv(agent.client_fd, &extra, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);

    // The file as the agent found it: regular, owner-only, sized, zeroed.
    ASSERT_TRUE(seen.opened);
    EXPECT_TRUE(S_ISREG(seen.st.st_mode));
    EXPECT_EQ(seen.st.st_mode & 07777, 0600u);
    EXPECT_EQ(seen.st.st_uid, geteuid());
    EXPECT_EQ(seen.len, 942080u);
    EXPECT_TRUE(seen.zero);

    // Handshake over: name gone, acknowledgement cleared, mapping shared.
    EXPECT_FALSE(exists(region_path(17)));
    EXPECT_EQ(m.ptr[0], 0);
    EXPECT_EQ(seen.map[0], 0);
    char *first = static_cast<char *>(alloc_client_entry(&m));
    ASSERT_EQ(first, m.ptr + 1023 * 920);
    first[524] = 0x09;
    EXPECT_EQ(seen.map[1023 * 920 + 524], 0x09);

    // The client's end of the connection closing is what the agent waits for.
    disconnect_from_server(fd);
    pollfd p{agent.client_fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 60000), 1);
    EXPECT_EQ(recv(agent.client_fd, &extra, 1, 0), 0);
    munmap(seen.map, seen.len);
    free(m.offsets);
}

// The handshake without an acknowledgement: ten checks, 10 ms apart, then
// the name goes anyway.
TEST_F(Qela, HandshakeWithoutAcknowledgementEndsAfterTenChecks)
{
    const int id = -5;  // a negative identity names the file with a minus sign
    RegionSeen seen;
    StubAgent agent([&](const std::vector<unsigned char> &) { map_region(id, &seen, false); });
    ASSERT_EQ(agent.error, "");
    int fd = connect_to_server();
    ASSERT_GE(fd, 0);
    qela_shmem m{};
    ASSERT_EQ(open_shmem(id, QELA_ENTRY_SIZE, &m), 0);
    EXPECT_STREQ(m.name, "/var/tmp/qel_agent_client-5");
    ASSERT_EQ(init_client_shmem(&m), 0);
    ASSERT_EQ(msg_pid(fd, id, QELA_ENTRY_SIZE), 16);
    ASSERT_TRUE(agent.finished(90000)) << "the stub agent was not through within 90 s";
    ASSERT_TRUE(seen.opened);
    auto t0 = clock_type::now();
    EXPECT_EQ(unlink_shmem(&m), -1);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count();
    agent.join();
    printf("the client gave up after %lld ms\n", static_cast<long long>(ms));
    EXPECT_GE(ms, 100) << "ten sleeps of 10 ms";
    EXPECT_FALSE(exists(region_path(id)));
    EXPECT_EQ(m.ptr[0], 0);
    disconnect_from_server(fd);
    munmap(seen.map, seen.len);
    free(m.offsets);
}

// Stops of a traced child, until the entry of its `count`th sleep; the child
// stays stopped there. False when it ended or the tracing failed.
bool stop_at_sleep(pid_t child, int count)
{
    int sleeps = 0;
    for (;;) {
        int st;
        if (waitpid(child, &st, __WALL) != child || !WIFSTOPPED(st))
            return false;
        int sig = 0;
        if (WSTOPSIG(st) == (SIGTRAP | 0x80)) {
            __ptrace_syscall_info info{};
            if (ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof(info), &info) <= 0)
                return false;
            if (info.op == PTRACE_SYSCALL_INFO_ENTRY &&
                (info.entry.nr == SYS_nanosleep || info.entry.nr == SYS_clock_nanosleep) && ++sleeps == count)
                return true;
        } else if (WSTOPSIG(st) != SIGTRAP && (st >> 16) != PTRACE_EVENT_STOP) {
            sig = WSTOPSIG(st);  // a signal of the child's own: passed on
        }
        if (ptrace(PTRACE_SYSCALL, child, nullptr, reinterpret_cast<void *>(static_cast<long>(sig))) != 0)
            return false;
    }
}

// A late acknowledgement: the client runs in a child traced by the test,
// which holds it at the entry of its third 10 ms sleep (three checks have
// missed) and only then lets the stub acknowledge. The fourth check finds
// the byte however the machine schedules the two.
TEST_F(Qela, LateAcknowledgementIsSeenAtTheFourthCheck)
{
    const int id = 23;
    RegionSeen seen;
    std::atomic<bool> mapped{false};
    StubAgent agent([&](const std::vector<unsigned char> &) {
        map_region(id, &seen, false);
        mapped = true;
    });
    ASSERT_EQ(agent.error, "");
    int go[2], report[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(report), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        char c;
        if (read(go[0], &c, 1) != 1)
            _exit(2);
        int fd = connect_to_server();
        qela_shmem m{};
        if (fd < 0 || open_shmem(id, QELA_ENTRY_SIZE, &m) != 0 || init_client_shmem(&m) != 0 ||
            msg_pid(fd, id, QELA_ENTRY_SIZE) != 16)
            _exit(3);
        auto t0 = clock_type::now();
        int result = unlink_shmem(&m);
        long ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count();
        long out[3] = {result, ms, m.ptr[0]};
        _exit(write(report[1], out, sizeof(out)) == sizeof(out) ? 0 : 4);
    }
    close(report[1]);
    bool traced = ptrace(PTRACE_SEIZE, child, nullptr, reinterpret_cast<void *>(PTRACE_O_TRACESYSGOOD |
                                                                               PTRACE_O_EXITKILL)) == 0 &&
                  ptrace(PTRACE_INTERRUPT, child, nullptr, nullptr) == 0;
    EXPECT_TRUE(traced) << strerror(errno);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    // The child is held: the stub may take its time to map the region.
    bool held = traced && stop_at_sleep(child, 3);
    EXPECT_TRUE(held) << "the client never slept three times";
    ASSERT_TRUE(agent.finished(90000)) << "the stub agent was not through within 90 s";
    ASSERT_EQ(agent.error, "");
    ASSERT_TRUE(mapped) << "the stub never mapped the region";
    agent.join();
    seen.map[0] = static_cast<char>(QELA_ACK_BYTE);
    if (traced)
        ptrace(PTRACE_DETACH, child, nullptr, nullptr);

    long out[3] = {-9, -9, -9};
    pollfd p{report[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 60000), 1);
    ASSERT_EQ(read(report[0], out, sizeof(out)), static_cast<ssize_t>(sizeof(out)));
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_EQ(out[0], 0) << "the acknowledgement was missed";
    EXPECT_GE(out[1], 30) << "three sleeps of 10 ms came first";
    EXPECT_EQ(out[2], 0) << "the client clears the byte";
    EXPECT_EQ(seen.map[0], 0);
    EXPECT_FALSE(exists(region_path(id)));
    close(go[0]);
    close(go[1]);
    close(report[0]);
    munmap(seen.map, seen.len);
}

TEST_F(Qela, AgentSideMapsAndAcknowledges)
{
    qela_shmem agent_side{};
    agent_side.fd = -1;
    StubAgent agent([&](const std::vector<unsigned char> &msg) {
        qela_msg pid;
        memcpy(&pid, msg.data(), sizeof(pid));
        if (connect_shmem(pid.u.pid.pid, pid.u.pid.entry_size, geteuid(), &agent_side) == 0)
            init_agent_shmem(&agent_side);
    });
    ASSERT_EQ(agent.error, "");
    qela_shmem m{};
    int fd;
    {
        ClientWaitsForStub held(&agent);
        ASSERT_EQ(qela_client_start(4711, QELA_ENTRY_SIZE, &fd, &m), 0);
    }
    agent.join();
    ASSERT_NE(agent_side.ptr, nullptr);
    EXPECT_EQ(agent_side.len, 942080);
    EXPECT_EQ(agent_side.max_offsets, 1024);
    EXPECT_EQ(agent_side.count, 0);
    EXPECT_EQ(m.ptr[0], 0);  // acknowledged and cleared
    // A live control block written by the client is what the agent reads.
    char *e = static_cast<char *>(alloc_client_entry(&m));
    auto *tail = reinterpret_cast<qela_tcpcb_tail *>(e + QELA_TCPCB_TAIL);
    tail->magic = QELA_TCPCB_MAGIC;
    tail->lport = htons(8888);
    auto *seen = reinterpret_cast<qela_tcpcb_tail *>(agent_side.ptr + (e - m.ptr) + QELA_TCPCB_TAIL);
    EXPECT_EQ(seen->magic, QELA_TCPCB_MAGIC);
    EXPECT_EQ(ntohs(seen->lport), 8888);
    disconnect_shmem(&agent_side);
    EXPECT_EQ(agent_side.ptr, nullptr);
    free(agent_side.offsets);
    free(m.offsets);
    disconnect_from_server(fd);
}

TEST_F(Qela, RegionFileIsNeverReachedThroughALink)
{
    // A link planted at the client's name: the client refuses and leaves the
    // link's target alone.
    ASSERT_EQ(symlink("/var/tmp/victim", region_path(42).c_str()), 0);
    qela_shmem m{};
    EXPECT_EQ(open_shmem(42, QELA_ENTRY_SIZE, &m), -1);
    EXPECT_FALSE(exists("/var/tmp/victim"));

    // A file that is already there is refused too (exclusive creation).
    int fd = open(region_path(43).c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(open_shmem(43, QELA_ENTRY_SIZE, &m), -1);

    // The agent maps only a regular file, not a link and not a short file.
    qela_shmem a{};
    a.fd = -1;
    fd = open("/var/tmp/victim", O_CREAT | O_RDWR, 0600);
    ASSERT_EQ(ftruncate(fd, 942080), 0);
    close(fd);
    EXPECT_EQ(connect_shmem(42, QELA_ENTRY_SIZE, geteuid(), &a), -1);
    EXPECT_EQ(connect_shmem(43, QELA_ENTRY_SIZE, geteuid(), &a), -1);  // 0 bytes long
    EXPECT_EQ(connect_shmem(44, QELA_ENTRY_SIZE, geteuid(), &a), -1);  // no such file
    // A second name for a file (a hard link), or a file of another user, is
    // refused before anything is written into it.
    ASSERT_EQ(link("/var/tmp/victim", region_path(45).c_str()), 0);
    EXPECT_EQ(connect_shmem(45, QELA_ENTRY_SIZE, geteuid(), &a), -1);
    ASSERT_EQ(unlink(region_path(45).c_str()), 0);
    ASSERT_EQ(rename("/var/tmp/victim", region_path(45).c_str()), 0);
    EXPECT_EQ(connect_shmem(45, QELA_ENTRY_SIZE, geteuid() + 1, &a), -1);
    EXPECT_EQ(a.ptr, nullptr);
    fd = open(region_path(45).c_str(), O_RDONLY);
    char first = 1;
    EXPECT_EQ(pread(fd, &first, 1, 0), 1);
    EXPECT_EQ(first, 0) << "nothing acknowledged";
    close(fd);
    EXPECT_EQ(connect_shmem(45, QELA_ENTRY_SIZE, geteuid(), &a), 0) << "the same file, one link, right owner";
    disconnect_shmem(&a);
}

TEST_F(Qela, NoAgentIsReportedOncePerProcess)
{
    // In a child of its own, so that the once-per-process state is fresh.
    ChildOutput c = run_child([](int out) {
        qela_shmem m1{}, m2{};
        int fd1, fd2;
        int r1 = qela_client_start(7, QELA_ENTRY_SIZE, &fd1, &m1);
        int r2 = qela_client_start(8, QELA_ENTRY_SIZE, &fd2, &m2);
        dprintf(out, "tid %d results %d %d fds %d %d files %d\n", static_cast<int>(gettid()), r1, r2, fd1, fd2,
                static_cast<int>(exists(region_path(7)) || exists(region_path(8))));
        }, true);
    ASSERT_GE(c.pid, 0);
    ASSERT_TRUE(WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0);
    std::string expect = "QEL (" + std::to_string(c.pid) +
                         "): Unable to connect to QEL Agent, required for clean teardown of TCP connections\n" +
                         "tid " + std::to_string(c.pid) + " results -1 -1 fds -1 -1 files 0\n";
    EXPECT_EQ(c.text, expect);
}

// --- the agent-shared zone ------------------------------------------------------

TEST_F(Qela, AgentSharedZoneKeepsItsItemsInTheRegion)
{
    qela_uma_init(nullptr);
    const int id = static_cast<int>(static_cast<uint32_t>(pthread_self()));
    RegionSeen seen;
    StubAgent agent([&](const std::vector<unsigned char> &) { map_region(id, &seen, true); });
    ASSERT_EQ(agent.error, "");
    uma_zone_t zone;
    {
        ClientWaitsForStub held(&agent);
        zone = uma_zcreate("tcpcb", QELA_ENTRY_SIZE, nullptr, nullptr, nullptr, nullptr, 0, UMA_ZONE_AGENT);
    }
    agent.join();
    ASSERT_NE(zone, nullptr);
    ASSERT_TRUE(zone->uz_flags & UMA_ZONE_AGENT);
    ASSERT_GE(zone->uz_agent_fd, 0);
    ASSERT_TRUE(seen.opened) << "the region is named after the creating thread";

    std::vector<char *> items;
    for (int i = 0; i < QELA_MAX_ENTRIES; i++) {
        auto *item = static_cast<char *>(uma_zalloc(zone, 0x100));
        ASSERT_NE(item, nullptr) << i;
        ASSERT_GE(item, zone->uz_shmem->ptr);
        ASSERT_LT(item, zone->uz_shmem->ptr + 942080);
        items.push_back(item);
    }
    EXPECT_EQ(uma_zalloc(zone, 0), nullptr) << "the 1025th live block";
    // What the stack writes there, the agent reads.
    reinterpret_cast<qela_tcpcb_tail *>(items[3] + QELA_TCPCB_TAIL)->magic = QELA_TCPCB_MAGIC;
    uint32_t magic;
    memcpy(&magic, seen.map + (items[3] - zone->uz_shmem->ptr) + 524, 4);
    EXPECT_EQ(magic, QELA_TCPCB_MAGIC);
    uma_zfree(zone, items[3]);
    EXPECT_EQ(uma_zalloc(zone, 0), items[3]);
    munmap(seen.map, seen.len);
}

TEST_F(Qela, ZonesWithoutAgentFallBackAndSayItOnce)
{
    ChildOutput c = run_child([](int out) {
        qela_uma_init(nullptr);
        uma_zone_t a = uma_zcreate("tcpcb", QELA_ENTRY_SIZE, nullptr, nullptr, nullptr, nullptr, 0, UMA_ZONE_AGENT);
        uma_zone_t b = uma_zcreate("tcpcb2", QELA_ENTRY_SIZE, nullptr, nullptr, nullptr, nullptr, 0, UMA_ZONE_AGENT);
        void *item = uma_zalloc(a, 0);
        dprintf(out, "flags %d %d fd %d item %d\n", static_cast<int>(a->uz_flags & UMA_ZONE_AGENT),
                static_cast<int>(b->uz_flags & UMA_ZONE_AGENT), a->uz_agent_fd, item != nullptr);
        uma_zfree(a, item);
    }, true);
    ASSERT_GE(c.pid, 0);
    EXPECT_EQ(c.text, "QEL (" + std::to_string(c.pid) +
                        "): Unable to connect to QEL Agent, required for clean teardown of TCP connections\n"
                        "flags 0 0 fd -1 item 1\n");
}

// --- the client's free-entry stack ---------------------------------------------

std::vector<std::string> logged;
int record_log(const char *fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    logged.emplace_back(buf);
    return n;
}

class QelaFreeStack : public Qela {
  protected:
    void SetUp() override
    {
        Qela::SetUp();
        if (IsSkipped())
            return;
        ASSERT_EQ(open_shmem(99, QELA_ENTRY_SIZE, &m), 0);
        ASSERT_EQ(init_client_shmem(&m), 0);
        unlink(m.name);
        logged.clear();
        qela_log = record_log;
    }
    void TearDown() override
    {
        qela_log = qela_log_default;
        if (m.ptr != nullptr) {
            munmap(m.ptr, static_cast<size_t>(m.len));
            close(m.fd);
            free(m.offsets);
        }
        Qela::TearDown();
    }
    qela_shmem m{};
};

TEST_F(QelaFreeStack, HandsOutEveryEntryOnceLastFirst)
{
    std::vector<char *> got;
    for (int i = 0; i < 1024; i++) {
        char *e = static_cast<char *>(alloc_client_entry(&m));
        ASSERT_NE(e, nullptr) << i;
        got.push_back(e);
    }
    EXPECT_EQ(got.front(), m.ptr + 1023 * 920);
    EXPECT_EQ(got.back(), m.ptr);
    EXPECT_EQ(std::set<char *>(got.begin(), got.end()).size(), 1024u);
    EXPECT_EQ(alloc_client_entry(&m), nullptr);

    EXPECT_EQ(free_client_entry(&m, got[5]), 0);
    EXPECT_EQ(alloc_client_entry(&m), got[5]);
    EXPECT_EQ(alloc_client_entry(&m), nullptr);
}

TEST_F(QelaFreeStack, DoubleAndForeignReleasesAreRefused)
{
    char *a = static_cast<char *>(alloc_client_entry(&m));
    char *b = static_cast<char *>(alloc_client_entry(&m));
    EXPECT_EQ(free_client_entry(&m, a), 0);
    EXPECT_EQ(free_client_entry(&m, a), -1);  // already free
    EXPECT_EQ(m.count, 1023);
    // Only one copy of `a` is on the stack: it comes back once.
    EXPECT_EQ(alloc_client_entry(&m), a);
    EXPECT_NE(alloc_client_entry(&m), a);

    int outside;
    EXPECT_EQ(free_client_entry(&m, &outside), -1);
    EXPECT_EQ(free_client_entry(&m, b + 1), -1);               // not an entry's start
    EXPECT_EQ(free_client_entry(&m, m.ptr + 1024 * 920), -1);  // past the last entry
    EXPECT_EQ(free_client_entry(&m, m.ptr + 0), -1);           // never handed out
    EXPECT_EQ(logged.size(), 5u);
    EXPECT_EQ(m.count, 1021);
}

TEST_F(QelaFreeStack, ConcurrentUseHandsNoEntryToTwoThreads)
{
    constexpr int threads = 4, rounds = 20000;
    std::atomic<int> clashes{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&, t] {
            for (int r = 0; r < rounds; r++) {
                int k = 1 + r % 8;
                char *held[8];
                for (int i = 0; i < k; i++) {
                    held[i] = static_cast<char *>(alloc_client_entry(&m));
                    if (held[i] == nullptr) {
                        clashes++;
                        k = i;
                        break;
                    }
                    held[i][0] = static_cast<char>(t + 1);
                }
                for (int i = 0; i < k; i++) {
                    if (held[i][0] != static_cast<char>(t + 1))
                        clashes++;
                    if (free_client_entry(&m, held[i]) != 0)
                        clashes++;
                }
            }
        });
    }
    for (auto &th : pool)
        th.join();
    EXPECT_EQ(clashes.load(), 0);
    EXPECT_EQ(m.count, 1024);
    EXPECT_TRUE(logged.empty());
}

}  // namespace
