// qel_simple_send: sends a number of datagrams of one size to one
// destination through the datagram library.

#include <arpa/inet.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qel.h"
#include "qeltest_common.h"
#include "rally_common.h"

namespace {

// Command-line options give a destination, a local interface, a size and a count; the program then
// opens a device, binds the local port and makes one send handle for the destination. One buffer
// is filled once and sent again for each datagram, so all of them carry the same bytes. Nothing is
// received, so the final line counts sends the library accepted, not deliveries. Bad options, or a
// missing -h or -l, end the run before the library is touched.
[[noreturn]] void usage(const char* prog) {
  printf("Usage: %s [options]\n", prog);
  puts("\t-? \n\t\tPrint help information and usage.");
  puts("\t-p <port> \n\t\tUse [remote] port for sending/receiving (1024-65535). Default: 3333");
  puts("\t-P <local port> \n\t\tUse local port for sending (1024-65535). Default: 3333");
  puts("\t-l <local_address> \n\t\tSpecify address of local product interface. Default: QEL_LOCAL");
  puts("\t-S <Size> \n\t\tSpecify Size to send. Default: 100");
  puts("\t-i <iterations>\n\t\tSet number of send/receive iterations. Default: QEL_ITERATIONS, or "
       "10 if undefined");
  exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  // Each line reaches a pipe or file when it is printed.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* remote = nullptr;
  const char* local = nullptr;
  int port = 3333;
  int local_port = 3333;
  int size = 100;
  int count = 10;
  int c;
  while ((c = getopt(argc, argv, "h:p:P:S:i:l:")) != -1) {
    switch (c) {
      case 'h': remote = optarg; break;
      case 'p': port = atoi(optarg); break;
      case 'P': local_port = atoi(optarg); break;
      case 'S': size = atoi(optarg); break;
      case 'i': count = atoi(optarg); break;
      case 'l': local = optarg; break;
      default: usage(argv[0]);
    }
  }
  if (!remote || !local) usage(argv[0]);

  struct in_addr local_addr = {};
  inet_aton(local, &local_addr);
  struct sockaddr_in dst;
  memset(&dst, 0, sizeof dst);
  dst.sin_family = AF_INET;
  // The socket address needs network byte order, while the local port goes to qel_bind as a plain
  // int.
  dst.sin_port = htons(static_cast<uint16_t>(port));
  inet_aton(remote, &dst.sin_addr);

  QELTEST_CHECK(qel_init(QEL_API_VERSION));
  qel_device_t dev;
  QELTEST_CHECK(qel_open(&local_addr, 0, &dev));
  qel_channel_t ch;
  QELTEST_CHECK(qel_bind(dev, 0, local_port, nullptr, &ch));
  qel_send_t to;
  QELTEST_CHECK(qel_send_connect(ch, &dst, 0, 0, &to));

  // A negative size is no size; 0 bytes is an empty datagram.
  char* buffer = size < 0 ? nullptr : static_cast<char*>(malloc(size > 0 ? size_t(size) : 1));
  // Null stands for a negative size as well as a failed allocation, and both end with status 255.
  // Asking malloc for 1 byte when the size is 0 keeps an empty datagram from looking like a
  // failure, since malloc(0) may return null.
  if (!buffer) {
    fprintf(stderr, "Out of memory\n");
    exit(255);
  }
  rally_fill_payload(buffer, static_cast<size_t>(size));
  // The first send that fails ends the loop through QELTEST_CHECK; a count of zero or less sends
  // nothing.
  for (int i = 0; i < count; i++) QELTEST_CHECK(qel_send(to, buffer, static_cast<size_t>(size), 0));
  printf("Done. Sent %d messages of %d bytes\n", count, size);
  free(buffer);
  QELTEST_CHECK(qel_close(dev));
  return 0;
}
