/*
 * wait_probe - an ordinary program that waits for UDP sockets in poll,
 * ppoll, __poll_chk, select, pselect, epoll_wait and epoll_pwait, run with
 * and without qelrun: every check must hold either way. Prints "FAIL ..."
 * for each check that does not hold (exit 1), else "ok".
 *
 *   wait_probe PEER_IP ECHO_PORT
 *
 * ECHO_PORT on the peer answers every datagram to its source. Time-outs
 * are measured on CLOCK_MONOTONIC against generous upper bounds.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "probe_util.h"

int __poll_chk(struct pollfd *fds, nfds_t nfds, int timeout, size_t fdslen);

/* 1 when the adapter carries fd; under the plain kernel always 1, so that
 * the same checks run either way. */
static int carried(int fd)
{
    if (!under_library())
        return 1;
    return accel_mode(fd) == 1;
}

static long long now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* A UDP socket bound on the adapter address (through the wildcard). */
static int bound_socket(void)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in any = addr_of("0.0.0.0", 0);
    CHECK(bind(s, (struct sockaddr *)&any, sizeof(any)) == 0 && carried(s), "bound on the adapter");
    return s;
}

/* ---- the waits ---- */

enum wait_kind { W_POLL, W_PPOLL, W_POLL_CHK, W_SELECT, W_PSELECT, W_EPOLL, W_EPOLL_PWAIT, W_COUNT };
static const char *const wait_name[W_COUNT] = {"poll",   "ppoll",      "__poll_chk", "select",
                                               "pselect", "epoll_wait", "epoll_pwait"};

/* Waits for fd to become readable: the call's result. */
static int wait_readable(enum wait_kind kind, int fd, int ms)
{
    struct pollfd p = {fd, POLLIN, 0};
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000};
    struct timeval tv = {ms / 1000, (long)(ms % 1000) * 1000};
    fd_set rd;
    FD_ZERO(&rd);
    if (fd < FD_SETSIZE)
        FD_SET(fd, &rd);
    switch (kind) {
    case W_POLL:
        return poll(&p, 1, ms);
    case W_PPOLL:
        return ppoll(&p, 1, &ts, NULL);
    case W_POLL_CHK:
        return __poll_chk(&p, 1, ms, sizeof(p));
    case W_SELECT:
        return select(fd + 1, &rd, NULL, NULL, &tv);
    case W_PSELECT:
        return pselect(fd + 1, &rd, NULL, NULL, &ts, NULL);
    case W_EPOLL:
    case W_EPOLL_PWAIT: {
        int ep = epoll_create1(0);
        struct epoll_event ev = {.events = EPOLLIN, .data.u64 = 0xfeed0000u + (unsigned)fd};
        CHECK(epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == 0, "epoll_ctl add %d", fd);
        struct epoll_event out[4];
        int r = kind == W_EPOLL ? epoll_wait(ep, out, 4, ms) : epoll_pwait(ep, out, 4, ms, NULL);
        int e = errno;
        if (r == 1)
            CHECK(out[0].data.u64 == 0xfeed0000u + (unsigned)fd && (out[0].events & EPOLLIN), "event data %llx",
                  (unsigned long long)out[0].data.u64);
        close(ep);
        errno = e;
        return r;
    }
    default:
        return -1;
    }
}

/* Time-outs end neither early nor very late; a waiting datagram wakes each
 * form of wait. */
static void waits_on_adapter(const struct sockaddr_in *echo)
{
    long in0 = udp_counter("InDatagrams");
    int s = bound_socket();
    for (int k = 0; k < W_COUNT; k++) {
        long long t0 = now_ms();
        int r = wait_readable((enum wait_kind)k, s, 50);
        long long el = now_ms() - t0;
        CHECK(r == 0 && el >= 50 && el < 3000, "%s: idle wait of 50 ms: %d after %lld ms", wait_name[k], r, el);

        char text[32];
        snprintf(text, sizeof(text), "wake-%s", wait_name[k]);
        CHECK(sendto(s, text, strlen(text), 0, (const struct sockaddr *)echo, sizeof(*echo)) == (ssize_t)strlen(text),
              "send");
        t0 = now_ms();
        r = wait_readable((enum wait_kind)k, s, 10000);
        el = now_ms() - t0;
        CHECK(r == 1 && el < 5000, "%s: readable: %d after %lld ms", wait_name[k], r, el);
        char buf[64];
        ssize_t n = recv(s, buf, sizeof(buf), MSG_DONTWAIT);
        CHECK(n == (ssize_t)strlen(text) && memcmp(buf, text, (size_t)n) == 0, "%s: the echo: %zd", wait_name[k], n);
    }
    /* timeout 0: one look, nothing there. */
    struct pollfd p = {s, POLLIN, 0};
    CHECK(poll(&p, 1, 0) == 0 && p.revents == 0, "poll(0) with nothing waiting");
    if (under_library()) {
        long in1 = udp_counter("InDatagrams");
        CHECK(in1 - in0 < 3, "the dut kernel received %ld datagrams", in1 - in0);
    }
    close(s);
}

