// Trace logger: configuration from the environment, per-thread line state and
// the function filter table.
//
// Every library that carries the stack links its own copy; callers reach it
// through the sites of ip_trace.h. Lines are built in a per-thread buffer and
// handed to the stream in one formatted write, so the stream's own lock keeps
// lines of different threads whole.

#include "ip_trace.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>

#ifndef HSTK_TRACE_VERSION
#define HSTK_TRACE_VERSION "dev"
#endif

extern "C" {
// Until LogDebug_init runs, these starting values let warnings and errors through the trace sites,
// but LogDebug still drops them because the stream is null.
int LogDebug_mask = _HSTK_WARN | _HSTK_ERR;
uint64_t LogDebug_function_mask = ~uint64_t{0};
FILE *LogDebug_fp = nullptr;
int LogDebug_hstk_threadid = 0;
}

namespace {

// Bits ORed into both the environment's mask and a thread's own mask, so neither can silence
// warnings or errors.
constexpr int kAlwaysOn = _HSTK_WARN | _HSTK_ERR;
constexpr int kMaxTabs = 15;
// With the newline and the terminator this makes 1024, the size of the line buffer.
constexpr size_t kLineMax = 1022;  // characters of a line before its newline
constexpr size_t kPathMax = 190;

// Owned by one thread and reached through a pthread key, so its fields need no lock.
struct dstate {
    char buf[1024];
    // Goes below zero when a thread logs more exits than entries; LogDebug then prints no tabs.
    int indent;
    // Copied from LogDebug_mask when the state is made; later changes of the process mask do not
    // reach it.
    int logmask;
    unsigned tid;
};
static_assert(sizeof(dstate::buf) > kLineMax, "line buffer holds a cut line");

struct filter_entry {
    const char *name;
    unsigned char len;
    unsigned char bit;
};

#define FILTER(n, b) {n, sizeof(n) - 1, b}
// Bit numbers must stay distinct and below 64, and a saved HSTK_LOG_FUNCTION_FILTER value depends
// on them, so renumbering changes its meaning. Bits 40 to 51 are unassigned.
constexpr filter_entry filter_table[] = {
    FILTER("fork", 0), FILTER("socket", 1), FILTER("bind", 2),
    FILTER("dup", 3), FILTER("dup2", 4), FILTER("getsockopt", 5),
    FILTER("setsockopt", 6), FILTER("getsockname", 7),
    FILTER("getpeername", 8), FILTER("listen", 9),
    FILTER("accept", 10), FILTER("dup3", 11), FILTER("accept4", 12),
    FILTER("connect", 13), FILTER("sendmsg", 14), FILTER("send", 15),
    FILTER("sendto", 16), FILTER("writev", 17), FILTER("readv", 18),
    FILTER("read", 19),
    FILTER("epoll_destroy", 20), FILTER("epoll_create", 21),
    FILTER("epoll_ctl", 22), FILTER("epoll_wait", 23), FILTER("write", 24),
    FILTER("recvmsg", 25), FILTER("recv", 26), FILTER("recvfrom", 27),
    FILTER("poll", 28), FILTER("close", 29),
    FILTER("shutdown", 30), FILTER("ioctl", 31), FILTER("fcntl", 32),
    FILTER("fdopen", 33), FILTER("fclose", 34), FILTER("sigprocmask", 35),
    FILTER("pthread_sigmask", 36), FILTER("sa_handler_proxy", 37),
    FILTER("sa_sigaction_proxy", 38), FILTER("signal", 39),
    FILTER("udp_bsd_bind", 52), FILTER("tcp_bsd_bind", 53),
    FILTER("tcp_bsd_connect", 54), FILTER("tcp_bsd_listen", 55),
    FILTER("tcp_bsd_setsockopt", 56), FILTER("tcp_bsd_sendto", 57),
    FILTER("udp_bsd_sendmsg", 58),
};
#undef FILTER
static_assert(sizeof(filter_table) / sizeof(filter_table[0]) == 47);

// Bits 52 to 58, the seven tcp_bsd and udp_bsd entries of the table.
constexpr uint64_t kTransportBits = uint64_t{0x7f} << 52;

// A racing caller may pass the unlocked test; the mutex-guarded flag decides.
std::atomic<bool> init_seen{false};
pthread_mutex_t init_lock = PTHREAD_MUTEX_INITIALIZER;
bool init_done = false;
// Written before LogDebug_fp is published and not changed afterwards, so a thread that sees the
// stream also sees this value.
struct timeval start_time;

pthread_once_t key_once = PTHREAD_ONCE_INIT;
pthread_key_t state_key;
bool key_ok = false;

void make_key() { key_ok = pthread_key_create(&state_key, nullptr) == 0; }

unsigned linux_tid() { return static_cast<unsigned>(syscall(SYS_gettid)); }

// The thread's state, made at its first use and kept for the life of the
// process. nullptr when it cannot be had.
dstate *thread_state() {
    pthread_once(&key_once, make_key);
    if (!key_ok)
        return nullptr;
    auto *st = static_cast<dstate *>(pthread_getspecific(state_key));
    if (st != nullptr)
        return st;
    st = static_cast<dstate *>(calloc(1, sizeof(dstate)));
    if (st == nullptr)
        return nullptr;
    st->logmask = LogDebug_mask;
    unsigned tid = linux_tid();
    int progress = __atomic_load_n(&LogDebug_hstk_threadid, __ATOMIC_RELAXED);
    // Decided once per thread: the progress thread must store its id before its first trace line,
    // or its lines keep the real thread id.
    st->tid = (progress != 0 && tid == static_cast<unsigned>(progress)) ? 0 : tid;
    // If the state cannot be attached to the thread it is freed, and the next call tries again
    // from the start.
    if (pthread_setspecific(state_key, st) != 0) {
        free(st);
        return nullptr;
    }
    return st;
}

const char *level_prefix(int level) {
    // Matches single levels only; a combination of bits gets the default prefix.
    switch (level) {
    case _HSTK_INFO: return "INFO";
    case _HSTK_WARN: return "WARN";
    case _HSTK_ERR: return "ERR";
    case _HSTK_FUNC_IN: return ">>";
    case _HSTK_FUNC_OUT: return "<<";
    default: return "<..>";
    }
}

bool set_and_not_empty(const char *v) { return v != nullptr && v[0] != '\0'; }

void print_reuse(uint64_t mask) {
    printf("[INFO] Re-use your filter: export HSTK_LOG_FUNCTION_FILTER=0x%llX\n",
           static_cast<unsigned long long>(mask));
}

void print_debug_only() {
    printf("[WARN] the filter by functions is only available in --debug mode\n");
}

// Turns a comma-separated list into a filter mask. For "bind,close" it sets bits 2 and 29, giving
// 0x20000004, and the transport bits make it 0x7F0000020000004. Names must match the table
// exactly, with no blanks around the commas.
uint64_t enable_list_mask(const char *list) {
    uint64_t mask = 0;
    // strtok_r writes into its string, and the caller passes the environment's own text, so a copy
    // is split. If the copy fails, just the transport bits are returned.
    char *copy = strdup(list);
    if (copy != nullptr) {
        char *save = nullptr;
        for (char *p = strtok_r(copy, ",", &save); p != nullptr;
             p = strtok_r(nullptr, ",", &save)) {
            uint64_t bit = filter_check(p);
            if (bit == 0)
                printf("[INFO] HSTK_ENABLE_LOG: the function %s is not listed to follow \n", p);
            mask |= bit;
        }
        free(copy);
    }
    return mask | kTransportBits;
}

// Opens "<base>.<pid>" for appending. The final component must not be a
// symbolic link: a privileged process must not append through a link that
// someone else planted at a predictable name.
FILE *open_trace_file(const char *base, char (&path)[kPathMax + 1]) {
    snprintf(path, sizeof(path), "%s.%d", base, static_cast<int>(getpid()));
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0666);
    if (fd < 0)
        return nullptr;
    FILE *fp = fdopen(fd, "a");
    if (fp == nullptr) {
        // close may change errno, and LogDebug_init prints the value left by fdopen.
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return fp;
}

}  // namespace

