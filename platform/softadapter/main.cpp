// main.cpp - quor_softadapter: a user-space stand-in for the adapter and its
// driver. Parses the command line and runs the daemon; exit status 1 on a
// bad option or a board that cannot be set up.

#include <stdio.h>

#include "daemon.h"
#include "options.h"

int main(int argc, char **argv) {
  softadapter::Options opt;
  std::string err = softadapter::parse_options(argc, argv, &opt);
  if (err == "help") {
    fputs(softadapter::usage_text(), stdout);
    return 0;
  }
  if (!err.empty()) {
    fprintf(stderr, "quor_softadapter: %s\n%s", err.c_str(), softadapter::usage_text());
    return 1;
  }
  softadapter::Daemon d;
  return d.run(opt);
}
