/*
 * qel.h - the datagram interface.
 *
 * A program calls qel_init(QEL_API_VERSION) once, opens an adapter endpoint
 * for one of the host's adapter addresses, binds UDP channels on it, sends
 * through send handles (or qel_sendto) and receives whole datagrams with
 * adapter timestamps from the endpoint's event ring. Every call returns 0 or
 * a positive errno value (Linux numbering), unless its comment says more.
 *
 * Handles are freed by their paired call: qel_open/qel_close,
 * qel_bind/qel_unbind, qel_send_connect/qel_send_disconnect.
 */
#ifndef QEL_H
#define QEL_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QEL_API_VERSION 4

typedef struct qel__ep *qel_device_t;
typedef struct qel__channel *qel_channel_t;
typedef struct qel__send *qel_send_t;

/* Open flags. */
#define QEL_OPEN_THREAD_SAFE 0x1     /* send-side and receive-side locks */
#define QEL_OPEN_DISABLED 0x2        /* enable later with qel_device_enable */
#define QEL_OPEN_HW_TIMESTAMPING 0x4 /* adapter receive timestamps */

/* Bind flags. */
#define QEL_BIND_REUSE 0x2        /* SO_REUSEADDR and SO_REUSEPORT */
#define QEL_BIND_KERNEL_COPY 0x4  /* the kernel gets a copy as well */
#define QEL_BIND_NO_UNICAST 0x8   /* no unicast receive filter */
#define QEL_BIND_BROADCAST 0x10   /* SO_BROADCAST and 255.255.255.255 */
#define QEL_BIND_STACK 0x80       /* channel carried by the stack */
#define QEL_BIND_TCP 0x100        /* with QEL_BIND_STACK: TCP */

/* Send flags. */
#define QEL_SEND_NONBLOCK 0x4 /* EAGAIN instead of waiting for resources */
#define QEL_SEND_DRYRUN 0x20000

typedef enum qel_recvmode {
  QEL_RECV_DEFAULT = 0,  /* spin until a message */
  QEL_RECV_NONBLOCK = 1, /* EAGAIN when none */
  QEL_RECV_BLOCK = 2,    /* sleep until one arrives */
  QEL_RECV_PEEK = 3,     /* describe the next message, copy nothing */
  QEL_RECV_PEEK_MSG = 4  /* copy the next message, keep it */
} qel_recvmode;

typedef enum qel_filter_mode {
  QEL_RECV_FILTER_NORMAL = 0,
  QEL_RECV_FILTER_ALLMULTI = 1,
  QEL_RECV_FILTER_RAW = 2
} qel_filter_mode;

typedef struct qel_device_attrs {
  uint32_t recvq_filter_mode; /* qel_filter_mode */
  uint32_t recvq_size;        /* receive queue bytes */
  uint32_t hw_timestamping;   /* 0 or 1 */
  uint32_t reserved_1;
} qel_device_attrs;

typedef struct qel_ticks {
  uint64_t nic_ticks;
  uint64_t host_nsecs;
  uint64_t host_nsecs_delay; /* host time spent reading */
} qel_ticks_t;

typedef struct qel_recv_info {
  qel_channel_t chan;
  void *chan_context;         /* the context given at bind */
  void *in_buffer;            /* set for stack-channel messages */
  struct sockaddr_in sin_from;
  struct sockaddr_in sin_to;
  uint32_t msg_len;           /* whole datagram, even when cut short */
  uint64_t timestamp;         /* ns, host time; 0 without timestamps */
} qel_recv_info;

/* Library. */
int qel_init(uint16_t api_version);
int qel__init(uint16_t api_version);

/* Endpoints. qel_open also answers ENOTUNIQ when an adapter address shares
 * its subnet with another host address (QEL_BYPASS_CHECK skips the check),
 * or the errno of that check's own failed socket/getifaddrs/ioctl call. */
int qel_open(const struct in_addr *interface_addr, int flags,
             qel_device_t *dev_out);
