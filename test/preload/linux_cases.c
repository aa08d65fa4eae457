/*
 * linux_cases - an ordinary socket program (plain C, links nothing of ours)
 * for what programs expect of Linux: signals ending waits, a fork beside a
 * waiting thread, duplicates, splice and sendfile, listener shutdown,
 * connects asked again, readiness, SIGPIPE, a connected datagram socket's
 * writes that bypass the C library's wrappers, a listener handed over at
 * fork, waits under SA_RESTART, a child's ends, fdopen, queued bytes,
 * resets after the peer's FIN, socket buffer sizes, an environment grown
 * as the program starts. Run under qelrun and without it against the same
 * peer; each mode prints the answers it saw (one per line, "name value"),
 * which must be the same either way, then "ok" when every check held (else
 * "FAIL ..." lines and status 1).
 *
 *   linux_cases signals PEER TCP_ECHO UDP_ECHO      every wait form, a handled
 *                                                   signal ends it with EINTR
 *   linux_cases fork LOCAL                          fork while a thread waits in
 *                                                   accept, then in epoll_wait,
 *                                                   and one in a datagram receive
 *   linux_cases dups PEER TCP_ECHO                  duplicates closed and reused
 *   linux_cases splice PEER TCP_ECHO                splice into a full pipe and
 *                                                   from a pipe
 *   linux_cases shutlisten                          shutdown of a listener
 *   linux_cases connect PEER TCP_ECHO CLOSED_PORT   connects asked again
 *   linux_cases ready PEER CLOSER RESETTER          RDHUP, POLLERR, SO_ERROR,
 *                                                   EPOLLEXCLUSIVE
 *   linux_cases sigpipe PEER TCP_ECHO RESETTER      SIGPIPE on a broken stream
 *   linux_cases udpconnect PEER UDP_ECHO            a write that bypasses the
 *                                                   C library's wrapper
 *   linux_cases handover PEER DIALER                a fork hands a listener to
 *                                                   the kernel while a thread
 *                                                   waits on it, or while it
 *                                                   holds a connection
 *   linux_cases handready PEER DIALER               poll, select and epoll on
 *                                                   a listener handed over
 *                                                   with a connection queued
 *   linux_cases conntimeo PEER DIALER               connect with SO_SNDTIMEO to
 *                                                   a peer that drops SYNs; a
 *                                                   signal during it
 *   linux_cases connrestart PEER DIALER             the same connect without a
 *                                                   time-out, restarted
 *   linux_cases restart PEER TCP_ECHO UDP_ECHO LOCAL
 *                                                   waits under a handler set
 *                                                   with SA_RESTART
 *   linux_cases exits SINK SINK_PORT REPORT_PORT    a child ends (return, _exit,
 *                                                   _Exit, linger 0) with four
 *                                                   connections of 4 MiB open;
 *                                                   how the sink saw each end;
 *                                                   a vfork child's _exit beside
 *                                                   a connection
 *   linux_cases fdopen PEER TCP_ECHO                a stdio stream on a
 *                                                   connected socket
 *   linux_cases queues PEER TCP_ECHO UDP_ECHO       bytes queued each way (SIOCINQ,
 *                                                   SIOCOUTQ)
 *   linux_cases resetfin PEER SHUTTER RESETTER      a reset after the peer's FIN
 *                                                   and on an open connection: sends,
 *                                                   SO_ERROR, receives in turn
 *   linux_cases bufsize PEER TCP_ECHO UDP_ECHO      socket buffers asked beyond the
 *                                                   maximum
 *   linux_cases environ                             children that grow their
 *                                                   environment as they start
 *
 * CLOSER closes each connection at once (FIN); RESETTER resets it; SHUTTER
 * closes its socket at once, so that what comes after its FIN draws a reset.
 * DIALER (UDP) connects back on request (and gives ports whose listener
 * drops SYNs until admitted); SINK takes connections to their end and
 * REPORT_PORT tells how each ended (see linux_cases_test.cpp).
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "probe_util.h"

static long long now_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

static int listener(const char *ip, int *port)
{
    int l = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = addr_of(ip, 0);
    socklen_t n = sizeof(a);
    CHECK(bind(l, (struct sockaddr *)&a, sizeof(a)) == 0 && listen(l, 16) == 0, "listen");
    CHECK(getsockname(l, (struct sockaddr *)&a, &n) == 0, "getsockname");
    *port = ntohs(a.sin_port);
    return l;
}

/* Waits (at most 10 s) until fd is readable. */
static int readable(int fd)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 10000) == 1;
}

static int set_nonblock(int fd, int on)
{
    int fl = fcntl(fd, F_GETFL);
    return fcntl(fd, F_SETFL, on ? fl | O_NONBLOCK : fl & ~O_NONBLOCK);
}

/* ---- signals ---- */

static volatile sig_atomic_t caught;
static void on_alarm(int sig)
{
    (void)sig;
    caught++;
}

struct kicker {
    pthread_t target;
    int delay_ms;
    long long sent_us;
};

static void *kick(void *arg)
{
    struct kicker *k = arg;
    usleep((useconds_t)k->delay_ms * 1000);
    k->sent_us = now_us();
    pthread_kill(k->target, SIGALRM);
    return NULL;
}

enum wait_form { W_EPOLL, W_POLL, W_SELECT, W_RECV, W_RECVFROM, W_ACCEPT, W_CONNECT, W_COUNT };
static const char *const form_name[W_COUNT] = {"epoll_wait", "poll",   "select", "recv",
                                                "recvfrom",   "accept", "connect"};

struct wait_set {
    int tcp, udp, pipe_r, lst;
    const char *peer;
    int round; /* connects go to a fresh address each round */
};

/* One wait of `form`, which nothing but the signal can end; its result. */
static int wait_once(enum wait_form form, const struct wait_set *w)
{
    char buf[64];
    switch (form) {
    case W_EPOLL: {
        int ep = epoll_create1(0);
        int fds[] = {w->tcp, w->udp, w->pipe_r, w->lst};
        for (int i = 0; i < 4; i++) {
            struct epoll_event ev = {.events = EPOLLIN, .data.fd = fds[i]};
            epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
        }
        struct epoll_event out[4];
        int r = epoll_wait(ep, out, 4, 5000);
        int e = errno;
        close(ep);
        errno = e;
        return r;
    }
    case W_POLL: {
        struct pollfd p[] = {{w->tcp, POLLIN, 0}, {w->udp, POLLIN, 0}, {w->pipe_r, POLLIN, 0}, {w->lst, POLLIN, 0}};
        return poll(p, 4, 5000);
    }
    case W_SELECT: {
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(w->tcp, &rd);
        FD_SET(w->udp, &rd);
        FD_SET(w->pipe_r, &rd);
        FD_SET(w->lst, &rd);
        int top = w->tcp;
        if (w->udp > top)
            top = w->udp;
        if (w->pipe_r > top)
            top = w->pipe_r;
        if (w->lst > top)
            top = w->lst;
        struct timeval tv = {5, 0};
        return select(top + 1, &rd, NULL, NULL, &tv);
    }
    case W_RECV:
        return (int)recv(w->tcp, buf, sizeof(buf), 0);
    case W_RECVFROM:
        return (int)recvfrom(w->udp, buf, sizeof(buf), 0, NULL, NULL);
    case W_ACCEPT:
        return accept(w->lst, NULL, NULL);
    case W_CONNECT: {
        /* A neighbour that never answers: the connect waits. */
        int s = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = addr_of(w->peer, 9);
        a.sin_addr.s_addr = htonl(ntohl(a.sin_addr.s_addr) + 97 + (uint32_t)w->round);
        int r = connect(s, (struct sockaddr *)&a, sizeof(a));
        int e = errno;
        close(s);
        errno = e;
        return r;
    }
    default:
        return 0;
    }
}

