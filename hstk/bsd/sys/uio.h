// Scatter/gather descriptions of "user" buffers and the copy between them
// and a kernel buffer. One address space: every copy is a plain copy.
#pragma once

#include "bsd/sys/kdefs.h"

namespace bsd {

// The host's layout (base, length): vectors pass the socket-call boundary
// unchanged.
struct iovec {
  void *iov_base;
  size_t iov_len;
};
static_assert(sizeof(iovec) == 16, "host iovec layout");

enum uio_seg { UIO_USERSPACE, UIO_SYSSPACE, UIO_NOCOPY };
enum uio_rw { UIO_READ, UIO_WRITE };

struct uio {
  iovec *uio_iov;
  int uio_iovcnt;
  int64_t uio_offset;
  int64_t uio_resid;
  enum uio_seg uio_segflg;
  enum uio_rw uio_rw;
  thread *uio_td;
};

// Moves up to n bytes between cp and the vector: into the vector for
// UIO_READ, out of it for UIO_WRITE. Advances the entries, the entry
// pointer and count, uio_resid and uio_offset. Always 0.
int uiomove(void *cp, int n, uio *uio);

}  // namespace bsd
