/*
 * Plays the far end of the scan protocol for the client tests, with an adapter model as the memory
 * behind it. One thread polls a stop pipe, both listening sockets and the current persistent
 * connection, and hands ready connections to serve_batch, which reads a whole batch, logs it, runs
 * its commands on the model and sends the replies together. Tests steer it through the fault and
 * grab-reset members and read the log through batches(), which shares a mutex with the thread. The
 * listening sockets come from listen_in and belong to the server once passed in.
 */
#include "scan_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "netfixture.h"

namespace toolstest {

namespace {

// Loops because a stream socket may return less than was asked for. An error or a peer that closes
// early gives false.
bool read_all(int fd, void *buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = recv(fd, static_cast<char *>(buf) + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// MSG_NOSIGNAL makes a vanished client a false result instead of a SIGPIPE that would end the test
// process. A partial send counts as failure.
bool write_all(int fd, const void *buf, size_t n) {
  return send(fd, buf, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
}

uint32_t get32(const uint8_t *p) { return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

void reset(int fd) {
  // Lingering for zero seconds makes close() send a reset instead of an orderly end, so the client
  // sees its connection broken.
  struct linger l = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

}  // namespace

// A socket stays in the namespace it was created in, so the descriptor works from the server's
// ordinary thread afterwards. Failure comes back as a negative errno.
int listen_in(const std::string &ns, uint16_t port) {
  auto fd = qel::testnet::in_netns_thread(ns, [&] {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -errno;
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Loopback of a fresh namespace starts down.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 16) != 0) {
      // Saved first, since close() may change errno.
      int e = errno;
      close(s);
      return -e;
    }
    return s;
  });
  return fd ? *fd : -EINVAL;
}

ScanServer::ScanServer(devmodel::Adapter &model, int fd_new, int fd_old)
    : model_(model), fd_new_(fd_new), fd_old_(fd_old) {
  if (pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
  thread_ = std::thread([this] { loop(); });
}

ScanServer::~ScanServer() {
  (void)!write(stop_[1], "x", 1);
  // The byte written above wakes the poll. The descriptors are closed after the join, when the
  // thread can no longer be using them.
  thread_.join();
  for (int fd : {fd_new_, fd_old_, stop_[0], stop_[1]})
    if (fd >= 0) close(fd);
}

std::vector<ScanServer::Batch> ScanServer::batches() {
  std::lock_guard<std::mutex> g(mu_);
  return log_;
}

void ScanServer::loop() {
  int persistent = -1;
  for (;;) {
    // poll() skips negative descriptors, so a missing listener or persistent connection needs no
    // special case.
    pollfd p[4] = {{stop_[0], POLLIN, 0}, {fd_new_, POLLIN, 0}, {fd_old_, POLLIN, 0}, {persistent, POLLIN, 0}};
    if (poll(p, 4, -1) < 0 && errno != EINTR) break;
    if (p[0].revents) break;
    if (p[1].revents & POLLIN) {
      int c = accept4(fd_new_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        // One persistent connection is served at a time; a newer one takes its place.
        if (persistent >= 0) close(persistent);
        persistent = c;
      }
    }
    if (p[2].revents & POLLIN) {
      // Old protocol: one connection per batch.
      int c = accept4(fd_old_, nullptr, nullptr, SOCK_CLOEXEC);
      // serve_batch has already closed the descriptor when it returns false, so closing it then
      // would be a second close.
      if (c >= 0 && serve_batch(c, true)) close(c);
    }
    if (persistent >= 0 && (p[3].revents & (POLLIN | POLLHUP | POLLERR))) {
      if (!serve_batch(persistent, false)) persistent = -1;
    }
  }
  if (persistent >= 0) close(persistent);
}

// Serves one batch. False when the connection is gone (closed here).
bool ScanServer::serve_batch(int fd, bool old) {
  uint8_t w[4];
  if (old) {
    // The old protocol puts this word before the command count on each connection.
    if (!read_all(fd, w, 4) || get32(w) != 1515) {
      close(fd);
      return false;
    }
  }
  if (!read_all(fd, w, 4)) {
    close(fd);
    return false;
  }
  uint32_t n = get32(w);
  if (n == 0 || n > 32) {
    close(fd);
    return false;
  }
  // Each command has a 16-byte header of four big-endian words: slot, command, reply length,
  // transmit length. The payloads follow after the last header, back to back.
  std::vector<uint8_t> reqs(n * 16);
  if (!read_all(fd, reqs.data(), reqs.size())) {
    close(fd);
    return false;
  }
  Batch b;
  b.old = old;
  size_t tx_total = 0;
  for (uint32_t i = 0; i < n; i++) {
    b.slot = get32(&reqs[i * 16]);
    b.commands.push_back(get32(&reqs[i * 16 + 4]));
    b.rxlens.push_back(get32(&reqs[i * 16 + 8]));
    tx_total += get32(&reqs[i * 16 + 12]);
  }
  std::vector<uint8_t> data(tx_total);
  if (tx_total > 0 && !read_all(fd, data.data(), data.size())) {
    close(fd);
    return false;
  }
  {
    // Logged before any command runs, so a grab that is then reset still counts, and a client that
    // has its reply can rely on the batch being in the log.
    std::lock_guard<std::mutex> g(mu_);
    log_.push_back(b);
  }
  size_t at = 0;
  std::vector<uint8_t> out;
  for (uint32_t i = 0; i < n; i++) {
    uint32_t cmd = b.commands[i], txlen = get32(&reqs[i * 16 + 12]);
    const uint8_t *p = data.data() + at;
    at += txlen;
    std::vector<uint8_t> reply;
    if (cmd == 1 && reset_grabs > 0) {
      reset_grabs--;
      reset(fd);
      return false;
    }
    bool op = false;
    if (cmd == 1 || cmd == 2) {
      reply = {0};
    } else if (cmd == 101 && txlen >= 9 && p[0] == 'Z' && p[1] == 'Z') {
      // The address is in bytes 3 to 6 and the size in bytes 7 and 8, high byte first: 01 00 means
      // 256. The data starts at byte 9.
      uint32_t addr = get32(p + 3), size = static_cast<uint32_t>(p[7] << 8 | p[8]);
      model_.mem_write(addr, p + 9, size);
      reply = {0};
      op = true;
    } else if (cmd == 101 && txlen >= 9 && p[0] == ':' && p[1] == ':') {
      uint32_t addr = get32(p + 3), size = static_cast<uint32_t>(p[7] << 8 | p[8]);
      // Byte 0 is the status and stays zero; the memory contents follow it, so 256 bytes make a
      // reply of 257.
      reply.assign(size + 1, 0);
      model_.mem_read(addr, reply.data() + 1, size);
      op = true;
    } else if (cmd == 101 && txlen >= 7 && p[0] == 0xc5 && p[1] == 0xc5) {
      // This length has its low byte first, unlike the size in the memory commands.
      uint32_t len = static_cast<uint32_t>(p[5] | p[6] << 8);
      reply.assign(len + 1, 0);
      for (uint32_t k = 0; k < len; k++) reply[k] = static_cast<uint8_t>(k);
    } else if (cmd == 101 && txlen >= 3 && p[0] == 0xa5 && p[1] == 0xa5) {
      reply = {1};
    } else {
      // An unknown command gets a result of -1 and no data, and the batch goes on.
      int32_t bad = static_cast<int32_t>(htonl(static_cast<uint32_t>(-1)));
      out.insert(out.end(), reinterpret_cast<uint8_t *>(&bad), reinterpret_cast<uint8_t *>(&bad) + 4);
      continue;
    }
    Fault f = Fault::none;
    // Memory reads and writes alone advance the count, across batches and connections, so grabs
    // and releases do not shift which operation fails.
    if (op && ops_++ == fault_at) f = fault.load();
    int32_t status = static_cast<int32_t>(reply.size());
    if (f == Fault::bad_status) {
      status = -5;
      reply.clear();
    } else if (f == Fault::over_long) {
      status = 1100;
      // The bytes announced are really sent, so the client meets a consistent stream that is
      // merely longer than it asked for.
      reply.assign(1100, 0);
    } else if (f == Fault::busy) {
      reply[0] = 3;
    }
    uint32_t be = htonl(static_cast<uint32_t>(status));
    out.insert(out.end(), reinterpret_cast<uint8_t *>(&be), reinterpret_cast<uint8_t *>(&be) + 4);
    if (f == Fault::short_reply) {
      // The full length has been announced but half the data follows before the close: 128 bytes
      // of a 257-byte reply.
      out.insert(out.end(), reply.begin(), reply.begin() + static_cast<long>(reply.size() / 2));
      write_all(fd, out.data(), out.size());
      close(fd);
      return false;
    }
    out.insert(out.end(), reply.begin(), reply.end());
  }
  if (!write_all(fd, out.data(), out.size())) {
    close(fd);
    return false;
  }
  return true;
}

}  // namespace toolstest