/* The kernel twin of an accelerated socket: a reply to a send that went
 * through the kernel (here to a socket of this host) lands there, and
 * every form of wait must see it. */
static void waits_on_twin(void)
{
    int k_sock = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in lo = addr_of("127.0.0.1", 0);
    socklen_t len = sizeof(lo);
    CHECK(bind(k_sock, (struct sockaddr *)&lo, sizeof(lo)) == 0 && getsockname(k_sock, (struct sockaddr *)&lo, &len) == 0,
          "loopback socket");
    for (int k = 0; k < W_COUNT; k++) {
        int t = socket(AF_INET, SOCK_DGRAM, 0);
        CHECK(carried(t), "a fresh socket is accelerated");
        CHECK(sendto(t, "ping", 4, 0, (struct sockaddr *)&lo, sizeof(lo)) == 4, "send to the host");
        struct sockaddr_in from;
        socklen_t flen = sizeof(from);
        char buf[16];
        struct pollfd kp = {k_sock, POLLIN, 0};
        CHECK(poll(&kp, 1, 5000) == 1, "%s: the host socket got the datagram", wait_name[k]);
        ssize_t n = recvfrom(k_sock, buf, sizeof(buf), MSG_DONTWAIT, (struct sockaddr *)&from, &flen);
        CHECK(n == 4, "ping: %zd", n);
        CHECK(sendto(k_sock, "pong", 4, 0, (struct sockaddr *)&from, flen) == 4, "reply");
        long long t0 = now_ms();
        int r = wait_readable((enum wait_kind)k, t, 10000);
        CHECK(r == 1 && now_ms() - t0 < 5000, "%s: the reply on the kernel twin: %d after %lld ms", wait_name[k], r,
              now_ms() - t0);
        close(t);
    }
    close(k_sock);
}

/* select answers the bits it set; the exception set asks for urgent data. */
static void select_counting(const struct sockaddr_in *echo)
{
    int s = bound_socket();
    CHECK(sendto(s, "x", 1, 0, (const struct sockaddr *)echo, sizeof(*echo)) == 1, "send");
    struct pollfd p = {s, POLLIN, 0};
    CHECK(poll(&p, 1, 10000) == 1, "echo arrived");
    fd_set rd, wr, ex;
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    FD_SET(s, &rd);
    FD_SET(s, &wr);
    FD_SET(s, &ex);
    struct timeval tv = {1, 0};
    int r = select(s + 1, &rd, &wr, &ex, &tv);
    CHECK(r == 2 && FD_ISSET(s, &rd) && FD_ISSET(s, &wr) && !FD_ISSET(s, &ex), "read+write on one socket: %d", r);
    FD_ZERO(&ex);
    FD_SET(s, &ex);
    struct timeval zero = {0, 0};
    r = select(s + 1, NULL, NULL, &ex, &zero);
    CHECK(r == 0 && !FD_ISSET(s, &ex), "exception set of a datagram socket: %d", r);
    FD_ZERO(&rd);
    FD_SET(s, &rd);
    errno = 0;
    r = select(-1, &rd, NULL, NULL, &zero);
    CHECK(r == -1 && errno == EINVAL, "negative nfds: %d", r);
    char buf[4];
    CHECK(recv(s, buf, sizeof(buf), MSG_DONTWAIT) == 1, "drain");
    close(s);
}

/* Descriptor numbers from 64 and from 4096 up, kernel and accelerated
 * alike, in poll and epoll. */
