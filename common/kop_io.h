/*
 * kop_io.h - adapter device nodes, driver requests and shared mappings.
 *
 * All return 0 or a positive errno value unless stated otherwise.
 */
#ifndef KOP_IO_H
#define KOP_IO_H

#include "kop_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Opens the node of `unit` for `product` (0..25) read-write: "/dev/quor%cp%d"
 * first, else "/dev/quor%c%d". `endpoint` is not used: endpoints are claimed
 * by request. EINVAL for a product above 25; else the errno of the second
 * open when both fail.
 */
int kop_open(int unit, int endpoint, kop_handle_t *handle, uint8_t product);

/*
 * Opens the first node of units 0..32 that opens. ENOENT: no node exists;
 * ENODEV: nodes exist but none has a device; EBUSY: some node was busy;
 * EACCES: nodes were refused.
 */
int kop_open_any_board(kop_handle_t *handle, uint8_t product);

int kop_close(kop_handle_t handle);

/* Issues driver request `request` with `record`; `size` is not passed on. */
int kop_ioctl(kop_handle_t handle, int request, void *record, size_t size);

/* Shared mapping of the node at `offset`; MAP_FAILED on failure. */
void *kop_mmap(void *start, size_t length, kop_handle_t handle,
               uint64_t offset, int read_only);
int kop_munmap(void *start, size_t length);

#ifdef __cplusplus
}
#endif

#endif
