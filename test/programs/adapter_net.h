// The test network with the software adapter running for it: the dut
// namespace gets the adapter's TAP holding DUT_IP (and dut2 its second board
// with DUT2_IP), so programs there reach the Linux peer over the adapter.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "netfixture.h"

namespace qeltest {

class AdapterNet {
 public:
  explicit AdapterNet(int boards = 1);
  ~AdapterNet();
  AdapterNet(const AdapterNet&) = delete;
  AdapterNet& operator=(const AdapterNet&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  qel::testnet::NetFixture& net() { return *net_; }
  // What a program of the system needs in its environment to reach the adapter.
  std::vector<std::string> program_env() const;

 private:
  std::unique_ptr<qel::testnet::NetFixture> net_;
  qel::testnet::Process daemon_;
  std::string dev_dir_;
  std::string error_;
};

}  // namespace qeltest