static void high_descriptors(const struct sockaddr_in *echo)
{
    struct rlimit rl = {8192, 8192};
    CHECK(setrlimit(RLIMIT_NOFILE, &rl) == 0, "descriptor limit");
    int s0 = bound_socket();
    int s = dup2(s0, 100);
    CHECK(s == 100 && carried(s), "socket at 100");
    int pp[2];
    CHECK(pipe(pp) == 0, "pipe");
    int hi = dup2(pp[0], 5000);
    CHECK(hi == 5000, "pipe at 5000");
    CHECK(write(pp[1], "p", 1) == 1, "pipe write");
    CHECK(sendto(s, "hi", 2, 0, (const struct sockaddr *)echo, sizeof(*echo)) == 2, "send");

    struct pollfd p[2] = {{s, POLLIN, 0}, {hi, POLLIN, 0}};
    long long t0 = now_ms();
    int r;
    while ((r = poll(p, 2, 10000)) == 1 && now_ms() - t0 < 10000) {
    }
    CHECK(r == 2 && (p[0].revents & POLLIN) && (p[1].revents & POLLIN), "poll: %d revents %x %x", r, p[0].revents,
          p[1].revents);

    int ep0 = epoll_create1(0);
    int ephi = dup2(ep0, 4500);
    CHECK(ephi == 4500, "epoll at 4500");
    struct epoll_event ev = {.events = EPOLLIN, .data.u64 = 7};
    CHECK(epoll_ctl(ephi, EPOLL_CTL_ADD, hi, &ev) == 0, "add 5000 to the set at 4500");
    struct epoll_event out[4];
    CHECK(epoll_wait(ephi, out, 4, 1000) == 1 && out[0].data.u64 == 7, "wait on the set at 4500");
    int ep = epoll_create1(0);
    ev.data.u64 = 8;
    CHECK(epoll_ctl(ep, EPOLL_CTL_ADD, hi, &ev) == 0, "add 5000 to a tracked set");
    ev.data.u64 = 9;
    CHECK(epoll_ctl(ep, EPOLL_CTL_ADD, s, &ev) == 0, "add the socket at 100");
    int n = epoll_wait(ep, out, 4, 1000);
    unsigned long long seen = 0;
    for (int i = 0; i < n && i < 4; i++)
        seen |= 1ull << out[i].data.u64;
    CHECK(n == 2 && seen == ((1ull << 8) | (1ull << 9)), "both: %d events, seen %llx", n, seen);
    char buf[4];
    CHECK(recv(s, buf, sizeof(buf), MSG_DONTWAIT) == 2, "drain");

    /* The accelerated socket at a number above 4095. */
    int shi = dup2(s0, 6000);
    CHECK(shi == 6000 && carried(shi), "socket at 6000");
    CHECK(sendto(shi, "hi", 2, 0, (const struct sockaddr *)echo, sizeof(*echo)) == 2, "send from 6000");
    struct pollfd q = {shi, POLLIN, 0};
    CHECK(poll(&q, 1, 10000) == 1 && (q.revents & POLLIN), "poll at 6000: %x", q.revents);
    int ep2 = epoll_create1(0);
    ev.data.u64 = 10;
    CHECK(epoll_ctl(ep2, EPOLL_CTL_ADD, shi, &ev) == 0, "add the socket at 6000");
    CHECK(epoll_wait(ep2, out, 4, 1000) == 1 && out[0].data.u64 == 10, "wait on the socket at 6000");
    CHECK(recv(shi, buf, sizeof(buf), MSG_DONTWAIT) == 2, "drain at 6000");
    close(ep2);
    close(shi);
    close(ephi);
    close(ep0);
    close(ep);
    close(hi);
    close(pp[0]);
    close(pp[1]);
    close(s);
    close(s0);
}

/* An epoll set made with EPOLL_CLOEXEC keeps it; a one-shot entry reports
 * once until it is armed again. */
