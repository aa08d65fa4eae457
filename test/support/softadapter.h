// Software adapter in the test network: starts quor_softadapter for the
// fixture's boards and puts the host side in place.
//
//   board 0: TAP qsa0 in dut holding DUT_IP, wire end wire0 (wire namespace)
//   board 1: TAP qsa1 in dut2 holding DUT2_IP, wire end wire1 (two boards)
//
// Nodes live in <net.dir()>/dev; QUOR_DEV_DIR is set for every program the
// fixture starts later and in this process, so kop_open finds them here
// too. Nothing throws; failures are in ok()/error().
//
//   NetFixture net;
//   SoftAdapter sa(net);
//   ASSERT_TRUE(sa.ok()) << sa.error();
#pragma once

#include <string>
#include <vector>

#include "netfixture.h"

namespace qel::testnet {

struct AdapterOptions {
  std::vector<std::string> args;  // extra daemon arguments (--poll=spin, --impair ...)
  std::string board_options = {};  // added to every --board (mtu=2040 ...)
  bool assign_addresses = true;   // DUT_IP (DUT2_IP) on the TAPs
};

class SoftAdapter {
 public:
  explicit SoftAdapter(NetFixture &net, AdapterOptions opts = {});
  ~SoftAdapter();
  SoftAdapter(const SoftAdapter &) = delete;
  SoftAdapter &operator=(const SoftAdapter &) = delete;

  bool ok() const { return error_.empty(); }
  const std::string &error() const { return error_; }
  const std::string &dev_dir() const { return dev_dir_; }
  std::string node(int board) const;
  static std::string tap(int board) { return "qsa" + std::to_string(board); }
  Process &process() { return daemon_; }
  // SIGTERM and wait; the daemon's outcome (exit status 0 expected).
  Outcome stop();
  // The daemon binary.
  static std::string binary();

 private:
  NetFixture &net_;
  Process daemon_;
  std::string dev_dir_;
  std::string error_;
};

}  // namespace qel::testnet
