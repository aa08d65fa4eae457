// The software adapter's tests as other local users: a network whose
// adapter gives its nodes to group nogroup (and the raw right to group
// users), forked children that become nobody (with or without the raw
// group) and run a step or stay to answer the test's questions.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "softadapter.h"

namespace satest {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
constexpr gid_t kUsers = 100;  // the raw group of these tests ("users")

// The test network with the adapter's nodes in group nogroup and the raw
// group "users".
struct Net {
  qel::testnet::NetFixture net;
  qel::testnet::SoftAdapter sa;
  explicit Net(std::vector<std::string> args = {});
};

// Who runs a row: nobody; nobody with the raw group as a supplementary
// group; root.
enum Who { kPlain, kMember, kRoot };
extern const char *const kWhoName[3];

// In a forked child: into the dut namespace when asked, then `who` (for
// the plain user, `uid` in the node's group). False on failure.
bool become(qel::testnet::NetFixture &net, Who who, bool in_dut, uid_t uid = kNobody);

// Runs fn in a forked child as `who` (inside the dut namespace when asked);
// fn's result is the child's exit status, -1 when the child did not exit.
int as_user(qel::testnet::NetFixture &net, Who who, bool in_dut, const std::function<int()> &fn);

// A process of another user that keeps what its set-up made (an endpoint,
// a socket) while the test goes on, and answers the test's questions one
// at a time: `ask` runs in the child for each letter the test sends.
class UserProcess {
 public:
  UserProcess(qel::testnet::NetFixture &net, Who who, bool in_dut, const std::function<int()> &setup,
              const std::function<std::string(char)> &ask, uid_t uid = kNobody);
  ~UserProcess();
  UserProcess(const UserProcess &) = delete;
  UserProcess &operator=(const UserProcess &) = delete;
  // The set-up's result; -1 when it never answered.
  int status() const { return status_; }
  // The child's answer; nullopt when it gave none within 20 s.
  std::optional<std::string> ask(char q);

 private:
  bool take(void *buf, size_t n);
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  int status_ = -1;
};

}  // namespace satest
