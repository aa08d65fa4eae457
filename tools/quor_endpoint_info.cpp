// quor_endpoint_info - the driver's limits and the process holding each
// endpoint of an adapter.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "quor_driver.h"
#include "tool_board.h"

namespace {

// Prints the driver's limits, then walks the endpoints of one board and asks the driver who holds
// each. The endpoint limit fetched at the start is the bound of that walk, so the limits must be
// read first. Failures in the set-up requests go to tool_fail, while a failed opener request just
// ends the table and the closing count is still printed.
const char *prog;

void usage() {
  fprintf(stderr, "Usage: %s [args]\n", prog);
  fprintf(stderr, "-b - Board mac or number [0]\n");
  fprintf(stderr, "-h - help\n");
  exit(1);
}

}  // namespace

int main(int argc, char **argv) {
  prog = argv[0];
  const char *board = nullptr;
  bool verbose = false;
  int c;
  while ((c = getopt(argc, argv, "hvb:")) != -1) {
    switch (c) {
      case 'b': board = optarg; break;
      case 'v': verbose = true; break;
      default: usage();
    }
  }
  ToolBoard b = tool_open_board(board);
  uint32_t unit = static_cast<uint32_t>(b.unit);
  char driver[QUOR_DRIVER_NAME_LEN] = {};
  // The first four bytes of the buffer carry the board number in; the name then comes back over
  // them.
  memcpy(driver, &unit, 4);
  if (tool_ioctl(b, QUOR_GET_DRIVER_NAME, driver, sizeof driver) != 0) tool_fail("Cannot get driver name\n");
  // Guarantees an end for the %s below, even if the name fills the buffer.
  driver[sizeof driver - 1] = '\0';
  quor_get_nic_id_t id{};
  id.board = unit;
  if (tool_ioctl(b, QUOR_GET_NIC_ID, &id, sizeof id) != 0) tool_fail("Cannot get driver nicid\n");
  // These requests are sent with 0 rather than the board number.
  uint32_t boards = 0, max_ep = 0, max_boards = 0;
  if (tool_ioctl(b, QUOR_GET_BOARD_COUNT, &boards, sizeof boards) != 0) tool_fail("Cannot get board count");
  if (tool_ioctl(b, QUOR_GET_MAX_ENDPOINTS, &max_ep, sizeof max_ep) != 0) tool_fail("Cannot get max endpoints");
  if (tool_ioctl(b, QUOR_GET_MAX_BOARDS, &max_boards, sizeof max_boards) != 0) tool_fail("Cannot get max boards");

  printf("The %s driver is configured to support a maximum of:\n\t%d endpoints per NIC, %d NICs per host\n", driver,
         static_cast<int>(max_ep), static_cast<int>(max_boards));
  printf("===================================================================\n");
  char mac[KOP_NIC_ID_STR_LEN];
  kop_nic_id_to_str(id.nic_id, mac, sizeof mac);
  printf("Board %s\n", mac);
  printf("Endpoint\t PID\t\t Command\t\t Info\n");
  int open_count = 0;
  for (int ep = QUOR_ENDPT_ETHER; ep < static_cast<int>(max_ep); ep++) {
    char label[16];
    if (ep == QUOR_ENDPT_ETHER)
      snprintf(label, sizeof label, "<ether>");
    else if (ep == QUOR_ENDPT_RAW)
      snprintf(label, sizeof label, "<raw>");
    else
      snprintf(label, sizeof label, "%d", ep);
    quor_get_endpt_opener_t r{};
    r.board = unit;
    r.endpt = ep;
    if (tool_ioctl(b, QUOR_GET_ENDPT_OPENER, &r, sizeof r) != 0) {
      perror("Cannot get opener");
      break;
    }
    // Closed endpoints are listed under -v only, and the continue keeps them out of the count.
    if (r.closed) {
      if (verbose) printf("%s\t\t<closed>\n", label);
      continue;
    }
    if (ep == QUOR_ENDPT_ETHER) {
      printf("<ether>\t\tnone\t\tnone\n");
    } else {
      printf("%s\t\t", label);
      // A pid of -1 is shown as no process, and 0 as in use without a known process.
      if (r.opener.pid == -1)
        printf("none\t\t");
      else if (r.opener.pid == 0)
        printf("<in-use>\t\t");
      else
        printf("%d\t\t", r.opener.pid);
      char comm[33];
      memcpy(comm, r.opener.comm, 32);
      // A name with a terminator inside its 32 bytes ends there. One that fills all 32 is cut to
      // 31 characters.
      comm[memchr(r.opener.comm, 0, 32) == nullptr ? 31 : 32] = '\0';
      // One byte longer than the field, so text without a terminator is kept whole.
      char info[sizeof r.opener.user_info + 1];
      memcpy(info, r.opener.user_info, sizeof r.opener.user_info);
      info[sizeof r.opener.user_info] = '\0';
      printf("%s\t\t%s\n", comm, info);
    }
    // The ether endpoint is counted with the numbered ones, the raw endpoint is not.
    if (ep != QUOR_ENDPT_RAW) open_count++;
  }
  kop_close(b.handle);
  printf("There are currently %d regular endpoint%s open\n", open_count, open_count == 1 ? "" : "s");
  return 0;
}
