/*
 * qel_agent.cpp - the connection-teardown agent daemon.
 *
 * Every process that runs the stack connects here at start and shares its TCP
 * control blocks through a region file (tools/qela.h). When a client's
 * connection ends, however the process ended, the agent reads the client's
 * region and sends each live connection's peer two resets (qela_utcp), so
 * that no peer is left with a half-open connection.
 *
 * One thread, one poll set: slot 0 is the listening socket, the others are
 * clients. Clients are not trusted: each runs as some user of the host, so its
 * region must be that user's own file, its messages are checked against the
 * region, a client that sends part of a message never blocks the agent, and
 * every handle with an event is served in a round so that none starves.
 * A region is the client's own writable memory: a connection named there is
 * reset only when the kernel's records let that user hold its local port.
 * One user holds at most a share of the table, and the log lines a user's
 * clients cause are capped per connection and per user over time.
 */
#include "tools/qel_agent.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <setjmp.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <vector>

#include "tools/qela.h"
#include "tools/qela_log.h"
#include "tools/qela_ports.h"
#include "tools/qela_utcp.h"

namespace qelagent {

namespace {

using bsd::qela_msg;
using bsd::qela_shmem;

constexpr char LOG_PATH[] = "/var/log/qel_agent.log";
constexpr char PID_PATH[] = "/var/run/qel_agent.pid";
/* The command name a running agent shows in /proc/<pid>/comm. */
constexpr char AGENT_COMM[] = "qel_agent";
constexpr int MAX_HANDLES = 1024;
/* Handles one user other than root may hold: idle connections of one user
 * must leave room for the others'. */
constexpr int MAX_HANDLES_PER_USER = MAX_HANDLES / 8;
/* Log lines one client connection may cause, and per user a burst and a
 * steady rate: a flood of bad messages, or of connections, cannot fill the
 * root-owned log. */
constexpr int CLIENT_LOG_LINES = 32;
constexpr double USER_LOG_BURST = 256;
constexpr double USER_LOG_PER_SEC = 1;
constexpr int LISTEN_BACKLOG = 10;

enum handle_type : int { HANDLE_SERVER = 0, HANDLE_CLIENT = 1 };

/* TCP states whose peer still holds the connection open. */
constexpr int TCPS_ESTABLISHED = 4;
constexpr int TCPS_LAST_ACK = 8;

/* Per client, beyond its region: who connected, a message in pieces, and
 * the log lines it has caused. */
struct client_state {
    uid_t uid;
    int have;
    unsigned char buf[sizeof(qela_msg)];
    int log_lines;
    bool log_capped;
};

/* Log lines a user's clients may still cause (a token bucket). */
struct user_budget {
    uid_t uid;
    double tokens;
    timespec last;
    bool noted;  /* the suppression has been logged */
};
std::vector<user_budget> budgets;

struct qela {
    int handle[MAX_HANDLES];
    int type[MAX_HANDLES];
    pollfd fds[MAX_HANDLES];
    int handle_count;
    qela_shmem shmem[MAX_HANDLES];
    client_state client[MAX_HANDLES];
};

qela agent;
FILE *log_file;
bool daemonized;

void vlog(const char *fmt, va_list ap)
{
    char line[1024];
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    int n = snprintf(line, sizeof(line), "[%d/%02d/%02d:%02d:%02d:%02d] ", t.tm_year + 1900, t.tm_mon + 1,
                     t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    vsnprintf(line + n, sizeof(line) - static_cast<size_t>(n), fmt, ap);
    if (log_file != nullptr) {
        fputs(line, log_file);
        fflush(log_file);
    }
    if (!daemonized) {
        fputs(line, stdout);
        fflush(stdout);
    }
}

user_budget &budget_of(uid_t uid)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    for (user_budget &b : budgets) {
        if (b.uid != uid)
            continue;
        double dt = static_cast<double>(now.tv_sec - b.last.tv_sec) +
                    static_cast<double>(now.tv_nsec - b.last.tv_nsec) / 1e9;
        b.tokens = std::min(USER_LOG_BURST, b.tokens + dt * USER_LOG_PER_SEC);
        b.last = now;
        return b;
    }
    budgets.push_back(user_budget{uid, USER_LOG_BURST, now, false});
    return budgets.back();
}

/* One token of the user's budget; the first refusal in a row is logged. */
bool take_token(uid_t uid)
{
    user_budget &b = budget_of(uid);
    if (b.tokens >= 1) {
        b.tokens -= 1;
        b.noted = false;
        return true;
    }
    if (!b.noted) {
        b.noted = true;
        qela_printf("clients of user %u: further log lines suppressed\n", static_cast<unsigned>(uid));
    }
    return false;
}

/* A line a client causes: within the client's and its user's caps. */
void vclient_log(client_state &c, int level, const char *fmt, va_list ap)
{
    if (level > bsd::qela_log_verbosity)
        return;
    if (c.log_lines >= CLIENT_LOG_LINES) {
        if (!c.log_capped && take_token(c.uid)) {
            qela_printf("client of user %u: further log lines of this connection suppressed\n",
                        static_cast<unsigned>(c.uid));
        }
        c.log_capped = true;
        return;
    }
    if (!take_token(c.uid))
        return;
    c.log_lines++;
    vlog(fmt, ap);
}

__attribute__((format(printf, 3, 4))) void client_log(client_state &c, int level, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vclient_log(c, level, fmt, ap);
    va_end(ap);
}

/* --- pid file -------------------------------------------------------------- */

pid_t read_pid_file()
{
    int fd = open(PID_PATH, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char buf[32] = {};
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0)
        return -1;
    char *end;
    long pid = strtol(buf, &end, 10);
    if (end == buf || pid <= 0 || pid > INT32_MAX)
        return -1;
    return static_cast<pid_t>(pid);
}

/* The pid file may outlive its agent, and the pid may since belong to any
 * process: only a live process whose command name is the agent's counts. */
pid_t running_agent()
{
    pid_t pid = read_pid_file();
    if (pid <= 0 || pid == getpid())
        return -1;
    if (kill(pid, 0) != 0 && errno != EPERM)
        return -1;
    char path[64], comm[32] = {};
    snprintf(path, sizeof(path), "/proc/%d/comm", static_cast<int>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, comm, sizeof(comm) - 1);
    close(fd);
    if (n <= 0)
        return -1;
    comm[strcspn(comm, "\n")] = '\0';
    return strcmp(comm, AGENT_COMM) == 0 ? pid : -1;
}

int stop_running_agent()
{
    pid_t pid = running_agent();
    if (pid > 0) {
        qela_printf("Sending TERM signal to pid %d\n", static_cast<int>(pid));
        kill(pid, SIGTERM);
    }
    unlink(PID_PATH);
    return 0;
}

/* Written through no link, and locked for the agent's life: a second agent
 * that got past the running check finds the lock taken. 0, 1 when another
 * agent holds it, -1 on failure. */
int write_pid_file()
{
    int fd = open(PID_PATH, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        close(fd);
        return e == EWOULDBLOCK ? 1 : -1;
    }
    char buf[32];
    int n = snprintf(buf, sizeof(buf), "%d\n", static_cast<int>(getpid()));
    if (ftruncate(fd, 0) != 0 || write(fd, buf, static_cast<size_t>(n)) != n) {
        close(fd);
        return -1;
    }
    return 0; /* the descriptor stays open: it holds the lock */
}

/* 1024 client sockets with a region descriptor each, and some to spare. */
void raise_fd_limit()
{
    constexpr rlim_t need = 2 * MAX_HANDLES + 64;
    rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= need)
        return;
    lim.rlim_cur = need;
    lim.rlim_max = std::max(lim.rlim_max, need);
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0)
        qela_printf("unable to raise the open-file limit to %d: %s\n", static_cast<int>(need), strerror(errno));
}

