// Product options of the datagram tests and their bind flags.

#include "qeltest_common.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// The values of -A and -q are kept for the programs to read back. Of the three plain flags,
// test_qelflags() turns the saved setting into a bind flag, finding it by the letter in the first
// column, so a changed letter has to change there too.
const arg_t product_table[] = {
    {'B', "broadcast", "\n\t\tAccept broadcast packets.", 0, "0", nullptr, set_true},
    {'U', "nouni", "\n\t\tIgnore unicast packets.", 0, "0", nullptr, set_true},
    {'d', "dup", "\n\t\tDuplicate packets to kernel.", 0, "0", nullptr, set_true},
    {'A', "align",
     "\n\t\t<align_bytes> Specify the buffer alignment offset.\n\t\tNote: address = 16x + "
     "<align_bytes>",
     1, "0", nullptr, set_value_o},
    {'q', "quit",
     "<exp_packets>\n\t\tQuit after all expected packets have been received.\n\t\tNote: timeout "
     "(-t) option is advised in case of dropped packets",
     1, "0", nullptr, set_value_o},
};

// Bind flags of the datagram library.
constexpr int kBindReuse = 0x2;
// Each flag is a separate bit, so test_qelflags() can combine them with OR.
constexpr int kBindDupKernel = 0x4;
constexpr int kBindNoUnicast = 0x8;
constexpr int kBindBroadcast = 0x10;

// An option with no saved text counts as off, as does text that atoi() reads as 0.
bool saved_nonzero(char option) {
  const char* v = load_arg(option, 0);
  return v && atoi(v) != 0;
}

}  // namespace

extern "C" {

void test_parseargs(const char* accepted, int argc, char** argv, testargs_t* args) {
  // The product table is registered first so that the parser already knows its letters when it
  // walks argv.
  add_args(product_table, static_cast<int>(sizeof product_table / sizeof product_table[0]),
           "product");
  koptest_parseargs(accepted, argc, argv, args, "QEL");
  if (args->recv_mode == KOPTEST_RECV_BLOCKING) args->recv_mode = QELTEST_RECV_BLOCK;
}

void test_usage(const char* prog, const char* accepted) { koptest_usage(prog, accepted, "QEL"); }

// Call this after test_parseargs(): only the reuse flag comes from args, the others from the saved
// options. Reuse together with -d gives 0x2 | 0x4 = 0x6.
int test_qelflags(const testargs_t* args) {
  int flags = 0;
  if (args->reuse) flags |= kBindReuse;
  if (saved_nonzero('B')) flags |= kBindBroadcast;
  if (saved_nonzero('U')) flags |= kBindNoUnicast;
  if (saved_nonzero('d')) flags |= kBindDupKernel;
  return flags;
}

// The error number is rc itself, as returned by the failed call; the global errno is not
// consulted.
void qeltest_fail(int line, int rc) {
  fprintf(stderr, "QEL Failure at line %d: %s (errno=%d)\n", line, strerror(rc), rc);
  exit(255);
}

}  // extern "C"
