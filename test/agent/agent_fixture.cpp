// The agent under test and its clients (agent_fixture.h).
#include "agent_fixture.h"

#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "sandbox.h"

namespace agenttest {

namespace {

// Callers that poll several times turn their timeout into one fixed point first, so that repeated
// waits share a single budget instead of each starting it afresh.
std::chrono::steady_clock::time_point deadline_in(Millis t) { return std::chrono::steady_clock::now() + t; }

// Whole milliseconds left for a poll, never below 0, because poll takes a negative timeout as
// "wait without end". Fractions are cut: 0.6 ms left gives 0, a poll that only looks.
int ms_left(std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::max<long>(0, left));
}

}  // namespace

// A file that cannot be opened reads as "", so the log can be polled before the agent has created
// it.
std::string read_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// --- Child ----------------------------------------------------------------------

Child Child::spawn(const std::string &root, const std::function<int(int)> &body)
{
    // Forks a child that runs `body` inside the sandbox. Its stdout, stderr and the descriptor
    // handed to `body` all lead into one pipe, which read_some gathers into text_. When the pipe
    // or the fork fails, the Child comes back without a process.
    Child c;
    int p[2];
    // Close-on-exec keeps both ends out of programs started later. The dup2 copies below do not
    // inherit the flag, so stdout and stderr still work across an exec.
    if (pipe2(p, O_CLOEXEC) != 0)
        return c;
    // Taken before the fork, so that the child has a value to compare its parent with.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before prctl took effect, and then no signal would ever come. A
        // changed parent pid shows that case.
        if (getppid() != parent)
            _exit(125);
        close(p[0]);
        dup2(p[1], STDOUT_FILENO);
        dup2(p[1], STDERR_FILENO);
        // Entered only after the streams are redirected, so that a failure's reason reaches the
        // report; 125 marks a child that never got to `body`.
        std::string why = enter_sandbox(root);
        if (!why.empty()) {
            dprintf(p[1], "sandbox: %s\n", why.c_str());
            _exit(125);
        }
        // _exit leaves out the exit handlers and the buffered output that the fork copied from the
        // test process.
        _exit(body(p[1]) & 0xff);
    }
    // As long as the parent held a write end, the pipe would never report its end and read_some
    // could not see that the child had finished.
    close(p[1]);
    if (pid < 0) {
        close(p[0]);
        return c;
    }
    c.pid_ = pid;
    c.rd_ = p[0];
    // waitpid has no timeout. A pidfd can be polled, which is how finish bounds its wait for the
    // exit.
    c.pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    return c;
}

Child::Child(Child &&o) noexcept { *this = std::move(o); }

Child &Child::operator=(Child &&o) noexcept
{
    // Swapping hands the target's former process and descriptors to `o`, whose destructor then
    // kills, reaps and closes them. Each pid and descriptor keeps exactly one owner.
    std::swap(pid_, o.pid_);
    std::swap(pidfd_, o.pidfd_);
    std::swap(rd_, o.rd_);
    std::swap(reaped_, o.reaped_);
    std::swap(text_, o.text_);
    return *this;
}

Child::~Child()
{
    // A child still unreaped is killed and waited for, so that neither a running process nor a
    // zombie outlives the object. After reaping, the pid is no longer ours to signal.
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (pidfd_ >= 0)
        close(pidfd_);
    if (rd_ >= 0)
        close(rd_);
}

// One read of the report; false at its end or when nothing came in time.
bool Child::read_some(Millis timeout)
{
    if (rd_ < 0)
        return false;
    pollfd p{rd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1)
        return false;
    char buf[4096];
    ssize_t n = read(rd_, buf, sizeof(buf));
    // The end of the pipe also wakes poll and shows up here as a read of 0 bytes. Setting rd_ to
    // -1 makes later calls return false at once and keeps the destructor from closing the
    // descriptor twice.
    if (n <= 0) {
        close(rd_);
        rd_ = -1;
        return false;
    }
    text_.append(buf, static_cast<size_t>(n));
    return true;
}

