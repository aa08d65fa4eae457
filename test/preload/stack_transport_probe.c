/*
 * stack_transport_probe: an ordinary socket program (plain C, links nothing
 * of ours) for the stack transport's tests, run under qelrun and without
 * it. Each mode checks what a program sees and prints "ok" when every check
 * held, else "FAIL: ..." lines, and ends with status 0 or 1.
 *
 *   mode tcp|tcpbound|udp MODE...  a new socket's acceleration mode (private
 *                                option level 42; tcpbound: after a bind to
 *                                port 0) is one of MODE...
 *   echo HOST PORT MB [hold]     TCP client of an echo server: MB MiB sent
 *                                while the echo is read back and compared;
 *                                with hold, "hold" is printed and the
 *                                connection stays until SIGUSR1
 *   serve PORT                   listens on the wildcard address, prints
 *                                "listening", echoes one connection to its end
 *   local DUTIP                  connections to the loopback and to this
 *                                host's own address, through the kernel
 *   unreach HOST PORT            a non-blocking connect to HOST: EINPROGRESS
 *   nbconnect HOST PORT          a non-blocking connect completed by asking
 *                                again, then an echo
 *   calls HOST PORT              control and send calls against an echo
 *                                server, answered as the kernel answers them
 *   copy HOST PORT               sendfile and splice into and out of a
 *                                connection to an echo server
 *   fork DUTIP                   a fork with a new, a bound and a listening
 *                                socket: the child accepts on the listener
 *   exitopen HOST PORT           sends "bye" and ends with the connection open
 *   sendexit FILE HOST PORT      writes FILE to a new connection, closes it
 *                                and returns from main at once
 *   exittime HOST PORT FILL LINGER  ends (a return from main) with a
 *                                connection open: FILL 0 after a one-byte
 *                                round trip with an echo server (nothing
 *                                queued), FILL 1 with its send buffer filled
 *                                towards a peer that does not read; SO_LINGER
 *                                of LINGER seconds unless it is -1. Prints
 *                                "end NS", the monotonic clock as main ends
 *   forkconn HOST PORT           a fork while a connection is open
 *   ipv6 HOST PORT               AF_INET6 sockets: [::] and IPv4-mapped
 *   udp HOST PORT                datagram round trip with an echo server
 *   udpoff HOST PORT             datagrams to a host behind no adapter
 *   idle HOST PORT               a receive that waits 1 s for nothing, then a
 *                                round trip; prints the CPU time of the wait
 *   twin HOST PORT               after a round trip with an echo server, a
 *                                loopback sender's datagrams to the socket's
 *                                port (a blocking receive; poll, then a
 *                                non-blocking one); prints "port N" and takes
 *                                one 8000-byte datagram (byte i: i * 7), once
 *   daemon DUTIP FILE            daemon() with a new, a bound and a listening
 *                                socket: the daemon finds them on the kernel,
 *                                accepts on the listener, writes "ok" to FILE
 *   daemonconn HOST PORT         daemon() while a connection is open
 *   tcpopts HOST PORT            the keepalive options, TCP_MAXSEG and
 *                                TCP_INFO on a listener and on a connection,
 *                                as Linux answers them
 *   cycles HOST PORT N [LPORT M] N short connections to an echo server, one
 *                                at a time (connect, a message each way,
 *                                close): each must be made; prints "cycles
 *                                N stack S kernel K" (how many each path
 *                                carried). With LPORT, a listener opened
 *                                first on the wildcard address takes M
 *                                connections after the cycles (it prints
 *                                "accepting", then "accepted M stack A"),
 *                                echoing one message on each. Then prints
 *                                "hold" and stays until SIGUSR1
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "probe_util.h"

/* Under the interposition library (the private option level answers). */
static int launched;

/* On the stack when launched; on the kernel otherwise. */
static int on_stack(int fd) { return !launched || accel_mode(fd) == 3; }
static int on_kernel(int fd) { return accel_mode(fd) <= 0; }

/* Byte i of the test stream. */
static unsigned char pattern(uint64_t i) { return (unsigned char)((i * 131u) ^ (i >> 13)); }

static int write_all(int fd, const void *buf, size_t len)
{
    const char *p = buf;
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        p += n;
        len -= (size_t)n;
    }
    return 0;
}

