// Switch timestamps end to end: the software adapter plays a timestamping
// switch in front of the board (its word appended to every frame from the
// wire, keyframes to the library's keyframe address) on a clock the test
// sets; the library turns the words into UTC times and supervises the
// switch (keyframe lengths, mode changes, counter wraps, keyframe shortage,
// lost PTP sync), reporting each event on standard error.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "e2e_common.h"
#include "kop_io.h"
#include "kop_soft.h"
#include "qel__libtypes.h"

namespace qeltest {
namespace {

constexpr uint16_t kPort = 7400;
// The switch counts 7 every 20 ns; its counter wraps at 2^31 counts.
constexpr uint64_t kWrapNs = (uint64_t(1) << 31) * 20 / 7;
constexpr uint64_t kMs = 1000000;

uint64_t counter_at(uint64_t ns) { return uint64_t((unsigned __int128)ns * 7 / 20); }

// A UTC time whose counter lies `before_wrap` counts below a wrap.
uint64_t time_before_wrap(uint64_t base, uint64_t before_wrap) {
  uint64_t c = counter_at(base) & 0x7fffffff;
  uint64_t to_go = ((uint64_t(1) << 31) - before_wrap - c) & 0x7fffffff;
  return base + to_go * 20 / 7 + 20;
}

// The child's view of the switch and of its own standard error.
struct Bench {
  kop_handle_t h = -1;
  kop_soft_switch_t sw{};
  int peer = -1;
  sockaddr_in to{};
  std::string err_path;
  off_t err_seen = 0;