static int mode_signals(const char *peer, int tcp_port, int udp_port)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_alarm;
    sigemptyset(&sa.sa_mask);
    CHECK(sigaction(SIGALRM, &sa, NULL) == 0, "sigaction");
    struct wait_set w = {connect_to(peer, tcp_port), socket(AF_INET, SOCK_DGRAM, 0), -1, -1, peer, 0};
    struct sockaddr_in any = addr_of("0.0.0.0", 0);
    CHECK(bind(w.udp, (struct sockaddr *)&any, sizeof(any)) == 0, "udp bind");
    struct sockaddr_in echo = addr_of(peer, udp_port);
    CHECK(sendto(w.udp, "u", 1, 0, (struct sockaddr *)&echo, sizeof(echo)) == 1, "udp send");
    char b[8];
    CHECK(readable(w.udp) && recv(w.udp, b, sizeof(b), 0) == 1, "udp echo");
    int p[2];
    CHECK(pipe(p) == 0, "pipe");
    w.pipe_r = p[0];
    int port;
    w.lst = listener("0.0.0.0", &port);
    long long worst = 0;
    for (int f = 0; f < W_COUNT; f++) {
        int ended = 0;
        long long form_worst = 0;
        for (int round = 0; round < 3; round++) {
            struct kicker k = {pthread_self(), 30 + 20 * round, 0};
            pthread_t t;
            caught = 0;
            pthread_create(&t, NULL, kick, &k);
            w.round = round;
            int r = wait_once((enum wait_form)f, &w);
            int e = errno;
            long long late = now_us();
            pthread_join(t, NULL);
            late -= k.sent_us;
            if (late > worst)
                worst = late;
            if (late > form_worst)
                form_worst = late;
            CHECK(r == -1 && e == EINTR && caught == 1, "%s round %d: %d (errno %d), %d caught", form_name[f],
                  round, r, e, (int)caught);
            /* Generous: the goal is far below; this bounds a lost signal. */
            CHECK(late < 1000000, "%s round %d ended %lld us after the signal", form_name[f], round, late);
            ended += r == -1 && e == EINTR;
        }
        printf("%s %d\n", form_name[f], ended);
        fprintf(stderr, "%s: at most %lld us\n", form_name[f], form_worst);
    }
    fprintf(stderr, "worst %lld us from signal to the wait's end\n", worst);
    return 0;
}

/* ---- fork beside a waiting thread ---- */

struct acceptor {
    int lst, use_epoll;
    int result, err;
    char got[8];
};

static void *accept_one(void *arg)
{
    struct acceptor *a = arg;
    if (a->use_epoll) {
        int ep = epoll_create1(0);
        struct epoll_event ev = {.events = EPOLLIN, .data.fd = a->lst};
        epoll_ctl(ep, EPOLL_CTL_ADD, a->lst, &ev);
        struct epoll_event out;
        int n;
        while ((n = epoll_wait(ep, &out, 1, 20000)) < 0 && errno == EINTR) {
        }
        close(ep);
        if (n != 1) {
            a->result = -1;
            a->err = n == 0 ? ETIMEDOUT : errno;
            return NULL;
        }
    }
    a->result = accept(a->lst, NULL, NULL);
    a->err = errno;
    if (a->result >= 0) {
        ssize_t n = read(a->result, a->got, sizeof(a->got) - 1);
        if (n > 0)
            a->got[n] = '\0';
        close(a->result);
    }
    return NULL;
}

struct receiver {
    int s;
    ssize_t result;
    char got[8];
};

static void *receive_one(void *arg)
{
    struct receiver *r = arg;
    while ((r->result = recv(r->s, r->got, sizeof(r->got) - 1, 0)) < 0 && errno == EINTR) {
    }
    if (r->result > 0)
        r->got[r->result] = '\0';
    return NULL;
}

static int mode_fork(const char *local)
{
    for (int use_epoll = 0; use_epoll < 2; use_epoll++) {
        int port;
        struct acceptor a = {listener("0.0.0.0", &port), use_epoll, -1, 0, ""};
        pthread_t t;
        pthread_create(&t, NULL, accept_one, &a);
        /* And a thread in a datagram receive. */
        struct receiver u = {socket(AF_INET, SOCK_DGRAM, 0), -1, ""};
        struct sockaddr_in ua = addr_of("0.0.0.0", 0);
        socklen_t ul = sizeof(ua);
        CHECK(bind(u.s, (struct sockaddr *)&ua, sizeof(ua)) == 0 && getsockname(u.s, (struct sockaddr *)&ua, &ul) == 0,
              "udp bind");
        pthread_t ut;
        pthread_create(&ut, NULL, receive_one, &u);
        usleep(100000); /* the threads are in their waits (a late one is no fault either) */
        pid_t child = fork();
        if (child == 0)
            _exit(0);
        int status = -1;
        CHECK(child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status), "fork");
        int c = connect_to(local, port);
        CHECK(write(c, "hello", 5) == 5, "client write");
        pthread_join(t, NULL);
        CHECK(a.result >= 0 && strcmp(a.got, "hello") == 0, "%s: accept %d (errno %d) read '%s'",
              use_epoll ? "epoll_wait" : "accept", a.result, a.err, a.got);
        printf("%s %s\n", use_epoll ? "epoll_wait" : "accept", a.got);
        int us = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in to = addr_of(local, ntohs(ua.sin_port));
        CHECK(sendto(us, "dgram", 5, 0, (struct sockaddr *)&to, sizeof(to)) == 5, "send to the receiver");
        pthread_join(ut, NULL);
        CHECK(u.result == 5 && strcmp(u.got, "dgram") == 0, "receive: %zd '%s'", u.result, u.got);
        printf("recv %s\n", u.got);
        close(us);
        close(u.s);
        close(c);
        close(a.lst);
    }
    return 0;
}

/* ---- duplicates ---- */

static int mode_dups(const char *peer, int port)
{
    int s = connect_to(peer, port);
    int p[2];
    CHECK(pipe(p) == 0, "pipe");
    int d = dup(s);
    CHECK(close(s) == 0, "close s");
    CHECK(dup2(p[0], s) == s, "dup2 pipe over s");
    CHECK(close(d) == 0, "close d");
    CHECK(write(p[1], "pipe", 4) == 4, "pipe write");
    char b[8] = "";
    ssize_t n = read(s, b, sizeof(b) - 1);
    printf("pipe-at-s %zd %s\n", n, n > 0 ? b : strerror(errno));
    close(s);
    close(p[0]);
    close(p[1]);

    /* An epoll registration lives while any duplicate does. */
    s = connect_to(peer, port);
    int ep = epoll_create1(0);
    struct epoll_event ev = {.events = EPOLLIN, .data.u64 = 77};
    CHECK(epoll_ctl(ep, EPOLL_CTL_ADD, s, &ev) == 0, "epoll add");
    d = dup(s);
    CHECK(close(s) == 0, "close s");
    CHECK(write(d, "x", 1) == 1, "write through the duplicate");
    struct epoll_event out;
    int r = epoll_wait(ep, &out, 1, 10000);
    printf("epoll-after-close %d %llu\n", r, r == 1 ? (unsigned long long)out.data.u64 : 0ull);
    CHECK(read(d, b, 1) == 1, "read the echo through the duplicate");
    close(d);
    close(ep);
    return 0;
}

/* ---- splice and sendfile ---- */

static unsigned char pattern(uint64_t i) { return (unsigned char)((i * 131u) ^ (i >> 11)); }

