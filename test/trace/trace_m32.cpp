// Trace logger in a 32-bit process: the 64-bit function mask survives the
// environment and the printed filter, and a line has the usual format.

#include "ip_trace.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

// Runs the trace logger once in this process with a function filter wider than 32 bits, then
// compares the mask, the captured standard output and the log file with what they should hold. The
// environment has to be complete before LogDebug_init, and standard output stays redirected from
// before that call until both log calls are done. Failed checks are counted here and decide the
// exit status.
int failures = 0;

// Reports and carries on, so one run shows every failed check.
void check(bool ok, const std::string &what) {
    if (!ok) {
        fprintf(stderr, "FAILED: %s\n", what.c_str());
        failures++;
    }
}

// A file that cannot be opened reads as an empty string and so fails the comparison.
std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

int main() {
    // Bit 58 lies in the upper half of the mask and would be lost in a 32-bit long.
    check(filter_check("udp_bsd_sendmsg") == (uint64_t{1} << 58), "bit of udp_bsd_sendmsg");
    check(filter_check("nosuch") == 0, "unknown name");

    // mkdtemp writes the final name into this array, so it must be writable and is copied only
    // afterwards.
    char tmpl[] = "/tmp/qel-trace-m32-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    const std::string dir = tmpl;
    const std::string base = dir + "/trace";
    // The logger appends a dot and the process ID to the configured base name.
    const std::string path = base + "." + std::to_string(getpid());
    const std::string out_path = dir + "/stdout";

    // Capture standard output; keep the original for the report.
    int saved_out = dup(1);
    FILE *cap = fopen(out_path.c_str(), "w");
    if (cap == nullptr || saved_out < 0) {
        perror("capture");
        return 1;
    }
    // Sends earlier buffered text to the real output before descriptor 1 changes.
    fflush(stdout);
    dup2(fileno(cap), 1);

    setenv("QEL_IP_LOGFILE", base.c_str(), 1);
    setenv("QEL_DEBUGLIB", "1", 1);
    // Bits 54 and 1; cut to 32 bits, only 2 would remain.
    setenv("HSTK_LOG_FUNCTION_FILTER", "0x40000000000002", 1);
    // Inherited settings must not change the mode or level under test.
    unsetenv("QEL_IP_LOGMODE");
    unsetenv("HSTK_ENABLE_LOG");
    LogDebug_init();
    HSTK_LOG_FN(_HSTK_INFO, "tcp_bsd_connect", "m32 line %d", 42);
    // Error level does not get past the function filter: a line written here would follow the
    // tcp_bsd_connect line and break the tail check.
    HSTK_LOG_FN(_HSTK_ERR, "bind", "filtered out");
    fflush(stdout);
    dup2(saved_out, 1);

    check(LogDebug_function_mask == 0x40000000000002ULL, "function mask has bit 54");
    check(slurp(out_path) ==
              "[INFO] Re-use your filter: export HSTK_LOG_FUNCTION_FILTER=0x40000000000002\n"
              "HSTK " HSTK_TRACE_VERSION " Logging events ffffffff to " + path + "\n",
          "standard output: " + slurp(out_path));

    std::string trace = slurp(path);
    std::string header = "QEL " HSTK_TRACE_VERSION " Logging events ffffffff\n";
    check(trace.rfind(header, 0) == 0, "header: " + trace);
    // The min keeps substr from throwing when the trace is shorter than the header.
    std::string line = trace.substr(std::min(trace.size(), header.size()));
    std::string tail = "] INFO tcp_bsd_connect: m32 line 42\n";
    // For "    0.123456 [321] INFO", the dot is at 5, " [" at 12 and the process ID at 14. The
    // order matters: stoi throws without digits, so it runs only after the layout has matched.
    check(line.size() > 17 && line.compare(0, 4, "    ") == 0 && line[5] == '.' &&
              line.compare(12, 2, " [") == 0 && line.size() >= tail.size() &&
              line.compare(line.size() - tail.size(), tail.size(), tail) == 0 &&
              std::stoi(line.substr(14)) == getpid(),
          "trace line: " + line);

    // rmdir needs an empty directory, so both files go first.
    unlink(path.c_str());
    unlink(out_path.c_str());
    rmdir(dir.c_str());
    if (failures == 0)
        printf("trace_m32: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