static int read_all(int fd, void *buf, size_t len)
{
    char *p = buf;
    while (len > 0) {
        ssize_t n = read(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        p += n;
        len -= (size_t)n;
    }
    return 0;
}

/* ---- echo ---- */

struct sender {
    int fd;
    uint64_t total;
    int failed;
};

static void *send_stream(void *arg)
{
    struct sender *s = arg;
    unsigned char buf[65536];
    for (uint64_t at = 0; at < s->total;) {
        size_t n = s->total - at < sizeof(buf) ? (size_t)(s->total - at) : sizeof(buf);
        for (size_t i = 0; i < n; i++)
            buf[i] = pattern(at + i);
        if (write_all(s->fd, buf, n) != 0) {
            s->failed = errno;
            break;
        }
        at += n;
    }
    return NULL;
}

static volatile sig_atomic_t released;
static void on_usr1(int sig) { (void)sig; released = 1; }

static int mode_echo(const char *host, int port, long mib, int hold)
{
    int fd = connect_to(host, port);
    CHECK(on_stack(fd), "echo socket not on the stack: mode %d", accel_mode(fd));
    struct sender s = {fd, (uint64_t)mib << 20, 0};
    pthread_t t;
    pthread_create(&t, NULL, send_stream, &s);
    unsigned char buf[65536];
    uint64_t got = 0, bad = 0;
    while (got < s.total) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; i++)
            bad += buf[i] != pattern(got + (uint64_t)i);
        got += (uint64_t)n;
    }
    pthread_join(t, NULL);
    CHECK(s.failed == 0, "send failed with %d", s.failed);
    CHECK(got == s.total && bad == 0, "echo: %llu of %llu bytes back, %llu wrong", (unsigned long long)got,
          (unsigned long long)s.total, (unsigned long long)bad);
    if (hold) {
        signal(SIGUSR1, on_usr1);
        printf("hold\n");
        fflush(stdout);
        while (!released)
            pause();
    }
    close(fd);
    return 0;
}

static int mode_serve(int port)
{
    int l = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    struct sockaddr_in a = addr_of("0.0.0.0", port);
    CHECK(bind(l, (struct sockaddr *)&a, sizeof(a)) == 0, "bind");
    CHECK(listen(l, 8) == 0, "listen");
    CHECK(on_stack(l), "listener not on the stack: mode %d", accel_mode(l));
    printf("listening\n");
    fflush(stdout);
    struct sockaddr_in peer;
    socklen_t plen = sizeof(peer);
    int c = accept(l, (struct sockaddr *)&peer, &plen);
    if (c < 0) {
        printf("FAIL: accept (errno %d)\n", errno);
        return 1;
    }
    CHECK(on_stack(c), "accepted connection not on the stack: mode %d", accel_mode(c));
    CHECK(plen == sizeof(peer) && peer.sin_family == AF_INET, "accept's peer name");
    char buf[65536];
    for (;;) {
        ssize_t n = read(c, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (write_all(c, buf, (size_t)n) != 0) {
            CHECK(0, "echo write");
            break;
        }
    }
    close(c);
    close(l);
    return 0;
}

/* ---- the kernel's share ---- */

/* A server socket and a client connected to it through the kernel: one
 * message each way. */
static void kernel_pair(int l, const char *to_ip, const char *what)
{
    struct sockaddr_in a;
    socklen_t n = sizeof(a);
    getsockname(l, (struct sockaddr *)&a, &n);
    struct sockaddr_in dst = addr_of(to_ip, ntohs(a.sin_port));
    int c = socket(AF_INET, SOCK_STREAM, 0);
    CHECK(connect(c, (struct sockaddr *)&dst, sizeof(dst)) == 0, "%s: connect", what);
    CHECK(on_kernel(c), "%s: the client is accelerated (mode %d)", what, accel_mode(c));
    int s = accept(l, NULL, NULL);
    CHECK(s >= 0, "%s: accept", what);
    CHECK(on_kernel(s), "%s: the accepted socket is accelerated", what);
    char buf[5] = "";
    CHECK(write(c, "ping", 4) == 4 && read_all(s, buf, 4) == 0 && memcmp(buf, "ping", 4) == 0, "%s: data", what);
    close(c);
    close(s);
}

static int mode_local(const char *dut_ip)
{
    /* Bound to the loopback: the stack refuses the bind. */
    int l = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in lo = addr_of("127.0.0.1", 0);
    CHECK(bind(l, (struct sockaddr *)&lo, sizeof(lo)) == 0, "bind 127.0.0.1");
    CHECK(on_kernel(l), "loopback listener accelerated");
    CHECK(listen(l, 4) == 0, "listen");
    kernel_pair(l, "127.0.0.1", "loopback");
    close(l);
    /* On the wildcard: both listeners; clients of this host come through
     * the kernel's. */
    l = socket(AF_INET, SOCK_STREAM, 0);
    CHECK(listen(l, 4) == 0, "listen (implicit bind)");
    CHECK(on_stack(l), "wildcard listener not on the stack");
    kernel_pair(l, dut_ip, "own address");
    kernel_pair(l, "127.0.0.1", "loopback to the wildcard");
    close(l);
    return 0;
}

static int mode_unreach(const char *host, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    CHECK(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) == 0, "F_SETFL");
    struct sockaddr_in a = addr_of(host, port);
    errno = 0;
    int r = connect(fd, (struct sockaddr *)&a, sizeof(a));
    CHECK(r == -1 && errno == EINPROGRESS, "connect answered %d", r);
    CHECK(on_kernel(fd), "socket still accelerated");
    close(fd);
    return 0;
}

/* A non-blocking connect asked again until it reports the connection,
 * with no poll in between: then the socket sends. */
