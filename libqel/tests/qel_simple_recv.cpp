// qel_simple_recv: receives and prints datagrams on one port in one of four
// receive modes, optionally with a resized receive queue, adapter
// timestamps and a multicast group.

#include <arpa/inet.h>
#include <errno.h>
#include <getopt.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include "kop_timing.h"
#include "qel.h"
#include "qeltest_common.h"

namespace {

// Not a library mode: with a message waiting the library takes it, with none
// it refuses the mode.
constexpr int RECV_USE_BLOCKING_POLL = 99;

void usage(const char* prog) {
  printf("Usage: %s [options]\n", prog);
  puts("\t-? \n\t\tPrint help information and usage.");
  puts("\t-p <port> \n\t\tUse [remote] port for sending/receiving (1024-65535i. Default: 3333");
  puts("\t-j <mcast_address> \n\t\tSpecify the multicast address to join. Default: QEL_MCAST, or "
       "224.1.1.50 if undefined");
  puts("\t-l <local_address> \n\t\tSpecify address of local product interface. Default: QEL_LOCAL");
  puts("\t-i <iterations>\n\t\tSet number of send/receive iterations. Must be set equally on "
       "client and server. Default: QEL_ITERATIONS, or 10000 if undefined");
  puts("\t-V \n\t\tPrint verbose output for debugging.");
  puts("\t-C <req_bytes> Modify \n\t\tsize of receive request.");
  puts("\t-M <recv_mode> \n\t\tSelect receive mode.");
  puts("\t\t0 - Non-blocking (busy-poll) [default]");
  puts("\t\t1 - QEL-internal blocking");
  puts("\t\t2 - Poll using QEL file descriptor");
  puts("\t\t3 - Non-blocking via EAGAIN");
}

// library_mode is a plain int because one row holds RECV_USE_BLOCKING_POLL, which is not a
// qel_recvmode; main replaces that value before each receive call.
struct Mode {
  int library_mode;
  const char* announcement;
  const char* name;
};

// The -M number is the index into this table, so the order of the rows is part of the command
// line. A new row also needs the range check in main and the usage text extended.
const Mode kModes[] = {
    {QEL_RECV_DEFAULT, "Receive mode set to QEL_RECV_DEFAULT", "Non-Blocking (busy-poll)"},
    {QEL_RECV_BLOCK, "Receive mode set to QEL_RECV_BLOCK", "Blocking"},
    {RECV_USE_BLOCKING_POLL, "Receive mode set to RECV_USE_BLOCKING_POLL",
     "Blocking (with file descriptor)"},
    {QEL_RECV_NONBLOCK, "Receive mode set to QEL_RECV_NONBLOCK", "Non-blocking (EAGAIN)"},
};

}  // namespace

