// worker.h - a thread for requests that take longer than a loop pass may
// (the kernel's socket list for a port filter, the DMA benchmark), so that
// no client's request holds the others.
//
// Place in the chain: control.cpp and tool_requests.cpp post a job (work
// runs on the worker thread, done back in the loop); the loop wakes on
// done_fd and calls finish_done, which runs the done halves in posting order.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace softadapter {

class Worker {
 public:
  // `background`: long computations (scheduled as batch work).
  explicit Worker(bool background);
  ~Worker();
  Worker(const Worker &) = delete;
  Worker &operator=(const Worker &) = delete;

  // The loop's descriptor: readable while done halves wait. -1 when the
  // worker could not start.
  int done_fd() const { return done_fd_; }
  // Queues a job; false when the worker is not running.
  bool post(std::function<void()> work, std::function<void()> done);
  // Runs the done halves of finished jobs (loop thread only).
  void finish_done();

 private:
  struct Job {
    std::function<void()> work, done;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> todo_, finished_;
  bool stop_ = false;
  bool background_;
  int done_fd_ = -1;
  std::thread thread_;
  void run();
};

}  // namespace softadapter
