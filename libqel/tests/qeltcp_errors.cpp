// qeltcp_errors: walks the TCP channel interface through a fixed sequence of
// calls and checks each return code. The server (-s) and the client run the
// sequence in lock-step on two hosts: every server test listens on a port of
// its own and accepts the client's connection there; the client's sleeps
// give the server time to reach its accept. One line per check, so a run is
// a transcript that can be compared between builds.

#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qeltcp_common.h"

namespace {

// Main fills the shared payload, takes the local address from the options and runs one side of the
// sequence. The two sides never exchange test numbers: they agree only through matching ports,
// message lengths and sleeps, so a change on one side needs its counterpart on the other. CHECK
// prints a transcript line for a compared code, while must stays silent unless a step fails. Both
// end the process at the first mismatch. Tests share the global device, buffers and option values,
// and some carry a channel over into the next section.
const char kLetters[] = "Vshlt";
const char kProg[] = "qeltcp_errors";

constexpr int kTcp = QEL_BIND_STACK | QEL_BIND_TCP;          // 0x180
constexpr int kTcpReuse = kTcp | QEL_BIND_REUSE;              // 0x182
constexpr int kTcpReuseBcast = kTcpReuse | QEL_BIND_BROADCAST;  // 0x192

// How long a client retries a connection the server does not take yet.
constexpr int kConnectTries = 100;

// Filled once by main and only read afterwards; both sides send from its start.
char payload[9000];
// Each receive overwrites this from the start. The tests judge lengths and return codes, not the
// bytes.
char rbuf[9000];
testargs_t args;
in_addr local;
qel_device_t dev;  // the endpoint of the current tests

// ---- checks ----

void ok_line(int expected) { printf("[OK] Return code returned is %d\n", expected); }

// The [OK] line, or the [KO] line, perror(call) and status 1.
void check(int id, int expected, int actual, const char* call) {
  if (actual == expected) {
    ok_line(expected);
    return;
  }
  printf("[KO] %s:%d Return code should be %d and is %d\n", kProg, id, expected, actual);
  // Some checks pass -1 for a failed comparison, which is no errno value, so EINVAL takes its
  // place for perror.
  errno = actual > 0 ? actual : EINVAL;
  perror(call);
  exit(1);
}
// A macro, so that __LINE__ is that of the calling check and the [KO] text tells which one failed.
#define CHECK(expected, actual, call) check(__LINE__, (expected), (actual), (call))

// For steps that only prepare a check: success adds nothing to the transcript, so such a step can
// be added without changing it.
void must(int rc, const char* call) {
  if (rc != 0) qeltcp_die(rc, call);
}

// Printed in every run, while title and calling depend on the verbose switch. Transcripts are
// therefore comparable only between runs with the same verbosity.
void section(const char* name) {
  qeltcp_dashes();
  printf("%s\n", name);
}

void title(const char* t) { QELTCP_VERBOSE("%s\n", t); }

void calling(const char* call) { QELTCP_VERBOSE("... %s()\n", call); }

// The three-second pause that keeps the two sides in step.
void pause3() {
  QELTCP_VERBOSE("... sleep(3))\n");
  sleep(3);
}

// The address is taken in network order as it stands in in_addr, the port in host order.
sockaddr_in addr_port(const in_addr& a, int port) {
  sockaddr_in s;
  memset(&s, 0, sizeof s);
  s.sin_family = AF_INET;
  s.sin_addr = a;
  s.sin_port = htons(static_cast<uint16_t>(port));
  return s;
}

// Binds on whatever device dev names at the moment. The result is handed back unjudged, because
// some callers expect a refusal.
int bind_ch(int flags, int port, qel_channel_t* ch) {
  calling("qel_bind");
  if (qeltcp_verbose) {
    sockaddr_in s = addr_port(local, port);
    printf("... binding on %s (testport %d)\n", inadport_decimal(&s), port);
  }
  return qel_bind(dev, flags, port, nullptr, ch);
}

// ---- server ----

// The listener and the channel accepted on it.
struct Pair {
  qel_channel_t listener;
  qel_channel_t conn;
};

// A test whose client ends its connection at once (`brief`) may find it
// reset before the accept: the connection came and went, and there is no
// channel to go on with.
Pair pair_on(int flags, int port, void* context = nullptr, const char* listen_err = "qel_listen",
             bool brief = false) {
  Pair p;
  must(bind_ch(flags, port, &p.listener), "qel_bind");
  calling("qel_ext_listen");
  // listen_err is only the label perror prints if the listen fails; it has no effect on the call.
  must(qel_ext_listen(p.listener), listen_err);
  sockaddr_in peer;
  int len = sizeof peer;
  calling("qel_ext_accept");
  int rc = qel_ext_accept(p.listener, reinterpret_cast<sockaddr*>(&peer), &len, context, &p.conn);
  // Only a brief test may go on without a channel. The null conn tells unbind_pair and the caller
  // that there is nothing to receive on; in other tests the same code is an error and exits below.
  if (rc == ECONNABORTED && brief) {
    QELTCP_VERBOSE("... the connection was reset before its accept\n");
    p.conn = nullptr;
    return p;
  }
  must(rc, "qel_ext_accept");
  QELTCP_VERBOSE("... got TCP connection from %s\n", inadport_decimal(&peer));
  return p;
}

void unbind_pair(const Pair& p) {
  calling("qel_unbind");
  must(qel_unbind(p.listener), "qel_unbind");
  if (p.conn) must(qel_unbind(p.conn), "qel_unbind");
}

// Non-blocking receives on the endpoint until `bytes` of data have come
// (a stream may deliver one message in pieces); returns the calls made.
int recv_bytes(qel_recvmode mode, size_t size, int bytes, qel_recv_info* info) {
  int got = 0, calls = 0;
  while (got < bytes) {
    calls++;
    int rc = qel_recvfrom(dev, mode, rbuf, size, info);
    // Two answers mean that nothing has come yet: EAGAIN, or success with no length and no
    // channel. A zero length that does name a channel is the end of the connection and must not be
    // retried.
    if (rc == EAGAIN || (rc == 0 && info->msg_len == 0 && mode == QEL_RECV_NONBLOCK && !info->chan))
      continue;
    if (rc != 0) qeltcp_die(rc, "qel_recvfrom");
    if (info->msg_len == 0) {
      errno = ECONNRESET;
      perror("disconnection");
      exit(1);
    }
    // Pieces are added up: 500 bytes and then 277 satisfy a wait for 777. The size argument limits
    // one call, not the total.
    got += static_cast<int>(info->msg_len);
    QELTCP_VERBOSE("... received message of %dB from %s (rc %d)\n", static_cast<int>(info->msg_len),
                   inadport_decimal(&info->sin_from), rc);
  }
  return calls;
}

// Receives on the endpoint, skipping data, until a connection ends; unbinds
// the channel it names and returns it. `second`: the end of a second
// connection on one listener, whose channel is then unbound once more.
qel_channel_t until_disconnect(int* data_bytes, bool second = false) {
  for (;;) {
    qel_recv_info info;
    memset(&info, 0, sizeof info);
    int rc = qel_recvfrom(dev, QEL_RECV_NONBLOCK, rbuf, 1000, &info);
    // Errors and empty answers are both retried, so only the arrival of an end, or the harness
    // time-out, gets out of this loop.
    if (rc != 0 || !info.chan) continue;
    if (info.msg_len > 0) {
      if (data_bytes) *data_bytes += static_cast<int>(info.msg_len);
      QELTCP_VERBOSE("... received %dB from %s\n", static_cast<int>(info.msg_len),
                     inadport_decimal(&info.sin_from));
      continue;
    }
    QELTCP_VERBOSE(second ? "... got disconnected from %s (rc %d, channel %p - QEL-341)\n"
                          : "... got disconnected from %s (rc %d, channel %p)\n",
                   inadport_decimal(&info.sin_from), rc, static_cast<void*>(info.chan));
    // The caller gets back a channel that is already unbound; it serves only to check that a
    // second unbind is refused.
    must(qel_unbind(info.chan), "qel_unbind");
    return info.chan;
  }
}

// Runs the sections in the order the client expects. Up to the binding tests it works alone; from
// the accept on port 6888 onwards each accept waits for the client's matching connect.
void server() {
  qel_device_t first, other;
  section("init tests");
  CHECK(0, qel_init(4), "qel_init");
  CHECK(0, qel_open(&local, 0, &first), "qel_open");
  // This first endpoint stays open while others come and go, and is used again in the binding
  // tests.
  dev = first;
  CHECK(0, qel_open(&local, 0, &other), "qel_open");
  must(qel_close(other), "qel_close");
  CHECK(0, qel_open(&local, 0, &other), "qel_open");
  CHECK(0, qel_close(other), "qel_close");

  title("\n... qel_bind() for UDP, qel_getaddress");
  CHECK(0, qel_open(&local, 0, &dev), "qel_open");
  qel_channel_t ch;
  sockaddr_in sin;
  struct {
    int flags, port;
  } binds[] = {{0, 0}, {kTcp, 5000}, {kTcp, 0}};
  // Three binds, each read back with qel_getaddress: UDP on port 0, TCP on port 5000 and TCP on
  // port 0. With port 0 the printed address shows which port was assigned.
  for (auto& b : binds) {
    if (b.flags && b.port) title("\n... qel_bind(port 5000) for TCP, qel_getaddress");
    if (b.flags && !b.port) title("\n... qel_bind(port 0, autobind) for TCP, qel_getaddress");
    must(bind_ch(b.flags, b.port, &ch), "qel_bind");
    must(qel_getaddress(ch, &sin), "qel_getaddress");
    printf("local channel: %s\n", inadport_decimal(&sin));
    must(qel_unbind(ch), "qel_unbind");
    if (b.flags && b.port) sleep(1);
  }
  must(qel_close(dev), "qel_close");
  sleep(2);

  // The build's bind flags: single bits where each must be, apart where
  // each must be apart.
  section("flag tests");
  constexpr int flag_checks[] = {
      QEL_BIND_STACK == 0x80,
      QEL_BIND_TCP == 0x100,
      QEL_BIND_REUSE == 0x2,
      (QEL_BIND_STACK & QEL_BIND_TCP) != 0,
      (QEL_BIND_REUSE & QEL_BIND_BROADCAST) != 0,
      QEL_BIND_BROADCAST == 0x10,
      (QEL_BIND_STACK & (QEL_BIND_REUSE | QEL_BIND_BROADCAST)) != 0,
      (QEL_BIND_TCP & (QEL_BIND_REUSE | QEL_BIND_BROADCAST)) != 0};
  static_assert(sizeof flag_checks / sizeof flag_checks[0] == 8);
  // These lines print the value without comparing it, so a changed flag does not stop the run but
  // shows in the transcript. With the bits 0x80, 0x100, 0x2 and 0x10 they read 1 1 1 0 0 1 0 0.
  for (int v : flag_checks) ok_line(v);

  section("binding tests");
  title("\n... qel_bind() 0st test");
  // TCP without the stack is refused before the endpoint is looked at; the
  // endpoint passed is the first one, still open.
  dev = first;
  qel_channel_t a, b, c22;
  CHECK(EPROTONOSUPPORT, bind_ch(QEL_BIND_TCP, 5555, &a), "qel_bind");
  must(qel_open(&local, 0, &dev), "qel_open");
  title("\n... qel_bind 1() regular ");
  must(bind_ch(kTcp, 5556, &a), "qel_bind");
  title("\n... qel_bind 2() on port 0");
  CHECK(0, bind_ch(kTcp, 0, &b), "qel_bind");
  title("\n... qel_bind 3() on port 22");
  // Expects the refusal Linux gives an ordinary user for a port below 1024.
  CHECK(EACCES, bind_ch(kTcp, 22, &c22), "qel_bind");
  title("\n... qel_unbind 1() regular ");
  must(qel_unbind(a), "qel_unbind");
  title("\n... qel_unbind 2() double unbind ");
  must(qel_unbind(b), "qel_unbind");
  // The first unbind released the channel, so the same handle must now be refused rather than
  // accepted twice.
  CHECK(EINVAL, qel_unbind(b), "qel_unbind");
  QELTCP_VERBOSE("\n... 2x qel_bind 4th () on port %d (NOREUSE)\n", 5558);
  must(bind_ch(kTcp, 5558, &a), "qel_bind");
  // Neither bind has the reuse flag, so the second must fail while the first holds the port.
  CHECK(EADDRINUSE, bind_ch(kTcp, 5558, &b), "qel_bind");
  must(qel_unbind(a), "qel_unbind");
  // b names no live channel here: its earlier one was unbound and the bind to 5558 was refused.
  CHECK(EINVAL, qel_unbind(b), "qel_unbind");
  QELTCP_VERBOSE("\n... 2x qel_bind 5th () on port %d (REUSE_ADDR)\n", 5559);
  must(bind_ch(kTcpReuse, 5559, &a), "qel_bind");
  // Same steps as with port 5558, but with the reuse flag on both channels the second bind must
  // succeed.
  CHECK(0, bind_ch(kTcpReuse, 5559, &b), "qel_bind");
  QELTCP_VERBOSE("\n... qel_bind, qel_unbind, qel_bind 6th test () on port %d with REUSE\n", 6888);
  // Bind and unbind once, so that the bind below proves the port can be taken again straight after
  // its release.
  if (bind_ch(kTcpReuse, 6888, &a) == 0) must(qel_unbind(a), "qel_unbind");
  qel_channel_t l;
  CHECK(0, bind_ch(kTcpReuse, 6888, &l), "qel_bind");
  calling("qel_ext_listen");
  must(qel_ext_listen(l), "qel_ext_listen");
  sockaddr_in peer;
  int plen = sizeof peer;
  calling("qel_ext_accept");
  qel_channel_t conn;
  CHECK(0, qel_ext_accept(l, reinterpret_cast<sockaddr*>(&peer), &plen, nullptr, &conn), "qel_ext_accept");
  QELTCP_VERBOSE("... got TCP connection from %s\n", inadport_decimal(&peer));
  qel_recv_info info;
  memset(&info, 0, sizeof info);
  calling("spinning in qel_recvfrom");
  // Waits for the 777 bytes the client sends on this connection. In this mode a zero length counts
  // as a lost connection.
  recv_bytes(QEL_RECV_DEFAULT, 1000, 777, &info);
  calling("qel_sendto");
  // The reply goes to the address left in info by the last receive, so info may be cleared only
  // after this call. The client waits for these 55 bytes before it disconnects.
  must(qel_sendto(conn, &info.sin_from, payload, 55, 0), "qel_sendto");
  memset(&info, 0, sizeof info);
  int rc = qel_recvfrom(dev, QEL_RECV_BLOCK, rbuf, 1000, &info);
  // Success with length 0 is how the end of the connection shows. If data came instead, rc is 0
  // and EPROTO gives perror something to report.
  if (rc != 0 || info.msg_len != 0) {
    errno = rc ? rc : EPROTO;
    perror("disconnect");
    exit(1);
  }
  QELTCP_VERBOSE("... got disconnected from %s (rc %d)\n", inadport_decimal(&info.sin_from), rc);
  must(qel_unbind(l), "qel_unbind");
  must(qel_unbind(conn), "qel_unbind");

  section("disconnect tests");
  const char* const titles[] = {"\n... qel_disconnect 1 ()", "\n... qel_disconnect 2 ()",
                                "\n... qel_disconnect 3 ()", "\n... qel disconnect 4 ()"};
  // Ports 6000 to 6003 match the client's first four disconnect tests. The client closes right
  // after connecting, so each pair is brief and may come back without a connection.
  for (int t = 0; t < 4; t++) {
    title(titles[t]);
    Pair p = pair_on(kTcpReuseBcast, 6000 + t, nullptr, "qel_listen", true);
    if (t < 3 && p.conn) {
      memset(&info, 0, sizeof info);
      // The result is ignored: depending on timing the call finds nothing yet, or the end of the
      // connection.
      qel_recvfrom(dev, QEL_RECV_NONBLOCK, rbuf, 9000, &info);
    }
    unbind_pair(p);
    sleep(1);
  }
  title("\n... nothing to do for test5()");
  // The client only binds and unbinds in test 5, so the server just matches its pause.
  pause3();

  title("\n... qel_disconnect 6()");
  Pair p = pair_on(kTcpReuse, 5000);
  int data = 0;
  // The byte count is only shown in verbose output; the 555 bytes the client sends are not checked
  // here.
  until_disconnect(&data);
  QELTCP_VERBOSE("... %d bytes came before the end of the connection\n", data);
  calling("qel_ext_accept");
  // The length is passed by address and may have been changed by the previous accept, so it is set
  // again before each reuse.
  plen = sizeof peer;
  must(qel_ext_accept(p.listener, reinterpret_cast<sockaddr*>(&peer), &plen, nullptr, &conn),
       "qel_ext_accept");
  QELTCP_VERBOSE("... got TCP connection from %s\n", inadport_decimal(&peer));
  qel_channel_t gone = until_disconnect(nullptr, true);
  // until_disconnect has already unbound this channel, so another unbind must answer EINVAL.
  CHECK(EINVAL, qel_unbind(gone), "qel_unbind");
  // Both accepted channels were released by until_disconnect, which leaves only the listener.
  must(qel_unbind(p.listener), "qel_unbind");
  sleep(1);

  title("\n... disconnect test7()");
  p = pair_on(kTcpReuse, 5005);
  memset(&info, 0, sizeof info);
  recv_bytes(QEL_RECV_NONBLOCK, 1000, 222, &info);
  memset(&info, 0, sizeof info);
  rc = qel_recvfrom(dev, QEL_RECV_DEFAULT, rbuf, 1000, &info);
  if (rc != 0 || info.msg_len != 0) {
    errno = rc ? rc : EPROTO;
    perror("disconnection");
    exit(1);
  }
  QELTCP_VERBOSE("... got disconnected from %s (rc %d, channel %p)\n", inadport_decimal(&info.sin_from),
                 rc, static_cast<void*>(info.chan));
  // The ended channel has to be released here, because the accept below overwrites p.conn with the
  // second connection.
  must(qel_unbind(info.chan), "qel_unbind");
  plen = sizeof peer;
  calling("qel_ext_accept");
  must(qel_ext_accept(p.listener, reinterpret_cast<sockaddr*>(&peer), &plen, nullptr, &p.conn),
       "qel_ext_accept");
  // Takes the client's second message before the pair goes, so the reconnected stream is shown to
  // carry data.
  recv_bytes(QEL_RECV_NONBLOCK, 1000, 333, &info);
  unbind_pair(p);
  sleep(1);

  title("\n... qel_bind() 8th test");
  p = pair_on(kTcpReuse, 5006, nullptr, "qel_listen", true);
  unbind_pair(p);
  pause3();

  section("recv tests");
  // Static, so the pointer given to the accept stays valid for as long as the library may return
  // it.
  static char context[] = "MYCONTEXT";
  int calls, res;

  title("\n... recvfrom 1st test(blocking)");
  p = pair_on(kTcpReuse, 5055, context, "qel_olisten");
  for (calls = 0;;) {
    memset(&info, 0, sizeof info);
    rc = qel_recvfrom(dev, QEL_RECV_BLOCK, rbuf, 1000, &info);
    if (rc != 0) break;
    calls++;
    if (info.msg_len == 111 || info.msg_len == 0) break;
  }
  // A blocking receive has to deliver all 111 bytes in its first call; more calls or another
  // length become EBADF, which only marks the mismatch and does not come from the library.
  res = rc ? rc : (calls == 1 && info.msg_len == 111 ? 0 : EBADF);
  CHECK(0, res, "qel_recvfrom");
  res = info.chan_context && strcmp(static_cast<const char*>(info.chan_context), context) == 0 ? 0 : -1;
  QELTCP_VERBOSE("... was waiting for %s and got %s context\n", context,
                 info.chan_context ? static_cast<const char*>(info.chan_context) : "no");
  CHECK(0, res, "checking the context returned by recvfrom()");
  // Adds a transcript line with no call behind it; dropping it would make the transcript differ
  // from earlier ones.
  ok_line(0);
  qel_unbind(p.conn);
  qel_unbind(p.listener);

  title("\n... recvfrom 2d test(non-blocking)");
  p = pair_on(kTcpReuse, 5056, nullptr, "qel_olisten");
  for (calls = 1;; calls++) {
    memset(&info, 0, sizeof info);
    rc = qel_recvfrom(dev, QEL_RECV_NONBLOCK, rbuf, 1000, &info);
    if (rc == EAGAIN || (rc == 0 && info.msg_len == 0 && !info.chan)) continue;
    if (rc != 0 || info.msg_len == 222 || info.msg_len == 0) break;
  }
  QELTCP_VERBOSE("... %d tries, received %dB from %s\n", calls, static_cast<int>(info.msg_len),
                 inadport_decimal(&info.sin_from));
  // More than one call is required, as proof that the receive returned while nothing was there.
  // That holds because the client sleeps two seconds before it sends in the non-blocking tests.
  res = rc ? rc : (calls > 1 && info.msg_len == 222 ? 0 : EBADF);
  CHECK(0, res, "qel_recvfrom");
  ok_line(0);
  unbind_pair(p);

  // qel_ext_recv on the accepted channel: blocking once, non-blocking more.
  struct {
    const char* title;
    int port;
    qel_recvmode mode;
    unsigned size;
  } recvs[] = {{"\n... recv 3d test(blocking)", 5057, QEL_RECV_BLOCK, 333},
               {"\n... recvm 4th test(non-blocking)", 5058, QEL_RECV_NONBLOCK, 444}};
  // Port and size pair up with the client's loop: 5057 brings 333 bytes and 5058 brings 444.
  for (auto& r : recvs) {
    title(r.title);
    p = pair_on(kTcpReuse, r.port, nullptr, "qel_olisten");
    for (calls = 1;; calls++) {
      memset(&info, 0, sizeof info);
      calling("qel_ext_recv");
      rc = qel_ext_recv(p.conn, r.mode, rbuf, 1000, &info);
      if (rc == EAGAIN) continue;
      if (rc != 0 || info.msg_len == r.size || info.msg_len == 0) break;
    }
    QELTCP_VERBOSE("... %d tries, received %dB from %s\n", calls, static_cast<int>(info.msg_len),
                   inadport_decimal(&info.sin_from));
    bool blocking = r.mode == QEL_RECV_BLOCK;
    res = rc ? rc : (info.msg_len == r.size && (blocking ? calls == 1 : calls > 1) ? 0 : EBADF);
    CHECK(0, res, "qel_ext_recv");
    // The two modes differ in the transcript as well: the blocking test prints one more line and
    // checks its unbinds, the other ignores their results.
    if (blocking) {
      ok_line(0);
      unbind_pair(p);
    } else {
      qel_unbind(p.conn);
      qel_unbind(p.listener);
    }
  }

  // qel_ext_recvmsg on the endpoint: two slots, only the first with room.
  struct {
    const char* title;
    int port;
    qel_recvmode mode;
    unsigned size;
  } msgs[] = {{"\n... recvmsg 5d test(blocking)", 5059, QEL_RECV_BLOCK, 555},
              {"\n... recvmsg 6d test(non-blocking)", 5060, QEL_RECV_NONBLOCK, 666}};
  for (auto& m : msgs) {
    title(m.title);
    p = pair_on(kTcpReuse, m.port, nullptr, "qel_olisten");
    qel_recv_info slots[2];
    qel_recv_info* slotp[2] = {&slots[0], &slots[1]};
    int n = 0;
    for (calls = 1;; calls++) {
      // msg_len is the room on the way in and the received length on the way out, so the slots are
      // set up afresh for each try. The second slot stays zeroed and offers no buffer.
      memset(slots, 0, sizeof slots);
      slots[0].in_buffer = rbuf;
      slots[0].msg_len = 1000;
      calling("qel_ext_recvmsg");
      n = qel_ext_recvmsg(dev, m.mode, slotp, 2);
      // This call returns a count: negative is an error with its code in errno, 0 means nothing
      // came, and above 0 is the number of slots used.
      if (n < 0) break;
      if (n == 0) continue;
      if (m.mode == QEL_RECV_BLOCK || slots[0].msg_len == m.size || slots[0].msg_len == 0) break;
    }
    res = n < 0 ? errno : 0;
    if (n > 0) {
      QELTCP_VERBOSE("... %d tries, received %dB from %s\n", calls, static_cast<int>(slots[0].msg_len),
                     inadport_decimal(&slots[0].sin_from));
      bool blocking = m.mode == QEL_RECV_BLOCK;
      res = slots[0].msg_len == m.size && (blocking ? calls == 1 : calls > 1) ? 0 : EBADF;
    }
    CHECK(0, res, "qel_ext_recvmsg");
    // The non-blocking test runs last and keeps its pair bound, because the options tests below
    // work on that listener. The pair is unbound at their end.
    if (m.mode == QEL_RECV_BLOCK) {
      ok_line(0);
      unbind_pair(p);
    }
  }

  section("options tests");
  int v = 33;
  socklen_t vlen = sizeof v;
  calling("qel_ext_setchopt");
  CHECK(0, qel_ext_setchopt(p.listener, 0, 2, &v, sizeof v), "qel_ext_setchopt");
  // Cleared so that reading back 33 shows the call stored it, not that the old value was still
  // there.
  v = 0;
  calling("qel_ext_getchopt");
  rc = qel_ext_getchopt(p.listener, 0, 2, &v, &vlen);
  CHECK(0, rc ? rc : (v == 33 ? 0 : -1), "qel_ext_getchopt");
  vlen = sizeof v;
  qel_ext_getchopt(p.listener, 1, 8, &v, &vlen);
  QELTCP_VERBOSE("... option for the recv buffer is %dB\n", v);
  v = 33000;
  CHECK(0, qel_ext_setchopt(p.listener, 1, 8, &v, sizeof v), "qel_ext_setchopt");
  v = 0;
  vlen = sizeof v;
  rc = qel_ext_getchopt(p.listener, 1, 8, &v, &vlen);
  QELTCP_VERBOSE("... option for the recv buffer is now %dB\n", v);
  // Requires exactly 33000 back, so a library that rounds or doubles the size would fail here.
  CHECK(0, rc ? rc : (v == 33000 ? 0 : -1), "qel_ext_getchopt");
  v = 33;
  // An option number the library does not take must be refused with EOPNOTSUPP.
  CHECK(EOPNOTSUPP, qel_ext_setchopt(p.listener, 0, 33, &v, sizeof v), "qel_ext_setchopt");

  struct {
    const char* title;
    int flags, port, level, optname, expected;
  } kinds[] = {{"... qel_bind (UDP, HSTK) channel", QEL_BIND_STACK, 9001, 6, 1, EINVAL},
               {"... qel_bind (UDP, QUOR) channel", 0, 9000, 0, 2, EOPNOTSUPP}};
  // The options that are refused on these two UDP kinds must give the same code for reading and
  // for setting: EINVAL on the stack channel, EOPNOTSUPP on the adapter channel.
  for (auto& k : kinds) {
    title(k.title);
    qel_channel_t u;
    must(bind_ch(k.flags, k.port, &u), "qel_bind");
    v = 1;
    vlen = sizeof v;
    calling("qel_ext_getchopt");
    CHECK(k.expected, qel_ext_getchopt(u, k.level, k.optname, &v, &vlen), "qel_ext_getchopt");
    calling("qel_ext_setchopt");
    CHECK(k.expected, qel_ext_setchopt(u, k.level, k.optname, &v, sizeof v), "qel_ext_setchopt");
    qel_unbind(u);
  }
  qel_unbind(p.conn);
  qel_unbind(p.listener);

  section("close tests");
  title("\n... qel_close()");
  must(qel_close(dev), "qel_close");
}

// ---- client ----

// Connects ch to the server's test port; a server that is not listening yet
// (ECONNREFUSED) is tried again a while.
int connect_to(qel_channel_t ch, int port, qel_send_t* h, bool again = false) {
  sockaddr_in to = addr_port(args.remote_sin.sin_addr, port);
  QELTCP_VERBOSE(again ? "... TCP RE-connecting to %s (test port: %d)\n"
                       : "... TCP connecting to %s (test port: %d)\n",
                 inadport_decimal(&to), port);
  calling("qel_send_connect");
  int rc = ECONNREFUSED;
  // rc starts as ECONNREFUSED only to enter the loop. With 100 tries and 0.1 s before each but the
  // first, the sleeps add up to 9.9 s; any other result returns at once.
  for (int i = 0; i < kConnectTries && rc == ECONNREFUSED; i++) {
    if (i) usleep(100000);
    rc = qel_send_connect(ch, &to, 0, 0, h);
  }
  return rc;
}

// n may not exceed the 9000 bytes of payload; the largest used here is 888.
int send_n(qel_send_t h, int n, int flags = 0) {
  calling("qel_send");
  return qel_send(h, payload, static_cast<size_t>(n), flags);
}

int disconnect(qel_send_t h) {
  calling("qel_send_disconnect");
  return qel_send_disconnect(h);
}

int unbind(qel_channel_t ch) {
  calling("qel_unbind");
  return qel_unbind(ch);
}

// Follows the server's sections one for one. Sections with nothing to do still print their
// heading, which keeps the two transcripts alike in outline.
void client() {
  CHECK(0, qel_init(4), "qel_init");
  CHECK(0, qel_open(&local, 0, &dev), "qel_open");
  section("opening tests");
  QELTCP_VERBOSE("... Nothing to do on the client side\n");
  section("flag tests");
  QELTCP_VERBOSE("... Nothing to do on the client side\n");

  section("binding tests");
  title("\n... qel_bind 6th()");
  sleep(2);
  qel_channel_t ch, ch2;
  qel_send_t h, h2;
  must(bind_ch(kTcpReuseBcast, 6888, &ch), "qel_bind");
  sockaddr_in to = addr_port(args.remote_sin.sin_addr, 6888);
  calling("qel_send_connect");
  // The server binds this port only after its first tests.
  for (int i = 0; qel_send_connect(ch, &to, 0, 0, &h) != 0; i++)
    if (i > 20) usleep(100000);
  must(send_n(h, 777, QEL_SEND_NONBLOCK), "qel_send");
  qel_recv_info info;
  memset(&info, 0, sizeof info);
  calling("qel_ext_recv");
  // Waits for the server's 55-byte reply, so the disconnect below cannot overtake it.
  must(qel_ext_recv(ch, QEL_RECV_DEFAULT, rbuf, 1000, &info), "qel_ext_recv");
  QELTCP_VERBOSE("... received message of %dB from %s (rc %d)\n", static_cast<int>(info.msg_len),
                 inadport_decimal(&info.sin_from), 0);
  sleep(1);
  must(disconnect(h), "qel_send_disconnect");
  must(unbind(ch), "qel_unbind");
  sleep(1);
  QELTCP_VERBOSE("... bind()/unbind()/bind() test finished\n");

  section("disconnect tests");
  title("\n... qel_disconnect() 1st test");
  must(bind_ch(kTcpReuseBcast, 6000, &ch), "qel_bind");
  must(connect_to(ch, 6000, &h), "qel_send_connect");
  must(disconnect(h), "qel_send_disconnect");
  must(unbind(ch), "qel_unbind");
  pause3();
  // Tests 2 and 4 unbind a connected channel; its send handle is cut loose
  // then and only released afterwards (its answer does not matter).
  struct {
    const char* title;
    int port;
    bool disconnect_first;
  } plain[] = {{"\n... qel_disconnect() 2d test", 6001, false},
               {"\n... qel_disconnect() 3th test", 6002, true},
               {"\n... qel_disconnect() 4th test", 6003, false}};
  for (auto& t : plain) {
    title(t.title);
    must(bind_ch(kTcp, t.port, &ch), "qel_bind");
    must(connect_to(ch, t.port, &h), "qel_send_connect");
    if (t.disconnect_first) must(disconnect(h), "qel_send_disconnect");
    must(unbind(ch), "qel_unbind");
    if (!t.disconnect_first) qel_send_disconnect(h);
    pause3();
  }
  title("\n... qel_disconnect() 5th test()");
  // Covers a stack channel that is released without ever being connected; the server has no
  // listener for port 6004.
  must(bind_ch(kTcp, 6004, &ch), "qel_bind");
  must(unbind(ch), "qel_unbind");
  pause3();

  title("\n... qel_disconnect 6th test()");
  must(bind_ch(kTcpReuse, 5000, &ch), "qel_bind");
  must(connect_to(ch, 5000, &h), "qel_send_connect");
  CHECK(0, send_n(h, 555), "qel_send");
  sleep(1);
  must(disconnect(h), "qel_send_disconnect");
  // ch is still bound to port 5000 here, which is why both channels carry the reuse flag.
  must(bind_ch(kTcpReuse, 5000, &ch2), "qel_bind");
  CHECK(0, connect_to(ch2, 5000, &h2), "qel_send_connect");
  CHECK(0, send_n(h2, 888), "qel_send");
  must(disconnect(h2), "qel_send_disconnect");
  must(unbind(ch2), "qel_unbind");
  pause3();

  title("\n... qel_disconnect 7th test()");
  must(bind_ch(kTcp, 5005, &ch), "qel_bind");
  int rc;
  // Each round sleeps first and then goes through connect_to with its own retries. The loop has no
  // limit of its own and ends on any answer other than ECONNREFUSED.
  do {
    sleep(1);
    rc = connect_to(ch, 5005, &h);
  } while (rc == ECONNREFUSED);
  CHECK(0, send_n(h, 222), "qel_send");
  sleep(1);
  must(disconnect(h), "qel_send_disconnect");
  // The channel stays bound after the disconnect and can connect again; h is replaced by the
  // handle of the new connection.
  CHECK(0, connect_to(ch, 5005, &h, true), "qel_send_connect");
  CHECK(0, send_n(h, 333), "qel_send");
  must(disconnect(h), "qel_send_disconnect");
  must(unbind(ch), "qel_unbind");
  // The channel is gone, so EBADF is expected. It is not a code connect_to retries, so the answer
  // comes straight back.
  CHECK(EBADF, connect_to(ch, 5005, &h), "qel_send_connect");

  title("\n... qel_bind() 8th test");
  sleep(2);
  must(bind_ch(kTcp, 5006, &ch), "qel_bind");
  sleep(1);
  must(connect_to(ch, 5006, &h), "qel_send_connect");
  // Further handles on the connected channel: for its own peer, or for no
  // destination; another destination is refused.
  qel_send_t more = nullptr;
  QELTCP_VERBOSE("... TCP connecting to %s (test port: %d) to get a new handle\n",
                 inadport_decimal(&to), 5006);
  sockaddr_in same = addr_port(args.remote_sin.sin_addr, 5006);
  CHECK(0, qel_send_connect(ch, &same, 0, 0, &more), "qel_send_connect");
  CHECK(0, more ? 0 : -1, "qel_send_connect");
  // Set to null so that the next check sees a handle made by the next call, not the one from
  // before.
  more = nullptr;
  qel_send_connect(ch, nullptr, 0, 10, &more);
  CHECK(0, more ? 0 : -1, "qel_send_connect");
  sockaddr_in other_port = addr_port(args.remote_sin.sin_addr, 9999);
  // Same host but another port, and below the local address with the same port: either difference
  // makes it another destination.
  CHECK(EISCONN, qel_send_connect(ch, &other_port, 0, 0, &more), "qel_send_connect");
  sockaddr_in me = addr_port(local, 5006);
  CHECK(EISCONN, qel_send_connect(ch, &me, 0, 0, &more), "qel_send_connect");
  more = nullptr;
  // Asked once more to show that the two refusals left the connection usable.
  CHECK(0, qel_send_connect(ch, &same, 0, 0, &more), "qel_send_connect");
  CHECK(0, more ? 0 : -1, "qel_send_connect");
  disconnect(h);
  must(unbind(ch), "qel_unbind");
  pause3();

  section("recv tests");
  const char* const titles[] = {"\n... recvfrom 1st test(blocking)", "\n... recvfrom 2d test(nonblocking)",
                                "\n... recv 3d test(blocking)",      "\n... recv 4th test(non-blocking)",
                                "\n... recvmsg 5th test(blocking)",  "\n... recvmsg 6th test(non-blocking)"};
  sleep(2);
  for (int t = 0; t < 6; t++) {
    title(titles[t]);
    // Port and length both follow from t: for t = 3 they are 5058 and 111 * 4 = 444, as in the
    // server's tables.
    must(bind_ch(kTcp, 5055 + t, &ch), "qel_bind");
    must(connect_to(ch, 5055 + t, &h), "qel_send_connect");
    // Odd numbers are the server's non-blocking tests. The delay lets it find nothing at least
    // once, which its check on the number of calls demands.
    if (t % 2) sleep(2);
    send_n(h, 111 * (t + 1));
    if (t == 5)
      sleep(2);
    else
      pause3();
  }

  section("close tests");
  QELTCP_VERBOSE("... Nothing to do on the client side\n");
}

}  // namespace

int main(int argc, char** argv) {
  qeltcp_begin(kLetters, argc, argv, &args);
  // Has to be set before either side starts, since both open their devices on it.
  local = args.local_sin.sin_addr;
  for (size_t i = 0; i < sizeof payload; i++) payload[i] = static_cast<char>('a' + i % 26);
  if (args.isserver)
    server();
  else
    client();
  // A failed check exits inside server() or client(), so the closing text appears only after the
  // whole sequence has run.
  qeltcp_dashes();
  printf("End of the tests");
  fflush(stdout);
  return 0;
}
