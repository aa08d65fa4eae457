// A remote scan server for the tests: speaks the 2Z protocol on TCP (the
// persistent port and the old per-batch port), backed by a device model's
// adapter memory, and can misbehave on purpose (refused port, resets while
// grabbing, short, failing, over-long or busy replies). It logs every batch
// it receives so tests can check how a client groups its requests.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "devmodel.h"

namespace toolstest {

class ScanServer {
 public:
  enum class Fault { none, short_reply, bad_status, over_long, busy };
  struct Batch {
    bool old = false;
    uint32_t slot = 0;
    std::vector<uint32_t> commands;
    std::vector<uint32_t> rxlens;
  };

  // `fd_new` and `fd_old` are bound listening sockets (-1: that port is not
  // served, so a client's connection there is refused).
  ScanServer(devmodel::Adapter &model, int fd_new, int fd_old);
  ~ScanServer();

  // The next `n` grab requests are answered by resetting the connection.
  std::atomic<int> reset_grabs{0};
  // Applied to the reply of the `fault_at`-th memory operation (from 0).
  std::atomic<Fault> fault{Fault::none};
  std::atomic<int> fault_at{0};

  std::vector<Batch> batches();

 private:
  void loop();
  bool serve_batch(int fd, bool old);
  devmodel::Adapter &model_;
  int fd_new_, fd_old_, stop_[2];
  std::mutex mu_;
  std::vector<Batch> log_;
  int ops_ = 0;
  std::thread thread_;
};

// A TCP socket listening on 127.0.0.1:port, created in network namespace
// `ns` (a test's own). -errno on failure.
int listen_in(const std::string &ns, uint16_t port);

}  // namespace toolstest
