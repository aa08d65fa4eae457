// Without netlink the monitor says so and replays the host's routes from
// "/proc/net/route". Netlink is taken away for real: a child process in a
// namespace of the test's own is refused every netlink socket by a seccomp
// filter before the monitor starts.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <netlink/socket.h>

#include "child_output.h"
#include "os_host/os_monitor.h"

namespace {

// Gives the exit status of the shell command, or -1 when it did not exit normally. For an `&&`
// chain that is the status of the first command that failed.
int sh(const std::string &cmd)
{
    int rc = system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Installs the filter on the calling process, where it cannot be removed again, so it belongs in a
// child that is about to end. False means that one of the two prctl calls failed.
bool refuse_netlink()
{
    // The last two numbers of a jump say how many instructions to skip on a match and on a
    // mismatch. A call other than socket() skips three, to the final allow; another address family
    // skips one, to the same place. A foreign architecture is allowed at once, because its call
    // numbers would mean something else.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
    // The no-new-privileges flag has to come first: without it the kernel refuses a filter from a
    // process lacking CAP_SYS_ADMIN.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// The route callback gets no context argument, so the child leaves its output descriptor here
// before registering.
int out_fd;
int record_route(int type, void *record)
{
    auto *r = static_cast<bsd::os_route *>(record);
    dprintf(out_fd, "route %d %s %u.%u.%u.%u/%d via %u.%u.%u.%u flags %x\n", type, r->if_name, r->dst[0], r->dst[1],
            r->dst[2], r->dst[3], r->masklen, r->gw[0], r->gw[1], r->gw[2], r->gw[3], r->flags);
    return 0;
}

TEST(MonitorWithoutNetlink, FallsBackToProcNetRoute)
{
    // The process id keeps the namespaces of parallel runs apart.
    std::string ns = "khfb" + std::to_string(getpid());
    ASSERT_EQ(sh("ip netns add " + ns), 0);
    // A failed ASSERT returns from the test early; the destructor still deletes the namespace
    // then.
    struct Cleanup {
        std::string ns;
        ~Cleanup() { sh("ip netns del " + ns); }
    } cleanup{ns};
    // The order matters: the kernel accepts the two gateway routes only once the interface is up
    // and its address has made the gateway reachable. That address also brings the third expected
    // route, the /24 on the link.
    ASSERT_EQ(sh("ip -n " + ns + " link add kh0 type veth peer name kh1 && ip -n " + ns + " link set kh0 up && ip -n " +
                 ns + " link set kh1 up && ip -n " + ns + " addr add 198.18.5.1/24 dev kh0 && ip -n " + ns +
                 " route add 10.0.0.0/8 via 198.18.5.2 && ip -n " + ns + " route add 10.1.2.3/32 via 198.18.5.2"),
              0);

    ChildOutput c = run_child(
        [&](int out) {
            int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY);
            if (fd < 0 || setns(fd, CLONE_NEWNET) != 0 || !refuse_netlink())
                _exit(2);
            out_fd = out;
            int rc = bsd::os_monitor_init();
            dprintf(out, "init %d fd %d\n", rc, bsd::os_netlink_get_fd());
            bsd::os_register_cbs(nullptr, nullptr, record_route);
        },
        true);
    ASSERT_GE(c.pid, 0);
    const std::string &text = c.text;
    ASSERT_TRUE(WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0) << text;
    // The messages first, then one addition per line of the file, in the
    // file's order (which the kernel chooses).
    const std::string head = "Failed to setup netlink socket: Address family not supported by protocol\n"
                             "init -1 fd -1\n"
                             "Falling back to /proc/net/route\n";
    // This must be an ASSERT: the substr below throws if the text is shorter than the head.
    ASSERT_EQ(text.substr(0, head.size()), head) << text;
    // A multiset ignores the order but still catches a route reported twice.
    std::multiset<std::string> routes;
    std::istringstream rest(text.substr(head.size()));
    for (std::string line; std::getline(rest, line);)
        routes.insert(line);
    // The flags are bits: 1 for up, 2 for gateway, 4 for host. The /32 through a gateway has all
    // three, 1 + 2 + 4 = 7.
    EXPECT_EQ(routes, (std::multiset<std::string>{"route 0 kh0 10.0.0.0/8 via 198.18.5.2 flags 3",
                                                 "route 0 kh0 10.1.2.3/32 via 198.18.5.2 flags 7",
                                                 "route 0 kh0 198.18.5.0/24 via 0.0.0.0 flags 1"}));
}

TEST(MonitorPorts, TakenPortMovesToTheNextBlock)
{
    // In a child, so that the monitor of this case is the process's first.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Repeats the port choice of libnl, whose first port is the low 22 bits of the process id.
        // Process 5000 gets 5000 first, and 5000 + 0x400000 = 4199304 from the next block.
        uint32_t base = static_cast<uint32_t>(getpid()) & 0x3fffff;
        // Stays open until the child exits, so the port is still held while the monitor picks its
        // own.
        int taken = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
        sockaddr_nl addr{};
        addr.nl_family = AF_NETLINK;
        addr.nl_pid = base;
        if (taken < 0 || bind(taken, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)
            _exit(2);
        if (bsd::os_monitor_init() != 0)
            _exit(3);
        _exit(nl_socket_get_local_port(bsd::os_netlink_socket) == base + 0x400000 ? 0 : 4);
    }
    int status;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: port not taken, 3: no monitor, 4: wrong port";
}

}  // namespace
