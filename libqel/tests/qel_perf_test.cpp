// qel_perf_test: the datagram library against the kernel's UDP path between
// two hosts. A receiver (-s) and a sender agree on their ports over a TCP
// control connection, then run a matrix of unicast round trips (kernel or
// library on each side), multicast round trips sent by the library, and a
// check that the library's UDP checksums pass the receiver's kernel for
// every length and buffer alignment. Only the sender prints measurements.

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <stddef.h>

#include "qel.h"
#include "qeltest_common.h"

namespace {

// Runs ping-pong exchanges between two hosts that keep in step through matching loops and the
// shared state in T. main first opens the kernel socket and the library channel and joins the
// multicast group, because test_init_connection then tells the peer those ports and addresses. The
// phases follow in the same order on both hosts: the sender transmits and waits, the receiver
// waits and answers. A message number in each datagram shows when a different one arrived. The
// iteration count is not exchanged, so both programs must be started with the same -i value.
const char kLetters[] = "iVYpPhls";

const char kDesc[] =
    "Description:\n\tqel_perf_test\n\tMeasures the point-to-point RTT latency of QEL.\n\tBy "
    "default, this program also runs a test over multicast UDP.\n\tIf specified, a short parallel "
    "I/O test will be run as well.\n\nExample:\n\t[server]\n\t\t./qel_perf_test -s -l "
    "192.168.1.1 -P 3333 -i 10000 -V\n\n\t[client]\n\t\t./qel_perf_test -h 192.168.1.1 -p 3333 "
    "-l 192.168.1.2 -i 10000 -V";

// The letter must match the load_arg('Y', 0) call in main, and the number of rows must match the
// count given to add_args. The default "0" goes through atoi there and leaves the PIO test off.
const arg_t kUserArgs[] = {
    {'Y', "pioperf", "\n\t\tRun a short PIO performance test.", 0, "0", nullptr, set_true},
};

enum MsgType : uint16_t { MSG_INFO = 1, MSG_SYNC = 2, MSG_DATA = 3 };

// Control and data message; the _be fields travel in network order, the
// others in host order.
struct test_msg {
  // Sent without byte swapping, as are test_num and iter, so the two hosts must have the same byte
  // order for the type and number comparisons to hold.
  uint16_t msg_type;
  uint16_t test_num;
  union {
    struct {
      uint32_t ipaddr_be32;
      uint16_t udp_dport_be16;
      uint16_t qel_dport_be16;
      uint32_t udp_mcast_ipaddr_be32;
      uint32_t qel_mcast_ipaddr_be32;
    } info;
    // Shares its storage with info.ipaddr_be32. Type, test_num and iter together fill the first 8
    // bytes, which is why the length checks on received data ask for 8 and not for the whole
    // structure.
    uint32_t iter;
  };
  uint32_t _pad;
};
// The structure is sent as raw memory, so its layout is the wire format. These assertions stop the
// build if a change moves a field: 4 bytes of header, 16 of union and 4 of padding make 24.
static_assert(sizeof(test_msg) == 24);
static_assert(offsetof(test_msg, info.ipaddr_be32) == 4);
static_assert(offsetof(test_msg, info.udp_dport_be16) == 8);
static_assert(offsetof(test_msg, info.qel_dport_be16) == 10);
static_assert(offsetof(test_msg, info.udp_mcast_ipaddr_be32) == 12);
static_assert(offsetof(test_msg, info.qel_mcast_ipaddr_be32) == 16);
static_assert(offsetof(test_msg, iter) == 4);
static_assert(offsetof(test_msg, _pad) == 20);

enum test_mode { SEND_UDP = 0, SEND_QEL = 1, RECV_UDP = 2, RECV_QEL = 3 };
// Indexed by test_mode, so the order must follow the enum values. The trailing blanks keep the
// result columns aligned.
const char* const kModeNames[] = {"kern sendto  ", "qel send     ", "kern recvfrom", "qel recvfrom "};

// Both hosts use the same pair: each sends by the send method and receives by the recv method. A
// round trip therefore crosses the same combination twice, which lets the elapsed time be halved.
struct TestPair {
  test_mode send, recv;
};
const TestPair all_tests[] = {
    {SEND_UDP, RECV_UDP}, {SEND_QEL, RECV_UDP}, {SEND_UDP, RECV_QEL}, {SEND_QEL, RECV_QEL}};
// Payload lengths in bytes. The ping-pong phases write a test_msg header into the buffer whatever
// the size, so a length under 8 would cut off the message number.
const int all_sizes[] = {32, 80, 200, 1024, 1400};
const char kGroup[] = "224.1.1.1";
// Must hold the largest datagram plus its shift in checksum_check: 1400 + 7 extra bytes at offset
// 7 ends at 1414.
constexpr size_t kBufferSize = 2048;

// Being a global, T starts out all zero, and several fields rely on that: zero in an address or
// library port means not known or not available, and a null hsend means there is no handle to
// release.
struct test_info {
  bool i_am_sender;
  bool verbose;
  int iterations;
  uint32_t ip_mine_be32;
  uint32_t ip_peer_be32;
  struct {
    int fd;
    bool am_connected;
    uint16_t tcp_dport_be16;
    uint16_t tcp_sport_be16;
  } tcp;
  struct {
    int fd;
    struct sockaddr_in sin;
    // In both the udp and qel groups, sport is this host's own bound port and dport is the peer's,
    // learned in test_init_connection.
    uint16_t udp_dport_be16;
    uint16_t udp_sport_be16;
    // Zero means the receiver did not join by this path, and multicast_round_trips then leaves the
    // mode out. The sender copies the receiver's value, so both hosts choose the same modes.
    uint32_t ip_mcast_be32;
  } udp;
  struct {
    qel_device_t hdev;
    qel_channel_t hchan;
    qel_send_t hsend;
    uint16_t udp_sport_be16;
    uint16_t udp_dport_be16;
    uint32_t ip_mcast_be32;
  } qel;
  bool reported_drop;
  bool reported_mcast_drop;
};

test_info T;

[[noreturn]] void socket_failure(int line) {
  fprintf(stderr, "Socket Failure at line %d: %s\n", line, strerror(errno));
  exit(255);
}

[[noreturn]] void die_perror(const char* what) {
  perror(what);
  exit(255);
}

// Address and port must already be in network order. It also fills local addresses for bind, where
// port 0 asks the kernel to pick one.
void set_dest(struct sockaddr_in* sin, uint32_t ip_be32, uint16_t port_be16) {
  memset(sin, 0, sizeof *sin);
  sin->sin_family = AF_INET;
  sin->sin_addr.s_addr = ip_be32;
  sin->sin_port = port_be16;
}

// A send handle is tied to one destination, so each change of peer port or group needs a new one.
// The old handle is released first, and the pointer is cleared so that it does not refer to a
// disconnected handle while the new connect runs.
void new_send_handle(const struct sockaddr_in& dest) {
  if (T.qel.hsend) qel_send_disconnect(T.qel.hsend);
  T.qel.hsend = nullptr;
  QELTEST_CHECK(qel_send_connect(T.qel.hchan, &dest, 0, 0, &T.qel.hsend));
}

// Binds to port 0 and reads the chosen port back with getsockname. main derives the library's port
// from it and the peer is told the number, so this must run before both steps.
void test_new_udpsock() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) die_perror("socket");
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    die_perror("test_sync setsockopt");
  struct sockaddr_in sin;
  set_dest(&sin, htonl(INADDR_ANY), 0);
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin) != 0) die_perror("bind");
  socklen_t len = sizeof sin;
  if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&sin), &len) != 0)
    die_perror("getsockname");
  T.udp.fd = fd;
  T.udp.sin = sin;
  T.udp.udp_sport_be16 = sin.sin_port;
}

