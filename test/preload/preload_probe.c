/*
 * preload_probe - an ordinary socket program, written without the library
 * in mind, that checks what it sees when it runs under qelrun: each mode
 * prints "FAIL ..." for every check that does not hold and exits 1 then,
 * else prints "ok" and exits 0. It waits only in receive calls.
 *
 *   preload_probe io PEER_IP ECHO_PORT SERVICE_PORT
 *       data calls against a UDP echo on the peer (which answers every
 *       datagram to its source), control and descriptor calls, exempt
 *       destinations (the host itself, SERVICE_PORT < 1024 on the peer),
 *       IPv6 sockets on IPv4-mapped addresses, the fortified poll
 *   preload_probe signal signal|sigaction|restart|siginfo
 *       a receive blocked on an accelerated socket and a timer signal
 *   preload_probe dispositions
 *       what signal and sigaction report and install
 *   preload_probe fork | exec | exec-child FD PORT
 *   preload_probe unaccel
 *       sockets that must stay on the kernel behave as on the kernel
 *   preload_probe mcastif PEER_IP ECHO_PORT ALT_IP GROUP GROUP_PORT
 *       a bound, connected group member moved to another adapter address
 *       with IP_MULTICAST_IF keeps its peer and its group
 *   preload_probe threads
 *       the stack's threads run with most signals blocked, main does not
 *   preload_probe portrange LOW-PORT HIGH-PORT (under QEL_IP_PORTRANGE)
 *   preload_probe burst PEER_IP ECHO_PORT ROUNDS BURST
 *       rounds of BURST sends to the echo and as many receives, in
 *       measure_burst (the benchmark counts instructions there)
 *   preload_probe endpoints PEER_IP ECHO_PORT COUNT
 *       COUNT UDP sockets bound at once: each holds an adapter endpoint
 *       while the board has one for it, the rest stay on the kernel, and
 *       every one of them reaches the echo
 *   preload_probe overflow
 *       a fortified receive whose length exceeds its buffer (must abort)
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "probe_util.h"

ssize_t __recv_chk(int fd, void *buf, size_t len, size_t buflen, int flags);
ssize_t __recvfrom_chk(int fd, void *buf, size_t len, size_t buflen, int flags, struct sockaddr *from,
                       socklen_t *fromlen);
ssize_t __read_chk(int fd, void *buf, size_t nbytes, size_t buflen);
int __poll_chk(struct pollfd *fds, nfds_t nfds, int timeout, size_t fdslen);

static int on_kernel(int fd)
{
    return under_library() ? accel_mode(fd) == 0 : 1;
}

/* An IPv4 address in its IPv4-mapped IPv6 form (::ffff:a.b.c.d). */
static struct sockaddr_in6 mapped_of(const char *ip, int port)
{
    struct sockaddr_in6 a;
    memset(&a, 0, sizeof(a));
    a.sin6_family = AF_INET6;
    a.sin6_port = htons((uint16_t)port);
    a.sin6_addr.s6_addr[10] = 0xff;
    a.sin6_addr.s6_addr[11] = 0xff;
    inet_pton(AF_INET, ip, &a.sin6_addr.s6_addr[12]);
    return a;
}

static int port_of(int fd)
{
    struct sockaddr_in a;
    socklen_t len = sizeof(a);
    if (getsockname(fd, (struct sockaddr *)&a, &len) != 0)
        return -1;
    return ntohs(a.sin_port);
}

static int finish(void)
{
    if (failures != 0) {
        printf("%d checks failed\n", failures);
        return 1;
    }
    printf("ok\n");
    return 0;
}

/* ---- io ---- */

struct io_env {
    const char *peer_ip;
    int echo_port;
    int service_port;
    struct sockaddr_in echo;
};

/* One datagram to the echo and its answer through recvfrom. */
static void echo_roundtrip(int fd, const struct io_env *env, const char *text)
{
    ssize_t n = sendto(fd, text, strlen(text), 0, (const struct sockaddr *)&env->echo, sizeof(env->echo));
    CHECK(n == (ssize_t)strlen(text), "sendto %s: %zd", text, n);
    char buf[256];
    struct sockaddr_in from;
    socklen_t fromlen = sizeof(from);
    n = recvfrom(fd, buf, sizeof(buf), 0, (struct sockaddr *)&from, &fromlen);
    CHECK(n == (ssize_t)strlen(text) && memcmp(buf, text, (size_t)n) == 0, "echo of %s: %zd", text, n);
    CHECK(fromlen == sizeof(from) && from.sin_addr.s_addr == env->echo.sin_addr.s_addr &&
              from.sin_port == env->echo.sin_port,
          "source of the echo of %s", text);
}

