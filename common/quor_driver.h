/*
 * quor_driver.h - requests of the adapter's kernel driver and their records.
 *
 * A request is ioctl(descriptor, number, pointer to record) on an adapter
 * device node; the numbers are plain, not _IOC-encoded. Records that name a
 * board carry it in their first field. Values are host order unless marked
 * BE.
 */
#ifndef QUOR_DRIVER_H
#define QUOR_DRIVER_H

#include "nrq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Device nodes: letter 'A' + product index (0..25), then the unit. */
#define QUOR_DEV_NODE_FMT_P "/dev/quor%cp%d" /* tried first */
#define QUOR_DEV_NODE_FMT "/dev/quor%c%d"
#define QUOR_MAX_PRODUCT 25

/* QUOR_GET_VERSION's magic must lie in this range (driver interface 4). */
#define QUOR_DRIVER_API_MIN 0x400
#define QUOR_DRIVER_API_MAX 0x4ff

/* Requests of the datagram path. */
#define QUOR_GET_VERSION 0x4d01          /* quor_get_version_t out */
#define QUOR_GET_MAX_BOARDS 0x4d02       /* u32 out */
#define QUOR_GET_BOARD_COUNT 0x4d05      /* u32 out */
#define QUOR_GET_NIC_TYPE 0x4d0a         /* u32 board in, type out */
#define QUOR_GET_NIC_ID 0x4d0d           /* quor_get_nic_id_t: permanent id */
#define QUOR_GET_NIC_TICKS 0x4d29        /* quor_get_nic_ticks_t, board 0 */
#define QUOR_GET_MAX_ENDPOINTS 0x4d32    /* u32 out */
#define QUOR_ARP_TRIGGER 0x4d36          /* u32 IPv4 (network order) */
#define QUOR_GET_CURRENT_NIC_ID 0x4d37   /* quor_get_nic_id_t: current id */
#define QUOR_WAIT_SEND_COMPLETION 0x4d9b /* int time-out in ms, -1 forever */
#define QUOR_GET_QEL_PARAMS 0x4d9c       /* quor_qel_params out */
#define QUOR_SET_QEL_PARAMS 0x4d9d       /* quor_qel_params in */
#define QUOR_SET_FILTER_MODE 0x4d9f      /* u32 filter mode */
#define QUOR_ATTACH_SOFT_ENDPOINT 0x4da0 /* u32: the soft descriptor itself */
#define QUOR_POST_SOFT_DATA 0x4da1       /* no record; wakes a soft poller */
#define QUOR_GET_COPYBLOCK 0x5091        /* vq_get_copyblock_t out */
#define QUOR_GET_SEND_REQ_COUNT 0x5097   /* u32 out, 8..64 */
#define QUOR_GET_LINK_STATE 0x50b4       /* u32 board in, bit 0 = up out */
#define QUOR_SET_RAW 0x50c3              /* no record */
#define QUOR_SET_ENDPT_TYPE 0x50e9       /* quor_set_endpt_t; EBUSY: taken */
#define QUOR_ENABLE_ENDPOINT 0x50ea      /* no record; before mapping */
#define QUOR_RX_FILTER 0x50eb            /* quor_rx_filter_t */

/* Requests used by the adapter tools and the board-access library. */
#define QUOR_GET_PORT_COUNT 0x4d0c     /* u32 board in, ports out */
#define QUOR_GET_INTR_COAL 0x4d14      /* quor_intr_coal_t */
#define QUOR_SET_INTR_COAL 0x4d15      /* quor_intr_coal_t */
#define QUOR_GET_COUNTERS_CNT 0x4d1e   /* u32 board in, count out */
#define QUOR_GET_COUNTERS_STR 0x4d1f   /* count x 128-byte names */
#define QUOR_GET_COUNTERS_VAL 0x4d20   /* count x u32 BE values */
#define QUOR_GET_COUNTERS_IRQ 0x4d21   /* quor_get_counters_irq_t */
#define QUOR_GET_COUNTERS_KB 0x4d22    /* quor_get_counters_kb_t */
#define QUOR_CLEAR_COUNTERS 0x4d23     /* u32 board */
#define QUOR_GET_COUNTERS_CLASS 0x4d24 /* count x u32 classes */
#define QUOR_GET_COUNTERS_VAL64 0x4d25 /* count x u64 values */
#define QUOR_PCI_CFG_READ 0x4d30       /* quor_pci_cfg_t */
#define QUOR_PCI_CFG_WRITE 0x4d31      /* quor_pci_cfg_t */
#define QUOR_GET_ENDPT_OPENER 0x4d33   /* quor_get_endpt_opener_t */
#define QUOR_GET_DRIVER_NAME 0x4d35    /* char[128] */
#define QUOR_DMABENCH 0x50bb           /* vq_dmabench_t */
#define QUOR_GET_CPU_FREQ 0x50c1       /* u32 board in, MHz * 1024 out */
#define QUOR_GET_PCI_FREQ 0x50c2       /* u32 board in, link width out */