// ---- control connection ------------------------------------------------------

void read_msg(test_msg* m, const char* what_on_error) {
  // TCP is a byte stream and may deliver a message in pieces; MSG_WAITALL collects the full 24
  // bytes. A count that is still short, including 0 when the peer has closed, ends the program.
  ssize_t n = recv(T.tcp.fd, m, sizeof *m, MSG_WAITALL);
  if (n < 0) die_perror(what_on_error);
  if (n != static_cast<ssize_t>(sizeof *m)) {
    fprintf(stderr, "unexpected message length in INIT message\n");
    exit(255);
  }
}

// A barrier over TCP: the sender writes first and waits, while the receiver reads and echoes the
// same message. Neither host leaves before the other has arrived, so both must make the same
// number of calls in the same order.
void test_sync() {
  test_msg m;
  memset(&m, 0, sizeof m);
  if (T.i_am_sender) {
    m.msg_type = MSG_SYNC;
    if (send(T.tcp.fd, &m, sizeof m, 0) != static_cast<ssize_t>(sizeof m))
      die_perror("test_sync:send()");
    if (recv(T.tcp.fd, &m, sizeof m, MSG_WAITALL) != static_cast<ssize_t>(sizeof m))
      die_perror("test_sync:recv()");
  } else {
    if (recv(T.tcp.fd, &m, sizeof m, MSG_WAITALL) != static_cast<ssize_t>(sizeof m))
      die_perror("test_sync:recv()");
    if (send(T.tcp.fd, &m, sizeof m, 0) != static_cast<ssize_t>(sizeof m))
      die_perror("test_sync:send()");
  }
}

