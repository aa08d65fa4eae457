/*
 * qela_log.cpp - default sinks of the agent protocol's logging hook.
 */
#include "tools/qela_log.h"

#include <stdarg.h>
#include <stdio.h>

namespace bsd {

qela_log_func qela_log = qela_log_default;
int qela_log_verbosity = 0;

int qela_log_default(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vprintf(fmt, ap);
    va_end(ap);
    return n;
}

int qela_log_none(const char *, ...)
{
    return 0;
}

}  // namespace bsd
