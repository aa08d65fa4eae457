/*
 * tcp_bsd_sendfile.cpp - interposed sendfile, sendfile64 and splice.
 *
 * Place in the call chain: the application -> here -> (a stream socket on
 * the stack at either end) read and the transport's sendto, or the
 * transport's recvfrom and write; otherwise the C library's own call.
 *
 * The kernel cannot move file pages into a stack socket, and its twin is
 * never connected: the data is copied through a buffer of this call
 * instead, in pieces of at most kChunk bytes. Bytes taken from a source
 * that cannot give them back (a socket, a pipe) are never dropped: a
 * socket's are only looked at until the destination has them, a pipe gives
 * no more than the socket takes.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "ip_intercept.h"

namespace hstk {

namespace {

constexpr size_t kChunk = 64 * 1024;
/* The most one call moves, as the kernel's sendfile. */
constexpr size_t kMaxCount = 0x7ffff000;

template <class F>
F real_fn(std::atomic<void *> &slot, const char *name)
{
    void *fn = slot.load(std::memory_order_acquire);
    if (fn == nullptr) {
        fn = hstk_real_function(name);
        slot.store(fn, std::memory_order_release);
    }
    return reinterpret_cast<F>(fn);
}

std::atomic<void *> sendfile_fn, sendfile64_fn, splice_fn;

/* The stream socket on the stack that fd names, held; none otherwise. */
class stack_stream {
public:
    explicit stack_stream(int fd) : h_(fd) {}
    ip_sock_common *get() const
    {
        ip_sock_common *sk = h_.get();
        return (h_.accel() && sk->sk_type == SOCK_STREAM && sk->fops == &tcp_proto_ops) ? sk : nullptr;
    }

private:
    sk_hold h_;
};

/* Sends all of buf on the socket, waiting where a non-blocking socket is
 * full (the bytes are already taken from their source). The count sent, or
 * -1 with errno when nothing was. */
ssize_t send_all(ip_sock_common *sk, const char *buf, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t s = sk->fops->sendto(sk, buf + done, len - done, 0, nullptr, 0);
        if (s < 0) {
            if (errno == EAGAIN) {
                struct pollfd p = {sk->sockfd, POLLOUT, 0};
                poll(&p, 1, -1);
                continue;
            }
            if (errno == EINTR)
                continue;
            if (done != 0)
                break;
            return -1;
        }
        done += static_cast<size_t>(s);
    }
    return static_cast<ssize_t>(done);
}

bool seekable(int fd) { return lseek(fd, 0, SEEK_CUR) != -1; }

bool nonblocking(ip_sock_common *sk)
{
    int fl = sk->fops->fcntl(sk, F_GETFL, 0);
    return fl != -1 && (fl & O_NONBLOCK) != 0;
}

/*
 * How much to take from a source that cannot give bytes back (a pipe, a
 * socket) for a send on sk: at most what the socket takes at once when it
 * must not wait, so that nothing taken is left over; 0 (EAGAIN) when it
 * has no room now. A blocking socket takes all, waiting for room.
 */
size_t take_for(ip_sock_common *sk, size_t want)
{
    if (!nonblocking(sk))
        return want;
    struct pollfd p = {sk->sockfd, POLLOUT, 0};
    if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLOUT))
        return 0;
    /* Writable: at least the low-water mark of room. */
    int lowat = 0;
    socklen_t n = sizeof(lowat);
    if (sk->fops->getsockopt(sk, SOL_SOCKET, SO_SNDLOWAT, &lowat, &n) != 0 || lowat <= 0)
        lowat = 1;
    return want < static_cast<size_t>(lowat) ? want : static_cast<size_t>(lowat);
}

/* sendfile into a stack socket: 0 to count bytes from in_fd (at *offset,
 * which moves, or at its file position) sent; -1 with errno when none. A
 * source that cannot be read again gives no more than the socket takes. */