static void io_data_calls(const struct io_env *env)
{
    int s = udp_socket();
    CHECK(s >= 0 && accel_mode(s) == 1, "new UDP socket on the adapter: mode %d", accel_mode(s));
    int on = 1;
    CHECK(setsockopt(s, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) == 0, "IP_PKTINFO");
    struct sockaddr_in any = addr_of("0.0.0.0", 0);
    CHECK(bind(s, (struct sockaddr *)&any, sizeof(any)) == 0, "bind 0.0.0.0:0");
    CHECK(bind(s, (struct sockaddr *)&any, sizeof(any)) == -1 && errno == EINVAL, "second bind");
    struct sockaddr_in local;
    socklen_t llen = sizeof(local);
    CHECK(getsockname(s, (struct sockaddr *)&local, &llen) == 0 && local.sin_addr.s_addr == 0 &&
              local.sin_port != 0,
          "getsockname after a wildcard bind: the wildcard and the port the library chose");
    CHECK(accel_mode(s) == 1, "bound socket still on the adapter");

    /* The first exchange resolves the peer; after it the dut kernel sees
     * none of the socket's datagrams. */
    echo_roundtrip(s, env, "first");
    long in0 = udp_counter("InDatagrams"), out0 = udp_counter("OutDatagrams");
    for (int i = 0; i < 20; i++)
        echo_roundtrip(s, env, "bypass");
    CHECK(udp_counter("InDatagrams") == in0 && udp_counter("OutDatagrams") == out0,
          "dut kernel UDP counters moved with accelerated datagrams: in %ld->%ld out %ld->%ld", in0,
          udp_counter("InDatagrams"), out0, udp_counter("OutDatagrams"));

    /* recvmsg with IP_PKTINFO: the datagram's destination, interface 0. */
    const char *dut_ip = getenv("QEL_IP_ADDRESS");
    CHECK(sendto(s, "pktinfo", 7, 0, (const struct sockaddr *)&env->echo, sizeof(env->echo)) == 7, "send");
    char buf[256];
    union {
        char raw[CMSG_SPACE(sizeof(struct in_pktinfo))];
        struct cmsghdr align;
    } ctl;
    struct iovec iov = {buf, sizeof(buf)};
    struct sockaddr_in from;
    struct msghdr msg = {&from, sizeof(from), &iov, 1, ctl.raw, sizeof(ctl.raw), 0};
    ssize_t n = recvmsg(s, &msg, 0);
    CHECK(n == 7 && memcmp(buf, "pktinfo", 7) == 0, "recvmsg: %zd", n);
    struct cmsghdr *cm = CMSG_FIRSTHDR(&msg);
    CHECK(cm != NULL && cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO, "IP_PKTINFO message");
    if (cm != NULL && cm->cmsg_type == IP_PKTINFO) {
        struct in_pktinfo pi;
        memcpy(&pi, CMSG_DATA(cm), sizeof(pi));
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &pi.ipi_addr, text, sizeof(text));
        CHECK(pi.ipi_ifindex == 0 && dut_ip != NULL && strcmp(text, dut_ip) == 0 && pi.ipi_spec_dst.s_addr == 0,
              "in_pktinfo: ifindex %d, destination %s", pi.ipi_ifindex, text);
    }
    CHECK(msg.msg_namelen == sizeof(from) && from.sin_port == env->echo.sin_port, "recvmsg source");

    /* A control buffer too short for the message: MSG_CTRUNC. */
    CHECK(sendto(s, "short", 5, 0, (const struct sockaddr *)&env->echo, sizeof(env->echo)) == 5, "send");
    char small[12];
    struct msghdr m2 = {NULL, 0, &iov, 1, small, sizeof(small), 0};
    CHECK(recvmsg(s, &m2, 0) == 5 && (m2.msg_flags & MSG_CTRUNC), "12-byte control buffer: MSG_CTRUNC");
    on = 0;
    setsockopt(s, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));

    /* sendmsg of three vectors, readv into 4 + 4 + 8 bytes. */
    struct iovec out[3] = {{"0123", 4}, {"4567", 4}, {"89", 2}};
    struct sockaddr_in dst = env->echo;
    struct msghdr sm = {&dst, sizeof(dst), out, 3, NULL, 0, 0};
    CHECK(sendmsg(s, &sm, 0) == 10, "sendmsg of three vectors");
    char a[4], b[4], c8[8];
    memset(c8, 'x', sizeof(c8));
    struct iovec in[3] = {{a, 4}, {b, 4}, {c8, 8}};
    CHECK(readv(s, in, 3) == 10 && memcmp(a, "0123", 4) == 0 && memcmp(b, "4567", 4) == 0 &&
              memcmp(c8, "89xxxxxx", 8) == 0,
          "readv over 4+4+8");

    /* A datagram longer than the buffer: the bytes delivered are counted,
     * the source is cut to a short address buffer, and recvmsg says so. */
    CHECK(sendto(s, "0123456789", 10, 0, (const struct sockaddr *)&env->echo, sizeof(env->echo)) == 10, "send");
    char four[4];
    char shortaddr[8];
    socklen_t shortlen = sizeof(shortaddr);
    n = recvfrom(s, four, sizeof(four), 0, (struct sockaddr *)shortaddr, &shortlen);
    CHECK(n == 4 && memcmp(four, "0123", 4) == 0, "cut datagram: %zd bytes", n);
    CHECK(shortlen == sizeof(struct sockaddr_in), "short address buffer: full length %u reported", shortlen);
    CHECK(sendto(s, "0123456789", 10, 0, (const struct sockaddr *)&env->echo, sizeof(env->echo)) == 10, "send");
    struct iovec iv4 = {four, sizeof(four)};
    struct msghdr m4 = {NULL, 0, &iv4, 1, NULL, 0, 0};
    n = recvmsg(s, &m4, 0);
    CHECK(n == 4 && (m4.msg_flags & MSG_TRUNC), "recvmsg of a cut datagram: %zd, flags %x", n, m4.msg_flags);

    /* recvmmsg: three blocking receives, then MSG_WAITFORONE. */
    for (int i = 0; i < 3; i++)
        sendto(s, "mm", 2, 0, (const struct sockaddr *)&env->echo, sizeof(env->echo));
    char mbuf[4][16];
    struct iovec miov[4];
    struct mmsghdr mm[4];
    memset(mm, 0, sizeof(mm));
    for (int i = 0; i < 4; i++) {
        miov[i].iov_base = mbuf[i];
        miov[i].iov_len = sizeof(mbuf[i]);
        mm[i].msg_hdr.msg_iov = &miov[i];
        mm[i].msg_hdr.msg_iovlen = 1;
    }
    CHECK(recvmmsg(s, mm, 3, 0, NULL) == 3 && mm[0].msg_len == 2 && mm[2].msg_len == 2, "recvmmsg of 3");
    for (int i = 0; i < 2; i++)
        sendto(s, "wf", 2, 0, (const struct sockaddr *)&env->echo, sizeof(env->echo));
    int got = 0;
    while (got < 2) {
        int r = recvmmsg(s, mm, 4, MSG_WAITFORONE, NULL);
        CHECK(r >= 1 && r <= 2 - got, "recvmmsg MSG_WAITFORONE: %d with %d outstanding", r, 2 - got);
        if (r < 1)
            break;
        got += r;
    }

    /* The fortified entries within their buffers. */
    sendto(s, "chk", 3, 0, (const struct sockaddr *)&env->echo, sizeof(env->echo));
    CHECK(__recv_chk(s, buf, 3, sizeof(buf), 0) == 3, "__recv_chk");
    sendto(s, "chk", 3, 0, (const struct sockaddr *)&env->echo, sizeof(env->echo));
    socklen_t fl = sizeof(from);
    CHECK(__recvfrom_chk(s, buf, 3, sizeof(buf), 0, (struct sockaddr *)&from, &fl) == 3 &&
              from.sin_port == env->echo.sin_port,
          "__recvfrom_chk");
    sendto(s, "chk", 3, 0, (const struct sockaddr *)&env->echo, sizeof(env->echo));
    CHECK(__read_chk(s, buf, 3, sizeof(buf)) == 3, "__read_chk");

    /* Non-blocking through fcntl64 and fcntl, and through FIONBIO. */
    int fls = fcntl64(s, F_GETFL);
    CHECK(fcntl64(s, F_SETFL, fls | O_NONBLOCK) == 0 && (fcntl(s, F_GETFL) & O_NONBLOCK), "fcntl64 O_NONBLOCK");
    CHECK(recvfrom(s, buf, sizeof(buf), 0, NULL, NULL) == -1 && errno == EAGAIN, "non-blocking empty receive");
    CHECK(recvmmsg(s, mm, 4, 0, NULL) == -1 && errno == EAGAIN, "non-blocking empty recvmmsg");
    CHECK(fcntl(s, F_SETFL, fls) == 0 && !(fcntl64(s, F_GETFL) & O_NONBLOCK), "fcntl back to blocking");
    int nb = 1;
    CHECK(ioctl(s, FIONBIO, &nb) == 0, "FIONBIO");
    CHECK(read(s, buf, sizeof(buf)) == -1 && errno == EAGAIN, "FIONBIO: empty read");
    nb = 0;
    ioctl(s, FIONBIO, &nb);

    /* Sends without a destination need a connected socket. */
    CHECK(send(s, "x", 1, 0) == -1 && errno == ENOTCONN, "send before connect");
    CHECK(write(s, "x", 1) == -1 && errno == ENOTCONN, "write before connect");
    CHECK(connect(s, (const struct sockaddr *)&env->echo, sizeof(env->echo)) == 0, "connect");
    struct sockaddr_in peer;
    socklen_t plen = sizeof(peer);
    CHECK(getpeername(s, (struct sockaddr *)&peer, &plen) == 0 && peer.sin_port == env->echo.sin_port,
          "getpeername");
    CHECK(send(s, "conn", 4, 0) == 4 && recv(s, buf, sizeof(buf), 0) == 4, "send/recv connected");
    CHECK(write(s, "wr", 2) == 2 && read(s, buf, sizeof(buf)) == 2, "write/read connected");
    struct iovec wv[2] = {{"ab", 2}, {"cd", 2}};
    CHECK(writev(s, wv, 2) == 4 && recv(s, buf, sizeof(buf), 0) == 4 && memcmp(buf, "abcd", 4) == 0, "writev");
    CHECK(connect(s, (const struct sockaddr *)&env->echo, sizeof(env->echo)) == -1 && errno == EISCONN,
          "second connect");
    CHECK(accel_mode(s) == 1, "connected socket on the adapter");
    close(s);
}

