// e2e_common.cpp - the network with the software adapter (see e2e_common.h).
#include "e2e_common.h"

#include <stdlib.h>
#include <sys/stat.h>

namespace qeltest {

namespace {
constexpr const char *kTap = "qsa0";
}

AdapterNet::AdapterNet(int boards) {
  qel::testnet::NetOptions o;
  o.boards = boards;
  net_ = std::make_unique<NetFixture>(o);
  if (!net_->ok()) {
    error_ = "network: " + net_->error();
    return;
  }
  const char *bin_dir = getenv("QEL_BINARY_DIR");
  std::string daemon =
      std::string(bin_dir ? bin_dir : ".") + "/platform/softadapter/quor_softadapter";
  dev_dir_ = net_->dir() + "/dev";
  mkdir(dev_dir_.c_str(), 0755);
  std::vector<std::string> argv = {daemon, "--dev-dir", dev_dir_};
  for (int b = 0; b < boards; b++) {
    argv.push_back("--board");
    argv.push_back("dut=" + net_->ns(b == 0 ? Role::dut : Role::dut2) +
                   ",wire=" + net_->ns(Role::wire) +
                   ",wire-if=" + net_->wire_ifname(b));
  }
  daemon_ = net_->start(Role::wire, argv, {}, "softadapter");
  std::string node = dev_dir_ + "/quorBp0";
  if (!qel::testnet::wait_until(
          [&] {
            struct stat st;
            return stat(node.c_str(), &st) == 0 || !daemon_.running();
          },
          Millis(10000)) ||
      !daemon_.running()) {
    error_ = "software adapter did not start: " + daemon_.err();
    return;
  }
  auto out = net_->run(Role::dut,
                       {"ip", "addr", "add",
                        std::string(net_->dut_ip()) + "/" +
                            std::to_string(net_->prefix_len()),
                        "dev", kTap},
                       Millis(10000));
  if (!out.ok()) {
    error_ = "address on the TAP: " + out.message;
    return;
  }
  if (boards == 2) {
    out = net_->run(Role::dut2,
                    {"ip", "addr", "add",
                     std::string(net_->dut2_ip()) + "/" +
                         std::to_string(net_->prefix_len()),
                     "dev", "qsa1"},
                    Millis(10000));
    if (!out.ok())
      error_ = "address on the second TAP: " + out.message;
  }
}

AdapterNet::~AdapterNet() {
  if (daemon_.started())
    daemon_.stop();
}

std::vector<std::string> AdapterNet::dut_env() const {
  return {"QUOR_DEV_DIR=" + dev_dir_, "QEL_BANNER=0"};
}

void AdapterNet::apply_env() const {
  setenv("QUOR_DEV_DIR", dev_dir_.c_str(), 1);
  for (const std::string &e : net_->env()) {
    size_t eq = e.find('=');
    if (eq != std::string::npos)
      setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
  }
}

}  // namespace qeltest