static int mode_splice(const char *peer, int port)
{
    /* The echo of 64 KiB waits on the socket; the pipe has room for less. */
    int s = connect_to(peer, port);
    unsigned char buf[65536];
    for (size_t i = 0; i < sizeof(buf); i++)
        buf[i] = pattern(i);
    CHECK(write(s, buf, sizeof(buf)) == (ssize_t)sizeof(buf), "write");
    int p[2];
    CHECK(pipe(p) == 0, "pipe");
    CHECK(fcntl(p[0], F_SETPIPE_SZ, 4096) >= 4096, "F_SETPIPE_SZ");
    CHECK(write(p[1], buf, 4000) == 4000, "fill the pipe");
    CHECK(readable(s), "echo");
    usleep(200000); /* more of the echo arrives */
    errno = 0;
    ssize_t r = splice(s, NULL, p[1], NULL, sizeof(buf), SPLICE_F_NONBLOCK);
    printf("splice-into-full-pipe %zd %s\n", r, r < 0 ? strerror(errno) : "");
    unsigned char got[65536];
    CHECK(read(p[0], got, sizeof(got)) == 4000, "drain the pipe");
    /* Everything echoed arrives, in order, through splice and recv. */
    size_t have = 0;
    long long end = now_us() + 10000000;
    while (have < sizeof(buf) && now_us() < end) {
        r = splice(s, NULL, p[1], NULL, sizeof(buf) - have, SPLICE_F_NONBLOCK);
        if (r > 0) {
            ssize_t k = read(p[0], got + have, (size_t)r);
            if (k > 0)
                have += (size_t)k;
        } else if (r < 0 && errno == EAGAIN) {
            readable(s);
        } else {
            break;
        }
    }
    CHECK(have == sizeof(buf) && memcmp(got, buf, sizeof(buf)) == 0, "splice: %zu of %zu bytes intact", have,
          sizeof(buf));
    printf("spliced %zu\n", have);
    close(s);
    close(p[0]);
    close(p[1]);

    /* splice from a pipe into a non-blocking socket that fills up: what
     * left the pipe reaches the echo. */
    const size_t total = 4u << 20;
    s = connect_to(peer, port);
    CHECK(pipe(p) == 0, "pipe");
    set_nonblock(p[1], 1);
    set_nonblock(s, 1);
    uint64_t put = 0, sent = 0, back = 0, bad = 0;
    end = now_us() + 30000000;
    while (back < total && now_us() < end) {
        while (put < total) {
            size_t n = total - put < 4096 ? (size_t)(total - put) : 4096;
            unsigned char chunk[4096];
            for (size_t i = 0; i < n; i++)
                chunk[i] = pattern(put + i);
            ssize_t w = write(p[1], chunk, n);
            if (w <= 0)
                break;
            put += (uint64_t)w;
        }
        ssize_t k = splice(p[0], NULL, s, NULL, 65536, SPLICE_F_NONBLOCK);
        if (k > 0)
            sent += (uint64_t)k;
        ssize_t g = recv(s, got, sizeof(got), 0);
        if (g > 0) {
            for (ssize_t i = 0; i < g; i++)
                bad += got[i] != pattern(back + (uint64_t)i);
            back += (uint64_t)g;
        }
        if (k <= 0 && g <= 0) {
            struct pollfd q = {s, POLLIN | POLLOUT, 0};
            poll(&q, 1, 100);
        }
        if (getenv("LC_DEBUG"))
            fprintf(stderr, "put %llu sent %llu back %llu k %zd (%d) g %zd\n", (unsigned long long)put,
                    (unsigned long long)sent, (unsigned long long)back, k, errno, g);
    }
    int in_pipe = 0;
    ioctl(p[0], FIONREAD, &in_pipe);
    CHECK(back == total && bad == 0, "splice from a pipe: %llu of %llu bytes back (%llu sent, %d left in the pipe), %llu wrong",
          (unsigned long long)back, (unsigned long long)total, (unsigned long long)sent, in_pipe,
          (unsigned long long)bad);
    printf("splice-from-pipe %llu\n", (unsigned long long)back);
    close(s);
    close(p[0]);
    close(p[1]);
    return 0;
}

/* ---- shutdown of a listener ---- */

static void *accept_err(void *arg)
{
    struct acceptor *a = arg;
    a->result = accept(a->lst, NULL, NULL);
    a->err = errno;
    return NULL;
}

static int mode_shutlisten(void)
{
    int port;
    int l = listener("0.0.0.0", &port);
    struct acceptor a = {l, 0, 0, 0, ""};
    pthread_t t;
    pthread_create(&t, NULL, accept_err, &a);
    usleep(100000);
    CHECK(shutdown(l, SHUT_RDWR) == 0, "shutdown");
    pthread_join(t, NULL);
    printf("waiting-accept %d %s\n", a.result, a.result < 0 ? strerror(a.err) : "");
    for (int i = 0; i < 2; i++) {
        int r = accept(l, NULL, NULL);
        printf("accept %d %s\n", r, r < 0 ? strerror(errno) : "");
    }
    set_nonblock(l, 1);
    int r = accept(l, NULL, NULL);
    printf("nonblocking-accept %d %s\n", r, r < 0 ? strerror(errno) : "");
    struct pollfd p = {l, POLLIN | POLLOUT, 0};
    r = poll(&p, 1, 0);
    printf("poll %d %#x\n", r, p.revents);
    close(l);
    return 0;
}

/* ---- connects asked again ---- */

static int mode_connect(const char *peer, int port, int closed)
{
    struct sockaddr_in refused = addr_of(peer, closed), echo = addr_of(peer, port);
    /* Blocking: refused, then the same socket connects elsewhere. */
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int r = connect(s, (struct sockaddr *)&refused, sizeof(refused));
    printf("blocking-refused %d %s\n", r, r < 0 ? strerror(errno) : "");
    r = connect(s, (struct sockaddr *)&refused, sizeof(refused));
    printf("blocking-again %d %s\n", r, r < 0 ? strerror(errno) : "");
    r = connect(s, (struct sockaddr *)&echo, sizeof(echo));
    printf("blocking-then-echo %d %s\n", r, r < 0 ? strerror(errno) : "");
    char b[4] = "";
    CHECK(r == 0 && write(s, "ok", 2) == 2 && readable(s) && read(s, b, 2) == 2, "echo after a refusal");
    close(s);

    /* Non-blocking: the outcome is told by poll, then by connect once. */
    s = socket(AF_INET, SOCK_STREAM, 0);
    set_nonblock(s, 1);
    r = connect(s, (struct sockaddr *)&refused, sizeof(refused));
    printf("nb-refused %d %s\n", r, r < 0 ? strerror(errno) : "");
    struct pollfd p = {s, POLLIN | POLLOUT | POLLRDHUP, 0};
    r = poll(&p, 1, 10000);
    usleep(100000); /* the refusal settles */
    r = poll(&p, 1, 0);
    printf("nb-refused-poll %d %#x\n", r, p.revents);
    r = connect(s, (struct sockaddr *)&refused, sizeof(refused));
    printf("nb-asked-again %d %s\n", r, r < 0 ? strerror(errno) : "");
    r = connect(s, (struct sockaddr *)&echo, sizeof(echo));
    printf("nb-echo %d %s\n", r, r < 0 ? strerror(errno) : "");
    p.events = POLLOUT;
    r = poll(&p, 1, 10000);
    printf("nb-echo-poll %d %#x\n", r, p.revents);
    for (int i = 0; i < 2; i++) {
        r = connect(s, (struct sockaddr *)&echo, sizeof(echo));
        printf("nb-echo-asked-again %d %s\n", r, r < 0 ? strerror(errno) : "");
    }
    set_nonblock(s, 0);
    CHECK(write(s, "ok", 2) == 2 && readable(s) && read(s, b, 2) == 2, "echo after a non-blocking refusal");
    close(s);
    return 0;
}

/* ---- readiness ---- */

static int mode_ready(const char *peer, int closer, int resetter)
{
    /* The peer's FIN: RDHUP alone wakes the waits. */
    int s = connect_to(peer, closer);
    struct pollfd p = {s, POLLRDHUP, 0};
    int r = poll(&p, 1, 10000);
    printf("poll-rdhup %d %#x\n", r, p.revents);
    int ep = epoll_create1(0);
    struct epoll_event ev = {.events = EPOLLRDHUP, .data.u64 = 5}, out;
    epoll_ctl(ep, EPOLL_CTL_ADD, s, &ev);
    r = epoll_wait(ep, &out, 1, 10000);
    printf("epoll-rdhup %d %#x\n", r, r == 1 ? out.events : 0);
    close(ep);
    close(s);

    /* A reset: POLLERR whatever was asked, then SO_ERROR once. */
    s = connect_to(peer, resetter);
    CHECK(write(s, "r", 1) == 1, "write to the resetter");
    p.fd = s;
    p.events = POLLIN;
    r = poll(&p, 1, 10000);
    usleep(100000);
    r = poll(&p, 1, 0);
    printf("poll-reset %d %#x\n", r, p.revents);
    int err = -1;
    socklen_t n = sizeof(err);
    getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &n);
    printf("so_error-reset %s\n", strerror(err));
    getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &n);
    printf("so_error-again %s\n", strerror(err));
    char b[4];
    ssize_t k = recv(s, b, sizeof(b), 0);
    printf("recv-reset %zd %s\n", k, k < 0 ? strerror(errno) : "");
    close(s);

    /* EPOLLEXCLUSIVE is for ADD alone. */
    s = socket(AF_INET, SOCK_STREAM, 0);
    ep = epoll_create1(0);
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    r = epoll_ctl(ep, EPOLL_CTL_ADD, s, &ev);
    printf("exclusive-add %d\n", r);
    ev.events = EPOLLIN;
    r = epoll_ctl(ep, EPOLL_CTL_MOD, s, &ev);
    printf("exclusive-mod %d %s\n", r, r < 0 ? strerror(errno) : "");
    ev.events = EPOLLIN | EPOLLEXCLUSIVE | EPOLLONESHOT;
    int s2 = socket(AF_INET, SOCK_STREAM, 0);
    r = epoll_ctl(ep, EPOLL_CTL_ADD, s2, &ev);
    printf("exclusive-oneshot %d %s\n", r, r < 0 ? strerror(errno) : "");
    close(s2);
    close(ep);
    close(s);
    return 0;
}