/* One datagram through the echo with a timestamp option on: the control
 * message carries the adapter's receive time on the host clock. */
static void check_timestamp(int s, int opt, const struct io_env *env)
{
    CHECK(sendto(s, "stamp", 5, 0, (const struct sockaddr *)&env->echo, sizeof(env->echo)) == 5, "send");
    char buf[16];
    struct iovec iov = {buf, sizeof(buf)};
    union {
        char raw[CMSG_SPACE(sizeof(struct timespec))];
        struct cmsghdr align;
    } ctl;
    struct msghdr m = {NULL, 0, &iov, 1, ctl.raw, sizeof(ctl.raw), 0};
    CHECK(recvmsg(s, &m, 0) == 5, "recvmsg with timestamps");
    struct cmsghdr *c = CMSG_FIRSTHDR(&m);
    int want = opt == SO_TIMESTAMP ? SCM_TIMESTAMP : SCM_TIMESTAMPNS;
    CHECK(c != NULL && c->cmsg_level == SOL_SOCKET && c->cmsg_type == want, "timestamp message %d", want);
    if (c == NULL || c->cmsg_type != want)
        return;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    double t;
    if (opt == SO_TIMESTAMP) {
        struct timeval tv;
        memcpy(&tv, CMSG_DATA(c), sizeof(tv));
        t = (double)tv.tv_sec + (double)tv.tv_usec / 1e6;
    } else {
        struct timespec ts;
        memcpy(&ts, CMSG_DATA(c), sizeof(ts));
        t = (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
    }
    double age = (double)now.tv_sec + (double)now.tv_nsec / 1e9 - t;
    CHECK(age >= 0 && age < 60, "option %d: receive time %.6f is %.3f s before now", opt, t, age);
}

static void io_timestamps(const struct io_env *env)
{
    const struct {
        int opt;
        int before_bind;
    } cases[] = {{SO_TIMESTAMPNS, 0}, {SO_TIMESTAMP, 0}, {SO_TIMESTAMP, 1}, {SO_TIMESTAMPNS, 1}};
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        int s = udp_socket();
        int on = 1;
        struct sockaddr_in any = addr_of("0.0.0.0", 0);
        if (cases[i].before_bind)
            CHECK(setsockopt(s, SOL_SOCKET, cases[i].opt, &on, sizeof(on)) == 0, "option before bind");
        CHECK(bind(s, (struct sockaddr *)&any, sizeof(any)) == 0, "bind");
        if (!cases[i].before_bind)
            CHECK(setsockopt(s, SOL_SOCKET, cases[i].opt, &on, sizeof(on)) == 0, "option after bind");
        check_timestamp(s, cases[i].opt, env);
        close(s);
    }
}

/* Calls whose plain reading would be wrong, and what they do instead. */
static void io_sound_forms(const struct io_env *env)
{
    char buf[64];
    /* Unicast datagrams leave with the usual TTL; the echo reports it. */
    int s = udp_socket();
    CHECK(sendto(s, "ttl?", 4, 0, (const struct sockaddr *)&env->echo, sizeof(env->echo)) == 4, "send");
    ssize_t n = recv(s, buf, sizeof(buf) - 1, 0);
    buf[n > 0 ? n : 0] = 0;
    CHECK(strcmp(buf, "64") == 0, "TTL seen by the peer: %s", buf);

    /* UDP has nothing to listen or accept with, and says so. */
    CHECK(listen(s, 5) == -1 && errno == EOPNOTSUPP, "listen on UDP");
    CHECK(accept(s, NULL, NULL) == -1 && errno == EOPNOTSUPP, "accept on UDP");
    CHECK(shutdown(s, SHUT_RDWR) == -1 && errno == ENOTCONN, "shutdown before connect");

    /* FIONREAD: nothing waiting answers 0 at once, a datagram its length. */
    int avail = -1;
    CHECK(ioctl(s, FIONREAD, &avail) == 0 && avail == 0, "FIONREAD with nothing waiting: %d", avail);
    CHECK(sendto(s, "12345", 5, 0, (const struct sockaddr *)&env->echo, sizeof(env->echo)) == 5, "send");
    for (avail = 0; avail == 0;)
        CHECK(ioctl(s, FIONREAD, &avail) == 0, "FIONREAD");
    CHECK(avail == 5, "FIONREAD of a waiting datagram: %d", avail);
    CHECK(recv(s, buf, sizeof(buf), 0) == 5, "recv");

    /* A duplicate's number goes back to the kernel at its close. */
    int d = dup(s);
    CHECK(close(d) == 0 && fcntl(d, F_GETFD) == -1 && errno == EBADF, "closed duplicate still open");
    close(s);

    /* A non-blocking connect has nothing in progress: it is done at once. */
    int c = udp_socket();
    int fl = fcntl(c, F_GETFL);
    fcntl(c, F_SETFL, fl | O_NONBLOCK);
    CHECK(connect(c, (const struct sockaddr *)&env->echo, sizeof(env->echo)) == 0, "non-blocking connect");
    CHECK(send(c, "nb", 2, 0) == 2, "send right after a non-blocking connect");
    fcntl(c, F_SETFL, fl);
    CHECK(recv(c, buf, sizeof(buf), 0) == 2, "its echo");
    CHECK(shutdown(c, SHUT_WR) == 0, "shutdown when connected");
    close(c);

    /* Numbers from 4096 up: a pipe works as ever, and an accelerated
     * socket moved there stays accelerated. */
    int p[2];
    CHECK(pipe(p) == 0, "pipe");
    struct rlimit rl;
    int room = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur > 5002;
    int hi = fcntl(p[1], F_DUPFD, 5000);
    CHECK(hi >= 5000 || !room, "F_DUPFD above 4095");
    if (hi >= 0) {
        CHECK(write(hi, "hi", 2) == 2 && read(p[0], buf, sizeof(buf)) == 2, "pipe above 4095");
        CHECK(close(hi) == 0, "close above 4095");
        int a = udp_socket();
        CHECK(sendto(a, "lo", 2, 0, (const struct sockaddr *)&env->echo, sizeof(env->echo)) == 2 &&
                  recv(a, buf, sizeof(buf), 0) == 2 && accel_mode(a) == 1,
              "accelerated socket below 4096");
        CHECK(dup2(a, 5001) == 5001 && accel_mode(5001) == 1, "accelerated socket dup2'd above 4095");
        CHECK(sendto(5001, "hi", 2, 0, (const struct sockaddr *)&env->echo, sizeof(env->echo)) == 2 &&
                  recv(5001, buf, sizeof(buf), 0) == 2,
              "round trip through the number above 4095");
        close(5001);
        int k = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        CHECK(dup2(k, 5002) == 5002 && accel_mode(5002) == 0, "kernel socket dup2'd above 4095");
        close(5002);
        close(k);
        close(a);
    }
    close(p[0]);
    close(p[1]);
}