void test_init_connection(const testargs_t& a) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) die_perror("socket()");
  int one = 1;
  // The control messages are tiny and each waits for an answer, so they should go out at once
  // instead of being held back to be merged with later data.
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
    die_perror("test_init setsockopt TCP_NODELAY");
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) die_perror("setsockopt");
  struct sockaddr_in local;
  set_dest(&local, T.ip_mine_be32, htons(static_cast<uint16_t>(a.localport)));
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&local), sizeof local) != 0) die_perror("bind()");
  socklen_t len = sizeof local;
  if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&local), &len) != 0)
    die_perror("getsockname()");
  T.tcp.tcp_sport_be16 = local.sin_port;

  if (T.i_am_sender) {
    struct sockaddr_in peer;
    set_dest(&peer, T.ip_peer_be32, htons(static_cast<uint16_t>(a.port)));
    T.tcp.tcp_dport_be16 = peer.sin_port;
    for (int attempt = 1;; attempt++) {
      if (connect(fd, reinterpret_cast<struct sockaddr*>(&peer), sizeof peer) == 0) break;
      // Only a refused connection is retried, since it can mean that the receiver is not listening
      // yet. Ten attempts with nine half-second pauses give it about 4.5 seconds to start; another
      // error ends the program at once.
      if (errno != ECONNREFUSED) die_perror("connect to receiver");
      if (attempt == 10) {
        fprintf(stderr, "Couldn't connect to receiver at %s:%d\n", a.remote_addr, a.port);
        fputs("connect()\n", stderr);
        exit(255);
      }
      usleep(500000);
    }
    T.tcp.fd = fd;
  } else {
    if (listen(fd, 10) != 0) die_perror("listen()");
    printf("Receiver is listening for initial connect at %s:%d (udp_port=%d, ", a.local_addr,
           a.localport, ntohs(T.udp.udp_sport_be16));
    if (T.qel.udp_sport_be16)
      printf("qel_port=%d)\n", ntohs(T.qel.udp_sport_be16));
    else
      printf("qel is not available)\n");
    struct sockaddr_in peer;
    socklen_t plen = sizeof peer;
    int conn = accept(fd, reinterpret_cast<struct sockaddr*>(&peer), &plen);
    if (conn < 0) die_perror("accept()");
    // One sender is served per run, so the listening socket is no longer needed once the
    // connection exists.
    close(fd);
    T.tcp.fd = conn;
    T.tcp.tcp_dport_be16 = peer.sin_port;
  }
  T.tcp.am_connected = true;

  test_msg mine;
  memset(&mine, 0, sizeof mine);
  mine.msg_type = MSG_INFO;
  mine.info.ipaddr_be32 = T.ip_mine_be32;
  mine.info.udp_dport_be16 = T.udp.udp_sport_be16;
  mine.info.qel_dport_be16 = T.qel.udp_sport_be16;
  mine.info.udp_mcast_ipaddr_be32 = T.udp.ip_mcast_be32;
  mine.info.qel_mcast_ipaddr_be32 = T.qel.ip_mcast_be32;
  test_msg theirs;
  auto send_info = [&] {
    if (send(T.tcp.fd, &mine, sizeof mine, 0) != static_cast<ssize_t>(sizeof mine))
      die_perror("send MSG_INFO");
  };
  // The order is mirrored: the sender speaks first and the receiver answers after reading. If both
  // began with read_msg, each would wait for the other for ever.
  if (T.i_am_sender) {
    send_info();
    read_msg(&theirs, "recv()");
  } else {
    read_msg(&theirs, "recv()");
    send_info();
  }
  if (theirs.msg_type != MSG_INFO) {
    fprintf(stderr, "unexpected message length in INIT message\n");
    exit(255);
  }
  T.udp.udp_dport_be16 = theirs.info.udp_dport_be16;
  T.qel.udp_dport_be16 = theirs.info.qel_dport_be16;
  // The sender has the peer address from its command line. The receiver still has zero here and
  // takes the address the sender reports, which is later the destination of its replies.
  if (!T.ip_peer_be32) T.ip_peer_be32 = theirs.info.ipaddr_be32;
  // Only the receiver joins groups, so its values are the ones that count. A zero copied here
  // makes the sender skip the same mode as the receiver.
  if (T.i_am_sender) {
    T.udp.ip_mcast_be32 = theirs.info.udp_mcast_ipaddr_be32;
    T.qel.ip_mcast_be32 = theirs.info.qel_mcast_ipaddr_be32;
  }
  if (T.verbose)
    printf("%s is %x -> %x, udp %d->%d, qel %d->%d\n", T.i_am_sender ? "Sender  " : "Receiver",
           ntohl(T.ip_mine_be32), ntohl(T.ip_peer_be32), ntohs(T.udp.udp_sport_be16),
           ntohs(T.udp.udp_dport_be16), ntohs(T.qel.udp_sport_be16), ntohs(T.qel.udp_dport_be16));
}