int qel_open_if(const char *ifname, int flags, qel_device_t *dev_out);
int qel_open_by_perm_mac(uint8_t mac[6], const struct in_addr *interface_addr,
                         int flags, qel_device_t *dev_out);
int qel_close(qel_device_t dev);
int qel_device_enable(qel_device_t dev);
int qel_device_handle(qel_device_t dev);
int qel_device_get_attrs(qel_device_t dev, qel_device_attrs *attrs);
int qel_device_set_attrs(qel_device_t dev, const qel_device_attrs *attrs);
int qel_getticks(qel_device_t dev, qel_ticks_t *ticks);
int qel_shutdown(qel_device_t dev, int how);

/* Channels. */
int qel_bind(qel_device_t dev, int flags, int port, void *context,
             qel_channel_t *out);
int qel_bind_addr(qel_device_t dev, const struct in_addr *interface_addr,
                  int flags, int port, void *context, qel_channel_t *out);
int qel_unbind(qel_channel_t ch);
int qel_getaddress(qel_channel_t ch, struct sockaddr_in *sin);
int qel_mcast_join(qel_channel_t ch, const struct in_addr *group,
                   void *reserved);
int qel_mcast_leave(qel_channel_t ch, const struct in_addr *group);
int qel_set_filter_mode(qel_device_t dev, qel_filter_mode mode);

/* Sending. */
int qel_send_connect(qel_channel_t ch, const struct sockaddr_in *dest,
                     int flags, int ttl, qel_send_t *out);
int qel_send_disconnect(qel_send_t handle);
int qel_send(qel_send_t handle, void *buf, size_t paylen, int flags);
int qel_sendto(qel_channel_t ch, const struct sockaddr_in *to, void *buf,
               size_t len, int flags);

/* Receiving. */
int qel_recvfrom(qel_device_t dev, qel_recvmode mode, void *buf, size_t len,
                 qel_recv_info *info);

/* Entry points for the stack and the interposition library. */
int qel_filter_add(qel_device_t dev, int ip_proto, uint16_t vlan_be16,
                   uint32_t dst_ip_be32, uint16_t dst_port_be16, uint16_t tag,
                   int flags);
int qel_filter_del(qel_device_t dev, int ip_proto, uint16_t vlan_be16,
                   uint32_t dst_ip_be32, uint16_t dst_port_be16, uint16_t tag);
int qel_raw_send(qel_device_t dev, const uint8_t *hdr, int hdrlen,
                 uint32_t chksum_hdr, int chksum_offset, const uint8_t *buffer,
                 int paylen, int flags);
int qel_raw_recv(qel_device_t dev, qel_recvmode mode, void *buf, size_t *len,
                 uint64_t *timestamp);
int qel_raw_recv_nb(qel_device_t dev, void *dst, size_t *len,
                    uint64_t *timestamp, int *tag);
int qel_raw_recv_peek(qel_device_t dev);
int qel__open_soft(qel_device_t dev, int *handle);
int qel__post_soft_data(int soft_handle);
/*
 * The next hop's MAC from the library's cache or the host's table; when the
 * host has none it is asked to resolve it, without waiting for the answer.
 * 0; EADDRNOTAVAIL not resolved yet;
 * EHOSTUNREACH no route, or the neighbour failed within the last second;
 * EINVAL without device or buffer.
 */
int qel__resolve_mac(qel_device_t dev, uint32_t src_ip_be32,
                     uint32_t dst_ip_be32, uint8_t mac[6]);
/* is_user: 0 implicit, 1 the caller's; QEL__SEND_IMPLICIT_NOWAIT implicit
 * without waiting for the next hop: EINPROGRESS while the host has none. */
#define QEL__SEND_IMPLICIT_NOWAIT 2
int qel__do_send_connect(qel_channel_t ch, const struct sockaddr_in *dest,
                         int flags, int ttl, qel_send_t *out, int is_user);
int qel__piocopy_test(qel_device_t dev, int iterations, uint32_t len,
                      int do_csum, uint32_t *t_nsecs, uint32_t *bw_MB);

#ifdef __cplusplus
}
#endif

#endif
