/*
 * Datagram-test additions to the harness: the product options (-B, -U, -d,
 * -A, -q), the "QEL" environment prefix and the channel bind flags.
 */
#ifndef QELTEST_COMMON_H
#define QELTEST_COMMON_H

#include "koptest_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* recv_mode after test_parseargs(): 0 or the library's blocking mode. */
#define QELTEST_RECV_BLOCK 2

void test_parseargs(const char* accepted, int argc, char** argv, testargs_t* args);
__attribute__((noreturn)) void test_usage(const char* prog, const char* accepted);
int test_qelflags(const testargs_t* args);

/* A failed library call: "QEL Failure at line %d: %s (errno=%d)" on standard
 * error, then status 255. */
__attribute__((noreturn)) void qeltest_fail(int line, int rc);
#define QELTEST_CHECK(call)                 \
  do {                                      \
    int qeltest_rc_ = (call);               \
    if (qeltest_rc_ != 0) qeltest_fail(__LINE__, qeltest_rc_); \
  } while (0)

#ifdef __cplusplus
}
#endif

#endif /* QELTEST_COMMON_H */
