/*
 * probe_util.h - what the preload probes share (plain C programs run under
 * qelrun and without it, linking nothing of ours): the failure count and
 * CHECK, addresses, the private option that tells how a descriptor is
 * carried, the namespace's UDP counters. Static inline, so that each probe
 * stays one program and takes only what it uses.
 */
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>

static int failures;

/* Counts a check that does not hold and prints "FAIL function:line: ...". */
#define CHECK(cond, ...)                                                        \
    do {                                                                        \
        if (!(cond)) {                                                          \
            int e_ = errno;                                                     \
            failures++;                                                         \
            printf("FAIL %s:%d: ", __func__, __LINE__);                         \
            printf(__VA_ARGS__);                                                \
            printf(" [%s] (errno %d %s)\n", #cond, e_, strerror(e_));           \
            fflush(stdout);                                                     \
        }                                                                       \
    } while (0)

/* The private option: how a descriptor is carried (0 kernel, 1 adapter,
 * 3 stack); -1 where the option does not exist (no library). */
static inline int accel_mode(int fd)
{
    int mode = -1;
    socklen_t len = sizeof(mode);
    if (getsockopt(fd, 42, 1, &mode, &len) != 0)
        return -1;
    return mode;
}

/* The same program also runs without the library: then every socket is the
 * kernel's and the private option does not exist. */
static inline int under_library(void)
{
    const char *p = getenv("LD_PRELOAD");
    return p != NULL && strstr(p, "libqel_preload") != NULL;
}

static inline struct sockaddr_in addr_of(const char *ip, int port)
{
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

/* A TCP connection to ip:port; the program ends (status 1) when it cannot
 * be made. */
static inline int connect_to(const char *ip, int port)
{
    struct sockaddr_in a = addr_of(ip, port);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, (struct sockaddr *)&a, sizeof(a)) != 0) {
        printf("FAIL: connect to %s:%d (errno %d)\n", ip, port, errno);
        exit(1);
    }
    return fd;
}

/* A UDP socket whose receives give up after 10 s, so that a datagram that
 * never comes fails a check instead of hanging the run. */
static inline int udp_socket(void)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct timeval limit = {10, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    return s;
}

/* A field of the namespace's UDP counters ("Udp: ... InDatagrams ..."),
 * -1 when it cannot be read. */
static inline long udp_counter(const char *name)
{
    FILE *f = fopen("/proc/net/snmp", "r");
    if (f == NULL)
        return -1;
    char names[1024], values[1024];
    long result = -1;
    while (fgets(names, sizeof(names), f) != NULL) {
        if (strncmp(names, "Udp:", 4) != 0 || fgets(values, sizeof(values), f) == NULL)
            continue;
        char *sn, *sv;
        char *n = strtok_r(names + 4, " \n", &sn);
        char *v = strtok_r(values + 4, " \n", &sv);
        while (n != NULL && v != NULL) {
            if (strcmp(n, name) == 0)
                result = atol(v);
            n = strtok_r(NULL, " \n", &sn);
            v = strtok_r(NULL, " \n", &sv);
        }
        break;
    }
    fclose(f);
    return result;
}
