/*
 * qela_log.h - the agent protocol's logging hook.
 *
 * The protocol code is built into the stack libraries, where it must stay
 * quiet, and into the agent daemon, which wants its failures told. Failure
 * messages go through `qela_log` and only when `qela_log_verbosity` is above
 * 0 (the libraries leave it at 0; the agent raises it).
 */
#ifndef HSTK_TOOLS_QELA_LOG_H
#define HSTK_TOOLS_QELA_LOG_H

namespace bsd {

using qela_log_func = int (*)(const char *fmt, ...);

/* The formatted text on standard output. */
int qela_log_default(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* Prints nothing. */
int qela_log_none(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

extern qela_log_func qela_log;
extern int qela_log_verbosity;

}  // namespace bsd

#endif
