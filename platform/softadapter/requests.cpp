// requests.cpp - request message decoding (see requests.h).

#include "requests.h"

#include <cerrno>
#include <cstring>

#include "quor_driver.h"

namespace softadapter {

namespace {

// Checks a client's message and tells the daemon which request it holds. decode_request validates
// the framing, finds the request's row here through find_request, and refuses a record smaller
// than the row asks for. Each row gives the request number, the least record bytes for input and
// for the reply, and whether only root may issue it; that last flag is passed on in the spec, not
// judged here.
constexpr RequestSpec kRequests[] = {
    {QUOR_GET_VERSION, 0, sizeof(quor_get_version_t), false},
    {QUOR_GET_MAX_BOARDS, 0, 4, false},
    {QUOR_GET_BOARD_COUNT, 0, 4, false},
    {QUOR_GET_MAX_ENDPOINTS, 0, 4, false},
    {QUOR_GET_NIC_TYPE, 4, 4, false},
    {QUOR_GET_LINK_STATE, 4, 4, false},
    {QUOR_GET_NIC_ID, sizeof(quor_get_nic_id_t), sizeof(quor_get_nic_id_t), false},
    {QUOR_GET_CURRENT_NIC_ID, sizeof(quor_get_nic_id_t), sizeof(quor_get_nic_id_t), false},
    {QUOR_GET_NIC_TICKS, 0, sizeof(quor_get_nic_ticks_t), false},
    {QUOR_ARP_TRIGGER, 4, 0, false},
    {QUOR_WAIT_SEND_COMPLETION, 4, 0, false},
    {QUOR_GET_QEL_PARAMS, 0, sizeof(quor_qel_params), false},
    {QUOR_SET_QEL_PARAMS, sizeof(quor_qel_params), 0, false},
    {QUOR_SET_FILTER_MODE, 4, 0, false},
    {QUOR_ATTACH_SOFT_ENDPOINT, 4, 0, false},
    {QUOR_POST_SOFT_DATA, 0, 0, false},
    {QUOR_GET_COPYBLOCK, 0, sizeof(vq_get_copyblock_t), false},
    {QUOR_GET_SEND_REQ_COUNT, 0, 4, false},
    {QUOR_SET_RAW, 0, 0, true},
    {QUOR_SET_ENDPT_TYPE, sizeof(quor_set_endpt_t), 0, false},
    {QUOR_ENABLE_ENDPOINT, 0, 0, false},
    {QUOR_RX_FILTER, sizeof(quor_rx_filter_t), 0, false},
    {KOP_SOFT_REQ_MMAP, sizeof(kop_soft_mmap_req_t), sizeof(kop_soft_mmap_rep_t), false},
    {KOP_SOFT_REQ_STATS, 4, sizeof(kop_soft_stats_t), false},
    {KOP_SOFT_REQ_IMPAIR, sizeof(kop_soft_impair_t), 0, true},
    {KOP_SOFT_REQ_SWITCH, sizeof(kop_soft_switch_t), 0, true},
    // The adapter tools' requests, answered in tool_requests.cpp.
    {QUOR_GET_PORT_COUNT, 4, 4, false},
    {QUOR_GET_INTR_COAL, sizeof(quor_intr_coal_t), sizeof(quor_intr_coal_t), false},
    {QUOR_SET_INTR_COAL, sizeof(quor_intr_coal_t), 0, true},
    {QUOR_GET_COUNTERS_CNT, 4, 4, false},
    {QUOR_GET_COUNTERS_STR, 4, 4, false},
    {QUOR_GET_COUNTERS_VAL, 4, 4, false},
    {QUOR_GET_COUNTERS_IRQ, sizeof(quor_get_counters_irq_t), sizeof(quor_get_counters_irq_t), false},
    {QUOR_GET_COUNTERS_KB, sizeof(quor_get_counters_kb_t), sizeof(quor_get_counters_kb_t), false},
    {QUOR_CLEAR_COUNTERS, 4, 0, true},
    {QUOR_GET_COUNTERS_CLASS, 4, 4, false},
    {QUOR_GET_COUNTERS_VAL64, 4, 8, false},
    {QUOR_PCI_CFG_READ, sizeof(quor_pci_cfg_t), sizeof(quor_pci_cfg_t), false},
    {QUOR_PCI_CFG_WRITE, sizeof(quor_pci_cfg_t), 0, true},
    {QUOR_GET_ENDPT_OPENER, sizeof(quor_get_endpt_opener_t), sizeof(quor_get_endpt_opener_t), false},
    {QUOR_GET_DRIVER_NAME, 0, QUOR_DRIVER_NAME_LEN, false},
    {QUOR_DMABENCH, sizeof(vq_dmabench_t), sizeof(vq_dmabench_t), false},
    {QUOR_GET_CPU_FREQ, 4, 4, false},
    {QUOR_GET_PCI_FREQ, 4, 4, false},
};

}  // namespace

// Returns a pointer into the static table, so it stays valid for the life of the program.
const RequestSpec *find_request(uint32_t number) {
  for (const RequestSpec &s : kRequests)
    if (s.number == number) return &s;
  return nullptr;
}

// On EPROTO *out is untouched; on ENOTTY and EFAULT the request, record and size are already set.
// The record points into msg, so msg must outlive the use of *out.
int decode_request(const uint8_t *msg, size_t len, Decoded *out) {
  kop_soft_msg_t h;
  if (msg == nullptr || len < sizeof h) return EPROTO;
  memcpy(&h, msg, sizeof h);
  // len is known to be at least the header's size, so the subtraction cannot wrap. The match must
  // be exact: a cut-off message and one with extra bytes both fail.
  if (h.magic != KOP_SOFT_MAGIC || h.size > KOP_SOFT_RECORD_MAX || h.size != len - sizeof h)
    return EPROTO;
  out->request = h.request;
  out->record = msg + sizeof h;
  out->size = h.size;
  out->spec = find_request(h.request);
  if (out->spec == nullptr) return ENOTTY;
  // One record carries the input in and the reply out, so it must hold the larger of the two.
  // QUOR_GET_COUNTERS_VAL64 with 4 bytes has all its input but fails because the reply needs 8.
  if (h.size < out->spec->in || h.size < out->spec->out) return EFAULT;
  return 0;
}

}  // namespace softadapter
