/*
 * Emulates a driver node in user space, so tests can exercise its clients without hardware. The
 * constructor binds a sequenced-packet Unix socket and starts one thread, which greets each
 * accepted connection with a hello message carrying an eventfd. Each request arrives with a
 * descriptor of its own for the reply; the thread fills in the request's record, sends it back
 * there and closes the descriptor. Tests steer the results through injected errors and samples,
 * which share a mutex with that thread.
 */
#include "fake_driver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "kop_soft.h"
#include "quor_driver.h"

namespace toolstest {

namespace {

// n works as a switch: a positive value attaches fds[0] alone, because the control buffer has room
// for one descriptor. The union gives that buffer the alignment of a cmsghdr. MSG_NOSIGNAL turns a
// vanished peer into an ignored error instead of a SIGPIPE that would kill the test process.
void send_fds(int fd, const void *buf, size_t len, const int *fds, int n) {
  struct iovec iov = {const_cast<void *>(buf), len};
  union {
    struct cmsghdr a;
    char b[CMSG_SPACE(sizeof(int))];
  } cb;
  memset(&cb, 0, sizeof cb);
  struct msghdr m;
  memset(&m, 0, sizeof m);
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  if (n > 0) {
    m.msg_control = cb.b;
    m.msg_controllen = CMSG_SPACE(sizeof(int));
    struct cmsghdr *c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), fds, sizeof(int));
  }
  (void)sendmsg(fd, &m, MSG_NOSIGNAL);
}

}  // namespace

