// Helpers on TCP's hook points, over the in-memory link against a scripted
// peer: the points the start-up registers, a helper's data set up for each
// connection it creates and released at the connection's end, its
// functions run for each segment sent and each acknowledgement taken in,
// and a data set-up that fails: the control block goes back to the zone
// it came from and no socket is created.

#include <gtest/gtest.h>

#include <vector>

#include "../tcp/tcp_pkt.h"
#include "bsd/netinet/in_pcb.h"
#include "bsd/netinet/tcp_syncache.h"
#include "bsd/sys/hhook.h"
#include "bsd/sys/khelp.h"
#include "bsd/sys/module_khelp.h"
#include "bsd/sys/osd.h"
#include "bsd/sys/proc.h"
#include "bsd/sys/socketvar.h"
#include "bsd/sys/sysctl.h"
#include "bsd/vm/uma.h"

namespace bsd {
MALLOC_DECLARE(M_CUBIC);
}

namespace tcppkt {
namespace {

using namespace bsd;
using pkt::pattern;

// ---- the helper ---------------------------------------------------------------------------------

constexpr uint32_t kMagic = 0x636f6e6e;

// Its data of one connection: what its functions saw.
struct ConnData {
  uint32_t magic;
  tcpcb *tp;             // the connection it was run for
  int in, out;           // runs of EST_IN and EST_OUT
  long out_bytes;        // data bytes of the segments sent
  uint32_t last_ack;     // acknowledgement of the last run of EST_IN
  uint32_t last_seq;     // sequence number of the last run of EST_OUT
};

int made, released;
bool fail_setup;

int data_ctor(void *mem, int, void *, int) {
  if (fail_setup) return ENOMEM;
  *static_cast<ConnData *>(mem) = ConnData{kMagic, nullptr, 0, 0, 0, 0, 0};
  made++;
  return 0;
}
void data_dtor(void *mem, int, void *) {
  EXPECT_EQ(static_cast<ConnData *>(mem)->magic, kMagic);
  static_cast<ConnData *>(mem)->magic = 0;
  released++;
}

int est_run(int32_t type, int32_t id, void *, void *ctx, void *hdata, osd *hosd) {
  auto *d = static_cast<ConnData *>(hdata);
  auto *hd = static_cast<tcp_hhook_data *>(ctx);
  EXPECT_EQ(type, HHOOK_TYPE_TCP);
  EXPECT_EQ(d->magic, kMagic);
  EXPECT_EQ(hosd, &hd->tp->t_osd) << "the connection's own data";
  if (!d->tp) d->tp = hd->tp;
  EXPECT_EQ(d->tp, hd->tp) << "each connection has data of its own";
  EXPECT_NE(hd->to, nullptr);
  if (id == HHOOK_TCP_EST_IN) {
    d->in++;
    d->last_ack = hd->th->th_ack;  // host order on input
  } else {
    d->out++;
    d->out_bytes += hd->len;
    d->last_seq = ntohl(hd->th->th_seq);  // as it goes out
    EXPECT_EQ(hd->tso, 0);
  }
  return 0;
}

hookinfo counting_hooks[] = {{est_run, nullptr, nullptr, HHOOK_TCP_EST_IN, HHOOK_TYPE_TCP},
                             {est_run, nullptr, nullptr, HHOOK_TCP_EST_OUT, HHOOK_TYPE_TCP}};
helper counting{};
KHELP_DECLARE_MOD_UMA(counting, &counting, counting_hooks, sizeof(ConnData), data_ctor, data_dtor);

// A second helper with data and no functions, whose set-up can fail.
hookinfo no_hooks[1] = {};
helper second{};
khelp_modevent_data kmd_second = {"second", &second, no_hooks, 0, sizeof(ConnData), data_ctor, data_dtor};

ConnData *data_of(tcpcb *tp) { return static_cast<ConnData *>(khelp_get_osd(&tp->t_osd, counting.h_id)); }

class TcpHelpers : public TcpTest {
 protected:
  void SetUp() override {
    TcpTest::SetUp();
    made = released = 0;
    fail_setup = false;
    counting.h_classes = second.h_classes = HELPER_CLASS_TCP;
    counting.h_flags = second.h_flags = HELPER_NEEDS_OSD;
  }
  void TearDown() override {
    // Every connection ended: no data is held and the helpers unload,
    // before the counts of the stack's memory are checked.
    settle();
    for (khelp_modevent_data *kmd : {&kmd_counting, &kmd_second})
      EXPECT_EQ(khelp_modevent(nullptr, MOD_UNLOAD, kmd), 0) << kmd->name;
    EXPECT_EQ(made, released) << "data made and released";
    TcpTest::TearDown();
  }
};

TEST_F(TcpHelpers, StartUpRegistersBothPointsInTheStackInstance) {
  for (int32_t id : {HHOOK_TCP_EST_IN, HHOOK_TCP_EST_OUT}) {
    hhook_head *hhh = hhook_head_get(HHOOK_TYPE_TCP, id);
    ASSERT_NE(hhh, nullptr) << id;
    EXPECT_EQ(hhh, V_tcp_hhh[id]);
    EXPECT_EQ(hhook_head_is_virtualised(hhh), HHOOK_HEADISINVNET);
    EXPECT_FALSE(hhook_head_has_hooks(hhh)) << "nothing registers a helper";
    hhook_head_release(hhh);
  }
  Sock s;
  ASSERT_TRUE(s.tp());
  EXPECT_EQ(s.tp()->t_osd.osd_nslots, 0u) << "no helper, no data";
  EXPECT_EQ(hhook_head_register(HHOOK_TYPE_TCP, HHOOK_TCP_EST_IN, nullptr, HHOOK_WAITOK), EEXIST);
}

TEST_F(TcpHelpers, AHelperRunsAtBothPointsWithDataOfEachConnectionUntilItsEnd) {
  // A connection older than the helper has none of its data: the helper's
  // functions pass it over.
  Peer p0;
  p0.port = 40100;
  Sock old = open_active(p0);
  Sock l;
  ASSERT_EQ(l.bind(INADDR_ANY, 80), 0);
  ASSERT_EQ(l.listen(), 0);

  ASSERT_EQ(khelp_modevent(nullptr, MOD_LOAD, &kmd_counting), 0);
  EXPECT_EQ(khelp_get_id("counting"), counting.h_id);
  EXPECT_TRUE(hhook_head_has_hooks(V_tcp_hhh[HHOOK_TCP_EST_IN]));
  EXPECT_TRUE(hhook_head_has_hooks(V_tcp_hhh[HHOOK_TCP_EST_OUT]));
  ASSERT_EQ(old.send(pattern(100)), 0);
  Seg o = p0.take(link);
  EXPECT_EQ(o.data.size(), 100u);
  EXPECT_EQ(data_of(old.tp()), nullptr);
  EXPECT_EQ(made, 0);

  // One accepted and one opened: each gets data of its own at creation.
  Peer p1, p2;
  p1.port = 40101;
  p2.port = 40102;
  Sock in = open_passive(l, p1);
  ASSERT_TRUE(in.tp());
  Sock out = open_active(p2);
  ASSERT_TRUE(out.tp());
  EXPECT_EQ(made, 2);
  EXPECT_EQ(counting.h_refcount, 2u);
  ConnData *din = data_of(in.tp()), *dout = data_of(out.tp());
  ASSERT_TRUE(din && dout);
  EXPECT_NE(din, dout);
  // The handshake's last ACK reached the accepted connection's ACK
  // processing; the opened one sent its SYN and its last ACK.
  EXPECT_EQ(din->in, 1);
  EXPECT_EQ(din->last_ack, in.tp()->snd_una);
  EXPECT_EQ(din->out, 0) << "the SYN|ACK came from the SYN cache";
  EXPECT_EQ(dout->out, 2) << "its SYN and its ACK of the SYN|ACK";
  EXPECT_EQ(dout->in, 0) << "the SYN|ACK is no ACK of an established connection";

  // Each segment sent runs EST_OUT with its length and sequence number;
  // each ACK taken in runs EST_IN.
  struct Case {
    Sock *s;
    Peer *p;
    ConnData *d;
  } cases[] = {{&in, &p1, din}, {&out, &p2, dout}};
  for (Case &c : cases) {
    SCOPED_TRACE(c.p->port);
    ConnData before = *c.d;
    Bytes data = pattern(2000);
    ASSERT_EQ(c.s->send(data), 0);
    std::vector<Seg> segs;
    while (link->pending()) segs.push_back(c.p->take(link));
    ASSERT_GE(segs.size(), 2u);
    EXPECT_EQ(c.d->out - before.out, static_cast<int>(segs.size()));
    EXPECT_EQ(c.d->out_bytes - before.out_bytes, 2000);
    EXPECT_EQ(c.d->last_seq, segs.back().seq);
    c.p->rcv_nxt = segs.back().seq + segs.back().len();
    c.p->send(link, TH_ACK);  // an ACK of everything
    EXPECT_EQ(c.d->in - before.in, 1);
    EXPECT_EQ(c.d->last_ack, c.s->tp()->snd_max);
    c.p->send(link, TH_ACK);  // and again: a duplicate
    EXPECT_EQ(c.d->in - before.in, 2);
    EXPECT_EQ(c.d->tp, c.s->tp());
  }
  EXPECT_EQ(khelp_modevent(nullptr, MOD_UNLOAD, &kmd_counting), EBUSY) << "connections hold its data";

  // The data goes with the connection's control block (into TIME_WAIT).
  finish(in, p1);
  EXPECT_EQ(released, 1);
  EXPECT_EQ(counting.h_refcount, 1u);
  finish(out, p2);
  EXPECT_EQ(released, 2);
  EXPECT_EQ(counting.h_refcount, 0u);
  finish(old, p0);
  EXPECT_EQ(released, 2);
  l.close();
}

// ---- a failing set-up ------------------------------------------------------------------------------------

// A region with no free entry: the control block comes from "tcpcb2".
const uma_agent_ops full_region = {
    [](uma_zone_t) { return 0; }, [](uma_zone_t) -> void * { return nullptr; }, [](uma_zone_t, void *) {}};

int set_cc(const char *name) {
  return kernel_sysctlbyname(nullptr, "net.inet.tcp.cc.algorithm", nullptr, nullptr, name, std::strlen(name), nullptr,
                             0);
}

struct ZoneCount {
  uint64_t allocs, frees;
  explicit ZoneCount(uma_zone_t z) : allocs(z->uz_allocs), frees(z->uz_frees) {}
};

TEST_F(TcpHelpers, AFailingDataSetUpGivesTheBlockBackToItsZoneAndCreatesNoSocket) {
  ASSERT_EQ(khelp_modevent(nullptr, MOD_LOAD, &kmd_counting), 0);
  ASSERT_EQ(khelp_modevent(nullptr, MOD_LOAD, &kmd_second), 0);
  struct Case {
    const char *what;
    bool full_region;  // the block comes from "tcpcb2"
    const char *cc;
  } cases[] = {
      {"tcpcb, newreno", false, "newreno"},
      {"tcpcb2, newreno", true, "newreno"},
      {"tcpcb, cubic (data of its own)", false, "cubic"},
  };
  uint32_t flags = V_tcpcb_zone->uz_flags;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(set_cc(c.cc), 0);
    if (c.full_region) {
      uma_set_agent_ops(&full_region);
      V_tcpcb_zone->uz_flags |= UMA_ZONE_AGENT;
    }
    uma_zone_t from = c.full_region ? V_tcpcb_zone2 : V_tcpcb_zone;
    uma_zone_t other = c.full_region ? V_tcpcb_zone : V_tcpcb_zone2;
    ZoneCount z(from), zo(other), first(counting.h_zone);
    uint64_t second_fails = second.h_zone->uz_fails;
    long cubic = M_CUBIC->ks_inuse;
    u_int pcbs = V_tcbinfo.ipi_count;
    // The first helper's data is made, the second's fails.
    second.h_zone->uz_ctor = [](void *, int, void *, int) { return ENOMEM; };
    socket *so = nullptr;
    EXPECT_EQ(socreate(AF_INET, &so, SOCK_STREAM, IPPROTO_TCP, curthread->td_ucred, curthread), ENOBUFS);
    EXPECT_EQ(so, nullptr);
    second.h_zone->uz_ctor = data_ctor;
    V_tcpcb_zone->uz_flags = flags;

    EXPECT_EQ(from->uz_allocs, z.allocs + 1) << "the block came from " << from->uz_name;
    EXPECT_EQ(from->uz_frees, z.frees + 1) << "and went back there";
    EXPECT_EQ(other->uz_allocs, zo.allocs);
    EXPECT_EQ(other->uz_frees, zo.frees);
    EXPECT_EQ(counting.h_zone->uz_allocs, first.allocs + 1);
    EXPECT_EQ(counting.h_zone->uz_frees, first.frees + 1) << "the first helper's data released";
    EXPECT_EQ(second.h_zone->uz_fails, second_fails + 1);
    EXPECT_EQ(M_CUBIC->ks_inuse, cubic) << "the congestion control's data released";
    EXPECT_EQ(V_tcbinfo.ipi_count, pcbs) << "no protocol block left";
    EXPECT_EQ(counting.h_refcount, 0u);
  }
  ASSERT_EQ(set_cc("newreno"), 0);

  // An accepted connection: the handshake completes, its socket cannot be
  // made, and the listener queues nothing; the handshake waits in the cache
  // for the peer's next segment, which makes the connection once set-up
  // succeeds.
  Sock l;
  ASSERT_EQ(l.bind(INADDR_ANY, 80), 0);
  ASSERT_EQ(l.listen(), 0);
  fail_setup = true;
  Peer p;
  p.snd_nxt = 1000000;
  p.send(link, TH_SYN, {}, linux_syn_opts());
  Seg sa = p.take(link);
  ASSERT_EQ(sa.flags, TH_SYN | TH_ACK);
  p.rcv_nxt = sa.seq + 1;
  p.send(link, TH_ACK);
  EXPECT_EQ(link->pending(), 0u) << "neither a reset nor anything else";
  EXPECT_FALSE(l.accept().so());
  fail_setup = false;
  p.send(link, TH_ACK);
  Sock c = l.accept();
  ASSERT_TRUE(c.so()) << "the peer's next segment completes it";
  finish(c, p);
  l.close();
}

}  // namespace
}  // namespace tcppkt
