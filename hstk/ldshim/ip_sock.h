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
 * kernel. Every descriptor number the kernel can hand out has its slots
 * (the tables grow as numbers are used), so a program may use all the
 * descriptors its limit allows, and raise the limit at any time.
 *
 * Records are reference counted: one reference per descriptor slot that
 * holds the record, one per call in progress. Their memory is never given
 * back to the allocator (freed records are kept for reuse), so that a thread
 * that read a slot just before another thread cleared it can still look at
 * the reference count safely; sk_fd_acquire relies on that.
 *
 * The same word counts the calls in progress that may use the transport's
 * state (sk_fd_acquire_call). A demotion takes effect at once for every new
 * call, but the transport's state it ends (the stack socket) stays until the
 * last of those calls has returned: a call that waits on the socket in
 * another thread (accept, epoll_wait, a receive) sees the demotion, goes on
 * on the kernel socket, and only then does the state go.
 */
#ifndef HSTK_LDSHIM_IP_SOCK_H
#define HSTK_LDSHIM_IP_SOCK_H

#include <limits.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/queue.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>

namespace hstk {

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
    /* Low 32 bits: slots holding the record + calls in progress; above:
     * calls using the transport (kSkCall units) and kSkRetire. */
    std::atomic<uint64_t> sk_refcount;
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
    std::atomic<int> sk_slots;           /* descriptor slots holding the record */
    /* A stream connect is in progress as far as the application knows (it
     * was told EINPROGRESS or EINTR and has not been told the outcome). */
    bool sk_connecting;
    /* A transport state replaced while calls may still use it (a stack
     * socket renewed after a failed connect), and how it ends. */
    void *sk_old_transport;
    void (*sk_old_close)(void *);
    ip_sock_common *sk_free_next;        /* free-record list link */
};

inline constexpr uint64_t kSkRef = 1;
inline constexpr uint64_t kSkRefMask = 0xffffffffu;
inline constexpr uint64_t kSkCall = uint64_t{1} << 32;
inline constexpr uint64_t kSkRetire = uint64_t{1} << 63; /* transport state to end once the calls are done */
inline uint32_t sk_calls_of(uint64_t v) { return static_cast<uint32_t>((v & ~kSkRetire) >> 32); }

inline bool sk_is_accel(const ip_sock_common *sk)
{
    return sk != nullptr && sk->sk_state.load(std::memory_order_relaxed) != SK_UNACCEL;
}
inline int sk_state(const ip_sock_common *sk) { return sk->sk_state.load(std::memory_order_relaxed); }
/* Moves an accelerated record to another accelerated state; a demoted
 * record stays demoted (only sk_demote leaves an accelerated state). */
inline void sk_set_state(ip_sock_common *sk, int st)
{
    int cur = sk->sk_state.load(std::memory_order_relaxed);
    while (cur != SK_UNACCEL &&
           !sk->sk_state.compare_exchange_weak(cur, st, std::memory_order_relaxed, std::memory_order_relaxed)) {
    }
}
/* The first state of a record that has none yet (creation, accept). */
inline void sk_state_init(ip_sock_common *sk, int st) { sk->sk_state.store(st, std::memory_order_release); }

/* Process-wide counts of accelerated records. */
extern std::atomic<uint32_t> sk_fd_inuse;
extern std::atomic<uint32_t> tcp_in_use;
extern std::atomic<uint32_t> udp_in_use;

/*
 * The descriptor tables: the socket table, the epoll table (epoll
 * descriptor to its emulation record) and the closing table (accelerated
 * records the application has closed while other references remain,
 * indexed by the record's own `sockfd`, guarded by ip_fd_closing_lock).
 *
 * They cover every descriptor number (0 to INT_MAX) in blocks of
 * IP_FD_BLOCK consecutive numbers, each block holding the three tables'
 * slots for its numbers. A block is mapped the first time a slot of it is
 * stored, and its pages are touched only as its numbers are used; a number
 * whose block is not mapped has empty slots. Blocks are never unmapped, so
 * readers take no lock.
 */