FakeDriver::FakeDriver(const std::string &dir) : node_(dir + "/quorBp0") {
  listen_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  strncpy(sa.sun_path, node_.c_str(), sizeof sa.sun_path - 1);
  // A socket file left by an earlier run would make bind fail with EADDRINUSE.
  unlink(node_.c_str());
  if (bind(listen_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(listen_, 16) != 0) return;
  ready_ = eventfd(0, EFD_CLOEXEC);
  if (pipe2(stop_, O_CLOEXEC) != 0) return;
  // Started last, so the thread sees the descriptors already set up. After an early return above,
  // thread_ is not joinable, which the destructor checks.
  thread_ = std::thread([this] { loop(); });
}

FakeDriver::~FakeDriver() {
  // The byte wakes a poll that has no timeout. Joining comes before the closes so the thread never
  // uses a closed descriptor.
  if (thread_.joinable()) {
    (void)!write(stop_[1], "x", 1);
    thread_.join();
  }
  for (int fd : {listen_, stop_[0], stop_[1], ready_})
    if (fd >= 0) close(fd);
  unlink(node_.c_str());
}

// skip is how many requests still succeed first: with skip 2, the first two pass and the third and
// later ones return err. A new call replaces the earlier setting.
void FakeDriver::fail(uint32_t request, int err, int skip) {
  std::lock_guard<std::mutex> g(mu_);
  fail_[request] = {err, skip};
}

// Includes requests answered with an error, as counting happens before the outcome is chosen.
int FakeDriver::count(uint32_t request) {
  std::lock_guard<std::mutex> g(mu_);
  return count_[request];
}

// Each sample needs at least four words, since the answer reads indexes 0 to 3 unchecked. Playback
// restarts at the first sample.
void FakeDriver::set_kb(std::vector<std::vector<uint32_t>> samples) {
  std::lock_guard<std::mutex> g(mu_);
  kb_ = std::move(samples);
  kb_next_ = 0;
}

void FakeDriver::loop() {
  std::vector<int> conns;
  for (;;) {
    // Slots 0 and 1 are fixed, so connections start at index 2. One accepted during this pass is
    // first polled in the next.
    std::vector<pollfd> p = {{stop_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
    for (int c : conns) p.push_back({c, POLLIN, 0});
    if (poll(p.data(), p.size(), -1) < 0 && errno != EINTR) break;
    if (p[0].revents) break;
    if (p[1].revents & POLLIN) {
      int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        kop_soft_msg_t h{KOP_SOFT_MAGIC, KOP_SOFT_HELLO, 0, sizeof(kop_soft_hello_t)};
        uint8_t hello[sizeof h + sizeof(kop_soft_hello_t)] = {};
        memcpy(hello, &h, sizeof h);
        send_fds(c, hello, sizeof hello, &ready_, 1);
        conns.push_back(c);
      }
    }
    // Walks the poll snapshot, not conns, so erasing a closed connection does not disturb the
    // iteration.
    for (size_t i = 2; i < p.size(); i++) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int c = p[i].fd;
      std::vector<uint8_t> buf(sizeof(kop_soft_msg_t) + KOP_SOFT_RECORD_MAX);
      struct iovec iov = {buf.data(), buf.size()};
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
      ssize_t r = recvmsg(c, &m, MSG_CMSG_CLOEXEC);
      if (r <= 0) {
        close(c);
        conns.erase(std::find(conns.begin(), conns.end(), c));
        continue;
      }
      int reply = -1;
      struct cmsghdr *cm = CMSG_FIRSTHDR(&m);
      if (cm != nullptr && cm->cmsg_type == SCM_RIGHTS) memcpy(&reply, CMSG_DATA(cm), sizeof reply);
      kop_soft_msg_t q;
      memcpy(&q, buf.data(), sizeof q);
      // Without a reply descriptor there is nowhere to answer, so the request is dropped
      // uncounted.
      if (reply < 0) continue;
      answer(reply, q.request, std::vector<uint8_t>(buf.begin() + sizeof q, buf.begin() + r));
    }
  }
  for (int c : conns) close(c);
}

void FakeDriver::answer(int reply_fd, uint32_t request, std::vector<uint8_t> rec) {
  int err = 0;
  {
    // This scope must end before the switch: the KB case locks mu_ again, and a std::mutex is not
    // recursive.
    std::lock_guard<std::mutex> g(mu_);
    count_[request]++;
    auto it = fail_.find(request);
    if (it != fail_.end()) {
      if (it->second.second > 0)
        it->second.second--;
      else
        err = it->second.first;
    }
  }
  // Writes that don't fit are skipped: in a 12-byte record, offset 8 is written and offset 12 is
  // not.
  auto put32 = [&](size_t at, uint32_t v) {
    if (rec.size() >= at + 4) memcpy(rec.data() + at, &v, 4);
  };
  const char *names[] = {"Alpha (Port 0)", "Beta (Port 1)", "Gamma"};
  const uint64_t values[] = {5, 0, 7};
  const uint32_t classes[] = {0, 0, 1};
  if (err == 0) switch (request) {
      case QUOR_GET_MAX_BOARDS: case QUOR_GET_BOARD_COUNT: put32(0, 1); break;
      case QUOR_GET_MAX_ENDPOINTS: put32(0, 8); break;
      case QUOR_GET_NIC_TYPE: put32(0, 8); break;
      case QUOR_GET_PORT_COUNT: put32(0, ports); break;
      case QUOR_GET_NIC_ID: {
        uint64_t id = 0x0251530000aaull;
        if (rec.size() >= 16) memcpy(rec.data() + 8, &id, 8);
        break;
      }
      case QUOR_GET_COUNTERS_CNT: put32(0, 3); break;
      case QUOR_GET_COUNTERS_STR:
        for (int i = 0; i < 3 && rec.size() >= (i + 1) * 128u; i++) snprintf(reinterpret_cast<char *>(rec.data()) + i * 128, 128, "%s", names[i]);
        break;
      case QUOR_GET_COUNTERS_CLASS: for (int i = 0; i < 3; i++) put32(4u * i, classes[i]); break;
      // 32-bit values go out in network byte order, while the 64-bit variant below keeps host
      // order.
      case QUOR_GET_COUNTERS_VAL: for (int i = 0; i < 3; i++) put32(4u * i, htonl(static_cast<uint32_t>(values[i]))); break;
      case QUOR_GET_COUNTERS_VAL64:
        for (int i = 0; i < 3 && rec.size() >= (i + 1) * 8u; i++) memcpy(rec.data() + 8 * i, &values[i], 8);
        break;
      case QUOR_GET_COUNTERS_IRQ: put32(4, 11); put32(8, 22); put32(12, 33); break;
      case QUOR_GET_COUNTERS_KB: {
        std::lock_guard<std::mutex> g(mu_);
        // The last sample repeats once the list runs out: with two samples, successive reads use
        // indexes 0, 1, 1.
        std::vector<uint32_t> s = kb_.empty() ? std::vector<uint32_t>{0, 0, 0, 0} : kb_[std::min(kb_next_, kb_.size() - 1)];
        kb_next_++;
        put32(4, ports);
        for (int i = 0; i < 4; i++) put32(8 + 4u * i, htonl(s[i]));
        break;
      }
      case QUOR_GET_DRIVER_NAME: snprintf(reinterpret_cast<char *>(rec.data()), rec.size(), "fake"); break;
      case QUOR_GET_ENDPT_OPENER: {
        quor_get_endpt_opener_t o;
        memcpy(&o, rec.data(), sizeof o);
        // Endpoints 2 and -2 report open, and all others closed.
        o.closed = o.endpt == 2 || o.endpt == -2 ? 0 : 1;
        o.opener.pid = o.endpt == 2 ? 0 : -1;
        memset(o.opener.comm, 'c', sizeof o.opener.comm);  // no terminator: cut at 31
        snprintf(o.opener.user_info, sizeof o.opener.user_info, "info");
        memcpy(rec.data(), &o, sizeof o);
        break;
      }
      case QUOR_GET_INTR_COAL: case QUOR_SET_INTR_COAL: break;
      case QUOR_GET_CPU_FREQ: put32(0, 1024 * 100); break;
      case QUOR_GET_PCI_FREQ: put32(0, 4); break;
      case QUOR_DMABENCH: put32(12, 1000); break;
      case QUOR_CLEAR_COUNTERS: break;
      default: err = ENOTTY;
    }
  // On error the reply is the header alone, with err set and size 0.
  kop_soft_msg_t h{KOP_SOFT_MAGIC, request, err, err == 0 ? static_cast<uint32_t>(rec.size()) : 0};
  std::vector<uint8_t> out(sizeof h + h.size);
  memcpy(out.data(), &h, sizeof h);
  if (h.size != 0) memcpy(out.data() + sizeof h, rec.data(), h.size);
  send_fds(reply_fd, out.data(), out.size(), nullptr, 0);
  close(reply_fd);
}

}  // namespace toolstest
