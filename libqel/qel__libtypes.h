/*
 * qel__libtypes.h - the library's own records: endpoint, channel, send
 * handle, tag entries, send requests, and the helpers every source shares.
 *
 * An endpoint (qel__ep) owns everything hanging off it; channels own their
 * implicit send handles and multicast tag entries; user send handles belong
 * to the caller until qel_send_disconnect.
 */
#ifndef QEL__LIBTYPES_H
#define QEL__LIBTYPES_H

#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/queue.h>

#include "arista_switch.h"
#include "kop.h"
#include "nrq_events.h"
#include "nrq_requests.h"
#include "quor_clksync.h"
#include "quor_driver.h"
#include "qel.h"
#include "qel__eventq.h"
#include "qel__iputils.h"
#include "qel__settings.h"

struct qel__channel;
struct qel__send;

typedef enum qep_state {
  QEP_STATE_ALLOC = 0,     /* opened, not enabled */
  QEP_STATE_OPEN = 1,      /* enabled */
  QEP_STATE_NEEDCLOSE = 2, /* close requested */
  QEP_STATE_CLOSING = 3    /* close deferred to the last receiver */
} qep_state;

/* Library request types (the adapter's request types where they overlap). */
typedef enum qel_req_type {
  QEL_REQ_SEND_NONE = 0,
  QEL_REQ_SEND_INLINE = 1,
  QEL_REQ_SEND_PIO = NRQ_UREQ_QEL_PIO,
  QEL_REQ_SEND_DMA = NRQ_UREQ_QEL_DMA
} qel_req_type;

typedef struct qel__map {
  uint8_t *map_sendq;
  uintptr_t map_sendq_len;
  uint8_t *map_recvq;
  uint8_t *map_recvq_end;
  uintptr_t map_recvq_len;
  uint8_t *map_sram;
  uintptr_t map_sram_len;
  uint8_t *map_zreq;
  uintptr_t map_zreq_len;
  uint8_t *map_kwindow;
  uintptr_t map_kwindow_len;
  uint8_t *map_kflow_window;
  uintptr_t map_kflow_window_len;
  uint8_t *map_send_compcnt;
  uintptr_t map_send_compcnt_len;
} qel__map;

typedef struct qel__tag_entry {
  TAILQ_ENTRY(qel__tag_entry) tage_link;
  struct qel__channel *tage_channel;
  uint64_t tage_recycle; /* packet count after which a delayed entry is free */
  uint64_t tage_nicid;   /* destination MAC as NIC id */
  uint32_t tage_ip_addr; /* host order */
  uint16_t tage_udp_port;
  uint32_t tage_src_ip_addr;
  uint16_t tage_src_ip_port;
  uint16_t tage_nrq_tag; /* bit 15: release pending */
  uint16_t tage_bindflags;
  uint8_t tage_tcp;
} qel__tag_entry;
TAILQ_HEAD(qel__tagq, qel__tag_entry);

#define QEL_TAG_RELEASE_PENDING 0x8000u

/* A byte ring with free-running head and tail. */
typedef struct qel__sendbuf {
  uint8_t *sb_base;
  uint32_t sb_length; /* power of two */
  uint32_t sb_head;
  uint32_t sb_tail;
  uint32_t sb_avail;
} qel__sendbuf;

typedef struct qel__request {
  TAILQ_ENTRY(qel__request) req_link;
  uint8_t *req_buf;  /* payload area in its ring */
  uint32_t req_size; /* ring bytes charged */
  int32_t req_num;   /* sequence number; -1 when free */
  uint32_t req_qoff; /* ring offset */
  uint32_t req_type;
} qel__request;
TAILQ_HEAD(qel__requestq, qel__request);

typedef struct qel__pioreq {
  volatile uint16_t *compl_done;  /* adapter's BE completion count */
  volatile quor_flow_window_t *tx_flow;
  volatile uint8_t *pio_req_db;   /* the doorbell region */
  qel__sendbuf pio_sb;            /* the PIO ring */
} qel__pioreq;

typedef struct qep_rtentry {
  uint32_t dst_addr; /* network order, as the kernel lists them */
  uint32_t gw_addr;
  uint32_t mask;
  uint32_t flags;
} qep_rtentry;

typedef struct qel__peer_addr {
  uint32_t pa_ip_addr_be32;
  uint8_t pa_eth_dest[6];
  uint16_t pa_isvalid;
} qel__peer_addr;

/* A next hop the host did not resolve in time; an address of 0 is free. */
typedef struct qel__arp_failed {
  uint32_t af_hop_be32;
  uint64_t af_until_ns; /* CLOCK_MONOTONIC */
} qel__arp_failed;

