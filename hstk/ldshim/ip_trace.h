/*
 * Process-wide trace logger shared by the stack, the datagram library and the
 * interposition library. Callable from C and C++.
 *
 * A trace site writes through HSTK_LOG / HSTK_LOG_FN, which test the process
 * level mask and the writing function's filter bit before any argument of the
 * line is evaluated; only the interposed entry points, the two signal proxies
 * and seven transport functions have filter bits, so sites anywhere else never
 * write. Lines go to standard error by default; LogDebug_init() reads
 * QEL_IP_LOGFILE, QEL_IP_LOGMODE, QEL_DEBUGLIB, HSTK_LOG_FUNCTION_FILTER and
 * HSTK_ENABLE_LOG once per process.
 */
#ifndef HSTK_LDSHIM_IP_TRACE_H
#define HSTK_LDSHIM_IP_TRACE_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Levels: bit values that combine into masks. */
typedef enum hstk_logtype {
    _HSTK_INFO = 1,
    _HSTK_WARN = 2,
    _HSTK_ERR = 4,
    _HSTK_FUNC_IN = 8,  /* raises the thread's indentation after the line */
    _HSTK_FUNC_OUT = 16 /* lowers it before the line */
} hstk_logtype;

/* Level mask; WARN|ERR until LogDebug_init() says otherwise. */
extern int LogDebug_mask;
/* Function filter mask; all bits until LogDebug_init() says otherwise. */
extern uint64_t LogDebug_function_mask;
/* Destination; NULL before LogDebug_init() and when the trace file failed. */
extern FILE *LogDebug_fp;
/* Linux thread id of the stack's progress thread, stored by that thread at
 * its start; its lines show thread id 0. */
extern int LogDebug_hstk_threadid;

/* Configures the logger from the environment; once per process. */
void LogDebug_init(void);

/* Writes one line "<sec>.<usec> [tid] <tabs><prefix> <function>: <message>"
 * and flushes it. Returns 0 when nothing was written, else the flush result.
 * Call it through HSTK_LOG / HSTK_LOG_FN, which apply the masks. */
int LogDebug(int level, const char *function, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

/* Sets the calling thread's level mask (WARN and ERR always kept) and returns
 * the previous one. Other threads are unaffected. */
int LogDebug_setmask(int newmask);

/* Filter bit of a function name; 0 for names outside the table. */
uint64_t filter_check(const char *function);

#ifdef __cplusplus
}
#endif

/* Trace site on behalf of function `fn`; arguments are evaluated only when
 * the line passes both masks. */
#define HSTK_LOG_FN(level, fn, ...)                                          \
    do {                                                                      \
        if ((LogDebug_mask & (level)) != 0 &&                                 \
            (filter_check(fn) & LogDebug_function_mask) != 0)                 \
            (void)LogDebug((level), (fn), __VA_ARGS__);                       \
    } while (0)

/* Trace site of the enclosing function. */
#define HSTK_LOG(level, ...) HSTK_LOG_FN(level, __func__, __VA_ARGS__)

#endif /* HSTK_LDSHIM_IP_TRACE_H */
