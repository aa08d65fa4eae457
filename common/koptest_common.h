/*
 * Shared harness of the test and benchmark programs: one option vocabulary
 * (a common table, the datagram tests' product table, per-program user
 * tables), defaults overridden by the environment overridden by the command
 * line, a uniform usage text, a run-time limit, error exits, address
 * formatting and the socket acceleration query.
 *
 * Calling order: add_args(user table, "user") and add_desc() if wanted, then
 * one koptest_parseargs() (or test_parseargs()) on the main thread before any
 * other thread exists; then load_arg(), setup_timeout() and the rest.
 */
#ifndef KOPTEST_COMMON_H
#define KOPTEST_COMMON_H

#include <netinet/in.h>
#include <stdint.h>

#include "hstk_accel.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KOPTEST_MAX_ARGS 64  /* entries per option list, merged or not */
#define KOPTEST_MAX_EXTRA 10 /* -H and -L entries */
#define KOPTEST_MAX_SAVED 64 /* saved product and user option values */

typedef enum sock_recv_mode {
  RECV_MODE_POLL = 0,
  RECV_MODE_EPOLL = 1,
  NUM_RECV_MODE = 2
} sock_recv_mode_t;

/* Values of testargs.recv_mode after koptest_parseargs(). */
enum koptest_recv_mode { KOPTEST_RECV_DEFAULT = 0, KOPTEST_RECV_BLOCKING = 1 };

typedef struct testargs testargs_t;

/* A setter gets the value (NULL for a flag given on the command line or an
 * option without default) and the option letter. */
typedef void (*koptest_set_func_t)(testargs_t* args, const char* value, char option);

typedef struct arg {
  char option;             /* letter or digit */
  const char* long_option;
  const char* desc;        /* usage text after the names */
  int takes_arg;
  const char* dflt_value;  /* NULL: the setter gets no value */
  const char* env;         /* format with one %s for the prefix, or NULL */
  koptest_set_func_t set_func;
} arg_t;

typedef struct saved {
  char option;
  const char* optarg;
} saved_t;

/* Parsed options; zeroed by the caller. Strings point into the command line,
 * the environment or the tables. */
struct testargs {
  int isserver;
  const char* remote_addr;
  int port;
  const char* extra_remote_addrs[KOPTEST_MAX_EXTRA];
  int extra_remote_ports[KOPTEST_MAX_EXTRA];
  int extra_remote_num;
  const char* join_addr;
  int mcast;
  const char* local_addr;
  const char* sock_local_addr;
  int localport;
  const char* extra_local_addrs[KOPTEST_MAX_EXTRA];
  int extra_local_ports[KOPTEST_MAX_EXTRA];
  int extra_local_num;
  struct sockaddr_in remote_sin;
  struct sockaddr_in join_sin;
  struct sockaddr_in local_sin;
  int iterations;
  int warmup;
  int delay;
  int spintime;
  int timeout;
  int start_size;
  int end_size;
  int check_order;
  int verify;
  int check_accel;
  int modulus;
  int num_threads;
  int num_sockets;
  uint16_t af;
  int sock_type;
  int reuse;
  int recv_mode;
  sock_recv_mode_t sock_recv_mode;
  int call_receive;
  uint8_t loopback;
  int seed;
  int periodic_data;
  int verbose;
};

/* Registration and parsing. */
void add_args(const arg_t* table, int count, const char* caller);
void add_desc(const char* text);
void koptest_parseargs(const char* accepted, int argc, char** argv, testargs_t* args,
                       const char* prefix);
__attribute__((noreturn)) void koptest_usage(const char* prog, const char* accepted,
                                             const char* prefix);
__attribute__((noreturn)) void koptest_usage_verbose(const char* prog, const char* accepted,
                                                     const char* prefix);
void init_longopts(void);
int check_common(char option, const char* accepted);
void get_leftovers(void);

/* Values of product and user options. */
void save_arg(char option, const char* value, int overwrite);
const char* load_arg(char option, int index);
int num_set(char option);
void set_value(testargs_t* args, const char* value, char option);
void set_value_o(testargs_t* args, const char* value, char option);
void set_true(testargs_t* args, const char* value, char option);
void set_false(testargs_t* args, const char* value, char option);

/* Run-time limit: 0 or the failing call's result. */
int setup_timeout(int seconds, void (*handler)(int));
void timesup(int sig);
void timesup_err(int sig);

/* Errors and formatting. */
__attribute__((noreturn)) void fail(int code, const char* text);
void fail_th(int code, const char* text);
const char* inadport_decimal(const struct sockaddr_in* sin);
uint64_t time_ns(void); /* wall clock in microseconds, despite the name */

/* Sockets. */
int kop_init_sockets(void);
void kop_finish_sockets(void);
int kop_accel_mode(int fd);
int kop_is_accel(int fd);

#ifdef __cplusplus
}
#endif

#endif /* KOPTEST_COMMON_H */
