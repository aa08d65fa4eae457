// softadapter.cpp - the software adapter fixture (see softadapter.h).

#include "softadapter.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace qel::testnet {

namespace {

// Bounds of the set-up's steps: generous, for `ip` waits on the host-wide
// lock that every namespace being made or removed takes, and the daemon's
// start on a loaded machine.
constexpr Millis kSetUpLimit(60000);

bool node_live(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct sockaddr_un sa;
  memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  bool ok = connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

}  // namespace

std::string SoftAdapter::binary() {
#ifdef QEL_SOFTADAPTER_BIN
  return QEL_SOFTADAPTER_BIN;
#else
  const char *b = getenv("QEL_BINARY_DIR");
  return std::string(b ? b : ".") + "/platform/softadapter/quor_softadapter";
#endif
}

std::string SoftAdapter::node(int board) const {
  return dev_dir_ + "/quorBp" + std::to_string(board);
}

SoftAdapter::SoftAdapter(NetFixture &net, AdapterOptions opts) : net_(net) {
  if (!net.ok()) {
    error_ = "network: " + net.error();
    return;
  }
  dev_dir_ = net.dir() + "/dev";
  if (mkdir(dev_dir_.c_str(), 0755) != 0 && errno != EEXIST) {
    error_ = "mkdir " + dev_dir_ + ": " + strerror(errno);
    return;
  }
  std::vector<std::string> argv = {binary(), "--dev-dir", dev_dir_};
  for (int b = 0; b < net.boards(); b++) {
    Role dut = b == 0 ? Role::dut : Role::dut2;
    argv.push_back("--board");
    argv.push_back("dut=" + net.ns(dut) + ",wire=" + net.ns(Role::wire) +
                   ",wire-if=" + net.wire_ifname(b) + ",tap=" + tap(b) +
                   ",mac=02:51:53:00:00:0" + std::to_string(b + 1) +
                   (opts.board_options.empty() ? "" : "," + opts.board_options));
  }
  argv.insert(argv.end(), opts.args.begin(), opts.args.end());
  // The daemon reaches every namespace by path; it runs in the wire one.
  daemon_ = net.start(Role::wire, argv, {}, "softadapter");
  if (!daemon_.started()) {
    error_ = "quor_softadapter did not start: " + daemon_.err();
    return;
  }
  bool up = wait_until(
      [&] {
        if (!daemon_.running()) return true;
        for (int b = 0; b < net.boards(); b++)
          if (!node_live(node(b))) return false;
        return true;
      },
      kSetUpLimit);
  if (!up || !daemon_.running()) {
    error_ = "quor_softadapter is not serving its nodes: " + daemon_.err();
    return;
  }
  for (int b = 0; b < net.boards() && opts.assign_addresses; b++) {
    Role dut = b == 0 ? Role::dut : Role::dut2;
    std::string ip = std::string(b == 0 ? net.dut_ip() : net.dut2_ip()) + "/" +
                     std::to_string(net.prefix_len());
    // With its broadcast address, as an administrator gives it: the subnet
    // broadcast reaches channels bound with the broadcast flag.
    Outcome o =
        net.run(dut, {"ip", "addr", "add", ip, "brd", "+", "dev", tap(b)}, kSetUpLimit);
    // No IPv6 chatter from the TAP on the wire (the fixture's namespaces
    // start with it off; a TAP made later inherits that, this makes sure).
    std::string knob = "/proc/sys/net/ipv6/conf/" + tap(b) + "/disable_ipv6";
    if (o.ok())
      o = net.run_in(
          dut,
          [&] {
            FILE *f = fopen(knob.c_str(), "w");
            if (f == nullptr) return errno == ENOENT ? 0 : 1;  // a kernel without IPv6
            bool ok = fputs("1", f) >= 0;
            return fclose(f) == 0 && ok ? 0 : 1;
          },
          kSetUpLimit, "disable IPv6 on " + tap(b));
    if (!o.ok()) {
      error_ = "address on " + tap(b) + ": " + o.message;
      return;
    }
  }
  // The TAP's carrier follows the wire's, looked at once a second: a test's
  // first frames (and the host's neighbour resolution) wait for it. Not an
  // error when it stays down (a test may keep its wire down).
  for (int b = 0; b < net.boards(); b++) {
    Role dut = b == 0 ? Role::dut : Role::dut2;
    std::string carrier = "/sys/class/net/" + tap(b) + "/carrier";
    wait_until(
        [&] {
          return net.run_in(
                        dut,
                        [&] {
                          FILE *f = fopen(carrier.c_str(), "r");
                          int c = f != nullptr ? fgetc(f) : EOF;
                          if (f != nullptr) fclose(f);
                          return c == '1' ? 0 : 1;
                        },
                        Millis(5000), "carrier of " + tap(b))
              .ok();
        },
        Millis(5000));
  }
  net.set_env("QUOR_DEV_DIR", dev_dir_);
  setenv("QUOR_DEV_DIR", dev_dir_.c_str(), 1);
}

SoftAdapter::~SoftAdapter() {
  if (daemon_.started() && daemon_.running()) daemon_.stop(Millis(3000));
}

Outcome SoftAdapter::stop() { return daemon_.stop(Millis(5000)); }

}  // namespace qel::testnet
