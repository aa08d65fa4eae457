// A stand-in interposition library: it puts its own `close` in front of the
// C library's and fills a real-call table from inside itself, as the
// preloaded library does.
#include <errno.h>

#include <atomic>

#include "shim_if/hstk_socket_functions.h"

namespace {
std::atomic<int> close_calls{0};
hstk::hstk_socket_functions_t table;
}  // namespace

extern "C" {

__attribute__((visibility("default"))) int close(int fd)
{
    close_calls.fetch_add(1);
    if (table.close == nullptr)
        hstk::hstk_set_trampoline_functions(&table);
    return table.close(fd);
}

__attribute__((visibility("default"))) hstk::hstk_socket_functions_t *interposer_table()
{
    hstk::hstk_set_trampoline_functions(&table);
    return &table;
}

__attribute__((visibility("default"))) int interposer_close_calls()
{
    return close_calls.load();
}
}