/* --- handles --------------------------------------------------------------- */

int add_handle(int fd, int type)
{
    int idx = agent.handle_count;
    if (idx >= MAX_HANDLES)
        return -1;
    agent_log(2, "add_handle idx=%d fd=%d type=%d\n", idx, fd, type);
    agent.handle[idx] = fd;
    agent.type[idx] = type;
    agent.fds[idx] = pollfd{fd, POLLIN | POLLPRI, 0};
    agent.shmem[idx] = qela_shmem{};
    agent.shmem[idx].fd = -1;
    agent.client[idx] = client_state{};
    agent.handle_count++;
    return idx;
}

/* The last handle takes the freed slot. The caller has closed the socket. */
void remove_handle(int idx)
{
    bsd::disconnect_shmem(&agent.shmem[idx]);
    free(agent.shmem[idx].offsets);
    int last = --agent.handle_count;
    if (idx != last) {
        agent.handle[idx] = agent.handle[last];
        agent.type[idx] = agent.type[last];
        agent.fds[idx] = agent.fds[last];
        agent.shmem[idx] = agent.shmem[last];
        agent.client[idx] = agent.client[last];
    }
}

void drop_client(int idx)
{
    close(agent.handle[idx]);
    remove_handle(idx);
}

/* --- resets ------------------------------------------------------------------ */

