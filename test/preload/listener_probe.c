/*
 * listener_probe: servers with many connections and their clients, an
 * ordinary socket program (plain C, links nothing of ours) run under
 * qelrun and without it. The servers listen on the wildcard address, as
 * most do.
 *
 *   many PORT N [raise]         epoll server: the listener and every
 *                               connection in one set; accepts N + 1
 *                               connections, echoes what any of them
 *                               sends, ends when all have closed. With
 *                               raise it lifts its own descriptor limit to
 *                               20,000 first (the soft limit it started with
 *                               is lower). Prints "listening", then
 *                               "accepted A echoed B highest-fd F"
 *   manyclient HOST PORT N      N idle connections (at most 256 handshakes
 *                               in flight), then an active one that makes
 *                               100 round trips, then one byte through each
 *                               idle connection and its echo; prints
 *                               "idle N active ok" and the time
 *   threads PORT N              a thread per connection: accept, a new
 *                               thread echoes the connection to its end;
 *                               ends once N connections have been served.
 *                               Prints "listening", then "served N"
 *   threadclient HOST PORT C N E  C threads make N connections in all, each
 *                               E round trips of 100 bytes with the server;
 *                               prints "ok K reset R timeout T refused F
 *                               other O ms M"
 *
 * Every failed check prints "FAIL ..."; the status is 0 when none failed.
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
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "probe_util.h"

/* Reads the monotonic clock, so a change of the system time during a run cannot distort a measured
   duration. Only the difference of two results means anything. */
static long long now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Ends the whole process when the port cannot be had, so callers use the returned descriptor
   without a check. SO_REUSEADDR lets bind succeed while connections of an earlier run on the same
   port are still in TIME_WAIT. */
static int listener(int port, int backlog)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in a = addr_of("0.0.0.0", port);
    if (s < 0 || bind(s, (struct sockaddr *)&a, sizeof(a)) != 0 || listen(s, backlog) != 0) {
        printf("FAIL: listen on %d (errno %d)\n", port, errno);
        exit(1);
    }
    printf("listening\n");
    fflush(stdout);
    return s;
}

/* Adds the flag to those already set; writing O_NONBLOCK alone would clear the others. */
static void set_nonblocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

/* ---- many: one epoll set over every connection ---- */

