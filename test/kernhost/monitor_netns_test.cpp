// The host network monitor in a network namespace of this test's own: link,
// address and route changes made with `ip` reach recording callbacks through
// the real monitor thread, also while a callback keeps it busy and while
// callbacks make VLAN lookups of their own.
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bsd/kern/unet_api.h"
#include "os_host/os_linux.h"
#include "os_host/os_monitor.h"

namespace {

using namespace bsd;

std::string netns_name;

int sh(const std::string &cmd)
{
    int rc = system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Every record the callbacks saw, as text.
std::mutex mu;
std::condition_variable cv;
std::vector<std::string> events;
bool lookup_in_callback = false;
bool block_on_addr = false;  // the next matching address event holds the monitor
bool holding = false;
bool released = false;

std::string ip4(const uint8_t *a)
{
    char b[16];
    snprintf(b, sizeof(b), "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    return b;
}

void record(std::string e)
{
    std::lock_guard<std::mutex> l(mu);
    events.push_back(std::move(e));
    cv.notify_all();
}

int on_link(int type, void *r)
{
    auto *link = static_cast<os_link *>(r);
    record("link " + std::to_string(type) + " " + link->if_name);
    bool lookup;
    {
        std::lock_guard<std::mutex> l(mu);
        lookup = lookup_in_callback;
    }
    if (lookup) {
        uint16_t tag;
        record("vlan " + std::string(link->if_name) + " " + std::to_string(os_get_vlan_tag(link->if_name, &tag)));
    }
    return 0;
}

int on_addr(int type, void *r)
{
    auto *a = static_cast<os_address *>(r);
    std::string e = "addr " + std::to_string(type) + " " + a->if_name + " " + ip4(a->if_addr) + "/" +
                    std::to_string(a->masklen) + " brd " + ip4(a->if_bcast_addr);
    record(e);
    std::unique_lock<std::mutex> l(mu);
    if (block_on_addr && ip4(a->if_addr) == "198.18.7.1") {
        block_on_addr = false;
        holding = true;
        cv.notify_all();
        cv.wait_for(l, std::chrono::seconds(20), [] { return released; });
        holding = false;
    }
    return 0;
}

int on_route(int type, void *r)
{
    auto *rt = static_cast<os_route *>(r);
    char flags[8];
    snprintf(flags, sizeof(flags), "%x", rt->flags);
    record("route " + std::to_string(type) + " " + rt->if_name + " " + ip4(rt->dst) + "/" +
           std::to_string(rt->masklen) + " via " + ip4(rt->gw) + " flags " + flags);
    return 0;
}

int on_neigh(int type, void *r)
{
    auto *n = static_cast<os_neigh *>(r);
    char mac[18];
    snprintf(mac, sizeof(mac), "%02x:%02x:%02x:%02x:%02x:%02x", n->lladdr[0], n->lladdr[1], n->lladdr[2],
             n->lladdr[3], n->lladdr[4], n->lladdr[5]);
    record("neigh " + std::to_string(type) + " " + n->if_name + " " + ip4(n->dst) + " " + mac + " state " +
           std::to_string(n->state));
    return 0;
}

// Waits (bounded) until every wanted event has been seen.
::testing::AssertionResult seen(std::vector<std::string> wanted, int seconds = 10)
{
    std::unique_lock<std::mutex> l(mu);
    auto missing = [&] {
        std::vector<std::string> m;
        for (auto &w : wanted)
            if (std::find(events.begin(), events.end(), w) == events.end())
                m.push_back(w);
        return m;
    };
    if (cv.wait_for(l, std::chrono::seconds(seconds), [&] { return missing().empty(); }))
        return ::testing::AssertionSuccess();
    auto m = missing();
    std::string text = "not seen within " + std::to_string(seconds) + " s:";
    for (auto &s : m)
        text += "\n  " + s;
    text += "\nseen:";
    for (auto &s : events)
        text += "\n  " + s;
    return ::testing::AssertionFailure() << text;
}

// A namespace of this process's own for the whole program: the main thread
// enters it before any other thread exists, so the monitor thread, the
// netlink sockets and every `ip` child live there too.
class MonitorNamespace : public ::testing::Environment {
  public:
    void SetUp() override
    {
        netns_name = "khmon" + std::to_string(getpid());
        ASSERT_EQ(sh("ip netns add " + netns_name), 0);
        created_ = true;
        int fd = open(("/run/netns/" + netns_name).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(setns(fd, CLONE_NEWNET), 0) << strerror(errno);
        close(fd);
        // A route that exists before the callbacks are registered.
        ASSERT_EQ(sh("ip link set lo up && ip route add 198.18.10.0/24 dev lo"), 0);

        ASSERT_EQ(os_monitor_init(), 0);
        ASSERT_NE(os_netlink_get_fd(), -1);
        ASSERT_EQ(os_monitor_init(), 0);  // once per process
        os_register_cbs(on_link, on_addr, on_route);
        os_register_neigh_cb(on_neigh);
        __atomic_store_n(&hstk_mask_monitor_sync_flag, 1, __ATOMIC_RELEASE);
        ASSERT_EQ(os_create_thread(os_monitor_thread, nullptr), 0);
    }
    void TearDown() override
    {
        // The monitor thread keeps its socket until the process ends; the
        // namespace goes away with its last user.
        if (created_)
            sh("ip netns del " + netns_name);
    }

  private:
    bool created_ = false;
};

::testing::Environment *const env = ::testing::AddGlobalTestEnvironment(new MonitorNamespace);

TEST(Monitor, RoutesPresentAtRegistrationAreReplayed)
{
    EXPECT_TRUE(seen({"route 0 lo 198.18.10.0/24 via 0.0.0.0 flags 1"}, 0));
}

TEST(Monitor, LinkAddressAndRouteChangesReachTheCallbacks)
{
    ASSERT_EQ(sh("ip link add kh0 type veth peer name kh1"), 0);
    EXPECT_TRUE(seen({"link 0 kh0", "link 0 kh1"}));
    ASSERT_EQ(sh("ip link set kh1 up && ip link set kh0 up"), 0);
    EXPECT_TRUE(seen({"link 1 kh0", "link 1 kh1"}));

    // No broadcast attribute: every host bit set. An alias label names its
    // interface. An explicit broadcast is taken as it is.
    ASSERT_EQ(sh("ip addr add 198.18.5.1/24 dev kh0"), 0);
    ASSERT_EQ(sh("ip addr add 198.18.6.1/24 broadcast 198.18.6.7 dev kh0 label kh0:1"), 0);
    EXPECT_TRUE(seen({"addr 0 kh0 198.18.5.1/24 brd 198.18.5.255", "addr 0 kh0 198.18.6.1/24 brd 198.18.6.7"}));

    ASSERT_EQ(sh("ip route add 10.0.0.0/8 via 198.18.5.2"), 0);
    ASSERT_EQ(sh("ip route add 10.1.2.3/32 via 198.18.5.2"), 0);
    ASSERT_EQ(sh("ip route add 198.18.11.0/24 dev kh0"), 0);  // on the link: no gateway flag
    // Only a gateway leads beyond the link, whatever the scope says.
    ASSERT_EQ(sh("ip route add 198.18.12.0/24 dev kh0 scope 252"), 0);
    ASSERT_EQ(sh("ip route add 198.18.5.20/32 dev kh0 scope global"), 0);
    ASSERT_EQ(sh("ip route add 198.18.5.21/32 dev kh0 scope link"), 0);
    EXPECT_TRUE(seen({"route 0 kh0 10.0.0.0/8 via 198.18.5.2 flags 3", "route 0 kh0 10.1.2.3/32 via 198.18.5.2 flags 7",
                      "route 0 kh0 198.18.11.0/24 via 0.0.0.0 flags 1",
                      "route 0 kh0 198.18.12.0/24 via 0.0.0.0 flags 1",
                      "route 0 kh0 198.18.5.20/32 via 0.0.0.0 flags 5",
                      "route 0 kh0 198.18.5.21/32 via 0.0.0.0 flags 5"}));

    // Neighbours: a new entry, its address changing, its removal.
    ASSERT_EQ(sh("ip neigh add 198.18.5.9 lladdr 02:00:00:00:05:09 dev kh0 nud reachable"), 0);
    EXPECT_TRUE(seen({"neigh 0 kh0 198.18.5.9 02:00:00:00:05:09 state 1"}));
    ASSERT_EQ(sh("ip neigh replace 198.18.5.9 lladdr 02:00:00:00:05:0a dev kh0 nud permanent"), 0);
    EXPECT_TRUE(seen({"neigh 1 kh0 198.18.5.9 02:00:00:00:05:0a state 5"}));
    ASSERT_EQ(sh("ip neigh del 198.18.5.9 dev kh0"), 0);
    EXPECT_TRUE(seen({"neigh 2 kh0 198.18.5.9 00:00:00:00:00:00 state 2"}));

    ASSERT_EQ(sh("ip route del 10.0.0.0/8"), 0);
    ASSERT_EQ(sh("ip addr del 198.18.6.1/24 dev kh0"), 0);
    EXPECT_TRUE(seen({"route 2 kh0 10.0.0.0/8 via 198.18.5.2 flags 3", "addr 2 kh0 198.18.6.1/24 brd 198.18.6.7"}));
    ASSERT_EQ(sh("ip link del kh0"), 0);
    EXPECT_TRUE(seen({"link 2 kh0", "link 2 kh1"}));
}

TEST(Monitor, ChangesKeepArrivingWhileACallbackHoldsTheMonitor)
{
    {
        std::lock_guard<std::mutex> l(mu);
        block_on_addr = true;
        released = false;
    }
    ASSERT_EQ(sh("ip addr add 198.18.7.1/32 dev lo"), 0);
    {
        std::unique_lock<std::mutex> l(mu);
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [] { return holding; })) << "monitor never got busy";
    }
    // 300 changes pile up behind the busy callback, more than the socket
    // holds: the overrun is ignored (the socket asks for no ENOBUFS), what
    // fitted is delivered, and the monitor goes on serving the socket.
    char path[] = "/tmp/kh_batch_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string batch;
    std::vector<std::string> first;
    for (int i = 0; i < 300; i++) {
        std::string a = "198.18." + std::to_string(20 + i / 250) + "." + std::to_string(1 + i % 250);
        batch += "addr add " + a + "/32 dev lo\n";
        if (i < 10)
            first.push_back("addr 0 lo " + a + "/32 brd " + a);
    }
    ASSERT_EQ(write(fd, batch.data(), batch.size()), static_cast<ssize_t>(batch.size()));
    close(fd);
    int rc = sh(std::string("ip -batch ") + path);
    unlink(path);
    ASSERT_EQ(rc, 0);
    {
        std::lock_guard<std::mutex> l(mu);
        released = true;
        cv.notify_all();
    }
    EXPECT_TRUE(seen(first));
    ASSERT_EQ(sh("ip addr add 198.18.29.1/32 dev lo && ip link add kh9 type veth peer name kh8"), 0);
    EXPECT_TRUE(seen({"addr 0 lo 198.18.29.1/32 brd 198.18.29.1", "link 0 kh9"}));
    EXPECT_EQ(sh("ip link del kh9"), 0);
}

TEST(Monitor, VlanLookupsInsideCallbacksLeaveTheEventsAlone)
{
    {
        std::lock_guard<std::mutex> l(mu);
        lookup_in_callback = true;
    }
    std::vector<std::string> wanted = {"link 0 kh2", "vlan kh2 -1", "link 0 kh3", "vlan kh3 -1"};
    ASSERT_EQ(sh("ip link add kh2 type veth peer name kh3"), 0);
    // Each address right behind a link change, in one batch: the address
    // event is already queued on the monitor's socket while the link
    // callback makes its lookup. One pair at a time, so that the socket
    // never overruns.
    for (int i = 1; i <= 20; i++) {
        std::string a = "198.18.30." + std::to_string(i);
        ASSERT_EQ(sh("printf 'link set kh2 mtu " + std::to_string(1400 + i) + "\\naddr add " + a +
                     "/32 dev lo\\n' | ip -batch -"),
                  0);
        wanted.push_back("addr 0 lo " + a + "/32 brd " + a);
        ASSERT_TRUE(seen({wanted.back()}, 5));
    }
    EXPECT_TRUE(seen(wanted, 20));
    {
        std::lock_guard<std::mutex> l(mu);
        lookup_in_callback = false;
    }
    uint16_t tag = 0;
    EXPECT_EQ(os_get_vlan_tag("kh2", &tag), -1);  // a veth is no VLAN
    EXPECT_EQ(os_get_vlan_tag("no-such-if", &tag), -1);
    EXPECT_EQ(sh("ip link del kh2"), 0);
}

}  // namespace
