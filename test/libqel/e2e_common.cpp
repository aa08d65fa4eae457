// e2e_common.cpp - the network with the software adapter (see e2e_common.h).
#include "e2e_common.h"

#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

namespace qeltest {

namespace {
// Must equal the name the carrier loop builds for board 0, "qsa" plus 0.
constexpr const char *kTap = "qsa0";
}

// Each step runs only if the earlier ones succeeded; the first failure is kept in error_, which
// ok() tests. A network failure leaves sa_ null, so check ok() before calling adapter().
AdapterNet::AdapterNet(int boards) {
  qel::testnet::NetOptions o;
  o.boards = boards;
  net_ = std::make_unique<NetFixture>(o);
  if (!net_->ok()) {
    error_ = "network: " + net_->error();
    return;
  }
  qel::testnet::AdapterOptions ao;
  ao.assign_addresses = false;  // with their broadcast addresses, below
  sa_ = std::make_unique<qel::testnet::SoftAdapter>(*net_, ao);
  if (!sa_->ok()) {
    error_ = "software adapter: " + sa_->error();
    return;
  }
  dev_dir_ = sa_->dev_dir();
  auto out = net_->run(Role::dut,
                       {"ip", "addr", "add",
                        std::string(net_->dut_ip()) + "/" +
                            std::to_string(net_->prefix_len()),
                        "brd", "+", "dev", kTap},
                       Millis(10000));
  if (!out.ok()) {
    error_ = "address on the TAP: " + out.message;
    return;
  }
  // Carrier follows the wire: wait until the host's view of the port is up,
  // or the kernel would neither resolve neighbours nor send group reports.
  for (int b = 0; b < boards && error_.empty(); b++) {
    std::string tap = "qsa" + std::to_string(b);
    Role r = b == 0 ? Role::dut : Role::dut2;
    bool up = qel::testnet::wait_until(
        [&] {
          // A socket sees the interfaces of the namespace it was created in, so the query runs in
          // a thread inside r.
          auto flags = net_->in_thread(r, [&] {
            int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            ifreq ifr{};
            snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", tap.c_str());
            // A failed ioctl yields 0, which reads as not running, so the wait polls again until
            // its time-out.
            int f = ioctl(s, SIOCGIFFLAGS, &ifr) == 0 ? ifr.ifr_flags : 0;
            close(s);
            return f;
          });
          return flags && (*flags & IFF_RUNNING);
        },
        Millis(10000));
    if (!up)
      error_ = "no carrier on " + tap;
  }
  if (boards == 2 && error_.empty()) {
    out = net_->run(Role::dut2,
                    {"ip", "addr", "add",
                     std::string(net_->dut2_ip()) + "/" +
                         std::to_string(net_->prefix_len()),
                     "brd", "+", "dev", "qsa1"},
                    Millis(10000));
    if (!out.ok())
      error_ = "address on the second TAP: " + out.message;
  }
}

// Members go in reverse order of declaration: the adapter is destroyed while the network it refers
// to still exists.
AdapterNet::~AdapterNet() = default;

std::vector<std::string> AdapterNet::dut_env() const {
  return {"QUOR_DEV_DIR=" + dev_dir_, "QEL_BANNER=0"};
}

void AdapterNet::apply_env() const {
  setenv("QUOR_DEV_DIR", dev_dir_.c_str(), 1);
  for (const std::string &e : net_->env()) {
    // Splits at the first '=', so "A=b=c" sets A to "b=c"; an entry without '=' is skipped.
    size_t eq = e.find('=');
    if (eq != std::string::npos)
      setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
  }
}

}  // namespace qeltest
