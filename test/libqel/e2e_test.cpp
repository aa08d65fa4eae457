// The datagram library end to end: the library in the dut namespace over the
// software adapter, a plain Linux host in the peer namespace.
#include <gtest/gtest.h>
#include <linux/sock_diag.h>
#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <set>
#include <thread>

#include "e2e_common.h"
#include "qel__libtypes.h"

namespace qeltest {
namespace {

constexpr uint16_t kPeerPort = 9000;
constexpr uint16_t kDutPort = 7000;

class Datagram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root for network namespaces";
    an_ = std::make_unique<AdapterNet>();
    ASSERT_TRUE(an_->ok()) << an_->error();
    dut_ip_ = inet_addr(net().dut_ip());
    peer_ip_ = inet_addr(net().peer_ip());
  }

  NetFixture &net() { return an_->net(); }

  // In a dut child: an endpoint on the dut's address and a channel bound to
  // `port` on it. 0 or the first errno.
  int open_bound(qel_device_t *d, qel_channel_t *ch, uint16_t port,
                 unsigned flags = 0) {
    return qeltest::open_bound(dut_ip_, d, ch, port, flags);
  }

  // In a dut child: a thread blocked in receive on `d` (opened thread-safe),
  // started once it holds the endpoint; it leaves its result in `rc` and
  // the time it returned in `ended`.
  static std::thread blocked_receiver(qel_device_t d, std::atomic<int> &rc,
                                      std::atomic<uint64_t> &ended) {
    std::thread t([d, &rc, &ended] {
      char buf[64];
      qel_recv_info info{};
      rc = qel_recvfrom(d, QEL_RECV_BLOCK, buf, sizeof buf, &info);
      ended = now_ns();
    });
    while (__atomic_load_n(&d->qep_inuse, __ATOMIC_ACQUIRE) == 0)
      sched_yield();
    return t;
  }

  // Runs fn in a child in the dut namespace with the library initialised.
  void in_dut(const std::function<int()> &fn, int timeout_ms = 60000) {
    auto out = net().run_in(
        Role::dut,
        [&] {
          an_->apply_env();
          int rc = qel_init(QEL_API_VERSION);
          if (rc) {
            fprintf(stderr, "qel_init: %s\n", strerror(rc));
            return 1;
          }
          return fn();
        },
        Millis(timeout_ms), "dut child");
    EXPECT_TRUE(out.ok()) << out.message;
  }

  // A UDP socket in the peer namespace bound to the peer's address.
  int peer_udp(uint16_t port, int rcvbuf = 0) {
    return peer_udp_socket(net(), port, rcvbuf);
  }

  // Captures every frame on the peer's interface.
  int peer_capture() {
    auto s = net().in_thread(Role::peer, [&] {
      int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
      sockaddr_ll ll{};
      ll.sll_family = AF_PACKET;
      ll.sll_protocol = htons(ETH_P_ALL);
      ll.sll_ifindex = int(if_nametoindex(net().peer_ifname()));
      bind(fd, reinterpret_cast<sockaddr *>(&ll), sizeof ll);
      return fd;
    });
    return s ? *s : -1;
  }

  std::map<std::string, int64_t> peer_snmp(const std::string &p) {
    return *net().in_thread(Role::peer, [&] { return snmp(p); });
  }

  sockaddr_in dut_addr(uint16_t port) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = dut_ip_;
    return a;
  }
  sockaddr_in peer_addr(uint16_t port) const {
    sockaddr_in a = dut_addr(port);
    a.sin_addr.s_addr = peer_ip_;
    return a;
  }

  std::unique_ptr<AdapterNet> an_;
  uint32_t dut_ip_ = 0, peer_ip_ = 0;
};

// ---- endpoint lifecycle ----

TEST_F(Datagram, InitAndOpenRules) {
  auto out = net().run_in(
      Role::dut,
      [&] {
        an_->apply_env();
        qel_device_t d;
        in_addr a{dut_ip_};
        CHILD_RC(qel_open(&a, 0, &d), EINVAL);  // not initialised
        CHILD_RC(qel_init(0x100), EINVAL);
        CHILD_RC(qel_init(4), 0);
        CHILD_RC(qel_init(4), 0);
        CHILD_RC(qel_init(3), EINVAL);
        in_addr zero{0}, other{inet_addr("198.18.0.77")};
        CHILD_RC(qel_open(&zero, 0, &d), ENODEV);
        CHILD_RC(qel_open(&other, 0, &d), ENODEV);
        // Disabled open, then enable exactly once.
        CHILD_RC(qel_open(&a, QEL_OPEN_DISABLED, &d), 0);
        CHILD_RC(qel_device_enable(d), 0);
        CHILD_RC(qel_device_enable(d), EINVAL);
        qel_channel_t ch;
        CHILD_RC(qel_bind(d, 0, 0, nullptr, &ch), 0);
        CHILD_RC(qel_close(d), 0);
        // Every endpoint of the board taken: the next open is refused.
        std::vector<qel_device_t> all;
        int rc;
        while ((rc = qel_open(&a, 0, &d)) == 0)
          all.push_back(d);
        CHILD_RC(rc, EBUSY);
        CHILD_CHECK(all.size() >= 2);
        for (auto x : all)
          CHILD_RC(qel_close(x), 0);
        CHILD_RC(qel_open(&a, 0, &d), 0);
        CHILD_RC(qel_close(d), 0);
        // By interface name and by permanent MAC.
        CHILD_RC(qel_open_if("qsa0", 0, &d), 0);
        uint8_t mac[6];
        memcpy(mac, d->qep_mif->kop_ifa_macaddr, 6);
        CHILD_RC(qel_close(d), 0);
        CHILD_RC(qel_open_if("nosuch0", 0, &d), ENXIO);
        CHILD_RC(qel_open_by_perm_mac(mac, &a, 0, &d), 0);
        CHILD_RC(qel_close(d), 0);
        CHILD_RC(qel_open_by_perm_mac(mac, &other, 0, &d), ENODEV);
        uint8_t wrong[6] = {0x02, 0, 0, 0, 0, 0x99};
        CHILD_RC(qel_open_by_perm_mac(wrong, &a, 0, &d), EINVAL);
        // A soft endpoint wakes its poller when data is posted to it.
        CHILD_RC(qel_open(&a, 0, &d), 0);
        int soft = -1;
        CHILD_RC(qel__open_soft(d, &soft), 0);
        pollfd pfd = {soft, POLLIN, 0};
        CHILD_CHECK(poll(&pfd, 1, 0) == 0);
        CHILD_RC(qel__post_soft_data(soft), 0);
        CHILD_CHECK(poll(&pfd, 1, 5000) == 1);
        CHILD_RC(qel_close(d), 0);
        return 0;
      },
      Millis(60000), "lifecycle child");
  EXPECT_TRUE(out.ok()) << out.message;
}

