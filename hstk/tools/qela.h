/*
 * qela.h - protocol between a stack process and the connection-teardown agent.
 *
 * A process running the stack keeps its TCP control blocks in a file-backed
 * region that the agent maps too, and keeps one Unix stream connection to the
 * agent open for its whole life. When the process ends the kernel closes the
 * connection; the agent then walks the region and resets the connections that
 * were still live. The same code serves both sides: the client side runs in
 * the stack libraries (from the agent-shared control-block zone), the agent
 * side in the agent daemon.
 *
 * Handshake: the client creates the region file exclusively (0600, never
 * through a link), maps and zeroes it, and sends one PID message; the agent
 * maps the file and writes QELA_ACK_BYTE into the region's first byte; the
 * client sees it, clears it and removes the file name. Both mappings stay.
 */
#ifndef HSTK_TOOLS_QELA_H
#define HSTK_TOOLS_QELA_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

struct sockaddr;  /* the host's, not the stack's */

namespace bsd {

inline constexpr char QELA_SOCKET_PATH[] = "/var/tmp/qel_agent";
inline constexpr char QELA_REGION_FORMAT[] = "/var/tmp/qel_agent_client%d";
inline constexpr int QELA_VERSION = 3;
inline constexpr int QELA_MAX_ENTRIES = 1024;
/* Bytes per region entry: one TCP control-block item of the stack. */
inline constexpr int QELA_ENTRY_SIZE = 920;
/* Written by the agent into the region's first byte once it has mapped it. */
inline constexpr unsigned char QELA_ACK_BYTE = 0xa5;
/* Acknowledgement wait: this many checks, this long apart. */
inline constexpr int QELA_ACK_CHECKS = 10;
inline constexpr int QELA_ACK_INTERVAL_US = 10000;

enum qela_msg_type : int {
    QELA_MSG_PID = 0,
    QELA_MSG_REGISTER = 1,
    QELA_MSG_DEREGISTER = 2,
    QELA_MSG_NOP = 3,
};

/* One message, host byte order, always 16 bytes on the wire. */
struct qela_msg {
    int type;
    union {
        struct {
            int pid;         /* client identity */
            int entry_size;  /* bytes per region entry */
            int version;     /* QELA_VERSION */
        } pid;
        int offset;  /* REGISTER, DEREGISTER: an entry's byte offset */
    } u;
};
static_assert(sizeof(qela_msg) == 16);
static_assert(offsetof(qela_msg, u) == 4);
static_assert(offsetof(qela_msg, u.pid.entry_size) == 8);
static_assert(offsetof(qela_msg, u.pid.version) == 12);

/*
 * What the agent reads of a region entry. An entry is a TCP control block
 * whose first 520 bytes are the stack's `tcpcb`; the agent reads these fields
 * of it (x86-64, little-endian):
 */
inline constexpr size_t QELA_TCPCB_T_STATE = 48;  /* int, TCP state */
inline constexpr size_t QELA_TCPCB_SND_UNA = 64;  /* u32, host order */
inline constexpr size_t QELA_TCPCB_SND_MAX = 68;  /* u32, host order */
inline constexpr size_t QELA_TCPCB_SND_NXT = 72;  /* u32, host order */
inline constexpr size_t QELA_TCPCB_TAIL = 520;    /* qela_tcpcb_tail */
inline constexpr size_t QELA_TCPCB_SIZE = 616;
inline constexpr uint32_t QELA_TCPCB_MAGIC = 0x8675309;
inline constexpr uint8_t QELA_ZONE_SHARED = 1;
inline constexpr uint8_t QELA_ZONE_PRIVATE = 2;

/* The stack's addition at the end of its tcpcb, written by the TCP code. */
struct qela_tcpcb_tail {
    uint16_t fport;  /* network order */
    uint16_t lport;  /* network order */
    uint32_t magic;  /* QELA_TCPCB_MAGIC while the entry is a live block, else 0 */
    uint32_t faddr;  /* network order */
    uint32_t laddr;  /* network order */
    uint8_t zone;    /* QELA_ZONE_SHARED or QELA_ZONE_PRIVATE */
    uint8_t _pad3[7];
    uint64_t _pad2[9];
};
static_assert(sizeof(qela_tcpcb_tail) == QELA_TCPCB_SIZE - QELA_TCPCB_TAIL);
static_assert(offsetof(qela_tcpcb_tail, magic) == 524 - QELA_TCPCB_TAIL);
static_assert(offsetof(qela_tcpcb_tail, faddr) == 528 - QELA_TCPCB_TAIL);
static_assert(offsetof(qela_tcpcb_tail, laddr) == 532 - QELA_TCPCB_TAIL);
static_assert(offsetof(qela_tcpcb_tail, zone) == 536 - QELA_TCPCB_TAIL);
static_assert(offsetof(qela_tcpcb_tail, _pad2) == 544 - QELA_TCPCB_TAIL);

/*
 * One region, as each side sees it.
 * Client: `offsets` is the stack of free entry offsets, `count` of them free.
 * Agent: `offsets` lists the offsets announced with REGISTER, `count` of them.
 * The client's stack is touched only under `lock`; `taken` has a bit per
 * entry handed out, so a second release of an entry is refused.
 */
struct qela_shmem {
    int fd;
    char name[80];
    char *ptr;
    int len;
    int *offsets;  /* room for 2 x QELA_MAX_ENTRIES */
    int max_offsets;
    int count;
    int entry_size;
    pthread_mutex_t lock;
    uint64_t taken[QELA_MAX_ENTRIES / 64];
};

/* Mapping length of a region: entry_size x 1024 rounded up to whole pages. */
size_t qela_region_len(int entry_size);

/* --- client side ----------------------------------------------------------- */

/* The socket calls of the client's agent connection. They default to the C
 * library's; inside the interposition library the stack's glue installs the
 * real-call table's, so the agent socket never passes the interposers. */
struct qela_socket_calls {
    int (*socket)(int domain, int type, int protocol);
    int (*connect)(int fd, const ::sockaddr *addr, unsigned int len);
    long (*send)(int fd, const void *buf, size_t len, int flags);
    int (*close)(int fd);
};
void qela_set_socket_calls(const qela_socket_calls *calls);

/* A new Unix stream socket connected to the agent, or -1. */
int connect_to_server();
void disconnect_from_server(int fd);
/* Creates, sizes, maps and zeroes the region file of identity `id`. 0 or -1. */
int open_shmem(int id, int entry_size, qela_shmem *m);
/* Fills the free-entry stack: offsets 0 .. 1023 x entry_size, the last on top.
 * 0, or -1 when memory is exhausted. */
int init_client_shmem(qela_shmem *m);
/* Sends {PID, id, entry_size, 3} in one send of 16 bytes; its result. */
int msg_pid(int fd, int id, int entry_size);
/* Ends the handshake (see above): 0 when the agent acknowledged, else -1; the
 * file name is removed either way. */
int unlink_shmem(qela_shmem *m);
/* An entry from the top of the free stack, or none when all are in use. */
void *alloc_client_entry(qela_shmem *m);
/* Gives an entry back. -1, and the entry stays out, when it is not an entry
 * of this region that is in use (a double release among them). */
int free_client_entry(qela_shmem *m, void *entry);
/* The clients announce entries by nothing: both send nothing and return 0. */
int msg_register_tcpcb_mem(int fd, qela_shmem *m, void *entry);
int msg_deregister_tcpcb_mem(int fd, qela_shmem *m, void *entry);
int msg_nop(int fd);

/*
 * Client start of an agent-shared zone: connect, create the region for
 * `entry_size`-byte items, fill the free stack, announce it, then wait for the
 * acknowledgement and remove the file name. 0 with the connected socket in
 * *agent_fd when the zone shares its items with the agent; -1 when it must
 * fall back to private memory (socket closed, *agent_fd -1), with the
 * "Unable to connect to QEL Agent" line printed once per process.
 */
int qela_client_start(int id, int entry_size, int *agent_fd, qela_shmem *m);

/* Start-up hook of the stack: makes its agent-shared zones use the client
 * side above. */
void qela_uma_init(const void *unused);

/* --- agent side ------------------------------------------------------------ */

/* Maps the region file of identity `id` and acknowledges it, only when it is
 * a regular file with one link, owned by `owner` (the connected client's
 * user) and at least as long as the region. 0 or -1. The owner may still
 * shrink the file later: read it through `fd`, never through `ptr`. */
int connect_shmem(int id, int entry_size, uid_t owner, qela_shmem *m);
void disconnect_shmem(qela_shmem *m);
/* Empty list of registered offsets. 0, or -1 when memory is exhausted. */
int init_agent_shmem(qela_shmem *m);

}  // namespace bsd

#endif
