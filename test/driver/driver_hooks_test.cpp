// The socket hooks and the filter table over the fake adapters: which
// sockets are carried, the endpoints opened for them, the adapter filters
// they hold and give back, accepted connections sharing a listener's
// filter, multicast joins before and after the bind, and the limits of a
// control block's interface list and of the poll table.
#include "bsd/kern/sockcalls.h"
#include "bsd/netinet/hstk_hooks.h"
#include "bsd/netinet/in_var.h"
#include "drv_support.h"
#include "os_host/os_monitor.h"

using namespace drv;
using bsd::htons;

namespace {

using Filters = std::vector<fake::Filter>;

bool has(const Filters &v, const fake::Filter &f) { return std::find(v.begin(), v.end(), f) != v.end(); }

// A control block for the TCP hooks: a socket's, with its ends set by hand
// (the hooks read only the addresses and ports).
struct Block {
  pkt::Sock s;
  bsd::inpcb *inp;
  Block(const char *laddr, uint16_t lport) : inp(inp_of(s)) {
    inp->inp_laddr.s_addr = laddr ? ip4(laddr) : 0;
    inp->inp_lport = htons(lport);
  }
  ~Block() {
    bsd::hstk_inp_release(inp);
    inp->inp_laddr.s_addr = inp->inp_faddr.s_addr = 0;
    inp->inp_lport = inp->inp_fport = 0;
  }
  int connect(const char *faddr, uint16_t fport) {
    inp->inp_faddr.s_addr = ip4(faddr);
    inp->inp_fport = htons(fport);
    bsd::sockaddr_in sin = pkt::sa_in(ip4(faddr), htons(fport));
    return bsd::hstk_inp_connect(inp, reinterpret_cast<bsd::sockaddr *>(&sin));
  }
};

int join(pkt::Sock &s, const char *group, const char *ifaddr, int opt = bsd::IP_ADD_MEMBERSHIP) {
  bsd::ip_mreq m{};
  m.imr_multiaddr.s_addr = ip4(group);
  m.imr_interface.s_addr = ip4(ifaddr);
  return s.setopt(bsd::IPPROTO_IP, opt, &m, sizeof m);
}

}  // namespace

TEST(DriverHooks, ABindOpensThePortOnceAndFiltersItsAddress) {
  run(standard_host(), [] {
    long start = hstk_inuse();
    pkt::Sock a, b, c;
    ASSERT_EQ(a.bind(ip4("198.18.0.1"), 7001), 0);
    ASSERT_EQ(b.bind(ip4("198.18.0.10"), 7002), 0);  // an alias of the same port
    ASSERT_EQ(c.bind(ip4("198.18.100.1"), 7003), 0);  // its VLAN
    EXPECT_EQ(fake::adapter().open_count(), 1);
    fake::Endpoint *ep = fake::adapter().open_ep(0);
    ASSERT_NE(ep, nullptr);
    EXPECT_EQ(ep->open_flags, 0);
    Filters want = {udp_filter("198.18.0.1", 7001), udp_filter("198.18.0.10", 7002),
                    udp_filter("198.18.100.1", 7003, 100)};
    EXPECT_EQ(ep->filters, want);
    // The device's poll slot reaches every interface of the port and the
    // blocks polling it.
    EXPECT_EQ(ifp("qx0")->if_hstkdev_idx, 0);
    EXPECT_EQ(ifp("qx0.100")->if_hstkdev_idx, 0);
    EXPECT_EQ(inp_of(a)->inp_if.inpif_mask, 1u);
    EXPECT_EQ(inp_of(a)->inp_if.inpif_cnt, 1u);
    EXPECT_EQ(bsd::devpoll_slot(0), dev_of("qx0"));
    a.close();
    b.close();
    c.close();
    EXPECT_TRUE(filters(0).empty());
    EXPECT_EQ(hstk_inuse(), start);
    // The endpoint stays open for the next socket.
    EXPECT_EQ(fake::adapter().open_count(), 1);
  });
}

