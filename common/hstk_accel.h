/*
 * Acceleration mode of a socket, as the interposition library reports it to
 * applications through a private getsockopt level. Shared by that library
 * (which answers the query) and the test harness (which asks it). Without the
 * interposition library loaded the kernel refuses the level, and callers read
 * SK_AMODE_NONE.
 */
#ifndef HSTK_ACCEL_H
#define HSTK_ACCEL_H

typedef enum sk_accel_mode {
  SK_AMODE_NONE = 0,     /* kernel socket only */
  SK_AMODE_QUORUDP = 1,  /* UDP on the datagram library */
  SK_AMODE_BSDUDP = 2,   /* UDP on the in-process stack */
  SK_AMODE_BSDTCP = 3    /* TCP on the in-process stack */
} sk_accel_mode;

/* getsockopt(fd, HSTK_SOL_ACCEL, HSTK_SO_ACCEL_MODE, &int, &len == 4) */
#define HSTK_SOL_ACCEL 42
#define HSTK_SO_ACCEL_MODE 1

#endif /* HSTK_ACCEL_H */