inline constexpr int IP_FD_BLOCK_SHIFT = 16;
inline constexpr int IP_FD_BLOCK = 1 << IP_FD_BLOCK_SHIFT;
inline constexpr int IP_FD_BLOCKS = (INT_MAX >> IP_FD_BLOCK_SHIFT) + 1;

struct ip_epoll;
struct ip_fd_block {
    std::atomic<ip_sock_common *> sock[IP_FD_BLOCK];
    std::atomic<ip_epoll *> epoll[IP_FD_BLOCK];
    ip_sock_common *closing[IP_FD_BLOCK];
};

extern std::atomic<ip_fd_block *> ip_fd_blocks[IP_FD_BLOCKS];
/* One past the highest number ever given a slot: walks over the tables end there. */
extern std::atomic<int> ip_fd_end;
extern int ip_fd_closing_cnt;
extern pthread_mutex_t ip_fd_closing_lock;

/* True for a descriptor number (the tables have slots for every one). */
inline bool ip_fd_tracked(int fd) { return fd >= 0; }

inline int ip_fd_index(int fd) { return fd & (IP_FD_BLOCK - 1); }

/* The block holding fd's slots, or none when nothing was stored there yet. */
inline ip_fd_block *ip_fd_block_of(int fd)
{
    if (fd < 0)
        return nullptr;
    return ip_fd_blocks[fd >> IP_FD_BLOCK_SHIFT].load(std::memory_order_acquire);
}

/* The same, mapped if need be, for a store into one of fd's slots; none
 * (errno ENOMEM) when no memory is left for it. */
ip_fd_block *ip_fd_room(int fd);

/* fd's slot in the socket table, or none while its block is not mapped. */
inline std::atomic<ip_sock_common *> *ip_fd_slot(int fd)
{
    ip_fd_block *b = ip_fd_block_of(fd);
    return b != nullptr ? &b->sock[ip_fd_index(fd)] : nullptr;
}

/* The emulation record of epoll descriptor fd, or none. */
inline ip_epoll *ip_epoll_lookup(int fd)
{
    ip_fd_block *b = ip_fd_block_of(fd);
    return b != nullptr ? b->epoll[ip_fd_index(fd)].load(std::memory_order_acquire) : nullptr;
}

/* The closing-table entry at fd, or none (ip_fd_closing_lock held). */
inline ip_sock_common *ip_closing_lookup(int fd)
{
    ip_fd_block *b = ip_fd_block_of(fd);
    return b != nullptr ? b->closing[ip_fd_index(fd)] : nullptr;
}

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
inline ip_sock_common *sk_fd_lookup(int fd)
{
    std::atomic<ip_sock_common *> *slot = ip_fd_slot(fd);
    return slot != nullptr ? slot->load(std::memory_order_acquire) : nullptr;
}

/* The last reference is gone: the transport ends, the record is freed. */
void sk_fd_release_now_zero(ip_sock_common *sk);

/* Ends a demoted record's transport state, or a replaced one, once no call
 * uses it any more (the caller has just cleared kSkRetire). */
void sk_retire_run(ip_sock_common *sk);

/* The record in fd's slot with `add` added to its count (kSkRef, or kSkRef
 * and kSkCall), or none. Only a count that is not 0 is raised, and the slot
 * is read again afterwards: the record may have been released (and even
 * reused) since the first read. */
