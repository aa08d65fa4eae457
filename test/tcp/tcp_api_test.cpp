// What the system adds around TCP: the interface driver's hooks at
// connect, listen and accept; the dry-run send; the exit teardown that
// never waits, for a lock or for memory; the private fallback zone of the
// control blocks; the host's TCP option numbers; and the stream send and
// receive paths (partial sends that time out or that a signal ends, the
// receive rules and the skipped window update).

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <cstring>
#include <thread>

#include "../kern/watchdog.h"
#include "bsd/dev/if_hstk_priv.h"
#include "bsd/kern/kern_sleepq.h"
#include "bsd/kern/sockcalls.h"
#include "bsd/netinet/hstk_hooks.h"
#include "bsd/netinet/in_pcb.h"
#include "bsd/netinet/tcp_stream.h"
#include "bsd/sys/mbuf.h"
#include "bsd/sys/protosw.h"
#include "bsd/sys/socket.h"
#include "bsd/sys/socketvar.h"
#include "bsd/sys/proc.h"
#include "bsd/sys/uio.h"
#include "bsd/vm/uma.h"
#include "shim_if/hstk_shim_context.h"
#include "tcp_pkt.h"

// The host allocator fails on a thread that asks for it, so that a
// waiting allocation there would retry for ever instead of returning.
// Not under the address sanitizer, which owns malloc.
#if !defined(__SANITIZE_ADDRESS__)
#define TCP_TEST_FAILING_MALLOC 1
namespace {
thread_local bool t_malloc_fails = false;
}
extern "C" void *__libc_malloc(size_t);
extern "C" void *malloc(size_t n) { return t_malloc_fails ? nullptr : __libc_malloc(n); }
#endif

