// The agent under test and its clients.
//
// The agent runs for real (the built qel_agent) in the dut namespace of a
// test network, inside a sandbox whose /var/run, /var/tmp and /var/log are the
// test's own directories. Its clients are forked children of the test, in
// the same sandbox, speaking through the protocol's own client code and
// writing control-block entries themselves where the stack would. Hostile
// clients are the test process itself, which reaches the agent's socket and
// the region files through the sandbox directories.
#pragma once

#include <arpa/inet.h>
#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netfixture.h"
#include "softadapter.h"
#include "tools/qela.h"

namespace agenttest {

using namespace qel::testnet;
using namespace std::chrono_literals;

// Every wait in these tests: generous, for a loaded 2-core machine.
inline constexpr Millis kWait{20000};

// --- clients ------------------------------------------------------------------

// A forked child running body(report) inside the sandbox; what it writes to
// `report` (its standard output and error too) comes back in text(). It dies
// with the test. Destroying a running Child kills it.
class Child {
  public:
    static Child spawn(const std::string &root, const std::function<int(int report)> &body);
    Child() = default;
    Child(Child &&o) noexcept;
    Child &operator=(Child &&o) noexcept;
    ~Child();

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Reads the report until it holds `mark`; false when the child ended or
    // the time ran out first.
    bool wait_for(const std::string &mark, Millis timeout = kWait);
    // Waits for the end; the wait status, or -1 on time-out.
    int finish(Millis timeout = kWait);
    void kill(int sig = SIGKILL);
    const std::string &text() const { return text_; }

  private:
    bool read_some(Millis timeout);
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int rd_ = -1;
    bool reaped_ = false;
    std::string text_;
};

// In a client: joins the agent as a stack process does (connect, region,
// PID message), but waits up to kWait for the acknowledgement instead of the
// stack's 100 ms, so that a loaded machine does not fail the test; then the
// name goes. "" or what failed; *fd is the connection.
std::string join_agent(int id, int *fd, bsd::qela_shmem *m);

// A connection as the stack would leave it in its control block.
struct Conn {
    int index;       // entry of the region
    int state;       // TCP state
    bool marked;     // the live-block marker
    uint32_t laddr;  // network order
    uint16_t lport;  // host order
    uint32_t faddr;  // network order
    uint16_t fport;  // host order
    uint32_t snd_nxt, snd_max;
};
void write_conn(char *region, const Conn &c);

// One raw protocol message; true when all 16 bytes went.
bool send_msg(int fd, int type, int a, int b = 0, int c = 0);

// --- what the peer sees -------------------------------------------------------

// One reset seen on the peer's interface; `fault` lists the header fields
// that are not what a bare reset must carry (empty when all are right).
struct Rst {
    uint32_t saddr, daddr;  // network order
    uint16_t sport, dport;  // host order
    uint32_t seq;
    std::string fault;
    bool operator==(const Rst &o) const
    {
        return saddr == o.saddr && daddr == o.daddr && sport == o.sport && dport == o.dport && seq == o.seq &&
               fault == o.fault;
    }
};
void PrintTo(const Rst &r, std::ostream *os);

// The next sequence number the kernel socket `fd` expects: what a reset from
// the other end must carry to be taken. Repair mode is left without a window
// probe, so the connection stays as it was and silent. False when the kernel
// refused (errno set).
bool rcv_nxt_of(int fd, uint32_t *seq);

// One IPv4 frame on the peer's interface, as far as the tests look at it.
struct Frame {
    bool outgoing;  // sent by the peer
    uint32_t saddr, daddr;  // network order
    uint8_t protocol;
    // TCP only (host order):
    uint16_t sport, dport;
    uint32_t seq, ack;
    uint8_t flags;
    std::optional<Rst> rst;  // arriving resets only
    // ICMP only:
    uint8_t icmp_type;
};

// Frames at the peer's interface, in both directions, from the moment it is
// made.
class PeerCapture {
  public:
    explicit PeerCapture(NetFixture &net);
    ~PeerCapture();
    bool ok() const { return fd_ >= 0; }
    // The resets that arrive until `count` have, or the time runs out.
    std::vector<Rst> resets(size_t count, Millis timeout = kWait);
    // Reads frames, each passed to `done`, until `done` holds for one; false
    // when the time ran out first.
    bool until(const std::function<bool(const Frame &)> &done, Millis timeout = kWait);

  private:
    int fd_ = -1;
};

// --- the agent ----------------------------------------------------------------

class AgentTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Sandbox paths as the test sees them: "tmp/qel_agent", "log/qel_agent.log".
    std::string path(const std::string &sub) const { return root_ + "/" + sub; }
    // A program started in dut inside the sandbox as `uid`; not waited for.
    Process start_sandboxed(const std::vector<std::string> &argv, uid_t uid = 0,
                            const std::vector<std::string> &env = {}, const std::string &label = {});
    // qel_agent with `args`, as `uid`, in dut and the sandbox; not waited for.
    Process run_agent(const std::vector<std::string> &args, uid_t uid = 0);
    // A foreground agent (-f plus `args`) that has started listening.
    ::testing::AssertionResult start_agent(const std::vector<std::string> &args = {});
    std::string log() const;
    // Waits until the log holds `text`.
    bool log_has(const std::string &text, Millis timeout = kWait) const;
    int log_count(const std::string &text) const;
    Child client(const std::function<int(int)> &body) const { return Child::spawn(root_, body); }
    // A client of the test process itself: connected to the agent's socket.
    int connect_agent() const;
    // A region file the test made for identity `id`: root's, 0600, `len`
    // bytes. The path.
    std::string make_region(int id, size_t len) const;
    // A well-behaved client joins and is acknowledged: the agent serves.
    void expect_agent_serves(int id);

    std::unique_ptr<NetFixture> net_;
    std::string root_;
    Process agent_;
};

// Adds the software adapter: dut holds DUT_IP on its TAP, linked to the peer.
class AgentNetTest : public AgentTest {
  protected:
    void SetUp() override;
    void TearDown() override;
    uint32_t dut_ip() const { return inet_addr(net_->dut_ip()); }
    uint32_t peer_ip() const { return inet_addr(net_->peer_ip()); }
    std::unique_ptr<SoftAdapter> adapter_;
};

std::string read_text(const std::string &path);

}  // namespace agenttest
