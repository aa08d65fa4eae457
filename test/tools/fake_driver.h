// A scripted adapter driver for the tools' failure paths: a device node
// (the software adapter's node protocol) whose requests answer what a test
// sets, or fail with an errno it chooses. The real daemon never fails
// these queries; a driver on a real host may.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace toolstest {

class FakeDriver {
 public:
  // Serves DIR/quorBp0 (product 1, unit 0) from a thread.
  explicit FakeDriver(const std::string &dir);
  ~FakeDriver();

  // The request fails with `err` after `skip` answers (err 0: answers again).
  void fail(uint32_t request, int err, int skip = 0);
  // How many times the request came.
  int count(uint32_t request);
  // Answers of the counters: ports, kilobyte samples in turn, 64-bit values.
  std::atomic<uint32_t> ports{2};
  void set_kb(std::vector<std::vector<uint32_t>> samples);  // each {s0, r0, s1, r1}

 private:
  void loop();
  void answer(int reply_fd, uint32_t request, std::vector<uint8_t> rec);
  std::string node_;
  int listen_ = -1, stop_[2] = {-1, -1}, ready_ = -1;
  std::mutex mu_;
  std::map<uint32_t, std::pair<int, int>> fail_;  // err, answers still to give
  std::map<uint32_t, int> count_;
  std::vector<std::vector<uint32_t>> kb_;
  size_t kb_next_ = 0;
  std::thread thread_;
};

}  // namespace toolstest
