// qel_shutdown: a second thread's qel_shutdown ends the first thread's
// receive loop with EINTR.

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "qel.h"
#include "qeltest_common.h"

namespace {

struct Shutdown {
  qel_device_t dev;
  int delay_s;
  pthread_mutex_t lock;
  pthread_cond_t ended_cv;
  bool ended;  // the receive loop is over
};

// A shutdown only ends receives already in progress, and the main thread may
// not have entered its receive yet: repeat it until the loop is over.
void* shut_down_later(void* arg) {
  auto* s = static_cast<Shutdown*>(arg);
  if (s->delay_s > 0) sleep(static_cast<unsigned>(s->delay_s));
  printf("Thread calling qel_shutdown\n");
  pthread_mutex_lock(&s->lock);
  while (!s->ended) {
    QELTEST_CHECK(qel_shutdown(s->dev, 0));
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += 10 * 1000 * 1000;
    if (until.tv_nsec >= 1000000000L) {
      until.tv_sec++;
      until.tv_nsec -= 1000000000L;
    }
    pthread_cond_timedwait(&s->ended_cv, &s->lock, &until);
  }
  pthread_mutex_unlock(&s->lock);
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  testargs_t args;
  memset(&args, 0, sizeof args);
  test_parseargs("bVlpt", argc, argv, &args);
  qel_recvmode mode = args.recv_mode == QELTEST_RECV_BLOCK ? QEL_RECV_BLOCK : QEL_RECV_DEFAULT;
  puts(mode == QEL_RECV_BLOCK ? "Receive mode set to QEL_RECV_BLOCK"
                              : "Receive mode set to QEL_RECV_DEFAULT");

  QELTEST_CHECK(qel_init(QEL_API_VERSION));
  qel_device_t dev;
  QELTEST_CHECK(qel_open(&args.local_sin.sin_addr, 0, &dev));
  int flags = QEL_BIND_REUSE;
  if (getenv("QEL_HSTK")) {
    puts("Testing UDP/HSTK");
    flags |= QEL_BIND_STACK;
  }
  qel_channel_t ch;
  QELTEST_CHECK(qel_bind(dev, flags, args.localport, nullptr, &ch));

  // -t is the delay before the shutdown here, not a run-time limit.
  Shutdown s = {dev, args.timeout, PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, false};
  pthread_t thread;
  bool started = pthread_create(&thread, nullptr, shut_down_later, &s) == 0;
  if (!started) perror("pthread_create");

  static char buffer[256];
  for (;;) {
    qel_recv_info info;
    memset(&info, 0, sizeof info);
    int rc = qel_recvfrom(dev, mode, buffer, sizeof buffer, &info);
    printf("qel_recvfrom returned with rc %d\n", rc);
    if (rc == EINTR) break;
    printf("got message with len %d\n", static_cast<int>(info.msg_len));
  }
  // The thread still holds the device: let it finish before the close.
  pthread_mutex_lock(&s.lock);
  s.ended = true;
  pthread_cond_signal(&s.ended_cv);
  pthread_mutex_unlock(&s.lock);
  if (started) pthread_join(thread, nullptr);
  qel_unbind(ch);
  qel_close(dev);
  return 0;
}
