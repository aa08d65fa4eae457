// The Linux kernel as the stack's TCP peer: a network of namespaces built
// for the test (the wire end of a veth pair opened as a packet socket, the
// peer end holding the peer address) and the peer's own sockets.
//
// This file and its source see only the host's headers; the stack's
// headers define the same socket names, so the test talks to the host
// through these plain calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace linuxpeer {

using Bytes = std::vector<uint8_t>;

class Net {
 public:
  Net();
  ~Net();
  Net(const Net &) = delete;
  Net &operator=(const Net &) = delete;

  bool ok() const { return error_.empty(); }
  const std::string &error() const { return error_; }

  // One frame onto the wire, towards the peer; 0 or -errno.
  int send_frame(const Bytes &frame);
  // Waits at most ms for frames from the peer and appends all that have
  // arrived (the frames sent with send_frame are not among them).
  void wait_frames(int ms, std::vector<Bytes> *out);

  // A non-blocking TCP socket of the peer, its congestion control cubic;
  // -errno on failure.
  int tcp_socket();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string error_;
  int packet_fd_ = -1;
};

// The peer's address and the stack's, as dotted quads.
extern const char *const kPeerIp;
extern const char *const kDutIp;

// Calls on a peer socket; each returns the result or -errno.
int listen_on(int fd, uint16_t port);
int connect_to_dut(int fd, uint16_t port);
int accept_one(int fd);
long send_some(int fd, const uint8_t *data, size_t len);
long recv_some(int fd, uint8_t *buf, size_t len);  // 0 at the end of the stream
int shut_wr(int fd);
int pending_error(int fd);                        // SO_ERROR, as a positive errno
// Closes after setting a zero linger: the peer resets the connection.
int abort_close(int fd);
int close_fd(int fd);

// What the peer's kernel agreed for a connection.
struct Info {
  bool ok = false;
  bool sack = false, timestamps = false, wscale = false;
  int snd_wscale = 0, rcv_wscale = 0;
  unsigned snd_mss = 0;
  unsigned total_retrans = 0;
  int state = 0;  // the kernel's TCP state number (1 established)
};
Info info(int fd);

// Names of the socket-level and TCP options used by the tests.
enum Opt { RCVBUF, SNDBUF, NODELAY };
int set_opt(int fd, Opt which, int v);

}  // namespace linuxpeer