static void io_exempt(const struct io_env *env)
{
    /* The host itself: loopback, through the kernel; the socket stays on
     * the adapter. */
    int rx = udp_socket();
    struct sockaddr_in lo = addr_of("127.0.0.1", 0);
    CHECK(bind(rx, (struct sockaddr *)&lo, sizeof(lo)) == 0, "bind 127.0.0.1");
    CHECK(accel_mode(rx) == 0, "a loopback socket is the kernel's");
    lo.sin_port = htons((uint16_t)port_of(rx));
    int s = udp_socket();
    CHECK(sendto(s, "lo", 2, 0, (struct sockaddr *)&lo, sizeof(lo)) == 2, "sendto 127.0.0.1");
    char buf[16];
    CHECK(recv(rx, buf, sizeof(buf), 0) == 2, "loopback datagram arrived");
    CHECK(accel_mode(s) == 1, "sender stays on the adapter after a loopback send");

    /* A service port on the peer: through the dut kernel. */
    struct sockaddr_in svc = addr_of(env->peer_ip, env->service_port);
    long out0 = udp_counter("OutDatagrams");
    CHECK(sendto(s, "svc", 3, 0, (struct sockaddr *)&svc, sizeof(svc)) == 3, "sendto service port");
    CHECK(udp_counter("OutDatagrams") >= out0 + 1, "service-port datagram left through the dut kernel");
    CHECK(accel_mode(s) == 1, "sender stays on the adapter after a service-port send");
    close(s);
    close(rx);
}

static void io_descriptors(const struct io_env *env)
{
    int s = udp_socket();
    struct sockaddr_in any = addr_of("0.0.0.0", 0);
    bind(s, (struct sockaddr *)&any, sizeof(any));
    echo_roundtrip(s, env, "dup0");

    int d = dup(s);
    CHECK(d >= 0 && accel_mode(d) == 1, "dup shares the accelerated socket");
    CHECK(close(s) == 0, "close the first descriptor");
    echo_roundtrip(d, env, "after close of the first");
    CHECK(dup2(d, d) == d && accel_mode(d) == 1, "dup2 onto itself");
    CHECK(dup3(d, d, 0) == -1 && errno == EINVAL, "dup3 onto itself");
    int e = udp_socket();
    int target = e;
    CHECK(dup2(d, target) == target && accel_mode(target) == 1, "dup2 over another accelerated socket");
    echo_roundtrip(target, env, "through dup2");
    int t3 = dup(d);
    close(t3);
    CHECK(dup3(d, t3, O_CLOEXEC) == t3 && accel_mode(t3) == 1, "dup3 of an accelerated socket");
    close(t3);
    close(target);
    close(d);

    /* dup3 of a kernel socket honours O_CLOEXEC. */
    int k = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    CHECK(accel_mode(k) == 0, "SOCK_NONBLOCK socket on the kernel");
    int k2 = dup(k);
    close(k2);
    CHECK(dup3(k, k2, O_CLOEXEC) == k2 && (fcntl(k2, F_GETFD) & FD_CLOEXEC), "dup3 O_CLOEXEC on a kernel socket");
    close(k2);
    close(k);

    /* Closed numbers are reused by fresh sockets with fresh state. */
    int r1 = udp_socket();
    close(r1);
    int r2 = udp_socket();
    CHECK(r2 == r1 && accel_mode(r2) == 1, "reused number is a new accelerated socket");
    CHECK(bind(r2, (struct sockaddr *)&any, sizeof(any)) == 0, "the reused socket binds afresh");
    echo_roundtrip(r2, env, "reused");
    close(r2);

    /* The adapter clock through the private ioctl. */
    int c = udp_socket();
    unsigned long long ticks[3] = {0, 0, 0};
    CHECK(ioctl(c, 0x5465, ticks) == 0 && ticks[1] != 0, "NIC time on an accelerated socket");
    close(c);
}

/* An address reported to an IPv6 socket: full length, IPv6 family, the
 * mapped address wanted, and the wanted port (any but 0 when it is 0). */
static int is_mapped(const struct sockaddr_in6 *got, socklen_t len, const struct sockaddr_in6 *want)
{
    return len == sizeof(*got) && got->sin6_family == AF_INET6 &&
           memcmp(&got->sin6_addr, &want->sin6_addr, sizeof(got->sin6_addr)) == 0 &&
           (want->sin6_port != 0 ? got->sin6_port == want->sin6_port : got->sin6_port != 0);
}

/* IPv6 sockets on IPv4-mapped addresses are carried as IPv4 on the
 * adapter and see every address in the mapped form; the peer (an IPv4
 * socket) gets plain IPv4 datagrams. Bound to the adapter's mapped
 * address, and unbound (bound by the first send). */
