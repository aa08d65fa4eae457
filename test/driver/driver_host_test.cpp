// The interface driver's discovery, cloning and host-change mirror over the
// fake adapters: which stack interfaces the adapter interfaces become, the
// routes the stack keeps, addresses, routes and links the host changes,
// active-backup bonds and their switches.
#include <algorithm>
#include <set>

#include "bsd/dev/if_hstk_route.h"
#include "bsd/net/route.h"
#include "bsd/netinet/hstk_hooks.h"
#include "bsd/netinet/in_var.h"
#include "bsd/sys/mbuf.h"
#include "bsd/sys/sockio.h"
#include "drv_support.h"
#include "os_host/os_monitor.h"

using namespace drv;
using bsd::htonl;
using bsd::htons;

namespace {

// Builds address, route and link records in the host's form, hands them to the driver's change
// hooks, and reads the effect back from the stack: interfaces by name, addresses by lookup, routes
// by a table walk or a single lookup. The test bodies are lambdas given to run() or in_child()
// with a description of the host; in_child() also returns the exit status and the output, so a
// test can check messages and a process that ends early. Within a body the steps share the fake
// adapter and the stack's tables, so later expectations rest on earlier changes and the order
// matters.
struct RouteRow {
  std::string dst;
  int plen;
  std::string ifname;
  bool gateway;
  // The order leaves out the gateway flag, so a set holds one row for a destination, length and
  // interface, and count() matches on those three. Comparing two whole sets goes through
  // operator==, which does look at the flag.
  bool operator<(const RouteRow &o) const { return std::tie(dst, plen, ifname) < std::tie(o.dst, o.plen, o.ifname); }
  bool operator==(const RouteRow &o) const {
    return dst == o.dst && plen == o.plen && ifname == o.ifname && gateway == o.gateway;
  }
};

// Copies the IPv4 routes of table 0 into plain rows while the read lock is held, so the result
// stays usable after the lock is gone.
std::set<RouteRow> stack_routes() {
  std::set<RouteRow> rows;
  bsd::radix_node_head *rnh = bsd::rt_tables_get_rnh(0, bsd::AF_INET);
  RADIX_NODE_HEAD_RLOCK(rnh);
  // The callback is a plain function pointer and can capture nothing, so the set travels through
  // the walk's argument.
  rnh->rnh_walktree(
      rnh,
      [](bsd::rtentry *rt, void *arg) {
        // An entry without an interface gets an empty name instead of a null dereference.
        static_cast<std::set<RouteRow> *>(arg)->insert(RouteRow{pkt::ip4s(rt->rt_dst.sin_addr.s_addr), rt->rt_plen,
                                                                rt->rt_ifp ? rt->rt_ifp->if_xname : "",
                                                                (rt->rt_flags & bsd::RTF_GATEWAY) != 0});
        // Zero lets the walk go on to the next entry.
        return 0;
      },
      &rows);
  RADIX_NODE_HEAD_RUNLOCK(rnh);
  return rows;
}

// The interface the stack's route to dst leaves by, "" without a route.
std::string route_if(const char *dst) {
  bsd::sockaddr_in sin = pkt::sa_in(ip4(dst), 0);
  // A route that is found comes back locked and with a reference, which is why the early return
  // needs no cleanup but the path below does.
  bsd::rtentry *rt = bsd::rtalloc1(reinterpret_cast<bsd::sockaddr *>(&sin), 0, 0);
  if (!rt) return "";
  // The name is copied before the entry is released, since the pointer into the interface is
  // reached through it.
  std::string name = rt->rt_ifp->if_xname;
  // Drops the reference and the lock together; without it the next change to this route would
  // block on the lock.
  RTFREE_LOCKED(rt);
  return name;
}

// Builds a route as the host's monitor would report it. The record starts zeroed, the addresses
// are stored in network order in the first four bytes of their fields, and the name is cut to fit
// and always terminated.
bsd::os_route route_record(const char *ifname, const char *dst, int masklen, const char *gw, uint32_t flags) {
  bsd::os_route r{};
  r.family = bsd::OS_AF_INET;
  std::snprintf(r.if_name, sizeof r.if_name, "%s", ifname);
  uint32_t d = ip4(dst), g = ip4(gw);
  std::memcpy(r.dst, &d, 4);
  std::memcpy(r.gw, &g, 4);
  r.masklen = masklen;
  r.flags = flags;
  return r;
}

// The address counterpart of route_record: the broadcast address is given by the caller, not
// worked out from the mask length.
bsd::os_address addr_record(const char *ifname, const char *addr, int masklen, const char *bcast) {
  bsd::os_address a{};
  a.family = bsd::OS_AF_INET;
  std::snprintf(a.if_name, sizeof a.if_name, "%s", ifname);
  uint32_t x = ip4(addr), b = ip4(bcast);
  std::memcpy(a.if_addr, &x, 4);
  std::memcpy(a.if_bcast_addr, &b, 4);
  a.masklen = masklen;
  return a;
}

// The host-layout sockaddr_in of the interposition library.
struct HostSin {
  // The family takes the first 16 bits, with no length byte before it as in the BSD sockaddr_in,
  // so the two layouts cannot be swapped. Family 2 is IPv4 here and 10 is IPv6.
  uint16_t family;
  uint16_t port;
  uint32_t addr;
  uint8_t zero[8];
};

}  // namespace

