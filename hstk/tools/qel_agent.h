/*
 * qel_agent.h - what the agent's pieces share: its log.
 *
 * Every line goes to "/var/log/qel_agent.log" (and to standard output until
 * the agent becomes a daemon) with a local-time prefix. The verbosity is the
 * protocol's `qela_log_verbosity`: 1 at start, one more per -v.
 */
#ifndef HSTK_TOOLS_QEL_AGENT_H
#define HSTK_TOOLS_QEL_AGENT_H

namespace qelagent {

/* One log line, whatever the verbosity; also the protocol's `qela_log`. */
int qela_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* A line of `level`: 0 always shows, 1 and 2 need that much verbosity. */
void agent_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace qelagent

#endif