TEST(DriverHooks, AWildcardBindFiltersEveryAdapterAddress) {
  run(standard_host(), [] {
    pkt::Sock s;
    ASSERT_EQ(s.bind(0, 7010), 0);
    Filters a = filters(0);
    EXPECT_TRUE(has(a, udp_filter("198.18.0.1", 7010)));
    EXPECT_TRUE(has(a, udp_filter("198.18.0.10", 7010)));
    EXPECT_TRUE(has(a, udp_filter("198.18.100.1", 7010, 100)));
    // And the broadcasts of each interface, under the limited broadcast.
    EXPECT_TRUE(has(a, udp_filter("255.255.255.255", 7010)));
    EXPECT_TRUE(has(a, udp_filter("255.255.255.255", 7010, 100)));
    EXPECT_EQ(a.size(), 5u);
    for (int board : {1, 2}) {
      std::vector<fake::Endpoint *> eps = fake::adapter().open_eps(board);
      ASSERT_EQ(eps.size(), 1u);
      Filters want = {udp_filter("198.18.1.1", 7010), udp_filter("198.18.200.1", 7010, 200),
                      udp_filter("255.255.255.255", 7010), udp_filter("255.255.255.255", 7010, 200)};
      EXPECT_EQ(eps[0]->filters, want);
    }
    // qx0, qx0.100, qbond0, qbond0.200.
    EXPECT_EQ(inp_of(s)->inp_if.inpif_cnt, 4u);
    EXPECT_EQ(inp_of(s)->inp_if.inpif_mask, 3u);
  });
}

TEST(DriverHooks, SocketsTheAdaptersCannotCarryAreRefused) {
  run(standard_host(), [] {
    ASSERT_EQ(sysctl_set("hstk.udp.ports_exclude=7020"), 0);
    ASSERT_EQ(sysctl_set("hstk.tcp.ports_exclude=81"), 0);
    pkt::Sock excluded;
    EXPECT_EQ(excluded.bind(ip4("198.18.0.1"), 7020), EHOSTUNREACH);
    {
      Block loop("127.0.0.1", 7021);
      EXPECT_EQ(bsd::hstk_inp_bind(loop.inp), EHOSTUNREACH);
      EXPECT_EQ(bsd::hstk_inp_listen(loop.inp), EHOSTUNREACH);
    }
    struct {
      const char *laddr, *faddr;
      uint16_t fport;
      int result;
    } connects[] = {
        {"198.18.0.1", "198.18.0.2", 80, 0},
        {"198.18.0.1", "8.8.8.8", 80, 0},              // by the default route
        {"198.18.0.10", "198.18.0.2", 80, EHOSTUNREACH},  // an alias, not the port's address
        {"198.18.0.1", "198.18.0.2", 81, EHOSTUNREACH},   // an excluded port
        {"198.18.0.1", "10.9.0.1", 80, 0},              // 10.9/16 is not the stack's: default route
    };
    for (auto c : connects) {
      Block b(c.laddr, 40000);
      EXPECT_EQ(b.connect(c.faddr, c.fport), c.result) << c.laddr << " -> " << c.faddr << ":" << c.fport;
    }
    EXPECT_EQ(excluded.local().sin_port, htons(7020));  // bound in the stack all the same
    EXPECT_TRUE(filters(0).empty());
  });
}

TEST(DriverHooks, AConnectFiltersItsLocalEndOnly) {
  run(standard_host(), [] {
    Block b("198.18.0.1", 40001);
    ASSERT_EQ(b.connect("198.18.0.2", 80), 0);
    Filters want = {tcp_filter("198.18.0.1", 40001)};
    EXPECT_EQ(filters(0), want);
  });
  // Without a route the connection cannot leave by an adapter.
  run(standard_host(), [] {
    bsd::os_route def{};
    std::snprintf(def.if_name, sizeof def.if_name, "qx0");
    uint32_t gw = ip4("198.18.0.254");
    std::memcpy(def.gw, &gw, 4);
    def.flags = 0x3;
    ASSERT_EQ(bsd::hstk_route_change(bsd::OS_CHANGE_DELETE, &def), 0);
    Block b("198.18.0.1", 40002);
    EXPECT_EQ(b.connect("8.8.8.8", 80), EHOSTUNREACH);
  });
}

