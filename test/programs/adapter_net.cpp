/*
 * Builds the test network, starts one adapter daemon in the wire namespace with a --board argument
 * for each board, then puts the dut addresses on the adapter's interfaces. The constructor stops
 * at the first step that fails and leaves its reason in error_, so callers must check ok() before
 * they use the network.
 */
#include "adapter_net.h"

#include <stdlib.h>
#include <sys/stat.h>

namespace qeltest {

using qel::testnet::Millis;
using qel::testnet::NetFixture;
using qel::testnet::Role;

AdapterNet::AdapterNet(int boards) {
  qel::testnet::NetOptions opts;
  opts.boards = boards;
  net_ = std::make_unique<NetFixture>(opts);
  if (!net_->ok()) {
    error_ = "network: " + net_->error();
    return;
  }
  const char* bin = getenv("QEL_BINARY_DIR");
  std::string daemon = std::string(bin ? bin : ".") + "/platform/softadapter/quor_softadapter";
  dev_dir_ = net_->dir() + "/dev";
  mkdir(dev_dir_.c_str(), 0755);
  std::vector<std::string> argv = {daemon, "--dev-dir", dev_dir_};
  for (int b = 0; b < boards; b++) {
    argv.push_back("--board");
    argv.push_back("dut=" + net_->ns(b == 0 ? Role::dut : Role::dut2) + ",wire=" +
                   net_->ns(Role::wire) + ",wire-if=" + net_->wire_ifname(b));
  }
  daemon_ = net_->start(Role::wire, argv, {}, "softadapter");
  std::string node = dev_dir_ + "/quorBp0";
  // The wait also ends when the daemon dies, to avoid sitting out the ten seconds; that is why
  // running() is tested again afterwards.
  bool up = qel::testnet::wait_until(
      [&] {
        struct stat st;
        return stat(node.c_str(), &st) == 0 || !daemon_.running();
      },
      Millis(10000));
  if (!up || !daemon_.running()) {
    error_ = "software adapter did not start: " + daemon_.err();
    return;
  }
  const char* taps[] = {"qsa0", "qsa1"};
  const Role hosts[] = {Role::dut, Role::dut2};
  const char* ips[] = {net_->dut_ip(), net_->dut2_ip()};
  // The tables above have two entries, so boards may be at most 2.
  for (int b = 0; b < boards; b++) {
    auto o = net_->run(hosts[b],
                       {"ip", "addr", "add",
                        std::string(ips[b]) + "/" + std::to_string(net_->prefix_len()), "dev",
                        taps[b]},
                       Millis(10000));
    if (!o.ok()) {
      error_ = "address on the adapter's interface: " + o.message;
      return;
    }
  }
}

AdapterNet::~AdapterNet() {
  // After an early return from the constructor the daemon may never have been started.
  if (daemon_.started()) daemon_.stop();
}

std::vector<std::string> AdapterNet::program_env() const {
  return {"QUOR_DEV_DIR=" + dev_dir_};
}

}  // namespace qeltest