// The subnet check inside qel_open answers errors; the process lives on.
TEST_F(Datagram, SubnetCheckFailuresAreErrorsNotExits) {
  // Its own socket cannot be made: the errno of that call.
  in_dut([&] {
    in_addr a{dut_ip_};
    rlimit rl{};
    CHILD_CHECK(getrlimit(RLIMIT_NOFILE, &rl) == 0);
    rl.rlim_cur = 64;
    CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &rl) == 0);
    std::vector<int> fill;
    for (int f; (f = dup(0)) >= 0;)
      fill.push_back(f);
    qel_device_t d;
    CHILD_RC(qel_open(&a, 0, &d), EMFILE);
    for (int f : fill)
      close(f);
    CHILD_RC(qel_open(&a, 0, &d), 0);
    CHILD_RC(qel_close(d), 0);
    return 0;
  });
  // A second interface in the adapter's subnet.
  for (auto cmd : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", "d0", "type", "veth", "peer", "name", "d1"},
           {"ip", "addr", "add", "198.18.0.50/24", "dev", "d0"},
           {"ip", "link", "set", "d0", "up"}}) {
    auto o = net().run(Role::dut, cmd, Millis(10000));
    ASSERT_TRUE(o.ok()) << o.message;
  }
  in_dut([&] {
    in_addr a{dut_ip_};
    qel_device_t d;
    CHILD_RC(qel_open(&a, 0, &d), ENOTUNIQ);
    CHILD_RC(qel_open(&a, 0, &d), ENOTUNIQ);
    setenv("QEL_BYPASS_CHECK", "1", 1);
    CHILD_RC(qel_open(&a, 0, &d), 0);
    CHILD_RC(qel_close(d), 0);
    return 0;
  });
}

TEST_F(Datagram, CloseWhileAnotherThreadBlocksInReceive) {
  in_dut([&] {
    in_addr a{dut_ip_};
    qel_device_t d;
    CHILD_RC(qel_open(&a, QEL_OPEN_THREAD_SAFE, &d), 0);
    std::atomic<int> result{-1};
    std::atomic<uint64_t> ended{0};
    // Let the receiver reach its wait; a close must not depend on it.
    std::thread t = blocked_receiver(d, result, ended);
    uint64_t t0 = now_ns();
    CHILD_RC(qel_close(d), 0);
    CHILD_CHECK(now_ns() - t0 < 100000000ull);
    t.join();
    CHILD_RC(result.load(), ENXIO);
    CHILD_CHECK(ended.load() - t0 < 3000000000ull);
    return 0;
  });
}

// ---- UDP both ways ----