template <class T>
T field(const char *entry, size_t off)
{
    T v;
    memcpy(&v, entry + off, sizeof(v));
    return v;
}

/* A live connection named in a region. */
struct named_conn {
    uint32_t laddr, faddr;  /* network order */
    uint16_t lport, fport;  /* network order */
    uint32_t snd_nxt, snd_max;
    bool operator==(const named_conn &o) const
    {
        return laddr == o.laddr && faddr == o.faddr && lport == o.lport && fport == o.fport;
    }
};

/* Who holds the local ports an ended client of an ordinary user names:
 * the kernel's TCP sockets, and the live blocks in the regions of other
 * users' clients (their stacks hold those ports through adapter filters,
 * which the kernel does not show). Gathered once per ended client. */
struct port_view {
    bool known = false;
    std::vector<port_holder> holders;
    int unprivileged = 1024;
};

/* A region's owner may shrink its file under the mapping at any time: a
 * read beyond the end raises SIGBUS, which ends the scan of that region. */
sigjmp_buf region_fault;
volatile sig_atomic_t region_scanning;

void on_sigbus(int sig)
{
    if (region_scanning)
        siglongjmp(region_fault, 1);
    signal(sig, SIG_DFL);
    raise(sig);
}

/* Filled by scan_region; static, so that it holds its value across a jump
 * out of the scan. */
std::vector<port_holder> region_claims;

/* The live blocks of one mapped region whose local port is in `ports`
 * (sorted, host order), added to region_claims as `uid`'s. */
void scan_region(const qela_shmem &m, uid_t uid, const std::vector<uint16_t> &ports)
{
    region_scanning = 1;
    if (sigsetjmp(region_fault, 1) == 0) {
        for (int i = 0; i < bsd::QELA_MAX_ENTRIES; i++) {
            const char *e = m.ptr + static_cast<size_t>(i) * static_cast<size_t>(m.entry_size);
            constexpr size_t tail = bsd::QELA_TCPCB_TAIL;
            if (field<uint32_t>(e, tail + offsetof(bsd::qela_tcpcb_tail, magic)) != bsd::QELA_TCPCB_MAGIC)
                continue;
            uint16_t port = ntohs(field<uint16_t>(e, tail + offsetof(bsd::qela_tcpcb_tail, lport)));
            if (std::binary_search(ports.begin(), ports.end(), port))
                region_claims.push_back(
                    port_holder{field<uint32_t>(e, tail + offsetof(bsd::qela_tcpcb_tail, laddr)), port, uid});
        }
    }
    region_scanning = 0;
}