namespace tcppkt {
namespace {

using namespace bsd;

constexpr uint16_t PORT = 80;

// ---- the driver's hooks -------------------------------------------------------------------------------

struct HookLog {
  int connect_calls = 0, listen_calls = 0, accept_calls = 0;
  int connect_error = 0, listen_error = 0, accept_error = 0;
};
HookLog hook_log;
const hstk_hooks test_hooks = {
    nullptr,
    [](inpcb *, bsd::sockaddr *) { return hook_log.connect_calls++, hook_log.connect_error; },
    [](inpcb *) { return hook_log.listen_calls++, hook_log.listen_error; },
    [](inpcb *, inpcb *) { return hook_log.accept_calls++, hook_log.accept_error; },
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

class Api : public TcpTest {
 protected:
  void SetUp() override {
    TcpTest::SetUp();
    hook_log = {};
    hstk_set_hooks(&test_hooks);
  }
  void TearDown() override {
    hstk_set_hooks(nullptr);
    TcpTest::TearDown();
  }
  Sock listener() {
    Sock l;
    EXPECT_EQ(l.bind(INADDR_ANY, PORT), 0);
    EXPECT_EQ(l.listen(), 0);
    return l;
  }
};

TEST_F(Api, ConnectTheDriverCannotCarryStaysUnconnected) {
  hook_log.connect_error = EHOSTUNREACH;
  Sock s;
  EXPECT_EQ(s.connect(pkt::kPeer, 443), EHOSTUNREACH);
  EXPECT_EQ(hook_log.connect_calls, 1);
  EXPECT_EQ(link->pending(), 0u) << "no SYN";
  EXPECT_EQ(s.state(), TCPS_CLOSED);
  EXPECT_FALSE(s.so()->so_state & (SS_ISCONNECTING | SS_ISCONNECTED));
  EXPECT_EQ(s.inp()->inp_faddr.s_addr, INADDR_ANY);
  // The same socket connects once the driver takes it.
  hook_log.connect_error = 0;
  Peer p;
  p.port = 443;
  ASSERT_EQ(s.connect(pkt::kPeer, 443), 0);
  Seg syn = p.take(link);
  EXPECT_EQ(syn.flags, TH_SYN);
  EXPECT_EQ(s.state(), TCPS_SYN_SENT);
}

TEST_F(Api, ListenTheDriverRefusesDoesNotListenAndRelistenKeepsTheFilter) {
  hook_log.listen_error = EHOSTUNREACH;
  Sock l;
  ASSERT_EQ(l.bind(INADDR_ANY, PORT), 0);
  EXPECT_EQ(l.listen(), EHOSTUNREACH);
  EXPECT_FALSE(l.so()->so_options & SO_ACCEPTCONN);
  Peer p;
  p.send(link, TH_SYN, {}, linux_syn_opts());
  EXPECT_EQ(p.take(link).flags, TH_RST | TH_ACK) << "nobody listens";
  hook_log.listen_error = 0;
  ASSERT_EQ(l.listen(5), 0);
  EXPECT_EQ(hook_log.listen_calls, 2);
  // A second listen only changes the backlog.
  ASSERT_EQ(l.listen(10), 0);
  EXPECT_EQ(hook_log.listen_calls, 2);
  EXPECT_EQ(l.so()->so_qlimit, 10);
}

TEST_F(Api, AcceptTheDriverRefusesAbortsThatConnectionOnly) {
  Sock l = listener();
  hook_log.accept_error = ENOBUFS;
  Peer p;
  p.snd_nxt = 100;
  p.send(link, TH_SYN, {}, linux_syn_opts());
  Seg sa = p.take(link);
  p.rcv_nxt = sa.seq + 1;
  p.ts = true;
  p.send(link, TH_ACK);
  EXPECT_EQ(hook_log.accept_calls, 1);
  Seg r = p.take(link);
  EXPECT_TRUE(r.flags & TH_RST) << "the peer learns the connection is gone";
  // Its socket was already queued: accept reports it aborted.
  int error = 0;
  Sock dead = l.accept(&error);
  EXPECT_EQ(error, ECONNABORTED);
  dead.close();
  // The listener goes on.
  hook_log.accept_error = 0;
  Peer q;
  q.port = 40001;
  Sock s = open_passive(l, q);
  ASSERT_TRUE(s.so());
  finish(s, q);
}

// ---- the dry run ---------------------------------------------------------------------------------------------

TEST_F(Api, DryRunPreparesASegmentAndChangesNothing) {
  Sock l = listener();
  Peer p;
  Sock s = open_passive(l, p);
  ASSERT_TRUE(s.so());
  tcpcb *tp = s.tp();
  // Unacknowledged data out and a delayed ACK owed.
  ASSERT_EQ(s.send(pkt::pattern(300)), 0);
  Seg d = p.take(link);
  p.send(link, TH_ACK, pkt::pattern(10));
  ASSERT_TRUE(tcp_timer_active(tp, TT_DELACK));
  ASSERT_TRUE(tcp_timer_active(tp, TT_REXMT));
  tcpcb before = *tp;
  int rexmt_due = tp->t_timers->tt_rexmt.c_time, delack_due = tp->t_timers->tt_delack.c_time;
  u_int sb_cc = s.so()->so_snd.sb_cc;
  u_long sndtotal = V_tcpstat.tcps_sndtotal;

  size_t n = 0;
  EXPECT_EQ(s.send(pkt::pattern(500), MSG_DRYRUN, &n), 0);
  EXPECT_EQ(n, 500u) << "reported as sent";
  EXPECT_EQ(link->pending(), 0u) << "nothing on the wire";
  EXPECT_EQ(s.so()->so_snd.sb_cc, sb_cc) << "nothing queued";
  EXPECT_EQ(tp->snd_una, before.snd_una);
  EXPECT_EQ(tp->snd_nxt, before.snd_nxt);
  EXPECT_EQ(tp->snd_max, before.snd_max);
  EXPECT_EQ(tp->snd_up, before.snd_up);
  EXPECT_EQ(tp->t_flags, before.t_flags);
  EXPECT_EQ(tp->rcv_adv, before.rcv_adv);
  EXPECT_EQ(tp->last_ack_sent, before.last_ack_sent);
  EXPECT_TRUE(tcp_timer_active(tp, TT_DELACK));
  EXPECT_TRUE(tcp_timer_active(tp, TT_REXMT));
  EXPECT_EQ(tp->t_timers->tt_rexmt.c_time, rexmt_due);
  EXPECT_EQ(tp->t_timers->tt_delack.c_time, delack_due);
  EXPECT_EQ(V_tcpstat.tcps_sndtotal, sndtotal);
  // The owed ACK still comes when its timer says so.
  pkt::step_ticks(tcp_delacktime + 1);
  Seg a = p.take(link);
  EXPECT_EQ(a.ack, p.snd_nxt);
  p.rcv_nxt = d.seq + d.len();
  p.send(link, TH_ACK);
  finish(s, p);
}

// ---- the exit teardown ------------------------------------------------------------------------------------------

TEST_F(Api, TeardownNeverWaitsForALockAndOtherwiseSendsTheFin) {
  Sock l = listener();
  Peer p;
  Sock s = open_passive(l, p);
  ASSERT_TRUE(s.so());
  struct Held {
    const char *what;
    mtx *m;
  } held[] = {{"receive buffer", &s.so()->so_rcv.sb_mtx}, {"send buffer", &s.so()->so_snd.sb_mtx}};
  for (auto &h : held) {
    mtx_lock(h.m);
    EXPECT_EQ(soteardown(s.so()), EBUSY) << h.what;
    mtx_unlock(h.m);
    EXPECT_EQ(link->pending(), 0u) << h.what;
    EXPECT_EQ(s.state(), TCPS_ESTABLISHED) << h.what;
  }
  // A lock held by another thread: the inpcb's.
  std::atomic<int> phase{0};
  std::thread holder([&] {
    INP_WLOCK(s.inp());
    phase = 1;
    while (phase != 2) std::this_thread::yield();
    INP_WUNLOCK(s.inp());
  });
  {
    Watchdog w("the inpcb holder", 30);
    while (phase != 1) std::this_thread::yield();
    EXPECT_EQ(soteardown(s.so()), EBUSY) << "inpcb";
    phase = 2;
    holder.join();
  }
  EXPECT_EQ(link->pending(), 0u);
  // Nothing held: the FIN goes, and the socket stays open.
  EXPECT_EQ(soteardown(s.so()), 0);
  Seg f = p.take(link);
  EXPECT_EQ(f.flags, TH_FIN | TH_ACK);
  EXPECT_EQ(s.state(), TCPS_FIN_WAIT_1);
  EXPECT_TRUE(s.so());
  p.rcv_nxt = f.seq + 1;
  p.send(link, TH_FIN | TH_ACK);
  p.take(link);
  EXPECT_EQ(s.state(), TCPS_TIME_WAIT);
  EXPECT_EQ(soteardown(s.so()), 0) << "TIME_WAIT: nothing to do";
  EXPECT_EQ(link->pending(), 0u);
}

// The teardown runs where nothing may wait, memory included: with every
// allocation failing on its thread it still returns, and the FIN it could
// not build goes later from the retransmission timer.
TEST_F(Api, TeardownNeverWaitsForMemory) {
#ifndef TCP_TEST_FAILING_MALLOC
  GTEST_SKIP() << "the address sanitizer owns malloc";
#else
  Sock l = listener();
  Peer p;
  Sock s = open_passive(l, p);
  ASSERT_TRUE(s.so());
  // Empty the mbuf free lists, so that the FIN's mbuf must come from the
  // host allocator.
  std::vector<mbuf *> held;
  for (int i = 0; i < 4096; i++) held.push_back(m_gethdr(M_DONTWAIT, MT_DATA));
  int rc = -1;
  std::thread closer([&] {
    t_malloc_fails = true;
    rc = soteardown(s.so());
    t_malloc_fails = false;
  });
  {
    Watchdog w("a teardown without memory", 30);
    closer.join();
  }
  for (mbuf *m : held) m_freem(m);
  EXPECT_TRUE(rc == 0 || rc == ENOBUFS) << rc;
  EXPECT_EQ(s.state(), TCPS_FIN_WAIT_1);
  EXPECT_EQ(link->pending(), 0u) << "no memory, no segment";
  pkt::step_ticks(s.tp()->t_rxtcur + 1);
  Seg f = p.take(link);
  EXPECT_EQ(f.flags, TH_FIN | TH_ACK);
  p.rcv_nxt = f.seq + 1;
  p.send(link, TH_FIN | TH_ACK);
  p.take(link);
  EXPECT_EQ(s.state(), TCPS_TIME_WAIT);
#endif
}

// ---- the fallback zone ---------------------------------------------------------------------------------------------

// A region with no free entry: every block comes from the private zone,
// marked 2, and goes back there.
const uma_agent_ops full_region = {
    [](uma_zone_t) { return 0; }, [](uma_zone_t) -> void * { return nullptr; }, [](uma_zone_t, void *) {}};

TEST_F(Api, AFullAgentRegionLeavesBlocksToThePrivateZone) {
  uint32_t flags = V_tcpcb_zone->uz_flags;
  uma_set_agent_ops(&full_region);
  V_tcpcb_zone->uz_flags |= UMA_ZONE_AGENT;
  uint64_t private_allocs = V_tcpcb_zone2->uz_allocs, private_frees = V_tcpcb_zone2->uz_frees;
  {
    Sock s;
    ASSERT_TRUE(s.tp());
    EXPECT_EQ(s.tp()->zone, QELA_ZONE_PRIVATE);
    EXPECT_EQ(s.tp()->magic, QELA_TCPCB_MAGIC);
    EXPECT_EQ(V_tcpcb_zone2->uz_allocs, private_allocs + 1);
  }
  pkt::step_ticks(2);
  EXPECT_EQ(V_tcpcb_zone2->uz_frees, private_frees + 1);
  V_tcpcb_zone->uz_flags = flags;
  Sock s;
  EXPECT_EQ(s.tp()->zone, QELA_ZONE_SHARED) << "from the first zone again";
}

// ---- the host's option numbers -------------------------------------------------------------------------------------

TEST_F(Api, HostTcpOptionNumbersMapOrAreRefused) {
  Sock s;
  tcpcb *tp = s.tp();
  int v = -1;
  // Numbers the host has and the stack does not: refused, and none of them
  // lands on an option of ours with the same number.
  for (int linux_name : {7 /*SYNCNT*/, 8 /*LINGER2*/, 9 /*DEFER_ACCEPT*/, 10 /*WINDOW_CLAMP*/, 12 /*QUICKACK*/, 16,
                         32, 64, 256, 512, 1024}) {
    EXPECT_EQ(s.setopt_int(IPPROTO_TCP, linux_name, 1), ENOPROTOOPT) << linux_name;
    EXPECT_EQ(s.getopt_int(IPPROTO_TCP, linux_name, &v), ENOPROTOOPT) << linux_name;
  }
  EXPECT_FALSE(tp->t_flags & (TF_NOPUSH | TF_NOOPT | TF_NODELAY));
  EXPECT_EQ(s.setopt_int(IPPROTO_TCP, 1 /*NODELAY*/, 1), 0);
  EXPECT_TRUE(tp->t_flags & TF_NODELAY);
  EXPECT_EQ(s.getopt_int(IPPROTO_TCP, 1, &v), 0);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(s.setopt_int(IPPROTO_TCP, 3 /*CORK*/, 1), 0);
  EXPECT_TRUE(tp->t_flags & TF_NOPUSH);
  EXPECT_EQ(s.getopt_int(IPPROTO_TCP, 2 /*MAXSEG*/, &v), 0);
  EXPECT_EQ(v, static_cast<int>(tp->t_maxseg));
  EXPECT_EQ(s.setopt_int(IPPROTO_TCP, 2, 100000), EINVAL) << "only ever lowered";
  // Keepalive: the sysctls' values until set, seconds and a count, within
  // the host's bounds.
  struct Keep {
    int name, dflt, set, low, high;
  } keeps[] = {{4 /*KEEPIDLE*/, tcp_keepidle / hz, 600, 0, 32768},
               {5 /*KEEPINTVL*/, tcp_keepintvl / hz, 30, 0, 32768},
               {6 /*KEEPCNT*/, tcp_keepcnt, 5, 0, 128}};
  for (const Keep &k : keeps) {
    EXPECT_EQ(s.getopt_int(IPPROTO_TCP, k.name, &v), 0) << k.name;
    EXPECT_EQ(v, k.dflt) << k.name;
    EXPECT_EQ(s.setopt_int(IPPROTO_TCP, k.name, k.low), EINVAL) << k.name;
    EXPECT_EQ(s.setopt_int(IPPROTO_TCP, k.name, k.high), EINVAL) << k.name;
    EXPECT_EQ(s.setopt_int(IPPROTO_TCP, k.name, k.set), 0) << k.name;
    EXPECT_EQ(s.getopt_int(IPPROTO_TCP, k.name, &v), 0) << k.name;
    EXPECT_EQ(v, k.set) << k.name;
  }
  EXPECT_EQ(tp->t_keepidle, 600u * hz);
  EXPECT_EQ(tp->t_keepintvl, 30u * hz);
  EXPECT_EQ(tp->t_keepcnt, 5u);
  EXPECT_EQ(s.setopt_int(IPPROTO_TCP, 11 /*INFO*/, 1), ENOPROTOOPT) << "read only";
  // The congestion control by name.
  auto set_cc = [&](const char *name) {
    sockopt so{SOPT_SET, IPPROTO_TCP, 13, const_cast<char *>(name), std::strlen(name), nullptr};
    return sosetopt(s.so(), &so);
  };
  EXPECT_EQ(set_cc("cubic"), 0);
  EXPECT_EQ(tp->cc_algo, &cubic_cc_algo);
  EXPECT_NE(tp->ccv->cc_data, nullptr);
  char name[16] = {};
  sockopt get{SOPT_GET, IPPROTO_TCP, 13, name, sizeof name, nullptr};
  EXPECT_EQ(sogetopt(s.so(), &get), 0);
  EXPECT_STREQ(name, "cubic");
  EXPECT_EQ(set_cc("reno2"), ESRCH);
  EXPECT_EQ(tp->cc_algo, &cubic_cc_algo);
  EXPECT_EQ(set_cc("htcp"), 0);
  EXPECT_EQ(tp->cc_algo, &htcp_cc_algo);
}

TEST_F(Api, CorkHoldsSmallWritesUntilUncorked) {
  Sock l = listener();
  Peer p;
  Sock s = open_passive(l, p);
  ASSERT_TRUE(s.so());
  ASSERT_EQ(s.setopt_int(IPPROTO_TCP, 3, 1), 0);
  ASSERT_EQ(s.send(pkt::pattern(100)), 0);
  ASSERT_EQ(s.send(pkt::pattern(100, 1)), 0);
  EXPECT_EQ(link->pending(), 0u) << "held while corked";
  ASSERT_EQ(s.setopt_int(IPPROTO_TCP, 3, 0), 0);
  Seg d = p.take(link);
  EXPECT_EQ(d.data.size(), 200u);
  p.rcv_nxt += d.len();
  p.send(link, TH_ACK);
  finish(s, p);
}

// ---- the stream paths -----------------------------------------------------------------------------------------------

class Stream : public ConnTest {
 protected:
  // A small send buffer and a short send time-out (real time: the wait's
  // own deadline).
  void small_send_buffer() {
    ASSERT_EQ(s.setopt_int(SOL_SOCKET, SO_SNDBUF, 4096), 0);
    SOCKBUF_LOCK(&s.so()->so_snd);
    s.so()->so_snd.sb_timeo = 5;
    SOCKBUF_UNLOCK(&s.so()->so_snd);
  }
  // Everything the stack sends, ACKed, until nothing more comes.
  Bytes collect() {
    Receiver rx;
    for (int round = 0; round < 50; round++) {
      if (!link->pending()) break;
      while (link->pending()) rx.deliver(p, p.take(link));
      rx.ack(link, p);
    }
    return rx.stream;
  }
};

TEST_F(Stream, ABlockingSendThatTimesOutReportsWhatItQueued) {
  small_send_buffer();
  Bytes data = pkt::pattern(20000, 5);
  // The plain-buffer path: some chunks go, then the wait for room expires.
  int queued = -1;
  Watchdog w("a blocking send with a time-out", 30);
  int error = sosend_buf(s.so(), reinterpret_cast<const char *>(data.data()), static_cast<int>(data.size()), &queued);
  EXPECT_EQ(error, EAGAIN);
  EXPECT_GT(queued, 0);
  EXPECT_LT(queued, 20000);
  EXPECT_EQ(static_cast<int>(s.so()->so_snd.sb_cc), queued) << "exactly what was reported";
  // The uio path the same way: the residual tells the caller what went.
  size_t n = 0;
  EXPECT_EQ(s.send(Bytes(data.begin() + queued, data.end()), 0, &n), EAGAIN);
  EXPECT_EQ(n, 0u) << "the buffer was full";
  Bytes got = collect();
  EXPECT_EQ(got, Bytes(data.begin(), data.begin() + queued));
  n = 0;
  EXPECT_EQ(s.send(Bytes(data.begin() + queued, data.end()), 0, &n), EAGAIN);
  EXPECT_GT(n, 0u);
  got = collect();
  EXPECT_EQ(got, Bytes(data.begin() + queued, data.begin() + queued + static_cast<long>(n)));
}

// ---- a signal during a blocking send ----------------------------------------------------------------------

// Socket waits through the interface driver's own wait loop, which ends
// with EINTR once a signal handler has marked the waiting thread (as the
// signal proxies do); without adapters the loop only watches the flag.
bsd::inpcb_if no_adapters;
const sleepq_socket_ops driver_waits = {
    [](socket *so, int timo, volatile int *flag) {
      inpcb *inp = sotoinpcb(so);
      return hstk_sleepq_wait(inp ? &inp->inp_if : &no_adapters, timo, flag);
    },
    [](socket *, volatile int *flag) { __atomic_store_n(flag, 0, __ATOMIC_RELEASE); },
    nullptr};

class SendSignal : public Stream {
 protected:
  void SetUp() override {
    Stream::SetUp();
    ASSERT_EQ(hstk::hstk_shim_key_init(), 0);
    ASSERT_EQ(s.setopt_int(SOL_SOCKET, SO_SNDBUF, 4096), 0);  // no time-out: only the signal ends a wait
    struct sigaction sa = {};
    sa.sa_handler = [](int) { hstk::signal_busy_thread(); };
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR2, &sa, &old_action), 0);
    sleepq_set_socket_ops(&driver_waits);
  }
  void TearDown() override {
    sleepq_set_socket_ops(nullptr);
    sigaction(SIGUSR2, &old_action, nullptr);
    Stream::TearDown();
  }
  // Runs send on a thread of its own and signals that thread once it is
  // inside the wait loop (its busy-wait record says so).
  void interrupted(const std::function<void()> &send) {
    std::atomic<hstk::hstk_shim_context_t *> ctx{nullptr};
    std::atomic<bool> done{false};
    std::thread sender([&] {
      hstk::hstk_shim_context_t *c = nullptr;
      hstk::hstk_shim_enter(&c);  // the thread's record, before the wait looks for it
      (void)hstk::hstk_shim_exit(c);
      ctx = c;
      send();
      done = true;
    });
    Watchdog w("a blocking send waiting for its signal", 30);
    while (!ctx) std::this_thread::yield();
    while (!done && !__atomic_load_n(&ctx.load()->inpoll, __ATOMIC_ACQUIRE)) std::this_thread::yield();
    if (!done) pthread_kill(sender.native_handle(), SIGUSR2);
    sender.join();
  }
  struct sigaction old_action = {};
};

// The paths a blocking stream send takes, each answering as the caller
// sees it: the error and the bytes reported as taken. The socket layer
// answers EINTR beside its progress (the residual, or the queued count);
// the socket-call layer turns progress into a count.
struct SendPath {
  const char *name;
  bool call_layer;
  int (*send)(socket *so, const Bytes &d, size_t *n);
};
int sosend_uio(socket *so, const Bytes &d, int flags, size_t *n) {
  iovec iov{const_cast<uint8_t *>(d.data()), d.size()};
  uio u{&iov, 1, 0, static_cast<int64_t>(d.size()), UIO_SYSSPACE, UIO_WRITE, curthread};
  int error = sosend(so, nullptr, &u, nullptr, nullptr, flags, curthread);
  *n = d.size() - static_cast<size_t>(u.uio_resid);
  return error;
}
int call_result(ssize_t r, size_t *n) {
  *n = r > 0 ? static_cast<size_t>(r) : 0;
  return r < 0 ? static_cast<int>(-r) : 0;
}
char *chars(const Bytes &d) { return reinterpret_cast<char *>(const_cast<uint8_t *>(d.data())); }
const SendPath send_paths[] = {
    {"sosend_buf", false,
     [](socket *so, const Bytes &d, size_t *n) {
       int q = -1;
       int error = sosend_buf(so, chars(d), static_cast<int>(d.size()), &q);
       *n = static_cast<size_t>(q);
       return error;
     }},
    {"sosend", false, [](socket *so, const Bytes &d, size_t *n) { return sosend_uio(so, d, 0, n); }},
    {"sosend with a flag", false,
     [](socket *so, const Bytes &d, size_t *n) { return sosend_uio(so, d, MSG_DONTROUTE, n); }},
    {"bsd_socket_send", true,
     [](socket *so, const Bytes &d, size_t *n) { return call_result(bsd_socket_send(so, chars(d), d.size(), 0, 1), n); }},
    {"bsd_socket_send with a flag", true,
     [](socket *so, const Bytes &d, size_t *n) {
       return call_result(bsd_socket_send(so, chars(d), d.size(), MSG_DONTROUTE, 1), n);
     }},
    {"bsd_socket_sendmsg", true,
     [](socket *so, const Bytes &d, size_t *n) {
       os_iovec iov{chars(d), d.size()};
       os_msghdr msg{nullptr, 0, &iov, 1, nullptr, 0, 0};
       return call_result(bsd_socket_sendmsg(so, &msg, 0), n);
     }},
};

// Bytes taken and then reported as an error would be sent again by the
// caller: a send the signal ends after it queued some reports exactly
// those, and one it ends before answers EINTR with nothing queued.
TEST_F(SendSignal, AnInterruptedSendReportsWhatItQueuedOrEintrWhenNothing) {
  uint8_t seed = 0;
  for (const SendPath &path : send_paths) {
    SCOPED_TRACE(path.name);
    // An empty buffer: the first 4096 bytes go in, then the wait for room.
    Bytes data = pkt::pattern(20000, ++seed);
    int error = -1;
    size_t n = 0;
    interrupted([&] { error = path.send(s.so(), data, &n); });
    size_t queued = s.so()->so_snd.sb_cc;
    EXPECT_EQ(error, path.call_layer ? 0 : EINTR);
    EXPECT_GT(queued, 0u);
    EXPECT_LT(queued, data.size());
    EXPECT_EQ(n, queued) << "exactly what was queued";
    EXPECT_TRUE(collect() == Bytes(data.begin(), data.begin() + static_cast<long>(queued))) << "the stream";
    // A full buffer: nothing goes in.
    Bytes fill = pkt::pattern(4096, ++seed);
    size_t filled = 0;
    EXPECT_EQ(sosend_uio(s.so(), fill, MSG_DONTWAIT, &filled), 0);
    ASSERT_EQ(sbspace(&s.so()->so_snd), 0);
    interrupted([&] { error = path.send(s.so(), data, &n); });
    EXPECT_EQ(error, EINTR);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(s.so()->so_snd.sb_cc, filled);
    EXPECT_TRUE(collect() == Bytes(fill.begin(), fill.begin() + static_cast<long>(filled))) << "the stream";
  }
}

// Linux's SIOCINQ and SIOCOUTQ on a connection: the bytes waiting to be
// read, and the bytes sent or queued that the peer has not acknowledged
// yet; a listener has neither to tell (EINVAL).
TEST_F(Stream, LinuxQueueRequestsTellUnreadAndUnacknowledgedBytes) {
  auto ask = [](socket *so, int req) {
    int n = -1;
    int e = bsd_socket_ioctl(so, req, reinterpret_cast<long>(&n));
    return e ? -e : n;
  };
  constexpr int kInq = 0x541b, kOutq = 0x5411;
  EXPECT_EQ(ask(s.so(), kInq), 0);
  EXPECT_EQ(ask(s.so(), kOutq), 0);
  EXPECT_EQ(ask(l.so(), kInq), -EINVAL);
  EXPECT_EQ(ask(l.so(), kOutq), -EINVAL);
  p.send(link, TH_ACK | TH_PUSH, pkt::pattern(60));
  EXPECT_EQ(ask(s.so(), kInq), 60);
  ASSERT_EQ(s.send(pkt::pattern(1000), MSG_DONTWAIT), 0);
  EXPECT_EQ(ask(s.so(), kOutq), 1000) << "sent, none acknowledged";
  while (link->pending()) p.take(link);
  Tcp h = p.header(TH_ACK);
  h.ack = p.rcv_nxt + 600;
  p.send_raw(link, h);
  EXPECT_EQ(ask(s.so(), kOutq), 400);
  h.ack = p.rcv_nxt + 1000;
  p.send_raw(link, h);
  EXPECT_EQ(ask(s.so(), kOutq), 0);
  EXPECT_EQ(s.recv(100).size(), 60u);
  EXPECT_EQ(ask(s.so(), kInq), 0);
}

// A reset after the peer's FIN is a broken pipe, as Linux reports it: a
// receive sees the end of the stream the FIN announced, and the error
// waits for SO_ERROR (or a send), which takes it.
TEST_F(Stream, AResetAfterThePeersFinEndsTheStreamForAReceive) {
  p.send(link, TH_ACK | TH_PUSH | TH_FIN, pkt::pattern(20));
  p.send(link, TH_RST);
  ASSERT_EQ(s.state(), TCPS_CLOSED);
  char buf[100];
  u_int count = 99;
  EXPECT_EQ(soreceive_buf(s.so(), buf, sizeof buf, &count), 0);
  EXPECT_EQ(count, 20u) << "what came before the FIN first";
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(soreceive_buf(s.so(), buf, sizeof buf, &count), 0);
    EXPECT_EQ(count, 0u);
    int error = -1;
    EXPECT_EQ(s.recv(100, MSG_DONTWAIT, &error).size(), 0u);
    EXPECT_EQ(error, 0);
  }
  EXPECT_EQ(s.error(), EPIPE);
  int e = -1;
  ASSERT_EQ(s.getopt_int(SOL_SOCKET, SO_ERROR, &e), 0);
  EXPECT_EQ(e, EPIPE);
  EXPECT_EQ(s.error(), 0);
  link->clear();
}

