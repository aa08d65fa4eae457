// Shared pieces of the TCP channel test programs.

#include "qeltcp_common.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

extern "C" {

// Start-up, error exits and a one-connection accept for programs that use TCP channels. The
// options must be parsed before the start-up step, which takes the verbose switch and time-out
// from them and sets this flag for the QELTCP_VERBOSE macro.
int qeltcp_verbose;

void qeltcp_start(const testargs_t* args) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // The variable counts as set even when it is empty, unlike in qeltcp_env_int, where empty means
  // the default.
  qeltcp_verbose = args->verbose || getenv("QEL_IP_VERBOSE") != nullptr;
  if (setup_timeout(args->timeout, timesup) != 0) {
    perror("setup_timeout");
    exit(1);
  }
}

void qeltcp_begin(const char* letters, int argc, char** argv, testargs_t* args) {
  memset(args, 0, sizeof *args);
  test_parseargs(letters, argc, argv, args);
  qeltcp_start(args);
  int st, pt;
  qeltcp_kind(&st, &pt);
  qeltcp_banner(st, pt);
}

// Text that does not start with a number gives 0 through atoi, not the default.
int qeltcp_env_int(const char* name, int dflt) {
  const char* v = getenv(name);
  return v && *v ? atoi(v) : dflt;
}

void qeltcp_kind(int* sock_type, int* proto_type) {
  *sock_type = qeltcp_env_int("QEL_SOCK_TYPE", 1);
  *proto_type = qeltcp_env_int("QEL_PROTO_TYPE", 1);
}

void qeltcp_banner(int sock_type, int proto_type) {
  // Only the value 1 selects QEL_TCP or QEL_BSD; any other number is shown as the second name.
  printf("Test will be using Type %s, Proto %s\n", sock_type == 1 ? "QEL_TCP" : "QEL_UDP",
         proto_type == 1 ? "QEL_BSD" : "QEL_QUOR");
}

void qeltcp_die(int rc, const char* what) {
  errno = rc;
  perror(what);
  exit(1);
}

void qeltcp_must(int rc, const char* what) {
  if (rc != 0) qeltcp_die(rc, what);
}

void qeltcp_accept_one(qel_channel_t ch, qel_channel_t* conn, qel_send_t* reply) {
  printf("Setting up to listen()\n");
  qeltcp_must(qel_ext_listen(ch), "qel_listen");
  printf("Setting up to accept()\n");
  sockaddr_in peer;
  int plen = sizeof peer;
  qeltcp_must(qel_ext_accept(ch, reinterpret_cast<sockaddr*>(&peer), &plen, nullptr, conn), "qel_ext_accept");
  printf("Got TCP connection from %s\n", inadport_decimal(&peer));
  qel_send_connect(*conn, &peer, 0, 0, reply);
}

void qeltcp_dashes(void) { printf("\n----------------------------------\n"); }

}  // extern "C"