port_view view_for(int self, const std::vector<named_conn> &conns)
{
    port_view v;
    v.unprivileged = unprivileged_port_start();
    v.known = kernel_tcp_holders(&v.holders) == 0;
    std::vector<uint16_t> ports;
    for (const named_conn &n : conns)
        ports.push_back(ntohs(n.lport));
    std::sort(ports.begin(), ports.end());
    region_claims.clear();
    for (int j = 1; j < agent.handle_count; j++) {
        if (j != self && agent.type[j] == HANDLE_CLIENT && agent.client[j].uid != agent.client[self].uid &&
            agent.shmem[j].ptr != nullptr)
            scan_region(agent.shmem[j], agent.client[j].uid, ports);
    }
    v.holders.insert(v.holders.end(), region_claims.begin(), region_claims.end());
    return v;
}

/*
 * Whether the client's user could hold the connection's local port: root
 * may reset anything from this host; any other user only from a port at or
 * above the first unprivileged one that no other user holds on that
 * address or the wildcard. "" when allowed, else why not.
 */
const char *refusal(const client_state &c, const named_conn &n, const port_view &v)
{
    if (c.uid == 0)
        return "";
    if (ntohs(n.lport) < v.unprivileged)
        return "a privileged port";
    if (!v.known)
        return "the host's sockets could not be read";
    for (const port_holder &h : v.holders) {
        if (h.port == ntohs(n.lport) && (h.addr == 0 || h.addr == n.laddr) && h.uid != c.uid)
            return "the port is another user's";
    }
    return "";
}

/* One region entry as a live connection, or false. */
bool live_conn(const char *entry, bool need_magic, named_conn *out)
{
    auto tail = field<bsd::qela_tcpcb_tail>(entry, bsd::QELA_TCPCB_TAIL);
    if (need_magic && tail.magic != bsd::QELA_TCPCB_MAGIC)
        return false;
    int state = field<int>(entry, bsd::QELA_TCPCB_T_STATE);
    if (state < TCPS_ESTABLISHED || state > TCPS_LAST_ACK)
        return false;
    *out = named_conn{tail.laddr,
                      tail.faddr,
                      tail.lport,
                      tail.fport,
                      field<uint32_t>(entry, bsd::QELA_TCPCB_SND_NXT),
                      field<uint32_t>(entry, bsd::QELA_TCPCB_SND_MAX)};
    return true;
}

/* Its two resets when the connection is from one of our addresses and a port
 * the client's user could hold. */
void reset_conn(client_state &c, const named_conn &n, const std::vector<uint32_t> &own, const port_view &v)
{
    char src[INET_ADDRSTRLEN], dst[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &n.laddr, src, sizeof(src));
    inet_ntop(AF_INET, &n.faddr, dst, sizeof(dst));
    if (std::find(own.begin(), own.end(), n.laddr) == own.end()) {
        client_log(c, 1, "no reset for %s:%u -> %s:%u: %s is not an address of this host\n", src, ntohs(n.lport),
                   dst, ntohs(n.fport), src);
        return;
    }
    if (const char *why = refusal(c, n, v); *why != '\0') {
        client_log(c, 1, "no reset for %s:%u -> %s:%u: %s, client of user %u\n", src, ntohs(n.lport), dst,
                   ntohs(n.fport), why, static_cast<unsigned>(c.uid));
        return;
    }
    client_log(c, 2, "reset %s:%u -> %s:%u seq %u, %u\n", src, ntohs(n.lport), dst, ntohs(n.fport), n.snd_nxt,
               n.snd_max);
    send_rst(n.laddr, n.faddr, n.lport, n.fport, n.snd_nxt);
    send_rst(n.laddr, n.faddr, n.lport, n.fport, n.snd_max);
}

/*
 * The ended client's live connections: the registered entries, then every
 * marked one, each entry once and each connection once, so that no client
 * draws more than two resets per entry of its region. The region is read
 * through its descriptor into a copy: its owner may have shrunk the file,
 * and only what is still there is read.
 */