TEST_F(Stream, ReceiveRulesOfTheFastPath) {
  SOCKBUF_LOCK(&s.so()->so_rcv);
  s.so()->so_state |= SS_NBIO;
  SOCKBUF_UNLOCK(&s.so()->so_rcv);
  char buf[100];
  u_int count = 99;
  EXPECT_EQ(soreceive_buf(s.so(), buf, sizeof buf, &count), EAGAIN) << "non-blocking, nothing there";
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(soreceive_buf(s.so(), buf, 0, &count), 0) << "a receive of nothing";
  p.send(link, TH_ACK | TH_PUSH, pkt::pattern(60));
  EXPECT_EQ(soreceive_buf(s.so(), buf, sizeof buf, &count), 0);
  EXPECT_EQ(count, 60u);
  EXPECT_EQ(Bytes(buf, buf + 60), pkt::pattern(60));
  // After a reset: buffered data first, then the error on every call.
  p.send(link, TH_ACK | TH_PUSH, pkt::pattern(20, 4));
  p.send(link, TH_RST);
  EXPECT_EQ(soreceive_buf(s.so(), buf, sizeof buf, &count), 0);
  EXPECT_EQ(count, 20u);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(soreceive_buf(s.so(), buf, sizeof buf, &count), ECONNRESET);
    EXPECT_EQ(count, 0u);
  }
  link->clear();
}

