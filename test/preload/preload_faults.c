/*
 * preload_faults - an ordinary datagram program, written without the
 * library in mind, for behaviours that real programs rely on: batched
 * sends, replies to what left through the kernel, datagrams longer than the
 * path's MTU, a fresh socket used by two threads at once, a socket shared
 * across fork, close-on-exec, several threads reading one socket. Each
 * mode prints "FAIL ..." for every check that does not hold, then "mode N"
 * (how its socket is carried: 0 kernel, 1 adapter, 2 stack) and "ok" when
 * all held; the exit status is 1 on a failure. Every receive waits at most
 * 10 s.
 *
 *   preload_faults sendmmsg PEER_IP ECHO_PORT
 *   preload_faults syscall-mmsg PEER_IP ECHO_PORT
 *   preload_faults kreply PEER_IP ECHO_PORT SERVICE_PORT LOCAL_IP   (SERVICE_PORT < 1024, echoing)
 *   preload_faults big PEER_IP ECHO_PORT [kernel-above=N] SIZE|!SIZE...
 *   preload_faults autobind PEER_IP ECHO_PORT
 *   preload_faults fork PEER_IP ECHO_PORT
 *   preload_faults cloexec LOCAL_IP
 *   preload_faults v6twin PEER_IP ECHO_PORT SERVICE_PORT LOCAL_IP   (kreply and big, AF_INET6)
 *   preload_faults twinreads PEER_IP ECHO_PORT LOCAL_IP   (read, readv, recvmmsg of what the host delivers)
 *   preload_faults echo LOCAL_IP PORT   (every datagram back to its source until "stop"; prints
 *       "replies N slow N longest N us": sends that took over 5 ms, the longest)
 *   preload_faults readers LOCAL_IP PORT COUNT THREADS   (THREADS threads read one socket with an
 *       8 MiB receive buffer asked for; prints "received N duplicates N out-of-order N latest N":
 *       datagrams a thread got after one sent later, and the most places one came late)
 *   preload_faults burst DEST_IP PORT COUNT WINDOW   (COUNT numbered datagrams to the readers, at
 *       most WINDOW ahead of what they report taken; prints "acknowledged N")
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "probe_util.h"

/* How fd is carried; 0 (the kernel) without the library too. */
static int mode_of(int fd)
{
    int mode = accel_mode(fd);
    return mode < 0 ? 0 : mode;
}

static int bind_any(int s)
{
    struct sockaddr_in a = addr_of("0.0.0.0", 0);
    return bind(s, (struct sockaddr *)&a, sizeof(a));
}

static int finish(int fd)
{
    printf("mode %d\n", fd >= 0 ? mode_of(fd) : 0);
    if (failures == 0)
        printf("ok\n");
    return failures ? 1 : 0;
}

/* Receives `n` short datagrams and checks that they are `want`, in any order. */
static void expect_set(int s, const char *const *want, int n)
{
    int seen[64] = {0};
    for (int i = 0; i < n; i++) {
        char buf[64];
        ssize_t r = recv(s, buf, sizeof(buf) - 1, 0);
        CHECK(r > 0, "receive %d of %d", i + 1, n);
        if (r <= 0)
            return;
        buf[r] = '\0';
        int k = 0;
        while (k < n && (seen[k] || strcmp(buf, want[k]) != 0))
            k++;
        CHECK(k < n, "unexpected or repeated datagram \"%s\"", buf);
        if (k < n)
            seen[k] = 1;
    }
}

static int do_sendmmsg(const char *peer, int port)
{
    int s = udp_socket();
    struct sockaddr_in to = addr_of(peer, port);
    static const char *const texts[] = {"mm0", "mm1", "mm2"};
    struct mmsghdr mm[3];
    struct iovec iov[3];
    memset(mm, 0, sizeof(mm));
    for (int i = 0; i < 3; i++) {
        iov[i].iov_base = (void *)texts[i];
        iov[i].iov_len = strlen(texts[i]);
        mm[i].msg_hdr.msg_name = &to;
        mm[i].msg_hdr.msg_namelen = sizeof(to);
        mm[i].msg_hdr.msg_iov = &iov[i];
        mm[i].msg_hdr.msg_iovlen = 1;
    }
    int r = sendmmsg(s, mm, 3, 0);
    CHECK(r == 3 && mm[0].msg_len == 3 && mm[2].msg_len == 3, "sendmmsg of 3 answered %d", r);
    expect_set(s, texts, 3);
    /* On a connected socket, without names. */
    int c = udp_socket();
    CHECK(connect(c, (struct sockaddr *)&to, sizeof(to)) == 0, "connect");
    for (int i = 0; i < 3; i++) {
        mm[i].msg_hdr.msg_name = NULL;
        mm[i].msg_hdr.msg_namelen = 0;
    }
    r = sendmmsg(c, mm, 3, 0);
    CHECK(r == 3, "sendmmsg of 3 on a connected socket answered %d", r);
    expect_set(c, texts, 3);
    close(c);
    return finish(s);
}

