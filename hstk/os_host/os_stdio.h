// Standard streams for the stack: its printf, panic and sysctl messages go
// to the process's standard output through these calls, so stack files need
// no C library stdio header of their own.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace bsd {

int os_vprintf(const char *fmt, va_list ap);
int os_vfprintf_stderr(const char *fmt, va_list ap);
int os_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap);
int os_snprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void os_flush_stdout();

// The calling thread's output for the stack's messages: while a command of
// the command socket runs on a thread, whatever the stack prints there
// (a sysctl handler's message, say) belongs in the command's reply, and the
// application's own threads keep their standard output and error. Null:
// the process's standard output and error. Returns the previous one.
struct os_file;
os_file *os_set_thread_output(os_file *out);
os_file *os_thread_output();

// Reads the file line by line: fills buf (at most size - 1 characters, NUL
// terminated) like fgets; false at the end of the file.
os_file *os_fopen_read(const char *path);
bool os_fgets(char *buf, int size, os_file *f);
void os_fclose(os_file *f);

}  // namespace bsd
