// qeltcp_errors_thread: client threads storm the server with short
// connections (bind, connect, send one message, disconnect, unbind) on one
// endpoint, while one server thread receives, counts and unbinds and the
// main thread accepts. The client announces the number of connections over
// an administration connection on port 8888 first.

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "qeltcp_common.h"
#include "qeltcp_threads.h"

namespace {

const char kLetters[] = "Vnshilt";
// The limit is exclusive: threads times iterations may reach 511, and 512 is refused.
constexpr int kMaxConnections = 512;

// Filled in by main before a thread starts and only read afterwards, so the threads share it
// without a lock.
testargs_t args;
volatile int dont_stop = 1;
// Connections reset before their accept ended: they were made and ended,
// but neither the accept loop nor the receive thread ever holds them.
std::atomic<int> aborted{0};

// Runs one connection at a time from start to finish, so a thread never holds more than one
// channel and one send handle. A failure in any step goes to qeltcp_must.
void* thread_bind_sendc_send_disc_unbind(void* arg) {
  auto* ti = static_cast<qel_thread_info*>(arg);
  QELTCP_VERBOSE("___#%d : Work to do on dev %p, %d connections to handle\n", ti->qti_id,
                 static_cast<void*>(ti->qti_dev), ti->qti_nbofconnections);
  QELTCP_VERBOSE("___#%d : remote address to connect to %s\n", ti->qti_id, args.remote_addr);
  // One buffer serves all the client threads; they only read from it, so sharing it needs no lock.
  static char out[kBuffer];
  sockaddr_in to = args.remote_sin;
  to.sin_port = htons(kAdminPort);
  for (int k = 0; k < ti->qti_nbofconnections; k++) {
    QELTCP_VERBOSE("___#%d : local addr to bind on %s\n", ti->qti_id, args.local_addr);
    qel_channel_t ch;
    // Each connection takes a local port of its own: with base port 5005, k = 0 binds 5005 and k =
    // 3 binds 5008.
    qeltcp_must(qel_bind(ti->qti_dev, kThreadFlags, ti->qti_baseport + k, nullptr, &ch), "qel_bind");
    QELTCP_VERBOSE("... #%d qel_send_connect()\n", ti->qti_id);
    qel_send_t h;
    qeltcp_must(qel_send_connect(ch, &to, 0, 0, &h), "qel_send_connect");
    // The first connection sends 1 byte, the fifth 5. The added 1 keeps the length above zero,
    // which matters because thread_recv takes a zero-length receive as the end of a connection.
    size_t len = static_cast<size_t>(k % static_cast<int>(kBuffer) + 1);
    QELTCP_VERBOSE("... #%d qel_send of %dB()\n", ti->qti_id, static_cast<int>(len));
    qeltcp_must(qel_send(h, out, len, 0), "qel_send");
    // 100000 ns, a tenth of a millisecond between the send and the disconnect.
    timespec pause = {0, 100000};
    nanosleep(&pause, nullptr);
    QELTCP_VERBOSE("... #%d qel_send_disconnect()\n", ti->qti_id);
    qeltcp_must(qel_send_disconnect(h), "qel_send_disconnect");
    QELTCP_VERBOSE("... #%d qel_unbind()\n", ti->qti_id);
    qeltcp_must(qel_unbind(ch), "qel_unbind");
  }
  printf("Dealt %d sends\n", ti->qti_nbofconnections);
  return nullptr;
}

void client(qel_device_t dev) {
  long total = static_cast<long>(args.num_threads) * args.iterations;
  if (total >= kMaxConnections) {
    printf("ERROR: application calibrated for less than 512 connections (iter * threads) \n");
    exit(1);
  }
  // A single negative count gets past the limit above, since -2 threads of 3 iterations give -6;
  // it has to stop here, before the counts size arrays and port ranges.
  if (args.num_threads < 0 || args.iterations < 0) {
    fprintf(stderr, "ERROR: thread and iteration counts must not be negative\n");
    exit(1);
  }
  qeltcp_dashes();
  printf("TEST : send_connect/disconnect threaded storming\n");
  qel_channel_t admin;
  qeltcp_must(qel_bind(dev, kListenFlags, kAdminPort, nullptr, &admin), "qel_bind");
  sockaddr_in to = args.remote_sin;
  to.sin_port = htons(kAdminPort);
  qel_send_t h;
  // Any failure is retried at once, so the client may be started before the server listens.
  while (qel_send_connect(admin, &to, 0, 0, &h) != 0) {
  }
  int v = static_cast<int>(total);
  qel_send(h, &v, sizeof v, 0);
  qel_send_disconnect(h);
  qel_unbind(admin);
  int nt = args.num_threads;
  // The extra entry keeps the size above zero when no threads are asked for; calloc of zero bytes
  // may return null, which would pass for a lack of memory.
  auto* ti = static_cast<qel_thread_info*>(calloc(static_cast<size_t>(nt) + 1, sizeof(qel_thread_info)));
  auto* tid = static_cast<pthread_t*>(calloc(static_cast<size_t>(nt) + 1, sizeof(pthread_t)));
  if (!ti || !tid) qeltcp_die(ENOMEM, "calloc");
  int started = 0;
  // With port 5000 and 10 iterations, thread 0 binds 5005 to 5014 and thread 1 starts at 5015.
  for (int i = 0; i < nt; i++) {
    // Each thread's local ports follow the previous thread's, however many
    // connections a thread makes.
    ti[i] = {i, dev, args.port + i * args.iterations + 5, args.iterations, args.iterations};
    // Indexed by started, not i, so a failed create leaves no gap and the join loop meets only
    // threads that exist. The thread keeps a pointer into ti, which must therefore outlive the
    // joins.
    int rc = pthread_create(&tid[started], nullptr, thread_bind_sendc_send_disc_unbind, &ti[i]);
    if (rc) {
      errno = rc;
      perror("pthread_create");
      continue;
    }
    started++;
  }
  for (int i = 0; i < started; i++) pthread_join(tid[i], nullptr);
  sleep(3);
  qeltcp_dashes();
  printf("End of the tests");
  fflush(stdout);
  qel_close(dev);
  free(ti);
  free(tid);
}

void* thread_recv(void* arg) {
  auto* ti = static_cast<qel_thread_info*>(arg);
  QELTCP_VERBOSE("___ recv thread: my goal is to pump multiplexed packets on a device\n");
  char buf[kBuffer];
  int messages = 0, disconnects = 0;
  // Every announced connection ends in one of two ways: with 10 announced and 2 reset before their
  // accept, the loop leaves after 8 disconnects. The receive must not block, because aborted can
  // rise while no message is due and the condition has to be tested again.
  while (disconnects + aborted < ti->qti_nbofconnections) {
    qel_recv_info info;
    // Cleared on each round so that a null chan after a return of 0 reliably means that nothing
    // was delivered.
    memset(&info, 0, sizeof info);
    int rc = qel_recvfrom(ti->qti_dev, QEL_RECV_NONBLOCK, buf, sizeof buf, &info);
    if (rc == EAGAIN || (rc == 0 && !info.chan)) continue;
    if (rc != 0) qeltcp_die(rc, "qel_recvfrom");
    if (info.msg_len > 0) {
      messages++;
      QELTCP_VERBOSE("___ [B] received from %s, message of size %d\n", inadport_decimal(&info.sin_from),
                     static_cast<int>(info.msg_len));
      continue;
    }
    // Accepted channels are released here, not in server(), which only stores them. The disconnect
    // counts whatever the unbind returns, or the loop could wait forever.
    int urc = qel_unbind(info.chan);
    disconnects++;
    QELTCP_VERBOSE("___ [B] Got disconnected from %s, unbind this channel (rc %d)\n",
                   inadport_decimal(&info.sin_from), urc);
  }
  printf("recv thread ends activity %d / %d \n", messages, ti->qti_nbofconnections);
  if (aborted) printf("%d connections were reset before their accept\n", aborted.load());
  dont_stop = 0;
  return nullptr;
}

void server(qel_device_t dev) {
  qeltcp_dashes();
  printf("TEST : one thread recvfrom() spins while another accept()\n");
  qel_channel_t l;
  qel_channel_t admin = qeltcp_admin_accept(dev, &l);
  int count = qeltcp_recv_int(admin, "qel_ext_recv");
  printf("... got the value of max accept() to do %d\n\n", count);
  // Done before the receive thread starts: that thread receives for the whole device and could
  // otherwise count the end of this connection as one of the storm's.
  qeltcp_must(qel_unbind(admin), "qel_unbind");
  if (count < 0) {
    fprintf(stderr, "ERROR: connection count %d is invalid\n", count);
    exit(1);
  }
  // The accepted channels, from entry 1 on, as many as the client announced.
  auto* accepted = static_cast<qel_channel_t*>(calloc(static_cast<size_t>(count) + 1, sizeof(qel_channel_t)));
  if (!accepted) qeltcp_die(ENOMEM, "calloc");
  // Lives on this stack frame, which is enough because the thread is joined before server()
  // returns.
  qel_thread_info ti = {0, dev, 0, count, 0};
  pthread_t tid;
  int rc = pthread_create(&tid, nullptr, thread_recv, &ti);
  if (rc) {
    errno = rc;
    perror("pthread_create");
  }
  // n moves on only when a connection is settled. With count 3, an accept takes n from 1 to 2, a
  // reset one takes it to 3, and any other error tries entry 3 again.
  for (int n = 1; n <= count;) {
    sockaddr_in peer;
    int plen = sizeof peer;
    int arc = qel_ext_accept(l, reinterpret_cast<sockaddr*>(&peer), &plen, nullptr, &accepted[n]);
    if (arc) {
      errno = arc;
      perror("qel_ext_accept");
      // Reset before its accept (ECONNABORTED) or during it, before the
      // channel took it (ECONNRESET, from the new socket's options): it is
      // gone either way.
      if (arc == ECONNABORTED || arc == ECONNRESET) {
        // Tells thread_recv not to wait for a disconnect from this connection; without it the
        // receive loop would never reach its total.
        aborted++;
        n++;
      }
      continue;
    }
    n++;
    QELTCP_VERBOSE("... accepted connection #%d from %s\n", n, inadport_decimal(&peer));
  }
  // rc still holds the result of pthread_create, so a thread that never started is not joined. The
  // join comes before the device is closed because the receive thread polls it until its last
  // disconnect.
  if (rc == 0 && (rc = pthread_join(tid, nullptr)) != 0) qeltcp_die(rc, "pthread_join");
  qel_unbind(l);
  sleep(1);
  printf("End of the test 1\n");
  sleep(1);
  qel_close(dev);
  qeltcp_dashes();
  printf("End of the tests");
  fflush(stdout);
  free(accepted);
}

}  // namespace

int main(int argc, char** argv) {
  qeltcp_begin(kLetters, argc, argv, &args);
  qeltcp_must(qel_init(QEL_API_VERSION), "qel_init");
  QELTCP_VERBOSE("Opening the device on %s", inadport_decimal(&args.local_sin));
  qel_device_t dev;
  // Every thread uses this endpoint: it is opened with its locks.
  qeltcp_must(qel_open(&args.local_sin.sin_addr, QEL_OPEN_THREAD_SAFE, &dev), "qel_open");
  if (args.isserver)
    server(dev);
  else
    client(dev);
  return 0;
}