typedef struct qel__epstats {
  uint64_t dropped_badproto;
  uint64_t dropped_badfilter;
  uint64_t dropped_nosock;
  uint64_t dropped_runts;
  uint64_t dropped_badlength;
  uint64_t dropped_csum;
  uint64_t dropped_oo_bouncebufs;
  uint64_t dropped_oo_events;
  uint64_t dropped_broadcast_filtered;
  uint64_t used_borrowbufs;
  uint64_t used_bouncebufs;
} qel__epstats;

TAILQ_HEAD(qel__channelq, qel__channel);

typedef struct qel__ep {
  struct sockaddr_in addr;
  enum qep_state qep_state;
  uint32_t qep_inuse;
  volatile uint32_t qep_shutdown;
  uint32_t qep_epid;
  uint32_t qep_unit;
  pthread_mutex_t qep_lock;
  pthread_mutex_t *qep_lockp;
  pthread_mutex_t qep_rx_lock;
  pthread_mutex_t *qep_rx_lockp;
  volatile quor_endpt_flow_t *qep_flow;
  kop_handle_t qep_handle;
  qel__map qep_map;
  uint32_t qep_ipaddr_be32;
  ast_ctl_t arista_control;
  kop_ifaddrs *qep_mif;
  kop_ifaddrs *qep_mif_addrs;
  qep_rtentry *qep_routes;
  int qep_max_routes;
  int qep_num_valid_rts;
  uint32_t qep_channel_mix;
  struct qel__channelq qep_chanq;
  struct qel__channelq qep_chan_retired; /* unbound stack channels */
  uint32_t qep_inlinesend_threshold;
  uint32_t qep_dmasend_threshold;
  uint64_t qep_cookie;
  kop_mpool *qep_sreq_pool;
  qel__request *qep_sreq_alloc;
  uint32_t qep_sreq_count;
  uint16_t qep_sreq_inflight;
  struct qel__requestq qep_sreq_inflightq;
  qel__pioreq qep_pioreq;
  qel__sendbuf qep_dmabuf;
  int qep_send_fd;
  struct sockaddr_in qep_send_sin;
  qel__peer_addr qep_mac_cache[QEL_MAC_CACHE_SLOTS];
  qel__arp_failed qep_arp_failed[QEL_ARP_FAILED_SLOTS];
  uint32_t qep_recvq_size;
  uint32_t qep_timestamping_enabled;
  uint32_t qep_recvq_filter_mode;
  uint32_t qep_mtu; /* endpoint interface's MTU, bounds a raw send */
  qel__eventq qep_eventq;
  volatile vq_kernel_window_t *qep_kwindow;
  quor_clksync_nticks_t qep_nticks;
  struct qel__tagq qep_tag_uniq;
  struct qel__tagq qep_tag_filterq;
  struct qel__tagq qep_tag_delayq;
  qel__tag_entry *qep_tag_table[QEL_TAG_CHUNKS];
  int qep_tag_cnt;
  uint64_t qep_num_packets;
  qel__epstats qep_stats;
  uint8_t qep_db_soft; /* the handle is a software adapter's: its doorbell hook */
} qel__ep;

TAILQ_HEAD(qel__sendq, qel__send);

typedef struct qel__channel {
  uint64_t ch_type; /* 0: datagram channel */
  qel__ep *ch_qep;
  void *ch_ucontext;
  qel__tag_entry *ch_uni_entry;
  qel__tag_entry *ch_bc_entry;
  qel__tag_entry *ch_deferred_uni_entry;
  kop_ifaddrs *ch_mif;
  void *ch_socket;
  struct sockaddr ch_peeraddr;
  uint32_t ch_bindflags;
  int ch_fd;
  uint32_t ch_ipaddr_be32;
  uint16_t ch_vlan_be16;
  uint16_t ch_port_be16;
  struct qel__sendq ch_sendhandleq[QEL_SENDHANDLE_BUCKETS];
  struct qel__tagq ch_tag_multiq;
  struct qel__tagq ch_mreq_blocked;
  TAILQ_ENTRY(qel__channel) ch_link;
} qel__channel;

/* Channel type bits. */
#define QEL_CHTYPE_STACK 0x80
#define QEL_CHTYPE_TCP 0x100
#define QEL_CHTYPE_CONNECTED 0x200
#define QEL_CHTYPE_STACK_BOUND 0x400

