/*
 * ip_sock.h - the socket record and the per-descriptor tables.
 *
 * Place in the call chain: every interposed entry point that takes a
 * descriptor -> sk_fd_acquire -> (record accelerated) the transport's
 * operation, else the real C-library call -> sk_fd_release.
 *
 * Every application socket stays a real kernel socket under the number the
 * application holds. A record ties descriptor numbers to a transport; while
 * it is accelerated the entry points call the transport, otherwise the
 * kernel. Descriptors 0 to IP_MAX_FD - 1 are tracked; calls on higher
 * numbers go straight to the C library.
 *
 * Records are reference counted: one reference per descriptor slot that
 * holds the record, one per call in progress. Their memory is never given
 * back to the allocator (freed records are kept for reuse), so that a thread
 * that read a slot just before another thread cleared it can still look at
 * the reference count safely; sk_fd_acquire relies on that.
 */
#ifndef HSTK_LDSHIM_IP_SOCK_H
#define HSTK_LDSHIM_IP_SOCK_H

#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/queue.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>

namespace hstk {

inline constexpr int IP_MAX_FD = 4096;

/* True for a descriptor the tables have a slot for. */
inline bool ip_fd_tracked(int fd) { return static_cast<unsigned>(fd) < static_cast<unsigned>(IP_MAX_FD); }

enum ip_sock_state : int {
    SK_UNACCEL = 0, /* the kernel socket serves the descriptor */
    SK_NEW = 1,
    SK_SEMIBOUND = 2,
    SK_BOUND = 3,
    SK_LISTEN = 4,
    SK_LISTEN_NATIVE = 5, /* the kernel socket listens too */
    SK_SEMICONNECTED = 6,
    SK_CONNECTED = 7,
    SK_CLOSING = 8,
};

/* Reported to applications by getsockopt(fd, HSTK_SOL_ACCEL, HSTK_SO_ACCEL_MODE). */
enum sk_accel_mode : int {
    SK_AMODE_NONE = 0,
    SK_AMODE_QUORUDP = 1, /* UDP on the datagram library */
    SK_AMODE_BSDUDP = 2,  /* UDP on the in-process stack */
    SK_AMODE_BSDTCP = 3,  /* TCP on the in-process stack */
};

inline constexpr int HSTK_SOL_ACCEL = 42;
inline constexpr int HSTK_SO_ACCEL_MODE = 1;
inline constexpr unsigned long HSTK_IOC_GET_NIC_TIME = 0x5465;

struct proto_ops;

/* One (socket, epoll set) pair, on the socket's list. */
struct epoll_membership {
    int em_epfd;
    LIST_ENTRY(epoll_membership) em_link;
};

/* A multicast group joined through the datagram-library transport. */
struct ip_mcast_list {
    struct ip_mreq mreq;
    STAILQ_ENTRY(ip_mcast_list) link;
};

struct ip_sock_common {
    int sockfd;                          /* the kernel descriptor carrying the socket */
    std::atomic<uint32_t> sk_refcount;   /* slots holding the record + calls in progress */
    uint64_t sk_seqno;                   /* creation order, for traces */
    const proto_ops *fops;               /* fixed once set */
    struct sockaddr lsock;               /* local name, kept by the transport */
    struct sockaddr rsock;               /* peer name, kept by the transport */
    std::atomic<int> sk_amode;           /* sk_accel_mode; SK_AMODE_NONE after demotion */
    uint8_t ttl;                         /* multicast TTL of the datagram transport */
    struct timeval so_rcvtimeo;
    uint16_t af;
    int sk_type;
    int protocol;
    int proto_id;                        /* 0 UDP transport, 1 TCP */
    uint32_t laddr;                      /* bound IPv4 address, network order */
    std::atomic<int> sk_state;           /* ip_sock_state */
    short sock_rmode;                    /* 1: the application made it non-blocking */
    pthread_mutex_t sk_epoll_list_lock;  /* guards the two fields below */
    int sk_epoll_member_cnt;
    LIST_HEAD(, epoll_membership) sk_epoll_list;
    STAILQ_HEAD(, ip_mcast_list) mcast_list;
    void *ip_transport;                  /* the transport's own state */
    /* The kernel descriptor `sockfd` was closed by someone else (fclose, or a
     * close that bypassed the library); the final release must not close it. */
    bool sk_fd_gone;
    ip_sock_common *sk_free_next;        /* free-record list link */
};

inline bool sk_is_accel(const ip_sock_common *sk)
{
    return sk != nullptr && sk->sk_state.load(std::memory_order_relaxed) != SK_UNACCEL;
}
inline int sk_state(const ip_sock_common *sk) { return sk->sk_state.load(std::memory_order_relaxed); }
inline void sk_set_state(ip_sock_common *sk, int st) { sk->sk_state.store(st, std::memory_order_relaxed); }

/* Process-wide counts of accelerated records. */
extern std::atomic<uint32_t> sk_fd_inuse;
extern std::atomic<uint32_t> tcp_in_use;
extern std::atomic<uint32_t> udp_in_use;

/* Socket table and closing table; the closing table holds accelerated
 * records the application has closed while other references remain,
 * indexed by the record's own `sockfd`. */
extern std::atomic<ip_sock_common *> ip_fd[IP_MAX_FD];
/* Epoll table: epoll descriptor to its emulation record. */
struct ip_epoll;
extern std::atomic<ip_epoll *> ip_epollfd[IP_MAX_FD];
extern ip_sock_common *ip_fd_closing[IP_MAX_FD];
extern int ip_fd_closing_cnt;
extern pthread_mutex_t ip_fd_closing_lock;

/* A fresh record with one reference (the creator's), state SK_UNACCEL, no
 * transport; none when memory is exhausted. */
ip_sock_common *sk_alloc();

/* Puts a record whose last reference is gone back for reuse, clearing its
 * descriptor's slot when that still holds it (the transports' free_sk ends
 * with it). */
void sk_free_record(ip_sock_common *sk);

/* A kernel-served record for fd, stored in its slot; none on exhaustion. */
ip_sock_common *sk_create_unaccel(int fd);

/* The record in fd's slot, without a reference. */
inline ip_sock_common *sk_fd_lookup(int fd) { return ip_fd[fd].load(std::memory_order_acquire); }

/* The last reference is gone: the transport ends, the record is freed. */
void sk_fd_release_now_zero(ip_sock_common *sk);

/* The record in fd's slot with one reference added, or none. Only a count
 * that is not 0 is raised, and the slot is read again afterwards: the record
 * may have been released (and even reused) since the first read. */
inline ip_sock_common *sk_fd_acquire(int fd)
{
    for (;;) {
        ip_sock_common *sk = ip_fd[fd].load(std::memory_order_acquire);
        if (sk == nullptr)
            return nullptr;
        uint32_t n = sk->sk_refcount.load(std::memory_order_relaxed);
        while (n != 0 &&
               !sk->sk_refcount.compare_exchange_weak(n, n + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
        }
        if (n != 0) {
            if (__builtin_expect(ip_fd[fd].load(std::memory_order_acquire) == sk, 1))
                return sk;
            if (sk->sk_refcount.fetch_sub(1, std::memory_order_acq_rel) == 1)
                sk_fd_release_now_zero(sk);
        }
    }
}

/* Drops one reference; the last one releases the record. None is ignored. */
inline void sk_fd_release(ip_sock_common *sk)
{
    if (sk != nullptr && sk->sk_refcount.fetch_sub(1, std::memory_order_acq_rel) == 1)
        sk_fd_release_now_zero(sk);
}

/* Adds one reference to a record the caller already holds. */
inline void sk_fd_hold(ip_sock_common *sk) { sk->sk_refcount.fetch_add(1, std::memory_order_relaxed); }

/*
 * Stores sk (holding a reference the caller hands over) into fd's slot, or
 * clears the slot with none. An accelerated record is never replaced by
 * another accelerated one: the slot is left as it is and false returned (the
 * caller keeps its reference). A record that is replaced or cleared loses the
 * slot's reference.
 */
bool sk_fd_update(int fd, ip_sock_common *sk);

/* Turns an accelerated record into a kernel-served one, for good. */
void sk_demote(ip_sock_common *sk);

/* The closing-table step of close: an accelerated record closed by the
 * application while referenced elsewhere. */
void sk_closing_enter(ip_sock_common *sk);

}  // namespace hstk

#endif