static void io_mapped(const struct io_env *env)
{
    const char *dut_ip = getenv("QEL_IP_ADDRESS");
    struct sockaddr_in6 echo = mapped_of(env->peer_ip, env->echo_port);
    struct sockaddr_in6 self = mapped_of(dut_ip != NULL ? dut_ip : "0.0.0.0", 0);
    for (int bound = 1; bound >= 0; bound--) {
        int s = socket(AF_INET6, SOCK_DGRAM, 0);
        struct timeval limit = {10, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        if (bound)
            CHECK(bind(s, (struct sockaddr *)&self, sizeof(self)) == 0, "bind the adapter's mapped address");
        CHECK(accel_mode(s) == 1, "bound %d: IPv6 socket on the adapter: mode %d", bound, accel_mode(s));

        char buf[64];
        struct sockaddr_in6 from;
        socklen_t fl;
        long in0 = 0, out0 = 0;
        for (int i = 0, bad = 0; i < 21 && !bad; i++) {
            /* The first exchange resolves the peer and binds the unbound socket. */
            if (i == 1) {
                in0 = udp_counter("InDatagrams");
                out0 = udp_counter("OutDatagrams");
            }
            CHECK(sendto(s, "six", 3, 0, (struct sockaddr *)&echo, sizeof(echo)) == 3, "bound %d: sendto", bound);
            memset(&from, 0, sizeof(from));
            fl = sizeof(from);
            ssize_t n = recvfrom(s, buf, sizeof(buf), 0, (struct sockaddr *)&from, &fl);
            bad = n != 3 || memcmp(buf, "six", 3) != 0 || !is_mapped(&from, fl, &echo);
            CHECK(!bad, "bound %d: echo %d: %zd bytes, source family %d length %u in the mapped form", bound, i, n,
                  from.sin6_family, fl);
        }
        CHECK(udp_counter("InDatagrams") == in0 && udp_counter("OutDatagrams") == out0,
              "bound %d: dut kernel UDP counters moved: in %ld->%ld out %ld->%ld", bound, in0,
              udp_counter("InDatagrams"), out0, udp_counter("OutDatagrams"));

        struct sockaddr_in6 local;
        socklen_t ll = sizeof(local);
        CHECK(getsockname(s, (struct sockaddr *)&local, &ll) == 0 &&
                  (bound ? is_mapped(&local, ll, &self) : ll == sizeof(local) && local.sin6_family == AF_INET6),
              "bound %d: getsockname in the mapped form", bound);

        /* The peer read it from an IPv4 header. */
        CHECK(sendto(s, "ttl?", 4, 0, (struct sockaddr *)&echo, sizeof(echo)) == 4, "send");
        ssize_t n = recv(s, buf, sizeof(buf) - 1, 0);
        buf[n > 0 ? n : 0] = 0;
        CHECK(strcmp(buf, "64") == 0, "bound %d: IPv4 TTL seen by the peer: %s", bound, buf);

        CHECK(sendto(s, "msg", 3, 0, (struct sockaddr *)&echo, sizeof(echo)) == 3, "send");
        struct iovec iov = {buf, sizeof(buf)};
        memset(&from, 0, sizeof(from));
        struct msghdr m = {&from, sizeof(from), &iov, 1, NULL, 0, 0};
        CHECK(recvmsg(s, &m, 0) == 3 && is_mapped(&from, m.msg_namelen, &echo),
              "bound %d: recvmsg source in the mapped form", bound);

        CHECK(connect(s, (struct sockaddr *)&echo, sizeof(echo)) == 0, "bound %d: connect", bound);
        struct sockaddr_in6 peer;
        socklen_t pl = sizeof(peer);
        CHECK(getpeername(s, (struct sockaddr *)&peer, &pl) == 0 && is_mapped(&peer, pl, &echo),
              "bound %d: getpeername in the mapped form", bound);
        CHECK(send(s, "conn", 4, 0) == 4 && recv(s, buf, sizeof(buf), 0) == 4, "bound %d: connected", bound);
        CHECK(accel_mode(s) == 1, "bound %d: still on the adapter", bound);
        close(s);
    }
}

/* The fortified poll answers as poll does, for a kernel descriptor and an
 * accelerated socket alike. */
static void io_poll_chk(void)
{
    int p[2];
    CHECK(pipe(p) == 0 && write(p[1], "x", 1) == 1, "pipe");
    int s = udp_socket();
    struct sockaddr_in any = addr_of("0.0.0.0", 0);
    CHECK(bind(s, (struct sockaddr *)&any, sizeof(any)) == 0 && accel_mode(s) == 1, "bound on the adapter");
    struct pollfd plain[3] = {{p[0], POLLIN, 0}, {p[1], POLLIN, 0}, {s, POLLIN | POLLOUT, 0}};
    struct pollfd chk[3];
    memcpy(chk, plain, sizeof(chk));
    int r = poll(plain, 3, 0);
    CHECK(r == 2 && plain[0].revents == POLLIN && plain[1].revents == 0 && plain[2].revents == POLLOUT,
          "poll: %d, revents %x %x %x", r, plain[0].revents, plain[1].revents, plain[2].revents);
    int rc = __poll_chk(chk, 3, 0, sizeof(chk));
    CHECK(rc == r && chk[0].revents == plain[0].revents && chk[1].revents == plain[1].revents &&
              chk[2].revents == plain[2].revents,
          "__poll_chk: %d, revents %x %x %x", rc, chk[0].revents, chk[1].revents, chk[2].revents);
    close(s);
    close(p[0]);
    close(p[1]);
}

/* The echo of PEER_IP ECHO_PORT (argv[2], argv[3]). */
static struct io_env echo_env(char **argv)
{
    struct io_env env;
    env.peer_ip = argv[2];
    env.echo_port = atoi(argv[3]);
    env.service_port = 0;
    env.echo = addr_of(env.peer_ip, env.echo_port);
    return env;
}

static int mode_io(int argc, char **argv)
{
    if (argc < 5)
        return 2;
    struct io_env env = echo_env(argv);
    env.service_port = atoi(argv[4]);
    io_data_calls(&env);
    io_exempt(&env);
    io_descriptors(&env);
    io_timestamps(&env);
    io_sound_forms(&env);
    io_mapped(&env);
    io_poll_chk();
    return finish();
}

/* ---- moving a connected socket to another adapter address ---- */

/* Waits for `count` datagrams on s and checks that each of `want` came. */
static void expect_datagrams(int s, const char *want[], int count, const char *when)
{
    int seen[4] = {0, 0, 0, 0};
    for (int i = 0; i < count; i++) {
        char buf[128];
        ssize_t n = recv(s, buf, sizeof(buf) - 1, 0);
        CHECK(n > 0, "%s: datagram %d", when, i);
        if (n <= 0)
            return;
        buf[n] = 0;
        for (int k = 0; k < count; k++)
            if (strcmp(buf, want[k]) == 0)
                seen[k]++;
    }
    for (int k = 0; k < count; k++)
        CHECK(seen[k] == 1, "%s: %s arrived %d times", when, want[k], seen[k]);
}

static int mode_mcastif(int argc, char **argv)
{
    if (argc < 7)
        return 2;
    struct sockaddr_in echo = addr_of(argv[2], atoi(argv[3]));
    const char *alt = argv[4];
    const char *group = argv[5];
    int gport = atoi(argv[6]);
    char ask[64];
    snprintf(ask, sizeof(ask), "mcast:%s:%d", group, gport);
    const char *want[2] = {"group-data", ask};

    int s = udp_socket();
    struct sockaddr_in any = addr_of("0.0.0.0", gport);
    CHECK(bind(s, (struct sockaddr *)&any, sizeof(any)) == 0, "bind");
    struct ip_mreq mr;
    inet_pton(AF_INET, group, &mr.imr_multiaddr);
    inet_pton(AF_INET, getenv("QEL_IP_ADDRESS"), &mr.imr_interface);
    CHECK(setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof(mr)) == 0, "join");
    CHECK(connect(s, (struct sockaddr *)&echo, sizeof(echo)) == 0, "connect");
    CHECK(send(s, ask, strlen(ask), 0) == (ssize_t)strlen(ask), "ask for a group datagram");
    expect_datagrams(s, want, 2, "before the move");

    struct in_addr iface;
    inet_pton(AF_INET, alt, &iface);
    CHECK(setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof(iface)) == 0, "IP_MULTICAST_IF");
    CHECK(accel_mode(s) == 1 && port_of(s) == gport, "still on the adapter, same port");
    /* The connected peer and the group came along. */
    CHECK(send(s, ask, strlen(ask), 0) == (ssize_t)strlen(ask), "send after the move");
    expect_datagrams(s, want, 2, "after the move");
    close(s);
    return finish();
}