// Searches all the text gathered so far, so a mark split over two reads is found, and one that
// arrived during an earlier call counts too.
bool Child::wait_for(const std::string &mark, Millis timeout)
{
    auto deadline = deadline_in(timeout);
    while (text_.find(mark) == std::string::npos) {
        if (!read_some(Millis(ms_left(deadline))))
            return text_.find(mark) != std::string::npos;
    }
    return true;
}

// Returns the raw wait status, to be read with WIFEXITED and WEXITSTATUS, or -1 when there is no
// child or it did not end in time. A child that overruns stays unreaped and is left to the
// destructor.
int Child::finish(Millis timeout)
{
    if (pid_ <= 0)
        return -1;
    auto deadline = deadline_in(timeout);
    // The pipe is drained before the wait for the exit: a child blocked on a full pipe would never
    // end.
    while (read_some(Millis(ms_left(deadline)))) {
    }
    pollfd p{pidfd_, POLLIN, 0};
    if (!reaped_ && poll(&p, 1, ms_left(deadline)) != 1)
        return -1;
    int st = 0;
    if (waitpid(pid_, &st, 0) != pid_)
        return -1;
    reaped_ = true;
    return st;
}

void Child::kill(int sig)
{
    // Once reaped, the pid may belong to another process.
    if (pid_ > 0 && !reaped_)
        ::kill(pid_, sig);
}

// --- client side ----------------------------------------------------------------

std::string join_agent(int id, int *fd, bsd::qela_shmem *m)
{
    *fd = bsd::connect_to_server();
    if (*fd < 0)
        return "connect_to_server failed";
    // The region must exist and be initialised before the PID message, because the message carries
    // only the id and entry size, and the agent finds the file through the id.
    if (bsd::open_shmem(id, bsd::QELA_ENTRY_SIZE, m) != 0)
        return "open_shmem failed";
    if (bsd::init_client_shmem(m) != 0)
        return "init_client_shmem failed";
    if (bsd::msg_pid(*fd, id, bsd::QELA_ENTRY_SIZE) != static_cast<int>(sizeof(bsd::qela_msg)))
        return "msg_pid failed";
    // Another process writes this byte, so volatile forces a fresh read on each pass of the wait.
    auto *ack = reinterpret_cast<volatile unsigned char *>(m->ptr);
    if (!wait_until([&] { return *ack == bsd::QELA_ACK_BYTE; }, kWait))
        return "no acknowledgement from the agent";
    // The name may go only after the acknowledgement, since the agent opens the region by name.
    // Existing mappings survive the unlink.
    if (bsd::unlink_shmem(m) != 0)
        return "unlink_shmem failed";
    return {};
}

void write_conn(char *region, const Conn &c)
{
    // Entries lie back to back: with the 920-byte entries the agent reads, index 2 starts at byte
    // 1840. The caller keeps the index inside the region.
    char *e = region + static_cast<size_t>(c.index) * bsd::QELA_ENTRY_SIZE;
    memcpy(e + bsd::QELA_TCPCB_T_STATE, &c.state, 4);
    memcpy(e + bsd::QELA_TCPCB_SND_MAX, &c.snd_max, 4);
    memcpy(e + bsd::QELA_TCPCB_SND_NXT, &c.snd_nxt, 4);
    // Ports are converted to network order here, while the addresses are copied as they stand and
    // so must already be in it. State and sequence numbers stay in host order.
    bsd::qela_tcpcb_tail tail{};
    tail.fport = htons(c.fport);
    tail.lport = htons(c.lport);
    tail.magic = c.marked ? bsd::QELA_TCPCB_MAGIC : 0;
    tail.faddr = c.faddr;
    tail.laddr = c.laddr;
    tail.zone = bsd::QELA_ZONE_SHARED;
    memcpy(e + bsd::QELA_TCPCB_TAIL, &tail, sizeof(tail));
}