TEST(DriverHooks, AcceptedConnectionsShareTheListenersFilter) {
  run(standard_host(), [] {
    long start = hstk_inuse();
    auto *listener = new Block(nullptr, 8080);
    ASSERT_EQ(bsd::hstk_inp_listen(listener->inp), 0);
    Filters a = filters(0);
    EXPECT_EQ(a.size(), 3u);
    EXPECT_TRUE(has(a, tcp_filter("198.18.100.1", 8080, 100)));
    size_t requests = a.size();

    auto *conn = new Block("198.18.100.1", 8080);
    ASSERT_EQ(bsd::hstk_inp_accept(listener->inp, conn->inp), 0);
    bsd::inpcb_if &inf = conn->inp->inp_if;
    EXPECT_EQ(inf.inpif_cnt, 1u);
    EXPECT_EQ(inf.inpif_list[0], ifp("qx0.100"));
    EXPECT_EQ(inf.inpif_mask, 1u);
    bsd::hstk_filter_entry *fe = SLIST_FIRST(&inf.inpif_filters)->mfp_fe;
    EXPECT_EQ(fe->laddr, ip4("198.18.100.1"));
    EXPECT_EQ(fe->fe_refcount, 2u);
    EXPECT_EQ(filters(0).size(), requests);  // no adapter request

    // The listener goes; the connection keeps its filter until it goes too.
    delete listener;
    Filters left = {tcp_filter("198.18.100.1", 8080, 100)};
    EXPECT_EQ(filters(0), left);
    delete conn;
    EXPECT_TRUE(filters(0).empty());
    EXPECT_EQ(hstk_inuse(), start);
  });
}

TEST(DriverHooks, AConnectionOnAnAddressTheListenerDoesNotFilterIsAborted) {
  run(standard_host(), [] {
    Block listener("198.18.0.1", 8081);
    ASSERT_EQ(bsd::hstk_inp_listen(listener.inp), 0);
    // Its address moved: the connection arrives on another interface.
    Block conn("198.18.100.1", 8081);
    EXPECT_EQ(bsd::hstk_inp_accept(listener.inp, conn.inp), EHOSTUNREACH);
    EXPECT_EQ(conn.inp->inp_if.inpif_cnt, 0u);
    Block stray("127.0.0.1", 8081);
    EXPECT_EQ(bsd::hstk_inp_accept(listener.inp, stray.inp), EHOSTUNREACH);
  });
}

TEST(DriverHooks, OpenAndFilterFailures) {
  run(standard_host(), [] {
    fake::adapter().open_error = EBUSY;
    pkt::Sock s;
    EXPECT_EQ(s.bind(ip4("198.18.0.1"), 7030), ENETUNREACH);
    EXPECT_EQ(inp_of(s)->inp_if.inpif_cnt, 0u);
    fake::adapter().open_error = 0;
    fake::adapter().filter_error = EPERM;
    pkt::Sock t;
    EXPECT_EQ(t.bind(ip4("198.18.0.1"), 7031), EPERM);
    // The device stays open and the block keeps its interface.
    EXPECT_EQ(fake::adapter().open_count(), 1);
    EXPECT_EQ(inp_of(t)->inp_if.inpif_cnt, 1u);
  });
}

