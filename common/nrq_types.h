/*
 * nrq_types.h - base types of the adapter firmware records.
 *
 * Every record shared with the adapter, its driver or another process is a
 * plain struct of fixed-width fields whose layout is pinned by the asserts
 * below each definition, so that 32-bit and 64-bit clients agree byte for
 * byte. Multi-byte fields marked "BE" hold big-endian values.
 */
#ifndef NRQ_TYPES_H
#define NRQ_TYPES_H

#include <stddef.h>
#include <stdint.h>

/* Compile-time layout check usable from C11 and C++. */
#ifdef __cplusplus
#define NRQ_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define NRQ_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#define NRQ_ASSERT_SIZE(type, n) \
  NRQ_STATIC_ASSERT(sizeof(type) == (n), "size of " #type)
#define NRQ_ASSERT_OFFSET(type, field, n) \
  NRQ_STATIC_ASSERT(offsetof(type, field) == (n), "offset of " #type "." #field)

#ifdef __cplusplus
extern "C" {
#endif

/* Request formats; the type is the last byte of every 64-byte request. */
typedef enum nrq_ureq_type {
  NRQ_UREQ_NONE = 0,
  NRQ_UREQ_SEND_TRUC = 1,
  NRQ_UREQ_SEND_CONNECT = 2,
  NRQ_UREQ_SEND_TINY = 3,
  NRQ_UREQ_SEND_SMALL = 4,
  NRQ_UREQ_SEND_MEDIUM = 5,
  NRQ_UREQ_SEND_RNDV = 6,
  NRQ_UREQ_SEND_NOTIFY = 7,
  NRQ_UREQ_PULL = 8,
  NRQ_UREQ_WAKE = 9,
  NRQ_UREQ_PIOBENCH = 10,
  NRQ_UREQ_PUT_TINY = 11,
  NRQ_UREQ_PUT_LARGE = 12,
  NRQ_UREQ_QEL_PIO = 13,
  NRQ_UREQ_QEL_DMA = 14,
  NRQ_UREQ_LAST_TYPE = 15
} nrq_ureq_type_t;

/*
 * The user SRAM window of an endpoint (16384 bytes): the PIO ring, then the
 * receive flow credit the host hands back to the adapter (both BE).
 */
#define NRQ_UMMAP_DATAQ_LEN 16376
typedef struct nrq_endpt_ummap {
  uint8_t dataq[NRQ_UMMAP_DATAQ_LEN];
  uint32_t eventq_host_flow; /* BE: batches consumed */
  uint32_t recvq_host_flow;  /* BE: 4 KiB units consumed */
} nrq_endpt_ummap_t;
NRQ_ASSERT_SIZE(nrq_endpt_ummap_t, 16384);
NRQ_ASSERT_OFFSET(nrq_endpt_ummap_t, dataq, 0);
NRQ_ASSERT_OFFSET(nrq_endpt_ummap_t, eventq_host_flow, 16376);
NRQ_ASSERT_OFFSET(nrq_endpt_ummap_t, recvq_host_flow, 16380);

/*
 * Firmware generic header in adapter SRAM (all BE); the u32 at SRAM offset
 * NRQ_GEN_HEADER_PTR gives its offset.
 */
#define NRQ_GEN_HEADER_PTR 60
typedef struct nrq_gen_header {
  uint32_t header_length;
  uint32_t nrq_type;
  char version[128];
  uint32_t nrq_private;
  uint32_t sram_size;
  uint32_t string_specs;
  uint32_t string_specs_len;
  uint8_t nrq_index;
  uint8_t disable_rabbit;
  uint8_t unaligned_tlp;
  uint8_t pcie_link_algo;
  uint32_t counters_addr;
  uint32_t copy_block_info;
  uint16_t handoff_id_major;
  uint16_t handoff_id_caps;
  uint32_t msix_table_addr;
  uint32_t bss_addr;
  uint32_t features;
  uint32_t ee_hdr_addr;
  uint32_t led_pattern;
  uint32_t led_pattern_dflt;
} nrq_gen_header_t;
NRQ_ASSERT_SIZE(nrq_gen_header_t, 192);
NRQ_ASSERT_OFFSET(nrq_gen_header_t, header_length, 0);
NRQ_ASSERT_OFFSET(nrq_gen_header_t, nrq_type, 4);
NRQ_ASSERT_OFFSET(nrq_gen_header_t, version, 8);
NRQ_ASSERT_OFFSET(nrq_gen_header_t, nrq_private, 136);
NRQ_ASSERT_OFFSET(nrq_gen_header_t, sram_size, 140);
NRQ_ASSERT_OFFSET(nrq_gen_header_t, string_specs, 144);
NRQ_ASSERT_OFFSET(nrq_gen_header_t, string_specs_len, 148);
NRQ_ASSERT_OFFSET(nrq_gen_header_t, nrq_index, 152);
NRQ_ASSERT_OFFSET(nrq_gen_header_t, disable_rabbit, 153);
NRQ_ASSERT_OFFSET(nrq_gen_header_t, unaligned_tlp, 154);
NRQ_ASSERT_OFFSET(nrq_gen_header_t, pcie_link_algo, 155);
NRQ_ASSERT_OFFSET(nrq_gen_header_t, counters_addr, 156);
NRQ_ASSERT_OFFSET(nrq_gen_header_t, copy_block_info, 160);
NRQ_ASSERT_OFFSET(nrq_gen_header_t, handoff_id_major, 164);
NRQ_ASSERT_OFFSET(nrq_gen_header_t, handoff_id_caps, 166);
NRQ_ASSERT_OFFSET(nrq_gen_header_t, msix_table_addr, 168);
NRQ_ASSERT_OFFSET(nrq_gen_header_t, bss_addr, 172);
NRQ_ASSERT_OFFSET(nrq_gen_header_t, features, 176);
NRQ_ASSERT_OFFSET(nrq_gen_header_t, ee_hdr_addr, 180);
NRQ_ASSERT_OFFSET(nrq_gen_header_t, led_pattern, 184);
NRQ_ASSERT_OFFSET(nrq_gen_header_t, led_pattern_dflt, 188);

#ifdef __cplusplus
}
#endif

#endif