static int mode_nbconnect(const char *host, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    CHECK(fcntl(fd, F_SETFL, O_NONBLOCK) == 0, "F_SETFL");
    struct sockaddr_in a = addr_of(host, port);
    int r = connect(fd, (struct sockaddr *)&a, sizeof(a));
    CHECK(r == 0 || errno == EINPROGRESS, "first connect");
    for (int i = 0; r != 0 && i < 10000; i++) {
        r = connect(fd, (struct sockaddr *)&a, sizeof(a));
        if (r != 0 && errno == EISCONN)
            r = 0;
        else if (r != 0 && errno != EALREADY && errno != EINPROGRESS)
            break;
        if (r != 0)
            usleep(1000);
    }
    CHECK(r == 0, "connect never reported the connection");
    CHECK(on_stack(fd), "not on the stack");
    CHECK(fcntl(fd, F_SETFL, 0) == 0, "F_SETFL 0");
    char buf[3] = "";
    CHECK(write(fd, "nb", 2) == 2 && read_all(fd, buf, 2) == 0 && memcmp(buf, "nb", 2) == 0, "echo");
    close(fd);
    return 0;
}

/* ---- calls the kernel answers the same ---- */

static int mode_calls(const char *host, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    /* The access mode stays in F_GETFL. */
    CHECK(fcntl(fd, F_GETFL) == O_RDWR, "F_GETFL %#x", fcntl(fd, F_GETFL));
    CHECK(fcntl(fd, F_SETFL, O_NONBLOCK) == 0, "F_SETFL");
    CHECK(fcntl(fd, F_GETFL) == (O_RDWR | O_NONBLOCK), "F_GETFL after O_NONBLOCK %#x", fcntl(fd, F_GETFL));
    CHECK(fcntl(fd, F_SETFL, 0) == 0, "F_SETFL 0");
    CHECK(fcntl(fd, F_GETFL) == O_RDWR, "F_GETFL back %#x", fcntl(fd, F_GETFL));
    /* A TTL of 0 is refused by the kernel, whatever another layer says. */
    int zero = 0, ttl = 33;
    errno = 0;
    CHECK(setsockopt(fd, IPPROTO_IP, IP_TTL, &zero, sizeof(zero)) == -1 && errno == EINVAL, "IP_TTL 0 accepted");
    int got = -1;
    socklen_t gl = sizeof(got);
    CHECK(getsockopt(fd, IPPROTO_IP, IP_TTL, &got, &gl) == 0 && got == 64, "IP_TTL after the refusal: %d", got);
    CHECK(setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl)) == 0, "IP_TTL 33");
    CHECK(getsockopt(fd, IPPROTO_IP, IP_TTL, &got, &gl) == 0 && got == 33, "IP_TTL read back: %d", got);
    close(fd);

    /* A connected stream ignores a send's destination, short or not: the
     * 4 bytes given end at an unreadable page. */
    fd = connect_to(host, port);
    long page = sysconf(_SC_PAGESIZE);
    char *map = mmap(NULL, (size_t)page * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    mprotect(map + page, (size_t)page, PROT_NONE);
    struct sockaddr_in dst = addr_of(host, port);
    memcpy(map + page - 4, &dst, 4);
    errno = 0;
    CHECK(sendto(fd, "ab", 2, 0, (struct sockaddr *)(map + page - 4), 4) == 2, "sendto with a 4-byte address");
    CHECK(sendto(fd, "cd", 2, 0, (struct sockaddr *)&dst, sizeof(dst)) == 2, "sendto with a full address");
    char buf[5] = "";
    CHECK(read_all(fd, buf, 4) == 0 && memcmp(buf, "abcd", 4) == 0, "echo of the sends: %.4s", buf);
    close(fd);
    /* Not connected: the kernel's answer. */
    fd = socket(AF_INET, SOCK_STREAM, 0);
    errno = 0;
    CHECK(sendto(fd, "ab", 2, MSG_NOSIGNAL, (struct sockaddr *)(map + page - 4), 4) == -1, "unconnected short sendto");
    munmap(map, (size_t)page * 2);
    close(fd);
    return 0;
}

/* ---- sendfile and splice ---- */

struct reader {
    int fd;
    unsigned char *buf;
    size_t len;
    int failed;
};

static void *read_back(void *arg)
{
    struct reader *r = arg;
    r->failed = read_all(r->fd, r->buf, r->len);
    return NULL;
}