// ---- one step of a round trip ---------------------------------------------------

void report_mismatch(bool multicast) {
  bool& reported = multicast ? T.reported_mcast_drop : T.reported_drop;
  if (reported) return;
  reported = true;
  if (multicast)
    printf("At least one UDP multicast packet was dropped, test yet handle dropped packets\n");
  else
    printf("At least one UDP packet was dropped, test yet handle dropped packets\n");
}

// Receives one datagram by the library; false when it is not the expected one.
bool qel_recv_one(char* buffer, uint32_t expected, bool check) {
  qel_recv_info info;
  memset(&info, 0, sizeof info);
  QELTEST_CHECK(qel_recvfrom(T.qel.hdev, QEL_RECV_DEFAULT, buffer, kBufferSize, &info));
  if (!check) return true;
  if (info.msg_len < 8) {
    fprintf(stderr, "Message is smaller than test_msg..\n");
    exit(255);
  }
  const test_msg* m = reinterpret_cast<const test_msg*>(buffer);
  return m->msg_type == MSG_DATA && m->iter == expected;
}

// Receives one datagram on the kernel socket; false when the number differs.
bool udp_recv_one(char* buffer, uint32_t expected) {
  ssize_t n = recvfrom(T.udp.fd, buffer, kBufferSize, 0, nullptr, nullptr);
  if (n < 0) socket_failure(__LINE__);
  return reinterpret_cast<const test_msg*>(buffer)->iter == expected;
}