bool send_msg(int fd, int type, int a, int b, int c)
{
    const int msg[4] = {type, a, b, c};
    // Without MSG_NOSIGNAL, a connection the agent has closed would end the test with SIGPIPE;
    // this way it only returns false. A partly sent message counts as failure too.
    return send(fd, msg, sizeof(msg), MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(msg));
}

// --- PeerCapture ------------------------------------------------------------------

bool rcv_nxt_of(int fd, uint32_t *seq)
{
    // In repair mode the kernel lets a socket's queue sequence numbers be read; for the receive
    // queue that is the next byte expected. The NO_WP form of switching off sends no window probe,
    // so the query adds no frame to the traffic under test.
    int on = TCP_REPAIR_ON, off = TCP_REPAIR_OFF_NO_WP, queue = TCP_RECV_QUEUE;
    socklen_t len = sizeof(*seq);
    bool ok = setsockopt(fd, SOL_TCP, TCP_REPAIR, &on, sizeof(on)) == 0 &&
              setsockopt(fd, SOL_TCP, TCP_REPAIR_QUEUE, &queue, sizeof(queue)) == 0 &&
              getsockopt(fd, SOL_TCP, TCP_QUEUE_SEQ, seq, &len) == 0;
    // The switch-off stands before `ok` so that it runs even when an earlier step failed;
    // otherwise the socket could stay in repair mode.
    return setsockopt(fd, SOL_TCP, TCP_REPAIR, &off, sizeof(off)) == 0 && ok;
}

void PrintTo(const Rst &r, std::ostream *os)
{
    char s[INET_ADDRSTRLEN], d[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &r.saddr, s, sizeof(s));
    inet_ntop(AF_INET, &r.daddr, d, sizeof(d));
    *os << s << ":" << r.sport << " > " << d << ":" << r.dport << " seq " << r.seq;
    if (!r.fault.empty())
        *os << " [" << r.fault << "]";
}

PeerCapture::PeerCapture(NetFixture &net)
{
    // A socket belongs to the network namespace of the thread that creates it, so it is made in
    // the peer's thread. Afterwards it can be read from the test's own thread.
    auto fd = net.in_thread(Role::peer, [&] {
        int s = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
        if (s < 0)
            return -1;
        sockaddr_ll ll{};
        ll.sll_family = AF_PACKET;
        ll.sll_protocol = htons(ETH_P_ALL);
        ll.sll_ifindex = static_cast<int>(if_nametoindex(net.peer_ifname()));
        if (bind(s, reinterpret_cast<sockaddr *>(&ll), sizeof(ll)) != 0) {
            close(s);
            return -1;
        }
        return s;
    });
    // With fd_ at -1, poll ignores the entry and until() simply runs into its timeout.
    fd_ = fd ? *fd : -1;
    // Room for every frame of a test's exchanges: a frame dropped here would
    // hide what a test looks for.
    int room = 16 << 20;
    if (fd_ >= 0)
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof(room));
}

PeerCapture::~PeerCapture()
{
    if (fd_ >= 0)
        close(fd_);
}

