// The monitor thread's poll set: each descriptor it serves with the handler
// that runs when the descriptor is readable. A descriptor that reports an
// error or a hang-up leaves the set for good; the others keep being served.
#pragma once

namespace bsd {

constexpr int OS_MONITOR_MAX_POLL = 4;

struct os_poll_entry {
  int fd;
  void (*handler)();
  const char *name;  // in the error line: "Netlink" for netlink, "Unet" for the command socket
};

// One round: polls the `*count` entries without time-out (through the real
// poll when the interposition library filled its table), prints and drops
// failed entries (updating *count), runs the handlers of readable ones.
void os_monitor_poll_round(os_poll_entry *entries, int *count);

}  // namespace bsd