// Performs one half of a ping-pong step. dest and len matter only to the kernel send: the library
// send takes its destination from T.qel.hsend, which must already be connected to the same
// address, and the receives use kBufferSize as their limit.
void test_pingpong_op(test_mode method, const struct sockaddr_in& dest, char* buffer, size_t len,
                      uint32_t iteration) {
  switch (method) {
    case SEND_UDP:
      if (sendto(T.udp.fd, buffer, len, 0, reinterpret_cast<const struct sockaddr*>(&dest),
                 sizeof dest) < 0)
        socket_failure(__LINE__);
      break;
    case SEND_QEL:
      QELTEST_CHECK(qel_send(T.qel.hsend, buffer, len, 0));
      break;
    case RECV_UDP:
      if (!udp_recv_one(buffer, iteration)) report_mismatch(false);
      break;
    case RECV_QEL:
      if (!qel_recv_one(buffer, iteration, true)) report_mismatch(false);
      break;
  }
}

double seconds_between(const struct timeval& a, const struct timeval& b) {
  // The microsecond difference may be negative and then corrects the seconds: from 10 s 900000 us
  // to 12 s 100000 us gives 2 - 0.8 = 1.2 s.
  return static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_usec - a.tv_usec) / 1e6;
}

// ---- phases ------------------------------------------------------------------------

void unicast_matrix() {
  static char sbuf[kBufferSize];
  static char rbuf[kBufferSize];
  bool printed = false;
  // Each host knows its own port and the peer's, so both reach the same answer and skip the same
  // pairs. Skipping on one side only would put the test_sync calls out of step.
  bool both_libraries = T.qel.udp_sport_be16 && T.qel.udp_dport_be16;
  for (int size : all_sizes) {
    for (const TestPair& pair : all_tests) {
      if ((pair.send == SEND_QEL || pair.recv == RECV_QEL) && !both_libraries) continue;
      test_sync();
      memset(sbuf, 0, sizeof sbuf);
      reinterpret_cast<test_msg*>(sbuf)->msg_type = MSG_DATA;
      // After this fill an untouched buffer has 0xAAAAAAAA as its number, which is larger than any
      // positive int iteration count, so old contents cannot pass for the expected message.
      memset(rbuf, 0xAA, sizeof rbuf);
      struct sockaddr_in dest;
      set_dest(&dest, T.ip_peer_be32,
               pair.recv == RECV_UDP ? T.udp.udp_dport_be16 : T.qel.udp_dport_be16);
      if (pair.send == SEND_QEL) new_send_handle(dest);
      if (T.verbose && T.i_am_sender)
        printf("Running test %s -> %s to receiver %s:%d\n", kModeNames[pair.send],
               kModeNames[pair.recv], inet_ntoa(dest.sin_addr), ntohs(dest.sin_port));
      if (T.verbose && !T.i_am_sender && pair.recv == RECV_QEL) {
        struct in_addr mine = {T.ip_mine_be32};
        printf("Running qel receiver test with filter %s:%d\n", inet_ntoa(mine),
               ntohs(T.qel.udp_sport_be16));
      }
      struct timeval t0, t1;
      gettimeofday(&t0, nullptr);
      // Numbers start at 1, so a zeroed message never matches. The receiver counts along by itself
      // instead of copying the number it received, which is how both sides notice a gap.
      for (uint32_t i = 1; i <= static_cast<uint32_t>(T.iterations); i++) {
        test_msg* m = reinterpret_cast<test_msg*>(sbuf);
        if (T.i_am_sender) {
          m->iter = i;
          test_pingpong_op(pair.send, dest, sbuf, static_cast<size_t>(size), i);
          test_pingpong_op(pair.recv, dest, rbuf, static_cast<size_t>(size), i);
        } else {
          test_pingpong_op(pair.recv, dest, rbuf, static_cast<size_t>(size), i);
          m->iter = i;
          test_pingpong_op(pair.send, dest, sbuf, static_cast<size_t>(size), i);
        }
      }
      gettimeofday(&t1, nullptr);
      if (T.i_am_sender) {
        if (!printed) printf("\n");
        printed = true;
        double s = seconds_between(t0, t1);
        printf("%-12s -> %-12s: size=%4d bytes, iters=%6d, elapsed=%3.3f s, latency=%4.3f us\n",
               kModeNames[pair.send], kModeNames[pair.recv], size, T.iterations, s,
               s * 1e6 / (2.0 * T.iterations));
      }
    }
  }
}

