// A libqeltcp program killed with its stack connections open: the agent
// resets them, so the Linux peer reads ECONNRESET on each.
//
// The connections are at rest before the kill (opened by the program, no
// data), so nothing from the peer reaches the dut kernel afterwards to draw
// a reset of the kernel's own.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include "agent_fixture.h"

namespace agenttest {
namespace {

constexpr uint16_t kPort = 5004;
constexpr int kConnections = 3;

// The agent-shared region a process has mapped ("" when none).
std::string region_of(pid_t pid) {
  std::istringstream maps(read_text("/proc/" + std::to_string(pid) + "/maps"));
  for (std::string line; std::getline(maps, line);) {
    size_t at = line.find("qel_agent_client");
    if (at != std::string::npos) return line.substr(line.rfind('/', at), line.find(' ', at) - line.rfind('/', at));
  }
  return {};
}

class KilledTcpChannels : public AgentNetTest {};

TEST_F(KilledTcpChannels, TheAgentResetsThePeersOfOpenConnections) {
  ASSERT_TRUE(start_agent());
  int listener = net_->socket_in(Role::peer, AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(kPort);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&any), sizeof any), 0);
  ASSERT_EQ(listen(listener, 16), 0);

  Process p = start_sandboxed({TCPCHAN_HOLD_PATH, net_->peer_ip(), std::to_string(kPort), std::to_string(kConnections)},
                              0, {"UNET_IF=", "HSTK_AGENT_CONNECT=1"}, "tcpchan_hold");
  ASSERT_TRUE(p.started()) << p.what();
  ASSERT_TRUE(wait_until([&] { return p.out().find("ready\n") != std::string::npos || !p.running(); }, kWait))
      << p.out() << p.err();
  ASSERT_TRUE(p.running()) << p.out() << p.err();
  std::string mine = region_of(p.pid());
  ASSERT_NE(mine, "") << "the program has no agent-shared region: " << p.out();
  ASSERT_TRUE(wait_until([&] { return region_of(agent_.pid()) == mine; }, kWait)) << log();

  std::vector<int> peers;
  for (int i = 0; i < kConnections; i++) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    peers.push_back(fd);
  }
  ASSERT_TRUE(p.signal(SIGKILL));
  for (int fd : peers) {
    pollfd pfd{fd, POLLIN, 0};
    EXPECT_EQ(poll(&pfd, 1, static_cast<int>(kWait.count())), 1) << "no reset came";
    char c;
    errno = 0;
    EXPECT_EQ(recv(fd, &c, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, ECONNRESET);
    close(fd);
  }
  close(listener);
}

}  // namespace
}  // namespace agenttest
