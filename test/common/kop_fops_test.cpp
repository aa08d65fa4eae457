// The real-call lookup: with a filler named "hstk_setup_socket_funcs" in the
// process, kop_internal routes its socket calls through it; the tools'
// build (KOP_FOPS_LIBC_ONLY defined for this test) never asks it.

#include <dlfcn.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kop.h"

namespace {

template <typename F>
F probe_fn(void *lib, const char *name) {
  void *f = dlsym(lib, name);
  EXPECT_NE(f, nullptr) << name;
  return reinterpret_cast<F>(f);
}

TEST(KopFops, FillerInTheProcessIsUsed) {
  // Loaded globally before the layer's first use, as the preloaded
  // interposition library is.
  void *lib = dlopen(KOP_PROBE_PATH, RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto setup_calls = probe_fn<int (*)()>(lib, "probe_setup_calls");
  auto socket_calls = probe_fn<int (*)()>(lib, "probe_socket_calls");

  kop_init();
  kop_init();  // once per process

#ifdef KOP_FOPS_LIBC_ONLY
  EXPECT_EQ(setup_calls(), 0);
  EXPECT_EQ(reinterpret_cast<void *>(_kop_fops.socket),
            reinterpret_cast<void *>(::socket));
  int fd = kop_socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(socket_calls(), 0);
#else
  auto was_empty = probe_fn<int (*)()>(lib, "probe_table_was_empty");
  auto socket_fn = probe_fn<void *(*)()>(lib, "probe_socket_fn");
  EXPECT_EQ(setup_calls(), 1);
  EXPECT_TRUE(was_empty()) << "the filler fills only empty slots";
  EXPECT_EQ(reinterpret_cast<void *>(_kop_fops.socket), socket_fn());
  int fd = kop_socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(socket_calls(), 1);
#endif
  // A slot the filler left empty still reaches the C library.
  EXPECT_EQ(reinterpret_cast<void *>(_kop_fops.select),
            reinterpret_cast<void *>(::select));
  timeval tv = {0, 0};
  EXPECT_EQ(kop_select(0, nullptr, nullptr, nullptr, &tv), 0);
  EXPECT_EQ(kop_closesocket(fd), 0);
}

}  // namespace
