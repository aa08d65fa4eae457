/*
 * ip_intercept_helper.cpp - socket records: allocation, the descriptor
 * tables, reference counting, demotion and the final release.
 *
 * Place in the call chain: entry points (ip_intercept*.cpp) and transports
 * -> here -> the transport's release_sk/free_sk at the end of a record.
 *
 * Taking a reference from a slot races with clearing the slot and dropping
 * its reference (close in another thread). Record memory is type-stable
 * (kept on a free list, never freed), so sk_fd_acquire may read the count of
 * a record that was just released: it only increments a count that is not
 * 0, then checks that the slot still holds the record. A record reused in
 * the meantime for the same slot is the slot's current record, which is
 * exactly what the caller asked for.
 */
#include "ip_sock.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <new>

#include "ip_proto_socket.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace hstk {

std::atomic<uint32_t> sk_fd_inuse{0};
std::atomic<uint32_t> tcp_in_use{0};
std::atomic<uint32_t> udp_in_use{0};

__thread sk_call_mark sk_own_call;

constinit std::atomic<ip_fd_block *> ip_fd_blocks[IP_FD_BLOCKS];
constinit std::atomic<int> ip_fd_end{0};
int ip_fd_closing_cnt;
pthread_mutex_t ip_fd_closing_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

std::atomic<uint64_t> sk_fd_seqno{0};

pthread_mutex_t free_lock = PTHREAD_MUTEX_INITIALIZER;
ip_sock_common *free_records;

ip_sock_common *take_free_record()
{
    pthread_mutex_lock(&free_lock);
    ip_sock_common *sk = free_records;
    if (sk != nullptr)
        free_records = sk->sk_free_next;
    pthread_mutex_unlock(&free_lock);
    return sk;
}

/* A fresh block straight from the kernel (zeroed, its pages untouched until
 * used): not from the program's allocator, which may not be ready yet. */
ip_fd_block *map_block()
{
    void *mem = mmap(nullptr, sizeof(ip_fd_block), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                     -1, 0);
    if (mem == MAP_FAILED)
        return nullptr;
#if defined(__SANITIZE_ADDRESS__)
    /* The records live on through the block's slots, which the leak
     * checker does not look into unless told. */
    __lsan_register_root_region(mem, sizeof(ip_fd_block));
#endif
    return static_cast<ip_fd_block *>(mem);
}