inline void sk_fd_drop(ip_sock_common *sk, uint64_t sub)
{
    if ((sk->sk_refcount.fetch_sub(sub, std::memory_order_acq_rel) & kSkRefMask) == 1)
        sk_fd_release_now_zero(sk);
}
inline ip_sock_common *sk_fd_acquire_as(int fd, uint64_t add)
{
    std::atomic<ip_sock_common *> *slot = ip_fd_slot(fd);
    if (slot == nullptr)
        return nullptr;
    for (;;) {
        ip_sock_common *sk = slot->load(std::memory_order_acquire);
        if (sk == nullptr)
            return nullptr;
        uint64_t n = sk->sk_refcount.load(std::memory_order_relaxed);
        while ((n & kSkRefMask) != 0 &&
               !sk->sk_refcount.compare_exchange_weak(n, n + add, std::memory_order_acquire, std::memory_order_relaxed)) {
        }
        if ((n & kSkRefMask) != 0) {
            if (__builtin_expect(slot->load(std::memory_order_acquire) == sk, 1))
                return sk;
            sk_fd_drop(sk, add);
        }
    }
}

/* The record in fd's slot with one reference added, or none. */
inline ip_sock_common *sk_fd_acquire(int fd) { return sk_fd_acquire_as(fd, kSkRef); }

/* The same for a call that may use the transport's state: the state stays
 * until the call releases it with sk_fd_release_call. */
inline ip_sock_common *sk_fd_acquire_call(int fd) { return sk_fd_acquire_as(fd, kSkRef | kSkCall); }

/* Drops one reference; the last one releases the record. None is ignored. */
inline void sk_fd_release(ip_sock_common *sk)
{
    if (sk != nullptr && (sk->sk_refcount.fetch_sub(kSkRef, std::memory_order_acq_rel) & kSkRefMask) == 1)
        sk_fd_release_now_zero(sk);
}

/* Ends a call's use of the transport state (its reference stays). */
void sk_call_end(ip_sock_common *sk);

/* Releases what sk_fd_acquire_call took. None is ignored. */
inline void sk_fd_release_call(ip_sock_common *sk)
{
    if (sk == nullptr)
        return;
    if (__builtin_expect((sk->sk_refcount.load(std::memory_order_relaxed) & kSkRetire) != 0, 0)) {
        sk_call_end(sk);
        sk_fd_release(sk);
        return;
    }
    sk_fd_drop(sk, kSkRef | kSkCall);
}

/* Adds one reference to a record the caller already holds. */
inline void sk_fd_hold(ip_sock_common *sk) { sk->sk_refcount.fetch_add(kSkRef, std::memory_order_relaxed); }

/* The calling thread's own calls on sk in progress (a call's hold marks
 * itself here, see sk_hold), so that a demotion knows which users are
 * other threads'. */
struct sk_call_mark {
    ip_sock_common *sk;
    uint32_t depth;
};
extern __thread sk_call_mark sk_own_call __attribute__((tls_model("initial-exec")));

/*
 * Stores sk (holding a reference the caller hands over) into fd's slot, or
 * clears the slot with none. An accelerated record is never replaced by
 * another accelerated one: the slot is left as it is and false returned (the
 * caller keeps its reference); so it is, with errno ENOMEM, when no memory
 * is left for the slot. A record that is replaced or cleared loses the
 * slot's reference.
 */
bool sk_fd_update(int fd, ip_sock_common *sk);

/* Turns an accelerated record into a kernel-served one, for good. Every
 * later call goes to the kernel at once; the transport's state ends now, or
 * when the other threads' calls that may still use it have returned. */
void sk_demote(ip_sock_common *sk);

/* Replaces a record's transport state with `fresh`; the old one ends
 * through `close_old` once no call uses it any more. False (nothing done)
 * while an earlier replaced state still waits for its calls. */
bool sk_replace_transport(ip_sock_common *sk, void *fresh, void (*close_old)(void *));

/* Another descriptor slot than fd that holds sk, or -1. */
int sk_other_slot(const ip_sock_common *sk, int fd);

/* The epoll sets' side of sk_retire_run (ip_epoll.cpp): no pass of a set
 * still uses the record's old transport state, and entries of a demoted
 * record are the kernel's from now on. */
void epoll_transport_gone(ip_sock_common *sk);

/* The closing-table step of close: an accelerated record closed by the
 * application while referenced elsewhere. */
void sk_closing_enter(ip_sock_common *sk);

}  // namespace hstk

#endif