void send_rsts(int idx)
{
    const qela_shmem &m = agent.shmem[idx];
    client_state &c = agent.client[idx];
    if (m.ptr == nullptr)
        return;
    static std::vector<char> copy(bsd::qela_region_len(bsd::QELA_ENTRY_SIZE));
    size_t have = 0;
    while (have < static_cast<size_t>(m.len)) {
        ssize_t n = pread(m.fd, copy.data() + have, static_cast<size_t>(m.len) - have, static_cast<off_t>(have));
        if (n <= 0)
            break;
        have += static_cast<size_t>(n);
    }
    std::bitset<bsd::QELA_MAX_ENTRIES> done;
    std::vector<named_conn> conns;
    auto take = [&](int off, bool need_magic) {
        int i = off / m.entry_size;
        if (done[static_cast<size_t>(i)] || static_cast<size_t>(off) + bsd::QELA_TCPCB_SIZE > have)
            return;
        done[static_cast<size_t>(i)] = true;
        named_conn n;
        if (live_conn(copy.data() + off, need_magic, &n) && std::find(conns.begin(), conns.end(), n) == conns.end())
            conns.push_back(n);
    };
    for (int k = 0; k < m.count; k++)
        take(m.offsets[k], false);
    for (int i = 0; i < bsd::QELA_MAX_ENTRIES; i++)
        take(i * m.entry_size, true);
    if (conns.empty())
        return;
    const std::vector<uint32_t> own = own_addresses();
    port_view view;
    if (c.uid != 0)
        view = view_for(idx, conns);
    for (const named_conn &n : conns)
        reset_conn(c, n, own, view);
}

void client_gone(int idx)
{
    close(agent.handle[idx]);
    send_rsts(idx);
    remove_handle(idx);
}

/* --- messages ------------------------------------------------------------------ */

void on_pid(int idx, const qela_msg &msg)
{
    qela_shmem &m = agent.shmem[idx];
    int id = msg.u.pid.pid;
    if (m.ptr != nullptr) {
        client_log(agent.client[idx], 1, "client %d: already has its region, message ignored\n", id);
        return;
    }
    if (msg.u.pid.version != bsd::QELA_VERSION) {
        client_log(agent.client[idx], 1, "Connection attempted by incompatible client.\n");
        drop_client(idx);
        return;
    }
    if (msg.u.pid.entry_size != bsd::QELA_ENTRY_SIZE) {
        client_log(agent.client[idx], 1, "client %d: entry size %d refused, this agent reads %d\n", id, msg.u.pid.entry_size,
                  bsd::QELA_ENTRY_SIZE);
        drop_client(idx);
        return;
    }
    if (bsd::connect_shmem(id, bsd::QELA_ENTRY_SIZE, agent.client[idx].uid, &m) != 0 ||
        bsd::init_agent_shmem(&m) != 0) {
        client_log(agent.client[idx], 1, "client %d: unable to map its region, client dropped\n", id);
        drop_client(idx);
    }
}

/* An offset that names an entry of the client's region, or false (logged). */
bool entry_offset(int idx, const qela_msg &msg)
{
    const qela_shmem &m = agent.shmem[idx];
    int off = msg.u.offset;
    if (m.ptr == nullptr) {
        client_log(agent.client[idx], 1, "offset %d refused: the client has no region\n", off);
        return false;
    }
    if (off < 0 || off % m.entry_size != 0 || off / m.entry_size >= bsd::QELA_MAX_ENTRIES) {
        client_log(agent.client[idx], 1, "offset %d refused: not an entry of the region\n", off);
        return false;
    }
    return true;
}

void on_register(int idx, const qela_msg &msg)
{
    qela_shmem &m = agent.shmem[idx];
    if (!entry_offset(idx, msg))
        return;
    if (m.count >= m.max_offsets) {
        client_log(agent.client[idx], 0, "Unable to register offset, out of memory.\n");
        return;
    }
    m.offsets[m.count++] = msg.u.offset;
}