/* ---- signals ---- */

static volatile sig_atomic_t handled;
static volatile sig_atomic_t info_signo;

static void on_alarm(int sig)
{
    (void)sig;
    handled++;
}

static void on_alarm_info(int sig, siginfo_t *info, void *ctx)
{
    (void)sig;
    (void)ctx;
    info_signo = info != NULL ? info->si_signo : -1;
    handled++;
}

static int mode_signal(const char *how)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sigemptyset(&sa.sa_mask);
    if (strcmp(how, "signal") == 0) {
        CHECK(signal(SIGALRM, on_alarm) != SIG_ERR, "signal");
    } else if (strcmp(how, "sigaction") == 0 || strcmp(how, "restart") == 0) {
        sa.sa_handler = on_alarm;
        sa.sa_flags = strcmp(how, "restart") == 0 ? SA_RESTART : 0;
        CHECK(sigaction(SIGALRM, &sa, NULL) == 0, "sigaction");
    } else {
        sa.sa_sigaction = on_alarm_info;
        sa.sa_flags = SA_SIGINFO;
        CHECK(sigaction(SIGALRM, &sa, NULL) == 0, "sigaction SA_SIGINFO");
    }
    int s = udp_socket();
    struct sockaddr_in any = addr_of("0.0.0.0", 0);
    CHECK(bind(s, (struct sockaddr *)&any, sizeof(any)) == 0 && accel_mode(s) == 1, "bound on the adapter");
    struct itimerval t = {{0, 0}, {0, 200000}};
    setitimer(ITIMER_REAL, &t, NULL);
    char buf[16];
    ssize_t n = recvfrom(s, buf, sizeof(buf), 0, NULL, NULL);
    CHECK(n == -1 && errno == EINTR, "blocked recvfrom ends with EINTR: %zd", n);
    CHECK(handled == 1, "handler ran %d times", (int)handled);
    if (strcmp(how, "siginfo") == 0)
        CHECK(info_signo == SIGALRM, "siginfo of the signal: %d", (int)info_signo);
    /* The mark was consumed: the next wait is not cut short. */
    CHECK(recvfrom(s, buf, sizeof(buf), MSG_DONTWAIT, NULL, NULL) == -1 && errno == EAGAIN, "no stale EINTR");
    close(s);
    return finish();
}

static volatile sig_atomic_t usr1_count;
static void on_usr1(int sig)
{
    (void)sig;
    usr1_count++;
}

static volatile sig_atomic_t toggled;
static void *toggler(void *arg)
{
    (void)arg;
    for (int i = 0; i < 20000; i++) {
        signal(SIGUSR2, on_usr1);
        signal(SIGUSR2, SIG_IGN);
    }
    toggled = 1;
    return NULL;
}

static int mode_dispositions(void)
{
    /* The application is told its own handler, never a stand-in. */
    CHECK(signal(SIGUSR1, on_usr1) != SIG_ERR, "signal");
    CHECK(signal(SIGUSR1, on_usr1) == on_usr1, "signal reports the previous handler");
    struct sigaction q;
    CHECK(sigaction(SIGUSR1, NULL, &q) == 0 && q.sa_handler == on_usr1, "sigaction query");
    raise(SIGUSR1);
    CHECK(usr1_count == 1, "handler ran once: %d", (int)usr1_count);

    /* The disposition as the kernel holds it, handed back in unchanged (as
     * a program that saved it through another door would): the handler
     * behind it still runs once per signal. */
    struct sigaction raw;
    memset(&raw, 0, sizeof(raw));
    CHECK(syscall(SYS_rt_sigaction, SIGUSR1, NULL, &raw, (size_t)8) == 0, "raw query");
    struct sigaction back;
    memset(&back, 0, sizeof(back));
    back.sa_handler = raw.sa_handler;
    sigemptyset(&back.sa_mask);
    CHECK(sigaction(SIGUSR1, &back, NULL) == 0, "hand the kernel's disposition back");
    raise(SIGUSR1);
    CHECK(usr1_count == 2, "handler behind the handed-back disposition ran once: %d", (int)usr1_count);

    /* SIG_IGN installs nothing of ours: the signal is ignored. */
    CHECK(signal(SIGUSR1, SIG_IGN) == on_usr1, "previous handler reported when ignoring");
    raise(SIGUSR1);
    CHECK(usr1_count == 2, "ignored signal reached the handler");
    CHECK(syscall(SYS_rt_sigaction, SIGUSR1, NULL, &raw, (size_t)8) == 0 && raw.sa_handler == SIG_IGN,
          "kernel disposition SIG_IGN");

    /* Out of range. */
    errno = 0;
    CHECK(signal(SIGRTMAX + 1, on_usr1) == SIG_ERR && errno == EINVAL, "signal beyond SIGRTMAX");
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_usr1;
    CHECK(sigaction(0, &sa, NULL) == -1 && errno == EINVAL, "sigaction(0)");

    /* SA_SIGINFO handlers get the signal's siginfo. */
    sa.sa_sigaction = on_alarm_info;
    sa.sa_flags = SA_SIGINFO;
    info_signo = 0;
    CHECK(sigaction(SIGUSR2, &sa, NULL) == 0, "sigaction SA_SIGINFO");
    raise(SIGUSR2);
    CHECK(info_signo == SIGUSR2, "siginfo handler saw %d", (int)info_signo);
    CHECK(sigaction(SIGUSR2, NULL, &q) == 0 && (q.sa_flags & SA_SIGINFO) && q.sa_sigaction == on_alarm_info,
          "sigaction query of a siginfo handler");

    /* Signals racing changes of disposition: whatever a proxy finds, it
     * never calls a handler that is gone. */
    signal(SIGUSR2, SIG_IGN);
    pthread_t t;
    CHECK(pthread_create(&t, NULL, toggler, NULL) == 0, "toggler");
    while (!toggled)
        kill(getpid(), SIGUSR2);
    pthread_join(t, NULL);
    return finish();
}

/* ---- fork and exec ---- */

static int bound_socket(void)
{
    int s = udp_socket();
    struct sockaddr_in any = addr_of("0.0.0.0", 0);
    CHECK(bind(s, (struct sockaddr *)&any, sizeof(any)) == 0 && accel_mode(s) == 1, "bound on the adapter");
    return s;
}

static int mode_fork(void)
{
    int s = bound_socket();
    pid_t p = fork();
    if (p == 0)
        _exit(accel_mode(s) == 1 ? 0 : 3);
    int st = 0;
    CHECK(p > 0 && waitpid(p, &st, 0) == p && WIFEXITED(st) && WEXITSTATUS(st) == 0, "child status %x", st);
    close(s);
    return finish();
}