// Options choose the receive mode and how the device is opened; after that there is one bind, an
// optional group join and one receive loop. The loop ends when the counter reaches the iteration
// limit. The counter is not raised directly but through the context pointer the library hands back
// with each message, so the run also exercises that path.
int main(int argc, char** argv) {
  // Each line reaches a pipe or file when it is printed.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  int verbose = 0;
  const char* group_text = "224.1.1.50";
  int join = 0;
  int port = 3333;
  // A negative value leaves the receive queue alone. Zero or more, given with -C, takes the path
  // that opens the device disabled and resizes the queue first.
  int recvq_bytes = -1;
  int mode_index = 0;
  int iterations = 10;
  const char* local = nullptr;

  int c;
  while ((c = getopt(argc, argv, "Vj:p:C:M:i:l:")) != -1) {
    switch (c) {
      case 'V': verbose = 1; break;
      case 'j': group_text = optarg; join = 1; break;
      case 'p': port = atoi(optarg); break;
      case 'C': recvq_bytes = atoi(optarg); break;
      case 'M': mode_index = atoi(optarg); break;
      case 'i': iterations = atoi(optarg); break;
      case 'l': local = optarg; break;
      default: usage(argv[0]); break;
    }
  }
  if (!local) {
    usage(argv[0]);
    exit(1);
  }
  // Must come before kModes is indexed, as the number is taken from the command line unchecked.
  if (mode_index < 0 || mode_index > 3) {
    fprintf(stderr, "Receive mode %d not supported\n", mode_index);
    exit(1);
  }
  const Mode& mode = kModes[mode_index];
  puts(mode.announcement);

  struct in_addr local_addr = {};
  inet_aton(local, &local_addr);
  QELTEST_CHECK(qel_init(QEL_API_VERSION));
  qel_device_t dev;
  bool timestamps = false;
  if (recvq_bytes < 0) {
    // Adapter timestamps come with -V only, and only without -C: the resizing path opens the
    // device with another flag and leaves timestamps false.
    if (verbose) {
      struct timeval tv;
      gettimeofday(&tv, nullptr);
      struct timespec ts;
      clock_gettime(CLOCK_REALTIME, &ts);
      // Both clocks are brought to nanoseconds so they can be compared with kop_host_nsecs: 5 s
      // and 250000 us become 5250000000. The casts keep the products in 64 bits.
      unsigned long long tod = static_cast<unsigned long long>(tv.tv_sec) * 1000000000ull +
                               static_cast<unsigned long long>(tv.tv_usec) * 1000ull;
      unsigned long long rt = static_cast<unsigned long long>(ts.tv_sec) * 1000000000ull +
                              static_cast<unsigned long long>(ts.tv_nsec);
      printf("Test Info: QEL with QEL_OPEN_HW_TIMESTAMPING enabled. ");
      printf("Test Info: Time at startup \n\t kop_gettimeofday \t %llu \n\t kop_clockgettime \t "
             "%llu \n\t host_nsecs \t\t %llu \n",
             tod, rt, static_cast<unsigned long long>(kop_host_nsecs()));
      QELTEST_CHECK(qel_open(&local_addr, QEL_OPEN_HW_TIMESTAMPING, &dev));
      timestamps = true;
    } else {
      QELTEST_CHECK(qel_open(&local_addr, 0, &dev));
    }
  } else {
    // The device is opened disabled so the queue size can be set before it is enabled. The
    // attributes are read first, so the other fields go back with the values they had.
    QELTEST_CHECK(qel_open(&local_addr, QEL_OPEN_DISABLED, &dev));
    qel_device_attrs attrs;
    QELTEST_CHECK(qel_device_get_attrs(dev, &attrs));
    attrs.recvq_size = static_cast<uint32_t>(recvq_bytes);
    QELTEST_CHECK(qel_device_set_attrs(dev, &attrs));
    QELTEST_CHECK(qel_device_enable(dev));
    // Read once more because the library may settle on another size than the one asked for; the
    // output tells which of the two happened.
    QELTEST_CHECK(qel_device_get_attrs(dev, &attrs));
    if (attrs.recvq_size == static_cast<uint32_t>(recvq_bytes))
      printf("recvq resized to %d bytes\n", recvq_bytes);
    else
      printf("Modified request for %d bytes to be %d bytes\n", recvq_bytes,
             static_cast<int>(attrs.recvq_size));
  }

  int fd = qel_device_handle(dev);
  // Its address is given to qel_bind as the channel context and comes back as info.chan_context,
  // so the variable has to stay alive as long as the channel is bound.
  int counter = 0;
  qel_channel_t ch;
  QELTEST_CHECK(qel_bind(dev, QEL_BIND_REUSE, port, &counter, &ch));
  if (join) {
    printf("toto\n");
    struct in_addr group = {};
    inet_aton(group_text, &group);
    QELTEST_CHECK(qel_mcast_join(ch, &group, nullptr));
  }

  printf("%s: Receive for %d iterations using %s receive mode\n", argv[0], iterations, mode.name);
  static char buffer[10000];
  // Zero iterations means no limit. The counter moves only when a message was received, so tries
  // that end in EAGAIN do not use up iterations.
  while (iterations == 0 || counter < iterations) {
    if (mode.library_mode == RECV_USE_BLOCKING_POLL) {
      // The wait has no time limit; a negative result from poll ends the program with status 255.
      struct pollfd pfd = {fd, POLLIN, 0};
      if (poll(&pfd, 1, -1) < 0) {
        fprintf(stderr, "Unexpected return from poll: %s\n", strerror(errno));
        exit(255);
      }
    }
    qel_recv_info info;
    memset(&info, 0, sizeof info);
    // After the descriptor's wake-up, take what waits without spinning: the
    // frame that woke us may have been one the library drops, and then
    // EAGAIN sends us back to poll.
    qel_recvmode lib_mode = mode.library_mode == RECV_USE_BLOCKING_POLL
                                ? QEL_RECV_NONBLOCK
                                : static_cast<qel_recvmode>(mode.library_mode);
    int rc = qel_recvfrom(dev, lib_mode, buffer, sizeof buffer, &info);
    // In mode 3 this goes straight round to the next try, which makes the loop spin; in mode 2 it
    // leads back to poll.
    if (rc == EAGAIN) continue;
    if (rc != 0) qeltest_fail(__LINE__, rc);
    // Raises counter through the library's pointer, before printing, so the first message is shown
    // as number 1.
    int* count = static_cast<int*>(info.chan_context);
    ++*count;
    if (timestamps)
      printf("i=%8d> len=%d, src_ip=%#x:%d context=%p [timestamped at %llu, current %llu\n", counter,
             static_cast<int>(info.msg_len), ntohl(info.sin_from.sin_addr.s_addr),
             ntohs(info.sin_from.sin_port), info.chan_context,
             static_cast<unsigned long long>(info.timestamp),
             static_cast<unsigned long long>(kop_host_nsecs()));
    else
      printf("i=%8d> len=%d, src_ip=%#x:%d context=%p\n", counter, static_cast<int>(info.msg_len),
             ntohl(info.sin_from.sin_addr.s_addr), ntohs(info.sin_from.sin_port), info.chan_context);
  }
  qel_unbind(ch);
  qel_close(dev);
  return 0;
}