// Only the outward trip is multicast; the reply goes by unicast to the sender's library port.
// There is no test_sync here, so the strict alternation of send and receive alone keeps the hosts
// together, and both must go through the same modes and sizes.
void multicast_round_trips() {
  static char sbuf[kBufferSize];
  static char rbuf[kBufferSize];
  test_mode modes[2];
  int n = 0;
  if (T.udp.ip_mcast_be32) modes[n++] = RECV_UDP;
  if (T.qel.ip_mcast_be32) modes[n++] = RECV_QEL;
  for (int k = 0; k < n; k++) {
    test_mode mode = modes[k];
    struct sockaddr_in dest;
    if (T.i_am_sender) {
      // Group and port must come from the same path, because the kernel socket and the library
      // channel are separate members, each on its own port.
      set_dest(&dest, mode == RECV_UDP ? T.udp.ip_mcast_be32 : T.qel.ip_mcast_be32,
               mode == RECV_UDP ? T.udp.udp_dport_be16 : T.qel.udp_dport_be16);
      if (k == 0) printf("\n");
      printf("Starting qel send mcast pingpong to group %s in %s receive mode\n",
             inet_ntoa(dest.sin_addr), mode == RECV_UDP ? "kernel" : "qel");
    } else {
      set_dest(&dest, T.ip_peer_be32, T.qel.udp_dport_be16);
    }
    new_send_handle(dest);
    for (int size : all_sizes) {
      memset(sbuf, 0, sizeof sbuf);
      test_msg* m = reinterpret_cast<test_msg*>(sbuf);
      m->msg_type = MSG_DATA;
      struct timeval t0, t1;
      gettimeofday(&t0, nullptr);
      for (uint32_t i = 1; i <= static_cast<uint32_t>(T.iterations); i++) {
        if (T.i_am_sender) {
          m->iter = i;
          QELTEST_CHECK(qel_send(T.qel.hsend, sbuf, static_cast<size_t>(size), 0));
          // The reply serves only to complete the timed round trip, so its contents are not
          // checked. The receiver does check the multicast datagrams.
          qel_recv_one(rbuf, i, false);
        } else {
          bool good;
          if (mode == RECV_UDP) {
            ssize_t got = recvfrom(T.udp.fd, rbuf, kBufferSize, 0, nullptr, nullptr);
            if (got < 0) socket_failure(__LINE__);
            const test_msg* r = reinterpret_cast<const test_msg*>(rbuf);
            good = got >= 8 && r->msg_type == MSG_DATA && r->iter == i;
          } else {
            qel_recv_info info;
            memset(&info, 0, sizeof info);
            QELTEST_CHECK(qel_recvfrom(T.qel.hdev, QEL_RECV_DEFAULT, rbuf, kBufferSize, &info));
            const test_msg* r = reinterpret_cast<const test_msg*>(rbuf);
            good = info.msg_len >= 8 && r->msg_type == MSG_DATA && r->iter == i;
          }
          if (!good) report_mismatch(true);
          m->iter = i;
          QELTEST_CHECK(qel_send(T.qel.hsend, sbuf, static_cast<size_t>(size), 0));
        }
      }
      gettimeofday(&t1, nullptr);
      if (T.i_am_sender) {
        double s = seconds_between(t0, t1);
        printf("multicast qel send -> multicast %-12s receive: size=%4d bytes, iters=%6d, "
               "elapsed=%3.3f s, latency=%4.3f us\n",
               kModeNames[mode], size, T.iterations, s, s * 1e6 / (2.0 * T.iterations));
      }
    }
  }
}