static int mode_exec(char *self)
{
    int s = bound_socket();
    struct sockaddr_in a;
    socklen_t len = sizeof(a);
    CHECK(getsockname(s, (struct sockaddr *)&a, &len) == 0, "getsockname");
    char fd[16], port[16];
    snprintf(fd, sizeof(fd), "%d", s);
    snprintf(port, sizeof(port), "%d", ntohs(a.sin_port));
    char *args[] = {self, "exec-child", fd, port, NULL};
    execv(self, args);
    CHECK(0, "exec");
    return finish();
}

static int mode_exec_child(int fd, int port)
{
    /* Only the kernel socket crossed exec: unaccelerated, and holding the
     * port the program had bound, as on Linux. */
    CHECK(accel_mode(fd) == 0, "inherited socket is the kernel's");
    struct sockaddr_in a;
    socklen_t len = sizeof(a);
    CHECK(getsockname(fd, (struct sockaddr *)&a, &len) == 0 && ntohs(a.sin_port) == port,
          "kernel socket holds port %d", port);
    return finish();
}

/* ---- sockets that stay on the kernel ---- */

static int mode_unaccel(void)
{
    /* IPv6 only, on ::1. */
    int s6 = socket(AF_INET6, SOCK_DGRAM, 0);
    int on = 1;
    CHECK(setsockopt(s6, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)) == 0, "IPV6_V6ONLY");
    struct sockaddr_in6 a6;
    memset(&a6, 0, sizeof(a6));
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_loopback;
    CHECK(bind(s6, (struct sockaddr *)&a6, sizeof(a6)) == 0, "bind [::1]");
    CHECK(on_kernel(s6), "IPv6-only socket on the kernel");
    socklen_t l6 = sizeof(a6);
    getsockname(s6, (struct sockaddr *)&a6, &l6);
    int c6 = socket(AF_INET6, SOCK_DGRAM, 0);
    struct iovec iov = {"six", 3};
    struct msghdr m = {&a6, sizeof(a6), &iov, 1, NULL, 0, 0};
    CHECK(sendmsg(c6, &m, 0) == 3, "sendmsg to [::1] from an unbound IPv6 socket");
    char buf[16];
    struct sockaddr_in6 from;
    socklen_t fl = sizeof(from);
    CHECK(recvfrom(s6, buf, sizeof(buf), 0, (struct sockaddr *)&from, &fl) == 3 && fl == sizeof(from) &&
              from.sin6_family == AF_INET6,
          "IPv6 datagram with an IPv6 source");
    close(c6);
    close(s6);

    /* The unspecified IPv6 address, IPv4 allowed: the kernel's. An IPv4-only
     * address on an IPv6-only socket: refused, as by the kernel. */
    int any6 = socket(AF_INET6, SOCK_DGRAM, 0);
    memset(&a6, 0, sizeof(a6));
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_any;
    CHECK(bind(any6, (struct sockaddr *)&a6, sizeof(a6)) == 0 && on_kernel(any6), "bind [::] on the kernel");
    close(any6);
    const char *dut_ip = getenv("QEL_IP_ADDRESS");
    int only6 = socket(AF_INET6, SOCK_DGRAM, 0);
    CHECK(setsockopt(only6, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)) == 0, "IPV6_V6ONLY");
    struct sockaddr_in6 m6 = mapped_of(dut_ip != NULL ? dut_ip : "127.0.0.1", 0);
    CHECK(bind(only6, (struct sockaddr *)&m6, sizeof(m6)) == -1 && errno == EINVAL && on_kernel(only6),
          "IPv6-only socket refuses a mapped address");
    close(only6);

    /* SOCK_NONBLOCK in socket's type: the kernel's own socket. */
    int nb = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    CHECK(on_kernel(nb), "SOCK_NONBLOCK socket on the kernel");
    CHECK(recv(nb, buf, sizeof(buf), 0) == -1 && errno == EAGAIN, "non-blocking empty receive");
    close(nb);

    /* An address without an adapter: the bind succeeds on the kernel. */
    int lo = udp_socket();
    struct sockaddr_in la = addr_of("127.0.0.1", 0);
    CHECK(bind(lo, (struct sockaddr *)&la, sizeof(la)) == 0 && on_kernel(lo), "bind 127.0.0.1 on the kernel");
    socklen_t ll = sizeof(la);
    getsockname(lo, (struct sockaddr *)&la, &ll);
    CHECK(connect(lo, (struct sockaddr *)&la, sizeof(la)) == 0 && send(lo, "me", 2, 0) == 2 &&
              recv(lo, buf, sizeof(buf), 0) == 2,
          "kernel socket talks to itself");
    close(lo);

    /* TCP: the stack carries it. */
    int t = socket(AF_INET, SOCK_STREAM, 0);
    CHECK(t >= 0 && (!under_library() || accel_mode(t) == 3), "TCP socket on the stack");
    close(t);
    int t6 = socket(AF_INET6, SOCK_STREAM, 0);
    struct sockaddr_in6 n6;
    socklen_t nl = sizeof(n6);
    CHECK(t6 >= 0 && getsockname(t6, (struct sockaddr *)&n6, &nl) == 0 && n6.sin6_family == AF_INET6,
          "IPv6 TCP socket keeps its family");
    close(t6);

    /* The private option on any descriptor; wrong lengths are refused. */
    int pfd[2];
    CHECK(pipe(pfd) == 0 && on_kernel(pfd[0]), "private option on a pipe");
    long long wide = 0;
    socklen_t wl = sizeof(wide);
    int u = udp_socket();
    if (under_library())
        CHECK(getsockopt(u, 42, 1, &wide, &wl) == -1 && errno == EINVAL, "private option with length 8");
    close(u);
    close(pfd[0]);
    close(pfd[1]);
    return finish();
}

/* ---- bursts for the instruction counts of the benchmark ---- */

/* The measured part: bursts of sends to the echo, then as many receives
 * once the answers had time to arrive (so each receive finds its datagram
 * and counts one pass, not a wait). */
__attribute__((noinline)) void measure_burst(int s, const struct sockaddr_in *echo, int rounds, int burst,
                                             long *sends, long *receives)
{
    char buf[64] = "0123456789abcd";
    for (int r = 0; r < rounds; r++) {
        for (int i = 0; i < burst; i++)
            if (sendto(s, buf, 14, 0, (const struct sockaddr *)echo, sizeof(*echo)) == 14)
                (*sends)++;
        struct timespec settle = {0, 20000000};
        nanosleep(&settle, NULL);
        for (int i = 0; i < burst; i++)
            if (recvfrom(s, buf, sizeof(buf), 0, NULL, NULL) == 14)
                (*receives)++;
    }
}