namespace {

// Ones'-complement sum over 16-bit big-endian words; a correct header sums
// to 0xffff with its checksum in place.
uint16_t ones_sum(const unsigned char *p, size_t len, uint32_t start = 0)
{
    // `start` carries in the sum of an earlier block, which is how the TCP check joins the pseudo
    // header to the segment.
    uint32_t s = start;
    for (size_t i = 0; i + 1 < len; i += 2)
        s += static_cast<uint32_t>(p[i]) << 8 | p[i + 1];
    if (len % 2)
        s += static_cast<uint32_t>(p[len - 1]) << 8;
    // Folding can itself produce a carry, hence the loop: 0x2fffe becomes 0x10000, then 0x0001.
    while (s > 0xffff)
        s = (s >> 16) + (s & 0xffff);
    return static_cast<uint16_t>(s);
}

uint16_t be16(const unsigned char *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const unsigned char *p) { return static_cast<uint32_t>(be16(p)) << 16 | be16(p + 2); }

// The checks of a bare reset on its IPv4 and TCP headers: the fields that
// are not what the agent must send, or "".
std::string rst_faults(const unsigned char *ip, const unsigned char *tcp)
{
    std::string fault;
    // Collects every mismatch instead of stopping at the first, so that one failed test shows all
    // the wrong fields.
    auto want = [&](bool ok, const char *what) {
        if (!ok)
            fault += std::string(fault.empty() ? "" : ", ") + what;
    };
    want(ip[0] == 0x45, "IPv4 header length");
    want(ip[1] == 0, "type of service");
    // 20 bytes of IPv4 header and 20 of TCP: no options and no payload.
    want(be16(ip + 2) == 40, "total length");
    want(be16(ip + 4) == 0, "identification");
    // Only the don't-fragment bit is set; a further-fragments bit or a fragment offset would
    // change the value.
    want(be16(ip + 6) == 0x4000, "DF only");
    want(ip[8] == 64, "time to live");
    want(ones_sum(ip, 20) == 0xffff, "IPv4 checksum");
    want(be32(tcp + 8) == 0, "acknowledgement number");
    want(tcp[12] == 0x50, "data offset");
    want(tcp[13] == 0x04, "RST alone");
    want(be16(tcp + 14) == 0, "window");
    want(be16(tcp + 18) == 0, "urgent pointer");
    // The TCP checksum also covers a pseudo header: both addresses (8 bytes), a zero, the
    // protocol, and the TCP length in two bytes, here 0 and 20.
    unsigned char pseudo[12] = {};
    memcpy(pseudo, ip + 12, 8);
    pseudo[9] = IPPROTO_TCP;
    pseudo[11] = 20;
    want(ones_sum(tcp, 20, ones_sum(pseudo, sizeof(pseudo))) == 0xffff, "TCP checksum");
    return fault;
}

// An IPv4 frame's addresses and, for TCP and ICMP, what the tests read of
// them; nothing for any other frame.
std::optional<Frame> parse_frame(const unsigned char *f, size_t len, bool outgoing)
{
    // The length is tested first, so the type field is read only from a frame that holds an
    // Ethernet and a minimal IPv4 header, 34 bytes.
    if (len < 14 + 20 || be16(f + 12) != ETHERTYPE_IP)
        return std::nullopt;
    const unsigned char *ip = f + 14;
    // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes, 0x46 gives 24 with
    // options.
    size_t ihl = (ip[0] & 0xf) * 4u;
    if ((ip[0] >> 4) != 4 || ihl < 20 || 14 + ihl > len)
        return std::nullopt;
    Frame fr{};
    fr.outgoing = outgoing;
    memcpy(&fr.saddr, ip + 12, 4);
    memcpy(&fr.daddr, ip + 16, 4);
    fr.protocol = ip[9];
    const unsigned char *l4 = ip + ihl;
    // The transport header is read only when it lies wholly in the frame, for ICMP at least 14 +
    // 20 + 8 = 42 bytes. A shorter frame is still returned, with its transport fields left at
    // zero.
    if (fr.protocol == IPPROTO_ICMP && 14 + ihl + 8 <= len) {
        fr.icmp_type = l4[0];
    } else if (fr.protocol == IPPROTO_TCP && 14 + ihl + 20 <= len) {
        fr.sport = be16(l4);
        fr.dport = be16(l4 + 2);
        fr.seq = be32(l4 + 4);
        fr.ack = be32(l4 + 8);
        fr.flags = l4[13];
        // The peer's own answers are not the agent's.
        if ((fr.flags & 0x04) && !outgoing)
            fr.rst = Rst{fr.saddr, fr.daddr, fr.sport, fr.dport, fr.seq, rst_faults(ip, l4)};
    }
    return fr;
}

}  // namespace

