// The agent protocol's client under the stack's agent-shared zones
// (UMA_ZONE_AGENT): uma_zcreate -> attach (connect, region, handshake);
// uma_zalloc/uma_zfree -> the region's free-entry stack. Installed by a
// start-up hook before any zone asks for agent sharing.
#include "bsd/vm/uma.h"
#include "os_host/os_linux.h"
#include "tools/qela.h"

namespace bsd {

namespace {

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

void qela_uma_init(const void *) { uma_set_agent_ops(&qela_agent_ops); }

}  // namespace bsd
