// quor_port_failover - shows and changes a dual-port adapter's failover
// settings (primary port, RARP after a failover), held by the firmware
// behind the register window in mode 12.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "vek.h"

namespace {

// Reads the adapter's status and configuration words through the register window, prints them, and
// rewrites the configuration only when an option asks for a change. The options are parsed in full
// before the adapter is opened. Mode 12 is then selected once, and display picks a word by number
// before reading the data register. The configuration it returns is the base for the change, so
// bits outside the two settings are kept, and a second display shows the result.
enum { kMode = 16, kVersion = 17, kData = 20, kReg = 24 };
const char *const kPrio[] = {"P0", "P1", "symmetric", "unknown"};

void usage(const char *prog) {
  fprintf(stderr,
          "%s [ -b<unit> ] [ -0 | -1 | -s | -r<0|1> ]\n\t Options:\n\t  -b <unit>: uses NIC/Controller rank #unit "
          "(default 0)\n\t  -0: set P0 as primary link for failover purposes (P1 is backup-only)\n\t  -1: set P1 as "
          "primary link for failover purposes (P0 is backup-only)\n\t  -s: symmetric failover (only switch link if "
          "current port is down\n\t  -r<0|1>: disable/enable sending a rarp pkt on failover\n\t\t   (to update "
          "switches tables)\n\n\t With no option (other than -b<unit), only display settings/status\n\n",
          prog);
  exit(1);
}

unsigned display(vek_nic *nic, int vs) {
  // Word 1 is the status. Word 0, the configuration, is read second and stays selected on return,
  // and the later write of the new settings depends on that: with the two reads swapped it would
  // go to word 1.
  vek_cfg_write(nic, vs + kReg, 4, 1);
  unsigned status = vek_cfg_read(nic, vs + kData, 4);
  vek_cfg_write(nic, vs + kReg, 4, 0);
  unsigned config = vek_cfg_read(nic, vs + kData, 4);
  unsigned active = status & 3;
  printf("Currently active-port: %s\n", active == 0 ? "P0" : active == 1 ? "P1" : "disabled");
  printf("Rarp-on-failover: %s\n", (config & 1) ? "enabled" : "disabled");
  // Bits 1 and 2 hold the priority: a value of 5 (binary 101) prints as symmetric, with rarp
  // enabled by bit 0.
  printf("Port-priority: %s\n", kPrio[config >> 1 & 3]);
  printf("P0-link is %s\n", (status & 4) ? "UP" : "DOWN");
  printf("P1-link is %s\n", (status & 8) ? "UP" : "DOWN");
  printf("\n");
  return config;
}

}  // namespace

extern "C" int quor_port_failover_main(int argc, char **argv) {
  long unit = 0;
  // -1 marks a setting that was not given and must stay as it is.
  int rarp = -1, prio = -1;
  int c;
  while ((c = getopt(argc, argv, "b:01sr:")) != -1) {
    char *end;
    switch (c) {
      case 'b':
        unit = strtol(optarg, &end, 10);
        if (*optarg == '\0' || *end != '\0' || unit < 0 || unit > 0xffff) usage(argv[0]);
        break;
      case '0': prio = 0; break;
      case '1': prio = 1; break;
      case 's': prio = 2; break;
      case 'r':
        // Only 0 and 1 mean anything; other values would set the bit by accident.
        if (strcmp(optarg, "0") != 0 && strcmp(optarg, "1") != 0) usage(argv[0]);
        rarp = optarg[0] - '0';
        break;
      default: usage(argv[0]);
    }
  }
  vek_nic *nic = vek_open(static_cast<int>(unit), VEK_KX, VEK_BAR_SKIP);
  int vs = vek_vendor_cap(nic);
  unsigned version = vek_cfg_read(nic, vs + kVersion, 1);
  if (version < 2) vek_fatal("Firmware with no zport configurability, vs_cap version=%d\n", version);
  vek_cfg_write(nic, vs + kMode, 1, 12);
  unsigned config = display(nic, vs);
  if (rarp < 0 && prio < 0) return 0;
  if (rarp >= 0) {
    printf("Setting rarp=%d\n", rarp);
    config = (config & ~1u) | static_cast<unsigned>(rarp);
  }
  if (prio >= 0) {
    printf("Setting prio=%s\n", kPrio[prio]);
    // With config 3 and -s, clearing bits 1 and 2 leaves 1, and 2 << 1 makes it 5: symmetric, rarp
    // still on.
    config = (config & ~6u) | static_cast<unsigned>(prio) << 1;
  }
  vek_cfg_write(nic, vs + kData, 4, config);
  printf("\nNew status after settings change:\n");
  display(nic, vs);
  return 0;
}