/* ---- SIGPIPE ---- */

static volatile sig_atomic_t pipes;
static void on_pipe(int sig)
{
    (void)sig;
    pipes++;
}

static void send_report(const char *what, int s, int flags)
{
    int before = pipes;
    ssize_t r = send(s, "x", 1, flags);
    printf("%s %zd %s sigpipe %d\n", what, r, r < 0 ? strerror(errno) : "", pipes - before);
}

static int mode_sigpipe(const char *peer, int port, int resetter)
{
    signal(SIGPIPE, on_pipe);
    int s = connect_to(peer, port);
    CHECK(shutdown(s, SHUT_WR) == 0, "shutdown");
    send_report("after-shutdown", s, 0);
    send_report("after-shutdown-nosignal", s, MSG_NOSIGNAL);
    CHECK(write(s, "x", 1) == -1 && errno == EPIPE, "write after shutdown");
    printf("write-sigpipe %d\n", (int)pipes);
    close(s);

    s = connect_to(peer, resetter);
    CHECK(write(s, "r", 1) == 1 && readable(s), "the reset");
    usleep(100000);
    send_report("after-reset", s, 0);
    send_report("after-reset-again", s, 0);
    signal(SIGPIPE, SIG_IGN);
    send_report("after-reset-ignored", s, 0);
    close(s);
    return 0;
}

/* ---- a connected datagram socket ---- */

static int mode_udpconnect(const char *peer, int port)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = addr_of(peer, port);
    CHECK(connect(s, (struct sockaddr *)&a, sizeof(a)) == 0, "connect");
    /* The C library's own stdio writes reach the kernel this way. */
    long r = syscall(SYS_write, s, "raw", 3);
    printf("raw-write %ld %s\n", r, r < 0 ? strerror(errno) : "");
    char b[8] = "";
    ssize_t n = readable(s) ? recv(s, b, sizeof(b) - 1, 0) : -1;
    printf("echo %zd %s\n", n, n > 0 ? b : "");
    CHECK(write(s, "lib", 3) == 3 && readable(s) && recv(s, b, sizeof(b) - 1, 0) == 3, "write through the library");
    close(s);
    return 0;
}

/* ---- a listener handed to the kernel at a fork ---- */

/* Asks the peer's dialer (UDP) to connect to our `port` and send `text`
 * (`how` "dial": the dialer then reads until we close; "echo": it sends
 * back whatever it receives until we end our sending, and closes). The
 * asking socket is closed at once: nothing of it crosses a fork. */
static void ask_dialer(const char *peer, int dialer, const char *how, int port, const char *text)
{
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in d = addr_of(peer, dialer);
    char req[64];
    int n = snprintf(req, sizeof(req), "%s %d %s", how, port, text);
    CHECK(sendto(u, req, (size_t)n, 0, (struct sockaddr *)&d, sizeof(d)) == n, "ask the dialer");
    close(u);
}

static void ask_dial(const char *peer, int dialer, int port, const char *text)
{
    ask_dialer(peer, dialer, "dial", port, text);
}

/* The child closes `lst` (as a server's child closes what it does not
 * serve) and ends. */
