// The monitor's file readers against a fake host tree: bond snapshots, the
// stacked interfaces over bonds (with a loop among the links), the
// "/proc/net/route" fallback, and the monitor thread's poll round.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os_host/os_bond.h"
#include "os_host/os_monitor.h"
#include "os_host/os_monitor_poll.h"

namespace {

using namespace bsd;

// A directory tree shaped like the host's, removed at the end.
class FakeHost {
  public:
    // The host root is a process-wide setting, so only one FakeHost may be alive at a time.
    // mkdtemp fills in the template in place and returns it; root_ keeps a copy that outlives the
    // array.
    FakeHost()
    {
        char tmpl[] = "/tmp/kh_host_XXXXXX";
        root_ = mkdtemp(tmpl);
        os_set_host_root(root_.c_str());
    }
    ~FakeHost()
    {
        // Changed before the tree is deleted, so that the setting never names a removed directory.
        os_set_host_root("");
        std::string cmd = "rm -rf '" + root_ + "'";
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << cmd;
    }
    // Takes a path relative to the root, creates its parent directories and replaces an existing
    // file. A failed ASSERT leaves only this helper; the calling test runs on.
    void file(const std::string &path, const std::string &text)
    {
        std::string full = root_ + "/" + path;
        std::string cmd = "mkdir -p '" + full.substr(0, full.rfind('/')) + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        std::ofstream(full) << text;
    }
    // An interface with nothing below it has its own index as iflink; a stacked one has the index
    // of its lower device.
    void iface(const std::string &name, int ifindex, int iflink)
    {
        file("sys/class/net/" + name + "/ifindex", std::to_string(ifindex) + "\n");
        file("sys/class/net/" + name + "/iflink", std::to_string(iflink) + "\n");
    }
    // Spreads a bond over two places, as the kernel does: mode and active slave under sys, the
    // slaves with their MAC addresses under proc. It does not list the bond in bonding_masters,
    // which each test writes itself. An empty `active` leaves the active_slave file out.
    void bond(const std::string &name, const std::string &mode, const std::string &active,
              const std::vector<std::pair<std::string, std::string>> &slaves)
    {
        file("sys/class/net/" + name + "/bonding/mode", mode + "\n");
        if (!active.empty())
            file("sys/class/net/" + name + "/bonding/active_slave", active + "\n");
        std::string proc = "Ethernet Channel Bonding Driver\n\nBonding Mode: " + mode + "\n";
        for (auto &[slave, mac] : slaves)
            proc += "\nSlave Interface: " + slave + "\nMII Status: up\nPermanent HW addr: " + mac +
                    "\nSlave queue ID: 0\n";
        file("proc/net/bonding/" + name, proc);
    }

