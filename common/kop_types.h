/*
 * kop_types.h - basic types of the device and host abstraction layer.
 */
#ifndef KOP_TYPES_H
#define KOP_TYPES_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Marks the few layer functions the datagram libraries export. */
#define KOP_EXPORT __attribute__((visibility("default")))

typedef int kop_handle_t;      /* descriptor of an opened adapter node */
typedef int kop_socket_t;
typedef size_t kop_len_t;
typedef ssize_t kop_ret_len_t;
typedef socklen_t kop_socklen_t;
typedef uint64_t kop_cycles_t; /* time-stamp counter value */

#define KOP_INVALID_HANDLE (-1)
#define KOP_MAX_PRODUCT 25   /* product indexes 0..25 ('A'..'Z') */
#define KOP_MAX_UNITS 33     /* units probed by kop_open_any_board */
#define KOP_PRODUCT_QEL 1    /* the datagram library's product */

#ifdef __cplusplus
}
#endif

#endif