void count_down(const ip_sock_common *sk)
{
    if (sk->sk_type == SOCK_STREAM)
        tcp_in_use.fetch_sub(1, std::memory_order_relaxed);
    else
        udp_in_use.fetch_sub(1, std::memory_order_relaxed);
    sk_fd_inuse.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace

ip_fd_block *ip_fd_room(int fd)
{
    if (fd < 0) {
        errno = EBADF;
        return nullptr;
    }
    std::atomic<ip_fd_block *> &top = ip_fd_blocks[fd >> IP_FD_BLOCK_SHIFT];
    ip_fd_block *b = top.load(std::memory_order_acquire);
    if (__builtin_expect(b == nullptr, 0)) {
        ip_fd_block *fresh = map_block();
        if (fresh == nullptr) {
            errno = ENOMEM;
            return nullptr;
        }
        if (top.compare_exchange_strong(b, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
            b = fresh;
        } else {
            /* another thread mapped it first */
#if defined(__SANITIZE_ADDRESS__)
            __lsan_unregister_root_region(fresh, sizeof(ip_fd_block));
#endif
            munmap(fresh, sizeof(ip_fd_block));
        }
    }
    int end = ip_fd_end.load(std::memory_order_relaxed);
    while (fd >= end && !ip_fd_end.compare_exchange_weak(end, fd + 1, std::memory_order_acq_rel,
                                                         std::memory_order_relaxed)) {
    }
    return b;
}

void sk_fd_release_now_zero(ip_sock_common *sk)
{
    int fd = sk->sockfd;
    if (ip_fd_block *b = ip_fd_block_of(fd)) {
        pthread_mutex_lock(&ip_fd_closing_lock);
        if (b->closing[ip_fd_index(fd)] == sk) {
            b->closing[ip_fd_index(fd)] = nullptr;
            ip_fd_closing_cnt--;
        }
        pthread_mutex_unlock(&ip_fd_closing_lock);
    }
    const proto_ops *ops = sk->fops;
    if (ops != nullptr)
        ops->release_sk(sk, sk->sk_fd_gone ? 0 : 1);
    if (sk_is_accel(sk))
        count_down(sk);
    transport_proto_release(sk);
    if (ops != nullptr)
        ops->free_sk(sk, 1);
    else
        sk_free_record(sk);
}

void sk_free_record(ip_sock_common *sk)
{
    ip_sock_common *expected = sk;
    if (std::atomic<ip_sock_common *> *slot = ip_fd_slot(sk->sockfd))
        slot->compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
    for (ip_mcast_list *m; (m = STAILQ_FIRST(&sk->mcast_list)) != nullptr;) {
        STAILQ_REMOVE_HEAD(&sk->mcast_list, link);
        free(m);
    }
    if (sk->sk_old_transport != nullptr)
        sk->sk_old_close(sk->sk_old_transport);
    sk->sk_old_transport = nullptr;
    sk->fops = nullptr;
    sk->ip_transport = nullptr;
    sk_state_init(sk, SK_UNACCEL);
    pthread_mutex_lock(&free_lock);
    sk->sk_free_next = free_records;
    free_records = sk;
    pthread_mutex_unlock(&free_lock);
}

ip_sock_common *sk_alloc()
{
    ip_sock_common *sk = take_free_record();
    if (sk == nullptr) {
        void *mem = calloc(1, sizeof(ip_sock_common));
        if (mem == nullptr)
            return nullptr;
        sk = new (mem) ip_sock_common{};
        pthread_mutex_init(&sk->sk_epoll_list_lock, nullptr);
    }
    sk_state_init(sk, SK_UNACCEL);
    /* Field by field: a late reader may be looking at the count. */
    sk->sockfd = -1;
    sk->sk_seqno = sk_fd_seqno.fetch_add(1, std::memory_order_relaxed) + 1;
    sk->fops = nullptr;
    memset(&sk->lsock, 0, sizeof(sk->lsock));
    memset(&sk->rsock, 0, sizeof(sk->rsock));
    sk->sk_amode.store(SK_AMODE_NONE, std::memory_order_relaxed);
    sk->ttl = 0;
    sk->so_rcvtimeo = timeval{};
    sk->af = 0;
    sk->sk_type = 0;
    sk->protocol = 0;
    sk->proto_id = 0;
    sk->laddr = 0;
    sk->sock_rmode = 0;
    sk->sk_epoll_member_cnt = 0;
    LIST_INIT(&sk->sk_epoll_list);
    STAILQ_INIT(&sk->mcast_list);
    sk->ip_transport = nullptr;
    sk->sk_fd_gone = false;
    sk->sk_slots.store(0, std::memory_order_relaxed);
    sk->sk_connecting = false;
    sk->sk_old_transport = nullptr;
    sk->sk_old_close = nullptr;
    sk->sk_free_next = nullptr;
    sk->sk_refcount.store(kSkRef, std::memory_order_release);
    return sk;
}

ip_sock_common *sk_create_unaccel(int fd)
{
    ip_sock_common *sk = sk_alloc();
    if (sk == nullptr)
        return nullptr;
    sk->fops = &fops_unacc_fd;
    sk->sockfd = fd;
    if (!sk_fd_update(fd, sk)) {
        /* The slot holds a live accelerated record: leave the number to it. */
        sk->sk_fd_gone = true;
        sk_fd_release(sk);
        return nullptr;
    }
    return sk;
}

bool sk_fd_update(int fd, ip_sock_common *sk)
{
    std::atomic<ip_sock_common *> *slot;
    if (sk != nullptr) {
        ip_fd_block *b = ip_fd_room(fd);
        if (b == nullptr)
            return false;
        slot = &b->sock[ip_fd_index(fd)];
    } else if ((slot = ip_fd_slot(fd)) == nullptr) {
        return true; /* never stored: already empty */
    }
    ip_sock_common *old = slot->load(std::memory_order_acquire);
    for (;;) {
        if (old == sk)
            return true;
        if (sk != nullptr && sk_is_accel(old) && sk_is_accel(sk))
            return false;
        if (slot->compare_exchange_weak(old, sk, std::memory_order_acq_rel, std::memory_order_acquire))
            break;
    }
    if (sk != nullptr)
        sk->sk_slots.fetch_add(1, std::memory_order_relaxed);
    if (old != nullptr) {
        old->sk_slots.fetch_sub(1, std::memory_order_relaxed);
        if (sk != nullptr && old->sockfd == fd) {
            /* The number was handed out again, so its old kernel descriptor
             * is gone: the old record must not close the new one at its end. */
            old->sk_fd_gone = true;
        }
    }
    sk_fd_release(old);
    return true;
}

int sk_other_slot(const ip_sock_common *sk, int fd)
{
    int end = ip_fd_end.load(std::memory_order_acquire);
    for (int i = 0; i < end; i++)
        if (i != fd && sk_fd_lookup(i) == sk)
            return i;
    return -1;
}

namespace {

/* Clears kSkRetire and runs the retirement when no call but the caller's
 * `own` ones uses the record any more; else leaves it to the last of them. */
void retire_if_unused(ip_sock_common *sk, uint32_t own)
{
    uint64_t v = sk->sk_refcount.load(std::memory_order_acquire);
    for (;;) {
        if ((v & kSkRetire) == 0 || sk_calls_of(v) > own)
            return;
        if (sk->sk_refcount.compare_exchange_weak(v, v & ~kSkRetire, std::memory_order_acq_rel,
                                                  std::memory_order_acquire))
            break;
    }
    sk_retire_run(sk);
}

uint32_t own_calls(const ip_sock_common *sk) { return sk_own_call.sk == sk ? sk_own_call.depth : 0; }

}  // namespace

void sk_retire_run(ip_sock_common *sk)
{
    epoll_transport_gone(sk);
    if (!sk_is_accel(sk) && sk->sk_amode.load(std::memory_order_relaxed) != SK_AMODE_NONE) {
        sk->fops->release_sk(sk, 0);
        sk->fops->free_sk(sk, 0);
        sk->sk_amode.store(SK_AMODE_NONE, std::memory_order_relaxed);
    }
    if (void *old = sk->sk_old_transport) {
        sk->sk_old_transport = nullptr;
        sk->sk_old_close(old);
    }
}

void sk_call_end(ip_sock_common *sk)
{
    retire_if_unused(sk, 1);
    sk->sk_refcount.fetch_sub(kSkCall, std::memory_order_acq_rel);
}

void sk_demote(ip_sock_common *sk)
{
    if (sk == nullptr)
        return;
    int st = sk->sk_state.load(std::memory_order_relaxed);
    do {
        if (st == SK_UNACCEL)
            return;
    } while (!sk->sk_state.compare_exchange_weak(st, SK_UNACCEL, std::memory_order_seq_cst,
                                                 std::memory_order_relaxed));
    count_down(sk);
    sk->sk_refcount.fetch_or(kSkRetire, std::memory_order_seq_cst);
    retire_if_unused(sk, own_calls(sk));
}

bool sk_replace_transport(ip_sock_common *sk, void *fresh, void (*close_old)(void *))
{
    if (sk->sk_old_transport != nullptr)
        return false; /* the previous one still waits for its calls */
    void *old = sk->ip_transport;
    sk->ip_transport = fresh;
    sk->sk_old_transport = old;
    sk->sk_old_close = close_old;
    sk->sk_refcount.fetch_or(kSkRetire, std::memory_order_seq_cst);
    retire_if_unused(sk, own_calls(sk));
    return true;
}

void sk_closing_enter(ip_sock_common *sk)
{
    /* The record's own number had a slot, so its block is there. */
    ip_fd_block *b = ip_fd_room(sk->sockfd);
    if (b == nullptr)
        return;
    ip_sock_common *&entry = b->closing[ip_fd_index(sk->sockfd)];
    pthread_mutex_lock(&ip_fd_closing_lock);
    if (entry == nullptr)
        ip_fd_closing_cnt++;
    entry = sk;
    pthread_mutex_unlock(&ip_fd_closing_lock);
}

}  // namespace hstk