#define QUOR_COUNTER_NAME_LEN 128
#define QUOR_DRIVER_NAME_LEN 128

typedef struct quor_get_version {
  uint32_t driver_api_magic;
  char version_str[60];
  char build_str[128];
} quor_get_version_t;
NRQ_ASSERT_SIZE(quor_get_version_t, 192);
NRQ_ASSERT_OFFSET(quor_get_version_t, driver_api_magic, 0);
NRQ_ASSERT_OFFSET(quor_get_version_t, version_str, 4);
NRQ_ASSERT_OFFSET(quor_get_version_t, build_str, 64);

typedef struct quor_get_nic_id {
  uint32_t board;
  uint32_t pad;
  uint64_t nic_id; /* MAC, first byte in bits 47-40 */
} quor_get_nic_id_t;
NRQ_ASSERT_SIZE(quor_get_nic_id_t, 16);
NRQ_ASSERT_OFFSET(quor_get_nic_id_t, board, 0);
NRQ_ASSERT_OFFSET(quor_get_nic_id_t, nic_id, 8);

typedef struct quor_get_nic_ticks {
  uint64_t board;
  uint64_t nic_ticks;
  uint64_t host_nsecs;
  uint64_t host_nsecs_delay;
} quor_get_nic_ticks_t;
NRQ_ASSERT_SIZE(quor_get_nic_ticks_t, 32);
NRQ_ASSERT_OFFSET(quor_get_nic_ticks_t, board, 0);
NRQ_ASSERT_OFFSET(quor_get_nic_ticks_t, nic_ticks, 8);
NRQ_ASSERT_OFFSET(quor_get_nic_ticks_t, host_nsecs, 16);
NRQ_ASSERT_OFFSET(quor_get_nic_ticks_t, host_nsecs_delay, 24);

typedef struct quor_qel_params {
  uint32_t dmasend_threshold;
  uint32_t recvq_size; /* bytes */
  uint32_t recvq_filter_mode;
  uint32_t reserved_0;
} quor_qel_params;
typedef quor_qel_params quor_qel_params_t;
NRQ_ASSERT_SIZE(quor_qel_params, 16);
NRQ_ASSERT_OFFSET(quor_qel_params, dmasend_threshold, 0);
NRQ_ASSERT_OFFSET(quor_qel_params, recvq_size, 4);
NRQ_ASSERT_OFFSET(quor_qel_params, recvq_filter_mode, 8);
NRQ_ASSERT_OFFSET(quor_qel_params, reserved_0, 12);

typedef enum quor_endpt_type {
  QUOR_ES_FREE = 0,
  QUOR_ES_RAW = 1,
  QUOR_ES_VQ = 100,
  QUOR_ES_QEL = 200,
  QUOR_ES_QEL_SOFT = 201
} quor_endpt_type;

typedef struct quor_set_endpt {
  int32_t endpoint;
  uint32_t endpt_type; /* quor_endpt_type */
} quor_set_endpt_t;
NRQ_ASSERT_SIZE(quor_set_endpt_t, 8);
NRQ_ASSERT_OFFSET(quor_set_endpt_t, endpoint, 0);
NRQ_ASSERT_OFFSET(quor_set_endpt_t, endpt_type, 4);

/* quor_rx_filter_t.tcp */
#define QUOR_RX_FILTER_UDP 0
#define QUOR_RX_FILTER_TCP 1
#define QUOR_RX_FILTER_PROTO253 2

