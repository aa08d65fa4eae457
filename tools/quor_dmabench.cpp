// quor_dmabench - the adapter's DMA bandwidth for each transfer size.

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "quor_driver.h"
#include "tool_board.h"

namespace {

// Asks the driver to run a DMA test for each chosen direction and size, and turns the cycle count
// it returns into a bandwidth. The processor clock is read first because it converts cycles into
// time. Read tests run before write tests, with sizes going up from 1 to 4096 bytes under -a. The
// first failed test ends the run with status 1.
const char *prog;
constexpr int kMaxSize = 4096;
constexpr int kMaxLog = 12;

void usage(int status) {
  fprintf(stderr, "Usage: %s [args]\n", prog);
  fprintf(stderr, "-b - Board mac or number [0]\n");
  fprintf(stderr, "-s - DMA size [%d].  Must be a power of two between 1 and %d\n", kMaxSize, kMaxSize);
  fprintf(stderr, "-r - Test only read (send) DMA\n");
  fprintf(stderr, "-w - Test only write (recv) DMA\n");
  fprintf(stderr, "-i - Number of iterations [%d]\n", 64);
  fprintf(stderr, "-a - Test all (power of 2) sizes\n");
  exit(status);
}

// Reports before closing, since perror depends on the errno of the failed request.
int finish(const ToolBoard &b, const char *failure, int status) {
  if (failure != nullptr) perror(failure);
  kop_close(b.handle);
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  prog = argv[0];
  const char *board = nullptr;
  long size = kMaxSize, iterations = 64;
  int only = -1;  // -1 both directions, 1 read, 0 write
  bool all = false;
  int c;
  while ((c = getopt(argc, argv, "hrwai:b:s:")) != -1) {
    switch (c) {
      case 'b': board = optarg; break;
      case 's':
        if (!tool_parse_int(optarg, 1, kMaxSize, &size)) {
          fprintf(stderr, "size must be a power of 2 between 1 and %d\n", kMaxSize);
          exit(1);
        }
        break;
      case 'i':
        if (!tool_parse_int(optarg, 1, 0x7fffffff, &iterations)) usage(1);
        break;
      case 'r': only = 1; break;
      case 'w': only = 0; break;
      case 'a': all = true; break;
      case 'h': usage(0); break;
      default: usage(1);
    }
  }
  // Finds the exponent the driver wants in place of a byte count: 1 gives 0 and 4096 gives 12.
  int log_size = 0;
  while ((2L << log_size) <= size) log_size++;  // binary digits of the size, less one

  ToolBoard b = tool_open_board(board);
  uint32_t unit = static_cast<uint32_t>(b.unit);
  quor_get_nic_id_t id{};
  id.board = unit;
  if (tool_ioctl(b, QUOR_GET_NIC_ID, &id, sizeof id) != 0) return finish(b, "Cannot get MAC addr", 0);
  char mac[KOP_NIC_ID_STR_LEN];
  kop_nic_id_to_str(id.nic_id, mac, sizeof mac);
  printf("DMA timings for %s\n", mac);
  uint32_t type = unit;
  if (tool_ioctl(b, QUOR_GET_NIC_TYPE, &type, sizeof type) != 0) return finish(b, "Cannot get board type", 0);
  uint32_t freq = unit, width = unit;
  if (tool_ioctl(b, QUOR_GET_CPU_FREQ, &freq, sizeof freq) != 0) {
    perror("Cannot get CPU freq");
    freq = 0;  // unknown: no clock line
  }
  if (tool_ioctl(b, QUOR_GET_PCI_FREQ, &width, sizeof width) != 0) {
    perror("Cannot get PCI freq");
    width = 0;
  }
  // The driver's figure is in 1/1024 MHz, so 320512 means 313.0 MHz.
  double mhz = freq / 1024.0;
  if (freq != 0) printf("\tCorvo: %3.1f MHz", mhz);
  if (width != 0) printf("\tPCI-E x%d", static_cast<int>(width));
  printf("\t(1MB = 1048576 Bytes)\n");

  // A single size is a range of one, so the same loop serves both cases.
  int first = all ? 0 : log_size, last = all ? kMaxLog : log_size;
  for (int dir = 1; dir >= 0; dir--) {
    if (only != -1 && only != dir) continue;
    for (int l = first; l <= last; l++) {
      vq_dmabench_t r{};
      r.board_number = unit;
      r.dma_read = static_cast<uint16_t>(dir);
      r.log_size = static_cast<uint16_t>(l);
      r.count = static_cast<uint32_t>(iterations);
      if (tool_ioctl(b, QUOR_DMABENCH, &r, sizeof r) != 0) return finish(b, "DMA bench failed", 1);
      // Cycles divided by MHz are microseconds, and bytes per microsecond are millions of bytes
      // per second. The last factor is 1000000/1048576, to match the MB in the heading. For
      // example, 64 transfers of 4096 bytes in 31300 cycles at 313 MHz take 100 us: 2621.44
      // becomes 2500.00 MB/sec.
      double bw = static_cast<double>(r.count) * static_cast<double>(1u << l) / (r.cycles / mhz) * 0.95367431640625;
      printf("DMA %s Bandwidth = %7.2f MB/sec (%4d bytes per DMA)\n", dir ? "read  (send)" : "write (recv)", bw, 1 << l);
    }
  }
  return finish(b, nullptr, 0);
}