typedef struct qel__send {
  void *qhs_socket;
  TAILQ_ENTRY(qel__send) qhs_link;
  qel__ep *qhs_qep;
  qel__channel *qhs_chan;
  qel__peer_addr qhs_dpeer;
  uint16_t qhs_dport_be16;
  uint8_t qhs_ip_proto;
  uint8_t qhs_isuser;
  int qhs_hashval;
  qel__hdrinfo qhs_peer_hdrinfo;
} qel__send;

/* Library state (qel_open.cpp). */
extern uint16_t qel__api_version;
extern int qel__init_ext;
extern int __qel_verbose;
extern int __qel_debug;

/* Fatal internal check: prints its line and aborts. */
[[noreturn]] void qel__assertion_failed(const char *text, int line,
                                        const char *file);
#define QEL_ASSERT(cond)                                                  \
  do {                                                                    \
    if (__builtin_expect(!(cond), 0))                                     \
      qel__assertion_failed(#cond, __LINE__, __FILE__);                   \
  } while (0)

/* Endpoint locks: no-ops on an endpoint opened without locks. */
static inline void qel__lock(qel__ep *qep) {
  if (qep->qep_lockp)
    pthread_mutex_lock(qep->qep_lockp);
}
static inline void qel__unlock(qel__ep *qep) {
  if (qep->qep_lockp)
    pthread_mutex_unlock(qep->qep_lockp);
}
static inline void qel__rx_lock(qel__ep *qep) {
  if (qep->qep_rx_lockp)
    pthread_mutex_lock(qep->qep_rx_lockp);
}
static inline void qel__rx_unlock(qel__ep *qep) {
  if (qep->qep_rx_lockp)
    pthread_mutex_unlock(qep->qep_rx_lockp);
}

/* Scoped send-side lock. */
class qel__send_guard {
 public:
  explicit qel__send_guard(qel__ep *qep) : qep_(qep) { qel__lock(qep_); }
  ~qel__send_guard() { qel__unlock(qep_); }
  qel__send_guard(const qel__send_guard &) = delete;
  qel__send_guard &operator=(const qel__send_guard &) = delete;

 private:
  qel__ep *qep_;
};

/* Verbose and debug lines. */
#define QEL_VERBOSE(...)                                                  \
  do {                                                                    \
    if (__qel_verbose)                                                    \
      fprintf(stderr, __VA_ARGS__);                                       \
  } while (0)

/* qel_open.cpp */
int qel__common_open(int board, uint32_t ip_be32, kop_ifaddrs *mif,
                     kop_ifaddrs *mif_addrs, int flags, qel__ep **out);
int qel__enable(qel__ep *qep);
void qel__free_ep(qel__ep *qep);
int qel__get_tag_entry(qel__ep *qep, uint32_t ip_be32, uint16_t port_be16,
                       int is_tcp, qel__tag_entry **entry);
void qel__put_tag_entry(qel__ep *qep, qel__tag_entry *entry);
void qel__delay_put_tag_entry(qel__ep *qep, qel__tag_entry *entry);
int qel__sockbind(uint32_t ip_be32, uint16_t *port_be16, int bind_flags,
                  int *fd, int is_tcp);
int qel__verify_ipsubnet(void);
void qel__banner(int *done);
int qel__close_ep(qel__ep *qep);

/* qel_bind.cpp */
int qel__filter_op(qel__ep *qep, int op, qel__tag_entry *entry);
void qel__unbind_all(qel__ep *qep);

/* qel_core_send.cpp */
int qel__send_init(qel__ep *qep);
int qel__send_setup(qel__ep *qep, uint32_t sreqs_cnt);
void qel__send_fini(qel__ep *qep);
int qel__send_template(qel__ep *qep, qel__hdrinfo *hi, const uint8_t *buffer,
                       uint32_t paylen, int flags);
int qel__raw_send_locked(qel__ep *qep, const uint8_t *hdr, int hdrlen,
                         uint32_t chksum_hdr, int chksum_offset,
                         const uint8_t *buffer, int paylen, int flags);

/* qel_send_connect.cpp */
int qel__arp_init(qel__ep *qep);
int qel__next_hop(const qel__ep *qep, uint32_t dst_be32, uint32_t *hop_be32);
void qel__free_send(qel__send *s);
int qel__sendto_handle(struct qel__channel *ch, const struct sockaddr_in *dest,
                       int flags, qel__send **out);

/* qel_recv_event.cpp */
uint64_t qel__ticks_to_nsecs(qel__ep *qep, uint64_t ticks);

/* qel_arista.cpp */
int arista_init(ast_ctl_t *ctl, char *desc, size_t desc_len);
const char *arista_fini(ast_ctl_t *ctl, char *buf, size_t len);

#endif