TEST(DriverDiscovery, AdapterInterfacesBecomeStackInterfaces) {
  run(standard_host(), [] {
    bsd::ifnet *qx0 = ifp("qx0"), *vlan = ifp("qx0.100"), *bond = ifp("qbond0"), *bvlan = ifp("qbond0.200");
    ASSERT_TRUE(qx0 && vlan && bond && bvlan);
    // The alias joins its interface; there is no stack interface of its own.
    EXPECT_EQ(ifp("qx0:1"), nullptr);
    // The address lookup leads from an alias address to the interface that carries it, just as for
    // a first address.
    EXPECT_EQ(bsd::hstk_if_lookup(ip4("198.18.0.10")), qx0);
    bsd::sockaddr_in alias = pkt::sa_in(ip4("198.18.0.10"), 0);
    bsd::ifaddr *ifa = bsd::ifa_ifwithaddr(reinterpret_cast<bsd::sockaddr *>(&alias));
    ASSERT_NE(ifa, nullptr);
    EXPECT_EQ(pkt::ip4s(bsd::satosin(ifa->ifa_broadaddr)->sin_addr.s_addr), "198.18.0.255");
    EXPECT_EQ(pkt::ip4s(bsd::satosin(ifa->ifa_netmask)->sin_addr.s_addr), "255.255.255.0");
    // The address lookup took a reference, which is given back here.
    bsd::ifa_free(ifa);

    // VLAN interfaces share their port's device under their VLAN id.
    EXPECT_EQ(vlan->if_softc, qx0->if_softc);
    // The tag is kept in network order as it goes into the frame: the low 12 bits of 0xE064 are
    // 0x064, VLAN 100, and the top three bits are priority 7.
    EXPECT_EQ(vlan->if_vlan_tag, htons(0xE064));
    EXPECT_EQ(qx0->if_vlan_tag, 0);
    // The port's interface table is indexed by VLAN id, with the untagged interface in slot 0.
    EXPECT_EQ(dev_of("qx0")->ifps[0], qx0);
    EXPECT_EQ(dev_of("qx0")->ifps[100], vlan);
    EXPECT_EQ(bvlan->if_softc, bond->if_softc);
    EXPECT_NE(bond->if_softc, qx0->if_softc);
    // The device keeps the interface's own address here, not the alias 198.18.0.10.
    EXPECT_EQ(dev_of("qx0")->myip, ip4("198.18.0.1"));

    for (bsd::ifnet *i : {qx0, vlan, bond, bvlan}) {
      SCOPED_TRACE(i->if_xname);
      EXPECT_TRUE(i->if_drv_flags & bsd::IFF_DRV_HSTK);
      EXPECT_TRUE(i->if_flags & bsd::IFF_UP);
      // These flags tell the stack to leave TCP and UDP checksums to the driver.
      EXPECT_EQ(i->if_hwassist, static_cast<u_long>(bsd::CSUM_TCP | bsd::CSUM_UDP));
      EXPECT_EQ(i->if_mtu, 1500u);
      EXPECT_EQ(i->if_hstkdev_idx, -1);  // nothing opened yet
    }
    EXPECT_EQ(dev_of("qx0")->mb_alloc_size, 2048);
    // Discovery only creates interfaces; endpoints are opened later, when a socket binds.
    EXPECT_EQ(fake::adapter().open_count(), 0);
    EXPECT_EQ(bsd::hstk_if_lookup(ip4("127.0.0.1")), nullptr);

    // Only the host's routes through adapter interfaces: those the
    // addresses made are gone, the non-adapter one was never taken.
    std::set<RouteRow> want = {{"198.18.0.0", 24, "qx0", false},
                               {"0.0.0.0", 0, "qx0", true},
                               {"198.18.100.0", 24, "qx0.100", false},
                               {"198.18.1.0", 24, "qbond0", false},
                               {"198.18.200.0", 24, "qbond0.200", false}};
    EXPECT_EQ(stack_routes(), want);
  });
}

