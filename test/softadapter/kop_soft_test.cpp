// The layer's client branch to the software adapter against a scripted
// daemon in a thread: node recognition, the request protocol (fixed-width,
// the same bytes from 32-bit and 64-bit clients), mappings, the doorbell
// hook's waiting and ordering, and a daemon that goes away. A plain program,
// so that it also runs in the 32-bit build.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "kop_soft.h"
#include "quor_driver.h"

namespace {

// Drives the adapter client through one scripted session and counts what goes wrong. main opens
// the node, the eventfds and the shared doorbell page, then hands them to FakeDaemon, whose thread
// greets one client and answers its requests until the connection ends. Requests travel over the
// socket, while doorbells go through the shared page, which main inspects directly through its own
// mapping. The steps build on each other: the ring contents and posting counter left by one check
// are what the next relies on.
int failures = 0;
// Counts a failure and carries on, so one run reports them all. The counter is a plain int, so
// CHECK stays on the main thread; the other threads report through atomics.
#define CHECK(c)                                                  \
  do {                                                            \
    if (!(c)) {                                                   \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #c); \
      failures++;                                                 \
    }                                                             \
  } while (0)

// Sends one message with up to two descriptors attached, the room the control buffer has. The
// union gives that buffer the alignment of a cmsghdr, and MSG_NOSIGNAL turns a vanished receiver
// into an error instead of a SIGPIPE.
int send_with_fds(int fd, const void *buf, size_t len, const int *fds, int n) {
  struct iovec iov = {const_cast<void *>(buf), len};
  union {
    struct cmsghdr a;
    char b[CMSG_SPACE(sizeof(int) * 2)];
  } cb;
  memset(&cb, 0, sizeof cb);
  struct msghdr m;
  memset(&m, 0, sizeof m);
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  if (n > 0) {
    m.msg_control = cb.b;
    m.msg_controllen = CMSG_SPACE(sizeof(int) * static_cast<size_t>(n));
    struct cmsghdr *c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * static_cast<size_t>(n));
    memcpy(CMSG_DATA(c), fds, sizeof(int) * static_cast<size_t>(n));
  }
  return static_cast<int>(sendmsg(fd, &m, MSG_NOSIGNAL));
}

// main fills in the descriptors before the thread starts. requests and bad are atomic because main
// reads them while serve is still running.
struct FakeDaemon {
  int listen_fd = -1, conn = -1, ready = -1, kick = -1, memfd = -1;
  uint8_t *region = nullptr;
  std::atomic<int> requests{0};
  std::atomic<bool> bad{false};

  // Accepts a single connection and sends the hello with the ready eventfd attached, then takes
  // requests one at a time. Each answer goes to the descriptor that came with its request, not
  // back over the connection, which is how concurrent askers are kept apart.
  void serve() {
    conn = accept(listen_fd, nullptr, nullptr);
    kop_soft_msg_t h{KOP_SOFT_MAGIC, KOP_SOFT_HELLO, 0, sizeof(kop_soft_hello_t)};
    uint8_t hello[sizeof h + sizeof(kop_soft_hello_t)] = {};
    memcpy(hello, &h, sizeof h);
    send_with_fds(conn, hello, sizeof hello, &ready, 1);
    for (;;) {
      uint8_t buf[256];
      struct iovec iov = {buf, sizeof buf};
      union {
        struct cmsghdr a;
        char b[CMSG_SPACE(sizeof(int) * 4)];
      } cb;
      struct msghdr m;
      memset(&m, 0, sizeof m);
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = cb.b;
      m.msg_controllen = sizeof cb.b;
      ssize_t r = recvmsg(conn, &m, 0);
      // End of stream or an error ends the thread; main's shutdown of the connection is what
      // brings it here.
      if (r <= 0) return;
      int reply = -1;
      struct cmsghdr *c = CMSG_FIRSTHDR(&m);
      if (c && c->cmsg_type == SCM_RIGHTS) memcpy(&reply, CMSG_DATA(c), sizeof reply);
      kop_soft_msg_t q;
      memcpy(&q, buf, sizeof q);
      // The size field must equal the bytes that follow the header. A message that fails this, or
      // brings no descriptor, gets no answer and sets bad, which main checks later.
      if (reply < 0 || q.magic != KOP_SOFT_MAGIC || static_cast<ssize_t>(q.size) != r - static_cast<ssize_t>(sizeof q)) {
        bad = true;
        continue;
      }
      requests++;
      uint8_t out[256];
      memcpy(out, buf, static_cast<size_t>(r));
      kop_soft_msg_t *a = reinterpret_cast<kop_soft_msg_t *>(out);
      int fds[2] = {memfd, kick};
      int nfds = 0;
      if (q.request == QUOR_GET_NIC_ID && q.size == sizeof(quor_get_nic_id_t)) {
        quor_get_nic_id_t id;
        memcpy(&id, buf + sizeof q, sizeof id);
        id.nic_id = 0x0000112233445566ull + id.board;  // the board comes back in the answer
        memcpy(out + sizeof q, &id, sizeof id);
      } else if (q.request == KOP_SOFT_REQ_MMAP && q.size == sizeof(kop_soft_mmap_req_t)) {
        kop_soft_mmap_rep_t rep{0x3000000, 4096};
        memcpy(out + sizeof q, &rep, sizeof rep);
        // The reply record differs from the request's, so both the header's size and the length to
        // send are set anew.
        a->size = sizeof rep;
        r = sizeof q + sizeof rep;
        nfds = 2;
      } else {
        // An unknown request is answered with the header alone.
        a->err = ENOTTY;
        a->size = 0;
        r = sizeof q;
      }
      send_with_fds(reply, out, static_cast<size_t>(r), fds, nfds);
      // This is the daemon's own copy of the channel; kept open, it would use up one descriptor
      // per request.
      close(reply);
    }
  }
};

}  // namespace

