/*
 * qel__settings.h - values this build chooses: texts, identifiers, limits.
 */
#ifndef QEL__SETTINGS_H
#define QEL__SETTINGS_H

/* Release and build texts (banner, driver mismatch report). */
#define QEL_RELEASE_TEXT "4.0.0"
#define QEL_BUILD_TEXT "qel-4.0.0 " __DATE__

/* Library interface version, checked against the driver's major. */
#define QEL_LIB_API_MAJOR 4
#define QEL_LIB_API_MINOR 0

/*
 * The adapter maker's OUI: the first three MAC bytes that mark a host
 * interface as an adapter port in the subnet check. A locally administered
 * placeholder, the same the software adapter gives its boards.
 */
#define QEL_ADAPTER_OUI_0 0x02
#define QEL_ADAPTER_OUI_1 0x51
#define QEL_ADAPTER_OUI_2 0x53

/* Subnets the subnet check keeps per kind; more are not compared. */
#define QEL_SUBNET_CHECK_MAX 32

/* Adapter product the library opens ('A' + 1 in the node name). */
#define QEL_PRODUCT 1

/* Send engine. */
#define QEL_PIO_RING_LEN 8192          /* first bytes of the SRAM window */
#define QEL_DOORBELL_STRIDE 256        /* request type t at t * stride */
#define QEL_SEND_SPIN_TRIES 999        /* retries before waiting in the driver */
#define QEL_SREQ_MIN 8
#define QEL_SREQ_MAX 64

/* Routes and ARP. */
#define QEL_ROUTES_INITIAL 16
#define QEL_ROUTES_GROW 16
#define QEL_MAC_CACHE_SLOTS 16
/*
 * Patience for a neighbour the host has not resolved: a send handle asked
 * for by the caller waits up to a second, a datagram's implicit handle and
 * the stack's next hop 20 ms; a neighbour that did not answer is then
 * refused at once (EHOSTUNREACH) for a second unless the host resolves it.
 */
#define QEL_ARP_WAIT_USER_NS 1000000000ull
#define QEL_ARP_WAIT_SEND_NS 20000000ull
#define QEL_ARP_FAILED_NS 1000000000ull
#define QEL_ARP_FAILED_SLOTS 8
#define QEL_ARP_TRIGGER_PORT 67

/* Channels and tags. */
#define QEL_TAG_CHUNK 128
#define QEL_TAG_CHUNKS 32       /* table slots */
#define QEL_TAG_CHUNKS_USED 31  /* chunks that may be allocated */
#define QEL_SENDHANDLE_BUCKETS 256

/* Receive. */
#define QEL_BLOCK_POLL_MS 1000
#define QEL_UDP_FAVOR_DEFAULT 1000000

/* Switch timestamps: PTP-loss grace and counter wraps before a keyframe. */
#define QEL_ARISTA_PTP_GRACE_NS 7000000000ull
#define QEL_ARISTA_MAX_FLIPS 3

#endif