static int serve_many(int port, int n, int raise)
{
    /* Has to come before the connections are accepted. Only the soft limit changes: the hard one
       goes back as getrlimit returned it, and setrlimit refuses a soft limit above it. The test
       starts this case with soft 1,024 and hard 20,000, so both checks can hold. */
    if (raise) {
        struct rlimit rl;
        getrlimit(RLIMIT_NOFILE, &rl);
        CHECK(rl.rlim_cur < 4096, "a low limit to start with: %ld", (long)rl.rlim_cur);
        rl.rlim_cur = 20000;
        CHECK(setrlimit(RLIMIT_NOFILE, &rl) == 0, "descriptor limit 20000");
    }
    int ls = listener(port, 4096);
    /* The accept loop below runs until EAGAIN. On a blocking listener its last accept would sleep
       and leave the open connections unserved. */
    set_nonblocking(ls);
    int ep = epoll_create1(0);
    struct epoll_event ev = {.events = EPOLLIN, .data.fd = ls};
    CHECK(epoll_ctl(ep, EPOLL_CTL_ADD, ls, &ev) == 0, "listener into the set");
    int accepted = 0, open = 0, highest = 0;
    long long echoed = 0;
    int carried = 0;
    struct epoll_event out[256];
    /* Both conditions are needed: `open` may fall to 0 before every client has arrived, and after
       the last accept there are still connections to echo. With n = 10,000 the loop ends after
       10,001 accepts and as many closes. */
    while (accepted < n + 1 || open > 0) {
        int k = epoll_wait(ep, out, 256, 60000);
        if (k == 0) {
            printf("FAIL: epoll_wait quiet for 60 s with %d accepted, %d open\n", accepted, open);
            return 1;
        }
        /* `out` holds nothing valid after a failed wait, so the loop goes back to wait again
           without touching it. */
        if (k < 0) {
            CHECK(errno == EINTR, "epoll_wait");
            continue;
        }
        for (int i = 0; i < k; i++) {
            int fd = out[i].data.fd;
            if (fd == ls) {
                /* One readiness event can stand for many queued connections, so the queue is
                   emptied here until accept reports EAGAIN. */
                for (;;) {
                    int c = accept(ls, NULL, NULL);
                    if (c < 0 && errno != EAGAIN) {
                        printf("FAIL: accept after %d (errno %d %s)\n", accepted, errno, strerror(errno));
                        return 1;
                    }
                    if (c < 0)
                        break;
                    accepted++;
                    open++;
                    /* The kernel hands out the lowest free number, so a highest value above 4,096
                       shows that the server really held that many descriptors at once. The test
                       checks for this. */
                    if (c > highest)
                        highest = c;
                    /* Connections for which accel_mode gives 3 are counted here and compared with
                       `accepted` at the end, when under_library() holds. */
                    if (accel_mode(c) == 3)
                        carried++;
                    set_nonblocking(c);
                    struct epoll_event cev = {.events = EPOLLIN, .data.fd = c};
                    CHECK(epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev) == 0, "connection %d into the set", c);
                }
                continue;
            }
            char buf[4096];
            /* One read per event is enough: the set is level-triggered, so bytes beyond the 4,096
               taken here make the descriptor ready again at the next wait. */
            ssize_t r = recv(fd, buf, sizeof(buf), 0);
            if (r > 0) {
                /* The socket is non-blocking and nothing is kept for a later retry, so a short
                   send counts as a failure. The client keeps this workable with small messages, 64
                   bytes or 1, whose echoes it reads. */
                CHECK(send(fd, buf, (size_t)r, 0) == r, "echo on %d", fd);
                echoed += r;
            } else if (r == 0 || errno != EAGAIN) {
                /* Zero is the peer's orderly end and anything else a failed check, but either way
                   the connection is closed and taken off `open`, or the outer loop could not
                   finish. EAGAIN does not come here and leaves the connection open. */
                CHECK(r == 0, "receive on %d", fd);
                epoll_ctl(ep, EPOLL_CTL_DEL, fd, NULL);
                close(fd);
                open--;
            }
        }
    }
    printf("accepted %d echoed %lld highest-fd %d carried %d\n", accepted, echoed, highest, carried);
    if (under_library())
        CHECK(carried == accepted, "%d of %d connections on the stack", carried, accepted);
    return failures != 0;
}

/* Returns the events poll reported, or 0 on timeout or error. poll may report POLLERR or POLLHUP
   unasked, so callers must mask the result. An interrupted wait starts again with the full `ms`. */
static int wait_io(int fd, short events, int ms)
{
    struct pollfd p = {fd, events, 0};
    int r;
    while ((r = poll(&p, 1, ms)) < 0 && errno == EINTR) {
    }
    return r == 1 ? p.revents : 0;
}

/* Plays the client in three steps: n idle connections, an active one beside them, then a byte
   through each idle one. The idle sockets stay open to the end, so the server carries all n + 1
   together; closing them is what lets serve_many finish. */