/* A bound socket sends to a service port, which leaves through the kernel,
 * and to the echo; another socket of this host sends to it: all three
 * arrive. */
static int do_kreply(const char *peer, int port, int service, const char *local)
{
    int s = udp_socket();
    CHECK(bind_any(s) == 0, "bind");
    struct sockaddr_in me;
    socklen_t mlen = sizeof(me);
    CHECK(getsockname(s, (struct sockaddr *)&me, &mlen) == 0, "getsockname");
    struct sockaddr_in svc = addr_of(peer, service), echo = addr_of(peer, port);
    struct sockaddr_in self = addr_of(local, ntohs(me.sin_port));
    CHECK(sendto(s, "to-service", 10, 0, (struct sockaddr *)&svc, sizeof(svc)) == 10, "sendto the service port");
    CHECK(sendto(s, "to-echo", 7, 0, (struct sockaddr *)&echo, sizeof(echo)) == 7, "sendto the echo");
    int other = udp_socket();
    CHECK(sendto(other, "local", 5, 0, (struct sockaddr *)&self, sizeof(self)) == 5, "sendto from this host");
    static const char *const texts[] = {"to-service", "to-echo", "local"};
    expect_set(s, texts, 3);
    close(other);
    return finish(s);
}

static unsigned char pattern(size_t i, size_t size) { return (unsigned char)((i * 7 + size) % 251); }

static const char *const send_calls[] = {"sendto", "sendmsg", "send (connected)"};

/* One datagram of `size` to the echo and back, byte for byte, sent on s
 * with sendto or sendmsg, or on c (connected to the echo) with send; a
 * refused size must answer EMSGSIZE, as Linux does above 65,507 bytes.
 * With `kernel_above` >= 0 (under the library), a datagram longer than
 * that must leave through the kernel (its UDP counters move) and a
 * shorter one must not. */
static void big_round(int s, int c, int how, const struct sockaddr_in *to, size_t size, int refused,
                      long kernel_above)
{
    static unsigned char out[65536], in[65536];
    for (size_t i = 0; i < size; i++)
        out[i] = pattern(i, size + (size_t)how);
    long before = udp_counter("OutDatagrams");
    ssize_t r;
    if (how == 0) {
        r = sendto(s, out, size, 0, (const struct sockaddr *)to, sizeof(*to));
    } else if (how == 1) {
        struct iovec iov = {out, size};
        struct msghdr m;
        memset(&m, 0, sizeof(m));
        m.msg_name = (void *)to;
        m.msg_namelen = sizeof(*to);
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        r = sendmsg(s, &m, 0);
    } else {
        r = send(c, out, size, 0);
    }
    if (refused) {
        CHECK(r == -1 && errno == EMSGSIZE, "%s of %zu answered %zd", send_calls[how], size, r);
        return;
    }
    CHECK(r == (ssize_t)size, "%s of %zu answered %zd", send_calls[how], size, r);
    if (r != (ssize_t)size)
        return;
    if (kernel_above >= 0) {
        long moved = udp_counter("OutDatagrams") - before;
        CHECK(moved == ((long)size > kernel_above ? 1 : 0), "%s of %zu: the kernel sent %ld datagrams",
              send_calls[how], size, moved);
    }
    memset(in, 0, size);
    struct sockaddr_in from;
    socklen_t flen = sizeof(from);
    r = recvfrom(how == 2 ? c : s, in, sizeof(in), 0, (struct sockaddr *)&from, &flen);
    CHECK(r == (ssize_t)size && memcmp(in, out, size) == 0, "echo of %zu (%s): %zd bytes", size, send_calls[how],
          r);
    CHECK(from.sin_addr.s_addr == to->sin_addr.s_addr && from.sin_port == to->sin_port, "echo's source");
}