static int fork_and_reap(int lst)
{
    pid_t child = fork();
    if (child == 0) {
        close(lst);
        _exit(0);
    }
    int status = -1;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/* The accepting thread's end within 20 s, or the run ends here (the thread
 * is stuck in its wait). */
static void join_or_end(pthread_t t, const char *what)
{
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 20;
    if (pthread_timedjoin_np(t, NULL, &until) != 0) {
        printf("%s never returned\n", what);
        CHECK(0, "%s: the waiting thread is still in its wait", what);
        exit(1);
    }
}

/* A listener whose accepts give up after 20 s. */
static int slow_listener(int *port)
{
    int l = listener("0.0.0.0", port);
    struct timeval limit = {20, 0};
    setsockopt(l, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    return l;
}

/* Reads exactly n bytes (each read waits at most 10 s); the count read. */
static size_t read_full(int fd, char *buf, size_t n)
{
    size_t got = 0;
    while (got < n && readable(fd)) {
        ssize_t k = read(fd, buf + got, n - got);
        if (k <= 0)
            break;
        got += (size_t)k;
    }
    return got;
}

static int mode_handover(const char *peer, int dialer)
{
    /* A thread waits in accept (or epoll_wait) on a listener the stack
     * carries; the process forks; the peer connects afterwards and must
     * reach the waiting thread. */
    for (int use_epoll = 0; use_epoll < 2; use_epoll++) {
        int port;
        struct acceptor a = {listener("0.0.0.0", &port), use_epoll, -1, 0, ""};
        pthread_t t;
        pthread_create(&t, NULL, accept_one, &a);
        usleep(100000); /* the thread is in its wait (a late one is no fault either) */
        CHECK(fork_and_reap(a.lst), "fork");
        ask_dial(peer, dialer, port, "hello");
        join_or_end(t, use_epoll ? "epoll_wait" : "accept");
        CHECK(a.result >= 0 && strcmp(a.got, "hello") == 0, "%s: accept %d (errno %d) read '%s'",
              use_epoll ? "epoll_wait" : "accept", a.result, a.err, a.got);
        printf("after-fork %s %s\n", use_epoll ? "epoll_wait" : "accept", a.got);
        close(a.lst);
    }

    /* A connection completed before the fork, not yet accepted: the first
     * accept after the fork takes it, data and all. */
    int port;
    int l = slow_listener(&port);
    ask_dial(peer, dialer, port, "early");
    CHECK(readable(l), "the early connection is queued");
    CHECK(fork_and_reap(l), "fork");
    int c = accept(l, NULL, NULL);
    char got[8] = "";
    if (c >= 0) {
        CHECK(readable(c), "the early data");
        ssize_t k = read(c, got, sizeof(got) - 1);
        if (k > 0)
            got[k] = '\0';
    }
    printf("queued-before-fork %s %s\n", c >= 0 ? "accepted" : strerror(errno), got);
    CHECK(c >= 0 && strcmp(got, "early") == 0, "the connection queued before the fork");
    if (c >= 0)
        close(c);
    close(l);

    /* The same connection kept open: it stays on the stack, carries data
     * both ways and ends as any connection does; then the port's new
     * connections reach the kernel's listener. */
    l = slow_listener(&port);
    ask_dialer(peer, dialer, "echo", port, "kept");
    CHECK(readable(l), "the kept connection is queued");
    CHECK(fork_and_reap(l), "fork");
    int kept = accept(l, NULL, NULL);
    char text[8] = "";
    CHECK(kept >= 0 && read_full(kept, text, 4) == 4, "the kept connection's first data");
    printf("kept %s\n", text);
    CHECK(!under_library() || accel_mode(kept) == 3, "the kept connection stays on the stack (mode %d)",
          accel_mode(kept));
    /* 256 KiB through the echo, in turns of 4 KiB (neither side's buffers
     * fill up), then our end, then the peer's. */
    static char out[4096], back[4096];
    uint64_t at = 0;
    int intact = kept >= 0;
    for (int i = 0; i < 64 && intact; i++) {
        for (size_t j = 0; j < sizeof(out); j++)
            out[j] = (char)pattern(at + j);
        intact = write(kept, out, sizeof(out)) == (ssize_t)sizeof(out) &&
                 read_full(kept, back, sizeof(back)) == sizeof(back) && memcmp(out, back, sizeof(out)) == 0;
        at += sizeof(out);
    }
    CHECK(intact, "the kept connection's echo, %llu bytes", (unsigned long long)at);
    CHECK(shutdown(kept, SHUT_WR) == 0 && readable(kept), "our end, then the peer's");
    ssize_t end = read(kept, back, sizeof(back));
    printf("kept-echo %s end %zd\n", intact ? "intact" : "broken", end);
    close(kept);
    /* Ended, it leaves the port to the kernel's listener at once. */
    int by_kernel = 0;
    for (int i = 0; i < 3; i++) {
        char want[16];
        snprintf(want, sizeof(want), "new%d", i);
        ask_dial(peer, dialer, port, want);
        int n = readable(l) ? accept(l, NULL, NULL) : -1;
        char b[16] = "";
        if (n >= 0)
            read_full(n, b, strlen(want));
        CHECK(n >= 0 && strcmp(b, want) == 0, "new connection %d after the kept one: %d read '%s'", i, n, b);
        printf("after-kept new %s\n", n >= 0 ? b : "none");
        by_kernel += n >= 0 && (!under_library() || accel_mode(n) == 0);
        if (n >= 0)
            close(n);
    }
    CHECK(by_kernel == 3, "new connections carried by the kernel: %d of 3", by_kernel);
    close(kept);
    close(l);
    return 0;
}

/* ---- readiness of a listener handed over while it holds connections ---- */

enum ready_form { R_EPOLL_BEFORE, R_EPOLL_ET, R_POLL, R_SELECT, R_COUNT };
static const char *const ready_name[R_COUNT] = {"epoll", "epoll-et", "poll", "select"};

/* One wait on the listener alone; the number of descriptors ready. */
static int wait_listener(enum ready_form f, int l, int ep, int timeout_ms)
{
    if (f == R_EPOLL_BEFORE || f == R_EPOLL_ET) {
        struct epoll_event ev;
        int n = epoll_wait(ep, &ev, 1, timeout_ms);
        CHECK(n <= 0 || ev.data.fd == l, "epoll_wait reported %d", ev.data.fd);
        return n;
    }
    if (f == R_POLL) {
        struct pollfd p = {l, POLLIN, 0};
        return poll(&p, 1, timeout_ms);
    }
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(l, &rd);
    struct timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    return select(l + 1, &rd, NULL, NULL, &tv);
}

static int mode_handready(const char *peer, int dialer)
{
    /* A connection completed before the fork and not yet accepted makes
     * the listener readable after it, for every wait form (an epoll set
     * made before the fork or after it), until it is accepted. */
    for (int f = 0; f < R_COUNT; f++) {
        int port;
        int l = slow_listener(&port);
        int ep = -1;
        if (f == R_EPOLL_BEFORE) {
            ep = epoll_create1(0);
            struct epoll_event ev = {.events = EPOLLIN, .data.fd = l};
            CHECK(epoll_ctl(ep, EPOLL_CTL_ADD, l, &ev) == 0, "epoll_ctl");
        }
        ask_dial(peer, dialer, port, "early");
        CHECK(readable(l), "the early connection is queued");
        CHECK(fork_and_reap(l), "fork");
        if (f == R_EPOLL_ET) {
            ep = epoll_create1(0);
            struct epoll_event ev = {.events = EPOLLIN | EPOLLET, .data.fd = l};
            CHECK(epoll_ctl(ep, EPOLL_CTL_ADD, l, &ev) == 0, "epoll_ctl");
        }
        int first = wait_listener((enum ready_form)f, l, ep, 10000);
        /* Level-triggered forms say it again (edge-triggered: once). */
        int again = f == R_EPOLL_ET ? 1 : wait_listener((enum ready_form)f, l, ep, 0);
        int c = first == 1 ? accept(l, NULL, NULL) : -1;
        char got[8] = "";
        if (c >= 0)
            read_full(c, got, 5);
        int after = wait_listener((enum ready_form)f, l, ep, 0);
        printf("%s ready %d %d accepted %s then %d\n", ready_name[f], first, again, got, after);
        CHECK(first == 1 && again == 1 && strcmp(got, "early") == 0 && after == 0,
              "%s: ready %d, again %d, read '%s', after the accept %d", ready_name[f], first, again, got, after);
        if (c >= 0)
            close(c);
        if (ep >= 0)
            close(ep);
        close(l);
    }
    return 0;
}

/* ---- connect with a send time-out, and signals during a connect ---- */

/* Asks the peer's helper (UDP) for a port whose listener drops every SYN
 * (its accept queue is full) until admitted; -1 without an answer. */
static int ask_gate(const char *peer, int helper)
{
    int u = udp_socket();
    struct sockaddr_in d = addr_of(peer, helper);
    char b[16] = "";
    ssize_t n = -1;
    if (sendto(u, "gate", 4, 0, (struct sockaddr *)&d, sizeof(d)) == 4)
        n = recv(u, b, sizeof(b) - 1, 0);
    close(u);
    CHECK(n > 0, "the gate's port");
    return n > 0 ? atoi(b) : -1;
}

/* From now on the gate's listener takes every connection. */
static void admit(const char *peer, int helper, int port)
{
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in d = addr_of(peer, helper);
    char req[32];
    int n = snprintf(req, sizeof(req), "admit %d", port);
    CHECK(sendto(u, req, (size_t)n, 0, (struct sockaddr *)&d, sizeof(d)) == n, "admit");
    close(u);
}

static void set_sndtimeo(int s, int ms)
{
    struct timeval t = {ms / 1000, (ms % 1000) * 1000};
    CHECK(setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof(t)) == 0, "SO_SNDTIMEO");
}

static void on_signal(int restart)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_alarm;
    sa.sa_flags = restart ? SA_RESTART : 0;
    sigemptyset(&sa.sa_mask);
    CHECK(sigaction(SIGALRM, &sa, NULL) == 0, "sigaction");
}

/* Signals the target thread every 50 ms until told to stop: whichever
 * lands while it waits ends (or restarts) that wait, so no signal needs to
 * be timed to the wait's start. */
struct pester {
    pthread_t target;
    volatile int stop;
};

static void *pester_thread(void *arg)
{
    struct pester *p = arg;
    while (!p->stop) {
        pthread_kill(p->target, SIGALRM);
        usleep(50000);
    }
    return NULL;
}

/* One blocking connect: its answer printed as "what result error", and
 * how long it took (ms); signalled meanwhile when `signals`. */
static long long connect_once(const char *what, int s, const struct sockaddr_in *to, int signals)
{
    struct pester k = {pthread_self(), 0};
    pthread_t t;
    caught = 0;
    long long t0 = now_us();
    if (signals)
        pthread_create(&t, NULL, pester_thread, &k);
    int r = connect(s, (const struct sockaddr *)to, sizeof(*to));
    int e = errno;
    long long took = (now_us() - t0) / 1000;
    if (signals) {
        k.stop = 1;
        pthread_join(t, NULL);
    }
    printf("%s %d %s signalled %s\n", what, r, r < 0 ? strerror(e) : "", caught > 0 ? "yes" : "no");
    errno = e;
    return took;
}

static int mode_conntimeo(const char *peer, int helper)
{
    int gate = ask_gate(peer, helper);
    struct sockaddr_in to = addr_of(peer, gate);

    /* The time-out passes: EINPROGRESS, and the socket goes on connecting;
     * asked again, it waits as long again and answers EALREADY. */
    int a = socket(AF_INET, SOCK_STREAM, 0);
    set_sndtimeo(a, 300);
    long long took = connect_once("timeout", a, &to, 0);
    CHECK(took >= 250 && took < 5000, "the first connect took %lld ms", took);
    int err = -1;
    socklen_t el = sizeof(err);
    struct pollfd p = {a, POLLOUT, 0};
    int ready = poll(&p, 1, 0);
    printf("timeout-then so_error %d poll %d\n", getsockopt(a, SOL_SOCKET, SO_ERROR, &err, &el) == 0 ? err : -1,
           ready);
    took = connect_once("timeout-again", a, &to, 0);
    CHECK(took >= 250 && took < 5000, "the connect asked again took %lld ms", took);
    close(a);

    /* A signal during a connect with a time-out ends it with EINTR, its
     * handler set with SA_RESTART or not. */
    int b = socket(AF_INET, SOCK_STREAM, 0);
    set_sndtimeo(b, 8000);
    on_signal(1);
    took = connect_once("timeout-restart-signal", b, &to, 1);
    CHECK(took < 4000, "the interrupted connect took %lld ms", took);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    set_sndtimeo(c, 8000);
    on_signal(0);
    took = connect_once("timeout-signal", c, &to, 1);
    CHECK(took < 4000, "the interrupted connect took %lld ms", took);
    close(c);

    /* Asked again after the signal: it waits again, then the peer lets a
     * retransmitted SYN in and the connect succeeds. */
    set_sndtimeo(b, 300);
    connect_once("signalled-again", b, &to, 0);
    admit(peer, helper, gate);
    set_sndtimeo(b, 20000);
    took = connect_once("admitted", b, &to, 0);
    CHECK(took < 15000, "the admitted connect took %lld ms", took);
    close(b);
    return 0;
}