TEST(DriverDiscovery, WithoutAdaptersNothingIsCarried) {
  Host h;
  h.route("eno9", "10.9.0.0", 16, "0.0.0.0", 0x1);
  ChildResult r = in_child(h, [] {
    // The tests call the driver's hooks directly, so the address and port are written into the
    // control block by hand instead of through a bind.
    pkt::Sock s;
    bsd::inpcb *inp = inp_of(s);
    inp->inp_laddr.s_addr = ip4("198.18.0.1");
    inp->inp_lport = htons(7000);
    EXPECT_EQ(bsd::hstk_inp_bind(inp), EHOSTUNREACH);
    EXPECT_EQ(bsd::hstk_inp_listen(inp), EHOSTUNREACH);
    bsd::sockaddr_in peer = pkt::sa_in(ip4("198.18.0.2"), htons(80));
    EXPECT_EQ(bsd::hstk_inp_connect(inp, reinterpret_cast<bsd::sockaddr *>(&peer)), EHOSTUNREACH);
    // The wildcard address has no adapter address to filter: nothing to do.
    inp->inp_laddr.s_addr = 0;
    EXPECT_EQ(bsd::hstk_inp_bind(inp), 0);
    EXPECT_EQ(bsd::hstk_inp_listen(inp), 0);
    // The port was never really bound, so it is cleared again before the socket goes away.
    inp->inp_lport = 0;
    EXPECT_EQ(fake::adapter().open_count(), 0);
  });
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Failed to find any QEL-capable devices for TCP acceleration \n"), std::string::npos) << r.out;
}

TEST(DriverDiscovery, AFailedAdapterListIsReported) {
  Host h = standard_host();
  h.list_error = EIO;
  ChildResult r = in_child(h, [] {
    EXPECT_EQ(ifp("qx0"), nullptr);
    // A failed listing leaves the driver switched off, and the process carries on and exits
    // normally.
    EXPECT_EQ(bsd::use_hstk, 0);
  });
  EXPECT_EQ(r.status, 0) << r.out;
  // The number in the message is the errno of the listing: EIO is 5.
  EXPECT_NE(r.out.find("Failed to find any QEL-capable devices for TCP acceleration (error=5)\n"), std::string::npos)
      << r.out;
}