void on_deregister(int idx, const qela_msg &msg)
{
    qela_shmem &m = agent.shmem[idx];
    if (!entry_offset(idx, msg))
        return;
    for (int k = 0; k < m.count; k++) {
        if (m.offsets[k] == msg.u.offset) {
            m.offsets[k] = m.offsets[--m.count];
            return;
        }
    }
    client_log(agent.client[idx], 0, "Unable to deregister offset, entry not found.\n");
}

/* Reads what is there of one message; a whole one is acted on. */
void on_client_data(int idx)
{
    client_state &c = agent.client[idx];
    ssize_t n = recv(agent.handle[idx], c.buf + c.have, sizeof(c.buf) - static_cast<size_t>(c.have), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        client_gone(idx);
        return;
    }
    c.have += static_cast<int>(n);
    if (c.have < static_cast<int>(sizeof(qela_msg)))
        return;
    c.have = 0;
    qela_msg msg;
    memcpy(&msg, c.buf, sizeof(msg));
    client_log(agent.client[idx], 2, "msg type=%d\n", msg.type);
    switch (msg.type) {
    case bsd::QELA_MSG_PID:
        on_pid(idx, msg);
        break;
    case bsd::QELA_MSG_REGISTER:
        on_register(idx, msg);
        break;
    case bsd::QELA_MSG_DEREGISTER:
        on_deregister(idx, msg);
        break;
    case bsd::QELA_MSG_NOP:
        break;
    default:
        client_log(agent.client[idx], 1, "unknown msg %d\n", msg.type);
    }
}

/* --- event loop --------------------------------------------------------------------- */

int handles_of(uid_t uid)
{
    int n = 0;
    for (int i = 1; i < agent.handle_count; i++)
        n += agent.type[i] == HANDLE_CLIENT && agent.client[i].uid == uid;
    return n;
}

void on_accept()
{
    int fd = accept4(agent.handle[0], nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        agent_log(1, "accept failed\n");
        return;
    }
    ucred cred;
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        agent_log(1, "no credentials for a new client, closed\n");
        close(fd);
        return;
    }
    client_state refused{};
    refused.uid = cred.uid;
    if (cred.uid != 0 && handles_of(cred.uid) >= MAX_HANDLES_PER_USER) {
        client_log(refused, 0, "user %u holds %d handles already: client pid %d closed\n",
                   static_cast<unsigned>(cred.uid), MAX_HANDLES_PER_USER, static_cast<int>(cred.pid));
        close(fd);
        return;
    }
    int idx = add_handle(fd, HANDLE_CLIENT);
    if (idx < 0) {
        client_log(refused, 0, "all %d handles in use: client pid %d closed\n", MAX_HANDLES,
                   static_cast<int>(cred.pid));
        close(fd);
        return;
    }
    agent.client[idx].uid = cred.uid;
}

void on_client_event(int idx)
{
    client_log(agent.client[idx], 2, "client event\n");
    short ev = agent.fds[idx].revents;
    /* Data first: a client's last messages come with its hang-up, and the
     * end of the stream is found by reading. */
    if (ev & POLLIN)
        on_client_data(idx);
    else if (ev & (POLLHUP | POLLERR))
        client_gone(idx);
    else if (ev & POLLPRI) {
        /* Out-of-band data means nothing here; left unread it would keep the
         * event up for ever. */
        char oob;
        if (recv(agent.handle[idx], &oob, 1, MSG_OOB | MSG_DONTWAIT) < 0 && errno != EAGAIN && errno != EINTR)
            client_gone(idx);
    } else
        client_log(agent.client[idx], 1, "unknown client event\n");
}

[[noreturn]] void event_loop()
{
    for (;;) {
        if (poll(agent.fds, static_cast<nfds_t>(agent.handle_count), -1) < 0) {
            agent_log(1, "poll failure: %d\n", errno);
            continue;
        }
        /* Highest first: a removal moves the last handle, already served,
         * into the freed slot, and a new client lands past the ones left. */
        for (int idx = agent.handle_count - 1; idx >= 0; idx--) {
            if (agent.fds[idx].revents == 0)
                continue;
            switch (agent.type[idx]) {
            case HANDLE_SERVER:
                on_accept();
                break;
            case HANDLE_CLIENT:
                on_client_event(idx);
                break;
            default:
                agent_log(1, "unknown event source\n");
            }
        }
    }
}