/* Datagrams longer than the MTU to the echo and back, through each send
 * call. A size written !N must be refused; an argument kernel-above=N
 * (first) says which sizes the library hands to the kernel. */
static int do_big(const char *peer, int port, int argc, char **argv)
{
    int s = udp_socket(), c = udp_socket();
    struct sockaddr_in to = addr_of(peer, port);
    CHECK(connect(c, (struct sockaddr *)&to, sizeof(to)) == 0, "connect");
    long kernel_above = -1;
    if (argc > 0 && strncmp(argv[0], "kernel-above=", 13) == 0) {
        if (under_library())
            kernel_above = atol(argv[0] + 13);
        argc--;
        argv++;
    }
    for (int a = 0; a < argc; a++) {
        int refused = argv[a][0] == '!';
        size_t size = (size_t)strtoul(argv[a] + refused, NULL, 10);
        for (int how = 0; how < 3; how++)
            big_round(s, c, how, &to, size, refused, kernel_above);
    }
    close(c);
    return finish(s);
}

struct autobind_arg {
    int s;
    struct sockaddr_in to;
    pthread_barrier_t *go;
    ssize_t got;
    char text[16];
};

static void *autobind_receiver(void *p)
{
    struct autobind_arg *a = p;
    pthread_barrier_wait(a->go);
    a->got = recv(a->s, a->text, sizeof(a->text) - 1, 0);
    return NULL;
}

/* A fresh socket's first receive and first send at once, in two threads:
 * one local port, so the echo of the send reaches the receive. Repeated,
 * the race being short. */
static int do_autobind(const char *peer, int port)
{
    int last = -1;
    for (int round = 0; round < 8 && failures == 0; round++) {
        int s = udp_socket();
        pthread_barrier_t go;
        pthread_barrier_init(&go, NULL, 2);
        struct autobind_arg a;
        memset(&a, 0, sizeof(a));
        a.s = s;
        a.to = addr_of(peer, port);
        a.go = &go;
        pthread_t t;
        pthread_create(&t, NULL, autobind_receiver, &a);
        pthread_barrier_wait(&go);
        CHECK(sendto(s, "first", 5, 0, (struct sockaddr *)&a.to, sizeof(a.to)) == 5, "sendto");
        pthread_join(t, NULL);
        pthread_barrier_destroy(&go);
        CHECK(a.got == 5 && memcmp(a.text, "first", 5) == 0, "round %d: the receive got %zd bytes", round, a.got);
        if (last >= 0)
            close(last);
        last = s;
    }
    return finish(last);
}

/*
 * A bound socket peeks at a datagram, then forks; both processes send to
 * the echo and read until 2 s pass without one. Every datagram, the peeked
 * one included, is read once, by one of them.
 */
static int do_fork(const char *peer, int port)
{
    enum { kEach = 20 };
    int s = udp_socket();
    CHECK(bind_any(s) == 0, "bind");
    struct sockaddr_in to = addr_of(peer, port);
    CHECK(sendto(s, "pre", 3, 0, (struct sockaddr *)&to, sizeof(to)) == 3, "sendto before the fork");
    char buf[64];
    CHECK(recv(s, buf, sizeof(buf), MSG_PEEK) == 3, "peek before the fork");
    int mode = mode_of(s);
    int pipefd[2];
    CHECK(pipe(pipefd) == 0, "pipe");
    pid_t child = fork();
    CHECK(child >= 0, "fork");
    char me = child == 0 ? 'c' : 'p';
    for (int i = 0; i < kEach; i++) {
        char text[16];
        int n = snprintf(text, sizeof(text), "%c%d", me, i);
        sendto(s, text, (size_t)n, 0, (struct sockaddr *)&to, sizeof(to));
    }
    struct timeval quiet = {2, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof(quiet));
    /* Each process writes what it read, one line each, to the pipe. */
    for (;;) {
        ssize_t r = recv(s, buf, sizeof(buf) - 2, 0);
        if (r <= 0)
            break;
        buf[r] = '\n';
        if (write(pipefd[1], buf, (size_t)r + 1) < 0)
            break;
    }
    if (child == 0)
        _exit(0);
    close(pipefd[1]);
    int status = 0;
    waitpid(child, &status, 0);
    static char all[8192];
    size_t got = 0;
    ssize_t r;
    while (got < sizeof(all) - 1 && (r = read(pipefd[0], all + got, sizeof(all) - 1 - got)) > 0)
        got += (size_t)r;
    all[got] = '\0';
    int count[2][kEach] = {{0}};
    int pre = 0, other = 0;
    for (char *line = strtok(all, "\n"); line != NULL; line = strtok(NULL, "\n")) {
        int i;
        if (strcmp(line, "pre") == 0)
            pre++;
        else if ((line[0] == 'p' || line[0] == 'c') && sscanf(line + 1, "%d", &i) == 1 && i >= 0 && i < kEach)
            count[line[0] == 'c'][i]++;
        else
            other++;
    }
    CHECK(pre == 1, "the peeked datagram read %d times", pre);
    CHECK(other == 0, "%d unexpected datagrams", other);
    for (int w = 0; w < 2; w++)
        for (int i = 0; i < kEach; i++)
            CHECK(count[w][i] == 1, "%c%d read %d times", w ? 'c' : 'p', i, count[w][i]);
    printf("mode %d\n", mode);
    if (failures == 0)
        printf("ok\n");
    return failures ? 1 : 0;
}