// The kernel drops a UDP datagram whose checksum is wrong before recvfrom sees it, so the arrival
// of the expected number shows that the library's sum was accepted. Both directions go from the
// library to the peer's kernel socket, and each message is answered before the next one is sent.
void checksum_check() {
  static char sbuf[kBufferSize];
  static char rbuf[kBufferSize];
  test_sync();
  struct sockaddr_in dest;
  set_dest(&dest, T.ip_peer_be32, T.udp.udp_dport_be16);
  new_send_handle(dest);
  // Runs on across all sizes, with 8 offsets times 8 lengths giving 64 messages per size. Both
  // hosts advance it in the same loops, so a message left over from an earlier case does not
  // match.
  uint32_t number = 0;
  int earlier = 0;  // messages of the sizes before this one
  bool printed = false;
  for (int size : all_sizes) {
    if (size < static_cast<int>(sizeof(test_msg))) {
      if (T.i_am_sender) printf("qel udp chksum skipping test for length %d, too small\n", size);
      continue;
    }
    if (T.i_am_sender) {
      if (!printed) printf("\n");
      printed = true;
      printf("qel udp cksum for lengths [%d..%d] at alignment offsets [0..7]\n", size, size + 7);
    }
    // Eight consecutive start offsets reach every alignment modulo 8, whatever the address of
    // sbuf. The eight lengths likewise cover every remainder at the end of the data.
    for (int o = 0; o < 8; o++) {
      for (int k = 0; k < 8; k++) {
        int len = size + k;
        ++number;
        if (T.i_am_sender) {
          char* at = sbuf + o;
          test_msg m;
          memset(&m, 0, sizeof m);
          m.msg_type = MSG_DATA;
          m.iter = number;
          // The header is built in an aligned local and copied, because sbuf + o may not be
          // suitably aligned for a test_msg.
          memcpy(at, &m, sizeof m);
          for (int j = 0; j < len - static_cast<int>(sizeof m); j++)
            at[sizeof m + static_cast<size_t>(j)] =
                static_cast<char>((65 * k + earlier + 16 * o + 1 + j) % 256);
          QELTEST_CHECK(qel_send(T.qel.hsend, at, static_cast<size_t>(len), 0));
          if (!udp_recv_one(rbuf, number)) report_mismatch(false);
        } else {
          if (!udp_recv_one(rbuf, number)) report_mismatch(false);
          test_msg m;
          memset(&m, 0, sizeof m);
          m.msg_type = MSG_DATA;
          m.iter = number;
          memcpy(sbuf, &m, sizeof m);
          QELTEST_CHECK(qel_send(T.qel.hsend, sbuf, sizeof m, 0));
        }
      }
    }
    earlier += 64;
  }
  // Holds both hosts until the last reply has been handled, before main leaves the groups and
  // closes the connection and the device.
  test_sync();
}

}  // namespace