static void epoll_flags(const struct sockaddr_in *echo)
{
    int ep = epoll_create1(EPOLL_CLOEXEC);
    int fl = fcntl(ep, F_GETFD);
    CHECK(fl != -1 && (fl & FD_CLOEXEC), "close-on-exec: %x", fl);
    int s = bound_socket();
    struct epoll_event ev = {.events = EPOLLIN | EPOLLONESHOT, .data.u64 = 42};
    CHECK(epoll_ctl(ep, EPOLL_CTL_ADD, s, &ev) == 0, "add");
    for (int i = 0; i < 2; i++)
        CHECK(sendto(s, "o", 1, 0, (const struct sockaddr *)echo, sizeof(*echo)) == 1, "send");
    struct epoll_event out[2];
    CHECK(epoll_wait(ep, out, 2, 10000) == 1 && out[0].data.u64 == 42, "first report");
    /* Both echoes are back before the entry is armed again. */
    struct pollfd p = {s, POLLIN, 0};
    CHECK(poll(&p, 1, 10000) == 1, "waiting");
    CHECK(epoll_wait(ep, out, 2, 50) == 0, "disarmed");
    CHECK(epoll_ctl(ep, EPOLL_CTL_MOD, s, &ev) == 0, "rearm");
    CHECK(epoll_wait(ep, out, 2, 1000) == 1 && out[0].data.u64 == 42, "report after rearming");
    char buf[4];
    int got = 0;
    long long t0 = now_ms();
    while (got < 2 && now_ms() - t0 < 10000)
        if (recv(s, buf, sizeof(buf), MSG_DONTWAIT) == 1)
            got++;
    CHECK(got == 2, "both echoes: %d", got);

    /* One socket in two sets (threads with a loop each): both report it;
     * closed, it leaves both, and the number taken again is new to them. */
    int ep2 = epoll_create1(0);
    struct epoll_event lv = {.events = EPOLLIN, .data.u64 = 5};
    CHECK(epoll_ctl(ep2, EPOLL_CTL_ADD, s, &lv) == 0, "add to a second set");
    CHECK(epoll_ctl(ep, EPOLL_CTL_MOD, s, &lv) == 0, "level-triggered in the first");
    CHECK(sendto(s, "2", 1, 0, (const struct sockaddr *)echo, sizeof(*echo)) == 1, "send");
    CHECK(epoll_wait(ep, out, 2, 10000) == 1 && out[0].data.u64 == 5, "first set");
    CHECK(epoll_wait(ep2, out, 2, 10000) == 1 && out[0].data.u64 == 5, "second set");
    int num = s;
    close(s);
    s = socket(AF_INET, SOCK_DGRAM, 0);
    CHECK(s == num, "the number again: %d", s);
    lv.data.u64 = 6;
    CHECK(epoll_ctl(ep, EPOLL_CTL_ADD, s, &lv) == 0 && epoll_ctl(ep2, EPOLL_CTL_ADD, s, &lv) == 0,
          "the new socket in both sets");
    CHECK(epoll_wait(ep, out, 2, 0) == 0 && epoll_wait(ep2, out, 2, 0) == 0, "nothing from the closed socket");
    close(ep2);
    /* A number in the set taken over by another file with dup2: the old
     * registration went with the old file. */
    int a[2], b[2];
    CHECK(pipe(a) == 0 && pipe(b) == 0, "pipes");
    struct epoll_event pe = {.events = EPOLLIN, .data.u64 = 1};
    CHECK(epoll_ctl(ep, EPOLL_CTL_ADD, a[0], &pe) == 0, "add a pipe");
    CHECK(dup2(b[0], a[0]) == a[0], "dup2 over it");
    pe.data.u64 = 2;
    CHECK(epoll_ctl(ep, EPOLL_CTL_ADD, a[0], &pe) == 0, "add the new file under the same number");
    CHECK(write(b[1], "b", 1) == 1, "write");
    CHECK(epoll_wait(ep, out, 2, 1000) == 1 && out[0].data.u64 == 2, "the new file's event");
    close(a[0]);
    close(a[1]);
    close(b[0]);
    close(b[1]);
    close(s);
    close(ep);
}

/* A signal that the wait's mask lets through ends it with EINTR. */
static volatile sig_atomic_t usr1;
static void on_usr1(int sig)
{
    (void)sig;
    usr1++;
}