ssize_t carry_sendfile(ip_sock_common *sk, int in_fd, off_t *offset, size_t count)
{
    char *buf = static_cast<char *>(malloc(kChunk));
    if (buf == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    if (count > kMaxCount)
        count = kMaxCount;
    bool rewind = offset != nullptr || seekable(in_fd);
    size_t done = 0;
    int err = 0;
    while (done < count) {
        size_t want = count - done < kChunk ? count - done : kChunk;
        if (!rewind && (want = take_for(sk, want)) == 0) {
            err = EAGAIN;
            break;
        }
        ssize_t r = offset != nullptr ? pread(in_fd, buf, want, *offset) : read(in_fd, buf, want);
        if (r <= 0) {
            err = r < 0 ? errno : 0;
            break;
        }
        ssize_t s = rewind ? sk->fops->sendto(sk, buf, static_cast<size_t>(r), 0, nullptr, 0)
                           : send_all(sk, buf, static_cast<size_t>(r));
        if (s < 0) {
            err = errno;
            s = 0;
        }
        if (offset != nullptr)
            *offset += s;
        else if (s < r && rewind)
            lseek(in_fd, s - r, SEEK_CUR); /* what was read but not sent stays in the file */
        done += static_cast<size_t>(s);
        if (s < r)
            break;
    }
    free(buf);
    if (done == 0 && err != 0) {
        errno = err;
        return -1;
    }
    return static_cast<ssize_t>(done);
}

/* splice out of a stack socket: the bytes are looked at first and taken
 * from the socket only once the destination has them, so that a full pipe
 * or a failed write leaves them on the socket. */
ssize_t splice_from_stack(ip_sock_common *sk, int fd_out, loff_t *off_out, size_t want, unsigned int flags)
{
    struct stat st;
    bool pipe_out = fstat(fd_out, &st) == 0 && S_ISFIFO(st.st_mode);
    int fl = fcntl(fd_out, F_GETFL);
    bool out_nonblock = (flags & SPLICE_F_NONBLOCK) || (fl != -1 && (fl & O_NONBLOCK));
    if (pipe_out) {
        /* Room for one more buffer: a write of up to PIPE_BUF then never
         * waits. Without room a blocking splice waits for it. */
        struct pollfd p = {fd_out, POLLOUT, 0};
        int ready;
        while ((ready = poll(&p, 1, out_nonblock ? 0 : -1)) < 0 && errno == EINTR) {
        }
        if (ready < 0)
            return -1;
        if (ready == 0 || !(p.revents & POLLOUT)) {
            errno = EAGAIN;
            return -1;
        }
        if (out_nonblock && want > PIPE_BUF)
            want = PIPE_BUF;
    }
    char *buf = static_cast<char *>(malloc(want != 0 ? want : 1));
    if (buf == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    int rflags = MSG_PEEK | ((flags & SPLICE_F_NONBLOCK) ? MSG_DONTWAIT : 0);
    ssize_t r = sk->fops->recvfrom(sk, buf, want, rflags, nullptr, nullptr);
    ssize_t done = r;
    for (ssize_t at = 0; r > 0 && at < r;) {
        ssize_t w = off_out != nullptr ? pwrite(fd_out, buf + at, static_cast<size_t>(r - at), *off_out + at)
                                       : write(fd_out, buf + at, static_cast<size_t>(r - at));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            done = at != 0 ? at : -1;
            break;
        }
        at += w;
    }
    int e = errno;
    if (done > 0) {
        /* The bytes the destination took leave the socket. */
        ssize_t taken = sk->fops->recvfrom(sk, buf, static_cast<size_t>(done), MSG_DONTWAIT, nullptr, nullptr);
        (void)taken;
        if (off_out != nullptr)
            *off_out += done;
    }
    free(buf);
    errno = e;
    return done;
}

/* splice into a stack socket from fd_in (at *off_in, which moves, or at its
 * position): the same rule as sendfile for a source that cannot be read
 * again. */
ssize_t splice_to_stack(ip_sock_common *sk, int fd_in, loff_t *off_in, size_t want, unsigned int flags)
{
    bool rewind = off_in != nullptr || seekable(fd_in);
    if (flags & SPLICE_F_NONBLOCK) {
        /* An empty pipe answers EAGAIN, as the kernel's splice. */
        struct pollfd p = {fd_in, POLLIN, 0};
        if (poll(&p, 1, 0) == 0) {
            errno = EAGAIN;
            return -1;
        }
    }
    if (!rewind && (want = take_for(sk, want)) == 0) {
        errno = EAGAIN;
        return -1;
    }
    char *buf = static_cast<char *>(malloc(want != 0 ? want : 1));
    if (buf == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    ssize_t r = off_in != nullptr ? pread(fd_in, buf, want, *off_in) : read(fd_in, buf, want);
    if (r > 0) {
        ssize_t sent = rewind ? sk->fops->sendto(sk, buf, static_cast<size_t>(r), 0, nullptr, 0)
                              : send_all(sk, buf, static_cast<size_t>(r));
        if (sent >= 0 && sent < r && rewind && off_in == nullptr)
            lseek(fd_in, sent - r, SEEK_CUR);
        if (sent > 0 && off_in != nullptr)
            *off_in += sent;
        r = sent;
    }
    int e = errno;
    free(buf);
    errno = e;
    return r;
}

}  // namespace

}  // namespace hstk

using namespace hstk;

IP_EXPORT ssize_t sendfile(int out_fd, int in_fd, off_t *offset, size_t count) noexcept
{
    ip_tramp_need(IP_TRAMP_LEVEL_TRAMPOLINE);
    if (ip_fd_tracked(out_fd)) {
        stack_stream s(out_fd);
        if (ip_sock_common *sk = s.get())
            return carry_sendfile(sk, in_fd, offset, count);
    }
    return real_fn<ssize_t (*)(int, int, off_t *, size_t)>(sendfile_fn, "sendfile")(out_fd, in_fd, offset, count);
}

IP_EXPORT ssize_t sendfile64(int out_fd, int in_fd, off64_t *offset, size_t count) noexcept
{
    ip_tramp_need(IP_TRAMP_LEVEL_TRAMPOLINE);
    if (ip_fd_tracked(out_fd)) {
        stack_stream s(out_fd);
        if (ip_sock_common *sk = s.get())
            return carry_sendfile(sk, in_fd, reinterpret_cast<off_t *>(offset), count);
    }
    return real_fn<ssize_t (*)(int, int, off64_t *, size_t)>(sendfile64_fn, "sendfile64")(out_fd, in_fd, offset,
                                                                                         count);
}

IP_EXPORT ssize_t splice(int fd_in, loff_t *off_in, int fd_out, loff_t *off_out, size_t len,
                         unsigned int flags) noexcept
{
    ip_tramp_need(IP_TRAMP_LEVEL_TRAMPOLINE);
    size_t want = len < kChunk ? len : kChunk;
    if (ip_fd_tracked(fd_out)) {
        stack_stream s(fd_out);
        if (ip_sock_common *sk = s.get())
            return splice_to_stack(sk, fd_in, off_in, want, flags);
    }
    if (ip_fd_tracked(fd_in)) {
        stack_stream s(fd_in);
        if (ip_sock_common *sk = s.get())
            return splice_from_stack(sk, fd_out, off_out, want, flags);
    }
    return real_fn<ssize_t (*)(int, loff_t *, int, loff_t *, size_t, unsigned)>(splice_fn, "splice")(
        fd_in, off_in, fd_out, off_out, len, flags);
}
