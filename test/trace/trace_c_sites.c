/* Trace sites compiled as C: the header and its site macros must work there,
 * since much of the stack is C. */
#include "ip_trace.h"

int trace_c_evaluations;

static int evaluated(void) { return ++trace_c_evaluations; }

/* A table name: its sites write when the masks allow. */
void tcp_bsd_listen(void) { HSTK_LOG(_HSTK_INFO, "from C, evaluation %d", evaluated()); }

/* Not in the table: its sites never write and never evaluate arguments. */
void hstk_c_helper(void) { HSTK_LOG(_HSTK_ERR, "never, evaluation %d", evaluated()); }
