// The interface driver's sysctls: port lists and their maps under hstk and
// the older qel names, the one-way switches and the service threads' masks.
#include <string.h>

#include <algorithm>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bsd/dev/if_hstk.h"
#include "bsd/kern/unet_api.h"
#include "bsd/sys/callout.h"
#include "bsd/sys/sysctl.h"

namespace {

using namespace bsd;

int set(const char *name, const std::string &value)
{
    return kernel_sysctlbyname(nullptr, name, nullptr, nullptr, value.data(), value.size(), nullptr, 0);
}

int set_int(const char *name, int value)
{
    return kernel_sysctlbyname(nullptr, name, nullptr, nullptr, &value, sizeof(value), nullptr, 0);
}

std::string get(const char *name)
{
    char buf[300] = "";
    size_t len = sizeof(buf);
    EXPECT_EQ(kernel_sysctlbyname(nullptr, name, buf, &len, nullptr, 0, nullptr, 0), 0) << name;
    return std::string(buf);
}

// The ports of 0..65535 whose acceleration the map allows.
std::vector<int> accelerated(int proto)
{
    std::vector<int> ports;
    for (int p = 0; p <= 65535; p++)
        if (!hstk_port_is_excluded(proto, p))
            ports.push_back(p);
    return ports;
}

std::vector<int> range(int lo, int hi, std::vector<int> except = {})
{
    std::vector<int> v;
    for (int p = lo; p <= hi; p++)
        if (std::find(except.begin(), except.end(), p) == except.end())
            v.push_back(p);
    return v;
}

class DriverSysctl : public testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        static bool registered = false;
        if (!registered)
            sysctl_register_all(nullptr);
        registered = true;
    }
    void SetUp() override
    {
        // Both lists empty, then the defaults of start-up.
        ASSERT_EQ(set("hstk.tcp.ports_exclude", ""), 0);
        ASSERT_EQ(set("hstk.udp.ports_exclude", ""), 0);
        ASSERT_EQ(set("qel.tcp.ports_include", "0-65535"), 0);
        ASSERT_EQ(set("qel.udp.ports_include", "0-65535"), 0);
    }
};

TEST_F(DriverSysctl, StartupDefaultsAccelerateEveryPort)
{
    EXPECT_EQ(accelerated(6), range(0, 65535));
    EXPECT_EQ(accelerated(17), range(0, 65535));
    EXPECT_EQ(get("hstk.tcp.ports_include"), "0-65535");
    EXPECT_EQ(hstk_port_is_excluded(1, 80), 0);       // other protocols: never
    EXPECT_EQ(hstk_port_is_excluded(6, 65536), 0);    // out of range: never
    EXPECT_EQ(hstk_port_is_excluded(17, -1), 0);
}

struct ListCase {
    const char *list;
    int result;
    std::vector<int> ports;  // what the include list alone accelerates
};

class PortList : public DriverSysctl, public testing::WithParamInterface<ListCase> {};

TEST_P(PortList, IncludeListBuildsTheMap)
{
    const ListCase &c = GetParam();
    EXPECT_EQ(set("hstk.tcp.ports_include", c.list), c.result) << c.list;
    EXPECT_EQ(accelerated(6), c.ports) << c.list;
    // The other protocol is untouched.
    EXPECT_EQ(accelerated(17), range(0, 65535));
    // parse_range itself, on a fresh map.
    std::vector<uint8_t> map(HSTK_PORT_MAP_BYTES, 0);
    EXPECT_EQ(parse_range(map.data(), c.list, 1), c.result);
    std::vector<int> set_bits;
    for (int p = 0; p <= 65535; p++)
        if (map[p / 8] & (1 << (p % 8)))
            set_bits.push_back(p);
    EXPECT_EQ(set_bits, c.ports);
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, PortList,
    testing::Values(ListCase{"*", 0, range(1, 65535)},                     // port 0 stays out
                    ListCase{"*,80", EINVAL, range(1, 65535)},             // the comma after '*' starts nothing
                    ListCase{"80,443;8000:8010", 0, {80, 443, 8000, 8001, 8002, 8003, 8004, 8005, 8006, 8007, 8008, 8009, 8010}},
                    ListCase{"80,443,8010-8000", 0, {80, 443, 8000, 8001, 8002, 8003, 8004, 8005, 8006, 8007, 8008, 8009, 8010}},
                    ListCase{"70000", 0, {65535}},
                    ListCase{"12,abc", EINVAL, {12}},
                    ListCase{"0x50,010", 0, {8, 80}},  // strtol base 0
                    ListCase{"12 13", 0, {13}},        // a number followed by a stranger is not applied
                    ListCase{"5000-", 0, {}},          // a range without its end
                    ListCase{"-5", EINVAL, {}},
                    ListCase{"", 0, {}}));