static int mode_copy(const char *host, int port)
{
    enum { SIZE = 1 << 20 };
    char path[] = "/tmp/stack_transport_probe.XXXXXX";
    int file = mkstemp(path);
    unlink(path);
    unsigned char *data = malloc(SIZE), *back = malloc(SIZE);
    for (int i = 0; i < SIZE; i++)
        data[i] = pattern((uint64_t)i);
    CHECK(write_all(file, data, SIZE) == 0, "file");
    int fd = connect_to(host, port);
    /* The echo is read back while the file goes out. */
    struct reader r = {fd, back, SIZE, 0};
    pthread_t t;
    pthread_create(&t, NULL, read_back, &r);
    /* At an offset, then from the file position. */
    off_t off = 0;
    size_t sent = 0;
    while (sent < SIZE / 2) {
        ssize_t n = sendfile(fd, file, &off, SIZE / 2 - sent);
        if (n <= 0)
            break;
        sent += (size_t)n;
    }
    CHECK(sent == SIZE / 2 && off == SIZE / 2, "sendfile at an offset: %zu", sent);
    CHECK(lseek(file, 0, SEEK_CUR) == SIZE, "sendfile at an offset moved the file position");
    lseek(file, SIZE / 2, SEEK_SET);
    while (sent < SIZE) {
        ssize_t n = sendfile(fd, file, NULL, SIZE - sent);
        if (n <= 0)
            break;
        sent += (size_t)n;
    }
    CHECK(sent == SIZE && lseek(file, 0, SEEK_CUR) == SIZE, "sendfile from the position: %zu", sent);
    pthread_join(t, NULL);
    CHECK(r.failed == 0 && memcmp(back, data, SIZE) == 0, "sendfile's echo");
    /* Pipe to socket, socket to pipe. */
    int p[2];
    CHECK(pipe(p) == 0, "pipe");
    CHECK(write_all(p[1], data, 4096) == 0, "pipe write");
    CHECK(splice(p[0], NULL, fd, NULL, 4096, 0) == 4096, "splice into the socket");
    size_t in = 0;
    while (in < 4096) {
        ssize_t n = splice(fd, NULL, p[1], NULL, 4096 - in, 0);
        if (n <= 0)
            break;
        in += (size_t)n;
    }
    CHECK(in == 4096 && read_all(p[0], back, 4096) == 0 && memcmp(back, data, 4096) == 0, "splice out: %zu", in);
    close(fd);
    close(file);
    free(data);
    free(back);
    return 0;
}

/* ---- many short connections ---- */

/* One message each way on a connection; 0 when it came back whole. */
static int round_trip(int fd, unsigned n)
{
    char out[16], in[16];
    int len = snprintf(out, sizeof(out), "%u\n", n);
    if (write_all(fd, out, (size_t)len) != 0 || read_all(fd, in, (size_t)len) != 0)
        return -1;
    return memcmp(in, out, (size_t)len) == 0 ? 0 : -1;
}

static int mode_cycles(const char *host, int port, long n, int lport, long m)
{
    int l = -1;
    if (lport > 0) {
        l = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        struct sockaddr_in a = addr_of("0.0.0.0", lport);
        CHECK(bind(l, (struct sockaddr *)&a, sizeof(a)) == 0 && listen(l, 64) == 0, "listen on %d", lport);
        CHECK(on_stack(l), "listener not on the stack: mode %d", accel_mode(l));
    }
    struct sockaddr_in dst = addr_of(host, port);
    long stack = 0, kernel = 0;
    for (long i = 0; i < n; i++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || connect(fd, (struct sockaddr *)&dst, sizeof(dst)) != 0) {
            CHECK(0, "cycle %ld: connect", i);
            break;
        }
        int mode = accel_mode(fd);
        stack += mode == 3;
        kernel += mode <= 0;
        if (round_trip(fd, (unsigned)i) != 0) {
            CHECK(0, "cycle %ld: echo (mode %d)", i, mode);
            break;
        }
        close(fd);
    }
    printf("cycles %ld stack %ld kernel %ld\n", n, stack, kernel);
    if (l >= 0) {
        printf("accepting\n");
        long on_stk = 0, i = 0;
        for (; i < m; i++) {
            int c = accept(l, NULL, NULL);
            if (c < 0) {
                CHECK(0, "accept %ld", i);
                break;
            }
            on_stk += accel_mode(c) == 3;
            char buf[16];
            ssize_t got = read(c, buf, sizeof(buf));
            if (got <= 0 || write_all(c, buf, (size_t)got) != 0) {
                CHECK(0, "accepted connection %ld: echo", i);
                close(c);
                break;
            }
            close(c);
        }
        printf("accepted %ld stack %ld\n", i, on_stk);
        close(l);
    }
    signal(SIGUSR1, on_usr1);
    printf("hold\n");
    while (!released)
        pause();
    return 0;
}

/* ---- fork ---- */

