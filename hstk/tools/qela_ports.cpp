/*
 * qela_ports.cpp - the kernel's TCP sockets by local port, through sock_diag.
 */
#include "tools/qela_ports.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qelagent {

namespace {

/* Linux's TCP state numbers as sock_diag reports them. */
constexpr uint8_t TCP_STATE_TIME_WAIT = 6;
constexpr uint8_t TCP_STATE_NEW_SYN_RECV = 12;

/* The holders of one address family; false when the dump failed. */
bool dump_family(int fd, int family, std::vector<port_holder> *out)
{
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } rq{};
    rq.nlh.nlmsg_len = sizeof(rq);
    rq.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    rq.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    rq.nlh.nlmsg_seq = static_cast<uint32_t>(family);
    rq.req.sdiag_family = static_cast<uint8_t>(family);
    rq.req.sdiag_protocol = IPPROTO_TCP;
    rq.req.idiag_states = ~0u;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &rq, sizeof(rq), 0, reinterpret_cast<sockaddr *>(&kernel), sizeof(kernel)) !=
        static_cast<ssize_t>(sizeof(rq)))
        return false;
    alignas(nlmsghdr) static char buf[64 * 1024];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        auto len = static_cast<unsigned int>(n);
        for (auto *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_type == NLMSG_DONE)
                return true;
            if (h->nlmsg_type == NLMSG_ERROR)
                return false;
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;
            const auto *m = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
            /* A connection in TIME_WAIT is over, and a half-open one is its
             * listener's; neither records a user of its own. */
            if (m->idiag_state == TCP_STATE_TIME_WAIT || m->idiag_state == TCP_STATE_NEW_SYN_RECV)
                continue;
            port_holder p{0, ntohs(m->id.idiag_sport), m->idiag_uid};
            if (family == AF_INET) {
                p.addr = m->id.idiag_src[0];
            } else {
                /* IPv6: the wildcard may take IPv4 traffic (dual stack), a
                 * v4-mapped address does; any other address does not. An
                 * IPv6-only wildcard is counted too: taking a port as held
                 * wrongly costs a reset, the other way round a stranger's
                 * connection. */
                const uint32_t *a = m->id.idiag_src;
                if (a[0] != 0 || a[1] != 0)
                    continue;
                if (a[2] == 0 && a[3] == 0)
                    p.addr = 0;
                else if (a[2] == htonl(0xffff))
                    p.addr = a[3];
                else
                    continue;
            }
            out->push_back(p);
        }
    }
}

}  // namespace

int kernel_tcp_holders(std::vector<port_holder> *out)
{
    out->clear();
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return -1;
    bool ok = dump_family(fd, AF_INET, out) && dump_family(fd, AF_INET6, out);
    close(fd);
    return ok ? 0 : -1;
}

int unprivileged_port_start()
{
    int fd = open("/proc/sys/net/ipv4/ip_unprivileged_port_start", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 1024;
    char buf[16] = {};
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0)
        return 1024;
    char *end;
    long v = strtol(buf, &end, 10);
    return end == buf || v < 0 || v > 65536 ? 1024 : static_cast<int>(v);
}

}  // namespace qelagent
