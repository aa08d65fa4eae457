// tool_board.h - the common start of the driver-based tools: the board
// option to a product and unit, and the opened node.
#pragma once

#include "kop.h"

struct ToolBoard {
  kop_handle_t handle;
  uint8_t product;
  int unit;
};

// Translates the board text (NULL: board 0) and opens the node. Prints
// "Couldn't find board %s" or "Cannot open board: ..." and exits with
// status 1 on failure.
ToolBoard tool_open_board(const char *text);

// A driver request; on failure errno holds its error for perror.
int tool_ioctl(const ToolBoard &b, int request, void *record, size_t size);

// perror(what) and exit status 1.
[[noreturn]] void tool_fail(const char *what);

// Parses a whole decimal number in [min, max]; false for anything else.
bool tool_parse_int(const char *s, long min, long max, long *out);