// The window update after a receive that had to wait is skipped while the
// buffer stays nearly empty (at most 10 % of it left over).
int rcvd_calls;
int (*real_rcvd)(socket *, int);
int counting_rcvd(socket *so, int flags) {
  rcvd_calls++;
  return real_rcvd(so, flags);
}

TEST_F(Stream, WindowUpdateIsSkippedAfterAWaitThatLeavesLittle) {
  SOCKBUF_LOCK(&s.so()->so_rcv);
  ASSERT_EQ(s.so()->so_rcv.sb_hiwat, 65536u);
  SOCKBUF_UNLOCK(&s.so()->so_rcv);
  real_rcvd = tcp_usrreqs.pru_rcvd;
  tcp_usrreqs.pru_rcvd = counting_rcvd;
  struct Case {
    size_t arrive;   // bytes that end the wait
    size_t read;     // what the receive takes of them
    bool rcvd;       // window update expected
  } cases[] = {
      {200, 100, false},    // 100 left: skipped
      {7308, 100, false},   // 7208 left: 7208 x 100 / 65536 = 10, still skipped
      {8292, 100, true},    // 8192 left: 12 %
  };
  for (auto &c : cases) {
    rcvd_calls = 0;
    Bytes got;
    int error = -1;
    std::thread reader([&] {
      got = s.recv(c.read, 0, &error);  // blocking, no flags: the fast path
    });
    // The reader is waiting once its buffer carries the wait flag.
    {
      Watchdog w("the reader's wait", 30);
      while (!__atomic_load_n(&s.so()->so_rcv.sb_wait, __ATOMIC_ACQUIRE)) std::this_thread::yield();
    }
    // One segment (the link takes any size): the reader wakes to all of it.
    p.send(link, TH_ACK, pkt::pattern(c.arrive));
    reader.join();
    EXPECT_EQ(error, 0);
    EXPECT_EQ(got.size(), c.read);
    EXPECT_EQ(rcvd_calls > 0, c.rcvd) << c.arrive - c.read << " bytes left";
    // Empty the buffer without waiting (an update always follows).
    rcvd_calls = 0;
    Bytes rest = s.recv(1 << 20, 0);
    EXPECT_EQ(rest.size(), c.arrive - c.read);
    EXPECT_EQ(rcvd_calls, 1) << "a receive that did not wait";
    link->clear();
    pkt::step_ticks(tcp_delacktime + 1);
    link->clear();
  }
  tcp_usrreqs.pru_rcvd = real_rcvd;
}

}  // namespace
}  // namespace tcppkt