TEST_F(Datagram, UdpBothWaysByPioAndDmaWithCorrectChecksums) {
  int ps = peer_udp(kPeerPort);
  int cap = peer_capture();
  ASSERT_GE(ps, 0);
  ASSERT_GE(cap, 0);
  auto peer_before = peer_snmp("Udp");
  Pipe ready;
  std::vector<size_t> sizes = {0, 1, 7, 8, 255, 256, 257, 1000, 1472};
  auto pattern = [](size_t n, size_t i) { return uint8_t(i * 13 + n); };

  // The peer sends each size once the dut is bound.
  std::thread peer([&] {
    char c;
    if (!ready.get(&c, 1, 30000))
      return;
    sockaddr_in to = dut_addr(kDutPort);
    for (size_t n : sizes) {
      std::vector<uint8_t> b(n);
      for (size_t i = 0; i < n; i++)
        b[i] = pattern(n, i);
      sendto(ps, b.data(), n, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }
  });

  in_dut([&] {
    qel_device_t d;
    qel_channel_t ch;
    CHILD_RC(open_bound(&d, &ch, kDutPort), 0);
    auto kernel_before = snmp("Udp");
    CHILD_CHECK(ready.put("r", 1));
    qel_send_t h;
    sockaddr_in to = peer_addr(kPeerPort);
    CHILD_RC(qel_send_connect(ch, &to, 0, 0, &h), 0);
    uint32_t thr = d->qep_dmasend_threshold;
    std::vector<size_t> send_sizes = sizes;
    send_sizes.push_back(thr);
    send_sizes.push_back(thr + 1);
    std::vector<uint8_t> store(2048);
    for (size_t n : send_sizes) {
      if (n > 1472)
        continue;
      uint8_t *b = store.data() + 1;  // odd address
      for (size_t i = 0; i < n; i++)
        b[i] = pattern(n, i);
      CHILD_RC(qel_send(h, b, n, 0), 0);
    }
    // A frame with a deliberately wrong checksum.
    uint8_t hdr[42];
    uint8_t junk[4] = {1, 2, 3, 4};
    int off;
    uint32_t sum;
    qel__hdr_complete_udp(&h->qhs_peer_hdrinfo, 4, &off, &sum);
    memcpy(hdr, h->qhs_peer_hdrinfo.hdr_eth, 42);
    CHILD_RC(qel_raw_send(d, hdr, 42, sum + 0x1234, off, junk, 4, 0), 0);
    // What the peer sends arrives exactly, each size once (in any order: a
    // sender that changes processors between two datagrams may have them
    // cross the veth in the other order).
    std::set<size_t> pending(sizes.begin(), sizes.end());
    for (size_t k = 0; k < sizes.size(); k++) {
      std::vector<uint8_t> buf(2048);
      qel_recv_info info{};
      CHILD_RC(qel_recvfrom(d, QEL_RECV_BLOCK, buf.data(), buf.size(), &info), 0);
      size_t n = info.msg_len;
      CHILD_CHECK(pending.erase(n) == 1);
      CHILD_CHECK(info.chan == ch);
      CHILD_CHECK(info.sin_from.sin_addr.s_addr == peer_ip_);
      CHILD_CHECK(info.sin_from.sin_port == htons(kPeerPort));
      CHILD_CHECK(info.sin_to.sin_port == htons(kDutPort));
      for (size_t i = 0; i < n; i++)
        CHILD_CHECK(buf[i] == pattern(n, i));
    }
    // Close only once the adapter completed every send (a close hands
    // the endpoint back, whatever is still queued).
    uint64_t until = now_ns() + 10000000000ull;
    while (ntohs(*d->qep_pioreq.compl_done) != d->qep_sreq_inflight &&
           now_ns() < until)
      sched_yield();
    CHILD_CHECK(ntohs(*d->qep_pioreq.compl_done) == d->qep_sreq_inflight);
    auto kernel_after = snmp("Udp");
    CHILD_CHECK(kernel_after["InDatagrams"] == kernel_before["InDatagrams"]);
    CHILD_CHECK(kernel_after["NoPorts"] == kernel_before["NoPorts"]);
    CHILD_RC(qel_close(d), 0);
    return 0;
  });
  peer.join();

  // The peer got every datagram exactly, with checksums that verify.
  std::vector<size_t> want;
  for (size_t n : sizes)
    want.push_back(n);
  size_t got = 0;
  std::vector<uint8_t> buf(2048);
  while (true) {
    sockaddr_in from{};
    ssize_t n = recv_within(ps, buf.data(), buf.size(), 2000, &from);
    if (n < 0)
      break;
    got++;
    EXPECT_EQ(dut_ip_, from.sin_addr.s_addr);
    for (ssize_t i = 0; i < n; i++)
      ASSERT_EQ(uint8_t(i * 13 + n), buf[size_t(i)]) << "size " << n;
  }
  EXPECT_GE(got, sizes.size());
  int csum_frames = 0;
  while (true) {
    ssize_t n = recv_within(cap, buf.data(), buf.size(), 200);
    if (n < 42)
      break;
    const uint8_t *ip = buf.data() + 14;
    if (buf[12] != 0x08 || buf[13] != 0 || ip[9] != 17 ||
        memcmp(ip + 12, &dut_ip_, 4) != 0)
      continue;
    uint16_t c = uint16_t(ip[26] << 8 | ip[27]);
    EXPECT_NE(0, c) << "frames carry a UDP checksum";
    if (ip[28] == 1 && ip[29] == 2 && ip[30] == 3 && ip[25] == 12)
      continue;  // the corrupted one
    EXPECT_TRUE(udp_csum_ok(ip, size_t(n) - 14));
    csum_frames++;
  }
  EXPECT_GE(csum_frames, int(sizes.size()));
  auto peer_after = peer_snmp("Udp");
  EXPECT_GE(peer_after["InCsumErrors"] - peer_before["InCsumErrors"], 1);
  close(ps);
  close(cap);
}


// ---- bind flags ----

TEST_F(Datagram, BindFlagsPortZeroReuseKernelCopyBroadcast) {
  int ps = peer_udp(kPeerPort);
  ASSERT_GE(ps, 0);
  int one = 1;
  setsockopt(ps, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  setsockopt(ps, SOL_SOCKET, SO_BINDTODEVICE, net().peer_ifname(),
             socklen_t(strlen(net().peer_ifname())));
  Pipe to_peer, to_dut;
  auto send_from_peer = [&](uint32_t dst, uint16_t port, const char *msg) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = dst;
    sendto(ps, msg, strlen(msg), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
  };
  // The peer sends what the child asks for: {dst, port, text index}.
  const char *texts[] = {"to-first", "to-second", "to-both", "bcast-subnet",
                         "bcast-all"};
  std::thread peer([&] {
    struct Req {
      uint32_t dst;
      uint16_t port;
      uint16_t text;
    } r;
    while (to_peer.get(&r, sizeof r, 30000) && r.port) {
      send_from_peer(r.dst, r.port, texts[r.text]);
      to_dut.put("s", 1);
    }
  });
  in_dut([&] {
    in_addr a{dut_ip_};
    qel_device_t d;
    CHILD_RC(qel_open(&a, 0, &d), 0);
    auto ask = [&](uint32_t dst, uint16_t port, uint16_t text) {
      struct {
        uint32_t dst;
        uint16_t port;
        uint16_t text;
      } r{dst, port, text};
      char c;
      return to_peer.put(&r, sizeof r) && to_dut.get(&c, 1);
    };
    auto recv_text = [&](qel_channel_t *ch, std::string *text) {
      char buf[256];
      qel_recv_info info{};
      int rc;
      uint64_t until = now_ns() + 5000000000ull;
      while ((rc = qel_recvfrom(d, QEL_RECV_NONBLOCK, buf, sizeof buf,
                                &info)) == EAGAIN &&
             now_ns() < until)
        sched_yield();
      if (rc == 0) {
        *ch = info.chan;
        text->assign(buf, info.msg_len);
      }
      return rc;
    };
    // Port 0: the kernel's choice, reported and really held.
    qel_channel_t c0;
    CHILD_RC(qel_bind(d, 0, 0, nullptr, &c0), 0);
    sockaddr_in got{};
    CHILD_RC(qel_getaddress(c0, &got), 0);
    CHILD_CHECK(got.sin_port != 0 && got.sin_addr.s_addr == dut_ip_);
    int k = socket(AF_INET, SOCK_DGRAM, 0);
    CHILD_CHECK(bind(k, reinterpret_cast<sockaddr *>(&got), sizeof got) != 0 &&
                errno == EADDRINUSE);
    close(k);
    // Reuse: the second channel waits for the first's filter.
    qel_channel_t r1, r2, plain;
    CHILD_RC(qel_bind(d, QEL_BIND_REUSE, 7001, nullptr, &r1), 0);
    CHILD_RC(qel_bind(d, QEL_BIND_REUSE, 7001, nullptr, &r2), 0);
    CHILD_RC(qel_bind(d, 0, 7001, nullptr, &plain), EADDRINUSE);
    qel_channel_t from;
    std::string text;
    CHILD_CHECK(ask(dut_ip_, 7001, 0));
    CHILD_RC(recv_text(&from, &text), 0);
    CHILD_CHECK(from == r1 && text == "to-first");
    CHILD_RC(qel_unbind(r1), 0);
    CHILD_CHECK(ask(dut_ip_, 7001, 1));
    CHILD_RC(recv_text(&from, &text), 0);
    CHILD_CHECK(from == r2 && text == "to-second");
    // Kernel copy: a kernel socket on the same port sees the datagram too.
    qel_channel_t kc;
    CHILD_RC(qel_bind(d, QEL_BIND_KERNEL_COPY | QEL_BIND_REUSE, 7002, nullptr,
                      &kc),
             0);
    k = socket(AF_INET, SOCK_DGRAM, 0);
    setsockopt(k, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(k, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in ka{};
    ka.sin_family = AF_INET;
    ka.sin_port = htons(7002);
    ka.sin_addr.s_addr = dut_ip_;
    CHILD_CHECK(bind(k, reinterpret_cast<sockaddr *>(&ka), sizeof ka) == 0);
    auto kernel_before = snmp("Udp");
    CHILD_CHECK(ask(dut_ip_, 7002, 2));
    CHILD_RC(recv_text(&from, &text), 0);
    CHILD_CHECK(from == kc && text == "to-both");
    // The kernel spreads a reused port over its sockets (ours and the
    // channel's own): whichever one got it, the kernel did.
    char kb[64];
    pollfd kp[2] = {{k, POLLIN, 0}, {kc->ch_fd, POLLIN, 0}};
    CHILD_CHECK(poll(kp, 2, 5000) > 0);
    int kfd = (kp[0].revents & POLLIN) ? k : kc->ch_fd;
    CHILD_CHECK(recv(kfd, kb, sizeof kb, 0) == 7 && memcmp(kb, "to-both", 7) == 0);
    CHILD_CHECK(snmp("Udp")["InDatagrams"] == kernel_before["InDatagrams"] + 1);
    close(k);
    // Broadcast: the subnet's broadcast address and 255.255.255.255.
    qel_channel_t bc;
    CHILD_RC(qel_bind(d, QEL_BIND_BROADCAST, 7003, nullptr, &bc), 0);
    CHILD_CHECK(ask(inet_addr("198.18.0.255"), 7003, 3));
    CHILD_RC(recv_text(&from, &text), 0);
    CHILD_CHECK(from == bc && text == "bcast-subnet");
    CHILD_CHECK(ask(INADDR_BROADCAST, 7003, 4));
    CHILD_RC(recv_text(&from, &text), 0);
    CHILD_CHECK(from == bc && text == "bcast-all");
    CHILD_RC(qel_close(d), 0);
    return 0;
  });
  struct {
    uint32_t dst;
    uint16_t port;
    uint16_t text;
  } end{};
  to_peer.put(&end, sizeof end);
  peer.join();
  close(ps);
}

// ---- routes and ARP ----

TEST_F(Datagram, RoutesAndArp) {
  const std::array<uint8_t, 6> peer_mac = net().peer_mac();
  in_dut([&] {
    CHILD_CHECK(system("ip route add 198.19.0.0/24 via 198.18.0.2") == 0);
    CHILD_CHECK(system("ip neigh flush all") == 0);
    qel_device_t d;
    qel_channel_t ch;
    CHILD_RC(open_bound(&d, &ch, 0), 0);
    sockaddr_in to = peer_addr(kPeerPort);
    qel_send_t h;
    // Not in the kernel's table yet: resolved through the trigger.
    CHILD_RC(qel_send_connect(ch, &to, 0, 0, &h), 0);
    CHILD_CHECK(memcmp(h->qhs_dpeer.pa_eth_dest, peer_mac.data(), 6) == 0);
    // Behind the gateway: the gateway's MAC.
    sockaddr_in far = to;
    far.sin_addr.s_addr = inet_addr("198.19.0.7");
    CHILD_RC(qel_send_connect(ch, &far, 0, 0, &h), 0);
    CHILD_CHECK(memcmp(h->qhs_dpeer.pa_eth_dest, peer_mac.data(), 6) == 0);
    // Broadcast needs no ARP.
    sockaddr_in bc = to;
    bc.sin_addr.s_addr = inet_addr("198.18.0.255");
    CHILD_RC(qel_send_connect(ch, &bc, 0, 0, &h), 0);
    const uint8_t all[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    CHILD_CHECK(memcmp(h->qhs_dpeer.pa_eth_dest, all, 6) == 0);
    // Nobody there.
    sockaddr_in absent = to;
    absent.sin_addr.s_addr = inet_addr("198.18.0.77");
    CHILD_RC(qel_send_connect(ch, &absent, 0, 0, &h), EADDRNOTAVAIL);
    sockaddr_in unrouted = to;
    unrouted.sin_addr.s_addr = inet_addr("198.19.99.1");
    CHILD_RC(qel_send_connect(ch, &unrouted, 0, 0, &h), EHOSTUNREACH);
    sockaddr_in self = dut_addr(kPeerPort);
    CHILD_RC(qel_send_connect(ch, &self, 0, 0, &h), EINVAL);
    CHILD_RC(qel_send_connect(ch, &to, 1, 0, &h), EOPNOTSUPP);
    CHILD_RC(qel_send_connect(ch, &to, 0, 65, &h), EINVAL);
    // Two user handles to one destination are two handles; implicit ones
    // are shared.
    qel_send_t u1, u2;
    CHILD_RC(qel_send_connect(ch, &to, 0, 0, &u1), 0);
    CHILD_RC(qel_send_connect(ch, &to, 0, 0, &u2), 0);
    CHILD_CHECK(u1 != u2);
    CHILD_RC(qel_send_disconnect(u1), 0);
    CHILD_RC(qel_sendto(ch, &to, (void *)"x", 1, 0), 0);
    CHILD_RC(qel_sendto(ch, &to, (void *)"y", 1, 0), 0);
    int implicit = 0;
    for (auto &q : ch->ch_sendhandleq) {
      qel__send *s;
      TAILQ_FOREACH(s, &q, qhs_link) implicit += !s->qhs_isuser;
    }
    CHILD_CHECK(implicit == 1);
    CHILD_RC(qel_sendto(ch, &to, (void *)"z", 1, 4), EOPNOTSUPP);
    // A user handle outlives its channel only as a dead handle, which its
    // disconnect frees: many cycles leave the heap where it was.
    CHILD_RC(qel_unbind(ch), 0);
    CHILD_RC(qel_send(u2, (void *)"x", 1, 0), ENOTCONN);
    CHILD_RC(qel_send_disconnect(u2), 0);
    size_t heap_before = mallinfo2().uordblks;
    for (int i = 0; i < 500; i++) {
      CHILD_RC(qel_bind(d, 0, 0, nullptr, &ch), 0);
      CHILD_RC(qel_send_connect(ch, &to, 0, 0, &u2), 0);
      CHILD_RC(qel_unbind(ch), 0);
      CHILD_RC(qel_send_disconnect(u2), 0);
    }
    size_t grown = mallinfo2().uordblks - heap_before;
    fprintf(stderr, "heap grown by %zu bytes over 500 cycles\n", grown);
    CHILD_CHECK(grown < 500 * sizeof(qel__send) / 2);
    CHILD_RC(qel_close(d), 0);
    return 0;
  });
}

// ---- multicast ----

TEST_F(Datagram, MulticastJoinReceiveLeave) {
  int ps = peer_udp(kPeerPort);
  int cap = peer_capture();
  ASSERT_GE(ps, 0);
  ASSERT_GE(cap, 0);
  in_addr pif{peer_ip_};
  setsockopt(ps, IPPROTO_IP, IP_MULTICAST_IF, &pif, sizeof pif);
  const uint32_t group = inet_addr("239.1.2.3");
  Pipe to_peer, to_dut;
  std::thread peer([&] {
    char c;
    while (to_peer.get(&c, 1, 30000) && c != 'q') {
      sockaddr_in g{};
      g.sin_family = AF_INET;
      g.sin_port = htons(7010);
      g.sin_addr.s_addr = group;
      sendto(ps, &c, 1, 0, reinterpret_cast<sockaddr *>(&g), sizeof g);
      to_dut.put("s", 1);
    }
  });
  in_dut([&] {
    qel_device_t d;
    qel_channel_t ch;
    CHILD_RC(open_bound(&d, &ch, 7010), 0);
    in_addr g{group}, uni{peer_ip_};
    CHILD_RC(qel_mcast_join(ch, &uni, nullptr), EINVAL);
    CHILD_RC(qel_mcast_leave(ch, &g), EADDRNOTAVAIL);
    CHILD_RC(qel_mcast_join(ch, &g, nullptr), 0);
    CHILD_RC(qel_mcast_join(ch, &g, nullptr), EEXIST);
    char c;
    CHILD_CHECK(to_peer.put("a", 1) && to_dut.get(&c, 1));
    char buf[16];
    qel_recv_info info{};
    CHILD_RC(qel_recvfrom(d, QEL_RECV_BLOCK, buf, sizeof buf, &info), 0);
    CHILD_CHECK(info.chan == ch && buf[0] == 'a');
    CHILD_CHECK(info.sin_to.sin_addr.s_addr == group);
    CHILD_RC(qel_mcast_leave(ch, &g), 0);
    CHILD_CHECK(to_peer.put("b", 1) && to_dut.get(&c, 1));
    // After the leave nothing more arrives (bounded look).
    uint64_t until = now_ns() + 500000000ull;
    while (now_ns() < until)
      CHILD_RC(qel_recvfrom(d, QEL_RECV_NONBLOCK, buf, sizeof buf, &info),
               EAGAIN);
    CHILD_RC(qel_close(d), 0);
    return 0;
  });
  to_peer.put("q", 1);
  peer.join();
  // The host's own membership made the group report.
  bool report = false;
  std::vector<uint8_t> f(2048);
  ssize_t n;
  while (!report && (n = recv_within(cap, f.data(), f.size(), 200)) > 0) {
    if (n >= 34 && f[12] == 0x08 && f[13] == 0 && f[23] == 2 &&
        memcmp(&f[26], &dut_ip_, 4) == 0)
      report = true;
  }
  EXPECT_TRUE(report) << "the peer saw no IGMP report from the dut";
  close(ps);
  close(cap);
}

// The adapter goes away under an endpoint with a group joined: every call
// answers an error, the endpoint still closes and frees, and the process
// lives on (the driver's answer is never fatal).
TEST_F(Datagram, AdapterGoneIsAnErrorNotAnAbort) {
  pid_t daemon = an_->adapter().process().pid();
  in_dut([&] {
    qel_device_t d;
    qel_channel_t ch;
    CHILD_RC(open_bound(&d, &ch, 7011), 0);
    in_addr g{inet_addr("239.1.2.4")}, g2{inet_addr("239.1.2.5")};
    CHILD_RC(qel_mcast_join(ch, &g, nullptr), 0);
    CHILD_RC(qel_mcast_join(ch, &g2, nullptr), 0);
    CHILD_CHECK(kill(daemon, SIGKILL) == 0);
    qel_device_attrs a{};
    CHILD_RC(qel_device_get_attrs(d, &a), 0);
    CHILD_RC(qel_device_set_attrs(d, &a), ENODEV);
    CHILD_RC(qel_mcast_leave(ch, &g), ENODEV);
    CHILD_RC(qel_mcast_leave(ch, &g), EADDRNOTAVAIL);  // released all the same
    CHILD_RC(qel_close(d), 0);  // g2 still joined
    return 0;
  });
}

// ---- receive modes ----

TEST_F(Datagram, BlockingReceiveSleepsAndWakesPromptly) {
  int ps = peer_udp(kPeerPort);
  ASSERT_GE(ps, 0);
  Pipe waiting, sent_at;
  std::thread peer([&] {
    char c;
    if (!waiting.get(&c, 1, 30000))
      return;
    // The receiver is asleep; let it stay idle for two seconds, which is
    // what is being measured.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    sockaddr_in to = dut_addr(kDutPort);
    uint64_t t = now_ns();
    sendto(ps, "w", 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    sent_at.put(&t, sizeof t);
  });
  in_dut([&] {
    qel_device_t d;
    qel_channel_t ch;
    CHILD_RC(open_bound(&d, &ch, kDutPort), 0);
    rusage r0, r1;
    getrusage(RUSAGE_THREAD, &r0);
    CHILD_CHECK(waiting.put("w", 1));
    char buf[16];
    qel_recv_info info{};
    CHILD_RC(qel_recvfrom(d, QEL_RECV_BLOCK, buf, sizeof buf, &info), 0);
    uint64_t back = now_ns();
    getrusage(RUSAGE_THREAD, &r1);
    uint64_t t;
    CHILD_CHECK(sent_at.get(&t, sizeof t));
    auto us = [](const timeval &tv) {
      return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
    };
    int64_t cpu = us(r1.ru_utime) - us(r0.ru_utime) + us(r1.ru_stime) -
                  us(r0.ru_stime);
    fprintf(stderr, "blocking receive: %lld us CPU, woke %llu us after send\n",
            (long long)cpu, (unsigned long long)((back - t) / 1000));
    CHILD_CHECK(cpu < 50000);
    CHILD_CHECK(back - t < 500000000ull);
    // Peek modes on the next datagram, and a shutdown that ends a wait.
    CHILD_RC(qel_recvfrom(d, QEL_RECV_PEEK, buf, sizeof buf, &info), EAGAIN);
    qel_shutdown(d, 0);
    CHILD_RC(qel_close(d), 0);
    return 0;
  });
  peer.join();
  close(ps);
}

TEST_F(Datagram, ShutdownEndsABlockedReceiveWithEintr) {
  in_dut([&] {
    in_addr a{dut_ip_};
    qel_device_t d;
    CHILD_RC(qel_open(&a, QEL_OPEN_THREAD_SAFE, &d), 0);
    std::atomic<int> rc{-1};
    std::atomic<uint64_t> ended{0};
    std::thread t = blocked_receiver(d, rc, ended);
    uint64_t t0 = now_ns();
    CHILD_RC(qel_shutdown(d, 0), 0);
    t.join();
    CHILD_RC(rc.load(), EINTR);
    CHILD_CHECK(now_ns() - t0 < 2500000000ull);
    // The lock is free again.
    CHILD_CHECK(pthread_mutex_trylock(&d->qep_rx_lock) == 0);
    pthread_mutex_unlock(&d->qep_rx_lock);
    CHILD_RC(qel_close(d), 0);
    return 0;
  });
}

TEST_F(Datagram, RawFilterModeDeliversWholeFramesOfAnyKind) {
  int ps = peer_udp(kPeerPort);
  ASSERT_GE(ps, 0);
  Pipe go, done;
  std::thread peer([&] {
    char c;
    if (!go.get(&c, 1, 30000))
      return;
    sockaddr_in to = dut_addr(7777);  // no channel, no kernel socket
    sendto(ps, "rawframe", 8, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    done.get(&c, 1, 30000);
  });
  in_dut([&] {
    in_addr a{dut_ip_};
    qel_device_t d;
    CHILD_RC(qel_open(&a, 0, &d), 0);
    CHILD_RC(qel_set_filter_mode(d, QEL_RECV_FILTER_RAW), 0);
    qel_device_attrs at{};
    CHILD_RC(qel_device_get_attrs(d, &at), 0);
    CHILD_CHECK(at.recvq_filter_mode == QEL_RECV_FILTER_RAW);
    CHILD_CHECK(go.put("g", 1));
    uint8_t buf[2048];
    qel_recv_info info{};
    bool seen = false;
    uint64_t until = now_ns() + 10000000000ull;
    while (!seen && now_ns() < until) {
      int rc = qel_recvfrom(d, QEL_RECV_BLOCK, buf, sizeof buf, &info);
      CHILD_RC(rc, 0);
      CHILD_CHECK(info.chan == nullptr);
      if (info.msg_len >= 50 && buf[12] == 0x08 && buf[13] == 0 &&
          buf[23] == 17 && memcmp(buf + 42, "rawframe", 8) == 0) {
        // The message starts at the Ethernet header: our MAC first.
        CHILD_CHECK(memcmp(buf, d->qep_mif->kop_ifa_macaddr, 6) == 0);
        CHILD_CHECK(info.sin_to.sin_port == htons(7777));
        CHILD_CHECK(info.sin_from.sin_addr.s_addr == peer_ip_);
        seen = true;
      }
    }
    CHILD_CHECK(seen);
    done.put("d", 1);
    CHILD_RC(qel_close(d), 0);
    return 0;
  });
  peer.join();
  close(ps);
}

// The stack's calls: raw filters steer a port (with a tag of the caller's
// choice) to the endpoint, the raw receives hand out whole frames with that
// tag, and a removed filter gives the port back to the kernel. Attributes
// set and read back.
TEST_F(Datagram, RawFiltersAndRawReceives) {
  int ps = peer_udp(kPeerPort);
  ASSERT_GE(ps, 0);
  Pipe go, sent;
  std::thread peer([&] {
    char c;
    while (go.get(&c, 1, 30000) && c != 'q') {
      sockaddr_in to = dut_addr(7800);
      std::string text = std::string("frame-") + c;
      sendto(ps, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
      sent.put("s", 1);
    }
  });
  in_dut([&] {
    in_addr a{dut_ip_};
    qel_device_t d;
    CHILD_RC(qel_open(&a, 0, &d), 0);
    // Attributes: the timestamp switch at once, the filter mode through the
    // adapter, both read back.
    qel_device_attrs at{};
    CHILD_RC(qel_device_get_attrs(d, &at), 0);
    at.hw_timestamping = 1;
    at.recvq_filter_mode = QEL_RECV_FILTER_ALLMULTI;
    CHILD_RC(qel_device_set_attrs(d, &at), 0);
    qel_device_attrs back{};
    CHILD_RC(qel_device_get_attrs(d, &back), 0);
    CHILD_CHECK(back.hw_timestamping == 1 && back.recvq_filter_mode == QEL_RECV_FILTER_ALLMULTI);
    at.recvq_filter_mode = QEL_RECV_FILTER_NORMAL;
    CHILD_RC(qel_device_set_attrs(d, &at), 0);
    CHILD_RC(qel_filter_add(d, 99, 0, dut_ip_, htons(7800), 300, 0), EINVAL);
    CHILD_RC(qel_filter_add(d, 17, 0, dut_ip_, htons(7800), 300, 0), 0);
    CHILD_RC(qel_raw_recv_peek(d), EAGAIN);
    uint8_t buf[2048];
    char c;
    // qel_raw_recv_nb: the whole frame, its tag and time.
    CHILD_CHECK(go.put("a", 1) && sent.get(&c, 1));
    uint64_t until = now_ns() + 5000000000ull;
    while (qel_raw_recv_peek(d) == EAGAIN && now_ns() < until) {
    }
    CHILD_RC(qel_raw_recv_peek(d), 0);
    size_t len = 0;
    uint64_t ts = 0;
    int tag = -1;
    CHILD_RC(qel_raw_recv_nb(d, buf, &len, &ts, &tag), 0);
    CHILD_CHECK(tag == 300 && len == 14 + 20 + 8 + 7);
    CHILD_CHECK(memcmp(buf, d->qep_mif->kop_ifa_macaddr, 6) == 0);
    CHILD_CHECK(memcmp(buf + 42, "frame-a", 7) == 0);
    CHILD_CHECK(ts != 0);
    CHILD_RC(qel_raw_recv_nb(d, buf, &len, &ts, &tag), EAGAIN);
    // qel_raw_recv: blocking and non-blocking.
    CHILD_CHECK(go.put("b", 1) && sent.get(&c, 1));
    len = 0;
    CHILD_RC(qel_raw_recv(d, QEL_RECV_BLOCK, buf, &len, &ts), 0);
    CHILD_CHECK(len == 49 && memcmp(buf + 42, "frame-b", 7) == 0);
    CHILD_RC(qel_raw_recv(d, QEL_RECV_NONBLOCK, buf, &len, &ts), EAGAIN);
    // Removed: the port is the kernel's again (it answers port unreachable).
    CHILD_RC(qel_filter_del(d, 17, 0, dut_ip_, htons(7800), 300), 0);
    CHILD_RC(qel_filter_del(d, 17, 0, dut_ip_, htons(7800), 300), ENOENT);
    auto before = snmp("Udp");
    CHILD_CHECK(go.put("c", 1) && sent.get(&c, 1));
    until = now_ns() + 5000000000ull;
    while (snmp("Udp")["NoPorts"] == before["NoPorts"] && now_ns() < until) {
    }
    CHILD_CHECK(snmp("Udp")["NoPorts"] == before["NoPorts"] + 1);
    CHILD_RC(qel_raw_recv(d, QEL_RECV_NONBLOCK, buf, &len, &ts), EAGAIN);
    CHILD_RC(qel_close(d), 0);
    return 0;
  });
  go.put("q", 1);
  peer.join();
  close(ps);
}

// ---- timestamps ----

TEST_F(Datagram, HardwareTimestampsLieBetweenSendAndReturn) {
  int ps = peer_udp(kPeerPort);
  ASSERT_GE(ps, 0);
  Pipe ready;
  constexpr int kCount = 50;
  std::thread peer([&] {
    char c;
    if (!ready.get(&c, 1, 30000))
      return;
    sockaddr_in to = dut_addr(kDutPort);
    for (int i = 0; i < kCount; i++) {
      uint64_t t = now_ns();
      sendto(ps, &t, sizeof t, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }
  });
  in_dut([&] {
    qel_device_t d;
    qel_channel_t ch;
    CHILD_RC(open_bound(&d, &ch, kDutPort, QEL_OPEN_HW_TIMESTAMPING), 0);
    // The adapter clock agrees with host time.
    qel_ticks_t tk;
    uint64_t before = now_ns();
    CHILD_RC(qel_getticks(d, &tk), 0);
    uint64_t after = now_ns();
    CHILD_CHECK(tk.host_nsecs + 1000000 >= before && tk.host_nsecs <= after + 1000000);
    uint64_t conv = qel__ticks_to_nsecs(d, tk.nic_ticks);
    int64_t diff = int64_t(conv - tk.host_nsecs);
    fprintf(stderr, "ticks converted - host time: %lld ns\n", (long long)diff);
    CHILD_CHECK(diff > -2000000 && diff < 2000000);
    CHILD_CHECK(ready.put("r", 1));
    const uint64_t tol = 2000000;  // conversion tolerance, 2 ms
    uint64_t last = 0;
    for (int i = 0; i < kCount; i++) {
      uint64_t sent;
      qel_recv_info info{};
      CHILD_RC(qel_recvfrom(d, QEL_RECV_BLOCK, &sent, sizeof sent, &info), 0);
      uint64_t back = now_ns();
      CHILD_CHECK(info.timestamp != 0);
      CHILD_CHECK(info.timestamp + tol >= sent);
      CHILD_CHECK(info.timestamp <= back + tol);
      CHILD_CHECK(info.timestamp >= last);
      last = info.timestamp;
    }
    CHILD_RC(qel_close(d), 0);
    return 0;
  });
  peer.join();
  close(ps);
}

TEST_F(Datagram, TimestampsAreZeroWithoutHardwareTimestamping) {
  int ps = peer_udp(kPeerPort);
  Pipe ready;
  std::thread peer([&] {
    char c;
    if (!ready.get(&c, 1, 30000))
      return;
    sockaddr_in to = dut_addr(kDutPort);
    sendto(ps, "t", 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
  });
  in_dut([&] {
    qel_device_t d;
    qel_channel_t ch;
    CHILD_RC(open_bound(&d, &ch, kDutPort), 0);
    CHILD_CHECK(ready.put("r", 1));
    char b[8];
    qel_recv_info info{};
    info.timestamp = 12345;
    CHILD_RC(qel_recvfrom(d, QEL_RECV_BLOCK, b, sizeof b, &info), 0);
    CHILD_CHECK(info.timestamp == 0);
    CHILD_RC(qel_close(d), 0);
    return 0;
  });
  peer.join();
  close(ps);
}

// Datagrams larger than a frame arrive fragmented: they stay with the
// kernel, whose socket under the channel keeps at most a few of them.
TEST_F(Datagram, FragmentedDatagramsDoNotPileUpUnderTheChannel) {
  constexpr uint16_t kPort = 7300;
  constexpr int kCount = 40;
  constexpr size_t kSize = 1600;  // two fragments
  Pipe bound, done;
  std::thread peer([&] {
    char c;
    if (!bound.get(&c, 1, 30000))
      return;
    auto fd = net().in_thread(Role::peer, [] { return socket(AF_INET, SOCK_DGRAM, 0); });
    std::vector<char> big(kSize, 'f');
    sockaddr_in to = dut_addr(kPort);
    for (int i = 0; i < kCount; i++)
      sendto(*fd, big.data(), big.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    close(*fd);
    done.get(&c, 1, 30000);
  });
  in_dut([&] {
    auto before = snmp("Ip");
    qel_device_t d;
    qel_channel_t ch;
    CHILD_RC(open_bound(&d, &ch, kPort), 0);
    CHILD_CHECK(bound.put("b", 1));
    // Most datagrams reassembled by the kernel and queued or refused (a
    // burst of fragments may lose one on a loaded machine: no matter here).
    auto reassembled = [&] { return snmp("Ip")["ReasmOKs"] - before["ReasmOKs"]; };
    for (int i = 0; i < 500 && reassembled() < kCount; i++)
      usleep(10000);
    fprintf(stderr, "reassembled %ld of %d\n", long(reassembled()), kCount);
    CHILD_CHECK(reassembled() >= kCount / 2);
    uint32_t mem[SK_MEMINFO_VARS] = {};
    socklen_t ml = sizeof mem;
    CHILD_CHECK(getsockopt(ch->ch_fd, SOL_SOCKET, SO_MEMINFO, mem, &ml) == 0);
    fprintf(stderr, "memory queued under the channel: %u bytes\n",
            mem[SK_MEMINFO_RMEM_ALLOC]);
    CHILD_CHECK(mem[SK_MEMINFO_RMEM_ALLOC] <= 16384);
    char buf[64];
    qel_recv_info info{};
    CHILD_RC(qel_recvfrom(d, QEL_RECV_NONBLOCK, buf, sizeof buf, &info), EAGAIN);
    done.put("d", 1);
    CHILD_RC(qel_close(d), 0);
    return 0;
  });
  peer.join();
}

// ---- bad input from the wire ----

TEST_F(Datagram, MalformedFramesFromThePeerAreDroppedAndCounted) {
  auto raw = net().in_thread(Role::peer, [&] {
    return socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  });
  ASSERT_TRUE(raw && *raw >= 0);
  int rs = *raw;
  int ifindex = *net().in_thread(
      Role::peer, [&] { return int(if_nametoindex(net().peer_ifname())); });
  Pipe mac_pipe, done;
  std::thread peer([&] {
    uint8_t mac[6];
    if (!mac_pipe.get(mac, 6, 30000))
      return;
    auto frame = [&](const std::string &payload, int udp_len, int ihl_words,
                     size_t cut) {
      std::vector<uint8_t> f(14);
      memcpy(f.data(), mac, 6);
      memcpy(f.data() + 6, net().peer_mac().data(), 6);
      f[12] = 0x08;
      f[13] = 0;
      size_t ihl = size_t(ihl_words) * 4;
      std::vector<uint8_t> ip(ihl, 0);
      ip[0] = uint8_t(0x40 | ihl_words);
      uint16_t tot = htons(uint16_t(ihl + 8 + payload.size()));
      memcpy(&ip[2], &tot, 2);
      ip[8] = 64;
      ip[9] = 17;
      memcpy(&ip[12], &peer_ip_, 4);
      memcpy(&ip[16], &dut_ip_, 4);
      uint16_t c = htons(uint16_t(~inet_csum(ip.data(), ihl)));
      memcpy(&ip[10], &c, 2);
      f.insert(f.end(), ip.begin(), ip.end());
      uint8_t udp[8] = {0x23, 0x28, uint8_t(kDutPort >> 8), uint8_t(kDutPort),
                        uint8_t(udp_len >> 8), uint8_t(udp_len), 0, 0};
      f.insert(f.end(), udp, udp + 8);
      f.insert(f.end(), payload.begin(), payload.end());
      if (cut)
        f.resize(cut);
      sockaddr_ll ll{};
      ll.sll_family = AF_PACKET;
      ll.sll_ifindex = ifindex;
      ll.sll_halen = 6;
      memcpy(ll.sll_addr, mac, 6);
      sendto(rs, f.data(), f.size(), 0, reinterpret_cast<sockaddr *>(&ll),
             sizeof ll);
    };
    std::string p(40, 'p');
    frame(p, 7, 5, 0);                   // UDP length below 8
    frame(p, 8 + 40 + 100, 5, 0);        // UDP length past the frame
    frame(p, 8 + 40, 6, 0);              // IPv4 options: delivered
    frame(p, 8 + 40, 5, 14 + 20 + 4);    // truncated after the ports
    frame("good", 12, 5, 0);             // a good one last
    char c;
    done.get(&c, 1, 30000);
  });
  in_dut([&] {
    qel_device_t d;
    qel_channel_t ch;
    CHILD_RC(open_bound(&d, &ch, kDutPort), 0);
    CHILD_CHECK(mac_pipe.put(d->qep_mif->kop_ifa_macaddr, 6));
    char buf[256];
    qel_recv_info info{};
    CHILD_RC(qel_recvfrom(d, QEL_RECV_BLOCK, buf, sizeof buf, &info), 0);
    CHILD_CHECK(info.msg_len == 40 && buf[0] == 'p' && buf[39] == 'p');
    CHILD_RC(qel_recvfrom(d, QEL_RECV_BLOCK, buf, sizeof buf, &info), 0);
    CHILD_CHECK(info.msg_len == 4 && memcmp(buf, "good", 4) == 0);
    const qel__epstats &s = d->qep_stats;
    fprintf(stderr,
            "badlength %llu badproto %llu runts %llu oo_events %llu\n",
            (unsigned long long)s.dropped_badlength,
            (unsigned long long)s.dropped_badproto,
            (unsigned long long)s.dropped_runts,
            (unsigned long long)s.dropped_oo_events);
    CHILD_CHECK(s.dropped_badlength == 2);
    CHILD_CHECK(s.dropped_badproto == 0);
    CHILD_CHECK(s.dropped_runts == 1);
    CHILD_RC(qel_recvfrom(d, QEL_RECV_NONBLOCK, buf, sizeof buf, &info), EAGAIN);
    done.put("d", 1);
    CHILD_RC(qel_close(d), 0);
    return 0;
  });
  peer.join();
  close(rs);
}

}  // namespace
}  // namespace qeltest
