/*
 * qela.cpp - both sides of the agent protocol.
 *
 * Client side: runs on the thread that creates the agent-shared TCP
 * control-block zone, at stack start; afterwards only the free-entry stack is
 * used, from any stack thread, under the region's lock.
 * Agent side: runs in the agent daemon, on its PID messages.
 *
 * The region file lives in a world-writable directory and the agent maps it
 * as root, so neither side follows a link there: the client creates the file
 * exclusively, the agent opens only a regular file with one link, owned by
 * the connected client's user and as long as the region.
 */
#include "tools/qela.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>

#include "tools/qela_log.h"

namespace bsd {

static_assert(sizeof(sockaddr_un) == 110);

namespace {

#define QELA_FAIL(...)                   \
    do {                                 \
        if (qela_log_verbosity > 0)      \
            qela_log(__VA_ARGS__);       \
    } while (0)

void region_name(int id, char (&name)[80])
{
    snprintf(name, sizeof(name), QELA_REGION_FORMAT, id);
}

long libc_send(int fd, const void *buf, size_t len, int flags) { return send(fd, buf, len, flags); }
int libc_connect(int fd, const ::sockaddr *addr, unsigned int len) { return connect(fd, addr, len); }

const qela_socket_calls libc_calls = {socket, libc_connect, libc_send, close};
std::atomic<const qela_socket_calls *> calls{&libc_calls};

int send_msg(int fd, const qela_msg &msg)
{
    if (fd == -1)
        return -1;
    /* A vanished agent must not kill the process with SIGPIPE. */
    return static_cast<int>(calls.load()->send(fd, &msg, sizeof(msg), MSG_NOSIGNAL));
}

bool entry_index(const qela_shmem *m, const void *entry, int *index)
{
    if (m->ptr == nullptr || m->entry_size <= 0)
        return false;
    const char *p = static_cast<const char *>(entry);
    if (p < m->ptr)
        return false;
    size_t off = static_cast<size_t>(p - m->ptr);
    if (off % static_cast<size_t>(m->entry_size) != 0)
        return false;
    size_t i = off / static_cast<size_t>(m->entry_size);
    if (i >= static_cast<size_t>(QELA_MAX_ENTRIES))
        return false;
    *index = static_cast<int>(i);
    return true;
}

bool bit(const uint64_t *map, int i) { return (map[i / 64] >> (i % 64)) & 1; }
void set_bit(uint64_t *map, int i) { map[i / 64] |= uint64_t{1} << (i % 64); }
void clear_bit(uint64_t *map, int i) { map[i / 64] &= ~(uint64_t{1} << (i % 64)); }

std::atomic<bool> agent_warning_printed{false};

}  // namespace

size_t qela_region_len(int entry_size)
{
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t len = static_cast<size_t>(entry_size) * QELA_MAX_ENTRIES;
    return (len + page - 1) / page * page;
}

void qela_set_socket_calls(const qela_socket_calls *c) { calls.store(c ? c : &libc_calls); }

int connect_to_server()
{
    const qela_socket_calls *c = calls.load();
    int fd = c->socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        QELA_FAIL("unable to create socket\n");
        return -1;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, QELA_SOCKET_PATH, sizeof(QELA_SOCKET_PATH));
    if (c->connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        c->close(fd);
        return -1;
    }
    return fd;
}

void disconnect_from_server(int fd)
{
    if (fd < 0) {
        QELA_FAIL("disconnect_from_server: invalid socket\n");
        return;
    }
    calls.load()->close(fd);
}

int open_shmem(int id, int entry_size, qela_shmem *m)
{
    region_name(id, m->name);
    m->entry_size = entry_size;
    /* O_EXCL already refuses an existing name, links included; O_NOFOLLOW
     * says so explicitly. */
    int fd = open(m->name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        QELA_FAIL("open %s failed\n", m->name);
        return -1;
    }
    size_t len = qela_region_len(entry_size);
    if (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(len)) != 0) {
        QELA_FAIL("ftruncate of %s failed\n", m->name);
        unlink(m->name);
        close(fd);
        return -1;
    }
    void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        QELA_FAIL("mmap failed\n");
        unlink(m->name);
        close(fd);
        return -1;
    }
    memset(p, 0, len);
    m->fd = fd;
    m->ptr = static_cast<char *>(p);
    m->len = static_cast<int>(len);
    return 0;
}

int init_client_shmem(qela_shmem *m)
{
    m->offsets = static_cast<int *>(calloc(2 * QELA_MAX_ENTRIES, sizeof(int)));
    if (m->offsets == nullptr)
        return -1;
    pthread_mutex_init(&m->lock, nullptr);
    memset(m->taken, 0, sizeof(m->taken));
    m->max_offsets = QELA_MAX_ENTRIES;
    m->count = 0;
    for (int i = 0; i < QELA_MAX_ENTRIES; i++)
        m->offsets[m->count++] = i * m->entry_size;
    return 0;
}

int msg_pid(int fd, int id, int entry_size)
{
    qela_msg msg{};
    msg.type = QELA_MSG_PID;
    msg.u.pid.pid = id;
    msg.u.pid.entry_size = entry_size;
    msg.u.pid.version = QELA_VERSION;
    return send_msg(fd, msg);
}

