// Host queries of the stack and the agent client's socket take the
// real-call table when the interposition library has filled it, so they
// never pass through interposed entry points.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <gtest/gtest.h>

#include "os_host/os_linux.h"
#include "shim_if/hstk_socket_functions.h"
#include "tools/qela.h"

namespace {

// Each wrapper below counts a call and passes it on to the system. The fixture puts the wrappers
// into hstk::origsocket, so a count that rises shows that the code under test went through the
// table.
std::atomic<int> n_socket{0}, n_ioctl{0}, n_close{0}, n_connect{0}, n_send{0};

int counting_socket(int d, int t, int p) { n_socket++; return ::socket(d, t, p); }
int counting_ioctl(int fd, unsigned long req, ...) {
  va_list ap;
  va_start(ap, req);
  // The wrapper cannot forward its variable arguments as they are, so it takes out the one pointer
  // these requests carry.
  void *arg = va_arg(ap, void *);
  va_end(ap);
  n_ioctl++;
  return ::ioctl(fd, req, arg);
}
int counting_close(int fd) { n_close++; return ::close(fd); }
int counting_connect(int fd, const sockaddr *a, unsigned int l) { n_connect++; return ::connect(fd, a, l); }
ssize_t counting_send(int fd, const void *b, size_t l, int f) { n_send++; return ::send(fd, b, l, f); }

class RealCalls : public testing::Test {
 protected:
  void SetUp() override {
    // The table is global to the process, so it is copied before the wrappers replace its entries,
    // and TearDown puts it back.
    saved_ = hstk::origsocket;
    hstk::origsocket.socket = counting_socket;
    hstk::origsocket.ioctl = counting_ioctl;
    hstk::origsocket.close = counting_close;
    hstk::origsocket.connect = counting_connect;
    hstk::origsocket.send = counting_send;
    n_socket = n_ioctl = n_close = n_connect = n_send = 0;
  }
  void TearDown() override { hstk::origsocket = saved_; }
  hstk::hstk_socket_functions_t saved_;
};

TEST_F(RealCalls, InterfaceAddressQuery) {
  unsigned char mac[6];
  unsigned char sin[16];
  EXPECT_EQ(bsd::os_get_addrs("lo", mac, sin), 0);
  EXPECT_EQ(n_socket.load(), 1);
  EXPECT_EQ(n_ioctl.load(), 2) << "hardware address and IPv4 address";
  EXPECT_EQ(n_close.load(), 1);
  // In an IPv4 socket address the family and the port fill bytes 0 to 3, so byte 4 is the first of
  // the address: 127 for loopback.
  EXPECT_EQ(sin[4], 127);

  EXPECT_EQ(bsd::os_get_addrs("no-such-if0", mac, sin), -1);
  // The counts run on from the first query: one more socket, one more close.
  EXPECT_EQ(n_socket.load(), 2);
  EXPECT_EQ(n_close.load(), 2) << "the socket is closed on failure too";
}

TEST_F(RealCalls, AgentConnection) {
  bsd::qela_uma_init(nullptr);
  int fd = bsd::connect_to_server();
  if (fd >= 0) bsd::disconnect_from_server(fd);  // an agent happens to run here
  EXPECT_EQ(n_socket.load(), 1);
  EXPECT_EQ(n_connect.load(), 1);
  // One close either way: by connect_to_server when it fails, or by the disconnect above when it
  // succeeds.
  EXPECT_EQ(n_close.load(), 1);
  bsd::qela_set_socket_calls(nullptr);
}

}  // namespace