static void masked_waits(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_usr1;
    CHECK(sigaction(SIGUSR1, &sa, NULL) == 0, "handler");
    sigset_t block, open;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &open);
    sigdelset(&open, SIGUSR1);
    int s = bound_socket();
    for (int k = 0; k < 3; k++) {
        usr1 = 0;
        raise(SIGUSR1);  /* pending until the wait opens the mask */
        struct pollfd p = {s, POLLIN, 0};
        struct timespec ts = {5, 0};
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(s, &rd);
        int ep = epoll_create1(0);
        struct epoll_event ev = {.events = EPOLLIN, .data.u64 = 1}, out[1];
        epoll_ctl(ep, EPOLL_CTL_ADD, s, &ev);
        long long t0 = now_ms();
        errno = 0;
        int r = k == 0 ? ppoll(&p, 1, &ts, &open)
                       : k == 1 ? pselect(s + 1, &rd, NULL, NULL, &ts, &open) : epoll_pwait(ep, out, 1, 5000, &open);
        CHECK(r == -1 && errno == EINTR && usr1 == 1 && now_ms() - t0 < 3000, "wait %d: %d, handler ran %d times", k,
              r, (int)usr1);
        close(ep);
    }
    pthread_sigmask(SIG_UNBLOCK, &block, NULL);
    close(s);
}

/* Closing an epoll descriptor while another thread waits on it. */
struct closer {
    int ep;
    volatile int started;
    int result;
    int err;
};

static void *epoll_waiter(void *arg)
{
    struct closer *c = arg;
    struct epoll_event out[1];
    c->started = 1;
    c->result = epoll_wait(c->ep, out, 1, 1500);
    c->err = errno;
    return NULL;
}

static void close_under_wait(void)
{
    int s = bound_socket();
    struct closer c = {epoll_create1(0), 0, 0, 0};
    struct epoll_event ev = {.events = EPOLLIN, .data.u64 = 1};
    CHECK(epoll_ctl(c.ep, EPOLL_CTL_ADD, s, &ev) == 0, "add");
    pthread_t t;
    long long t0 = now_ms();
    pthread_create(&t, NULL, epoll_waiter, &c);
    while (!c.started)
        sched_yield();
    close(c.ep);
    pthread_join(t, NULL);
    CHECK((c.result == 0 || (c.result == -1 && c.err == EBADF)) && now_ms() - t0 < 5000, "waiter: %d errno %d",
          c.result, c.err);
    close(s);
}

/* A ready socket added by another thread wakes a wait that began while
 * the set held only a kernel descriptor. */
static void *add_later(void *arg)
{
    struct closer *c = arg;
    while (!c->started)
        sched_yield();
    struct epoll_event ev = {.events = EPOLLIN, .data.u64 = 77};
    c->err = epoll_ctl(c->ep, EPOLL_CTL_ADD, c->result, &ev);
    return NULL;
}

static void add_under_wait(const struct sockaddr_in *echo)
{
    int s = bound_socket();
    CHECK(sendto(s, "w", 1, 0, (const struct sockaddr *)echo, sizeof(*echo)) == 1, "send");
    struct pollfd p = {s, POLLIN, 0};
    CHECK(poll(&p, 1, 10000) == 1, "echo arrived");
    int pp[2];
    CHECK(pipe(pp) == 0, "pipe");
    struct closer c = {epoll_create1(0), 0, s, 0};
    struct epoll_event ev = {.events = EPOLLIN, .data.u64 = 1}, out[2];
    CHECK(epoll_ctl(c.ep, EPOLL_CTL_ADD, pp[0], &ev) == 0, "add the pipe");
    pthread_t t;
    pthread_create(&t, NULL, add_later, &c);
    long long t0 = now_ms();
    c.started = 1;
    int r = epoll_wait(c.ep, out, 2, 5000);
    long long el = now_ms() - t0;
    pthread_join(t, NULL);
    CHECK(c.err == 0, "add from the other thread");
    CHECK(r == 1 && out[0].data.u64 == 77 && el < 2000, "woken by the added socket: %d after %lld ms", r, el);
    char buf[4];
    CHECK(recv(s, buf, sizeof(buf), MSG_DONTWAIT) == 1, "drain");
    close(c.ep);
    close(pp[0]);
    close(pp[1]);
    close(s);
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: wait_probe PEER_IP ECHO_PORT\n");
        return 2;
    }
    setvbuf(stdout, NULL, _IOLBF, 0);
    struct sockaddr_in echo = addr_of(argv[1], atoi(argv[2]));
    waits_on_adapter(&echo);
    waits_on_twin();
    select_counting(&echo);
    high_descriptors(&echo);
    epoll_flags(&echo);
    masked_waits();
    close_under_wait();
    add_under_wait(&echo);
    if (failures != 0) {
        printf("%d checks failed\n", failures);
        return 1;
    }
    printf("ok\n");
    return 0;
}