static int cloexec_set(int fd)
{
    int fl = fcntl(fd, F_GETFD);
    return fl != -1 && (fl & FD_CLOEXEC);
}

/* dup3(O_CLOEXEC) of a bound datagram socket and accept4(SOCK_CLOEXEC) on a
 * listener: both flags visible, and both descriptors gone after exec. */
static int do_cloexec(const char *self, const char *local)
{
    int s = udp_socket();
    CHECK(bind_any(s) == 0, "bind");
    CHECK(dup3(s, 200, O_CLOEXEC) == 200, "dup3");
    CHECK(cloexec_set(200), "close-on-exec after dup3");
    CHECK(!cloexec_set(s), "the original keeps its flag");
    int l = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = addr_of(local, 0);
    socklen_t alen = sizeof(a);
    CHECK(bind(l, (struct sockaddr *)&a, sizeof(a)) == 0 && listen(l, 1) == 0, "listen");
    CHECK(getsockname(l, (struct sockaddr *)&a, &alen) == 0, "getsockname");
    int c = socket(AF_INET, SOCK_STREAM, 0);
    CHECK(connect(c, (struct sockaddr *)&a, sizeof(a)) == 0, "connect");
    int acc = accept4(l, NULL, NULL, SOCK_CLOEXEC);
    CHECK(acc >= 0 && cloexec_set(acc), "close-on-exec after accept4");
    if (dup2(acc, 201) != 201)
        CHECK(0, "dup2 of the accepted socket");
    CHECK(fcntl(201, F_SETFD, FD_CLOEXEC) == 0, "F_SETFD");
    printf("mode %d\n", mode_of(s));
    fflush(stdout);
    if (failures)
        return 1;
    execl("/proc/self/exe", self, "cloexec-after", (char *)NULL);
    CHECK(0, "exec");
    return 1;
}

static int do_cloexec_after(void)
{
    CHECK(fcntl(200, F_GETFD) == -1 && errno == EBADF, "the dup3 descriptor survived exec");
    CHECK(fcntl(201, F_GETFD) == -1 && errno == EBADF, "the accepted descriptor survived exec");
    if (failures == 0)
        printf("ok\n");
    return failures ? 1 : 0;
}

/* Batches through syscall(2), as some event libraries make them: a
 * connected socket's sends without names, then the echoes taken in batches. */
