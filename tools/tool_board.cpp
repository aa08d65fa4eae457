// tool_board.cpp - the common start of the driver-based tools.

#include "tool_board.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

// Turns a board text into an opened handle, checks numeric arguments and reports errors for the
// tools. Driver calls return their error code, which is copied to errno so that perror can print
// it.
ToolBoard tool_open_board(const char *text) {
  ToolBoard b{};
  if (kop_translate_to_product(text, &b.product, &b.unit) != 0) {
    // Without a board text the tools use board 0: name that one.
    printf("Couldn't find board %s\n", text != nullptr ? text : "0");
    exit(1);
  }
  int rc = kop_open(b.unit, -1, &b.handle, b.product);
  if (rc != 0) {
    errno = rc;
    perror("Cannot open board");
    exit(1);
  }
  return b;
}

bool tool_parse_int(const char *s, long min, long max, long *out) {
  if (s == nullptr || *s == '\0') return false;
  char *end;
  // strtol sets errno on overflow but does not clear it, so an old error would reject a good
  // number.
  errno = 0;
  long v = strtol(s, &end, 10);
  if (*end != '\0' || errno != 0 || v < min || v > max) return false;
  *out = v;
  return true;
}

int tool_ioctl(const ToolBoard &b, int request, void *record, size_t size) {
  int rc = kop_ioctl(b.handle, request, record, size);
  if (rc != 0) errno = rc;
  return rc;
}

void tool_fail(const char *what) {
  perror(what);
  exit(1);
}
