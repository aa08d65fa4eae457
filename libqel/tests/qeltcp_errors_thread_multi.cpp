// qeltcp_errors_thread_multi: several client threads each run a growing
// request/echo exchange on a connection of their own, all on one endpoint;
// the server accepts every connection on its main thread while several
// receive threads echo on whichever channel a message arrives. The client
// first tells the server, over an administration connection on port 8888,
// how many connections and exchanges to expect.

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "qeltcp_common.h"
#include "qeltcp_threads.h"

namespace {

const char kLetters[] = "Vnshilt";

testargs_t args;
volatile int dont_stop = 1;

// ---- client ----

void* thread_send_recv(void* arg) {
  auto* ti = static_cast<qel_thread_info*>(arg);
  QELTCP_VERBOSE("___#%d : Work to do on dev %p, %d connections to handle\n", ti->qti_id,
                 static_cast<void*>(ti->qti_dev), ti->qti_nbofconnections);
  QELTCP_VERBOSE("___#%d : remote address to connect to %s\n", ti->qti_id, args.remote_addr);
  QELTCP_VERBOSE("___#%d : local addr to bind on %s\n", ti->qti_id, args.local_addr);
  qel_channel_t ch;
  qeltcp_must(qel_bind(ti->qti_dev, kThreadFlags, ti->qti_baseport, nullptr, &ch), "qel_bind");
  sockaddr_in to = args.remote_sin;
  to.sin_port = htons(kAdminPort);
  QELTCP_VERBOSE("... #%d qel_send_connect()\n", ti->qti_id);
  qel_send_t h;
  qeltcp_must(qel_send_connect(ch, &to, 0, 0, &h), "qel_send_connect");
  static char out[kBuffer];
  char in[kBuffer];
  int n = 1, answered = 0;
  for (;; n++) {
    // Message lengths stay inside the buffers: 1 to 1000 bytes, round again.
    size_t len = static_cast<size_t>((n - 1) % static_cast<int>(kBuffer) + 1);
    QELTCP_VERBOSE("... #%d qel_send of %dB()\n", ti->qti_id, static_cast<int>(len));
    qeltcp_must(qel_send(h, out, len, 0), "qel_send");
    size_t got = 0;
    bool closed = false;
    while (got < len) {
      qel_recv_info info;
      memset(&info, 0, sizeof info);
      qeltcp_must(qel_ext_recv(ch, QEL_RECV_DEFAULT, in, sizeof in, &info), "qel_recv");
      if (info.msg_len == 0) {
        closed = true;
        break;
      }
      got += info.msg_len;
    }
    if (closed) {
      QELTCP_VERBOSE("Got disconnected\n");
      break;
    }
    answered++;
    QELTCP_VERBOSE("... #%d recevied %dB\n", ti->qti_id, static_cast<int>(got));
    if (n == ti->qti_iterations) break;
  }
  QELTCP_VERBOSE("... #%d qel_send_disconnect()\n", ti->qti_id);
  qeltcp_must(qel_send_disconnect(h), "qel_send_disconnect");
  QELTCP_VERBOSE("... #%d qel_unbind()\n", ti->qti_id);
  qeltcp_must(qel_unbind(ch), "qel_unbind");
  printf("=== %d sends, %d revcs\n", n, answered);
  return nullptr;
}

void client(qel_device_t dev) {
  printf("\nTEST : massive multithreaded on both end\n");
  qel_channel_t admin;
  qel_bind(dev, kListenFlags, kAdminPort, nullptr, &admin);
  sockaddr_in to = args.remote_sin;
  to.sin_port = htons(kAdminPort);
  qel_send_t h;
  while (qel_send_connect(admin, &to, 0, 0, &h) != 0) {
  }
  int v = args.num_threads;
  qel_send(h, &v, sizeof v, 0);
  v = args.iterations;
  qel_send(h, &v, sizeof v, 0);
  int nt = args.num_threads > 0 ? args.num_threads : 0;
  auto* ti = static_cast<qel_thread_info*>(calloc(static_cast<size_t>(nt) + 1, sizeof(qel_thread_info)));
  auto* tid = static_cast<pthread_t*>(calloc(static_cast<size_t>(nt) + 1, sizeof(pthread_t)));
  if (!ti || !tid) qeltcp_die(ENOMEM, "calloc");
  int started = 0;
  for (int i = 0; i < nt; i++) {
    ti[i] = {i, dev, args.port + 200 * i + 1005, args.iterations, args.iterations};
    int rc = pthread_create(&tid[i], nullptr, thread_send_recv, &ti[i]);
    if (rc) {
      errno = rc;
      perror("KOP_THREAD_CREATE");
      continue;
    }
    tid[started++] = tid[i];
  }
  for (int i = 0; i < started; i++) pthread_join(tid[i], nullptr);
  v = 0;
  qel_send(h, &v, sizeof v, 0);
  qel_send_disconnect(h);
  qel_unbind(admin);
  qeltcp_dashes();
  printf("End of the tests");
  fflush(stdout);
  qel_close(dev);
  free(ti);
  free(tid);
}

// ---- server ----

qel_channel_t admin;
std::atomic<int> admin_end{0};  // the client's end-of-test value arrived
std::mutex handles_lock;
// One reply handle per accepted channel, made on its first message and
// released when the channel goes; the lock also keeps an echo and the
// channel's unbind apart.
std::unordered_map<qel_channel_t, qel_send_t> handles;

void* thread_recv_send(void* arg) {
  auto* ti = static_cast<qel_thread_info*>(arg);
  QELTCP_VERBOSE("___ [%d] recv thread: my goal is to pump multiplexed packets on a device\n", ti->qti_id);
  char buf[kBuffer];
  for (;;) {
    qel_recv_info info;
    memset(&info, 0, sizeof info);
    int rc = qel_recvfrom(ti->qti_dev, QEL_RECV_NONBLOCK, buf, sizeof buf, &info);
    if (rc == 0 && info.chan && info.chan == admin) {
      // Another receiver's turn at the administration channel: its value
      // (the end of the test) or its end is the main thread's.
      if (info.msg_len) admin_end = 1;
    } else if (rc == 0 && info.chan && info.msg_len > 0) {
      QELTCP_VERBOSE("___ [%d B] received from %s, message of size %d\n", ti->qti_id,
                     inadport_decimal(&info.sin_from), static_cast<int>(info.msg_len));
      std::lock_guard<std::mutex> g(handles_lock);
      qel_send_t& h = handles[info.chan];
      if (!h) qeltcp_must(qel_send_connect(info.chan, nullptr, 0, 0, &h), "qel_send_connect");
      qeltcp_must(qel_send(h, buf, info.msg_len, 0), "qel_send");
    } else if (rc == 0 && info.chan) {
      std::lock_guard<std::mutex> g(handles_lock);
      int urc = qel_unbind(info.chan);
      auto it = handles.find(info.chan);
      if (it != handles.end()) {
        qel_send_disconnect(it->second);  // cut loose by the unbind: only freed
        handles.erase(it);
      }
      QELTCP_VERBOSE("___ [%d B] Got disconnected from %s, unbind this channel (rc %d)\n", ti->qti_id,
                     inadport_decimal(&info.sin_from), urc);
    } else if (rc != 0 && rc != EAGAIN) {
      qeltcp_die(rc, "qel_recvfrom");
    }
    if (!dont_stop) {
      printf("___ [%d] recv thread ends activity\n", ti->qti_id);
      return nullptr;
    }
  }
}

void server(qel_device_t dev) {
  qeltcp_dashes();
  printf("TEST : many threads spins in recvfrom() while main those the accept() job\n");
  qel_channel_t l;
  admin = qeltcp_admin_accept(dev, &l);
  int count = qeltcp_recv_int(admin, "qel_ext_recv");
  QELTCP_VERBOSE("... got the value of max accept() to do %d\n\n", count);
  int iterations = qeltcp_recv_int(admin, "qel_ext_recv");
  QELTCP_VERBOSE("... got the value of max receptions %d\n\n", iterations * count);
  if (count < 0) {
    fprintf(stderr, "ERROR: connection count %d is invalid\n", count);
    exit(1);
  }
  int nt = args.num_threads > 0 ? args.num_threads : 0;
  auto* ti = static_cast<qel_thread_info*>(calloc(static_cast<size_t>(nt) + 1, sizeof(qel_thread_info)));
  auto* tid = static_cast<pthread_t*>(calloc(static_cast<size_t>(nt) + 1, sizeof(pthread_t)));
  // The accepted channels, from entry 1 on, as many as the client announced.
  auto* accepted = static_cast<qel_channel_t*>(calloc(static_cast<size_t>(count) + 1, sizeof(qel_channel_t)));
  if (!ti || !tid || !accepted) qeltcp_die(ENOMEM, "calloc");
  int started = 0;
  for (int i = 0; i < nt; i++) {
    ti[i] = {i, dev, 0, count, iterations};
    int rc = pthread_create(&tid[started], nullptr, thread_recv_send, &ti[i]);
    if (rc) {
      errno = rc;
      perror("KOP_THREAD_CREATE");
      continue;
    }
    started++;
  }
  QELTCP_VERBOSE("... qel_ext_accept() loop\n");
  for (int n = 1; n <= count;) {
    sockaddr_in peer;
    int plen = sizeof peer;
    int rc = qel_ext_accept(l, reinterpret_cast<sockaddr*>(&peer), &plen, nullptr, &accepted[n]);
    if (rc) {
      errno = rc;
      perror("qel_ext_accept");
      continue;
    }
    n++;
    QELTCP_VERBOSE("... accepted connection #%d from %s\n", n, inadport_decimal(&peer));
  }
  // The end-of-test value, unless a receive thread took it first.
  for (;;) {
    if (admin_end) break;
    int v;
    qel_recv_info info;
    memset(&info, 0, sizeof info);
    int rc = qel_ext_recv(admin, QEL_RECV_NONBLOCK, &v, sizeof v, &info);
    if (rc == EAGAIN) continue;
    if (rc != 0) qeltcp_die(rc, "qel_ext_recv");
    break;
  }
  dont_stop = 0;
  printf("... joining all the threads\n");
  for (int i = 0; i < started; i++) pthread_join(tid[i], nullptr);
  qel_unbind(l);
  sleep(1);
  qel_close(dev);
  qeltcp_dashes();
  printf("End of the tests");
  fflush(stdout);
  free(ti);
  free(tid);
  free(accepted);
}

}  // namespace

int main(int argc, char** argv) {
  qeltcp_begin(kLetters, argc, argv, &args);
  qeltcp_must(qel_init(QEL_API_VERSION), "qel_init");
  if (qeltcp_verbose || !args.isserver)
    printf("Opening the device on %s", inadport_decimal(&args.local_sin));
  qel_device_t dev;
  // Every thread uses this endpoint: it is opened with its locks.
  qeltcp_must(qel_open(&args.local_sin.sin_addr, QEL_OPEN_THREAD_SAFE, &dev), "qel_open");
  if (args.isserver)
    server(dev);
  else
    client(dev);
  return 0;
}