TEST_F(DriverSysctl, ExcludeAfterIncludeAcceleratesAllButTheExcluded)
{
    ASSERT_EQ(set("hstk.tcp.ports_include", "5000-6000"), 0);
    ASSERT_EQ(set("hstk.tcp.ports_exclude", "5500"), 0);
    EXPECT_EQ(accelerated(6), range(0, 65535, {5500}));
}

TEST_F(DriverSysctl, IncludeAfterExcludeNarrowsToTheList)
{
    ASSERT_EQ(set("hstk.tcp.ports_exclude", "5500"), 0);
    ASSERT_EQ(set("hstk.tcp.ports_include", "5000-6000"), 0);
    EXPECT_EQ(accelerated(6), range(5000, 6000, {5500}));
    // Reading the exclude list (as a listing of every sysctl does) rebuilds
    // the map as a write of it would.
    EXPECT_EQ(get("hstk.tcp.ports_exclude"), "5500");
    EXPECT_EQ(accelerated(6), range(0, 65535, {5500}));
}

TEST_F(DriverSysctl, OldNamesAreAliases)
{
    ASSERT_EQ(set("qel.udp.ports_include", "53"), 0);
    EXPECT_EQ(get("hstk.udp.ports_include"), "53");
    EXPECT_EQ(accelerated(17), std::vector<int>{53});
    ASSERT_EQ(set("hstk.udp.ports_exclude", "1-100"), 0);
    EXPECT_EQ(get("qel.udp.ports_exclude"), "1-100");
    EXPECT_EQ(accelerated(17), range(0, 65535, range(1, 100)));
    EXPECT_EQ(accelerated(6), range(0, 65535));
    // A list too long for its 256 bytes is refused and changes nothing.
    EXPECT_EQ(set("qel.udp.ports_exclude", std::string(300, '1')), EINVAL);
    EXPECT_EQ(get("qel.udp.ports_exclude"), "1-100");
}

TEST_F(DriverSysctl, ConfigurationLinesReachTheLists)
{
    EXPECT_EQ(kernel_sysctl_set_keyval("hstk.tcp.ports_include=22,80"), 0);
    EXPECT_EQ(accelerated(6), (std::vector<int>{22, 80}));
    EXPECT_EQ(kernel_sysctl_set_keyval("qel.tcp.ports_include=22,x"), EINVAL);
    EXPECT_EQ(accelerated(6), std::vector<int>{22});
}

// Blocking mode and UDP over the stack switch on once and stay on; this case
// owns them for the whole program.
TEST_F(DriverSysctl, OneWaySwitches)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(set_int("hstk.udp.many_sock", 2), EINVAL);
    EXPECT_EQ(set_int("qel.udp.many_sock", 0), 0);
    EXPECT_EQ(udp_bsd_shim, 0);
    EXPECT_EQ(set_int("hstk.ip.block", 2), EINVAL);
    EXPECT_EQ(hstk_blocking, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // EINVAL prints nothing

    testing::internal::CaptureStdout();
    int v = -1;
    size_t len = sizeof(v);
    EXPECT_EQ(kernel_sysctlbyname(nullptr, "hstk.ip.block", &v, &len, nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(set_int("qel.ip.block", 1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Blocking mode OFF\nBlocking mode ON\n");
    EXPECT_EQ(hstk_blocking, 1);
    EXPECT_EQ(udp_bsd_shim, 1);  // blocking takes UDP over the stack with it

    testing::internal::CaptureStdout();
    EXPECT_EQ(set_int("hstk.ip.block", 0), 0);
    EXPECT_EQ(set_int("hstk.udp.many_sock", 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(hstk_blocking, 1);
    EXPECT_EQ(udp_bsd_shim, 1);
}

TEST_F(DriverSysctl, CpuMasksReleaseTheirThread)
{
    struct Case {
        const char *name;
        volatile int *flag;
        uint64_t *mask;
    } cases[] = {
        {"hstk.thread_monitor_cpu_affinity_mask", &hstk_mask_monitor_sync_flag, &hstk_thread_monitor_affinity_mask},
        {"hstk.thread_softclock_cpu_affinity_mask", &hstk_mask_softclock_sync_flag,
         &hstk_thread_softclock_affinity_mask},
    };
    for (const Case &c : cases) {
        *c.flag = 0;
        *c.mask = 1;
        ASSERT_EQ(set(c.name, "f"), 0);
        EXPECT_EQ(*c.mask, 0xfu) << c.name;
        EXPECT_EQ(*c.flag, 1) << c.name;

        *c.flag = 0;
        testing::internal::CaptureStdout();
        ASSERT_EQ(set(c.name, "zz"), 0);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, std::string("Warning: ") + (strrchr(c.name, '.') + 1) + " parameter is invalid");
        EXPECT_EQ(*c.mask, 0xfu) << "an invalid mask keeps the old one";
        EXPECT_EQ(*c.flag, 1) << "and still releases the thread";
        *c.mask = 1;
    }
}

}  // namespace
