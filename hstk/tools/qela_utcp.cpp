/*
 * qela_utcp.cpp - one TCP reset on the wire, from an address of this host.
 */
#include "tools/qela_utcp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tools/qel_agent.h"

namespace qelagent {

namespace {

constexpr size_t IP_HLEN = 20;
constexpr size_t TCP_HLEN = 20;
static_assert(IP_HLEN + TCP_HLEN == RST_LEN);

void put16(unsigned char *p, uint16_t v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

void put32(unsigned char *p, uint32_t v)
{
    put16(p, static_cast<uint16_t>(v >> 16));
    put16(p + 2, static_cast<uint16_t>(v));
}

}  // namespace

uint32_t cksum_add(uint32_t sum, const void *data, size_t len)
{
    const auto *p = static_cast<const unsigned char *>(data);
    for (; len > 1; p += 2, len -= 2)
        sum += static_cast<uint32_t>(p[0] << 8 | p[1]);
    if (len)
        sum += static_cast<uint32_t>(p[0] << 8);
    return sum;
}

uint16_t cksum_fold(uint32_t sum)
{
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

void build_rst(uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport, uint32_t seq,
               unsigned char out[RST_LEN])
{
    memset(out, 0, RST_LEN);
    unsigned char *ip = out;
    ip[0] = 0x45;
    put16(ip + 2, RST_LEN);
    put16(ip + 6, 0x4000); /* DF */
    ip[8] = 64;
    ip[9] = IPPROTO_TCP;
    memcpy(ip + 12, &saddr, 4);
    memcpy(ip + 16, &daddr, 4);
    put16(ip + 10, static_cast<uint16_t>(~cksum_fold(cksum_add(0, ip, IP_HLEN))));

    unsigned char *tcp = out + IP_HLEN;
    memcpy(tcp, &sport, 2);
    memcpy(tcp + 2, &dport, 2);
    put32(tcp + 4, seq);
    tcp[12] = 5 << 4;
    tcp[13] = 0x04; /* RST */
    unsigned char pseudo[12] = {};
    memcpy(pseudo, &saddr, 4);
    memcpy(pseudo + 4, &daddr, 4);
    pseudo[9] = IPPROTO_TCP;
    put16(pseudo + 10, TCP_HLEN);
    uint32_t sum = cksum_add(cksum_add(0, pseudo, sizeof(pseudo)), tcp, TCP_HLEN);
    put16(tcp + 16, static_cast<uint16_t>(~cksum_fold(sum)));
}

std::vector<uint32_t> own_addresses()
{
    std::vector<uint32_t> out;
    ifaddrs *list;
    if (getifaddrs(&list) != 0) {
        agent_log(1, "unable to list this host's addresses\n");
        return out;
    }
    for (ifaddrs *a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET)
            out.push_back(reinterpret_cast<sockaddr_in *>(a->ifa_addr)->sin_addr.s_addr);
    }
    freeifaddrs(list);
    return out;
}

int send_rst(uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport, uint32_t seq)
{
    unsigned char pkt[RST_LEN];
    build_rst(saddr, daddr, sport, dport, seq, pkt);
    int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        agent_log(1, "unable to open raw tcp socket\n");
        return -1;
    }
    int on = 1;
    if (setsockopt(fd, IPPROTO_IP, IP_HDRINCL, &on, sizeof(on)) != 0) {
        agent_log(1, "unable to set IP_HDRINCL\n");
        close(fd);
        return -1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = dport;
    to.sin_addr.s_addr = daddr;
    int rc = 0;
    if (sendto(fd, pkt, sizeof(pkt), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)) !=
        static_cast<ssize_t>(sizeof(pkt))) {
        int e = errno;
        char dst[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &daddr, dst, sizeof(dst));
        agent_log(1, "unable to send reset to %s:%u: %s\n", dst, ntohs(dport), strerror(e));
        rc = -1;
    }
    close(fd);
    return rc;
}

}  // namespace qelagent