int main(int argc, char** argv) {
  testargs_t args;
  memset(&args, 0, sizeof args);
  // The extra option and the description have to be registered before test_parseargs goes through
  // the command line.
  add_args(kUserArgs, 1, "user");
  add_desc(kDesc);
  test_parseargs(kLetters, argc, argv, &args);
  T.i_am_sender = !args.isserver;
  T.verbose = args.verbose;
  T.iterations = args.iterations;

  struct in_addr a;
  if (T.i_am_sender) {
    if (args.port < 1024 || args.port > 65535 || !args.remote_addr ||
        !inet_aton(args.remote_addr, &a)) {
      fprintf(stderr, "Cannot parse this remote address <ip:port> %s:%d\n",
              args.remote_addr ? args.remote_addr : "", args.port);
      exit(255);
    }
    T.ip_peer_be32 = a.s_addr;
  }
  if (args.localport < 1024 || args.localport > 65535 || !args.local_addr ||
      !inet_aton(args.local_addr, &a)) {
    fprintf(stderr, "Cannot parse this local address <ip:port> %s:%d\n",
            args.local_addr ? args.local_addr : "", args.localport);
    exit(255);
  }
  T.ip_mine_be32 = a.s_addr;

  test_new_udpsock();

  int rc = qel_init(QEL_API_VERSION);
  if (rc != 0) {
    // The library returns an error number instead of setting errno, so it is stored there for
    // perror to print.
    errno = rc;
    perror("qel_init");
    exit(1);
  }
  // The variable a was used for the remote address earlier, but the last inet_aton stored the
  // local one, so the device is opened on this host's interface.
  rc = qel_open(&a, 0, &T.qel.hdev);
  if (rc != 0) {
    fprintf(stderr, "QEL interface not available for IP %s: %s\n", args.local_addr, strerror(rc));
    exit(255);
  }
  // The library takes the port after the kernel socket's, for example 40001 next to 40000, so the
  // two receive paths on this host stay apart. qel_bind is given the number in host order, while T
  // keeps it in network order.
  int qel_port = ntohs(T.udp.udp_sport_be16) + 1;
  QELTEST_CHECK(qel_bind(T.qel.hdev, 0, qel_port, nullptr, &T.qel.hchan));
  T.qel.udp_sport_be16 = htons(static_cast<uint16_t>(qel_port));

  const char* pio = load_arg('Y', 0);
  if (pio && atoi(pio)) {
    const uint32_t sizes[] = {32, 128, 768, 1500};
    // Needs no peer, so it runs before the control connection is set up and cannot disturb the
    // timed phases. Four sizes, each without and with the checksum, give eight lines.
    for (int csum = 0; csum < 2; csum++) {
      for (uint32_t size : sizes) {
        uint32_t lat = 0, bw = 0;
        QELTEST_CHECK(qel__piocopy_test(T.qel.hdev, 1000, size, csum, &lat, &bw));
        printf("iters=%5d, size=%4d, csum=%s lat=%5d nsec, BW=%5d MB/s\n", 1000,
               static_cast<int>(size), csum ? "yes" : "no ", static_cast<int>(lat),
               static_cast<int>(bw));
      }
    }
  }

  struct ip_mreq mreq;
  memset(&mreq, 0, sizeof mreq);
  inet_aton(kGroup, &mreq.imr_multiaddr);
  mreq.imr_interface.s_addr = T.ip_mine_be32;
  if (!T.i_am_sender) {
    // A failed kernel join is only reported: the address in T stays zero and both hosts leave out
    // the kernel receive mode. The joins must come before test_init_connection, which sends these
    // addresses to the sender.
    if (setsockopt(T.udp.fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0)
      fprintf(stderr, "Can't join UDP mcast group: %s\n", strerror(errno));
    else
      T.udp.ip_mcast_be32 = mreq.imr_multiaddr.s_addr;
    QELTEST_CHECK(qel_mcast_join(T.qel.hchan, &mreq.imr_multiaddr, nullptr));
    T.qel.ip_mcast_be32 = mreq.imr_multiaddr.s_addr;
  }

  test_init_connection(args);
  unicast_matrix();
  multicast_round_trips();
  checksum_check();

  if (!T.i_am_sender) {
    // Leaves the group only if the join worked, with the same mreq, so that group and interface
    // match the membership.
    if (T.udp.ip_mcast_be32 &&
        setsockopt(T.udp.fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &mreq, sizeof mreq) != 0)
      fprintf(stderr, "Can't leave UDP mcast group: %s\n", strerror(errno));
    qel_mcast_leave(T.qel.hchan, &mreq.imr_multiaddr);
  }
  close(T.tcp.fd);
  // The last send handle is still open after checksum_check and is released before the device it
  // was made on is closed.
  if (T.qel.hsend) qel_send_disconnect(T.qel.hsend);
  QELTEST_CHECK(qel_close(T.qel.hdev));
  return 0;
}
