// Runs a function or a program in a child process with its standard output
// and error captured and a bounded wait; a child that overstays is killed and
// reported as timed out.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qeltest {

struct ChildResult {
  int status = -1;        // exit status, or 128 + signal number
  bool timed_out = false;
  std::string out;
  std::string err;
};

// One change to the child's environment: set name=value, or remove name.
struct EnvChange {
  std::string name;
  std::string value;
  bool unset = false;
};

// body runs in the child; returning from it exits with status 0.
ChildResult run_function(const std::function<void()>& body, const std::vector<EnvChange>& env,
                         int timeout_s);

// argv[0] is looked up in PATH when it has no '/'.
ChildResult run_program(const std::vector<std::string>& argv, const std::vector<EnvChange>& env,
                        int timeout_s);

// A running child whose output is collected when it is waited for.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const std::vector<EnvChange>& env);
  Background(const std::function<void()>& body, const std::vector<EnvChange>& env);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  // Waits until a line of standard output contains `text` (true) or the
  // time runs out or the child ends first (false).
  bool wait_for_output(const std::string& text, int timeout_s);
  // True once the child has ended (it is reaped then).
  bool exited();
  // Sends `sig` to the child while it runs; false once it has ended.
  bool signal(int sig);
  // Waits for the end (killing the child after timeout_s) and returns all.
  ChildResult finish(int timeout_s);

 private:
  void start(const std::function<void()>& child_body, const std::vector<EnvChange>& env);
  void pump(int timeout_ms);
  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  ChildResult result_;
  bool done_ = false;
  bool reaped_ = false;
  int wait_status_ = 0;
};

// The path of a delivered test program: $QEL_BINARY_DIR/libqel/tests/name
// (the current directory without QEL_BINARY_DIR).
std::string program(const char* name);

// Lines of a text, without their ends.
std::vector<std::string> lines_of(const std::string& text);
bool has_line(const std::string& text, const std::string& line);
// The lines that match a regular expression as a whole.
std::vector<std::string> matching(const std::string& text, const std::string& pattern);
// The first capture group of each line that matches, as a number.
std::vector<long> captured_numbers(const std::string& text, const std::string& pattern);
// 1, 2, 4, ... from `from` while not above `to`.
std::vector<long> doubling(long from, long to);

// One statistics line of tcp_rally; group 1 is the size.
extern const char kRallyStatsLine[];
// One line of udp_rally's client; group 1 is the size.
extern const char kUdpRallyLine[];
// One line of qel_rally's client; group 1 is the size.
extern const char kQelRallyLine[];

}  // namespace qeltest
