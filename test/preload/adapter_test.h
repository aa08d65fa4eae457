// The fixture of the interposition tests: the test network with the
// software adapter serving dut's board, for programs run in dut under qelrun
// and without it. A test's own SetUp calls AdapterTest::SetUp first.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "netfixture.h"
#include "softadapter.h"

namespace preloadtest {

class AdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(net.ok()) << net.error();
    adapter = std::make_unique<qel::testnet::SoftAdapter>(net, adapter_options());
    ASSERT_TRUE(adapter->ok()) << adapter->error();
    // The launcher's banner line is not what these tests look at.
    net.set_env("QEL_BANNER", "0");
  }

  // What a fixture asks of the adapter daemon (a node group, ...).
  virtual qel::testnet::AdapterOptions adapter_options() const { return {}; }

  qel::testnet::NetFixture net;
  std::unique_ptr<qel::testnet::SoftAdapter> adapter;
};

}  // namespace preloadtest