static int mode_burst(int argc, char **argv)
{
    if (argc < 6)
        return 2;
    struct sockaddr_in echo = addr_of(argv[2], atoi(argv[3]));
    int s = udp_socket();
    char buf[64];
    /* Binding, resolving and the first handle happen before the measure. */
    CHECK(sendto(s, "warm", 4, 0, (struct sockaddr *)&echo, sizeof(echo)) == 4, "warm-up send");
    CHECK(recv(s, buf, sizeof(buf), 0) == 4, "warm-up echo");
    long sends = 0, receives = 0;
    measure_burst(s, &echo, atoi(argv[4]), atoi(argv[5]), &sends, &receives);
    printf("sendto %ld recvfrom %ld\n", sends, receives);
    close(s);
    return finish();
}

/* ---- the stack's threads ---- */

/* SigBlk of one task of this process, or -1. */
static long long blocked_mask(const char *task)
{
    char path[128];
    snprintf(path, sizeof(path), "/proc/self/task/%s/status", task);
    FILE *f = fopen(path, "r");
    if (f == NULL)
        return -1;
    char line[256];
    long long mask = -1;
    while (fgets(line, sizeof(line), f) != NULL)
        if (strncmp(line, "SigBlk:", 7) == 0)
            mask = (long long)strtoull(line + 7, NULL, 16);
    fclose(f);
    return mask;
}

static int mode_threads(void)
{
    /* Every signal blocked but the five that report faults or ask to stop;
     * SIGKILL, SIGSTOP and two of the C library's own never are. */
    unsigned long long want = ~0ull;
    const int open_signals[] = {SIGSEGV, SIGFPE, SIGILL, SIGINT, SIGBUS};
    for (size_t i = 0; i < sizeof(open_signals) / sizeof(open_signals[0]); i++)
        want &= ~(1ull << (open_signals[i] - 1));
    const unsigned long long libc_own =
        (1ull << (SIGKILL - 1)) | (1ull << (SIGSTOP - 1)) | (1ull << 31) | (1ull << 32);
    char self[32];
    snprintf(self, sizeof(self), "%d", (int)getpid());
    CHECK(blocked_mask(self) == 0, "main thread's mask changed: %llx", blocked_mask(self));
    int others = 0;
    DIR *d = opendir("/proc/self/task");
    struct dirent *e;
    while (d != NULL && (e = readdir(d)) != NULL) {
        if (e->d_name[0] == '.' || strcmp(e->d_name, self) == 0)
            continue;
        others++;
        /* A thread still starting has every signal blocked for a moment. */
        struct timespec t0, now;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        unsigned long long m;
        for (;;) {
            m = (unsigned long long)blocked_mask(e->d_name);
            clock_gettime(CLOCK_MONOTONIC, &now);
            if ((m | libc_own) == (want | libc_own) || now.tv_sec - t0.tv_sec > 5)
                break;
            sched_yield();
        }
        CHECK((m | libc_own) == (want | libc_own), "thread %s mask %llx", e->d_name, m);
    }
    if (d != NULL)
        closedir(d);
    CHECK(others >= 1, "no thread of the stack");
    return finish();
}

/* ---- the port range ---- */

static int mode_portrange(int argc, char **argv)
{
    if (argc < 4)
        return 2;
    int ports[2] = {atoi(argv[2]), atoi(argv[3])};
    int want[2] = {0, 1};
    for (int i = 0; i < 2; i++) {
        int s = udp_socket();
        struct sockaddr_in a = addr_of("0.0.0.0", ports[i]);
        CHECK(bind(s, (struct sockaddr *)&a, sizeof(a)) == 0, "bind port %d", ports[i]);
        CHECK(accel_mode(s) == want[i] && (ports[i] == 0 || port_of(s) == ports[i]), "port %d: mode %d", ports[i],
              accel_mode(s));
        close(s);
    }
    return finish();
}

/* ---- more sockets than endpoints ---- */

static int mode_endpoints(int argc, char **argv)
{
    if (argc < 5)
        return 2;
    struct io_env env = echo_env(argv);
    int count = atoi(argv[4]);
    int *fds = calloc((size_t)count, sizeof(int));
    if (fds == NULL)
        return 2;
    int accelerated = 0, kernel = 0;
    for (int i = 0; i < count; i++) {
        fds[i] = udp_socket();
        struct sockaddr_in any = addr_of("0.0.0.0", 0);
        CHECK(bind(fds[i], (struct sockaddr *)&any, sizeof(any)) == 0, "bind of socket %d", i);
        int mode = accel_mode(fds[i]);
        CHECK(mode == 1 || mode == 0, "socket %d: mode %d", i, mode);
        /* Once the endpoints are gone, every later socket is the kernel's. */
        CHECK(mode == 0 || kernel == 0, "socket %d accelerated after %d on the kernel", i, kernel);
        if (mode == 1)
            accelerated++;
        else
            kernel++;
    }
    CHECK(accelerated > 0 && kernel > 0, "%d accelerated, %d on the kernel", accelerated, kernel);
    for (int i = 0; i < count; i++) {
        char text[32];
        snprintf(text, sizeof(text), "socket %d", i);
        echo_roundtrip(fds[i], &env, text);
    }
    for (int i = 0; i < count; i++)
        close(fds[i]);
    free(fds);
    printf("accelerated %d of %d UDP sockets\n", accelerated, count);
    return finish();
}

static int mode_overflow(void)
{
    int s = bound_socket();
    char buf[4];
    size_t len = (size_t)atoi("8");
    __recv_chk(s, buf, len, sizeof(buf), MSG_DONTWAIT);
    printf("FAIL overflow: the fortified receive returned\n");
    return 1;
}

int main(int argc, char **argv)
{
    setvbuf(stdout, NULL, _IOLBF, 0);
    /* Room for descriptors above 4095. */
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 8192 && rl.rlim_max >= 8192) {
        rl.rlim_cur = 8192;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    if (argc < 2) {
        fprintf(stderr, "usage: preload_probe MODE ...\n");
        return 2;
    }
    const char *mode = argv[1];
    if (strcmp(mode, "io") == 0)
        return mode_io(argc, argv);
    if (strcmp(mode, "signal") == 0 && argc > 2)
        return mode_signal(argv[2]);
    if (strcmp(mode, "dispositions") == 0)
        return mode_dispositions();
    if (strcmp(mode, "fork") == 0)
        return mode_fork();
    if (strcmp(mode, "exec") == 0)
        return mode_exec(argv[0]);
    if (strcmp(mode, "exec-child") == 0 && argc > 2)
        return mode_exec_child(atoi(argv[2]), argc > 3 ? atoi(argv[3]) : 0);
    if (strcmp(mode, "unaccel") == 0)
        return mode_unaccel();
    if (strcmp(mode, "portrange") == 0)
        return mode_portrange(argc, argv);
    if (strcmp(mode, "burst") == 0)
        return mode_burst(argc, argv);
    if (strcmp(mode, "threads") == 0)
        return mode_threads();
    if (strcmp(mode, "mcastif") == 0)
        return mode_mcastif(argc, argv);
    if (strcmp(mode, "endpoints") == 0)
        return mode_endpoints(argc, argv);
    if (strcmp(mode, "overflow") == 0)
        return mode_overflow();
    fprintf(stderr, "preload_probe: unknown mode %s\n", mode);
    return 2;
}
