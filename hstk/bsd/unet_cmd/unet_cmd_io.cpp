// Output, diagnostics and option parsing of the in-process utilities (see
// unet_cmd_io.h).

#include "bsd/unet_cmd/unet_cmd_io.h"

#include <cstring>

#include "os_host/os_stdio.h"

namespace bsd {

// Gives the utilities one output stream, looked up anew at each use: the one set through
// os_set_thread_output, or stdout when there is none. A cmd_output_scope swaps it and restores the
// previous one on destruction, so scopes must nest. Warnings go to that same stream, so a
// command's caller receives them among the results.
FILE *cmd_out() {
  FILE *f = reinterpret_cast<FILE *>(os_thread_output());
  return f ? f : stdout;
}

cmd_output_scope::cmd_output_scope(FILE *out)
    : prev_(os_set_thread_output(reinterpret_cast<os_file *>(out))) {}

cmd_output_scope::~cmd_output_scope() { os_set_thread_output(prev_); }

FILE *cmd_null_stream() {
  cookie_io_functions_t io{};
  // Claiming all n bytes as written keeps stdio from seeing an error.
  io.write = [](void *, const char *, size_t n) -> ssize_t { return static_cast<ssize_t>(n); };
  return fopencookie(nullptr, "w", io);
}

static void vmessage(const char *prog, int error, const char *fmt, va_list ap) {
  FILE *out = cmd_out();
  std::fprintf(out, "%s: ", prog);
  std::vfprintf(out, fmt, ap);
  if (error) std::fprintf(out, ": %s", std::strerror(error));
  std::fputc('\n', out);
}

void cmd_warnx(const char *prog, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vmessage(prog, 0, fmt, ap);
  va_end(ap);
}

void cmd_warnc(const char *prog, int error, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vmessage(prog, error, fmt, ap);
  va_end(ap);
}

// place_ is the index of the next letter within a word, 0 between words. For "-ab", 'a' leaves it
// at 2 and 'b' resets it and advances optind.
int cmd_getopt::next(int argc, char *const argv[], const char *optstring, const char *prog) {
  optarg = nullptr;
  if (place_ == 0) {
    if (optind >= argc || argv[optind][0] != '-' || argv[optind][1] == '\0') return -1;
    if (std::strcmp(argv[optind], "--") == 0) {
      optind++;
      return -1;
    }
    place_ = 1;
  }
  const char *word = argv[optind];
  optopt = static_cast<unsigned char>(word[place_++]);
  // A colon marks arguments in optstring, so it can never be an option itself.
  const char *spec = optopt == ':' ? nullptr : std::strchr(optstring, optopt);
  bool at_end = word[place_] == '\0';
  if (!spec) {
    if (at_end) {
      optind++;
      place_ = 0;
    }
    cmd_warnx(prog, "illegal option -- %c", optopt);
    return '?';
  }
  if (spec[1] != ':') {
    if (at_end) {
      optind++;
      place_ = 0;
    }
    return optopt;
  }
  // The argument is the rest of this word or the next word.
  if (!at_end) {
    optarg = word + place_;
    optind++;
  } else if (optind + 1 < argc) {
    optarg = argv[optind + 1];
    optind += 2;
  } else {
    optind++;
    place_ = 0;
    cmd_warnx(prog, "option requires an argument -- %c", optopt);
    return '?';
  }
  place_ = 0;
  return optopt;
}

}  // namespace bsd
