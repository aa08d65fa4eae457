// worker.cpp - the daemon's thread for long requests (see worker.h).

#include "worker.h"

#include <sched.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

namespace softadapter {

Worker::Worker(bool background) : background_(background) {
  done_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (done_fd_ >= 0) thread_ = std::thread([this] { run(); });
}

Worker::~Worker() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (done_fd_ >= 0) close(done_fd_);
}

bool Worker::post(std::function<void()> work, std::function<void()> done) {
  if (done_fd_ < 0) return false;
  {
    std::lock_guard<std::mutex> g(mu_);
    todo_.push_back(Job{std::move(work), std::move(done)});
  }
  cv_.notify_one();
  return true;
}

void Worker::run() {
  // Never the loop's real-time priority. A background worker (long copies)
  // is batch work with a smaller share than the loop where they meet on a
  // processor, so that a flood of them cannot slow the frames. The port
  // worker keeps an ordinary share: a client waits on each of its jobs (a
  // connect on its filter), a flood of them costs what one batch does, and
  // on a busy machine a lowered share held every connect for milliseconds.
  struct sched_param sp = {};
  sched_setscheduler(0, background_ ? SCHED_BATCH : SCHED_OTHER, &sp);
  if (background_) {
    int nice = getpriority(PRIO_PROCESS, 0) + 10;  // this thread only (Linux)
    setpriority(PRIO_PROCESS, 0, nice > 19 ? 19 : nice);
  }
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stop_ || !todo_.empty(); });
    if (stop_) return;
    Job j = std::move(todo_.front());
    todo_.pop_front();
    lk.unlock();
    if (j.work) j.work();
    lk.lock();
    finished_.push_back(std::move(j));
    uint64_t one = 1;
    (void)!write(done_fd_, &one, sizeof one);
  }
}

void Worker::finish_done() {
  uint64_t v;
  (void)!read(done_fd_, &v, sizeof v);
  std::deque<Job> done;
  {
    std::lock_guard<std::mutex> g(mu_);
    done.swap(finished_);
  }
  for (Job &j : done)
    if (j.done) j.done();
}

}  // namespace softadapter
