/*
 * epoll_idle - the cost of one epoll_wait over many idle UDP sockets and
 * one with a datagram waiting, for wait_bench and stack_bench (run with
 * and without qelrun). Prints one line (T in wall time, C in the thread's
 * processor time, which a loaded machine disturbs less):
 *   sockets N accelerated A ns_per_wait T cpu_ns_per_wait C events E
 *
 *   epoll_idle SOCKETS PEER_IP ECHO_PORT ITERATIONS
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static int accelerated(int fd)
{
    int mode = 0;
    socklen_t len = sizeof(mode);
    /* 1: the datagram library's, 2: the stack's */
    return getsockopt(fd, 42, 1, &mode, &len) == 0 && mode >= 1;
}

static int bound_socket(void)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in any;
    memset(&any, 0, sizeof(any));
    any.sin_family = AF_INET;
    if (s < 0 || bind(s, (struct sockaddr *)&any, sizeof(any)) != 0) {
        perror("socket/bind");
        exit(1);
    }
    return s;
}

static double now_ns(clockid_t clock)
{
    struct timespec ts;
    clock_gettime(clock, &ts);
    return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
}

int main(int argc, char **argv)
{
    if (argc < 5) {
        fprintf(stderr, "usage: epoll_idle SOCKETS PEER_IP ECHO_PORT ITERATIONS\n");
        return 2;
    }
    int n = atoi(argv[1]);
    long iters = atol(argv[4]);
    struct rlimit rl = {4096, 4096};
    setrlimit(RLIMIT_NOFILE, &rl);
    int ep = epoll_create1(0);
    int acc = 0;
    for (int i = 0; i < n; i++) {
        int s = bound_socket();
        acc += accelerated(s);
        struct epoll_event ev = {.events = EPOLLIN, .data.u64 = (uint64_t)i + 1};
        if (epoll_ctl(ep, EPOLL_CTL_ADD, s, &ev) != 0) {
            perror("epoll_ctl");
            return 1;
        }
    }
    /* The active one, added last: the whole set is walked to reach it. */
    int a = bound_socket();
    acc += accelerated(a);
    struct sockaddr_in echo;
    memset(&echo, 0, sizeof(echo));
    echo.sin_family = AF_INET;
    echo.sin_port = htons((uint16_t)atoi(argv[3]));
    inet_pton(AF_INET, argv[2], &echo.sin_addr);
    struct pollfd p = {a, POLLIN, 0};
    for (int tries = 0; tries < 10 && poll(&p, 1, 0) == 0; tries++) {
        sendto(a, "x", 1, 0, (struct sockaddr *)&echo, sizeof(echo));
        poll(&p, 1, 1000);
    }
    if (!(p.revents & POLLIN)) {
        fprintf(stderr, "no echo\n");
        return 1;
    }
    struct epoll_event ev = {.events = EPOLLIN, .data.u64 = 0};
    epoll_ctl(ep, EPOLL_CTL_ADD, a, &ev);
    struct epoll_event out[64];
    long events = 0;
    for (long i = 0; i < iters / 10 + 1; i++)
        epoll_wait(ep, out, 64, 0);
    double t0 = now_ns(CLOCK_MONOTONIC), c0 = now_ns(CLOCK_THREAD_CPUTIME_ID);
    for (long i = 0; i < iters; i++)
        events += epoll_wait(ep, out, 64, 0);
    double t1 = now_ns(CLOCK_MONOTONIC), c1 = now_ns(CLOCK_THREAD_CPUTIME_ID);
    printf("sockets %d accelerated %d ns_per_wait %.0f cpu_ns_per_wait %.0f events %ld\n", n + 1, acc,
           (t1 - t0) / (double)iters, (c1 - c0) / (double)iters, events);
    return 0;
}