typedef struct quor_rx_filter {
  uint32_t ip_addr; /* host order */
  uint16_t port;    /* host order */
  uint16_t vlan;    /* host order, priority bits included */
  uint16_t tag;
  uint8_t remove;   /* 0 add, 1 remove */
  uint8_t kernel;   /* 1: duplicate to the kernel */
  uint8_t tcp;      /* QUOR_RX_FILTER_UDP, _TCP or _PROTO253 */
  uint8_t pad[3];
} quor_rx_filter_t;
NRQ_ASSERT_SIZE(quor_rx_filter_t, 16);
NRQ_ASSERT_OFFSET(quor_rx_filter_t, ip_addr, 0);
NRQ_ASSERT_OFFSET(quor_rx_filter_t, port, 4);
NRQ_ASSERT_OFFSET(quor_rx_filter_t, vlan, 6);
NRQ_ASSERT_OFFSET(quor_rx_filter_t, tag, 8);
NRQ_ASSERT_OFFSET(quor_rx_filter_t, remove, 10);
NRQ_ASSERT_OFFSET(quor_rx_filter_t, kernel, 11);
NRQ_ASSERT_OFFSET(quor_rx_filter_t, tcp, 12);
NRQ_ASSERT_OFFSET(quor_rx_filter_t, pad, 13);

/* Offset (on the endpoint descriptor) and length of one mappable region. */
typedef struct vq_copyblock_region {
  uint32_t offset;
  uint32_t len;
} vq_copyblock_region_t;
NRQ_ASSERT_SIZE(vq_copyblock_region_t, 8);

typedef struct vq_get_copyblock {
  vq_copyblock_region_t sendq;
  vq_copyblock_region_t recvq;
  vq_copyblock_region_t eventq; /* never mapped */
  vq_copyblock_region_t user_mmapped_sram;
  vq_copyblock_region_t user_mmapped_zreq; /* request doorbells */
  vq_copyblock_region_t kernel_window;
  vq_copyblock_region_t flow_window;
  vq_copyblock_region_t send_compcnt;
} vq_get_copyblock_t;
NRQ_ASSERT_SIZE(vq_get_copyblock_t, 64);
NRQ_ASSERT_OFFSET(vq_get_copyblock_t, sendq, 0);
NRQ_ASSERT_OFFSET(vq_get_copyblock_t, recvq, 8);
NRQ_ASSERT_OFFSET(vq_get_copyblock_t, eventq, 16);
NRQ_ASSERT_OFFSET(vq_get_copyblock_t, user_mmapped_sram, 24);
NRQ_ASSERT_OFFSET(vq_get_copyblock_t, user_mmapped_zreq, 32);
NRQ_ASSERT_OFFSET(vq_get_copyblock_t, kernel_window, 40);
NRQ_ASSERT_OFFSET(vq_get_copyblock_t, flow_window, 48);
NRQ_ASSERT_OFFSET(vq_get_copyblock_t, send_compcnt, 56);

/* One direction of the flow window. */
typedef struct quor_flow_window {
  uint32_t flow_desc;
  uint32_t flow_seqnum;
  uint32_t flow_data;
  uint32_t flow_desc_off;
  uint64_t flow_data_off;
} quor_flow_window_t;
NRQ_ASSERT_SIZE(quor_flow_window_t, 24);
NRQ_ASSERT_OFFSET(quor_flow_window_t, flow_desc, 0);
NRQ_ASSERT_OFFSET(quor_flow_window_t, flow_seqnum, 4);
NRQ_ASSERT_OFFSET(quor_flow_window_t, flow_data, 8);
NRQ_ASSERT_OFFSET(quor_flow_window_t, flow_desc_off, 12);
NRQ_ASSERT_OFFSET(quor_flow_window_t, flow_data_off, 16);

/* The flow window region of an endpoint (mapped read-write). */
typedef struct quor_endpt_flow {
  quor_flow_window_t rx_flow;
  uint8_t pad_rx[40];
  quor_flow_window_t tx_flow;
  uint8_t pad_tx[40];
} quor_endpt_flow_t;
NRQ_ASSERT_SIZE(quor_endpt_flow_t, 128);
NRQ_ASSERT_OFFSET(quor_endpt_flow_t, rx_flow, 0);
NRQ_ASSERT_OFFSET(quor_endpt_flow_t, pad_rx, 24);
NRQ_ASSERT_OFFSET(quor_endpt_flow_t, tx_flow, 64);
NRQ_ASSERT_OFFSET(quor_endpt_flow_t, pad_tx, 88);