int msg_nop(int fd)
{
    qela_msg msg{};
    msg.type = QELA_MSG_NOP;
    return send_msg(fd, msg);
}

int msg_register_tcpcb_mem(int, qela_shmem *, void *)
{
    return 0;
}

int msg_deregister_tcpcb_mem(int, qela_shmem *, void *)
{
    return 0;
}

int unlink_shmem(qela_shmem *m)
{
    if (m == nullptr || m->ptr == nullptr) {
        QELA_FAIL("unlink_shmem: invalid shmem\n");
        return -1;
    }
    auto *ack = reinterpret_cast<volatile unsigned char *>(m->ptr);
    int result = -1;
    for (int i = 0; i < QELA_ACK_CHECKS; i++) {
        if (*ack == QELA_ACK_BYTE) {
            result = 0;
            break;
        }
        usleep(QELA_ACK_INTERVAL_US);
    }
    *ack = 0;
    unlink(m->name);
    return result;
}

void *alloc_client_entry(qela_shmem *m)
{
    pthread_mutex_lock(&m->lock);
    if (m->count == 0) {
        pthread_mutex_unlock(&m->lock);
        return nullptr;
    }
    int off = m->offsets[--m->count];
    set_bit(m->taken, off / m->entry_size);
    pthread_mutex_unlock(&m->lock);
    return m->ptr + off;
}

int free_client_entry(qela_shmem *m, void *entry)
{
    int i;
    if (!entry_index(m, entry, &i)) {
        qela_log("free_client_entry: %p is not an entry of region %s\n", entry, m->name);
        return -1;
    }
    pthread_mutex_lock(&m->lock);
    if (!bit(m->taken, i) || m->count >= m->max_offsets) {
        pthread_mutex_unlock(&m->lock);
        qela_log("free_client_entry: entry %d of region %s is not in use\n", i, m->name);
        return -1;
    }
    clear_bit(m->taken, i);
    m->offsets[m->count++] = i * m->entry_size;
    pthread_mutex_unlock(&m->lock);
    return 0;
}

int qela_client_start(int id, int entry_size, int *agent_fd, qela_shmem *m)
{
    *agent_fd = -1;
    m->ptr = nullptr;
    m->fd = -1;
    m->offsets = nullptr;
    int fd = connect_to_server();
    bool shared = false;
    if (fd >= 0 && open_shmem(id, entry_size, m) == 0) {
        shared = init_client_shmem(m) == 0 && msg_pid(fd, id, entry_size) == sizeof(qela_msg);
        /* Its result does not matter: an agent that is late finds no file,
         * and the region stays usable either way. */
        unlink_shmem(m);
    }
    if (shared) {
        *agent_fd = fd;
        return 0;
    }
    if (fd >= 0)
        calls.load()->close(fd);
    if (m->ptr != nullptr) {
        munmap(m->ptr, static_cast<size_t>(m->len));
        close(m->fd);
        m->ptr = nullptr;
        m->fd = -1;
    }
    free(m->offsets);
    m->offsets = nullptr;
    m->count = 0;
    if (!agent_warning_printed.exchange(true)) {
        fprintf(stderr,
                "QEL (%d): Unable to connect to QEL Agent, required for clean teardown of TCP "
                "connections\n",
                static_cast<int>(gettid()));
    }
    return -1;
}

int connect_shmem(int id, int entry_size, uid_t owner, qela_shmem *m)
{
    region_name(id, m->name);
    int fd = open(m->name, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    size_t len = qela_region_len(entry_size);
    struct stat st;
    /* Everything is checked before the first write: a hard link planted at
     * the name, or another user's file, must never be touched by the root
     * agent; a short file would fault on the first access beyond its end. */
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != owner ||
        static_cast<size_t>(st.st_size) < len) {
        QELA_FAIL("%s is not a region of user %u\n", m->name, static_cast<unsigned>(owner));
        close(fd);
        return -1;
    }
    void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        QELA_FAIL("unable to mmap\n");
        close(fd);
        return -1;
    }
    /* Through the file, not the mapping: the owner may shrink the file at any
     * time, and a store beyond its end would kill the agent with SIGBUS. */
    const unsigned char ack = QELA_ACK_BYTE;
    if (pwrite(fd, &ack, 1, 0) != 1) {
        QELA_FAIL("unable to acknowledge %s\n", m->name);
        munmap(p, len);
        close(fd);
        return -1;
    }
    m->ptr = static_cast<char *>(p);
    m->fd = fd;
    m->len = static_cast<int>(len);
    m->entry_size = entry_size;
    return 0;
}

void disconnect_shmem(qela_shmem *m)
{
    if (m->ptr != nullptr) {
        munmap(m->ptr, static_cast<size_t>(m->len));
        m->ptr = nullptr;
    }
    if (m->fd >= 0) {
        close(m->fd);
        m->fd = -1;
    }
}

int init_agent_shmem(qela_shmem *m)
{
    m->offsets = static_cast<int *>(calloc(2 * QELA_MAX_ENTRIES, sizeof(int)));
    if (m->offsets == nullptr)
        return -1;
    m->max_offsets = QELA_MAX_ENTRIES;
    m->count = 0;
    return 0;
}

}  // namespace bsd
