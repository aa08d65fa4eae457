/*
 * Pieces shared by the TCP channel test programs (qeltcp_*), which link
 * libqeltcp: the verbose switch, the channel-kind banner, error exits and
 * the time-out every program arms.
 */
#ifndef QELTCP_COMMON_H
#define QELTCP_COMMON_H

#include <stdio.h>

#include "qel_ext.h"
#include "qeltest_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Set by qeltcp_start from -V or QEL_IP_VERBOSE. */
extern int qeltcp_verbose;

#define QELTCP_VERBOSE(...)        \
  do {                             \
    if (qeltcp_verbose) {          \
      printf(__VA_ARGS__);         \
      fflush(stdout);              \
    }                              \
  } while (0)

/* Line-buffered standard output (transcripts interleave with perror text),
 * the verbose switch and the harness time-out (timesup; a failure prints
 * perror("setup_timeout") and ends with status 1). */
void qeltcp_start(const testargs_t* args);

/* The usual start of a program: *args cleared and filled from the command
 * line (test_parseargs with `letters`), qeltcp_start, and the banner of the
 * channel kind qeltcp_kind names. */
void qeltcp_begin(const char* letters, int argc, char** argv, testargs_t* args);

/* An integer environment variable, or dflt when unset or empty. */
int qeltcp_env_int(const char* name, int dflt);

/* Socket type and protocol type from QEL_SOCK_TYPE and QEL_PROTO_TYPE
 * (default 1 each), and the banner "Test will be using Type %s, Proto %s". */
void qeltcp_kind(int* sock_type, int* proto_type);
void qeltcp_banner(int sock_type, int proto_type);

/* perror(what) with errno = rc (a library result), then status 1. */
__attribute__((noreturn)) void qeltcp_die(int rc, const char* what);
/* The same only when rc is not 0. */
void qeltcp_must(int rc, const char* what);

/* A server's one connection: "Setting up to listen()", the listen on ch,
 * "Setting up to accept()", the accept (*conn) and "Got TCP connection from
 * ADDR:PORT"; *reply is a send handle to that peer (left as it was when
 * qel_send_connect fails). A failed listen or accept exits. */
void qeltcp_accept_one(qel_channel_t ch, qel_channel_t* conn, qel_send_t* reply);

/* The "\n----------------------------------" line. */
void qeltcp_dashes(void);

#ifdef __cplusplus
}
#endif

#endif /* QELTCP_COMMON_H */