// Hands each parsed frame to `done` until it returns true. Frames read on the way are consumed and
// a later call does not see them again; those behind the matching one stay queued. A timeout of 0
// still goes through what is already queued.
bool PeerCapture::until(const std::function<bool(const Frame &)> &done, Millis timeout)
{
    auto deadline = deadline_in(timeout);
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms_left(deadline)) != 1)
            return false;
        // A longer frame is cut to the buffer, which does not matter to the headers read here.
        unsigned char frame[2048];
        sockaddr_ll from{};
        socklen_t fl = sizeof(from);
        ssize_t n = recvfrom(fd_, frame, sizeof(frame), 0, reinterpret_cast<sockaddr *>(&from), &fl);
        if (n <= 0)
            continue;
        auto f = parse_frame(frame, static_cast<size_t>(n), from.sll_pkttype == PACKET_OUTGOING);
        if (f && done(*f))
            return true;
    }
}

// Returns fewer than `count` resets when the time runs out, so callers must check the size.
// Repeated resets are each kept, in the order captured.
std::vector<Rst> PeerCapture::resets(size_t count, Millis timeout)
{
    std::vector<Rst> out;
    // Without this, the test below would already hold at the first frame and consume it.
    if (count == 0)
        return out;
    until(
        [&](const Frame &f) {
            if (f.rst)
                out.push_back(*f.rst);
            return out.size() >= count;
        },
        timeout);
    return out;
}

// --- AgentTest -------------------------------------------------------------------

void AgentTest::SetUp()
{
    // The skip returns from this function only. A derived SetUp goes on after the call and has to
    // check IsSkipped itself.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: network and mount namespaces";
    net_ = std::make_unique<NetFixture>();
    ASSERT_TRUE(net_->ok()) << net_->error();
    root_ = net_->dir() + "/agent";
    // The empty name is the root itself and must come first, as the others are made inside it.
    for (auto [dir, mode] : {std::pair{"", 0755}, {"/run", 0755}, {"/tmp", 01777}, {"/log", 0755}}) {
        std::string p = root_ + dir;
        ASSERT_EQ(mkdir(p.c_str(), 0755), 0) << p << ": " << strerror(errno);
        // mkdir's mode is narrowed by the umask; chmod sets it exactly, including the sticky bit
        // of the world-writable /tmp.
        ASSERT_EQ(chmod(p.c_str(), static_cast<mode_t>(mode)), 0) << p;
    }
}

void AgentTest::TearDown()
{
    if (agent_.started())
        agent_.stop(Millis(2000));
}

Process AgentTest::start_sandboxed(const std::vector<std::string> &argv, uid_t uid,
                                   const std::vector<std::string> &env, const std::string &label)
{
    // The wrapper takes the root directory and the uid first, then the command to run with its
    // arguments.
    std::vector<std::string> all = {AGENT_SANDBOX_BIN, root_, std::to_string(uid)};
    all.insert(all.end(), argv.begin(), argv.end());
    return net_->start(Role::dut, all, env, label);
}

Process AgentTest::run_agent(const std::vector<std::string> &args, uid_t uid)
{
    std::vector<std::string> argv = {QEL_AGENT_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return start_sandboxed(argv, uid, {}, "qel_agent");
}

::testing::AssertionResult AgentTest::start_agent(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {"-f"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The Process is kept in agent_ before the log is checked, so TearDown stops an agent that
    // started but never announced itself.
    agent_ = run_agent(argv);
    if (!agent_.started())
        return ::testing::AssertionFailure() << "qel_agent did not start: " << agent_.err();
    // The wrapper execs the agent: same pid, and a log of an earlier agent
    // does not count.
    if (!log_has("QEL Agent initialized and running (pid " + std::to_string(agent_.pid()) + ")"))
        return ::testing::AssertionFailure() << "qel_agent is not running: " << agent_.wait(Millis(0)).message
                                             << "\nlog:\n"
                                             << log();
    return ::testing::AssertionSuccess();
}

std::string AgentTest::log() const { return read_text(path("log/qel_agent.log")); }

bool AgentTest::log_has(const std::string &text, Millis timeout) const
{
    return wait_until([&] { return log().find(text) != std::string::npos; }, timeout);
}

int AgentTest::log_count(const std::string &text) const
{
    std::string l = log();
    int n = 0;
    // Moves on by one character after a hit, so overlapping occurrences count separately.
    for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1))
        n++;
    return n;
}