TEST(DriverDiscovery, AVlanIdClaimedTwiceOnAPortEndsTheProcess) {
  Host h;
  h.boards = {kMacA};
  // The two names spell the id differently, as a suffix after a dot and as a number after "vlan",
  // yet both give 100 on the same board.
  h.addrs = {{"qx0.100", 0, "198.18.100.1", 24}, {"vlan100", 0, "198.18.101.1", 24}};
  // The body is empty because the clash ends the process while the driver starts, before a body
  // would matter.
  ChildResult r = in_child(h, [] {});
  EXPECT_EQ(r.status, 255) << r.out;
  EXPECT_NE(r.out.find("vlan100 wants vlan 100 which is already in use on device with mac 02:00:00:00:0a:01"),
            std::string::npos)
      << r.out;
}

TEST(DriverDiscovery, ClusterSizesFollowTheMtu) {
  struct {
    // The cases sit on the edges: 2048 still fits a 2048-byte cluster and 2049 moves to 4096, 9000
    // takes 9216, and 16384 is the largest that fits, so 16385 gives -1.
    int mtu, cl;
  } cases[] = {{576, 2048}, {1500, 2048}, {2048, 2048}, {2049, 4096}, {9000, 9216}, {16384, 16384}, {16385, -1}};
  run(standard_host(), [&] {
    for (auto c : cases) EXPECT_EQ(bsd::hstk_get_clsize(c.mtu), c.cl) << c.mtu;
    bsd::ifnet *i = ifp("qx0");
    bsd::ifreq ifr{};
    ifr.ifr_mtu = 9000;
    EXPECT_EQ(i->if_ioctl(i, bsd::SIOCSIFMTU, reinterpret_cast<caddr_t>(&ifr)), 0);
    EXPECT_EQ(i->if_mtu, 9000u);
    EXPECT_EQ(dev_of("qx0")->mb_alloc_size, 9216);
    // A smaller MTU keeps the larger buffers.
    ifr.ifr_mtu = 1500;
    EXPECT_EQ(i->if_ioctl(i, bsd::SIOCSIFMTU, reinterpret_cast<caddr_t>(&ifr)), 0);
    EXPECT_EQ(i->if_mtu, 1500u);
    EXPECT_EQ(dev_of("qx0")->mb_alloc_size, 9216);
    ifr.ifr_mtu = 16385;
    // An MTU without a cluster size is refused before anything changes, so the 1500 set above
    // stays.
    EXPECT_EQ(i->if_ioctl(i, bsd::SIOCSIFMTU, reinterpret_cast<caddr_t>(&ifr)), EINVAL);
    EXPECT_EQ(i->if_mtu, 1500u);
    // Setting flags is accepted, while a request the handler does not know, such as reading the
    // MTU, is refused.
    EXPECT_EQ(i->if_ioctl(i, bsd::SIOCSIFFLAGS, reinterpret_cast<caddr_t>(&ifr)), 0);
    EXPECT_EQ(i->if_ioctl(i, bsd::SIOCGIFMTU, reinterpret_cast<caddr_t>(&ifr)), EINVAL);
  });
}

TEST(DriverDiscovery, LocalAddressByRouteForTheInterpositionLibrary) {
  run(standard_host(), [] {
    struct {
      const char *dst;
      int found;
      const char *local;
    } cases[] = {{"198.18.0.77", 1, "198.18.0.1"},
                 {"8.8.8.8", 1, "198.18.0.1"},  // the default route
                 {"198.18.100.9", 1, "198.18.100.1"},
                 {"198.18.200.9", 1, "198.18.200.1"}};
    for (auto c : cases) {
      // The answer starts out zeroed, so the family and address checked below must have been
      // written by the call.
      HostSin to{2, 0, ip4(c.dst), {}}, local{};
      EXPECT_EQ(hstk_inp_get_local_ip_via_route(reinterpret_cast<sockaddr *>(&to), reinterpret_cast<sockaddr *>(&local)),
                c.found)
          << c.dst;
      EXPECT_EQ(local.family, 2);
      EXPECT_EQ(pkt::ip4s(local.addr), c.local) << c.dst;
    }
    // No route, or another family: not through an adapter.
    bsd::os_route def = route_record("qx0", "0.0.0.0", 0, "198.18.0.254", 0x3);
    ASSERT_EQ(bsd::hstk_route_change(bsd::OS_CHANGE_DELETE, &def), 0);
    HostSin to{2, 0, ip4("8.8.8.8"), {}}, local{};
    EXPECT_EQ(hstk_inp_get_local_ip_via_route(reinterpret_cast<sockaddr *>(&to), reinterpret_cast<sockaddr *>(&local)),
              0);
    // The address lies in qx0's subnet and would be found as IPv4, so the family alone causes the
    // refusal.
    HostSin v6{10, 0, ip4("198.18.0.77"), {}};
    EXPECT_EQ(hstk_inp_get_local_ip_via_route(reinterpret_cast<sockaddr *>(&v6), reinterpret_cast<sockaddr *>(&local)),
              0);
  });
}

