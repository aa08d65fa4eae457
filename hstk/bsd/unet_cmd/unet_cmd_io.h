// What the in-process utilities (netstat, arp, sysctl) share: where their
// output goes, their diagnostics, and option parsing without global state.
//
// The utilities run on the monitor thread inside an application, so they
// never write through descriptors 1 and 2 and never touch getopt's globals:
// while the command server runs a command, cmd_out() is the stream whose
// bytes go to the client; elsewhere (a direct call) it is standard output.
#pragma once

#include <cstdarg>
#include <cstdio>

namespace bsd {

FILE *cmd_out();

// Makes `out` the calling thread's output (cmd_out() and the stack's own
// messages) for the scope's life.
class cmd_output_scope {
 public:
  explicit cmd_output_scope(FILE *out);
  ~cmd_output_scope();
  cmd_output_scope(const cmd_output_scope &) = delete;
  cmd_output_scope &operator=(const cmd_output_scope &) = delete;

 private:
  struct os_file *prev_;
};

// A stream that accepts and drops everything (output suppressed); null when
// it cannot be made. Closed with fclose.
FILE *cmd_null_stream();

// "prog: message\n" on cmd_out(); with an error number, ": strerror" first.
void cmd_warnx(const char *prog, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void cmd_warnc(const char *prog, int error, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// BSD getopt semantics on a private state: options end at the first word
// that is not one, or after "--"; an unknown option or a missing argument
// prints getopt's line ("prog: illegal option -- c", "prog: option requires
// an argument -- c") and answers '?'.
struct cmd_getopt {
  int optind = 1;
  int optopt = 0;
  const char *optarg = nullptr;
  int next(int argc, char *const argv[], const char *optstring, const char *prog);

 private:
  int place_ = 0;  // offset inside argv[optind]; 0: start a new word
};

}  // namespace bsd