static int do_syscall_mmsg(const char *peer, int port)
{
    int c = udp_socket();
    struct sockaddr_in to = addr_of(peer, port);
    CHECK(connect(c, (struct sockaddr *)&to, sizeof(to)) == 0, "connect");
    static const char *const texts[] = {"sc0", "sc1", "sc2"};
    struct mmsghdr mm[3];
    struct iovec iov[3];
    memset(mm, 0, sizeof(mm));
    for (int i = 0; i < 3; i++) {
        iov[i].iov_base = (void *)texts[i];
        iov[i].iov_len = strlen(texts[i]);
        mm[i].msg_hdr.msg_iov = &iov[i];
        mm[i].msg_hdr.msg_iovlen = 1;
    }
    long r = syscall(SYS_sendmmsg, c, mm, 3, 0);
    CHECK(r == 3 && mm[2].msg_len == 3, "syscall(SYS_sendmmsg) of 3 answered %ld", r);
    int seen[3] = {0};
    for (int got = 0; got < 3;) {
        char bufs[3][64];
        struct iovec in_iov[3];
        struct mmsghdr in[3];
        memset(in, 0, sizeof(in));
        for (int i = 0; i < 3; i++) {
            in_iov[i].iov_base = bufs[i];
            in_iov[i].iov_len = sizeof(bufs[i]) - 1;
            in[i].msg_hdr.msg_iov = &in_iov[i];
            in[i].msg_hdr.msg_iovlen = 1;
        }
        r = syscall(SYS_recvmmsg, c, in, 3, MSG_WAITFORONE, NULL);
        CHECK(r > 0, "syscall(SYS_recvmmsg) after %d of 3 answered %ld", got, r);
        if (r <= 0)
            break;
        for (long i = 0; i < r; i++, got++) {
            bufs[i][in[i].msg_len] = '\0';
            int k = 0;
            while (k < 3 && (seen[k] || strcmp(bufs[i], texts[k]) != 0))
                k++;
            CHECK(k < 3, "unexpected or repeated datagram \"%s\"", bufs[i]);
            if (k < 3)
                seen[k] = 1;
        }
    }
    return finish(c);
}

static struct sockaddr_in6 mapped_of(const char *ip, int port)
{
    struct sockaddr_in6 a;
    memset(&a, 0, sizeof(a));
    a.sin6_family = AF_INET6;
    a.sin6_port = htons((uint16_t)port);
    char text[64];
    snprintf(text, sizeof(text), "::ffff:%s", ip);
    inet_pton(AF_INET6, text, &a.sin6_addr);
    return a;
}

/* An AF_INET6 socket with IPv4-mapped addresses: a reply to what left
 * through the kernel, a local sender and a datagram longer than the MTU
 * reach it, as they reach an AF_INET one. */
