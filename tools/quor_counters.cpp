// quor_counters - the adapter firmware's counters by name.

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "quor_driver.h"
#include "tool_board.h"

namespace {

// Prints the firmware's counters by joining three parallel tables fetched from the driver: names,
// classes and values. The counter count is asked first because it sizes the buffers of the later
// requests. If the class request fails, the program falls back to 32-bit values and shows them
// unfiltered. Host interrupt counts and clearing follow the listing, and the board is closed
// through finish on success and failure alike.
const char *prog;

void usage() {
  fprintf(stderr, "Usage: %s[args]\n", prog);
  fprintf(stderr, "-p - Port number [0] or Ethernet MAC\n");
  fprintf(stderr, "-c - clear the counters\n");
  fprintf(stderr, "-q - quiet: show only nonzero counters\n");
  fprintf(stderr, "-i - show host interrupt counters\n");
  fprintf(stderr, "-x - expert: show all counters\n");
  fprintf(stderr, "-h - help\n");
  exit(1);
}

// perror has to come before kop_close, which could change errno. The exit status is 0 either way.
int finish(const ToolBoard &b, const char *failure) {
  if (failure != nullptr) perror(failure);
  kop_close(b.handle);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  prog = argv[0];
  const char *board = nullptr;
  bool quiet = false, clear = false, irq = false, expert = false;
  int c;
  while ((c = getopt(argc, argv, "hqcixb:p:")) != -1) {
    switch (c) {
      case 'b':
      case 'p': board = optarg; break;
      case 'q': quiet = true; break;
      case 'c': clear = true; break;
      case 'i': irq = true; break;
      case 'x': expert = true; break;
      default: usage();
    }
  }
  ToolBoard b = tool_open_board(board);
  uint32_t unit = static_cast<uint32_t>(b.unit);

  quor_get_nic_id_t id{};
  id.board = unit;
  if (tool_ioctl(b, QUOR_GET_NIC_ID, &id, sizeof id) != 0) return finish(b, "Cannot get driver nicid\n");
  // The word goes in as the board number and comes back as the port count, so it must be set again
  // before another request.
  uint32_t ports = unit;
  if (tool_ioctl(b, QUOR_GET_PORT_COUNT, &ports, sizeof ports) != 0) {
    perror("Cannot get port count");
    ports = 1;  // the driver could not say: assume the one port every board has
  }
  char mac[KOP_NIC_ID_STR_LEN];
  kop_nic_id_to_str(id.nic_id, mac, sizeof mac);
  printf("Board %s with %d ports\n", mac, static_cast<int>(ports));

  uint32_t count = unit;
  if (tool_ioctl(b, QUOR_GET_COUNTERS_CNT, &count, sizeof count) != 0)
    return finish(b, "Cannot get counters count");
  // Every request record starts with the board number, so none is smaller
  // than that word.
  size_t n = count;
  std::vector<char> names;
  std::vector<uint32_t> val32, cls;
  std::vector<uint64_t> val64;
  // The extra 4 bytes, like the extra element in the other tables, leave room for the board number
  // even when the count is 0.
  names.resize(n * QUOR_COUNTER_NAME_LEN + 4);
  val32.resize(n + 1);
  val64.resize(n + 1);
  cls.resize(n + 1);
  memcpy(names.data(), &unit, 4);
  if (tool_ioctl(b, QUOR_GET_COUNTERS_STR, names.data(), n * QUOR_COUNTER_NAME_LEN + 4) != 0)
    return finish(b, "Cannot get counters strings");
  cls[0] = unit;
  // Success here also selects the 64-bit values below, so the class table and the value width go
  // together.
  bool wide = tool_ioctl(b, QUOR_GET_COUNTERS_CLASS, cls.data(), (n + 1) * 4) == 0;
  int rc;
  if (wide) {
    memcpy(val64.data(), &unit, 4);
    rc = tool_ioctl(b, QUOR_GET_COUNTERS_VAL64, val64.data(), (n + 1) * 8);
  } else {
    printf("no classes support\n");
    // Without classes there is nothing to filter by, so the class test is switched off.
    expert = true;
    std::fill(cls.begin(), cls.end(), 0);
    val32[0] = unit;
    rc = tool_ioctl(b, QUOR_GET_COUNTERS_VAL, val32.data(), (n + 1) * 4);
  }
  if (rc != 0) return finish(b, "Cannot get counters values");

  for (size_t i = 0; i < n; i++) {
    char name[QUOR_COUNTER_NAME_LEN];
    memcpy(name, names.data() + i * QUOR_COUNTER_NAME_LEN, sizeof name);
    // Ends a name that fills its whole field, so strstr and printf stop inside the copy.
    name[sizeof name - 1] = '\0';
    if (ports <= 1 && strstr(name, "(Port 1)") != nullptr) continue;
    // The 64-bit values are used as delivered, while the 32-bit ones arrive in network byte order.
    uint64_t v = wide ? val64[i] : ntohl(val32[i]);
    if (quiet && v == 0) continue;
    // Just the low byte of the class counts: 0x100 is shown by default, 0x101 needs -x.
    if ((cls[i] & 0xff) != 0 && !expert) continue;
    if (wide)
      printf("%34s: %20llu\n", name, static_cast<unsigned long long>(v));
    else
      printf("%34s: %10u\n", name, static_cast<unsigned>(v));
  }
  if (irq) {
    quor_get_counters_irq_t r{};
    r.board = unit;
    if (tool_ioctl(b, QUOR_GET_COUNTERS_IRQ, &r, sizeof r) != 0)
      perror("Cannot get interrupt counters -- try enabling KOP_DEBUG in the kernel?");
    else
      printf("Host irq info: %10u intr, %10u events, %10u intr w/o event\n", r.count, r.events, r.spurious);
  }
  // Clearing comes after the listing, so -c still shows the values it is about to reset.
  if (clear && tool_ioctl(b, QUOR_CLEAR_COUNTERS, &unit, sizeof unit) != 0) perror("Cannot clear counters");
  return finish(b, nullptr);
}
