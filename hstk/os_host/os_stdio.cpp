// Standard streams for the stack (see os_stdio.h).

#include "os_host/os_stdio.h"

#include <stdio.h>

namespace bsd {

namespace {
// Forwards the stack's formatted output and line reading to C stdio, with os_file pointers being
// FILE pointers cast. One per-thread stream, null when a thread starts, replaces both stdout and
// stderr for that thread's print and flush calls.
thread_local FILE *thread_output = nullptr;
}

// Neither stream is flushed or closed here; passing the returned value back later restores the
// previous output, so redirections can nest.
os_file *os_set_thread_output(os_file *out) {
  FILE *prev = thread_output;
  thread_output = reinterpret_cast<FILE *>(out);
  return reinterpret_cast<os_file *>(prev);
}
os_file *os_thread_output() { return reinterpret_cast<os_file *>(thread_output); }

int os_vprintf(const char *fmt, va_list ap) { return vfprintf(thread_output ? thread_output : stdout, fmt, ap); }
int os_vfprintf_stderr(const char *fmt, va_list ap) {
  return vfprintf(thread_output ? thread_output : stderr, fmt, ap);
}
int os_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap) { return vsnprintf(buf, size, fmt, ap); }
// Returns the untruncated length: "abcdef" with size 4 stores "abc" and returns 6.
int os_snprintf(char *buf, size_t size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  return n;
}
void os_flush_stdout() { fflush(thread_output ? thread_output : stdout); }

// os_file is the C library's FILE under another name.
os_file *os_fopen_read(const char *path) {
  FILE *f = fopen(path, "r");
  if (!f) return nullptr;
  return reinterpret_cast<os_file *>(f);
}
// A long line arrives in pieces: with size 4, "abcdef" is read as "abc", then "def". A read error
// also gives false.
bool os_fgets(char *buf, int size, os_file *f) { return fgets(buf, size, reinterpret_cast<FILE *>(f)) != nullptr; }
void os_fclose(os_file *f) { fclose(reinterpret_cast<FILE *>(f)); }

}  // namespace bsd