int main() {
  char dir[] = "/tmp/kop_soft_testXXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  std::string node = std::string(dir) + "/quorBp0";
  std::string plain = std::string(dir) + "/plainfile";
  int h = -1;
  CHECK(kop_soft_open(node.c_str(), &h) == ENOENT);
  close(open(plain.c_str(), O_CREAT | O_WRONLY, 0600));
  CHECK(kop_soft_open(plain.c_str(), &h) == KOP_SOFT_NOT_MINE);

  FakeDaemon d;
  d.listen_fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  struct sockaddr_un sa;
  memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  strncpy(sa.sun_path, node.c_str(), sizeof sa.sun_path - 1);
  CHECK(bind(d.listen_fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0);
  // Listening before the thread starts lets the client connect even if accept has not been reached
  // yet.
  CHECK(listen(d.listen_fd, 4) == 0);
  d.ready = eventfd(0, EFD_CLOEXEC);
  d.kick = eventfd(0, EFD_CLOEXEC);
  d.memfd = memfd_create("doorbells", MFD_CLOEXEC);
  CHECK(ftruncate(d.memfd, 4096) == 0);
  // A shared mapping of the same memfd the client receives, so main sees the client's writes and
  // can play the daemon's side of the ring.
  d.region = static_cast<uint8_t *>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, d.memfd, 0));
  std::thread server([&] { d.serve(); });

  CHECK(kop_soft_open(node.c_str(), &h) == 0);
  CHECK(kop_soft_is_handle(h));
  CHECK(!kop_soft_is_handle(0));
  CHECK((fcntl(h, F_GETFD) & FD_CLOEXEC) != 0);
  quor_get_nic_id_t id{};
  id.board = 3;
  CHECK(kop_soft_ioctl(h, QUOR_GET_NIC_ID, &id, sizeof id) == 0);
  // Board 3 added to the base ending in 5566 gives 5569.
  CHECK(id.nic_id == 0x0000112233445569ull);
  CHECK(kop_soft_ioctl(h, 0x4242, nullptr, 0) == ENOTTY);

  // Many threads at once: every answer is the asker's own.
  std::atomic<int> wrong{0};
  std::thread ts[4];
  for (int t = 0; t < 4; t++)
    ts[t] = std::thread([&, t] {
      for (int i = 0; i < 200; i++) {
        quor_get_nic_id_t x{};
        // Unique over all 800 requests (thread 3 ends at 3199), so an answer delivered to the
        // wrong thread gives a wrong nic_id.
        x.board = static_cast<uint32_t>(t * 1000 + i);
        if (kop_soft_ioctl(h, QUOR_GET_NIC_ID, &x, sizeof x) != 0 ||
            x.nic_id != 0x0000112233445566ull + x.board)
          wrong++;
      }
    });
  for (auto &t : ts) t.join();
  CHECK(wrong == 0);

  // Doorbells: the mapping brings the kick eventfd; requests of either kind
  // fill the ring in posting order (the page's counter), a full ring's
  // poster waits for its entry to be taken.
  volatile uint8_t *z = static_cast<volatile uint8_t *>(kop_soft_mmap(nullptr, 4096, h, 0x3000000, 0));
  CHECK(z != MAP_FAILED);
  auto entry = [&](uint32_t n) { return d.region + KOP_SOFT_RING_OFFSET + (n % KOP_SOFT_RING_ENTRIES) * 64; };
  if (z != MAP_FAILED) {
    alignas(64) uint8_t req[64];
    d.region[0] = 1;  // napping: the hook must kick
    for (uint32_t n = 0; n < KOP_SOFT_RING_ENTRIES; n++) {
      memset(req, static_cast<int>(n), sizeof req);
      // Byte 63 is the entry's type, and nonzero means the slot is occupied. It also picks the
      // doorbell address: 13 * 256 = 3328, 14 * 256 = 3584.
      req[63] = n % 2 ? 14 : 13;
      CHECK(kop_soft_doorbell_write(h, z + req[63] * 256, req) == 0);  // none waits
    }
    uint64_t kicks = 0;
    // An eventfd adds up its writes, so one read returns the total, however many kicks there were.
    CHECK(read(d.kick, &kicks, sizeof kicks) == sizeof kicks && kicks >= 1);
    // FakeDaemon never takes ring entries, so all of them must still be there, in posting order.
    for (uint32_t n = 0; n < KOP_SOFT_RING_ENTRIES; n++)
      CHECK(entry(n)[0] == n && entry(n)[63] == (n % 2 ? 14 : 13));
    uint32_t posted;
    memcpy(&posted, const_cast<uint8_t *>(d.region + KOP_SOFT_POST_OFFSET), 4);
    CHECK(posted == KOP_SOFT_RING_ENTRIES);
    std::atomic<bool> taken{false};
    // Plays the daemon taking entry 0: clearing the type byte frees the slot. It holds off until
    // main is about to post, or for a million yields at most.
    std::thread taker([&] {
      for (int i = 0; i < 1000000 && !taken; i++) sched_yield();
      __atomic_store_n(&entry(0)[63], uint8_t{0}, __ATOMIC_RELEASE);
    });
    memset(req, 0xcd, sizeof req);
    req[63] = 13;
    taken = true;
    CHECK(kop_soft_doorbell_write(h, z + 13 * 256, req) == 0);  // waits for the taker
    taker.join();
    // The extra post wraps round to slot 0; slot 1 must be untouched.
    CHECK(entry(0)[0] == 0xcd && entry(1)[0] == 1);
  }
  // One id request, one unknown, 4 * 200 from the threads and one mapping make 803.
  CHECK(d.requests >= 803 && !d.bad);

  // The daemon goes away: requests answer ENODEV, a doorbell whose entry is
  // never taken gives up.
  shutdown(d.conn, SHUT_RDWR);
  close(d.conn);
  server.join();
  CHECK(kop_soft_ioctl(h, QUOR_GET_NIC_ID, &id, sizeof id) == ENODEV);
  if (z != MAP_FAILED) {
    alignas(64) uint8_t req[64] = {};
    req[63] = 13;
    // The next post falls on slot 1, still occupied from the filling loop, and nobody is left to
    // clear it.
    CHECK(kop_soft_doorbell_write(h, z + 13 * 256, req) == ENODEV);
  }
  CHECK(kop_soft_close(h) == 0);
  CHECK(!kop_soft_is_handle(h));
  // With a null request, the hook has to turn the closed handle away before reading any entry.
  CHECK(kop_soft_doorbell_write(h, z, nullptr) == KOP_SOFT_NOT_MINE);
  close(d.listen_fd);
  unlink(node.c_str());
  unlink(plain.c_str());
  rmdir(dir);
  if (failures == 0) printf("kop_soft_test: all good\n");
  return failures == 0 ? 0 : 1;
}