static int client_many(const char *host, int port, int n)
{
    struct rlimit rl = {20000, 20000};
    CHECK(setrlimit(RLIMIT_NOFILE, &rl) == 0, "descriptor limit 20000");
    struct sockaddr_in a = addr_of(host, port);
    int *fds = calloc((size_t)n, sizeof(int));
    struct pollfd *p = calloc(256, sizeof(struct pollfd));
    long long t0 = now_ms();
    /* `made` counts connections started and `done` those established; `inflight` is the
       difference. The first `inflight` entries of `p` and `slot_of` describe the pending ones, and
       slot_of maps an entry back to its index in `fds`. */
    int made = 0, done = 0, inflight = 0;
    int slot_of[256];
    while (done < n) {
        while (inflight < 256 && made < n) {
            int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            /* EINPROGRESS is the normal answer of a non-blocking connect. One that succeeds at
               once takes the same path, since poll then reports it writable immediately. */
            if (s < 0 || (connect(s, (struct sockaddr *)&a, sizeof(a)) != 0 && errno != EINPROGRESS)) {
                printf("FAIL: connection %d (errno %d)\n", made, errno);
                return 1;
            }
            fds[made] = s;
            p[inflight] = (struct pollfd){s, POLLOUT, 0};
            slot_of[inflight] = made;
            inflight++;
            made++;
        }
        /* Something is always in flight here because done < n. The 30 seconds limit a wait without
           any progress, not the whole phase. */
        int r = poll(p, (nfds_t)inflight, 30000);
        if (r <= 0) {
            printf("FAIL: %d handshakes stalled for 30 s after %d connections\n", inflight, done);
            return 1;
        }
        for (int i = 0; i < inflight;) {
            if (p[i].revents == 0) {
                i++;
                continue;
            }
            int err = 0;
            socklen_t len = sizeof(err);
            /* A failed handshake wakes poll just as a finished one does; only SO_ERROR tells them
               apart. */
            getsockopt(p[i].fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                printf("FAIL: connection %d: %s\n", slot_of[i], strerror(err));
                return 1;
            }
            done++;
            /* The last pending entry fills the gap and `i` stays put, so the moved entry is
               examined next. With 5 in flight and entry 1 done, entry 4 moves to 1 and 4 remain. */
            inflight--;
            p[i] = p[inflight];
            slot_of[i] = slot_of[inflight];
        }
    }
    long long t1 = now_ms();
    printf("idle %d connected in %lld ms\n", n, t1 - t0);
    fflush(stdout);

    /* The active one, among them. */
    int act = socket(AF_INET, SOCK_STREAM, 0);
    /* This socket blocks, so the limit turns a lost echo into a failed recv after 20 seconds
       instead of an endless wait. */
    struct timeval limit = {20, 0};
    setsockopt(act, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    if (connect(act, (struct sockaddr *)&a, sizeof(a)) != 0) {
        printf("FAIL: the active connection (errno %d)\n", errno);
        return 1;
    }
    int one = 1;
    setsockopt(act, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    int trips = 0;
    for (int i = 0; i < 100; i++) {
        char msg[64], back[64];
        /* The letter changes with each trip (0 gives 'a', 25 'z', 26 'a' again), so an echo left
           over from the trip before fails the comparison. */
        memset(msg, 'a' + i % 26, sizeof(msg));
        size_t got = 0;
        if (send(act, msg, sizeof(msg), 0) != (ssize_t)sizeof(msg))
            break;
        /* TCP keeps no message boundaries: the 64 bytes may come back as 40 and then 24, so reads
           are added up until the buffer is full. */
        while (got < sizeof(back)) {
            ssize_t r = recv(act, back + got, sizeof(back) - got, 0);
            if (r <= 0)
                break;
            got += (size_t)r;
        }
        if (got != sizeof(back) || memcmp(msg, back, sizeof(msg)) != 0)
            break;
        trips++;
    }
    CHECK(trips == 100, "round trips on the active connection: %d of 100", trips);
    printf("active %s in %lld ms\n", trips == 100 ? "ok" : "failed", now_ms() - t1);
    fflush(stdout);

    /* Every idle one still answers: a byte through each, its echo back. */
    long long t2 = now_ms();
    int answered = 0, broken = 0;
    /* All bytes go out before any echo is read, so many connections can be ready in the server's
       set at the same time. */
    for (int i = 0; i < n; i++) {
        if (send(fds[i], "x", 1, MSG_NOSIGNAL) != 1)
            broken++;
    }
    for (int i = 0; i < n; i++) {
        char c;
        /* The idle sockets are still non-blocking, hence the wait before recv. The mask makes an
           error without data count as unanswered. */
        if ((wait_io(fds[i], POLLIN, 30000) & POLLIN) && recv(fds[i], &c, 1, 0) == 1 && c == 'x')
            answered++;
    }
    CHECK(answered == n && broken == 0, "idle connections answering: %d of %d (%d refused the byte)", answered, n,
          broken);
    printf("idle %d answered in %lld ms\n", answered, now_ms() - t2);
    for (int i = 0; i < n; i++)
        close(fds[i]);
    close(act);
    free(fds);
    free(p);
    return failures != 0;
}

/* ---- threads: a thread per connection ---- */

static atomic_int served, threads_live;
/* Guards the sleep on `threads_live`. The connection threads are detached and cannot be joined, so
   this count is how serve_threads learns that they have finished. */
static pthread_mutex_t done_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t done_cond = PTHREAD_COND_INITIALIZER;

/* Owns the descriptor passed inside the pointer argument and closes it on every path. It echoes
   until the client ends its side; a failed receive or send is recorded as a failure and ends the
   connection too. */
static void *echo_conn(void *arg)
{
    int fd = (int)(intptr_t)arg;
    char buf[4096];
    for (;;) {
        ssize_t r = recv(fd, buf, sizeof(buf), 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            CHECK(r == 0, "receive on %d", fd);
            break;
        }
        ssize_t put = 0;
        /* send may take only part of the data, so the rest is offered again from where it stopped. */
        while (put < r) {
            ssize_t w = send(fd, buf + put, (size_t)(r - put), MSG_NOSIGNAL);
            if (w <= 0)
                break;
            put += w;
        }
        if (put != r) {
            CHECK(0, "echo on %d", fd);
            break;
        }
    }
    close(fd);
    /* Raised before `threads_live` is lowered, so once serve_threads sees no live thread, `served`
       includes every one that ran. */
    atomic_fetch_add(&served, 1);
    /* The count is lowered under the lock because serve_threads tests it and goes to sleep under
       the same lock. Otherwise the last thread could signal between the test and the sleep, and
       the wake-up would be lost. */
    pthread_mutex_lock(&done_lock);
    atomic_fetch_sub(&threads_live, 1);
    pthread_cond_signal(&done_cond);
    pthread_mutex_unlock(&done_lock);
    return NULL;
}

static int serve_threads(int port, int n)
{
    int ls = listener(port, 128);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    /* Far below the usual default of several megabytes, as hundreds of threads may live at once;
       the 4,096-byte buffer of echo_conn fits easily. */
    pthread_attr_setstacksize(&attr, 256 * 1024);
    for (int i = 0; i < n; i++) {
        int c = accept(ls, NULL, NULL);
        if (c < 0) {
            CHECK(errno == EINTR, "accept after %d", i);
            /* Cancels the loop's increment, so an accept that returned no connection does not use
               up one of the n. */
            i--;
            continue;
        }
        /* Counted before the thread exists: a quick one could otherwise finish and lower the count
           first. If creation fails, the count is taken back and the descriptor closed here, since
           no thread owns it. */
        atomic_fetch_add(&threads_live, 1);
        pthread_t t;
        if (pthread_create(&t, &attr, echo_conn, (void *)(intptr_t)c) != 0) {
            CHECK(0, "thread for connection %d", i);
            atomic_fetch_sub(&threads_live, 1);
            close(c);
        }
    }
    pthread_mutex_lock(&done_lock);
    /* Each finishing thread signals, not just the last, so the count is tested again after every
       wake-up. */
    while (atomic_load(&threads_live) > 0)
        pthread_cond_wait(&done_cond, &done_lock);
    pthread_mutex_unlock(&done_lock);
    printf("served %d\n", atomic_load(&served));
    close(ls);
    return failures != 0;
}

/* `next` hands out connection numbers to the client threads; the others count outcomes, and each
   connection raises exactly one of them. */
struct tally {
    atomic_int next, ok, reset, timeout, refused, other;
};

/* Shared by all client threads. The address and the two totals are set before the first thread
   starts and only read afterwards; the tally changes through atomics alone. */
static struct {
    struct sockaddr_in to;
    int total, echoes;
    struct tally t;
} tc;

/* One connection's round trips; the outcome's counter is raised. */
static void one_connection(void)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct timeval limit = {30, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    /* On Linux this limit also covers a blocking connect, which then fails with EINPROGRESS. That
       is why this value is counted as a timeout below, along with the EAGAIN of a timed-out send
       or recv. */
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    int err = 0;
    if (connect(s, (struct sockaddr *)&tc.to, sizeof(tc.to)) != 0) {
        err = errno;
    } else {
        char msg[100], back[100];
        for (int i = 0; i < tc.echoes && err == 0; i++) {
            memset(msg, 'A' + i % 26, sizeof(msg));
            if (send(s, msg, sizeof(msg), MSG_NOSIGNAL) != (ssize_t)sizeof(msg)) {
                err = errno;
                break;
            }
            size_t got = 0;
            while (got < sizeof(back)) {
                ssize_t r = recv(s, back + got, sizeof(back) - got, 0);
                if (r < 0 && errno == EINTR)
                    continue;
                if (r <= 0) {
                    /* An end of stream in the middle of an echo sets no errno, so it is given
                       ECONNRESET and counted with the resets. */
                    err = r == 0 ? ECONNRESET : errno;
                    break;
                }
                got += (size_t)r;
            }
            if (err == 0 && memcmp(msg, back, sizeof(msg)) != 0)
                err = EPROTO;
        }
        /* The half-close makes recv in echo_conn return 0, upon which the server closes and the
           recv below returns 0 in turn. A surplus byte becomes EPROTO and lands in `other`. */
        if (err == 0) {
            /* The server's end after ours: nothing more, no reset. */
            shutdown(s, SHUT_WR);
            char c;
            ssize_t r = recv(s, &c, 1, 0);
            if (r != 0)
                err = r < 0 ? errno : EPROTO;
        }
    }
    close(s);
    if (err == 0)
        atomic_fetch_add(&tc.t.ok, 1);
    else if (err == ECONNRESET || err == EPIPE)
        atomic_fetch_add(&tc.t.reset, 1);
    else if (err == EAGAIN || err == ETIMEDOUT || err == EINPROGRESS)
        atomic_fetch_add(&tc.t.timeout, 1);
    else if (err == ECONNREFUSED)
        atomic_fetch_add(&tc.t.refused, 1);
    else
        atomic_fetch_add(&tc.t.other, 1);
}

/* Takes numbers until they run out, so faster threads make more connections. With 30 threads and a
   total of 60, numbers 0 to 59 each make one; every thread then draws one more, leaving `next` at
   90. */
static void *client_thread(void *arg)
{
    (void)arg;
    while (atomic_fetch_add(&tc.t.next, 1) < tc.total)
        one_connection();
    return NULL;
}

static int client_threads(const char *host, int port, int conc, int total, int echoes)
{
    tc.to = addr_of(host, port);
    tc.total = total;
    tc.echoes = echoes;
    long long t0 = now_ms();
    pthread_t *t = calloc((size_t)conc, sizeof(pthread_t));
    for (int i = 0; i < conc; i++)
        CHECK(pthread_create(&t[i], NULL, client_thread, NULL) == 0, "client thread %d", i);
    /* The joins come before the counters are read, so the printed figures are final and the time
       covers the slowest thread. */
    for (int i = 0; i < conc; i++)
        pthread_join(t[i], NULL);
    long long ms = now_ms() - t0;
    printf("ok %d reset %d timeout %d refused %d other %d ms %lld\n", atomic_load(&tc.t.ok),
           atomic_load(&tc.t.reset), atomic_load(&tc.t.timeout), atomic_load(&tc.t.refused),
           atomic_load(&tc.t.other), ms);
    CHECK(atomic_load(&tc.t.ok) == total, "connections served: %d of %d", atomic_load(&tc.t.ok), total);
    free(t);
    return failures != 0;
}

int main(int argc, char **argv)
{
    /* Must precede any output. A stdout that is a pipe would otherwise be fully buffered, and
       whoever reads it would see lines late. */
    setvbuf(stdout, NULL, _IOLBF, 0);
    /* serve_many sends without MSG_NOSIGNAL; with the signal ignored, writing to a closed
       connection returns EPIPE and becomes a failed check instead of killing the process. */
    signal(SIGPIPE, SIG_IGN);
    if (argc >= 4 && strcmp(argv[1], "many") == 0)
        return serve_many(atoi(argv[2]), atoi(argv[3]), argc >= 5 && strcmp(argv[4], "raise") == 0);
    if (argc == 5 && strcmp(argv[1], "manyclient") == 0)
        return client_many(argv[2], atoi(argv[3]), atoi(argv[4]));
    if (argc == 4 && strcmp(argv[1], "threads") == 0)
        return serve_threads(atoi(argv[2]), atoi(argv[3]));
    if (argc == 7 && strcmp(argv[1], "threadclient") == 0)
        return client_threads(argv[2], atoi(argv[3]), atoi(argv[4]), atoi(argv[5]), atoi(argv[6]));
    fprintf(stderr, "usage: listener_probe many PORT N [raise] | manyclient HOST PORT N | threads PORT N |\n"
                    "       threadclient HOST PORT CONC TOTAL ECHOES\n");
    /* Distinct from the 1 that failed checks give, so a wrong command line can be told from a
       failed run. */
    return 2;
}