// The adapter's table holds three filters: a listener's and two
// connections'. Further connects and listens are refused with ENOSPC (their
// callers fall back to the kernel), after one request to the adapter only;
// connections accepted from the listener share its filter and are taken.
// When a filter goes, the next connect gets it.
TEST(DriverHooks, AFullFilterTableRefusesWithoutAskingAgain) {
  run(standard_host(), [] {
    fake::adapter().filter_limit = 3;
    auto *listener = new Block("198.18.0.1", 8090);
    ASSERT_EQ(bsd::hstk_inp_listen(listener->inp), 0);
    auto *first = new Block("198.18.0.1", 40010);
    ASSERT_EQ(first->connect("198.18.0.2", 80), 0);
    Block second("198.18.0.1", 40011);
    ASSERT_EQ(second.connect("198.18.0.2", 80), 0);
    EXPECT_EQ(fake::adapter().filter_adds, 3);
    {
      Block refused("198.18.0.1", 40012);
      EXPECT_EQ(refused.connect("198.18.0.2", 80), ENOSPC);
    }
    EXPECT_EQ(fake::adapter().filter_adds, 4);
    struct {
      const char *laddr;
      uint16_t lport;
      bool listen;
    } refused[] = {{"198.18.0.1", 40013, false}, {"198.18.0.1", 40014, false}, {"198.18.0.1", 8091, true}};
    for (auto r : refused) {
      Block b(r.laddr, r.lport);
      EXPECT_EQ(r.listen ? bsd::hstk_inp_listen(b.inp) : b.connect("198.18.0.2", 80), ENOSPC) << r.lport;
    }
    EXPECT_EQ(fake::adapter().filter_adds, 4) << "a table known to be full was asked again";
    Block accepted("198.18.0.1", 8090);
    EXPECT_EQ(bsd::hstk_inp_accept(listener->inp, accepted.inp), 0);
    EXPECT_EQ(filters(0).size(), 3u);

    delete first;
    Block next("198.18.0.1", 40015);
    EXPECT_EQ(next.connect("198.18.0.2", 80), 0);
    EXPECT_TRUE(has(filters(0), tcp_filter("198.18.0.1", 40015)));
    Block after("198.18.0.1", 40016);
    EXPECT_EQ(after.connect("198.18.0.2", 80), ENOSPC);
    EXPECT_EQ(fake::adapter().filter_adds, 5);
    delete listener;
  });
}

TEST(DriverHooks, HardwareTimestampsAreAskedWhenOpening) {
  run(standard_host(), [] {
    ASSERT_EQ(sysctl_set("hstk.hw_timestamping=1"), 0);
    pkt::Sock s;
    ASSERT_EQ(s.bind(ip4("198.18.0.1"), 7040), 0);
    EXPECT_EQ(fake::adapter().open_ep(0)->open_flags, bsd::HSTK_QEL_OPEN_HW_TIMESTAMPING);
  });
}

TEST(DriverHooks, MulticastJoinsBeforeAndAfterTheBind) {
  run(standard_host(), [] {
    long start = hstk_inuse();
    {
      pkt::Sock s;
      for (const char *g : {"239.1.1.1", "239.1.1.2", "239.1.1.3"}) ASSERT_EQ(join(s, g, "198.18.0.1"), 0) << g;
      EXPECT_EQ(fake::adapter().open_count(), 0);  // kept for the bind
      ASSERT_EQ(join(s, "239.1.1.2", "198.18.0.1", bsd::IP_DROP_MEMBERSHIP), 0);
      ASSERT_EQ(s.bind(0, 9000), 0);
      Filters a = filters(0);
      EXPECT_TRUE(has(a, udp_filter("239.1.1.1", 9000)));
      EXPECT_TRUE(has(a, udp_filter("239.1.1.3", 9000)));
      EXPECT_FALSE(has(a, udp_filter("239.1.1.2", 9000)));
      // After the bind a join filters at once and a leave gives it back.
      ASSERT_EQ(join(s, "239.1.1.4", "198.18.100.1"), 0);
      EXPECT_TRUE(has(filters(0), udp_filter("239.1.1.4", 9000, 100)));
      ASSERT_EQ(join(s, "239.1.1.4", "198.18.100.1", bsd::IP_DROP_MEMBERSHIP), 0);
      EXPECT_FALSE(has(filters(0), udp_filter("239.1.1.4", 9000, 100)));
    }
    EXPECT_TRUE(filters(0).empty());
    // A socket closed before its bind gives its kept joins back too.
    {
      pkt::Sock s;
      ASSERT_EQ(join(s, "239.1.1.5", "198.18.0.1"), 0);
    }
    EXPECT_EQ(hstk_inuse(), start);
  });
}

