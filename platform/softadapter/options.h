// options.h - the daemon's command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board_io.h"
#include "kop_soft.h"

namespace softadapter {

struct Options {
  std::vector<BoardConfig> boards;
  std::string dev_dir = "/dev";
  std::string group;            // group of the nodes (mode 0660); empty: root's
  bool spin = false;            // --poll=spin
  uint32_t spin_us = 200;       // adaptive: spin this long after activity
  uint32_t endpoints = 32;      // per board
  uint32_t product = 1;         // node letter 'A' + product
  int verbose = 0;
  kop_soft_impair_t impair[2] = {};  // per direction, all boards
  kop_soft_switch_t switch_ts = {};  // timestamping switch, all boards
  uint64_t seed = 0;
  bool seed_given = false;
  int ready_fd = -1;            // "ready\n" is written here once the nodes listen
  int nice = 0;                 // scheduling priority (0: leave it)
  bool realtime = true;         // --realtime: real-time scheduling while it has work
  std::string raw_group;        // members may copy the whole board and send any frame
  // Per user other than root, so that one user cannot lock the others out.
  uint32_t user_conns = 256;          // open nodes (control connections)
  uint32_t user_endpoints = 0;        // claimed endpoints; 0: half the board's, at least 1
  // Endpoints of a board only root may claim (the others' together never
  // take the whole board); -1: an eighth of the board's, at least 1 (none
  // on a board of one endpoint).
  int64_t root_endpoints = -1;
  uint64_t user_queue_bytes = 256ull << 20;  // memory of the claimed endpoints' regions
};

// Parses argv. Returns "" or an error message (exit status 1).
std::string parse_options(int argc, char **argv, Options *o);
const char *usage_text();

}  // namespace softadapter