  int request(uint32_t flags, uint64_t clock = 0) {
    sw.flags = flags;
    sw.clock_ns = clock;
    return kop_ioctl(h, KOP_SOFT_REQ_SWITCH, &sw, sizeof sw);
  }
  int keyframe_at(uint64_t clock) {
    return request(KOP_SOFT_SWITCH_KEYFRAME | KOP_SOFT_SWITCH_SET_CLOCK, clock);
  }
  // What the library wrote to standard error since the last look.
  std::string messages() {
    fflush(stderr);
    int fd = open(err_path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string out;
    char buf[4096];
    ssize_t n;
    lseek(fd, err_seen, SEEK_SET);
    while ((n = read(fd, buf, sizeof buf)) > 0)
      out.append(buf, size_t(n));
    close(fd);
    err_seen += off_t(out.size());
    return out;
  }
};

// One datagram from the peer at switch time `clock`; its timestamp through
// the library (adapter times are off: 0 unless the switch's), or ~0 when it
// did not arrive whole.
uint64_t datagram_at(Bench &b, qel_device_t d, uint64_t clock, const char *text) {
  if (b.request(KOP_SOFT_SWITCH_SET_CLOCK, clock) != 0)
    return ~uint64_t{0};
  sendto(b.peer, text, strlen(text), 0, reinterpret_cast<sockaddr *>(&b.to), sizeof b.to);
  char buf[64];
  qel_recv_info info{};
  if (qel_recvfrom(d, QEL_RECV_BLOCK, buf, sizeof buf, &info) != 0)
    return ~uint64_t{0};
  // The word is the switch's, not the datagram's.
  if (info.msg_len != strlen(text) || memcmp(buf, text, info.msg_len) != 0)
    return ~uint64_t{0};
  return info.timestamp;
}

bool near(uint64_t got, uint64_t want, uint64_t tolerance = 5000) {
  return got > want ? got - want <= tolerance : want - got <= tolerance;
}

class SwitchTimestamps : public ::testing::Test {
 protected:
  void SetUp() override {
    an_ = std::make_unique<AdapterNet>();
    ASSERT_TRUE(an_->ok()) << an_->error();
  }
  // Runs fn in a dut child with the switch settings in its environment.
  void in_dut(const std::vector<std::string> &env, const std::function<int(Bench &, qel_device_t)> &fn) {
    int peer = *an_->net().in_thread(Role::peer, [] { return socket(AF_INET, SOCK_DGRAM, 0); });
    std::string err_path = an_->net().dir() + "/switch_ts.stderr";
    auto out = an_->net().run_in(
        Role::dut,
        [&] {
          an_->apply_env();
          for (const auto &e : env)
            putenv(strdup(e.c_str()));
          int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
          dup2(fd, 2);
          close(fd);
          Bench b;
          b.err_path = err_path;
          b.peer = peer;
          b.to.sin_family = AF_INET;
          b.to.sin_port = htons(kPort);
          b.to.sin_addr.s_addr = inet_addr(an_->net().dut_ip());
          CHILD_RC(qel_init(QEL_API_VERSION), 0);
          CHILD_RC(kop_open(0, -1, &b.h, 1), 0);
          b.sw.enable = 1;
          b.sw.kf_dst_ip = inet_addr("1.1.1.0");
          b.sw.fcs_type = 1;
          b.sw.ptp_synced = 1;
          in_addr a{inet_addr(an_->net().dut_ip())};
          qel_device_t d;
          qel_channel_t ch;
          CHILD_RC(qel_open(&a, 0, &d), 0);
          CHILD_RC(qel_bind(d, 0, kPort, nullptr, &ch), 0);
          int rc = fn(b, d);
          if (rc != 0)
            fprintf(stdout, "library said:\n%s\n", b.messages().c_str());
          qel_close(d);
          return rc;
        },
        Millis(60000), "dut child");
    close(peer);
    EXPECT_TRUE(out.ok()) << out.message;
  }
  std::unique_ptr<AdapterNet> an_;
};

#define MSG_CHECK(b, text)                                                   \
  do {                                                                       \
    std::string m_ = (b).messages();                                         \
    if (m_.find(text) == std::string::npos) {                                \
      fprintf(stdout, "%s:%d: no \"%s\" in:\n%s\n", __FILE__, __LINE__, text, \
              m_.c_str());                                                   \
      return 1;                                                              \
    }                                                                        \
  } while (0)

// Times follow the switch's clock across counter wraps (and not across a
// keyframe that came after one); three wraps without a keyframe begin a
// shortage, which the next keyframe ends.
TEST_F(SwitchTimestamps, TimesFollowTheSwitchClockAcrossWraps) {
  in_dut({"QUOR_ARISTA_ENABLE_TIMESTAMPING=1"}, [](Bench &b, qel_device_t d) {
    // 1 ms of counts before a wrap.
    uint64_t t0 = time_before_wrap(1700000000ull * 1000000000ull, 350000);
    CHILD_RC(b.keyframe_at(t0), 0);
    uint64_t t = datagram_at(b, d, t0 + kMs / 2, "before-wrap");
    CHILD_CHECK(near(t, t0 + kMs / 2));
    CHILD_CHECK(d->arista_control.arct_status == ARISTA_STATUS_ACTIVE);
    t = datagram_at(b, d, t0 + 2 * kMs, "after-wrap");
    CHILD_CHECK(near(t, t0 + 2 * kMs));
    // A frame near the top, then a keyframe after the wrap: the next frame
    // is counted from the keyframe, not from that frame.
    uint64_t t1 = time_before_wrap(t0 + 1000 * kMs, 350000);
    CHILD_RC(b.keyframe_at(t1), 0);
    CHILD_CHECK(near(datagram_at(b, d, t1 + kMs / 2, "near-top"), t1 + kMs / 2));
    CHILD_RC(b.keyframe_at(t1 + 3 * kMs), 0);
    t = datagram_at(b, d, t1 + 4 * kMs, "from-new-keyframe");
    CHILD_CHECK(near(t, t1 + 4 * kMs));
    uint64_t tc = t1 + 4 * kMs;
    // Three wraps, one between each two frames, and no keyframe.
    for (int i = 1; i <= 3; i++) {
      uint64_t ti = tc + uint64_t(i) * (kWrapNs - kMs);
      t = datagram_at(b, d, ti, "wrapped");
      CHILD_CHECK(near(t, ti));
    }
    CHILD_CHECK(d->arista_control.arct_status == ARISTA_STATUS_NEED_KEYFRAME);
    MSG_CHECK(b, "Arista switch keyframe shortage beginning");
    CHILD_RC(b.keyframe_at(tc + 3 * kWrapNs), 0);
    t = datagram_at(b, d, tc + 3 * kWrapNs + kMs, "after-shortage");
    CHILD_CHECK(near(t, tc + 3 * kWrapNs + kMs));
    MSG_CHECK(b, "Arista switch keyframe shortage ended");
    return 0;
  });
}

// Keyframe lengths decide: a skewed keyframe (100 bytes) where none is
// expected is malformed; with skew expected, the skewed counter still
// gives the switch's time. A switch in another FCS mode turns switch times
// off (adapter times take over) until it is back in append mode.
TEST_F(SwitchTimestamps, KeyframeLengthsAndModeChanges) {
  in_dut({"QUOR_ARISTA_ENABLE_TIMESTAMPING=1"}, [](Bench &b, qel_device_t d) {
    uint64_t t0 = 1700000100ull * 1000000000ull;
    b.sw.skew_num = 1000001;
    b.sw.skew_den = 1000000;
    CHILD_RC(b.keyframe_at(t0), 0);
    uint64_t t = datagram_at(b, d, t0 + kMs, "x");
    CHILD_CHECK(t == 0);  // no keyframe taken: no switch time yet
    MSG_CHECK(b, "malformed IP PROTO 253 packet, expected=84 got=100");
    CHILD_CHECK(d->arista_control.arct_stats.arst_kfmalformed == 1);
    b.sw.skew_num = b.sw.skew_den = 0;
    CHILD_RC(b.keyframe_at(t0 + 2 * kMs), 0);
    CHILD_CHECK(near(datagram_at(b, d, t0 + 3 * kMs, "y"), t0 + 3 * kMs));
    // Overwrite mode: the library stops trusting the words.
    b.sw.fcs_type = 2;
    CHILD_RC(b.keyframe_at(t0 + 4 * kMs), 0);
    t = datagram_at(b, d, t0 + 5 * kMs, "z");
    CHILD_CHECK(d->arista_control.arct_status == ARISTA_STATUS_CHANGEDMODE);
    MSG_CHECK(b, "Arista switch timestamp feature disabled by the switch");
    CHILD_CHECK(t == 0);  // the adapter's time, which this endpoint has off
    b.sw.fcs_type = 1;
    CHILD_RC(b.keyframe_at(t0 + 6 * kMs), 0);
    CHILD_CHECK(near(datagram_at(b, d, t0 + 7 * kMs, "w"), t0 + 7 * kMs));
    MSG_CHECK(b, "Arista switch timestamp feature re-enabled by the switch");
    return 0;
  });
  in_dut({"QUOR_ARISTA_ENABLE_TIMESTAMPING=1", "QUOR_ARISTA_ENABLE_SKEW=1"},
         [](Bench &b, qel_device_t d) {
           uint64_t t0 = 1700000200ull * 1000000000ull;
           b.sw.skew_num = 1000100;  // the switch's oscillator runs fast
           b.sw.skew_den = 1000000;
           CHILD_RC(b.keyframe_at(t0), 0);
           uint64_t t = datagram_at(b, d, t0 + 500 * kMs, "skewed");
           CHILD_CHECK(near(t, t0 + 500 * kMs));
           b.sw.skew_num = b.sw.skew_den = 0;
           CHILD_RC(b.keyframe_at(t0 + 600 * kMs), 0);
           CHILD_CHECK(datagram_at(b, d, t0 + 601 * kMs, "s") != ~uint64_t{0});
           MSG_CHECK(b, "expected=100 got=84");
           return 0;
         });
}

// A switch that lost PTP sync is reported after 7 s of keyframes saying so,
// and its return at the next keyframe that has a sync time.
TEST_F(SwitchTimestamps, LostPtpSyncIsReportedAfterItsGraceAndItsReturnAtOnce) {
  in_dut({"QUOR_ARISTA_ENABLE_TIMESTAMPING=1"}, [](Bench &b, qel_device_t d) {
    uint64_t t0 = 1700000300ull * 1000000000ull;
    CHILD_RC(b.keyframe_at(t0), 0);
    CHILD_CHECK(near(datagram_at(b, d, t0 + kMs, "a"), t0 + kMs));
    b.sw.ptp_synced = 0;
    CHILD_RC(b.keyframe_at(t0 + 2 * kMs), 0);
    CHILD_CHECK(near(datagram_at(b, d, t0 + 3 * kMs, "b"), t0 + 3 * kMs));
    CHILD_CHECK(d->arista_control.arct_status == ARISTA_STATUS_ACTIVE);
    // The grace runs on the host's clock.
    uint64_t until = now_ns() + ARISTA_PTP_WAIT_NSECS + 100 * kMs;
    while (now_ns() < until)
      usleep(50000);
    CHILD_RC(b.keyframe_at(t0 + 4 * kMs), 0);
    uint64_t t = datagram_at(b, d, t0 + 5 * kMs, "c");
    CHILD_CHECK(d->arista_control.arct_status == ARISTA_STATUS_OUTOFSYNC);
    CHILD_CHECK(near(t, t0 + 5 * kMs));  // times still come from the switch
    MSG_CHECK(b, "Arista switch can't PTP sync anymore");
    b.sw.ptp_synced = 1;
    CHILD_RC(b.keyframe_at(t0 + 6 * kMs), 0);
    CHILD_CHECK(near(datagram_at(b, d, t0 + 7 * kMs, "d"), t0 + 7 * kMs));
    MSG_CHECK(b, "Arista switch did resync with PTP protocol");
    return 0;
  });
}

}  // namespace
}  // namespace qeltest