extern "C" {

// Compares whole names, so "accept" does not match "accept4"; "connect" gives 1 << 13, or 0x2000.
// A result of 0 fails the filter test in HSTK_LOG_FN whatever the mask.
uint64_t filter_check(const char *function) {
    if (function == nullptr)
        return 0;
    size_t len = strlen(function);
    for (const filter_entry &e : filter_table) {
        if (e.len == len && e.name[0] == function[0] && memcmp(e.name, function, len) == 0)
            return uint64_t{1} << e.bit;
    }
    return 0;
}

void LogDebug_init(void) {
    // A later caller returns at once, even while the first is still configuring; its lines are
    // dropped until the stream is published.
    if (init_seen.exchange(true, std::memory_order_relaxed))
        return;
    pthread_mutex_lock(&init_lock);
    bool already = init_done;
    init_done = true;
    pthread_mutex_unlock(&init_lock);
    if (already)
        return;

    gettimeofday(&start_time, nullptr);

    const char *logfile = getenv("QEL_IP_LOGFILE");
    // Without a log file the remaining variables are not read, and both masks keep their starting
    // values.
    if (!set_and_not_empty(logfile)) {
        __atomic_store_n(&LogDebug_fp, stderr, __ATOMIC_RELEASE);
        return;
    }

    // A log file turns on every level unless QEL_IP_LOGMODE narrows them. Base 0 accepts decimal,
    // octal and 0x forms: "8" gives 8 | 6 = 14, and text that is no number leaves warnings and
    // errors.
    LogDebug_mask = ~0;
    const char *mode = getenv("QEL_IP_LOGMODE");
    if (set_and_not_empty(mode))
        LogDebug_mask = static_cast<int>(strtol(mode, nullptr, 0)) | kAlwaysOn;

    // Being set is enough; even an empty value counts.
    const bool debuglib = getenv("QEL_DEBUGLIB") != nullptr;
    const char *filter = getenv("HSTK_LOG_FUNCTION_FILTER");
    if (set_and_not_empty(filter)) {
        if (debuglib) {
            // 64 bits on every target, 32-bit ones included.
            LogDebug_function_mask = strtoull(filter, nullptr, 16);
            print_reuse(LogDebug_function_mask);
        } else {
            print_debug_only();
        }
    }
    const char *enable = getenv("HSTK_ENABLE_LOG");
    // Handled after HSTK_LOG_FUNCTION_FILTER, so this list replaces that mask when both are set.
    if (set_and_not_empty(enable)) {
        if (debuglib) {
            LogDebug_function_mask = enable_list_mask(enable);
            print_reuse(LogDebug_function_mask);
        } else {
            print_debug_only();
        }
    }

    FILE *fp;
    char path[kPathMax + 1] = "";
    if (strcmp(logfile, "-") == 0) {
        fp = stdout;
    } else {
        fp = open_trace_file(logfile, path);
        // LogDebug_fp stays null and initialisation is not repeated, so the process writes no
        // trace lines.
        if (fp == nullptr) {
            printf("Unable to open logfile %s: %d\n", path, errno);
            return;
        }
    }
    fprintf(fp, "QEL %s Logging events %x\n", HSTK_TRACE_VERSION,
            static_cast<unsigned>(LogDebug_mask));
    fflush(fp);
    if (fp != stdout)
        printf("HSTK %s Logging events %x to %s\n", HSTK_TRACE_VERSION,
               static_cast<unsigned>(LogDebug_mask), path);
    // Comes last: the release store pairs with the acquire load in LogDebug, so a thread that sees
    // the stream also sees the start time and the heading already written.
    __atomic_store_n(&LogDebug_fp, fp, __ATOMIC_RELEASE);
}

int LogDebug(int level, const char *function, const char *format, ...) {
    FILE *fp = __atomic_load_n(&LogDebug_fp, __ATOMIC_ACQUIRE);
    if (fp == nullptr)
        return 0;

    struct timeval now;
    gettimeofday(&now, nullptr);
    long sec = now.tv_sec - start_time.tv_sec;
    long usec = now.tv_usec - start_time.tv_usec;
    // Borrows a second: from 10.900000 to 12.100000 the differences are 2 and -800000, which
    // become 1 and 200000.
    if (usec < 0) {
        usec += 1000000;
        sec -= 1;
    }

    dstate *st = thread_state();
    // Leaves before the indentation is touched, so a suppressed entry or exit does not shift later
    // lines.
    if (st == nullptr || (st->logmask & level) == 0)
        return 0;

    // Lowering before the line and raising after it puts an entry and its matching exit at the
    // same depth. The count may pass kMaxTabs while the printed tabs stop there, so deep nesting
    // still unwinds correctly.
    if (level == _HSTK_FUNC_OUT)
        st->indent--;
    static const char tabs[kMaxTabs + 1] = "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";
    int ntabs = st->indent <= 0 ? 0 : (st->indent > kMaxTabs ? kMaxTabs : st->indent);
    if (level == _HSTK_FUNC_IN)
        st->indent++;

    // Room for kLineMax characters and the terminator; anything longer is cut.
    const size_t room = kLineMax + 1;
    int head = snprintf(st->buf, room, "%5u.%06u [%d] %s%s %s: ",
                        static_cast<unsigned>(sec), static_cast<unsigned>(usec),
                        static_cast<int>(st->tid), tabs + (kMaxTabs - ntabs),
                        level_prefix(level), function != nullptr ? function : "");
    if (head < 0) {
        st->buf[0] = '\0';
        head = 0;
    }
    // snprintf returns the length it wanted, which can exceed the buffer; the message is added
    // only if there is room, which also keeps room - head from wrapping.
    if (static_cast<size_t>(head) < kLineMax) {
        va_list ap;
        va_start(ap, format);
        vsnprintf(st->buf + head, room - head, format, ap);
        va_end(ap);
    }
    // Measured afresh because the formatted lengths may be larger than what was stored. One
    // trailing newline is removed, so messages with or without it end in a single line break.
    size_t len = strlen(st->buf);
    if (len > 0 && st->buf[len - 1] == '\n')
        st->buf[len - 1] = '\0';

    fprintf(fp, "%s\n", st->buf);
    return fflush(fp);
}

// The trace macros test LogDebug_mask first, so through them a thread can narrow the process mask
// but not widen it. When no thread state can be had, nothing changes and the process mask is
// returned.
int LogDebug_setmask(int newmask) {
    dstate *st = thread_state();
    if (st == nullptr)
        return LogDebug_mask;
    int old = st->logmask;
    st->logmask = newmask | kAlwaysOn;
    return old;
}

}  // extern "C"