typedef struct quor_intr_coal {
  uint32_t board;
  uint32_t delay;
} quor_intr_coal_t;
NRQ_ASSERT_SIZE(quor_intr_coal_t, 8);
NRQ_ASSERT_OFFSET(quor_intr_coal_t, delay, 4);

typedef struct quor_get_counters_irq {
  uint32_t board;
  uint32_t count;
  uint32_t events;
  uint32_t spurious;
} quor_get_counters_irq_t;
NRQ_ASSERT_SIZE(quor_get_counters_irq_t, 16);
NRQ_ASSERT_OFFSET(quor_get_counters_irq_t, count, 4);
NRQ_ASSERT_OFFSET(quor_get_counters_irq_t, events, 8);
NRQ_ASSERT_OFFSET(quor_get_counters_irq_t, spurious, 12);

typedef struct quor_get_counters_kb {
  uint32_t board;
  uint32_t num_ports;
  uint32_t send_kb_0; /* BE */
  uint32_t recv_kb_0; /* BE */
  uint32_t send_kb_1; /* BE */
  uint32_t recv_kb_1; /* BE */
} quor_get_counters_kb_t;
NRQ_ASSERT_SIZE(quor_get_counters_kb_t, 24);
NRQ_ASSERT_OFFSET(quor_get_counters_kb_t, num_ports, 4);
NRQ_ASSERT_OFFSET(quor_get_counters_kb_t, send_kb_0, 8);
NRQ_ASSERT_OFFSET(quor_get_counters_kb_t, recv_kb_0, 12);
NRQ_ASSERT_OFFSET(quor_get_counters_kb_t, send_kb_1, 16);
NRQ_ASSERT_OFFSET(quor_get_counters_kb_t, recv_kb_1, 20);

typedef struct quor_pci_cfg {
  uint32_t board;
  uint16_t offset;
  uint16_t width; /* 1, 2 or 4 */
  uint32_t val;
} quor_pci_cfg_t;
NRQ_ASSERT_SIZE(quor_pci_cfg_t, 12);
NRQ_ASSERT_OFFSET(quor_pci_cfg_t, offset, 4);
NRQ_ASSERT_OFFSET(quor_pci_cfg_t, width, 6);
NRQ_ASSERT_OFFSET(quor_pci_cfg_t, val, 8);

/* quor_get_endpt_opener_t.endpt values below the regular endpoints. */
#define QUOR_ENDPT_ETHER (-2)
#define QUOR_ENDPT_RAW (-1)

typedef struct quor_endpt_opener {
  int32_t pid; /* -1 none, 0 in use without a known process */
  char user_info[36];
  char comm[32];
} quor_endpt_opener_t;
NRQ_ASSERT_SIZE(quor_endpt_opener_t, 72);
NRQ_ASSERT_OFFSET(quor_endpt_opener_t, user_info, 4);
NRQ_ASSERT_OFFSET(quor_endpt_opener_t, comm, 40);

typedef struct quor_get_endpt_opener {
  uint32_t board;
  int32_t endpt;
  uint32_t closed;
  quor_endpt_opener_t opener;
} quor_get_endpt_opener_t;
NRQ_ASSERT_SIZE(quor_get_endpt_opener_t, 84);
NRQ_ASSERT_OFFSET(quor_get_endpt_opener_t, endpt, 4);
NRQ_ASSERT_OFFSET(quor_get_endpt_opener_t, closed, 8);
NRQ_ASSERT_OFFSET(quor_get_endpt_opener_t, opener, 12);

typedef struct vq_dmabench {
  uint32_t board_number;
  uint16_t dma_read; /* 1 read (send) DMA, 0 write (receive) DMA */
  uint16_t log_size; /* DMA size 2^log_size bytes */
  uint32_t count;
  uint32_t cycles;   /* out: adapter cycles taken */
} vq_dmabench_t;
NRQ_ASSERT_SIZE(vq_dmabench_t, 16);
NRQ_ASSERT_OFFSET(vq_dmabench_t, dma_read, 4);
NRQ_ASSERT_OFFSET(vq_dmabench_t, log_size, 6);
NRQ_ASSERT_OFFSET(vq_dmabench_t, count, 8);
NRQ_ASSERT_OFFSET(vq_dmabench_t, cycles, 12);

#ifdef __cplusplus
}
#endif

#endif