// ---- the host-change mirror ---------------------------------------------------------------------------

TEST(DriverHostChanges, AddressesFollowTheHost) {
  run(standard_host(), [] {
    bsd::os_address a = addr_record("qx0", "198.18.0.20", 24, "198.18.0.255");
    EXPECT_EQ(bsd::hstk_addr_change(bsd::OS_CHANGE_ADD, &a), 0);
    EXPECT_EQ(bsd::hstk_if_lookup(ip4("198.18.0.20")), ifp("qx0"));
    EXPECT_EQ(bsd::hstk_addr_change(bsd::OS_CHANGE_DELETE, &a), 0);
    EXPECT_EQ(bsd::hstk_if_lookup(ip4("198.18.0.20")), nullptr);
    // The address was just deleted, so this shows that a modify adds an address that is not there.
    EXPECT_EQ(bsd::hstk_addr_change(bsd::OS_CHANGE_MODIFY, &a), 0);
    EXPECT_EQ(bsd::hstk_if_lookup(ip4("198.18.0.20")), ifp("qx0"));
    EXPECT_EQ(bsd::hstk_addr_change(7, &a), EINVAL);
    // Another host interface's addresses are not the stack's business.
    bsd::os_address other = addr_record("eno9", "10.9.0.1", 16, "10.9.255.255");
    // Ignoring a foreign interface counts as success, unlike the unknown change code above, which
    // is an error.
    EXPECT_EQ(bsd::hstk_addr_change(bsd::OS_CHANGE_ADD, &other), 0);
    EXPECT_EQ(bsd::hstk_if_lookup(ip4("10.9.0.1")), nullptr);
  });
}

TEST(DriverHostChanges, RoutesFollowTheHost) {
  run(standard_host(), [] {
    bsd::os_route r = route_record("qx0.100", "198.19.5.0", 24, "198.18.100.254", 0x3);
    EXPECT_EQ(bsd::hstk_route_change(bsd::OS_CHANGE_ADD, &r), 0);
    EXPECT_EQ(route_if("198.19.5.9"), "qx0.100");
    EXPECT_TRUE(stack_routes().count({"198.19.5.0", 24, "qx0.100", true}));
    EXPECT_EQ(bsd::hstk_route_change(bsd::OS_CHANGE_DELETE, &r), 0);
    EXPECT_EQ(route_if("198.19.5.9"), "qx0");  // the default route again
    bsd::os_route host = route_record("qbond0", "198.19.6.6", 32, "198.18.1.254", 0x7);
    EXPECT_EQ(bsd::hstk_route_change(bsd::OS_CHANGE_ADD, &host), 0);
    EXPECT_EQ(route_if("198.19.6.6"), "qbond0");
    EXPECT_EQ(route_if("198.19.6.7"), "qx0");
    // A route through a non-adapter interface is ignored.
    bsd::os_route other = route_record("eno9", "198.19.7.0", 24, "10.9.0.254", 0x3);
    EXPECT_EQ(bsd::hstk_route_change(bsd::OS_CHANGE_ADD, &other), 0);
    // Had the route been taken, this lookup would not fall through to the default route on qx0.
    EXPECT_EQ(route_if("198.19.7.1"), "qx0");
    EXPECT_EQ(bsd::hstk_route_change(9, &r), EINVAL);
  });
}