static int mode_fork(const char *dut_ip)
{
    int fresh = socket(AF_INET, SOCK_STREAM, 0);
    int bound = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in any = addr_of("0.0.0.0", 0);
    CHECK(bind(bound, (struct sockaddr *)&any, sizeof(any)) == 0, "bind");
    int l = socket(AF_INET, SOCK_STREAM, 0);
    CHECK(listen(l, 4) == 0, "listen");
    struct sockaddr_in a;
    socklen_t n = sizeof(a);
    getsockname(l, (struct sockaddr *)&a, &n);
    CHECK(on_stack(fresh) && on_stack(bound) && on_stack(l), "sockets not on the stack before the fork");
    fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        int c = accept(l, NULL, NULL);
        char buf[4] = "";
        int ok = c >= 0 && read_all(c, buf, 4) == 0 && memcmp(buf, "fork", 4) == 0 &&
                 on_kernel(socket(AF_INET, SOCK_STREAM, 0));
        _exit(ok ? 0 : 1);
    }
    CHECK(child > 0, "fork");
    CHECK(on_kernel(fresh) && on_kernel(bound) && on_kernel(l), "sockets still on the stack");
    struct sockaddr_in dst = addr_of(dut_ip, ntohs(a.sin_port));
    int c = socket(AF_INET, SOCK_STREAM, 0);
    CHECK(connect(c, (struct sockaddr *)&dst, sizeof(dst)) == 0 && write(c, "fork", 4) == 4, "connect to the child");
    int status = -1;
    waitpid(child, &status, 0);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "child's status %#x", status);
    /* The parent's stack still carries new sockets. */
    CHECK(on_stack(socket(AF_INET, SOCK_STREAM, 0)), "new socket after the fork not on the stack");
    return 0;
}

/* A connection left open at exit: its peer still sees the end of stream. */
static int mode_exitopen(const char *host, int port)
{
    int fd = connect_to(host, port);
    CHECK(on_stack(fd), "not on the stack");
    CHECK(write(fd, "bye\n", 4) == 4, "write");
    if (failures == 0)
        printf("ok\n");
    exit(failures == 0 ? 0 : 1);
}

static int mode_sendexit(const char *file, const char *host, int port)
{
    int in = open(file, O_RDONLY);
    CHECK(in >= 0, "open %s", file);
    int fd = connect_to(host, port);
    CHECK(on_stack(fd), "not on the stack");
    static char buf[65536];
    ssize_t n;
    while ((n = read(in, buf, sizeof(buf))) > 0)
        CHECK(write_all(fd, buf, (size_t)n) == 0, "write");
    CHECK(n == 0, "read");
    close(in);
    CHECK(close(fd) == 0, "close");
    return 0;
}

static int mode_exittime(const char *host, int port, int fill, int linger)
{
    int fd = connect_to(host, port);
    CHECK(on_stack(fd), "not on the stack");
    if (linger >= 0) {
        struct linger l = {1, linger};
        CHECK(setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l)) == 0, "SO_LINGER");
    }
    if (fill) {
        CHECK(fcntl(fd, F_SETFL, O_NONBLOCK) == 0, "O_NONBLOCK");
        static char chunk[65536];
        long total = 0;
        ssize_t n;
        while ((n = write(fd, chunk, sizeof(chunk))) > 0)
            total += n;
        CHECK(n < 0 && errno == EAGAIN, "filling: errno %d", errno);
        printf("queued %ld\n", total);
    } else {
        char c = 'x';
        CHECK(write(fd, &c, 1) == 1 && read(fd, &c, 1) == 1 && c == 'x', "round trip");
    }
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    printf("end %lld\n", (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec);
    return 0;
}

static int mode_forkconn(const char *host, int port)
{
    int fd = connect_to(host, port);
    (void)fd;
    fflush(stdout);
    pid_t child = fork();
    if (child == 0)
        _exit(0);
    printf("FAIL: fork returned %d\n", (int)child);
    return 1;
}

/* ---- IPv6 sockets ---- */

static int mode_ipv6(const char *host, int port)
{
    int l = socket(AF_INET6, SOCK_STREAM, 0);
    struct sockaddr_in6 any;
    memset(&any, 0, sizeof(any));
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    CHECK(bind(l, (struct sockaddr *)&any, sizeof(any)) == 0, "bind [::]");
    CHECK(on_kernel(l), "[::] socket accelerated");
    CHECK(listen(l, 4) == 0, "listen on [::]");
    close(l);

    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    struct sockaddr_in6 dst;
    memset(&dst, 0, sizeof(dst));
    dst.sin6_family = AF_INET6;
    dst.sin6_port = htons((uint16_t)port);
    char mapped[64];
    snprintf(mapped, sizeof(mapped), "::ffff:%s", host);
    inet_pton(AF_INET6, mapped, &dst.sin6_addr);
    CHECK(connect(fd, (struct sockaddr *)&dst, sizeof(dst)) == 0, "connect %s", mapped);
    struct sockaddr_in6 peer;
    socklen_t plen = sizeof(peer);
    CHECK(getpeername(fd, (struct sockaddr *)&peer, &plen) == 0 && plen == sizeof(peer) &&
              peer.sin6_family == AF_INET6 && memcmp(&peer.sin6_addr, &dst.sin6_addr, 16) == 0 &&
              peer.sin6_port == dst.sin6_port,
          "peer name of a mapped connection");
    char buf[3] = "";
    CHECK(write(fd, "v6", 2) == 2 && read_all(fd, buf, 2) == 0 && memcmp(buf, "v6", 2) == 0, "mapped echo");
    printf("mapped mode %d\n", accel_mode(fd));
    close(fd);
    return 0;
}

/* ---- datagrams ---- */