TEST(DriverHooks, AJoinOnAnInterfaceTheAdaptersDoNotCarryIsRefused) {
  run(standard_host(), [] {
    pkt::Sock s;
    ASSERT_EQ(s.bind(ip4("198.18.0.1"), 9001), 0);
    bsd::ifnet *lo = bsd::ifunit("lo0");
    ASSERT_NE(lo, nullptr);
    bsd::sockaddr_in g = pkt::sa_in(ip4("239.1.1.9"), 0);
    EXPECT_EQ(bsd::hstk_inp_mcast_join(inp_of(s), lo, reinterpret_cast<bsd::sockaddr *>(&g)), EHOSTUNREACH);
  });
}

TEST(DriverHooks, ABlockPollsAtMostEightInterfaces) {
  Host h;
  h.boards = {kMacA};
  for (int v = 1; v <= 9; v++)
    h.addrs.push_back({"qx0." + std::to_string(v), 0, "198.18." + std::to_string(v) + ".1", 24});
  run(h, [] {
    pkt::Sock s;
    // Nine interfaces: the ninth could never be polled, so the socket is
    // not carried.
    EXPECT_EQ(s.bind(0, 7050), EHOSTUNREACH);
    EXPECT_EQ(inp_of(s)->inp_if.inpif_cnt, 8u);
  });
}

TEST(DriverHooks, APortBeyondThePollTableHasNoSlot) {
  Host h;
  for (int b = 0; b < 32; b++) {
    h.boards.push_back({0x02, 0, 0, 0, 0x0d, static_cast<uint8_t>(b)});
    h.addrs.push_back({"qp" + std::to_string(b), b, "198.18.2." + std::to_string(b + 1), 24});
  }
  run(h, [] {
    std::vector<pkt::Sock> socks(32);
    for (int b = 0; b < 32; b++)
      ASSERT_EQ(socks[static_cast<size_t>(b)].bind(ip4(("198.18.2." + std::to_string(b + 1)).c_str()), 7060), 0);
    EXPECT_EQ(fake::adapter().open_count(), 32);
    EXPECT_EQ(ifp("qp0")->if_hstkdev_idx, 0);
    EXPECT_EQ(ifp("qp30")->if_hstkdev_idx, 30);
    EXPECT_EQ(ifp("qp31")->if_hstkdev_idx, -1);
    EXPECT_EQ(inp_of(socks[31])->inp_if.inpif_mask, bsd::HSTK_MASK_NOSLOT);
    EXPECT_EQ(inp_of(socks[30])->inp_if.inpif_mask, 1u << 30);
  });
}

TEST(DriverHooks, BlockingModeGivesEveryFilterASoftEndpoint) {
  run(standard_host(), [] {
    ASSERT_EQ(sysctl_set("hstk.ip.block=1"), 0);
    pkt::Sock s;
    ASSERT_EQ(s.bind(0, 7070), 0);
    int fds[16];
    std::fill(std::begin(fds), std::end(fds), -2);
    int n = bsd::hstk_inp_get_poll_fds(inp_of(s), fds, 16);
    EXPECT_EQ(n, 9);  // the five adapter addresses, the four interfaces' broadcasts
    for (int i = 0; i < n; i++) EXPECT_TRUE(fake::adapter().soft_open(fds[i])) << fds[i];
    // The filter's tag is its soft endpoint's handle.
    bsd::hstk_filter_entry *fe = SLIST_FIRST(&inp_of(s)->inp_if.inpif_filters)->mfp_fe;
    EXPECT_EQ(fe->filter_tag, static_cast<uint16_t>(fe->fe_softep));
    for (int board : {0, 1, 2})
      for (const fake::Filter &f : fake::adapter().open_ep(board)->filters) EXPECT_NE(f.tag, 0) << board;
    // The caller's room is respected, also through the socket-call layer.
    int two[3] = {-2, -2, -2};
    EXPECT_EQ(bsd::hstk_inp_get_poll_fds(inp_of(s), two, 2), 2);
    EXPECT_EQ(two[2], -2);
    int three[4] = {-2, -2, -2, -2}, room = 3;
    EXPECT_EQ(bsd_socket_get_poll_fds(s.so(), three, &room), 0);
    EXPECT_EQ(room, 3);
    EXPECT_EQ(three[3], -2);
    s.close();
    for (int i = 0; i < n; i++) EXPECT_FALSE(fake::adapter().soft_open(fds[i])) << fds[i];
  });
}