static int do_v6twin(const char *peer, int port, int service, const char *local)
{
    int s = socket(AF_INET6, SOCK_DGRAM, 0);
    struct timeval tv = {10, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    struct sockaddr_in6 echo = mapped_of(peer, port), svc = mapped_of(peer, service);
    CHECK(sendto(s, "to-echo", 7, 0, (struct sockaddr *)&echo, sizeof(echo)) == 7, "sendto the echo");
    struct sockaddr_in6 me;
    socklen_t mlen = sizeof(me);
    CHECK(getsockname(s, (struct sockaddr *)&me, &mlen) == 0 && me.sin6_port != 0, "getsockname");
    CHECK(sendto(s, "to-service", 10, 0, (struct sockaddr *)&svc, sizeof(svc)) == 10, "sendto the service port");
    int other = udp_socket();
    struct sockaddr_in self = addr_of(local, ntohs(me.sin6_port));
    CHECK(sendto(other, "local", 5, 0, (struct sockaddr *)&self, sizeof(self)) == 5, "sendto from this host");
    static const char *const texts[] = {"to-service", "to-echo", "local"};
    expect_set(s, texts, 3);
    close(other);
    static unsigned char out[8000], in[9000];
    for (size_t i = 0; i < sizeof(out); i++)
        out[i] = pattern(i, sizeof(out));
    CHECK(sendto(s, out, sizeof(out), 0, (struct sockaddr *)&echo, sizeof(echo)) == (ssize_t)sizeof(out),
          "sendto of %zu", sizeof(out));
    struct sockaddr_in6 from;
    socklen_t flen = sizeof(from);
    ssize_t r = recvfrom(s, in, sizeof(in), 0, (struct sockaddr *)&from, &flen);
    CHECK(r == (ssize_t)sizeof(out) && memcmp(in, out, sizeof(out)) == 0, "echo of %zu: %zd bytes", sizeof(out), r);
    CHECK(flen == sizeof(from) && memcmp(&from.sin6_addr, &echo.sin6_addr, 16) == 0 && from.sin6_port == echo.sin6_port,
          "echo's source");
    return finish(s);
}

/* What the host delivers to the socket's port (a local sender's datagrams,
 * an echo fragmented on the way back) reaches read, readv and recvmmsg as
 * it reaches recvfrom. */
static int do_twinreads(const char *peer, int port, const char *local)
{
    int s = udp_socket();
    CHECK(bind_any(s) == 0, "bind");
    struct sockaddr_in me, echo = addr_of(peer, port);
    socklen_t mlen = sizeof(me);
    CHECK(getsockname(s, (struct sockaddr *)&me, &mlen) == 0, "getsockname");
    char buf[9000];
    CHECK(sendto(s, "warm", 4, 0, (struct sockaddr *)&echo, sizeof(echo)) == 4 && recv(s, buf, sizeof(buf), 0) == 4,
          "a round trip with the echo");
    int other = udp_socket();
    struct sockaddr_in self = addr_of(local, ntohs(me.sin_port));
    static const char *const texts[] = {"lr0", "lr1", "lr2", "lr3"};
    for (int i = 0; i < 4; i++)
        CHECK(sendto(other, texts[i], 3, 0, (struct sockaddr *)&self, sizeof(self)) == 3, "local send %d", i);
    int avail = -1;
    CHECK(ioctl(s, FIONREAD, &avail) == 0 && avail == 3, "FIONREAD: %d", avail);
    int seen[4] = {0}, got = 0;
    char bufs[4][16];
    memset(bufs, 0, sizeof(bufs));
    ssize_t r = read(s, bufs[got], sizeof(bufs[0]) - 1);
    CHECK(r == 3, "read: %zd", r);
    got += r == 3;
    struct iovec v[2] = {{bufs[got], 2}, {bufs[got] + 2, sizeof(bufs[0]) - 3}};
    r = readv(s, v, 2);
    CHECK(r == 3, "readv: %zd", r);
    got += r == 3;
    while (got < 4) {
        struct iovec iov[2] = {{bufs[got], sizeof(bufs[0]) - 1}, {bufs[got < 3 ? got + 1 : got], sizeof(bufs[0]) - 1}};
        struct mmsghdr mm[2];
        memset(mm, 0, sizeof(mm));
        mm[0].msg_hdr.msg_iov = &iov[0];
        mm[0].msg_hdr.msg_iovlen = 1;
        mm[1].msg_hdr.msg_iov = &iov[1];
        mm[1].msg_hdr.msg_iovlen = 1;
        int n = recvmmsg(s, mm, (unsigned)(4 - got < 2 ? 1 : 2), MSG_WAITFORONE, NULL);
        CHECK(n >= 1, "recvmmsg answered %d", n);
        if (n < 1)
            break;
        for (int i = 0; i < n; i++)
            CHECK(mm[i].msg_len == 3, "recvmmsg message %d: %u bytes", i, mm[i].msg_len);
        got += n;
    }
    for (int i = 0; i < got; i++) {
        int k = 0;
        while (k < 4 && (seen[k] || strcmp(bufs[i], texts[k]) != 0))
            k++;
        CHECK(k < 4, "unexpected or repeated datagram \"%s\"", bufs[i]);
        if (k < 4)
            seen[k] = 1;
    }
    close(other);
    /* Echoes longer than the MTU come back fragmented: the host reassembles
     * them for the socket's port. */
    static unsigned char out[8000];
    for (size_t i = 0; i < sizeof(out); i++)
        out[i] = pattern(i, sizeof(out));
    for (int how = 0; how < 3; how++) {
        CHECK(sendto(s, out, sizeof(out), 0, (struct sockaddr *)&echo, sizeof(echo)) == (ssize_t)sizeof(out),
              "sendto of %zu", sizeof(out));
        memset(buf, 0, sizeof(buf));
        if (how == 0) {
            struct pollfd pfd = {s, POLLIN, 0};
            avail = -1;
            CHECK(poll(&pfd, 1, 10000) == 1 && ioctl(s, FIONREAD, &avail) == 0 && avail == (int)sizeof(out),
                  "FIONREAD of the echo: %d", avail);
            r = read(s, buf, sizeof(buf));
        } else if (how == 1) {
            struct iovec iov[2] = {{buf, 100}, {buf + 100, sizeof(buf) - 100}};
            r = readv(s, iov, 2);
        } else {
            struct iovec iov = {buf, sizeof(buf)};
            struct mmsghdr mm;
            memset(&mm, 0, sizeof(mm));
            mm.msg_hdr.msg_iov = &iov;
            mm.msg_hdr.msg_iovlen = 1;
            r = recvmmsg(s, &mm, 1, 0, NULL) == 1 ? (ssize_t)mm.msg_len : -1;
        }
        CHECK(r == (ssize_t)sizeof(out) && memcmp(buf, out, sizeof(out)) == 0, "echo %d of %zu: %zd bytes", how,
              sizeof(out), r);
    }
    return finish(s);
}

static long long mono_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

/* An echo that answers whoever writes to it, real or not: no reply may
 * hold the next one. Its receives give up after 10 quiet seconds. */
static int do_echo(const char *local, int port)
{
    int s = udp_socket();
    struct sockaddr_in a = addr_of(local, port);
    CHECK(bind(s, (struct sockaddr *)&a, sizeof(a)) == 0, "bind");
    long replies = 0, slow = 0, refused = 0;
    long long longest = 0;
    char buf[2048];
    for (;;) {
        struct sockaddr_in from;
        socklen_t fromlen = sizeof(from);
        ssize_t n = recvfrom(s, buf, sizeof(buf), 0, (struct sockaddr *)&from, &fromlen);
        if (n < 0 && errno == EINTR)
            continue;
        CHECK(n >= 0, "receive");
        if (n < 0 || (n == 4 && memcmp(buf, "stop", 4) == 0))
            break;
        long long t0 = mono_us();
        refused += sendto(s, buf, (size_t)n, 0, (struct sockaddr *)&from, fromlen) != n;
        long long took = mono_us() - t0;
        replies++;
        slow += took > 5000;
        if (took > longest)
            longest = took;
    }
    CHECK(refused == 0, "%ld of %ld replies refused", refused, replies);
    printf("replies %ld slow %ld longest %lld us\n", replies, slow, longest);
    return finish(s);
}

/* ---- several readers of one socket ---- */

/* A datagram of the burst carries its number (4 bytes); the readers report
 * how many they took (4 bytes) every READERS_ACK datagrams and when asked
 * ("?", 1 byte). */
#define READERS_ACK 16

struct readers {
    int s;
    uint32_t count;
    unsigned char *seen; /* per number: how often it came */
    uint32_t received;   /* atomic */
    uint32_t duplicates, out_of_order, latest; /* atomic */
    long long last_us; /* atomic: when the latest datagram came */
};

static void report_taken(struct readers *r, uint32_t taken, const struct sockaddr_in *to)
{
    uint32_t v = htonl(taken);
    sendto(r->s, &v, sizeof(v), 0, (const struct sockaddr *)to, sizeof(*to));
}

static void *read_burst(void *arg)
{
    struct readers *r = arg;
    int64_t highest = -1; /* the latest number this thread took */
    unsigned char buf[64];
    /* Until every datagram came, or none for 15 s. */
    while (__atomic_load_n(&r->received, __ATOMIC_RELAXED) < r->count &&
           mono_us() - __atomic_load_n(&r->last_us, __ATOMIC_RELAXED) < 15000000) {
        struct sockaddr_in from;
        socklen_t fromlen = sizeof(from);
        ssize_t n = recvfrom(r->s, buf, sizeof(buf), 0, (struct sockaddr *)&from, &fromlen);
        if (n == 1) {
            report_taken(r, __atomic_load_n(&r->received, __ATOMIC_RELAXED), &from);
            continue;
        }
        if (n != 4)
            continue; /* the receive's time-out: look at the end again */
        __atomic_store_n(&r->last_us, mono_us(), __ATOMIC_RELAXED);
        uint32_t seq;
        memcpy(&seq, buf, 4);
        seq = ntohl(seq);
        if (seq >= r->count)
            continue;
        if (__atomic_fetch_add(&r->seen[seq], 1, __ATOMIC_RELAXED) != 0) {
            __atomic_fetch_add(&r->duplicates, 1, __ATOMIC_RELAXED);
            continue;
        }
        if ((int64_t)seq < highest) {
            uint32_t late = (uint32_t)(highest - seq);
            __atomic_fetch_add(&r->out_of_order, 1, __ATOMIC_RELAXED);
            uint32_t was = __atomic_load_n(&r->latest, __ATOMIC_RELAXED);
            while (late > was && !__atomic_compare_exchange_n(&r->latest, &was, late, 0, __ATOMIC_RELAXED,
                                                              __ATOMIC_RELAXED)) {
            }
        } else {
            highest = seq;
        }
        uint32_t taken = __atomic_add_fetch(&r->received, 1, __ATOMIC_RELAXED);
        if (taken % READERS_ACK == 0 || taken == r->count)
            report_taken(r, taken, &from);
    }
    return NULL;
}

static int do_readers(const char *local, int port, uint32_t count, int threads)
{
    struct readers r = {.s = socket(AF_INET, SOCK_DGRAM, 0), .count = count};
    struct sockaddr_in a = addr_of(local, port);
    CHECK(bind(r.s, (struct sockaddr *)&a, sizeof(a)) == 0, "bind");
    int want = 8 << 20;
    CHECK(setsockopt(r.s, SOL_SOCKET, SO_RCVBUF, &want, sizeof(want)) == 0, "SO_RCVBUF");
    struct timeval limit = {1, 0}; /* each reader looks at the end once a second */
    setsockopt(r.s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    r.seen = calloc(count, 1);
    r.last_us = mono_us() + 15000000; /* the sender starts meanwhile */
    pthread_t t[16];
    if (threads > 16)
        threads = 16;
    for (int i = 0; i < threads; i++)
        pthread_create(&t[i], NULL, read_burst, &r);
    for (int i = 0; i < threads; i++)
        pthread_join(t[i], NULL);
    printf("received %u duplicates %u out-of-order %u latest %u\n", r.received, r.duplicates, r.out_of_order,
           r.latest);
    free(r.seen);
    return finish(r.s);
}

static int do_burst(const char *dest, int port, uint32_t count, uint32_t window)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in to = addr_of(dest, port);
    CHECK(connect(s, (struct sockaddr *)&to, sizeof(to)) == 0, "connect");
    uint32_t next = 0, acked = 0;
    long long progress = mono_us();
    while (acked < count && mono_us() - progress < 10000000) {
        while (next < count && next - acked < window) {
            uint32_t v = htonl(next);
            if (send(s, &v, sizeof(v), 0) != sizeof(v))
                break;
            next++;
        }
        /* Reports come every few datagrams; a quiet second asks for one
         * (a report can be lost like any datagram). */
        struct pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, 1000) != 1) {
            send(s, "?", 1, 0);
            continue;
        }
        uint32_t v;
        if (recv(s, &v, sizeof(v), 0) == sizeof(v) && ntohl(v) > acked) {
            acked = ntohl(v);
            progress = mono_us();
        }
    }
    CHECK(acked == count, "%u of %u datagrams reported taken (%u sent)", acked, count, next);
    printf("acknowledged %u\n", acked);
    close(s);
    return failures ? 1 : 0;
}