/* Signals the target thread five times, 50 ms apart, then admits the
 * gate: the connect meanwhile meets the signals, whenever it started. */
struct restart_kick_args {
    pthread_t target;
    const char *peer;
    int helper, gate;
};

static void *signal_then_admit(void *arg)
{
    struct restart_kick_args *k = arg;
    for (int i = 0; i < 5; i++) {
        usleep(50000);
        pthread_kill(k->target, SIGALRM);
    }
    admit(k->peer, k->helper, k->gate);
    return NULL;
}

static int mode_connrestart(const char *peer, int helper)
{
    /* Without a time-out a handler set with SA_RESTART lets the connect go
     * on: it ends when the peer takes the connection. */
    int gate = ask_gate(peer, helper);
    struct sockaddr_in to = addr_of(peer, gate);
    on_signal(1);
    struct restart_kick_args k = {pthread_self(), peer, helper, gate};
    pthread_t t;
    caught = 0;
    pthread_create(&t, NULL, signal_then_admit, &k);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    long long t0 = now_us();
    int r = connect(s, (struct sockaddr *)&to, sizeof(to));
    int e = errno;
    long long took = (now_us() - t0) / 1000;
    pthread_join(t, NULL);
    printf("restarted %d %s signalled %s\n", r, r < 0 ? strerror(e) : "", caught > 0 ? "yes" : "no");
    CHECK(took < 30000, "the restarted connect took %lld ms", took);
    close(s);
    return 0;
}

/* ---- SA_RESTART ---- */

struct restarter {
    pthread_t target;
    int form; /* 0 recv, 1 recvfrom, 2 accept, 3 poll, 4 recv with a time-out */
    int tcp, udp, lport, timed;
    struct sockaddr_in udp_echo;
    const char *local;
    int client;
};

/* The signal first, then (well after it) what ends the wait. */
static void *restart_kick(void *arg)
{
    struct restarter *r = arg;
    usleep(30000);
    pthread_kill(r->target, SIGALRM);
    usleep(150000);
    switch (r->form) {
    case 0:
        CHECK(write(r->tcp, "x", 1) == 1, "feed the echo");
        break;
    case 1:
        CHECK(sendto(r->udp, "u", 1, 0, (struct sockaddr *)&r->udp_echo, sizeof(r->udp_echo)) == 1, "feed the echo");
        break;
    case 2:
        r->client = connect_to(r->local, r->lport);
        break;
    case 4:
        CHECK(write(r->timed, "x", 1) == 1, "feed the echo");
        break;
    default:
        break; /* poll: the signal alone ends it */
    }
    return NULL;
}

static int mode_restart(const char *peer, int tcp_port, int udp_port, const char *local)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_alarm;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    CHECK(sigaction(SIGALRM, &sa, NULL) == 0, "sigaction");
    struct restarter r = {pthread_self(), 0, connect_to(peer, tcp_port), socket(AF_INET, SOCK_DGRAM, 0), 0,
                          connect_to(peer, tcp_port), addr_of(peer, udp_port), local, -1};
    /* A time-out on the socket: Linux does not restart its receive. */
    struct timeval limit = {10, 0};
    CHECK(setsockopt(r.timed, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)) == 0, "SO_RCVTIMEO");
    struct sockaddr_in any = addr_of("0.0.0.0", 0);
    CHECK(bind(r.udp, (struct sockaddr *)&any, sizeof(any)) == 0, "udp bind");
    int lst = listener("0.0.0.0", &r.lport);
    static const char *const names[] = {"recv", "recvfrom", "accept", "poll", "recv-with-timeout"};
    for (int form = 0; form < 5; form++) {
        for (int round = 0; round < 2; round++) {
            r.form = form;
            r.client = -1;
            caught = 0;
            pthread_t t;
            pthread_create(&t, NULL, restart_kick, &r);
            char b[8];
            int res;
            if (form == 0) {
                res = (int)recv(r.tcp, b, sizeof(b), 0);
            } else if (form == 1) {
                res = (int)recvfrom(r.udp, b, sizeof(b), 0, NULL, NULL);
            } else if (form == 2) {
                res = accept(lst, NULL, NULL);
            } else if (form == 4) {
                res = (int)recv(r.timed, b, sizeof(b), 0);
            } else {
                struct pollfd p = {r.tcp, POLLIN, 0};
                res = poll(&p, 1, 5000);
            }
            int e = errno;
            pthread_join(t, NULL);
            printf("%s %s caught %d\n", names[form], res >= 0 ? "returned" : strerror(e), (int)caught);
            /* What the wait did not take is taken now: each round starts clean. */
            if (res < 0 && form == 0)
                CHECK(readable(r.tcp) && recv(r.tcp, b, sizeof(b), 0) == 1, "the echo");
            if (res < 0 && form == 1)
                CHECK(readable(r.udp) && recv(r.udp, b, sizeof(b), 0) == 1, "the echo");
            if (res < 0 && form == 4)
                CHECK(readable(r.timed) && recv(r.timed, b, sizeof(b), 0) == 1, "the echo");
            if (res < 0 && form == 2 && readable(lst))
                res = accept(lst, NULL, NULL);
            if (form == 2 && res >= 0)
                close(res);
            if (r.client >= 0)
                close(r.client);
        }
    }
    close(lst);
    close(r.udp);
    close(r.tcp);
    close(r.timed);
    return 0;
}

/* ---- the end of a process with its connections open ---- */

static const size_t kExitBytes = 4u << 20;

/* The child: four connections to the sink, 4 MiB each (after a 32-byte
 * header naming the connection: `run`, `how` and its number), then the end
 * `how` names. */
static int mode_exitchild(const char *how, const char *sink, int port, const char *run)
{
    static unsigned char buf[1 << 16];
    int s[4];
    for (int k = 0; k < 4; k++) {
        s[k] = connect_to(sink, port);
        char tag[32], head[33];
        snprintf(tag, sizeof(tag), "%s/%s-%d", run, how, k);
        snprintf(head, sizeof(head), "%-31.31s\n", tag);
        CHECK(write(s[k], head, 32) == 32, "header");
    }
    for (int k = 0; k < 4; k++) {
        for (size_t off = 0; off < kExitBytes;) {
            size_t n = sizeof(buf) < kExitBytes - off ? sizeof(buf) : kExitBytes - off;
            for (size_t i = 0; i < n; i++)
                buf[i] = pattern(off + i);
            ssize_t w = write(s[k], buf, n);
            if (w <= 0) {
                CHECK(0, "write %zu of connection %d", off, k);
                return 1;
            }
            off += (size_t)w;
        }
    }
    if (strncmp(how, "linger0", 7) == 0) {
        struct linger lg = {1, 0};
        for (int k = 0; k < 4; k++)
            CHECK(setsockopt(s[k], SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)) == 0, "SO_LINGER");
    }
    fflush(stdout);
    if (strstr(how, "_exit") != NULL)
        _exit(failures != 0);
    if (strstr(how, "_Exit") != NULL)
        _Exit(failures != 0);
    return failures != 0;
}

/* How the sink saw connection `tag` end, one line. */
static void sink_report(const char *sink, int report, const char *tag, char *out, size_t len)
{
    int c = connect_to(sink, report);
    char ask[32];
    int n = snprintf(ask, sizeof(ask), "%s\n", tag);
    out[0] = '\0';
    CHECK(write(c, ask, (size_t)n) == n, "ask the sink");
    size_t have = 0;
    while (have + 1 < len) {
        ssize_t k = read(c, out + have, len - 1 - have);
        if (k <= 0)
            break;
        have += (size_t)k;
    }
    out[have] = '\0';
    char *nl = strchr(out, '\n');
    if (nl != NULL)
        *nl = '\0';
    close(c);
}

/* A connection of 4 MiB to the sink, named `tag`; a vfork child ends with
 * _exit half way: the parent's connection is the parent's to end. */
static void vfork_beside(const char *sink, int port, const char *tag)
{
    static unsigned char buf[1 << 16];
    int s = connect_to(sink, port);
    char head[33];
    snprintf(head, sizeof(head), "%-31.31s\n", tag);
    CHECK(write(s, head, 32) == 32, "header");
    int forked = 0;
    for (size_t off = 0; off < kExitBytes;) {
        if (!forked && off >= kExitBytes / 2) {
            forked = 1;
            pid_t child = vfork();
            if (child == 0)
                _exit(0);
            int status = -1;
            CHECK(child > 0 && waitpid(child, &status, 0) == child, "vfork");
        }
        size_t n = sizeof(buf) < kExitBytes - off ? sizeof(buf) : kExitBytes - off;
        for (size_t i = 0; i < n; i++)
            buf[i] = pattern(off + i);
        ssize_t w = write(s, buf, n);
        if (w <= 0) {
            CHECK(0, "write at %zu", off);
            break;
        }
        off += (size_t)w;
    }
    close(s);
}

