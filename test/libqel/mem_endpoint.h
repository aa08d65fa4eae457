// mem_endpoint.h - an endpoint whose regions are plain memory, so the send
// engine and the receive ring can be driven without an adapter: requests
// land in the doorbell region, and the test writes batches into the ring
// exactly as an adapter would.
#pragma once

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <vector>

#include "qel__libtypes.h"

namespace qeltest {

// Builds an endpoint by hand in ordinary heap memory, so library calls that take a qel__ep run on
// it. The constructor fills in the interface, carves each region out of alloc(), points the flow
// and kernel windows into those regions, and only then runs qel__eventq_init and marks the
// endpoint open. The endpoint holds a pointer to the mif member, so the object must stay where it
// was built. Tests change the regions directly through qep_map.
struct MemEndpoint {
  qel__ep *qep = nullptr;
  kop_ifaddrs mif{};
  char ifname[16] = "tap0";
  std::vector<void *> blocks;
  uint32_t ring_size;

  explicit MemEndpoint(uint32_t recvq_size = 65536, uint32_t sendq_size = 65536,
                       uint32_t dma_threshold = 256) : ring_size(recvq_size) {
    qep = static_cast<qel__ep *>(calloc(1, sizeof(qel__ep)));
    qep->qep_handle = -1;
    qep->qep_send_fd = -1;
    qep->qep_state = QEP_STATE_ALLOC;
    qep->qep_mtu = 1500;
    qep->qep_dmasend_threshold = dma_threshold;
    TAILQ_INIT(&qep->qep_chanq);
    TAILQ_INIT(&qep->qep_sreq_inflightq);
    TAILQ_INIT(&qep->qep_tag_uniq);
    TAILQ_INIT(&qep->qep_tag_filterq);
    TAILQ_INIT(&qep->qep_tag_delayq);
    mif.kop_ifa_name = ifname;
    mif.kop_ifa_ipaddr = inet_addr("198.18.0.1");
    mif.kop_ifa_netmask = inet_addr("255.255.255.0");
    mif.kop_ifa_bcastaddr = inet_addr("198.18.0.255");
    const uint8_t mac[6] = {0x02, 0x51, 0x53, 0, 0, 1};
    memcpy(mif.kop_ifa_macaddr, mac, 6);
    // The same six bytes as the MAC above, read as one number.
    mif.kop_ifa_nicid = 0x025153000001ull;
    qep->qep_mif = &mif;
    qep->qep_ipaddr_be32 = mif.kop_ifa_ipaddr;
    qel__map *m = &qep->qep_map;
    m->map_recvq = alloc(recvq_size);
    m->map_recvq_len = recvq_size;
    m->map_recvq_end = m->map_recvq + recvq_size;
    // A last byte of 0xff marks a 64-byte cell as free; a ring of 4096 bytes has 64 such marks.
    // The size must be a multiple of 64, or the last mark would land past the ring.
    for (uint32_t c = 0; c < recvq_size; c += 64)
      m->map_recvq[c + 63] = 0xff;
    m->map_sendq = alloc(sendq_size);
    m->map_sendq_len = sendq_size;
    m->map_sram = alloc(sizeof(nrq_endpt_ummap_t));
    m->map_sram_len = sizeof(nrq_endpt_ummap_t);
    m->map_zreq = alloc(4096);
    m->map_zreq_len = 4096;
    m->map_kwindow = alloc(sizeof(vq_kernel_window_t));
    m->map_kwindow_len = sizeof(vq_kernel_window_t);
    m->map_kflow_window = alloc(sizeof(quor_endpt_flow_t));
    m->map_kflow_window_len = sizeof(quor_endpt_flow_t);
    m->map_send_compcnt = alloc(128);
    m->map_send_compcnt_len = 128;
    qep->qep_flow = reinterpret_cast<volatile quor_endpt_flow_t *>(m->map_kflow_window);
    qep->qep_kwindow = reinterpret_cast<volatile vq_kernel_window_t *>(m->map_kwindow);
    qel__eventq_init(qep);
    qep->qep_state = QEP_STATE_OPEN;
  }

  ~MemEndpoint() {
    // Runs first, while the endpoint and its regions still exist. Tag chunks that were never
    // allocated are null from calloc, which free ignores.
    qel__send_fini(qep);
    for (int i = 0; i < QEL_TAG_CHUNKS; i++)
      free(qep->qep_tag_table[i]);
    free(qep);
    for (void *b : blocks)
      free(b);
  }

  uint8_t *alloc(size_t n) {
    // aligned_alloc wants a size that is a multiple of the alignment, so 128 becomes 4096 and 4096
    // stays as it is.
    void *p = aligned_alloc(4096, (n + 4095) & ~size_t(4095));
    memset(p, 0, (n + 4095) & ~size_t(4095));
    blocks.push_back(p);
    return static_cast<uint8_t *>(p);
  }
};

}  // namespace qeltest