int main(int argc, char **argv)
{
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (argc >= 4 && strcmp(argv[1], "sendmmsg") == 0)
        return do_sendmmsg(argv[2], atoi(argv[3]));
    if (argc >= 4 && strcmp(argv[1], "syscall-mmsg") == 0)
        return do_syscall_mmsg(argv[2], atoi(argv[3]));
    if (argc >= 6 && strcmp(argv[1], "kreply") == 0)
        return do_kreply(argv[2], atoi(argv[3]), atoi(argv[4]), argv[5]);
    if (argc >= 5 && strcmp(argv[1], "big") == 0)
        return do_big(argv[2], atoi(argv[3]), argc - 4, argv + 4);
    if (argc >= 4 && strcmp(argv[1], "autobind") == 0)
        return do_autobind(argv[2], atoi(argv[3]));
    if (argc >= 4 && strcmp(argv[1], "fork") == 0)
        return do_fork(argv[2], atoi(argv[3]));
    if (argc >= 3 && strcmp(argv[1], "cloexec") == 0)
        return do_cloexec(argv[0], argv[2]);
    if (argc >= 2 && strcmp(argv[1], "cloexec-after") == 0)
        return do_cloexec_after();
    if (argc >= 6 && strcmp(argv[1], "v6twin") == 0)
        return do_v6twin(argv[2], atoi(argv[3]), atoi(argv[4]), argv[5]);
    if (argc >= 5 && strcmp(argv[1], "twinreads") == 0)
        return do_twinreads(argv[2], atoi(argv[3]), argv[4]);
    if (argc >= 4 && strcmp(argv[1], "echo") == 0)
        return do_echo(argv[2], atoi(argv[3]));
    if (argc >= 6 && strcmp(argv[1], "readers") == 0)
        return do_readers(argv[2], atoi(argv[3]), (uint32_t)atol(argv[4]), atoi(argv[5]));
    if (argc >= 6 && strcmp(argv[1], "burst") == 0)
        return do_burst(argv[2], atoi(argv[3]), (uint32_t)atol(argv[4]), (uint32_t)atol(argv[5]));
    fprintf(stderr, "usage: see the header of preload_faults.c\n");
    return 2;
}