/* This program again with `argv`, waited for: its wait status (-1 when it
 * could not be run). */
static int run_self(char *const argv[])
{
    extern char **environ;
    pid_t child;
    int status = -1;
    CHECK(posix_spawn(&child, "/proc/self/exe", NULL, NULL, argv, environ) == 0 &&
              waitpid(child, &status, 0) == child,
          "run the child");
    return status;
}

static int mode_exits(const char *sink, int port, int report)
{
    static const char *const hows[] = {"return", "_exit", "_Exit", "linger0", "linger0-_exit"};
    char portarg[16], run[16];
    snprintf(portarg, sizeof(portarg), "%d", port);
    snprintf(run, sizeof(run), "%d", (int)getpid()); /* the sink's names are this run's */
    for (size_t h = 0; h < sizeof(hows) / sizeof(hows[0]); h++) {
        char *argv[] = {"linux_cases", "exitchild", (char *)hows[h], (char *)sink, portarg, run, NULL};
        int status = run_self(argv);
        printf("%s status %d\n", hows[h], WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        for (int k = 0; k < 4; k++) {
            char tag[32], seen[128];
            snprintf(tag, sizeof(tag), "%s/%s-%d", run, hows[h], k);
            sink_report(sink, report, tag, seen, sizeof(seen));
            printf("%s-%d %s\n", hows[h], k, seen);
        }
    }
    char tag[32], seen[128];
    snprintf(tag, sizeof(tag), "%s/vfork-0", run);
    vfork_beside(sink, port, tag);
    sink_report(sink, report, tag, seen, sizeof(seen));
    printf("vfork-0 %s\n", seen);
    return 0;
}

/* ---- a stdio stream on a socket ---- */

static int mode_fdopen(const char *peer, int port)
{
    signal(SIGPIPE, SIG_IGN);
    int s = connect_to(peer, port);
    FILE *f = fdopen(s, "r+");
    printf("fdopen %s\n", f != NULL ? "stream" : strerror(errno));
    if (f == NULL)
        return 0;
    errno = 0;
    int put = fputs("line\n", f) >= 0 && fflush(f) == 0;
    printf("fflush %s\n", put ? "ok" : strerror(errno));
    if (put) {
        char b[16] = "";
        CHECK(readable(s) && fgets(b, sizeof(b), f) != NULL, "the echo");
        printf("echo %s", b);
    }
    fclose(f);
    return 0;
}

/* ---- queued bytes, a reset after the peer's FIN, buffer sizes ---- */

/* An ioctl's answer: "what VALUE", or "what ERROR". */
static void ioctl_report(const char *what, int fd, unsigned long req)
{
    int v = -1;
    if (ioctl(fd, req, &v) == 0)
        printf("%s %d\n", what, v);
    else
        printf("%s %s\n", what, strerror(errno));
}

/* Asks ioctl(req) until it answers `want` (at most 10 s); the last answer,
 * -1 on an error. */
static int ioctl_until(int fd, unsigned long req, int want)
{
    long long end = now_us() + 10000000;
    for (;;) {
        int v = -1;
        if (ioctl(fd, req, &v) != 0)
            return -1;
        if (v == want || now_us() > end)
            return v;
        poll(NULL, 0, 1);
    }
}

static int mode_queues(const char *peer, int port, int udp_port)
{
    /* Nothing queued on a fresh socket; a listener has no queues to tell. */
    int s = socket(AF_INET, SOCK_STREAM, 0);
    ioctl_report("fresh-inq", s, SIOCINQ);
    ioctl_report("fresh-outq", s, SIOCOUTQ);
    close(s);
    int lport;
    int l = listener("0.0.0.0", &lport);
    ioctl_report("listener-inq", l, SIOCINQ);
    ioctl_report("listener-outq", l, SIOCOUTQ);
    close(l);

    /* 1000 bytes echoed: all of them wait to be read, ours are
     * acknowledged. */
    s = connect_to(peer, port);
    ioctl_report("connected-inq", s, SIOCINQ);
    ioctl_report("connected-outq", s, SIOCOUTQ);
    static char buf[65536];
    memset(buf, 'q', sizeof(buf));
    CHECK(write(s, buf, 1000) == 1000, "write");
    printf("echoed-inq %d\n", ioctl_until(s, SIOCINQ, 1000));
    printf("echoed-outq %d\n", ioctl_until(s, SIOCOUTQ, 0));
    CHECK(read(s, buf, 1000) == 1000, "read the echo");
    ioctl_report("read-inq", s, SIOCINQ);

    /* Writes nobody reads back: the echo stalls once our receive queue and
     * then its own are full, and the send queue fills. At the refusal what
     * the queue holds is unacknowledged. */
    set_nonblock(s, 1);
    long long written = 0;
    ssize_t w;
    while ((w = write(s, buf, sizeof(buf))) > 0 && written < (256ll << 20))
        written += w;
    CHECK(w < 0 && errno == EAGAIN, "the send queue never filled (%lld bytes written)", written);
    int outq = -1, inq = -1;
    CHECK(ioctl(s, SIOCOUTQ, &outq) == 0 && ioctl(s, SIOCINQ, &inq) == 0, "ioctl");
    printf("full-outq-queued %s\n", outq > 0 && outq <= written ? "yes" : "no");
    if (getenv("LC_DEBUG"))
        fprintf(stderr, "written %lld outq %d inq %d\n", written, outq, inq);
    /* Read back, everything is acknowledged and nothing waits. */
    long long back = 0;
    long long end = now_us() + 30000000;
    while (back < written && now_us() < end) {
        ssize_t r = read(s, buf, sizeof(buf));
        if (r > 0)
            back += r;
        else if (r < 0 && errno == EAGAIN)
            readable(s);
        else
            break;
    }
    CHECK(back == written, "%lld of %lld bytes back", back, written);
    printf("drained-outq %d\n", ioctl_until(s, SIOCOUTQ, 0));
    printf("drained-inq %d\n", ioctl_until(s, SIOCINQ, 0));
    close(s);

    /* A datagram socket tells the size of the next datagram alone. */
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in to = addr_of(peer, udp_port);
    CHECK(connect(u, (struct sockaddr *)&to, sizeof(to)) == 0, "udp connect");
    ioctl_report("udp-empty-inq", u, SIOCINQ);
    CHECK(send(u, buf, 100, 0) == 100 && send(u, buf, 7, 0) == 7, "udp send");
    CHECK(readable(u), "the first echo");
    /* The second echo comes meanwhile; the answer must not change. */
    int first = -1, now = -1;
    CHECK(ioctl(u, SIOCINQ, &first) == 0, "ioctl");
    long long settle = now_us() + 2000000;
    do {
        poll(NULL, 0, 1);
        ioctl(u, SIOCINQ, &now);
    } while (now == first && now_us() < settle);
    printf("udp-inq %d\n", now);
    printf("udp-recv %zd\n", recv(u, buf, sizeof(buf), 0));
    printf("udp-next-inq %d\n", ioctl_until(u, SIOCINQ, 7));
    printf("udp-recv %zd\n", recv(u, buf, sizeof(buf), 0));
    ioctl_report("udp-after-inq", u, SIOCINQ);
    close(u);
    return 0;
}

static void so_error_report(const char *what, int s)
{
    int err = -1;
    socklen_t n = sizeof(err);
    int r = getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &n);
    printf("%s %s\n", what, r == 0 ? strerror(err) : "getsockopt failed");
}

static void recv_report(const char *what, int s)
{
    char b[4];
    ssize_t r = recv(s, b, sizeof(b), MSG_DONTWAIT);
    printf("%s %zd %s\n", what, r, r < 0 ? strerror(errno) : "");
}

/* Waits (at most 10 s) until the socket reports an error: the reset. */
static int reset_seen(int s)
{
    struct pollfd p = {s, 0, 0};
    long long end = now_us() + 10000000;
    while (!(p.revents & POLLERR) && now_us() < end)
        poll(&p, 1, 100);
    return (p.revents & POLLERR) != 0;
}

/* A connection whose peer closed (its FIN read), then answered our byte
 * with a reset. */
