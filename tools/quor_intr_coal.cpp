// quor_intr_coal - shows or sets an adapter's interrupt coalescing delay.

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "quor_driver.h"
#include "tool_board.h"

namespace {

// Sets the delay if -s was given, otherwise reads it, and prints the result beside the board's MAC
// address. Both requests use the same record, so the final printf serves either path.
const char *prog;

void usage() {
  fprintf(stderr, "Usage: %s [args]\n", prog);
  fprintf(stderr, "-b - Board mac or number [0]\n");
  fprintf(stderr, "-s - Set interrupt coalescing delay\n");
  fprintf(stderr, "-h - Help\n");
  exit(1);
}

}  // namespace

int main(int argc, char **argv) {
  prog = argv[0];
  const char *board = nullptr;
  // Negative means "show only". Zero cannot serve for that, because -s 0 is a valid setting.
  long delay = -1;
  int c;
  while ((c = getopt(argc, argv, "s:b:")) != -1) {
    switch (c) {
      case 'b': board = optarg; break;
      case 's':
        // The upper limit is what the 32-bit delay field can hold.
        if (!tool_parse_int(optarg, 0, 0xffffffffL, &delay)) usage();
        break;
      default: usage();
    }
  }
  ToolBoard b = tool_open_board(board);
  quor_intr_coal_t r{};
  r.board = static_cast<uint32_t>(b.unit);
  if (delay >= 0) {
    r.delay = static_cast<uint32_t>(delay);
    if (tool_ioctl(b, QUOR_SET_INTR_COAL, &r, sizeof r) != 0) tool_fail("Cannot set interrupt coalescing");
  } else if (tool_ioctl(b, QUOR_GET_INTR_COAL, &r, sizeof r) != 0) {
    tool_fail("Cannot get interrupt coalescing");
  }
  quor_get_nic_id_t id{};
  id.board = static_cast<uint32_t>(b.unit);
  if (tool_ioctl(b, QUOR_GET_NIC_ID, &id, sizeof id) != 0) tool_fail("Cannot get driver nicid\n");
  char mac[KOP_NIC_ID_STR_LEN];
  kop_nic_id_to_str(id.nic_id, mac, sizeof mac);
  // After a set, this is the value left in the request record; the delay is not read again.
  printf("Interrupt coalescing delay is %d for board %s\n", static_cast<int>(r.delay), mac);
  kop_close(b.handle);
  return 0;
}