TEST(DriverHostChanges, LinksComeAndLoseTheirRoutes) {
  Host h = standard_host();
  // The extra board gives the link added below an adapter to belong to.
  h.boards.push_back({0x02, 0, 0, 0, 0x0c, 0x01});
  ChildResult r = in_child(h, [] {
    // A new adapter link is cloned when it appears.
    fake::adapter().add_ifaddr("qx9", 3, "198.18.9.1", 24);
    bsd::os_link l{};
    std::snprintf(l.if_name, sizeof l.if_name, "qx9");
    EXPECT_EQ(bsd::hstk_link_change(bsd::OS_CHANGE_ADD, &l), 0);
    ASSERT_NE(ifp("qx9"), nullptr);
    EXPECT_EQ(bsd::hstk_if_lookup(ip4("198.18.9.1")), ifp("qx9"));
    // A link that is no adapter interface any more keeps its interface and
    // addresses but loses its routes.
    {
      fake::Adapter &a = fake::adapter();
      // The list is edited under the adapter's mutex, and the enclosing block releases it before
      // the driver is called to rescan.
      std::lock_guard<std::mutex> g(a.mu);
      a.ifaddrs.erase(std::remove_if(a.ifaddrs.begin(), a.ifaddrs.end(),
                                     [](const fake::IfAddr &x) { return x.name == "qx0.100"; }),
                      a.ifaddrs.end());
    }
    std::snprintf(l.if_name, sizeof l.if_name, "qx0.100");
    EXPECT_EQ(bsd::hstk_link_change(bsd::OS_CHANGE_MODIFY, &l), 0);
    // With the /24 of qx0.100 gone, its addresses fall to the default route.
    EXPECT_EQ(route_if("198.18.100.9"), "qx0");
    EXPECT_EQ(bsd::hstk_if_lookup(ip4("198.18.100.1")), ifp("qx0.100"));
    // A failed rescan is reported.
    fake::adapter().list_error = EIO;
    // The -1 goes with the message checked in the output after the child has ended.
    EXPECT_EQ(bsd::hstk_link_change(bsd::OS_CHANGE_MODIFY, &l), -1);
  });
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Failed during rescan of QEL capable devices\n"), std::string::npos) << r.out;
}

// ---- active-backup bonds --------------------------------------------------------------------------------

TEST(DriverBond, EverySlaveGetsAnEndpointAndTheFilters) {
  run(standard_host(), [] {
    pkt::Sock s;
    // Binding to the bond's address is what opens the endpoints, one for each slave's board.
    ASSERT_EQ(s.bind(ip4("198.18.1.1"), 7100), 0);
    std::vector<fake::Endpoint *> b1 = fake::adapter().open_eps(1), b2 = fake::adapter().open_eps(2);
    ASSERT_EQ(b1.size(), 1u);
    ASSERT_EQ(b2.size(), 1u);
    EXPECT_TRUE(b1[0]->by_perm_mac && b2[0]->by_perm_mac);
    bsd::dev *d = dev_of("qbond0");
    EXPECT_EQ(d->num_slaves, 2);
    // The bonding driver names qs1 (board 2) active.
    EXPECT_EQ(d->active_slave, 1);
    // The driver holds endpoints as opaque handles; in this setup a handle is the fake endpoint's
    // address, so it can be cast back and compared.
    EXPECT_EQ(reinterpret_cast<fake::Endpoint *>(bsd::dev_ep(d)), b2[0]);
    EXPECT_EQ(d->dev_fd, b2[0]->handle);
    std::vector<fake::Filter> want = {udp_filter("198.18.1.1", 7100)};
    // The backup slave holds the same filter as the active one, so frames still match after a
    // switch without new filters.
    EXPECT_EQ(b1[0]->filters, want);
    EXPECT_EQ(b2[0]->filters, want);
    // The VLAN on the bond is carried by the same endpoints.
    pkt::Sock v;
    ASSERT_EQ(v.bind(ip4("198.18.200.1"), 7101), 0);
    // The count is still one: the second bind added a filter with VLAN id 200 to the open endpoint
    // and opened nothing.
    EXPECT_EQ(fake::adapter().open_eps(1).size(), 1u);
    EXPECT_EQ(b1[0]->filters.back(), udp_filter("198.18.200.1", 7101, 200));
    EXPECT_EQ(b2[0]->filters.back(), udp_filter("198.18.200.1", 7101, 200));
    s.close();
    v.close();
    EXPECT_TRUE(b1[0]->filters.empty());
    EXPECT_TRUE(b2[0]->filters.empty());
  });
}