/* --- start ----------------------------------------------------------------------------- */

int create_server()
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, bsd::QELA_SOCKET_PATH, sizeof(bsd::QELA_SOCKET_PATH));
    unlink(bsd::QELA_SOCKET_PATH);
    /* Every user's stack processes connect: mode 0666, given at creation. */
    mode_t old = umask(0111);
    int rc = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    umask(old);
    if (rc != 0 || listen(fd, LISTEN_BACKLOG) != 0) {
        unlink(bsd::QELA_SOCKET_PATH);
        close(fd);
        return -1;
    }
    return fd;
}

void usage(const char *prog)
{
    fprintf(stderr, "Usage: %s [-k]\n", prog);
    fprintf(stderr, "  -k : Kill running agent instead of starting one.\n");
    fprintf(stderr, "  -f : Run in foreground (don't daemonize)\n");
    fprintf(stderr, "  -v : Increase verbosity. Can be used multiple times.\n");
}

}  // namespace

int qela_printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlog(fmt, ap);
    va_end(ap);
    return 0;
}

void agent_log(int level, const char *fmt, ...)
{
    if (level > bsd::qela_log_verbosity)
        return;
    va_list ap;
    va_start(ap, fmt);
    vlog(fmt, ap);
    va_end(ap);
}

int agent_main(int argc, char **argv)
{
    bsd::qela_log = qela_printf;
    bsd::qela_log_verbosity = 1;
    if (geteuid() != 0) {
        qela_printf("Agent needs to run with root priviledges.\n");
        return 1;
    }
    bool kill_agent = false, foreground = false;
    int opt;
    while ((opt = getopt(argc, argv, "kfv")) != -1) {
        switch (opt) {
        case 'k':
            kill_agent = true;
            break;
        case 'f':
            foreground = true;
            break;
        case 'v':
            bsd::qela_log_verbosity++;
            break;
        default:
            usage(argv[0]);
            return 1;
        }
    }
    if (optind != argc) {
        usage(argv[0]);
        return 1;
    }
    if (kill_agent)
        return stop_running_agent();
    if (pid_t pid = running_agent(); pid > 0) {
        qela_printf("Agent already running.  pid: %d\n", static_cast<int>(pid));
        return 0;
    }

    log_file = fopen(LOG_PATH, "we");
    if (log_file == nullptr)
        qela_printf("Error opening log file\n");
    raise_fd_limit();
    if (!foreground) {
        int noclose = log_file != nullptr && fileno(log_file) <= STDERR_FILENO;
        if (daemon(0, noclose) != 0) {
            qela_printf("Failed to daemonize\n");
            return 1;
        }
        daemonized = true;
        agent_log(2, "Called daemon(0,%d)\n", noclose);
    }
    switch (write_pid_file()) {
    case 0:
        break;
    case 1:
        qela_printf("Agent already running.  pid: %d\n", static_cast<int>(read_pid_file()));
        return 0;
    default:
        fprintf(stderr, "Failed to write %s.\n", PID_PATH);
        qela_printf("Failed to write %s.\n", PID_PATH);
        return 1;
    }
    int server = create_server();
    if (server < 0) {
        qela_printf("create_server failure\n");
        return 1;
    }
    if (add_handle(server, HANDLE_SERVER) != 0) {
        qela_printf("add_handle failure\n");
        return 1;
    }
    struct sigaction bus {};
    bus.sa_handler = on_sigbus;
    sigaction(SIGBUS, &bus, nullptr);
    qela_printf("QEL Agent initialized and running (pid %d).\n", static_cast<int>(getpid()));
    event_loop();
}

}  // namespace qelagent

int main(int argc, char **argv)
{
    return qelagent::agent_main(argc, argv);
}
