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

#ifdef __cplusplus
}
#endif

#endif /* QELTEST_COMMON_H */