static int udp_round_trip(int fd, const char *host, int port)
{
    struct sockaddr_in dst = addr_of(host, port);
    char out[64], in[64];
    snprintf(out, sizeof(out), "probe %d", (int)getpid());
    if (sendto(fd, out, strlen(out), 0, (struct sockaddr *)&dst, sizeof(dst)) != (ssize_t)strlen(out))
        return -1;
    struct sockaddr_in from;
    socklen_t flen = sizeof(from);
    ssize_t n = recvfrom(fd, in, sizeof(in), 0, (struct sockaddr *)&from, &flen);
    return (n == (ssize_t)strlen(out) && memcmp(in, out, (size_t)n) == 0 && from.sin_port == dst.sin_port) ? 0 : -1;
}

static int mode_udp(const char *host, int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    for (int i = 0; i < 100; i++)
        CHECK(udp_round_trip(fd, host, port) == 0, "round trip %d", i);
    printf("udp mode %d\n", accel_mode(fd));
    close(fd);
    return 0;
}

/* Datagrams to a host that no adapter reaches: sent by the kernel, the
 * socket left there, connected or not. */
static int mode_udpoff(const char *host, int port)
{
    struct sockaddr_in dst = addr_of(host, port);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    CHECK(sendto(fd, "off", 3, 0, (struct sockaddr *)&dst, sizeof(dst)) == 3, "sendto");
    CHECK(on_kernel(fd), "unconnected socket still accelerated");
    close(fd);
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct msghdr msg;
    struct iovec iov = {(void *)"off", 3};
    memset(&msg, 0, sizeof(msg));
    msg.msg_name = &dst;
    msg.msg_namelen = sizeof(dst);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    CHECK(sendmsg(fd, &msg, 0) == 3, "sendmsg");
    CHECK(on_kernel(fd), "sendmsg's socket still accelerated");
    close(fd);
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    CHECK(connect(fd, (struct sockaddr *)&dst, sizeof(dst)) == 0 && send(fd, "off", 3, 0) == 3, "connected send");
    CHECK(on_kernel(fd), "connected socket still accelerated");
    close(fd);
    return 0;
}

/* What the host delivers for the socket's port arrives, whichever path
 * carried it, and exactly once. */
static int mode_twin(const char *host, int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    CHECK(udp_round_trip(fd, host, port) == 0, "round trip");
    struct sockaddr_in me;
    socklen_t mlen = sizeof(me);
    CHECK(getsockname(fd, (struct sockaddr *)&me, &mlen) == 0 && me.sin_port != 0, "getsockname");
    struct timeval tv = {30, 0};
    CHECK(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0, "SO_RCVTIMEO");
    struct sockaddr_in lo = addr_of("127.0.0.1", ntohs(me.sin_port));
    int ls = socket(AF_INET, SOCK_DGRAM, 0);
    char buf[9000];
    struct sockaddr_in from, lsname;
    socklen_t flen = sizeof(from), llen = sizeof(lsname);
    CHECK(sendto(ls, "local", 5, 0, (struct sockaddr *)&lo, sizeof(lo)) == 5, "loopback send");
    CHECK(getsockname(ls, (struct sockaddr *)&lsname, &llen) == 0, "sender's name");
    ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, (struct sockaddr *)&from, &flen);
    CHECK(n == 5 && memcmp(buf, "local", 5) == 0 && from.sin_port == lsname.sin_port,
          "blocking receive of the loopback datagram: %zd", n);
    CHECK(sendto(ls, "again", 5, 0, (struct sockaddr *)&lo, sizeof(lo)) == 5, "second loopback send");
    struct pollfd p = {fd, POLLIN, 0};
    CHECK(poll(&p, 1, 30000) == 1 && (p.revents & POLLIN), "poll for the loopback datagram");
    struct iovec iov = {buf, sizeof(buf)};
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    n = recvmsg(fd, &msg, MSG_DONTWAIT);
    CHECK(n == 5 && memcmp(buf, "again", 5) == 0 && msg.msg_namelen == sizeof(from) &&
              from.sin_port == lsname.sin_port,
          "non-blocking receive of the loopback datagram: %zd", n);
    close(ls);
    printf("port %d\n", ntohs(me.sin_port));
    n = recv(fd, buf, sizeof(buf), 0);
    CHECK(n == 8000, "large datagram: %zd (errno %d)", n, errno);
    int same = n == 8000;
    for (ssize_t i = 0; same && i < n; i++)
        same = (unsigned char)buf[i] == (unsigned char)(i * 7);
    CHECK(same, "large datagram's content");
    CHECK(poll(&p, 1, 300) == 0, "a second copy of the large datagram");
    printf("twin mode %d\n", accel_mode(fd));
    close(fd);
    return 0;
}

static double cpu_seconds(void)
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
}

