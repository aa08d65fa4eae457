/*
 * Every public header of common/ and the datagram library, compiled by C (headers_c.c) and C++ and,
 * in the 32-bit build, with -m32. Add a header here to put it under the
 * same checks.
 */
#ifndef TEST_COMMON_PUBLIC_HEADERS_H
#define TEST_COMMON_PUBLIC_HEADERS_H

#include "arista_switch.h"
#include "kop.h"
#include "kop_doorbell.h"
#include "kop_ifaddrs.h"
#include "kop_io.h"
#include "kop_piocopy.h"
#include "kop_sock_funcs.h"
#include "kop_timing.h"
#include "kop_types.h"
#include "nrq_events.h"
#include "nrq_requests.h"
#include "nrq_types.h"
#include "quor_clksync.h"
#include "quor_driver.h"
#include "qel.h"

/* Records whose size C and C++ must agree on. */
#define PUBLIC_RECORDS(X)                                                  \
  X(nrq_ureq_t) X(nrq_ureq_qel_t) X(nrq_uevt_qel_t) X(nrq_endpt_ummap_t)   \
  X(nrq_gen_header_t) X(quor_clksync_seq_t) X(vq_kernel_window_t)          \
  X(ast_kf_t) X(arista_stats_t) X(ast_ctl_t) X(quor_get_version_t)         \
  X(quor_get_nic_id_t) X(quor_get_nic_ticks_t) X(quor_qel_params)          \
  X(quor_set_endpt_t) X(quor_rx_filter_t) X(vq_get_copyblock_t)            \
  X(quor_endpt_flow_t) X(quor_get_endpt_opener_t) X(vq_dmabench_t)         \
  X(quor_pci_cfg_t) X(kop_nic_info) X(kop_ifaddrs) X(kop_mpool)            \
  X(kop_socket_functions_t) X(qel_device_attrs) X(qel_ticks_t)             \
  X(qel_recv_info)

#ifdef __cplusplus
extern "C" {
#endif
/* Sizes as the C compiler sees them, in PUBLIC_RECORDS order. */
extern const size_t kop_c_record_sizes[];
extern const size_t kop_c_record_count;
#ifdef __cplusplus
}
#endif

#endif