int AgentTest::connect_agent() const
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string p = path("tmp/qel_agent");
    // Equality is refused as well, because the path needs room for its terminating zero, which the
    // zeroed structure supplies.
    if (p.size() >= sizeof(a.sun_path)) {
        close(fd);
        return -1;
    }
    memcpy(a.sun_path, p.c_str(), p.size());
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string AgentTest::make_region(int id, size_t len) const
{
    std::string p = path("tmp/qel_agent_client" + std::to_string(id));
    // O_EXCL makes a second region with the same id fail the test instead of reusing a file the
    // agent may already have written to.
    int fd = open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << p << ": " << strerror(errno);
    if (fd >= 0) {
        // Extending an empty file fills it with zeros, so its first byte reads 0 until someone
        // writes it. The tests rely on this to tell an acknowledged region from an untouched one.
        EXPECT_EQ(ftruncate(fd, static_cast<off_t>(len)), 0);
        close(fd);
    }
    return p;
}

void AgentTest::expect_agent_serves(int id)
{
    // The join runs in a child process, which reports its reason through the pipe so that c.text()
    // can show it on failure.
    Child c = client([id](int report) {
        int fd;
        bsd::qela_shmem m{};
        std::string why = join_agent(id, &fd, &m);
        dprintf(report, "%s\n", why.empty() ? "joined" : why.c_str());
        return why.empty() ? 0 : 1;
    });
    int st = c.finish();
    // finish's -1 does not pass WIFEXITED, so a client that never started or hung fails here as
    // well.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "a good client was not served: " << c.text();
    EXPECT_TRUE(agent_.running()) << "the agent ended";
}

// --- AgentNetTest -------------------------------------------------------------------

void AgentNetTest::SetUp()
{
    AgentTest::SetUp();
    // A skip or fatal failure in the base leaves net_ unusable for the adapter.
    if (IsSkipped() || HasFatalFailure())
        return;
    adapter_ = std::make_unique<SoftAdapter>(*net_);
    ASSERT_TRUE(adapter_->ok()) << adapter_->error();
    // The peer's MAC known beforehand: segments that wait for an ARP answer
    // may leave after one sent as the answer arrives, and the tests read
    // the order of the resets.
    const auto &m = net_->peer_mac();
    // Six two-digit bytes and five colons make 17 characters, plus the terminating zero.
    char mac[18];
    snprintf(mac, sizeof(mac), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    Outcome o = net_->run(Role::dut,
                          {"ip", "neigh", "replace", net_->peer_ip(), "lladdr", mac, "dev", SoftAdapter::tap(0), "nud",
                           "permanent"},
                          kWait);
    ASSERT_TRUE(o.ok()) << o.message;
    // The TAP carries frames only some time after its carrier comes up.
    ASSERT_TRUE(wait_until(
        [&] { return net_->run(Role::dut, {"ping", "-c", "1", "-W", "1", net_->peer_ip()}, kWait).ok(); }, kWait))
        << "dut cannot reach the peer";
}

void AgentNetTest::TearDown()
{
    // The agent is stopped while the adapter still exists, and the adapter goes before net_, on
    // which it was built.
    AgentTest::TearDown();
    adapter_.reset();
}

}  // namespace agenttest
