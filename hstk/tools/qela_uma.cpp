// The agent protocol's client under the stack's agent-shared zones
// (UMA_ZONE_AGENT): uma_zcreate -> attach (connect, region, handshake);
// uma_zalloc/uma_zfree -> the region's free-entry stack. Installed by a
// start-up hook before any zone asks for agent sharing.
#include <sys/socket.h>
#include <unistd.h>

#include "bsd/vm/uma.h"
#include "os_host/os_linux.h"
#include "shim_if/hstk_socket_functions.h"
#include "tools/qela.h"

namespace bsd {

namespace {

// The agent socket is the stack's own business: inside the interposition
// library it goes through the real-call table, never through the
// interposers. The table is looked at on every call (it is filled before
// the stack starts, but nothing here relies on that order).
int real_socket(int domain, int type, int protocol) {
  auto fn = hstk::origsocket.socket;
  return fn ? fn(domain, type, protocol) : ::socket(domain, type, protocol);
}
int real_connect(int fd, const ::sockaddr *addr, unsigned int len) {
  auto fn = hstk::origsocket.connect;
  return fn ? fn(fd, addr, len) : ::connect(fd, addr, len);
}
long real_send(int fd, const void *buf, size_t len, int flags) {
  auto fn = hstk::origsocket.send;
  return fn ? fn(fd, buf, len, flags) : ::send(fd, buf, len, flags);
}
int real_close(int fd) {
  auto fn = hstk::origsocket.close;
  return fn ? fn(fd) : ::close(fd);
}
const qela_socket_calls real_calls = {real_socket, real_connect, real_send, real_close};

int agent_attach(uma_zone_t zone) {
  auto *m = static_cast<qela_shmem *>(os_calloc(1, sizeof(qela_shmem)));
  if (m == nullptr) return -1;
  // The client identity: the low 32 bits of the creating thread's identity.
  int id = static_cast<int>(static_cast<uint32_t>(os_thread_self()));
  if (qela_client_start(id, static_cast<int>(zone->uz_size), &zone->uz_agent_fd, m) != 0) {
    os_free(m);
    return -1;
  }
  zone->uz_shmem = m;
  return 0;
}

void *agent_alloc(uma_zone_t zone) { return alloc_client_entry(zone->uz_shmem); }

void agent_free(uma_zone_t zone, void *item) { free_client_entry(zone->uz_shmem, item); }

const uma_agent_ops qela_agent_ops = {agent_attach, agent_alloc, agent_free};

}  // namespace

void qela_uma_init(const void *) {
  qela_set_socket_calls(&real_calls);
  uma_set_agent_ops(&qela_agent_ops);
}

}  // namespace bsd