static int mode_idle(const char *host, int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    CHECK(udp_round_trip(fd, host, port) == 0, "first round trip");
    struct timeval tv = {1, 0};
    CHECK(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0, "SO_RCVTIMEO");
    char buf[16];
    struct timeval t0, t1;
    double c0 = cpu_seconds();
    gettimeofday(&t0, NULL);
    errno = 0;
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    gettimeofday(&t1, NULL);
    double cpu = cpu_seconds() - c0;
    double wall = (double)(t1.tv_sec - t0.tv_sec) + (t1.tv_usec - t0.tv_usec) / 1e6;
    CHECK(n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK), "idle receive answered %zd", n);
    CHECK(wall >= 0.9, "the wait ended after %.3f s", wall);
    printf("idle wait %.3f s, cpu %.3f s, mode %d\n", wall, cpu, accel_mode(fd));
    CHECK(udp_round_trip(fd, host, port) == 0, "round trip after the wait");
    close(fd);
    return 0;
}

/* daemon() forks inside the C library, and its caller ends there: the
 * daemon writes its findings to FILE (made whole by a rename). */
static int mode_daemon(const char *dut_ip, const char *file)
{
    int fresh = socket(AF_INET, SOCK_STREAM, 0);
    int bound = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in any = addr_of("0.0.0.0", 0);
    CHECK(bind(bound, (struct sockaddr *)&any, sizeof(any)) == 0, "bind");
    int l = socket(AF_INET, SOCK_STREAM, 0);
    CHECK(listen(l, 4) == 0, "listen");
    struct sockaddr_in a;
    socklen_t n = sizeof(a);
    getsockname(l, (struct sockaddr *)&a, &n);
    CHECK(on_stack(fresh) && on_stack(bound) && on_stack(l), "sockets not on the stack before daemon()");
    if (failures)
        return 1;
    fflush(stdout);
    CHECK(daemon(1, 1) == 0, "daemon");
    if (failures)
        return 1;
    char tmp[4096];
    snprintf(tmp, sizeof(tmp), "%s.part", file);
    if (freopen(tmp, "w", stdout) == NULL)
        _exit(1);
    CHECK(on_kernel(fresh) && on_kernel(bound) && on_kernel(l), "sockets still on the stack");
    int c = socket(AF_INET, SOCK_STREAM, 0);
    CHECK(on_kernel(c), "new socket in the daemon on the stack");
    struct sockaddr_in dst = addr_of(dut_ip, ntohs(a.sin_port));
    CHECK(connect(c, (struct sockaddr *)&dst, sizeof(dst)) == 0 && write(c, "dmn", 3) == 3, "connect to the listener");
    int acc = accept(l, NULL, NULL);
    char buf[4] = "";
    CHECK(acc >= 0 && read_all(acc, buf, 3) == 0 && memcmp(buf, "dmn", 3) == 0, "accept on the listener");
    if (failures == 0)
        printf("ok\n");
    fclose(stdout);
    _exit(rename(tmp, file) == 0 ? 0 : 1);
}

static int mode_daemonconn(const char *host, int port)
{
    int fd = connect_to(host, port);
    (void)fd;
    fflush(stdout);
    if (daemon(1, 1) == 0)
        _exit(0);
    printf("FAIL: daemon failed\n");
    return 1;
}

static int get_int(int fd, int level, int name)
{
    int v = -1;
    socklen_t len = sizeof(v);
    return getsockopt(fd, level, name, &v, &len) == 0 && len == sizeof(v) ? v : -1;
}

/* What redis, nginx and curl set on their sockets, and what iperf3 reads. */
static int mode_tcpopts(const char *host, int port)
{
    static const int names[3] = {TCP_KEEPIDLE, TCP_KEEPINTVL, TCP_KEEPCNT};
    static const int values[3] = {30, 5, 4};
    int l = socket(AF_INET, SOCK_STREAM, 0);
    for (int i = 0; i < 3; i++)
        CHECK(setsockopt(l, IPPROTO_TCP, names[i], &values[i], sizeof(int)) == 0, "listener: set option %d", names[i]);
    CHECK(listen(l, 4) == 0, "listen");
    for (int i = 0; i < 3; i++)
        CHECK(get_int(l, IPPROTO_TCP, names[i]) == values[i], "listener: option %d", names[i]);
    int bad = 0;
    CHECK(setsockopt(l, IPPROTO_TCP, TCP_KEEPIDLE, &bad, sizeof(bad)) == -1 && errno == EINVAL, "idle 0 refused");
    close(l);

    /* An MSS cap asked before the connect, above the default. */
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int mss = 1200;
    CHECK(setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof(mss)) == 0, "TCP_MAXSEG before the connect");
    CHECK(get_int(fd, IPPROTO_TCP, TCP_MAXSEG) == mss, "TCP_MAXSEG before the connect");
    struct sockaddr_in dst = addr_of(host, port);
    CHECK(connect(fd, (struct sockaddr *)&dst, sizeof(dst)) == 0, "connect");
    CHECK(on_stack(fd), "not on the stack");
    int got = get_int(fd, IPPROTO_TCP, TCP_MAXSEG);
    CHECK(got > 0 && got <= mss, "TCP_MAXSEG after the connect: %d", got);
    int one = 1;
    CHECK(setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one)) == 0, "SO_KEEPALIVE");
    for (int i = 0; i < 3; i++) {
        int v = values[i] + 1;
        CHECK(setsockopt(fd, IPPROTO_TCP, names[i], &v, sizeof(v)) == 0, "set option %d", names[i]);
        CHECK(get_int(fd, IPPROTO_TCP, names[i]) == v, "option %d", names[i]);
    }
    char buf[4] = "";
    CHECK(write(fd, "opt", 3) == 3 && read_all(fd, buf, 3) == 0 && memcmp(buf, "opt", 3) == 0, "echo");
    struct tcp_info ti;
    memset(&ti, 0, sizeof(ti));
    socklen_t len = sizeof(ti);
    CHECK(getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) == 0 && len >= 104 && len <= sizeof(ti), "TCP_INFO");
    CHECK(ti.tcpi_state == 1 && ti.tcpi_snd_mss > 0 && ti.tcpi_snd_cwnd > 0, "TCP_INFO: state %u, mss %u, cwnd %u",
          ti.tcpi_state, ti.tcpi_snd_mss, ti.tcpi_snd_cwnd);
    close(fd);
    return 0;
}