TEST(DriverBond, ASwitchMovesTheEndpointAndKeepsTheSlaves) {
  run(standard_host(), [] {
    pkt::Sock s;
    ASSERT_EQ(s.bind(ip4("198.18.1.1"), 7100), 0);
    bsd::dev *d = dev_of("qbond0");
    auto *e1 = reinterpret_cast<bsd::hstk_ep_t>(fake::adapter().open_ep(1));
    auto *e2 = reinterpret_cast<bsd::hstk_ep_t>(fake::adapter().open_ep(2));
    ASSERT_EQ(bsd::dev_ep(d), e2);

    // This changes only what the host reports as active; the driver acts on it when told of the
    // change by the call below.
    set_active_slave("qs0");
    bsd::hstk_bonding_change("qbond0");
    EXPECT_EQ(bsd::dev_ep(d), e1);
    EXPECT_EQ(d->active_slave, 0);
    // The endpoint, the slave index and the descriptor have to move together, or waits and sends
    // would use different slaves.
    EXPECT_EQ(d->dev_fd, fake::adapter().open_ep(1)->handle);
    // The slave list stays as opened, so switching back finds qs1's own
    // endpoint again.
    EXPECT_EQ(d->bond_slaves[0], e1);
    EXPECT_EQ(d->bond_slaves[1], e2);
    set_active_slave("qs1");
    bsd::hstk_bonding_change("qbond0");
    EXPECT_EQ(bsd::dev_ep(d), e2);
    EXPECT_EQ(d->bond_slaves[0], e1);
    EXPECT_EQ(d->bond_slaves[1], e2);

    // A slave the driver has no endpoint for, a plain interface, an
    // unknown link: nothing changes.
    set_active_slave("qs9");
    bsd::hstk_bonding_change("qbond0");
    // The host now names a slave that does have an endpoint, so a call for the wrong interface
    // that touched the bond would show up as a move to slave 0.
    set_active_slave("qs0");
    bsd::hstk_bonding_change("qx0");
    bsd::hstk_bonding_change("nosuch");
    EXPECT_EQ(bsd::dev_ep(d), e2);
    EXPECT_EQ(d->active_slave, 1);
    EXPECT_EQ(bsd::dev_ep(dev_of("qx0")), nullptr);
  });
}

TEST(DriverBond, AFailingSlaveOpenClosesTheOthers) {
  run(standard_host(), [] {
    // Only the open of this one slave's board fails, so the other slave's endpoint is already
    // there and has to be undone.
    fake::adapter().perm_open_errors.push_back({kMacB2, EBUSY});
    pkt::Sock s;
    // The caller sees the network as unreachable, not the adapter's own EBUSY.
    EXPECT_EQ(s.bind(ip4("198.18.1.1"), 7100), ENETUNREACH);
    EXPECT_EQ(fake::adapter().open_count(), 0);
    // The fake keeps closed endpoints in its list, so a single entry marked closed proves that one
    // slave was opened and then released.
    ASSERT_EQ(fake::adapter().endpoints.size(), 1u);
    EXPECT_TRUE(fake::adapter().endpoints[0]->closed);
    EXPECT_EQ(bsd::dev_ep(dev_of("qbond0")), nullptr);
    // The failed bind leaves no interface attached to the socket's control block.
    EXPECT_EQ(inp_of(s)->inp_if.inpif_cnt, 0u);
  });
}