static int reset_after_fin(const char *peer, int shutter)
{
    int s = connect_to(peer, shutter);
    char b[4];
    CHECK(readable(s) && recv(s, b, sizeof(b), 0) == 0, "the peer's FIN");
    CHECK(send(s, "x", 1, MSG_NOSIGNAL) == 1, "a byte after the FIN");
    CHECK(reset_seen(s), "the reset");
    return s;
}

/* A connection the peer reset while it was open. */
static int reset_open(const char *peer, int resetter)
{
    int s = connect_to(peer, resetter);
    CHECK(write(s, "r", 1) == 1, "write to the resetter");
    CHECK(reset_seen(s), "the reset");
    return s;
}

/* Calls on a reset connection in turn, a letter each: e SO_ERROR, s send,
 * n send with MSG_NOSIGNAL, r receive; then its close. */
static void reset_calls(const char *what, int s, const char *calls)
{
    for (int i = 0; calls[i] != '\0'; i++) {
        char name[64];
        snprintf(name, sizeof(name), "%s %s %d", what, calls, i + 1);
        if (calls[i] == 'e')
            so_error_report(name, s);
        else if (calls[i] == 'r')
            recv_report(name, s);
        else
            send_report(name, s, calls[i] == 'n' ? MSG_NOSIGNAL : 0);
    }
    close(s);
}

static int mode_resetfin(const char *peer, int shutter, int resetter)
{
    signal(SIGPIPE, on_pipe);
    /* After the peer's FIN the reset is a broken pipe; on an open
     * connection a reset. */
    const char *const after_fin[] = {"eser", "sser", "ren"}, *const opened[] = {"ser", "rse"};
    for (size_t i = 0; i < sizeof(after_fin) / sizeof(after_fin[0]); i++)
        reset_calls("fin-reset", reset_after_fin(peer, shutter), after_fin[i]);
    for (size_t i = 0; i < sizeof(opened) / sizeof(opened[0]); i++)
        reset_calls("open-reset", reset_open(peer, resetter), opened[i]);
    return 0;
}

/* 8 MiB asked of a socket buffer: granted up to the maximum, and the
 * buffer grows (`grown`: whether to tell). */
static void bufsize_report(const char *what, int s, int opt, int grown)
{
    int before = 0, after = 0, want = 8 << 20;
    socklen_t n = sizeof(int);
    getsockopt(s, SOL_SOCKET, opt, &before, &n);
    int r = setsockopt(s, SOL_SOCKET, opt, &want, sizeof(want));
    int e = errno;
    n = sizeof(int);
    getsockopt(s, SOL_SOCKET, opt, &after, &n);
    printf("%s %d %s", what, r, r < 0 ? strerror(e) : "");
    if (grown)
        printf(" grown %s", after > before ? "yes" : "no");
    printf("\n");
    if (getenv("LC_DEBUG"))
        fprintf(stderr, "%s: %d -> %d\n", what, before, after);
}

static int mode_bufsize(const char *peer, int port, int udp_port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    bufsize_report("tcp-new rcvbuf", s, SO_RCVBUF, 1);
    bufsize_report("tcp-new sndbuf", s, SO_SNDBUF, 1);
    close(s);
    s = connect_to(peer, port);
    bufsize_report("tcp-connected rcvbuf", s, SO_RCVBUF, 1);
    bufsize_report("tcp-connected sndbuf", s, SO_SNDBUF, 1);
    char b[4] = "";
    CHECK(write(s, "ok", 2) == 2 && readable(s) && read(s, b, 2) == 2, "echo after the sizes");
    close(s);
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = addr_of("0.0.0.0", 0);
    CHECK(bind(u, (struct sockaddr *)&a, sizeof(a)) == 0, "udp bind");
    /* A datagram socket on the adapter keeps its endpoint's ring whatever
     * is asked: only the answer is told. */
    bufsize_report("udp rcvbuf", u, SO_RCVBUF, 0);
    bufsize_report("udp sndbuf", u, SO_SNDBUF, 0);
    struct sockaddr_in to = addr_of(peer, udp_port);
    CHECK(sendto(u, "ok", 2, 0, (struct sockaddr *)&to, sizeof(to)) == 2 && readable(u) &&
              recv(u, b, sizeof(b), 0) == 2,
          "udp echo after the sizes");
    close(u);
    return 0;
}

/* ---- the environment changed as the program starts ---- */

/* Each child grows its environment at once (setenv moves the array), as
 * socat does after its connect, while whatever started with the program
 * may be reading it. Many children: the window is a few milliseconds wide. */
enum { kEnvironChildren = 40, kEnvironVars = 3000 };

static int mode_environchild(void)
{
    char name[32];
    for (int i = 0; i < kEnvironVars; i++) {
        snprintf(name, sizeof(name), "LINUX_CASES_ENV_%d", i);
        if (setenv(name, "value", 1) != 0)
            return 1;
    }
    return 0;
}

static int mode_environ(void)
{
    int normal = 0;
    for (int i = 0; i < kEnvironChildren; i++) {
        char *argv[] = {"linux_cases", "environchild", NULL};
        int status = run_self(argv);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            normal++;
        else
            CHECK(0, "child %d ended with status %#x", i, status);
    }
    printf("environ children ended normally %d of %d\n", normal, (int)kEnvironChildren);
    return 0;
}

int main(int argc, char **argv)
{
    setvbuf(stdout, NULL, _IOLBF, 0);
    const char *m = argc > 1 ? argv[1] : "";
    if (!strcmp(m, "signals") && argc == 5)
        mode_signals(argv[2], atoi(argv[3]), atoi(argv[4]));
    else if (!strcmp(m, "fork") && argc == 3)
        mode_fork(argv[2]);
    else if (!strcmp(m, "dups") && argc == 4)
        mode_dups(argv[2], atoi(argv[3]));
    else if (!strcmp(m, "splice") && argc == 4)
        mode_splice(argv[2], atoi(argv[3]));
    else if (!strcmp(m, "shutlisten") && argc == 2)
        mode_shutlisten();
    else if (!strcmp(m, "connect") && argc == 5)
        mode_connect(argv[2], atoi(argv[3]), atoi(argv[4]));
    else if (!strcmp(m, "ready") && argc == 5)
        mode_ready(argv[2], atoi(argv[3]), atoi(argv[4]));
    else if (!strcmp(m, "sigpipe") && argc == 5)
        mode_sigpipe(argv[2], atoi(argv[3]), atoi(argv[4]));
    else if (!strcmp(m, "udpconnect") && argc == 4)
        mode_udpconnect(argv[2], atoi(argv[3]));
    else if (!strcmp(m, "handover") && argc == 4)
        mode_handover(argv[2], atoi(argv[3]));
    else if (!strcmp(m, "handready") && argc == 4)
        mode_handready(argv[2], atoi(argv[3]));
    else if (!strcmp(m, "conntimeo") && argc == 4)
        mode_conntimeo(argv[2], atoi(argv[3]));
    else if (!strcmp(m, "connrestart") && argc == 4)
        mode_connrestart(argv[2], atoi(argv[3]));
    else if (!strcmp(m, "restart") && argc == 6)
        mode_restart(argv[2], atoi(argv[3]), atoi(argv[4]), argv[5]);
    else if (!strcmp(m, "exitchild") && argc == 6)
        return mode_exitchild(argv[2], argv[3], atoi(argv[4]), argv[5]);
    else if (!strcmp(m, "exits") && argc == 5)
        mode_exits(argv[2], atoi(argv[3]), atoi(argv[4]));
    else if (!strcmp(m, "fdopen") && argc == 4)
        mode_fdopen(argv[2], atoi(argv[3]));
    else if (!strcmp(m, "queues") && argc == 5)
        mode_queues(argv[2], atoi(argv[3]), atoi(argv[4]));
    else if (!strcmp(m, "resetfin") && argc == 5)
        mode_resetfin(argv[2], atoi(argv[3]), atoi(argv[4]));
    else if (!strcmp(m, "bufsize") && argc == 5)
        mode_bufsize(argv[2], atoi(argv[3]), atoi(argv[4]));
    else if (!strcmp(m, "environchild") && argc == 2)
        return mode_environchild();
    else if (!strcmp(m, "environ") && argc == 2)
        mode_environ();
    else {
        fprintf(stderr, "usage: see the head of linux_cases.c\n");
        return 2;
    }
    if (failures == 0)
        printf("ok\n");
    return failures ? 1 : 0;
}