namespace tcppkt {
namespace {

// ---- timers against the connection's lock -----------------------------------------------------------------

// Runs once on the wheel's thread after it took a callout and before it
// takes the callout's lock: the moment a stop can still cancel the run.
std::function<void(callout *)> in_window;
void window_hook(callout *c) {
  if (in_window) in_window(c);
}

class Timers : public ConnTest {
 protected:
  void SetUp() override {
    ConnTest::SetUp();
    callout_window_hook = window_hook;
  }
  void TearDown() override {
    callout_window_hook = nullptr;
    in_window = nullptr;
    ConnTest::TearDown();
  }
};

TEST_F(Timers, ATimerStoppedWhileItsHandlerWaitsForTheLockDoesNothing) {
  ASSERT_EQ(s.send(pkt::pattern(500)), 0);
  Seg d = p.take(link);
  tcpcb *tp = s.tp();
  callout *rexmt = &tp->t_timers->tt_rexmt;
  u_long timeouts = V_tcpstat.tcps_rexmttimeo;
  bool stopped = false;
  in_window = [&](callout *c) {
    if (c != rexmt || stopped) return;
    INP_WLOCK(tp->t_inpcb);
    tcp_timer_activate(tp, TT_REXMT, 0);
    INP_WUNLOCK(tp->t_inpcb);
    stopped = true;
  };
  pkt::step_ticks(tp->t_rxtcur + 2);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(V_tcpstat.tcps_rexmttimeo, timeouts);
  EXPECT_EQ(link->pending(), 0u) << "no retransmission";
  p.rcv_nxt = d.seq + d.len();
  p.send(link, TH_ACK);
  finish(s, p);
}

TEST_F(Timers, AConnectionDroppedWhileItsTimerWaitsIsReleasedAfterTheWheelPasses) {
  ASSERT_EQ(s.send(pkt::pattern(500)), 0);
  p.take(link);
  tcpcb *tp = s.tp();
  callout *rexmt = &tp->t_timers->tt_rexmt;
  bool dropped = false;
  // The user aborts the connection (RST) and closes the socket while the
  // wheel already holds the retransmission timer: the control block and
  // its inpcb, whose lock the wheel is about to take, must outlive it.
  in_window = [&](callout *c) {
    if (c != rexmt || dropped) return;
    struct linger lg = {1, 0};
    sockopt so{SOPT_SET, SOL_SOCKET, SO_LINGER, &lg, sizeof lg, nullptr};
    EXPECT_EQ(sosetopt(s.so(), &so), 0);
    s.close();
    dropped = true;
  };
  u_long timeouts = V_tcpstat.tcps_rexmttimeo;
  pkt::step_ticks(tp->t_rxtcur + 2);
  EXPECT_TRUE(dropped);
  EXPECT_EQ(V_tcpstat.tcps_rexmttimeo, timeouts);
  Seg r = p.take(link);
  EXPECT_TRUE(r.flags & TH_RST);
  EXPECT_EQ(link->pending(), 0u);
}

}  // namespace
}  // namespace tcppkt