  private:
    std::string root_;
};

// Reads exactly six bytes. The buffer holds 12 digits, 5 colons and the terminator, 18 in all.
std::string mac_text(const uint8_t *m)
{
    char b[18];
    snprintf(b, sizeof(b), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return b;
}

// Lets a unique_ptr release the snapshot through its own free function, also when an ASSERT ends
// the test early.
struct SnapshotDeleter {
    void operator()(os_bond_snapshot *s) const { os_free_bond_snapshot(s); }
};
using Snapshot = std::unique_ptr<os_bond_snapshot, SnapshotDeleter>;

TEST(BondSnapshot, ActiveBackupBondsAndTheVlansAboveThem)
{
    FakeHost h;
    h.iface("lo", 1, 1);
    h.iface("eth1", 2, 2);
    h.iface("eth2", 3, 3);
    h.iface("bond0", 4, 4);
    h.iface("bond1", 5, 5);
    h.iface("bond0.100", 6, 4);   // VLAN on bond0
    h.iface("vl2", 7, 6);         // stacked twice: vl2 -> bond0.100 -> bond0
    h.iface("va", 8, 9);          // veth peers name each other
    h.iface("vb", 9, 8);
    h.iface("orphan", 10, 42);    // lower device unknown
    h.iface("bond1.7", 11, 5);    // VLAN on a bond that is not counted
    h.file("sys/class/net/bonding_masters", "bond0 bond1 bond2 bond3\n");
    h.bond("bond0", "active-backup 1", "eth2", {{"eth1", "02:00:00:00:00:01"}, {"eth2", "02:00:00:00:00:02"}});
    h.bond("bond1", "balance-rr 0", "", {{"eth3", "02:00:00:00:00:03"}});
    h.file("sys/class/net/bond2/bonding/mode", "active-backup 1\n");  // no driver file: skipped
    h.bond("bond3", "active-backup 1", "eth4", {{"eth4", "02:00:00:00:zz:04"}});  // bad MAC: skipped

    Snapshot s(os_get_bond_snapshot());
    ASSERT_NE(s, nullptr);
    // Room is made for each of the 11 interfaces plus 10 spare entries. bond2 and bond3 have
    // directories but no ifindex file, and do not add to it.
    EXPECT_EQ(s->allocated_bonds, 11 + 10);
    // bond0 and the two interfaces stacked on it. bond1 drops out for its mode, and bond1.7 along
    // with it.
    ASSERT_EQ(s->num_bonds, 3);
    const os_bond_data &b = s->bond[0];
    EXPECT_STREQ(b.bond_name, "bond0");
    EXPECT_EQ(b.type, OS_BOND_TYPE_ACTIVE_BACKUP);
    ASSERT_EQ(b.num_slaves, 2);
    EXPECT_EQ(mac_text(b.slave_mac[0]), "02:00:00:00:00:01");
    EXPECT_EQ(mac_text(b.slave_mac[1]), "02:00:00:00:00:02");
    // An index into the slave list, not an interface index: eth2 is the second slave.
    EXPECT_EQ(b.active_slave, 1);

    // Collected in a set because the order of the stacked entries is not part of the check.
    std::set<std::string> stacked;
    for (int i = 1; i < s->num_bonds; i++) {
        const os_bond_data &v = s->bond[i];
        stacked.insert(v.bond_name);
        EXPECT_EQ(v.num_slaves, 2);
        EXPECT_EQ(v.active_slave, 1);
        // A stacked interface carries the slaves of the bond at the bottom of its chain, so the
        // whole MAC array has to match.
        EXPECT_EQ(memcmp(v.slave_mac, b.slave_mac, sizeof(b.slave_mac)), 0);
    }
    EXPECT_EQ(stacked, (std::set<std::string>{"bond0.100", "vl2"}));
}

TEST(BondSnapshot, NoBondingMeansNoSnapshot)
{
    FakeHost h;
    h.iface("eth0", 2, 2);
    // Without a bonding_masters file the result is null rather than an empty snapshot, and the
    // free function has to accept that null.
    EXPECT_EQ(os_get_bond_snapshot(), nullptr);
    os_free_bond_snapshot(nullptr);
}

// The bond is kept although its active slave is unknown: the index becomes -1 and the message
// names the stray interface.
TEST(BondSnapshot, ActiveSlaveOutsideTheListIsMarked)
{
    FakeHost h;
    h.iface("bond0", 2, 2);
    h.file("sys/class/net/bonding_masters", "bond0\n");
    h.bond("bond0", "active-backup 1", "eth9", {{"eth1", "02:00:00:00:00:01"}});
    testing::internal::CaptureStderr();
    Snapshot s(os_get_bond_snapshot());
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->num_bonds, 1);
    EXPECT_EQ(s->bond[0].active_slave, -1);
    EXPECT_NE(err.find("eth9"), std::string::npos) << err;
}

TEST(BondSnapshot, MoreBondsThanRoomStopsAtTheRoom)
{
    FakeHost h;
    h.iface("eth0", 2, 2);  // one interface: room for 11 entries
    std::string masters;
    for (int i = 0; i < 13; i++) {
        std::string name = "b" + std::to_string(i);
        masters += name + " ";
        // No iface() call for these bonds, so they do not enlarge the room: 1 interface + 10 spare
        // = 11 entries for 13 bonds.
        h.bond(name, "active-backup 1", "e", {{"e", "02:00:00:00:00:01"}});
    }
    h.file("sys/class/net/bonding_masters", masters + "\n");
    testing::internal::CaptureStderr();
    Snapshot s(os_get_bond_snapshot());
    // The exact comparison also shows that the message comes once, although two bonds did not fit.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "There were more bonds than space allocated!\n");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->num_bonds, 11);
    EXPECT_STREQ(s->bond[10].bond_name, "b10");
}

// --- "/proc/net/route" without netlink ---------------------------------------------

std::vector<std::string> routes_seen;

// The family is compared with 2, which is AF_INET on Linux.
int record_route(int type, void *record)
{
    auto *r = static_cast<os_route *>(record);
    char line[160];
    snprintf(line, sizeof(line), "%d %s %u.%u.%u.%u/%d via %u.%u.%u.%u flags %x", type, r->if_name, r->dst[0],
             r->dst[1], r->dst[2], r->dst[3], r->masklen, r->gw[0], r->gw[1], r->gw[2], r->gw[3], r->flags);
    EXPECT_EQ(r->family, 2u);
    routes_seen.emplace_back(line);
    return 0;
}

TEST(ProcRoutes, ReplayedWhenThereIsNoNetlink)
{
    FakeHost h;
    // Addresses and masks are hexadecimal words in little-endian order: 00FFFFFF is the bytes ff
    // ff ff 00, a /24. The rows also cover an alias label, reported under its plain interface
    // name, a malformed line, and a name of 15 characters, the longest Linux allows.
    h.file("proc/net/route",
           "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
           "eth0\t00000000\t0102A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
           "eth0\t0002A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
           "eth0:1\t0000000A\t0102A8C0\t0003\t0\t0\t0\t000000FF\t0\t0\t0\n"
           "garbage\n"
           "enp0s31f6abcdef\t0400000A\t0102A8C0\t0007\t0\t0\t0\tFFFFFFFF\t0\t0\t0\n");
    routes_seen.clear();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    os_register_cbs(nullptr, nullptr, record_route);  // no os_monitor_init in this program
    std::string err = testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(err, "Falling back to /proc/net/route\n");
    EXPECT_EQ(out, "Invalid route. Skipping\n");
    // The replay is finished when the registration returns, so the list can be compared directly,
    // in file order. The row after the malformed one shows that reading went on.
    EXPECT_EQ(routes_seen, (std::vector<std::string>{
                               "0 eth0 0.0.0.0/0 via 192.168.2.1 flags 3",
                               "0 eth0 192.168.2.0/24 via 0.0.0.0 flags 1",
                               "0 eth0 10.0.0.0/8 via 192.168.2.1 flags 3",
                               "0 enp0s31f6abcdef 10.0.0.4/32 via 192.168.2.1 flags 7",
                           }));
}

TEST(ProcRoutes, MissingFileIsReported)
{
    FakeHost h;
    routes_seen.clear();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    os_register_cbs(nullptr, nullptr, record_route);
    // The text is not checked, but the capture has to be ended before another one can start.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error opening /proc/net/route\n");
    EXPECT_TRUE(routes_seen.empty());
}

TEST(VlanTag, NeedsTheMonitorsSocket)
{
    // A recognisable value, to show that a failed lookup leaves the output argument untouched.
    uint16_t tag = 0x1234;
    EXPECT_EQ(os_get_vlan_tag("lo", &tag), -1);
    EXPECT_EQ(tag, 0x1234);
}

// --- the monitor thread's poll round ------------------------------------------------

int served_a, served_b;
// Poll handlers take no arguments, so the test hands them their descriptors here.
int fd_a, fd_b;
// Taking the byte out matters: left in the pipe, it would make the descriptor ready again in the
// next round.
void serve_a()
{
    char c;
    if (read(fd_a, &c, 1) == 1)
        served_a++;
}
void serve_b()
{
    char c;
    if (read(fd_b, &c, 1) == 1)
        served_b++;
}

TEST(MonitorPoll, FailedDescriptorLeavesTheSetOthersKeepBeingServed)
{
    int a[2], b[2];
    ASSERT_EQ(pipe(a), 0);
    ASSERT_EQ(pipe(b), 0);
    fd_a = a[0];
    fd_b = b[0];
    os_poll_entry entries[2] = {{a[0], serve_a, "Unet"}, {b[0], serve_b, "Netlink"}};
    // Passed by pointer because a round lowers it when it drops an entry.
    int count = 2;
    served_a = served_b = 0;

    ASSERT_EQ(write(a[1], "x", 1), 1);
    ASSERT_EQ(write(b[1], "y", 1), 1);
    os_monitor_poll_round(entries, &count);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(served_a, 1);
    EXPECT_EQ(served_b, 1);

    // The first descriptor hangs up: it is dropped with its message and its
    // handler does not run; the second is still served in the same round.
    close(a[1]);
    ASSERT_EQ(write(b[1], "y", 1), 1);
    testing::internal::CaptureStderr();
    os_monitor_poll_round(entries, &count);
    // 00000010 is POLLHUP in hexadecimal, what poll reports for a pipe whose write end is closed.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "os_monitor_thread: poll error on Unet socket. revent 00000010\n"
              "No further polling will be done on that socket.\n");
    EXPECT_EQ(count, 1);
    // The remaining entry has moved down to index 0, so the first `count` entries stay the live
    // ones.
    EXPECT_EQ(entries[0].fd, b[0]);
    EXPECT_EQ(served_a, 1);
    EXPECT_EQ(served_b, 2);

    // One more round, to show that the shortened set still works.
    ASSERT_EQ(write(b[1], "y", 1), 1);
    os_monitor_poll_round(entries, &count);
    EXPECT_EQ(served_b, 3);
    // a[1] was closed above to cause the hang-up, so three descriptors are left.
    close(a[0]);
    close(b[0]);
    close(b[1]);
}

}  // namespace