int main(int argc, char **argv)
{
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (argc < 2)
        goto usage;
    const char *m = argv[1];
    int s = socket(AF_INET, SOCK_STREAM, 0);
    launched = accel_mode(s) != -1;
    close(s);
    if (!strcmp(m, "mode") && argc >= 4) {
        int fd = socket(AF_INET, strcmp(argv[2], "udp") ? SOCK_STREAM : SOCK_DGRAM, 0);
        if (!strcmp(argv[2], "tcpbound")) {
            struct sockaddr_in any = addr_of("0.0.0.0", 0);
            CHECK(bind(fd, (struct sockaddr *)&any, sizeof(any)) == 0, "bind port 0");
        }
        int got = accel_mode(fd), match = 0;
        for (int i = 3; i < argc; i++)
            match |= got == atoi(argv[i]);
        CHECK(match, "%s socket's mode is %d", argv[2], got);
    } else if (!strcmp(m, "echo") && argc >= 5) {
        mode_echo(argv[2], atoi(argv[3]), atol(argv[4]), argc > 5);
    } else if (!strcmp(m, "serve") && argc == 3) {
        mode_serve(atoi(argv[2]));
    } else if (!strcmp(m, "local") && argc == 3) {
        mode_local(argv[2]);
    } else if (!strcmp(m, "unreach") && argc == 4) {
        mode_unreach(argv[2], atoi(argv[3]));
    } else if (!strcmp(m, "nbconnect") && argc == 4) {
        mode_nbconnect(argv[2], atoi(argv[3]));
    } else if (!strcmp(m, "calls") && argc == 4) {
        mode_calls(argv[2], atoi(argv[3]));
    } else if (!strcmp(m, "copy") && argc == 4) {
        mode_copy(argv[2], atoi(argv[3]));
    } else if (!strcmp(m, "fork") && argc == 3) {
        mode_fork(argv[2]);
    } else if (!strcmp(m, "exitopen") && argc == 4) {
        mode_exitopen(argv[2], atoi(argv[3]));
    } else if (!strcmp(m, "sendexit") && argc == 5) {
        mode_sendexit(argv[2], argv[3], atoi(argv[4]));
    } else if (!strcmp(m, "exittime") && argc == 6) {
        mode_exittime(argv[2], atoi(argv[3]), atoi(argv[4]), atoi(argv[5]));
    } else if (!strcmp(m, "forkconn") && argc == 4) {
        return mode_forkconn(argv[2], atoi(argv[3]));
    } else if (!strcmp(m, "ipv6") && argc == 4) {
        mode_ipv6(argv[2], atoi(argv[3]));
    } else if (!strcmp(m, "udp") && argc == 4) {
        mode_udp(argv[2], atoi(argv[3]));
    } else if (!strcmp(m, "udpoff") && argc == 4) {
        mode_udpoff(argv[2], atoi(argv[3]));
    } else if (!strcmp(m, "twin") && argc == 4) {
        mode_twin(argv[2], atoi(argv[3]));
    } else if (!strcmp(m, "idle") && argc == 4) {
        mode_idle(argv[2], atoi(argv[3]));
    } else if (!strcmp(m, "daemon") && argc == 4) {
        return mode_daemon(argv[2], argv[3]);
    } else if (!strcmp(m, "daemonconn") && argc == 4) {
        return mode_daemonconn(argv[2], atoi(argv[3]));
    } else if (!strcmp(m, "cycles") && (argc == 5 || argc == 7)) {
        mode_cycles(argv[2], atoi(argv[3]), atol(argv[4]), argc == 7 ? atoi(argv[5]) : 0, argc == 7 ? atol(argv[6]) : 0);
    } else if (!strcmp(m, "tcpopts") && argc == 4) {
        mode_tcpopts(argv[2], atoi(argv[3]));
    } else {
        goto usage;
    }
    if (failures == 0)
        printf("ok\n");
    return failures == 0 ? 0 : 1;
usage:
    fprintf(stderr, "usage: see the comment at the top of stack_transport_probe.c\n");
    return 2;
}
